#include "ui/menu/menu_fonts.h"

#include <stdint.h>
#include <string.h>

// Third-party code: only the few functions below are used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include "stb_truetype.h"
#pragma GCC diagnostic pop

namespace {

// The Windows-platform English family name of a face as ASCII ("" when absent).
void family_name(const stbtt_fontinfo* f, char* out, int cap)
{
    int len = 0;
    const char* s = stbtt_GetFontNameString(f, &len, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                                            STBTT_MS_LANG_ENGLISH, 1);
    int n = 0;
    for (int i = 0; s && i + 1 < len && n + 1 < cap; i += 2)
        out[n++] = s[i] == 0 && (unsigned char)s[i + 1] < 0x80 ? s[i + 1] : '?';
    out[n] = 0;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Whether the font at offset at has its table directory and every table it
// lists inside the data: stb_truetype reads them without knowing the size.
bool whole(const uint8_t* data, uint64_t size, uint64_t at)
{
    if (at + 12 > size)
        return false;
    const uint64_t tables = (uint64_t)(data[at + 4] << 8 | data[at + 5]);
    if (at + 12 + 16 * tables > size)
        return false;
    for (uint64_t t = 0; t < tables; t++) {
        const uint8_t* rec = data + at + 12 + 16 * t;
        if ((uint64_t)be32(rec + 8) + be32(rec + 12) > size)
            return false;
    }
    return true;
}

// Whether face i of the file is a font stb_truetype (Dear ImGui's loader) takes.
bool readable(const uint8_t* data, uint64_t size, int i, stbtt_fontinfo* out = nullptr)
{
    stbtt_fontinfo f;
    // A collection's face offsets follow its 12-byte header.
    if (!memcmp(data, "ttcf", 4) && 12 + 4 * ((uint64_t)i + 1) > size)
        return false;
    int at = stbtt_GetFontOffsetForIndex(data, i);
    if (at < 0 || !whole(data, size, (uint64_t)at) || !stbtt_InitFont(&f, data, at))
        return false;
    if (out)
        *out = f;
    return true;
}

}  // namespace

int menu_font_face(const uint8_t* data, uint64_t size, const char* lang)
{
    static const struct {
        const char* lang;
        const char* tag;
    } tags[] = {{"ja", " JP"}, {"ko", " KR"}, {"zh-Hans", " SC"}, {"zh-Hant", " TC"}};
    if (!data || size < 12 || size > INT32_MAX)
        return -1;
    const char* tag = nullptr;
    for (const auto& t : tags)
        if (lang && !strcmp(lang, t.lang))
            tag = t.tag;
    // A collection starts with its tag; a single font has face 0 only.
    if (!tag || memcmp(data, "ttcf", 4))
        return readable(data, size, 0) ? 0 : -1;
    int faces = stbtt_GetNumberOfFonts(data);
    int best = -1;
    for (int i = 0; i < faces; i++) {
        stbtt_fontinfo f;
        if (!readable(data, size, i, &f))
            continue;
        char name[128];
        family_name(&f, name, sizeof name);
        size_t n = strlen(name), k = strlen(tag);
        if (n < k || strcmp(name + n - k, tag))
            continue;
        if (!strstr(name, "Mono"))
            return i;
        if (best < 0)
            best = i;
    }
    if (best < 0)
        best = readable(data, size, 0) ? 0 : -1;
    return best;
}

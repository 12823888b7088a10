#include "ui/menu/menu_fonts.h"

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

}  // namespace

int menu_font_face(const uint8_t* data, uint64_t size, const char* lang)
{
    static const struct {
        const char* lang;
        const char* tag;
    } tags[] = {{"ja", " JP"}, {"ko", " KR"}, {"zh-Hans", " SC"}, {"zh-Hant", " TC"}};
    const char* tag = nullptr;
    for (const auto& t : tags)
        if (lang && !strcmp(lang, t.lang))
            tag = t.tag;
    // A collection starts with its tag; a single font has face 0 only.
    if (!tag || !data || size < 12 || memcmp(data, "ttcf", 4))
        return 0;
    int faces = stbtt_GetNumberOfFonts(data);
    int best = -1;
    for (int i = 0; i < faces; i++) {
        int at = stbtt_GetFontOffsetForIndex(data, i);
        stbtt_fontinfo f;
        if (at < 0 || (uint64_t)at >= size || !stbtt_InitFont(&f, data, at))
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
    return best < 0 ? 0 : best;
}

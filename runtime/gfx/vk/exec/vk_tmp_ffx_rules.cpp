// The FidelityFX engines' pure rules: version names, the pick among them, the
// derivative rule, surface formats, the cache's victim and message text.
#include <ctype.h>
#include <string.h>

#include "gfx/vk/exec/vk_tmp_ffx.h"
#include "gfx/vk/exec/vk_tmp_ffx_api.h"

namespace {

// A decimal number of 1 to 9 digits at *p; advances p.
int number(const char*& p, unsigned* out)
{
    // Nine digits give at most 999999999, which fits 32 bits; a tenth digit fails the whole number
    // before it could overflow.
    unsigned v = 0;
    int n = 0;
    while (isdigit((unsigned char)*p)) {
        if (++n > 9)
            return 0;
        v = v * 10 + (unsigned)(*p++ - '0');
    }
    *out = v;
    return n > 0;
}

// Whether s contains word, ignoring case.
int has(const char* s, const char* word)
{
    size_t n = strlen(word);
    // strncasecmp stops at the terminator of s, so a tail shorter than word is compared without
    // reading past it.
    for (; *s; s++)
        if (strncasecmp(s, word, n) == 0)
            return 1;
    return 0;
}

}  // namespace

int vk_tmp_ffx_version_of(const char* name, unsigned v[3])
{
    if (!name)
        return 0;
    // Only the first digit in the name counts: "x64 4.0.2" fails, since 64 is not followed by a
    // dot, while "FSR 4.0.2b" gives 4, 0, 2. On failure v may be partly written.
    const char* p = name;
    while (*p && !isdigit((unsigned char)*p))
        p++;
    if (!number(p, &v[0]) || *p++ != '.' || !number(p, &v[1]) || *p++ != '.' || !number(p, &v[2]))
        return 0;
    return !isdigit((unsigned char)*p);
}

int vk_tmp_ffx_choose(const char* const* names, int n, unsigned major, int minor)
{
    int best = -1;
    unsigned bv[3] = {0, 0, 0};
    for (int i = 0; i < n; i++) {
        unsigned v[3];
        if (!vk_tmp_ffx_version_of(names[i], v) || v[0] != major || (minor >= 0 && v[1] != (unsigned)minor))
            continue;
        // bv means something only once best is set. With major 3 and minor -1, the names 3.1.2,
        // 3.0.9 and 3.1.4 give index 2.
        if (best < 0 || v[1] > bv[1] || (v[1] == bv[1] && v[2] > bv[2])) {
            best = i;
            memcpy(bv, v, sizeof bv);
        }
    }
    return best;
}

int vk_tmp_ffx_needs_derivatives(const char* name)
{
    return name && has(name, "vulkan") && !has(name, "fp8");
}

uint32_t vk_tmp_ffx_surface(VkFormat f)
{
    switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM:
        return FFX_FMT_RGBA8_UNORM;
    case VK_FORMAT_R8G8B8A8_SRGB:
        return FFX_FMT_RGBA8_SRGB;
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
        return FFX_FMT_RGB10A2_UNORM;
    case VK_FORMAT_R16G16_SFLOAT:
        return FFX_FMT_RG16_FLOAT;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
        return FFX_FMT_RGBA16_FLOAT;
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
        return FFX_FMT_R11G11B10_FLOAT;
    // Depth formats are described as a single float channel; the stencil part has no counterpart
    // here.
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        return FFX_FMT_R32_FLOAT;
    default:
        return FFX_FMT_UNKNOWN;
    }
}

int vk_tmp_ffx_victim(const uint64_t* used, int n)
{
    // Ages {5, 3, 3} give 1, and {5, 0, 3} also give 1, as the empty slot returns at once. With n
    // = 0 the result is still 0.
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!used[i])
            return i;
        if (used[i] < used[v])
            v = i;
    }
    return v;
}

void vk_tmp_ffx_ascii(const wchar_t* w, char* out, size_t cap)
{
    size_t i = 0;
    // The i + 1 keeps room for the terminator. A null w gives an empty string, and cap = 0 writes
    // nothing.
    for (; w && w[i] && i + 1 < cap; i++)
        out[i] = w[i] >= 32 && w[i] < 127 ? (char)w[i] : '?';
    if (cap)
        out[i] = 0;
}

// The keyboard's text rules: which characters a request allows, the filter
// applied to every text it hands back, and the UTF-8 / UTF-16 conversions.
#include <stddef.h>
#include <stdint.h>

#include "sdk/swkbd/swkbd.h"

namespace {

// U+FFFD lies inside the basic plane, so a replacement costs one UTF-16 unit, or three bytes in
// UTF-8.
constexpr uint32_t kReplacement = 0xFFFD;

int is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
int is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Judges one unit by itself: surrogate halves reach the default case and pass unless digits_only
// is set, so clean looks for pairs before it calls here. With digits_only and SWKBD_NO_DIGITS
// together nothing is allowed. SWKBD_SHORT_CODE has no effect here.
int swkbd_allowed(unsigned c, uint32_t disabled, int digits_only)
{
    if (c < 32 || c == 127)
        return 0;
    int digit = c >= '0' && c <= '9';
    if (digits_only && !digit)
        return 0;
    if (digit && (disabled & SWKBD_NO_DIGITS))
        return 0;
    switch (c) {
    case ' ': return !(disabled & SWKBD_NO_SPACE);
    case '@': return !(disabled & SWKBD_NO_AT);
    case '%': return !(disabled & SWKBD_NO_PERCENT);
    case '/': return !(disabled & SWKBD_NO_SLASH);
    case '\\': return !(disabled & SWKBD_NO_BACKSLASH);
    default: return 1;
    }
}

size_t clean(uint16_t* t, size_t n, size_t max, uint32_t disabled, int digits_only)
{
    size_t out = 0;
    // out never runs ahead of i, because each step writes at most the units it has read; that is
    // what makes filtering in place possible.
    for (size_t i = 0; i < n;) {
        if (is_high(t[i]) && i + 1 < n && is_low(t[i + 1])) {
            // A character outside the basic plane is never a digit.
            if (digits_only) {
                i += 2;
                continue;
            }
            // Stops instead of skipping, so that no later, shorter character slips in behind the
            // gap. With max 3 and two units kept, 2 + 2 > 3 ends the text at two units.
            if (out + 2 > max)
                break;
            uint16_t hi = t[i], lo = t[i + 1];
            t[out++] = hi;
            t[out++] = lo;
            i += 2;
            continue;
        }
        // A lone surrogate takes this path as a single unit and stays in ordinary text;
        // swkbd_utf16_to_utf8 turns it into U+FFFD.
        uint16_t u = t[i++];
        if (!swkbd_allowed(u, disabled, digits_only))
            continue;
        // Tested after the filter, so that refused units do not use up the maximum.
        if (out + 1 > max)
            break;
        t[out++] = u;
    }
    return out;
}

size_t swkbd_utf16_to_utf8(const uint16_t* s, size_t n, char* out, size_t cap)
{
    // Without room for even the zero, out must not be touched.
    if (!cap)
        return 0;
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp = s[i];
        size_t used = 1;
        if (is_high(cp) && i + 1 < n && is_low(s[i + 1])) {
            // For D83D DC34: 0x10000 + (0x3D << 10) + 0x34 = 0x1F434.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            used = 2;
        } else if (is_high(cp) || is_low(cp)) {
            cp = kReplacement;
        }
        char b[4];
        size_t k;
        if (cp < 0x80) {
            b[0] = (char)cp;
            k = 1;
        } else if (cp < 0x800) {
            b[0] = (char)(0xC0 | (cp >> 6));
            b[1] = (char)(0x80 | (cp & 0x3F));
            k = 2;
        } else if (cp < 0x10000) {
            b[0] = (char)(0xE0 | (cp >> 12));
            b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
            b[2] = (char)(0x80 | (cp & 0x3F));
            k = 3;
        } else {
            b[0] = (char)(0xF0 | (cp >> 18));
            b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
            b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
            b[3] = (char)(0x80 | (cp & 0x3F));
            k = 4;
        }
        // The extra 1 reserves the byte of the terminating zero, which keeps w below cap for the
        // write after the loop. With one byte written and cap 5, a four-byte character needs 1 + 4
        // + 1 = 6 and is left out whole.
        if (w + k + 1 > cap)
            break;
        for (size_t j = 0; j < k; j++)
            out[w++] = b[j];
        i += used;
    }
    out[w] = 0;
    return w;
}

size_t swkbd_utf8_to_utf16(const char* s, uint16_t* out, size_t cap)
{
    const unsigned char* p = (const unsigned char*)s;
    size_t w = 0;
    if (!p)
        return 0;
    while (*p) {
        unsigned char b = *p;
        uint32_t cp;
        int more;
        // The lead byte gives the top bits of the value and the number of continuation bytes to
        // follow: 0xE5 leaves 5 in cp and expects two more.
        if (b < 0x80) {
            cp = b;
            more = 0;
        } else if (b >= 0xC0 && b <= 0xDF) {
            cp = b & 0x1F;
            more = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            more = 2;
        } else if (b >= 0xF0 && b <= 0xF7) {
            cp = b & 0x07;
            more = 3;
        } else {
            cp = kReplacement;   // a continuation byte or an invalid lead byte
            more = 0;
        }
        p++;
        for (int k = 0; k < more; k++) {
            // The terminating zero fails this test too, so a sequence cut off at the end of the
            // string is never read past it.
            if ((*p & 0xC0) != 0x80) {
                // Decoding resumes at the byte that broke the sequence.
                cp = kReplacement;
                break;
            }
            cp = (cp << 6) | (*p & 0x3F);
            p++;
        }
        // Four-byte forms can exceed Unicode (F4 90 80 80 gives 0x110000), and ED A0 80 gives
        // 0xD800, which would put a lone surrogate into the output.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = kReplacement;
        if (cp >= 0x10000) {
            if (w + 2 > cap)
                break;
            // 0x1F434 becomes 0xF434, whose upper bits 0x3D give D83D and whose lower ten bits
            // 0x34 give DC34.
            cp -= 0x10000;
            out[w++] = (uint16_t)(0xD800 + (cp >> 10));
            out[w++] = (uint16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            if (w + 1 > cap)
                break;
            out[w++] = (uint16_t)cp;
        }
    }
    return w;
}

// Right-to-left lines: the visual order of one logical line for a renderer
// that draws left to right. A reduced bidirectional algorithm for one
// right-to-left paragraph: digits, Latin and other scripts are runs kept in
// reading order, right-to-left letters are reversed, and neutrals take the
// direction of their neighbours.
#include <stdint.h>

#include "ui/text/ui_text.h"

namespace {

enum Kind : uint8_t { N, R, L };

constexpr int kMaxCodePoints = 512;

// One code point from [p, e); U+FFFD for a malformed sequence (one byte used).
uint32_t decode(const unsigned char*& p, const unsigned char* e)
{
    unsigned c = *p++;
    if (c < 0x80)
        return c;
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (n < 0 || c > 0xF4 || e - p < n)
        return 0xFFFD;
    uint32_t cp = c & (0x3F >> n);
    for (int i = 0; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0xFFFD;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    p += n;
    return cp;
}

Kind kind_of(uint32_t c)
{
    if ((c >= '0' && c <= '9') || (c >= 0x660 && c <= 0x669))
        return L;
    if ((c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x590 && c <= 0x8FF) || (c >= 0xFB1D && c <= 0xFDFF))
        return R;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return L;
    if (c <= 0xBF || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x2BFF))
        return N;
    return L;
}

uint32_t mirror(uint32_t c)
{
    switch (c) {
    case '(': return ')';
    case ')': return '(';
    case '<': return '>';
    case '>': return '<';
    case '[': return ']';
    case ']': return '[';
    case 0xAB: return 0xBB;
    case 0xBB: return 0xAB;
    default: return c;
    }
}

int utf8_len(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char* put(char* o, uint32_t c)
{
    if (c < 0x80) {
        *o++ = (char)c;
    } else if (c < 0x800) {
        *o++ = (char)(0xC0 | c >> 6);
        *o++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = (char)(0xE0 | c >> 12);
        *o++ = (char)(0x80 | (c >> 6 & 0x3F));
        *o++ = (char)(0x80 | (c & 0x3F));
    } else {
        *o++ = (char)(0xF0 | c >> 18);
        *o++ = (char)(0x80 | (c >> 12 & 0x3F));
        *o++ = (char)(0x80 | (c >> 6 & 0x3F));
        *o++ = (char)(0x80 | (c & 0x3F));
    }
    return o;
}

}  // namespace

int visual_line(const char* s, const char* e, char* out, int cap)
{
    if (!s || !e || s >= e)
        return -1;
    // Most lines hold no right-to-left letter: every code point classed R is
    // U+0590..U+08FF (lead bytes 0xD6..0xE0) or U+FB1D..U+FEFF (lead byte
    // 0xEF), so a line without those bytes is answered without decoding it.
    const unsigned char* q = (const unsigned char*)s;
    while (q < (const unsigned char*)e && *q && (unsigned)(*q - 0xD6) > 0xE0 - 0xD6 && *q != 0xEF)
        q++;
    if (q == (const unsigned char*)e || !*q)
        return -1;
    uint32_t cp[kMaxCodePoints];
    Kind k[kMaxCodePoints];
    int n = 0, any_r = 0;
    const unsigned char* p = (const unsigned char*)s;
    const unsigned char* end = (const unsigned char*)e;
    while (p < end && *p) {
        if (n == kMaxCodePoints)
            return -1;
        cp[n] = decode(p, end);
        k[n] = kind_of(cp[n]);
        any_r |= k[n] == R;
        n++;
    }
    if (!any_r)
        return -1;

    // Neutrals: L between an L before (as resolved) and an L after, else R.
    // after[i]: the class of the first non-neutral after i (N when none);
    // resolving neutrals changes no non-neutral, so one pass from the end
    // gives it for every position.
    Kind after[kMaxCodePoints];
    Kind strong = N;
    for (int i = n - 1; i >= 0; i--) {
        after[i] = strong;
        if (k[i] != N)
            strong = k[i];
    }
    for (int i = 0; i < n; i++)
        if (k[i] == N)
            k[i] = i > 0 && k[i - 1] == L && after[i] == L ? L : R;

    int bytes = 0;
    for (int i = 0; i < n; i++) {
        if (k[i] == R)
            cp[i] = mirror(cp[i]);
        bytes += utf8_len(cp[i]);
    }
    if (!out || bytes > cap)
        return -1;

    char* o = out;
    for (int i = n - 1; i >= 0;) {
        if (k[i] == R) {
            o = put(o, cp[i--]);
            continue;
        }
        int j = i;
        while (j > 0 && k[j - 1] == L)
            j--;
        for (int m = j; m <= i; m++)
            o = put(o, cp[m]);
        i = j - 1;
    }
    return (int)(o - out);
}

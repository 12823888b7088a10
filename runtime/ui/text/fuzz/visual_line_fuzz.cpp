// libFuzzer target of visual_line: the first two bytes choose the output
// capacity (0..4095), the rest is the line. The answer is -1 or a length
// within cap; nothing is written past cap (the buffer is exactly cap bytes,
// under AddressSanitizer); the output is valid UTF-8 holding the line's code
// points (as read up to a NUL, malformed bytes as U+FFFD), brackets counted
// with their mirrors.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "ui/text/ui_text.h"

namespace {

// UTF-8 up to a NUL, a malformed sequence read as U+FFFD (one byte used);
// strict: false instead on anything malformed.
bool read_utf8(const uint8_t* p, const uint8_t* e, std::vector<uint32_t>& out, bool strict)
{
    while (p < e && *p) {
        uint32_t c = *p;
        int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        bool ok = n >= 0 && e - p > n;
        uint32_t cp = n > 0 ? c & (0x3F >> n) : c;
        for (int i = 1; ok && i <= n; i++) {
            ok = (p[i] & 0xC0) == 0x80;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!ok) {
            if (strict)
                return false;
            out.push_back(0xFFFD);
            p++;
            continue;
        }
        out.push_back(cp);
        p += n + 1;
    }
    return !strict || p == e;   // strict: a NUL inside counts as malformed
}

uint32_t pair_of(uint32_t c)
{
    switch (c) {
    case ')': return '(';
    case '>': return '<';
    case ']': return '[';
    case 0xBB: return 0xAB;
    default: return c;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    int cap = (data[0] | data[1] << 8) & 0xFFF;
    const char* s = (const char*)data + 2;
    const char* e = (const char*)data + size;
    char* out = (char*)malloc(cap ? (size_t)cap : 1);
    int n = visual_line(s, e, out, cap);
    if (n < -1 || n > cap)
        abort();
    if (n >= 0) {
        std::vector<uint32_t> in, vis;
        read_utf8((const uint8_t*)s, (const uint8_t*)e, in, false);
        if (!read_utf8((const uint8_t*)out, (const uint8_t*)out + n, vis, true))
            abort();   // not valid UTF-8
        for (auto* v : {&in, &vis}) {
            for (uint32_t& c : *v)
                c = pair_of(c);
            std::sort(v->begin(), v->end());
        }
        if (in != vis)
            abort();
    }
    free(out);
    return 0;
}

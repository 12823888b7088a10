// LZ4 block decoding (the block format, no frame) for NSO segments. Every
// length is checked against what is left of the input and the output; the
// runtime does not depend on liblz4.
#include <string.h>

#include "core/boot/boot.h"

namespace {

// Adds the 255-continued extension bytes of a length; false when cut off or
// when the length overflows.
inline bool read_len(const uint8_t*& ip, const uint8_t* end, size_t& len)
{
    uint8_t b;
    do {
        if (ip >= end)
            return false;
        b = *ip++;
        if (len > SIZE_MAX - 255)
            return false;
        len += b;
    } while (b == 255);
    return true;
}

}  // namespace

int64_t ldr_lz4_decode(const uint8_t* src, size_t n, uint8_t* dst, size_t cap)
{
    const uint8_t* ip = src;
    const uint8_t* const iend = src + n;
    uint8_t* op = dst;
    uint8_t* const oend = dst + cap;
    if (n == 0)
        return cap == 0 ? 0 : -1;
    for (;;) {
        if (ip >= iend)
            return -1;
        uint8_t token = *ip++;
        size_t lit = token >> 4;
        if (lit == 15 && !read_len(ip, iend, lit))
            return -1;
        if (lit > (size_t)(iend - ip) || lit > (size_t)(oend - op))
            return -1;
        memcpy(op, ip, lit);
        op += lit;
        ip += lit;
        if (ip == iend)
            break;  // the last sequence has literals only
        if (iend - ip < 2)
            return -1;
        size_t off = (size_t)ip[0] | ((size_t)ip[1] << 8);
        ip += 2;
        if (off == 0 || off > (size_t)(op - dst))
            return -1;
        size_t mlen = token & 15;
        if (mlen == 15 && !read_len(ip, iend, mlen))
            return -1;
        mlen += 4;
        if (mlen > (size_t)(oend - op))
            return -1;
        const uint8_t* m = op - off;
        if (off >= mlen) {
            memcpy(op, m, mlen);
            op += mlen;
        } else {
            // Overlapping copy repeats the last off bytes.
            for (size_t i = 0; i < mlen; i++)
                op[i] = m[i];
            op += mlen;
        }
    }
    return op - dst;
}

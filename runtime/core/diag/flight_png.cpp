// The flight recorder's thumbnail writer: an RGB PNG with Paeth-filtered rows
// and one fixed-Huffman deflate block. Small and fast rather than tight: a
// single hash-chain-free match probe per position.
#include "core/diag/diag.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Turns an RGBA image into a complete PNG in memory, dropping the alpha channel. flight_png
// filters the rows into raw, lets zlib_fixed compress them straight into the IDAT chunk's place,
// and has chunk add the framing around data already written. Bits packs the compressed symbols,
// put_sym and put_match encode them. The output buffer is sized once for the worst case and the
// writers do no bounds checks, so a change to the encoding must keep within that bound.
const uint32_t* crc_table() {
    static const struct T {
        uint32_t v[256];
        T() {
            for (uint32_t n = 0; n < 256; n++) {
                uint32_t c = n;
                for (int k = 0; k < 8; k++)
                    c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                v[n] = c;
            }
        }
    } t;
    return t.v;
}

uint32_t crc32_of(const uint8_t* p, size_t n) {
    const uint32_t* t = crc_table();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++)
        c = t[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

uint32_t adler32_of(const uint8_t* p, size_t n) {
    uint32_t a = 1, b = 0;
    while (n) {
        size_t k = n < 5552 ? n : 5552;  // largest run without a 32-bit overflow
        n -= k;
        while (k--) {
            a += *p++;
            b += a;
        }
        // Reduced once per run, not per byte, which is why the run length is limited.
        a %= 65521;
        b %= 65521;
    }
    return b << 16 | a;
}

// Fewer than 8 bits remain in acc after put, so a further 32 always fit. v must have no bits set
// above the given width, or they would spill into the next value.
struct Bits {
    uint8_t* p;
    uint64_t acc = 0;
    int n = 0;
    void put(uint32_t v, int bits) {  // LSB first, as deflate packs
        acc |= (uint64_t)v << n;
        n += bits;
        while (n >= 8) {
            *p++ = (uint8_t)acc;
            acc >>= 8;
            n -= 8;
        }
    }
    void flush() {
        // Pads the last partial byte with zero bits.
        if (n > 0)
            *p++ = (uint8_t)acc;
        acc = 0;
        n = 0;
    }
};

// put sends the lowest bit first, so Huffman codes are mirrored beforehand: 00011 in 5 bits
// becomes 11000. Extra bits are plain numbers and go in unreversed.
uint32_t reverse(uint32_t v, int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; i++, v >>= 1)
        r = r << 1 | (v & 1);
    return r;
}

// A fixed-code literal/length symbol (Huffman codes go most significant bit first).
void put_sym(Bits& b, int s) {
    if (s < 144)
        b.put(reverse(0x30 + s, 8), 8);
    else if (s < 256)
        b.put(reverse(0x190 + s - 144, 9), 9);
    else if (s < 280)
        b.put(reverse(s - 256, 7), 7);
    else
        b.put(reverse(0xc0 + s - 280, 8), 8);
}

const uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void put_match(Bits& b, int len, int dist) {
    // Searches down from the largest base. Length 20 stops at base 19, index 12: symbol 269 and 2
    // extra bits holding 1. Distance 100 stops at base 97, code 13, with 5 extra bits holding 3.
    // Length 258 has its own code without extra bits.
    int l = 28;
    while (kLenBase[l] > len)
        l--;
    put_sym(b, 257 + l);
    if (kLenExtra[l])
        b.put(len - kLenBase[l], kLenExtra[l]);
    int d = 29;
    while (kDistBase[d] > dist)
        d--;
    b.put(reverse(d, 5), 5);
    if (kDistExtra[d])
        b.put(dist - kDistBase[d], kDistExtra[d]);
}

uint32_t hash3(const uint8_t* p) {
    uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    // Keeps the top 15 bits of the product, so the result is 0 to 32767 and fits the table's 32768
    // entries.
    return (v * 0x9e3779b1u) >> 17;
}

// The zlib stream of data into out (room for n * 9 / 8 + 64 bytes); returns its length.
size_t zlib_fixed(const uint8_t* data, size_t n, uint8_t* out, int32_t* table) {
    uint8_t* start = out;
    *out++ = 0x78;
    *out++ = 0x01;
    Bits b{out};
    b.put(1, 1);  // final block
    b.put(1, 2);  // fixed Huffman codes
    // -1 marks a hash not seen yet, as 0 is a valid position.
    for (int i = 0; i < 32768; i++)
        table[i] = -1;
    size_t i = 0;
    while (i < n) {
        int len = 0;
        size_t cand = 0;
        if (i + 3 <= n) {
            uint32_t h = hash3(data + i);
            int32_t c = table[h];
            table[h] = (int32_t)i;
            // Deflate distances reach back at most 32768 bytes. Different bytes can share a hash,
            // so the candidate is still compared byte by byte.
            if (c >= 0 && i - (size_t)c <= 32768) {
                cand = (size_t)c;
                size_t most = n - i < 258 ? n - i : 258;
                // The match may run past i into the bytes it is producing: a run of equal bytes
                // matches at distance 1. 258 is the longest length deflate can express.
                while ((size_t)len < most && data[cand + len] == data[i + len])
                    len++;
            }
        }
        if (len >= 3) {
            put_match(b, len, (int)(i - cand));
            // Positions inside the match are entered too, so later data can refer to them; the
            // newest position replaces an older one with the same hash.
            for (size_t k = i + 1; k < i + (size_t)len; k++)
                if (k + 3 <= n)
                    table[hash3(data + k)] = (int32_t)k;
            i += len;
        } else {
            put_sym(b, data[i]);
            i++;
        }
    }
    put_sym(b, 256);
    b.flush();
    out = b.p;
    // Taken over the uncompressed data and stored high byte first.
    uint32_t ad = adler32_of(data, n);
    *out++ = (uint8_t)(ad >> 24);
    *out++ = (uint8_t)(ad >> 16);
    *out++ = (uint8_t)(ad >> 8);
    *out++ = (uint8_t)ad;
    return (size_t)(out - start);
}

void be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// A chunk of type and len bytes already at p + 8; fills length, type and CRC.
size_t chunk(uint8_t* p, const char* type, size_t len) {
    be32(p, (uint32_t)len);
    memcpy(p + 4, type, 4);
    // The CRC covers type and data but not the length, so the type must be copied first. The 12
    // bytes returned on top of len are length, type and CRC.
    be32(p + 8 + len, crc32_of(p + 4, len + 4));
    return len + 12;
}

int paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    // Ties go to a, then b. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2
    // and 6, and b is chosen.
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

}  // namespace

// Returns the length and gives the caller a buffer to free(); on a bad size or lack of memory it
// returns 0 with *out null.
size_t flight_png(const uint8_t* rgba, int w, int h, uint8_t** out) {
    *out = nullptr;
    if (w <= 0 || h <= 0)
        return 0;
    size_t row = (size_t)w * 3 + 1, raw_n = row * h;
    uint8_t* raw = (uint8_t*)malloc(raw_n);
    int32_t* table = (int32_t*)malloc(32768 * sizeof(int32_t));
    // Signature, IHDR, IDAT framing, the data at up to 9 bits per byte plus 64 spare, and IEND.
    // For 320x180, raw_n is 961 * 180 = 172980 and cap 194723.
    size_t cap = 8 + 25 + 12 + raw_n * 9 / 8 + 64 + 12;
    uint8_t* png = (uint8_t*)malloc(cap);
    if (!raw || !table || !png) {
        free(raw);
        free(table);
        free(png);
        return 0;
    }
    for (int y = 0; y < h; y++) {
        uint8_t* r = raw + y * row;
        r[0] = 4;  // Paeth
        const uint8_t* cur = rgba + (size_t)y * w * 4;
        const uint8_t* up = y ? cur - (size_t)w * 4 : nullptr;
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                // Neighbours come from the unfiltered image and count as 0 outside it. The
                // difference wraps modulo 256, which a decoder undoes by adding.
                int a = x ? cur[(x - 1) * 4 + c] : 0;
                int b = up ? up[x * 4 + c] : 0;
                int d = x && up ? up[(x - 1) * 4 + c] : 0;
                r[1 + x * 3 + c] = (uint8_t)(cur[x * 4 + c] - paeth(a, b, d));
            }
    }
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t* p = png;
    memcpy(p, sig, 8);
    p += 8;
    // The header's 13 bytes are placed first, since chunk computes its CRC from them.
    uint8_t* ih = p + 8;
    be32(ih, (uint32_t)w);
    be32(ih + 4, (uint32_t)h);
    ih[8] = 8;   // bit depth
    ih[9] = 2;   // RGB
    ih[10] = 0;  // deflate
    ih[11] = 0;  // adaptive filters
    ih[12] = 0;  // no interlace
    p += chunk(p, "IHDR", 13);
    size_t z = zlib_fixed(raw, raw_n, p + 8, table);
    p += chunk(p, "IDAT", z);
    p += chunk(p, "IEND", 0);
    free(raw);
    free(table);
    *out = png;
    return (size_t)(p - png);
}

// Helpers for archives written byte by byte in the tests: little-endian fields,
// the two checksums (the reader's CRC-32C, the runtime's SHA-256), an in-memory
// source and a zstd decoder callback. Nothing here knows the archive layout.
#pragma once

#include <string.h>
#include <zstd.h>

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/base/host.h"
#include "nxformat/nx_reader.h"

namespace nxg {

using Bytes = std::vector<uint8_t>;

// Comma lists of little-endian bytes, for literal byte arrays.
#define NXG_LE16(v) uint8_t((v) & 0xFF), uint8_t(((v) >> 8) & 0xFF)
#define NXG_LE32(v) NXG_LE16((v) & 0xFFFF), NXG_LE16(((v) >> 16) & 0xFFFF)
#define NXG_LE64(v) NXG_LE32(uint64_t(v) & 0xFFFFFFFFu), NXG_LE32((uint64_t(v) >> 32) & 0xFFFFFFFFu)
// n zero bytes are written as NXG_Z4, NXG_Z8 ... to keep the arrays countable.
#define NXG_Z4 0, 0, 0, 0
#define NXG_Z8 NXG_Z4, NXG_Z4
#define NXG_Z16 NXG_Z8, NXG_Z8
#define NXG_Z32 NXG_Z16, NXG_Z16

// Field writers at a byte offset; the buffer must already hold the field.
inline void put_le(Bytes& b, size_t at, uint64_t v, size_t width) {
    if (at + width > b.size()) throw std::out_of_range("golden field outside its buffer");
    for (size_t i = 0; i < width; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline void u8(Bytes& b, size_t at, uint64_t v) { put_le(b, at, v, 1); }
inline void u16(Bytes& b, size_t at, uint64_t v) { put_le(b, at, v, 2); }
inline void u32(Bytes& b, size_t at, uint64_t v) { put_le(b, at, v, 4); }
inline void u64(Bytes& b, size_t at, uint64_t v) { put_le(b, at, v, 8); }
inline void raw(Bytes& b, size_t at, const void* p, size_t n) {
    if (at + n > b.size()) throw std::out_of_range("golden field outside its buffer");
    if (n) memcpy(b.data() + at, p, n);
}
inline void raw(Bytes& b, size_t at, std::string_view s) { raw(b, at, s.data(), s.size()); }
template <size_t N>
inline void raw(Bytes& b, size_t at, const std::array<uint8_t, N>& a) {
    raw(b, at, a.data(), N);
}
inline uint64_t get_le(const Bytes& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++) v |= uint64_t(b.at(at + i)) << (8 * i);
    return v;
}

inline uint64_t round16(uint64_t v) { return (v + 15) & ~uint64_t(15); }

inline uint32_t crc32c(const uint8_t* p, size_t n) { return nx::Archive::crc32c(p, n); }
inline uint32_t crc32c(const Bytes& b, size_t at, size_t n) { return crc32c(b.data() + at, n); }

inline nx::Digest sha256_of(const void* p, size_t n) {
    nx::Digest d;
    ::sha256(p, n, d.data());
    return d;
}
inline nx::Digest sha256_of(const Bytes& b) { return sha256_of(b.data(), b.size()); }
inline nx::Digest sha256_of(std::initializer_list<const Bytes*> parts) {
    ::Sha256 s;
    sha256_init(&s);
    for (const Bytes* p : parts) sha256_update(&s, p->data(), p->size());
    nx::Digest d;
    sha256_final(&s, d.data());
    return d;
}

// A byte stream assembled from little-endian integers, for digests over fields.
struct Stream {
    Bytes b;
    Stream& n8(uint64_t v) { return le(v, 1); }
    Stream& n16(uint64_t v) { return le(v, 2); }
    Stream& n32(uint64_t v) { return le(v, 4); }
    Stream& n64(uint64_t v) { return le(v, 8); }
    Stream& bytes(const void* p, size_t n) {
        const uint8_t* q = static_cast<const uint8_t*>(p);
        b.insert(b.end(), q, q + n);
        return *this;
    }
    Stream& bytes(std::string_view s) { return bytes(s.data(), s.size()); }
    template <size_t N>
    Stream& bytes(const std::array<uint8_t, N>& a) {
        return bytes(a.data(), N);
    }
    Stream& le(uint64_t v, size_t w) {
        for (size_t i = 0; i < w; i++) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    nx::Digest digest() const { return sha256_of(b); }
};

class Source : public nx::RandomAccessSource {
public:
    explicit Source(Bytes b) : bytes(std::move(b)) {}
    uint64_t size() const override { return bytes.size(); }
    bool read_at(uint64_t offset, void* out, size_t count) const override {
        if (offset > bytes.size() || count > bytes.size() - offset) return false;
        if (count) memcpy(out, bytes.data() + offset, count);
        return true;
    }
    Bytes bytes;
};

// One zstd frame into the block's logical buffer; consumed is the frame's length.
inline bool zstd_decode(void*, const uint8_t* frame, size_t frame_size, uint8_t* out, size_t capacity,
                        size_t* written, size_t* consumed) {
    size_t frame_len = ZSTD_findFrameCompressedSize(frame, frame_size);
    if (ZSTD_isError(frame_len)) return false;
    size_t n = ZSTD_decompress(out, capacity, frame, frame_len);
    if (ZSTD_isError(n)) return false;
    *written = n;
    *consumed = frame_len;
    return true;
}

inline Bytes zstd_compress(const Bytes& in) {
    Bytes out(ZSTD_compressBound(in.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
    out.resize(n);
    return out;
}

}  // namespace nxg

// CRC-32C (Castagnoli, reflected 0x82F63B78) with an eight-table path and an
// SSE4.2 path, and the reader's SHA-256 over the runtime's FIPS 180-4 code.
#include <cpuid.h>
#include <nmmintrin.h>

#include <mutex>

#include "core/base/host.h"
#include "nxformat/nx_internal.h"

namespace nx {
namespace detail {

namespace {

// Built on first use inside a function-local static, whose initialisation C++ makes thread-safe.
// Entry t[k][b] is the CRC step for byte b followed by k zero bytes, which is what lets
// crc32c_table combine eight bytes with eight independent lookups.
const Crc32cTables& tables() {
    static const Crc32cTables* t = [] {
        static Crc32cTables built;
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // The term 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            built.t[0][i] = c;
        }
        // Each table pushes the previous one through one more zero byte, so t[0] must be complete
        // before this loop starts.
        for (int k = 1; k < 8; k++)
            for (uint32_t i = 0; i < 256; i++)
                built.t[k][i] = (built.t[k - 1][i] >> 8) ^ built.t[0][built.t[k - 1][i] & 0xFF];
        return &built;
    }();
    return *t;
}

}  // namespace

bool cpu_has_sse42() {
    static const bool has = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        return (c & (1u << 20)) != 0;
    }();
    return has;
}

// Takes and returns the raw register, without the initial and final inversion; Archive::crc32c
// adds both. crc32c_hardware keeps the same contract, so the two are interchangeable.
uint32_t crc32c_table(uint32_t crc, const uint8_t* p, size_t n) {
    const Crc32cTables& T = tables();
    while (n >= 8) {
        crc ^= le32(p);
        // The first byte of the group still has seven bytes after it and uses t[7]; the last,
        // p[7], has none and uses t[0].
        crc = T.t[7][crc & 0xFF] ^ T.t[6][(crc >> 8) & 0xFF] ^ T.t[5][(crc >> 16) & 0xFF] ^
              T.t[4][crc >> 24] ^ T.t[3][p[4]] ^ T.t[2][p[5]] ^ T.t[1][p[6]] ^ T.t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ T.t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_hardware(uint32_t crc, const uint8_t* p,
                                                           size_t n) {
    uint64_t c = crc;
    while (n >= 64) {
        for (int k = 0; k < 8; k++) c = _mm_crc32_u64(c, le64(p + 8 * k));
        p += 64;
        n -= 64;
    }
    while (n >= 8) {
        c = _mm_crc32_u64(c, le64(p));
        p += 8;
        n -= 8;
    }
    uint32_t c32 = (uint32_t)c;
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

Crc32cFunction crc32c_function() {
    static const Crc32cFunction f = cpu_has_sse42() ? crc32c_hardware : crc32c_table;
    return f;
}

// Checksums eight adjacent blocks of n bytes, block k starting at data + k * n. The interleaved
// chains do not depend on one another, so the processor can overlap them. Unlike crc32c_hardware,
// out receives finished values with both inversions applied.
__attribute__((target("sse4.2"))) void crc32c_hardware_x8(const uint8_t* data, size_t n,
                                                         uint32_t out[8]) {
    if (n == 0) {
        for (int k = 0; k < 8; k++) out[k] = 0;
        return;
    }
    uint64_t c[8];
    for (int k = 0; k < 8; k++) c[k] = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int k = 0; k < 8; k++) c[k] = _mm_crc32_u64(c[k], le64(data + k * n + i));
        for (int k = 0; k < 8; k++) c[k] = _mm_crc32_u64(c[k], le64(data + k * n + i + 8));
    }
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k++) c[k] = _mm_crc32_u64(c[k], le64(data + k * n + i));
    for (int k = 0; k < 8; k++) {
        uint32_t v = (uint32_t)c[k];
        // At most seven bytes per block are left here.
        for (size_t j = i; j < n; j++) v = _mm_crc32_u8(v, data[k * n + j]);
        out[k] = ~v;
    }
}

}  // namespace detail

uint32_t Archive::crc32c(const uint8_t* bytes, size_t length) {
    return ~detail::crc32c_function()(0xFFFFFFFFu, bytes, length);
}

// ---- SHA-256 ------------------------------------------------------------------
// The state lives in the runtime's context record; the members mirror it so that
// the class stays plain data.

static_assert(sizeof(::Sha256::h) == sizeof(uint32_t) * 8, "SHA-256 state layout");

namespace {
::Sha256 to_host(const uint32_t s[8], const uint8_t b[64], size_t used, uint64_t total) {
    ::Sha256 h;
    memcpy(h.h, s, 32);
    memcpy(h.buf, b, 64);
    h.used = (uint32_t)used;
    h.bytes = total;
    return h;
}
}  // namespace

Sha256::Sha256() {
    ::Sha256 h;
    sha256_init(&h);
    memcpy(state_, h.h, 32);
    memcpy(block_, h.buf, 64);
    used_ = h.used;
    total_ = h.bytes;
}

// Rebuilds a host context from the members, advances it and copies everything back, so a partly
// filled block carries over to the next call.
void Sha256::update(const void* bytes, size_t length) {
    ::Sha256 h = to_host(state_, block_, used_, total_);
    sha256_update(&h, bytes, length);
    memcpy(state_, h.h, 32);
    memcpy(block_, h.buf, 64);
    used_ = h.used;
    total_ = h.bytes;
}

// Finalises a local copy and leaves the members alone, so a second call gives the same digest.
Digest Sha256::finish() {
    ::Sha256 h = to_host(state_, block_, used_, total_);
    Digest d;
    sha256_final(&h, d.data());
    return d;
}

Digest Sha256::digest(const void* bytes, size_t length) {
    Digest d;
    sha256(bytes, length, d.data());
    return d;
}

}  // namespace nx

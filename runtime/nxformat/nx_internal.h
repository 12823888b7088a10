// Helpers shared by the reader's sources: little-endian fields, range checks and
// failure construction. Private to this folder.
#pragma once

#include <string.h>

#include "nxformat/nx_reader.h"

namespace nx::detail {

inline uint16_t le16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline uint32_t le32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint64_t le64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}
// Rounds v up to a multiple of a (a power of two); false when that overflows.
inline bool round_up(uint64_t v, uint64_t a, uint64_t& out) {
    if (v > UINT64_MAX - (a - 1)) return false;
    out = (v + a - 1) & ~(a - 1);
    return true;
}
// offset..offset+length lies inside 0..total.
inline bool fits(uint64_t offset, uint64_t length, uint64_t total) {
    return offset <= total && length <= total - offset;
}
// Byte order of names and tags: unsigned bytes over the shorter length, the
// shorter first on a tie. Negative, zero or positive.
inline int name_compare(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
    size_t n = na < nb ? na : nb;
    int c = n ? memcmp(a, b, n) : 0;
    if (c) return c;
    return na < nb ? -1 : na > nb ? 1 : 0;
}

inline Status fail(ErrorCode code, std::string message) {
    return Status::failure(code, std::move(message));
}
inline Status fail_status(ErrorCode code, const char* message) { return fail(code, message); }
inline Status ok() { return Status::success(true); }

// Language-tag rule: segments of 1..8 characters a..z, 0..9, separated by "-".
enum class TagFault { none, misplaced_hyphen, bad_character, bad_last_segment };
inline TagFault language_tag_fault(const uint8_t* p, size_t n) {
    size_t seg = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c == '-') {
            if (seg == 0 || seg > 8) return TagFault::misplaced_hyphen;
            seg = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            seg++;
        } else {
            return TagFault::bad_character;
        }
    }
    if (seg == 0 || seg > 8) return TagFault::bad_last_segment;
    return TagFault::none;
}

}  // namespace nx::detail

#define NX_TRY(expr)                   \
    do {                               \
        ::nx::Status nx_s_ = (expr);   \
        if (!nx_s_) return nx_s_;      \
    } while (0)

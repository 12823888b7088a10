// Where the update fuzz target places an input: its bytes end at
// kInBase + kCap, against an inaccessible page. The seeds name guest
// addresses inside their own bytes by it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace audren_fuzz {

constexpr size_t kCap = 4u << 20;
constexpr uint64_t kInBase = 0x10000000ull, kOutBase = 0x20000000ull;

// The guest address of byte `at` of an input of `len` bytes (after the 8 count bytes).
inline uint64_t input_address(size_t len, size_t at) { return kInBase + kCap - len + at; }

}  // namespace audren_fuzz

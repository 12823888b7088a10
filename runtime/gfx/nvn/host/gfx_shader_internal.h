// Internal header of the shader files of this folder: the shader record, its
// cache and the SPIR-V rewrites behind the shader variants. Nothing outside
// runtime/gfx/nvn/host/ includes it; other folders see shaders through gfx.h.
#pragma once

#include <stdint.h>

#include "gfx/nvn/host/gfx.h"

// ---- Integer variants: the word rewrites (gfx_spirv_img.cpp, gfx_spirv_io.cpp) --
// Pure functions over a SPIR-V module of n words; the input is never changed.
// A result is a new malloc'd word array (free with free) whose length is in
// *out_n. Any thread, no lock; out of memory ends the run.

// Retypes the float images of the texture and storage-image bindings set in
// umask (unsigned) and smask (signed) to integer sampled types and bit-casts
// every texel that crosses them. A copy of the module when every matched image
// already has the wanted type. NULL with the reason in *why (a static string)
// when the module cannot be rewritten, among them a retyped image reaching an
// operation that cannot be bit-cast (depth compares, projective, sparse and
// footprint forms, texel pointers, copies, selects, phis and calls).
uint32_t* spirv_int_images(const uint32_t* w, uint64_t n, uint64_t umask, uint64_t smask, uint64_t* out_n,
                           const char** why);
// Retypes the located variables of storage class sc (1 Input, 3 Output) set in
// umask (unsigned) or smask (signed) to integer 4-vectors with bit-casts at
// every load and store. Only whole 32-bit float 4-vectors without a Component
// decoration (and without an initialiser) can be retyped: any other variable at
// a masked location fails the rewrite, as does a masked location without a
// variable among all of them, or a retyped pointer passed on by a copy or call.
// NULL when the module cannot be rewritten.
uint32_t* spirv_int_io(const uint32_t* w, uint64_t n, uint32_t umask, uint32_t smask, uint32_t sc, uint64_t* out_n);

// ---- The shader record, cache and files (gfx_shader*.cpp) -----------------------

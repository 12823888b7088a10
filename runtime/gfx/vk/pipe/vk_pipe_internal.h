// Internal header of the pipeline folder. Other folders reach pipelines only
// through runtime/gfx/vk/device/vk.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gfx/nvn/host/gfx.h"

// ---- SPIR-V patches for pipeline state (vk_spirv_patch.cpp) -----------------------
// Pure functions over a SPIR-V module of n words; the input is never changed.
// A result is a new malloc'd word array (free with free) with its length in
// *out_n; NULL (and *out_n 0) when the patch does not apply or memory ran out.
// New ids start at the module's id bound, which the result raises. Any thread.

// Discards the fragments whose colour output 0 (a float 4-vector at Location 0)
// fails the alpha test before every return of the entry function. func 0 never
// passes; 1 to 6 compare alpha with the reference (float member 0 of a uniform
// block at set 0, binding 0) as less, equal, less or equal, greater, not equal,
// greater or equal. OpKill below SPIR-V 1.6, demotion to a helper invocation
// from 1.6 (its capability added when missing). NULL for other func values.
uint32_t* spirv_alpha_test(const uint32_t* w, size_t n, int func, size_t* out_n);
// Maps the position depth of a Vertex or MeshEXT entry point from -1..1 to
// 0..1 (z' = (z + w) / 2). NULL when the position cannot be found or a mesh
// shader writes it other than whole through per-vertex access chains.
uint32_t* spirv_depth_minus_w(const uint32_t* w, size_t n, size_t* out_n);
// Makes the first Location 1 output location 0, index 1 (4 words longer).
uint32_t* spirv_dual_source(const uint32_t* w, size_t n, size_t* out_n);
// Adds an Output variable, with a zero initial value (0, 0, 0, 1 for
// 4-vectors), for each location set in missing, typed from io[location]
// (32 entries).
uint32_t* spirv_add_outputs(const uint32_t* w, size_t n, uint32_t missing, const GfxShaderIo* io, size_t* out_n);
// A copy (n words) with every nonzero Binding outside descriptor set 2 raised
// by off; NULL only when memory ran out.
uint32_t* spirv_rebind(const uint32_t* w, size_t n, uint32_t off);
// A copy (n words) with every DescriptorSet other than 2 set to set; NULL only
// when memory ran out.
uint32_t* spirv_set(const uint32_t* w, size_t n, uint32_t set);

// ---- SPIR-V module fix-ups (vk_spirv_fixup.cpp) -----------------------------------
// Run on every module just before it is made, in this order; each leaves its
// input unchanged and returns a new malloc'd word array (free with free, its
// length in *out_n) or NULL when it has nothing to do (or memory ran out): the
// caller then keeps the module it had. Any thread; spirv_fixup reads vk_ctx().

// Drops a fragment-shader interlock that is declared but never used, and the
// last member of a per-vertex block (cull distances) that no access chain
// names when the device's maxCombinedClipAndCullDistances (8 without a
// device) holds the clip distances but not clip and cull together.
uint32_t* spirv_fixup(const uint32_t* w, size_t n, size_t* out_n);
// Fits the Workgroup variables into limit bytes by cutting the largest 32-bit
// integer array used only in shared memory, and fills in the placeholder
// constant 0x7ffe5a3b with that array's length (cut, or rounded up to a power
// of two). *from: the bytes declared; *to: the bytes after the fix. NULL when
// nothing changes or the module cannot be fitted (and has no placeholder).
uint32_t* spirv_clamp_shared(const uint32_t* w, size_t n, uint32_t limit, size_t* out_n, uint32_t* from,
                             uint32_t* to);
// Asks for maximally reconverging execution (the extension and the execution
// mode, 12 words) in a module with one entry point whose leading capabilities
// include a subgroup one; NULL when it does not apply or is already asked.
uint32_t* spirv_reconverge(const uint32_t* w, size_t n, size_t* out_n);
// 1 when the module's leading OpCapability run declares a subgroup capability.
int uses_subgroup_ops(const uint32_t* w, size_t words);

// ---- Specialisation by constant words (vk_spec.cpp) -------------------------------
// One watched shader. Guarded by the module lock.
struct SpecEnt {
    SpecEnt* next;
    const GfxShader* s;
    const uint32_t* words;   // the shader's word list ((slot << 16) + byte offset)
    int n;                   // word count
    uint64_t draws;          // picks and census observations
    uint32_t* val;           // recorded value per word
    uint8_t* st;             // per word: 0 unseen, 1 stable, 2 varies, 3 unknown
    int state;               // 0 watching, 1 specialised, 2 decided without a variant, 3 given up
    uint64_t first_frame;    // present count at the first sample
    uint32_t watched;        // samples taken
    uint32_t hits, misses;
    int rewatched;           // times watching was restarted
    int* fixed;              // indices of the fixed words
    int nfixed;
    const GfxShader* variant;
};
// Tests only: forgets every entry, counter and setting read (variants stay
// allocated: pipelines may hold them).
void vk_spec_reset(void);

// Internal header of the pipeline folder. Other folders reach pipelines only
// through runtime/gfx/vk/device/vk.h.
#pragma once

#include <stdint.h>

#include "gfx/nvn/host/gfx.h"

// ---- SPIR-V patches for pipeline state (vk_spirv_patch.cpp) -----------------------

// ---- SPIR-V module fix-ups (vk_spirv_fixup.cpp) -----------------------------------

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

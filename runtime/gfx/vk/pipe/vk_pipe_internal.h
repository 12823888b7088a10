// Internal header of the pipeline folder. Other folders reach pipelines only
// through runtime/gfx/vk/device/vk.h.
#pragma once

#include <stdint.h>

#include "gfx/nvn/host/gfx.h"

// ---- SPIR-V patches for pipeline state (vk_spirv_patch.cpp) -----------------------

// ---- SPIR-V module fix-ups (vk_spirv_fixup.cpp) -----------------------------------

// ---- Specialisation by constant words (vk_spec.cpp) -------------------------------

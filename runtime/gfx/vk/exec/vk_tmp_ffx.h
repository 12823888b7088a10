// The FidelityFX engines inside the temporal upscaler: what the upscaler run
// and the tests use of vk_tmp_ffx*.cpp beyond vk_tmp.h. The recording thread
// of an upscale unless a line says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "gfx/vk/exec/vk_tmp.h"

// The split-screen view handed to the FSR 3.1 contexts (part of their key)
// and the motion-vector scale handed to both engines (normally 1, 1).
extern unsigned vk_tmp_ffx_view;
extern float vk_tmp_mv_scale[2];

// One FSR upscale of the run for engine (VK_TMP_FSR4 or VK_TMP_FSR3). An FSR 4
// failure switches the engine to FSR 3.1 (or off when FSR 3.1 cannot run)
// until QELT_TEMPORAL changes; an FSR 3.1 failure is counted in the state's
// fails. 1 when the upscale was recorded.
int vk_tmp_ffx_run(VkCommandBuffer cb, int engine, const VkTmpRes* color, const VkTmpRes* depth, const VkTmpRes* mv,
                   const VkTmpRes* out, float jx, float jy, int reset, float frame_ms, float znear, float zfar,
                   float fov_y, int hdr, float sharpness);

// ---- Pure rules (tests) -----------------------------------------------------------
// A version name's leading "major.minor.patch" (decimal numbers of at most 9
// digits, from the name's first digit); 0 when it has none.
int vk_tmp_ffx_version_of(const char* name, unsigned v[3]);
// The index among n names of the version to use: the highest minor, then
// patch, of major (first on ties), only minor `minor` when it is >= 0; -1 when
// none fits. A null name never fits.
int vk_tmp_ffx_choose(const char* const* names, int n, unsigned major, int minor);
// Whether a version of that name needs linear compute derivatives: it names
// "vulkan" and not "fp8" (any case).
int vk_tmp_ffx_needs_derivatives(const char* name);
// The FidelityFX surface format of a Vulkan format (0 unknown).
uint32_t vk_tmp_ffx_surface(VkFormat f);
// A cache slot for a miss among n slots: the first empty one (used[i] == 0),
// else the least recently used (the lowest index on ties).
int vk_tmp_ffx_victim(const uint64_t* used, int n);
// A wide message as ASCII ('?' for other characters) of at most cap - 1.
void vk_tmp_ffx_ascii(const wchar_t* w, char* out, size_t cap);

// ---- Settings (vk_tmp_ffx_knobs.cpp) ------------------------------------------------
struct VkTmpFfxKnobs {
    int fsr3_debug;      // QELT_FSR3_DEBUG set, non-empty and not "0"
    int fsr3_view;       // QELT_FSR3_VIEW likewise
    int fg_display_mv;   // QELT_FG_DISPLAY_MV likewise
    int fg_nvof;         // QELT_FG_NVOF likewise, read only with fg_display_mv
    int fg_flat_depth;   // QELT_FSR_FG_FLAT_DEPTH likewise
};
// Reads them now (any thread; cheap).
VkTmpFfxKnobs vk_tmp_ffx_knobs(void);
// QELT_FSR4_LIBRARY from any settings source (the environment, a settings
// file, the control FIFO): only to say that a value not from the environment
// is not used.
const char* vk_tmp_fsr4_library_setting(void);

// Forgets the engines' decisions, picks and cached contexts and closes the
// library (tests; the device idle or gone).
void vk_tmp_ffx_engines_test_reset(void);

// Driver constants, uniform reads and the written-range share of chunked recording.
// (Stand-in bodies until this file is written.)
#include <stdio.h>
#include <string.h>

#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

void vk_c0_fill(uint8_t* bank, int, const p_bind_buf*, const p_bind_buf*, const uint32_t*, uint32_t, const uint8_t*,
                const uint64_t*, const uint64_t*)
{
    memset(bank, 0, 2048);
}
uint64_t ubo_ptr(const VkExec*, int, const GfxShaderRes*) { return 0; }
void vk_exec_draw_upd_seed(const VkExec*, const p_update_ub* const*, int) {}
void vk_exec_wshare_set(uint64_t) {}
int vk_exec_wshare_owner(uint64_t, uint64_t, uint64_t) { return 1; }

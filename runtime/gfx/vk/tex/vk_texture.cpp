// What the GPU-written textures, prefetch, glyphs and sparse binding answer
// until they land: no texture is written back, nothing is prefetched.
#include <string.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"

uint32_t vk_tex_reg_limit;

void vk_tex_prefetch_note(const tex_t*) {}

int vk_texture_cpu_stale(uint64_t, uint64_t) { return 0; }
uint64_t vk_texture_dirty_fence(uint64_t, uint64_t) { return 0; }
void vk_texture_write_back(uint64_t, uint64_t) {}
int vk_texture_small_dirty(void) { return 0; }
void vk_texture_write_back_small(uint64_t) {}
int vk_texture_write_back_built(void) { return 0; }
int vk_glyphs_due(void) { return 0; }
void vk_glyphs_redo(void) {}
int vk_astc_mode(void) { return 0; }
VkSparseOrder vk_sparse_order(uint64_t, int)
{
    VkSparseOrder o;
    memset(&o, 0, sizeof o);
    return o;
}

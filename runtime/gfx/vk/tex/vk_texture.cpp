// Textures on the GPU. Until images land, registrations are ignored, no
// texture is written by the GPU, and texel reads answer zeros as the null
// back end's do.
#include <string.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"

uint32_t vk_tex_reg_limit;

void vk_texture_register(int, const tex_t*, const view_t*) {}
void vk_sampler_register(int, const samp_par*) {}
void vk_texture_release(const tex_t*) {}
void vk_tex_reg_note(int) {}
void vk_tex_prefetch_note(const tex_t*) {}
uint32_t vk_texture_reg_serial(void) { return 0; }
void vk_texture_new_submit(void) {}
void vk_tex_timing_frame(uint64_t) {}
uint64_t vk_texture_last_write(const tex_t*) { return 0; }

void vk_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                    uint64_t image_stride)
{
    gfx_null_backend.read_texels(t, v, r, dst, row_stride, image_stride);
}
void vk_write_texels(const tex_t*, const view_t*, const NVNcopyRegion*, const uint8_t*, uint64_t, uint64_t) {}
uint64_t vk_texture_texel_span(const tex_t*, const view_t*, const NVNcopyRegion*, uint64_t, uint64_t) { return 0; }
int vk_texture_cpu_stale(uint64_t, uint64_t) { return 0; }
uint64_t vk_texture_dirty_fence(uint64_t, uint64_t) { return 0; }
void vk_texture_write_back(uint64_t, uint64_t) {}
void vk_texture_host_rewrote(uint64_t) {}
int vk_texture_small_dirty(void) { return 0; }
void vk_texture_write_back_small(uint64_t) {}
int vk_glyphs_due(void) { return 0; }
void vk_glyphs_redo(void) {}
int vk_astc_mode(void) { return 0; }
VkSparseOrder vk_sparse_order(uint64_t, int)
{
    VkSparseOrder o;
    memset(&o, 0, sizeof o);
    return o;
}

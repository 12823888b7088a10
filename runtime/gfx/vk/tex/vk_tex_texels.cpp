// Texel reads and writes of the game (ReadTexels, WriteTexels). Until they
// reach the images, reads answer zeros as the null back end's do and writes
// change nothing.
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"

void vk_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                    uint64_t image_stride)
{
    gfx_null_backend.read_texels(t, v, r, dst, row_stride, image_stride);
}
void vk_write_texels(const tex_t*, const view_t*, const NVNcopyRegion*, const uint8_t*, uint64_t, uint64_t) {}
uint64_t vk_texture_texel_span(const tex_t*, const view_t*, const NVNcopyRegion*, uint64_t, uint64_t) { return 0; }

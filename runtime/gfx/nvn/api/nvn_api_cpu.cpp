// CPU access to texture contents and to memory the GPU may have written.
// Textures live in GPU images on the host, so texel reads and writes go to the
// back end; this file checks the request, the region, the strides and the
// game's buffer.
#include <string.h>

#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

NVN_LINKED(nvn_api_cpu);

namespace {

bool in_range(const RtRange& r, uint64_t a, uint64_t n) { return r.size && a >= r.base && n <= r.size && a - r.base <= r.size - n; }

// Whether the host may move n bytes at the game's address a: CPU memory of a
// memory pool, or a region of the guest address space; never the GPU-only window.
bool cpu_bytes(uint64_t a, uint64_t n)
{
    if (!a || a + n < a)
        return false;
    if (nvn_in_gpu_window(a) || nvn_in_gpu_window(a + n - (n != 0)) ||
        (a < NVN_GPU_WINDOW_LO && a + n > NVN_GPU_WINDOW_LO))
        return false;
    if (const pool_t* p = nvn_pool_find(a, n ? n : 1))
        return !nvn_in_gpu_window((uint64_t)(uintptr_t)p->mem);
    const RtGuestLayout* L = mem_layout();
    if (!L || !L->pool)
        return false;
    return in_range(L->aslr, a, n) || in_range(L->stack, a, n) || in_range(L->heap, a, n) ||
           in_range(L->alias, a, n) || in_range(L->kernel, a, n);
}

// The texture's extent at the level and layers a transfer addresses: width,
// height and depth (or layers) of the level the view selects, the layer count
// of an array seen from the view's first layer. As in the back ends, the
// region's z is the layer of every target but 3D, a 1D array's included.
void level_extent(const tex_t* t, const view_t* v, uint64_t ext[3])
{
    const nvn_texdesc& d = t->d;
    unsigned lv = v && v->set_levels ? v->base_level : 0;
    auto mip = [lv](uint64_t n) { return lv >= 32 ? 1 : (n >> lv ? n >> lv : 1); };
    uint64_t w = d.width ? d.width : 1, h = d.height ? d.height : 1, z = d.depth ? d.depth : 1;
    uint64_t layers = 1;
    switch (d.target) {
    case 0: h = 1; break;                        // 1D
    case 2: break;                               // 3D: depth shrinks with the level
    case 3: layers = h, h = 1; break;            // 1D array: its height counts the layers
    case 4: case 6: case 9: layers = z; break;   // 2D, multisample and cube arrays
    case 8: layers = 6; break;                   // cube
    default: layers = 1; break;
    }
    ext[0] = mip(w);
    ext[1] = mip(h);
    ext[2] = d.target == 2 ? mip(z) : layers;
    if (v && v->set_layers && d.target != 2)
        ext[2] = v->min_layer < ext[2] ? ext[2] - v->min_layer : 0;
}

// A height or depth of 0 is one row or slice, as the back ends take it. In a
// compressed format x and y count whole blocks: a region may round the level's
// last, partial block up to the block's extent.
bool region_inside(const NVNcopyRegion* r, const uint64_t ext[3], int bw, int bh)
{
    const int32_t off[3] = {r->xoffset, r->yoffset, r->zoffset};
    const int64_t len[3] = {r->width, r->height ? r->height : 1, r->depth ? r->depth : 1};
    const uint64_t blk[3] = {bw > 1 ? (uint64_t)bw : 1, bh > 1 ? (uint64_t)bh : 1, 1};
    for (int i = 0; i < 3; i++) {
        if (off[i] < 0 || len[i] <= 0)
            return false;
        uint64_t b = blk[i];
        if ((uint64_t)off[i] / b + ((uint64_t)len[i] + b - 1) / b > (ext[i] + b - 1) / b)
            return false;
    }
    return true;
}

void texels(Cpu* c, bool write, bool strided)
{
    const char* what = write ? "WriteTexels" : "ReadTexels";
    const tex_t* t = nvn_ptr<const tex_t>(c, 0);
    const view_t* v = nvn_ptr<const view_t>(c, 1);
    const NVNcopyRegion* r = nvn_ptr<const NVNcopyRegion>(c, 2);
    uint8_t* buf = nvn_ptr<uint8_t>(c, 3);
    uint64_t rs = strided ? c->x[4] : 0, is = strided ? c->x[5] : 0;
    uint64_t row = 0, image = 0;
    int e = nvn_texel_pitches(t->d.format, r, rs, is, &row, &image);
    if (e == -1)
        rt_fatal("nvn: %s: unknown format %#x", what, (unsigned)t->d.format);
    int bw = 1, bh = 1;
    nvn_fmt_bpb(t->d.format, &bw, &bh);
    uint64_t ext[3];
    level_extent(t, v, ext);
    if (e == -3 || !region_inside(r, ext, bw, bh))
        rt_fatal("nvn: %s: region %d,%d,%d of %dx%dx%d is empty or outside the texture %p (%llux%llux%llu)", what,
                 r->xoffset, r->yoffset, r->zoffset, r->width, r->height, r->depth, (const void*)t,
                 (unsigned long long)ext[0], (unsigned long long)ext[1], (unsigned long long)ext[2]);
    if (e == -2)
        rt_fatal("nvn: %s: stride smaller than the region", what);
    if (write && v && v->set_format && v->format != (uint32_t)t->d.format)
        rt_fatal("nvn: WriteTexels: format-reinterpreting view not supported");
    // The bytes the back end may move: every slice's block rows at the row pitch.
    uint64_t rows = ((uint64_t)(r->height ? r->height : 1) + (uint64_t)bh - 1) / (uint64_t)bh;
    uint64_t slices = r->depth ? (uint64_t)r->depth : 1;
    // Strides come from the game: a sum that wraps names no buffer at all.
    uint64_t extent = 0, last = 0;
    bool wraps = e == -4 || __builtin_mul_overflow(slices - 1, image, &extent) ||
                 __builtin_mul_overflow(rows, row, &last) || __builtin_add_overflow(extent, last, &extent);
    if (wraps || !cpu_bytes((uint64_t)(uintptr_t)buf, extent))
        rt_fatal("nvn: %s: buffer %p (%#llx bytes) is not CPU memory of the game", what, (void*)buf,
                 wraps ? ~0ull : (unsigned long long)extent);
    NvnCoreAway away;
    GfxBackend* be = gfx_backend();
    if (write)
        be->write_texels(t, v, r, buf, row, image);
    else
        be->read_texels(t, v, r, buf, row, image);
}

}  // namespace

int nvn_texel_pitches(int format, const NVNcopyRegion* r, uint64_t row_stride, uint64_t image_stride, uint64_t* row,
                      uint64_t* image)
{
    int bw = 1, bh = 1;
    int bpb = nvn_fmt_bpb(format, &bw, &bh);
    if (bpb <= 0)
        return -1;
    if (r->width <= 0 || r->height < 0 || r->depth < 0)
        return -3;
    // In 64 bits: a region 2^31 texels wide at 16 bytes a texel is 2^35 bytes a row.
    uint64_t min_row = ((uint64_t)r->width + (uint64_t)bw - 1) / (uint64_t)bw * (uint64_t)bpb;
    uint64_t block_rows = ((uint64_t)(r->height ? r->height : 1) + (uint64_t)bh - 1) / (uint64_t)bh;
    *row = row_stride ? row_stride : min_row;
    if (*row < min_row)
        return -2;
    uint64_t min_image = 0;
    if (__builtin_mul_overflow(block_rows, *row, &min_image))
        return -4;
    *image = image_stride ? image_stride : min_image;
    if (*image < min_image)
        return -2;
    return 0;
}

void nvn_pool_invalidate(pool_t* p, int64_t offset, uint64_t size)
{
    if (!p || p->magic != NVN_MAGIC_POOL || offset < 0 || !p->mem || size == 0)
        return;
    uint64_t base = (uint64_t)(uintptr_t)p->mem;
    if (nvn_in_gpu_window(base) || (uint64_t)offset >= p->size)
        return;
    uint64_t left = p->size - (uint64_t)offset;
    uint64_t n = size < left ? size : left;
    uint64_t a = base + (uint64_t)offset;
    mem_early_invalidate(a, n);
    gfx_backend()->guest_read(a, n);
}

NVN_PROC(nvnTextureReadTexels) { texels(c, false, false); }
NVN_PROC(nvnTextureReadTexelsStrided) { texels(c, false, true); }
NVN_PROC(nvnTextureWriteTexels) { texels(c, true, false); }
NVN_PROC(nvnTextureWriteTexelsStrided) { texels(c, true, true); }

NVN_PROC(nvnMemoryPoolInvalidateMappedRange)
{
    nvn_pool_invalidate(nvn_ptr<pool_t>(c, 0), (int64_t)c->x[1], c->x[2]);
}

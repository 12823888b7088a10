// CPU access to texture contents and to memory the GPU may have written.
// Textures live in GPU images on the host, so texel reads and writes go to the
// back end; this file checks the request, the strides and the game's buffer.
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
    if (e == -2)
        rt_fatal("nvn: %s: stride smaller than the region", what);
    if (write && v && v->set_format && v->format != (uint32_t)t->d.format)
        rt_fatal("nvn: WriteTexels: format-reinterpreting view not supported");
    // The bytes the back end may move: every slice's block rows at the row pitch.
    int bw = 1, bh = 1;
    nvn_fmt_bpb(t->d.format, &bw, &bh);
    uint64_t rows = ((uint64_t)(uint32_t)r->height + (uint32_t)bh - 1) / (uint32_t)bh;
    uint64_t slices = r->depth > 1 ? (uint64_t)r->depth : 1;
    // Strides come from the game: a sum that wraps names no buffer at all.
    uint64_t extent = 0, last = 0;
    bool wraps = __builtin_mul_overflow(slices - 1, image, &extent) ||
                 __builtin_mul_overflow(rows ? rows : 1, row, &last) || __builtin_add_overflow(extent, last, &extent);
    if (wraps || (extent && !cpu_bytes((uint64_t)(uintptr_t)buf, extent)))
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
    uint32_t w = (uint32_t)r->width, h = (uint32_t)r->height;
    uint32_t min_row = (w + (uint32_t)bw - 1) / (uint32_t)bw * (uint32_t)bpb;
    uint32_t block_rows = (h + (uint32_t)bh - 1) / (uint32_t)bh;
    *row = row_stride ? row_stride : min_row;
    *image = image_stride ? image_stride : (uint64_t)block_rows * *row;
    if (*row < min_row || *image < (uint64_t)block_rows * *row)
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

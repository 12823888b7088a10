// Texel reads and writes of the game (ReadTexels, WriteTexels): a copy
// region becomes byte geometry, and the texels move between host rows and
// the place that holds the texture's content: its storage for a mirrored
// texture the GPU does not own, else its Vulkan image through staging in the
// upload batch. Also the decoded images of ASTC textures for the capture, and
// the census of images bound as storage images with their last GPU write.
#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

// Bytes in one MiB; both write paths pass 64 of them to vk_upload_flush_over.
constexpr uint64_t MiB = 1ull << 20;

// Separate counters for log_limited, one per kind of message, except that lim_write_region serves
// both messages of vk_write_texels.
std::atomic<int> lim_read_region{0}, lim_write_region{0}, lim_outside{0}, lim_storage{0}, lim_astc_read{0},
    lim_astc_write{0}, lim_packed{0}, lim_level{0};
// Records first bound as storage images, and those among them with colour attachment usage. Both
// only grow, and they are atomic because the census log reads them without the texture lock.
std::atomic<int> st_bound_n{0}, st_bound_rt{0};

// Both ends of the range count as ASTC. Reads of the image are refused for these formats, and the
// decoded-image calls accept nothing else.
int is_astc(int fmt) { return fmt >= 121 && fmt <= 148; }

// The aspect an image copy of NVN format fmt moves; 0 refused.
VkImageAspectFlags copy_aspect(const Tex* e, int fmt)
{
    // The single-aspect formats are matched by number first, because the depth and stencil flags
    // tested below would refuse them as packed.
    if (fmt == 49)
        return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (fmt == 50 || fmt == 52)
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    // A Vulkan buffer-image copy may name only one of the depth and stencil aspects, so a texel
    // holding both cannot move in one region.
    if (e->f.depth || e->f.stencil) {
        log_limited(&lim_packed, "texels of packed depth-stencil format %#x are not copied", (unsigned)fmt);
        return 0;
    }
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Where one z of region g lands in e's image.
struct ImageBox {
    VkImageAspectFlags aspect;
    uint32_t level;        // image level
    uint32_t w, h;         // copy extent in texels
    int32_t x, y;          // texel offset
    int dropped;           // the NVN level was left out of the image
};

// Aspect, image level, extent and bounds of g in e's image; 0 refused
// (logged), 1 with *b filled (b->dropped: nothing to copy).
int image_box(Tex* e, const Region* g, const NVNcopyRegion* r, ImageBox* b)
{
    memset(b, 0, sizeof *b);
    b->aspect = copy_aspect(e, e->t.d.format);
    if (!b->aspect)
        return 0;
    // g->level counts the texture's levels, while the image starts at level drop. With drop 1,
    // level 0 has no image texels and level 2 is image level 1. image_write takes a dropped level
    // as success, image_read_record as failure.
    if (g->level < e->pub.drop) {
        b->dropped = 1;
        return 1;
    }
    uint32_t il = g->level - e->pub.drop;
    if (il >= e->pub.levels) {
        log_limited(&lim_level, "texels of level %u of texture %#llx: the image has %u levels", g->level,
                    (unsigned long long)e->key.addr, e->pub.levels + e->pub.drop);
        return 0;
    }
    b->level = il;
    // Each level halves the extent but never goes below 1: a width of 5 at level 3 shifts to 0 and
    // becomes 1.
    uint64_t lw = e->pub.width >> il ? e->pub.width >> il : 1, lh = e->pub.height >> il ? e->pub.height >> il : 1;
    uint64_t ld = e->pub.depth >> il ? e->pub.depth >> il : 1;
    uint64_t x = (uint64_t)r->xoffset, y = (uint64_t)r->yoffset, z = (uint64_t)(r->zoffset > 0 ? r->zoffset : 0);
    uint64_t bw = (uint64_t)g->bw, bh = (uint64_t)g->bh;
    // Bounds are compared in blocks, so a partial block at the edge passes. With 4x4 blocks and a
    // level 10 wide there are 3 block columns; a region at x 8 of width 2 has bx 1, and 8 / 4 + 1
    // = 3 still fits.
    uint64_t bx = g->wb / (uint64_t)g->bpb;   // block columns of the region
    // The region's blocks must lie inside the level's blocks, and its layers
    // or slices inside the image.
    int inside = x / bw + bx <= (lw + bw - 1) / bw && y / bh + g->hb <= (lh + bh - 1) / bh;
    // For 3D textures z selects slices, which shrink with the level; otherwise z adds to the
    // view's first layer and is held against the layer count, which is the same at every level.
    if (g->is3d)
        inside = inside && z + (uint64_t)g->nz <= ld;
    else
        inside = inside && (uint64_t)g->layer0 + z + (uint64_t)g->nz <= e->pub.layers;
    if (!inside) {
        log_limited(&lim_outside, "texels %d,%d,%d %dx%dx%d outside level %u of texture %#llx (%llux%llux%llu, %u "
                    "layers)",
                    r->xoffset, r->yoffset, r->zoffset, r->width, r->height, r->depth, g->level,
                    (unsigned long long)e->key.addr, (unsigned long long)lw, (unsigned long long)lh,
                    (unsigned long long)ld, e->pub.layers);
        return 0;
    }
    if (bw > 1 || bh > 1) {
        uint64_t w = bx * bw, h = g->hb * bh;
        // Vulkan takes a compressed extent that is not a whole number of blocks only where it ends
        // at the level's edge, so the rounded size is clipped there: 10 wide, x 8, one 4-wide
        // block gives min(4, 2) = 2. The bounds check above leaves x below lw, so the subtraction
        // cannot wrap.
        b->w = (uint32_t)(w < lw - x ? w : lw - x);
        b->h = (uint32_t)(h < lh - y ? h : lh - y);
    } else {
        b->w = (uint32_t)r->width;
        b->h = (uint32_t)r->height;
    }
    b->x = r->xoffset;
    b->y = r->yoffset;
    return 1;
}

// One VkBufferImageCopy per z of g at offsets z * slice.
VkBufferImageCopy* box_regions(const Tex* e, const Region* g, const NVNcopyRegion* r, const ImageBox* b,
                               uint64_t slice)
{
    // Zeroed memory leaves bufferRowLength and bufferImageHeight at 0, which tells Vulkan that the
    // staging rows are tightly packed. The caller frees the array.
    VkBufferImageCopy* rg = (VkBufferImageCopy*)calloc((size_t)g->nz, sizeof *rg);
    if (!rg)
        rt_fatal("vk: out of memory for a texel read");
    int32_t zo = r->zoffset > 0 ? r->zoffset : 0;
    for (int z = 0; z < g->nz; z++) {
        VkBufferImageCopy& c = rg[z];
        c.bufferOffset = (VkDeviceSize)z * slice;
        c.imageSubresource.aspectMask = b->aspect;
        c.imageSubresource.mipLevel = b->level;
        // A 3D image has a single array layer and takes z through imageOffset; an array takes it
        // as a layer. With layer0 2 and zoffset 1, the first region goes to layer 3, or to slice 1
        // of a 3D image.
        c.imageSubresource.baseArrayLayer = g->is3d ? 0 : g->layer0 + (uint32_t)zo + (uint32_t)z;
        c.imageSubresource.layerCount = 1;
        c.imageOffset = {b->x, b->y, g->is3d ? zo + z : 0};
        c.imageExtent = {b->w, b->h, 1};
    }
    (void)e;
    return rg;
}

// Every kind of memory access, used on the side of a barrier where the other commands are not
// known here.
constexpr VkAccessFlags2 MEM_RW = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

// Makes earlier writes of any command visible to the copy out of the image.
void read_barriers_before(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, MEM_RW, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_READ_BIT);
}
// Makes the copied bytes available to the host. The barrier does not wait: the batch must still be
// flushed before the CPU reads the staging memory.
void read_barriers_after(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}
// Earlier reads must finish and earlier writes must land before the copy overwrites the image.
void write_barriers_before(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, MEM_RW, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_WRITE_BIT);
}
// Whatever is recorded next, in any stage, sees the new texels.
void write_barriers_after(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, MEM_RW);
}

// Zeros what a read of g would fill: nz images of hb rows of wb bytes.
void zero_fill(const Region* g, uint8_t* dst)
{
    // Only the wb bytes of each row are cleared; padding up to the row and image pitches stays as
    // the caller left it.
    for (int z = 0; z < g->nz; z++)
        for (uint64_t y = 0; y < g->hb; y++)
            memset(dst + (uint64_t)z * g->img + y * g->row, 0, g->wb);
}

// Writes g from host rows at src into e's image.
int image_write(Tex* e, const Region* g, const NVNcopyRegion* r, const uint8_t* src)
{
    ImageBox b;
    if (!image_box(e, g, r, &b))
        return 0;
    // The level has no place in the image, so there is nothing to record and the write counts as
    // done.
    if (b.dropped)
        return 1;
    int fmt = e->t.d.format;
    int astc = e->f.astc_bw != 0;
    if (astc && e->f.astc_bc7) {
        // The image holds BC blocks that only the GPU decoder can make.
        log_limited(&lim_astc_write, "WriteTexels of ASTC texture %#llx not decoded on the GPU: left as it was",
                    (unsigned long long)e->key.addr);
        return 0;
    }
    // Bytes per texel once a fourth channel is added, for three-channel formats held in a
    // four-channel image: 3 becomes 4, 6 becomes 8, 12 becomes 16. Zero means the texels are
    // copied as they are.
    uint64_t ib = e->f.expand_rgb ? (uint64_t)g->bpb / 3 * 4 : 0;
    // Staging bytes of one z: four per texel for decoded ASTC, ib per texel for expanded RGB, else
    // the packed block rows. It must agree with what the loop below writes, since box_regions
    // spaces the buffer offsets by it.
    uint64_t slice = astc ? (uint64_t)b.w * b.h * 4 : ib ? ib * b.w * b.h : g->hb * g->wb;
    // Kept ahead of the begin call, so that the command buffer and staging below are taken only
    // after the size of the pending batch has been dealt with.
    vk_upload_flush_over(64 * MiB);
    VkBuffer buf = VK_NULL_HANDLE;
    void* map = nullptr;
    VkCommandBuffer cb = vk_upload_begin_staging(slice * (uint64_t)g->nz, &buf, &map);
    uint8_t* stg = (uint8_t*)map;
    uint8_t* blocks = nullptr;
    // The decoder is given no row pitch, so padded block rows are first packed together. One
    // buffer serves every z, and it stays null when the rows are packed already.
    if (astc && g->row != g->wb) {
        blocks = (uint8_t*)malloc(g->hb * g->wb);
        if (!blocks)
            rt_fatal("vk: out of memory for a texel write");
    }
    for (int z = 0; z < g->nz; z++) {
        const uint8_t* in = src + (uint64_t)z * g->img;
        uint8_t* out = stg + (uint64_t)z * slice;
        if (astc) {
            const uint8_t* bl = in;
            if (blocks) {
                for (uint64_t y = 0; y < g->hb; y++)
                    memcpy(blocks + y * g->wb, in + y * g->row, g->wb);
                bl = blocks;
            }
            // Decodes to the clipped extent, so the output rows are b.w texels wide and match the
            // tight packing that the copy regions declare.
            astc_decode_ldr_mt(bl, b.w, b.h, e->f.astc_bw, e->f.astc_bh, e->f.astc_srgb, out);
        } else if (ib) {
            for (uint64_t y = 0; y < g->hb; y++)
                expand_rgb(fmt, in + y * g->row, out + y * ib * b.w, b.w);
        } else {
            // Drops the caller's row padding on the way into staging.
            for (uint64_t y = 0; y < g->hb; y++)
                memcpy(out + y * g->wb, in + y * g->row, g->wb);
        }
    }
    free(blocks);
    VkBufferImageCopy* rg = box_regions(e, g, r, &b, slice);
    write_barriers_before(cb);
    rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, (uint32_t)g->nz, rg);
    write_barriers_after(cb);
    vk_upload_end();
    // The regions are read while the copy is recorded, so the array is not needed until the GPU
    // runs it.
    free(rg);
    return 1;
}

// The record of t by key (without making one), not released; texture lock held.
Tex* live_by_key(const tex_t* t)
{
    TexKey k;
    make_key(t, &k);
    Tex* e = tex_by_key(&k);
    return e && !e->released ? e : nullptr;
}

// Block extent and bytes of the decoded image formats; 0 for others.
uint32_t decoded_block(VkFormat f, uint32_t* bw)
{
    // These blocks are square, so *bw serves for width and height. The default still sets it to 1,
    // which keeps the divisions in decoded_level_bytes valid while the 0 bytes mark the format as
    // refused.
    switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB: *bw = 1; return 4;
    case VK_FORMAT_BC1_RGB_UNORM_BLOCK:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK: *bw = 4; return 8;
    case VK_FORMAT_BC7_UNORM_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK: *bw = 4; return 16;
    default: *bw = 1; return 0;
    }
}

// Bytes of one layer of level l of e's decoded image (all slices for 3D).
uint64_t decoded_level_bytes(const Tex* e, uint32_t l)
{
    uint32_t bw;
    uint64_t bb = decoded_block(e->pub.format, &bw);
    uint64_t w = e->pub.width >> l ? e->pub.width >> l : 1, h = e->pub.height >> l ? e->pub.height >> l : 1;
    uint64_t d = e->pub.type == VK_IMAGE_TYPE_3D ? (e->pub.depth >> l ? e->pub.depth >> l : 1) : 1;
    // Partial blocks count as whole ones. A 10x6 level in BC1 has 3 x 2 blocks of 8 bytes, 48 in
    // all. A format unknown to decoded_block gives 0.
    return (w + bw - 1) / bw * ((h + bw - 1) / bw) * bb * d;
}

}  // namespace

// Turns a copy region into byte geometry in *g, with a stride of 0 meaning tightly packed. It
// returns 0 for a format without a block size, bad extents or offsets, or pitches that overflow.
// It does not compare the region with the texture's size; image_box and nvn_texels_box take care
// of bounds later.
int region_of(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint64_t row, uint64_t img, Region* g)
{
    memset(g, 0, sizeof *g);
    int bw = 1, bh = 1;
    int bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    if (bpb <= 0 || bw <= 0 || bh <= 0)
        return 0;
    // A depth of 0 is let through and counts as one z below; width and height must be positive,
    // which keeps hb - 1 from wrapping.
    if (r->width <= 0 || r->height <= 0 || r->depth < 0 || r->xoffset < 0 || r->yoffset < 0 || r->zoffset < 0)
        return 0;
    // Offsets must fall on a block boundary, while the extent may end inside a block.
    if (r->xoffset % bw || r->yoffset % bh)
        return 0;
    // A view counts only for what was set on it: without set levels or layers the region starts at
    // level 0 or layer 0.
    g->level = v && v->set_levels ? v->base_level : 0;
    g->layer0 = v && v->set_layers ? v->min_layer : 0;
    g->nz = r->depth ? r->depth : 1;
    g->is3d = t->d.target == 2;
    g->bw = bw, g->bh = bh, g->bpb = bpb;
    // Rounded up to whole blocks: with 4x4 blocks of 16 bytes, width 10 gives 3 blocks or 48
    // bytes, and height 6 gives 2 block rows.
    g->wb = ((uint64_t)r->width + (uint64_t)bw - 1) / (uint64_t)bw * (uint64_t)bpb;
    g->hb = ((uint64_t)r->height + (uint64_t)bh - 1) / (uint64_t)bh;
    g->row = row ? row : g->wb;
    if (img)
        g->img = img;
    else if (__builtin_mul_overflow(g->hb, g->row, &g->img))
        return 0;
    g->x0 = (uint64_t)r->xoffset / (uint64_t)bw * (uint64_t)bpb;
    g->y0 = (uint64_t)r->yoffset / (uint64_t)bh;
    // Pitches come from the game: a span that wraps names no buffer.
    uint64_t a, b, s;
    if (__builtin_mul_overflow((uint64_t)(g->nz - 1), g->img, &a) || __builtin_mul_overflow(g->hb - 1, g->row, &b) ||
        __builtin_add_overflow(a, b, &s) || __builtin_add_overflow(s, g->wb, &s))
        return 0;
    return 1;
}

// Bytes from the first to the last one touched; the last row counts without its padding. With wb
// 48, row 64, hb 2, img 128 and nz 2 this is 128 + 64 + 48 = 240. A region accepted by region_of
// cannot overflow here.
uint64_t region_span(const Region* g) { return (uint64_t)(g->nz - 1) * g->img + (g->hb - 1) * g->row + g->wb; }

// Decides whether the CPU may touch the texture's storage: address and size nonzero, no wrap at
// the end, inside the pool if there is one, and readable as guest memory. what only names the
// caller in the log.
int storage_in_pool(const tex_t* t, const char* what)
{
    uint64_t a = (uint64_t)(uintptr_t)t->mem, n = t->L.size, end;
    int ok = a && n && !__builtin_add_overflow(a, n, &end);
    if (ok && t->pool)
        ok = up_in_pool(a, n, (uint64_t)(uintptr_t)t->pool->mem, t->pool->size);
    if (ok)
        ok = mem_guest_readable(a, n);
    if (!ok)
        log_limited(&lim_storage, "%s: storage %#llx+%#llx of texture fmt %#x lies outside its pool or readable "
                    "guest memory: not touched",
                    what, (unsigned long long)a, (unsigned long long)n, (unsigned)t->d.format);
    return ok;
}

// Moves g between the texture's own storage and host rows at mem, one z at a time through
// nvn_texels_box. It stops at the first box refused and returns 0, but the boxes before it have
// already been moved.
int storage_texels(const tex_t* t, const Region* g, const NVNcopyRegion* r, uint8_t* mem, int write)
{
    if (!storage_in_pool(t, write ? "WriteTexels" : "ReadTexels"))
        return 0;
    int zo = r->zoffset;
    int done = 0, ok = 1;
    for (int i = 0; i < g->nz; i++) {
        uint32_t layer = g->is3d ? 0 : g->layer0 + (uint32_t)zo + (uint32_t)i;
        uint32_t z = g->is3d ? (uint32_t)(zo + i) : 0;
        // The 64-bit row numbers are tested before they are narrowed, as a cut-off value could
        // name a valid but wrong row.
        if (g->y0 > UINT32_MAX || g->hb > UINT32_MAX ||
            nvn_texels_box(&t->d, g->level, layer, g->x0, (uint32_t)g->y0, z, g->wb, (uint32_t)g->hb, t->mem,
                           mem + (uint64_t)i * g->img, g->row, !write) < 0) {
            ok = 0;
            break;
        }
        done++;
    }
    // Reported even if a later box failed, because the storage has changed by then.
    if (write && done)
        mem_mark((uint64_t)(uintptr_t)t->mem, t->L.size);
    return ok;
}

// First half of an image read: records the copy into a staging buffer of its own and keeps in *rd
// what the second half needs. The caller must flush the batch and then call image_read_rows, which
// also destroys the buffer. On 0, rd is all zero and owns nothing.
int image_read_record(Tex* e, const Region* g, const NVNcopyRegion* r, TexRead* rd)
{
    memset(rd, 0, sizeof *rd);
    int fmt = e->t.d.format;
    if (is_astc(fmt)) {
        log_limited(&lim_astc_read, "ReadTexels of ASTC texture %#llx: the image holds decoded RGBA8; zeros returned",
                    (unsigned long long)e->key.addr);
        return 0;
    }
    if (!e->pub.image)
        return 0;
    ImageBox b;
    // A level left out of the image has no texels to give, so it fails here and the callers fill
    // with zeros.
    if (!image_box(e, g, r, &b) || b.dropped)
        return 0;
    rd->rgb = e->f.expand_rgb;
    rd->ib = rd->rgb ? (uint64_t)g->bpb / 3 * 4 : 0;
    rd->w = b.w;
    rd->fmt = fmt;
    rd->slice = rd->rgb ? rd->ib * b.w * b.h : g->hb * g->wb;
    rd->stg = (uint8_t*)vk_staging(rd->slice * (uint64_t)g->nz, &rd->sb, &rd->sa);
    VkBufferImageCopy* rg = box_regions(e, g, r, &b, rd->slice);
    VkCommandBuffer cb = vk_upload_begin();
    read_barriers_before(cb);
    rc_vkCmdCopyImageToBuffer(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, rd->sb, (uint32_t)g->nz, rg);
    read_barriers_after(cb);
    vk_upload_end();
    free(rg);
    return 1;
}

// Second half of an image read, to be called once the copy has run. It unpacks staging into the
// caller's pitches and destroys the buffer. A null mem only releases it, and the cleared fields
// make a second call do nothing.
void image_read_rows(const Region* g, TexRead* rd, uint8_t* mem)
{
    if (!rd->sa)
        return;
    VkCtx* c = vk_ctx();
    // On memory that is not host-coherent the CPU could otherwise see old cache contents.
    vmaInvalidateAllocation(c->vma, rd->sa, 0, VK_WHOLE_SIZE);
    if (mem)
        for (int z = 0; z < g->nz; z++)
            for (uint64_t y = 0; y < g->hb; y++) {
                uint8_t* out = mem + (uint64_t)z * g->img + y * g->row;
                if (rd->rgb)
                    shrink_rgb(rd->fmt, rd->stg + (uint64_t)z * rd->slice + y * rd->ib * rd->w, out, rd->w);
                else
                    memcpy(out, rd->stg + (uint64_t)z * rd->slice + y * g->wb, g->wb);
            }
    vmaDestroyBuffer(c->vma, rd->sb, rd->sa);
    rd->sa = nullptr;
    rd->sb = VK_NULL_HANDLE;
    rd->stg = nullptr;
}

// Writes are only recorded in the batch, while a read flushes the batch and has the texels in mem
// on return. The callers here hold the exclusive texture lock.
int image_texels(Tex* e, const Region* g, const NVNcopyRegion* r, uint8_t* mem, int write)
{
    if (write)
        return image_write(e, g, r, mem);
    TexRead rd;
    if (!image_read_record(e, g, r, &rd))
        return 0;
    // Has to stand between the two halves: before the flush the staging buffer does not hold the
    // texels yet.
    vk_upload_flush(1);
    image_read_rows(g, &rd, mem);
    return 1;
}

void vk_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                    uint64_t image_stride)
{
    Region g;
    if (!t || !region_of(t, v, r, row_stride, image_stride, &g)) {
        log_limited(&lim_read_region, "ReadTexels: invalid region %d,%d,%d %dx%dx%d (format %#x)", r->xoffset,
                    r->yoffset, r->zoffset, r->width, r->height, r->depth, t ? (unsigned)t->d.format : 0u);
        // Without valid geometry there is no known span to clear, so dst is left alone.
        return;
    }
    tex_lock_excl();
    Tex* e = t->mem ? entry_of(t) : nullptr;
    int ok = 0;
    if (e) {
        // The image is the source if the texture is not mirrored or the GPU owns its content;
        // otherwise the storage is current and no GPU round trip is needed.
        if (!e->pub.mirrored || e->pub.gpu_owned)
            ok = image_texels(e, &g, r, dst, 0);
        else
            ok = storage_texels(t, &g, r, dst, 0);
    }
    tex_unlock_excl();
    // Any failure gives zeros for the whole region, also over rows that storage_texels had filled
    // before it stopped.
    if (!ok)
        zero_fill(&g, dst);
}

void vk_write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                     uint64_t row_stride, uint64_t image_stride)
{
    Region g;
    // The byte geometry comes from the texture's own format, so a view that sets another one is
    // refused.
    if (!t || !region_of(t, v, r, row_stride, image_stride, &g) ||
        (v && v->set_format && v->format != (uint32_t)t->d.format)) {
        log_limited(&lim_write_region, "WriteTexels: invalid region %d,%d,%d %dx%dx%d or view format (format %#x)",
                    r->xoffset, r->yoffset, r->zoffset, r->width, r->height, r->depth,
                    t ? (unsigned)t->d.format : 0u);
        return;
    }
    if (!t->mem)
        return;
    tex_lock_excl();
    Tex* e = entry_of(t);
    uint64_t addr = (uint64_t)(uintptr_t)t->mem;
    if (tracing(addr))
        rt_log("vk: trace %#llx: WriteTexels %d,%d %dx%d into entry %p (mirrored %d, uploaded %d, gpu-owned %d)",
               (unsigned long long)addr, r->xoffset, r->yoffset, r->width, r->height, (void*)e,
               e ? e->pub.mirrored : -1, e ? e->uploaded : -1, e ? e->pub.gpu_owned : -1);
    // Without a record, tex_mirrored decides, so that a mirrored texture's storage is still
    // written.
    int mirrored = e ? e->pub.mirrored : tex_mirrored(t);
    if (mirrored) {
        int in_pool = storage_in_pool(t, "WriteTexels");
        int ok = in_pool && storage_texels(t, &g, r, (uint8_t*)src, 1);
        if (in_pool && !ok)
            log_limited(&lim_write_region, "WriteTexels: region outside level %u of texture %#llx", g.level,
                        (unsigned long long)addr);
        if (in_pool)
            // Boxes written before one out of bounds changed the storage too:
            // the mirror is refreshed at its next use either way.
            vk_guest_written(addr, t->L.size);
        if (ok && e) {
            // For a GPU-owned texture reads come from the image, so the texels must go there as
            // well as into storage. Otherwise the storage write is enough, and wt_n counts it once
            // the image has been uploaded.
            if (e->pub.gpu_owned)
                image_texels(e, &g, r, (uint8_t*)src, 1);
            else if (e->uploaded)
                e->wt_n++;
        }
    } else if (e) {
        // Not mirrored: the image is the only place that holds the content, and storage is not
        // touched.
        image_texels(e, &g, r, (uint8_t*)src, 1);
    }
    tex_unlock_excl();
}

// Unlike vk_read_texels this reads the image even when storage is current, so make_fresh runs
// first. It returns whether real texels were read; after a failure with a valid region dst holds
// zeros.
int vk_texture_read_image(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                          uint64_t image_stride)
{
    Region g;
    if (!t || !region_of(t, v, r, row_stride, image_stride, &g))
        return 0;
    tex_lock_excl();
    Tex* e = t->mem ? entry_of(t) : nullptr;
    int ok = 0;
    if (e) {
        make_fresh(e);
        ok = image_texels(e, &g, r, dst, 0);
    }
    tex_unlock_excl();
    if (!ok)
        zero_fill(&g, dst);
    return ok;
}

// The size a host buffer needs for this region and these strides; 0 if the region is refused. It
// uses only the descriptor and takes no lock.
uint64_t vk_texture_texel_span(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint64_t row_stride,
                               uint64_t image_stride)
{
    Region g;
    if (!t || !r || !region_of(t, v, r, row_stride, image_stride, &g))
        return 0;
    return region_span(&g);
}

// Describes the decoded image of an ASTC texture: format, levels, layers and bytes per layer of
// each level. It looks up an existing record and makes none; on 0 *out is all zero.
int vk_texture_decoded(const tex_t* t, VkTexDecoded* out)
{
    memset(out, 0, sizeof *out);
    if (!t || !t->mem || !is_astc(t->d.format))
        return 0;
    tex_lock_excl();
    Tex* e = live_by_key(t);
    int ok = 0;
    uint32_t bw;
    if (e && e->pub.image && decoded_block(e->pub.format, &bw)) {
        out->format = e->pub.format;
        out->levels = e->pub.levels < 16 ? e->pub.levels : 16;
        // A 3D image counts as one layer, because decoded_level_bytes already includes all its
        // slices.
        out->layers = e->pub.type == VK_IMAGE_TYPE_3D ? 1 : e->pub.layers;
        for (uint32_t l = 0; l < out->levels; l++)
            out->bytes[l] = decoded_level_bytes(e, l);
        ok = out->bytes[0] != 0;
    }
    tex_unlock_excl();
    if (!ok)
        memset(out, 0, sizeof *out);
    return ok;
}

// Copies whole layers of one level between buf and the decoded image, without decoding. Reading
// needs an existing record, while writing goes through entry_of. A read flushes the batch with the
// lock held and has the data in buf on return.
int vk_texture_decoded_copy(const tex_t* t, VkFormat format, uint32_t level, uint32_t layer, uint32_t nlayers,
                            uint8_t* buf, uint64_t bytes, int write)
{
    if (!t || !t->mem || !nlayers || !buf)
        return 0;
    tex_lock_excl();
    Tex* e = write ? entry_of(t) : live_by_key(t);
    uint32_t bw;
    int ok = 0;
    // The formats must be equal, since the bytes are moved unconverted: BC7 blocks must not land
    // in an RGBA8 image.
    if (e && is_astc(t->d.format) && e->pub.image && level < e->pub.levels && decoded_block(e->pub.format, &bw) &&
        e->pub.format == format) {
        uint32_t layers = e->pub.type == VK_IMAGE_TYPE_3D ? 1 : e->pub.layers;
        uint64_t lb = decoded_level_bytes(e, level);
        // The layer sum is taken in 64 bits so it cannot wrap, and the size must match exactly:
        // two layers of a 16x16 BC7 level are 2 x 256 = 512 bytes.
        ok = (uint64_t)layer + nlayers <= layers && lb && bytes == (uint64_t)nlayers * lb;
    }
    if (ok) {
        VkBufferImageCopy rg{};
        rg.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        rg.imageSubresource.mipLevel = level;
        rg.imageSubresource.baseArrayLayer = layer;
        rg.imageSubresource.layerCount = nlayers;
        uint32_t w = e->pub.width >> level ? e->pub.width >> level : 1;
        uint32_t h = e->pub.height >> level ? e->pub.height >> level : 1;
        uint32_t d = e->pub.type == VK_IMAGE_TYPE_3D ? (e->pub.depth >> level ? e->pub.depth >> level : 1) : 1;
        rg.imageExtent = {w, h, d};
        if (write) {
            vk_upload_flush_over(64 * MiB);
            VkBuffer sb;
            void* map;
            VkCommandBuffer cb = vk_upload_begin_staging(bytes, &sb, &map);
            memcpy(map, buf, bytes);
            write_barriers_before(cb);
            rc_vkCmdCopyBufferToImage(cb, sb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, 1, &rg);
            write_barriers_after(cb);
            vk_upload_end();
            if (e->pub.mirrored) {
                // The loaded content stands for the texture: its storage is
                // not decoded over it.
                uint64_t now = 0;
                vk_mem_changed(e->key.addr, e->t.L.size, 0, &now);
                // The record takes the stamp just obtained as its write generation, and gpu_owned
                // makes vk_read_texels and vk_write_texels treat the image as the current content.
                e->wgen = (uint32_t)now;
                e->uploaded = 1;
                e->pub.gpu_owned = 1;
            }
        } else {
            VkBuffer sb;
            VmaAllocation sa;
            uint8_t* map = (uint8_t*)vk_staging(bytes, &sb, &sa);
            VkCommandBuffer cb = vk_upload_begin();
            read_barriers_before(cb);
            rc_vkCmdCopyImageToBuffer(cb, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, sb, 1, &rg);
            read_barriers_after(cb);
            vk_upload_end();
            vk_upload_flush(1);
            VkCtx* c = vk_ctx();
            vmaInvalidateAllocation(c->vma, sa, 0, VK_WHOLE_SIZE);
            memcpy(buf, map, bytes);
            vmaDestroyBuffer(c->vma, sb, sa);
        }
    }
    tex_unlock_excl();
    return ok;
}

// Notes that img is bound as a storage image: the first binding enters it in the census, and each
// one raises its write fence to that of the commands being recorded. st_bound is changed here
// without an atomic, hence the lock.
void vk_texture_storage_bound_locked(const VkTexImage* img)
{
    Tex* e = (Tex*)img;   // the public view is the record's first member
    if (!e->st_bound) {
        e->st_bound = 1;
        int n = st_bound_n.fetch_add(1) + 1;
        int rt = st_bound_rt.load();
        if (img->usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)
            rt = st_bound_rt.fetch_add(1) + 1;
        // Logs the first 16 images and then only powers of two: 32 & 31 is 0 and logs, 33 & 32 is
        // not.
        if (n <= 16 || !(n & (n - 1)))
            rt_log("vk: storage census: %ux%ux%u VkFormat %d usage %#x bound as storage (%d images so far, %d of them "
                   "render targets; %d render targets made with storage usage)",
                   img->width, img->height, img->depth, (int)img->format, (unsigned)img->usage, n, rt,
                   (int)vk_tex_storage_rt_made.load());
    }
    uint64_t f = vk_tex_hooks().exec.recording_fence();
    uint64_t cur = e->wr_fence.load();
    // Raises the fence and never lowers it. A failed exchange reloads cur, so the loop ends once
    // this thread or another has stored f or more.
    while (cur < f && !e->wr_fence.compare_exchange_weak(cur, f)) {
    }
}

// Variant for threads that hold the lock only shared. It returns 0 without doing anything if the
// image is not in the census yet; the caller then needs the locked variant, which may set
// st_bound.
int vk_texture_storage_bound_shared(const VkTexImage* img)
{
    Tex* e = (Tex*)img;
    if (!std::atomic_ref(e->st_bound).load(std::memory_order_relaxed))
        return 0;
    uint64_t f = vk_tex_hooks().exec.recording_fence();
    uint64_t cur = e->wr_fence.load();
    while (cur < f && !e->wr_fence.compare_exchange_weak(cur, f)) {
    }
    return 1;
}

// Logs the census totals, or nothing if all three are zero.
void vk_texture_storage_census_log(void)
{
    int n = st_bound_n.load(), rt = st_bound_rt.load(), made = (int)vk_tex_storage_rt_made.load();
    if (n || rt || made)
        rt_log("vk: storage census: %d images bound as storage, %d of them render targets; %d render targets made "
               "with storage usage",
               n, rt, made);
}

// The highest fence noted for the texture's record; 0 if there is no storage, no record or no
// noted write. A lookup only, so the shared lock is enough.
uint64_t vk_texture_last_write(const tex_t* t)
{
    if (!t || !t->mem)
        return 0;
    TexKey k;
    make_key(t, &k);
    tex_lock_shared();
    Tex* e = tex_by_key(&k);
    uint64_t f = e ? e->wr_fence.load() : 0;
    tex_unlock_shared();
    return f;
}

// Transfer ops: events, buffer and texture copies, texture and buffer clears.
//
// Everything here is recorded outside a render pass, after the full barrier,
// with images in GENERAL layout. A guest range the GPU writes is noted for
// write-back at the submission's fence (note_gpu_write); refused ops are
// skipped with one log line per warning group and run.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"


// Records the guest's event, copy and clear ops into the command buffer of a VkExec.
// vk_exec_op_xfer picks the handler by op code; texture handlers turn the guest's view and region
// into a checked XferSub with sub_resolve, while buffer handlers resolve guest addresses into pool
// spans. The checks run before xfer_begin, so a refused texture copy or clear does not end the
// open pass. After a command, written buffer ranges go to note_gpu_write and written images to
// vk_texture_gpu_written. CPU work that must wait for the GPU is queued on ex->fence as a heap
// record that its callback frees.
constinit thread_local int xfer_again_on;

namespace {

constexpr VkImageLayout GEN = VK_IMAGE_LAYOUT_GENERAL;
constexpr int USE_READ = 5, USE_WRITE = 6;

std::atomic<int> warned[8];

// The event word is guest memory the game polls: written atomically.
struct EventWrite {
    uint32_t* val;
    uint32_t mode;
    uint32_t value;
};
struct Range {
    uint64_t addr, size;
};

void count(int cls, int use, uint64_t bytes)
{
    vk_mem_count(cls, use, bytes);
}

// Takes the span by pointer and may change it, so the handlers run it before they put sp->buffer
// and sp->offset into a command.
void pick(VkMemSpan* sp)
{
    if (sp->pool)
        vk_mem_pick(sp);
}

// Closes the open pass and records the full barrier: once per op.
void xfer_begin(VkExec* ex)
{
    // Vulkan does not allow copy, clear-image, blit or resolve commands inside a render pass
    // instance, so the pass has to end before the barrier and the command that follows.
    vk_exec_pass_end(ex);
    vk_exec_barrier(ex);
}

uint32_t crumb(VkExec* ex, const char* what, uint32_t w, uint32_t h)
{
    return vk_crumb_op(ex->cb, what, w, h);
}
// An id of 0 means there is nothing to close; vk_exec_op_xfer relies on this for ops that opened
// no crumb of their own.
void crumb_end(VkExec* ex, uint32_t id)
{
    if (id)
        vk_crumb_end(ex->cb, 3, id);
}

void sparse_written(VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int32_t x, int32_t y, uint32_t w,
                    uint32_t h)
{
    vk_sparse_written(img, level, layer0, layers, x, y, w, h);
}

// Size of a dimension at a mip level, at least 1: 5 texels give 2 at level 1, and at level 3 the
// shift gives 0, so the result is 1.
uint32_t level_dim(uint32_t d, uint32_t level) { return d >> level ? d >> level : 1; }
int is_3d(const XferSub& s) { return s.img->type == VK_IMAGE_TYPE_3D; }

// Completion callback of signal_event. Mode 1 adds value to the word, another mode replaces it;
// the word is marked with mem_mark after the write. It owns arg and frees it.
void event_cb(void* arg)
{
    EventWrite* e = (EventWrite*)arg;
    if (e->mode == 1)
        std::atomic_ref<uint32_t>(*e->val).fetch_add(e->value, std::memory_order_seq_cst);
    else
        std::atomic_ref<uint32_t>(*e->val).store(e->value, std::memory_order_seq_cst);
    mem_mark((uint64_t)(uintptr_t)e->val, 4);
    free(e);
}

// Completion callback queued by note_gpu_write: reports the range through vk_gpu_written, then
// frees the Range it was given.
void guest_written_cb(void* arg)
{
    Range* r = (Range*)arg;
    vk_gpu_written(r->addr, r->size);
    free(r);
}

// ---- SIGNAL_EVENT -------------------------------------------------------------------------
// The event word is written on the completion thread, after the recording is
// long gone: only 4 aligned bytes of a pool the CPU can reach are accepted.
int event_word_ok(const volatile uint32_t* val)
{
    uint64_t a = (uint64_t)(uintptr_t)val;
    // Null, misaligned and GPU-window addresses are turned away before the lookup; for example
    // 0x1002 & 3 is 2, so that word is refused.
    if (!a || (a & 3) || nvn_in_gpu_window(a))
        return 0;
    VkMemSpan sp;
    // avail must cover the whole word, so that the later CPU write stays within the resolved span.
    return vk_mem_resolve(a, 4, &sp) && sp.avail >= 4 && (sp.cls == 2 || sp.cls == 3);
}

void signal_event(VkExec* ex, const p_signal_event* p)
{
    // With the thread's flag set, the event is dropped while the other ops here still record. A
    // mode 1 event adds to its word, so queueing it a second time would add twice.
    if (xfer_again_on)
        return;
    if (!event_word_ok(p->val)) {
        xfer_warn_once(7, "event signal to %#llx is not 4 aligned bytes of a CPU-visible pool: skipped",
                       (unsigned long long)(uintptr_t)p->val);
        return;
    }
    EventWrite* e = (EventWrite*)malloc(sizeof *e);
    // Copies the fields out of the payload, so the callback depends on this record alone and not
    // on p.
    if (!e)
        rt_fatal("vk: out of memory");
    *e = {const_cast<uint32_t*>(p->val), p->mode, p->value};
    vk_completion_add(ex->fence, event_cb, e);
}

// ---- COPY_B2B -----------------------------------------------------------------------------
void copy_b2b(VkExec* ex, const p_copy_b2b* p)
{
    if (!p->size)
        return;
    uint64_t src = p->src, dst = p->dst, left = p->size, done = 0;
    // Cuts the copy wherever the span of either side ends. With 100 bytes left, 64 available at
    // the source and 80 at the destination, the first piece is 64 bytes; both addresses then move
    // on by 64 and are resolved again for the other 36.
    while (left) {
        VkMemSpan s, d;
        // Asks for one byte, since the range may run over several spans; avail then says how far
        // this one reaches. If an address fails to resolve, the pieces already recorded stay and
        // the rest is dropped.
        if (!vk_mem_resolve(src, 1, &s) || !vk_mem_resolve(dst, 1, &d)) {
            xfer_warn_once(2, "buffer copy %#llx -> %#llx (%llu bytes) leaves backed memory: rest skipped",
                           (unsigned long long)p->src, (unsigned long long)p->dst, (unsigned long long)p->size);
            vk_exec_refuse(REFUSE_COPY_POOL);
            break;
        }
        pick(&s);
        pick(&d);
        uint64_t piece = left;
        if (s.avail < piece)
            piece = s.avail;
        if (d.avail < piece)
            piece = d.avail;
        if (!piece)
            break;
        // vkCmdCopyBuffer must not read and write overlapping memory. The test treats both sides
        // as half-open ranges: offsets 0 and 64 with a piece of 64 only touch and pass, while a
        // piece of 65 overlaps and ends the copy.
        if (s.buffer == d.buffer && s.offset < d.offset + piece && d.offset < s.offset + piece) {
            xfer_warn_once(3, "buffer copy %#llx -> %#llx overlaps within one buffer: skipped",
                           (unsigned long long)p->src, (unsigned long long)p->dst);
            break;
        }
        // Delayed until a first piece has passed its checks, so a copy refused at once leaves the
        // open pass alone. Later pieces share this one barrier.
        if (!done)
            xfer_begin(ex);
        VkBufferCopy r{s.offset, d.offset, piece};
        rc_vkCmdCopyBuffer(ex->cb, s.buffer, d.buffer, 1, &r);
        ex->recorded++;
        vk_mem_gpu_wrote(&d, piece);
        count(s.cls, USE_READ, piece);
        count(d.cls, USE_WRITE, piece);
        // Each piece lies in one pool: its write-back is noted alone (a
        // write-back range covers one pool only).
        note_gpu_write(ex, dst, piece);
        src += piece;
        dst += piece;
        left -= piece;
        done += piece;
    }
}

// ---- COPY_B2T and COPY_T2B ----------------------------------------------------------------
void copy_buffer_image(VkExec* ex, const p_copy_b2t* p, int to_image)
{
    // Serves both directions with one payload layout: p->src is the buffer address and p->tex the
    // image even when the image is the source. Passing 0 for ok refuses ASTC and combined
    // depth-stencil textures.
    XferSub s;
    if (!sub_resolve(p->tex, &p->view, p->has_view, &p->r, &s, 0))
        return;
    // Every extent below comes from the game's stride and region: each step
    // is checked, and a copy whose size wraps (or whose row length does not
    // fit the command's 32-bit field) is refused before it reaches Vulkan.
    uint64_t blocks = (s.w + s.bw - 1) / s.bw;
    // Bytes of one tightly packed row of blocks. A region 10 texels wide with 4-texel blocks of 16
    // bytes has (10 + 3) / 4 = 3 blocks, so 48 bytes.
    uint64_t packed = blocks * s.bpb;
    // A stride below 1 means tightly packed rows.
    uint64_t row = ex->copy_stride >= 1 ? (uint64_t)ex->copy_stride : packed;
    // Vulkan takes the row length in texels, so the stride must be a whole number of blocks; a
    // stride shorter than the packed row would make rows overlap.
    if (row % s.bpb || row < packed) {
        xfer_warn_once(1, "buffer copy row stride %llu does not fit %u blocks of %d bytes: skipped",
                       (unsigned long long)row, (unsigned)blocks, s.bpb);
        return;
    }
    uint64_t hb = (s.h + s.bh - 1) / s.bh;
    uint64_t rows, span, size, end, row_texels;
    // The last row counts only its packed bytes, so a buffer that ends right after the data is
    // accepted. With a stride of 64, 48 packed bytes, 3 block rows and 2 layers there are 6 rows,
    // and size is 5 * 64 + 48 = 368. sub_resolve lets no zero height or layer count through, so
    // rows - 1 does not wrap.
    if (__builtin_mul_overflow(hb, (uint64_t)s.nz, &rows) || __builtin_mul_overflow(row, rows - 1, &span) ||
        __builtin_add_overflow(span, packed, &size) || __builtin_add_overflow(p->src, size, &end) ||
        __builtin_mul_overflow(row / s.bpb, (uint64_t)s.bw, &row_texels) || row_texels > UINT32_MAX) {
        xfer_warn_once(1, "buffer copy row stride %llu over %llu rows of %u layers wraps its size: skipped",
                       (unsigned long long)row, (unsigned long long)hb, s.nz);
        vk_exec_refuse(REFUSE_COPY_WRAP);
        return;
    }
    VkMemSpan sp;
    // One region names one buffer and one offset, so unlike copy_b2b this copy cannot be split:
    // the whole size has to fit in a single span.
    if (!p->src || !vk_mem_resolve(p->src, size, &sp) || sp.avail < size) {
        xfer_warn_once(2, "texture copy buffer %#llx (%llu bytes) is not one backed span: skipped",
                       (unsigned long long)p->src, (unsigned long long)size);
        vk_exec_refuse(REFUSE_COPY_POOL);
        return;
    }
    pick(&sp);
    int d3 = is_3d(s);
    VkBufferImageCopy r{};
    r.bufferOffset = sp.offset;
    r.bufferRowLength = (uint32_t)row_texels;
    // Rounded up to whole blocks, as Vulkan asks, so that layers follow each other hb rows apart,
    // just as the size above was computed.
    r.bufferImageHeight = (uint32_t)(hb * s.bh);
    r.imageSubresource.aspectMask = s.aspect;
    r.imageSubresource.mipLevel = s.level;
    // In a 3D image z is an offset into the slices and nz the depth of the extent; otherwise z
    // counts further array layers and nz is the layer count.
    r.imageSubresource.baseArrayLayer = d3 ? 0 : s.layer0 + (uint32_t)s.z;
    r.imageSubresource.layerCount = d3 ? 1 : s.nz;
    r.imageOffset = {s.x, s.y, d3 ? s.z : 0};
    uint32_t w = s.w, h = s.h;
    if (s.bw != 1 || s.bh != 1) {
        // A block-compressed region may end inside its last block only at
        // the level's edge: the extent stops there.
        uint32_t lw = level_dim(s.img->width, s.level), lh = level_dim(s.img->height, s.level);
        // For a level 10 texels wide and a region at x = 4 with width 6, 4-texel blocks round the
        // width up to 8; only 10 - 4 = 6 texels remain, so the extent goes back to 6.
        w = (w + s.bw - 1) / s.bw * s.bw;
        h = (h + s.bh - 1) / s.bh * s.bh;
        if (w > lw - (uint32_t)s.x)
            w = lw - (uint32_t)s.x;
        if (h > lh - (uint32_t)s.y)
            h = lh - (uint32_t)s.y;
    }
    r.imageExtent = {w, h, d3 ? s.nz : 1};
    // The direction is seen from the buffer: filling an image reads it.
    count(sp.cls, to_image ? USE_READ : USE_WRITE, size);
    xfer_begin(ex);
    uint32_t id = crumb(ex, to_image ? "buffer to image copy" : "image to buffer copy", s.w, s.h);
    if (to_image)
        rc_vkCmdCopyBufferToImage(ex->cb, sp.buffer, s.img->image, GEN, 1, &r);
    else
        rc_vkCmdCopyImageToBuffer(ex->cb, s.img->image, GEN, sp.buffer, 1, &r);
    ex->recorded++;
    crumb_end(ex, id);
    // The written side decides the bookkeeping: an image is marked as written by the GPU, whereas
    // a buffer range also needs its write-back to guest memory.
    if (to_image) {
        vk_texture_gpu_written(p->tex);
        sparse_written(s.img->image, s.level, s.layer0 + (uint32_t)s.z, s.nz, s.x, s.y, s.w, s.h);
    } else {
        vk_mem_gpu_wrote(&sp, size);
        note_gpu_write(ex, p->src, size);
    }
}

// ---- COPY_T2T -----------------------------------------------------------------------------
int is_bc7(VkFormat f) { return f == VK_FORMAT_BC7_UNORM_BLOCK || f == VK_FORMAT_BC7_SRGB_BLOCK; }

int sparse_trace_on(void) { return vk_exec_knobs().sparse_trace; }

void sparse_trace(const p_copy_t2t* p)
{
    static std::atomic<uint32_t> lines;
    if (!sparse_trace_on() || !p->src || !p->dst || !((p->src->d.flags | p->dst->d.flags) & 0x20))
        return;
    // fetch_add returns the old count, so exactly 8192 lines pass before logging stops, even when
    // several threads record.
    if (lines.fetch_add(1) >= 8192)
        return;
    const nvn_texdesc &s = p->src->d, &d = p->dst->d;
    // A -1 in the log means the destination view does not set a level or layer itself.
    int lv = p->has_dv && p->dv.set_levels ? p->dv.base_level : -1;
    int ly = p->has_dv && p->dv.set_layers ? p->dv.min_layer : -1;
    rt_log("sparse: copy %ux%ux%u fmt %#x flags %#x lv%u [%d,%d,%d %dx%dx%d] -> %#llx %ux%ux%u fmt %#x "
           "[%d,%d,%d %dx%dx%d] level %d layer %d",
           s.width, s.height, s.depth, (unsigned)s.format, (unsigned)s.flags, s.levels, p->sr.xoffset, p->sr.yoffset,
           p->sr.zoffset, p->sr.width, p->sr.height, p->sr.depth, (unsigned long long)(uintptr_t)p->dst->mem, d.width,
           d.height, d.depth, (unsigned)d.format, p->dr.xoffset, p->dr.yoffset, p->dr.zoffset, p->dr.width,
           p->dr.height, p->dr.depth, lv, ly);
}

// The ASTC source region of a copy into a sparse BC7 image, re-encoded on
// the GPU. 1 when it was written.
int astc_into_sparse(VkExec* ex, const p_copy_t2t* p)
{
    (void)ex;
    if (!(p->dst->d.flags & 0x20))
        return 0;
    TexVkFormat sf, df;
    if (!tex_vk_format(p->src->d.format, &sf) || !tex_vk_format(p->dst->d.format, &df))
        return 0;
    // Both guest formats must be ASTC with the same block size, so that source and destination
    // regions count in the same blocks.
    if (!sf.astc_bw || sf.astc_bw != df.astc_bw || sf.astc_bh != df.astc_bh || p->src->d.target == 2)
        return 0;
    XferSub D;
    if (!sub_resolve(p->dst, &p->dv, p->has_dv, &p->dr, &D, 1))
        return 0;
    // Here the destination must also really be a sparse image held as BC7; otherwise copy_t2t goes
    // on with its other paths.
    if (!vk_sparse_is(D.img->image) || !is_bc7(D.img->format))
        return 0;
    // The source is measured by its guest description instead of sub_resolve, so this function
    // asks for no VkTexImage of it; its level, size and region must therefore be checked by hand
    // below.
    uint32_t level = p->has_sv && p->sv.set_levels ? p->sv.base_level : 0;
    uint32_t layer = p->has_sv && p->sv.set_layers ? p->sv.min_layer : 0;
    uint32_t lw = level_dim(p->src->d.width, level), lh = level_dim(p->src->d.height, level);
    int32_t x = p->sr.xoffset, y = p->sr.yoffset;
    // A width below 1 means up to the level's edge: offset 192 in a 256-wide level gives 64. An
    // offset at or past the edge gives 0, which is refused below.
    uint32_t w = p->sr.width < 1 ? ((uint32_t)x < lw ? lw - x : 0) : (uint32_t)p->sr.width;
    uint32_t h = p->sr.height < 1 ? ((uint32_t)y < lh ? lh - y : 0) : (uint32_t)p->sr.height;
    // The re-encode does not scale, so the source region must match the destination's width and
    // height exactly.
    if (x < 0 || y < 0 || !w || !h || x + w > lw || y + h > lh || level >= p->src->d.levels || w != D.w ||
        h != D.h)
        return 0;
    uint32_t layers = p->sr.depth > 1 ? (uint32_t)p->sr.depth : 1;
    if (!vk_texture_astc_copy(p->src, level, layer + p->sr.zoffset, layers, x, y, w, h, D.img, D.aspect, D.level,
                              (uint32_t)D.z + D.layer0, D.x, D.y, 1))
        return 0;
    vk_texture_gpu_written(p->dst);
    sparse_written(D.img->image, D.level, D.layer0 + (uint32_t)D.z, layers, D.x, D.y, D.w, D.h);
    return 1;
}

void copy_t2t(VkExec* ex, const p_copy_t2t* p)
{
    sparse_trace(p);
    // Comes first because the sub_resolve calls below need an image for the source too. A result
    // of 0 is no error: the copy goes on along the paths below.
    if (p->src && p->dst && astc_into_sparse(ex, p))
        return;
    XferSub S, D;
    if (!sub_resolve(p->src, &p->sv, p->has_sv, &p->sr, &S, 3) ||
        !sub_resolve(p->dst, &p->dv, p->has_dv, &p->dr, &D, 3))
        return;
    int sa = S.astc_bw != 0, da = D.astc_bw != 0;
    if (sa || da) {
        // The images hold decoded or re-encoded data, so the guest's block size is compared here
        // and not the images' own formats.
        int same_block = sa && da && S.astc_bw == D.astc_bw && S.astc_bh == D.astc_bh;
        // Same ASTC blocks, but the destination is kept as BC7 and the source in another format:
        // the region has to be re-encoded, since a blit cannot write a compressed image.
        if (same_block && is_bc7(D.img->format) && D.img->format != S.img->format &&
            vk_texture_astc_copy(p->src, S.level, S.layer0 + (uint32_t)S.z, S.nz, S.x, S.y, S.w, S.h, D.img, D.aspect,
                                 D.level, D.layer0 + (uint32_t)D.z, D.x, D.y, 1)) {
            vk_texture_gpu_written(p->dst);
            sparse_written(D.img->image, D.level, D.layer0 + (uint32_t)D.z, S.nz, D.x, D.y, D.w, D.h);
            return;
        }
        // What is left may go on only if both images hold the same block size and format, so that
        // their contents can be copied as they are.
        if (!same_block || D.img->format != S.img->format) {
            xfer_warn_once(0, "copy between ASTC textures decoded to VkFormat %d and %d (or ASTC and not): skipped",
                           (int)S.img->format, (int)D.img->format);
            return;
        }
    }
    // The upscale needs the depth and motion textures and regions that start at the origin of
    // level 0, layer 0 on both sides. If it is not possible or returns 0, the ordinary copy, blit
    // or resolve below takes over.
    if (p->up && p->depth && p->motion && S.aspect == VK_IMAGE_ASPECT_COLOR_BIT &&
        D.aspect == VK_IMAGE_ASPECT_COLOR_BIT && !S.x && !S.y && !D.x && !D.y && !S.level && !D.level &&
        !S.layer0 && !S.z && !D.layer0 && !D.z) {
        const VkTexImage* dimg = vk_texture_get(p->depth);
        const VkTexImage* mimg = vk_texture_get(p->motion);
        if (dimg && mimg &&
            vk_tmp_game_upscale(ex, S.img, S.w, S.h, D.img, D.w, D.h, dimg, mimg, p->jitter, p->mscale, p->reset)) {
            vk_texture_gpu_written(p->dst);
            return;
        }
    }
    uint32_t ss = S.img->samples, ds = D.img->samples;
    // Equal sample counts pass. From several samples to one, size and format must match too,
    // because vkCmdResolveImage neither scales nor converts: 4 to 1 at equal size passes, 1 to 4
    // does not.
    if (!(ss == ds || (ss > 1 && ds == 1 && S.w == D.w && S.h == D.h && S.img->format == D.img->format))) {
        xfer_warn_once(4, "texture copy between %u and %u samples: skipped", ss, ds);
        return;
    }
    // Vulkan converts between formats only for colour; a depth or stencil blit needs the same
    // format on both sides.
    if (S.aspect != D.aspect || (S.aspect != VK_IMAGE_ASPECT_COLOR_BIT && S.img->format != D.img->format)) {
        xfer_warn_once(4, "texture copy between formats %#x and %#x: skipped", (unsigned)p->src->d.format,
                       (unsigned)p->dst->d.format);
        return;
    }
    int s3 = is_3d(S), d3 = is_3d(D);
    uint32_t nz = S.nz;
    // The destination takes the source's layers or slices: they must exist.
    uint64_t dend = (uint64_t)(uint32_t)D.z + nz + (d3 ? 0 : D.layer0);
    // sub_resolve checked D with the destination region's own depth, while the copy writes nz
    // layers taken from the source. Layer 2 of a 4-layer image with nz = 3 ends at 5 and is
    // refused.
    if (dend > (d3 ? level_dim(D.img->depth, D.level) : D.img->layers)) {
        xfer_warn_once(1, "copy region %d,%d,%d %ux%ux%u outside level %u of a %ux%u texture: skipped", D.x, D.y, D.z,
                       D.w, D.h, nz, D.level, D.img->width, D.img->height);
        return;
    }
    // When either side is 3D the slice count goes into the extent's depth; between two layered
    // images the depth is 1 and layerCount carries nz.
    uint32_t dz = s3 || d3 ? nz : 1;
    // A 3D image has a single array layer, so its slices are chosen by the z offset and not by
    // baseArrayLayer.
    VkImageSubresourceLayers sl{S.aspect, S.level, s3 ? 0 : S.layer0 + (uint32_t)S.z, s3 ? 1 : nz};
    VkImageSubresourceLayers dl{D.aspect, D.level, d3 ? 0 : D.layer0 + (uint32_t)D.z, d3 ? 1 : nz};
    VkOffset3D so{S.x, S.y, s3 ? S.z : 0}, dof{D.x, D.y, d3 ? D.z : 0};

    int resolve = ss > 1 && ds == 1;
    // Equal size and format allow a plain image copy; whatever differs in either falls through to
    // a blit, which can scale and convert.
    int copy = !resolve && S.w == D.w && S.h == D.h && S.img->format == D.img->format;
    if (!resolve && !copy && s3 != d3 && (nz > 1 || (s3 ? dl.baseArrayLayer : sl.baseArrayLayer))) {
        // A blit names layer 0 alone when either image is 3D: slices of a
        // 3D texture cannot be scaled into other layers of an array.
        uint32_t first = s3 ? dl.baseArrayLayer : sl.baseArrayLayer;
        xfer_warn_once(4, "texture blit between slices of a 3D texture and layers %u..%u: skipped", first,
                       first + nz - 1);
        return;
    }
    xfer_begin(ex);
    uint32_t id = crumb(ex, "image copy, blit or resolve", D.w, D.h);
    if (resolve) {
        VkImageResolve r{sl, so, dl, dof, {S.w, S.h, dz}};
        rc_vkCmdResolveImage(ex->cb, S.img->image, GEN, D.img->image, GEN, 1, &r);
        ex->recorded++;
    } else if (copy) {
        VkImageCopy r{sl, so, dl, dof, {S.w, S.h, dz}};
        rc_vkCmdCopyImage(ex->cb, S.img->image, GEN, D.img->image, GEN, 1, &r);
        ex->recorded++;
    } else {
        // Vulkan permits linear filtering of a depth or stencil blit in no case, so the payload's
        // filter bit counts for colour alone.
        VkFilter f = S.aspect == VK_IMAGE_ASPECT_COLOR_BIT && (p->flags & 1) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        if (s3 != d3) {
            // A 3D side against layer 0 of the other: one slice.
            for (uint32_t i = 0; i < nz; i++) {
                VkImageBlit b{};
                b.srcSubresource = sl;
                b.dstSubresource = dl;
                if (s3) {
                    b.srcOffsets[0] = {S.x, S.y, S.z + (int32_t)i};
                    b.dstSubresource.baseArrayLayer = dl.baseArrayLayer + i;
                    b.dstSubresource.layerCount = 1;
                    b.dstOffsets[0] = {D.x, D.y, 0};
                } else {
                    b.srcSubresource.baseArrayLayer = sl.baseArrayLayer + i;
                    b.srcSubresource.layerCount = 1;
                    b.srcOffsets[0] = {S.x, S.y, 0};
                    b.dstOffsets[0] = {D.x, D.y, D.z + (int32_t)i};
                }
                // Blit offsets are corners, with the second one exclusive: x = 16 and width 32
                // give 16 and 48, and a single slice runs from z to z + 1.
                b.srcOffsets[1] = {b.srcOffsets[0].x + (int32_t)S.w, b.srcOffsets[0].y + (int32_t)S.h,
                                   b.srcOffsets[0].z + 1};
                b.dstOffsets[1] = {b.dstOffsets[0].x + (int32_t)D.w, b.dstOffsets[0].y + (int32_t)D.h,
                                   b.dstOffsets[0].z + 1};
                rc_vkCmdBlitImage(ex->cb, S.img->image, GEN, D.img->image, GEN, 1, &b, f);
                ex->recorded++;
            }
        } else {
            VkImageBlit b{};
            b.srcSubresource = sl;
            b.dstSubresource = dl;
            b.srcOffsets[0] = so;
            // dz is nz for 3D images and 1 for layered ones, so z spans the chosen slices in the
            // first case and 0 to 1 in the second.
            b.srcOffsets[1] = {S.x + (int32_t)S.w, S.y + (int32_t)S.h, so.z + (int32_t)dz};
            b.dstOffsets[0] = dof;
            b.dstOffsets[1] = {D.x + (int32_t)D.w, D.y + (int32_t)D.h, dof.z + (int32_t)dz};
            rc_vkCmdBlitImage(ex->cb, S.img->image, GEN, D.img->image, GEN, 1, &b, f);
            ex->recorded++;
        }
    }
    crumb_end(ex, id);
    vk_texture_gpu_written(p->dst);
    sparse_written(D.img->image, D.level, d3 ? D.layer0 : D.layer0 + (uint32_t)D.z, d3 ? 1 : nz, D.x, D.y, D.w, D.h);
}

// ---- CLEAR_TEX ----------------------------------------------------------------------------
void clear_tex(VkExec* ex, const p_clear_tex* p)
{
    if (!p->tex)
        return;
    XferSub s;
    if (!sub_resolve(p->tex, &p->view, p->has_view, &p->r, &s, 2))
        return;
    uint32_t lw = level_dim(s.img->width, s.level), lh = level_dim(s.img->height, s.level);
    int fmt_change = p->has_view && p->view.set_format && p->view.format != p->tex->d.format;
    int d3 = is_3d(s);
    // A Vulkan image clear covers whole subresources and has no rectangle or channel mask, so a
    // region has to span the level with the four mask bits set. A view with another format is
    // refused because the clear uses the image's own format.
    int whole = !s.x && !s.y && s.w == lw && s.h == lh && (p->mask & 0xF) == 0xF && !fmt_change;
    // Slices of a 3D level cannot be cleared separately. Layers of an array can, through the
    // subresource range, so they need no such check.
    if (d3 && (s.z || s.nz != level_dim(s.img->depth, s.level)))
        whole = 0;
    if (!whole) {
        xfer_warn_once(5, "texture clear of region %d,%d %ux%u mask %#x (level %ux%u, view format change %d): skipped",
                       s.x, s.y, s.w, s.h, (unsigned)p->mask, lw, lh, fmt_change);
        return;
    }
    VkImageSubresourceRange range{s.img->aspect, s.level, 1, d3 ? 0 : s.layer0 + (uint32_t)s.z, d3 ? 1 : s.nz};
    if (s.img->aspect & VK_IMAGE_ASPECT_COLOR_BIT) {
        range.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        // The clear value is a union read by the format's numeric kind; a float value given to an
        // integer format would be taken as raw bits.
        if ((vk_format_numeric(s.img->format) != 0) != (p->is_uint != 0)) {
            xfer_warn_once(5, "texture clear value kind (uint %d) does not match format %d: skipped", (int)p->is_uint,
                           (int)s.img->format);
            return;
        }
        VkClearColorValue v;
        memcpy(&v, &p->c, sizeof v);
        xfer_begin(ex);
        rc_vkCmdClearColorImage(ex->cb, s.img->image, GEN, &v, 1, &range);
        ex->recorded++;
    } else {
        VkClearDepthStencilValue v{};
        VkImageAspectFlags a = s.img->aspect;
        if (a & VK_IMAGE_ASPECT_DEPTH_BIT)
            v.depth = p->c.f[0];
        // A stencil-only image takes its value from the first word. With depth present that word
        // holds the depth as a float, and stencil comes second.
        if (a == VK_IMAGE_ASPECT_STENCIL_BIT)
            v.stencil = p->c.u[0];
        else if (a & VK_IMAGE_ASPECT_STENCIL_BIT)
            v.stencil = p->c.u[1];
        xfer_begin(ex);
        rc_vkCmdClearDepthStencilImage(ex->cb, s.img->image, GEN, &v, 1, &range);
        ex->recorded++;
    }
    vk_texture_gpu_written(p->tex);
}

// ---- CLEAR_BUF ----------------------------------------------------------------------------
void clear_buf(VkExec* ex, const p_clear_buf* p)
{
    // Or-ing both values tests them at once: address 0x1000 with size 6 leaves 2 in the low bits
    // and is refused. vkCmdFillBuffer needs offset and size in multiples of 4.
    if ((p->addr | p->size) & 3) {
        xfer_warn_once(2, "buffer fill at %#llx of %llu bytes is not 4-byte aligned: skipped",
                       (unsigned long long)p->addr, (unsigned long long)p->size);
        return;
    }
    uint64_t addr = p->addr, left = p->size, done = 0;
    while (left) {
        VkMemSpan sp;
        int mapped = vk_mem_resolve(addr, 1, &sp);
        if (!mapped || (sp.offset & 3)) {
            // Past the first span a misaligned offset ends the fill silently.
            if (!mapped || !done)
                xfer_warn_once(2, "buffer fill at %#llx (%llu bytes) leaves backed memory: rest skipped",
                               (unsigned long long)p->addr, (unsigned long long)p->size);
            break;
        }
        // left is a multiple of 4 by the check at the top, but a span's end may not be: with 16
        // bytes left and 10 available, the piece is 8.
        uint64_t piece = left < sp.avail ? left : sp.avail & ~3ull;
        if (!piece)
            break;
        if (!done)
            xfer_begin(ex);
        pick(&sp);
        rc_vkCmdFillBuffer(ex->cb, sp.buffer, sp.offset, piece, p->value);
        ex->recorded++;
        vk_mem_gpu_wrote(&sp, piece);
        count(sp.cls, USE_WRITE, piece);
        note_gpu_write(ex, addr, piece);
        addr += piece;
        left -= piece;
        done += piece;
    }
}

}  // namespace

// ---- Shared with the query ops ----------------------------------------------------------------
void xfer_warn_once(int key, const char* fmt, ...)
{
    // exchange returns the old flag, so even when several threads arrive together one of them
    // logs. A key outside the table is ignored silently.
    if (key < 0 || key >= 8 || warned[key].exchange(1))
        return;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut at 255 characters and still end in a null.
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    rt_log("vk: %s (logged once)", msg);
}

// Turns a guest texture, optional view and region into an image subresource with checked bounds.
// Bit 0 of ok admits ASTC textures; ok of 2 or more admits depth-stencil ones, including the
// combined aspect. Returns 0 on refusal, when s may be partly filled and must not be used.
int sub_resolve(const tex_t* t, const view_t* v, int has_v, const NVNcopyRegion* r, XferSub* s, int ok)
{
    // Clearing matters beyond tidiness: copy_t2t reads a zero astc_bw as "not an ASTC texture
    // admitted by ok".
    memset(s, 0, sizeof *s);
    if (!t)
        return 0;
    int fmt = t->d.format;
    TexVkFormat f{};
    int known = tex_vk_format(fmt, &f);
    int astc = known && f.astc_bw;
    int ds = known && (f.depth || f.stencil);
    if (!((astc && (ok & 1)) || (ds && ok >= 2))) {
        // The image then holds other data than the guest's format describes, so a raw copy would
        // mix up the two layouts.
        if (known && (f.vk != f.ideal || f.expand_rgb || f.astc_bw)) {
            xfer_warn_once(0, "copy of format %#x texture (decoded or expanded on upload): skipped", (unsigned)fmt);
            return 0;
        }
    }
    int bw = 1, bh = 1;
    s->bpb = nvn_fmt_bpb(fmt, &bw, &bh);
    s->bw = bw;
    s->bh = bh;
    if (astc && (ok & 1)) {
        s->astc_bw = f.astc_bw;
        s->astc_bh = f.astc_bh;
    }
    const VkTexImage* img = vk_texture_get(t);
    if (!img || !s->bpb) {
        xfer_warn_once(0, "copy of format %#x texture without an image: skipped", (unsigned)fmt);
        return 0;
    }
    s->img = img;
    // Depth alone passes with every ok value, depth with stencil needs ok of 2 or more, and
    // stencil alone is refused.
    if (img->aspect & VK_IMAGE_ASPECT_COLOR_BIT)
        s->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    else if (img->aspect == VK_IMAGE_ASPECT_DEPTH_BIT)
        s->aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    else if (img->aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) && ok >= 2)
        s->aspect = img->aspect;
    else {
        xfer_warn_once(0, "copy of depth-stencil format %#x texture: skipped", (unsigned)fmt);
        return 0;
    }
    uint32_t level = has_v && v && v->set_levels ? v->base_level : 0;
    s->layer0 = has_v && v && v->set_layers ? v->min_layer : 0;
    if (img->drop) {
        // The image lacks the guest's first drop levels, so guest levels are shifted: with drop 2,
        // guest level 3 is image level 1, while guest level 1 has no storage to copy.
        if (level < img->drop) {
            static std::atomic<int> below;
            int n = below.fetch_add(1) + 1;
            // Thins out the log: the first four cases are written, then those where n is a power
            // of two, such as 8, 16 and 32.
            if (n <= 4 || !(n & (n - 1)))
                rt_log("vk: copy touches level %u below the %u dropped (image width %llu): skipped (%d so far)", level,
                       (unsigned)img->drop, (unsigned long long)img->width, n);
            return 0;
        }
        level -= img->drop;
    }
    s->level = level;
    uint32_t lw = level_dim(img->width, level), lh = level_dim(img->height, level);
    s->x = r->xoffset;
    s->y = r->yoffset;
    s->z = r->zoffset;
    s->nz = r->depth > 1 ? (uint32_t)r->depth : 1;
    // A width below 1 reaches to the level's edge; an offset outside the level gives 0, which the
    // region check refuses. Height works the same way.
    s->w = r->width >= 1 ? (uint32_t)r->width : (s->x >= 0 && (uint32_t)s->x < lw ? lw - (uint32_t)s->x : 0);
    s->h = r->height >= 1 ? (uint32_t)r->height : (s->y >= 0 && (uint32_t)s->y < lh ? lh - (uint32_t)s->y : 0);
    int ok_region = level < img->levels && s->x >= 0 && s->y >= 0 && s->z >= 0 && s->w && s->h &&
                    (uint64_t)s->x + s->w <= lw && (uint64_t)s->y + s->h <= lh;
    if (ok_region) {
        // Slices are bounded by the depth at this level, layers by the image's layer count. With 6
        // layers, layer0 = 4 and z = 1, nz = 1 ends at 6 and fits, but nz = 2 does not. The sums
        // are 64-bit so that they cannot wrap.
        if (img->type == VK_IMAGE_TYPE_3D)
            ok_region = (uint64_t)s->z + s->nz <= level_dim(img->depth, level);
        else
            ok_region = (uint64_t)s->layer0 + (uint32_t)s->z + s->nz <= img->layers;
    }
    if (!ok_region) {
        xfer_warn_once(1, "copy region %d,%d,%d %ux%ux%u outside level %u of a %ux%u texture: skipped", s->x, s->y,
                       s->z, s->w, s->h, s->nz, level, img->width, img->height);
        return 0;
    }
    return 1;
}

// Notes a guest range that a recorded command writes. The range must lie within one pool, which is
// why the buffer loops call this piece by piece.
void note_gpu_write(VkExec* ex, uint64_t addr, uint64_t size)
{
    vk_usnap_drop(addr, size);
    // An address in the GPU window gets no write-back, but vk_usnap_drop above has already run for
    // it.
    if (nvn_in_gpu_window(addr))
        return;
    wpage_note(ex, addr, size, "copy, clear or counter");
    // The range is marked pending now, at recording; guest_written_cb reports it as written when
    // ex->fence completes.
    vk_mem_gpu_pending(addr, size);
    Range* r = (Range*)malloc(sizeof *r);
    if (!r)
        rt_fatal("vk: out of memory");
    *r = {addr, size};
    vk_completion_add(ex->fence, guest_written_cb, r);
}

// Changes the calling thread's flag alone, and it stays as set until the next call; signal_event
// is what reads it.
void vk_exec_xfer_again(int on) { xfer_again_on = on; }

void vk_exec_op_xfer(VkExec* ex, uint32_t op, const void* payload)
{
    uint32_t id = 0;
    // These ops get a crumb without a size here. The texture copies are left out because they open
    // their own around the command, with the region's size.
    switch (op) {
    case OP_REPORT_COUNTER:
    case OP_COPY_B2B:
    case OP_RESET_COUNTER:
    case OP_CLEAR_TEX:
    case OP_CLEAR_BUF:
        id = crumb(ex, nvn_op_name(op), 0, 0);
        break;
    default:
        break;
    }
    switch (op) {
    case OP_SIGNAL_EVENT:
        signal_event(ex, (const p_signal_event*)payload);
        break;
    case OP_COPY_B2B:
        copy_b2b(ex, (const p_copy_b2b*)payload);
        break;
    case OP_COPY_B2T:
        copy_buffer_image(ex, (const p_copy_b2t*)payload, 1);
        break;
    case OP_COPY_T2B:
        copy_buffer_image(ex, (const p_copy_b2t*)payload, 0);
        break;
    case OP_COPY_T2T:
        copy_t2t(ex, (const p_copy_t2t*)payload);
        break;
    case OP_CLEAR_TEX:
        clear_tex(ex, (const p_clear_tex*)payload);
        break;
    case OP_CLEAR_BUF:
        clear_buf(ex, (const p_clear_buf*)payload);
        break;
    // Counter and conditional-rendering ops are handed on whole; they share this entry and its
    // crumb handling with the transfers.
    case OP_REPORT_COUNTER:
    case OP_RESET_COUNTER:
    case OP_RENDER_ENABLE:
    case OP_RENDER_COND:
        vk_exec_query_op(ex, op, payload);
        break;
    default:
        // An op that reaches this point was dispatched wrongly, so it stops the program instead of
        // being skipped like a refused copy.
        rt_fatal("vk: op %s is not a transfer", nvn_op_name(op));
    }
    crumb_end(ex, id);
}

// The picture without the HUD, for frame generation: the upscale keeps a copy
// of its picture (the snapshot) before the game draws the HUD over it; the
// game's final composition draw, which samples the upscaled picture, is then
// recorded a second time into an image of our own with the snapshot in its
// place, giving the composed picture without the HUD.
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "vk_mem_alloc.h"

namespace {

constexpr auto R = std::memory_order_relaxed;

// The snapshot and the HUD-less image. snap is written by the recording
// thread of the upscale, out by the thread of a redo; both under lock. The
// marks a draw checks (dst, snap_frame) are atomics.
struct Hl {
    PlatMutex lock;
    VkTmpOwn snap;
    VkImage out = VK_NULL_HANDLE;
    VmaAllocation out_mem = nullptr;
    VkImageView out_view = VK_NULL_HANDLE;   // a view in the format the draw writes
    VkFormat out_fmt = VK_FORMAT_UNDEFINED, out_view_fmt = VK_FORMAT_UNDEFINED;
    uint32_t out_w = 0, out_h = 0;
    std::atomic<VkImage> snap_img{VK_NULL_HANDLE};
    std::atomic<VkImageView> snap_view{VK_NULL_HANDLE};
    std::atomic<uint64_t> snap_frame{0}, out_frame{0}, redos{0};
    std::atomic<int> told{0};
    Hl() { plat_mutex_init(&lock); }
};
Hl g_hl;

// Per recording thread: a redo is being recorded (with the colour target it
// replaced).
thread_local int t_redo = 0;
thread_local VkExecTarget t_saved;

struct HlGone {
    VkImage img;
    VmaAllocation mem;
    VkImageView view;
};

void hl_free(void* arg)
{
    HlGone* g = static_cast<HlGone*>(arg);
    VkCtx* c = vk_ctx();
    if (c && c->device) {
        if (g->view) {
            vk_bl_view_gone(g->view);
            vk_destroy_note((uint64_t)g->view);
            vkDestroyImageView(c->device, g->view, nullptr);
        }
        if (g->img)
            vmaDestroyImage(c->vma, g->img, g->mem);
    }
    free(g);
}

// The HUD-less image goes after fence and after any generated frame reading it.
void out_retire(uint64_t fence)
{
    if (!g_hl.out)
        return;
    HlGone* g = static_cast<HlGone*>(malloc(sizeof(HlGone)));
    if (!g)
        rt_fatal("temporal: out of memory");
    *g = HlGone{g_hl.out, g_hl.out_mem, g_hl.out_view};
    g_hl.out = VK_NULL_HANDLE;
    g_hl.out_mem = nullptr;
    g_hl.out_view = VK_NULL_HANDLE;
    g_hl.out_w = g_hl.out_h = 0;
    vk_tmp_retire_fg(fence, hl_free, g);
}

// The HUD-less image of w x h in fmt, drawn through a view of vfmt; 1 when it
// exists. Under g_hl.lock.
int out_image(VkCommandBuffer cb, uint32_t w, uint32_t h, VkFormat fmt, VkFormat vfmt, uint64_t fence)
{
    if (g_hl.out && g_hl.out_w == w && g_hl.out_h == h && g_hl.out_fmt == fmt && g_hl.out_view_fmt == vfmt)
        return 1;
    out_retire(fence);
    VkCtx* c = vk_ctx();
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.flags = vfmt != fmt ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    if (vmaCreateImage(c->vma, &ii, &ai, &img, &mem, nullptr) != VK_SUCCESS)
        return 0;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(c->device, &vi, nullptr, &view) != VK_SUCCESS) {
        vmaDestroyImage(c->vma, img, mem);
        return 0;
    }
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = vi.subresourceRange;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    g_hl.out = img;
    g_hl.out_mem = mem;
    g_hl.out_view = view;
    g_hl.out_w = w, g_hl.out_h = h;
    g_hl.out_fmt = fmt, g_hl.out_view_fmt = vfmt;
    rt_log("temporal: the picture without the HUD at %ux%u (format %d, drawn as %d)", w, h, (int)fmt, (int)vfmt);
    return 1;
}

uint64_t frame_now(void)
{
    return vk_tmp_state().frame.load(R);
}

// A draw considered for a redo, with the snapshot's size (under lock).
void trace_redo(const VkExec* ex, uint64_t f)
{
    if (vk_tmp_state().hl_trace <= 0)
        return;
    plat_mutex_lock(&g_hl.lock);
    uint32_t w = g_hl.snap.w, h = g_hl.snap.h;
    plat_mutex_unlock(&g_hl.lock);
    vk_tmp_trace_hl_redo(ex, f, vk_tmp_hl_dst.load(R), vk_tmp_retarget_src(), w, h);
}

}  // namespace

// The image whose snapshot a draw that samples it marks (atomic), and per
// recording thread: the current draw sampled the snapshot's picture.
std::atomic<VkImage> vk_tmp_hl_dst{VK_NULL_HANDLE};
constinit thread_local int vk_tmp_hl_saw = 0;

int vk_tmp_hl_wanted(void)
{
    return vk_fg_wanted() && rt_knob_now(vk_tmp_state().fg_hudless);
}

void vk_tmp_hl_snapshot(VkCommandBuffer cb, uint64_t fence, VkImage pic, uint32_t pw, uint32_t ph, VkImage dst,
                        uint32_t w, uint32_t h, VkFormat fmt)
{
    plat_mutex_lock(&g_hl.lock);
    if (vk_tmp_own_image(cb, g_hl.snap, w, h, fmt, fence, 1)) {
        VkImageBlit b{};
        b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.dstSubresource = b.srcSubresource;
        b.srcOffsets[1] = {(int32_t)pw, (int32_t)ph, 1};
        b.dstOffsets[1] = {(int32_t)w, (int32_t)h, 1};
        vkCmdBlitImage(cb, pic, VK_IMAGE_LAYOUT_GENERAL, g_hl.snap.img, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                       VK_FILTER_LINEAR);
        uint64_t f = frame_now();
        g_hl.snap_img.store(g_hl.snap.img, R);
        g_hl.snap_view.store(g_hl.snap.view, R);
        vk_tmp_hl_dst.store(dst, R);
        g_hl.snap_frame.store(f, std::memory_order_release);
        vk_tmp_trace_hl_kept(w, h, f, dst);
    }
    plat_mutex_unlock(&g_hl.lock);
}

void vk_tmp_hl_seen_dst(VkImage)
{
    uint64_t snap = g_hl.snap_frame.load(std::memory_order_acquire), f = frame_now();
    if (snap == f)
        vk_tmp_hl_saw = 1;
    vk_tmp_trace_hl_seen(f, snap);
}

int vk_tmp_hl_pending(void)
{
    return vk_tmp_hl_saw;
}

int vk_tmp_hl_redo(void)
{
    return t_redo;
}

void vk_tmp_hl_sampled(VkImage* image, VkImageView* view)
{
    if (!t_redo || *image != vk_tmp_hl_dst.load(R))
        return;
    *image = g_hl.snap_img.load(R);
    *view = g_hl.snap_view.load(R);
}

int vk_tmp_hl_qualifies(const VkExec* ex, VkImage dst, VkImage screen_src, uint32_t tw, uint32_t th)
{
    const VkExecTarget& t = ex->color[0];
    return ex->pass_ncolor == 1 && t.image && t.image != dst && t.image != screen_src && !ex->depth.image &&
           t.width == tw && t.height == th && t.layers == 1 && t.samples <= 1 && !t.is3d && !t.blocks &&
           t.level == 0 && (t.aspect & VK_IMAGE_ASPECT_COLOR_BIT);
}

int vk_tmp_hl_redo_marked(VkExec* ex)
{
    vk_tmp_hl_saw = 0;
    uint64_t f = frame_now();
    if (t_redo || g_hl.snap_frame.load(std::memory_order_acquire) != f || g_hl.out_frame.load(R) == f)
        return 0;
    VkTmpState& s = vk_tmp_state();
    trace_redo(ex, f);
    if (!vk_tmp_hl_qualifies(ex, vk_tmp_hl_dst.load(R), vk_tmp_retarget_src(), s.pres_tw.load(R), s.pres_th.load(R)))
        return 0;
    const VkExecTarget& t = ex->color[0];
    VkFormat fmt = t.img ? t.img->format : t.format;
    vk_exec_pass_end(ex);
    // A new image's layout barrier goes straight into the command buffer:
    // the recorder's queued commands first.
    int owned = rec_owned(ex->cb);
    int saved = owned ? rec_suspend() : 0;
    plat_mutex_lock(&g_hl.lock);
    int ok = out_image(ex->cb, t.width, t.height, fmt, t.format, ex->fence);
    VkImage img = g_hl.out;
    plat_mutex_unlock(&g_hl.lock);
    if (owned)
        rec_resume(saved);
    if (!ok) {
        if (!g_hl.told.exchange(1))
            rt_log("temporal: no memory for the picture without the HUD: frame generation sees the HUD");
        return 0;
    }
    vk_tmp_use_fence(ex->fence);
    t_saved = ex->color[0];
    VkExecTarget h = t;
    h.image = img;
    h.img = nullptr;
    h.level = 0;
    h.base_layer = 0;
    h.layers = 1;
    h.view_type = VK_IMAGE_VIEW_TYPE_2D;
    ex->color[0] = h;
    t_redo = 1;
    vk_exec_draw_forget();
    ex->dirty |= VK_EXEC_DIRTY_ALL;
    return 1;
}

void vk_tmp_hl_redo_end(VkExec* ex)
{
    if (!t_redo)
        return;
    vk_exec_pass_end(ex);
    VkImage img = ex->color[0].image;
    ex->color[0] = t_saved;
    ex->rt_resolved = 0;
    t_redo = 0;
    vk_exec_draw_forget();
    ex->dirty |= VK_EXEC_DIRTY_ALL;
    uint64_t f = frame_now();
    g_hl.out_frame.store(f, R);
    plat_mutex_lock(&g_hl.lock);
    VkTmpPic p{img, g_hl.out_view, g_hl.out_fmt, g_hl.out_w, g_hl.out_h};
    plat_mutex_unlock(&g_hl.lock);
    vk_tmp_fg_publish_hudless(p, f);
    uint64_t n = g_hl.redos.fetch_add(1, R) + 1;
    if (n == 1 || n % 1800 == 0)
        rt_log("temporal: the last pass recorded again without the HUD (%llu frames)", (unsigned long long)n);
}

uint64_t vk_tmp_hl_off(uint64_t fence)
{
    plat_mutex_lock(&g_hl.lock);
    uint64_t bytes = g_hl.snap.img ? g_hl.snap.bytes : 0;
    if (g_hl.out)
        bytes += 4ull * g_hl.out_w * g_hl.out_h;
    vk_tmp_hl_dst.store(VK_NULL_HANDLE, R);
    g_hl.snap_img.store(VK_NULL_HANDLE, R);
    g_hl.snap_view.store(VK_NULL_HANDLE, R);
    g_hl.snap_frame.store(0, R);
    g_hl.out_frame.store(0, R);
    vk_tmp_own_retire(g_hl.snap, fence, 1);
    out_retire(fence);
    plat_mutex_unlock(&g_hl.lock);
    return bytes;
}

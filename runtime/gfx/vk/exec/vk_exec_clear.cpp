// Colour and depth-stencil clears: attachment clears in a pass, image clears
// outside one, clear runs sharing one barrier and the layered depth clear
// (all layers of a layered depth image cleared at the first layer's clear,
// the later per-layer clears skipped). Runs on the recording thread; the
// layered state x_clears is per thread, the statistics are atomic.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

// Diagnostics hooks: absent until breadcrumbs and pass timing exist.

constinit thread_local ExecDC x_clears;

namespace {

// samplings of a layer cleared ahead, clears skipped, clears of every layer,
// clears made layer by layer in a chunk
std::atomic<uint64_t> dc_cnt[4];
// Running total that the statistics never reset; it also paces the log line in layered_clear,
// which prints the first 32 cases and then one in 64.
std::atomic<uint64_t> dc_mid;
std::atomic<uint64_t> census_n;
std::atomic<uint32_t> pt_logged;

unsigned long long frame_now() { return (unsigned long long)gfx_counters.frames.load(std::memory_order_relaxed); }

int census_on() { return vk_exec_knobs().clear_census; }

// Logs a knob's mode other than 1 once (which: 0 CLEAR_RUN, 1 DEPTH_CLEAR_ALL).
std::atomic<int> knob_said[2];
// Returns mode unchanged, so callers can wrap the knob read in it. The plain load keeps later
// calls from writing the shared flag, and the exchange lets a single thread win the right to log.
int knob_logged(int mode, int which)
{
    if (mode == 1 || knob_said[which].load(std::memory_order_relaxed) ||
        knob_said[which].exchange(1, std::memory_order_relaxed))
        return mode;
    if (which == 0)
        rt_log("vk: a barrier before every image clear%s (QELT_CLEAR_RUN)",
               mode == 2 ? " in the A blocks" : mode == 3 ? " in the B blocks" : "");
    else
        rt_log("vk: layered depth clears clear every layer at once %s (QELT_DEPTH_CLEAR_ALL)",
               mode == 2 ? "in the B blocks" : mode == 3 ? "in the A blocks" : "off");
    return mode;
}

int clear_run_mode() { return knob_logged(vk_exec_knobs().clear_run, 0); }

// The DEPTH_CLEAR_ALL mode once a clear asked for it (-1 before): the
// statistics line asks without asking for the mode, which would log it.
std::atomic<int> depth_all_read{-1};

int depth_all_mode()
{
    int v = knob_logged(vk_exec_knobs().depth_clear_all, 1);
    // Stores only on a change, so recording threads that read the same mode do not keep writing a
    // shared cache line.
    if (depth_all_read.load(std::memory_order_relaxed) != v)
        depth_all_read.store(v, std::memory_order_relaxed);
    return v;
}

uint32_t crumb_open(VkCommandBuffer cb, const char* what, uint32_t w, uint32_t h)
{
    return vk_crumb_op(cb, what, w, h);
}

// An id of 0 from crumb_open means there is nothing to close.
void crumb_close(VkCommandBuffer cb, uint32_t id)
{
    if (id)
        vk_crumb_end(cb, 3, id);
}

int bound_of(const VkExecTarget* t) { return t->img ? t->img->bound : 0; }

// The depth-stencil image clear of aspects asp over levels [level, +1) and
// layers [layer0, +layers), with what follows every recorded image clear.
void record_ds_clear(VkExec* ex, const VkExecTarget* t, VkImageAspectFlags asp, const VkClearDepthStencilValue* v,
                     uint32_t level, uint32_t layer0, uint32_t layers)
{
    uint32_t id = crumb_open(ex->cb, "depth clear", t->width, t->height);
    VkImageSubresourceRange r{};
    r.aspectMask = asp;
    r.baseMipLevel = level;
    r.levelCount = 1;
    r.baseArrayLayer = layer0;
    r.layerCount = layers;
    rc_vkCmdClearDepthStencilImage(ex->cb, t->image, VK_IMAGE_LAYOUT_GENERAL, v, 1, &r);
    crumb_close(ex->cb, id);
    // clear_barrier set clear_run_at to recorded + 1 beforehand. Exactly one increment per clear
    // makes the two equal again, which is how the next clear sees that nothing was recorded in
    // between.
    ex->recorded++;
    ph_cleared(ex, t->image, level, layer0, layers, bound_of(t));
    vk_texture_gpu_written(t->tex);
}

// Mask with the low n bits set: 3 gives 0x7. From 32 up the answer is given directly, because
// shifting a 32-bit value by 32 is undefined.
uint32_t all_layers(uint32_t n) { return n >= 32 ? ~0u : (1u << n) - 1; }

// Step 7 of a depth image clear: 1 when the layered rule took the clear.
int layered_clear(VkExec* ex, const VkExecTarget* t, float depth)
{
    const VkTexImage* im = t->img;
    // The rule needs a one-layer target in an image with one level and 2 to 32 layers, so that a
    // layer fits a bit of a 32-bit mask, and a depth of exactly 0 or 1. Returning 0 leaves the
    // clear to the caller.
    if (!rt_knob_now(depth_all_mode()) || !im || t->layers != 1 || im->levels != 1 || im->layers < 2 ||
        im->layers > 32 || !(depth == 0.0f || depth == 1.0f) || t->base_layer >= 32)
        return 0;
    uint32_t L = t->base_layer, m = 1u << L;
    // A negative nseen counts every image as seen; otherwise the list is searched. A seen image is
    // cleared layer by layer by the caller.
    int seen = x_clears.nseen < 0;
    for (int i = 0; !seen && x_clears.seen && i < x_clears.nseen; i++)
        seen = x_clears.seen[i] == t->image;
    if (seen) {
        dc_cnt[3].fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    // Points into the front entry of the thread's table. A dc_seq call for another image would
    // move that entry, so the pointer must not be kept across one.
    uint32_t* s = dc_seq(t->image);
    // The layer already holds this depth from the clear of the whole image, so nothing is
    // recorded. With 4 layers, clearing layer 0 leaves pending 0xe and the sequence mask 0x1; the
    // clear of layer 1 then only turns them into 0xc and 0x3.
    if (x_clears.img == t->image && x_clears.depth == depth && (x_clears.pending & m)) {
        x_clears.pending &= ~m;
        *s |= m;
        dc_cnt[1].fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    // An empty mask means the image's first clear, and a bit already set means that a new round
    // has begun. Either way all layers are cleared now, and the others become pending for their
    // own clears to consume.
    if (*s == 0 || (*s & m)) {
        vk_exec_barrier(ex);
        VkClearDepthStencilValue v{depth, 0};
        record_ds_clear(ex, t, VK_IMAGE_ASPECT_DEPTH_BIT, &v, 0, 0, im->layers);
        x_clears.img = t->image;
        x_clears.depth = depth;
        x_clears.pending = all_layers(im->layers) & ~m;
        x_clears.dropped_by = "";
        *s = m;
        dc_cnt[2].fetch_add(1, std::memory_order_relaxed);
        return 1;
    }
    uint64_t n = dc_mid.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 32 || n % 64 == 0) {
        // Tested in this order because dropped_by explains the miss only when the image and depth
        // still match those of the last whole clear.
        const char* why = x_clears.img != t->image ? "another image's clear"
                          : x_clears.depth != depth ? "another depth"
                          : x_clears.dropped_by && *x_clears.dropped_by ? x_clears.dropped_by
                                                            : "?";
        rt_log("vk: layered depth clear of layer %u in the middle of a sequence (layers %#x cleared, pending dropped "
               "by %s): this layer only, f%llu (%llu so far)",
               L, *s, why, frame_now(), (unsigned long long)n);
    }
    *s |= m;
    return 0;
}

} // namespace

// Decides between an image clear (1) and an attachment clear (0). An image clear is not allowed
// inside a render pass and ignores the scissor, so it is chosen only outside a pass, for a target
// of the pass's size that the scissor covers entirely.
int clear_is_image(const VkExec* ex, const VkExecTarget* t)
{
    if (ex->in_pass || t->is3d || t->blocks)
        return 0;
    if (t->img) {
        // An image clear encodes the colour by the image's own format, an attachment clear by the
        // view's. When the two differ in sRGB encoding, only the attachment clear writes the value
        // the target expects.
        VkFormat twin = vk_srgb_twin(t->img->format);
        if (twin && twin == t->format)
            return 0;
    }
    if (t->width != ex->pass_w || t->height != ex->pass_h)
        return 0;
    if (!ex->has_scissor)
        return 1;
    // The sums are made in 64 bits so that a large scissor cannot wrap. A scissor at x -8 with
    // width 1288 ends at 1280 and so still covers a target 1280 wide.
    const p_scissor& s = ex->scissor;
    return s.x <= 0 && s.y <= 0 && (int64_t)s.x + s.w >= (int64_t)t->width &&
           (int64_t)s.y + s.h >= (int64_t)t->height;
}

// Clears through the pass, opening it if needed, and returns the dirty bit it set, or 0 for an
// empty scissor. The pass is begun before that test, so it may be open even when nothing was
// cleared.
uint32_t clear_attachment(VkExec* ex, VkClearAttachment* a)
{
    vk_exec_pass_begin(ex);
    VkRect2D rect = vk_exec_scissor(ex);
    if (!rect.extent.width || !rect.extent.height)
        return 0;
    VkClearRect r{};
    r.rect = rect;
    r.baseArrayLayer = 0;
    r.layerCount = ex->pass_layers ? ex->pass_layers : 1;
    rc_vkCmdClearAttachments(ex->cb, 1, a, 1, &r);
    ex->recorded++;
    // Colour attachment n takes bit n and depth-stencil bit 8: attachment 2 gives 0x4, depth
    // 0x100. Draws test the same bits in fb_dirty to decide whether a feedback loop needs a
    // barrier.
    uint32_t bit = (a->aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) ? 1u << a->colorAttachment : 1u << 8;
    ex->fb_dirty |= bit;
    return bit;
}

// Must be called directly before recording an image clear. It either records a barrier and starts
// a new run, or lets the clear join the current run, whose ranges are kept in ex->clr.
void clear_barrier(VkExec* ex, VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int bound)
{
    // A clear may join only if nothing was recorded since the last one and the list of eight has
    // room.
    int cand = rt_knob_now(clear_run_mode()) && ex->barrier_at >= 0 && ex->clear_run_at == ex->recorded &&
               ex->nclr >= 1 && ex->nclr <= 7;
    for (int i = 0; cand && i < ex->nclr && i < 8; i++) {
        const ExecClr& c = ex->clr[i];
        // Layer ranges are half open: 0+2 and 2+1 only touch and may share a barrier, while 0+2
        // and 1+2 overlap. Two clears of the same layers need a barrier between them to keep their
        // order.
        if (c.img == img && c.level == level && layer0 < c.layer0 + c.layers && c.layer0 < layer0 + layers)
            cand = 0;
    }
    int ph = ph_clear(ex, img, level, layer0, layers, bound);
    // A negative answer from ph_clear leaves the decision to the run test above, 0 demands a
    // barrier and a positive one waives it.
    int need = ph < 0 ? !cand : ph == 0;
    if (!need) {
        // Without a barrier the list can already be full. The clear is then not listed, which also
        // avoids writing past the array, but the run marker still moves on.
        if (ex->nclr >= 8) {
            ex->clear_run_at = ex->recorded + 1;
            return;
        }
    } else {
        vk_exec_barrier(ex);
        ex->nclr = 0;
    }
    ex->clr[ex->nclr] = ExecClr{img, level, layer0, layers};
    ex->nclr++;
    ex->clear_run_at = ex->recorded + 1;
}

void clear_color(VkExec* ex, const p_clear_color* c)
{
    vk_exec_frame_cur->clears++;
    if (ex->render_disabled) {
        if (vk_cond_trace > 0) {
            vk_cond_trace--;
            rt_log("cond: f%llu skipped colour clear", frame_now());
        }
        return;
    }
    resolve_rt(ex);
    int i = c->index;
    // The range is checked before color[i] is read, since the index comes from the command.
    if (i < 0 || (uint32_t)i >= ex->pass_ncolor || i >= 8 || !ex->color[i].image) {
        exec_warn_once(5, "colour clear of target %d, which is not bound or not renderable: skipped", i);
        return;
    }
    if (!(c->mask & 0xf))
        return;
    // Vulkan clears take no channel mask, so a partial mask cannot be expressed by either path
    // below.
    if ((c->mask & 0xf) != 0xf) {
        exec_warn_once(6, "colour clear with channel mask %#x is not replayed: skipped", (unsigned)c->mask);
        return;
    }
    const VkExecTarget* t = &ex->color[i];
    int whole = clear_is_image(ex, t);
    if (census_on()) {
        uint64_t n = census_n.fetch_add(1, std::memory_order_relaxed);
        if (n < 2000) {
            uint32_t rw = ex->has_scissor ? (uint32_t)ex->scissor.w : t->width;
            uint32_t rh = ex->has_scissor ? (uint32_t)ex->scissor.h : t->height;
            rt_log("clear: f%llu %ux%u level %u layers %u+%u vk fmt %d nvn %#x %s, rect %ux%u%s", frame_now(),
                   t->width, t->height, t->level, t->base_layer, t->layers, (int)t->format, (unsigned)t->nvn_format,
                   whole ? "image clear" : "attachment clear", rw, rh,
                   t->width <= 512 && t->height <= 512 ? " (small: no DCC)" : "");
        }
    }
    if (!whole) {
        VkClearAttachment a{};
        a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        a.colorAttachment = (uint32_t)i;
        memcpy(&a.clearValue.color, c->rgba, 16);
        clear_attachment(ex, &a);
        return;
    }
    clear_barrier(ex, t->image, t->level, t->base_layer, t->layers, bound_of(t));
    uint32_t id = crumb_open(ex->cb, "colour clear", t->width, t->height);
    VkClearColorValue v;
    // The 16 bytes are copied as raw bits, so float and integer clear values take the same path.
    memcpy(&v, c->rgba, 16);
    VkImageSubresourceRange r{};
    r.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.baseMipLevel = t->level;
    r.levelCount = 1;
    r.baseArrayLayer = t->base_layer;
    r.layerCount = t->layers;
    rc_vkCmdClearColorImage(ex->cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &r);
    crumb_close(ex->cb, id);
    ex->recorded++;
    ph_cleared(ex, t->image, t->level, t->base_layer, t->layers, bound_of(t));
    vk_texture_gpu_written(t->tex);
}

void clear_ds(VkExec* ex, const p_clear_ds* c)
{
    if (ex->render_disabled) {
        if (vk_cond_trace > 0) {
            vk_cond_trace--;
            rt_log("cond: f%llu skipped depth clear", frame_now());
        }
        return;
    }
    resolve_rt(ex);
    const VkExecTarget* t = &ex->depth;
    if (!t->image)
        return;
    VkImageAspectFlags asp = 0;
    if (c->depth_mask && (t->aspect & VK_IMAGE_ASPECT_DEPTH_BIT))
        asp |= VK_IMAGE_ASPECT_DEPTH_BIT;
    // A partial stencil mask drops only the stencil part: with stencil mask 0x0f and the depth
    // mask set, depth is still cleared.
    if ((c->stencil_mask & 0xff) && (t->aspect & VK_IMAGE_ASPECT_STENCIL_BIT)) {
        if ((c->stencil_mask & 0xff) == 0xff)
            asp |= VK_IMAGE_ASPECT_STENCIL_BIT;
        else
            exec_warn_once(7, "stencil clear with mask %#x is not replayed: skipped", (unsigned)c->stencil_mask);
    }
    if (!asp)
        return;
    float depth = c->depth;
    // Clamping also lets out-of-range values reach the layered rule: 1.5 becomes 1, which it
    // accepts.
    if (!isnan(depth))
        depth = depth < 0.0f ? 0.0f : depth > 1.0f ? 1.0f : depth;
    VkClearDepthStencilValue v{depth, (uint32_t)c->stencil & 0xff};
    int whole = clear_is_image(ex, t);
    if (vk_pt_on()) {
        if (t->width >= 2048 && pt_logged.fetch_add(1, std::memory_order_relaxed) < 12)
            rt_log("vk: depth clear %ux%u layers %u+%u of %u, level %u of %u, depth %g, stencil %s, whole %d",
                   t->width, t->height, t->base_layer, t->layers, t->img ? t->img->layers : t->layers, t->level,
                   t->img ? t->img->levels : 1, (double)depth, (asp & VK_IMAGE_ASPECT_STENCIL_BIT) ? "yes" : "no",
                   whole);
        if (!ex->in_pass)
            vk_pt_mark(ex->cb, (whole ? 0x30000000u : 0x20000000u) | ((t->width & 0x3fffu) << 14) |
                                   (t->height & 0x3fffu));
    }
    if (!whole) {
        VkClearAttachment a{};
        a.aspectMask = asp;
        a.clearValue.depthStencil = v;
        clear_attachment(ex, &a);
        return;
    }
    // Only pure depth clears qualify, because the clear of all layers writes no stencil.
    if (asp == VK_IMAGE_ASPECT_DEPTH_BIT && layered_clear(ex, t, depth))
        return;
    clear_barrier(ex, t->image, t->level, t->base_layer, t->layers, bound_of(t));
    record_ds_clear(ex, t, asp, &v, t->level, t->base_layer, t->layers);
}

// Returns the mask of the layers cleared in img's current sequence, moving its entry to the front.
// With A B C D held, asking for C gives C A B D; asking for E then replaces D with an empty mask.
uint32_t* dc_seq(VkImage img)
{
    int i = 0;
    while (i < 4 && x_clears.seq[i].img != img)
        i++;
    if (i == 4) {
        i = 3;   // the least recently used entry goes
        x_clears.seq[3].img = img;
        x_clears.seq[3].mask = 0;
    }
    // Copied first, because the shift below overwrites this slot.
    auto keep = x_clears.seq[i];
    for (; i > 0; i--)
        x_clears.seq[i] = x_clears.seq[i - 1];
    x_clears.seq[0] = keep;
    return &x_clears.seq[0].mask;
}

// Makes later per-layer clears record again instead of being skipped. The sequence masks stay, and
// the first reason is kept because a second call finds nothing pending. why is stored as a
// pointer, so it must outlive the call.
void dc_drop(const char* why)
{
    if (!x_clears.pending)
        return;
    x_clears.pending = 0;
    x_clears.dropped_by = why;
}

void dc_pass_layers(VkImage img, uint32_t layer0, uint32_t layers)
{
    if (!img || img != x_clears.img || !x_clears.pending || layer0 >= 32)
        return;
    // Layers 2+2 give 0x3 << 2 = 0xc, turning pending 0xe into 0x2. The next clear of layer 2 or 3
    // is then no longer skipped.
    x_clears.pending &= ~(all_layers(layers) << layer0);
}

void vk_exec_dc_read_pending(void) { dc_cnt[0].fetch_add(1, std::memory_order_relaxed); }

void vk_exec_dc_stats(uint64_t* reads, uint64_t* skipped, uint64_t* ahead, uint64_t* by_layer)
{
    *reads = dc_cnt[0].exchange(0);
    *skipped = dc_cnt[1].exchange(0);
    *ahead = dc_cnt[2].exchange(0);
    *by_layer = dc_cnt[3].exchange(0);
}

int vk_exec_dc_mode(void) { return depth_all_mode(); }

void vk_exec_dc_log(void)
{
    // Quiet both while no clear has asked for the mode (-1) and when it is off (0).
    if (depth_all_read.load(std::memory_order_relaxed) <= 0)
        return;
    uint64_t reads, skipped, ahead, by_layer;
    // Reading resets the counters, so the line covers the time since the last read, and any other
    // caller of vk_exec_dc_stats takes its counts away from this one.
    vk_exec_dc_stats(&reads, &skipped, &ahead, &by_layer);
    rt_log("perf: layered depth clears (QELT_DEPTH_CLEAR_ALL): %llu clears of every layer, %llu skipped, %llu "
           "samplings of a layer cleared ahead, %llu layer by layer in a chunk",
           (unsigned long long)ahead, (unsigned long long)skipped, (unsigned long long)reads,
           (unsigned long long)by_layer);
}

uint64_t vk_exec_dc_mid(void) { return dc_mid.load(); }

// The address is that of the calling thread's own state, so it must not be handed to another
// thread or used after this one ends.
ExecDC* vk_exec_dc(void) { return &x_clears; }

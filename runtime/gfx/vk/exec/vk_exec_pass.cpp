// Passes and barriers: dynamic-rendering passes around the work that needs
// them, one full barrier between passes, the feedback-loop and depth-optimal
// layouts, and the scissor of draws and clears.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"

// Diagnostics and upscaling hooks, present once linked in.

namespace {

// Bits 0 to 7 of fbl_mask stand for the colour targets by slot. Depth takes bit 8, the same index
// that rtstats_pass_end gives it, so its plain 1u << i test covers depth too.
constexpr uint32_t DEPTH_BIT = 1u << 8;

int dump_armed(void) { return vk_dump_armed.load(std::memory_order_relaxed); }

int pt_mark_on(void) { return vk_pt_on(); }

// The measurement knob PASS_NOBARRIER (logged once when on).
int nobarrier_now(void)
{
    // The load comes before the exchange so that later calls don't write the shared flag. The
    // exchange then lets a single caller log the line.
    static std::atomic<int> said{0};
    const int mode = vk_exec_knobs().pass_nobarrier;
    if (mode && !said.load(std::memory_order_relaxed) && !said.exchange(1, std::memory_order_relaxed))
        rt_log("vk: no memory barrier before passes%s (QELT_PASS_NOBARRIER, a measurement)",
               mode == 2 ? " in the B blocks" : "");
    return mode && rt_knob_now(mode);
}

int depth_layout_now(void)
{
    VkCtx* c = vk_ctx();
    return c && c->depth_layout && rt_knob_now(c->depth_layout);
}

// Returns -1 when nothing matches. With n at 0 the list is not touched, so vk_exec_barrier may
// pass a null list.
int find(const VkImage* list, int n, VkImage img)
{
    for (int i = 0; i < n; i++)
        if (list[i] == img)
            return i;
    return -1;
}

// Fills a transition of the whole image, all mip levels and layers, because layouts are tracked
// per image and not per level. The caller must pass the layout the image is in now: `from` is a
// real layout, not UNDEFINED, so the contents survive.
void image_barrier(VkImageMemoryBarrier2* b, VkImage img, VkImageLayout from, VkImageLayout to,
                   VkImageAspectFlags aspect)
{
    *b = VkImageMemoryBarrier2{};
    b->sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b->srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b->srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b->dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b->dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b->oldLayout = from;
    b->newLayout = to;
    b->srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b->image = img;
    b->subresourceRange.aspectMask = aspect;
    b->subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
    b->subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
}

}  // namespace

// Ends a running pass, then moves images from the layouts kept in ex (fbl_img, dopt_img) to the
// ones asked for: `want` in the feedback loop, `dwant` depth-optimal, everything else tracked back
// to GENERAL. `pass` is 1 when a pass begins right after it, and only then may the barrier be left
// out on the word of the hazard tracker or the knob.
void barrier_to(VkExec* ex, const VkImage* want, const VkImageAspectFlags* wasp, int nwant, int pass, VkImage dwant,
                VkImageAspectFlags dasp)
{
    // Must come first: ending the pass records commands, which changes the recorded count compared
    // below, and the layout changes have to stand outside dynamic rendering.
    vk_exec_pass_end(ex);
    if (nwant > 9)
        nwant = 9;

    constexpr VkImageLayout FBL = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
    constexpr VkImageLayout DOPT = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    // Room for the worst case: 9 images leaving the loop, 9 entering it, one leaving depth-optimal
    // and one entering it make 20.
    VkImageMemoryBarrier2 ib[20];
    int nib = 0;
    int dwant_was_fbl = 0;
    // Leave the feedback loop. An image that is to be depth-optimal goes there
    // at once: two transitions of one image in one barrier have no order.
    for (int i = 0; i < ex->nfbl; i++) {
        // An image that stays in the loop needs no transition.
        if (find(want, nwant, ex->fbl_img[i]) >= 0)
            continue;
        if (dwant && ex->fbl_img[i] == dwant) {
            // Remembered so that the last step below does not add a second transition of the same
            // image, from GENERAL, a layout it is not in.
            dwant_was_fbl = 1;
            image_barrier(&ib[nib++], ex->fbl_img[i], FBL, DOPT, dasp);
        } else {
            image_barrier(&ib[nib++], ex->fbl_img[i], FBL, VK_IMAGE_LAYOUT_GENERAL, ex->fbl_aspect[i]);
        }
    }
    // Enter it (from depth-optimal when the image is depth-optimal now).
    for (int i = 0; i < nwant; i++) {
        if (find(ex->fbl_img, ex->nfbl, want[i]) >= 0)
            continue;
        // The old layout must match the real one, so an image that was depth-optimal goes straight
        // into the loop. The test on `want` below then keeps it from also being sent to GENERAL.
        VkImageLayout from = (ex->dopt_img && want[i] == ex->dopt_img) ? DOPT : VK_IMAGE_LAYOUT_GENERAL;
        image_barrier(&ib[nib++], want[i], from, FBL, wasp[i]);
    }
    // The former depth-optimal image goes back to GENERAL, unless it stays depth-optimal or has
    // just entered the loop above.
    if (ex->dopt_img && ex->dopt_img != dwant && find(want, nwant, ex->dopt_img) < 0)
        image_barrier(&ib[nib++], ex->dopt_img, DOPT, VK_IMAGE_LAYOUT_GENERAL, ex->dopt_aspect);
    if (dwant && dwant != ex->dopt_img && !dwant_was_fbl)
        image_barrier(&ib[nib++], dwant, VK_IMAGE_LAYOUT_GENERAL, DOPT, dasp);

    // The tracked layouts are updated before the early returns below. That is sound because those
    // returns need nib == 0, where the images and their layouts are the same as before, at most
    // listed in another order.
    ex->dopt_img = dwant;
    ex->dopt_aspect = dwant ? dasp : 0;
    for (int i = 0; i < nwant; i++) {
        ex->fbl_img[i] = want[i];
        ex->fbl_aspect[i] = wasp[i];
    }
    ex->nfbl = nwant;

    if (nib == 0) {
        // Nothing was recorded since the last barrier, so another one would order nothing. If that
        // barrier left both counts at 12 and no command followed, they are still equal and the
        // call ends here.
        if (ex->barrier_at == ex->recorded) {
            if (pass)
                ph_pass_begin(ex, 1);
            return;
        }
        // The tracker gets the new pass with 0, meaning no barrier was recorded for it yet. A
        // nonzero answer drops the barrier.
        if (pass && ph_pass_begin(ex, 0))
            return;
        if (pass && nobarrier_now())
            return;
    } else if (pass) {
        // Layout changes record the barrier anyway: the pass begins right
        // after it, and the hazard tracker must start over with its targets.
        ph_pass_begin(ex, 1);
    }

    // Counts single image transitions, not barriers: a barrier with three of them adds 3.
    vk_exec_frame_cur->fb_layouts += (uint64_t)nib;
    // The global memory barrier goes along even when there are image barriers, since those cover
    // just the images that change layout, not buffers or other images.
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.imageMemoryBarrierCount = (uint32_t)nib;
    dep.pImageMemoryBarriers = nib ? ib : nullptr;
    rc_vkCmdPipelineBarrier2(ex->cb, &dep);
    ex->recorded++;
    // Set after the increment, so the two are equal until the next command is counted.
    ex->barrier_at = ex->recorded;
    // A barrier before a pass has already reached the tracker through ph_pass_begin.
    if (!pass)
        ph_barrier(ex);
}

// Wanting no images sends every tracked one back to GENERAL. With `pass` at 0 it is skipped only
// if nothing was recorded since the last barrier.
void vk_exec_barrier(VkExec* ex) { barrier_to(ex, nullptr, nullptr, 0, 0, VK_NULL_HANDLE, 0); }

void vk_exec_pass_begin(VkExec* ex)
{
    if (ex->in_pass)
        return;
    if (!ex->rt_resolved)
        resolve_rt(ex);

    // Nine entries: eight colour targets and depth.
    VkImage want[9];
    VkImageAspectFlags wasp[9];
    int nwant = 0;
    uint32_t fbl = 0;
    uint32_t ncolor = ex->pass_ncolor > 8 ? 8 : ex->pass_ncolor;
    // The step i == ncolor is the depth target, whatever ncolor is. With three colour targets, i =
    // 3 reads ex->depth and sets DEPTH_BIT, not bit 3.
    for (uint32_t i = 0; i <= ncolor; i++) {
        const VkExecTarget* t = i < ncolor ? &ex->color[i] : &ex->depth;
        if (!t->image || !t->img || !t->img->fb_learned)
            continue;
        fbl |= i < ncolor ? 1u << i : DEPTH_BIT;
        // An image bound in two slots is listed once, as one barrier must not hold two transitions
        // of it. Both slots still get their bit in fbl, which picks their attachment layout.
        if (find(want, nwant, t->image) < 0) {
            want[nwant] = t->image;
            wasp[nwant] = i < ncolor ? (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT : t->img->aspect;
            nwant++;
        }
    }

    VkImageLayout depth_layout = VK_IMAGE_LAYOUT_GENERAL;
    const VkExecTarget* d = &ex->depth;
    int dopt = 0;
    // Depth goes depth-optimal only if depth or stencil is in use and the image is neither in the
    // feedback loop nor marked as sampled. The last test also refuses an image that entered `want`
    // through a colour slot: an image has one tracked layout.
    if (depth_layout_now() && (ex->pass_depth || ex->pass_stencil) && d->image && d->img) {
        VkExecFrame* f = vk_exec_frame_cur;
        if (fbl & DEPTH_BIT)
            f->dopt_fbl++;
        else if (d->img->depth_sampled)
            f->dopt_sampled++;
        else if (find(want, nwant, d->image) < 0)
            dopt = 1;
    }
    if (dopt) {
        barrier_to(ex, want, wasp, nwant, 1, d->image, d->img->aspect);
        vk_exec_frame_cur->dopt_passes++;
        depth_layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    } else {
        barrier_to(ex, want, wasp, nwant, 1, VK_NULL_HANDLE, 0);
    }

    // Kept for the length of the pass; rtstats_pass_end reads it to leave out targets in the loop.
    ex->fbl_mask = fbl;
    ex->fb_dirty = 0;
    ex->pass_serial++;

    VkRenderingAttachmentInfo ca[8];
    for (uint32_t i = 0; i < ncolor; i++) {
        const VkExecTarget* t = &ex->color[i];
        ca[i] = VkRenderingAttachmentInfo{};
        ca[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        // Load and store throughout, so that a pass ended for a barrier and begun again goes on
        // with the pixels it had.
        ca[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        ca[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        ca[i].resolveMode = VK_RESOLVE_MODE_NONE;
        if (t->image) {
            ca[i].imageView = view_of(ex, t);
            ca[i].imageLayout = (fbl & (1u << i)) ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                                  : VK_IMAGE_LAYOUT_GENERAL;
        } else {
            // An empty slot keeps its place with a null view, so the targets after it keep their
            // shader output numbers. Vulkan discards writes to it.
            ca[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        }
    }
    VkRenderingAttachmentInfo da{};
    da.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    da.resolveMode = VK_RESOLVE_MODE_NONE;
    da.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    int has_depth = 0, has_stencil = 0;
    if (d->image) {
        da.imageView = view_of(ex, d);
        // Must name the layout barrier_to has just put the image in: loop, depth-optimal or
        // GENERAL.
        da.imageLayout = (fbl & DEPTH_BIT) ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : depth_layout;
        has_depth = (d->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
        has_stencil = (d->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0;
    }

    // Asked once, before the pass begins: the flag tells Vulkan that the contents come from
    // secondary command buffers, and the same answer must decide whether one is opened after
    // vkCmdBeginRendering.
    int sec = vk_exec_sec_wanted();
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.flags = sec ? VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT : 0;
    ri.renderArea.extent = {ex->pass_w, ex->pass_h};
    ri.layerCount = ex->pass_layers;
    ri.viewMask = 0;
    ri.colorAttachmentCount = ncolor;
    ri.pColorAttachments = ncolor ? ca : nullptr;
    // Both pointers share one description, as Vulkan wants the same view when depth and stencil
    // are both given. An aspect the target lacks stays null even if the pass asks for it.
    ri.pDepthAttachment = (ex->pass_depth && has_depth) ? &da : nullptr;
    ri.pStencilAttachment = (ex->pass_stencil && has_stencil) ? &da : nullptr;

    // Width in the upper 16 bits, height in the lower: 1280 x 720 gives 0x050002D0. pass_end marks
    // with 0.
    if (pt_mark_on())
        vk_pt_mark(ex->cb, (ex->pass_w << 16) | (ex->pass_h & 0xffff));
    ex->pass_crumb = vk_crumb_begin(ex->cb, 0, ex->pass_w, ex->pass_h, ex->pass_layers, ncolor, ex->pass_color,
                                    ex->pass_depth ? ex->pass_depth : ex->pass_stencil);
    rc_vkCmdBeginRendering(ex->cb, &ri);
    if (sec)
        vk_exec_sec_open(ex);
    if (dump_armed())
        vk_dump_pass_begin(ex);
    vk_exec_frame_cur->passes++;
    ex->recorded++;
    ex->in_pass = 1;
}

// The pass's targets for the render-target checks: single-sampled 2D targets
// not rendered through a block view nor in a feedback loop (fbl_mask); the depth
// target in the layout the replay may keep it in between passes.
static int rtstats_pass_end(const VkExec* ex)
{
    // Skipped targets stay zeroed in their own slot, so index 8 is depth in any case.
    VkRtstatsTarget t[9]{};
    for (int i = 0; i < 9; i++) {
        const VkExecTarget& e = i < 8 ? ex->color[i] : ex->depth;
        if (!e.image || e.samples >= 2 || e.blocks || e.is3d || (ex->fbl_mask & (1u << i)))
            continue;
        t[i] = {e.image, e.format, e.aspect, e.level, e.base_layer, e.width, e.height, VK_IMAGE_LAYOUT_GENERAL, 0};
        // Ending the pass changes no layout: the image stays depth-optimal until the next
        // barrier_to.
        if (i == 8 && ex->dopt_img == e.image) {
            t[i].layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
            t[i].layout_aspect = ex->dopt_aspect;
        }
    }
    return vk_rtstats_pass_end(vk_exec_rtstats_at(ex), t);
}

namespace {
void pass_end(VkExec* ex, int to_split);
}

// The ordinary end runs the render-target checks; the split variant leaves them out.
void vk_exec_pass_end(VkExec* ex) { pass_end(ex, 0); }
void vk_exec_pass_end_split(VkExec* ex) { pass_end(ex, 1); }

void vk_exec_barrier_split(VkExec* ex)
{
    // Ends the pass first, so that the pass end inside vk_exec_barrier finds none open and the
    // checks stay out.
    pass_end(ex, 1);
    vk_exec_barrier(ex);
}

namespace {
void pass_end(VkExec* ex, int to_split)
{
    if (!ex->in_pass)
        return;
    seg_bad(2);
    // The open occlusion query was begun inside the pass and must end inside it, so this precedes
    // vkCmdEndRendering.
    vk_exec_oq_pass_end(ex);
    if (dump_armed())
        vk_dump_pass_close(ex);
    vk_exec_sec_close(ex);
    rc_vkCmdEndRendering(ex->cb);
    vk_crumb_end(ex->cb, 0, ex->pass_crumb);
    ex->pass_crumb = 0;
    if (pt_mark_on())
        vk_pt_mark(ex->cb, 0);
    ex->recorded++;
    ex->in_pass = 0;

    ph_pass_end(ex);
    vk_ind_read_pass_end(ex);
    if (dump_armed())
        vk_dump_pass_end(ex);
    // The checks return how many commands they recorded, which go into the count barrier_to
    // compares.
    if (!to_split && vk_rtstats_on())
        ex->recorded += rtstats_pass_end(ex);

    // One more than the frame counter, so the first frame stamps 1 and not 0.
    uint64_t stamp = gfx_counters.frames.load(std::memory_order_relaxed) + 1;
    for (int i = 0; i < 8; i++) {
        const VkExecTarget* t = &ex->color[i];
        if (!t->image)
            continue;
        if (t->tex)
            vk_texture_gpu_written(t->tex);
        tfr_note(t, stamp);
        vk_sparse_written(t->image, t->level, t->base_layer, t->layers, 0, 0, 0, 0);
    }
    const VkExecTarget* d = &ex->depth;
    if (d->image) {
        if (d->tex)
            vk_texture_gpu_written(d->tex);
        tfr_note(d, stamp);
        if (x_clears.img == d->image && x_clears.pending)
            dc_pass_layers(d->image, d->base_layer, d->layers);
    }
}
}  // namespace

// Gives the scissor in pixels of the pass: scaled by vk_tmp_scale_rect, rounded outward and
// clipped to the pass. Without a scissor it is the whole pass.
VkRect2D vk_exec_scissor(const VkExec* ex)
{
    VkRect2D r{};
    if (!ex->has_scissor) {
        r.extent = {ex->pass_w, ex->pass_h};
        return r;
    }
    float x = (float)ex->scissor.x, y = (float)ex->scissor.y;
    float w = (float)ex->scissor.w, h = (float)ex->scissor.h;
    vk_tmp_scale_rect(ex, &x, &y, &w, &h);
    // Rounds outward so that partly covered pixels are kept: x 7.5 and w 7.5 give 7 to 15, a width
    // of 8. Clipping at 0 also keeps the offset from going negative, which Vulkan forbids: x -4
    // and w 20 give 0 to 16.
    double x0 = fmax(0.0, floor(x)), x1 = fmin((double)ex->pass_w, ceil((double)x + w));
    double y0 = fmax(0.0, floor(y)), y1 = fmin((double)ex->pass_h, ceil((double)y + h));
    // An empty or fully outside rectangle returns zero extent, which lets no pixel through. It
    // also keeps the unsigned casts below from wrapping.
    if (x1 <= x0 || y1 <= y0)
        return r;
    r.offset = {(int32_t)x0, (int32_t)y0};
    r.extent = {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)};
    return r;
}

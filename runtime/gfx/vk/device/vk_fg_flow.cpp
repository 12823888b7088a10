// Frame generation's own engine: the image set, the four compute passes
// (luminance pyramid, block-matching flow at three levels, 3x3 median,
// synthesis) and the recording of one generation. Present thread only.
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "fg_flow_comp.h"
#include "fg_fsr_mv_comp.h"
#include "fg_hud_comp.h"
#include "fg_luma_comp.h"
#include "fg_median_comp.h"
#include "fg_synth_comp.h"
#include "of_mv_comp.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_knobs.h"
#include "gfx/vk/device/vk_fg_state.h"
#include "gfx/vk/device/vk_hooks.h"
#include "gfx/vk/exec/vk_tmp.h"

namespace {

FgState& F = fg_state;

constexpr int kImages = 17;

unsigned div_up(unsigned a, unsigned b) { return (a + b - 1) / b; }

// Waits for the device to be idle, under the queue lock: images about to be
// made again may still be read by generations and presents in flight.
void device_idle(VkCtx* c)
{
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
}

void note_destroyed(uint64_t h) { vk_hook(vk_device_hooks.destroy_note, h); }

void img_drop(VkCtx* c, FgImg& i)
{
    if (i.view) {
        note_destroyed((uint64_t)i.view);
        vkDestroyImageView(c->device, i.view, nullptr);
    }
    if (i.img)
        vmaDestroyImage(c->vma, i.img, i.alloc);
    i = FgImg{};
}

// One 2D image of one level and layer, sampled and storage (plus extra
// usage), in device memory, with a colour view of its format. False (and the
// record empty) on failure.
bool make_img(VkCtx* c, FgImg& i, VkFormat fmt, unsigned w, unsigned h, VkImageUsageFlags extra)
{
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | extra;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ii, &ai, &i.img, &i.alloc, nullptr) != VK_SUCCESS) {
        i = FgImg{};
        return false;
    }
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = i.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(c->device, &vi, nullptr, &i.view) != VK_SUCCESS) {
        i.view = VK_NULL_HANDLE;
        img_drop(c, i);
        return false;
    }
    return true;
}

// The 17 images in creation order.
int all_images(FgImg** out)
{
    int k = 0;
    for (int s = 0; s < 2; s++) {
        out[k++] = &F.pic[s];
        out[k++] = &F.lf[s];
        out[k++] = &F.lq[s];
        out[k++] = &F.le[s];
    }
    for (FgImg& f : F.fl)
        out[k++] = &f;
    for (FgImg& m : F.made)
        out[k++] = &m;
    return k;
}

void hdr_drop(VkCtx* c)
{
    for (FgImg* i : {&F.hpic, &F.hhl, &F.hpicp, &F.hhlp, &F.hmade[0], &F.hmade[1], &F.hmade[2]})
        img_drop(c, *i);
    F.hw = F.hh = 0;
    F.hfmt = VK_FORMAT_UNDEFINED;
    F.hl_okp = F.hp_okp = 0;
}

void free_images(VkCtx* c)
{
    FgImg* all[kImages];
    int n = all_images(all);
    for (int i = 0; i < n; i++)
        img_drop(c, *all[i]);
    img_drop(c, F.hl);
    img_drop(c, F.hlp);
    hdr_drop(c);
    F.hfmt_failed = VK_FORMAT_UNDEFINED;
    F.hl_made = F.hl_failed = F.hl_okp = 0;
    F.w = F.h = 0;
    F.have_prev = 0;
    F.luma_ok[0] = F.luma_ok[1] = 0;
    F.fresh = 0;
}

bool ensure_images(VkCtx* c, int w, int h)
{
    if (F.pic[0].img && w == F.w && h == F.h)
        return true;
    if (w == F.nomem_w && h == F.nomem_h)
        return false;
    if (F.pic[0].img) {
        // Earlier generations and presents may still read the old set.
        device_idle(c);
    }
    free_images(c);
    unsigned uw = (unsigned)w, uh = (unsigned)h;
    unsigned gw = div_up(uw, 16), gh = div_up(uh, 16);
    const VkImageUsageFlags xfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    bool ok = true;
    for (int s = 0; s < 2 && ok; s++) {
        ok = make_img(c, F.pic[s], VK_FORMAT_R8G8B8A8_UNORM, uw, uh, xfer) &&
             make_img(c, F.lf[s], VK_FORMAT_R16_SFLOAT, uw, uh, 0) &&
             make_img(c, F.lq[s], VK_FORMAT_R16_SFLOAT, div_up(uw, 4), div_up(uh, 4), 0) &&
             make_img(c, F.le[s], VK_FORMAT_R16_SFLOAT, gw, gh, 0);
    }
    for (int i = 0; i < 6 && ok; i++) {
        unsigned fw = i < 2 ? div_up(gw, 2) : gw, fh = i < 2 ? div_up(gh, 2) : gh;
        ok = make_img(c, F.fl[i], VK_FORMAT_R16G16_SFLOAT, fw, fh, VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    }
    // The made pictures are also a provider engine's outputs, which it may
    // write by a copy.
    for (int i = 0; i < 3 && ok; i++)
        ok = make_img(c, F.made[i], VK_FORMAT_R8G8B8A8_UNORM, uw, uh, xfer);
    if (!ok) {
        rt_log("vk: frame generation: no memory for its %dx%d images; off until the size changes", w, h);
        free_images(c);
        F.nomem_w = w;
        F.nomem_h = h;
        return false;
    }
    F.w = w;
    F.h = h;
    F.fresh = 1;
    rt_log("vk: frame generation: %dx%d pictures, %ux%u vectors", w, h, gw, gh);
    return true;
}

void mem_barrier(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// Pushes n image descriptors at bindings 0..n-1 of layout: the first sampled
// ones combined image samplers, the rest storage images.
void push_images(VkCommandBuffer cb, VkPipelineLayout layout, const VkDescriptorImageInfo* ii, int n, int sampled)
{
    VkWriteDescriptorSet wr[8]{};
    for (int i = 0; i < n; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = (uint32_t)i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType =
            i < sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        wr[i].pImageInfo = &ii[i];
    }
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, (uint32_t)n, wr);
}

// One pass: bindings 0..2 sampled (b, c default to a), 3 the storage output,
// 16 bytes of constants, 8x8 groups over w x h, then a global barrier.
void pass(VkCommandBuffer cb, VkPipeline p, const FgImg* a, const FgImg* b, const FgImg* c, const FgImg* out,
          const void* pc, unsigned w, unsigned h)
{
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
    VkDescriptorImageInfo ii[4]{};
    ii[0] = {F.sampler, a->view, VK_IMAGE_LAYOUT_GENERAL};
    ii[1] = {F.sampler, (b ? b : a)->view, VK_IMAGE_LAYOUT_GENERAL};
    ii[2] = {F.sampler, (c ? c : a)->view, VK_IMAGE_LAYOUT_GENERAL};
    ii[3] = {VK_NULL_HANDLE, out->view, VK_IMAGE_LAYOUT_GENERAL};
    push_images(cb, F.layout, ii, 4, 3);
    rc_vkCmdPushConstants(cb, F.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, pc);
    rc_vkCmdDispatch(cb, div_up(w, 8), div_up(h, 8), 1);
    mem_barrier(cb);
}

void luma_pyramid(VkCommandBuffer cb, int i)
{
    if (F.luma_ok[i])
        return;
    unsigned w = (unsigned)F.w, h = (unsigned)F.h;
    const int first[4] = {1, 1, 0, 0}, next[4] = {0, 4, 0, 0};
    pass(cb, F.luma, &F.pic[i], nullptr, nullptr, &F.lf[i], first, w, h);
    pass(cb, F.luma, &F.lf[i], nullptr, nullptr, &F.lq[i], next, div_up(w, 4), div_up(h, 4));
    pass(cb, F.luma, &F.lq[i], nullptr, nullptr, &F.le[i], next, div_up(w, 16), div_up(h, 16));
    F.luma_ok[i] = 1;
}

void flow_passes(VkCommandBuffer cb)
{
    int prev = F.cur ^ 1, cur = F.cur;
    unsigned gw = div_up((unsigned)F.w, 16), gh = div_up((unsigned)F.h, 16);
    unsigned cw = div_up(gw, 2), ch = div_up(gh, 2);
    const float l = F.lambda, b = F.bias;
    const float coarse[4] = {16, l, b, 0}, fine[4] = {4, l, b, 0}, full[4] = {1, l, b, 0};
    const int none[4] = {0, 4, 0, 0};
    pass(cb, F.coarse, &F.le[prev], &F.le[cur], nullptr, &F.fl[0], coarse, cw, ch);
    pass(cb, F.median, &F.fl[0], nullptr, nullptr, &F.fl[1], none, cw, ch);
    pass(cb, F.fine, &F.lq[prev], &F.lq[cur], &F.fl[1], &F.fl[2], fine, gw, gh);
    pass(cb, F.median, &F.fl[2], nullptr, nullptr, &F.fl[3], none, gw, gh);
    pass(cb, F.full, &F.lf[prev], &F.lf[cur], &F.fl[3], &F.fl[4], full, gw, gh);
    pass(cb, F.median, &F.fl[4], nullptr, nullptr, &F.fl[5], none, gw, gh);
}

void synthesis(VkCommandBuffer cb, int o)
{
    int prev = F.cur ^ 1;
    unsigned gw = div_up((unsigned)F.w, 16), gh = div_up((unsigned)F.h, 16);
    for (int k = 1; k <= o; k++) {
        const float pc[4] = {(float)k / (float)(o + 1), 1.0f / (16.0f * (float)gw), 1.0f / (16.0f * (float)gh), 0};
        pass(cb, F.synth, &F.pic[prev], &F.pic[F.cur], &F.fl[5], &F.made[k - 1], pc, (unsigned)F.w, (unsigned)F.h);
    }
}

VkPipeline flow_pipeline(VkCtx* c, const int (&spec)[7])
{
    VkSpecializationMapEntry me[7];
    for (uint32_t i = 0; i < 7; i++)
        me[i] = {i, i * 4, 4};
    VkSpecializationInfo si{7, me, sizeof spec, spec};
    return vk_compute_pipeline(c->device, F.layout, fg_flow_comp, sizeof fg_flow_comp, &si);
}

const char* engine_name(int e) { return e == 1 ? "DLSS Frame Generation" : "FSR 3.1"; }

void blit_crop(VkCommandBuffer X, VkImage src, int x, int y, int w, int h, VkImage dst)
{
    VkImageBlit bl{};
    bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bl.srcOffsets[0] = {x, y, 0};
    bl.srcOffsets[1] = {x + w, y + h, 1};
    bl.dstSubresource = bl.srcSubresource;
    bl.dstOffsets[1] = {w, h, 1};
    rc_vkCmdBlitImage(X, src, VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_GENERAL, 1, &bl, VK_FILTER_NEAREST);
}

// The pair of pictures without the HUD, made on first need; false (both
// gone, and not tried again) when they cannot be.
bool hudless_pair(VkCtx* c, VkCommandBuffer X)
{
    if (F.hl_failed)
        return false;
    if (!F.hl.img) {
        const VkImageUsageFlags xfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (!make_img(c, F.hl, VK_FORMAT_R8G8B8A8_UNORM, (unsigned)F.w, (unsigned)F.h, xfer) ||
            !make_img(c, F.hlp, VK_FORMAT_R8G8B8A8_UNORM, (unsigned)F.w, (unsigned)F.h, xfer)) {
            img_drop(c, F.hl);
            img_drop(c, F.hlp);
            F.hl_failed = 1;
            rt_log("vk: frame generation: no memory for its pictures without the HUD; the engine gets the game's");
            return false;
        }
    }
    if (!F.hl_made) {
        for (FgImg* i : {&F.hl, &F.hlp})
            vk_cmd_image_barrier_general(X, i->img, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                         0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                         VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        F.hl_made = 1;
        F.hl_okp = 0;
    }
    return true;
}

// A provider engine (1 DLSS Frame Generation, 2 FSR 3.1) for n made
// pictures of this game frame: the picture without the HUD when the game
// gave one for this frame, the engine's call, the HUD put back. The number
// of pictures made in F.made (0: the caller's own flow takes over).
bool hdr_format(VkFormat f)
{
    return f == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f == VK_FORMAT_R16G16B16A16_SFLOAT;
}

// The source-format set of an HDR game picture (current and previous
// picture and HUD-less picture, three made pictures), made again when the
// size or format changes; false without one (creation failed: the 8-bit set
// is used).
bool hdr_set(VkCtx* c, VkCommandBuffer X, int w, int h, VkFormat fmt)
{
    if (F.hw == w && F.hh == h && F.hfmt == fmt)
        return true;
    if (F.hfmt_failed == fmt && F.hfail_w == w && F.hfail_h == h)
        return false;
    // Storage use of these formats is optional: a device without it (or
    // without blits of them) keeps the 8-bit set.
    if (!fg_format_has(c, fmt,
                       VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                           VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                           VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT)) {
        if (F.hfmt_failed != fmt)
            rt_log("vk: frame generation: format %d cannot be stored to or blitted here; made pictures are 8-bit",
                   (int)fmt);
        F.hfmt_failed = fmt;
        F.hfail_w = w;
        F.hfail_h = h;
        return false;
    }
    if (F.hpic.img) {
        device_idle(c);
    }
    hdr_drop(c);
    const VkImageUsageFlags xfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    FgImg* all[7] = {&F.hpic, &F.hhl, &F.hpicp, &F.hhlp, &F.hmade[0], &F.hmade[1], &F.hmade[2]};
    for (FgImg* i : all)
        if (!make_img(c, *i, fmt, (unsigned)w, (unsigned)h, xfer)) {
            hdr_drop(c);
            F.hfmt_failed = fmt;
            F.hfail_w = w;
            F.hfail_h = h;
            rt_log("vk: frame generation: no %dx%d images in the picture's format %d; made pictures are 8-bit", w, h,
                   (int)fmt);
            return false;
        }
    for (FgImg* i : all)
        vk_cmd_image_barrier_general(X, i->img, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                     VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    F.hw = w;
    F.hh = h;
    F.hfmt = fmt;
    return true;
}

// FSR 3.1's motion-vector image at the inputs' render size, made again
// (after the device is idle) when the size changes, moved to GENERAL on cb
// for this generation's writes; false without one.
bool fsr_mv_image(VkCtx* c, VkCommandBuffer cb, uint32_t w, uint32_t h)
{
    if (!F.fsr_mv.img || F.mv_w != (int)w || F.mv_h != (int)h) {
        if (F.fsr_mv.img) {
            device_idle(c);
            img_drop(c, F.fsr_mv);
        }
        F.mv_w = F.mv_h = 0;
        // Transfer destination for zero vectors' clear.
        VkImageUsageFlags extra = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (F.dump_inputs)
            extra |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (!make_img(c, F.fsr_mv, VK_FORMAT_R16G16_SFLOAT, w, h, extra))
            return false;
        F.mv_w = (int)w;
        F.mv_h = (int)h;
    }
    vk_cmd_image_barrier_general(cb, F.fsr_mv.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    return true;
}

bool push_layout_of(VkCtx* c, const VkDescriptorType* types, uint32_t n, uint32_t pc, VkDescriptorSetLayout* dsl,
                    VkPipelineLayout* layout);

// The hardware motion pass's layout (0 the flow's vectors, 1 fsr_mv, 2..5
// depth, previous depth, colour, previous colour; 128 bytes of constants)
// and pipeline, made on first use; false when they cannot be (tried once).
bool of_mv_init(VkCtx* c)
{
    if (F.of_mv_tried)
        return F.of_mv != VK_NULL_HANDLE;
    F.of_mv_tried = 1;
    const VkDescriptorType t[6] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,         VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                   VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                   VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    if (push_layout_of(c, t, 6, 128, &F.odsl, &F.olayout))
        F.of_mv = vk_compute_pipeline(c->device, F.olayout, of_mv_comp, sizeof of_mv_comp);
    if (!F.of_mv)
        rt_log("vk: frame generation: FSR 3.1's hardware motion pipeline could not be created; its frames use the "
               "game's vectors");
    return F.of_mv != VK_NULL_HANDLE;
}

// The hardware motion pass's mode (0 plain, 1 depth geometry, 2 camera
// agreement) for inputs in, and in *pd the previous frame's depth that mode
// 1 reads: frame generation's own copy, when it holds the frame before at
// the same size and format. The line names where that frame is still
// described: the replay's inputs of the frame before, else cached (the last
// generation's, when of that frame). *keep: this frame's depth is to be
// copied for the next. Logs the changes of the settings and of depth
// geometry's state.
int motion_mode(const VkTmpFgInputs& in, const VkTmpFgInputs* cached, VkImageView* pd, bool* keep)
{
    const int camera = rt_knob_now(F.nvof_camera) ? 1 : 0;
    const int geo = rt_knob_now(F.nvof_geometry) ? 1 : 0;
    if (camera != F.camera_logged) {
        F.camera_logged = camera;
        rt_log("vk: FSR hardware motion camera agreement %s (2 output-pixel tolerance)", camera ? "on" : "off");
    }
    *pd = VK_NULL_HANDLE;
    // Camera agreement reads no previous depth: it is not looked for then.
    const char* from = nullptr;
    VkTmpFgInputs p{};
    bool queried = geo && !camera && in.depth_view;
    *keep = queried && in.depth;
    // The replay's image of the frame before may hold a later frame by now,
    // or be written while this generation runs: only the copy is read.
    const bool copy = F.pd_ok && F.pd_frame + 1 == in.frame && F.pd_w == (int)in.w && F.pd_h == (int)in.h &&
                      F.pd_fmt == in.depth_fmt;
    if (queried && !in.reset && in.frame > 0 && copy) {
        if (vk_hook(vk_device_hooks.tmp_fg_inputs, in.frame - 1, &p) && p.frame + 1 == in.frame && p.depth_view &&
            p.w == in.w && p.h == in.h)
            from = "replay metadata";
        else if (cached && cached->depth_view && cached->w == in.w && cached->h == in.h)
            from = "present cache";
    }
    const int state = from ? 1 : queried ? 2 : 0;
    if (state != F.geo_logged) {
        F.geo_logged = state;
        if (from)
            rt_log("vk: FSR motion depth geometry active: frame %llu/%llu, %ux%u previous depth from %s; 2%% gate",
                   (unsigned long long)in.frame, (unsigned long long)F.pd_frame, in.w, in.h, from);
        else
            rt_log("vk: FSR motion depth geometry off at frame %llu: knob %s, previous depth %s",
                   (unsigned long long)in.frame, geo ? "on" : "off", queried ? "unavailable or reset" : "not queried");
    }
    if (!in.depth_view)
        return 0;
    if (camera)
        return 2;
    if (from) {
        *pd = F.pdepth.view;
        return 1;
    }
    return 0;
}

// Copies this frame's depth into frame generation's own copy, recorded on cb
// after the motion pass that read the copy: the barrier before it (the
// pass's) orders that read before this write, the one after orders this
// write before the next generation's read, which follows on the same queue.
// The depth's own producer was waited for before the pass, as for its read
// there. Without a copy (no memory) the next frame has no previous depth.
void keep_depth(VkCtx* c, VkCommandBuffer cb, const VkTmpFgInputs& in)
{
    F.pd_ok = 0;
    if (!F.pdepth.img || F.pd_w != (int)in.w || F.pd_h != (int)in.h || F.pd_fmt != in.depth_fmt) {
        if (F.pdepth.img) {
            // Generations in flight may still read the old one.
            device_idle(c);
            img_drop(c, F.pdepth);
        }
        F.pd_w = F.pd_h = 0;
        F.pd_fmt = VK_FORMAT_UNDEFINED;
        if (!make_img(c, F.pdepth, in.depth_fmt, in.w, in.h, VK_IMAGE_USAGE_TRANSFER_DST_BIT))
            return;
        F.pd_w = (int)in.w;
        F.pd_h = (int)in.h;
        F.pd_fmt = in.depth_fmt;
        vk_cmd_image_barrier_general(cb, F.pdepth.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                     0, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    }
    VkImageCopy cp{};
    cp.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    cp.dstSubresource = cp.srcSubresource;
    cp.extent = {in.w, in.h, 1};
    rc_vkCmdCopyImage(cb, in.depth, VK_IMAGE_LAYOUT_GENERAL, F.pdepth.img, VK_IMAGE_LAYOUT_GENERAL, 1, &cp);
    mem_barrier(cb);
    F.pd_frame = in.frame;
    F.pd_ok = 1;
}

// The hardware motion pass into fsr_mv (in GENERAL) from the prepared flow's
// vectors over the pair it saw (w x h) and the inputs' depth and camera;
// cached the last generation's inputs when of the frame before (or null).
// With display the vectors are made at the picture's size (fsr_mv is w x h),
// else at the inputs' render size. The reads of the vectors wait for the
// flow at the submission (vk_fg.cpp).
bool of_motion_pass(VkCtx* c, VkCommandBuffer cb, const VkTmpFgInputs& in, const VkTmpFgInputs* cached,
                    const FgImg& prev, const FgImg& cur, int w, int h, bool display)
{
    if (!of_mv_init(c))
        return false;
    VkImageView prev_depth = VK_NULL_HANDLE;
    bool keep = false;
    const int mode = motion_mode(in, cached, &prev_depth, &keep);
    const int refine = rt_knob_now(F.nvof_refine) ? 1 : 0;
    if (refine != F.refine_logged) {
        F.refine_logged = refine;
        rt_log("vk: FSR hardware motion endpoint refinement %s", refine ? "on" : "off");
    }
    const uint32_t gw = display ? (uint32_t)w : in.w, gh = display ? (uint32_t)h : in.h;
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.of_mv);
    const VkDeviceSize bytes = (VkDeviceSize)F.of_result.wblocks * F.of_result.hblocks * 4;
    VkDescriptorBufferInfo bi{F.of_result.vectors, 0, bytes};
    // No depth view: the colour stands in (the plain pass reads no depth).
    VkImageView depth = in.depth_view ? in.depth_view : cur.view;
    VkDescriptorImageInfo ii[6]{};
    ii[1] = {VK_NULL_HANDLE, F.fsr_mv.view, VK_IMAGE_LAYOUT_GENERAL};
    ii[2] = {F.sampler, depth, VK_IMAGE_LAYOUT_GENERAL};
    ii[3] = {F.sampler, prev_depth ? prev_depth : depth, VK_IMAGE_LAYOUT_GENERAL};
    ii[4] = {F.sampler, cur.view, VK_IMAGE_LAYOUT_GENERAL};
    ii[5] = {F.sampler, prev.view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wr[6]{};
    for (int i = 0; i < 6; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = (uint32_t)i;
        wr[i].descriptorCount = 1;
        wr[i].descriptorType = i == 0   ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                               : i == 1 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                        : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        if (i == 0)
            wr[i].pBufferInfo = &bi;
        else
            wr[i].pImageInfo = &ii[i];
    }
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.olayout, 0, 6, wr);
    struct {
        float size[4];
        int32_t grid[4];
        float jitter[4];
        float m[16];
        float mode[4];
    } pc{};
    static_assert(sizeof pc == 128, "the pass's constants");
    pc.size[0] = (float)gw;
    pc.size[1] = (float)gh;
    pc.size[2] = (float)w;
    pc.size[3] = (float)h;
    pc.grid[0] = (int32_t)F.of_result.wblocks;
    pc.grid[1] = (int32_t)F.of_result.hblocks;
    pc.grid[2] = (int32_t)F.of_result.grid;
    pc.grid[3] = refine;
    // Vectors at the picture's size sit on its own pixels: no render jitter.
    if (!display && rt_knob_now(F.nvof_jitter)) {
        pc.jitter[0] = in.jx;
        pc.jitter[1] = in.jy;
    }
    for (int i = 0; i < 16; i++)
        pc.m[i] = (float)in.m[i];
    pc.mode[0] = (float)mode;
    pc.mode[1] = in.near_;
    pc.mode[2] = in.far_;
    pc.mode[3] = 0.02f;
    rc_vkCmdPushConstants(cb, F.olayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 128, &pc);
    rc_vkCmdDispatch(cb, div_up(gw, 8), div_up(gh, 8), 1);
    mem_barrier(cb);
    if (keep)
        keep_depth(c, cb, in);
    else
        F.pd_ok = 0;
    if (!F.of_mv_logged) {
        F.of_mv_logged = 1;
        rt_log("vk: FSR motion from hardware optical flow, %ux%u cells of %u pixels", F.of_result.wblocks,
               F.of_result.hblocks, F.of_result.grid);
    }
    return true;
}

// The GPU's optical-flow engine serves FSR 3.1's motion: on a device with
// the flow and a frame-generation queue of its own, while its knob is on.
bool hw_flow_wanted(VkCtx* c, VkCommandBuffer cb, VkCommandBuffer X)
{
    return !F.of_off && F.split && X != cb && c->has_oflow && c->of_queue && rt_knob_now(F.nvof);
}

// FSR 3.1's motion from the GPU's optical-flow engine: the pair's luminance
// goes into the copy buffer X and the flow's work is prepared; the
// generation's submission sends it after the copies and waits for it
// (vk_fg.cpp). The flow restarts without temporal hints unless this pair
// follows the last.
void hw_flow_prepare(VkCtx* c, VkCommandBuffer X, const FgImg& prev, const FgImg& cur, int w, int h,
                     uint64_t frame)
{
    F.of_active = 0;
    if (!vk_of_init(c->of_queue, c->of_family))
        return;
    // One vector buffer: the next flow may overwrite it only once the last
    // motion pass that read it is done. Copies waiting for the generation
    // before them (QELT_FG_XWAIT) order this already; else it is waited for.
    if (!F.xwait && F.of_mv_done) {
        VkSemaphoreWaitInfo wi{};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &F.fsem;
        wi.pValues = &F.of_mv_done;
        const uint64_t bound = vk_fg_wait_ns_seam ? vk_fg_wait_ns_seam : 5000000000ull;
        if (vkWaitSemaphores(c->device, &wi, bound) != VK_SUCCESS) {
            if (!F.of_wait_logged) {
                F.of_wait_logged = 1;
                rt_log("vk: frame generation: the last FSR motion pass did not finish; the hardware flow skips "
                       "this pair");
            }
            return;
        }
    }
    int reset = !(F.of_last_frame && F.of_last_frame + 1 == frame);
    F.of_active = vk_of_prepare(X, prev.view, cur.view, (uint32_t)w, (uint32_t)h, reset, &F.of_result);
    if (F.of_active)
        F.of_last_frame = frame;
}

// FSR 3.1's motion from the own flow into fsr_mv (render size, GENERAL):
// the flow's final vectors fl[5] over the pair pic[prev] -> pic[cur]
// (w x h) compete with the inputs' own vectors per render pixel
// (shaders/fg_fsr_mv.comp). The flow passes must be recorded before it.
// False without the pipeline or the game's vectors.
bool fsr_motion_pass(VkCommandBuffer cb, const VkTmpFgInputs& in, int w, int h)
{
    if (!F.fsr_mvp || !in.mv_view)
        return false;
    const FgImg& cur = F.pic[F.cur];
    const FgImg& prev = F.pic[F.cur ^ 1];
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.fsr_mvp);
    VkDescriptorImageInfo ii[6]{};
    ii[0] = {F.sampler, cur.view, VK_IMAGE_LAYOUT_GENERAL};
    ii[1] = {F.sampler, prev.view, VK_IMAGE_LAYOUT_GENERAL};
    // No depth: the picture stands in (read only with the still flag).
    ii[2] = {F.sampler, in.depth_view ? in.depth_view : cur.view, VK_IMAGE_LAYOUT_GENERAL};
    ii[3] = {F.sampler, in.mv_view, VK_IMAGE_LAYOUT_GENERAL};
    ii[4] = {F.sampler, F.fl[5].view, VK_IMAGE_LAYOUT_GENERAL};
    ii[5] = {VK_NULL_HANDLE, F.fsr_mv.view, VK_IMAGE_LAYOUT_GENERAL};
    push_images(cb, F.fsr_layout, ii, 6, 5);
    const unsigned gw = div_up((unsigned)w, 16), gh = div_up((unsigned)h, 16);
    const float pc[8] = {(float)in.w, (float)in.h, (float)w, (float)h, (float)gw, (float)gh,
                         rt_knob_now(F.still_mv) ? 1.0f : 0.0f, 0.0f};
    rc_vkCmdPushConstants(cb, F.fsr_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    rc_vkCmdDispatch(cb, div_up(in.w, 8), div_up(in.h, 8), 1);
    mem_barrier(cb);
    return true;
}

// Zero vectors for FSR 3.1: fsr_mv (GENERAL) cleared to 0.
void fsr_zero_mv(VkCommandBuffer cb)
{
    VkClearColorValue z{};
    VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(cb, F.fsr_mv.img, VK_IMAGE_LAYOUT_GENERAL, &z, 1, &r);
    mem_barrier(cb);
}

// FSR 3.1's inputs of this generation and how its vectors are prepared,
// settled before the early flow (fg_record).
struct FsrPrep {
    bool have_in;     // the inputs of this game frame exist
    VkTmpFgInputs in;
    bool hw;          // the hardware flow serves
    bool display;     // vectors at the picture's size (hardware flow only)
    bool zero;        // zero vectors
    bool flow;        // the own flow's vectors
    bool preparable;  // fsr_mv is made, in GENERAL, for this generation
    bool early;       // the flow passes ran before the provider
};

// A provider engine (1 DLSS Frame Generation, 2 FSR 3.1) for n made
// pictures of this game frame: the picture without the HUD when the game
// gave one for this frame, the engine's call, the HUD put back. An HDR game
// picture is kept in its own format (the made pictures then are too). The
// number of pictures made, their images in outs (0: the caller's own flow
// takes over); *game the game picture to present after them.
int provider(VkCtx* c, VkCommandBuffer cb, VkCommandBuffer X, VkImage src, int sw, int sh, int x, int y, int w,
             int h, int engine, int n, const FsrPrep& fp, VkImage* made_out, VkImage* game_out)
{
    const uint64_t frame = vk_fg_game_frame;
    const VkFormat sfmt = vk_fg_src_format;
    bool use_h = hdr_format(sfmt) && hdr_set(c, X, w, h, sfmt);
    if (use_h) {
        mem_barrier(X);
        blit_crop(X, src, x, y, w, h, F.hpic.img);
        mem_barrier(X);
        if (X != cb)
            mem_barrier(cb);
    }
    const VkFormat pf = use_h ? sfmt : VK_FORMAT_R8G8B8A8_UNORM;
    FgImg& cur = use_h ? F.hpic : F.pic[F.cur];
    FgImg& prev = use_h ? F.hpicp : F.pic[F.cur ^ 1];
    VkTmpPic hp{};
    bool with_hl = vk_hook(vk_device_hooks.tmp_fg_hudless, frame, &hp) && hp.img && hp.w == (uint32_t)sw &&
                   hp.h == (uint32_t)sh && hp.fmt == sfmt && (use_h || hudless_pair(c, X));
    FgImg& H = use_h ? F.hhl : F.hl;
    FgImg& Hp = use_h ? F.hhlp : F.hlp;
    bool own_hud = with_hl && !vk_fg_hud_engine_live() && fg_hud_init(c);
    VkTmpPic game{cur.img, cur.view, pf, (uint32_t)w, (uint32_t)h};
    VkTmpPic hl{H.img, H.view, pf, (uint32_t)w, (uint32_t)h};
    F.hl_last = 0;
    F.hl_dump = VK_NULL_HANDLE;
    if (with_hl) {
        mem_barrier(X);
        blit_crop(X, hp.img, x, y, w, h, H.img);
        mem_barrier(X);
        if (X != cb)
            mem_barrier(cb);
        F.hl_given += 1;
        F.hl_last = 1;
        F.hl_dump = H.img;
    } else {
        F.hl_missing += 1;
    }
    FgImg* mades = use_h ? F.hmade : F.made;
    VkTmpPic outs[3];
    for (int i = 0; i < 3; i++)
        outs[i] = {mades[i].img, mades[i].view, pf, (uint32_t)w, (uint32_t)h};
    // With our HUD pass the engine works on the picture without the HUD
    // alone; else it gets the game's picture and the HUD-less one beside it.
    const VkTmpPic* bb = own_hud ? &hl : &game;
    const VkTmpPic* beside = with_hl && !own_hud ? &hl : nullptr;
    // FSR 3.1's inputs of this game frame (fetched by fg_record) and their
    // motion vectors, the first that applies: zero vectors; the hardware
    // flow's (the flow over the pair, then its motion pass into fsr_mv);
    // the own flow's (its passes ran early). Else the game's vectors stay.
    const VkTmpFgInputs& in = fp.in;
    const bool have_in = fp.have_in;
    F.of_mv_reads = 0;
    bool mine = false;
    // The last generation's inputs, when of the frame before: the previous
    // depth once the replay no longer holds that frame.
    const VkTmpFgInputs* cached = F.of_prev_ok && have_in && F.of_prev.frame + 1 == in.frame ? &F.of_prev : nullptr;
    const bool display = fp.display;
    if (fp.zero && fp.preparable) {
        fsr_zero_mv(cb);
        mine = true;
    } else if (fp.hw && fp.preparable && !in.reset) {
        hw_flow_prepare(c, X, prev, cur, w, h, frame);
        if (F.of_active && of_motion_pass(c, cb, in, cached, prev, cur, w, h, display))
            F.of_mv_reads = 1;
        mine = F.of_mv_reads != 0;
    } else if (fp.flow && fp.preparable && !in.reset && fp.early && fsr_motion_pass(cb, in, w, h)) {
        mine = true;
    }
    F.mv_display = display && F.of_mv_reads;
    if (have_in && (!display || F.of_mv_reads)) {
        F.sdk_inputs = in;
        F.sdk_game_mv = in.mv;
        F.sdk_game_mv_view = in.mv_view;
        if (mine) {
            F.sdk_inputs.mv = F.fsr_mv.img;
            F.sdk_inputs.mv_view = F.fsr_mv.view;
        }
        // FSR 3.1's frame generation: makes nothing in this program, though
        // it is handed its inputs as a provider would be.
        VkTmpPic out0 = outs[0];
        VkTmpPic bb_pic = *bb, hl_pic = beside ? *beside : VkTmpPic{};
        (void)vk_hook(vk_device_hooks.tmp_ffx_fg, cb, &F.sdk_inputs, &bb_pic, beside ? &hl_pic : nullptr, &out0);
    } else if (engine == 2) {
        // No inputs of this frame, or vectors at the picture's size were
        // asked for and the hardware flow made none (the game's are of the
        // render size): nothing is handed over, and none are kept (the last
        // ones' images may be gone).
        F.sdk_inputs = VkTmpFgInputs{};
        F.sdk_game_mv = VK_NULL_HANDLE;
        F.sdk_game_mv_view = VK_NULL_HANDLE;
    }
    if (have_in) {
        F.of_prev = in;
        F.of_prev_ok = 1;
    }
    int made = engine == 1 ? vk_hook(vk_device_hooks.tmp_dlssg, cb, frame, bb, beside, outs, n) : 0;
    made = made < 0 ? 0 : made > n ? n : made;
    if (made == 0) {
        // The own flow takes over in 8 bits: a HUD-less picture of the HDR
        // set is no 8-bit picture for the capture.
        if (use_h) {
            F.hl_last = 0;
            F.hl_dump = VK_NULL_HANDLE;
        }
        return 0;
    }
    if (F.engine_logged != engine) {
        F.engine_logged = engine;
        rt_log("vk: frame generation by %s", engine_name(engine));
    }
    mem_barrier(cb);
    if (own_hud) {
        // The previous pair counts when it was kept in the format used now.
        int prev_ok = F.hl_okp && F.have_prev && (F.hp_okp == (use_h ? 1 : 0));
        int mode = sfmt == VK_FORMAT_A2B10G10R10_UNORM_PACK32 && use_h ? 1 : use_h ? 2 : 0;
        for (int i = 0; i < made; i++)
            fg_hud_record(cb, cur, H, prev, Hp, mades[i], mode, prev_ok, w, h);
        F.hud_frames += 1;
    }
    for (int i = 0; i < made; i++)
        made_out[i] = mades[i].img;
    *game_out = cur.img;
    vk_fg_out_format = pf;
    if (use_h) {
        FgImg t = F.hpic;
        F.hpic = F.hpicp;
        F.hpicp = t;
    }
    if (with_hl) {
        FgImg t = H;
        H = Hp;
        Hp = t;
    }
    F.hl_okp = with_hl ? 1 : 0;
    F.hp_okp = use_h ? 1 : 0;
    return made;
}

// A pushed set of n bindings of the given types, and its pipeline layout
// with pc bytes of constants.
bool push_layout_of(VkCtx* c, const VkDescriptorType* types, uint32_t n, uint32_t pc, VkDescriptorSetLayout* dsl,
                    VkPipelineLayout* layout)
{
    VkDescriptorSetLayoutBinding b[8]{};
    for (uint32_t i = 0; i < n; i++) {
        b[i].binding = i;
        b[i].descriptorType = types[i];
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    di.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    di.bindingCount = n;
    di.pBindings = b;
    VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, pc};
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = dsl;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &pr;
    return vkCreateDescriptorSetLayout(c->device, &di, nullptr, dsl) == VK_SUCCESS &&
           vkCreatePipelineLayout(c->device, &li, nullptr, layout) == VK_SUCCESS;
}

// Destroys a pass's pipeline, pipeline layout and set layout (those made).
void drop_pass(VkCtx* c, VkPipeline* pipe, VkPipelineLayout* layout, VkDescriptorSetLayout* dsl)
{
    if (*pipe)
        vkDestroyPipeline(c->device, *pipe, nullptr);
    if (*layout)
        vkDestroyPipelineLayout(c->device, *layout, nullptr);
    if (*dsl)
        vkDestroyDescriptorSetLayout(c->device, *dsl, nullptr);
    *pipe = VK_NULL_HANDLE;
    *layout = VK_NULL_HANDLE;
    *dsl = VK_NULL_HANDLE;
}

// A pushed set of n bindings, the last a storage image and the others
// sampled pictures, and its pipeline layout with 16 bytes of constants.
bool push_layout(VkCtx* c, uint32_t n, VkDescriptorSetLayout* dsl, VkPipelineLayout* layout)
{
    VkDescriptorType t[8];
    for (uint32_t i = 0; i < n; i++)
        t[i] = i + 1 < n ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    return push_layout_of(c, t, n, 16, dsl, layout);
}

}  // namespace

bool fg_format_has(VkCtx* c, VkFormat f, VkFormatFeatureFlags need)
{
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(c->phys, f, &p);
    return (p.optimalTilingFeatures & need) == need;
}

bool fg_flow_init(VkCtx* c)
{
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (!push_layout(c, 4, &F.dsl, &F.layout) || vkCreateSampler(c->device, &si, nullptr, &F.sampler) != VK_SUCCESS)
        return false;
    // Per level: pixels per vector, half patch, search radius, prior,
    // sample step, sub-pixel fit, prior shift.
    static const int kCoarse[7] = {2, 4, 8, 0, 1, 0, 0};
    static const int kFine[7] = {4, 4, 3, 1, 1, 0, 1};
    static const int kFull[7] = {16, 4, 2, 1, 2, 1, 0};
    F.luma = vk_compute_pipeline(c->device, F.layout, fg_luma_comp, sizeof fg_luma_comp);
    F.coarse = flow_pipeline(c, kCoarse);
    F.fine = flow_pipeline(c, kFine);
    F.full = flow_pipeline(c, kFull);
    F.median = vk_compute_pipeline(c->device, F.layout, fg_median_comp, sizeof fg_median_comp);
    F.synth = vk_compute_pipeline(c->device, F.layout, fg_synth_comp, sizeof fg_synth_comp);
    if (!(F.luma && F.coarse && F.fine && F.full && F.median && F.synth))
        return false;
    // FSR 3.1's motion from the own flow: five sampled pictures and fsr_mv,
    // 32 bytes of constants. Without it the game's vectors stay.
    VkDescriptorType t[6];
    for (int i = 0; i < 6; i++)
        t[i] = i < 5 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    if (push_layout_of(c, t, 6, 32, &F.fsr_dsl, &F.fsr_layout))
        F.fsr_mvp = vk_compute_pipeline(c->device, F.fsr_layout, fg_fsr_mv_comp, sizeof fg_fsr_mv_comp);
    if (!F.fsr_mvp)
        rt_log("vk: frame generation: FSR 3.1's motion pipeline could not be created; its frames use the game's "
               "vectors");
    return true;
}

bool fg_hud_init(VkCtx* c)
{
    if (F.hud_tried)
        return F.hud != VK_NULL_HANDLE;
    F.hud_tried = 1;
    if (push_layout(c, 6, &F.hdsl, &F.hlayout))
        F.hud = vk_compute_pipeline(c->device, F.hlayout, fg_hud_comp, sizeof fg_hud_comp);
    if (!F.hud)
        rt_log("vk: frame generation: the HUD pass could not be set up: the engine takes the HUD apart itself");
    rt_log("vk: frame generation: the game's HUD over the made frames %s",
           F.hud ? "(fg_hud.comp)" : "could not be set up");
    return F.hud != VK_NULL_HANDLE;
}

void fg_hud_record(VkCommandBuffer cb, const FgImg& s, const FgImg& g, const FgImg& sp, const FgImg& gp,
                   const FgImg& made, int mode, int prev_ok, int w, int h)
{
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.hud);
    const FgImg* in[5] = {&s, &g, &sp, &gp, &made};
    VkDescriptorImageInfo ii[6]{};
    for (int i = 0; i < 6; i++)
        ii[i] = {i < 5 ? F.sampler : VK_NULL_HANDLE, (i < 5 ? in[i] : &made)->view, VK_IMAGE_LAYOUT_GENERAL};
    push_images(cb, F.hlayout, ii, 6, 5);
    const int pc[4] = {mode, prev_ok, w, h};
    rc_vkCmdPushConstants(cb, F.hlayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 16, pc);
    rc_vkCmdDispatch(cb, div_up((unsigned)w, 8), div_up((unsigned)h, 8), 1);
    mem_barrier(cb);
}

void fg_flow_release(VkCtx* c)
{
    free_images(c);
    VkPipeline* ps[] = {&F.luma, &F.coarse, &F.fine, &F.full, &F.median, &F.synth};
    for (VkPipeline* p : ps) {
        if (*p)
            vkDestroyPipeline(c->device, *p, nullptr);
        *p = VK_NULL_HANDLE;
    }
    if (F.sampler) {
        note_destroyed((uint64_t)F.sampler);
        vkDestroySampler(c->device, F.sampler, nullptr);
    }
    if (F.layout)
        vkDestroyPipelineLayout(c->device, F.layout, nullptr);
    if (F.dsl)
        vkDestroyDescriptorSetLayout(c->device, F.dsl, nullptr);
    img_drop(c, F.fsr_mv);
    F.mv_w = F.mv_h = 0;
    img_drop(c, F.pdepth);
    F.pd_w = F.pd_h = F.pd_ok = 0;
    F.pd_fmt = VK_FORMAT_UNDEFINED;
    drop_pass(c, &F.of_mv, &F.olayout, &F.odsl);
    F.of_mv_tried = 0;
    drop_pass(c, &F.fsr_mvp, &F.fsr_layout, &F.fsr_dsl);
    drop_pass(c, &F.hud, &F.hlayout, &F.hdsl);
    F.hud_tried = 0;
    F.sampler = VK_NULL_HANDLE;
    F.layout = VK_NULL_HANDLE;
    F.dsl = VK_NULL_HANDLE;
}

int fg_record(VkCommandBuffer cb, VkImage src, int sw, int sh, const int* crop, int made, int fallback_made,
              VkImage* out, int* ow, int* oh)
{
    VkCtx* c = vk_ctx();
    if (!c || !fg_init(c))
        return 0;
    int x = 0, y = 0, w = sw, h = sh;
    if (crop && crop[2] > 0 && crop[3] > 0) {
        x = crop[0] > 0 ? crop[0] : 0;
        y = crop[1] > 0 ? crop[1] : 0;
        w = crop[2] < sw - x ? crop[2] : sw - x;
        h = crop[3] < sh - y ? crop[3] : sh - y;
    }
    if (w <= 0 || h <= 0 || !ensure_images(c, w, h))
        return 0;
    F.hl_last = 0;
    F.hl_dump = VK_NULL_HANDLE;
    F.of_active = 0;
    F.of_mv_reads = 0;
    F.reads_ring = 0;
    int n = F.have_prev ? (made < 3 ? made : 3) : 0;
    int fallback = F.have_prev ? (fallback_made < 3 ? fallback_made : 3) : 0;
    n = n < 0 ? 0 : n;
    fallback = fallback < 0 ? 0 : fallback;
    VkCommandBuffer X = F.rec_x ? F.rec_x : cb;

    if (F.fresh) {
        FgImg* all[kImages];
        int k = all_images(all);
        for (int i = 0; i < k; i++)
            vk_cmd_image_barrier_general(X, all[i]->img, VK_IMAGE_LAYOUT_UNDEFINED,
                                         VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                         VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        F.luma_ok[0] = F.luma_ok[1] = 0;
        F.fresh = 0;
    }
    mem_barrier(X);
    vk_cmd_image_barrier_general(X, src, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT,
                                 VK_ACCESS_2_TRANSFER_READ_BIT);
    VkImageBlit bl{};
    bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bl.srcOffsets[0] = {x, y, 0};
    bl.srcOffsets[1] = {x + w, y + h, 1};
    bl.dstSubresource = bl.srcSubresource;
    bl.dstOffsets[1] = {w, h, 1};
    rc_vkCmdBlitImage(X, src, VK_IMAGE_LAYOUT_GENERAL, F.pic[F.cur].img, VK_IMAGE_LAYOUT_GENERAL, 1, &bl,
                      VK_FILTER_NEAREST);
    vk_cmd_image_barrier_general(X, src, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_BLIT_BIT, 0,
                                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
    mem_barrier(X);
    if (X != cb)
        mem_barrier(cb);
    F.luma_ok[F.cur] = 0;
    vk_fg_out_format = VK_FORMAT_R8G8B8A8_UNORM;

    int o = n;
    if (F.test_copy && n > 0) {
        for (int i = 0; i < n; i++) {
            VkImageCopy cp{};
            cp.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            cp.dstSubresource = cp.srcSubresource;
            cp.extent = {(uint32_t)w, (uint32_t)h, 1};
            rc_vkCmdCopyImage(cb, F.pic[F.cur].img, VK_IMAGE_LAYOUT_GENERAL, F.made[i].img, VK_IMAGE_LAYOUT_GENERAL,
                              1, &cp);
        }
        mem_barrier(cb);
    } else {
        int engine = vk_fg_engine_live();
        FsrPrep fp{};
        if (engine == 2 && n > 0) {
            // FSR 3.1's vectors: the inputs fetched, fsr_mv made when some
            // way of preparing them is wanted (zero vectors also on a reset).
            fp.have_in = vk_hook(vk_device_hooks.tmp_fg_inputs, vk_fg_game_frame, &fp.in) != 0;
            fp.hw = hw_flow_wanted(c, cb, X);
            fp.display = fp.hw && rt_knob_now(F.display_mv);
            fp.zero = rt_knob_now(F.zero_mv) != 0;
            fp.flow = rt_knob_now(F.flow_mv) != 0;
            if ((fp.hw || fp.zero || fp.flow) && fp.have_in && (!fp.in.reset || fp.zero) && fp.in.w && fp.in.h)
                fp.preparable = fsr_mv_image(c, cb, fp.display ? (uint32_t)w : fp.in.w,
                                             fp.display ? (uint32_t)h : fp.in.h);
            // The own flow's vectors need the flow now, before the hand-over.
            if (fp.preparable && !fp.zero && !fp.hw) {
                luma_pyramid(cb, F.cur);
                luma_pyramid(cb, F.cur ^ 1);
                flow_passes(cb);
                fp.early = true;
            }
        }
        if (engine != 0 && n > 0) {
            // The engines read this frame's upscaler inputs on cb.
            F.reads_ring = 1;
            int got = provider(c, cb, X, src, sw, sh, x, y, w, h, engine, n, fp, out, &out[n]);
            if (got > 0) {
                out[got] = out[n];
                *ow = w;
                *oh = h;
                F.have_prev = 1;
                F.cur ^= 1;
                return got + 1;
            }
            // FSR 3.1's hand-over makes nothing in this program: the own
            // flow makes the fallback count, as it does when DLSS Frame
            // Generation made none.
            o = fallback;
            if (fallback > 0 && !F.fallback_logged) {
                F.fallback_logged = 1;
                rt_log("vk: %s made no frame; the native flow falls back to %dx", engine_name(engine), fallback + 1);
            }
        }
        luma_pyramid(cb, F.cur);
        if (o > 0) {
            luma_pyramid(cb, F.cur ^ 1);
            if (!fp.early)
                flow_passes(cb);
            synthesis(cb, o);
        }
    }
    for (int i = 0; i < o; i++)
        out[i] = F.made[i].img;
    out[o] = F.pic[F.cur].img;
    *ow = w;
    *oh = h;
    F.have_prev = 1;
    F.cur ^= 1;
    F.hl_okp = F.hp_okp = 0;
    return o + 1;
}

int vk_fg_record(VkCommandBuffer cb, VkImage src, int sw, int sh, const int* crop, int made, VkImage* out, int* ow,
                 int* oh)
{
    return fg_record(cb, src, sw, sh, crop, made, made, out, ow, oh);
}

void fg_synth_record(VkCommandBuffer cb, int o)
{
    // The last recording swapped the slots: its pair is the other way round.
    F.cur ^= 1;
    synthesis(cb, o);
    F.cur ^= 1;
}

VkImage vk_fg_flow(int level, unsigned* gw, unsigned* gh)
{
    if (level < 0 || level > 5 || !F.w)
        return VK_NULL_HANDLE;
    unsigned w = div_up((unsigned)F.w, 16), h = div_up((unsigned)F.h, 16);
    *gw = level < 2 ? div_up(w, 2) : w;
    *gh = level < 2 ? div_up(h, 2) : h;
    return F.fl[level].img;
}

// Render targets of a pass: the SET_RT targets resolved into attachments, their views, and the render-target history.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "platform/platform.h"

// The upscaler may put its own output image in place of a pass target (1 when it did).

namespace {

// One view of the thread's own list: views of images that have no texture
// record (put in by the upscaler), destroyed at the submission's fence.
struct ViewEnt {
    VkImage image;
    VkFormat format;
    VkImageViewType type;
    VkImageAspectFlags aspect;
    // Every field before the view itself forms the lookup key that view_of compares, so a change
    // to any one of them means a new view.
    uint32_t level, base, layers;
    VkImageView view;
};
// A self-contained copy of the view handles, allocated in one block with its array. It lets the
// deferred destruction run without touching the exec's own list, which is refilled in the
// meantime.
struct ViewList {
    int n;
    VkImageView v[];
};

// ---- the render-target history ----
struct TargetFrames {
    // Image, level and layer identify the target that owns the slot; last and prev are the two
    // latest distinct frame stamps noted for it, with 0 meaning none.
    VkImage image;
    uint32_t level, layer;
    uint64_t last, prev;
};
// A direct-mapped table with no probing: two targets that hash to the same slot evict each other,
// and the one that lost its entry simply reads as never seen.
TargetFrames tfr[1024];
PlatMutex tfr_lock;

uint32_t tfr_slot(VkImage image, uint32_t level, uint32_t layer)
{
    // The multiplication spreads the mixed key into the high bits and the shift keeps the top 10
    // of 64, so the result is 0 to 1023 and fits tfr without a range check. A change of the table
    // size needs a change of the shift.
    uint64_t k = ((uint64_t)level << 56) ^ (uint64_t)(uintptr_t)image ^ ((uint64_t)layer << 40);
    return (uint32_t)((k * 0x9e3779b97f4a7c15ull) >> 54);
}

// The added 1 keeps stamps above zero even before the first counted frame, because the history
// uses 0 for "no entry".
uint64_t stamp_now(void) { return gfx_counters.frames.load(std::memory_order_relaxed) + 1; }

// ---- refused targets, logged once per combination ----
struct Refused {
    // All fields are four bytes wide, so the struct has no padding and refuse can compare entries
    // with memcmp. A field of another size could bring in padding and break that match.
    int format, target;
    uint32_t w, h;
    int reason;
};
Refused seen[32];
std::atomic<int> nseen{0};
PlatMutex seen_lock;

const char* const kReason[3] = {"no image", "image without the attachment usage", "image type"};

// Looks the combination up under seen_lock and logs after releasing it, so the lock is not held
// during output. reason indexes kReason: 0 no image, 1 missing usage, 2 wrong image type. img may
// be null, which is logged as usage 0 and type -1.
void refuse(const tex_t* t, const VkTexImage* img, int depth_slot, int reason)
{
    Refused r{t->d.format, t->d.target, t->d.width, t->d.height, reason};
    plat_mutex_lock(&seen_lock);
    int n = nseen.load(std::memory_order_relaxed);
    for (int i = 0; i < n; i++)
        if (!memcmp(&seen[i], &r, sizeof r)) {
            plat_mutex_unlock(&seen_lock);
            return;
        }
    // Once the table holds 32 combinations, new ones are dropped silently, which bounds both the
    // memory and the log.
    if (n >= 32) {
        plat_mutex_unlock(&seen_lock);
        return;
    }
    seen[n] = r;
    nseen.store(n + 1, std::memory_order_relaxed);
    plat_mutex_unlock(&seen_lock);
    rt_log("vk: render target format %#x target %d (%ux%u, %s) left out: %s (usage %#x, type %d)", (unsigned)r.format,
           r.target, r.w, r.h, depth_slot ? "depth" : "colour", kReason[reason], img ? (unsigned)img->usage : 0u,
           img ? (int)img->type : -1);
    if (reason == 1 && !depth_slot && img && img->type == VK_IMAGE_TYPE_3D)
        rt_log("vk: render target format %#x (%ux%u, 3D volume with %u levels) left out: RADV on GFX9 makes one "
               "without COLOR_ATTACHMENT (vk_tex_gfx9), the draw writes nothing",
               (unsigned)r.format, r.w, r.h, img->levels);
}

bool block_compressed(VkFormat f)
{
    // Two ranges are needed because the floating-point ASTC formats come from a later extension
    // and their enum values lie far from the other compressed formats.
    return (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK) ||
           (f >= VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK && f <= VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK);
}

// Whether the view's NVN format can serve as the attachment format of t.
int view_format(const tex_t* t, const view_t* view, int blocks, VkFormat* out)
{
    TexVkFormat tf, vf;
    // Both formats must map to exactly their ideal Vulkan format. With a substitute format the
    // bits in memory would differ from what the other format expects, so reinterpreting them would
    // give wrong pixels.
    if (!tex_vk_format(t->d.format, &tf) || !tex_vk_format(view->format, &vf))
        return 0;
    if (tf.vk != tf.ideal || vf.vk != vf.ideal || vf.depth || vf.stencil)
        return 0;
    int tbw = 0, tbh = 0, vbw = 0, vbh = 0;
    int tb = nvn_fmt_bpb(t->d.format, &tbw, &tbh), vb = nvn_fmt_bpb(view->format, &vbw, &vbh);
    // The view format must be uncompressed (1x1 blocks) and its block must be as large as the
    // texture's. With blocks set, the texture itself may be compressed: an 8-byte 4x4 block can
    // then be written as one 8-byte pixel.
    if (!tb || tb != vb || vbw != 1 || vbh != 1)
        return 0;
    if (!blocks && (tbw != 1 || tbh != 1))
        return 0;
    VkCtx* c = vk_ctx();
    if (!c || !c->phys)
        return 0;
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(c->phys, vf.vk, &p);
    if (!(p.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT))
        return 0;
    *out = vf.vk;
    return 1;
}

// Number of lines resolve_rt may still log about passes without attachments, shared by all
// threads.
std::atomic<int> pass_log_left{8};

void free_views(void* arg)
{
    ViewList* l = (ViewList*)arg;
    VkCtx* c = vk_ctx();
    for (int i = 0; i < l->n; i++) {
        // The two notifications come before the destruction, while the handle is still valid and
        // cannot have been given to a new view.
        vk_bl_view_gone(l->v[i]);
        vk_destroy_note((uint64_t)l->v[i]);
        if (c && c->device)
            vkDestroyImageView(c->device, l->v[i], nullptr);
    }
    free(l);
}

}  // namespace

// Derives a render area for a pass that has no attachment to take it from: the right and bottom
// edge of viewport 0, else of the scissor, else 1x1. Taking the larger of both edges handles
// flipped viewports: y 720 with height -720 gives max(0, 720) = 720.
void vk_exec_noatt_dims(VkExec* ex, uint32_t* w, uint32_t* h)
{
    double fw = 0, fh = 0;
    bool got = false;
    if (ex->has_vp) {
        const float* v = ex->vp[0];
        double x = v[0], y = v[1];
        double r = isnan(x) ? x + v[2] : fmax(x + v[2], x);
        double b = isnan(y) ? y + v[3] : fmax(y + v[3], y);
        r = ceil(r), b = ceil(b);
        // A NaN edge fails this comparison too, so such a viewport falls through to the scissor.
        if (r >= 1 && b >= 1)
            fw = r, fh = b, got = true;
    }
    if (!got && ex->has_scissor) {
        fw = (double)ex->scissor.x + ex->scissor.w;
        fh = (double)ex->scissor.y + ex->scissor.h;
    }
    // The negated test also sends NaN to 1, and the upper bound is applied before the cast, so the
    // conversion to uint32_t never sees a value out of range.
    auto clamp = [](double d) -> uint32_t { return !(d >= 1) ? 1u : d > 16384 ? 16384u : (uint32_t)d; };
    *w = clamp(fw);
    *h = clamp(fh);
}

// Fills out for one colour or depth target. out->image is set only at the very end, so a null
// image after the call means the target was left out, whatever the reason; callers test that field
// and nothing else. Bad targets are logged and skipped and do not stop the program.
void resolve_target(const tex_t* t, const view_t* view, int has_view, int depth_slot, VkExecTarget* out)
{
    *out = VkExecTarget{};
    out->tex = t;
    if (!t)
        return;
    const VkTexImage* img = vk_texture_get(t);
    if (!img || !img->image) {
        refuse(t, nullptr, depth_slot, 0);
        return;
    }
    VkImageUsageFlags need =
        depth_slot ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (!(img->usage & need)) {
        refuse(t, img, depth_slot, 1);
        return;
    }
    if (!(img->type == VK_IMAGE_TYPE_2D || (!depth_slot && img->type == VK_IMAGE_TYPE_3D))) {
        refuse(t, img, depth_slot, 2);
        return;
    }
    const view_t* v = has_view ? view : nullptr;

    // Level: the view's first level, less the top levels the image does not keep.
    uint32_t level = v && v->set_levels ? v->base_level : 0;
    // img describes just the levels that were kept, so the guest's level is shifted: with 2
    // dropped levels, level 3 becomes level 1, while level 1 has no storage here and the target is
    // left out.
    if (img->drop) {
        if (level < img->drop) {
            exec_warn_once(0, "render target level %u of a texture with %u top levels left out: left out", level,
                           (unsigned)img->drop);
            return;
        }
        level -= img->drop;
    }
    if (level >= img->levels) {
        exec_warn_once(0, "render target level %u of a %u-level texture: left out", level, img->levels);
        return;
    }

    // Layers: a 3D colour image offers its slices at that level.
    bool is3d = !depth_slot && img->type == VK_IMAGE_TYPE_3D;
    // The depth of a volume shrinks with the level, unlike an array's layer count: 16 slices at
    // level 2 leave 4, and never fewer than 1.
    uint32_t total = is3d ? (img->depth >> level ? img->depth >> level : 1) : img->layers;
    uint32_t first = 0, count = total;
    if (v && v->set_layers) {
        first = v->min_layer;
        // A layer count of 0 means all layers from the first on. With 6 layers and first 4, a
        // count of 0 gives 2, and a count of 8 is cut to 2 below. Testing first against total
        // beforehand keeps the unsigned subtraction from wrapping.
        count = first < total ? (v->nlayers ? v->nlayers : total - first) : 0;
        if (first >= total || count == 0) {
            exec_warn_once(1, "render target layer %u of a %u-layer texture: left out", first, total);
            return;
        }
        if (count > total - first)
            count = total - first;
    }

    uint32_t w = img->width >> level ? img->width >> level : 1;
    uint32_t h = img->height >> level ? img->height >> level : 1;
    int nvn_format = t->d.format;
    VkFormat format = img->format;
    uint8_t blocks = 0;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;

    if (depth_slot) {
        aspect = img->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
        if (!aspect)
            return;
    } else if (block_compressed(img->format) && img->block_views) {
        // A compressed format cannot be a colour attachment, so the target needs an uncompressed
        // view of equal block size; without one it is left out.
        VkFormat vf;
        if (!(v && v->set_format && view_format(t, v, 1, &vf))) {
            exec_warn_once(3, "render target format %#x (%ux%u) through view format %#x: no block view, left out",
                           (unsigned)t->d.format, t->d.width, t->d.height, v && v->set_format ? v->format : 0u);
            return;
        }
        // Vulkan generally limits an uncompressed view of a compressed image to a single level and
        // layer, hence the cut to one.
        if (count > 1) {
            exec_warn_once(4, "render target format %#x: block view of %u layers, first layer only",
                           (unsigned)t->d.format, count);
            count = 1;
        }
        format = vf;
        nvn_format = v->format;
        blocks = 1;
        // The attachment size is counted in blocks from here on, rounded up so that a partial
        // block at the edge still counts: 10 texels give 3.
        w = (w + 3) / 4;
        h = (h + 3) / 4;
    } else {
        TexVkFormat tf;
        // When the image was created in the sRGB twin of the texture's format, the attachment
        // starts from the texture's own format, so writes get the encoding the texture asks for.
        if (tex_vk_format(t->d.format, &tf) && tf.vk && tf.vk != img->format && vk_srgb_twin(img->format) == tf.vk)
            format = tf.vk;
        if (v && v->set_format && v->format != (uint32_t)t->d.format) {
            VkFormat vf;
            if (view_format(t, v, 0, &vf)) {
                format = vf;
                nvn_format = v->format;
            } else {
                exec_warn_once(2, "render target view format %#x of a format %#x texture: texture format used",
                               (unsigned)v->format, (unsigned)t->d.format);
            }
        }
        // The attachment view is made in the format the image allows (an image
        // made with a list of view formats keeps to it): the pass and the
        // pipeline take that same format.
        VkFormat allowed = vk_texture_view_format(img, format);
        // If the image forces another format, the view's NVN format no longer describes the
        // attachment, so the pipeline key falls back to the texture's.
        if (allowed != format) {
            format = allowed;
            nvn_format = t->d.format;
        }
    }

    out->image = img->image;
    out->format = format;
    out->view_type = count > 1 && !blocks ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    out->aspect = aspect;
    out->level = level;
    out->base_layer = first;
    out->layers = count;
    out->is3d = is3d;
    out->blocks = blocks;
    out->width = w;
    out->height = h;
    out->samples = img->samples ? img->samples : 1;
    out->nvn_format = nvn_format;
    out->img = img;
}

// Resolves the bound targets once and derives from them the pass formats, size, layers and samples
// plus the matching pipeline fields. The result stays valid while rt_resolved is set, so code that
// changes the targets has to clear that flag.
void resolve_rt(VkExec* ex)
{
    if (ex->rt_resolved)
        return;
    // The target formats and samples are part of the pipeline state.
    int32_t fmts[8];
    // The old values are saved because the loop below overwrites them; comparing at the end tells
    // whether the pipeline state really changed.
    memcpy(fmts, ex->pipe.color_fmt, sizeof fmts);
    const int32_t depth_fmt = ex->pipe.depth_fmt;
    const uint8_t samples_was = ex->pipe.samples;
    const p_set_rt& rt = ex->rt;
    int n = rt.n < 0 ? 0 : rt.n > 8 ? 8 : rt.n;
    ex->pass_ncolor = (uint32_t)n;
    uint32_t w = UINT32_MAX, h = UINT32_MAX, layers = UINT32_MAX, samples = 0;
    bool any = false;
    // The pass covers the area and layers that all bound targets share: 1280x720 together with
    // 640x960 gives 640x720. The sample count comes from the first bound target, with colour slots
    // before depth.
    auto take = [&](const VkExecTarget& t) {
        if (!t.image)
            return;
        any = true;
        w = t.width < w ? t.width : w;
        h = t.height < h ? t.height : h;
        layers = t.layers < layers ? t.layers : layers;
        if (!samples)
            samples = t.samples;
    };
    // All eight slots are written, empty ones with an undefined format, so nothing stays over from
    // the previous targets. vk_tmp_target gets the target before its format and size are read, so
    // the pass is built from whatever it leaves there.
    for (int i = 0; i < 8; i++) {
        VkExecTarget* t = &ex->color[i];
        resolve_target(rt.color[i], &rt.cview[i], rt.has_cview[i], 0, t);
        vk_tmp_target(t);
        ex->pass_color[i] = t->image ? t->format : VK_FORMAT_UNDEFINED;
        ex->pipe.color_fmt[i] = t->image ? t->nvn_format : 0;
        take(*t);
    }
    VkExecTarget* d = &ex->depth;
    resolve_target(rt.depth, &rt.dview, rt.has_dview, 1, d);
    // Depth and stencil formats are set separately by aspect: a combined image fills both, a
    // depth-only image leaves stencil undefined.
    ex->pass_depth = d->image && (d->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? d->format : VK_FORMAT_UNDEFINED;
    ex->pass_stencil = d->image && (d->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) ? d->format : VK_FORMAT_UNDEFINED;
    ex->pipe.depth_fmt = d->image ? d->nvn_format : 0;
    take(*d);

    if (any) {
        ex->pass_noatt = 0;
        ex->pass_w = w;
        ex->pass_h = h;
        ex->pass_layers = layers;
    } else {
        ex->pass_noatt = 1;
        vk_exec_noatt_dims(ex, &ex->pass_w, &ex->pass_h);
        ex->pass_layers = 1;
        const float* v = ex->vp[0];
        // Logs only a viewport that differs from the derived area. The plain load keeps the
        // counter from sinking further on later passes, and the result of fetch_sub decides
        // between threads that passed the load together.
        if (ex->has_vp && !(v[0] == 0 && v[1] == 0 && v[2] == (float)ex->pass_w && v[3] == (float)ex->pass_h) &&
            pass_log_left.load(std::memory_order_relaxed) > 0 && pass_log_left.fetch_sub(1) > 0) {
            rt_log("vk_exec: pass without attachments %ux%u for viewport %g,%g %gx%g", ex->pass_w, ex->pass_h, v[0],
                   v[1], v[2], v[3]);
        }
    }
    ex->pass_samples = samples ? samples : 1;
    ex->pipe.samples = (uint8_t)ex->pass_samples;
    // The state change is announced only for a real difference, so rebinding targets of the same
    // formats and samples does not disturb the pipeline state.
    if (memcmp(fmts, ex->pipe.color_fmt, sizeof fmts) != 0 || depth_fmt != ex->pipe.depth_fmt ||
        samples_was != ex->pipe.samples)
        vk_exec_state_changed(ex);
    ex->rt_resolved = 1;
}

// Returns a view for a resolved target. An image that still belongs to its texture record gets its
// view through that record; any other image is looked up in the exec's own list and its view is
// created on a miss. Views from that list must not be used after the submission whose
// views_release hands them over. Failure to create one is fatal, so the result is not null.
VkImageView view_of(VkExec* ex, const VkExecTarget* t)
{
    if (t->img && t->image == t->img->image)
        return vk_exec_target_view_img(t->img, t->image, t->format, t->view_type, t->aspect, t->level, t->base_layer,
                                       t->layers, t->blocks);
    ViewEnt* list = (ViewEnt*)ex->views;
    for (int i = 0; i < ex->nviews; i++) {
        const ViewEnt& e = list[i];
        if (e.image == t->image && e.format == t->format && e.type == t->view_type && e.aspect == t->aspect &&
            e.level == t->level && e.base == t->base_layer && e.layers == t->layers)
            return e.view;
    }
    VkCtx* c = vk_ctx();
    VkImageViewUsageCreateInfo usage{};
    usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
    // A view inherits the image's usage by default. For a block view it is narrowed to colour
    // attachment, so the uncompressed format need not support the image's other uses.
    usage.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImageViewCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    ci.pNext = t->blocks ? &usage : nullptr;
    ci.image = t->image;
    ci.viewType = t->view_type;
    ci.format = t->format;
    ci.subresourceRange.aspectMask = t->aspect;
    ci.subresourceRange.baseMipLevel = t->level;
    ci.subresourceRange.levelCount = 1;
    ci.subresourceRange.baseArrayLayer = t->base_layer;
    ci.subresourceRange.layerCount = t->layers;
    VkImageView view = VK_NULL_HANDLE;
    if (!c || vkCreateImageView(c->device, &ci, nullptr, &view) != VK_SUCCESS)
        rt_fatal("vk: render target view (format %d, %ux%u) could not be created", (int)t->format, t->width,
                 t->height);
    if (ex->nviews == ex->cap_views) {
        // Capacity goes 16, 32, 64 and so on, which keeps the number of reallocations low.
        int cap = ex->cap_views ? ex->cap_views * 2 : 16;
        void* p = realloc(ex->views, (size_t)cap * sizeof(ViewEnt));
        if (!p)
            rt_fatal("vk: out of memory");
        ex->views = p;
        ex->cap_views = cap;
        // realloc may have moved the array, so the local pointer must be renewed before the new
        // entry is stored.
        list = (ViewEnt*)p;
    }
    list[ex->nviews++] = ViewEnt{t->image, t->format, t->view_type, t->aspect, t->level, t->base_layer, t->layers, view};
    return view;
}

// Hands the views over for destruction once the submission's fence allows it, as the GPU may still
// use them. The entry array and its capacity stay with the exec for reuse.
void views_release(VkExec* ex)
{
    if (!ex->nviews)
        return;
    ViewList* l = (ViewList*)malloc(sizeof(ViewList) + (size_t)ex->nviews * sizeof(VkImageView));
    if (!l)
        rt_fatal("vk: out of memory");
    const ViewEnt* list = (const ViewEnt*)ex->views;
    l->n = ex->nviews;
    for (int i = 0; i < ex->nviews; i++)
        l->v[i] = list[i].view;
    // The deferred call is tied to the currently set fence, so that is switched to this exec's
    // fence for the one call and restored afterwards for other deferred work.
    uint64_t was = vk_mem_defer_fence(ex->fence);
    vk_defer_call(free_views, l);
    vk_mem_defer_fence(was);
    ex->nviews = 0;
}

// Records that the target was used in the frame of stamp. A slot held by another target is taken
// over with an empty prev.
void tfr_note(const VkExecTarget* t, uint64_t stamp)
{
    if (!t->image)
        return;
    TargetFrames& e = tfr[tfr_slot(t->image, t->level, t->base_layer)];
    plat_mutex_lock(&tfr_lock);
    if (e.image == t->image && e.level == t->level && e.layer == t->base_layer) {
        // Repeated use within one frame must not shift the history: stamps 7, 7, 8 leave last 8
        // and prev 7, not 7 and 7.
        if (stamp != e.last) {
            e.prev = e.last;
            e.last = stamp;
        }
    } else {
        e = TargetFrames{t->image, t->level, t->base_layer, stamp, 0};
    }
    plat_mutex_unlock(&tfr_lock);
}

namespace {
// The entry of t, or 0/0 when its slot holds another target. Takes tfr_lock shared.
void tfr_get(const VkExecTarget* t, uint64_t* last, uint64_t* prev)
{
    const TargetFrames& e = tfr[tfr_slot(t->image, t->level, t->base_layer)];
    plat_mutex_lock_shared(&tfr_lock);
    bool mine = t->image && e.image == t->image && e.level == t->level && e.layer == t->base_layer;
    *last = mine ? e.last : 0;
    *prev = mine ? e.prev : 0;
    plat_mutex_unlock_shared(&tfr_lock);
}
}  // namespace

// Tells whether the target was used in an earlier frame at most 16 stamps ago. Use in the current
// frame does not count: with stamp 20 and last 20, prev decides, so 4 is recent (distance 16) and
// 3 is not.
int tfr_recent(const VkExecTarget* t, uint64_t stamp)
{
    uint64_t last, prev;
    tfr_get(t, &last, &prev);
    uint64_t g = last == stamp ? prev : last;
    // The test g < stamp comes before the unsigned subtraction, which would otherwise wrap to a
    // huge distance.
    return g != 0 && g < stamp && stamp - g <= 16;
}

// With any set, one recent target is enough; otherwise all bound targets must be recent. A pass
// without targets gives 0 in both modes.
int vk_exec_targets_recent(VkExec* ex, int any)
{
    resolve_rt(ex);
    uint64_t s = stamp_now();
    int n = 0, recent = 0;
    for (int i = 0; i < 9; i++) {
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        if (!t->image)
            continue;
        n++;
        recent += tfr_recent(t, s);
    }
    return any ? recent > 0 : n > 0 && recent == n;
}

// Writes a one-line summary of the bound targets with their last two stamps. A buffer of zero size
// is left untouched; otherwise the text is terminated, even when cut short.
void vk_exec_targets_describe(VkExec* ex, char* buf, size_t cap)
{
    if (!cap)
        return;
    resolve_rt(ex);
    buf[0] = 0;
    size_t at = 0;
    for (int i = 0; i < 9; i++) {
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        if (!t->image)
            continue;
        uint64_t last, prev;
        tfr_get(t, &last, &prev);
        int k = snprintf(buf + at, cap - at, "%s%c%d fmt %d %ux%u L%u seen %llu/%llu", at ? "; " : "",
                         i < 8 ? 'c' : 'd', i < 8 ? i : 0, (int)t->format, t->width, t->height, t->base_layer,
                         (unsigned long long)last, (unsigned long long)prev);
        if (k < 0)
            break;
        // snprintf returns the length the full text would need, so at can pass cap when the text
        // is cut. Stopping there keeps cap - at from wrapping on the next round.
        at += (size_t)k;
        if (at >= cap)
            return;
    }
    if (!at)
        snprintf(buf, cap, "no targets");
}

// Feedback loops of draws: which attachments of the open pass a draw's
// fragment shader samples, the pass restarts the feedback mode asks for, and
// the marks on the images that put them into the feedback-loop layout (or
// keep them out of the depth-optimal one) in later passes. Also the sampled
// range of a texture handle, memoised per thread, which the pass-hazard
// check shares.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"

PhRange (*fbl_lookup_seam)(uint64_t h);

namespace {

constexpr uint32_t DEPTH_BIT = 1u << 8;

// What attached_as reads of one target.
struct Aim {
    VkImage image;
    uint32_t level, base_layer, layers, is3d;
};

// What the scan memo (ex->fb_*) was made from, beyond its own keys: the
// slots generation then, the slots its shader samples, and handles found to
// sample none of the targets in aim (direct-mapped, 0 empty). In step with
// ex's memo while every key matches it (only feedback_scan writes either,
// and a reset of ex's memo clears fb_fs). The thread's own.
constexpr int CLEAR_BITS = 6;
struct ScanFrom {
    const VkExec* ex;
    const void* fs;
    uint32_t serial, pass, slots;
    uint64_t used[3];
    uint64_t clear[1 << CLEAR_BITS];
    uint32_t ncolor;              // the targets clear was found against
    Aim aim[9];                   // colour 0..ncolor-1, then depth
};

// Fills the targets of ex's pass into ncolor and aim; 1 when they were
// those already there.
int aim_at(const VkExec* ex, uint32_t* ncolor, Aim* aim)
{
    const uint32_t nc = ex->pass_ncolor > 8 ? 8 : ex->pass_ncolor;
    int same = *ncolor == nc;
    *ncolor = nc;
    for (uint32_t i = 0; i <= nc; i++) {
        const VkExecTarget& t = i < nc ? ex->color[i] : ex->depth;
        const Aim a{t.image, t.level, t.base_layer, t.layers, t.is3d};
        same &= aim[i].image == a.image && aim[i].level == a.level && aim[i].base_layer == a.base_layer &&
                aim[i].layers == a.layers && aim[i].is3d == a.is3d;
        aim[i] = a;
    }
    return same;
}
constinit thread_local ScanFrom scan_from;

// One memo entry: the range a texture handle samples, valid while the slots
// generation (or else the slot's token) is unchanged.
struct FeedMemo {
    uint64_t h;                   // 0: empty
    uint64_t tok;
    uint32_t gen;
    PhRange r;
};
constexpr int FM_N = 8192;
constinit thread_local FeedMemo* feed_memo;

int memo_mode(void) { return vk_exec_knobs().tex_memo; }

FeedMemo* memo(void) { return vk_exec_thread_records(feed_memo, FM_N, "replay thread state"); }

int same_range(const PhRange& a, const PhRange& b)
{
    return a.image == b.image && a.l0 == b.l0 && a.l1 == b.l1 && a.a0 == b.a0 && a.a1 == b.a1 && a.bound == b.bound;
}

PhRange range_of(const VkTexImage* img, const view_t* vw, int hv)
{
    PhRange r{};
    if (!img || !img->image)
        return r;
    r.image = img->image;
    r.bound = img->bound;
    uint32_t first = 0, count = img->levels;
    if (vk_exec_view_levels(img, vw, hv, 0, 0, &first, &count)) {
        r.l0 = first;
        r.l1 = first + count;
    } else {
        r.l0 = 0;
        r.l1 = img->levels;
    }
    if (img->type == VK_IMAGE_TYPE_3D) {
        r.a0 = 0;
        r.a1 = 0xFFFFFFFFu;
        return r;
    }
    r.a0 = 0;
    r.a1 = img->layers;
    if (hv && vw->set_layers) {
        uint32_t a0 = vw->min_layer < img->layers ? vw->min_layer : img->layers;
        uint32_t a1 = vw->nlayers ? a0 + vw->nlayers : img->layers;
        r.a0 = a0;
        r.a1 = a1 < img->layers ? a1 : img->layers;
    }
    return r;
}

// Restarts the open pass: it ends, and begins again with the layouts the
// images' marks now ask for (a barrier in between unless nothing needs one).
void restart(VkExec* ex)
{
    vk_exec_pass_end(ex);
    vk_exec_pass_begin(ex);
}

uint32_t scan(VkExec* ex, const GfxShader* fs, int check)
{
    uint32_t m = 0;
    const GfxShaderRes* res = nullptr;
    int n = gfx_shader_resources(fs, 2, &res);
    for (int i = 0; i < n; i++) {
        if (res[i].slot < 0)
            continue;
        int cnt = res[i].count ? res[i].count : 1;
        for (int k = 0; k < cnt; k++) {
            int slot = res[i].slot + k;
            if (slot > 159)
                continue;
            uint64_t h = ex->tex[1][slot];
            if (!h)
                continue;
            PhRange r = feedback_range(h);
            if (check) {
                PhRange full = sampled_sub(h);
                if (!same_range(r, full))
                    rt_fatal("vk_exec: feedback memo of handle %#llx differs from a lookup", (unsigned long long)h);
            }
            m |= attached_as(ex, &r);
        }
    }
    return m;
}

}  // namespace

PhRange sampled_sub(uint64_t h)
{
    if (fbl_lookup_seam)
        return fbl_lookup_seam(h);
    int id = (int)(h & 0xfffff);
    view_t vw{};
    int hv = 0;
    const VkTexImage* img = nullptr;
    vk_texture_lock_shared();
    int ok = vk_texture_by_id_shared(id, &vw, &hv, &img);
    PhRange r{};
    if (ok)
        r = range_of(img, &vw, hv);
    vk_texture_unlock_shared();
    if (ok)
        return r;
    vk_texture_lock();
    vw = view_t{};
    hv = 0;
    img = vk_texture_by_id_locked(id, &vw, &hv);
    r = range_of(img, &vw, hv);
    vk_texture_unlock();
    return r;
}

PhRange feedback_range(uint64_t h)
{
    int mode = memo_mode();
    if (!mode)
        return sampled_sub(h);
    FeedMemo& e = memo()[(h * 0x9e3779b97f4a7c15ull) >> 51];
    if (e.h == h) {
        uint32_t gen = vk_texture_slots_gen();
        if (e.gen == gen)
            return e.r;
        uint64_t tok = vk_texture_slot_token((int)(h & 0xfffff));
        if (tok && tok == e.tok) {
            e.gen = gen;
            return e.r;
        }
    }
    uint32_t gen = vk_texture_slots_gen();
    uint64_t tok = vk_texture_slot_token((int)(h & 0xfffff));
    PhRange r = sampled_sub(h);
    if (tok) {
        e.h = h;
        e.tok = tok;
        e.gen = gen;
        e.r = r;
    } else {
        e = FeedMemo{};
    }
    return r;
}

uint32_t attached_as(const VkExec* ex, const PhRange* r)
{
    if (!r->image)
        return 0;
    auto hit = [r](const VkExecTarget* t) {
        if (t->image != r->image || t->level < r->l0 || t->level >= r->l1)
            return false;
        return t->is3d || (t->base_layer < r->a1 && r->a0 < t->base_layer + t->layers);
    };
    uint32_t m = 0;
    uint32_t ncolor = ex->pass_ncolor > 8 ? 8 : ex->pass_ncolor;
    for (uint32_t i = 0; i < ncolor; i++)
        if (hit(&ex->color[i]))
            m |= 1u << i;
    if (hit(&ex->depth))
        m |= DEPTH_BIT;
    return m;
}

void tex_used_slots(const GfxShader* s, uint64_t out[3])
{
    out[0] = out[1] = out[2] = 0;
    if (!s)
        return;
    const GfxShaderRes* res = nullptr;
    int n = gfx_shader_resources(s, 2, &res);
    for (int i = 0; i < n; i++) {
        if (res[i].slot < 0)
            continue;
        int cnt = res[i].count ? res[i].count : 1;
        for (int k = res[i].slot; k < res[i].slot + cnt && k < 160; k++)
            out[k >> 6] |= 1ull << (k & 63);
    }
}

namespace {

// A handle bound since the memo, not found clear before: the attachments
// it overlaps (none: it is noted clear).
[[gnu::noinline]] uint32_t rebound_new(const VkExec* ex, uint64_t h, uint64_t& seen)
{
    PhRange r = feedback_range(h);
    const uint32_t a = attached_as(ex, &r);
    if (!a)
        seen = h;
    return a;
}

// The memo's answer of feedback_scan into *out, when it has one: 0 when the
// scan must be made in full.
[[gnu::always_inline]] inline int scan_memo(VkExec* ex, const GfxShader* fs, uint32_t* out)
{
    if (ex->fb_fs != fs || ex->fb_pass != ex->pass_serial)
        return 0;
    const int mode = memo_mode(), check = mode == 2;
    ScanFrom& from = scan_from;
    if (ex->fb_serial == ex->tex_serial) {
        if (check && scan(ex, fs, 1) != ex->fb_sampled)
            rt_fatal("vk_exec: feedback memo of handle %#llx differs from a lookup", 0ull);
        *out = ex->fb_sampled;
        return 1;
    }
    // Only texture binds since a memo that found nothing, with every
    // handle meaning what it did: the slots bound since are the only
    // ones whose answer can differ, so only they are looked at.
    if (mode && !ex->fb_sampled && from.ex == ex && from.fs == fs && from.serial == ex->fb_serial &&
        from.pass == ex->fb_pass && from.slots == vk_texture_slots_gen()) {
        uint32_t m = 0;
        auto look = [&](int st, int k) {
            uint64_t h;
            if (st != 1 || !(from.used[k >> 6] >> (k & 63) & 1) || !(h = ex->tex[1][k]))
                return 1;
            uint64_t& seen = from.clear[(h * 0x9e3779b97f4a7c15ull) >> (64 - CLEAR_BITS)];
            if (seen != h)
                m |= rebound_new(ex, h, seen);
            return 1;
        };
        uint32_t st, k;
        const int known = tex_rebound_one(ex, ex->fb_serial, &st, &k) ? look((int)st, (int)k)
                                                                      : tex_rebound(ex, ex->fb_serial, look);
        if (known) {
            if (check && scan(ex, fs, 1) != m)
                rt_fatal("vk_exec: feedback memo of handle %#llx differs from a lookup", 0ull);
            ex->fb_serial = from.serial = ex->tex_serial;
            ex->fb_sampled = m;
            *out = m;
            return 1;
        }
    }
    return 0;
}

// feedback_scan without its memo's answer: the scan in full, the memo made again.
[[gnu::noinline]] uint32_t scan_full(VkExec* ex, const GfxShader* fs)
{
    const int check = memo_mode() == 2;
    ScanFrom& from = scan_from;
    // The generation first: a slot changed during the scan moves it past this.
    const uint32_t slots = vk_texture_slots_gen();
    // The handles found clear stay for a memo that goes on (not reset, in
    // step) with the same slots generation and pass targets, in this pass
    // or the next (a pass cut and begun again on the same targets).
    const int goes_on = ex->fb_fs && from.ex == ex && from.fs == ex->fb_fs && from.serial == ex->fb_serial &&
                        from.pass == ex->fb_pass && from.slots == slots;
    if (!aim_at(ex, &from.ncolor, from.aim) || !goes_on)
        memset(from.clear, 0, sizeof from.clear);
    uint32_t m = scan(ex, fs, check);
    ex->fb_fs = fs;
    ex->fb_serial = ex->tex_serial;
    ex->fb_pass = ex->pass_serial;
    ex->fb_sampled = m;
    from.ex = ex;
    from.fs = fs;
    from.serial = ex->tex_serial;
    from.pass = ex->pass_serial;
    from.slots = slots;
    tex_used_slots(fs, from.used);
    return m;
}

}  // namespace

uint32_t feedback_scan(VkExec* ex, const GfxShader* fs)
{
    uint32_t m;
    return scan_memo(ex, fs, &m) ? m : scan_full(ex, fs);
}

[[gnu::flatten]] uint32_t feedback_prepare(VkExec* ex, const GfxShader* fs)
{
    VkCtx* c = vk_ctx();
    int mode = c ? c->feedback : 0;
    if (!mode || !fs || !ex->in_pass)
        return 0;
    uint32_t m;
    if (!scan_memo(ex, fs, &m))
        m = scan_full(ex, fs);
    VkExecFrame* f = vk_exec_frame_cur;
    if ((m & DEPTH_BIT) && ex->dopt_img && ex->dopt_img == ex->depth.image) {
        // Sampled while depth-optimal: the image stays GENERAL in later passes.
        if (ex->depth.img)   // recording threads may mark one image at once: all store 1
            std::atomic_ref<uint8_t>(((VkTexImage*)ex->depth.img)->depth_sampled).store(1, std::memory_order_relaxed);
        restart(ex);
        f->dopt_restarts++;
        m = feedback_scan(ex, fs);
    }
    uint32_t flags = m & ex->fb_dirty;
    if (flags)
        f->fb_draws++;
    if (mode == 1) {
        if (flags) {
            restart(ex);
            f->fb_restarts++;
        }
        return 0;
    }
    if (!(flags & ~ex->fbl_mask))
        return m & ex->fbl_mask;
    uint32_t ncolor = ex->pass_ncolor > 8 ? 8 : ex->pass_ncolor;
    for (uint32_t i = 0; i <= 8; i++) {
        if (!(flags & (1u << i)) || (i < 8 && i >= ncolor))
            continue;
        const VkExecTarget* t = i < 8 ? &ex->color[i] : &ex->depth;
        if (t->img && t->img->fb_usage)
            std::atomic_ref<uint8_t>(((VkTexImage*)t->img)->fb_learned).store(1, std::memory_order_relaxed);
    }
    restart(ex);
    f->fb_restarts++;
    return m & ex->fbl_mask;
}

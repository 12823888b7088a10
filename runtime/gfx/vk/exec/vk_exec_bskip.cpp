// The descriptor build skip (QELT_BIND_SKIP): most draws bind exactly what
// the draw before them bound. Before the descriptors of a graphics draw are
// built, a short signature of everything the build depends on and the bytes
// of the binding state the pipeline reads (its bound-slot list) are compared
// with those of the last build on the thread; when nothing changed and the
// descriptors are still bound, the build is skipped and only its memory
// census is counted again. When only uniform-block offsets changed and the
// draw cache is on, the last sets are bound again with new dynamic offsets.
// In check mode every build runs and is compared with what a skip would have
// left bound.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kMaxBody = 73728;
constexpr uint32_t kMaxDesc = 1024;

// The bound-slot lists, shared by every recording thread.
nvn_hmap64 rs_lists = {nullptr, 0, 0, "bound-slot list"};
PlatMutex rs_lock;
// Raised by rs_shutdown: each thread's last answer is stale.
std::atomic<uint64_t> rs_made{1};
// rs_made when the calling thread's bound-slot record was last filled.
thread_local uint64_t rs_seen_made;

// Each thread's last answer.
thread_local const VkPipeInfo* rs_last;
thread_local const RsList* rs_last_l;
thread_local uint64_t rs_last_made;

// The thread's last answer while it is info's and rs_made is still made,
// else NULL.
inline const RsList* rs_kept(const VkPipeInfo* info, uint64_t made)
{
    return rs_last == info && rs_last_made == made ? rs_last_l : nullptr;
}

// The push sets of info that have bindings (bit s: set s).
inline uint32_t pushed_sets(const VkPipeInfo* info)
{
    if (info->n_sets != 2)
        return info->push && info->n_bindings ? 1u : 0u;
    uint32_t m = 0;
    for (uint32_t i = 0; i < info->n_bindings; i++)
        if (info->bindings[i].set < 2)
            m |= 1u << info->bindings[i].set;
    return m & ((info->push ? 1u : 0u) | (info->push1 ? 2u : 0u));
}

std::atomic<int> skip_logged, ubo_logged;

int fix_c0(void) { return vk_exec_knobs().fix_c0; }
// The push-constant bank is listed whenever the knob can be on: under the
// A/B switch it changes from block to block, the list does not.
int push_const_listed(void) { return vk_exec_knobs().push_const != 0; }

// ---- Building a bound-slot list ---------------------------------------------------------------
struct ListB {
    RsRange r[2048];
    uint32_t n, bytes;
    int ok;
};

void add(ListB* L, size_t off, size_t len, int uniform, uint32_t bind)
{
    if (!L->ok || !len)
        return;
    if (L->n) {
        RsRange& p = L->r[L->n - 1];
        if (p.off + p.len == off && (p.uniform != 0) == (uniform != 0) && p.bind == bind) {
            p.len += (uint32_t)len;
            L->bytes += (uint32_t)len;
            if (L->bytes > kMaxBody)
                L->ok = 0;
            return;
        }
    }
    if (L->n == 2048) {
        L->ok = 0;
        return;
    }
    L->r[L->n++] = RsRange{(uint32_t)off, (uint32_t)len, (uint16_t)(uniform != 0), (uint16_t)bind};
    L->bytes += (uint32_t)len;
    if (L->bytes > kMaxBody)
        L->ok = 0;
}

// The stage's storage table in the driver-constant bank (start, entries).
uint32_t table_of(int st, uint32_t* n)
{
    *n = 16;
    switch (st) {
    case 0: return 0x110;
    case 1: return 0x510;
    case 5: return 0x310;
    case 6: return 0x670;
    case 7: *n = 9; return 0x770;
    default: *n = 0; return 0;
    }
}

// The records a list reads are whole 8-byte words at word offsets, so its
// ranges are too (list_make compares them word by word).
static_assert(sizeof(p_bind_buf) % 8 == 0 && offsetof(VkExec, ubo) % 8 == 0 && offsetof(VkExec, ssbo) % 8 == 0 &&
                  offsetof(VkExec, tex) % 8 == 0 && offsetof(VkExec, samp) % 8 == 0 &&
                  offsetof(VkExec, img) % 8 == 0 && offsetof(VkExec, c24) % 8 == 0,
              "bound-slot records are whole words");

RsList* list_make(const VkPipeInfo* info)
{
    static thread_local ListB B;
    B.n = B.bytes = 0;
    B.ok = 1;
    RsList hd{};
    uint32_t nd = 0;
    for (uint32_t i = 0; i < info->n_bindings && B.ok; i++) {
        const VkPipeBinding& b = info->bindings[i];
        const GfxShaderRes* r = b.res;
        uint32_t cnt = b.count ? b.count : 1;
        nd += cnt;
        if (nd > kMaxDesc) {
            B.ok = 0;
            break;
        }
        int st = bind_nvn_stage(b.stage);
        if (st < 0 || st > 7)
            continue;
        switch (b.kind) {
        case 0:
            for (uint32_t k = 0; k < cnt; k++) {
                int bank = (r ? r->slot : 0) + (int)k;
                if (bank >= 3 && bank <= 20) {
                    add(&B, offsetof(VkExec, ubo) + sizeof(p_bind_buf) * (18 * st + bank - 3), sizeof(p_bind_buf), 1, i);
                } else if (bank == 0 && fix_c0()) {
                    add(&B, offsetof(VkExec, ssbo) + sizeof(p_bind_buf) * 16 * st, sizeof(p_bind_buf) * 16, 0, i);
                    hd.c0 = 1;
                } else if (bank == 24 && push_const_listed()) {
                    add(&B, offsetof(VkExec, c24) + 256 * st, 256, 0, i);
                }
            }
            break;
        case 1: {
            int cbuf = r ? r->cbuf_slot : -1;
            if (cbuf >= 3 && cbuf <= 20) {
                add(&B, offsetof(VkExec, ubo) + sizeof(p_bind_buf) * (18 * st + cbuf - 3), sizeof(p_bind_buf), 1, i);
                // Element k reads its address 8 bytes further on; only the
                // first one's is in the signature, so arrays are not skipped.
                if (hd.np == 4 || cnt > 1)
                    B.ok = 0;
                else
                    hd.p[hd.np++] = RsPtr{st, r};
            } else if (cbuf == 0 && r) {
                uint32_t o = 4u * r->handle;
                for (uint32_t k = 0; k < cnt; k++, o += 16) {
                    uint32_t tn, t0 = table_of(st, &tn);
                    if (st == 5 && o >= 0x210 && o < 0x310 && o % 16 == 0)
                        add(&B, offsetof(VkExec, ubo) + sizeof(p_bind_buf) * (18 * 5 + (o - 0x210) / 16),
                            sizeof(p_bind_buf), 0, i);
                    else if (tn && o >= t0 && o < t0 + 16 * tn && (o - t0) % 16 == 0)
                        add(&B, offsetof(VkExec, ssbo) + sizeof(p_bind_buf) * (16 * st + (o - t0) / 16),
                            sizeof(p_bind_buf), 0, i);
                }
            }
            break;
        }
        case 2:
        case 3: {
            if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
                break;
            int slot = r ? r->slot : 0;
            int lim = b.kind == 2 ? 160 : 32;
            if (slot < 0 || slot >= lim)
                break;
            uint32_t n = (uint32_t)(lim - slot) < cnt ? (uint32_t)(lim - slot) : cnt;
            if (b.kind == 2)
                add(&B, offsetof(VkExec, tex) + 8 * (160 * st + slot), 8 * n, 0, i);
            else
                add(&B, offsetof(VkExec, img) + 8 * (32 * st + slot), 8 * n, 0, i);
            if (b.kind == 2 && r && r->samp_slot >= 0) {
                add(&B, offsetof(VkExec, samp) + 8 * (128 * st + (r->samp_slot & 0x7f)), 8, 0, i);
                hd.samp = 1;
            }
            break;
        }
        case 4: hd.sup = 1; break;
        default: B.ok = 0; break;
        }
    }
    // The ranges are compared word by word: a list with a range of part
    // words (none is made from the records above) is not used.
    int whole = 1;
    for (uint32_t i = 0; i < B.n && whole; i++)
        whole = B.r[i].off % 8 == 0 && B.r[i].len % 8 == 0;
    const uint32_t nw = whole && B.ok ? B.bytes / 8 : 0;
    RsList* l = (RsList*)malloc(sizeof(RsList) + sizeof(RsRange) * (B.n ? B.n : 1) + sizeof(RsWord) * nw);
    if (!l)
        rt_fatal("vk: out of memory");
    *l = hd;
    l->r = (RsRange*)(l + 1);
    l->n = B.n;
    l->bytes = B.bytes;
    l->ok = (uint8_t)(B.ok && whole && B.bytes <= kMaxBody);
    memcpy(l->r, B.r, sizeof(RsRange) * B.n);
    l->nw = nw;
    l->w = nw ? (RsWord*)(l->r + (B.n ? B.n : 1)) : nullptr;
    for (uint32_t i = 0, k = 0; nw && i < B.n; i++)
        for (uint32_t at = 0; at < B.r[i].len; at += 8)
            l->w[k++] = RsWord{B.r[i].off + at, B.r[i].uniform, B.r[i].bind};
    return l;
}

// ---- The signature ----------------------------------------------------------------------------
inline uint64_t fbits(float a, float b)
{
    uint32_t x, y;
    memcpy(&x, &a, 4);
    memcpy(&y, &b, 4);
    return (uint64_t)x | (uint64_t)y << 32;
}

// The signature compared with the last build's as it is made, and stored
// in its place: put(v, cls) takes the next input, of class cls. why is the
// class of the first input that differs among the last signature's m.
struct SigCmp {
    uint64_t* h;
    uint32_t n, m;
    int why;
    [[gnu::always_inline]] void put(uint64_t v, int cls)
    {
        if (h[n] != v) {
            if (why < 0 && n < m)
                why = cls;
            h[n] = v;
        }
        n++;
    }
};

// The inputs of the build besides its bound slots, in order, with their
// classes: 0 the pipeline record, 1 the program, 2 texture slots or epoch,
// 3 samplers or the feedback count, 4 memory or uniform snapshot generation,
// 5 feedback images, support inputs, base instance and uniform-read addresses.
[[gnu::always_inline]] inline void signature(VkExec* ex, const VkPipeInfo* info, const RsList* L, SigCmp& s)
{
    int nfbl = ex->nfbl < 9 ? ex->nfbl : 9;
    s.put((uint64_t)(uintptr_t)info, 0);
    s.put((uint64_t)(uintptr_t)ex->prog, 1);
    s.put(ex->prog ? ex->prog->serial : 0, 1);
    s.put((uint64_t)vk_texture_epoch() << 32 | vk_texture_slots_gen(), 2);
    s.put((uint64_t)(uint32_t)nfbl << 32 | vk_sampler_gen(), 3);
    s.put(vk_mem_gen() + vk_usnap_gen(), 4);
    for (int i = 0; i < nfbl; i++)
        s.put((uint64_t)ex->fbl_img[i], 5);
    if (L->sup) {
        // The inputs of the support buffer (as support_info reads them).
        float w, hh;
        if (ex->in_pass && ex->has_vp) {
            w = ex->vp[0][2];
            hh = ex->vp[0][3];
        } else {
            w = (float)ex->pass_w;
            hh = (float)ex->pass_h;
        }
        s.put(fbits(w, hh), 5);
        s.put(fbits(((ex->pipe.color >> 12) & 7) ? ex->alpha_ref : 0.0f, ex->point_size > 0.0f ? ex->point_size : 1.0f),
              5);
    }
    if (L->c0)
        s.put(c0_binst, 5);
    for (uint32_t i = 0; i < L->np; i++)
        s.put(ubo_ptr(ex, L->p[i].st, L->p[i].res), 5);
}

// ---- The uniform-block rebind -------------------------------------------------------------------
int ubo_rebind(VkExec* ex, const VkPipeInfo* info, DrawB* b)
{
    if (DCB.info != info || b->ds_layout != info->layout)
        return 0;
    uint32_t nsets = info->n_sets == 2 ? 2 : 1;
    uint32_t off[2][64];
    uint32_t cnt[2] = {0, 0};
    int has[2] = {0, 0};
    uint32_t prev_binding[2] = {0, 0};
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        uint32_t s = nsets == 2 ? (pb.set & 1) : 0;
        has[s] = 1;
        if (pb.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || pb.row)
            continue;
        // The dynamic offsets follow binding numbers; bindings out of order
        // are left to the full build.
        if (cnt[s] && pb.binding < prev_binding[s])
            return 0;
        prev_binding[s] = pb.binding;
        uint32_t c = pb.count ? pb.count : 1;
        int st = bind_nvn_stage(pb.stage);
        for (uint32_t j = 0; j < c; j++) {
            if (cnt[s] == 64)
                return 0;
            VkDescriptorBufferInfo bi =
                pb.kind == 4 ? support_info(ex) : ubo_info(ex, st, (pb.res ? pb.res->slot : 0) + (int)j);
            uint32_t k = cnt[s];
            if (k >= DCB.n[s] || bi.buffer != DCB.buf[s][k] || bi.range != DCB.range[s][k] ||
                bi.offset > 0xffffffffull)
                return 0;
            off[s][cnt[s]++] = (uint32_t)bi.offset;
        }
    }
    for (uint32_t s = 0; s < nsets; s++)
        if (has[s] && (cnt[s] != DCB.n[s] || !DCB.set[s] || DCB.set[s] != b->ds_bound[s]))
            return 0;
    for (uint32_t s = 0; s < nsets; s++) {
        if (!has[s] || !memcmp(off[s], DCB.dyn[s], sizeof(uint32_t) * cnt[s]))
            continue;
        rc_vkCmdBindDescriptorSets(ex->cb, info->bind_point, info->layout, s, 1, &DCB.set[s], cnt[s],
                                   cnt[s] ? off[s] : nullptr);
        memcpy(DCB.dyn[s], off[s], sizeof(uint32_t) * cnt[s]);
    }
    return 1;
}

void census_again(const DrawRS& rs)
{
    for (int i = 0; i < rs.ncnt; i++)
        vk_mem_count(rs.cnt[i].cls, rs.cnt[i].use, rs.cnt[i].bytes);
}

}   // namespace

int rs_mode(void)
{
    vk_exec_bind_thread();
    DrawRS& rs = btl->rs;
    if (rs.on < 0) {
        rs.on = vk_exec_knobs().bind_skip;
        if (rs.on != 1 && !skip_logged.exchange(1, std::memory_order_relaxed))
            rt_log("vk_exec: descriptor build skip %s", rs.on == 2 ? "check" : "off");
    }
    return rs.on;
}

int ubo_skip_on(void)
{
    const int m = vk_exec_knobs().ubo_skip;
    if (!ubo_logged.load(std::memory_order_relaxed) && !ubo_logged.exchange(1, std::memory_order_relaxed))
        rt_log("vk_exec: draws that change only their uniform blocks rebind the last sets %s (QELT_UBO_SKIP)",
               m == 2 ? "in the B blocks" : m ? "on" : "off");
    return rt_knob_now(m);
}

const RsList* rs_list(VkExec*, const VkPipeInfo* info)
{
    uint64_t made = rs_made.load(std::memory_order_acquire);
    if (const RsList* kept = rs_kept(info, made))
        return kept;
    plat_mutex_lock(&rs_lock);
    RsList* l = (RsList*)nvn_hm64_get(&rs_lists, (uint64_t)(uintptr_t)info);
    if (!l) {
        l = list_make(info);
        nvn_hm64_put(&rs_lists, (uint64_t)(uintptr_t)info, l);
    }
    plat_mutex_unlock(&rs_lock);
    rs_last = info;
    rs_last_l = l;
    rs_last_made = made;
    return l;
}

void rs_shutdown(void)
{
    plat_mutex_lock(&rs_lock);
    for (uint32_t i = 0; i < rs_lists.cap; i++)
        if (rs_lists.slots[i].val)
            free(rs_lists.slots[i].val);
    free(rs_lists.slots);
    rs_lists.slots = nullptr;
    rs_lists.cap = rs_lists.n = 0;
    rs_made.fetch_add(1, std::memory_order_acq_rel);
    plat_mutex_unlock(&rs_lock);
}

int rs_test(VkExec* ex, const VkPipeInfo* info, RsArm* arm)
{
    *arm = RsArm{};
    int mode = btl && btl->rs.on >= 0 ? btl->rs.on : rs_mode();
    DrawB* b = dtl_b;
    if (!mode || !b)
        return 0;
    DrawRS& rs = btl->rs;
    // After a device teardown (rs_shutdown) the thread's record describes
    // the old device's draws: a pipeline record at the same address and an
    // unchanged binding generation must not let its slots pass for this
    // draw's, nor its built sets be kept.
    uint64_t made = rs_made.load(std::memory_order_acquire);
    if (rs_seen_made != made) {
        rs.info = nullptr;
        rs.hn = 0;
        b->res_valid = 0;
        rs_seen_made = made;
    }
    // The thread's last answer without rs_list's call.
    const RsList* L = rs_kept(info, made);
    if (!L)
        L = rs_list(ex, info);
    int why = -1;
    if (L->ok) {
        // Compared and stored as it is made: the first input that differs
        // names the class.
        SigCmp sig{rs.h, 0, rs.hn, -1};
        signature(ex, info, L, sig);
        why = sig.why;
        if (why < 0 && sig.n != rs.hn)
            why = 5;
        rs.hn = sig.n;
        arm->has_sig = 1;

        // The bound slots: unchanged while no binding op ran for this
        // pipeline, except separate samplers, whose op bumps no generation.
        // A new command buffer (res_valid clear) may follow records changed
        // without an op (a queue switch): the build it brings takes the
        // slots into the body, which a later op's compare starts from.
        int nobind = rs.info == info && rs.gen == bind_gen && !L->samp && b->res_valid;
        uint64_t chg[2] = {0, 0};
        if (!nobind || mode == 2) {
            const uint8_t* base = (const uint8_t*)ex;
            uint8_t* body = rs.body;
            const RsWord* lw = L->w;
            const uint32_t nw = L->nw;
            int diff = 0, diff_plain = 0;
            // Word by word: the body holds the words in list order, and
            // takes each one that differs. (In locals: the body's stores
            // may alias anything in memory.)
            for (uint32_t k = 0; k < nw; k++) {
                const RsWord w = lw[k];
                uint64_t v, was;
                memcpy(&v, base + w.off, 8);
                memcpy(&was, body + 8 * k, 8);
                if (v != was) {
                    memcpy(body + 8 * k, &v, 8);
                    diff = 1;
                    diff_plain |= !w.uniform;
                    chg[(w.bind >> 6) & 1] |= 1ull << (w.bind & 63);
                }
            }
            // A queue switch changes the records without a binding op, and
            // starts the draw state afresh: only a kept build is at stake.
            if (diff && nobind && mode == 2 && b->res_valid)
                rt_fatal("vk_exec: descriptor build skip check: bound slots changed without a bind op");
            if (diff && why < 0)
                why = diff_plain || rs.info != info ? 6 : 7;
        }
        rs.chg[0] = chg[0];
        rs.chg[1] = chg[1];
    } else {
        rs.hn = 0;
        why = 5;
    }
    rs.why = why;
    if (why < 0 && b->res_valid && mode == 1) {
        census_again(rs);
        bind_stats.bind_skip++;
        ex->recorded++;
        return 1;
    }
    if (why == 7 && mode == 1 && b->res_valid && DCB.info == info && vk_pipeline_draw_cache() && ubo_skip_on() &&
        ubo_rebind(ex, info, b)) {
        // The bound slots moved on from the descriptors the last build left.
        btl->inc.info = nullptr;
        census_again(rs);
        bind_stats.ubo_skip++;
        ex->recorded++;
        return 1;
    }
    if (bind_stats.on > 0 && why >= 0)
        bind_stats.miss[why & 7]++;
    arm->could_skip = why < 0 && b->res_valid;
    // Only bound slots differ (the signature is the last build's, whose
    // descriptors are still bound): the bindings reading them are marked.
    arm->only_slots = (why == 6 || why == 7) && b->res_valid && rs.info == info;
    b->res_valid = 0;
    if (mode == 2) {
        memcpy(rs.pcnt, rs.cnt, sizeof rs.cnt);
        rs.pncnt = rs.ncnt;
    }
    rs.rec = 1;
    rs.volatile_ = 0;
    rs.ncnt = 0;
    rs.cnt_over = 0;
    rs.cmds = 0;
    rs.info = info;
    rs.gen = bind_gen;
    arm->armed = 1;
    return 0;
}

void rs_keep(VkExec* ex, const VkPipeInfo* info, const VkDescSlot* d, uint32_t nd, const RsArm& arm)
{
    if (!arm.armed)
        return;
    DrawRS& rs = btl->rs;
    DrawB* b = dtl_b;
    rs.rec = 0;
    int keep = !rs.volatile_ && !rs.cnt_over && arm.has_sig;
    // A push set is still bound at the next draw only when the push was remembered.
    if (keep) {
        const uint32_t ps = pushed_sets(info);
        if (((ps & 1) && !b->ds_pushed[0]) || ((ps & 2) && !b->ds_pushed[1]))
            keep = 0;
    }
    uint32_t bytes = 24 * nd;
    if (rs.on == 2) {
        if (arm.could_skip) {
            const char* what = nullptr;
            if (rs.cmds)
                what = "descriptor commands";
            else if (rs.ckn != bytes || memcmp(rs.ck, d, bytes))
                what = "other writes";
            else if (rs.ncnt != rs.pncnt || memcmp(rs.cnt, rs.pcnt, sizeof(RsCount) * rs.ncnt))
                what = "other census counts";
            if (what)
                rt_fatal("vk_exec: descriptor build skip check: a draw of program %llu with the inputs of the previous "
                         "one gets %s",
                         (unsigned long long)(ex->prog ? ex->prog->serial : 0), what);
            bind_stats.bind_skip++;
        }
        rs.ckn = bytes;
        memcpy(rs.ck, d, bytes);
    }
    b->res_valid = keep;
}

// Draw segments (QELT_SEG) and the kept graphics descriptors (QELT_BIND_XF).
//
// Segments: the chunk recorders record a run of 4 to 16 draws once into a
// secondary command buffer of its own and execute it again when the same run
// comes back. What stands here is the mode, the op rules, the key and the
// capture hooks of the draw and binding code; an attempt answers SEG_NO (the
// ops are recorded as usual) until chunk passes record into secondaries,
// which the segment cache executes.
//
// Kept descriptors: a measurement keyed by the draw's pipeline and bound
// slots; "check" compares the kept descriptors with each new build, "use"
// takes them instead of resolving, but only while nothing they name can have
// gone: no noted handle destroyed, the same samplers, every texture slot of
// the set still holding the texture it held (refreshed once per submit epoch,
// as the texture memo does).
#include <stdlib.h>
#include <string.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"


namespace {

// ---- Segments -------------------------------------------------------------------------------
int seg_mode_v = -1;

int read_seg_mode(void)
{
    const char* s = cfg_get("QELT_SEG");
    int m = 0;
    if (s && !strcmp(s, "check"))
        m = 2;
    else if (s && *s && atoi(s) >= 1)
        m = 1;
    if (!m)
        return 0;
    if (!vk_bindless_on()) {
        rt_log("vk: QELT_SEG needs QELT_BINDLESS=1: off");
        return 0;
    }
    const char* c = cfg_get("QELT_GPU_CRUMBS_DRAW");
    if (c && *c && strcmp(c, "0") != 0) {
        rt_log("vk: QELT_SEG is off with QELT_GPU_CRUMBS_DRAW (marks per draw)");
        return 0;
    }
    rt_log("vk: QELT_SEG: chunk draws in reusable segments of %d%s", 16, m == 2 ? ", each hit checked" : "");
    return m;
}

// The capture in progress on this thread (none until the segment cache can
// execute secondaries).
struct SegCap {
    int bad;
    int nd, ndraws;
    uint32_t rows;
    uint16_t pend_row[2];
    uint8_t pend_span[2];
};
constinit thread_local SegCap* seg_cap = nullptr;

struct SegCounts {
    uint64_t n_try, n_hit, n_cap, n_pub, n_undo, n_kill, n_full, n_chk, n_chk_bad, n_first, draws_hit;
    uint64_t bad[9];
} C;

// The payload prefix a binding op's key takes: its slots, not its addresses,
// handles or values.
uint32_t key_prefix(uint32_t op, uint32_t payload)
{
    switch (op) {
    case OP_BIND_UBO:
    case OP_BIND_SSBO: return payload < 8 ? payload : 8;
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_PUSH_CONST: return payload < 12 ? payload : 12;
    default: return payload;
    }
}

// ---- Kept descriptors -----------------------------------------------------------------------
constexpr uint32_t XB_TAB = 32768;

struct XbTex {
    int id;
    uint64_t tok;
};
struct XbEnt {
    uint64_t key;
    const VkPipeInfo* info;
    uint32_t nd;
    VkDescSlot* d;
    // What the kept descriptors were valid for.
    uint64_t dgen;
    uint64_t mgen;
    uint32_t sgen;
    uint32_t epoch;
    uint32_t ntex, cap_tex;
    XbTex* tex;
};

int xb_mode_v = -1;
XbEnt* XB;
uint64_t xb_hit, xb_equal, xb_diff, xb_draws;

[[noreturn]] void xb_oom(void) { rt_fatal("vk: out of memory (QELT_BIND_XF)"); }

// The texture slots the image descriptors of info's bindings came from, as
// the build just made them from the calling thread's replay state.
void xb_note_textures(XbEnt* e, const VkPipeInfo* info)
{
    e->ntex = 0;
    const VkExec* ex = x_cur;
    if (!ex)
        return;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        if (pb.row || (pb.kind != 2 && pb.kind != 3) || pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER ||
            pb.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
            continue;
        int st = bind_nvn_stage(pb.stage);
        if (st < 0 || st > 7)
            continue;
        uint32_t cnt = pb.count ? pb.count : 1;
        for (uint32_t j = 0; j < cnt; j++) {
            int slot = (pb.res ? pb.res->slot : 0) + (int)j;
            uint64_t h = pb.kind == 3 ? (slot < 32 ? ex->img[st][slot] : 0) : (slot < 160 ? ex->tex[st][slot] : 0);
            if (!h)
                continue;
            if (e->ntex == e->cap_tex) {
                uint32_t cap = e->cap_tex ? 2 * e->cap_tex : 8;
                XbTex* t = (XbTex*)realloc(e->tex, sizeof *t * cap);
                if (!t)
                    xb_oom();
                e->tex = t;
                e->cap_tex = cap;
            }
            int id = (int)(h & 0xfffff);
            e->tex[e->ntex++] = XbTex{id, vk_texture_slot_token(id)};
        }
    }
}

// "use": 1 when the kept descriptors still name live objects of the same
// textures and samplers.
int xb_still_valid(XbEnt* e)
{
    if (e->dgen != __atomic_load_n(&vk_destroy_gen, __ATOMIC_ACQUIRE))
        return 0;
    // Storage buffers resolved again might lie elsewhere.
    if (e->sgen != vk_sampler_gen() || e->mgen != vk_mem_gen())
        return 0;
    for (uint32_t i = 0; i < e->ntex; i++) {
        uint64_t tok = vk_texture_slot_token(e->tex[i].id);
        if (!tok || tok != e->tex[i].tok)
            return 0;
    }
    uint32_t epoch = vk_texture_epoch();
    if (e->epoch != epoch && e->ntex) {
        vk_texture_lock();
        for (uint32_t i = 0; i < e->ntex; i++)
            vk_texture_by_id_locked(e->tex[i].id, nullptr, nullptr);
        vk_texture_unlock();
        // A refresh may have made the image again: its views went with the
        // old one, and their destruction was noted.
        if (e->dgen != __atomic_load_n(&vk_destroy_gen, __ATOMIC_ACQUIRE))
            return 0;
        for (uint32_t i = 0; i < e->ntex; i++)
            if (vk_texture_slot_token(e->tex[i].id) != e->tex[i].tok)
                return 0;
    }
    e->epoch = epoch;
    return 1;
}

}   // namespace

// ---- Segments: interface ---------------------------------------------------------------------
int vk_exec_seg_mode(void)
{
    int m = __atomic_load_n(&seg_mode_v, __ATOMIC_ACQUIRE);
    if (m < 0) {
        int v = read_seg_mode();
        int want = -1;
        if (__atomic_compare_exchange_n(&seg_mode_v, &want, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            m = v;
        else
            m = want;
    }
    return m;
}

int vk_exec_seg_op(uint32_t op)
{
    if (op >= 11 && op <= 26)
        return 1;
    switch (op) {
    case 29: case 30: case 32: case 33: case 39: case 41: case 43: case 48: case 51: return 1;
    default: return 0;
    }
}

int seg_anchor(const op_hdr* h)
{
    if (h->size <= sizeof(op_hdr))
        return 0;
    return (XXH3_64bits(h + 1, h->size - sizeof(op_hdr)) & 7) == 0;
}

uint64_t vk_exec_seg_key(const VkExec* ex, const op_hdr* const* ops, int nops)
{
    XXH3_state_t st;
    XXH3_64bits_reset(&st);
    XXH3_64bits_update(&st, &ex->pass_w, 64);
    XXH3_64bits_update(&st, ex->vp, 1144);
    XXH3_64bits_update(&st, &ex->render_disabled, sizeof ex->render_disabled);
    XXH3_64bits_update(&st, &ex->fbl_mask, sizeof ex->fbl_mask);
    for (int i = 0; i < nops; i++) {
        const op_hdr* h = ops[i];
        uint32_t payload = h->size > sizeof(op_hdr) ? h->size - (uint32_t)sizeof(op_hdr) : 0;
        XXH3_64bits_update(&st, h, sizeof(op_hdr));
        XXH3_64bits_update(&st, h + 1, key_prefix(h->op, payload));
    }
    return XXH3_64bits_digest(&st);
}

int vk_exec_seg_begin(VkExec* ex, const op_hdr** ops, int nops, int ndraws)
{
    (void)ops;
    (void)nops;
    (void)ndraws;
    if (!vk_exec_seg_mode())
        return SEG_NO;
    // The preconditions: a pass recording into secondaries (which the cache
    // can hand its own kept one between), no occlusion query counted or open,
    // no draw reuse, frame dump, pass timing, constant census or
    // specialisation, no pass hazards followed, no per-draw trace, no kept
    // descriptors, and attachments.
    if (!vk_exec_sec_wanted() || vk_exec_oq_state() != 0 || ru_mode() || (&vk_dump_armed && vk_dump_armed) ||
        (vk_pt_on && vk_pt_on()) || vk_spec_census_on() || vk_spec_mode() || ph_following() ||
        (rt_trace & RT_TRACE_DRAW) || xb_mode() || ex->pass_noatt)
        return SEG_NO;
    // Secondaries of chunk passes are not recorded yet (vk_exec_sec_wanted
    // answers 0), so no attempt reaches the cache.
    __atomic_add_fetch(&C.n_try, 1, __ATOMIC_RELAXED);
    return SEG_NO;
}

void vk_exec_seg_end(VkExec* ex)
{
    (void)ex;
    seg_cap = nullptr;
}

void vk_exec_seg_log(void)
{
    if (!vk_exec_seg_mode())
        return;
    rt_log("vk: QELT_SEG: %llu tries, %llu hits (%llu draws), %llu undone (%llu entries dead), %llu captures (%llu "
           "kept; bad: skip %llu pass %llu feedback %llu index %llu desc %llu classic %llu rows %llu temporal %llu), "
           "%llu without an entry, %d entries; check %llu, %llu differing; %llu first sightings recorded as usual",
           (unsigned long long)C.n_try, (unsigned long long)C.n_hit, (unsigned long long)C.draws_hit,
           (unsigned long long)C.n_undo, (unsigned long long)C.n_kill, (unsigned long long)C.n_cap,
           (unsigned long long)C.n_pub, (unsigned long long)C.bad[1], (unsigned long long)C.bad[2],
           (unsigned long long)C.bad[3], (unsigned long long)C.bad[4], (unsigned long long)C.bad[5],
           (unsigned long long)C.bad[6], (unsigned long long)C.bad[7], (unsigned long long)C.bad[8],
           (unsigned long long)C.n_full, 0, (unsigned long long)C.n_chk, (unsigned long long)C.n_chk_bad,
           (unsigned long long)C.n_first);
}

void seg_bad(int why)
{
    if (seg_cap && !seg_cap->bad)
        seg_cap->bad = why;
}

void seg_cap_draw(VkExec* ex, const VkPipeInfo* info, VkPipeline pipeline, const GfxShader* vs, const GfxShader* fs,
                  uint32_t fbl, uint32_t wmask)
{
    (void)ex;
    (void)info;
    (void)pipeline;
    (void)vs;
    (void)fs;
    (void)fbl;
    (void)wmask;
    SegCap* c = seg_cap;
    if (!c)
        return;
    if (c->nd == 16) {
        seg_bad(SEGB_SKIP);
        return;
    }
    c->nd++;
    c->pend_span[0] = c->pend_span[1] = 0;
}

void seg_cap_span(uint64_t addr, const VkMemSpan* sp, VkBuffer recorded)
{
    (void)addr;
    (void)sp;
    (void)recorded;
}

uint8_t* seg_cap_rows(int stage, uint32_t bytes, VkDeviceAddress* addr)
{
    (void)stage;
    (void)addr;
    (void)bytes;
    // No segment memory without a capture.
    seg_bad(SEGB_ROWS);
    return nullptr;
}

int seg_support(const uint8_t* b, uint32_t n, VkBuffer* buf, VkDeviceSize* off)
{
    (void)b;
    (void)n;
    (void)buf;
    (void)off;
    seg_bad(SEGB_DESC);
    return 0;
}

// ---- Kept descriptors: interface ------------------------------------------------------------
int xb_mode(void)
{
    int m = __atomic_load_n(&xb_mode_v, __ATOMIC_ACQUIRE);
    if (m >= 0)
        return m;
    const char* s = cfg_get("QELT_BIND_XF");
    m = s && !strcmp(s, "check") ? 1 : s && !strcmp(s, "use") ? 2 : 0;
    if (m) {
        XB = (XbEnt*)calloc(XB_TAB, sizeof *XB);
        if (!XB)
            xb_oom();
        rt_log("vk_exec: graphics descriptors kept across frames, %s (QELT_BIND_XF, a measurement)",
               m == 1 ? "compared with each new build" : "taken without resolving on a hit");
    }
    __atomic_store_n(&xb_mode_v, m, __ATOMIC_RELEASE);
    return m;
}

const VkDescSlot* xb_get(uint64_t key, const VkPipeInfo* info, uint32_t nd)
{
    if (xb_mode() == 0)
        return nullptr;
    if (++xb_draws % 3000 == 0) {
        rt_log("vk_exec: QELT_BIND_XF over 3000 draws: %llu found, %llu equal, %llu different",
               (unsigned long long)xb_hit, (unsigned long long)xb_equal, (unsigned long long)xb_diff);
        xb_hit = xb_equal = xb_diff = 0;
    }
    XbEnt* e = &XB[key & (XB_TAB - 1)];
    if (e->key != key || e->info != info || e->nd != nd || !e->d)
        return nullptr;
    if (xb_mode() == 2 && !xb_still_valid(e))
        return nullptr;
    xb_hit++;
    return e->d;
}

void xb_put(uint64_t key, const VkPipeInfo* info, const VkDescSlot* d, uint32_t nd, const uint8_t* keep,
            const VkDescSlot* had)
{
    if (xb_mode() == 0)
        return;
    if (had) {
        int diff = 0;
        for (uint32_t i = 0; i < nd && !diff; i++)
            if (keep && keep[i] && memcmp(&d[i], &had[i], sizeof *d) != 0)
                diff = 1;
        if (diff)
            xb_diff++;
        else
            xb_equal++;
    }
    XbEnt* e = &XB[key & (XB_TAB - 1)];
    if (e->nd != nd || !e->d) {
        VkDescSlot* nd_d = (VkDescSlot*)realloc(e->d, sizeof *d * (nd ? nd : 1));
        if (!nd_d)
            xb_oom();
        e->d = nd_d;
    }
    e->key = key;
    e->info = info;
    e->nd = nd;
    if (nd)
        memcpy(e->d, d, sizeof *d * nd);
    e->dgen = __atomic_load_n(&vk_destroy_gen, __ATOMIC_ACQUIRE);
    e->mgen = vk_mem_gen();
    e->sgen = vk_sampler_gen();
    e->epoch = vk_texture_epoch();
    xb_note_textures(e, info);
}

constinit thread_local uint8_t xkeep[1024];

const VkDescSlot* xb_begin(VkExec* ex, const VkPipeInfo* info, uint64_t* key)
{
    *key = 0;
    if (!xb_mode() || info->bind_point != VK_PIPELINE_BIND_POINT_GRAPHICS || ex->nfbl)
        return nullptr;
    const RsList* l = rs_list(ex, info);
    if (!l || !l->ok)
        return nullptr;
    uint64_t h = (uint64_t)(uintptr_t)info * 0x9e3779b97f4a7c15ull;
    auto mix = [&h](uint64_t v) {
        h ^= v;
        h = (h >> 31) ^ (h * 0xbf58476d1ce4e5b9ull);
    };
    const uint8_t* base = (const uint8_t*)ex;
    for (uint32_t i = 0; i < l->n; i++) {
        const RsRange& r = l->r[i];
        if (r.uniform)
            continue;
        uint32_t at = 0;
        for (; at + 8 <= r.len; at += 8) {
            uint64_t w;
            memcpy(&w, base + r.off + at, 8);
            mix(w);
        }
        if (at < r.len) {
            uint64_t w = 0;
            memcpy(&w, base + r.off + at, r.len - at);
            mix(w);
        }
    }
    for (uint32_t i = 0; i < l->np; i++)
        mix(ubo_ptr(ex, l->p[i].st, l->p[i].res));
    *key = h | 1;
    uint32_t nd = 0;
    for (uint32_t i = 0; i < info->n_bindings; i++)
        nd += info->bindings[i].count ? info->bindings[i].count : 1;
    return xb_get(*key, info, nd);
}

void xb_counts(uint64_t* hit, uint64_t* equal, uint64_t* diff, uint64_t* draws)
{
    *hit = xb_hit;
    *equal = xb_equal;
    *diff = xb_diff;
    *draws = xb_draws;
}

void xb_test_reset(void)
{
    __atomic_store_n(&xb_mode_v, -1, __ATOMIC_RELEASE);
    if (XB) {
        for (uint32_t i = 0; i < XB_TAB; i++) {
            free(XB[i].d);
            free(XB[i].tex);
        }
        free(XB);
        XB = nullptr;
    }
    xb_hit = xb_equal = xb_diff = xb_draws = 0;
}

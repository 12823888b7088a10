// Pass hazards: which image ranges were written and sampled since the last
// barrier of this thread's command buffer, so that the barrier before a pass
// (or an image clear) that touches none of them can be left out. A draw of
// such a pass that samples what was written before it, or stores to memory,
// restarts the pass with its barrier, and the pass's shape is learned so that
// its barrier is kept from then on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

// An overflow of either range list sets dirty, so a full list costs a barrier, not a missed
// conflict. LEARN is 4096 because the index into learn is 12 bits of the key.
constexpr int W_MAX = 48, R_MAX = 384, LEARN = 4096;
constexpr uint64_t GOLDEN = 0x9e3779b97f4a7c15ull;

// What one thread knows about its command buffer since the last barrier. ph_pass_begin allocates
// it through rec(); until then ph_recs is null and the other entries return early.
struct PhRec {
    VkExec* ex;
    VkCommandBuffer cb;
    int at;                       // ex->recorded at the last barrier, pass end or tracked clear
    // dirty: memory was written that no range describes, or a list overflowed. force: the next
    // pass must take its barrier. elided: the open pass began without one. bound_w and bound_r:
    // some range in w or r has its bound flag set.
    uint8_t dirty, force, elided, drew, bound_w, bound_r;
    // The first w0 entries of w were written before the open pass; those from w0 to nw are its own
    // targets. After a barrier w0 is 0.
    int nw, nr, w0;
    uint64_t key;
    PhRange w[W_MAX];
    PhRange r[R_MAX];
    // Direct-mapped by bits 40 to 51 of the key: a colliding shape replaces the earlier one, which
    // then has to be learned again.
    uint64_t learn[LEARN];
};

constinit thread_local PhRec* ph_recs;
constinit thread_local uint32_t ph_gen;
// Moves whenever the record's lists start over or change other than by a
// sample added (a pass begun, a restart, a clear, a barrier).
constinit thread_local uint32_t ph_epoch;

// Handles whose sampled range a draw of this pass already checked without a
// hazard, with the slots generation then: sampled again in the same pass of
// the same command buffer, with the record's lists as they were, the range
// is the same and the check finds the same (nothing), so it is left out.
// Direct-mapped by handle; the thread's own.
struct PhSeen {
    uint64_t h;                   // 0: empty
    const VkExec* ex;
    uint32_t pass_serial, gen, epoch, slots;
};
constexpr int SEEN_BITS = 6;
constinit thread_local PhSeen ph_seen[1 << SEEN_BITS];

std::atomic<uint64_t> counts[PH_NCOUNT];
const char* const names[PH_NCOUNT] = {
    "right after a barrier", "after something else", "after a store", "its target was written",
    "its target was sampled", "physical pool memory", "learned", "LEFT OUT", "restarted at the first draw",
    "restarted later", "clears kept", "clears LEFT OUT", "forced",
};

std::atomic<int> mode_said{0};     // the mode is logged
std::atomic<int> mode_forced{-1};  // ph_test_mode's mode, -1 none

int mode(void)
{
    // A mode set by ph_test_mode wins over the knob. Otherwise the plain load comes before the
    // exchange, so that once the line is logged, calls no longer write the shared flag.
    const int forced = mode_forced.load(std::memory_order_relaxed);
    if (forced >= 0)
        return forced;
    const int m = vk_exec_knobs().pass_hazards;
    if (m && !mode_said.load(std::memory_order_relaxed) && !mode_said.exchange(1, std::memory_order_relaxed))
        rt_log("vk: no barrier before passes independent of what came before%s (QELT_PASS_HAZARDS)",
               m == 2 ? " in the B blocks" : m == 3 ? ": counted only" : "");
    return m;
}

// Tracking and counting are on for this block (counted-only mode tracks always).
int on_now(int m) { return m == 1 || m == 3 || (m == 2 && rt_knob_now(2)); }

void count(int cause) { counts[cause].fetch_add(1, std::memory_order_relaxed); }

PhRec* rec(void) { return vk_exec_thread_records(ph_recs, 1, "pass hazards"); }

void start_over(PhRec* h, VkExec* ex)
{
    ph_epoch++;
    h->ex = ex;
    h->cb = ex->cb;
    h->at = ex->recorded;
    h->nw = h->nr = h->w0 = 0;
    h->dirty = h->force = h->elided = h->drew = h->bound_w = h->bound_r = 0;
}

void add_w(PhRec* h, const PhRange& t)
{
    ph_epoch++;
    if (h->nw == W_MAX) {
        h->dirty = 1;
        return;
    }
    h->w[h->nw++] = t;
    h->bound_w |= t.bound ? 1 : 0;
}

int write_meets(const PhRec* h, const PhRange& t)
{
    // Returns the cause of the first meeting found, or 0 for none, so the cause constants used
    // here have to be nonzero.
    for (int i = 0; i < h->nw; i++)
        if (ph_meets(&t, &h->w[i]))
            return PH_WRITTEN;
    for (int i = 0; i < h->nr; i++)
        if (ph_meets(&t, &h->r[i]))
            return PH_SAMPLED;
    // Two images with the bound flag can share memory, which comparing image handles does not
    // show. A bound target therefore conflicts with any bound range noted earlier.
    if (t.bound && (h->bound_w || h->bound_r))
        return PH_POOL;
    return 0;
}

int describes(const PhRec* h, const VkExec* ex) { return h && h->ex == ex && h->cb == ex->cb; }

PhRange target_range(const VkExecTarget* t)
{
    PhRange r{};
    r.image = t->image;
    r.l0 = t->level;
    r.l1 = t->level + 1;
    // A 3D target spans all layers, as range_of does for a sampled 3D image, so the two meet
    // whatever slice is attached.
    r.a0 = t->is3d ? 0 : t->base_layer;
    r.a1 = t->is3d ? 0xFFFFFFFFu : t->base_layer + t->layers;
    r.bound = t->img ? t->img->bound : 0;
    return r;
}

// The memo of the draw-side check: the last draw's context, shaders, serials,
// generation and epoch, the slots generation, whether its check found
// nothing, and the texture slots its vertex and fragment shaders sample.
struct PhMemo {
    const VkExec* ex;
    const GfxShader *vs, *fs, *msh;
    uint32_t tex_serial, pass_serial, gen, epoch, slots;
    int valid, clean;
    uint64_t used[2][3];
};
constinit thread_local PhMemo ph_memo;

// ph_handle past its entry e: the lookup and the tracker, out of line.
[[gnu::noinline]] int ph_handle_new(VkExec* ex, uint64_t h, uint32_t slots, PhSeen& e)
{
    PhRange r = feedback_range(h);
    const int met = ph_sample(&r);
    if (!met)
        e = PhSeen{h, ex, ex->pass_serial, ph_gen, ph_epoch, slots};
    return met;
}

// The sampled range of handle h handed to the tracker, unless a draw of this
// pass already did with the record's lists and the slots as they are
// (slots: the slots generation read before any lookup). 1: it was written
// before the pass.
[[gnu::always_inline]] inline int ph_handle(VkExec* ex, uint64_t h, uint32_t slots)
{
    PhSeen& e = ph_seen[(h * GOLDEN) >> (64 - SEEN_BITS)];
    if (e.h == h && e.ex == ex && e.pass_serial == ex->pass_serial && e.gen == ph_gen && e.epoch == ph_epoch &&
        e.slots == slots)
        return 0;
    return ph_handle_new(ex, h, slots, e);
}

// The shader's sampled ranges and stores handed to the tracker (st: the
// binding index of the stage, 0 vertex, 1 fragment).
int ph_textures(VkExec* ex, const GfxShader* s, int st, uint32_t slots)
{
    if (!s)
        return 0;
    int hit = 0;
    const GfxShaderRes* res = nullptr;
    int n = gfx_shader_resources(s, 2, &res);
    for (int i = 0; i < n; i++) {
        if (res[i].slot < 0) {
            // A handle read from a constant bank: what it samples is not
            // known here, so it counts as touching memory.
            hit |= ph_stores();
            continue;
        }
        int cnt = res[i].count ? res[i].count : 1;
        for (int k = 0; k < cnt; k++) {
            int slot = res[i].slot + k;
            if (slot > 159)
                continue;
            if (uint64_t h = ex->tex[st][slot])
                hit |= ph_handle(ex, h, slots);
        }
    }
    if (gfx_shader_resources(s, 3, nullptr) > 0)
        hit |= ph_stores();
    n = gfx_shader_resources(s, 1, &res);
    for (int i = 0; i < n; i++)
        if (res[i].flags & 1)
            hit |= ph_stores();
    return hit;
}

// The memo's check found nothing and only texture binds came since, with the
// record's lists, the pass and every handle's meaning as they were: what it
// found for the other slots stands (its stores are marked already), so only
// the slots bound since that the shaders sample are checked. 1: none was
// written before the pass, the draw is checked.
int rebound_clean(VkExec* ex, const PhMemo& m)
{
    if (!m.clean || m.ex != ex || m.epoch != ph_epoch)
        return 0;
    const uint32_t slots = vk_texture_slots_gen();
    if (m.slots != slots)
        return 0;
    auto clean = [&](int st, int k) {
        uint64_t h;
        return !(m.used[st][k >> 6] >> (k & 63) & 1) || !(h = ex->tex[st][k]) || !ph_handle(ex, h, slots);
    };
    uint32_t st, k;
    if (tex_rebound_one(ex, m.tex_serial, &st, &k))
        return clean((int)st, (int)k);
    return tex_rebound(ex, m.tex_serial, clean);
}

}  // namespace

// Nonzero skips the comparison of targets with noted ranges at pass begins and clears; dirty,
// force and the checks at draws still apply.
int ph_test_blind;

int ph_meets(const PhRange* a, const PhRange* b)
{
    // Ranges are half-open: levels 0 to 1 and 1 to 3 do not meet, because 1 < 1 fails. A null
    // image meets nothing.
    return a->image && a->image == b->image && a->l0 < b->l1 && b->l0 < a->l1 && a->a0 < b->a1 && b->a0 < a->a1;
}

int ph_following(void)
{
    // The record exists only after a pass began with the mode on, which
    // logged it: the mode is read here without the log's check.
    if (!ph_recs)
        return 0;
    const int forced = mode_forced.load(std::memory_order_relaxed);
    return (forced >= 0 ? forced : vk_exec_knobs().pass_hazards) != 0;
}

void ph_new_cb(void)
{
    ph_gen++;
    ph_epoch++;
    if (!ph_recs)
        return;
    ph_recs->ex = nullptr;
    ph_recs->cb = VK_NULL_HANDLE;
    ph_recs->force = ph_recs->elided = 0;
}

void ph_barrier(VkExec* ex)
{
    if (!ph_recs || !mode())
        return;
    // Takes ex->recorded as it stands. If the count moves afterwards, the next pass is put down to
    // "after something else" and keeps its barrier.
    start_over(ph_recs, ex);
}

int ph_pass_begin(VkExec* ex, int fresh)
{
    int m = mode();
    if (!m)
        return 0;
    ph_epoch++;
    PhRec* h = rec();
    PhRange t[9];
    int nt = 0;
    uint32_t ncolor = ex->pass_ncolor > 8 ? 8 : ex->pass_ncolor;
    for (uint32_t j = 0; j < ncolor; j++)
        if (ex->color[j].image)
            t[nt++] = target_range(&ex->color[j]);
    if (ex->depth.image)
        t[nt++] = target_range(&ex->depth);
    uint64_t key = GOLDEN;
    for (int i = 0; i < nt; i++)
        key = (key ^ (uint64_t)t[i].image ^ ((uint64_t)t[i].a0 << 48) ^ ((uint64_t)t[i].l0 << 40)) * GOLDEN;
    key |= 1;

    int cause = -1;
    if (fresh)
        cause = h->force ? PH_FORCED : PH_FRESH;
    else if (h->force)
        cause = PH_FORCED;
    else if (!on_now(m) || !describes(h, ex) || h->at != ex->recorded)
        cause = PH_OTHER;
    else if (h->dirty)
        cause = PH_STORE;
    else if (!ph_test_blind)
        for (int i = 0; i < nt && cause < 0; i++)
            if (int c = write_meets(h, t[i]))
                cause = c;

    if (cause < 0 && h->learn[(key >> 40) & 0xFFF] == key)
        cause = PH_LEARNED;
    if (cause < 0) {
        count(PH_LEFT_OUT);
        h->key = key;
        h->drew = 0;
        h->elided = 1;
        h->w0 = h->nw;
        for (int i = 0; i < nt; i++)
            add_w(h, t[i]);
        return m == 3 ? 0 : 1;
    }
    count(cause);
    start_over(h, ex);
    h->key = key;
    for (int i = 0; i < nt; i++)
        add_w(h, t[i]);
    return 0;
}

void ph_pass_end(VkExec* ex)
{
    ph_epoch++;
    if (describes(ph_recs, ex))
        ph_recs->at = ex->recorded;
}

int ph_sample(const PhRange* s)
{
    PhRec* h = ph_recs;
    if (!h || !s->image)
        return 0;
    // Returns 1 when the range meets a write from before the open pass. The pass's own targets,
    // from w0 on, are left to the feedback code.
    for (int i = 0; i < h->w0; i++)
        if (ph_meets(s, &h->w[i]))
            return 1;
    // Other levels or layers of the same image do not count here, since the loop above compared
    // them exactly.
    if (s->bound && h->bound_w)
        for (int i = 0; i < h->w0; i++)
            if (h->w[i].bound && h->w[i].image != s->image)
                return 1;
    // A range inside one already noted adds nothing, which keeps repeated textures from filling
    // the list.
    for (int i = 0; i < h->nr; i++) {
        const PhRange& e = h->r[i];
        if (e.image == s->image && e.l0 <= s->l0 && s->l1 <= e.l1 && e.a0 <= s->a0 && s->a1 <= e.a1)
            return 0;
    }
    if (h->nr == R_MAX)
        h->dirty = 1;
    else
        h->r[h->nr++] = *s;
    h->bound_r |= s->bound ? 1 : 0;
    return 0;
}

int ph_stores(void)
{
    if (!ph_recs)
        return 0;
    // dirty is for the passes that follow; the result tells whether the open pass itself lacks a
    // barrier and so conflicts now.
    ph_recs->dirty = 1;
    return ph_recs->elided;
}

int ph_conflict(void)
{
    PhRec* h = ph_recs;
    if (!h)
        return 0;
    count(h->drew ? PH_RESTART_LATER : PH_RESTART_FIRST);
    h->learn[(h->key >> 40) & 0xFFF] = h->key;
    ph_epoch++;
    if (mode() != 3) {
        h->force = 1;
        return 1;
    }
    // Counted only: the barrier was recorded after all, so what came before
    // the pass no longer matters.
    h->elided = 0;
    memmove(h->w, h->w + h->w0, sizeof(PhRange) * (size_t)(h->nw - h->w0));
    h->nw -= h->w0;
    h->nr = h->w0 = 0;
    h->bound_w = 0;
    for (int i = 0; i < h->nw; i++)
        h->bound_w |= h->w[i].bound ? 1 : 0;
    h->bound_r = 0;
    return 0;
}

void ph_drew(void)
{
    if (ph_recs)
        ph_recs->drew = 1;
}

int ph_clear(VkExec* ex, VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int bound)
{
    // Returns 1 to leave the barrier out, 0 to keep it, and -1 where the tracker does not decide,
    // which includes counted-only mode.
    int m = mode();
    if (!m || !ph_recs)
        return -1;
    PhRec* h = ph_recs;
    if (on_now(m) && describes(h, ex) && h->at == ex->recorded && !ex->in_pass) {
        PhRange t{img, level, level + 1, layer0, layer0 + layers, (uint32_t)(bound ? 1 : 0)};
        int kept = h->dirty || (!ph_test_blind && write_meets(h, t));
        count(kept ? PH_CLEAR_KEPT : PH_CLEAR_LEFT_OUT);
        if (m == 3)
            return -1;
        return kept ? 0 : 1;
    }
    count(PH_CLEAR_KEPT);
    return -1;
}

void ph_cleared(VkExec* ex, VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int bound)
{
    PhRec* h = ph_recs;
    // The clear must be the one thing recorded since h->at. Otherwise h->at stays behind and the
    // next pass keeps its barrier.
    if (!describes(h, ex) || ex->recorded - h->at != 1)
        return;
    add_w(h, PhRange{img, level, level + 1, layer0, layer0 + layers, (uint32_t)(bound ? 1 : 0)});
    h->at = ex->recorded;
}

void ph_log(void)
{
    if (!mode())
        return;
    char buf[768];
    size_t at = 0;
    for (int i = 0; i < PH_NCOUNT; i++) {
        // Reading resets the counter, so a line covers the time since the previous one.
        unsigned long long v = counts[i].exchange(0, std::memory_order_relaxed);
        int n = snprintf(buf + at, sizeof buf - at, "%s%s %llu", i ? ", " : "", names[i], v);
        if (n > 0 && (size_t)n < sizeof buf - at)
            at += (size_t)n;
    }
    rt_log("vk: pass barriers since the last line: %s (QELT_PASS_HAZARDS)", buf);
}

namespace {

// The draw-side check in full, and its memo made again.
[[gnu::noinline]] void ph_draw_full(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh)
{
    PhMemo& m = ph_memo;
    const uint32_t slots = vk_texture_slots_gen();
    int hit = 0;
    for (int cut = 0; cut < 2; cut++) {
        hit = ph_textures(ex, vs, 0, slots);
        if (fs)
            hit |= ph_textures(ex, fs, 1, slots);
        if (msh)
            hit |= ph_stores();
        if (!hit || !ph_conflict())
            break;
        vk_exec_pass_end(ex);
        vk_exec_pass_begin(ex);
    }
    ph_drew();
    m = PhMemo{ex, vs, fs, msh, ex->tex_serial, ex->pass_serial, ph_gen, ph_epoch, slots, 1, !hit, {}};
    tex_used_slots(vs, m.used[0]);
    tex_used_slots(fs, m.used[1]);
}

}  // namespace

void ph_draw(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh)
{
    if (!ex->in_pass)
        return;
    PhMemo& m = ph_memo;
    if (m.valid && m.vs == vs && m.fs == fs && m.msh == msh && m.pass_serial == ex->pass_serial && m.gen == ph_gen) {
        if (m.tex_serial == ex->tex_serial)
            return;
        if (rebound_clean(ex, m)) {
            m.tex_serial = ex->tex_serial;
            return;
        }
    }
    ph_draw_full(ex, vs, fs, msh);
}

void ph_draw_followed(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh)
{
    if (ph_following())
        ph_draw(ex, vs, fs, msh);
}

// A negative value hands the choice back to the knob.
void ph_test_mode(int m) { mode_forced.store(m, std::memory_order_relaxed); }

void ph_test_counts(uint64_t out[PH_NCOUNT])
{
    for (int i = 0; i < PH_NCOUNT; i++)
        out[i] = counts[i].exchange(0, std::memory_order_relaxed);
}

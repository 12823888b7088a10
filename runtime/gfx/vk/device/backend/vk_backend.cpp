// The Vulkan back end: the GfxBackend table "vulkan" and its replay queue.
//
// In the queued mode (QELT_REPLAY_ASYNC=1, the default) the game's thread only
// reserves a submission's timeline value, copies its handles into a ring and
// returns; "vk replay" takes the items in ring order and replays them.
// Presents travel through the same ring, and the game waits at its present
// until the previous present item was replayed, so it stays at most one
// frame ahead. In the synchronous mode every slot does its work on the caller.
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/host.h"
#include "core/diag/diag.h"
#include "core/kernel/kernel.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/backend/vk_backend_int.h"
#include "gfx/vk/device/backend/vk_backend_knobs.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync_int.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

std::atomic<void (*)(void)> vk_be_replay_gate{nullptr};
int (*vk_be_core_away)(void) = kern_core_away;
void (*vk_be_core_back)(int* away) = kern_core_back;
uint64_t (*vk_be_last_write_seam)(const tex_t* t);

namespace {

constexpr int RQ_CAP = 8192;
constexpr uint64_t WAIT_FOREVER = ~0ull;

struct Held {
    int ready;
    int n;
    uint64_t* h;
    uint64_t submit_no;
    void* take;
};

struct ReplayItem {
    int kind;  // 0 submit, 1 present, 2 texture release, 3 texture registration, 4 sampler registration
    int n;
    int has_crop;
    int crop[4];
    uint64_t value;
    uint64_t submit_no;
    uint64_t at;
    uint64_t queued;
    uint64_t* h;
    Held* held;
    void* take;
    const tex_t* tex;
    void* reg;
    int id;
    uint32_t reg_at;
    uint64_t frame_at;
    // A present's texture record as it was at queueing: the game may finalise,
    // re-initialise or reuse it before the item is replayed, so the live record
    // is only checked against this, and the present is made from this.
    tex_t tex_queued;
};

enum { K_SUBMIT = 0, K_PRESENT, K_TEX_RELEASE, K_TEX_REG, K_SAMP_REG };

const char* const dr_name[VK_DR_REASONS] = {
    "pool_fini",   "map_virtual",          "texture_release (queued)", "program_release",
    "finish",      "read_texels (writer fence)", "write_texels",       "guest_read (writer fence)",
    "frame bound", "queue full",           "check drain",
};

// ---- the ring and everything it guards ----------------------------------------------
// Calls and waits per drain reason.
struct DrainCounts {
    uint64_t calls[VK_DR_REASONS], waits[VK_DR_REASONS], ns[VK_DR_REASONS];
};

// Lag statistics, replay thread only.
struct Lag {
    uint64_t n, ns, max_ns, frames, max_frames, two_plus, since;
};

// The replay queue of the run: the ring, the state of "vk replay" and the
// counters of the replay lines. Everything but game_frames and lag is guarded
// by lock; cv is broadcast at every change of the ring, of busy, of the
// present counts and of a held slot.
struct ReplayQueue {
    PlatMutex lock;
    PlatCond cv;
    ReplayItem items[RQ_CAP];
    int head, n;                   // the oldest item and the number queued
    int busy;                      // "vk replay" works on an item it took
    int started;                   // "vk replay" runs
    PlatThread* thread;
    uint64_t submit_done;          // submit number of the last replayed submission
    uint64_t presents_queued, presents_done;
    std::atomic<uint64_t> game_frames;   // presents the game made (no lock)
    DrainCounts frame, run;        // since the last frame line, and over the run
    struct {
        uint64_t reads, differ, unexplained, idle;
    } check;                       // QELT_REPLAY_CHECK's reads (run)
    struct {
        uint64_t items, waited, forced, ns, max_ns, presents, drains;
    } hold;                        // held submissions (run)
    uint64_t present_skips;        // presents whose texture changed after queueing
    int exit_logged;               // the run-total line was written
    int late_said;                 // the QELT_REG_LATE line was written
    std::atomic<int> check_deferred;   // the ASTC store check was held back
    Lag lag;
};

ReplayQueue replay_queue_state;

ReplayQueue& replay_queue(void) { return replay_queue_state; }

void count_call(int r)
{
    ReplayQueue& q = replay_queue();
    q.frame.calls[r]++;
    q.run.calls[r]++;
}
void count_wait(int r, uint64_t ns)
{
    ReplayQueue& q = replay_queue();
    q.frame.waits[r]++;
    q.run.waits[r]++;
    q.frame.ns[r] += ns;
    q.run.ns[r] += ns;
}

// ---- settings ------------------------------------------------------------------------
uint64_t hold_ns(void) { return vk_backend_knobs().hold_ms * 1000000ull; }

// The queued mode: this table is the run's back end and QELT_REPLAY_ASYNC is
// on. With the null back end in use every slot works synchronously.
bool queued(void) { return gfx_backend() != &gfx_null_backend && vk_backend_knobs().replay_async; }

bool regs_queued(void) { return vk_backend_knobs().reg_queued && queued(); }

void* copy_of(const void* p, size_t n)
{
    void* c = malloc(n ? n : 1);
    if (!c)
        rt_fatal("vk: out of memory (replay queue)");
    if (n)
        memcpy(c, p, n);
    return c;
}

uint64_t* handles_copy(const uint64_t* h, int n)
{
    return n > 0 ? (uint64_t*)copy_of(h, sizeof(uint64_t) * (size_t)n) : nullptr;
}

// ---- the replay lines ----------------------------------------------------------------
constexpr size_t LINE_CAP = 1024;

// Appends to a text cut at LINE_CAP bytes (the terminator included).
struct Text {
    char s[LINE_CAP];
    size_t n = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (n + 1 >= sizeof s)
            return;
        va_list ap;
        va_start(ap, fmt);
        int k = vsnprintf(s + n, sizeof s - n, fmt, ap);
        va_end(ap);
        if (k > 0)
            n = std::min(sizeof s - 1, n + (size_t)k);
    }
};

// Under the ring lock.
void replay_log_locked(uint64_t frame, bool total)
{
    ReplayQueue& q = replay_queue();
    static const char head_fmt[] = "vk: replay queue %s frame %llu:";
    const char* where = total ? "over the run to" : "at";
    Text t;
    const uint64_t* calls = total ? q.run.calls : q.frame.calls;
    const uint64_t* waits = total ? q.run.waits : q.frame.waits;
    const uint64_t* ns = total ? q.run.ns : q.frame.ns;
    bool any = false;
    for (int r = 0; r < VK_DR_REASONS; r++) {
        if (!calls[r] && !waits[r])
            continue;
        t.add("%s %s %llu calls, %llu waited %.1f ms", any ? ";" : "", dr_name[r], (unsigned long long)calls[r],
              (unsigned long long)waits[r], (double)ns[r] / 1e6);
        any = true;
    }
    if (q.check.reads) {
        t.add("; check (run): %llu reads, %llu differ, %llu without a recorded write, %llu with the queue idle",
              (unsigned long long)q.check.reads, (unsigned long long)q.check.differ,
              (unsigned long long)q.check.unexplained, (unsigned long long)q.check.idle);
        any = true;
    }
    if (q.hold.items) {
        t.add("; held submissions (run): %llu, %llu reached empty, %llu let go after QELT_QUEUE_HOLD_MS, waited %.1f "
              "ms (%.2f at most); waits let go at presents %llu, at drains %llu",
              (unsigned long long)q.hold.items, (unsigned long long)q.hold.waited, (unsigned long long)q.hold.forced,
              (double)q.hold.ns / 1e6, (double)q.hold.max_ns / 1e6, (unsigned long long)q.hold.presents,
              (unsigned long long)q.hold.drains);
        any = true;
    }
    memset(q.frame.calls, 0, sizeof q.frame.calls);
    memset(q.frame.waits, 0, sizeof q.frame.waits);
    memset(q.frame.ns, 0, sizeof q.frame.ns);
    // The whole line stays within 1 KiB: the head takes its share of the text.
    char line[LINE_CAP];
    int h = snprintf(line, sizeof line, head_fmt, where, (unsigned long long)frame);
    if (h < 0)
        return;
    const char* body = any ? t.s : " no waits";
    size_t room = sizeof line - 1 - (size_t)h, k = std::min(strlen(body), room);
    memcpy(line + h, body, k);
    line[(size_t)h + k] = 0;
    rt_log("%s", line);
}

void replay_log(uint64_t frame, bool total)
{
    ReplayQueue& q = replay_queue();
    plat_mutex_lock(&q.lock);
    replay_log_locked(frame, total);
    plat_mutex_unlock(&q.lock);
}

// ---- waits that give up the caller's virtual core ----------------------------------
// With the ring lock held on entry and on return; it is dropped around the core calls.
int core_away_unlocked(void)
{
    ReplayQueue& q = replay_queue();
    plat_mutex_unlock(&q.lock);
    int away = vk_be_core_away();
    plat_mutex_lock(&q.lock);
    return away;
}
void core_back_unlocked(int* away)
{
    ReplayQueue& q = replay_queue();
    plat_mutex_unlock(&q.lock);
    vk_be_core_back(away);
    plat_mutex_lock(&q.lock);
}

// ---- draining ------------------------------------------------------------------------
void replay_drain(int reason)
{
    ReplayQueue& q = replay_queue();
    if (!queued())
        return;
    int forced = gfx_held_force();
    plat_mutex_lock(&q.lock);
    q.hold.drains += (uint64_t)forced;
    count_call(reason);
    if (q.n || q.busy) {
        int away = core_away_unlocked();
        uint64_t t0 = plat_now_ns();
        simtrace("wb", q.presents_queued, 4, (uint64_t)reason);
        while (q.n || q.busy)
            plat_cond_wait(&q.cv, &q.lock);
        count_wait(reason, plat_now_ns() - t0);
        simtrace("we", q.presents_queued, 4, (uint64_t)reason);
        core_back_unlocked(&away);
    }
    plat_mutex_unlock(&q.lock);
}

void replay_count(int reason)
{
    ReplayQueue& q = replay_queue();
    plat_mutex_lock(&q.lock);
    count_call(reason);
    plat_mutex_unlock(&q.lock);
}

// ---- the replay thread ---------------------------------------------------------------
void present_item(ReplayItem* it);


void lag_note(const ReplayItem& it, uint64_t now)
{
    ReplayQueue& q = replay_queue();
    uint64_t d = now > it.queued ? now - it.queued : 0;
    uint64_t gf = q.game_frames.load(std::memory_order_relaxed);
    uint64_t f = gf > it.frame_at ? gf - it.frame_at : 0;
    q.lag.n++;
    q.lag.ns += d;
    q.lag.max_ns = std::max(q.lag.max_ns, d);
    q.lag.frames += f;
    q.lag.max_frames = std::max(q.lag.max_frames, f);
    q.lag.two_plus += f >= 2;
    if (!q.lag.since)
        q.lag.since = now;
    if (now - q.lag.since < 10000000000ull)
        return;
    rt_log("vk: replay lag: %llu submissions, submit to recording %.1f ms avg (max %.1f), %.2f game frames avg "
           "(max %llu, %.1f%% 2 or more)",
           (unsigned long long)q.lag.n, (double)q.lag.ns / 1e6 / (double)q.lag.n, (double)q.lag.max_ns / 1e6,
           (double)q.lag.frames / (double)q.lag.n, (unsigned long long)q.lag.max_frames,
           100.0 * (double)q.lag.two_plus / (double)q.lag.n);
    q.lag = Lag{};
    q.lag.since = now;
}

// The back end starts the device on its first use. A process that replays
// through it presents, so the ASTC direct-store check is held back until its
// first frames are on screen (vk_astc_store_check_presented in present_main).
void be_start(void)
{
    std::atomic<int>& deferred = replay_queue().check_deferred;
    if (!deferred.load(std::memory_order_relaxed) && !deferred.exchange(1))
        vk_astc_store_check_defer();
    vk_sync_start();
}

void submit_item(ReplayItem* it, uint64_t replay_no, uint64_t delay_us)
{
    if (delay_us)
        plat_sleep_ns(delay_us * 1000);
    vk_replay_submit = replay_no;
    vk_tl_replay(it->value, 0);
    vk_tex_reg_limit = it->reg_at;
    lag_note(*it, plat_now_ns());
    vk_usnap_take_use(it->take);
    be_start();
    vk_present_drain();
    vk_texture_new_submit();
    uint64_t v = vk_sync_submit(it->h, it->n);
    vk_usnap_take_use(nullptr);
    vk_tex_reg_limit = 0;
    vk_tl_replay(it->value, 1);
    if (v != it->value)
        rt_fatal("vk: replayed submission signalled %llu, queued as %llu", (unsigned long long)v,
                 (unsigned long long)it->value);
    free(it->h);
    it->h = nullptr;
}

// Waits (the ring lock held) until the item's held slot is filled, forcing held work out
// each time the hold time passes, and takes the slot's content.
void take_held(ReplayItem* it, uint64_t* replay_no, bool ctr)
{
    ReplayQueue& q = replay_queue();
    Held* s = it->held;
    q.hold.items++;
    if (!s->ready)
        q.hold.waited++;
    uint64_t t0 = plat_now_ns(), period = t0;
    while (!s->ready) {
        uint64_t now = plat_now_ns();
        if (now - period >= hold_ns()) {
            q.hold.forced++;
            plat_mutex_unlock(&q.lock);
            gfx_held_force();
            plat_mutex_lock(&q.lock);
            period = plat_now_ns();
            continue;
        }
        plat_cond_wait_ns(&q.cv, &q.lock, hold_ns() - (now - period));
    }
    uint64_t waited = plat_now_ns() - t0;
    q.hold.ns += waited;
    q.hold.max_ns = std::max(q.hold.max_ns, waited);
    if (ctr)
        cpuctr_add(CPUCTR_ROUT, CPUCTR_HELD_NS, waited);
    it->h = s->h;
    it->n = s->n;
    it->take = s->take;
    *replay_no = std::max(it->submit_no, s->submit_no);
    free(s);
    it->held = nullptr;
}

void replay_main(void*)
{
    ReplayQueue& q = replay_queue();
    perf_replay_thread();
    const bool ctr = cpuctr_on();
    const uint64_t delay_us = vk_backend_knobs().replay_delay_us;
    for (;;) {
        if (void (*gate)(void) = vk_be_replay_gate.load(std::memory_order_acquire))
            gate();
        plat_mutex_lock(&q.lock);
        uint64_t t0 = plat_now_ns();
        while (!q.n)
            plat_cond_wait(&q.cv, &q.lock);
        uint64_t idle = plat_now_ns() - t0;
        ReplayItem it = q.items[q.head];
        q.head = (q.head + 1) % RQ_CAP;
        q.n--;
        q.busy = 1;
        plat_cond_broadcast(&q.cv);
        uint64_t replay_no = it.submit_no;
        if (it.kind == K_SUBMIT && it.held)
            take_held(&it, &replay_no, ctr);
        plat_mutex_unlock(&q.lock);
        if (ctr)
            cpuctr_add(CPUCTR_ROUT, CPUCTR_WAIT_NS, idle);
        vk_tl_replay_time(0, idle);
        const uint64_t work0 = plat_now_ns();

        switch (it.kind) {
        case K_SUBMIT:
            submit_item(&it, replay_no, delay_us);
            break;
        case K_PRESENT:
            present_item(&it);
            break;
        case K_TEX_RELEASE:
            vk_present_drain();
            vk_texture_release((const tex_t*)it.tex);
            free((void*)it.tex);
            break;
        case K_TEX_REG:
            vk_texture_register(it.id, it.tex, (const view_t*)it.reg);
            free((void*)it.tex);
            free(it.reg);
            break;
        case K_SAMP_REG:
            vk_sampler_register(it.id, (const samp_par*)it.reg);
            free(it.reg);
            break;
        }
        // The timeline trace's replay-thread split: 1 submits, 2 presents, 3
        // releases, 4 registrations.
        vk_tl_replay_time(it.kind == K_SUBMIT ? 1 : it.kind == K_PRESENT ? 2 : it.kind == K_TEX_RELEASE ? 3 : 4,
                          plat_now_ns() - work0);

        plat_mutex_lock(&q.lock);
        if (it.kind == K_PRESENT) {
            q.presents_done++;
            simtrace("rp", q.presents_done, 0, 0);
        }
        if (it.kind == K_SUBMIT)
            q.submit_done = it.submit_no;
        q.busy = 0;
        plat_cond_broadcast(&q.cv);
        plat_mutex_unlock(&q.lock);
    }
}

// ---- queueing ------------------------------------------------------------------------
uint64_t replay_enqueue(ReplayItem* it)
{
    ReplayQueue& q = replay_queue();
    plat_mutex_lock(&q.lock);
    if (!q.started) {
        q.thread = plat_thread_new(replay_main, nullptr, "vk replay");
        if (!q.thread)
            rt_fatal("vk: cannot start the replay thread");
        q.started = 1;
        perf_hooks.exit_log = gfx_exit_log;
    }
    while (q.n == RQ_CAP) {
        count_call(VK_DR_QUEUE_FULL);
        int away = core_away_unlocked();
        uint64_t t0 = plat_now_ns();
        while (q.n == RQ_CAP)
            plat_cond_wait(&q.cv, &q.lock);
        count_wait(VK_DR_QUEUE_FULL, plat_now_ns() - t0);
        core_back_unlocked(&away);
    }
    it->value = it->kind == K_SUBMIT || it->kind == K_PRESENT ? vk_sync_reserve() : 0;
    if (it->kind == K_SUBMIT) {
        if (vk_backend_knobs().reg_late && !regs_queued() && queued()) {
            if (!q.late_said) {
                q.late_said = 1;
                rt_log("vk: slot lookups of a registration made after their submission logged per frame "
                       "(QELT_REG_LATE)");
            }
            it->reg_at = vk_texture_reg_serial();
        }
        vk_tl_sub(it->value);
        it->queued = plat_now_ns();
        it->frame_at = q.game_frames.load(std::memory_order_relaxed);
    }
    q.items[(q.head + q.n) % RQ_CAP] = *it;
    q.n++;
    plat_cond_broadcast(&q.cv);
    uint64_t v = it->value;
    plat_mutex_unlock(&q.lock);
    return v;
}

// ---- present -------------------------------------------------------------------------
void present_item(ReplayItem* it)
{
    ReplayQueue& q = replay_queue();
    vk_replay_place(vk_present_thread());
    vk_pstate_frame();
    uint64_t frame = gfx_counters.frames.fetch_add(1, std::memory_order_relaxed) + 1;
    vk_tex_timing_frame(frame);
    const tex_t* t = it->tex;
    const tex_t& rec = it->tex_queued;
    if (!t || t->magic != rec.magic || t->mem != rec.mem || t->serial != rec.serial) {
        // The game finalised or re-initialised the texture after presenting it:
        // nothing of it may be shown, but the present's value is still owed.
        plat_mutex_lock(&q.lock);
        uint64_t k = ++q.present_skips;
        plat_mutex_unlock(&q.lock);
        if (k <= 8)
            rt_log("vk: present of frame %llu skipped: texture %p changed after the present was queued",
                   (unsigned long long)frame, (const void*)t);
        if (it->value) {
            vk_present_drain();
            uint64_t v = vk_sync_submit(nullptr, 0);
            if (v != it->value)
                rt_fatal("vk: skipped present signalled %llu, queued as %llu", (unsigned long long)v,
                         (unsigned long long)it->value);
        }
    } else {
        // The game was let go when the present was queued: the live record may
        // be half-way through a re-initialisation that has not reached its
        // serial yet.
        vk_present_hand_over(&rec, it->has_crop ? it->crop : nullptr, it->at, it->queued, frame, it->value);
    }
    vk_tl_present(it->value, frame);
}

// ---- the slots -----------------------------------------------------------------------
int vk_be_pool_init(pool_t* p)
{
    be_start();
    return vk_pool_init(p);
}

void vk_be_pool_fini(pool_t* p)
{
    be_start();
    if (vk_pool_needs_drain(p))
        replay_drain(VK_DR_POOL_FINI);
    else if (queued())
        replay_count(VK_DR_POOL_FINI);
    vk_present_drain();
    vk_pool_fini(p);
}

int vk_be_pool_map_virtual(pool_t* p, int n, const nvn_mapping_t* req)
{
    be_start();
    if (vk_backend_knobs().mapv_drain)
        replay_drain(VK_DR_MAP_VIRTUAL);
    else if (queued())
        replay_count(VK_DR_MAP_VIRTUAL);
    vk_present_drain();
    return vk_pool_map_virtual(p, n, req);
}

void vk_be_texture_register(int id, const tex_t* t, const view_t* v)
{
    be_start();
    vk_tex_reg_note(id);
    vk_tex_prefetch_note(t);
    if (!regs_queued()) {
        vk_texture_register(id, t, v);
        return;
    }
    ReplayItem it{};
    it.kind = K_TEX_REG;
    it.id = id;
    it.tex = (const tex_t*)copy_of(t, sizeof *t);
    it.reg = v ? copy_of(v, sizeof *v) : nullptr;
    replay_enqueue(&it);
}

void vk_be_sampler_register(int id, const samp_par* s)
{
    be_start();
    if (!regs_queued()) {
        vk_sampler_register(id, s);
        return;
    }
    ReplayItem it{};
    it.kind = K_SAMP_REG;
    it.id = id;
    it.reg = copy_of(s, sizeof *s);
    replay_enqueue(&it);
}

void vk_be_texture_release(const tex_t* t)
{
    be_start();
    if (!queued()) {
        vk_present_drain();
        vk_texture_release(t);
        return;
    }
    if (!t || !t->mem)
        return;
    replay_count(VK_DR_TEXTURE_RELEASE);
    ReplayItem it{};
    it.kind = K_TEX_RELEASE;
    it.tex = (const tex_t*)copy_of(t, sizeof *t);
    replay_enqueue(&it);
}

void vk_be_program_release(const prog_t*) { replay_drain(VK_DR_PROGRAM_RELEASE); }

uint64_t vk_be_submit(const uint64_t* handles, int n)
{
    be_start();
    if (!queued()) {
        vk_present_drain();
        vk_texture_new_submit();
        return vk_sync_submit(handles, n);
    }
    uint64_t sub = nvn_submit_count();
    vk_mem_shadow_capture(sub);
    ReplayItem it{};
    it.kind = K_SUBMIT;
    it.take = vk_usnap_take(handles, n);
    it.n = n;
    it.h = handles_copy(handles, n);
    it.submit_no = sub;
    return replay_enqueue(&it);
}

uint64_t vk_be_submit_held(void** slot)
{
    be_start();
    Held* s = (Held*)calloc(1, sizeof(Held));
    if (!s)
        rt_fatal("vk: out of memory (held submission)");
    *slot = s;
    uint64_t sub = nvn_submit_count();
    vk_mem_shadow_capture(sub);
    ReplayItem it{};
    it.kind = K_SUBMIT;
    it.held = s;
    it.submit_no = sub;
    return replay_enqueue(&it);
}

void vk_be_held_fill(void* slot, const uint64_t* handles, int n)
{
    ReplayQueue& q = replay_queue();
    Held* s = (Held*)slot;
    uint64_t* h = handles_copy(handles, n);
    void* take = vk_usnap_take(handles, n);
    uint64_t sub = nvn_submit_count();
    plat_mutex_lock(&q.lock);
    s->h = h;
    s->n = n;
    s->submit_no = sub;
    s->take = take;
    s->ready = 1;
    plat_cond_broadcast(&q.cv);
    plat_mutex_unlock(&q.lock);
}

void vk_be_present(const tex_t* t, const int* crop, uint64_t at_ns)
{
    ReplayQueue& q = replay_queue();
    be_start();
    if (vk_glyphs_due()) {
        replay_drain(VK_DR_WRITE_TEXELS);
        vk_present_drain();
        vk_glyphs_redo();
    }
    if (!queued()) {
        uint64_t frame = gfx_counters.frames.fetch_add(1, std::memory_order_relaxed) + 1;
        perf_present(frame);
        vk_present_hand_over(t, crop, at_ns, plat_now_ns(), frame, 0);
        return;
    }
    int forced = gfx_held_force();
    plat_mutex_lock(&q.lock);
    q.hold.presents += (uint64_t)forced;
    count_call(VK_DR_FRAME_BOUND);
    // The lock is dropped while the core is given up and taken back: another
    // presenting thread may have queued its present meanwhile, so the count is
    // looked at again each time the lock is re-taken.
    while (q.presents_done < q.presents_queued) {
        // The game may be the only runnable guest thread: its core goes to the
        // others while it waits for the replay.
        int away = core_away_unlocked();
        uint64_t t0 = plat_now_ns();
        simtrace("wb", q.presents_queued, 3, 0);
        while (q.presents_done < q.presents_queued)
            plat_cond_wait(&q.cv, &q.lock);
        count_wait(VK_DR_FRAME_BOUND, plat_now_ns() - t0);
        simtrace("we", q.presents_queued, 3, 0);
        core_back_unlocked(&away);
    }
    q.presents_queued++;
    plat_mutex_unlock(&q.lock);
    uint64_t frame = q.game_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    perf_present(frame);
    if (frame % 1800 == 0)
        replay_log(frame, false);
    ReplayItem it{};
    it.kind = K_PRESENT;
    it.at = at_ns;
    it.queued = plat_now_ns();
    it.tex = t;
    if (t)
        memcpy(&it.tex_queued, t, sizeof *t);
    if (crop) {
        it.has_crop = 1;
        memcpy(it.crop, crop, sizeof it.crop);
    }
    replay_enqueue(&it);
}

void vk_be_finish(void)
{
    be_start();
    replay_drain(VK_DR_FINISH);
    vk_present_drain();
    vk_sync_finish();
}

// Waits for fence without a time limit, the caller's core released.
uint64_t fence_wait_away(uint64_t fence)
{
    uint64_t t0 = plat_now_ns();
    int away = vk_be_core_away();
    vk_sync_fence_wait(fence, WAIT_FOREVER);
    vk_be_core_back(&away);
    return plat_now_ns() - t0;
}

void check_read(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* first, uint64_t row_stride,
                uint64_t image_stride, uint64_t fence_at, int busy_at)
{
    ReplayQueue& q = replay_queue();
    uint64_t span = vk_texture_texel_span(t, v, r, row_stride, image_stride);
    if (!span)
        return;
    uint8_t* again = (uint8_t*)malloc(span);
    if (!again)
        return;
    replay_drain(VK_DR_CHECK);
    vk_read_texels(t, v, r, again, row_stride, image_stride);
    uint64_t fence_after = vk_texture_last_write(t);
    size_t at = 0;
    while (at < span && first[at] == again[at])
        at++;
    plat_mutex_lock(&q.lock);
    q.check.reads++;
    uint64_t k = 0;
    if (at < span) {
        k = ++q.check.differ;
        q.check.unexplained += fence_after == fence_at;
        q.check.idle += !busy_at;
    }
    plat_mutex_unlock(&q.lock);
    if (k && k <= 40)
        rt_log("vk: replay check: ReadTexels of %p (format %#x, %dx%dx%d at %d,%d,%d) differs at byte %zu of %zu; "
               "writer fence %llu at the read, %llu after the drain, done %llu; queue %s at the read",
               (const void*)t, (unsigned)t->d.format, r->width, r->height, r->depth, r->xoffset, r->yoffset,
               r->zoffset, at, (size_t)span, (unsigned long long)fence_at, (unsigned long long)fence_after,
               (unsigned long long)vk_sync_fence_done(), busy_at ? "busy" : "idle");
    free(again);
}

void vk_be_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                       uint64_t image_stride)
{
    ReplayQueue& q = replay_queue();
    be_start();
    if (!queued()) {
        vk_read_texels(t, v, r, dst, row_stride, image_stride);
        return;
    }
    plat_mutex_lock(&q.lock);
    count_call(VK_DR_READ_TEXELS);
    int busy_at = q.n || q.busy;
    plat_mutex_unlock(&q.lock);
    uint64_t w = vk_be_last_write_seam ? vk_be_last_write_seam(t) : vk_texture_last_write(t);
    if (w && vk_sync_fence_done() < w) {
        uint64_t ns = fence_wait_away(w);
        plat_mutex_lock(&q.lock);
        count_wait(VK_DR_READ_TEXELS, ns);
        plat_mutex_unlock(&q.lock);
    }
    vk_read_texels(t, v, r, dst, row_stride, image_stride);
    if (vk_backend_knobs().replay_check)
        check_read(t, v, r, dst, row_stride, image_stride, w, busy_at);
}

void vk_be_write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                        uint64_t row_stride, uint64_t image_stride)
{
    be_start();
    replay_drain(VK_DR_WRITE_TEXELS);
    vk_present_drain();
    vk_write_texels(t, v, r, src, row_stride, image_stride);
}

void vk_be_guest_written(uint64_t addr, uint64_t size)
{
    be_start();
    vk_guest_written(addr, size);
}

void vk_be_guest_read(uint64_t addr, uint64_t size)
{
    ReplayQueue& q = replay_queue();
    if (!vk_texture_cpu_stale(addr, size))
        return;
    be_start();
    if (queued()) {
        replay_count(VK_DR_GUEST_READ);
        uint64_t f = vk_texture_dirty_fence(addr, size);
        if (f && vk_sync_fence_done() < f) {
            uint64_t ns = fence_wait_away(f);
            plat_mutex_lock(&q.lock);
            count_wait(VK_DR_GUEST_READ, ns);
            plat_mutex_unlock(&q.lock);
        }
    }
    vk_present_drain();
    vk_texture_write_back(addr, size);
}

void vk_be_host_rewrote(uint64_t addr, uint64_t size)
{
    be_start();
    vk_guest_written(addr, size);
    vk_texture_host_rewrote(addr);
}

void vk_be_cpu_synced(uint64_t fence)
{
    if (!vk_texture_small_dirty())
        return;
    be_start();
    vk_present_drain();
    vk_texture_write_back_small(fence);
}

int vk_be_replay_async(void) { return queued() ? 1 : 0; }

uint64_t vk_be_replayed_submits(void)
{
    ReplayQueue& q = replay_queue();
    if (!queued())
        return nvn_submit_count();
    plat_mutex_lock_shared(&q.lock);
    uint64_t r = q.submit_done;
    plat_mutex_unlock_shared(&q.lock);
    return r;
}

}  // namespace

GfxBackend gfx_vulkan_backend = {
    .name = "vulkan",
    .pool_init = vk_be_pool_init,
    .pool_fini = vk_be_pool_fini,
    .pool_map_virtual = vk_be_pool_map_virtual,
    .texture_register = vk_be_texture_register,
    .sampler_register = vk_be_sampler_register,
    .texture_release = vk_be_texture_release,
    .program_release = vk_be_program_release,
    .submit = vk_be_submit,
    .submit_held = vk_be_submit_held,
    .held_fill = vk_be_held_fill,
    .fence_wait = vk_sync_fence_wait,
    .fence_done = vk_sync_fence_done,
    .fence_queued = vk_sync_fence_queued,
    .fence_wait_issued = vk_sync_issued_wait,
    .present = vk_be_present,
    .finish = vk_be_finish,
    .read_texels = vk_be_read_texels,
    .write_texels = vk_be_write_texels,
    .guest_written = vk_be_guest_written,
    .guest_read = vk_be_guest_read,
    .host_rewrote = vk_be_host_rewrote,
    .cpu_synced = vk_be_cpu_synced,
    .replay_async = vk_be_replay_async,
    .replayed_submits = vk_be_replayed_submits,
};

uint64_t vk_be_next_frame_id(void)
{
    ReplayQueue& q = replay_queue();
    if (queued())
        return q.game_frames.load(std::memory_order_relaxed) + 1;
    return gfx_counters.frames.load(std::memory_order_relaxed) + 1;
}

void gfx_exit_log(void)
{
    ReplayQueue& q = replay_queue();
    plat_mutex_lock(&q.lock);
    if (q.started && !q.exit_logged && vk_backend_knobs().replay_async) {
        q.exit_logged = 1;
        replay_log_locked(q.game_frames.load(std::memory_order_relaxed), true);
    }
    plat_mutex_unlock(&q.lock);
    // The product's exit does not shut the replay down: the chunk count of
    // the run comes here (once; the replay's shutdown writes it otherwise).
    vk_exec_par_exit_log();
}

void vk_backend_shutdown(void)
{
    replay_drain(VK_DR_FINISH);
    if (queued())
        gfx_exit_log();
    vk_present_drain();
    // Nothing replays now: the pipeline workers end (their running builds
    // finish) and the pipelines go while the device still exists.
    vk_pipeline_shutdown();
    // Every submission finished and its completions ran (they return the
    // replay's transient memory and pools); the upload batch and the device
    // still work for the replay's own teardown.
    if (vk_ctx()) {
        vk_sync_fence_wait(vk_sync_issued(), WAIT_FOREVER);
        vk_exec_draw_shutdown();
        vk_exec_xfer_shutdown();
    }
    vk_sync_shutdown();
    vk_rtstats_shutdown();
    vk_dump_shutdown();
    vk_pt_shutdown();
    vk_mem_shutdown();
    vk_shutdown();
}

VkBeStats vk_be_stats(void)
{
    ReplayQueue& q = replay_queue();
    VkBeStats s{};
    plat_mutex_lock(&q.lock);
    memcpy(s.calls, q.run.calls, sizeof s.calls);
    memcpy(s.waits, q.run.waits, sizeof s.waits);
    memcpy(s.ns, q.run.ns, sizeof s.ns);
    s.hd_items = q.hold.items, s.hd_waited = q.hold.waited, s.hd_forced = q.hold.forced;
    s.hd_presents = q.hold.presents, s.hd_drains = q.hold.drains;
    s.ck_reads = q.check.reads, s.ck_diff = q.check.differ;
    s.r_submit_done = q.submit_done, s.r_presents_queued = q.presents_queued, s.r_presents_done = q.presents_done;
    s.game_frames = q.game_frames.load(std::memory_order_relaxed);
    s.present_skips = q.present_skips;
    s.rq_n = q.n, s.r_busy = q.busy, s.r_started = q.started;
    plat_mutex_unlock(&q.lock);
    return s;
}

// NVN windows: builders, windows as rings of two to four game textures, image
// acquisition with its pacing waits and presentation with the display slot of
// each frame. Every present goes to the one system window through the back end.
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "core/hacks/hacks.h"
#include "core/kernel/kernel.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "gfx/vk/device/vk.h"
#include "platform/platform.h"

// Turns the game's window calls into paced presents. A builder collects textures and settings,
// WindowInitialize copies them into a window, and acquire and present then work over its ring of
// images. Present picks a display slot, hands the image to the back end and stores in the window
// the time from which that image may be reused. Acquire takes the next image in ring order, sleeps
// until that time, then waits for the fence noted when another image replaced it. Those fences and
// the acquire times sit outside the window in relt, shared by both calls under rel_lock, while the
// pace, ring position and reuse times are kept in win_t.
NVN_LINKED(nvn_api_window);

// Services of subsystems that may not be part of this build.

NvnPaceClock nvn_pace_clock;

namespace {

constexpr uint64_t k_gpu_wait_ns = 1000000000;
// Acquires between two stats lines: at 60 a second, one line every 30 seconds.
constexpr uint64_t k_stats_every = 1800;

// The release table: one slot per window address, never given back.
struct RelSlot {
    // Null marks a free slot. For image i, release[i] is the fence to wait for before reuse (0 for
    // none) and acquired[i] the time its last acquire ended; last is the image presented most
    // recently, or -1.
    const win_t* w;
    uint64_t release[4];
    uint64_t acquired[4];
    int last;
};
// Guards relt. It is held for table lookups only and dropped before a fence wait or sleep, so a
// waiting acquire doesn't block a present.
PlatMutex rel_lock;
RelSlot relt[4];

// Written by the acquiring thread only.
uint64_t acq_n, acq_waits, acq_ns;

// Knob values read once: -1 unread, else 0 off, 1 on, 2 on in B blocks, 3 on in A blocks.
int knob_gpu = -1, knob_hires = -1;
// Counts the changes so that only the first 16 are logged.
int interval_changes;

// Each hook of nvn_pace_clock is tested on its own, so a caller may replace the clock without
// replacing the sleep or the vsync tick.
uint64_t now_ns(void) { return nvn_pace_clock.now ? nvn_pace_clock.now() : kern_now_ns(); }

// An unread knob (-1) would count as on here, so callers load the knob first.
int knob_on(int v)
{
    if (v == 2)
        return rt_ab() == 1;
    if (v == 3)
        return rt_ab() == 0;
    return v != 0;
}

const char* knob_words(int v)
{
    static const char* const w[] = {"off", "on", "in the B blocks", "in the A blocks"};
    return v >= 0 && v <= 3 ? w[v] : "on";
}

// The timer's lateness as the pacing sleeps measured it (acquiring thread only).
uint64_t pace_slack;

// Sleeps until deadline; returns the time it woke (at or after the deadline).
uint64_t sleep_until(uint64_t deadline)
{
    // A replaced sleep skips the timer and the yield loop, and pace_slack stays as it was.
    if (nvn_pace_clock.sleep_until) {
        nvn_pace_clock.sleep_until(deadline);
        return now_ns();
    }
    if (knob_hires < 0)
        knob_hires = rt_knob("ACQUIRE_HIRES", "0");
    if (knob_on(knob_hires)) {
        plat_sleep_until_ns(deadline);
        return now_ns();
    }
    uint64_t now = now_ns();
    if (now >= deadline)
        return now;
    // The timer is set to end one guard early, because it can wake late but the deadline must not
    // be missed: with 5 ms left and a guard of 1 ms it runs for 4 ms. With no more than the guard
    // left it isn't used at all.
    if (uint64_t timer = nvn_pace_timer_ns(deadline - now, pace_slack)) {
        plat_wait_ns(timer);
        uint64_t woke = now_ns();
        uint64_t target = now + timer;
        // Lateness is measured against the timer's own end, not the deadline; an early wake counts
        // as 0 instead of wrapping below zero.
        pace_slack = nvn_pace_slack_next(pace_slack, woke > target ? woke - target : 0);
        now = woke;
    }
    // The rest, at most the guard and the timer's lateness, is yielded away.
    while (now < deadline) {
        plat_yield();
        now = now_ns();
    }
    return now;
}

// Sleeps until deadline, counted as pacing time; a sleep that began before
// its deadline goes to the threads report as one pacing wake.
void pace_sleep(uint64_t deadline)
{
    uint64_t t0 = perf_begin();
    uint64_t began = now_ns();
    uint64_t woke = sleep_until(deadline);
    perf_end(0, t0);
    // A deadline already past on entry caused no sleep, so reporting it would count the caller's
    // delay as timer lateness.
    if (began < deadline)
        perf_pace_woke(deadline, woke);
}

// The slot naming w, else the first free one set up for w; null for a fifth window.
// rel_lock held.
RelSlot* slot_of(const win_t* w)
{
    // The whole table is searched for w before a free slot is taken, so a window can't end up with
    // two slots.
    for (RelSlot& s : relt)
        if (s.w == w)
            return &s;
    for (RelSlot& s : relt)
        if (!s.w) {
            memset(&s, 0, sizeof s);
            s.w = w;
            // 0 is a valid image index, so -1 has to stand for "nothing presented yet".
            s.last = -1;
            return &s;
        }
    return nullptr;
}

uint64_t vsync_tick(void)
{
    if (nvn_pace_clock.vsync_tick_ns)
        return nvn_pace_clock.vsync_tick_ns();
    return gfx_vsync_tick_ns();
}

// Worked out anew on each use, since the interval, the tick and the turbo speed can change between
// frames.
uint64_t window_period(const win_t* w) { return nvn_present_period(w->interval, vsync_tick(), turbo_speed()); }

uint64_t last_fence(void)
{
    if (nvn_pace_clock.fence_last)
        return nvn_pace_clock.fence_last();
    return nvn_fence_last();
}

int64_t take_nudge(void) { return gfx_pace_nudge_take(); }

const tex_t* image_tex(const win_t* w, int i) { return (const tex_t*)w->tex[i]; }

win_builder_t* wb(const Cpu* c) { return nvn_ptr<win_builder_t>(c, 0); }
win_t* win(const Cpu* c) { return nvn_ptr<win_t>(c, 0); }

// An output pointer of the game; the GPU-only window has no CPU bytes behind it.
template <class T>
T* out_ptr(uint64_t p, const char* what)
{
    // Both the first and the last byte are tested, so an output that only reaches into the window
    // with its end is caught too. Null passes through, and callers that allow it test the result.
    if (p && (nvn_in_gpu_window(p) || nvn_in_gpu_window(p + sizeof(T) - 1)))
        rt_fatal("nvn: %s: output %#llx lies in the GPU-only window", what, (unsigned long long)p);
    return (T*)(uintptr_t)p;
}

void zero32(uint64_t p)
{
    if (uint32_t* o = out_ptr<uint32_t>(p, "HDR metadata"))
        *o = 0;
}

void hdr_content_zero(const Cpu* c) { zero32(c->x[1]), zero32(c->x[2]); }

// Seven output pointers in x1..x7, the last three on the guest stack.
void hdr_display_zero(const Cpu* c)
{
    // x0 holds the builder or window, which leaves seven argument registers for outputs; three
    // more pointers follow on the stack, ten in all. Null ones are skipped by zero32.
    for (int i = 1; i <= 7; i++)
        zero32(c->x[i]);
    const uint64_t* stack = (const uint64_t*)out_ptr<uint64_t[3]>(c->sp, "HDR metadata stack arguments");
    for (int i = 0; i < 3 && stack; i++)
        zero32(stack[i]);
}

// An active count of 0 means it was never set, and then all textures count as active.
int active_of(int32_t active, int32_t ntex) { return active ? active : ntex; }

}  // namespace

// Time between two presents. Intervals below 2, negative ones included, count as one tick, and a
// speed of 0 or less counts as 1. Interval 2 with a tick of 16 ms gives 32 ms, or 16 ms at speed
// 2.
uint64_t nvn_present_period(int32_t interval, uint64_t tick_ns, int speed)
{
    uint64_t n = interval < 2 ? 1 : (uint64_t)interval;
    return n * tick_ns / (uint64_t)(speed > 0 ? speed : 1);
}

// Time to leave for yielding before a deadline: the measured lateness plus a margin, kept between
// NVN_PACE_GUARD_MIN and NVN_PACE_GUARD_MAX.
uint64_t nvn_pace_guard_ns(uint64_t slack)
{
    uint64_t g = slack + NVN_PACE_GUARD_MARGIN;
    return g < NVN_PACE_GUARD_MIN ? NVN_PACE_GUARD_MIN : g > NVN_PACE_GUARD_MAX ? NVN_PACE_GUARD_MAX : g;
}

// Returns 0 when the guard covers all the time left, which also keeps the unsigned subtraction
// from wrapping.
uint64_t nvn_pace_timer_ns(uint64_t left, uint64_t slack)
{
    uint64_t g = nvn_pace_guard_ns(slack);
    return left > g ? left - g : 0;
}

// Rises at once to a later wake but falls by only 1/256 of the difference, so one punctual wake
// doesn't shrink the guard. From a slack of 51200 ns, a wake 0 ns late gives 51000. The cap keeps
// a single long stall from inflating the slack beyond the largest guard.
uint64_t nvn_pace_slack_next(uint64_t slack, uint64_t late)
{
    if (late > NVN_PACE_GUARD_MAX)
        late = NVN_PACE_GUARD_MAX;
    return late >= slack ? late : slack - (slack - late) / 256;
}

// Picks the display slot of a present and moves *pace, the grid the slots lie on; a *pace of 0
// means no grid yet, and the slot is now. With pace 100 and period 16 the target is 116: at now
// 110 both slot and pace become 116. At 120 the slot is 120 but pace is 116, so the next target is
// 132 and the lost time is caught up. At 140, a full period or more late, the grid restarts at
// 140.
uint64_t nvn_pace_slot(uint64_t* pace, uint64_t now, uint64_t period, int64_t nudge)
{
    // A negative nudge works through unsigned wrap-around. A sum of exactly 0 is refused, as 0
    // stands for no pace.
    if (*pace && period >= 1 && *pace + (uint64_t)nudge != 0) {
        uint64_t target = *pace + (uint64_t)nudge + period;
        if (now > target) {
            *pace = now - target >= period ? now : target;
            return now;
        }
        *pace = target;
        return target;
    }
    *pace = now;
    return now;
}

// Scans the table itself instead of calling slot_of, so asking about an unknown window doesn't use
// up a slot. Unknown windows and images outside 0 to 3 give 0.
uint64_t nvn_win_release_fence(const win_t* w, int image)
{
    uint64_t f = 0;
    plat_mutex_lock(&rel_lock);
    for (const RelSlot& s : relt)
        if (s.w == w && image >= 0 && image < 4)
            f = s.release[image];
    plat_mutex_unlock(&rel_lock);
    return f;
}

// n keeps running, while waits and ns start again from 0 after each stats line.
void nvn_win_acquire_stats(uint64_t* n, uint64_t* waits, uint64_t* ns)
{
    *n = acq_n, *waits = acq_waits, *ns = acq_ns;
}

void nvn_win_test_reset(void)
{
    plat_mutex_lock(&rel_lock);
    memset(relt, 0, sizeof relt);
    plat_mutex_unlock(&rel_lock);
    acq_n = acq_waits = acq_ns = 0;
    // Back to unread, so the next acquire or sleep that needs a knob reads it again.
    knob_gpu = knob_hires = -1;
    interval_changes = 0;
    pace_slack = 0;
}

// ---- window builder ----------------------------------------------------------------------
NVN_PROC(nvnWindowBuilderSetDefaults)
{
    win_builder_t* b = wb(c);
    // The device is carried across the clear, so one set before SetDefaults stays in force.
    void* dev = b->dev;
    memset(b, 0, sizeof *b);
    b->dev = dev;
    b->interval = 1;
}
NVN_PROC(nvnWindowBuilderSetDevice) { wb(c)->dev = nvn_ptr<void>(c, 1); }
NVN_PROC(nvnWindowBuilderSetNativeWindow) { wb(c)->native = nvn_ptr<void>(c, 1); }
NVN_PROC(nvnWindowBuilderSetPresentInterval) { wb(c)->interval = nvn_i32(c, 1); }
NVN_PROC(nvnWindowBuilderGetDevice) { c->x[0] = (uint64_t)(uintptr_t)wb(c)->dev; }
NVN_PROC(nvnWindowBuilderGetNativeWindow) { c->x[0] = (uint64_t)(uintptr_t)wb(c)->native; }
NVN_PROC(nvnWindowBuilderGetPresentInterval) { c->x[0] = (uint64_t)(int64_t)wb(c)->interval; }
NVN_PROC(nvnWindowBuilderGetNumTextures) { c->x[0] = (uint64_t)(int64_t)wb(c)->ntex; }
NVN_PROC(nvnWindowBuilderSetTextures)
{
    win_builder_t* b = wb(c);
    int32_t n = nvn_i32(c, 1);
    void* const* t = nvn_ptr<void* const>(c, 2);
    // The unsigned cast rejects negative counts together with those above 4, the size of the
    // texture array. A null array is accepted only with a count of 0.
    if ((uint32_t)n > 4 || (!t && n != 0))
        rt_fatal("nvn: WindowBuilderSetTextures with %d textures at %p", n, (const void*)t);
    b->ntex = n;
    for (int i = 0; i < n; i++)
        b->tex[i] = t[i];
}
NVN_PROC(nvnWindowBuilderGetTexture)
{
    const win_builder_t* b = wb(c);
    int32_t i = nvn_i32(c, 1);
    c->x[0] = i >= 0 && i <= 3 && i < b->ntex ? (uint64_t)(uintptr_t)b->tex[i] : 0;
}
NVN_PROC(nvnWindowBuilderSetNumActiveTextures)
{
    int32_t n = nvn_i32(c, 1);
    if (n < 2 || n > 4)
        rt_fatal("nvn: unsupported active texture count %d", n);
    wb(c)->active = n;
}
NVN_PROC(nvnWindowBuilderGetNumActiveTextures) { c->x[0] = (uint64_t)(int64_t)active_of(wb(c)->active, wb(c)->ntex); }
NVN_PROC(nvnWindowBuilderGetHdrContentMetadata) { hdr_content_zero(c); }
NVN_PROC(nvnWindowBuilderGetHdrDisplayMetadata) { hdr_display_zero(c); }

// ---- windows ---------------------------------------------------------------------------
NVN_PROC(nvnWindowInitialize)
{
    win_t* w = win(c);
    const win_builder_t* b = nvn_ptr<const win_builder_t>(c, 1);
    memset(w, 0, sizeof *w);
    w->magic = NVN_MAGIC_WIND;
    w->native = b->native;
    w->ntex = b->ntex;
    w->interval = b->interval;
    // Resolved here once: a builder with 3 textures and no active count gives a window with 3
    // active.
    w->active = active_of(b->active, b->ntex);
    // A bad count returns 0 to the game instead of stopping it. The texture pointers are still
    // null at this point, so a later present of this window ends in the fatal check there.
    if (w->ntex < 2 || w->ntex > 4 || w->active < 2 || w->active > w->ntex) {
        rt_log("nvn: WindowInitialize with %d textures, %d active", w->ntex, w->active);
        c->x[0] = 0;
        return;
    }
    memcpy(w->tex, b->tex, sizeof w->tex);
    if (rt_trace & RT_TRACE_GFX) {
        const tex_t* t = image_tex(w, 0);
        rt_log("nvn: WindowInitialize %d textures, interval %d, first %ux%u format %#x", w->ntex, w->interval,
               t ? t->d.width : 0u, t ? t->d.height : 0u, t ? (unsigned)t->d.format : 0u);
    }
    c->x[0] = 1;
}

NVN_PROC(nvnWindowSetNumActiveTextures)
{
    win_t* w = win(c);
    int32_t n = nvn_i32(c, 1);
    // Bounded by this window's own texture count, since acquire uses the active count as the
    // length of its ring.
    if (n < 2 || n > w->ntex)
        rt_fatal("nvn: invalid active window texture count %d", n);
    w->active = n;
}
NVN_PROC(nvnWindowGetNumActiveTextures) { c->x[0] = (uint64_t)(int64_t)active_of(win(c)->active, win(c)->ntex); }
NVN_PROC(nvnWindowGetNativeWindow) { c->x[0] = (uint64_t)(uintptr_t)win(c)->native; }
NVN_PROC(nvnWindowGetPresentInterval) { c->x[0] = (uint64_t)(int64_t)win(c)->interval; }
NVN_PROC(nvnWindowGetNumTextures) { c->x[0] = (uint64_t)(int64_t)win(c)->ntex; }

NVN_PROC(nvnWindowSetPresentInterval)
{
    win_t* w = win(c);
    // The result of game_video_interval decides, not the game's raw value; a result of 0 leaves
    // the interval alone.
    int32_t want = (int32_t)game_video_interval(c, nvn_u32(c, 1));
    if (want == 0 || want == w->interval)
        return;
    int32_t was = w->interval;
    w->interval = want;
    int n = ++interval_changes;
    if (n <= 16) {
        char where[160];
        // x30 is the link register, so the log names the place in the game that made the call.
        ldr_describe(c->x[30], where, sizeof where);
        rt_log("nvn: present interval %d -> %d (from %s)%s", was, want, where,
               n == 16 ? "; later changes counted in the game: speed lines" : "");
    }
}

NVN_PROC(nvnWindowSetCrop)
{
    win_t* w = win(c);
    int32_t r[4] = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), nvn_i32(c, 4)};
    if (memcmp(r, w->crop, sizeof r) != 0 && (rt_trace & RT_TRACE_GFX))
        rt_log("nvn: WindowCrop %d,%d %dx%d", r[0], r[1], r[2], r[3]);
    memcpy(w->crop, r, sizeof r);
}

NVN_PROC(nvnWindowGetCrop)
{
    const win_t* w = win(c);
    int32_t* out = (int32_t*)out_ptr<int32_t[4]>(c->x[1], "WindowGetCrop");
    const tex_t* t = image_tex(w, 0);
    // A crop without width and height means the whole image, reported as the size of the first
    // texture.
    if (!w->crop[2] && !w->crop[3] && w->ntex > 0 && t) {
        out[0] = 0, out[1] = 0, out[2] = (int32_t)t->d.width, out[3] = (int32_t)t->d.height;
        return;
    }
    memcpy(out, w->crop, sizeof w->crop);
}

NVN_PROC(nvnWindowGetHdrContentMetadata) { hdr_content_zero(c); }
NVN_PROC(nvnWindowGetHdrDisplayMetadata) { hdr_display_zero(c); }

// ---- acquisition -------------------------------------------------------------------------
NVN_PROC(nvnWindowAcquireTexture)
{
    NvnCoreAway away;
    win_t* w = win(c);
    sync_t* sync = out_ptr<sync_t>(c->x[1], "WindowAcquireTexture");
    int32_t* out = out_ptr<int32_t>(c->x[2], "WindowAcquireTexture");
    int index = 0;
    if (w->active) {
        // The position is taken as unsigned, so the index stays in range when the counter wraps.
        // With 3 active images the order is 0, 1, 2, 0.
        index = (int)((uint32_t)w->next % (uint32_t)w->active);
        w->next++;
    }
    if (out)
        *out = index;
    // Set by the last present of this image to the end of its display period; 0 means it was never
    // presented and needs no sleep.
    if (index < 4 && w->avail[index])
        pace_sleep(w->avail[index]);

    if (knob_gpu < 0) {
        knob_gpu = rt_knob("ACQUIRE_GPU", "1");
        rt_log("nvn: an acquired image waits for the GPU to finish the frame that replaced it %s (QELT_ACQUIRE_GPU)",
               knob_words(knob_gpu));
    }
    if (knob_on(knob_gpu) && index < 4) {
        plat_mutex_lock(&rel_lock);
        RelSlot* s = slot_of(w);
        uint64_t f = s ? s->release[index] : 0;
        plat_mutex_unlock(&rel_lock);
        acq_n++;
        GfxBackend* be = gfx_backend();
        // A fence of 0 means no other image has replaced this one yet, so there is nothing to wait
        // for. The wait is given a limit of one second.
        if (f && be->fence_done() < f) {
            uint64_t t0 = now_ns();
            be->fence_wait(f, k_gpu_wait_ns);
            acq_waits++;
            acq_ns += now_ns() - t0;
        }
        if (acq_n % k_stats_every == 0) {
            rt_log("nvn: acquires since the last line: %llu, %llu waited for the GPU, %.1f ms waited per acquire",
                   (unsigned long long)k_stats_every, (unsigned long long)acq_waits,
                   (double)acq_ns / 1000000.0 / (double)k_stats_every);
            // acq_n isn't cleared because its multiples of k_stats_every time this line; the other
            // two restart so that each line covers only its own 1800 acquires.
            acq_waits = acq_ns = 0;
        }
    }

    // The slot expected for the frame the game is about to start, or 0 before the first present.
    // frame_jit_start turns it into a start time, and a result of 0 means no delay.
    uint64_t next_slot = w->pace ? w->pace + window_period(w) : 0;
    uint64_t deadline = frame_jit_start(next_slot);
    if (deadline && deadline > now_ns())
        pace_sleep(deadline);

    plat_mutex_lock(&rel_lock);
    // Stamped after every wait above, so the time from here to the present holds the game's own
    // work and not the pacing.
    if (RelSlot* s = slot_of(w); s && index < 4)
        s->acquired[index] = now_ns();
    plat_mutex_unlock(&rel_lock);

    if (sync) {
        // The sync reads as fenced (state 3) with fence 0: a wait on it ends at once.
        __atomic_store_n(&sync->fence, 0, __ATOMIC_RELAXED);
        // Stored last with release order, so a thread that sees state 3 through an acquire load
        // also sees fence 0.
        __atomic_store_n(&sync->fenced, 3u, __ATOMIC_RELEASE);
    }
    c->x[0] = 0;
}

// ---- presentation -------------------------------------------------------------------------
NVN_PROC(nvnQueuePresentTexture)
{
    NvnCoreAway away;
    win_t* w = nvn_ptr<win_t>(c, 1);
    int32_t index = nvn_i32(c, 2);
    // Checked before anything is changed. The magic shows that WindowInitialize ran on this
    // memory, and the index must fit both the array and the window's texture count.
    if (!w || w->magic != NVN_MAGIC_WIND || index < 0 || index > 3 || index >= w->ntex || !w->tex[index] ||
        nvn_in_gpu_window((uint64_t)(uintptr_t)w->tex[index]))
        rt_fatal("nvn: QueuePresentTexture of image %d on window %p", index, (void*)w);
    w->presents++;
    turbo_poll();

    const uint64_t fence = last_fence();
    plat_mutex_lock(&rel_lock);
    if (RelSlot* s = slot_of(w)) {
        // The fence goes to the image being replaced, not the new one: presenting 0 and then 1
        // stores the latest fence in release[0]. Presenting the same image again replaces nothing
        // and leaves its entry alone.
        if (s->last >= 0 && s->last != index)
            s->release[s->last] = fence;
        s->last = index;
    }
    plat_mutex_unlock(&rel_lock);
    nvn_present_fence_note();
    if (rt_trace & RT_TRACE_PERF)
        nvn_sync_wait_window();

    uint64_t period = window_period(w);
    uint64_t now = now_ns();
    // The nudge is taken only when there is a pace to shift, as nvn_pace_slot ignores it on a
    // window's first present.
    uint64_t slot = w->pace && period >= 1 ? nvn_pace_slot(&w->pace, now, period, take_nudge())
                                           : nvn_pace_slot(&w->pace, now, period, 0);
    lat_game_present(slot);

    uint64_t acquired = 0;
    plat_mutex_lock(&rel_lock);
    // Stays 0 when the table has no slot for this window.
    if (RelSlot* s = slot_of(w))
        acquired = s->acquired[index];
    plat_mutex_unlock(&rel_lock);
    frame_jit_present(slot, acquired);

    const tex_t* t = image_tex(w, index);
    gfx_backend()->present(t, w->crop, slot);
    w->ticket[index] = w->presents;
    // The image is on display from its slot for one period, and the next acquire of it sleeps
    // until then: slot 116 with period 16 frees it at 132.
    w->avail[index] = slot + period;

    game_video_present();
    frame_step_present(slot, w->interval);
    rt_frame_presented(t, w->presents);
    freeze_present();
    nvn2_write_watch_arm();
}

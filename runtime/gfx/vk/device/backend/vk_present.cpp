// The present hand-over of the Vulkan back end and the two threads behind it.
//
// The replay (or, in the synchronous mode, the presenting thread) hands one
// game frame at a time to "vk present", which runs frame generation, blits the
// frame (and the made ones) to the window, signals the present's timeline value
// and flips, itself or through "vk flip", whose ring of up to four jobs paces
// the made images between the game's frames on the vblank clock.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/backend/vk_backend_int.h"
#include "gfx/vk/device/backend/vk_backend_knobs.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

// Moves each present through two buffers, a single job slot (HandOver) and then the flip ring
// (FlipRing), each with its own lock and condition variable. vk_present_hand_over fills the slot;
// present_main copies it, blits, submits and clears busy before it waits for a flip time, so
// vk_present_drain covers the submission but not the flip. Flips are then paced by direct_flips on
// the same thread or by flip_job_run on the ring's thread. Both go through a PaceClock, and
// present_main waits on the ring before it blits, which keeps flips in frame order.
constexpr uint64_t WAKE_MARGIN_MIN = 120000, WAKE_MARGIN_MAX = 1000000;
constexpr uint64_t SLEEP_MIN = 60000;  // a shorter sleep is yielded away

uint64_t wait_sleep_to(uint64_t now, uint64_t deadline, uint64_t late)
{
    // With late at 100 us the margin is 150 us, so a deadline 1 ms away is slept for 850 us and
    // the last 150 us are yielded. With late at 0 the margin is 120 us.
    uint64_t margin = std::clamp(late + late / 2, WAKE_MARGIN_MIN, WAKE_MARGIN_MAX);
    // The past deadline is tested first because the unsigned difference would otherwise wrap to a
    // huge wait.
    if (deadline <= now || deadline - now <= margin + SLEEP_MIN)
        return 0;
    return deadline - margin;
}

uint64_t wake_late_next(uint64_t est, uint64_t late)
{
    // A worse sleep raises the estimate at once, a better one lowers it slowly: 640 us followed by
    // a 100 us overshoot becomes 630 us, followed by 700 us it becomes 700 us. Below 64 ns the
    // decay is 0, which does not matter under the 120 us margin floor.
    return std::min(std::max(late, est - est / 64), WAKE_MARGIN_MAX);
}

namespace {
thread_local uint64_t wake_late;  // the calling thread's estimate

// Sleeps ns from now and notes how late it woke.
void sleep_noting(uint64_t now, uint64_t ns)
{
    plat_wait_ns(ns);
    uint64_t woke = plat_now_ns(), to = now + ns;
    // An early wake counts as 0 lateness, since the unsigned difference would wrap.
    wake_late = wake_late_next(wake_late, woke > to ? woke - to : 0);
}
}  // namespace

void vk_present_wait_until(uint64_t t)
{
    uint64_t now = plat_now_ns();
    if (uint64_t to = wait_sleep_to(now, t, wake_late))
        sleep_noting(now, to - now);
    // Reads the clock afresh, so neither a skipped sleep nor an early wake returns before t.
    while (plat_now_ns() < t)
        plat_yield();
}

void vk_present_nap(uint64_t ns) { sleep_noting(plat_now_ns(), ns); }

void (*vk_flip_images_seam)(int images);

namespace {

// Copied by value out of the slot, so the slot can be refilled while the copy is worked on. It
// holds just the image handle, which is why the image has to outlive the job. crop is meaningful
// only when has_crop is set.
struct PresentJob {
    VkImage image;
    VkFormat format;
    int w, h;
    int has_crop;
    int crop[4];
    uint64_t frame, at, queued, value, posted;
};

// Per-job statistics of the present thread.
struct PtStats {
    // take runs from posting to pick-up and busy is frame generation plus blit time; the fg_
    // fields and blit_ns add up just the jobs that got images from vk_fg_frame.
    uint64_t n, take_ns, take_max, busy_ns, busy_max, fg_n, fg_ns, blit_ns, fg_busy_max;
};

// The hand-over to "vk present": one job slot under lock (cv is broadcast at
// every change of pending and busy), the waits of vk_present_drain, and what
// the present thread keeps between jobs.
struct HandOver {
    PlatMutex lock;
    PlatCond cv;
    PresentJob job;
    int pending;                   // job is filled and not yet taken
    int busy;                      // "vk present" works on the job it took
    PlatThread* thread;            // "vk present", NULL before the first present
    uint64_t drain_ns, drain_calls, drain_slow, drain_max;   // vk_present_drain's waits
    // "vk present" only:
    PtStats stats;
    ImmSpace imm;                  // spacing of immediate presents
    // Kept for the trace line of direct_flips; jobs flipped through the ring use the pair in
    // FlipPace instead.
    uint64_t last_game_flip, last_game_queued;
    // The hand-over's callers ("vk replay", or the presenting thread):
    uint32_t last_format = ~0u;    // the NVN format of the last present logged
    std::atomic<int> skips;        // presents skipped for want of a colour image
};

// The ring of "vk flip": up to four jobs under lock (cv is broadcast at every
// change of n and images), and the pacing it keeps between jobs.
struct FlipRing {
    PlatMutex lock;
    PlatCond cv;
    FlipJob jobs[4];
    int head, n;
    int images;                    // made and game images queued, not yet flipped
    int started;                   // "vk flip" runs
    FlipPace pace;                 // the flipping thread's only
};

HandOver hand_over_state;
FlipRing flip_ring_state;

HandOver& hand_over(void) { return hand_over_state; }
FlipRing& flip_ring(void) { return flip_ring_state; }

uint64_t real_now(void*) { return plat_now_ns(); }

void real_wait_until(void*, uint64_t t) { vk_present_wait_until(t); }

void real_nap(void*, uint64_t ns) { vk_present_nap(ns); }

// Value 0 means there is nothing to wait for and counts as reached.
int real_reached(void*, uint64_t v) { return !v || vk_sync_fence_done() >= v; }

uint64_t real_flip(void*, int game, uint64_t frame)
{
    if (!game) {
        uint64_t oob = vk_rfx_oob_present_start(frame);
        uint64_t id = vk_present_flip();
        vk_rfx_oob_present_end(oob);
        return id;
    }
    // When rid is 0, vk_al_present gets the frame number and the flip gets the id from
    // vk_present_game_id.
    uint64_t rid = vk_rfx_present_start(frame);
    vk_al_present(rid ? rid : frame);
    uint64_t id = vk_present_flip_id(rid ? rid : vk_present_game_id(frame));
    vk_rfx_present_end(rid);
    return id;
}

uint64_t real_flip_time(void*, uint64_t t) { return vk_present_flip_time(t); }
double real_hz(void*) { return vk_present_refresh_hz(); }
void real_slack(void*, uint64_t slot, int64_t slack) { frame_jit_slack(slot, slack); }
void real_lat(void*, uint64_t slot, int first, int game, uint64_t id)
{
    vk_lat_flip(slot, first, game, id);
}

const PaceClock real_clock = {real_now, real_wait_until, real_nap, real_reached, real_flip, real_flip_time,
                              real_hz, real_slack, real_lat, nullptr};

int vblank_on(void) { return vk_backend_knobs().fg_vblank; }

// Waits until deadline noting when the GPU reached value; the slack
// (deadline minus that moment, -1 when not reached) goes to frame pacing.
void wait_noting(const PaceClock& c, uint64_t deadline, uint64_t value, uint64_t slot)
{
    // Polls every 500 us so the moment the value was reached is known to about half a millisecond.
    // Within the last 1 ms it makes one precise wait, then goes round once more, so a value
    // reached in that time is noted at about the deadline.
    uint64_t reached_at = 0;
    for (;;) {
        uint64_t now = c.now(c.ctx);
        if (!reached_at && c.reached(c.ctx, value))
            reached_at = now;
        if (now >= deadline)
            break;
        if (deadline - now <= 1000000)
            c.wait_until(c.ctx, deadline);
        else
            c.nap(c.ctx, 500000);
    }
    // A value seen 2.8 ms before the deadline gives 2800000. The signed subtraction lets a value
    // first seen just after the deadline come out negative.
    if (c.slack)
        c.slack(c.ctx, slot, reached_at ? (int64_t)deadline - (int64_t)reached_at : -1);
}


void trace_game(uint64_t frame, uint64_t t0, uint64_t target, uint64_t flip_at, uint64_t queued, int made)
{
    HandOver& ho = hand_over();
    if (!(rt_trace & RT_TRACE_PRESENT))
        return;
    rt_log("present: frame %llu interval %.3f ms, game %.3f ms, waited %.3f ms, %.3f ms past target, %d made",
           (unsigned long long)frame, ho.last_game_flip ? (flip_at - ho.last_game_flip) / 1e6 : 0.0,
           ho.last_game_queued ? (queued - ho.last_game_queued) / 1e6 : 0.0, (flip_at - t0) / 1e6,
           flip_at > target ? (flip_at - target) / 1e6 : 0.0, made);
}

// The present thread's own flips of one job.
void direct_flips(const PresentJob& j, int nf, uint64_t first, uint64_t step, uint64_t t0, uint64_t target,
                  uint64_t signalled)
{
    HandOver& ho = hand_over();
    ImmSpace& imm = ho.imm;
    const PaceClock& c = real_clock;
    uint64_t slot = j.at;
    wait_noting(c, first, signalled, slot);
    // nf counts the game's image too, so the made ones are 1 to nf - 1. With nf 3 and a step of 4
    // ms they flip at first and first + 4 ms, and the game's image follows at target + 8 ms.
    for (int k = 1; k < nf; k++) {
        c.wait_until(c.ctx, first + (uint64_t)(k - 1) * step);
        uint64_t id = c.flip(c.ctx, 0, j.frame);
        c.lat(c.ctx, slot, k == 1, 0, id);
    }
    uint64_t gt = nf > 0 ? target + (uint64_t)(nf - 1) * step : slot;
    // A frame without made images still goes to a vblank time while frame generation is wanted; a
    // flip_time of 0 leaves it at its slot.
    if (nf == 0 && vblank_on() && vk_fg_wanted()) {
        uint64_t ft = c.flip_time(c.ctx, gt);
        if (ft)
            gt = ft;
    }
    c.wait_until(c.ctx, gt);
    // Immediate presents do not wait for a vblank, so their spacing on screen is whatever is kept
    // here: first the GPU has to finish the image, then imm_release sets the earliest moment.
    if (nf == 0 && rt_knob_now(vk_backend_knobs().present_ready) &&
        strcmp(gfx_window_present_mode(), "immediate") == 0) {
        if (!c.reached(c.ctx, signalled)) {
            uint64_t w0 = c.now(c.ctx);
            vk_sync_fence_wait(signalled, 200000000ull);
            imm.gpu_waits++;
            imm.gpu_ns += c.now(c.ctx) - w0;
        }
        int held = 0;
        uint64_t now = c.now(c.ctx);
        uint64_t rel = imm_release(&imm, gt, now, &held);
        if (rel > now)
            c.wait_until(c.ctx, rel);
        uint64_t after = c.now(c.ctx);
        // Replaces the planned release that imm_release stored with the actual one if the wait
        // overran, so the next present is spaced from what really happened.
        imm.last = after > rel ? after : rel;
        // since is 0 until the first immediate present, which starts the period without a report.
        // Later reports come once at least 60 s have passed.
        if (after - imm.since >= 60000000000ull && imm.since) {
            rt_log("present: immediate: %u presents, %u waited for the GPU past their slot (%.2f ms mean), %u held "
                   "to space them from the one before (%.2f ms mean) (QELT_PRESENT_READY)",
                   imm.n, imm.gpu_waits, imm.gpu_waits ? imm.gpu_ns / 1e6 / imm.gpu_waits : 0.0, imm.held,
                   imm.held ? imm.held_ns / 1e6 / imm.held : 0.0);
            imm.n = imm.gpu_waits = imm.held = 0;
            imm.gpu_ns = imm.held_ns = 0;
            imm.since = after;
        }
        if (!imm.since)
            imm.since = after;
    } else {
        // Breaks the chain: the next immediate present finds no previous release or target and is
        // not spaced from a stale one.
        imm.have = 0;
        imm.prev_target = 0;
    }
    uint64_t id = c.flip(c.ctx, 1, j.frame);
    uint64_t at = c.now(c.ctx);
    // The game's flip is the first of its slot only when no made image went before it.
    c.lat(c.ctx, slot, nf < 2, 1, id);
    trace_game(j.frame, t0, gt, at, j.queued, nf > 0 ? nf - 1 : 0);
    // Updated after the trace, which still needs the previous flip's times.
    ho.last_game_flip = at;
    ho.last_game_queued = j.queued;
}

// Called by flip_job_run after each made image, so the count falls during a job and present_main
// can go on before the job ends. It may take the ring lock because flip_ring_step does not hold it
// while the job runs. The game's image is counted off by flip_ring_step.
void made_flipped(void*)
{
    FlipRing& fr = flip_ring();
    plat_mutex_lock(&fr.lock);
    fr.images--;
    if (vk_flip_images_seam)
        vk_flip_images_seam(fr.images);
    plat_cond_broadcast(&fr.cv);
    plat_mutex_unlock(&fr.lock);
}

void flip_main(void*)
{
    FlipRing& fr = flip_ring();
    for (;;) {
        plat_mutex_lock(&fr.lock);
        while (!fr.n)
            plat_cond_wait(&fr.cv, &fr.lock);
        // The lock is dropped before the step, which takes it itself and checks n again.
        plat_mutex_unlock(&fr.lock);
        flip_ring_step(real_clock, vblank_on());
    }
}


// blit is measured from the end of frame generation, so it includes any wait for room in the flip
// ring. Totals are logged and restarted after 600 jobs.
void present_stats(uint64_t take, uint64_t fg, uint64_t blit, int nf)
{
    HandOver& ho = hand_over();
    PtStats& st = ho.stats;
    st.n++;
    st.take_ns += take;
    st.take_max = std::max(st.take_max, take);
    uint64_t b = fg + blit;
    st.busy_ns += b;
    st.busy_max = std::max(st.busy_max, b);
    if (nf > 0) {
        st.fg_n++;
        st.fg_ns += fg;
        st.blit_ns += blit;
        st.fg_busy_max = std::max(st.fg_busy_max, b);
    }
    if (st.n < 600)
        return;
    // The drain counters are written by the threads that drain, so they are read and zeroed in one
    // locked step. The rest of the statistics belongs to this thread and needs no lock.
    plat_mutex_lock(&ho.lock);
    uint64_t dn = ho.drain_ns, dc = ho.drain_calls, ds = ho.drain_slow, dm = ho.drain_max;
    ho.drain_ns = ho.drain_calls = ho.drain_slow = ho.drain_max = 0;
    plat_mutex_unlock(&ho.lock);
    rt_log("present: job taken %.2f ms after it was queued (max %.2f), busy %.2f ms (max %.2f); the replay waited "
           "for it %.2f ms per present, %u of %u waits over 0.5 ms, max %.2f",
           st.take_ns / 1e6 / st.n, st.take_max / 1e6, st.busy_ns / 1e6 / st.n, st.busy_max / 1e6,
           dn / 1e6 / st.n, (unsigned)ds, (unsigned)dc, dm / 1e6);
    if (st.fg_n)
        rt_log("present: busy per game frame %.2f ms (frame generation %.2f, blits and submit %.2f), max %.2f",
               (st.fg_ns + st.blit_ns) / 1e6 / st.fg_n, st.fg_ns / 1e6 / st.fg_n, st.blit_ns / 1e6 / st.fg_n,
               st.fg_busy_max / 1e6);
    st = PtStats{};
}

// Takes one job at a time: frame generation, room in the ring, blits, submission, then the flips.
// The submission has to come before busy is cleared, because vk_present_drain promises its callers
// that the value was taken.
void present_main(void*)
{
    HandOver& ho = hand_over();
    FlipRing& fr = flip_ring();
    const int flip_knob = vk_backend_knobs().fg_flip_thread;
    for (;;) {
        plat_mutex_lock(&ho.lock);
        while (!ho.pending)
            plat_cond_wait(&ho.cv, &ho.lock);
        PresentJob j = ho.job;
        // pending and busy change under one lock hold, so a drain cannot find both 0 between them.
        // The broadcast frees a caller waiting to fill the slot.
        ho.pending = 0;
        ho.busy = 1;
        plat_cond_broadcast(&ho.cv);
        plat_mutex_unlock(&ho.lock);
        uint64_t taken = plat_now_ns();

        if (flight_on)
            vk_thumbs_frame(j.frame);
        vk_fg_game_frame = j.frame;
        vk_fg_src_format = j.format;
        VkImage out[8] = {};
        int ow = 0, oh = 0;
        uint64_t step = 0;
        int nf = vk_fg_frame(j.image, j.w, j.h, j.has_crop ? j.crop : nullptr, j.at, out, &ow, &oh, &step);
        // A negative result is treated as no frames, and the upper bound is the size of out.
        nf = nf < 0 ? 0 : nf > 8 ? 8 : nf;
        uint64_t fg_done = plat_now_ns();
        // Sampled once per job, so the wait on the ring and the choice of who flips agree.
        int use_flip = nf > 0 && rt_knob_now(flip_knob);

        int ahead = vk_present_ahead_max();
        plat_mutex_lock(&fr.lock);
        // A job for the ring needs a free slot and room for its images: with ahead 6 and 4 images
        // queued, an nf of 3 waits until one more has flipped. A job flipped directly waits for an
        // empty ring, or it would overtake queued flips. An empty ring lets any job pass, even
        // when nf exceeds ahead, since no later flip could make more room.
        if (fr.started) {
            while (fr.n > 0 && !(use_flip && fr.n < 4 && fr.images + nf <= ahead))
                plat_cond_wait(&fr.cv, &fr.lock);
        }
        // The room found stays valid without the lock, because this thread is the one that pushes
        // jobs and "vk flip" just removes them.
        plat_mutex_unlock(&fr.lock);

        if (nf > 0) {
            VkQueue q = vk_fg_queue();
            if (q)
                vk_present_queue(q);
            VkFormat of = vk_fg_out_format;
            for (int i = 0; i < nf; i++)
                vk_present_blit_ahead(out[i], VK_IMAGE_LAYOUT_GENERAL, of, ow, oh, nullptr);
            vk_present_queue(VK_NULL_HANDLE);
        } else {
            vk_present_blit(j.image, VK_IMAGE_LAYOUT_GENERAL, j.format, j.w, j.h, j.has_crop ? j.crop : nullptr);
        }
        uint64_t v = vk_sync_submit(nullptr, 0);
        // A reserved value of 0 accepts whatever the submission got. Otherwise a difference means
        // submissions ran out of their reserved order, and waits on the reserved value would be
        // wrong.
        if (j.value && v != j.value)
            rt_fatal("vk: the present of frame %llu signalled %llu, queued as %llu", (unsigned long long)j.frame,
                     (unsigned long long)v, (unsigned long long)j.value);
        uint64_t blit_done = plat_now_ns();
        present_stats(taken - j.posted, fg_done - taken, blit_done - fg_done, nf);
        vk_astc_store_check_presented();

        // Cleared before any flip is waited for, so a drain does not sit through the pacing below.
        plat_mutex_lock(&ho.lock);
        ho.busy = 0;
        plat_cond_broadcast(&ho.cv);
        plat_mutex_unlock(&ho.lock);

        uint64_t t0 = plat_now_ns();
        uint64_t slot = j.at;
        // A slot already past is moved to now, and made images are spaced from there. Without made
        // images first stays at the slot, so the slack is measured against the time the game was
        // given.
        uint64_t target = std::max(slot, t0);
        uint64_t first = nf > 0 ? target : slot;
        if (use_flip) {
            FlipJob fj{nf, first, step, j.frame, j.queued, slot, v};
            flip_ring_push(fj, 1);
        } else {
            direct_flips(j, nf, first, step, t0, target, v);
        }
        vk_pipeline_autosave();
    }
}

}  // namespace

uint64_t imm_release(ImmSpace* s, uint64_t target, uint64_t now, int* held)
{
    // 0 on the first present and when the target did not advance, which turns spacing off for this
    // one.
    uint64_t interval = s->prev_target && target > s->prev_target ? target - s->prev_target : 0;
    uint64_t rel = std::max(target, now);
    // The sixteenth given up lets a late present catch up gradually. With targets 16 ms apart and
    // a release at 105 ms instead of 100, the next ones are held to 120, 135, 150 and 165 ms, and
    // the fifth is back on its target of 180 ms.
    if (interval >= 1 && interval <= 100000000ull && s->have)
        rel = std::max(rel, s->last + interval - interval / 16);
    *held = 0;
    s->n++;
    // Being late by itself is not holding: rel has to lie beyond both now and the target.
    if (rel > now && rel > target) {
        *held = 1;
        s->held++;
        s->held_ns += rel - std::max(target, now);
    }
    s->have = 1;
    s->prev_target = target;
    s->last = rel;
    return rel;
}

// One flip job, in ring order: its made images, then the game's image.
static void flip_job_run(const FlipJob& j, FlipPace* st, const PaceClock& c, int vblank)
{
    uint64_t t0 = c.now(c.ctx);
    // Follows every flip of this job, while st->last stays at the previous game flip until the end
    // for the interval trace.
    uint64_t last = st->last;
    int clock = vblank;
    uint64_t T = 0, e, d = 0;
    // Asks from now when the job is already late, so a missed time is not chosen.
    if (clock)
        T = c.flip_time(c.ctx, std::max(t0, j.first));
    if (T) {
        // e is the origin of the later ideal times, d the last vblank time given out.
        e = d = T;
    } else {
        clock = 0;
        e = j.first;
        T = j.first;
        // Without a vblank clock the first image keeps at least half a step from the flip before:
        // last at 100 ms, a step of 8 ms and first at 102 ms give 104 ms. e keeps the unheld time,
        // so a delay here does not push the later images back.
        if (last) {
            uint64_t half = last + j.step / 2;
            if (half > j.first) {
                T = half;
                st->held++;
            }
        }
    }
    wait_noting(c, T, j.value, j.slot);
    // The time of the k-th image (k >= 2, or the game's with nf > 1).
    auto aligned = [&](int k) -> uint64_t {
        uint64_t ideal = e + (uint64_t)(k - 1) * j.step;
        if (clock) {
            double hz = c.hz(c.ctx);
            if (hz > 0) {
                // Half a refresh period in ns, 8333333 at 60 Hz. Asking that much before the ideal
                // time finds the nearest vblank and not the next one after it; the test on ideal
                // keeps the subtraction from wrapping.
                uint64_t half = (uint64_t)(5e8 / hz + 0.5);
                uint64_t A = ideal >= half ? c.flip_time(c.ctx, ideal - half) : 0;
                uint64_t now = c.now(c.ctx);
                // The time found has passed or was already given to the image before, so a later
                // one is asked for; two images of a job must not aim at the same vblank.
                if (A && (A < now || A <= d))
                    A = c.flip_time(c.ctx, std::max(now, d + 1));
                if (A) {
                    d = A;
                    return A;
                }
            }
            // Once the clock fails, the rest of the job stays on plain step spacing.
            clock = 0;
        }
        uint64_t A = ideal;
        if (last && last + j.step / 2 > A) {
            A = last + j.step / 2;
            st->held++;
        }
        return A;
    };
    for (int k = 1; k < j.nf; k++) {
        // The first image uses the T that wait_noting already waited for; asking again could yield
        // a later vblank.
        uint64_t A = k == 1 ? T : aligned(k);
        c.wait_until(c.ctx, A);
        uint64_t id = c.flip(c.ctx, 0, j.frame);
        uint64_t at = c.now(c.ctx);
        c.lat(c.ctx, j.slot, k == 1, 0, id);
        if (rt_trace & RT_TRACE_PRESENT)
            rt_log("present: made %d of frame %llu, %.3f ms after the last flip, %.3f ms past target", k,
                   (unsigned long long)j.frame, last ? (at - last) / 1e6 : 0.0, at > A ? (at - A) / 1e6 : 0.0);
        st->flips++;
        if (st->made_flipped)
            st->made_flipped(st->arg);
        last = at;
    }
    // With nf 1 the game's image is the job's first and takes T.
    uint64_t G = j.nf > 1 ? aligned(j.nf) : T;
    c.wait_until(c.ctx, G);
    uint64_t id = c.flip(c.ctx, 1, j.frame);
    uint64_t at = c.now(c.ctx);
    c.lat(c.ctx, j.slot, j.nf < 2, 1, id);
    if (rt_trace & RT_TRACE_PRESENT)
        rt_log("present: frame %llu interval %.3f ms, game %.3f ms, waited %.3f ms, %.3f ms past target, %d made",
               (unsigned long long)j.frame, st->last ? (at - st->last) / 1e6 : 0.0,
               st->last_queued ? (j.queued - st->last_queued) / 1e6 : 0.0, (at - t0) / 1e6,
               at > G ? (at - G) / 1e6 : 0.0, j.nf - 1);
    st->last = at;
    st->last_queued = j.queued;
    st->flips++;
    st->jobs++;
    if (st->jobs >= 600) {
        // The totals restart every 600 jobs, and nothing is logged when no flip was held.
        if (st->held)
            rt_log("present: %u of %u flips held half a step after the flip before (no vblank clock)",
                   (unsigned)st->held, (unsigned)st->flips);
        st->held = st->flips = st->jobs = 0;
    }
}

void flip_ring_push(const FlipJob& j, int start_thread)
{
    FlipRing& fr = flip_ring();
    plat_mutex_lock(&fr.lock);
    // started is set under the lock that present_main reads it under. The new thread blocks on
    // that lock until the first job is in.
    if (start_thread && !fr.started) {
        if (!plat_thread_new(flip_main, nullptr, "vk flip"))
            rt_fatal("vk: cannot start the flip thread");
        fr.started = 1;
    }
    // Does not check for a full ring: the caller has to make sure n is below 4, as present_main
    // does. With head 3 and n 2 the job goes into slot 1.
    fr.jobs[(fr.head + fr.n) % 4] = j;
    fr.n++;
    fr.images += j.nf;
    if (vk_flip_images_seam)
        vk_flip_images_seam(fr.images);
    plat_cond_broadcast(&fr.cv);
    plat_mutex_unlock(&fr.lock);
}

int flip_ring_step(const PaceClock& c, int vblank)
{
    FlipRing& fr = flip_ring();
    plat_mutex_lock(&fr.lock);
    if (!fr.n) {
        plat_mutex_unlock(&fr.lock);
        return 0;
    }
    // The job is copied but stays counted in n until its last flip. Waiting for n to be 0
    // therefore means waiting until everything was flipped, not just picked up.
    FlipJob j = fr.jobs[fr.head];
    plat_mutex_unlock(&fr.lock);
    // Set on each step because flip_pace_reset clears the whole pacing record.
    fr.pace.made_flipped = made_flipped;
    flip_job_run(j, &fr.pace, c, vblank);
    plat_mutex_lock(&fr.lock);
    // Takes off the game's image; with the nf - 1 made ones counted off earlier this balances the
    // nf added by the push.
    fr.images--;
    if (vk_flip_images_seam)
        vk_flip_images_seam(fr.images);
    fr.head = (fr.head + 1) % 4;
    fr.n--;
    plat_cond_broadcast(&fr.cv);
    plat_mutex_unlock(&fr.lock);
    return 1;
}

int flip_ring_images(void)
{
    FlipRing& fr = flip_ring();
    plat_mutex_lock(&fr.lock);
    int n = fr.images;
    plat_mutex_unlock(&fr.lock);
    return n;
}

FlipPace flip_pace_get(void) { return flip_ring().pace; }

// Takes neither lock, so no job may be running or queued on either thread.
void flip_pace_reset(void)
{
    HandOver& ho = hand_over();
    FlipRing& fr = flip_ring();
    fr.pace = FlipPace{};
    ho.imm = ImmSpace{};
}

void vk_present_hand_over(const tex_t* t, const int* crop, uint64_t at, uint64_t queued_ns, uint64_t frame, uint64_t value)
{
    HandOver& ho = hand_over();
    if (vk_pt_on())
        vk_pt_frame(frame);
    vk_spec_frame(frame);
    vk_exec_present_note(frame);
    vk_hook(vk_device_hooks.tmp_present, frame);
    const VkTexImage* img = vk_texture_get(t);
    // A crop without a positive width and height is reported as the whole texture.
    if (t) {
        int tw = (int)t->d.width, th = (int)t->d.height;
        if (crop && crop[2] > 0 && crop[3] > 0)
            vk_hook(vk_device_hooks.tmp_present_size, crop[2], crop[3], tw, th);
        else
            vk_hook(vk_device_hooks.tmp_present_size, tw, th, tw, th);
    }
    vk_rfx_submitted(frame);
    vk_exec_frame_log(t, frame);
    vk_mem_census(frame);
    if (vk_dump_armed.load(std::memory_order_relaxed))
        vk_dump_present(frame);
    gfx_counters.validation_errors.store((uint64_t)vk_validation_errors_total(), std::memory_order_relaxed);

    if (!img || !img->image || !(img->aspect & VK_IMAGE_ASPECT_COLOR_BIT)) {
        // The count keeps rising, but only the first eight skips are logged.
        if (ho.skips.fetch_add(1, std::memory_order_relaxed) < 8)
            rt_log("vk: present of texture %p (format %#x) skipped: no colour image", (const void*)t,
                   t ? (unsigned)t->d.format : 0u);
        if (!value)
            return;
        // An earlier present may still owe its submission. Draining first lets it take its own
        // reserved value before this empty submission takes the next.
        vk_present_drain();
        uint64_t v = vk_sync_submit(nullptr, 0);
        if (v != value)
            rt_fatal("vk: skipped present signalled %llu, queued as %llu", (unsigned long long)v,
                     (unsigned long long)value);
        return;
    }
    if ((uint32_t)t->d.format != ho.last_format) {
        ho.last_format = (uint32_t)t->d.format;
        rt_log("vk: present of NVN format %#x (Vulkan %d) from frame %llu", (unsigned)t->d.format, (int)img->format,
               (unsigned long long)frame);
    }
    vk_upload_flush(0);

    plat_mutex_lock(&ho.lock);
    // Started with the lock held, so the new thread cannot look at the slot before this call waits
    // or unlocks.
    if (!ho.thread) {
        ho.thread = plat_thread_new(present_main, nullptr, "vk present");
        if (!ho.thread)
            rt_fatal("vk: cannot start the present thread");
    }
    // Waits for the slot and not for busy, so one job can be worked on while the next is already
    // queued.
    while (ho.pending)
        plat_cond_wait(&ho.cv, &ho.lock);
    ho.job.image = img->image;
    ho.job.format = img->format;
    ho.job.w = (int)img->width;
    ho.job.h = (int)img->height;
    ho.job.has_crop = crop != nullptr;
    if (crop)
        memcpy(ho.job.crop, crop, sizeof ho.job.crop);
    ho.job.frame = frame;
    ho.job.at = at;
    ho.job.queued = queued_ns;
    ho.job.value = value;
    // Stamped after the wait for the slot, so the pick-up time in the statistics leaves that wait
    // out.
    ho.job.posted = plat_now_ns();
    ho.pending = 1;
    plat_cond_broadcast(&ho.cv);
    plat_mutex_unlock(&ho.lock);
    // The drain makes sure this frame's present submission was issued before rdoc_after_present
    // runs.
    if (rdoc_active()) {
        vk_present_drain();
        rdoc_after_present(frame);
    }
}

void vk_present_drain(void)
{
    HandOver& ho = hand_over();
    plat_mutex_lock(&ho.lock);
    if (ho.pending || ho.busy) {
        uint64_t t0 = plat_now_ns();
        // Tests both flags because a queued job may move from pending to busy while this waits.
        while (ho.pending || ho.busy)
            plat_cond_wait(&ho.cv, &ho.lock);
        uint64_t d = plat_now_ns() - t0;
        ho.drain_ns += d;
        ho.drain_slow += d > 500000;
        ho.drain_max = std::max(ho.drain_max, d);
    }
    // Counts calls that found nothing to wait for as well; drain_slow counts those over 0.5 ms.
    ho.drain_calls++;
    plat_mutex_unlock(&ho.lock);
}

PlatThread* vk_present_thread(void)
{
    HandOver& ho = hand_over();
    // The pointer is written under this lock by the first hand-over, possibly on another thread.
    plat_mutex_lock(&ho.lock);
    PlatThread* t = ho.thread;
    plat_mutex_unlock(&ho.lock);
    return t;
}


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
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

struct PresentJob {
    VkImage image;
    VkFormat format;
    int w, h;
    int has_crop;
    int crop[4];
    uint64_t frame, at, queued, value, posted;
};

PlatMutex pl;
PlatCond pcv;
PresentJob job;
int pending, busy;
PlatThread* present_thread;
// Waits of vk_present_drain (pl).
uint64_t pd_ns, pd_calls, pd_slow, pd_max;

PlatMutex fl_m;
PlatCond fl_cv;
FlipJob fl_q[4];
int fl_head, fl_n, fl_images;
int fl_thread;

uint64_t real_now(void*) { return plat_now_ns(); }

// Sleeps until 1 ms before a deadline more than 1.5 ms away, then yields
// until it has passed.
void real_wait_until(void*, uint64_t t)
{
    uint64_t now = plat_now_ns();
    if (t > now + 1500000)
        plat_sleep_until_ns(t - 1000000);
    while (plat_now_ns() < t)
        plat_yield();
}

void real_nap(void*, uint64_t ns) { plat_wait_ns(ns); }

int real_reached(void*, uint64_t v) { return !v || vk_sync_fence_done() >= v; }

uint64_t real_flip(void*, int game, uint64_t frame)
{
    if (!game) {
        uint64_t oob = vk_rfx_oob_present_start ? vk_rfx_oob_present_start(frame) : 0;
        uint64_t id = vk_present_flip();
        if (vk_rfx_oob_present_end)
            vk_rfx_oob_present_end(oob);
        return id;
    }
    uint64_t rid = vk_rfx_present_start ? vk_rfx_present_start(frame) : 0;
    if (vk_al_present)
        vk_al_present(rid ? rid : frame);
    uint64_t id = vk_present_flip_id(rid ? rid : vk_present_game_id(frame));
    if (vk_rfx_present_end)
        vk_rfx_present_end(rid);
    return id;
}

uint64_t real_flip_time(void*, uint64_t t) { return vk_present_flip_time(t); }
double real_hz(void*) { return vk_present_refresh_hz(); }
void real_slack(void*, uint64_t slot, int64_t slack) { frame_jit_slack(slot, slack); }
void real_lat(void*, uint64_t slot, int first, int game, uint64_t id)
{
    if (vk_lat_flip)
        vk_lat_flip(slot, first, game, id);
}

const PaceClock real_clock = {real_now, real_wait_until, real_nap, real_reached, real_flip, real_flip_time,
                              real_hz, real_slack, real_lat, nullptr};

int vblank_on(void)
{
    static int v = -1;
    if (v < 0) {
        const char* s = cfg_get("QELT_FG_VBLANK");
        v = !(s && strcmp(s, "0") == 0);
    }
    return v;
}

// Waits until deadline noting when the GPU reached value; the slack
// (deadline minus that moment, -1 when not reached) goes to frame pacing.
void wait_noting(const PaceClock& c, uint64_t deadline, uint64_t value, uint64_t slot)
{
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
    if (c.slack)
        c.slack(c.ctx, slot, reached_at ? (int64_t)deadline - (int64_t)reached_at : -1);
}

FlipPace fp;
ImmSpace imm;
uint64_t last_game_flip, last_game_queued;

void trace_game(uint64_t frame, uint64_t t0, uint64_t target, uint64_t flip_at, uint64_t queued, int made)
{
    if (!(rt_trace & RT_TRACE_PRESENT))
        return;
    rt_log("present: frame %llu interval %.3f ms, game %.3f ms, waited %.3f ms, %.3f ms past target, %d made",
           (unsigned long long)frame, last_game_flip ? (flip_at - last_game_flip) / 1e6 : 0.0,
           last_game_queued ? (queued - last_game_queued) / 1e6 : 0.0, (flip_at - t0) / 1e6,
           flip_at > target ? (flip_at - target) / 1e6 : 0.0, made);
}

// The present thread's own flips of one job.
void direct_flips(const PresentJob& j, int nf, uint64_t first, uint64_t step, uint64_t t0, uint64_t target,
                  uint64_t signalled)
{
    const PaceClock& c = real_clock;
    uint64_t slot = j.at;
    wait_noting(c, first, signalled, slot);
    for (int k = 1; k < nf; k++) {
        c.wait_until(c.ctx, first + (uint64_t)(k - 1) * step);
        uint64_t id = c.flip(c.ctx, 0, j.frame);
        c.lat(c.ctx, slot, k == 1, 0, id);
    }
    uint64_t gt = nf > 0 ? target + (uint64_t)(nf - 1) * step : slot;
    if (nf == 0 && vblank_on() && vk_fg_wanted && vk_fg_wanted()) {
        uint64_t ft = c.flip_time(c.ctx, gt);
        if (ft)
            gt = ft;
    }
    c.wait_until(c.ctx, gt);
    static int ready = -1;
    if (ready < 0)
        ready = rt_knob("PRESENT_READY", "1");
    if (nf == 0 && rt_knob_now(ready) && strcmp(gfx_window_present_mode(), "immediate") == 0) {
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
        imm.last = after > rel ? after : rel;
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
        imm.have = 0;
        imm.prev_target = 0;
    }
    uint64_t id = c.flip(c.ctx, 1, j.frame);
    uint64_t at = c.now(c.ctx);
    c.lat(c.ctx, slot, nf < 2, 1, id);
    trace_game(j.frame, t0, gt, at, j.queued, nf > 0 ? nf - 1 : 0);
    last_game_flip = at;
    last_game_queued = j.queued;
}

void made_flipped(void*)
{
    plat_mutex_lock(&fl_m);
    fl_images--;
    plat_cond_broadcast(&fl_cv);
    plat_mutex_unlock(&fl_m);
}

void flip_main(void*)
{
    for (;;) {
        plat_mutex_lock(&fl_m);
        while (!fl_n)
            plat_cond_wait(&fl_cv, &fl_m);
        plat_mutex_unlock(&fl_m);
        flip_ring_step(real_clock, vblank_on());
    }
}

// Per-job statistics of the present thread.
struct PtStats {
    uint64_t n, take_ns, take_max, busy_ns, busy_max, fg_n, fg_ns, blit_ns, fg_busy_max;
} pst;

void present_stats(uint64_t take, uint64_t fg, uint64_t blit, int nf)
{
    pst.n++;
    pst.take_ns += take;
    pst.take_max = std::max(pst.take_max, take);
    uint64_t b = fg + blit;
    pst.busy_ns += b;
    pst.busy_max = std::max(pst.busy_max, b);
    if (nf > 0) {
        pst.fg_n++;
        pst.fg_ns += fg;
        pst.blit_ns += blit;
        pst.fg_busy_max = std::max(pst.fg_busy_max, b);
    }
    if (pst.n < 600)
        return;
    plat_mutex_lock(&pl);
    uint64_t dn = pd_ns, dc = pd_calls, ds = pd_slow, dm = pd_max;
    pd_ns = pd_calls = pd_slow = pd_max = 0;
    plat_mutex_unlock(&pl);
    rt_log("present: job taken %.2f ms after it was queued (max %.2f), busy %.2f ms (max %.2f); the replay waited "
           "for it %.2f ms per present, %u of %u waits over 0.5 ms, max %.2f",
           pst.take_ns / 1e6 / pst.n, pst.take_max / 1e6, pst.busy_ns / 1e6 / pst.n, pst.busy_max / 1e6,
           dn / 1e6 / pst.n, (unsigned)ds, (unsigned)dc, dm / 1e6);
    if (pst.fg_n)
        rt_log("present: busy per game frame %.2f ms (frame generation %.2f, blits and submit %.2f), max %.2f",
               (pst.fg_ns + pst.blit_ns) / 1e6 / pst.fg_n, pst.fg_ns / 1e6 / pst.fg_n, pst.blit_ns / 1e6 / pst.fg_n,
               pst.fg_busy_max / 1e6);
    pst = PtStats{};
}

void present_main(void*)
{
    static int flip_knob = rt_knob("FG_FLIP_THREAD", "1");
    for (;;) {
        plat_mutex_lock(&pl);
        while (!pending)
            plat_cond_wait(&pcv, &pl);
        PresentJob j = job;
        pending = 0;
        busy = 1;
        plat_cond_broadcast(&pcv);
        plat_mutex_unlock(&pl);
        uint64_t taken = plat_now_ns();

        if (&flight_on && flight_on)
            vk_thumbs_frame(j.frame);
        if (&vk_fg_game_frame)
            vk_fg_game_frame = j.frame;
        if (&vk_fg_src_format)
            vk_fg_src_format = j.format;
        VkImage out[8] = {};
        int ow = 0, oh = 0;
        uint64_t step = 0;
        int nf = vk_fg_frame ? vk_fg_frame(j.image, j.w, j.h, j.has_crop ? j.crop : nullptr, j.at, out, &ow, &oh,
                                           &step)
                             : 0;
        nf = nf < 0 ? 0 : nf > 8 ? 8 : nf;
        uint64_t fg_done = plat_now_ns();
        int use_flip = nf > 0 && rt_knob_now(flip_knob);

        int ahead = vk_present_ahead_max();
        plat_mutex_lock(&fl_m);
        if (fl_thread) {
            while (fl_n > 0 && !(use_flip && fl_n < 4 && fl_images + nf <= ahead))
                plat_cond_wait(&fl_cv, &fl_m);
        }
        plat_mutex_unlock(&fl_m);

        if (nf > 0) {
            VkQueue q = vk_fg_queue ? vk_fg_queue() : VK_NULL_HANDLE;
            if (q)
                vk_present_queue(q);
            VkFormat of = &vk_fg_out_format ? vk_fg_out_format : j.format;
            for (int i = 0; i < nf; i++)
                vk_present_blit_ahead(out[i], VK_IMAGE_LAYOUT_GENERAL, of, ow, oh, nullptr);
            vk_present_queue(VK_NULL_HANDLE);
        } else {
            vk_present_blit(j.image, VK_IMAGE_LAYOUT_GENERAL, j.format, j.w, j.h, j.has_crop ? j.crop : nullptr);
        }
        uint64_t v = vk_sync_submit(nullptr, 0);
        if (j.value && v != j.value)
            rt_fatal("vk: the present of frame %llu signalled %llu, queued as %llu", (unsigned long long)j.frame,
                     (unsigned long long)v, (unsigned long long)j.value);
        uint64_t blit_done = plat_now_ns();
        present_stats(taken - j.posted, fg_done - taken, blit_done - fg_done, nf);
        vk_astc_store_check_presented();

        plat_mutex_lock(&pl);
        busy = 0;
        plat_cond_broadcast(&pcv);
        plat_mutex_unlock(&pl);

        uint64_t t0 = plat_now_ns();
        uint64_t slot = j.at;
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
    uint64_t interval = s->prev_target && target > s->prev_target ? target - s->prev_target : 0;
    uint64_t rel = std::max(target, now);
    if (interval >= 1 && interval <= 100000000ull && s->have)
        rel = std::max(rel, s->last + interval - interval / 16);
    *held = 0;
    s->n++;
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
    uint64_t last = st->last;
    int clock = vblank;
    uint64_t T = 0, e, d = 0;
    if (clock)
        T = c.flip_time(c.ctx, std::max(t0, j.first));
    if (T) {
        e = d = T;
    } else {
        clock = 0;
        e = j.first;
        T = j.first;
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
                uint64_t half = (uint64_t)(5e8 / hz + 0.5);
                uint64_t A = ideal >= half ? c.flip_time(c.ctx, ideal - half) : 0;
                uint64_t now = c.now(c.ctx);
                if (A && (A < now || A <= d))
                    A = c.flip_time(c.ctx, std::max(now, d + 1));
                if (A) {
                    d = A;
                    return A;
                }
            }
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
        if (st->held)
            rt_log("present: %u of %u flips held half a step after the flip before (no vblank clock)",
                   (unsigned)st->held, (unsigned)st->flips);
        st->held = st->flips = st->jobs = 0;
    }
}

void flip_ring_push(const FlipJob& j, int start_thread)
{
    plat_mutex_lock(&fl_m);
    if (start_thread && !fl_thread) {
        if (!plat_thread_new(flip_main, nullptr, "vk flip"))
            rt_fatal("vk: cannot start the flip thread");
        fl_thread = 1;
    }
    fl_q[(fl_head + fl_n) % 4] = j;
    fl_n++;
    fl_images += j.nf;
    plat_cond_broadcast(&fl_cv);
    plat_mutex_unlock(&fl_m);
}

int flip_ring_step(const PaceClock& c, int vblank)
{
    plat_mutex_lock(&fl_m);
    if (!fl_n) {
        plat_mutex_unlock(&fl_m);
        return 0;
    }
    FlipJob j = fl_q[fl_head];
    plat_mutex_unlock(&fl_m);
    fp.made_flipped = made_flipped;
    flip_job_run(j, &fp, c, vblank);
    plat_mutex_lock(&fl_m);
    fl_images--;
    fl_head = (fl_head + 1) % 4;
    fl_n--;
    plat_cond_broadcast(&fl_cv);
    plat_mutex_unlock(&fl_m);
    return 1;
}

int flip_ring_images(void)
{
    plat_mutex_lock(&fl_m);
    int n = fl_images;
    plat_mutex_unlock(&fl_m);
    return n;
}

FlipPace flip_pace_get(void) { return fp; }

void flip_pace_reset(void)
{
    fp = FlipPace{};
    imm = ImmSpace{};
}

void vk_present_hand_over(const tex_t* t, const int* crop, uint64_t at, uint64_t queued_ns, uint64_t frame, uint64_t value)
{
    if (vk_pt_on && vk_pt_frame && vk_pt_on())
        vk_pt_frame(frame);
    vk_spec_frame(frame);
    vk_exec_present_note(frame);
    if (vk_tmp_present)
        vk_tmp_present(frame);
    const VkTexImage* img = vk_texture_get(t);
    if (vk_tmp_present_size && t) {
        int tw = (int)t->d.width, th = (int)t->d.height;
        if (crop && crop[2] > 0 && crop[3] > 0)
            vk_tmp_present_size(crop[2], crop[3], tw, th);
        else
            vk_tmp_present_size(tw, th, tw, th);
    }
    if (vk_rfx_submitted)
        vk_rfx_submitted(frame);
    vk_exec_frame_log(t, frame);
    vk_mem_census(frame);
    if (&vk_dump_armed && vk_dump_armed && vk_dump_present)
        vk_dump_present(frame);
    gfx_counters.validation_errors.store((uint64_t)vk_validation_errors_total(), std::memory_order_relaxed);

    if (!img || !img->image || !(img->aspect & VK_IMAGE_ASPECT_COLOR_BIT)) {
        static std::atomic<int> skips{0};
        if (skips.fetch_add(1, std::memory_order_relaxed) < 8)
            rt_log("vk: present of texture %p (format %#x) skipped: no colour image", (const void*)t,
                   t ? (unsigned)t->d.format : 0u);
        if (!value)
            return;
        vk_present_drain();
        uint64_t v = vk_sync_submit(nullptr, 0);
        if (v != value)
            rt_fatal("vk: skipped present signalled %llu, queued as %llu", (unsigned long long)v,
                     (unsigned long long)value);
        return;
    }
    static uint32_t last_fmt = ~0u;
    if ((uint32_t)t->d.format != last_fmt) {
        last_fmt = (uint32_t)t->d.format;
        rt_log("vk: present of NVN format %#x (Vulkan %d) from frame %llu", (unsigned)t->d.format, (int)img->format,
               (unsigned long long)frame);
    }
    vk_upload_flush(0);

    plat_mutex_lock(&pl);
    if (!present_thread) {
        present_thread = plat_thread_new(present_main, nullptr, "vk present");
        if (!present_thread)
            rt_fatal("vk: cannot start the present thread");
    }
    while (pending)
        plat_cond_wait(&pcv, &pl);
    job.image = img->image;
    job.format = img->format;
    job.w = (int)img->width;
    job.h = (int)img->height;
    job.has_crop = crop != nullptr;
    if (crop)
        memcpy(job.crop, crop, sizeof job.crop);
    job.frame = frame;
    job.at = at;
    job.queued = queued_ns;
    job.value = value;
    job.posted = plat_now_ns();
    pending = 1;
    plat_cond_broadcast(&pcv);
    plat_mutex_unlock(&pl);
    if (rdoc_active && rdoc_active()) {
        vk_present_drain();
        if (rdoc_after_present)
            rdoc_after_present(frame);
    }
}

void vk_present_drain(void)
{
    plat_mutex_lock(&pl);
    if (pending || busy) {
        uint64_t t0 = plat_now_ns();
        while (pending || busy)
            plat_cond_wait(&pcv, &pl);
        uint64_t d = plat_now_ns() - t0;
        pd_ns += d;
        pd_slow += d > 500000;
        pd_max = std::max(pd_max, d);
    }
    pd_calls++;
    plat_mutex_unlock(&pl);
}

PlatThread* vk_present_thread(void)
{
    plat_mutex_lock(&pl);
    PlatThread* t = present_thread;
    plat_mutex_unlock(&pl);
    return t;
}


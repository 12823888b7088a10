// Timeline trace: every submission followed through the frame chain (queued,
// replayed, sent, run on the GPU, reached, released, waited for), averaged
// per frame over a period and logged in ms after the frame's first submit,
// with the replay thread's time by activity and the frame's biggest
// submission; the A and B blocks of QELT_AB apart.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "platform/platform.h"

namespace {

// RING must stay a power of two, as values are masked into it. PRES keeps ten presents, so a frame
// is accounted eight presents after its own, which leaves its late events time to arrive.
constexpr uint32_t RING = 8192, PARTS = 24, PRES = 10;

// What is known of one submission, found by its value f; an f of 0 marks an unused record.
struct TlRec {
    uint64_t f;
    // Times in ns, 0 while unknown: 0 submit, 1 and 2 replay begin and end, 3 last vkQueueSubmit,
    // 4 reached, 5 released, 6 and 7 GPU begin and end, 8 and 9 first wait begin and last wait
    // end.
    int64_t t[10];
    // cpu0 is the CPU clock at the start of an open replay section, 0 when none is open; cpu and
    // gpu_busy are sums.
    uint64_t gpu_busy, cpu0, cpu;
    uint32_t waits;
    int64_t q[PARTS], g0[PARTS], g1[PARTS];
    uint8_t nq, ng;
};

// Sums in ns over a period, with v indexed like TlRec::t. GPU and wait times have their own frame
// counts, g_n and w_n, because not every frame has them.
struct TlAcc {
    double v[10], busy, sub_last, interval, waits, cpu, rt[5];
    uint64_t n, g_n, w_n;
};

// -1 until the knob has been read, then 0 for off or 1 for on.
std::atomic<int> tl_state{-1};
int every = 600;
PlatMutex lock;   // everything below
TlRec ring[RING];
// Values passed with the latest presents, newest first.
uint64_t pres[PRES];
uint64_t npres;
TlAcc accs[2];
PFN_vkGetCalibratedTimestampsKHR p_cal;
double cal_period;
// A device tick count times cal_period plus cal_off gives host monotonic ns.
int64_t cal_off;
uint64_t cal_at;
int cal_done;
VkDevice cal_dev;
char sample[1600];
int64_t prev_s0;
// Tests: the clock of the hooks and the A/B block (null: the real ones).
int64_t (*test_clock)(void);
int (*test_ab)(void);

int64_t now(void) { return test_clock ? test_clock() : (int64_t)plat_now_ns(); }
int block(void) { return test_ab ? test_ab() : rt_ab(); }

// Null when the slot holds another value: 8195 shares slot 3 with 3 and replaces it. Callers must
// rule out f = 0, which would match an unused record.
TlRec* rec_of(uint64_t f)
{
    TlRec* r = &ring[f & (RING - 1)];
    return r->f == f ? r : nullptr;
}

void later(int64_t& at, int64_t t)
{
    if (t > at)
        at = t;
}
// 0 stands for no time on both sides, so it neither replaces a known time nor counts as the
// smallest.
void earlier(int64_t& at, int64_t t)
{
    if (t && (!at || t < at))
        at = t;
}

void calibrate(uint64_t frame)
{
    if (cal_done && frame < cal_at + 16)
        return;
    // Noted before the attempt, so a failure is also retried no sooner than 16 frames later.
    cal_at = frame;
    cal_done = 1;
    VkCtx* c = vk_ctx();
    if (!c || !c->calibrated)
        return;
    // The function pointer was fetched for one device and must not be used with another.
    if (cal_dev != c->device)
        p_cal = nullptr;
    cal_dev = c->device;
    if (!p_cal) {
        p_cal = (PFN_vkGetCalibratedTimestampsKHR)vkGetDeviceProcAddr(
            c->device, c->calibrated == 1 ? "vkGetCalibratedTimestampsKHR" : "vkGetCalibratedTimestampsEXT");
        if (!p_cal)
            return;
        cal_period = c->props.limits.timestampPeriod;
    }
    VkCalibratedTimestampInfoKHR ci[2]{};
    ci[0].sType = ci[1].sType = VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_KHR;
    ci[0].timeDomain = VK_TIME_DOMAIN_DEVICE_KHR;
    ci[1].timeDomain = VK_TIME_DOMAIN_CLOCK_MONOTONIC_KHR;
    uint64_t ts[2] = {0, 0}, dev = 0;
    // With a period of 2.0, tick 1000 read together with host time 5000 gives an offset of 3000,
    // so tick 1500 maps to 6000. A failed call leaves the previous offset in force.
    if (p_cal(c->device, 2, ci, ts, &dev) == VK_SUCCESS)
        cal_off = (int64_t)ts[1] - (int64_t)((double)ts[0] * cal_period);
}

double ms(double ns) { return ns / 1e6; }

void log_acc(const TlAcc& a, const char* label, uint64_t frame)
{
    // The 1.0 avoids a division by zero when no frame had GPU times or waits; the caller makes
    // sure that n is not 0.
    const double n = (double)a.n, g = a.g_n ? (double)a.g_n : 1.0, w = a.w_n ? (double)a.w_n : 1.0;
    rt_log("vk: timeline%s at frame %llu, %llu frames, ms from the frame's first submit: last submit %.1f; replay "
           "%.1f-%.1f (CPU %.1f); last vkQueueSubmit %.1f; GPU %.1f-%.1f (busy %.1f, %llu frames timed); reached "
           "%.1f, released %.1f; waits on its values %.1f per frame, from %.1f to %.1f (%llu frames); a frame every "
           "%.1f",
           label, (unsigned long long)frame, (unsigned long long)a.n, ms(a.sub_last / n), ms(a.v[1] / n),
           ms(a.v[2] / n), ms(a.cpu / n), ms(a.v[3] / n), ms(a.v[6] / g), ms(a.v[7] / g), ms(a.busy / g),
           (unsigned long long)a.g_n, ms(a.v[4] / n), ms(a.v[5] / n), a.waits / n, ms(a.v[8] / w), ms(a.v[9] / w),
           (unsigned long long)a.w_n, ms(a.interval / (a.n > 1 ? n - 1 : 1.0)));
    rt_log("vk: timeline%s at frame %llu: replay thread per frame, ms: idle %.1f, submits %.1f, presents %.1f, "
           "releases %.1f, registrations %.1f",
           label, (unsigned long long)frame, ms(a.rt[0] / n), ms(a.rt[1] / n), ms(a.rt[2] / n), ms(a.rt[3] / n),
           ms(a.rt[4] / n));
}

// Under lock: the frame between the oldest two presents kept.
void account(void)
{
    // Both ends are present values, so the frame's submissions lie strictly between them: 100 and
    // 105 give 101 to 104.
    const uint64_t lo = pres[PRES - 1], hi = pres[PRES - 2];
    int64_t s0 = 0, last = 0, e[10] = {};
    uint64_t cpu = 0, busy = 0, waits = 0;
    const TlRec* big = nullptr;
    for (uint64_t f = lo + 1; f < hi; f++) {
        const TlRec* r = rec_of(f);
        if (!r || !r->t[0])
            continue;
        if (!s0)
            s0 = r->t[0];
        last = r->t[0];
        // Begins keep the earliest time over the frame's submissions and ends the latest, so each
        // pair spans the whole frame.
        earlier(e[1], r->t[1]);
        earlier(e[6], r->t[6]);
        earlier(e[8], r->t[8]);
        for (int k : {2, 3, 4, 5, 7, 9})
            later(e[k], r->t[k]);
        cpu += r->cpu;
        busy += r->gpu_busy;
        waits += r->waits;
        // The submission with the most parts; on a tie the earlier one stays.
        if (!big || r->nq > big->nq)
            big = r;
    }
    // A frame with no recorded submission or no release yet is left out of the averages
    // altogether.
    if (!s0 || !e[5])
        return;
    TlAcc& a = accs[block() ? 1 : 0];
    a.n++;
    a.sub_last += (double)(last - s0);
    a.cpu += (double)cpu;
    for (int k : {1, 2, 3, 4})
        if (e[k])
            a.v[k] += (double)(e[k] - s0);
    a.v[5] += (double)(e[5] - s0);
    if (e[6] && e[7]) {
        a.g_n++;
        a.v[6] += (double)(e[6] - s0);
        a.v[7] += (double)(e[7] - s0);
        a.busy += (double)busy;
    }
    if (waits) {
        a.w_n++;
        a.waits += (double)waits;
        a.v[8] += (double)(e[8] - s0);
        a.v[9] += (double)(e[9] - s0);
    }
    if (prev_s0)
        a.interval += (double)(s0 - prev_s0);
    prev_s0 = s0;
    // Overwritten by each later frame that has a submission of several parts, so the log shows the
    // latest one.
    if (big && big->nq > 1) {
        const int64_t t0 = big->t[0];
        auto rel = [&](int64_t t) { return ms((double)(t - t0)); };
        int len = snprintf(sample, sizeof sample,
                           "submitted %.1f ms after the frame's first; replay %.1f-%.1f; reached %.1f, released %.1f; "
                           "waited for from %.1f; parts (sent: GPU begin-end):",
                           ms((double)(t0 - s0)), rel(big->t[1]), rel(big->t[2]), rel(big->t[4]), rel(big->t[5]),
                           big->t[8] ? rel(big->t[8]) : -1.0);
        // snprintf returns the length it wanted, so stopping at 1560 of 1600 bytes keeps the
        // remaining size from wrapping below zero.
        for (int i = 0; i < big->nq && len < 1560; i++) {
            len += snprintf(sample + len, sizeof sample - (size_t)len, " %.1f:", rel(big->q[i]));
            // Fewer GPU times than sends may have arrived; such a part shows its send time alone.
            if (i < big->ng && len < 1560)
                len += snprintf(sample + len, sizeof sample - (size_t)len, "%.1f-%.1f", rel(big->g0[i]),
                                rel(big->g1[i]));
        }
    }
}

}  // namespace

int vk_tl_on(void)
{
    int s = tl_state.load(std::memory_order_acquire);
    if (s >= 0)
        return s;
    plat_mutex_lock(&lock);
    // Another thread may have read the knob while this one waited for the lock.
    s = tl_state.load(std::memory_order_relaxed);
    if (s < 0) {
        const int64_t v = vk_diag_trace_tl();
        s = (uint32_t)v != 0;
        // A knob of 1 just turns the trace on, with the default of 600 frames; 300 turns it on and
        // logs every 300.
        every = v > 1 ? (int)v : 600;
        if (s)
            rt_log("vk: timeline trace on (QELT_TRACE_TL): one line every %d frames", every);
        // Stored last with release order, so a thread that sees the state without the lock also
        // sees the period.
        tl_state.store(s, std::memory_order_release);
    }
    plat_mutex_unlock(&lock);
    return s;
}

// Opens the record of f and wipes the older one in its slot. The other hooks drop a value that has
// no record, so this one must run first.
void vk_tl_sub(uint64_t f)
{
    if (!f || !vk_tl_on())
        return;
    plat_mutex_lock(&lock);
    TlRec* r = &ring[f & (RING - 1)];
    *r = TlRec{};
    r->f = f;
    r->t[0] = now();
    plat_mutex_unlock(&lock);
}

void vk_tl_replay(uint64_t f, int end)
{
    if (!f || !vk_tl_on())
        return;
    const uint64_t cpu = plat_self_cpu_ns();
    plat_mutex_lock(&lock);
    if (TlRec* r = rec_of(f)) {
        later(r->t[end ? 2 : 1], now());
        if (!end) {
            r->cpu0 = cpu;
        } else if (r->cpu0) {
            r->cpu += cpu - r->cpu0;
            // Closes the section, so an end without a new begin adds nothing.
            r->cpu0 = 0;
        }
    }
    plat_mutex_unlock(&lock);
}

void vk_tl_queue_submit(uint64_t f)
{
    if (!f || !vk_tl_on())
        return;
    plat_mutex_lock(&lock);
    if (TlRec* r = rec_of(f)) {
        const int64_t t = now();
        later(r->t[3], t);
        // Sends past the 24th are not listed, though they still move the last send time.
        if (r->nq < PARTS)
            r->q[r->nq++] = t;
    }
    plat_mutex_unlock(&lock);
}

// Covers the values after from up to and including to; done selects released over reached.
void vk_tl_reached(uint64_t from, uint64_t to, int done)
{
    if (!vk_tl_on() || to <= from)
        return;
    plat_mutex_lock(&lock);
    const int64_t t = now();
    // Only the values the ring still holds.
    const uint64_t first = to - from > RING ? to - RING + 1 : from + 1;
    for (uint64_t f = first; f <= to; f++)
        if (TlRec* r = rec_of(f))
            later(r->t[done ? 5 : 4], t);
    plat_mutex_unlock(&lock);
}

void vk_tl_gpu(uint64_t f, uint64_t s, uint64_t e)
{
    if (!f || !vk_tl_on())
        return;
    plat_mutex_lock(&lock);
    TlRec* r = rec_of(f);
    // Without a calibration the ticks cannot be placed on the host clock, so they are dropped.
    if (r && cal_period > 0) {
        const int64_t b = (int64_t)((double)s * cal_period) + cal_off, en = (int64_t)((double)e * cal_period) + cal_off;
        earlier(r->t[6], b);
        later(r->t[7], en);
        if (e > s)
            r->gpu_busy += (uint64_t)((double)(e - s) * cal_period);
        // account() pairs these with q by index, so the calls have to come in the order the parts
        // were sent.
        if (r->ng < PARTS) {
            r->g0[r->ng] = b;
            r->g1[r->ng] = en;
            r->ng++;
        }
    }
    plat_mutex_unlock(&lock);
}

// t0 and t1 must be on the clock of now(), as account() subtracts submit times from them.
void vk_tl_wait(uint64_t f, uint64_t t0, uint64_t t1)
{
    if (!f || !vk_tl_on())
        return;
    plat_mutex_lock(&lock);
    if (TlRec* r = rec_of(f)) {
        earlier(r->t[8], (int64_t)t0);
        later(r->t[9], (int64_t)t1);
        r->waits++;
    }
    plat_mutex_unlock(&lock);
}

// kind is 0 idle, 1 submits, 2 presents, 3 releases or 4 registrations; others are ignored.
void vk_tl_replay_time(int kind, uint64_t ns)
{
    if (kind < 0 || kind > 4 || !vk_tl_on())
        return;
    plat_mutex_lock(&lock);
    accs[block() ? 1 : 0].rt[kind] += (double)ns;
    plat_mutex_unlock(&lock);
}

void vk_tl_present(uint64_t f, uint64_t frame)
{
    if (!f || !vk_tl_on())
        return;
    plat_mutex_lock(&lock);
    // Under a test clock the values given to vk_tl_test_calibration() stay in place.
    if (!test_clock)
        calibrate(frame);
    memmove(pres + 1, pres, (PRES - 1) * sizeof pres[0]);
    pres[0] = f;
    npres++;
    // Until ten presents are kept, the oldest entries are still 0 and bound no frame.
    if (npres >= PRES)
        account();
    if (every > 0 && frame % (uint64_t)every == 0) {
        const int both = accs[1].n != 0;
        if (accs[0].n)
            log_acc(accs[0], both ? " A" : "", frame);
        if (accs[1].n)
            log_acc(accs[1], " B", frame);
        if (sample[0])
            rt_log("vk: timeline at frame %llu: the last frame's big submission, ms from its submit: %s",
                   (unsigned long long)frame, sample);
        accs[0] = accs[1] = TlAcc{};
        // The pause across the log line is not counted as an interval; the next frame starts
        // afresh.
        prev_s0 = 0;
    }
    plat_mutex_unlock(&lock);
}

// ---- Test seams --------------------------------------------------------------------
void vk_tl_test_reset(int64_t (*clock)(void), int (*ab)(void))
{
    plat_mutex_lock(&lock);
    test_clock = clock;
    test_ab = ab;
    // Makes the next vk_tl_on() read the knob again.
    tl_state.store(-1, std::memory_order_release);
    memset(ring, 0, sizeof ring);
    memset(pres, 0, sizeof pres);
    npres = 0;
    accs[0] = accs[1] = TlAcc{};
    prev_s0 = 0;
    sample[0] = 0;
    cal_done = 0;
    plat_mutex_unlock(&lock);
}

void vk_tl_test_calibration(double period, int64_t off)
{
    plat_mutex_lock(&lock);
    cal_period = period;
    cal_off = off;
    plat_mutex_unlock(&lock);
}

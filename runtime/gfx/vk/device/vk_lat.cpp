// Latency measurement: from the game's input read to its present call, the
// host flips and, with present wait, the screen. Every 5 s one line gives
// each stage's median.
#include <vulkan/vulkan.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_knobs.h"
#include "gfx/vk/device/vk_lat_int.h"
#include "platform/platform.h"

// Keeps a ring of frame records that markers on any thread fill in: a game present opens a record,
// flips find it by slot, and shown reports find it by present id. With present wait, lat_next_id
// queues each id for one thread, which runs lat_wait_id and, on success, lat_shown_at; without it,
// a record is finished at its game flip. A finished record becomes samples in the series. Three
// locks divide the state, and no function here takes two of them at once. vk_lat_device must run
// before the swapchain calls, since it decides whether they lock.
const char* const lat_series_name[LAT_SERIES] = {"press",      "call",         "slot",       "flip first",
                                                 "flip game", "screen first", "screen game"};

namespace {

constexpr uint64_t kWindowNs = 5000000000ull;

struct Lat {
    // The ring and the series, under lk.
    PlatMutex lk;
    LatFrame ring[LAT_RING];
    uint64_t n_frames;
    uint64_t carried_read;   // the first read before the previous present
    // Milliseconds. A full series drops further values until the window's line resets its count.
    float samples[LAT_SERIES][LAT_SAMPLES];
    unsigned n_samples[LAT_SERIES];
    uint64_t window_t0;
    // Shown-step histogram (under lk).
    unsigned steps[4];
    uint64_t last_shown, steps_t0;
    // Input reads: compare-and-swap and exchanges, no lock.
    std::atomic<uint64_t> pending_read, last_read, last_read_gap;
    // Present ids, under id_lock.
    PlatMutex id_lock;
    PlatCond id_cv;
    uint64_t id_q[LAT_IDS];
    unsigned id_head, id_tail;   // head: oldest; tail: next free (monotonic counts)
    uint64_t id_next;
    // The swapchain to wait on, under sc_lock.
    PlatMutex sc_lock;
    // Null before the first swapchain, or when vk_lat_swapchain ends with a null handle;
    // lat_wait_id then gives up.
    VkSwapchainKHR sc_now;
    VkDevice dev;
    PFN_vkWaitForPresentKHR wait_fn;
    // Nonzero when present wait is in use: a frame then finishes when its game flip is shown,
    // otherwise at that flip.
    int waits;
    int test_minimised;   // -1: ask the window
    std::string last_line, last_steps;
};
Lat L;
PlatThread* g_waiter;

// The ring record with this slot (the lowest index that matches); lk held.
LatFrame* find_locked(uint64_t slot)
{
    // The call test skips zeroed records, which a slot of 0 would otherwise match.
    for (int i = 0; i < LAT_RING; i++)
        if (L.ring[i].call && L.ring[i].slot == slot)
            return &L.ring[i];
    return nullptr;
}

int minimised(void) { return L.test_minimised >= 0 ? L.test_minimised : wsys_minimized(); }

// A finished frame: its samples, and every 5 s the line. lk held.
void frame_done_locked(const LatFrame& f, uint64_t now)
{
    // Without a read there is no start to measure from, as for the first frame; such a frame
    // neither opens nor closes a window.
    if (!f.read)
        return;
    auto add = [](int s, double ms) {
        if (L.n_samples[s] < LAT_SAMPLES)
            L.samples[s][L.n_samples[s]++] = (float)ms;
    };
    // A press can land anywhere between two timed reads, so on average it waits half the gap:
    // 16,000,000 ns adds 8.0 ms.
    uint64_t gap = L.last_read_gap.load(std::memory_order_relaxed);
    if (gap)
        add(0, gap / 2 / 1e6);
    const uint64_t at[LAT_SERIES - 1] = {f.call, f.slot, f.flip[0], f.flip[1], f.shown[0], f.shown[1]};
    // Series s takes at[s - 1], so this order must match lat_series_name. A missing time, or one
    // before the read, is skipped because the unsigned difference would wrap.
    for (int s = 1; s < LAT_SERIES; s++)
        if (at[s - 1] && at[s - 1] >= f.read)
            add(s, (at[s - 1] - f.read) / 1e6);
    if (!L.window_t0)
        L.window_t0 = now;
    // There is no timer: the window closes only when a frame finishes, so a pause makes it longer.
    if (now - L.window_t0 < kWindowNs)
        return;
    char line[512];
    int n = snprintf(line, sizeof line, "latency: from the game's read, median ms over %u frames:", L.n_samples[1]);
    // snprintf returns the length it wanted, so n can pass the buffer's end; this test stops the
    // loop before the remaining size would wrap.
    for (int s = 0; s < LAT_SERIES && n < (int)sizeof line; s++) {
        if (!L.n_samples[s])
            continue;
        float* v = L.samples[s];
        // Sorting in place loses the arrival order, which nothing needs, as the counts are cleared
        // below. An even count takes the upper middle: 4 samples use index 2.
        std::sort(v, v + L.n_samples[s]);
        float med = v[L.n_samples[s] / 2];
        if (med < 0)
            continue;
        n += snprintf(line + n, sizeof line - (size_t)n, " %s %.1f%s", lat_series_name[s], med,
                      s == 0 ? " (mean wait)" : "");
    }
    const char* tail = "";
    if (L.waits && minimised())
        tail = " (window minimised: the screen times are not shown ones)";
    else if (!L.waits)
        tail = " (no present wait: up to the flips)";
    rt_log("%s%s", line, tail);
    L.last_line = std::string(line) + tail;
    memset(L.n_samples, 0, sizeof L.n_samples);
    L.window_t0 = now;
}

// The waiting thread: each queued id in turn.
void waiter(void*)
{
    for (;;) {
        plat_mutex_lock(&L.id_lock);
        while (L.id_head == L.id_tail)
            plat_cond_wait(&L.id_cv, &L.id_lock);
        // The id stays at the head during the wait and so still counts against LAT_IDS; the lock
        // is dropped so that lat_next_id need not wait.
        uint64_t id = L.id_q[L.id_head % LAT_IDS];
        plat_mutex_unlock(&L.id_lock);
        lat_wait_id(id);
        plat_mutex_lock(&L.id_lock);
        L.id_head++;
        plat_mutex_unlock(&L.id_lock);
    }
}

}  // namespace

// ---- Markers ------------------------------------------------------------------------

void lat_input_read_at(uint64_t now)
{
    uint64_t zero = 0;
    // Succeeds only while no read is pending, so of several reads between two presents, or two
    // racing threads, one sets the time and the gap.
    if (!L.pending_read.compare_exchange_strong(zero, now, std::memory_order_acq_rel))
        return;
    uint64_t prev = L.last_read.exchange(now, std::memory_order_acq_rel);
    if (prev)
        L.last_read_gap.store(now - prev, std::memory_order_relaxed);
}

void lat_game_present_at(uint64_t slot, uint64_t now)
{
    // A frame is charged with the read taken before the previous present. With reads at 10 and 30
    // and presents at 20 and 40, the present at 40 gets read 10 and carries 30 to the next.
    uint64_t taken = L.pending_read.exchange(0, std::memory_order_acq_rel);
    plat_mutex_lock(&L.lk);
    // Overwrites the record of LAT_RING presents ago; a flip or shown report arriving later for
    // that frame finds no record and adds no samples.
    LatFrame& f = L.ring[L.n_frames++ % LAT_RING];
    f = LatFrame{};
    f.slot = slot;
    f.read = L.carried_read;
    f.call = now;
    L.carried_read = taken;
    plat_mutex_unlock(&L.lk);
}

void lat_flip_at(uint64_t slot, int first, int game, uint64_t id, uint64_t now)
{
    plat_mutex_lock(&L.lk);
    if (LatFrame* f = find_locked(slot)) {
        // One flip can be both first and game and then fills both entries. Repeats of a flip keep
        // the earliest time.
        if (first && !f->flip[0]) {
            f->flip[0] = now;
            f->id[0] = id;
        }
        if (game && !f->flip[1]) {
            f->flip[1] = now;
            f->id[1] = id;
            if (!L.waits)
                frame_done_locked(*f, now);
        }
    }
    plat_mutex_unlock(&L.lk);
}

void lat_shown_at(uint64_t id, uint64_t t, double refresh_hz)
{
    plat_mutex_lock(&L.lk);
    for (LatFrame& f : L.ring) {
        if (!f.call)
            continue;
        if (f.id[0] == id && !f.shown[0])
            f.shown[0] = t;
        if (f.id[1] == id && !f.shown[1]) {
            f.shown[1] = t;
            frame_done_locked(f, t);
        }
    }
    if (refresh_hz > 0 && L.last_shown) {
        // At 60 Hz, 33,400,000 ns gives 2.004 and counts as 2 steps. A time not after the last one
        // counts as 0 instead of wrapping.
        double steps = t > L.last_shown ? refresh_hz * (double)(t - L.last_shown) / 1e9 : 0.0;
        long k = lround(steps);
        L.steps[k < 0 ? 0 : k > 3 ? 3 : k]++;
        // Starts at the previous shown time, so the span printed includes the first counted step.
        if (!L.steps_t0)
            L.steps_t0 = L.last_shown;
        if (t - L.steps_t0 >= kWindowNs) {
            char line[256];
            snprintf(line, sizeof line,
                     "latency: shown steps in refreshes over %.1f s: 0 (replaced) %u, 1 %u, 2 %u, 3+ %u",
                     (t - L.steps_t0) / 1e9, L.steps[0], L.steps[1], L.steps[2], L.steps[3]);
            rt_log("%s", line);
            L.last_steps = line;
            memset(L.steps, 0, sizeof L.steps);
            L.steps_t0 = t;
        }
    }
    L.last_shown = t;
    plat_mutex_unlock(&L.lk);
}

VkResult lat_wait_id(uint64_t id)
{
    VkResult r = VK_TIMEOUT;
    // At most 40 waits of 5 ms, about 200 ms per id. A result other than a timeout ends the loop,
    // and only success records a time.
    for (int calls = 0; calls < 40 && r == VK_TIMEOUT; calls++) {
        // Held only around one wait, so that a swapchain re-creation waits
        // at most 5 ms.
        plat_mutex_lock(&L.sc_lock);
        if (!L.sc_now) {
            plat_mutex_unlock(&L.sc_lock);
            return VK_NOT_READY;
        }
        r = L.wait_fn(L.dev, L.sc_now, id, 5000000ull);
        plat_mutex_unlock(&L.sc_lock);
    }
    if (r == VK_SUCCESS)
        lat_shown_at(id, plat_now_ns(), vk_present_refresh_hz());
    return r;
}

uint64_t lat_next_id(uint64_t given)
{
    if (!L.waits)
        return 0;
    plat_mutex_lock(&L.id_lock);
    // A given id raises the mark but never lowers it: after 100, a given 50 is returned as it is
    // and the next minted id is 101.
    uint64_t id = given ? given : L.id_next + 1;
    if (id > L.id_next)
        L.id_next = id;
    // With a full queue the id is still returned for the present, but nobody waits on it, so its
    // shown time stays 0.
    if (L.id_tail - L.id_head < LAT_IDS) {
        L.id_q[L.id_tail++ % LAT_IDS] = id;
        plat_cond_signal(&L.id_cv);
    }
    plat_mutex_unlock(&L.id_lock);
    return id;
}

// ---- Public markers ------------------------------------------------------------------

int vk_lat_on(void) { return vk_lat_knob(); }

void lat_input_read(void)
{
    // Only the first read after a present is timed: the polls after it (a
    // game polls several times a frame) skip the clock.
    if (vk_lat_knob() && !L.pending_read.load(std::memory_order_acquire))
        lat_input_read_at(plat_now_ns());
}

void lat_game_present(uint64_t slot)
{
    if (vk_lat_knob())
        lat_game_present_at(slot, plat_now_ns());
}

void vk_lat_flip(uint64_t slot, int first, int game, uint64_t id)
{
    if (vk_lat_knob())
        lat_flip_at(slot, first, game, id, plat_now_ns());
}

uint64_t vk_lat_next_id(uint64_t given)
{
    if (!vk_lat_knob())
        return 0;
    return lat_next_id(given);
}

// The begin call returns with sc_lock held and the end call releases it, so the two must be paired
// on one thread, with L.waits unchanged between them. Meanwhile the waiting thread cannot use the
// old swapchain.
void vk_lat_swapchain(int begin, VkSwapchainKHR sc)
{
    if (!vk_lat_knob() || !L.waits)
        return;
    if (begin) {
        plat_mutex_lock(&L.sc_lock);
        L.sc_now = VK_NULL_HANDLE;
    } else {
        L.sc_now = sc;
        plat_mutex_unlock(&L.sc_lock);
    }
}

void vk_lat_device(VkDevice dev, int has_present_wait)
{
    if (!vk_lat_knob())
        return;
    // Zero-initialised, this would mean "not minimised"; -1 makes the log line ask the window.
    L.test_minimised = -1;
    L.dev = dev;
    // The thread loops forever and is detached, so it is started only once per run.
    if (has_present_wait && !g_waiter) {
        L.wait_fn = (PFN_vkWaitForPresentKHR)vkGetDeviceProcAddr(dev, "vkWaitForPresentKHR");
        if (L.wait_fn) {
            g_waiter = plat_thread_new(waiter, nullptr, "vk present wait");
            if (g_waiter)
                plat_thread_detach(g_waiter);
        }
        L.waits = g_waiter != nullptr;
    }
    rt_log("latency: measured to the %s (QELT_LATENCY)",
           L.waits ? "screen (present wait)" : "host present, no present wait");
}

// ---- Tests -----------------------------------------------------------------------------

void lat_test_wait_with(PFN_vkWaitForPresentKHR fn, VkDevice dev, VkSwapchainKHR sc)
{
    L.wait_fn = fn;
    L.dev = dev;
    plat_mutex_lock(&L.sc_lock);
    L.sc_now = sc;
    plat_mutex_unlock(&L.sc_lock);
}

// Leaves the wait function, device and swapchain alone, so lat_test_wait_with may come before or
// after. No waiting thread may be running: its later id_head++ would pass the reset tail.
void lat_test_reset(int waits, int minimised)
{
    plat_mutex_lock(&L.lk);
    memset(L.ring, 0, sizeof L.ring);
    L.n_frames = L.carried_read = L.window_t0 = L.last_shown = L.steps_t0 = 0;
    memset(L.n_samples, 0, sizeof L.n_samples);
    memset(L.steps, 0, sizeof L.steps);
    L.last_line.clear();
    L.last_steps.clear();
    L.waits = waits;
    L.test_minimised = minimised;
    plat_mutex_unlock(&L.lk);
    L.pending_read.store(0);
    L.last_read.store(0);
    L.last_read_gap.store(0);
    plat_mutex_lock(&L.id_lock);
    L.id_head = L.id_tail = 0;
    L.id_next = 0;
    plat_mutex_unlock(&L.id_lock);
}

std::string lat_test_last_line(void)
{
    plat_mutex_lock(&L.lk);
    std::string s = L.last_line;
    plat_mutex_unlock(&L.lk);
    return s;
}

std::string lat_test_last_steps(void)
{
    plat_mutex_lock(&L.lk);
    std::string s = L.last_steps;
    plat_mutex_unlock(&L.lk);
    return s;
}

bool lat_test_frame(uint64_t slot, LatFrame* out)
{
    plat_mutex_lock(&L.lk);
    LatFrame* f = find_locked(slot);
    if (f)
        *out = *f;
    plat_mutex_unlock(&L.lk);
    return f != nullptr;
}

int lat_test_ids(uint64_t* out)
{
    plat_mutex_lock(&L.id_lock);
    int n = 0;
    // Compares with != so that the walk still ends when the counts wrap; an id being waited on is
    // included.
    for (unsigned i = L.id_head; i != L.id_tail; i++)
        out[n++] = L.id_q[i % LAT_IDS];
    plat_mutex_unlock(&L.id_lock);
    return n;
}

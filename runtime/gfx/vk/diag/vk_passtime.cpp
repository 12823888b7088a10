// Pass timing: GPU timestamps around submissions, render passes, dispatches
// and ops outside passes, read once their submission completed and summed
// per key; the sums are logged every 600 presents.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t RING = 65536, SUMS = 256, PAIRS = 8192, LOG_CAP = 2000, LOG_STOP = 1936;

PlatMutex on_lock;
int test_no_host_reset;   // seam: decide as if the device had no host query reset

VkQueryPool pool;
double period = 1.0;
int host_reset, draws;

// The ring: marks take slots by fetch-and-add; unread counts the slots
// written and not yet read, so that no slot is written again before its read.
std::atomic<uint32_t> next{0};
std::atomic<uint32_t> unread{0};
std::atomic<uint64_t> skipped{0};
uint32_t unread_cap = RING;   // tests lower it
uint32_t first;   // the replay thread's: the first slot of the current submission
// Per slot, written by the recording thread before its submission, read on
// the completion thread after the fence (the completion list orders them).
uint32_t keys[RING];
uint16_t pkeys[RING];

struct Sum {
    uint32_t key;
    uint64_t ns, n;
};
struct PSum {
    uint64_t ns, n;
};
// A pair slot: a is the first program's address with bit 0 set (0: empty).
struct Pair {
    std::atomic<uintptr_t> a;
    std::atomic<const GfxShader*> b;
};

PlatMutex lock;   // guards sums, psums, frames0
Sum sums[SUMS];
PSum psums[PAIRS];
Pair pairs[PAIRS];
std::atomic<uint32_t> npairs{0};
uint64_t frames0;

struct PtSub {
    uint32_t first, n;
};

int decide(void)
{
    const int mode = vk_diag_pass_timing();
    if (!mode)
        return 0;
    VkCtx* c = vk_ctx();
    VkQueryPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
    ci.queryCount = RING;
    if (!c || !(c->props.limits.timestampPeriod > 0.0f) ||
        vkCreateQueryPool(c->device, &ci, nullptr, &pool) != VK_SUCCESS) {
        pool = VK_NULL_HANDLE;
        rt_log("vk: QELT_PASS_TIMING: no timestamp query pool");
        return 0;
    }
    period = c->props.limits.timestampPeriod;
    VkPhysicalDeviceVulkan12Features f12{};
    f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    host_reset = f12.hostQueryReset && !test_no_host_reset;
    draws = 0;
    if (host_reset) {
        vkResetQueryPool(c->device, pool, 0, RING);
        draws = mode == 2;
    } else if (mode == 2) {
        rt_log("vk: QELT_PASS_TIMING=draw needs hostQueryReset: timing by pass size only");
    }
    next.store(0, std::memory_order_relaxed);
    unread.store(0, std::memory_order_relaxed);
    first = 0;
    rt_log("vk: QELT_PASS_TIMING: GPU time by render pass size%s every 600 presents",
           draws ? " and program pair" : "");
    return 1;
}

// One timestamp with its key and pair index (0: none), or nothing when the
// ring holds 65536 unread marks already.
void write_ts(VkCommandBuffer cb, uint32_t key, uint32_t pair)
{
    if (unread.fetch_add(1, std::memory_order_relaxed) >= unread_cap) {
        unread.fetch_sub(1, std::memory_order_relaxed);
        skipped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint32_t s = next.fetch_add(1, std::memory_order_relaxed) & (RING - 1);
    if (!host_reset)
        rc_vkCmdResetQueryPool(cb, pool, s, 1);
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, s);
    keys[s] = key;
    pkeys[s] = (uint16_t)pair;
}

uint32_t pair_home(const GfxShader* a, const GfxShader* b)
{
    const uint64_t h = ((uint64_t)(uintptr_t)a * 0x1779b97f4a7c15ull) ^ ((uint64_t)(uintptr_t)b * 0x12ae3d27d4eb4full);
    return (uint32_t)(h >> 40) & (PAIRS - 1);
}

// The pair's slot + 1, taking an empty slot for a new pair; 0 when all 8192
// slots hold other pairs.
uint32_t pair_slot(const GfxShader* a, const GfxShader* b)
{
    const uintptr_t ta = (uintptr_t)a | 1;
    uint32_t i = pair_home(a, b);
    for (uint32_t probe = 0; probe < PAIRS; probe++, i = (i + 1) & (PAIRS - 1)) {
        uintptr_t cur = pairs[i].a.load(std::memory_order_acquire);
        if (cur == 0) {
            if (pairs[i].a.compare_exchange_strong(cur, ta, std::memory_order_acq_rel)) {
                pairs[i].b.store(b, std::memory_order_release);
                npairs.fetch_add(1, std::memory_order_relaxed);
                return i + 1;
            }
            // Lost the slot to another pair (cur holds it now): look at it.
        }
        if (cur == ta && pairs[i].b.load(std::memory_order_acquire) == b)
            return i + 1;
    }
    return 0;
}

// Charges ns to a key's entry (under lock): the entry of the key or the first
// empty one; the last entry takes the key when all 256 hold others.
void charge(uint32_t key, uint32_t pair, uint64_t ns)
{
    if (pair) {
        psums[pair - 1].ns += ns;
        psums[pair - 1].n++;
        return;
    }
    uint32_t i = 0;
    while (i < SUMS && sums[i].n && sums[i].key != key)
        i++;
    if (i == SUMS)
        i = SUMS - 1;
    sums[i].key = key;
    sums[i].ns += ns;
    sums[i].n++;
}

// Walks n slots from first with their read values (avail[i] 0: not
// available), charging each interval to the key of the mark that starts it.
void walk(uint32_t first_slot, uint32_t n, const uint64_t* vals, const uint8_t* avail)
{
    uint64_t prev = 0;
    uint32_t key = 0, pair = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!avail[i]) {
            prev = 0;
            continue;
        }
        const uint32_t s = (first_slot + i) & (RING - 1);
        const uint64_t v = vals[i];
        if (prev && v >= prev)
            charge(key, pair, (uint64_t)((double)(v - prev) * period));
        key = keys[s];
        pair = pkeys[s];
        prev = v;
    }
}

void read_done(void* arg)
{
    PtSub* sub = (PtSub*)arg;
    VkCtx* c = vk_ctx();
    const uint32_t n = sub->n;
    uint64_t* raw = (uint64_t*)malloc((size_t)n * 16 + 1);
    uint64_t* vals = (uint64_t*)malloc((size_t)n * 8 + 1);
    uint8_t* avail = (uint8_t*)calloc((size_t)n + 1, 1);
    if (!raw || !vals || !avail)
        rt_fatal("vk: out of memory");
    if (c && pool) {
        // At most two ranges: up to the ring's end and from its start.
        uint32_t done = 0;
        while (done < n) {
            const uint32_t s = (sub->first + done) & (RING - 1);
            const uint32_t cnt = std::min(n - done, RING - s);
            VkResult r = vkGetQueryPoolResults(c->device, pool, s, cnt, (size_t)cnt * 16, raw + 2 * done, 16,
                                               VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
            if (r != VK_SUCCESS && r != VK_NOT_READY)
                memset(raw + 2 * done, 0, (size_t)cnt * 16);
            if (host_reset)
                vkResetQueryPool(c->device, pool, s, cnt);
            done += cnt;
        }
        for (uint32_t i = 0; i < n; i++) {
            vals[i] = raw[2 * i];
            avail[i] = raw[2 * i + 1] != 0;
        }
    }
    plat_mutex_lock(&lock);
    walk(sub->first, n, vals, avail);
    plat_mutex_unlock(&lock);
    unread.fetch_sub(n, std::memory_order_relaxed);
    free(raw);
    free(vals);
    free(avail);
    free(sub);
}

// One key's text: "; ..." appended at out + len.
int key_text(char* out, size_t cap, const Sum& e, double frames)
{
    const double ms = (double)e.ns / 1e6 / frames, cnt = (double)e.n / frames;
    const uint32_t k = e.key;
    if (k & 0x80000000u)
        return snprintf(out, cap, "; compute %u %.2f (%.1f)", k & 0x7fffffffu, ms, cnt);
    if ((k >> 29) == 1)
        return snprintf(out, cap, "; depth clear %s %ux%u %.2f (%.1f)", (k & 0x10000000u) ? "image" : "in pass",
                        (k >> 14) & 0x3fffu, k & 0x3fffu, ms, cnt);
    if (k & 0x40000000u)
        return snprintf(out, cap, "; op %s %.2f (%.1f)", nvn_op_name(k & 0xffffu), ms, cnt);
    if (k)
        return snprintf(out, cap, "; %ux%u %.2f (%.1f passes)", k >> 16, k & 0xffffu, ms, cnt);
    return snprintf(out, cap, "; outside %.2f", ms);
}

void hex_key(const GfxShader* s, char out[65])
{
    const uint8_t* k = s ? gfx_shader_key(s) : nullptr;
    if (!k) {
        strcpy(out, "-");
        return;
    }
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", k[i]);
}

void pt_log(uint64_t frame, uint64_t frames)
{
    static Sum copy[SUMS];   // the presenting thread's (one log at a time under log_lock)
    static PlatMutex log_lock;
    plat_mutex_lock(&log_lock);
    plat_mutex_lock(&lock);
    memcpy(copy, sums, sizeof sums);
    memset(sums, 0, sizeof sums);
    plat_mutex_unlock(&lock);
    std::stable_sort(copy, copy + SUMS, [](const Sum& x, const Sum& y) {
        return x.ns != y.ns ? x.ns > y.ns : (x.n != 0) > (y.n != 0);
    });
    const double fr = (double)frames;
    uint64_t all = 0, cns = 0, cn = 0;
    for (uint32_t i = 0; i < SUMS && copy[i].n; i++) {
        all += copy[i].ns;
        if (copy[i].key & 0x80000000u) {
            cns += copy[i].ns;
            cn += copy[i].n;
        }
    }
    char text[LOG_CAP];
    size_t len = 0;
    text[0] = 0;
    for (uint32_t i = 0; i < 22 && copy[i].n && len < LOG_STOP; i++) {
        int w = key_text(text + len, sizeof text - len, copy[i], fr);
        if (w > 0)
            len = std::min(len + (size_t)w, sizeof text - 1);
    }
    rt_log("vk: GPU ms per frame by pass size and compute program at frame %llu (all %.2f; compute %.2f in %.1f "
           "dispatches)%s",
           (unsigned long long)frame, (double)all / 1e6 / fr, (double)cns / 1e6 / fr, (double)cn / fr, text);
    const uint64_t skip = skipped.exchange(0, std::memory_order_relaxed);
    if (skip)
        rt_log("vk: pass timing: %llu marks skipped (65536 unread timestamps in flight)", (unsigned long long)skip);
    if (draws) {
        struct Row {
            uint32_t i;
            uint64_t ns, n;
        };
        static Row rows[PAIRS];
        uint32_t nrows = 0;
        uint64_t total = 0;
        plat_mutex_lock(&lock);
        for (uint32_t i = 0; i < PAIRS; i++)
            if (psums[i].n) {
                rows[nrows++] = Row{i, psums[i].ns, psums[i].n};
                total += psums[i].ns;
            }
        memset(psums, 0, sizeof psums);
        plat_mutex_unlock(&lock);
        std::stable_sort(rows, rows + nrows, [](const Row& x, const Row& y) { return x.ns > y.ns; });
        rt_log("vk: GPU ms per frame by program pair at frame %llu: %.2f in %u pairs (%u known)",
               (unsigned long long)frame, (double)total / 1e6 / fr, nrows, npairs.load(std::memory_order_relaxed));
        for (uint32_t r = 0; r < nrows && r < 40; r++) {
            char ha[65], hb[65];
            const uintptr_t ta = pairs[rows[r].i].a.load(std::memory_order_acquire);
            hex_key(ta == 1 ? nullptr : (const GfxShader*)(ta & ~(uintptr_t)1), ha);
            hex_key(pairs[rows[r].i].b.load(std::memory_order_acquire), hb);
            rt_log("vk: pair %.3f ms %.1f draws %s %s", (double)rows[r].ns / 1e6 / fr, (double)rows[r].n / fr, ha, hb);
        }
    }
    plat_mutex_unlock(&log_lock);
}

}  // namespace

// -1 undecided, 0 off, 1 on. Written under on_lock; read lock-free.
std::atomic<int> vk_pt_state{-1};

int vk_pt_decide(void)
{
    int s = vk_pt_state.load(std::memory_order_acquire);
    if (s >= 0)
        return s;
    if (!vk_ctx())
        return 0;
    plat_mutex_lock(&on_lock);
    s = vk_pt_state.load(std::memory_order_relaxed);
    if (s < 0) {
        vk_pt_state.store(0, std::memory_order_release);
        s = decide();
        vk_pt_state.store(s, std::memory_order_release);
    }
    plat_mutex_unlock(&on_lock);
    return s;
}

int vk_pt_enabled(void) { return vk_pt_state.load(std::memory_order_acquire) == 1; }

int vk_pt_draw_mode(void) { return vk_pt_enabled() && draws; }

void vk_pt_mark(VkCommandBuffer cb, uint32_t key)
{
    if (vk_pt_enabled())
        write_ts(cb, key, 0);
}

void vk_pt_draw(VkCommandBuffer cb, const GfxShader* a, const GfxShader* b)
{
    if (!vk_pt_draw_mode())
        return;
    const uint32_t p = pair_slot(a, b);
    if (p)
        write_ts(cb, 0, p);
}

void vk_pt_submit_begin(VkCommandBuffer cb)
{
    if (!vk_pt_enabled())
        return;
    // From the end of the last submission: a mark made between two
    // submissions is read (and its slot released) with the next one.
    write_ts(cb, 0, 0);
}

void vk_pt_submit_end(VkCommandBuffer cb, uint64_t fence)
{
    if (!vk_pt_enabled())
        return;
    write_ts(cb, 0, 0);
    const uint32_t end = next.load(std::memory_order_relaxed);
    PtSub* sub = (PtSub*)malloc(sizeof(PtSub));
    if (!sub)
        rt_fatal("vk: out of memory");
    sub->first = first & (RING - 1);
    sub->n = end - first;
    first = end;
    if (!sub->n) {
        free(sub);
        return;
    }
    vk_completion_add(fence, read_done, sub);
}

void vk_pt_frame(uint64_t frame)
{
    if (!vk_pt_enabled() || !frame || frame % 600)
        return;
    plat_mutex_lock(&lock);
    const uint64_t frames = frames0 && frames0 < frame ? frame - frames0 : 600;
    frames0 = frame;
    plat_mutex_unlock(&lock);
    pt_log(frame, frames);
}

void vk_pt_flush(uint64_t frame, uint64_t frames)
{
    if (!frames || !vk_pt_enabled())
        return;
    pt_log(frame, frames);
}

void vk_pt_shutdown(void)
{
    plat_mutex_lock(&on_lock);
    VkCtx* c = vk_ctx();
    if (pool && c)
        vkDestroyQueryPool(c->device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    vk_pt_state.store(-1, std::memory_order_release);
    plat_mutex_lock(&lock);
    memset(sums, 0, sizeof sums);
    memset(psums, 0, sizeof psums);
    frames0 = 0;
    plat_mutex_unlock(&lock);
    plat_mutex_unlock(&on_lock);
}

// ---- Test seams --------------------------------------------------------------------
void vk_pt_test_no_host_reset(int on) { test_no_host_reset = on; }

void vk_pt_test_unread_cap(uint32_t n) { unread_cap = n && n < RING ? n : RING; }

void vk_pt_test_on(int draw_mode, double ns_per_tick)
{
    plat_mutex_lock(&on_lock);
    pool = VK_NULL_HANDLE;
    host_reset = 1;
    draws = draw_mode;
    period = ns_per_tick;
    vk_pt_state.store(1, std::memory_order_release);
    plat_mutex_lock(&lock);
    memset(sums, 0, sizeof sums);
    memset(psums, 0, sizeof psums);
    frames0 = 0;
    plat_mutex_unlock(&lock);
    for (uint32_t i = 0; i < PAIRS; i++) {
        pairs[i].a.store(0, std::memory_order_relaxed);
        pairs[i].b.store(nullptr, std::memory_order_relaxed);
    }
    npairs.store(0, std::memory_order_relaxed);
    plat_mutex_unlock(&on_lock);
}

void vk_pt_test_read(uint32_t first_slot, uint32_t n, const uint32_t* slot_keys, const uint32_t* slot_pairs,
                     const uint64_t* vals, const uint8_t* avail)
{
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t s = (first_slot + i) & (RING - 1);
        keys[s] = slot_keys[i];
        pkeys[s] = (uint16_t)(slot_pairs ? slot_pairs[i] : 0);
    }
    plat_mutex_lock(&lock);
    walk(first_slot, n, vals, avail);
    plat_mutex_unlock(&lock);
}

uint32_t vk_pt_test_pair(const GfxShader* a, const GfxShader* b) { return pair_slot(a, b); }

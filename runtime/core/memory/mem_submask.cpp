// Per-submit written-page masks (known at the submit) and part waits (an early
// reader waits for the part of a split submission that writes its page).
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem_internal.h"

namespace {

// Keeps, for each guest page, masks of the 64-byte pieces written by its two newest recorded
// submits, and lets an early reader wait for one part of a submission instead of all of it.
// mem_early_sub_wrote records ranges under sm_lock and mem_early_sub_bits looks them up by fence.
// Separately, mem_early_part_wait registers its page in cand, mem_early_part_pages lists such
// pages, and mem_early_part_pub fills in the fence and value that wake the waiter. Both settings
// are read on first use and cached.
struct SMask {
    uint64_t f[2], m[2];
};
struct Cand {
    uint64_t page, fence, value, used;
};

int g_mode = -1;
int g_part = -1;
SMask* smask;
PlatMutex sm_lock;
uint64_t ring[1024];
Cand cand[32];
uint64_t cand_clock;
PlatMutex pc_lock;
PlatCond pc_cv;
MemPartWaitFn part_wait_fn;
MemGpuWaitFn gpu_wait_fn;
// Indexed by rt_ab() == 1 and guarded by pc_lock: part waits, their total nanoseconds, and waits
// that ended without a part.
int64_t pw_n[2], pw_ns[2], pw_back[2];

int block_ok(int mode)
{
    return mode == 1 || (mode == 2 && rt_ab() == 1) || (mode == 3 && rt_ab() == 0);
}

// One bit per 64 bytes: a write of 64 bytes at page + 128 gives first = last = 2, so 7 & ~3 = 4.
// The range must overlap the page. Bit 63 is handled apart because a shift by 64 is undefined.
uint64_t piece_mask(uint64_t page, uint64_t a, uint64_t end)
{
    uint64_t lo = a > page ? a - page : 0, hi = end < page + MEM_PAGE ? end - page : MEM_PAGE;
    uint64_t first = lo >> 6, last = (hi - 1) >> 6;
    return (last == 63 ? ~0ull : ((1ull << (last + 1)) - 1)) & ~((1ull << first) - 1);
}

} // namespace

int mem_early_sub_mode(void)
{
    int m = __atomic_load_n(&g_mode, __ATOMIC_ACQUIRE);
    if (m >= 0)
        return m;
    m = rt_knob("EARLY_SUBMASK", "1");
    if (!mem_early_waits())
        m = 0;
    if (m && !smask && !(smask = (SMask*)plat_mem_alloc_lazy(MEM_NPAGES * sizeof(SMask))))
        m = 0;
    rt_log("mem: what a submit writes is known at the submit for the early-read waits %s (QELT_EARLY_SUBMASK)",
           m == 0 ? "off" : m == 2 ? "in the B blocks" : m == 3 ? "in the A blocks" : "on");
    // The release store pairs with the acquire load above, so a thread that sees a nonzero mode
    // also sees the smask pointer.
    __atomic_store_n(&g_mode, m, __ATOMIC_RELEASE);
    return m;
}

void mem_early_sub_wrote(const MemSubRange* ranges, int n, uint64_t fence)
{
    if (!fence || mem_early_sub_mode() == 0)
        return;
    plat_mutex_lock(&sm_lock);
    for (int r = 0; r < n; r++) {
        uint64_t a = ranges[r].addr, size = ranges[r].size;
        if (a >= MEM_TOP || !size)
            continue;
        // A range that wraps or runs past MEM_TOP is cut there, which keeps the smask index in
        // bounds.
        uint64_t end = a + size > MEM_TOP || a + size < a ? MEM_TOP : a + size;
        for (uint64_t p = a & ~(MEM_PAGE - 1); p < end; p += MEM_PAGE) {
            uint64_t m = piece_mask(p, a, end);
            SMask& s = smask[p >> 12];
            if (fence == s.f[0]) {
                s.m[0] |= m;
            } else if (fence > s.f[0]) {
                // A newer fence pushes the previous one into slot 1; what slot 1 held is
                // forgotten.
                s.f[1] = s.f[0], s.m[1] = s.m[0];
                s.f[0] = fence, s.m[0] = m;
            }
        }
    }
    // Stamped even when no range was usable, so a submit that wrote nothing is still known. Fence
    // + 1024 reuses the slot.
    ring[fence & 1023] = fence;
    plat_mutex_unlock(&sm_lock);
}

// Returns 1 with *bits set when the answer is known, else 0 with *bits untouched. With fences 12
// and 10 kept for a page, a recorded 11 gives 0 bits; once 14 replaces 10, asking for 10 returns
// 0.
int mem_early_sub_bits(uint64_t page, uint64_t fence, uint64_t* bits)
{
    int mode = mem_early_sub_mode();
    if (!mode || !fence || !block_ok(mode) || page >= MEM_TOP)
        return 0;
    plat_mutex_lock(&sm_lock);
    int r = 0;
    if (ring[fence & 1023] == fence) {
        const SMask& s = smask[page >> 12];
        r = 1;
        if (fence == s.f[0])
            *bits = s.m[0];
        else if (fence == s.f[1])
            *bits = s.m[1];
        else if (fence > s.f[1])
            *bits = 0;
        else
            r = 0;
    }
    plat_mutex_unlock(&sm_lock);
    return r;
}

void mem_test_early_reset(void)
{
    // Only the cached settings are dropped; the smask table and its records stay.
    __atomic_store_n(&g_mode, -1, __ATOMIC_RELEASE);
    __atomic_store_n(&g_part, -1, __ATOMIC_RELEASE);
}

int mem_early_part_on(void)
{
    int p = __atomic_load_n(&g_part, __ATOMIC_ACQUIRE);
    if (p >= 0)
        return p;
    p = mem_early_sub_mode() >= 1 ? rt_knob("EARLY_PART", "0") : 0;
    if (p)
        rt_log("mem: an early read waits for the part of the submission with the page's last write%s "
               "(QELT_EARLY_PART)",
               p == 2 ? " in the B blocks" : "");
    __atomic_store_n(&g_part, p, __ATOMIC_RELEASE);
    return p;
}

void mem_early_set_part(MemPartWaitFn part_wait, MemGpuWaitFn gpu_wait)
{
    part_wait_fn = part_wait, gpu_wait_fn = gpu_wait;
}

int mem_early_part_pages(uint64_t* pages, int max, uint64_t fence)
{
    int n = 0;
    plat_mutex_lock(&pc_lock);
    for (int i = 0; i < 32 && n < max; i++)
        if (cand[i].used && cand[i].fence != fence)
            pages[n++] = cand[i].page;
    plat_mutex_unlock(&pc_lock);
    return n;
}

void mem_early_part_pub(uint64_t page, uint64_t fence, uint64_t value)
{
    plat_mutex_lock(&pc_lock);
    for (Cand& c : cand)
        if (c.used && c.page == page) {
            c.fence = fence;
            c.value = value;
        }
    // Waiters for different pages share pc_cv, so all must wake and recheck.
    plat_cond_broadcast(&pc_cv);
    plat_mutex_unlock(&pc_lock);
}

int mem_early_part_wait(uint64_t page, uint64_t fence, MemFenceDoneFn done, MemFenceWaitFn fwait)
{
    int mode = mem_early_part_on();
    if (!mode || !block_ok(mode) || !fwait || !done || !part_wait_fn)
        return 0;
    int ab = rt_ab() == 1;
    uint64_t t0 = plat_now_ns();
    plat_mutex_lock(&pc_lock);
    int k = -1;
    for (int i = 0; i < 32 && k < 0; i++)
        if (cand[i].used && cand[i].page == page)
            k = i;
    // Evicts the least recently used slot; never-used ones have used == 0 and go first.
    if (k < 0) {
        k = 0;
        for (int i = 1; i < 32; i++)
            if (cand[i].used < cand[k].used)
                k = i;
        cand[k] = {page, 0, 0, 0};
    }
    cand[k].used = ++cand_clock;
    int r = 0;
    for (;;) {
        // The page is compared again because another waiter may have taken this slot while pc_lock
        // was released.
        if (cand[k].page == page && cand[k].fence == fence && cand[k].value) {
            uint64_t value = cand[k].value;
            plat_mutex_unlock(&pc_lock);
            // The part value belongs to this submission, so the preceding fence is waited for
            // first; fence 1 has none.
            if (fence > 1)
                fwait(fence - 1, 500000000);
            part_wait_fn(value, 500000000);
            r = 1;
            break;
        }
        if (done() >= fence || plat_now_ns() - t0 >= 500000000ull) {
            plat_mutex_unlock(&pc_lock);
            break;
        }
        // Completion of the fence does not signal pc_cv here, so the sleep is capped at 200 µs to
        // poll done() again.
        plat_cond_wait_ns(&pc_cv, &pc_lock, 200000);
    }
    plat_mutex_lock(&pc_lock);
    if (r) {
        pw_n[ab]++;
        pw_ns[ab] += (int64_t)(plat_now_ns() - t0);
    } else {
        pw_back[ab]++;
    }
    if (pw_n[0] + pw_n[1] + pw_back[0] + pw_back[1] > 599) {
        const char* ab_set = plat_env("QELT_AB");
        for (int b = 0; b < 2; b++)
            if (pw_n[b] || pw_back[b])
                rt_log("mem: early reads that waited for their part %lld, %.2f ms a wait; for the whole submission "
                       "%lld%s (QELT_EARLY_PART)",
                       (long long)pw_n[b], pw_n[b] ? pw_ns[b] / 1e6 / (double)pw_n[b] : 0.0, (long long)pw_back[b],
                       ab_set && *ab_set ? (b ? " (QELT_AB B blocks)" : " (QELT_AB A blocks)") : "");
        memset(pw_n, 0, sizeof pw_n);
        memset(pw_ns, 0, sizeof pw_ns);
        memset(pw_back, 0, sizeof pw_back);
    }
    plat_mutex_unlock(&pc_lock);
    return r;
}

// Returns the fence last published for the page, or 0 if it has no slot or nothing was published.
uint64_t mem_early_part_gpu(uint64_t page, uint64_t fence)
{
    if (gpu_wait_fn)
        gpu_wait_fn(fence, 500000000);
    uint64_t f = 0;
    plat_mutex_lock(&pc_lock);
    for (const Cand& c : cand)
        if (c.used && c.page == page)
            f = c.fence;
    plat_mutex_unlock(&pc_lock);
    return f;
}

// Memory censuses: the per-frame entry point that decides which reports are
// due, the traffic table fed by command replay, the pool census and the VRAM
// lines. Nothing here changes behaviour.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "vk_mem_internal.h"

namespace {

// Sorts out which memory reports a frame is due and writes them as log lines. Byte counts enter
// through vk_mem_count, either straight into the shared atomic table or into the calling thread's
// own table, which vk_mem_count_flush later adds to the shared one. traffic_census drains that
// table and divides by the frames since window_start, so draining and moving window_start belong
// together. vram_log gathers its figures from VMA, the texture hooks and the counters of the
// mirror, shadow and pool code. It runs when vk_mem_census finds it due, or at once through
// vram_log_now.
constexpr double MiB = 1048576.0;
// The class indexes kClassNames and the use picks the column, in the order of the heading that
// traffic_census prints. A new class or use needs both of those changed too.
constexpr int kClasses = 6, kUses = 8;

// Bytes by memory class and use; emptied by atomic exchanges.
std::atomic<int64_t> traffic[kClasses][kUses];
// This thread's counts not yet added.
thread_local int64_t traffic_t[kClasses][kUses];
// Set with the first local count, so that a flush with nothing to add returns without scanning the
// 48 cells.
thread_local int traffic_any;
// Frame at which the current traffic window began. It is a plain variable, so the census and its
// reset must not run at the same time.
uint64_t window_start;
// A flag and not a counter: several requests before the next census give one report.
std::atomic<int> vram_log_wanted;
// Holds -1 until the knob is read. From then on a value of 0 or more is used as it is, and 0 means
// no periodic line.
std::atomic<long long> vram_every{-1};

const char* const kClassNames[kClasses] = {"none", "host CPU_NO_ACCESS", "host CPU_UNCACHED", "host CPU_CACHED",
                                            "device", "scratch"};
// Indexed by PoolRec::kind. Entry 0 is never printed, because pool_census skips kinds outside 1 to
// 3.
const char* const kKindNames[4] = {"?", "import", "physical", "virtual"};

int perf_on(void) { return (rt_trace & RT_TRACE_PERF) != 0; }

// Reads the knob on first use and keeps the answer, so the line announcing the period is not
// repeated each frame. vk_mem_census_test_reset makes it read again.
long long vram_period(void)
{
    long long n = vram_every.load(std::memory_order_acquire);
    if (n >= 0)
        return n;
    n = vk_mem_knobs().vram_log;
    if (n >= 1)
        rt_log("mem: the vram line every %lld frames (QELT_VRAM_LOG)", n);
    vram_every.store(n, std::memory_order_release);
    return n;
}

// One census row: the pools that share both kind and flags.
struct Group {
    int kind;
    uint32_t flags;
    uint64_t n, bytes;
};

// Walks the pool index once under the shared lock, adding each pool to its kind's total and to its
// row. The log lines are written after the lock is let go, from the copies on the stack.
void pool_census(uint64_t frame)
{
    Group g[64];
    int ng = 0;
    uint64_t n[4] = {0, 0, 0, 0}, bytes[4] = {0, 0, 0, 0};
    plat_mutex_lock_shared(&pool_lock);
    for (int i = 0; i < pool_index.n; i++) {
        const PoolRec* r = (const PoolRec*)pool_index.e[i].buf;
        // The kind indexes arrays of four below, so this test also keeps those accesses in range.
        if (!r || r->kind < 1 || r->kind > 3)
            continue;
        n[r->kind]++;
        bytes[r->kind] += r->size;
        int k = 0;
        // A linear search over the rows found so far; ending with k == ng means the pair of kind
        // and flags is new.
        while (k < ng && (g[k].kind != r->kind || g[k].flags != r->flags))
            k++;
        if (k == ng) {
            // With 64 rows taken, a pool with a new pair gets no row, but it was already added to
            // the totals of its kind. The rows can then sum to less than the first line says.
            if (ng == 64)
                continue;
            g[ng++] = Group{r->kind, r->flags, 0, 0};
        }
        g[k].n++;
        g[k].bytes += r->size;
    }
    plat_mutex_unlock_shared(&pool_lock);
    rt_log("mem: census at frame %llu: import %llu pools %.1f MiB (%d backing failures so far), physical %llu pools "
           "%.1f MiB, virtual %llu pools %.1f MiB of address space",
           (unsigned long long)frame, (unsigned long long)n[1], bytes[1] / MiB,
           (int)n_import_failures.load(std::memory_order_relaxed), (unsigned long long)n[2], bytes[2] / MiB,
           (unsigned long long)n[3], bytes[3] / MiB);
    for (int k = 0; k < ng; k++) {
        char names[160];
        flag_names(g[k].flags, names, sizeof names);
        rt_log("mem:   %s %#x %s: %llu pools, %.1f MiB", kKindNames[g[k].kind], g[k].flags, names,
               (unsigned long long)g[k].n, g[k].bytes / MiB);
    }
}

void traffic_census(uint64_t frame)
{
    // A window from frame 1200 to 1800 gives 600 frames. If window_start is not below the frame,
    // the frame number itself serves as the length, and the next test turns 0 into 1 to avoid
    // dividing by zero.
    uint64_t frames = window_start < frame ? frame - window_start : frame;
    if (frames < 1)
        frames = 1;
    rt_log("mem: traffic per frame over %llu frames, MiB (bound ranges, not bytes read): class: vertex index uniform "
           "storage indirect copy-src gpu-write cpu-read",
           (unsigned long long)frames);
    // Class 0 is left out, so its counts are neither printed nor cleared here; only empty_traffic
    // clears them.
    for (int c = 1; c < kClasses; c++) {
        double v[kUses];
        for (int u = 0; u < kUses; u++)
            v[u] = (double)traffic[c][u].exchange(0, std::memory_order_acq_rel) / MiB / (double)frames;
        rt_log("mem:   %s: %.2f %.2f %.2f %.2f %.3f %.2f %.2f %.3f", kClassNames[c], v[0], v[1], v[2], v[3], v[4],
               v[5], v[6], v[7]);
    }
    window_start = frame;
}

// Clears class 0 as well. Counts still held in a thread's own table are not touched and join the
// next window when that thread flushes.
void empty_traffic(void)
{
    for (int c = 0; c < kClasses; c++)
        for (int u = 0; u < kUses; u++)
            traffic[c][u].exchange(0, std::memory_order_acq_rel);
}

}  // namespace

// ---- Traffic ---------------------------------------------------------------------------

int vk_count_local(void) { return count_local_now(); }

void vk_mem_count(int cls, int use, uint64_t bytes)
{
    // The casts turn a negative index into a large number, so one comparison per index rejects
    // both ends. Such counts are dropped silently.
    if ((unsigned)cls >= (unsigned)kClasses || (unsigned)use >= (unsigned)kUses)
        return;
    // Local counting avoids an atomic addition per bind. The same thread has to call
    // vk_mem_count_flush later, or its bytes never reach the report.
    if (vk_count_local()) {
        traffic_t[cls][use] += (int64_t)bytes;
        traffic_any = 1;
        return;
    }
    // Relaxed order is enough, since the cell is only a sum and publishes no other data.
    traffic[cls][use].fetch_add((int64_t)bytes, std::memory_order_relaxed);
}

void vk_mem_count_flush(void)
{
    if (!traffic_any)
        return;
    // Cleared before the scan. Only this thread touches the flag and the local table, so neither
    // needs a lock.
    traffic_any = 0;
    for (int c = 0; c < kClasses; c++)
        for (int u = 0; u < kUses; u++)
            if (traffic_t[c][u]) {
                traffic[c][u].fetch_add(traffic_t[c][u], std::memory_order_relaxed);
                traffic_t[c][u] = 0;
            }
}

// ---- Names ---------------------------------------------------------------------------

void flag_names(uint32_t f, char* buf, size_t n)
{
    // Bit b of the flags selects names[b]: 0x22 has bits 1 and 5 and gives
    // CPU_UNCACHED|GPU_CACHED. Bits from 10 up are ignored, so a value with only such bits reads
    // "none".
    static const char* const names[10] = {"CPU_NO_ACCESS", "CPU_UNCACHED", "CPU_CACHED",   "GPU_NO_ACCESS",
                                          "GPU_UNCACHED",  "GPU_CACHED",   "SHADER_CODE",  "COMPRESSIBLE",
                                          "PHYSICAL",      "VIRTUAL"};
    // With a size of 0 there is no room even for the terminator, so the buffer is left untouched.
    if (!n)
        return;
    size_t len = 0;
    buf[0] = 0;
    for (int b = 0; b < 10; b++) {
        // snprintf returns the length it wanted, so after a cut name len can reach or pass n.
        // Stopping here keeps n - len from wrapping around; the text stays cut but terminated.
        if (!(f & (1u << b)) || len >= n)
            continue;
        int w = snprintf(buf + len, n - len, "%s%s", len ? "|" : "", names[b]);
        len += w > 0 ? (size_t)w : 0;
    }
    if (!len)
        snprintf(buf, n, "none");
}

// ---- The VRAM lines ----------------------------------------------------------------------

void vram_log(uint64_t frame)
{
    VkCtx* c = vk_ctx();
    // Without a Vulkan context or its allocator there is nothing to ask, and even a requested
    // report is dropped.
    if (!c || !c->vma)
        return;
    const VkPhysicalDeviceMemoryProperties* mp = nullptr;
    vmaGetMemoryProperties(c->vma, &mp);
    VmaBudget bud[VK_MAX_MEMORY_HEAPS];
    memset(bud, 0, sizeof bud);
    vmaGetHeapBudgets(c->vma, bud);
    uint64_t blocks = 0, block_bytes = 0, allocs = 0, alloc_bytes = 0;
    char heaps[160];
    size_t hl = 0;
    heaps[0] = 0;
    for (uint32_t h = 0; h < mp->memoryHeapCount; h++) {
        // Only device-local heaps enter the sums, while the per-heap text below lists the others
        // too.
        if (mp->memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            blocks += bud[h].statistics.blockCount;
            block_bytes += bud[h].statistics.blockBytes;
            allocs += bud[h].statistics.allocationCount;
            alloc_bytes += bud[h].statistics.allocationBytes;
        }
        // Stopping at 120 of 160 characters leaves space for another heap's entry. The clamp below
        // handles a longer one: 118 plus 50 would be 168, so hl becomes 159 and the loop adds no
        // more.
        if (h < 16 && hl < 120) {
            int w = snprintf(heaps + hl, sizeof heaps - hl, " heap%u %.0f/%.0f MiB", h,
                             bud[h].statistics.blockBytes / MiB, bud[h].usage / MiB);
            if (w > 0)
                hl = hl + (size_t)w < sizeof heaps ? hl + (size_t)w : sizeof heaps - 1;
        }
    }
    VkTexCensus tc{};
    vk_mem_hooks().tex.census(&tc);
    int64_t mirrors_n = 0, mirrors_bytes = 0;
    mirror_live(&mirrors_n, &mirrors_bytes);
    int64_t pn = placed_n.load(std::memory_order_relaxed), pb = placed_bytes.load(std::memory_order_relaxed);
    int64_t sn = std::atomic_ref(s_live_n).load(std::memory_order_relaxed), sb = std::atomic_ref(s_live_bytes).load(std::memory_order_relaxed);
    // The three chunk figures are copied under one hold of the lock, so they belong to the same
    // moment. The log call comes after the unlock.
    plat_mutex_lock(&phys_lock);
    int64_t chn = phys_backed_n, chb = phys_backed_bytes, chf = phys_failed_n;
    plat_mutex_unlock(&phys_lock);
    rt_log("mem: vram frame %llu: vma %llu blocks %.0f MiB, %llu allocations %.0f MiB; textures live %llu (own memory "
           "%llu, %.0f MiB), released %llu (own memory %llu, %.0f MiB); mirrors %lld %.0f MiB; releases pending %d; "
           "vma/driver usage%s; placed pools %lld %.0f MiB, shadow %lld %.0f MiB, physical chunks %lld %.0f MiB (%lld "
           "failed); own texture memory: ASTC decoded %llu %.0f MiB (RGBA8 %.0f), targets %llu %.0f MiB, images over "
           "64 MiB %.0f MiB",
           (unsigned long long)frame, (unsigned long long)blocks, block_bytes / MiB, (unsigned long long)allocs,
           alloc_bytes / MiB, (unsigned long long)tc.live, (unsigned long long)tc.own_live, tc.bytes_live / MiB,
           (unsigned long long)tc.released, (unsigned long long)tc.own_released, tc.bytes_released / MiB,
           (long long)mirrors_n, mirrors_bytes / MiB, dead_pending(), heaps, (long long)pn, pb / MiB, (long long)sn,
           sb / MiB, (long long)chn, chb / MiB, (long long)chf, (unsigned long long)tc.astc_n, tc.astc_bytes / MiB,
           tc.astc_rgba_bytes / MiB, (unsigned long long)tc.target_n, tc.target_bytes / MiB, tc.big_bytes / MiB);

    uint64_t tpb = 0, tpa = 0;
    vk_mem_hooks().tex.pool_stats(&tpb, &tpa);
    // Both values are unsigned, so the comparison keeps the empty part from wrapping if more is
    // reported allocated than the blocks hold.
    rt_log("mem: vram texture pool: blocks %.0f MiB, allocated %.0f MiB, empty %.0f MiB", tpb / MiB, tpa / MiB,
           (tpb > tpa ? tpb - tpa : 0) / MiB);

    vk_pool_census_log();

    uint64_t os = plat_gpu_process_vram_mib();
    // Zero from the platform counts as no answer and gives 0. Otherwise 3000 MiB for the process
    // and 2400 MiB of blocks leave 600 MiB that VMA did not allocate.
    double outside = os ? (double)os - block_bytes / MiB : 0;
    rt_log("mem: vram os: process dedicated %llu MiB, vma device-local blocks %.0f MiB, not in VMA %.0f MiB; sampled "
           "images by longest side: <512 %llu %.0f MiB, 512-1023 %llu %.0f MiB, >=1024 %llu %.0f MiB",
           (unsigned long long)os, block_bytes / MiB, outside, (unsigned long long)tc.size_n[0], tc.size_bytes[0] / MiB,
           (unsigned long long)tc.size_n[1], tc.size_bytes[1] / MiB, (unsigned long long)tc.size_n[2],
           tc.size_bytes[2] / MiB);

    // The replay keeps no counts of its command buffers and descriptor pools
    // that this folder can read: they show as 0.
    rt_log("mem: replay objects: command buffers for submissions %d, for chunks %d; descriptor pools made %lld (spare "
           "%d)",
           0, 0, 0ll, 0);

    VmaTotalStatistics st;
    memset(&st, 0, sizeof st);
    // Needed for the largest free range of each type, which the heap budgets do not carry. It
    // walks the allocator's blocks, so it costs more than the budget query.
    vmaCalculateStatistics(c->vma, &st);
    char types[600];
    size_t tl = 0;
    types[0] = 0;
    for (uint32_t t = 0; t < mp->memoryTypeCount && t < 32 && tl < 550; t++) {
        const VmaDetailedStatistics& d = st.memoryType[t];
        if (!d.statistics.blockCount)
            continue;
        VkMemoryPropertyFlags f = mp->memoryTypes[t].propertyFlags;
        // The three letters stand for device-local, host-visible and host-cached, with a dash for
        // a missing one: "DV-" is device-local memory the CPU can map uncached.
        int w = snprintf(types + tl, sizeof types - tl, " type%u heap%u %s%s%s %.0f/%.0f MiB (free largest %.1f MiB of %u)",
                         t, mp->memoryTypes[t].heapIndex, f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT ? "D" : "-",
                         f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT ? "V" : "-",
                         f & VK_MEMORY_PROPERTY_HOST_CACHED_BIT ? "C" : "-", d.statistics.blockBytes / MiB,
                         d.statistics.allocationBytes / MiB,
                         d.unusedRangeCount ? d.unusedRangeSizeMax / MiB : 0.0, d.unusedRangeCount);
        if (w > 0)
            tl = tl + (size_t)w < sizeof types ? tl + (size_t)w : sizeof types - 1;
    }
    rt_log("mem: vram by type (blocks/allocated, free ranges):%s; textures outside device-local memory %llu %.0f MiB",
           types, (unsigned long long)tc.host_n, tc.host_bytes / MiB);

    uint64_t failed = 0, failed_rt = 0;
    vk_mem_hooks().tex.failed_counts(&failed, &failed_rt);
    rt_log("mem: vram textures frame %llu epoch %u: BC1 %llu %.0f MiB, BC7 %llu %.0f MiB, other block %llu %.0f MiB, "
           "uncompressed %llu %.0f MiB; not looked up for >64 submits %llu %.0f MiB, >512 %llu %.0f MiB, >4096 %llu "
           "%.0f MiB; GPU-pool targets in own memory %llu %.0f MiB; images not made %lld (GPU-pool targets %lld)",
           (unsigned long long)frame, tc.epoch, (unsigned long long)tc.cls_n[0], tc.cls_bytes[0] / MiB,
           (unsigned long long)tc.cls_n[1], tc.cls_bytes[1] / MiB, (unsigned long long)tc.cls_n[2],
           tc.cls_bytes[2] / MiB, (unsigned long long)tc.cls_n[3], tc.cls_bytes[3] / MiB,
           (unsigned long long)tc.idle_n[0], tc.idle_bytes[0] / MiB, (unsigned long long)tc.idle_n[1],
           tc.idle_bytes[1] / MiB, (unsigned long long)tc.idle_n[2], tc.idle_bytes[2] / MiB,
           (unsigned long long)tc.gpu_target_n, tc.gpu_target_bytes / MiB, (long long)failed, (long long)failed_rt);
    vk_mem_hooks().tex.dup_log();
    // This hook may be unset and is tested first, unlike dup_log above, which must be set by the
    // time a report runs.
    if (vk_mem_hooks().diag.memreport_log)
        vk_mem_hooks().diag.memreport_log();
}

// Has no frame number at hand, so its lines show frame 0.
void vram_log_now(void) { vram_log(0); }

// Only raises the flag; the report is written inside the next vk_mem_census, on that caller's
// thread.
void vram_log_later(void) { vram_log_wanted.store(1, std::memory_order_release); }

// ---- The entry points ---------------------------------------------------------------------

void vk_mem_replay_log(uint64_t frames)
{
    // mirror_log takes the argument as a running frame number and divides by its distance from the
    // last one it was given.
    mirror_log(frames);
    shadow_log(frames);
    zc_log(frames);
}

void vk_mem_census(uint64_t frame)
{
    mem_early_log(frame);
    // The test for a nonzero frame is needed because 0 % 300 is 0 too; the same guard recurs
    // below.
    if (frame && frame % 300 == 0)
        vk_pool_diag_log(frame);
    int perf = perf_on();
    long long every = vram_period();
    // Taken before the report is written, so a request that arrives during the writing stays set
    // for the next frame.
    int wanted = vram_log_wanted.exchange(0, std::memory_order_acq_rel);
    // The test every >= 1 comes before the modulo and so also prevents a division by zero. Several
    // reasons on one frame still give one report.
    if ((perf && frame && frame % 150 == 0) || (every >= 1 && frame && frame % (uint64_t)every == 0) || wanted)
        vram_log(frame);
    if (vk_dirty_census && !vk_mirror_on)
        dirty_frame(frame);
    // Performance tracing gets these lines every 60 frames; otherwise they come at frames 600 and
    // 1800 only. The equality tests need the caller to pass every frame number.
    if (perf ? frame && frame % 60 == 0 : frame == 600 || frame == 1800) {
        mirror_log(frame);
        shadow_log(frame);
        zc_log(frame);
    }
    // Restarts the window halfway, so the report at 1800 averages frames 1200 to 1800 and not
    // everything since 600.
    if (!perf && frame == 1200) {
        empty_traffic();
        window_start = 1200;
        return;
    }
    // With tracing on, the reports fall on 600, 1800, 3600 and so on, and each covers the frames
    // since the one before.
    if (frame == 600 || frame == 1800 || (perf && frame && frame % 1800 == 0)) {
        pool_census(frame);
        traffic_census(frame);
    }
}

// ---- Tests -----------------------------------------------------------------------------------

void vk_mem_census_test_reset(void)
{
    empty_traffic();
    window_start = 0;
    vram_log_wanted.store(0, std::memory_order_release);
    // Returning to -1 makes vram_period read the knob again, so a test can change it between runs.
    vram_every.store(-1, std::memory_order_release);
}

// Page generations over the write watch. The write watch of guest memory can
// only be asked destructively (a query resets what it reports), so every page
// it reports, and every write the runtime makes itself, is stamped here with a
// new generation. Consumers keep the generation they last saw and ask whether
// a range holds a newer page. Generations are 64-bit and only ever grow, so a
// comparison never wraps however long the run.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_internal.h"
#include "platform/platform.h"

// Keeps a per-page record of when guest memory last changed and answers whether a range changed
// since a given moment. Write-watch answers and the runtime's own writes both end in stamp_page,
// which raises the page's cell and its region's maximum; newer_than then compares those with the
// caller's value. Asking and stamping need gen_lock exclusive, comparing needs it shared, and a
// writer that finds it taken queues its range for the next holder to drain. Snapshots ask each
// region at most once per epoch, and also pick regions to peek at instead of resetting and idle
// regions for freeze_pass.
uint64_t* gen_chunk[GEN_CHUNKS];
uint64_t* cpu_gen_chunk[GEN_CHUNKS];
uint64_t gen_now;
uint64_t reg_max[GEN_REGIONS];
uint32_t reg_last[GEN_REGIONS];
uint32_t ww_ep = 1;
uint32_t snap_at[GEN_REGIONS];
PlatMutex gen_lock;
int ww_peek;
int ww_vol_q;
int ww_who;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kRegion = 1ull << GEN_REGION_SHIFT;
constexpr int kConsumers = 7;
const char* const kWho[kConsumers] = {"changed",       "texture snap", "mirror sync", "mirror pre-snap",
                                      "mirror create", "stamp",        "freeze"};

// The single answer buffer: each ww_query overwrites it, so its pages must be stamped before the
// next query. gen_lock held exclusive keeps two queries from mixing here.
uint64_t gen_pages[GEN_QUERY_MAX];

// Deferred stamps: writers that find gen_lock taken queue here; the next
// holder stamps them (gen_drain).
PlatMutex gstamp_lock;
GStamp* gstamp;
uint32_t ngstamp, cgstamp;
// The buffer being drained, owned by the holder of gen_lock exclusive. gen_drain swaps it with
// gstamp, so both allocations are reused.
GStamp* gdrain;
uint32_t cgdrain;
std::atomic<int32_t> gstamp_n;

// Snapshots.
uint8_t snap_untracked[GEN_REGIONS];
uint32_t ww_serial;
// Serial of the last snapshot run that found a page in the region. As serials differ from run to
// run, nothing has to be cleared between runs.
uint32_t reg_hit[GEN_REGIONS];

// Volatile regions.
uint8_t reg_vol[GEN_REGIONS];
// Resetting snapshots in a row that found the region written; at ww_vol_run it may become
// volatile.
uint8_t reg_drun[GEN_REGIONS];
// Epoch of the region's last resetting snapshot, from which ww_vol_reset is counted.
uint32_t reg_rst[GEN_REGIONS];
uint32_t reg_vfrom[GEN_REGIONS];
// Epoch of the last texture check over the region, 0 for none. It is recorded only while volatile
// regions are on.
uint32_t reg_tex[GEN_REGIONS];

// Idle freeze.
uint32_t reg_tried[GEN_REGIONS];
// Stack of idle regions: snap_regions pushes them and freeze_pass takes the newest first.
uint32_t* fcand;
uint32_t nfcand, cfcand;
uint64_t n_frz_refused;

// Counters since the last ww_log (all under gen_lock exclusive).
struct WwCounts {
    uint64_t calls, bytes, ticks;              // every query
    uint64_t dirty_calls, dirty_ticks, pages;  // resetting queries that found pages
    uint64_t c[kConsumers], dc[kConsumers], b[kConsumers], t[kConsumers];
    uint64_t vpeeks, vfinds, vpages, vticks, vcont;
    uint64_t vprom, vidle, vclean, vtex, vrefused;
};
WwCounts g_ww;
uint64_t ww_log_frame;
// Totals since start (self-tests) and regions volatile now.
uint64_t vol_peeks_total, vol_cont_total, vol_prom_total, vol_now;

// Snapshot counters: the checks run under gen_lock shared, so atomic adds.
std::atomic<uint64_t> n_snap_untracked;
std::atomic<uint64_t> n_snap_checks;
std::atomic<uint64_t> n_snap_calls;

GenWatch g_watch_real = {mem_written_pages, mem_written_peek, mem_frozen, mem_freeze};
const GenWatch* g_watch = &g_watch_real;

[[noreturn]] void gen_oom(void) { rt_fatal("vk: out of memory for page generations"); }

uint64_t page_down(uint64_t a) { return a & ~(kPage - 1); }

// End of [addr, addr + size) rounded up to a page, saturating at the top of
// the address space.
uint64_t page_up_end(uint64_t addr, uint64_t size)
{
    uint64_t end = addr + size < addr ? ~0ull : addr + size;
    // For example addr 0x1ffc with size 8 ends at 0x2004 and gives 0x3000. An end within the last
    // page gives the start of that page, since rounding up would wrap to 0.
    return end > ~0ull - (kPage - 1) ? page_down(~0ull) : page_down(end + kPage - 1);
}

// Volatile regions switched on for the current A/B block.
int vol_on(void) { return rt_knob_now(ww_vol_mode); }

// Has no range check of its own: stamp_page calls it only after gen_slot accepted the address,
// which keeps c below GEN_CHUNKS.
uint64_t* cpu_slot(uint64_t page_addr)
{
    uint64_t c = page_addr >> GEN_CHUNK_SHIFT;
    if (!cpu_gen_chunk[c]) {
        cpu_gen_chunk[c] = (uint64_t*)calloc(GEN_CHUNK_PAGES, sizeof(uint64_t));
        if (!cpu_gen_chunk[c])
            gen_oom();
    }
    return &cpu_gen_chunk[c][(page_addr >> 12) & (GEN_CHUNK_PAGES - 1)];
}

// Stamps the pages of [lo, hi) (page-aligned, below GEN_TOP).
void stamp_range(uint64_t lo, uint64_t hi, uint64_t g, int cpu)
{
    for (uint64_t a = lo; a < hi; a += kPage)
        stamp_page(a, g, cpu);
}

// The write watch over [addr, addr + size) into gen_pages: the count, or -1
// when it cannot tell. Counted for the consumer in ww_who.
int64_t ww_query(uint64_t addr, uint64_t size)
{
    int who = ww_who >= 0 && ww_who < kConsumers ? ww_who : 5;
    uint64_t t0 = plat_now_ns();
    uint64_t n = (ww_peek ? g_watch->peek : g_watch->written)(addr, size, gen_pages, GEN_QUERY_MAX);
    uint64_t dt = plat_now_ns() - t0;
    // A count equal to GEN_QUERY_MAX means the buffer is full and more pages may be waiting, so
    // callers ask again until an answer is shorter.
    int64_t r = n == ~0ull ? -1 : (int64_t)std::min<uint64_t>(n, GEN_QUERY_MAX);
    g_ww.calls++, g_ww.bytes += size, g_ww.ticks += dt;
    g_ww.c[who]++, g_ww.b[who] += size, g_ww.t[who] += dt;
    if (r > 0) {
        g_ww.dc[who]++;
        if (!ww_peek)
            g_ww.dirty_calls++, g_ww.dirty_ticks += dt, g_ww.pages += (uint64_t)r;
    }
    if (ww_vol_q) {
        g_ww.vpeeks++, g_ww.vticks += dt, vol_peeks_total++;
        if (r > 0)
            g_ww.vfinds++, g_ww.vpages += (uint64_t)r;
    }
    return r;
}

// Stamps the n pages of the last answer with g as CPU writes.
void stamp_found(int64_t n, uint64_t g)
{
    // Pages at or above GEN_TOP are dropped because they have no cell.
    for (int64_t i = 0; i < n; i++)
        if (gen_pages[i] < GEN_TOP)
            stamp_page(page_down(gen_pages[i]), g, 1);
}

// 1 when a 2 MiB block touched by [lo, hi) is not frozen.
int any_unfrozen(uint64_t lo, uint64_t hi)
{
    if (hi > GEN_TOP)
        return 1;   // nothing at or above 2^39 is ever frozen
    // hi is exclusive, hence hi - 1: [0x1ff000, 0x201000) checks blocks 0 and 1, while [0,
    // 0x200000) checks block 0 only. The range must not be empty.
    for (uint64_t b = lo >> GEN_REGION_SHIFT; b <= (hi - 1) >> GEN_REGION_SHIFT; b++)
        if (!g_watch->frozen(b << GEN_REGION_SHIFT))
            return 1;
    return 0;
}

// 1 when a page of [lo, hi) (page-aligned) has a generation above since.
// Regions whose newest stamp is not above since are skipped whole.
int newer_than(uint64_t lo, uint64_t hi, uint64_t since)
{
    if (hi > GEN_TOP)
        hi = GEN_TOP;
    for (uint64_t a = lo; a < hi;) {
        uint64_t r = a >> GEN_REGION_SHIFT;
        uint64_t rend = std::min(hi, (r + 1) << GEN_REGION_SHIFT);
        const uint64_t* ch = gen_chunk[a >> GEN_CHUNK_SHIFT];
        // reg_max is at least as high as every cell in its region, so a region at or below since
        // cannot hold a newer page. A 2 MiB region lies within one 256 MiB array, so one ch serves
        // the whole inner loop.
        if (reg_max[r] > since && ch) {
            for (uint64_t p = a; p < rend; p += kPage)
                if (ch[(p >> 12) & (GEN_CHUNK_PAGES - 1)] > since)
                    return 1;
        }
        a = rend;
    }
    return 0;
}

// Ends the volatile state and clears the run of written snapshots, so the region must earn
// promotion again from zero. The counter passed in records the reason.
void demote(uint64_t r, uint64_t* counter)
{
    if (reg_vol[r])
        vol_now--;
    reg_vol[r] = 0;
    reg_drun[r] = 0;
    (*counter)++;
}

// The region is asked by peeking in this snapshot.
int asked_volatile(uint64_t r, int vol)
{
    // A peek leaves pages in the write watch, so the next peek finds them again and gives them a
    // newer generation even without a new write. The reset limit bounds this: with ww_vol_reset 8
    // and a reset at epoch 100, epochs 101 to 107 peek and 108 resets. A texture check since the
    // promotion also ends peeking, as it would see those repeated stamps as changes.
    return vol && reg_vol[r] && ww_ep - reg_rst[r] < (uint32_t)ww_vol_reset &&
           (reg_tex[r] == 0 || reg_tex[r] < reg_vfrom[r]);
}

void fcand_push(uint32_t r)
{
    if (nfcand == cfcand) {
        uint32_t c = cfcand ? cfcand * 2 : 64;
        uint32_t* p = (uint32_t*)realloc(fcand, c * sizeof(uint32_t));
        if (!p)
            gen_oom();
        fcand = p, cfcand = c;
    }
    fcand[nfcand++] = r;
}

// Asks the write watch over regions [r0, r1] and stamps what it finds with g.
// 1 when answered.
int snap_run(uint64_t r0, uint64_t r1, uint64_t g, uint32_t serial, int peek)
{
    uint64_t lo = r0 << GEN_REGION_SHIFT, hi = (r1 + 1) << GEN_REGION_SHIFT;
    ww_peek = peek;
    ww_vol_q = peek;
    int ok = 1;
    while (lo < hi) {
        int64_t n = ww_query(lo, hi - lo);
        if (n < 0) {
            // Pages stamped from earlier answers of this run keep their stamps; the caller marks
            // the whole run untracked.
            ok = 0;
            break;
        }
        for (int64_t i = 0; i < n; i++) {
            uint64_t p = page_down(gen_pages[i]);
            if (p >= GEN_TOP)
                continue;
            stamp_page(p, g, 1);
            // Tells vol_update that this region was written, as one run may cover many regions.
            reg_hit[p >> GEN_REGION_SHIFT] = serial;
        }
        if (n < GEN_QUERY_MAX)
            break;
        // A resetting query has cleared the pages it reported, so asking the same range again
        // yields the rest. A peek would return the same 1024 pages forever, so it goes on after
        // the last one, which relies on answers in ascending address order.
        if (peek) {
            lo = page_down(gen_pages[n - 1]) + kPage;
            g_ww.vcont++, vol_cont_total++;
        }
    }
    ww_peek = 0;
    ww_vol_q = 0;
    return ok;
}

// Volatile state, after an answered snapshot of region r.
void vol_update(uint64_t r, uint32_t serial, int peek)
{
    int hit = reg_hit[r] == serial;
    if (peek) {
        // Pages stay reported until a reset, so an empty peek means nothing was written since the
        // last one, and the region is no longer busy.
        if (!hit)
            demote(r, &g_ww.vidle);
        return;
    }
    reg_rst[r] = ww_ep;
    // A resetting query that found nothing breaks the run, because promotion needs written
    // snapshots in a row.
    if (!hit) {
        if (reg_vol[r])
            demote(r, &g_ww.vclean);
        reg_drun[r] = 0;
        return;
    }
    // Stops at 255 so that the 8-bit count does not wrap to 0 and lose the run.
    if (reg_drun[r] < 255)
        reg_drun[r]++;
    if (reg_vol[r]) {
        if (reg_tex[r] && reg_tex[r] >= reg_vfrom[r])
            demote(r, &g_ww.vtex);
        return;
    }
    if (reg_drun[r] < (uint32_t)ww_vol_run)
        return;
    // A region that textures checked recently is not promoted. Its run is kept, so it can be
    // promoted by a later written snapshot once the last check is ww_vol_reset epochs old.
    if (reg_tex[r] && ww_ep - reg_tex[r] < (uint32_t)ww_vol_reset) {
        g_ww.vrefused++;
        return;
    }
    // vol_now counts the set reg_vol flags, so both must change together here, in demote and in
    // gen_reset.
    reg_vol[r] = 1;
    reg_vfrom[r] = ww_ep;
    vol_now++;
    g_ww.vprom++, vol_prom_total++;
}

} // namespace

// ---- Stamping ------------------------------------------------------------------------------

uint64_t* gen_slot(uint64_t page_addr, int create)
{
    if (page_addr >= GEN_TOP)
        return nullptr;
    // Address 0x12345000 lies in array 1 at index 0x2345: the bits from 28 up choose the array and
    // the 16 bits above the page offset choose the cell. New cells are 0, which is never above any
    // since.
    uint64_t c = page_addr >> GEN_CHUNK_SHIFT;
    if (!gen_chunk[c]) {
        if (!create)
            return nullptr;
        gen_chunk[c] = (uint64_t*)calloc(GEN_CHUNK_PAGES, sizeof(uint64_t));
        if (!gen_chunk[c])
            gen_oom();
    }
    return &gen_chunk[c][(page_addr >> 12) & (GEN_CHUNK_PAGES - 1)];
}

void stamp_page(uint64_t addr, uint64_t g, int cpu)
{
    uint64_t* s = gen_slot(addr, 1);
    if (!s)
        return;
    // A generation never goes back: a caller holding an older one must not
    // hide a newer stamp from a consumer whose since lies between the two.
    if (g > *s)
        *s = g;
    uint64_t r = addr >> GEN_REGION_SHIFT;
    if (g > reg_max[r])
        reg_max[r] = g;
    // Updated for GPU writes too and even when g raised nothing, so a region that is still being
    // written does not look idle to the freeze.
    reg_last[r] = ww_ep;
    if (cpu) {
        uint64_t* c = cpu_slot(addr);
        if (g > *c)
            *c = g;
    }
}

void gen_drain(void)
{
    // The usual case of an empty queue costs no lock. A range queued just after this test waits
    // for the next drain.
    if (!gstamp_n.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&gstamp_lock);
    // Swapping the buffers lets the stamping run after gstamp_lock is released, so writers can
    // queue meanwhile. The capacities must travel with their buffers.
    std::swap(gstamp, gdrain);
    std::swap(cgstamp, cgdrain);
    uint32_t n = ngstamp;
    ngstamp = 0;
    gstamp_n.store(0, std::memory_order_release);
    plat_mutex_unlock(&gstamp_lock);
    for (uint32_t i = 0; i < n; i++)
        stamp_range(gdrain[i].lo, gdrain[i].hi, ++gen_now, gdrain[i].cpu);
}

void gen_lock_x(void)
{
    plat_mutex_lock(&gen_lock);
    gen_drain();
}

void gen_lock_s(void)
{
    // Stamping needs the lock exclusive, so the queue is drained under a short exclusive hold
    // before the shared one. Ranges queued between the two holds stay for a later drain.
    if (gstamp_n.load(std::memory_order_acquire)) {
        gen_lock_x();
        plat_mutex_unlock(&gen_lock);
    }
    plat_mutex_lock_shared(&gen_lock);
}

// A host (cpu 1) or GPU (cpu 0) write of guest [addr, addr + size).
static void written_stamp(uint64_t addr, uint64_t size, int cpu)
{
    // Addresses from 2^39 up to 2^39 + 2^36 return before mem_marks_covered. Others at or above
    // GEN_TOP still reach that call and are only left unstamped.
    if (!size || (addr >> 36) == 8)
        return;
    uint64_t lo = page_down(addr), hi = page_up_end(addr, size);
    mem_marks_covered(lo, hi - lo);
    if (lo >= GEN_TOP)
        return;
    hi = std::min(hi, GEN_TOP);
    // A writer must never wait for gen_lock. When it gets the lock it drains first, so ranges
    // queued earlier receive lower generations than this write.
    if (plat_mutex_trylock(&gen_lock)) {
        gen_drain();
        stamp_range(lo, hi, ++gen_now, cpu);
        plat_mutex_unlock(&gen_lock);
        return;
    }
    plat_mutex_lock(&gstamp_lock);
    // A repeat of the newest queued range needs no second entry: that entry gets its generation at
    // the drain, after both writes.
    if (!ngstamp || gstamp[ngstamp - 1].lo != lo || gstamp[ngstamp - 1].hi != hi || gstamp[ngstamp - 1].cpu != cpu) {
        if (ngstamp == cgstamp) {
            uint32_t c = cgstamp ? cgstamp * 2 : 64;
            GStamp* p = (GStamp*)realloc(gstamp, c * sizeof(GStamp));
            if (!p)
                gen_oom();
            gstamp = p, cgstamp = c;
        }
        gstamp[ngstamp++] = GStamp{lo, hi, cpu};
        gstamp_n.store((int32_t)ngstamp, std::memory_order_release);
    }
    plat_mutex_unlock(&gstamp_lock);
}

void vk_guest_written(uint64_t addr, uint64_t size) { written_stamp(addr, size, 1); }

void vk_gpu_written_stamp(uint64_t addr, uint64_t size) { written_stamp(addr, size, 0); }

// ---- Change queries --------------------------------------------------------------------------

void vk_mem_gen_skip(uint64_t n)
{
    gen_lock_x();
    // The skipped numbers are never stamped, which does no harm because consumers only compare for
    // greater.
    gen_now += n;
    plat_mutex_unlock(&gen_lock);
}

// Returns 1 for changed, 0 for unchanged and -1 when the watch cannot tell. The value in now is
// the since for the next call: with since 10 and c 15, pages found here get 15 and the answer is
// 1; the next call passes 15, and those pages no longer count as newer.
int vk_mem_changed(uint64_t addr, uint64_t size, uint64_t since, uint64_t* now)
{
    if (!size) {
        if (now)
            *now = since;
        return 0;
    }
    uint64_t lo = page_down(addr), hi = page_up_end(addr, size);
    gen_lock_x();
    ww_who = 0;
    ww_peek = 0;
    uint64_t c = ++gen_now;
    // When every block is frozen the query is skipped, since freeze_pass already stamped what the
    // watch held. Stamps the runtime made itself are still compared below.
    if (any_unfrozen(lo, hi)) {
        for (;;) {
            int64_t n = ww_query(lo, hi - lo);
            if (n < 0) {
                if (now)
                    *now = c;
                plat_mutex_unlock(&gen_lock);
                return -1;
            }
            // The query reset these pages, so without a stamp here every other consumer would miss
            // the write for good.
            stamp_found(n, c);
            if (n < GEN_QUERY_MAX)
                break;
        }
    }
    int r = newer_than(lo, hi, since);
    if (now)
        *now = c;
    plat_mutex_unlock(&gen_lock);
    return r;
}

// Like vk_mem_changed, but answers from the epoch's snapshot: a write that only the watch can
// report, made after the region was asked, shows up in a later epoch. Once all regions are
// snapshotted, callers need only the shared lock.
int vk_mem_changed_snap(uint64_t addr, uint64_t size, uint64_t since, uint32_t epoch, uint64_t* now)
{
    if (!size) {
        if (now)
            *now = since;
        return 0;
    }
    // Epoch 0 is also the value of a region never snapshotted and would look already done, so it
    // takes the direct query. Comparing size with GEN_TOP - addr avoids an overflowing sum.
    if (!epoch || addr >= GEN_TOP || size > GEN_TOP - addr)
        return vk_mem_changed(addr, size, since, now);
    uint64_t r0 = addr >> GEN_REGION_SHIFT, r1 = (addr + size - 1) >> GEN_REGION_SHIFT;
    gen_lock_s();
    int excl = 0;
    if (vol_on())
        for (uint64_t r = r0; r <= r1; r++)
            std::atomic_ref(reg_tex[r]).store(ww_ep, std::memory_order_relaxed);
    for (uint64_t r = r0; r <= r1; r++)
        if (snap_at[r] != epoch) {
            // A shared hold cannot be upgraded, so it is given up first. If another thread
            // snapshots some regions in between, snap_regions skips them.
            plat_mutex_unlock_shared(&gen_lock);
            gen_lock_x();
            excl = 1;
            ww_who = 1;
            n_snap_calls.fetch_add(snap_regions(r0, r1, epoch), std::memory_order_relaxed);
            break;
        }
    int res = 0;
    // One untracked region makes the whole answer -1, because a write there could have gone
    // unseen.
    for (uint64_t r = r0; r <= r1; r++)
        if (snap_untracked[r])
            res = -1;
    if (res == 0)
        res = newer_than(page_down(addr), page_up_end(addr, size), since);
    if (now)
        *now = gen_now;
    n_snap_checks.fetch_add(1, std::memory_order_relaxed);
    if (res < 0)
        n_snap_untracked.fetch_add(1, std::memory_order_relaxed);
    if (excl)
        plat_mutex_unlock(&gen_lock);
    else
        plat_mutex_unlock_shared(&gen_lock);
    return res;
}

void vk_mem_snap_stats(uint64_t* checks, uint64_t* calls, uint64_t* untracked)
{
    // Exchange reads and clears in one step, so an addition by another thread is not lost. The
    // counts restart even when the matching pointer is null.
    uint64_t a = n_snap_checks.exchange(0, std::memory_order_relaxed);
    uint64_t b = n_snap_calls.exchange(0, std::memory_order_relaxed);
    uint64_t c = n_snap_untracked.exchange(0, std::memory_order_relaxed);
    if (checks)
        *checks = a;
    if (calls)
        *calls = b;
    if (untracked)
        *untracked = c;
}

// ---- Snapshots, stamped queries and idle freezes ---------------------------------------------

uint64_t snap_regions(uint64_t b, uint64_t c, uint32_t epoch)
{
    if (c >= GEN_REGIONS)
        c = GEN_REGIONS - 1;
    int vol = vol_on();
    uint64_t runs = 0, g = 0;
    for (uint64_t r = b; r <= c;) {
        if (snap_at[r] == epoch) {
            r++;
            continue;
        }
        // A frozen region counts as snapshotted and tracked without being asked.
        if (g_watch->frozen(r << GEN_REGION_SHIFT)) {
            snap_at[r] = epoch;
            snap_untracked[r] = 0;
            r++;
            continue;
        }
        // Neighbouring regions asked in the same way share one query. If regions 10 to 13 are due
        // and 12 is frozen, the runs are 10 to 11 and 13, and the result is 2.
        int v = asked_volatile(r, vol);
        uint64_t e = r;
        while (e + 1 <= c && snap_at[e + 1] != epoch && !g_watch->frozen((e + 1) << GEN_REGION_SHIFT) &&
               asked_volatile(e + 1, vol) == v)
            e++;
        // Taken only when a run is really asked, and shared by all runs of this call.
        if (!g)
            g = ++gen_now;
        // Serial 0 is skipped because a cleared reg_hit would then read as a hit.
        if (++ww_serial == 0)
            ww_serial = 1;
        uint32_t serial = ww_serial;
        int ok = snap_run(r, e, g, serial, v);
        runs++;
        for (uint64_t x = r; x <= e; x++) {
            // Marked done even when the query failed, so the region is not asked again in this
            // epoch; snap_untracked carries the failure to vk_mem_changed_snap.
            snap_at[x] = epoch;
            snap_untracked[x] = !ok;
            if (!ok)
                continue;
            if (vol)
                vol_update(x, serial, v);
            uint32_t t = (uint32_t)freeze_idle;
            // With freeze_idle 60, a region last stamped at epoch 100 and not tried since becomes
            // a candidate at epoch 160. Recording the try spaces candidacies at least that far
            // apart, even if the freeze is refused.
            if (t > 0 && ww_ep - reg_last[x] >= t && ww_ep - reg_tried[x] >= t) {
                reg_tried[x] = ww_ep;
                fcand_push((uint32_t)x);
            }
        }
        r = e + 1;
    }
    return runs;
}

int query_stamp(uint64_t lo, uint64_t hi, uint64_t g)
{
    // Queries are counted as "stamp" unless freeze_pass is the caller, so a ww_who set by other
    // callers is overwritten.
    if (ww_who != 6)
        ww_who = 5;
    while (lo < hi) {
        int64_t n = ww_query(lo, hi - lo);
        if (n < 0)
            return 0;
        stamp_found(n, g);
        if (n < GEN_QUERY_MAX)
            return 1;
        if (ww_peek)
            lo = page_down(gen_pages[n - 1]) + kPage;
    }
    return 1;
}

void freeze_pass(void)
{
    uint32_t t = freeze_idle > 0 ? (uint32_t)freeze_idle : 0;
    int tried = 0;
    // At most 32 freezes are attempted per pass; candidates skipped below do not count, and the
    // rest stay listed for the next pass.
    while (nfcand && tried < 32) {
        uint32_t r = fcand[--nfcand];
        uint64_t a = (uint64_t)r << GEN_REGION_SHIFT;
        // The region may have been stamped or frozen since it was listed, so both conditions are
        // checked again.
        if (ww_ep - reg_last[r] < t || g_watch->frozen(a))
            continue;
        tried++;
        if (!g_watch->freeze(a)) {
            n_frz_refused++;
            continue;
        }
        // What was written before the freeze is still in the write watch.
        int who = ww_who, peek = ww_peek;
        ww_who = 6;
        ww_peek = 0;
        // Asked after the freeze, not before, because a write between the query and the freeze
        // would otherwise go unstamped.
        query_stamp(a, a + kRegion, ++gen_now);
        ww_who = who;
        ww_peek = peek;
    }
}

// ---- Lines, self-test totals, shutdown ---------------------------------------------------------

void ww_log(uint64_t frame)
{
    gen_lock_x();
    double f = (double)(frame > ww_log_frame ? frame - ww_log_frame : 1);
    ww_log_frame = frame;
    const double mib = 1024.0 * 1024.0, ms = 1e6;
    if (rt_trace & RT_TRACE_PERF) {
        char buf[1536];
        int len = 0;
        for (int i = 0; i < kConsumers; i++) {
            // snprintf returns the length it wanted, so len can pass the end of buf after a cut;
            // this test then stops further writes.
            if (!g_ww.c[i] || len >= (int)sizeof buf)
                continue;
            len += snprintf(buf + len, sizeof buf - (size_t)len, "%s %s %.1f (%.1f found pages) %.1f MiB %.3f ms",
                            len ? ";" : "", kWho[i], (double)g_ww.c[i] / f, (double)g_ww.dc[i] / f,
                            (double)g_ww.b[i] / mib / f, (double)g_ww.t[i] / ms / f);
        }
        if (len)
            rt_log("mem: write-watch frame %llu by consumer, per frame:%s", (unsigned long long)frame, buf);
        if (ww_vol_mode)
            rt_log("mem: write-watch frame %llu: volatile regions %llu now; per frame: peeks %.1f (%.1f found %.0f "
                   "pages, %.3f ms), %.2f went on past a full answer; promoted %.2f, ended %.2f idle %.2f clean "
                   "%.2f by a texture, %.2f refused for a texture",
                   (unsigned long long)frame, (unsigned long long)vol_now, (double)g_ww.vpeeks / f,
                   (double)g_ww.vfinds / f, (double)g_ww.vpages / f, (double)g_ww.vticks / ms / f,
                   (double)g_ww.vcont / f,
                   (double)g_ww.vprom / f, (double)g_ww.vidle / f, (double)g_ww.vclean / f, (double)g_ww.vtex / f,
                   (double)g_ww.vrefused / f);
        uint64_t frozen = 0, freezes = 0, fault_thaws = 0, other_thaws = 0;
        mem_freeze_stats(&frozen, &freezes, &fault_thaws, &other_thaws);
        rt_log("mem: write-watch frame %llu: per frame, every consumer: %.1f queries over %.1f MiB, %.3f ms (%.1f "
               "found %.0f written pages, %.3f ms); frozen %.0f MiB; since the last line: freezes %llu, thaws by a "
               "write %llu, by a file read or mapping change %llu, refused %llu",
               (unsigned long long)frame, (double)g_ww.calls / f, (double)g_ww.bytes / mib / f,
               (double)g_ww.ticks / ms / f,
               (double)g_ww.dirty_calls / f, (double)g_ww.pages / f, (double)g_ww.dirty_ticks / ms / f,
               (double)frozen * 2.0, (unsigned long long)freezes, (unsigned long long)fault_thaws,
               (unsigned long long)other_thaws, (unsigned long long)n_frz_refused);
    }
    g_ww = WwCounts{};
    n_frz_refused = 0;
    plat_mutex_unlock(&gen_lock);
    mem_marks_log();
}

// Unlike the ww_log counters, the three totals run since start; only now is a current count.
void vk_mem_ww_volatile_stats(uint64_t* peeks, uint64_t* cont, uint64_t* promoted, uint64_t* now)
{
    gen_lock_s();
    if (peeks)
        *peeks = vol_peeks_total;
    if (cont)
        *cont = vol_cont_total;
    if (promoted)
        *promoted = vol_prom_total;
    if (now)
        *now = vol_now;
    plat_mutex_unlock_shared(&gen_lock);
}

void gen_reset(void)
{
    // Taken without gen_lock_x because the queued stamps are thrown away, not applied. gstamp_lock
    // nests inside gen_lock here as in gen_drain.
    plat_mutex_lock(&gen_lock);
    plat_mutex_lock(&gstamp_lock);
    ngstamp = 0;
    gstamp_n.store(0, std::memory_order_release);
    plat_mutex_unlock(&gstamp_lock);
    for (uint32_t c = 0; c < GEN_CHUNKS; c++) {
        free(gen_chunk[c]);
        free(cpu_gen_chunk[c]);
        gen_chunk[c] = cpu_gen_chunk[c] = nullptr;
    }
    // gen_now keeps counting: a generation a consumer kept stays below every
    // later stamp.
    memset(reg_max, 0, sizeof reg_max);
    memset(reg_last, 0, sizeof reg_last);
    memset(snap_at, 0, sizeof snap_at);
    memset(snap_untracked, 0, sizeof snap_untracked);
    memset(reg_hit, 0, sizeof reg_hit);
    memset(reg_vol, 0, sizeof reg_vol);
    memset(reg_drun, 0, sizeof reg_drun);
    memset(reg_rst, 0, sizeof reg_rst);
    memset(reg_vfrom, 0, sizeof reg_vfrom);
    memset(reg_tex, 0, sizeof reg_tex);
    memset(reg_tried, 0, sizeof reg_tried);
    vol_now = 0;
    free(fcand);
    fcand = nullptr;
    nfcand = cfcand = 0;
    plat_mutex_unlock(&gen_lock);
}

int gen_frozen(uint64_t a) { return g_watch->frozen(a); }

void gen_test_watch(const GenWatch* w) { g_watch = w ? w : &g_watch_real; }

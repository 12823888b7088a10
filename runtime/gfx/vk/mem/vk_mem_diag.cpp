// Diagnostics of the shadow machinery, all off by default:
// - races (QELT_SHADOW_RACE, QELT_FENCE_EARLY): a shadow sync changing bytes
//   that a submission still running reads (logged, waited for, or counted by
//   the frames that read them);
// - the watch (QELT_SHADOW_WATCH): every change that syncs and write-backs
//   make to a few guest ranges;
// - lost writes (QELT_SHADOW_LOST): CPU writes a sync skipped, a write-back
//   overwrote, or a draw read from guest memory but not from the shadow.
// None of them changes guest memory or a shadow; only the race guard may make
// a sync wait.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk_sync.h"
#include "vk_mem_internal.h"

// Mode of the race checks, -1 until race_level() reads the knob: 0 is off, 1 logs, 2 makes a sync
// wait, 3 counts by frame. It is read outside race_lock, so the first setting is published with a
// release store.
int race_on = -1;
// Level of the lost-write checks, -1 until lost_level() reads the knob. Level 1 covers skipped
// syncs and draws, level 2 adds the write-back comparison.
int lost_on = -1;
// Highest end among the accepted watch ranges, 0 when there is none. It doubles as the on switch:
// a reader that loads a nonzero value with acquire also sees wr and nwr complete.
uint64_t watch_hi;

namespace {

constexpr uint64_t kPage = 4096;

uint64_t presented(void) { return gfx_counters.frames.load(std::memory_order_relaxed); }

// Scratch buffers grow to the largest request and are kept for later calls. Each is shared by its
// users, so a returned pointer is good only while the lock guarding that buffer is held.
uint8_t* grow_bytes(uint8_t** p, uint64_t* cap, uint64_t n, const char* what)
{
    if (n > *cap) {
        uint8_t* q = (uint8_t*)realloc(*p, n);
        if (!q)
            rt_fatal("vk: out of memory (%s)", what);
        *p = q;
        *cap = n;
    }
    return *p;
}

// ---- Race state (race_lock) ----

struct RNote {
    // The record serves as an identity here: it is compared and hashed by address and not read
    // through, so a note may outlive its pool.
    const PoolRec* r;
    // The range is half open. The fence is that of the submission being recorded when the range
    // was noted, and the frame is the count of presented frames at that time.
    uint64_t lo, hi, fence, frame;
};

struct RList {
    // The live notes are v[first] to v[n - 1]. Entries below first belong to finished submissions
    // and stay until check_log_guard() moves the rest down.
    RNote* v;
    int n, cap, first;
};

// One row of the census ranking: the page of a change's first byte, the import range of its pool,
// and the bytes and copies charged to that page.
struct TopPage {
    uint64_t page, plo, phi, bytes, copies;
};

// Guards the lists, counters and scratch buffers down to ctmp.
PlatMutex race_lock;
RList bucket[256];
RList notes;   // the single list of the frame census
uint64_t r_hits, r_bytes, r_lines, r_waits, r_wait_ns;
uint64_t f_noted, f_copied, f_hits[3], f_bytes[3], f_lines, f_last_log;
TopPage f_top[256];
int f_ntop;
uint64_t f_other;
uint8_t *mark, *tmp;
uint64_t cmark, ctmp;

// The address is divided by 16 to drop its low bits, then multiplied, and the top 8 of the 64 bits
// are kept: a shift by 56 leaves 0 to 255, which fits the 256 buckets. Pools may share a bucket,
// so users of a list must still compare the record.
RList& list_of(const PoolRec* r)
{
    return bucket[((uint64_t)(uintptr_t)r / 16 * 0x9e3779b97f4a7c15ull) >> 56];
}

void list_add(RList& l, const RNote& n)
{
    mem_grow(&l.v, &l.cap, l.n + 1, "shadow race notes");
    l.v[l.n++] = n;
}

int live_notes(void)
{
    // Notes of finished submissions still count here until a check on their bucket moves first
    // past them.
    int n = notes.n - notes.first;
    for (const RList& l : bucket)
        n += l.n - l.first;
    return n;
}

// The shadow's bytes of [a, b) before the sync (before) and after it (after).
void sides(const PoolRec* r, uint64_t a, uint64_t b, const uint8_t* old, const uint8_t** before,
           const uint8_t** after)
{
    // Index 0 of both results stands for guest address a. With old given, the shadow already holds
    // the new bytes and old the earlier ones; without it the copy is still to come, so guest
    // memory supplies the new side.
    const uint8_t* sh = r->smap + (a - r->import_lo);
    if (old) {
        *before = old;
        *after = sh;
        return;
    }
    // tmp is overwritten by the next call, so the results must be used up before race_lock is
    // released.
    grow_bytes(&tmp, &ctmp, b - a, "shadow race");
    mem_copy_out(tmp, a, b - a);
    *before = sh;
    *after = tmp;
}

// Compares what the sync changes with what running submissions were noted to read. In mode 2 it
// returns the highest fence whose range changes, for the caller to wait on; in mode 1 it only logs
// and counts, and returns 0.
uint64_t check_log_guard(int mode, const PoolRec* r, uint64_t a, uint64_t b, uint64_t sync, const uint8_t* old)
{
    RList& l = list_of(r);
    uint64_t done = vk_sync_fence_done();
    // This stops at the first unfinished note. A finished one behind it stays in the list, which
    // is why the loop below tests the fence again.
    while (l.first < l.n && l.v[l.first].fence <= done)
        l.first++;
    // The move waits until more than 64 entries are dead and they outnumber the live ones, so its
    // cost stays below what it frees. With first 70 and n 100, the 30 live notes move to the
    // front.
    if (l.first > 64 && l.n - l.first < l.first) {
        memmove(l.v, l.v + l.first, (size_t)(l.n - l.first) * sizeof *l.v);
        l.n -= l.first;
        l.first = 0;
    }
    const uint8_t *before = nullptr, *after = nullptr;
    uint64_t result = 0;
    for (int i = l.first; i < l.n; i++) {
        const RNote& n = l.v[i];
        // Left are notes of this pool whose submission still runs, was numbered before the sync's
        // own, and whose range overlaps [a, b). Ranges that only touch do not overlap, as both are
        // half open.
        if (n.r != r || n.fence <= done || n.fence >= sync || n.hi <= a || b <= n.lo)
            continue;
        // Waiting for a later fence covers the earlier ones too, so a note at or below the fence
        // already found needs no comparison.
        if (mode == 2 && n.fence <= result)
            continue;
        // Done at the first overlapping note and reused for the others, since it may copy the
        // whole range out of guest memory.
        if (!before)
            sides(r, a, b, old, &before, &after);
        // The overlap of both ranges: a sync of [0x1000, 0x3000) against a note of [0x2800,
        // 0x4000) compares [0x2800, 0x3000).
        uint64_t f = a > n.lo ? a : n.lo, g = b < n.hi ? b : n.hi;
        if (mode == 2) {
            // The guard only needs to know whether anything differs. A range rewritten with equal
            // bytes causes no wait.
            if (memcmp(before + (f - a), after + (f - a), g - f)) {
                result = n.fence;
                r_hits++;
            }
            continue;
        }
        uint64_t cnt = 0, first = 0, last = 0;
        // first and last are the outermost differing bytes, both inclusive, while cnt counts only
        // the bytes that differ. The printed span can therefore be larger than cnt.
        for (uint64_t x = f; x < g; x++)
            if (before[x - a] != after[x - a]) {
                if (!cnt)
                    first = x;
                last = x;
                cnt++;
            }
        if (!cnt)
            continue;
        r_hits++;
        r_bytes += cnt;
        if (n.fence > result)
            result = n.fence;
        // The limit holds for the whole run, as race_log() does not clear r_lines. Hits and bytes
        // are still counted after it is reached.
        if (r_lines < 20000) {
            r_lines++;
            rt_log("srace: f%llu %s sync %llu (done %llu) over [%#llx, %#llx) read by %llu: %llu bytes differ in "
                   "[%#llx, %#llx]",
                   (unsigned long long)presented(), old ? "merge" : "copy", (unsigned long long)sync,
                   (unsigned long long)done, (unsigned long long)n.lo, (unsigned long long)n.hi,
                   (unsigned long long)n.fence, (unsigned long long)cnt, (unsigned long long)first,
                   (unsigned long long)last);
        }
    }
    // Only the guard waits: logging changes nothing.
    return mode == 2 ? result : 0;
}

void frame_census_log(uint64_t now)
{
    rt_log("mem: shadow race by frame at frame %llu: %.1f KiB copied in, %.1f KiB noted as read; changed under an "
           "earlier submission of the same frame %llu bytes (%llu copies), under the frame before %llu bytes (%llu), "
           "under the one before that %llu bytes (%llu); %d ranges noted",
           (unsigned long long)now, f_copied / 1024.0, f_noted / 1024.0, (unsigned long long)f_bytes[0],
           (unsigned long long)f_hits[0], (unsigned long long)f_bytes[1], (unsigned long long)f_hits[1],
           (unsigned long long)f_bytes[2], (unsigned long long)f_hits[2], notes.n - notes.first);
    // A selection sort that stops after 16 rounds: each round brings the largest remaining page to
    // position k and prints it, so the other pages are left unsorted.
    TopPage top[256];
    memcpy(top, f_top, sizeof(TopPage) * (size_t)f_ntop);
    int shown = f_ntop < 16 ? f_ntop : 16;
    for (int k = 0; k < shown; k++) {
        int best = k;
        for (int j = k + 1; j < f_ntop; j++)
            if (top[j].bytes > top[best].bytes)
                best = j;
        TopPage t = top[best];
        top[best] = top[k];
        top[k] = t;
        rt_log("srace-top: f%llu page %#llx of pool [%#llx, %#llx) (%llu KiB): %llu bytes in %llu copies under the "
               "frame before",
               (unsigned long long)now, (unsigned long long)t.page, (unsigned long long)t.plo,
               (unsigned long long)t.phi, (unsigned long long)((t.phi - t.plo) / 1024), (unsigned long long)t.bytes,
               (unsigned long long)t.copies);
    }
    if (f_ntop)
        rt_log("srace-top: f%llu %d pages in all, %llu bytes in pages past the first %d", (unsigned long long)now,
               f_ntop, (unsigned long long)f_other, 256);
    // Clearing makes each report cover only the time since the one before. f_lines is left alone,
    // so the budget of single lines is not renewed.
    f_noted = f_copied = f_other = 0;
    memset(f_hits, 0, sizeof f_hits);
    memset(f_bytes, 0, sizeof f_bytes);
    f_ntop = 0;
}

// Mode 3: marks which bytes of the copy were read in the current frame and the two before, then
// counts the changed bytes by the age of the reader. Finished submissions count as well, since the
// fence done so far is not consulted.
void check_frame(const PoolRec* r, uint64_t a, uint64_t b, uint64_t sync, const uint8_t* old)
{
    uint64_t now = presented();
    // Copies drive the report, so it comes with the first check at least 120 presented frames
    // after the last one, and not at all while nothing is synced.
    if (now >= f_last_log + 120) {
        if (f_last_log || now)
            frame_census_log(now);
        f_last_log = now;
    }
    // Only the notes of the last 3 frames stay.
    int k = 0;
    // At frame 10 the notes of frames 8, 9 and 10 stay. Packing in place works because k cannot
    // run ahead of i.
    for (int i = notes.first; i < notes.n; i++)
        if (notes.v[i].frame + 2 >= now)
            notes.v[k++] = notes.v[i];
    notes.n = k;
    notes.first = 0;
    f_copied += b - a;
    // One mark byte for each byte of [a, b). Bit d says that a submission recorded d frames ago
    // reads it.
    grow_bytes(&mark, &cmark, b - a, "shadow race");
    memset(mark, 0, b - a);
    int any = 0;
    for (int i = 0; i < notes.n; i++) {
        const RNote& n = notes.v[i];
        // A note from a later frame must be left out, because now - n.frame would wrap around and
        // be used as a shift below. With the pruning above, the shift stays within 0 to 2.
        if (n.r != r || n.fence >= sync || n.hi <= a || b <= n.lo || n.frame > now)
            continue;
        uint64_t f = a > n.lo ? a : n.lo, g = b < n.hi ? b : n.hi;
        // At frame 10 a note of frame 9 sets bit 1, which the loop below counts as d = 1, the
        // frame before.
        uint8_t bit = (uint8_t)(1u << (now - n.frame));
        for (uint64_t x = f; x < g; x++)
            mark[x - a] |= bit;
        any = 1;
    }
    if (!any)
        return;
    const uint8_t *before, *after;
    sides(r, a, b, old, &before, &after);
    // A byte read in several of the frames is counted once for each, so the three totals can
    // overlap and should not be added up.
    for (int d = 0; d < 3; d++) {
        uint64_t cnt = 0, first = 0, last = 0;
        for (uint64_t x = a; x < b; x++)
            if ((mark[x - a] >> d & 1) && before[x - a] != after[x - a]) {
                if (!cnt)
                    first = x;
                last = x;
                cnt++;
            }
        if (!cnt)
            continue;
        f_bytes[d] += cnt;
        f_hits[d]++;
        if (d == 1) {
            // The whole count is charged to the page of the first changed byte, even if the change
            // runs over several pages: with first at 0x12345 all of it goes to page 0x12000.
            uint64_t page = first & ~(kPage - 1);
            int j = 0;
            while (j < f_ntop && f_top[j].page != page)
                j++;
            // Once 256 pages are listed, known pages still gain counts, and the bytes of new ones
            // go to f_other.
            if (j == f_ntop && f_ntop < 256)
                f_top[f_ntop++] = TopPage{page, r->import_lo, r->import_hi, 0, 0};
            if (j < f_ntop) {
                f_top[j].bytes += cnt;
                f_top[j].copies++;
            } else {
                f_other += cnt;
            }
        }
        // Changes under the same frame (d = 0) appear only in the totals. The other two share 60
        // lines for the whole run.
        if (d >= 1 && f_lines < 60) {
            f_lines++;
            rt_log("srace-frame: f%llu %s for submission %llu changes %llu bytes in [%#llx, %#llx] that frame f%llu "
                   "read (pool [%#llx, %#llx))",
                   (unsigned long long)now, old ? "merge" : "copy", (unsigned long long)sync,
                   (unsigned long long)cnt, (unsigned long long)first, (unsigned long long)last,
                   (unsigned long long)(now - (uint64_t)d), (unsigned long long)r->import_lo,
                   (unsigned long long)r->import_hi);
        }
    }
}

// ---- Watch state (written once, before use) ----

struct WRange {
    uint64_t lo, hi;
};
// Filled by watch_init() before it publishes watch_hi and then read without a lock, so entries
// must not change while the watch is on.
WRange wr[4];
int nwr;
PlatMutex watch_once;
int watch_read;
uint8_t* wtmp;
uint64_t cwtmp;
// Guards wtmp and cwtmp, which all copies over watched ranges share.
PlatMutex wtmp_lock;

// ---- Lost-write state (lost_lock) ----

struct LostRun {
    // size is the extent of the run, bytes how many in it were counted. kind is 'w' for a
    // write-back over a CPU write, and 'o' or 'c' for a skipped sync with or without lost_skip()'s
    // old flag.
    uint64_t addr, size, bytes;
    int kind;
};
// A range a draw reads, kept for lost_check(). The shadow address is stored along with the record
// so that a shadow replaced in between is noticed.
struct LostWatch {
    uint64_t addr, size, frame;
    const uint8_t* shadow;
    const PoolRec* r;
    uint32_t vs;
};
struct LostVs {
    uint32_t vs, n, bad;
};

constexpr int kMaxWatches = 65536;

PlatMutex lost_lock;
uint64_t l_trap, l_runs, l_old, l_cur, l_nobase, l_clob, l_conf;
LostRun top[6];
int ntop;
LostWatch* watch;
int nwatch, cwatch;
LostVs vs_acc[64];
int nvs;
uint8_t* ltmp;
uint64_t cltmp;

// Keeps the six runs with the most bytes, in no order. A full table gives up its smallest entry
// only to a strictly larger run: holding 10, 50, 30, 20, 40 and 60, it replaces the 10 for a run
// of 25 and ignores another 10.
void offer_run(const LostRun& run)
{
    if (ntop < 6) {
        top[ntop++] = run;
        return;
    }
    int k = 0;
    for (int i = 1; i < 6; i++)
        if (top[i].bytes < top[k].bytes)
            k = i;
    if (run.bytes > top[k].bytes)
        top[k] = run;
}

// Bytes of guest [lo, hi) that differ from the shadow bytes sh (which hold
// the shadow's bytes of lo on), trapped pages counted into l_trap instead.
// lost_lock held.
uint64_t differ_untrapped(uint64_t lo, uint64_t hi, const uint8_t* sh)
{
    uint64_t bytes = 0;
    for (uint64_t x = lo; x < hi;) {
        // The walk goes page by page because trapping is asked per page. From x = 0x1234 the first
        // step ends at 0x2000, or at hi if that comes sooner.
        uint64_t e = (x & ~(kPage - 1)) + kPage;
        if (e > hi)
            e = hi;
        if (mem_trapped(x)) {
            l_trap += e - x;
        } else {
            grow_bytes(&ltmp, &cltmp, e - x, "lost writes");
            mem_copy_out(ltmp, x, e - x);
            for (uint64_t i = 0; i < e - x; i++)
                bytes += ltmp[i] != sh[x - lo + i];
        }
        x = e;
    }
    return bytes;
}

}  // namespace

// ---- Race -------------------------------------------------------------------------------

int race_level(void)
{
    // The acquire load is the usual path and takes no lock. The first call settles the mode under
    // race_lock, testing again so that the knob is read and announced once; it must therefore be
    // called without that lock held.
    int m = std::atomic_ref(race_on).load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    plat_mutex_lock(&race_lock);
    m = race_on;
    if (m < 0) {
        m = vk_mem_knobs().shadow_race;
        if (m == 3)
            rt_log("mem: shadow copies over ranges the frames before read are counted (QELT_SHADOW_RACE=frame)");
        else if (m == 1)
            rt_log("mem: shadow copies over ranges a running submission reads are logged (QELT_SHADOW_RACE)");
        else if (m == 2)
            rt_log("mem: shadow copies over ranges a running submission reads wait for it while fences end early "
                   "(QELT_FENCE_EARLY)");
        std::atomic_ref(race_on).store(m, std::memory_order_release);
    }
    plat_mutex_unlock(&race_lock);
    return m;
}

// Records that the submission being recorded reads [lo, hi) of the pool. Without such a submission
// (fence 0) there is nothing a later sync could race with, so nothing is noted.
void race_note(const PoolRec* r, uint64_t lo, uint64_t hi)
{
    if (lo >= hi || !race_level())
        return;
    uint64_t fence = wb_recording_fence();
    if (!fence)
        return;
    int mode = race_on;
    plat_mutex_lock(&race_lock);
    RList& l = mode == 3 ? notes : list_of(r);
    // Only the last 8 notes are searched, which bounds the cost of each call. A range lying inside
    // a note of the same pool and fence is dropped: after [0x1000, 0x3000), a read of [0x1800,
    // 0x2000) adds nothing.
    for (int i = l.n - 1; i >= l.first && i >= l.n - 8; i--) {
        const RNote& n = l.v[i];
        if (n.r == r && n.fence == fence && n.lo <= lo && hi <= n.hi) {
            plat_mutex_unlock(&race_lock);
            return;
        }
    }
    list_add(l, RNote{r, lo, hi, fence, presented()});
    f_noted += hi - lo;
    plat_mutex_unlock(&race_lock);
}

// Returns the fence to wait for, or 0. [a, b) must lie inside the pool's import range, since the
// shadow offset is not checked. The mode is not settled here: while it is still -1, race_note()
// has not stored anything to check against.
uint64_t race_check(const PoolRec* r, uint64_t a, uint64_t b, uint64_t sync, const uint8_t* old)
{
    int mode = std::atomic_ref(race_on).load(std::memory_order_acquire);
    if (mode <= 0 || a >= b || !r->smap)
        return 0;
    plat_mutex_lock(&race_lock);
    uint64_t w = 0;
    if (mode == 3)
        check_frame(r, a, b, sync, old);
    else
        w = check_log_guard(mode, r, a, b, sync, old);
    plat_mutex_unlock(&race_lock);
    return w;
}

// Takes the result of race_check(), where 0 means no wait. The wait runs outside race_lock, so
// other threads can go on noting and checking; the lock is taken afterwards for the two counters.
void race_wait(uint64_t fence)
{
    if (!fence || !std::atomic_ref(mem_fence_early).load(std::memory_order_acquire))
        return;
    uint64_t t0 = plat_now_ns();
    vk_sync_fence_wait(fence, 2000000000ull);
    uint64_t dt = plat_now_ns() - t0;
    plat_mutex_lock(&race_lock);
    r_waits++;
    r_wait_ns += dt;
    plat_mutex_unlock(&race_lock);
}

// Covers modes 1 and 2 only, as the frame census prints its own report from check_frame(). The
// counters restart, so each line covers the time since the previous one.
void race_log(uint64_t frame)
{
    int mode = std::atomic_ref(race_on).load(std::memory_order_acquire);
    if (mode != 1 && mode != 2)
        return;
    plat_mutex_lock(&race_lock);
    rt_log("mem: shadow race at frame %llu: %llu copies over ranges a running submission reads, %llu bytes changed; "
           "%d ranges noted; %llu copies waited for it, %.1f ms",
           (unsigned long long)frame, (unsigned long long)r_hits, (unsigned long long)r_bytes, live_notes(),
           (unsigned long long)r_waits, r_wait_ns / 1e6);
    r_hits = r_bytes = r_waits = r_wait_ns = 0;
    plat_mutex_unlock(&race_lock);
}

// ---- Watch ------------------------------------------------------------------------------

void watch_init(void)
{
    // Held during the whole parse, so a second caller returns only after the ranges are ready.
    plat_mutex_lock(&watch_once);
    if (watch_read) {
        plat_mutex_unlock(&watch_once);
        return;
    }
    watch_read = 1;
    const char* s = vk_mem_knobs().shadow_watch.get();
    uint64_t top_end = 0;
    while (s && *s) {
        const char* end = strchr(s, ',');
        size_t len = end ? (size_t)(end - s) : strlen(s);
        char piece[64];
        // Up to 63 characters fit beside the terminator. An empty piece, as between two commas, is
        // reported as bad, but a comma at the very end just ends the loop.
        int bad = len == 0 || len >= sizeof piece;
        uint64_t lo = 0, hi = 0;
        if (!bad) {
            memcpy(piece, s, len);
            piece[len] = 0;
            char* dash = strchr(piece, '-');
            char* e1 = nullptr;
            char* e2 = nullptr;
            bad = !dash;
            if (!bad) {
                *dash = 0;
                // Both numbers must use up their part entirely, since the dash has become a
                // terminator. "1000-2000" gives [0x1000, 0x2000); "1000-20x0" and "2000-1000" are
                // refused.
                lo = strtoull(piece, &e1, 16);
                hi = strtoull(dash + 1, &e2, 16);
                bad = e1 == piece || *e1 || e2 == dash + 1 || *e2 || hi <= lo;
            }
        }
        if (bad) {
            rt_log("mem: QELT_SHADOW_WATCH: \"%.*s\" is not a range lo-hi of two hexadecimal addresses (lo below "
                   "hi); ignored",
                   (int)len, s);
        } else if (nwr == 4) {
            rt_log("mem: QELT_SHADOW_WATCH: at most 4 ranges; [%#llx, %#llx) ignored", (unsigned long long)lo,
                   (unsigned long long)hi);
        } else {
            wr[nwr++] = WRange{lo, hi};
            if (hi > top_end)
                top_end = hi;
            rt_log("mem: shadow changes over [%#llx, %#llx) logged (QELT_SHADOW_WATCH)", (unsigned long long)lo,
                   (unsigned long long)hi);
        }
        s = end ? end + 1 : nullptr;
    }
    // Stored last, after the ranges are in place. With no range accepted it stays 0 and the watch
    // functions return at once.
    std::atomic_ref(watch_hi).store(top_end, std::memory_order_release);
    plat_mutex_unlock(&watch_once);
}

// Compares guest memory with the shadow, so it has to run before the copy; afterwards both sides
// would be equal. [a, b) must lie inside the pool's import range.
void watch_copy(const PoolRec* r, uint64_t a, uint64_t b, uint64_t sync)
{
    if (!std::atomic_ref(watch_hi).load(std::memory_order_acquire) || !r->smap)
        return;
    for (int k = 0; k < nwr; k++) {
        uint64_t f = a > wr[k].lo ? a : wr[k].lo, g = b < wr[k].hi ? b : wr[k].hi;
        if (f >= g)
            continue;
        // Taken for each range and released before logging, which uses only the local counts.
        plat_mutex_lock(&wtmp_lock);
        grow_bytes(&wtmp, &cwtmp, g - f, "QELT_SHADOW_WATCH");   // knob-check: text
        mem_copy_out(wtmp, f, g - f);
        const uint8_t* sh = r->smap + (f - r->import_lo);
        // zero counts the changed bytes whose new value is 0, which tells a cleared range from one
        // given new data.
        uint64_t changed = 0, zero = 0, first = 0;
        for (uint64_t i = 0; i < g - f; i++)
            if (wtmp[i] != sh[i]) {
                if (!changed)
                    first = f + i;
                changed++;
                zero += wtmp[i] == 0;
            }
        plat_mutex_unlock(&wtmp_lock);
        if (changed)
            rt_log("swatch: f%llu sync %llu (done %llu) copy [%#llx, %#llx): %llu bytes change from %#llx, %llu of "
                   "them to zero",
                   (unsigned long long)presented(), (unsigned long long)sync,
                   (unsigned long long)vk_sync_fence_done(), (unsigned long long)f, (unsigned long long)g,
                   (unsigned long long)changed, (unsigned long long)first, (unsigned long long)zero);
    }
}

// Reports an event once, with its full range, even when it touches several of the watched ranges.
void watch_event(const char* what, uint64_t lo, uint64_t hi, uint64_t fence, uint64_t bytes)
{
    if (!std::atomic_ref(watch_hi).load(std::memory_order_acquire))
        return;
    for (int k = 0; k < nwr; k++) {
        if (lo < wr[k].hi && wr[k].lo < hi) {
            rt_log("swatch: f%llu %s [%#llx, %#llx) fence %llu (done %llu): %llu bytes",
                   (unsigned long long)presented(), what, (unsigned long long)lo, (unsigned long long)hi,
                   (unsigned long long)fence, (unsigned long long)vk_sync_fence_done(), (unsigned long long)bytes);
            return;
        }
    }
}

// ---- Lost writes ----------------------------------------------------------------------------

int lost_level(void)
{
    // Settles the level once, in the way race_level() does. It may take lost_lock, so callers ask
    // for the level before they lock.
    int m = std::atomic_ref(lost_on).load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    plat_mutex_lock(&lost_lock);
    m = lost_on;
    if (m < 0) {
        m = vk_mem_knobs().shadow_lost;
        if (m)
            rt_log("mem: lost CPU writes diagnosed, level %d (QELT_SHADOW_LOST)", m);
        std::atomic_ref(lost_on).store(m, std::memory_order_release);
    }
    plat_mutex_unlock(&lost_lock);
    return m;
}

// Copies the shadow's bytes of the range as the base for a later lost_writeback(), which frees the
// copy. Returns null below level 2, or when no base can be had; those bytes are added to l_nobase.
uint8_t* lost_base(uint64_t addr, uint64_t size)
{
    if (lost_level() < 2)
        return nullptr;
    uint8_t* b = nullptr;
    // The last test refuses an empty range as well as one whose end wraps past the top of the
    // address space.
    if (size && size <= 65536 && addr + size > addr) {
        // Held over the lookup and the copy so that the record and its shadow stay in place. It is
        // released before lost_lock is taken, in keeping with lost_check(), which takes pool_lock
        // first.
        plat_mutex_lock_shared(&pool_lock);
        const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)addr, size);
        const PoolRec* r = e ? (const PoolRec*)e->buf : nullptr;
        if (r && r->smap && addr >= r->import_lo && addr + size <= r->import_hi) {
            b = (uint8_t*)malloc(size);
            if (b)
                memcpy(b, r->smap + (addr - r->import_lo), size);
        }
        plat_mutex_unlock_shared(&pool_lock);
    }
    if (!b) {
        plat_mutex_lock(&lost_lock);
        l_nobase += size;
        plat_mutex_unlock(&lost_lock);
    }
    return b;
}

// Compares three versions of each byte: guest memory, base, and the bytes s to be written back. It
// must run before they reach guest memory, or the CPU's writes could no longer be seen. It takes
// ownership of base and frees it.
void lost_writeback(uint64_t addr, uint64_t size, const uint8_t* s, uint8_t* base)
{
    if (!base)
        return;
    plat_mutex_lock(&lost_lock);
    uint64_t clob = 0, first = 0, last = 0;
    for (uint64_t x = addr; x < addr + size;) {
        uint64_t e = (x & ~(kPage - 1)) + kPage;
        if (e > addr + size)
            e = addr + size;
        if (mem_trapped(x)) {
            l_trap += e - x;
            x = e;
            continue;
        }
        grow_bytes(&ltmp, &cltmp, e - x, "lost writes");
        mem_copy_out(ltmp, x, e - x);
        for (uint64_t i = 0; i < e - x; i++) {
            uint64_t o = x - addr + i;
            uint8_t c = ltmp[i], d = base[o], g = s[o];
            // Guest equal to base means the CPU wrote nothing to lose. With base 5 and guest 7,
            // writing 5 is a clobber, since the CPU's 7 gives way to the old value; writing 9 is a
            // conflict, as both sides changed the byte; writing 7 loses nothing.
            if (c == d)
                continue;
            if (g == d) {
                if (!clob)
                    first = addr + o;
                last = addr + o;
                clob++;
            } else if (g != c) {
                l_conf++;
            }
        }
        x = e;
    }
    l_clob += clob;
    // Both ends are inclusive, hence the + 1: from 0x1004 to 0x100b the run is 8 bytes long,
    // though clob may be smaller.
    if (clob)
        offer_run(LostRun{first, last - first + 1, clob, 'w'});
    plat_mutex_unlock(&lost_lock);
    free(base);
}

// Called for a range a sync leaves out: bytes where guest memory and shadow differ are CPU writes
// the shadow lacks. l_runs counts the calls that get this far, including those without a
// difference.
void lost_skip(const PoolRec* r, uint64_t lo, uint64_t hi, int old)
{
    if (lost_level() < 1 || lo >= hi || !r->smap)
        return;
    plat_mutex_lock(&lost_lock);
    uint64_t bytes = differ_untrapped(lo, hi, r->smap + (lo - r->import_lo));
    if (old)
        l_old += bytes;
    else
        l_cur += bytes;
    l_runs++;
    if (bytes)
        offer_run(LostRun{lo, hi - lo, bytes, old ? 'o' : 'c'});
    plat_mutex_unlock(&lost_lock);
}

void vk_mem_lost_watch(void* pool, uint64_t addr, uint64_t size, uint32_t vs)
{
    const PoolRec* r = (const PoolRec*)pool;
    // The end is tested for wrapping too, because a wrapped sum is small and would pass the
    // comparison with import_hi.
    if (lost_level() < 1 || !r || !r->smap || !size || addr < r->import_lo || addr + size > r->import_hi ||
        addr + size < addr)
        return;
    plat_mutex_lock(&lost_lock);
    // Past the limit, draws are dropped without a message until lost_check() empties the list.
    if (nwatch < kMaxWatches) {
        mem_grow(&watch, &cwatch, nwatch + 1, "lost writes");
        watch[nwatch++] = LostWatch{addr, size, presented(), r->smap + (addr - r->import_lo), r, vs};
    }
    plat_mutex_unlock(&lost_lock);
}

void lost_check(void)
{
    if (lost_level() < 1)
        return;
    // The watched shadows must still be there: only records still listed
    // with the same shadow are compared, and without the index at once the
    // watches are dropped.
    int have_index = plat_mutex_trylock_shared(&pool_lock);
    plat_mutex_lock(&lost_lock);
    for (int i = 0; have_index && i < nwatch; i++) {
        const LostWatch& w = watch[i];
        const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)w.addr, w.size);
        const PoolRec* r = e ? (const PoolRec*)e->buf : nullptr;
        // The record found now must be the one noted, compared before it is read through. As a
        // noted record is not null, this also covers a lookup that finds nothing.
        if (r != w.r || !r->smap || w.shadow != r->smap + (w.addr - r->import_lo))
            continue;
        // Trapped bytes under draws are kept out of l_trap, which then covers only skipped syncs
        // and write-backs.
        uint64_t trap0 = l_trap;
        uint64_t bytes = differ_untrapped(w.addr, w.addr + w.size, w.shadow);
        l_trap = trap0;
        int k = 0;
        while (k < nvs && vs_acc[k].vs != w.vs)
            k++;
        if (k == nvs) {
            // The table holds 64 values of vs until the next log; draws with further values are
            // not counted.
            if (nvs == 64)
                continue;
            vs_acc[nvs++] = LostVs{w.vs, 0, 0};
        }
        vs_acc[k].n++;
        vs_acc[k].bad += bytes != 0;
    }
    nwatch = 0;
    plat_mutex_unlock(&lost_lock);
    if (have_index)
        plat_mutex_unlock_shared(&pool_lock);
}

void vk_mem_lost_log(uint64_t frame)
{
    if (lost_level() < 1)
        return;
    plat_mutex_lock(&lost_lock);
    int bad = 0;
    for (int k = 0; k < nvs; k++)
        bad |= vs_acc[k].bad != 0;
    // A quiet interval prints nothing, but nvs is still cleared so that draws without a difference
    // do not add up into the next report.
    if (!(l_trap | l_runs | l_old | l_cur | l_nobase | l_clob | l_conf) && !bad && !ntop) {
        nvs = 0;
        plat_mutex_unlock(&lost_lock);
        return;
    }
    char vsb[513], runs[6 * 48 + 1];
    size_t vl = 0, rl = 0;
    vsb[0] = runs[0] = 0;
    for (int k = 0; k < nvs; k++) {
        if (!vs_acc[k].bad)
            continue;
        char one[32];
        int w = snprintf(one, sizeof one, " %08x:%u/%u", vs_acc[k].vs, vs_acc[k].bad, vs_acc[k].n);
        // Only whole entries are added. 512 characters and the terminator fill the 513 bytes.
        if (w <= 0 || vl + (size_t)w > 512)
            break;
        memcpy(vsb + vl, one, (size_t)w + 1);
        vl += (size_t)w;
    }
    for (int k = 0; k < ntop; k++) {
        int w = snprintf(runs + rl, sizeof runs - rl, " %c%#llx+%#llx:%llu", top[k].kind,
                         (unsigned long long)top[k].addr, (unsigned long long)top[k].size,
                         (unsigned long long)top[k].bytes);
        // snprintf returns the length it wanted, which may exceed the room. Holding rl at the last
        // byte keeps sizeof runs - rl at 1 or more instead of wrapping around.
        if (w > 0)
            rl = rl + (size_t)w < sizeof runs ? rl + (size_t)w : sizeof runs - 1;
    }
    rt_log("lost: f%llu skip cur %llu old %llu B in %llu runs, clobber %llu conflict %llu B, trapped %llu, no base "
           "%llu; args differ (vs:bad/draws)%s; runs%s",
           (unsigned long long)frame, (unsigned long long)l_cur, (unsigned long long)l_old,
           (unsigned long long)l_runs, (unsigned long long)l_clob, (unsigned long long)l_conf,
           (unsigned long long)l_trap, (unsigned long long)l_nobase, vsb, runs);
    l_trap = l_runs = l_old = l_cur = l_nobase = l_clob = l_conf = 0;
    ntop = 0;
    nvs = 0;
    plat_mutex_unlock(&lost_lock);
}

// ---- Tests -----------------------------------------------------------------------------------

void diag_test_reset(void)
{
    // The three locks are taken one after the other, not nested. Buffers keep their memory, and
    // only counts and state go back to the start.
    plat_mutex_lock(&race_lock);
    for (RList& l : bucket)
        l.n = l.first = 0;
    notes.n = notes.first = 0;
    r_hits = r_bytes = r_lines = r_waits = r_wait_ns = 0;
    f_noted = f_copied = f_lines = f_last_log = f_other = 0;
    memset(f_hits, 0, sizeof f_hits);
    memset(f_bytes, 0, sizeof f_bytes);
    f_ntop = 0;
    // Back to -1, so the next race_level() reads the knob again.
    std::atomic_ref(race_on).store(-1, std::memory_order_release);
    plat_mutex_unlock(&race_lock);
    plat_mutex_lock(&watch_once);
    watch_read = 0;
    nwr = 0;
    std::atomic_ref(watch_hi).store(0, std::memory_order_release);
    plat_mutex_unlock(&watch_once);
    plat_mutex_lock(&lost_lock);
    l_trap = l_runs = l_old = l_cur = l_nobase = l_clob = l_conf = 0;
    ntop = 0;
    nwatch = 0;
    nvs = 0;
    std::atomic_ref(lost_on).store(-1, std::memory_order_release);
    plat_mutex_unlock(&lost_lock);
}

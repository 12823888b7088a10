// Spilling guest pages that only the runtime still reads to a scratch file
// beside the executable; the first touch reads them back.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem_internal.h"

// Moves idle guest pages out to a scratch file and brings them back on demand. mem_spill walks a
// range in block steps and hands each untrapped read-write stretch to spill_stretch, which
// protects, saves and then discards it. mem_spill_fill_locked reverses that for a short run of
// pages from the touched address. The trap bytes, slot table and counters change under frz_lock,
// which the caller of the fill must already hold.
int64_t mem_nspilled;

namespace {

// The file's growth is granted 16 MiB at a time, or 4096 pages, so the volume is not queried for
// each page.
constexpr int64_t kRoomStep = 16ll << 20;
constexpr int kFillMax = 64;

int on = -1;
PlatFile file;
// File slot per guest page, counted from 1: slot 3 lies at offset 0x2000. 0 stands for a page with
// no file copy, either all zero or never spilled. A filled page keeps its slot and overwrites it
// when spilled again.
uint32_t* slot;
uint32_t nslots;
int64_t room;
uint64_t reserve;
int full;
// Running totals in pages: spilled, all-zero among those, filled with why equal to 1, filled for
// other reasons.
int64_t counts[4];
int64_t hold_max_ns;
uint8_t* buf;
const char* g_test_dir;
int64_t (*g_test_free)(void);

int zero_page(const uint8_t* p)
{
    const uint64_t* q = (const uint64_t*)p;
    uint64_t acc = 0;
    for (int i = 0; i < 512; i++)
        acc |= q[i];
    return acc == 0;
}

int64_t volume_free(void) { return g_test_free ? g_test_free() : plat_file_fs_free(file); }

// A new slot for one page, or 0 when the file may not grow.
uint32_t new_slot(void)
{
    if (room <= 0) {
        int64_t fb = volume_free();
        // With 1 GiB to keep, growth needs at least 1040 MiB free. A negative result from the
        // query does not stop it.
        int now_full = fb >= 0 && (uint64_t)fb < reserve + (uint64_t)kRoomStep;
        if (now_full != full)
            rt_log(now_full ? "mem: spill file stops growing: %lld MiB free on its volume (keeps %llu MiB free)"
                            : "mem: spill file grows again: %lld MiB free on its volume (keeps %llu MiB free)",
                   (long long)(fb >> 20), (unsigned long long)(reserve >> 20));
        full = now_full;
        if (!full)
            room = kRoomStep;
    }
    // The second test stops before the counter wraps to 0, which would read as no slot.
    if (full || nslots + 1 == 0)
        return 0;
    room -= (int64_t)MEM_PAGE;
    return ++nslots;
}

// Gives the pages back untouched after a failed attempt. Slots already handed out stay with their
// pages for the next try.
void undo(uint64_t a, uint64_t n)
{
    if (!plat_mem_protect(a, n, 2))
        rt_fatal("memory: undoing a spill at %#llx failed", (unsigned long long)a);
    memset(mem_trapped_tab + (a >> 12), 0, n >> 12);
}

// One stretch of untrapped read-write pages; the bytes spilled.
uint64_t spill_stretch(uint64_t a, uint64_t n)
{
    // The trap bytes go in before the protection, so a write that faults on the now read-only
    // pages already finds them marked.
    memset(mem_trapped_tab + (a >> 12), TRAP_SPILL, n >> 12);
    uint64_t w = 0;
    if (!plat_mem_protect(a, n, 1)) {
        memset(mem_trapped_tab + (a >> 12), 0, n >> 12);
        return 0;
    }
    // A page with an unreported write, or no answer from the watch, cancels the spill: resetting
    // the watch below would lose that report. Checking after the protection leaves no gap for a
    // new write.
    if (plat_mem_written(a, n, &w, 1, 0) != 0) {
        undo(a, n);
        return 0;
    }
    uint64_t np = n >> 12, i0 = a >> 12;
    int64_t zeros = 0;
    for (uint64_t k = 0; k < np; k++) {
        uint64_t p = a + (k << 12);
        if (zero_page((const uint8_t*)p)) {
            slot[i0 + k] = 0;
            zeros++;
        } else if (!slot[i0 + k] && !(slot[i0 + k] = new_slot())) {
            undo(a, n);
            return 0;
        }
    }
    for (uint64_t k = 0; k < np;) {
        uint32_t s = slot[i0 + k];
        if (!s) {
            k++;
            continue;
        }
        uint64_t j = k + 1;
        // Joins neighbouring slots into one write. Slots 5, 6, 7, 0, 9 give three pages at offset
        // 0x4000, a skipped zero page, then one page at 0x8000.
        while (j < np && j - k < 4096 && slot[i0 + j] == s + (j - k))
            j++;
        uint32_t bytes = (uint32_t)((j - k) << 12);
        if (plat_file_pwrite(file, (const void*)(a + (k << 12)), bytes, (uint64_t)(s - 1) << 12) != bytes) {
            undo(a, n);
            return 0;
        }
        k = j;
    }
    // The memory is discarded only after every write to the file succeeded in full.
    if (!plat_mem_protect(a, n, 0) || !plat_mem_drop(a, n))
        rt_fatal("memory: spilling %#llx+%#llx failed", (unsigned long long)a, (unsigned long long)n);
    // Discarding the pages is the runtime's doing, not a write of the game's:
    // re-arm the watch over them (a stretch never leaves its 2 MiB step).
    uint64_t seen[512];
    plat_mem_written(a, n, seen, 512, 1);
    mem_nspilled += (int64_t)np;
    counts[0] += (int64_t)np;
    counts[1] += zeros;
    return n;
}

} // namespace

// Keeps the pointer, not a copy, and takes effect only if set before mem_spill_on makes its
// decision.
void mem_test_spill_dir(const char* dir) { g_test_dir = dir; }
void mem_test_spill_free(int64_t (*free_bytes)(void)) { g_test_free = free_bytes; }

int mem_spill_on(void)
{
    int v = __atomic_load_n(&on, __ATOMIC_ACQUIRE);
    if (v >= 0)
        return v;
    plat_mutex_lock(&frz_lock);
    if (on >= 0) {
        plat_mutex_unlock(&frz_lock);
        return on;
    }
    plat_mutex_unlock(&frz_lock);
    int r = 0;
    // The capture reads its switch from the environment alone.
    const char* cap = plat_env("QELT_CAPTURE");
    uint64_t w = 0;
    const RtGuestLayout* L = mem_layout();
    char dir[2048] = "";
    if (!rt_knob("MEM_SPILL", "1")) {
        r = 0;
    } else if (cap && *cap && strcmp(cap, "0") != 0) {
        rt_log("mem: QELT_MEM_SPILL is off while capturing (QELT_CAPTURE)");
    } else if (!L->pool || plat_mem_written(L->heap.base, MEM_PAGE, &w, 1, 0) == ~0ull) {
        rt_log("mem: QELT_MEM_SPILL is off without a write watch (texture checks would read it all back)");
    } else {
        int have_dir = 0;
        if (g_test_dir) {
            snprintf(dir, sizeof dir, "%s", g_test_dir);
            have_dir = 1;
        } else if (plat_exe_path(dir, sizeof dir)) {
            char* cut = strrchr(dir, '/');
            // Drops the executable's name, so /opt/game/run gives /opt/game; a file directly under
            // the root yields no directory.
            if (cut && cut != dir) {
                *cut = 0;
                have_dir = 1;
            }
        }
        if (mem_trap_init() && have_dir) {
            slot = (uint32_t*)plat_mem_alloc_lazy(MEM_NPAGES * sizeof(uint32_t));
            buf = (uint8_t*)plat_mem_alloc(kFillMax * MEM_PAGE);
            file = slot && buf ? plat_file_scratch(dir) : nullptr;
        }
        if (file) {
            rt_log("mem: spilling pools only the runtime reads to a file in %s (QELT_MEM_SPILL)", dir);
            r = 1;
        } else {
            rt_log("mem: QELT_MEM_SPILL unavailable here (needs the trap map and a scratch file beside the executable)");
        }
    }
    // The release store comes last, so a thread that reads 1 also sees file, slot and buf.
    __atomic_store_n(&on, r, __ATOMIC_RELEASE);
    return r;
}

uint64_t mem_spill(uint64_t lo, uint64_t hi)
{
    if (!mem_spill_on())
        return 0;
    // Rounds inwards to whole pages: 0x1001 to 0x4fff spills only 0x2000 to 0x4000.
    lo = (lo + MEM_PAGE - 1) & ~(MEM_PAGE - 1);
    hi &= ~(MEM_PAGE - 1);
    if (hi <= lo || !mem_watched(lo, hi - lo))
        return 0;
    uint64_t total = 0;
    for (uint64_t s = lo; s < hi;) {
        // Steps end on block boundaries: with 2 MiB blocks, 0x3ff000 to 0x700000 splits at
        // 0x400000 and 0x600000. The lock is released between steps, so other threads wait for one
        // step at most.
        uint64_t e = (s & ~(MEM_BLOCK - 1)) + MEM_BLOCK;
        if (e > hi)
            e = hi;
        plat_mutex_lock(&frz_lock);
        uint64_t t0 = plat_now_ns();
        mem_thaw_range_locked(s, e - s, 2);
        for (uint64_t p = s, end; p < e; p = end) {
            int st = plat_mem_state(p, e, &end);
            if (end <= p)
                break;
            if (st != 2)
                continue;
            // Splits the run around trapped pages, which include those already spilled.
            for (uint64_t q = p; q < end;) {
                if (trap_byte(q)) {
                    q += MEM_PAGE;
                    continue;
                }
                uint64_t r = q + MEM_PAGE;
                while (r < end && !trap_byte(r))
                    r += MEM_PAGE;
                total += spill_stretch(q, r - q);
                q = r;
            }
        }
        int64_t held = (int64_t)(plat_now_ns() - t0);
        if (held > hold_max_ns)
            hold_max_ns = held;
        plat_mutex_unlock(&frz_lock);
        s = e;
    }
    return total;
}

void mem_spill_fill_locked(uint64_t addr, int why)
{
    uint64_t a = addr & ~(MEM_PAGE - 1);
    int n = 0;
    // Takes up to 64 adjoining spilled pages. If another thread has already filled this page, its
    // trap byte is clear and nothing is done.
    while (n < kFillMax && a + ((uint64_t)n << 12) < MEM_TOP && trap_byte(a + ((uint64_t)n << 12)) == TRAP_SPILL)
        n++;
    if (!n)
        return;
    uint64_t i0 = a >> 12;
    for (int k = 0; k < n;) {
        uint32_t s = slot ? slot[i0 + k] : 0;
        // An all-zero page has nothing to read back; its discarded memory has to read as zero.
        if (!s) {
            k++;
            continue;
        }
        int j = k + 1;
        while (j < n && slot[i0 + j] == s + (uint32_t)(j - k))
            j++;
        uint32_t bytes = (uint32_t)(j - k) << 12;
        uint64_t p = a + ((uint64_t)k << 12);
        // The data goes in while the pages are still closed to the guest, so no thread can see a
        // half-filled page.
        if (plat_file_pread(file, buf, bytes, (uint64_t)(s - 1) << 12) != bytes || !plat_mem_poke(p, buf, bytes))
            rt_fatal("memory: filling the spilled page %#llx failed", (unsigned long long)p);
        k = j;
    }
    uint64_t n_bytes = (uint64_t)n << 12, pages[kFillMax];
    // These writes are the runtime's own: the watch must not report them.
    plat_mem_written(a, n_bytes, pages, kFillMax, 1);
    if (!plat_mem_protect(a, n_bytes, 2))
        rt_fatal("memory: giving back the spilled pages %#llx+%#llx failed", (unsigned long long)a,
                 (unsigned long long)n_bytes);
    memset(mem_trapped_tab + i0, 0, (size_t)n);
    mem_nspilled -= n;
    counts[why == 1 ? 2 : 3] += n;
}

void mem_spill_reserve(uint64_t bytes)
{
    plat_mutex_lock(&frz_lock);
    reserve = bytes;
    // Forces the next new slot to check the volume against the new reserve.
    room = 0;
    plat_mutex_unlock(&frz_lock);
}

int64_t mem_spill_pages(void) { return __atomic_load_n(&mem_nspilled, __ATOMIC_RELAXED); }

// out[0] is the number of pages spilled now; the four running totals follow in the order of
// counts.
void mem_spill_stats(int64_t out[5])
{
    plat_mutex_lock(&frz_lock);
    out[0] = mem_nspilled;
    for (int i = 0; i < 4; i++)
        out[i + 1] = counts[i];
    plat_mutex_unlock(&frz_lock);
}

int64_t mem_spill_hold_max_us(void)
{
    plat_mutex_lock(&frz_lock);
    int64_t v = hold_max_ns / 1000;
    // Reading restarts the measurement, so each call gives the longest hold since the previous
    // one.
    hold_max_ns = 0;
    plat_mutex_unlock(&frz_lock);
    return v;
}

// The early-read watch: guest pages a submission's GPU work writes stay
// inaccessible until touched; a guest read of bytes the GPU has not produced
// yet waits for the writing submission.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem_internal.h"

// Takes access away from pages that GPU submissions write and decides, at the guest's first touch,
// whether it has to wait. mem_early_gpu_wrote records the 64-byte pieces written and
// mem_early_watch traps the pages, both by fence number; the fault comes back through
// mem_early_release_locked, which reopens the page and names a fence or 0, and mem_early_wait then
// waits outside frz_lock. mem_early_on reserves the tables and has to say yes before they are
// used. Traps change under frz_lock, piece masks under wm_lock, dry-mode events under ev_lock;
// mem_early_log prints and restarts the counters.
int mem_fence_early;
uint64_t mem_early_rel;
int64_t mem_early_pages;

namespace {

// Pieces written by the two newest fences of a page, newest at index 0: bit k stands for bytes k *
// 64 to k * 64 + 63.
struct WMask {
    uint64_t f[2], m[2];
};

int g_on = -1;
int g_setting = 3;
// One word for each page: fence from bit 8 up, kind in bits 4 to 7, access to give back in bits 0
// to 3. Fence 5, kind 1 and restore 15 make 0x51f.
uint64_t* meta;
// Pieces written by the submissions recorded so far; bits are added, not taken away.
uint64_t* gpu_wrote;
// The newest fence to write each page, and in prevf the one before it.
uint64_t* lastf;
uint64_t* prevf;
WMask* wmask;
PlatMutex wm_lock;
MemFenceDoneFn f_done;
MemFenceWaitFn f_wait;
MemFenceQueuedFn f_queued;

int g_diff;     // QELT_EARLY_READ_DRY=diff: waits compare the page's bytes around them
int g_dry_set;  // QELT_EARLY_READ_DRY set and not "0": fills and write-backs are checked
uint64_t g_frame;

// Interval counters, reset by mem_early_log (under frz_lock except the waits).
int64_t kind_n[6][4];  // early reads, early writes, late touches, the runtime's own
int64_t waits, wait_ns, range_skips, pieces[4];
int64_t waits_ab[2], wait_ns_ab[2];
uint64_t n_timeouts, n_refused;
int slow_logs;

// Early reads of the interval by guest threads whose writer was pending.
struct RingEntry {
    uint64_t addr, site;
};
constexpr uint32_t kRing = 65536;
// Filled once for each interval: with kRing entries in it, further reads are left out until
// mem_early_log empties it.
RingEntry* ring;
uint32_t nring;

struct Site {
    uint64_t pc, n;
};
Site rt_sites[8];  // the runtime's own touches
int nrt_sites;

struct FirstRead {
    uint64_t page, writer, done, frame, site;
    int kind;
};
FirstRead firsts[12];
int nfirsts;

// Dry-mode events: counted always, a few kept for the log.
struct Event {
    int kind;
    uint64_t frame, addr, writer, done, site;
    uint8_t bytes[16];
    uint64_t guest[4];  // link register, then return addresses of the frame chain
    int nguest;
};
PlatMutex ev_lock;
Event evs[64];
int nevs;
int64_t ev_n[3];
int ev_kept[3];
const char* const ev_name[3] = {"wait skipped", "fill while its writer runs", "write-back while its writer runs"};

// The current wait of this thread.
struct WaitRec {
    uint64_t page, site, done, writer, frame, addr;
    int compare;
};
thread_local int gpu_locks;  // submission or completion locks this thread holds
// Set by mem_early_release_locked and read by mem_early_wait on the same thread, as frz_lock is
// given up between the two.
thread_local WaitRec wq;
PlatMutex cmp_lock;
uint8_t cmp_before[4096], cmp_after[4096];

const char* const kind_name[6] = {"counter", "copy", "texture to buffer", "clear", "storage buffer", "uniform update"};

// Knob value 1 is on; 2 is on only while rt_ab() is 1, 3 only while it is 0.
int knob_on(const char* name, const char* def)
{
    int k = rt_knob(name, def);
    return k == 1 || (k == 2 && rt_ab() == 1) || (k == 3 && rt_ab() == 0);
}

// Bits of the 64-byte pieces that a to end touches in this page, partly touched ones included.
// From page + 0x50 to page + 0x100 first is 1 and last 3, giving 0xe.
uint64_t piece_mask(uint64_t page, uint64_t a, uint64_t end)
{
    uint64_t lo = a > page ? a - page : 0, hi = end < page + MEM_PAGE ? end - page : MEM_PAGE;
    if (hi <= lo)
        return 0;
    uint64_t first = lo >> 6, last = (hi - 1) >> 6;
    // A shift by 64 is undefined, hence the case for piece 63.
    return (last == 63 ? ~0ull : ((1ull << (last + 1)) - 1)) & ~((1ull << first) - 1);
}

uint64_t done_now(void) { return f_done ? f_done() : 0; }

// The touching site: the faulting pc, or the return address on the stack when
// the pc lies outside the executable's 4 GiB.
uint64_t fault_site(void)
{
    uint64_t exe = plat_exe_base(), pc = plat_fault_pc;
    return pc - exe < (4ull << 30) ? pc : plat_fault_ret;
}

uint64_t exe_off(uint64_t site) { return site - plat_exe_base(); }

// A full table still counts the sites it holds; new ones are dropped.
void add_site(Site* t, int* n, int max, uint64_t pc)
{
    for (int i = 0; i < *n; i++)
        if (t[i].pc == pc) {
            t[i].n++;
            return;
        }
    if (*n < max)
        t[(*n)++] = {pc, 1};
}

// " exe+%#llx x%llu" for each site.
void sites_text(const Site* t, int n, char* out, size_t size)
{
    size_t k = 0;
    out[0] = 0;
    // snprintf returns the length it wanted, so k can pass size after a cut; the loop test stops
    // there.
    for (int i = 0; i < n && k < size; i++)
        k += (size_t)snprintf(out + k, size - k, " exe+%#llx x%llu", (unsigned long long)exe_off(t[i].pc),
                              (unsigned long long)t[i].n);
}

// Whether submission `fence` writes the page, as far as the page tables and the
// submit masks tell.
int writes_page(uint64_t page, uint64_t fence)
{
    uint64_t i = page >> 12, bits = 0;
    if (lastf[i] == fence || prevf[i] == fence)
        return 1;
    return mem_early_sub_bits(page, fence, &bits) && bits;
}

// Whether the writer `fence` writes the piece of the page: 1 yes, 0 no, -1 unknown;
// *at_submit = 1 when the submit masks answered.
int writes_piece(uint64_t page, uint64_t fence, uint64_t bit, int* at_submit)
{
    uint64_t bits = 0;
    *at_submit = 0;
    if (mem_early_sub_bits(page, fence, &bits)) {
        *at_submit = 1;
        return (bits & bit) != 0;
    }
    if (!wmask)
        return -1;
    plat_mutex_lock(&wm_lock);
    const WMask& w = wmask[page >> 12];
    // A fence that is neither of the two kept is unknown, not unwritten.
    int r = w.f[0] == fence ? (w.m[0] & bit) != 0 : w.f[1] == fence ? (w.m[1] & bit) != 0 : -1;
    plat_mutex_unlock(&wm_lock);
    return r;
}

void restore_locked(uint64_t page)
{
    uint64_t m = meta[page >> 12];
    int prot = (int)(m & 15);
    // 15 is settled now rather than at the watch, as the block may have been thawed since:
    // read-only if still frozen, else read-write.
    if (prot == 15)
        prot = mem_frozen_block(page & ~(MEM_BLOCK - 1)) ? 1 : 2;
    if (!plat_mem_protect(page, MEM_PAGE, prot))
        rt_fatal("memory: early-read watch: page %#llx kept no access", (unsigned long long)page);
    trap_set(page, 0);
    mem_early_pages--;
}

} // namespace

void mem_early_ev_note(int kind, uint64_t addr, uint64_t writer, uint64_t done, uint64_t site)
{
    if (kind < 0 || kind > 2)
        return;
    Event e{};
    e.kind = kind, e.frame = __atomic_load_n(&g_frame, __ATOMIC_RELAXED), e.addr = addr, e.writer = writer;
    e.done = done, e.site = site;
    if (!plat_mem_peek(e.bytes, addr, 16))
        memset(e.bytes, 0, 16);
    if (Cpu* c = mem_guest_cpu()) {
        e.guest[e.nguest++] = c->x[30];
        uint64_t fp = c->x[29], prev = 0;
        // Walks AArch64 frame records, x29 pointing at the previous frame pointer and a return
        // address. Frames must lie at rising, 8-byte aligned addresses, so a damaged or looping
        // chain ends the walk, at the latest with 4 entries.
        while (e.nguest < 4 && fp && !(fp & 7) && fp > prev) {
            uint64_t fr[2];
            if (!plat_mem_read(fp, fr, sizeof fr))
                break;
            e.guest[e.nguest++] = fr[1];
            prev = fp;
            fp = fr[0];
        }
    }
    plat_mutex_lock(&ev_lock);
    ev_n[kind]++;
    // evs is emptied by mem_early_ev_log, ev_kept by mem_early_ev_counts, so a kind keeps up to
    // 133 events between two counts, and all kinds together 64 between two logs. ev_n counts the
    // rest as well.
    if (nevs < 64 && ev_kept[kind] < 133) {
        evs[nevs++] = e;
        ev_kept[kind]++;
    }
    plat_mutex_unlock(&ev_lock);
}

void mem_early_ev_counts(int64_t out[3])
{
    plat_mutex_lock(&ev_lock);
    for (int k = 0; k < 3; k++) {
        out[k] = ev_n[k];
        ev_n[k] = 0;
        ev_kept[k] = 0;
    }
    plat_mutex_unlock(&ev_lock);
}

void mem_early_ev_log(void)
{
    Event copy[64];
    // Copied out first, so threads noting events don't wait for the formatting and logging.
    plat_mutex_lock(&ev_lock);
    int n = nevs;
    memcpy(copy, evs, sizeof(Event) * (size_t)n);
    nevs = 0;
    plat_mutex_unlock(&ev_lock);
    for (int k = 0; k < n; k++) {
        const Event& e = copy[k];
        char g[4][160];
        for (int j = 0; j < 4; j++) {
            if (j < e.nguest)
                ldr_describe(e.guest[j], g[j], sizeof g[j]);
            else
                snprintf(g[j], sizeof g[j], "-");
        }
        const uint8_t* b = e.bytes;
        rt_log("mem: early %s at frame %llu: %#llx, writer %llu (GPU at %llu), by exe+%#llx, guest %s < %s < %s < %s; "
               "bytes %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x %02x%02x%02x%02x",
               ev_name[e.kind], (unsigned long long)e.frame, (unsigned long long)e.addr, (unsigned long long)e.writer,
               (unsigned long long)e.done, (unsigned long long)exe_off(e.site), g[0], g[1], g[2], g[3], b[0], b[1],
               b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
}

// The next fence to finish, done + 1, stands for the running submission; if it writes the page,
// the fill is noted. A site is given only for why 1, as other fills come from no fault.
void mem_early_filled_locked(uint64_t page, int why)
{
    if (!g_dry_set || __atomic_load_n(&g_on, __ATOMIC_ACQUIRE) != 1)
        return;
    uint64_t done = done_now();
    if (writes_page(page, done + 1))
        mem_early_ev_note(1, page, done + 1, done, why == 1 ? fault_site() : 0);
}

void mem_early_wb_check(uint64_t a, uint64_t n, uint64_t fence)
{
    if (!g_dry_set || !n || a >= MEM_TOP || !mem_early_on())
        return;
    // Looks at the first fence after both the write-back's own and the finished ones: fence 7 with
    // done 5 checks 8.
    uint64_t done = done_now(), next = (fence > done ? fence : done) + 1;
    uint64_t end = a + n > MEM_TOP || a + n < a ? MEM_TOP : a + n;
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < end; p += MEM_PAGE)
        if (writes_page(p, next)) {
            mem_early_ev_note(2, p > a ? p : a, next, done, (uint64_t)__builtin_return_address(0));
            return;
        }
}

int mem_early_inflight(uint64_t a)
{
    if (!mem_early_on() || a >= MEM_TOP || trap_byte(a) != TRAP_EARLY)
        return 0;
    return (meta[a >> 12] >> 8) > done_now();
}

void mem_gpu_lock_enter(void) { gpu_locks++; }
void mem_gpu_lock_leave(void) { gpu_locks--; }
uint64_t mem_early_timeouts(void) { return __atomic_load_n(&n_timeouts, __ATOMIC_RELAXED); }
uint64_t mem_early_refused(void) { return __atomic_load_n(&n_refused, __ATOMIC_RELAXED); }

// Reads the settings and reserves the tables on the first call; the answer is 0 for setting 0,
// without read traps or without memory.
int mem_early_on(void)
{
    int v = __atomic_load_n(&g_on, __ATOMIC_ACQUIRE);
    if (v >= 0)
        return v;
    const char* s = cfg_get("QELT_EARLY_READ");
    int set = 3;
    if (s && *s) {
        char* end = nullptr;
        long l = strtol(s, &end, 10);
        if (*end || l < 0 || l > 3)
            rt_log("mem: QELT_EARLY_READ=%s is not 0-3: %d", s, 3);
        else
            set = (int)l;
    }
    g_setting = set;
    const char* dry = cfg_get("QELT_EARLY_READ_DRY");
    g_diff = dry && strcmp(dry, "diff") == 0;
    g_dry_set = dry && *dry && strcmp(dry, "0") != 0;
    int r = 0;
    if (set && mem_watch_init()) {
        meta = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        gpu_wrote = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        lastf = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        prevf = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        wmask = (WMask*)plat_mem_alloc_lazy(MEM_NPAGES * sizeof(WMask));
        ring = (RingEntry*)plat_mem_alloc_lazy(kRing * sizeof(RingEntry));
        if (!meta || !gpu_wrote || !lastf || !prevf || !wmask || !ring) {
            rt_log("mem: early-read watch off: its page tables could not be reserved");
        } else {
            rt_log("mem: early-read watch on (QELT_EARLY_READ=%d): what a submit's GPU work writes is watched until "
                   "touched%s",
                   set, set == 2   ? "; an early read of bytes the GPU writes waits for that submit"
                        : set == 3 ? "; an early read waits for the previous submit writing them"
                                   : "");
            r = 1;
        }
    }
    // Last and with release order, so a thread that loads 1 sees the table pointers.
    __atomic_store_n(&g_on, r, __ATOMIC_RELEASE);
    return r;
}

int mem_early_waits(void) { return mem_early_on() && g_setting >= 2; }

void mem_early_set_done(MemFenceDoneFn done, MemFenceWaitFn wait, MemFenceQueuedFn queued)
{
    f_done = done, f_wait = wait, f_queued = queued;
}

// Needs mem_early_gpu_wrote for the same bytes first: at settings 2 and 3 a page without recorded
// pieces is left open, as a read there would have nothing to wait for.
void mem_early_watch(uint64_t a, uint64_t n, uint64_t fence, int kind)
{
    if (!n || !mem_early_on() || !mem_watched(a, n))
        return;
    uint64_t done = g_setting == 3 && f_done && knob_on("EARLY_READ_SKIP", "1") ? f_done() : 0;
    plat_mutex_lock(&frz_lock);
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < a + n; p += MEM_PAGE) {
        uint64_t i = p >> 12;
        // Done before the skips below, so the writer history moves on even for pages not trapped.
        // One fence watching a page twice moves it once: after 7, 8 and 8 prevf is 7.
        if (lastf[i] != fence) {
            prevf[i] = lastf[i];
            lastf[i] = fence;
        }
        // A read would wait for the previous writer, and that one is done. With mem_fence_early
        // the newest may be waited for too, so the page is still trapped.
        if (done && prevf[i] <= done && !mem_fence_early)
            continue;
        uint8_t b = trap_byte(p);
        // The page still owes bytes from a read trap, and its single table byte can't hold two
        // kinds.
        if (b == TRAP_READ)
            continue;
        if (b == TRAP_SPILL)
            mem_spill_fill_locked(p, 2);
        else if (b == TRAP_BASE)
            mem_base_fill_locked(p);
        if (g_setting >= 2 && !gpu_wrote[i])
            continue;
        if (trap_byte(p) == TRAP_EARLY) {
            // Already watched: the fence moves on, while the kind and the access to restore stay
            // from the first watch, since the page's state now would only show no access.
            meta[i] = (fence << 8) | (meta[i] & 0xff);
            continue;
        }
        uint64_t end;
        int st = plat_mem_state(p, p + MEM_PAGE, &end);
        if (st != 1 && st != 2)
            continue;
        // Read-only because of a freeze is stored as 15 too, to be judged at release; 1 is for
        // pages read-only on their own.
        int restore = st == 2 || mem_frozen_block(p & ~(MEM_BLOCK - 1)) ? 15 : 1;
        trap_set(p, TRAP_EARLY);
        meta[i] = (fence << 8) | ((uint64_t)(kind & 15) << 4) | (uint64_t)restore;
        if (!plat_mem_protect(p, MEM_PAGE, 0))
            trap_set(p, 0);
        else
            mem_early_pages++;
    }
    plat_mutex_unlock(&frz_lock);
}

// Fence 0 adds to gpu_wrote but leaves the masks of the two writers alone.
void mem_early_gpu_wrote(uint64_t a, uint64_t n, uint64_t fence)
{
    if (!n || a >= MEM_TOP || !mem_early_on())
        return;
    uint64_t end = a + n > MEM_TOP || a + n < a ? MEM_TOP : a + n;
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < end; p += MEM_PAGE) {
        uint64_t m = piece_mask(p, a, end), i = p >> 12;
        __atomic_fetch_or(&gpu_wrote[i], m, __ATOMIC_RELAXED);
        if (!fence)
            continue;
        plat_mutex_lock(&wm_lock);
        WMask& w = wmask[i];
        // Fences {7, 5} become {9, 7} for fence 9; 7 gains bits in place, and a fence below 7 is
        // ignored.
        if (fence == w.f[0]) {
            w.m[0] |= m;
        } else if (fence > w.f[0]) {
            w.f[1] = w.f[0], w.m[1] = w.m[0];
            w.f[0] = fence, w.m[0] = m;
        }
        plat_mutex_unlock(&wm_lock);
    }
}

// Returns the fence the touching thread should wait for after frz_lock is given up, or 0. With
// access 0 the page is just reopened: no count, no wait.
uint64_t mem_early_release_locked(uint64_t a, int access)
{
    uint64_t page = a & ~(MEM_PAGE - 1), i = page >> 12;
    if (trap_byte(page) != TRAP_EARLY)
        return 0;
    // Access comes back whatever is decided below; the word in meta stays and can still be read.
    restore_locked(page);
    if (!access)
        return 0;
    uint64_t m = meta[i];
    int kind = (int)((m >> 4) & 15);
    if (kind > 5)
        return 0;
    uint64_t done = done_now(), writer = m >> 8;
    int guest = mem_guest_cpu() != nullptr, write = plat_fault_write;
    uint64_t site = fault_site();
    // A touch after the writer finished counts as late even if it is a write; a thread that isn't
    // a guest's goes to slot 3 before all that.
    int slot = !guest ? 3 : done >= writer ? 2 : write ? 1 : 0;
    kind_n[kind][slot]++;
    if (!guest) {
        add_site(rt_sites, &nrt_sites, 8, site);
    } else if (slot == 0) {
        if (ring && nring < kRing)
            ring[nring++] = {a, site};
        if (nfirsts < 12)
            firsts[nfirsts++] = {page, writer, done, __atomic_load_n(&g_frame, __ATOMIC_RELAXED), site, kind};
    }
    // Offset 0x1c8 lies in piece 7.
    uint64_t bit = 1ull << ((a & (MEM_PAGE - 1)) >> 6);
    // Only a guest read of a recorded piece, with its writer pending, can wait.
    if (!guest || write || g_setting < 2 || done >= writer || !(gpu_wrote[i] & bit))
        return 0;
    wq = {page, site, done, writer, __atomic_load_n(&g_frame, __ATOMIC_RELAXED), a, 0};
    uint64_t fence = writer;
    if (g_setting == 3) {
        // Setting 3 waits for the writer before the newest: with prevf 41 and lastf 42 it is 41
        // while done is 40, none once done is 41.
        fence = prevf[i] > done ? prevf[i] : 0;
        // With mem_fence_early the newest writer is waited for instead, once mem_early_rel has
        // reached its fence.
        if (mem_fence_early && lastf[i] > done && mem_early_rel >= lastf[i])
            fence = lastf[i];
        if (fence) {
            int at_submit = 0, w = writes_piece(page, fence, bit, &at_submit);
            pieces[w < 0 ? 2 : w ? 0 : 1]++;
            pieces[3] += at_submit;
            // Only a certain no skips the wait; an unknown piece waits.
            if (w == 0 && knob_on("EARLY_READ_RANGE", "1"))
                return 0;
        }
    }
    if (!fence)
        return 0;
    // Dry mode notes the wait and lets the read go on; the diff form really waits and compares.
    if (!g_diff && knob_on("EARLY_READ_DRY", "0")) {
        mem_early_ev_note(0, a, fence, done, site);
        return 0;
    }
    wq.compare = g_diff;
    return fence;
}

void mem_early_wait(uint64_t fence)
{
    // A thread that holds a submission or completion lock would wait for work
    // that needs that lock to complete: never wait there.
    if (gpu_locks > 0) {
        uint64_t k = __atomic_fetch_add(&n_refused, 1, __ATOMIC_RELAXED);
        if (k < 4)
            rt_log("memory: early-read wait for fence %llu refused: this thread holds a GPU submission or "
                   "completion lock",
                   (unsigned long long)fence);
        return;
    }
    WaitRec w = wq;
    // One comparison at a time, because the two buffers are shared; a thread that doesn't get
    // cmp_lock waits without comparing.
    bool cmp = w.compare && plat_mutex_trylock(&cmp_lock);
    if (cmp && !plat_mem_peek(cmp_before, w.page, MEM_PAGE)) {
        plat_mutex_unlock(&cmp_lock);
        cmp = false;
    }
    uint64_t t0 = plat_now_ns(), published = 0;
    // A part wait that succeeds replaces the wait for the whole fence. When comparing, the
    // snapshot is taken again after it and the fence is awaited as well, so the log shows what
    // changed after the part.
    int part = mem_early_part_wait(w.page, fence, f_done, f_wait);
    if (part && cmp) {
        if (!plat_mem_peek(cmp_before, w.page, MEM_PAGE))
            memset(cmp_before, 0, MEM_PAGE);
        published = mem_early_part_gpu(w.page, fence);
    }
    // A wait that fails is counted, and the read goes on with what is there.
    if ((!part || cmp) && f_wait && !f_wait(fence, 500000000))
        __atomic_fetch_add(&n_timeouts, 1, __ATOMIC_RELAXED);
    uint64_t ns = plat_now_ns() - t0;
    int ab = rt_ab() == 1;
    __atomic_fetch_add(&waits, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&wait_ns, (int64_t)ns, __ATOMIC_RELAXED);
    __atomic_fetch_add(&waits_ab[ab], 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&wait_ns_ab[ab], (int64_t)ns, __ATOMIC_RELAXED);
    if (cmp) {
        if (!plat_mem_peek(cmp_after, w.page, MEM_PAGE))
            memcpy(cmp_after, cmp_before, MEM_PAGE);
        int changed = 0, first = -1, last = -1;
        for (int k = 0; k < (int)MEM_PAGE; k++)
            if (cmp_before[k] != cmp_after[k]) {
                changed++;
                last = k;
                if (first < 0)
                    first = k;
            }
        uint64_t line = w.addr & ~15ull;
        const uint8_t* b = cmp_before + (line - w.page);
        const uint8_t* c = cmp_after + (line - w.page);
        rt_log("mem: early-read wait at frame %llu for fence %llu (published %llu) changed %d bytes of page %#llx "
               "(offsets %#x-%#x); at %#llx %s %02x%02x%02x%02x %02x%02x%02x%02x, with it "
               "%02x%02x%02x%02x %02x%02x%02x%02x",
               (unsigned long long)w.frame, (unsigned long long)fence, (unsigned long long)published, changed,
               (unsigned long long)w.page, first < 0 ? 0 : first, last < 0 ? 0 : last, (unsigned long long)line,
               part ? "after the part (QELT_EARLY_PART)" : "without the wait", b[0], b[1], b[2], b[3], b[4], b[5],
               b[6], b[7], c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
        plat_mutex_unlock(&cmp_lock);
    }
    // Logs waits over 1 ms, for the first 60 of the run.
    if (ns > 1000000 && __atomic_fetch_add(&slow_logs, 1, __ATOMIC_RELAXED) < 60)
        rt_log("mem: early-read wait %.1f ms at frame %llu: page %#llx for fence %llu (GPU at %llu, its newest writer "
               "%llu), by exe+%#llx",
               ns / 1e6, (unsigned long long)w.frame, (unsigned long long)w.page, (unsigned long long)fence,
               (unsigned long long)done_now(), (unsigned long long)(lastf ? lastf[w.page >> 12] : 0),
               (unsigned long long)exe_off(w.site));
}

// Opens watched pages ahead of a touch when none of the pending writers a read could wait for
// writes a piece of the range, which spares that read its fault.
void mem_early_invalidate(uint64_t a, uint64_t n)
{
    if (g_setting != 3 || !mem_early_on() || !wmask || !knob_on("EARLY_READ_RANGE", "1") || !n ||
        !mem_watched(a, n) || !f_done)
        return;
    uint64_t done = f_done();
    plat_mutex_lock(&frz_lock);
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < a + n; p += MEM_PAGE) {
        uint64_t i = p >> 12;
        if (trap_byte(p) != TRAP_EARLY)
            continue;
        uint64_t ws[2] = {prevf[i] > done ? prevf[i] : 0, mem_fence_early && lastf[i] > done ? lastf[i] : 0};
        if (!ws[0] && !ws[1])
            continue;
        uint64_t inv = piece_mask(p, a, a + n);
        bool keep = false;
        for (uint64_t w : ws) {
            if (!w || keep)
                continue;
            uint64_t bits = 0;
            int known = mem_early_sub_bits(p, w, &bits);
            if (!known) {
                // wm_lock is taken while frz_lock is held, as in writes_piece; keep that order.
                plat_mutex_lock(&wm_lock);
                const WMask& m = wmask[i];
                known = m.f[0] == w || m.f[1] == w;
                bits = m.f[0] == w ? m.m[0] : m.m[1];
                plat_mutex_unlock(&wm_lock);
            }
            // A writer whose pieces are unknown keeps the trap.
            keep = !known || (bits & inv);
        }
        if (!keep) {
            restore_locked(p);
            range_skips++;
        }
    }
    plat_mutex_unlock(&frz_lock);
}

// Copies without ending the early watch: early-trapped stretches are peeked, the others go through
// memcpy, whose faults resolve other trap kinds.
void mem_copy_out(uint8_t* dst, uint64_t a, uint64_t n)
{
    if (!mem_trapped_tab || !mem_early_pages || !mem_watched(a, n)) {
        memcpy(dst, (const void*)a, n);
        return;
    }
    for (uint64_t p = a; p < a + n;) {
        uint64_t e = (p & ~(MEM_PAGE - 1)) + MEM_PAGE;
        bool w = trap_byte(p) == TRAP_EARLY;
        while (e < a + n && (trap_byte(e) == TRAP_EARLY) == w)
            e += MEM_PAGE;
        if (e > a + n)
            e = a + n;
        if (!w || !plat_mem_peek(dst + (p - a), p, e - p))
            memcpy(dst + (p - a), (const void*)p, e - p);
        p = e;
    }
}

void mem_early_log(uint64_t frame)
{
    if (!mem_early_on())
        return;
    __atomic_store_n(&g_frame, frame, __ATOMIC_RELAXED);
    mem_early_ev_log();
    // Events are logged at each call, the rest at every 600th frame.
    if (frame % 600 != 0)
        return;
    int64_t evc[3];
    mem_early_ev_counts(evc);
    plat_mutex_lock(&frz_lock);
    char kinds[512] = "";
    size_t k = 0;
    for (int i = 0; i < 6; i++)
        if ((kind_n[i][0] || kind_n[i][1] || kind_n[i][2] || kind_n[i][3]) && k < sizeof kinds)
            k += (size_t)snprintf(kinds + k, sizeof kinds - k, "; %s %lld early reads %lld early writes %lld late %lld runtime",
                                  kind_name[i], (long long)kind_n[i][0], (long long)kind_n[i][1],
                                  (long long)kind_n[i][2], (long long)kind_n[i][3]);
    rt_log("mem: early reads at frame %llu (%lld pages watched now)%s; waits %lld, %.1f ms in all; released by an "
           "invalidate of other bytes %lld; the waited writer writes the piece read %lld, not %lld, unknown %lld "
           "(known at its submit %lld); %s %lld, %s %lld, %s %lld",
           (unsigned long long)frame, (long long)mem_early_pages, k ? kinds : ": none", (long long)waits,
           wait_ns / 1e6, (long long)range_skips, (long long)pieces[0], (long long)pieces[1], (long long)pieces[2],
           (long long)pieces[3], ev_name[0], (long long)evc[0], ev_name[1], (long long)evc[1], ev_name[2],
           (long long)evc[2]);
    const char* ab = plat_env("QELT_AB");
    if (ab && *ab)
        rt_log("mem: early-read waits by QELT_AB block: A %lld, %.1f ms; B %lld, %.1f ms", (long long)waits_ab[0],
               wait_ns_ab[0] / 1e6, (long long)waits_ab[1], wait_ns_ab[1] / 1e6);

    // The ring: reads of bytes the GPU writes, and of other bytes in its pages.
    uint32_t hit = 0, other = 0;
    Site sites[8];
    int nsites = 0;
    // Sorted by what gpu_wrote holds now, so pieces recorded after the read count too.
    for (uint32_t r = 0; r < nring; r++) {
        uint64_t i = ring[r].addr >> 12, bit = 1ull << ((ring[r].addr & (MEM_PAGE - 1)) >> 6);
        if (gpu_wrote[i] & bit) {
            hit++;
            add_site(sites, &nsites, 8, ring[r].site);
        } else if (gpu_wrote[i]) {
            other++;
        }
    }
    char st[400];
    sites_text(sites, nsites, st, sizeof st);
    rt_log("mem: early reads of bytes the GPU writes: %u of %u (%u more of other bytes in pages it writes)%s%s", hit,
           nring, other, nsites ? ", by" : "", st);
    if (nrt_sites) {
        sites_text(rt_sites, nrt_sites, st, sizeof st);
        rt_log("mem: early-read watch: the runtime's touches by%s", st);
    }
    for (int i = 0; i < nfirsts; i++)
        rt_log("mem: early read: page %#llx (%s) at frame %llu, fence %llu, GPU at %llu, by exe+%#llx",
               (unsigned long long)firsts[i].page, kind_name[firsts[i].kind], (unsigned long long)firsts[i].frame,
               (unsigned long long)firsts[i].writer, (unsigned long long)firsts[i].done,
               (unsigned long long)exe_off(firsts[i].site));

    // Restarted under the same lock hold as the printing, so no touch counted under frz_lock in
    // between is lost.
    memset(kind_n, 0, sizeof kind_n);
    waits = wait_ns = range_skips = 0;
    memset(waits_ab, 0, sizeof waits_ab);
    memset(wait_ns_ab, 0, sizeof wait_ns_ab);
    memset(pieces, 0, sizeof pieces);
    nring = 0;
    nrt_sites = 0;
    nfirsts = 0;
    plat_mutex_unlock(&frz_lock);
}

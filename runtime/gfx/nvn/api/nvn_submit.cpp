// Submission preparation: numbers each submission, marks its recording copies
// used, completes the deferred ops (handles read at submit, indirect argument
// snapshots, timestamp reports, event ops), and collects the guest ranges the
// submission's GPU work writes for the early-read watch.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"

// Walks the recordings of one submission before they reach the back end, filling in data that must
// be read at submit and gathering what the submission writes. nvn_submit_prepare works on the
// copies in place, while the async form first swaps in clones where needed; both reset the
// nvn_sub_ globals, take a number, mark the copies and run resolve_deferred. During that walk the
// nvn_subw_ functions track bindings and collect written ranges, which nvn_subw_commit passes on
// with a fence. The globals and the collector S are unlocked and describe one submission at a
// time.
NVN_LINKED(nvn_submit);

// Totals for the current submission. nvn_sub_events keeps counting past NVN_SUB_EVENTS, while the
// array below stops filling, so a reader must compare the two before indexing.
uint32_t nvn_sub_waits, nvn_sub_events, nvn_sub_reports, nvn_sub_sp_reports;
volatile uint32_t* nvn_sub_event_val[NVN_SUB_EVENTS];
const void* nvn_sub_evop[NVN_SUB_EVOPS];
// Number of ops in nvn_sub_evop, or -1 when they did not fit and the list is incomplete.
int32_t nvn_sub_nevop;
NvnEarlyDst nvn_sub_dst[NVN_SUB_DST];
int32_t nvn_sub_ndst;

namespace {

constexpr int k_call_depth = 16;

int early_watch;
uint64_t def_reads, def_changed;
uint64_t last_stamp, last_tick;
bool have_stamp;
std::atomic<uint64_t> dst_dropped{0};
uint8_t once_dst, once_report;

// Subtracting the base first keeps the sum from wrapping for ranges that do not wrap themselves.
// With base 0x1000 and size 0x100, 16 bytes at 0x10F0 just fit and 17 do not.
bool in_region(const RtRange& r, uint64_t a, uint64_t n) { return r.size && a >= r.base && a - r.base + n <= r.size; }

// Records a guest range for the early-read watch; kind tells which sort of op writes it. Null,
// empty and GPU-window ranges are skipped.
void note_dst(uint64_t addr, uint64_t size, int kind)
{
    if (!addr || !size || nvn_in_gpu_window(addr))
        return;
    if (nvn_sub_ndst >= NVN_SUB_DST) {
        // A dropped range is a page the watch does not protect: count it and say so once.
        uint64_t n = dst_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        if (__atomic_exchange_n(&once_dst, 1, __ATOMIC_RELAXED) == 0)
            rt_log("nvn: a submission writes more than %d guest ranges: the early-read watch does not see the rest "
                   "(%llu dropped so far)",
                   NVN_SUB_DST, (unsigned long long)n);
        return;
    }
    nvn_sub_dst[nvn_sub_ndst++] = {addr, size, kind, 0};
}

void evop_add(const void* op)
{
    if (nvn_sub_nevop < 0)
        return;
    if (nvn_sub_nevop == NVN_SUB_EVOPS) {
        // -1 sticks until the next prepare_begin, so a partial list is not mistaken for a full
        // one.
        nvn_sub_nevop = -1;
        return;
    }
    nvn_sub_evop[nvn_sub_nevop++] = op;
}

// Writes a zero counter and a timestamp straight into guest memory, then announces the write with
// nvn_guest_written.
void write_report(uint64_t addr)
{
    if (!nvn_guest_range_ok(addr, 16)) {
        if (__atomic_exchange_n(&once_report, 1, __ATOMIC_RELAXED) == 0)
            rt_log("nvn: counter report at %#llx lies in no CPU-visible memory pool: not written",
                   (unsigned long long)addr);
        return;
    }
    uint64_t now = rt_ticks(), stamp = now;
    // In mode 2, reports that follow closely get evenly spaced stamps: after a stamp of 1000 at
    // tick 1000, a report at tick 5000 gets 1031. last_tick keeps the real time, so the gap is
    // measured between reports and not between invented stamps.
    if (nvn_report_at_submit() == 2 && have_stamp && now - last_tick < 250000)
        stamp = last_stamp + 31;
    last_stamp = stamp, last_tick = now, have_stamp = true;
    const NVNcounterData d{0, stamp};
    memcpy((void*)addr, &d, sizeof d);
    nvn_guest_written(addr, 16);
}

}  // namespace

void nvn_sub_early_op(uint32_t opn, const void* payload)
{
    const uint8_t* pl = (const uint8_t*)payload;
    switch (opn) {
    case OP_REPORT_COUNTER: {
        const p_report_counter* p = (const p_report_counter*)pl;
        // Other reports are written by the CPU in write_report during this same preparation, so no
        // later GPU write is left to watch for.
        if (p->type == 1 || nvn_report_at_submit() == 0)
            note_dst(p->addr, 16, 0);
        break;
    }
    case OP_COPY_B2B: {
        const p_copy_b2b* p = (const p_copy_b2b*)pl;
        note_dst(p->dst, p->size, 1);
        break;
    }
    case OP_UPDATE_UB: {
        const p_update_ub* p = (const p_update_ub*)pl;
        note_dst(p->dst, p->size, 5);
        break;
    }
    case OP_BIND_SSBO: {
        const p_bind_buf* p = (const p_bind_buf*)pl;
        // A binding may span a large buffer, so no more than its first 64 KiB is noted.
        note_dst(p->addr, p->size < 65536 ? p->size : 65536, 4);
        break;
    }
    case OP_COPY_T2B: {
        const p_copy_b2t* p = (const p_copy_b2t*)pl;
        uint64_t d = p->r.depth > 1 ? (uint64_t)p->r.depth : 1;
        uint64_t w = p->r.width > 0 ? (uint64_t)p->r.width : 0, h = p->r.height > 0 ? (uint64_t)p->r.height : 0;
        // Each factor is below 2^31: cap after every product so that a huge
        // region cannot wrap to a small (or zero) range.
        const uint64_t cap = 4ull << 20;
        // Assumes 16 bytes per texel: 256 x 256 gives 1 MiB, and a depth of 8 would make 8 MiB,
        // which is cut to 4 MiB. The buffer side of this payload is src, although this op writes
        // to it.
        uint64_t n = w * h;
        n = n > cap ? cap : n * 16;
        n = n > cap ? cap : n * d;
        note_dst(p->src, n < cap ? n : cap, 2);
        break;
    }
    case OP_CLEAR_BUF: {
        const p_clear_buf* p = (const p_clear_buf*)pl;
        note_dst(p->addr, p->size, 3);
        break;
    }
    default:
        break;
    }
}

namespace {

bool subw_walking(void);

// Clears what the previous submission left behind. It has to run before the first op is walked,
// because the counters and lists are only added to.
void prepare_begin(void)
{
    nvn_sub_waits = nvn_sub_events = nvn_sub_reports = nvn_sub_sp_reports = 0;
    nvn_sub_nevop = 0;
    nvn_sub_ndst = 0;
    // The watch needs the guest address space; without it nothing is watched.
    early_watch = mem_layout()->pool ? mem_early_on() : 0;
    nvn_subw_begin();
}

}  // namespace

uint64_t nvn_sub_dst_dropped(void) { return dst_dropped.load(std::memory_order_relaxed); }

// Nonzero when the CPU may access the range directly. A size of 0 is tested as one byte. A pool
// that contains the range decides alone; otherwise the range must lie within one region of the
// guest layout.
int nvn_guest_range_ok(uint64_t addr, uint64_t size)
{
    if (!addr || nvn_in_gpu_window(addr) || nvn_in_gpu_window(addr + (size ? size - 1 : 0)))
        return 0;
    // Refuses ranges that wrap past the top of the address space, which in_region relies on.
    if (addr + size < addr)
        return 0;
    if (const pool_t* p = nvn_pool_find(addr, size ? size : 1))
        return p->mem && !nvn_in_gpu_window((uint64_t)p->mem);
    const RtGuestLayout* L = mem_layout();
    if (!L->pool)
        return 0;
    return in_region(L->heap, addr, size) || in_region(L->aslr, addr, size) || in_region(L->alias, addr, size) ||
           in_region(L->stack, addr, size);
}

// 0 leaves timestamp reports to the fence, 1 writes them at the submit, 2 also evens out their
// spacing. Mode 2 comes only from the exact setting "2"; other values are reduced to 0 or 1.
int nvn_report_at_submit(void)
{
    static std::atomic<int> mode{-1};
    int m = mode.load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    const char* s = cfg_get("QELT_REPORT_AT_SUBMIT");
    m = s && strcmp(s, "2") == 0 ? 2 : rt_knob("REPORT_AT_SUBMIT", "1") != 0;
    int expected = -1;
    if (mode.compare_exchange_strong(expected, m))
        rt_log("nvn: timestamp reports written %s (QELT_REPORT_AT_SUBMIT=%d)", m ? "at the submit" : "at the fence", m);
    // Reloaded so that a thread that lost the exchange returns the winner's mode.
    return mode.load(std::memory_order_acquire);
}

// Completes one op in place. Returns 1 if its payload is rewritten from guest memory, even when
// the values turn out the same, and 0 if the op is only counted or skipped. The async path uses
// the sum to decide whether a copy needs cloning next time.
int resolve_submit_op(uint8_t* op, uint32_t opn, int census)
{
    uint8_t* pl = op + 8;
    switch (opn) {
    case OP_SIGNAL_EVENT:
        if (nvn_sub_events < NVN_SUB_EVENTS)
            nvn_sub_event_val[nvn_sub_events] = ((const p_signal_event*)pl)->val;
        nvn_sub_events++;
        evop_add(op);
        return 0;
    case OP_WAIT_EVENT:
        nvn_sub_waits++;
        evop_add(op);
        return 0;
    case OP_REPORT_COUNTER: {
        const p_report_counter* p = (const p_report_counter*)pl;
        if (p->type == 1) {
            nvn_sub_sp_reports++;
            return 0;
        }
        nvn_sub_reports++;
        if (nvn_report_at_submit() != 0 && p->addr && !nvn_in_gpu_window(p->addr))
            write_report(p->addr);
        return 0;
    }
    case OP_BIND_TEX:
    case OP_BIND_SAMP:
    case OP_BIND_IMG: {
        p_bind_handles* p = (p_bind_handles*)pl;
        // 32 is the size of the local array below, so the limit also protects that copy.
        if (!p->src || p->n < 1 || p->n > 32)
            return 0;
        const uint64_t* src = (const uint64_t*)(uintptr_t)p->src;
        // The slower path compares old and new handles, to count how many deferred binds really
        // changed.
        if (census || (rt_trace & RT_TRACE_GFX)) {
            uint64_t h[32];
            memcpy(h, src, 8ull * p->n);
            def_reads++;
            // Still 1 although nothing changed: the next submit may read different handles, so the
            // copy has to stay marked as rewritten.
            if (memcmp(h, p->h, 8ull * p->n) == 0)
                return 1;
            def_changed++;
            if ((rt_trace & RT_TRACE_GFX) && def_changed <= 6)
                rt_log("nvn: deferred bind read new handles at submit: stage %d slot %d, %#llx at record -> %#llx",
                       p->stage, p->first, (unsigned long long)p->h[0], (unsigned long long)h[0]);
            memcpy(p->h, h, 8ull * p->n);
            return 1;
        }
        memcpy(p->h, src, 8ull * p->n);
        return 1;
    }
    case OP_DRAW_IDX_IND: {
        p_draw_idx_ind* p = (p_draw_idx_ind*)pl;
        // A negative itype means no index buffer, whose indirect arguments are 4 words; indexed
        // draws have 5.
        uint64_t n = p->itype < 0 ? 16 : 20;
        if (p->count || !p->ind || (p->ind & 3) || !nvn_guest_range_ok(p->ind, n))
            return 0;
        // Freezes the arguments as they are at submit, so later guest writes do not affect the
        // snapshot. Draws with a count buffer, a misaligned address or unreadable memory are left
        // without one.
        memcpy(p->snap, (const void*)p->ind, n);
        p->snapped = 1;
        return 1;
    }
    default:
        return 0;
    }
}

// Completes the deferred ops of a recording and returns how many were rewritten. The stored offset
// list is used only when nothing else needs to see every op; the write collector, the early-read
// watch and the sequence census all force the full walk.
uint64_t resolve_deferred(uint64_t handle, int depth)
{
    uint32_t nd = 0;
    const bool seq = nvn_rs_on() != 0;  // wants every op
    const uint32_t* dl =
        depth == 0 && !subw_walking() && !early_watch && !seq ? cmd_copy_def_list(handle, &nd) : nullptr;
    if (dl) {
        uint64_t r = 0;
        for (uint32_t i = 0; i < nd; i++) {
            // Offsets count from the BEGIN op, so the same list serves a clone at another address.
            uint8_t* op = (uint8_t*)handle + dl[i];
            r += resolve_submit_op(op, ((const op_hdr*)op)->op, nvn_rc_on());
        }
        return r;
    }
    uint64_t rewrote = 0;
    uint8_t* at = (uint8_t*)handle;
    for (;;) {
        const op_hdr* h = (const op_hdr*)at;
        // A size below 8 would stall or misalign the walk, and an op out of range would index the
        // deferred mask wrongly.
        if (h->size < 8 || (h->size & 7) || h->op >= OP_COUNT)
            rt_fatal("nvn: corrupt recording at %p while resolving deferred binds (op %u size %u)", (void*)at, h->op,
                     h->size);
        if (h->op == OP_END)
            return rewrote;
        // The observers see the op before resolve_submit_op changes its payload.
        if (early_watch)
            nvn_sub_early_op(h->op, at + 8);
        nvn_subw_op(h->op, at + 8);
        if (seq)
            nvn_rs_op(at);
        if ((NVN_OP_DEFERRED >> h->op) & 1)
            rewrote += resolve_submit_op(at, h->op, nvn_rc_on());
        if (h->op == OP_JUMP) {
            // Continues in the target and does not come back; the END found there finishes this
            // level.
            at = (uint8_t*)((const p_jump*)(at + 8))->target;
            continue;
        }
        if (h->op == OP_CALL) {
            // Bounds the recursion, so recordings that call each other in a circle end in a clear
            // error instead of a stack overflow.
            if (depth >= k_call_depth)
                rt_fatal("nvn: deferred bind resolution: call depth over 16");
            rewrote += resolve_deferred(((const p_jump*)(at + 8))->target, depth + 1);
        }
        at += h->size;
    }
}

namespace {
// The recording censuses at each submission: the deferred binds it resolved
// since reads and changed were taken, and its recordings by their handles.
void census_submit(const uint64_t* handles, int n, uint64_t reads, uint64_t changed)
{
    if (nvn_rs_on())
        nvn_rs_end();
    if (!nvn_rc_on())
        return;
    nvn_rc_def(def_reads - reads, def_changed - changed);
    nvn_rc_submit(handles, n);
    nvn_rf_submit();
}
}  // namespace

void nvn_submit_prepare(const uint64_t* handles, int n)
{
    // Synchronous form: the handles are used as they are. They are all touched before the first is
    // walked, so a dead handle is fatal before its memory is read.
    prepare_begin();
    uint64_t now = cmd_submit_next();
    for (int i = 0; i < n; i++)
        cmd_copy_touch(handles[i], now, "QueueSubmitCommands");
    uint64_t reads = def_reads, changed = def_changed;
    for (int i = 0; i < n; i++)
        resolve_deferred(handles[i], 0);
    census_submit(handles, n, reads, changed);
}

void nvn_submit_prepare_async(const uint64_t* handles, uint64_t* out, int n)
{
    prepare_begin();
    uint64_t now = cmd_submit_next();
    // Must come before resolving, which writes into the ops; an older submission may still be
    // replaying the originals. The resolution then works on out.
    cmd_copies_claim_async(handles, out, n, now);
    uint64_t reads = def_reads, changed = def_changed;
    for (int i = 0; i < n; i++) {
        uint64_t r = resolve_deferred(out[i], 0);
        // A clone serves this submission alone, so the result is remembered only on an original.
        if (out[i] == handles[i])
            cmd_copy_set_deferred(out[i], r != 0);
    }
    census_submit(handles, n, reads, changed);
}

// ---- guest ranges a submission writes -----------------------------------------------------
uint32_t nvn_subw_align;

namespace {

constexpr int k_pw = 16384;

// What is known about the buffers one program writes, keyed by its serial. present has a bit per
// stage plus 0x100 once the stages are known. In w[stage], bits 0 to 15 are written storage
// buffers, 16 to 31 written uniform slots, bit 32 makes the writes unknown, and bit 63 says the
// word was published.
struct ProgW {
    std::atomic<uint64_t> serial;
    uint32_t present;
    uint64_t w[8];
};
ProgW* pw;
PlatMutex pw_lock;

// Bindings of one queue as seen in this submission. The set masks separate a slot bound here,
// perhaps to null, from one whose binding dates from an earlier submit and is unknown.
struct SubBinds {
    uint64_t queue, serial;
    int32_t prog_set;
    uint16_t ssbo_set[8];
    uint16_t ubo_set;
    p_bind_buf ssbo[8][16];
    p_bind_buf ubo[16];
};

const char* const k_reasons[5] = {"program not translated yet", "bind from another submit",
                                  "texture-to-buffer copy", "storage buffer without a size", "too many ranges"};

ProgW* pw_table(void)
{
    // Allocated on first use. The release store pairs with this acquire load, so a thread that
    // sees the pointer also sees zeroed entries; the lock keeps two threads from allocating.
    ProgW* t = __atomic_load_n(&pw, __ATOMIC_ACQUIRE);
    if (t)
        return t;
    plat_mutex_lock(&pw_lock);
    if (!(t = pw)) {
        t = (ProgW*)calloc(k_pw, sizeof(ProgW));
        if (!t)
            rt_fatal("nvn: out of memory (program writes)");
        __atomic_store_n(&pw, t, __ATOMIC_RELEASE);
    }
    plat_mutex_unlock(&pw_lock);
    return t;
}

// Finds a program's slot, or claims one if add is set. Entries are not removed, so a lookup may
// stop at the first empty slot. Serial 0 marks an empty slot and is not accepted as a key.
ProgW* pw_find(uint64_t serial, bool add)
{
    if (!serial)
        return nullptr;
    ProgW* t = add ? pw_table() : __atomic_load_n(&pw, __ATOMIC_ACQUIRE);
    if (!t)
        return nullptr;
    // Keeps the top 14 bits of the product, which covers exactly the 16384 slots. After 64
    // occupied slots the search gives up, and the program's writes simply count as unknown.
    uint32_t home = (uint32_t)((serial * 0x9e3779b97f4a7c15ull) >> 50);
    for (int i = 0; i < 64; i++) {
        ProgW* e = &t[(home + i) % k_pw];
        uint64_t s = e->serial.load(std::memory_order_acquire);
        if (s == serial)
            return e;
        if (s == 0) {
            if (!add)
                return nullptr;
            uint64_t expected = 0;
            // Losing the race is fine if the winner stored this same serial; otherwise the probe
            // moves on.
            if (e->serial.compare_exchange_strong(expected, serial) || expected == serial)
                return e;
        }
    }
    return nullptr;
}

// Collector for the current submission: ranges gathered so far, and the walker that finds them,
// which is allocated once and reused.
struct Collect {
    int32_t on, n;
    MemSubRange r[1024];
    NvnSubw* w;
};
Collect S;
uint64_t n_sub, n_known, n_unk[5];

bool subw_walking(void) { return S.on != 0; }

}  // namespace

// State of one walk. b points at the bindings of the current queue in q, and other tells the sink
// whether the range comes from a direct op (1) or a shader (0). unknown holds 0 or a reason from 1
// to 5.
struct NvnSubw {
    int32_t unknown;
    int32_t nq;
    uint32_t other;
    SubBinds q[4];
    SubBinds* b;
    NvnSubwSink sink;
    void* u;
};

namespace {

void set_reason(NvnSubw* w, int r)
{
    // The first reason is kept, since it is what ended the walk.
    if (!w->unknown)
        w->unknown = r;
}

void report_range(NvnSubw* w, uint64_t addr, uint64_t size)
{
    // Widens the range down to the alignment, which must be a power of two: with 256, address
    // 0x1234 and size 0x100 become 0x1200 and 0x134, so the end stays where it was. Values below 5
    // turn this off.
    uint32_t a = nvn_subw_align >= 5 ? nvn_subw_align : 0;
    uint64_t m = a ? addr & (a - 1) : 0;
    uint64_t start = addr - m;
    if (!start || nvn_in_gpu_window(start))
        return;
    w->sink(w->u, start, size + m, w->other);
}

// Reports the buffers the bound program may write in the stages of mask. Anything that cannot be
// determined sets a reason, and the whole submission then counts as unknown.
void report_prog(NvnSubw* w, uint32_t mask)
{
    SubBinds* b = w->b;
    if (!b->prog_set) {
        set_reason(w, 2);
        return;
    }
    // A null program was bound, so the draw writes nothing through shaders.
    if (!b->serial)
        return;
    const ProgW* e = pw_find(b->serial, false);
    // The shader side publishes the words from its own thread: atomic loads
    // pair with the release stores of nvn_progw_present and nvn_progw_stage.
    const uint32_t present = e ? __atomic_load_n(&e->present, __ATOMIC_ACQUIRE) : 0;
    if (!(present & 0x100)) {
        set_reason(w, 1);
        return;
    }
    for (int s = 0; s < 8 && !w->unknown; s++) {
        if (!((mask & present) >> s & 1))
            continue;
        uint64_t word = __atomic_load_n(&e->w[s], __ATOMIC_ACQUIRE);
        if (!(word >> 63) || (word >> 32 & 1)) {
            set_reason(w, 1);
            return;
        }
        for (int k = 0; k < 16; k++) {
            if (!(word >> k & 1))
                continue;
            if (!(b->ssbo_set[s] >> k & 1)) {
                set_reason(w, 2);
                return;
            }
            const p_bind_buf& bb = b->ssbo[s][k];
            // A null binding has nowhere to write; a real address without a size leaves the extent
            // unknown.
            if (!bb.addr)
                continue;
            if (!bb.size) {
                set_reason(w, 4);
                continue;
            }
            report_range(w, bb.addr, bb.size);
        }
        for (int k = 0; k < 16; k++) {
            if (!(word >> (16 + k) & 1))
                continue;
            if (!(b->ubo_set >> k & 1)) {
                set_reason(w, 2);
                return;
            }
            const p_bind_buf& bb = b->ubo[k];
            if (!bb.addr)
                continue;
            if (!bb.size) {
                set_reason(w, 4);
                continue;
            }
            report_range(w, bb.addr, bb.size);
        }
    }
}

void direct(NvnSubw* w, uint64_t addr, uint64_t size)
{
    if (addr && size && !nvn_in_gpu_window(addr))
        w->sink(w->u, addr, size, w->other);
}

void collect(void*, uint64_t addr, uint64_t size, uint32_t)
{
    // Looks back over the last 16 ranges only, which catches repeated draws cheaply. An older
    // duplicate just uses up another entry.
    int lo = S.n > 16 ? S.n - 16 : 0;
    for (int i = lo; i < S.n; i++)
        if (S.r[i].addr == addr && S.r[i].size == size)
            return;
    if (S.n >= 1024) {
        set_reason(S.w, 5);
        return;
    }
    S.r[S.n++] = {addr, size};
}

}  // namespace

void nvn_progw_present(uint64_t serial, uint32_t stages)
{
    // The 0x100 flag makes a program without stages differ from one that has not been reported.
    if (ProgW* e = pw_find(serial, true))
        __atomic_store_n(&e->present, (stages & 0xff) | 0x100, __ATOMIC_RELEASE);
}

void nvn_progw_stage(uint64_t serial, int stage, uint64_t bits)
{
    if (stage < 0 || stage > 7)
        return;
    // Bit 63 marks the word as published, so a stage that writes nothing does not look like one
    // still missing.
    if (ProgW* e = pw_find(serial, true))
        __atomic_store_n(&e->w[stage], bits | (1ull << 63), __ATOMIC_RELEASE);
}

NvnSubw* nvn_subw_new(NvnSubwSink sink, void* u)
{
    NvnSubw* w = (NvnSubw*)calloc(1, sizeof(NvnSubw));
    if (!w)
        rt_fatal("nvn: out of memory (submit writes)");
    w->sink = sink, w->u = u;
    nvn_subw_walk_begin(w);
    return w;
}

// Starts a walk with one empty set of bindings whose queue id is 0. The other sets are cleared
// when a queue first needs them.
void nvn_subw_walk_begin(NvnSubw* w)
{
    w->unknown = 0, w->nq = 1, w->other = 0;
    memset(&w->q[0], 0, sizeof w->q[0]);
    w->b = &w->q[0];
}

// Feeds one op to the walk in recording order: binds update the current queue's state, draws and
// dispatches report through it, and copies, clears and reports go straight to the sink. Once a
// reason is set the remaining ops are ignored.
void nvn_subw_walk_op(NvnSubw* w, uint32_t op, const void* payload)
{
    if (w->unknown)
        return;
    SubBinds* b = w->b;
    w->other = 1;
    switch (op) {
    case OP_BIND_PROGRAM: {
        w->other = 0;
        const prog_t* p = (const prog_t*)((const p_bind_program*)payload)->prog;
        b->serial = p ? p->serial : 0;
        b->prog_set = 1;
        break;
    }
    case OP_BIND_UBO: {
        w->other = 0;
        const p_bind_buf* p = (const p_bind_buf*)payload;
        // Uniform bindings are kept for stage 5 alone, the stage that dispatches select with mask
        // 0x20.
        if (p->stage == 5 && p->index >= 0 && p->index < 16)
            b->ubo[p->index] = *p, b->ubo_set |= 1u << p->index;
        break;
    }
    case OP_BIND_SSBO: {
        w->other = 0;
        const p_bind_buf* p = (const p_bind_buf*)payload;
        if (p->stage >= 0 && p->stage < 8 && p->index >= 0 && p->index < 16)
            b->ssbo[p->stage][p->index] = *p, b->ssbo_set[p->stage] |= 1u << p->index;
        break;
    }
    case OP_DRAW:
    case OP_DRAW_IDX:
    case OP_DRAW_IDX_IND:
    case OP_DRAW_MESH:
        w->other = 0;
        // 0xDF is every stage bit except bit 5, which belongs to dispatches.
        report_prog(w, 0xDF);
        break;
    case OP_DISPATCH:
    case OP_DISPATCH_IND:
        w->other = 0;
        report_prog(w, 0x20);
        break;
    case OP_QUEUE: {
        w->other = 0;
        uint64_t id = ((const p_queue*)payload)->id;
        for (int i = 0; i < w->nq; i++)
            if (w->q[i].queue == id) {
                w->b = &w->q[i];
                return;
            }
        // The first queue named takes over the starting set, so bindings made before it still
        // count. A fifth distinct queue finds no free set and makes the writes unknown.
        if (w->nq == 1 && w->q[0].queue == 0) {
            w->q[0].queue = id;
            w->b = &w->q[0];
        } else if (w->nq < 4) {
            SubBinds* nb = &w->q[w->nq++];
            memset(nb, 0, sizeof *nb);
            nb->queue = id;
            w->b = nb;
        } else {
            set_reason(w, 2);
        }
        break;
    }
    case OP_REPORT_COUNTER: {
        const p_report_counter* p = (const p_report_counter*)payload;
        direct(w, p->addr, 16);
        break;
    }
    case OP_COPY_B2B: {
        const p_copy_b2b* p = (const p_copy_b2b*)payload;
        direct(w, p->dst, p->size);
        break;
    }
    case OP_UPDATE_UB: {
        const p_update_ub* p = (const p_update_ub*)payload;
        direct(w, p->dst, p->size);
        break;
    }
    case OP_CLEAR_BUF: {
        const p_clear_buf* p = (const p_clear_buf*)payload;
        direct(w, p->addr, p->size);
        break;
    }
    case OP_COPY_T2B:
        set_reason(w, 3);
        break;
    default:
        break;
    }
}

int nvn_subw_walk_unknown(const NvnSubw* w) { return w->unknown; }

int nvn_subw_on(void) { return mem_layout()->pool ? mem_early_sub_mode() : 0; }

// Called from prepare_begin. When collecting is off it still empties the range list, so no ranges
// carry over.
void nvn_subw_begin(void)
{
    S.on = nvn_subw_on() != 0;
    if (S.on && !S.w)
        S.w = nvn_subw_new(collect, nullptr);
    S.n = 0;
    if (S.w)
        nvn_subw_walk_begin(S.w);
}

void nvn_subw_op(uint32_t op, const void* payload)
{
    if (S.on)
        nvn_subw_walk_op(S.w, op, payload);
}

// Ends the collection that nvn_subw_begin started. The ranges are handed over with the fence only
// if the walk found them all; an incomplete list is counted under its reason and dropped.
void nvn_subw_commit(uint64_t fence)
{
    if (!S.on)
        return;
    n_sub++;
    int r = S.w->unknown;
    // Reasons run from 1 to 5, so r - 1 indexes both n_unk and k_reasons.
    if (r)
        n_unk[r - 1]++;
    else {
        n_known++;
        mem_early_sub_wrote(S.r, S.n, fence);
    }
    // Off until the next prepare, so a second commit for the same submission does nothing.
    S.on = 0;
    if (n_sub == 3000) {
        char buf[256];
        int len = 0;
        for (int i = 0; i < 5; i++)
            if (n_unk[i] && len < (int)sizeof buf)
                len += snprintf(buf + len, sizeof buf - len, ", %s %llu", k_reasons[i], (unsigned long long)n_unk[i]);
        rt_log("nvn: submits since the last line: 3000, writes known at the submit for %llu; unknown%s",
               (unsigned long long)n_known, len ? buf : ": none");
        n_sub = n_known = 0;
        memset(n_unk, 0, sizeof n_unk);
    }
}

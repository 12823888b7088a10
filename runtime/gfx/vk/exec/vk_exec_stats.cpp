// Replay statistics: the frame counters and the frame log, the per-frame
// submission log, the textures the GPU wrote in the frame, and the op and
// draw-preparation timing of trace class draw.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

// Gathers counts and times while submissions replay, and turns them into log lines at intervals.
// Recording code adds to counters, the loggers print them as totals or averages, and most counters
// are then cleared so that the next line covers a new span. Frame counters are folded into run
// totals before they are cleared. Counters shared between threads are atomics or sit under
// ct_lock; the other file-wide arrays have no lock and rely on their callers not to overlap. The
// flags in rt_trace and a few knobs decide which lines appear.
VkExecFrame vk_exec_frame_all;
// The run's totals of the counters the frame log resets, for the flight recorder.
static std::atomic<uint64_t> work_total[7];
// Each thread starts out pointing at the shared frame. A thread that counts into a VkExecFrame of
// its own has its counts reach the frame log only through vk_exec_frame_add.
constinit thread_local VkExecFrame* vk_exec_frame_cur = &vk_exec_frame_all;
uint64_t vk_exec_presented;

namespace {

// Written targets of the frame (trace class gfx).
struct FrameWritten {
    // The target's t->mem as a number; it is the sole key of the table, and count says how often
    // that memory was noted in the frame.
    uint64_t addr;
    uint32_t w, h, format, count;
};
// Room for 64 distinct addresses a frame. Once full, new addresses are dropped without a message,
// while those already listed go on counting.
FrameWritten fw[64];
int nfw;

// Ops refused by reason over the run (any recording thread), and the totals
// at the last frame log (the replay thread).
std::atomic<uint64_t> refused[REFUSE_N];
uint64_t refused_logged[REFUSE_N];

// Reads n[0] to n[3], so the wording here has to follow the numeric order of the refusal reasons.
void refused_text(char* out, size_t size, const uint64_t* n)
{
    snprintf(out, size,
             "copies wrapping %llu leaving their pool %llu, dispatches over the group counts %llu, index conversions "
             "over their pool range %llu",
             (unsigned long long)n[0], (unsigned long long)n[1], (unsigned long long)n[2], (unsigned long long)n[3]);
}

// The frame's submission log (trace class perf).
struct SubLog {
    // after_ms runs from the previous present to the start of recording; rec_ms is the length of
    // the recording itself.
    float after_ms, rec_ms;
    uint32_t draws, tid;
};
SubLog sublog[48];
int nsublog;
int sublog_on;
uint64_t sublog_t0;

}  // namespace

void vk_exec_refuse(int why)
{
    // why is used as an index unchecked, so it must lie in 0 to REFUSE_N - 1. Relaxed order is
    // enough because the counts publish no other data.
    refused[why].fetch_add(1, std::memory_order_relaxed);
}

void vk_exec_refused_run(uint64_t out[REFUSE_N])
{
    // The entries are loaded one after another, so refusals made meanwhile on other threads may
    // show in some entries and not in others.
    for (int i = 0; i < REFUSE_N; i++)
        out[i] = refused[i].load(std::memory_order_relaxed);
}

void vk_exec_refused_log(void)
{
    uint64_t n[REFUSE_N], any = 0;
    vk_exec_refused_run(n);
    // OR instead of a sum: the result is nonzero exactly when some count is, and it cannot wrap to
    // zero.
    for (uint64_t v : n)
        any |= v;
    if (!any)
        return;
    char what[192];
    refused_text(what, sizeof what, n);
    rt_log("vk: replay refused over the run: %s", what);
}

void vk_exec_frame_add(const VkExecFrame* f)
{
    // Both structs are walked as flat arrays of 64-bit words, so every field of VkExecFrame must
    // be a 64-bit counter; a narrower or floating-point field would be added wrongly. The
    // additions are plain, so nothing else may change the shared frame during the loop.
    const uint64_t* a = (const uint64_t*)f;
    uint64_t* b = (uint64_t*)&vk_exec_frame_all;
    for (size_t i = 0; i < sizeof(VkExecFrame) / 8; i++)
        b[i] += a[i];
}

void vk_exec_work_counts(uint64_t out[7])
{
    // The order is submits, passes, draws, draws seen, clears, copies, dispatches, as
    // vk_exec_frame_log adds them. The frame still in progress is not included.
    for (int i = 0; i < 7; i++)
        out[i] = work_total[i].load(std::memory_order_relaxed);
}

void vk_exec_frame_written(const tex_t* t)
{
    if (!t || !(rt_trace & RT_TRACE_GFX))
        return;
    uint64_t addr = (uint64_t)(uintptr_t)t->mem;
    // Matching is by address alone: if two textures use the same memory in one frame, the entry
    // keeps the size and format of the first.
    for (int i = 0; i < nfw; i++)
        if (fw[i].addr == addr) {
            fw[i].count++;
            return;
        }
    if (nfw < 64)
        fw[nfw++] = FrameWritten{addr, (uint32_t)t->d.width, (uint32_t)t->d.height, (uint32_t)t->d.format, 1};
}

// Closes a frame: it prints what the traces ask for, adds the counters to the run totals and then
// clears them. A second call for the same frame would find them empty. p may be null, and the
// present then prints as zeros.
void vk_exec_frame_log(const tex_t* p, uint64_t frame)
{
    vk_exec_presented = frame;
    vk_mem_lost_log(frame);
    if (frame % 600 == 0) {
        ph_log();
        vk_texture_storage_census_log();
    }
    if (rt_trace & RT_TRACE_GFX) {
        const VkExecFrame& f = vk_exec_frame_all;
        uint64_t paddr = p ? (uint64_t)(uintptr_t)p->mem : 0;
        int written = 0;
        // The test of p keeps a missing present texture, whose paddr is 0, from matching an entry
        // with address 0.
        for (int i = 0; i < nfw; i++)
            written |= p && fw[i].addr == paddr;
        char targets[464];
        size_t at = 0;
        targets[0] = 0;
        for (int i = 0; i < nfw; i++) {
            char one[96];
            int k = snprintf(one, sizeof one, " %p:%ux%u/%#x*%u", (void*)(uintptr_t)fw[i].addr, fw[i].w, fw[i].h,
                             fw[i].format, fw[i].count);
            // 463 is the size of targets less the terminator. At 440, an entry of 23 characters
            // still fits and one of 24 ends the list, so entries are never cut in the middle.
            if (k < 0 || at + (size_t)k > 463)
                break;
            memcpy(targets + at, one, (size_t)k + 1);
            at += (size_t)k;
        }
        // The block-linear texel count is fetched and zeroed inside the argument list, so it
        // starts anew only when this line is logged. With the trace off it goes on growing.
        rt_log("frame %llu: submits %llu passes %llu draws %llu/%llu clears %llu copies %llu dispatches %llu; "
               "present %p %ux%u/%#x written %d; feedback draws %llu barriers %llu restarts %llu layouts %llu; "
               "depth optimal passes %llu restarts %llu (not: feedback %llu sampled %llu); skips off %llu scissor "
               "%llu program %llu no-vs %llu shader-missing %llu pipe-wait %llu pipe-failed %llu mesh %llu; "
               "CPU-built indices: byte %llu quads %llu line loops %llu, %llu bytes; block-linear texel boxes %llu "
               "bytes; targets%s",
               (unsigned long long)frame, (unsigned long long)f.submits, (unsigned long long)f.passes,
               (unsigned long long)f.draws, (unsigned long long)f.draws_seen, (unsigned long long)f.clears,
               (unsigned long long)f.copies, (unsigned long long)f.dispatches, (void*)(uintptr_t)paddr,
               p ? p->d.width : 0u, p ? p->d.height : 0u, p ? (unsigned)p->d.format : 0u, written,
               (unsigned long long)f.fb_draws, (unsigned long long)f.fb_barriers, (unsigned long long)f.fb_restarts,
               (unsigned long long)f.fb_layouts, (unsigned long long)f.dopt_passes,
               (unsigned long long)f.dopt_restarts, (unsigned long long)f.dopt_fbl,
               (unsigned long long)f.dopt_sampled, (unsigned long long)f.skip[0], (unsigned long long)f.skip[1],
               (unsigned long long)f.skip[2], (unsigned long long)f.skip[3], (unsigned long long)f.skip[4],
               (unsigned long long)f.skip[5], (unsigned long long)f.skip[6], (unsigned long long)f.skip[7],
               (unsigned long long)f.cpu_idx[0], (unsigned long long)f.cpu_idx[1], (unsigned long long)f.cpu_idx[2],
               (unsigned long long)f.cpu_idx_bytes,
               (unsigned long long)nvn_texels_box_bl.exchange(0, std::memory_order_relaxed), targets);
    }
    if (rt_trace & RT_TRACE_GFX) {
        uint64_t now[REFUSE_N], d[REFUSE_N], any = 0;
        vk_exec_refused_run(now);
        for (int i = 0; i < REFUSE_N; i++) {
            // The refusal counters run for the whole process, so the frame's share is a
            // difference: 12 now against 9 at the last log gives 3. With the trace off the old
            // values stay, and the next line covers all frames since.
            d[i] = now[i] - refused_logged[i];
            refused_logged[i] = now[i];
            any |= d[i];
        }
        if (any) {
            char what[192];
            refused_text(what, sizeof what, d);
            rt_log("frame %llu: ops refused: %s", (unsigned long long)frame, what);
        }
    }
    // The run's total of skipped draws, for the end-of-run line.
    uint64_t skipped = 0;
    for (uint64_t n : vk_exec_frame_all.skip)
        skipped += n;
    // Done whatever the trace flags, and before the frame is cleared below.
    if (skipped)
        gfx_counters.draws_skipped.fetch_add(skipped, std::memory_order_relaxed);
    const VkExecFrame& f = vk_exec_frame_all;
    // The order here defines the meaning of the indices that vk_exec_work_counts hands out; change
    // it only together with the readers of that array.
    const uint64_t now[7] = {f.submits, f.passes, f.draws, f.draws_seen, f.clears, f.copies, f.dispatches};
    for (int i = 0; i < 7; i++)
        work_total[i].fetch_add(now[i], std::memory_order_relaxed);
    // Must come after the sums above, which read the frame through a reference. Setting nfw to 0
    // is enough to empty the target table, since entries past nfw are not read.
    vk_exec_frame_all = VkExecFrame{};
    nfw = 0;
}

void vk_exec_sublog_add(uint64_t t0_ns, uint64_t t1_ns, uint32_t draws)
{
    // The log is armed for one interval between presents at a time; submissions past the 48th are
    // left out.
    if (!sublog_on || nsublog >= 48)
        return;
    SubLog& s = sublog[nsublog++];
    s.after_ms = (float)((double)(t0_ns - sublog_t0) / 1e6);
    s.rec_ms = (float)((double)(t1_ns - t0_ns) / 1e6);
    s.draws = draws;
    s.tid = plat_thread_id();
}

// Prints the interval that just ended, then decides whether to collect the next. The call for
// frame 120 arms the log, and the call for frame 121 prints it under number 121 and disarms it.
void vk_exec_present_note(uint64_t frame)
{
    if ((rt_trace & RT_TRACE_PERF) && sublog_on && nsublog > 0) {
        char text[1553];
        size_t at = 0;
        text[0] = 0;
        for (int i = 0; i < nsublog; i++) {
            char one[64];
            // A submission that starts 3.2 ms after the present, records for 1.5 ms and holds 800
            // draws reads " 3.2+1.5/800". The star marks a thread other than the first entry's.
            int k = snprintf(one, sizeof one, " %.1f+%.1f/%u%s", (double)sublog[i].after_ms,
                             (double)sublog[i].rec_ms, sublog[i].draws, sublog[i].tid != sublog[0].tid ? "*" : "");
            if (k < 0 || at + (size_t)k > 1552)
                break;
            memcpy(text + at, one, (size_t)k + 1);
            at += (size_t)k;
        }
        rt_log("perf: frame %llu submissions (ms after the previous present + ms recording / draws; * another "
               "thread):%s",
               (unsigned long long)frame, text);
    }
    nsublog = 0;
    sublog_on = (rt_trace & RT_TRACE_PERF) && frame % 120 == 0;
    // Restarted at each present, armed or not, as the origin for after_ms.
    sublog_t0 = plat_now_ns();
}

// ---- Op and draw-preparation timing (trace class draw) ------------------------------------
namespace {

// Tick and time of the last op-timing log (the first: the process start).
struct OpClock {
    uint64_t t0, ns0;
    OpClock() : t0(__rdtsc()), ns0(plat_now_ns()) {}
};
OpClock op_clock;

// Indexed like pd_tsc: a phase added or moved there needs the same change here. The names in
// kBrPhase belong to br_tsc in the same way and break down the "resources" phase.
const char* const kPdPhase[7] = {"pass and scissor", "shaders",  "feedback",      "pipeline",
                                 "pipeline bind and state", "resources", "vertex buffers"};
const char* const kBrPhase[7] = {"signature", "c0 and support", "uniform blocks", "storage buffers",
                                 "textures",  "null check",     "sets and pushes"};

// Chunk workers' draw timing, added at the end of each chunk (ct_lock).
PlatMutex ct_lock;
uint64_t ct_pd[7], ct_br[7], ct_td[7], ct_n;

// Appends to buf (size bytes, at *at) while it fits; the text stops when full.
void put(char* buf, int size, int* at, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void put(char* buf, int size, int* at, const char* fmt, ...)
{
    if (*at >= size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(buf + *at, (size_t)(size - *at), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, so a cut must be clamped. With size
    // 900, at 890 and k 30, the sum 920 becomes 899, and later calls return at once.
    if (k > 0)
        *at = *at + k < size - 1 ? *at + k : size - 1;
}

// The per-draw text over n draws of the three counter sets.
int timing_fmt(char* buf, int size, double us_per_tick, uint64_t n, const uint64_t pd[7], const uint64_t br[7],
               const uint64_t td[7], int at)
{
    // n must not be 0, as everything below is divided by it; both callers check their draw count
    // first.
    const double d = (double)n;
    for (int i = 0; i < 7; i++)
        put(buf, size, &at, "%s %s %.2f", i ? "," : "", kPdPhase[i], (double)pd[i] * us_per_tick / d);
    put(buf, size, &at, "; resources:");
    for (int i = 0; i < 7; i++)
        put(buf, size, &at, "%s %s %.2f", i ? "," : "", kBrPhase[i], (double)br[i] * us_per_tick / d);
    // td holds counts in 0 to 3 and ticks in 4 to 6. The miss time is divided by the misses, not
    // the draws, hence the check of td[2].
    put(buf, size, &at,
        "; textures per draw: memo hits %.2f (first in the submission %.2f), misses %.2f (%.2f us each), not "
        "memoised %.2f; hit %.3f us, lock %.3f us per draw",
        (double)td[0] / d, (double)td[1] / d, (double)td[2] / d,
        td[2] ? (double)td[4] * us_per_tick / (double)td[2] : 0.0, (double)td[3] / d,
        (double)td[5] * us_per_tick / d, (double)td[6] * us_per_tick / d);
    return at;
}

const char* slot_name(int slot)
{
    // Slots below 52 are op numbers; the five from 52 on are stages of the replay outside any op,
    // so slot 53 reads "(splits)".
    static const char* const tail[5] = {"(start: mirrors, usnap)", "(splits)", "(end of the walk)",
                                        "(draws reused)", "(draws captured)"};
    return slot >= 52 ? tail[slot - 52] : nvn_op_name((uint32_t)slot);
}

}  // namespace

// Writes the text and clears the counters behind it, so a second call in a row returns 0. The
// return value is the length of the text, with 0 meaning nothing to log.
int vk_exec_draw_timing(char* buf, int size, double us_per_tick)
{
    if (size <= 0)
        return 0;
    buf[0] = 0;
    if (!pd_n)
        return 0;
    int at = timing_fmt(buf, size, us_per_tick, pd_n, pd_tsc, br_tsc, td_stat, 0);
    pd_n = 0;
    memset(pd_tsc, 0, sizeof pd_tsc);
    memset(br_tsc, 0, sizeof br_tsc);
    memset(td_stat, 0, sizeof td_stat);
    return at;
}

void vk_exec_draw_timing_chunk(void)
{
    // Without a draw nothing is folded or cleared, so ticks gathered so far wait for the next
    // chunk that has one.
    if (!pd_n)
        return;
    plat_mutex_lock(&ct_lock);
    for (int i = 0; i < 7; i++) {
        ct_pd[i] += pd_tsc[i];
        ct_br[i] += br_tsc[i];
        ct_td[i] += td_stat[i];
    }
    ct_n += pd_n;
    plat_mutex_unlock(&ct_lock);
    // Cleared once folded in, or the next chunk would add the same draws again.
    pd_n = 0;
    memset(pd_tsc, 0, sizeof pd_tsc);
    memset(br_tsc, 0, sizeof br_tsc);
    memset(td_stat, 0, sizeof td_stat);
}

int vk_exec_draw_timing_chunks(char* buf, int size, double us_per_tick)
{
    if (size <= 0)
        return 0;
    buf[0] = 0;
    // Held from the first read to the clearing, so a chunk that ends meanwhile is added afterwards
    // and not wiped unseen.
    plat_mutex_lock(&ct_lock);
    int at = 0;
    if (ct_n) {
        // The phases of the first set add up to the whole preparation time; the resource phases
        // are a part of it and would count twice.
        uint64_t all = 0;
        for (int i = 0; i < 7; i++)
            all += ct_pd[i];
        put(buf, size, &at, " %llu draws, %.2f in all:", (unsigned long long)ct_n,
            (double)all * us_per_tick / (double)ct_n);
        at = timing_fmt(buf, size, us_per_tick, ct_n, ct_pd, ct_br, ct_td, at);
        ct_n = 0;
        memset(ct_pd, 0, sizeof ct_pd);
        memset(ct_br, 0, sizeof ct_br);
        memset(ct_td, 0, sizeof ct_td);
    }
    plat_mutex_unlock(&ct_lock);
    return at;
}

// Returns before touching anything when the draw trace is off. Otherwise it logs the span since
// the last log and starts a new one.
void vk_exec_op_timing_log(void)
{
    if (!(rt_trace & RT_TRACE_DRAW))
        return;
    const uint64_t t1 = __rdtsc(), ns1 = plat_now_ns();
    const double wall_ticks = (double)(t1 - op_clock.t0);
    const double ns = (double)(ns1 - op_clock.ns0);
    // The TSC rate comes from the span itself: 3,000,000,000 ticks in 1,000,000,000 ns give 3000
    // ticks per microsecond. The fallbacks here and in the next line only avoid a division by
    // zero.
    const double ticks_per_us = ns > 0 ? wall_ticks * 1000.0 / ns : 1.0;
    const double us_per_tick = ticks_per_us > 0 ? 1.0 / ticks_per_us : 0.0;

    int order[OP_TIMING_SLOTS];
    for (int i = 0; i < OP_TIMING_SLOTS; i++)
        order[i] = i;
    // Insertion sort of the slot numbers, most ticks first; the strict comparison leaves equal
    // slots in number order.
    for (int i = 1; i < OP_TIMING_SLOTS; i++)
        for (int j = i; j > 0 && op_tsc[order[j]] > op_tsc[order[j - 1]]; j--) {
            int t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    uint64_t all = 0;
    for (int i = 0; i < OP_TIMING_SLOTS; i++)
        all += op_tsc[i];
    if (all && wall_ticks > 0) {
        char list[900];
        int at = 0;
        list[0] = 0;
        // At most ten slots; as the order is descending, the first without ticks ends the list.
        for (int k = 0; k < 10 && op_tsc[order[k]]; k++) {
            int s = order[k];
            put(list, sizeof list, &at, "%s %s %.1f%% (%.2f us x %llu)", k ? ";" : "", slot_name(s),
                100.0 * (double)op_tsc[s] / wall_ticks,
                op_cnt[s] ? (double)op_tsc[s] * us_per_tick / (double)op_cnt[s] : 0.0,
                (unsigned long long)op_cnt[s]);
        }
        rt_log("perf: replay ops, share of the wall clock (%.1f%% in all):%s", 100.0 * (double)all / wall_ticks, list);
    }
    char text[1024];
    if (vk_exec_draw_timing(text, sizeof text, us_per_tick) > 0)
        rt_log("perf: prepare_draw per draw, us:%s", text);
    if (vk_exec_draw_timing_chunks(text, sizeof text, us_per_tick) > 0)
        rt_log("perf: prepare_draw per draw on the chunk threads, us:%s", text);
    memset(op_tsc, 0, sizeof(uint64_t) * OP_TIMING_SLOTS);
    memset(op_cnt, 0, sizeof(uint64_t) * OP_TIMING_SLOTS);
    // The new span starts at the readings taken on entry, so the time spent formatting and logging
    // belongs to the next one.
    op_clock.t0 = t1;
    op_clock.ns0 = ns1;
}

// ---- Repeat statistics (QELT_BIND_STATS) and the indirect trace (QELT_IND_TRACE) -----------
namespace {

// What a draw binds, compared with the draw before on the same thread.
struct RepeatRec {
    const prog_t* prog;
    // The pipeline state is compared byte by byte, while prog and info are compared as pointers
    // only. The arrays with a first dimension of 2 hold vertex at 0 and fragment at 1.
    VkPipeState pipe;
    uint64_t tex[2][160];
    uint64_t img[2][32];
    const VkPipeInfo* info;
    p_bind_buf ubo[2][18];
    p_bind_buf ssbo[2][16];
    float vp[6];
    float point_size;
};
constinit thread_local RepeatRec* rs_cur;
constinit thread_local RepeatRec* rs_last;
constinit thread_local int rs_have_last;

// -1 until the first indirect draw reads the knob, then the number of lines still to be logged.
std::atomic<long> ind_left{-1};

// Reads n bytes of guest memory at addr into out; 0 when not readable.
int guest_read(uint64_t addr, void* out, uint64_t n)
{
    // The range is checked before it is read, and a zero address counts as unreadable.
    if (!addr || !mem_guest_readable(addr, n))
        return 0;
    mem_io_read(addr, n);
    memcpy(out, (const void*)(uintptr_t)addr, n);
    return 1;
}

}  // namespace

// Copies the draw's bindings into rs_cur, compares them with rs_last and swaps the two. Every draw
// to be compared has to pass through here, or the next one is measured against an older draw.
void repeat_note(VkExec* ex, const VkPipeInfo* info)
{
    // Allocated at a thread's first use, so threads that never come here carry only the pointers.
    if (!rs_cur) {
        rs_cur = (RepeatRec*)calloc(1, sizeof(RepeatRec));
        rs_last = (RepeatRec*)calloc(1, sizeof(RepeatRec));
        if (!rs_cur || !rs_last)
            rt_fatal("vk_exec: out of memory (QELT_BIND_STATS)");
    }
    // The two stages a draw always has: vertex (0) and fragment (4).
    static const int st[2] = {0, 4};
    RepeatRec& c = *rs_cur;
    c.prog = ex->prog;
    c.pipe = ex->pipe;
    c.info = info;
    for (int i = 0; i < 2; i++) {
        memcpy(c.tex[i], ex->tex[st[i]], sizeof c.tex[i]);
        memcpy(c.img[i], ex->img[st[i]], sizeof c.img[i]);
        memcpy(c.ubo[i], ex->ubo[st[i]], sizeof c.ubo[i]);
        memcpy(c.ssbo[i], ex->ssbo[st[i]], sizeof c.ssbo[i]);
    }
    memcpy(c.vp, ex->vp[0], sizeof c.vp);
    c.point_size = ex->point_size;
    if (rs_have_last) {
        const RepeatRec& l = *rs_last;
        // The wider match is tested only inside this one, so same_all never exceeds same_prog.
        int same = c.prog == l.prog && memcmp(&c.pipe, &l.pipe, sizeof c.pipe) == 0 &&
                   memcmp(c.tex, l.tex, sizeof c.tex) == 0 && memcmp(c.img, l.img, sizeof c.img) == 0;
        if (same) {
            bind_stats.same_prog++;
            // The viewport and point size are compared as bits: 0.0 and -0.0 count as different.
            if (c.info == l.info && memcmp(c.ubo, l.ubo, sizeof c.ubo) == 0 &&
                memcmp(c.ssbo, l.ssbo, sizeof c.ssbo) == 0 && memcmp(c.vp, l.vp, sizeof c.vp) == 0 &&
                memcmp(&c.point_size, &l.point_size, sizeof c.point_size) == 0)
                bind_stats.same_all++;
        }
    }
    // Swapping the pointers saves copying a whole record; the older one is overwritten at the next
    // draw.
    RepeatRec* t = rs_last;
    rs_last = rs_cur;
    rs_cur = t;
    rs_have_last = 1;
}

void ind_trace(VkExec* ex, const p_draw_idx_ind* d, const VkMemSpan* ip, const VkMemSpan* cp, int32_t max,
               int32_t stride)
{
    long left = ind_left.load(std::memory_order_relaxed);
    if (left < 0) {
        long want = -1;
        ind_left.compare_exchange_strong(want, vk_exec_knobs().ind_trace);
        left = ind_left.load(std::memory_order_relaxed);
    }
    if (left <= 0)
        return;
    if (ind_left.fetch_sub(1, std::memory_order_relaxed) <= 0)
        return;
    int present = 0;
    const GfxShader* vs = ex->prog ? shader_for(ex, NVN_STAGE_VERTEX, &present) : nullptr;
    const uint8_t* id = vs ? gfx_shader_input_id(vs) : nullptr;
    static const uint8_t none[4] = {0, 0, 0, 0};
    // Without a vertex shader or its id the line shows 00000000.
    if (!id)
        id = none;
    char text[160];
    int at = snprintf(text, sizeof text, "%s", "");
    const int indexed = d->itype >= 0;
    // Vulkan's indirect records are five 32-bit words when indexed and four when not, so a stride
    // of 0 means tightly packed records of 20 or 16 bytes.
    const uint32_t step = stride > 0 ? (uint32_t)stride : indexed ? 20u : 16u;
    // When either span has an allocation, neither the count nor the records are read here.
    if ((ip && ip->alloc) || (cp && cp->alloc)) {
        at = snprintf(text, sizeof text, " (device memory)");
    } else {
        uint32_t count = 1;
        // Without a count address one record is shown; a count that cannot be read becomes 0, so
        // none is.
        if (d->count && !guest_read(d->count, &count, 4))
            count = 0;
        at = snprintf(text, sizeof text, " count=%u", count);
        // The smaller of count and max, with max taken as at least 1: count 7 and max 3 give 3.
        // The loop shows no more than four of them.
        uint32_t n = count < (uint32_t)(max > 0 ? max : 1) ? count : (uint32_t)(max > 0 ? max : 1);
        for (uint32_t i = 0; i < n && i < 4 && at < 136; i++) {
            uint32_t r[5] = {0, 0, 0, 0, 0};
            if (!guest_read(d->ind + (uint64_t)i * step, r, indexed ? 20 : 16))
                break;
            // Vertices or indices, instances, and the first instance, which is the last word of
            // either record.
            int k = snprintf(text + at, sizeof text - (size_t)at, " [%u x%u @%u]", r[0], r[1], indexed ? r[4] : r[3]);
            if (k < 0 || at + k >= (int)sizeof text)
                break;
            at += k;
        }
    }
    rt_log("ind: f%llu vs %02x%02x%02x%02x itype %d ind %#llx count %#llx max %u stride %u%s",
           (unsigned long long)gfx_counters.frames.load(std::memory_order_relaxed), id[0], id[1], id[2], id[3],
           d->itype, (unsigned long long)d->ind, (unsigned long long)d->count, (unsigned)max, (unsigned)stride, text);
}

// ---- Submission data (QELT_SUBMIT_DATA) and the specialisation ceiling (SPEC_CEIL) ---------
std::atomic<int> vk_exec_sd_on{-1};
// A running sum that is not cleared here; the log uses its growth since sd_fresh0.
std::atomic<uint64_t> vk_exec_sd_fresh_ns;

namespace {

constexpr uint64_t BIG_SUBMISSION = 1000;   // draws seen above which a submission counts

// Sums over the big submissions since the last line, nanoseconds.
uint64_t sd_n, sd_wall, sd_begin, sd_end, sd_sys, sd_fresh0;

// Per number of handles (1..63): draws seen by the last walked submission,
// and the submissions that could have been left out since.
uint64_t spec_draws[64], spec_seen[64];
uint64_t spec_all, spec_skipped;

}  // namespace

// Storing -1 makes the next vk_exec_sd_read read the knob again and take a new base for the
// texture check time. The sums are plain variables, so no submission may be adding to them
// meanwhile.
void vk_exec_measures_reset(void)
{
    vk_exec_sd_on.store(-1, std::memory_order_relaxed);
    sd_n = sd_wall = sd_begin = sd_end = sd_sys = sd_fresh0 = 0;
    memset(spec_draws, 0, sizeof spec_draws);
    memset(spec_seen, 0, sizeof spec_seen);
    spec_all = spec_skipped = 0;
}

int vk_exec_sd_read(void)
{
    int on = vk_exec_sd_on.load(std::memory_order_relaxed);
    if (on < 0) {
        on = vk_exec_knobs().submit_data;
        // The base is taken here so that the first line leaves out check time from before the
        // measurement.
        sd_fresh0 = vk_exec_sd_fresh_ns.load(std::memory_order_relaxed);
        vk_exec_sd_on.store(on, std::memory_order_relaxed);
    }
    return on;
}

void vk_exec_sd_add(uint64_t wall_ns, uint64_t begin_ns, uint64_t end_ns, uint64_t sys_ns, uint64_t draws)
{
    // Exactly 1000 draws is still too few; 1001 counts.
    if (draws <= BIG_SUBMISSION)
        return;
    sd_n++;
    sd_wall += wall_ns;
    sd_begin += begin_ns;
    sd_end += end_ns;
    sd_sys += sys_ns;
    if (sd_n < 240)
        return;
    const uint64_t fresh = vk_exec_sd_fresh_ns.load(std::memory_order_relaxed);
    // Turns a sum in nanoseconds into milliseconds per submission: 480,000,000 ns over 240
    // submissions is 2.00 ms.
    const double per = 1e6 * (double)sd_n;
    const double wall = (double)sd_wall / per, begin = (double)sd_begin / per, end = (double)sd_end / per;
    const double sys = (double)sd_sys / per, checks = (double)(fresh - sd_fresh0) / per;
    // The kernel time is sampled by the scheduler's ticks: above the wall
    // time it says nothing about this thread's share of it.
    const double rest = wall - begin - end - (sys < wall ? sys : 0.0);
    rt_log("perf: big submissions' replay (QELT_SUBMIT_DATA) over %llu: %.2f ms each on the replay thread; of it at "
           "the data of the submit: start (mirror, uniform snapshot) %.2f, end (mirror back, snapshot end) %.2f, "
           "kernel time %.2f; the rest (walk, translation, plan, chunk waits) %.2f; texture checks on all threads %.2f",
           (unsigned long long)sd_n, wall, begin, end, sys, rest, checks);
    sd_n = sd_wall = sd_begin = sd_end = sd_sys = 0;
    // Uses the value already printed and does not load it again, so check time added during the
    // logging goes into the next line.
    sd_fresh0 = fresh;
}

int vk_exec_spec_skip(int n, uint64_t* draws)
{
    *draws = 0;
    // Until a walk with n handles has seen more than 1000 draws, the answer is to walk, so a first
    // submission always is.
    if (n < 1 || n > 63 || spec_draws[n] <= BIG_SUBMISSION)
        return 0;
    // One of every 16 is walked, which keeps the remembered count current.
    if (spec_seen[n]++ % 16 == 15)
        return 0;
    // Of 16 calls in a row that get this far, 15 are skipped and counted here.
    spec_skipped++;
    *draws = spec_draws[n];
    return 1;
}

void vk_exec_spec_note(int n, int walked, uint64_t draws)
{
    // Only a walk updates the count. One that finds 1000 draws or fewer ends the skipping for this
    // n until a larger one is walked.
    if (walked && n >= 1 && n <= 63)
        spec_draws[n] = draws;
    // Counts walked and skipped submissions alike, so it has to be called for both. The totals run
    // on after the line is logged.
    if (++spec_all % 2400 == 0)
        rt_log("perf: QELT_SPEC_CEIL: %llu of %llu submissions not walked (only the submit's data work)",
               (unsigned long long)spec_skipped, (unsigned long long)spec_all);
}

// The replay's settings (vk_exec_knobs.h): the only file of the replay that reads them.
#include "gfx/vk/exec/vk_exec_knobs.h"

#include <stdlib.h>
#include <string.h>


#include "core/base/cfg.h"
#include "core/base/cfg_record.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

// Turns the QELT_ settings into one VkExecKnobs record, keeps it in knobs and logs what was
// chosen. vk_exec_knobs_read starts from a zeroed local, lets read_replay and read_structure fill
// their separate halves, and stores the result before logging, since the log functions print from
// the stored record. vk_exec_knobs_first fetches the record with that reader and leaves its
// address in a thread-local pointer. Text is parsed on the way in, so the stored fields are mostly
// small integers whose codes differ from setting to setting.
CfgRecord<VkExecKnobs> knobs;

// The replay's ops, draws, bindings, views, transfers and queries.

// Set and not empty.
int given(const char* s) { return s && *s; }

// Set, not empty and not "0".
int set_not0(const char* name)
{
    const char* s = cfg_get(name);
    // The text is compared, not its value: "00" and "off" both count as on here.
    return given(s) && strcmp(s, "0") != 0;
}

// Set, not empty and a number (strtol in any base) not 0.
int set_num(const char* name)
{
    const char* s = cfg_get(name);
    // Text that is not a number parses as 0 and so counts as off, as does "0x0"; "0x10" counts as
    // on.
    return s && strtol(s, nullptr, 0) != 0;
}

// atoi of the value, 0 when unset.
int atoi_of(const char* name)
{
    const char* s = cfg_get(name);
    return s ? atoi(s) : 0;
}

// Gives a mode number the spelling used in the settings, for the log. The table index is the mode,
// so 2 prints "ab"; a number outside 0 to 3 prints "?" instead of reading past the table.
const char* mode_text(int mode)
{
    static const char* const names[] = {"0", "1", "ab", "ba"};
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

// The words get codes of their own, and other text collapses to 0 or 1 through atoi. So "check"
// gives 2, but the text "2" gives 1, and an unknown word such as "on" gives 0.
int reuse_parse(const char* s)
{
    if (!given(s))
        return 0;
    if (!strcmp(s, "check"))
        return 2;
    if (!strcmp(s, "ab"))
        return 3;
    if (!strcmp(s, "store"))
        return 4;
    return atoi(s) != 0 ? 1 : 0;
}

// Fills the fields for ops, draws, bindings, views, transfers and queries. It expects a zeroed
// record and does not touch the split, chunk and segment fields, which belong to read_structure.
void read_replay(VkExecKnobs& k)
{
    // rt_knob names leave off the QELT_ prefix that the log lines print.
    k.draw_skip_ceil = rt_knob("DRAW_SKIP_CEIL", "0");
    const char* pct = cfg_get("QELT_DRAW_SKIP_PCT");
    // 72 applies only when the setting is unset or empty; text that is not a number gives 0.
    k.draw_skip_pct = given(pct) ? atoi(pct) : 72;
    const char* mesh = cfg_get("QELT_MESH");
    // Three states: -1 means nothing was asked for, which stays distinct from an explicit 0 or 1.
    // mesh_compute below works the same way.
    k.mesh = given(mesh) ? atoi(mesh) != 0 : -1;
    // Copied into the record's own buffer; a 0 return leaves an empty string, which the log prints
    // as "-".
    if (plat_getenv("QELT_OP_DUMP", k.op_dump, sizeof k.op_dump) == 0)
        k.op_dump[0] = 0;
    k.spec_ceil = rt_knob("SPEC_CEIL", "0");
    k.par_draw_times = atoi_of("QELT_REPLAY_PAR_DRAW_TIMES") > 0;

    const char* c0 = cfg_get("QELT_FIX_C0");
    k.fix_c0 = given(c0) ? strcmp(c0, "0") != 0 : 1;
    k.push_const = rt_knob("PUSH_CONST", "1");
    k.trace_scratch = set_num("QELT_TRACE_SCRATCH");
    const char* bs = cfg_get("QELT_BIND_SKIP");
    // The empty test comes first so that strcmp is not handed a null. "check" gives 2, "0" or
    // "off" gives 0, and other text keeps the default of 1.
    k.bind_skip = !given(bs) ? 1 : !strcmp(bs, "check") ? 2 : !strcmp(bs, "0") || !strcmp(bs, "off") ? 0 : 1;
    k.ubo_skip = rt_knob("UBO_SKIP", "1");
    k.bind_stats = set_not0("QELT_BIND_STATS");
    const char* tm = cfg_get("QELT_TEX_MEMO");
    // Only the exact text "0" turns this off; unlike bind_skip, "off" leaves it at 1.
    k.tex_memo = tm && !strcmp(tm, "check") ? 2 : tm && !strcmp(tm, "0") ? 0 : 1;
    k.shader_memo = shader_memo_parse(cfg_get("QELT_SHADER_MEMO"));
    const char* ii = cfg_get("QELT_INT_IMAGES");
    k.int_images = ii && strcmp(ii, "0") == 0 ? 0 : 1;

    const char* bl = cfg_get("QELT_BINDLESS");
    // A negative number is off here, while draw_cache below takes a nonzero number of either sign
    // as on.
    k.bindless = given(bl) && strtol(bl, nullptr, 0) > 0;
    const char* dc = cfg_get("QELT_DRAW_CACHE");
    k.draw_cache = given(dc) && strtol(dc, nullptr, 0) != 0;
    k.draw_cache_probe = set_num("QELT_DRAW_CACHE_PROBE");
    const char* sm = cfg_get("QELT_SCRATCH_MEM");
    k.scratch_mem = sm && !strcmp(sm, "wc") ? 1 : sm && !strcmp(sm, "dev") ? 2 : 0;

    const char* cc = cfg_get("QELT_CLEAR_CENSUS");
    k.clear_census = given(cc) && atoi(cc) != 0;
    k.clear_run = rt_knob("CLEAR_RUN", "1");
    k.depth_clear_all = rt_knob("DEPTH_CLEAR_ALL", "1");

    k.dispatch_nobarrier = rt_knob("DISPATCH_NOBARRIER", "0");
    k.first_store = rt_knob("FIRST_STORE", "1");
    k.mesh_skip = rt_knob("MESH_SKIP", "0");
    const char* mc = cfg_get("QELT_MESH_COMPUTE");
    k.mesh_compute = given(mc) ? atoi(mc) != 0 : -1;

    const char* wp = cfg_get("QELT_TRACE_WPAGE");
    // Read as hex with or without a 0x prefix, so "1000" means 4096. The log prints it back in
    // hex.
    k.trace_wpage = given(wp) ? strtoull(wp, nullptr, 16) : 0;

    const char* ph = cfg_get("QELT_PASS_HAZARDS");
    // 3 stands for "census" in this field, so log_replay tests for 3 before calling mode_text,
    // which would print "ba".
    k.pass_hazards = ph && strcmp(ph, "census") == 0 ? 3 : rt_knob("PASS_HAZARDS", "1");
    k.pass_nobarrier = rt_knob("PASS_NOBARRIER", "0");

    // Keeps the pointer, not a copy, so the text cfg_get returned has to stay alive as long as the
    // record is used; the log prints through it too.
    k.ind_read = cfg_get("QELT_IND_READ");
    vk_ind_cfg_parse(k.ind_read, cfg_get("QELT_IND_CHECK"), cfg_get("QELT_IND_CHECK_SETS"), cfg_get("QELT_IND_HASH"),
                     cfg_get("QELT_IND_DUMP"), &k.ind);
    k.ind_barrier = rt_knob("IND_BARRIER", "0");
    k.ind_snap = rt_knob("IND_SNAP", "0");
    k.ind_snap_count = rt_knob("IND_SNAP_COUNT", "0");
    const char* it = cfg_get("QELT_IND_TRACE");
    long itn = given(it) ? atol(it) : 0;
    // Zero and negative counts both become 0, so later code sees one off value.
    k.ind_trace = itn > 0 ? itn : 0;

    k.shadow_lost = atoi_of("QELT_SHADOW_LOST") > 0;
    const char* sd = cfg_get("QELT_SHADOW_DRAWS");
    // "auto" is tested before rt_knob and shares code 3 with it. In the other branch 0, 2 and 3
    // pass through and the rest become 1.
    if (sd && !strcmp(sd, "auto")) {
        k.shadow_draws = 3;
    } else {
        int m = rt_knob("SHADOW_DRAWS", "1");
        k.shadow_draws = m == 0 ? 0 : m == 2 ? 2 : m == 3 ? 3 : 1;
    }
    k.shadow_auto_runs = atoi_of("QELT_SHADOW_AUTO_RUNS");

    k.report_gpu_end = rt_knob("REPORT_GPU_END", "1");
    int ct = atoi_of("QELT_COND_TRACE");
    k.cond_trace = ct > 0 ? ct : 0;

    k.reuse = reuse_parse(cfg_get("QELT_REUSE"));
    k.reuse_why = atoi_of("QELT_REUSE_WHY") > 0;

    const char* sec = cfg_get("QELT_SEC_DRAWS");
    int sn = given(sec) ? atoi(sec) : 0;
    k.sec_draws = sn < 1 ? 0 : sn;
    k.sec_ab = set_not0("QELT_SEC_AB");

    k.submit_data = atoi_of("QELT_SUBMIT_DATA") > 0;
    k.standin_magenta = set_num("QELT_STANDIN_MAGENTA");
    const char* tq = cfg_get("QELT_TEX_QUALITY");
    k.tex_quality = tq && !strcmp(tq, "half") ? 1 : tq && !strcmp(tq, "quarter") ? 2 : 0;
    // Presence alone decides: "0" turns this on as well.
    k.sparse_trace = cfg_get("QELT_SPARSE_TRACE") ? 1 : 0;
}

// Prints parsed values rather than the raw text, so a default or a clamp shows up in the log. It
// also prints par_mode, which read_chunks sets, so both read functions must have run first.
void log_replay(const VkExecKnobs& k)
{
    rt_log("vk knobs: exec QELT_DRAW_SKIP_CEIL=%s QELT_DRAW_SKIP_PCT=%d QELT_MESH=%d QELT_OP_DUMP=%s "
           "QELT_SPEC_CEIL=%s QELT_REPLAY_PAR_DRAW_TIMES=%d QELT_FIX_C0=%d QELT_PUSH_CONST=%s "
           "QELT_TRACE_SCRATCH=%d QELT_BIND_SKIP=%d QELT_UBO_SKIP=%s QELT_BIND_STATS=%d QELT_TEX_MEMO=%d "
           "QELT_SHADER_MEMO=%d QELT_INT_IMAGES=%d",
           mode_text(k.draw_skip_ceil), k.draw_skip_pct, k.mesh, k.op_dump[0] ? k.op_dump : "-",
           mode_text(k.spec_ceil), k.par_draw_times, k.fix_c0, mode_text(k.push_const), k.trace_scratch,
           k.bind_skip, mode_text(k.ubo_skip), k.bind_stats, k.tex_memo, k.shader_memo, k.int_images);
    rt_log("vk knobs: exec QELT_BINDLESS=%d QELT_DRAW_CACHE=%d QELT_DRAW_CACHE_PROBE=%d QELT_SCRATCH_MEM=%d "
           "QELT_CLEAR_CENSUS=%d QELT_CLEAR_RUN=%s QELT_DEPTH_CLEAR_ALL=%s QELT_DISPATCH_NOBARRIER=%s "
           "QELT_FIRST_STORE=%s QELT_MESH_SKIP=%s QELT_MESH_COMPUTE=%d QELT_TRACE_WPAGE=%llx "
           "QELT_PASS_HAZARDS=%s QELT_PASS_NOBARRIER=%s",
           k.bindless, k.draw_cache, k.draw_cache_probe, k.scratch_mem, k.clear_census, mode_text(k.clear_run),
           mode_text(k.depth_clear_all), mode_text(k.dispatch_nobarrier), mode_text(k.first_store),
           mode_text(k.mesh_skip), k.mesh_compute, (unsigned long long)k.trace_wpage,
           k.pass_hazards == 3 ? "census" : mode_text(k.pass_hazards), mode_text(k.pass_nobarrier));
    rt_log("vk knobs: exec QELT_IND_READ=%s QELT_IND_BARRIER=%s QELT_IND_SNAP=%s QELT_IND_SNAP_COUNT=%s "
           "QELT_IND_TRACE=%ld QELT_SHADOW_LOST=%d QELT_SHADOW_DRAWS=%d QELT_SHADOW_AUTO_RUNS=%d "
           "QELT_REPORT_GPU_END=%s QELT_COND_TRACE=%d QELT_REUSE=%d QELT_REPLAY_PAR=%s QELT_REUSE_WHY=%d "
           "QELT_SEC_DRAWS=%d QELT_SEC_AB=%d QELT_SUBMIT_DATA=%d QELT_STANDIN_MAGENTA=%d QELT_TEX_QUALITY=%d "
           "QELT_SPARSE_TRACE=%d",
           given(k.ind_read) ? k.ind_read : "-", mode_text(k.ind_barrier),
           mode_text(k.ind_snap), mode_text(k.ind_snap_count), k.ind_trace, k.shadow_lost,
           k.shadow_draws, k.shadow_auto_runs,
           mode_text(k.report_gpu_end), k.cond_trace, k.reuse, mode_text(k.par_mode), k.reuse_why,
           k.sec_draws, k.sec_ab, k.submit_data, k.standin_magenta, k.tex_quality, k.sparse_trace);
}

// Command-buffer splits, segments, chunks and the first-frame compute path.
static_assert(VK_EXEC_KNOBS_ORDER_MAX == par::MAX_CHUNKS);

// A plain number: its value (atoi), or def when unset or empty.
int st_num(const char* key, int def)
{
    const char* v = cfg_get(key);
    // The default covers only unset or empty text; a word such as "abc" gives 0, not def.
    return v && *v ? atoi(v) : def;
}

// "0" alone is off; anything else, unset too, is on.
int st_on_unless_0(const char* key)
{
    const char* s = cfg_get(key);
    return s && !strcmp(s, "0") ? 0 : 1;
}

// Set, not empty and not "0".
int st_set(const char* key)
{
    const char* s = cfg_get(key);
    return s && *s && strcmp(s, "0") != 0;
}

const char* st_mode(int mode)
{
    static const char* const names[] = {"0", "1", "ab", "ba"};
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

// Works out where command buffers are split, by draw count and by time. Limits of zero or below
// are stored as 0 in the draw count and nanosecond fields, while split_us and split_us_first keep
// the number as read.
void read_splits(VkExecKnobs& k)
{
    int n = cfg_int_in("QELT_SPLIT_DRAWS", -1000000, 1000);
    k.split_draws = n < 0 ? 0 : n;
    int first = cfg_int_in("QELT_SPLIT_DRAWS_FIRST", -1000000, 1000);
    // The first limit counts only when it is positive and smaller than the general one. With
    // split_draws 100, a first value of 30 gives 30, while 0 or 200 gives 100.
    k.split_draws_first = (first > 0 && first < k.split_draws) ? first : k.split_draws;
    int us = cfg_int_in("QELT_SPLIT_US", -1000000, 20000);
    // The B time starts as the A time, so the two are equal unless QELT_SPLIT_US_B is given.
    int us_b = us;
    if (const char* v = cfg_get("QELT_SPLIT_US_B"); v && *v)
        us_b = atoi(v) > 20000 ? 20000 : atoi(v);
    int us_first = cfg_int_in("QELT_SPLIT_US_FIRST", -1000000, 20000);
    k.split_us = us;
    k.split_us_first = us_first;
    // The cast comes before the multiplication so that it is done in 64 bits.
    k.split_ns = us > 0 ? (uint64_t)us * 1000 : 0;
    k.split_ns_b = us_b > 0 ? (uint64_t)us_b * 1000 : 0;
    k.split_ns_first = us_first > 0 ? (uint64_t)us_first * 1000 : 0;
    k.split_mode = rt_knob("SPLIT", "1");
    // The default follows gfx_replay_async(), so that answer has to be settled before the settings
    // are read.
    k.split_in_pass_mode = rt_knob("SPLIT_IN_PASS", gfx_replay_async() ? "1" : "0");
    const char* q = cfg_get("QELT_QORDER_LOG");
    k.qorder_log = q && *q ? atoi(q) : 0;
    if (k.qorder_log < 0)
        k.qorder_log = 0;
}

// Sets up parallel recording: chunk sizes, thread counts, chunk order and the diagnostic cuts. The
// thread counts are clamped in sequence, and that order matters.
void read_chunks(VkExecKnobs& k)
{
    uint64_t all = 0, first = 0;
    // The default is on when plat_cpu_cores returns more than 3; the two values passed by address
    // are not used afterwards.
    k.par_mode = rt_knob("REPLAY_PAR", plat_cpu_cores(&all, &first) > 3 ? "1" : "0");
    k.par_walk_diag = st_num("QELT_REPLAY_WALK", 0) > 0;
    k.par_chunk_draws = st_num("QELT_REPLAY_PAR_DRAWS", 384);
    // Zero, negative and non-numeric values fall back to 384, so a chunk has a size of at least
    // one draw.
    if (k.par_chunk_draws < 1)
        k.par_chunk_draws = 384;
    k.par_warm = st_num("QELT_REPLAY_PAR_WARM", 120);
    k.par_first_draws = st_num("QELT_REPLAY_PAR_FIRST", 64);
    k.par_head_draws = 256;
    k.par_head_ab = 0;
    if (const char* v = cfg_get("QELT_REPLAY_PAR_HEAD"); v && *v) {
        // "ab:128" sets the ab flag with 128 draws, "ab" alone sets it with 256, and "100" is a
        // plain count. Reading v[2] is within the string because two characters have already
        // matched.
        if (!strncmp(v, "ab", 2)) {
            k.par_head_ab = 1;
            k.par_head_draws = v[2] == ':' ? atoi(v + 3) : 256;
        } else {
            k.par_head_draws = atoi(v);
        }
    }
    uint32_t cpus = plat_cpu_count();
    // 12 CPUs or more give 5 threads, 8 to 11 give 3, 4 to 7 give 2, and fewer give 1.
    // QELT_REPLAY_PAR_THREADS replaces this choice.
    int threads = cpus > 11 ? 5 : cpus >= 8 ? 3 : cpus >= 4 ? 2 : 1;
    threads = st_num("QELT_REPLAY_PAR_THREADS", threads);
    if (threads < 0)
        threads = 0;
    k.par_threads_a = threads;
    // B can only raise the total: with A at 2 and B at 4, par_threads_a stays 2 and threads
    // becomes 4, if MAX_THREADS allows it. The default of -1 is below the clamped A count, so it
    // has no effect.
    if (int b = st_num("QELT_REPLAY_PAR_THREADS_B", -1); b > threads)
        threads = b;
    if (threads > par::MAX_THREADS)
        threads = par::MAX_THREADS;
    // Runs after the cap so that par_threads_a does not exceed par_threads, even when A itself was
    // above MAX_THREADS.
    if (k.par_threads_a > threads)
        k.par_threads_a = threads;
    k.par_threads = threads;
    const char* d = cfg_get("QELT_REPLAY_PAR_DEPTH");
    k.par_depth_off = d && !strcmp(d, "0");
    k.par_reverse = 0;
    k.par_norder = 0;
    if (const char* o = cfg_get("QELT_REPLAY_PAR_ORDER"); o && *o) {
        if (!strcmp(o, "reverse")) {
            k.par_reverse = 1;
        } else {
            // Reads a comma-separated list: "2,0,1" stores 2, 0, 1 and sets par_norder to 3. atoi
            // stops at the comma, and strchr finds the next one. A trailing comma adds no entry,
            // and entries past VK_EXEC_KNOBS_ORDER_MAX are ignored so that par_order is not
            // overrun.
            for (const char* s = o; *s && k.par_norder < VK_EXEC_KNOBS_ORDER_MAX;) {
                k.par_order[k.par_norder++] = atoi(s);
                s = strchr(s, ',');
                // The last entry has no comma after it, so the loop must end before s is advanced
                // from null.
                if (!s)
                    break;
                s++;
            }
        }
    }
    k.par_cut = st_num("QELT_REPLAY_PAR_CUT", 0);
    k.par_cut_op = st_num("QELT_REPLAY_PAR_CUT_OP", 0);
    // -1 in both slots means no range was given. "5" then sets both to 5, and "3,7" sets 3 and 7.
    k.par_oplog[0] = k.par_oplog[1] = -1;
    if (const char* v = cfg_get("QELT_REPLAY_PAR_OPLOG"); v && *v) {
        k.par_oplog[0] = k.par_oplog[1] = atoi(v);
        if (const char* c = strchr(v, ','))
            k.par_oplog[1] = atoi(c + 1);
    }
    k.par_inpass = rt_knob("REPLAY_PAR_INPASS", "1");
    k.par_inpass_one = rt_knob("REPLAY_PAR_INPASS_ONE", "1");
    k.par_precheck = rt_knob("REPLAY_PAR_PRECHECK", "1");
    k.par_pipe = rt_knob("REPLAY_PAR_PIPE", "1");
    k.par_cost = rt_knob("REPLAY_PAR_COST", "0");
    k.early_walk = rt_knob("EARLY_WALK", "1");
    k.par_wshare = rt_knob("REPLAY_PAR_WSHARE", "1");
}

void read_structure(VkExecKnobs& k)
{
    read_splits(k);
    read_chunks(k);
    k.ubo_ptr_snap = rt_knob("UBO_PTR_SNAP", "1");
    const char* s = cfg_get("QELT_SEG");
    // "check" gives 2, a number of 1 or more gives 1, and the rest gives 0, so the text "2" does
    // not select the check mode.
    k.seg = s && !strcmp(s, "check") ? 2 : s && *s && atoi(s) >= 1 ? 1 : 0;
    k.gpu_crumbs_draw = st_set("QELT_GPU_CRUMBS_DRAW");
    const char* xf = cfg_get("QELT_BIND_XF");
    // Here "check" is 1 and "use" is 2, unlike seg and tex_memo, where "check" is 2.
    k.bind_xf = xf && !strcmp(xf, "check") ? 1 : xf && !strcmp(xf, "use") ? 2 : 0;
    k.tex_checked = st_on_unless_0("QELT_TEX_CHECKED");
    k.push_skip = st_on_unless_0("QELT_PUSH_SKIP");
    k.rec_set_write = rt_knob("REC_SET_WRITE", "1");
    const char* tb = cfg_get("QELT_TRACE_BINDS");
    k.trace_binds = tb && strtol(tb, nullptr, 0) != 0 ? 1 : 0;
    k.pipe_skip = pipe_skip_parse(cfg_get("QELT_PIPE_SKIP"));
    const char* sp = cfg_get("QELT_SKIP_PROGRAMS");
    // skip_programs is a string object, which must not be built from a null pointer, so unset
    // becomes empty text.
    k.skip_programs = sp ? sp : "";
    const char* pm = cfg_get("QELT_PIPE_MEMO");
    // On by default; only the exact, lower-case words "0", "false" and "off" turn it off.
    k.pipe_memo = !(pm && (strcmp(pm, "0") == 0 || strcmp(pm, "false") == 0 || strcmp(pm, "off") == 0));
    k.dyn_diff = rt_knob("DYN_DIFF", "1");
}

// Shows effective values: negative split times print as 0, and the B time is turned back from
// nanoseconds because only that form is kept. THREADS_B prints the final par_threads, not the B
// text, and ORDER prints the number of entries rather than the entries.
void log_structure(const VkExecKnobs& k)
{
    rt_log("vk knobs: exec QELT_SPLIT_DRAWS=%d QELT_SPLIT_DRAWS_FIRST=%d QELT_SPLIT_US=%d QELT_SPLIT_US_B=%llu "
           "QELT_SPLIT_US_FIRST=%d QELT_SPLIT=%s QELT_SPLIT_IN_PASS=%s QELT_QORDER_LOG=%d",
           k.split_draws, k.split_draws_first, k.split_us > 0 ? k.split_us : 0,
           (unsigned long long)(k.split_ns_b / 1000), k.split_us_first > 0 ? k.split_us_first : 0,
           st_mode(k.split_mode), st_mode(k.split_in_pass_mode), k.qorder_log);
    rt_log("vk knobs: exec QELT_REPLAY_PAR=%s QELT_REPLAY_WALK=%d QELT_REPLAY_PAR_DRAWS=%d QELT_REPLAY_PAR_WARM=%d "
           "QELT_REPLAY_PAR_FIRST=%d QELT_REPLAY_PAR_HEAD=%s%d QELT_REPLAY_PAR_THREADS=%d QELT_REPLAY_PAR_THREADS_B=%d "
           "QELT_REPLAY_PAR_DEPTH=%d QELT_REPLAY_PAR_ORDER=%s%d QELT_REPLAY_PAR_CUT=%d QELT_REPLAY_PAR_CUT_OP=%d "
           "QELT_REPLAY_PAR_OPLOG=%d,%d",
           st_mode(k.par_mode), k.par_walk_diag, k.par_chunk_draws, k.par_warm, k.par_first_draws,
           k.par_head_ab ? "ab:" : "", k.par_head_draws, k.par_threads_a, k.par_threads, k.par_depth_off ? 0 : 1,
           k.par_reverse ? "reverse " : "", k.par_norder, k.par_cut, k.par_cut_op, k.par_oplog[0], k.par_oplog[1]);
    rt_log("vk knobs: exec QELT_REPLAY_PAR_INPASS=%s QELT_REPLAY_PAR_INPASS_ONE=%s QELT_REPLAY_PAR_PRECHECK=%s "
           "QELT_REPLAY_PAR_PIPE=%s QELT_REPLAY_PAR_COST=%s QELT_EARLY_WALK=%s QELT_REPLAY_PAR_WSHARE=%s "
           "QELT_UBO_PTR_SNAP=%s QELT_SEG=%d QELT_GPU_CRUMBS_DRAW=%d QELT_BIND_XF=%d",
           st_mode(k.par_inpass), st_mode(k.par_inpass_one), st_mode(k.par_precheck), st_mode(k.par_pipe),
           st_mode(k.par_cost), st_mode(k.early_walk), st_mode(k.par_wshare), st_mode(k.ubo_ptr_snap), k.seg,
           k.gpu_crumbs_draw, k.bind_xf);
    rt_log("vk knobs: exec QELT_TEX_CHECKED=%d QELT_PUSH_SKIP=%d QELT_REC_SET_WRITE=%s "
           "QELT_TRACE_BINDS=%d QELT_PIPE_SKIP=%d QELT_SKIP_PROGRAMS=%s QELT_PIPE_MEMO=%d "
           "QELT_DYN_DIFF=%s",
           k.tex_checked, k.push_skip, st_mode(k.rec_set_write), k.trace_binds, k.pipe_skip,
           k.skip_programs.c_str(), k.pipe_memo, st_mode(k.dyn_diff));
}

}  // namespace

// Stores the record before logging because vk_exec_knobs_log reads knobs, not the local k. A new
// field should be filled in one of the two read functions; otherwise it stays at its initial
// value.
void vk_exec_knobs_read(void)
{
    VkExecKnobs k{};
    read_replay(k);
    read_structure(k);
    knobs.set(k);
    vk_exec_knobs_log();
}

// Null in each thread until that thread calls vk_exec_knobs_first. constinit guarantees constant
// initialization, so no start-up code has to run before it can be read.
constinit thread_local const VkExecKnobs* vk_exec_knobs_seen;

// Remembers the address, not a copy, for the calling thread only; the record must therefore stay
// in place while threads use the pointer.
const VkExecKnobs& vk_exec_knobs_first(void)
{
    const VkExecKnobs& k = knobs.get(vk_exec_knobs_read);
    vk_exec_knobs_seen = &k;
    return k;
}

// Uses value() rather than get(), so the reader can call it without asking for the record to be
// read again. Call it only once the record has been set.
void vk_exec_knobs_log(void)
{
    log_replay(knobs.value());
    log_structure(knobs.value());
}

// The replay's settings (vk_exec_knobs.h): the only file of the replay that reads them.
#include "gfx/vk/exec/vk_exec_knobs.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

VkExecKnobs knobs_record;
std::atomic<int> knobs_read{0};
PlatMutex knobs_lock;

// The replay's ops, draws, bindings, views, transfers and queries.
void read_replay(VkExecKnobs& k)
{
    (void)k;
}

void log_replay(const VkExecKnobs& k)
{
    (void)k;
}

// Command-buffer splits, segments, chunks and the first-frame compute path.
static_assert(VK_EXEC_KNOBS_ORDER_MAX == par::MAX_CHUNKS);

// A plain number: its value (atoi), or def when unset or empty.
int st_num(const char* key, int def)
{
    const char* v = cfg_get(key);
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

void read_splits(VkExecKnobs& k)
{
    int n = cfg_int_in("QELT_SPLIT_DRAWS", -1000000, 1000);
    k.split_draws = n < 0 ? 0 : n;
    int first = cfg_int_in("QELT_SPLIT_DRAWS_FIRST", -1000000, 1000);
    k.split_draws_first = (first > 0 && first < k.split_draws) ? first : k.split_draws;
    int us = cfg_int_in("QELT_SPLIT_US", -1000000, 20000);
    int us_b = us;
    if (const char* v = cfg_get("QELT_SPLIT_US_B"); v && *v)
        us_b = atoi(v) > 20000 ? 20000 : atoi(v);
    int us_first = cfg_int_in("QELT_SPLIT_US_FIRST", -1000000, 20000);
    k.split_us = us;
    k.split_us_first = us_first;
    k.split_ns = us > 0 ? (uint64_t)us * 1000 : 0;
    k.split_ns_b = us_b > 0 ? (uint64_t)us_b * 1000 : 0;
    k.split_ns_first = us_first > 0 ? (uint64_t)us_first * 1000 : 0;
    k.split_mode = rt_knob("SPLIT", "1");
    k.split_in_pass_mode = rt_knob("SPLIT_IN_PASS", gfx_replay_async() ? "1" : "0");
    const char* q = cfg_get("QELT_QORDER_LOG");
    k.qorder_log = q && *q ? atoi(q) : 0;
    if (k.qorder_log < 0)
        k.qorder_log = 0;
}

void read_chunks(VkExecKnobs& k)
{
    uint64_t all = 0, first = 0;
    k.par_mode = rt_knob("REPLAY_PAR", plat_cpu_cores(&all, &first) > 3 ? "1" : "0");
    k.par_walk_diag = st_num("QELT_REPLAY_WALK", 0) > 0;
    k.par_chunk_draws = st_num("QELT_REPLAY_PAR_DRAWS", 384);
    if (k.par_chunk_draws < 1)
        k.par_chunk_draws = 384;
    k.par_warm = st_num("QELT_REPLAY_PAR_WARM", 120);
    k.par_first_draws = st_num("QELT_REPLAY_PAR_FIRST", 64);
    k.par_head_draws = 256;
    k.par_head_ab = 0;
    if (const char* v = cfg_get("QELT_REPLAY_PAR_HEAD"); v && *v) {
        if (!strncmp(v, "ab", 2)) {
            k.par_head_ab = 1;
            k.par_head_draws = v[2] == ':' ? atoi(v + 3) : 256;
        } else {
            k.par_head_draws = atoi(v);
        }
    }
    uint32_t cpus = plat_cpu_count();
    int threads = cpus > 11 ? 5 : cpus >= 8 ? 3 : cpus >= 4 ? 2 : 1;
    threads = st_num("QELT_REPLAY_PAR_THREADS", threads);
    if (threads < 0)
        threads = 0;
    k.par_threads_a = threads;
    if (int b = st_num("QELT_REPLAY_PAR_THREADS_B", -1); b > threads)
        threads = b;
    if (threads > par::MAX_THREADS)
        threads = par::MAX_THREADS;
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
            for (const char* s = o; *s && k.par_norder < VK_EXEC_KNOBS_ORDER_MAX;) {
                k.par_order[k.par_norder++] = atoi(s);
                s = strchr(s, ',');
                if (!s)
                    break;
                s++;
            }
        }
    }
    k.par_cut = st_num("QELT_REPLAY_PAR_CUT", 0);
    k.par_cut_op = st_num("QELT_REPLAY_PAR_CUT_OP", 0);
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
    k.seg = s && !strcmp(s, "check") ? 2 : s && *s && atoi(s) >= 1 ? 1 : 0;
    k.gpu_crumbs_draw = st_set("QELT_GPU_CRUMBS_DRAW");
    const char* xf = cfg_get("QELT_BIND_XF");
    k.bind_xf = xf && !strcmp(xf, "check") ? 1 : xf && !strcmp(xf, "use") ? 2 : 0;
    const char* tm = cfg_get("QELT_TEX_MEMO");
    k.tex_memo = tm && !strcmp(tm, "check") ? 2 : tm && !strcmp(tm, "0") ? 0 : 1;
    k.tex_checked = st_on_unless_0("QELT_TEX_CHECKED");
    k.push_skip = st_on_unless_0("QELT_PUSH_SKIP");
    k.rec_set_write = rt_knob("REC_SET_WRITE", "1");
    const char* tb = cfg_get("QELT_TRACE_BINDS");
    k.trace_binds = tb && strtol(tb, nullptr, 0) != 0 ? 1 : 0;
    k.bind_stats = st_set("QELT_BIND_STATS");
    k.pipe_skip = pipe_skip_parse(cfg_get("QELT_PIPE_SKIP"));
    const char* sp = cfg_get("QELT_SKIP_PROGRAMS");
    k.skip_programs = sp ? sp : "";
    const char* pm = cfg_get("QELT_PIPE_MEMO");
    k.pipe_memo = !(pm && (strcmp(pm, "0") == 0 || strcmp(pm, "false") == 0 || strcmp(pm, "off") == 0));
    k.dyn_diff = rt_knob("DYN_DIFF", "1");
}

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
    rt_log("vk knobs: exec QELT_TEX_MEMO=%d QELT_TEX_CHECKED=%d QELT_PUSH_SKIP=%d QELT_REC_SET_WRITE=%s "
           "QELT_TRACE_BINDS=%d QELT_BIND_STATS=%d QELT_PIPE_SKIP=%d QELT_SKIP_PROGRAMS=%s QELT_PIPE_MEMO=%d "
           "QELT_DYN_DIFF=%s",
           k.tex_memo, k.tex_checked, k.push_skip, st_mode(k.rec_set_write), k.trace_binds, k.bind_stats, k.pipe_skip,
           k.skip_programs.c_str(), k.pipe_memo, st_mode(k.dyn_diff));
}

}  // namespace

void vk_exec_knobs_read(void)
{
    VkExecKnobs k{};
    read_replay(k);
    read_structure(k);
    knobs_record = k;
    knobs_read.store(1, std::memory_order_release);
    vk_exec_knobs_log();
}

const VkExecKnobs& vk_exec_knobs(void)
{
    if (!knobs_read.load(std::memory_order_acquire)) {
        plat_mutex_lock(&knobs_lock);
        if (!knobs_read.load(std::memory_order_relaxed))
            vk_exec_knobs_read();
        plat_mutex_unlock(&knobs_lock);
    }
    return knobs_record;
}

void vk_exec_knobs_log(void)
{
    log_replay(knobs_record);
    log_structure(knobs_record);
}

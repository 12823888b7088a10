// Frame dump: arming, the folder and its text files, the pass and dispatch
// lines with their target read-backs, pipeline statistics and shader files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "gfx/vk/diag/vk_dump_int.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

std::atomic<int> vk_dump_armed{0};

namespace {
// The lower layers' entries into the diagnostics, filled before main (this
// file is in every binary that links the replay: it defines vk_dump_armed).
struct DiagHooks {
    DiagHooks()
    {
        vk_device_hooks.memreport_setup = vk_memreport_setup;
        vk_device_hooks.crumbs_init = vk_crumbs_init;
        vk_device_hooks.crumbs_release = vk_crumbs_release;
        vk_device_hooks.crumbs_report_hang = vk_crumbs_report_hang;
        vk_device_hooks.tl_on = vk_tl_on;
        vk_device_hooks.tl_queue_submit = vk_tl_queue_submit;
        vk_device_hooks.tl_reached = vk_tl_reached;
        vk_device_hooks.tl_wait = vk_tl_wait;
        vk_device_hooks.tl_gpu = vk_tl_gpu;
        vk_mem_hooks().diag.crumb_op = vk_crumb_op;
        vk_mem_hooks().diag.crumb_begin = vk_crumb_begin;
        vk_mem_hooks().diag.crumb_end = vk_crumb_end;
        vk_mem_hooks().diag.memreport_log = vk_memreport_log;
    }
} diag_hooks;
}  // namespace

namespace {

constexpr int STAT_MAX = 512, PASS_COPY_MAX = 400, MEMO = 1024;

PlatMutex rec_lock;
// Guarded by rec_lock.
FILE* passes_f;
char passes_path[620], passes_tmp[640];
uint64_t dump_frame, log_from;
int seq, copied, skip_runs, dump_ubo, luts_only;
uint64_t last_targets;
VkQueryPool stat_pool;
int stat_n, stat_open = -1;
int stat_pass[STAT_MAX];
// The frame window the hooks work on, read without the lock: [win_lo, win_hi]
// while not finished.
std::atomic<uint64_t> win_lo{1}, win_hi{0};
std::atomic<int> finished{1};
// 1 while a statistics query is open (begun on the recording thread, ended
// there at the pass's end), so that the pass end looks at the lock only then.
std::atomic<int> stat_pending{0};

struct Memo {
    const GfxShader* s;
    uint64_t hash;
    int written;
};
Memo memo[MEMO];
int nmemo;

VkDumpShared& sh = dump_shared();

int logged_frame(void) { return dump_now() != dump_frame; }

// Creates the folder and its two text files; 0 when either cannot be.
int open_dir(const char* d)
{
    char path[620], tmp[640];
    plat_file_mkdir_p(d);
    if (snprintf(path, sizeof path, "%s/passes.txt", d) >= (int)sizeof path)
        return 0;
    FILE* f = dump_create(path, tmp, sizeof tmp);
    if (!f)
        return 0;
    snprintf(sh.dir, sizeof sh.dir, "%s", d);
    if (!dump_images_open(d)) {
        fclose(f);
        plat_file_delete(tmp);
        return 0;
    }
    passes_f = f;
    memcpy(passes_path, path, sizeof path);
    memcpy(passes_tmp, tmp, sizeof tmp);
    // The hashes stay known, but each dump's folder gets its own shader files.
    for (int i = 0; i < nmemo; i++)
        memo[i].written = 0;
    return 1;
}

void set_window(void)
{
    win_lo.store(log_from ? log_from : dump_frame, std::memory_order_relaxed);
    win_hi.store(dump_frame, std::memory_order_relaxed);
    finished.store(0, std::memory_order_release);
}

uint64_t targets_sig(const VkDumpPass& p)
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (int i = 0; i < 9; i++) {
        const uint64_t v[3] = {(uint64_t)(uintptr_t)p.t[i].image, p.t[i].level, p.t[i].base_layer};
        for (uint64_t x : v)
            h = (h ^ x) * 0x100000001b3ull;
    }
    return h;
}

void write_stats(void)
{
    if (!stat_pool || !stat_n)
        return;
    char path[620], tmp[640];
    snprintf(path, sizeof path, "%s/stats.txt", sh.dir);
    FILE* f = dump_create(path, tmp, sizeof tmp);
    if (!f)
        return;
    static uint64_t r[STAT_MAX][5];
    VkCtx* c = vk_ctx();
    if (c && vkGetQueryPoolResults(c->device, stat_pool, 0, (uint32_t)stat_n, sizeof r, r, 5 * sizeof(uint64_t),
                                   VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS) {
        fputs("pass prims vs_invocations clip_in clip_out fs_invocations\n", f);
        for (int i = 0; i < stat_n; i++)
            fprintf(f, "%04d %llu %llu %llu %llu %llu\n", stat_pass[i], (unsigned long long)r[i][0],
                    (unsigned long long)r[i][1], (unsigned long long)r[i][2], (unsigned long long)r[i][3],
                    (unsigned long long)r[i][4]);
    }
    dump_commit(f, tmp, path);
}

}  // namespace

void vk_dump_init(void)
{
    vk_diag_knobs_read();
    const VkDiagKnobs& k = vk_diag_knobs();
    sh.inflight_cap = k.dump_inflight_mib ? k.dump_inflight_mib << 20 : 1ull << 30;
    sh.png_cap = k.dump_png_mib ? k.dump_png_mib << 20 : 2ull << 30;
    if (!k.dump_frame)
        return;
    vk_diag_knobs_log_dump();
    plat_mutex_lock(&rec_lock);
    dump_frame = k.dump_frame;
    log_from = k.dump_log && k.dump_log < k.dump_frame ? k.dump_log : 0;
    skip_runs = k.dump_skip_runs;
    dump_ubo = k.dump_ubo;
    if (!open_dir(k.dump_dir))
        rt_fatal("vk_dump: cannot write to %s", k.dump_dir);
    sh.dump_frame.store(dump_frame);
    set_window();
    plat_mutex_unlock(&rec_lock);
    vk_dump_armed.store(1);
    rt_log("vk_dump: frame %llu goes to %s", (unsigned long long)k.dump_frame, k.dump_dir);
}

int vk_dump_rearm(const char* d, int ubo, int luts, int log_n)
{
    plat_mutex_lock(&rec_lock);
    if (passes_f) {
        plat_mutex_unlock(&rec_lock);
        return 0;
    }
    // An unwritable folder refuses the request and changes nothing.
    if (!open_dir(d)) {
        plat_mutex_unlock(&rec_lock);
        return -1;
    }
    stat_n = 0;
    stat_open = -1;
    stat_pending.store(0);
    copied = seq = 0;
    sh.png_bytes.store(0);
    dump_ubo = ubo;
    luts_only = luts;
    const uint64_t frames = gfx_counters.frames.load(std::memory_order_relaxed);
    dump_frame = frames + (uint64_t)(log_n > 0 ? log_n : 0) + 2;
    log_from = log_n > 0 ? frames + 2 : 0;
    if (stat_pool)
        if (VkCtx* c = vk_ctx())
            vkResetQueryPool(c->device, stat_pool, 0, STAT_MAX);
    sh.dump_frame.store(dump_frame);
    set_window();
    const uint64_t f = dump_frame;
    plat_mutex_unlock(&rec_lock);
    vk_dump_armed.store(1);
    rt_log("vk_dump: frame %llu goes to %s", (unsigned long long)f, d);
    return 1;
}

int vk_dump_frame_on(void)
{
    if (finished.load(std::memory_order_acquire))
        return 0;
    const uint64_t now = dump_now();
    return now >= win_lo.load(std::memory_order_relaxed) && now <= win_hi.load(std::memory_order_relaxed);
}

int vk_dump_pass(const VkDumpPass& p)
{
    if (!vk_dump_frame_on())
        return 0;
    plat_mutex_lock(&rec_lock);
    if (!passes_f || !vk_dump_frame_on()) {
        plat_mutex_unlock(&rec_lock);
        return 0;
    }
    const int logged = logged_frame();
    const int n = seq++;
    if (logged)
        copied = 0;
    const uint64_t sig = targets_sig(p);
    const char* skip = nullptr;
    if (luts_only)
        skip = "volumes only";
    else if (copied >= PASS_COPY_MAX)
        skip = "pass cap";
    else if (skip_runs && sig == last_targets)
        skip = "same targets as the previous pass";
    else
        copied++;
    last_targets = sig;
    fprintf(passes_f, "pass %04d: render pass, draws %d, area %ux%u layers %u, fence %llu, frame %llu\n", n, p.draws,
            p.w, p.h, p.layers, (unsigned long long)p.at.fence, (unsigned long long)dump_now());
    int recorded = 0;
    for (int i = 0; i < 9; i++) {
        const VkDumpTarget& t = p.t[i];
        if (!t.bound)
            continue;
        char tag[4];
        if (i < 8)
            snprintf(tag, sizeof tag, "t%d", i);
        else
            snprintf(tag, sizeof tag, "td");
        if (!t.image) {
            fprintf(passes_f, "  %s: nvn %#x target %d %ux%u: not renderable, left out\n", tag,
                    (unsigned)t.nvn_format, t.nvn_target, t.width, t.height);
            continue;
        }
        char tmp[16], name[160];
        const char* fname = vk_dump_fmt_name(t.format, tmp);
        snprintf(name, sizeof name, "pass_%04d_%s_%ux%u_%d_%s", n, tag, t.width, t.height, (int)t.format, fname);
        const char* why = skip;
        if (!why && t.samples > 1)
            why = "multisampled";
        else if (!why && t.blocks) {
            uint32_t ew = t.tex_w >> t.level, eh = t.tex_h >> t.level;
            VkDumpRead r{t.image, t.format, t.aspect, t.level, t.is3d ? 0 : t.base_layer, 0, 0,
                         t.is3d ? (int32_t)t.base_layer : 0, ew ? ew : 1, eh ? eh : 1, 1, t.width, t.height, 1,
                         name, t.layout, t.layout_aspect};
            why = vk_dump_copy_region(p.at, r, &recorded);
        } else if (!why && t.is3d)
            why = "3D slice (the volume is dumped as lut<id> where it is sampled)";
        else if (!why) {
            VkDumpRead r{t.image, t.format, t.aspect, t.level, t.base_layer, 0, 0, 0, t.width, t.height, 1,
                         t.width, t.height, 1, name, t.layout, t.layout_aspect};
            why = vk_dump_copy_region(p.at, r, &recorded);
        }
        fprintf(passes_f, "  %s: nvn %#x %s(%d) %ux%u level %u layers %u+%u samples %u addr %#llx image %p -> %s.png%s%s\n",
                tag, (unsigned)t.nvn_format, fname, (int)t.format, t.width, t.height, t.level, t.base_layer, t.layers,
                t.samples, (unsigned long long)t.addr, (void*)t.image, name, why ? " skipped: " : "", why ? why : "");
    }
    fflush(passes_f);
    plat_mutex_unlock(&rec_lock);
    return recorded;
}

void vk_dump_stats_begin(VkCommandBuffer cb)
{
    if (!vk_dump_frame_on())
        return;
    plat_mutex_lock(&rec_lock);
    VkCtx* c = vk_ctx();
    if (passes_f && !logged_frame() && stat_n < STAT_MAX && c) {
        if (!stat_pool) {
            VkQueryPoolCreateInfo qi{};
            qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            qi.queryType = VK_QUERY_TYPE_PIPELINE_STATISTICS;
            qi.queryCount = STAT_MAX;
            qi.pipelineStatistics = VK_QUERY_PIPELINE_STATISTIC_INPUT_ASSEMBLY_PRIMITIVES_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_CLIPPING_INVOCATIONS_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_CLIPPING_PRIMITIVES_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT;
            if (vkCreateQueryPool(c->device, &qi, nullptr, &stat_pool) != VK_SUCCESS)
                stat_pool = VK_NULL_HANDLE;
            else
                vkResetQueryPool(c->device, stat_pool, 0, STAT_MAX);
        }
        if (stat_pool) {
            rc_vkCmdBeginQuery(cb, stat_pool, (uint32_t)stat_n, 0);
            stat_open = stat_n++;
            stat_pending.store(1, std::memory_order_release);
        }
    }
    plat_mutex_unlock(&rec_lock);
}

void vk_dump_stats_end(VkCommandBuffer cb)
{
    if (!stat_pending.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&rec_lock);
    if (stat_open >= 0) {
        rc_vkCmdEndQuery(cb, stat_pool, (uint32_t)stat_open);
        stat_pass[stat_open] = seq;
        stat_open = -1;
    }
    stat_pending.store(0, std::memory_order_release);
    plat_mutex_unlock(&rec_lock);
}

int vk_dump_dispatch_log(const VkRtstatsAt& at, int x, int y, int z, uint64_t cs_hash, uint64_t prog,
                         uint64_t caller, const VkDumpWrite* writes, int nwrites)
{
    if (!vk_dump_frame_on())
        return 0;
    plat_mutex_lock(&rec_lock);
    if (!passes_f || !vk_dump_frame_on()) {
        plat_mutex_unlock(&rec_lock);
        return 0;
    }
    const int n = seq++;
    if (logged_frame())
        copied = 0;
    const char* skip = nullptr;
    if (luts_only)
        skip = "volumes only";
    else if (copied >= PASS_COPY_MAX)
        skip = "pass cap";
    else
        copied++;
    last_targets = 0;
    fprintf(passes_f, "pass %04d: dispatch %dx%dx%d cs %016llx prog %llu caller %#llx, fence %llu\n", n, x, y, z,
            (unsigned long long)cs_hash, (unsigned long long)prog, (unsigned long long)caller,
            (unsigned long long)at.fence);
    int recorded = 0;
    for (int i = 0; !skip && i < nwrites; i++) {
        const VkDumpWrite& w = writes[i];
        char tmp[16], name[160];
        const char* fname = vk_dump_fmt_name(w.format, tmp);
        snprintf(name, sizeof name, "pass_%04d_img%d_%ux%u%s_%d_%s", n, w.slot, w.width, w.height,
                 w.depth != 1 ? "x3d" : "", (int)w.format, fname);
        const char* why = nullptr;
        if (w.samples > 1)
            why = "multisampled";
        else {
            VkDumpRead r{w.image, w.format, w.aspect, w.level, w.layer, 0, 0, 0, w.width, w.height, w.depth,
                         w.width, w.height, w.depth, name, w.layout, 0};
            why = vk_dump_copy_region(at, r, &recorded);
        }
        fprintf(passes_f, "  writes img slot %d level %u layer %u depth %u -> %s.png%s%s\n", w.slot, w.level, w.layer,
                w.depth, name, why ? " skipped: " : "", why ? why : "");
    }
    fflush(passes_f);
    plat_mutex_unlock(&rec_lock);
    return recorded;
}

void vk_dump_op_line(const char* what, const char* text)
{
    if (!vk_dump_frame_on())
        return;
    plat_mutex_lock(&rec_lock);
    if (passes_f && vk_dump_frame_on()) {
        fprintf(passes_f, "%s after pass %d: %s\n", what, seq - 1, text);
        fflush(passes_f);
    }
    plat_mutex_unlock(&rec_lock);
}

uint64_t vk_dump_shader(const GfxShader* s)
{
    if (!s)
        return 0;
    plat_mutex_lock(&rec_lock);
    Memo* m = nullptr;
    for (int i = 0; i < nmemo; i++)
        if (memo[i].s == s) {
            m = &memo[i];
            break;
        }
    if (!m && nmemo < MEMO) {
        m = &memo[nmemo++];
        *m = Memo{s, gfx_shader_spirv_fnv(s), 0};
    }
    const uint64_t h = m ? m->hash : gfx_shader_spirv_fnv(s);
    if (passes_f && (!m || !m->written)) {
        uint64_t words = 0;
        const uint32_t* code = gfx_shader_spirv(s, &words);
        char path[640];
        snprintf(path, sizeof path, "%s/sh_%016llx.spv", sh.dir, (unsigned long long)h);
        if (code && words && plat_file_write_atomic(path, code, (size_t)words * 4) && m)
            m->written = 1;
    }
    plat_mutex_unlock(&rec_lock);
    return h;
}

void vk_dump_present(uint64_t frame)
{
    plat_mutex_lock(&rec_lock);
    if (!passes_f || frame != dump_frame) {
        plat_mutex_unlock(&rec_lock);
        return;
    }
    finished.store(1, std::memory_order_release);
    plat_mutex_unlock(&rec_lock);
    vk_sync_finish();
    plat_mutex_lock(&rec_lock);
    write_stats();
    dump_images_close();
    FILE* f = passes_f;
    passes_f = nullptr;
    const int n = seq;
    char dir[401];
    memcpy(dir, sh.dir, sizeof dir);
    if (f)
        dump_commit(f, passes_tmp, passes_path);
    plat_mutex_unlock(&rec_lock);
    // Finished: the replay's parallel, segment and reuse paths, which stand
    // aside while a dump is armed, come back until the next arming.
    vk_dump_armed.store(0);
    rt_log("vk_dump: frame %llu: %d passes and dispatches, about %llu MB of PNGs in %s", (unsigned long long)frame, n,
           (unsigned long long)(sh.png_bytes.load() >> 20), dir);
}

void vk_dump_shutdown(void)
{
    plat_mutex_lock(&rec_lock);
    if (stat_pool)
        if (VkCtx* c = vk_ctx())
            vkDestroyQueryPool(c->device, stat_pool, nullptr);
    stat_pool = VK_NULL_HANDLE;
    stat_n = 0;
    stat_open = -1;
    stat_pending.store(0);
    // A dump whose frame never came leaves no partial files beside its names.
    if (passes_f) {
        fclose(passes_f);
        passes_f = nullptr;
        plat_file_delete(passes_tmp);
    }
    plat_mutex_unlock(&rec_lock);
    dump_images_discard();
    dump_img_shutdown();
}

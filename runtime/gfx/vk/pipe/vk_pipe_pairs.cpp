// The pipeline pairs prewarm: before the game starts, the shader libraries of
// every vertex/fragment pair and the compute pipelines of every compute
// shader the pairs file names are built in parallel, so that the first draws
// only need a fast link. A compute program whose build hangs in the driver is
// remembered per GPU key in the stuck list and left to its first dispatch in
// later starts. Also the --prewarm command.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/modes.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "platform/platform.h"

// Workers build compute pipelines through this pointer, so the builder can be replaced without
// changing the worker. A zero result counts as a failed pipeline.
int (*pairs_cs_warm)(const GfxShader* cs, int first) = vk_pipeline_compute_warm;

namespace {

// One unit of work: a compute pipeline (kind -1) or a pre-rasterization (1)
// or fragment-shader (2) library.
struct PairJob {
    int kind;
    // Record that queue_lib put in the library table, still marked as building. The table owns it,
    // not the job, and it is null for compute jobs.
    Lib* b;
    Layout* l;
    // The state and key are copies, because the loop that queues the job reuses its own for the
    // next pair.
    VkPipeState s;
    GKey k;
    const GfxShader* cs;
    uint32_t first;
    int heavy;
    // A job with started set and returned clear is what the waiting thread takes to be inside the
    // driver: it lists such jobs, and on a give-up it puts the compute ones in the stuck list.
    int started, returned;   // set by the worker that runs it (through std::atomic_ref)
};

// The shared job list. After a give-up the detached workers keep using it,
// so it is never freed then.
struct PairJobs {
    PairJob* j;
    size_t n;
    // Index of the next job to claim. It runs past n, since each worker ends by drawing one number
    // too many.
    std::atomic<size_t> next;
    std::atomic<long long> done;
    std::atomic<long long> cs_failed;
    // Raises the default stall limit from 20 to 300 seconds, for the command that has no game
    // waiting behind it.
    int no_stall;
    int finished;
    int low;
    // Set once when the prewarm gives up. Workers then discard the jobs they claim instead of
    // building them.
    std::atomic<int> stalled;
};
PairJobs g_pair_jobs;
size_t g_cap;
// Nonzero only while pairs_worker runs on this thread, so pairs_build_returned can tell a prewarm
// worker from a drawing thread.
thread_local int pairs_thread;
std::atomic<int> g_live{0};   // workers running
std::atomic<int> g_low_logged{0};

// One compute pipeline that did not come back: the shader key together with the first value it was
// built with, as each such value gives a pipeline of its own.
struct StuckRec {
    uint8_t key[32];
    uint32_t first;
};
// In-memory copy of the .stuck file. dev is the GPU key that heads the file; while it is empty
// nothing is written. n never goes above the 1024 entries of r.
struct StuckList {
    char path[3072];
    char dev[64];
    StuckRec r[1024];
    int n;
    int loaded;
};
StuckList g_stuck;

void hex32(const uint8_t* k, char* out)
{
    static const char d[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = d[k[i] >> 4];
        out[2 * i + 1] = d[k[i] & 15];
    }
    out[64] = 0;
}

// An id of all zeros marks a stage the record does not have, which differs from an id whose shader
// could not be loaded.
int id_zero(const uint8_t* id)
{
    for (int i = 0; i < 32; i++)
        if (id[i])
            return 0;
    return 1;
}

// Free memory below max(total / 8, 2048 MB); *free_mb what is free.
int memory_low(double* free_mb)
{
    // total starts at -1, so when the platform reports no total the answer is "not low" and
    // *free_mb is left alone. With 16384 MB in total the floor is 2048 MB; with 32768 MB it is
    // 4096.
    float used = 0, total = -1, proc = 0;
    plat_mem_info(&used, &total, &proc);
    if (total <= 0)
        return 0;
    double fr = (double)total - (double)used;
    double floor_mb = total / 8.0 > 2048.0 ? total / 8.0 : 2048.0;
    *free_mb = fr;
    return fr < floor_mb;
}

void log_low(double free_mb)
{
    // The exchange lets exactly one caller through, even when a worker and the waiting thread
    // notice the shortage together.
    if (!g_low_logged.exchange(1))
        rt_log("vk_pipeline: pairs prewarm: only %.0f MB of RAM free; the rest is built as the game draws", free_mb);
}

int mesh_cs(void) { return vk_pipe_hooks().mesh_cs_on(); }

// OpControlBarrier instructions of a module, from word 5 on.
int barriers(const GfxShader* s)
{
    uint64_t wn = 0;
    const uint32_t* w = gfx_shader_spirv(s, &wn);
    int n = 0;
    for (uint64_t i = 5; w && i < wn;) {
        // The first word of a SPIR-V instruction has its length in the high half and its opcode in
        // the low half: 0x000400E0 is opcode 224, four words long. A length of zero would keep the
        // loop on the same word for ever, so it ends the scan.
        uint32_t count = w[i] >> 16;
        if (!count)
            break;
        if ((w[i] & 0xFFFF) == 224)
            n++;
        i += count;
    }
    return n;
}

// ---- Shaders of the file ------------------------------------------------------------

// The sorted distinct ids and their shaders, compute and integer variants.
struct Shaders {
    // All four vectors share one index: the shader of ids[i] is sh[i], and its variants are
    // cs_var[i] and int_var[i], null where there is none.
    std::vector<std::array<uint8_t, 32>> ids;
    std::vector<const GfxShader*> sh, cs_var, int_var;
};

// Binary search, so ids must already be sorted in memcmp order. Returns the shared index, or -1
// when the id is not there.
long find_id(const Shaders& T, const uint8_t* id)
{
    size_t lo = 0, hi = T.ids.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = memcmp(T.ids[mid].data(), id, 32);
        if (c == 0)
            return (long)mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// The shaders of a graphics record: 1 when it is usable.
int pair_shaders(const PairRec& r, const Shaders& T, const GfxShader** vs, const GfxShader** fs,
                 const GfxShader** vv, const GfxShader** fv)
{
    *vs = *fs = *vv = *fv = nullptr;
    if (!id_zero(r.vs)) {
        long i = find_id(T, r.vs);
        const GfxShader* s = i >= 0 ? T.sh[(size_t)i] : nullptr;
        // An id that was not loaded, or whose shader has the wrong stage, rejects the whole
        // record; half a pair would build a library for a combination that is never drawn.
        if (!s || gfx_shader_stage(s) != 0)
            return 0;
        // A mesh shader is replaced by the vertex shader that goes with its compute variant and
        // gets no integer variant. With that path off *vs stays null, and the record is usable
        // only if it has a fragment shader.
        if (gfx_shader_mesh_kind(s)) {
            if (mesh_cs())
                *vs = gfx_shader_mesh_cs_vs();
        } else {
            *vs = s;
            *vv = T.int_var[(size_t)i];
        }
    }
    if (!id_zero(r.fs)) {
        long i = find_id(T, r.fs);
        const GfxShader* s = i >= 0 ? T.sh[(size_t)i] : nullptr;
        if (!s || gfx_shader_stage(s) != 4)
            return 0;
        *fs = s;
        *fv = T.int_var[(size_t)i];
    }
    return *vs || *fs;
}

// The integer variant a pair needs of s, or NULL.
const GfxShader* int_variant(const GfxShader* s)
{
    GfxShaderAnswers a{};
    int st = gfx_shader_stage(s);
    if (st == 0) {
        if (gfx_shader_mesh_kind(s))
            return nullptr;
        uint32_t in = gfx_shader_inputs(s, nullptr);
        // Inputs 6 and 7 (mask 0xC0) are handled apart: being read is enough for them, whereas the
        // others must also be integer inputs. With inputs 0x43 and integer inputs 0x02, e is 0x02,
        // so entry 1 is set to 1 and entry 6 to 2.
        uint32_t e = gfx_shader_int_inputs(s) & in & ~0xC0u;
        if (!e && !(in & 0xC0u))
            return nullptr;
        for (int i = 0; i < 16; i++)
            if (i != 6 && i != 7 && (e >> i & 1))
                a.attr_type[i] = 1;
        if (in >> 6 & 1)
            a.attr_type[6] = 2;
        if (in >> 7 & 1)
            a.attr_type[7] = 2;
    } else if (st == 4) {
        uint32_t raw = gfx_shader_raw_outputs(s) & 0xFF;
        if (!raw)
            return nullptr;
        for (int i = 0; i < 8; i++)
            if (raw >> i & 1)
                a.out_type[i] = 2;
    } else {
        return nullptr;
    }
    const GfxShader* v = gfx_shader_int_variant(s, &a);
    // Getting the same shader back means there is no separate variant; null then keeps it from
    // being queued a second time.
    return v == s ? nullptr : v;
}

// ---- Jobs ---------------------------------------------------------------------------

PairJob* add_job(void)
{
    // The array never grows, so pointers to jobs stay valid, but a full list gives null. Entries
    // were zeroed when allocated, so callers fill in only the fields they need.
    if (g_pair_jobs.n >= g_cap)
        return nullptr;
    PairJob* j = &g_pair_jobs.j[g_pair_jobs.n++];
    return j;
}

// Queues a library job unless the key is already in the library table.
void queue_lib(int kind, const void* key, uint32_t size, Layout* l, const VkPipeState* s, const GKey* k)
{
    // Checked before lib_new on purpose: a record created without a job would stay in the building
    // state with no one to finish it, and lib_get would wait on it. The caller must hold
    // g_pipe.lock.
    if (g_pair_jobs.n >= g_cap)
        return;
    uint64_t h = key_hash(key, size);
    if (lib_find(h, key, size))
        return;
    Lib* b = lib_new(h, key, size);
    if (!b)
        return;
    PairJob* j = add_job();
    j->kind = kind;
    j->b = b;
    j->l = l;
    j->s = *s;
    j->k = *k;
}

// Queues a compute job unless the stuck list has it; 1 when stuck.
int queue_cs(const GfxShader* cs, uint32_t first, int heavy)
{
    // Depends on the stuck list having been loaded already. The result says only whether the
    // pipeline was stuck before; a full job list also returns 0.
    if (stuck_has(gfx_shader_key(cs), first))
        return 1;
    PairJob* j = add_job();
    if (j) {
        j->kind = -1;
        j->cs = cs;
        j->first = first;
        j->heavy = heavy;
    }
    return 0;
}

void pairs_worker(void*)
{
    // Runs on each prewarm thread, or on the calling thread when none could be started. The lock
    // is held between jobs and lib_build releases it around the driver call, which is what lets
    // library builds overlap.
    g_live.fetch_add(1);
    plat_thread_background();
    pairs_thread = 1;
    gfx_shader_spirv_quiet(1);
    plat_mutex_lock(&g_pipe.lock);
    for (;;) {
        size_t i = g_pair_jobs.next.fetch_add(1);
        if (i >= g_pair_jobs.n)
            break;
        PairJob* j = &g_pair_jobs.j[i];
        if (g_pair_jobs.stalled.load()) {
            // The game builds the rest as it draws.
            if (j->kind > 0 && j->b->building && !j->b->job)
                lib_drop(j->b);
            // Discarded jobs count as done as well, so pairs_busy can fall to zero after a
            // give-up.
            g_pair_jobs.done.fetch_add(1);
            continue;
        }
        std::atomic_ref(j->started).store(1, std::memory_order_release);
        if (j->kind < 0) {
            if (!pairs_cs_warm(j->cs, (int)j->first))
                g_pair_jobs.cs_failed.fetch_add(1);
            std::atomic_ref(j->returned).store(1, std::memory_order_release);
        } else if (!j->b->building || j->b->job) {
            // The library was finished meanwhile or has a job in the other queue, so nothing is
            // left to build. Marking it returned keeps it from being listed as still in the
            // driver.
            std::atomic_ref(j->returned).store(1, std::memory_order_release);
        } else {
            double fr = 0;
            // Memory is looked at for jobs 0, 32, 64 and so on rather than for each one. Once low
            // is set it holds for the rest of this run: later library jobs are dropped, while
            // compute jobs still go ahead.
            if (i % 32 == 0 && !g_pair_jobs.low && memory_low(&fr)) {
                log_low(fr);
                g_pair_jobs.low = 1;
            }
            if (g_pair_jobs.low) {
                lib_drop(j->b);
            } else {
                lib_build(j->b, j->kind, &j->s, &j->k, j->l);
                std::atomic_ref(j->returned).store(1, std::memory_order_release);
            }
        }
        g_pair_jobs.done.fetch_add(1);
    }
    plat_mutex_unlock(&g_pipe.lock);
    // The quiet setting and the thread mark are undone because this may be the caller's own
    // thread, which carries on with other work.
    gfx_shader_spirv_quiet(0);
    pairs_thread = 0;
    g_live.fetch_sub(1);
}

void job_line(const PairJob& j)
{
    // A dash stands for a stage the pair does not have. Compute jobs show their one shader in the
    // first place.
    char a[65] = "-", b[65] = "-";
    if (j.kind < 0) {
        hex32(gfx_shader_key(j.cs), a);
    } else {
        if (j.s.vs)
            hex32(gfx_shader_key(j.s.vs), a);
        if (j.s.fs)
            hex32(gfx_shader_key(j.s.fs), b);
    }
    rt_log("vk_pipeline: pairs prewarm: still in the driver: %s %d, %s %s", j.kind < 0 ? "compute" : "library",
           j.kind, a, b);
}

}  // namespace

// ---- The stuck list -----------------------------------------------------------------

void stuck_load_key(const char* pairs_path, const char* gpu_key)
{
    // Starts from an empty list each time, so entries of another pairs file or GPU do not carry
    // over. Marking it loaded first means stuck_add works even when there is no file yet.
    g_stuck.n = 0;
    g_stuck.loaded = 1;
    g_stuck.dev[0] = 0;
    const char* slash = strrchr(pairs_path, '/');
    const char* dot = strrchr(pairs_path, '.');
    // A dot counts as the start of an extension only after the last slash: "a.b/pairs" keeps its
    // full length, while "dir/pipeline-pairs.bin" is cut before ".bin" and becomes
    // "dir/pipeline-pairs.stuck". The 7 used below is ".stuck" with its terminator.
    size_t stem = dot && (!slash || dot > slash) ? (size_t)(dot - pairs_path) : strlen(pairs_path);
    g_stuck.path[0] = 0;
    // A path that does not fit keeps no list (nothing is written either).
    if (stem + 7 > sizeof g_stuck.path || !gpu_key || !*gpu_key) {
        if (stem + 7 <= sizeof g_stuck.path) {
            memcpy(g_stuck.path, pairs_path, stem);
            memcpy(g_stuck.path + stem, ".stuck", 7);
        }
        return;
    }
    memcpy(g_stuck.path, pairs_path, stem);
    memcpy(g_stuck.path + stem, ".stuck", 7);
    snprintf(g_stuck.dev, sizeof g_stuck.dev, "%s", gpu_key);
    uint64_t size = 0;
    char* t = (char*)plat_file_read(g_stuck.path, &size);
    if (!t)
        return;
    size_t kl = strlen(g_stuck.dev);
    const char* p = t;
    const char* e = t + size;
    const char* eol = p;
    while (eol < e && *eol != '\n' && *eol != '\r')
        eol++;
    // The first line must equal the GPU key exactly. Otherwise the entries are ignored, as a
    // program that hangs in one driver may build well in another, and the next stuck_write
    // replaces the file.
    if ((size_t)(eol - p) != kl || memcmp(p, g_stuck.dev, kl) != 0) {
        rt_log("vk_pipeline: pairs prewarm: %s is for another GPU or driver; trying its programs again", g_stuck.path);
        free(t);
        return;
    }
    for (p = eol; p < e && g_stuck.n < 1024;) {
        while (p < e && (*p == '\n' || *p == '\r'))
            p++;
        const char* q = p;
        while (q < e && *q != '\n' && *q != '\r')
            q++;
        size_t len = (size_t)(q - p);
        // A valid line is 64 lower-case hex digits, a space and at least one more character, hence
        // 66. Other lines, empty ones included, are skipped without ending the read.
        int ok = len >= 66 && p[64] == ' ';
        for (int i = 0; ok && i < 64; i++)
            ok = (p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f');
        if (ok) {
            StuckRec& r = g_stuck.r[g_stuck.n];
            for (int i = 0; i < 32; i++) {
                auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
                r.key[i] = (uint8_t)(nib(p[2 * i]) << 4 | nib(p[2 * i + 1]));
            }
            char num[16] = {};
            // At most 15 characters are copied into the zeroed 16-byte buffer, so strtoul always
            // finds a terminator.
            size_t nl = len - 65 < 15 ? len - 65 : 15;
            memcpy(num, p + 65, nl);
            r.first = (uint32_t)strtoul(num, nullptr, 10);
            g_stuck.n++;
        }
        p = q;
    }
    free(t);
    if (g_stuck.n)
        rt_log("vk_pipeline: pairs prewarm: %d compute programs stuck in this driver before are not queued (%s)",
               g_stuck.n,
               g_stuck.path);
}

void stuck_load(const char* pairs_path)
{
    char key[64] = "";
    VkCtx* c = vk_ctx();
    // Without a device the key stays empty, which leaves the list empty and keeps stuck_write from
    // replacing the file.
    if (c)
        vk_gpu_key_of(&c->props, key, sizeof key);
    stuck_load_key(pairs_path, key);
}

int stuck_has(const uint8_t key[32], uint32_t first)
{
    // Both parts must match: the same shader stuck with first 1 may still be built with first 0 or
    // 2.
    for (int i = 0; i < g_stuck.n; i++)
        if (g_stuck.r[i].first == first && memcmp(g_stuck.r[i].key, key, 32) == 0)
            return 1;
    return 0;
}

void stuck_add(const uint8_t key[32], uint32_t first)
{
    // Nothing is added before a load, beyond 1024 entries or twice. A program that no longer fits
    // is simply queued again at a later start.
    if (!g_stuck.loaded || g_stuck.n >= 1024 || stuck_has(key, first))
        return;
    memcpy(g_stuck.r[g_stuck.n].key, key, 32);
    g_stuck.r[g_stuck.n].first = first;
    g_stuck.n++;
}

void stuck_write(void)
{
    if (!g_stuck.n || !g_stuck.dev[0] || !g_stuck.loaded)
        return;
    // The whole list is written, entries read from the file as well as new ones, because the
    // atomic write replaces the old file. The GPU key goes first, where stuck_load_key expects it.
    std::string t = g_stuck.dev;
    t += '\n';
    for (int i = 0; i < g_stuck.n; i++) {
        char h[65], line[96];
        hex32(g_stuck.r[i].key, h);
        snprintf(line, sizeof line, "%s %u\n", h, g_stuck.r[i].first);
        t += line;
    }
    if (plat_file_write_atomic(g_stuck.path, t.data(), t.size()))
        rt_log("vk_pipeline: pairs prewarm: %d compute programs stuck in this driver, kept in %s", g_stuck.n,
               g_stuck.path);
    else
        rt_log("vk_pipeline: cannot write %s", g_stuck.path);
}

int stuck_count(void) { return g_stuck.n; }

// ---- The prewarm --------------------------------------------------------------------

void pairs_path_of(const char* cache_path, const char* game_dir, char* out, size_t cap)
{
    // The pairs file sits beside the cache file: "/a/cache.bin" gives "/a/pipeline-pairs.bin". A
    // cache path without a slash means the current directory, and with no cache path the game
    // directory is used, or "." when that is empty too.
    const char* slash = cache_path ? strrchr(cache_path, '/') : nullptr;
    if (cache_path && *cache_path && slash)
        snprintf(out, cap, "%.*s/pipeline-pairs.bin", (int)(slash - cache_path), cache_path);
    else if (cache_path && *cache_path)
        snprintf(out, cap, "pipeline-pairs.bin");
    else
        snprintf(out, cap, "%s/pipeline-pairs.bin", game_dir && *game_dir ? game_dir : ".");
}

void pairs_build_returned(void)
{
    // Called after the driver returns and before the lock is taken again. A give-up puts the
    // remaining workers at idle priority; going back to normal here keeps such a thread from
    // holding g_pipe.lock while barely scheduled, with draws waiting on it.
    if (pairs_thread && g_pair_jobs.stalled.load())
        plat_thread_priority(0);
}

void pairs_release(void)
{
    // The SPIR-V is released only after a prewarm that ran to its end, since after a give-up
    // detached workers may still be reading it. Clearing the flag makes a second call do nothing.
    if (g_pair_jobs.finished)
        gfx_shader_spirv_release();
    g_pair_jobs.finished = 0;
}

size_t pairs_busy(void)
{
    // Jobs not yet done plus workers still alive: 10 jobs with 7 done and 2 workers give 5.
    // Workers are counted apart because one can still be on its way out after the last job is
    // done.
    long long d = g_pair_jobs.done.load();
    return (g_pair_jobs.n > (size_t)d ? g_pair_jobs.n - (size_t)d : 0) + (size_t)g_live.load();
}

void pairs_prewarm(void)
{
    char path[3072];
    pairs_path_of(cache_file_path(), cfg_game_dir(), path, sizeof path);
    char key[64] = "";
    VkCtx* c = vk_ctx();
    if (c)
        vk_gpu_key_of(&c->props, key, sizeof key);
    pairs_prewarm_at(path, key);
}

void pairs_prewarm_at(const char* path, const char* gpu_key)
{
    // Shader libraries need both pipeline library support and independent descriptor sets. Without
    // them the graphics records are skipped, but compute pipelines are still queued.
    int libs = g_pipe.gpl && g_pipe.indep;
    uint64_t size = 0;
    uint8_t* data = plat_file_read(path, &size);
    if (!data || size < 16) {
        free(data);
        g_pair_jobs.finished = 1;
        rt_log("vk_pipeline: no %s: shader libraries are built as the game draws", path);
        return;
    }
    PairsHeader hd;
    memcpy(&hd, data, sizeof hd);
    // The size must match the record count exactly, so a cut-off file is refused before anything
    // is copied: 3 records need 16 + 3 * 68 = 220 bytes. The ull suffix keeps the product from
    // overflowing 32 bits.
    if (memcmp(hd.magic, "QEL_PAIR", 8) != 0 || hd.version != 3 || size != 16 + 68ull * hd.count) {
        free(data);
        g_pair_jobs.finished = 1;
        rt_log("vk_pipeline: %s has another format or version; shader libraries are built as the game draws", path);
        return;
    }
    if (hd.count == 0) {
        free(data);
        g_pair_jobs.finished = 1;
        return;
    }
    std::vector<PairRec> recs(hd.count);
    memcpy(recs.data(), data + 16, 68ull * hd.count);
    free(data);

    // The distinct shaders, loaded once each.
    uint64_t t_start = pipe_qpc();
    Shaders T;
    for (const PairRec& r : recs)
        for (const uint8_t* id : {r.vs, r.fs})
            if (!id_zero(id)) {
                std::array<uint8_t, 32> a;
                memcpy(a.data(), id, 32);
                T.ids.push_back(a);
            }
    if (!T.ids.empty())
        qsort(T.ids.data(), T.ids.size(), 32, id_cmp);
    // unique removes only neighbours that are equal, so it relies on the sort just before it.
    // find_id relies on the same order.
    T.ids.erase(std::unique(T.ids.begin(), T.ids.end()), T.ids.end());
    size_t nid = T.ids.size();
    T.sh.assign(nid, nullptr);
    T.cs_var.assign(nid, nullptr);
    T.int_var.assign(nid, nullptr);
    if (nid)
        gfx_shader_prewarm((const uint8_t(*)[32])T.ids.data(), nid, T.sh.data());
    uint64_t t_loaded = pipe_qpc();
    double sh_ms = ms_since(t_start);
    size_t loaded = 0, n_csvar = 0;
    unsigned n_int = 0;
    for (size_t i = 0; i < nid; i++) {
        if (!T.sh[i])
            continue;
        loaded++;
        T.cs_var[i] = gfx_shader_cs_variant(T.sh[i]);
        n_csvar += T.cs_var[i] != nullptr;
        T.int_var[i] = int_variant(T.sh[i]);
        n_int += T.int_var[i] != nullptr;
    }

    size_t n_alpha = 0, n_comp = 0;
    for (const PairRec& r : recs) {
        n_alpha += (r.flags & 1) != 0;
        n_comp += (r.flags & 2) != 0;
    }
    // The previous prewarm's jobs stay with its detached workers.
    g_cap = n_csvar + 2 * nid + 4 * n_alpha + 3 * n_comp;
    g_pair_jobs.j = g_cap ? new PairJob[g_cap]() : nullptr;
    g_pair_jobs.n = 0;
    g_pair_jobs.next.store(0);
    g_pair_jobs.done.store(0);
    g_pair_jobs.cs_failed.store(0);
    g_pair_jobs.finished = 0;
    g_pair_jobs.low = 0;
    g_pair_jobs.stalled.store(0);

    unsigned used = 0, dropped = 0, stuck = 0;
    std::vector<uint8_t> usable(recs.size(), 0);
    if (libs)
        for (size_t ri = 0; ri < recs.size(); ri++) {
            const PairRec& r = recs[ri];
            if (r.flags & 2)
                continue;
            const GfxShader *vs, *fs, *vv, *fv;
            if (!pair_shaders(r, T, &vs, &fs, &vv, &fv)) {
                dropped++;
                continue;
            }
            // The io results are thrown away; the calls are made for their effect. They cover
            // every usable pair in a pass of their own, before lib_keys asks vs_union_missing for
            // any vertex shader, so that early pairs are not keyed on an incomplete union.
            GfxShaderIo io[32];
            if (vs)
                vs_outs(vs, fs, io);
            if (vv)
                vs_outs(vv, fs, io);
            usable[ri] = 1;
            used++;
        }

    stuck_load_key(path, gpu_key);
    // Held for the whole queueing pass, because lib_find and lib_new work on the shared table and
    // a draw could otherwise add a key between the two calls.
    plat_mutex_lock(&g_pipe.lock);
    for (size_t ri = 0; ri < recs.size(); ri++) {
        const PairRec& r = recs[ri];
        if (!(r.flags & 2)) {
            if (!libs || !usable[ri])
                continue;
            const GfxShader *vs, *fs, *vv, *fv;
            pair_shaders(r, T, &vs, &fs, &vv, &fv);
            struct Combo {
                const GfxShader *v, *f;
                int plain;
            } combos[4];
            int nc = 0;
            // Up to four combinations of plain and integer variants. plain is set where the vertex
            // shader is the unchanged one, so each fragment shader is queued once: with both
            // variants present there are four pre-rasterization keys but only two fragment
            // shaders.
            combos[nc++] = {vs, fs, 1};
            if (vv)
                combos[nc++] = {vv, fs, 0};
            if (fv) {
                combos[nc++] = {vs, fv, 1};
                if (vv)
                    combos[nc++] = {vv, fv, 0};
            }
            for (int ci = 0; ci < nc; ci++) {
                const Combo& cb = combos[ci];
                VkPipeState st;
                // The file records only shader ids and flags, so the other draw state gets fixed
                // values here. A draw whose library keys come out different does not find the
                // prewarmed library.
                memset(&st, 0, sizeof st);
                st.vs = cb.v;
                st.fs = cb.f;
                st.samples = 1;
                st.prim = 4;
                st.depth_minus_w = 1;
                st.poly = 16;
                static thread_local Bindings B, F;
                // B and F are static and keep the last combination's contents, so these fields
                // must be reset before add_stage fills them again.
                B.n = F.n = 0;
                B.pc_stages = F.pc_stages = 0;
                B.bl = F.bl = 0;
                Layout* l = nullptr;
                if ((!cb.v || add_stage(&B, cb.v, 0)) && (!cb.f || add_stage(&F, cb.f, 0)))
                    l = layout_pair(&B, &F);
                if (!l) {
                    dropped++;
                    continue;
                }
                GKey k;
                ViKey vk;
                PrKey pk;
                FsKey fk;
                FoKey ok;
                if (cb.v) {
                    gkey_fill(&st, &k);
                    lib_keys(&st, &k, &vk, &pk, &fk, &ok);
                    queue_lib(1, &pk, sizeof pk, l, &st, &k);
                } else {
                    // With no vertex shader gkey_fill is not used; the key is cleared and gets
                    // just these few fields, and only fragment libraries are queued from it.
                    memset(&k, 0, sizeof k);
                    k.samples = 1;
                    k.indep = (uint8_t)(g_pipe.indep != 0);
                    k.fs = cb.f;
                    lib_keys(&st, &k, &vk, &pk, &fk, &ok);
                }
                if (!cb.plain)
                    continue;
                if (cb.f)
                    queue_lib(2, &fk, sizeof fk, l, &st, &k);
                if ((r.flags & 1) && cb.f)
                    for (uint8_t af : {5, 7}) {
                        // The alpha test is part of the fragment key, so each test needs a library
                        // of its own. The full key is changed along with it so that the job's two
                        // keys agree.
                        FsKey a = fk;
                        a.alpha_func = af;
                        GKey ka = k;
                        ka.alpha_func = af;
                        queue_lib(2, &a, sizeof a, l, &st, &ka);
                    }
            }
        } else {
            // A compute record keeps its shader id in the vs field.
            long i = id_zero(r.vs) ? -1 : find_id(T, r.vs);
            const GfxShader* s = i >= 0 ? T.sh[(size_t)i] : nullptr;
            if (!s) {
                dropped++;
                continue;
            }
            // Shaders with a compute variant are only counted here. The loop after this one queues
            // each variant once, however many records name it.
            if (T.cs_var[(size_t)i]) {
                used++;
                continue;
            }
            if (gfx_shader_stage(s) != 5) {
                dropped++;
                continue;
            }
            int heavy = barriers(s) >= 8;
            stuck += queue_cs(s, 0, heavy);
            // Such a shader gets two more pipelines, with first 1 and 2 besides 0, and each is
            // checked against the stuck list separately.
            if (gfx_shader_first_store(s, 0)) {
                stuck += queue_cs(s, 1, heavy);
                stuck += queue_cs(s, 2, heavy);
            }
            used++;
        }
    }
    for (size_t i = 0; i < nid; i++)
        if (T.cs_var[i])
            stuck += queue_cs(T.cs_var[i], 0, barriers(T.cs_var[i]) >= 8);
    plat_mutex_unlock(&g_pipe.lock);

    // Heavy compute programs last, each group in its order.
    std::stable_partition(g_pair_jobs.j, g_pair_jobs.j + g_pair_jobs.n,
                          [](const PairJob& j) { return !(j.kind < 0 && j.heavy); });
    size_t n_cs = 0, n_heavy = 0;
    for (size_t i = 0; i < g_pair_jobs.n; i++) {
        n_cs += g_pair_jobs.j[i].kind < 0;
        n_heavy += g_pair_jobs.j[i].kind < 0 && g_pair_jobs.j[i].heavy;
    }
    if (stuck)
        rt_log("vk_pipeline: pairs prewarm: %u compute pipelines left to their dispatch (stuck before)", stuck);

    uint32_t cpus = plat_cpu_count();
    // The thread count follows the processor count unless the knob sets one, and is cut to 64
    // either way.
    int want = vk_pipe_knobs().pairs_threads ? vk_pipe_knobs().pairs_threads : (int)cpus;
    if (want > 64)
        want = 64;
    std::vector<PlatThread*> th;
    if (g_pair_jobs.n && cpus)
        for (int i = 0; i < want; i++)
            if (PlatThread* t = plat_thread_new(pairs_worker, nullptr, "pairs prewarm"))
                th.push_back(t);
    int threads = th.empty() ? 1 : (int)th.size();
    // With no threads the jobs run here to their end, so the join loop below has nothing to wait
    // for and no stall can be noticed.
    if (th.empty())
        pairs_worker(nullptr);

    uint64_t limit = g_pair_jobs.no_stall ? 300000 : 20000;
    if (vk_pipe_knobs().pairs_stall_ms)
        limit = vk_pipe_knobs().pairs_stall_ms;
    long long last_done = g_pair_jobs.done.load();
    uint64_t stall_t0 = pipe_qpc();
    int listed = 0, gave_up = 0;
    size_t joined = 0;
    for (; joined < th.size() && !gave_up; joined++) {
        while (!plat_thread_join_ns(th[joined], 2000000000ull)) {
            long long d = g_pair_jobs.done.load();
            // Any finished job restarts the stall clock, so a long prewarm is fine as long as it
            // moves. With a limit of 20000 ms and the last job done at 30 s, the give-up comes at
            // the first two-second check at or after 50 s.
            if (d != last_done) {
                last_done = d;
                stall_t0 = pipe_qpc();
                listed = 0;
            }
            double stall = ms_since(stall_t0);
            if (stall >= 10000 && !listed) {
                listed = 1;
                for (size_t i = 0; i < g_pair_jobs.n; i++)
                    if (std::atomic_ref(g_pair_jobs.j[i].started).load(std::memory_order_acquire) &&
                        !std::atomic_ref(g_pair_jobs.j[i].returned).load(std::memory_order_acquire))
                        job_line(g_pair_jobs.j[i]);
            }
            rt_log("vk_pipeline: pairs prewarm: %lld of %zu shader libraries, %.0f ms", d, g_pair_jobs.n,
                   ms_since(t_loaded));
            double fr = 0;
            // When memory is short, two seconds without progress are enough to give up, well
            // before the normal limit.
            if (stall >= 2000 && memory_low(&fr)) {
                log_low(fr);
                gave_up = 1;
            }
            if (stall >= (double)limit)
                gave_up = 1;
            if (gave_up)
                break;
        }
        if (gave_up)
            break;
    }
    double lib_ms = ms_since(t_loaded);
    if (!gave_up) {
        g_pair_jobs.finished = 1;
        // Every worker has been joined by now, so no one else can reach the list. After a give-up
        // it must stay allocated.
        delete[] g_pair_jobs.j;
        g_pair_jobs.j = nullptr;
        g_cap = 0;
    } else {
        // Must come before the priorities are lowered: a worker that returns from the driver
        // restores its priority only if it sees this flag.
        g_pair_jobs.stalled.store(1);
        // joined is the index of the thread that was being waited for; those before it have ended
        // and may not be touched again.
        for (size_t i = joined; i < th.size(); i++) {
            plat_thread_set_priority(th[i], -15);
            plat_thread_detach(th[i]);
        }
        // Only programs that went into the driver and did not come back are
        // stuck; those never started are tried again next time.
        for (size_t i = 0; i < g_pair_jobs.n; i++)
            if (g_pair_jobs.j[i].kind < 0 && std::atomic_ref(g_pair_jobs.j[i].started).load(std::memory_order_acquire) &&
                !std::atomic_ref(g_pair_jobs.j[i].returned).load(std::memory_order_acquire))
                stuck_add(gfx_shader_key(g_pair_jobs.j[i].cs), g_pair_jobs.j[i].first);
        stuck_write();
        rt_log("vk_pipeline: pairs prewarm: no library finished in %u ms; %s, %lld of %zu left to the game's draws "
               "(the threads still in the driver at idle priority)",
               (unsigned)limit, g_pair_jobs.no_stall ? "the setup goes on" : "the game starts",
               (long long)g_pair_jobs.n - g_pair_jobs.done.load(), g_pair_jobs.n);
    }
    rt_log("vk_pipeline: pairs prewarm: %zu records in %s (%u used, %u dropped), %zu shaders and %u integer "
           "variants; %zu shader libraries and compute pipelines (%zu compute, %zu of them heavy and last, %lld "
           "failed) on %d threads; shaders %.0f ms, libraries %.0f ms",
           recs.size(), path, used, dropped, loaded, n_int, g_pair_jobs.n, n_cs, n_heavy,
           g_pair_jobs.cs_failed.load(), threads, sh_ms,
           lib_ms);
}

// ---- The --prewarm command ----------------------------------------------------------

int vk_pipeline_prewarm_main(void)
{
    // Builds pipelines and draws nothing: no window, so no display is needed.
    vk_set_offscreen();
    // Must be set before vk_pipeline_prewarm runs, as the stall limit is chosen inside it.
    g_pair_jobs.no_stall = 1;
    vk_pipeline_async_enable();
    vk_pipeline_prewarm();
    int ready = std::atomic_ref(g_pipe.ready).load(std::memory_order_acquire);
    if (ready && g_pair_jobs.stalled.load()) {
        // The pipelines finished so far are saved explicitly, because this path ends the process
        // and never gets to vk_pipeline_shutdown.
        vk_pipeline_save();
        rt_log("vk_pipeline: --prewarm done; the libraries the driver did not finish are built as the game draws");
        // Threads are still in the driver: end without waiting for them and
        // without static destructors under their feet.
        plat_exit(0);
    }
    vk_pipeline_shutdown();
    rt_log("vk_pipeline: --prewarm %s", ready ? "done" : "failed: no Vulkan device");
    return ready ? 0 : 1;
}

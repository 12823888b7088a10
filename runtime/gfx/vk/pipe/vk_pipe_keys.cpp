// The pipeline-keys file and the boot prewarm: every pipeline state built for
// a draw is recorded once in pipeline-keys.bin beside the pipeline cache; the
// next start loads the shaders those records name and builds their pipelines
// on one thread per processor before the game's first frame. A marker file
// beside it counts starts that died while building, and after two such
// deaths on the same GPU, driver and version the prewarm is skipped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

// What the recorder knows: seen holds hashes of records already noted, pend the records waiting
// for a flush, file the records read at open for the prewarm. An empty path turns recording and
// flushing off.
KeyFile g_keys;
// Asked once per prewarm for the number of builder threads; the answer is clamped to 1..64 there.
uint32_t (*prewarm_cpus)(void) = plat_cpu_count;

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'L', '_', 'P', 'K', 'E', 'Y'};
// A file with another version is not read, and the next flush that has records replaces it whole,
// so raise this when the meaning of a record's bytes changes.
constexpr uint32_t kVersion = 5;
// Size of a record on disk. Offsets are computed from this while reads and writes use
// sizeof(KeyRec), so the two must stay equal.
constexpr uint32_t kRecSize = 432;
// Longest time without a single pipeline finishing before the game stops waiting. It is not a
// limit on the whole prewarm, since each finished pipeline restarts it.
constexpr uint32_t kStallMs = 20000;

// Hashes the record's raw bytes, padding included, which is why key_rec has to zero what it
// doesn't fill. A hash of 0 becomes 1 because 0 marks an empty slot in the seen table.
uint64_t rec_hash(const KeyRec* r)
{
    uint64_t h = pipe_fnv(0xcbf29ce484222325ull, r, sizeof *r);
    return h ? h : 1;
}

int prebuild_on(void)
{
    return vk_pipe_knobs().pipe_prebuild;
}

void free_records(void)
{
    free(g_keys.file);
    g_keys.file = nullptr;
    g_keys.file_n = 0;
}

// The marker's path: the keys file's with everything from its last "." (in
// the file name) replaced by ".prewarm".
void marker_path(char* out, size_t cap)
{
    snprintf(out, cap, "%s", g_keys.path);
    char* slash = strrchr(out, '/');
    char* dot = strrchr(out, '.');
    // Only a dot after the last slash is an extension: "/a.b/keys" becomes "/a.b/keys.prewarm",
    // not "/a.prewarm".
    if (dot && (!slash || dot > slash))
        *dot = 0;
    size_t n = strlen(out);
    snprintf(out + n, cap - n, ".prewarm");
}

int pop32(uint32_t m) { return __builtin_popcount(m); }

uint64_t now_ms_of(uint64_t ns) { return ns / 1000000; }

// Records of a rewrite that failed (under the pipeline lock): the whole
// records of the old file among them are still only in the file the next
// rewrite replaces, so that rewrite writes them first.
KeyRec* g_held;
size_t g_held_n;

void held_free(void)
{
    free(g_held);
    g_held = nullptr;
    g_held_n = 0;
}

}  // namespace

// One order for 32-byte shader ids, shared by the qsort and the bsearch in the prewarm; the lookup
// fails if the two ever differ.
int id_cmp(const void* a, const void* b) { return memcmp(a, b, 32); }

// Turns a live state into a record that still means something in another process: shader pointers
// are replaced by 32-byte ids. Returns 0 for a state that can't be recorded: no vertex shader, a
// mesh pipeline, or a shader that is itself a variant. The prewarm derives its integer variants
// again from the plain shaders.
int key_rec(const VkPipeState* s, KeyRec* r)
{
    if (!s->vs || mesh_pipe(s) || gfx_shader_variant_of(s->vs) || (s->fs && gfx_shader_variant_of(s->fs)))
        return 0;
    // Clears the fragment id too, so records without a fragment shader agree in those 32 bytes.
    memset(r, 0, sizeof *r);
    memcpy(r->vs, gfx_shader_input_id(s->vs), 32);
    if (s->fs) {
        memcpy(r->fs, gfx_shader_input_id(s->fs), 32);
        r->has_fs = 1;
    }
    r->s = *s;
    // Addresses differ from run to run; left in, they would give the same state a new hash at each
    // start.
    r->s.vs = nullptr;
    r->s.fs = nullptr;
    r->s.mesh = nullptr;
    // States that differ only in primitive restart share one record, and the prewarm builds them
    // with it off.
    r->s.prim_restart = 0;
    // The gap after the multisample word: equal states must hash alike.
    memset(r->s.pad_ms, 0, sizeof r->s.pad_ms);
    return 1;
}

// Checks a record's formats, sample count and vertex layout against this device's limits. Returns
// 1 if it may be built.
int key_rec_ok(const KeyRec* r, const VkPhysicalDeviceLimits* lim)
{
    const VkPipeState& s = r->s;
    TexVkFormat f;
    for (int i = 0; i < 8; i++)
        if (s.color_fmt[i] && (!tex_vk_format(s.color_fmt[i], &f) || f.vk == VK_FORMAT_UNDEFINED))
            return 0;
    if (s.depth_fmt && (!tex_vk_format(s.depth_fmt, &f) || f.vk == VK_FORMAT_UNDEFINED))
        return 0;
    // Zero samples counts as one. The AND leaves zero only for powers of two: 4 & 3 is 0 and
    // passes, 6 & 5 is 4 and is refused. Vulkan's sample flags equal the counts themselves, so n
    // can be tested directly against the limit masks.
    uint32_t n = s.samples ? s.samples : 1;
    if (n & (n - 1) || n > 64 || !(lim->framebufferColorSampleCounts & n) ||
        (s.depth_fmt && !(lim->framebufferDepthSampleCounts & n)))
        return 0;
    for (int i = 0; i < 16; i++) {
        uint32_t w = s.vattr[i];
        // A word with bit 31 set is read as one without a format (its
        // location is fed from the fallback binding).
        if (!va_fmt(w) || w >> 31)
            continue;
        // A stride is checked through the attributes that read it, so an unused stream with an odd
        // stride doesn't refuse the record.
        if (va_offset(w) > lim->maxVertexInputAttributeOffset ||
            s.vstream[va_stream(w)].stride > lim->maxVertexInputBindingStride)
            return 0;
    }
    return 1;
}

// Adds a hash to an open-addressed set with linear probing. Returns 1 if it is new and 0 if it was
// there. It takes no lock, so callers that share the table must hold the pipeline lock.
int seen_add(uint64_t h)
{
    // Keeps the table at most half full while memory allows: at 4096 slots the call that finds
    // 2048 entries grows it to 8192. The capacity must stay a power of two, since slots are picked
    // with a mask.
    if (!g_keys.seen || 2ull * g_keys.seen_n + 2 > g_keys.seen_cap) {
        uint32_t cap = g_keys.seen ? g_keys.seen_cap * 2 : 4096;
        // Doubling can wrap to 0; that is treated like a failed allocation and the old table stays
        // in use.
        uint64_t* t = cap ? (uint64_t*)calloc(cap, sizeof(uint64_t)) : nullptr;
        if (!t) {
            // With no table at all a hash is reported as new without being stored, so duplicates
            // can get recorded.
            if (!g_keys.seen)
                return 1;
        } else {
            for (uint32_t i = 0; i < g_keys.seen_cap; i++) {
                uint64_t v = g_keys.seen[i];
                if (!v)
                    continue;
                uint32_t j = (uint32_t)v & (cap - 1);
                // Entries of the old table are distinct, so rehashing only needs a free slot and
                // no comparison.
                while (t[j])
                    j = (j + 1) & (cap - 1);
                t[j] = v;
            }
            free(g_keys.seen);
            g_keys.seen = t;
            g_keys.seen_cap = cap;
        }
    }
    uint32_t mask = g_keys.seen_cap - 1;
    uint32_t j = (uint32_t)h & mask;
    while (g_keys.seen[j]) {
        if (g_keys.seen[j] == h)
            return 0;
        j = (j + 1) & mask;
    }
    // Leaves at least one slot empty; without it the probe loop above would never end for an
    // absent hash.
    if (g_keys.seen_n + 1 >= g_keys.seen_cap)
        return 1;   // full and it could not grow: take it as new
    g_keys.seen[j] = h;
    g_keys.seen_n++;
    return 1;
}

// Drops the whole recorder state under the pipeline lock. Records not flushed yet, and those held
// from a failed rewrite, are lost.
void keys_reset(void)
{
    plat_mutex_lock(&g_pipe.lock);
    free(g_keys.seen);
    free(g_keys.pend);
    free(g_keys.file);
    held_free();
    PlatMutex io = g_keys.io;
    g_keys = KeyFile{};
    g_keys.io = io;
    plat_mutex_unlock(&g_pipe.lock);
}

// Finds the keys file beside the pipeline cache, loads its whole records for the prewarm and seeds
// the seen table with them. A path set with header_ok at 0 means the next flush must write a
// complete file; header_ok at 1 means it may append.
void keys_open(void)
{
    // A later initialisation (after a shutdown, which flushed) starts afresh.
    free(g_keys.seen);
    free(g_keys.pend);
    free_records();
    held_free();
    g_keys.seen = nullptr;
    g_keys.seen_cap = g_keys.seen_n = 0;
    g_keys.pend = nullptr;
    g_keys.pend_n = g_keys.pend_cap = 0;
    g_keys.header_ok = 0;
    g_keys.path[0] = 0;
    const char* cp = cache_file_path();
    // Leaves the path empty, which makes keys_note and keys_flush do nothing.
    if (!g_async.on || !cp[0])
        return;
    const char* slash = strrchr(cp, '/');
    // Length of the directory part with its slash: "/c/pipe.bin" gives 3 and
    // "/c/pipeline-keys.bin". Without a slash it is 0 and the file name stands alone.
    size_t dir = slash ? (size_t)(slash - cp) + 1 : 0;
    if (dir + sizeof "pipeline-keys.bin" > sizeof g_keys.path)
        return;
    memcpy(g_keys.path, cp, dir);
    memcpy(g_keys.path + dir, "pipeline-keys.bin", sizeof "pipeline-keys.bin");

    FILE* f = fopen(g_keys.path, "rb");
    // No file yet: header_ok is still 0, so the first flush that has records creates it with a
    // header.
    if (!f)
        return;
    struct stat st;
    uint64_t size = fstat(fileno(f), &st) == 0 ? (uint64_t)st.st_size : 0;
    KeysHeader hd;
    if (size >= sizeof hd && fread(&hd, sizeof hd, 1, f) == 1 && memcmp(hd.magic, kMagic, 8) == 0 &&
        hd.version == kVersion && hd.rec_size == kRecSize) {
        g_keys.header_ok = 1;
        // Counts whole records only: 1000 bytes after the header are 2 records and a tail of 136
        // bytes.
        size_t n = (size_t)((size - sizeof hd) / kRecSize);
        if (n) {
            g_keys.file = (KeyRec*)malloc(n * sizeof(KeyRec));
            if (g_keys.file && fread(g_keys.file, sizeof(KeyRec), n, f) == n) {
                g_keys.file_n = n;
                // Records already in the file must not be noted again when the game draws with
                // them.
                for (size_t i = 0; i < n; i++)
                    seen_add(rec_hash(&g_keys.file[i]));
            } else {
                free_records();
            }
        }
        if ((size - sizeof hd) % kRecSize != 0)
            g_keys.header_ok = 0;
    } else {
        rt_log("vk_pipeline: %s has another format or version; it is rewritten", g_keys.path);
    }
    fclose(f);
    // A torn last record: the next flush writes the whole ones into a fresh file.
    if (!g_keys.header_ok && g_keys.file_n) {
        // The whole records are copied to the pending list because the prewarm frees g_keys.file.
        // They also make the next flush rewrite the file even if no new state was drawn.
        g_keys.pend = (KeyRec*)malloc(g_keys.file_n * sizeof(KeyRec));
        if (g_keys.pend) {
            memcpy(g_keys.pend, g_keys.file, g_keys.file_n * sizeof(KeyRec));
            g_keys.pend_n = g_keys.pend_cap = (uint32_t)g_keys.file_n;
        }
    }
}

// Queues a state for the next flush unless an equal one is known. It takes no lock while
// keys_flush swaps the pending list under the pipeline lock, so the caller must hold that lock.
void keys_note(const VkPipeState* s)
{
    if (!g_async.on || !g_keys.path[0])
        return;
    KeyRec r;
    if (!key_rec(s, &r) || !seen_add(rec_hash(&r)))
        return;
    if (g_keys.pend_n == g_keys.pend_cap) {
        uint32_t cap = g_keys.pend_cap ? g_keys.pend_cap * 2 : 64;
        KeyRec* p = (KeyRec*)realloc(g_keys.pend, cap * sizeof(KeyRec));
        // The old buffer remains valid and this record is dropped. Its hash is already in the seen
        // table, so the state isn't noted again until the table is reset.
        if (!p)
            return;
        g_keys.pend = p;
        g_keys.pend_cap = cap;
    }
    g_keys.pend[g_keys.pend_n++] = r;
}

// Writes the pending records out, by appending or by a full rewrite. The io lock is taken first
// and held throughout, so flushes run one at a time; the pipeline lock is held only for short
// swaps, so threads that need it don't wait for the disk. Keep that order of locks.
void keys_flush(void)
{
    if (!g_keys.path[0])
        return;
    plat_mutex_lock(&g_keys.io);
    plat_mutex_lock(&g_pipe.lock);
    // The flush owns this buffer from here on; records noted meanwhile start a new one.
    KeyRec* recs = g_keys.pend;
    uint32_t n = g_keys.pend_n;
    int append = g_keys.header_ok;
    g_keys.pend = nullptr;
    g_keys.pend_n = g_keys.pend_cap = 0;
    KeyRec* held = nullptr;
    size_t held_n = 0;
    // Held records leave only together with new ones; a flush with nothing pending leaves them
    // where they are.
    if (n) {
        held = g_held, held_n = g_held_n;
        g_held = nullptr, g_held_n = 0;
    }
    plat_mutex_unlock(&g_pipe.lock);
    if (n) {
        int ok;
        // A file gone or cut shorter than its header since it was opened has
        // nothing to keep: appending would leave records without a header.
        if (append && plat_file_size(g_keys.path) < (int64_t)sizeof(KeysHeader))
            append = 0;
        if (append) {
            // Appended records reach the disk before the flush returns; an
            // append that fails part-way is cut off again, so that later
            // records still start at whole-record offsets.
            int64_t before = plat_file_size(g_keys.path);
            FILE* f = fopen(g_keys.path, "ab");
            // Records held from a failed rewrite (the file was made again
            // since) go first.
            ok = f && (!held_n || fwrite(held, sizeof(KeyRec), held_n, f) == held_n) &&
                 fwrite(recs, sizeof(KeyRec), n, f) == n;
            if (f) {
                // The calls stand before "&& ok" so that the sync and the close also run after a
                // failed write.
                ok = plat_file_sync(f) && ok;
                ok = fclose(f) == 0 && ok;
            }
            if (!ok && before >= (int64_t)sizeof(KeysHeader) && truncate(g_keys.path, (off_t)before) != 0)
                rt_log("vk_pipeline: cannot cut %s back to %lld bytes", g_keys.path, (long long)before);
            // The held records go back for the next flush. Clearing the local pointer hands over
            // ownership, so the free at the end doesn't release them.
            if (!ok && held) {
                plat_mutex_lock(&g_pipe.lock);
                g_held = held, g_held_n = held_n, held = nullptr;
                plat_mutex_unlock(&g_pipe.lock);
            }
        } else {
            // A fresh file replaces the foreign or torn one whole, or not at all.
            size_t hb = held_n * sizeof(KeyRec);
            size_t bytes = sizeof(KeysHeader) + hb + (size_t)n * sizeof(KeyRec);
            uint8_t* buf = (uint8_t*)malloc(bytes);
            ok = buf != nullptr;
            if (ok) {
                KeysHeader hd;
                memcpy(hd.magic, kMagic, 8);
                hd.version = kVersion;
                hd.rec_size = kRecSize;
                memcpy(buf, &hd, sizeof hd);
                if (hb)
                    memcpy(buf + sizeof hd, held, hb);
                memcpy(buf + sizeof hd + hb, recs, (size_t)n * sizeof(KeyRec));
                ok = plat_file_write_atomic(g_keys.path, buf, bytes);
            }
            free(buf);
            if (!ok) {
                // Merges the new records behind the held ones: 3 held and 5 new become 8. With
                // none held, realloc acts as malloc. If it fails, the old block is still ours and
                // is freed at the end.
                KeyRec* h = (KeyRec*)realloc(held, (held_n + n) * sizeof(KeyRec));
                if (h) {
                    memcpy(h + held_n, recs, (size_t)n * sizeof(KeyRec));
                    held = h, held_n += n;
                    plat_mutex_lock(&g_pipe.lock);
                    g_held = held, g_held_n = held_n, held = nullptr;
                    plat_mutex_unlock(&g_pipe.lock);
                }
            }
        }
        if (!ok) {
            rt_log("vk_pipeline: cannot write %s", g_keys.path);
        } else {
            plat_mutex_lock(&g_pipe.lock);
            // The file now has a valid header, so later flushes can append.
            g_keys.header_ok = 1;
            plat_mutex_unlock(&g_pipe.lock);
        }
    }
    free(recs);
    free(held);
    plat_mutex_unlock(&g_keys.io);
}

// Frees the loaded records if no prewarm has claimed them. Once warm is set the prewarm reads them
// and frees them itself, so they must not be touched here.
void prebuild_start(void)
{
    plat_mutex_lock(&g_pipe.lock);
    if (g_keys.file_n && !g_keys.warm) {
        rt_log("vk_pipeline: prebuild off%s; %zu records not built",
               prebuild_on() ? " (no boot prewarm)" : " (QELT_PIPE_PREBUILD=0)", g_keys.file_n);
        free_records();
    }
    plat_mutex_unlock(&g_pipe.lock);
}

// First line of the marker. The newline at the end matters: marker_parse compares a prefix, and
// without it driver 12 would match a marker of driver 123.
void marker_identity(const VkPhysicalDeviceProperties* p, char* out, size_t cap)
{
    snprintf(out, cap, "%04x:%04x %s driver %u\n", p->vendorID, p->deviceID, p->deviceName, p->driverVersion);
}

// Returns -1 if the text is absent or belongs to another GPU or driver, otherwise the number of
// deaths, at least 1, with the version in ver. "died 2" and "build 1.4" after the identity line
// give 2 and "1.4".
int marker_parse(const char* text, size_t n, const char* ident, char* ver, size_t ver_cap)
{
    if (ver_cap)
        ver[0] = 0;
    size_t il = strlen(ident);
    if (!text || n < il || memcmp(text, ident, il) != 0)
        return -1;
    char rest[128];
    // The text comes with a length, so at most 127 bytes are copied and terminated before the
    // string functions run on them.
    size_t rn = n - il < sizeof rest - 1 ? n - il : sizeof rest - 1;
    memcpy(rest, text + il, rn);
    rest[rn] = 0;
    int count = 0;
    // A marker with an unreadable count still proves one unfinished start.
    if (sscanf(rest, "died %d", &count) != 1 || count < 1)
        count = 1;
    const char* b = strstr(rest, "\nbuild ");
    if (b && ver_cap) {
        // Skips the 7 characters of "\nbuild ".
        b += 7;
        size_t i = 0;
        while (b[i] && b[i] != '\n' && i < 63 && i + 1 < ver_cap) {
            ver[i] = b[i];
            i++;
        }
        ver[i] = 0;
    }
    return count;
}

// Takes jobs from the head of the low queue until it is empty. Runs on the prewarm threads, or
// directly on the caller's thread when none was started.
void warm_builder(void*)
{
    plat_thread_background();
    gfx_shader_spirv_quiet(1);
    plat_mutex_lock(&g_pipe.lock);
    while (Job* j = g_async.low) {
        g_async.low = j->next;
        if (g_async.low)
            g_async.low->prev = nullptr;
        else
            g_async.low_tail = nullptr;
        j->next = j->prev = nullptr;
        j->low = 0;
        j->worker = -2;   // a prewarm builder, not a worker
        // Compiling happens without the lock, so the builders work in parallel; taking the job off
        // the queue first ensures no other thread picks it from there.
        plat_mutex_unlock(&g_pipe.lock);
        VkPipeline p = pipe_build_fn(&j->s, &j->k, j->l, j->fs_off);
        plat_mutex_lock(&g_pipe.lock);
        job_install(j, p);
        if (g_async.inflight > 0 && --g_async.inflight == 0)
            plat_cond_broadcast(&g_async.idle);
        // Wakes threads waiting on finished pipelines, among them the prewarm's own last wait.
        plat_cond_broadcast(&done_cv);
        free(j);
    }
    plat_mutex_unlock(&g_pipe.lock);
    gfx_shader_spirv_quiet(0);
}

// Runs the boot prewarm: device, shaders, crash marker, shader lookup, queueing, builders, then a
// wait that gives up on a stall. Each way out calls pairs_release, and a new early return has to
// do so as well.
void vk_pipeline_prewarm(void)
{
    const RtConfig* cfg = rt_config();
    if (!g_async.on || (cfg && cfg->gpu && strcmp(cfg->gpu, "null") == 0)) {
        pairs_release();
        return;
    }
    // The ASTC decoder and encoders are built here right after the device,
    // never on the first frame's path.
    vk_astc_prewarm_expect();
    if (!prebuild_on()) {
        ensure_init();
        vk_astc_prewarm();
        pairs_release();
        return;
    }
    uint64_t t_begin = pipe_qpc();
    plat_mutex_lock(&g_pipe.lock);
    // Tells prebuild_start to leave the loaded records to this function.
    g_keys.warm = 1;
    plat_mutex_unlock(&g_pipe.lock);
    // The shader preload runs while the device is being created and is joined before any record's
    // shader is looked up.
    PlatThread* pre = gfx_shader_preload_start();
    int ready = ensure_init();
    uint64_t t_ready = pipe_qpc();
    if (ready && g_keys.path[0])
        rt_log("vk_pipeline: prewarm: device ready in %.0f ms, %.0f ms after process start", ms_since(t_begin),
               (double)plat_process_uptime_ns() / 1e6);
    vk_astc_prewarm();
    gfx_shader_preload_join(pre);
    if (pre)
        rt_log("vk_pipeline: prewarm: the pack's programs loaded %.0f ms after the device", ms_since(t_ready));
    if (!ready || !g_keys.path[0]) {
        if (pre)
            gfx_shader_spirv_release();
        pairs_release();
        return;
    }

    // The crash marker.
    char mpath[2100], ident[400], ver[64];
    marker_path(mpath, sizeof mpath);
    marker_identity(&vk_ctx()->props, ident, sizeof ident);
    uint64_t msize = 0;
    uint8_t* mtext = plat_file_read(mpath, &msize);
    int count = marker_parse((const char*)mtext, mtext ? (size_t)msize : 0, ident, ver, sizeof ver);
    free(mtext);
    // The count that the next start will read if this one dies. No marker writes 1; finding 1
    // writes 2; finding 2 with the same version skips and leaves the marker in place. Another
    // version writes 2 with its own name, so a single death is enough to skip again.
    int n_died = 1;
    if (count == 1) {
        rt_log("vk_pipeline: prewarm: the last start died or was closed while it built pipelines; trying again");
        n_died = 2;
    } else if (count >= 2 && strcmp(ver, rt_port_version) == 0) {
        rt_log("vk_pipeline: prewarm skipped: the last %d starts died building pipelines on this GPU and driver (%s; "
               "delete it to try the prewarm again, or the next version tries it once)",
               count, mpath);
        if (pre)
            gfx_shader_spirv_release();
        plat_mutex_lock(&g_pipe.lock);
        free_records();
        plat_mutex_unlock(&g_pipe.lock);
        pairs_release();
        return;
    } else if (count >= 2) {
        rt_log("vk_pipeline: prewarm: skipped since %d starts died building pipelines on this GPU and driver, with %s; "
               "trying once with %s",
               count, ver[0] ? ver : "an older version", rt_port_version);
        n_died = 2;
    }
    char mark[600];
    int ml = snprintf(mark, sizeof mark, "%sdied %d\nbuild %s\n", ident, n_died, rt_port_version);
    // Has to be on disk before the first pipeline is built, or a crash in a build would leave no
    // trace.
    if (!plat_file_write_atomic(mpath, mark, (size_t)ml))
        rt_log("vk_pipeline: cannot write %s", mpath);

    pairs_prewarm();

    if (!g_keys.file_n) {
        rt_log("vk_pipeline: prewarm: no pipeline keys (%s)", g_keys.path);
        plat_file_delete(mpath);
        pairs_release();
        return;
    }

    // The shaders of the records, each loaded once.
    size_t nrec = g_keys.file_n;
    const KeyRec* recs = g_keys.file;
    // Room for a vertex and a fragment id per record. After the sort, sh[i] is the shader of
    // ids[i], so neither array may be reordered alone.
    uint8_t(*ids)[32] = (uint8_t(*)[32])malloc(2 * nrec * 32);
    const GfxShader** sh = (const GfxShader**)calloc(2 * nrec, sizeof(GfxShader*));
    size_t nid = 0;
    if (ids && sh) {
        for (size_t i = 0; i < nrec; i++) {
            memcpy(ids[nid++], recs[i].vs, 32);
            if (recs[i].has_fs)
                memcpy(ids[nid++], recs[i].fs, 32);
        }
        qsort(ids, nid, 32, id_cmp);
        // Equal ids are neighbours after the sort, so one pass packs them: A, A, B, C becomes A,
        // B, C.
        size_t u = 0;
        for (size_t i = 0; i < nid; i++)
            if (u == 0 || memcmp(ids[u - 1], ids[i], 32) != 0)
                memcpy(ids[u++], ids[i], 32);
        nid = u;
        gfx_shader_prewarm(ids, nid, sh);
    }
    double t0 = (double)plat_now_ns() / 1e6;
    double shaders_ms = ms_since(t_ready);
    // Maps an id to its loaded shader through its row in ids. Null if the shader didn't load or
    // the arrays couldn't be allocated; such records are counted as dropped.
    auto find = [&](const uint8_t* id) -> const GfxShader* {
        if (!ids || !sh)
            return nullptr;
        const void* at = bsearch(id, ids, nid, 32, id_cmp);
        return at ? sh[((const uint8_t(*)[32])at) - ids] : nullptr;
    };

    // Every loaded vertex and fragment pair goes through vs_outs before the second pass asks for
    // each union, and before any pipeline key is filled below.
    if (g_pipe.indep) {
        uint64_t pairs = 0, fs_in = 0;
        uint32_t n_vs = 0, locs = 0;
        GfxShaderIo io[32];
        for (size_t i = 0; i < nrec; i++) {
            const GfxShader* vs = find(recs[i].vs);
            const GfxShader* fs = recs[i].has_fs ? find(recs[i].fs) : nullptr;
            if (!vs || !fs)
                continue;
            vs_outs(vs, fs, io);
            pairs++;
            fs_in += (uint64_t)pop32(pipe_shader_query.inputs(fs, nullptr));
        }
        // The unions as they stand: one per distinct vertex shader of a pair.
        for (size_t i = 0; i < nrec; i++) {
            const GfxShader* vs = find(recs[i].vs);
            if (!vs || !recs[i].has_fs || !find(recs[i].fs))
                continue;
            int first = 1;
            // Counts a vertex shader at its first usable record. The test must match the one
            // above: an earlier record whose fragment shader didn't load was not counted and must
            // not hide this one.
            for (size_t j = 0; j < i && first; j++)
                if (recs[j].has_fs && memcmp(recs[j].vs, recs[i].vs, 32) == 0 && find(recs[j].fs))
                    first = 0;
            if (!first)
                continue;
            n_vs++;
            locs += (uint32_t)pop32(vs_outs(vs, nullptr, io));
        }
        rt_log("vk_pipeline: vertex output unions: %u vertex shaders, %.2f locations each; %llu pairs read %.2f each",
               n_vs, n_vs ? (double)locs / n_vs : 0.0, (unsigned long long)pairs,
               pairs ? (double)fs_in / (double)pairs : 0.0);
    }

    uint32_t queued = 0, already = 0, dropped = 0, refused = 0;
    const VkPhysicalDeviceLimits* lim = &vk_ctx()->props.limits;
    gfx_shader_spirv_quiet(1);
    plat_mutex_lock(&g_pipe.lock);
    g_keys.loading = 1;
    g_keys.t0 = t0;
    for (size_t i = 0; i < nrec; i++) {
        // A record the device cannot take (a damaged file, another GPU) never
        // reaches the driver.
        if (!key_rec_ok(&recs[i], lim)) {
            refused++;
            continue;
        }
        const GfxShader* vs = find(recs[i].vs);
        const GfxShader* fs = recs[i].has_fs ? find(recs[i].fs) : nullptr;
        if (!vs || (recs[i].has_fs && !fs)) {
            dropped++;
            continue;
        }
        // A copy, because the records keep null shader pointers and the real ones are filled in
        // here.
        VkPipeState s = recs[i].s;
        s.vs = vs;
        s.fs = fs;
        GfxShaderAnswers a0{}, a4{};
        // Both stages are asked while the state still holds the plain shaders; swapping one in
        // between would change what the second question sees.
        vk_pipeline_answers(&s, GFX_STAGE_VERTEX, &a0);
        vk_pipeline_answers(&s, GFX_STAGE_FRAGMENT, &a4);
        s.vs = gfx_shader_int_variant(vs, &a0);
        s.fs = fs ? gfx_shader_int_variant(fs, &a4) : nullptr;
        GKey k;
        // Filled after the variants are in place, since the key must describe the shaders that are
        // really built.
        gkey_fill(&s, &k);
        uint64_t h = key_hash(&k, sizeof k);
        // Different records can end in the same key, and a pipeline may exist from elsewhere;
        // neither is built twice.
        if (pipe_find(&k, sizeof k, h)) {
            already++;
            continue;
        }
        int q = 0;
        // With q set, a job was queued for the builders. Otherwise the outcome is known at once
        // and is counted here as built or failed.
        Pipe* e = pipe_miss(&s, &k, h, 2, &q);
        if (q)
            queued++;
        else if (e && e->info.pipeline)
            g_keys.built++;
        else
            g_keys.failed++;
    }
    g_keys.loading = 0;
    plat_mutex_unlock(&g_pipe.lock);
    gfx_shader_spirv_quiet(0);
    if (refused)
        rt_log("vk_pipeline: prewarm: %u records dropped: formats, sample counts or vertex strides this device does "
               "not take",
               refused);

    // The builders, one per processor (at most 64).
    uint32_t cpus = prewarm_cpus();
    if (cpus < 1)
        cpus = 1;
    uint32_t want = cpus < 64 ? cpus : 64;
    PlatThread* t[64];
    int nb = 0;
    // Stops at the first thread that can't be created; the ones already running share the queue.
    if (queued)
        while ((uint32_t)nb < want && (t[nb] = plat_thread_new(warm_builder, nullptr, "pipe prewarm")) != nullptr)
            nb++;
    // Without threads the queue is worked off here; if nothing was queued this returns at once.
    if (nb == 0)
        warm_builder(nullptr);
    uint64_t t_build = pipe_qpc();
    uint32_t last = 0;
    uint64_t last_change = now_ms_of(t_build);
    int stalled = 0;
    for (int i = 0; i < nb && !stalled; i++) {
        // Joins with a two-second timeout so that progress can be logged and a stall noticed while
        // builders run.
        while (!plat_thread_join_ns(t[i], 2000000000ull)) {
            plat_mutex_lock(&g_pipe.lock);
            uint32_t done = g_keys.built + g_keys.failed;
            plat_mutex_unlock(&g_pipe.lock);
            uint64_t now = now_ms_of(pipe_qpc());
            // Progress by any builder resets the timer: 12 done at 30 s and still 12 at 50 s is a
            // stall, 13 at 49 s is not.
            if (done != last) {
                last = done;
                last_change = now;
            }
            rt_log("vk_pipeline: prewarm: %u of %u pipelines, %.0f ms", done, queued, (double)plat_now_ns() / 1e6 - t0);
            if (now - last_change >= kStallMs) {
                // Threads before i are already joined; the rest are detached and keep building in
                // the background.
                for (int j = i; j < nb; j++)
                    plat_thread_detach(t[j]);
                stalled = 1;
                break;
            }
        }
    }
    plat_mutex_lock(&g_pipe.lock);
    // The builders end when the queue is empty, but the count of unfinished pipelines may still be
    // above zero. The timed wait lets the stall check run even if no one signals.
    while (!stalled && g_keys.left > 0) {
        uint32_t done = g_keys.built + g_keys.failed;
        uint64_t now = now_ms_of(pipe_qpc());
        if (done != last) {
            last = done;
            last_change = now;
        }
        if (now - last_change >= kStallMs) {
            stalled = 1;
            break;
        }
        plat_cond_wait_ns(&done_cv, &g_pipe.lock, 2000000000ull);
    }
    if (stalled)
        rt_log("vk_pipeline: prewarm: no pipeline finished in %u ms; the game starts, %u pipelines still building in the "
               "background",
               kStallMs, g_keys.left);
    rt_log("vk_pipeline: prewarm: %zu records in %s: %u pipelines built, %u failed, %u already built, %u dropped (shader "
           "not loaded); shaders %.0f ms, pipelines %.0f ms on %d threads, total %.0f ms",
           nrec, g_keys.path, g_keys.built, g_keys.failed, already, dropped, shaders_ms, ms_since(t_build), nb ? nb : 1,
           ms_since(t_begin));
    // From here on recs points to freed memory.
    free_records();
    plat_mutex_unlock(&g_pipe.lock);
    // After a stall, builds still running may need the shaders' code, so it is kept for each
    // shader that loaded.
    if (stalled && sh)
        for (size_t i = 0; i < nid; i++)
            if (sh[i])
                gfx_shader_spirv_keep(sh[i]);
    free(ids);
    free(sh);
    // Reached after a stall too: a slow driver is not counted as a death, and neither is a crash
    // in the background builds after this point.
    plat_file_delete(mpath);
    pairs_release();
}

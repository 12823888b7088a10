// Pipeline cache files: the driver's pipeline cache stored between runs. The
// base file holds what earlier runs built; pipelines new in recent runs go to
// a small second file so that saving while running rewrites only that one; an
// index names, for every pipeline and library id, the file that holds it. A
// file is written atomically and only when its cache changed, and a write is
// skipped when size and content are unchanged.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <xxhash.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "platform/platform.h"

// Chooses the Vulkan pipeline cache each creation uses, records what was built, and saves only
// what changed. A creation gets its id from one of the cache_id functions, takes a handle from
// cache_for and reports back through cache_built, which updates the id table and the dirty counts.
// Saves compare those counts with the ones last saved, either on request or from the autosave
// thread, which can also merge the two files once per load. cache_load must come first;
// cache_destroy resets everything. Where both locks are needed, save_lock is taken before
// idx_lock, and file reads and writes run without idx_lock.
PipeCacheOps pipe_cache_ops = {vkCreatePipelineCache, vkGetPipelineCacheData, vkMergePipelineCaches,
                               vkDestroyPipelineCache, nullptr};
// Its result goes into ids that are stored on disk, so a replacement must give the same value for
// the same shader in every run, or the index no longer matches.
uint64_t (*cache_shader_hash)(const GfxShader* s) = gfx_shader_spirv_fnv;

namespace {

constexpr uint64_t k_basis = 0xcbf29ce484222325ull;
constexpr size_t k_path = 2048;
constexpr uint32_t k_tab_min = 4096;
// Bytes of new pipelines that must have been loaded before a merge into the base file is
// considered.
constexpr uint64_t k_compact_min = 1048576;

// Everything below is guarded by idx_lock, except what the save lock alone
// guards (the paths, the written sizes and hashes, the autosave times), and
// `loaded`, read without a lock.
PlatMutex idx_lock, save_lock;
std::atomic<int> loaded{0};
VkDevice dev = VK_NULL_HANDLE;
VkPipelineCache cache = VK_NULL_HANDLE, delta = VK_NULL_HANDLE, delta_old = VK_NULL_HANDLE;
// The index header this device and driver would write. It is compared bytewise with the one on
// disk, and its vendor, device and UUID also check the cache files.
IdxHeader want{};
// Set when a matching index was loaded: new pipelines then go to delta. When 0, all creations use
// `cache`, and the base file and index are written whole.
int incremental;
// Open-addressed hash table of entries, where 0 marks a free slot. An entry is an id with bit 2
// set, so it is never 0, and a tag in bits 0-1: 0 for cache, 1 for delta, 2 for delta_old.
uint64_t* tab;
uint32_t tab_cap, tab_n;
// The same entries in the order they were added. The order matters because a save appends only
// those from ids_saved on to the index file.
uint64_t* ids;
uint64_t ids_n, ids_cap, ids_saved;
// Counts of cache changes, indexed by tag. A cache needs saving while its dirty count differs from
// its dirty_saved count, so changes made during a save are not lost.
uint64_t dirty[3], dirty_saved[3];
// Creations with valid driver feedback and the cache hits among them: element 0 for cache, element
// 1 for delta and delta_old together.
uint64_t fb_n[2], fb_hit[2];
size_t base_loaded, base_written, new_loaded, new_written;
uint64_t base_hash, new_hash;
char base_path[k_path], new_path[k_path], idx_path[k_path];
// Autosave: times of the last key flush and saves (ms), whether the base was
// saved this run, whether compaction was tried.
uint64_t t_flush, t_delta, t_base;
int base_saved_once, compact_tried;
// The index file holds exactly the header and the first ids_saved ids
// (save_lock).
int idx_current;

uint64_t now_ms() { return plat_now_ns() / 1000000; }

// ---- The id table and list (idx_lock held) ----
uint32_t slot_of(uint64_t e, uint32_t cap) { return (uint32_t)(e >> 2) & (cap - 1); }

// Compares all but the two tag bits, so an id is found whichever cache holds it. The probe ends
// because id_add keeps at least half of the slots free.
uint64_t* tab_find(uint64_t e)
{
    if (!tab)
        return nullptr;
    for (uint32_t i = slot_of(e, tab_cap);; i = (i + 1) & (tab_cap - 1)) {
        if (!tab[i])
            return nullptr;
        if (!((tab[i] ^ e) >> 2))
            return &tab[i];
    }
}

// Inserts without looking for an equal entry or checking for room; the caller ensures both.
void tab_put(uint64_t* t, uint32_t cap, uint64_t e)
{
    uint32_t i = slot_of(e, cap);
    while (t[i])
        i = (i + 1) & (cap - 1);
    t[i] = e;
}

// Adds entry e (id with its tag) to the table and the list; e must be new.
void id_add(uint64_t e)
{
    // Grows before the table would be more than half full. With 4096 slots, the 2048th entry still
    // fits (2 * 2047 + 2 = 4096), and the 2049th doubles the table to 8192.
    if (2ull * tab_n + 2 > tab_cap) {
        uint32_t cap = tab_cap ? tab_cap * 2 : k_tab_min;
        while (2ull * tab_n + 2 > cap)
            cap *= 2;
        uint64_t* t = (uint64_t*)calloc(cap, sizeof *t);
        if (!t)
            rt_fatal("vk_pipeline: out of memory (pipeline cache ids)");
        // Slots depend on the capacity, so each entry is placed anew instead of being copied by
        // position.
        for (uint32_t i = 0; i < tab_cap; i++)
            if (tab[i])
                tab_put(t, cap, tab[i]);
        free(tab);
        tab = t, tab_cap = cap;
    }
    if (ids_n == ids_cap) {
        uint64_t cap = ids_cap ? ids_cap * 2 : k_tab_min;
        uint64_t* l = (uint64_t*)realloc(ids, cap * sizeof *l);
        if (!l)
            rt_fatal("vk_pipeline: out of memory (pipeline cache ids)");
        ids = l, ids_cap = cap;
    }
    tab_put(tab, tab_cap, e);
    tab_n++;
    ids[ids_n++] = e;
}

// The form an entry takes in the index file: bit 0 only for the new file.
uint64_t idx_entry(uint64_t e) { return (e & ~3ull) | ((e & 3) == 1 ? 1 : 0); }

// ---- Files ----
int header_ok(const uint8_t* p, const IdxHeader& h)
{
    uint32_t ver, vendor, device;
    memcpy(&ver, p + 4, 4);
    memcpy(&vendor, p + 8, 4);
    memcpy(&device, p + 12, 4);
    return ver == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && vendor == h.vendor && device == h.device &&
           !memcmp(p + 16, h.uuid, VK_UUID_SIZE);
}

// The cache data of a file, or NULL: missing, only a header of this device
// (an empty cache), or written by another device or driver (logged).
uint8_t* cache_read(const char* path, size_t* size)
{
    *size = 0;
    uint64_t n = 0;
    uint8_t* d = plat_file_read(path, &n);
    if (!d)
        return nullptr;
    // A file of exactly 32 bytes is a header with nothing after it and counts as empty without a
    // log line. The caller frees a returned buffer.
    if (n >= 32 && header_ok(d, want)) {
        if (n > 32) {
            *size = (size_t)n;
            return d;
        }
    } else {
        rt_log("vk_pipeline: %s was written by another device or driver; starting empty", path);
    }
    free(d);
    return nullptr;
}

uint64_t cache_hash(const void* p, size_t n)
{
    uint64_t h = XXH3_64bits(p, n);
    // 0 is kept to mean "hash not known", so a real hash of 0 is stored as 1.
    return h ? h : 1;
}

struct HashJob {
    const void* p;
    size_t n;
    uint64_t h;
};
void hash_job(void* arg)
{
    HashJob* j = (HashJob*)arg;
    j->h = cache_hash(j->p, j->n);
}

VkPipelineCache cache_create(const void* data, size_t n)
{
    VkPipelineCacheCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    ci.initialDataSize = n;
    ci.pInitialData = data;
    VkPipelineCache c = VK_NULL_HANDLE;
    if (pipe_cache_ops.create(dev, &ci, nullptr, &c) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return c;
}

size_t cache_size(VkPipelineCache c)
{
    // Returns 0 for a null cache as well as for a failed query.
    size_t n = 0;
    if (!c || pipe_cache_ops.data(dev, c, &n, nullptr) != VK_SUCCESS)
        return 0;
    return n;
}

// A cache created from the file's data (n bytes; none when data is NULL),
// hashing the data on its own thread meanwhile. *size = the driver's size of
// the new cache; *hash = the data's hash when that equals the file's size.
VkPipelineCache cache_create_hashed(const uint8_t* data, size_t n, size_t* size, uint64_t* hash)
{
    *hash = 0;
    VkPipelineCache c = VK_NULL_HANDLE;
    // The job lives on this stack frame, so the thread must be joined before returning. If no
    // thread could be started, the hash is computed here instead.
    HashJob job{data, n, 0};
    if (data) {
        PlatThread* t = plat_thread_new(hash_job, &job, "pipe cache hash");
        c = cache_create(data, n);
        if (t)
            plat_thread_join(t);
        else
            hash_job(&job);
    }
    // Data the driver refuses is not fatal: an empty cache takes its place.
    if (!c)
        c = cache_create(nullptr, 0);
    *size = cache_size(c);
    // A driver may hold the loaded data in another size than the file's. The file's hash then says
    // nothing about what a save would write, so it stays 0 and cannot cause a skipped write.
    if (data && *size == n)
        *hash = job.h;
    return c;
}

// Writes cache pc to path unless the file is already current (1 then too).
int cache_write(VkPipelineCache pc, const char* path, size_t* written, uint64_t* written_hash, int has_misses,
                const char* what)
{
    uint64_t t0 = plat_now_ns();
    size_t n = 0;
    if (pipe_cache_ops.data(dev, pc, &n, nullptr) != VK_SUCCESS || !n)
        return 0;
    uint64_t t1 = plat_now_ns();
    // Equal size alone proves nothing after a miss, since content can change without growth. Only
    // without misses does it save the cost of copying the data out.
    if (!has_misses && n == *written) {
        rt_log("vk_pipeline: %s unchanged, %zu KB: not written (size asked in %llu ms)", what, n / 1024,
               (unsigned long long)((t1 - t0) / 1000000));
        return 1;
    }
    // Creations may grow the cache between asking its size and fetching it:
    // a short fetch (VK_INCOMPLETE) is a cut cache, never written; ask again.
    void* d = nullptr;
    for (int tries = 0;; tries++) {
        d = malloc(n);
        if (!d)
            rt_fatal("vk_pipeline: out of memory (pipeline cache data, %zu bytes)", n);
        VkResult r = pipe_cache_ops.data(dev, pc, &n, d);
        if (r == VK_SUCCESS && n)
            break;
        free(d);
        // Only VK_INCOMPLETE is worth another attempt, with the size asked again, and the eighth
        // short fetch gives up. Returning 0 leaves the written size and hash alone, so a later
        // save tries again.
        if (r != VK_INCOMPLETE || tries == 7 || pipe_cache_ops.data(dev, pc, &n, nullptr) != VK_SUCCESS || !n)
            return 0;
    }
    uint64_t h = cache_hash(d, n);
    uint64_t t2 = plat_now_ns();
    // A known hash is required as well as the size; a written hash of 0 means the file's content
    // cannot be compared.
    if (n == *written && *written_hash && h == *written_hash) {
        free(d);
        rt_log("vk_pipeline: %s unchanged, %zu KB: not written (content checked in %llu ms)", what, n / 1024,
               (unsigned long long)((t2 - t0) / 1000000));
        return 1;
    }
    int ok = plat_file_write_atomic(path, d, n);
    free(d);
    uint64_t t3 = plat_now_ns();
    if (!ok) {
        rt_log("vk_pipeline: cannot write %s", path);
        return 0;
    }
    *written = n;
    *written_hash = h;
    rt_log("vk_pipeline: %s saved, %zu KB: copy %llu ms, write %llu ms", what, n / 1024,
           (unsigned long long)((t2 - t0) / 1000000), (unsigned long long)((t3 - t2) / 1000000));
    return 1;
}

// Entries [from, n) of the list in their file form, after the header when
// header is set; copied under idx_lock so the file work runs without it.
uint8_t* idx_bytes(uint64_t from, uint64_t n, int header, size_t* bytes)
{
    size_t h = header ? sizeof(IdxHeader) : 0;
    *bytes = h + 8 * (n - from);
    // Asks for at least one byte, because malloc(0) may return NULL and would be taken for lack of
    // memory.
    uint8_t* b = (uint8_t*)malloc(*bytes ? *bytes : 1);
    if (!b)
        rt_fatal("vk_pipeline: out of memory (pipeline cache index)");
    if (header)
        memcpy(b, &want, sizeof want);
    // id_add may move the list with realloc, so it is read only under the lock. n must not exceed
    // ids_n.
    plat_mutex_lock(&idx_lock);
    for (uint64_t i = from; i < n; i++) {
        uint64_t e = idx_entry(ids[i]);
        memcpy(b + h + 8 * (i - from), &e, 8);
    }
    plat_mutex_unlock(&idx_lock);
    return b;
}

// The index as header plus the first n ids, replacing the file atomically.
// save_lock held, idx_lock not.
int idx_rewrite(uint64_t n)
{
    size_t bytes;
    uint8_t* b = idx_bytes(0, n, 1, &bytes);
    int ok = plat_file_write_atomic(idx_path, b, bytes);
    free(b);
    if (!ok)
        rt_log("vk_pipeline: cannot write %s", idx_path);
    idx_current = ok;
    return ok;
}

// Appends ids [from, n) to the index file. When the file does not hold
// exactly the ids saved so far (torn, replaced or gone) it is rewritten whole
// instead, so an append never lands after a torn entry or without a header.
// save_lock held, idx_lock not.
int idx_append(uint64_t from, uint64_t n)
{
    // With 10 ids saved, the file must be the header plus 80 bytes long; any other length means a
    // rewrite. The same happens for from = 0, as there is no header to append to yet.
    if (!from || !idx_current || plat_file_size(idx_path) != (int64_t)(sizeof(IdxHeader) + 8 * from))
        return idx_rewrite(n);
    size_t bytes;
    uint8_t* b = idx_bytes(from, n, 0, &bytes);
    FILE* f = fopen(idx_path, "ab");
    int ok = f && fwrite(b, 1, bytes, f) == bytes;
    if (f) {
        // The sync and close calls stand before `&& ok` so that both run even after a failed
        // write, and the file is closed in every case.
        ok = plat_file_sync(f) && ok;
        ok = fclose(f) == 0 && ok;
    }
    free(b);
    if (!ok)
        rt_log("vk_pipeline: cannot write %s", idx_path);
    idx_current = ok;
    return ok;
}

void destroy_cache(VkPipelineCache c)
{
    if (c)
        pipe_cache_ops.destroy(dev, c, nullptr);
}

// A fresh cache holding a and b; NULL when it cannot be made.
VkPipelineCache merged(VkPipelineCache a, VkPipelineCache b)
{
    VkPipelineCache t = cache_create(nullptr, 0);
    if (!t)
        return VK_NULL_HANDLE;
    VkPipelineCache src[2] = {a, b};
    if (pipe_cache_ops.merge(dev, t, 2, src) != VK_SUCCESS) {
        destroy_cache(t);
        return VK_NULL_HANDLE;
    }
    return t;
}

struct Snap {
    uint64_t n, saved;
    uint64_t dirty[3];
};
// Copies the counts together under idx_lock. Taken before the cache data is fetched, they name no
// pipeline that the data lacks; later ones wait for the next save.
Snap snap()
{
    plat_mutex_lock(&idx_lock);
    Snap s{ids_n, ids_saved, {dirty[0], dirty[1], dirty[2]}};
    plat_mutex_unlock(&idx_lock);
    return s;
}

// save_lock held.
void save_locked(int save_delta, int save_base)
{
    // Without a path the caches work in memory only and nothing is saved.
    if (!loaded.load() || !cache || !base_path[0])
        return;
    Snap s = snap();
    if (incremental) {
        int delta_changed = s.dirty[1] != dirty_saved[1];
        if (save_delta && (s.n > s.saved || delta_changed)) {
            // The data file goes first and the index second, so the index does not name new
            // pipelines before the file that holds them is written.
            if (cache_write(delta, new_path, &new_written, &new_hash, delta_changed, "new pipelines")) {
                int ok = s.n > s.saved ? idx_append(s.saved, s.n) : 1;
                plat_mutex_lock(&idx_lock);
                // Stores the count from the snapshot, not the current one: with 5 misses at the
                // snapshot and 7 now, 2 remain unsaved and cause another save.
                dirty_saved[1] = s.dirty[1];
                // After a failed index write ids_saved stays behind, so the next save sees unsaved
                // ids and tries the index again.
                if (ok)
                    ids_saved = s.n;
                plat_mutex_unlock(&idx_lock);
            }
        }
        if (save_base && (s.dirty[0] != dirty_saved[0] || s.dirty[2] != dirty_saved[2])) {
            int ok;
            // After a merge of the files the base file also holds what is in delta_old. Writing
            // `cache` alone would drop those pipelines, so both are joined in a temporary cache
            // first.
            if (delta_old) {
                VkPipelineCache m = merged(cache, delta_old);
                ok = m && cache_write(m, base_path, &base_written, &base_hash, 1, "cache (updated after misses)");
                destroy_cache(m);
            } else {
                ok = cache_write(cache, base_path, &base_written, &base_hash, 1, "cache (updated after misses)");
            }
            if (ok) {
                plat_mutex_lock(&idx_lock);
                dirty_saved[0] = s.dirty[0];
                dirty_saved[2] = s.dirty[2];
                plat_mutex_unlock(&idx_lock);
            }
        }
    } else {
        // Here the whole state belongs to one file, so save_delta and save_base play no part and
        // any change leads to a full save.
        int changed = s.dirty[0] != dirty_saved[0] || s.dirty[1] != dirty_saved[1] || s.dirty[2] != dirty_saved[2];
        if (cache_write(cache, base_path, &base_written, &base_hash, changed, "cache")) {
            int ok = s.n > s.saved ? idx_rewrite(s.n) : 1;
            plat_mutex_lock(&idx_lock);
            if (ok)
                ids_saved = s.n;
            memcpy(dirty_saved, s.dirty, sizeof dirty_saved);
            plat_mutex_unlock(&idx_lock);
        }
    }
    plat_mutex_lock(&idx_lock);
    uint64_t n0 = fb_n[0], n1 = fb_n[1], h0 = fb_hit[0], h1 = fb_hit[1];
    plat_mutex_unlock(&idx_lock);
    if (n0 || n1)
        rt_log("vk_pipeline: cache hits of this run's creations: %llu of %llu in the cache file's, %llu of %llu "
               "in the new pipelines'",
               (unsigned long long)h0, (unsigned long long)n0, (unsigned long long)h1, (unsigned long long)n1);
}

// Folds the new pipelines into the base file once (save_lock held).
void compact_locked()
{
    uint64_t t0 = plat_now_ns();
    Snap s = snap();
    VkPipelineCache target = merged(cache, delta);
    // The next delta is made before the base file is written, so that a failure here cannot leave
    // a compacted file without a cache to go on with.
    VkPipelineCache fresh = target ? cache_create(nullptr, 0) : VK_NULL_HANDLE;
    size_t written = 0;
    uint64_t hash = 0;
    if (!fresh || !cache_write(target, base_path, &written, &hash, 1, "cache compacted (with the new pipelines)")) {
        destroy_cache(target);
        destroy_cache(fresh);
        return;
    }
    destroy_cache(target);
    plat_mutex_lock(&idx_lock);
    // The list and the table each hold a copy of the tag, so both are changed, in the same locked
    // section as the handles. cache_for and cache_built thus never see tags and handles that
    // disagree.
    for (uint64_t i = 0; i < ids_n; i++)
        if ((ids[i] & 3) == 1)
            ids[i] = (ids[i] & ~3ull) | 2;
    for (uint32_t i = 0; i < tab_cap; i++)
        if (tab[i] && (tab[i] & 3) == 1)
            tab[i] = (tab[i] & ~3ull) | 2;
    // The misses of delta move to tag 2 with their cache. Those since the snapshot may be absent
    // from the merged file: with s.dirty[1] = 5 and dirty[1] = 7, the two differ, and a later base
    // save writes them.
    dirty[2] = dirty[1];
    dirty[1] = 0;
    dirty_saved[0] = s.dirty[0];
    dirty_saved[2] = s.dirty[1];
    dirty_saved[1] = 0;
    delta_old = delta;
    delta = fresh;
    base_written = written;
    base_hash = hash;
    new_written = 0;
    new_hash = 0;
    uint64_t n = ids_n;
    plat_mutex_unlock(&idx_lock);
    // After a failed rewrite the index on disk is stale: the next save
    // rewrites it whole.
    int ok = idx_rewrite(n);
    plat_mutex_lock(&idx_lock);
    ids_saved = ok ? n : 0;
    plat_mutex_unlock(&idx_lock);
    // The new file goes only once the index on disk no longer refers to it.
    if (ok)
        plat_file_delete(new_path);
    rt_log("vk_pipeline: cache and new pipelines merged in %llu ms; the new pipelines start again",
           (unsigned long long)((plat_now_ns() - t0) / 1000000));
}

// Whether a file last saved at `last` is due at `now`: a large file is saved
// at most once a second per 512 KiB.
int due(uint64_t now, uint64_t last, uint64_t interval, size_t written)
{
    // A 10 MiB file gives 10485760 * 1000 / 524288 = 20000 ms, and 20 MiB gives 40000 ms. The
    // configured interval is the lower limit.
    uint64_t wait = (uint64_t)written * 1000 / 524288;
    if (wait < interval)
        wait = interval;
    return now - last >= wait;
}

std::atomic<int> autosave_started{0};

// Runs for the life of the process and wakes twice a second. The interval is read once, at the
// start; while no cache is loaded, the loop only sleeps.
void autosave_main(void*)
{
    plat_thread_background();
    plat_thread_priority(-1);
    const char* v = vk_pipe_knobs().pipe_autosave_s;
    uint64_t interval = autosave_interval_ms(v);
    for (;;) {
        plat_sleep_ms(500);
        if (loaded.load())
            autosave_step(now_ms(), interval);
    }
}

std::atomic<int> exit_added{0};

// The exit work's pipeline step: the run-end save of pipeline creation.
void exit_save() { vk_pipeline_save(); }

}  // namespace

// Derives the three paths into buffers of k_path bytes each: "a/b.bin" gives "a/b-new.bin" and
// "a/b.idx". An empty or overlong setting falls back to the game directory. When a path does not
// fit, all three are left empty and 0 is returned.
int cache_paths(const char* setting, const char* game_dir, char* base, char* newp, char* idxp)
{
    base[0] = newp[0] = idxp[0] = 0;
    size_t sl = setting ? strlen(setting) : 0;
    if (sl && sl <= k_path - 1) {
        memcpy(base, setting, sl + 1);
    } else {
        int n = snprintf(base, k_path, "%s/pipeline-cache.bin", game_dir ? game_dir : ".");
        if (n < 0 || (size_t)n >= k_path) {
            base[0] = 0;
            return 0;
        }
    }
    size_t bl = strlen(base);
    size_t stem = bl > 4 && !strcmp(base + bl - 4, ".bin") ? bl - 4 : bl;
    // The longest suffix, "-new.bin", takes 9 bytes with its terminator; ".idx" needs fewer.
    if (stem + 9 > k_path - 1) {
        base[0] = 0;
        return 0;
    }
    memcpy(newp, base, stem);
    memcpy(newp + stem, "-new.bin", 9);
    memcpy(idxp, base, stem);
    memcpy(idxp + stem, ".idx", 5);
    return 1;
}

// Reads the base file, then the index, then the new file. The index is used only if base data was
// read and its header matches; otherwise the run is not incremental. Later calls do nothing until
// cache_destroy.
void cache_load(VkCtx* ctx)
{
    plat_mutex_lock(&save_lock);
    if (loaded.load() || !ctx) {
        plat_mutex_unlock(&save_lock);
        return;
    }
    dev = ctx->device;
    // Clears padding too, since the header is written and compared as raw bytes.
    memset(&want, 0, sizeof want);
    memcpy(want.magic, "QEL_PIDX", 8);
    want.version = 2;
    want.vendor = ctx->props.vendorID;
    want.device = ctx->props.deviceID;
    memcpy(want.uuid, ctx->props.pipelineCacheUUID, VK_UUID_SIZE);
    cache_paths(vk_pipe_knobs().pipeline_cache, cfg_game_dir(), base_path, new_path, idx_path);
    incremental = 0;
    base_saved_once = compact_tried = 0;
    t_flush = t_delta = t_base = now_ms();

    if (base_path[0]) {
        int gone = plat_file_atomic_cleanup(base_path) + plat_file_atomic_cleanup(new_path) +
                   plat_file_atomic_cleanup(idx_path);
        if (gone > 0)
            rt_log("vk_pipeline: deleted %d unfinished cache writes of ended runs", gone);
    }
    uint64_t t0 = plat_now_ns();
    size_t n = 0;
    uint8_t* d = base_path[0] ? cache_read(base_path, &n) : nullptr;
    VkPipelineCache base = cache_create_hashed(d, n, &base_loaded, &base_hash);
    base_written = base_loaded;
    free(d);
    uint64_t t1 = plat_now_ns();
    VkPipelineCache nc = VK_NULL_HANDLE;
    size_t dn = 0;
    uint64_t t2 = t1, t3 = t1, idx_count = 0;
    idx_current = 0;
    if (n && base) {
        uint64_t isz = 0;
        uint8_t* ix = plat_file_read(idx_path, &isz);
        if (ix && isz >= sizeof(IdxHeader) && !memcmp(ix, &want, sizeof want)) {
            plat_mutex_lock(&idx_lock);
            for (uint64_t off = sizeof(IdxHeader); off + 8 <= isz; off += 8) {
                uint64_t e;
                memcpy(&e, ix + off, 8);
                // Clears bit 1 and sets bit 2, so a loaded entry has tag 0 or 1 and is never 0,
                // whatever the file contains.
                e = (e & ~2ull) | 4;
                if (!tab_find(e))
                    id_add(e);
            }
            idx_count = ids_n;
            int whole = (isz - sizeof(IdxHeader)) % 8 == 0;
            // Rewritten at the next save when torn (or holding repeats).
            ids_saved = whole ? ids_n : 0;
            idx_current = whole && isz == sizeof(IdxHeader) + 8 * ids_n;
            plat_mutex_unlock(&idx_lock);
            t2 = plat_now_ns();
            uint8_t* dd = cache_read(new_path, &dn);
            // A missing new file still gives an empty delta, which is enough to make the run
            // incremental.
            nc = cache_create_hashed(dd, dn, &new_loaded, &new_hash);
            new_written = new_loaded;
            free(dd);
            t3 = plat_now_ns();
        }
        free(ix);
    }
    plat_mutex_lock(&idx_lock);
    cache = base;
    delta = nc;
    incremental = nc != VK_NULL_HANDLE;
    plat_mutex_unlock(&idx_lock);
    rt_log("vk_pipeline: cache %zu KB read in %llu ms; %s", n / 1024, (unsigned long long)((t1 - t0) / 1000000),
           incremental ? "" : "no index of it for this driver: saved whole this run, with its index");
    if (incremental)
        rt_log("vk_pipeline: new pipelines of earlier runs %zu KB read in %llu ms; index of %u pipelines and "
               "libraries",
               dn / 1024, (unsigned long long)((t3 - t2) / 1000000), (unsigned)idx_count);
    // Set last, because other functions test it without a lock and may use the caches once it is
    // 1.
    loaded.store(1);
    plat_mutex_unlock(&save_lock);
    if (!exit_added.exchange(1))
        plat_exit_add(PLAT_EXIT_PIPELINES, exit_save);
}

// Builds an id that holds across runs: shader pointers differ from run to run, so they are cleared
// and the shaders' hashes are added instead. The key is hashed as raw bytes, so equal keys must be
// equal in every byte, padding included.
uint64_t cache_id_gkey(const GKey* k)
{
    GKey z;
    memcpy(&z, k, sizeof z);
    z.vs = z.fs = z.mesh = nullptr;
    uint64_t h = pipe_fnv(k_basis ^ 0x6B, &z, sizeof z);
    const GfxShader* sh[3] = {k->vs, k->fs, k->mesh};
    for (const GfxShader* s : sh) {
        // An absent shader adds a 0, so the same shader in another position gives a different hash
        // input.
        uint64_t v = s ? cache_shader_hash(s) : 0;
        h = pipe_fnv(h, &v, 8);
    }
    // Frees bits 0-1 for the tag and sets bit 2 so that the id is never 0: a hash ending in 0x1F
    // ends in 0x1C.
    return (h & ~7ull) | 4;
}

uint64_t cache_id_lib(int kind, const void* key)
{
    // Bytes read from the key for each kind. The largest, 316, is also the size of the buffer
    // below, so the two must change together.
    static constexpr size_t k_size[4] = {316, 120, 16, 104};
    if (kind < 0 || kind > 3)
        return 0;
    uint8_t b[316];
    memcpy(b, key, k_size[kind]);
    const GfxShader* s = nullptr;
    // These two kinds carry a shader pointer at offset 8, which is replaced by the shader's hash
    // as in cache_id_gkey. An unknown kind has returned 0 above, a value no real id takes.
    if (kind == 1 || kind == 2) {
        memcpy(&s, b + 8, sizeof s);
        memset(b + 8, 0, sizeof s);
    }
    // The kind is part of the seed, so equal bytes of different kinds start from different hash
    // states.
    uint64_t h = pipe_fnv(k_basis ^ (uint64_t)(kind + 16), b, k_size[kind]);
    uint64_t v = s ? cache_shader_hash(s) : 0;
    h = pipe_fnv(h, &v, 8);
    return (h & ~7ull) | 4;
}

uint64_t cache_id_cs(const GfxShader* cs, uint32_t first)
{
    uint64_t v = cs ? cache_shader_hash(cs) : 0;
    uint64_t h = pipe_fnv(k_basis ^ 0x63, &v, 8);
    uint64_t f = first;
    h = pipe_fnv(h, &f, 8);
    return (h & ~7ull) | 4;
}

// An id not in the table gets delta, which keeps new pipelines out of the large base file. The
// handle outlives the lock because it is destroyed only in cache_destroy.
VkPipelineCache cache_for(uint64_t id)
{
    plat_mutex_lock(&idx_lock);
    VkPipelineCache c = cache;
    if (incremental) {
        uint64_t* e = tab_find(id);
        if (!e)
            c = delta;
        else if ((*e & 3) == 1)
            c = delta;
        else if ((*e & 3) == 2)
            c = delta_old;
    }
    plat_mutex_unlock(&idx_lock);
    return c;
}

// Links ci in front of `next` and returns it for use as the pNext chain. Both structures belong to
// the caller and must live until the creation returns, when the driver has filled fb.
const void* cache_feedback(VkPipelineCreationFeedbackCreateInfo* ci, VkPipelineCreationFeedback* fb,
                           const void* next)
{
    memset(fb, 0, sizeof *fb);
    memset(ci, 0, sizeof *ci);
    ci->sType = VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO;
    ci->pNext = next;
    ci->pPipelineCreationFeedback = fb;
    return ci;
}

// Called after a creation with the handle that cache_for gave, not a newly asked one. If delta was
// retired in between, that handle now equals delta_old, and the entry correctly gets tag 2.
void cache_built(uint64_t id, VkPipelineCache used, const VkPipelineCreationFeedback* fb)
{
    if (pipe_cache_ops.built && used)
        pipe_cache_ops.built(used, id);
    plat_mutex_lock(&idx_lock);
    if (!cache || !base_path[0]) {
        plat_mutex_unlock(&idx_lock);
        return;
    }
    int tag = used == cache ? 0 : used == delta ? 1 : 2;
    uint64_t e = (id & ~7ull) | 4;
    int fresh = !tab_find(e);
    if (fresh)
        id_add(e | (uint64_t)tag);
    // With valid feedback, only a miss counts as a change, even for a known id. Without it, a new
    // id is the only sign that the cache has grown.
    if (fb && (fb->flags & VK_PIPELINE_CREATION_FEEDBACK_VALID_BIT)) {
        int w = used == cache ? 0 : 1;
        fb_n[w]++;
        if (fb->flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT)
            fb_hit[w]++;
        else
            dirty[tag]++;
    } else if (fresh) {
        dirty[tag]++;
    }
    plat_mutex_unlock(&idx_lock);
}

void cache_save_ex(int save_delta, int save_base)
{
    plat_mutex_lock(&save_lock);
    save_locked(save_delta, save_base);
    plat_mutex_unlock(&save_lock);
}

void cache_save(void) { cache_save_ex(1, 1); }

// Saves nothing, so a save must come before it if recent pipelines are to be kept. No creation may
// still be using one of the handles, as Vulkan forbids destroying a cache in use.
void cache_destroy(void)
{
    plat_mutex_lock(&save_lock);
    plat_mutex_lock(&idx_lock);
    loaded.store(0);
    destroy_cache(cache);
    destroy_cache(delta);
    destroy_cache(delta_old);
    cache = delta = delta_old = VK_NULL_HANDLE;
    free(tab);
    free(ids);
    tab = ids = nullptr;
    tab_cap = tab_n = 0;
    ids_n = ids_cap = ids_saved = 0;
    memset(dirty, 0, sizeof dirty);
    memset(dirty_saved, 0, sizeof dirty_saved);
    memset(fb_n, 0, sizeof fb_n);
    memset(fb_hit, 0, sizeof fb_hit);
    base_loaded = base_written = new_loaded = new_written = 0;
    base_hash = new_hash = 0;
    incremental = 0;
    base_path[0] = new_path[0] = idx_path[0] = 0;
    plat_mutex_unlock(&idx_lock);
    plat_mutex_unlock(&save_lock);
}

// Empty before cache_load, after cache_destroy, or when no path could be formed.
const char* cache_file_path(void) { return base_path; }

// "5" gives 5000 and "0" gives 0, which turns autosave off. No value, trailing characters as in
// "5s", negative numbers and overflow give the default of 20000.
uint64_t autosave_interval_ms(const char* value)
{
    if (!value || !*value)
        return 20000;
    char* end = nullptr;
    errno = 0;
    long long s = strtoll(value, &end, 10);
    if (*end || s < 0 || errno) {
        rt_log("vk_pipeline: QELT_PIPE_AUTOSAVE_S='%s' is not a number of seconds: default 20", value);
        return 20000;
    }
    if (s == 0)
        rt_log("vk_pipeline: autosave %s (QELT_PIPE_AUTOSAVE_S)", "off while running");
    else if (s != 20)
        rt_log("vk_pipeline: autosave every %lld s (QELT_PIPE_AUTOSAVE_S)", s);
    // Caps at the maximum instead of letting the multiplication wrap around to a short interval.
    return s > (long long)(UINT64_MAX / 1000) ? UINT64_MAX : (uint64_t)s * 1000;
}

// Runs keys_flush every 2 seconds even when the interval is 0; that value stops only the cache
// saves. `now` must be on the now_ms clock, which cache_load used for the starting times.
void autosave_step(uint64_t now, uint64_t interval)
{
    if (now - t_flush >= 2000) {
        t_flush = now;
        keys_flush();
    }
    if (interval < 1)
        return;
    plat_mutex_lock(&save_lock);
    if (!loaded.load()) {
        plat_mutex_unlock(&save_lock);
        return;
    }
    // With a 50 MiB base file, the new file must have exceeded 5 MiB at load; with 8 MiB, the 1
    // MiB minimum decides. The flag is set before the attempt, so a failed merge is not repeated
    // in this run.
    if (incremental && !compact_tried && new_loaded > k_compact_min && new_loaded > base_loaded / 10) {
        compact_tried = 1;
        compact_locked();
    }
    // Taken after a possible merge, which changes the counts.
    Snap s = snap();
    int base_changed = s.dirty[0] != dirty_saved[0] || s.dirty[2] != dirty_saved[2];
    int delta_changed = s.dirty[1] != dirty_saved[1];
    int unsaved = s.n > s.saved;
    if (!incremental) {
        if ((base_changed || delta_changed || unsaved) && due(now, t_base, interval, base_written)) {
            t_base = t_delta = now;
            save_locked(1, 1);
        }
    } else {
        int sd = (unsaved || delta_changed) && due(now, t_delta, interval, new_written);
        // The first change to the base is saved without waiting; later ones keep to the interval.
        int sb = base_changed && (!base_saved_once || due(now, t_base, interval, base_written));
        // The time is set before the save and whatever its result, so a failing disk is tried once
        // per interval and not on every step.
        if (sd)
            t_delta = now;
        if (sb)
            t_base = now, base_saved_once = 1;
        if (sd || sb)
            save_locked(sd, sb);
    }
    plat_mutex_unlock(&save_lock);
}

void cache_info(PipeCacheInfo* o)
{
    plat_mutex_lock(&idx_lock);
    o->loaded = loaded.load();
    o->incremental = incremental;
    o->cache = cache, o->delta = delta, o->delta_old = delta_old;
    o->ids_n = ids_n, o->ids_saved = ids_saved;
    memcpy(o->dirty, dirty, sizeof dirty);
    memcpy(o->dirty_saved, dirty_saved, sizeof dirty_saved);
    memcpy(o->fb_n, fb_n, sizeof fb_n);
    memcpy(o->fb_hit, fb_hit, sizeof fb_hit);
    o->base_loaded = base_loaded, o->base_written = base_written;
    o->new_loaded = new_loaded, o->new_written = new_written;
    o->base_hash = base_hash, o->new_hash = new_hash;
    plat_mutex_unlock(&idx_lock);
}

// Returns 0, 1 or 2 for the cache that holds the id, or -1 when the id is not in the table.
int cache_tag(uint64_t id)
{
    plat_mutex_lock(&idx_lock);
    uint64_t* e = tab_find((id & ~7ull) | 4);
    int t = e ? (int)(*e & 3) : -1;
    plat_mutex_unlock(&idx_lock);
    return t;
}

void vk_pipeline_autosave(void)
{
    // Before cache_load this does nothing and can be called again. The exchange lets only one
    // caller start the thread; the flag stays set even if the start fails.
    if (!loaded.load() || autosave_started.exchange(1))
        return;
    if (!plat_thread_spawn(autosave_main, nullptr, "pipe autosave", 0))
        rt_log("vk_pipeline: cannot start the autosave thread; the cache is saved at exit only");
}


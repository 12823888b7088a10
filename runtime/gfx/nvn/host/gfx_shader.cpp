// Prepared shaders: the shader record, its cache, the prepared files (loose or
// in the shader pack) and their checks, the boot preload and prewarm, the
// release of SPIR-V that only the prewarm read and its read-back, the compute
// forms of task and mesh shaders, the specialised variants and the accessors.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx_shader_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t SPIRV_MAGIC = 0x07230203;
constexpr int NBUCKETS = 4096;
constexpr uint32_t CONTROL_BYTES = 216;
// Plain text of 32 characters in place of a computed key; byte 33 is the string's terminating zero
// and is not part of the key.
const uint8_t MESH_CS_VS_KEY[33] = "qel-mesh-cs-vs-1qel-mesh-cs-vs-1";

GfxShader* buckets[NBUCKETS];
PlatMutex cache_lock;
std::atomic<uint64_t> n_keys;

PlatMutex init_lock;
std::atomic<int> init_done;
char prepared_dir[1024];

// Set by the preload start and cleared by the release. Records of stage 4 or 5 loaded in between
// are hashed at once, so asking for their hash later need not read released words back.
std::atomic<uint32_t> hash_at_load;
// Covers taking words out of records and putting them back. A record's spirv_state is 1 when its
// words are loaded but not yet asked for, 0 when they are in use and must stay, and 2 when they
// were released.
PlatMutex spirv_lock;
std::atomic<int> n_reloads;
PlatThread* release_thread;
PlatEvent release_done;
std::atomic<int> n_misses;

PlatMutex cs_lock;
PlatMutex mesh_vs_lock;
int mesh_vs_done;
const GfxShader* mesh_vs;

PlatMutex prewarm_lock;
// The one prewarm job, shared by the calling thread and its workers; next hands out the indices
// and prewarm_lock admits one job at a time.
struct Prewarm {
    const uint8_t (*iids)[32];
    const GfxShader** out;
    size_t n;
    std::atomic<size_t> next;
    std::atomic<long long> miss;
};
Prewarm PW;

// The arrays the boot thread works on. They belong to this record until gfx_shader_preload_join
// frees them.
struct Preload {
    uint8_t (*ids)[32];
    const GfxShader** out;
    uint64_t n;
};
Preload PL;

// Word buffers already detached from their records. free_released frees each of them and then the
// list itself.
struct Released {
    uint64_t n;
    uint64_t bytes;
    uint64_t before;
    uint32_t** p;
};
Released REL;

// While set, this thread's calls of gfx_shader_spirv do not mark words as in use, so reading them
// does not keep them from the release.
thread_local int spirv_quiet;

// Takes 12 bits of the key, so the largest index is 255 + 256 * 15 = 4095, the last bucket. Key
// bytes 0x12, 0x34 give 18 + 256 * 4 = 1042.
int bucket_of(const uint8_t* key)
{
    return key[0] + 256 * (key[1] & 15);
}

// Thins out repeated log lines: past a first run of messages, only counts such as 32, 64 and 128
// are logged.
bool is_pow2(int v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// Runs its body once until a reset. The release store comes last, so a thread that passes the
// first test without the lock also sees the finished folder name and the opened pack.
void prepared_init(void)
{
    if (init_done.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&init_lock);
    if (!init_done.load(std::memory_order_relaxed)) {
        const char* d = cfg_get("QELT_SPIRV");
        if (d && *d)
            snprintf(prepared_dir, sizeof prepared_dir, "%s", d);
        else
            snprintf(prepared_dir, sizeof prepared_dir, "%s/spirv", cfg_game_dir());
        rt_log("gfx_shader: prepared SPIR-V from %s", prepared_dir);
        gfx_shader_pack_open(prepared_dir);
        init_done.store(1, std::memory_order_release);
    }
    plat_mutex_unlock(&init_lock);
}

uint8_t* loose_file(const char* hex, const char* ext, uint64_t* size)
{
    char path[1200];
    snprintf(path, sizeof path, "%s/%s%s", prepared_dir, hex, ext);
    return plat_file_read(path, size);
}

// The SPIR-V of a key: tone-mapped replacement, pack, loose file; the first
// found wins (a pack entry of size 0 means none, with no loose file tried).
uint8_t* prepared_spv(const uint8_t* key, uint64_t* size, int log)
{
    char hex[65];
    gfx_shader_key_hex(key, hex);
    *size = 0;
    // This call must come before gfx_rdx_spv, which reads the path it sets up. A key with no
    // replacement falls through to the pack.
    if (gfx_rdx_dir(prepared_dir)[0]) {
        uint8_t* b = gfx_rdx_spv(hex, size, log);
        if (b)
            return b;
    }
    uint8_t* b;
    if (gfx_shader_pack_read(key, 0, &b, size))
        return b;
    return loose_file(hex, ".spv", size);
}

// No tone-mapped folder is tried here: a replacement module is used with the reflection of the
// game's own shader.
uint8_t* prepared_res(const uint8_t* key, uint64_t* size)
{
    uint8_t* b;
    if (gfx_shader_pack_read(key, 1, &b, size))
        return b;
    char hex[65];
    gfx_shader_key_hex(key, hex);
    return loose_file(hex, ".res.json", size);
}

// 64-bit FNV-1a over the bytes of the words, as they lie in memory.
uint64_t fnv_bytes(const uint32_t* w, uint64_t words)
{
    const uint8_t* p = (const uint8_t*)w;
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t i = 0; i < words * 4; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Builds a record from the two prepared files and puts it in the cache. Both files must exist and
// pass their checks, or the result is null with everything freed. control may be null when only
// the key is known.
GfxShader* prepared_load(const uint8_t* key, const void* control)
{
    uint64_t rsize = 0, ssize = 0;
    uint8_t* res = prepared_res(key, &rsize);
    if (!res || !gfx_reflection_ok((const char*)res, rsize)) {
        free(res);
        return nullptr;
    }
    uint8_t* spv = prepared_spv(key, &ssize, 1);
    if (!spv || !gfx_spirv_file_ok(spv, ssize)) {
        free(res);
        free(spv);
        return nullptr;
    }
    GfxShader* s = gfx_shader_alloc();
    memcpy(s->key, key, 32);
    memcpy(s->iid, key, 32);
    s->spirv.store((uint32_t*)spv, std::memory_order_relaxed);
    s->words = ssize / 4;
    s->reflection = (char*)res;
    s->reflection_size = rsize;
    // With a control block at hand, the seven table bytes of a compute program are picked from it
    // in the order of this list, so cs_table[0] is byte 177 and cs_table[4] is byte 169.
    if (control && nvn2_program_stage(control, nullptr) == 5) {
        static const int at[7] = {177, 178, 179, 182, 169, 180, 181};
        for (int i = 0; i < 7; i++)
            s->cs_table[i] = ((const uint8_t*)control)[at[i]];
        s->cs_known = 1;
    }
    gfx_shader_reflect(s);
    // A compute record whose table is still unknown after the reflection was read cannot be used,
    // and is dropped before it reaches the cache.
    if (s->stage == 5 && !s->cs_known) {
        gfx_shader_free(s);
        return nullptr;
    }
    // Must be set before the insert makes the record visible: state 1 lets the release take the
    // words until somebody asks for them.
    s->spirv_state.store(1, std::memory_order_relaxed);
    if ((s->stage == 4 || s->stage == 5) && hash_at_load.load(std::memory_order_relaxed))
        s->spirv_fnv.store(fnv_bytes(s->spirv.load(std::memory_order_relaxed), s->words), std::memory_order_relaxed);
    // If another thread inserted the same key meanwhile, the insert frees s and returns the
    // earlier record, so s must not be touched after this call.
    return const_cast<GfxShader*>(gfx_shader_insert(s));
}

// The pointer stays good after the lock is dropped, because cached records are removed only by
// gfx_shader_reset.
const GfxShader* cache_find(const uint8_t* key)
{
    plat_mutex_lock_shared(&cache_lock);
    const GfxShader* r = nullptr;
    for (const GfxShader* s = buckets[bucket_of(key)]; s; s = s->next)
        if (memcmp(s->key, key, 32) == 0) {
            r = s;
            break;
        }
    plat_mutex_unlock_shared(&cache_lock);
    return r;
}

void write_file(const char* path, const void* data, size_t n)
{
    if (!plat_file_write(path, data, n))
        rt_log("gfx_shader: cannot write %s", path);
}

// The program for the offline step: its control block and the code bytes its
// key covers.
void dump_program(const char* hex, const void* control, const void* code)
{
    const char* dir = cfg_get("QELT_SPIRV_DUMP");
    if (!dir || !*dir)
        return;
    plat_file_mkdir_p(dir);
    char path[1200];
    snprintf(path, sizeof path, "%s/%s.ctl", dir, hex);
    // An existing ".ctl" file marks the program as dumped, so repeated misses of one key do not
    // write its files again.
    if (plat_file_exists(path))
        return;
    write_file(path, control, CONTROL_BYTES);
    snprintf(path, sizeof path, "%s/%s.code", dir, hex);
    write_file(path, code, nvn2_program_length(control, code));
}

void prewarm_work(void)
{
    for (;;) {
        // Each fetch_add claims a different index, so no two threads write the same slot of out.
        // Relaxed order is enough because the results are read after the workers are joined.
        size_t i = PW.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= PW.n)
            return;
        PW.out[i] = gfx_shader_load_input(PW.iids[i]);
        if (!PW.out[i])
            PW.miss.fetch_add(1, std::memory_order_relaxed);
    }
}

void prewarm_thread(void*)
{
    plat_thread_background();
    prewarm_work();
}

void preload_thread(void*)
{
    gfx_shader_prewarm(PL.ids, PL.n, PL.out);
}

// Runs on its own thread, or directly inside gfx_shader_spirv_release when that thread cannot be
// started. The event is set last, once REL is no longer needed.
void free_released(void*)
{
    uint64_t t0 = plat_now_ns();
    plat_thread_background();
    plat_thread_priority(-15);
    for (uint64_t i = 0; i < REL.n; i++)
        free(REL.p[i]);
    free(REL.p);
    REL.p = nullptr;
    plat_heap_trim();
    uint64_t after = 0, priv = 0;
    plat_process_memory(&after, &priv);
    rt_log("gfx_shader: released %.0f MiB of SPIR-V only the prewarm read; resident %.0f -> %.0f MiB (freed in %llu ms)",
           (double)REL.bytes / 1048576.0, (double)REL.before / 1048576.0, (double)after / 1048576.0,
           (unsigned long long)((plat_now_ns() - t0) / 1000000));
    plat_event_set(&release_done);
}

// Reads released words back from the files; installs one copy.
void read_back(const GfxShader* cs)
{
    GfxShader* s = const_cast<GfxShader*>(cs);
    char hex[65];
    gfx_shader_key_hex(s->iid, hex);
    uint64_t size = 0;
    uint8_t* b = prepared_spv(s->iid, &size, 0);
    // The words go to the rewrites and the driver as checked at load: a file
    // that kept its size but no longer walks has changed too.
    if (!b || size != s->words * 4 || !gfx_spirv_file_ok(b, size)) {
        free(b);
        rt_fatal("gfx_shader: %s/%s.spv changed or went missing since it was loaded", prepared_dir, hex);
    }
    plat_mutex_lock(&spirv_lock);
    // Several threads may read the same file at once. The state is tested again under the lock:
    // the first one installs its copy, the others find the state changed and free theirs below.
    if (s->spirv_state.load(std::memory_order_acquire) == 2) {
        // The pointer goes in before the state, so a thread that sees state 0 also sees the words.
        // State 0 also keeps them from a later release.
        s->spirv.store((uint32_t*)b, std::memory_order_release);
        s->spirv_state.store(0, std::memory_order_release);
        b = nullptr;
        int k = n_reloads.fetch_add(1) + 1;
        if (k <= 16 || is_pow2(k))
            rt_log("gfx_shader: %s read back after the release, %llu bytes on thread %u (%d so far)", hex,
                   (unsigned long long)size, plat_thread_id(), k);
    }
    plat_mutex_unlock(&spirv_lock);
    free(b);
}

}  // namespace

// ---- records, checks and the cache ----

void gfx_shader_key_hex(const uint8_t key[32], char out[65])
{
    static const char digits[] = "0123456789abcdef";
    // Two digits per byte, high half first: 0xa5 becomes "a5". The buffer needs 64 digits and a
    // terminating zero.
    for (int i = 0; i < 32; i++) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 15];
    }
    out[64] = 0;
}

GfxShader* gfx_shader_alloc(void)
{
    GfxShader* s = new (std::nothrow) GfxShader{};
    if (!s)
        rt_fatal("gfx_shader: out of memory");
    return s;
}

// Frees the arrays a record owns but not its cs_variant, which gfx_shader_reset frees separately.
// A record from gfx_shader_variant points at its source's arrays, so passing it here would free
// those too.
void gfx_shader_free(GfxShader* s)
{
    if (!s)
        return;
    for (int k = 0; k < 4; k++)
        free(s->res[k]);
    free(s->spirv.load(std::memory_order_relaxed));
    free(s->reflection);
    free(s->spec);
    delete s;
}

// Checks the framing only: the magic number, a full five-word header and instruction lengths that
// end exactly at the end of the file. In a file of 6 words, a last instruction of length 1 passes
// and one of length 2 fails.
int gfx_spirv_file_ok(const uint8_t* b, uint64_t bytes)
{
    if (!b || bytes < 20 || bytes % 4)
        return 0;
    const uint32_t* w = (const uint32_t*)b;
    uint64_t n = bytes / 4;
    if (w[0] != SPIRV_MAGIC)
        return 0;
    uint64_t i = 5;
    while (i < n) {
        uint32_t count = w[i] >> 16;
        // A length of 0 would never advance, and a length past the end would leave the buffer.
        if (count == 0 || count > n - i)
            return 0;
        i += count;
    }
    return 1;
}

// A light check, not a JSON parser: braces at both ends and a known stage name. The text must be
// followed by a zero byte, and a zero inside it fails the length comparison.
int gfx_reflection_ok(const char* t, uint64_t bytes)
{
    if (!t || strlen(t) != bytes)
        return 0;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    const char* o = t;
    const char* e = t + bytes;
    while (o < e && ws(*o))
        o++;
    while (e > o && ws(e[-1]))
        e--;
    if (e - o < 2 || o[0] != '{' || e[-1] != '}')
        return 0;
    const char* st = strstr(t, "\"stage\"");
    if (!st)
        return 0;
    // Skips the 7 characters of "stage" with its quotes, so the next quote opens the value.
    const char* q = strchr(st + 7, '"');
    if (!q)
        return 0;
    // The names include both quotes, so a longer word that merely begins with "vs" does not match.
    static const char* const names[] = {"\"vs\"", "\"ps\"", "\"cs\"", "\"task\"", "\"mesh\""};
    for (const char* n : names)
        if (strncmp(q, n, strlen(n)) == 0)
            return 1;
    return 0;
}

// Takes ownership of s and returns the record that is in the cache, which may be a different one.
const GfxShader* gfx_shader_insert(GfxShader* s)
{
    int b = bucket_of(s->key);
    plat_mutex_lock(&cache_lock);
    // Looks again under the exclusive lock, since two threads can both miss in cache_find and load
    // the same key.
    for (GfxShader* o = buckets[b]; o; o = o->next)
        if (memcmp(o->key, s->key, 32) == 0) {
            plat_mutex_unlock(&cache_lock);
            gfx_shader_free(s);
            return o;
        }
    s->next = buckets[b];
    buckets[b] = s;
    n_keys.fetch_add(1, std::memory_order_relaxed);
    plat_mutex_unlock(&cache_lock);
    return s;
}

const GfxShader* gfx_shader_find(const uint8_t key[32])
{
    return cache_find(key);
}

// Counts cached keys only; compute forms and specialised variants are not in the buckets and do
// not count.
uint64_t gfx_shader_count(void)
{
    return n_keys.load(std::memory_order_relaxed);
}

// Frees every cached record, so pointers handed out earlier become invalid and no other thread may
// still be loading or using shaders.
void gfx_shader_reset(void)
{
    // The release thread must be finished before the state it works with is torn down.
    gfx_shader_spirv_release_wait();
    plat_mutex_lock(&cache_lock);
    for (GfxShader*& head : buckets) {
        while (head) {
            GfxShader* s = head;
            head = s->next;
            gfx_shader_free(s->cs_variant);
            gfx_shader_free(s);
        }
    }
    n_keys = 0;
    plat_mutex_unlock(&cache_lock);
    gfx_shader_pack_close();
    gfx_rdx_reset();
    init_done = 0;
    prepared_dir[0] = 0;
    hash_at_load = 0;
    n_reloads = 0;
    n_misses = 0;
    // mesh_vs pointed into the cache just emptied, so it has to be looked up again.
    mesh_vs_done = 0;
    mesh_vs = nullptr;
}

// ---- loading and lookup ----

const GfxShader* gfx_shader_get(const void* control, const void* code, const GfxShaderAnswers* a)
{
    // Goes from key to cache, to the prepared files, and last to the integer variant that fits the
    // answers. A miss returns null and is not remembered: the next call for the same program tries
    // the files again.
    prepared_init();
    uint8_t key[32];
    nvn2_program_key(control, code, key);
    const GfxShader* s = cache_find(key);
    if (!s) {
        s = prepared_load(key, control);
        if (!s) {
            char hex[65];
            gfx_shader_key_hex(key, hex);
            // Counts failed lookups, not different keys, so one missing shader used often raises
            // it each time.
            int k = n_misses.fetch_add(1) + 1;
            if (k <= 20 || is_pow2(k))
                rt_log("gfx_shader: no prepared SPIR-V %s (%d lookups so far)", hex, k);
            dump_program(hex, control, code);
            return nullptr;
        }
    }
    return gfx_shader_int_variant(s, a);
}

// Loads by key alone, so a miss dumps nothing, and the result is the generic record, not a
// variant.
const GfxShader* gfx_shader_load_input(const uint8_t iid[32])
{
    prepared_init();
    const GfxShader* s = cache_find(iid);
    return s ? s : prepared_load(iid, nullptr);
}

// ---- boot and prewarm ----

PlatThread* gfx_shader_preload_start(void)
{
    prepared_init();
    uint8_t(*keys)[32] = nullptr;
    uint64_t n = gfx_shader_pack_keys(&keys);
    // Switched on even when the pack has no keys, so that shaders loaded on demand before the
    // release are hashed as well.
    hash_at_load.store(1);
    if (!n)
        return nullptr;
    const GfxShader** out = (const GfxShader**)calloc((size_t)n, sizeof *out);
    if (!out)
        rt_fatal("gfx_shader: out of memory");
    // Filled in before the thread starts, because the thread reads PL without a lock.
    PL = Preload{keys, out, n};
    PlatThread* t = plat_thread_new(preload_thread, nullptr, "shader preload");
    // Without a thread the arrays are freed here and null is returned; the shaders are then loaded
    // when first asked for.
    if (!t) {
        free(PL.ids);
        free(PL.out);
        PL = Preload{};
    }
    return t;
}

// Accepts the null that a start without work returns. The arrays may be freed only after the join,
// as the thread writes its results into them; the loaded records themselves stay in the cache.
void gfx_shader_preload_join(PlatThread* t)
{
    if (!t)
        return;
    plat_thread_join(t);
    free(PL.ids);
    free(PL.out);
    PL = Preload{};
}

// Returns when all n keys were tried; out[i] is the record for iids[i], or null if it was not
// found.
void gfx_shader_prewarm(const uint8_t (*iids)[32], size_t n, const GfxShader** out)
{
    plat_mutex_lock(&prewarm_lock);
    PW.iids = iids;
    PW.out = out;
    PW.n = n;
    PW.next = 0;
    PW.miss = 0;
    PlatThread* workers[64];
    int nw = 0;
    // Up to 16 keys are loaded by the calling thread alone. From 17 on, one worker per processor
    // is started, at most 64: 8 processors give 8 workers and 9 threads in the log.
    if (n >= 17) {
        uint32_t want = plat_cpu_count();
        if (want > 64)
            want = 64;
        for (uint32_t i = 0; i < want; i++) {
            // Loading needs little stack: small stacks start and end faster.
            PlatThread* t = plat_thread_new_ex(prewarm_thread, nullptr, "shader prewarm", 1u << 20);
            if (t)
                workers[nw++] = t;
        }
    }
    plat_thread_background();
    // The calling thread takes indices too, so the job gets done even if no worker could be
    // started.
    prewarm_work();
    // Waits in steps of one second until each worker has ended: they use PW and the caller's
    // arrays, which must not change before that.
    for (int i = 0; i < nw; i++)
        while (!plat_thread_join_ns(workers[i], 1000000000ull)) {
        }
    rt_log("gfx_shader: prewarm: %zu shaders named by pipeline keys, %lld not found, on %d threads", n,
           PW.miss.load(), nw + 1);
    plat_mutex_unlock(&prewarm_lock);
}

void gfx_shader_spirv_quiet(int on)
{
    spirv_quiet = on;
}

// Moves state 1 to 0 so that the release passes this record by. Words already released stay so
// until gfx_shader_spirv reads them back.
void gfx_shader_spirv_keep(const GfxShader* s)
{
    if (!s)
        return;
    uint32_t one = 1;
    const_cast<GfxShader*>(s)->spirv_state.compare_exchange_strong(one, 0);
}

// Detaches the words nobody asked for and leaves the freeing to a thread. Returns the number of
// bytes detached, or 0 if the list could not be allocated.
uint64_t gfx_shader_spirv_release(void)
{
    hash_at_load.store(0);
    // REL, the event and the thread handle are used again below, so an earlier release has to end
    // first.
    gfx_shader_spirv_release_wait();
    // Leaves room for 1024 records added between this count and the locks. If the list still fills
    // up, the walk stops and the remaining records keep their words.
    uint64_t cap = n_keys.load() + 1024;
    uint32_t** list = (uint32_t**)malloc((size_t)cap * sizeof *list);
    if (!list) {
        rt_log("gfx_shader: no memory for the list of SPIR-V to release: it stays");
        return 0;
    }
    uint64_t before = 0, priv = 0;
    plat_process_memory(&before, &priv);
    uint64_t n = 0, bytes = 0;
    plat_mutex_lock(&spirv_lock);
    plat_mutex_lock_shared(&cache_lock);
    for (int b = 0; b < NBUCKETS && n < cap; b++)
        for (GfxShader* s = buckets[b]; s && n < cap; s = s->next) {
            uint32_t one = 1;
            // Either this or the exchange in gfx_shader_spirv wins a record in state 1. A reader
            // that loses sees state 2 and goes to read_back, which waits for spirv_lock and so
            // cannot install words before the old pointer is taken out.
            if (s->spirv_state.compare_exchange_strong(one, 2)) {
                bytes += s->words * 4;
                list[n++] = s->spirv.exchange(nullptr);
            }
        }
    plat_mutex_unlock_shared(&cache_lock);
    plat_mutex_unlock(&spirv_lock);
    REL = Released{n, bytes, before, list};
    plat_event_init(&release_done, 1, 0);
    release_thread = plat_thread_new(free_released, nullptr, "spirv free");
    if (!release_thread)
        free_released(nullptr);
    return bytes;
}

// Does nothing when no release was started or when it ran without a thread, since there is no
// handle then.
void gfx_shader_spirv_release_wait(void)
{
    if (!release_thread)
        return;
    plat_event_wait(&release_done);
    plat_thread_join(release_thread);
    release_thread = nullptr;
}

// ---- SPIR-V ----

const uint32_t* gfx_shader_spirv(const GfxShader* cs, uint64_t* words)
{
    if (!cs)
        return nullptr;
    GfxShader* s = const_cast<GfxShader*>(cs);
    // Settles the state before the pointer is read: released words are fetched and the state
    // looked at again, and state 1 becomes 0 so the words stay. With the quiet flag on, state 1 is
    // left alone, so the caller must be done with the words before a release.
    for (;;) {
        uint32_t st = s->spirv_state.load(std::memory_order_acquire);
        if (st == 2) {
            read_back(s);
            continue;
        }
        if (st == 1 && !spirv_quiet) {
            // The weak exchange may fail by itself or because the release was faster; the loop
            // then reads the new state.
            if (!s->spirv_state.compare_exchange_weak(st, 0))
                continue;
        }
        break;
    }
    if (words)
        *words = s->words;
    return s->spirv.load(std::memory_order_acquire);
}

// A stored 0 means not computed yet. Two threads may both compute the hash, but they store the
// same value. Unless the thread is quiet, computing it here also marks the words as in use.
uint64_t gfx_shader_spirv_fnv(const GfxShader* cs)
{
    GfxShader* s = const_cast<GfxShader*>(cs);
    uint64_t h = s->spirv_fnv.load(std::memory_order_relaxed);
    if (h)
        return h;
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(s, &n);
    h = fnv_bytes(w, n);
    s->spirv_fnv.store(h, std::memory_order_relaxed);
    return h;
}

int gfx_shader_bindings(const GfxShader* s, uint64_t* mask)
{
    *mask = s->binding_mask;
    return s->binding_known;
}

// ---- task and mesh shaders as compute ----

const GfxShader* gfx_shader_mesh_cs_vs(void)
{
    plat_mutex_lock(&mesh_vs_lock);
    if (!mesh_vs_done) {
        mesh_vs = gfx_shader_load_input(MESH_CS_VS_KEY);
        // A failed load is remembered as well, so a missing file is searched for and logged once
        // until the next reset.
        mesh_vs_done = 1;
        if (!mesh_vs) {
            char hex[65];
            gfx_shader_key_hex(MESH_CS_VS_KEY, hex);
            rt_log("gfx_shader: no vertex shader for task/mesh as compute (spirv/%s.spv)", hex);
        }
    }
    const GfxShader* r = mesh_vs;
    plat_mutex_unlock(&mesh_vs_lock);
    return r;
}

int gfx_shader_is_mesh_cs_vs(const GfxShader* s)
{
    return s && memcmp(s->key, MESH_CS_VS_KEY, 32) == 0;
}

const GfxShader* gfx_shader_cs_variant(const GfxShader* cs)
{
    // Only a task or mesh record has a compute form, and a compute form has none of its own.
    if (!cs || cs->mesh_kind == 0 || cs->cs_of_mesh)
        return nullptr;
    GfxShader* s = const_cast<GfxShader*>(cs);
    prepared_init();
    plat_mutex_lock(&cs_lock);
    // The compute form is made once and kept on its source record. It carries the same key as the
    // source and is therefore not put in the cache. A failure is not remembered: the next call
    // tries the files again.
    if (!s->cs_variant) {
        char hex[65];
        gfx_shader_key_hex(s->key, hex);
        uint64_t size = 0;
        uint8_t* b;
        if (!gfx_shader_pack_read(s->key, 2, &b, &size))
            b = loose_file(hex, ".cs.spv", &size);
        if (b && gfx_spirv_file_ok(b, size)) {
            GfxShader* v = gfx_shader_alloc();
            memcpy(v->key, s->key, 32);
            memcpy(v->iid, s->iid, 32);
            v->spirv.store((uint32_t*)b, std::memory_order_relaxed);
            v->words = size / 4;
            // A copy of its own, because gfx_shader_free frees the reflection of both records; the
            // extra byte carries the terminating zero.
            v->reflection = (char*)malloc(s->reflection_size + 1);
            if (!v->reflection)
                rt_fatal("gfx_shader: out of memory");
            memcpy(v->reflection, s->reflection, s->reflection_size + 1);
            v->reflection_size = s->reflection_size;
            gfx_shader_reflect(v);
            // Set after gfx_shader_reflect, which worked from the text of the task or mesh shader.
            v->stage = 5;
            v->cs_of_mesh = 1;
            s->cs_variant = v;
        } else {
            free(b);
            rt_log("gfx_shader: no compute form of %s program %s (%s/%s.cs.spv)", s->mesh_kind == 1 ? "task" : "mesh",
                   hex, prepared_dir, hex);
        }
    }
    const GfxShader* r = s->cs_variant;
    plat_mutex_unlock(&cs_lock);
    return r;
}

// ---- specialised variants ----

const GfxShader* gfx_shader_variant(const GfxShader* s, const uint32_t* val, const uint8_t* fix)
{
    constexpr uint32_t OP_DECORATE = 71, DEC_SPEC_ID = 1;
    constexpr uint32_t OP_SPEC_TRUE = 48, OP_SPEC_FALSE = 49, OP_SPEC_CONSTANT = 50;
    // Writes fixed values into a copy of the words. Specialisation ids come in pairs: 2k is a flag
    // and 2k + 1 the value for word k. With fix[3] set and val[3] = 7, id 6 becomes true and the
    // literal of id 7 becomes 7. val and fix need nspec entries; null means nothing was changed.
    if (!s || s->words < 6)
        return nullptr;
    uint64_t n = 0;
    const uint32_t* src = gfx_shader_spirv(s, &n);
    uint32_t* w = (uint32_t*)malloc((size_t)n * 4);
    if (!w)
        rt_fatal("gfx_shader: out of memory");
    memcpy(w, src, (size_t)n * 4);
    // Word 3 of the header is the id bound, above every id in the module. The cap keeps the table
    // small; constants with ids past it are left as they are.
    uint32_t bound = w[3] < (1u << 20) ? w[3] : (1u << 20);
    // SpecId + 1 per id, 0 for none.
    uint32_t* spec_of = (uint32_t*)calloc(bound ? bound : 1, sizeof(uint32_t));
    if (!spec_of)
        rt_fatal("gfx_shader: out of memory");
    for (uint64_t i = 5; i < n;) {
        uint32_t count = w[i] >> 16;
        if (count == 0 || count > n - i)
            break;
        if ((w[i] & 0xffff) == OP_DECORATE && count == 4 && w[i + 2] == DEC_SPEC_ID && w[i + 1] < bound)
            spec_of[w[i + 1]] = w[i + 3] + 1;
        i += count;
    }
    int changed = 0;
    for (uint64_t i = 5; i < n;) {
        uint32_t count = w[i] >> 16, op = w[i] & 0xffff;
        if (count == 0 || count > n - i)
            break;
        // In a constant instruction word 2 is the result id. Other instructions may hold a
        // matching number there, so the opcode is tested before anything is written.
        if (count >= 3 && w[i + 2] < bound && spec_of[w[i + 2]]) {
            uint32_t id = spec_of[w[i + 2]] - 1;
            uint32_t k = id / 2;
            bool fixed = k < (uint32_t)s->nspec && fix[k];
            if ((op == OP_SPEC_TRUE || op == OP_SPEC_FALSE) && id % 2 == 0 && fixed) {
                // Only the opcode in the low half changes; the length in the high half stays, so
                // no later instruction moves.
                w[i] = (w[i] & 0xffff0000u) | OP_SPEC_TRUE;
                changed++;
            } else if (op == OP_SPEC_CONSTANT && count == 4 && id % 2 == 1 && fixed) {
                w[i + 3] = val[k];
                changed++;
            }
        }
        i += count;
    }
    free(spec_of);
    if (!changed) {
        free(w);
        return nullptr;
    }
    GfxShader* v = gfx_shader_alloc();
    v->key[0] = 0;
    memcpy(v->iid, s->iid, 32);
    v->spirv.store(w, std::memory_order_relaxed);
    v->words = n;
    v->spirv_state.store(s->spirv_state.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The reflection, resource lists and specialisation words are borrowed, not copied: the source
    // record still owns them and must outlive the variant.
    v->reflection = s->reflection;
    v->reflection_size = s->reflection_size;
    v->stage = s->stage;
    v->mesh_kind = s->mesh_kind;
    v->mesh_output = s->mesh_output;
    memcpy(v->cs_table, s->cs_table, 7);
    v->cs_known = s->cs_known;
    for (int k = 0; k < 4; k++) {
        v->res[k] = s->res[k];
        v->nres[k] = s->nres[k];
    }
    v->in_mask = s->in_mask;
    v->out_mask = s->out_mask;
    memcpy(v->in, s->in, sizeof v->in);
    memcpy(v->out, s->out, sizeof v->out);
    memcpy(v->local, s->local, sizeof v->local);
    v->spec = s->spec;
    v->nspec = s->nspec;
    v->first_store = s->first_store;
    v->first_store_indirect = s->first_store_indirect;
    v->int_inputs = s->int_inputs;
    v->raw_outputs = s->raw_outputs;
    v->variant_of = s;
    v->cs_variant = s->cs_variant;
    v->cs_of_mesh = s->cs_of_mesh;
    v->bindless = s->bindless;
    v->binding_mask = s->binding_mask;
    v->binding_known = s->binding_known;
    // Key: the generic key, then per word a fixed byte and its value.
    size_t len = 32 + 5 * (size_t)s->nspec;
    uint8_t* kb = (uint8_t*)malloc(len);
    if (!kb)
        rt_fatal("gfx_shader: out of memory");
    memcpy(kb, s->key, 32);
    for (int k = 0; k < s->nspec; k++) {
        uint32_t x = fix[k] ? val[k] : 0;
        kb[32 + 5 * k] = fix[k] ? 1 : 0;
        for (int b = 0; b < 4; b++)
            kb[33 + 5 * k + b] = (uint8_t)(x >> (8 * b));
    }
    rt_sha256(kb, len, v->key);
    free(kb);
    memcpy(v->iid, v->key, 32);
    return v;
}

// ---- accessors ----

const uint8_t* gfx_shader_key(const GfxShader* s) { return s->key; }
const uint8_t* gfx_shader_input_id(const GfxShader* s) { return s->iid; }
int gfx_shader_stage(const GfxShader* s) { return s->stage; }
int gfx_shader_mesh_kind(const GfxShader* s) { return s ? s->mesh_kind : 0; }

// A null record, or one whose vertices count is 0, gets the fixed fallback below.
GfxMeshOutput gfx_shader_mesh_output(const GfxShader* s)
{
    if (s && s->mesh_output.vertices)
        return s->mesh_output;
    return GfxMeshOutput{32, 64, 68, 0};
}

int gfx_shader_cs_of_mesh(const GfxShader* s) { return s ? s->cs_of_mesh : 0; }
int gfx_shader_bindless(const GfxShader* s) { return s ? s->bindless : 0; }
// Null tells the caller that the table bytes are not known, as opposed to being zero.
const uint8_t* gfx_shader_cs_table(const GfxShader* s) { return s && s->cs_known ? s->cs_table : nullptr; }

// Asked for the indirect case, a record without first_store_indirect answers 0; otherwise the
// answer is first_store.
int gfx_shader_first_store(const GfxShader* s, int indirect)
{
    return indirect && !s->first_store_indirect ? 0 : s->first_store;
}

uint32_t gfx_shader_int_inputs(const GfxShader* s) { return s->int_inputs; }
uint32_t gfx_shader_raw_outputs(const GfxShader* s) { return s->raw_outputs; }
const GfxShader* gfx_shader_variant_of(const GfxShader* s) { return s->variant_of; }

// Returns the count; words receives the record's own array, which the caller must not free.
int gfx_shader_spec(const GfxShader* s, const uint32_t** words)
{
    if (words)
        *words = s->spec;
    return s->nspec;
}

// kind runs from 0 to 3. Any other value returns 0 and leaves res untouched.
int gfx_shader_resources(const GfxShader* s, int kind, const GfxShaderRes** res)
{
    if (kind < 0 || kind > 3)
        return 0;
    if (res)
        *res = s->res[kind];
    return s->nres[kind];
}

// io may be null when only the mask is wanted; otherwise the whole table is copied, so it needs as
// many entries as the record's array.
uint32_t gfx_shader_inputs(const GfxShader* s, GfxShaderIo* io)
{
    if (io)
        memcpy(io, s->in, sizeof s->in);
    return s->in_mask;
}

uint32_t gfx_shader_outputs(const GfxShader* s, GfxShaderIo* io)
{
    if (io)
        memcpy(io, s->out, sizeof s->out);
    return s->out_mask;
}

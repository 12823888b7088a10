// The texture store: BC7/BC1 results of ASTC textures kept on disk, keyed by
// the XXH3-64 hash of the ASTC storage. This file: settings, the folder's
// sets, raw reads (synchronous and on reader threads) and whole loads of raw
// and zstd files. vk_texpre_wb.cpp: recorded sources, the write-back of the
// GPU encoder's output and the start pass that keeps the folder under its cap.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include <xxhash.h>
#include <zstd.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "gfx/vk/tex/vk_texpre_int.h"
#include "platform/platform.h"

// Finds ready-made BC7 and BC1 data in a folder on disk and brings it into caller memory, either
// as a plain read or by decompressing zstd frames. The first call through st() reads the settings,
// lists the folder into the have (zstd) and raw sets and publishes the store; lookups then go by
// those sets rather than by the disk. Reads run on the calling thread, with helpers for big ones,
// or through a ring served by reader threads. Failed raw reads end in texpre_read_failed, which
// hides the key from later lookups and keeps the ticket of a queued read until its owner asks.
// g_tp.lock guards the failure sets and hit counters, g_q.lock the ring.
TexpreStore g_tp;


namespace {

constexpr uint64_t DEFAULT_CAP_MIB = 40960;
constexpr uint64_t BIG_READ = 8ull << 20;   // from here a raw read takes three helpers
constexpr int READ_HELPERS = 3;
constexpr int READERS = 3;
// Slots in the queue of waiting reads; when all are taken, vk_texpre_read_at reads on the calling
// thread instead.
constexpr uint32_t RING = 1024;
// Bounds the set of failed tickets, which shrinks only when vk_texpre_failed collects one.
constexpr uint32_t FAILED_KEPT = 65536;
constexpr int LOAD_HELPERS = 7;
constexpr int64_t ZST_MAX = 1ll << 30;

PlatOnce g_once;
std::atomic<int> g_ready{0};

// The folder from QELT_TEXPRE: "1" the game folder's "texpre", any other
// value the folder itself (a value too long for the buffer falls back).
void settings_dir(const char* v, char* out, size_t cap)
{
    if (strcmp(v, "1") != 0 && strlen(v) <= 1023 && strlen(v) < cap) {
        snprintf(out, cap, "%s", v);
        return;
    }
    snprintf(out, cap, "%s/texpre", cfg_game_dir());
}

// Decimal digits only; a value whose bytes overflow is not a cap either.
int parse_mib(const char* v, uint64_t* out)
{
    // The bound below is on bytes, not on n itself: (UINT64_MAX >> 20) / 10 - 1 is 1759218604440,
    // so the largest n let through becomes at most 17592186044409 with its next digit, which is
    // under 2^44 and still fits 64 bits after the caller's shift by 20.
    uint64_t n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        if (n > (UINT64_MAX >> 20) / 10 - 1)
            return 0;
        n = n * 10 + (uint64_t)(*p - '0');
    }
    *out = n;
    return 1;
}

// Must run before the folder is listed, since it fills in the directory, and before the cap is
// reported. An unset, empty or "0" texpre value leaves the store off, and the other settings are
// still read.
void settings_read(TexpreStore* s)
{
    const VkTexKnobs& k = vk_tex_knobs();
    const char* v = k.texpre;
    s->on = v && *v && strcmp(v, "0") != 0;
    if (s->on)
        settings_dir(v, s->dir, sizeof s->dir);
    s->writeback = k.texpre_writeback;
    // A negative knob means not set: recording then takes the opposite of write-back, so one of
    // the two is on by default. An explicit 0 or more wins over that.
    s->record = k.texpre_record < 0 ? !s->writeback : k.texpre_record;
    s->async = k.texpre_async;
    uint64_t mib = DEFAULT_CAP_MIB;
    const char* mx = k.texpre_max_mib;
    if (mx && *mx && !parse_mib(mx, &mib)) {
        if (s->on)
            rt_log("vk: texture cache: QELT_TEXPRE_MAX_MIB=%s is not a whole number of MiB: default used", mx);
        mib = DEFAULT_CAP_MIB;
    }
    // A cap of 0 MiB stays 0 bytes, which t_init reports as "none".
    s->cap = mib << 20;
}

// The map serves as a set: the stored pointer is a mere non-null marker, so that set_has can tell
// a present key from the null of an absent one.
void set_put(nvn_hmap* m, uint64_t k) { nvn_hm_put(m, &k, (void*)1); }
int set_has(const nvn_hmap* m, uint64_t k) { return nvn_hm_get(m, &k) != nullptr; }

} // namespace

// Accepts exactly 16 lowercase hex digits and an 8-character suffix, 24 characters in all, and
// gives bc 1 for BC7 or 2 for BC1. The outputs are written only on success. strtoull can run on
// the whole name because it stops at the dot.
int texpre_zst_name(const char* name, uint64_t* h, int* bc)
{
    if (strlen(name) != 24 || name[16] != '.')
        return 0;
    int b = !strcmp(name + 16, ".bc7.zst") ? 1 : !strcmp(name + 16, ".bc1.zst") ? 2 : 0;
    if (!b)
        return 0;
    for (int i = 0; i < 16; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return 0;
    *h = strtoull(name, nullptr, 16);
    *bc = b;
    return 1;
}

namespace {

// Sorts one folder entry into have or raw. Raw files count only when texpre_raw_name returns 1,
// that is when they carry this encoder's id; those of another encoder, or without an id, are
// passed over.
int list_entry(const char* name, int kind, uint64_t, void* ctx)
{
    TexpreStore* s = (TexpreStore*)ctx;
    if (kind != 0)
        return 1;
    uint64_t h;
    int bc;
    if (texpre_zst_name(name, &h, &bc))
        set_put(&s->have, texpre_key(h, bc));
    else if (texpre_raw_name(name, s->enc, &h, &bc) == 1)
        set_put(&s->raw, texpre_key(h, bc));
    return 1;
}

void t_init(void*)
{
    TexpreStore* s = &g_tp;
    settings_read(s);
    nvn_hm_init(&s->have, 8, "texture store");
    nvn_hm_init(&s->raw, 8, "texture store");
    nvn_hm_init(&s->seen, 8, "texture store");
    nvn_hm_init(&s->wb_seen, 8, "texture store");
    nvn_hm_init(&s->bad, 8, "texture store");
    nvn_hm_init(&s->failed, 8, "texture store");
    // Needed before the listing below, as list_entry compares each raw file's id with it.
    s->enc = vk_astc_encoder_id();
    if (s->on) {
        plat_fs_list(s->dir, list_entry, s);
        if (s->writeback)
            plat_file_mkdir_p(s->dir);
        char cap[32];
        if (s->cap)
            snprintf(cap, sizeof cap, "%llu MiB", (unsigned long long)(s->cap >> 20));
        else
            snprintf(cap, sizeof cap, "none");
        rt_log("vk: precomputed BC7/BC1 textures in %s: %u (recording new ones: %s, GPU write-back: %s, encoder %08x, "
               "cap %s)",
               s->dir, s->have.n + s->raw.n, s->record ? "on" : "off", s->writeback ? "on" : "off", s->enc, cap);
        // Recording alone fills the folder too: the pass keeps it under the cap
        // and clears interrupted writes whichever side writes.
        if (s->writeback || s->record)
            texpre_pass_start();
    }
    // Stored last, with release: a thread that sees 1 in st() skips plat_once and must find the
    // settings and sets complete.
    g_ready.store(1, std::memory_order_release);
}

// Each entry point that may come first goes through here. After the first call it costs one atomic
// load; threads that arrive during the start go through plat_once.
TexpreStore* st(void)
{
    if (!g_ready.load(std::memory_order_acquire))
        plat_once(&g_once, t_init, nullptr);
    return &g_tp;
}

// ---- positioned reads ----

struct ReadJob {
    PlatFile f;
    uint8_t* dst;
    uint64_t off, n;
    std::atomic<uint64_t> next{0};
    std::atomic<int> bad{0};
};

void read_chunks(void* arg)
{
    ReadJob* j = (ReadJob*)arg;
    for (;;) {
        // Each fetch_add hands out a different chunk, so no two threads write the same bytes of
        // dst. With n of two and a half chunks, claims 0 and 1 are whole, 2 ends at n and 3 finds
        // nothing left. Relaxed order is enough, as the joins make the data visible to the caller.
        uint64_t c = j->next.fetch_add(1, std::memory_order_relaxed);
        uint64_t at = c * TEXPRE_CHUNK;
        if (at >= j->n || j->bad.load(std::memory_order_relaxed))
            return;
        uint64_t end = at + TEXPRE_CHUNK < j->n ? at + TEXPRE_CHUNK : j->n;
        while (at < end) {
            int64_t r = plat_file_pread(j->f, j->dst + at, (uint32_t)(end - at), j->off + at);
            // A short read is continued from where it stopped, but 0 means the file ended before
            // the range did and fails the whole job.
            if (r <= 0 || (uint64_t)r > end - at) {
                j->bad.store(1, std::memory_order_relaxed);
                return;
            }
            at += (uint64_t)r;
        }
    }
}

// ---- asynchronous reads ----

struct RdJob {
    uint64_t h;
    void* dst;
    uint64_t off, n, fsize, ticket;
    int bc;
};

// head is the oldest waiting job, n the number waiting, and busy the number taken out but not
// finished. Idle means that both n and busy are 0.
struct RdQueue {
    PlatMutex lock;
    PlatCond work, idle;
    RdJob ring[RING];
    uint32_t head, n, busy;
    uint64_t failed;
};

RdQueue g_q;
PlatOnce g_q_once;
std::atomic<int> g_readers{0};
std::atomic<int> lim_read{0};

void reader(void*)
{
    plat_thread_background();
    RdQueue* q = &g_q;
    plat_mutex_lock(&q->lock);
    for (;;) {
        while (!q->n)
            plat_cond_wait(&q->work, &q->lock);
        // Copied out by value: once head moves on and the lock is dropped, a producer may reuse
        // the slot.
        RdJob j = q->ring[q->head];
        q->head = (q->head + 1) % RING;
        q->n--;
        // Raised under the same lock hold that lowers n, so a waiter can't see both at 0 while
        // this read is still running.
        q->busy++;
        plat_mutex_unlock(&q->lock);
        int ok = texpre_read_raw_at(j.h, j.bc, j.dst, j.off, j.n, j.fsize);
        if (!ok) {
            // The buffer is cleared and the ticket recorded before busy goes down. Whoever returns
            // from vk_texpre_reads_wait therefore finds the failure already visible to
            // vk_texpre_failed and no half-read texels in dst.
            memset(j.dst, 0, j.n);
            texpre_read_failed(texpre_key(j.h, j.bc), j.ticket);
            if (lim_read.fetch_add(1, std::memory_order_relaxed) < 16)
                rt_log("vk: texture cache read of %016llx failed: the texture goes up again through the GPU encoder",
                       (unsigned long long)j.h);
        }
        plat_mutex_lock(&q->lock);
        if (!ok)
            q->failed++;
        q->busy--;
        if (!q->n && !q->busy)
            plat_cond_broadcast(&q->idle);
    }
}

void readers_start(void*)
{
    int n = 0;
    // Counts the threads that really started. If none did, g_readers stays 0 and reads continue on
    // the calling thread.
    for (int i = 0; i < READERS; i++)
        n += plat_thread_spawn(reader, nullptr, "texpre-reader", 0);
    g_readers.store(n, std::memory_order_release);
    rt_log("vk: texture cache reads on %d threads of their own (QELT_TEXPRE_ASYNC)", n);
}

// ---- whole loads ----

struct Frame {
    uint64_t src, csize, dst, size;
};

struct LoadJob {
    const uint8_t* src;
    uint8_t* dst;
    const Frame* f;
    uint32_t n;
    std::atomic<uint32_t> next{0};
    std::atomic<int> bad{0};
};

void load_frames(void* arg)
{
    LoadJob* j = (LoadJob*)arg;
    // A decompression context can't be used by two threads at once, so each has its own. Failing
    // to get one fails the whole load, even if other threads could have finished it.
    ZSTD_DCtx* dc = ZSTD_createDCtx();
    if (!dc) {
        j->bad.store(1);
        return;
    }
    for (;;) {
        uint32_t i = j->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= j->n || j->bad.load(std::memory_order_relaxed))
            break;
        const Frame& f = j->f[i];
        size_t r = ZSTD_decompressDCtx(dc, j->dst + f.dst, (size_t)f.size, j->src + f.src, (size_t)f.csize);
        // The contents must be exactly as long as the frame header said; a shorter result would
        // leave a gap before the next frame's output.
        if (ZSTD_isError(r) || r != f.size)
            j->bad.store(1, std::memory_order_relaxed);
    }
    ZSTD_freeDCtx(dc);
}

// Decompresses the file's frames into dst; 1 only when every frame was walked
// and their contents add up to exactly size.
int load_zst(const uint8_t* src, uint64_t n, uint8_t* dst, uint64_t size)
{
    // Limits the walk, since frames with empty contents add nothing to out and would not be
    // stopped by the size check.
    const uint64_t max_frames = size / TEXPRE_CHUNK + 2;
    std::vector<Frame> fr;
    uint64_t pos = 0, out = 0;
    while (pos < n) {
        if (fr.size() >= max_frames)
            return 0;
        size_t cs = ZSTD_findFrameCompressedSize(src + pos, (size_t)(n - pos));
        if (ZSTD_isError(cs) || cs == 0 || cs > n - pos)
            return 0;
        unsigned long long c = ZSTD_getFrameContentSize(src + pos, (size_t)cs);
        // out never exceeds size, so size - out can't wrap. A frame without a stated content size
        // is refused because the place of the next one would be unknown before decoding.
        if (c == ZSTD_CONTENTSIZE_UNKNOWN || c == ZSTD_CONTENTSIZE_ERROR || c > size - out)
            return 0;
        fr.push_back(Frame{pos, cs, out, c});
        pos += cs;
        out += c;
    }
    // Nothing is decoded until the sizes add up. The empty check also keeps j.n - 1 below from
    // wrapping when size is 0.
    if (out != size || fr.empty())
        return 0;
    LoadJob j;
    j.src = src;
    j.dst = dst;
    j.f = fr.data();
    j.n = (uint32_t)fr.size();
    // The caller decodes too, so one frame needs no helper, 3 frames take 2 and 20 frames take the
    // limit of 7.
    uint32_t extra = j.n - 1 < (uint32_t)LOAD_HELPERS ? j.n - 1 : (uint32_t)LOAD_HELPERS;
    PlatThread* t[LOAD_HELPERS] = {};
    for (uint32_t i = 0; i < extra; i++)
        t[i] = plat_thread_new(load_frames, &j, "texpre-load");
    load_frames(&j);
    // j and fr are on this stack and are used by the helpers, so every one is joined before the
    // result is read.
    for (uint32_t i = 0; i < extra; i++)
        plat_thread_join(t[i]);
    return !j.bad.load();
}

std::atomic<int> lim_load{0};

void count_hit(uint64_t size)
{
    TexpreStore* s = &g_tp;
    plat_mutex_lock(&s->lock);
    uint64_t n = ++s->n_hit;
    s->hit_bytes += size;
    uint64_t b = s->hit_bytes;
    plat_mutex_unlock(&s->lock);
    // True when n is a power of two, so the line appears at hits 1, 2, 4, 8 and so on: 8 & 7 is 0,
    // while 6 & 5 is 4.
    if ((n & (n - 1)) == 0)
        rt_log("vk: %llu precomputed BC7 textures loaded (%.0f MiB)", (unsigned long long)n, b / 1048576.0);
}

} // namespace

// ---- internal ----

uint64_t texpre_key(uint64_t h, int bc) { return bc == 2 ? h ^ TEXPRE_BC1_SALT : h; }

// Reads the folder and encoder id straight from g_tp, so the store must have been started. The
// form has to match what texpre_raw_name accepts, or a file would not be found again at the next
// listing.
void texpre_raw_path(char* out, size_t cap, uint64_t h, int bc)
{
    snprintf(out, cap, "%s/%016llx.%08x.%s.raw", g_tp.dir, (unsigned long long)h, g_tp.enc, bc == 2 ? "bc1" : "bc7");
}

// The process and thread ids keep two writers of the same target from sharing a temporary file.
// Returns 0 when the path would be cut short.
int texpre_tmp_path(char* out, size_t cap, const char* target)
{
    int k = snprintf(out, cap, "%s.%u.%u.tmp", target, plat_process_id(), plat_thread_id());
    return k > 0 && (size_t)k < cap;
}

// Returns 1 for a raw file of encoder enc, 0 for a well-formed one with another id or none, and -1
// for any other name. h and bc are set only for 0 and 1.
int texpre_raw_name(const char* name, uint32_t enc, uint64_t* h, int* bc)
{
    size_t len = strlen(name);
    if (len < 24 || len > 64)
        return -1;
    for (int i = 0; i < 16; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f') ||
              (name[i] >= 'A' && name[i] <= 'F')))
            return -1;
    char hex[17];
    memcpy(hex, name, 16);
    hex[16] = 0;
    uint64_t v = strtoull(hex, nullptr, 16);
    const char* tail = name + len - 8;
    int b = !strcmp(tail, ".bc7.raw") ? 1 : !strcmp(tail, ".bc1.raw") ? 2 : 0;
    if (!b)
        return -1;
    char again[80];
    int mine = 0;
    if (len == 24) {
        snprintf(again, sizeof again, "%016llx%s", (unsigned long long)v, tail);
    } else {
        // The fixed parts are 16 digits, a dot and the 8-character suffix, 25 in all, and the rest
        // is the id. A name with an 8-digit id is 33 long.
        if (name[16] != '.' || len - 25 > 16)
            return -1;
        char id[17];
        memcpy(id, name + 17, len - 25);
        id[len - 25] = 0;
        for (const char* p = id; *p; p++)
            if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')))
                return -1;
        unsigned long e = strtoul(id, nullptr, 16);
        snprintf(again, sizeof again, "%016llx.%08lx%s", (unsigned long long)v, e, tail);
        mine = e == enc;
    }
    // Printing the parsed values again and comparing admits only the spelling texpre_raw_path
    // would use. Uppercase digits pass the checks above but fail here, as does an id of fewer than
    // 8 digits.
    if (strcmp(again, name) != 0)
        return -1;
    *h = v;
    *bc = b;
    return mine;
}

// Reads n bytes at off from a file that must be exactly fsize bytes long. Returns 1 only if all of
// them arrived; after a 0, dst may be partly written.
int texpre_read_file_at(const char* path, void* dst, uint64_t off, uint64_t n, uint64_t fsize)
{
    // Written as a subtraction because off + n could overflow; the first test keeps fsize - off
    // from wrapping.
    if (off > fsize || n > fsize - off)
        return 0;
    int err = 0;
    PlatFile f = plat_fs_open(path, 0, &err);
    if (!f)
        return 0;
    PlatFileId id;
    // The size is taken from the open file rather than from the path, so it belongs to the file
    // that is read.
    if (!plat_file_id(f, &id) || id.size != fsize) {
        plat_file_close(f);
        return 0;
    }
    ReadJob j;
    j.f = f;
    j.dst = (uint8_t*)dst;
    j.off = off;
    j.n = n;
    PlatThread* t[READ_HELPERS] = {};
    // From 8 MiB up, three helpers join the caller, which makes four threads; smaller reads are
    // not worth starting threads for.
    int helpers = n >= BIG_READ ? READ_HELPERS : 0;
    for (int i = 0; i < helpers; i++)
        t[i] = plat_thread_new(read_chunks, &j, "texpre-read");
    read_chunks(&j);
    for (int i = 0; i < helpers; i++)
        plat_thread_join(t[i]);
    plat_file_close(f);
    return !j.bad.load();
}

int texpre_read_raw_at(uint64_t h, int bc, void* dst, uint64_t off, uint64_t n, uint64_t fsize)
{
    char path[TEXPRE_PATH];
    texpre_raw_path(path, sizeof path, h, bc);
    return texpre_read_file_at(path, dst, off, n, fsize);
}

// Marks the key bad for good, so that texpre_bad turns later lookups away, and keeps a nonzero
// ticket for vk_texpre_failed. Ticket 0 means that no queued read is behind the failure.
void texpre_read_failed(uint64_t key, uint64_t ticket)
{
    static std::atomic<int> said{0};
    TexpreStore* s = &g_tp;
    int drop = 0;
    plat_mutex_lock(&s->lock);
    if (!set_has(&s->bad, key)) {
        set_put(&s->bad, key);
        // nbad mirrors the set's count so that texpre_bad can answer without the lock while
        // nothing has failed, which is the usual case.
        s->nbad.store(s->bad.n, std::memory_order_release);
    }
    if (ticket) {
        if (s->failed.n >= FAILED_KEPT) {
            drop = 1;
        } else {
            set_put(&s->failed, ticket);
            s->nfailed.store(s->failed.n, std::memory_order_release);
        }
    }
    plat_mutex_unlock(&s->lock);
    if (drop && !said.exchange(1))
        rt_log("vk: texture cache: %d failed reads kept, later ones are not repaired", (int)FAILED_KEPT);
}

int texpre_bad(uint64_t key)
{
    TexpreStore* s = &g_tp;
    if (!s->nbad.load(std::memory_order_acquire))
        return 0;
    plat_mutex_lock(&s->lock);
    int b = set_has(&s->bad, key);
    plat_mutex_unlock(&s->lock);
    return b;
}

void texpre_mark_bad(uint64_t key) { texpre_read_failed(key, 0); }

TexpreStore* texpre_store(void) { return st(); }

int texpre_started(void) { return g_ready.load(std::memory_order_acquire); }

// ---- public ----

const char* vk_texpre_dir(void) { return st()->dir; }

uint64_t vk_texpre_hash(const void* p, uint64_t n) { return XXH3_64bits(p, (size_t)n); }

// Size in 4x4 blocks of 16 bytes, with partial blocks rounded up. A region of 10 by 6 with 2
// slices is 3 * 2 * 2 = 12 blocks, or 192 bytes. An overflow gives UINT64_MAX.
uint64_t vk_texpre_region_bytes(const VkTexpreRegion* r)
{
    uint64_t v = ((uint64_t)r->w + 3) / 4;
    if (__builtin_mul_overflow(v, (uint64_t)r->slices, &v) ||
        __builtin_mul_overflow(v, ((uint64_t)r->h + 3) / 4, &v) || __builtin_mul_overflow(v, 16ull, &v))
        return UINT64_MAX;
    return v;
}

int vk_texpre_on(void) { return st()->on; }

int vk_texpre_has_bc(uint64_t h, int bc)
{
    TexpreStore* s = st();
    if (!s->on)
        return 0;
    uint64_t k = texpre_key(h, bc);
    if (!set_has(&s->raw, k) && !set_has(&s->have, k))
        return 0;
    // A bad key hides the zstd file as well as the raw one, because both share it.
    return !texpre_bad(k);
}

int vk_texpre_has(uint64_t h) { return vk_texpre_has_bc(h, 1); }

// Tells whether a raw file of exactly size bytes can be read later with vk_texpre_read_at. The hit
// is counted here, since that read doesn't count one.
int vk_texpre_raw(uint64_t h, int bc, uint64_t size)
{
    TexpreStore* s = st();
    uint64_t k = texpre_key(h, bc);
    if (!s->on || !set_has(&s->raw, k) || texpre_bad(k))
        return 0;
    char path[TEXPRE_PATH];
    texpre_raw_path(path, sizeof path, h, bc);
    int64_t fs = plat_file_size(path);
    if (fs < 0 || (uint64_t)fs != size)
        return 0;
    count_hit(size);
    return 1;
}

uint64_t vk_texpre_ticket(void)
{
    static std::atomic<uint64_t> next{0};
    // Starts at 1, as 0 stands for no ticket.
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// With a ticket and async on, 1 may mean only that the read is queued: dst must stay valid until
// it is done, and its outcome comes from vk_texpre_failed after vk_texpre_reads_wait. Otherwise
// the read is finished on return. Whichever way it goes, a failed read leaves dst zeroed.
int vk_texpre_read_at(uint64_t h, int bc, void* dst, uint64_t off, uint64_t n, uint64_t fsize, uint64_t ticket)
{
    TexpreStore* s = st();
    if (!s->on)
        return 0;
    if (ticket && s->async) {
        plat_once(&g_q_once, readers_start, nullptr);
        if (g_readers.load(std::memory_order_acquire) > 0) {
            RdQueue* q = &g_q;
            plat_mutex_lock(&q->lock);
            if (q->n < RING) {
                // The first free slot after the waiting jobs, wrapping round: with head 1022 and 3
                // waiting, it is 1025 % 1024, slot 1.
                q->ring[(q->head + q->n) % RING] = RdJob{h, dst, off, n, fsize, ticket, bc};
                q->n++;
                plat_cond_signal(&q->work);
                plat_mutex_unlock(&q->lock);
                return 1;
            }
            plat_mutex_unlock(&q->lock);
        }
    }
    if (texpre_read_raw_at(h, bc, dst, off, n, fsize))
        return 1;
    // What a failed read left behind is never uploaded as a texture.
    memset(dst, 0, n);
    // No ticket is recorded here, because the caller learns of the failure from the return value.
    texpre_read_failed(texpre_key(h, bc), 0);
    return 0;
}

int vk_texpre_failed(uint64_t ticket)
{
    TexpreStore* s = st();
    if (!ticket || !s->nfailed.load(std::memory_order_acquire))
        return 0;
    plat_mutex_lock(&s->lock);
    // Asking removes the ticket, so a failure is reported once and its place under FAILED_KEPT
    // becomes free.
    int f = nvn_hm_del(&s->failed, &ticket) != nullptr;
    s->nfailed.store(s->failed.n, std::memory_order_release);
    plat_mutex_unlock(&s->lock);
    return f;
}

void vk_texpre_reads_wait(void)
{
    if (!g_readers.load(std::memory_order_acquire))
        return;
    RdQueue* q = &g_q;
    plat_mutex_lock(&q->lock);
    // Jobs queued by other threads during the wait prolong it, since only a moment with nothing
    // waiting or running ends it.
    while (q->n || q->busy)
        plat_cond_wait(&q->idle, &q->lock);
    plat_mutex_unlock(&q->lock);
}

int vk_texpre_load_bc(uint64_t h, int bc, void* dst, uint64_t size)
{
    TexpreStore* s = st();
    if (!vk_texpre_has_bc(h, bc))
        return 0;
    uint64_t k = texpre_key(h, bc);
    int zst = set_has(&s->have, k);
    // Raw comes first because it needs no decompression. If its read fails and a zstd file exists,
    // that one is tried and the key is not marked bad, as this would hide the zstd file too.
    if (set_has(&s->raw, k) && !texpre_bad(k)) {
        if (texpre_read_raw_at(h, bc, dst, 0, size, size)) {
            count_hit(size);
            return 1;
        }
        if (!zst) {
            texpre_mark_bad(k);
            return 0;
        }
    }
    if (!zst)
        return 0;
    char path[TEXPRE_PATH];
    snprintf(path, sizeof path, "%s/%016llx.%s.zst", s->dir, (unsigned long long)h, bc == 2 ? "bc1" : "bc7");
    // The compressed file is read whole (as a large raw read: in chunks on
    // helper threads), then walked; at most 1 GiB of it.
    int ok = 0;
    int64_t n = plat_file_size(path);
    // A missing, empty or oversized file leaves src null, which skips the load and falls through
    // to the message below.
    uint8_t* src = n > 0 && n <= ZST_MAX ? (uint8_t*)malloc((size_t)n) : nullptr;
    if (src && texpre_read_file_at(path, src, 0, (uint64_t)n, (uint64_t)n))
        ok = load_zst(src, (uint64_t)n, (uint8_t*)dst, size);
    free(src);
    if (ok) {
        count_hit(size);
        return 1;
    }
    if (lim_load.fetch_add(1, std::memory_order_relaxed) < 16)
        rt_log("vk: %s does not hold %llu bytes of BC7; not used", path, (unsigned long long)size);
    return 0;
}

int vk_texpre_load(uint64_t h, void* dst, uint64_t size) { return vk_texpre_load_bc(h, 1, dst, size); }

// ---- tests ----

void texpre_test_reset(void)
{
    // The store's other work is stopped and the queued reads are drained before the maps are
    // freed, because a reader that fails still writes to bad and failed.
    if (g_ready.load()) {
        vk_texpre_shutdown();
        texpre_pass_wait();
    }
    vk_texpre_reads_wait();
    TexpreStore* s = &g_tp;
    nvn_hmap* sets[] = {&s->have, &s->raw, &s->seen, &s->wb_seen, &s->bad, &s->failed};
    for (nvn_hmap* m : sets) {
        free(m->keys);
        free(m->vals);
    }
    memset((void*)s, 0, sizeof *s);
    // Resetting the once-state along with g_ready makes the next st() run t_init again, with fresh
    // settings and a new listing. The reader threads and their queue are kept.
    g_once.state = 0;
    g_ready.store(0);
}

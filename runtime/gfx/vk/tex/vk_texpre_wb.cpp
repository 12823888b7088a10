// The texture store's writing side: ASTC sources recorded for the offline
// encoder, the GPU encoder's output written back as raw files, the start pass
// that deletes other encoders' files and interrupted writes' temporaries and
// keeps everything the store holds under its cap, and the store's shutdown.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <zstd.h>

#include "core/base/host.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "gfx/vk/tex/vk_texpre_int.h"
#include "platform/platform.h"

// One part of a write-back: a host-readable staging buffer the encoder copies into.
struct VkTexpreWbPart {
    VkBuffer buf;
    VmaAllocation alloc;
    void* map;
    uint64_t size;
};

// One write-back from vk_texpre_wb_begin to its file: size is what was announced, got the sum of
// what was reported as copied. Once set, bad stays set and the texture is dropped. The parts p[0]
// to p[n - 1] reach the file in that order.
struct VkTexpreWb {
    uint64_t h, size, got;
    int bc, n, bad;
    VkTexpreWbPart p[64];
};

namespace {

constexpr uint64_t PENDING_MAX = 1ull << 30;     // recorded sources waiting for the disk
constexpr uint64_t WB_MAX = 256ull << 20;        // write-backs in flight
constexpr int SRC_LEVEL = 3;

// Zero needs its own test, since 0 & (0 - 1) is also 0. Callers log at counts 1, 2, 4, 8 and so
// on, so the log thins out.
int pow2(uint64_t n) { return n && (n & (n - 1)) == 0; }

// The map serves as a set: the value is a non-null dummy, because set_has tells a present key by a
// non-null answer.
void set_put(nvn_hmap* m, uint64_t k) { nvn_hm_put(m, &k, (void*)1); }
int set_has(const nvn_hmap* m, uint64_t k) { return nvn_hm_get(m, &k) != nullptr; }

// ---- recorded sources ----

struct SrcJob {
    uint64_t h;
    uint8_t* rec;
    uint64_t size;
};

// Owns the job and its record and frees both. It takes s->lock itself, so it must not be called
// with the lock held, also when it runs on the recording thread for want of a new one.
void src_write(void* arg)
{
    SrcJob* j = (SrcJob*)arg;
    TexpreStore* s = &g_tp;
    size_t bound = ZSTD_compressBound((size_t)j->size);
    uint8_t* z = (uint8_t*)malloc(bound);
    if (!z)
        rt_fatal("vk: out of memory recording a texture");
    size_t zn = ZSTD_compress(z, bound, j->rec, (size_t)j->size, SRC_LEVEL);
    char dir[1100], path[TEXPRE_PATH];
    snprintf(dir, sizeof dir, "%.1023s/src", s->dir);
    snprintf(path, sizeof path, "%s/%016llx.astc.zst", dir, (unsigned long long)j->h);
    plat_file_mkdir_p(dir);
    // On failure zn is an error code and not a length, so it is tested before it is used as the
    // size to write.
    int ok = !ZSTD_isError(zn) && plat_file_write_atomic(path, z, zn);
    if (!ok)
        rt_log("vk: cannot write %s", path);
    free(z);
    free(j->rec);
    plat_mutex_lock(&s->lock);
    // pending falls by the uncompressed record size that vk_texpre_record added, while src_bytes
    // grows by the compressed size that lies on the disk.
    s->pending -= j->size;
    if (ok)
        s->src_bytes += zn;
    plat_mutex_unlock(&s->lock);
    free(j);
}

// ---- write-back ----

void wb_free_parts(VkTexpreWb* w)
{
    for (int i = 0; i < w->n; i++)
        vk_defer_buffer(w->p[i].buf, w->p[i].alloc);
    w->n = 0;
}

// Ends a write-back counted in wb_active and frees it. The size leaves wb_pending and, if written,
// enters wb_bytes in one hold of the lock, so the cap sums never see it twice or miss it.
void wb_done(VkTexpreWb* w, int written)
{
    TexpreStore* s = &g_tp;
    // Before wb_active falls: shutdown goes on once that is zero, and by then no counted writer
    // may still be giving up buffers.
    wb_free_parts(w);
    plat_mutex_lock(&s->lock);
    s->wb_pending -= w->size;
    uint64_t n = 0, b = 0;
    if (written) {
        n = ++s->n_wb;
        b = s->wb_bytes += w->size;
    }
    if (--s->wb_active == 0)
        plat_cond_broadcast(&s->wb_cv);
    plat_mutex_unlock(&s->lock);
    if (written && pow2(n))
        rt_log("vk: %llu GPU-encoded textures stored for the next launch (%.0f MiB)", (unsigned long long)n,
               b / 1048576.0);
    free(w);
}

// Exclusive and without following a link, as the platform's atomic write: a
// name planted beside the target must not redirect the write; a leftover of
// this very thread is removed and the create retried.
FILE* tmp_create(const char* tmp)
{
    FILE* f = fopen(tmp, "wbx");
    if (!f) {
        plat_file_delete(tmp);
        f = fopen(tmp, "wbx");
    }
    return f;
}

// Writes the parts to a temporary and renames it at the end. Each step can only clear ok, so the
// final name is taken only by a file whose every part was written, synced and closed.
int wb_write(VkTexpreWb* w)
{
    char path[TEXPRE_PATH], tmp[TEXPRE_PATH + 32];
    texpre_raw_path(path, sizeof path, w->h, w->bc);
    FILE* f = texpre_tmp_path(tmp, sizeof tmp, path) ? tmp_create(tmp) : nullptr;
    int ok = f != nullptr;
    VmaAllocator vma = vk_ctx() ? vk_ctx()->vma : nullptr;
    for (int i = 0; ok && i < w->n; i++) {
        // On memory that is not host-coherent the GPU's bytes show in the mapping only after this
        // invalidate, so it comes before fwrite reads them. If it fails, the write fails.
        if (vma && vmaInvalidateAllocation(vma, w->p[i].alloc, 0, VK_WHOLE_SIZE) != VK_SUCCESS)
            ok = 0;
        else
            ok = fwrite(w->p[i].map, 1, (size_t)w->p[i].size, f) == w->p[i].size;
    }
    if (f) {
        // The calls stand left of && so that they run even when ok is already 0; the other way
        // round, a failed write would leave the file open.
        ok = plat_file_sync(f) && ok;
        ok = fclose(f) == 0 && ok;
    }
    ok = ok && plat_file_replace(tmp, path);
    if (!ok) {
        // Without f this call made no temporary, and tmp may not even hold a path, so there is
        // nothing to delete.
        if (f)
            plat_file_delete(tmp);
        rt_log("vk: cannot write %s", path);
    }
    return ok;
}

void wb_writer(void* arg)
{
    // Done here and not in wb_write, which wb_ready also runs directly on its own thread when no
    // writer can be started.
    plat_thread_background();
    VkTexpreWb* w = (VkTexpreWb*)arg;
    wb_done(w, wb_write(w));
}

// After the GPU work that fills the parts has completed (a deferred call).
void wb_ready(void* arg)
{
    VkTexpreWb* w = (VkTexpreWb*)arg;
    TexpreStore* s = &g_tp;
    plat_mutex_lock(&s->lock);
    // closing is read and wb_active raised in one hold of the lock: either shutdown sees this
    // writer and waits for it, or this call sees closing and drops the texture.
    if (s->closing) {
        s->wb_pending -= w->size;
        plat_mutex_unlock(&s->lock);
        wb_free_parts(w);
        free(w);
        return;
    }
    s->wb_active++;
    plat_mutex_unlock(&s->lock);
    // Without a thread the file is written here. Either way wb_done runs once and takes back the
    // wb_active count made above.
    if (!plat_thread_spawn(wb_writer, w, "texpre-wb", 0))
        wb_done(w, wb_write(w));
}

// ---- start pass ----

enum : int { F_RAW, F_ZST, F_SRC };

// when stays 0 until wb_pass has to sort; bc is 0 for a recorded source.
struct WbFile {
    uint64_t h, size, when;
    int bc, kind;
};

// bytes covers the files in f that were not yet tried for deletion, stuck the files that would not
// go. With live they make up what earlier runs and other processes still hold on the disk. stop
// and oom mean the listing was cut short.
struct WbPass {
    std::vector<WbFile> f;
    int stale, stuck_n, stop, oom, over, tmp_n;
    uint64_t bytes, stale_bytes, stuck, over_bytes, tmp_bytes;
    uint64_t live;   // temporaries of writers still running in other processes
};

void file_path(const WbFile& f, char* out, size_t cap)
{
    if (f.kind == F_RAW)
        texpre_raw_path(out, cap, f.h, f.bc);
    else if (f.kind == F_ZST)
        snprintf(out, cap, "%s/%016llx.%s.zst", g_tp.dir, (unsigned long long)f.h, f.bc == 2 ? "bc1" : "bc7");
    else
        snprintf(out, cap, "%s/src/%016llx.astc.zst", g_tp.dir, (unsigned long long)f.h);
}

// "<16 lowercase hex digits>.astc.zst", a recorded source.
int src_name(const char* name, uint64_t* h)
{
    // 25 is 16 digits plus the 9 characters of the ending. The digits are checked one by one
    // because strtoull would also take capitals, a sign or a 0x prefix.
    if (strlen(name) != 25 || strcmp(name + 16, ".astc.zst") != 0)
        return 0;
    for (int i = 0; i < 16; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return 0;
    *h = strtoull(name, nullptr, 16);
    return 1;
}

// Both 0 (another encoder's raw file) and 1 (this encoder's) count, so temporaries of either are
// recognised.
int store_name(const char* name)
{
    uint64_t h;
    int bc;
    return texpre_raw_name(name, g_tp.enc, &h, &bc) >= 0 || texpre_zst_name(name, &h, &bc);
}

int src_file_name(const char* name)
{
    uint64_t h;
    return src_name(name, &h);
}

// Cuts ".<digits>" off the end of b; the number in *v.
int cut_number(char* b, unsigned long long* v)
{
    char* dot = strrchr(b, '.');
    if (!dot || !dot[1])
        return 0;
    // At most ten digits pass, enough for 4294967295 and too few to overflow strtoull; the 32-bit
    // limit is checked after the conversion, when b has already been cut.
    for (const char* q = dot + 1; *q; q++)
        if (*q < '0' || *q > '9' || q - dot > 10)
            return 0;
    *v = strtoull(dot + 1, nullptr, 10);
    *dot = 0;
    return *v <= 0xFFFFFFFFull;
}

// T_NONE must stay zero: the listing callbacks take any other value as a temporary.
enum : int { T_NONE, T_GONE, T_LIVE, T_MINE };

// A temporary beside one of the store's files: "<file>.<pid>.<tid>.tmp" as
// every writer names them, or "<file>.<tid>.tmp" as earlier builds named the
// write-back's (no writer makes that name any more, so it is always left over).
int tmp_kind(const char* name, int (*is_file)(const char*))
{
    size_t n = strlen(name);
    char b[256];
    // At least one character must stand before ".tmp", and the name must fit b with its
    // terminator.
    if (n < 5 || n >= sizeof b || strcmp(name + n - 4, ".tmp") != 0)
        return T_NONE;
    memcpy(b, name, n - 4);
    b[n - 4] = 0;
    unsigned long long tid, pid;
    if (!cut_number(b, &tid))
        return T_NONE;
    char whole[256];
    // Kept because the second cut shortens b. For a store file F, "F.41.7.tmp" gives tid 7, whole
    // "F.41", pid 41 and b "F"; "F.7.tmp" gives whole "F", which has no second number to cut and
    // is then tested as it stands.
    memcpy(whole, b, strlen(b) + 1);
    if (cut_number(b, &pid) && is_file(b)) {
        if (pid == plat_process_id())
            return T_MINE;
        return plat_process_alive((uint32_t)pid) ? T_LIVE : T_GONE;
    }
    return is_file(whole) ? T_GONE : T_NONE;
}

void pass_tmp(WbPass* p, const char* dir, const char* name, uint64_t size, int t)
{
    if (t == T_MINE)
        return;   // in flight: counted as write-backs pending
    if (t == T_LIVE) {
        // Left on the disk but weighed against the cap, since its writer may still finish it.
        p->live += size;
        return;
    }
    char path[TEXPRE_PATH];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    plat_fs_unlink(path);
    // Success is judged by whether the path is still there. A file that stays is counted as stuck,
    // so its bytes go on weighing against the cap.
    if (plat_fs_kind(path) >= 0) {
        p->stuck_n++;
        p->stuck += size;
    } else {
        p->tmp_n++;
        p->tmp_bytes += size;
    }
}

// The result is the listing callback's answer: 1 goes on, 0 ends the listing. A failed allocation
// is caught here so that it does not unwind through plat_fs_list, and the size is added only for a
// file that is in f.
int collect(WbPass* p, uint64_t h, uint64_t size, int bc, int kind)
{
    try {
        p->f.push_back(WbFile{h, size, 0, bc, kind});
    } catch (...) {
        p->oom = 1;
        return 0;
    }
    p->bytes += size;
    return 1;
}

int closing_now(WbPass* p)
{
    if (std::atomic_ref(g_tp.closing).load(std::memory_order_acquire)) {
        // Lets wb_pass tell a listing given up for shutdown from a complete one.
        p->stop = 1;
        return 1;
    }
    return 0;
}

int pass_entry(const char* name, int kind, uint64_t size, void* ctx)
{
    WbPass* p = (WbPass*)ctx;
    TexpreStore* s = &g_tp;
    if (closing_now(p))
        return 0;
    if (kind != 0)
        return 1;
    if (int t = tmp_kind(name, store_name)) {
        pass_tmp(p, s->dir, name, size, t);
        return 1;
    }
    uint64_t h;
    int bc;
    // 1 is a raw file of this encoder, 0 one of another encoder, which is deleted whatever the
    // cap; a negative answer is no raw name.
    int r = texpre_raw_name(name, s->enc, &h, &bc);
    if (r == 0) {
        char path[TEXPRE_PATH];
        snprintf(path, sizeof path, "%s/%s", s->dir, name);
        plat_fs_unlink(path);
        if (plat_fs_kind(path) >= 0) {
            p->stuck_n++;
            p->stuck += size;
        } else {
            p->stale++;
            p->stale_bytes += size;
        }
        return 1;
    }
    // Files that appeared after the start's listing are this run's, counted
    // as they were written.
    if (r == 1)
        return !set_has(&s->raw, texpre_key(h, bc)) || collect(p, h, size, bc, F_RAW);
    // A file missing from the start's set is passed over with 1; otherwise collect decides whether
    // the listing goes on.
    if (texpre_zst_name(name, &h, &bc))
        return !set_has(&s->have, texpre_key(h, bc)) || collect(p, h, size, bc, F_ZST);
    return 1;
}

int src_entry(const char* name, int kind, uint64_t size, void* ctx)
{
    WbPass* p = (WbPass*)ctx;
    TexpreStore* s = &g_tp;
    if (closing_now(p))
        return 0;
    if (kind != 0)
        return 1;
    if (int t = tmp_kind(name, src_file_name)) {
        char dir[1100];
        snprintf(dir, sizeof dir, "%.1023s/src", s->dir);
        pass_tmp(p, dir, name, size, t);
        return 1;
    }
    uint64_t h;
    if (!src_name(name, &h))
        return 1;
    // vk_texpre_record adds to seen on other threads while this pass runs. A source of this run
    // enters src_bytes through src_write, so collecting it too would charge it twice.
    plat_mutex_lock(&s->lock);
    int mine = set_has(&s->seen, h);   // recorded in this run: counted as written
    plat_mutex_unlock(&s->lock);
    return mine || collect(p, h, size, 0, F_SRC);
}

// Lists the store's folder, then its src folder, then deletes the oldest files until the total
// fits the cap. The lock is held only for short steps, so recording and write-backs go on
// meanwhile.
void wb_pass(void*)
{
    plat_thread_background();
    TexpreStore* s = &g_tp;
    uint64_t t0 = plat_now_ns();
    WbPass p{};
    int listed = plat_fs_list(s->dir, pass_entry, &p) == PLAT_FS_OK;
    if (listed && !p.stop && !p.oom) {
        char src[1100];
        snprintf(src, sizeof src, "%.1023s/src", s->dir);
        int r = plat_fs_list(src, src_entry, &p);
        // A missing src folder just means no recorded sources. Any other failure leaves the total
        // unknown.
        listed = r == PLAT_FS_OK || r == PLAT_FS_NOT_FOUND;
    }
    size_t next = 0;
    int sorted = 0, closing = 0;
    for (;;) {
        // Each round adds the total up afresh, because write-backs and recordings finishing
        // meanwhile change the store's counters.
        plat_mutex_lock(&s->lock);
        closing = s->closing;
        if (closing || p.stop) {
            plat_mutex_unlock(&s->lock);
            break;
        }
        uint64_t kept = p.bytes + p.stuck + p.live;
        // With a cap of 100 MiB, 90 kept, 5 written and 10 pending, 105 is too much; deleting an 8
        // MiB file makes it 97 and the loop ends with disk at 82 MiB. A cap of 0 means no limit,
        // but the total is still published.
        if (!s->cap || s->cap >= kept + s->wb_bytes + s->wb_pending + s->src_bytes || next == p.f.size() ||
            p.oom || !listed) {
            // Unmeasured (out of memory, no listing): the cap is left alone.
            if (!p.oom && listed) {
                // Until both are set, vk_texpre_wb_begin does not hold new textures to the cap.
                s->disk = kept;
                s->disk_known = 1;
            }
            plat_mutex_unlock(&s->lock);
            break;
        }
        // Write times are read only once something has to go, and without the lock since that
        // touches every file. The round then starts over, as the totals may have moved.
        if (!sorted) {
            plat_mutex_unlock(&s->lock);
            char path[TEXPRE_PATH];
            for (WbFile& f : p.f) {
                file_path(f, path, sizeof path);
                f.when = plat_path_write_time(path);
            }
            std::stable_sort(p.f.begin(), p.f.end(), [](const WbFile& a, const WbFile& b) { return a.when < b.when; });
            sorted = 1;
            continue;
        }
        // next moves on even if the delete fails, so each file is tried once and the loop ends.
        const WbFile& f = p.f[next++];
        uint64_t k = texpre_key(f.h, f.bc);
        // The key is marked before the file is deleted, so at no time is the file gone with its
        // key unmarked. Recorded sources have no such key.
        if (f.kind != F_SRC && !set_has(&s->bad, k)) {
            set_put(&s->bad, k);
            s->nbad.store(s->bad.n, std::memory_order_release);
        }
        plat_mutex_unlock(&s->lock);
        char path[TEXPRE_PATH];
        file_path(f, path, sizeof path);
        plat_fs_unlink(path);
        // A file that will not go moves from bytes to stuck: kept stays the same and the next
        // oldest file is tried.
        p.bytes -= f.size;
        if (plat_fs_kind(path) >= 0) {
            p.stuck_n++;
            p.stuck += f.size;
        } else {
            p.over++;
            p.over_bytes += f.size;
        }
    }
    if (p.tmp_n)
        rt_log("vk: texture cache: deleted %d temporary files of writes that did not finish (%.0f MiB)", p.tmp_n,
               p.tmp_bytes / 1048576.0);
    if (p.oom || !listed) {
        rt_log("vk: texture cache: %s: QELT_TEXPRE_MAX_MIB is not enforced in this run",
               p.oom ? "out of memory adding its folder up" : "its folder could not be listed");
    } else if (!closing && !p.stop) {
        char cap[32];
        if (s->cap)
            snprintf(cap, sizeof cap, "%llu MiB", (unsigned long long)(s->cap >> 20));
        else
            snprintf(cap, sizeof cap, "none");
        // f still lists the files deleted over the cap, so their bytes are added back to the
        // total.
        rt_log("vk: texture cache: %d files of earlier runs, %.0f MiB (cap %s, QELT_TEXPRE_MAX_MIB); deleted %d of "
               "another encoder (%.0f MiB) and %d over the cap (%.0f MiB), %d could not be deleted; %.0f ms on a "
               "thread of its own",
               (int)p.f.size(), (p.bytes + p.over_bytes + p.stuck) / 1048576.0, cap, p.stale,
               p.stale_bytes / 1048576.0, p.over, p.over_bytes / 1048576.0, p.stuck_n, (plat_now_ns() - t0) / 1e6);
    }
    // Every way out of the loop comes through here; otherwise texpre_pass_wait would never return.
    plat_mutex_lock(&s->lock);
    s->pass_running = 0;
    plat_cond_broadcast(&s->wb_cv);
    plat_mutex_unlock(&s->lock);
}

} // namespace

void texpre_pass_start(void)
{
    TexpreStore* s = &g_tp;
    // Set before the thread exists: set afterwards, it could overwrite the 0 of a pass that had
    // already ended, and texpre_pass_wait would hang.
    s->pass_running = 1;
    if (!plat_thread_spawn(wb_pass, nullptr, "texpre-pass", 0)) {
        s->pass_running = 0;
        rt_log("vk: texture cache: no thread for its start pass: QELT_TEXPRE_MAX_MIB is not enforced in this run");
    }
}

void texpre_pass_wait(void)
{
    TexpreStore* s = &g_tp;
    plat_mutex_lock(&s->lock);
    // wb_cv also signals the end of the last write-back, so a wake-up alone does not mean the pass
    // is done.
    while (s->pass_running)
        plat_cond_wait(&s->wb_cv, &s->lock);
    plat_mutex_unlock(&s->lock);
}

// ---- public ----

void vk_texpre_record(uint64_t h, const nvn_texdesc* d, const VkTexpreRegion* regions, uint32_t n,
                      const void* storage, uint64_t size)
{
    // Copies descriptor, regions and storage before it returns, so the writing thread does not
    // depend on the caller's memory.
    TexpreStore* s = texpre_store();
    if (!s->on || !s->record)
        return;
    uint64_t rec = 0;
    // rec is the 64-byte header plus regions plus storage. The last test is for 64 + size, which
    // can wrap before the builtin sees it.
    if (__builtin_mul_overflow((uint64_t)n, (uint64_t)sizeof(VkTexpreRegion), &rec) ||
        __builtin_add_overflow(rec, 64 + size, &rec) || size > UINT64_MAX - 64)
        return;
    plat_mutex_lock(&s->lock);
    if (set_has(&s->seen, h)) {
        plat_mutex_unlock(&s->lock);
        return;
    }
    // With 900 MiB waiting, a 200 MiB record makes 1100 and is refused. The second test catches a
    // rec so large that the sum wraps. A refused texture is not put in seen, so a later call may
    // still record it.
    if (s->pending + rec > PENDING_MAX || rec > PENDING_MAX) {
        uint64_t c = ++s->n_refused;
        double mib = s->pending / 1048576.0;
        plat_mutex_unlock(&s->lock);
        if (pow2(c))
            rt_log("vk: %llu textures not recorded: %.0f MiB already wait for the disk (next run records them)",
                   (unsigned long long)c, mib);
        return;
    }
    // Marked and charged before the lock is given up, so a second call with the same h returns
    // while this one is still copying.
    set_put(&s->seen, h);
    s->pending += rec;
    s->n_rec++;
    plat_mutex_unlock(&s->lock);

    uint8_t* b = (uint8_t*)malloc((size_t)rec);
    SrcJob* j = (SrcJob*)malloc(sizeof *j);
    if (!b || !j)
        rt_fatal("vk: out of memory recording a texture");
    static_assert(sizeof(nvn_texdesc) == 40, "the record's descriptor is 40 bytes");
    // Record layout: tag at 0, storage size at 8, descriptor at 16 to 55, region count at 56, four
    // zero bytes at 60, regions from 64, then the storage. The zeroes keep uninitialised heap
    // bytes out of the file.
    memcpy(b, "QELWTXP1", 8);
    memcpy(b + 8, &size, 8);
    memcpy(b + 16, d, 40);
    memcpy(b + 56, &n, 4);
    memset(b + 60, 0, 4);
    memcpy(b + 64, regions, (size_t)n * sizeof(VkTexpreRegion));
    memcpy(b + 64 + (size_t)n * sizeof(VkTexpreRegion), storage, (size_t)size);
    *j = SrcJob{h, b, rec};
    // src_write frees j and the record on either path, so neither may be touched after this.
    if (!plat_thread_spawn(src_write, j, "texpre", 0))
        src_write(j);
}

// Reserves size bytes of the write-back budget. A non-null result must go to vk_texpre_wb_end,
// which alone passes it on or gives the bytes back.
VkTexpreWb* vk_texpre_wb_begin(uint64_t h, int bc, uint64_t size)
{
    TexpreStore* s = texpre_store();
    if (!size || !s->on || !s->writeback)
        return nullptr;
    uint64_t k = texpre_key(h, bc);
    plat_mutex_lock(&s->lock);
    if (s->closing) {
        plat_mutex_unlock(&s->lock);
        return nullptr;
    }
    // Bytes still in flight count too, so several write-backs begun together cannot pass the cap
    // between them. Landing exactly on the cap is allowed.
    if (s->cap && s->disk_known && s->cap < s->wb_bytes + s->disk + s->src_bytes + size + s->wb_pending) {
        int say = !s->cap_said;
        s->cap_said = 1;
        double at = (s->wb_bytes + s->disk + s->src_bytes) / 1048576.0;
        plat_mutex_unlock(&s->lock);
        if (say)
            rt_log("vk: texture cache at its cap (%.0f of %llu MiB, QELT_TEXPRE_MAX_MIB): textures not in it are not "
                   "stored and go through the GPU encoder at every launch",
                   at, (unsigned long long)(s->cap >> 20));
        return nullptr;
    }
    // With 250 MiB in flight, a 10 MiB texture is refused. Refusals come before the key is marked,
    // so the texture may be offered again; once marked, it is not taken a second time even if its
    // write fails.
    if (set_has(&s->wb_seen, k) || s->wb_pending + size > WB_MAX) {
        plat_mutex_unlock(&s->lock);
        return nullptr;
    }
    set_put(&s->wb_seen, k);
    s->wb_pending += size;
    plat_mutex_unlock(&s->lock);
    VkTexpreWb* w = (VkTexpreWb*)calloc(1, sizeof *w);
    if (!w)
        rt_fatal("vk: out of memory (texture write-back)");
    w->h = h;
    w->size = size;
    w->bc = bc;
    return w;
}

VkBuffer vk_texpre_wb_part(VkTexpreWb* w, uint64_t size)
{
    if (!w || w->bad)
        return VK_NULL_HANDLE;
    if (w->n >= 64 || !size) {
        w->bad = 1;
        return VK_NULL_HANDLE;
    }
    // The slot counts only once n is raised, so wb_free_parts never sees one whose staging buffer
    // was not made.
    VkTexpreWbPart& p = w->p[w->n];
    p.map = vk_staging_try(size, &p.buf, &p.alloc);
    if (!p.map) {
        w->bad = 1;
        return VK_NULL_HANDLE;
    }
    p.size = size;
    w->n++;
    return p.buf;
}

// Goes with the latest part, so it is called after each vk_texpre_wb_part and before the next. A
// part never reported leaves got short of size, and vk_texpre_wb_end drops the texture.
void vk_texpre_wb_got(VkTexpreWb* w, uint64_t bytes, int recorded)
{
    if (!w)
        return;
    if (!recorded || !w->n || bytes != w->p[w->n - 1].size)
        w->bad = 1;
    w->got += bytes;
}

// Takes w over in every case; the caller must not use it afterwards. A complete write-back waits
// for the GPU through the deferred call, any other gives back its reserved bytes here.
void vk_texpre_wb_end(VkTexpreWb* w)
{
    if (!w)
        return;
    if (!w->bad && w->got == w->size) {
        vk_defer_call(wb_ready, w);
        return;
    }
    TexpreStore* s = &g_tp;
    plat_mutex_lock(&s->lock);
    s->wb_pending -= w->size;
    plat_mutex_unlock(&s->lock);
    // Copies into these parts may already be recorded, so the buffers go through deferred release
    // here too.
    wb_free_parts(w);
    free(w);
}

void vk_texpre_shutdown(void)
{
    if (!texpre_started())
        return;
    TexpreStore* s = &g_tp;
    vk_texpre_reads_wait();
    plat_mutex_lock(&s->lock);
    // From here vk_texpre_wb_begin refuses, wb_ready drops what the GPU finishes and the start
    // pass stops early. Only writers already counted in wb_active are waited for below.
    s->closing = 1;
    while (s->wb_active)
        plat_cond_wait(&s->wb_cv, &s->lock);
    plat_mutex_unlock(&s->lock);
}

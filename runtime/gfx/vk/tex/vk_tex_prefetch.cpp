// Texture prefetch (QELT_TEX_PREFETCH): the textures the game registers in a
// texture pool are made, and in the full mode uploaded, on "vk tex prefetch"
// ahead of their first use by a draw, so that the replay thread does not pay
// for them in the middle of a frame. A prefetched record enters the indexes as
// if its first use had made it; that use only finishes what was left.
//
// Locking: g_prefetch.lock guards the ring and the queue counters; the counters of
// handled textures belong to the thread. The thread takes the texture lock
// exclusively only around the presence test and the insertion: it makes the
// image and records the upload without it, so the replay thread may make the
// same texture at the same time; the loser is discarded ("raced").
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"
#include "platform/platform_mem.h"

// Thread-local, so the 1 that pf_main stores marks the prefetch thread alone.
constinit thread_local int tex_pf_thread = 0;

namespace {

constexpr uint32_t kRing = 65536;
// Must stay a power of two: a slot is picked with h & (kSeen - 1).
constexpr uint32_t kSeen = 16384;
constexpr uint64_t kWaitNs = 300000000ull;          // a texture waits this long in the ring
constexpr uint64_t kBatchTexels = 4194304;          // ASTC texels of one prefetch batch
constexpr uint64_t kBatchBytes = 32ull << 20;       // storage bytes of one prefetch batch

// Holds a copy of the texture, so the caller's tex_t need not outlive the call that queued it. The
// time is when it was queued, in nanoseconds.
struct PfEntry {
    tex_t t;
    uint64_t at;
};

struct Pf {
    PlatOnce once;
    PlatMutex lock;
    PlatCond work;
    // A ring of kRing entries: head is the oldest, n the number waiting. Allocated by pf_init,
    // freed by tex_pf_shutdown once the thread has ended.
    PfEntry* q;
    uint32_t head, n;
    // Hashes of keys queued lately, one per slot, 0 for an empty slot. A new key overwrites the
    // one in its slot, so this is a filter and not a complete record.
    std::atomic<uint64_t> seen[kSeen];
    // 0 off, 1 made and uploaded, 2 made only. It is stored last in pf_init, when the lock and the
    // ring are ready.
    int on;
    // Queue counters (under lock).
    uint64_t queued, dropped;
    // Handled textures (written by the thread; the four totals read by tests).
    std::atomic<uint64_t> made, raced, skipped, failed;
    uint64_t bytes, ns;
    uint64_t skip_there, skip_mem, skip_vram, skip_watch, fail_create, fail_upload;
    std::atomic<uint64_t> used, used_bytes, stale;
    std::atomic<uint64_t> lines;    // statistics lines logged
    // batch_seq is the upload sequence of the last flushed batch, or 0 when there is none to wait
    // for. paced_ns adds up the time spent waiting for such batches.
    uint64_t batch_texels, batch_bytes, batch_seq, paced_ns, batches, race_paused_ms;
    PlatThread* thread;
    int stop;                       // under lock: the thread ends (tex_pf_shutdown)
};

Pf g_prefetch;
int replay_mode;
std::atomic<int> lim_fail{0};

// FNV-1a over the raw bytes of the key. Padding bytes would take part too, so make_key has to fill
// equal keys identically. A result of 0 becomes 1, because 0 marks an empty slot in seen.
uint64_t key_hash(const TexKey* k)
{
    const uint8_t* p = (const uint8_t*)k;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < sizeof *k; i++) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h ? h : 1;
}

void pf_main(void*);

void pf_init(void*)
{
    int on = vk_tex_knobs_prefetch();
    // Only mode 1 is turned off here. Mode 2 leaves the upload to the texture's first use, so it
    // does not clash with these settings.
    if (on == 1 && (vk_astc_mode() == 3 || vk_texpre_on())) {
        rt_log("vk: texture prefetch off: QELT_ASTC=check and QELT_TEXPRE upload on the replay thread only");
        on = 0;
    }
    if (!on)
        return;
    plat_mutex_init(&g_prefetch.lock);
    plat_cond_init(&g_prefetch.work);
    g_prefetch.q = (PfEntry*)calloc(kRing, sizeof(PfEntry));
    // The thread may run before the mode is stored below. It then finds an empty ring and waits,
    // since vk_tex_prefetch_note queues nothing while the mode is 0.
    if (g_prefetch.q)
        g_prefetch.thread = plat_thread_new(pf_main, nullptr, "vk tex prefetch");
    if (!g_prefetch.q || !g_prefetch.thread) {
        free(g_prefetch.q);
        g_prefetch.q = nullptr;
        rt_log("vk: texture prefetch off: its queue or thread could not be made");
        return;
    }
    rt_log(on == 2 ? "vk: texture prefetch on (QELT_TEX_PREFETCH=create): registered textures are made ahead of "
                     "their first use, which uploads them"
                   : "vk: texture prefetch on (QELT_TEX_PREFETCH): registered textures are made and uploaded ahead "
                     "of their first use");
    // The release pairs with the acquire in vk_tex_prefetch_note: a thread that sees the mode also
    // sees the ring.
    std::atomic_ref(g_prefetch.on).store(on, std::memory_order_release);
}

// 1 when a texture with key k, or any texture at its storage address, exists.
// Texture lock held.
int present_at(const TexKey* k) { return tex_by_key(k) || entries_at(k->addr); }

// 1 when the largest device-local heap uses at least 80 % of its budget.
int vram_high(void)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->vma)
        return 0;
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    const VkPhysicalDeviceMemoryProperties* mp = nullptr;
    vmaGetMemoryProperties(c->vma, &mp);
    int best = -1;
    for (uint32_t i = 0; i < mp->memoryHeapCount && i < 16; i++)
        if ((mp->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            (best < 0 || mp->memoryHeaps[i].size > mp->memoryHeaps[best].size))
            best = (int)i;
    // Without a budget figure the heap counts as not full, and prefetching goes on.
    if (best < 0 || !b[best].budget)
        return 0;
    // Divides first, so the product cannot overflow: a budget of 8,000,000,000 bytes gives a limit
    // of 6,400,000,000.
    return b[best].usage >= b[best].budget / 100 * 80;
}

// Called by pf_main with the queue lock held, which covers queued and dropped. The plain counters
// belong to the calling thread.
void stats_line(void)
{
    rt_log("vk: texture prefetch: %llu made (%.1f MiB, %.0f ms on its thread), %llu made by a first use first, %llu "
           "failed (%llu image, %llu upload), %llu skipped (%llu made already, %llu storage not the heap's, %llu "
           "VRAM, %llu no write watch), %llu queued, %llu dropped (queue full); first used by a draw %llu (%.1f "
           "MiB), %llu of them uploaded %s; %llu batches, %.0f ms waiting for them; %.0f s paused during races",
           (unsigned long long)g_prefetch.made.load(), g_prefetch.bytes / 1048576.0, g_prefetch.ns / 1e6,
           (unsigned long long)g_prefetch.raced.load(),
           (unsigned long long)g_prefetch.failed.load(), (unsigned long long)g_prefetch.fail_create,
           (unsigned long long)g_prefetch.fail_upload,
           (unsigned long long)g_prefetch.skipped.load(), (unsigned long long)g_prefetch.skip_there,
           (unsigned long long)g_prefetch.skip_mem,
           (unsigned long long)g_prefetch.skip_vram, (unsigned long long)g_prefetch.skip_watch,
           (unsigned long long)g_prefetch.queued,
           (unsigned long long)g_prefetch.dropped, (unsigned long long)g_prefetch.used.load(),
           g_prefetch.used_bytes.load() / 1048576.0,
           (unsigned long long)g_prefetch.stale.load(),
           g_prefetch.on == 2 ? "there (=create: by the first use)" : "again",
           (unsigned long long)g_prefetch.batches, g_prefetch.paced_ns / 1e6, g_prefetch.race_paused_ms / 1e3);
    // Counted after the line is written, so a test that sees the new count finds the line in the
    // log.
    g_prefetch.lines.fetch_add(1, std::memory_order_release);
}

// One queued texture, handled.
void handle(const PfEntry& q)
{
    uint64_t t0 = plat_now_ns();
    const tex_t* t = &q.t;
    TexKey k;
    make_key(t, &k);
    tex_lock_excl();   // fatal when this thread held it shared
    int there = present_at(&k);
    tex_unlock_excl();
    if (there) {
        g_prefetch.skipped++;
        g_prefetch.skip_there++;
        return;
    }
    uint64_t addr = (uint64_t)(uintptr_t)t->mem, size = t->L.size;
    // In replay mode the storage only has to be readable memory; otherwise it has to be readable
    // as part of the guest heap.
    int readable = replay_mode ? plat_mem_readable(addr, size) : mem_guest_heap_readable(addr, size);
    if (!readable) {
        g_prefetch.skipped++;
        g_prefetch.skip_mem++;
        return;
    }
    // Leaves the remaining device memory to textures that draws really use. A texture skipped here
    // is left to its first use.
    if (vram_high()) {
        g_prefetch.skipped++;
        g_prefetch.skip_vram++;
        return;
    }
    TexVkFormat f;
    if (!tex_vk_format((int)t->d.format, &f)) {
        g_prefetch.failed++;
        g_prefetch.fail_create++;
        return;
    }
    Tex* e = nullptr;
    uint64_t gen = 0;
    int made = 0;
    if (g_prefetch.on == 2) {
        e = create_tex(t, &k, 1);
        if (!e) {
            g_prefetch.failed++;
        g_prefetch.fail_create++;
            return;
        }
        made = 1;
    } else {
        // Waits, polling every 0.5 ms, until the last flushed batch is done, so that no more than
        // one flushed batch is under way at a time.
        if (g_prefetch.batch_seq) {
            uint64_t w0 = plat_now_ns();
            while (!vk_upload_done(g_prefetch.batch_seq))
                plat_sleep_ns(500000);
            g_prefetch.paced_ns += plat_now_ns() - w0;
            g_prefetch.batch_seq = 0;
        }
        // The write generation is taken before the upload reads the storage. A write that lands
        // during the upload is then newer than the generation kept in the record; taken
        // afterwards, it could go unnoticed.
        if (vk_mem_changed(addr, size, 0, &gen) < 0) {
            g_prefetch.skipped++;
            g_prefetch.skip_watch++;
            return;
        }
        e = create_tex(t, &k, 0);
        if (!e) {
            g_prefetch.failed++;
        g_prefetch.fail_create++;
            return;
        }
        // The factor 4/3 stands for the smaller levels of a full mip chain. A 2048x2048 texture
        // counts as 4194304 * 4 / 3 = 5592405 texels, which is above kBatchTexels and so ends the
        // batch by itself.
        if (f.astc_bw) {
            uint64_t d = t->d.depth ? t->d.depth : 1;
            g_prefetch.batch_texels += (uint64_t)t->d.width * t->d.height * d * 4 / 3;
        }
        g_prefetch.batch_bytes += size;
        // A record that is not mirrored or is owned by the GPU is not uploaded. made then stays 0,
        // and the record is discarded below as failed.
        if (e->pub.mirrored && !e->pub.gpu_owned) {
            upload_first(e);
            made = e->uploaded;
        }
        // Either limit ends the batch. The wait for it comes with the next texture, so this one
        // can enter the indexes at once.
        if (g_prefetch.batch_texels >= kBatchTexels || g_prefetch.batch_bytes >= kBatchBytes) {
            g_prefetch.batch_seq = vk_upload_flush(0);
            g_prefetch.batch_texels = g_prefetch.batch_bytes = 0;
            g_prefetch.batches++;
        }
    }
    int entered = 0;
    if (made) {
        tex_lock_excl();
        // Tested again because the lock was free while the image was made. The test and the
        // insertion share one lock hold, so no other thread can add the same texture between them.
        if (!present_at(&k)) {
            // Filled in before tex_index, which lets other threads find the record. In create mode
            // the generation is still 0, as nothing has been uploaded.
            e->wgen = gen;
            e->pf = 1;
            e->pf_init = g_prefetch.on == 2;
            e->seen = e->checked = tex_submit_epoch();
            tex_index(e);
            entered = 1;
        }
        tex_unlock_excl();
        // Create mode has no batches to wait for, so it is slowed by 0.2 ms per texture, after the
        // lock is released.
        if (g_prefetch.on == 2)
            plat_sleep_ns(200000);
    }
    if (!entered) {
        if (made) {
            g_prefetch.raced++;
        } else {
            g_prefetch.failed++;
            g_prefetch.fail_upload++;
            if (lim_fail.fetch_add(1, std::memory_order_relaxed) < 16)
                rt_log("texture prefetch: %#llx %ux%u fmt %#x levels %u: not uploaded (staging %s, mirrored %d, "
                       "gpu_owned %d, uploaded %d)",
                       (unsigned long long)addr, t->d.width, t->d.height, (unsigned)t->d.format, t->d.levels, "made",
                       e->pub.mirrored, e->pub.gpu_owned, e->uploaded);
        }
        // The record never entered the indexes, so it is destroyed here, after the log line above
        // has read its fields.
        tex_lock_excl();
        destroy_tex(e);
        tex_unlock_excl();
        return;
    }
    g_prefetch.made++;
    g_prefetch.bytes += size;
    // Includes the wait for the previous batch, which paced_ns counts as well.
    g_prefetch.ns += plat_now_ns() - t0;
}

void pf_main(void*)
{
    plat_thread_background();
    tex_pf_thread = 1;
    tex_par_solo_here();
    uint64_t handled_logged = 0, used_logged = 0;
    for (;;) {
        plat_mutex_lock(&g_prefetch.lock);
        while (!g_prefetch.n && !g_prefetch.stop) {
            uint64_t handled = g_prefetch.made.load() + g_prefetch.raced.load() + g_prefetch.failed.load() + g_prefetch.skipped.load();
            uint64_t used = g_prefetch.used.load(std::memory_order_relaxed);
            // Reached only while the ring is empty, on each wake-up or after 10 seconds. A line is
            // due after 64 more handled textures, or as soon as another first use was counted:
            // after a line at 100 handled, the next comes at 164 or with a new first use.
            if (handled >= handled_logged + 64 || (used != used_logged && handled)) {
                stats_line();
                handled_logged = handled;
                used_logged = used;
            }
            plat_cond_wait_ns(&g_prefetch.work, &g_prefetch.lock, 10000000000ull);
        }
        if (g_prefetch.stop) {
            plat_mutex_unlock(&g_prefetch.lock);
            return;
        }
        // The entry is copied but stays counted in n during the wait below, so a producer cannot
        // overwrite its slot. Only this thread moves head.
        PfEntry q = g_prefetch.q[g_prefetch.head % kRing];
        plat_mutex_unlock(&g_prefetch.lock);
        uint64_t now = plat_now_ns();
        // Entries are in order of time, so waiting for the oldest holds up none that is due
        // earlier. One queued at 1000 ms is handled at 1300 ms; one queued at 1100 ms then waits
        // 100 ms more. A stop during the sleep takes effect after this entry is handled.
        if (now < q.at + kWaitNs) {
            plat_sleep_ns(q.at + kWaitNs - now);
        }
        plat_mutex_lock(&g_prefetch.lock);
        g_prefetch.head = (g_prefetch.head + 1) % kRing;
        g_prefetch.n--;
        plat_mutex_unlock(&g_prefetch.lock);
        handle(q);
    }
}

}  // namespace

void vk_tex_prefetch_note(const tex_t* t)
{
    plat_once(&g_prefetch.once, pf_init, nullptr);
    if (!std::atomic_ref(g_prefetch.on).load(std::memory_order_acquire) || !t || !t->mem)
        return;
    if (!tex_pf_wanted(t))
        return;
    TexKey k;
    make_key(t, &k);
    uint64_t h = key_hash(&k);
    std::atomic<uint64_t>& slot = g_prefetch.seen[h & (kSeen - 1)];
    // Races on a slot and keys that push each other out can queue a texture twice. That costs
    // little, as the presence test in handle skips the second one.
    if (slot.load(std::memory_order_relaxed) == h)
        return;
    slot.store(h, std::memory_order_relaxed);
    plat_mutex_lock(&g_prefetch.lock);
    // A full ring drops the new texture instead of making the caller wait. Its first use then
    // makes it, as without prefetch.
    if (g_prefetch.n >= kRing) {
        g_prefetch.dropped++;
    } else {
        // The free slot behind the last entry, wrapping at the end: head 65530 and n 10 give 65540
        // % 65536 = 4.
        g_prefetch.q[(g_prefetch.head + g_prefetch.n) % kRing] = PfEntry{*t, plat_now_ns()};
        g_prefetch.n++;
        g_prefetch.queued++;
        plat_cond_signal(&g_prefetch.work);
    }
    plat_mutex_unlock(&g_prefetch.lock);
}

// Judges the description and the address only. Whether the storage can be read is tested later by
// handle, on the prefetch thread.
int tex_pf_wanted(const tex_t* t)
{
    if (!t->mem || t->d.target == 10 || (t->d.flags & (0x20 | 0x10 | 0x40)) || t->d.samples > 1)
        return 0;
    // The upper limit equals kBatchBytes, so one texture never exceeds the size of a batch.
    if (!t->L.size || t->L.size > (32ull << 20) || !nvn_fmt_bpb((int)t->d.format, nullptr, nullptr))
        return 0;
    if (nvn_in_gpu_window((uint64_t)(uintptr_t)t->mem))
        return 0;
    return tex_mirrored(t);
}

// uploads_before is the record's upload count from before this use. If it has changed, the use had
// to upload the content itself: expected in create mode, and in the full mode a sign that the
// prefetched content no longer held.
void tex_pf_first_use(Tex* e, uint32_t uploads_before)
{
    tex_pf_init_first(e);
    e->pf = 0;
    g_prefetch.used.fetch_add(1, std::memory_order_relaxed);
    g_prefetch.used_bytes.fetch_add(e->t.L.size, std::memory_order_relaxed);
    if (e->n_up != uploads_before)
        g_prefetch.stale.fetch_add(1, std::memory_order_relaxed);
}

void tex_pf_init_first(Tex* e)
{
    if (!e->pf_init)
        return;
    // Cleared first, so the image is initialised once even though both tex_pf_first_use and other
    // callers may come here.
    e->pf_init = 0;
    VkCommandBuffer cb = vk_upload_begin();
    init_image(e, cb);
    vk_upload_end();
}

// Call it before textures are queued: the prefetch thread reads this plain int without a lock.
void vk_tex_prefetch_replay(void) { replay_mode = 1; }

void tex_pf_shutdown(void)
{
    if (!g_prefetch.thread)
        return;
    plat_mutex_lock(&g_prefetch.lock);
    // Set under the lock, so the thread cannot miss it between its test and its wait.
    g_prefetch.stop = 1;
    plat_cond_signal(&g_prefetch.work);
    plat_mutex_unlock(&g_prefetch.lock);
    plat_thread_join(g_prefetch.thread);
    // Queued textures are dropped; the next registration starts afresh and
    // reads QELT_TEX_PREFETCH again.
    std::atomic_ref(g_prefetch.on).store(0, std::memory_order_relaxed);
    // Freed only after the join, since the thread reads the ring. No other thread may be inside
    // vk_tex_prefetch_note at this point, because it writes there.
    free(g_prefetch.q);
    g_prefetch.q = nullptr;
    g_prefetch.thread = nullptr;
    g_prefetch.stop = 0;
    g_prefetch.head = g_prefetch.n = 0;
    // Old hashes would make vk_tex_prefetch_note turn away textures that were queued before the
    // shutdown.
    for (std::atomic<uint64_t>& h : g_prefetch.seen)
        h.store(0, std::memory_order_relaxed);
    g_prefetch.queued = g_prefetch.dropped = 0;
    for (std::atomic<uint64_t>* a : {&g_prefetch.made, &g_prefetch.raced, &g_prefetch.skipped, &g_prefetch.failed,
                                     &g_prefetch.used, &g_prefetch.used_bytes, &g_prefetch.stale, &g_prefetch.lines})
        a->store(0, std::memory_order_relaxed);
    g_prefetch.bytes = g_prefetch.ns = 0;
    g_prefetch.skip_there = g_prefetch.skip_mem = g_prefetch.skip_vram = g_prefetch.skip_watch = 0;
    g_prefetch.fail_create = g_prefetch.fail_upload = 0;
    g_prefetch.batch_texels = g_prefetch.batch_bytes = g_prefetch.batch_seq = 0;
    g_prefetch.paced_ns = g_prefetch.batches = g_prefetch.race_paused_ms = 0;
    // A fresh once lets the next vk_tex_prefetch_note run pf_init again.
    g_prefetch.once = PlatOnce{};
}

// queued and dropped come from one moment under the lock. The other counters are loaded one by
// one, so the sums need not match while the thread is working.
void tex_pf_counts(TexPfCounts* c)
{
    plat_mutex_lock(&g_prefetch.lock);
    c->queued = g_prefetch.queued;
    c->dropped = g_prefetch.dropped;
    plat_mutex_unlock(&g_prefetch.lock);
    c->made = g_prefetch.made.load();
    c->raced = g_prefetch.raced.load();
    c->skipped = g_prefetch.skipped.load();
    c->failed = g_prefetch.failed.load();
    c->used = g_prefetch.used.load(std::memory_order_relaxed);
    c->stale = g_prefetch.stale.load(std::memory_order_relaxed);
    c->lines = g_prefetch.lines.load(std::memory_order_acquire);
}

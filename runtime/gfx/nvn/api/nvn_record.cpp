// Recording copies and the block store behind segments and copies: a command
// handle is the BEGIN op of a host copy, indexed by the byte of game memory a
// real handle would occupy. A copy released by the game stays alive (a
// zombie) while the back end may still replay a submission that used it;
// copies still read by the asynchronous replay are cloned before a submission
// rewrites them.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Keeps finished command recordings in heap blocks, a copy_prefix followed by the ops, and uses
// the address of the ops as the handle. Blocks come from block_get and go back through block_put,
// which caches large ones. cmd_copy_take or cmd_copy_flatten makes a copy, cmd_copy_add registers
// it, a submission marks it through cmd_copy_touch or cmd_copies_claim_async, and
// cmd_copies_release unregisters it. A released copy whose used_at the replay count has not
// reached waits in zombies for a later sweep. copy_lock guards the indexes, counters and zombie
// list, block_lock the block cache.
NVN_LINKED(nvn_record);

namespace {

// Set by fill_prefix and cleared at release; clones and queue order streams carry 0, since they
// are not registered recordings.
constexpr uint64_t k_magic = 0x0059504F43444D43ull;  // "CMDCOPY\0"
constexpr uint64_t k_large = 256 << 10;
constexpr uint64_t k_cache_bytes = 64ull << 20;
constexpr int k_cache_blocks = 24;
constexpr int k_chk = 4096;
// The largest value, so the first used_at compared with it becomes the minimum, and zombie_due can
// read it as an empty list.
constexpr uint64_t k_none = ~0ull;

// The half-open range [lo, hi) of game memory that a release has to overlap, and the handle it
// then drops.
struct cmd_copy {
    uint64_t lo, hi, copy;
};
struct copy_bucket {
    cmd_copy* v;
    uint32_t n, cap;
};

// block_lock may be taken while copy_lock is held (a claim clones through block_get), so code
// holding block_lock must not take copy_lock.
PlatMutex copy_lock, block_lock;
// Both indexes map an address shifted right by 16 to a heap copy_bucket that the index owns;
// by_command picks one of the two.
nvn_hmap64 cmd_pages{nullptr, 0, 0, "command copy index"};
nvn_hmap64 copy_pages{nullptr, 0, 0, "command copy index"};
// Mirrors of the two maps' entry counts, readable without copy_lock, so that a release with
// nothing indexed can return early.
std::atomic<uint32_t> cmd_pages_n{0}, copy_pages_n{0};
// Handle to prefix for registered copies. Touch, claim and the liveness queries look handles up
// here, so a stale handle is rejected without reading the memory it points to.
nvn_hmap64 copy_live{nullptr, 0, 0, "live recording copies"};
uint64_t ncopies, copy_bytes, copies_made, n_noctl, noctl_bytes, n_clones;
std::atomic<uint64_t> nsubmits{0};
std::atomic<uint64_t> sync_replayed{0};
// The submit number being handed to the back end (taken by the preparation,
// cleared once submit returned or the submission was held), 0 when none.
std::atomic<uint64_t> sub_inflight{0};

// Released copies, clones and streams that wait for the replay, in no particular order. The two
// atomics below repeat the minimum used_at and the count for readers without the lock.
copy_prefix** zombies;
uint32_t nzombies, cap_zombies;
uint64_t z_min_used_val = k_none;
std::atomic<uint64_t> z_min_used{k_none};
std::atomic<uint32_t> z_count{0};

// Cached free blocks, oldest first: block_put appends at the end and evicts from index 0.
// block_bytes is the sum of their cap fields.
copy_prefix* blocks[k_cache_blocks];
int nblocks;
uint64_t block_bytes, block_hits, block_made;

// One freed copy held back by the check mode: the block itself, its size and last use, and the
// replay and submit counts at the time it was freed.
struct ChkEnt {
    copy_prefix* pf;
    uint64_t bytes, used_at, replayed, at;
    int who;
};
ChkEnt* chk;
uint64_t chk_n;

// Blocks to give back and memory to free once copy_lock is dropped.
struct defer_list {
    // The lists start in these inline arrays and puts and frees point into the object itself, so
    // it must not be copied. There is no destructor: whoever fills it calls flush after dropping
    // copy_lock.
    copy_prefix* put_inline[64];
    void* free_inline[64];
    copy_prefix** puts = put_inline;
    void** frees = free_inline;
    uint32_t nput = 0, nfree = 0, cap_put = 64, cap_free = 64;
    // Doubles a list, for example from 64 to 128 entries. The old array is freed unless it is the
    // inline one; on failure nothing has changed and the caller falls back.
    template <class T>
    static bool grow(T*** arr, T** inl, uint32_t* cap)
    {
        uint32_t nc = *cap * 2;
        T** p = (T**)malloc(nc * sizeof(T*));
        if (!p)
            return false;
        memcpy(p, *arr, *cap * sizeof(T*));
        if (*arr != inl)
            free(*arr);
        *arr = p, *cap = nc;
        return true;
    }
    void put(copy_prefix* pf)
    {
        // If the list cannot grow, the block goes back at once, under copy_lock. That costs lock
        // time but loses nothing.
        if (nput == cap_put && !grow(&puts, put_inline, &cap_put)) {
            block_put(pf);
            return;
        }
        puts[nput++] = pf;
    }
    void release(void* p)
    {
        if (!p)
            return;
        if (nfree == cap_free && !grow(&frees, free_inline, &cap_free)) {
            free(p);
            return;
        }
        frees[nfree++] = p;
    }
    void flush()
    {
        for (uint32_t i = 0; i < nput; i++)
            block_put(puts[i]);
        for (uint32_t i = 0; i < nfree; i++)
            free(frees[i]);
        // Back to the inline arrays, so the object can be filled again.
        nput = nfree = 0;
        if (puts != put_inline)
            free(puts), puts = put_inline, cap_put = 64;
        if (frees != free_inline)
            free(frees), frees = free_inline, cap_free = 64;
    }
};

// A knob value of rt_knob applied to the current A/B block.
bool knob_applies(int k) { return k == 1 || (k == 2 && rt_ab()) || (k == 3 && !rt_ab()); }

// Caches the knob, with -1 for not read yet. Threads that race here read the same setting and
// store it twice, which does no harm.
int copy_cache_knob(void)
{
    static std::atomic<int> v{-1};
    int k = v.load(std::memory_order_relaxed);
    if (k < 0)
        v.store(k = rt_knob("COPY_CACHE", "1"), std::memory_order_relaxed);
    return k;
}

int handover_knob(void)
{
    static std::atomic<int> v{-1};
    int k = v.load(std::memory_order_relaxed);
    if (k < 0) {
        k = rt_knob("REC_HANDOVER", "1");
        // The exchange lets one thread win, so the line is logged once even when several threads
        // arrive together.
        int expected = -1;
        if (v.compare_exchange_strong(expected, k))
            rt_log("nvn: a large recording's buffer becomes its copy%s (QELT_REC_HANDOVER)",
                   k == 2 ? " in the B blocks" : k == 0 ? ": off" : "");
    }
    return k;
}

// An unset or empty setting reads as 0. Base 0 accepts prefixes, so 0x10 gives 16.
int64_t setting_int(const char* key)
{
    const char* s = cfg_get(key);
    return s && *s ? strtoll(s, nullptr, 0) : 0;
}

// Number of extra submits the replay must complete before a used copy may go. Negative settings
// become 0, because -1 marks the value as unread.
uint64_t copy_keep(void)
{
    static std::atomic<int64_t> v{-1};
    int64_t k = v.load(std::memory_order_relaxed);
    if (k < 0) {
        k = setting_int("QELT_COPY_KEEP");
        if (k < 0)
            k = 0;
        int64_t expected = -1;
        if (v.compare_exchange_strong(expected, k) && k >= 1)
            rt_log("nvn: released command copies are kept %lld submits longer (QELT_COPY_KEEP)", (long long)k);
    }
    return (uint64_t)k;
}

bool copy_check(void)
{
    static std::atomic<int> v{-1};
    int k = v.load(std::memory_order_relaxed);
    if (k < 0) {
        k = setting_int("QELT_COPY_CHECK") > 0;
        int expected = -1;
        if (v.compare_exchange_strong(expected, k) && k)
            rt_log("nvn: freed command copies are zeroed and kept for a while (QELT_COPY_CHECK)");
    }
    return k == 1;
}

// True while the replay has not got keep submits past the copy's last use. With used_at 5 and keep
// 0 the copy is held at replayed 4 and free at 5; with keep 3 it is held until 8. The first test
// prevents an unsigned wrap in the subtraction.
bool still_read(uint64_t used_at, uint64_t replayed, uint64_t keep)
{
    return replayed < keep || replayed - keep < used_at;
}

// Tells from the smallest used_at alone whether a sweep would free something, which saves walking
// the list when it would not.
bool zombie_due(uint64_t zmin, uint64_t replayed, uint64_t keep)
{
    return zmin != k_none && replayed >= keep && zmin <= replayed - keep;
}

void zombie_stats(void)
{
    z_min_used.store(z_min_used_val, std::memory_order_relaxed);
    z_count.store(nzombies, std::memory_order_relaxed);
}

// Takes ownership of the block; copy_lock must be held. Running out of memory is fatal because the
// replay may still read the block, so it can be neither freed nor forgotten.
void zombie_add(copy_prefix* pf)
{
    if (nzombies == cap_zombies) {
        uint32_t nc = cap_zombies ? cap_zombies * 2 : 64;
        copy_prefix** z = (copy_prefix**)realloc(zombies, nc * sizeof *z);
        if (!z)
            rt_fatal("nvn: out of memory (released recording copies)");
        zombies = z, cap_zombies = nc;
    }
    zombies[nzombies++] = pf;
    if (pf->used_at < z_min_used_val)
        z_min_used_val = pf->used_at;
    zombie_stats();
}

// Frees a copy (copy_lock held); who 1: a release with no use pending, 0: the sweep.
void copy_free_defer(copy_prefix* pf, int who, uint64_t replayed, defer_list* d)
{
    d->release(pf->def_offs);
    pf->def_offs = nullptr, pf->def_n = pf->def_valid = 0;
    // In check mode the ops are zeroed and the block is parked in a ring. It is given back when
    // 4096 later frees have come round to its slot, so until then its address identifies it to
    // nvn_copy_explain.
    if (copy_check()) {
        if (!chk && !(chk = (ChkEnt*)calloc(k_chk, sizeof *chk)))
            rt_fatal("nvn: out of memory (freed-copy check ring)");
        ChkEnt& e = chk[chk_n++ % k_chk];
        if (e.pf)
            d->put(e.pf);
        e = {pf, pf->bytes, pf->used_at, replayed, nsubmits.load(), who};
        memset(pf + 1, 0, pf->bytes);
        return;
    }
    d->put(pf);
}

// Frees the zombies the replay has finished with and recomputes the minimum from those that
// remain; an empty list leaves k_none.
void zombie_sweep(uint64_t replayed, uint64_t keep, defer_list* d)
{
    uint64_t mn = k_none;
    for (uint32_t i = 0; i < nzombies;) {
        copy_prefix* pf = zombies[i];
        if (!still_read(pf->used_at, replayed, keep)) {
            copy_free_defer(pf, 0, replayed, d);
            // The last entry moves into the hole, so i stays put and the moved entry is examined
            // next.
            zombies[i] = zombies[--nzombies];
            continue;
        }
        if (pf->used_at < mn)
            mn = pf->used_at;
        i++;
    }
    z_min_used_val = mn;
    zombie_stats();
}

nvn_hmap64* index_of(int by_command) { return by_command ? &cmd_pages : &copy_pages; }
std::atomic<uint32_t>* pages_n_of(int by_command) { return by_command ? &cmd_pages_n : &copy_pages_n; }

// Validates a recording of n bytes at seg; fatal on a corrupt one.
void validate(const uint8_t* seg, uint64_t n)
{
    uint64_t at = 0;
    for (;;) {
        const op_hdr* h = (const op_hdr*)(seg + at);
        // The bounds test comes first because the header may only be read if 8 bytes remain. Sizes
        // are multiples of 8 and at least 8, so the walk advances and stays aligned. Jumps and
        // calls are refused: a copy has to be one straight run from BEGIN to END.
        if (at + 8 > n || h->size < 8 || (h->size & 7) || h->op >= OP_COUNT || h->op == OP_JUMP ||
            h->op == OP_CALL || at + h->size > n || (at == 0 && h->op != OP_BEGIN))
            rt_fatal("nvn: corrupt recording at %p (op %u size %u)", (const void*)(seg + at),
                     at + 8 <= n ? h->op : 0, at + 8 <= n ? h->size : 0);
        at += h->size;
        if (h->op == OP_END) {
            if (at != n)
                rt_fatal("nvn: recording at %p ends at %zu of %zu bytes", (const void*)seg, (size_t)at, (size_t)n);
            return;
        }
    }
}

// Leaves cap alone, since it describes the block and not the recording, and block_put decides by
// it.
void fill_prefix(copy_prefix* pf, uint64_t n)
{
    pf->magic = k_magic;
    pf->bytes = n;
    pf->made_at = pf->used_at = pf->deferred = 0;
    pf->def_offs = nullptr;
    pf->def_n = pf->def_valid = 0;
}

}  // namespace

// ---- block store ----------------------------------------------------------------------
copy_prefix* block_get(uint64_t n)
{
    // Returns a block with room for n bytes after the prefix, or null when malloc fails. Only the
    // cap and def fields are set; the caller fills in the rest. A cap of 0 marks an exact-size
    // block that does not enter the cache.
    copy_prefix* pf = nullptr;
    if (n >= k_large && knob_applies(copy_cache_knob())) {
        plat_mutex_lock(&block_lock);
        int best = -1;
        for (int i = 0; i < nblocks; i++) {
            uint64_t c = blocks[i]->cap;
            // Best fit with at most half of n as slack: a request for 1 MiB takes the smallest
            // cached block between 1 and 1.5 MiB, so a small recording does not tie up a huge
            // block.
            if (c >= n && c <= n + n / 2 && (best < 0 || c < blocks[best]->cap))
                best = i;
        }
        if (best >= 0) {
            pf = blocks[best];
            memmove(&blocks[best], &blocks[best + 1], (nblocks - best - 1) * sizeof blocks[0]);
            nblocks--;
            block_bytes -= pf->cap;
            block_hits++;
        }
        plat_mutex_unlock(&block_lock);
        if (!pf) {
            // An eighth of headroom, then up to the next 64 KiB, so that slightly different sizes
            // can share blocks: 256 KiB plus 32 KiB is 288 KiB and becomes 320 KiB.
            uint64_t cap = (n + n / 8 + 0xFFFF) & ~0xFFFFull;
            pf = (copy_prefix*)malloc(cap + sizeof(copy_prefix));
            if (!pf)
                return nullptr;
            __atomic_fetch_add(&block_made, 1, __ATOMIC_RELAXED);
            pf->cap = cap;
        }
    } else {
        pf = (copy_prefix*)malloc(n + sizeof(copy_prefix));
        if (!pf)
            return nullptr;
        pf->cap = 0;
    }
    pf->def_offs = nullptr;
    pf->def_n = pf->def_valid = 0;
    return pf;
}

void block_put(copy_prefix* pf)
{
    if (!pf)
        return;
    free(pf->def_offs);
    pf->def_offs = nullptr;
    // Tests for nonzero instead of using knob_applies, so in the A/B modes a block is still cached
    // when it comes back during the other half.
    if (pf->cap >= k_large && copy_cache_knob() != 0) {
        copy_prefix* drop = nullptr;
        bool keep = false;
        plat_mutex_lock(&block_lock);
        // At most one old block is evicted per call. If the newcomer still does not fit within 64
        // MiB, it is freed below instead of cached.
        if (nblocks > 0 && (nblocks == k_cache_blocks || block_bytes + pf->cap > k_cache_bytes)) {
            drop = blocks[0];
            block_bytes -= drop->cap;
            memmove(&blocks[0], &blocks[1], (nblocks - 1) * sizeof blocks[0]);
            nblocks--;
        }
        if (block_bytes + pf->cap <= k_cache_bytes) {
            blocks[nblocks++] = pf;
            block_bytes += pf->cap;
            keep = true;
        }
        plat_mutex_unlock(&block_lock);
        // Freed after the unlock, to keep the heap call out of the lock; drop is null when nothing
        // was evicted.
        free(drop);
        if (keep)
            return;
    }
    free(pf);
}

// Moves a segment into a block of at least cap bytes, keeping the first used bytes, and reports
// the real capacity through got, which may be larger. On null the old segment is untouched and
// still belongs to the caller. used must not exceed cap.
uint8_t* cmd_seg_resize(uint8_t* seg, uint64_t used, uint64_t cap, uint64_t* got)
{
    copy_prefix* pf = block_get(cap);
    if (!pf)
        return nullptr;
    uint8_t* ns = (uint8_t*)(pf + 1);
    if (seg && used)
        memcpy(ns, seg, used);
    *got = pf->cap ? pf->cap : cap;
    cmd_seg_free(seg);
    return ns;
}

void cmd_seg_free(uint8_t* seg)
{
    if (seg)
        block_put((copy_prefix*)seg - 1);
}

// ---- copies ---------------------------------------------------------------------------
int cmd_copy_takes(uint64_t n)
{
    // Handover pays off for blocks that the cache can recycle, so it needs a large size and both
    // knobs to apply.
    return n >= k_large && knob_applies(handover_knob()) && knob_applies(copy_cache_knob());
}

// Turns the segment itself into the copy without moving the ops. seg must come from
// cmd_seg_resize, which put a prefix in front of it, and the caller gives up ownership.
uint64_t cmd_copy_take(uint8_t* seg, uint64_t n)
{
    validate(seg, n);
    copy_prefix* pf = (copy_prefix*)seg - 1;
    uint64_t cap = pf->cap;
    fill_prefix(pf, n);
    pf->cap = cap;
    return (uint64_t)seg;
}

// Copies the ops into a new block; the segment stays with the caller and can be recorded into
// again.
uint64_t cmd_copy_flatten(const uint8_t* seg, uint64_t n)
{
    validate(seg, n);
    copy_prefix* pf = block_get(n);
    if (!pf)
        rt_fatal("nvn: command copy allocation");
    uint64_t cap = pf->cap;
    memcpy(pf + 1, seg, n);
    fill_prefix(pf, n);
    pf->cap = cap;
    return (uint64_t)(pf + 1);
}

// Stores byte offsets, counted from the handle, of the ops to complete at submit. n 0 still sets
// def_valid, which separates a recording known to have none from one without a list.
void cmd_copy_set_def_offs(uint64_t handle, const uint32_t* offs, uint32_t n)
{
    copy_prefix* pf = nvn_prefix_of(handle);
    free(pf->def_offs);
    pf->def_offs = nullptr;
    if (n) {
        pf->def_offs = (uint32_t*)malloc(n * sizeof *offs);
        if (!pf->def_offs)
            rt_fatal("nvn: out of memory (deferred op offsets, %u entries)", n);
        memcpy(pf->def_offs, offs, n * sizeof *offs);
    }
    pf->def_n = n;
    pf->def_valid = 1;
}

// Null means no list was stored and the caller has to walk the whole recording. When the list is
// empty the pointer merely has to be non-null; with n 0 it must not be read.
const uint32_t* cmd_copy_def_list(uint64_t handle, uint32_t* n)
{
    const copy_prefix* pf = nvn_prefix_of(handle);
    if (!pf->def_valid)
        return nullptr;
    *n = pf->def_n;
    return pf->def_offs ? pf->def_offs : (const uint32_t*)pf;  // non-null even when empty
}

// 0 is not resolved yet, 1 means the last resolution in place rewrote nothing, 2 that it rewrote
// ops. A claim reuses a copy marked 1 without cloning.
void cmd_copy_set_deferred(uint64_t handle, int rewrote) { nvn_prefix_of(handle)->deferred = rewrote ? 2 : 1; }

// Registers a copy under the 64 KiB page of lo, in that bucket alone, and makes its handle live
// for submissions.
void cmd_copy_add(int by_command, uint64_t lo, uint64_t hi, uint64_t handle)
{
    copy_prefix* pf = nvn_prefix_of(handle);
    plat_mutex_lock(&copy_lock);
    if (lo >= hi) {
        n_noctl++;
        noctl_bytes += pf->bytes;
    }
    pf->made_at = nsubmits.load();
    nvn_hmap64* m = index_of(by_command);
    copy_bucket* b = (copy_bucket*)nvn_hm64_get(m, lo >> 16);
    if (!b) {
        b = (copy_bucket*)calloc(1, sizeof *b);
        if (!b)
            rt_fatal("nvn: command copy index");
        nvn_hm64_put(m, lo >> 16, b);
        pages_n_of(by_command)->store(m->n, std::memory_order_relaxed);
    }
    if (b->n == b->cap) {
        uint32_t nc = b->cap ? b->cap * 2 : 8;
        cmd_copy* v = (cmd_copy*)realloc(b->v, nc * sizeof *v);
        if (!v)
            rt_fatal("nvn: command copy index");
        b->v = v, b->cap = nc;
    }
    b->v[b->n++] = {lo, hi, handle};
    nvn_hm64_put(&copy_live, handle, pf);
    ncopies++;
    copy_bytes += pf->bytes;
    copies_made++;
    if ((rt_trace & RT_TRACE_GFX) && copies_made % 20000 == 0)
        rt_log("nvn: recording copies: %llu made, %llu live, %.1f MiB, submit %llu", (unsigned long long)copies_made,
               (unsigned long long)ncopies, copy_bytes / 1048576.0, (unsigned long long)nsubmits.load());
    plat_mutex_unlock(&copy_lock);
}

// Drops the copies whose range overlaps [lo, hi). Two cheap checks come first, one without a lock
// and one under the shared lock, so that a release that finds nothing avoids the exclusive lock.
// It also sweeps zombies that have become due.
void cmd_copies_release(int by_command, uint64_t lo, uint64_t hi)
{
    if (lo >= hi)
        return;
    std::atomic<uint32_t>* pn = pages_n_of(by_command);
    // Read before the lock: if the replay advances meanwhile, the older count merely keeps copies
    // a little longer.
    uint64_t replayed = nvn_replayed_submits(), keep = copy_keep();
    if (pn->load(std::memory_order_relaxed) == 0) {
        if (z_count.load(std::memory_order_relaxed) == 0 ||
            !zombie_due(z_min_used.load(std::memory_order_relaxed), replayed, keep))
            return;
    } else {
        nvn_hmap64* m = index_of(by_command);
        bool hit = false;
        plat_mutex_lock_shared(&copy_lock);
        // hi is exclusive, hence hi - 1: the range 0x1FFF0 to 0x20000 touches page 1 and not page
        // 2.
        for (uint64_t pg = lo >> 16; pg <= (hi - 1) >> 16 && !hit; pg++) {
            const copy_bucket* b = (const copy_bucket*)nvn_hm64_get(m, pg);
            for (uint32_t i = 0; b && i < b->n && !hit; i++)
                hit = b->v[i].lo < hi && lo < b->v[i].hi;
        }
        bool due = nzombies && zombie_due(z_min_used_val, replayed, keep);
        plat_mutex_unlock_shared(&copy_lock);
        if (!hit && !due)
            return;
    }
    defer_list d;
    plat_mutex_lock(&copy_lock);
    // Swept and searched again, because the shared lock was dropped and another thread may have
    // changed the lists in between.
    if (nzombies && zombie_due(z_min_used_val, replayed, keep))
        zombie_sweep(replayed, keep, &d);
    nvn_hmap64* m = index_of(by_command);
    for (uint64_t pg = lo >> 16; pg <= (hi - 1) >> 16; pg++) {
        copy_bucket* b = (copy_bucket*)nvn_hm64_get(m, pg);
        if (!b)
            continue;
        for (uint32_t i = 0; i < b->n;) {
            cmd_copy e = b->v[i];
            if (!(e.lo < hi && lo < e.hi)) {
                i++;
                continue;
            }
            copy_prefix* pf = nvn_prefix_of(e.copy);
            nvn_hm64_del(&copy_live, e.copy);
            ncopies--;
            copy_bytes -= pf->bytes;
            pf->magic = 0;
            // A copy that was not submitted has used_at 0 and, with keep 0, is freed right here.
            if (still_read(pf->used_at, replayed, keep))
                zombie_add(pf);
            else
                copy_free_defer(pf, 1, replayed, &d);
            // The last entry fills the hole and is tested next, so i does not advance.
            b->v[i] = b->v[--b->n];
        }
        if (b->n == 0) {
            nvn_hm64_del(m, pg);
            d.release(b->v);
            d.release(b);
        }
    }
    pn->store(m->n, std::memory_order_relaxed);
    plat_mutex_unlock(&copy_lock);
    d.flush();
}

// Marks a live copy as used by submit now and returns its size in bytes. An unknown handle is
// fatal.
uint64_t cmd_copy_touch(uint64_t handle, uint64_t now, const char* what)
{
    plat_mutex_lock_shared(&copy_lock);
    copy_prefix* pf = (copy_prefix*)nvn_hm64_get(&copy_live, handle);
    if (!pf) {
        plat_mutex_unlock_shared(&copy_lock);
        rt_fatal("nvn: %s: command handle %#llx is not a live recording (released or never recorded)", what,
                 (unsigned long long)handle);
    }
    // The newest submit number wins. Touches run under the shared lock on
    // several threads at once: an inline reading the count before a concurrent
    // submit raised it must not lower that submit's mark, or the copy could be
    // freed while the replay of that submit still reads it.
    uint64_t cur = __atomic_load_n(&pf->used_at, __ATOMIC_RELAXED);
    while (cur < now &&
           !__atomic_compare_exchange_n(&pf->used_at, &cur, now, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    uint64_t n = pf->bytes;
    plat_mutex_unlock_shared(&copy_lock);
    return n;
}

// Gives the submission copies it may rewrite: out[i] is the handle itself or a private clone. now
// must come from cmd_submit_next, and the count of waiting zombies is logged at intervals.
void cmd_copies_claim_async(const uint64_t* handles, uint64_t* out, int n, uint64_t now)
{
    uint64_t replayed = nvn_replayed_submits(), keep = copy_keep();
    defer_list d;
    plat_mutex_lock(&copy_lock);
    if (nzombies && zombie_due(z_min_used_val, replayed, keep))
        zombie_sweep(replayed, keep, &d);
    for (int i = 0; i < n; i++) {
        copy_prefix* pf = (copy_prefix*)nvn_hm64_get(&copy_live, handles[i]);
        if (!pf) {
            plat_mutex_unlock(&copy_lock);
            d.flush();
            rt_fatal("nvn: QueueSubmitCommands: command handle %#llx is not a live recording (released or never "
                     "recorded)",
                     (unsigned long long)handles[i]);
        }
        out[i] = handles[i];
        // In place if this submission already claimed the copy, if its last use has been replayed,
        // or if resolving it rewrote nothing. With used_at 7 and now 9, a replay at 7 allows
        // reuse, while a replay at 5 leads to a clone because submit 7 may still be reading the
        // ops.
        if (pf->used_at == now || replayed >= pf->used_at || pf->deferred == 1) {
            pf->used_at = now;
            continue;
        }
        copy_prefix* cl = block_get(pf->bytes);
        if (!cl)
            rt_fatal("nvn: out of memory (recording clone, %zu bytes)", (size_t)(pf->bytes + 64));
        uint64_t cap = cl->cap;
        // This also copies the prefix, so the fields that belong to the block or to one owner are
        // put right below: cap must describe the new block, and a shared def_offs would be freed
        // twice.
        memcpy(cl, pf, sizeof *pf + pf->bytes);
        cl->cap = cap;
        cl->magic = 0;
        cl->used_at = now;
        cl->def_offs = nullptr;
        if (pf->def_valid && pf->def_n) {
            cl->def_offs = (uint32_t*)malloc(pf->def_n * sizeof(uint32_t));
            if (!cl->def_offs)
                rt_fatal("nvn: out of memory (recording clone def_offs, %u entries)", pf->def_n);
            memcpy(cl->def_offs, pf->def_offs, pf->def_n * sizeof(uint32_t));
        }
        // The clone is in no index, so it is a zombie from the start and goes once submit now has
        // been replayed. The original keeps its older used_at.
        zombie_add(cl);
        out[i] = (uint64_t)(cl + 1);
        n_clones++;
    }
    uint32_t waiting = nzombies;
    plat_mutex_unlock(&copy_lock);
    d.flush();
    if (now % 7200 == 0)
        rt_log("nvn: asynchronous replay at submit %llu: %llu recording clones so far, %u copies waiting for the "
               "replay",
               (unsigned long long)now, (unsigned long long)n_clones, waiting);
}

// Under the submit lock. The number is marked in flight before the count shows
// it, so a reader that sees the count also sees the mark.
uint64_t cmd_submit_next(void)
{
    uint64_t k = nsubmits.load() + 1;
    sub_inflight.store(k);
    nsubmits.store(k);
    return k;
}
void cmd_submit_handed(void) { sub_inflight.store(0); }

uint64_t nvn_replayed_submits(void)
{
    // The highest submit number whose copies nobody will read again. The replay's own count is
    // limited to just below a submission still being handed over or held back: a count of 12 with
    // 10 in flight and 8 held gives 7.
    GfxBackend* b = gfx_backend();
    uint64_t r;
    if (gfx_replay_async(b))
        r = b->replayed_submits ? b->replayed_submits() : 0;
    else
        r = sync_replayed.load(std::memory_order_acquire);
    // Read in this order: a submission is held (its floor set) before it stops
    // being in flight.
    uint64_t in = sub_inflight.load();
    uint64_t held = nvn_qorder_held_floor();
    if (in && r >= in)
        r = in - 1;
    if (held && r >= held)
        r = held - 1;
    return r;
}
uint64_t nvn_submit_count(void) { return nsubmits.load(); }

uint64_t nvn_sync_replayed(void) { return sync_replayed.load(std::memory_order_acquire); }
void nvn_sync_replayed_note(uint64_t now)
{
    // Raises the count to now and leaves a higher one alone, so notes that arrive out of order
    // cannot move it back.
    uint64_t cur = sync_replayed.load(std::memory_order_relaxed);
    while (cur < now && !sync_replayed.compare_exchange_weak(cur, now, std::memory_order_acq_rel)) {
    }
}

uint64_t nvn_copy_size(uint64_t handle) { return nvn_prefix_of(handle)->bytes; }

// Looks the handle up without touching its memory, so any value may be passed.
int nvn_handle_live(uint64_t handle)
{
    plat_mutex_lock_shared(&copy_lock);
    int live = nvn_hm64_get(&copy_live, handle) != nullptr;
    plat_mutex_unlock_shared(&copy_lock);
    return live;
}

uint64_t nvn_handle_bytes(uint64_t handle)
{
    plat_mutex_lock_shared(&copy_lock);
    const copy_prefix* pf = (const copy_prefix*)nvn_hm64_get(&copy_live, handle);
    uint64_t n = pf ? pf->bytes : 0;
    plat_mutex_unlock_shared(&copy_lock);
    return n;
}

void nvn_copy_counts(uint64_t* live, uint64_t* zomb, uint64_t* clones)
{
    plat_mutex_lock_shared(&copy_lock);
    *live = ncopies, *zomb = nzombies, *clones = n_clones;
    plat_mutex_unlock_shared(&copy_lock);
}

uint8_t* nvn_stream_alloc(size_t n)
{
    // The 16 extra bytes hold an 8-byte BEGIN before the returned pointer and an 8-byte END after
    // the ops, both written by nvn_stream_commit.
    copy_prefix* pf = block_get(n + 16);
    if (!pf)
        rt_fatal("nvn: out of memory (queue order stream, %zu bytes)", n);
    return (uint8_t*)(pf + 1) + 8;
}

// Completes a stream from nvn_stream_alloc and returns its handle; n must not exceed the allocated
// size. It becomes a zombie of the newest submit, so it is freed after that replay and needs no
// release.
uint64_t nvn_stream_commit(uint8_t* ops, size_t n)
{
    uint8_t* begin = ops - 8;
    copy_prefix* pf = (copy_prefix*)begin - 1;
    const op_hdr b{OP_BEGIN, 8}, e{OP_END, 8};
    memcpy(begin, &b, 8);
    memcpy(ops + n, &e, 8);
    uint64_t now = nsubmits.load();
    uint64_t cap = pf->cap;
    pf->magic = 0;
    pf->bytes = n + 16;
    pf->made_at = pf->used_at = now;
    pf->deferred = 1;
    pf->cap = cap;
    pf->def_offs = nullptr;
    pf->def_n = pf->def_valid = 0;
    plat_mutex_lock(&copy_lock);
    zombie_add(pf);
    plat_mutex_unlock(&copy_lock);
    return (uint64_t)begin;
}

// Says which freed copy an address fell into, searching the check ring. Without the check mode the
// ring is null and the answer is that none was found.
void nvn_copy_explain(uint64_t addr)
{
    uint64_t now = nsubmits.load(), rep = nvn_replayed_submits();
    plat_mutex_lock_shared(&copy_lock);
    for (int i = 0; chk && i < k_chk; i++) {
        const ChkEnt& e = chk[i];
        uint64_t lo = (uint64_t)e.pf, hi = lo + sizeof(copy_prefix) + e.bytes;
        if (e.pf && addr >= lo && addr < hi) {
            plat_mutex_unlock_shared(&copy_lock);
            rt_log("nvn: %p is %llu bytes into a command copy of %llu bytes freed by %s at submit %llu: last used by "
                   "submit %llu, the replay had done %llu then and %llu now",
                   (void*)addr, (unsigned long long)(addr - lo - sizeof(copy_prefix)), (unsigned long long)e.bytes,
                   e.who ? "a release with no use pending" : "the sweep of released copies",
                   (unsigned long long)e.at, (unsigned long long)e.used_at, (unsigned long long)e.replayed,
                   (unsigned long long)rep);
            return;
        }
    }
    plat_mutex_unlock_shared(&copy_lock);
    rt_log("nvn: %p is in no command copy freed lately (QELT_COPY_CHECK): submit %llu, the replay has done %llu",
           (void*)addr, (unsigned long long)now, (unsigned long long)rep);
}

// Writes a one-line summary and returns its length. The two locks are taken one after the other,
// so the copy and block figures may be from slightly different moments.
int nvn_cmd_census(char* out, int cap)
{
    plat_mutex_lock_shared(&copy_lock);
    uint64_t live = ncopies, lb = copy_bytes, made = copies_made, nz = nzombies, clones = n_clones, nn = n_noctl,
             nb = noctl_bytes, zb = 0;
    for (uint32_t i = 0; i < nzombies; i++)
        zb += zombies[i]->bytes;
    plat_mutex_unlock_shared(&copy_lock);
    plat_mutex_lock(&block_lock);
    uint64_t kb = nblocks, kbytes = block_bytes, hits = block_hits, bm = block_made;
    plat_mutex_unlock(&block_lock);
    uint64_t pins = cmd_pin_count();
    const double mib = 1048576.0;
    int n = snprintf(out, cap,
                     "recording copies %llu live %.1f MiB (%llu made), released and still read %llu %.1f MiB, clones "
                     "made %llu, texture pins %llu (%.1f MiB), made with no memory to release them by %llu %.1f MiB, "
                     "large blocks kept for reuse %llu %.1f MiB (%llu reused, %llu made; QELT_COPY_CACHE)",
                     (unsigned long long)live, lb / mib, (unsigned long long)made, (unsigned long long)nz, zb / mib,
                     (unsigned long long)clones, (unsigned long long)pins, pins * 128 / mib, (unsigned long long)nn,
                     nb / mib, (unsigned long long)kb, kbytes / mib, (unsigned long long)hits, (unsigned long long)bm);
    if (n < 0)
        return 0;
    // snprintf returns the untruncated length: 250 characters into a buffer of 100 are reported as
    // 99.
    return n < cap ? n : cap - 1;
}

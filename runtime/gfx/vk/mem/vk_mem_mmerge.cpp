// The GPU merge of mirror write-backs. The ranges a submission writes into
// mirrors are noted as jobs; at the submission's start a compute pass copies
// each job's mirror words into base space, at its end a second one stores into
// the pool's own buffer only the bytes where the mirror now differs from that
// base, so CPU bytes the GPU left alone survive. Pools the shaders cannot
// reach (the 513th of a submission, one over maxStorageBufferRange) and jobs
// without base space are copied whole.
//
// Locks: mm_lock (shared for the quick test of a note, exclusive for every
// change; the submitting thread holds it for prologue, end and early merges),
// spare_lock (the spare chunks and descriptor pools; taken inside mm_lock and
// alone by the completion thread), tq_lock (timing slots, alone).
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "mirror_base_spv.h"
#include "mirror_merge_spv.h"
#include "vk_mem_internal.h"

// When set, this function replaces the exec hook in early_final and gets the same fence, range and
// op position. Its nonzero answer means the range may be merged and read early.
int (*mmerge_final_seam)(uint64_t fence, uint64_t lo, uint64_t hi, uint64_t ops);

namespace {

// The kinds index kStd, spare and nspare, so their values must stay 0 to 2 and match the order of
// those arrays.
constexpr int KIND_BASE = 0, KIND_TABLE = 1, KIND_DTABLE = 2;
// Chunk sizes by kind: 8 MiB for bases, 256 KiB for each of the two table kinds. A request above
// its size gets a chunk of its own, and such a chunk is destroyed on release instead of being kept
// as a spare.
constexpr uint64_t kStd[3] = {8ull << 20, 256ull << 10, 256ull << 10};
// kMaxPools and kMaxBase repeat the array sizes of the shader bindings (512 for bindings 0, 2 and
// 3, 32 for binding 1), so they must change together with counts in setup and with the shaders.
// kPieces limits the cuts of one note in the unsorted search.
constexpr int kMaxPools = 512, kMaxBase = 32, kPieces = 64;
constexpr int kSetsPerPool = 16;
// Adds up to 1570 descriptors, the full size of one set. setup refuses a device whose limits are
// below it, and dpool_new reserves it 16 times, 25120 descriptors per pool.
constexpr uint32_t kDescPerSet = 512 + 32 + 512 + 512 + 1 + 1;
constexpr uint32_t kBlockWords = 2048, kMaxGroups = 1024;

// used is the bump offset of the next free byte. map is set for host tables; the device kinds are
// created without a request for mapping.
struct MChunk {
    VkBuffer buf;
    VmaAllocation alloc;
    uint8_t* map;
    uint64_t size, used;
};
// Space is handed out from the last chunk and is not given back piece by piece; the whole arena is
// released at once. c may move when it grows, so callers keep chunk indexes or buffer handles, not
// MChunk pointers.
struct MArena {
    MChunk* c;
    int n, cap;
};
// One base copy. src, dst and w0 count 32-bit words, where w0 is the number of words in the
// entries before it. pc holds the base chunk index in its upper 16 bits and the pool index in its
// lower 16.
struct MCopy {
    uint32_t src, dst, w0, pc;
};
// One merge job. Unlike MCopy, lo, hi and boff are bytes here, since a job may start or end inside
// a word; w0 still counts words.
struct MEntry {
    uint32_t lo, hi, boff, w0, pc;
};
static_assert(sizeof(MCopy) == 16 && sizeof(MEntry) == 20, "table entries as the shaders read them");
// Everything one submission needs on the GPU, owned until its fence completes. bp and bwords run
// in parallel and hold the nbp base copies not yet recorded. pools holds borrowed records that
// set_write reads again at the prologue, so they must outlive that call.
struct MSub {
    MArena base, table, dtable;
    VkDescriptorPool* dp;
    int ndp, cdp;
    PoolRec** pools;
    int np, cpools;
    MCopy* bp;
    uint32_t* bwords;
    int nbp, cbp, cbw;
    uint32_t id;
    uint64_t fence;
};
// A half-open byte range [lo, hi) relative to the pool's import_lo. ci is the base chunk, or -1
// for a job that is copied whole. next links the jobs of one pool, newest first. early is 0, 2
// while mmerge_early is still deciding, and 1 once merged.
struct MJob {
    PoolRec* r;
    uint64_t lo, hi, boff;
    int ci, next, early;
};
// A table placed twice: map, ti and toff locate the host copy that is filled, dbuf and doff the
// device copy that the shader reads.
struct MTable {
    void* map;
    int ti;
    uint64_t toff;
    VkBuffer dbuf;
    uint64_t doff, size;
};
struct TqCb {
    int slot, kind;
};

VkCtx* g_c;
PlatMutex mm_lock, spare_lock, tq_lock;
// cur collects notes. ended is a submission that has passed mmerge_end but still has base copies
// to record, which the next mmerge_prologue does. Both change under the exclusive mm_lock.
MSub *cur, *ended;
// Wraps past 0, so a pool whose mm_sub is 0 does not match a live submission.
uint32_t next_id = 1;
MJob* jobs;
int njobs, cjobs;
// Job indexes ordered by pool address and then by lo, kept up to date only while sorted_now is
// set.
int *srt, nsrt, csrt;
int sorted_now;
int *order, corder;
// Scratch for note_locked: the parts of the noted range that still lack a job.
uint64_t *gap_lo, *gap_hi;
int cgap_lo, cgap_hi;
// The number of jobs there were at the last prologue. Jobs below this index have their bases
// recorded even if later ones are still pending.
int mm_based;
// Base copies not yet recorded, summed over cur and ended.
int npending;
MChunk spare[3][8];
int nspare[3];
VkDescriptorPool dspare[8];
int ndspare;
VkBufferCopy* regions;
int cregions;
VkDescriptorBufferInfo* dinfo;
int cdinfo;

// Plain integers changed through atomic_ref, because mmerge_log takes them without mm_lock and
// s_notes is raised before the lock is taken.
uint64_t s_notes, s_jobs, s_bytes, s_base_bytes, s_fallback, s_dispatches, s_early_jobs, s_early_pages;
std::atomic<int64_t> s_changed, s_kept;

VkDescriptorSetLayout dsl;
VkPipelineLayout layout;
VkPipeline pipe_merge, pipe_base;
VkBuffer cbuf;
VmaAllocation calloc_;
uint8_t* cmap;
int inited, mmerge_mode, mmerge_all, census_on, sorted_mode;
std::atomic<int> ready;
uint64_t max_range, align_ = 4;
int said_unrecorded;
std::atomic<int> n_inside_log;
std::atomic<int> n_after_log;

VkQueryPool tq_pool;
// One flag per slot. Slot s owns queries 2s and 2s+1, which is why the pool has 256 queries for
// 128 slots.
uint8_t tq_busy[128];
std::atomic<int64_t> tq_ns[3], tq_n[3];
// -1 until the first mmerge_time_begin, then 0 for off or 1 for a working query pool.
int tq_on = -1;

uint64_t add_u(uint64_t* v, uint64_t d) { return std::atomic_ref(*v).fetch_add(d, std::memory_order_relaxed) + d; }
uint64_t take_u(uint64_t* v) { return std::atomic_ref(*v).exchange(0, std::memory_order_relaxed); }
int64_t take_i(std::atomic<int64_t>* v) { return v->exchange(0, std::memory_order_relaxed); }

int early_final(uint64_t fence, uint64_t lo, uint64_t hi, uint64_t ops)
{
    return mmerge_final_seam ? mmerge_final_seam(fence, lo, hi, ops) : vk_mem_hooks().exec.early_final(fence, lo, hi, ops);
}

// ---- Command helpers -------------------------------------------------------------------

// ---- Chunks and arenas -----------------------------------------------------------------
int chunk_make(int kind, uint64_t size, MChunk* out)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    VmaAllocationCreateInfo ai{};
    // The host table is written by the CPU and read by a copy, so it needs mapping but no storage
    // usage. The other kinds stay in device memory, where the shaders use them.
    if (kind == KIND_TABLE) {
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    } else {
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                   (kind == KIND_BASE ? (VkBufferUsageFlags)VK_BUFFER_USAGE_TRANSFER_SRC_BIT : 0u);
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    }
    VmaAllocationInfo info{};
    MChunk c{};
    if (vmaCreateBuffer(g_c->vma, &bi, &ai, &c.buf, &c.alloc, &info) != VK_SUCCESS)
        return 0;
    c.map = (uint8_t*)info.pMappedData;
    c.size = size;
    *out = c;
    return 1;
}

void chunk_free(const MChunk* c)
{
    if (c->buf)
        vmaDestroyBuffer(g_c->vma, c->buf, c->alloc);
}

// Places size bytes (aligned) in the arena; -1 when the arena already has
// maxn chunks and the last is full, or a new chunk could not be made.
int arena_alloc(MArena* a, int kind, uint64_t size, uint64_t align, int maxn, uint64_t* off)
{
    if (a->n) {
        MChunk* c = &a->c[a->n - 1];
        // Rounds up by division, so align need not be a power of two: with used 20 and align 16
        // the result is (20 + 15) / 16 * 16 = 32.
        uint64_t o = (c->used + align - 1) / align * align;
        if (o + size <= c->size) {
            c->used = o + size;
            *off = o;
            return a->n - 1;
        }
    }
    // maxn 0 means no limit. A full last chunk is not returned to later, even if a smaller request
    // would still fit there.
    if (maxn && a->n >= maxn)
        return -1;
    MChunk c{};
    int have = 0;
    // Spares have exactly the standard size, so a larger request must not take one.
    if (size <= kStd[kind]) {
        plat_mutex_lock(&spare_lock);
        if (nspare[kind]) {
            c = spare[kind][--nspare[kind]];
            have = 1;
        }
        plat_mutex_unlock(&spare_lock);
    }
    // Made outside spare_lock, so a slow allocation does not hold up the completion thread.
    if (!have && !chunk_make(kind, std::max(kStd[kind], size), &c))
        return -1;
    mem_grow(&a->c, &a->cap, a->n + 1, "mirror merge");
    c.used = size;
    a->c[a->n] = c;
    *off = 0;
    return a->n++;
}

void arena_release(MArena* a, int kind)
{
    for (int i = 0; i < a->n; i++) {
        MChunk* c = &a->c[i];
        int kept = 0;
        // Only standard chunks can serve any later request of their kind, and at most 8 of them
        // are kept per kind. The completion thread runs this too, hence the lock around the shared
        // array.
        if (c->size == kStd[kind]) {
            plat_mutex_lock(&spare_lock);
            if (nspare[kind] < 8) {
                c->used = 0;
                spare[kind][nspare[kind]++] = *c;
                kept = 1;
            }
            plat_mutex_unlock(&spare_lock);
        }
        if (!kept)
            chunk_free(c);
    }
    free(a->c);
    *a = MArena{};
}

// Frees a merge submission whose GPU work is done (or never ran).
void msub_free(MSub* m)
{
    arena_release(&m->base, KIND_BASE);
    arena_release(&m->table, KIND_TABLE);
    arena_release(&m->dtable, KIND_DTABLE);
    for (int i = 0; i < m->ndp; i++) {
        int kept = 0;
        // Resetting returns every set of the pool at once, so a spare taken by dpool_new starts
        // empty. It is valid only because the GPU is done with those sets.
        vkResetDescriptorPool(g_c->device, m->dp[i], 0);
        plat_mutex_lock(&spare_lock);
        if (ndspare < 8) {
            dspare[ndspare++] = m->dp[i];
            kept = 1;
        }
        plat_mutex_unlock(&spare_lock);
        if (!kept)
            vkDestroyDescriptorPool(g_c->device, m->dp[i], nullptr);
    }
    free(m->dp);
    free(m->pools);
    free(m->bp);
    free(m->bwords);
    free(m);
}

// Completion callback: the submission of the merge submission is done.
void give_back(void* p) { msub_free((MSub*)p); }

// Ownership passes to the completion queue, so m->fence must be set first and m must not be used
// afterwards unless the caller knows the fence is still open.
void hand_back(MSub* m) { vk_completion_add(m->fence, give_back, m); }

int place_table(MSub* m, uint64_t bytes, MTable* t)
{
    // Reserves the same number of bytes in both arenas. If the second reservation fails, the first
    // simply stays used until the arena is released.
    uint64_t toff = 0, doff = 0;
    int ti = arena_alloc(&m->table, KIND_TABLE, bytes, 16, 0, &toff);
    if (ti < 0)
        return 0;
    // The device table is bound at doff, which Vulkan requires to be a multiple of
    // minStorageBufferOffsetAlignment; align_ carries that. The host side is just a copy source.
    int di = arena_alloc(&m->dtable, KIND_DTABLE, bytes, align_, 0, &doff);
    if (di < 0)
        return 0;
    t->map = m->table.c[ti].map + toff;
    t->ti = ti;
    t->toff = toff;
    t->dbuf = m->dtable.c[di].buf;
    t->doff = doff;
    t->size = bytes;
    return 1;
}

// The host table is filled: flush it, copy it to the device table and make
// it visible to the shaders.
void table_upload(VkCommandBuffer cb, MSub* m, const MTable* t)
{
    // Needed when the host memory is not coherent; on coherent memory VMA skips it. The entries
    // must be complete before this call.
    vmaFlushAllocation(g_c->vma, m->table.c[t->ti].alloc, t->toff, t->size);
    VkBufferCopy r{t->toff, t->doff, t->size};
    rc_vkCmdCopyBuffer(cb, m->table.c[t->ti].buf, t->dbuf, 1, &r);
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
}

VkDescriptorPool dpool_new(void)
{
    VkDescriptorPool p = VK_NULL_HANDLE;
    plat_mutex_lock(&spare_lock);
    if (ndspare)
        p = dspare[--ndspare];
    plat_mutex_unlock(&spare_lock);
    if (p)
        return p;
    // Sized for 16 sets with every binding full, so the count of sets runs out before the
    // descriptors do, whatever the sets really use.
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerPool * kDescPerSet};
    VkDescriptorPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    ci.maxSets = kSetsPerPool;
    ci.poolSizeCount = 1;
    ci.pPoolSizes = &ps;
    if (vkCreateDescriptorPool(g_c->device, &ci, nullptr, &p) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return p;
}

VkDescriptorSet set_alloc(MSub* m)
{
    // Tries the newest pool first. If there is none or it is full, a pool is added and the second
    // round allocates from it; a failure there ends in a null handle, which the callers treat as
    // fatal.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (m->ndp) {
            VkDescriptorSetAllocateInfo ai{};
            ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            ai.descriptorPool = m->dp[m->ndp - 1];
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = &dsl;
            VkDescriptorSet s = VK_NULL_HANDLE;
            if (vkAllocateDescriptorSets(g_c->device, &ai, &s) == VK_SUCCESS)
                return s;
        }
        VkDescriptorPool p = dpool_new();
        if (!p)
            return VK_NULL_HANDLE;
        mem_grow(&m->dp, &m->cdp, m->ndp + 1, "mirror merge");
        m->dp[m->ndp++] = p;
    }
    return VK_NULL_HANDLE;
}

// Writes the set's bindings: 0 the mirrors, 1 the base chunks, 5 the table,
// and with all set 2 and 3 the pools' buffers and 4 the census slot.
void set_write(VkDescriptorSet s, MSub* m, const MTable* t, int all, uint32_t slot)
{
    // The room must be made before the first add, since each write keeps a pointer into dinfo and
    // a later growth could move the array under it. The count is an upper bound: bindings 2 and 3
    // share their entries.
    int need = m->np * (all ? 3 : 1) + m->base.n + 2;
    mem_grow(&dinfo, &cdinfo, need, "mirror merge");
    VkWriteDescriptorSet w[6];
    int nw = 0, k = 0;
    auto add = [&](uint32_t binding, int first, int count) {
        // Vulkan does not allow a write of zero descriptors. The binding can stay empty because
        // the layout marks it as partially bound.
        if (!count)
            return;
        VkWriteDescriptorSet x{};
        x.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        x.dstSet = s;
        x.dstBinding = binding;
        x.descriptorCount = (uint32_t)count;
        x.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        x.pBufferInfo = dinfo + first;
        w[nw++] = x;
    };
    int at = k;
    // The array position here is the pool's mm_idx, which the table entries carry in the low half
    // of pc, so the order of m->pools must not change once jobs exist.
    for (int i = 0; i < m->np; i++)
        dinfo[k++] = VkDescriptorBufferInfo{m->pools[i]->mbuf, 0, m->pools[i]->import_hi - m->pools[i]->import_lo};
    add(0, at, m->np);
    at = k;
    for (int i = 0; i < m->base.n; i++)
        dinfo[k++] = VkDescriptorBufferInfo{m->base.c[i].buf, 0, std::min(m->base.c[i].size, max_range)};
    add(1, at, m->base.n);
    if (all) {
        at = k;
        for (int i = 0; i < m->np; i++)
            dinfo[k++] = VkDescriptorBufferInfo{m->pools[i]->buf, 0, m->pools[i]->import_hi - m->pools[i]->import_lo};
        // Both bindings get the same buffers, so the pool's own bytes are reachable through two
        // bindings of the shader.
        add(2, at, m->np);
        add(3, at, m->np);
        at = k;
        // Census slots lie 256 bytes apart, the largest offset alignment Vulkan lets a device ask
        // for, and hold two 32-bit counters.
        dinfo[k++] = VkDescriptorBufferInfo{cbuf, (VkDeviceSize)slot * 256, 8};
        add(4, at, 1);
    }
    at = k;
    dinfo[k++] = VkDescriptorBufferInfo{t->dbuf, t->doff, t->size};
    add(5, at, 1);
    vkUpdateDescriptorSets(g_c->device, (uint32_t)nw, w, 0, nullptr);
}

uint32_t groups_for(uint64_t words)
{
    // One group per started block of 2048 words: 1 word gives 1 group, 2049 words give 2. From
    // 1024 blocks (8 MiB) on the number of groups stays at 1024, while dispatch still passes the
    // full word count to the shader.
    uint64_t g = (words + kBlockWords - 1) / kBlockWords;
    return (uint32_t)std::min<uint64_t>(g, kMaxGroups);
}

void dispatch(VkCommandBuffer cb, VkPipeline pipe, VkDescriptorSet s, uint32_t n, uint32_t words, uint32_t census)
{
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    rc_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &s, 0, nullptr);
    // Three words, matching the 12-byte push constant range in setup: table entries, total words,
    // census switch.
    uint32_t pc[3] = {n, words, census};
    rc_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    rc_vkCmdDispatch(cb, groups_for(words), 1, 1);
}

// ---- Jobs --------------------------------------------------------------------------------
bool job_less(int a, int b)
{
    // Takes indexes into jobs, so a job must be stored there before it is compared. The pool
    // address serves merely to group the jobs of one pool.
    const MJob& x = jobs[a];
    const MJob& y = jobs[b];
    if (x.r != y.r)
        return (uintptr_t)x.r < (uintptr_t)y.r;
    return x.lo < y.lo;
}

// The first position of the sorted index whose job is of r and ends after lo
// (or the first job of a later pool).
int srt_first(const PoolRec* r, uint64_t lo)
{
    // Binary search on hi although the index is ordered by lo. This works because the sorted
    // search makes jobs only from uncovered parts: the jobs of a pool do not overlap, and so their
    // ends rise with their starts.
    int a = 0, b = nsrt;
    while (a < b) {
        int m = (a + b) / 2;
        const MJob& j = jobs[srt[m]];
        if ((uintptr_t)j.r < (uintptr_t)r || (j.r == r && j.hi <= lo))
            a = m + 1;
        else
            b = m;
    }
    return a;
}

// Shared lock held: 1 when jobs of r already cover [lo, hi) and none of them
// was merged early.
int covered_quick(PoolRec* r, uint64_t lo, uint64_t hi)
{
    // mm_hit is the job last added for this pool, a cheap first guess for repeated writes. The
    // caller must have checked that r->mm_sub is the current id, as otherwise the index belongs to
    // an earlier submission.
    int h = r->mm_hit;
    if (h >= 0 && h < njobs && jobs[h].r == r && !jobs[h].early && jobs[h].lo <= lo && hi <= jobs[h].hi)
        return 1;
    // Without the index a 0 means just "not known"; note_locked then does the full search.
    if (!sorted_now)
        return 0;
    // Walks touching jobs: with [0,100) and [100,200), a query of [50,150) moves at from 50 to 100
    // to 200 and succeeds. A hole shows up as a job that starts after at.
    uint64_t at = lo;
    for (int p = srt_first(r, lo); p < nsrt && at < hi; p++) {
        const MJob& j = jobs[srt[p]];
        if (j.r != r || j.lo > at || j.early)
            return 0;
        at = j.hi;
    }
    return at >= hi;
}

void early_clash(const PoolRec* r, uint64_t lo, uint64_t hi, const MJob& j)
{
    uint64_t b = r->import_lo;
    uint64_t fence = vk_mem_hooks().exec.recording_fence(), ops = vk_mem_hooks().exec.op_pos();
    // Tells a write that covers the whole early job from one that touches only part of it. Each
    // case has its own limit of 40 log lines, and the counters are not reset at shutdown.
    if (lo <= j.lo && j.hi <= hi) {
        if (n_after_log.fetch_add(1, std::memory_order_relaxed) < 40)
            rt_log("mem: mirror merge: a write into %#llx-%#llx after its part's write-back (job %#llx-%#llx), fence "
                   "%llu op %llu",
                   (unsigned long long)(b + lo), (unsigned long long)(b + hi), (unsigned long long)(b + j.lo),
                   (unsigned long long)(b + j.hi), (unsigned long long)fence, (unsigned long long)ops);
    } else if (n_inside_log.fetch_add(1, std::memory_order_relaxed) < 40) {
        rt_log("mem: mirror merge: a write into %#llx-%#llx inside a job merged at its part, fence %llu op %llu",
               (unsigned long long)(b + lo), (unsigned long long)(b + hi), (unsigned long long)fence,
               (unsigned long long)ops);
    }
}

void job_add(PoolRec* r, uint64_t lo, uint64_t hi)
{
    // Starts as a fallback job (ci -1) and goes to the front of the pool's list. cur must exist
    // and r must already belong to it, which note_locked sees to.
    MJob j{r, lo, hi, 0, -1, r->mm_head, 0};
    if (r->mm_idx >= 0) {
        // Bases hold whole words, so the range is widened: lo 5 and hi 11 give lo4 4 and (11 + 3 -
        // 4) & ~3 = 8 bytes, the words at 4 and 8.
        uint64_t lo4 = lo & ~3ull;
        uint64_t bytes = (hi + 3 - lo4) & ~3ull;
        uint64_t off = 0;
        // At most 32 base chunks, the size of binding 1. When they are used up, or memory is, the
        // job keeps ci -1 and its range is copied whole at the end.
        int ci = arena_alloc(&cur->base, KIND_BASE, bytes, 4, kMaxBase, &off);
        if (ci >= 0) {
            j.ci = ci;
            j.boff = off;
            mem_grow(&cur->bp, &cur->cbp, cur->nbp + 1, "mirror merge");
            mem_grow(&cur->bwords, &cur->cbw, cur->nbp + 1, "mirror merge");
            // Chunk 2 and pool 5, for example, give 0x20005. The first word w0 stays 0 here, as
            // record_bases fills it in when the batch is known.
            uint32_t pc = (uint32_t)ci << 16 | (uint32_t)r->mm_idx;
            cur->bp[cur->nbp] = MCopy{(uint32_t)(lo4 / 4), (uint32_t)(off / 4), 0, pc};
            cur->bwords[cur->nbp] = (uint32_t)(bytes / 4);
            cur->nbp++;
            npending++;
            add_u(&s_base_bytes, bytes);
        }
    }
    if (j.ci < 0)
        add_u(&s_fallback, 1);
    mem_grow(&jobs, &cjobs, njobs + 1, "mirror merge");
    int idx = njobs++;
    jobs[idx] = j;
    // The job is already in jobs at this point, which job_less relies on. Inserting in place keeps
    // the index usable for the very next note.
    if (sorted_now) {
        mem_grow(&srt, &csrt, nsrt + 1, "mirror merge");
        int p = (int)(std::lower_bound(srt, srt + nsrt, idx, job_less) - srt);
        memmove(srt + p + 1, srt + p, (size_t)(nsrt - p) * sizeof *srt);
        srt[p] = idx;
        nsrt++;
    }
    r->mm_head = idx;
    r->mm_hit = idx;
}

int gap_push(int n, uint64_t lo, uint64_t hi)
{
    mem_grow(&gap_lo, &cgap_lo, n + 1, "mirror merge");
    mem_grow(&gap_hi, &cgap_hi, n + 1, "mirror merge");
    gap_lo[n] = lo;
    gap_hi[n] = hi;
    return n + 1;
}

// Exclusive lock held: the parts of [lo, hi) that no job of r covers become jobs.
void note_locked(PoolRec* r, uint64_t lo, uint64_t hi)
{
    if (!cur) {
        cur = (MSub*)calloc(1, sizeof *cur);
        if (!cur)
            rt_fatal("vk: out of memory (mirror merge)");
        cur->id = next_id++;
        if (!next_id)
            next_id = 1;
        // Read once per submission. If the choice changed between two notes, srt would lack some
        // of the jobs and the searches would miss them.
        sorted_now = rt_knob_now(sorted_mode);
    }
    // The first note of a pool in this submission drops its links into the previous job list. The
    // pool then gets a descriptor index, or keeps -1, which sends its jobs down the whole-copy
    // path.
    if (r->mm_sub != cur->id) {
        r->mm_sub = cur->id;
        r->mm_head = -1;
        r->mm_hit = -1;
        r->mm_idx = -1;
        if (r->import_hi - r->import_lo <= max_range && cur->np < kMaxPools) {
            mem_grow(&cur->pools, &cur->cpools, cur->np + 1, "mirror merge");
            r->mm_idx = cur->np;
            cur->pools[cur->np++] = r;
        }
    } else if (covered_quick(r, lo, hi)) {
        // Tested again under the exclusive lock, because another thread may have noted the same
        // range since the shared test in mmerge_note.
        return;
    }
    int ng = 0;
    if (sorted_now) {
        // at marks the end of what is covered so far. For [0,100) with jobs [20,30) and [50,60)
        // the gaps are [0,20), [30,50) and [60,100).
        uint64_t at = lo;
        for (int p = srt_first(r, lo); p < nsrt && at < hi; p++) {
            const MJob& j = jobs[srt[p]];
            if (j.r != r || j.lo >= hi)
                break;
            if (j.early)
                early_clash(r, lo, hi, j);
            if (j.lo > at)
                ng = gap_push(ng, at, j.lo);
            at = std::max(at, j.hi);
        }
        if (at < hi)
            ng = gap_push(ng, at, hi);
    } else {
        // Starts from the whole range and subtracts one job of the pool after another, stopping
        // early once no piece is left.
        ng = gap_push(0, lo, hi);
        for (int k = r->mm_head; k >= 0 && ng; k = jobs[k].next) {
            const MJob& j = jobs[k];
            if (j.early && j.lo < hi && lo < j.hi)
                early_clash(r, lo, hi, j);
            for (int i = 0; i < ng; i++) {
                if (j.hi <= gap_lo[i] || gap_hi[i] <= j.lo)
                    continue;
                int left = gap_lo[i] < j.lo, right = j.hi < gap_hi[i];
                if (left && right) {
                    if (ng == kPieces)
                        continue;   // no room to cut: the piece stays whole
                    // The right part is pushed before the left one is shortened, since it still
                    // needs the old gap_hi[i].
                    ng = gap_push(ng, j.hi, gap_hi[i]);
                    gap_hi[i] = j.lo;
                } else if (left) {
                    gap_hi[i] = j.lo;
                } else if (right) {
                    gap_lo[i] = j.hi;
                } else {
                    // A fully covered piece is replaced by the last one, and i steps back so that
                    // the moved piece is tested against this job as well.
                    gap_lo[i] = gap_lo[--ng];
                    gap_hi[i] = gap_hi[ng];
                    i--;
                }
            }
        }
    }
    // Jobs are added after the search, since job_add shifts srt and may move jobs, which the loops
    // above are reading.
    for (int i = 0; i < ng; i++)
        job_add(r, gap_lo[i], gap_hi[i]);
}

// Records the pending base copies of m; the number of commands.
int record_bases(VkCommandBuffer cb, MSub* m, uint64_t fence)
{
    if (!m->nbp)
        return 0;
    // Timing needs a fence to read the result at, so fence 0 turns it off. The call takes tq_lock
    // while mm_lock is held; code holding tq_lock must therefore not ask for mm_lock.
    int slot = fence ? mmerge_time_begin(cb) : -1;
    uint32_t w = 0;
    for (int i = 0; i < m->nbp; i++) {
        // Running sum of the words: copies of 2, 5 and 1 words get w0 0, 2 and 7, and the dispatch
        // covers 8 words in all.
        m->bp[i].w0 = w;
        w += m->bwords[i];
    }
    MTable t{};
    // There is no way back at this point: the jobs already carry a base chunk, and a merge against
    // a base that was not filled would compare with arbitrary bytes.
    if (!place_table(m, (uint64_t)m->nbp * sizeof(MCopy), &t))
        rt_fatal("vk: the mirror merge could not record its bases (QELT_MIRROR_MERGE=0 avoids it)");
    memcpy(t.map, m->bp, (size_t)m->nbp * sizeof(MCopy));
    table_upload(cb, m, &t);
    VkDescriptorSet s = set_alloc(m);
    if (!s)
        rt_fatal("vk: the mirror merge could not record its bases (QELT_MIRROR_MERGE=0 avoids it)");
    set_write(s, m, &t, 0, 0);
    dispatch(cb, pipe_base, s, (uint32_t)m->nbp, w, 0);
    if (slot >= 0)
        mmerge_time_end(cb, slot, fence, 2);
    // Clearing nbp marks the bases as recorded; mmerge_end and mmerge_early both decide by it. The
    // returned 3 stands for the table copy, its barrier and the dispatch.
    npending -= m->nbp;
    m->nbp = 0;
    return 3;
}

// Records one merge dispatch over the jobs idx[0..n).
int merge_jobs(VkCommandBuffer cb, MSub* m, const int* idx, int n, uint32_t slot, int census)
{
    if (!n)
        return 0;
    MTable t{};
    if (!place_table(m, (uint64_t)n * sizeof(MEntry), &t))
        rt_fatal("vk: the mirror merge could not record its merges (QELT_MIRROR_MERGE=0 avoids it)");
    MEntry* e = (MEntry*)t.map;
    uint32_t w = 0;
    for (int i = 0; i < n; i++) {
        const MJob& j = jobs[idx[i]];
        // The casts to 32 bits hold because just pools within maxStorageBufferRange, itself a
        // 32-bit limit, get an mm_idx. The jobs passed in must have ci >= 0, or pc would name a
        // wrong chunk.
        MEntry x{(uint32_t)j.lo, (uint32_t)j.hi, (uint32_t)j.boff, w, (uint32_t)j.ci << 16 | (uint32_t)j.r->mm_idx};
        memcpy(e + i, &x, sizeof x);
        // Counts the words the range touches, partial ones included: lo 5 and hi 11 give 10 / 4 -
        // 5 / 4 + 1 = 2, the same words job_add reserved as base.
        w += (uint32_t)((j.hi - 1) / 4 - j.lo / 4 + 1);
    }
    table_upload(cb, m, &t);
    VkDescriptorSet s = set_alloc(m);
    if (!s)
        rt_fatal("vk: the mirror merge could not record its merges (QELT_MIRROR_MERGE=0 avoids it)");
    set_write(s, m, &t, 1, slot);
    dispatch(cb, pipe_merge, s, (uint32_t)n, w, census ? 1u : 0u);
    add_u(&s_dispatches, 1);
    return 3;
}

void census_cb(void* p)
{
    uint32_t slot = (uint32_t)(uintptr_t)p;
    // Makes the GPU's counts visible to the CPU on memory that is not coherent. The counters are
    // then zeroed and flushed, as the slot comes round again after 64 submissions.
    vmaInvalidateAllocation(g_c->vma, calloc_, (VkDeviceSize)slot * 256, 8);
    uint32_t* v = (uint32_t*)(cmap + (size_t)slot * 256);
    s_changed.fetch_add((int64_t)v[0], std::memory_order_relaxed);
    s_kept.fetch_add((int64_t)v[1], std::memory_order_relaxed);
    v[0] = v[1] = 0;
    vmaFlushAllocation(g_c->vma, calloc_, (VkDeviceSize)slot * 256, 8);
}

void tq_cb(void* p)
{
    TqCb* t = (TqCb*)p;
    uint64_t ts[2] = {0, 0};
    // Asks without waiting. A result that is not available, or whose end is not after its start,
    // is left out of the averages; timestampPeriod turns ticks into nanoseconds.
    if (vkGetQueryPoolResults(g_c->device, tq_pool, (uint32_t)t->slot * 2, 2, sizeof ts, ts, sizeof ts[0],
                              VK_QUERY_RESULT_64_BIT) == VK_SUCCESS &&
        ts[1] > ts[0]) {
        tq_ns[t->kind].fetch_add((int64_t)((double)(ts[1] - ts[0]) * g_c->props.limits.timestampPeriod),
                                 std::memory_order_relaxed);
        tq_n[t->kind].fetch_add(1, std::memory_order_relaxed);
    }
    // The slot becomes free only now, after its queries were read; an earlier release would let a
    // new measurement reset them.
    plat_mutex_lock(&tq_lock);
    tq_busy[t->slot] = 0;
    plat_mutex_unlock(&tq_lock);
    free(t);
}

void destroy_objects(void)
{
    // Also cleans up after a setup that stopped halfway, so each handle is tested, and it is set
    // to null to make a second call harmless.
    VkDevice d = g_c->device;
    if (pipe_merge)
        vkDestroyPipeline(d, pipe_merge, nullptr);
    if (pipe_base)
        vkDestroyPipeline(d, pipe_base, nullptr);
    if (layout)
        vkDestroyPipelineLayout(d, layout, nullptr);
    if (dsl)
        vkDestroyDescriptorSetLayout(d, dsl, nullptr);
    if (cbuf)
        vmaDestroyBuffer(g_c->vma, cbuf, calloc_);
    pipe_merge = pipe_base = VK_NULL_HANDLE;
    layout = VK_NULL_HANDLE;
    dsl = VK_NULL_HANDLE;
    cbuf = VK_NULL_HANDLE;
    calloc_ = VK_NULL_HANDLE;
    cmap = nullptr;
}

// The set-up's objects; null on success, else the reason.
const char* setup(VkCtx* c)
{
    // Returns at the first failure and leaves what was made so far to destroy_objects, which
    // mmerge_init calls.
    if (!c->has_8bit_storage)
        return "no storageBuffer8BitAccess";
    if (!c->has_ssbo_nonuniform)
        return "no non-uniform storage buffer indexing or partially bound descriptors";
    if (c->props.limits.maxPerStageDescriptorStorageBuffers < kDescPerSet ||
        c->props.limits.maxDescriptorSetStorageBuffers < kDescPerSet)
        return "too few storage buffer descriptors per set";
    // Must add up to kDescPerSet and agree with kMaxPools and kMaxBase.
    static const uint32_t counts[6] = {512, 32, 512, 512, 1, 1};
    VkDescriptorSetLayoutBinding b[6];
    VkDescriptorBindingFlags bf[6];
    for (int i = 0; i < 6; i++) {
        b[i] = VkDescriptorSetLayoutBinding{};
        b[i].binding = (uint32_t)i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b[i].descriptorCount = counts[i];
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        // The sets fill just the first entries of the arrays, and the base pass leaves bindings 2,
        // 3 and 4 out altogether. Without this flag the unwritten descriptors would make such a
        // set invalid to use.
        bf[i] = VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO;
    fi.bindingCount = 6;
    fi.pBindingFlags = bf;
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.pNext = &fi;
    li.bindingCount = 6;
    li.pBindings = b;
    if (vkCreateDescriptorSetLayout(c->device, &li, nullptr, &dsl) != VK_SUCCESS)
        return "its descriptor set layout could not be made";
    VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 12};
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &dsl;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &pr;
    if (vkCreatePipelineLayout(c->device, &pli, nullptr, &layout) != VK_SUCCESS)
        return "its descriptor set layout could not be made";
    pipe_merge = vk_compute_pipeline(g_c->device, layout, mirror_merge_spv, sizeof mirror_merge_spv);
    pipe_base = vk_compute_pipeline(g_c->device, layout, mirror_base_spv, sizeof mirror_base_spv);
    if (!pipe_merge || !pipe_base)
        return "its pipelines could not be made";
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Room for 64 slots of 256 bytes, which is what the mask of 63 in mmerge_end selects from.
    bi.size = 16384;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &cbuf, &calloc_, &info) != VK_SUCCESS || !info.pMappedData)
        return "no census buffer";
    cmap = (uint8_t*)info.pMappedData;
    memset(cmap, 0, 16384);
    vmaFlushAllocation(c->vma, calloc_, 0, VK_WHOLE_SIZE);
    return nullptr;
}

void log_reset(void)
{
    take_u(&s_notes);
    take_u(&s_jobs);
    take_u(&s_bytes);
    take_u(&s_base_bytes);
    take_u(&s_fallback);
    take_u(&s_dispatches);
    take_u(&s_early_jobs);
    take_u(&s_early_pages);
    take_i(&s_changed);
    take_i(&s_kept);
    for (int k = 0; k < 3; k++) {
        take_i(&tq_ns[k]);
        take_i(&tq_n[k]);
    }
}

}   // namespace

void mmerge_init(VkCtx* c)
{
    if (inited)
        return;
    // Set before the outcome is known, so a failed or disabled set-up is not tried again until
    // mmerge_shutdown clears it.
    inited = 1;
    g_c = c;
    const VkMemKnobs& k = vk_mem_knobs();
    mmerge_mode = k.mirror_merge;
    if (!mmerge_mode) {
        rt_log("mem: mirror write-backs copy whole ranges (QELT_MIRROR_MERGE=0)");
        return;
    }
    const char* why = setup(c);
    if (why) {
        destroy_objects();
        rt_log("mem: mirror write-backs copy whole ranges: the merge by bytes is off (%s)", why);
        return;
    }
    max_range = c->props.limits.maxStorageBufferRange;
    align_ = std::max<uint64_t>(4, c->props.limits.minStorageBufferOffsetAlignment);
    mmerge_all = k.mirror_merge_all;
    census_on = k.mirror_merge_census;
    sorted_mode = k.mmerge_sorted;
    rt_log("mem: mirror write-backs of %s merged on the GPU: only what the GPU changed reaches the pool "
           "(QELT_MIRROR_MERGE%s)%s",
           mmerge_all ? "every pool (QELT_MIRROR_MERGE_ALL)" : "pools without a shadow",
           mmerge_mode == 2 ? "=ab" : mmerge_mode == 3 ? "=ba" : "", census_on ? ", with the census" : "");
    log_reset();
    // Stored last and with release order: a thread that sees ready in mmerge_note also sees
    // max_range, align_ and the pipelines.
    ready.store(1, std::memory_order_release);
}

// The knob is asked at each call, so the answer can change while the module stays set up.
// mmerge_note tests only ready, leaving this choice to its callers.
int mmerge_ready(void) { return ready.load(std::memory_order_acquire) && rt_knob_now(mmerge_mode); }

int mmerge_all_pools(void) { return mmerge_all; }

void mmerge_note(PoolRec* r, uint64_t off, uint64_t size)
{
    if (!r || !ready.load(std::memory_order_acquire))
        return;
    uint64_t lim = r->import_hi - r->import_lo;
    if (off >= lim || !size)
        return;
    // Compares with the room left instead of adding first, so a huge size cannot overflow. With
    // lim 100, off 90 and size 50 the range ends at 100.
    uint64_t hi = size > lim - off ? lim : off + size;
    add_u(&s_notes, 1);
    plat_mutex_lock_shared(&mm_lock);
    // The id test must come before covered_quick, whose hint is meaningful for the current
    // submission alone. Repeated writes to a covered range end here without the exclusive lock.
    int done = cur && r->mm_sub == cur->id && covered_quick(r, off, hi);
    plat_mutex_unlock_shared(&mm_lock);
    if (done)
        return;
    plat_mutex_lock(&mm_lock);
    note_locked(r, off, hi);
    plat_mutex_unlock(&mm_lock);
}

int mmerge_pending(void)
{
    plat_mutex_lock_shared(&mm_lock);
    int n = npending;
    plat_mutex_unlock_shared(&mm_lock);
    return n;
}

int mmerge_prologue(VkCommandBuffer cb, int after_uploads)
{
    plat_mutex_lock(&mm_lock);
    int n = 0;
    MSub* e = ended;
    ended = nullptr;
    if (e) {
        // Its own submission's prologue as a rule; should a later one record
        // them, the tables and sets live until that one is done too.
        e->fence = std::max(e->fence, vk_sync_issued() + 1);
        n += record_bases(cb, e, e->fence);
        hand_back(e);
    }
    // Jobs of the submission still being noted get their bases here too. They stay in cur, and
    // later notes add new pending copies for a later prologue.
    if (cur)
        n += record_bases(cb, cur, vk_mem_hooks().exec.recording_fence());
    // Besides making the bases visible, this holds back later commands until the base pass has
    // read the mirrors; otherwise their writes could end up in the base and look unchanged at the
    // merge.
    if (n)
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, after_uploads ? VK_ACCESS_2_MEMORY_READ_BIT : 0);
    // Every job known now has its base recorded, which is what lets mmerge_early accept it.
    mm_based = njobs;
    plat_mutex_unlock(&mm_lock);
    // Adds one for the barrier.
    return n ? n + 1 : 0;
}

int mmerge_end(VkCommandBuffer cb, uint64_t fence, uint64_t* bytes)
{
    plat_mutex_lock(&mm_lock);
    // No prologue came between two ends. The open base copies are dropped from the pending count
    // and the submission is released, with one log line until the next shutdown.
    if (ended) {
        if (!said_unrecorded++)
            rt_log("mem: mirror merge: a submission's last bases were never recorded");
        npending -= ended->nbp;
        ended->nbp = 0;
        hand_back(ended);
        ended = nullptr;
    }
    MSub* m = cur;
    if (!m) {
        plat_mutex_unlock(&mm_lock);
        return 0;
    }
    int n = 0;
    mem_grow(&order, &corder, njobs + 1, "mirror merge");
    int no = 0;
    if (sorted_now) {
        // The index already has the order job_less gives. It is copied because the loop below
        // compacts order in place.
        memcpy(order, srt, (size_t)nsrt * sizeof *order);
        no = nsrt;
    } else {
        for (int i = 0; i < njobs; i++)
            order[no++] = i;
        std::sort(order, order + no, job_less);
    }
    // Makes everything the submission wrote into the mirrors visible to both ways of writing back,
    // the plain copy and the merge shader.
    if (no) {
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                              VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT |
                                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        n++;
    }
    // Pool by pool: fallback jobs become one copy, the rest join the merge
    // (compacted to the front of order).
    int nm = 0;
    uint64_t total = 0, njob = 0;
    for (int i = 0; i < no;) {
        PoolRec* r = jobs[order[i]].r;
        int nr = 0;
        for (; i < no && jobs[order[i]].r == r; i++) {
            const MJob& j = jobs[order[i]];
            if (j.early)
                continue;
            njob++;
            total += j.hi - j.lo;
            if (j.ci < 0) {
                mem_grow(&regions, &cregions, nr + 1, "mirror merge");
                regions[nr++] = VkBufferCopy{j.lo, j.lo, j.hi - j.lo};
            } else {
                // nm cannot pass i, so this overwrites only entries that have been read already.
                order[nm++] = order[i];
            }
        }
        if (nr) {
            // Source and destination offsets are equal, since the mirror and the pool's buffer are
            // both addressed from import_lo.
            rc_vkCmdCopyBuffer(cb, r->mbuf, r->buf, (uint32_t)nr, regions);
            n++;
        }
    }
    uint32_t slot = m->id & 63;
    n += merge_jobs(cb, m, order, nm, slot, census_on);
    add_u(&s_jobs, njob);
    add_u(&s_bytes, total);
    // Added to the caller's value, not stored over it. Jobs merged early are not part of the sum.
    if (bytes)
        *bytes += total;
    if (no) {
        vk_mem_hooks().exec.draw_forget();
        if (census_on && nm)
            vk_completion_add(fence, census_cb, (void*)(uintptr_t)slot);
        // The host stage is included so that the CPU can read the merged bytes once the fence has
        // completed.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                              VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        n++;
    }
    // The list is emptied without touching the pools. Their old mm_head and mm_hit are ignored
    // from now on, because the next submission has another id.
    njobs = 0;
    nsrt = 0;
    mm_based = 0;
    cur = nullptr;
    m->fence = fence;
    // The merge recorded above already refers to base space that is still unfilled, so m waits in
    // ended for the prologue that records those copies. Releasing it here would lose them.
    if (m->nbp)
        ended = m;
    else
        hand_back(m);
    plat_mutex_unlock(&mm_lock);
    return n;
}

int mmerge_early(VkCommandBuffer cb, uint64_t* pages, int n, uint64_t fence, uint64_t ops)
{
    plat_mutex_lock(&mm_lock);
    int k = 0;
    if (!cur) {
        // With no submission there are no jobs to merge, and the hook alone decides. The accepted
        // pages are moved to the front of the caller's array and counted in the result.
        for (int i = 0; i < n; i++)
            if (early_final(fence, pages[i], pages[i] + 4096, ops))
                pages[k++] = pages[i];
        plat_mutex_unlock(&mm_lock);
        return k;
    }
    // With no open base copies every job qualifies; otherwise just those from before the last
    // prologue do.
    int based = cur->nbp ? mm_based : njobs;
    mem_grow(&order, &corder, njobs + 1, "mirror merge");
    int nc = 0;
    for (int i = 0; i < n; i++) {
        uint64_t p = pages[i];
        if (!early_final(fence, p, p + 4096, ops))
            continue;
        int start = nc, ok = 1;
        for (int j = 0; j < njobs && ok; j++) {
            MJob& J = jobs[j];
            // Already in the pool's buffer. A job marked 2 goes on to the tests instead, because
            // an earlier page of this call chose it and this page may need it too.
            if (J.early == 1)
                continue;
            uint64_t glo = J.r->import_lo + J.lo, ghi = J.r->import_lo + J.hi;
            if (ghi <= p || p + 4096 <= glo)
                continue;
            // One unsuitable job rejects the page: its base is not recorded yet, it has no base at
            // all, or some of its range may still be written. The whole job must be final, even
            // the part outside the page, as it is merged as a unit.
            if (j >= based || J.ci < 0 || !early_final(fence, glo, ghi, ops)) {
                ok = 0;
            } else if (!J.early) {
                // The mark keeps a job that spans two pages from entering order twice, which also
                // bounds order by njobs.
                J.early = 2;
                order[nc++] = j;
            }
        }
        if (!ok) {
            // Undoes just the marks this page set. Jobs chosen by earlier accepted pages lie
            // before start and stay.
            for (int c = start; c < nc; c++)
                jobs[order[c]].early = 0;
            nc = start;
            continue;
        }
        pages[k++] = p;
    }
    if (nc) {
        // From here on mmerge_end skips these jobs, and covered_quick no longer counts them as
        // cover.
        for (int c = 0; c < nc; c++)
            jobs[order[c]].early = 1;
        std::sort(order, order + nc, job_less);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                              VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT |
                                  VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        // The census is off for early merges, so slot 0 is bound but its counts are not requested.
        merge_jobs(cb, cur, order, nc, 0, 0);
        vk_mem_hooks().exec.draw_forget();
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                              VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_HOST_READ_BIT | VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
        add_u(&s_early_jobs, (uint64_t)nc);
    }
    add_u(&s_early_pages, (uint64_t)k);
    plat_mutex_unlock(&mm_lock);
    return k;
}

int mmerge_time_begin(VkCommandBuffer cb)
{
    if (!g_c)
        return -1;
    plat_mutex_lock(&tq_lock);
    // The query pool is made at the first call. If the knob is off or the creation fails, tq_on
    // stays 0 and later calls do not try again.
    if (tq_on < 0) {
        tq_on = 0;
        if (vk_mem_knobs().mirror_merge_time) {
            VkQueryPoolCreateInfo qi{};
            qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
            qi.queryCount = 256;
            if (vkCreateQueryPool(g_c->device, &qi, nullptr, &tq_pool) == VK_SUCCESS) {
                tq_on = 1;
                rt_log("mem: QELT_MIRROR_MERGE_TIME: GPU time of the mirror write-backs and the merges' bases");
            }
        }
    }
    // With all 128 slots in flight the measurement is dropped instead of waiting; mmerge_time_end
    // accepts the -1.
    int slot = -1;
    if (tq_on)
        for (int i = 0; i < 128 && slot < 0; i++)
            if (!tq_busy[i]) {
                tq_busy[i] = 1;
                slot = i;
            }
    plat_mutex_unlock(&tq_lock);
    if (slot < 0)
        return -1;
    // Vulkan requires a query to be reset before it is written again, and both queries of the slot
    // are reset here, ahead of the first timestamp.
    rc_vkCmdResetQueryPool(cb, tq_pool, (uint32_t)slot * 2, 2);
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, tq_pool, (uint32_t)slot * 2);
    return slot;
}

void mmerge_time_end(VkCommandBuffer cb, int slot, uint64_t fence, int kind)
{
    if (slot < 0)
        return;
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, tq_pool, (uint32_t)slot * 2 + 1);
    TqCb* t = (TqCb*)malloc(sizeof *t);
    if (!t)
        rt_fatal("vk: out of memory (mirror merge)");
    t->slot = slot;
    // Indexes the three-entry time arrays in tq_cb, so an unknown kind is counted as 0, the whole
    // copy.
    t->kind = kind < 0 || kind > 2 ? 0 : kind;
    vk_completion_add(fence, tq_cb, t);
}

void mmerge_log(char* out, size_t n, double frames)
{
    if (!n)
        return;
    out[0] = 0;
    // Below one frame the totals are shown as they are, which also avoids a division by zero.
    double f = frames < 1 ? 1 : frames;
    size_t at = 0;
    auto put = [&](const char* fmt, auto... a) {
        if (at < n) {
            // snprintf returns the length it wanted to write, so at can go past n after a cut. The
            // test above then stops further output.
            int w = snprintf(out + at, n - at, fmt, a...);
            if (w > 0)
                at += (size_t)w;
        }
    };
    if (ready.load(std::memory_order_acquire)) {
        put("; merged write-back: %.1f jobs in %.1f dispatches from %.1f notes, %.3f MiB, bases %.3f MiB, %.1f copied "
            "whole",
            take_u(&s_jobs) / f, take_u(&s_dispatches) / f, take_u(&s_notes) / f, take_u(&s_bytes) / f / 1048576.0,
            take_u(&s_base_bytes) / f / 1048576.0, take_u(&s_fallback) / f);
        // Both are taken even when nothing is printed, so that no count is carried over into the
        // next report.
        uint64_t ej = take_u(&s_early_jobs), ep = take_u(&s_early_pages);
        if (ej)
            put(", at a part %.2f jobs for %.2f pages read early (QELT_EARLY_PART)", ej / f, ep / f);
        int64_t ch = take_i(&s_changed), kept = take_i(&s_kept);
        if (census_on)
            put(", census: GPU changed %.3f MiB, CPU bytes kept %.1f KiB (QELT_MIRROR_MERGE_CENSUS)",
                ch / f / 1048576.0, kept / f / 1024.0);
    }
    if (tq_on > 0) {
        static const char* names[3] = {"whole copy", "merge", "bases"};
        put("; GPU time: ");
        for (int k = 0; k < 3; k++)
            put("%s%s %.3f ms a frame (%lld)", k ? ", " : "", names[k], take_i(&tq_ns[k]) / f / 1e6,
                (long long)take_i(&tq_n[k]));
    }
}

void mmerge_shutdown(VkCtx* c)
{
    if (!inited)
        return;
    // A null context keeps the one from mmerge_init.
    g_c = c ? c : g_c;
    plat_mutex_lock(&mm_lock);
    // Freed directly, without waiting for a fence, so the caller must have made sure the GPU is
    // done with them. This must come before the spares are emptied, because msub_free puts chunks
    // and descriptor pools back there.
    if (cur)
        msub_free(cur);
    if (ended)
        msub_free(ended);
    cur = ended = nullptr;
    njobs = nsrt = mm_based = npending = 0;
    free(jobs);
    free(srt);
    free(order);
    free(gap_lo);
    free(gap_hi);
    free(regions);
    free(dinfo);
    jobs = nullptr;
    srt = order = nullptr;
    gap_lo = gap_hi = nullptr;
    regions = nullptr;
    dinfo = nullptr;
    cjobs = csrt = corder = cgap_lo = cgap_hi = cregions = cdinfo = 0;
    plat_mutex_lock(&spare_lock);
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < nspare[k]; i++)
            chunk_free(&spare[k][i]);
        nspare[k] = 0;
    }
    for (int i = 0; i < ndspare; i++)
        vkDestroyDescriptorPool(g_c->device, dspare[i], nullptr);
    ndspare = 0;
    plat_mutex_unlock(&spare_lock);
    if (g_c->device)
        destroy_objects();
    plat_mutex_lock(&tq_lock);
    if (tq_pool)
        vkDestroyQueryPool(g_c->device, tq_pool, nullptr);
    tq_pool = VK_NULL_HANDLE;
    // Lets the next mmerge_time_begin read the knob again and make a new query pool.
    tq_on = -1;
    memset(tq_busy, 0, sizeof tq_busy);
    plat_mutex_unlock(&tq_lock);
    ready.store(0, std::memory_order_release);
    // Allows a later mmerge_init to set everything up again.
    inited = 0;
    said_unrecorded = 0;
    log_reset();
    plat_mutex_unlock(&mm_lock);
}

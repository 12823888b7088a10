// Tile slots of sparse images: one Vulkan sparse block of device memory per
// (guest physical page, block inside the NVN tile, format), so pages that map
// the same physical memory bind the same slot. Slots come in blocks of 256
// within a budget; changed image blocks are bound with one vkQueueBindSparse
// per flush, ordered against submissions by a timeline semaphore; dead slots
// are freed only once the GPU is done with them; capture dumps and loads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_sparse_int.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

using namespace vksp;

// The digits are read one by one, so signs, spaces and suffixes such as "12M" give 0, and *mib is
// written on success alone.
int vk_sparse_mib_parse(const char* v, uint64_t* mib)
{
    if (!v || !*v)
        return -1;
    uint64_t x = 0;
    for (const char* p = v; *p; p++) {
        // The bound is tested before the next digit is added, so the largest result is 10 * 2^40 -
        // 1. Shifted left by 20 in budget() that is still below 2^64, so the byte count can't
        // wrap.
        if (*p < '0' || *p > '9' || x >= (1ull << 40))
            return 0;
        x = x * 10 + (uint64_t)(*p - '0');
    }
    *mib = x;
    return 1;
}

// Each run is grown greedily from its first entry, and candidates are compared with that entry
// plus the run length, not with their neighbour. With merge 0 every run is 1. Indices 10, 11, 12
// at columns 2, 3, 4 of a level 4 blocks wide give runs 2 and 1, as 2 + 2 reaches bx.
uint32_t vk_sparse_runs(const VkSparseRunIn* in, uint32_t n, int merge, uint32_t* runs)
{
    uint32_t nr = 0;
    for (uint32_t k = 0; k < n;) {
        uint32_t run = 1;
        if (merge)
            while (k + run < n) {
                const VkSparseRunIn& a = in[k];
                const VkSparseRunIn& b = in[k + run];
                if (b.index != a.index + run || b.level != a.level || a.col + run >= a.bx)
                    break;
                // Two unbound entries join whatever their slot numbers are. One bound and one
                // unbound entry differ in blk and end the run. Bound entries need the same block
                // and consecutive slots, because the run becomes one bind with one memory offset.
                if (a.blk || b.blk)
                    if (a.blk != b.blk || b.slot != a.slot + run)
                        break;
                run++;
            }
        runs[nr++] = run;
        k += run;
    }
    return nr;
}

namespace {

// Null texels means fill with zeros. Otherwise texels is a heap copy of size bytes that the queue
// owns until fills_drain or the shutdown frees it.
struct SlotFill {
    VkBuffer buf;
    VkDeviceSize off, size;
    void* texels;
};

// Content of a slot from a capture, kept until the run ends.
struct CapContent {
    uint64_t n;   // the bytes follow
    const uint8_t* data() const { return (const uint8_t*)(this + 1); }
    uint8_t* data() { return (uint8_t*)(this + 1); }
};

// A cursor over slots reserved in b for one row of Vulkan blocks (sy) inside one row of tiles
// (ty). Pages are walked tile by tile, which mixes the block rows; with a reserved range [next,
// end) for each row, horizontal neighbours still get consecutive slots and their binds can merge.
struct Lane {
    SparseImg* s;
    uint32_t layer, l, ty, sy;
    SlotBlock* b;
    uint32_t next, end;
};

SlotBlock* blocks;
// Finds the live slot of a SlotKey. A slot with no references stays in here until slot_reap
// removes it, so it can be picked up again.
nvn_hmap slots = {nullptr, nullptr, 16, 0, 0, "sparse slot"};
nvn_hmap cap_pending = {nullptr, nullptr, 16, 0, 0, "sparse capture"};
SlotFill* fills;
uint32_t nfills, cfills;
// Slots whose last reference went away, waiting for vk_sparse_order to tie them to a fence. Each
// entry accounts for one count in the slot's reaps, and a slot can be listed more than once.
Slot** dying;
uint32_t ndying, cdying;
Lane lanes[8];
uint32_t lane_at;

// order_tl is the timeline of the ordered mode, bind_sem the binary semaphore of the other mode.
// Both are made on first use.
VkSemaphore order_tl, bind_sem;
// order_val is the newest timeline value given out to be signalled, bind_val the one signalled by
// the newest bind, so bind_val <= order_val.
uint64_t order_val, bind_val;
// Set when a bind has signalled bind_sem and no submission has been given the semaphore to wait on
// yet.
int binary_pending;

int64_t n_slots, n_blocks, n_failed, n_over, n_free_vma, n_free_pool, n_binds, n_written, n_flushes;
// Copies of the newest flush's figures, kept atomic so that last_flush and vk_sparse_last_bind_log
// can read them without sp_lock.
std::atomic<int64_t> last_bind_n{0}, last_bind_slots{0}, last_bind_blocks{0}, last_bind_binds{0};
std::atomic<uint64_t> last_bind_ns{0};
double bind_ms_total;

// -1 means not decided yet, 0 no limit.
int64_t budget_mib = -1;
int nobuf_logged, sysmem_logged, pool_logged;
uint32_t fail_pairs[8][2];
int nfail_pairs;

// Set on the thread inside vk_sparse_dump, so that vk_sparse_binds_now returns at once when called
// from that thread.
thread_local int sp_dumping;

// Makes room for need entries by doubling from 256: a need of 257 gives 512. Old entries are kept,
// new ones are not zeroed, and pointers into the array are invalid afterwards.
template <class T> void grow(T** p, uint32_t* cap, uint32_t need)
{
    if (need <= *cap)
        return;
    uint32_t c = *cap ? *cap : 256;
    while (c < need)
        c *= 2;
    T* q = (T*)realloc(*p, (size_t)c * sizeof(T));
    if (!q)
        rt_fatal("vk: out of memory (sparse)");
    *p = q;
    *cap = c;
}

// SPARSE_MERGE: on or off by the A/B block of the moment.
int merge_on(void) { return rt_knob_now(vk_tex_knobs().sparse_merge); }

// The tile-slot budget in bytes (all ones: no limit).
uint64_t budget(VkDeviceSize)
{
    // The decision is kept until settings_reset or the shutdown puts -1 back, so the log line
    // appears once for each decision.
    if (budget_mib < 0) {
        const char* v = vk_tex_knobs().sparse_mib;
        uint64_t mib = 0;
        int r = vk_sparse_mib_parse(v, &mib);
        if (r == 1) {
            rt_log("vk: sparse: tile slots up to %llu MiB (QELT_SPARSE_MIB%s; 0 lifts it)", (unsigned long long)mib, "");
        } else {
            if (r == 0)
                rt_log("vk: sparse: QELT_SPARSE_MIB=%s is not a whole number of MiB: default used", v);
            VkCtx* c = vk_ctx();
            if (c) {
                // The default is derived from the largest single device-local heap, not from the
                // sum of the heaps.
                uint64_t heap = 0;
                for (uint32_t i = 0; i < c->mem_props.memoryHeapCount; i++)
                    if ((c->mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
                        c->mem_props.memoryHeaps[i].size > heap)
                        heap = c->mem_props.memoryHeaps[i].size;
                mib = vk_default_sparse_mib(c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                                            c->props.vendorID == 0x1002, heap >> 20, c->mem_cap_mib);
            } else {
                mib = vk_default_sparse_mib(0, 1, 0, 0);
            }
            rt_log("vk: sparse: tile slots up to %llu MiB (QELT_SPARSE_MIB%s; 0 lifts it)", (unsigned long long)mib,
                   r == 0 ? " invalid, from the GPU" : " unset, from the GPU");
        }
        budget_mib = (int64_t)mib;
    }
    // A limit of 0 becomes all ones, so the comparisons in make_slot need no special case.
    return budget_mib ? (uint64_t)budget_mib << 20 : ~0ull;
}

// Takes ownership of texels. Nothing is recorded here: the entry waits for fills_drain, and
// entries are recorded in the order they were queued.
void queue_fill(VkBuffer buf, VkDeviceSize off, VkDeviceSize size, void* texels)
{
    grow(&fills, &cfills, nfills + 1);
    fills[nfills++] = {buf, off, size, texels};
}

// Thins out repeated log lines: true for counts 1, 2, 4, 8 and so on, false for zero and negative
// ones.
int pow2(int64_t n) { return n > 0 && !(n & (n - 1)); }

// Logs each pair of type masks once and stops after eight different pairs, since a full device
// would otherwise repeat the line for every tile.
void block_fail_log(VkResult r, VkDeviceSize bytes, uint32_t buf_types, uint32_t img_types)
{
    for (int i = 0; i < nfail_pairs; i++)
        if (fail_pairs[i][0] == buf_types && fail_pairs[i][1] == img_types)
            return;
    if (nfail_pairs >= 8)
        return;
    fail_pairs[nfail_pairs][0] = buf_types;
    fail_pairs[nfail_pairs][1] = img_types;
    nfail_pairs++;
    rt_log("vk: sparse: tile block of %llu KiB failed (%d): buffer types %#x, image types %#x, both %#x",
           (unsigned long long)(bytes >> 10), (int)r, buf_types, img_types, buf_types & img_types);
}

// A new block of 256 slots for images like s; null on failure (counted).
SlotBlock* new_block(SparseImg* s)
{
    VkCtx* c = vk_ctx();
    SlotBlock* b = (SlotBlock*)calloc(1, sizeof(SlotBlock));
    if (!b)
        rt_fatal("vk: out of memory (sparse block)");
    // With 64 KiB slots a block is 256 * 64 KiB = 16 MiB.
    VkDeviceSize bytes = kSlotsPerBlock * s->slot_size;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = bytes;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The buffer spans the whole block and exists for transfers into and out of the slots. The
    // images bind the device memory under it directly, so a block can work without a buffer.
    VkResult r = vkCreateBuffer(c->device, &bi, nullptr, &b->buf);
    uint32_t buf_types = 0;
    VmaAllocation a = nullptr;
    if (r == VK_SUCCESS) {
        VkMemoryRequirements br;
        vkGetBufferMemoryRequirements(c->device, b->buf, &br);
        buf_types = br.memoryTypeBits;
        VkMemoryRequirements mr{};
        mr.size = bytes;
        // Slots are addressed as base plus idx * slot_size, so the base has to be aligned to a
        // whole slot for each of them to be a valid sparse bind offset.
        mr.alignment = br.alignment > s->slot_size ? br.alignment : s->slot_size;
        mr.memoryTypeBits = s->type_bits & br.memoryTypeBits;
        int nb = vk_tex_knobs().sparse_no_buffer;
        // No memory type suits both the buffer and the images, or the knob asks for no buffer: the
        // images win. b->buf stays null from here on, and the other methods test it before they
        // fill, copy or dump a slot.
        if (!mr.memoryTypeBits || nb) {
            vk_tex_hooks().exec.destroy_note((uint64_t)b->buf);
            vkDestroyBuffer(c->device, b->buf, nullptr);
            b->buf = VK_NULL_HANDLE;
            mr.memoryTypeBits = s->type_bits;
            mr.alignment = s->slot_size;
            if (!nobuf_logged++)
                rt_log("vk: sparse: tile blocks without a buffer (buffer types %#x, image types %#x%s): slots not "
                       "zero-filled",
                       buf_types, s->type_bits, nb ? ", QELT_SPARSE_NO_BUFFER" : "");
        }
        // Starts as a failure so that the loop below allocates when the free-space attempts are
        // switched off.
        r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        if (vk_tex_knobs().sparse_free) {
            VmaAllocationCreateInfo ac{};
            // This flag makes VMA use space in memory it already holds and fail rather than
            // allocate more from the device.
            ac.flags = VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT;
            ac.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            r = vmaAllocateMemory(c->vma, &mr, &ac, &a, nullptr);
            if (r == VK_SUCCESS) {
                n_free_vma++;
            } else {
                uint32_t type = 0;
                VmaPool pool = vk_tex_pool_handle(&type);
                // The pool has a single memory type, so it is tried only if that type is among the
                // permitted ones.
                if (pool && ((mr.memoryTypeBits >> type) & 1)) {
                    VmaAllocationCreateInfo pc{};
                    pc.flags = VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT;
                    pc.pool = pool;
                    r = vmaAllocateMemory(c->vma, &mr, &pc, &a, nullptr);
                    if (r == VK_SUCCESS) {
                        n_free_pool++;
                        if (!pool_logged++)
                            rt_log("vk: sparse: tile blocks in the texture pool's free space (QELT_SPARSE_FREE=0: "
                                   "not)");
                        VmaAllocationInfo ai;
                        vmaGetAllocationInfo(c->vma, a, &ai);
                        b->held = ai.deviceMemory;
                        // Holds the pool memory this block now sits in. The hold is given back
                        // when the block is undone below or in slots_shutdown_locked, so b->held
                        // must stay set until then.
                        vk_mem_prio_hold(b->held, 1);
                    }
                }
            }
        }
        // Round 0 uses the types chosen above. A second round happens only after the buffer was
        // dropped at the end of round 0, which widens the types to all that the images accept.
        for (int round = 0; round < 2 && r != VK_SUCCESS; round++) {
            VmaAllocationCreateInfo ac{};
            ac.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            r = vmaAllocateMemory(c->vma, &mr, &ac, &a, nullptr);
            if (r != VK_SUCCESS) {
                VmaAllocationCreateInfo ac2{};
                // Device-local is now a preference, so this may land in host memory, which is
                // slower but keeps the tile resident.
                ac2.preferredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
                r = vmaAllocateMemory(c->vma, &mr, &ac2, &a, nullptr);
                if (r == VK_SUCCESS) {
                    if (!n_host_blocks)
                        rt_log("vk: sparse: memory outside the GPU's own (device-local full or too small)");
                    n_host_blocks++;
                }
            }
            // Only with QELT_SPARSE_SYSMEM=1, and only when the buffer narrowed the types.
            if (r == VK_SUCCESS || round || !b->buf || !vk_tex_knobs().sparse_sysmem ||
                (s->type_bits & ~buf_types) == 0)
                break;
            if (!sysmem_logged++)
                rt_log("vk: sparse: tile block without a buffer: buffer and image types meet only in %#x, full (image "
                       "types %#x): slots not zero-filled",
                       s->type_bits & buf_types, s->type_bits);
            vk_tex_hooks().exec.destroy_note((uint64_t)b->buf);
            vkDestroyBuffer(c->device, b->buf, nullptr);
            b->buf = VK_NULL_HANDLE;
            mr.memoryTypeBits = s->type_bits;
            mr.alignment = s->slot_size;
        }
    }
    // A failed buffer bind is turned into an error here so that the allocation and the buffer are
    // both undone below.
    if (r == VK_SUCCESS && b->buf && vmaBindBufferMemory(c->vma, a, b->buf) != VK_SUCCESS)
        r = VK_ERROR_UNKNOWN;
    else if (r != VK_SUCCESS)
        block_fail_log(r, bytes, buf_types, s->type_bits);
    // Undoes whatever was made so far; each step tests its own handle, as the failure can come
    // from any of the stages above.
    if (r != VK_SUCCESS) {
        if (b->held)
            vk_mem_prio_hold(b->held, 0);
        if (a)
            vmaFreeMemory(c->vma, a);
        if (b->buf) {
            vk_tex_hooks().exec.destroy_note((uint64_t)b->buf);
            vkDestroyBuffer(c->device, b->buf, nullptr);
        }
        free(b);
        return nullptr;
    }
    VmaAllocationInfo ai;
    vmaGetAllocationInfo(c->vma, a, &ai);
    b->alloc = a;
    // Sparse binds take a raw memory handle and offset, so the place of the allocation inside its
    // VkDeviceMemory is kept as mem and base.
    b->mem = ai.deviceMemory;
    b->base = ai.offset;
    b->slot_size = s->slot_size;
    b->type_bits = s->type_bits;
    n_blocks++;
    // Put at the head, so the searches in make_slot see the newest block first. Blocks stay in the
    // list until the shutdown, which keeps the pointers held by slots and lanes valid.
    b->next = blocks;
    blocks = b;
    // Recorded after sp_lock is released (fills_drain): a flush of the upload
    // batch takes its lock, then the queue lock, then sp_lock.
    if (b->buf)
        queue_fill(b->buf, 0, bytes, nullptr);
    return b;
}

void slot_failed(void)
{
    n_failed++;
    if (n_failed <= 8 || pow2(n_failed))
        rt_log("vk: sparse: no memory for a tile slot (%lld failed, %lld slots live; blocks made in free space: VMA's "
               "%lld, the texture pool's %lld)",
               (long long)n_failed, (long long)n_slots, (long long)n_free_vma, (long long)n_free_pool);
}

// Blocks are shared between images only when slot size and memory type mask are equal, which makes
// any slot of the block bindable to the image.
int serves(const SlotBlock* b, const SparseImg* s) { return b->type_bits == s->type_bits && b->slot_size == s->slot_size; }

// The lane of a row of tiles: the one with this key, else the next one reset.
Lane* lane_for(SparseImg* s, uint32_t layer, uint32_t l, uint32_t ty, uint32_t sy)
{
    for (Lane& ln : lanes)
        if (ln.s == s && ln.layer == layer && ln.l == l && ln.ty == ty && ln.sy == sy)
            return &ln;
    // No lane has this key, so the eight are reused in turn. Slots the replaced lane had reserved
    // but not used are not lost: they are not marked busy, and the search by used still reaches
    // them.
    Lane& ln = lanes[lane_at++ % 8];
    ln = {s, layer, l, ty, sy, nullptr, 0, 0};
    return &ln;
}

// A new slot for key (sp_lock held); null over the budget or without memory.
Slot* make_slot(SparseImg* s, const SlotKey& key, Lane* ln, uint32_t left_in_row)
{
    int merge = merge_on();
    SlotBlock* b = nullptr;
    // The lane can continue only if its next reserved slot is still free, since a reservation is
    // not marked in busy and the first-free search below may have taken it.
    int lane_run = ln && ln->b && ln->next < ln->end && ln->b->busy[ln->next] != 1;
    if (lane_run) {
        b = ln->b;
    } else {
        // With merging on, a block with untouched slots above top is preferred, as a whole run can
        // be reserved there. Failing that, any block with a free slot will do, at the price of
        // scattered slots.
        if (merge)
            for (SlotBlock* x = blocks; x && !b; x = x->next)
                if (x->top < kSlotsPerBlock && serves(x, s))
                    b = x;
        for (SlotBlock* x = blocks; x && !b; x = x->next)
            if (x->used < kSlotsPerBlock && serves(x, s))
                b = x;
    }
    // Images of up to 4 MiB are exempt from the budget.
    if (s->size > (4ull << 20)) {
        uint64_t cap = budget(s->slot_size);
        int over = (uint64_t)(n_slots + 1) * s->slot_size > cap;
        // A new block costs 256 slots at once, so whole blocks are compared too. With 64 KiB
        // slots, a 40 MiB limit and two full blocks, slot 513 alone would fit (about 32 MiB), but
        // a third block would make 48 MiB and is refused.
        if (!b && !over)
            over = ((uint64_t)n_blocks * kSlotsPerBlock + kSlotsPerBlock) * s->slot_size > cap;
        if (over) {
            n_over++;
            if (n_over <= 4 || pow2(n_over))
                rt_log("vk: sparse: tile slots over QELT_SPARSE_MIB (%lld MiB in blocks; %lld tiles left non-resident)",
                       (long long)budget_mib, (long long)n_over);
            // bind_range then leaves the image block unbound. Nothing remembers the refusal; the
            // slot is asked for again the next time the page is rebound.
            return nullptr;
        }
    }
    if (!b)
        b = new_block(s);
    if (!b) {
        slot_failed();
        return nullptr;
    }
    uint32_t idx;
    if (lane_run) {
        idx = ln->next;
    } else if (ln && merge && b->top < kSlotsPerBlock) {
        // Reserves slots for the rest of the row, cut at the end of the block: with 10 columns
        // left and top at 250 the run is 6 and the lane gets [250, 256).
        uint32_t run = left_in_row < kSlotsPerBlock - b->top ? left_in_row : kSlotsPerBlock - b->top;
        if (!run)
            run = 1;
        idx = b->top;
        b->top += run;
        ln->b = b;
        ln->next = idx;
        ln->end = b->top;
    } else {
        // Takes the first slot not in use. One must exist: the block is new or was found with used
        // below 256, and used counts the entries that are 1.
        idx = 0;
        while (b->busy[idx] == 1)
            idx++;
    }
    // Also steps the lane when the first-free search happened to pick its next slot.
    if (ln && ln->b == b && idx == ln->next)
        ln->next++;
    uint8_t prev = b->busy[idx];
    b->busy[idx] = 1;
    b->used++;
    // top is one past the highest slot handed out or reserved; from there on slots have not been
    // used.
    if (idx >= b->top)
        b->top = idx + 1;
    Slot* sl = (Slot*)calloc(1, sizeof(Slot));
    if (!sl)
        rt_fatal("vk: out of memory (sparse slot)");
    sl->key = key;
    sl->blk = b;
    sl->idx = idx;
    nvn_hm_put(&slots, &sl->key, sl);
    n_slots++;
    if (b->buf) {
        VkDeviceSize off = (VkDeviceSize)idx * b->slot_size;
        // The entry is looked up, not removed, so a slot that dies and is made again for the same
        // key gets the capture's content again.
        if (const CapContent* cp = (const CapContent*)nvn_hm_get(&cap_pending, &key)) {
            // Zeroed first and then cut to the slot size, so a shorter capture entry is padded
            // with zeros and a longer one is truncated.
            uint8_t* copy = (uint8_t*)calloc(1, b->slot_size);
            if (!copy)
                rt_fatal("vk: out of memory (sparse slot)");
            memcpy(copy, cp->data(), cp->n < b->slot_size ? cp->n : b->slot_size);
            queue_fill(b->buf, off, b->slot_size, copy);
            // Counts as written, so that a later dump includes the slot even if the GPU never
            // draws to it.
            sl->written = 1;
            n_written++;
        } else if (prev == 2) {
            // A reused slot still holds the texels of its former owner. A slot that was never used
            // (0) needs no fill, as new_block queued zeros for the whole block.
            queue_fill(b->buf, off, b->slot_size, nullptr);
        }
    }
    return sl;
}

// The flag keeps an index from entering the list twice, however often the block changes before a
// flush. ndirty counts images with a non-empty list, not blocks.
void mark_dirty(SparseImg* s, uint32_t i)
{
    if (s->dirty[i])
        return;
    if (!s->ndl)
        ndirty++;
    s->dirty[i] = 1;
    grow(&s->dl, &s->cdl, s->ndl + 1);
    s->dl[s->ndl++] = i;
}

// Runs as a completion callback and from vk_sparse_dump, without sp_lock. Only the last
// outstanding reap of an unreferenced slot frees it. If a slot is dropped, bound again and dropped
// again, reaps is 2: the first callback leaves it alone, the second frees it.
void slot_reap(void* arg)
{
    Slot* sl = (Slot*)arg;
    std::lock_guard<std::mutex> g(sp_lock);
    if (--sl->reaps > 0 || sl->refs > 0)
        return;
    nvn_hm_del(&slots, &sl->key);
    // 2 rather than 0 makes the next make_slot on this index queue a zero fill.
    sl->blk->busy[sl->idx] = 2;
    sl->blk->used--;
    n_slots--;
    if (sl->written)
        n_written--;
    free(sl);
}

void free_cap(void* p) { free(p); }

// The level of block index r (within a layer) of s.
uint32_t level_of_block(const SparseImg* s, uint32_t r)
{
    uint32_t l = 0;
    while (l + 1 < s->nlev && s->blk0[l + 1] <= r)
        l++;
    return l;
}

// The submission waits for the newest bind and signals the next value, which the next bind waits
// for in turn. Before the first bind the wait value is 0, which a new timeline has already
// reached.
VkSparseOrder order_result(void)
{
    VkSparseOrder o{};
    o.wsem = o.ssem = order_tl;
    o.wait = bind_val;
    o.signal = ++order_val;
    return o;
}

void ensure_order_tl(VkCtx* c)
{
    if (order_tl)
        return;
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    si.pNext = &ti;
    if (vkCreateSemaphore(c->device, &si, nullptr, &order_tl) != VK_SUCCESS)
        rt_fatal("vk: sparse order semaphore");
}

// Sends bi on the graphics queue, waiting for wait at wv (none when wait is
// null) and signalling signal at sv (a binary semaphore ignores its value).
// The caller holds the queue lock. A lost device logs the recent submissions.
VkResult queue_bind(VkCtx* c, VkBindSparseInfo* bi, VkSemaphore wait, uint64_t wv, VkSemaphore signal, uint64_t sv)
{
    // bi is left pointing at the parameters and at ts, which end with this call, so the caller
    // must not submit it again.
    VkTimelineSemaphoreSubmitInfo ts{};
    ts.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
    if (wait) {
        bi->waitSemaphoreCount = 1;
        bi->pWaitSemaphores = &wait;
        ts.waitSemaphoreValueCount = 1;
        ts.pWaitSemaphoreValues = &wv;
    }
    bi->signalSemaphoreCount = 1;
    bi->pSignalSemaphores = &signal;
    ts.signalSemaphoreValueCount = 1;
    ts.pSignalSemaphoreValues = &sv;
    bi->pNext = &ts;
    VkResult r = vkQueueBindSparse(c->gfx_queue, 1, bi, VK_NULL_HANDLE);
    if (r == VK_ERROR_DEVICE_LOST)
        vk_tex_hooks().exec.recent_log();
    return r;
}

// The flush of every pending bind (sp_lock and the queue lock held).
void flush_binds(VkCtx* c, uint64_t fence, uint64_t bind_fence, int ordered)
{
    // Works in two passes over the images: the first counts upper bounds for the arrays, the
    // second fills them. The arrays must not move once filling starts, because the info structures
    // point into them.
    uint64_t t0 = plat_now_ns();
    uint32_t nib = 0, nob = 0, nimg = 0, nopq = 0;
    for (SparseImg* s = images; s; s = s->next) {
        if (s->tail_pending) {
            uint32_t a, b;
            tail_bind_count(s, &a, &b);
            nib += a, nob += b, nimg++, nopq++;
        }
        // One bind for each dirty block is the upper bound; merging can only lower it.
        if (s->ndl)
            nib += s->ndl, nimg++;
    }
    VkSparseImageMemoryBind* ib = (VkSparseImageMemoryBind*)calloc(nib ? nib : 1, sizeof *ib);
    VkSparseMemoryBind* ob = (VkSparseMemoryBind*)calloc(nob ? nob : 1, sizeof *ob);
    VkSparseImageMemoryBindInfo* ii = (VkSparseImageMemoryBindInfo*)calloc(nimg ? nimg : 1, sizeof *ii);
    VkSparseImageOpaqueMemoryBindInfo* oi = (VkSparseImageOpaqueMemoryBindInfo*)calloc(nopq ? nopq : 1, sizeof *oi);
    VkSparseRunIn* rin = nullptr;
    uint32_t* runs = nullptr;
    uint32_t maxdl = 0;
    for (SparseImg* s = images; s; s = s->next)
        maxdl = s->ndl > maxdl ? s->ndl : maxdl;
    rin = (VkSparseRunIn*)calloc(maxdl ? maxdl : 1, sizeof *rin);
    runs = (uint32_t*)calloc(maxdl ? maxdl : 1, sizeof *runs);
    if (!ib || !ob || !ii || !oi || !rin || !runs)
        rt_fatal("vk: out of memory (sparse binds)");
    int merge = merge_on();
    uint32_t at = 0, oat = 0, ni = 0, no = 0;
    int blocks_bound = 0, nbinds = 0, single = 0, longest = 0, images_bound = 0;
    for (SparseImg* s = images; s; s = s->next) {
        if (s->tail_pending) {
            uint32_t a = 0, o = 0;
            tail_binds(s, ib + at, &a, ob + oat, &o);
            if (a)
                ii[ni++] = {s->img, a, ib + at};
            if (o)
                oi[no++] = {s->img, o, ob + oat};
            at += a, oat += o;
            s->bind_fence = bind_fence;
            s->tail_pending = 0;
            images_bound++;
        }
        if (!s->ndl)
            continue;
        images_bound++;
        // The list is in order of change, while vk_sparse_runs finds runs only among ascending
        // indices. The sort also has to come before rin is filled, as both arrays are read with
        // the same k.
        if (merge)
            std::sort(s->dl, s->dl + s->ndl);
        s->bind_fence = bind_fence;
        for (uint32_t k = 0; k < s->ndl; k++) {
            uint32_t i = s->dl[k], r = i % s->nblk, l = level_of_block(s, r);
            Slot* sl = s->bound[i];
            rin[k] = {i, l, (r - s->blk0[l]) % s->bx[l], s->bx[l], sl ? (const void*)sl->blk : nullptr,
                      sl ? sl->idx : 0};
        }
        uint32_t nr = vk_sparse_runs(rin, s->ndl, merge, runs);
        uint32_t a0 = at;
        for (uint32_t q = 0, k = 0; q < nr; k += runs[q], q++) {
            uint32_t i = s->dl[k], r = i % s->nblk, l = rin[k].level;
            uint32_t rel = r - s->blk0[l], row = rel / s->bx[l], col = rel % s->bx[l];
            uint32_t x = col * s->gw, y = row * s->gh, w = lvl_w(s, l), h = lvl_h(s, l);
            VkSparseImageMemoryBind& b = ib[at++];
            memset(&b, 0, sizeof b);
            b.subresource.aspectMask = s->aspect;
            b.subresource.mipLevel = l;
            b.subresource.arrayLayer = i / s->nblk;
            b.offset = {(int32_t)x, (int32_t)y, 0};
            uint32_t ew = runs[q] * s->gw;
            // Cut at the level's edge, where Vulkan accepts a partial block. With gw 128 and a
            // level 1000 wide, a run of 2 at column 6 starts at x 768, and its 256 texels become
            // 232.
            b.extent = {ew < w - x ? ew : w - x, s->gh < h - y ? s->gh : h - y, 1};
            // The slot of the first block stands for the whole run, as the others follow it in
            // memory. Without a slot, memory stays null from the memset, which unbinds the region.
            if (Slot* sl = s->bound[i]) {
                b.memory = sl->blk->mem;
                b.memoryOffset = sl->blk->base + (VkDeviceSize)sl->idx * sl->blk->slot_size;
            }
            // Cleared together with ndl below; a flag left at 1 would make mark_dirty ignore later
            // changes of that block.
            for (uint32_t j = 0; j < runs[q]; j++)
                s->dirty[s->dl[k + j]] = 0;
            nbinds++;
            single += runs[q] == 1;
            longest = (int)runs[q] > longest ? (int)runs[q] : longest;
        }
        blocks_bound += (int)s->ndl;
        ii[ni++] = {s->img, at - a0, ib + a0};
        s->ndl = 0;
    }
    ntail_pending = 0;
    ndirty = 0;

    VkBindSparseInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
    bi.imageBindCount = ni;
    bi.pImageBinds = ni ? ii : nullptr;
    bi.imageOpaqueBindCount = no;
    bi.pImageOpaqueBinds = no ? oi : nullptr;
    uint64_t wv = 0, sv = 0;
    VkSemaphore ws = VK_NULL_HANDLE, ss = VK_NULL_HANDLE;
    if (ordered) {
        // Waits for the newest order value, so submissions ordered earlier finish before the
        // memory under their images changes. Later ones wait for bind_val through order_result.
        if (order_val) {
            ws = order_tl;
            wv = order_val;
        }
        ss = order_tl;
        sv = ++order_val;
        bind_val = sv;
    } else {
        if (!bind_sem) {
            VkSemaphoreCreateInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            if (vkCreateSemaphore(c->device, &si, nullptr, &bind_sem) != VK_SUCCESS)
                rt_fatal("vk: sparse bind semaphore");
        }
        ss = bind_sem;
        binary_pending = 1;
        // Without the order timeline the bind waits for the submission before fence on the
        // context's own timeline. Fence 0 or 1 has no earlier one to wait for.
        if (fence > 1) {
            ws = c->timeline;
            wv = fence - 1;
        }
    }
    VkResult r = queue_bind(c, &bi, ws, wv, ss, sv);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkQueueBindSparse of %d binds failed (%d)", nbinds, (int)r);
    n_binds += blocks_bound;
    n_flushes++;
    uint64_t t1 = plat_now_ns();
    double ms = (double)(t1 - t0) / 1e6;
    bind_ms_total += ms;
    last_bind_n.store(n_flushes);
    last_bind_ns.store(t1);
    last_bind_slots.store(n_slots);
    last_bind_blocks.store(blocks_bound);
    last_bind_binds.store(nbinds);
    if (n_flushes <= 4 || pow2(n_flushes))
        rt_log("vk: sparse bind %lld: %d blocks in %d images as %d binds (%d single, longest %d; %lld blocks so far, "
               "%lld slots live, %lld MiB, %lld written), %.1f ms in the call (%.1f so far)",
               (long long)n_flushes, blocks_bound, images_bound, nbinds, single, longest, (long long)n_binds,
               (long long)n_slots, (long long)(n_slots / 16), (long long)n_written, ms, bind_ms_total);
    // The driver has read the arrays when vkQueueBindSparse returns, so they can go at once.
    free(ib);
    free(ob);
    free(ii);
    free(oi);
    free(rin);
    free(runs);
}

}  // namespace

namespace vksp {

int order_mode(void)
{
    return vk_tex_knobs().sparse_order;
}

// The slot is not freed here, as submitted work may still use its memory. It stays in the map, so
// bind_range can take it up again; slot_reap then sees refs above zero and keeps it.
void slot_unref(Slot* sl)
{
    if (--sl->refs > 0)
        return;
    grow(&dying, &cdying, ndying + 1);
    dying[ndying++] = sl;
    sl->reaps++;
}

void bind_range(SparseImg* s, uint64_t lo, uint64_t hi)
{
    uint64_t start = (lo > s->addr ? lo : s->addr) & ~(kPage - 1);
    uint64_t end = hi < s->addr + s->size ? hi : s->addr + s->size;
    // Blocks in one tile. A tile of 256x256 texels with blocks of 128x128 has 2 rows and 2
    // columns, so the sub field of the key runs from 0 to 3.
    uint32_t rows = s->gh ? s->nth / s->gh : 0, cols = s->gw ? s->ntw / s->gw : 0;
    for (uint64_t page = start; page < end; page += kPage) {
        uint64_t p = (page - s->addr) / kPage;
        if (!s->stride)
            return;
        uint64_t layer = p / s->stride;
        if (layer >= s->layers)
            continue;
        uint32_t r = (uint32_t)(p % s->stride);
        uint32_t l = 0;
        // Finds the last level whose first page is not beyond r. It searches all nnvn levels, so
        // that pages of levels not bound through slots are recognised and skipped below.
        while (l + 1 < s->nnvn && s->tile0[l + 1] <= r)
            l++;
        if (l >= s->nlev)
            continue;
        uint32_t rel = r - s->tile0[l], ty = rel / s->tiles_x[l], tx = rel % s->tiles_x[l];
        uint64_t pa = 0;
        int mapped = vk_mem_virt_phys(page, &pa);
        uint32_t lw = lvl_w(s, l), lh = lvl_h(s, l);
        for (uint32_t sy = 0; sy < rows; sy++) {
            Lane* ln = mapped ? lane_for(s, (uint32_t)layer, l, ty, sy) : nullptr;
            for (uint32_t sx = 0; sx < cols; sx++) {
                uint32_t x = tx * s->ntw + sx * s->gw, y = ty * s->nth + sy * s->gh;
                // Tiles are whole even at the right and bottom edges, so some of their blocks lie
                // outside the level and have no image block.
                if (x >= lw || y >= lh)
                    continue;
                uint32_t col = x / s->gw;
                uint32_t i = (uint32_t)layer * s->nblk + s->blk0[l] + (y / s->gh) * s->bx[l] + col;
                // Stays null for an unmapped page, which unbinds whatever the block had.
                Slot* ns = nullptr;
                if (mapped) {
                    SlotKey key{pa, sy * cols + sx, (int32_t)s->fmt};
                    // The key holds the physical page and not the image, so images or addresses
                    // that alias the same memory with the same format find the same slot.
                    ns = (Slot*)nvn_hm_get(&slots, &key);
                    if (!ns)
                        ns = make_slot(s, key, ln, s->bx[l] - col);
                }
                Slot* old = s->bound[i];
                // An unchanged block is left out of the dirty list, so rebinding a range that maps
                // as before costs no binds.
                if (ns == old)
                    continue;
                // Each image block bound to a slot holds one reference; a slot fresh from
                // make_slot has none until here.
                if (ns)
                    ns->refs++;
                if (old)
                    slot_unref(old);
                s->bound[i] = ns;
                mark_dirty(s, i);
            }
        }
    }
}

void fills_drain(void)
{
    SlotFill* f;
    uint32_t n;
    {
        std::lock_guard<std::mutex> g(sp_lock);
        if (!nfills)
            return;
        // The list is taken over whole under the lock and recorded after it is released, so fills
        // queued meanwhile start a new list.
        f = fills;
        n = nfills;
        fills = nullptr;
        nfills = cfills = 0;
    }
    VkCommandBuffer cb = vk_upload_begin();
    for (uint32_t i = 0; i < n; i++) {
        if (f[i].texels) {
            VkBuffer sb;
            void* map = vk_staging(f[i].size, &sb, nullptr);
            memcpy(map, f[i].texels, f[i].size);
            free(f[i].texels);
            VkBufferCopy bc{0, f[i].off, f[i].size};
            rc_vkCmdCopyBuffer(cb, sb, f[i].buf, 1, &bc);
        } else {
            rc_vkCmdFillBuffer(cb, f[i].buf, f[i].off, f[i].size, 0);
        }
        // Follows each fill because two entries can touch the same slot: the zeros of a new block
        // and then the texels of a capture. The barrier keeps them in order and makes the result
        // visible to later work.
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    }
    vk_upload_end();
    free(f);
}

uint64_t bind_now_ordered(const VkBindSparseInfo* b)
{
    VkCtx* c = vk_ctx();
    // A copy, since queue_bind writes the semaphore fields.
    VkBindSparseInfo bi = *b;
    vk_queue_lock();
    ensure_order_tl(c);
    uint64_t wv = order_val, sv = order_val + 1;
    VkResult r = queue_bind(c, &bi, wv ? order_tl : VK_NULL_HANDLE, wv, order_tl, sv);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkQueueBindSparse of the levels outside the tiles failed (%d)", (int)r);
    // Stored only after the bind was sent; the queue lock held around it keeps another submission
    // from taking the same value.
    order_val = bind_val = sv;
    uint64_t f = vk_sync_issued() + 2;
    vk_queue_unlock();
    return f;
}

// The GPU must be done with the slots, and no slot_reap callback may still be pending, as the
// slots are freed here without regard to refs or reaps.
void slots_shutdown_locked(void)
{
    VkCtx* c = vk_ctx();
    // Slots and capture entries are single heap blocks, so a plain free serves for both maps.
    nvn_hm_clear(&slots, free_cap);
    nvn_hm_clear(&cap_pending, free_cap);
    free(slots.keys), free(slots.vals);
    free(cap_pending.keys), free(cap_pending.vals);
    // Set up again so that the maps can be used after the shutdown.
    nvn_hm_init(&slots, 16, "sparse slot");
    nvn_hm_init(&cap_pending, 16, "sparse capture");
    for (SlotBlock* b = blocks; b;) {
        SlotBlock* nx = b->next;
        // The buffer goes before the memory it is bound to.
        if (b->buf) {
            vk_tex_hooks().exec.destroy_note((uint64_t)b->buf);
            vkDestroyBuffer(c->device, b->buf, nullptr);
        }
        if (b->held)
            vk_mem_prio_hold(b->held, 0);
        vmaFreeMemory(c->vma, b->alloc);
        free(b);
        b = nx;
    }
    blocks = nullptr;
    for (uint32_t i = 0; i < nfills; i++)
        free(fills[i].texels);
    free(fills);
    fills = nullptr;
    nfills = cfills = 0;
    free(dying);
    dying = nullptr;
    ndying = cdying = 0;
    if (order_tl)
        vkDestroySemaphore(c->device, order_tl, nullptr);
    if (bind_sem)
        vkDestroySemaphore(c->device, bind_sem, nullptr);
    order_tl = bind_sem = VK_NULL_HANDLE;
    order_val = bind_val = 0;
    binary_pending = 0;
    n_slots = n_blocks = n_failed = n_over = n_free_vma = n_free_pool = n_binds = n_written = n_flushes = 0;
    bind_ms_total = 0;
    last_bind_n = 0, last_bind_slots = 0, last_bind_blocks = 0, last_bind_ns = 0;
    // The lanes point at images and blocks, and these blocks have just been freed.
    memset(lanes, 0, sizeof lanes);
    lane_at = 0;
    nfail_pairs = 0;
    budget_mib = -1;
}

int block_state(VkImage img, uint32_t i)
{
    std::lock_guard<std::mutex> g(sp_lock);
    for (SparseImg* s = images; s; s = s->next)
        if (s->img == img)
            return i < s->layers * s->nblk ? (s->bound[i] ? 1 : 0) + (s->dirty[i] ? 2 : 0) : -1;
    return -1;
}

// Reads the atomics and takes no lock.
void last_flush(int64_t* blocks, int64_t* binds)
{
    *blocks = last_bind_blocks.load();
    *binds = last_bind_binds.load();
}

void settings_reset(void)
{
    std::lock_guard<std::mutex> g(sp_lock);
    budget_mib = -1;
}

}  // namespace vksp

// Called with the queue lock held. binds 0 gives out order values without flushing, 1 flushes and
// returns what the submission waits for and signals, 2 flushes only. Outside the ordered mode
// anything but 1 does nothing and returns an empty order.
VkSparseOrder vk_sparse_order(uint64_t fence, int binds)
{
    VkSparseOrder o{};
    VkCtx* c = vk_ctx();
    if (!c)
        return o;
    int ordered = order_mode();
    if (!ordered && binds != 1)
        return o;
    if (ordered)
        ensure_order_tl(c);
    if (binds == 0)
        return order_result();
    std::lock_guard<std::mutex> g(sp_lock);
    uint64_t bf;
    // Dying slots can be tied only to a real fence; with fence 0 they stay listed for a later
    // call. slot_reap takes sp_lock, so the callbacks must not run inside vk_completion_add.
    if (fence) {
        for (uint32_t i = 0; i < ndying; i++)
            vk_completion_add(fence, slot_reap, dying[i]);
        ndying = 0;
        bf = fence;
    } else {
        bf = vk_sync_issued() + 2;
    }
    // Skipped when nothing changed, so a submission without sparse changes makes no bind call.
    if (ndirty || ntail_pending)
        flush_binds(c, fence, bf, ordered);
    if (binds == 2)
        return o;
    if (ordered)
        return order_result();
    // A binary semaphore may be waited on once for each signal, so it is given to one submission
    // and the flag cleared.
    if (binary_pending)
        o.wsem = bind_sem;
    binary_pending = 0;
    return o;
}

void vk_sparse_binds_now(void)
{
    // A cheap test without sp_lock to spare the queue lock in the common case. vk_sparse_order
    // looks at the counters again under the lock, so a stale value here causes no wrong bind.
    if (sp_dumping || (!std::atomic_ref(ndirty).load(std::memory_order_relaxed) &&
                       !std::atomic_ref(ntail_pending).load(std::memory_order_relaxed)))
        return;
    vk_queue_lock();
    vk_sparse_order(0, 2);
    vk_queue_unlock();
}

void vk_sparse_counts(int64_t* s, int64_t* failed, int64_t* host_blocks)
{
    std::lock_guard<std::mutex> g(sp_lock);
    *s = n_slots;
    *failed = n_failed;
    *host_blocks = n_host_blocks;
}

// Marks the slots under the written rectangle so that vk_sparse_dump copies them. A width of 0
// stands for the whole level. The mark is on the slot, so it holds for every image sharing it.
void vk_sparse_written(VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int32_t x, int32_t y, uint32_t w,
                       uint32_t h)
{
    std::lock_guard<std::mutex> g(sp_lock);
    SparseImg* s = images;
    while (s && s->img != img)
        s = s->next;
    if (!s)
        return;
    if (level >= s->nlev) {
        // tail_written has one bit a level, so levels above 31 can't be tracked, and a level
        // already marked is not logged again.
        if (level > 31 || (s->tail_written >> level & 1))
            return;
        s->tail_written |= 1u << level;
        n_tail_writes++;
        rt_log("vk: sparse: first write to level %u of %ux%u layers %u (outside the tiles; %s)", level, s->w, s->h,
               s->layers, s->tail_alloc ? "has memory" : "no memory: lost");
        return;
    }
    uint32_t lw = lvl_w(s, level), lh = lvl_h(s, level);
    uint32_t bw = (lw + s->gw - 1) / s->gw, bh = (lh + s->gh - 1) / s->gh;
    int64_t x0 = 0, y0 = 0, x1 = bw, y1 = bh;
    if (w) {
        x0 = (x < 0 ? 0 : x) / s->gw;
        y0 = (y < 0 ? 0 : y) / s->gh;
        // The end is rounded up and the start down, so partly covered blocks count. x 100, w 60
        // and gw 128 give columns 0 and 1.
        x1 = ((int64_t)x + w + s->gw - 1) / s->gw;
        y1 = ((int64_t)y + h + s->gh - 1) / s->gh;
        x1 = x1 > bw ? bw : x1;
        y1 = y1 > bh ? bh : y1;
    }
    if (layer0 >= s->layers)
        layer0 = s->layers - 1;
    uint32_t L1 = layer0 + layers > s->layers ? s->layers : layer0 + layers;
    for (uint32_t L = layer0; L < L1; L++)
        for (int64_t by = y0; by < y1; by++)
            for (int64_t bx = x0; bx < x1; bx++) {
                // Null where the tile is unbound; there is no memory to mark then.
                Slot* sl = s->bound[L * s->nblk + s->blk0[level] + by * s->bx[level] + bx];
                if (sl && !sl->written) {
                    sl->written = 1;
                    n_written++;
                }
            }
}

// Takes no lock, so it can be called whatever locks the caller holds.
void vk_sparse_last_bind_log(void)
{
    int64_t n = last_bind_n.load();
    if (!n) {
        rt_log("vk: sparse: no vkQueueBindSparse made yet");
        return;
    }
    int64_t sl = last_bind_slots.load();
    rt_log("vk: sparse: the newest vkQueueBindSparse (%llu made) bound %lld blocks, %lld slots (%lld MiB) live, %.1f ms "
           "before this report",
           (unsigned long long)n, (long long)last_bind_blocks.load(), (long long)sl, (long long)(sl / 16),
           (double)(plat_now_ns() - last_bind_ns.load()) / 1e6);
}

uint64_t vk_sparse_dump(void (*emit)(const void* key, uint32_t klen, const void* data, uint64_t n, void* ctx),
                        void* ctx)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    // The GPU first, without sp_lock: the completion callbacks that free
    // slots take it.
    vk_sync_fence_wait(vk_sync_issued(), 1ull << 62);
    vk_upload_flush(1);
    // The written slots are pinned (a pending reap keeps a slot) and copied
    // without sp_lock, which the upload batch's flush takes after the queue lock.
    Slot** v = nullptr;
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(sp_lock);
        v = (Slot**)malloc((size_t)(slots.n ? slots.n : 1) * sizeof(Slot*));
        if (!v)
            rt_fatal("vk: out of memory (sparse)");
        for (uint32_t i = 0; i < slots.cap; i++) {
            Slot* sl = (Slot*)slots.vals[i];
            // Slots of blocks without a buffer are left out, as there is nothing to copy from.
            if (sl && sl->written && sl->blk->buf) {
                sl->reaps++;
                v[n++] = sl;
            }
        }
    }
    uint64_t bytes = 0;
    sp_dumping = 1;
    for (uint32_t i = 0; i < n; i++) {
        Slot* sl = v[i];
        VkDeviceSize size = sl->blk->slot_size;
        VkBuffer sb;
        VmaAllocation sa;
        void* map = vk_staging(size, &sb, &sa);
        VkCommandBuffer cb = vk_upload_begin();
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        // The offset is relative to the buffer, which already starts at the block's base, so base
        // is not added.
        VkBufferCopy bc{(VkDeviceSize)sl->idx * size, 0, size};
        rc_vkCmdCopyBuffer(cb, sl->blk->buf, sb, 1, &bc);
        vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        vk_upload_end();
        // Submits the copy and has to come before map is read. The invalidate after it matters on
        // memory that is not host-coherent.
        vk_upload_flush(1);
        vmaInvalidateAllocation(c->vma, sa, 0, VK_WHOLE_SIZE);
        // map is valid during the call only, as the staging buffer is destroyed below; emit has to
        // copy what it keeps.
        emit(&sl->key, 16, map, size, ctx);
        bytes += size;
        vmaDestroyBuffer(c->vma, sb, sa);
    }
    sp_dumping = 0;
    for (uint32_t i = 0; i < n; i++)
        slot_reap(v[i]);   // drops the pin; frees a slot that died meanwhile
    free(v);
    return bytes;
}

// Keeps a copy of the bytes for make_slot, which uses them when a slot with this key is made. A
// slot that is already live is not changed.
void vk_sparse_load(const void* key, uint32_t klen, const void* p, uint64_t n)
{
    if (klen != 16)
        rt_fatal("vk: sparse slot key of %u bytes in a capture", klen);
    CapContent* copy = (CapContent*)malloc(sizeof(CapContent) + (n ? n : 1));
    if (!copy)
        rt_fatal("vk: out of memory (sparse slot)");
    copy->n = n;
    memcpy(copy->data(), p, n);
    std::lock_guard<std::mutex> g(sp_lock);
    // A second entry for the same key replaces the first, whose copy is freed here.
    if (void* old = nvn_hm_del(&cap_pending, key))
        free(old);
    nvn_hm_put(&cap_pending, key, copy);
}

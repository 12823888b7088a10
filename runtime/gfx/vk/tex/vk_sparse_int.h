// The shared state of sparse images (vk_sparse.cpp) and their tile slots
// and binds (vk_sparse_slots.cpp). Private to those two files and their tests.
//
// All of it is guarded by sp_lock unless a field says otherwise. Order of
// locks: the texture lock, then the queue lock, then sp_lock; the upload
// batch is never opened with sp_lock held (fills are queued and drained
// after it is released).
#pragma once

#include <stdint.h>

#include <mutex>

#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"

namespace vksp {

constexpr uint64_t kPage = 64 * 1024;
constexpr uint32_t kSlotsPerBlock = 256;

struct Slot;

// One sparse image. Block index i = layer * nblk + blk0[level] + row *
// bx[level] + column (rows and columns in Vulkan blocks of the level).
struct SparseImg {
    VkImage img;
    uint64_t addr, size;
    VkImageAspectFlags aspect;
    VkFormat fmt;
    uint32_t w, h, layers;
    uint32_t nlev;                   // levels bound through tile slots
    uint32_t ntw, nth, gw, gh;       // NVN tile and Vulkan block extents (texels)
    uint32_t nnvn;                   // NVN levels of whole tiles (at most 16)
    uint32_t tiles_x[16], tiles_y[16], tile0[16];
    uint32_t stride;                 // pages a layer
    uint32_t bx[16], blk0[16];
    uint32_t nblk;                   // blocks a layer over the bound levels
    VkDeviceSize slot_size;
    uint32_t type_bits;
    Slot** bound;                    // layers * nblk
    VmaAllocation tail_alloc;
    VkDeviceSize va_size;
    VkDeviceMemory tail_mem;
    VkDeviceSize tail_base;
    uint32_t nmips, tail_end, tail_blocks;
    VkSparseImageMemoryRequirements tail_req;
    int has_req;
    int tail_pending;
    uint32_t tail_written;
    uint64_t bind_fence;
    uint8_t* dirty;                  // layers * nblk
    uint32_t *dl, ndl, cdl;
    SparseImg* next;
};

struct SlotBlock {
    VkBuffer buf;
    VmaAllocation alloc;
    VkDeviceMemory mem;
    VkDeviceSize base;
    VkDeviceMemory held;
    VkDeviceSize slot_size;
    uint32_t type_bits;
    uint32_t used, top;
    uint8_t busy[kSlotsPerBlock];    // 0 never used, 1 in use, 2 freed
    SlotBlock* next;
};

struct SlotKey {
    uint64_t pa;
    uint32_t sub;
    int32_t fmt;
};
static_assert(sizeof(SlotKey) == 16, "slot keys are 16 bytes");

struct Slot {
    SlotKey key;
    SlotBlock* blk;
    uint32_t idx;
    int32_t refs, reaps, written;
};

extern std::mutex sp_lock;
extern SparseImg* images;
extern int64_t n_images, ntail_pending, n_tail_writes, n_host_blocks, ndirty;
extern uint64_t sparse_va;

// ---- vk_sparse.cpp (sp_lock held unless said) ----
// The private binds of s (levels nlev..tail_end-1 block by block, then the
// mip-tail copies) appended to the arrays; the arrays hold at least
// tail_bind_count(s) entries each. No lock needed: reads s only.
void tail_binds(const SparseImg* s, VkSparseImageMemoryBind* ib, uint32_t* nib, VkSparseMemoryBind* ob,
                uint32_t* nob);
void tail_bind_count(const SparseImg* s, uint32_t* nib, uint32_t* nob);
// Extent of level l of s (at least 1).
inline uint32_t lvl_w(const SparseImg* s, uint32_t l) { return s->w >> l ? s->w >> l : 1; }
inline uint32_t lvl_h(const SparseImg* s, uint32_t l) { return s->h >> l ? s->h >> l : 1; }

// ---- vk_sparse_slots.cpp ----
// Rebinds the blocks of s covered by [lo, hi) (sp_lock held); queues fills.
void bind_range(SparseImg* s, uint64_t lo, uint64_t hi);
// A bound slot loses a reference (sp_lock held).
void slot_unref(Slot* sl);
// Records the queued slot fills into the upload batch. sp_lock NOT held.
void fills_drain(void);
// The ordered mode (QELT_SPARSE_ORDER unset or non-zero), read once.
int order_mode(void);
// The private binds of one new image at once, in order: waits on the newest
// ordered operation and signals the next order value (takes the queue lock;
// sp_lock not held). Returns the bind's fence.
uint64_t bind_now_ordered(const VkBindSparseInfo* bi);
// Frees everything of the slots part (sp_lock held).
void slots_shutdown_locked(void);

// ---- for the tests (take sp_lock) ----
// Block i of img: -1 unknown image or index, else 1 bound + 2 dirty.
int block_state(VkImage img, uint32_t i);
// Blocks and binds of the newest flush.
void last_flush(int64_t* blocks, int64_t* binds);
// The tile-slot budget, decided once per run from QELT_SPARSE_MIB and the
// device, is decided again on next use (after vk_tex_knobs_read).
void settings_reset(void);

}  // namespace vksp

// ---- pure rules (no lock, no device; tested under ASan) ----
// QELT_SPARSE_MIB: 1 and *mib for a whole number of MiB (0 = no limit), 0
// for any other text, -1 when unset or empty.
int vk_sparse_mib_parse(const char* v, uint64_t* mib);
// Whether an NVN tile of ntw x nth texels (levels tile levels) is whole
// Vulkan blocks of gw x gh: 1, else 0 and the log line in msg.
int vk_sparse_tile_fits(uint32_t ntw, uint32_t nth, uint32_t gw, uint32_t gh, uint32_t levels, int vkfmt, char* msg,
                        size_t cap);
// The lines of a failed full-image creation: *hint 1 when the address-space
// hint applies (RADV driver, the full image failed); msg the failure line
// when neither image was made (single 0), else the base-level line.
struct VkSparseFailInfo {
    int result, vkfmt;
    uint32_t w, h, layers, levels;
    uint64_t storage, live_bytes;
    int64_t live_images;
    uint64_t device_space;
    uint64_t single_bytes;   // memory of the base-level image when made
};
void vk_sparse_fail_text(const VkSparseFailInfo* f, int radv, int single_made, int* hint, char* msg, size_t cap);
// The address-space hint line itself.
extern const char* const vk_sparse_va_hint;
// Runs of a sorted dirty list: each entry's image block (level, column) and
// slot (block identity, index; null block: unbound). Writes the length of
// each run into runs (as many as entries at most); returns the run count.
struct VkSparseRunIn {
    uint32_t index, level, col, bx;
    const void* blk;
    uint32_t slot;
};
uint32_t vk_sparse_runs(const VkSparseRunIn* in, uint32_t n, int merge, uint32_t* runs);

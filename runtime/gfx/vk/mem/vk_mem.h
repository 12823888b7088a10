// GPU memory (gfx/vk/mem): pool records, resolved spans, uploads, shadows,
// mirrors, write-back, censuses and physical chunks; and the memory decisions
// made with the Vulkan device: the memory class and mode (vk_memclass.cpp),
// the memory-block headroom thread and the VRAM-full test (vk_headroom.cpp),
// and device-memory priorities (vk_prio.cpp). The folder's one public header.
//
// Device creation (vk_init) calls, in this order:
//   1. vk_mem_class_log            after the GPU is chosen, before the device
//   2. vk_headroom_callbacks       while filling VmaAllocatorCreateInfo
//   3. vk_mem_attach               once the allocator exists (before 4 and 5)
//   4. vk_headroom_start           after the context is ready
//   5. vk_mem_prio_start           after the texture pool started
// and destruction, before the allocator goes:
//   6. vk_mem_prio_stop, vk_headroom_stop, then vk_mem_detach, then
//      vmaDestroyAllocator.
// Creation and destruction are serialised by the caller (its creation lock is
// held around every call of 1-6); none of them is called with any other lock
// of this subsystem held. A second device may be created after a destruction:
// every function of the decisions starts again from its first state
// (vk_mem_class_log decides again from the new device), except the priority
// mode (vk_mem_prio_mode) and the source of "VRAM in use" (vk_mem_vram), which
// are decided once per run.
//
// The functions marked "Pure" read nothing but their arguments and may be
// called from any thread at any time, with any lock held; they never block.
// vk_mem_decide logs only through the sink it is given; vk_mem_prio_parse
// writes its two warnings with rt_log.
#pragma once

#include <atomic>

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"
#include "vk_mem_alloc.h"

struct pool_t;
struct tex_t;
struct nvn_mapping_t;
struct VkTexCensus;
struct VkMemBlock;
typedef void (*VkMemBlockFn)(VkMemBlock* blocks, uint32_t n, void* arg);

// VkSparseOrder (what a submission waits on and signals after sparse binds) is in vk.h (vk_hooks.h).

// ---- Calls up into the layers above -----------------------------------------------------
// Memory sits below textures, pipelines, the replay and the NVN front end and
// asks each of them a few things. Each of those layers fills its part of this
// record when the program starts (a constructor in its folder, before main), so
// the record is complete before any device exists and is only read afterwards;
// this library names none of their symbols. An entry stays null only where its
// layer is not in the binary; the entries called while absent are marked
// "may be null" and their call is skipped (the behaviour of the weak reference
// they replace). Each entry has the contract of the function it points to, in
// that layer's header.
struct VkMemHooks {
    struct Tex {   // textures (tex/vk_tex.h)
        void (*astc_store_check_wait)(void);
        void (*sparse_binds_now)(void);
        VkSparseOrder (*sparse_order)(uint64_t fence, int binds);
        void (*sparse_remap)(uint64_t lo, uint64_t size);
        void (*dup_log)(void);
        void (*failed_counts)(uint64_t* all, uint64_t* rt);
        VmaPool (*pool_handle)(uint32_t* type);
        void (*pool_stats)(uint64_t* block_bytes, uint64_t* alloc_bytes);
        void (*texpre_reads_wait)(void);
        void (*texpre_shutdown)(void);
        void (*census)(VkTexCensus* out);
        uint32_t (*epoch)(void);
        void (*mem_blocks)(VkMemBlockFn fn, void* arg, uint32_t cold_submits);
        void (*range_gone)(uint64_t lo, uint64_t size, VmaAllocation alloc);   // may be null
        void (*shutdown)(void);                                                // may be null
        uint64_t (*trim)(uint64_t bytes);                                      // may be null
    } tex;
    struct Pipe {   // pipelines (pipe/vk_pipe.h)
        int (*spec_mode)(void);
        int (*spec_census_on)(void);
    } pipe;
    struct Exec {   // the replay (exec/vk_exec.h)
        const void* (*bda_chain)(const void* next, VkMemoryAllocateFlagsInfo* f);
        VkBufferUsageFlags (*bda_usage)(void);
        void (*destroy_note)(uint64_t h);
        void (*draw_forget)(void);
        int (*early_final)(uint64_t fence, uint64_t lo, uint64_t hi, uint64_t ops);
        uint64_t (*op_pos)(void);
        void (*recent_log)(void);
        uint64_t (*recording_fence)(void);
    } exec;
    struct Diag {   // the diagnostics (diag/vk_diag.h); null when not linked
        void (*memreport_log)(void);
        uint32_t (*crumb_op)(VkCommandBuffer cb, const char* what, uint32_t w, uint32_t h);   // vk_crumb_op
        uint32_t (*crumb_begin)(VkCommandBuffer cb, int kind, uint32_t w, uint32_t h, uint32_t d, uint32_t ncolor,
                                const VkFormat* formats, VkFormat depth);                     // vk_crumb_begin
        void (*crumb_end)(VkCommandBuffer cb, int kind, uint32_t id);                        // vk_crumb_end
    } diag;
    struct Front {   // the NVN front end (gfx/nvn/api/nvn_obj.h)
        void (*flush_stats)(uint64_t out[2][3][2]);
        pool_t* (*pool_find)(uint64_t addr, uint64_t len);
        void (*pool_reinit_stats)(uint64_t* n, uint64_t* bytes);
    } front;
};
// The one record. Written only by the layers' start-up constructors; read
// from any thread after main began.
VkMemHooks& vk_mem_hooks(void);

// ---- GPU memory ---------------------------------------------------------------------
// Where a guest GPU range lives in Vulkan memory; zeroed on failure.
struct VkMemSpan {
    VkBuffer buffer;
    VkDeviceSize offset;        // of addr inside buffer
    VkDeviceSize avail;         // bytes from addr to the end of what buffer holds for the pool
    VmaAllocation alloc;        // physical chunks only
    VkDeviceSize alloc_offset;  // of addr inside alloc
    int32_t cls;                // memory class: 0 none, 1 host CPU_NO_ACCESS, 2 host CPU_UNCACHED,
                                // 3 host CPU_CACHED, 4 device, 5 scratch
    void* pool;                 // the owning record
};
struct VkMemStats {
    uint64_t imported_pools;    // ordinary pools of any backing
    uint64_t physical_pools;
    uint64_t virtual_pools;
    uint64_t import_failures;   // backing failures so far
    uint64_t upload_batches;
    uint64_t phys_host_chunks;  // physical chunks outside device-local memory
    uint64_t phys_failed_chunks;
};
// The pool_init slot: 1 accepted, 0 refused. The guest thread initializing p;
// may block (backing an eager pool). p is read during the call; the record
// keeps p as its key until vk_pool_fini.
int vk_pool_init(pool_t* p);
// The pool_fini slot: takes p's record out and destroys it now or after the
// GPU. The finalizing guest thread; may block (upload flush, queue idle).
void vk_pool_fini(pool_t* p);
// 1 when p's record owns device memory over guest pages (placed map or host
// import): the back end drains the replay queue before finalizing. Any
// thread; takes the pool lock shared.
int vk_pool_needs_drain(const pool_t* p);
// The pool_map_virtual slot: applies n requests to v's page table in order;
// 1 when all applied (those before a failing one stay applied). Guest thread.
int vk_pool_map_virtual(pool_t* p, int n, const nvn_mapping_t* req);
// Where [addr, addr+size) lives: 1 and a filled span, 0 and a zeroed span.
// Any thread; lock-free on a hit of the calling thread's cache, else takes the
// pool lock shared (exclusive to back a lazy pool); never called with the pool
// lock held. The span's buffer lives until the pool is finalized.
int vk_mem_resolve(uint64_t addr, uint64_t size, VkMemSpan* out);
// For an address in a virtual pool: the guest address of the physical byte
// mapped there; 1 mapped, else 0 with *phys = 0. Any thread.
int vk_mem_virt_phys(uint64_t addr, uint64_t* phys);
// The pool generation, and it plus the mirror generation: caches of resolved
// spans are dropped when either changes. Any thread, never blocks.
// vk_mem_gen is an inline read of the two counters (each raised by its
// owner's atomic increment), asked at every draw.
uint64_t vk_mem_pool_gen(void);
extern std::atomic<uint64_t> vk_mem_pool_gen_v;
extern std::atomic<uint64_t> vk_mem_mirror_gen_v;
inline uint64_t vk_mem_gen(void)
{
    return vk_mem_pool_gen_v.load(std::memory_order_acquire) + vk_mem_mirror_gen_v.load(std::memory_order_acquire);
}
// Counts by kind and the backing counters. Any thread; takes the pool lock shared.
void vk_mem_stats(VkMemStats* s);
// The "mem: vram pools:" census line (skipped when the pool lock is busy).
void vk_pool_census_log(void);
// ---- Uploads, staging and deferred destruction
// One shared upload batch: a primary command buffer on the graphics queue
// with a fence. The upload lock is recursive and is taken before the queue
// lock, never after it. vk_upload_begin opens or joins the batch and returns
// its command buffer in the recording state; it holds the upload lock until
// the matching vk_upload_end, so one thread records at a time and nested
// pairs on that thread share the batch (other threads' begins wait). The batch
// records no barriers: callers record what their commands need. Fatal without
// a Vulkan context. Any thread.
VkCommandBuffer vk_upload_begin(void);
void vk_upload_end(void);
// vk_upload_begin plus a batch-owned staging buffer of size bytes (*map its
// mapped bytes); relieves memory once when the first try fails. End with
// vk_upload_end.
VkCommandBuffer vk_upload_begin_staging(VkDeviceSize size, VkBuffer* buf, void** map);
// Sends the open batch (if one is open and the caller is not inside it) and
// returns the number of the last batch opened; with wait, returns once that
// batch completed (a caller inside the batch: once those sent before it
// completed), the upload lock released during fence waits. Then collects the
// deferred destructions. Any thread; blocks with wait.
uint64_t vk_upload_flush(int wait);
// 1 once batch seq completed. Any thread; never waits for the GPU.
int vk_upload_done(uint64_t seq);
// Sends the open batch when nobody is inside it and its staging reached limit
// bytes, or it holds more than 67108863 ASTC texels or 127 begins.
void vk_upload_flush_over(VkDeviceSize limit);
// Adds ASTC texels to the open batch's count.
void vk_upload_work(uint64_t texels);
// Batches opened so far.
uint64_t upload_batches(void);
// A mapped host-visible buffer of size bytes (0: 16), transfer source and
// destination. With alloc the caller owns buffer and allocation; with alloc
// NULL the open batch owns it (the caller is inside vk_upload_begin/end) and
// it lives until the batch completed. Never NULL: relieves memory, then ends
// the run. Requests up to 32 MiB come from a pool of kept 64 MiB blocks.
void* vk_staging(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc);
// One try in the staging pool and one in the default place; NULL on failure.
// alloc is required.
void* vk_staging_try(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc);
// Frees memory before an allocation of bytes named by what (callers pass
// twice the size wanted plus 8 MiB): trims textures, sends and waits for the
// open batch unless the caller is inside it, waits for every issued
// submission, collects. The ctl "trim" command's hook. Any thread; blocks.
void vk_mem_relieve(uint64_t bytes, const char* what);
// Deferred destruction: the object dies once the batch open (else the last
// opened), the submission part noted (none while submission is stopped) and
// the thread's fence (explicit, else the submission it records unless idle)
// have completed. NULL handles are
// ignored. Calls run on the collecting thread in the order deferred. Any
// thread; takes the upload lock.
void vk_defer_image(VkImage img, VmaAllocation alloc);
void vk_defer_view(VkImageView view);
void vk_defer_buffer(VkBuffer buf, VmaAllocation alloc);
void vk_defer_buffer_in(VmaAllocator vma, VkBuffer buf, VmaAllocation alloc);
void vk_defer_call(void (*fn)(void*), void* arg);
// Carries out every deferred destruction that is due. Any thread.
void vk_mem_collect(void);
// The submission path handed part_value to the queue.
void vk_mem_note_submit(uint64_t part_value);
// Submission stopped with every part it handed to the queue completed (its
// shutdown, after the device went idle, under its start lock): deferrals no
// longer wait for a part until a part is noted again (its next start). What
// is due is carried out by the next vk_mem_collect (the shutdown calls it
// after releasing the start lock). Any thread but the completion thread;
// takes the upload lock, runs no deferred call.
void vk_mem_parts_done(void);
// The calling thread records the submission of fence now (0: stopped).
void vk_mem_recording(uint64_t fence);
// Thread-local deferral settings: idle (nesting) ignores the recorded
// submission; an explicit fence (returns the previous one, callers restore
// it); the GPU object guard's tag (0 while the guard is off).
void vk_mem_defer_idle(int on);
uint64_t vk_mem_defer_fence(uint64_t fence);
void vk_mem_defer_use(uint64_t use);
// Deferred destructions waiting.
int dead_pending(void);
void vk_mem_dirty_submit(void);
void vk_mem_shadow_sync(uint64_t fence);
// At the game's submit number sub, on the submitting guest thread before the
// submission is queued: the CPU's writes to the listed shadowed pools are
// captured for the shadow sync of that submission (QELT_SHADOW_SUBMIT).
// Takes pool_lock shared, the capture lock and the page-generation lock; blocks.
void vk_mem_shadow_capture(uint64_t sub);
// The shadow state of the pool holding addr: 0 no pool, 1 not shadowed, 2
// shadowed, 3 shadowed and captured but the replayed submit is older than its
// first capture, 4 shadowed and captured from a submit at or before the
// replayed one. Any thread; takes pool_lock shared.
int vk_mem_shadow_state(uint64_t addr);
// The game's submit number being replayed (written by the replay thread).
extern uint64_t vk_replay_submit;
// ---- Write-back of GPU writes
// Command replay, while it records the submission of fence F on a thread
// (vk_exec_recording_fence), notes each guest range F's GPU work writes with
// vk_mem_gpu_pending and registers a completion callback at F that calls
// vk_gpu_written with the same range (once per note, in fence order). By the
// time F counts as done the range is back in guest memory.
// Notes that F writes [addr, addr+size): early CPU reads of it wait for F;
// with shadows the range is written back at F, merged by bytes when its pool
// has a shadow (QELT_SHADOW_MERGE), and F is held back until the write-backs
// of earlier submissions writing its pages are done (QELT_WB_ORDER). Any
// recording thread; takes the pool lock shared and the touch lock.
void vk_mem_gpu_pending(uint64_t addr, uint64_t size);
// Writes the range back into guest memory and stamps its pages as written by
// the GPU. "vk completion" or a "vk wb par" worker, after the range's fence
// was reached; takes the pool lock shared and the shadow lock (the latter only
// tried when QELT_SHADOW_WB_DEFER is on: the retirement is queued instead).
void vk_gpu_written(uint64_t addr, uint64_t size);
// 1 when work of a submission in flight or being recorded may write
// [addr, addr+size) (always 1 without shadows), else 0. Any thread; takes the
// shadow lock.
int vk_mem_gpu_may_write(uint64_t addr, uint64_t size);
// Takes the highest earlier value whose write-back the part of fence must
// wait for: returned when below fence, else 0 (the need is dropped either
// way). The submission path, right before each part goes to the queue.
uint64_t vk_mem_wb_need_take(uint64_t fence);
// Runs fn(ctx, i) for every i in [0, n) and returns when all are done; items
// may run on the "vk wb par" threads and in any order. Runs on the caller in
// item order when n < 2, inside another call or a worker, without workers for
// the block, or while another call runs. Any thread; blocks.
void vk_wb_par(int n, void (*fn)(void* ctx, int i), void* ctx);
// The worker threads usable now (0 in an A block when QELT_WB_PAR=ab); the
// first call decides (QELT_WB_PAR) and starts them. Any thread.
int vk_wb_par_threads(void);
// 1 on a worker thread, and on a caller while it runs items of its own call.
int vk_wb_par_inside(void);
int vk_mem_mirror_pending(void);
void vk_mem_mirror_prologue(VkCommandBuffer cb);
// At a split of the submission of fence whose part covers ops op records: which
// of the n pages guest memory wants early may be released now; they are
// compacted to the front of pages and counted. The submitting thread.
int vk_mem_mirror_early(VkCommandBuffer cb, uint64_t* pages, int n, uint64_t fence, uint64_t ops);
// The runtime wrote guest [addr, addr+size) on the CPU side: its pages get a
// new generation. Any thread, any lock; never waits for the page-generation
// lock (the stamp is queued while another thread holds it).
void vk_guest_written(uint64_t addr, uint64_t size);
// Page generations (64-bit, never wrapping). 1 when a page of [addr, addr+size)
// is newer than generation since (after asking the write watch), 0 when not,
// -1 when the write watch cannot tell (outside the watched blocks); *now (may
// be null) = the caller's next since. Size 0: 0 with *now = since. Any thread;
// takes the page-generation lock exclusive (after the pool and shadow locks,
// never with the capture lock); blocks only for it.
int vk_mem_changed(uint64_t addr, uint64_t size, uint64_t since, uint64_t* now);
// The same answer from 2 MiB snapshots taken at most once per epoch; epoch 0
// or a range reaching 2^39 asks as vk_mem_changed. Same threads and locks.
int vk_mem_changed_snap(uint64_t addr, uint64_t size, uint64_t since, uint32_t epoch, uint64_t* now);
// Tests: moves the generation counter on by n, as n checks would. Takes the
// page-generation lock.
void vk_mem_gen_skip(uint64_t n);
// Returns and zeroes the snapshot counters: checks, write-watch runs asked,
// checks answered -1. Any thread, never blocks.
void vk_mem_snap_stats(uint64_t* checks, uint64_t* calls, uint64_t* untracked);
// Totals since start of volatile write-watch regions (self-tests): peeks,
// peeks continued past a full answer, promotions, regions volatile now. Any
// thread; takes the page-generation lock shared.
void vk_mem_ww_volatile_stats(uint64_t* peeks, uint64_t* cont, uint64_t* promoted, uint64_t* now);
// Uniform snapshot of a submission at the game's submit, handed to the replay.
// take: on the submitting guest thread (any number at once); copies the
// ranges the handles bind now, NULL when takes are off (USNAP_AT_SUBMIT,
// QELT_USNAP_CMP). take_use: the replay thread right before replaying the
// take's submission (and with NULL right after); frees its previous one.
void* vk_usnap_take(const uint64_t* handles, int n);
void vk_usnap_take_use(void* take);
// ---- Uniform snapshots and device-local mirrors
// Command replay calls these around and during the recording of a
// submission: the snapshot of the uniform ranges a submission binds (find,
// peek and map answer from it), and the mirrors that spans of pools used as
// buffers move to (use, pick, gpu_wrote).
// A thread's log of the snapshot regions its lookups were answered from and
// the op position of each (arrays grow by doubling from 1024; the owner frees
// them).
struct VkUsnapLog {
    int* hit;
    int nhit, chit;
    int* hpos;
    int nhpos, chpos;
};
// begin/end bracket the recording of the submission of fence on the replay
// thread (handles live until end; begin returns 1 when a snapshot serves it).
// find, peek, drop and log may run on any recording thread, after join on
// other threads than the replay's; drop takes the drop lock, the rest only
// read. find answers 1 with the arena range holding [addr, addr+n) at an
// offset aligned to align while the calling thread's op position lies before
// the region's drop point; peek gives its host bytes when a host copy is kept
// (vk_usnap_host_wanted, specialisation, the constant census), map the host
// mapping of an arena buffer of the submission. Pointers live until end.
// join, regions and peek may block for the "vk usnap" thread.
extern int vk_usnap_host_wanted;
int vk_usnap_begin(const uint64_t* handles, int n, uint64_t fence);
void vk_usnap_end(uint64_t fence);
void vk_usnap_join(void);
int vk_usnap_find(uint64_t addr, uint64_t n, uint64_t align, VkDescriptorBufferInfo* out);
const uint8_t* vk_usnap_peek(uint64_t addr, uint64_t n, uint64_t align);
const uint8_t* vk_usnap_map(VkBuffer b);
void vk_usnap_drop(uint64_t addr, uint64_t n);
int vk_usnap_regions(void);
uint64_t vk_usnap_drop_at(int region);
uint64_t vk_usnap_thread_drops(void);
uint64_t vk_usnap_gen(void);
void vk_usnap_log(VkUsnapLog* l);
uint64_t vk_usnap_ssbo_max(void);
uint64_t vk_usnap_vbuf_max(void);
void vk_usnap_summary(void);
void vk_usnap_shutdown(void);
void vk_mem_use(VkMemSpan* sp);
void vk_mem_pick(VkMemSpan* sp);
void vk_mem_gpu_wrote(const VkMemSpan* sp, uint64_t size);
void vk_mem_mirror_begin(void);
int vk_mem_mirror_end(VkCommandBuffer cb, uint64_t fence);
// Self-tests: in mirror mode resolves addr and uses its pool as a buffer; 1
// when the pool has a live mirror then. Any thread.
int vk_mem_mirror_probe(uint64_t addr);
// Totals of write-watch queries made by pre-snapshots and by mirror syncs.
void vk_mem_mirror_queries(uint64_t* pre, uint64_t* sync);
// ---- Censuses, traffic counters and diagnostics
// Once per presented frame, on the present path: the reports that are due.
void vk_mem_census(uint64_t frame);
// Traffic: bytes bound or copied by memory class (0..5) and use (0 vertex,
// 1 index, 2 uniform, 3 storage, 4 indirect, 5 copy-src, 6 gpu-write, 7
// cpu-read); out-of-range rows are ignored. Any recording thread; flush adds
// the calling thread's counts when its recording ends.
void vk_mem_count(int cls, int use, uint64_t bytes);
void vk_mem_count_flush(void);
// 1 when counting is per thread now (QELT_COUNT_LOCAL, A/B switchable).
int vk_count_local(void);
// Command replay binds pool (a VkMemSpan's pool) as a buffer: the dirty census.
void vk_mem_bound_note(void* pool);
// Command replay: a draw reads [addr, addr+size) of the shadowed pool (a
// VkMemSpan's pool) with vertex shader vs (lost-write diagnosis).
void vk_mem_lost_watch(void* pool, uint64_t addr, uint64_t size, uint32_t vs);
// Command replay's per-frame log of the lost-write diagnosis.
void vk_mem_lost_log(uint64_t frame);
// The VRAM lines now (frame 0), or at the next frame. Any thread.
void vram_log_now(void);
void vram_log_later(void);
// The mirror, shadow and zero-copy lines over frames (end of a capture replay).
void vk_mem_replay_log(uint64_t frames);
// The pool-label census: 1 when QELT_MEM_POOL_LABELS is set, not empty and
// does not start with "0" (read once). note: bytes moved into the storage of
// a pool with NVN flags (what: 0 shadow fills, 1 texture uploads, 2 fence
// write-backs, 3 ASTC uploads); only CPU_NO_ACCESS pools count. Any thread;
// lock-free.
int vk_pool_diag_on(void);
void vk_pool_diag_note(uint32_t flags, int what, uint64_t bytes);
// ---- A limit on device-local memory
// With QELT_GPU_MEM_LIMIT_HEAP<n> set to a positive number of MiB for a
// device-local heap n of the device, that many bytes are what allocations
// that require device-local memory may hold: each takes its bytes first
// (take 0: device-local memory is full, go on as after an out-of-memory
// result) and gives them back when it frees the memory. Without the limit
// take gives 1 and counts nothing. Any thread; lock-free.
int vk_mem_local_take(uint64_t bytes);
void vk_mem_local_give(uint64_t bytes);
// The limit in bytes and its heap; 0 when none is in force (the setting
// unset, not a positive whole number of MiB, or naming no device-local heap).
uint64_t vk_mem_local_limit(uint32_t* heap);
// ---- Physical chunks for graphics captures
// Hands every backed physical chunk to emit (guest address of its first
// byte, its bytes, its length; the bytes live during the call); returns the
// bytes emitted. Waits for the GPU. The capture writer's thread.
uint64_t vk_mem_phys_dump(void (*emit)(uint64_t addr, const void* data, uint64_t n, void* ctx), void* ctx);
// Writes n bytes into the physical chunk starting at guest address addr,
// backing it first: 1 done, 0 refused. Blocks for the upload. The capture
// replay's thread.
int vk_mem_phys_load(uint64_t addr, const void* p, uint64_t n);
// 1 when shadow storage is wanted (decided with the device). Any thread.
int vk_mem_shadow_on(void);
// Shadows are in use now: decided with the device, set later by the first
// failed host import that falls back to a shadow. Read and write it through
// std::atomic_ref.
extern int shadow_live;
// Tears every pool record down (device teardown); blocks for the GPU.
void vk_mem_shutdown(void);
// Self-tests: one write-back merge of the GPU's bytes s over base into the
// bytes at addr (guest memory, or plain host memory while it is not watched)
// by the run scanner (runs != 0) or the byte scanner, with rule cw (1: a byte
// the CPU changed since base keeps the CPU's value) and no lazy base. *gpu
// (when non-null) = the bytes the GPU changed; returns the bytes written. Both
// scanners leave the same bytes. Any thread; writes only [addr, addr + size).
uint64_t vk_merge_back_probe(int runs, int cw, uint64_t addr, uint64_t size, const uint8_t* s, const uint8_t* base,
                             uint64_t* gpu);

// ===========================================================================
// The device as this file's threads and queries see it
// ===========================================================================

// VkMemDev (the device as this folder sees it) is in vk.h (vk_hooks.h).

// Creation thread, creation lock held; never blocks. d is copied (the pointer
// need not outlive the call). From here on vk_mem_vram, vk_vram_full,
// vk_mem_prio_mode and the two threads see a device.
void vk_mem_attach(const VkMemDev* d);
// Destruction thread, creation lock held, after vk_mem_prio_stop and
// vk_headroom_stop and before the allocator is destroyed; never blocks.
// Afterwards every query answers as before the device existed.
void vk_mem_detach(void);
// 1 while a device is attached. Any thread, no lock, never blocks.
int vk_mem_attached(void);
// The attached device, or null. Any thread, never blocks; the record stays
// readable until vk_mem_detach (callers after that see null).
const VkMemDev* vk_mem_dev(void);
// The driver's memory properties of phys with its budgets chained (mp->pNext
// is mb). Any thread; a driver query, never blocks otherwise.
void vk_mem_budget_query(VkPhysicalDevice phys, VkPhysicalDeviceMemoryProperties2* mp,
                         VkPhysicalDeviceMemoryBudgetPropertiesEXT* mb);

// ===========================================================================
// Memory class and mode (vk_memclass.cpp)
// ===========================================================================

enum { VK_MEM_IMPORT = 0, VK_MEM_MIRROR = 1, VK_MEM_VERIFY = 2 };

// Decided once (vk_mem_class_log), read without locks afterwards by the memory
// parts. shadow_live may also be set later (a failed host import falling back
// to a shadow): read and write it through std::atomic_ref.
extern int g_discrete;
extern int vk_mirror_on;
extern int mirror_verify;
extern int mirror_gap;
extern int presnap_period_mode;
extern int mirror_cpu_gen;
extern int shadow_on;
extern int shadow_live;
extern int shadow_cpu_gen;
extern int freeze_idle;
extern int ww_vol_mode;
extern int ww_vol_run;
extern int ww_vol_reset;
extern int vk_dirty_census;
extern int read_traps;
extern int wb_defer;

// A log sink (one complete line without newline). Used by the pure functions
// so tests can read the lines.
typedef void (*VkMemLogFn)(void* ctx, const char* line);
// The class settings as read (vk_mem_knobs.h).
struct VkMemClassSettings;

struct VkMemInputs {
    const VkPhysicalDeviceProperties* props;
    const VkPhysicalDeviceMemoryProperties* mem;
    uint32_t driver_id;   // VkDriverId of the chosen GPU (4 = NVIDIA proprietary)
    int trace_perf;       // the perf trace class (QELT_TRACE 0x20) is on
    const VkMemClassSettings* set;   // the settings; null means this device's (vk_mem_knobs)
};

struct VkMemDecision {
    int discrete;
    const char* class_reason;   // static text
    int mode;                   // VK_MEM_IMPORT / MIRROR / VERIFY
    const char* mode_reason;    // static text ("auto, uma", "QELT_MEMORY=mirror", ...)
    int mirror_gap, presnap_period_mode, mirror_cpu_gen;
    int shadow_on, shadow_live, shadow_cpu_gen;
    int freeze_idle, ww_vol_mode, ww_vol_run, ww_vol_reset;
    int dirty_census, read_traps, wb_defer;
};

// Pure: the class alone. Returns 1 for discrete; *reason (may be null) gets
// the static reason text.
int vk_mem_class_of(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                    const char** reason);
// Pure: every decision of the memory class and mode with its log lines, in
// the order they are logged. log may be null (nothing is written).
void vk_mem_decide(const VkMemInputs* in, VkMemDecision* out, VkMemLogFn log, void* log_ctx);

// Creation thread, creation lock held; never blocks. Decides the class, the
// mode and the other settings from this device and the settings (each call:
// a second device gets its own lines), logs the "mem: class", "mem: types"
// and "mem: mode" lines and stores the globals above. shadow_live, once set
// by a fallback, stays set.
void vk_mem_class_log(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                      uint32_t driver_id);
// shadow_on (self-tests). Any thread, never blocks.
int vk_mem_shadow_on(void);

// Pure: source of "VRAM in use" from QELT_VRAM_USED: 0 the driver, 1 VMA,
// 2 "ab" (VMA in the B blocks, the driver in the A blocks).
int vk_mem_vram_source_of(const char* v, int discrete);
// Pure: the sums over the DEVICE_LOCAL heaps (at most 16). drv: the driver's
// budget record, or null without VK_EXT_memory_budget; vma: VMA's heap
// budgets (m->memoryHeapCount entries). use_vma picks VMA's block bytes as
// "used" (always so without drv). Returns *exact (1 with drv).
int vk_mem_vram_of(const VkPhysicalDeviceMemoryProperties* m,
                   const VkPhysicalDeviceMemoryBudgetPropertiesEXT* drv, const VmaBudget* vma, int use_vma,
                   uint64_t* used, uint64_t* budget);
// Bytes in use and the budget over the device-local heaps; *exact 1
// when they come from the driver's budget; returns 1 when a budget is known.
// All 0 without a device. Any thread; no lock of ours held on return; queries
// the driver and VMA (never blocks beyond VMA's own short locks); logs the
// source once per run.
int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact);

// ===========================================================================
// Memory-block headroom and the VRAM-full test (vk_headroom.cpp)
// ===========================================================================

// Pure: VMA's preferred block size for a heap (256 MiB above 1 GiB, else 1/8).
uint64_t vk_headroom_block_of(uint64_t heap_size);
// Pure: 1 when a heap may take two more blocks under 85 % of its budget.
int vk_headroom_room_of(uint64_t budget, uint64_t usage, uint64_t block);
// Pure: the anchor size of memory type `type` for a block: block / 2, or
// block / 16 for a host-visible type of a discrete GPU while no shadow is
// live, unless the largest device-local heap is within 512 MiB of 85 % of its
// budget. budgets: VMA's heap budgets (m->memoryHeapCount entries).
uint64_t vk_headroom_anchor_of(uint64_t block, uint32_t type, int discrete, int shadow_live,
                               const VkPhysicalDeviceMemoryProperties* m, const VmaBudget* budgets);
// Pure: the VRAM-full rule: discrete, the largest device-local heap has a
// non-zero budget and its usage reached it.
int vk_vram_full_of(int discrete, const VkPhysicalDeviceMemoryProperties* m,
                    const VkPhysicalDeviceMemoryBudgetPropertiesEXT* b);
// Pure: QELT_VRAM_HEADROOM as a boolean ("0", "off", "false", "no" or a
// number 0: off; anything else, null or empty: on).
int vk_headroom_parse(const char* v);

// Creation thread, creation lock held; never blocks. Reads QELT_VRAM_HEADROOM;
// returns the allocator's device-memory callbacks (allocate hook only; static
// storage) or null when headroom is off.
const VmaDeviceMemoryCallbacks* vk_headroom_callbacks(void);
// Creation thread, creation lock held, after vk_mem_attach; never blocks.
// Starts the "vk headroom" thread when headroom is on and it is not running.
void vk_headroom_start(void);
// Destruction thread, creation lock held, before vk_mem_detach. Frees every
// anchor, tells the thread to end and waits until it has (it is blocked at
// most by one top-up pass: a few VMA allocations). Afterwards a new device's
// vk_headroom_start starts a new thread.
void vk_headroom_stop(void);
// 1 when the GPU's video memory is used up (discrete GPUs only): the control
// FIFO's "vram" command. Any thread; never blocks beyond a driver query at
// most once a second.
int vk_vram_full(void);

// ===========================================================================
// Device-memory priorities (vk_prio.cpp)
// ===========================================================================

// One texture memory block as the texture subsystem lists it.
struct VkMemBlock {
    VkDeviceMemory mem;
    uint64_t bytes;
    uint8_t place;   // 1 texture pool, 2 render-target reserve, other values other placements
    uint8_t hot;     // a live texture in it was used within the last cold submissions
};
// The texture walk's callback (VkMemBlockFn, declared above): the list of
// blocks, valid for the call only.

// Per-pass counts (classes 0 render-target reserve, 1 in use, 2 cold).
struct VkPrioRound {
    int on;
    int dry;
    uint32_t n[3];
    uint32_t calls;
    uint64_t bytes[3];
};

// Pure: QELT_VK_MEM_PRIORITY's rule: 0 off, 1 on, 2 A/B (null or empty: 1).
// Logs its two warnings through rt_log.
int vk_mem_prio_parse(const char* v, int has_priority, int has_pageable);
// Pure: the priority of a block (0.9 / 0.5 / 0.2 rule).
float vk_mem_prio_block(int place, int hot, int on);
// Pure: the render-target reserve's block caps.
size_t vk_rt_reserve_max_blocks(int discrete, int set_by_user, int blocks);
size_t vk_rt_reserve_min_blocks(int discrete, int set_by_user, int blocks);

// 0 without a device; else the mode, decided on the first call with a
// device and kept for the run. Any thread, never blocks.
int vk_mem_prio_mode(void);
// Adds (add != 0) or drops a hold on a memory block: held blocks never go
// cold. Holds are counted (each add wants its drop); a drop without a hold is
// ignored. Any thread; takes hold_lock briefly, so the texture locks and
// sp_lock may be held (they come before it). Out of memory is fatal.
void vk_mem_prio_hold(VkDeviceMemory mem, int add);
// Creation thread, creation lock held, after vk_mem_attach; never blocks.
// vk_mem_prio_start_ms(5000).
void vk_mem_prio_start(void);
void vk_mem_prio_start_ms(uint32_t ms);
// Destruction thread (or memory shutdown), no lock of ours held; blocks until
// the thread ended (at most one pass: a texture walk).
void vk_mem_prio_stop(void);
// Passes and priority changes so far. Any thread, never blocks.
void vk_mem_prio_counts(uint64_t* rounds, uint64_t* calls);
// One pass over n blocks (the texture walk's callback; arg is a VkPrioRound).
// Called with the texture locks held; takes hold_lock. Exposed for the tests,
// which call it with a fake set_memory_priority through the attached device.
void vk_mem_prio_apply(VkMemBlock* b, uint32_t n, void* arg);

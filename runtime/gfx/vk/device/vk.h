// The one Vulkan context of the run: instance, chosen GPU, logical device and
// queues, memory allocator and device timeline, with the outcome of every
// optional extension recorded as a flag. Every graphics part reads the flags
// and falls back when one is 0. Also here: the capabilities the shader code
// adapts to (VkCaps), the default memory sizes, the GPU key of the pipeline
// caches, the validation-message count and the device self-test.
//
// Threads: vk_init and vk_shutdown may be called from any thread; they are
// serialised by one lock. Once vk_ctx() answers non-NULL the context is
// read-only (apart from validation_errors, which changes by atomic adds) and
// may be read from any thread without a lock until vk_shutdown.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <vulkan/vulkan.h>

#include "vk_mem_alloc.h"

struct VkCtx {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    // The storage-buffer offset alignment of props.limits may have been raised
    // by QELT_VK_SSBO_ALIGN (vk_caps_init).
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem_props;
    uint64_t mem_cap_mib;        // memory cap applied, 0 for none
    uint32_t gfx_family;         // family of the game's queue
    uint32_t xfer_family;        // family of the transfer queue
    uint32_t of_family;          // optical-flow family, UINT32_MAX for none
    VkQueue gfx_queue;           // every game submission, present and upload
    VkQueue xfer_queue;          // or gfx_queue
    VkQueue fg_queue;            // second queue of gfx_family, or gfx_queue
    VkQueue of_queue;            // or null
    uint32_t clk_family;         // always UINT32_MAX: no clock queue
    VkQueue clk_queue;           // stays null
    int has_oflow;
    int xfer_shared;             // 1: the transfer queue is the graphics queue
    VmaAllocator vma;
    VkSemaphore timeline;        // the device timeline semaphore, starts at 0
    VkDebugUtilsMessengerEXT messenger;
    volatile int32_t validation_errors;   // error messages so far (atomic add)
    int validation;              // the validation layer is on
    PFN_vkSetDebugUtilsObjectNameEXT set_name;   // with validation, else null
    int has_custom_border_color, has_eds, has_eds2, has_eds3, has_vertex_input_dynamic_state,
        has_conditional_rendering, has_transform_feedback, has_provoking_vertex, has_device_fault,
        has_memory_budget, has_robustness2, has_buffer_device_address, has_fragment_shader_interlock,
        has_8bit_storage, has_ssbo_nonuniform, has_unused_attachments, has_buffer_marker,
        has_nv_checkpoints, has_exec_stats, has_mesh, has_depth_clip_control, has_astc_ldr,
        has_calibrated, has_emh, has_dma_buf, has_placed, has_colorspace, has_hdr_metadata,
        has_unified_layouts;
    int feedback;                // 0 off, 1 pass restart + full barrier, 2 feedback layout
    int depth_layout;            // 0 GENERAL, 1 optimal while passes last, 2 B blocks, 3 A blocks
    uint32_t min_imported_host_alignment;   // with VK_EXT_external_memory_host, else 0
    int has_occupancy, has_present_wait, has_anti_lag;
    int anti_lag_have;           // VK_AMD_anti_lag offered
    int has_present_id, has_memory_priority, has_maint6, has_maximal_reconvergence;
    int has_block_view_layers;
    int has_pageable;
    PFN_vkSetDeviceMemoryPriorityEXT set_memory_priority;   // with has_pageable
    uint32_t low_latency2_spec;  // VK_NV_low_latency2 spec version when enabled, else 0
    int low_latency2_have;
    int device_index;            // the GPU's index in the driver's enumeration
};

// Creates the context unless it is ready: 1 when ready, 0 when creation failed
// (every cause logged; a later call starts again). May block for a long time
// (driver start-up); needs the window thread's video for the GPU choice.
int vk_init(void);
// Why the last vk_init failed, in words for the user (no result numbers: those
// are in the log), or null when it did not fail or gave no reason.
const char* vk_init_failure(void);
// Modes that draw nothing (--prewarm, --texpre, --probe-astc, --probe-vkmem)
// call this before their first vk_init: the context is then made without the
// window, so that they run without a display: no surface or swapchain
// extensions, SDL's video never started, any graphics+compute queue family,
// and nothing that presents may use it. No effect once a context exists. Any
// thread; never blocks for long.
void vk_set_offscreen(void);
// The context once ready, NULL before and after shutdown.
VkCtx* vk_ctx(void);
// Destroys the context when ready (waits for the device to be idle first).
void vk_shutdown(void);
// Raised by the replay's draw cache when a handle it has seen is destroyed.
extern volatile uint64_t vk_destroy_gen;

// Validation errors of destroyed contexts plus those of the live one.
long vk_validation_errors_total(void);
// Creates the device and runs a short check on it: 0 passed, else the step
// that failed (1 device, 2 buffer, 3 signal, 4 wait, 5 timeline value).
int vk_selftest(void);
// The --probe-vkdevice mode: 0 passed, 1 failed. Leaves no device behind.
int probe_vkdevice(void);
// 1 when the GPU's video memory is used up (discrete GPUs only): the control
// FIFO's "vram" command. Any thread; never blocks beyond a driver query at most
// once a second.
int vk_vram_full(void);

// ---- Capabilities ---------------------------------------------------------------
struct VkCaps {
    int float64;                 // shaderFloat64 enabled; 0: software doubles
    uint32_t sbuf_align;         // storage-buffer offset alignment when >= 5, else 0
    uint32_t sg_size;            // subgroup size shaders are built for
    VkShaderStageFlags sg_pin_stages;   // stages given sg_size as required size
    uint32_t cs_wide;            // compute subgroup size, 0 for the driver's choice
    int gpl;                     // graphics pipeline libraries with fast linking
    VkDriverId driver_id;
};
// Written during device creation only; read without locks afterwards.
extern VkCaps vk_caps;
// 1 on Mesa RADV on a GFX9 GPU (decided at vk_caps_init).
extern int vk_radv_gfx9;

// ---- Default sizes (MiB unless said; pure) ----------------------------------------
uint64_t vk_default_sparse_mib(int discrete, int amd, uint64_t vram, uint64_t cap);
uint64_t vk_default_mem_limit_mib(uint64_t ram, uint64_t carve_out);
uint32_t vk_default_tex_pool_blocks(int discrete, uint64_t vram);
uint32_t vk_tex_pool_fit_blocks(uint32_t want, uint64_t budget, uint64_t usage);
uint64_t vk_default_rt_reserve_mib(uint64_t heap);
uint64_t vk_default_rt_block_mib(int discrete);
uint64_t vk_default_rt_early_mib(uint32_t lines, uint32_t aspect_w, uint32_t aspect_h, uint64_t heap);
uint32_t vk_default_tex_drop(int discrete, uint64_t vram);

// ---- GPU key --------------------------------------------------------------------
// "%04x:%04x:" of vendor and device id, then the 32 lower-case hex digits of
// the pipeline-cache UUID; cap must be at least 64, else "" (nothing when cap
// is 0). Vendor ids above 0xFFFF give more than four digits.
void vk_gpu_key_of(const VkPhysicalDeviceProperties* p, char* out, size_t cap);
// The key of the GPU that would be chosen, through a throw-away instance:
// 1, or 0 with out "" (when cap > 0) when there is none. Any thread; blocks.
int vk_gpu_cache_key(char* out, size_t cap);
// The --gpu-key mode: prints the key on standard output and returns 0; 1 and
// no output when there is no key.
int vk_gpu_key_main(void);

// ---- Recorder, submission (parts of this header) ----------------------------------
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"

// Records one global memory barrier (src stage and access to dst stage and
// access, no layout change) into cb through rc_vkCmdPipelineBarrier2, so the
// recorder keeps it when cb is its own. The caller records into cb.
void vk_cmd_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);
// Moves levels 0..levels-1 and layers 0..layers-1 of a colour image from
// UNDEFINED (contents dropped) to GENERAL, for any later command to read and
// write, through rc_vkCmdPipelineBarrier2. The caller records into cb.
void vk_cmd_image_to_general(VkCommandBuffer cb, VkImage img, uint32_t levels, uint32_t layers);
// A compute pipeline of device d from SPIR-V words (entry point "main") on
// layout l, with the specialisation constants spec (may be null, read during
// the call only); VK_NULL_HANDLE when l is null or a step fails. No pipeline
// cache. Any thread; the caller owns the pipeline.
VkPipeline vk_compute_pipeline(VkDevice d, VkPipelineLayout l, const uint32_t* code, size_t bytes,
                               const VkSpecializationInfo* spec = nullptr);

// ===========================================================================
// Services of the folders built on the device: command replay (gfx/vk/exec),
// GPU memory (gfx/vk/mem) and textures (gfx/vk/tex). Until each folder's own
// work lands it answers with the least that keeps the back end's contract:
// submissions run the CPU replay of the null back end, memory needs no
// buffers, textures have no images.
// ===========================================================================
struct pool_t;
struct tex_t;
struct view_t;
struct samp_par;
struct nvn_mapping_t;
struct NVNcopyRegion;

// ---- Command replay ---------------------------------------------------------------
// Replays the op streams of n command handles into cb for the submission of
// value fence, under the submission lock; may call vk_sync_split(_with) any
// number of times and goes on in the buffer they return. Returns the commands
// recorded in the last part (0: the last buffer is empty).
int vk_exec_record(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence);
// Tests: when set, vk_exec_record calls it instead (NULL restores the replay).
extern int (*vk_exec_record_seam)(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence);
// The chunk workers of the replay: their number once the replay saw its first
// submission (0 before, or with chunked replay off). Any thread.
int vk_exec_par_threads(void);
// The replay thread's placement: masks[0..n-1] become the CPU masks of
// workers 1..n (at most 16; the others 0: left alone), and only workers 1 to
// active take chunks (0: all). A worker applies a new mask between jobs.
// Lock-free.
void vk_exec_par_place(const uint64_t* masks, int n, int active);
// Command buffers the chunk recorders hold. Any thread (a racy sum).
int vk_exec_par_cb_count(void);
// Destroys the chunk recorders' command pools (device teardown, the GPU idle,
// no replay running).
void vk_exec_par_shutdown(void);
// After a device loss: what the replay knows of the recent work, once.
void vk_exec_recent_log(void);
// The value the calling thread is replaying into now, 0 when none.
uint64_t vk_exec_recording_fence(void);
// 1 when the writes of submission fence to [lo, hi) are final by op position
// ops: the walk of that submission's ops has ended, followed the whole
// stream, and lists no write overlapping the range that a copy, clear or
// counter made or that an op after position ops made; 0 whenever it cannot
// tell (the CPU then waits for the whole submission). Any thread; takes the
// list's lock shared for a short scan, never waits for a walk.
int vk_exec_early_final(uint64_t fence, uint64_t lo, uint64_t hi, uint64_t ops);
// Op-stream records replayed so far in the current submission on the calling thread.
uint64_t vk_exec_op_pos(void);
// The replay forgets its bound draw state (pipelines, sets): commands recorded
// outside it (a compute dispatch of GPU memory) changed the bindings.
void vk_exec_draw_forget(void);
// Inline recording into the command buffer being replayed now, at the current
// point (on the recording thread only): begin ends an open pass (*reopen says
// so) and returns the buffer, or NULL outside a replay; end reopens it;
// inline_buffer is a transfer buffer of size bytes living until the
// submission's fence (NULL on failure).
VkCommandBuffer vk_exec_inline_begin(int* reopen);
void vk_exec_inline_end(int reopen);
VkBuffer vk_exec_inline_buffer(VkDeviceSize size);
// Before an image is destroyed: the replay drops its cached views of it. Any thread.
void vk_exec_image_gone(VkImage img);
// The texture t was written on the GPU in the frame being recorded.
void vk_exec_frame_written(const tex_t* t);
// Per present (on "vk replay"): the frame's notes and, every so often, the frame log.
// p is the presented texture (may be null); read during the call only.
void vk_exec_present_note(uint64_t frame);
void vk_exec_frame_log(const tex_t* p, uint64_t frame);
// Submission data (QELT_SUBMIT_DATA): vk_exec_sd_on is -1 until the replay
// read the setting, then 1 when it is on, else 0; texture checks made while it
// is 1 add their time (ns) to vk_exec_sd_fresh_ns. Any thread.
extern std::atomic<int> vk_exec_sd_on;
extern std::atomic<uint64_t> vk_exec_sd_fresh_ns;

// ---- Bindless rows and mesh draws as compute (gfx/vk/exec) -------------------------
// 1 when bindless replay is on (QELT_BINDLESS above 0, read once; fatal when
// it is on and the device lacks buffer device addresses or the draw cache is
// on). Any thread; lock-free once read.
int vk_bindless_on(void);
// VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT when bindless replay is on, else
// 0: GPU memory and the replay add it to every buffer that descriptors can
// name (pool buffers, shadows, mirrors, physical chunks, snapshot arenas,
// transient memory). Any thread.
VkBufferUsageFlags vk_bda_usage(void);
// With bindless replay on, fills f as a VkMemoryAllocateFlagsInfo with
// VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, chained in front of next, and
// returns f; else returns next. For memory allocated outside the allocator
// (placed maps, imported host pointers, dma-buf arenas) that a buffer of
// vk_bda_usage is bound to; f must live until vkAllocateMemory returns. Any
// thread.
const void* vk_bda_chain(const void* next, VkMemoryAllocateFlagsInfo* f);
// The layout of the global texture set, set 2, for pipeline layouts of
// bindless level 2 (made with its pool and set on first use; fatal when it
// cannot be). Any thread; takes the set's lock.
VkDescriptorSetLayout vk_bl_set_layout(void);
// 1 when task and mesh draws run as compute passes and an indexed draw;
// decided once, on the first call after the device exists (QELT_MESH_COMPUTE,
// else the driver; never without buffer device addresses). Any thread.
int vk_mesh_cs_on(void);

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
uint64_t vk_mem_pool_gen(void);
uint64_t vk_mem_gen(void);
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
// opened), the submission part noted and the thread's fence (explicit, else
// the submission it records unless idle) have completed. NULL handles are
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
// The replay's caches forget a handle (buffer, view, sampler, texel view)
// about to be destroyed. Any thread.
void vk_destroy_note(uint64_t h);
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
// What the mirrors ask of the device and texture folders: VRAM in use and the
// budget (1 when a budget is known; device folder), a hold on a memory block
// against priority demotion (device folder), and the texture pool with its
// memory type (null before it exists; texture folder). Any thread.
int vk_mem_vram(uint64_t* used, uint64_t* budget, int* exact);
void vk_mem_prio_hold(VkDeviceMemory mem, int add);
VmaPool vk_tex_pool_handle(uint32_t* type);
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
// failed host import that falls back to a shadow. Read and write with
// __atomic builtins.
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

// ---- Textures -------------------------------------------------------------------------
void vk_texture_register(int id, const tex_t* t, const view_t* v);
void vk_sampler_register(int id, const samp_par* s);
void vk_texture_release(const tex_t* t);
void vk_tex_reg_note(int id);
// A texture registered in a texture pool (the game's thread): queued for
// making ahead of its first use when QELT_TEX_PREFETCH is on. t is copied.
void vk_tex_prefetch_note(const tex_t* t);
// The run replays a capture: storage is checked as host memory.
void vk_tex_prefetch_replay(void);
uint32_t vk_texture_reg_serial(void);
extern uint32_t vk_tex_reg_limit;
void vk_texture_new_submit(void);
void vk_tex_timing_frame(uint64_t frame);
uint64_t vk_texture_last_write(const tex_t* t);
void vk_read_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                    uint64_t image_stride);
void vk_write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src,
                     uint64_t row_stride, uint64_t image_stride);
uint64_t vk_texture_texel_span(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint64_t row_stride,
                               uint64_t image_stride);
// Write-back of GPU-written textures into their guest storage (the back end's
// guest-read and CPU-synced notices call these; any thread, without the
// texture lock held). cpu_stale: 1 when [addr, addr+size) holds texels a
// mirrored texture's image has and its storage lacks; dirty_fence: the
// newest fence that wrote them (0: none), to wait for before write_back,
// which copies them into the storage in the texture's layout and may block
// on the GPU; small_dirty / write_back_small: small and pitch textures, and
// released ones a new record replaced before their render was stored,
// written by submissions up to fence, written back after the CPU waited
// for it.
int vk_texture_cpu_stale(uint64_t addr, uint64_t size);
uint64_t vk_texture_dirty_fence(uint64_t addr, uint64_t size);
void vk_texture_write_back(uint64_t addr, uint64_t size);
void vk_texture_host_rewrote(uint64_t addr);
int vk_texture_small_dirty(void);
void vk_texture_write_back_small(uint64_t fence);
// The button sheet's refresh, at each present (any thread that presents).
// vk_glyphs_due: 1 at most once every 100 ms, when the upload hook recognised
// the sheet and glyphs_generation moved since it was drawn; takes input's
// snapshot lock, never the texture lock. vk_glyphs_redo: takes the texture
// lock and uploads every live, uploaded, mirrored, not GPU-owned record at the
// sheet's address again, which redraws it (may block on staging).
int vk_glyphs_due(void);
void vk_glyphs_redo(void);
// ---- GPU ASTC (gfx/vk/tex/vk_astc.cpp) ------------------------------------------------
// How ASTC textures are held on the device, and the compute decoder that
// turns ASTC blocks in a GPU buffer into RGBA8 texels of an image, optionally
// encoded again as BC7 or BC1 on the GPU. Every answer function is any
// thread; the first question on a device builds the pipelines (takes the
// state lock exclusive, blocks for the driver's compiles).
// One rectangle of ASTC data decoded into one image subresource range:
// blocks from byte src of the source buffer, row after row, slice after
// slice, 16 bytes each; w x h texels; slices = array layers when layers is 2
// or more, else depth slices; destination level, first layer and texel
// offset (offset.z the first depth slice); lw, lh the destination level's
// size for clipping BC copies (0: unknown); layers 0 or 1 for one layer or a
// 3D image.
struct VkAstcRegion {
    VkDeviceSize src;
    uint32_t w, h, slices;
    uint32_t level, layer;
    VkOffset3D offset;
    uint32_t lw, lh;
    uint32_t layers;
};
// The ASTC mode of the current device: 0 "cpu", 1 "gpu", 2 "native", 3
// "check" (as "gpu", and uploads compare with the CPU decoder); 0 without a
// device. Decided once per device from QELT_ASTC.
int vk_astc_mode(void);
// 1 when ASTC textures go through the compute decoder: "gpu", "check", or
// "native" with the decoder built.
int vk_astc_gpu(void);
// 1 when the mode is "native" and the device samples, copies from and into
// the given ASTC format with optimal tiling.
int vk_astc_native(VkFormat astc_format);
// 1 when decoded ASTC is re-encoded on the GPU (QELT_ASTC_BC7, BC7 support);
// decided once per device.
int vk_astc_bc7(void);
// Direct store into images (QELT_ASTC_STORE, block-texel views over layers),
// decided once per process; store_ok: and the direct-store check found
// RGBA8 images stored right; store_bc_ok: BC images of that shape.
int vk_astc_store_on(void);
int vk_astc_store_ok(void);
int vk_astc_store_bc_ok(uint32_t levels, uint32_t layers);
// The next vk_astc_record on the calling thread stores straight into its
// image, whose level 0 is w0 x h0 texels; only for images made for direct
// stores (VkTexImage.astc_store).
void vk_astc_store_next(uint32_t w0, uint32_t h0);
// The next vk_astc_record on the calling thread also copies its BC blocks
// into buf from offset 0 on; take (same thread, after the recording) returns
// the bytes copied and clears the request. buf must hold every BC byte of
// that recording and live until its command buffer has run.
void vk_astc_bc_readback(VkBuffer buf);
VkDeviceSize vk_astc_bc_readback_take(void);
// Identity of the GPU decoder and encoders (modules and tables), for stored
// BC results. Any thread, pure.
uint32_t vk_astc_encoder_id(void);
// Records into cb (in the recording state, not inside a render pass) the
// decode of the n regions rg of footprint bw x bh from src (src_size bytes)
// into img (layout GENERAL, aspect aspect) as RGBA8 (bc7 0), BC7 (1) or BC1
// (2); readback (or null) receives every region's decoded RGBA8 in order,
// packed rows. The caller orders earlier work on src and img before cb's
// commands and keeps src, img and readback alive until cb has run. Returns
// 1 when recorded (also for nothing to decode), 0 when the GPU path cannot
// take it (nothing recorded; decode otherwise). Any thread that owns cb;
// takes the state lock shared; may block on the driver.
int vk_astc_record(VkCommandBuffer cb, VkBuffer src, VkDeviceSize src_size, const VkAstcRegion* rg, uint32_t n,
                   int bw, int bh, int srgb, VkImage img, VkImageAspectFlags aspect, int bc7, VkBuffer readback);
// GPU timing of the decodes (QELT_ASTC_TIME; enable overrides it): the
// totals of footprint bw x bh (1, or 0 without a device or beyond 12), and
// the summary lines. Any thread.
void vk_astc_time_enable(int on);
int vk_astc_time_get(int bw, int bh, uint64_t* texels, uint64_t* calls, uint64_t* us);
void vk_astc_time_summary(void);
// Device teardown (device idle): destroys the pipelines, tables, scratch and
// private allocator; the next device builds again.
void vk_astc_release(void);
// The transfer ops of the replay: decodes the w x h texels at (x, y) of
// level `level`, layers [layer, layer + layers) of the ASTC texture src's
// storage on the GPU into dst at (dx, dy) of level dlevel from layer dlayer
// (aspect aspect, layout GENERAL; bc7 as vk_astc_record's). 1 when recorded
// into the upload batch; 0 (nothing recorded) unless src decodes ASTC and
// has storage, x and y are multiples of the footprint and dx and dy of 4.
// Any thread outside the upload batch; may block on the batch's flush.
struct VkTexImage;
int vk_texture_astc_copy(const tex_t* src, uint32_t level, uint32_t layer, uint32_t layers, int32_t x, int32_t y,
                         uint32_t w, uint32_t h, const VkTexImage* dst, VkImageAspectFlags aspect, uint32_t dlevel,
                         uint32_t dlayer, int32_t dx, int32_t dy, int bc7);
// ---- GPU ASTC direct-store check (gfx/vk/tex/vk_astc_check.cpp) -----------------------
// Once per driver, on the "astc store check" thread, direct store is compared
// with the copy path for three shapes of image; each shape is stored directly
// only when its check passed. Verdicts never change once the check finished.
// They are kept under the GPU key in "astc-store-verdicts.txt" of the profile
// folder; a run whose file holds this driver's verdicts takes them and starts
// no thread. Until the verdicts are known every shape goes through copies.
// The result of one comparison.
struct VkAstcStoreResult {
    uint32_t subs;     // layer-and-level pairs compared
    uint32_t bad;      // pairs that differ
    uint32_t levels;   // levels of the test image
    char why[128];     // why the comparison could not be made
};
// Once per process (later calls do nothing): takes the verdicts from the
// profile folder's file when it holds this GPU key's, else starts the check
// thread; when the thread cannot start, the check is finished with every
// verdict unknown. Whoever tears the device down waits for the check first
// (vk_astc_store_check_wait, which vk_mem_shutdown and vk_shutdown call); a
// process that ends with the device up waits for the check in its exit work
// (at most 30 s); one still at its gate (below) runs then, unless the run
// never showed a frame. Any thread; reads one small file, never waits for the
// check.
void vk_astc_store_check_start(void);
// A process that presents calls defer before its device starts: the check
// (and the use of kept verdicts) then waits until the Vulkan back end has
// reported its first 120 frames on screen through presented (once a frame,
// from the present thread), so that nothing of the check (its uploads, the
// driver's compiles) comes before them. vk_astc_store_check_wait opens the
// gate too, and so does the exit work of a run that showed a frame. Any
// thread; neither blocks.
//
// Test seam: with QELT_ASTC_STORE_HOLD set (not 0) in the environment, the
// check's first comparison keeps the upload batch open until the gate opens,
// as a driver whose check takes long would: a run whose first present needed
// the check would never present.
void vk_astc_store_check_defer(void);
void vk_astc_store_check_presented(void);
// Opens the gate, then returns at once when the check never started, else once
// it has finished. Any thread that holds no upload, queue or GPU ASTC state
// lock (the check records through the upload batch).
void vk_astc_store_check_wait(void);
// 1 when the check found images of this shape stored as the copy: BC images
// (bc nonzero) of at least 2 layers and 2 levels, other BC images, or RGBA8
// images. Not yet checked reads as 0. Any thread; takes only the verdict lock.
int vk_astc_store_shape_ok(uint32_t levels, uint32_t layers, int bc);
// One comparison on the current device: a test image of bw x bw blocks, w0 x h0,
// layers and levels (0: the full chain), kind 0 RGBA8, 1 BC7, 2 BC1, decoded
// into one image through the copy path and into another by direct store, and
// compared per layer and level. 1 when compared (*r counts the pairs), 0 when
// it could not be made (r->why says why). say(ctx, line), when given, gets
// one line per differing pair during the call. Records through the upload
// batch and waits for the GPU: call it without the upload or queue lock.
int vk_astc_store_compare(uint32_t bw, uint32_t w0, uint32_t h0, uint32_t layers, uint32_t levels, int kind,
                          VkAstcStoreResult* r, void (*say)(void* ctx, const char* line), void* ctx);
// ---- Texture store (gfx/vk/tex/vk_texpre*.cpp) ------------------------------------
// BC7/BC1 results of ASTC textures on disk (QELT_TEXPRE), keyed by the hash
// of the ASTC storage; a BC1 entry's key is the hash XOR 0x9E3779B97F4A7C15.
// Every function may be called from any thread; none holds a lock of the
// caller's. The store's own lock is never held across a call out of it.
// One region of a texture as the store lays out BC data and recorded sources.
struct VkTexpreRegion {
    uint32_t w, h, slices, level, layer;
};
struct VkTexpreWb;
struct nvn_texdesc;
// 1 when the store is on (its settings read and folder listed at the first call).
int vk_texpre_on(void);
// XXH3-64 (seed 0) of the ASTC storage; the key of everything in the store. Pure.
uint64_t vk_texpre_hash(const void* p, uint64_t n);
// BC7 bytes of one region: ceil(w/4) x slices x ceil(h/4) x 16 (halve for BC1),
// UINT64_MAX when that does not fit in 64 bits. Pure.
uint64_t vk_texpre_region_bytes(const VkTexpreRegion* r);
// 1 when a usable file of hash h exists for bc (1 BC7, 2 BC1): a raw file of
// this encoder, else a .zst file; 0 once the key went bad in this run.
int vk_texpre_has_bc(uint64_t h, int bc);
int vk_texpre_has(uint64_t h);
// 1 when this encoder's raw file of h holds exactly size bytes (counted as a hit).
int vk_texpre_raw(uint64_t h, int bc, uint64_t size);
// A new ticket (from 1) naming one asynchronous read.
uint64_t vk_texpre_ticket(void);
// n bytes at off of h's raw file (which must hold fsize bytes) into dst. With
// a ticket and reader threads the read is queued and 1 returned at once: dst
// must stay valid until vk_texpre_reads_wait returned, and a failure (dst
// zeroed) is reported by vk_texpre_failed. Otherwise (no ticket, queue full)
// the read happens now and may block: 1 success, 0 failure (key marked bad).
int vk_texpre_read_at(uint64_t h, int bc, void* dst, uint64_t off, uint64_t n, uint64_t fsize, uint64_t ticket);
// 1 when the asynchronous read of ticket failed; the ticket is then forgotten.
int vk_texpre_failed(uint64_t ticket);
// Blocks until no asynchronous read is queued or running.
void vk_texpre_reads_wait(void);
// Fills dst with exactly size bytes of h's BC data (raw file, else .zst
// file); 1 on success. Blocks on the disk; dst holds garbage after a 0.
int vk_texpre_load_bc(uint64_t h, int bc, void* dst, uint64_t size);
int vk_texpre_load(uint64_t h, void* dst, uint64_t size);
// Records an ASTC source for the offline encoder (copies everything; written
// on a thread of its own).
void vk_texpre_record(uint64_t h, const nvn_texdesc* d, const VkTexpreRegion* regions, uint32_t n,
                      const void* storage, uint64_t size);
// Write-back of one GPU-encoded texture of size bytes: begin gives null when
// it is not to be stored; part gives a host-readable staging buffer of size
// bytes for the next piece of output (VK_NULL_HANDLE: none, the write-back
// is dropped); got reports the bytes the encoder copied into the last part
// (recorded 0: nothing was recorded); end hands it over (written once the GPU
// work completed, on a thread of its own) or drops it. All on the thread that
// records the upload; w is not to be used after end.
VkTexpreWb* vk_texpre_wb_begin(uint64_t h, int bc, uint64_t size);
VkBuffer vk_texpre_wb_part(VkTexpreWb* w, uint64_t size);
void vk_texpre_wb_got(VkTexpreWb* w, uint64_t bytes, int recorded);
void vk_texpre_wb_end(VkTexpreWb* w);
// At GPU memory shutdown: waits for reads, stops new write-backs, waits for
// running writers.
void vk_texpre_shutdown(void);
// ---- CPU BC7 encoder of the texture store (gfx/vk/tex/vk_texpre_enc.cpp) ---------
// Sets the encoder's fixed parameters (every mode, 64 partitions, equal
// weights, the deepest search, least squares). Call before the threads that
// encode; idempotent.
void bc7enc_c_init(void);
// One 4x4 block: 64 bytes of RGBA8 texels in (rows of four from the top), 16
// bytes of BC7 out. Any thread once bc7enc_c_init returned; pure.
void bc7enc_c_block(uint8_t* out, const uint8_t* in);
// The --texpre command: every recorded source of the store encoded into a BC7
// file, one-frame BC7 files over 4 MiB split into frames; progress on
// standard output. Exit code 0, or 1 when the store is off or a file failed.
int vk_texpre_encode(void);
// ---- Sparse textures (gfx/vk/tex/vk_sparse*.cpp) ----------------------------------
// NVN sparse textures (storage in the GPU-only window, flag 0x20) become
// Vulkan sparse-residency images whose tiled levels are bound, block by
// block, to tile slots shared by guest physical page; the levels outside the
// tiles and the mip tail get private memory. One lock (sp_lock) guards all
// of it; the texture lock and the queue lock come before it.
struct nvn_texdesc;
// What texture creation zero-fills in a sparse image's private levels:
// levels first.. of every layer, aspect, one staging buffer of zero_bytes.
// All zero when the image has no private memory.
struct VkSparseTail {
    uint32_t first;
    VkImageAspectFlags aspect;
    VkDeviceSize zero_bytes;
};
// The semaphores ordering a submission after sparse binds: wait on wsem for
// wait (0 with a binary semaphore), signal ssem to signal; null: none.
struct VkSparseOrder {
    VkSemaphore wsem, ssem;
    uint64_t wait, signal;
};
// Texture creation, texture lock held; may block on the queue lock. 1: a
// sparse image was made (*out, *tail, *levels, *layers); 0: not taken (an
// ordinary image follows); -1: refused (the texture fails).
int vk_sparse_create(const VkImageCreateInfo* ci0, const nvn_texdesc* d, uint64_t addr, uint64_t size,
                     VkImage* out, VkSparseTail* tail, uint32_t* levels, uint32_t* layers);
// Forgets a sparse image and drops its slots; its private allocation goes to
// *tail (free it with vk_sparse_tail_free, deferred); returns the fence after
// which its binds are done (0: unknown image). Texture lock held.
uint64_t vk_sparse_destroy(VkImage img, VmaAllocation* tail);
void vk_sparse_tail_free(void* arg);
// 1 when img is a sparse image. Any thread; takes sp_lock.
int vk_sparse_is(VkImage img);
// The guest remapped virtual pages [lo, lo+size): sparse images over them
// are rebound at the next flush. The thread applying MapVirtual; no lock of
// the texture, upload or queue code held.
void vk_sparse_remap(uint64_t lo, uint64_t size);
// Live tile slots, failed slot allocations, memory blocks outside
// device-local memory. Any thread.
void vk_sparse_counts(int64_t* slots, int64_t* failed, int64_t* host_blocks);
// Device teardown: frees every slot, block and semaphore.
void vk_sparse_shutdown(void);
// Submission: binds 2 flushes the pending binds (the caller holds the queue
// lock; fence: the submission's value, 0 for none), binds 1 flushes and
// returns the order the submission keeps (queue lock held, right before the
// submit), binds 0 only returns the order (the upload batch, queue lock held).
// QELT_SPARSE_ORDER=0: only binds 1 binds, and its submission waits on a
// binary semaphore.
VkSparseOrder vk_sparse_order(uint64_t fence, int binds);
// Makes pending binds now (takes the queue lock): no lock of the queue,
// upload batch or texture code held.
void vk_sparse_binds_now(void);
// A GPU write into a rectangle of a level of a sparse image (w 0: the whole
// level). The recording threads.
void vk_sparse_written(VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int32_t x, int32_t y, uint32_t w,
                       uint32_t h);
// The newest bind, for a device-fault report.
void vk_sparse_last_bind_log(void);
// Capture: waits for the GPU, then passes every written slot (its 16-byte
// key and content; the pointers live during the call) to emit; returns the
// bytes passed. No lock of the texture, upload or queue code held; blocks.
uint64_t vk_sparse_dump(void (*emit)(const void* key, uint32_t klen, const void* data, uint64_t n, void* ctx),
                        void* ctx);
// Capture replay: a slot's content, kept (copied) for when a slot with that
// key is made. A key of another length than 16 bytes ends the run.
void vk_sparse_load(const void* key, uint32_t klen, const void* p, uint64_t n);

// ---- NVN format table (gfx/vk/tex) -----------------------------------------------------
// How an NVN format number (1..156) becomes the Vulkan format of its image.
// Every function here is pure apart from the device's format answers (asked
// when a Vulkan context exists) and one-time log lines; any thread, no lock,
// never blocks beyond a driver query.
struct TexVkFormat {
    VkFormat vk;                  // the format the image is made in
    VkFormat ideal;               // the format matching the NVN storage exactly
    VkFormatFeatureFlags need;    // optimal-tiling features vk must offer
    uint8_t expand_rgb;           // three components, expanded to four on upload
    uint8_t alpha_one;            // alpha sampled as 1 through the view swizzle
    uint8_t chan[4];              // remap of swizzle codes 2..5; all 0: none
    uint8_t astc_bw, astc_bh;     // ASTC footprint of decoded texels; 0: none
    uint8_t astc_srgb;            // the ASTC format is the sRGB one
    uint8_t astc_bc7;             // 0 RGBA8, 1 BC7 on the GPU, 2 BC1 (image creation)
    uint8_t depth, stencil;       // the format has a depth / stencil aspect
    const char* note;             // why the mapping is what it is, or null
    const char* reason;           // why there is no mapping (only on failure)
};

// Fills *out for NVN format nvn_format: 1, or 0 with only reason set. The
// texts are static. ASTC goes native, decoded to RGBA8 or re-encoded to BC7 by
// the GPU decoder's answers; without that decoder, decoded to RGBA8.
int tex_vk_format(int nvn_format, TexVkFormat* out);
// 1 when a Vulkan device exists, f->vk is not 0 and the device's
// optimal-tiling features of f->vk include every bit of f->need.
int tex_vk_format_supported(const TexVkFormat* f);
// The sRGB twin of a format (both ways), 0 when it has none.
VkFormat vk_srgb_twin(VkFormat f);
// Integer class: 2 unsigned, 1 signed, 0 any other format.
int vk_format_numeric(VkFormat f);

// The public view of one texture's Vulkan image: the first member of its
// texture record, so the record's pointer is handed out as this.
struct VkTexImage {
    VkImage image;
    VkFormat format;              // the image's format
    VkImageType type;
    VkImageViewType view_type;    // the default view type
    VkImageAspectFlags aspect;
    VkImageUsageFlags usage;
    uint32_t width, height, depth, levels, layers, samples;
    uint64_t addr;                // storage address
    uint8_t alpha_one;
    uint8_t chan[4];              // component remap in NVN swizzle codes; all 0: none
    uint8_t mirrored, gpu_owned;
    uint8_t bound;                // the image aliases the NVN pool's memory
    uint8_t block_views;          // block-texel-view compatible with colour attachments
    uint8_t astc_store;           // storage usage for the GPU ASTC decoder
    uint8_t block_ca_skipped;     // block-view attachment usage withheld
    uint8_t swz[4];               // descriptor swizzle; identity 2, 3, 4, 5
    uint8_t fb_usage;             // attachment-feedback-loop usage
    uint8_t listed;               // made with a list of view formats
    VkFormat twin;                // the sRGB twin listed beside format, 0 if none
    uint8_t drop;                 // top levels left out
    uint8_t fb_learned, depth_sampled;   // marks of the replay's draw preparation
};
// The format a render-target view of img may use: want, unless img lists its
// view formats and want is neither its format nor its twin; then the image's
// own format (the first such case of the run is logged).
VkFormat vk_texture_view_format(const VkTexImage* img, VkFormat want);

// ===========================================================================
// Pipelines (gfx/vk/pipe): pipeline state and keys, specialisation.
// ===========================================================================
struct GfxShader;

// ---- Pipeline state and keys ------------------------------------------------------------
// The NVN graphics state that decides a draw's pipeline, as one plain record.
// The replay keeps one per replay context and copies it per draw; the
// pipeline-keys file records it byte for byte, so its layout is a file format
// (little-endian, natural alignment). The state words are the NVN layer's.
#include "gfx/nvn/api/nvn_obj.h"

struct VkPipeState {
    const GfxShader* vs;          // first pre-rasterization shader; NULL: no pipeline
    const GfxShader* fs;          // fragment shader or NULL
    int32_t color_fmt[8];         // NVN format of colour target i; 0: none
    int32_t depth_fmt;            // NVN format of the depth-stencil target; 0: none
    uint8_t samples;              // 0 is taken as 1
    uint8_t prim;                 // NVN draw primitive 0-14
    uint8_t depth_minus_w;        // clip-space depth -1..1
    uint8_t depth_clamp;
    uint8_t raster_discard;
    uint8_t y_flip;               // written by draw preparation; no pipeline reads it
    uint8_t prim_restart;
    uint8_t feedback;             // bit 0 colour, bit 1 depth-stencil feedback loop
    float pad_ref;                // reserved, 0
    blend_st blend[8];            // blend word of each colour target
    color_st color;               // blend enables, logic op, alpha test
    chmask_st chmask;             // write masks, 4 bits per target
    ms_st ms;                     // multisample state (pipelines read a2c)
    uint8_t pad_ms[2];            // always 0: states are hashed and compared as bytes
    poly_st poly;                 // cull, front face, polygon mode, depth-bias enables
    ds_st ds;                     // depth and stencil tests
    uint32_t vattr[16];           // format 0-7, offset 8-26, stream 27-31
    vs_st vstream[16];            // stride and divisor of each stream
    const GfxShader* mesh;        // the mesh shader when vs is a task shader
};
static_assert(sizeof(VkPipeState) == 360, "VkPipeState is a file format");
static_assert(offsetof(VkPipeState, fs) == 8 && offsetof(VkPipeState, color_fmt) == 16 &&
              offsetof(VkPipeState, depth_fmt) == 48 && offsetof(VkPipeState, samples) == 52 &&
              offsetof(VkPipeState, prim) == 53 && offsetof(VkPipeState, depth_minus_w) == 54 &&
              offsetof(VkPipeState, depth_clamp) == 55 && offsetof(VkPipeState, raster_discard) == 56 &&
              offsetof(VkPipeState, y_flip) == 57 && offsetof(VkPipeState, prim_restart) == 58 &&
              offsetof(VkPipeState, feedback) == 59 && offsetof(VkPipeState, pad_ref) == 60 &&
              offsetof(VkPipeState, blend) == 64 && offsetof(VkPipeState, color) == 128 &&
              offsetof(VkPipeState, chmask) == 132 && offsetof(VkPipeState, ms) == 136 &&
              offsetof(VkPipeState, pad_ms) == 146 && offsetof(VkPipeState, poly) == 148 &&
              offsetof(VkPipeState, ds) == 152 && offsetof(VkPipeState, vattr) == 160 &&
              offsetof(VkPipeState, vstream) == 224 && offsetof(VkPipeState, mesh) == 352,
              "VkPipeState field offsets are a file format");

// Writes the initial state: every byte 0, then one sample, triangle lists,
// the NVN default blend, colour, polygon and depth-stencil words, all channels
// written, multisampling enabled. Pure.
void vk_pipe_state_defaults(VkPipeState* s);
// The Vulkan topology of an NVN draw primitive (triangle list for unknown
// values). Pure.
VkPrimitiveTopology vk_pipeline_topology(int prim);
// The Vulkan vertex format of an NVN vertex format, 0 when it cannot be fed;
// *type (when not NULL) = its numeric class (0 float, 1 signed, 2 unsigned; 0
// without a row). With a device, an unsupported three-component format is read
// as four. Any thread; logs once per kind.
VkFormat vk_vertex_format(int nvn_format, int* type);
// The 4-bit write mask of colour target i (0-7) of state s: 0 when the
// fragment shader writes no output i, and for target 1 when output 1 feeds
// the second blend source of target 0. Any thread.
uint32_t vk_pipeline_target_wmask(const VkPipeState* s, int i);
// Records into cb the dynamic pipeline state of the draw with state s: all of
// it when last is NULL (no earlier draw in cb, or its state is not to be
// trusted) or when exactly one of s and last is a mesh draw, else only what
// differs from last. Through the command recorder; on the thread recording
// cb; nothing without a Vulkan device. Viewports, scissors, stencil masks and
// reference, depth-bias values and blend constants are the replay's own.
void vk_pipeline_set_dynamic(VkCommandBuffer cb, const VkPipeState* s, const VkPipeState* last);

// ---- Specialisation by constant words ---------------------------------------------------
// Shaders whose constant words stay the same across their draws get a
// variant with those words as specialisation constants. Replay threads call
// pick and observe concurrently; the present thread calls vk_spec_frame. One
// lock guards all of it, and the read callback runs under it.

// The replay's reader of a draw's constant words: for the n words of the
// shader's word list named by idx (all words in order when idx is NULL),
// vals[j] = the current value and known[j] = 1 when it could be read, else 0.
typedef void (*VkSpecRead)(void* ctx, const int* idx, int n, uint32_t* vals, uint8_t* known);

// The knob SPEC (0 off, 1 on, 2 on in B blocks, 3 on in A blocks), read once
// with QELT_SPEC_MAX (the variant limit, default 512).
int vk_spec_mode(void);
// 1 when QELT_CB_CENSUS names the census file (any value but "" and "0"); read once.
int vk_spec_census_on(void);
// The shader to draw s with: its specialised variant when one exists and the
// draw's words still hold the recorded values, else s. frame = presents so far.
// The variant lives for the run.
const GfxShader* vk_spec_pick(const GfxShader* s, uint64_t frame, VkSpecRead read, void* ctx);
// The census entry of one draw of s: every word of its list with its known flag.
void vk_spec_observe(const GfxShader* s, const uint32_t* val, const uint8_t* known);
// Once per present with the present count: the census file every 120
// presents, the statistics line every 600.
void vk_spec_frame(uint64_t frame);

// ---- Pipeline cache files ------------------------------------------------------------
// Starts the "pipe autosave" thread once the pipeline state is ready; the
// first call that finds it ready starts it, every other call returns at once.
// Called by the boot after the prewarm and at every present. Any thread.
void vk_pipeline_autosave(void);

// ---- Pipeline globals, graphics pipelines and layouts ----------------------------------
// The pipeline code initialises itself at the first request (a draw, the
// prewarm, a dispatch): every entry below answers 0 or NULL when there is no
// Vulkan device. Pipelines, layouts and the records below live until
// vk_pipeline_shutdown.
struct GfxShaderRes;
struct GfxShaderAnswers;

// One descriptor binding of a pipeline as the replay binds it.
struct VkPipeBinding {
    uint16_t binding;             // binding number within its set
    uint8_t stage;                // 0 vertex, 4 fragment, 5 compute, 134 task, 135 mesh
    uint8_t kind;                 // 0 constant buffer, 1 storage buffer, 2 texture, 3 image, 4 binding 0
    VkDescriptorType type;
    uint16_t count;               // at least 1
    VkShaderStageFlags stages;    // stages that see it
    const GfxShaderRes* res;      // the reflection entry, NULL for binding 0
    uint8_t set;                  // 0 or 1
    uint8_t row;                  // 1: served by the bindless rows, not part of the set layout
};

// What the replay needs to bind and use one pipeline.
struct VkPipeInfo {
    VkPipeline pipeline;
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;    // set 0
    int push;                     // set 0 is a push-descriptor set
    VkPipelineBindPoint bind_point;
    uint32_t n_bindings;
    const VkPipeBinding* bindings;
    uint32_t vs_inputs;           // the vertex shader's input mask
    VkDescriptorSetLayout set_layout1;   // set 1 of a stage-independent pair, else null
    int push1;
    uint32_t n_sets;              // 1 or 2
    VkDescriptorUpdateTemplate tpl[2];   // per set, null when sets are written with write structs
    VkShaderStageFlags pc_stages; // stages with the 48-byte push-constant range
    int bl;                       // bindless level of its shaders
};

// One descriptor in the data of an update template: one slot per descriptor
// of every binding of the set, in binding order (bindless-row bindings
// included, their slots left alone); 24 bytes apart.
union VkDescSlot {
    VkDescriptorImageInfo image;
    VkDescriptorBufferInfo buffer;
    VkBufferView view;
    uint64_t w[3];
};
static_assert(sizeof(VkDescSlot) == 24, "update templates step 24 bytes a descriptor");

struct VkPipeStats {
    uint64_t graphics, compute, failures, hits, layouts, push_layouts, dyn_over, async_built, pending_skips;
};

// The device decisions the replay needs (each initialises first): vertex
// input is dynamic; vkCmdPushDescriptorSetKHR; the template push and update
// functions when templates are in use (else NULL); the draw cache is on.
// Any thread; may block in the first call (device creation).
int vk_pipeline_vertex_input_dynamic(void);
PFN_vkCmdPushDescriptorSetKHR vk_pipeline_push_fn(void);
PFN_vkCmdPushDescriptorSetWithTemplateKHR vk_pipeline_push_tpl_fn(void);
PFN_vkUpdateDescriptorSetWithTemplate vk_pipeline_update_tpl_fn(void);
int vk_pipeline_draw_cache(void);
// maxComputeSharedMemorySize (16384 without a device), lowered to
// QELT_VK_SHARED_LIMIT when that is a non-zero number below it. Any thread.
uint32_t vk_compute_shared_limit(void);
// What the draw's state answers for the shader variants of stage (a GfxStage:
// GFX_STAGE_FRAGMENT or another): vertex attribute classes for the other stages, colour
// target classes for the fragment stage (unless QELT_INT_OUTPUTS=0); other
// fields of a are left as given. Pure but for a setting read once.
void vk_pipeline_answers(const VkPipeState* s, int stage, GfxShaderAnswers* a);
// The pipeline of a draw's state, with its info in *info (NULL when none):
// found, fast-linked from libraries, or NULL with *pending 1 while a
// background worker builds it (the draw is skipped). A draw waits at most
// wait_ms for it (0: never). NULL with *pending 0: the pipeline cannot be
// built and the draw is dropped. With background building off every miss is
// built on the calling thread. Any thread; takes the pipeline lock; may block
// for a build or up to wait_ms.
VkPipeline vk_pipeline_graphics_async(const VkPipeState* s, const VkPipeInfo** info, int* pending,
                                      uint32_t wait_ms);
// Copies the counters (under the pipeline lock taken shared).
void vk_pipeline_stats(VkPipeStats* out);
// At every end of a run: flushes the keys file, reports the library
// statistics, saves the pipeline caches. Any thread; blocks for file writes.
void vk_pipeline_save(void);
// Destroys every pipeline, layout and cache once the device is idle (waits
// under the queue lock); a later request initialises again. No draw may be
// recording; any thread.
void vk_pipeline_shutdown(void);

// ===========================================================================
// Texture records, images, slots and samplers (gfx/vk/tex)
// ===========================================================================
// Every NVN texture the replay uses has one record whose public part is a
// VkTexImage; the pointers handed out live until the record is destroyed
// (a new record at its address after its release, memory pressure, a pool
// finalised, vk_texture_shutdown), so callers use them under the texture
// lock or within the submission being recorded. A null answer means "no
// image": the caller binds a zero texture instead.

// The image of t, found or created and made fresh; null for a null record or
// storage address, or when no image can be made. Any thread; takes the
// texture lock (shared on a hit, else exclusive); may record into the upload
// batch.
const VkTexImage* vk_texture_get(const tex_t* t);
// The submission being recorded writes t on the GPU / the texture of slot id
// (0..0xFFFFF, others ignored) is written by a compute dispatch. Any recording
// thread; takes the texture lock.
void vk_texture_gpu_written(const tex_t* t);
// Repeated GPU-write notes of one submission, kept to be made once. With a
// list set on the calling thread (vk_texture_gpu_notes), a note of a mirrored
// record already noted as written by the list's submission (fence) takes the
// texture lock shared only and appends t to the list (once; with the list
// full the note is made as usual). The list's owner then gives each listed
// record to vk_texture_gpu_written, on one thread, after the last of the
// submission's writes is recorded and before its last part is queued: the
// record's stamps are then those of its last write, as without a list. The
// list lives until it is unset (NULL); the tex_t pointers must stay valid
// until they are handed on.
struct VkTexNotes {
    enum { CAP = 16 };
    uint64_t fence;
    const tex_t* t[CAP];
    int n;
};
void vk_texture_gpu_notes(VkTexNotes* l);
void vk_texture_compute_written(int id);
// Records over [lo, lo + size) or aliasing alloc (non-null) are destroyed: a
// pool is finalised. Any thread; takes the texture lock exclusively.
void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc);
// Destroys every record and cached sampler (device teardown).
void vk_texture_shutdown(void);
// For the capture writer: 0 unknown, released or without image; else 1 when
// GPU-owned, + 4 sparse, + 2 checked within the last `recent` epochs.
int vk_texture_capture_state(const tex_t* t, uint32_t recent);
// For the binding dump: uploads so far, the last storage-change answer (1
// changed, 0 not, negative unknown), and for an uploaded mirrored texture
// the write watch's answer since its last upload (else 0). Takes the
// texture lock shared; img must be a live record's view.
void vk_texture_debug(const VkTexImage* img, uint32_t* uploads, int* last_ch, int* pages);
// Frees texture memory up to bytes (memory relief): released records first,
// oldest first (GPU-dirty mirrored ones, the only copy of their content,
// stay), then idle mirrored ones. 1 when anything was freed or released
// records were there (bytes not 0), else 0; 0 without a device or when the
// texture lock is busy (held by another thread, or shared by this one): it
// never blocks on that lock. Any thread.
uint64_t vk_texture_trim(uint64_t bytes);

// The texture lock: the records' lock (exclusive holds recursive per thread;
// a thread holding it shared must not ask for it exclusively: fatal) and then
// the slot tables' lock. Release in reverse order of taking.
void vk_texture_lock(void);
void vk_texture_unlock(void);
void vk_texture_lock_shared(void);
void vk_texture_unlock_shared(void);

// Texture slots (ids 0..0xFFFFF; registering another id is fatal). The view
// outputs: with view and has_view both given, the effective view (the
// registered one with the swizzle and sRGB fixes); with only view, the
// registered view; with only has_view, whether one was registered.
// With vk_texture_lock held: the slot's image made fresh, or null.
const VkTexImage* vk_texture_by_id_locked(int id, view_t* view, int* has_view);
// With vk_texture_lock_shared held: 1 and *out when the slot's cache is valid
// and was checked in this submission, else 0 (take the exclusive lock and ask
// vk_texture_by_id_locked). Writes nothing but the record's last use.
int vk_texture_by_id_shared(int id, view_t* view, int* has_view, const VkTexImage** out);
// Takes the locks itself, the quick path first.
const VkTexImage* vk_texture_by_id(int id, view_t* view, int* has_view);
// (serial << 32) | the storage's address generation; 0 unregistered. Changes
// when the slot is registered again or a record at an address of the same
// generation bucket changes. Lock-free.
uint64_t vk_texture_slot_token(int id);
// 1 when the slot was checked by vk_texture_by_id_locked in epoch and its
// address generation is unchanged since. Lock-free.
int vk_texture_checked(int id, uint32_t epoch);
// Plain reads, lock-free: slot generation (changed registrations and address
// generation bumps), sampler generation, submit epoch.
uint32_t vk_texture_slots_gen(void);
uint32_t vk_sampler_gen(void);
uint32_t vk_texture_epoch(void);
// The registered NVN format and storage address (0, 0 unregistered); the four
// 3-bit swizzle fields (1, or 0 unregistered); 1 when the slot's target
// (the view's when set) is 7, rectangle. Take the slots lock shared.
uint32_t vk_texture_slot_format(int id, uint64_t* addr);
int vk_texture_slot_swz(int id, uint8_t swz[4]);
int vk_texture_slot_rect(int id);
// Registrations in all, and those that changed nothing.
extern uint64_t vk_tex_reg_all, vk_tex_reg_same;   // atomic adds

// Sampler slots (ids 0..4095; others fatal at registration). The sampler
// handles live until vk_texture_shutdown.
// With vk_texture_lock held: the variant's sampler, made and cached on first
// use; null without a device or for an id out of range or unregistered.
VkSampler vk_sampler_by_id_locked(int id);
VkSampler vk_sampler_point_by_id_locked(int id);
VkSampler vk_sampler_rect_by_id_locked(int id, int point);
// With vk_texture_lock_shared held: 1 and the cached sampler (null out of
// range or unregistered), 0 when that variant is not made yet.
int vk_sampler_by_id_shared(int id, VkSampler* out);
int vk_sampler_point_by_id_shared(int id, VkSampler* out);
int vk_sampler_rect_by_id_shared(int id, int point, VkSampler* out);
// Takes the slots lock itself (shared first, exclusive to create).
VkSampler vk_sampler_by_id(int id);
// The cached sampler of those parameters (null without a device or s).
VkSampler vk_sampler_for(const samp_par* s);
// 1 and the registered parameters, 0 unregistered.
int vk_sampler_params(int id, samp_par* out);

// The texture pool: made by a background thread started at device creation
// (discrete GPUs, or QELT_VK_TEX_POOL_MIN), joined and destroyed at device
// teardown; its block and allocated bytes (0 and 0 without a pool).
void vk_tex_pool_start(void);
void vk_tex_pool_stop(void);
void vk_tex_pool_stats(uint64_t* block_bytes, uint64_t* alloc_bytes);

// Statistics and diagnostics of the texture records (vk_tex_stats.cpp).
// A census of every record (the VRAM report).
struct VkTexCensus {
    uint64_t live, released;              // records
    uint64_t own_live, own_released;      // of them with their own allocation
    uint64_t bytes_live, bytes_released;  // bytes of own allocations
    uint64_t astc_bytes;                  // live ASTC textures (NVN formats 121..148)
    uint64_t target_bytes;                // live render targets (attachment usage, not ASTC)
    uint64_t big_bytes;                   // live allocations larger than 64 MiB
    uint64_t astc_n, target_n;            // counts of the two with bytes
    uint64_t astc_rgba_bytes;             // ASTC decoded to RGBA8
    uint64_t cls_bytes[4], cls_n[4];      // non-targets by format: BC1, BC7, BC2..BC6H, other
    uint64_t idle_bytes[3], idle_n[3];    // non-targets unseen for > 64, 512, 4096 epochs
    uint64_t size_bytes[3], size_n[3];    // non-targets by larger side: < 512, < 1024, larger
    uint64_t host_n, host_bytes;          // allocations outside DEVICE_LOCAL memory
    uint64_t gpu_target_bytes, gpu_target_n;   // render targets in the GPU-only window
    uint32_t epoch;                       // the submit epoch
};
#ifndef QELT_VK_MEM_BLOCK_DECLARED
#define QELT_VK_MEM_BLOCK_DECLARED
// One texture memory block as the texture subsystem lists it.
struct VkMemBlock {
    VkDeviceMemory mem;
    uint64_t bytes;
    uint8_t place;   // 1 texture pool, 2 render-target reserve, other values other placements
    uint8_t hot;     // a live texture in it was used within the last cold submissions
};
// The texture walk's callback: the list of blocks, valid for the call only.
typedef void (*VkMemBlockFn)(VkMemBlock* blocks, uint32_t n, void* arg);
#endif
// Records (live and released), first uploads and re-uploads so far. Any
// thread; takes the texture lock exclusively.
void vk_texture_stats(uint64_t* images, uint64_t* uploads, uint64_t* reuploads);
// Fills *out. Any thread; takes the texture lock exclusively.
void vk_texture_census(VkTexCensus* out);
// Calls fn once with the device-memory blocks holding pool-placed textures; a
// block is hot when a live record in it was used within cold_submits submit
// epochs. Any thread; fn runs with the texture lock held exclusively and must
// not take it shared. Out of memory for the table is fatal.
void vk_texture_mem_blocks(VkMemBlockFn fn, void* arg, uint32_t cold_submits);
// The control command "tex": logs the records whose storage (or Vulkan size,
// for pool-bound images larger than their storage) covers addr; addr 0 lists
// those oversized images. The "ctl" thread; takes the texture lock exclusively.
void vk_texture_report(uint64_t addr);
// Logs the duplicate census of texture storage when QELT_TEX_DUP is on. Any
// thread; takes the census lock.
void vk_tex_dup_log(void);
// Images that could not be made, and of them render targets of the GPU
// window. Any thread.
void vk_tex_failed_counts(uint64_t* all, uint64_t* rt);

// The D32_SFLOAT twin of an R32_SFLOAT 2D single-sample texture sampled with
// a depth compare (made and filled on first request; clamped to [0, 1]), or
// null when it cannot have one (another format, written by the GPU, no
// device support): the caller binds the colour texture then. The texture
// lock held by the caller; the twin lives as long as the texture's record.
const VkTexImage* vk_texture_depth_twin_locked(const VkTexImage* img);

// GFX9 rules (pure): the driver is RADV on a GFX9 GPU; a 3D image whose
// depth reaches its width and height in blocks is made without block-view
// colour-attachment usage there.
int vk_tex_radv_gfx9(int radv, uint32_t vendor, uint32_t min_subgroup, int minmax_mapping);
int vk_tex_gfx9_skip_block_ca(int gfx9, int is_3d, uint32_t levels, uint32_t depth, uint32_t width, uint32_t height,
                              uint32_t bw, uint32_t bh);

// ===========================================================================
// Frame-chain thread placement (vk_place.cpp) and AMD GPU clocks (vk_pstate.cpp)
// ===========================================================================
// Pins the frame chain's threads by the QELT_REPLAY_CORE, QELT_REPLAY_L3,
// QELT_REPLAY_L3_SIBLING, QELT_SUBMIT_APART, QELT_FAST_CORES and
// QELT_CHAIN_FAST knobs (defaults from the CPU topology, decided at the first
// call). Called only by "vk replay", once per present it handles; applies
// again when the A/B block or the number of placed threads changed. Failed
// affinity calls are ignored, except the replay thread's own pinning, which
// turns the replay core off for the run. Never blocks beyond /proc reads.
void vk_replay_place(void);
// A stable power state of an AMD GPU through an amdgpu context of
// libdrm_amdgpu (loaded at run time), per QELT_GPU_CLOCKS, and its power caps
// from sysfs. vk_pstate_init: at device creation, on the creating thread
// (nothing for a GPU that is not AMD). vk_pstate_frame: once per present on
// "vk replay" (the A/B level, the power caps every 300th call).
// vk_pstate_shutdown, vk_pstate_activity: device teardown and every
// submission; they do nothing (the context is held until the process ends).
// Nothing here is fatal.
void vk_pstate_init(VkPhysicalDevice phys);
void vk_pstate_frame(void);
void vk_pstate_shutdown(void);
void vk_pstate_activity(void);

// ===========================================================================
// Texel reads, writes and copies (gfx/vk/tex/vk_tex_texels.cpp)
// ===========================================================================
// vk_read_texels and vk_write_texels (declared with the textures above) serve
// NVN's ReadTexels and WriteTexels: a mirrored texture the GPU does not own
// is read and written in its storage (a write reaches the image at its next
// use), any other in its Vulkan image. Storage is touched only when it lies
// inside the texture's pool and in readable guest memory; otherwise reads
// answer zeros and writes are refused (logged). An invalid region leaves the
// read buffer untouched. Any thread; they take the texture lock exclusively;
// reads of images wait for the upload batch, writes are only recorded into
// it. The caller of a read has waited for vk_texture_last_write; the caller
// of a write has drained the replay.

// Reads the region from the texture's image (made fresh first) whatever its
// state: 1, or 0 after zero-filling dst. Self-tests.
int vk_texture_read_image(const tex_t* t, const view_t* v, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                          uint64_t image_stride);
// What the capture learns of a decoded ASTC texture's image.
struct VkTexDecoded {
    VkFormat format;     // RGBA8, BC1 or BC7 (UNORM or SRGB)
    uint32_t levels;     // at most 16
    uint32_t layers;     // 1 for 3D textures
    uint64_t bytes[16];  // one layer of each level (all slices for 3D); 0 past levels
};
// 1 and *out for a live ASTC texture whose image holds RGBA8, BC1 or BC7
// blocks, else 0 (no record is made). Takes the texture lock.
int vk_texture_decoded(const tex_t* t, VkTexDecoded* out);
// One level of nlayers layers of a decoded ASTC image into buf (write 0) or
// from buf into the image (write 1: the record is made when missing, and a
// mirrored texture then keeps the loaded content over its storage). bytes
// must be nlayers times the level's bytes and format the image's; 1 or 0.
// Takes the texture lock; a read waits for the upload batch.
int vk_texture_decoded_copy(const tex_t* t, VkFormat format, uint32_t level, uint32_t layer, uint32_t nlayers,
                            uint8_t* buf, uint64_t bytes, int write);
// The storage-image census. With the texture lock held: notes img as bound as
// a storage image and raises its last write to the calling replay thread's
// recording fence. The quick variant (lock held shared) does the raise for an
// image already noted and returns 1, else 0 (take the lock, call the first).
void vk_texture_storage_bound_locked(const VkTexImage* img);
int vk_texture_storage_bound_shared(const VkTexImage* img);
// Logs the census when anything was counted.
void vk_texture_storage_census_log(void);

// ===========================================================================
// Background pipeline building and the boot prewarm (gfx/vk/pipe)
// ===========================================================================
// Once at start (the boot, unless the run is a --shot run; the --prewarm
// command; capture replay): background building on unless QELT_PIPE_SYNC is
// set to a value other than "0"; draws have their libraries built by the
// workers unless QELT_PIPE_WAIT is "draw". Any thread; never blocks.
void vk_pipeline_async_enable(void);
// The lookup of vk_pipeline_graphics_async that never waits; a build it
// queues has low priority until a draw asks for the same state.
VkPipeline vk_pipeline_graphics_async_low(const VkPipeState* s, const VkPipeInfo** info, int* pending);
// Graphics builds queued or running, and workers not idle (a diagnostic of
// long fence waits). Any thread; takes the pipeline lock.
void vk_pipeline_async_busy(unsigned* inflight, int* busy);
// The compute pipeline of cs for split index first (0 the whole dispatch; 1
// the first-invocation part, 2 the rest of a shader with a first store),
// built on the calling thread at its first use, under the pipeline lock; NULL
// when it cannot be built (*info NULL then). Any thread; may block for a build.
VkPipeline vk_pipeline_compute_first(const GfxShader* cs, int first, const VkPipeInfo** info);
VkPipeline vk_pipeline_compute(const GfxShader* cs, const VkPipeInfo** info);
// The boot prewarm: builds the pipelines of the keys file (and runs the pairs
// prewarm) before the game's first frame; returns when they are built or the
// wait gave up. The boot's "prewarm" thread or the --prewarm command; blocks
// for seconds.
void vk_pipeline_prewarm(void);

// ===========================================================================
// For the GPU memory and texture self-test ("--probe-vkmem"): the memory
// priority rules and thread of the device folder (vk_prio.cpp) and the sparse
// block extent rule of the texture folder.
// ===========================================================================
// Pure: QELT_VK_MEM_PRIORITY's rule (value, device has memory priority, has
// pageable memory): 0 off, 1 on, 2 A/B; null or empty reads as 1. Logs its
// two warnings.
int vk_mem_prio_parse(const char* v, int has_priority, int has_pageable);
// Pure: the priority of a block (placement 0 default, 1 texture pool, 2
// render-target reserve; hot; priorities on).
float vk_mem_prio_block(int place, int hot, int on);
// Pure: the render-target reserve's block caps (discrete GPU, reserve set by
// the user, blocks).
size_t vk_rt_reserve_max_blocks(int discrete, int set_by_user, int blocks);
size_t vk_rt_reserve_min_blocks(int discrete, int set_by_user, int blocks);
// 0 without a device; else the priority mode, decided once. Any thread.
int vk_mem_prio_mode(void);
// Adds (add != 0) or drops a hold on a memory block: held blocks never go
// cold. Any thread; the texture locks and sp_lock may be held.
void vk_mem_prio_hold(VkDeviceMemory mem, int add);
// The "vk mem prio" thread: started with a period of ms (a running thread is
// left as it is); stopped, blocking for at most one pass; its passes and
// priority changes so far. No lock of the texture or memory code held.
void vk_mem_prio_start_ms(uint32_t ms);
void vk_mem_prio_stop(void);
void vk_mem_prio_counts(uint64_t* rounds, uint64_t* calls);
// Pure but for one log line per run: a sparse block extent gw x gh that a
// driver gave for a BC or ASTC format f in compressed blocks (64 KiB as
// blocks, not as texels) becomes texels; other extents and formats stay.
void vk_sparse_granularity_texels(VkFormat f, uint32_t* gw, uint32_t* gh);

// ===========================================================================
// Back end (vk_backend.cpp): the GfxBackend table "vulkan" (declared in
// gfx/nvn/host/gfx.h) with its replay queue, the "vk replay" thread and the
// present hand-over.
// ===========================================================================
// Drains the ring (waits until every queued item was replayed), writes the
// run-total replay line in the queued mode, drains the present hand-over,
// shuts the pipelines down (their workers finish the builds they run), waits
// for every issued submission, shuts the replay down (vk_exec_draw_shutdown,
// vk_exec_xfer_shutdown), stops submission, GPU memory and the device. The replay thread stays idle.
// Any thread but "vk replay"; blocks.
void vk_backend_shutdown(void);
// The number the next present will get: the game's frames + 1 in the queued
// mode, else the presents counted so far + 1. Any thread; never blocks.
uint64_t vk_be_next_frame_id(void);
// The run-total replay line, once per run, only when the replay thread ran in
// the queued mode. The exit summary calls it (perf_hooks.exit_log).
void gfx_exit_log(void);
// ---- Present hand-over ("vk present" and "vk flip")
// Returns when no present job is pending and none is being worked on, so the
// present's empty submission has taken its timeline value. Any thread but
// "vk present"; may block.
void vk_present_drain(void);
// The present hand-over of one game frame: texture t (its record as the game
// holds it), crop (x, y, width, height) or NULL, the target time and the time
// the present was queued (ns), the frame number and the present's reserved
// timeline value (0: none). Runs on "vk replay" for a present item, or on the
// presenting thread in the synchronous mode. Hands a job to "vk present"
// (started on first use), which blits, signals the reserved value with an
// empty submission (fatal when it differs) and flips, itself or through
// "vk flip". A texture without a colour image is skipped: its value is
// signalled here. t and crop are read during the call only; the image must
// live until vk_present_drain returns (texture release drains first).
// Blocks while an earlier job is still untaken.
void vk_present_hand_over(const tex_t* t, const int* crop, uint64_t at, uint64_t queued, uint64_t frame, uint64_t value);
// The "vk present" thread (for CPU placement), NULL before the first present.
struct PlatThread* vk_present_thread(void);

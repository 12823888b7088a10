// The one Vulkan context of the run: instance, chosen GPU, logical device and
// queues, memory allocator and device timeline, with the outcome of every
// optional extension recorded as a flag. Every graphics part reads the flags
// and falls back when one is 0. Also here: the capabilities the shader code
// adapts to (VkCaps), the default memory sizes, the GPU key of the pipeline
// caches, the validation-message count, the device self-test, the recorder and
// submission (vk_rec.h, vk_sync.h), the frame chain's placement and GPU clocks.
// The folders built on the device have their own doors: gfx/vk/mem/vk_mem.h,
// gfx/vk/tex/vk_tex.h, gfx/vk/pipe/vk_pipe.h, gfx/vk/exec/vk_exec.h and the back
// end's gfx/vk/device/backend/vk_backend.h.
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
    int has_oflow;
    int xfer_shared;             // 1: the transfer queue is the graphics queue
    VmaAllocator vma;
    VkSemaphore timeline;        // the device timeline semaphore, starts at 0
    VkDebugUtilsMessengerEXT messenger;
    int32_t validation_errors;   // error messages so far (std::atomic_ref adds)
    int validation;              // the validation layer is on
    PFN_vkSetDebugUtilsObjectNameEXT set_name;   // with validation, else null
    int has_custom_border_color, has_eds, has_eds2, has_eds3, has_vertex_input_dynamic_state,
        has_conditional_rendering, has_transform_feedback, has_provoking_vertex, has_device_fault,
        has_memory_budget, has_robustness2, has_buffer_device_address, has_fragment_shader_interlock,
        has_8bit_storage, has_ssbo_nonuniform, has_exec_stats, has_mesh, has_depth_clip_control, has_astc_ldr, has_emh, has_dma_buf, has_placed, has_colorspace, has_hdr_metadata,
        has_unified_layouts;
    int has_buffer_marker, has_checkpoints;   // the device was made with VK_AMD_buffer_marker / NV checkpoints
    int calibrated;              // calibrated timestamps: 1 the KHR extension, 2 the EXT one, 0 none
    int feedback;                // 0 off, 1 pass restart + full barrier, 2 feedback layout
    int depth_layout;            // 0 GENERAL, 1 optimal while passes last, 2 B blocks, 3 A blocks
    uint32_t min_imported_host_alignment;   // with VK_EXT_external_memory_host, else 0
    int has_present_wait, has_anti_lag;
    int has_occupancy;           // VK_NV_compute_occupancy_priority (asked for frame generation)
    int has_present_id, has_memory_priority, has_maint6, has_maximal_reconvergence;
    int has_block_view_layers;
    int has_pageable;
    PFN_vkSetDeviceMemoryPriorityEXT set_memory_priority;   // with has_pageable
    uint32_t low_latency2_spec;  // VK_NV_low_latency2 spec version when enabled, else 0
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
// Stops submission first when it runs (vk_sync_shutdown, with its terms: not
// on the completion thread, nor with the upload or queue lock held).
void vk_shutdown(void);
// Raised by the replay's draw cache when a handle it has seen is destroyed
// (fetch_add, acq_rel); the caches that keep handles across submissions load
// it (acquire) and drop what they kept when it moved. Any thread.
extern std::atomic<uint64_t> vk_destroy_gen;

// Validation errors of destroyed contexts plus those of the live one.
long vk_validation_errors_total(void);
// Creates the device and runs a short check on it: 0 passed, else the step
// that failed (1 device, 2 buffer, 3 signal, 4 wait, 5 timeline value).
int vk_selftest(void);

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
#include "gfx/vk/device/vk_hooks.h"
#include "gfx/vk/device/vk_guard.h"
#include "gfx/vk/device/vk_halloc.h"

// Records one global memory barrier (src stage and access to dst stage and
// access, no layout change) into cb through rc_vkCmdPipelineBarrier2, so the
// recorder keeps it when cb is its own. The caller records into cb.
void vk_cmd_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);
// Moves levels 0..levels-1 and layers 0..layers-1 of a colour image from
// UNDEFINED (contents dropped) to GENERAL, for any later command to read and
// write, through rc_vkCmdPipelineBarrier2. The caller records into cb.
void vk_cmd_image_to_general(VkCommandBuffer cb, VkImage img, uint32_t levels, uint32_t layers);
// Moves level 0, layer 0 of a colour image from layout from to GENERAL, with
// src stage and access to dst stage and access, through
// rc_vkCmdPipelineBarrier2 (contents kept unless from is UNDEFINED). The
// caller records into cb.
void vk_cmd_image_barrier_general(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkPipelineStageFlags2 src_stage,
                                  VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                                  VkAccessFlags2 dst_access);
// A compute pipeline of device d from SPIR-V words (entry point "main") on
// layout l, with the specialisation constants spec (may be null, read during
// the call only); VK_NULL_HANDLE when l is null or a step fails. No pipeline
// cache. Any thread; the caller owns the pipeline.
VkPipeline vk_compute_pipeline(VkDevice d, VkPipelineLayout l, const uint32_t* code, size_t bytes,
                               const VkSpecializationInfo* spec = nullptr);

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
// present: the back end's "vk present" thread, NULL before its first present.
struct PlatThread;
void vk_replay_place(PlatThread* present);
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
// FSR 1 at present (vk_fsr.cpp)
// ===========================================================================
// Called only on the "vk present" thread, while it records the present's
// command buffer cb. Records the upscale of the source image src (format fmt,
// sw x sh, in GENERAL layout, left in GENERAL; crop = x, y, width, height of
// the part shown) into the rectangle (dx, dy, dw, dh) of dst, which the
// caller holds in TRANSFER_DST_OPTIMAL: EASU, then RCAS when QELT_SHARPNESS is
// at least 1, then a nearest blit. slot (modulo 8) names the present slot,
// whose previous use of its source view has completed. Returns 1 when
// recorded; 0 when QELT_UPSCALER is not "fsr", nothing is scaled up, or a
// step failed (the caller then blits bilinearly). A failed set-up is logged
// once and not retried. May block: a new destination size waits for the
// device to be idle under the queue lock.
int vk_fsr_record(VkCommandBuffer cb, unsigned slot, VkImage src, VkFormat fmt, int sw, int sh, const int* crop,
                  VkImage dst, int dx, int dy, uint32_t dw, uint32_t dh);
// Destroys everything vk_fsr_record made (the device must be idle for it);
// called when the window's Vulkan objects are released, on the present side.
void vk_fsr_release(void);

// ===========================================================================
// Frame generation at present (vk_fg.cpp, vk_fg_flow.cpp)
// ===========================================================================
// With QELT_FRAMEGEN not "off", the present thread asks for one to three
// made pictures between two game pictures. Every call but vk_fg_retire is
// the "vk present" thread's (vk_fg_release: or the thread tearing the window
// down, with the present thread stopped).
//
// The game frame number and Vulkan format of the picture being handled,
// written by the present thread before each vk_fg_frame; the format of the
// pictures vk_fg_frame returns.
extern uint64_t vk_fg_game_frame;
extern VkFormat vk_fg_src_format;
extern VkFormat vk_fg_out_format;
// For game picture src (GENERAL layout, sw x sh, crop = x, y, width, height
// or null; at its presentation time in ns): 0 when the caller presents src
// itself; else N >= 1 pictures in out[0..N-1] (the made ones in display
// order, then the game picture copied), all in GENERAL, *ow x *oh in format
// vk_fg_out_format, to be shown *step ns apart. N = 1 for the first picture
// after a pause, a gap over 100 ms or a failed submit. The pictures are
// valid until the fourth call after. Submits under the queue lock; may block
// up to 5 s on the slot's fence, and for the device to be idle when the
// picture size changes.
int vk_fg_frame(VkImage src, int sw, int sh, const int* crop, uint64_t at, VkImage* out, int* ow, int* oh,
                uint64_t* step);
// The queue the caller's blits of the returned pictures go on (generation on
// a queue of its own), or null for the graphics queue.
VkQueue vk_fg_queue(void);
// Any thread: fn(arg) once no generation can read an image the upscaler
// releases at game frame frame: at once when frame generation was never set
// up, else on the present thread after vk_fg_game_frame reached frame and
// four more generation slots were waited for (or none is in flight), or at
// vk_fg_release. fn must not call back into frame generation. Out of memory
// is fatal.
void vk_fg_retire(uint64_t frame, void (*fn)(void*), void* arg);
// The replay thread, inside the recording of a submission, before it writes
// game frame frame's upscaler inputs into their slot (frame mod 3) of the
// three it hands to frame generation: the part that carries the writes waits
// on the GPU for the last generation on frame generation's own queue that
// read that slot (one of frame - 3 or earlier; nothing on one queue, where
// submission order and the replay's barriers keep that read first). Never
// blocks.
void vk_fg_ring_write(uint64_t frame);
// For the menu, any thread, never blocks: 1 when a fixed multiplier is
// chosen (QELT_FRAMEGEN "2", "3", "4" or "120"), QELT_VRR is off, a generation
// ran, the display's refresh rate is known and the last generation's picture
// count does not make each picture last a whole number of refreshes; else 0.
int vk_fg_uneven(void);
// Window teardown: waits for the device to be idle (under the queue lock),
// runs every deferred release and destroys all of frame generation's
// objects; the next vk_fg_frame sets up afresh.
void vk_fg_release(void);
// Self-tests: records the own engine's generation of made pictures (0..3;
// none for the first picture of a pair) for src into cb, which the caller
// begins, submits and waits for; returns the pictures as vk_fg_frame does.
int vk_fg_record(VkCommandBuffer cb, VkImage src, int sw, int sh, const int* crop, int made, VkImage* out, int* ow,
                 int* oh);
// Self-tests: the flow image of level 0..5 (coarse, coarse median, fine, fine
// median, full, full median; R16G16_SFLOAT, full-resolution pixels from the
// previous picture to the current one, GENERAL layout) and its grid; null
// beyond 5 or before the first recording.
VkImage vk_fg_flow(int level, unsigned* gw, unsigned* gh);
// Tests only, read on every call: vk_fg_frame answered by a function of the
// test's; the multiplier (and the fallback one) chosen by the test; each
// queue submission of generation answered by the test.
extern int (*vk_fg_frame_seam)(VkImage src, int sw, int sh, const int* crop, uint64_t at, VkImage* out, int* ow,
                               int* oh, uint64_t* step);
extern int (*vk_fg_mult_seam)(int* fallback);
extern VkResult (*vk_fg_submit_seam)(VkQueue q, const VkSubmitInfo2* s, VkFence f);
// Tests only: answers frame generation's entry point lookups (read at set-up).
extern PFN_vkGetDeviceProcAddr vk_fg_gpa_seam;
// Tests only, read on every call: the bound of a generation slot's waits in
// ns (0: the usual 5 s).
extern uint64_t vk_fg_wait_ns_seam;

// ===========================================================================
// Hardware optical flow (vk_of.cpp)
// ===========================================================================
// The GPU's optical-flow engine (VK_NV_optical_flow) as a source of motion
// vectors: one vector per g x g pixel block, from the current picture back to
// the previous one. Every entry point of the extension is looked up on the
// device at set-up; a driver without them leaves the flow off.
// Threads: one caller at a time (the "vk present" thread, or a self-test);
// queue work takes the queue lock. vk_of_prepare and vk_of_release may block
// (fence and device waits, at most 5 s for a ring slot).
//
// Where the vectors are once vk_of_submit filled value: 4 bytes a block
// (signed 16-bit x in the low half, y in the high half, 1/32 pixel), row-major,
// valid after ready reaches value. vectors and ready stay valid until
// vk_of_release (or a size change in vk_of_prepare, for vectors). There is one
// vector buffer: the caller's reads of one submission's vectors must be
// complete before it submits the next (the next flow overwrites them).
struct VkOfResult {
    VkBuffer vectors;
    uint32_t wblocks, hblocks, grid;
    VkSemaphore ready;
    uint64_t value;
};
// Sets up the flow on that queue of that family: 1 ready (at once when
// already ready), 0 off, the reason logged (at once after an earlier attempt
// failed, or after a failed submission turned the flow off).
int vk_of_init(VkQueue of_queue, uint32_t of_family);
// Records into graphics_copies (a command buffer of the graphics queue,
// recording) the luminance of the two pictures (views of RGBA pictures of
// width x height, GENERAL layout, left so), and the flow's own work into its
// next ring buffer; reset: the pair does not follow the last one (temporal
// hints off). 1 with out filled (value 0 until submitted); 0 when not ready,
// a prepared buffer is still pending, an argument is zero or a step failed.
// A new size recreates the session and images (waits for the device).
int vk_of_prepare(VkCommandBuffer graphics_copies, VkImageView previous, VkImageView current, uint32_t width,
                  uint32_t height, int reset, VkOfResult* out);
// Submits the prepared work on the flow's queue, after graphics_ready reaches
// ready_value when given (graphics_copies must have been submitted before
// it signals): 1 with out->value set, which the reader of the vectors waits
// for. 0 when nothing is prepared, or the submission failed: then the flow is
// off for the rest of the run (logged once; vk_of_init answers 0 until
// vk_of_release), its objects stay valid until vk_of_release, and the caller
// goes on without waiting for it.
int vk_of_submit(VkSemaphore graphics_ready, uint64_t ready_value, VkOfResult* out);
// Waits for the device to be idle and destroys everything; the next
// vk_of_init sets up afresh. Nothing when not set up. Device teardown and
// frame generation's release call it.
void vk_of_release(void);
// Tests only: answers the flow's device entry point lookups (read at set-up;
// null: vkGetDeviceProcAddr).
extern PFN_vkGetDeviceProcAddr vk_of_gpa_seam;

// ===========================================================================
// Latency measurement (vk_lat.cpp)
// ===========================================================================
// With QELT_LATENCY a number above 0 (read once), the markers below time the
// game's input read, its present call, the host flips and, with present
// wait, the screen; every 5 s one line logs each stage's median. Without it
// every marker returns at once. The markers take a short lock of their own
// and never block for long; none may be called with that lock held.
// 1 when QELT_LATENCY is on. Any thread.
int vk_lat_on(void);
// Frame generation is wanted: QELT_FRAMEGEN is not "off" (read afresh at each
// call: the menu changes it while running). Any thread; never blocks.
int vk_fg_wanted(void);
// The game reads its input now: the game-facing poll's thread.
void lat_input_read(void);
// The game presented the frame scheduled for time slot (unique per present,
// the same value its flips report): the guest thread in the present call.
void lat_game_present(uint64_t slot);
// A flip of the frame with that slot happened: first = the first flip shown
// for it, game = the game frame's own flip. "vk present" and "vk flip".
void vk_lat_flip(uint64_t slot, int first, int game, uint64_t id);
// The present id to attach to the next vkQueuePresentKHR, queued for the
// present-wait thread; given (the frame id the pacing or Reflex names, 0 for
// none) is used as it is, else an id above every earlier one is minted.
// 0 without present wait (the caller then attaches given, if any). Called
// by the flip code under the queue lock; never blocks beyond a short lock.
uint64_t vk_lat_next_id(uint64_t given);
// Brackets swapchain re-creation on the swapchain code's thread: begin = 1
// takes the latency swapchain lock (waits at most one 5 ms present wait) and
// forgets the swapchain; begin = 0 sets sc and releases it. Nothing without
// present wait.
void vk_lat_swapchain(int begin, VkSwapchainKHR sc);
// Once by the device set-up, after the device is made: starts "vk present
// wait" when has_present_wait and the entry point exists.
void vk_lat_device(VkDevice dev, int has_present_wait);

// ===========================================================================
// NVIDIA Reflex (vk_rfx.cpp) and AMD Anti-Lag 2 (vk_al.cpp)
// ===========================================================================
// Reflex: VK_NV_low_latency2 when the device was made with it (QELT_REFLEX
// not "off" at start). The mode comes from QELT_REFLEX each time the
// swapchain is made; markers are sent only while a mode is set and for a
// frame id other than 0. Every call but init and shutdown is admitted through
// a counter, so that shutdown waits for calls in flight; none blocks for long
// except the swapchain's detach (calls in flight on it, a device-idle wait
// under the queue lock when a sleep signal is pending).
// After device creation, on the creating thread.
void vk_rfx_init(uint32_t low_latency2_spec);
// During swapchain creation (swapchain lock held): storage in front of next
// when Reflex is up, else next.
const void* vk_rfx_swapchain_pnext(VkSwapchainLatencyCreateInfoNV* storage, const void* next);
// After creation and before destruction of the swapchain (swapchain lock held).
void vk_rfx_swapchain_created(VkSwapchainKHR sc);
void vk_rfx_swapchain_destroying(VkSwapchainKHR sc);
// "vk replay": the frame's last submission before its present was made.
void vk_rfx_submitted(uint64_t frame);
// Around the flip of a game frame ("vk present" or "vk flip"): the start
// returns frame when it sent its marker, else 0; the end ignores 0.
uint64_t vk_rfx_present_start(uint64_t frame);
void vk_rfx_present_end(uint64_t id);
// The same around each flip of a made picture (the id of the game frame it
// follows).
uint64_t vk_rfx_oob_present_start(uint64_t frame);
void vk_rfx_oob_present_end(uint64_t id);
// Before device destruction, on the destroying thread.
void vk_rfx_shutdown(void);
// Anti-Lag 2: VK_AMD_anti_lag when the device was made with it (QELT_ANTILAG
// "on" at start). Init after device creation; present before each flip of a
// game frame ("vk present" or "vk flip"; id 0 does nothing); shutdown before
// device destruction (waits for admitted calls).
void vk_al_init(void);
void vk_al_present(uint64_t id);
void vk_al_shutdown(void);

// Command replay (gfx/vk/exec): the replay's entry point vk_exec_record, what
// the device, memory and texture code call, bindless rows and mesh draws as
// compute, and the services of the replay that the self-tests and the folders
// outside the Vulkan back end use. The folder's one public header.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"

struct tex_t;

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
// The run's line "vk: replay in chunks: N of M submissions" (M walked with
// chunked replay on, N of them replayed in chunks), once until
// vk_exec_par_shutdown; nothing when chunked replay saw no submission. Any
// thread, no lock held; the replay may still run (the counts are its own so
// far). vk_exec_par_shutdown writes it when nothing did before.
void vk_exec_par_exit_log(void);
// Destroys the chunk recorders' command pools (device teardown, the GPU idle,
// no replay running).
void vk_exec_par_shutdown(void);
// After a device loss: what the replay knows of the recent work, once.
void vk_exec_recent_log(void);
// The replay's caches forget a handle (buffer, view, sampler, texel view)
// about to be destroyed. Any thread.
void vk_destroy_note(uint64_t h);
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
// The replay's work counts of the run, up to the last frame log: submits,
// passes, draws, draws seen, clears, copies, dispatches. Any thread.
void vk_exec_work_counts(uint64_t out[7]);
// Submission data (QELT_SUBMIT_DATA): vk_exec_sd_on is -1 until the replay
// read the setting, then 1 when it is on, else 0; texture checks made while it
// is 1 add their time (ns) to vk_exec_sd_fresh_ns. Any thread.
extern std::atomic<int> vk_exec_sd_on;
extern std::atomic<uint64_t> vk_exec_sd_fresh_ns;

// ---- Replay statistics (also the capture replay's per-present and end lines) ----------
// Each of the *_log calls logs its statistics and clears them, and logs
// nothing while its trace class or setting is off. The replay thread (the
// capture replay's main thread), no lock held.
// The op-timing and draw-preparation lines (trace class draw), then every
// op slot and the calling thread's draw timing zeroed.
void vk_exec_op_timing_log(void);
// The calling thread's draw-preparation timing per draw as text (" phase
// us, ..."; stops when buf is full), then zeroed; 0 when it timed no draw.
int vk_exec_draw_timing(char* buf, int size, double us_per_tick);
// The layered depth clears since the last call: samplings of a layer cleared
// ahead, clears skipped, clears of every layer ahead, clears made layer by
// layer in a chunk; the counts are cleared. Any thread.
void vk_exec_dc_stats(uint64_t* reads, uint64_t* skipped, uint64_t* ahead, uint64_t* by_layer);
// The "perf: draw cache:" line when sets were bound since the last one. Any thread.
void vk_exec_draw_cache_log(void);
// The reuse line of recorded draws and segments.
void ru_log(void);
// The chunked replay's line (replay in chunks, or the light walk's) over the
// frames since the last call.
void vk_exec_par_log(void);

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

// ---- Resolved render targets ------------------------------------------------------
// One attachment of a pass as the replay resolved it from the SET_RT op.
// image 0: the slot is empty. The pointers are the pinned NVN record and its
// texture image; both stay valid while the targets stay bound.
struct VkExecTarget {
    const tex_t* tex;
    VkImage image;
    VkFormat format;             // of the attachment view
    VkImageViewType view_type;   // 2D, or 2D_ARRAY for more than one layer
    VkImageAspectFlags aspect;
    uint32_t level, base_layer, layers;
    uint8_t is3d;                // a 3D colour target, its slices used as layers
    uint8_t blocks;              // rendered through an uncompressed block view
    uint32_t width, height, samples;
    int32_t nvn_format;
    const VkTexImage* img;
};
static_assert(sizeof(VkExecTarget) == 72, "VkExecTarget is part of the replay context's layout");

// The render-target history: which targets passes wrote in recent frames.
// tfr_note (called at every pass end for every target with an image, stamp =
// frames presented + 1) and tfr_recent (1 when the target was rendered
// recently at stamp). Any thread (a shared lock for lookups).
void tfr_note(const VkExecTarget* t, uint64_t stamp);
int tfr_recent(const VkExecTarget* t, uint64_t stamp);

// ---- Driver constants ----------------------------------------------------------------
// Builds the 2048-byte driver-constant bank of NVN stage `stage` into bank:
// the storage-buffer table (ssbo: 16 bindings of the stage), for compute the
// dispatch size and either the packed layout of cs_table (7 bytes, or NULL)
// with ubo, tex and img, or the 16 uniform buffers; for graphics stages the
// point-size word and the base instance. Pure.
void vk_c0_fill(uint8_t* bank, int stage, const p_bind_buf* ssbo, const p_bind_buf* ubo, const uint32_t dim[3],
                uint32_t base_instance, const uint8_t* cs_table, const uint64_t* tex, const uint64_t* img);

// ---- Shutdown (self-tests and the end of a run) ---------------------------------------
// The replay's draw state: placeholders, zero buffer, binding and
// command-buffer state. No replay may be recording; after the device is idle.
void vk_exec_draw_shutdown(void);
// The occlusion query pool and all query state.
void vk_exec_xfer_shutdown(void);
// The aspect a view of img selects (STENCIL for a stencil-mode view of an
// image with stencil, else DEPTH, STENCIL or COLOR as the image has). Any thread.
VkImageAspectFlags vk_exec_view_aspect(const VkTexImage* img, const view_t* view, int has_view);

// ---- Op-stream builder (self-tests and unit tests) -------------------------------------
// Writes a recorded op stream into a caller's buffer: begin() writes BEGIN,
// put(op, size) writes an op header and returns its zeroed payload, end()
// writes END. handle() is the stream's command handle (the BEGIN record's
// address). The buffer must be 8-byte aligned; writing past its end aborts.
struct VkOpStream {
    uint8_t* base;
    size_t cap;
    size_t at;

    VkOpStream(void* buf, size_t bytes) : base((uint8_t*)buf), cap(bytes), at(0) {}
    void* put(uint32_t op, uint32_t size)
    {
        if (size < 8 || (size & 7) || at + size > cap)
            __builtin_trap();
        uint8_t* p = base + at;
        memset(p, 0, size);
        op_hdr h{op, size};
        memcpy(p, &h, sizeof h);
        at += size;
        return p + sizeof(op_hdr);
    }
    template <class P>
    P* put(uint32_t op) { return (P*)put(op, nvn_op_size(sizeof(P))); }
    void begin() { put(OP_BEGIN, 8); }
    void end() { put(OP_END, 8); }
    uint64_t handle() const { return (uint64_t)(uintptr_t)base; }
    uint8_t* here() const { return base + at; }
};

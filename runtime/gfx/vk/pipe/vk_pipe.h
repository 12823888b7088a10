// Pipelines (gfx/vk/pipe): SPIR-V patches and fix-ups, specialisation,
// pipeline state and keys, layouts, libraries, background building, the boot
// prewarm and the pipeline cache files. The folder's one public header.
#pragma once

#include <atomic>

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"

// ===========================================================================
// Pipelines (gfx/vk/pipe): pipeline state and keys, specialisation.
// ===========================================================================
struct GfxShader;

// ---- Calls up into the replay -----------------------------------------------------------
// Pipelines sit below the replay and ask it how it binds: whether bindless
// descriptors are on and their set layout, whether mesh draws run as compute.
// The replay fills this record when the program starts (a constructor in its
// folder, before main), so it is complete before any device exists and is only
// read afterwards; this library names none of the replay's symbols. Each entry
// has the contract of the function it points to (exec/vk_exec.h).
struct VkPipeHooks {
    int (*bindless_on)(void);
    VkDescriptorSetLayout (*bl_set_layout)(void);
    int (*mesh_cs_on)(void);
};
// The one record. Written only by the replay's start-up constructor; read from
// any thread after main began.
VkPipeHooks& vk_pipe_hooks(void);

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
// 1 when QELT_CB_CENSUS names the census file (any value but "" and "0"); read once
// (vk_spec_census_read, under the module's lock) into vk_spec_census_v (-1 not
// yet read, 0 off, 1 on), which this inline read takes with acquire. Any thread.
extern std::atomic<int> vk_spec_census_v;
int vk_spec_census_read(void);
inline int vk_spec_census_on(void)
{
    const int on = vk_spec_census_v.load(std::memory_order_acquire);
    return on >= 0 ? on : vk_spec_census_read();
}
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

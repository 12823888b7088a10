// Internal header of the pipeline folder. Other folders reach pipelines only
// through runtime/gfx/vk/device/vk.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gfx/nvn/host/gfx.h"

// ---- SPIR-V patches for pipeline state (vk_spirv_patch.cpp) -----------------------
// Pure functions over a SPIR-V module of n words; the input is never changed.
// A result is a new malloc'd word array (free with free) with its length in
// *out_n; NULL (and *out_n 0) when the patch does not apply or memory ran out.
// New ids start at the module's id bound, which the result raises. Any thread.

// Discards the fragments whose colour output 0 (a float 4-vector at Location 0)
// fails the alpha test before every return of the entry function. func 0 never
// passes; 1 to 6 compare alpha with the reference (float member 0 of a uniform
// block at set 0, binding 0) as less, equal, less or equal, greater, not equal,
// greater or equal. OpKill below SPIR-V 1.6, demotion to a helper invocation
// from 1.6 (its capability added when missing). NULL for other func values.
uint32_t* spirv_alpha_test(const uint32_t* w, size_t n, int func, size_t* out_n);
// Maps the position depth of a Vertex or MeshEXT entry point from -1..1 to
// 0..1 (z' = (z + w) / 2). NULL when the position cannot be found or a mesh
// shader writes it other than whole through per-vertex access chains.
uint32_t* spirv_depth_minus_w(const uint32_t* w, size_t n, size_t* out_n);
// Makes the first Location 1 output location 0, index 1 (4 words longer).
uint32_t* spirv_dual_source(const uint32_t* w, size_t n, size_t* out_n);
// Adds an Output variable, with a zero initial value (0, 0, 0, 1 for
// 4-vectors), for each location set in missing, typed from io[location]
// (32 entries).
uint32_t* spirv_add_outputs(const uint32_t* w, size_t n, uint32_t missing, const GfxShaderIo* io, size_t* out_n);
// A copy (n words) with every nonzero Binding outside descriptor set 2 raised
// by off; NULL only when memory ran out.
uint32_t* spirv_rebind(const uint32_t* w, size_t n, uint32_t off);
// A copy (n words) with every DescriptorSet other than 2 set to set; NULL only
// when memory ran out.
uint32_t* spirv_set(const uint32_t* w, size_t n, uint32_t set);

// ---- SPIR-V module fix-ups (vk_spirv_fixup.cpp) -----------------------------------
// Run on every module just before it is made, in this order; each leaves its
// input unchanged and returns a new malloc'd word array (free with free, its
// length in *out_n) or NULL when it has nothing to do (or memory ran out): the
// caller then keeps the module it had. Any thread; spirv_fixup reads vk_ctx().

// Drops a fragment-shader interlock that is declared but never used, and the
// last member of a per-vertex block (cull distances) that no access chain
// names when the device's maxCombinedClipAndCullDistances (8 without a
// device) holds the clip distances but not clip and cull together.
uint32_t* spirv_fixup(const uint32_t* w, size_t n, size_t* out_n);
// Fits the Workgroup variables into limit bytes by cutting the largest 32-bit
// integer array used only in shared memory, and fills in the placeholder
// constant 0x7ffe5a3b with that array's length (cut, or rounded up to a power
// of two). *from: the bytes declared; *to: the bytes after the fix. NULL when
// nothing changes or the module cannot be fitted (and has no placeholder).
uint32_t* spirv_clamp_shared(const uint32_t* w, size_t n, uint32_t limit, size_t* out_n, uint32_t* from,
                             uint32_t* to);
// Asks for maximally reconverging execution (the extension and the execution
// mode, 12 words) in a module with one entry point whose leading capabilities
// include a subgroup one; NULL when it does not apply or is already asked.
uint32_t* spirv_reconverge(const uint32_t* w, size_t n, size_t* out_n);
// 1 when the module's leading OpCapability run declares a subgroup capability.
int uses_subgroup_ops(const uint32_t* w, size_t words);

// ---- Specialisation by constant words (vk_spec.cpp) -------------------------------
// One watched shader. Guarded by the module lock.
struct SpecEnt {
    SpecEnt* next;
    const GfxShader* s;
    const uint32_t* words;   // the shader's word list ((slot << 16) + byte offset)
    int n;                   // word count
    uint64_t draws;          // picks and census observations
    uint32_t* val;           // recorded value per word
    uint8_t* st;             // per word: 0 unseen, 1 stable, 2 varies, 3 unknown
    int state;               // 0 watching, 1 specialised, 2 decided without a variant, 3 given up
    uint64_t first_frame;    // present count at the first sample
    uint32_t watched;        // samples taken
    uint32_t hits, misses;
    int rewatched;           // times watching was restarted
    int* fixed;              // indices of the fixed words
    int nfixed;
    const GfxShader* variant;
};
// Tests only: forgets every entry, counter and setting read (variants stay
// allocated: pipelines may hold them).
void vk_spec_reset(void);

// ---- Pipeline state and keys (vk_pipe_state.cpp) ----------------------------------
// Everything here may be called from any thread without a lock and never
// blocks beyond a driver's format query; the tables are constant and the
// globals below are written only during initialisation (and by tests).
#include <stddef.h>

#include <atomic>

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"

#include "platform/platform.h"

struct Job;

// 1 the first time flag is raised: for logs written once. Any thread.
int first_time(std::atomic<int>& flag);
// Replaces *code by r (and frees the previous owned copy, r becoming it) when
// r is not NULL: the step of a chain of SPIR-V patches that may each fail.
void take(uint32_t* r, size_t rn, const uint32_t** code, size_t* words, uint32_t** owned);
// The fragment shader's patches of a pipeline key: dual-source colour (dsb)
// and the alpha test (alpha_func, 0 none). A patch the shader cannot take is
// left out; once_dual, and once_alpha when not null, log that once.
void fs_patch(int dsb, int alpha_func, const uint32_t** code, size_t* words, uint32_t** owned,
              std::atomic<int>& once_dual, std::atomic<int>* once_alpha);

// Library and link statistics, advanced by the libraries and background
// building under the pipeline lock and reported by vk_pipeline_save.
struct PipeLinkStats {
    uint64_t links, wlinks, dlinks, requeued, link_fail, defer;
    uint64_t lib_n[4];
    uint64_t lib_fail, swaps, slow;
    double link_ms, link_max;
    double lib_ms[4], lib_max[4];
    double dlink_ms, dlink_max;
};

// The pipeline globals: the device decisions every pipeline of the run
// depends on, taken once by ensure_init (vk_pipeline.cpp) and read without a
// lock afterwards, and the pipeline lock with the counters it guards. All 0
// until then: nothing dynamic beyond the fixed list, none of the optional
// features. Tests may set the decisions directly.
struct PipeGlobals {
    PlatMutex lock;               // the pipeline table, layouts, libraries, job queues, stats
    int32_t ready;                // 1 once initialised (through std::atomic_ref)
    VkDevice device;
    uint32_t max_push;            // maxPushDescriptors
    int draw_cache;               // descriptor sets kept across draws (QELT_DRAW_CACHE)
    uint32_t smem_limit;          // workgroup shared memory allowed to compute shaders
    uint32_t max_dyn_ubo;         // maxDescriptorSetUniformBuffersDynamic
    int indep;                    // stage-independent layouts
    int push_stage;               // the pushed set of a pair: 0 the vertex one, 4 the fragment one
    int gpl;                      // graphics pipeline libraries
    PipeLinkStats g;
    int vs_outs_all;              // vertex shaders of pairs write all 32 locations
    int dyn_vi, dyn_clamp, dyn_poly, dyn_blend_en, dyn_blend_eq, dyn_wmask, dyn_a2c;
    int f_logic_op, f_depth_clamp, f_fill_non_solid, f_dual_src;
    int pv_last;                  // flat outputs from the last vertex
    VkShaderStageFlags sg32_stages;   // stages whose subgroup size is pinned
    VkDynamicState dyn[32];       // the dynamic states of every graphics pipeline
    uint32_t n_dyn;
    PFN_vkCmdPushDescriptorSetKHR push;
    int tpl;                      // descriptor update templates in use
    PFN_vkCreateDescriptorUpdateTemplate tpl_create;
    PFN_vkDestroyDescriptorUpdateTemplate tpl_destroy;
    PFN_vkUpdateDescriptorSetWithTemplate tpl_update;
    PFN_vkCmdPushDescriptorSetWithTemplateKHR tpl_push;
    // The commands of the dynamic states above, resolved where they are on.
    PFN_vkCmdSetVertexInputEXT set_vi;
    PFN_vkCmdSetDepthClampEnableEXT set_clamp;
    PFN_vkCmdSetPolygonModeEXT set_poly;
    PFN_vkCmdSetColorBlendEnableEXT set_blend_en;
    PFN_vkCmdSetColorBlendEquationEXT set_blend_eq;
    PFN_vkCmdSetColorWriteMaskEXT set_wmask;
    PFN_vkCmdSetAlphaToCoverageEnableEXT set_a2c;
    VkPipeStats stats;
};
extern PipeGlobals g_pipe;

// Fields of the NVN state words (bit 0 = bit 0 of the little-endian word).
inline unsigned bs_target(blend_st w) { return (unsigned)(w & 7); }
inline unsigned bs_src_rgb(blend_st w) { return (unsigned)(w >> 3) & 0x7F; }
inline unsigned bs_dst_rgb(blend_st w) { return (unsigned)(w >> 10) & 0x7F; }
inline unsigned bs_src_a(blend_st w) { return (unsigned)(w >> 17) & 0x7F; }
inline unsigned bs_dst_a(blend_st w) { return (unsigned)(w >> 24) & 0x7F; }
inline unsigned bs_eq_rgb(blend_st w) { return (unsigned)(w >> 31) & 7; }
inline unsigned bs_eq_a(blend_st w) { return (unsigned)(w >> 34) & 7; }
inline unsigned cs_blend_en(color_st w) { return w & 0xFF; }
inline unsigned cs_logic_op(color_st w) { return (w >> 8) & 0xF; }
inline unsigned cs_alpha_func(color_st w) { return (w >> 12) & 0xF; }
inline unsigned ps_cull(poly_st w) { return w & 3; }
inline unsigned ps_front(poly_st w) { return (w >> 2) & 1; }
inline unsigned ps_mode(poly_st w) { return (w >> 3) & 3; }
inline unsigned ps_offset_en(poly_st w) { return (w >> 5) & 7; }
inline unsigned ds_dt(ds_st w) { return (unsigned)w & 1; }
inline unsigned ds_dw(ds_st w) { return (unsigned)(w >> 1) & 1; }
inline unsigned ds_df(ds_st w) { return (unsigned)(w >> 2) & 0xF; }
inline unsigned ds_st_en(ds_st w) { return (unsigned)(w >> 6) & 1; }
// Stencil fields: compare 7 (front) / 11 (back); fail, depth fail, pass of the
// front face at 15, 19, 23, of the back face at 27, 31, 35.
inline unsigned ds_field(ds_st w, unsigned bit) { return (unsigned)(w >> bit) & 0xF; }
inline unsigned va_fmt(uint32_t w) { return w & 0xFF; }
inline unsigned va_offset(uint32_t w) { return (w >> 8) & 0x7FFFF; }
inline unsigned va_stream(uint32_t w) { return w >> 27; }

// Conversions of NVN values to Vulkan values, shared by pipeline creation,
// the libraries and the dynamic state. Pure, except that an unknown blend
// factor is logged once per run.
VkBlendFactor blend_factor(unsigned f);
VkBlendOp blend_op(unsigned eq);               // 1-5; any other: ADD
VkCompareOp compare_op(unsigned f);            // 1-8; any other: ALWAYS
VkStencilOp stencil_op(unsigned op);           // 1-8; any other: KEEP
VkPolygonMode polygon_mode(unsigned mode);     // FILL without fillModeNonSolid
// Topology class of an NVN primitive: 0 points, 1 lines, 2 triangles, 3
// patches; and the topology a pipeline of a class is made with.
int topo_class(int prim);
VkPrimitiveTopology class_topology(int cls);
// 1 + the highest index with a colour format, 0 when none.
int n_color_of(const VkPipeState* s);

// Features of a format below 256, asked of the device once per kind and kept
// for the run (higher formats are asked every time); 0 without a device.
VkFormatFeatureFlags format_features(VkFormat f, int optimal);
// Replaces the device's format answers (tests); NULL: the device.
extern VkFormatFeatureFlags (*format_features_seam)(VkFormat f, int optimal);

// What the key code asks of a shader: the shader cache's accessors. Tests
// replace the table with their own shaders.
struct PipeShaderQuery {
    uint32_t (*inputs)(const GfxShader* s, GfxShaderIo* io);    // mask, 32 descriptions
    uint32_t (*outputs)(const GfxShader* s, GfxShaderIo* io);
    int (*mesh_kind)(const GfxShader* s);                       // 0 none, 1 task, 2 mesh
    int (*is_mesh_cs_vs)(const GfxShader* s);                   // the built-in mesh-output vs
};
extern PipeShaderQuery pipe_shader_query;

// The vertex input of one state, in the form of dynamic vertex input.
// Bindings 0-15 are the NVN streams, 16 the fallback binding.
struct VtxInput {
    uint32_t n_attr, n_bind;
    VkVertexInputAttributeDescription2EXT a[32];
    VkVertexInputBindingDescription2EXT b[17];
};
// One row of the vertex-format table (NVN vertex format 0-154).
struct VtxFmt {
    VkFormat vk;                  // 0: not a vertex format
    uint8_t type;                 // numeric class: 0 float, 1 signed, 2 unsigned
};
extern const VtxFmt vtx_formats[155];

// Fills v (zeroed first) from the state and its vertex shader's inputs.
void vertex_input(const VkPipeState* s, VtxInput* v);
// The vertex input state of a pipeline made from s: empty while vertex input
// is dynamic (g_pipe.dyn_vi), else its attributes and bindings. vi points into the
// record itself: do not copy it.
struct VtxState {
    VtxInput v;
    VkVertexInputAttributeDescription va[32];
    VkVertexInputBindingDescription vb[17];
    VkPipelineVertexInputStateCreateInfo vi;
};
void vertex_state(const VkPipeState* s, VtxState* o);
// 1 when a colour target that blends uses a second-source blend factor.
int uses_src1(const VkPipeState* s);

// The graphics pipeline key: what is baked into a pipeline. Zero-filled before
// it is filled and hashed and compared as raw bytes; pipeline-cache
// identities are hashed over it, so the layout is fixed. Its shader pointers
// make it meaningful within one run only.
struct GKey {
    const GfxShader* vs;
    const GfxShader* fs;
    uint32_t color[8];            // VkFormat of target i below n_color
    uint32_t depth, stencil;      // VkFormat of the depth-stencil target's aspects
    uint8_t n_color, samples, topo_class, minus_w;
    uint8_t clamp, poly_mode, a2c, logic_op;    // logic_op: 0 none, else VkLogicOp + 1
    uint8_t blend_en, dsb, fbl, alpha_func;
    uint32_t wmask;               // 4 bits per target
    uint8_t blend[8][6];          // src, dst, op of colour; src, dst, op of alpha
    uint32_t attr_fmt[32];        // per shader input location
    uint32_t attr_off[32];
    uint8_t attr_bind[32];
    uint8_t rate[17];             // per binding: 0 none, 1 vertex, 2 instance
    uint8_t indep, meshp, pad2;
    const GfxShader* mesh;
};
static_assert(sizeof(GKey) == 440, "GKey is hashed into cache identities");
static_assert(offsetof(GKey, color) == 16 && offsetof(GKey, depth) == 48 && offsetof(GKey, stencil) == 52 &&
              offsetof(GKey, n_color) == 56 && offsetof(GKey, samples) == 57 && offsetof(GKey, topo_class) == 58 &&
              offsetof(GKey, minus_w) == 59 && offsetof(GKey, clamp) == 60 && offsetof(GKey, poly_mode) == 61 &&
              offsetof(GKey, a2c) == 62 && offsetof(GKey, logic_op) == 63 && offsetof(GKey, blend_en) == 64 &&
              offsetof(GKey, dsb) == 65 && offsetof(GKey, fbl) == 66 && offsetof(GKey, alpha_func) == 67 &&
              offsetof(GKey, wmask) == 68 && offsetof(GKey, blend) == 72 && offsetof(GKey, attr_fmt) == 120 &&
              offsetof(GKey, attr_off) == 248 && offsetof(GKey, attr_bind) == 376 && offsetof(GKey, rate) == 408 &&
              offsetof(GKey, indep) == 425 && offsetof(GKey, meshp) == 426 && offsetof(GKey, pad2) == 427 &&
              offsetof(GKey, mesh) == 432,
              "GKey field offsets are hashed into cache identities");

// Fills k from s with the device decisions of g_pipe. Any thread once P is set.
void gkey_fill(const VkPipeState* s, GKey* k);
// The hash of every pipeline and library table over n bytes of a key (only
// the low 32 bits of n count). Pure.
uint64_t key_hash(const void* k, size_t n);
// Continues the 64-bit FNV-1a hash h over n bytes (start from
// 0xcbf29ce484222325). Pure.
uint64_t pipe_fnv(uint64_t h, const void* p, size_t n);


// ---- Dynamic pipeline state at draw time (vk_pipe_dyn.cpp) ------------------------
// For targets 0 to n-1 of s: the blend enable, blend equation and write mask
// the dynamic commands take.
void blend_arrays(const VkPipeState* s, int n, VkBool32* en, VkColorBlendEquationEXT* eq, VkColorComponentFlags* wm);
// ---- Pipeline cache files (vk_pipe_cache.cpp) -------------------------------------
// The driver's pipeline cache kept on disk across runs: the base file, the
// file of the pipelines new in recent runs ("-new.bin") and the index (".idx")
// that says which of the two holds each pipeline. Creating threads call
// cache_for / cache_feedback / cache_built (any thread; they take only the
// index lock and never block on file work). Saves, compaction and
// cache_destroy are serialised by the save lock, taken before the index lock.

// The index file's header, little-endian; entries of 8 bytes follow.
struct IdxHeader {
    char magic[8];                // "QEL_PIDX"
    uint32_t version;             // 2
    uint32_t vendor, device;      // the device's vendor and device id
    uint8_t uuid[VK_UUID_SIZE];   // the device's pipeline-cache UUID
};
static_assert(sizeof(IdxHeader) == 36, "IdxHeader is a file format");
static_assert(offsetof(IdxHeader, magic) == 0 && offsetof(IdxHeader, version) == 8 &&
              offsetof(IdxHeader, vendor) == 12 &&
              offsetof(IdxHeader, device) == 16 && offsetof(IdxHeader, uuid) == 20,
              "IdxHeader field offsets are a file format");

// The driver's pipeline-cache calls, and a note that a pipeline of this id was
// just created with this cache (NULL for the driver: its cache learns it by
// itself). Tests put a made-up driver cache here; set before cache_load.
struct PipeCacheOps {
    VkResult (*create)(VkDevice d, const VkPipelineCacheCreateInfo* ci, const VkAllocationCallbacks* a,
                       VkPipelineCache* out);
    VkResult (*data)(VkDevice d, VkPipelineCache c, size_t* size, void* out);
    VkResult (*merge)(VkDevice d, VkPipelineCache dst, uint32_t n, const VkPipelineCache* src);
    void (*destroy)(VkDevice d, VkPipelineCache c, const VkAllocationCallbacks* a);
    void (*built)(VkPipelineCache c, uint64_t id);
};
extern PipeCacheOps pipe_cache_ops;
// The SPIR-V hash the ids take of a shader (gfx_shader_spirv_fnv); tests
// replace it to name made-up shaders.
extern uint64_t (*cache_shader_hash)(const GfxShader* s);

// The three file paths from the QELT_PIPELINE_CACHE value (NULL or "" when
// unset) and the game folder: 1, or 0 with all three "" when the default path
// does not fit (the cache is then memory only). Each out holds 2048 chars. Pure.
int cache_paths(const char* setting, const char* game_dir, char* base, char* new_path, char* idx_path);

// At pipeline initialisation, before the keys file is opened, with the
// pipeline lock held: reads the files beside the configured path and creates
// the caches from them. ctx gives the device and its identity. Blocks for
// file reads and the driver's cache creation. Once per process it also adds
// the run-end save (vk_pipeline_save) to the exit work. A second call without
// cache_destroy does nothing.
void cache_load(VkCtx* ctx);
// The cache ids of a graphics pipeline, of a library of kind 0-3 (key bytes
// 316, 120, 16, 104 with the shader pointer of kinds 1 and 2 at byte 8) and of
// a compute pipeline with its split index. In the held form: low three bits
// 100. Pure apart from the shaders' SPIR-V hash.
uint64_t cache_id_gkey(const GKey* k);
uint64_t cache_id_lib(int kind, const void* key);
uint64_t cache_id_cs(const GfxShader* cs, uint32_t first);
// The cache to create the pipeline of this id with; VK_NULL_HANDLE before
// cache_load.
VkPipelineCache cache_for(uint64_t id);
// Fills ci as a creation-feedback record (no per-stage feedback) writing into
// fb, chained to next; returns ci for the create info's pNext.
const void* cache_feedback(VkPipelineCreationFeedbackCreateInfo* ci, VkPipelineCreationFeedback* fb,
                           const void* next);
// After a successful creation of the pipeline of id with cache used (the one
// cache_for answered) and the feedback the driver filled (NULL: none).
void cache_built(uint64_t id, VkPipelineCache used, const VkPipelineCreationFeedback* fb);
// Saves what changed: both files; or the new-pipelines file and index
// (save_delta) and the base file (save_base). Any thread; blocks on the save
// lock and the file writes. Nothing before cache_load or without a path.
void cache_save(void);
void cache_save_ex(int save_delta, int save_base);
// Destroys the three caches and forgets the ids and counters (pipeline
// shutdown, after the last creation); a later cache_load starts again.
void cache_destroy(void);
// The base file path, "" for a memory-only cache or before cache_load.
const char* cache_file_path(void);

// The autosave interval of a QELT_PIPE_AUTOSAVE_S value (NULL: unset) in ms,
// logging a value other than the default; 0 stops saving while running.
uint64_t autosave_interval_ms(const char* value);
// One round of the "pipe autosave" thread at now_ms (monotonic ms): the key
// flush every 2 s, the compaction once, the saves that are due.
void autosave_step(uint64_t now_ms, uint64_t interval_ms);

// What the cache state holds now (tests, diagnostics).
struct PipeCacheInfo {
    int loaded, incremental;
    VkPipelineCache cache, delta, delta_old;
    uint64_t ids_n, ids_saved;
    uint64_t dirty[3], dirty_saved[3];
    uint64_t fb_n[2], fb_hit[2];
    size_t base_loaded, base_written, new_loaded, new_written;
    uint64_t base_hash, new_hash;
};
void cache_info(PipeCacheInfo* out);
// The location tag of id: 0 base, 1 new pipelines, 2 merged; -1 when unknown.
int cache_tag(uint64_t id);


// ---- Pipeline globals, graphics pipelines and the pipeline table (vk_pipeline.cpp) ----
// One entry of the pipeline table, allocated with its key appended. Entries
// are added under the pipeline lock and live until vk_pipeline_shutdown.
struct Layout;
struct Pipe {
    Pipe* next;
    uint64_t hash;                // key_hash of the key
    VkPipeInfo info;
    VkPipeBinding* bindings;      // the entry's own copy (info.bindings points here)
    int building;                 // a background job builds the pipeline
    Job* job;
    const Layout* lay;
    VkPipeline fast;              // the fast-linked pipeline while the optimised one builds
    uint8_t fast_tried, gave_up;
    size_t key_size;
    uint8_t key[];
};

// Initialises the pipeline globals once: 0 when there is no Vulkan device,
// else 1. Any thread; the first call blocks for device creation.
int ensure_init(void);
// The table entry of a key, or NULL; and a new entry (NULL when memory runs
// out), at the head of its bucket. Both with the pipeline lock held.
Pipe* pipe_find(const void* key, size_t size, uint64_t h);
Pipe* pipe_add(const void* key, size_t size, uint64_t h, VkPipeline pipeline, const Layout* l,
               const VkPipeBinding* bindings, VkPipelineBindPoint bind_point, uint32_t vs_inputs);
// The graphics (or mesh) pipeline of a state and its key with layout l;
// fs_off is the fragment stage's binding offset in a single layout, else 0.
// Takes no lock but the vertex-output union table's; reads only the globals.
VkPipeline create_graphics(const VkPipeState* s, const GKey* k, const Layout* l, uint32_t fs_off);
// The module of n SPIR-V words after the module fix-ups, or NULL.
VkShaderModule make_module(const uint32_t* w, size_t n);
// Chains a required subgroup size (rs, the caller's) into st when its stage is
// pinned and the words use subgroup operations.
void pin_subgroup32(VkPipelineShaderStageCreateInfo* st, VkPipelineShaderStageRequiredSubgroupSizeCreateInfo* rs,
                    const uint32_t* w, size_t n);
// Converts the -1..1 depth of code (*words words; *owned when the caller
// owns it, freed on replacement) where the device cannot: 0 nothing to do,
// 1 converted, -1 not convertible (logged; no pipeline).
int depth_convert(int minus_w, const GfxShader* s, const uint32_t** code, size_t* words, uint32_t** owned);
// dcc when the device has VK_EXT_depth_clip_control, else NULL.
VkPipelineViewportDepthClipControlCreateInfoEXT* depth_clip_next(VkPipelineViewportDepthClipControlCreateInfoEXT* dcc);
// 1 when s->vs is a task or mesh shader; the binding offsets of a mesh
// pipeline's mesh and fragment stages.
int mesh_pipe(const VkPipeState* s);
void mesh_offsets(const VkPipeState* s, uint32_t* mesh_off, uint32_t* fs_off);
// Statistics and internal representations of a new pipeline (devices with
// executable properties only).
void log_stats(VkPipeline p, const VkPipeState* s);
// The file of one executable's internal representations: "build/isa/" +
// vertex and fragment key digits + the driver's executable name kept to
// [A-Za-z0-9_-] (at most 63 of them) + ".txt". Pure.
void isa_path(const char* vs_hex, const char* fs_hex, const char* exe, char* out, size_t cap);
// QELT_PIPE_STALL: sleeps in builds whose shader key starts with its prefix
// (graphics pipelines, shader libraries and compute pipelines alike).
void pipe_test_stall(const GfxShader* vs, const GfxShader* fs);
// Dynamic vertex input from QELT_VK_DYN_VERTEX (NULL: unset), the device's
// vendor id and API version and whether it has the extension: 1 on, 0 off
// with the reason in *why (NULL when it is only the missing extension). Pure.
int pipe_dyn_vi_rule(const char* setting, uint32_t vendor, uint32_t api, int has_ext, const char** why);
// The dynamic states of the decisions in g, in their fixed order; the count. Pure.
uint32_t pipe_dyn_list(const PipeGlobals* g, VkDynamicState* out);
// Tests: forgets the stall decided once from QELT_PIPE_STALL, so the next
// build decides it again (after vk_pipe_knobs_read).
void pipe_settings_reset(void);

// ---- Background building: queues, workers, compute pipelines (vk_pipe_async.cpp) ----
// Graphics pipelines missing at a draw are built by up to 4 "pipe worker"
// threads from two queues (normal, and low priority: prebuilds and lowered
// jobs); library jobs go first. Every queue, counter and Pipe field below is
// read and written under g_pipe.lock; work_cv, done_cv and g_async.idle are waited on
// with it; driver calls run with it released (but the compute build at the
// first dispatch, which holds it).
struct Lib;
// One queued or running graphics build.
struct Job {
    Job *next, *prev;             // the normal queue uses next only; the low queue both
    Pipe* p;                      // the entry it completes
    const Layout* l;
    uint32_t fs_off;              // for create_graphics
    uint8_t low;                  // 1 while low priority
    uint8_t prebuild;             // queued by the boot prewarm
    uint8_t demanded;             // a draw asked for it while it was low
    int worker;                   // the worker running it; -1 while queued
    VkPipeState s;
    GKey k;
};
// The graphics queues and the workers (one instance).
struct AsyncBuilds {
    int on;                       // background building on
    int threads;                  // workers started (at most 4)
    PlatThread* thread[4];
    uint8_t prio_low[4];          // worker i runs at lowered priority
    Job *head, *tail;             // the normal queue, first in first out
    Job *low, *low_tail;          // the low queue; workers take the front
    uint32_t inflight;            // jobs queued or running, both queues
    int low_running;              // workers running a job of the low queue
    PlatCond idle;                // broadcast when inflight falls to 0
};
extern AsyncBuilds g_async;
// The table key of a compute pipeline: the shader and its split index + 1
// (zero-filled, compared as 16 raw bytes).
struct CsKey {
    const GfxShader* cs;
    uint32_t compute;
    uint32_t pad;
};
static_assert(sizeof(CsKey) == 16, "compute entries are keyed by 16 bytes");
// One queued library build, run by lib_build.
struct LibJob {
    LibJob* next;
    Lib* b;                       // the library record; its job points back here while queued
    int kind;                     // 1 pre-rasterization library, 2 fragment-shader library
    Layout* l;
    VkPipeState s;
    GKey k;
};
// The library queue (one instance), guarded by the pipeline lock.
struct LibQueue {
    LibJob *head, *tail;          // appended at the tail; a job handed back goes to the front
    int idle;                     // workers blocked waiting for work
    int running;                  // library builds running on workers
    int on;                       // draws get their libraries built by the workers first
    int helpers;                  // "pipe lib" helper threads running
    uint64_t waits, queued, by_worker, stolen, timeouts;
};
extern LibQueue g_libq;
// Both pair with g_pipe.lock: work for the workers; a pipeline or library finished.
extern PlatCond work_cv, done_cv;

// The draw-time lookup: the pipeline of s. With the pipeline lock taken inside.
VkPipeline pipe_graphics(const VkPipeState* s, const VkPipeInfo** info, int async, int* pending, uint32_t wait_ms,
                         int low);
// The entry of a key not in the table (mode 0 built at once, 1 a normal job,
// 2 a prebuild job); NULL only when the table cannot take it. Lock held.
Pipe* pipe_miss(const VkPipeState* s, const GKey* k, uint64_t h, int mode, int* queued);
// Moves a queued normal job (not running, not low) to the front of the low
// queue. Lock held.
void job_lower(Job* j);
// Installs the build p (null: failed) of job j in its entry and counts it,
// the prebuild counts too; the caller wakes waiters and frees j. Lock held.
void job_install(Job* j, VkPipeline p);
// Queues the pre-rasterization and fragment-shader libraries of a draw that
// are missing and waits for them until deadline_ms (monotonic ms), starting
// up to 4 "pipe lib" helpers for jobs no worker took. Lock held (released
// while waiting).
void lib_wait(const VkPipeState* s, const GKey* k, const Layout* l, uint64_t deadline_ms);
// Body of a detached "pipe lib" thread: builds one LibJob (its argument).
void lib_helper(void* job);
// Body of worker thread index.
void pipe_worker(int index);
// The number of workers for cpus logical processors, total_mib of memory (0
// unknown) and the QELT_PIPE_WORKERS value (NULL: unset). Pure.
int pipe_worker_count(uint32_t cpus, uint64_t total_mib, const char* setting);
// At pipeline shutdown: drops queued low-priority and library jobs (their
// entries and libraries stop building), finishes the normal ones, waits for
// every running build and ends the workers. Takes the lock; blocks.
void workers_drain(void);
// The compute pipeline of cs (split index first) built if absent, the lock
// released around the driver call; 1 when it exists afterwards. Lock held.
int vk_pipeline_compute_warm(const GfxShader* cs, int first);
// The Vulkan creation of one compute pipeline with layout l (split index
// first: 0 none, else the specialization constant 32752 = first). Reads only
// the globals; takes no lock.
VkPipeline compute_create(const GfxShader* cs, const Layout* l, uint32_t first);
// The graphics build the workers and the prewarm call (create_graphics);
// tests put a build of their own here. Called with no lock held.
extern VkPipeline (*pipe_build_fn)(const VkPipeState* s, const GKey* k, const Layout* l, uint32_t fs_off);
// Monotonic nanoseconds now; milliseconds since t0.
uint64_t pipe_qpc(void);
double ms_since(uint64_t t0);

// ---- Graphics pipeline libraries (vk_pipe_lib.cpp) ------------------------------------
// Four libraries make one fast-linked pipeline, each keyed by only the state
// its part of the pipeline depends on. Keys are zero-filled before they are
// filled, hashed with key_hash and compared as raw bytes; the kind number
// leads every key and names the library in the cache identities. Shader
// pointers make the keys meaningful within one run only.
struct ViKey {                    // kind 0: vertex input interface
    uint32_t kind;
    uint32_t topo_class;
    uint32_t attr_fmt[32];        // all zero when vertex input is dynamic
    uint32_t attr_off[32];
    uint8_t attr_bind[32];
    uint8_t rate[17];
    uint8_t pad[3];
};
struct PrKey {                    // kind 1: pre-rasterization shaders
    uint32_t kind;
    uint32_t missing;             // output locations the vertex shader must add
    const GfxShader* vs;
    uint8_t clamp, poly_mode, minus_w, pad;
    GfxShaderIo fin[32];          // descriptions of the missing locations, others zero
};
struct FsKey {                    // kind 2: fragment shader
    uint32_t kind;
    uint8_t dsb, samples, a2c, alpha_func;
    const GfxShader* fs;
};
struct FoKey {                    // kind 3: fragment output interface
    uint32_t kind;
    uint8_t n_color, samples, a2c, logic_op, blend_en;
    uint8_t pad[3];
    uint32_t color[8];
    uint32_t depth, stencil, wmask;
    uint8_t blend[8][6];
};
static_assert(sizeof(ViKey) == 316 && sizeof(PrKey) == 120 && sizeof(FsKey) == 16 && sizeof(FoKey) == 104,
              "library keys are hashed into cache identities");
static_assert(offsetof(ViKey, attr_fmt) == 8 && offsetof(ViKey, attr_off) == 136 && offsetof(ViKey, attr_bind) == 264 &&
              offsetof(ViKey, rate) == 296 && offsetof(PrKey, vs) == 8 && offsetof(PrKey, clamp) == 16 &&
              offsetof(PrKey, fin) == 20 && offsetof(FsKey, dsb) == 4 && offsetof(FsKey, fs) == 8 &&
              offsetof(FoKey, n_color) == 4 && offsetof(FoKey, color) == 12 && offsetof(FoKey, depth) == 44 &&
              offsetof(FoKey, wmask) == 52 && offsetof(FoKey, blend) == 56,
              "library key field offsets are hashed into cache identities");

// One library, allocated with its key appended. A record goes from building
// to built (pipe set) or failed (pipe null) once and lives until
// libs_destroy (or lib_drop, which only the pairs prewarm uses).
struct Lib {
    Lib* next;                    // next in its bucket
    uint64_t hash;                // key_hash of the key
    VkPipeline pipe;              // null while building or after a failed build
    uint32_t size;                // key bytes
    uint8_t building;             // 1 from creation until the build ended
    uint8_t pad[3];
    LibJob* job;                  // its queued build job, while queued
    uint8_t key[];
};

// All with the pipeline lock held; those that build release it around the
// driver call and take it again. Waiters sleep on done_cv, which every
// finished build broadcasts.
// The four keys of a state and its key.
void lib_keys(const VkPipeState* s, const GKey* k, ViKey* vi, PrKey* pr, FsKey* fs, FoKey* fo);
// The record of a key, or NULL; a new record marked building at the head of
// its bucket (NULL when memory runs out).
Lib* lib_find(uint64_t h, const void* key, uint32_t size);
Lib* lib_new(uint64_t h, const void* key, uint32_t size);
// The half layout of a stage-independent pair (h 0 vertex, 1 fragment),
// made once and kept in l; null on failure.
VkPipelineLayout half_layout(Layout* l, int h);
// Builds one library of kind 0-3 with the given pipeline layout (kinds 1, 2)
// from the state and its key; null on failure. Takes no lock.
VkPipeline lib_create(int kind, const VkPipeState* s, const GKey* k, VkPipelineLayout layout, const void* key);
// Builds the library of record b and publishes the result (building cleared,
// done_cv broadcast); the lock is released around the driver call.
VkPipeline lib_build(Lib* b, int kind, const VkPipeState* s, const GKey* k, const Layout* l);
// The library of a key: found (null for a failed one), waited for, taken over
// from the queue or built here. With build 0 (or a missing half layout for
// kinds 1 and 2) a library that is not ready sets *miss and gives null.
VkPipeline lib_get(int kind, const VkPipeState* s, const GKey* k, const Layout* l, const void* key, uint32_t size,
                   int build, int* miss);
// The fast-linked pipeline of a state, or NULL. *final is 0 only when a
// shader library was not ready and build was 0 (the draw may try again).
// With build 0 the link runs under the lock.
VkPipeline gpl_link(const VkPipeState* s, const GKey* k, const Layout* l, int build, int* final);
// The record's queued job, unlinked from the library queue and detached
// (NULL when none); the same, built here and freed; the record unlinked from
// its bucket and freed, waiters woken (b must not be used afterwards).
LibJob* lib_take(Lib* b);
void lib_steal(Lib* b);
void lib_drop(Lib* b);
// Destroys every library pipeline and record (pipeline shutdown).
void libs_destroy(void);
// Tests: forgets the once-per-run messages.
void libs_reset_logs(void);

// ---- Pipeline pairs prewarm and the stuck list (vk_pipe_pairs.cpp) ------------------
// "pipeline-pairs.bin" lists every vertex/fragment shader pair and compute
// shader of the game; the prewarm builds their shader libraries and compute
// pipelines before the game starts. Compute programs whose build hung are
// kept per GPU key in the ".stuck" file beside it and left to their dispatch.
struct PairsHeader {
    char magic[8];                // "QEL_PAIR"
    uint32_t version;             // 3
    uint32_t count;               // records; the file is exactly 16 + 68 x count bytes
};
struct PairRec {
    uint8_t vs[32];               // vertex (or compute, flag bit 1) shader id; zero: none
    uint8_t fs[32];               // fragment shader id; zero: none
    uint32_t flags;               // bit 0 alpha-tested, bit 1 compute record
};
static_assert(sizeof(PairsHeader) == 16 && sizeof(PairRec) == 68 && offsetof(PairRec, flags) == 64,
              "the pairs file is a file format");

// Called by the boot prewarm with the device ready, on its thread; blocks
// until the builds are done or the wait gave up (at most the stall limit past
// the last progress). Takes the pipeline lock itself.
void pairs_prewarm(void);
// The same for the pairs file at path with the GPU key gpu_key of the stuck
// list ("" or NULL: none, nothing is written); tests call it directly.
void pairs_prewarm_at(const char* path, const char* gpu_key);
// At the end of the boot prewarm: releases the preloaded shaders' SPIR-V when
// the pairs prewarm ended normally. Any thread.
void pairs_release(void);
// A library build or compute warm-up came back from the driver: a pairs
// worker after a give-up returns to normal priority. Any thread, any locks.
void pairs_build_returned(void);
// The pairs file of a cache base path ("" or NULL: memory only) and the game
// folder: beside the pipeline-keys file, else in the game folder. Pure.
void pairs_path_of(const char* cache_path, const char* game_dir, char* out, size_t cap);
// The compute warm-up the workers call (vk_pipeline_compute_warm); tests
// replace it. Called with the pipeline lock held.
extern int (*pairs_cs_warm)(const GfxShader* cs, int first);
// Jobs of the last prewarm not finished or skipped yet plus its workers
// still running (detached ones after a give-up drain the rest); tests wait
// for 0. Any thread.
size_t pairs_busy(void);

// The stuck list (one instance). stuck_load reads the ".stuck" file beside
// the pairs file for this GPU key (empty: none; nothing is written then);
// stuck_has / stuck_add look up and add (key, split); stuck_write writes the
// whole list atomically. Called by the prewarm's thread only.
void stuck_load(const char* pairs_path);
void stuck_load_key(const char* pairs_path, const char* gpu_key);
int stuck_has(const uint8_t key[32], uint32_t first);
void stuck_add(const uint8_t key[32], uint32_t first);
void stuck_write(void);
int stuck_count(void);

// ---- Pipeline layouts (vk_pipe_layout.cpp) ------------------------------------------
// The bindings being collected for one layout (b and pb parallel).
struct Bindings {
    uint32_t n;
    VkShaderStageFlags pc_stages;
    int bl;
    VkDescriptorSetLayoutBinding b[128];
    VkPipeBinding pb[128];
};
// One shared pipeline layout, allocated with its bindings appended; lives
// until vk_pipeline_shutdown.
struct Layout {
    Layout* next;
    uint64_t hash;
    VkDescriptorSetLayout set;
    VkPipelineLayout layout;
    int push;
    VkShaderStageFlags pc_stages;
    int bl;
    uint32_t n;                   // bindings in b (both sets of a pair)
    VkDescriptorSetLayout set1;   // set 1 of a stage-independent pair, else null
    int push1;
    uint32_t n0;                  // bindings of set 0 in a pair
    VkPipelineLayout half[2];     // made on demand by the libraries
    VkDescriptorUpdateTemplate tpl[2];
    uint8_t row[128];
    VkPipeBinding* pb;            // the n binding records (after b)
    VkDescriptorSetLayoutBinding b[];
};

// 1 + the highest binding the shader's resources occupy (at least 1). Pure.
uint32_t binding_span(const GfxShader* s);
// Adds the shader's resources at offset off; 0 when they do not fit.
int add_stage(Bindings* B, const GfxShader* s, uint32_t off);
// The shared single layout of B (sorted here), made if needed; NULL on failure.
Layout* layout_get(Bindings* B);
// The shared stage-independent layout of vertex bindings B and fragment
// bindings F (appended to B); NULL on failure.
Layout* layout_pair(Bindings* B, Bindings* F);
// 1 when l holds every binding the state's shaders use, else 0 with a reason.
int layout_covers(const VkPipeState* s, const Layout* l, uint32_t fs_off, char* why, size_t cap);
// The first binding the shader uses that is not among the n bindings b at
// offset off (binding 0 stays 0), or -1.
int module_binding_missing(const GfxShader* s, const VkDescriptorSetLayoutBinding* b, uint32_t n, uint32_t off);
// Sorts B by binding and continues *h over it: the descriptors outside rows,
// or -1 for a repeated binding.
int bindings_sort(Bindings* B, uint64_t* h);
VkDescriptorUpdateTemplate make_tpl(const VkDescriptorSetLayoutBinding* b, const uint8_t* rows, uint32_t n,
                                    VkDescriptorSetLayout set, int push, VkPipelineLayout pl, uint32_t set_no);
// The union of vs's outputs with the inputs of every fragment shader seen
// with it (io: 32 entries); takes the union table's lock.
uint32_t vs_outs(const GfxShader* vs, const GfxShader* fs, GfxShaderIo* io);
// The outputs the vertex shader of s must add in a stage-independent
// pipeline, described in fin (32 entries).
uint32_t vs_union_missing(const VkPipeState* s, GfxShaderIo* fin);
// Destroys every layout (shutdown, lock held) and empties the union table
// (tests and shutdown).
void layouts_destroy(void);
void vs_outs_reset(void);

// ---- Pipeline-keys file and boot prewarm (vk_pipe_keys.cpp) -------------------------
// pipeline-keys.bin beside the pipeline cache: a 16-byte header, then one
// 432-byte record per distinct pipeline state built for a draw, appended as
// they are built. Lock order: g_keys.io, then the pipeline lock.
struct KeysHeader {
    char magic[8];                // "QEL_PKEY"
    uint32_t version;             // 5
    uint32_t rec_size;            // 432
};
static_assert(sizeof(KeysHeader) == 16, "KeysHeader is a file format");
struct KeyRec {
    uint8_t vs[32];               // input id of the vertex shader
    uint8_t fs[32];               // of the fragment shader; zero without one
    uint32_t has_fs;
    uint32_t pad;
    VkPipeState s;                // the state with vs, fs, prim_restart, mesh and the gaps zeroed
};
static_assert(sizeof(KeyRec) == 432, "KeyRec is a file format");
static_assert(offsetof(KeyRec, fs) == 32 && offsetof(KeyRec, has_fs) == 64 && offsetof(KeyRec, s) == 72,
              "KeyRec field offsets are a file format");
// The keys file state (one instance). Everything but path and header_ok's
// file work is under the pipeline lock.
struct KeyFile {
    char path[2048];              // "" while recording is off
    int header_ok;                // the file holds a valid header and whole records: append
    uint64_t* seen;               // record hashes known this run (0 = empty slot)
    uint32_t seen_cap, seen_n;
    KeyRec* pend;                 // records waiting to be written
    uint32_t pend_n, pend_cap;
    KeyRec* file;                 // records read at start, until the prewarm queued them
    size_t file_n;
    PlatMutex io;                 // serialises writes of the file
    int loading;                  // the boot prewarm is queueing its jobs
    int warm;                     // a boot prewarm has begun
    uint32_t left, built, failed, promoted;
    double t0;                    // ms of the monotonic clock when the prewarm's shaders were loaded
};
extern KeyFile g_keys;
// Opens the keys file (pipeline initialisation, lock held, after the cache
// was loaded): reads its records for the prewarm. Blocks for the read.
void keys_open(void);
// Records the state of a pipeline just built for a draw. Lock held.
void keys_note(const VkPipeState* s);
// Adds a record hash: 1 when it was new (also when the set cannot grow), 0
// when known. Lock held.
int seen_add(uint64_t h);
// Writes the pending records (appended and synced, or a fresh file when the
// one on disk is foreign or torn). Takes g_keys.io, then the lock briefly; blocks
// for the write.
void keys_flush(void);
// After initialisation released the lock: frees the records read when no
// boot prewarm takes them. Takes the lock.
void prebuild_start(void);
// Body of a "pipe prewarm" builder thread.
void warm_builder(void* arg);
// Byte-wise order of two 32-byte shader ids.
int id_cmp(const void* a, const void* b);
// The record of a state (its shaders' input ids; pointer fields, prim_restart
// and the alignment gap zeroed); 0 for a mesh pipeline or a specialised
// variant. Pure but for the shaders' accessors.
int key_rec(const VkPipeState* s, KeyRec* r);
// 1 when a record read from the file may reach the driver with these limits:
// its colour and depth formats map, its sample count is one the device
// renders with, and its vertex attributes name streams 0-15 within the
// device's attribute offset and binding stride. Pure.
int key_rec_ok(const KeyRec* r, const VkPhysicalDeviceLimits* lim);
// The GPU identity line of the crash marker for the device's properties. Pure.
void marker_identity(const VkPhysicalDeviceProperties* p, char* out, size_t cap);
// What a marker's text says for the identity line and version of this run:
// -1 start afresh (N = 1), else the recorded death count (>= 1) with the
// recorded version in ver ("" when none). Pure.
int marker_parse(const char* text, size_t n, const char* ident, char* ver, size_t ver_cap);
// Logical processors the prewarm sizes its builders by; tests bound it.
extern uint32_t (*prewarm_cpus)(void);
// Tests: forgets the keys state (records, seen set, counters, path).
void keys_reset(void);

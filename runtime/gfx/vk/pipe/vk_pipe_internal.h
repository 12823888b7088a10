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

#include <vulkan/vulkan.h>

#include "gfx/vk/device/vk.h"

// The device decisions a pipeline key depends on, taken once when the
// pipeline code is initialised and read without a lock afterwards (the rest
// of the pipeline globals join them with pipeline creation). All 0 until then:
// nothing dynamic beyond the fixed list, none of the optional features.
struct PipeGlobals {
    int indep;                    // stage-independent layouts
    int dyn_vi, dyn_clamp, dyn_poly, dyn_blend_en, dyn_blend_eq, dyn_wmask, dyn_a2c;
    int f_logic_op, f_depth_clamp, f_fill_non_solid, f_dual_src;
    // The commands of the dynamic states above, resolved where they are on.
    PFN_vkCmdSetVertexInputEXT set_vi;
    PFN_vkCmdSetDepthClampEnableEXT set_clamp;
    PFN_vkCmdSetPolygonModeEXT set_poly;
    PFN_vkCmdSetColorBlendEnableEXT set_blend_en;
    PFN_vkCmdSetColorBlendEquationEXT set_blend_eq;
    PFN_vkCmdSetColorWriteMaskEXT set_wmask;
    PFN_vkCmdSetAlphaToCoverageEnableEXT set_a2c;
};
extern PipeGlobals P;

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

// Fills k from s with the device decisions of P. Any thread once P is set.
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
// Initialises the pipeline globals once: 0 when there is no Vulkan device.
// Until pipeline creation lands, the pipeline code counts as initialised
// whenever a Vulkan context exists (with the decisions P holds).
int ensure_init(void) __attribute__((weak));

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

// Not built yet: the pipeline-keys file's flush, and the run-end save of
// pipeline creation (the exit work then flushes the keys and saves the files).
void keys_flush(void) __attribute__((weak));
void vk_pipeline_save(void) __attribute__((weak));

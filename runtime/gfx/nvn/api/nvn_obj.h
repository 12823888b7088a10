// The NVN layer's host records, written at the start of the game's NVN object
// storage (each begins with a 32-bit magic word that finalisation sets to 0),
// the packed render-state encodings, and the NVN layer's host-side services.
//
// The layouts are an interface: the op stream copies records by value, the
// back ends and the replay decode them, and every record must fit the bytes
// the game reserves for its NVN type (checked below).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"

// ---- device -------------------------------------------------------------------------
constexpr uint32_t NVN_MAGIC_DEV = 0x00564544;   // "DEV"
constexpr uint32_t NVN_MAGIC_POOL = 0x4C4F4F50;  // "POOL"
constexpr uint32_t NVN_MAGIC_BUF = 0x00465542;   // "BUF"
constexpr uint32_t NVN_MAGIC_TEX = 0x00584554;   // "TEX"
constexpr uint32_t NVN_MAGIC_SMP = 0x00504d53;   // "SMP"
constexpr uint32_t NVN_MAGIC_PROG = 0x474f5250;  // "PROG"

struct dev_builder_t {
    uint32_t flags;
};

struct dev_t_ {
    uint32_t magic;
    uint32_t flags;
    uint32_t origin;      // 0 lower left (GL); non-zero upper left
    uint32_t depth_mode;  // 0 near is -w (GL); non-zero near is 0
    void* dbg_cb;
    void* dbg_data;
};

// ---- memory pools ---------------------------------------------------------------------
enum : uint32_t {
    NVN_POOL_CPU_NO_ACCESS = 0x1,
    NVN_POOL_CPU_UNCACHED = 0x2,
    NVN_POOL_CPU_CACHED = 0x4,
    NVN_POOL_GPU_NO_ACCESS = 0x8,
    NVN_POOL_PHYSICAL = 0x100,
    NVN_POOL_VIRTUAL = 0x200,
};

// The GPU-only window of CPU-no-access pools: no CPU memory lies behind it.
constexpr uint64_t NVN_GPU_WINDOW_LO = 0x8000000000ull;
constexpr uint64_t NVN_GPU_WINDOW_HI = 0x9000000000ull;
inline bool nvn_in_gpu_window(uint64_t a) { return (a >> 36) == 8; }

struct pool_builder_t {
    void* device;
    uint8_t* storage;
    uint64_t size;
    uint32_t flags;
};

struct pool_t {
    uint32_t magic;
    uint32_t flags;
    uint8_t* mem;       // guest GPU address: the game's storage, a window address or own storage
    uint64_t size;
    uint8_t* game_mem;  // the game's storage as given
    uint8_t* host;      // not set by the NVN layer
    uint64_t span;      // bytes of the GPU-only window held
};

// ---- textures ------------------------------------------------------------------------
struct tex_builder_t {
    void* dev;
    nvn_texdesc d;
    pool_t* pool;
    int64_t off;
    uint8_t has_layout;
    uint8_t layout[8];
    uint8_t stencil;
    const void* pkg_data;
};

struct tex_t {
    uint32_t magic;
    nvn_texdesc d;
    uint8_t has_layout;
    uint8_t layout[8];
    uint8_t stencil;
    nvn_texlayout L;
    uint8_t* mem;
    pool_t* pool;
    int64_t off;
    uint64_t serial;  // 0: no live texture recorded here
};

// A texture view. The two pad bytes are explicit and zero so that equal views
// compare equal byte for byte.
struct view_t {
    uint8_t set_levels : 1;
    uint8_t set_layers : 1;
    uint8_t set_format : 1;
    uint8_t set_target : 1;
    uint8_t set_swizzle : 1;
    uint8_t set_dsmode : 1;
    uint8_t dsmode : 2;  // 0 depth, 1 stencil
    uint8_t base_level;
    uint8_t nlevels;
    uint8_t target;
    uint16_t min_layer;
    uint16_t nlayers;
    uint16_t format;
    uint8_t swz[4];
    uint8_t pad[2];
};

// A texture pool or sampler pool.
struct dpool_t {
    const pool_t* pool;
    int64_t off;
    int32_t n;
};

// ---- samplers ------------------------------------------------------------------------
struct samp_par {
    uint8_t minf, magf;
    uint8_t ws, wt, wr;
    uint8_t cmp_mode, cmp_func;
    uint8_t reduction;
    float lod_min, lod_max, lod_bias;
    float aniso;
    float border[4];
    float lod_snap;
};

struct samp_builder_t {
    void* dev;
    samp_par p;
};

struct samp_t {
    uint32_t magic;
    samp_par p;
};

// ---- programs ------------------------------------------------------------------------
struct NVNshaderData {
    uint64_t data;        // GPU (and host) address of the stage's code
    const void* control;  // the stage's control block
};

struct shader_data_ext {
    uint64_t data;
    const void* control;
    uint64_t reserved;  // must be 0
};

struct prog_t {
    uint32_t magic;
    uint32_t nstage;
    NVNshaderData sd[6];
    uint64_t serial;  // 0 = no shaders
};

// ---- render state encodings ------------------------------------------------------------
typedef uint64_t blend_st;   // target 0-2, src_rgb 3-9, dst_rgb 10-16, src_a 17-23, dst_a 24-30, eq_rgb 31-33, eq_a 34-36
typedef uint32_t color_st;   // blend_en 0-7, logic_op 8-11, alpha_func 12-15
struct chmask_st {
    uint32_t mask;           // 4 bits per target, r g b a from the low bit
};
struct ms_st {
    uint8_t enable, samples, a2c, a2c_dither, raster_samples, cov_mod, cov2color_en, cov2color_out, sl_en, sl_grid;
};
typedef uint32_t poly_st;    // cull 0-1, front 2, mode 3-4, offset_en 5-7
typedef uint64_t ds_st;      // dt 0, dw 1, df 2-5, st 6, sf_f 7-10, sf_b 11-14, ops from 15 (4 bits each)
typedef uint32_t va_st;      // fmt 0-7, offset 8-26, stream 27-31
struct vs_st {
    uint32_t stride, divisor;
};

constexpr blend_st NVN_BLEND_DEFAULT = 0x481040410ull;
constexpr color_st NVN_COLOR_DEFAULT = 0x8300;
constexpr poly_st NVN_POLY_DEFAULT = 0x14;
constexpr ds_st NVN_DS_DEFAULT = 0x88888c40aull;

// ---- the storage the game reserves, and the records' layouts ----------------------------
static_assert(sizeof(dev_builder_t) <= 64);
static_assert(sizeof(dev_t_) == 32 && sizeof(dev_t_) <= 12288);
static_assert(sizeof(pool_builder_t) <= 64);
static_assert(sizeof(pool_t) == 48 && sizeof(pool_t) <= 256);
static_assert(offsetof(pool_t, mem) == 8 && offsetof(pool_t, span) == 40);
static_assert(sizeof(dpool_t) == 24 && sizeof(dpool_t) <= 32);
static_assert(sizeof(tex_builder_t) <= 128);
static_assert(sizeof(tex_t) == 128, "tex_t fills NVNtexture exactly");
static_assert(offsetof(tex_t, d) == 4 && offsetof(tex_t, L) == 56 && offsetof(tex_t, serial) == 120);
static_assert(sizeof(view_t) == 16, "view_t is NVNtextureView");
static_assert(offsetof(view_t, min_layer) == 4 && offsetof(view_t, format) == 8 && offsetof(view_t, swz) == 10);
static_assert(sizeof(samp_par) == 44);
static_assert(offsetof(samp_par, lod_min) == 8 && offsetof(samp_par, border) == 24 && offsetof(samp_par, lod_snap) == 40);
static_assert(sizeof(samp_builder_t) <= 96);
static_assert(sizeof(samp_t) == 48 && sizeof(samp_t) <= 48);
static_assert(sizeof(prog_t) == 112 && sizeof(prog_t) <= 192);
static_assert(sizeof(color_st) <= 4 && sizeof(chmask_st) <= 4 && sizeof(blend_st) <= 8);
static_assert(sizeof(ms_st) == 10 && sizeof(ms_st) <= 24);
static_assert(sizeof(poly_st) <= 4 && sizeof(ds_st) <= 8 && sizeof(va_st) <= 4 && sizeof(vs_st) <= 8);

// ---- host-side services of the NVN layer -------------------------------------------------
// Depth mode of the last nvnDeviceSetDepthMode: 1 while near is -w. Read by the replay threads.
int nvn_depth_minus_w(void);
void nvn_depth_minus_w_set(int on);
// The next serial number of textures and programs (1, 2, ...), atomically.
uint64_t nvn_new_serial(void);

struct pidx;
// The memory pool whose range holds [addr, addr + len), or null (pool_lock shared).
pool_t* nvn_pool_find(uint64_t addr, uint64_t len);
// The host wrote guest memory [addr, addr + size) that the GPU may read.
void nvn_guest_written(uint64_t addr, uint64_t size);
// Finalises a live pool (also used when a live pool is initialised again).
void pool_finalize(pool_t* p);
void nvn_pool_reinit_stats(uint64_t* n, uint64_t* bytes);
// Copies the flush statistics [pool, buffer][cached, uncached, other][calls, bytes]
// to out and zeroes them.
void nvn_flush_stats(uint64_t out[2][3][2]);
// The GPU-memory layer's flush hook for mapped pool ranges (absent until that
// layer is built).
void nvn_pool_flushed(pool_t* p, uint64_t off, uint64_t size) __attribute__((weak));

// Copies the live tex_t recorded for storage address mem; 0 when none.
int nvn_tex_live_at(const uint8_t* mem, tex_t* out);
// Drops t from the live table (only its own entry) and tells the back end.
void tex_release(const tex_t* t);
// Byte offset of a view inside a texture's storage.
uint64_t nvn_tex_view_offset(const tex_t* t, const view_t* v);

// Program stages: stage number, code length and the 32-byte program key.
int nvn_prog_set_shaders(prog_t* p, int n, const NVNshaderData* sd);
int nvn2_program_stage(const void* control, const void* code);
uint32_t nvn2_program_length(const void* control, const void* code);
void nvn2_program_key(const void* control, const void* code, uint8_t key[32]);

// ---- recording copies, submission, syncs and queues -------------------------------------
constexpr uint32_t NVN_MAGIC_QUEUE = 0x55455551;  // "QUEU"
constexpr uint32_t NVN_MAGIC_SYNC = 0x434E5953;   // "SYNC"
constexpr uint32_t NVN_MAGIC_EVENT = 0x544E5645;  // "EVNT"

struct queue_t {
    uint32_t magic;
    void* dev;
    uint64_t submits;
};
struct sync_t {
    uint32_t magic;
    uint32_t fenced;  // non-zero once fenced
    uint64_t fence;
};
struct ev_t {
    uint32_t magic;
    volatile uint32_t* val;
};
struct queue_builder_t {
    void* dev;
    uint32_t flags;
    uint64_t cmd_size, compute_size, ctl_size, flush_threshold;
    void* mem;
    uint64_t mem_size;
};
struct event_builder_t {
    void* pool;
    uint64_t offset;
};
static_assert(sizeof(sync_t) == 16 && sizeof(ev_t) == 16 && sizeof(queue_t) == 24);

// The host record filling the game's 160-byte NVNcommandBuffer.
constexpr uint32_t NVN_MAGIC_CMDB = 0x42444D43;  // "CMDB"
struct cmd_t {
    uint32_t magic;
    uint32_t recording;
    uint8_t* cur;
    uint64_t guest_flags;
    uint8_t* end;
    uint64_t inline_cur;
    uint64_t inline_end;
    uint64_t cb;
    uint64_t cb_data;
    void* dev;
    uint8_t* seg;
    uint64_t ctl;
    uint64_t ctl_size;
    uint64_t game_size;
    uint64_t cmd_base;
    uint64_t ctl_used;
    uint64_t hw_used;
    uint64_t last_rec;
    uint64_t hw_start;
    uint32_t* def_offs;
    uint32_t def_n, def_cap;
};
static_assert(sizeof(cmd_t) == 160, "cmd_t fills NVNcommandBuffer exactly");

// ---- windows ----------------------------------------------------------------------------
constexpr uint32_t NVN_MAGIC_WIND = 0x444e4957;  // "WIND"

// In the game's NVNwindowBuilder.
struct win_builder_t {
    void* dev;
    void* native;  // the game's native window handle, only stored
    int32_t ntex;
    int32_t interval;
    int32_t active;  // 0 = all
    void* tex[4];    // NVNtexture*
};

// In the game's NVNwindow.
struct win_t {
    uint32_t magic;
    void* native;
    int32_t ntex;
    int32_t interval;
    int32_t next;    // acquisitions so far
    int32_t active;  // 2 .. ntex
    int32_t crop[4];
    void* tex[4];    // NVNtexture*, each holding a tex_t
    uint64_t presents;
    uint64_t avail[4];   // per image: not acquired again before this monotonic ns; 0 = at once
    uint64_t pace;       // display slot of the last present; 0 before the first
    uint64_t ticket[4];  // per image: `presents` at its last present
};
static_assert(sizeof(win_builder_t) <= 64 && sizeof(win_t) <= 384);

// The submit number: raised once per prepared submission. Recording copies
// are kept until the replayed count (nvn_replayed_submits, same units) has
// passed the last submission that used them.
uint64_t nvn_submit_count(void);
// The highest submission a synchronous back end has finished (raised after its
// submit returns); the replayed count of back ends that replay on the caller.
uint64_t nvn_sync_replayed(void);
// The replayed count the NVN layer frees recording copies by: the back end's
// replayed_submits (or nvn_sync_replayed for a synchronous back end), clamped
// below the first submission not handed over yet (inside submit, or held and
// not filled), whatever the back end reports.
uint64_t nvn_replayed_submits(void);
// The bytes of a copy or stream from its prefix, unchecked.
uint64_t nvn_copy_size(uint64_t handle);
int nvn_handle_live(uint64_t handle);
uint64_t nvn_handle_bytes(uint64_t handle);
// A merged op stream of the queue ordering: room for n bytes of ops; commit
// frames it and files it to be freed once the replay has passed it.
uint8_t* nvn_stream_alloc(size_t n);
uint64_t nvn_stream_commit(uint8_t* ops, size_t n);
void nvn_copy_explain(uint64_t addr);
int nvn_cmd_census(char* out, int cap);
// Draw call stacks: the control FIFO's "drawstacks N" (any thread) collects
// the guest call stacks of the next N frames' draws and logs them after.
void nvn_dstk_request(int frames);

// Submission preparation.
void nvn_submit_prepare(const uint64_t* handles, int n);
void nvn_submit_prepare_async(const uint64_t* handles, uint64_t* out, int n);
int nvn_report_at_submit(void);

// Guest ranges a submission writes.
void nvn_progw_present(uint64_t serial, uint32_t stages);
void nvn_progw_stage(uint64_t serial, int stage, uint64_t bits);
NvnSubw* nvn_subw_new(NvnSubwSink sink, void* u);
void nvn_subw_walk_begin(NvnSubw* w);
void nvn_subw_walk_op(NvnSubw* w, uint32_t op, const void* payload);
int nvn_subw_walk_unknown(const NvnSubw* w);
int nvn_subw_on(void);
void nvn_subw_begin(void);
void nvn_subw_op(uint32_t op, const void* payload);
void nvn_subw_commit(uint64_t fence);
extern uint32_t nvn_subw_align;

// Fences and events.
uint64_t nvn_fence_last(void);
void nvn_present_fence_note(void);
void nvn_sync_wait_window(void);

// Queue ordering by event waits.
int nvn_qorder_submit(void* queue, uint64_t* handles, int n, void** fe);
void nvn_qorder_attach(void* fe, void* slot);
// The submit number of the oldest held submission whose slot is not filled
// yet, 0 when none.
uint64_t nvn_qorder_held_floor(void);
int gfx_held_force(void);
void nvn_event_cpu_signal(volatile uint32_t* val);
uint64_t nvn_qorder_views(int views);

// ---- sparse textures ---------------------------------------------------------------
// The levels of a sparse texture held in whole 64 KiB tiles, and the tile's
// extent in texels (width x height x depth).
struct sparse_layout {
    int32_t levels, width, height, depth;
};
// The sparse tile layout of a description; unknown formats, multisampled and
// blocks above 16 bytes end the run. Pure; any thread.
void nvn_sparse_tile_layout(const nvn_texdesc* d, sparse_layout* out);


// Private to the NVN layer's folders.
#pragma once

#include <stdint.h>

#include <atomic>

#include "core/kernel/kernel.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"

// The device limit of a property for a game version number (fatal above 169).
int nvn_device_info(int version, uint32_t prop);

// Gives up the guest thread's virtual core for the scope (back-end calls may block).
struct NvnCoreAway {
    int away;
    NvnCoreAway() : away(kern_core_away()) {}
    ~NvnCoreAway() { kern_core_back(&away); }
};

// ==== command recording, submission, syncs and queues ===================================
struct tex_t;
struct view_t;

// The 64 bytes in front of every block of the block store: a recording
// segment, a recording copy (its BEGIN follows the prefix), a clone or a stream.
struct copy_prefix {
    uint64_t magic;  // "CMDCOPY" while the copy is live
    uint64_t bytes;
    uint64_t made_at;
    uint64_t used_at;
    uint64_t deferred;  // 0 unknown, 1 resolving rewrites nothing, 2 it rewrites ops
    uint64_t cap;       // usable capacity of a large block, else 0
    uint32_t* def_offs;
    uint32_t def_n, def_valid;
};
static_assert(sizeof(copy_prefix) == 64);
inline copy_prefix* nvn_prefix_of(uint64_t handle) { return (copy_prefix*)handle - 1; }

// Block store.
copy_prefix* block_get(uint64_t n);
void block_put(copy_prefix* pf);
uint8_t* cmd_seg_resize(uint8_t* seg, uint64_t used, uint64_t cap, uint64_t* got);
void cmd_seg_free(uint8_t* seg);
// Recording copies.
int cmd_copy_takes(uint64_t n);
uint64_t cmd_copy_take(uint8_t* seg, uint64_t n);
uint64_t cmd_copy_flatten(const uint8_t* seg, uint64_t n);
void cmd_copy_set_def_offs(uint64_t handle, const uint32_t* offs, uint32_t n);
const uint32_t* cmd_copy_def_list(uint64_t handle, uint32_t* n);
void cmd_copy_set_deferred(uint64_t handle, int rewrote);
void cmd_copy_add(int by_command, uint64_t lo, uint64_t hi, uint64_t handle);
void cmd_copies_release(int by_command, uint64_t lo, uint64_t hi);
uint64_t cmd_copy_touch(uint64_t handle, uint64_t now, const char* what);
void cmd_copies_claim_async(const uint64_t* handles, uint64_t* out, int n, uint64_t now);
uint64_t cmd_submit_next(void);
// The submission whose number cmd_submit_next took has been handed to the
// back end (submit returned, or it is held with its floor set).
void cmd_submit_handed(void);
// Live copies and zombies (tests and the census).
void nvn_copy_counts(uint64_t* live, uint64_t* zombies, uint64_t* clones);

// Raised after a synchronous back end's submit returned (submit lock held).
void nvn_sync_replayed_note(uint64_t now);

// Recording into a command buffer. cmd_rec appends an op and returns its
// cleared payload; the recorder lists deferred ops itself (cmd_def_add).
void* cmd_rec(cmd_t* c, uint32_t op, uint64_t payload);
void cmd_reserve_slow(cmd_t* c, uint64_t need);
void cmd_def_grow(cmd_t* c, uint32_t need);
inline void cmd_def_add(cmd_t* c, const void* hdr)
{
    if (c->def_n == c->def_cap)
        cmd_def_grow(c, c->def_n + 1);
    c->def_offs[c->def_n++] = (uint32_t)((const uint8_t*)hdr - c->seg);
}
// Replaces the charge of the op just appended by a fixed figure.
inline void cmd_charge(cmd_t* c, uint64_t figure)
{
    c->hw_used += figure - c->last_rec;
    c->last_rec = figure;
}
const tex_t* cmd_tex_pin(const void* texture);
void cmd_copy_view(view_t* dst, uint8_t* has, const void* game_view);
uint64_t cmd_pin_count(void);

// Per-submission results of the preparation (one preparation at a time: the
// submit lock of the queue serialises them).
struct NvnEarlyDst {
    uint64_t addr, size;
    int32_t kind, pad;
};
constexpr int NVN_SUB_EVENTS = 64, NVN_SUB_EVOPS = 256, NVN_SUB_DST = 4096;
extern uint32_t nvn_sub_waits, nvn_sub_events, nvn_sub_reports, nvn_sub_sp_reports;
extern volatile uint32_t* nvn_sub_event_val[NVN_SUB_EVENTS];
extern const void* nvn_sub_evop[NVN_SUB_EVOPS];
extern int32_t nvn_sub_nevop;
extern NvnEarlyDst nvn_sub_dst[NVN_SUB_DST];
extern int32_t nvn_sub_ndst;
// Early-read ranges dropped because the list was full (all submissions).
uint64_t nvn_sub_dst_dropped(void);
// Notes the guest range one op's GPU work writes in nvn_sub_dst (the
// preparation calls it for every op while the early-read watch is on).
void nvn_sub_early_op(uint32_t op, const void* payload);
uint64_t resolve_deferred(uint64_t handle, int depth);
int resolve_submit_op(uint8_t* op, uint32_t opn, int census);
// Whether [addr, addr + size) is CPU memory the host may touch for the game:
// inside a memory pool with host storage, never in the GPU-only window.
int nvn_guest_range_ok(uint64_t addr, uint64_t size);

// The submit lock of the queues (both replay modes).
void nvn_submit_lock(void);
void nvn_submit_unlock(void);

// The clock of the wait and queue-order timings (perf trace); tests replace
// it. Null: the monotonic clock.
extern uint64_t (*nvn_stat_clock)(void);
// Forgets the knobs and settings read once, the statistics and the present
// fences of the queues, and the queue order's mode and census (tests only).
void nvn_queue_test_reset(void);
void nvn_qorder_test_reset(void);

// ==== windows, NVN 2 additions, CPU access to textures, DLSS ===========================
// (nvn_api_window.cpp, nvn_api_nvn2.cpp, nvn_api_cpu.cpp, nvn_api_dlss.cpp)
#include "gfx/nvn/api/nvn_api.h"

constexpr uint32_t NVN_MAGIC_NIMG = 0x474d494e;  // "NIMG"

// The clock and sleep of window pacing; tests replace them. Null fields mean
// the monotonic clock and the pacing sleep (QELT_ACQUIRE_HIRES).
struct NvnPaceClock {
    uint64_t (*now)(void);
    void (*sleep_until)(uint64_t deadline_ns);
    uint64_t (*vsync_tick_ns)(void);  // null: the host's vsync tick, else 60 Hz
    uint64_t (*fence_last)(void);     // null: the highest fence the queues handed out
};
extern NvnPaceClock nvn_pace_clock;
// One present interval in ns: max(interval, 1) vsync ticks divided by the turbo speed.
uint64_t nvn_present_period(int32_t interval, uint64_t tick_ns, int speed);
// The pacing sleep without QELT_ACQUIRE_HIRES: the kernel's timer until a
// guard before the deadline, the rest yielded away. The guard follows the
// timer's measured lateness (slack): slack + margin, within [min, max].
constexpr uint64_t NVN_PACE_GUARD_MIN = 120000;
constexpr uint64_t NVN_PACE_GUARD_MARGIN = 40000;
constexpr uint64_t NVN_PACE_GUARD_MAX = 2000000;
uint64_t nvn_pace_guard_ns(uint64_t slack);
// How long to sleep in the timer for a deadline left ns away; 0: yield it all.
uint64_t nvn_pace_timer_ns(uint64_t left, uint64_t slack);
// The measured slack after a timer sleep that woke late ns after its target:
// a later wake raises it at once, an earlier one lowers it by 1/256 of the
// gap, so that a loaded machine's rare late wakes keep the guard up for a few
// seconds of frames rather than missing the next deadlines one by one.
uint64_t nvn_pace_slack_next(uint64_t slack, uint64_t late);
// The display slot of a present at now, moving *pace (0 = no present yet).
uint64_t nvn_pace_slot(uint64_t* pace, uint64_t now, uint64_t period, int64_t nudge);
// The fence an image's reuse waits for (0 = none) and the acquisition statistics.
uint64_t nvn_win_release_fence(const win_t* w, int image);
void nvn_win_acquire_stats(uint64_t* n, uint64_t* waits, uint64_t* ns);
// Forgets the release table, the statistics and the settings read once (tests only).
void nvn_win_test_reset(void);

// ---- NVN 2 ---------------------------------------------------------------------------
// The sparse tile layout (nvn_sparse_tile_layout) is in nvn_obj.h.

// In the game's NVNnativeImage; its builder uses the same words, the first unused.
struct nimage_t {
    uint32_t magic;   // 0 after finalisation
    uint32_t format;  // NVN format
    uint32_t perm;    // memory permission, only stored
    uint32_t handle;  // native image handle
};
// An RGBA plugin image (4 bytes a texel) written by the host: its handle, or 0
// when the size is outside 1..4096, the table is full or memory is short.
uint32_t nvn2_native_image_create(int w, int h, uint8_t** pixels, uint32_t* row_bytes);
// The host rewrote a plugin image whole: 1, or 0 for a handle that is no ready plugin image.
int nvn2_native_image_touch(uint32_t handle);
// Diagnostics of programs generated at run time (QELT_SPIRV_DUMP, QELT_GEN_WATCH).
void nvn2_note_generated(Cpu* c, int n, const NVNshaderData* sd);
void nvn2_note_label(const prog_t* p, const char* label);
// QELT_WRITE_WATCH: read on the first call, re-armed at every call (each present).
void nvn2_write_watch_arm(void);
// "%llx:%llx" with a non-zero length -> [lo, hi); 0 for anything else.
int nvn2_write_watch_parse(const char* s, uint64_t* lo, uint64_t* hi);

// ---- CPU access to textures and mapped pools ----------------------------------------------
// Row and image pitch of a texel transfer, in 64 bits: 0, -1 for an unknown
// format, -2 when a given stride is smaller than the region, -3 for a region of
// width 0 or of a negative size (a height or depth of 0 counts as 1), -4 when
// the image pitch passes 2^64.
int nvn_texel_pitches(int format, const NVNcopyRegion* r, uint64_t row_stride, uint64_t image_stride,
                      uint64_t* row, uint64_t* image);
// The game will read [offset, offset + size) of the pool: clipped to the pool,
// nothing for the GPU-only window; GPU results there become visible to the CPU.
void nvn_pool_invalidate(pool_t* p, int64_t offset, uint64_t size);

// ---- DLSS -----------------------------------------------------------------------------
struct dlss_tex {
    void* tex;   // NVNtexture* (holds a tex_t)
    void* view;  // NVNtextureView* or null
};
struct dlss_params {
    dlss_tex color, output, motion, depth, bias;
    float jitter[2];
    float motion_scale[2];
    float pre_exposure;
    float pad;
    dlss_tex exposure;
    uint8_t reset;
    uint8_t pad1[3];
    int32_t evaluation;
    int32_t input_size[2];
    int32_t color_base[2];
    int32_t depth_base[2];
    int32_t motion_base[2];
    int32_t bias_base[2];
    int32_t output_base[2];
    int32_t overlay[4];
};
struct dlss_builder {
    void* dev;
    void* texture_pool;
    void* memory;
    uint64_t memory_size;
    uint32_t flags, method, preset, width, height, max_evaluations;
    uint8_t texture_ids[128];
};
static_assert(sizeof(dlss_params) == 192 && offsetof(dlss_params, jitter) == 80 &&
              offsetof(dlss_params, exposure) == 104 && offsetof(dlss_params, reset) == 120 &&
              offsetof(dlss_params, input_size) == 128 && offsetof(dlss_params, overlay) == 176);
static_assert(sizeof(dlss_builder) == 184 && offsetof(dlss_builder, texture_ids) == 56);
// Fills an upscale copy from the parameters (the textures given as tex_t);
// src, dst, depth and motion are left to the caller to pin.
void nvn_dlss_fill(const dlss_params* prm, const tex_t* color, const tex_t* output, p_copy_t2t* op);
// ==== end of windows, NVN 2 additions, CPU access, DLSS ================================

// ==== recording censuses (QELT_REC_CENSUS) ==============================================
// Hooks of the recording: each returns after one load while its census is off;
// they run on the game threads that record and submit, each census under its
// own lock. cmd is the command buffer, handles and copy are command handles.
// Draw ops: DRAW, DRAW_IDX, DISPATCH, DRAW_IDX_IND, DISPATCH_IND, DRAW_MESH.
inline int nvn_op_draws(uint32_t op)
{
    return op == OP_DRAW || op == OP_DRAW_IDX || op == OP_DISPATCH || op == OP_DRAW_IDX_IND ||
           op == OP_DISPATCH_IND || op == OP_DRAW_MESH;
}
// The draw ops of a recording from its BEGIN to its END (stops at an op size below 8).
uint64_t nvn_rec_draws(const uint8_t* begin);
int nvn_rc_on(void);
void nvn_rc_begin(const void* cmd);
void nvn_rc_inline(const void* cmd, uint64_t handle);
void nvn_rc_end(const void* cmd, uint64_t copy);
void nvn_rc_def(uint64_t reads, uint64_t changed);
void nvn_rc_submit(const uint64_t* handles, int n);
// The fixed-recording census (QELT_REC_CENSUS=fixed).
int nvn_rf_on(void);
void nvn_rf_call(uint64_t handle);
void nvn_rf_submit(void);
// The copy at handle is gone or remade: its sighting is forgotten.
void nvn_rf_forget(uint64_t handle);

// The big-submit repetition census (QELT_REC_CENSUS=seq) and the raw op dump
// (QELT_REC_DUMP), on the thread that prepares a submission (one at a time):
// nvn_rs_on decides once; while it is 1 every op of the submission goes to
// nvn_rs_op as deferred binds are resolved, and nvn_rs_end closes it.
// nvn_rs_close finishes the dump file (at exit).
int nvn_rs_on(void);
void nvn_rs_op(const void* op);
void nvn_rs_end(void);
void nvn_rs_close(void);
void nvn_rs_test_reset(void);

// What the recording census keeps per recording: end times of its draws.
constexpr int NVN_RC_ENTRIES = 24;
struct RcInfo {
    uint64_t draws, sum, lo, hi;
    int n;
    struct {
        uint64_t at, draws;
    } e[NVN_RC_ENTRIES];
};
// Merges b into a (the closest two end times join when a is full).
void nvn_rc_merge(RcInfo* a, const RcInfo* b);
// Tests only: the clock (null: plat_now_ns), the info of a handle (1 when
// found), and forgetting both censuses and their decisions.
extern uint64_t (*nvn_rc_clock)(void);
int nvn_rc_info(uint64_t handle, RcInfo* out);
void nvn_rc_test_reset(void);
void nvn_rf_test_reset(void);

// ==== draw call stacks ===================================================================
// SetRenderTargets, on the recording thread: the depth target's memory.
void nvn_dstk_rt(uint64_t depth_mem);
// Every draw entry point, on the calling game thread: one load while unarmed.
extern std::atomic<int> nvn_dstk_armed;
void nvn_dstk_draw_slow(const Cpu* c);
inline void nvn_dstk_draw(const Cpu* c)
{
    if (nvn_dstk_armed.load(std::memory_order_relaxed))
        nvn_dstk_draw_slow(c);
}
// Benchmarks: nvnCommandBufferDrawArrays with its draw-stack test taken out,
// the baseline of what the diagnostics' hooks cost while off.
void nvn_bench_draw_arrays_unhooked(Cpu* c);

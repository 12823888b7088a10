// The replay context and the services the replay's files share (private to
// gfx/vk/exec). Everything here runs on a recording thread ("vk replay", the
// submitting thread when asynchronous replay is off, or a chunk worker) unless
// a declaration says otherwise; per-thread state needs no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"

struct GfxShader;
struct GfxShaderRes;

// ===========================================================================
// The replay context
// ===========================================================================
// One clear of the current clear run (recorded back to back, no barrier).
struct ExecClr {
    VkImage img;
    uint32_t level, layer0, layers;
};

// The replay state of one command buffer being recorded: the NVN state that
// the walk mirrors and what has been recorded. A plain value: queue states and
// chunk copies are whole-record copies. The field order is a contract: the
// reuse and segment code hashes the 64 pass bytes (pass_w .. pass_samples),
// the 512 fixed bytes from vp, the 872 bytes from vp to the end of pipe and
// the 1144 bytes from vp to the end of vbuf.
struct VkExec {
    // Command state
    VkCommandBuffer cb;
    uint64_t fence;
    int recorded;                 // commands recorded this submission (a position mark)
    int in_pass;
    uint32_t pass_crumb;
    uint32_t dirty;               // VK_EXEC_DIRTY_* to record again before the next draw

    // Render targets
    p_set_rt rt;                  // the last SET_RT payload
    int rt_resolved;
    VkExecTarget color[8];
    VkExecTarget depth;
    uint32_t pass_w, pass_h, pass_layers;
    int pass_noatt;
    VkFormat pass_color[8];
    VkFormat pass_depth, pass_stencil;
    uint32_t pass_ncolor, pass_samples;

    // Fixed state (not part of the pipeline key)
    float vp[16][6];              // x, y, w, h, near, far
    int has_vp;
    p_scissor scissor;
    int has_scissor;
    float depth_range[2];
    uint32_t st_vmask[2], st_wmask[2], st_ref[2];   // front, back
    float point_size;
    p_poly_offset poly_offset;
    p_prim_restart prim_restart;
    float blend_color[4];
    float alpha_ref;
    int64_t copy_stride;          // below 1: tightly packed rows
    const dpool_t* tex_pool;
    const dpool_t* samp_pool;

    // Pipeline state
    VkPipeState pipe;
    const prog_t* prog;
    int32_t prog_stages;

    // Bindings, per NVN stage (0 vertex .. 4 fragment, 5 compute, 6 task, 7 mesh)
    NVNbufferRange vbuf[16];
    p_bind_buf ubo[8][18];
    p_bind_buf ssbo[8][16];
    uint64_t tex[8][160];
    uint64_t samp[8][128];
    uint64_t img[8][32];
    uint8_t c24[8][256];          // push-constant bank

    // Conditional rendering
    int render_disabled;
    p_render_cond render_cond;
    int has_render_cond;

    // Views, barriers and clears
    void* views;                  // ViewEnt list of the render-target code
    int nviews, cap_views;
    int barrier_at;               // recorded just after the last full barrier; -1 none
    int last_dispatch;            // recorded at the last dispatch; -1 none
    int clear_run_at;             // recorded right after the last clear of the run; -1 none
    int nclr;
    ExecClr clr[8];

    // Feedback loops and layouts
    VkImage fbl_img[9];
    VkImageAspectFlags fbl_aspect[9];
    int nfbl;
    uint32_t fbl_mask;            // colour bits 0..7, depth bit 8
    VkImage dopt_img;
    VkImageAspectFlags dopt_aspect;
    uint32_t fb_dirty;
    const void* fb_fs;
    uint32_t fb_serial, fb_pass, fb_sampled;
    uint32_t tex_serial;
    uint32_t pass_serial;
};
static_assert(sizeof(p_set_rt) == 240, "SET_RT is compared as 240 bytes");
static_assert(offsetof(VkExec, pass_samples) + 4 - offsetof(VkExec, pass_w) == 64, "the 64 pass bytes");
static_assert(offsetof(VkExec, pipe) - offsetof(VkExec, vp) == 512, "the 512 fixed bytes");
static_assert(offsetof(VkExec, prog) - offsetof(VkExec, vp) == 872, "fixed and pipeline state: 872 bytes");
static_assert(offsetof(VkExec, vbuf) + sizeof(((VkExec*)0)->vbuf) - offsetof(VkExec, vp) == 1144,
              "fixed, pipeline and vertex-buffer state: 1144 bytes");

enum : uint32_t {
    VK_EXEC_DIRTY_VP = 1,         // viewports and depth range
    VK_EXEC_DIRTY_SCISSOR = 2,
    VK_EXEC_DIRTY_BIAS = 4,
    VK_EXEC_DIRTY_BLEND = 8,
    VK_EXEC_DIRTY_STENCIL = 16,
    VK_EXEC_DIRTY_ALL = 31,
};

// The replay's counters of work, added field by field (27 values).
struct VkExecFrame {
    uint64_t passes, draws_seen, draws, clears, copies, dispatches, submits;
    uint64_t dopt_passes, dopt_restarts, dopt_fbl, dopt_sampled;
    uint64_t fb_draws, fb_barriers, fb_restarts, fb_layouts;
    uint64_t skip[8];             // off, scissor, program, no-vs, shader-missing, pipe-wait, pipe-failed, mesh
    uint64_t cpu_idx[3];          // CPU-built index buffers: byte indices, quads, line loops
    uint64_t cpu_idx_bytes;
};
static_assert(sizeof(VkExecFrame) == 27 * 8);
enum { SKIP_OFF, SKIP_SCISSOR, SKIP_PROGRAM, SKIP_NOVS, SKIP_SHADER, SKIP_PIPE_WAIT, SKIP_PIPE_FAILED, SKIP_MESH };

// The deferred layered depth clear of a recording thread.
struct ExecDC {
    VkImage img;
    uint32_t pending;             // bit i: layer i cleared ahead, its own clear not seen yet
    float depth;
    const char* dropped_by;
    struct {
        VkImage img;
        uint32_t mask;
    } seq[4];                     // most recently used first
    const VkImage* seen;
    int nseen;                    // < 0: layered clears go layer by layer
};

// The per-queue states of one submission (QUEUE ops switch between them).
struct VkExecQueues {
    struct {
        uint64_t id;
        VkExec ex;
    } q[4];
    int n;
    uint64_t cur;
};

// ---- The spine: walk, op dispatch, state ops (vk_exec.cpp) -----------------------------
extern VkExec X;                          // the serial context
extern thread_local VkExec* x_cur;        // the context recording on this thread; 0 outside
extern thread_local VkExec* x_here_ex;    // the submission's serial context
extern thread_local uint64_t x_pos;       // ops dispatched this submission
extern thread_local int split_ending;     // a pass ends only to split or record inline
extern thread_local ExecDC DC;
extern thread_local int op_hit;           // timing slot the current op is booked under

// One op into ex's command buffer; 1 when it counts as a draw for splitting.
int vk_exec_op(VkExec* ex, const op_hdr* h);
// A fixed-state op applied to ex without recording; 0 for an op it does not take.
int vk_exec_state_op(VkExec* ex, uint32_t op, const void* payload);
uint64_t vk_exec_op_pos(void);
void vk_exec_op_pos_set(uint64_t pos);
// "vk: %s (logged once)" the first time key (0..7) is used. Any thread.
void exec_warn_once(int key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Passes and barriers (vk_exec_pass.cpp) -----------------------------------------------
void vk_exec_pass_begin(VkExec* ex);
void vk_exec_pass_end(VkExec* ex);
void vk_exec_barrier(VkExec* ex);
void barrier_to(VkExec* ex, const VkImage* want, const VkImageAspectFlags* wasp, int nwant, int pass, VkImage dwant,
                VkImageAspectFlags dasp);
VkRect2D vk_exec_scissor(const VkExec* ex);

// ---- Splits, queue switches, inline recording, chunk set-up (vk_exec_split.cpp) ----------
extern VkExecQueues QS;
extern int part_start, part_first;
extern int split_draws;
extern uint64_t part_t0;
// The draw threshold of the current part (the first part's while part_first).
int split_threshold(void);
// Splits the command buffer when the policy says so (called by the walk).
void maybe_split(VkExec* ex);
int vk_exec_queue_swap(VkExecQueues* t, VkExec* ex, uint64_t id);
void vk_exec_drew(VkExec* ex);
void vk_exec_chunk_begin(VkExec* ex, const VkImage* seen_depth, int nseen);
void vk_exec_chunk_end(VkExec* ex);
// vk_exec_inline_begin / _end / _buffer are declared in gfx/vk/device/vk.h.

// ---- Statistics, logs, the fault report (vk_exec_stats.cpp) ------------------------------
extern VkExecFrame vk_exec_frame_all;
extern thread_local VkExecFrame* vk_exec_frame_cur;
void vk_exec_frame_add(const VkExecFrame* f);
// Notes a drawn shader pair (the fault report lists the last 64).
void recent_note(const GfxShader* a, const GfxShader* b);
// vk_exec_frame_log, vk_exec_present_note and vk_exec_recent_log: gfx/vk/device/vk.h.

// ---- Clears (vk_exec_clear.cpp) ------------------------------------------------------------
void clear_color(VkExec* ex, const p_clear_color* c);
void clear_ds(VkExec* ex, const p_clear_ds* c);
uint32_t clear_attachment(VkExec* ex, VkClearAttachment* a);
void clear_barrier(VkExec* ex, VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int bound);
uint32_t* dc_seq(VkImage img);
// Gives up the pending layered depth clear (why: an op name, "a new submission", ...).
void dc_drop(const char* why);
// A pass renders to layers [layer0, layer0+layers) of img: those leave the pending set.
void dc_pass_layers(VkImage img, uint32_t layer0, uint32_t layers);
void vk_exec_dc_read(VkImage img);
void vk_exec_dc_stats(uint64_t* reads, uint64_t* skipped, uint64_t* ahead, uint64_t* by_layer);
// 1 when a clear of target t is an image clear outside a pass (no pass open,
// a plain 2D target in its image's own format, the pass's size, no scissor
// cutting it), 0 when it is an attachment clear. Pure.
int clear_is_image(const VkExec* ex, const VkExecTarget* t);
// Layered depth clears made in the middle of a sequence so far (any thread).
uint64_t vk_exec_dc_mid(void);
// The calling thread's DC (for tests, which cannot reach another file's
// thread-locals reliably under UBSan).
ExecDC* vk_exec_dc(void);

// ---- Per-command-buffer resources and fixed state (vk_exec_cb.cpp) -------------------------
struct CbRes;
CbRes* cb_res_new(VkExec* ex);
// size bytes of transient memory living until ex's fence completes: the CPU
// pointer, and the buffer and offset for the GPU.
uint8_t* scratch(VkExec* ex, VkDeviceSize size, VkBuffer* buf, VkDeviceSize* off);
VkDescriptorSet alloc_set(VkExec* ex, VkDescriptorSetLayout layout);
void note_written(VkExec* ex, uint64_t addr, uint64_t size);
void vk_exec_written_share(VkExec* ex);
void record_fixed(VkExec* ex);
uint32_t vk_exec_streams(VkExec* ex, const VkPipeInfo* info);
void bind_vertex_buffers(VkExec* ex, uint32_t streams);
void feedback_barrier(VkExec* ex);
void feedback_written(VkExec* ex, const VkPipeState* s);
uint32_t feedback_wmask(VkExec* ex, const VkPipeState* s);
void vk_exec_cb_shutdown(void);
void vk_exec_cb_pools(int64_t* made, int* spare);
// The viewport record_fixed records: viewport 0 (or the pass) through the
// upscaler, at least 1 x 1, flipped (origin at the bottom, negative height).
VkViewport vk_exec_viewport(VkExec* ex);
// The 4 MiB transient chunks kept for reuse now (any thread; takes spare_lock).
int vk_exec_cb_spare_chunks(void);
// Tests: when set, the completion of a command buffer's resources calls it for
// each owned written range instead of writing the range back (on "vk
// completion" or a write-back worker).
extern void (*vk_exec_written_seam)(uint64_t addr, uint64_t size);

// ---- Render targets of a pass (vk_exec_rt.cpp) -----------------------------------------------
void resolve_rt(VkExec* ex);
void resolve_target(const tex_t* t, const view_t* view, int has_view, int depth_slot, VkExecTarget* out);
VkImageView view_of(VkExec* ex, const VkExecTarget* t);
void views_release(VkExec* ex);
void vk_exec_noatt_dims(VkExec* ex, uint32_t* w, uint32_t* h);
int vk_exec_targets_recent(VkExec* ex, int any);
void vk_exec_targets_describe(VkExec* ex, char* buf, size_t cap);

// ---- Image views and placeholders (vk_exec_view.cpp) -------------------------------------------
void tex_info_full(VkExec* ex, const GfxShaderRes* r, uint64_t handle, int storage, int separate,
                   VkDescriptorImageInfo* out, VkImage* image);
int tex_info_full_shared(VkExec* ex, const GfxShaderRes* r, uint64_t handle, int storage, int separate,
                         VkDescriptorImageInfo* out, VkImage* image);
VkImageView get_view(const VkTexImage* img, const view_t* view, int has_view, uint32_t res_type, int storage,
                     uint32_t res_format);
VkImageView vk_exec_target_view(VkImage image, VkFormat format, VkImageViewType type, VkImageAspectFlags aspect,
                                uint32_t level, uint32_t layer0, uint32_t layers, int blocks);
void dummies_init(void);
VkImageView storage_dummy(int kind, uint32_t format_code);
int vk_exec_res_numeric(uint64_t handle, const GfxShaderRes* r, int storage);
// The zero buffer (64 KiB of zeros) and its texel view, for bindings that
// cannot be resolved; valid after dummies_init until vk_exec_draw_shutdown.
VkBuffer vk_exec_zero_buffer(void);
VkBufferView vk_exec_zero_view(void);
// The placeholder sampler (compare: with depth compare on).
VkSampler vk_exec_dummy_sampler(int compare);

// ---- Transfer ops (vk_exec_xfer.cpp) and queries (vk_exec_query.cpp) ---------------------------
void vk_exec_op_xfer(VkExec* ex, uint32_t op, const void* payload);
void note_gpu_write(VkExec* ex, uint64_t addr, uint64_t size);
void vk_exec_xfer_again(int on);
void vk_exec_oq_draw(VkExec* ex);
void vk_exec_oq_pass_end(VkExec* ex);
int vk_exec_oq_busy(void);
int vk_exec_oq_state(void);
int vk_exec_xfer_state(VkExec* ex, uint32_t op, const void* payload);
extern int vk_cond_trace;
struct VkCondPlan {
    uint64_t addr[256];
    uint8_t unknown[256];
    int n;
};
struct VkCondPlanned {
    const p_render_cond* op;
    int on;                       // 1 draw, 0 skip, negative undecided
};
int vk_exec_cond_plan(VkCondPlan* plan, uint32_t op, const void* payload);
void vk_exec_cond_use(const VkCondPlanned* list, int n);

// ---- Driver constants, uniform reads, written-range sharing (vk_exec_c0.cpp) -------------------
// vk_c0_fill: gfx/vk/exec/vk_exec.h.
uint64_t ubo_ptr(const VkExec* ex, int stage, const GfxShaderRes* r);
void vk_exec_draw_upd_seed(const VkExec* ex, const p_update_ub* const* list, int n);
void vk_exec_wshare_set(uint64_t fence);
int vk_exec_wshare_owner(uint64_t fence, uint64_t addr, uint64_t size);

// ---- Draw preparation, shader lookup, draw ops, dispatches (vk_exec_draw*.cpp) -----------------
// (types in vk_draw_internal.h)
int prepare_draw_ex(VkExec* ex, int prim, uint32_t count, int restart, int mesh);
void vk_exec_draw_thread(void);
void vk_exec_draw_forget(void);
void vk_exec_draw_new_cb(void);
void warn_once(int key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vk_exec_op_draw(VkExec* ex, uint32_t op, const void* payload);
int vk_exec_bind_state(VkExec* ex, uint32_t op, const void* payload);
int vk_exec_seg_bind(VkExec* ex, uint32_t op, const void* payload);
const GfxShader* shader_for(VkExec* ex, int st, int* present);
int find_stage(const prog_t* p, int nvn_stage, const void** ctl, const uint8_t** code, uint32_t* len);
uint64_t vk_exec_ssbo_wbits(const GfxShader* s, int st);

// ---- Resource binding and constant banks (vk_exec_bind.cpp, vk_exec_banks.cpp) -----------------
void bind_resources(VkExec* ex, const VkPipeInfo* info);
void vk_exec_bind_thread(void);
void vk_exec_bind_shutdown(void);
VkDescriptorBufferInfo ubo_info(VkExec* ex, int st, int slot);
VkDescriptorBufferInfo c0_info(VkExec* ex, int st);
VkDescriptorBufferInfo support_info(VkExec* ex);
int bind_range(VkExec* ex, uint64_t addr, uint64_t size, uint64_t align, uint64_t max, int use, int written,
               VkDescriptorBufferInfo* out);
void limits_init(void);

// ===========================================================================
// The later share of the replay (vk_exec_later.cpp): parallel chunks, pass
// hazards, reuse of recorded draws, segments, secondary command buffers,
// mesh emulation, indirect read-back, shadow-map policy, feedback loops,
// build skip, draw cache and bindless rows. Until each lands it answers as
// if switched off: serial replay, every barrier recorded, nothing reused.
// ===========================================================================
int vk_exec_par(VkExec* ex, const uint64_t* handles, int n, int diag);
void vk_exec_par_log(void);
int ph_following(void);
void ph_new_cb(void);
void ph_barrier(VkExec* ex);
int ph_pass_begin(VkExec* ex, int fresh);
void ph_pass_end(VkExec* ex);
int ph_clear(VkExec* ex, VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int bound);
void ph_cleared(VkExec* ex, VkImage img, uint32_t level, uint32_t layer0, uint32_t layers, int bound);
void ph_log(void);
int ru_draw(VkExec* ex, uint32_t op, const void* payload);
void ru_draw_end(VkExec* ex);
int ru_capturing(void);           // a reuse capture runs on this thread
void ru_submission(VkExec* ex);
void ru_log(void);
void ru_note_bad(int reason);
void seg_bad(int reason);
int vk_exec_sec_wanted(void);
void vk_exec_sec_open(VkExec* ex);
void vk_exec_sec_close(VkExec* ex);
void vk_exec_sec_chunk(int on);
// Task/mesh work drawn as compute: weak until it lands (absent = off).
int vk_mesh_cs_on(void) __attribute__((weak));
void vk_ind_read_note(void);
void vk_ind_note_pass(void);
void vk_ind_read_pass_end(VkExec* ex);
int xb_mode(void);
void wpage_note(VkExec* ex, uint64_t addr, uint64_t size, const char* text);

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
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"

struct GfxShader;
struct GfxShaderRes;
struct GfxShaderAnswers;
struct MemoKey;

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
struct VkExecQueue {
    uint64_t id;
    VkExec ex;
};
struct VkExecQueues {
    VkExecQueue q[4];
    int n;
    uint64_t cur;
    // Queues beyond the fourth keep their states here (grown on demand, kept
    // across submissions; a copy of the table shares it with the original).
    VkExecQueue* more;
    int nmore, cap_more;
};

// ---- The spine: walk, op dispatch, state ops (vk_exec.cpp) -----------------------------
extern VkExec X;                          // the serial context
// The thread-locals shared between the replay's files are constinit here and
// at their definitions: without dynamic initialisation another file reaches
// them directly, not through g++'s thread-local wrapper (whose null check
// UBSan misreports in g++ 12). Every shared thread-local of the replay keeps
// to this.
extern constinit thread_local VkExec* x_cur;        // the context recording on this thread; 0 outside
extern constinit thread_local VkExec* x_here_ex;    // the submission's serial context
extern constinit thread_local uint64_t x_pos;       // ops dispatched this submission
extern constinit thread_local int split_ending;     // a pass ends only to split or record inline
extern constinit thread_local ExecDC DC;
extern constinit thread_local int op_hit;           // timing slot the current op is booked under

// One op into ex's command buffer; 1 when it counts as a draw for splitting.
int vk_exec_op(VkExec* ex, const op_hdr* h);
// A fixed-state op applied to ex without recording; 0 for an op it does not take.
int vk_exec_state_op(VkExec* ex, uint32_t op, const void* payload);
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
// The QUEUE op: ends the pass, records a full barrier and switches to id's state.
void vk_exec_queue_op(VkExec* ex, uint64_t id);
// Empties t at a submission's start (the overflow table keeps its memory).
void vk_exec_queues_reset(VkExecQueues* t);
// At the end of every submission with handles: the parts-per-submission log.
void vk_exec_split_log(void);
// vk_exec_inline_begin / _end / _buffer are declared in gfx/vk/device/vk.h.

// ---- Statistics and logs (vk_exec_stats.cpp) -----------------------------------------------
extern VkExecFrame vk_exec_frame_all;
extern constinit thread_local VkExecFrame* vk_exec_frame_cur;
void vk_exec_frame_add(const VkExecFrame* f);
// Op timing (trace class draw): processor ticks and counts per slot, ops
// 0..51, then 52 submission start (mirrors, uniform snapshot), 53 splits, 54
// end of the walk, 55 draws reused, 56 draws captured. The replay thread.
enum { OP_TIMING_SLOTS = 57 };
extern uint64_t op_tsc[OP_TIMING_SLOTS], op_cnt[OP_TIMING_SLOTS];
// The op-timing lines and the draw-preparation lines, then every slot and
// the calling thread's draw timing zeroed; nothing without trace class draw.
// The replay thread (also capture replay).
void vk_exec_op_timing_log(void);
// The calling thread's draw-preparation timing per draw as text (" phase
// us, ..."; stops when buf is full), then zeroed; 0 when it timed no draw.
int vk_exec_draw_timing(char* buf, int size, double us_per_tick);
// A chunk worker at the end of its chunk: adds its draw timing to the
// chunks' shared sums (ct_lock) and zeroes its own.
void vk_exec_draw_timing_chunk(void);
// The chunks' shared sums as text (" N draws, us in all:" and the phases),
// then zeroed; 0 when no chunk timed a draw. Any thread.
int vk_exec_draw_timing_chunks(char* buf, int size, double us_per_tick);
// Per graphics draw with its pipeline info (QELT_BIND_STATS): counts a draw
// with the program, pipeline state, textures and images of the draw before
// on this thread (same_prog), and with its buffers, viewport 0 and point
// size too (same_all).
void repeat_stats(VkExec* ex, const VkPipeInfo* info);
// Per indirect draw d with its argument and count spans (cp null without a
// count) and the effective max and stride: one "ind:" line while the
// QELT_IND_TRACE lines last, reading the count and the first records from
// guest memory when they are not in device memory.
void ind_trace(VkExec* ex, const p_draw_idx_ind* d, const VkMemSpan* ip, const VkMemSpan* cp, int32_t max,
               int32_t stride);
// ---- The device-fault report (vk_exec_fault.cpp) ------------------------------------------
// Notes a drawn shader pair, or a dispatched shader with b null (the fault
// report lists the last 64 of each recording thread).
void recent_note(const GfxShader* a, const GfxShader* b);
// The calling thread's ring of recent programs, made on its first call while
// memory traffic is counted per thread (vk_count_local); null when it has
// none (counting shared, 32 rings made, no memory) and notes go to the shared
// ring. Takes recent_lock on the first call only.
struct DrawRecentRing;
DrawRecentRing* recent_thread(void);
// One submission of the frame's submission log: its replay began at t0_ns and
// ended at t1_ns, with draws draws seen. The replaying thread.
void vk_exec_sublog_add(uint64_t t0_ns, uint64_t t1_ns, uint32_t draws);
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
// The thread's resources for ex's fence: the current ones, or new ones
// (cb_res_new) when there are none or they belong to another fence.
CbRes* cb_res_get(VkExec* ex);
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
// Destroys the spare chunks and pools (the device must still exist).
// Resources still waiting for their fence destroy theirs when it completes
// instead of keeping them as spares; the calling thread forgets its current
// resources. Resources made afterwards are recycled again. Any thread.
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
// ex's recording thread. resolve_rt fills color, depth and the pass fields
// from rt once per SET_RT (rt_resolved); resolve_target resolves one slot
// (takes the texture lock through vk_texture_get; may record into the upload
// batch). Unusable slots stay empty and are logged once per kind.
void resolve_rt(VkExec* ex);
void resolve_target(const tex_t* t, const view_t* view, int has_view, int depth_slot, VkExecTarget* out);
// The attachment view of a resolved target: the shared cached view of a
// texture's own image, else one of ex's own list, destroyed after ex->fence
// by views_release (called at the end of each submission). Fatal when no view
// can be made.
VkImageView view_of(VkExec* ex, const VkExecTarget* t);
void views_release(VkExec* ex);
// The render area of a pass without attachments (each side 1..16384). Pure.
void vk_exec_noatt_dims(VkExec* ex, uint32_t* w, uint32_t* h);
// Whether the pass's targets were rendered in the 16 frames before this one
// (any: one of them; else all, and at least one), and a text of them for
// log lines ("no targets" without any). Both resolve the pass first.
int vk_exec_targets_recent(VkExec* ex, int any);
void vk_exec_targets_describe(VkExec* ex, char* buf, size_t cap);

// ---- Image views and placeholders (vk_exec_view.cpp) -------------------------------------------
// Views live in one cache shared by all recording threads (view_lock) until
// vk_exec_image_gone for their image. tex_info_full takes the texture lock
// exclusively; tex_info_full_shared only shared and answers 0 when the
// exclusive path is needed. Handle 0, no image or a view the image cannot
// offer get the placeholder of the resource's kind; a missing sampler the
// placeholder sampler. Recording threads; may record into the upload batch.
void tex_info_full(VkExec* ex, const GfxShaderRes* r, uint64_t handle, int storage, int separate,
                   VkDescriptorImageInfo* out, VkImage* image);
int tex_info_full_shared(VkExec* ex, const GfxShaderRes* r, uint64_t handle, int storage, int separate,
                         VkDescriptorImageInfo* out, VkImage* image);
VkImageView get_view(const VkTexImage* img, const view_t* view, int has_view, uint32_t res_type, int storage,
                     uint32_t res_format);
VkImageView vk_exec_target_view(VkImage image, VkFormat format, VkImageViewType type, VkImageAspectFlags aspect,
                                uint32_t level, uint32_t layer0, uint32_t layers, int blocks);
// vk_exec_target_view of a texture's own image: img gives the image's format
// and usage (the view's format follows vk_texture_view_format, a view of
// another format leaves STORAGE out of its usage); img may be NULL.
VkImageView vk_exec_target_view_img(const VkTexImage* img, VkImage image, VkFormat format, VkImageViewType type,
                                    VkImageAspectFlags aspect, uint32_t level, uint32_t layer0, uint32_t layers,
                                    int blocks);
// The levels a view of img takes (quality: top levels to skip, 0 full, 1 half,
// 2 quarter): 1 and the first level and count, or 0 when the view is refused. Pure.
int vk_exec_view_levels(const VkTexImage* img, const view_t* view, int has_view, int storage, int quality,
                        uint32_t* first, uint32_t* count);
// The NVN component codes a view of img uses (the view's or the image's, with
// alpha one and the channel map; identity for storage) and their Vulkan
// components. Pure.
void vk_exec_view_swizzle(const VkTexImage* img, const view_t* view, int has_view, int storage, uint8_t code[4],
                          VkComponentSwizzle comp[4]);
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
// Shared by the transfer and query files:
// "vk: %s (logged once)" the first time transfer group key (0..7) is used:
// 0..6 the copy, clear and query groups, 7 refused event signals. Any thread.
void xfer_warn_once(int key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Set while this thread records a chunk a second time (vk_exec_xfer_again):
// events and counter reports were registered by the first recording.
extern constinit thread_local int xfer_again_on;
// REPORT_COUNTER, RESET_COUNTER, RENDER_ENABLE and RENDER_COND (vk_exec_query.cpp).
void vk_exec_query_op(VkExec* ex, uint32_t op, const void* payload);
// The pending-report ring: reports of submissions not completed yet. add: a
// report at addr that submission fence writes (samples: a samples-passed
// count, unknown until then). state: for the newest entry of addr whose fence
// is above done, 2 for samples passed, 1 for another counter (it will read 0);
// 0 when none. Any thread; both take the pending lock.
void vk_exec_pending_add(uint64_t addr, uint64_t fence, int samples);
int vk_exec_pending_state(uint64_t addr, uint64_t done);
// Occlusion query slots: take (the replaying thread) hands out the next slot
// of the ring and marks it busy, or -1 when that slot is still busy; release
// (the completion thread, after the slots were read back) frees them.
int vk_exec_oq_take(void);
void vk_exec_oq_release(const uint32_t* slots, uint32_t n);
// One copy subresource resolved by sub_resolve.
struct XferSub {
    const VkTexImage* img;
    VkImageAspectFlags aspect;    // COLOR, DEPTH or DEPTH|STENCIL
    uint32_t level;               // of the image (dropped levels taken off)
    uint32_t layer0;              // first layer of the view
    int bpb, bw, bh;              // bytes per block, block size in texels
    int32_t x, y, z;              // z: a layer offset, or a slice offset of a 3D image
    uint32_t w, h, nz;            // nz: layers or slices, at least 1
    int astc_bw, astc_bh;         // ASTC footprint when ASTC sources are admitted, else 0
};
// 1 when region r of texture t (view v when has_v) is usable, with *s filled;
// 0 (logged once per group) when the copy is to be skipped. ok bit 0 admits
// ASTC sources decoded on upload; ok >= 2 admits depth-stencil images. Makes
// the texture's image (vk_texture_get); the image pointer lives as that does.
int sub_resolve(const tex_t* t, const view_t* v, int has_v, const NVNcopyRegion* r, XferSub* s, int ok);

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
void vk_exec_draw_new_cb(void);
// Every recording thread's pipeline memo is dropped before its next lookup:
// the pipeline records it names go with vk_pipeline_shutdown. Called by the
// replay's shutdown (through vk_exec_bind_shutdown); any thread, lock-free.
void vk_exec_draw_memo_drop(void);
void warn_once(int key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vk_exec_op_draw(VkExec* ex, uint32_t op, const void* payload);
int vk_exec_bind_state(VkExec* ex, uint32_t op, const void* payload);
int vk_exec_seg_bind(VkExec* ex, uint32_t op, const void* payload);
const GfxShader* shader_for(VkExec* ex, int st, int* present);
int find_stage(const prog_t* p, int nvn_stage, const void** ctl, const uint8_t** code, uint32_t* len);
uint64_t vk_exec_ssbo_wbits(const GfxShader* s, int st);
// The shader table (2048 sets of 4 ways, most recently used first) of the
// calling thread: the prepared shader of NVN stage st of the bound program with
// answers a0 (NULL: zero answers); a miss, NULL too, is remembered. A program
// without a serial is looked up every time.
const GfxShader* cached_shader(VkExec* ex, int st, const void* ctl, const uint8_t* code, const GfxShaderAnswers* a0);
// The set of (serial, stage, answers) in the shader table. Pure.
uint32_t shader_tab_set(uint64_t serial, int stage, const GfxShaderAnswers* a);
// The shader memo: QELT_SHADER_MEMO as a mode (1 on, 0 "0", 2 "check"; pure),
// the calling thread's mode (read on first use), and whether the memo key is
// the bound program, its serial and the whole pipeline state of ex.
int shader_memo_parse(const char* v);
int shader_memo_on(void);
int memo_match(const VkExec* ex, const MemoKey* key);
// The vertex and fragment shaders of a draw without task or mesh stages
// through the shader memo (check mode: fatal when it differs from the lookup).
void draw_shaders(VkExec* ex, const GfxShader** vs, const GfxShader** fs, int* has_vs, int* has_fs);
// Constant words of a shader for specialisation: spec_read is the VkSpecRead
// of a draw (ctx: a SpecCtx), spec_pick the shader to draw s with,
// spec_census hands every word of s to the census. Recording thread.
struct SpecCtx {
    VkExec* ex;
    const GfxShader* s;
    int st;                       // NVN stage
};
void spec_read(void* ctx, const int* idx, int n, uint32_t* val, uint8_t* known);
const GfxShader* spec_pick(VkExec* ex, const GfxShader* s, int st);
void spec_census(VkExec* ex, const GfxShader* s, int st);

// The pipeline skip policy of QELT_PIPE_SKIP (0 strict, 1 any, 2 fullscreen;
// pure) and the process's (read once).
int pipe_skip_parse(const char* v);
int pipe_skip_policy(void);
// QELT_SKIP_PROGRAMS: up to 16 hexadecimal prefixes (a diagnosis).
struct DrawSkipList {
    int n;                        // entries
    uint8_t key[16][32];          // the prefixes as nibbles, high nibble first
    uint8_t len[16];              // prefix length in hexadecimal digits (1..64)
    int logged[16];
};
// Pure: the entries of a value (null: none).
void skip_list_parse(const char* v, DrawSkipList* out);
// Pure: the first entry that the 32-byte key k (or else k2, NULL allowed)
// starts with, -1 none; *second = 1 when k2 matched.
int skip_list_match(const DrawSkipList* sp, const uint8_t* k, const uint8_t* k2, int* second);
// Per-draw timing (trace class draw): the calling thread's draws timed and
// processor ticks per phase (0 set-up .. 6 vertex buffers and the rest).
extern constinit thread_local int pd_on;
extern constinit thread_local uint64_t pd_t, pd_n;
extern constinit thread_local uint64_t pd_tsc[7];

// Tests only: stand-ins for what draw preparation asks outside the replay
// (each NULL: the real one). Set before the draws they serve; not changed
// while a replay records.
struct DrawSeams {
    const GfxShader* (*shader_get)(const void* ctl, const void* code, const GfxShaderAnswers* a);
    VkRect2D (*scissor)(const VkExec* ex);
    int (*targets_recent)(VkExec* ex, int any);
    VkPipeline (*graphics_async)(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t wait_ms);
    VkPipeline (*graphics_async_low)(const VkPipeState* s, const VkPipeInfo** info, int* pending);
    int (*res_numeric)(uint64_t handle, const GfxShaderRes* r, int storage);
    const uint8_t* (*usnap_peek)(uint64_t addr, uint64_t n, uint64_t align);
    int pipe_skip_set;            // 1: pipe_skip is the policy instead of QELT_PIPE_SKIP's
    int pipe_skip;
};
extern DrawSeams draw_seams;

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
// The range a uniform bank is bound within and the alignment of its offset
// (maxUniformBufferRange, minUniformBufferOffsetAlignment; the least the
// Vulkan specification guarantees before there is a device). Any thread.
void vk_exec_ubo_limits(uint64_t* max, uint64_t* align);
// The descriptors of binding b into o (descriptor index nd): 0 buffer
// descriptors, 1 image descriptors, 2 texel-buffer views (also into bv from
// nd when need_w). xkey, xkeep and xuse serve the keep-across-frames
// measurement (xkeep may be NULL, xuse NULL when nothing is kept).
int fill_binding(VkExec* ex, const VkPipeBinding* b, VkDescSlot* o, uint32_t nd, uint64_t xkey, uint8_t* xkeep,
                 const VkDescSlot* xuse, int need_w, VkBufferView* bv);
// The image descriptor of texture handle h; *locked is the texture lock this
// thread holds for the binding (0 none, 1 shared, 2 exclusive): taken shared
// first, exclusive only when the quick path cannot answer; the caller
// releases it after the binding's last element (tex_unlock_held).
void tex_info_lookup(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate,
                     VkDescriptorImageInfo* out, VkImage* image, int* locked);
void tex_lock_once(int* locked);
void tex_unlock_held(int* locked);
// A copy of the bank behind bi at least rows x 16 bytes long (bi itself when
// it is long enough); gfx_stage is the NVN stage.
VkDescriptorBufferInfo vk_ubo_cover(VkExec* ex, int gfx_stage, int slot, uint32_t rows, VkDescriptorBufferInfo bi);
// 1 when user bank slot of NVN stage st is bound with a size and the
// submission's uniform snapshot covers it.
int ru_ubo_ok(VkExec* ex, int st, int slot);
// The NVN stage of a binding's stage code (0 vertex, 4 fragment, 0x80 + n
// NVN stage n, others compute) and the stage class of the small banks
// (0 vertex, 1 fragment, 2 any other).
int bind_nvn_stage(uint8_t stage);
// The CPU bytes of guest range [addr, addr + n): addr itself, or NULL when
// the range reaches into the GPU-only window (0x8000000000-0x9000000000),
// which has no CPU bytes, or wraps. Pure.
const uint8_t* bind_cpu_bytes(uint64_t addr, uint64_t n);
inline int bind_stage_class(int st) { return st == 0 ? 0 : st == 1 ? 1 : 2; }

// ---- Guest writes of a submission (vk_exec_early.cpp) ----------------------------------------
// The early listing: one walking thread (the chunk planner, or the early-walk
// thread) calls begin, then op for every op the replay executes with its
// position from 1, then end; vk_exec_early_final (gfx/vk/device/vk.h) answers
// from any thread. begin may wait for finality tests still scanning the list
// of the submission before the previous one; nothing else blocks.
int vk_exec_early_wanted(void);
void vk_exec_early_begin(uint64_t fence);
void vk_exec_early_op(const op_hdr* h, uint64_t pos);
void vk_exec_early_end(void);
// Tests: when set, decides whether the listing is on (instead of guest
// memory's early-part mode). Set before a walk begins.
extern int (*vk_exec_early_on_seam)(void);
// The write-page trace: logs (64 lines at most) a write of [addr, addr+size)
// that touches the page of QELT_TRACE_WPAGE (read once; 0 when unset), text
// naming its kind. Any recording thread. wpage_hit is its rule: the range
// overlaps the page of want and, when want is not page-aligned, holds want
// itself. Pure.
void wpage_note(VkExec* ex, uint64_t addr, uint64_t size, const char* text);
uint64_t vk_exec_wpage(void);
int vk_exec_wpage_hit(uint64_t want, uint64_t addr, uint64_t size);

// ---- Indirect-argument read-back (vk_exec_ind.cpp) ------------------------------------------
// A diagnosis, off unless QELT_IND_READ or QELT_IND_CHECK is set. note and
// note_pass come from the recording thread of the open pass, read_pass_end
// from the pass end on that thread (outside the rendering, before the pass's
// targets are noted); each recording thread keeps its own pass's draws. The
// report runs on "vk completion" at the pass's fence. note may record
// nothing; read_pass_end records the copies and barriers into ex->cb.
void vk_ind_read_note(VkBuffer buf, VkDeviceSize off, uint32_t stride, uint32_t max, VkBuffer cbuf,
                      VkDeviceSize coff, uint32_t vs, int has_count, int indexed, uint64_t ga, const VkExec* ex);
void vk_ind_note_pass(void);
void vk_ind_read_pass_end(VkExec* ex);
// The settings of the read-back (pure parse of the QELT_IND_* values, each
// NULL when unset) and whether a draw of vertex-shader hash vs in frame is
// noted under them (capturing: a graphics capture runs).
struct IndCfg {
    int on;
    uint32_t want[16], wmask[16];
    int nwant;
    uint64_t check_addr;
    int check_sets;
    int hash_on, hash_range, hash_cap;
    uint64_t hash_from, hash_to;
    char dump[1024];
};
void vk_ind_cfg_parse(const char* read, const char* check, const char* check_sets, const char* hash,
                      const char* dump, IndCfg* out);
int vk_ind_cfg_wants(const IndCfg* c, uint32_t vs, uint64_t frame, int capturing);
// Host-buffer bytes one noted draw takes: 20, or with a count buffer
// (max - 1) x stride + 24 rounded up to 4.
uint32_t vk_ind_place_bytes(int has_count, uint32_t max, uint32_t stride);
// The calling thread's draws noted in its open pass, and their host bytes.
int vk_ind_pending(void);
uint32_t vk_ind_pending_bytes(void);
// The completion-thread report of one pass (frees what it is handed).
void vk_ind_pass_done(void* pass);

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
// Task/mesh draws as compute passes and an indexed draw (vk_exec_mesh.cpp).
// vk_mesh_cs_on: 1 when the emulation is used; decided once, on the first call
// after the device exists (QELT_MESH_COMPUTE, else the driver; never without
// buffer device addresses). Any thread.
int vk_mesh_cs_on(void);
// Tests only: overrides the decision (0 native, 1 compute; -1 decide again).
void vk_mesh_cs_set(int on);
// Scratch of the recording thread's submission of fence: size bytes (rounded
// up to 256) of device memory with its buffer, offset and device address,
// valid until fence completes; 0 when no chunk could be made or size is
// above 1 GiB. Recording
// threads only; may block on the spare list's lock and on memory allocation.
int vk_mesh_cs_alloc(uint64_t fence, uint64_t size, VkBuffer* buf, VkDeviceSize* off, VkDeviceAddress* addr);
// The compaction pipeline between the task and the mesh pass (made once; NULL
// when it could not be made) and its layout (32 bytes of compute push constants).
VkPipeline vk_mesh_cs_compact_pipeline(VkPipelineLayout* layout);
// The 16 MiB chunks kept for reuse now (at most 96).
int vk_mesh_cs_spares(void);
// Device shutdown: destroys the spare chunks and the compaction pipeline and
// restarts the chunk count (chunks still held go when their fences complete).
void vk_mesh_cs_shutdown(void);
int xb_mode(void);
// What draw preparation (vk_exec_draw.cpp) asks of shadow-map draws,
// feedback loops, pass hazards and reuse captures for one draw.
int shadow_note(VkExec* ex);
uint32_t feedback_prepare(VkExec* ex, const GfxShader* fs);
void ph_draw(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh);
void ru_note_fbl(uint32_t mask);

// ===========================================================================
// Binding and draw ops (vk_exec_ops.cpp) and dispatches (vk_exec_dispatch.cpp)
// ===========================================================================
// Index lists the draw ops build on the CPU (pure). quad_indices: 6 x
// (count / 4) 32-bit indices, two triangles per quad of vertices from first;
// loop_indices: count + 1 indices first .. first + count - 1, first; both
// return the number written. widen_indices: n byte indices to 16 bits, 255
// becoming 0xffff when restart is on.
uint32_t quad_indices(uint32_t first, uint32_t count, uint32_t* out);
uint32_t loop_indices(uint32_t first, uint32_t count, uint32_t* out);
void widen_indices(const uint8_t* in, uint32_t n, int restart, uint16_t* out);
// 1 when primitive restart is replayed for a draw of prim with NVN index type
// itype (0..2): enabled, a strip or fan topology and the all-ones index.
int restart_for(VkExec* ex, int prim, int itype);
// Copies bytes of a CPU-built index list into transient memory and binds it
// as the index buffer; 0 when no transient memory could be had.
int bind_index(VkExec* ex, const void* data, uint64_t bytes, VkIndexType type);
// QELT_SHADOW_LOST is above 0 (read once).
int lost_on_draw(void);
// 1 when an indirect draw is drawn from the arguments the NVN layer took at
// the game's submit (knob IND_SNAP); counts the snapshot statistics.
int use_snap(const p_draw_idx_ind* d, int indexed);
// 1 when all of [addr, addr + n) has CPU bytes behind it (outside the GPU-only window).
int ops_cpu_bytes(uint64_t addr, uint64_t n);
// The per-command-buffer resources of ex's fence, made once per fence on this thread.
void ops_res(VkExec* ex);

// DISPATCH and DISPATCH_IND (called by vk_exec_op_draw).
void vk_exec_dispatch(VkExec* ex, const p_dispatch* d);
void vk_exec_dispatch_ind(VkExec* ex, const p_dispatch_ind* d);
// DRAW_MESH (called by vk_exec_op_draw): natively, or as compute when vk_mesh_cs_on.
void vk_exec_draw_mesh(VkExec* ex, const p_draw_mesh* d);
// The full barrier before a dispatch, left out only between consecutive
// dispatches outside a pass when the measurement knob DISPATCH_NOBARRIER is on.
void dispatch_barrier(VkExec* ex);
// The separate dispatch of a compute shader's first invocation (d NULL for an indirect dispatch).
void dispatch_first_store(VkExec* ex, const GfxShader* cs, const p_dispatch* d);
// Storage images a compute pipeline writes are marked as written by compute.
void mark_compute_writes(VkExec* ex, const VkPipeInfo* info);

// Test seams of the draw ops and dispatches: each non-null member is called in
// place of the neighbour it names (draw preparation, transient memory, the
// GPU-memory lookup, shader lookup, compute pipelines, resource binding, the
// placeholders, the full barrier, the per-command-buffer resources, the
// shader's first-store form and the written-range notes). All null in the product; set by tests
// before any replay runs.
struct VkExecOpsSeam {
    int (*prepare)(VkExec* ex, int prim, uint32_t count, int restart, int mesh);
    uint8_t* (*scratch)(VkExec* ex, VkDeviceSize size, VkBuffer* buf, VkDeviceSize* off);
    int (*resolve)(uint64_t addr, uint64_t size, VkMemSpan* out);
    const GfxShader* (*shader)(VkExec* ex, int st, int* present);
    VkPipeline (*compute)(const GfxShader* cs, int first, const VkPipeInfo** info);
    void (*bind)(VkExec* ex, const VkPipeInfo* info);
    void (*dummies)(void);
    void (*barrier)(VkExec* ex);
    void (*res)(VkExec* ex);
    int (*first_store)(const GfxShader* cs, int indirect);
    void (*written)(VkExec* ex, uint64_t addr, uint64_t size);
};
extern VkExecOpsSeam ops_seam;

// Hooks of the upscaler, the diagnostics and the GPU-memory census these files
// call when they exist (weak: absent means off).
void vk_tmp_hl_seen(VkImage img) __attribute__((weak));
int vk_tmp_hl_redo_begin(VkExec* ex) __attribute__((weak));
void vk_tmp_hl_redo_end(VkExec* ex) __attribute__((weak));
int vk_tmp_dispatch(VkExec* ex, const GfxShader* cs) __attribute__((weak));
uint32_t vk_crumb_op(VkCommandBuffer cb, const char* what, uint32_t w, uint32_t h) __attribute__((weak));
void vk_crumb_end(VkCommandBuffer cb, int kind, uint32_t id) __attribute__((weak));
uint32_t vk_crumb_begin(VkCommandBuffer cb, int kind, uint32_t w, uint32_t h, uint32_t d, uint32_t ncolor,
                        const VkFormat* formats, VkFormat depth) __attribute__((weak));
void vk_crumb_cs(uint32_t id, const uint8_t* key) __attribute__((weak));
void vk_crumb_draw_ind(uint64_t ind, uint64_t count, int32_t max) __attribute__((weak));
extern int vk_dump_armed __attribute__((weak));
void vk_dump_draw_after(VkExec* ex) __attribute__((weak));
void vk_dump_dispatch(VkExec* ex, const GfxShader* cs, VkPipeline p, const VkPipeInfo* info, const p_dispatch* d)
    __attribute__((weak));
int vk_pt_on(void) __attribute__((weak));
int vk_pt_draw_mode(void) __attribute__((weak));
void vk_pt_mark(VkCommandBuffer cb, uint32_t value) __attribute__((weak));
void vk_pt_draw(VkCommandBuffer cb, const GfxShader* a, const GfxShader* b) __attribute__((weak));
void vk_cs_hash(VkExec* ex, uint64_t caller, uint64_t ind, int phase) __attribute__((weak));
void vk_trace_3d_writes(VkExec* ex, const GfxShader* cs, const VkPipeInfo* info, const p_dispatch* d)
    __attribute__((weak));
void vk_ubo_watch(VkExec* ex, int stage) __attribute__((weak));

// The replay context and the services the replay's files share (private to
// gfx/vk/exec). Everything here runs on a recording thread ("vk replay", the
// submitting thread when asynchronous replay is off, or a chunk worker) unless
// a declaration says otherwise; per-thread state needs no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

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
    // Marks the vertex inputs (vbuf, the attributes and streams of pipe): a
    // new value from vk_exec_vin_serial at every op that sets them, copied
    // with the context, 0 before the first. A draw whose context holds the
    // serial its vertex buffers were last derived from binds them as they are.
    uint64_t vin_serial;
    // Marks pipe and prog: a new value from vk_exec_vin_serial at every op or
    // target resolve that writes either, copied with the context, 0 before
    // the first (0 never matches). A draw whose context holds the serial its
    // thread last derived the pipeline key from takes that key as it is, so
    // code that writes pipe or prog must take a new serial
    // (vk_exec_state_changed).
    uint64_t state_serial;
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
    // What each of the last 8 tex_serial steps changed, at serial & 7: the
    // serial in the high word (an entry whose serial is not its step's tells
    // nothing), in the low one stage << 16 | first << 8 | count of the
    // texture handles a bind wrote (count 0: no texture handle, an image
    // bind), or VK_EXEC_TEX_ANY (what any handle means may have changed).
    uint64_t tex_steps[8];
};
static_assert(sizeof(p_set_rt) == 240, "SET_RT is compared as 240 bytes");
static_assert(offsetof(VkExec, pass_samples) + 4 - offsetof(VkExec, pass_w) == 64, "the 64 pass bytes");
static_assert(offsetof(VkExec, pipe) - offsetof(VkExec, vp) == 512, "the 512 fixed bytes");
static_assert(offsetof(VkExec, prog) - offsetof(VkExec, vp) == 872, "fixed and pipeline state: 872 bytes");
static_assert(offsetof(VkExec, vbuf) + sizeof(((VkExec*)0)->vbuf) - offsetof(VkExec, vp) == 1144,
              "fixed, pipeline and vertex-buffer state: 1144 bytes");

// The render-target checks' view of ex: its command buffer, fence and program.
inline VkRtstatsAt vk_exec_rtstats_at(const VkExec* ex)
{
    return {ex->cb, ex->fence, ex->prog ? ex->prog->serial : 0};
}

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
// Why an op built from the game's values was not recorded: a copy whose
// extent overflows 64 bits (or a Vulkan field), a copy leaving its pool, a
// dispatch over the device's group counts, a CPU-built index conversion
// larger than its pool range can hold.
enum { REFUSE_COPY_WRAP, REFUSE_COPY_POOL, REFUSE_DISPATCH, REFUSE_CONVERT, REFUSE_N };
// Counts one refusal in the run's totals (any recording thread; lock-free).
// With trace class gfx the frame log adds a line of a frame's refusals, and
// the replay's shutdown logs the run's (vk_exec_refused_log) when any.
void vk_exec_refuse(int why);
// The run's refusals so far, by reason (any thread).
void vk_exec_refused_run(uint64_t out[REFUSE_N]);
// The run's refusals as one line, when there were any (the replay's shutdown).
void vk_exec_refused_log(void);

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
extern VkExec exec_serial;                          // the serial context
// The thread-locals shared between the replay's files are constinit here and
// at their definitions: without dynamic initialisation another file reaches
// them directly, not through g++'s thread-local wrapper (whose null check
// UBSan misreports in g++ 12). Every shared thread-local of the replay keeps
// to this.
extern constinit thread_local VkExec* x_cur;        // the context recording on this thread; 0 outside
extern constinit thread_local VkExec* x_here_ex;    // the submission's serial context
extern constinit thread_local uint64_t x_pos;       // ops dispatched this submission
extern constinit thread_local ExecDC x_clears;
extern constinit thread_local int op_hit;           // timing slot the current op is booked under

// One op into ex's command buffer; 1 when it counts as a draw for splitting.
int vk_exec_op(VkExec* ex, const op_hdr* h);
// A vertex-input serial no thread handed out before (never 0). Any thread.
uint64_t vk_exec_vin_serial(void);
// ex's pipe or prog was written: a new state_serial. The thread that owns ex.
static inline void vk_exec_state_changed(VkExec* ex) { ex->state_serial = vk_exec_vin_serial(); }
// A step of ex's tex_serial that changed `what` (tex_steps). The thread that owns ex.
constexpr uint32_t VK_EXEC_TEX_ANY = 0xffffffffu;
static inline void vk_exec_tex_step(VkExec* ex, uint32_t what)
{
    const uint32_t s = ++ex->tex_serial;
    ex->tex_steps[s & 7] = (uint64_t)s << 32 | what;
}
// A fixed-state op applied to ex without recording; 0 for an op it does not take.
int vk_exec_state_op(VkExec* ex, uint32_t op, const void* payload);
void vk_exec_op_pos_set(uint64_t pos);
// "vk: %s (logged once)" the first time key (0..7) is used. Any thread.
void exec_warn_once(int key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Passes and barriers (vk_exec_pass.cpp) -----------------------------------------------
void vk_exec_pass_begin(VkExec* ex);
void vk_exec_pass_end(VkExec* ex);
// The pass end and the full barrier of a pass that ends only to split the
// command buffer or to record inline commands (its statistics queries are
// left to the pass's real end).
void vk_exec_pass_end_split(VkExec* ex);
void vk_exec_barrier_split(VkExec* ex);
void vk_exec_barrier(VkExec* ex);
void barrier_to(VkExec* ex, const VkImage* want, const VkImageAspectFlags* wasp, int nwant, int pass, VkImage dwant,
                VkImageAspectFlags dasp);
VkRect2D vk_exec_scissor(const VkExec* ex);

// ---- Splits, queue switches, chunk set-up (vk_exec_split.cpp, _queue.cpp, _chunkctx.cpp) ----
extern VkExecQueues exec_queues;
extern int part_start, part_first;
extern int split_draws;
extern uint64_t part_t0;
// The draw threshold of the current part (the first part's while part_first).
// Inline, the walk asks at every draw: the settings are read once (their line
// logged then, split_threshold_first, which sets split_logged).
extern std::atomic<int> split_logged;
int split_threshold_first(void);
inline int split_threshold(void)
{
    if (!split_logged.load(std::memory_order_relaxed)) [[unlikely]]
        return split_threshold_first();
    const VkExecKnobs& k = vk_exec_knobs();
    if (k.split_draws == 0 || !k.split_mode)
        return 0x7fffffff;
    return part_first ? k.split_draws_first : k.split_draws;
}
// Splits the command buffer when the policy says so (called by the walk).
void maybe_split(VkExec* ex);
// The split's TSC check (pure). split_tsc_rate: ticks per ns in 16.16, taken
// low (15/16), from two samples (ns, tsc) at least 10 ms apart; 0 when they
// are closer, out of order or absurd. split_tsc_until: for a part begun at
// t0 ns with a time limit of limit ns, read at now_ns with the TSC at tsc
// (read first), the TSC value before which the limit less 2 us cannot have
// passed at rate or more ticks per ns; 0 when less than 2 us are left, there
// is no limit or no rate.
// split_tsc_sample_ok: whether a clock read between two TSC reads makes a
// calibration sample (the reads close together, within 20000 ticks).
int split_tsc_sample_ok(uint64_t tsc_before, uint64_t tsc_after);
uint64_t split_tsc_rate(uint64_t ns0, uint64_t tsc0, uint64_t ns1, uint64_t tsc1);
uint64_t split_tsc_until(uint64_t now_ns, uint64_t tsc, uint64_t t0, uint64_t limit, uint64_t rate);
// The clock reads of the calling thread's split checks so far (tests).
uint64_t split_clock_reads(void);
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
// A chunk worker at the end of its chunk: adds its draw timing to the
// chunks' shared sums (ct_lock) and zeroes its own.
void vk_exec_draw_timing_chunk(void);
// The chunks' shared sums as text (" N draws, us in all:" and the phases),
// then zeroed; 0 when no chunk timed a draw. Any thread.
int vk_exec_draw_timing_chunks(char* buf, int size, double us_per_tick);
// Per graphics draw with its pipeline info (QELT_BIND_STATS): counts a draw
// with the program, pipeline state, textures and images of the draw before
// on this thread (same_prog), and with its buffers, viewport 0 and point
// size too (same_all). Inline: nothing while the statistics are off.
void repeat_note(VkExec* ex, const VkPipeInfo* info);
inline void repeat_stats(VkExec* ex, const VkPipeInfo* info)
{
    if (vk_exec_knobs().bind_stats)
        repeat_note(ex, info);
}
// Per indirect draw d with its argument and count spans (cp null without a
// count) and the effective max and stride: one "ind:" line while the
// QELT_IND_TRACE lines last, reading the count and the first records from
// guest memory when they are not in device memory.
void ind_trace(VkExec* ex, const p_draw_idx_ind* d, const VkMemSpan* ip, const VkMemSpan* cp, int32_t max,
               int32_t stride);
// Submission data (QELT_SUBMIT_DATA > 0): vk_exec_sd_read takes the setting
// from the replay's settings on its first call (vk_exec_sd_on,
// gfx/vk/device/vk.h) and answers it;
// vk_exec_sd_add books one submission's replay wall time, its start and end
// data steps and the thread's kernel time (ns) when it saw more than 1000
// draws, and every 240 such submissions logs their averages and starts over.
// The replay thread.
int vk_exec_sd_read(void);
void vk_exec_sd_add(uint64_t wall_ns, uint64_t begin_ns, uint64_t end_ns, uint64_t sys_ns, uint64_t draws);
// The specialisation ceiling (knob SPEC_CEIL on now): 1 when the submission of
// n handles is not walked, because the last walked one of n handles (1..63)
// saw more than 1000 draws (15 of every 16 such), with *draws its draw count;
// else 0. vk_exec_spec_note after every submission while the knob is on
// (walked: it was walked, draws: the draws it saw) remembers the count and
// logs the share left out every 2400 submissions. The replay thread.
int vk_exec_spec_skip(int n, uint64_t* draws);
void vk_exec_spec_note(int n, int walked, uint64_t draws);
// The submission data and the specialisation ceiling start afresh: the
// setting is taken again at the next submission, the sums, the remembered
// walks and the counts toward their lines are zeroed. No replay running.
void vk_exec_measures_reset(void);
// ---- The device-fault report (vk_exec_fault.cpp) ------------------------------------------
// Notes a drawn shader pair, or a dispatched shader with b null (the fault
// report lists the last 64 of each recording thread).
void recent_note(const GfxShader* a, const GfxShader* b);
// How many notes the calling thread's ring has taken: its own, or the
// shared one while it has none (which other threads move too). Equal
// answers around a stretch: nothing was noted into that ring in between.
// Inline: a relaxed read of the count the thread notes into (recent_at_mine:
// the shared ring's until the thread's own ring is made).
extern constinit thread_local const std::atomic<uint32_t>* recent_at_mine;
inline uint32_t recent_mark(void) { return recent_at_mine->load(std::memory_order_relaxed); }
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
// A read of img (a sampled image): counted when it is the layered target
// whose clears are still pending. Inline, asked for every sampled image;
// vk_exec_dc_read_pending counts.
void vk_exec_dc_read_pending(void);
inline void vk_exec_dc_read(VkImage img)
{
    if (img && img == x_clears.img && x_clears.pending)
        vk_exec_dc_read_pending();
}
// The layered depth-clear knob's mode (rt_knob: 0 off, 1 on, 2/3 by A/B
// blocks), read on the first call. Any recording thread.
int vk_exec_dc_mode(void);
// The perf line of the layered depth clears from vk_exec_dc_stats, when the
// knob has been read and is on in any form; nothing otherwise. The replay thread.
void vk_exec_dc_log(void);
// 1 when a clear of target t is an image clear outside a pass (no pass open,
// a plain 2D target in its image's own format, the pass's size, no scissor
// cutting it), 0 when it is an attachment clear. Pure.
int clear_is_image(const VkExec* ex, const VkExecTarget* t);
// Layered depth clears made in the middle of a sequence so far (any thread).
uint64_t vk_exec_dc_mid(void);
// The calling thread's x_clears (for tests, which cannot reach another file's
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
// The bytes one transient chunk holds: the most an index list built on the
// CPU may take (a larger one is refused, not given a chunk of its own).
constexpr uint64_t kScratchChunk = 4ull << 20;
VkDescriptorSet alloc_set(VkExec* ex, VkDescriptorSetLayout layout);
// A set of layout that lives until ex's fence completes, like alloc_set, but
// stays allocated afterwards: it goes back to a store of sets by layout and
// a later call for the same layout from the same recorder gets it again, to
// be written afresh (a driver may map memory for every set it allocates).
// The recorder is the calling thread, or the recorder thread when it owns
// ex's command buffer: a set is rewritten only by whoever recorded the
// command buffers that bound it before. The store
// holds at most 16384 sets; beyond that, or for a layout it has no room for,
// the set is alloc_set's. layout must live until vk_exec_cb_shutdown, which
// lets the store go (the pipelines' layouts do). Recording thread; takes
// spare_lock briefly.
VkDescriptorSet alloc_set_kept(VkExec* ex, VkDescriptorSetLayout layout);
// The set a binding writes: alloc_set_kept's, unless the write is made on
// this thread (in_order 0) while the recorder thread owns ex's command
// buffer. Such a set would be rewritten outside the order of its taker's
// recording (the recorder thread begins, and so resets, the buffers that
// bound it before), so it is alloc_set's. Recording thread.
VkDescriptorSet alloc_set_for_write(VkExec* ex, VkDescriptorSetLayout layout, int in_order);
// The store's sets: allocated, and of them free now (any thread).
void vk_exec_cb_sets(int* sets, int* free_sets);
// Sets of the thread's current resources found by their content: the set of
// layout made in this command buffer for ex's fence whose descriptors were
// bytes [0..n) of data, or none. Sets live until their fence completes and
// are never written again, and the handles they name are destroyed only
// after the fences that use them (deferred destruction), so equal bytes name
// the same objects. Sets of more than kSetMemoBytes are not kept. Recording
// thread only; no lock; may make the thread's resources (as alloc_set).
constexpr uint32_t kSetMemoBytes = 384;
VkDescriptorSet set_memo_find(VkExec* ex, VkDescriptorSetLayout layout, const void* data, uint32_t n);
// Remembers set (just written with bytes [0..n) of data) for set_memo_find.
void set_memo_put(VkExec* ex, VkDescriptorSetLayout layout, const void* data, uint32_t n, VkDescriptorSet set);
void note_written(VkExec* ex, uint64_t addr, uint64_t size);
void vk_exec_written_share(VkExec* ex);
void record_fixed(VkExec* ex);
uint32_t vk_exec_streams(VkExec* ex, const VkPipeInfo* info);
void bind_vertex_buffers(VkExec* ex, uint32_t streams);
void feedback_barrier(VkExec* ex);
// The attachments a draw with key s writes are marked in ex->fb_dirty (with
// the device's feedback loops on) and answered (0 with them off); id is the
// key's DrawKM id, 0 for a key that has none. Recording thread with its
// draw state made.
uint32_t feedback_written_mask(VkExec* ex, const VkPipeState* s, uint64_t id);
// The attachments of ex's pass a draw with key s writes: colour bit i for a
// colour target with channels written, bit 8 for depth (writes or stencil).
uint32_t feedback_wmask(VkExec* ex, const VkPipeState* s);
// feedback_wmask, kept from the thread's last call while the key's DrawKM id
// (non-zero) and the pass attachments (their count, the colour and depth
// images) are the same. Recording thread with its draw state made.
uint32_t feedback_wmask_kept(VkExec* ex, const VkPipeState* s, uint64_t id);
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
// Per draw: opens an occlusion query around the draw while the game counts
// samples and none is open. Inline: nothing while it does not count (a read
// of the replaying thread's vk_exec_oq_counting).
extern int vk_exec_oq_counting;
void vk_exec_oq_take_draw(VkExec* ex);
inline void vk_exec_oq_draw(VkExec* ex)
{
    if (vk_exec_oq_counting)
        vk_exec_oq_take_draw(ex);
}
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

// ---- Driver constants, uniform reads, written-range sharing (vk_exec_c0, _uptr, _wshare.cpp) ---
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
// After *ex took another context's state: gives back what belongs to the
// recording under way (its command buffer, fence, recorded count and views),
// from keep, the context as it was.
inline void vk_exec_keep_recording(VkExec* ex, const VkExec& keep)
{
    ex->cb = keep.cb;
    ex->fence = keep.fence;
    ex->recorded = keep.recorded;
    ex->views = keep.views;
    ex->nviews = keep.nviews;
    ex->cap_views = keep.cap_views;
}
// Every recording thread's pipeline memo is dropped before its next lookup:
// the pipeline records it names go with vk_pipeline_shutdown. Called by the
// replay's shutdown (through vk_exec_bind_shutdown); any thread, lock-free.
void vk_exec_draw_memo_drop(void);
void warn_once(int key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vk_exec_op_draw(VkExec* ex, uint32_t op, const void* payload);
int vk_exec_bind_state(VkExec* ex, uint32_t op, const void* payload);
// The two binding ops of nearly every draw as vk_exec_bind_state makes them,
// inline for the walk's step: a uniform-block bind, and a bind of one
// texture handle in range. 1 when op was one of them (done), 0 for any other
// op or form (nothing done). The recording thread of ex.
[[gnu::always_inline]] inline int vk_exec_bind_common(VkExec* ex, uint32_t op, const void* payload)
{
    if (op == OP_BIND_UBO) {
        const auto* p = (const p_bind_buf*)payload;
        if (p->stage >= 0 && p->stage <= 7 && p->index >= 0 && p->index < 18)
            ex->ubo[p->stage][p->index] = *p;
        return 1;
    }
    if (op == OP_BIND_TEX) {
        const auto* p = (const p_bind_handles*)payload;
        if (p->n != 1 || p->stage < 0 || p->stage > 7 || p->first < 0 || p->first >= 160)
            return 0;
        ex->tex[p->stage][p->first] = p->h[0];
        // The slot written (tex has 160 a stage, so first fits 8 bits).
        vk_exec_tex_step(ex, (uint32_t)p->stage << 16 | (uint32_t)p->first << 8 | 1u);
        return 1;
    }
    return 0;
}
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
// The shader memo: QELT_SHADER_MEMO as a mode (1 on, 0 "0", 2 "check"; pure)
// and the calling thread's mode (read on first use).
int shader_memo_parse(const char* v);
int shader_memo_on(void);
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
// Forgets the calling thread's support buffer binding, so that the next
// support_info builds and places it again (a segment capture starts or ends:
// its blocks go into the lasting store, not the command buffer's scratch).
// Recording thread.
void vk_exec_support_forget(void);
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

// ---- Descriptor build skip (vk_exec_bskip.cpp) ------------------------------------------
// A graphics draw whose build inputs equal the last build's on this thread
// records nothing: bind_resources asks rs_test first (step 4 of its build)
// and, after a build that rs_test let run, hands its descriptors to rs_keep.
// Recording thread; the state is the thread's BindTls.rs.
// One storage buffer whose address is read from user bank `res->cbuf_slot`
// of NVN stage st: the address read goes into the signature.
struct RsPtr {
    int st;
    const GfxShaderRes* res;
};
// One byte range of the replay context a pipeline's build reads.
struct RsRange {
    uint32_t off, len;
    uint16_t uniform;             // 1: a user uniform-buffer record
    uint16_t bind;                // the binding that reads it (ranges of two bindings are not merged)
};
// One 8-byte word of a range, as the build skip compares it.
struct RsWord {
    uint32_t off;                 // in the replay context
    uint16_t uniform;             // of its range
    uint16_t bind;                // of its range
};
// The bound-slot list of one pipeline: made on first use, kept until
// vk_exec_bind_shutdown (never freed while a replay runs).
struct RsList {
    uint32_t n;                   // ranges
    uint32_t bytes;               // their total
    uint8_t sup;                  // the support buffer is read
    uint8_t c0;                   // the driver-constant bank is read
    uint8_t ok;                   // usable (1024 descriptors, 4 pointers, 73,728 bytes at most)
    uint8_t np;
    uint8_t samp;                 // a separate sampler is read (its op bumps no binding generation)
    RsPtr p[4];
    RsRange* r;                   // n ranges, in the same allocation
    // The ranges word by word (bytes / 8 words, in the same allocation);
    // a list with a range of part words is not ok.
    uint32_t nw;
    RsWord* w;
};
// The bound-slot list of info's pipeline. Takes rs_lock on this thread's
// first question about info; the answer lives until vk_exec_bind_shutdown.
const RsList* rs_list(VkExec* ex, const VkPipeInfo* info);
// What rs_test tells rs_keep about the build it let run (the caller's, on
// its stack between the two calls).
struct RsArm {
    int armed;                    // rs_test let this build run with the skip on
    int could_skip;               // ... and the inputs said it could have been skipped
    int has_sig;                  // the inputs' signature was taken
    int only_slots;               // ... equal to the last build's, which is still bound, and only the
                                  // bound slots of the bindings in DrawRS.chg differ
};
// Step 4 of bind_resources: 1 when the build was skipped or only the
// uniform-block offsets were bound again (the caller returns; `recorded`
// was counted), 0 when the build runs (res_valid cleared, the census armed).
// Fills *arm for rs_keep.
int rs_test(VkExec* ex, const VkPipeInfo* info, RsArm* arm);
// Step 15: the bookkeeping of a build rs_test let run (d: its nd descriptors;
// arm as rs_test filled it for this build).
void rs_keep(VkExec* ex, const VkPipeInfo* info, const VkDescSlot* d, uint32_t nd, const RsArm& arm);
// Frees every bound-slot list (the replay's shutdown; no replay runs).
void rs_shutdown(void);
// QELT_BIND_SKIP of the calling thread (0 off, 1 on, 2 check), read once.
int rs_mode(void);
// The knob UBO_SKIP now (read once): draws that change only their uniform
// blocks rebind the last sets.
int ubo_skip_on(void);

// ---- Draw cache of descriptor sets (vk_exec_dcache.cpp) ---------------------------------
// Sets kept for the process, found by set layout and descriptors (uniform
// buffers dynamic, their offsets given at bind). All recording threads share
// it under one lock; a set it hands out names no destroyed handle.
// Fills a new cached set (called under the cache's lock).
typedef void (*DcWriteFn)(void* ctx, VkDescriptorSet set);
// The cached set of layout sl and descriptors d[0..n): found, or allocated and
// filled by write(ctx, set). fence: the submission being recorded (pools of an
// emptied cache are destroyed once it completes). Recording threads; takes
// the cache's lock; fatal when pools or sets cannot be had.
VkDescriptorSet vk_dcache_get(VkDescriptorSetLayout sl, const VkDescSlot* d, uint32_t n, uint64_t fence,
                              DcWriteFn write, void* ctx);
// Times the cache was emptied: a remembered set is valid while this is unchanged. Any thread.
uint64_t vk_dcache_epoch(void);
// The repeat probe (QELT_DRAW_CACHE_PROBE): sees the nd descriptors of one
// build. Any recording thread; own lock.
void vk_dcache_probe(const VkPipeInfo* info, const VkDescSlot* d, uint32_t nd);
// Empties the cache now (its pools go once every issued submission is done):
// the replay's shutdown, before the device its sets belong to goes. Any thread.
void vk_dcache_drop(void);
// The completion callback that destroys the pools of an emptied cache.
void dc_retire(void* arg);
// Tests: sets entered now, pools in use, and retired pools not destroyed yet.
// Any thread; takes the lock.
void vk_dcache_counts(uint32_t* used, uint32_t* pools, uint32_t* retired);

// The sets this thread last bound through the draw cache, with the buffers,
// ranges and offsets of their dynamic uniform buffers (the uniform-block
// rebind of the build skip compares them; ds_bound of DrawB says whether a
// set is still bound). Recording thread.
struct DcBound {
    const VkPipeInfo* info;       // the graphics pipeline of set 0's bind; NULL none
    VkDescriptorSet set[2];
    uint32_t n[2];                // dynamic offsets
    uint32_t dyn[2][64];
    VkBuffer buf[2][64];
    VkDeviceSize range[2][64];
};
extern constinit thread_local DcBound DCB;
// Binds set s (descriptors ds[0..n), bindings i0..i1 of info, the build's
// writes w indexed by binding) through the draw cache: dynamic uniform
// buffers become dynamic offsets (ds is left with their offsets at 0), the
// set is bound unless it is bound already with those offsets. Returns the set.
VkDescriptorSet dc_bind(VkExec* ex, const VkPipeInfo* info, uint32_t s, VkDescSlot* ds, uint32_t n,
                        const VkWriteDescriptorSet* w, uint32_t i0, uint32_t i1);
// The write callback of dc_bind's new sets (ctx: a DcCtx).
struct DcCtx {
    const VkPipeInfo* info;
    uint32_t s;
    const VkDescSlot* d;
    uint32_t n;
    const VkWriteDescriptorSet* w;
    uint32_t i0, i1;
};
void dc_write(void* ctx, VkDescriptorSet set);
// The reuse capture notes a set dc_bind binds (at: its first descriptor in
// the build). Recording thread.
void ru_note_set(const VkPipeInfo* info, uint32_t s, const VkDescSlot* ds, uint32_t n, uint32_t at, uint32_t i0,
                 uint32_t i1);

// ---- Reuse and segments (vk_exec_reuse.cpp, vk_exec_seg.cpp, vk_exec_xb.cpp) --------------
// Reuse of recorded draws (QELT_REUSE): the serial replay thread only (the
// mode is refused with chunked replay), no lock but the texture lock around
// slot refreshes. ru_draw, ru_draw_end and ru_submission are declared with
// the later share below; the notes do nothing unless a capture runs on the
// calling thread (ru_capturing).
// Why a capture is not stored (0: the recorder window was not usable).
enum {
    RUB_VOLATILE = 1,             // a scratch copy
    RUB_WRITTEN = 2,              // a written storage buffer
    RUB_UREAD = 3,                // an address read from a uniform bank
    RUB_STORAGE = 4,              // a storage image
    RUB_SCRATCH_INDEX = 5,        // CPU-built indices
    RUB_NO_TEMPLATE = 6,          // a set without an update template
    RUB_TOO_MANY = 7,             // a list is full
};
// The source a stored bank descriptor is refreshed from when the draw is
// reused: 0 as captured, 1 the uniform snapshot, 2 the driver-constant bank,
// 3 the support buffer, 4 the push-constant bank, RU_BANK the bank resolved
// in place again (ubo_info).
enum { RU_BANK = 5 };
// The set a reused draw bound last for one stored set record.
struct RuSetMemo {
    VkDescriptorSet set;
    uint64_t sig, epoch;
};
void ru_note_tex(uint64_t h, VkImage image, int storage);
// Binds stored set s of info again (its n descriptors ds, bindings i0..i1)
// with the bank descriptors refreshed by kind; through the draw cache, or the
// set of memo rs when its signature and the cache's epoch are unchanged.
// 0 when a snapshot bank is no longer covered, 2 when bound as the last hit
// bound it, else 1. Records into ex->cb.
int ru_bind_set(VkExec* ex, const VkPipeInfo* info, uint32_t s, const VkDescSlot* ds, uint32_t n, uint32_t i0,
                uint32_t i1, const uint8_t* kind, const uint8_t* kst, const uint8_t* kslot, uint32_t c0_binst_,
                RuSetMemo* rs);
// The mode (0 off, 1 on, 2 check, 3 B blocks, 4 store), read on first use
// (ru_mode_read, once in the process) into ru_mode_v (-1 until then; release
// store after the read made the reuse tables, acquire read, so that a thread
// that sees the mode sees the tables). Any thread; an inline read of the
// flag, so the walk asks it at every draw.
extern std::atomic<int> ru_mode_v;
int ru_mode_read(void);
inline int ru_mode(void)
{
    const int m = ru_mode_v.load(std::memory_order_acquire);
    return m >= 0 ? m : ru_mode_read();
}

// Draw segments (QELT_SEG) and kept descriptors (QELT_BIND_XF). The segment
// hooks do nothing unless a segment capture runs on the calling thread.
enum { SEG_NO = 0, SEG_HIT = 1, SEG_CAP = 2 };
enum {
    SEGB_SKIP = 1, SEGB_PASS = 2, SEGB_FEEDBACK = 3, SEGB_INDEX = 4, SEGB_DESC = 5, SEGB_CLASSIC = 6,
    SEGB_ROWS = 7, SEGB_TEMPORAL = 8,
};
// The segment mode (0 off, 1 on, 2 check), read once. Any thread.
int vk_exec_seg_mode(void);
// 1 for the ops a segment may hold. Pure.
int vk_exec_seg_op(uint32_t op);
// 1 when the op starts a segment: the XXH3-64 of its payload has its low
// three bits 0 (an op without payload never does). Pure.
int seg_anchor(const op_hdr* h);
// The key of a run of ops from ex's state (the slot shapes of binding ops,
// not their addresses, handles or values). Pure.
uint64_t vk_exec_seg_key(const VkExec* ex, const op_hdr* const* ops, int nops);
// The chunk recorder's attempt at a run of nops ops holding ndraws draws.
int vk_exec_seg_begin(VkExec* ex, const op_hdr** ops, int nops, int ndraws);
void vk_exec_seg_end(VkExec* ex);
void vk_exec_seg_log(void);
void seg_cap_draw(VkExec* ex, const VkPipeInfo* info, VkPipeline pipeline, const GfxShader* vs, const GfxShader* fs,
                  uint32_t fbl, uint32_t wmask);
void seg_cap_span(uint64_t addr, const VkMemSpan* sp, VkBuffer recorded);
uint8_t* seg_cap_rows(int stage, uint32_t bytes, VkDeviceAddress* addr);
// Places n constant bytes a captured draw reads (its support buffer) in the
// process-wide support store, shared with every block of the same bytes; 1
// with the store's buffer and the block's offset (both live until the device
// goes), 0 when n is above 1536 or the store is full (the capture is then
// not kept). Any recording thread; takes the store's lock.
int seg_support(const uint8_t* b, uint32_t n, VkBuffer* buf, VkDeviceSize* off);
// While a capture runs: for set s of info (not pushed) whose descriptors
// data are the support bank alone, placed in the support store, the store's
// lasting set of that layout naming that block (made and written on first
// need; it lives until the device goes); VK_NULL_HANDLE otherwise (the set is
// made as usual, and the capture is not kept). Recording thread; takes the
// store's lock.
VkDescriptorSet seg_support_set(const VkPipeInfo* info, uint32_t s, const VkDescSlot* data);
// One draw of a kept segment, as its capture recorded it: the pipeline, its
// shaders, and the first row and row count per stage (0 vertex side, 1
// fragment) in the segment's rows buffer.
struct SegDraw {
    const VkPipeInfo* info;
    VkPipeline pipe;
    const GfxShader* vs;
    const GfxShader* fs;
    uint32_t fbl, wmask;
    uint16_t row[2];
    uint8_t span[2];
};
// A vertex or index buffer span a kept segment recorded.
struct SegSpan {
    uint64_t addr;
    VkMemSpan sp;
    VkBuffer rec;
};
// A hit: writes the rows of segment draw d from ex's state (the draw op h)
// into rows (the segment's mapped rows buffer); 0 when the draw cannot be
// served by its kept recording. Recording thread; records nothing.
int vk_exec_seg_fill(VkExec* ex, const SegDraw* d, const op_hdr* h, uint8_t* rows);
// The bindless half of a fill (vk_exec_bindless.cpp): the rows of info's
// descriptors d written at d's rows; 0 when their entry counts differ from
// the captured ones.
int vk_exec_seg_rows(VkExec* ex, const VkPipeInfo* info, VkDescSlot* d, const SegDraw* sd, uint8_t* rows);
// 1 while a segment capture runs on the calling thread.
// The capture in progress on the calling thread (null while none runs).
struct SegCap;
extern constinit thread_local SegCap* seg_cap;
// Whether a segment capture runs on the calling thread: an inline read of
// seg_cap, asked at every draw.
inline int seg_capturing(void) { return seg_cap != nullptr; }
// The chunk recorder's finder: from ops[0] (a draw, the candidate), the run
// a segment attempt takes among at most n ops: *nops ops up to its last
// draw, *ndraws draws (16 at most; an anchor draw after 2 or more ends it).
// Pure.
void vk_exec_seg_collect(const op_hdr* const* ops, int n, int* nops, int* ndraws);
// The chunk recorder's segment finder, per chunk (a skip counter and the op
// to retry at).
struct SegFind {
    int skip;
    const op_hdr* retry;
};
namespace par {
struct Pos;
}
// Offers the op h (just taken from p, *left ops after it) to the segments:
// 1 when h and the ops of its run were recorded or served here (p and *left
// past them), 0 when h is to be recorded as usual. Chunk recorder thread.
int vk_exec_seg_chunk_op(VkExec* ex, const op_hdr* h, par::Pos* p, uint64_t* left, const uint64_t* handles, int n,
                         SegFind* f);
// Device teardown: destroys the entries' pools and rows buffers and the
// support store; the cache starts empty. No recording may run.
void vk_exec_seg_shutdown(void);
// Tests: the cache's counters in the statistics line's order.
struct SegCounts {
    uint64_t n_try, n_hit, n_cap, n_pub, n_undo, n_kill, n_full, n_chk, n_chk_bad, n_first, draws_hit;
    uint64_t bad[9];
    // Captures that took an entry another thread let go, and so recorded
    // into a new command buffer, the entry's old one freed.
    uint64_t n_renew;
};
void seg_counts(SegCounts* out);
// Kept descriptors (xb_mode is declared with the later share below): the nd
// descriptors kept for key, pipeline info and count, or NULL; with "use" an
// entry whose textures, samplers or destroyed handles changed since it was
// kept is no hit. xb_put keeps d (the descriptors keep[] marks are compared
// with had when given). Recording thread; the table is the process's (one
// recording thread uses it at a time: graphics builds of the serial replay).
const VkDescSlot* xb_get(uint64_t key, const VkPipeInfo* info, uint32_t nd);
void xb_put(uint64_t key, const VkPipeInfo* info, const VkDescSlot* d, uint32_t nd, const uint8_t* keep,
            const VkDescSlot* had);
// Step 5 of bind_resources: the key of a graphics build (0 when the
// measurement is off, the pipeline's bound-slot list is unusable or the pass
// has feedback-loop images) and the descriptors kept for it. xkeep marks the
// descriptors of the build the measurement may keep (fill_binding).
const VkDescSlot* xb_begin(VkExec* ex, const VkPipeInfo* info, uint64_t* key);
extern constinit thread_local uint8_t xkeep[1024];
// Tests: the counters (found, equal, different, draws) and a fresh start
// (the settings read again by vk_exec_knobs_read, table emptied).
void xb_counts(uint64_t* hit, uint64_t* equal, uint64_t* diff, uint64_t* draws);
void xb_test_reset(void);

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
// The settings of the read-back (IndCfg, vk_exec_knobs.h: pure parse of the
// QELT_IND_* values, each NULL when unset) and whether a draw of vertex-shader
// hash vs in frame is noted under them (capturing: a graphics capture runs).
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

// ---- Pass hazards (vk_exec_hazard.cpp) ------------------------------------------------------
// Each recording thread tracks, per command buffer, the image ranges written
// (pass targets, tracked clears) and sampled since the last barrier, and lets
// barrier_to leave the barrier out before a pass whose targets nothing since
// touched (QELT_PASS_HAZARDS, read once: 0 off, 1 on, 2 in the B blocks, 3
// counted only). The ph_* calls run on the recording thread of ex; the
// record, the learned keys and ph_gen are the thread's own; the counters are
// process-wide atomics.
struct PhRange {
    VkImage image;                // 0: none
    uint32_t l0, l1;              // levels [l0, l1)
    uint32_t a0, a1;              // layers [a0, a1); 0 .. 0xFFFFFFFF for a 3D image
    uint32_t bound;               // the image aliases guest pool memory
};
// Both ranges on one image with overlapping level and layer intervals. Pure.
int ph_meets(const PhRange* a, const PhRange* b);
// The draw-side check's calls (ph_draw and ph_textures): a sampled range (1 =
// it was written before the current pass, whose barrier was left out), a
// store to memory (returns whether the barrier was left out), a hazard found
// (1 = end and begin the pass again) and a draw made.
int ph_sample(const PhRange* s);
int ph_stores(void);
int ph_conflict(void);
void ph_drew(void);
enum {
    PH_FRESH, PH_OTHER, PH_STORE, PH_WRITTEN, PH_SAMPLED, PH_POOL, PH_LEARNED, PH_LEFT_OUT, PH_RESTART_FIRST,
    PH_RESTART_LATER, PH_CLEAR_KEPT, PH_CLEAR_LEFT_OUT, PH_FORCED, PH_NCOUNT
};
// Tests only: sets the mode (instead of reading it); the counters since the
// last ph_log or ph_test_counts (cleared by the call); when blind is set the
// tracker finds no conflict between a pass and what came before it (it calls
// every dependent pass independent), to show the checker sees the hazard.
void ph_test_mode(int mode);
void ph_test_counts(uint64_t out[PH_NCOUNT]);
extern int ph_test_blind;

// ---- Feedback loops of draws (vk_exec_fbl.cpp) ------------------------------------------
// Recording thread of ex. feedback_scan: which attachments of the open pass
// (bits 0..7 colour, 8 depth) the fragment shader samples, memoised on the
// shader, tex_serial and pass_serial (after texture binds alone, only the
// slots they bound are looked at). attached_as: which attachments a range
// overlaps (pure). sampled_sub: the image range texture handle h samples
// (takes the texture lock shared, exclusive when needed, releases it).
// feedback_range: sampled_sub through the thread's memo (checked against the
// slots generation and the slot's token; QELT_TEX_MEMO=0 off, check fatal on
// a difference).
uint32_t feedback_scan(VkExec* ex, const GfxShader* fs);
uint32_t attached_as(const VkExec* ex, const PhRange* r);
PhRange sampled_sub(uint64_t h);
PhRange feedback_range(uint64_t h);
// Tests only: stands in for the texture lookup of sampled_sub (NULL: the real one).
extern PhRange (*fbl_lookup_seam)(uint64_t h);
// Calls f(stage, slot) for each texture slot of stages 0 and 1 that the
// tex_serial steps of ex after `since` bound into (a slot bound twice comes
// twice) while f returns 1. 1 when every step is known and f never said 0;
// 0 when f did, or a step may have changed more than its slots (a pool, a
// bind out of range, a step no longer in tex_steps). Recording thread of ex.
template <class F>
inline int tex_rebound(const VkExec* ex, uint32_t since, F&& f)
{
    uint32_t d = ex->tex_serial - since;
    if (d > 8)
        return 0;
    for (uint32_t s = since + 1; d; d--, s++) {
        const uint64_t e = ex->tex_steps[s & 7];
        const uint32_t what = (uint32_t)e;
        if ((uint32_t)(e >> 32) != s || what == VK_EXEC_TEX_ANY)
            return 0;
        const uint32_t st = what >> 16, first = (what >> 8) & 0xff, n = what & 0xff;
        if (st < 2)
            for (uint32_t k = first; k < first + n; k++)
                if (!f((int)st, (int)k))
                    return 0;
    }
    return 1;
}
// The common case of tex_rebound, without its walk: 1 with the stage and
// slot in *st and *k when exactly one step of ex came after `since` and it
// bound one slot of stage 0 or 1; 0 otherwise (tex_rebound answers then).
// Recording thread of ex.
inline int tex_rebound_one(const VkExec* ex, uint32_t since, uint32_t* st, uint32_t* k)
{
    const uint32_t s = since + 1;
    const uint64_t e = ex->tex_steps[s & 7];
    const uint32_t what = (uint32_t)e;
    if (ex->tex_serial != s || (uint32_t)(e >> 32) != s || what == VK_EXEC_TEX_ANY || (what & 0xff) != 1 ||
        (what >> 16) >= 2)
        return 0;
    *st = what >> 16;
    *k = (what >> 8) & 0xff;
    return 1;
}
// The texture slots s samples through its slots (not through a bank), bit
// k % 64 of word k / 64. Pure.
void tex_used_slots(const GfxShader* s, uint64_t out[3]);

// ---- Shadow-map draws (vk_exec_shadow.cpp) ---------------------------------------------
// The shadow-map count of one frame (the global one, or the chunk planner's copy).
struct VkExecShadow {
    uint64_t frame;               // vk_exec_presented the count belongs to
    int runs;                     // shadow-map runs so far
    int was;                      // the previous draw went into a shadow map
    int nmaps;
    const void* maps[8];          // distinct shadow-map textures, at most 8
};
extern uint64_t vk_exec_presented;
// Settings, once per process (any thread first; all store the same).
void shadow_init(void);
// Books the finished frame when a new one began (the replay thread).
void shadow_frame(void);
// The chunk planner's count (replay thread): what 0 begins c from the frame
// state, 1 books a draw of w into c, anything else commits c.
void vk_exec_shadow_walk(VkExecShadow* c, VkExec* w, int what);
// 1 when ex's targets make a draw a shadow-map draw (depth of NVN format 50
// with three layers, none of the first rt.n colour targets set). Pure.
int shadow_target(const VkExec* ex);
// Tests only: the shared count, the mode and the globals start over.
void shadow_test_reset(void);
VkExecShadow* shadow_shared(void);

struct CbSlot {
    VkCommandBuffer cb;
    uint64_t fence;               // the last submission that used it
};
// The calling thread's n zeroed records of T held in slot (a constinit
// thread_local pointer, one per T): made on first use, freed and the slot
// cleared when the thread ends. Fatal ("vk: out of memory (<what>)") when
// none can be had.
template <class T>
T* vk_exec_thread_records(T*& slot, size_t n, const char* what)
{
    if (!slot) {
        struct Owner {
            T** p;
            ~Owner()
            {
                free(*p);
                *p = nullptr;
            }
        };
        static thread_local Owner owner{&slot};
        (void)&owner;
        slot = (T*)calloc(n, sizeof(T));
        if (!slot)
            rt_fatal("vk: out of memory (%s)", what);
    }
    return slot;
}

// One recording thread's command pool and the command buffers made from it.
struct ThreadCbs {
    VkCommandPool pool;
    CbSlot* slot;
    int nslot, cslot;
};
// Makes tc's pool (resettable buffers, the graphics family) when it has none;
// fatal ("vk: <what> command pool") when Vulkan fails. The thread that owns tc.
void vk_exec_cb_pool(ThreadCbs* tc, const char* what);
// The slot tc holds whose last submission has completed, else a new command
// buffer of level from tc's pool (made here when it has none; the slots grow
// from first_cap); the caller sets its fence and begins it. Fatal, naming what
// ("vk: <what> command buffer", "vk: out of memory (<oom>)"), when Vulkan or
// memory fails. The thread that owns tc.
CbSlot* vk_exec_cb_slot(ThreadCbs* tc, VkCommandBufferLevel level, int first_cap, const char* what, const char* oom);
// One command buffer of level from pool; fatal ("vk: <what> command buffer")
// when Vulkan fails. The thread that owns pool.
VkCommandBuffer vk_exec_cb_alloc(VkCommandPool pool, VkCommandBufferLevel level, const char* what);

// ===========================================================================
// Chunked replay (vk_exec_par.cpp: entry, walk and cut plan; vk_exec_chunk.cpp:
// chunk records, the "vk chunks" workers and the in-order hand-over)
// ===========================================================================
// The replay thread walks a submission without recording (the walk state
// par_state.end mirrors what the serial replay's context would be), cuts it into at
// most 64 chunks, each starting from a copy of the walk state, and the chunk
// recorders (the replay thread, index 0, and workers 1..16) record the chunks
// into command buffers of their own; the replay thread hands them to
// submission strictly in chunk order. par_state lives for the process; everything in
// it but the hand-over fields is the replay thread's. The hand-over fields
// (avail, walking, gen, ready, the waits) are guarded by par_state.lock, next is an
// atomic taker count, the statistics the recorders add are atomic. A chunk
// is published (avail raised under the lock) only once its fields are final;
// the lists the recorders read (upd, cond, the depth images) only grow at
// their ends and are reserved before anything is published.
namespace par {

constexpr int MAX_CHUNKS = 64;
constexpr int MAX_THREADS = 16;
constexpr int CALL_DEPTH = 8;

// A position in a submission's op stream.
struct Pos {
    int hi;                       // the command handle walked
    int depth;                    // CALLs entered, 0..8
    const op_hdr* h;              // the op at the position
    const op_hdr* ret[CALL_DEPTH];   // per entered CALL, the op after it
};

// One chunk of the submission (64 records, reused by every submission).
struct Chunk {
    Pos pos;                      // where it starts
    VkExec* ex;                   // its replay state (the walk state at its start)
    VkExec* ex0;                  // the start state saved at the first recording
    uint64_t op0;                 // ops walked before its first op
    int d0, upd0, cond0;          // draws, UPDATE_UB and RENDER_COND ops before it
    int dimg0;                    // distinct depth images before it, -1 unknown
    VkCommandBuffer cb;
    uint64_t ns;                  // the first recording's time
    double pred0;                 // the cost model's prediction at its start
    uint64_t drops;               // snapshot regions dropped while it was recorded
    VkCompletionList done;        // completions asked for by its recording
    int keep;                     // of them, the first recording's thread resources (kept on a new recording)
    VkExecFrame counters;
    VkUsnapLog ulog;              // snapshot regions read and where
};

// One learned profile of recording cost per draw.
struct CostProf {
    int draws;                    // the submission size it describes, 0 empty
    uint64_t used;                // subs when last learned
    float ns[512];                // ns per draw for draws 32b .. 32b+31, 0 unknown
};

enum { R_REPORT, R_RESET, R_COND, R_QUEUE, R_FEW, R_BUSY, R_TEMPORAL, R_COUNT };

struct State {
    // Settings (read at the first call)
    int mode, walk_diag, chunk_draws, first_draws, warm, depth_off, cut, cut_op, oplog[2];
    int inpass, inpass_one, precheck, pipe, ew, cost, head_draws, head_ab;
    uint64_t subs;

    // The walk
    VkExec end;
    uint64_t plan_ops;
    int plan_draws, wdraws;
    const void** upd;
    int nupd, cupd;
    VkCondPlanned* cond;
    int ncond, ccond;
    VkCondPlan cplan;
    VkExecQueues wq;
    int* tids;
    int ntid, ctid, pre_from;
    VkImage dimg[128];
    int ndimg, dimg_over;
    VkImage wdimg;
    uint32_t wdlayers;
    VkImage dc_img;
    uint32_t dc_left;
    int pipe_now, ew_now, head_now, head_at;
    int qleft, pre_draws;

    // Cost model
    CostProf cost_prof[4];
    int cost_slot, cost_now;
    double cost_run, cost_cap;
    float cost_mean;

    // Hand-over
    const uint64_t* handles;
    int n;
    uint64_t fence;
    VkExec* ex;
    Chunk ch[MAX_CHUNKS];
    int nch;
    VkExec* exbuf[MAX_CHUNKS];
    VkExec* exbuf0[MAX_CHUNKS];
    uint32_t gen;
    std::atomic<uint64_t> next;
    int avail, walking;
    int ready[MAX_CHUNKS];
    int sent;
    PlatMutex lock;
    PlatCond work, finished;
    int threads, threads_a, threads_now;
    int reverse, order[MAX_CHUNKS], norder;
    uint64_t t_job;
    ThreadCbs tcb[MAX_THREADS + 1];
    PlatThread* worker[MAX_THREADS + 1];
    int started;                  // workers running

    // Statistics
    uint64_t n_par, n_serial[R_COUNT], n_chunks, n_draws, walk_ns, rec_ns, max_rec_ns, w_subs, w_frames0;
    uint64_t n_cond, n_inpass, n_qcut, n_pre, pre_ns, n_pipe, ch_draws[24], ch_dr[24], n_dchold, t_walk;
    uint64_t ch0_draws, ch0_pub_ns, n_head, head_ndraws, head_ns;
    uint64_t n_costsub, n_costcut, n_costidle;
    double cost_err_ns, cost_meas_ns;
    uint64_t first_ns, drops_early, n_again;
    // Since the replay started, with chunked replay on: submissions walked, of
    // them replayed in chunks (written by the replay thread, read by the exit
    // line from any thread), and whether the exit line was written.
    std::atomic<uint64_t> run_subs, run_par;
    std::atomic<int> run_logged;
    std::atomic<uint64_t> work_ns, max_work_ns, ch0_rdy_ns;
    std::atomic<uint64_t> ch_ns[24], ch_rdy[24], ch_n[24];
};
extern State par_state;

// The worker placement: masks per worker (entry 0 unused), how many workers
// may take chunks (0 all) and a generation bumped on every change.
struct Place {
    std::atomic<uint64_t> mask[MAX_THREADS + 1];
    std::atomic<int> active;
    std::atomic<uint32_t> gen;
};
extern Place place;

// Moves p forward to the next op the replay executes (4..51), following
// END, BEGIN, CALL and JUMP; 0 when the last handle is exhausted. Fatal on a
// corrupt op or CALLs nested deeper than 8. The caller steps past the op.
int settle(Pos* p, const uint64_t* handles, int n);
// p at the first op of handle 0.
void pos_start(Pos* p, const uint64_t* handles);
inline const op_hdr* op_next(const op_hdr* h) { return (const op_hdr*)((const uint8_t*)h + h->size); }

// par_state.lock and the waits on par_state.work and par_state.finished (told to a race checker).
void lock(void);
void unlock(void);
void wait(PlatCond* c);
// Tells a race checker which fields of par_state and place are atomics. Once.
void race_notes(void);
// The replay thread: starts the job for the chunks about to be published.
void job_start(void);
// Starts n "vk chunks" workers (fatal when one cannot start). Once.
void workers_start(int n);
// Takes and records chunks of job gen on recording thread t until none is left.
void take_chunks(int t, uint32_t gen);
// Records chunk k on thread t (again: a second time from its saved state).
void chunk_record(int k, int t, int again);
// The replay thread: hands recorded chunks to submission in chunk order; with
// wait, returns once every available chunk is handed over.
void send_ready(int wait);
// The worker count in force for a new job (threads in the B blocks or when
// the A count is not lower, else threads_a). Pure.
int threads_for(int threads, int threads_a, int b_block);

// Tests only: each non-null member replaces the neighbour it names.
struct Seams {
    // The depth image of a SET_RT's depth target and its layer count.
    VkImage (*depth)(const tex_t* t, uint32_t* layers);
    // The recording of chunk k on thread t (the hand-over and workers stay real).
    void (*record)(int k, int t, int again);
    // Hand-over of the collected command buffers (instead of vk_sync_split_with).
    VkCommandBuffer (*split_with)(const VkCommandBuffer* cbs, int n);
};
extern Seams seams;

}  // namespace par

// Secondary command buffers of chunk passes (vk_exec_sec.cpp; the calling
// recording thread's state; vk_exec_sec_wanted, _open, _close and _chunk are
// declared with the later share below). sec_draw: before each draw or
// dispatch a chunk records (a new secondary every QELT_SEC_DRAWS draws);
// switch: the current secondary ends and next (when not NULL) takes its
// place; resume: a fresh secondary; active and in: the open pass records into
// secondaries / into cb now; inherit: the pass's inheritance; log: the
// counts line. draws_set (tests): the draws per secondary instead of
// QELT_SEC_DRAWS. shutdown: every thread's pool goes (device teardown, GPU
// idle; each thread makes a new one).
void vk_exec_sec_draw(VkExec* ex);
void vk_exec_sec_switch(VkExec* ex, VkCommandBuffer next);
void vk_exec_sec_resume(VkExec* ex);
int vk_exec_sec_active(void);
const VkCommandBufferInheritanceInfo* vk_exec_sec_inherit(void);
int vk_exec_sec_in(VkCommandBuffer cb);
void vk_exec_sec_log(void);
void vk_exec_sec_draws_set(int n);
void vk_exec_sec_shutdown(void);

// The planner's walk (vk_exec_par.cpp): 0 leave serial, 1 chunks made, 2 the
// head ran to the end. Exposed for the planner's tests.
int vk_exec_par_plan(const VkExec* ex0, const uint64_t* handles, int n, int C);
// Reads the settings as the first call does and forgets the statistics
// (tests: after changing the environment; starts no worker).
void vk_exec_par_settings(void);

// ===========================================================================
// The replay's calls into its chunked, hazard, reuse, segment, secondary,
// shadow-map and feedback-loop files (vk_exec_par.cpp, vk_exec_chunk.cpp,
// vk_exec_hazard.cpp, vk_exec_reuse.cpp, vk_exec_seg.cpp, vk_exec_sec.cpp,
// vk_exec_shadow.cpp, vk_exec_fbl.cpp).
// ===========================================================================
int vk_exec_par(VkExec* ex, const uint64_t* handles, int n, int diag);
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
// The reuse capture in progress on the calling thread (null while none runs);
// ru_capturing: whether one runs, an inline read asked at every draw.
struct RuCap;
extern constinit thread_local RuCap* ru_cap;
inline int ru_capturing(void) { return ru_cap != nullptr; }
void ru_submission(VkExec* ex);
void ru_note_bad(int reason);
void seg_bad(int reason);
int vk_exec_sec_wanted(void);
void vk_exec_sec_open(VkExec* ex);
void vk_exec_sec_close(VkExec* ex);
void vk_exec_sec_chunk(int on);
// Task/mesh draws as compute passes and an indexed draw (vk_exec_mesh.cpp;
// vk_mesh_cs_on is declared in gfx/vk/device/vk.h).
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
// The mode of kept descriptors (QELT_BIND_XF: 0 off, 1 compared, 2 taken),
// read on first use by xb_mode_read into xb_mode_v (-1 until then; release
// store, acquire read). Any thread; inline, asked at every build.
extern std::atomic<int> xb_mode_v;
int xb_mode_read(void);
inline int xb_mode(void)
{
    const int m = xb_mode_v.load(std::memory_order_acquire);
    return m >= 0 ? m : xb_mode_read();
}
// What draw preparation (vk_exec_draw.cpp) asks of shadow-map draws,
// feedback loops, pass hazards and reuse captures for one draw.
int shadow_note(VkExec* ex);
// 1 when shadow_note of a draw that is not into the shadow map would change
// nothing (this frame's runs booked, the last draw not into the map).
// Replay thread; an inline read of the frame's count (shadow_state).
extern VkExecShadow shadow_state;
inline int shadow_note_kept(void)
{
    if (vk_exec_frame_cur != &vk_exec_frame_all)
        return 1;
    return shadow_state.frame == vk_exec_presented && !shadow_state.was;
}
uint32_t feedback_prepare(VkExec* ex, const GfxShader* fs);
void ph_draw(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh);
// ph_draw when ph_following() (one call for both). Recording thread of ex.
void ph_draw_followed(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh);
void ru_note_fbl(uint32_t mask);
// The graphics pipeline a reuse capture's window binds, with its table entry
// (whose pipeline field the table may later replace).
void ru_note_pipe(const VkPipeInfo* info, VkPipeline p);

// ===========================================================================
// Bindless rows (vk_exec_bindless.cpp)
// ===========================================================================
// Programs of the bindless form read their banks and storage buffers through
// device addresses held in two rows of 16-byte entries (row 0: every stage
// but the fragment stage, row 1: the fragment stage), and at level 2 their
// textures through the process-wide set 2 by index. QELT_BINDLESS (an
// integer above 0, read once) turns it on.
// vk_bindless_on, vk_bda_usage, vk_bda_chain and vk_bl_set_layout are
// declared in gfx/vk/device/vk.h (GPU memory and the pipelines use them).
constexpr int kBlRowEntries = 64;       // entries of one row
constexpr int kBlViews = 32768;         // view indices, shared by the five image bindings
constexpr int kBlSamplers = 4096;
constexpr uint32_t kBlSlots = 65536;    // slots of the key table

// One row entry: a buffer (device address, range, zero) or a texture (view
// index, sampler index, zeros).
struct BlEntry {
    uint32_t w[4];
};
static_assert(sizeof(BlEntry) == 16, "a row entry is 16 bytes");

// The device address of buffer b (made with vk_bda_usage); 0 is fatal. Any thread.
VkDeviceAddress vk_buf_addr(VkBuffer b);
// Builds both rows of a draw from its descriptors d (every binding of info in
// order, one VkDescSlot per descriptor) into e[0] and e[1], their entry
// counts into span[0..1]. Fatal on a binding past the row, a texture type
// without an array in set 2, a texture without a sampler or a buffer without
// a device address. Adds missing views and samplers to set 2.
void vk_exec_bl_entries(const VkPipeInfo* info, const VkDescSlot* d, BlEntry e[2][kBlRowEntries], uint32_t span[2]);
// Uploads the rows of one draw or dispatch into the command buffer's
// transient memory, pushes their addresses (and the scratch word's) and, at
// level 2, binds set 2. Called by bind_resources after the null check; d as
// for vk_exec_bl_entries (bank entries may be replaced by zero-padded copies).
void vk_exec_bl_rows(VkExec* ex, const VkPipeInfo* info, VkDescSlot* d);
// The texture entry of resource type t (GfxShaderRes.type) and image
// descriptor ii: the view's and the sampler's indices in set 2.
void vk_bl_tex_entry(uint32_t t, const VkDescriptorImageInfo* ii, BlEntry* e);
// An image view is about to be destroyed: its index in set 2 (if any) is
// dropped and given out again once the submissions already recorded have
// completed. Any thread (the view code calls it under its view lock); takes
// the set's lock, a leaf.
void vk_bl_view_gone(VkImageView view);
// The device is going away (after the replay is idle): set 2, its pool and
// layouts and the scratch word are destroyed and every index forgotten.
void vk_bl_shutdown(void);

// The key table of set 2: handle (views) or handle | 1 (samplers) to index,
// open addressing from bits 40..55 of k x 0x9e3779b97f4a7c15. Readers take no
// lock; one writer at a time (the owner's lock). A writer stores val, then
// publishes key with release; a reader acquires key, reads val and checks key
// again. A deleted slot is reused only once no reader that may have seen its
// old key is still looking: a lookup counts itself in readers[epoch & 1], and
// a writer about to reuse deleted slots advances epoch and waits until the
// lookups counted under the old one are done.
struct BlKeys {
    uint64_t key[kBlSlots];       // 0 empty, 2 deleted, else the key (atomic access)
    uint32_t val[kBlSlots];       // the index of each key (atomic access)
    uint32_t epoch;               // (atomic access)
    uint32_t readers[2];          // lookups under way by epoch parity (atomic access)
    uint32_t nheld;               // writer: deleted slots not yet reusable
    uint32_t held[kBlSlots];      // writer: those slots
    uint8_t is_held[kBlSlots];    // writer: 1 for a slot in held
};
// The keys of a view and of a sampler in the table. Handles are numbers of the
// driver's or the validation layer's choosing, odd or even, so a view's and a
// sampler's keys live in separate spaces: a view's ends in binary 01, a
// sampler's in 11, and neither is ever the empty (0) or deleted (2) mark.
inline uint64_t bl_view_key(VkImageView v) { return (uint64_t)v << 2 | 1; }
inline uint64_t bl_sampler_key(VkSampler s) { return (uint64_t)s << 2 | 3; }
// Empties t (a table is used only once made so).
void bl_keys_init(BlKeys* t);
// The slot a key's probe starts at. Pure.
uint32_t bl_home(uint64_t k);
// Lock-free lookup: 1 with *v the index of k, 0 when k is absent.
int bl_find(BlKeys* t, uint64_t k, uint32_t* v);
// Writer: enters k with index v (k absent, above 2); 0 when the table is full.
int bl_put(BlKeys* t, uint64_t k, uint32_t v);
// Writer: deletes k; 1 with *v its index, 0 when absent.
int bl_del(BlKeys* t, uint64_t k, uint32_t* v);
// Tests only: the key table of set 2, and a stand-in for the free list's
// deferral (NULL: vk_defer_call, the real one).
BlKeys* vk_bl_keys(void);
extern void (*vk_bl_defer_seam)(void (*fn)(void*), void* arg);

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


// ---- The frame dump's hooks (vk_exec_dump.cpp) ---------------------------------------
// Called on the recording thread while vk_dump_armed is set: at render-pass
// begin, just before its end of rendering and after it; for every draw after
// its resources are bound; after every dispatch; for every copy and clear op.
// Each records the dump's read-backs into ex->cb and counts them in
// ex->recorded; all return at once outside the logged and dumped frames.
struct VkPipeState;
void vk_dump_pass_begin(VkExec* ex);
void vk_dump_pass_close(VkExec* ex);
void vk_dump_pass_end(VkExec* ex);
void vk_dump_draw(VkExec* ex, const VkPipeState* key, VkPipeline p, const VkPipeInfo* info);
void vk_dump_dispatch(VkExec* ex, const GfxShader* cs, VkPipeline p, const VkPipeInfo* info, const p_dispatch* d);
void vk_dump_copy(VkExec* ex, uint32_t op, const void* payload);
// After every draw while vk_dump_armed is set: the draw snapshot of a draw
// marked for one (the pass is interrupted for it and reopened).
void vk_dump_draw_after(VkExec* ex);
// After every compute dispatch, armed or not: the 3D-image write trace
// (QELT_TRACE_3D); a relaxed load when off.
void vk_trace_3d_writes(VkExec* ex, const GfxShader* cs, const VkPipeInfo* info, const p_dispatch* d);

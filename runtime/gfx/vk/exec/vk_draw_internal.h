// The draw path's per-thread state (private to gfx/vk/exec): what the current
// command buffer has bound, the shader and pipeline memos, the shader table.
// Each recording thread has its own, made on first use and never freed; no
// lock guards it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec_internal.h"

// ---- What the current command buffer has bound ----------------------------------------
// The inputs a driver-constant bank was built from (rebuilt when they change).
struct C0In {
    uint64_t bind_gen;
    uint32_t binst;
    uint32_t dim[3];
    const void* cs;
};

struct DrawB {
    VkPipeline pipe[2];           // graphics, compute
    VkPipeState st;               // the key whose dynamic state was recorded last
    int st_valid;
    uint64_t st_id;               // its DrawKM id (0: none)
    int dyn_valid;
    // vertex buffers (bind_vertex_buffers)
    VkBuffer vb[17];
    VkDeviceSize vo[17], vsz[17], vstr[17];
    int vcls[17];
    void* vpool[17];
    NVNbufferRange vin[16];
    uint32_t vin_used;
    uint32_t vsnap;
    uint64_t vgen;
    int vb_valid;
    // What the bound vertex buffers were derived from, beyond vin/vgen: the
    // context's vertex-input serial, the streams asked for, the snapshot
    // generation, the submission and the command buffer.
    uint64_t vb_serial, vb_usgen, vb_fence;
    uint32_t vb_streams;
    VkCommandBuffer vb_cb;
    // the support buffer (its bytes are in the bank bytes below)
    float sup_in[4];
    VkBuffer sup_buf;
    VkDeviceSize sup_off;
    int sup_valid;
    // driver-constant bank and push-constant bank per stage class (vertex,
    // fragment, other; their bytes are below)
    VkBuffer c0_buf[3];
    VkDeviceSize c0_off[3];
    int c0_valid[3];
    C0In c0_in[3];
    VkBuffer c24_buf[3];
    VkDeviceSize c24_off[3];
    int c24_valid[3];
    // The draw's scissor rectangle and the context values it was computed
    // from (the scissor, whether one is set, the pass size); not kept while
    // the upscaler scales rectangles, whose scale may change between draws.
    VkRect2D sc;
    p_scissor sc_from;
    int sc_has;
    uint32_t sc_pass[2];
    int sc_valid;
    // descriptors
    VkPipelineLayout ds_layout;
    VkDescriptorSet ds_bound[2];
    VkDescriptorSet ds_last[2];
    VkDescriptorSetLayout ds_last_layout[2];
    int ds_pushed[2];
    int res_valid;
    // The attachments the last key's draws write (feedback_wmask_kept): the
    // key's DrawKM id (0: none), the mask, and the pass attachments it was
    // found for (their count, the depth image, the colour images).
    uint64_t fw_id;
    uint32_t fw_mask, fw_ncolor;
    VkImage fw_depth;
    VkImage fw_color[8];
    // ---- The bank bytes (8 KB): not cleared at a new command buffer, which
    // clears only the fields above them (kDrawBClearBytes). Each is read only
    // while its flag above is set (sup_valid, c0_valid [k], c24_valid [k]);
    // those flags are cleared with the rest, so a new command buffer never
    // sees the bytes of the one before.
    uint8_t support[1408];
    uint8_t c0[3][2048];
    uint8_t c24[3][256];
};
// The leading bytes of DrawB that a new command buffer clears: all but the bank bytes.
static_assert(std::is_standard_layout_v<DrawB>, "DrawB is cleared by its byte offsets");
constexpr size_t kDrawBClearBytes = offsetof(DrawB, support);

// ---- Shader lookup ----------------------------------------------------------------------
struct ShaderEnt {
    uint64_t serial;
    int stage;
    int used;
    GfxShaderAnswers a;
    const GfxShader* s;           // NULL: no prepared shader (a remembered miss)
};

struct StageM {
    uint64_t serial;
    int8_t idx[8];
    uint32_t len[8];
};

struct MemoKey {
    const prog_t* prog;
    uint64_t serial;
    uint64_t state;               // the context's state_serial (0: compare pipe)
    VkPipeState pipe;
};

struct DrawSM {
    int on;                       // -1 unread, 0 off, 1 on, 2 check
    int valid;
    int has_fs;
    MemoKey k;
    const GfxShader* vs;
    const GfxShader* fs;
};

struct DrawPM {
    int on;                       // -1 unread, 0, 1
    int valid;
    VkPipeState s;
    uint64_t id;                  // the DrawKM id of s (0: none)
    const VkPipeInfo* info;
};

// The pipeline key of the thread's last draw and what it was made from: the
// context's state_serial, the shaders, the feedback bits, the primitive, the
// restart flag and the front end's depth range. A draw with all of them the
// same takes the key as it is. id is new for every key made into it (never 0),
// so the pipeline memo and the dynamic state recorded name a key by its id.
// Only plain draws are kept (no mesh draw, no specialisation). Also the
// vertex streams the pipeline record s_info reads with the state s_state.
struct DrawKM {
    int valid;
    uint8_t prim, restart, feedback, dmw;
    uint64_t state;
    const GfxShader* vs;
    const GfxShader* fs;
    uint64_t id;
    VkPipeState key;
    const VkPipeInfo* s_info;
    uint64_t s_state;
    uint32_t streams;
};

struct DrawTls {
    DrawB b;
    DrawSM sm;
    DrawPM pm;
    DrawKM km;
    ShaderEnt shader_tab[2048][4];
    StageM stagem[512];
};

// Shared thread-locals are constinit (see vk_exec_internal.h).
extern constinit thread_local DrawTls* dtl;
extern constinit thread_local DrawB* dtl_b;
extern constinit thread_local DrawSM* dtl_sm;
extern constinit thread_local DrawPM* dtl_pm;

// The scissor rectangle of a draw (draw_seams.scissor when set, else
// vk_exec_scissor), computed again only when the scissor, whether one is
// set or the pass size changed since the thread's last draw in this command
// buffer, or at every draw while the upscaler scales rectangles. Recording
// thread with its draw state made.
VkRect2D vk_exec_draw_scissor(const VkExec* ex);

// The pipeline key of a draw with shaders vs, fs (and the mesh shader msh),
// feedback bits fbl, primitive prim and restart flag, mesh 0 (plain), 1 or 2
// (run as compute): the thread's DrawKM key when its inputs are the same,
// else made again (into DrawKM for a plain draw, or into *scratch). *id is
// the key's DrawKM id, 0 for a key in *scratch; *specialised when a
// specialised shader stands in (always a key in *scratch, which the pipeline
// lookup may rewrite). NULL when a mesh draw run as compute has no fixed
// vertex shader. Recording thread with its draw state made; the key lives
// until the thread's next call.
VkPipeState* vk_exec_draw_key(VkExec* ex, const GfxShader* vs, const GfxShader* fs, const GfxShader* msh,
                              uint32_t fbl, int prim, int restart, int mesh, VkPipeState* scratch,
                              int* specialised, uint64_t* id);

// ---- Inline uniform updates of the current submission ----------------------------------
struct DrawUPD {
    uint64_t fence;
    uint32_t n;                   // entries ever added; entry i at i mod 4096
    struct {
        uint64_t addr, end;
        const uint8_t* data;
    } u[4096];
};
// The thread's list (made with its binding state); NULL before.
extern constinit thread_local DrawUPD* dtl_upd;

// ---- Values the draw op hands to resource binding ---------------------------------------
extern constinit thread_local uint64_t bind_gen;    // bumped per BIND_PROGRAM, BIND_UBO/SSBO/TEX/IMG, PUSH_CONST
// A binding op into ex (vk_exec_bind_state), bind_gen moved for the ops that
// bump it: 1 when op was a binding op, 0 (nothing done) otherwise. The
// recording thread of ex; the walk's binding ops and a segment's replay call
// it.
inline int vk_exec_seg_bind(VkExec* ex, uint32_t op, const void* payload)
{
    if (!vk_exec_bind_common(ex, op, payload) && !vk_exec_bind_state(ex, op, payload))
        return 0;
    if (nvn_op_info(op).flags & NVN_OPF_BUMPS_GEN)
        bind_gen++;
    return 1;
}
extern constinit thread_local int ubo_kind;         // where the last bank came from: 1 snapshot, 2 driver bank, 4 push constants
extern constinit thread_local uint32_t c0_binst;    // the draw's base instance
extern constinit thread_local uint32_t c0_dim[3];   // the dispatch's group counts
extern constinit thread_local const GfxShader* c0_cs;   // the dispatched compute shader

// ---- Resource binding (vk_exec_bind.cpp) and constant banks (vk_exec_banks.cpp) ---------
// The device limits the bank ranges are bound within (filled once from the
// device by limits_init; any recording thread may fill it first).
struct DrawLim {
    uint64_t ubo_max, ubo_align;  // maxUniformBufferRange, minUniformBufferOffsetAlignment
    uint64_t sbo_max, sbo_align;  // maxStorageBufferRange, minStorageBufferOffsetAlignment
    int ready;
};
extern DrawLim LIM;

// The descriptor bytes last written into a set and last pushed, per set index.
struct DrawDS {
    uint32_t n[2];
    uint8_t sig[2][24576];
    uint32_t pn[2];
    uint8_t psig[2][24576];
};

// One memory-traffic entry of a build (class, use, bytes).
struct RsCount {
    int32_t cls, use;
    uint64_t bytes;
};

// The descriptor build skip's state (vk_exec_bskip.cpp): the signature,
// bound-slot bytes, census and (check mode) descriptors of the last build.
struct DrawRS {
    int on;                       // -1 unread, 0 off, 1 on, 2 check
    uint32_t hn;
    int why;
    uint64_t h[24];
    const VkPipeInfo* info;
    uint64_t gen;
    uint8_t body[73728];
    int rec;
    int volatile_;                // the build used a copy that cannot be kept
    RsCount cnt[12], pcnt[12];
    int ncnt, pncnt;
    int cnt_over;
    int cmds;
    uint32_t ckn;
    uint8_t ck[24576];
    uint64_t chg[2];              // bindings whose bound slots differed at the last comparison
};

// The descriptors and writes of the build in progress.
struct DrawBRA {
    VkWriteDescriptorSet w[128];
    VkDescSlot d[1024];
    VkBufferView bv[1024];
};

// One entry of the texture descriptor memo: what a texture handle was
// resolved to, and the generations it was valid at.
struct TexMemo {
    uint64_t h;
    uint64_t tok;
    uint32_t gen;
    uint32_t epoch;
    uint32_t sgen;
    uint16_t type;
    uint8_t separate;
    uint8_t valid;
    VkImage image;
    VkDescriptorImageInfo out;
};

// The exact inputs of a graphics stage's driver-constant bank (its stage,
// storage-buffer records and base instance): the bank is rebuilt only when
// they differ from those of the bank its stage class holds.
struct C0Key {
    int st;
    uint32_t binst;
    p_bind_buf ssbo[16];
};

// What the last graphics build of the thread left in its DrawBRA, so that a
// build whose inputs differ from it only in some bindings' bound slots
// re-derives just those bindings (vk_exec_bind.cpp). info is NULL while
// DrawBRA holds anything else (a compute, bindless or measured build, or a
// build of which the bound slots were not compared).
struct BindInc {
    const VkPipeInfo* info;
    uint32_t first_nd[129];       // binding i's first descriptor; first_nd[n_bindings] the count
    uint8_t keep[128];            // binding i's descriptors follow from its bound slots and the signature
    uint8_t ncn[128];             // census entries of binding i (at most 2 when kept)
    RsCount cn[128][2];
    VkImage img[1024];            // the image of each texture descriptor (what a kept one reports)
    int cur;                      // the binding being filled (its census is noted), -1 none
    uint64_t keepm[2];            // keep[] as bits
    uint64_t reusem[2];           // kept bindings whose reuse has work (census entries or images to report)
};

// The binding state of one recording thread: made with its DrawTls
// (vk_exec_bind_thread), never freed.
struct BindTls {
    DrawDS ds;
    DrawRS rs;
    DrawUPD upd;
    DrawBRA bra;
    BindInc inc;
    TexMemo td[8192];
    uint64_t made_at;             // the binding generation the memo belongs to
    C0Key c0k[3];                 // per stage class, valid while DrawB's c0_valid is set
};
extern constinit thread_local BindTls* btl;

// Per-thread binding statistics (QELT_BIND_STATS).
struct DrawBS {
    int on;                       // -1 unread
    uint64_t draws;
    uint64_t bind[2], desc[2];
    uint64_t push, push_skip, set_new, set_reuse;
    uint64_t same_prog, same_all;
    uint64_t bind_skip, ubo_skip;
    uint64_t miss[8];
    // Vertex buffers: draws that derived them, draws that kept the bound
    // ones because no input changed (bind_vertex_buffers).
    uint64_t vb_derive, vb_kept;
    // Builds that re-derived only the bindings whose bound slots changed,
    // and in them the bindings kept from the last build and re-derived.
    uint64_t part, bind_kept, bind_redone;
    // Draw scissors computed, and kept because no input changed.
    uint64_t sc_derive, sc_kept;
};
extern constinit thread_local DrawBS bind_stats;
// Pipeline keys of draws: 0 made, 1 kept because no input changed
// (vk_exec_draw_key).
extern constinit thread_local uint64_t key_stat[2];
// Adds one memory-traffic entry to the build census while a build records
// it (DrawRS.rec), and to the census of the binding being filled
// (BindInc.cur). Recording thread (vk_exec_banks.cpp).
void bind_census_note(int cls, int use, uint64_t bytes);
// Texture lookups: 0 memo hits, 1 hits in a new texture epoch, 2 misses,
// 3 lookups without the memo, 4 ticks of misses, 5 ticks of hits, 6 ticks
// waiting for the texture lock (the ticks with trace class draw).
extern constinit thread_local uint64_t td_stat[7];
// Build timing with trace class draw: on, the last stamp, ticks per phase.
extern constinit thread_local int br_on;
extern constinit thread_local uint64_t br_t;
extern constinit thread_local uint64_t br_tsc[7];

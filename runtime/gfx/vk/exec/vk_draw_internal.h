// The draw path's per-thread state (private to gfx/vk/exec): what the current
// command buffer has bound, the shader and pipeline memos, the shader table.
// Each recording thread has its own, made on first use and never freed; no
// lock guards it.
#pragma once

#include <stdint.h>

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
    // the support buffer
    uint8_t support[1408];
    float sup_in[4];
    VkBuffer sup_buf;
    VkDeviceSize sup_off;
    int sup_valid;
    // driver-constant bank and push-constant bank per stage class (vertex, fragment, other)
    uint8_t c0[3][2048];
    VkBuffer c0_buf[3];
    VkDeviceSize c0_off[3];
    int c0_valid[3];
    C0In c0_in[3];
    uint8_t c24[3][256];
    VkBuffer c24_buf[3];
    VkDeviceSize c24_off[3];
    int c24_valid[3];
    // descriptors
    VkPipelineLayout ds_layout;
    VkDescriptorSet ds_bound[2];
    VkDescriptorSet ds_last[2];
    VkDescriptorSetLayout ds_last_layout[2];
    int ds_pushed[2];
    int res_valid;
};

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
    const VkPipeInfo* info;
};

struct DrawTls {
    DrawB b;
    DrawSM sm;
    DrawPM pm;
    ShaderEnt shader_tab[2048][4];
    StageM stagem[512];
};

extern thread_local DrawTls* dtl;
extern thread_local DrawB* dtl_b;
extern thread_local DrawSM* dtl_sm;
extern thread_local DrawPM* dtl_pm;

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
extern thread_local DrawUPD* dtl_upd;

// ---- Values the draw op hands to resource binding ---------------------------------------
extern thread_local uint64_t bind_gen;    // bumped per BIND_PROGRAM, BIND_UBO/SSBO/TEX/IMG, PUSH_CONST
extern thread_local int ubo_kind;         // where the last bank came from: 1 snapshot, 2 driver bank, 4 push constants
extern thread_local uint32_t c0_binst;    // the draw's base instance
extern thread_local uint32_t c0_dim[3];   // the dispatch's group counts
extern thread_local const GfxShader* c0_cs;   // the dispatched compute shader

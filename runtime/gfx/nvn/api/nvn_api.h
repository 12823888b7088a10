// The recorded op stream (fixed down to the byte: several independently built
// readers walk it), buffers and virtual-pool mapping requests.
//
// An op is an op_hdr {op, size} followed by its payload; every op starts
// 8-byte aligned and its size is 8 plus the payload rounded up to 8, the
// padding zero. A recording is BEGIN, ops, END; a command handle is the
// address of its BEGIN.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gfx/nvn/api/nvn_obj.h"

struct op_hdr {
    uint32_t op;
    uint32_t size;  // the whole op, header included
};

enum NvnOp : uint32_t {
    OP_END = 0, OP_JUMP, OP_BEGIN, OP_CALL, OP_SIGNAL_EVENT, OP_REPORT_COUNTER, OP_COPY_B2B, OP_UPDATE_UB,
    OP_SET_RT, OP_CLEAR_COLOR, OP_CLEAR_DS, OP_VIEWPORTS, OP_SCISSOR, OP_DEPTH_RANGE, OP_BIND_PROGRAM,
    OP_BIND_STATE, OP_BIND_VATTR, OP_BIND_VSTREAM, OP_BIND_VBUF, OP_BIND_UBO, OP_BIND_SSBO, OP_BIND_TEX,
    OP_BIND_SAMP, OP_STENCIL, OP_POLY_OFFSET, OP_DRAW, OP_DRAW_IDX, OP_DISPATCH, OP_BARRIER, OP_SET_TEX_POOL,
    OP_SET_SAMP_POOL, OP_COPY_B2T, OP_COPY_STRIDE, OP_BLEND_COLOR, OP_COPY_T2B, OP_BIND_IMG, OP_COPY_T2T,
    OP_RESET_COUNTER, OP_CLEAR_TEX, OP_DEPTH_CLAMP, OP_RENDER_ENABLE, OP_RASTER_DISCARD, OP_RENDER_COND,
    OP_PRIM_RESTART, OP_DRAW_IDX_IND, OP_DISPATCH_IND, OP_CLEAR_BUF, OP_DRAW_MESH, OP_ALPHA_REF,
    OP_WAIT_EVENT, OP_QUEUE, OP_PUSH_CONST,
    OP_COUNT
};
static_assert(OP_COUNT == 52);

// ---- records shared with the NVN ABI -------------------------------------------------
struct NVNcopyRegion {
    int32_t xoffset, yoffset, zoffset, width, height, depth;
};
struct NVNbufferRange {
    uint64_t address, size;
};
struct NVNcounterData {
    uint64_t counter, timestamp;
};

struct buf_builder_t {
    void* device;
    pool_t* pool;
    int64_t offset;
    uint64_t size;
};

struct buf_t {
    uint32_t magic;
    uint32_t zero;
    pool_t* pool;
    int64_t off;
    uint64_t size;
};

struct nvn_mapping_t {
    void* physical_pool;  // the game's NVNmemoryPool, null to unmap
    int64_t physical_offset;
    int64_t virtual_offset;
    uint64_t size;
    int32_t storage_class;
    uint32_t padding;
};
static_assert(sizeof(buf_t) == 32 && sizeof(nvn_mapping_t) == 40);

// ---- numberings the payloads carry -----------------------------------------------------
// A program stage as NVN numbers it (the stage of a bind, of a program's shader).
enum NvnStage : int32_t {
    NVN_STAGE_VERTEX = 0,
    NVN_STAGE_FRAGMENT = 1,
    NVN_STAGE_GEOMETRY = 2,
    NVN_STAGE_TESS_CONTROL = 3,
    NVN_STAGE_TESS_EVALUATION = 4,
    NVN_STAGE_COMPUTE = 5,
    NVN_STAGE_TASK = 6,
    NVN_STAGE_MESH = 7,
};

// A draw's primitive as NVN numbers it.
enum NvnDrawPrim : int32_t {
    NVN_PRIM_POINTS = 0,
    NVN_PRIM_LINES = 1,
    NVN_PRIM_LINE_LOOP = 2,
    NVN_PRIM_LINE_STRIP = 3,
    NVN_PRIM_TRIANGLES = 4,
    NVN_PRIM_TRIANGLE_STRIP = 5,
    NVN_PRIM_TRIANGLE_FAN = 6,
    NVN_PRIM_QUADS = 7,
    NVN_PRIM_QUAD_STRIP = 8,
    NVN_PRIM_POLYGON = 9,
    NVN_PRIM_LINES_ADJACENCY = 10,
    NVN_PRIM_LINE_STRIP_ADJACENCY = 11,
    NVN_PRIM_TRIANGLES_ADJACENCY = 12,
    NVN_PRIM_TRIANGLE_STRIP_ADJACENCY = 13,
    NVN_PRIM_PATCHES = 14,
    NVN_PRIM_COUNT
};

// ---- payload records -----------------------------------------------------------------
struct p_jump { uint64_t target; };
struct p_signal_event { volatile uint32_t* val; uint32_t mode; uint32_t value; };
typedef p_signal_event p_wait_event;
struct p_report_counter { uint64_t type; uint64_t addr; };
struct p_reset_counter { uint64_t type; };
struct p_copy_b2b { uint64_t src, dst, size; };
struct p_update_ub { uint64_t dst, size; uint8_t data[]; };
struct p_set_rt {
    int32_t n;
    const tex_t* color[8];
    view_t cview[8];
    uint8_t has_cview[8];
    const tex_t* depth;
    view_t dview;
    uint8_t has_dview;
};
struct p_clear_color { int32_t index, mask; float rgba[4]; };
struct p_clear_ds { float depth; int32_t depth_mask, stencil, stencil_mask; };
struct p_viewports { int32_t first, n; float v[][6]; };
struct p_scissor { int32_t x, y, w, h; };
struct p_depth_range { float n, f; };
struct p_flag { int32_t value; };
struct p_render_cond { int32_t mode, pad; uint64_t addr; };
struct p_prim_restart { int32_t enable; uint32_t index; };
struct p_bind_program { const void* prog; int32_t stages; };
struct p_bind_state { int32_t kind; uint8_t bytes[24]; };
struct p_bind_vattr { int32_t first, n; va_st a[]; };
struct p_bind_vstream { int32_t first, n; vs_st s[]; };
struct p_bind_vbuf { int32_t first, n; NVNbufferRange b[]; };
struct p_bind_buf { int32_t stage, index; uint64_t addr, size; };
struct p_bind_handles { int32_t stage, first, n, pad_; uint64_t src; uint64_t h[]; };
struct p_stencil { int32_t face, value_mask, mask, ref, which; };
struct p_poly_offset { float factor, units, clamp; };
struct p_draw { int32_t prim, first, count, base_instance, instances; };
struct p_draw_idx { int32_t prim, itype, count, base_vertex, base_instance, instances; uint64_t ibuf; };
struct p_draw_idx_ind {
    int32_t prim, itype;
    uint64_t ibuf, ind, count;
    int32_t max, stride;
    uint32_t snap[5];
    int32_t snapped;
};
struct p_dispatch { int32_t x, y, z; uint64_t caller; };
struct p_dispatch_ind { uint64_t ind, caller; };
struct p_barrier { int32_t bits, pad; };
struct p_set_pool { const void* pool; };
struct p_copy_b2t {
    uint64_t src;
    const tex_t* tex;
    view_t view;
    uint8_t has_view;
    NVNcopyRegion r;
    int32_t flags;
};
struct p_copy_stride { int64_t stride; };
struct p_blend_color { float rgba[4]; };
struct p_copy_t2t {
    const tex_t* src;
    const tex_t* dst;
    view_t sv, dv;
    uint8_t has_sv, has_dv, up, reset;
    NVNcopyRegion sr, dr;
    int32_t flags;
    const tex_t* depth;
    const tex_t* motion;
    float jitter[2];
    float mscale[2];
};
struct p_clear_tex {
    const tex_t* tex;
    view_t view;
    uint8_t has_view;
    uint8_t is_uint;
    NVNcopyRegion r;
    int32_t mask;
    union {
        float f[4];
        uint32_t u[4];
    } c;
};
struct p_clear_buf { uint64_t addr, size; uint32_t value, pad; };
struct p_draw_mesh { int32_t first, count; };
struct p_alpha_ref { float ref; uint32_t pad; };
struct p_queue { uint64_t id; };
struct p_push_const { int32_t stage, offset, size, pad_; uint8_t data[]; };

// Whole op size for a payload of P bytes.
constexpr uint32_t nvn_op_size(uint64_t payload) { return (uint32_t)((payload + 15) & ~7ull); }

// The fixed sizes of the op table.
static_assert(nvn_op_size(0) == 8);
static_assert(nvn_op_size(sizeof(p_jump)) == 16);
static_assert(nvn_op_size(sizeof(p_signal_event)) == 24);
static_assert(nvn_op_size(sizeof(p_report_counter)) == 24);
static_assert(nvn_op_size(sizeof(p_copy_b2b)) == 32);
static_assert(sizeof(p_update_ub) == 16 && nvn_op_size(sizeof(p_update_ub) + 1) == 32);
static_assert(nvn_op_size(sizeof(p_set_rt)) == 248);
static_assert(offsetof(p_set_rt, cview) == 72 && offsetof(p_set_rt, depth) == 208 && offsetof(p_set_rt, has_dview) == 232);
static_assert(nvn_op_size(sizeof(p_clear_color)) == 32);
static_assert(nvn_op_size(sizeof(p_clear_ds)) == 24);
static_assert(sizeof(p_viewports) == 8 && nvn_op_size(8 + 24 * 16) == 400);
static_assert(nvn_op_size(sizeof(p_scissor)) == 24);
static_assert(nvn_op_size(sizeof(p_depth_range)) == 16);
static_assert(nvn_op_size(sizeof(p_bind_program)) == 24);
static_assert(nvn_op_size(sizeof(p_bind_state)) == 40);
static_assert(sizeof(p_bind_vattr) == 8 && nvn_op_size(8 + 4 * 16) == 80 && nvn_op_size(8 + 4) == 24);
static_assert(sizeof(p_bind_vstream) == 8 && sizeof(p_bind_vbuf) == 8);
static_assert(nvn_op_size(sizeof(p_bind_buf)) == 32);
static_assert(sizeof(p_bind_handles) == 24 && nvn_op_size(sizeof(p_bind_handles)) == 32);
static_assert(nvn_op_size(sizeof(p_stencil)) == 32);
static_assert(nvn_op_size(sizeof(p_poly_offset)) == 24);
static_assert(nvn_op_size(sizeof(p_draw)) == 32);
static_assert(nvn_op_size(sizeof(p_draw_idx)) == 40);
static_assert(nvn_op_size(sizeof(p_dispatch)) == 32);
static_assert(nvn_op_size(sizeof(p_barrier)) == 16);
static_assert(nvn_op_size(sizeof(p_set_pool)) == 16);
static_assert(nvn_op_size(sizeof(p_copy_b2t)) == 72 && offsetof(p_copy_b2t, r) == 36);
static_assert(nvn_op_size(sizeof(p_copy_stride)) == 16);
static_assert(nvn_op_size(sizeof(p_blend_color)) == 24);
static_assert(nvn_op_size(sizeof(p_copy_t2t)) == 144 && offsetof(p_copy_t2t, sr) == 52 && offsetof(p_copy_t2t, depth) == 104);
static_assert(nvn_op_size(sizeof(p_reset_counter)) == 16);
static_assert(nvn_op_size(sizeof(p_clear_tex)) == 80 && offsetof(p_clear_tex, r) == 28 && offsetof(p_clear_tex, c) == 56);
static_assert(nvn_op_size(sizeof(p_flag)) == 16);
static_assert(nvn_op_size(sizeof(p_render_cond)) == 24);
static_assert(nvn_op_size(sizeof(p_prim_restart)) == 16);
static_assert(nvn_op_size(sizeof(p_draw_idx_ind)) == 72 && offsetof(p_draw_idx_ind, snap) == 40);
static_assert(nvn_op_size(sizeof(p_dispatch_ind)) == 24);
static_assert(nvn_op_size(sizeof(p_clear_buf)) == 32);
static_assert(nvn_op_size(sizeof(p_draw_mesh)) == 16);
static_assert(nvn_op_size(sizeof(p_alpha_ref)) == 16);
static_assert(nvn_op_size(sizeof(p_wait_event)) == 24);
static_assert(nvn_op_size(sizeof(p_queue)) == 16);
static_assert(sizeof(p_push_const) == 16 && nvn_op_size(16) == 24 && nvn_op_size(16 + 256) == 280);

// ---- the op table ----------------------------------------------------------------------
// One row per op, in op order: what every reader of the stream needs to know of
// an op without its handler. The classes:
//   control   the walk's own ops and the ones that order work (END, JUMP, BEGIN,
//             CALL, BARRIER, WAIT_EVENT, QUEUE);
//   state     binds and fixed-function state, the render target and its
//             attachment clears (which fold into the pass, count as no draw and
//             keep a deferred depth clear);
//   draw      the graphics draws, mesh included;
//   dispatch  the compute dispatches;
//   transfer  copies, buffer and texture clears, event signals;
//   query     counter reports and resets, conditional rendering.
enum class NvnOpClass : uint8_t { control, state, draw, dispatch, transfer, query };

enum : uint8_t {
    NVN_OPF_VAR = 1,          // a trailing array follows the fixed payload
    NVN_OPF_GUEST_WRITE = 2,  // its replay, or the shader it binds, writes guest memory
    NVN_OPF_BUMPS_GEN = 4,    // moves the binding generation a reused draw is keyed by
    NVN_OPF_DEFERRED = 8,     // the submit preparation visits it at every submission
};

struct NvnOpInfo {
    NvnOp op;         // the row's own op: the table's order is checked against it
    const char* name;
    uint16_t payload; // the fixed payload in bytes (the least one with NVN_OPF_VAR)
    NvnOpClass cls;
    uint8_t flags;
};

namespace nvn_op_rows {
using C = NvnOpClass;
constexpr uint8_t V = NVN_OPF_VAR, W = NVN_OPF_GUEST_WRITE, G = NVN_OPF_BUMPS_GEN, D = NVN_OPF_DEFERRED;
inline constexpr NvnOpInfo k_rows[] = {
    {OP_END, "END", 0, C::control, 0},
    {OP_JUMP, "JUMP", sizeof(p_jump), C::control, 0},
    {OP_BEGIN, "BEGIN", 0, C::control, 0},
    {OP_CALL, "CALL", sizeof(p_jump), C::control, 0},
    {OP_SIGNAL_EVENT, "SIGNAL_EVENT", sizeof(p_signal_event), C::transfer, W | D},
    {OP_REPORT_COUNTER, "REPORT_COUNTER", sizeof(p_report_counter), C::query, W | D},
    {OP_COPY_B2B, "COPY_B2B", sizeof(p_copy_b2b), C::transfer, W},
    {OP_UPDATE_UB, "UPDATE_UB", sizeof(p_update_ub), C::state, V | W},
    {OP_SET_RT, "SET_RT", sizeof(p_set_rt), C::state, 0},
    {OP_CLEAR_COLOR, "CLEAR_COLOR", sizeof(p_clear_color), C::state, 0},
    {OP_CLEAR_DS, "CLEAR_DS", sizeof(p_clear_ds), C::state, 0},
    {OP_VIEWPORTS, "VIEWPORTS", sizeof(p_viewports), C::state, V},
    {OP_SCISSOR, "SCISSOR", sizeof(p_scissor), C::state, 0},
    {OP_DEPTH_RANGE, "DEPTH_RANGE", sizeof(p_depth_range), C::state, 0},
    {OP_BIND_PROGRAM, "BIND_PROGRAM", sizeof(p_bind_program), C::state, G},
    {OP_BIND_STATE, "BIND_STATE", sizeof(p_bind_state), C::state, 0},
    {OP_BIND_VATTR, "BIND_VATTR", sizeof(p_bind_vattr), C::state, V},
    {OP_BIND_VSTREAM, "BIND_VSTREAM", sizeof(p_bind_vstream), C::state, V},
    {OP_BIND_VBUF, "BIND_VBUF", sizeof(p_bind_vbuf), C::state, V},
    {OP_BIND_UBO, "BIND_UBO", sizeof(p_bind_buf), C::state, G},
    {OP_BIND_SSBO, "BIND_SSBO", sizeof(p_bind_buf), C::state, W | G},
    {OP_BIND_TEX, "BIND_TEX", sizeof(p_bind_handles), C::state, V | G | D},
    {OP_BIND_SAMP, "BIND_SAMP", sizeof(p_bind_handles), C::state, V | D},
    {OP_STENCIL, "STENCIL", sizeof(p_stencil), C::state, 0},
    {OP_POLY_OFFSET, "POLY_OFFSET", sizeof(p_poly_offset), C::state, 0},
    {OP_DRAW, "DRAW", sizeof(p_draw), C::draw, 0},
    {OP_DRAW_IDX, "DRAW_IDX", sizeof(p_draw_idx), C::draw, 0},
    {OP_DISPATCH, "DISPATCH", sizeof(p_dispatch), C::dispatch, 0},
    {OP_BARRIER, "BARRIER", sizeof(p_barrier), C::control, 0},
    {OP_SET_TEX_POOL, "SET_TEX_POOL", sizeof(p_set_pool), C::state, 0},
    {OP_SET_SAMP_POOL, "SET_SAMP_POOL", sizeof(p_set_pool), C::state, 0},
    {OP_COPY_B2T, "COPY_B2T", sizeof(p_copy_b2t), C::transfer, 0},
    {OP_COPY_STRIDE, "COPY_STRIDE", sizeof(p_copy_stride), C::state, 0},
    {OP_BLEND_COLOR, "BLEND_COLOR", sizeof(p_blend_color), C::state, 0},
    {OP_COPY_T2B, "COPY_T2B", sizeof(p_copy_b2t), C::transfer, W},
    {OP_BIND_IMG, "BIND_IMG", sizeof(p_bind_handles), C::state, V | G | D},
    {OP_COPY_T2T, "COPY_T2T", sizeof(p_copy_t2t), C::transfer, 0},
    {OP_RESET_COUNTER, "RESET_COUNTER", sizeof(p_reset_counter), C::query, 0},
    {OP_CLEAR_TEX, "CLEAR_TEX", sizeof(p_clear_tex), C::transfer, 0},
    {OP_DEPTH_CLAMP, "DEPTH_CLAMP", sizeof(p_flag), C::state, 0},
    {OP_RENDER_ENABLE, "RENDER_ENABLE", sizeof(p_flag), C::query, 0},
    {OP_RASTER_DISCARD, "RASTER_DISCARD", sizeof(p_flag), C::state, 0},
    {OP_RENDER_COND, "RENDER_COND", sizeof(p_render_cond), C::query, 0},
    {OP_PRIM_RESTART, "PRIM_RESTART", sizeof(p_prim_restart), C::state, 0},
    {OP_DRAW_IDX_IND, "DRAW_IDX_IND", sizeof(p_draw_idx_ind), C::draw, D},
    {OP_DISPATCH_IND, "DISPATCH_IND", sizeof(p_dispatch_ind), C::dispatch, 0},
    {OP_CLEAR_BUF, "CLEAR_BUF", sizeof(p_clear_buf), C::transfer, W},
    {OP_DRAW_MESH, "DRAW_MESH", sizeof(p_draw_mesh), C::draw, 0},
    {OP_ALPHA_REF, "ALPHA_REF", sizeof(p_alpha_ref), C::state, 0},
    {OP_WAIT_EVENT, "WAIT_EVENT", sizeof(p_wait_event), C::control, D},
    {OP_QUEUE, "QUEUE", sizeof(p_queue), C::control, 0},
    {OP_PUSH_CONST, "PUSH_CONST", sizeof(p_push_const), C::state, V | G},
};

// Every op has its row, in op order, named.
constexpr bool rows_complete()
{
    if (sizeof k_rows / sizeof k_rows[0] != OP_COUNT)
        return false;
    for (uint32_t i = 0; i < OP_COUNT; i++)
        if (k_rows[i].op != i || !k_rows[i].name || !k_rows[i].name[0])
            return false;
    return true;
}
static_assert(rows_complete(), "an op has no row in the op table, or a row is out of order");
}  // namespace nvn_op_rows

// The row of op (below OP_COUNT).
constexpr const NvnOpInfo& nvn_op_info(uint32_t op) { return nvn_op_rows::k_rows[op]; }
constexpr NvnOpClass nvn_op_class(uint32_t op) { return nvn_op_rows::k_rows[op].cls; }
// The name of an op number ("END" ... "PUSH_CONST"); "?" above 51.
constexpr const char* nvn_op_name(uint32_t op) { return op < OP_COUNT ? nvn_op_info(op).name : "?"; }
// The ops whose rows carry flag, as a mask of op numbers.
constexpr uint64_t nvn_op_mask(uint8_t flag)
{
    uint64_t m = 0;
    for (uint32_t i = 0; i < OP_COUNT; i++)
        if (nvn_op_rows::k_rows[i].flags & flag)
            m |= 1ull << i;
    return m;
}
// The ops the submit preparation visits at every submission.
constexpr uint64_t NVN_OP_DEFERRED = nvn_op_mask(NVN_OPF_DEFERRED);
static_assert(NVN_OP_DEFERRED == 0x2100800600030ull, "the deferred ops are part of the stream's contract");
// A graphics draw or a compute dispatch: the ops a replay counts as work done.
constexpr bool nvn_op_draw_or_dispatch(uint32_t op)
{
    const NvnOpClass c = nvn_op_class(op);
    return c == NvnOpClass::draw || c == NvnOpClass::dispatch;
}

// ---- reading ---------------------------------------------------------------------------
// The header at p, checked: a size under 8 or not a multiple of 8, or an op
// above 51, ends the run with a message naming the reader, address, op and size.
const op_hdr* nvn_op_check(const void* p, const char* reader);

// ---- writing ---------------------------------------------------------------------------
// The one writer of ops is the command buffers' recorder (cmd_rec): it reserves
// the op's size plus 24 spare bytes in the recording segment, writes {op, size}
// and clears the payload and padding.

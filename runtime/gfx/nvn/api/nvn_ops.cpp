// The op-name table and the checked header read every reader of the op
// stream uses.
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"

namespace {

constexpr const char* k_op_names[OP_COUNT] = {
    "END", "JUMP", "BEGIN", "CALL", "SIGNAL_EVENT", "REPORT_COUNTER", "COPY_B2B", "UPDATE_UB", "SET_RT",
    "CLEAR_COLOR", "CLEAR_DS", "VIEWPORTS", "SCISSOR", "DEPTH_RANGE", "BIND_PROGRAM", "BIND_STATE",
    "BIND_VATTR", "BIND_VSTREAM", "BIND_VBUF", "BIND_UBO", "BIND_SSBO", "BIND_TEX", "BIND_SAMP", "STENCIL",
    "POLY_OFFSET", "DRAW", "DRAW_IDX", "DISPATCH", "BARRIER", "SET_TEX_POOL", "SET_SAMP_POOL", "COPY_B2T",
    "COPY_STRIDE", "BLEND_COLOR", "COPY_T2B", "BIND_IMG", "COPY_T2T", "RESET_COUNTER", "CLEAR_TEX",
    "DEPTH_CLAMP", "RENDER_ENABLE", "RASTER_DISCARD", "RENDER_COND", "PRIM_RESTART", "DRAW_IDX_IND",
    "DISPATCH_IND", "CLEAR_BUF", "DRAW_MESH", "ALPHA_REF", "WAIT_EVENT", "QUEUE", "PUSH_CONST",
};

}  // namespace

const char* nvn_op_name(uint32_t op) { return op < OP_COUNT ? k_op_names[op] : "?"; }

const op_hdr* nvn_op_check(const void* p, const char* reader)
{
    const op_hdr* h = (const op_hdr*)p;
    if (h->size < 8 || (h->size & 7) || h->op >= OP_COUNT)
        rt_fatal("%s: corrupt op stream at %p: op %u size %u", reader, p, h->op, h->size);
    return h;
}

#include "gfx/nvn/procs/nvn.h"
NVN_LINKED(nvn_ops);

// Dynamic pipeline state at draw time: the states every pipeline leaves
// dynamic, recorded for a draw from its VkPipeState, and only where they
// differ from the previous draw in the same command buffer.
#include <string.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

// A command buffer being recorded means the device exists; without one
// there is nothing to record into and no device to create here.
int pipe_ready() { return vk_ctx() != nullptr && ensure_init(); }

int is_mesh(const VkPipeState* s) { return s->vs && pipe_shader_query.mesh_kind(s->vs) != 0; }

// Depth-bias enable of the polygon mode in use: point, line or fill bit;
// mode 3 takes the fill bit.
VkBool32 bias_enable(poly_st p)
{
    unsigned m = ps_mode(p);
    return (ps_offset_en(p) >> (m == 3 ? 2 : m)) & 1;
}

// Front (bit base 7, ops at 15) or back (11, ops at 27) stencil fields.
unsigned stencil_bits(ds_st d, int back)
{
    unsigned cmp = ds_field(d, back ? 11 : 7);
    unsigned ops = (unsigned)(d >> (back ? 27 : 15)) & 0xFFF;
    return cmp | ops << 4;
}

void record_stencil(VkCommandBuffer cb, ds_st d, int back)
{
    unsigned base = back ? 27 : 15;
    rc_vkCmdSetStencilOp(cb, back ? VK_STENCIL_FACE_BACK_BIT : VK_STENCIL_FACE_FRONT_BIT,
                         stencil_op(ds_field(d, base)), stencil_op(ds_field(d, base + 8)),
                         stencil_op(ds_field(d, base + 4)), compare_op(ds_field(d, back ? 11 : 7)));
}

void record_vertex_input(VkCommandBuffer cb, const VtxInput& v)
{
    rec_vertex_input(g_pipe.set_vi, cb, v.n_bind, v.b, v.n_attr, v.a);
}

// 1 when everything the colour arrays are made of is the same in a and b.
int same_colour_state(const VkPipeState* a, const VkPipeState* b)
{
    return a->fs == b->fs && a->color == b->color && a->chmask.mask == b->chmask.mask &&
           memcmp(a->color_fmt, b->color_fmt, sizeof a->color_fmt) == 0 &&
           memcmp(a->blend, b->blend, sizeof a->blend) == 0;
}

}  // namespace

void blend_arrays(const VkPipeState* s, int n, VkBool32* en, VkColorBlendEquationEXT* eq, VkColorComponentFlags* wm)
{
    unsigned on = cs_blend_en(s->color);
    for (int i = 0; i < n; i++) {
        int blendable = 0;
        if ((on >> i & 1) && s->color_fmt[i]) {
            TexVkFormat f;
            blendable = tex_vk_format(s->color_fmt[i], &f) && f.vk != VK_FORMAT_UNDEFINED &&
                        (format_features(f.vk, 1) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT);
        }
        en[i] = blendable ? VK_TRUE : VK_FALSE;
        blend_st w = s->blend[i];
        eq[i].srcColorBlendFactor = blend_factor(bs_src_rgb(w));
        eq[i].dstColorBlendFactor = blend_factor(bs_dst_rgb(w));
        eq[i].colorBlendOp = blend_op(bs_eq_rgb(w));
        eq[i].srcAlphaBlendFactor = blend_factor(bs_src_a(w));
        eq[i].dstAlphaBlendFactor = blend_factor(bs_dst_a(w));
        eq[i].alphaBlendOp = blend_op(bs_eq_a(w));
        wm[i] = vk_pipeline_target_wmask(s, i);
    }
}

void vk_pipeline_set_dynamic(VkCommandBuffer cb, const VkPipeState* s, const VkPipeState* last)
{
    if (!pipe_ready())
        return;
    // A byte-equal state (same shaders, so both or neither a mesh draw)
    // changes nothing: the common case of consecutive draws.
    if (last && memcmp(s, last, sizeof *s) == 0)
        return;
    int full = !last || is_mesh(s) != is_mesh(last);
    // A mesh pipeline has no input assembly and no vertex input: those states
    // are not dynamic in it, and setting them with it bound is an error.
    int mesh = is_mesh(s);
    poly_st p = s->poly;
    ds_st d = s->ds;
    if (full || ps_cull(p) != ps_cull(last->poly))
        rc_vkCmdSetCullMode(cb, (VkCullModeFlags)ps_cull(p));
    if (full || ps_front(p) != ps_front(last->poly))
        rc_vkCmdSetFrontFace(cb, ps_front(p) ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE);
    VkPrimitiveTopology topo = vk_pipeline_topology(s->prim);
    if (!mesh && (full || topo != vk_pipeline_topology(last->prim)))
        rc_vkCmdSetPrimitiveTopology(cb, topo);
    if (full || ds_dt(d) != ds_dt(last->ds))
        rc_vkCmdSetDepthTestEnable(cb, ds_dt(d));
    if (full || ds_dw(d) != ds_dw(last->ds))
        rc_vkCmdSetDepthWriteEnable(cb, ds_dw(d));
    VkCompareOp df = compare_op(ds_df(d));
    if (full || df != compare_op(ds_df(last->ds)))
        rc_vkCmdSetDepthCompareOp(cb, df);
    if (full || ds_st_en(d) != ds_st_en(last->ds))
        rc_vkCmdSetStencilTestEnable(cb, ds_st_en(d));
    for (int back = 0; back < 2; back++)
        if (full || stencil_bits(d, back) != stencil_bits(last->ds, back))
            record_stencil(cb, d, back);
    VkBool32 bias = bias_enable(p);
    if (full || bias != bias_enable(last->poly))
        rc_vkCmdSetDepthBiasEnable(cb, bias);
    if (full || (s->raster_discard != 0) != (last->raster_discard != 0))
        rc_vkCmdSetRasterizerDiscardEnable(cb, s->raster_discard != 0);
    if (!mesh && (full || (s->prim_restart != 0) != (last->prim_restart != 0)))
        rc_vkCmdSetPrimitiveRestartEnable(cb, s->prim_restart != 0);

    if (g_pipe.dyn_vi && s->vs && !mesh) {
        if (full) {
            VtxInput v;
            vertex_input(s, &v);
            record_vertex_input(cb, v);
        } else if (s->vs != last->vs || memcmp(s->vattr, last->vattr, sizeof s->vattr) != 0 ||
                   memcmp(s->vstream, last->vstream, sizeof s->vstream) != 0) {
            VtxInput v, lv;
            vertex_input(s, &v);
            if (!last->vs)
                record_vertex_input(cb, v);
            else {
                vertex_input(last, &lv);
                if (memcmp(&v, &lv, sizeof v) != 0)
                    record_vertex_input(cb, v);
            }
        }
    }
    if (g_pipe.dyn_clamp && (full || (s->depth_clamp != 0) != (last->depth_clamp != 0)))
        rec_bool(g_pipe.set_clamp, cb, s->depth_clamp != 0);
    if (g_pipe.dyn_poly && (full || ps_mode(p) != ps_mode(last->poly)))
        rec_polygon_mode(g_pipe.set_poly, cb, polygon_mode(ps_mode(p)));
    if (g_pipe.dyn_a2c && (full || (s->ms.a2c != 0) != (last->ms.a2c != 0)))
        rec_bool(g_pipe.set_a2c, cb, s->ms.a2c != 0);

    if (!g_pipe.dyn_blend_en && !g_pipe.dyn_blend_eq && !g_pipe.dyn_wmask)
        return;
    int n = n_color_of(s);
    if (n == 0)
        return;
    if (!full && same_colour_state(s, last))
        return;   // the arrays of both are the same: nothing changes
    VkBool32 en[8];
    VkColorBlendEquationEXT eq[8];
    VkColorComponentFlags wm[8];
    blend_arrays(s, n, en, eq, wm);
    if (full || n_color_of(last) < n) {
        if (g_pipe.dyn_blend_en)
            rec_blend_enable(g_pipe.set_blend_en, cb, 0, (uint32_t)n, en);
        if (g_pipe.dyn_blend_eq)
            rec_blend_equation(g_pipe.set_blend_eq, cb, 0, (uint32_t)n, eq);
        if (g_pipe.dyn_wmask)
            rec_write_mask(g_pipe.set_wmask, cb, 0, (uint32_t)n, wm);
        return;
    }
    VkBool32 len[8];
    VkColorBlendEquationEXT leq[8];
    VkColorComponentFlags lwm[8];
    blend_arrays(last, n, len, leq, lwm);
    if (g_pipe.dyn_blend_en && memcmp(en, len, n * sizeof en[0]) != 0)
        rec_blend_enable(g_pipe.set_blend_en, cb, 0, (uint32_t)n, en);
    if (g_pipe.dyn_blend_eq && memcmp(eq, leq, n * sizeof eq[0]) != 0)
        rec_blend_equation(g_pipe.set_blend_eq, cb, 0, (uint32_t)n, eq);
    if (g_pipe.dyn_wmask && memcmp(wm, lwm, n * sizeof wm[0]) != 0)
        rec_write_mask(g_pipe.set_wmask, cb, 0, (uint32_t)n, wm);
}

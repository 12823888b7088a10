// The replay's side of the frame dump (gfx/vk/diag): the hooks the replay
// calls while a dump is armed turn its state into the dump's records. Each
// returns at once unless the frame being recorded is logged or dumped.
#include <stdio.h>
#include <string.h>

#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

// Draws recorded in the current pass of this recording thread.
thread_local int t_pass_draws;

VkDumpTarget target_of(const VkExec* ex, int i)
{
    const VkExecTarget& e = i < 8 ? ex->color[i] : ex->depth;
    VkDumpTarget t{};
    if (!e.tex && !e.image)
        return t;
    t.bound = 1;
    t.image = e.image;
    t.format = e.format;
    t.aspect = e.aspect;
    t.level = e.level;
    t.base_layer = e.base_layer;
    t.layers = e.layers;
    t.width = e.width;
    t.height = e.height;
    t.samples = e.samples;
    t.nvn_format = e.nvn_format;
    t.is3d = e.is3d;
    t.blocks = e.blocks;
    if (e.tex) {
        t.nvn_target = e.tex->d.target;
        t.tex_w = e.tex->d.width;
        t.tex_h = e.tex->d.height;
        t.addr = (uint64_t)(uintptr_t)e.tex->mem;
    }
    t.layout = VK_IMAGE_LAYOUT_GENERAL;
    if (ex->fbl_mask & (1u << i)) {
        t.layout = VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT;
        t.layout_aspect = e.aspect;
    } else if (i == 8 && ex->dopt_img == e.image) {
        t.layout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        t.layout_aspect = ex->dopt_aspect;
    }
    return t;
}

void tex_text(char* out, size_t cap, const tex_t* t)
{
    if (!t)
        snprintf(out, cap, "null");
    else
        snprintf(out, cap, "addr %#llx nvn-fmt %#x %ux%ux%u", (unsigned long long)(uintptr_t)t->mem,
                 (unsigned)t->d.format, t->d.width, t->d.height, t->d.depth);
}

void region_text(char* out, size_t cap, const NVNcopyRegion& r)
{
    snprintf(out, cap, "(%d,%d,%d %dx%dx%d)", r.xoffset, r.yoffset, r.zoffset, r.width, r.height, r.depth);
}

}  // namespace

void vk_dump_pass_begin(VkExec* ex)
{
    t_pass_draws = 0;
    vk_dump_stats_begin(ex->cb);
}

void vk_dump_pass_close(VkExec* ex) { vk_dump_stats_end(ex->cb); }

void vk_dump_pass_end(VkExec* ex)
{
    const int draws = t_pass_draws;
    t_pass_draws = 0;
    if (!vk_dump_frame_on())
        return;
    VkDumpPass p{};
    p.at = vk_exec_rtstats_at(ex);
    p.draws = draws;
    p.w = ex->pass_w;
    p.h = ex->pass_h;
    p.layers = ex->pass_layers;
    for (int i = 0; i < 9; i++)
        p.t[i] = target_of(ex, i);
    ex->recorded += vk_dump_pass(p);
}

void vk_dump_draw(VkExec*, const VkPipeState*, VkPipeline, const VkPipeInfo*) { t_pass_draws++; }

void vk_dump_dispatch(VkExec* ex, const GfxShader* cs, VkPipeline, const VkPipeInfo* info, const p_dispatch* d)
{
    if (!vk_dump_frame_on())
        return;
    VkDumpWrite w[32];
    int n = 0;
    for (uint32_t i = 0; info && i < info->n_bindings && n < 32; i++) {
        const VkPipeBinding& b = info->bindings[i];
        if (b.kind != 3 || b.type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || !b.res || !(b.res->flags & 4) ||
            b.res->slot < 0 || b.res->slot >= 32)
            continue;
        uint64_t h = ex->img[5][b.res->slot];
        if (!h)
            continue;
        view_t view{};
        int has_view = 0;
        const VkTexImage* ti = vk_texture_by_id((int)(h & 0xfffff), &view, &has_view);
        if (!ti)
            continue;
        uint32_t level = has_view && view.set_levels ? view.base_level : 0;
        uint32_t layer = has_view && view.set_layers ? view.min_layer : 0;
        if (level >= ti->levels || layer >= ti->layers)
            continue;
        uint32_t ww = ti->width >> level, hh = ti->height >> level, dd = 1;
        if (ti->type == VK_IMAGE_TYPE_3D) {
            dd = ti->depth >> level;
            layer = 0;
        }
        w[n++] = VkDumpWrite{b.res->slot, ti->image, ti->format, ti->aspect, level, layer, ww ? ww : 1, hh ? hh : 1,
                             dd ? dd : 1, ti->samples, VK_IMAGE_LAYOUT_GENERAL};
    }
    ex->recorded += vk_dump_dispatch_log(vk_exec_rtstats_at(ex), d->x, d->y, d->z, vk_dump_shader(cs),
                                         ex->prog ? ex->prog->serial : 0, d->caller, w, n);
}

void vk_dump_copy(VkExec*, uint32_t op, const void* payload)
{
    if (!vk_dump_frame_on())
        return;
    char line[512], a[128], b[128], ra[96], rb[96];
    switch (op) {
    case OP_COPY_B2B: {
        const p_copy_b2b* c = (const p_copy_b2b*)payload;
        snprintf(line, sizeof line, "buffer %#llx -> buffer %#llx, %llu bytes", (unsigned long long)c->src,
                 (unsigned long long)c->dst, (unsigned long long)c->size);
        vk_dump_op_line("copy", line);
        break;
    }
    case OP_COPY_B2T:
    case OP_COPY_T2B: {
        const p_copy_b2t* c = (const p_copy_b2t*)payload;
        tex_text(a, sizeof a, c->tex);
        region_text(ra, sizeof ra, c->r);
        const int to_tex = op == OP_COPY_B2T;
        snprintf(line, sizeof line, "%s buffer %#llx %s texture %s region %s flags %#x",
                 to_tex ? "buffer->texture" : "texture->buffer", (unsigned long long)c->src, to_tex ? "->" : "<-", a,
                 ra, (unsigned)c->flags);
        vk_dump_op_line("copy", line);
        break;
    }
    case OP_COPY_T2T: {
        const p_copy_t2t* c = (const p_copy_t2t*)payload;
        tex_text(a, sizeof a, c->src);
        tex_text(b, sizeof b, c->dst);
        region_text(ra, sizeof ra, c->sr);
        region_text(rb, sizeof rb, c->dr);
        snprintf(line, sizeof line, "texture %s %s -> texture %s %s flags %#x", a, ra, b, rb, (unsigned)c->flags);
        vk_dump_op_line("copy", line);
        break;
    }
    case OP_CLEAR_TEX: {
        const p_clear_tex* c = (const p_clear_tex*)payload;
        tex_text(a, sizeof a, c->tex);
        region_text(ra, sizeof ra, c->r);
        snprintf(line, sizeof line, "texture %s region %s mask %#x", a, ra, (unsigned)c->mask);
        vk_dump_op_line("clear", line);
        break;
    }
    default:
        break;
    }
}

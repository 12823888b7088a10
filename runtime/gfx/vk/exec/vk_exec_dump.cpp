// The replay's side of the frame dump (gfx/vk/diag): the hooks the replay
// calls while a dump is armed turn its state into the dump's records. Each
// returns at once unless the frame being recorded is logged or dumped.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

// Draws recorded in the current pass of this recording thread.
thread_local int t_pass_draws;

VkDumpTarget target_of(const VkExec* ex, int i)
{
    // Indices 0 to 7 are the colour targets and 8 is depth, the same numbering as the bits of
    // fbl_mask.
    const VkExecTarget& e = i < 8 ? ex->color[i] : ex->depth;
    VkDumpTarget t{};
    // An empty slot comes back all zero, with bound at 0. One that has an image but no texture is
    // still described, without the guest-side fields.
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
    // The dump has to name the layout the image is really in. A feedback-loop target takes
    // precedence over the depth-optimal case, and layout_aspect is filled only for these two
    // exceptions to the general layout.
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

namespace {

// Set while a draw snapshot interrupts its pass: that pass end and the
// reopening begin belong to no pass of the dump's own.
thread_local int t_interrupt;

// One FNV-1a round over a whole 64-bit value instead of a byte, so the results do not match a
// bytewise hash of the same data.
uint64_t fnv_step(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull; }

// The hash of the resources a pipeline's bindings see (storage buffers,
// textures, images; uniform buffers left out).
uint64_t resources_hash(const VkExec* ex, const VkPipeInfo* info)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; info && i < info->n_bindings; i++) {
        const VkPipeBinding& b = info->bindings[i];
        if (!b.res)
            continue;
        const int bank = bind_nvn_stage(b.stage);
        const int slot = b.res->slot;
        if (b.kind == 1) {
            // Only the address is hashed; the same buffer bound with another size gives the same
            // value.
            if (slot >= 0 && slot < 16)
                h = fnv_step(h, ex->ssbo[bank][slot].addr);
        } else if (b.kind == 2 || b.kind == 3) {
            const int lim = b.kind == 2 ? 160 : 32;
            // A count of 0 stands for one element, as in the other walks over bindings.
            const int n = b.count ? b.count : 1;
            for (int k = 0; k < n; k++) {
                const int s = slot + k;
                if (s >= 0 && s < lim)
                    h ^= b.kind == 2 ? ex->tex[bank][s] : ex->img[bank][s];
                // Multiplies for empty and out-of-range slots too, so the position of a handle
                // within an array affects the result and not just its value.
                h *= 0x100000001b3ull;
            }
        }
    }
    return h;
}

VkDumpUboLine ubo_of(const VkExec* ex, const char* bank, int b, int slot)
{
    VkDumpUboLine u{};
    u.bank = bank;
    u.slot = slot;
    // Uniform slots start at 3, so slot 3 is entry 0 and slot 20 the last, entry 17. The caller
    // must keep to that range, as nothing is checked here.
    const p_bind_buf& bb = ex->ubo[b][slot - 3];
    u.addr = bb.addr;
    u.size = bb.size;
    u.rows_a = 1;
    VkMemSpan sp{};
    // Resolving a single byte is enough to learn whether the address is backed and, from avail,
    // how much memory follows it.
    if (u.addr && vk_mem_resolve(u.addr, 1, &sp)) {
        u.mapped = 1;
        u.avail = sp.avail;
        // Pools without CPU access lie in the GPU-only window: nothing to read there.
        const uint64_t lim = vk_dump_ubo_limit(u.size, u.avail);
        // Asks about at least one byte, even when the limit is 0. If the CPU cannot read the
        // range, bytes stays null while mapped remains 1, so the line can still show address and
        // size.
        if (ops_cpu_bytes(u.addr, lim ? lim : 1))
            u.bytes = (const void*)(uintptr_t)u.addr;
    }
    return u;
}

void tex_line(VkDumpStr* b, const VkExec* ex, const VkPipeBinding& pb, const char* bank, int bi, int slot)
{
    const int image = pb.kind == 3;
    VkDumpTexLine t{};
    t.bank = bank;
    t.image = image;
    t.slot = slot;
    t.decl_type = pb.res->type;
    t.store = image && (pb.res->flags & 4);
    // A negative or too large slot is treated like an empty one, which keeps array elements past
    // the end of the bank from reading outside the table.
    const uint64_t h = slot < 0 ? 0 : image ? (slot < 32 ? ex->img[bi][slot] : 0) : (slot < 160 ? ex->tex[bi][slot] : 0);
    // The line is written in each outcome: state 0 when nothing is bound, 1 for a handle whose
    // texture is unknown, 2 when the image was found.
    if (!h) {
        vk_dump_tex_line(b, t);
        return;
    }
    // The low 20 bits of a handle are the texture id and the rest the sampler id: 0x500012 means
    // texture 0x12 with sampler 5.
    t.id = (uint32_t)(h & 0xfffff);
    view_t view{};
    int has_view = 0;
    const VkTexImage* ti = vk_texture_by_id((int)t.id, &view, &has_view);
    if (!ti) {
        t.state = 1;
        vk_dump_tex_line(b, t);
        return;
    }
    t.state = 2;
    t.format = ti->format;
    t.w = ti->width;
    t.h = ti->height;
    t.d = ti->depth;
    t.levels = ti->levels;
    t.layers = ti->layers;
    t.view_type = ti->view_type;
    uint64_t saddr = 0;
    t.slot_nvn_fmt = vk_texture_slot_format((int)t.id, &saddr);
    t.has_view = has_view;
    if (has_view) {
        t.view_fmt_set = view.set_format;
        t.view_fmt = view.format;
        t.view_levels_set = view.set_levels;
        t.view_base_level = view.base_level;
        t.view_nlevels = view.nlevels;
        t.view_layers_set = view.set_layers;
        t.view_min_layer = view.min_layer;
        t.view_nlayers = view.nlayers;
        t.view_swz_set = view.set_swizzle;
        memcpy(t.view_swz, view.swz, 4);
    }
    t.separate = pb.res->separate;
    t.samp_id = (int)(h >> 20);
    samp_par sp{};
    // Only a combined texture takes its sampler from this handle. Storage images have none, and
    // for separate ones samp_known stays 0.
    if (!image && !t.separate && vk_sampler_params(t.samp_id, &sp)) {
        t.samp_known = 1;
        t.magf = sp.magf;
        t.minf = sp.minf;
        t.ws = sp.ws;
        t.wt = sp.wt;
        t.wr = sp.wr;
        t.compare = sp.cmp_mode != 0;
        t.aniso = sp.aniso;
        t.lod_min = sp.lod_min;
        t.lod_max = sp.lod_max;
        t.lod_bias = sp.lod_bias;
    }
    t.addr = ti->addr;
    t.image_h = (const void*)ti->image;
    t.mirrored = ti->mirrored;
    t.gpu_owned = ti->gpu_owned;
    t.bound = ti->bound;
    vk_texture_debug(ti, &t.uploads, &t.last_check, &t.written_since);
    memcpy(t.img_swz, ti->swz, 4);
    vk_texture_slot_swz((int)t.id, t.slot_swz);
    vk_dump_tex_line(b, t);
    vk_dump_lut_offer(VkDumpLut{ti->image, ti->format, ti->width, ti->height, ti->depth, t.id, ti->samples,
                                ti->type == VK_IMAGE_TYPE_3D, image});
}

// Passes the arguments of a hook through the untyped pointer of the describe callbacks. It lives
// on the hook's stack, so the callback has to run before the hook returns. For a dispatch s is
// null, and describe_dispatch does not touch it.
struct Describe {
    const VkExec* ex;
    const VkPipeState* s;
    const VkPipeInfo* info;
    uint64_t vs, fs;
};

void describe_bindings(VkDumpStr* b, const VkExec* ex, const VkPipeInfo* info)
{
    uint32_t ra = 1, rb = 0;
    if (vk_dump_ubo_rows_wanted()) {
        const char* v = vk_diag_dump_ubo_rows();
        unsigned a, z;
        // The text must hold two numbers in rising order: "4-9" selects rows 4 to 9, while "7" or
        // "9-4" leaves the default of 1 and 0.
        if (v && sscanf(v, "%u-%u", &a, &z) == 2 && z >= a) {
            ra = a;
            rb = z;
        }
    }
    for (uint32_t i = 0; info && i < info->n_bindings; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        if (!pb.res)
            continue;
        const char* bank = vk_dump_bank_name(pb.stage);
        const int bi = bind_nvn_stage(pb.stage);
        const int slot = pb.res->slot;
        // Tested before the kinds, because a texel buffer is told apart by its descriptor type and
        // would otherwise be printed as an image or texture.
        if (pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || pb.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
            vk_dump_texel_line(b, bank, pb.kind == 3, slot);
        } else if (pb.kind == 1) {
            uint64_t a[16], sz[16];
            // The storage buffer line gets the whole bank of 16 addresses and sizes, not just the
            // one slot.
            for (int k = 0; k < 16; k++) {
                a[k] = ex->ssbo[bi][k].addr;
                sz[k] = ex->ssbo[bi][k].size;
            }
            vk_dump_ssbo_line(b, bank, pb.res->cbuf_slot, (uint32_t)pb.res->handle * 4, pb.res->flags & 1, a, sz);
        } else if (pb.kind == 0) {
            // The bounds are the ones ubo_of relies on for its index; a uniform binding outside
            // them gets no line.
            if (vk_dump_ubo_rows_wanted() && slot >= 3 && slot <= 20) {
                VkDumpUboLine u = ubo_of(ex, bank, bi, slot);
                u.rows_a = ra;
                u.rows_b = rb;
                vk_dump_ubo_line(b, u);
            }
        } else if (pb.kind == 2 || pb.kind == 3) {
            const int n = pb.count ? pb.count : 1;
            for (int k = 0; k < n; k++)
                tex_line(b, ex, pb, bank, bi, slot + k);
        }
    }
}

void describe_draw(VkDumpStr* b, void* arg)
{
    const Describe& d = *(const Describe*)arg;
    const VkExec* ex = d.ex;
    const VkPipeState* s = d.s;
    VkDumpDrawHead h{};
    h.vs = d.vs;
    h.fs = d.fs;
    h.prog = ex->prog ? ex->prog->serial : 0;
    h.prim = s->prim;
    // Unpacks the packed depth state: bit 0 is the test, bit 1 the write and bits 2 to 5 the
    // function. A value of 0x0f reads as test on, write on, function 3. These shifts must follow
    // the packing of the pipeline state.
    h.depth_test = (int)(s->ds & 1);
    h.depth_write = (int)(s->ds >> 1 & 1);
    h.depth_func = (int)(s->ds >> 2 & 15);
    h.wmask0 = vk_pipeline_target_wmask(s, 0);
    h.wmask1 = vk_pipeline_target_wmask(s, 1);
    h.blend0 = s->blend[0];
    h.fs_outputs = s->fs ? gfx_shader_outputs(s->fs, nullptr) : 0;
    h.discard = s->raster_discard;
    memcpy(h.vp, ex->vp[0], sizeof h.vp);
    h.range[0] = ex->depth_range[0];
    h.range[1] = ex->depth_range[1];
    h.sc[0] = ex->scissor.x;
    h.sc[1] = ex->scissor.y;
    h.sc[2] = ex->scissor.w;
    h.sc[3] = ex->scissor.h;
    h.has_sc = ex->has_scissor;
    h.samples = ex->pass_samples;
    // The same for poly: cull in bits 0 and 1, front in bit 2, mode in bits 3 and 4, offset in
    // bits 5 to 7. The value 0x2e gives cull 2, front 1, mode 1 and offset 1.
    h.cull = s->poly & 3;
    h.front = s->poly >> 2 & 1;
    h.mode = s->poly >> 3 & 3;
    h.offset = s->poly >> 5 & 7;
    h.factor = ex->poly_offset.factor;
    h.units = ex->poly_offset.units;
    h.clamp = s->depth_clamp;
    h.stencil = (int)(s->ds >> 6 & 1);
    h.sf_func = (uint32_t)(s->ds >> 7 & 15);
    h.sb_func = (uint32_t)(s->ds >> 11 & 15);
    for (int k = 0; k < 3; k++) {
        // The sf operations sit at bits 15, 19 and 23 and the sb ones at 27, 31 and 35. The last
        // reaches bit 38, so ds must be wider than 32 bits.
        h.sf_ops[k] = (uint32_t)(s->ds >> (15 + 4 * k) & 15);
        h.sb_ops[k] = (uint32_t)(s->ds >> (27 + 4 * k) & 15);
    }
    for (int k = 0; k < 16; k++) {
        h.vattr[k] = s->vattr[k];
        h.stride[k] = s->vstream[k].stride;
        h.divisor[k] = s->vstream[k].divisor;
        h.vb_addr[k] = ex->vbuf[k].address;
        h.vb_size[k] = ex->vbuf[k].size;
    }
    vk_dump_draw_head(b, h);
    describe_bindings(b, ex, d.info);
}

void describe_dispatch(VkDumpStr* b, void* arg)
{
    const Describe& d = *(const Describe*)arg;
    describe_bindings(b, d.ex, d.info);
}

uint64_t exec_targets_sig(const VkExec* ex)
{
    VkImage img[9];
    uint32_t level[9], layer[9];
    // The signature covers image, level and first layer of the nine targets, so moving to another
    // mip or layer of the same image counts as a change.
    for (int i = 0; i < 9; i++) {
        const VkExecTarget& e = i < 8 ? ex->color[i] : ex->depth;
        img[i] = e.image;
        level[i] = e.level;
        layer[i] = e.base_layer;
    }
    return vk_dump_targets_sig(img, level, layer);
}

// The uniform-buffer trace of a draw with the traced fragment shader.
void ubo_trace(const VkExec* ex)
{
    VkDumpUboLine u[18];
    int n = 0;
    for (int i = 0; i < 18; i++) {
        // Unbound slots are left out, and below so are those with no memory behind them. n can
        // therefore be smaller than 18 but cannot run past the array.
        if (!ex->ubo[1][i].addr)   // the fragment bank
            continue;
        VkDumpUboLine l = ubo_of(ex, "fs", 1, i + 3);
        if (l.mapped)
            u[n++] = l;
    }
    vk_dump_ubo_trace_draw(ex->fence, u, n);
}

}  // namespace

void vk_dump_pass_begin(VkExec* ex)
{
    // The reopening after a snapshot continues the same pass, so its draw count must survive.
    if (t_interrupt)
        return;
    t_pass_draws = 0;
    vk_dump_stats_begin(ex->cb);
}

// Not held back during a snapshot, unlike the begin and end hooks.
void vk_dump_pass_close(VkExec* ex) { vk_dump_stats_end(ex->cb); }

void vk_dump_pass_end(VkExec* ex)
{
    if (t_interrupt)
        return;
    const int draws = t_pass_draws;
    // Reset before the frame check, so that draws of a frame that is not dumped are not carried
    // over into a later pass.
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

void vk_dump_draw(VkExec* ex, const VkPipeState* s, VkPipeline p, const VkPipeInfo* info)
{
    // Counted before the early returns, so the pass total includes draws that write no entry of
    // their own.
    t_pass_draws++;
    uint64_t tu = 0;
    const int trace = vk_dump_ubo_trace_on(&tu);
    if (!trace && !vk_dump_frame_on())
        return;
    const uint64_t fs = vk_dump_shader(s->fs);
    // The uniform trace works on its own, also in frames that are not dumped, which is why the
    // frame check is repeated after it.
    if (trace && fs == tu)
        ubo_trace(ex);
    if (!vk_dump_frame_on())
        return;
    Describe d{ex, s, info, vk_dump_shader(s->vs), fs};
    // Gives the dump what identifies the draw: pipeline, resources, shaders and targets. The full
    // text comes from the callback.
    const VkDumpDrawAt at{p, resources_hash(ex, info), d.vs, fs, exec_targets_sig(ex)};
    vk_dump_draw_entry(at, describe_draw, &d);
}

void vk_dump_draw_after(VkExec* ex)
{
    uint32_t index;
    uint64_t vs, fs;
    if (!vk_dump_draw_snap_take(&index, &vs, &fs))
        return;
    // Read before the pass is interrupted, while ex still describes the target as the draw left
    // it.
    const VkDumpTarget t = target_of(ex, 0);
    // Must be set around both the inline begin and end, since they run the pass hooks above. It is
    // cleared on the path without a command buffer as well; left set, it would silence the hooks
    // for the passes that follow.
    t_interrupt = 1;
    int reopen = 0;
    VkCommandBuffer cb = vk_exec_inline_begin(&reopen);
    if (cb) {
        VkRtstatsAt at = vk_exec_rtstats_at(ex);
        // The snapshot is recorded into the command buffer that the inline section returned, so
        // the one taken from ex is replaced.
        at.cb = cb;
        ex->recorded += vk_dump_draw_snap(at, index, vs, fs, t);
        vk_exec_inline_end(reopen);
    }
    t_interrupt = 0;
}

void vk_trace_3d_writes(VkExec* ex, const GfxShader* cs, const VkPipeInfo* info, const p_dispatch* d)
{
    if (!vk_dump_trace3d_on())
        return;
    for (uint32_t i = 0; info && i < info->n_bindings; i++) {
        const VkPipeBinding& b = info->bindings[i];
        if (b.kind != 3 || b.type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || !b.res || !(b.res->flags & 4) ||
            b.res->slot < 0 || b.res->slot >= 32)
            continue;
        // Looks at the first element of a binding only; further elements of an image array are not
        // traced.
        const uint64_t h = ex->img[5][b.res->slot];
        if (!h)
            continue;
        view_t view{};
        int has_view = 0;
        const VkTexImage* ti = vk_texture_by_id((int)(h & 0xfffff), &view, &has_view);
        // The first-time check stands last, so it is asked only about images known to be 3D and
        // written by this dispatch.
        if (!ti || ti->type != VK_IMAGE_TYPE_3D || !vk_dump_trace3d_first(ti->image))
            continue;
        rt_log("vk: frame %llu: 3D image %ux%ux%u fmt %d (tex %u, view %d) written by cs %016llx slot %d, dispatch "
               "%dx%dx%d, caller %#llx",
               (unsigned long long)(gfx_counters.frames.load(std::memory_order_relaxed) + 1), ti->width, ti->height,
               ti->depth, (int)ti->format, (unsigned)(h & 0xfffff), has_view ? 1 : 0,
               (unsigned long long)gfx_shader_spirv_fnv(cs), b.res->slot, d->x, d->y, d->z,
               (unsigned long long)d->caller);
    }
}

void vk_dump_dispatch(VkExec* ex, const GfxShader* cs, VkPipeline, const VkPipeInfo* info, const p_dispatch* d)
{
    if (!vk_dump_frame_on())
        return;
    VkDumpWrite w[32];
    int n = 0;
    // Stops at 32 writes, the size of w; further bindings are left out of the log.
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
        // A view that sets no levels or layers starts at 0, whatever its base fields hold.
        uint32_t level = has_view && view.set_levels ? view.base_level : 0;
        uint32_t layer = has_view && view.set_layers ? view.min_layer : 0;
        // A view reaching beyond the image is dropped, so the dump is not handed a subresource
        // that does not exist.
        if (level >= ti->levels || layer >= ti->layers)
            continue;
        // Mip sizes halve per level, so 1920x1080 at level 3 is 240x135. The shift can reach 0 for
        // a narrow image, and the record below raises that to 1.
        uint32_t ww = ti->width >> level, hh = ti->height >> level, dd = 1;
        // A 3D image has depth that shrinks with the level instead of array layers, so the layer
        // is forced to 0.
        if (ti->type == VK_IMAGE_TYPE_3D) {
            dd = ti->depth >> level;
            layer = 0;
        }
        w[n++] = VkDumpWrite{b.res->slot, ti->image, ti->format, ti->aspect, level, layer, ww ? ww : 1, hh ? hh : 1,
                             dd ? dd : 1, ti->samples, VK_IMAGE_LAYOUT_GENERAL};
    }
    Describe desc{ex, nullptr, info, 0, 0};
    // Commands the log records are counted, so a following dispatch does not take the two
    // dispatches as adjacent.
    ex->recorded += vk_dump_dispatch_log(vk_exec_rtstats_at(ex), d->x, d->y, d->z, vk_dump_shader(cs),
                                         ex->prog ? ex->prog->serial : 0, d->caller, w, n, describe_dispatch, &desc);
}

void vk_dump_copy(VkExec*, uint32_t op, const void* payload)
{
    if (!vk_dump_frame_on())
        return;
    // Fixed buffers are enough because snprintf cuts what does not fit and still ends the text.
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
        // Both directions are read through the same struct, so the two payloads must keep the same
        // layout. src is the buffer in either case, and the arrow in the text shows which way the
        // data goes.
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
    // Other operations write no line, so a new kind of copy stays out of the dump until it gets a
    // case here.
    default:
        break;
    }
}

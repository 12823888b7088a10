// DLSS as the game asks NVN for it. The game's own sdk module fills the
// builder and parameter records; the runtime keeps no network state and
// records each evaluation as a texture-to-texture copy marked as an upscale,
// which the replay hands to the host's upscaler.
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"

// Turns a DLSS evaluation into an OP_COPY_T2T record in the command buffer.
// nvnCommandBufferEvaluateDlss checks and pins the textures and copies the views, then
// nvn_dlss_fill works out both regions and decides whether the copy counts as an upscale. Depth
// and motion textures are attached only after that decision.
NVN_LINKED(nvn_api_dlss);

namespace {

// Shared by all command buffers: only the first evaluation in the process is described in the log.
std::atomic<int> g_logged{0};

const tex_t* tex_of(const dlss_tex& t) { return (const tex_t*)t.tex; }
// These helpers return 0 for a null texture, so the log line can describe a missing depth or
// motion input.
uint32_t tw(const tex_t* t) { return t ? t->d.width : 0; }
uint32_t th(const tex_t* t) { return t ? t->d.height : 0; }
unsigned tf(const tex_t* t) { return t ? (unsigned)t->d.format : 0; }

}  // namespace

namespace {
// A texture size less a base the game gave: wraps like the 32-bit field it fills.
int32_t less_base(uint32_t size, int32_t base) { return (int32_t)(size - (uint32_t)base); }
}  // namespace

// A source size the game left at 0 or below becomes the rest of the texture: 1280 wide with a base
// of 64 gives 1216.
void nvn_dlss_fill(const dlss_params* prm, const tex_t* color, const tex_t* output, p_copy_t2t* op)
{
    op->sr = {prm->color_base[0], prm->color_base[1], 0,
              prm->input_size[0] > 0 ? prm->input_size[0] : less_base(color->d.width, prm->color_base[0]),
              prm->input_size[1] > 0 ? prm->input_size[1] : less_base(color->d.height, prm->color_base[1]), 1};
    // The destination has no size field to consult and runs from its base to the far edge of the
    // output.
    op->dr = {prm->output_base[0], prm->output_base[1], 0, less_base(output->d.width, prm->output_base[0]),
              less_base(output->d.height, prm->output_base[1]), 1};
    op->flags = 1;
    op->up = 0;
    // One nonzero colour, depth or motion offset is enough to fall back to a plain copy. The
    // output base does not matter here.
    bool bases_zero = !prm->color_base[0] && !prm->color_base[1] && !prm->depth_base[0] && !prm->depth_base[1] &&
                      !prm->motion_base[0] && !prm->motion_base[1];
    if (prm->depth.tex && prm->motion.tex && bases_zero) {
        // reset, jitter and mscale are written only on this path, so a reader must test up first.
        op->up = 1;
        op->reset = prm->reset != 0;
        memcpy(op->jitter, prm->jitter, sizeof op->jitter);
        memcpy(op->mscale, prm->motion_scale, sizeof op->mscale);
    }
}

NVN_PROC(nvnDlssNetworkInitialize)
{
    const dlss_builder* b = nvn_ptr<const dlss_builder>(c, 1);
    // The builder's values are only logged; nothing is kept for the evaluation, which takes its
    // sizes from the parameters and textures.
    rt_log("nvn: upscaler network: output %ux%u, method %u, preset %u, flags %#x", b->width, b->height, b->method,
           b->preset, b->flags);
    c->x[0] = 1;
}

NVN_PROC(nvnCommandBufferEvaluateDlss)
{
    cmd_t* cmd = nvn_ptr<cmd_t>(c, 0);
    const dlss_params* prm = nvn_ptr<const dlss_params>(c, 2);
    const tex_t* color = tex_of(prm->color);
    const tex_t* output = tex_of(prm->output);
    // Checked before cmd_rec, so the record is not started without its two required textures.
    if (!color || !output)
        rt_fatal("nvn: EvaluateDlss without a colour or output texture");
    if (g_logged.exchange(1) == 0) {
        const tex_t* depth = tex_of(prm->depth);
        const tex_t* motion = tex_of(prm->motion);
        rt_log("nvn: upscale %ux%u fmt %#x -> %ux%u fmt %#x; depth %ux%u fmt %#x, motion %ux%u fmt %#x scale %g %g, "
               "jitter %g %g, input %dx%d",
               tw(color), th(color), tf(color), tw(output), th(output), tf(output), tw(depth), th(depth), tf(depth),
               tw(motion), th(motion), tf(motion), (double)prm->motion_scale[0], (double)prm->motion_scale[1],
               (double)prm->jitter[0], (double)prm->jitter[1], prm->input_size[0], prm->input_size[1]);
    }
    p_copy_t2t* op = (p_copy_t2t*)cmd_rec(cmd, OP_COPY_T2T, sizeof(p_copy_t2t));
    op->src = cmd_tex_pin(prm->color.tex);
    op->dst = cmd_tex_pin(prm->output.tex);
    if (prm->color.view)
        cmd_copy_view(&op->sv, &op->has_sv, prm->color.view);
    if (prm->output.view)
        cmd_copy_view(&op->dv, &op->has_dv, prm->output.view);
    // Must run before the test below, because this call is what sets op->up.
    nvn_dlss_fill(prm, color, output, op);
    if (op->up) {
        op->depth = cmd_tex_pin(prm->depth.tex);
        op->motion = cmd_tex_pin(prm->motion.tex);
    }
}

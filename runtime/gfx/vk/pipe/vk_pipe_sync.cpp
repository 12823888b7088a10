// Pipelines built where they are asked for: the draw-time lookup and the
// miss that works out the layout and builds the pipeline on the calling
// thread. There are no background workers and no pipeline libraries yet, so
// nothing is ever pending and there is nothing to drain or destroy for them.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "platform/platform.h"

namespace {

// Nonzero when task and mesh stages have to be drawn through compute. If vk_mesh_cs_on is non-null
// its answer is final. Otherwise the environment decides, where unset, empty and exactly "0" count
// as off, and a missing context or a device without has_mesh forces the answer to 1.
int mesh_cs(void)
{
    if (vk_mesh_cs_on)
        return vk_mesh_cs_on();
    const char* v = getenv("QELT_MESH_COMPUTE");
    VkCtx* c = vk_ctx();
    return (v && *v && strcmp(v, "0") != 0) || !c || !c->has_mesh;
}

// The layout of a state, or NULL with the reason in why; *fs_off the
// fragment stage's binding offset.
const Layout* layout_of(const VkPipeState* s, const GKey* k, uint32_t* fs_off, char* why, size_t cap)
{
    // These keep their contents between calls on a thread, so both must be emptied before the
    // first add_stage, or bindings of an earlier state would end up in this layout.
    static thread_local Bindings B, F;
    *fs_off = 0;
    B.n = 0;
    B.pc_stages = 0;
    B.bl = 0;
    F.n = 0;
    F.pc_stages = 0;
    F.bl = 0;
    Layout* l = nullptr;
    if (k->meshp) {
        VkCtx* c = vk_ctx();
        if (!c || !c->has_mesh) {
            snprintf(why, cap, "no VK_EXT_mesh_shader");
            return nullptr;
        }
        if (mesh_cs()) {
            snprintf(why, cap, "task/mesh drawn as compute (QELT_MESH_COMPUTE)");
            return nullptr;
        }
        uint32_t mo, fo;
        mesh_offsets(s, &mo, &fo);
        // With a task stage, s->vs is the task shader at offset 0 and the mesh shader follows at
        // mo. Without one, s->vs is itself the mesh shader and mo is 0.
        int ok = s->mesh ? add_stage(&B, s->vs, 0) && add_stage(&B, s->mesh, mo) : add_stage(&B, s->vs, mo);
        if (ok && s->fs)
            ok = add_stage(&B, s->fs, fo);
        if (!ok) {
            snprintf(why, cap, "too many bindings");
            return nullptr;
        }
        l = layout_get(&B);
        if (!l)
            snprintf(why, cap, "descriptor layout creation failed");
        // *fs_off stays 0 on this path, because create_mesh works out its offsets again with
        // mesh_offsets.
        return l;
    }
    if (k->indep) {
        if (!add_stage(&B, s->vs, 0) || (s->fs && !add_stage(&F, s->fs, 0))) {
            snprintf(why, cap, "too many bindings");
            return nullptr;
        }
        l = layout_pair(&B, &F);
    } else {
        // Both stages share one set here, so the fragment bindings move past the vertex ones: a
        // vertex span of 5 gives offset 4, a span of 1 gives 0 and moves nothing. create_graphics
        // needs this same value to rebind the SPIR-V.
        if (s->fs)
            *fs_off = binding_span(s->vs) - 1;
        if (!add_stage(&B, s->vs, 0) || (s->fs && !add_stage(&B, s->fs, *fs_off))) {
            snprintf(why, cap, "too many bindings");
            return nullptr;
        }
        l = layout_get(&B);
    }
    if (!l) {
        snprintf(why, cap, "descriptor layout creation failed");
        return nullptr;
    }
    if (!layout_covers(s, l, *fs_off, why, cap))
        return nullptr;
    return l;
}

}  // namespace

// Builds and enters the pipeline of a key the table does not hold; pipe_graphics calls it with
// P.lock held. A failed build is entered too, with a null handle, so the next lookup of that key
// counts as a hit and returns null instead of building again.
Pipe* pipe_miss(const VkPipeState* s, const GKey* k, uint64_t h, int mode, int* queued)
{
    (void)mode;
    if (queued)
        *queued = 0;
    char why[160] = "";
    const Layout* l = nullptr;
    uint32_t fs_off = 0;
    if (gfx_shader_stage(s->vs) != 0 || (s->fs && gfx_shader_stage(s->fs) != 4))
        snprintf(why, sizeof why, "stage mismatch");
    else if (k->topo_class == 3)
        snprintf(why, sizeof why, "patches need tessellation stages, which are not translated");
    else
        l = layout_of(s, k, &fs_off, why, sizeof why);
    VkPipeline p = VK_NULL_HANDLE;
    if (l) {
        p = create_graphics(s, k, l, fs_off);
        if (p)
            P.stats.graphics++;
        else
            snprintf(why, sizeof why, "pipeline creation failed");
    }
    if (!p) {
        P.stats.failures++;
        rt_log("vk_pipeline: graphics pipeline not built: %s", why);
    }
    uint32_t vs_in = pipe_shader_query.inputs(s->vs, nullptr);
    Pipe* e = pipe_add(k, sizeof *k, h, p, l, l ? l->pb : nullptr, VK_PIPELINE_BIND_POINT_GRAPHICS, vs_in);
    // Without an entry nothing would own the new pipeline, so it is destroyed and the caller gets
    // null.
    if (!e && p)
        vkDestroyPipeline(P.device, p, nullptr);
    return e;
}

// Lookup and build happen under one hold of P.lock, so two threads asking for the same key cannot
// both build it; the second waits and then finds the entry.
VkPipeline pipe_graphics(const VkPipeState* s, const VkPipeInfo** info, int async, int* pending, uint32_t wait_ms,
                         int low)
{
    (void)async;
    (void)wait_ms;
    (void)low;
    if (info)
        *info = nullptr;
    if (pending)
        *pending = 0;
    if (!s->vs || !ensure_init())
        return VK_NULL_HANDLE;
    // pipe_find compares the raw bytes of the key, so equal states must give equal bytes
    // throughout, padding included.
    GKey k;
    gkey_fill(s, &k);
    uint64_t h = key_hash(&k, sizeof k);
    plat_mutex_lock(&P.lock);
    Pipe* e = pipe_find(&k, sizeof k, h);
    if (e)
        P.stats.hits++;
    else
        e = pipe_miss(s, &k, h, 0, nullptr);
    VkPipeline p = e ? e->info.pipeline : VK_NULL_HANDLE;
    // The info lies inside the table entry, which lives until vk_pipeline_shutdown, so it stays
    // valid after the unlock.
    if (p && info)
        *info = &e->info;
    plat_mutex_unlock(&P.lock);
    return p;
}

VkPipeline vk_pipeline_graphics_async(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t wait_ms)
{
    return pipe_graphics(s, info, 0, pending, wait_ms, 0);
}

void workers_drain(void) {}

LibQueue U;
PlatCond work_cv, done_cv;

int vk_pipeline_compute_warm(const GfxShader*, int) { return 0; }

uint64_t pipe_qpc(void) { return plat_now_ns(); }
// t0 must be an earlier plat_now_ns value, since the difference is unsigned; 2500000 ns give 2.5.
double ms_since(uint64_t t0) { return (double)(plat_now_ns() - t0) / 1e6; }

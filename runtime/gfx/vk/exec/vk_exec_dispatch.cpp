// Compute dispatches, direct and indirect: the compute pipeline of the bound
// program, a full barrier between consecutive dispatches, the separate
// dispatch of a shader's first-invocation reset and the storage images that
// compute writes.
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"

namespace {

// Compute shaders whose first-store dispatch this thread logged.
thread_local const GfxShader* fs_logged[8];
// Counts the used entries of fs_logged. Once eight shaders are held no further one is stored or
// logged, but their resets are still dispatched.
thread_local int fs_nlogged;

const GfxShader* shader(VkExec* ex, int st)
{
    // The lookup needs somewhere to put its present answer; callers here judge by the returned
    // pointer alone.
    int present = 0;
    return ops_seam.shader ? ops_seam.shader(ex, st, &present) : shader_for(ex, st, &present);
}

// 1 when each group count lies within the device's maxComputeWorkGroupCount;
// without a device, within the 65535 every Vulkan device allows.
int groups_fit(const p_dispatch* d)
{
    const VkCtx* c = vk_ctx();
    for (int i = 0; i < 3; i++) {
        uint32_t lim = c ? c->props.limits.maxComputeWorkGroupCount[i] : 65535u;
        // Reads x, y and z as an array of three, so they must stay adjacent and in this order in
        // p_dispatch. The cast turns a negative count into a huge one that fails the test.
        if ((uint32_t)(&d->x)[i] > lim)
            return 0;
    }
    return 1;
}

// Variant 0 is the whole shader's pipeline; 1 and 2 are the pair dispatch_first_store uses, the
// reset and the dispatch that follows it. *info is cleared first, so it cannot keep a stale value
// from the caller.
VkPipeline compute(const GfxShader* cs, int first, const VkPipeInfo** info)
{
    *info = nullptr;
    if (ops_seam.compute)
        return ops_seam.compute(cs, first, info);
    return first ? vk_pipeline_compute_first(cs, first, info) : vk_pipeline_compute(cs, info);
}

void bind(VkExec* ex, const VkPipeInfo* info)
{
    if (ops_seam.bind)
        ops_seam.bind(ex, info);
    else
        bind_resources(ex, info);
}

void dummies()
{
    if (ops_seam.dummies)
        ops_seam.dummies();
    else
        dummies_init();
}

void full_barrier(VkExec* ex)
{
    if (ops_seam.barrier)
        ops_seam.barrier(ex);
    else
        vk_exec_barrier(ex);
}

DrawB* draw_b() { return dtl_b; }
// Leaves the group counts and the shader in thread state. Both dispatch paths call this before
// bind(), because the compute bank is built there. The indirect path passes zeros, as the CPU does
// not know the counts, and copies the real ones in afterwards.
void set_c0(uint32_t x, uint32_t y, uint32_t z, const GfxShader* cs)
{
    c0_dim[0] = x;
    c0_dim[1] = y;
    c0_dim[2] = z;
    c0_cs = cs;
}

int resolve(uint64_t addr, uint64_t size, VkMemSpan* sp)
{
    *sp = VkMemSpan{};
    return ops_seam.resolve ? ops_seam.resolve(addr, size, sp) : vk_mem_resolve(addr, size, sp);
}

// Binds the compute pipeline unless the command buffer has it bound.
void bind_pipe(VkExec* ex, VkPipeline p)
{
    DrawB* b = draw_b();
    // pipe[1] is the compute slot of the cached binds and pipe[0] the graphics one, so a draw in
    // between does not disturb this entry. A thread without draw state has no cache and binds each
    // time.
    if (b && b->pipe[1] == p) {
        if (vk_guard_on()) {
            if (vk_guard_test() == 1)
                vk_guard_test_bind(ex->cb, 1);
            vk_guard_pipe_hit(ex->cb, 1, p);
        }
        return;
    }
    rc_vkCmdBindPipeline(ex->cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
    if (b)
        b->pipe[1] = p;
    // A bind counts as a recorded command, which is why dispatch_barrier has to look at the count
    // before this runs.
    ex->recorded++;
}

// What the compute probes see of a dispatch: the compute bank's buffers.
VkCsHashAt cs_at(const VkExec* ex)
{
    // Index 5 is the compute stage in the per-stage resource tables, with 16 storage buffers and
    // 18 uniform buffers copied by address and size.
    VkCsHashAt at{};
    at.cb = ex->cb;
    at.fence = ex->fence;
    at.frame = vk_exec_presented;
    for (int i = 0; i < 16; i++)
        at.ssbo[i] = {ex->ssbo[5][i].addr, ex->ssbo[5][i].size};
    for (int i = 0; i < 18; i++)
        at.ubo[i] = {ex->ubo[5][i].addr, ex->ubo[5][i].size};
    return at;
}

// The uniform watch before a dispatch (one load when off).
void ubo_watch(const VkExec* ex)
{
    if (vk_ubo_watch_on())
        vk_ubo_watch_at(cs_at(ex));
}

// Compute-input hashing around a dispatch from caller (one load when off).
void cs_hash(VkExec* ex, uint64_t caller, uint64_t ind, int post)
{
    // The hash reports how many commands it recorded. Adding them keeps ex->recorded true for the
    // comparison in dispatch_barrier.
    if (vk_cs_hash_wanted(caller))
        ex->recorded += vk_cs_hash(cs_at(ex), caller, ind, post);
}

// Frames are logged from 1: while the counter still reads 0, the lines say frame 1.
uint64_t frame_now() { return gfx_counters.frames.load(std::memory_order_relaxed) + 1; }

// The conditional trace: a dispatch recorded while rendering is disabled.
void cond_line(VkExec* ex, const GfxShader* cs, const p_dispatch* d)
{
    // vk_cond_trace is a budget of lines that each line lowers by one. Only the trace looks at
    // render_disabled here; the dispatch itself is recorded regardless, whereas prepare_draw_ex
    // skips a draw in that state.
    if (!ex->render_disabled || vk_cond_trace <= 0)
        return;
    vk_cond_trace--;
    const uint8_t* id = gfx_shader_input_id(cs);
    static const uint8_t none[4] = {0, 0, 0, 0};
    if (!id)
        id = none;
    if (d)
        rt_log("cond: f%llu dispatch while disabled cs %02x%02x%02x%02x %dx%dx%d", (unsigned long long)frame_now(),
               id[0], id[1], id[2], id[3], d->x, d->y, d->z);
    else
        rt_log("cond: f%llu indirect dispatch while disabled cs %02x%02x%02x%02x", (unsigned long long)frame_now(),
               id[0], id[1], id[2], id[3]);
}

void pass_timing(VkExec* ex, const GfxShader* cs)
{
    if (!vk_pt_on())
        return;
    if (vk_pt_draw_mode()) {
        vk_pt_draw(ex->cb, cs, nullptr);
    } else {
        // Outside draw mode the mark is the low 32 bits of the program's serial with the top bit
        // set, so serial 5 gives 0x80000005. The set bit keeps it apart from the 0 that
        // vk_exec_dispatch marks after the dispatch.
        vk_pt_mark(ex->cb, (uint32_t)(ex->prog ? ex->prog->serial : 0) | 0x80000000u);
    }
}

uint32_t crumb_begin(VkExec* ex, const GfxShader* cs, uint32_t x, uint32_t y, uint32_t z)
{
    uint32_t id = vk_crumb_begin(ex->cb, 1, x, y, z, 0, nullptr, VK_FORMAT_UNDEFINED);
    // An id of 0 means there is no crumb to attach the shader's key to.
    if (id)
        vk_crumb_cs(id, gfx_shader_key(cs));
    return id;
}

void crumb_end(VkExec* ex, uint32_t id) { vk_crumb_end(ex->cb, 1, id); }

void after(VkExec* ex, const GfxShader* cs, VkPipeline p, const VkPipeInfo* info, const p_dispatch* d)
{
    vk_trace_3d_writes(ex, cs, info, d);
    if (vk_dump_armed.load(std::memory_order_relaxed))
        vk_dump_dispatch(ex, cs, p, info, d);
    // Commands added here come after last_dispatch was taken, so the next direct dispatch sees
    // work in between and records its barrier.
    if (vk_rtstats_on())
        ex->recorded += vk_rtstats_dispatch(vk_exec_rtstats_at(ex), info, ex->img[5]);
}

// The compute shader and pipeline of the bound program (NULL: skipped, logged where due).
VkPipeline prepare(VkExec* ex, const GfxShader** cs, const VkPipeInfo** info, int* taken)
{
    *taken = 0;
    ops_res(ex);
    dummies();
    *cs = shader(ex, 5);
    if (!*cs)
        return VK_NULL_HANDLE;
    // A non-zero answer ends the dispatch here without a warning; *taken tells this case from a
    // missing shader or a failed pipeline, which return the same null handle.
    if (vk_tmp_dispatch(ex, *cs)) {
        *taken = 1;
        return VK_NULL_HANDLE;
    }
    VkPipeline p = compute(*cs, 0, info);
    // The info is needed as much as the handle: bind() and mark_compute_writes() work from its
    // binding list.
    if (!p || !*info) {
        warn_once(2, "a compute pipeline could not be created: dispatches with it are skipped");
        return VK_NULL_HANDLE;
    }
    return p;
}

}  // namespace

void dispatch_barrier(VkExec* ex)
{
    int m = vk_exec_knobs().dispatch_nobarrier;
    static std::atomic<int> said;
    if (m && !said.exchange(1, std::memory_order_relaxed))
        rt_log("vk: no barrier between consecutive dispatches%s (QELT_DISPATCH_NOBARRIER, a measurement)",
               m == 2 ? " in the B blocks" : "");
    // The barrier is left out only if the knob applies now, no pass is open and nothing was
    // recorded since the last direct dispatch. If that dispatch left both counts at 12, a single
    // copy makes recorded 13 and the barrier comes back. A negative last_dispatch means there is
    // none to compare with.
    if (m && rt_knob_now(m) && !ex->in_pass && ex->last_dispatch >= 0 && ex->last_dispatch == ex->recorded)
        return;
    full_barrier(ex);
}

void dispatch_first_store(VkExec* ex, const GfxShader* cs, const p_dispatch* d)
{
    // Without d the group counts are unknown, so the shader is asked for the form that suits an
    // indirect dispatch.
    int ind = d == nullptr;
    int form = ops_seam.first_store ? ops_seam.first_store(cs, ind) : gfx_shader_first_store(cs, ind);
    if (!form || !rt_knob_now(vk_exec_knobs().first_store))
        return;
    // Form 1 needs a single row of groups, other forms a single layer: 8x4x1 is refused for form 1
    // and accepted otherwise. Indirect counts cannot be tested here.
    if (d && (d->z != 1 || (form == 1 && d->y != 1)))
        return;
    const VkPipeInfo *i1 = nullptr, *i2 = nullptr;
    VkPipeline p1 = compute(cs, 1, &i1);
    VkPipeline p2 = compute(cs, 2, &i2);
    // Both variants are fetched before anything is recorded. If one is missing, the whole pipeline
    // is still bound and the caller's dispatch runs unsplit.
    if (!p1 || !p2)
        return;
    int seen = 0;
    for (int i = 0; i < fs_nlogged; i++)
        seen |= fs_logged[i] == cs;
    if (!seen && fs_nlogged < 8) {
        fs_logged[fs_nlogged++] = cs;
        const uint8_t* id = gfx_shader_input_id(cs);
        if (id)
            rt_log("vk: cs %02x%02x%02x%02x: its first invocation's reset dispatched on its own first "
                   "(QELT_FIRST_STORE)",
                   id[0], id[1], id[2], id[3]);
    }
    bind_pipe(ex, p1);
    rc_vkCmdDispatch(ex->cb, 1, 1, 1);
    ex->recorded++;
    // The second variant must see what the reset stored, so the two dispatches may not overlap.
    full_barrier(ex);
    // Leaves the second variant bound for the caller's own dispatch. bind() is not repeated for
    // it, so both variants have to accept the descriptors bound for the whole pipeline.
    bind_pipe(ex, p2);
}

void mark_compute_writes(VkExec* ex, const VkPipeInfo* info)
{
    if (!info)
        return;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& b = info->bindings[i];
        if (b.kind != 3 || b.type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || !b.res || !(b.res->flags & 4) ||
            b.res->slot < 0)
            continue;
        // A count of 0 means a single image, not an array. An array is cut off at slot 31, the
        // last image slot: slot 30 with count 4 marks 30 and 31.
        int n = b.count ? b.count : 1;
        for (int j = 0; j < n && b.res->slot + j <= 31; j++)
            if (uint64_t h = ex->img[5][b.res->slot + j])
                vk_texture_compute_written((int)(h & 0xfffff));
    }
}

void vk_exec_dispatch(VkExec* ex, const p_dispatch* d)
{
    // An empty dispatch is dropped silently, before the check that would count it as refused.
    if (d->x <= 0 || d->y <= 0 || d->z <= 0)
        return;
    if (!groups_fit(d)) {
        warn_once(12, "a dispatch of %dx%dx%d groups is over the device's group counts: skipped", d->x, d->y, d->z);
        vk_exec_refuse(REFUSE_DISPATCH);
        return;
    }
    if (!ex->prog) {
        warn_once(0, "a dispatch without a bound program is skipped");
        return;
    }
    const GfxShader* cs;
    const VkPipeInfo* info;
    int taken;
    VkPipeline p = prepare(ex, &cs, &info, &taken);
    if (!p)
        return;
    cond_line(ex, cs, d);
    // Has to come before bind_pipe: a bind raises ex->recorded and would look like work between
    // two dispatches.
    dispatch_barrier(ex);
    ubo_watch(ex);
    bind_pipe(ex, p);
    recent_note(cs, nullptr);
    set_c0((uint32_t)d->x, (uint32_t)d->y, (uint32_t)d->z, cs);
    bind(ex, info);
    pass_timing(ex, cs);
    // Runs after bind() because the reset needs the descriptors, and may swap the bound pipeline
    // for the second variant. Nothing may rebind p between here and the dispatch.
    dispatch_first_store(ex, cs, d);
    cs_hash(ex, d->caller, 0, 0);
    uint32_t crumb = crumb_begin(ex, cs, (uint32_t)d->x, (uint32_t)d->y, (uint32_t)d->z);
    rc_vkCmdDispatch(ex->cb, (uint32_t)d->x, (uint32_t)d->y, (uint32_t)d->z);
    crumb_end(ex, crumb);
    cs_hash(ex, d->caller, 0, 1);
    if (vk_pt_on())
        vk_pt_mark(ex->cb, 0);
    ex->recorded++;
    // Taken after the increment, so it equals ex->recorded until something else is recorded, and
    // before after(), whose commands must count as work in between.
    ex->last_dispatch = ex->recorded;
    mark_compute_writes(ex, info);
    after(ex, cs, p, info, d);
}

void vk_exec_dispatch_ind(VkExec* ex, const p_dispatch_ind* d)
{
    if (!ex->prog) {
        warn_once(0, "a dispatch without a bound program is skipped");
        return;
    }
    VkMemSpan as;
    // The arguments are three 32-bit group counts, 12 bytes together, and Vulkan requires their
    // offset to be a multiple of 4.
    if (!resolve(d->ind, 12, &as) || as.offset % 4) {
        warn_once(10, "indirect dispatch arguments at %#llx are not backed or not aligned: skipped",
                  (unsigned long long)d->ind);
        return;
    }
    const GfxShader* cs;
    const VkPipeInfo* info;
    int taken;
    VkPipeline p = prepare(ex, &cs, &info, &taken);
    if (!p)
        return;
    cond_line(ex, cs, nullptr);
    // No knob can drop this barrier: earlier work may have written the group counts the GPU is
    // about to read. last_dispatch is not updated on this path either, so a direct dispatch that
    // follows gets its barrier too.
    full_barrier(ex);
    if (as.pool)
        vk_mem_use(&as);
    bind_pipe(ex, p);
    recent_note(cs, nullptr);
    set_c0(0, 0, 0, cs);
    // The compute bank (stage class 2) is built anew and then takes the group
    // counts from the argument buffer, so the next dispatch fills it again.
    DrawB* b = draw_b();
    if (b)
        b->c0_valid[2] = 0;
    bind(ex, info);
    // The flag was cleared just above, so finding it set means bind() built a fresh bank for this
    // dispatch that can take the copy.
    if (b && b->c0_valid[2] && b->c0_buf[2]) {
        VkBufferCopy r{};
        r.srcOffset = as.offset;
        // The counts start 4 bytes into the bank, so the copy fills bytes 4 to 15 and leaves the
        // first word as bind() wrote it.
        r.dstOffset = b->c0_off[2] + 4;
        r.size = 12;
        rc_vkCmdCopyBuffer(ex->cb, as.buffer, b->c0_buf[2], 1, &r);
        ex->recorded++;
        // Makes the copied counts visible to the shader before the dispatch reads the bank.
        full_barrier(ex);
        b->c0_valid[2] = 0;
    }
    dispatch_first_store(ex, cs, nullptr);
    ubo_watch(ex);
    cs_hash(ex, d->caller, d->ind, 0);
    uint32_t crumb = crumb_begin(ex, cs, 0, 0, 0);
    rc_vkCmdDispatchIndirect(ex->cb, as.buffer, as.offset);
    crumb_end(ex, crumb);
    cs_hash(ex, d->caller, 0, 1);
    ex->recorded++;
    mark_compute_writes(ex, info);
    vk_mem_count(as.cls, 4, 12);
    if (as.pool)
        vk_mem_bound_note(as.pool);
    // The watchers expect a direct dispatch, so they get one with the caller filled in; their
    // lines show 0x0x0 groups.
    p_dispatch z{};
    z.caller = d->caller;
    after(ex, cs, p, info, &z);
}

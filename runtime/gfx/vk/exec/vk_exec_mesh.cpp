// Task/mesh draws (DRAW_MESH): natively through VK_EXT_mesh_shader, or, where
// the device cannot or should not run mesh shaders, as compute passes that
// write vertices, triangles and dispatch arguments into scratch memory reached
// by device address, followed by an ordinary indexed draw through the fixed
// vertex shader of that path. Also the scratch memory itself (handed out per
// submission, recycled when the submission's fence completes) and the
// compaction pipeline run between the task and the mesh pass.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

#include "mesh_compact_spv.h"

namespace {

// Draws task/mesh work, choosing in vk_exec_draw_mesh between the native command and
// mesh_as_compute. The compute way takes its ranges from vk_mesh_cs_alloc, then records task,
// compaction and mesh passes with a barrier after each, and ends in an indexed draw over what they
// wrote. Scratch chunks move from the locked spare list to a list held per thread and fence, and
// return through give_back once that fence completes. The decision, the command pointer, the
// limits and the compaction pipeline are cached; vk_mesh_cs_shutdown drops the last three and
// advances epoch so that held lists are not continued.
constexpr VkDeviceSize kChunk = 16ull << 20;   // a standard scratch chunk
// At 16 MiB each, the spare list holds on to at most 1.5 GiB.
constexpr int kSpares = 96;
constexpr uint32_t kRecordBytes = 1025 * 4;    // one task work group's record
constexpr VkDeviceSize kLargest = 1ull << 30;  // no one range is larger: a draw asking more is not drawn

// ---- Scratch ----------------------------------------------------------------------------------------
struct MeshChunk {
    VkBuffer buf;
    VmaAllocation alloc;
    VkDeviceAddress addr;
    VkDeviceSize size;
    // Bytes handed out from the front. vk_mesh_cs_alloc adds multiples of 256, so the next range
    // starts on such a boundary.
    VkDeviceSize used;
};

// The chunks one submission's draws took on one recording thread.
struct MeshHeld {
    // Ranges are cut from the last chunk alone; the earlier ones just wait for the fence.
    MeshChunk* c;
    int n, cap;
};

// The list belongs to the completion registered in held_for, which frees it without touching cur.
// The pointer may therefore be stale and is used only when fence and epoch both match.
thread_local MeshHeld* cur;
thread_local uint64_t cur_fence;
thread_local uint32_t cur_epoch;
std::atomic<uint32_t> epoch{1};   // advanced at shutdown: fences may start again

PlatMutex lock;                 // spare, nspare and the chunk counts
MeshChunk spare[kSpares];
int nspare;
int chunks_made, chunks_host, host_lines;

std::atomic<int> decided{-1};   // vk_mesh_cs_on's answer once made

PlatOnce compact_once;
VkPipeline compact_pipe;
VkPipelineLayout compact_layout;

// Thins out a log line to counts 1, 2, 4, 8 and so on. The first test excludes 0, which would pass
// the bit test.
int is_pow2(int v) { return v > 0 && (v & (v - 1)) == 0; }

void destroy_chunk(VkCtx* c, MeshChunk* m)
{
    // Without a context or a buffer nothing is released, but the record is cleared either way, so
    // a second call on the same chunk does nothing.
    if (c && m->buf)
        vmaDestroyBuffer(c->vma, m->buf, m->alloc);
    *m = MeshChunk{};
}

// A new chunk of size bytes with its device address; 0 when it cannot be made.
int make_chunk(VkDeviceSize size, MeshChunk* out)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->device)
        return 0;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    // One chunk serves every use a draw has for it: compute writes by address, then vertex, index
    // and indirect reads. That is why ranges of different kinds can share a buffer.
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
               VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    // Device memory is a preference here, not a demand, so the allocation may land in a host heap.
    // The code below finds out which it was.
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VmaAllocationInfo info{};
    MeshChunk m{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &m.buf, &m.alloc, &info) != VK_SUCCESS)
        return 0;
    VkBufferDeviceAddressInfo di{};
    di.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    di.buffer = m.buf;
    m.addr = vkGetBufferDeviceAddress(c->device, &di);
    m.size = size;
    uint32_t type = info.memoryType;
    uint32_t heap = c->mem_props.memoryTypes[type].heapIndex;
    int host = !(c->mem_props.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT);
    // The counts are copied out under the lock, so that logging happens after it is released.
    plat_mutex_lock(&lock);
    int n = ++chunks_made;
    int line = 0;
    if (host) {
        chunks_host++;
        // The first 8 chunks in host memory get a line each; after that a chunk is reported when
        // the total is a power of two.
        line = host_lines < 8;
        host_lines += line;
    }
    int nh = chunks_host;
    plat_mutex_unlock(&lock);
    if (line)
        rt_log("vk: mesh scratch chunk %d of %llu KiB in host memory (type %u)", n, (unsigned long long)(size >> 10),
               type);
    else if (is_pow2(n))
        rt_log("vk: mesh scratch: %d chunks, %d in host memory", n, nh);
    *out = m;
    return 1;
}

// Completion thread: the chunks of one submission go back to the spare list
// (standard ones, while it has room) or are destroyed.
void give_back(void* arg)
{
    MeshHeld* h = (MeshHeld*)arg;
    VkCtx* c = vk_ctx();
    for (int i = 0; i < h->n; i++) {
        MeshChunk& m = h->c[i];
        int kept = 0;
        // Only standard chunks are interchangeable: vk_mesh_cs_alloc hands a spare to any request
        // up to kChunk without looking at its size. A larger chunk is destroyed instead.
        if (m.size == kChunk) {
            plat_mutex_lock(&lock);
            if (nspare < kSpares) {
                m.used = 0;
                spare[nspare++] = m;
                kept = 1;
            }
            plat_mutex_unlock(&lock);
        }
        // Destroying happens outside the lock, so recording threads looking for a spare do not
        // wait for it.
        if (!kept)
            destroy_chunk(c, &m);
    }
    free(h->c);
    free(h);
}

// Gives this thread's list for the fence, opening a new one when the fence or the epoch has
// changed. The list before it is dropped without being freed, because its completion still owns
// it.
MeshHeld* held_for(uint64_t fence)
{
    uint32_t e = epoch.load(std::memory_order_acquire);
    if (cur && cur_fence == fence && cur_epoch == e)
        return cur;
    MeshHeld* h = (MeshHeld*)calloc(1, sizeof *h);
    MeshChunk* c = h ? (MeshChunk*)calloc(4, sizeof *c) : nullptr;
    if (!h || !c)
        rt_fatal("vk: out of memory (mesh scratch)");
    h->c = c;
    h->cap = 4;
    cur = h;
    cur_fence = fence;
    cur_epoch = e;
    // Registered while the list is still empty. That works because h itself never moves: chunks
    // added later are reached through it when the fence completes. The fence must therefore not
    // complete while draws are still being recorded for it.
    vk_completion_add(fence, give_back, h);
    return h;
}

void compact_make(void*)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->device)
        return;
    VkPushConstantRange r{};
    r.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    r.offset = 0;
    // The size of CompactArgs, which is pushed through this layout.
    r.size = 32;
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &r;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(c->device, &li, nullptr, &layout) != VK_SUCCESS)
        layout = VK_NULL_HANDLE;
    VkPipeline pipe = vk_compute_pipeline(c->device, layout, mesh_compact_spv, sizeof mesh_compact_spv);
    // On failure both handles are left null, and since this runs under plat_once it is not tried
    // again before a shutdown.
    if (!pipe) {
        if (layout)
            vkDestroyPipelineLayout(c->device, layout, nullptr);
        layout = VK_NULL_HANDLE;
        rt_log("vk: task/mesh compaction pipeline not made");
    }
    compact_layout = layout;
    compact_pipe = pipe;
}

// ---- The draw -----------------------------------------------------------------------------------------
std::atomic<PFN_vkCmdDrawMeshTasksEXT> draw_fn{nullptr};
// A flag of its own is needed because a null pointer is a valid answer: looked up, and not there.
std::atomic<int> draw_fn_done{0};
std::atomic<int> first_lines{0};


PFN_vkCmdDrawMeshTasksEXT mesh_draw_fn()
{
    if (!draw_fn_done.load(std::memory_order_acquire)) {
        VkCtx* c = vk_ctx();
        PFN_vkCmdDrawMeshTasksEXT fn = nullptr;
        if (c && c->device && c->has_mesh)
            fn = (PFN_vkCmdDrawMeshTasksEXT)vkGetDeviceProcAddr(c->device, "vkCmdDrawMeshTasksEXT");
        // The pointer is stored before the flag. The release on the flag pairs with the acquire
        // above, so a thread that sees 1 also sees the pointer. Two threads arriving together look
        // up the same one.
        draw_fn.store(fn, std::memory_order_relaxed);
        draw_fn_done.store(1, std::memory_order_release);
    }
    return draw_fn.load(std::memory_order_relaxed);
}

// The largest group counts a draw may ask for: compute dispatches, and
// natively the task or the mesh stage (the first of the draw). Read once.
struct GroupLimits {
    uint32_t cs, task, mesh;
};
std::atomic<int> limits_done{0};
GroupLimits limits;

GroupLimits group_limits()
{
    if (!limits_done.load(std::memory_order_acquire)) {
        GroupLimits l{};
        if (VkCtx* c = vk_ctx()) {
            // Only the x limit matters, since the dispatches here are count x 1 x 1.
            l.cs = c->props.limits.maxComputeWorkGroupCount[0];
            if (c->has_mesh) {
                VkPhysicalDeviceMeshShaderPropertiesEXT mp{};
                mp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_PROPERTIES_EXT;
                VkPhysicalDeviceProperties2 p2{};
                p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
                p2.pNext = &mp;
                vkGetPhysicalDeviceProperties2(c->phys, &p2);
                // With y and z at 1, the x count is also the total, so the smaller of the two
                // limits applies: 65535 per dimension and 4194304 in total give 65535.
                l.task = mp.maxTaskWorkGroupCount[0] < mp.maxTaskWorkGroupTotalCount ? mp.maxTaskWorkGroupCount[0]
                                                                                     : mp.maxTaskWorkGroupTotalCount;
                l.mesh = mp.maxMeshWorkGroupCount[0] < mp.maxMeshWorkGroupTotalCount ? mp.maxMeshWorkGroupCount[0]
                                                                                     : mp.maxMeshWorkGroupTotalCount;
            }
        }
        limits = l;
        limits_done.store(1, std::memory_order_release);
    }
    return limits;
}

// mesh tells the preparation which draw follows: 1 for the native mesh command, 2 for the indexed
// draw after the compute passes. Both callers go on only when the result is 1.
int prepare(VkExec* ex, int prim, uint32_t count, int mesh)
{
    return ops_seam.prepare ? ops_seam.prepare(ex, prim, count, 0, mesh) : prepare_draw_ex(ex, prim, count, 0, mesh);
}

void full_barrier(VkExec* ex)
{
    if (ops_seam.barrier)
        ops_seam.barrier(ex);
    else
        vk_exec_barrier(ex);
}

void count_draw()
{
    // There may be no current frame, and then nothing is counted.
    if (VkExecFrame* f = vk_exec_frame_cur)
        f->draws++;
}

void dump_after(VkExec* ex)
{
    if (vk_dump_armed.load(std::memory_order_relaxed))
        vk_dump_draw_after(ex);
}

void set_c0(uint32_t x, const GfxShader* cs)
{
    // A nonzero x describes a dispatch of x, 1, 1. Zero clears all three and is passed for the
    // indirect dispatch, whose count is known only to the GPU. It is set before bind in each pass.
    c0_dim[0] = x;
    c0_dim[1] = x ? 1 : 0;
    c0_dim[2] = x ? 1 : 0;
    c0_cs = cs;
}

// Binds a compute pipeline unless the command buffer has it bound.
void bind_compute(VkExec* ex, VkPipeline p)
{
    // Without per-thread binding state there is nothing to compare with, so the pipeline is bound
    // every time. With it, pipe[1] must be updated along with the command, or a later draw would
    // skip a bind it needs.
    DrawB* b = dtl_b;
    if (b && b->pipe[1] == p)
        return;
    rc_vkCmdBindPipeline(ex->cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
    if (b)
        b->pipe[1] = p;
    ex->recorded++;
}

void bind(VkExec* ex, const VkPipeInfo* info)
{
    if (ops_seam.bind)
        ops_seam.bind(ex, info);
    else
        bind_resources(ex, info);
}

// One scratch range of the draw.
struct Range {
    VkBuffer buf;
    VkDeviceSize off;
    VkDeviceAddress addr;
    VkDeviceSize size;
};

int take(VkExec* ex, VkDeviceSize size, Range* r)
{
    // Keeps the size asked for; the allocator's rounding up to 256 does not show here.
    r->size = size;
    return vk_mesh_cs_alloc(ex->fence, size, &r->buf, &r->off, &r->addr);
}

// The push constants of the task and mesh compute forms.
struct FormArgs {
    // Addresses of the draw's ranges, the same for the task and the mesh form. The order and
    // widths are what the shaders read, so they cannot be changed on this side alone.
    uint64_t records, vertices, triangles, map;
    uint32_t has_task, version;
};
// Four 8-byte addresses and two 4-byte numbers, 32 + 8, with no padding.
static_assert(sizeof(FormArgs) == 40);

struct CompactArgs {
    uint64_t records, map, indirect;
    uint32_t tasks, primitives;
};
// 3 * 8 + 2 * 4, and equal to the push constant range made in compact_make.
static_assert(sizeof(CompactArgs) == 32);

VkPipeline form_pipeline(const GfxShader* form, const VkPipeInfo** info)
{
    *info = nullptr;
    VkPipeline p = ops_seam.compute ? ops_seam.compute(form, 0, info) : vk_pipeline_compute(form, info);
    // A pipeline whose layout takes no compute push constants is refused too, because the pass
    // could not be given its addresses.
    if (!p || !*info || !((*info)->pc_stages & VK_SHADER_STAGE_COMPUTE_BIT))
        return VK_NULL_HANDLE;
    return p;
}

// Resolves shaders, pipelines, sizes and scratch before recording the passes, so a draw skipped
// for one of those leaves no half-made sequence in the command buffer.
void mesh_as_compute(VkExec* ex, const p_draw_mesh* d)
{
    if (d->count < 1)
        return;
    int has_t = 0, has_m = 0;
    const GfxShader* ts = shader_for(ex, NVN_STAGE_TASK, &has_t);
    const GfxShader* ms = shader_for(ex, NVN_STAGE_MESH, &has_m);
    // A task stage that is present but has no shader skips the draw; going on without it would
    // launch the wrong mesh groups.
    if (!ms || (has_t && !ts))
        return;
    const GfxShader* mform = gfx_shader_cs_variant(ms);
    const GfxShader* tform = has_t ? gfx_shader_cs_variant(ts) : nullptr;
    if (!mform || (has_t && !tform)) {
        warn_once(0, "a task/mesh draw without its compute form is skipped");
        return;
    }
    const VkPipeInfo *minfo = nullptr, *tinfo = nullptr;
    VkPipeline mpipe = form_pipeline(mform, &minfo);
    VkPipeline tpipe = has_t ? form_pipeline(tform, &tinfo) : VK_NULL_HANDLE;
    VkPipelineLayout clayout = VK_NULL_HANDLE;
    VkPipeline cpipe = has_t ? vk_mesh_cs_compact_pipeline(&clayout) : VK_NULL_HANDLE;
    if (!mpipe || (has_t && (!tpipe || !cpipe))) {
        warn_once(2, "a task/mesh compute pipeline could not be created: those draws are skipped");
        return;
    }

    GfxMeshOutput mo = gfx_shader_mesh_output(ms);
    uint64_t count = (uint64_t)d->count;
    // Each task group is given room for 32 mesh groups, so 3 task groups reserve 96. The sizes
    // below are for this worst case, as the real number is known only on the GPU.
    uint64_t groups = has_t ? 32 * count : count;
    // Worked out in 64 bits so that the check against the 32-bit limit sees the true number. With
    // 64 primitives and 96 groups it is 18432.
    uint64_t n_index = (uint64_t)mo.primitives * groups * 3;
    // A draw whose indices or dispatches the device cannot take: its passes
    // would be for nothing (or beyond the device's group counts).
    if (n_index > 0xffffffffull || groups > group_limits().cs)
        return;

    Range rec{}, vtx{}, tri{}, map{}, ind{};
    // For 64 vertices of 8 words in 96 groups this is 64 * 96 * 8 * 4 = 196608 bytes.
    uint64_t vtx_bytes = (uint64_t)mo.vertices * groups * mo.vertex_words * 4;
    // Records take 4100 bytes per task group, 12300 for 3; without a task stage a small range
    // still gives the push constants a real address. A triangle is three 32-bit indices, 12 bytes.
    // The last range holds 12 bytes of dispatch arguments and 20 of draw arguments. The first
    // failure stops the chain, and ranges already taken stay with the submission until its fence
    // completes.
    int ok = take(ex, has_t ? count * kRecordBytes : 256, &rec) && take(ex, vtx_bytes, &vtx) &&
             take(ex, (uint64_t)mo.primitives * groups * 12, &tri) && take(ex, groups * 4, &map) &&
             (!has_t || take(ex, 32, &ind));
    if (!ok) {
        warn_once(2, "no device memory for a task/mesh draw as compute: skipped");
        return;
    }
    if (vk_guard_on()) {
        vk_guard_address("mesh as compute: task records", rec.addr);
        vk_guard_address("mesh as compute: vertices", vtx.addr);
        vk_guard_address("mesh as compute: triangles", tri.addr);
        vk_guard_address("mesh as compute: map", map.addr);
        if (has_t)
            vk_guard_address("mesh as compute: indirect arguments", ind.addr);
    }

    ops_res(ex);
    if (ops_seam.dummies)
        ops_seam.dummies();
    else
        dummies_init();
    dispatch_barrier(ex);

    FormArgs fa{rec.addr, vtx.addr, tri.addr, map.addr, has_t ? 1u : 0u, mo.version};
    if (has_t) {
        bind_compute(ex, tpipe);
        recent_note(tform, nullptr);
        set_c0((uint32_t)count, tform);
        bind(ex, tinfo);
        rc_vkCmdPushConstants(ex->cb, tinfo->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof fa, &fa);
        rc_vkCmdDispatch(ex->cb, (uint32_t)count, 1, 1);
        // Counts the push constants and the dispatch; bind_compute counts its own command when it
        // records one.
        ex->recorded += 2;
        // The compaction reads the records the task pass has just written.
        full_barrier(ex);

        CompactArgs ca{rec.addr, map.addr, ind.addr, (uint32_t)count, mo.primitives};
        bind_compute(ex, cpipe);
        rc_vkCmdPushConstants(ex->cb, clayout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof ca, &ca);
        // A single group handles the records of all task groups; their number goes in with the
        // push constants.
        rc_vkCmdDispatch(ex->cb, 1, 1, 1);
        ex->recorded += 2;
        // The mesh pass needs this result twice: its group count is read from the indirect range,
        // and the shader reads the map.
        full_barrier(ex);

        bind_compute(ex, mpipe);
        recent_note(mform, nullptr);
        set_c0(0, mform);
        bind(ex, minfo);
        rc_vkCmdPushConstants(ex->cb, minfo->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof fa, &fa);
        // The dispatch arguments are the first 12 bytes of the range, three 32-bit counts.
        rc_vkCmdDispatchIndirect(ex->cb, ind.buf, ind.off);
    } else {
        bind_compute(ex, mpipe);
        recent_note(mform, nullptr);
        set_c0((uint32_t)count, mform);
        bind(ex, minfo);
        rc_vkCmdPushConstants(ex->cb, minfo->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof fa, &fa);
        rc_vkCmdDispatch(ex->cb, (uint32_t)count, 1, 1);
    }
    ex->recorded += 2;
    ex->last_dispatch = ex->recorded;
    // Makes the vertices, the triangles and the draw arguments visible to the indexed draw below.
    full_barrier(ex);

    // Comes after the passes because Vulkan does not allow dispatches inside a render pass. If it
    // refuses, the passes stay recorded and just the draw is left out.
    if (prepare(ex, 4, (uint32_t)n_index, 2) != 1)
        return;
    count_draw();
    VkDeviceSize stride = (VkDeviceSize)mo.vertex_words * 4;
    VkDeviceSize size = vtx_bytes;
    // When vertex input is dynamic state, the stride is set together with it, so none is passed
    // here.
    rc_vkCmdBindVertexBuffers2(ex->cb, 0, 1, &vtx.buf, &vtx.off, &size,
                               vk_pipeline_vertex_input_dynamic() ? nullptr : &stride);
    // Binding 0 now points at scratch memory, so the remembered vertex buffers no longer hold and
    // the next draw has to bind its own.
    if (DrawB* b = dtl_b)
        b->vb_valid = 0;
    rc_vkCmdBindIndexBuffer(ex->cb, tri.buf, tri.off, VK_INDEX_TYPE_UINT32);
    // The draw arguments follow the 12 bytes of dispatch arguments, and 20 is the size of one
    // indexed indirect command. Without a task stage the index count is already known here and no
    // indirect read is needed.
    if (has_t)
        rc_vkCmdDrawIndexedIndirect(ex->cb, ind.buf, ind.off + 12, 1, 20);
    else
        rc_vkCmdDrawIndexed(ex->cb, (uint32_t)n_index, 1, 0, 0, 0);
    ex->recorded += 3;
    dump_after(ex);
}

}  // namespace

// ---- Scratch and the decision -------------------------------------------------------------------------
int vk_mesh_cs_on(void)
{
    int v = decided.load(std::memory_order_acquire);
    if (v >= 0)
        return v;
    VkCtx* c = vk_ctx();
    if (!c || !c->device)
        return 0;   // asked before the device exists: decided later
    int on;
    // An explicit setting goes first. Otherwise a device with mesh shaders uses them unless its
    // driver is one of the two AMD ones, and a device without them gets the compute way.
    if (const int want = vk_exec_knobs().mesh_compute; want >= 0)
        on = want;
    else if (c->has_mesh)
        on = vk_caps.driver_id == VK_DRIVER_ID_AMD_PROPRIETARY || vk_caps.driver_id == VK_DRIVER_ID_MESA_RADV;
    else
        on = 1;
    // Comes last so that it overrides even an explicit setting: the passes reach their memory by
    // address and cannot work without it.
    if (!c->has_buffer_device_address)
        on = 0;
    int expected = -1;
    // Just one thread's answer is stored and logged. A thread that comes second finds the stored
    // value in expected and returns that, so the answer does not change between threads.
    if (!decided.compare_exchange_strong(expected, on, std::memory_order_acq_rel))
        return expected;
    rt_log("vk: task/mesh draws %s", on ? "as compute passes and an indexed draw (QELT_MESH_COMPUTE)"
                                     : c->has_mesh ? "as mesh shaders"
                                                   : "not drawn (no mesh shaders, no buffer addresses)");
    return on;
}

// Replaces the answer without asking the device. A negative value makes the next vk_mesh_cs_on
// decide afresh.
void vk_mesh_cs_set(int on) { decided.store(on, std::memory_order_release); }

int vk_mesh_cs_alloc(uint64_t fence, uint64_t size, VkBuffer* buf, VkDeviceSize* off, VkDeviceAddress* addr)
{
    // Tested before rounding, so the addition below cannot overflow.
    if (size > kLargest)
        return 0;
    // Rounds up to 256: 1 gives 256, 256 stays, 300 gives 512. Zero would stay zero and is raised
    // to 256, so each range has bytes of its own.
    VkDeviceSize want = (size + 255) & ~(VkDeviceSize)255;
    if (!want)
        want = 256;
    MeshHeld* h = held_for(fence);
    MeshChunk* m = h->n ? &h->c[h->n - 1] : nullptr;
    // Only the newest chunk is tried. What is left at the end of an earlier one stays unused until
    // the chunk is recycled.
    if (!m || m->size - m->used < want) {
        MeshChunk nc{};
        int got = 0;
        // Spares are all of the standard size, so a larger request does not look at them and gets
        // a chunk made to its own size.
        if (want <= kChunk) {
            plat_mutex_lock(&lock);
            if (nspare) {
                nc = spare[--nspare];
                spare[nspare] = MeshChunk{};
                got = 1;
            }
            plat_mutex_unlock(&lock);
        }
        if (!got && !make_chunk(want > kChunk ? want : kChunk, &nc))
            return 0;
        nc.used = 0;
        if (h->n == h->cap) {
            // Doubles the room, 4 to 8 to 16. The array may move, which is why m is taken again
            // only after the new chunk is in place.
            MeshChunk* c = (MeshChunk*)realloc(h->c, (size_t)h->cap * 2 * sizeof *c);
            if (!c)
                rt_fatal("vk: out of memory (mesh scratch)");
            h->c = c;
            h->cap *= 2;
        }
        h->c[h->n++] = nc;
        m = &h->c[h->n - 1];
    }
    *buf = m->buf;
    *off = m->used;
    *addr = m->addr + m->used;
    m->used += want;
    return 1;
}

VkPipeline vk_mesh_cs_compact_pipeline(VkPipelineLayout* layout)
{
    // The first caller makes the pipeline while others wait. Afterwards a null result means it
    // could not be made, and mesh_as_compute skips draws with a task stage.
    plat_once(&compact_once, compact_make, nullptr);
    *layout = compact_layout;
    return compact_pipe;
}

int vk_mesh_cs_spares(void)
{
    plat_mutex_lock(&lock);
    int n = nspare;
    plat_mutex_unlock(&lock);
    return n;
}

void vk_mesh_cs_shutdown(void)
{
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&lock);
    // Covers the spare chunks alone; chunks still held by a submission are not in this list.
    for (int i = 0; i < nspare; i++)
        destroy_chunk(c, &spare[i]);
    nspare = 0;
    chunks_made = chunks_host = host_lines = 0;
    plat_mutex_unlock(&lock);
    if (c && c->device) {
        if (compact_pipe)
            vkDestroyPipeline(c->device, compact_pipe, nullptr);
        if (compact_layout)
            vkDestroyPipelineLayout(c->device, compact_layout, nullptr);
    }
    compact_pipe = VK_NULL_HANDLE;
    compact_layout = VK_NULL_HANDLE;
    // Cleared along with the handles, so the next request makes the pipeline again on the new
    // device.
    compact_once = PlatOnce{};
    // The command pointer and the limits belong to the device that is going away and have to be
    // asked for again.
    draw_fn_done.store(0, std::memory_order_release);
    limits_done.store(0, std::memory_order_release);
    // Held lists are given back by their completions; a new device's fences
    // start again, so no thread goes on with the list it held.
    epoch.fetch_add(1, std::memory_order_acq_rel);
}

// ---- DRAW_MESH ----------------------------------------------------------------------------------------
void vk_exec_draw_mesh(VkExec* ex, const p_draw_mesh* d)
{
    // The setting is a mode, which may be on in some blocks only, so it is resolved anew for each
    // draw.
    if (rt_knob_now(vk_exec_knobs().mesh_skip))
        return;
    if (vk_mesh_cs_on()) {
        mesh_as_compute(ex, d);
        return;
    }
    // Null when the device has no mesh shaders, and the draw is then dropped.
    PFN_vkCmdDrawMeshTasksEXT fn = mesh_draw_fn();
    if (!fn || d->count < 1)
        return;
    const void* ctl;
    const uint8_t* code;
    uint32_t len;
    // The group count goes to the first stage of the draw, so this decides which of the two limits
    // applies.
    int has_t = ex->prog && find_stage(ex->prog, NVN_STAGE_TASK, &ctl, &code, &len);
    GroupLimits gl = group_limits();
    // Counts below 1 have already returned, so the cast cannot turn a negative number into a large
    // one.
    if ((uint32_t)d->count > (has_t ? gl.task : gl.mesh))
        return;   // more groups than the device launches
    if (d->first != 0 && first_lines.fetch_add(1, std::memory_order_relaxed) < 8)
        rt_log("vk_exec: DrawMeshTasks with first %d (count %d): drawn from group 0", d->first, d->count);
    if (prepare(ex, 4, (uint32_t)d->count, 1) != 1)
        return;
    count_draw();
    rec_draw_mesh(fn, ex->cb, (uint32_t)d->count, 1, 1);
    ex->recorded++;
    dump_after(ex);
}

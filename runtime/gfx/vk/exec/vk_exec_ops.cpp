// The binding and draw ops. Binding ops only update the replay context; the
// draws record their commands once draw preparation has bound the pipeline,
// state and resources. What Vulkan cannot draw directly is turned into index
// lists built on the CPU: quads, line loops and 8-bit indices.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"

// These four are thread-local, so each replay thread keeps its own values and needs no lock for
// them; a value set while one thread replays a chunk is not seen by another.
constinit thread_local uint64_t bind_gen;
// The three draw handlers store this before their first test, so even a draw that is then skipped
// replaces the value of the draw before it.
constinit thread_local uint32_t c0_binst;
constinit thread_local uint32_t c0_dim[3];
constinit thread_local const GfxShader* c0_cs;

// Replaceable hooks for the calls the ops make outward. A null hook means the ordinary function
// runs; the wrappers below test the hook on each call, so one can be set or cleared between ops.
VkExecOpsSeam ops_seam;

namespace {

// Indirect-snapshot statistics (figures for a log line).
std::atomic<int> snap_said{0};   // the IND_SNAP line is logged
// These figures belong to the frame in snap_frame. use_snap logs and clears them at the first draw
// it counts in a later frame.
uint64_t snap_frame, snap_n, snap_diff, snap_gpu;
int snap_ab = -1;

// May be null, which is why the counters below test it and count nothing without a current frame.
VkExecFrame* fr() { return vk_exec_frame_cur; }
DrawSM* draw_sm() { return dtl_sm; }
DrawUPD* upd_list() { return dtl_upd; }

void count_draw()
{
    if (VkExecFrame* f = fr())
        f->draws++;
}

// The kinds used here are 0 for widened byte indices, 1 for quads and 2 for line loops; bytes is
// the size of the list built, not of the game's own indices.
void count_cpu_idx(int kind, uint64_t bytes)
{
    if (VkExecFrame* f = fr()) {
        f->cpu_idx[kind]++;
        f->cpu_idx_bytes += bytes;
    }
}

void mem_count(int cls, int use, uint64_t bytes)
{
    vk_mem_count(cls, use, bytes);
}

void bound_note(void* pool)
{
    if (pool)
        vk_mem_bound_note(pool);
}

void dump_after(VkExec* ex)
{
    if (vk_dump_armed.load(std::memory_order_relaxed))
        vk_dump_draw_after(ex);
}

// Clears the span before the lookup, so fields the lookup leaves alone read as zero. Returns 0
// when the range is not backed, and callers must then not use the span.
int resolve(uint64_t addr, uint64_t size, VkMemSpan* sp)
{
    *sp = VkMemSpan{};
    return ops_seam.resolve ? ops_seam.resolve(addr, size, sp) : vk_mem_resolve(addr, size, sp);
}

int prepare(VkExec* ex, int prim, uint32_t count, int restart, int mesh)
{
    return ops_seam.prepare ? ops_seam.prepare(ex, prim, count, restart, mesh)
                            : prepare_draw_ex(ex, prim, count, restart, mesh);
}

// Gives CPU-writable memory of the current submission together with the buffer and offset the GPU
// sees it at. Both outputs are reset first; a null result means there is no space and nothing may
// be recorded with them.
uint8_t* transient(VkExec* ex, VkDeviceSize size, VkBuffer* buf, VkDeviceSize* off)
{
    *buf = VK_NULL_HANDLE;
    *off = 0;
    return ops_seam.scratch ? ops_seam.scratch(ex, size, buf, off) : scratch(ex, size, buf, off);
}

void full_barrier(VkExec* ex)
{
    if (ops_seam.barrier)
        ops_seam.barrier(ex);
    else
        vk_exec_barrier(ex);
}

// Callers use the result without a test and release it with free. A request for 0 bytes becomes 1,
// because malloc(0) may return null and would look like a failure.
void* heap(uint64_t bytes)
{
    void* p = bytes <= SIZE_MAX ? malloc(bytes ? (size_t)bytes : 1) : nullptr;
    if (!p)
        rt_fatal("vk: out of memory");
    return p;
}

// Any value other than 0 and 1 counts as 4 bytes, so callers must refuse unknown index types
// before they ask.
uint32_t index_bytes(int itype) { return itype == 0 ? 1 : itype == 1 ? 2 : 4; }

// The first four bytes of the vertex shader's input id, big-endian; 0 without one.
uint32_t vs_word()
{
    // The shader pointer is only used while the draw state is marked valid. With id bytes 12 34 ab
    // cd (hex) the word is 0x1234abcd.
    const DrawSM* sm = draw_sm();
    const GfxShader* vs = sm && sm->valid ? sm->vs : nullptr;
    const uint8_t* id = vs ? gfx_shader_input_id(vs) : nullptr;
    return id ? (uint32_t)id[0] << 24 | (uint32_t)id[1] << 16 | (uint32_t)id[2] << 8 | id[3] : 0;
}

// ---- Binding ops ------------------------------------------------------------------------
// Copies the n entries of a first/n attribute or stream bind over a cleared table.
template <class T>
void replace_all(T* table, int first, int n, const T* src)
{
    // A refused range leaves the old table whole. An accepted one drops every entry outside it, so
    // a bind with n = 0 empties the table. The sum is taken in 64 bits so that a large first
    // cannot wrap past the test.
    if (first < 0 || n < 0 || (int64_t)first + n > 16)
        return;
    memset(table, 0, 16 * sizeof(T));
    memcpy(table + first, src, (size_t)n * sizeof(T));
}

// A bind of handles into table[stage][first ..]; out-of-range binds are logged once.
template <int N>
int handles(uint64_t (&table)[8][N], const p_bind_handles* p)
{
    // All tests come before the store, so a bad bind changes no slot. The sum is widened to 64
    // bits so that first + n cannot overflow.
    if (p->first < 0 || p->stage < 0 || p->stage > 7 || p->n < 0 || p->n > 32 || (int64_t)p->first + p->n > N) {
        warn_once(6, "a bind of %d handles at %d of stage %d is out of range: ignored", p->n, p->first, p->stage);
        return 0;
    }
    // One handle, the common bind: a store, without memcpy's call.
    if (p->n == 1)
        table[p->stage][p->first] = p->h[0];
    else
        memcpy(&table[p->stage][p->first], p->h, (size_t)p->n * 8);
    return 1;
}

// ---- Draws ------------------------------------------------------------------------------
// The bytes of the index list a quad or line-loop draw of count vertices is
// converted to; 0 for a draw recorded as it is.
uint64_t converted_bytes(int prim, uint32_t count)
{
    // Six 4-byte indices per whole quad: 10 vertices give 2 quads and 48 bytes. A loop needs one
    // index more than it has vertices, so 5 vertices give 24 bytes. The 64-bit products keep large
    // counts from wrapping below the chunk limit.
    if (prim == NVN_PRIM_QUADS && count >= 4)
        return 24ull * (count / 4);
    if (prim == NVN_PRIM_LINE_LOOP && count >= 2)
        return 4ull * ((uint64_t)count + 1);
    return 0;
}

[[gnu::always_inline]] inline void op_draw(VkExec* ex, const p_draw* d)
{
    c0_binst = (uint32_t)d->base_instance;
    if (d->count < 1)
        return;
    // The game's count sizes the list: one that a transient chunk cannot hold
    // is refused before anything is allocated or recorded.
    if (uint64_t conv = converted_bytes(d->prim, (uint32_t)d->count); conv > kScratchChunk) {
        warn_once(13, "a draw of %d vertices of primitive %d needs %llu bytes of indices, more than a transient "
                      "chunk holds: skipped",
                  d->count, d->prim, (unsigned long long)conv);
        vk_exec_refuse(REFUSE_CONVERT);
        return;
    }
    // Preparation may refuse the draw; it is then neither counted nor recorded.
    if (!prepare(ex, d->prim, (uint32_t)d->count, 0, 0))
        return;
    count_draw();
    // Instance counts of 0 and 1, and negative ones, are all drawn as one instance.
    uint32_t inst = d->instances < 2 ? 1 : (uint32_t)d->instances;
    uint32_t first = (uint32_t)d->first, count = (uint32_t)d->count;
    if (d->prim == NVN_PRIM_QUADS && count >= 4) {
        // Vertices after the last whole quad are dropped: 10 vertices make 12 indices from the
        // first 8.
        uint64_t n = 6ull * (count / 4);
        uint32_t* idx = (uint32_t*)heap(n * 4);
        quad_indices(first, count, idx);
        count_cpu_idx(1, n * 4);
        // The list already holds first in each index, so the draw passes 0 as first index and
        // vertex offset. bind_index has copied the list by the time it returns, which is why it
        // can be freed below while the GPU has not run yet.
        if (bind_index(ex, idx, n * 4, VK_INDEX_TYPE_UINT32))
            rc_vkCmdDrawIndexed(ex->cb, (uint32_t)n, inst, 0, 0, (uint32_t)d->base_instance);
        free(idx);
    } else if (d->prim == NVN_PRIM_LINE_LOOP && count >= 2) {
        uint64_t n = (uint64_t)count + 1;
        uint32_t* idx = (uint32_t*)heap(n * 4);
        loop_indices(first, count, idx);
        count_cpu_idx(2, n * 4);
        if (bind_index(ex, idx, n * 4, VK_INDEX_TYPE_UINT32))
            rc_vkCmdDrawIndexed(ex->cb, (uint32_t)n, inst, 0, 0, (uint32_t)d->base_instance);
        free(idx);
    } else {
        // Also taken by quads of fewer than 4 vertices and loops of fewer than 2, for which no
        // list is built.
        rc_vkCmdDraw(ex->cb, count, inst, first, (uint32_t)d->base_instance);
    }
    ex->recorded++;
    dump_after(ex);
}

void op_draw_idx(VkExec* ex, const p_draw_idx* d)
{
    c0_binst = (uint32_t)d->base_instance;
    if (d->itype < 0 || d->itype > 2) {
        warn_once(4, "index type %d is unknown: draw skipped", d->itype);
        return;
    }
    // Worked out before preparation because prepare takes it, and used again below when byte
    // indices are widened, so both agree on whether restart is on.
    int restart = restart_for(ex, d->prim, d->itype);
    if (d->count < 1 || !prepare(ex, d->prim, (uint32_t)d->count, restart, 0))
        return;
    count_draw();
    uint32_t count = (uint32_t)d->count;
    uint32_t isz = index_bytes(d->itype);
    // Computed in 64 bits: a count near the 32-bit limit times 4 would wrap and let too small a
    // range be resolved.
    uint64_t bytes = (uint64_t)count * isz;
    VkMemSpan sp;
    if (!resolve(d->ibuf, bytes, &sp)) {
        warn_once(4, "index buffer %#llx is not backed: draws with it are skipped", (unsigned long long)d->ibuf);
        return;
    }
    if (d->itype > 0) {
        // Vulkan requires the bind offset to be a multiple of the index size, so this is tested on
        // the offset within the buffer, not on the guest address.
        if (sp.offset % isz) {
            warn_once(4, "index buffer %#llx is not aligned to its index size: draw skipped",
                      (unsigned long long)d->ibuf);
            return;
        }
        if (sp.pool)
            vk_mem_use(&sp);
        if (seg_capturing())
            seg_cap_span(d->ibuf, &sp, sp.buffer);
        rc_vkCmdBindIndexBuffer(ex->cb, sp.buffer, sp.offset,
                                d->itype == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        ex->recorded++;
        mem_count(sp.cls, 1, bytes);
        bound_note(sp.pool);
    } else {
        // Byte indices are read on the CPU: only where guest memory has CPU
        // bytes (neither device-local pool memory nor the GPU-only window).
        if (sp.alloc || !ops_cpu_bytes(d->ibuf, bytes)) {
            warn_once(4, "byte indices in device-local memory: draw skipped");
            return;
        }
        // From here the widened copy takes twice the source bytes: 300 byte indices are read as
        // 300 bytes and bound as 600.
        mem_count(sp.cls, 7, bytes);
        mem_count(5, 1, 2 * bytes);
        uint16_t* wide = (uint16_t*)heap(2 * bytes);
        widen_indices((const uint8_t*)(uintptr_t)d->ibuf, count, restart, wide);
        count_cpu_idx(0, 2 * bytes);
        // Without transient memory no index buffer is bound, so the draw must be left out. The
        // heap copy is freed first on both paths.
        int ok = bind_index(ex, wide, 2 * bytes, VK_INDEX_TYPE_UINT16);
        free(wide);
        if (!ok)
            return;
    }
    // The first index is 0 because the index buffer was bound at the address of the draw's first
    // index; only the base vertex is left for the GPU to add.
    rc_vkCmdDrawIndexed(ex->cb, count, d->instances < 2 ? 1 : (uint32_t)d->instances, 0, d->base_vertex,
                        (uint32_t)d->base_instance);
    ex->recorded++;
    dump_after(ex);
}

void op_draw_ind(VkExec* ex, const p_draw_idx_ind* d)
{
    // The real base instance lies in the argument buffer, which the GPU reads later, so 0 stands
    // in for it here.
    c0_binst = 0;
    // A negative index type marks a draw without indices. Byte indices are refused, since widening
    // them needs a count that is not known while recording.
    int indexed = d->itype >= 0;
    if (indexed && d->itype != 1 && d->itype != 2) {
        warn_once(4, "indirect draw with index type %d: skipped", d->itype);
        return;
    }
    // The size of one Vulkan argument record: five 32-bit words for an indexed draw, four for one
    // without indices.
    const uint32_t R = indexed ? 20 : 16;
    int32_t max = d->max, stride = d->stride;
    if (d->count) {
        if (max < 1)
            return;
        // Vulkan wants the stride to be a multiple of 4 and no smaller than a record, otherwise
        // records would overlap. The test applies only with a count buffer; a single draw has no
        // next record to step to.
        if (stride < (int32_t)R || stride % 4) {
            warn_once(10, "indirect count draw with stride %d: skipped", stride);
            return;
        }
    } else {
        max = 1;
        stride = 0;
    }
    // The last record needs only its own R bytes, not a whole stride. Three indexed draws with
    // stride 32 span 2 * 32 + 20 = 84 bytes; a single draw spans just R.
    uint64_t abytes = (uint64_t)(max - 1) * (uint64_t)stride + R;
    VkMemSpan as, cs, is;
    if (!resolve(d->ind, abytes, &as) || as.offset % 4) {
        warn_once(10, "indirect draw arguments at %#llx are not backed or not aligned: draws skipped",
                  (unsigned long long)d->ind);
        return;
    }
    cs = VkMemSpan{};
    if (d->count && (!resolve(d->count, 4, &cs) || cs.offset % 4)) {
        warn_once(10, "indirect draw count at %#llx is not backed or not aligned: draws skipped",
                  (unsigned long long)d->count);
        return;
    }
    int restart = 0;
    is = VkMemSpan{};
    if (indexed) {
        // Only one byte is resolved, because how many indices the draw reads is known to the GPU
        // alone. This finds the buffer and offset but does not prove that the whole list is
        // backed.
        if (!resolve(d->ibuf, 1, &is) || is.offset % index_bytes(d->itype)) {
            warn_once(4, "index buffer %#llx is not backed or not aligned: indirect draws skipped",
                      (unsigned long long)d->ibuf);
            return;
        }
        restart = restart_for(ex, d->prim, d->itype);
    }
    // The vertex count is unknown here, so the largest positive 32-bit value is passed. All
    // buffers have been resolved by now, so a draw refused for its addresses never reaches
    // preparation.
    if (!prepare(ex, d->prim, 0x7fffffff, restart, 0))
        return;
    count_draw();
    vk_crumb_draw_ind(d->ind, d->count, max);
    vk_ind_note_pass();
    ind_trace(ex, d, &as, d->count ? &cs : nullptr, max, stride);
    if (lost_on_draw()) {
        uint32_t vs = vs_word();
        vk_mem_lost_watch(as.pool, d->ind, abytes, vs);
        if (d->count)
            vk_mem_lost_watch(cs.pool, d->count, 4, vs);
    }
    // Without a count buffer the stride passed is the record size and the count buffer is null, as
    // cs was cleared. The guest address is passed as 0 when the arguments lie in memory with its
    // own allocation.
    vk_ind_read_note(as.buffer, as.offset, d->count ? (uint32_t)stride : R, (uint32_t)max, cs.buffer, cs.offset,
                     vs_word(), d->count != 0, indexed, as.alloc ? 0 : d->ind, ex);
    if (as.pool)
        vk_mem_use(&as);
    if (is.pool)
        vk_mem_use(&is);
    if (cs.pool)
        vk_mem_use(&cs);
    if (indexed)
        rc_vkCmdBindIndexBuffer(ex->cb, is.buffer, is.offset,
                                d->itype == 1 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    // Records a direct draw from the words saved in the payload, so later changes to the argument
    // buffer do not reach it. The words follow Vulkan's indirect record: count, instances, first
    // index or vertex, then the signed vertex offset for indexed draws, and the first instance
    // last.
    if (use_snap(d, indexed)) {
        const uint32_t* s = d->snap;
        if (indexed)
            rc_vkCmdDrawIndexed(ex->cb, s[0], s[1], s[2], (int32_t)s[3], s[4]);
        else
            rc_vkCmdDraw(ex->cb, s[0], s[1], s[2], s[3]);
    } else if (d->count) {
        if (indexed)
            rc_vkCmdDrawIndexedIndirectCount(ex->cb, as.buffer, as.offset, cs.buffer, cs.offset, (uint32_t)max,
                                             (uint32_t)stride);
        else
            rc_vkCmdDrawIndirectCount(ex->cb, as.buffer, as.offset, cs.buffer, cs.offset, (uint32_t)max,
                                      (uint32_t)stride);
    } else {
        if (indexed)
            rc_vkCmdDrawIndexedIndirect(ex->cb, as.buffer, as.offset, 1, R);
        else
            rc_vkCmdDrawIndirect(ex->cb, as.buffer, as.offset, 1, R);
    }
    ex->recorded += 2;
    dump_after(ex);
    mem_count(as.cls, 4, abytes);
    bound_note(as.pool);
    bound_note(cs.pool);
    bound_note(is.pool);
}

void op_update_ub(VkExec* ex, const p_update_ub* u)
{
    // Vulkan does not allow a copy region of size 0, so an empty update ends here before any
    // barrier is recorded.
    if (!u->size)
        return;
    VkMemSpan sp;
    if (!resolve(u->dst, u->size, &sp)) {
        warn_once(5, "UpdateUniformBuffer to %#llx is not backed: dropped", (unsigned long long)u->dst);
        return;
    }
    // The order matters: the command buffer's resources come first, then the barrier that
    // separates the copy from earlier commands, then the copy itself.
    ops_res(ex);
    full_barrier(ex);
    VkBuffer buf;
    VkDeviceSize off;
    uint8_t* p = transient(ex, u->size, &buf, &off);
    if (!p)
        return;
    // The copy runs when the GPU reaches it, so the data is moved into transient memory now
    // instead of being written to the destination, where earlier draws may still read the old
    // values.
    memcpy(p, u->data, u->size);
    if (sp.pool)
        vk_mem_pick(&sp);
    uint32_t crumb = vk_crumb_op(ex->cb, "uniform buffer update", (uint32_t)u->size, 0);
    VkBufferCopy r{};
    r.srcOffset = off;
    r.dstOffset = sp.offset;
    r.size = u->size;
    rc_vkCmdCopyBuffer(ex->cb, buf, sp.buffer, 1, &r);
    vk_crumb_end(ex->cb, 3, crumb);
    // Once the copy is recorded, CPU-side knowledge of the range is stale: the memory is marked as
    // written by the GPU, its uniform snapshot is dropped and the write is noted.
    vk_mem_gpu_wrote(&sp, u->size);
    vk_usnap_drop(u->dst, u->size);
    ex->recorded++;
    mem_count(sp.cls, 6, u->size);
    if (ops_seam.written)
        ops_seam.written(ex, u->dst, u->size);
    else
        note_written(ex, u->dst, u->size);
    // Keeps the latest 4096 updates of one submission. A new fence restarts the list; n goes on
    // counting past the size, so update number 4097 (n = 4096) overwrites slot 0. Readers must
    // therefore limit n to 4096.
    if (DrawUPD* L = upd_list()) {
        if (L->fence != ex->fence) {
            L->fence = ex->fence;
            L->n = 0;
        }
        auto& e = L->u[L->n % 4096];
        e.addr = u->dst;
        e.end = u->dst + u->size;
        // Only the pointer is kept, so the op's payload must outlive every use of this entry.
        e.data = u->data;
        L->n++;
    }
}

[[gnu::always_inline]] inline void draw_op(VkExec* ex, uint32_t op, const void* payload)
{
    // Whatever is not one of the first two ops is read as an indirect draw, so callers must have
    // filtered the op already, as vk_exec_op_draw does.
    if (op == OP_DRAW) [[likely]]
        op_draw(ex, (const p_draw*)payload);
    else if (op == OP_DRAW_IDX)
        op_draw_idx(ex, (const p_draw_idx*)payload);
    else
        op_draw_ind(ex, (const p_draw_idx_ind*)payload);
}

}  // namespace

// ---- Pure helpers -------------------------------------------------------------------------
uint32_t quad_indices(uint32_t first, uint32_t count, uint32_t* out)
{
    // Splits each quad along the diagonal from its first to its third vertex. first = 8 and count
    // = 6 give 8 9 10 8 10 11 and a result of 6; the two spare vertices are ignored. out must hold
    // 6 * (count / 4) entries.
    uint32_t q = count / 4;
    for (uint32_t i = 0; i < q; i++) {
        uint32_t v = first + 4 * i;
        uint32_t* o = out + 6 * i;
        o[0] = v;
        o[1] = v + 1;
        o[2] = v + 2;
        o[3] = v;
        o[4] = v + 2;
        o[5] = v + 3;
    }
    return 6 * q;
}

uint32_t loop_indices(uint32_t first, uint32_t count, uint32_t* out)
{
    // first = 5 and count = 3 give 5 6 7 5 and a result of 4: the loop is closed by repeating its
    // first vertex. out must hold count + 1 entries.
    for (uint32_t i = 0; i < count; i++)
        out[i] = first + i;
    out[count] = first;
    return count + 1;
}

void widen_indices(const uint8_t* in, uint32_t n, int restart, uint16_t* out)
{
    // The result is bound as 16-bit indices, whose restart value is 0xffff, so a restart byte 0xff
    // has to become that. With restart off, 0xff is the ordinary vertex 255.
    for (uint32_t i = 0; i < n; i++)
        out[i] = restart && in[i] == 0xff ? 0xffff : in[i];
}

int ops_cpu_bytes(uint64_t addr, uint64_t n)
{
    // Refuses null and ranges that wrap around the address space, which would otherwise pass the
    // comparison below with a small end.
    if (!addr || addr + n < addr)
        return 0;
    uint64_t end = addr + n;   // exclusive
    // A range may end exactly at the window's low bound or start exactly at its high bound; one
    // shared byte is enough to refuse it.
    return end <= NVN_GPU_WINDOW_LO || addr >= NVN_GPU_WINDOW_HI;
}

int restart_for(VkExec* ex, int prim, int itype)
{
    if (!ex->prim_restart.enable)
        return 0;
    // Only strips and fans are cut by a restart index here; for any other topology the setting is
    // ignored and no warning is given.
    switch (vk_pipeline_topology(prim)) {
    case VK_PRIMITIVE_TOPOLOGY_LINE_STRIP:
    case VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP:
    case VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN:
    case VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY:
    case VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY:
        break;
    default:
        return 0;
    }
    uint32_t size = index_bytes(itype);
    // Vulkan's restart index is fixed at all ones for the index size: 0xff, 0xffff or 0xffffffff.
    // The 4-byte case is separate because shifting a 32-bit 1 by 32 is undefined.
    uint32_t ones = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
    if (ex->prim_restart.index != ones) {
        warn_once(9, "primitive restart index %#x with %d-byte indices is not replayed: strips drawn without restart",
                  ex->prim_restart.index, (int)size);
        return 0;
    }
    return 1;
}

int bind_index(VkExec* ex, const void* data, uint64_t bytes, VkIndexType type)
{
    // The list lives in transient memory of this submission, so a captured draw must not be reused
    // with it. As vk_exec_later.cpp stands, ru_capturing returns 0 and seg_bad is empty, so
    // neither has an effect.
    if (ru_capturing())
        ru_note_bad(5);
    seg_bad(4);
    VkBuffer buf;
    VkDeviceSize off;
    uint8_t* p = transient(ex, bytes, &buf, &off);
    // Returns 0 with nothing bound, which is why callers test the result before they issue the
    // indexed draw.
    if (!p)
        return 0;
    memcpy(p, data, bytes);
    rc_vkCmdBindIndexBuffer(ex->cb, buf, off, type);
    ex->recorded++;
    return 1;
}

int lost_on_draw(void)
{
    return vk_exec_knobs().shadow_lost;
}

int use_snap(const p_draw_idx_ind* d, int indexed)
{
    const VkExecKnobs& k = vk_exec_knobs();
    // IND_SNAP wins when it is on. With only IND_SNAP_COUNT on, draws are counted and compared,
    // but the last line still answers 0 and the indirect draw is recorded.
    const int snap_mode = k.ind_snap, snap_count = snap_mode ? snap_mode : k.ind_snap_count;
    // The plain load keeps the usual path cheap; the exchange lets just one thread log the line
    // when several arrive together.
    if (!snap_said.load(std::memory_order_relaxed) && !snap_said.exchange(1, std::memory_order_relaxed))
        rt_log("vk: indirect arguments as at the game's submit %s (QELT_IND_SNAP)",
               snap_mode == 2 ? "in the B blocks" : snap_mode ? "on" : "off");
    // A draw with a count buffer is never taken from the snapshot, since its number of draws is
    // known to the GPU alone.
    if (!d->snapped || d->count || !rt_knob_now(snap_count))
        return 0;
    uint64_t frame = gfx_counters.frames.load(std::memory_order_relaxed);
    if (frame != snap_frame) {
        // The closed frame's figures are logged only if some arguments had changed, so quiet
        // frames leave no line.
        if (snap_diff)
            rt_log("snap: f%llu %llu draws, %llu changed since the submit, %llu with a GPU write pending",
                   (unsigned long long)snap_frame, (unsigned long long)snap_n, (unsigned long long)snap_diff,
                   (unsigned long long)snap_gpu);
        snap_frame = frame;
        snap_n = snap_diff = snap_gpu = 0;
        if (snap_mode == 2) {
            int ab = rt_ab();
            if (ab != snap_ab) {
                snap_ab = ab;
                rt_log("indb: f%llu snap %s", (unsigned long long)frame, rt_knob_now(snap_mode) ? "on" : "off");
            }
        }
    }
    const uint32_t R = indexed ? 20 : 16;
    snap_n++;
    // With a GPU write possible, the saved words may be older than what the game means to draw, so
    // the GPU must read the buffer itself.
    if (vk_mem_gpu_may_write(d->ind, R)) {
        snap_gpu++;
        return 0;
    }
    // The comparison reads guest memory directly, so it runs only where the CPU has bytes. A
    // difference is merely counted; it does not stop the snapshot from being used.
    if (ops_cpu_bytes(d->ind, R) && memcmp((const void*)(uintptr_t)d->ind, d->snap, R) != 0)
        snap_diff++;
    return rt_knob_now(snap_mode) ? 1 : 0;
}

// A new fence means a new command buffer: its resources are made before a
// dispatch compares what the command buffer has bound (making them forgets
// that).
void ops_res(VkExec* ex)
{
    if (ops_seam.res) {
        ops_seam.res(ex);
        return;
    }
    cb_res_get(ex);
}

// ---- Binding ops ----------------------------------------------------------------------------
int vk_exec_bind_state(VkExec* ex, uint32_t op, const void* payload)
{
    // A result of 1 means the op was a binding op and is finished, even if its payload was out of
    // range and ignored; 0 leaves it to the caller.
    if (vk_exec_bind_common(ex, op, payload))
        return 1;
    switch (op) {
    case OP_BIND_PROGRAM: {
        auto* p = (const p_bind_program*)payload;
        // Keeps the game's program by pointer, so it must stay alive until another program is
        // bound or the last draw with it is replayed.
        ex->prog = (const prog_t*)p->prog;
        ex->prog_stages = p->stages;
        vk_exec_state_changed(ex);
        return 1;
    }
    case OP_BIND_STATE: {
        auto* p = (const p_bind_state*)payload;
        VkPipeState& s = ex->pipe;
        switch (p->kind) {
        case 0: {
            blend_st b;
            memcpy(&b, p->bytes, 8);
            // The low three bits of the packed blend state name its slot: a value ending in binary
            // 101 replaces blend[5] and leaves the other seven.
            s.blend[b & 7] = b;
            break;
        }
        case 1: memcpy(&s.color, p->bytes, 4); break;
        case 2: memcpy(&s.chmask, p->bytes, 4); break;
        case 3: memcpy(&s.ms, p->bytes, 10); break;
        case 4: memcpy(&s.poly, p->bytes, 4); break;
        case 5: memcpy(&s.ds, p->bytes, 8); break;
        // Point size is kept outside the pipeline state, so this case returns without reporting a
        // state change.
        case 6: memcpy(&ex->point_size, p->bytes, 4); return 1;
        default: return 1;
        }
        vk_exec_state_changed(ex);
        return 1;
    }
    case OP_BIND_VATTR: {
        auto* p = (const p_bind_vattr*)payload;
        replace_all<uint32_t>(ex->pipe.vattr, p->first, p->n, p->a);
        ex->vin_serial = vk_exec_vin_serial();
        vk_exec_state_changed(ex);
        return 1;
    }
    case OP_BIND_VSTREAM: {
        auto* p = (const p_bind_vstream*)payload;
        replace_all<vs_st>(ex->pipe.vstream, p->first, p->n, p->s);
        ex->vin_serial = vk_exec_vin_serial();
        vk_exec_state_changed(ex);
        return 1;
    }
    case OP_BIND_VBUF: {
        auto* p = (const p_bind_vbuf*)payload;
        // Unlike attributes and streams, vertex buffers are merged: slots outside the range keep
        // their buffers. A bad range is ignored, though the serial below is renewed all the same.
        if (p->first >= 0 && p->n >= 0 && (int64_t)p->first + p->n <= 16)
            memcpy(&ex->vbuf[p->first], p->b, (size_t)p->n * sizeof(NVNbufferRange));
        ex->vin_serial = vk_exec_vin_serial();
        return 1;
    }
    case OP_BIND_SSBO: {   // (uniform blocks: vk_exec_bind_common)
        auto* p = (const p_bind_buf*)payload;
        if (p->stage >= 0 && p->stage <= 7 && p->index >= 0 && p->index < 16)
            ex->ssbo[p->stage][p->index] = *p;
        return 1;
    }
    // The step carries the written slots in one word: stage 2, first 5 and 3 handles give 0x20503.
    // A refused bind passes VK_EXEC_TEX_ANY instead.
    case OP_BIND_TEX: {
        auto* p = (const p_bind_handles*)payload;
        // The slots written (tex has 160 a stage, so first fits 8 bits).
        vk_exec_tex_step(ex, handles(ex->tex, p) ? (uint32_t)p->stage << 16 | (uint32_t)p->first << 8 | (uint32_t)p->n
                                                 : VK_EXEC_TEX_ANY);
        return 1;
    }
    case OP_BIND_SAMP:
        handles(ex->samp, (const p_bind_handles*)payload);
        return 1;
    case OP_BIND_IMG:
        handles(ex->img, (const p_bind_handles*)payload);
        vk_exec_tex_step(ex, 0);
        return 1;
    case OP_PUSH_CONST: {
        auto* p = (const p_push_const*)payload;
        // Each stage holds 256 bytes of push constants; a range that is negative or runs past them
        // is dropped whole.
        if (p->stage < 0 || p->stage > 7 || p->offset < 0 || p->size < 0 || (int64_t)p->offset + p->size > 256)
            return 1;
        // Stage 5 has constants of its own. A push to any other stage is copied to all seven
        // others, so those always hold the same bytes.
        if (p->stage == 5) {
            memcpy(&ex->c24[5][p->offset], p->data, (size_t)p->size);
        } else {
            for (int st = 0; st < 8; st++)
                if (st != 5)
                    memcpy(&ex->c24[st][p->offset], p->data, (size_t)p->size);
        }
        return 1;
    }
    default:
        return 0;
    }
}

uint64_t vk_exec_vin_serial(void)
{
    // Each thread counts in a range of its own: contexts are copied between
    // threads (chunk workers), so serials must not repeat across them.
    static std::atomic<uint64_t> ranges{0};
    static constinit thread_local uint64_t next;
    // The low 40 bits are zero on a thread's first call and again when its range is used up. The
    // first range starts at 1 << 40 and returns that plus 1, so 0 is never a serial.
    if (!(next & 0xffffffffffull))
        next = (ranges.fetch_add(1, std::memory_order_relaxed) + 1) << 40;
    return ++next;
}

// ---- The handler -----------------------------------------------------------------------------
void vk_exec_op_draw(VkExec* ex, uint32_t op, const void* payload)
{
    // The thread's draw state must exist before any op runs, since the handlers reach it without
    // creating it.
    if (!dtl)
        vk_exec_draw_thread();
    // Draws go straight to their handler; of the rest, the binding ops first.
    if (op != OP_DRAW && op != OP_DRAW_IDX && op != OP_DRAW_IDX_IND) [[unlikely]] {
        if (op == OP_DRAW_MESH) {
            vk_exec_draw_mesh(ex, (const p_draw_mesh*)payload);
            return;
        }
        // A nonzero result means the op was consumed as a binding; the switch then sees only
        // uniform updates and dispatches, and any other op is fatal.
        if (vk_exec_seg_bind(ex, op, payload))
            return;
        switch (op) {
        case OP_UPDATE_UB:
            op_update_ub(ex, (const p_update_ub*)payload);
            return;
        case OP_DISPATCH:
            vk_exec_dispatch(ex, (const p_dispatch*)payload);
            return;
        case OP_DISPATCH_IND:
            vk_exec_dispatch_ind(ex, (const p_dispatch_ind*)payload);
            return;
        default:
            rt_fatal("vk: op %s is not a draw op", nvn_op_name(op));
        }
    }
    // Reset before the draw so that the test after it reflects this draw alone. If a redo is asked
    // for, the same payload goes through the whole handler a second time, so handlers must not
    // change it and their counters can step twice.
    vk_tmp_hl_seen(VK_NULL_HANDLE);
    draw_op(ex, op, payload);
    if (vk_tmp_hl_redo_begin(ex)) [[unlikely]] {
        draw_op(ex, op, payload);
        vk_tmp_hl_redo_end(ex);
    }
}

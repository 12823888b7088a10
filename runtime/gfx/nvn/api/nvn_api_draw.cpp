// The command-buffer entry points that record work: state, binds, draws,
// dispatches, copies, clears, barriers, events and counters. Each checks and
// normalises its arguments and appends its op; none touches guest memory
// beyond reading its arguments.
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/procs/nvn.h"

// Translates command-buffer calls into op records for a later replay. An entry point reads its
// arguments from the guest registers, checks or clamps them, and fills the payload that rec
// appends to the command buffer in c->x[0]. Arrays and constant data are copied into the record,
// so the game may reuse its memory after the call. Some ops are also passed to listed once their
// payload is filled, and several binds and indexed draws add a charge to the buffer. Shared state
// is limited to log-once flags, the stages already seen and the mesh draw tallies.
NVN_LINKED(nvn_api_draw);

namespace {

// Bits 0 to 30 stand for shader stages 0 to 30. Bit 31 is shared by every other stage number.
std::atomic<uint32_t> stage_seen{0};
uint8_t once_scissor, once_range, once_vattr, once_ubo_def, once_ssbo_def;
// Touched only while performance tracing is on, and set back to 0 after each report.
uint64_t mesh_calls, mesh_groups, mesh_max;

bool once(uint8_t* flag) { return __atomic_exchange_n(flag, 1, __ATOMIC_RELAXED) == 0; }

// A slot number from the game's first slot plus an index: wraps like the
// 32-bit field it lands in instead of overflowing.
int32_t slot_at(int32_t first, int64_t i) { return (int32_t)(uint32_t)((uint64_t)(int64_t)first + (uint64_t)i); }

cmd_t* cb(const Cpu* c) { return nvn_ptr<cmd_t>(c, 0); }

// Appends an op with payload type T. For a payload that ends in an array, extra is the array's
// size in bytes; leaving it out would let the copy run past the record.
template <class T>
T* rec(cmd_t* b, uint32_t op, uint64_t extra = 0)
{
    return (T*)cmd_rec(b, op, sizeof(T) + extra);
}
// Steps back 8 bytes from the payload, so it must be given the exact pointer rec returned, not the
// address of a field.
void listed(cmd_t* b, const void* payload) { cmd_def_add(b, (const uint8_t*)payload - 8); }

void first_bind(int stage, const char* kind)
{
    // Stage 2 gives bit 4; -1 and 31 both give the top bit. The range test also keeps the shift
    // count valid.
    uint32_t bit = stage >= 0 && stage <= 30 ? 1u << stage : 1u << 31;
    uint32_t cur = stage_seen.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends without logging if another thread has just
    // set the bit. The weak form may also fail for no reason, which the loop absorbs.
    while (!(cur & bit))
        if (stage_seen.compare_exchange_weak(cur, cur | bit, std::memory_order_relaxed)) {
            rt_log("nvn: first %s bind to shader stage %d", kind, stage);
            return;
        }
}

void bind_buffer(cmd_t* b, uint32_t op, int stage, int index, uint64_t addr, uint64_t size)
{
    *rec<p_bind_buf>(b, op) = {stage, index, addr, size};
    // The charge is for one binding whatever its size, so three ranges bound through bind_buffers
    // cost 60.
    cmd_charge(b, 20);
}

// The deferred and immediate forms record the same ops. The game's array is read now, so later
// changes to it are not seen.
void bind_buffers(Cpu* c, uint32_t op, bool deferred)
{
    cmd_t* b = cb(c);
    int stage = nvn_i32(c, 1), first = nvn_i32(c, 2), n = nvn_i32(c, 3);
    const NVNbufferRange* r = nvn_ptr<const NVNbufferRange>(c, 4);
    if (deferred && (rt_trace & RT_TRACE_GFX) && once(op == OP_BIND_UBO ? &once_ubo_def : &once_ssbo_def))
        rt_log("nvn: %s: buffer ranges bind at record time",
               op == OP_BIND_UBO ? "BindUniformBuffersDeferred" : "BindStorageBuffersDeferred");
    // An empty or missing array is dropped before first_bind, so it does not count as the first
    // bind of its stage.
    if (n < 1 || !r)
        return;
    first_bind(stage, "buffer");
    for (int i = 0; i < n; i++)
        bind_buffer(b, op, stage, slot_at(first, i), r[i].address, r[i].size);
}

// base moves the slots so that separate textures get a range of their own: base 32 with first 3
// records slot 35. wide selects only the larger charge.
void bind_handle_array(Cpu* c, uint32_t op, int base, bool deferred, bool wide)
{
    cmd_t* b = cb(c);
    int stage = nvn_i32(c, 1), first = nvn_i32(c, 2), n = nvn_i32(c, 3);
    const uint64_t* h = nvn_ptr<const uint64_t>(c, 4);
    // The unsigned comparison also rejects negative counts: -1 becomes 4294967295. After it, n is
    // 0 to 32 and the size products cannot overflow.
    if ((uint32_t)n > 32) {
        rt_log("nvn: bind of %d handles", n);
        return;
    }
    // A null array is accepted with n = 0, and an op with no handles is then recorded.
    if (n && !h)
        return;
    first_bind(stage, "handle");
    p_bind_handles* p = rec<p_bind_handles>(b, op, 8ull * n);
    p->stage = stage, p->first = slot_at(first, base), p->n = n;
    // A deferred bind keeps the address of the game's array besides the copy below. 0 marks an
    // immediate bind.
    p->src = deferred ? (uint64_t)(uintptr_t)h : 0;
    if (n)
        memcpy(p->h, h, 8ull * n);
    // Placed after the copy, so the record is complete when it is listed.
    if (deferred && n > 0 && h)
        listed(b, p);
    // Four handles cost 48 when wide and 32 otherwise.
    cmd_charge(b, wide ? 8ull * n + 16 : 4ull * n + 16);
}

// Records the same op as a one-element array bind, but the handle comes by value in x[3], so there
// is no source address to keep.
void bind_one_handle(Cpu* c, uint32_t op, int base, uint64_t charge)
{
    cmd_t* b = cb(c);
    int stage = nvn_i32(c, 1);
    first_bind(stage, "handle");
    p_bind_handles* p = rec<p_bind_handles>(b, op, 8);
    p->stage = stage, p->first = slot_at(nvn_i32(c, 2), base), p->n = 1, p->src = 0;
    p->h[0] = c->x[3];
    cmd_charge(b, charge);
}

// bytes is the size of the state object of this kind and must fit p->bytes. With a null object the
// op is still recorded, without a copy of any state.
void bind_state(Cpu* c, int kind, size_t bytes)
{
    p_bind_state* p = rec<p_bind_state>(cb(c), OP_BIND_STATE);
    p->kind = kind;
    if (const void* s = nvn_ptr<const void>(c, 1))
        memcpy(p->bytes, s, bytes);
}

void flag(Cpu* c, uint32_t op) { rec<p_flag>(cb(c), op)->value = nvn_bool(c, 1); }

// One op serves three settings. Only the field chosen by which is written, so a reader must look
// at which before taking a value.
void stencil(Cpu* c, int which)
{
    p_stencil* p = rec<p_stencil>(cb(c), OP_STENCIL);
    p->face = nvn_i32(c, 1);
    int32_t v = nvn_i32(c, 2);
    if (which == 0)
        p->value_mask = v;
    else if (which == 1)
        p->mask = v;
    else
        p->ref = v;
    p->which = which;
}

// Accepts a nonzero address that is a multiple of 4: 0x1004 passes, 0x1006 does not.
bool indirect_ok(uint64_t ind) { return ind && !(ind & 3); }

// Common record for all indirect draws. An itype of -1 means no index buffer, and a count address
// of 0 means a single draw.
void draw_ind(cmd_t* b, int prim, int itype, uint64_t ibuf, uint64_t ind, uint64_t count, int max, int stride)
{
    p_draw_idx_ind* p = rec<p_draw_idx_ind>(b, OP_DRAW_IDX_IND);
    p->prim = prim, p->itype = itype, p->ibuf = ibuf, p->ind = ind, p->count = count, p->max = max,
    p->stride = stride;
    // Only single draws with a usable argument address are listed. The others stay in the command
    // stream as ordinary ops.
    if (!count && indirect_ok(ind))
        listed(b, p);
}

void push_const(Cpu* c, int stage)
{
    int offset = nvn_i32(c, 2), size = nvn_i32(c, 3);
    const uint8_t* data = nvn_ptr<const uint8_t>(c, 4);
    // Offsets run from 0 to 255, so the room computed below is at least one byte.
    if (offset < 0 || offset > 255 || size < 0 || (size && !data))
        return;
    // Clamps to the 256-byte constant area: offset 240 with size 64 keeps 16 bytes.
    int n = size < 256 - offset ? size : 256 - offset;
    p_push_const* p = rec<p_push_const>(cb(c), OP_PUSH_CONST, (uint64_t)n);
    p->stage = stage, p->offset = offset, p->size = n;
    if (n)
        memcpy(p->data, data, (size_t)n);
}

// A null source leaves dst as it was.
void copy_region(NVNcopyRegion* dst, const void* src)
{
    if (src)
        memcpy(dst, src, sizeof *dst);
}

// The value is copied as 16 raw bytes, four 32-bit components. is_uint tells the replay how to
// read them, and is 1 for signed and unsigned clears alike.
void clear_tex(Cpu* c, uint8_t is_uint)
{
    p_clear_tex* p = rec<p_clear_tex>(cb(c), OP_CLEAR_TEX);
    p->tex = cmd_tex_pin(nvn_ptr<const void>(c, 1));
    cmd_copy_view(&p->view, &p->has_view, nvn_ptr<const void>(c, 2));
    copy_region(&p->r, nvn_ptr<const void>(c, 3));
    if (const void* v = nvn_ptr<const void>(c, 4))
        memcpy(&p->c, v, 16);
    p->mask = nvn_i32(c, 5);
    p->is_uint = is_uint;
}

}  // namespace

// ---- render targets, clears, viewports --------------------------------------------------
NVN_PROC(nvnCommandBufferSetRenderTargets)
{
    cmd_t* b = cb(c);
    int n = nvn_i32(c, 1);
    const void* const* colors = nvn_ptr<const void* const>(c, 2);
    const uint8_t* views = nvn_ptr<const uint8_t>(c, 3);
    // A bad count is clamped instead of dropped, so the depth target still takes effect: -1
    // becomes 0 and 9 becomes 8.
    if (n > 8 || n < 0) {
        rt_log("nvn: SetRenderTargets with %d colour targets", n);
        n = n < 0 ? 0 : 8;
    }
    p_set_rt* p = rec<p_set_rt>(b, OP_SET_RT);
    p->n = n;
    for (int i = 0; i < n; i++) {
        p->color[i] = colors ? cmd_tex_pin(colors[i]) : nullptr;
        // views is an array of 8-byte pointers and may itself be null; each target then gets a
        // null view.
        const void* v = views ? *(const void* const*)(views + 8 * i) : nullptr;
        cmd_copy_view(&p->cview[i], &p->has_cview[i], v);
    }
    p->depth = cmd_tex_pin(nvn_ptr<const void>(c, 4));
    cmd_copy_view(&p->dview, &p->has_dview, nvn_ptr<const void>(c, 5));
    // Passes on the memory of the new depth target, or 0 when there is none.
    nvn_dstk_rt(p->depth ? (uint64_t)(uintptr_t)p->depth->mem : 0);
}

NVN_PROC(nvnCommandBufferClearColor)
{
    p_clear_color* p = rec<p_clear_color>(cb(c), OP_CLEAR_COLOR);
    p->index = nvn_i32(c, 1);
    if (const void* v = nvn_ptr<const void>(c, 2))
        memcpy(p->rgba, v, 16);
    p->mask = nvn_i32(c, 3);
}
// Sharing the float version works because it copies the 16 bytes without converting them, so
// integer bit patterns survive.
NVN_PROC(nvnCommandBufferClearColori) { nvnp_nvnCommandBufferClearColor(c); }

// Only the low byte of x[1] is kept: 0x101 is recorded as 1.
NVN_PROC(nvnCommandBufferClearDepthStencil)
{
    *rec<p_clear_ds>(cb(c), OP_CLEAR_DS) = {nvn_f32(c, 0), (int32_t)(uint8_t)c->x[1], nvn_i32(c, 2), nvn_i32(c, 3)};
}

NVN_PROC(nvnCommandBufferSetViewports)
{
    int first = nvn_i32(c, 1), n = nvn_i32(c, 2);
    const float* v = nvn_ptr<const float>(c, 3);
    // The sum is taken in 64 bits, so a first near the top of the int range cannot wrap round and
    // pass the check.
    if (first < 0 || n < 0 || (int64_t)first + n > 16 || (n && !v)) {
        rt_log("nvn: SetViewports first %d n %d", first, n);
        return;
    }
    p_viewports* p = rec<p_viewports>(cb(c), OP_VIEWPORTS, 24ull * n);
    p->first = first, p->n = n;
    // A recorded viewport takes 24 bytes but the game supplies four floats, 16 bytes, so the
    // entries are copied one at a time.
    for (int i = 0; i < n; i++)
        memcpy(p->v[i], v + 4 * i, 16);
}

NVN_PROC(nvnCommandBufferSetViewport)
{
    p_viewports* p = rec<p_viewports>(cb(c), OP_VIEWPORTS, 24);
    p->first = 0, p->n = 1;
    // This form takes integer arguments, which become floats to match the array form.
    for (int i = 0; i < 4; i++)
        p->v[0][i] = (float)nvn_i32(c, 1 + i);
}

NVN_PROC(nvnCommandBufferSetScissor)
{
    *rec<p_scissor>(cb(c), OP_SCISSOR) = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), nvn_i32(c, 4)};
}

NVN_PROC(nvnCommandBufferSetScissors)
{
    int first = nvn_i32(c, 1), n = nvn_i32(c, 2);
    const p_scissor* s = nvn_ptr<const p_scissor>(c, 3);
    if (first < 0 || n < 0 || (int64_t)first + n > 16)
        rt_fatal("nvn: SetScissors first %d n %d", first, n);
    // The replay has one scissor, so a call that starts above slot 0 has nothing to record.
    if (first != 0 || n < 1 || !s)
        return;
    // The remaining entries are compared with the first only to report a difference; entry 0 is
    // what gets recorded.
    for (int i = 1; i < n; i++)
        if (memcmp(&s[i], &s[0], sizeof *s) != 0 && once(&once_scissor))
            rt_log("nvn: SetScissors: differing scissor %d ignored (single-scissor replay)", i);
    *rec<p_scissor>(cb(c), OP_SCISSOR) = s[0];
}

NVN_PROC(nvnCommandBufferSetDepthRange) { *rec<p_depth_range>(cb(c), OP_DEPTH_RANGE) = {nvn_f32(c, 0), nvn_f32(c, 1)}; }

NVN_PROC(nvnCommandBufferSetDepthRanges)
{
    int first = nvn_i32(c, 1), n = nvn_i32(c, 2);
    const p_depth_range* r = nvn_ptr<const p_depth_range>(c, 3);
    if (first < 0 || n < 0 || (int64_t)first + n > 16)
        rt_fatal("nvn: SetDepthRanges first %d n %d", first, n);
    // As with scissors, only slot 0 is replayed.
    if (first != 0 || n < 1 || !r)
        return;
    for (int i = 1; i < n; i++)
        if (memcmp(&r[i], &r[0], sizeof *r) != 0 && once(&once_range))
            rt_log("nvn: SetDepthRanges: differing range %d ignored (single-range replay)", i);
    *rec<p_depth_range>(cb(c), OP_DEPTH_RANGE) = r[0];
}

NVN_PROC(nvnCommandBufferSetDepthClamp) { flag(c, OP_DEPTH_CLAMP); }
NVN_PROC(nvnCommandBufferSetRenderEnable) { flag(c, OP_RENDER_ENABLE); }
NVN_PROC(nvnCommandBufferSetRasterizerDiscard) { flag(c, OP_RASTER_DISCARD); }

NVN_PROC(nvnCommandBufferSetPrimitiveRestart)
{
    *rec<p_prim_restart>(cb(c), OP_PRIM_RESTART) = {nvn_bool(c, 1) ? 1 : 0, nvn_u32(c, 2)};
}

NVN_PROC(nvnCommandBufferSetRenderEnableConditional)
{
    int mode = nvn_i32(c, 1);
    // The unsigned comparison lets through 0 and 1 and stops negative modes as well.
    if ((uint32_t)mode > 1)
        rt_fatal("nvn: SetRenderEnableConditional: unknown mode %d", mode);
    *rec<p_render_cond>(cb(c), OP_RENDER_COND) = {mode, 0, c->x[2]};
}

// ---- programs and state objects ---------------------------------------------------------
NVN_PROC(nvnCommandBufferBindProgram)
{
    *rec<p_bind_program>(cb(c), OP_BIND_PROGRAM) = {nvn_ptr<const void>(c, 1), nvn_i32(c, 2)};
}
// The second number is the kind and the third the object's size in bytes. Kinds 0 to 6, with 6 in
// nvnCommandBufferSetPointSize, share one op and must stay distinct.
NVN_PROC(nvnCommandBufferBindBlendState) { bind_state(c, 0, 8); }
NVN_PROC(nvnCommandBufferBindColorState) { bind_state(c, 1, 4); }
NVN_PROC(nvnCommandBufferBindChannelMaskState) { bind_state(c, 2, 4); }
NVN_PROC(nvnCommandBufferBindMultisampleState) { bind_state(c, 3, 10); }
NVN_PROC(nvnCommandBufferBindPolygonState) { bind_state(c, 4, 4); }
NVN_PROC(nvnCommandBufferBindDepthStencilState) { bind_state(c, 5, 8); }
NVN_PROC(nvnCommandBufferSetPointSize)
{
    p_bind_state* p = rec<p_bind_state>(cb(c), OP_BIND_STATE);
    // Point size has no state object, so the float's four bytes travel in the same byte array.
    p->kind = 6;
    float f = nvn_f32(c, 0);
    memcpy(p->bytes, &f, 4);
}

NVN_PROC(nvnCommandBufferBindVertexAttribState)
{
    int n = nvn_i32(c, 1);
    const va_st* a = nvn_ptr<const va_st>(c, 2);
    if ((uint32_t)n > 32) {
        rt_log("nvn: BindVertexAttribState n %d", n);
        return;
    }
    if (n && !a)
        return;
    // Only 16 attributes are recorded. Later ones are reported if their low byte, the format, is
    // nonzero.
    for (int i = 16; i < n; i++)
        if ((a[i] & 0xff) && once(&once_vattr))
            rt_log("nvn: BindVertexAttribState: attribute %d has format %#x and is not replayed", i, a[i] & 0xff);
    int k = n < 16 ? n : 16;
    cmd_t* b = cb(c);
    p_bind_vattr* p = rec<p_bind_vattr>(b, OP_BIND_VATTR, 4ull * k);
    p->first = 0, p->n = k;
    if (k)
        memcpy(p->a, a, 4ull * k);
    // Charged by the count the game asked for, not the count recorded: n = 20 stores 16 attributes
    // and costs 132.
    cmd_charge(b, n <= 16 ? 68 : 132);
}

NVN_PROC(nvnCommandBufferBindVertexStreamState)
{
    int n = nvn_i32(c, 1);
    const vs_st* s = nvn_ptr<const vs_st>(c, 2);
    if ((uint32_t)n > 16) {
        rt_log("nvn: BindVertexStreamState n %d", n);
        return;
    }
    if (n && !s)
        return;
    cmd_t* b = cb(c);
    p_bind_vstream* p = rec<p_bind_vstream>(b, OP_BIND_VSTREAM, 8ull * n);
    p->first = 0, p->n = n;
    if (n)
        memcpy(p->s, s, 8ull * n);
    // Two streams cost 72, and even an empty bind costs 64.
    cmd_charge(b, 4ull * n + 64);
}

NVN_PROC(nvnCommandBufferBindVertexBuffers)
{
    int first = nvn_i32(c, 1), n = nvn_i32(c, 2);
    const NVNbufferRange* r = nvn_ptr<const NVNbufferRange>(c, 3);
    // The 64-bit sum guards against overflow; slots run from 0 to 15.
    if (first < 0 || n < 0 || (int64_t)first + n > 16) {
        rt_log("nvn: BindVertexBuffers first %d n %d", first, n);
        return;
    }
    if (n && !r)
        return;
    cmd_t* b = cb(c);
    p_bind_vbuf* p = rec<p_bind_vbuf>(b, OP_BIND_VBUF, 16ull * n);
    p->first = first, p->n = n;
    if (n)
        memcpy(p->b, r, 16ull * n);
    // Nothing is charged for n = 0, although an empty op is recorded.
    cmd_charge(b, 24ull * n);
}

NVN_PROC(nvnCommandBufferBindVertexBuffer)
{
    int index = nvn_i32(c, 1);
    if ((uint32_t)index > 15) {
        rt_log("nvn: BindVertexBuffers first %d n %d", index, 1);
        return;
    }
    cmd_t* b = cb(c);
    p_bind_vbuf* p = rec<p_bind_vbuf>(b, OP_BIND_VBUF, 16);
    p->first = index, p->n = 1;
    p->b[0] = {c->x[2], c->x[3]};
    // The same cost as the array form with n = 1.
    cmd_charge(b, 24);
}

// ---- buffers and handles --------------------------------------------------------------
NVN_PROC(nvnCommandBufferBindUniformBuffer)
{
    first_bind(nvn_i32(c, 1), "buffer");
    bind_buffer(cb(c), OP_BIND_UBO, nvn_i32(c, 1), nvn_i32(c, 2), c->x[3], c->x[4]);
}
NVN_PROC(nvnCommandBufferBindStorageBuffer)
{
    first_bind(nvn_i32(c, 1), "buffer");
    bind_buffer(cb(c), OP_BIND_SSBO, nvn_i32(c, 1), nvn_i32(c, 2), c->x[3], c->x[4]);
}
NVN_PROC(nvnCommandBufferBindUniformBuffers) { bind_buffers(c, OP_BIND_UBO, false); }
NVN_PROC(nvnCommandBufferBindStorageBuffers) { bind_buffers(c, OP_BIND_SSBO, false); }
NVN_PROC(nvnCommandBufferBindUniformBuffersDeferred) { bind_buffers(c, OP_BIND_UBO, true); }
NVN_PROC(nvnCommandBufferBindStorageBuffersDeferred) { bind_buffers(c, OP_BIND_SSBO, true); }

// The last number is the charge. It equals what bind_handle_array charges for one handle: 20 in
// the narrow form, 24 in the wide one.
NVN_PROC(nvnCommandBufferBindTexture) { bind_one_handle(c, OP_BIND_TEX, 0, 20); }
NVN_PROC(nvnCommandBufferBindImage) { bind_one_handle(c, OP_BIND_IMG, 0, 24); }
// Shares OP_BIND_TEX with combined textures, so slot 0 is recorded as 32 to keep the two apart.
// Samplers have an op of their own and need no shift.
NVN_PROC(nvnCommandBufferBindSeparateTexture) { bind_one_handle(c, OP_BIND_TEX, 32, 24); }
NVN_PROC(nvnCommandBufferBindSeparateSampler) { bind_one_handle(c, OP_BIND_SAMP, 0, 24); }
NVN_PROC(nvnCommandBufferBindTextures) { bind_handle_array(c, OP_BIND_TEX, 0, false, false); }
NVN_PROC(nvnCommandBufferBindImages) { bind_handle_array(c, OP_BIND_IMG, 0, false, true); }
NVN_PROC(nvnCommandBufferBindSeparateTextures) { bind_handle_array(c, OP_BIND_TEX, 32, false, true); }
NVN_PROC(nvnCommandBufferBindSeparateSamplers) { bind_handle_array(c, OP_BIND_SAMP, 0, false, true); }
NVN_PROC(nvnCommandBufferBindTexturesDeferred) { bind_handle_array(c, OP_BIND_TEX, 0, true, false); }
NVN_PROC(nvnCommandBufferBindImagesDeferred) { bind_handle_array(c, OP_BIND_IMG, 0, true, true); }
NVN_PROC(nvnCommandBufferBindSeparateTexturesDeferred) { bind_handle_array(c, OP_BIND_TEX, 32, true, true); }
NVN_PROC(nvnCommandBufferBindSeparateSamplersDeferred) { bind_handle_array(c, OP_BIND_SAMP, 0, true, true); }

NVN_PROC(nvnCommandBufferSetStencilValueMask) { stencil(c, 0); }
NVN_PROC(nvnCommandBufferSetStencilMask) { stencil(c, 1); }
NVN_PROC(nvnCommandBufferSetStencilRef) { stencil(c, 2); }

NVN_PROC(nvnCommandBufferSetPolygonOffsetClamp)
{
    *rec<p_poly_offset>(cb(c), OP_POLY_OFFSET) = {nvn_f32(c, 0), nvn_f32(c, 1), nvn_f32(c, 2)};
}

// ---- draws and dispatches -------------------------------------------------------------
static inline void draw_arrays(Cpu* c)
{
    *rec<p_draw>(cb(c), OP_DRAW) = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), 0, 1};
}
NVN_PROC(nvnCommandBufferDrawArrays)
{
    nvn_dstk_draw(c);
    draw_arrays(c);
}
// Records the same draw as the entry point but leaves out nvn_dstk_draw, and counts the call
// itself under the entry point's name.
void nvn_bench_draw_arrays_unhooked(Cpu* c)
{
    nvn_count(&nvn_seen_nvnCommandBufferDrawArrays, "nvnCommandBufferDrawArrays");
    draw_arrays(c);
}
NVN_PROC(nvnCommandBufferDrawArraysInstanced)
{
    nvn_dstk_draw(c);
    int instances = nvn_i32(c, 5);
    // A draw without instances records nothing, though nvn_dstk_draw has already run.
    if (instances < 1)
        return;
    *rec<p_draw>(cb(c), OP_DRAW) = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), nvn_i32(c, 4), instances};
}
NVN_PROC(nvnCommandBufferDrawElements)
{
    nvn_dstk_draw(c);
    cmd_t* b = cb(c);
    *rec<p_draw_idx>(b, OP_DRAW_IDX) = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), 0, 0, 1, c->x[4]};
    cmd_charge(b, 48);
}
NVN_PROC(nvnCommandBufferDrawElementsBaseVertex)
{
    nvn_dstk_draw(c);
    // The game passes the index buffer address before the base vertex; the record holds the
    // address last.
    cmd_t* b = cb(c);
    *rec<p_draw_idx>(b, OP_DRAW_IDX) = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), nvn_i32(c, 5), 0, 1, c->x[4]};
    cmd_charge(b, 44);
}
NVN_PROC(nvnCommandBufferDrawElementsInstanced)
{
    nvn_dstk_draw(c);
    cmd_t* b = cb(c);
    *rec<p_draw_idx>(b, OP_DRAW_IDX) = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), nvn_i32(c, 5),
                                        nvn_i32(c, 6), nvn_i32(c, 7), c->x[4]};
    cmd_charge(b, 44);
}
NVN_PROC(nvnCommandBufferDrawElementsIndirect)
{
    nvn_dstk_draw(c);
    draw_ind(cb(c), nvn_i32(c, 1), nvn_i32(c, 2), c->x[3], c->x[4], 0, 0, 0);
}
NVN_PROC(nvnCommandBufferDrawArraysIndirect)
{
    nvn_dstk_draw(c);
    // -1 and a zero index address mark a draw without indices.
    draw_ind(cb(c), nvn_i32(c, 1), -1, 0, c->x[2], 0, 0, 0);
}
NVN_PROC(nvnCommandBufferMultiDrawArraysIndirectCount)
{
    // x[3] is the address of the draw count. When it is nonzero, draw_ind does not list the op.
    draw_ind(cb(c), nvn_i32(c, 1), -1, 0, c->x[2], c->x[3], nvn_i32(c, 4), nvn_i32(c, 5));
}
NVN_PROC(nvnCommandBufferMultiDrawElementsIndirectCount)
{
    draw_ind(cb(c), nvn_i32(c, 1), nvn_i32(c, 2), c->x[3], c->x[4], c->x[5], nvn_i32(c, 6), nvn_i32(c, 7));
}

NVN_PROC(nvnCommandBufferDrawMeshTasks)
{
    nvn_dstk_draw(c);
    int first = nvn_i32(c, 1), count = nvn_i32(c, 2);
    if (rt_trace & RT_TRACE_PERF) {
        mesh_calls++;
        if (count > 0) {
            mesh_groups += (uint64_t)count;
            if ((uint64_t)count > mesh_max)
                mesh_max = (uint64_t)count;
        }
        // The average is over calls, including those with no task groups, so the divisor must stay
        // equal to this limit.
        if (mesh_calls == 2000) {
            rt_log("nvn: DrawMeshTasks: 2000 draws, task groups avg %.1f max %llu", mesh_groups / 2000.0,
                   (unsigned long long)mesh_max);
            mesh_calls = mesh_groups = mesh_max = 0;
        }
    }
    // An empty draw is tallied above but adds no op.
    if (count > 0)
        *rec<p_draw_mesh>(cb(c), OP_DRAW_MESH) = {first, count};
}

// x[30] is the AArch64 link register, so the record also carries the return address of the game's
// call.
NVN_PROC(nvnCommandBufferDispatchCompute)
{
    nvn_dstk_draw(c);
    *rec<p_dispatch>(cb(c), OP_DISPATCH) = {nvn_i32(c, 1), nvn_i32(c, 2), nvn_i32(c, 3), c->x[30]};
}
NVN_PROC(nvnCommandBufferDispatchComputeIndirect)
{
    nvn_dstk_draw(c);
    *rec<p_dispatch_ind>(cb(c), OP_DISPATCH_IND) = {c->x[1], c->x[30]};
}

// ---- memory, copies, counters, events ---------------------------------------------------
NVN_PROC(nvnCommandBufferClearBuffer)
{
    *rec<p_clear_buf>(cb(c), OP_CLEAR_BUF) = {c->x[1], c->x[2], nvn_u32(c, 3), 0};
}
// Recorded as a 4-byte buffer clear: the value comes from argument 1 and the address from x[2].
NVN_PROC(nvnCommandBufferReportValue) { *rec<p_clear_buf>(cb(c), OP_CLEAR_BUF) = {c->x[2], 4, nvn_u32(c, 1), 0}; }
NVN_PROC(nvnCommandBufferBarrier) { *rec<p_barrier>(cb(c), OP_BARRIER) = {nvn_i32(c, 1), 0}; }
NVN_PROC(nvnCommandBufferSetTexturePool) { rec<p_set_pool>(cb(c), OP_SET_TEX_POOL)->pool = nvn_ptr<const void>(c, 1); }
NVN_PROC(nvnCommandBufferSetSamplerPool) { rec<p_set_pool>(cb(c), OP_SET_SAMP_POOL)->pool = nvn_ptr<const void>(c, 1); }

NVN_PROC(nvnCommandBufferCopyBufferToTexture)
{
    p_copy_b2t* p = rec<p_copy_b2t>(cb(c), OP_COPY_B2T);
    p->src = c->x[1];
    p->tex = cmd_tex_pin(nvn_ptr<const void>(c, 2));
    cmd_copy_view(&p->view, &p->has_view, nvn_ptr<const void>(c, 3));
    copy_region(&p->r, nvn_ptr<const void>(c, 4));
    p->flags = nvn_i32(c, 5);
}

NVN_PROC(nvnCommandBufferCopyTextureToBuffer)
{
    p_copy_b2t* p = rec<p_copy_b2t>(cb(c), OP_COPY_T2B);
    p->tex = cmd_tex_pin(nvn_ptr<const void>(c, 1));
    cmd_copy_view(&p->view, &p->has_view, nvn_ptr<const void>(c, 2));
    copy_region(&p->r, nvn_ptr<const void>(c, 3));
    // The payload type is shared with the opposite copy, so src holds the destination address
    // here. The op code tells the direction.
    p->src = c->x[4];
    p->flags = nvn_i32(c, 5);
}

NVN_PROC(nvnCommandBufferCopyTextureToTexture)
{
    p_copy_t2t* p = rec<p_copy_t2t>(cb(c), OP_COPY_T2T);
    p->src = cmd_tex_pin(nvn_ptr<const void>(c, 1));
    cmd_copy_view(&p->sv, &p->has_sv, nvn_ptr<const void>(c, 2));
    copy_region(&p->sr, nvn_ptr<const void>(c, 3));
    p->dst = cmd_tex_pin(nvn_ptr<const void>(c, 4));
    cmd_copy_view(&p->dv, &p->has_dv, nvn_ptr<const void>(c, 5));
    copy_region(&p->dr, nvn_ptr<const void>(c, 6));
    p->flags = nvn_i32(c, 7);
    // Marks a plain copy. The same payload carries upscales, for which nvn_dlss_fill sets up to 1.
    p->up = 0;
}

NVN_PROC(nvnCommandBufferDownsample)
{
    p_copy_t2t* p = rec<p_copy_t2t>(cb(c), OP_COPY_T2T);
    p->src = cmd_tex_pin(nvn_ptr<const void>(c, 1));
    p->dst = cmd_tex_pin(nvn_ptr<const void>(c, 2));
    // Builds a region covering the full texture. A depth of 0 counts as one slice, and a null
    // texture gives an all-zero region.
    auto whole = [](const tex_t* t) {
        NVNcopyRegion r{};
        if (t)
            r = {0, 0, 0, (int32_t)t->d.width, (int32_t)t->d.height, t->d.depth ? (int32_t)t->d.depth : 1};
        return r;
    };
    p->sr = whole(p->src);
    p->dr = whole(p->dst);
    // The same flag value that nvn_dlss_fill uses for its scaling copy.
    p->flags = 1;
}

NVN_PROC(nvnCommandBufferClearTexture) { clear_tex(c, 0); }
NVN_PROC(nvnCommandBufferClearTextureui) { clear_tex(c, 1); }
NVN_PROC(nvnCommandBufferClearTexturei) { clear_tex(c, 1); }

NVN_PROC(nvnCommandBufferSetCopyRowStride) { rec<p_copy_stride>(cb(c), OP_COPY_STRIDE)->stride = (int64_t)c->x[1]; }
NVN_PROC(nvnCommandBufferSetBlendColor)
{
    p_blend_color* p = rec<p_blend_color>(cb(c), OP_BLEND_COLOR);
    if (const void* v = nvn_ptr<const void>(c, 1))
        memcpy(p->rgba, v, 16);
}
NVN_PROC(nvnCommandBufferSetAlphaRef) { rec<p_alpha_ref>(cb(c), OP_ALPHA_REF)->ref = nvn_f32(c, 0); }

NVN_PROC(nvnCommandBufferSignalEvent)
{
    cmd_t* b = cb(c);
    const ev_t* e = nvn_ptr<const ev_t>(c, 1);
    // The op stores the val pointer as it is at record time. A null event records a null pointer
    // and the op is still listed.
    p_signal_event* p = rec<p_signal_event>(b, OP_SIGNAL_EVENT);
    *p = {e ? e->val : nullptr, nvn_u32(c, 2), nvn_u32(c, 5)};
    listed(b, p);
}
NVN_PROC(nvnCommandBufferWaitEvent)
{
    cmd_t* b = cb(c);
    const ev_t* e = nvn_ptr<const ev_t>(c, 1);
    p_wait_event* p = rec<p_wait_event>(b, OP_WAIT_EVENT);
    *p = {e ? e->val : nullptr, nvn_u32(c, 2), nvn_u32(c, 3)};
    listed(b, p);
}
NVN_PROC(nvnCommandBufferResetCounter) { rec<p_reset_counter>(cb(c), OP_RESET_COUNTER)->type = nvn_u32(c, 1); }
NVN_PROC(nvnCommandBufferReportCounter)
{
    cmd_t* b = cb(c);
    p_report_counter* p = rec<p_report_counter>(b, OP_REPORT_COUNTER);
    *p = {nvn_u32(c, 1), c->x[2]};
    listed(b, p);
}
NVN_PROC(nvnCommandBufferCopyBufferToBuffer) { *rec<p_copy_b2b>(cb(c), OP_COPY_B2B) = {c->x[1], c->x[2], c->x[3]}; }

NVN_PROC(nvnCommandBufferUpdateUniformBuffer)
{
    uint64_t addr = c->x[1], off = c->x[3], size = c->x[4];
    const void* data = nvn_ptr<const void>(c, 5);
    // The data is copied into the command buffer, so one update is capped at 16 MiB.
    if (size > (16ull << 20))
        rt_fatal("nvn: UpdateUniformBuffer of %#llx bytes", (unsigned long long)size);
    // A null source is dropped unless the size is 0, which records an update without data.
    if (size && !data)
        return;
    p_update_ub* p = rec<p_update_ub>(cb(c), OP_UPDATE_UB, size);
    p->dst = addr + off, p->size = size;
    if (size)
        memcpy(p->data, data, size);
}

// The mask keeps the stage within 0 to 7, so 9 becomes 1. The deferred form copies the data at
// once in the same way.
NVN_PROC(nvnCommandBufferPushGraphicsConstants) { push_const(c, nvn_i32(c, 1) & 7); }
NVN_PROC(nvnCommandBufferPushGraphicsConstantsDeferred) { push_const(c, nvn_i32(c, 1) & 7); }
// Compute constants have no stage argument; 5 is recorded for them.
NVN_PROC(nvnCommandBufferPushComputeConstants) { push_const(c, 5); }
NVN_PROC(nvnCommandBufferPushComputeConstantsDeferred) { push_const(c, 5); }

// The null back end: answers every back-end operation on the CPU. Its replay
// performs the few ops of a submission that write guest memory; everything
// else is skipped. It never touches a GPU.
#include <string.h>

#include <stdlib.h>

#include "core/base/host.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "platform/platform.h"

NVN_LINKED(nvn_null);

namespace {

// Fences handed out. A held submission's fence is not done until its slot is
// filled: fence_done answers one below the oldest unfilled held fence.
std::atomic<uint64_t> g_fence{0};

struct NullHeld {
    NullHeld *prev, *next;
    uint64_t fence;
};
PlatMutex held_lock;
NullHeld *held_head, *held_tail;       // unfilled held slots, oldest first
std::atomic<uint64_t> held_oldest{0};  // fence of held_head, 0 when none

constexpr int k_call_depth = 16;
// JUMPs followed in one walk: the NVN layer's recordings hold none, so a
// stream that keeps jumping is a cycle.
constexpr int k_jump_limit = 4096;

// 1 when the range lies in a pool, 0 when it lies in the GPU-only window
// (nothing CPU-visible there); a range outside every pool ends the run.
int target_ok(uint64_t addr, uint64_t size, const char* role)
{
    if (nvn_in_gpu_window(addr))
        return 0;
    if (!nvn_pool_find(addr, size ? size : 1))
        rt_fatal("gfx: null back end: %s at %#llx (%llu bytes) is in no memory pool", role,
                 (unsigned long long)addr, (unsigned long long)size);
    return 1;
}

void replay_op(const op_hdr* h)
{
    const void* pl = h + 1;
    switch (h->op) {
    case OP_SIGNAL_EVENT: {
        const p_signal_event* p = (const p_signal_event*)pl;
        if (!target_ok((uint64_t)(uintptr_t)p->val, 4, "event signal"))
            break;
        if (p->mode == 1)
            __atomic_fetch_add(p->val, p->value, __ATOMIC_SEQ_CST);
        else
            __atomic_store_n(p->val, p->value, __ATOMIC_SEQ_CST);
        break;
    }
    case OP_REPORT_COUNTER: {
        const p_report_counter* p = (const p_report_counter*)pl;
        if (target_ok(p->addr, 16, "counter report")) {
            NVNcounterData d{0, rt_ticks()};
            memcpy((void*)p->addr, &d, sizeof d);
        }
        break;
    }
    case OP_COPY_B2B: {
        const p_copy_b2b* p = (const p_copy_b2b*)pl;
        int src = target_ok(p->src, p->size, "buffer copy source");
        int dst = target_ok(p->dst, p->size, "buffer copy target");
        if (src && dst)
            memmove((void*)p->dst, (const void*)p->src, p->size);
        break;
    }
    case OP_UPDATE_UB: {
        const p_update_ub* p = (const p_update_ub*)pl;
        // The record's own fields must fit before its size can be trusted.
        if (h->size < 8 + sizeof(p_update_ub) || p->size > h->size - 8 - sizeof(p_update_ub))
            rt_fatal("gfx: null back end: uniform update of %llu bytes in an op of %u",
                     (unsigned long long)p->size, h->size);
        if (target_ok(p->dst, p->size, "uniform update"))
            memcpy((void*)p->dst, p->data, p->size);
        break;
    }
    case OP_CLEAR_BUF: {
        const p_clear_buf* p = (const p_clear_buf*)pl;
        if (target_ok(p->addr, p->size, "buffer fill")) {
            uint8_t* d = (uint8_t*)p->addr;
            for (uint64_t i = 0; i + 4 <= p->size; i += 4)
                memcpy(d + i, &p->value, 4);
        }
        break;
    }
    default:
        break;
    }
}

void walk(const uint8_t* at, int depth)
{
    int jumps = 0;
    for (;;) {
        const op_hdr* h = nvn_op_check(at, "gfx: null back end");
        switch (h->op) {
        case OP_END:
            return;
        case OP_JUMP:
            if (++jumps > k_jump_limit)
                rt_fatal("gfx: null back end: over %d jumps in one stream (a jump cycle)", k_jump_limit);
            at = (const uint8_t*)((const p_jump*)(h + 1))->target;
            continue;
        case OP_CALL:
            if (depth >= k_call_depth)
                rt_fatal("gfx: null back end: call depth over %d", k_call_depth);
            walk((const uint8_t*)((const p_jump*)(h + 1))->target, depth + 1);
            break;
        default:
            replay_op(h);
            break;
        }
        at += h->size;
    }
}

int null_pool_init(pool_t*) { return 1; }
void null_pool_fini(pool_t*) {}
int null_map_virtual(pool_t*, int, const nvn_mapping_t*) { return 1; }
void null_tex_register(int, const tex_t*, const view_t*) {}
void null_samp_register(int, const samp_par*) {}
void null_tex_release(const tex_t*) {}
void null_prog_release(const prog_t*) {}

uint64_t null_submit(const uint64_t* handles, int n)
{
    for (int i = 0; i < n; i++)
        gfx_null_replay(handles[i]);
    plat_mutex_lock(&held_lock);
    uint64_t f = g_fence.load() + 1;
    g_fence.store(f);
    plat_mutex_unlock(&held_lock);
    return f;
}

// The fence counts as handed out only once the slot is listed, so no reader
// of fence_done sees it done in between.
uint64_t null_submit_held(void** slot)
{
    NullHeld* e = (NullHeld*)calloc(1, sizeof *e);
    if (!e)
        rt_fatal("gfx: null back end: out of memory (held submission)");
    plat_mutex_lock(&held_lock);
    e->fence = g_fence.load() + 1;
    e->prev = held_tail;
    (held_tail ? held_tail->next : held_head) = e;
    held_tail = e;
    if (held_head == e)
        held_oldest.store(e->fence);
    g_fence.store(e->fence);
    plat_mutex_unlock(&held_lock);
    *slot = e;
    return e->fence;
}

// Replays the content first, then lets the fence count as done.
void null_held_fill(void* slot, const uint64_t* handles, int n)
{
    for (int i = 0; i < n; i++)
        gfx_null_replay(handles[i]);
    NullHeld* e = (NullHeld*)slot;
    if (!e)
        return;
    plat_mutex_lock(&held_lock);
    (e->prev ? e->prev->next : held_head) = e->next;
    (e->next ? e->next->prev : held_tail) = e->prev;
    held_oldest.store(held_head ? held_head->fence : 0);
    plat_mutex_unlock(&held_lock);
    free(e);
}

uint64_t null_fence_now(void)
{
    // The counter first: a held fence listed after this read is above it.
    uint64_t f = g_fence.load();
    uint64_t h = held_oldest.load();
    return h && h <= f ? h - 1 : f;
}
int null_fence_wait(uint64_t value, uint64_t) { return null_fence_now() >= value; }
void null_present(const tex_t*, const int*, uint64_t) { gfx_counters.frames.fetch_add(1); }
void null_finish(void) {}

// Zeros what a read would fill: each slice's block rows at the row pitch, the
// bytes the NVN layer checked (a compressed format has fewer block rows than texel rows).
void null_read_texels(const tex_t* t, const view_t*, const NVNcopyRegion* r, uint8_t* dst, uint64_t row_stride,
                      uint64_t image_stride)
{
    int bw = 1, bh = 1;
    if (!t || nvn_fmt_bpb(t->d.format, &bw, &bh) <= 0 || bh < 1)
        bh = 1;
    uint64_t slices = r->depth > 1 ? (uint64_t)r->depth : 1;
    uint64_t rows = ((uint64_t)(uint32_t)r->height + (uint32_t)bh - 1) / (uint32_t)bh;
    rows = rows ? rows : 1;
    for (uint64_t s = 0; s < slices; s++)
        memset(dst + s * image_stride, 0, row_stride * rows);
}

void null_write_texels(const tex_t*, const view_t*, const NVNcopyRegion*, const uint8_t*, uint64_t, uint64_t) {}
void null_range(uint64_t, uint64_t) {}
void null_cpu_synced(uint64_t) {}

}  // namespace

void gfx_null_replay(uint64_t handle)
{
    if (handle)
        walk((const uint8_t*)handle, 0);
}

GfxBackend gfx_null_backend = {
    "null",
    null_pool_init,
    null_pool_fini,
    null_map_virtual,
    null_tex_register,
    null_samp_register,
    null_tex_release,
    null_prog_release,
    null_submit,
    null_submit_held,
    null_held_fill,
    null_fence_wait,
    null_fence_now,
    null_fence_now,
    nullptr,
    null_present,
    null_finish,
    null_read_texels,
    null_write_texels,
    null_range,
    null_range,
    nullptr,
    null_cpu_synced,
    nullptr,  // replay_async: the replay runs inside submit and held_fill
    nullptr,  // replayed_submits: the front end counts the returned submits
};

// Uniform reads: storage addresses read out of bound uniform blocks.
//
// ubo_ptr reads a 64-bit storage address out of a bound uniform block as the
// GPU sees it at this point of the stream.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "platform/platform.h"

namespace {

// ---- Uniform-pointer statistics ---------------------------------------------------------
std::atomic<uint64_t> up_n, up_snap, up_diff, up_fdiff, up_frame, up_lines;
std::atomic<int> window_logged;

int snap_mode(void) { return vk_exec_knobs().ubo_ptr_snap; }

void up_frame_note(void)
{
    uint64_t f = gfx_counters.frames.load(std::memory_order_relaxed);
    uint64_t was = up_frame.load(std::memory_order_relaxed);
    if (f == was || !up_frame.compare_exchange_strong(was, f))
        return;
    uint64_t fd = up_fdiff.exchange(0);
    if (fd && up_lines.fetch_add(1) < 2000)
        rt_log("uptr: f%llu %llu storage addresses differ in guest memory from the snapshot",
               (unsigned long long)was, (unsigned long long)fd);
    if (f / 600 != was / 600) {
        uint64_t n = up_n.exchange(0), s = up_snap.exchange(0), d = up_diff.exchange(0);
        rt_log("uptr: f%llu storage addresses read from uniform blocks since the last line: %llu, %llu from the "
               "snapshot, %llu of them different in guest memory",
               (unsigned long long)f, (unsigned long long)n, (unsigned long long)s, (unsigned long long)d);
    }
}

}  // namespace

uint64_t ubo_ptr(const VkExec* ex, int stage, const GfxShaderRes* r)
{
    if (stage < 0 || stage >= 8 || !r || r->cbuf_slot < 0 || r->cbuf_slot >= 18)
        return 0;
    const p_bind_buf& b = ex->ubo[stage][r->cbuf_slot];
    uint64_t off = 4ull * r->handle;
    if (!b.addr || b.size < off + 8)
        return 0;
    uint64_t addr = b.addr + off;
    up_frame_note();

    // Inline updates of this submission, newest first: the first one that
    // touches the 8 bytes decides (a partial cover gives no value from them).
    uint64_t v = 0;
    int found = 0;
    const DrawUPD* u = dtl_upd;
    if (u && u->fence == ex->fence) {
        uint32_t lo = u->n > 4096 ? u->n - 4096 : 0;
        for (uint32_t i = u->n; i-- > lo;) {
            const auto& e = u->u[i % 4096];
            if (e.end <= addr || e.addr >= addr + 8)
                continue;
            if (e.addr <= addr && e.end >= addr + 8) {
                memcpy(&v, e.data + (addr - e.addr), 8);
                found = 1;
            }
            break;
        }
    }
    if (found)
        return v;

    // Guest memory. The GPU-only window has no CPU bytes behind its
    // addresses: nothing can be read there.
    if (nvn_in_gpu_window(addr)) {
        if (!window_logged.exchange(1))
            rt_log("vk: storage address read from a uniform block at %#llx in the GPU-only window: read as 0 "
                   "(logged once)",
                   (unsigned long long)addr);
    } else {
        VkMemSpan sp;
        if (vk_mem_resolve(addr, 8, &sp) && sp.avail >= 8)
            memcpy(&v, (const void*)(uintptr_t)addr, 8);
    }
    up_n.fetch_add(1, std::memory_order_relaxed);

    // The submission's uniform snapshot holds what the GPU will read.
    vk_usnap_host_wanted = 1;
    int m = snap_mode();
    if (m && rt_knob_now(m)) {
        if (const uint8_t* s = vk_usnap_peek(addr, 8, 4)) {
            uint64_t sv;
            memcpy(&sv, s, 8);
            up_snap.fetch_add(1, std::memory_order_relaxed);
            if (sv != v) {
                up_diff.fetch_add(1, std::memory_order_relaxed);
                up_fdiff.fetch_add(1, std::memory_order_relaxed);
            }
            return sv;
        }
    }
    return v;
}

void vk_exec_draw_upd_seed(const VkExec* ex, const p_update_ub* const* list, int n)
{
    if (!dtl_upd) {
        dtl_upd = (DrawUPD*)calloc(1, sizeof(DrawUPD));
        if (!dtl_upd)
            rt_fatal("vk: out of memory");
    }
    DrawUPD* u = dtl_upd;
    u->fence = ex->fence;
    u->n = 0;
    for (int i = n > 4096 ? n - 4096 : 0; i < n; i++) {
        const p_update_ub* p = list[i];
        auto& e = u->u[u->n % 4096];
        e.addr = p->dst;
        e.end = p->dst + p->size;
        e.data = p->data;
        u->n++;
    }
}

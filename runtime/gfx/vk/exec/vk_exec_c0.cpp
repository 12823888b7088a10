// Driver constants, uniform reads and the written-range share of chunked recording.
//
// The driver-constant bank is the image of the console driver's constant
// buffer 0 that the game's shaders read: storage-buffer addresses, the
// dispatch size and two graphics words at fixed places. ubo_ptr reads a 64-bit
// storage address out of a bound uniform block as the GPU sees it at this
// point of the stream. The written-range share lets exactly one chunk worker
// of a submission register the write-back of a range.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

// ---- The bank ---------------------------------------------------------------------------
constexpr uint32_t C0_BYTES = 2048;
constexpr uint32_t C0_POINT_SIZE = 1552;   // the float 2047.0
constexpr uint32_t C0_BASE_INSTANCE = 1604;
constexpr uint32_t C0_CS_UBO = 528;        // compute without a packed table: 16 uniform slots

struct SsboTable {
    int stage;
    uint32_t base, slots;
};
constexpr SsboTable k_ssbo[] = {{0, 272, 16}, {1, 1296, 16}, {5, 784, 16}, {6, 1648, 16}, {7, 1904, 9}};

const SsboTable* ssbo_table(int stage)
{
    for (const SsboTable& t : k_ssbo)
        if (t.stage == stage)
            return &t;
    return nullptr;
}

// One 16-byte slot {u64 address, u32 low size, 4 zero bytes}.
void put_slot(uint8_t* bank, uint32_t at, const p_bind_buf& b)
{
    uint64_t a = b.addr;
    uint32_t sz = (uint32_t)b.size;
    memcpy(bank + at, &a, 8);
    memcpy(bank + at + 8, &sz, 4);
}

void put_u32(uint8_t* bank, uint32_t at, uint32_t v) { memcpy(bank + at, &v, 4); }

// ---- Uniform-pointer statistics ---------------------------------------------------------
std::atomic<uint64_t> up_n, up_snap, up_diff, up_fdiff, up_frame, up_lines;
int ubo_snap_mode = -1;   // UBO_PTR_SNAP, read once
std::atomic<int> window_logged;

int snap_mode(void)
{
    int m = __atomic_load_n(&ubo_snap_mode, __ATOMIC_RELAXED);
    if (m < 0) {
        m = rt_knob("UBO_PTR_SNAP", "1");
        __atomic_store_n(&ubo_snap_mode, m, __ATOMIC_RELAXED);
    }
    return m;
}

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

// ---- The written-range share --------------------------------------------------------------
struct WKey {
    uint64_t addr, size;   // size 0: empty
};
struct WShare {
    PlatMutex lock;
    uint64_t fence;        // 0: sharing off
    WKey* slot;
    uint32_t cap, n;
};
WShare wshare;
int wshare_mode = -1;      // REPLAY_PAR_WSHARE, read once

uint32_t wshare_home(uint64_t addr, uint64_t size, uint32_t cap)
{
    return (uint32_t)(((addr ^ size * 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull) >> 32) & (cap - 1);
}

void wshare_insert(WKey* slot, uint32_t cap, WKey k)
{
    for (uint32_t i = wshare_home(k.addr, k.size, cap);; i = (i + 1) & (cap - 1))
        if (!slot[i].size) {
            slot[i] = k;
            return;
        }
}

void wshare_grow(void)
{
    uint32_t cap = wshare.cap ? wshare.cap * 2 : 1024;
    WKey* s = (WKey*)calloc(cap, sizeof(WKey));
    if (!s)
        rt_fatal("vk: out of memory (written ranges)");
    for (uint32_t i = 0; i < wshare.cap; i++)
        if (wshare.slot[i].size)
            wshare_insert(s, cap, wshare.slot[i]);
    free(wshare.slot);
    wshare.slot = s;
    wshare.cap = cap;
}

}  // namespace

void vk_c0_fill(uint8_t* bank, int stage, const p_bind_buf* ssbo, const p_bind_buf* ubo, const uint32_t dim[3],
                uint32_t base_instance, const uint8_t* cs_table, const uint64_t* tex, const uint64_t* img)
{
    memset(bank, 0, C0_BYTES);
    const SsboTable* st = ssbo_table(stage);
    if (!st)
        return;
    if (stage != 5) {
        if (ssbo)
            for (uint32_t k = 0; k < st->slots; k++)
                put_slot(bank, st->base + 16 * k, ssbo[k]);
        uint32_t ps = 0x44ffe000u;   // 2047.0f
        put_u32(bank, C0_POINT_SIZE, ps);
        put_u32(bank, C0_BASE_INSTANCE, base_instance);
        return;
    }
    for (int i = 0; i < 3; i++)
        put_u32(bank, 4 + 4 * i, dim ? dim[i] : 0);
    if (!cs_table) {
        // The fixed compute layout: the storage table and 16 uniform slots.
        for (uint32_t k = 0; k < st->slots && ssbo; k++)
            put_slot(bank, st->base + 16 * k, ssbo[k]);
        for (uint32_t k = 0; k < 16 && ubo; k++)
            put_slot(bank, C0_CS_UBO + 16 * k, ubo[k]);
        return;
    }
    // The packed layout of the shader's table: uniform slots, storage slots,
    // texture handles, a gap, image handles, from word `start` on. Slots past
    // the bank's end are left out, but the offsets still advance.
    uint32_t at = 16 + 4u * cs_table[4];
    for (uint32_t k = 0; k < cs_table[0] && k < 16; k++, at += 16)
        if (at <= C0_BYTES - 16 && ubo)
            put_slot(bank, at, ubo[k]);
    for (uint32_t k = 0; k < cs_table[1] && k < 16; k++, at += 16)
        if (at <= C0_BYTES - 16 && ssbo)
            put_slot(bank, at, ssbo[k]);
    for (uint32_t k = 0; k < cs_table[2] && k < 32; k++, at += 8)
        if (at <= C0_BYTES - 8 && tex)
            memcpy(bank + at, &tex[k], 8);
    at += 8u * ((uint32_t)cs_table[5] + cs_table[6]);
    for (uint32_t k = 0; k < cs_table[3] && k < 32; k++, at += 8)
        if (at <= C0_BYTES - 8 && img)
            memcpy(bank + at, &img[k], 8);
}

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

void vk_exec_wshare_set(uint64_t fence)
{
    int m = __atomic_load_n(&wshare_mode, __ATOMIC_RELAXED);
    if (m < 0) {
        m = rt_knob("REPLAY_PAR_WSHARE", "1");
        __atomic_store_n(&wshare_mode, m, __ATOMIC_RELAXED);
    }
    int on = m && rt_knob_now(m);
    plat_mutex_lock(&wshare.lock);
    if (wshare.n)
        memset(wshare.slot, 0, (size_t)wshare.cap * sizeof(WKey));
    wshare.n = 0;
    __atomic_store_n(&wshare.fence, on ? fence : 0, __ATOMIC_RELEASE);
    plat_mutex_unlock(&wshare.lock);
}

int vk_exec_wshare_owner(uint64_t fence, uint64_t addr, uint64_t size)
{
    if (!size || !fence || __atomic_load_n(&wshare.fence, __ATOMIC_ACQUIRE) != fence)
        return 1;
    plat_mutex_lock(&wshare.lock);
    int own = 1;
    if (wshare.fence == fence) {
        if (wshare.cap < 2 * wshare.n + 2)
            wshare_grow();
        for (uint32_t i = wshare_home(addr, size, wshare.cap);; i = (i + 1) & (wshare.cap - 1)) {
            WKey& k = wshare.slot[i];
            if (!k.size) {
                k = {addr, size};
                wshare.n++;
                break;
            }
            if (k.addr == addr && k.size == size) {
                own = 0;
                break;
            }
        }
    }
    plat_mutex_unlock(&wshare.lock);
    return own;
}

// The kept graphics descriptors (QELT_BIND_XF).
//
// A measurement keyed by the draw's pipeline and bound slots; "check" compares
// the kept descriptors with each new build, "use" takes them instead of
// resolving, but only while nothing they name can have gone: no noted handle
// destroyed, the same samplers, every texture slot of the set still holding
// the texture it held (refreshed once per submit epoch, as the texture memo
// does).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

// ---- Kept descriptors -----------------------------------------------------------------------
constexpr uint32_t XB_TAB = 32768;

struct XbTex {
    int id;
    uint64_t tok;
};
struct XbEnt {
    uint64_t key;
    const VkPipeInfo* info;
    uint32_t nd;
    VkDescSlot* d;
    // What the kept descriptors were valid for.
    uint64_t dgen;
    uint64_t mgen;
    uint32_t sgen;
    uint32_t epoch;
    uint32_t ntex, cap_tex;
    XbTex* tex;
};

XbEnt* xb_table;
uint64_t xb_hit, xb_equal, xb_diff, xb_draws;

[[noreturn]] void xb_oom(void) { rt_fatal("vk: out of memory (QELT_BIND_XF)"); }

// The texture slots the image descriptors of info's bindings came from, as
// the build just made them from the calling thread's replay state.
void xb_note_textures(XbEnt* e, const VkPipeInfo* info)
{
    e->ntex = 0;
    const VkExec* ex = x_cur;
    if (!ex)
        return;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        if (pb.row || (pb.kind != 2 && pb.kind != 3) || pb.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER ||
            pb.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
            continue;
        int st = bind_nvn_stage(pb.stage);
        if (st < 0 || st > 7)
            continue;
        uint32_t cnt = pb.count ? pb.count : 1;
        for (uint32_t j = 0; j < cnt; j++) {
            int slot = (pb.res ? pb.res->slot : 0) + (int)j;
            uint64_t h = pb.kind == 3 ? (slot < 32 ? ex->img[st][slot] : 0) : (slot < 160 ? ex->tex[st][slot] : 0);
            if (!h)
                continue;
            if (e->ntex == e->cap_tex) {
                uint32_t cap = e->cap_tex ? 2 * e->cap_tex : 8;
                XbTex* t = (XbTex*)realloc(e->tex, sizeof *t * cap);
                if (!t)
                    xb_oom();
                e->tex = t;
                e->cap_tex = cap;
            }
            int id = (int)(h & 0xfffff);
            e->tex[e->ntex++] = XbTex{id, vk_texture_slot_token(id)};
        }
    }
}

// "use": 1 when the kept descriptors still name live objects of the same
// textures and samplers.
int xb_still_valid(XbEnt* e)
{
    if (e->dgen != vk_destroy_gen.load(std::memory_order_acquire))
        return 0;
    // Storage buffers resolved again might lie elsewhere.
    if (e->sgen != vk_sampler_gen() || e->mgen != vk_mem_gen())
        return 0;
    for (uint32_t i = 0; i < e->ntex; i++) {
        uint64_t tok = vk_texture_slot_token(e->tex[i].id);
        if (!tok || tok != e->tex[i].tok)
            return 0;
    }
    uint32_t epoch = vk_texture_epoch();
    if (e->epoch != epoch && e->ntex) {
        vk_texture_lock();
        for (uint32_t i = 0; i < e->ntex; i++)
            vk_texture_by_id_locked(e->tex[i].id, nullptr, nullptr);
        vk_texture_unlock();
        // A refresh may have made the image again: its views went with the
        // old one, and their destruction was noted.
        if (e->dgen != vk_destroy_gen.load(std::memory_order_acquire))
            return 0;
        for (uint32_t i = 0; i < e->ntex; i++)
            if (vk_texture_slot_token(e->tex[i].id) != e->tex[i].tok)
                return 0;
    }
    e->epoch = epoch;
    return 1;
}

}   // namespace
// ---- Kept descriptors: interface ------------------------------------------------------------
std::atomic<int> xb_mode_v{-1};

int xb_mode_read(void)
{
    int m = xb_mode_v.load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    m = vk_exec_knobs().bind_xf;
    if (m) {
        xb_table = (XbEnt*)calloc(XB_TAB, sizeof *xb_table);
        if (!xb_table)
            xb_oom();
        rt_log("vk_exec: graphics descriptors kept across frames, %s (QELT_BIND_XF, a measurement)",
               m == 1 ? "compared with each new build" : "taken without resolving on a hit");
    }
    xb_mode_v.store(m, std::memory_order_release);
    return m;
}

const VkDescSlot* xb_get(uint64_t key, const VkPipeInfo* info, uint32_t nd)
{
    if (xb_mode() == 0)
        return nullptr;
    if (++xb_draws % 3000 == 0) {
        rt_log("vk_exec: QELT_BIND_XF over 3000 draws: %llu found, %llu equal, %llu different",
               (unsigned long long)xb_hit, (unsigned long long)xb_equal, (unsigned long long)xb_diff);
        xb_hit = xb_equal = xb_diff = 0;
    }
    XbEnt* e = &xb_table[key & (XB_TAB - 1)];
    if (e->key != key || e->info != info || e->nd != nd || !e->d)
        return nullptr;
    if (xb_mode() == 2 && !xb_still_valid(e))
        return nullptr;
    xb_hit++;
    return e->d;
}

void xb_put(uint64_t key, const VkPipeInfo* info, const VkDescSlot* d, uint32_t nd, const uint8_t* keep,
            const VkDescSlot* had)
{
    if (xb_mode() == 0)
        return;
    if (had) {
        int diff = 0;
        for (uint32_t i = 0; i < nd && !diff; i++)
            if (keep && keep[i] && memcmp(&d[i], &had[i], sizeof *d) != 0)
                diff = 1;
        if (diff)
            xb_diff++;
        else
            xb_equal++;
    }
    XbEnt* e = &xb_table[key & (XB_TAB - 1)];
    if (e->nd != nd || !e->d) {
        VkDescSlot* nd_d = (VkDescSlot*)realloc(e->d, sizeof *d * (nd ? nd : 1));
        if (!nd_d)
            xb_oom();
        e->d = nd_d;
    }
    e->key = key;
    e->info = info;
    e->nd = nd;
    if (nd)
        memcpy(e->d, d, sizeof *d * nd);
    e->dgen = vk_destroy_gen.load(std::memory_order_acquire);
    e->mgen = vk_mem_gen();
    e->sgen = vk_sampler_gen();
    e->epoch = vk_texture_epoch();
    xb_note_textures(e, info);
}

constinit thread_local uint8_t xkeep[1024];

const VkDescSlot* xb_begin(VkExec* ex, const VkPipeInfo* info, uint64_t* key)
{
    *key = 0;
    if (!xb_mode() || info->bind_point != VK_PIPELINE_BIND_POINT_GRAPHICS || ex->nfbl)
        return nullptr;
    const RsList* l = rs_list(ex, info);
    if (!l || !l->ok)
        return nullptr;
    uint64_t h = (uint64_t)(uintptr_t)info * 0x9e3779b97f4a7c15ull;
    auto mix = [&h](uint64_t v) {
        h ^= v;
        h = (h >> 31) ^ (h * 0xbf58476d1ce4e5b9ull);
    };
    const uint8_t* base = (const uint8_t*)ex;
    for (uint32_t i = 0; i < l->n; i++) {
        const RsRange& r = l->r[i];
        if (r.uniform)
            continue;
        uint32_t at = 0;
        for (; at + 8 <= r.len; at += 8) {
            uint64_t w;
            memcpy(&w, base + r.off + at, 8);
            mix(w);
        }
        if (at < r.len) {
            uint64_t w = 0;
            memcpy(&w, base + r.off + at, r.len - at);
            mix(w);
        }
    }
    for (uint32_t i = 0; i < l->np; i++)
        mix(ubo_ptr(ex, l->p[i].st, l->p[i].res));
    *key = h | 1;
    uint32_t nd = 0;
    for (uint32_t i = 0; i < info->n_bindings; i++)
        nd += info->bindings[i].count ? info->bindings[i].count : 1;
    return xb_get(*key, info, nd);
}

void xb_counts(uint64_t* hit, uint64_t* equal, uint64_t* diff, uint64_t* draws)
{
    *hit = xb_hit;
    *equal = xb_equal;
    *diff = xb_diff;
    *draws = xb_draws;
}

void xb_test_reset(void)
{
    vk_exec_knobs_read();
    xb_mode_v.store(-1, std::memory_order_release);
    if (xb_table) {
        for (uint32_t i = 0; i < XB_TAB; i++) {
            free(xb_table[i].d);
            free(xb_table[i].tex);
        }
        free(xb_table);
        xb_table = nullptr;
    }
    xb_hit = xb_equal = xb_diff = xb_draws = 0;
}

// Resource binding: the descriptors of a draw or dispatch. Every resource the
// pipeline's shaders reflect is made visible at the binding the pipeline
// layout gives it (constant banks as uniform buffers, storage buffers through
// GPU memory, textures and images through the texture slots, the support
// buffer), then bound by push descriptors or by descriptor sets written
// through update templates or writes. Pushes and sets whose bytes did not
// change are not recorded again. Everything runs on the recording thread with
// per-thread state (BindTls); the texture lock is the only lock taken.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <x86intrin.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/exec/vk_tmp.h"


constinit thread_local DrawUPD* dtl_upd;
constinit thread_local int ubo_kind;
constinit thread_local BindTls* btl;
constinit thread_local DrawBS bind_stats = {-1, 0, {0, 0}, {0, 0}, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, 0};
constinit thread_local uint64_t td_stat[7];
constinit thread_local int br_on;
constinit thread_local uint64_t br_t;
constinit thread_local uint64_t br_tsc[7];
// Where fill_binding notes the image of each texture descriptor (by its
// descriptor index) while bind_resources fills DrawBRA; NULL otherwise.
static constinit thread_local VkImage* img_out;

namespace {

// The draw code's DrawB of this thread.
DrawB* tls_b(void) { return dtl_b; }

constexpr uint32_t kMaxBindings = 128;
constexpr uint32_t kMaxDescriptors = 1024;

// Raised by vk_exec_bind_shutdown: every thread's memo and set signatures
// belong to the device they were made on.
std::atomic<uint64_t> bind_made_gen{1};

std::atomic<int> texel_logged;

int memo_mode(void) { return vk_exec_knobs().tex_memo; }
int use_checked(void) { return vk_exec_knobs().tex_checked; }
int push_skip_on(void) { return vk_exec_knobs().push_skip; }
int rec_set_write_on(void) { return rt_knob_now(vk_exec_knobs().rec_set_write); }

inline uint64_t ticks(void) { return __rdtsc(); }

// Adds the ticks since the last stamp to phase i of the build timing.
inline void br_phase(int i)
{
    if (!br_on)
        return;
    uint64_t t = ticks();
    br_tsc[i] += t - br_t;
    br_t = t;
}

VkDescriptorBufferInfo zero_buffer_range(uint64_t max)
{
    VkDescriptorBufferInfo z{};
    z.buffer = vk_exec_zero_buffer();
    z.range = max < 65536 ? max : 65536;
    return z;
}

// Start of the storage-buffer table of NVN stage st in the driver-constant
// bank and its entries; 0 for a stage without one.
uint32_t ssbo_table(int st, uint32_t* n)
{
    *n = 16;
    switch (st) {
    case 0: return 0x110;
    case 1: return 0x510;
    case 5: return 0x310;
    case 6: return 0x670;
    case 7: *n = 9; return 0x770;
    default: *n = 0; return 0;
    }
}

int is_fbl(const VkExec* ex, VkImage image)
{
    for (int i = 0; i < ex->nfbl && i < 9; i++)
        if (ex->fbl_img[i] == image)
            return 1;
    return 0;
}

// One storage-buffer descriptor (element i of binding b of NVN stage st).
VkDescriptorBufferInfo storage_info(VkExec* ex, const VkPipeBinding* b, int st, uint32_t i)
{
    const GfxShaderRes* r = b->res;
    uint64_t addr = 0, size = 0;
    int from_table = 0, use = 3;
    int cbuf = r ? r->cbuf_slot : -1;
    uint32_t o = r ? 4u * r->handle : 0;
    if (cbuf >= 3 && cbuf <= 20) {
        // The address is read from a user bank, 8 bytes an element.
        GfxShaderRes e = *r;
        e.handle = (uint16_t)(r->handle + 2 * i);
        addr = ubo_ptr(ex, st, &e);
    } else if (cbuf == 0) {
        o += 16 * i;
        uint32_t n, t0 = ssbo_table(st, &n);
        if (st == 5 && o >= 0x210 && o < 0x310 && o % 16 == 0) {
            const p_bind_buf& rec = ex->ubo[5][(o - 0x210) / 16];
            addr = rec.addr, size = rec.size, from_table = 1, use = 2;
        } else if (n && o >= t0 && o < t0 + 16 * n && (o - t0) % 16 == 0) {
            const p_bind_buf& rec = ex->ssbo[st][(o - t0) / 16];
            addr = rec.addr, size = rec.size, from_table = 1;
        } else {
            warn_once(8, "a storage buffer whose address is at c%d+%#x (stage %d) is not replayed: a zero buffer is bound",
                      cbuf, o, st);
            return zero_buffer_range(LIM.sbo_max);
        }
    } else {
        warn_once(8, "a storage buffer whose address is at c%d+%#x (stage %d) is not replayed: a zero buffer is bound",
                  cbuf, o, st);
        return zero_buffer_range(LIM.sbo_max);
    }
    // The prepared shaders add the cut-off low bits to their offsets.
    uint64_t L = vk_caps.sbuf_align ? addr & (vk_caps.sbuf_align - 1) : 0;
    int written = r && (r->flags & 1);
    VkDescriptorBufferInfo out{};
    if (written) {
        size = size ? size + L : 0;
    } else if (from_table && size && size <= vk_usnap_ssbo_max() &&
               vk_usnap_find(addr - L, size + L, LIM.sbo_align, &out)) {
        return out;
    } else {
        size = 0;
    }
    if (addr && bind_range(ex, addr - L, size, LIM.sbo_align, LIM.sbo_max, use, written, &out)) {
        if (written)
            note_written(ex, addr - L, out.range);
        return out;
    }
    if (addr)
        warn_once(7, "storage buffer %#llx is not backed or not aligned: a zero buffer is bound",
                  (unsigned long long)addr);
    return zero_buffer_range(LIM.sbo_max);
}

// Drops what the thread remembers of a device that was shut down (made:
// the generation now). Out of line: rarely taken.
[[gnu::noinline]] void bind_state_drop(BindTls* t, uint64_t made)
{
    memset(t->td, 0, sizeof t->td);
    memset(t->ds.n, 0, sizeof t->ds.n);
    memset(t->ds.pn, 0, sizeof t->ds.pn);
    t->inc.info = nullptr;
    t->made_at = made;
}

// Drops what the thread remembers of a device that was shut down.
inline void bind_state_fresh(BindTls* t)
{
    uint64_t made = bind_made_gen.load(std::memory_order_acquire);
    if (t->made_at != made)
        bind_state_drop(t, made);
}

// bind_nvn_stage's answers, one per binding stage byte.
struct StageTable {
    int8_t st[256];
    constexpr StageTable() : st{}
    {
        for (int s = 0; s < 256; s++)
            st[s] = (int8_t)(s >= 0x80 ? s - 0x80 : s == 0 ? 0 : s == 4 ? 1 : 5);
    }
};
constexpr StageTable kStages;

}   // namespace

int bind_nvn_stage(uint8_t stage)
{
    return kStages.st[stage];
}

void vk_exec_bind_thread(void)
{
    if (btl)
        return;
    BindTls* t = (BindTls*)calloc(1, sizeof(BindTls));
    if (!t)
        rt_fatal("vk: out of memory (replay thread state)");
    t->rs.on = -1;
    t->rs.why = -1;
    t->inc.cur = -1;
    t->made_at = bind_made_gen.load(std::memory_order_acquire);
    btl = t;
    dtl_upd = &t->upd;
}

void vk_exec_bind_shutdown(void)
{
    // The descriptors remembered by every thread's memo and set signatures
    // name objects of the device going away: each thread drops them at its
    // next build.
    bind_made_gen.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_ref<int>(LIM.ready).store(0, std::memory_order_release);
    // So do the pipeline records of every thread's pipeline memo.
    vk_exec_draw_memo_drop();
    // The bound-slot lists name pipeline records; the draw cache's sets belong to the device.
    rs_shutdown();
    vk_dcache_drop();
    vk_bl_shutdown();
}

void tex_lock_once(int* locked)
{
    if (*locked == 2)
        return;
    uint64_t t0 = br_on ? ticks() : 0;
    if (*locked == 1)
        vk_texture_unlock_shared();
    vk_texture_lock();
    *locked = 2;
    if (br_on)
        td_stat[6] += ticks() - t0;
}

void tex_unlock_held(int* locked)
{
    if (*locked == 1)
        vk_texture_unlock_shared();
    else if (*locked == 2)
        vk_texture_unlock();
    *locked = 0;
}

void tex_info_lookup(VkExec* ex, const GfxShaderRes* r, uint64_t h, int storage, int separate,
                     VkDescriptorImageInfo* out, VkImage* image, int* locked)
{
    if (h) {
        if (*locked == 0) {
            uint64_t t0 = br_on ? ticks() : 0;
            vk_texture_lock_shared();
            *locked = 1;
            if (br_on)
                td_stat[6] += ticks() - t0;
        }
        if (*locked == 1 && tex_info_full_shared(ex, r, h, storage, separate, out, image))
            return;
        tex_lock_once(locked);
    } else if (*locked == 1) {
        // The placeholder path must not meet a shared hold it might
        // want exclusive.
        tex_lock_once(locked);
    }
    tex_info_full(ex, r, h, storage, separate, out, image);
}

namespace {

// The descriptors of a bank or support-buffer binding (kinds 0 and 4) into o,
// which holds zeros: fill_binding's, and the build's own for those kinds
// outside the keep-across-frames measurement.
inline void fill_banks(VkExec* ex, const VkPipeBinding* b, VkDescSlot* o, uint32_t count)
{
    int st = bind_nvn_stage(b->stage);
    const GfxShaderRes* r = b->res;
    for (uint32_t i = 0; i < count; i++)
        o[i].buffer = b->kind == 4 ? support_info(ex) : ubo_info(ex, st, (r ? r->slot : 0) + (int)i);
    br_phase(r && r->slot >= 3 ? 2 : 1);
}

// Zeroes a binding's count descriptors (one without a call to memset).
inline void clear_slots(VkDescSlot* o, uint32_t count)
{
    if (count == 1)
        *o = VkDescSlot{};
    else
        memset(o, 0, sizeof(VkDescSlot) * count);
}

// The descriptors of a texture or storage-image binding (kinds 2 and 3, not
// texel buffers) into o: fill_binding's, and the build's own outside the
// keep-across-frames measurement. mode: the texture memo's (0 for images;
// with it, the thread's binding state is made and fresh, bind_state_fresh);
// redo: the upscaler redoes this draw (vk_tmp_hl_redo). skipped (may be
// NULL): set when an image of the binding is one the upscaler keeps out of
// the memo (vk_tmp_memo_skip), as the lookup found it.
[[gnu::always_inline]] inline void fill_images(VkExec* ex, const VkPipeBinding* b, VkDescSlot* o, uint32_t nd,
                                               uint32_t count, int mode, int redo, uint8_t* xkeep,
                                               const VkDescSlot* xuse, int* skipped = nullptr)
{
    int st = bind_nvn_stage(b->stage);
    const GfxShaderRes* r = b->res;
    int image_kind = b->kind == 3;
    int separate = r ? r->separate : 0;
    int locked = 0;
    for (uint32_t j = 0; j < count; j++) {
        VkImage image = VK_NULL_HANDLE;
        if (xuse) {
            o[j] = xuse[nd + j];
            if (xkeep)
                xkeep[nd + j] = 1;
            continue;
        }
        int slot = (r ? r->slot : 0) + (int)j;
        uint64_t h = 0;
        if (st >= 0 && st < 8 && slot >= 0) {
            if (image_kind)
                h = slot < 32 ? ex->img[st][slot] : 0;
            else
                h = slot < 160 ? ex->tex[st][slot] : 0;
        }
        if (h && !image_kind && r && r->samp_slot >= 0 && st >= 0 && st < 8)
            h |= ex->samp[st][r->samp_slot & 0x7f];
        VkDescriptorImageInfo out{};
        if (!image_kind && h && mode && !redo && r) {
            uint64_t t0 = br_on ? ticks() : 0;
            TexMemo& e = btl->td[(h * 0x9e3779b97f4a7c15ull) >> 51];
            int id = (int)(h & 0xfffff);
            uint32_t sgen = vk_sampler_gen(), gen = vk_texture_slots_gen();
            int hit = e.valid && e.h == h && e.type == r->type && e.separate == separate && e.sgen == sgen;
            if (hit && e.gen != gen) {
                uint64_t tok = vk_texture_slot_token(id);
                hit = tok && tok == e.tok;
                if (hit)
                    e.gen = gen;
            }
            if (hit && vk_tmp_memo_skip(e.image))
                hit = 0;
            if (hit) {
                uint32_t epoch = vk_texture_epoch();
                if (e.epoch != epoch) {
                    if (!use_checked() || !vk_texture_checked(id, epoch)) {
                        tex_lock_once(&locked);
                        vk_texture_by_id_locked(id, nullptr, nullptr);
                    }
                    e.epoch = epoch;
                    td_stat[1]++;
                }
                out = e.out;
                image = e.image;
                out.imageLayout = is_fbl(ex, image) ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                                    : VK_IMAGE_LAYOUT_GENERAL;
                td_stat[0]++;
                if (mode == 2) {
                    VkDescriptorImageInfo full{};
                    VkImage fi = VK_NULL_HANDLE;
                    tex_info_lookup(ex, r, h, 0, separate, &full, &fi, &locked);
                    if (full.sampler != out.sampler || full.imageView != out.imageView ||
                        full.imageLayout != out.imageLayout)
                        rt_fatal("vk_exec: texture descriptor memo of handle %#llx type %#x differs from a lookup",
                                 (unsigned long long)h, r->type);
                }
                if (br_on)
                    td_stat[5] += ticks() - t0;
            } else {
                // The generations are read before the lookup: a registration
                // that lands during it leaves the entry stale, not wrong.
                uint64_t tok = vk_texture_slot_token(id);
                uint32_t epoch = vk_texture_epoch();
                tex_info_lookup(ex, r, h, 0, separate, &out, &image, &locked);
                e.h = h;
                e.tok = tok;
                e.gen = gen;
                e.epoch = epoch;
                e.sgen = sgen;
                e.type = r->type;
                e.separate = (uint8_t)separate;
                e.image = image;
                e.out = out;
                e.valid = !vk_tmp_memo_skip(image);
                if (skipped && !e.valid)
                    *skipped = 1;
                td_stat[2]++;
                if (br_on)
                    td_stat[4] += ticks() - t0;
            }
        } else {
            tex_info_lookup(ex, r, h, image_kind, separate, &out, &image, &locked);
            td_stat[3]++;
            if (skipped && vk_tmp_memo_skip(image))
                *skipped = 1;
        }
        o[j].image = out;
        if (img_out)
            img_out[nd + j] = image;
        if (!image_kind)
            vk_tmp_hl_seen(image);
        vk_exec_dc_read(image);
    }
    tex_unlock_held(&locked);
    if (xkeep && !xuse)
        memset(xkeep + nd, 1, count);
    br_phase(4);
}

}   // namespace

int fill_binding(VkExec* ex, const VkPipeBinding* b, VkDescSlot* o, uint32_t nd, uint64_t xkey, uint8_t* xkeep,
                 const VkDescSlot* xuse, int need_w, VkBufferView* bv)
{
    (void)xkey;
    if (b->kind > 4)
        rt_fatal("vk: binding %u has an unknown kind %d", b->binding, b->kind);
    int st = bind_nvn_stage(b->stage);
    uint32_t count = b->count ? b->count : 1;
    clear_slots(o, count);
    if (xkeep)
        memset(xkeep + nd, 0, count);
    if (b->kind == 0 || b->kind == 4) {
        fill_banks(ex, b, o, count);
        return 0;
    }
    if (b->kind == 1) {
        limits_init();
        for (uint32_t i = 0; i < count; i++)
            o[i].buffer = xuse ? xuse[nd + i].buffer : storage_info(ex, b, st, i);
        if (xkeep)
            memset(xkeep + nd, 1, count);
        br_phase(3);
        return 0;
    }
    if (b->type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || b->type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
        if (!texel_logged.exchange(1, std::memory_order_relaxed))
            rt_log("vk: texel buffers are not replayed: binding %u of stage %d reads a zero texel view (logged once)",
                   b->binding, st);
        VkBufferView z = vk_exec_zero_view();
        for (uint32_t i = 0; i < count; i++) {
            o[i].view = z;
            if (need_w)
                bv[nd + i] = z;
        }
        br_phase(4);
        return 2;
    }
    // Textures and storage images.
    int mode = b->kind == 3 ? 0 : memo_mode();
    if (mode) {
        vk_exec_bind_thread();
        bind_state_fresh(btl);
    }
    fill_images(ex, b, o, nd, count, mode, vk_tmp_hl_redo(), xkeep, xuse);
    return 1;
}

namespace {

// The statistics lines (QELT_BIND_STATS), every 4000th graphics draw.
void stats_log(void)
{
    double d = (double)bind_stats.draws;
    rt_log("vk_exec: per draw over %llu draws: vertex %.2f bindings %.2f descriptors, fragment %.2f bindings %.2f "
           "descriptors",
           (unsigned long long)bind_stats.draws, bind_stats.bind[0] / d, bind_stats.desc[0] / d, bind_stats.bind[1] / d, bind_stats.desc[1] / d);
    rt_log("vk_exec: per draw: pushes %.3f skipped %.3f, sets written %.3f reused %.3f; same program and state as "
           "the draw before %.3f, also same buffers %.3f; descriptor builds skipped %.3f",
           bind_stats.push / d, bind_stats.push_skip / d, bind_stats.set_new / d, bind_stats.set_reuse / d, bind_stats.same_prog / d, bind_stats.same_all / d,
           bind_stats.bind_skip / d);
    rt_log("vk_exec: per draw: rebinds with new uniform block offsets only %.3f (QELT_UBO_SKIP)", bind_stats.ubo_skip / d);
    rt_log("vk_exec: per draw, builds not skipped by the first input that differed: pipeline %.3f, program %.3f, "
           "texture slots or epoch %.3f, samplers or feedback count %.3f, memory or uniform snapshot generation "
           "%.3f, feedback images, support, base instance or uniform-read addresses %.3f, bound slots %.3f, only "
           "user uniform blocks' bindings %.3f",
           bind_stats.miss[0] / d, bind_stats.miss[1] / d, bind_stats.miss[2] / d, bind_stats.miss[3] / d, bind_stats.miss[4] / d, bind_stats.miss[5] / d,
           bind_stats.miss[6] / d, bind_stats.miss[7] / d);
}

uint64_t fnv(const void* p, size_t n)
{
    const uint8_t* b = (const uint8_t*)p;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 0x100000001b3ull;
    return h;
}

// One trace line of the build (QELT_TRACE_BINDS): first_nd[i] is the first
// descriptor of binding i in d.
void trace_build(VkExec* ex, const VkPipeInfo* info, const VkDescSlot* d, const uint32_t* first_nd)
{
    char line[2048];
    int at = snprintf(line, sizeof line, "binds: op %llu prog %llu pipe %016llx rt %d:",
                      (unsigned long long)vk_exec_op_pos(), (unsigned long long)(ex->prog ? ex->prog->serial : 0),
                      (unsigned long long)fnv(&ex->pipe, sizeof ex->pipe), ex->in_pass);
    for (uint32_t i = 0; i < info->n_bindings && at < 1984; i++) {
        const VkPipeBinding* b = &info->bindings[i];
        const GfxShaderRes* r = b->res;
        const VkDescSlot& e = d[first_nd[i]];
        int st = bind_nvn_stage(b->stage);
        if (!r || st < 0 || st > 7)
            continue;
        unsigned long long range = e.buffer.range;
        int n = 0;
        if (b->kind == 0 && r->slot >= 3 && r->slot <= 20) {
            n = snprintf(line + at, sizeof line - at, " u%d.%d=%#llx+%llu", st, r->slot,
                         (unsigned long long)ex->ubo[st][r->slot - 3].addr, range);
        } else if (b->kind == 1) {
            uint32_t tn, t0 = ssbo_table(st, &tn);
            uint32_t o = 4u * r->handle;
            if (r->cbuf_slot == 0 && tn && o >= t0 && o < t0 + 16 * tn && (o - t0) % 16 == 0)
                n = snprintf(line + at, sizeof line - at, " s%d.%u=%#llx+%llu", st, (o - t0) / 16,
                             (unsigned long long)ex->ssbo[st][(o - t0) / 16].addr, range);
            else if (r->cbuf_slot >= 3 && r->cbuf_slot <= 20)
                n = snprintf(line + at, sizeof line - at, " p%d.c%d=%#llx+%llu", st, r->cbuf_slot,
                             (unsigned long long)ubo_ptr(ex, st, r), range);
            else
                n = snprintf(line + at, sizeof line - at, " s%d.?+%llu", st, range);
        } else if (b->kind == 2 && r->slot >= 0 && r->slot <= 159 && b->type != VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER) {
            n = snprintf(line + at, sizeof line - at, " t%d.%d=%#llx/%d", st, r->slot,
                         (unsigned long long)ex->tex[st][r->slot], (int)e.image.imageLayout);
        }
        if (n > 0)
            at += n;
        if (at >= (int)sizeof line)
            at = (int)sizeof line - 1;
    }
    rt_log("%s", line);
}

// Dynamic offsets of the set's UNIFORM_BUFFER_DYNAMIC descriptors (layouts
// made for the draw cache): the descriptors carry the offsets themselves.
uint32_t dynamic_count(const VkPipeInfo* info, uint32_t i0, uint32_t i1)
{
    uint32_t n = 0;
    for (uint32_t i = i0; i < i1; i++)
        if (info->bindings[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC && !info->bindings[i].row)
            n += info->bindings[i].count ? info->bindings[i].count : 1;
    return n;
}

void bind_set(VkExec* ex, VkPipelineBindPoint bp, VkPipelineLayout layout, uint32_t s, VkDescriptorSet set,
              uint32_t ndyn)
{
    static const uint32_t zeros[kMaxDescriptors] = {};
    rc_vkCmdBindDescriptorSets(ex->cb, bp, layout, s, 1, &set, ndyn, ndyn ? zeros : nullptr);
}

// Writes set (a new one) with the build's descriptors of set s: through its
// template (with_tpl; in_order: in command order through the recorder), else
// with the set's writes.
void write_set(VkExec* ex, const VkPipeInfo* info, uint32_t s, VkDescriptorSet set, const VkDescSlot* data,
               uint32_t dbytes, const VkWriteDescriptorSet* w, uint32_t nw, int in_order, int with_tpl)
{
    VkDevice dev = vk_ctx()->device;
    PFN_vkUpdateDescriptorSetWithTemplate upd = vk_pipeline_update_tpl_fn();
    if (with_tpl) {
        if (in_order)
            rec_update_tpl(upd, ex->cb, dev, set, info->tpl[s], data, dbytes);
        else
            upd(dev, set, info->tpl[s], data);
        return;
    }
    VkWriteDescriptorSet ws[kMaxBindings];
    for (uint32_t i = 0; i < nw; i++) {
        ws[i] = w[i];
        ws[i].dstSet = set;
    }
    vkUpdateDescriptorSets(dev, nw, ws, 0, nullptr);
}

// ---- The steps of bind_resources ---------------------------------------------------------------
// The sets of a pipeline: the bindings of set s are i0[s]..i1[s]
// (consecutive); which sets are written through their template; whether any
// set needs writes.
struct SetPlan {
    uint32_t nsets;
    uint32_t i0[2], i1[2];
    int use_tpl[2];
    int need_w;
    PFN_vkCmdPushDescriptorSetWithTemplateKHR push_tpl;   // the device's template push (or none)
};

// What a plan is made from: the pipeline record's set fields and the
// device (bind_made_gen) whose entry points it asked for.
struct PlanKey {
    const VkPipeInfo* info;
    const VkPipeBinding* bindings;
    uint64_t made;
    uint32_t nb, n_sets;
    int push, push1;
    VkDescriptorUpdateTemplate tpl[2];
    int bl;
};
// The thread's last plan and what it was made from.
thread_local SetPlan plan_last;
thread_local PlanKey plan_key;

// Statistics (graphics only).
void count_bindings(const VkPipeInfo* info, uint32_t nb)
{
    for (uint32_t i = 0; i < nb; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        int x = info->n_sets == 2 ? pb.set : (pb.stages & VK_SHADER_STAGE_VERTEX_BIT) ? 0 : 1;
        bind_stats.bind[x & 1]++;
        bind_stats.desc[x & 1] += pb.count ? pb.count : 1;
    }
    if (++bind_stats.draws % 4000 == 0)
        stats_log();
}

void plan_sets(const VkPipeInfo* info, uint32_t nb, SetPlan* p)
{
    // Set ranges: the bindings of set s are consecutive.
    p->nsets = info->n_sets == 2 ? 2 : 1;
    p->i0[0] = 0, p->i0[1] = nb;
    p->i1[0] = nb, p->i1[1] = nb;
    if (p->nsets == 2) {
        uint32_t k = 0;
        while (k < nb && info->bindings[k].set == 0)
            k++;
        p->i1[0] = k;
        p->i0[1] = k;
        p->i1[1] = nb;
    }
    // A set is written through its template when it has one and the
    // device function that takes it exists; any other set needs writes.
    p->use_tpl[0] = p->use_tpl[1] = 0;
    p->need_w = 0;
    p->push_tpl = vk_pipeline_push_tpl_fn();
    for (uint32_t s = 0; s < p->nsets; s++) {
        int push = s == 0 ? info->push : info->push1;
        p->use_tpl[s] =
            info->tpl[s] && (push ? p->push_tpl != nullptr : vk_pipeline_update_tpl_fn() != nullptr);
        if (p->i1[s] > p->i0[s] && !p->use_tpl[s])
            p->need_w = 1;
    }
    if (info->bl && p->need_w)
        rt_fatal("vk: QELT_BINDLESS needs descriptor update templates (a set of a bindless pipeline has none)");
    // The descriptors of all bindings fit the build's arrays (checked here,
    // before any binding is filled, so that a layout beyond them is named
    // as such whatever its descriptors hold).
    uint32_t nd = 0;
    for (uint32_t i = 0; i < nb; i++) {
        const VkPipeBinding& pb = info->bindings[i];
        nd += pb.count ? pb.count : 1;
        if (nd > kMaxDescriptors)
            rt_fatal("vk: %u descriptors exceed the replay's %d", nd, (int)kMaxDescriptors);
    }
}

// Whether binding pb's descriptors follow from its bound slots and the
// signature alone, with nothing to do when they are used again but count
// their census and report their images: uniform banks other than the
// driver-constant and push-constant banks (which have A/B and compute
// inputs of their own), the support buffer and textures (not while the
// upscaler redoes a draw). Storage buffers and images note GPU writes and
// are derived at every build; so are dynamic uniform buffers, whose offsets
// the draw cache moves out of the descriptors when it binds them.
[[gnu::always_inline]] inline int keepable(const VkPipeBinding* pb, int redo)
{
    uint32_t cnt = pb->count ? pb->count : 1;
    if (pb->type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC)
        return 0;
    switch (pb->kind) {
    case 0: {
        if (!pb->res)
            return 0;
        for (uint32_t k = 0; k < cnt; k++) {
            int bank = pb->res->slot + (int)k;
            if (bank == 0 || bank == 24)
                return 0;
        }
        return 1;
    }
    case 2: return !redo;
    case 4: return 1;
    default: return 0;
    }
}

int texel_type(VkDescriptorType t)
{
    return t == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || t == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
}

// Binding i of the last build used again: its census counted again, as a
// skipped build's is, and its textures reported as a lookup reports them.
void reuse_binding(const VkPipeBinding* pb, const BindInc& inc, uint32_t i)
{
    for (int k = 0; k < inc.ncn[i]; k++) {
        const RsCount& c = inc.cn[i][k];
        bind_census_note(c.cls, c.use, c.bytes);
        vk_mem_count(c.cls, c.use, c.bytes);
    }
    if (pb->kind != 2 || texel_type(pb->type))
        return;
    for (uint32_t d = inc.first_nd[i]; d < inc.first_nd[i + 1]; d++) {
        vk_tmp_hl_seen(inc.img[d]);
        vk_exec_dc_read(inc.img[d]);
    }
}

// The null descriptor j of binding pb (d its descriptors): fatal.
[[gnu::noinline, gnu::cold]] void null_fatal(const VkPipeBinding* pb, const VkDescSlot* d, uint32_t j)
{
    rt_fatal("vk: null descriptor: binding %u[%u] set %u kind %d type %d stage %d slot %d (%#llx %#llx "
             "%#llx)",
             pb->binding, j, pb->set, pb->kind, (int)pb->type, pb->stage, pb->res ? pb->res->slot : -1,
             (unsigned long long)d[j].w[0], (unsigned long long)d[j].w[1], (unsigned long long)d[j].w[2]);
}

// Null check of a binding just filled: every descriptor holds its handles
// (combined image samplers a view and a sampler, sampled and storage images
// a view, texel buffers a view, buffers a buffer).
[[gnu::always_inline]] inline void check_null(const VkPipeBinding* pb, const VkDescSlot* d, uint32_t cnt)
{
    const uint32_t t = (uint32_t)pb->type;
    if (pb->row || t < 1 || t > 8)
        return;
    const bool image = t <= VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, sampler = t == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    const bool texel = t == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || t == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    for (uint32_t j = 0; j < cnt; j++) {
        const bool bad = image ? !d[j].image.imageView || (sampler && !d[j].image.sampler)
                         : texel ? !d[j].view
                                 : !d[j].buffer.buffer;
        if (bad)
            null_fatal(pb, d, j);
    }
}

// Derives binding i (pb, cnt descriptors from nd) into bra: fill_bindings'
// step for one binding. With inc, the binding's census and images are noted
// there and its keep marks (keep, keepm, reusem) made again. was_kept: the
// binding's keep mark of the last build of this pipeline is set and this
// build does not redo the draw, so it is keepable (which follows from the
// binding alone, and a build started from the last one shares its bindings).
[[gnu::always_inline]] inline void derive_binding(VkExec* ex, const VkPipeBinding* pb, uint32_t i, uint32_t nd,
                                                  uint32_t cnt, int need_w, uint64_t xkey, const VkDescSlot* xkept,
                                                  DrawBRA& bra, BindInc* inc, int redo, int hl_redo, int memo,
                                                  bool was_kept = false)
{
    if (inc) {
        inc->cur = (int)i;
        inc->ncn[i] = 0;
        inc->keep[i] = (uint8_t)(was_kept || keepable(pb, redo));
        img_out = inc->img;
    }
    int kind, skipped = 0;
    if (!xkey && pb->kind == 0 && cnt == 1) {
        // A single bank, the most common binding: filled here, without
        // fill_binding's call and its other kinds. (Its buffer fills the
        // whole descriptor.)
        static_assert(sizeof(VkDescriptorBufferInfo) == sizeof(VkDescSlot), "a buffer is a whole descriptor");
        fill_banks(ex, pb, &bra.d[nd], 1);
        kind = 0;
    } else if (!xkey && (pb->kind == 2 || pb->kind == 3) && !texel_type(pb->type)) {
        // Textures and storage images, the next most common: here as well.
        VkDescSlot* o = &bra.d[nd];
        clear_slots(o, cnt);
        fill_images(ex, pb, o, nd, cnt, pb->kind == 3 ? 0 : memo, hl_redo, nullptr, nullptr, &skipped);
        kind = 1;
    } else {
        kind = fill_binding(ex, pb, &bra.d[nd], nd, xkey, xkey ? xkeep : nullptr,
                            xkey && xb_mode() == 2 ? xkept : nullptr, need_w, bra.bv);
    }
    check_null(pb, &bra.d[nd], cnt);
    if (inc) {
        inc->cur = -1;
        img_out = nullptr;
        // An image the upscaler keeps out of the texture memo is looked up
        // at every draw. (With inc there is no xkey: images came through
        // fill_images above, which says so.)
        if (kind == 1 && skipped)
            inc->keep[i] = 0;
        const uint64_t bit = 1ull << (i & 63);
        uint64_t& km = inc->keepm[i >> 6];
        uint64_t& rm = inc->reusem[i >> 6];
        km &= ~bit;
        rm &= ~bit;
        if (inc->keep[i]) {
            km |= bit;
            if (inc->ncn[i] || (pb->kind == 2 && !texel_type(pb->type)))
                rm |= bit;
        }
    }
    if (need_w) {
        VkWriteDescriptorSet& w = bra.w[i];
        w = VkWriteDescriptorSet{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = pb->binding;
        w.descriptorCount = pb->row ? 0 : cnt;
        w.descriptorType = pb->type;
        if (kind == 0)
            w.pBufferInfo = &bra.d[nd].buffer;
        else if (kind == 1)
            w.pImageInfo = &bra.d[nd].image;
        else
            w.pTexelBufferView = &bra.bv[nd];
    }
}

// derive_binding's step for binding i when fill_changed derives it again
// while its keep mark is set (it is keepable, and the build writes no sets):
// a single bank or textures here, with the marks (keepm and reusem bit in
// km, rm) made again as derive_binding makes them; any other binding
// through derive_binding.
[[gnu::always_inline]] inline void derive_kept(VkExec* ex, const VkPipeBinding* pb, uint32_t i, uint32_t nd,
                                               uint32_t cnt, DrawBRA& bra, BindInc* inc, int hl_redo, int memo,
                                               uint64_t& km, uint64_t& rm, uint64_t bit)
{
    VkDescSlot* o = &bra.d[nd];
    if (pb->kind == 0 && cnt == 1) {
        inc->cur = (int)i;
        inc->ncn[i] = 0;
        fill_banks(ex, pb, o, 1);
        check_null(pb, o, 1);
        inc->cur = -1;
        // The census may have taken the keep mark (more than two entries).
        if (!inc->keep[i])
            km &= ~bit, rm &= ~bit;
        else if (inc->ncn[i])
            rm |= bit;
        else
            rm &= ~bit;
    } else if (pb->kind == 2 && !texel_type(pb->type)) {
        inc->cur = (int)i;
        inc->ncn[i] = 0;
        img_out = inc->img;
        int skipped = 0;
        // One texture, the common binding: its count a constant.
        if (cnt == 1) {
            *o = VkDescSlot{};
            fill_images(ex, pb, o, nd, 1, memo, hl_redo, nullptr, nullptr, &skipped);
            check_null(pb, o, 1);
        } else {
            clear_slots(o, cnt);
            fill_images(ex, pb, o, nd, cnt, memo, hl_redo, nullptr, nullptr, &skipped);
            check_null(pb, o, cnt);
        }
        inc->cur = -1;
        img_out = nullptr;
        if (skipped)
            inc->keep[i] = 0;
        // A kept texture binding reports its images when used again.
        if (!inc->keep[i])
            km &= ~bit, rm &= ~bit;
        else
            rm |= bit;
    } else {
        derive_binding(ex, pb, i, nd, cnt, 0, 0, nullptr, bra, inc, 0, hl_redo, memo, true);
    }
}

// A build from the last one (fill_bindings with only, the upscaler not
// redoing the draw): inc holds the last build's descriptor positions and
// keep marks, bra.d and bra.w its descriptors and writes. The bindings whose
// bit in only is set or that may not be kept are derived again, in binding
// order with the kept ones whose reuse has work (reuse_binding); a kept
// binding without such work costs nothing. Returns the descriptor count.
uint32_t fill_changed(VkExec* ex, const VkPipeInfo* info, uint32_t nb, int need_w, DrawBRA& bra, BindInc* inc,
                      const uint64_t* only, int hl_redo, int memo)
{
    const uint32_t* first_nd = inc->first_nd;
    for (uint32_t wi = 0; wi < 2 && 64 * wi < nb; wi++) {
        const uint32_t left = nb - 64 * wi;
        const uint64_t all = left >= 64 ? ~0ull : (1ull << left) - 1;
        const uint64_t derive = (only[wi] | ~inc->keepm[wi]) & all;
        bind_stats.bind_redone += (uint64_t)__builtin_popcountll(derive);
        bind_stats.bind_kept += (uint64_t)__builtin_popcountll(all & ~derive);
        // Read before the walk: deriving a binding makes its marks again
        // (its own bits only). Kept bindings derived without set writes
        // take derive_kept.
        const uint64_t kept = inc->keepm[wi];
        const uint64_t short_step = need_w ? 0 : derive & kept;
        uint64_t walk = derive | (inc->reusem[wi] & ~derive);
        while (walk) {
            const uint32_t i = 64 * wi + (uint32_t)__builtin_ctzll(walk);
            const uint64_t bit = walk & -walk;
            walk ^= bit;
            const VkPipeBinding* pb = &info->bindings[i];
            if (short_step & bit)
                derive_kept(ex, pb, i, first_nd[i], first_nd[i + 1] - first_nd[i], bra, inc, hl_redo, memo,
                            inc->keepm[wi], inc->reusem[wi], bit);
            else if (derive & bit)
                derive_binding(ex, pb, i, first_nd[i], first_nd[i + 1] - first_nd[i], need_w, 0, nullptr, bra,
                               inc, 0, hl_redo, memo, (kept & bit) != 0);
            else
                reuse_binding(pb, *inc, i);
        }
    }
    return first_nd[nb];
}

// Fill the bindings: the descriptors into bra.d (binding i's first at
// first_nd[i], first_nd[nb] their count) and, when sets need them, the
// writes into bra.w. With inc, each binding's census and images are noted
// there and whether it may be kept; with only (a bit per binding, needs
// inc from a build of this pipeline whose bra.d and bra.w are still in
// place, first_nd being inc's), a keepable binding whose bit is clear is
// used again instead. Each binding derived is checked for null handles
// (check_null). Returns the descriptor count.
uint32_t fill_bindings(VkExec* ex, const VkPipeInfo* info, uint32_t nb, int need_w, uint64_t xkey,
                       const VkDescSlot* xkept, DrawBRA& bra, uint32_t* first_nd, BindInc* inc,
                       const uint64_t* only, int memo)
{
    uint32_t nd = 0;
    // Read once a build: the upscaler's redo and the texture memo's mode
    // (memo, the caller's) hold for all of its bindings (bind_resources
    // made the thread's binding state fresh).
    const int hl_redo = vk_tmp_hl_redo();
    int redo = inc ? hl_redo : 0;
    if (only && !redo)
        return fill_changed(ex, info, nb, need_w, bra, inc, only, hl_redo, memo);
    if (inc)
        inc->keepm[0] = inc->keepm[1] = inc->reusem[0] = inc->reusem[1] = 0;
    for (uint32_t i = 0; i < nb; i++) {
        const VkPipeBinding* pb = &info->bindings[i];
        uint32_t cnt = pb->count ? pb->count : 1;
        first_nd[i] = nd;
        // Checked by the plan as well; here again, so that a record whose
        // counts grew behind a kept plan cannot run past the arrays.
        if (nd + cnt > kMaxDescriptors)
            rt_fatal("vk: %u descriptors exceed the replay's %d", nd + cnt, (int)kMaxDescriptors);
        if (only)
            bind_stats.bind_redone++;
        derive_binding(ex, pb, i, nd, cnt, need_w, xkey, xkept, bra, inc, redo, hl_redo, memo);
        nd += cnt;
    }
    first_nd[nb] = nd;
    return nd;
}

// Check mode: the bindings a build would have kept (keep, with their bound
// slots unchanged) must hold the descriptors of the last build (DrawRS.ck).
void check_kept(const VkExec* ex, const VkPipeInfo* info, const uint8_t* keep, const uint64_t* chg,
                const DrawRS& rs, const DrawBRA& bra, const uint32_t* first_nd)
{
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        if (!keep[i] || ((chg[i >> 6] >> (i & 63)) & 1))
            continue;
        uint32_t at = 24 * first_nd[i], n = 24 * (first_nd[i + 1] - first_nd[i]);
        if (at + n > rs.ckn || memcmp(rs.ck + at, &bra.d[first_nd[i]], n))
            rt_fatal("vk_exec: descriptor build skip check: binding %u of a draw of program %llu, kept from the "
                     "last build, differs from its build",
                     info->bindings[i].binding, (unsigned long long)(ex->prog ? ex->prog->serial : 0));
    }
}

// Pushes set s of info, a push set with bindings (bind_one_set's step for
// it), unless push skipping finds the bytes of the last push: through the
// set's template when the plan has one, else with its nw writes ws.
// push_skip: the knob PUSH_SKIP as the build read it.
[[gnu::always_inline]] inline void push_set(VkExec* ex, const VkPipeInfo* info, BindTls* t, DrawB* b,
                                            const SetPlan& p, uint32_t s, const uint32_t* first_nd, uint32_t nw,
                                            const VkWriteDescriptorSet* ws, int push_skip)
{
    const int gfx = info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS;
    const VkPipelineBindPoint bp = info->bind_point;
    const uint32_t ds0 = first_nd[p.i0[s]], ndesc = first_nd[p.i1[s]] - ds0;
    const uint32_t dbytes = 24 * ndesc;
    const VkDescSlot* data = &t->bra.d[ds0];
    int skip_on = gfx && push_skip && b;
    if (skip_on && ndesc && b->ds_pushed[s] && t->ds.pn[s] == dbytes && !memcmp(t->ds.psig[s], data, dbytes)) {
        bind_stats.push_skip++;
        if (vk_guard_on())
            vk_guard_set_hit(ex->cb, (uint32_t)bp, s, VK_NULL_HANDLE);
        return;
    }
    if (p.use_tpl[s]) {
        rec_push_tpl(p.push_tpl, ex->cb, info->tpl[s], info->layout, s, data, dbytes);
        // The template's push names no bind point for the recorder to pass on.
        if (vk_guard_on())
            vk_guard_pushed(ex->cb, (uint32_t)bp, s);
    } else {
        rec_push(vk_pipeline_push_fn(), ex->cb, bp, info->layout, s, nw, ws);
    }
    bind_stats.push++;
    t->rs.cmds++;
    if (gfx && b) {
        b->ds_bound[s] = VK_NULL_HANDLE;
        b->ds_pushed[s] = skip_on && ndesc;
        if (b->ds_pushed[s]) {
            t->ds.pn[s] = dbytes;
            memcpy(t->ds.psig[s], data, dbytes);
        }
    }
}

// Binds set s of info: pushed, from the draw cache, the segment store's
// lasting set, the last set made again when its descriptors are the same,
// or a new one. order[0] is the set bound first.
void bind_one_set(VkExec* ex, const VkPipeInfo* info, BindTls* t, DrawB* b, const SetPlan& p, uint32_t s,
                  const int* order, const uint32_t* first_nd)
{
    int gfx = info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkPipelineBindPoint bp = info->bind_point;
    DrawBRA& bra = t->bra;
    VkDescriptorSetLayout sl = s == 0 ? info->set_layout : info->set_layout1;
    uint32_t ds0 = first_nd[p.i0[s]], ndesc = first_nd[p.i1[s]] - ds0;
    uint32_t dbytes = 24 * ndesc;
    const VkDescSlot* data = &bra.d[ds0];
    // The writes of the set (row bindings have none).
    VkWriteDescriptorSet ws[kMaxBindings];
    uint32_t nw = 0;
    if (p.need_w)
        for (uint32_t i = p.i0[s]; i < p.i1[s]; i++)
            if (bra.w[i].descriptorCount)
                ws[nw++] = bra.w[i];
    if (p.i1[s] == p.i0[s]) {
        // A set without bindings: an empty set keeps set 1 valid when
        // it is bound before set 0.
        if (s == 1 && order[0] == 1 && sl) {
            VkDescriptorSet set = alloc_set_kept(ex, sl);
            if (set) {
                bind_set(ex, bp, info->layout, 1, set, 0);
                if (b) {
                    b->ds_bound[1] = set;
                    b->ds_pushed[1] = 0;
                }
                t->rs.cmds++;
            }
        }
        return;
    }
    int push = s == 0 ? info->push : info->push1;
    if (!push && vk_pipeline_draw_cache()) {
        dc_bind(ex, info, s, &bra.d[ds0], ndesc, bra.w, p.i0[s], p.i1[s]);
        return;
    }
    if (push) {
        push_set(ex, info, t, b, p, s, first_nd, nw, ws, push_skip_on());
        return;
    }
    uint32_t ndyn = dynamic_count(info, p.i0[s], p.i1[s]);
    if (gfx && b && seg_capturing()) {
        // A segment capture keeps its draws past this command buffer:
        // a set holding only the support bank is the store's lasting one.
        VkDescriptorSet ks = seg_support_set(info, s, data);
        if (ks) {
            if (ks != b->ds_bound[s]) {
                bind_set(ex, bp, info->layout, s, ks, ndyn);
                b->ds_bound[s] = ks;
                b->ds_pushed[s] = 0;
                t->rs.cmds++;
            }
            return;
        }
    }
    if (!gfx || !b) {
        VkDescriptorSet set = alloc_set_for_write(ex, sl, 0);
        if (!set)
            return;
        write_set(ex, info, s, set, data, dbytes, ws, nw, 0, p.use_tpl[s]);
        bind_set(ex, bp, info->layout, s, set, ndyn);
        t->rs.cmds++;
        return;
    }
    VkDescriptorSet set = b->ds_last[s];
    if (set && b->ds_last_layout[s] == sl && t->ds.n[s] == dbytes && !memcmp(t->ds.sig[s], data, dbytes)) {
        bind_stats.set_reuse++;
    } else if ((set = set_memo_find(ex, sl, data, dbytes)) != VK_NULL_HANDLE) {
        // A set this command buffer wrote earlier with the same descriptors.
        b->ds_last[s] = set;
        b->ds_last_layout[s] = sl;
        t->ds.n[s] = dbytes;
        memcpy(t->ds.sig[s], data, dbytes);
        bind_stats.set_reuse++;
    } else {
        const int in_order = p.use_tpl[s] && rec_set_write_on();
        set = alloc_set_for_write(ex, sl, in_order);
        if (!set)
            return;
        write_set(ex, info, s, set, data, dbytes, ws, nw, in_order, p.use_tpl[s]);
        b->ds_last[s] = set;
        b->ds_last_layout[s] = sl;
        t->ds.n[s] = dbytes;
        memcpy(t->ds.sig[s], data, dbytes);
        set_memo_put(ex, sl, data, dbytes, set);
        bind_stats.set_new++;
        t->rs.cmds++;
    }
    if (set != b->ds_bound[s]) {
        bind_set(ex, bp, info->layout, s, set, ndyn);
        b->ds_bound[s] = set;
        b->ds_pushed[s] = 0;
        t->rs.cmds++;
    } else if (vk_guard_on()) {
        vk_guard_set_hit(ex->cb, (uint32_t)bp, s, set);
    }
}

}   // namespace

void bind_resources(VkExec* ex, const VkPipeInfo* info)
{
    if (!btl) [[unlikely]]
        vk_exec_bind_thread();
    BindTls* t = btl;
    DrawB* b = tls_b();
    // The knobs, read once a build.
    const VkExecKnobs& kn = vk_exec_knobs();
    if (!std::atomic_ref<int>(LIM.ready).load(std::memory_order_acquire))
        limits_init();
    bind_state_fresh(t);
    br_on = (rt_trace & RT_TRACE_DRAW) != 0;
    if (br_on)
        br_t = ticks();
    uint32_t nb = info->n_bindings;
    if (nb > kMaxBindings)
        rt_fatal("vk: %u descriptor bindings exceed the replay's %d", nb, (int)kMaxBindings);
    int gfx = info->bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS;

    if (bind_stats.on < 0)
        bind_stats.on = kn.bind_stats;
    if (bind_stats.on && gfx)
        count_bindings(info, nb);
    // The descriptor build skip (graphics without bindless rows).
    int rs_armed = gfx && !info->bl;
    RsArm arm{};
    if (rs_armed && rs_test(ex, info, &arm))
        return;
    br_phase(0);

    // The plan follows from the pipeline record's sets and the device's
    // entry points alone: made again only when they differ from the last
    // plan's (a record rewritten in place with other sets gets its own).
    // (Compared field by field with the last key; made only when it differs.)
    const PlanKey& lk = plan_key;
    if (!(lk.info == info && lk.bindings == info->bindings && lk.made == t->made_at && lk.nb == nb &&
          lk.n_sets == info->n_sets && lk.push == info->push && lk.push1 == info->push1 &&
          lk.tpl[0] == info->tpl[0] && lk.tpl[1] == info->tpl[1] && lk.bl == info->bl)) {
        plan_sets(info, nb, &plan_last);
        plan_key = PlanKey{info, info->bindings, t->made_at, nb, info->n_sets, info->push, info->push1,
                           {info->tpl[0], info->tpl[1]}, info->bl};
    }
    const SetPlan& plan = plan_last;

    // Descriptors kept across frames (QELT_BIND_XF, a measurement).
    uint64_t xkey = 0;
    const VkDescSlot* xkept = gfx && xb_mode() ? xb_begin(ex, info, &xkey) : nullptr;

    // A build of this pipeline whose inputs differ from the last build's
    // only in some bindings' bound slots re-derives those bindings alone
    // (check mode: derives all and compares the others with the last build).
    DrawBRA& bra = t->bra;
    BindInc& inc = t->inc;
    int from_last = arm.only_slots && inc.info == info && !xkey;
    int part = from_last && t->rs.on == 1;
    uint8_t kept[128];
    if (from_last && t->rs.on == 2)
        memcpy(kept, inc.keep, nb);
    inc.info = nullptr;
    BindInc* track = rs_armed && arm.armed && !xkey ? &inc : nullptr;
    // A build that may be started from keeps its descriptor positions in inc.
    uint32_t own_nd[129];
    uint32_t* first_nd = track ? inc.first_nd : own_nd;
    uint32_t nd = fill_bindings(ex, info, nb, plan.need_w, xkey, xkept, bra, first_nd, track,
                                part ? t->rs.chg : nullptr, kn.tex_memo);
    if (part)
        bind_stats.part++;
    if (from_last && t->rs.on == 2)
        check_kept(ex, info, kept, t->rs.chg, t->rs, bra, first_nd);
    if (xkey)
        xb_put(xkey, info, bra.d, nd, xkeep, xb_mode() == 1 ? xkept : nullptr);
    if (kn.draw_cache_probe)
        vk_dcache_probe(info, bra.d, nd);
    if (info->bl)
        vk_exec_bl_rows(ex, info, bra.d);
    br_phase(5);
    if (kn.trace_binds)
        trace_build(ex, info, bra.d, first_nd);

    // Layout (graphics): a new layout forgets what is bound.
    int order[2] = {0, 1};
    if (gfx && b) {
        if (b->ds_layout != info->layout) {
            b->ds_layout = info->layout;
            b->ds_bound[0] = b->ds_bound[1] = VK_NULL_HANDLE;
            b->ds_pushed[0] = b->ds_pushed[1] = 0;
            if (plan.nsets == 2 && !vk_ctx()->validation)
                order[0] = 1, order[1] = 0;
        }
    }
    for (uint32_t oi = 0; oi < plan.nsets; oi++) {
        const uint32_t s = (uint32_t)order[oi];
        // A push set written through its template, the common case: here,
        // without bind_one_set's call and its set writes.
        if ((s == 0 ? info->push : info->push1) && plan.use_tpl[s] && plan.i1[s] > plan.i0[s])
            push_set(ex, info, t, b, plan, s, first_nd, 0, nullptr, kn.push_skip);
        else
            bind_one_set(ex, info, t, b, plan, s, order, first_nd);
    }
    if (rs_armed)
        rs_keep(ex, info, bra.d, nd, arm);
    if (track)
        inc.info = info;
    br_phase(6);
    ex->recorded++;
}

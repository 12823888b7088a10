// Texture records and their two indexes: by key (which owns the records) and
// by storage address (the newest record first, older ones chained), the
// lookup-or-create of a texture, release and revival, GPU writes, host
// rewrites, ranges going away and teardown. Everything here runs under the
// texture lock (vk_tex_slots.cpp).
#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"

namespace {

// The third field is the key size in bytes: 64 for a whole TexKey, 8 for an address. by_key holds
// one record per key, while by_addr holds just the head of a chain linked through next_at.
// tex_index and tex_unindex keep the two in step.
nvn_hmap by_key = {nullptr, nullptr, 64, 0, 0, "texture record"};
nvn_hmap by_addr = {nullptr, nullptr, 8, 0, 0, "texture address"};
// Change counters by hashed address. Two addresses can share a slot, so a bump may also look like
// a change at an unrelated address, but a change is never missed.
uint32_t agen[4096];
// Starts at 1 and skips 0, because a record's stamp of 0 means "not yet" (vk_texture_capture_state
// tests checked that way).
uint32_t submit_epoch = 1;
std::atomic<int> alias_logged{0};
int new_log = -1;   // new textures still to log; -1: QELT_TEX_NEW_LOG not taken yet
uint64_t n_alias_copied, n_alias_upload, n_alias_uninit;
std::atomic<int> n_drop_log{0};
std::atomic<int> n_rewrote_log{0};

int alias_on(void)
{
    int on = vk_tex_knobs().tex_alias;
    if (!alias_logged.exchange(1))
        rt_log("vk: texture aliases: %s", on ? "a new image takes the live image's content"
                                             : "a new image starts empty");
    return on;
}

int is_depth_row(const Tex* e) { return e->f.depth || e->f.stencil; }

// Whether live record o may give its content to the new record e.
int alias_ok(const Tex* e, const Tex* o)
{
    // alias_copy goes through a buffer with the colour aspect alone, and Vulkan does not allow
    // image-to-buffer copies of multisampled images.
    if (is_depth_row(e) || is_depth_row(o) || e->pub.samples >= 2 || o->pub.samples >= 2)
        return 0;
    // Level and layer counts may differ, since alias_copy takes the smaller of each; the base size
    // must match because the copy does not scale.
    if (e->pub.type != o->pub.type || e->pub.width != o->pub.width || e->pub.height != o->pub.height ||
        e->pub.depth != o->pub.depth || e->t.L.size != o->t.L.size)
        return 0;
    if (nvn_tex_is_linear(&e->t.d) != nvn_tex_is_linear(&o->t.d))
        return 0;
    uint32_t ew, eh, ow, oh;
    // The copy moves raw blocks, so both the bytes and the shape of a block must agree. An 8-byte
    // 4x4 block and an 8-byte single texel have equal eb and ob but fail on ew (4 against 1). 0
    // means the image's bytes have no known relation to the format.
    uint32_t eb = img_block(e, &ew, &eh), ob = img_block(o, &ow, &oh);
    if (!eb || eb != ob || ew != ow || eh != oh)
        return 0;
    // Only GPU content that the storage does not hold stands for the texture.
    return o->pub.gpu_owned && (!o->pub.mirrored || o->gpu_dirty);
}

// Copies live image o into the new image e through a buffer, inside the
// submission being replayed; 0 when nothing was copied (the inline recording
// is ended either way).
int alias_copy(Tex* e, const Tex* o, VkCommandBuffer cb, int reopen)
{
    // With different numbers of dropped levels, the same level index would stand for different
    // levels of the two textures.
    if (e->pub.drop != o->pub.drop) {
        if (n_drop_log.fetch_add(1) < 8)
            rt_log("vk: alias copy %#llx: levels dropped %u and %u differ: not copied",
                   (unsigned long long)e->key.addr, e->pub.drop, o->pub.drop);
        vk_tex_hooks().exec.inline_end(reopen);
        return 0;
    }
    uint32_t levels = e->pub.levels < o->pub.levels ? e->pub.levels : o->pub.levels;
    uint32_t layers = e->pub.layers < o->pub.layers ? e->pub.layers : o->pub.layers;
    // One region per level and layer. The zeroed fields matter: a bufferRowLength and
    // bufferImageHeight of 0 mean tightly packed rows, which is what the size computed below
    // assumes.
    VkBufferImageCopy* r = (VkBufferImageCopy*)calloc((size_t)levels * layers, sizeof *r);
    if (!r)
        rt_fatal("vk: out of memory for an alias copy");
    uint32_t bw, bh;
    uint64_t bpb = img_block(e, &bw, &bh), total = 0;
    uint32_t n = 0;
    for (uint32_t l = 0; l < levels; l++)
        for (uint32_t a = 0; a < layers; a++, n++) {
            uint32_t w = e->pub.width >> l ? e->pub.width >> l : 1, h = e->pub.height >> l ? e->pub.height >> l : 1,
                     d = e->pub.depth >> l ? e->pub.depth >> l : 1;
            r[n].bufferOffset = total;
            r[n].imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
            r[n].imageSubresource.mipLevel = l;
            r[n].imageSubresource.baseArrayLayer = a;
            r[n].imageSubresource.layerCount = 1;
            r[n].imageExtent = {w, h, d};
            // Partial blocks count as whole ones: a 10x6 level in 4x4 blocks of 16 bytes takes 3 *
            // 2 * 16 = 96 bytes. The sum is then rounded up to 16, so 100 bytes advance the offset
            // by 112, and each region starts at a multiple of block sizes 1, 2, 4, 8 and 16.
            uint64_t bytes = (uint64_t)((w + bw - 1) / bw) * bpb * d * ((h + bh - 1) / bh);
            total += (bytes + 15) & ~15ull;
        }
    VkBuffer buf = vk_tex_hooks().exec.inline_buffer(total);
    if (!buf) {
        free(r);
        vk_tex_hooks().exec.inline_end(reopen);
        return 0;
    }
    const VkAccessFlags2 mem_rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // Waits for everything recorded before, so that the last render into o is finished and visible
    // to the copy.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_READ_BIT);
    rc_vkCmdCopyImageToBuffer(cb, o->pub.image, VK_IMAGE_LAYOUT_GENERAL, buf, n, r);
    // The second copy reads what the first one wrote into the buffer; without this barrier it
    // could read the buffer too early.
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    mb.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // e is new, so discarding its old content loses nothing. The transition covers all levels and
    // layers, the ones that the copy does not reach included, so the whole image ends up in the
    // general layout.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = e->pub.image;
    ib.subresourceRange.aspectMask = e->pub.aspect;
    ib.subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
    ib.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);
    rc_vkCmdCopyBufferToImage(cb, buf, e->pub.image, VK_IMAGE_LAYOUT_GENERAL, n, r);
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, mem_rw);
    vk_tex_hooks().exec.inline_end(reopen);
    free(r);
    n_alias_copied++;
    // The image now holds content that came from the GPU and not from storage. Taking the current
    // write generation as the base makes only later storage writes count as changes, and uploaded
    // keeps the record from looking as if it never had content.
    if (e->pub.mirrored) {
        uint64_t now = 0;
        vk_mem_changed(e->key.addr, e->t.L.size, 0, &now);
        e->wgen = now;
        e->uploaded = 1;
        e->pub.gpu_owned = 1;
    }
    return 1;
}

}  // namespace

// The released records in order of release, oldest at the head. rel_append and rel_unlink keep
// rel_bytes_total; nreleased and the record's released flag are changed by their callers, and all
// of them must move together.
Tex *rel_head, *rel_tail;
uint64_t nreleased, rel_bytes_total;

uint32_t tex_submit_epoch(void) { return std::atomic_ref(submit_epoch).load(std::memory_order_relaxed); }
void tex_epoch_advance(void)
{
    uint32_t e = submit_epoch + 1;
    // After 0xffffffff the sum wraps to 0, and 1 is stored instead.
    std::atomic_ref(submit_epoch).store(e ? e : 1, std::memory_order_relaxed);
}
uint32_t vk_texture_epoch(void) { return tex_submit_epoch(); }
std::atomic<uint32_t> vk_tex_slots_gen_v{1};
void tex_slots_gen_bump(void) { vk_tex_slots_gen_v.fetch_add(1); }

// The caller owns the counter, so each kind of message has its own limit: the 16th call still
// logs, the 17th does not. Text beyond 511 characters is cut.
void log_limited(std::atomic<int>* n, const char* fmt, ...)
{
    if (n->fetch_add(1) + 1 > 16)
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    rt_log("vk: %s", buf);
}

void make_key(const tex_t* t, TexKey* k)
{
    // Keys are compared as raw bytes, so padding must be zero too, or equal textures could miss
    // each other's record.
    memset(k, 0, sizeof *k);
    k->addr = (uint64_t)(uintptr_t)t->mem;
    memcpy(&k->d, &t->d, sizeof k->d);
    k->has_layout = t->has_layout;
    memcpy(k->layout, t->layout, sizeof k->layout);
    // The 8-bit sRGB formats share the record of their linear twin; the slot's
    // view picks the sRGB format.
    switch (k->d.format) {
    case 55: k->d.format = 109; break;
    case 56: k->d.format = 37; break;
    case 155: k->d.format = 153; break;
    case 156: k->d.format = 154; break;
    default: break;
    }
    // Textures that differ only in bits 2, 3, 7 and 10 of the flags share a record. The caller's
    // unchanged description is kept in the record's t.
    k->d.flags &= ~0x48c;
}

// Compares two keys but ignores bits 8 to 19 of the word at byte 44. Words 0x00012305 and
// 0x00045605 differ by 0x00057500, which the mask reduces to 0, so they match. The offsets 44, 48
// and 64 follow the layout of TexKey and must change with it.
int same_but_swizzle(const TexKey* a, const TexKey* b)
{
    const uint8_t* x = (const uint8_t*)a;
    const uint8_t* y = (const uint8_t*)b;
    if (memcmp(x, y, 44) || memcmp(x + 48, y + 48, 16))
        return 0;
    uint32_t wa, wb;
    memcpy(&wa, x + 44, 4);
    memcpy(&wb, y + 44, 4);
    return ((wa ^ wb) & 0xfff000ffu) == 0;
}

// Decides whether a texture's content is also kept in its storage. Addresses 0x8000000000 to
// 0x8fffffffff and null never are; a texture with an explicit layout is, even without a pool; the
// rest need a pool with one of the 0x6 flags and must pass each exclusion.
int tex_mirrored(const tex_t* t)
{
    uint64_t a = (uint64_t)(uintptr_t)t->mem;
    if (!a || (a >> 36) == 8)
        return 0;
    if (t->has_layout)
        return 1;
    return t->pool && (t->pool->flags & 0x6) && !(t->d.flags & 0x589) && t->d.samples < 2 && t->d.target != 10 &&
           !(t->d.format >= 49 && t->d.format <= 54);
}

// The shift by 52 keeps the top 12 bits of the product, so the result is 0 to 4095, the size of
// agen. The multiplication spreads aligned addresses, whose low bits are alike.
uint32_t agen_idx(uint64_t addr) { return (uint32_t)((addr * 0x9e3779b97f4a7c15ull) >> 52); }
uint32_t tex_agen(uint32_t idx) { return std::atomic_ref(agen[idx & 4095]).load(std::memory_order_relaxed); }
void tex_gen_bump(uint64_t addr)
{
    std::atomic_ref(agen[agen_idx(addr)]).fetch_add(1, std::memory_order_relaxed);
    tex_slots_gen_bump();
}

Tex* tex_by_key(const TexKey* k) { return (Tex*)nvn_hm_get(&by_key, k); }
Tex* entries_at(uint64_t addr) { return (Tex*)nvn_hm_get(&by_addr, &addr); }
uint32_t tex_count(void) { return by_key.n; }
// Walks the table in place, so fn must not add or remove records; all_records makes a copy for
// walks that destroy.
void tex_for_each(void (*fn)(Tex* e, void* arg), void* arg)
{
    for (uint32_t i = 0; i < by_key.cap; i++)
        if (by_key.vals[i])
            fn((Tex*)by_key.vals[i], arg);
}

// Returns the bytes per block of the Vulkan image, which can differ from the texture's own format,
// and sets the block's size in texels. 0 means that the image uses a substitute format with no
// byte-for-byte relation, which rules out an alias copy.
uint32_t img_block(const Tex* e, uint32_t* bw, uint32_t* bh)
{
    if (e->f.astc_bc7 == 1 || e->f.astc_bc7 == 2) {
        *bw = *bh = 4;
        return e->f.astc_bc7 == 1 ? 16 : 8;
    }
    *bw = *bh = 1;
    if (e->f.astc_bw)
        return 4;
    int w = 1, h = 1;
    int bpb = nvn_fmt_bpb(e->t.d.format, &w, &h);
    // Three-channel texels are stored with a fourth channel: 12 bytes become 12 / 3 * 4 = 16.
    if (e->f.expand_rgb)
        return (uint32_t)bpb / 3 * 4;
    if (e->f.vk != e->f.ideal)
        return 0;
    *bw = (uint32_t)w;
    *bh = (uint32_t)h;
    return (uint32_t)bpb;
}

void rel_append(Tex* e)
{
    e->rel_prev = rel_tail;
    e->rel_next = nullptr;
    if (rel_tail)
        rel_tail->rel_next = e;
    else
        rel_head = e;
    rel_tail = e;
    rel_bytes_total += e->rel_bytes;
}

// Only for a record that is in the list: the byte total goes down in any case. rel_bytes must
// still have the value it had in rel_append, or the total drifts.
void rel_unlink(Tex* e)
{
    if (e->rel_prev)
        e->rel_prev->rel_next = e->rel_next;
    else if (rel_head == e)
        rel_head = e->rel_next;
    if (e->rel_next)
        e->rel_next->rel_prev = e->rel_prev;
    else if (rel_tail == e)
        rel_tail = e->rel_prev;
    e->rel_prev = e->rel_next = nullptr;
    rel_bytes_total -= e->rel_bytes;
}

void tex_unindex(Tex* e)
{
    // The key may belong to another record by now, and that one must stay.
    if (nvn_hm_get(&by_key, &e->key) == e)
        nvn_hm_del(&by_key, &e->key);
    uint64_t a = e->key.addr;
    Tex* head = (Tex*)nvn_hm_get(&by_addr, &a);
    if (head == e) {
        // The next older record becomes the head, so the others at this address stay reachable.
        if (e->next_at)
            nvn_hm_put(&by_addr, &a, e->next_at);
        else
            nvn_hm_del(&by_addr, &a);
    } else {
        for (Tex* p = head; p; p = p->next_at)
            if (p->next_at == e) {
                p->next_at = e->next_at;
                break;
            }
    }
    e->next_at = nullptr;
    if (e->released) {
        rel_unlink(e);
        nreleased--;
        e->released = 0;
    }
    tex_gen_bump(a);
}

// Finds, revives or creates the record of t. The caller holds the texture lock exclusively, since
// this changes both indexes and the released list. Null when create_tex fails, with the other
// records at the address left as they were.
Tex* entry_of(const tex_t* t)
{
    TexKey k;
    make_key(t, &k);
    Tex* e = (Tex*)nvn_hm_get(&by_key, &k);
    if (e) {
        // Used again before it was swept: the record leaves the released list and keeps its image.
        if (e->released) {
            e->released = 0;
            nreleased--;
            rel_unlink(e);
            tex_gen_bump(k.addr);
        }
        // Descriptions that differ in their sRGB format or in the flags cleared by make_key reach
        // the same record, so the latest one is kept; the shared-lock paths compare against it.
        e->t = *t;
        if (e->pf)
            tex_pf_first_use(e, e->n_up);
        return e;
    }
    int alias = alias_on();
    int timed = tex_timing_now();
    uint64_t t0 = timed ? plat_now_ns() : 0;
    e = create_tex(t, &k, alias);
    if (timed)
        tex_tt_add(0, (int64_t)(plat_now_ns() - t0));
    if (!e)
        return nullptr;

    int replaced = 0, live = 0;
    Tex* cand = nullptr;
    // next is read first because o may be destroyed or retired in the loop. The new record is not
    // indexed yet, so the walk meets only older ones.
    for (Tex *o = entries_at(k.addr), *next; o; o = next) {
        next = o->next_at;
        if (o->released) {
            // A GPU render its storage never got waits for its write-back.
            if (o->pub.mirrored && o->gpu_dirty && o->listed)
                tex_retire(o);
            else
                destroy_idle(o);
            replaced++;
            continue;
        }
        live++;
        if (!alias)
            continue;
        // The chain runs from newest to oldest, so the newest suitable record wins, unless an
        // older one matches in all but the swizzle and the current choice does not. With A (other
        // format) before B (swizzle only), B is taken.
        if (!cand || (same_but_swizzle(&o->key, &k) && !same_but_swizzle(&cand->key, &k)))
            if (alias_ok(e, o))
                cand = o;
    }
    perf_count(PERF_TEX_CREATED);
    if (live)
        perf_count(PERF_TEX_ALIAS);
    // Taken once and then counted down, so a later vk_tex_knobs_read does not restart the log.
    if (new_log < 0)
        new_log = vk_tex_knobs().tex_new_log;
    if (new_log > 0) {
        new_log--;
        rt_log("vk: new texture %#llx %ux%ux%u fmt %#x target %d levels %u flags %#x frame %llu: replaces %d "
               "released, beside %d live",
               (unsigned long long)k.addr, t->d.width, t->d.height, t->d.depth, (unsigned)t->d.format, t->d.target,
               t->d.levels, (unsigned)t->d.flags, (unsigned long long)gfx_counters.frames.load() + 1, replaced, live);
    }
    int copied = 0;
    if (alias && cand) {
        int reopen = 0;
        if (VkCommandBuffer icb = vk_tex_hooks().exec.inline_begin(&reopen))
            copied = alias_copy(e, cand, icb, reopen);
    }
    // Reached when there was no candidate, no inline recording or no copy. With aliases on, the
    // new image gets its first content either from alias_copy or from init_image here.
    if (alias && !copied) {
        VkCommandBuffer cb = vk_upload_begin();
        init_image(e, cb);
        vk_upload_end();
        if (live) {
            if (e->pub.mirrored)
                n_alias_upload++;
            else
                n_alias_uninit++;
        }
    }
    // Indexed last, so that other lookups find the record only with its image set up.
    tex_index(e);
    return e;
}

// Puts e in front of the chain at its address. The old head must be read before the put replaces
// it.
void tex_index(Tex* e)
{
    e->next_at = entries_at(e->key.addr);
    nvn_hm_put(&by_addr, &e->key.addr, e);
    nvn_hm_put(&by_key, &e->key, e);
    tex_gen_bump(e->key.addr);
}

// Tries a shared-lock path first and falls back to the exclusive one. The short path serves only
// records that need no change: not prefetched, not released, with no storage to check for newer
// content, and with an identical description.
const VkTexImage* vk_texture_get(const tex_t* t)
{
    if (!t || !t->mem)
        return nullptr;
    TexKey k;
    make_key(t, &k);
    tex_lock_shared();
    Tex* e = (Tex*)nvn_hm_get(&by_key, &k);
    if (e && !e->pf && !e->released && !(e->pub.mirrored && !e->pub.gpu_owned) && !memcmp(&e->t, t, sizeof *t) &&
        !vk_guard_on()) {
        uint32_t ep = tex_submit_epoch();
        // Other threads may be here under the shared lock too, hence the atomic store; skipping an
        // equal value avoids needless writes to a shared cache line.
        if (e->seen != ep)
            std::atomic_ref(e->seen).store(ep, std::memory_order_relaxed);
        tex_unlock_shared();
        return &e->pub;
    }
    tex_unlock_shared();
    tex_lock_excl();
    // The record may have changed or gone between the two locks, so the lookup is done again from
    // the key.
    e = entry_of(t);
    if (e) {
        make_fresh(e);
        e->seen = tex_submit_epoch();
        tex_guard_note(e);
    }
    tex_unlock_excl();
    return e ? &e->pub : nullptr;
}

void tex_guard_note(Tex* e)
{
    if (!vk_guard_on())
        return;
    vk_guard_note(&e->use);
    if (vk_guard_test() == 2)
        vk_guard_test_free(std::atomic_ref(e->use).load(std::memory_order_relaxed));
}

// Destroys nothing by itself: the record joins the tail of the released list, from where entry_of
// can revive it until it is swept. A second release of the same texture does nothing.
void vk_texture_release(const tex_t* t)
{
    if (!t || !t->mem)
        return;
    TexKey k;
    make_key(t, &k);
    tex_lock_excl();
    Tex* e = (Tex*)nvn_hm_get(&by_key, &k);
    if (e && !e->released) {
        e->released = 1;
        nreleased++;
        rel_append(e);
        tex_gen_bump(k.addr);
        sweep_released();
    }
    tex_unlock_excl();
}

// Marks the image as the newest content of the texture, under the exclusive lock.
void gpu_written_locked(Tex* e)
{
    // A texture-store read still filling the image's staging is finished
    // before the GPU writes over the image, and one that failed is repaired.
    if (e->texpre_ticket)
        vk_texpre_reads_wait();
    // The GPU may write only part of the image, so the rest must hold the storage's content first.
    make_fresh(e);
    if (e->texpre_ticket) {
        vk_texpre_reads_wait();
        if (vk_texpre_failed(e->texpre_ticket))
            upload_again(e);
    }
    e->texpre_ticket = 0;
    e->pub.gpu_owned = 1;
    uint64_t f = vk_tex_hooks().exec.recording_fence();
    // The fence only goes up: it stands for the last submission that writes the image.
    if (e->wr_fence.load() < f)
        e->wr_fence.store(f);
    if (!e->pub.mirrored)
        return;
    e->gpu_dirty = 1;
    uint64_t gen = 0;
    storage_rewritten(e, 0, &gen);
    e->gpu_gen = gen;
    gpu_base_note(e);
    static uint64_t gpu_writes;
    // Numbers the GPU writes of mirrored textures from 1 upwards, so that two records can be
    // ordered by their last write.
    e->gpu_seq = ++gpu_writes;
    e->gpu_fence = f;
    if (e->t.L.size <= 65536 || nvn_tex_is_linear(&e->t.d))
        small_pending.store(1);
    own_add(e);
}

namespace {
thread_local VkTexNotes* tl_notes;

// 1 when l takes t (already listed, or appended).
int notes_take(VkTexNotes* l, const tex_t* t)
{
    // Entries are compared and kept as pointers, so each tex_t must stay valid until the list's
    // owner has gone through it. A full list returns 0, and the caller then stamps the record at
    // once.
    for (int i = 0; i < l->n; i++)
        if (l->t[i] == t)
            return 1;
    if (l->n == VkTexNotes::CAP)
        return 0;
    l->t[l->n++] = t;
    return 1;
}
}  // namespace

// The list belongs to the calling thread; null ends the noting.
void vk_texture_gpu_notes(VkTexNotes* l) { tl_notes = l; }

void vk_texture_gpu_written(const tex_t* t)
{
    if (!t || !t->mem)
        return;
    vk_tex_hooks().exec.frame_written(t);
    TexKey k;
    make_key(t, &k);
    tex_lock_shared();
    Tex* e = (Tex*)nvn_hm_get(&by_key, &k);
    // Any record that needs more than a stamp goes on to the exclusive path: missing, prefetched,
    // released, not yet GPU-owned, or with a texture-store read pending.
    if (e && !e->pf && !e->released && !e->texpre_ticket && e->pub.gpu_owned && !memcmp(&e->t, t, sizeof *t)) {
        uint64_t f = vk_tex_hooks().exec.recording_fence();
        if (!e->pub.mirrored) {
            uint64_t cur = e->wr_fence.load();
            // Raises the fence to at least f without the exclusive lock. A failed exchange reloads
            // cur, so the loop also ends when another thread has stored f or a later fence.
            while (cur < f && !e->wr_fence.compare_exchange_weak(cur, f)) {
            }
            tex_unlock_shared();
            return;
        }
        // Noted for this submission already: the stamps are made again once,
        // by the list's owner, after the submission's last write.
        VkTexNotes* l = tl_notes;
        // Noting is enough only when a full pass of gpu_written_locked has already stamped this
        // record for the same fence; the first write of a submission therefore goes the long way.
        if (l && l->fence && e->gpu_dirty && e->gpu_fence == l->fence && notes_take(l, t)) {
            tex_unlock_shared();
            return;
        }
    }
    tex_unlock_shared();
    tex_lock_excl();
    e = entry_of(t);
    if (e)
        gpu_written_locked(e);
    tex_unlock_excl();
}

void vk_texture_host_rewrote(uint64_t addr)
{
    tex_lock_excl();
    for (Tex* e = entries_at(addr); e; e = e->next_at) {
        if (e->released || !e->pub.mirrored || !e->pub.gpu_owned)
            continue;
        // With the ownership gone, the next vk_texture_get leaves its shared path and calls
        // make_fresh. Clearing gpu_dirty gives up the render that had not reached the storage.
        e->pub.gpu_owned = 0;
        e->gpu_dirty = 0;
        if (n_rewrote_log.fetch_add(1) < 16)
            rt_log("vk: texture at %#llx (%ux%u fmt %#x flags %#x) takes its storage again over its GPU render",
                   (unsigned long long)addr, e->t.d.width, e->t.d.height, (unsigned)e->t.d.format,
                   (unsigned)e->t.d.flags);
    }
    tex_unlock_excl();
}

// Every record, the retired ones included, copied out so that destroying
// them leaves the walk intact.
static Tex** all_records(uint32_t* n)
{
    *n = 0;
    // The extra element keeps the size above 0 when there are no records, so a null result can
    // only mean that memory ran out.
    Tex** v = (Tex**)malloc(sizeof(Tex*) * (by_key.n + (uint32_t)tex_retired_n + 1));
    if (!v)
        rt_fatal("vk: out of memory for a texture list");
    for (uint32_t i = 0; i < by_key.cap; i++)
        if (by_key.vals[i])
            v[(*n)++] = (Tex*)by_key.vals[i];
    for (int i = 0; i < tex_retired_n; i++)
        v[(*n)++] = tex_retired_v[i];
    return v;
}

void vk_texture_range_gone(uint64_t lo, uint64_t size, VmaAllocation alloc)
{
    tex_lock_excl();
    uint32_t n;
    Tex** v = all_records(&n);
    for (uint32_t i = 0; i < n; i++) {
        Tex* e = v[i];
        // The subtraction avoids an overflow of lo + size. With lo 0x1000 and size 0x1000, a
        // texture at 0x1fff is in the range and one at 0x2000 is not. A record bound to alloc goes
        // whatever its address.
        if ((e->key.addr >= lo && e->key.addr - lo < size) || (alloc && e->bound_to == alloc))
            destroy_idle(e);
    }
    free(v);
    tex_unlock_excl();
}

// Returns bits: 1 for content owned by the GPU, 2 for a record checked within the last recent
// epochs, 4 for a sparse one; 0 also when there is no usable record. A GPU-owned sparse texture
// not checked lately gives 5.
int vk_texture_capture_state(const tex_t* t, uint32_t recent)
{
    if (!t || !t->mem)
        return 0;
    TexKey k;
    make_key(t, &k);
    tex_lock_shared();
    Tex* e = (Tex*)nvn_hm_get(&by_key, &k);
    int r = 0;
    if (e && !e->released && e->pub.image) {
        r = e->pub.gpu_owned ? 1 : 0;
        if (e->sparse)
            r |= 4;
        // With epoch 12, checked 10 and recent 2, the difference of 2 still counts as recent.
        if (e->checked && tex_submit_epoch() - e->checked <= recent)
            r |= 2;
    }
    tex_unlock_shared();
    return r;
}

void vk_texture_shutdown(void)
{
    // The prefetch thread makes records on this device: it ends first.
    tex_pf_shutdown();
    tex_lock_excl();
    uint32_t n;
    Tex** v = all_records(&n);
    for (uint32_t i = 0; i < n; i++)
        destroy_tex(v[i]);
    free(v);
    free(by_key.keys);
    free(by_key.vals);
    free(by_addr.keys);
    free(by_addr.vals);
    // Leaves both indexes empty and usable, so that records can be made again after a shutdown.
    nvn_hm_init(&by_key, 64, "texture record");
    nvn_hm_init(&by_addr, 8, "texture address");
    rel_head = rel_tail = nullptr;
    nreleased = rel_bytes_total = 0;
    tex_slots_shutdown();
    tex_unlock_excl();
}

void vk_texture_debug(const VkTexImage* img, uint32_t* uploads, int* last_ch, int* pages)
{
    *uploads = 0;
    *last_ch = -1;
    *pages = 0;
    if (!img)
        return;
    tex_lock_shared();
    const Tex* e = (const Tex*)img;  // the public view is the record's first member
    *uploads = e->n_up;
    *last_ch = e->last_ch;
    // Counts the changes since the record's last base generation. now is dropped and wgen stays as
    // it is, so asking does not hide a change from the next upload.
    if (e->pub.mirrored && e->uploaded) {
        uint64_t now = 0;
        *pages = vk_mem_changed(e->key.addr, e->t.L.size, e->wgen, &now);
    }
    tex_unlock_shared();
}


// What the texture records report about themselves: the census of the VRAM
// report, the device-memory blocks of the memory-priority pass, the per-frame
// timing table (the TEX_TIMING knob), the duplicate census of texture storage
// (QELT_TEX_DUP) and the control command "tex". None of it changes a texture.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include <xxhash.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"

// Gathers figures about textures and gives them out as log lines or filled tables. The census,
// memory-block and address reports take the exclusive texture lock and run a callback over the
// records with tex_for_each; the callback reduces a record to plain values for a helper that works
// on a table passed in. Timing instead builds up in relaxed atomics, which the frame report
// drains. The duplicate census keeps its own table under dup_lock. The timing switch is set once
// by tex_init, which the registration note and the frame report call first.
int tex_ready;
int tex_tt_on;
std::atomic<uint64_t> tex_n_first_uploads{0}, tex_n_reuploads{0};

namespace {

// Running sums since the last drain. Most entries are nanoseconds, but 10, 11, 16 and 17 are plain
// counts, as the frame log prints them.
std::atomic<int64_t> tex_tt[TEX_TT_N];
std::atomic<int64_t> tex_lead_n[6], tex_lead_bytes[6];
// Registration times by id, 8 MiB in all. Allocated by the first note taken while timing is on, so
// readers must handle null.
std::atomic<uint64_t*> tex_reg_ns{nullptr};
constexpr uint32_t kRegIds = 0x100000;

std::once_flag init_once;

// Working table of vk_texture_mem_blocks, guarded by the texture lock. Its arrays are kept between
// calls to save reallocating.
TexBlockTab blocks;

// Guards dups, including the lazy allocation of its slots.
std::mutex dup_lock;
TexDupCensus dups;
std::atomic<int> dup_logged{0};

constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

uint32_t block_slot(VkDeviceMemory mem, uint32_t cap)
{
    // Multiplying by an odd number keeps the trailing zero bits of an aligned handle, so the slot
    // comes from the upper half of the product. The mask needs cap to be a power of two.
    uint64_t h = (uint64_t)(uintptr_t)mem * kGolden;
    return (uint32_t)(h >> 32) & (cap - 1);
}

void blocks_grow(TexBlockTab* t)
{
    // Starting at 256 and doubling keeps the capacity a power of two, as block_slot and the probe
    // masks require.
    uint32_t cap = t->n_tab ? t->n_tab * 2 : 256;
    // Zeroed memory matters: a null mem marks a free slot. The out array gets the same capacity,
    // so a listing of the whole table fits.
    VkMemBlock* tab = (VkMemBlock*)calloc(cap, sizeof *tab);
    VkMemBlock* out = (VkMemBlock*)calloc(cap, sizeof *out);
    if (!tab || !out)
        rt_fatal("vk: out of memory for the memory priority table");
    for (uint32_t i = 0; i < t->n_tab; i++) {
        if (!t->tab[i].mem)
            continue;
        // A slot depends on the capacity, so each entry is placed afresh. The keys are already
        // distinct, hence the probe looks just for a free slot.
        uint32_t s = block_slot(t->tab[i].mem, cap);
        while (tab[s].mem)
            s = (s + 1) & (cap - 1);
        tab[s] = t->tab[i];
    }
    free(t->tab);
    free(t->out);
    t->tab = tab;
    t->out = out;
    t->n_tab = cap;
}

// Reads and clears in one step, so an add from another thread lands in this frame or the next and
// is not lost.
int64_t take(std::atomic<int64_t>* v) { return v->exchange(0); }

double ms(int64_t ns) { return (double)ns / 1e6; }
double mib(int64_t b) { return (double)b / 1048576.0; }

int is_astc_nvn(int f) { return f >= 121 && f <= 148; }

// Index into cls_bytes and cls_n: 0 for BC1, 1 for BC7, 2 for BC2 to BC6H, 3 for the rest, ASTC
// and uncompressed alike.
int format_class(VkFormat f)
{
    if (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC1_RGBA_SRGB_BLOCK)
        return 0;
    if (f == VK_FORMAT_BC7_UNORM_BLOCK || f == VK_FORMAT_BC7_SRGB_BLOCK)
        return 1;
    if (f >= VK_FORMAT_BC2_UNORM_BLOCK && f <= VK_FORMAT_BC6H_SFLOAT_BLOCK)
        return 2;
    return 3;
}

const VkImageUsageFlags kAttachment = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;

// ---- the walks, texture lock held ----
struct CensusWalk {
    VkCtx* c;
    VkTexCensus* out;
};

void census_one(Tex* e, void* arg)
{
    CensusWalk* w = (CensusWalk*)arg;
    TexCensusItem it{};
    it.released = e->released;
    // A record without an allocation keeps bytes and host at 0: it is counted as a texture but
    // adds no memory.
    if (e->alloc) {
        VmaAllocationInfo ai;
        vmaGetAllocationInfo(w->c->vma, e->alloc, &ai);
        it.bytes = ai.size;
        it.host = !(w->c->mem_props.memoryTypes[ai.memoryType].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
    it.nvn_format = (int)e->t.d.format;
    it.bc_reencoded = e->f.astc_bc7 != 0;
    it.attachment = (e->pub.usage & kAttachment) != 0;
    // True for addresses 0x8000000000 to 0x8fffffffff, where the bits from 36 up equal 8.
    it.gpu_window = (e->key.addr >> 36) == 8;
    it.vk = e->pub.format;
    it.larger_side = e->t.d.width > e->t.d.height ? e->t.d.width : e->t.d.height;
    it.unseen = w->out->epoch - e->seen;
    tex_census_add(w->out, &it);
}

struct BlockWalk {
    VkCtx* c;
    uint32_t epoch, cold;
};

void block_one(Tex* e, void* arg)
{
    BlockWalk* w = (BlockWalk*)arg;
    if (!e->alloc || !e->place)
        return;
    // The extended query is needed for blockSize, the size of the whole device-memory block; the
    // plain one gives the size of this allocation.
    VmaAllocationInfo2 ai{};
    vmaGetAllocationInfo2(w->c->vma, e->alloc, &ai);
    // Hot means not released and seen fewer than cold epochs ago. With cold 10 and epoch 100, a
    // texture seen at 91 is hot and one seen at 90 is not. A cold of 0 makes nothing hot.
    int hot = !e->released && w->epoch - e->seen < w->cold;
    tex_blocks_add(&blocks, ai.allocationInfo.deviceMemory, ai.blockSize, e->place, hot);
}

struct ReportWalk {
    VkCtx* c;
    uint64_t addr;
    int listed, oversized;
};

void report_one(Tex* e, void* arg)
{
    ReportWalk* w = (ReportWalk*)arg;
    if (!e->pub.image)
        return;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(w->c->device, e->pub.image, &req);
    uint64_t storage = e->t.L.size;
    int over = 0;
    int match = tex_report_match(w->addr, e->key.addr, storage, req.size, e->pub.bound, &over);
    // Added before the match test and the listing limit, so the closing total covers each image
    // walked, listed or not.
    w->oversized += over;
    if (!match)
        return;
    // Counting goes on past 64 while printing stops, so the closing line still gives the full
    // number of matches.
    if (w->listed++ >= 64)
        return;
    uint64_t lo = 0, hi = 0;
    // Looks up the first and last byte; if either fails, both print as 0. Testing storage first
    // keeps storage - 1 from wrapping.
    if (storage && vk_mem_virt_phys(e->key.addr, &lo)) {
        if (!vk_mem_virt_phys(e->key.addr + storage - 1, &hi))
            lo = hi = 0;
    } else {
        lo = 0;
    }
    VkMemSpan sp;
    int one = storage && vk_mem_resolve(e->key.addr, storage, &sp);
    rt_log("ctl: tex %#llx fmt %#x %ux%ux%u levels %u: nvn %#llx bytes, vulkan %#llx (%s)%s%s%s%s phys %#llx..%#llx%s",
           (unsigned long long)e->key.addr, (unsigned)e->t.d.format, e->t.d.width, e->t.d.height, e->t.d.depth,
           e->t.d.levels, (unsigned long long)storage, (unsigned long long)req.size,
           e->pub.bound ? "in pool memory" : "own memory", e->pub.gpu_owned ? ", gpu" : "",
           e->pub.mirrored ? ", mirrored" : "", e->released ? ", released" : "", e->sparse ? ", sparse" : "",
           (unsigned long long)lo, (unsigned long long)hi, one ? ", one contiguous span" : ", not one span");
}

int dup_enabled(void)
{
    int on = vk_tex_knobs().tex_dup;
    if (on && !dup_logged.exchange(1))
        rt_log("vk: texture duplicate census on (QELT_TEX_DUP): each texture's storage hashed at first upload");
    return on;
}

}  // namespace

// ---- initialisation and timing ----
void tex_init(void)
{
    std::call_once(init_once, [] {
        tex_tt_on = vk_tex_knobs().tex_timing;
        // Stored after tex_tt_on with release order, so a thread that reads tex_ready as 1 with
        // acquire order also sees the switch.
        std::atomic_ref(tex_ready).store(1, std::memory_order_release);
    });
}

int tex_timing_now(void) { return tex_tt_on && rt_knob_now(tex_tt_on); }

void tex_tt_add(int entry, int64_t v)
{
    if (entry >= 0 && entry < TEX_TT_N)
        tex_tt[entry].fetch_add(v, std::memory_order_relaxed);
}

void vk_tex_reg_note(int id)
{
    tex_init();
    if (id < 0 || (uint32_t)id >= kRegIds || !tex_timing_now())
        return;
    uint64_t* t = tex_reg_ns.load(std::memory_order_acquire);
    if (!t) {
        uint64_t* n = (uint64_t*)calloc(kRegIds, sizeof *n);
        if (!n)
            return;
        // Threads may race to install the table. The loser's failed exchange puts the winner's
        // pointer in t, so it frees its own copy and goes on with the shared one.
        if (tex_reg_ns.compare_exchange_strong(t, n))
            t = n;
        else
            free(n);
    }
    std::atomic_ref(t[id]).store(plat_now_ns(), std::memory_order_relaxed);
}

int tex_lead_bucket(uint64_t ns)
{
    // Upper bounds in nanoseconds, each exclusive: 4999999 falls in bucket 0 and 17000000 in
    // bucket 2. From one second up it is bucket 5.
    static const uint64_t lim[5] = {5000000ull, 17000000ull, 50000000ull, 200000000ull, 1000000000ull};
    for (int i = 0; i < 5; i++)
        if (ns < lim[i])
            return i;
    return 5;
}

void tex_lead_note(int id, const Tex* e)
{
    // Counts first uploads of mirrored textures that are not GPU-owned, so it has to be called
    // before uploaded is set.
    if (e->uploaded || !e->pub.mirrored || e->pub.gpu_owned || id < 0 || (uint32_t)id >= kRegIds ||
        !tex_timing_now())
        return;
    uint64_t* t = tex_reg_ns.load(std::memory_order_acquire);
    if (!t)
        return;
    uint64_t reg = std::atomic_ref(t[id]).load(std::memory_order_relaxed), now = plat_now_ns();
    // A registration stamped after now was read counts as a lead of 0; the unsigned difference
    // would otherwise wrap and land in the last bucket.
    int b = tex_lead_bucket(now > reg ? now - reg : 0);
    tex_lead_n[b].fetch_add(1, std::memory_order_relaxed);
    tex_lead_bytes[b].fetch_add((int64_t)e->t.L.size, std::memory_order_relaxed);
}

void tex_timing_frame_on(uint64_t frame, int on)
{
    if (!on)
        return;
    // Everything is drained before the threshold test, so the figures of a quiet frame are dropped
    // and do not leak into the next report.
    int64_t v[TEX_TT_N], n[6], b[6];
    for (int i = 0; i < TEX_TT_N; i++)
        v[i] = take(&tex_tt[i]);
    for (int i = 0; i < 6; i++) {
        n[i] = take(&tex_lead_n[i]);
        b[i] = take(&tex_lead_bytes[i]);
    }
    // Entries 0 and 3 are the create and upload totals; frames below 5 ms together are not logged.
    if (v[0] + v[3] < 5000000)
        return;
    rt_log("vk: tex timing frame %llu: first uploads by lead since registration: <5 ms %lld (%.1f MiB), <17 %lld "
           "(%.1f), <50 %lld (%.1f), <200 %lld (%.1f), <1000 %lld (%.1f), more %lld (%.1f)",
           (unsigned long long)frame, (long long)n[0], mib(b[0]), (long long)n[1], mib(b[1]), (long long)n[2],
           mib(b[2]), (long long)n[3], mib(b[3]), (long long)n[4], mib(b[4]), (long long)n[5], mib(b[5]));
    rt_log("vk: tex timing frame %llu: create %.1f ms (alpha %.1f, image %.1f), upload %.1f ms (flush %.1f, staging "
           "%.1f, deswizzle %.1f, astc %.1f: cpu %.1f, recording %.1f [in %.1f dec %.1f enc %.1f img %.1f], %lld "
           "regions in %lld calls, %lld slices, %.2f M texels)",
           (unsigned long long)frame, ms(v[0]), ms(v[1]), ms(v[2]), ms(v[3]), ms(v[7]), ms(v[4]), ms(v[5]),
           ms(v[6]), ms(v[8]), ms(v[9]), ms(v[12]), ms(v[13]), ms(v[14]), ms(v[15]), (long long)v[10],
           (long long)v[11], (long long)v[16], (double)v[17] / 1e6);
}

void vk_tex_timing_frame(uint64_t frame)
{
    tex_init();
    tex_timing_frame_on(frame, tex_tt_on != 0);
}

// ---- statistics and census ----
void vk_texture_stats(uint64_t* images, uint64_t* uploads, uint64_t* reuploads)
{
    tex_lock_excl();
    *images = tex_count();
    *uploads = tex_n_first_uploads.load();
    *reuploads = tex_n_reuploads.load();
    tex_unlock_excl();
}

void tex_census_add(VkTexCensus* c, const TexCensusItem* it)
{
    // Comes before the released test, so host_n and host_bytes include released textures, unlike
    // the live figures below.
    if (it->host) {
        c->host_n++;
        c->host_bytes += it->bytes;
    }
    if (it->released) {
        c->released++;
        if (it->bytes) {
            c->own_released++;
            c->bytes_released += it->bytes;
        }
        return;
    }
    c->live++;
    if (it->bytes) {
        c->own_live++;
        c->bytes_live += it->bytes;
    }
    // The ASTC test comes first, so an attachment with such a format is counted as ASTC and not as
    // a target.
    if (is_astc_nvn(it->nvn_format)) {
        c->astc_bytes += it->bytes;
        if (it->bytes)
            c->astc_n++;
        if (!it->bc_reencoded)
            c->astc_rgba_bytes += it->bytes;
    } else if (it->attachment) {
        c->target_bytes += it->bytes;
        if (it->bytes)
            c->target_n++;
        if (it->gpu_window) {
            c->gpu_target_bytes += it->bytes;
            if (it->bytes)
                c->gpu_target_n++;
        }
    }
    // Classed by the Vulkan format, not the NVN one, so these figures overlap the ASTC totals
    // above and must not be added to them.
    if (it->bytes && !it->attachment) {
        int k = format_class(it->vk);
        c->cls_bytes[k] += it->bytes;
        c->cls_n[k]++;
        // A larger side of 511 gives 0, 512 gives 1, and 1024 or more gives 2.
        int s = it->larger_side < 512 ? 0 : it->larger_side < 1024 ? 1 : 2;
        c->size_bytes[s] += it->bytes;
        c->size_n[s]++;
        static const uint32_t idle[3] = {64, 512, 4096};
        // The idle figures are cumulative: a texture unseen for 600 epochs counts under both 64
        // and 512, but not under 4096.
        for (int i = 0; i < 3; i++)
            if (it->unseen > idle[i]) {
                c->idle_bytes[i] += it->bytes;
                c->idle_n[i]++;
            }
    }
    if (it->bytes > (64ull << 20))
        c->big_bytes += it->bytes;
}

void vk_texture_census(VkTexCensus* out)
{
    memset(out, 0, sizeof *out);
    tex_lock_excl();
    // Must be set before the walk, since census_one takes each texture's age from out->epoch.
    out->epoch = tex_submit_epoch();
    CensusWalk w{vk_ctx(), out};
    if (w.c)
        tex_for_each(census_one, &w);
    tex_unlock_excl();
}

// ---- memory blocks ----
void tex_blocks_clear(TexBlockTab* t)
{
    // Empties the slots but keeps the capacity for the next pass.
    if (t->tab)
        memset(t->tab, 0, sizeof *t->tab * t->n_tab);
    t->used = 0;
}

void tex_blocks_add(TexBlockTab* t, VkDeviceMemory mem, uint64_t bytes, uint8_t place, int hot)
{
    if (!mem)
        return;
    // Keeps the table at most half full, so the probe below reaches a free slot. With 256 slots,
    // the 128th block still fits and the next add doubles the table. An empty table (0 < 2) gets
    // its first arrays here.
    if (t->n_tab < 2 * t->used + 2)
        blocks_grow(t);
    uint32_t s = block_slot(mem, t->n_tab);
    while (t->tab[s].mem && t->tab[s].mem != mem)
        s = (s + 1) & (t->n_tab - 1);
    VkMemBlock* b = &t->tab[s];
    // The first texture in a block sets its size and place. Later ones can just raise hot, so one
    // hot texture makes the whole block hot.
    if (!b->mem) {
        b->mem = mem;
        b->bytes = bytes;
        b->place = place;
        b->hot = 0;
        t->used++;
    }
    if (hot)
        b->hot = 1;
}

// Packs the used slots into t->out, in slot order. The array belongs to the table and is replaced
// when it grows.
uint32_t tex_blocks_list(TexBlockTab* t)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < t->n_tab; i++)
        if (t->tab[i].mem)
            t->out[n++] = t->tab[i];
    return n;
}

void tex_blocks_free(TexBlockTab* t)
{
    free(t->tab);
    free(t->out);
    t->tab = t->out = nullptr;
    t->n_tab = t->used = 0;
}

void vk_texture_mem_blocks(VkMemBlockFn fn, void* arg, uint32_t cold_submits)
{
    tex_lock_excl();
    tex_blocks_clear(&blocks);
    BlockWalk w{vk_ctx(), tex_submit_epoch(), cold_submits};
    if (w.c)
        tex_for_each(block_one, &w);
    uint32_t n = tex_blocks_list(&blocks);
    // The callback runs with the texture lock held and gets the shared array, so it must copy what
    // it keeps. It is called even with no blocks, when the array may be null.
    fn(blocks.out, n, arg);
    tex_unlock_excl();
}

// ---- the control command ----
int tex_report_match(uint64_t addr, uint64_t rec_addr, uint64_t storage, uint64_t req, int pool_bound,
                     int* oversized)
{
    *oversized = pool_bound && req > storage;
    // Address 0 asks for the oversized images alone.
    if (!addr)
        return *oversized;
    // An oversized image reaches past its storage, so addresses in the excess match too: at 0x1000
    // with storage 0x100 and a pool-bound need of 0x180, 0x1140 matches.
    uint64_t len = *oversized ? req : storage;
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow of
    // rec_addr + len.
    return addr >= rec_addr && addr - rec_addr < len;
}

void vk_texture_report(uint64_t addr)
{
    VkCtx* c = vk_ctx();
    tex_lock_excl();
    ReportWalk w{c, addr, 0, 0};
    if (c)
        tex_for_each(report_one, &w);
    tex_unlock_excl();
    rt_log("ctl: tex %#llx: %d textures listed; %d pool-bound images larger than their storage",
           (unsigned long long)addr, w.listed, w.oversized);
}

// ---- the duplicate census ----
uint64_t tex_dup_key(uint64_t h, uint32_t nvn_format, uint32_t width, uint32_t height, uint32_t depth,
                     uint64_t size, uint32_t levels)
{
    // Format and shape go into the key, so equal bytes under different dimensions do not count as
    // duplicates. The mixing depends on order.
    const uint64_t v[4] = {nvn_format, ((uint64_t)width << 32) + height, depth, size | ((uint64_t)levels << 32)};
    for (uint64_t x : v)
        h ^= x + kGolden + (h << 6) + (h >> 2);
    // Key 0 marks a free slot in the table, so a result of 0 becomes 1.
    return h ? h : 1;
}

void tex_dup_add(TexDupCensus* c, uint64_t key, uint64_t size)
{
    c->n_tex++;
    c->all_bytes += size;
    if (c->slots) {
        // Tries at most 64 neighbouring slots, wrapping at the end. Adding never removes a key, so
        // a free slot proves the key is new. Three textures with one key give n_unique 1, n_dup 2
        // and dup_bytes of twice the size.
        for (uint32_t i = 0; i < 64; i++) {
            DupSlot* s = &c->slots[(key + i) & (TEX_DUP_SLOTS - 1)];
            if (s->key == key) {
                s->n++;
                c->n_dup++;
                c->dup_bytes += size;
                return;
            }
            if (!s->key) {
                s->key = key;
                s->n = 1;
                c->n_unique++;
                return;
            }
        }
    }
    // Reached when there is no table or all 64 slots hold other keys. Thus n_tex equals n_unique +
    // n_dup + n_full.
    c->n_full++;
}

uint32_t tex_dup_most(const TexDupCensus* c)
{
    uint32_t m = 0;
    if (c->slots)
        for (uint32_t i = 0; i < TEX_DUP_SLOTS; i++)
            if (c->slots[i].n > m)
                m = c->slots[i].n;
    return m;
}

void vk_tex_dup_note(const Tex* e)
{
    uint64_t size = e->t.L.size;
    if (!size || !e->t.mem || !dup_enabled())
        return;
    uint64_t addr = (uint64_t)(uintptr_t)e->t.mem;
    // The storage is guest memory: hash it only where the guest can read it.
    if (!mem_guest_readable(addr, size))
        return;
    // Hashing happens before the lock is taken, so a large texture does not hold up other threads.
    uint64_t h = XXH3_64bits(e->t.mem, size);
    uint64_t key = tex_dup_key(h, e->t.d.format, e->t.d.width, e->t.d.height, e->t.d.depth, size, e->t.d.levels);
    std::lock_guard<std::mutex> g(dup_lock);
    // If the allocation fails, slots stays null, tex_dup_add counts the texture as not counted,
    // and the next note tries again.
    if (!dups.slots)
        dups.slots = (DupSlot*)calloc(TEX_DUP_SLOTS, sizeof(DupSlot));
    tex_dup_add(&dups, key, size);
}

void vk_tex_dup_log(void)
{
    if (!dup_enabled())
        return;
    std::lock_guard<std::mutex> g(dup_lock);
    uint32_t most = tex_dup_most(&dups);
    rt_log("mem: texture duplicates (QELT_TEX_DUP): %llu textures, %llu MiB of storage; %llu distinct, %llu repeats "
           "of one before with %llu MiB (most copies of one: %u); %llu not counted (table full)",
           (unsigned long long)dups.n_tex, (unsigned long long)(dups.all_bytes >> 20), (unsigned long long)dups.n_unique,
           (unsigned long long)dups.n_dup, (unsigned long long)(dups.dup_bytes >> 20), most,
           (unsigned long long)dups.n_full);
}

void tex_dup_test_reset(void)
{
    std::lock_guard<std::mutex> g(dup_lock);
    // Freed before the memset clears the pointer; the next note then allocates a new table.
    free(dups.slots);
    memset(&dups, 0, sizeof dups);
    dup_logged.store(0);
}

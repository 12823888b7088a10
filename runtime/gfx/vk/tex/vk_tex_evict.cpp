// Destroying texture records safely, the released list within its count and
// byte caps, eviction of idle mirrored textures (their storage rebuilds them)
// when an image allocation fails or memory must be freed, and the VRAM
// pressure pass that evicts the oldest idle textures before the driver pages.
// Everything here runs with the texture lock held exclusively.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// Entry cap that sweep_released enforces before it looks at the byte cap.
constexpr uint64_t RELEASED_MAX = 2048;

uint64_t n_evicted, evicted_bytes, overwritten_n, overwritten_bytes;
uint64_t pr_passes, pr_textures, pr_bytes;
uint64_t cap_bytes;        // 0: not computed yet
// Values of rel_bytes_total at the last written-over search and at the last "kept" log line;
// sweep_released waits for growth past them before repeating either.
uint64_t searched_at, kept_logged_at;
uint64_t ow_searches_logged, ow_logged_gib;
int pr_mode = -1;          // the knob's mode, -1 not read yet
// Idle age in submits a texture must exceed, and the submit epoch before which no further pass
// runs.
uint32_t pr_threshold, pr_next_at;

// Size VMA reports for the allocation, 0 when there is none. It reads the record, so callers take
// it before destroying the texture.
uint64_t alloc_bytes(const Tex* e)
{
    VkCtx* c = vk_ctx();
    if (!e->alloc || !c)
        return 0;
    VmaAllocationInfo ai;
    vmaGetAllocationInfo(c->vma, e->alloc, &ai);
    return ai.size;
}

// 1 when the allocation's memory type lacks DEVICE_LOCAL (an unknown type
// counts as device-local).
int outside_vram(const Tex* e)
{
    VkCtx* c = vk_ctx();
    VmaAllocationInfo ai;
    vmaGetAllocationInfo(c->vma, e->alloc, &ai);
    if (ai.memoryType >= c->mem_props.memoryTypeCount)
        return 0;
    return !(c->mem_props.memoryTypes[ai.memoryType].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
}

// A released record the byte cap may drop: its storage rebuilds it.
int rebuildable(const Tex* e) { return e->pub.mirrored && !e->pub.gpu_owned && !e->gpu_dirty; }

// A released mirrored record the GPU wrote and nobody wrote back holds the
// only copy of its content: the caps and trim keep it (a revival finds its
// render); a new record at its address retires it (tex_retire).
int only_copy(const Tex* e) { return e->pub.mirrored && e->gpu_dirty; }

struct Collect {
    Tex** v;
    uint32_t n, max;
    uint32_t epoch;
};

// Only gathers candidates; the callers destroy them once the walk is over. Matches beyond max are
// silently left for a later walk.
void collect_idle(Tex* e, void* arg)
{
    Collect* c = (Collect*)arg;
    if (c->n < c->max && tex_idle_mirrored(e, c->epoch))
        c->v[c->n++] = e;
}

// The size is added first because destroy_idle deletes the record.
void evict(Tex* e)
{
    n_evicted++;
    evicted_bytes += alloc_bytes(e);
    destroy_idle(e);
}

// Logs at most once per call, when the count reached or passed a power of two since `before`. From
// 5 to 9 evictions, n = 8 matches and the line reports the total of 9.
void evicted_log(uint64_t before)
{
    for (uint64_t n = before + 1; n <= n_evicted; n++)
        if (!(n & (n - 1))) {
            rt_log("vk: %llu idle mirrored textures evicted for room (%.0f MiB)", (unsigned long long)n_evicted,
                   (double)evicted_bytes / (double)MiB);
            return;
        }
}

// Sums over the device-local heaps of VMA's budgets.
Heaps heaps_now(VkCtx* c)
{
    Heaps h{};
    VmaBudget b[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(c->vma, b);
    // VMA fills one budget per memory heap, and Vulkan allows at most 16 heaps, the length of b.
    uint32_t n = c->mem_props.memoryHeapCount < 16 ? c->mem_props.memoryHeapCount : 16;
    for (uint32_t i = 0; i < n; i++)
        if (c->mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
            h.blocks += b[i].statistics.blockBytes;
            h.allocs += b[i].statistics.allocationBytes;
            h.budget += b[i].budget;
            h.usage += b[i].usage;
        }
    return h;
}

// The written-over search of the released list (caller: still over cap).
void written_over_search(uint64_t cap)
{
    uint32_t n = tex_count();
    Span* spans = (Span*)malloc(sizeof(Span) * (n ? n : 1));
    Tex** chosen = (Tex**)malloc(sizeof(Tex*) * (n ? n : 1));
    if (!spans || !chosen) {
        free(spans);
        free(chosen);
        return;
    }
    struct Fill {
        Span* s;
        int n;
    } f{spans, 0};
    tex_for_each(
        [](Tex* e, void* arg) {
            Fill* f = (Fill*)arg;
            uint64_t w = e->wr_fence.load(), size = e->t.L.size;
            // The 512 MiB limit must match the look-back in tex_written_over and
            // tex_written_over_whole: a longer span could start before the point where they begin
            // and be missed.
            if (w && size >= 1 && size <= 512 * MiB)
                f->s[f->n++] = Span{e->key.addr, e->key.addr + size, w};
        },
        &f);
    qsort(spans, (size_t)f.n, sizeof(Span), [](const void* a, const void* b) {
        // Compared rather than subtracted, since a 64-bit difference does not fit the int result.
        uint64_t x = ((const Span*)a)->lo, y = ((const Span*)b)->lo;
        return x < y ? -1 : x > y;
    });
    // The subtraction needs rel_bytes_total above cap; otherwise it would wrap to a huge amount.
    uint64_t want = rel_bytes_total - cap, got = 0;
    uint32_t k = 0;
    for (Tex* e = rel_head; e && got < want; e = e->rel_next) {
        uint64_t w = e->wr_fence.load(), size = e->t.L.size;
        // Rebuildable records were already offered to the byte cap in sweep_released. A record
        // without a write fence or size has nothing to compare.
        if (rebuildable(e) || e->sparse || !w || !size)
            continue;
        if (tex_written_over(spans, f.n, e->key.addr, e->key.addr + size, w)) {
            chosen[k++] = e;
            got += e->rel_bytes;
        }
    }
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < k; i++) {
        Tex* e = chosen[i];
        bytes += e->rel_bytes;
        // A render its storage never got that a later image wrote over only
        // in part: outside the overlap it is still the storage's content, so
        // it leaves the list but waits for its write-back (which stores the
        // later image after it).
        if (only_copy(e) && e->listed &&
            !tex_written_over_whole(spans, f.n, e->key.addr, e->key.addr + e->t.L.size, e->wr_fence.load()))
            tex_retire(e);
        else
            destroy_idle(e);
    }
    overwritten_n += k;
    overwritten_bytes += bytes;
    // Taken after the drops, so the next search waits for growth over what remained.
    searched_at = rel_bytes_total;
    // The first eight searches that drop something are logged, after that only those that bring
    // the total into a new GiB.
    if (k && (ow_searches_logged < 8 || overwritten_bytes / GiB > ow_logged_gib)) {
        ow_searches_logged++;
        ow_logged_gib = overwritten_bytes / GiB;
        rt_log("vk: released textures written over by a later image: %llu dropped (%llu MiB), %llu in all (%llu MiB)",
               (unsigned long long)k, (unsigned long long)(bytes / MiB), (unsigned long long)overwritten_n,
               (unsigned long long)(overwritten_bytes / MiB));
    }
    free(spans);
    free(chosen);
}

// Reads the knob once and fixes mode and threshold. Only mode 1 takes a threshold from the
// setting; the other modes use 1800 submits.
void pressure_settings(VkCtx* c)
{
    uint64_t largest = 0;
    for (uint32_t i = 0; i < c->mem_props.memoryHeapCount; i++)
        if ((c->mem_props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) &&
            c->mem_props.memoryHeaps[i].size > largest)
            largest = c->mem_props.memoryHeaps[i].size;
    int def = tex_pressure_default(c->props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, largest);
    const char* s = vk_tex_knobs().tex_pressure;
    pr_mode = rt_knob_of(s, def ? "1" : "0");
    int unset = !s || !*s;
    pr_threshold = pr_mode == 1 ? tex_pressure_threshold(s) : 1800;
    const char* how = pr_mode == 0 ? "off" : pr_mode == 2 ? "in the B blocks" : pr_mode == 3 ? "in the A blocks" : "on";
    rt_log("vk: VRAM pressure eviction %s%s (QELT_TEX_PRESSURE: idle %u submits, past %d%% of the budget down to %d%%)",
           how, unset ? (def ? " (default: discrete GPU of 4-8 GiB)" : " (default)") : "", pr_threshold, 90, 80);
}

}  // namespace

// The unsigned difference stays right when the epoch wraps: epoch 10 with seen 0xFFFFFFF0 gives
// 26, not idle. The first idle age is 65 submits.
int tex_idle_mirrored(const Tex* e, uint32_t epoch)
{
    return e->alloc && e->pub.mirrored && !e->pub.gpu_owned && !e->gpu_dirty && !e->released &&
           (uint32_t)(epoch - e->seen) > 64;
}

// Takes the record out of the lookup structures first, then hands its GPU objects to deferred
// destruction and deletes the record at once. The image may therefore outlive the record, but no
// caller may touch e afterwards.
void destroy_tex(Tex* e)
{
    tex_retired_forget(e);
    own_remove(e);
    tex_unindex(e);
    // Applies to the deferrals below until it is set back to 0; leaving it set would tie this
    // texture's use to unrelated later deferrals.
    vk_mem_defer_use(e->use);
    if (e->pub.image)
        vk_tex_hooks().exec.image_gone(e->pub.image);
    tex_twin_destroy(e);
    if (e->sparse && e->pub.image) {
        // The image and its private memory outlive its newest binds.
        VmaAllocation tail = nullptr;
        uint64_t bf = vk_sparse_destroy(e->pub.image, &tail);
        // Setting the fence returns the one it replaces. The later of the two must hold: with a
        // bind fence of 12 and an outer fence of 15, 15 is put back. The outer value is restored
        // after the deferrals.
        uint64_t prev = vk_mem_defer_fence(bf);
        if (prev > bf)
            vk_mem_defer_fence(prev);
        vk_defer_image(e->pub.image, e->alloc);
        if (tail)
            vk_defer_call(vk_sparse_tail_free, tail);
        vk_mem_defer_fence(prev);
    } else if (e->pub.image) {
        vk_defer_image(e->pub.image, e->alloc);
    }
    vk_mem_defer_use(0);
    free(e->gpu_base);
    delete e;
}

// Chooses how long the deferred destruction waits, by whether the texture was seen in the current
// submit epoch. Like destroy_tex, it deletes e.
void destroy_idle(Tex* e)
{
    if (e->seen == tex_submit_epoch()) {
        // Used by the submission being recorded: it goes once that one is done.
        uint64_t prev = vk_mem_defer_fence(vk_sync_issued() + 1);
        destroy_tex(e);
        vk_mem_defer_fence(prev);
        return;
    }
    // Not used by the submission being recorded: its destruction waits only
    // for what was issued before.
    vk_mem_defer_idle(1);
    destroy_tex(e);
    vk_mem_defer_idle(0);
}

// Makes room for an image by evicting up to 64 idle textures a round and retrying the allocation,
// for at most four rounds. Any result other than out of device memory ends the loop and is
// returned as it is; with nothing idle left, that error is returned.
VkResult evict_idle(VkCtx* c, const VkImageCreateInfo* ci, const VmaAllocationCreateInfo* ai, VkImage* img,
                    VmaAllocation* alloc, uint8_t* place)
{
    Tex* v[64];
    VkResult r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    uint64_t before = n_evicted;
    for (int pass = 0; pass < 4 && r == VK_ERROR_OUT_OF_DEVICE_MEMORY; pass++) {
        Collect col{v, 0, 64, tex_submit_epoch()};
        tex_for_each(collect_idle, &col);
        if (!col.n)
            break;
        for (uint32_t i = 0; i < col.n; i++)
            evict(v[i]);
        // Evicting only queues the images for destruction, so the queue is processed before the
        // retry.
        vk_mem_collect();
        r = vma_image(c, ci, ai, img, alloc, place);
    }
    evicted_log(before);
    return r;
}

// Frees released records first, in list order, then idle mirrored textures, until about `bytes`
// are given up. The result is a 0 or 1 flag, not a byte count.
uint64_t vk_texture_trim(uint64_t bytes)
{
    if (!vk_ctx())
        return 0;
    // Only tries the lock: if it is held elsewhere, the trim gives up instead of waiting.
    if (!tex_try_lock_excl())
        return 0;
    int had = rel_head != nullptr && bytes != 0;
    uint64_t freed = 0, before = n_evicted;
    for (Tex *e = rel_head, *next; e && freed < bytes; e = next) {
        // Read before destroy_idle can delete e.
        next = e->rel_next;
        if (only_copy(e))
            continue;
        freed += e->rel_bytes;
        destroy_idle(e);
    }
    if (freed < bytes) {
        uint32_t n = tex_count();
        // Sized for every texture, so unlike in evict_idle one walk finds all candidates. If the
        // array cannot be allocated, this stage is skipped.
        Tex** v = (Tex**)malloc(sizeof(Tex*) * (n ? n : 1));
        if (v) {
            Collect col{v, 0, n, tex_submit_epoch()};
            tex_for_each(collect_idle, &col);
            for (uint32_t i = 0; i < col.n && freed < bytes; i++) {
                freed += alloc_bytes(v[i]);
                evict(v[i]);
            }
            free(v);
        }
    }
    evicted_log(before);
    tex_unlock_excl();
    return had || freed;
}

// The setting is in MiB; 0 or text without a number gives a cap of 1 byte, because 0 in cap_bytes
// means not computed. Without a setting the cap is a twelfth of the budget, held between 256 MiB
// and 2 GiB: 8 GiB gives 682 MiB, 2 GiB gives 256 MiB. An unknown budget gives 512 MiB.
uint64_t tex_released_cap_for(const char* setting, uint64_t budget)
{
    if (setting && *setting) {
        uint64_t mib = strtoull(setting, nullptr, 10);
        return mib ? mib << 20 : 1;
    }
    uint64_t cap = budget ? budget / 12 : 512 * MiB;
    return cap < 256 * MiB ? 256 * MiB : cap > 2 * GiB ? 2 * GiB : cap;
}

// The budget is sampled at the first call only; later budget changes do not move the cap.
uint64_t released_cap(void)
{
    if (!cap_bytes) {
        VkCtx* c = vk_ctx();
        uint64_t budget = c ? heaps_now(c).budget : 0;
        cap_bytes = tex_released_cap_for(vk_tex_knobs().tex_released_mib, budget);
        rt_log("vk: released textures keep at most %d entries and %llu MiB (QELT_TEX_RELEASED_MIB)", (int)RELEASED_MAX,
               (unsigned long long)(cap_bytes / MiB));
    }
    return cap_bytes;
}

// Returns 1 if a span with a strictly later fence overlaps [lo, hi). Being strict keeps a
// texture's own span from counting. The spans must be sorted by start and at most 512 MiB long.
int tex_written_over(const Span* spans, int n, uint64_t lo, uint64_t hi, uint64_t fence)
{
    // A span starting before this point ends at or before lo. For lo at 1024 MiB, one starting at
    // 511 MiB reaches 1023 MiB at most, so the binary search skips it.
    uint64_t from = lo >= 512 * MiB ? lo - 512 * MiB : 0;
    int a = 0, b = n;
    while (a < b) {
        int m = a + (b - a) / 2;
        if (spans[m].lo < from)
            a = m + 1;
        else
            b = m;
    }
    for (int i = a; i < n && spans[i].lo < hi; i++)
        if (spans[i].hi > lo && spans[i].fence > fence)
            return 1;
    return 0;
}

// Returns 1 only if spans with later fences together cover all of [lo, hi). For [0, 100), spans
// [0, 60) and [50, 100) move upto to 60 and then 100; with [0, 40) first, the start at 50 leaves a
// gap and the result is 0.
int tex_written_over_whole(const Span* spans, int n, uint64_t lo, uint64_t hi, uint64_t fence)
{
    uint64_t from = lo >= 512 * MiB ? lo - 512 * MiB : 0;
    int a = 0, b = n;
    while (a < b) {
        int m = a + (b - a) / 2;
        if (spans[m].lo < from)
            a = m + 1;
        else
            b = m;
    }
    // By start: a later span starting past the covered part leaves a gap,
    // since every span after it starts further on still.
    uint64_t upto = lo;
    for (int i = a; i < n && spans[i].lo < hi; i++) {
        // Spans that are not newer, or that end within the covered part, add nothing.
        if (spans[i].fence <= fence || spans[i].hi <= upto)
            continue;
        if (spans[i].lo > upto)
            return 0;
        upto = spans[i].hi;
        if (upto >= hi)
            return 1;
    }
    return 0;
}

// Applies the caps from the cheapest loss upwards: the entry count, then rebuildable records for
// the byte cap, then the written-over search. Records that hold the only copy can keep either
// total above its cap.
void sweep_released(void)
{
    for (Tex *e = rel_head, *next; nreleased > RELEASED_MAX && e; e = next) {
        next = e->rel_next;
        if (!only_copy(e))
            destroy_idle(e);
    }
    uint64_t cap = released_cap();
    if (rel_bytes_total <= cap)
        return;
    for (Tex *e = rel_head, *next; e && rel_bytes_total > cap; e = next) {
        next = e->rel_next;
        if (rebuildable(e))
            destroy_idle(e);
    }
    if (rel_bytes_total <= cap)
        return;
    // The search walks and sorts the textures, so it runs again only after 64 MiB of growth: one
    // that left 700 MiB waits for 764 MiB.
    if (vk_tex_knobs().tex_overwritten && rel_bytes_total >= searched_at + 64 * MiB)
        written_over_search(cap);
    if (rel_bytes_total > cap && rel_bytes_total > kept_logged_at + 256 * MiB) {
        kept_logged_at = rel_bytes_total;
        rt_log("vk: released textures hold %llu MiB, over the %llu MiB cap: the rest are GPU-written, kept",
               (unsigned long long)(rel_bytes_total / MiB), (unsigned long long)(cap / MiB));
    }
}

// The lower bound is exclusive and the upper one inclusive: a heap of exactly 4 GiB is off by
// default, one of exactly 8 GiB is on.
int tex_pressure_default(int discrete, uint64_t largest_heap)
{
    return discrete && largest_heap > 4 * GiB && largest_heap <= 8 * GiB;
}

// The whole string must be a number: "600" gives 600, "600x" gives 1800. Values 0 and 1 serve as
// the knob's off and on, so they also give 1800.
uint32_t tex_pressure_threshold(const char* setting)
{
    if (!setting || !*setting)
        return 1800;
    char* end = nullptr;
    unsigned long long v = strtoull(setting, &end, 10);
    if (end == setting || *end)
        return 1800;
    return v < 2 ? 1800 : v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// Decides without destroying: marks the chosen items in out, sums their bytes by place and returns
// their number. Items must come idlest first. The next check is 600 submits away when the VRAM
// target was missed, or when the driver is over budget and nothing outside VRAM was found;
// otherwise it is 64.
int tex_pressure_plan(const Heaps* h, const PressureItem* items, int n, uint8_t* out, uint64_t* vram, uint64_t* host,
                      uint32_t* next, int* over)
{
    *vram = *host = 0;
    *next = 0;
    *over = 0;
    memset(out, 0, (size_t)(n > 0 ? n : 0));
    if (!h->budget)
        return 0;
    uint64_t pct = h->budget / 100;
    // Both tests must hold, and the 64 MiB margin keeps a pass from starting over a trivial
    // excess.
    int o = h->blocks > 90 * pct && h->allocs > 80 * pct + 64 * MiB;
    int drv = h->usage > h->budget;
    *over = o;
    if (!o && !drv)
        return 0;
    // With a budget of 1000 MiB, 950 in blocks and 900 in allocations, the target is 100 MiB; of
    // 60 MiB items in VRAM, the first two are taken.
    uint64_t target = h->allocs > 80 * pct ? h->allocs - 80 * pct : 0;
    int k = 0;
    for (int i = 0; i < n; i++) {
        if (items[i].in_vram) {
            if (o && *vram < target) {
                out[i] = 1, k++;
                *vram += items[i].bytes;
            }
        } else if (drv) {
            out[i] = 1, k++;
            *host += items[i].bytes;
        }
        // While the driver is over budget the loop goes on after the target is met, as later items
        // may lie outside VRAM.
        if (!(o && *vram < target) && !drv)
            break;
    }
    *next = (o && *vram < target) || (drv && !*host) ? 600 : 64;
    return k;
}

void tex_pressure(void)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    if (pr_mode < 0)
        pressure_settings(c);
    if (!pr_mode || !rt_knob_now(pr_mode))
        return;
    uint32_t epoch = tex_submit_epoch();
    // Looks at the budgets on every eighth submit epoch at most. The signed difference keeps the
    // wait correct when the epoch wraps.
    if (epoch % 8 || (int32_t)(epoch - pr_next_at) < 0)
        return;
    Heaps h = heaps_now(c);
    if (!h.budget)
        return;
    uint64_t pct = h.budget / 100;
    // Same conditions as in tex_pressure_plan, tested first to skip the allocations and the walk;
    // the two must stay in step.
    if (!(h.blocks > 90 * pct && h.allocs > 80 * pct + 64 * MiB) && h.usage <= h.budget)
        return;
    uint32_t n = tex_count();
    struct Cand {
        Tex* e;
        uint32_t idle;
    };
    Cand* cand = (Cand*)malloc(sizeof(Cand) * (n ? n : 1));
    PressureItem* items = (PressureItem*)calloc(n ? n : 1, sizeof(PressureItem));
    uint8_t* out = (uint8_t*)malloc(n ? n : 1);
    if (!cand || !items || !out) {
        free(cand);
        free(items);
        free(out);
        return;
    }
    struct Fill {
        Cand* c;
        uint32_t n, epoch, threshold;
    } f{cand, 0, epoch, pr_threshold};
    tex_for_each(
        [](Tex* e, void* arg) {
            Fill* f = (Fill*)arg;
            uint32_t idle = f->epoch - e->seen;
            // Unlike tex_idle_mirrored, this does not exclude released records, and the age limit
            // is the knob's threshold instead of 64.
            if (e->alloc && e->pub.mirrored && !e->pub.gpu_owned && !e->gpu_dirty && idle > f->threshold)
                f->c[f->n++] = Cand{e, idle};
        },
        &f);
    // Longest idle first, the order tex_pressure_plan relies on.
    qsort(cand, f.n, sizeof(Cand), [](const void* a, const void* b) {
        uint32_t x = ((const Cand*)a)->idle, y = ((const Cand*)b)->idle;
        return x > y ? -1 : x < y;
    });
    for (uint32_t i = 0; i < f.n; i++) {
        items[i].bytes = alloc_bytes(cand[i].e);
        items[i].in_vram = !outside_vram(cand[i].e);
    }
    uint64_t vram, host;
    uint32_t next;
    int over;
    int k = tex_pressure_plan(&h, items, (int)f.n, out, &vram, &host, &next, &over);
    // Set even when nothing was chosen, so a fruitless pass also waits.
    pr_next_at = epoch + next;
    for (uint32_t i = 0; i < f.n; i++)
        if (out[i])
            destroy_idle(cand[i].e);
    if (k) {
        pr_passes++;
        pr_textures += (uint64_t)k;
        pr_bytes += vram + host;
        if (pr_passes <= 8 || !(pr_passes & (pr_passes - 1)))
            rt_log("vk: VRAM pressure: blocks %llu of %llu MiB budget, allocations %llu MiB, driver usage %llu MiB: %d "
                   "idle textures out (%llu MiB in VRAM, %llu MiB outside it; %d were idle enough); %llu passes, %llu "
                   "textures, %llu MiB in all",
                   (unsigned long long)(h.blocks / MiB), (unsigned long long)(h.budget / MiB),
                   (unsigned long long)(h.allocs / MiB), (unsigned long long)(h.usage / MiB), k,
                   (unsigned long long)(vram / MiB), (unsigned long long)(host / MiB), (int)f.n,
                   (unsigned long long)pr_passes, (unsigned long long)pr_textures,
                   (unsigned long long)(pr_bytes / MiB));
    }
    free(cand);
    free(items);
    free(out);
}

// Pressure evictions are not in these numbers; they are counted separately.
void tex_evict_counts(uint64_t* evicted, uint64_t* ev_bytes, uint64_t* over_n, uint64_t* over_bytes)
{
    *evicted = n_evicted;
    *ev_bytes = evicted_bytes;
    *over_n = overwritten_n;
    *over_bytes = overwritten_bytes;
}

// Besides the counters this clears the cached cap and the mode, so the next use reads both knobs
// again; pr_threshold is rewritten along with the mode.
void tex_evict_test_reset(void)
{
    n_evicted = evicted_bytes = overwritten_n = overwritten_bytes = 0;
    pr_passes = pr_textures = pr_bytes = 0;
    cap_bytes = searched_at = kept_logged_at = ow_searches_logged = ow_logged_gib = 0;
    pr_mode = -1;
    pr_next_at = 0;
}

// Write-back of GPU-written textures. A mirrored texture the GPU renders into
// holds its new texels only in its image; before the CPU reads its storage
// they are copied back into the storage in the texture's NVN layout. The
// owned list indexes the GPU-written records by storage address so that the
// guest-read notice can ask, without the texture lock, whether a range is
// stale.
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

std::atomic<int> small_pending;

namespace {

constexpr uint64_t SMALL_BYTES = 65536;
constexpr int PERF_WB_DONE = 9, PERF_WB_SKIPPED = 10;

// Sorted by storage address; a record is inserted ahead of equal addresses.
// Beside each record, dense for the searches: its storage start and end, and
// the largest end of it and every record before it (so no record before the
// first whose running end passes an address reaches that address).
Tex** owned;
uint64_t *own_lo, *own_hi, *own_reach;
int nowned, cowned;
// The owned list's lock. The guest-read notice takes it shared on every read
// it is told of, for one search; a writer holds the texture lock too, so
// writers come one at a time.
TexSpinLock owned_lock;
std::mutex wb_lock;
std::atomic<int> lim_pitch;

// One level and layer of one texture read back.
struct WbRead {
    Tex* e;
    uint64_t addr;
    uint64_t serial;   // e's: a record freed and made again at e's address is another one
    uint64_t seq;
    Region g;
    NVNcopyRegion r;
    TexRead rd;
    int ok;
};

int is_small(const Tex* e) { return e->t.L.size <= SMALL_BYTES || nvn_tex_is_linear(&e->t.d); }

// The index of e in the owned list, or -1 (owned_lock held).
int owned_find(const Tex* e, uint64_t addr)
{
    for (int i = owned_lower(addr); i < nowned && own_lo[i] == addr; i++)
        if (owned[i] == e)
            return i;
    return -1;
}

// Calls hit(e) for each GPU-dirty record overlapping [addr, addr + size);
// stops early when it returns nonzero (owned_lock or the texture lock held).
template <class F> void range_scan(uint64_t addr, uint64_t size, F hit)
{
    uint64_t end = addr + size < addr ? UINT64_MAX : addr + size;
    // The first record whose running end passes addr: none before it
    // reaches. Halving without branches on the comparison (the guest-read
    // notice asks at random addresses, which a predictor cannot follow).
    if (!nowned)
        return;
    const uint64_t* b = own_reach;
    for (int n = nowned; n > 1;) {
        int half = n / 2;
        b = b[half - 1] <= addr ? b + half : b;
        n -= half;
    }
    int first = (int)(b - own_reach) + (*b <= addr);
    for (int i = first; i < nowned && own_lo[i] < end; i++)
        if (own_hi[i] > addr && owned[i]->gpu_dirty && hit(owned[i]))
            return;
}

// Raised by each write-back (and fence query) that gathers records; a record
// whose wb_visit equals it is taken in already (texture lock held).
uint32_t wb_stamp;

// Extends v[from, n), marked with the current stamp, by every GPU-dirty
// record whose storage overlaps one of them, and so on; returns the new count
// (v holds nowned + 1). Storing a record marks its pages written: an
// overlapping record left for a later write-back would then read as
// rewritten by the CPU and lose its render, so records that share storage are
// read back and stored together, in gpu_seq order (texture lock held).
int join_overlapping(Tex** v, int from, int n)
{
    for (int i = from; i < n; i++)
        range_scan(v[i]->key.addr, v[i]->t.L.size, [&](Tex* o) {
            if (o->wb_visit != wb_stamp) {
                o->wb_visit = wb_stamp;
                v[n++] = o;
            }
            return 0;
        });
    return n;
}

// The running ends from index i on, after a change there (owned_lock
// exclusive).
void reach_from(int i)
{
    uint64_t r = i ? own_reach[i - 1] : 0;
    for (; i < nowned; i++)
        own_reach[i] = r = own_hi[i] > r ? own_hi[i] : r;
}

template <class T> void shift(T* v, int from, int to, int n) { memmove(v + to, v + from, (size_t)n * sizeof *v); }

void* grow(void* p, size_t n, size_t each)
{
    void* q = realloc(p, n * each);
    if (!q)
        rt_fatal("vk: out of memory for a texture write-back");
    return q;
}

// Stable insertion sort by gpu_seq: where two written textures share storage
// the newer GPU write is stored last.
void sort_by_seq(Tex** v, int n)
{
    for (int i = 1; i < n; i++) {
        Tex* x = v[i];
        int j = i;
        for (; j > 0 && v[j - 1]->gpu_seq > x->gpu_seq; j--)
            v[j] = v[j - 1];
        v[j] = x;
    }
}

// Drops the hits the CPU rewrote since their GPU write (their mark cleared);
// the rest stay in order. Returns the count kept, *dropped the others.
int drop_rewritten(Tex** v, int n, int* dropped)
{
    int k = 0;
    for (int i = 0; i < n; i++) {
        if (rewritten_since_gpu(v[i])) {
            v[i]->gpu_dirty = 0;
            (*dropped)++;
        } else {
            v[k++] = v[i];
        }
    }
    return k;
}

// Destroys the retired records that owe nothing any more: stored by this
// write-back, or dropped because the CPU rewrote their storage (write-back
// lock and texture lock held).
void retired_drain(void)
{
    // Backwards: destroying entry i moves only those after it.
    for (int i = tex_retired_n - 1; i >= 0; i--)
        if (!tex_retired_v[i]->gpu_dirty)
            destroy_idle(tex_retired_v[i]);
}

void account(int written, int dropped)
{
    for (int i = 0; i < written; i++)
        perf_count(PERF_WB_DONE);
    for (int i = 0; i < dropped; i++)
        perf_count(PERF_WB_SKIPPED);
}

} // namespace

int owned_lower(uint64_t a)
{
    int lo = 0, hi = nowned;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (own_lo[mid] < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void own_add(Tex* e)
{
    if (e->listed)
        return;
    std::unique_lock<TexSpinLock> g(owned_lock);
    if (nowned == cowned) {
        int n = cowned ? cowned * 2 : 256;
        Tex** p = (Tex**)realloc(owned, (size_t)n * sizeof *p);
        if (p)
            owned = p;
        uint64_t* q[3] = {own_lo, own_hi, own_reach};
        for (uint64_t*& a : q)
            if (p && (a = (uint64_t*)realloc(a, (size_t)n * sizeof *a)) == nullptr)
                p = nullptr;
        if (!p)
            rt_fatal("vk: out of memory for the owned-texture list");
        own_lo = q[0], own_hi = q[1], own_reach = q[2];
        cowned = n;
    }
    int i = owned_lower(e->key.addr);
    int after = nowned - i;
    shift(owned, i, i + 1, after);
    shift(own_lo, i, i + 1, after);
    shift(own_hi, i, i + 1, after);
    owned[i] = e;
    own_lo[i] = e->key.addr;
    own_hi[i] = e->key.addr + e->t.L.size < e->key.addr ? UINT64_MAX : e->key.addr + e->t.L.size;
    nowned++;
    reach_from(i);
    e->listed = 1;
}

void own_remove(Tex* e)
{
    if (!e->listed)
        return;
    std::unique_lock<TexSpinLock> g(owned_lock);
    int i = owned_find(e, e->key.addr);
    if (i >= 0) {
        int after = nowned - i - 1;
        shift(owned, i + 1, i, after);
        shift(own_lo, i + 1, i, after);
        shift(own_hi, i + 1, i, after);
        nowned--;
        reach_from(i);
    }
    e->listed = 0;
}

void (*tex_wb_unlocked_seam)(void);

Tex** tex_retired_v;
int tex_retired_n;
static int tex_retired_cap;

void tex_retire(Tex* e)
{
    tex_unindex(e);   // out of both indexes and the released list
    if (tex_retired_n == tex_retired_cap) {
        int n = tex_retired_cap ? tex_retired_cap * 2 : 16;
        Tex** p = (Tex**)realloc(tex_retired_v, (size_t)n * sizeof *p);
        if (!p)
            rt_fatal("vk: out of memory for the retired-texture list");
        tex_retired_v = p;
        tex_retired_cap = n;
    }
    tex_retired_v[tex_retired_n++] = e;
    e->retired = 1;
    // The CPU's next fence wait stores it, whatever its size.
    small_pending.store(1);
}

void tex_retired_forget(Tex* e)
{
    if (!e->retired)
        return;
    for (int i = 0; i < tex_retired_n; i++)
        if (tex_retired_v[i] == e) {
            memmove(tex_retired_v + i, tex_retired_v + i + 1, (size_t)(tex_retired_n - i - 1) * sizeof(Tex*));
            tex_retired_n--;
            break;
        }
    e->retired = 0;
}

void write_back_hits(Tex** hit, int k)
{
    WbRead* rd = nullptr;
    int nrd = 0, crd = 0;
    for (int h = 0; h < k; h++) {
        Tex* e = hit[h];
        uint32_t levels = e->pub.levels, layers = e->pub.type == VK_IMAGE_TYPE_3D ? 1 : e->pub.layers;
        if (nvn_tex_is_linear(&e->t.d))
            levels = levels ? 1 : 0, layers = 1;
        if (!levels || !layers || !e->pub.image) {
            e->gpu_dirty = 0;
            continue;
        }
        int recorded = 0;
        for (uint32_t j = 0; j < levels; j++)
            for (uint32_t L = 0; L < layers; L++) {
                if (nrd == crd) {
                    crd = crd ? crd * 2 : 16;
                    rd = (WbRead*)grow(rd, (size_t)crd, sizeof *rd);
                }
                WbRead* w = &rd[nrd];
                memset(w, 0, sizeof *w);
                uint32_t lvl = j + e->pub.drop;
                view_t v;
                memset(&v, 0, sizeof v);
                v.set_levels = 1, v.base_level = (uint8_t)lvl, v.nlevels = 1;
                v.set_layers = 1, v.min_layer = (uint16_t)L, v.nlayers = 1;
                uint32_t wd = e->t.d.width >> lvl, ht = e->t.d.height >> lvl, dp = e->t.d.depth >> lvl;
                w->r.width = (int)(wd ? wd : 1);
                w->r.height = e->pub.type == VK_IMAGE_TYPE_1D ? 1 : (int)(ht ? ht : 1);
                w->r.depth = e->t.d.target == 2 ? (int)(dp ? dp : 1) : 1;
                w->e = e;
                w->addr = e->key.addr;
                w->serial = e->serial;
                w->seq = e->gpu_seq;
                if (!region_of(&e->t, &v, &w->r, 0, 0, &w->g) || !image_read_record(e, &w->g, &w->r, &w->rd))
                    continue;
                nrd++;
                recorded++;
            }
        if (!recorded)
            e->gpu_dirty = 0;
    }
    if (!nrd) {
        free(rd);
        return;
    }
    // The GPU copies with the texture lock given up; every read is checked
    // again afterwards, since records may have been written or destroyed.
    tex_unlock_excl();
    vk_upload_flush(1);
    if (tex_wb_unlocked_seam)
        tex_wb_unlocked_seam();
    tex_lock_excl();
    for (int i = 0; i < nrd; i++) {
        WbRead* w = &rd[i];
        int listed;
        {
            std::shared_lock<TexSpinLock> g(owned_lock);
            listed = owned_find(w->e, w->addr) >= 0;
        }
        w->ok = 0;
        if (!listed || w->e->serial != w->serial)
            continue;
        w->ok = !rewritten_since_gpu(w->e);
        if (w->e->gpu_seq == w->seq)
            w->e->gpu_dirty = 0;
    }
    for (int i = 0; i < nrd; i++) {
        WbRead* w = &rd[i];
        if (!w->ok) {
            image_read_rows(&w->g, &w->rd, nullptr);
            continue;
        }
        uint8_t* buf = (uint8_t*)malloc((size_t)((uint64_t)w->g.nz * w->g.img));
        if (!buf)
            rt_fatal("vk: out of memory for a texture write-back");
        image_read_rows(&w->g, &w->rd, buf);
        storage_texels(&w->e->t, &w->g, &w->r, buf, 1);
        free(buf);
    }
    free(rd);
}

int vk_texture_cpu_stale(uint64_t addr, uint64_t size)
{
    if (!size)
        return 0;
    std::shared_lock<TexSpinLock> g(owned_lock);
    int hit = 0;
    if (nowned)
        range_scan(addr, size, [&](Tex*) { return hit = 1; });
    return hit;
}

uint64_t vk_texture_dirty_fence(uint64_t addr, uint64_t size)
{
    if (!size)
        return 0;
    uint64_t f = 0;
    tex_lock_excl();
    // The write-back that follows stores the records sharing storage with
    // the range's too: their writes are waited for as well.
    Tex** v = nullptr;
    int k = 0;
    wb_stamp++;
    range_scan(addr, size, [&](Tex* e) {
        if (!v)
            v = (Tex**)grow(nullptr, (size_t)nowned + 1, sizeof(Tex*));
        e->wb_visit = wb_stamp;
        v[k++] = e;
        return 0;
    });
    k = join_overlapping(v, 0, k);
    for (int i = 0; i < k; i++) {
        uint64_t w = v[i]->wr_fence.load();
        uint64_t m = v[i]->gpu_fence > w ? v[i]->gpu_fence : w;
        if (m > f)
            f = m;
    }
    free(v);
    tex_unlock_excl();
    return f;
}

void vk_texture_write_back(uint64_t addr, uint64_t size)
{
    if (!size)
        return;
    std::lock_guard<std::mutex> wg(wb_lock);
    tex_lock_excl();
    Tex** hit = (Tex**)grow(nullptr, (size_t)nowned + 1, sizeof(Tex*));
    int k = 0, dropped = 0;
    wb_stamp++;
    range_scan(addr, size, [&](Tex* e) {
        e->wb_visit = wb_stamp;
        hit[k++] = e;
        return 0;
    });
    k = join_overlapping(hit, 0, k);
    k = drop_rewritten(hit, k, &dropped);
    sort_by_seq(hit, k);
    if (k)
        write_back_hits(hit, k);
    retired_drain();
    account(k, dropped);
    free(hit);
    tex_unlock_excl();
}

int vk_texture_small_dirty(void) { return small_pending.load(); }

void vk_texture_write_back_small(uint64_t fence)
{
    std::lock_guard<std::mutex> wg(wb_lock);
    tex_lock_excl();
    small_pending.store(0);
    Tex **hit, **seed;
    int k = 0, ns = 0, dropped = 0;
    {
        std::shared_lock<TexSpinLock> g(owned_lock);
        hit = (Tex**)grow(nullptr, (size_t)nowned + 1, sizeof(Tex*));
        seed = (Tex**)grow(nullptr, (size_t)nowned + 1, sizeof(Tex*));
        for (int i = 0; i < nowned; i++) {
            Tex* e = owned[i];
            // Retired records go at the first wait past their write,
            // whatever their size: nothing else may read them back.
            if (!e->gpu_dirty || !(is_small(e) || e->retired))
                continue;
            if (e->gpu_fence > fence) {
                small_pending.store(1);
                continue;
            }
            seed[ns++] = e;
        }
    }
    // A retired record goes with the records sharing its storage (the later
    // images written over it), so that theirs are stored after it; a group
    // one of whose GPU writes is past the fence waits whole for a later
    // wait. Live small records go alone, as they always did: joining them
    // would read back any large render they share pages with at every wait.
    // Retired ones first, so that a small one in a group that waits waits too.
    wb_stamp++;
    for (int pass = 1; pass >= 0; pass--)
        for (int i = 0; i < ns; i++) {
            if (seed[i]->retired != pass || seed[i]->wb_visit == wb_stamp)
                continue;
            seed[i]->wb_visit = wb_stamp;
            int from = k;
            hit[k++] = seed[i];
            if (pass)
                k = join_overlapping(hit, from, k);
            for (int j = from; j < k; j++)
                if (hit[j]->gpu_fence > fence) {
                    k = from;
                    small_pending.store(1);
                    break;
                }
        }
    free(seed);
    k = drop_rewritten(hit, k, &dropped);
    sort_by_seq(hit, k);
    for (int i = 0; i < k; i++)
        if (hit[i]->t.L.size > SMALL_BYTES && nvn_tex_is_linear(&hit[i]->t.d))
            log_limited(&lim_pitch, "pitch texture %#llx %ux%u format %#x (%llu bytes) written back to its storage at "
                        "fence %llu",
                        (unsigned long long)hit[i]->key.addr, hit[i]->t.d.width, hit[i]->t.d.height,
                        (unsigned)hit[i]->t.d.format, (unsigned long long)hit[i]->t.L.size,
                        (unsigned long long)fence);
    if (k)
        write_back_hits(hit, k);
    retired_drain();
    account(k, dropped);
    free(hit);
    tex_unlock_excl();
}


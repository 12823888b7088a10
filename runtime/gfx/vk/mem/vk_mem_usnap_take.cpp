// Uniform snapshots, the collecting half: the walk of a submission's op
// streams for the ranges it binds, their sort, and the takes made at the
// game's submit (with the two counting diagnostics).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base/cfg.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "vk_mem_internal.h"
#include "vk_mem_usnap.h"

namespace {

// ---- Settings read once ----------------------------------------------------------------
int64_t ssbo_max_b = -1;     // the storage limit in bytes, -1 until logged
// Zero counts as read, so a switched-off limit is cached like another value; only a negative value
// sends the next caller back to the settings record.
int64_t vbuf_max_b = -1;     // the vertex limit in bytes, -1 until logged


int ext_on(void) { return rt_knob_now(vk_mem_knobs().usnap_ext); }

int ssbo_any_on(void) { return vk_mem_knobs().usnap_ssbo_any; }

// Held while a setting is first copied from the record. Readers that find the copy already made
// never take it: they get by with an acquire load.
PlatMutex set_lock;

// ---- The per-thread pool cache ---------------------------------------------------------
struct PoolHint {
    // The bounds and flag hold only while gen equals the current pool generation. A new thread's
    // hint is all zero, and the hi > lo test in usnap_uncached keeps that empty range from
    // matching.
    uint64_t gen, lo, hi;
    int uncached;
};
thread_local PoolHint hint;

// A bad record ends the run instead of being skipped, because its size is the only way to find the
// record after it.
[[noreturn]] void corrupt(const op_hdr* h)
{
    rt_fatal("vk_usnap: corrupt command record at %p: op %u size %u", (const void*)h, h->op, h->size);
}

// Walks one handle's ops: JUMP followed, END ends, CALL walked up to depth
// max_depth, every other op handed to fn (which returns 0 to stop the whole
// walk). Returns 0 when fn stopped it.
template <typename F>
int walk_ops(uint64_t handle, int depth, int max_depth, F& fn)
{
    // The handle is itself the address of the first op header. The walk is a loop for JUMP and a
    // recursion for CALL, so an OP_END inside a called stream ends just that stream and the caller
    // goes on behind its CALL.
    const uint8_t* p = (const uint8_t*)(uintptr_t)handle;
    for (;;) {
        const op_hdr* h = (const op_hdr*)p;
        // A JUMP or CALL too short to hold its target is corrupt too: the
        // target would be read from beyond the record.
        if (h->size < 8 || (h->size & 7) || h->op >= OP_COUNT ||
            ((h->op == OP_JUMP || h->op == OP_CALL) && h->size < 8 + sizeof(p_jump)))
            corrupt(h);
        switch (h->op) {
        case OP_END:
            return 1;
        case OP_JUMP:
            p = (const uint8_t*)(uintptr_t)((const p_jump*)(h + 1))->target;
            continue;
        case OP_CALL:
            // A CALL met at max_depth is stepped over without an error, so its binds are not seen.
            // A 0 from the inner walk is passed up through each level, which is how fn stops the
            // whole walk from inside a call.
            if (depth < max_depth && !walk_ops(((const p_jump*)(h + 1))->target, depth + 1, max_depth, fn))
                return 0;
            break;
        default:
            if (!fn(h))
                return 0;
        }
        // The size covers the 8-byte header too. The check above made it a multiple of 8 and at
        // least 8, so the walk moves forward and keeps its alignment.
        p += h->size;
    }
}

// The vertex ranges of a BIND_VBUF record (at most its first 16).
int vbuf_ranges(const op_hdr* h, const NVNbufferRange** out)
{
    const p_bind_vbuf* v = (const p_bind_vbuf*)(h + 1);
    if (h->size < 8 + sizeof(p_bind_vbuf))
        return 0;
    // The count in the record is not believed beyond the room its size leaves: a record claiming 5
    // ranges with space for 3 yields 3, and a negative count yields 0. On the early return above,
    // out is left unset, so callers must use it only for indexes below the result.
    int n = v->n;
    int room = (int)((h->size - 8 - sizeof(p_bind_vbuf)) / sizeof(NVNbufferRange));
    if (n > room)
        n = room;
    if (n > 16)
        n = 16;
    *out = v->b;
    return n < 0 ? 0 : n;
}

// The calling thread's scratch and pending take, freed when the thread ends
// (guest threads that submit come and go).
struct Scratch {
    Rng* sort_tmp = nullptr;
    int sort_cap = 0;
    // Keeps its capacity from one take to the next; vk_usnap_take only sets the count back to 0.
    RngVec take_col{};
    UsnapTake* pending = nullptr;
    ~Scratch()
    {
        free(sort_tmp);
        free(take_col.r);
        usnap_take_free(pending);
    }
};
thread_local Scratch tls;

// ---- The take mode --------------------------------------------------------------------
int at_submit = -1;   // USNAP_AT_SUBMIT
// Also stands for the whole group: while it is -1, at_submit and x_mode count as unread too.
int cmp_on = -1;      // counting mode (QELT_USNAP_CMP)
int x_mode = -1;      // QELT_USNAP_CMP_X: 0 off, 1 storage, 2 storage and vertex
std::atomic<int> mismatch_logs;

void take_mode_read(void)
{
    if (std::atomic_ref(cmp_on).load(std::memory_order_acquire) >= 0)
        return;
    plat_mutex_lock(&set_lock);
    if (cmp_on < 0) {
        const VkMemKnobs& k = vk_mem_knobs();
        at_submit = k.usnap_at_submit;
        int c = 0;
        // Counting needs a take that is not used for the snapshot itself, so with at_submit set
        // the counting setting is not even looked at and c stays 0.
        if (!at_submit) {
            c = k.usnap_cmp;
            if (c)
                rt_log("vk_usnap: uniform ranges the game rewrites between its submit and the recording counted per "
                       "frame (QELT_USNAP_CMP)");
        }
        x_mode = k.usnap_cmp_x;
        // Must be stored last. A thread that sees cmp_on at 0 or above skips the lock and reads
        // at_submit and x_mode plainly, so the release here has to come after both were written.
        std::atomic_ref(cmp_on).store(c, std::memory_order_release);
    }
    plat_mutex_unlock(&set_lock);
}

// ---- The counting diagnostics --------------------------------------------------------------
struct Cmp {
    uint64_t frame;
    uint32_t ranges, changed;
    uint64_t bytes;
    char first[200];
    // The write position in first, kept below the array size so that the next snprintf appends
    // over the old terminator.
    int k;
};
Cmp g_cmp;
struct CmpX {
    uint64_t frame;
    uint64_t ranges[2], changed[2], bytes[2];
    char text[400];
    int k;
};
CmpX g_cmpx;
PlatMutex cmp_lock;

uint64_t frame_now(void) { return gfx_counters.frames.load(std::memory_order_relaxed); }

// Counts the bytes that differ, using memcmp to pass over equal blocks quickly. With n 600 and
// step 256 the blocks are 256, 256 and 88 bytes, and just those with a difference are counted byte
// by byte.
uint64_t differing(const uint8_t* a, const uint8_t* b, uint64_t n, uint64_t step)
{
    uint64_t d = 0;
    for (uint64_t i = 0; i < n; i += step) {
        uint64_t m = std::min(step, n - i);
        if (!memcmp(a + i, b + i, m))
            continue;
        for (uint64_t j = 0; j < m; j++)
            d += a[i + j] != b[i + j];
    }
    return d;
}

}  // namespace

// Without set_lock: the first read of the record may come from inside it
// (a copy read under the lock asks the record), and the copy made there is
// stored after this.
void usnap_take_settings_forget(void)
{
    std::atomic_ref(ssbo_max_b).store(-1, std::memory_order_release);
    std::atomic_ref(vbuf_max_b).store(-1, std::memory_order_release);
    std::atomic_ref(cmp_on).store(-1, std::memory_order_release);
}

// ---- Collecting -----------------------------------------------------------------------

void rng_push(RngVec* v, uint64_t lo, uint64_t hi)
{
    // A zeroed RngVec is a valid empty one, since realloc of null allocates. Growing may move the
    // array, so a pointer into v->r does not outlive a push.
    if (v->n == v->cap) {
        int c = v->cap ? v->cap * 2 : 1024;
        Rng* r = (Rng*)realloc(v->r, (size_t)c * sizeof(Rng));
        if (!r)
            rt_fatal("vk_usnap: out of memory");
        v->r = r;
        v->cap = c;
    }
    v->r[v->n++] = {lo, hi};
}

uint64_t vk_usnap_ssbo_max(void)
{
    int64_t m = std::atomic_ref(ssbo_max_b).load(std::memory_order_acquire);
    if (m < 0) {
        plat_mutex_lock(&set_lock);
        // Asked again under the lock: another thread may have stored the limit while this one
        // waited, and the line must not be logged twice for one reading.
        if (ssbo_max_b < 0) {
            int kib = vk_mem_knobs().usnap_ssbo_kib;
            if (kib > 0)
                rt_log("vk_usnap: storage buffers of up to %d KiB in the snapshot (QELT_USNAP_SSBO)", kib);
            std::atomic_ref(ssbo_max_b).store((int64_t)kib * 1024, std::memory_order_release);
        }
        m = ssbo_max_b;
        plat_mutex_unlock(&set_lock);
    }
    return (uint64_t)m;
}

uint64_t vk_usnap_vbuf_max(void)
{
    int64_t m = std::atomic_ref(vbuf_max_b).load(std::memory_order_acquire);
    if (m < 0) {
        plat_mutex_lock(&set_lock);
        if (vbuf_max_b < 0) {
            int kib = vk_mem_knobs().usnap_vbuf_kib;
            if (kib > 0)
                rt_log("vk_usnap: vertex buffers of up to %d KiB in the snapshot (QELT_USNAP_VBUF)", kib);
            std::atomic_ref(vbuf_max_b).store((int64_t)kib * 1024, std::memory_order_release);
        }
        m = vbuf_max_b;
        plat_mutex_unlock(&set_lock);
    }
    return (uint64_t)m;
}

int usnap_uncached(uint64_t addr, uint64_t size)
{
    // Read before the lookup on purpose. If the pool index changes in between, the hint is stored
    // with the older generation and simply misses next time, rather than passing old bounds off as
    // current.
    uint64_t g = vk_mem_pool_gen();
    PoolHint& h = hint;
    // Comparing size with the space left avoids the overflow addr + size could have. For a pool
    // [0x1000, 0x5000), address 0x4000 with size 0x2000 has 0x1000 left and misses.
    if (h.gen == g && h.hi > h.lo && addr >= h.lo && size <= h.hi - addr)
        return h.uncached;
    pool_t* p = vk_mem_hooks().front.pool_find(addr, size);
    // An address in no pool counts as not uncached, and the hint keeps the last pool that was
    // found.
    if (!p)
        return 0;
    h.gen = g;
    h.lo = (uint64_t)(uintptr_t)p->mem;
    h.hi = h.lo + p->size;
    h.uncached = (p->flags & POOL_CPU_UNCACHED) != 0;
    return h.uncached;
}

int usnap_ssbo_wanted(uint64_t addr, uint64_t size)
{
    uint64_t m = vk_usnap_ssbo_max();
    if (!m || size > m)
        return 0;
    // Up to 16 KiB the limit alone decides. A larger binding, say 32 KiB under a 64 KiB limit,
    // also needs the extension on and either the any-pool setting or an uncached pool; the pool
    // lookup comes last as the dearest test.
    if (size <= 16384)
        return 1;
    return ext_on() && (ssbo_any_on() || usnap_uncached(addr, size));
}

void usnap_collect(uint64_t handle, RngVec* out)
{
    uint64_t vmax = vk_usnap_vbuf_max();
    auto fn = [&](const op_hdr* h) {
        switch (h->op) {
        case OP_BIND_UBO: {
            const p_bind_buf* b = (const p_bind_buf*)(h + 1);
            // A uniform binding above the maximum is cut, not dropped: address 0x10000 with size
            // 0x20000 gives [0x10000, 0x20000). Storage and vertex ranges above their limits are
            // left out whole instead.
            if (b->addr && b->size)
                rng_push(out, b->addr, b->addr + std::min(b->size, USNAP_UBO_MAX));
            break;
        }
        case OP_BIND_SSBO: {
            const p_bind_buf* b = (const p_bind_buf*)(h + 1);
            if (b->addr && b->size && usnap_ssbo_wanted(b->addr, b->size))
                rng_push(out, b->addr, b->addr + b->size);
            break;
        }
        case OP_BIND_VBUF: {
            if (!vmax || !ext_on())
                break;
            const NVNbufferRange* r;
            int n = vbuf_ranges(h, &r);
            for (int i = 0; i < n; i++)
                if (r[i].address && r[i].size && r[i].size <= vmax && usnap_uncached(r[i].address, r[i].size))
                    rng_push(out, r[i].address, r[i].address + r[i].size);
            break;
        }
        default:
            break;
        }
        return 1;
    };
    walk_ops(handle, 0, 16, fn);
}

int collect_upto(const uint64_t* handles, int n, RngVec* out)
{
    // Shared by all the handles through the lambda's reference, so the draws are counted across
    // the submission and not per handle.
    int budget = USNAP_SPLIT_DRAWS;
    auto fn = [&](const op_hdr* h) {
        switch (h->op) {
        case OP_BIND_UBO: {
            const p_bind_buf* b = (const p_bind_buf*)(h + 1);
            // Only lo is rounded; hi still counts from the bound address. Address 0x1234 with size
            // 0x100 gives [0x1200, 0x1334).
            if (b->addr && b->size)
                rng_push(out, b->addr & ~(USNAP_STEP - 1), b->addr + std::min(b->size, USNAP_UBO_MAX));
            return 1;
        }
        default:
            // The 320th draw brings the budget to 0 and stops the walk, so binds after it are not
            // collected. The loop over the handles tests the budget as well, because it ignores
            // what walk_ops returns.
            if (nvn_op_class(h->op) == NvnOpClass::draw)
                return --budget > 0 ? 1 : 0;
            return 1;
        }
    };
    for (int i = 0; i < n && budget > 0; i++)
        if (handles[i])
            walk_ops(handles[i], 0, 16, fn);
    return budget <= 0;
}

void usnap_sort(Rng* r, int n)
{
    if (n < 2)
        return;
    uint64_t mn = r[0].lo, mx = r[0].lo;
    for (int i = 1; i < n; i++) {
        mn = std::min(mn, r[i].lo);
        mx = std::max(mx, r[i].lo);
    }
    // 41 bits are the 8 ignored low bits plus three digits of 11. A wider spread would lose its
    // top bits in the radix passes and come out misordered.
    if (mx - mn > (1ull << 41) - 1) {
        std::stable_sort(r, r + n, [](const Rng& a, const Rng& b) { return a.lo < b.lo; });
        return;
    }
    if (tls.sort_cap < n) {
        int c = tls.sort_cap ? tls.sort_cap : 1024;
        while (c < n)
            c *= 2;
        Rng* t = (Rng*)realloc(tls.sort_tmp, (size_t)c * sizeof(Rng));
        if (!t)
            rt_fatal("vk_usnap: out of memory");
        tls.sort_tmp = t;
        tls.sort_cap = c;
    }
    Rng* src = r;
    Rng* dst = tls.sort_tmp;
    static thread_local uint32_t cnt[2048];
    // The shifts are 8, 19 and 30, lowest digit first. Each pass must keep the order of equal
    // digits, or it would undo the work of the pass before it.
    for (int shift = 8; shift <= 30; shift += 11) {
        memset(cnt, 0, sizeof cnt);
        for (int i = 0; i < n; i++)
            cnt[((src[i].lo - mn) >> shift) & 2047]++;
        // Turns the counts into start positions: counts 2, 0, 3 become 0, 2, 2. The copy below
        // then advances a digit's position with each range it places, going forward so that equal
        // digits stay in order.
        uint32_t sum = 0;
        for (int k = 0; k < 2048; k++) {
            uint32_t c = cnt[k];
            cnt[k] = sum;
            sum += c;
        }
        for (int i = 0; i < n; i++)
            dst[cnt[((src[i].lo - mn) >> shift) & 2047]++] = src[i];
        std::swap(src, dst);
    }
    // Three passes leave the result in the scratch.
    memcpy(r, src, (size_t)n * sizeof(Rng));
}

// ---- Takes ------------------------------------------------------------------------------

void usnap_take_free(UsnapTake* t)
{
    if (!t)
        return;
    free(t->xr);
    free(t->xbytes);
    free(t->rng);
    free(t->off);
    free(t->bytes);
    free(t);
}

int usnap_take_compare(void)
{
    take_mode_read();
    return cmp_on > 0;
}

void* vk_usnap_take(const uint64_t* handles, int n)
{
    take_mode_read();
    if (n <= 0 || !handles)
        return nullptr;
    // Counting mode makes a take whatever at_submit says, as the comparison needs the bytes of the
    // submit.
    if (!cmp_on && !rt_knob_now(at_submit))
        return nullptr;
    RngVec& col = tls.take_col;
    col.n = 0;
    for (int i = 0; i < n; i++)
        if (handles[i])
            usnap_collect(handles[i], &col);
    usnap_sort(col.r, col.n);

    // Zeroed, so a submission that binds nothing still gets a valid take with null arrays, which
    // usnap_take_free and usnap_take_bytes both accept.
    UsnapTake* t = (UsnapTake*)calloc(1, sizeof(UsnapTake));
    if (!t)
        rt_fatal("vk_usnap: out of memory (take)");
    t->h0 = handles[0];
    t->n = n;
    if (col.n) {
        // Merging can only lower the count, so the number of collected ranges is enough room for
        // both arrays.
        t->rng = (Rng*)malloc((size_t)col.n * sizeof(Rng));
        t->off = (uint64_t*)malloc((size_t)col.n * sizeof(uint64_t));
        if (!t->rng || !t->off)
            rt_fatal("vk_usnap: out of memory (take)");
        uint64_t total = 0;
        for (int i = 0; i < col.n;) {
            uint64_t lo = col.r[i].lo, hi = col.r[i].hi;
            int j = i + 1;
            for (; j < col.n && col.r[j].lo <= hi; j++) {
                hi = std::max(hi, col.r[j].hi);
                // Needed because usnap_sort ignores the low 8 bits: [0x1080, 0x1100) may come
                // before [0x1010, 0x1020). Taking the smaller lo makes the merged range [0x1010,
                // 0x1100); without it the bytes from 0x1010 would be missing.
                lo = std::min(lo, col.r[j].lo);
            }
            t->rng[t->nrng] = {lo, hi};
            // The offset is the total before this range is added: merged ranges of 0x100 and 0x80
            // bytes get offsets 0 and 0x100 in a block of 0x180.
            t->off[t->nrng++] = total;
            total += hi - lo;
            i = j;
        }
        t->bytes = (uint8_t*)malloc(total ? total : 1);
        if (!t->bytes)
            rt_fatal("vk_usnap: out of memory (take of %llu bytes)", (unsigned long long)total);
        for (int k = 0; k < t->nrng; k++)
            mem_copy_out(t->bytes + t->off[k], t->rng[k].lo, t->rng[k].hi - t->rng[k].lo);
    }

    if (x_mode > 0) {
        // The storage and vertex ranges the snapshot leaves out.
        int nx = 0, cx = 0;
        XRng* xr = nullptr;
        uint64_t vmax = vk_usnap_vbuf_max();
        auto add = [&](uint64_t lo, uint64_t hi, int kind) {
            if (nx == cx) {
                cx = cx ? cx * 2 : 64;
                XRng* g = (XRng*)realloc(xr, (size_t)cx * sizeof(XRng));
                if (!g)
                    rt_fatal("vk_usnap: out of memory (cmp x)");
                xr = g;
            }
            xr[nx++] = {lo, hi, 0, kind};
        };
        auto fn = [&](const op_hdr* h) {
            if (h->op == OP_BIND_SSBO) {
                const p_bind_buf* b = (const p_bind_buf*)(h + 1);
                if (b->addr && b->size && !usnap_ssbo_wanted(b->addr, b->size))
                    add(b->addr, b->addr + b->size, 0);
            } else if (h->op == OP_BIND_VBUF && x_mode > 1) {
                const NVNbufferRange* r;
                int k = vbuf_ranges(h, &r);
                for (int i = 0; i < k; i++) {
                    if (!r[i].address || !r[i].size)
                        continue;
                    if (!vmax || r[i].size > vmax || !usnap_uncached(r[i].address, r[i].size))
                        add(r[i].address, r[i].address + r[i].size, 1);
                }
            }
            return 1;
        };
        for (int i = 0; i < n; i++)
            if (handles[i])
                walk_ops(handles[i], 0, 8, fn);
        // Ordering by lo and then hi puts exact duplicates side by side for the loop below. Ranges
        // that merely overlap are kept apart, each with its own bytes, so they are counted
        // separately.
        std::sort(xr, xr + nx, [](const XRng& a, const XRng& b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; });
        int m = 0;
        uint64_t total = 0;
        for (int i = 0; i < nx; i++) {
            if (m && xr[m - 1].lo == xr[i].lo && xr[m - 1].hi == xr[i].hi)
                continue;
            // Compacts in place; m never passes i, so no unread entry is overwritten.
            xr[m] = xr[i];
            xr[m].off = total;
            total += xr[m].hi - xr[m].lo;
            m++;
        }
        if (m) {
            t->xbytes = (uint8_t*)malloc(total);
            if (!t->xbytes)
                rt_fatal("vk_usnap: out of memory (cmp x)");
            for (int i = 0; i < m; i++)
                mem_copy_out(t->xbytes + xr[i].off, xr[i].lo, xr[i].hi - xr[i].lo);
            // The take owns the array from here on, and usnap_take_free releases it.
            t->xr = xr;
            t->nxr = m;
        } else {
            free(xr);
        }
    }
    return t;
}

// Hands the take over to the calling thread's single slot, freeing one still waiting there. The
// pop has to run on the same thread to find it.
void vk_usnap_take_use(void* take)
{
    usnap_take_free(tls.pending);
    tls.pending = (UsnapTake*)take;
}

UsnapTake* usnap_take_pop(const uint64_t* handles, int n)
{
    UsnapTake* t = tls.pending;
    // Emptied before the check, so a take that does not match is never offered to a later
    // submission. On a match the caller owns the take.
    tls.pending = nullptr;
    if (!t)
        return nullptr;
    if (n > 0 && t->n == n && t->h0 == handles[0])
        return t;
    if (mismatch_logs.fetch_add(1, std::memory_order_relaxed) < 3)
        rt_log("vk_usnap: a submit's copy did not match its submission: left out");
    usnap_take_free(t);
    return nullptr;
}

const uint8_t* usnap_take_bytes(const UsnapTake* t, uint64_t lo, uint64_t hi)
{
    if (!t || !t->nrng)
        return nullptr;
    // The last range whose lo is at most lo.
    int a = 0, b = t->nrng;
    // Ends with a as the number of ranges starting at or below lo. With starts 0x1000, 0x3000 and
    // 0x5000, a lookup of 0x3400 gives 2, so index 1 is the candidate.
    while (a < b) {
        int m = (a + b) / 2;
        if (t->rng[m].lo <= lo)
            a = m + 1;
        else
            b = m;
    }
    if (!a)
        return nullptr;
    const Rng& r = t->rng[a - 1];
    // A piece reaching past the merged range is refused whole, never served in part. A returned
    // pointer lies inside the take and is good only until that is freed.
    if (hi > r.hi)
        return nullptr;
    return t->bytes + t->off[a - 1] + (lo - r.lo);
}

void usnap_take_cmp_region(uint64_t lo, uint64_t hi, const uint8_t* cur, const uint8_t* was)
{
    plat_mutex_lock(&cmp_lock);
    uint64_t f = frame_now();
    // A frame's figures are logged when the first region of another frame arrives, and only if
    // something changed.
    if (f != g_cmp.frame) {
        if (g_cmp.changed)
            rt_log("vk_usnap: f%llu %u of %u uniform ranges (%llu bytes) changed between the submit and the "
                   "recording:%s",
                   (unsigned long long)g_cmp.frame, g_cmp.changed, g_cmp.ranges, (unsigned long long)g_cmp.bytes,
                   g_cmp.first);
        memset(&g_cmp, 0, sizeof g_cmp);
        g_cmp.frame = f;
    }
    g_cmp.ranges++;
    uint64_t d = differing(cur, was, hi - lo, 256);
    if (d) {
        g_cmp.changed++;
        g_cmp.bytes += d;
        // Names at most four regions, and starts one only with at least 40 characters of the text
        // left.
        if (g_cmp.changed <= 4 && g_cmp.k < 160) {
            int w = snprintf(g_cmp.first + g_cmp.k, sizeof g_cmp.first - g_cmp.k, " %#llx+%#llx (%llu)",
                             (unsigned long long)lo,
                             (unsigned long long)(hi - lo), (unsigned long long)d);
            // snprintf returns the length it wanted, not what fitted. From k 150, a wanted 60
            // would give 210; the clamp holds k at 199, the terminator.
            if (w > 0)
                g_cmp.k = std::min(g_cmp.k + w, (int)sizeof g_cmp.first - 1);
        }
    }
    plat_mutex_unlock(&cmp_lock);
}

void usnap_take_cmp_extra(const UsnapTake* t)
{
    if (!t || !t->nxr)
        return;
    plat_mutex_lock(&cmp_lock);
    uint64_t f = frame_now();
    if (f != g_cmpx.frame) {
        if (g_cmpx.changed[0] || g_cmpx.changed[1])
            rt_log("vk_usnap: f%llu cmp x: storage %llu of %llu ranges changed, vertex %llu of %llu (%llu bytes) "
                   "since the submit:%s",
                   (unsigned long long)g_cmpx.frame, (unsigned long long)g_cmpx.changed[0],
                   (unsigned long long)g_cmpx.ranges[0], (unsigned long long)g_cmpx.changed[1],
                   (unsigned long long)g_cmpx.ranges[1], (unsigned long long)(g_cmpx.bytes[0] + g_cmpx.bytes[1]),
                   g_cmpx.text);
        memset(&g_cmpx, 0, sizeof g_cmpx);
        g_cmpx.frame = f;
    }
    uint8_t buf[512];
    for (int i = 0; i < t->nxr; i++) {
        const XRng& x = t->xr[i];
        int k = x.kind;
        g_cmpx.ranges[k]++;
        uint64_t d = 0;
        // Guest memory is read through a 512-byte buffer, so 1300 bytes go as 512, 512 and 276.
        // The same distance from x.lo finds the matching bytes in the take.
        for (uint64_t at = x.lo; at < x.hi; at += sizeof buf) {
            uint64_t m = std::min<uint64_t>(sizeof buf, x.hi - at);
            mem_copy_out(buf, at, m);
            d += differing(buf, t->xbytes + x.off + (at - x.lo), m, m);
        }
        if (!d)
            continue;
        g_cmpx.changed[k]++;
        g_cmpx.bytes[k] += d;
        if (g_cmpx.k <= 339) {
            int w = snprintf(g_cmpx.text + g_cmpx.k, sizeof g_cmpx.text - g_cmpx.k, " %c%#llx+%#llx(%llu)",
                             k ? 'v' : 's',
                             (unsigned long long)x.lo, (unsigned long long)(x.hi - x.lo), (unsigned long long)d);
            if (w > 0)
                g_cmpx.k = std::min(g_cmpx.k + w, (int)sizeof g_cmpx.text - 1);
        }
    }
    plat_mutex_unlock(&cmp_lock);
}

// Memory pools and buffers: pool placement (the game's storage, the GPU-only
// window, or the runtime's own storage), the pool address index, virtual-pool
// mapping requests, and the CPU-write and CPU-read notices.
#include <string.h>
#include <sys/mman.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/api/nvn_pool_index.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

// Backs the game's memory pool and buffer calls. pool_initialize picks the address for a pool,
// offers the pool to the back end, and then enters it in pool_index, which nvn_pool_find searches;
// pool_finalize takes it out of the index first and gives its address back last. A buffer owns no
// memory: it holds a pool pointer, an offset and a size, and its address is worked out from the
// pool at each call. Pool and buffer calls test magic or a null pointer to tell live objects from
// finished ones. Flushes and large memcpy calls are passed on so that the GPU side hears of CPU
// access.
NVN_LINKED(nvn_api_obj);

namespace {

constexpr uint64_t k_64k = 0x10000;

// Half-open range [lo, hi) of addresses taken in the GPU window.
struct Span {
    uint64_t lo, hi;
};
// A block, once allocated, stays in its slot for the life of the process; used only says whether a
// pool holds it now. size is the size at allocation and can exceed that of the pool using it.
struct OwnStorage {
    uint8_t* mem;
    uint64_t size;
    int used;
};

// pool_lock guards the index, the window spans and the own-storage slots.
PlatMutex pool_lock;
pidx pool_index;
// The first ngva entries are sorted by address and do not overlap; the gap search in take_window
// relies on both.
Span gva[1024];
int ngva;
OwnStorage own_storage[4];

std::atomic<uint64_t> reinit_n{0}, reinit_bytes{0};
// Indexed by caller (0 pool flush, 1 buffer flush), by flush_class, then 0 for calls and 1 for
// bytes.
std::atomic<uint64_t> flush_stat[2][3][2];

int pow2(uint64_t n) { return n && (n & (n - 1)) == 0; }

// First fit in the window; 0 when full.
uint64_t take_window(uint64_t size)
{
    // A full table reads as a full window to the caller, and the insert below needs one free
    // entry. The caller holds pool_lock.
    if (ngva >= 1024)
        return 0;
    // start is the lowest address not yet ruled out. With spans at LO+0..0x10000 and LO+0x40000
    // upwards, a request for 0x20000 finds no room before the first, moves start to LO+0x10000,
    // sees a gap of 0x30000 before the second and is inserted at index 1.
    uint64_t start = NVN_GPU_WINDOW_LO;
    int at = ngva;
    for (int i = 0; i < ngva; i++) {
        // The first test keeps the unsigned subtraction from wrapping.
        if (gva[i].lo >= start && gva[i].lo - start >= size) {
            at = i;
            break;
        }
        if (gva[i].hi > start)
            start = gva[i].hi;
    }
    // Comparing the remaining room with size, instead of start + size with the end, cannot
    // overflow for a huge size.
    if (start > NVN_GPU_WINDOW_HI || NVN_GPU_WINDOW_HI - start < size)
        return 0;
    // Shifting the tail up keeps the table sorted; when appending, at equals ngva and nothing
    // moves.
    memmove(&gva[at + 1], &gva[at], sizeof(Span) * (size_t)(ngva - at));
    gva[at] = {start, start + size};
    ngva++;
    return start;
}

// Only an exact start address matches, and an unknown one changes nothing. The caller holds
// pool_lock.
void drop_window(uint64_t lo)
{
    for (int i = 0; i < ngva; i++)
        if (gva[i].lo == lo) {
            memmove(&gva[i], &gva[i + 1], sizeof(Span) * (size_t)(ngva - i - 1));
            ngva--;
            return;
        }
}

// The slot of a free block of at least size bytes, or a new block; -1 when none.
int take_own(uint64_t size)
{
    // The first idle block that is large enough wins, not the closest in size, so a small pool can
    // occupy a large block.
    for (int i = 0; i < 4; i++)
        if (own_storage[i].mem && !own_storage[i].used && own_storage[i].size >= size) {
            own_storage[i].used = 1;
            return i;
        }
    // Only a slot that never had a block is filled. Four idle blocks of 1 MiB therefore still give
    // -1 for a request of 2 MiB.
    for (int i = 0; i < 4; i++)
        if (!own_storage[i].mem) {
            uint8_t* m = (uint8_t*)plat_mem_alloc(size);
            if (!m)
                return -1;
            plat_mem_name(m, size, "Qelt nvn own storage");
            own_storage[i] = {m, size, 1};
            return i;
        }
    return -1;
}

// Marks the slot idle without releasing or clearing the block. A pointer that belongs to no slot
// is ignored, which pool_finalize relies on for virtual pools.
void free_own(const uint8_t* mem)
{
    for (OwnStorage& o : own_storage)
        if (o.mem == mem)
            o.used = 0;
}

int labels_on(void)
{
    // -1 means not read yet. Threads racing here each read the setting and store their result, so
    // no lock is needed.
    static std::atomic<int> on{-1};
    int v = on.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* s = cfg_get("QELT_MEM_POOL_LABELS");
        // Unset, empty, or starting with 0 means off.
        v = s && *s && *s != '0';
        on.store(v, std::memory_order_relaxed);
    }
    return v;
}

// KiB of resident 4 KiB pages of [p, p + n) that are entirely zero.
long long zero_kib(const uint8_t* p, uint64_t n)
{
    // A partial page at the end is not counted. p has to be page aligned for mincore, which
    // pool_label checks before it calls.
    uint64_t pages = n / 4096;
    long long z = 0;
    unsigned char v[256];
    // Works in batches of 256 pages (1 MiB), the number of entries v can hold.
    for (uint64_t i = 0; i < pages; i += 256) {
        uint64_t k = pages - i < 256 ? pages - i : 256;
        // A failure discards the count so far and gives 0 for the whole range.
        if (mincore((void*)(p + i * 4096), k * 4096, v) != 0)
            return 0;
        for (uint64_t j = 0; j < k; j++) {
            // Bit 0 is set for a resident page. The others are skipped because reading them would
            // bring them into RAM and distort what is being measured.
            if (!(v[j] & 1))
                continue;
            const uint64_t* w = (const uint64_t*)(p + (i + j) * 4096);
            int zero = 1;
            // 512 words of 8 bytes make one page; the loop stops at the first word that is not
            // zero.
            for (int q = 0; q < 512 && zero; q++)
                zero = w[q] == 0;
            z += zero * 4;
        }
    }
    return z;
}

// Class 0 is cached, 1 uncached, 2 everything else: no pool, no CPU access, or no caching flag.
// The no-access flag is tested first and so wins over a caching flag.
int flush_class(const pool_t* p)
{
    if (!p || (p->flags & NVN_POOL_CPU_NO_ACCESS))
        return 2;
    if (p->flags & NVN_POOL_CPU_CACHED)
        return 0;
    if (p->flags & NVN_POOL_CPU_UNCACHED)
        return 1;
    return 2;
}

void count_flush(int row, const pool_t* p, uint64_t size)
{
    if (!(rt_trace & RT_TRACE_PERF))
        return;
    int k = flush_class(p);
    flush_stat[row][k][0].fetch_add(1, std::memory_order_relaxed);
    flush_stat[row][k][1].fetch_add(size, std::memory_order_relaxed);
}

// pool_initialize sets magic; pool_finalize and a failed initialization clear it. The test reads
// through p, so any pointer but null must be readable.
int pool_live(const pool_t* p) { return p && p->magic == NVN_MAGIC_POOL; }

}  // namespace

// Names the range of the game's storage for a pool, even when the pool's own address is in the GPU
// window. Pools without game storage, or with storage that is not page aligned, are left unnamed.
void pool_label(pool_t* p, int live)
{
    if (!labels_on() || !p->game_mem || ((uintptr_t)p->game_mem & 4095))
        return;
    char name[40];
    if (live)
        snprintf(name, sizeof name, "Qelt pool %#x", p->flags);
    else
        snprintf(name, sizeof name, "Qelt guest pool freed");
    plat_mem_name(p->game_mem, p->size, name);
    // The scan for zero pages touches the whole resident part of the pool, so it runs only for a
    // GPU-only pool being set up, not when it is finalized.
    if (p->flags & NVN_POOL_CPU_NO_ACCESS) {
        int64_t res = plat_mem_resident(p->game_mem, p->size);
        rt_log("mem: pool %p+%#llx flags %#x %s: %lld KiB of its storage in RAM, %lld KiB of it zeros",
               (void*)p->game_mem, (unsigned long long)p->size, p->flags, live ? "set up" : "finalized",
               (long long)(res < 0 ? 0 : res / 1024), live ? zero_kib(p->game_mem, p->size) : 0ll);
    }
}

// Null when no indexed pool matches; pools the GPU cannot access are not in the index. The lock
// covers the lookup only, so the result can be used only as long as the pool stays initialized.
pool_t* nvn_pool_find(uint64_t addr, uint64_t len)
{
    plat_mutex_lock_shared(&pool_lock);
    const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)addr, len);
    pool_t* p = e ? (pool_t*)e->key : nullptr;
    plat_mutex_unlock_shared(&pool_lock);
    return p;
}

void nvn_guest_written(uint64_t addr, uint64_t size)
{
    if (size)
        gfx_backend()->guest_written(addr, size);
}

void nvn_pool_reinit_stats(uint64_t* n, uint64_t* bytes)
{
    *n = reinit_n.load();
    *bytes = reinit_bytes.load();
}

// Each cell is swapped with zero, so a call reports what came in since the last one. The cells are
// swapped one by one, so a flush arriving meanwhile can have its call and its bytes in different
// reports.
void nvn_flush_stats(uint64_t out[2][3][2])
{
    for (int a = 0; a < 2; a++)
        for (int b = 0; b < 3; b++)
            for (int c = 0; c < 2; c++)
                out[a][b][c] = flush_stat[a][b][c].exchange(0);
}

// Expects a live pool; both callers check magic first. The pool leaves the index before the back
// end drops it, so lookups stop finding it, and its address is released only after pool_fini, so
// no new pool can get an address the back end still uses.
void pool_finalize(pool_t* p)
{
    // The same condition as for the insert in pool_initialize: pools without GPU access were never
    // indexed.
    if (!(p->flags & NVN_POOL_GPU_NO_ACCESS)) {
        plat_mutex_lock(&pool_lock);
        pidx_remove(&pool_index, p, nullptr);
        plat_mutex_unlock(&pool_lock);
    }
    pool_label(p, 0);
    gfx_backend()->pool_fini(p);
    plat_mutex_lock(&pool_lock);
    if (nvn_in_gpu_window((uint64_t)(uintptr_t)p->mem))
        drop_window((uint64_t)(uintptr_t)p->mem);
    // Also true for a virtual pool, whose window address matches no own-storage slot.
    if (!p->game_mem)
        free_own(p->mem);
    plat_mutex_unlock(&pool_lock);
    // Drops the window or own-storage address, so later address queries give the game's pointer,
    // or null if there was none.
    p->mem = p->game_mem;
    p->span = 0;
    p->magic = 0;
}

static int pool_initialize(pool_t* p, const pool_builder_t* b)
{
    // The old pool has to be finalized before the memset below, which would wipe the address and
    // flags needed to release it.
    if (p->magic == NVN_MAGIC_POOL) {
        long long n = (long long)reinit_n.fetch_add(1) + 1;
        reinit_bytes.fetch_add(p->size);
        // Logs the first four cases and then only at powers of two: 1, 2, 3, 4, 8, 16 and so on.
        if (n <= 4 || pow2((uint64_t)n))
            rt_log("nvn: MemoryPoolInitialize on live pool %p (mem %p size %#llx flags %#x): finalized first "
                   "(%lld so far)", (void*)p, (void*)p->mem, (unsigned long long)p->size, p->flags, n);
        pool_finalize(p);
    }
    memset(p, 0, sizeof *p);
    p->magic = NVN_MAGIC_POOL;
    p->flags = b->flags;
    p->size = b->size;
    // Both start as the game's pointer. Placement below may replace mem, while game_mem keeps what
    // the game passed.
    p->game_mem = p->mem = b->storage;
    const uint32_t f = p->flags;
    const unsigned long long sz = p->size;
    int own = -1;
    bool ok = true, windowed = false;
    if (f & (NVN_POOL_PHYSICAL | NVN_POOL_VIRTUAL)) {
        // Physical and virtual pools are checked here. Plain pools skip this block and keep the
        // game's storage, or try the runtime's own further down.
        const bool virt = f & NVN_POOL_VIRTUAL;
        const char* kind = virt ? "virtual" : "physical";
        bool want_window = false;
        if ((f & NVN_POOL_PHYSICAL) && (f & NVN_POOL_VIRTUAL)) {
            rt_log("nvn: pool flags %#x are both PHYSICAL and VIRTUAL", f);
            ok = false;
        } else if (sz == 0 || sz % k_64k) {
            // For example 0x20000 passes, while 0x18000 leaves a remainder of 0x8000 and fails.
            // MapVirtual works in the same 64 KiB units.
            rt_log("nvn: %s pool size %#llx is not a multiple of 64 KiB", kind, sz);
            ok = false;
        } else if (virt) {
            if (p->game_mem) {
                rt_log("nvn: virtual pool given storage %p", (void*)p->game_mem);
                ok = false;
            } else if (f & NVN_POOL_CPU_NO_ACCESS) {
                want_window = true;
            } else {
                rt_log("nvn: CPU-visible virtual pool (flags %#x, size %#llx) refused", f, sz);
                ok = false;
            }
        } else if (!p->game_mem) {
            rt_log("nvn: physical pool without storage");
            ok = false;
        } else if (f & NVN_POOL_CPU_NO_ACCESS) {
            // The pool gets a window address although the game supplied storage.
            want_window = true;
        } else {
            rt_log("nvn: CPU-visible physical pool %p (flags %#x, size %#llx) keeps the game's storage", (void*)p, f,
                   sz);
        }
        if (ok && want_window) {
            plat_mutex_lock(&pool_lock);
            uint64_t at = take_window(sz);
            plat_mutex_unlock(&pool_lock);
            if (!at) {
                rt_log("nvn: GPU address window full, %s pool of %#llx bytes refused", kind, sz);
                ok = false;
            } else {
                // From here mem is a GPU address that nvnMemoryPoolMap and nvnBufferMap do not
                // hand out.
                p->mem = (uint8_t*)(uintptr_t)at;
                p->span = sz;
                windowed = true;
            }
        }
    }
    // Reached by plain pools without storage. Only one that is closed to the CPU and not empty can
    // get a block from the runtime.
    if (ok && !windowed && !p->game_mem) {
        if ((f & NVN_POOL_CPU_NO_ACCESS) && sz) {
            plat_mutex_lock(&pool_lock);
            own = take_own(sz);
            plat_mutex_unlock(&pool_lock);
        }
        if (own >= 0) {
            rt_log("nvn: MemoryPoolInitialize: GPU-only pool without storage (flags %#x size %#llx): the runtime's own",
                   f, sz);
            // Read without the lock: a slot's mem does not change once set, and used keeps others
            // off it.
            p->mem = own_storage[own].mem;
        } else {
            rt_log("nvn: MemoryPoolInitialize: pool without storage, flags %#x size %#llx", f, sz);
            ok = false;
        }
    }
    GfxBackend* be = gfx_backend();
    // The back end gets the pool with its final address and span, and can still refuse it.
    if (ok && !be->pool_init(p)) {
        rt_log("nvn: MemoryPoolInitialize: the %s back end refused pool %p (flags %#x, size %#llx)", be->name,
               (void*)p->mem, f, sz);
        ok = false;
    }
    // Indexed only after the back end has accepted it, so a lookup cannot return a pool the back
    // end does not know.
    if (ok && !(f & NVN_POOL_GPU_NO_ACCESS)) {
        uintptr_t lo = (uintptr_t)p->mem;
        pidx_ent e{lo, lo + (uintptr_t)p->size, lo, nullptr, (uint64_t)lo, p, 0};
        plat_mutex_lock(&pool_lock);
        int in = pidx_insert(&pool_index, &e);
        plat_mutex_unlock(&pool_lock);
        if (!in)
            rt_fatal("nvn: out of memory for the pool index");
    }
    if (ok) {
        pool_label(p, 1);
    } else {
        // Undoes the placement by hand instead of calling pool_finalize, because a failed pool was
        // neither accepted by the back end nor indexed.
        plat_mutex_lock(&pool_lock);
        if (windowed)
            drop_window((uint64_t)(uintptr_t)p->mem);
        if (own >= 0)
            own_storage[own].used = 0;
        plat_mutex_unlock(&pool_lock);
        p->magic = 0;
    }
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: MemoryPool %p mem %p size %#llx flags %#x storage %p%s", (void*)p, (void*)p->mem, sz, f,
               (void*)p->game_mem, ok ? "" : " failed");
    return ok ? 1 : 0;
}

// ---- memory-pool builder ---------------------------------------------------------------
NVN_PROC(nvnMemoryPoolBuilderSetDefaults) { memset(nvn_ptr<pool_builder_t>(c, 0), 0, sizeof(pool_builder_t)); }
NVN_PROC(nvnMemoryPoolBuilderSetDevice) { nvn_ptr<pool_builder_t>(c, 0)->device = nvn_ptr<void>(c, 1); }
NVN_PROC(nvnMemoryPoolBuilderGetDevice) { c->x[0] = (uint64_t)(uintptr_t)nvn_ptr<pool_builder_t>(c, 0)->device; }
NVN_PROC(nvnMemoryPoolBuilderSetStorage)
{
    // Storage and size are only recorded here; pool_initialize checks them together with the
    // flags.
    pool_builder_t* b = nvn_ptr<pool_builder_t>(c, 0);
    b->storage = nvn_ptr<uint8_t>(c, 1);
    b->size = c->x[2];
}
NVN_PROC(nvnMemoryPoolBuilderSetFlags) { nvn_ptr<pool_builder_t>(c, 0)->flags = nvn_u32(c, 1); }

// ---- memory pools ---------------------------------------------------------------------
NVN_PROC(nvnMemoryPoolInitialize)
{
    NvnCoreAway away;
    c->x[0] = (uint64_t)pool_initialize(nvn_ptr<pool_t>(c, 0), nvn_ptr<pool_builder_t>(c, 1));
}

NVN_PROC(nvnMemoryPoolFinalize)
{
    NvnCoreAway away;
    pool_t* p = nvn_ptr<pool_t>(c, 0);
    // Finalizing a pool twice, or one that failed to initialize, does nothing.
    if (pool_live(p))
        pool_finalize(p);
}

// All requests are checked before the back end sees the first, so a bad one leaves the pool's
// mappings as they were. The result is 1 or 0, and an empty list is valid.
NVN_PROC(nvnMemoryPoolMapVirtual)
{
    NvnCoreAway away;
    pool_t* p = nvn_ptr<pool_t>(c, 0);
    int n = nvn_i32(c, 1);
    const nvn_mapping_t* req = nvn_ptr<const nvn_mapping_t>(c, 2);
    // x[0] carries both the first argument and the result, so it is written only after the
    // arguments have been read.
    c->x[0] = 0;
    if (!pool_live(p) || !(p->flags & NVN_POOL_VIRTUAL) || !p->mem) {
        rt_log("nvn: MapVirtual target %p is not a virtual pool", (void*)p);
        return;
    }
    if (n < 0 || (!req && n != 0)) {
        rt_log("nvn: MapVirtual with %d requests at %p", n, (const void*)req);
        return;
    }
    uint64_t mapped = 0, unmapped = 0;
    for (int i = 0; i < n; i++) {
        const nvn_mapping_t& r = req[i];
        unsigned long long v = (uint64_t)r.virtual_offset, ph = (uint64_t)r.physical_offset, sz = r.size;
        // Offsets are signed, and the range tests below use their unsigned copies, so negative
        // ones have to be turned away first.
        if (r.virtual_offset < 0 || r.physical_offset < 0 || r.size == 0) {
            rt_log("nvn: MapVirtual request %d has a negative or empty range", i);
            return;
        }
        if (sz % k_64k || v % k_64k || ph % k_64k) {
            rt_log("nvn: MapVirtual request %d not 64 KiB aligned (v %#llx p %#llx n %#llx)", i, v, ph, sz);
            return;
        }
        // The first half catches a sum that wraps past 64 bits. In a pool of 0x100000 bytes,
        // offset 0xf0000 with size 0x20000 ends at 0x110000 and is refused.
        if (v + sz < v || v + sz > p->size) {
            rt_log("nvn: MapVirtual request %d exceeds the virtual pool (%#llx > %#llx)", i, v + sz,
                   (unsigned long long)p->size);
            return;
        }
        // A null physical pool asks for the range to be unmapped, and its physical offset then
        // only has to be aligned and not negative.
        if (r.physical_pool) {
            const pool_t* src = (const pool_t*)r.physical_pool;
            if (!pool_live(src) || !(src->flags & NVN_POOL_PHYSICAL)) {
                rt_log("nvn: MapVirtual request %d source %p is not a physical pool", i, r.physical_pool);
                return;
            }
            if (ph + sz < ph || ph + sz > src->size) {
                rt_log("nvn: MapVirtual request %d exceeds the physical pool (%#llx > %#llx)", i, ph + sz,
                       (unsigned long long)src->size);
                return;
            }
            mapped += sz;
        } else {
            unmapped += sz;
        }
    }
    // Fatal instead of returning 0, since some of the requests may already have been applied.
    if (!gfx_backend()->pool_map_virtual(p, n, req))
        rt_fatal("nvn: MapVirtual of %d requests failed after validation; virtual pool %p is inconsistent", n,
                 (void*)p);
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: MapVirtual pool %p, %d requests, %#llx bytes mapped, %#llx unmapped", (void*)p->mem, n,
               (unsigned long long)mapped, (unsigned long long)unmapped);
    c->x[0] = 1;
}

// A range that runs past the pool is cut, not refused: in a pool of 0x10000 bytes, offset 0xf000
// with size 0x2000 is passed on as 0x1000. Flushes that start outside the pool are dropped.
NVN_PROC(nvnMemoryPoolFlushMappedRange)
{
    pool_t* p = nvn_ptr<pool_t>(c, 0);
    int64_t off = (int64_t)c->x[1];
    uint64_t size = c->x[2];
    // Counted before the checks, with the size the game asked for.
    count_flush(0, p, size);
    if (!p || off < 0 || (uint64_t)off >= p->size)
        return;
    uint64_t left = p->size - (uint64_t)off;
    if (nvn_pool_flushed)
        nvn_pool_flushed(p, (uint64_t)off, size < left ? size : left);
}

NVN_PROC(nvnMemoryPoolGetFlags) { c->x[0] = nvn_ptr<pool_t>(c, 0)->flags; }
NVN_PROC(nvnMemoryPoolGetSize) { c->x[0] = nvn_ptr<pool_t>(c, 0)->size; }
// Gives the GPU window address for pools placed there, unlike nvnMemoryPoolMap, which gives null
// for every GPU-only pool.
NVN_PROC(nvnMemoryPoolGetBufferAddress) { c->x[0] = (uint64_t)(uintptr_t)nvn_ptr<pool_t>(c, 0)->mem; }
NVN_PROC(nvnMemoryPoolMap)
{
    const pool_t* p = nvn_ptr<pool_t>(c, 0);
    c->x[0] = (pool_live(p) && !(p->flags & NVN_POOL_CPU_NO_ACCESS)) ? (uint64_t)(uintptr_t)p->mem : 0;
}

// ---- buffers -------------------------------------------------------------------------
NVN_PROC(nvnBufferBuilderSetDevice) { nvn_ptr<buf_builder_t>(c, 0)->device = nvn_ptr<void>(c, 1); }
NVN_PROC(nvnBufferBuilderGetDevice) { c->x[0] = (uint64_t)(uintptr_t)nvn_ptr<buf_builder_t>(c, 0)->device; }
NVN_PROC(nvnBufferBuilderSetDefaults)
{
    // The device is kept, whereas the pool builder's defaults clear the whole struct.
    buf_builder_t* b = nvn_ptr<buf_builder_t>(c, 0);
    b->pool = nullptr;
    b->offset = 0;
    b->size = 0;
}
NVN_PROC(nvnBufferBuilderSetStorage)
{
    buf_builder_t* b = nvn_ptr<buf_builder_t>(c, 0);
    b->pool = nvn_ptr<pool_t>(c, 1);
    b->offset = (int64_t)c->x[2];
    b->size = c->x[3];
}

NVN_PROC(nvnBufferInitialize)
{
    buf_t* buf = nvn_ptr<buf_t>(c, 0);
    const buf_builder_t* b = nvn_ptr<buf_builder_t>(c, 1);
    const pool_t* p = b->pool;
    c->x[0] = 0;
    // The offset is checked before it is subtracted, so the remaining room cannot wrap. At offset
    // 0x1000 of a pool of 0x1000 bytes, size 0 is accepted and size 1 is not. A refused call
    // leaves the buffer untouched.
    if (!pool_live(p) || b->offset < 0 || (uint64_t)b->offset > p->size || b->size > p->size - (uint64_t)b->offset)
        return;
    *buf = {NVN_MAGIC_BUF, 0, b->pool, b->offset, b->size};
    c->x[0] = 1;
}

// Clearing the pool pointer makes later map and address queries return 0.
NVN_PROC(nvnBufferFinalize) { memset(nvn_ptr<buf_t>(c, 0), 0, sizeof(buf_t)); }

// Null when the address lies in the GPU window; nvnBufferGetAddress returns that address as it is.
NVN_PROC(nvnBufferMap)
{
    const buf_t* b = nvn_ptr<buf_t>(c, 0);
    uint64_t a = 0;
    if (b->pool && b->pool->mem) {
        a = (uint64_t)(uintptr_t)b->pool->mem + (uint64_t)b->off;
        if (nvn_in_gpu_window(a))
            a = 0;
    }
    c->x[0] = a;
}

NVN_PROC(nvnBufferGetAddress)
{
    const buf_t* b = nvn_ptr<buf_t>(c, 0);
    c->x[0] = (b->pool && b->pool->mem) ? (uint64_t)(uintptr_t)b->pool->mem + (uint64_t)b->off : 0;
}
NVN_PROC(nvnBufferGetMemoryPool) { c->x[0] = (uint64_t)(uintptr_t)nvn_ptr<buf_t>(c, 0)->pool; }
NVN_PROC(nvnBufferGetMemoryOffset) { c->x[0] = (uint64_t)nvn_ptr<buf_t>(c, 0)->off; }
NVN_PROC(nvnBufferGetSize) { c->x[0] = nvn_ptr<buf_t>(c, 0)->size; }

NVN_PROC(nvnBufferFlushMappedRange)
{
    const buf_t* b = nvn_ptr<buf_t>(c, 0);
    int64_t off = (int64_t)c->x[1];
    uint64_t size = c->x[2];
    // Unlike the pool flush, a range outside the buffer ends the program instead of being cut.
    if (off < 0 || (uint64_t)off > b->size || size > b->size - (uint64_t)off)
        rt_fatal("nvn: BufferFlushMappedRange %#llx+%#llx outside the buffer (%#llx bytes)",
                 (unsigned long long)off, (unsigned long long)size, (unsigned long long)b->size);
    count_flush(1, b->pool, size);
    if (!b->pool || !b->pool->mem || !size)
        return;
    uint64_t at = (uint64_t)(uintptr_t)b->pool->mem + (uint64_t)b->off;
    // Window addresses are not CPU memory the game could have written, so they need no notice.
    if (!nvn_in_gpu_window(at))
        gfx_backend()->guest_written(at + (uint64_t)off, size);
}

// ---- the game's memcpy --------------------------------------------------------------
static void ov_memcpy(Cpu* c)
{
    // Copied out first, because x[0] is also the return value.
    uint64_t dst = c->x[0], src = c->x[1], n = c->x[2];
    // The back end is told before the copy, while it can still act on the source bytes. Copies of
    // up to 1023 bytes skip the notice; 1024 is the first size that gives it.
    if (n > 1023)
        gfx_backend()->guest_read(src, n);
    // memmove keeps overlapping ranges well defined.
    memmove((void*)(uintptr_t)dst, (const void*)(uintptr_t)src, n);
    // Marked after the bytes are in place, so whoever reacts to the mark finds the new contents.
    mem_mark(dst, n);
    c->x[0] = dst;
}
RT_OVERRIDE(ov_memcpy_entry, "memcpy", ov_memcpy);

// For the tests: the override's host function.
GuestFn nvn_ov_memcpy(void) { return ov_memcpy; }

// The front end's parts of the Vulkan memory and texture layers' calls upward
// (VkMemHooks, VkTexHooks in their doors), filled when the program starts. In
// this file because it is in every binary that has the front end's pools.
namespace {
// Runs before main, so the hooks are set before the game makes its first call.
__attribute__((constructor)) void fill_vk_hooks(void)
{
    vk_mem_hooks().front = {
        .flush_stats = nvn_flush_stats,
        .pool_find = nvn_pool_find,
        .pool_reinit_stats = nvn_pool_reinit_stats,
    };
    vk_tex_hooks().front = {
        .sparse_tile_layout = nvn_sparse_tile_layout,
        .submit_count = nvn_submit_count,
    };
}
}  // namespace

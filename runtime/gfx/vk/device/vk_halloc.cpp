// Host memory for the driver's command recording (vk_halloc.h).
#include "gfx/vk/device/vk_halloc.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

namespace {

constexpr size_t kSmallMax = 16 * kHallocClasses;   // 512
constexpr size_t kSlab = 64 * 1024;
constexpr uint32_t kBig = 0xffffffffu;
constexpr uint32_t kBatch = kHallocCap / 4;        // blocks a refill takes from the shared list

// The 16 bytes before every block: its class (kBig for a heap block) and,
// for a heap block, the distance back to the heap's pointer and the size
// asked for.
struct Hdr {
    uint32_t cls;
    uint32_t off;
    uint64_t size;
};
static_assert(sizeof(Hdr) == 16, "blocks stay 16-byte aligned");

inline Hdr* hdr(void* p) { return (Hdr*)p - 1; }
inline void*& link(void* p) { return *(void**)p; }
inline size_t block_bytes(uint32_t c) { return sizeof(Hdr) + 16 * (size_t)(c + 1); }

// The calling thread's free lists (the link in each free block's first word).
struct TCache {
    void* head[kHallocClasses];
    uint32_t n[kHallocClasses];
    int registered;                  // the exit flush is armed
};
constinit thread_local TCache tc{};

// The shared lists and every slab taken (each slab's first word links the
// next; the slab stays reachable for leak checkers and is never freed).
struct Shared {
    PlatMutex lock;
    void* head[kHallocClasses];
    uint32_t n[kHallocClasses];
    void* slabs;
};
constinit Shared sh{};

// Takes the first k blocks (k >= 1, the list holds them) off list `from`:
// *first and *last are the taken run's ends, still linked among themselves.
void cut(void*& from, uint32_t k, void** first, void** last)
{
    void* l = from;
    for (uint32_t i = 1; i < k; i++)
        l = link(l);
    *first = from;
    *last = l;
    from = link(l);
}

// Puts a run of k blocks (first .. last) onto the shared list of class c.
void give(uint32_t c, void* first, void* last, uint32_t k)
{
    plat_mutex_lock(&sh.lock);
    link(last) = sh.head[c];
    sh.head[c] = first;
    sh.n[c] += k;
    plat_mutex_unlock(&sh.lock);
}

// A fork while another thread holds the shared lists' lock would leave the
// child's first refill waiting on it for good: the forking thread holds the
// lock across the fork, and each side (the child's one thread being the one
// that took it) lets it go.
void fork_prepare(void) { plat_mutex_lock(&sh.lock); }
void fork_done(void) { plat_mutex_unlock(&sh.lock); }
[[maybe_unused]] const int fork_handlers = pthread_atfork(fork_prepare, fork_done, fork_done);

// At a thread's exit its blocks go to the shared lists. (A block the thread
// frees after this, from a later exit handler, stays in its lists: lost to
// reuse, still reachable through its slab.)
struct ExitFlush {
    ~ExitFlush()
    {
        for (uint32_t c = 0; c < kHallocClasses; c++) {
            if (!tc.n[c])
                continue;
            void *first, *last;
            cut(tc.head[c], tc.n[c], &first, &last);
            give(c, first, last, tc.n[c]);
            tc.n[c] = 0;
        }
    }
};

// Arms the calling thread's exit flush (once a thread).
void arm_exit(void)
{
    if (!tc.registered) {
        static thread_local ExitFlush flush;
        (void)&flush;
        tc.registered = 1;
    }
}

// After a free: the exit flush armed, and past the cap half the list on.
[[gnu::noinline]] void freed_slow(uint32_t c)
{
    arm_exit();
    if (tc.n[c] <= kHallocCap)
        return;
    void *first, *last;
    cut(tc.head[c], kHallocCap / 2, &first, &last);
    tc.n[c] -= kHallocCap / 2;
    give(c, first, last, kHallocCap / 2);
}

// The calling thread's list of class c is empty: blocks from the shared
// list, else a new slab cut into blocks of the class. NULL when the heap
// has no slab to give.
[[gnu::noinline]] void* refill(uint32_t c)
{
    arm_exit();
    plat_mutex_lock(&sh.lock);
    if (sh.n[c]) {
        const uint32_t k = sh.n[c] < kBatch ? sh.n[c] : kBatch;
        void *first, *last;
        cut(sh.head[c], k, &first, &last);
        sh.n[c] -= k;
        plat_mutex_unlock(&sh.lock);
        link(last) = tc.head[c];
        tc.head[c] = first;
        tc.n[c] += k;
    } else {
        plat_mutex_unlock(&sh.lock);
        uint8_t* slab = (uint8_t*)malloc(kSlab);
        if (!slab)
            return nullptr;
        plat_mutex_lock(&sh.lock);
        link(slab) = sh.slabs;
        sh.slabs = slab;
        plat_mutex_unlock(&sh.lock);
        const size_t bs = block_bytes(c);
        // The slab's first 16 bytes hold its link; blocks follow.
        for (size_t at = 16; at + bs <= kSlab; at += bs) {
            Hdr* h = (Hdr*)(slab + at);
            h->cls = c;
            h->off = 0;
            h->size = 0;
            void* p = h + 1;
            link(p) = tc.head[c];
            tc.head[c] = p;
            tc.n[c]++;
        }
    }
    void* p = tc.head[c];
    tc.head[c] = link(p);
    tc.n[c]--;
    return p;
}

// A block the lists do not serve: from the heap, with its header before the
// aligned address.
[[gnu::noinline]] void* big_alloc(size_t size, size_t align)
{
    if (align < 16)
        align = 16;
    if (align & (align - 1) || align > 0x80000000u || size > SIZE_MAX - align - sizeof(Hdr))
        return nullptr;
    uint8_t* raw = (uint8_t*)malloc(size + align + sizeof(Hdr));
    if (!raw)
        return nullptr;
    // The first aligned address with room for the header before it lies
    // within align + 16 bytes of the heap's, whatever its alignment.
    uintptr_t user = ((uintptr_t)raw + sizeof(Hdr) + align - 1) & ~(uintptr_t)(align - 1);
    Hdr* h = hdr((void*)user);
    h->cls = kBig;
    h->off = (uint32_t)(user - (uintptr_t)raw);
    h->size = size;
    return (void*)user;
}

void* VKAPI_PTR h_alloc(void*, size_t size, size_t align, VkSystemAllocationScope)
{
    if (size <= kSmallMax && align <= 16) [[likely]] {
        const uint32_t c = size ? (uint32_t)((size - 1) >> 4) : 0;
        void* p = tc.head[c];
        if (p) [[likely]] {
            tc.head[c] = link(p);
            tc.n[c]--;
            return p;
        }
        return refill(c);
    }
    return big_alloc(size, align);
}

void VKAPI_PTR h_free(void*, void* p)
{
    if (!p)
        return;
    const uint32_t c = hdr(p)->cls;
    if (c < kHallocClasses) [[likely]] {
        link(p) = tc.head[c];
        tc.head[c] = p;
        if (++tc.n[c] > kHallocCap || !tc.registered) [[unlikely]]
            freed_slow(c);
        return;
    }
    free((uint8_t*)p - hdr(p)->off);
}

void* VKAPI_PTR h_realloc(void* ud, void* orig, size_t size, size_t align, VkSystemAllocationScope scope)
{
    if (!orig)
        return h_alloc(ud, size, align, scope);
    if (!size) {
        h_free(ud, orig);
        return nullptr;
    }
    const size_t have = vk_halloc_usable(orig);
    const size_t a = align ? align : 1;
    if (size <= have && !((uintptr_t)orig & (a - 1)))
        return orig;
    void* p = h_alloc(ud, size, align, scope);
    if (!p)
        return nullptr;   // the original stays as it was
    memcpy(p, orig, have < size ? have : size);
    h_free(ud, orig);
    return p;
}

constexpr VkAllocationCallbacks kCallbacks = {nullptr, h_alloc, h_realloc, h_free, nullptr, nullptr};

}   // namespace

const VkAllocationCallbacks* vk_halloc_callbacks(void) { return &kCallbacks; }

size_t vk_halloc_usable(const void* p)
{
    const Hdr* h = (const Hdr*)p - 1;
    return h->cls < kHallocClasses ? 16 * (size_t)(h->cls + 1) : (size_t)h->size;
}

uint32_t vk_halloc_cached(uint32_t c) { return c < kHallocClasses ? tc.n[c] : 0; }

uint32_t vk_halloc_shared(uint32_t c)
{
    if (c >= kHallocClasses)
        return 0;
    plat_mutex_lock(&sh.lock);
    uint32_t n = sh.n[c];
    plat_mutex_unlock(&sh.lock);
    return n;
}

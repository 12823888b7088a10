// Shared memory: a sealed memfd exported as a dma-buf through the udmabuf device,
// mapped over guest ranges so the GPU side can import the very pages the guest
// uses, plus an always writable host view of the same memory. One host-view
// pointer per 4 KiB guest page below 2^39 says which pages are shared.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <linux/udmabuf.h>

#include <atomic>

namespace {

// Backs guest address ranges with memory that a device can import. plat_shared_open() builds the
// record of descriptors and host view, plat_mem_share() maps part of it at a guest address and
// enters its pages in the table, and plat_mem_unshare() swaps shared pages back to inaccessible
// memory. share_forget() clears entries without touching the mapping. The queries test nshared
// first, so they cost little while nothing is shared. once_lock guards the device and the creation
// of the table; entries and the counter are plain atomics.
constexpr uint64_t kGuestPage = 4096;
constexpr uint64_t kEntries = PLAT_MEM_TOP / kGuestPage;

std::atomic<uint8_t**> at_tab{nullptr};  // made once, never freed
std::atomic<int64_t> nshared{0};
std::atomic<int> dev_fd{-2};  // -2 not yet tried, -1 cannot be opened
PlatMutex once_lock;          // the one-time table and device opening

int real_open_dev(void) { return open("/dev/udmabuf", O_RDWR | O_CLOEXEC); }

int real_create(int dev, int memfd, uint64_t size) {
    struct udmabuf_create c;
    memset(&c, 0, sizeof c);
    c.memfd = (uint32_t)memfd;
    c.flags = UDMABUF_FLAGS_CLOEXEC;
    c.offset = 0;
    c.size = size;
    return ioctl(dev, UDMABUF_CREATE, &c);
}

PlatUdmabufOps ops = {real_open_dev, real_create};

uint8_t* entry(uint8_t** t, uint64_t i) { return __atomic_load_n(&t[i], __ATOMIC_RELAXED); }
void set_entry(uint8_t** t, uint64_t i, uint8_t* v) { __atomic_store_n(&t[i], v, __ATOMIC_RELAXED); }

// Page indices [lo, hi) of the 4 KiB pages touching [addr, addr+n) below 2^39.
bool page_span(uint64_t addr, uint64_t n, uint64_t* lo, uint64_t* hi) {
    // Partial pages count in full, and the end is cut at the top, also when addr + n wraps. For
    // addr 0x1800 and n 0x1000 the end is 0x2800, so lo is 1 and hi is 3.
    if (n == 0 || addr >= PLAT_MEM_TOP) return false;
    uint64_t end = addr + n < addr || addr + n > PLAT_MEM_TOP ? PLAT_MEM_TOP : addr + n;
    *lo = addr / kGuestPage;
    *hi = (end + kGuestPage - 1) / kGuestPage;
    return true;
}

// Works on a half-built record as well and resets what it released, so a second close does
// nothing.
void close_record(PlatShared* s) {
    if (s->map) munmap(s->map, s->size);
    if (s->dmabuf >= 0) close(s->dmabuf);
    if (s->memfd >= 0) close(s->memfd);
    s->memfd = -1;
    s->dmabuf = -1;
    s->map = nullptr;
    s->size = 0;
}

int fail(PlatShared* s, const char** why, const char* text) {
    close_record(s);
    if (why) *why = text;
    return 0;
}

}  // namespace

void plat_shared_set_udmabuf(const PlatUdmabufOps* o) {
    plat_mutex_lock(&once_lock);
    ops = o ? *o : PlatUdmabufOps{real_open_dev, real_create};
    // Forgetting the descriptor makes the next plat_shared_open() try again, even after a failure
    // was remembered as -1.
    int fd = dev_fd.exchange(-2);
    if (fd >= 0) close(fd);
    plat_mutex_unlock(&once_lock);
}

int plat_shared_open(uint64_t size, PlatShared* s, const char** why) {
    s->memfd = -1;
    s->dmabuf = -1;
    s->map = nullptr;
    s->size = 0;
    if (plat_page_size() > kGuestPage) return fail(s, why, "host pages are larger than 4 KiB");

    plat_mutex_lock(&once_lock);
    if (dev_fd.load() == -2) {
        int fd = ops.open_dev();
        dev_fd.store(fd >= 0 ? fd : -1);
    }
    int dev = dev_fd.load();
    PlatUdmabufOps use = ops;
    // With 2^27 entries of 8 bytes the table takes 1 GiB of address space. Nothing here clears it,
    // so plat_mem_alloc() must return zeroed memory. If it fails, the pointer stays null and the
    // next open tries again.
    if (dev >= 0 && !at_tab.load(std::memory_order_acquire))
        at_tab.store((uint8_t**)plat_mem_alloc(kEntries * sizeof(uint8_t*)), std::memory_order_release);
    plat_mutex_unlock(&once_lock);
    if (dev < 0) return fail(s, why, "/dev/udmabuf cannot be opened");
    if (!at_tab.load(std::memory_order_acquire)) return fail(s, why, "no address space for the page table");

    s->memfd = memfd_create("Qelt guest shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The device insists that the object can never shrink under an export.
    if (s->memfd < 0 || ftruncate(s->memfd, (off_t)size) != 0 || fcntl(s->memfd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
        return fail(s, why, "memfd refused");
    s->size = size;
    s->dmabuf = use.create(dev, s->memfd, size);
    if (s->dmabuf < 0) {
        // errno has to be read before fail(), whose close calls may overwrite it.
        bool size_refused = errno == EINVAL;
        s->dmabuf = -1;
        return fail(s, why, size_refused ? "udmabuf refused the size" : "udmabuf refused");
    }
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, s->memfd, 0);
    if (m == MAP_FAILED) return fail(s, why, "the view could not be mapped");
    s->map = (uint8_t*)m;
    return 1;
}

// Table entries point into the view, so ranges shared from this record must be unshared or
// forgotten first.
void plat_shared_close(PlatShared* s) { close_record(s); }

int plat_mem_share(uint64_t addr, uint64_t n, const PlatShared* s, uint64_t off) {
    // Returns 1 when shared, 0 when refused with the guest range untouched, and -1 once the old
    // mapping may be gone.
    uint8_t** t = at_tab.load(std::memory_order_acquire);
    if (!t || !s || s->memfd < 0 || !s->map || n == 0) return 0;
    // Unaligned requests would fail in the kernel after nothing changed; refuse them
    // here so that -1 keeps meaning "the guest range is lost".
    if (((addr | n | off) & (kGuestPage - 1)) != 0) return 0;
    if (addr + n < addr || addr + n > PLAT_MEM_TOP) return 0;
    if (off + n < off || off + n > s->size) return 0;

    // Read-only first: populating must not count as the guest's writes.
    void* p = mmap((void*)addr, n, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, s->memfd, (off_t)off);
    if (p == MAP_FAILED) return -1;
    if ((uint64_t)p != addr) {
        munmap(p, n);
        return -1;
    }
    madvise(p, n, MADV_NOHUGEPAGE);
    ww_register(addr, n);
    uint64_t pages[256];
    for (uint64_t at = addr; at < addr + n;) {
        // The page lists are thrown away. A full batch of 256 may have more behind it, so the
        // search resumes after its last page; a shorter one ends it.
        uint64_t r = plat_mem_written(at, addr + n - at, pages, 256, 1);
        if (r == ~0ull || r < 256) break;
        at = pages[255] + kGuestPage;
    }
    int64_t added = 0;
    for (uint64_t i = 0; i < n / kGuestPage; i++) {
        uint64_t idx = addr / kGuestPage + i;
        // Only pages new to the table count: sharing 4 pages of which 1 was already shared adds 3,
        // which keeps nshared in step with the filled entries.
        added += entry(t, idx) == nullptr;
        set_entry(t, idx, s->map + off + i * kGuestPage);
    }
    nshared.fetch_add(added);
    // This drops the host view's page table entries, not the data, which stays in the memfd and is
    // faulted in again on the next access.
    madvise(s->map + off, n, MADV_DONTNEED);
    if (mprotect(p, n, PROT_READ | PROT_WRITE) != 0) return -1;
    pstate_set(addr, n, 4);
    return 1;
}

int plat_mem_unshare(uint64_t addr, uint64_t n) {
    uint8_t** t = at_tab.load(std::memory_order_acquire);
    uint64_t lo, hi;
    if (!t || nshared.load() == 0 || !page_span(addr, n, &lo, &hi)) return 1;
    for (uint64_t i = lo; i < hi;) {
        if (!entry(t, i)) {
            i++;
            continue;
        }
        // Neighbouring pages are replaced with one call: with pages 2, 3 and 5 shared, the runs
        // are [2, 4) and [5, 6). If a later run fails, the earlier ones stay unshared.
        uint64_t j = i;
        while (j < hi && entry(t, j)) j++;
        uint64_t a = i * kGuestPage, len = (j - i) * kGuestPage;
        void* p = mmap((void*)a, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) return 0;
        for (uint64_t k = i; k < j; k++) set_entry(t, k, nullptr);
        nshared.fetch_sub((int64_t)(j - i));
        madvise(p, len, MADV_NOHUGEPAGE);
        ww_register(a, len);
        i = j;
    }
    return 1;
}

void* plat_mem_shared_at(uint64_t addr) {
    // The result is the host address of the page's start: for 0x5123 the caller still has to add
    // 0x123.
    if (nshared.load(std::memory_order_relaxed) == 0 || addr >= PLAT_MEM_TOP) return nullptr;
    uint8_t** t = at_tab.load(std::memory_order_acquire);
    return t ? entry(t, addr / kGuestPage) : nullptr;
}

int plat_mem_any_shared(uint64_t addr, uint64_t n) {
    uint64_t lo, hi;
    if (nshared.load(std::memory_order_relaxed) == 0 || !page_span(addr, n, &lo, &hi)) return 0;
    uint8_t** t = at_tab.load(std::memory_order_acquire);
    if (!t) return 0;
    for (uint64_t i = lo; i < hi; i++)
        if (entry(t, i)) return 1;
    return 0;
}

void share_forget(uint64_t addr, uint64_t n) {
    uint8_t** t = at_tab.load(std::memory_order_acquire);
    uint64_t lo, hi;
    if (!t || nshared.load() == 0 || !page_span(addr, n, &lo, &hi)) return;
    int64_t cleared = 0;
    for (uint64_t i = lo; i < hi; i++) {
        if (entry(t, i)) {
            set_entry(t, i, nullptr);
            cleared++;
        }
    }
    nshared.fetch_sub(cleared);
}

// Fixed-address memory: reservations at exact addresses, commit, protection and
// discard with one state byte per 4 KiB page below 2^39, the mapping of that
// per-page state onto larger host pages, and access regardless of protection.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace {

constexpr uint64_t kGuestPage = 4096;
constexpr uint64_t kTablePages = PLAT_MEM_TOP / kGuestPage;  // one byte each: 128 MiB

// One byte per 4 KiB page: 0 untracked, 1 reserved, 2 committed without access, 3 read, 4 read and
// write. From 2 up the byte is the protection argument plus 2, and a value of 2 or more means
// committed. Null until the first reservation.
std::atomic<uint8_t*> pstate{nullptr};
std::atomic<uint64_t> host_pg{0};
std::atomic<int> smem{-2};       // /proc/self/mem: -2 not yet tried, -1 unusable
std::atomic<int> own_pm_fd{-2};  // pagemap for plat_mem_populated without the watch
// Serialises reservations and, on hosts with larger pages, the steps that change state bytes and
// host protection together.
PlatMutex vm_lock;

uint64_t kernel_page(void) {
    long k = sysconf(_SC_PAGESIZE);
    // The rounding helpers need a power of two, so a failed or odd answer falls back to 4096.
    if (k < 4096 || (k & (k - 1)) != 0) return 4096;
    return (uint64_t)k;
}

// a must be a power of two: with 0x1000, 0x12345 rounds down to 0x12000 and up to 0x13000.
uint64_t round_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Page index of the first byte past [addr, addr+n), clipped to the table.
uint64_t page_hi(uint64_t addr, uint64_t n) {
    uint64_t end = addr + n;
    // A sum that wraps or passes the table's end is cut to the end. For addr 0x1FFF and n 2 the
    // end 0x2001 rounds up to page 3, so pages 1 and 2 are both covered.
    if (end < addr || end > PLAT_MEM_TOP) end = PLAT_MEM_TOP;
    return round_up(end, kGuestPage) / kGuestPage;
}

// First page index in [from, to) whose byte differs from b (8 bytes at a time,
// because callers ask about runs of whole 2 MiB blocks and more).
uint64_t run_end(const uint8_t* t, uint64_t from, uint64_t to, uint8_t b) {
    uint64_t i = from;
    while (i < to && (i & 7) != 0) {
        if (t[i] != b) return i;
        i++;
    }
    // Copies b into all eight bytes, so 3 becomes 0x0303030303030303 and one compare tests eight
    // pages. A mismatch leaves the loop, and the byte loop after it finds the exact page.
    const uint64_t pat = 0x0101010101010101ull * b;
    while (i + 8 <= to) {
        uint64_t w;
        memcpy(&w, t + i, 8);
        if (w != pat) break;
        i += 8;
    }
    while (i < to && t[i] == b) i++;
    return i;
}

int state_prot(uint8_t b) {
    if (b == 4) return PROT_READ | PROT_WRITE;
    if (b == 3) return PROT_READ;
    return PROT_NONE;
}

// Called with vm_lock held, so one table is made. The anonymous mapping reads as zero, which is
// the untracked state, and takes memory only for the parts that are written.
int make_table(void) {
    if (pstate.load(std::memory_order_acquire)) return 1;
    void* p = mmap(nullptr, kTablePages, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 0;
    pstate.store((uint8_t*)p, std::memory_order_release);
    return 1;
}

// The large-host-page path applies to recorded ranges below 2^39.
int large_path(uint64_t addr, uint64_t n) {
    if (plat_page_size() <= kGuestPage) return 0;
    uint8_t* t = pstate.load(std::memory_order_acquire);
    if (!t || addr + n < addr || addr + n > PLAT_MEM_TOP) return 0;
    // The first page's state decides for the whole range.
    return t[addr / kGuestPage] != 0;
}

// Gives each host page over the range the most permissive protection among its
// 4 KiB pages; one mprotect per stretch of equal host pages.
int host_apply(uint64_t addr, uint64_t n) {
    const uint8_t* t = pstate.load(std::memory_order_acquire);
    uint64_t hp = plat_page_size();
    uint64_t per = hp / kGuestPage;
    uint64_t a = round_down(addr, hp), e = round_up(addr + n, hp);
    uint64_t run_at = a;
    int run_prot = -1;
    // The loop runs one step past the last host page: there prot stays -2, which differs from any
    // real protection and so flushes the final stretch. The starting -1 likewise keeps the first
    // change from calling mprotect on nothing.
    for (uint64_t h = a; h <= e; h += hp) {
        int prot = -2;
        if (h < e) {
            prot = PROT_NONE;
            for (uint64_t i = 0; i < per; i++) {
                int p = state_prot(t[h / kGuestPage + i]);
                if (p & PROT_WRITE) prot = PROT_READ | PROT_WRITE;
                else if (p & PROT_READ && !(prot & PROT_WRITE)) prot = PROT_READ;
            }
        }
        if (prot != run_prot) {
            if (run_prot >= 0 && mprotect((void*)run_at, h - run_at, run_prot) != 0) return 0;
            run_at = h;
            run_prot = prot;
        }
    }
    return 1;
}

int self_mem(void) {
    int fd = smem.load(std::memory_order_acquire);
    if (fd != -2) return fd;
    int m = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (m >= 0) {
        // Writing through protection is what peek and poke are for; a kernel that
        // refuses it (hardened /proc) makes the descriptor useless.
        void* scratch = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        int ok = scratch != MAP_FAILED && pwrite(m, "x", 1, (off_t)(uintptr_t)scratch) == 1;
        if (scratch != MAP_FAILED) munmap(scratch, 4096);
        if (!ok) {
            close(m);
            m = -1;
        }
    }
    int expect = -2;
    // Two threads may open the file at once; the one that loses the swap closes its own descriptor
    // and uses the stored one.
    if (!smem.compare_exchange_strong(expect, m) && m >= 0) {
        close(m);
        return expect;
    }
    return m;
}

// Prefers the write watch's descriptor, otherwise opens one of its own and keeps it. A failed open
// is remembered as -1 and not tried again.
int pagemap_fd(void) {
    int fd = ww_pagemap_fd();
    if (fd >= 0) return fd;
    fd = own_pm_fd.load(std::memory_order_acquire);
    if (fd != -2) return fd;
    int m = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    int expect = -2;
    if (!own_pm_fd.compare_exchange_strong(expect, m < 0 ? -1 : m)) {
        if (m >= 0) close(m);
        return expect;
    }
    return m < 0 ? -1 : m;
}

}  // namespace

// Marks every 4 KiB page the range touches, even in part. Does nothing before the table exists or
// for addresses at or above its end, so callers need not check.
void pstate_set(uint64_t addr, uint64_t n, uint8_t state) {
    uint8_t* t = pstate.load(std::memory_order_acquire);
    if (!t || addr >= PLAT_MEM_TOP || n == 0) return;
    uint64_t lo = addr / kGuestPage, hi = page_hi(addr, n);
    if (hi > lo) memset(t + lo, state, hi - lo);
}

// The size the platform works with: the kernel's, or a larger one from QELT_HOST_PAGE_KIB, cached
// after the first call. On a 4 KiB kernel, 16 gives 16384, while 12 is refused because it is not a
// power of two.
uint64_t plat_page_size(void) {
    uint64_t v = host_pg.load(std::memory_order_relaxed);
    if (v) return v;
    uint64_t k = kernel_page();
    v = k;
    const char* e = plat_env("QELT_HOST_PAGE_KIB");
    if (e && *e) {
        char* endp = nullptr;
        errno = 0;
        unsigned long kib = strtoul(e, &endp, 10);
        // The digit test refuses what strtoul would let through, such as leading blanks or a sign;
        // *endp refuses trailing text.
        bool ok = errno == 0 && *endp == 0 && e[0] >= '0' && e[0] <= '9' && kib >= 4 && kib <= 64 &&
                  (kib & (kib - 1)) == 0 && kib * 1024 >= k;
        if (ok) {
            v = kib * 1024;
        } else {
            uint64_t expect = 0;
            // Printed once, by whichever thread caches the size first.
            if (host_pg.compare_exchange_strong(expect, k))
                fprintf(stderr,
                        "[host] platform: QELT_HOST_PAGE_KIB=%s is not 4..64 KiB, a power of two, at "
                        "least the kernel's %llu KiB: ignored\n",
                        e, (unsigned long long)(k / 1024));
            return host_pg.load(std::memory_order_relaxed);
        }
    }
    host_pg.store(v, std::memory_order_relaxed);
    return v;
}

// The write watch's two halves (plat_watch.cpp): reservations register without
// arming, commits arm what they commit.
int ww_register_unarmed(uint64_t addr, uint64_t n);
void ww_arm(uint64_t addr, uint64_t n);

// Claims exactly [addr, addr+n) without access, or fails and leaves existing mappings alone. If
// the write watch cannot be registered a message is printed and the reservation still succeeds.
int plat_mem_reserve(uint64_t addr, uint64_t n, int watch) {
    if (n == 0 || addr + n < addr) return 0;
    plat_mutex_lock(&vm_lock);
    make_table();
    if (!pstate.load(std::memory_order_acquire)) {
        plat_mutex_unlock(&vm_lock);
        return 0;
    }
    if (watch && !ww_ready()) ww_open();
    // A range that crosses the table's end is refused, since just a part of it could be recorded.
    // One wholly above the end is reserved but has no state bytes.
    if (addr < PLAT_MEM_TOP && addr + n > PLAT_MEM_TOP) {
        plat_mutex_unlock(&vm_lock);
        return 0;
    }
    void* p = mmap((void*)addr, n, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || (uint64_t)p != addr) {
        // Kernels before 4.17 take the flag as a hint and may place it elsewhere.
        if (p != MAP_FAILED) munmap(p, n);
        plat_mutex_unlock(&vm_lock);
        return 0;
    }
    pstate_set(addr, n, 1);
    if (watch) {
        madvise(p, n, MADV_NOHUGEPAGE);
        if (ww_ready() && !ww_register_unarmed(addr, n))
            fprintf(stderr, "platform: write watch over %#llx+%#llx failed (%s)\n",
                    (unsigned long long)addr, (unsigned long long)n, strerror(errno));
    }
    plat_mutex_unlock(&vm_lock);
    return 1;
}

// Makes the range readable and writable and arms the write watch on it. On large host pages the
// neighbours' states decide which host pages may be armed.
int plat_mem_commit(uint64_t addr, size_t n) {
    if (large_path(addr, n)) {
        plat_mutex_lock(&vm_lock);
        // Arm only host pages none of whose 4 KiB pages was committed: the others
        // may hold writes nobody has asked about yet.
        const uint8_t* t = pstate.load(std::memory_order_acquire);
        uint64_t hp = plat_page_size(), per = hp / kGuestPage;
        uint64_t h0 = round_down(addr, hp), h1 = round_up(addr + n, hp);
        // Filled before the new states are stored, because afterwards every host page in the range
        // would look committed. With 16 KiB host pages, committing one 4 KiB page beside one in
        // state 3 clears the flag, and that host page is not armed.
        std::vector<uint8_t> fresh((size_t)((h1 - h0) / hp), 1);
        for (uint64_t h = h0; t && h < h1; h += hp)
            for (uint64_t i = 0; i < per; i++)
                if (t[h / kGuestPage + i] >= 2) fresh[(size_t)((h - h0) / hp)] = 0;
        pstate_set(addr, n, 4);
        int ok = host_apply(addr, n);
        for (uint64_t h = h0; ok && h < h1;) {
            // Joins neighbouring fresh host pages so that one call arms the whole stretch; a page
            // that is not fresh is stepped over.
            uint64_t e = h;
            while (e < h1 && fresh[(size_t)((e - h0) / hp)]) e += hp;
            if (e > h) ww_arm(h, e - h);
            h = e > h ? e : h + hp;
        }
        plat_mutex_unlock(&vm_lock);
        return ok;
    }
    // Here the state is stored last, so a failed mprotect leaves the table as it was. The large
    // path above must store it first, as host_apply works from the table.
    if (mprotect((void*)addr, n, PROT_READ | PROT_WRITE) != 0) return 0;
    ww_arm(addr, n);
    pstate_set(addr, n, 4);
    return 1;
}

// prot is 0 for no access, 1 for read, 2 for read and write. The page counts as committed
// afterwards even with 0, which sets it apart from a reserved one.
int plat_mem_protect(uint64_t addr, uint64_t n, int prot) {
    if (prot < 0 || prot > 2) return 0;
    if (large_path(addr, n)) {
        plat_mutex_lock(&vm_lock);
        pstate_set(addr, n, (uint8_t)(prot + 2));
        int ok = host_apply(addr, n);
        plat_mutex_unlock(&vm_lock);
        return ok;
    }
    static const int kProt[3] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE};
    if (mprotect((void*)addr, n, kProt[prot]) != 0) return 0;
    pstate_set(addr, n, (uint8_t)(prot + 2));
    return 1;
}

// Returns the range to the reserved state and discards its contents. Sharing is undone first, and
// a failure there stops the call before anything else changes.
int plat_mem_decommit(uint64_t addr, uint64_t n) {
    if (!plat_mem_unshare(addr, n)) return 0;
    if (large_path(addr, n)) {
        plat_mutex_lock(&vm_lock);
        const uint8_t* t = pstate.load(std::memory_order_acquire);
        uint64_t hp = plat_page_size(), per = hp / kGuestPage;
        // Our own pages become reserved before the scan, so any committed page found in a host
        // page belongs to a neighbour.
        pstate_set(addr, n, 1);
        int ok = 1;
        for (uint64_t h = round_down(addr, hp); ok && h < round_up(addr + n, hp); h += hp) {
            bool committed = false;
            for (uint64_t i = 0; i < per; i++) committed |= t[h / kGuestPage + i] >= 2;
            if (committed) {
                // The host page still backs live 4 KiB pages: zero only our part.
                uint64_t s = addr > h ? addr : h;
                uint64_t e = addr + n < h + hp ? addr + n : h + hp;
                // The host page may be read-only or closed, so it is opened for the memset;
                // host_apply below puts back the protection the states ask for. For host page
                // 0x10000 of 16 KiB with 0x12000 still live, decommitting 0x11000 zeroes 0x11000
                // to 0x12000.
                ok = mprotect((void*)h, hp, PROT_READ | PROT_WRITE) == 0;
                if (ok) memset((void*)s, 0, e - s);
            } else {
                ok = madvise((void*)h, hp, MADV_DONTNEED) == 0;
            }
        }
        if (ok) ok = host_apply(addr, n);
        plat_mutex_unlock(&vm_lock);
        return ok;
    }
    if (madvise((void*)addr, n, MADV_DONTNEED) != 0) return 0;
    if (mprotect((void*)addr, n, PROT_NONE) != 0) return 0;
    pstate_set(addr, n, 1);
    return 1;
}

int plat_mem_drop(uint64_t addr, uint64_t n) {
    if (!plat_mem_unshare(addr, n)) return 0;
    uint64_t hp = plat_page_size();
    bool large = large_path(addr, n);
    if (large) plat_mutex_lock(&vm_lock);
    // Rounds inwards, so partly covered host pages keep their contents. With 16 KiB pages, 0x11000
    // to 0x19000 drops 0x14000 to 0x18000; a range without a whole host page drops nothing and
    // still succeeds. States and protection stay as they are.
    uint64_t s = round_up(addr, hp), e = round_down(addr + n, hp);
    int ok = s >= e || madvise((void*)s, e - s, MADV_DONTNEED) == 0;
    if (large) plat_mutex_unlock(&vm_lock);
    return ok;
}

// Returns the state of addr's page as -2 untracked, -1 reserved, or 0 to 2 for the protection.
// *end receives the address where that state stops, at most limit, so a caller can walk a range
// run by run.
int plat_mem_state(uint64_t addr, uint64_t limit, uint64_t* end) {
    const uint8_t* t = pstate.load(std::memory_order_acquire);
    if (!t || addr >= PLAT_MEM_TOP) {
        if (end) *end = limit;
        return -2;
    }
    uint64_t cap = limit < PLAT_MEM_TOP ? limit : PLAT_MEM_TOP;
    uint64_t i = addr / kGuestPage;
    uint8_t b = t[i];
    if (end) {
        uint64_t to = round_up(cap, kGuestPage) / kGuestPage;
        uint64_t j = i + 1 < to ? run_end(t, i + 1, to, b) : i + 1;
        uint64_t e = j * kGuestPage;
        *end = e < cap ? e : cap;
    }
    static const int kState[5] = {-2, -1, 0, 1, 2};
    return b < 5 ? kState[b] : -2;
}

// Counts host pages whose 4 KiB pages ask for different access, where host_apply has to give some
// of them more than they asked for. States 1, 1, 4, 4 count; 1, 2, 1, 2 do not, because both ask
// for no access. Always 0 when host pages are 4 KiB.
uint64_t plat_mem_loose_pages(uint64_t addr, uint64_t n) {
    const uint8_t* t = pstate.load(std::memory_order_acquire);
    uint64_t hp = plat_page_size();
    if (hp <= kGuestPage || n == 0 || !t || addr >= PLAT_MEM_TOP) return 0;
    uint64_t per = hp / kGuestPage, count = 0;
    uint64_t e = addr + n < addr || addr + n > PLAT_MEM_TOP ? PLAT_MEM_TOP : addr + n;
    for (uint64_t h = round_down(addr, hp); h < e; h += hp) {
        int lo = 7, hi = -1;
        for (uint64_t i = 0; i < per; i++) {
            uint8_t b = t[h / kGuestPage + i];
            int p = b >= 2 ? b - 2 : 0;  // reserved or untracked asks for no access
            lo = p < lo ? p : lo;
            hi = p > hi ? p : hi;
        }
        count += lo != hi;
    }
    return count;
}

int plat_mem_name(const void* p, size_t n, const char* name) {
    if (!p || n == 0) return 0;
    uint64_t k = kernel_page();
    // The kernel names whole pages, so the range is widened to page bounds and the neighbours
    // within its first and last page get the name too.
    uint64_t a = round_down((uint64_t)p, k);
    uint64_t len = round_up((uint64_t)p + n, k) - a;
    return prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, a, len, name) == 0;
}

// Counts bytes in whole kernel pages, including the partly covered first and last. mincore is
// asked for at most 4096 pages at a time to fit vec: 10000 pages take rounds of 4096, 4096 and
// 1808. It fails on unmapped memory, and the result is then -1.
int64_t plat_mem_resident(const void* p, size_t n) {
    uint64_t k = kernel_page();
    uint64_t a = round_down((uint64_t)p, k);
    uint64_t pages = (round_up((uint64_t)p + n, k) - a) / k;
    unsigned char vec[4096];
    int64_t bytes = 0;
    for (uint64_t done = 0; done < pages;) {
        uint64_t c = pages - done < 4096 ? pages - done : 4096;
        if (mincore((void*)(a + done * k), c * k, vec) != 0) return -1;
        for (uint64_t i = 0; i < c; i++) bytes += (vec[i] & 1) ? (int64_t)k : 0;
        done += c;
    }
    return bytes;
}

// Fills runs with the start and end of stretches that hold pages of their own, in address order,
// and returns their number. It stops early when max runs are full, so a result equal to max may be
// incomplete. -1 means the scan is unavailable or failed.
int64_t plat_mem_populated(uint64_t addr, uint64_t n, uint64_t runs[][2], uint64_t max) {
    int fd = pagemap_fd();
    if (fd < 0) return -1;
    if (n == 0 || max == 0) return 0;
    uint64_t k = kernel_page();
    uint64_t hi = addr + n < addr ? ~0ull : addr + n;
    uint64_t scan_end = round_up(hi, k);
    uint64_t at = round_down(addr, k);
    uint64_t count = 0;
    PlatPmRegion vec[256];
    while (at < scan_end) {
        PlatPmScan a{};
        a.size = sizeof a;
        a.start = at;
        a.end = scan_end;
        a.vec = (uint64_t)(uintptr_t)vec;
        a.vec_len = 256;
        a.category_mask = PLAT_PM_PFNZERO;
        // Inverting the zero-page category selects pages not backed by the shared zero page;
        // memory that has been read but never written is therefore left out. Of the rest, pages
        // present or swapped out match.
        a.category_inverted = PLAT_PM_PFNZERO;
        a.category_anyof_mask = PLAT_PM_PRESENT | PLAT_PM_SWAPPED;
        int64_t r = plat_pm_scan(fd, &a);
        if (r < 0) return -1;
        for (int64_t i = 0; i < r; i++) {
            uint64_t s = vec[i].start > addr ? vec[i].start : addr;
            uint64_t e = vec[i].end < hi ? vec[i].end : hi;
            if (s >= e) continue;
            // Joins stretches that touch, also across two scan rounds, so the 256-entry buffer
            // does not show in the result.
            if (count > 0 && runs[count - 1][1] == s) {
                runs[count - 1][1] = e;
            } else if (count < max) {
                runs[count][0] = s;
                runs[count][1] = e;
                count++;
            } else {
                return (int64_t)count;
            }
        }
        // A scan that did not advance ends the loop instead of repeating the same round.
        if (a.walk_end <= at || a.walk_end >= scan_end) break;
        at = a.walk_end;
    }
    return (int64_t)count;
}

void* plat_mem_alloc(size_t n) {
    if (n == 0) return nullptr;
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Plain anonymous memory already gets its pages on first touch, so there is nothing more to defer.
void* plat_mem_alloc_lazy(size_t n) { return plat_mem_alloc(n); }

// Reads through /proc/self/mem, so a page without read access can be read and an unmapped one
// gives 0 instead of a fault. After a 0, part of dst may have been written.
int plat_mem_peek(void* dst, uint64_t addr, size_t n) {
    if (n == 0) return 1;
    int fd = self_mem();
    if (fd < 0) return 0;
    return pread(fd, dst, n, (off_t)addr) == (ssize_t)n;
}

int plat_mem_poke(uint64_t addr, const void* src, size_t n) {
    if (n == 0) return 1;
    if (!plat_mem_any_shared(addr, n)) {
        int fd = self_mem();
        return fd >= 0 && pwrite(fd, src, n, (off_t)addr) == (ssize_t)n;
    }
    // Shared pages are mapped read-only shared over the guest, which the kernel
    // will not write through; their host view is always writable.
    const uint8_t* s = (const uint8_t*)src;
    uint64_t at = addr, end = addr + n;
    while (at < end) {
        // Works page by page, as shared and private pages can alternate. From 0x1FF0 to 0x2010 it
        // copies 16 bytes up to 0x2000 and then the other 16. A failure leaves earlier pieces
        // written.
        uint64_t pe = round_down(at, kGuestPage) + kGuestPage;
        uint64_t c = (pe < end ? pe : end) - at;
        if (uint8_t* view = (uint8_t*)plat_mem_shared_at(at)) {
            memcpy(view + (at & (kGuestPage - 1)), s, c);
        } else {
            int fd = self_mem();
            if (fd < 0 || pwrite(fd, s, c, (off_t)at) != (ssize_t)c) return 0;
        }
        at += c;
        s += c;
    }
    return 1;
}

// Unlike plat_mem_peek this respects page protection: a page without read access gives 0, and the
// thread does not fault.
int plat_mem_read(uint64_t addr, void* out, size_t n) {
    if (n == 0) return 1;
    struct iovec local = {out, n}, remote = {(void*)addr, n};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)n;
}

int plat_mem_readable(uint64_t addr, uint64_t n) {
    if (n == 0) n = 1;
    if (addr + n < addr) return 0;
    pid_t self = getpid();
    // Protection is uniform within a page, so one byte per page is enough. For addr 0x1FFF and n 2
    // it reads 0x1FFF and 0x2000. The answer holds just for the moment of the call.
    for (uint64_t pg = round_down(addr, kGuestPage); pg < addr + n; pg += kGuestPage) {
        uint8_t b;
        uint64_t at = pg > addr ? pg : addr;
        struct iovec local = {&b, 1}, remote = {(void*)at, 1};
        if (process_vm_readv(self, &local, 1, &remote, 1, 0) != 1) return 0;
        if (pg + kGuestPage < pg) break;
    }
    return 1;
}

void* plat_aligned_alloc(size_t size, size_t align) {
    void* p = nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size, so smaller
    // requests are raised to 8. A size of 0 asks for one byte.
    if (align < 8) align = 8;
    if (posix_memalign(&p, align, size ? size : 1) != 0) return nullptr;
    return p;
}

void plat_aligned_free(void* p) { free(p); }

int plat_mem_replace_anon(uint64_t addr, uint64_t n) {
    uint64_t hp = plat_page_size();
    // MAP_FIXED below replaces whatever is mapped there, so the range must consist of whole host
    // pages or a neighbour's memory would go with it.
    if (n == 0 || (addr & (hp - 1)) || (n & (hp - 1)) || addr + n < addr) return 0;
    share_forget(addr, n);
    void* p = mmap((void*)addr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                   -1, 0);
    if (p == MAP_FAILED || (uint64_t)p != addr) return 0;
    // The new mapping starts zero-filled and without the old one's settings, so the huge-page
    // advice, the watch registration and the state are set again.
    madvise(p, n, MADV_NOHUGEPAGE);
    if (ww_ready()) ww_register(addr, n);
    pstate_set(addr, n, 4);
    return 1;
}

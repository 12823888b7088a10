// Write watch: asynchronous userfaultfd write protection marks each watched page
// on its first write after a reset without stopping the writer; a pagemap scan
// lists the written pages and, on request, re-arms them. No thread serves the
// userfaultfd.
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <linux/userfaultfd.h>

#include <atomic>

// Debian 12's kernel headers predate these (Linux 6.7).
#ifndef UFFD_FEATURE_WP_UNPOPULATED
#define UFFD_FEATURE_WP_UNPOPULATED (1 << 13)
#endif
#ifndef UFFD_FEATURE_WP_ASYNC
#define UFFD_FEATURE_WP_ASYNC (1 << 15)
#endif
#ifndef UFFD_USER_MODE_ONLY
#define UFFD_USER_MODE_ONLY 1
#endif
#define PLAT_PAGEMAP_SCAN _IOWR('f', 16, PlatPmScan)

namespace {

constexpr uint64_t kGuestPage = 4096;

std::atomic<int> ww_fd{-1};
std::atomic<int> pm_fd{-1};
int ww_fast = 0;
int (*watch_fn)(uint64_t, uint64_t) = nullptr;

int real_uffd_open(int flags) { return (int)syscall(SYS_userfaultfd, flags); }
int (*uffd_open)(int) = real_uffd_open;

uint64_t kernel_page(void) {
    long k = sysconf(_SC_PAGESIZE);
    return k >= 4096 && (k & (k - 1)) == 0 ? (uint64_t)k : 4096;
}

int kernel_is_6_10(void) {
    struct utsname u;
    unsigned major = 0, minor = 0;
    if (uname(&u) != 0 || sscanf(u.release, "%u.%u", &major, &minor) != 2) return 0;
    return major > 6 || (major == 6 && minor >= 10);
}

// Fills the categories of one scan: the narrow set (written only) lets newer
// kernels re-arm large ranges on their fast path; the full set requires a real
// page that is not the shared zero page.
void scan_categories(PlatPmScan* a, int narrow) {
    if (narrow) {
        a->category_mask = PLAT_PM_WRITTEN;
    } else {
        a->category_mask = PLAT_PM_WRITTEN | PLAT_PM_PFNZERO;
        a->category_inverted = PLAT_PM_PFNZERO;
        a->category_anyof_mask = PLAT_PM_PRESENT | PLAT_PM_SWAPPED;
    }
    a->return_mask = PLAT_PM_WRITTEN;
}

// One stretch [at, end) of a query; pages are appended clipped to [lo, hi).
int scan_written(uint64_t at, uint64_t end, uint64_t lo, uint64_t hi, uint64_t* pages, uint64_t max,
                 uint64_t* got, int reset) {
    uint64_t k = kernel_page();
    uint64_t s = at > (lo & ~(k - 1)) ? at : (lo & ~(k - 1));
    uint64_t hi_k = (hi + k - 1) & ~(k - 1);
    uint64_t e = end < hi_k ? end : hi_k;
    uint64_t lo4 = lo & ~(kGuestPage - 1);
    uint64_t c = plat_page_size() / kGuestPage;
    PlatPmRegion vec[256];
    while (s < e && *got < max) {
        uint64_t room = max - *got;
        int fits = room >= c;
        PlatPmScan a{};
        a.size = sizeof a;
        a.flags = reset && fits ? PLAT_PM_WP_MATCHING | PLAT_PM_CHECK_WPASYNC : 0;
        a.start = s;
        a.end = e;
        a.vec = (uint64_t)(uintptr_t)vec;
        a.vec_len = 256;
        a.max_pages = fits ? room / c : 1;
        scan_categories(&a, reset && fits && ww_fast);
        int64_t r = plat_pm_scan(pm_fd.load(std::memory_order_relaxed), &a);
        if (r < 0) return -1;
        for (int64_t i = 0; i < r && *got < max; i++) {
            uint64_t p = vec[i].start > lo4 ? vec[i].start : lo4;
            uint64_t q = vec[i].end < hi ? vec[i].end : hi;
            for (; p < q && *got < max; p += kGuestPage) pages[(*got)++] = p;
        }
        if (a.walk_end <= s || a.walk_end >= e) break;
        s = a.walk_end;
    }
    return 0;
}

}  // namespace

int64_t plat_pm_scan(int fd, PlatPmScan* a) { return ioctl(fd, PLAT_PAGEMAP_SCAN, a); }

int ww_pagemap_fd(void) { return pm_fd.load(std::memory_order_acquire); }

int ww_ready(void) {
    return ww_fd.load(std::memory_order_acquire) >= 0 && pm_fd.load(std::memory_order_acquire) >= 0;
}

void plat_ww_set_uffd_open(int (*fn)(int flags)) { uffd_open = fn ? fn : real_uffd_open; }

void ww_open(void) {
    if (ww_ready()) return;
    int fd = uffd_open(O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY);
    int ok = fd >= 0;
    if (ok) {
        struct uffdio_api api;
        memset(&api, 0, sizeof api);
        api.api = UFFD_API;
        api.features = UFFD_FEATURE_WP_ASYNC | UFFD_FEATURE_WP_UNPOPULATED;
        ok = ioctl(fd, UFFDIO_API, &api) == 0;
    }
    if (!ok) {
        int e = errno;
        fprintf(stderr, "platform: no asynchronous userfaultfd write protection (%s): written memory is not tracked\n",
                strerror(e));
        if (fd >= 0) close(fd);
        return;
    }
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm < 0) {
        close(fd);
        return;
    }
    const char* f = plat_env("QELT_WW_FAST");
    ww_fast = f && strcmp(f, "0") == 0 ? 0 : kernel_is_6_10();
    pm_fd.store(pm, std::memory_order_release);
    ww_fd.store(fd, std::memory_order_release);
}

// Registration without arming: a reservation of tens of GiB would otherwise
// cost page tables for every page; its pages are armed when committed.
int ww_register_unarmed(uint64_t addr, uint64_t n) {
    int fd = ww_fd.load(std::memory_order_acquire);
    if (fd < 0 || pm_fd.load(std::memory_order_acquire) < 0) return 0;
    struct uffdio_register reg;
    memset(&reg, 0, sizeof reg);
    reg.range.start = addr;
    reg.range.len = n;
    reg.mode = UFFDIO_REGISTER_MODE_WP;
    return ioctl(fd, UFFDIO_REGISTER, &reg) == 0;
}

// A freshly registered or committed page is not write-protected yet, and the
// kernel counts every such page as written: arm the range so that the first
// question answers only what was written afterwards. Ranges outside the watch
// make the scan fail harmlessly.
void ww_arm(uint64_t addr, uint64_t n) {
    int pm = pm_fd.load(std::memory_order_acquire);
    if (pm < 0 || ww_fd.load(std::memory_order_acquire) < 0) return;
    PlatPmScan a{};
    a.size = sizeof a;
    a.flags = PLAT_PM_WP_MATCHING | PLAT_PM_CHECK_WPASYNC;
    a.start = addr & ~(kernel_page() - 1);
    a.end = addr + n;
    scan_categories(&a, ww_fast);
    a.return_mask = 0;
    plat_pm_scan(pm, &a);
}

int ww_register(uint64_t addr, uint64_t n) {
    if (!ww_register_unarmed(addr, n)) return 0;
    ww_arm(addr, n);
    return 1;
}

namespace {

uint64_t written_run(uint64_t addr, uint64_t n, uint64_t* pages, uint64_t max, int reset) {
    uint64_t end = addr + n < addr ? ~0ull : addr + n;
    uint64_t got = 0;
    uint64_t hp = plat_page_size();
    reset = reset != 0;
    if (hp <= kGuestPage) {
        if (scan_written(addr, end, addr, end, pages, max, &got, reset) < 0) return ~0ull;
        return got;
    }
    // A host page that the range covers only in part holds pages the caller did
    // not ask about: list it but never re-arm it.
    uint64_t a0 = addr & ~(hp - 1), a1 = (addr + hp - 1) & ~(hp - 1);
    uint64_t b0 = end & ~(hp - 1), b1 = (end + hp - 1) & ~(hp - 1);
    if (a1 < b0) {
        if (addr != a1 && scan_written(a0, a1, addr, a1, pages, max, &got, 0) < 0) return ~0ull;
        if (scan_written(a1, b0, a1, b0, pages, max, &got, reset) < 0) return ~0ull;
        if (b0 < end && scan_written(b0, b1, b0, end, pages, max, &got, 0) < 0) return ~0ull;
    } else {
        int whole = addr == a0 && end == b1;
        if (scan_written(a0, b1, addr, end, pages, max, &got, reset && whole) < 0) return ~0ull;
    }
    return got;
}

}  // namespace

uint64_t plat_mem_written(uint64_t addr, uint64_t n, uint64_t* pages, uint64_t max, int reset) {
    if (max == 0 || n == 0) return 0;
    if (!ww_ready()) return ~0ull;
    uint64_t end = addr + n < addr ? ~0ull : addr + n, got = 0;
    // Reserved pages were never armed (they are armed at commit) and hold nothing
    // anyone wrote: skip their runs.
    for (uint64_t p = addr, e; p < end && got < max; p = e) {
        int st = plat_mem_state(p, end, &e);
        if (e <= p) e = end;
        if (st == -1) continue;
        uint64_t r = written_run(p, e - p, pages + got, max - got, reset);
        if (r == ~0ull) return ~0ull;
        got += r;
    }
    return got;
}

void plat_mem_watch_hook(int (*fn)(uint64_t fault_address, uint64_t rip)) {
    __atomic_store_n(&watch_fn, fn, __ATOMIC_RELEASE);
}

void plat_mem_lazy_hook(int (*fn)(uint64_t fault_address)) { (void)fn; }

// The fault handler asks the write-fault callback first; read there, not exported.
int ww_call_watch(uint64_t fault_address, uint64_t rip, int* handled) {
    int (*fn)(uint64_t, uint64_t) = __atomic_load_n(&watch_fn, __ATOMIC_ACQUIRE);
    if (!fn) return 0;
    *handled = fn(fault_address, rip) != 0;
    return 1;
}

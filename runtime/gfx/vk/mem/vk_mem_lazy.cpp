// Lazy merge bases: instead of copying a GPU-written range's shadow bytes at the
// sync, its whole guest pages are base-trapped (read-only until written) and a
// page is copied into the base only when the game first writes it. A page never
// copied still holds its base in guest memory, which the write-back compares.
//
// Locking: lazy_lock exclusive in the fault hook (taken inside guest memory's
// fault handling), in registration and in the copies into a base; shared in the
// write-back's page answers. Nothing writes guest memory while holding it in
// either mode: a write into a base-trapped page faults into the hook, which
// needs it exclusive.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "platform/platform.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMinPages = 0x40000;   // whole pages a lazy base needs at least
constexpr uint64_t kMaxRange = 4194304;   // the largest range a lazy base covers
constexpr int kMaxBases = 64;

LazyBase* reg[kMaxBases];
int nreg;
PlatMutex lazy_lock;
std::atomic<int> lazy_mode{-1};
std::atomic<int> check_on;
int64_t s_lazy_n, s_lazy_bytes, s_lazy_eager, s_lazy_filled, s_lazy_cmp, s_check_diff, s_check_bytes;

void count(int64_t* c, int64_t n) { std::atomic_ref(*c).fetch_add(n, std::memory_order_relaxed); }
int64_t take(int64_t* c) { return std::atomic_ref(*c).exchange(0, std::memory_order_relaxed); }

bool present(const LazyBase* b, uint64_t k) { return b->inbuf[k >> 6] >> (k & 63) & 1; }
void mark(LazyBase* b, uint64_t k) { b->inbuf[k >> 6] |= 1ull << (k & 63); }

void release(LazyBase* b)
{
    free(b->buf);
    free(b->check);
    free(b->inbuf);
    free(b);
}

// Removes b from reg if it is there; lazy_lock exclusive.
void unregister_locked(LazyBase* b)
{
    for (int i = 0; i < nreg; i++)
        if (reg[i] == b) {
            reg[i] = reg[--nreg];
            reg[nreg] = nullptr;
            return;
        }
}

// Guest memory calls it with frz_lock held, before the game's first write into
// a base-trapped page goes through; the page still holds its base.
void lazy_hook(uint64_t page)
{
    plat_mutex_lock(&lazy_lock);
    for (int i = 0; i < nreg; i++) {
        LazyBase* b = reg[i];
        if (page < b->plo || page >= b->phi)
            continue;
        uint64_t k = (page - b->plo) >> 12;
        if (present(b, k))
            continue;
        mem_copy_out(b->buf + (page - b->lo), page, kPage);
        mark(b, k);
        count(&s_lazy_filled, 1);
        break;
    }
    plat_mutex_unlock(&lazy_lock);
}

} // namespace

void lazy_settings_read(void)
{
    // Decided again from the new record (also after traps were refused),
    // unless bases are still taken.
    plat_mutex_lock(&lazy_lock);
    if (nreg == 0)
        lazy_mode.store(-1, std::memory_order_release);
    plat_mutex_unlock(&lazy_lock);
}

int lazy_base_on(void)
{
    int m = lazy_mode.load(std::memory_order_acquire);
    if (m < 0) {
        int v = vk_mem_knobs().lazy_base;
        int old = -1;
        if (lazy_mode.compare_exchange_strong(old, v, std::memory_order_acq_rel, std::memory_order_acquire)) {
            check_on.store(vk_mem_knobs().lazy_base_check, std::memory_order_relaxed);
            if (v)
                mem_base_hook(lazy_hook);
            rt_log("mem: lazy merge bases (guest pages read-only until written) %s%s (QELT_LAZY_BASE)",
                   v == 2 ? "in the B blocks" : v == 3 ? "in the A blocks" : v ? "on" : "off",
                   check_on.load(std::memory_order_relaxed) ? ", checked" : "");
            m = v;
        } else {
            m = old;
        }
    }
    return rt_knob_now(m);
}

LazyBase* lazy_take(PoolRec* r, uint64_t lo, uint64_t hi)
{
    uint64_t plo = (lo + kPage - 1) & ~(kPage - 1), phi = hi & ~(kPage - 1);
    if (!r || !r->smap || hi <= lo || phi <= plo || phi - plo < kMinPages || hi - lo > kMaxRange ||
        lo < r->import_lo || hi > r->import_hi)
        return nullptr;
    uint64_t np = (phi - plo) >> 12, words = (np + 63) / 64;
    LazyBase* b = (LazyBase*)calloc(1, sizeof(LazyBase));
    uint64_t* bits = (uint64_t*)calloc(words, sizeof(uint64_t));
    if (b) {
        b->buf = (uint8_t*)malloc(hi - lo);
        b->inbuf = (uint64_t*)calloc(words, sizeof(uint64_t));
    }
    if (!b || !bits || !b->buf || !b->inbuf) {
        if (b)
            release(b);
        free(bits);
        return nullptr;
    }
    b->lo = lo;
    b->hi = hi;
    b->plo = plo;
    b->phi = phi;

    plat_mutex_lock(&lazy_lock);
    bool ok = nreg < kMaxBases;
    for (int i = 0; ok && i < nreg; i++)
        ok = reg[i]->phi <= plo || phi <= reg[i]->plo;
    if (ok)
        reg[nreg++] = b;
    plat_mutex_unlock(&lazy_lock);
    if (!ok) {
        release(b);
        free(bits);
        return nullptr;
    }

    // Trapped outside the lock: a page written from here on faults into the
    // hook, which copies it (guest memory equals the shadow right after the sync).
    if (!mem_base_trap(plo, phi, bits)) {
        lazy_mode.store(0, std::memory_order_release);
        plat_mutex_lock(&lazy_lock);
        unregister_locked(b);
        plat_mutex_unlock(&lazy_lock);
        release(b);
        free(bits);
        return nullptr;
    }

    const uint8_t* sh = r->smap + (lo - r->import_lo);
    memcpy(b->buf, sh, plo - lo);
    memcpy(b->buf + (phi - lo), sh + (phi - lo), hi - phi);
    int64_t eager = (int64_t)((plo - lo) + (hi - phi));
    plat_mutex_lock(&lazy_lock);
    for (uint64_t k = 0; k < np; k++) {
        if (bits[k >> 6] >> (k & 63) & 1 || present(b, k))
            continue;
        uint64_t o = plo + (k << 12) - lo;
        memcpy(b->buf + o, sh + o, kPage);
        mark(b, k);
        eager += (int64_t)kPage;
    }
    plat_mutex_unlock(&lazy_lock);
    free(bits);
    if (check_on.load(std::memory_order_relaxed)) {
        b->check = (uint8_t*)malloc(hi - lo);
        if (b->check)
            memcpy(b->check, sh, hi - lo);
    }
    count(&s_lazy_n, 1);
    count(&s_lazy_bytes, (int64_t)(hi - lo));
    count(&s_lazy_eager, eager);
    return b;
}

void lazy_materialize(LazyBase* b, uint64_t a, uint64_t e)
{
    if (!b)
        return;
    uint64_t p = (a > b->plo ? a : b->plo) & ~(kPage - 1), end = e < b->phi ? e : b->phi;
    plat_mutex_lock(&lazy_lock);
    for (; p < end; p += kPage) {
        uint64_t k = (p - b->plo) >> 12;
        if (present(b, k))
            continue;
        mem_copy_out(b->buf + (p - b->lo), p, kPage);
        mark(b, k);
    }
    plat_mutex_unlock(&lazy_lock);
}

int lazy_page_base(LazyBase* b, uint64_t x, const uint8_t* s, uint64_t n, uint8_t* tmp)
{
    uint64_t p = x & ~(kPage - 1);
    if (p < b->plo || p >= b->phi)
        return 1;
    uint64_t k = (p - b->plo) >> 12;
    int ans;
    const uint8_t* base;
    plat_mutex_lock_shared(&lazy_lock);
    if (present(b, k)) {
        ans = 1;
        base = b->buf + (x - b->lo);
    } else {
        mem_copy_out(tmp, x, n);
        ans = memcmp(tmp, s, n) == 0 ? 0 : 2;
        base = ans ? tmp : s;
        count(&s_lazy_cmp, 1);
    }
    if (b->check) {
        const uint8_t* c = b->check + (x - b->lo);
        int64_t d = 0;
        for (uint64_t i = 0; i < n; i++)
            d += base[i] != c[i];
        if (d) {
            count(&s_check_diff, 1);
            count(&s_check_bytes, d);
        }
    }
    plat_mutex_unlock_shared(&lazy_lock);
    return ans;
}

uint8_t* lazy_buf(LazyBase* b) { return b->buf; }
uint8_t* lazy_check(LazyBase* b) { return b->check; }

void lazy_free(LazyBase* b)
{
    if (!b)
        return;
    plat_mutex_lock(&lazy_lock);
    bool was = false;
    for (int i = 0; i < nreg && !was; i++)
        was = reg[i] == b;
    unregister_locked(b);
    plat_mutex_unlock(&lazy_lock);
    if (was)
        mem_base_release(b->plo, b->phi);
    release(b);
}

void lazy_log(void)
{
    if (lazy_mode.load(std::memory_order_acquire) <= 0)
        return;
    long long n = take(&s_lazy_n), bytes = take(&s_lazy_bytes), eager = take(&s_lazy_eager);
    long long filled = take(&s_lazy_filled), cmp = take(&s_lazy_cmp);
    long long diff = take(&s_check_diff), dbytes = take(&s_check_bytes);
    rt_log("mem: lazy bases since the last line: %lld (%.1f MiB, %.1f copied from the shadow), %lld pages copied "
           "before a write, %lld pages compared with guest memory at the write-back, %lld pages trapped now; "
           "check: %lld pages with %lld bytes different",
           n, bytes / 1048576.0, eager / 1048576.0, filled, cmp, (long long)mem_base_pages(), diff, dbytes);
}

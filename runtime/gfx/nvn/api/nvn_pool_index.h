// The pool address index: possibly overlapping address ranges sorted by start
// with a running maximum of their ends, so that a lookup walks back from the
// last range starting at or before an address and stops as soon as no earlier
// range can reach the end. No locking: each instance is guarded by its owner.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct pidx_ent {
    uintptr_t lo;     // first address
    uintptr_t hi;     // end (exclusive)
    uintptr_t base;   // address of the range's byte 0
    void* buf;        // the owner's back-end record
    uint64_t gpu;     // guest GPU address of lo
    const void* key;  // identity for removal
    int res;          // owner's flag
};

struct pidx {
    pidx_ent* e;        // sorted by lo; equal lo keep insertion order
    uintptr_t* maxhi;   // maxhi[i] = largest hi of entries 0..i
    int n;
    int cap;
};

// Entries whose lo is at most addr.
static inline int pidx_upper(const pidx* x, uintptr_t addr)
{
    int lo = 0, hi = x->n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (x->e[mid].lo <= addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

static inline void pidx_fix_maxhi(pidx* x, int from)
{
    uintptr_t m = from > 0 ? x->maxhi[from - 1] : 0;
    for (int i = from; i < x->n; i++) {
        if (x->e[i].hi > m)
            m = x->e[i].hi;
        x->maxhi[i] = m;
    }
}

// Removes the first entry with this key; 1 when there was one (copied to out).
static inline int pidx_remove(pidx* x, const void* key, pidx_ent* out)
{
    for (int i = 0; i < x->n; i++) {
        if (x->e[i].key != key)
            continue;
        if (out)
            *out = x->e[i];
        memmove(&x->e[i], &x->e[i + 1], sizeof(pidx_ent) * (size_t)(x->n - i - 1));
        x->n--;
        pidx_fix_maxhi(x, i);
        return 1;
    }
    return 0;
}

// Inserts v after every entry with the same or a lower lo; an entry with the
// same key goes first. 0 only when the arrays cannot grow.
static inline int pidx_insert(pidx* x, const pidx_ent* v)
{
    pidx_remove(x, v->key, nullptr);
    if (x->n == x->cap) {
        int ncap = x->cap ? x->cap * 2 : 64;
        pidx_ent* e = (pidx_ent*)realloc(x->e, sizeof(pidx_ent) * (size_t)ncap);
        if (!e)
            return 0;
        x->e = e;
        uintptr_t* m = (uintptr_t*)realloc(x->maxhi, sizeof(uintptr_t) * (size_t)ncap);
        if (!m)
            return 0;
        x->maxhi = m;
        x->cap = ncap;
    }
    int at = pidx_upper(x, v->lo);
    memmove(&x->e[at + 1], &x->e[at], sizeof(pidx_ent) * (size_t)(x->n - at));
    x->e[at] = *v;
    x->n++;
    pidx_fix_maxhi(x, at);
    return 1;
}

// The entry holding all of [addr, addr + len), the highest start winning; or null.
static inline pidx_ent* pidx_find(const pidx* x, uintptr_t addr, uint64_t len)
{
    uintptr_t end = addr + len;
    if (end < addr)
        return nullptr;
    for (int i = pidx_upper(x, addr) - 1; i >= 0 && x->maxhi[i] >= end; i--)
        if (x->e[i].hi >= end)
            return &x->e[i];
    return nullptr;
}

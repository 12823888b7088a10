// Host fibers: stacks of their own between which one thread switches explicitly.
// The switch itself is plat_fiber_swap (plat_fiber_swap.S).
#include "platform/platform.h"
#include "platform/plat_internal.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#ifndef PR_SET_VMA
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif

namespace {
thread_local PlatFiber fiber_own;
thread_local PlatFiber* fiber_cur;
}

PlatFiber* plat_fiber_self(void) {
    memset(&fiber_own, 0, sizeof fiber_own);
    fiber_cur = &fiber_own;
    return &fiber_own;
}

void plat_fiber_unself(void) { fiber_cur = nullptr; }

PlatFiber* plat_fiber_new(size_t stack, void (*fn)(void*), void* arg) {
    if (stack < 2 * 4096 || !fn) return nullptr;
    stack = (stack + 4095) & ~(size_t)4095;
    PlatFiber* f = (PlatFiber*)calloc(1, sizeof(PlatFiber));
    if (!f) return nullptr;
    void* p = mmap(nullptr, stack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) {
        free(f);
        return nullptr;
    }
    // A guard page turns an overflow into a fault instead of silent corruption.
    mprotect(p, 4096, PROT_NONE);
    prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, (unsigned long)p, stack, (unsigned long)"Qelt fiber stack");
    f->stack = p;
    f->size = stack;
    uintptr_t top = ((uintptr_t)p + stack) & ~(uintptr_t)15;
    uint64_t* w = (uint64_t*)top;
    *--w = 0;                                   // above the return address
    *--w = (uint64_t)(uintptr_t)&plat_fiber_entry;
    *--w = 0;                                   // rbp
    *--w = 0;                                   // rbx
    *--w = (uint64_t)(uintptr_t)fn;             // r12
    *--w = (uint64_t)(uintptr_t)arg;            // r13
    *--w = 0;                                   // r14
    *--w = 0;                                   // r15
    *--w = 0x1F80;                              // MXCSR
    *--w = 0x037F;                              // x87 control word
    f->sp = w;
    return f;
}

void plat_fiber_switch(PlatFiber* to) {
    PlatFiber* from = fiber_cur;
    fiber_cur = to;
    plat_fiber_swap(&from->sp, to->sp);
}

void plat_fiber_free(PlatFiber* f) {
    if (!f) return;
    if (f->stack) munmap(f->stack, f->size);
    free(f);
}

// Shared by the kernel's tests: SVCs on a Cpu, guest threads spawned through
// CreateThread, and a body run as the guest main thread in a forked child
// (the kernel's state is process-wide).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            _exit(1);                                                                \
        }                                                                            \
    } while (0)

namespace {

u32 svc(Cpu* c, u32 n, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0)
{
    c->x[0] = a0, c->x[1] = a1, c->x[2] = a2, c->x[3] = a3, c->x[4] = a4, c->x[5] = a5;
    rt_svc(c, n, 0);
    return (u32)c->x[0];
}

u64 g_entry;
void (*g_body)(Cpu*);

void entry_fn(Cpu* c)
{
    void (*f)(Cpu*) = (void (*)(Cpu*))c->x[0];
    f(c);
    svc(c, 0x0A);
}

// A guest thread entered at kLiftedEntry runs g_lifted as translated code
// (no host call around it), x0 = the thread's argument.
void (*g_lifted)(Cpu*);
void never_called(Cpu*) {}
void lifted_entry(Cpu* c) { g_lifted(c); }
constexpr u64 kLiftedEntry = 0x6100000004ull;
const u64 kAddrs[2] = {0x6100000000ull, kLiftedEntry};
const GuestFn kFns[2] = {never_called, lifted_entry};

// The one module used for the guest memory of the tests that run with it.
const RtLoaded kMemMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};
bool g_with_memory;

void setup()
{
    if (g_with_memory) {
        mem_test_modules(kMemMods, 1);
        mem_test_spill_dir("/tmp");
        mem_init();
    }
    g_entry = hostfn_register("kernel test entry", entry_fn);
    RtModule m{"main", 0x6100000000ull, 0x1000, kAddrs, kFns, 2};
    hostfn_seal_with(&m, 1);
}

u32 spawn(Cpu* c, void (*f)(Cpu*), int prio, int core = -2)
{
    u8* stack = (u8*)kern_region_alloc(0x10000, 16);
    CHECK(svc(c, 0x08, 0, g_entry, (u64)f, (u64)(stack + 0x10000), (u64)prio, (u64)(u32)core) == 0);
    u32 h = (u32)c->x[1];
    CHECK(svc(c, 0x09, h) == 0);
    return h;
}

void wait_state(Cpu* c, u32 h, int st)
{
    for (int i = 0; i < 5000 && kern_thread_state(h) != st; i++)
        svc(c, 0x0B, 1000000);
    CHECK(kern_thread_state(h) == st);
}

// The handle array of a wait in guest memory, where the kernel reads it from
// once guest memory is set up (kernel-region memory, freed after the call).
u32 wait_handles(Cpu* c, const u32* hs, int n, s64 timeout)
{
    u32* g = (u32*)kern_region_alloc(64 * sizeof(u32), 4);
    memcpy(g, hs, (size_t)n * sizeof(u32));
    u32 r = svc(c, 0x18, 0, (u64)g, (u64)n, (u64)timeout);
    kern_region_free(g, 64 * sizeof(u32));
    return r;
}

void join(Cpu* c, u32 h)
{
    CHECK(wait_handles(c, &h, 1, 10000000000ll) == 0);
    CHECK(svc(c, 0x16, h) == 0);
}

// Runs body as the guest main thread in a forked child that must end with
// code and write a match of the regular expression re to standard error.
template <class F>
void in_guest(F body, int code = 0, const char* re = "");

// in_guest with guest memory set up first (mem_init on one module).
template <class F>
void in_guest_mem(F body, int code = 0)
{
    g_with_memory = true;
    in_guest(body, code);
    g_with_memory = false;
}

template <class F>
void in_guest(F body, int code, const char* re)
{
    static F* g;
    g = &body;
    EXPECT_EXIT(
        {
            setup();
            kern_run_on_guest_main([](Cpu* c) { (*g)(c); });
            fflush(stdout);
            _exit(0);
        },
        ::testing::ExitedWithCode(code), re);
}

}  // namespace

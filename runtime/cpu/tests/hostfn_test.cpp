// Host functions: registration, the entry path, rt_call and rt_original,
// setjmp owners, and the MXCSR that rt_call leaves behind.
#include <immintrin.h>
#include <string.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/diag/diag.h"
#include "cpu/cpu.h"
#include "cpu/tests/child.h"
#include "run.h"

namespace {

int g_hits;
void h_one(Cpu* c) { g_hits++; c->x[0] = c->x[0] * 2 + 1; }
void h_two(Cpu* c) { c->x[0] = 7; }
// A guest function that clobbers registers the way translated code may.
void g_sum(Cpu* c)
{
    u64 s = 0;
    for (int i = 0; i < 8; i++)
        s = s * 10 + c->x[i];
    c->x[0] = s;
    c->x[9] = 0x99;
}

const u64 kBase = 0x90000000ull;
u64 g_addrs[3] = {kBase, kBase + 0x100, kBase + 0x200};
GuestFn g_fns[3];

int g_body_runs;
u64 g_resume_pc;
// A setjmp owner's body: the first run longjmps into its own middle.
void g_owner_body(Cpu* c)
{
    g_body_runs++;
    if (g_body_runs == 1) {
        c->pc = kBase + 0x104;  // strictly inside (lo, hi)
        rt_dispatch(c);
        _exit(3);  // never reached: the resume unwinds to the owner
    }
    g_resume_pc = c->pc;
}
void g_owner(Cpu* c) { rt_sj_owner(c, g_owner_body, kBase + 0x100, kBase + 0x200); }

void seal()
{
    g_fns[0] = g_sum;
    g_fns[1] = g_owner;
    g_fns[2] = h_two;
    RtModule m{"main", kBase, 0x1000, g_addrs, g_fns, 3};
    hostfn_seal_with(&m, 1);
}

TEST(HostFn, RegistrationSlots)
{
    in_child([&] {
        u64 a = hostfn_register("one", h_one);
        CHECK(a == RT_HOST_WINDOW);
        CHECK(hostfn_register("one", h_one) == a);        // same name and function
        u64 b = hostfn_register("other", h_one);          // another name: a new slot
        CHECK(b == RT_HOST_WINDOW + 16);
        u64 fs = hostfn_register("_ZN2nn2fs8ReadFileEv", h_two);
        seal();
        CHECK(std::string(hostfn_name(a)) == "one");
        CHECK(std::string(hostfn_name(RT_RETURN_SENTINEL)) == "<return to host>");
        // Inside a slot, and a slot past every registered one (sealing adds
        // the service-function table's entries after fs).
        CHECK(hostfn_name(a + 8) == nullptr && hostfn_name(RT_HOST_WINDOW + 16ull * (RT_HOST_MAX - 1)) == nullptr);
        CHECK(hostfn_address(h_one) == a);
        Cpu c{};
        c.x[0] = 5;
        CHECK(rt_call(&c, b, 1, 20) == 41 && g_hits == 1);
        CHECK(rt_call(&c, fs, 0) == 7);  // the slow, blocking path
        CHECK(hostfn_calls() == 2);
    });
}

TEST(HostFn, Fatals)
{
    fatal_in_child([&] {
            static char names[4097][16];
            for (int i = 0; i < 4097; i++) {
                snprintf(names[i], 16, "f%d", i);
                hostfn_register(names[i], h_one);
            }
        },
        "hostfn_register: more than 4096 host functions");
    fatal_in_child([] { hostfn_register(nullptr, h_one); }, "hostfn_register: empty entry");
    fatal_in_child([&] { seal(); hostfn_register("late", h_one); }, "hostfn_register\\(late\\) after hostfn_seal");
    fatal_in_child([&] { Cpu c{}; seal(); rt_call(&c, kBase, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9); }, "rt_call: 9 arguments");
    fatal_in_child([&] {
            u64 a = hostfn_register("plain", h_one);
            seal();
            Cpu c{};
            c.pc = a;
            rt_original(&c);
        },
        "rt_original at 0x7020000000: not inside an observer with a guest definition");
    fatal_in_child([&] { seal(); Cpu c{}; c.pc = RT_RETURN_SENTINEL; c.x[0] = 5; rt_dispatch(&c); },
                   "guest code jumped to the host return address 0x70200ff000 \\(x0 0x5\\)");
    fatal_in_child([] { hostfn_address(h_one); }, "hostfn_address before hostfn_seal");
}

TEST(HostFn, CallKeepsRegisters)
{
    in_child([&] {
        seal();
        Cpu c{};
        for (int i = 0; i < 31; i++)
            c.x[i] = 100 + i;
        c.pc = 0x1234;
        u64 r = rt_call(&c, kBase, 8, 1, 2, 3, 4, 5, 6, 7, 8);
        CHECK(r == 12345678);
        CHECK(c.x[30] == 130 && c.pc == 0x1234);
        CHECK(c.x[9] == 0x99);                  // what the guest left
        CHECK(c.x[19] == 119 && c.x[29] == 129);  // untouched by the call itself
    });
}

TEST(HostFn, ObserverCallsOriginal)
{
    in_child([&] {
        u64 a = hostfn_register_observer("obs", h_one, kBase + 0x200);
        seal();
        Cpu c{};
        c.pc = a;
        c.x[30] = 0x55;
        CHECK(rt_original(&c) == 7);
        CHECK(c.pc == a && c.x[30] == 0x55);
    });
}

TEST(HostFn, SetjmpResume)
{
    in_child([&] {
        seal();
        Cpu c{};
        rt_call(&c, kBase + 0x100, 0);
        CHECK(g_body_runs == 2);
        CHECK(g_resume_pc == kBase + 0x104);
        CHECK(c.sj == nullptr);
    });
    // The owner's own start is an ordinary function start, not a resume point;
    // a pc outside every owner is a plain miss.
    fatal_in_child([&] {
            seal();
            Cpu c{};
            SjSlot outer{};
            outer.lo = kBase + 0x100;
            outer.hi = kBase + 0x200;
            c.sj = &outer;
            c.pc = kBase + 0x200;  // hi itself is outside (lo, hi)
            rt_sj_resume(&c);
            c.pc = kBase + 0x204;
            rt_dispatch(&c);
        },
        "not a function start");
}

TEST(HostFn, MxcsrAfterCall)
{
    in_child([&] {
        seal();
        Cpu c{};
        c.fpcr = 1ull << 24;  // FZ
        rt_call(&c, kBase + 0x200, 0);
        CHECK((_mm_getcsr() & 0x8040) == 0x8040);  // left as the guest wants it
        volatile float tiny = 1e-39f;              // a subnormal
        CHECK(tiny * 1.0f == 0.0f);
        u32 old = rt_host_fp_reset();
        CHECK((old & 0x8040) == 0x8040 && _mm_getcsr() == 0x1F80);
        CHECK(tiny * 1.0f != 0.0f);  // host arithmetic is back to IEEE
    });
}

}  // namespace

// A host function that switches fibers can return on another guest thread (a
// fiber resumed elsewhere after the thread it started on ended): the entry's
// bookkeeping after the call belongs to the thread the Cpu names then, never
// to the one it named before, whose record may be gone.
RtThreadHead g_before, g_after;
void h_moves_thread(Cpu* c)
{
    // What the fiber switch hands over: the new thread carries the depth.
    g_after.host_depth = g_before.host_depth;
    g_before.host_depth = 0x7777;  // stands for memory no longer this thread's
    c->thread = reinterpret_cast<RtThread*>(&g_after);
}

TEST(HostFn, BookkeepingFollowsTheThreadTheCallReturnsOn)
{
    in_child([&] {
        u64 a = hostfn_register("moves", h_moves_thread);
        seal();
        int tracking = rt_host_tracking;
        rt_host_tracking = 1;
        g_before = {0, 0};
        g_after = {0, 0};
        Cpu c{};
        c.thread = reinterpret_cast<RtThread*>(&g_before);
        rt_call(&c, a, 0);
        rt_host_tracking = tracking;
        CHECK(g_before.host_depth == 0x7777);  // not written after the switch
        CHECK(g_after.host_depth == 0);        // the call's depth undone on the new thread
    });
}

void h_slow(Cpu* c)
{
    usleep(2000);
    c->x[0] = 0;
}

// The time a host function takes, by the thread that called it: with
// QELT_HOST_TIME on, calls on the thread that presented last count as render
// time, calls on other threads as other time.
TEST(HostFn, TimeReportTellsTheRenderThreadApart)
{
    in_child([&] {
        setenv("QELT_HOST_TIME", "1", 1);
        u64 a = hostfn_register("slow call", h_slow);
        seal();
        Cpu c{};
        rt_call(&c, a, 0);          // the first call reads the settings
        hostfn_time_report(600);    // the first report only records
        perf_present(1);            // this thread is the render thread now
        for (int i = 0; i < 5; i++)
            rt_call(&c, a, 0);
        std::thread other([&] {
            Cpu o{};
            for (int i = 0; i < 3; i++)
                rt_call(&o, a, 0);
        });
        other.join();
        std::string log = capture_stderr([] { hostfn_time_report(1200); });
        size_t at = log.find("  slow call");
        CHECK(at != std::string::npos);
        size_t line = log.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        double render = -1, other_ms = -1;
        unsigned long long calls = 0;
        CHECK(sscanf(log.c_str() + line, "[host] %lf ms/s render %lf ms/s other %llu calls", &render, &other_ms,
                     &calls) == 3);
        CHECK(calls == 8);
        CHECK(render > 0);    // 5 calls of at least 2 ms on the render thread
        CHECK(other_ms > 0);  // 3 on another thread
    });
}

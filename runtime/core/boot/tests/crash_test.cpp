// The crash report and the guest traps, each in a child process.
#include <pthread.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "core/boot/boot.h"
#include "platform/platform.h"

namespace {

// The sanitizer would report the null load itself; the test wants the fault.
__attribute__((noinline, no_sanitize("undefined"))) int read_null(volatile int* p) { return *p; }

// Takes stdio's lock on stderr and keeps it for the life of the process, so other threads' stdio
// writes to stderr block.
void* hold_stderr(void*)
{
    flockfile(stderr);
    // pause() returns after a handled signal; the loop keeps the thread, and so its lock, in
    // place.
    for (;;)
        pause();
    return nullptr;
}

TEST(Crash, NullReadOnAHostThread)
{
    // The body runs in a child process. If the read did not fault, _exit(0) would end it with 0
    // instead of 71 and fail the test.
    EXPECT_EXIT(
        {
            plat_crash_hook(crash_handler);
            read_null(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(71),
        "FATAL: access violation \\(0xb\\) at host 0x[0-9a-f]+ \\(Qelt\\+0x[0-9a-f]+\\), reading address 0\n"
        "  not on a guest thread\n");
}

TEST(Crash, ReportsWhileAnotherThreadHoldsTheStderrLock)
{
    // A report through stdio would wait for the lock forever.
    EXPECT_EXIT(
        {
            plat_crash_hook(crash_handler);
            pthread_t t;
            pthread_create(&t, nullptr, hold_stderr, nullptr);
            while (ftrylockfile(stderr) == 0) {
                // A zero from ftrylockfile means this thread got the lock before hold_stderr did.
                // It must give it back, or the other thread could never take it and the crash
                // would happen with the lock in the crashing thread's own hands.
                funlockfile(stderr);
                plat_sleep_ms(1);
            }
            read_null(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(71), "FATAL: access violation .* reading address 0");
}

TEST(Crash, CallThroughABadPointer)
{
    // The jump itself faults, so the host pc and the fault address are both 0x10 and no module
    // contains them.
    EXPECT_EXIT(
        {
            plat_crash_hook(crash_handler);
            void (*f)(void) = (void (*)(void))0x10;
            f();
            _exit(0);
        },
        ::testing::ExitedWithCode(71),
        "FATAL: access violation \\(0xb\\) at host 0x10 \\(no module\\+0\\), executing address 0x10\n"
        "  word at rsp 0x[0-9a-f]+\n");
}

// A guest frame chain of n frames in host memory, each record 16 bytes up.
void chain(u64* mem, int n, Cpu* c)
{
    // Each record is two words, the link to the next frame and a return address, so mem needs 2 *
    // n entries. The last link is 0, which ends the chain.
    for (int i = 0; i < n; i++) {
        mem[2 * i] = i + 1 < n ? (u64)&mem[2 * (i + 1)] : 0;
        mem[2 * i + 1] = 0x1000 + 4 * (u64)i;
    }
    c->x[29] = (u64)&mem[0];
}

TEST(Traps, BrkCutsTheChainAt24)
{
    // Of 40 frames, 24 are printed: the last is frame 23 at 0x1000 + 4 * 23 = 0x105c, and the
    // pattern wants the FATAL line right after it.
    EXPECT_EXIT(
        {
            static u64 mem[80];
            Cpu c{};
            chain(mem, 40, &c);
            c.x[30] = 0x5678;
            rt_brk(&c, 7, 0x1234);
        },
        ::testing::ExitedWithCode(70),
        "  guest frame  0: 0x1000\n(.*\n)*  guest frame 23: 0x105c\nFATAL: brk #0x7 at 0x1234 \\(lr 0x5678\\)\n"
        "\\[host\\] memory at the end: ");
}

TEST(Traps, UdfShowsRegistersAndAStoppedChain)
{
    // chain() runs after the register loop because it replaces x29 with a host address, which the
    // pattern matches as any 16 digits. The walk prints frame 1, then stops at its link to a lower
    // address.
    EXPECT_EXIT(
        {
            static u64 mem[8];
            Cpu c{};
            for (int i = 0; i < 31; i++)
                c.x[i] = 0x100 + i;
            chain(mem, 3, &c);
            mem[2] = (u64)&mem[0];  // the second frame points back down
            rt_udf(&c, 0x2000);
        },
        ::testing::ExitedWithCode(70),
        "  x0  0000000000000100  x1  0000000000000101  x2  0000000000000102  x3  0000000000000103\n(.*\n)*"
        "  x28 000000000000011c  x29 [0-9a-f]{16}  x30 000000000000011e  sp  0000000000000000\n"
        "  pc  0000000000000000  lr 0x11e\n  guest frame  0: 0x1000\n  guest frame  1: 0x1004\n"
        "FATAL: undefined instruction at 0x2000 \\(lr 0x11e\\)");
}

}  // namespace

#include "core/boot/tests/nso_builder.h"

namespace {

// Faults when x1 is 0. Being noinline, it keeps an address range of its own for the report to
// find.
__attribute__((noinline, no_sanitize("undefined"))) void lifted_crash(Cpu* c) { c->x[0] = *(volatile u64*)c->x[1]; }

// Publishes a game whose one-entry table pairs lifted_crash with guest address 0x6000000400, then
// calls it with a zeroed Cpu. The table must be in place before the fault for the report to name
// the function.
void crash_in_lifted_code()
{
    nso::Game& g = *new nso::Game;
    g.add("main", 0x6000000000ull, nso::default_spec());
    g.mods[0].fns = {lifted_crash};
    g.mods[0].addrs = {0x6000000400ull};
    g.mods[0].count = 1;
    g.publish();
    rt_game();
    plat_crash_hook(crash_handler);
    Cpu c{};
    lifted_crash(&c);
}

TEST(Crash, NamesTheLiftedFunction)
{
    EXPECT_EXIT(
        {
            crash_in_lifted_code();
            _exit(0);
        },
        ::testing::ExitedWithCode(71),
        "reading address 0\n  in lifted function f_6000000400 = 0x6000000400\n  not on a guest thread\n");
}

}  // namespace

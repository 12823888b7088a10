// The kernel's rows of the simulation trace (QELT_SIMTRACE): a guest thread
// that starts to sleep in a wait ("gwb"), is woken by another ("gwk" with the
// waker, then "gwe" with the waker) or whose wait times out ("gwe" with 0, 1).
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/diag/diag.h"
#include "kern_fixture.h"
#include "run.h"

namespace {

u32 s_lock;

// Takes s_lock, sleeping in the kernel while another thread holds it.
void take_and_release(Cpu* c)
{
    u32 me = c->thread->handle, cur = 0;
    while (!__atomic_compare_exchange_n(&s_lock, &cur, me, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        __atomic_compare_exchange_n(&s_lock, &cur, cur | 0x40000000u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        svc(c, 0x1A, cur & ~0x40000000u, (u64)&s_lock, me);
        if ((s_lock & ~0x40000000u) == me)
            break;
        cur = 0;
    }
    u32 t = me;
    if (!__atomic_compare_exchange_n(&s_lock, &t, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        svc(c, 0x1B, (u64)&s_lock);
}

u32 g_main, g_other;

TEST(KernelSimtrace, SleepsWakesAndTimeoutsBecomeRows)
{
    TempDir dir;
    const std::string path = dir.file("sim.tsv"), ids = dir.file("ids");
    setenv("QELT_SIMTRACE", path.c_str(), 1);
    static std::string ids_path;
    ids_path = ids;
    in_guest([](Cpu* c) {
        simtrace_test_reset();
        g_main = c->thread->handle;
        // Long enough that the wait really sleeps: a deadline already past
        // when the kernel looks (a slow first pass under valgrind took over a
        // millisecond) times out without sleeping and writes no rows.
        CHECK(svc(c, 0x18, 0, 0, 0, 100000000) == KERN_TIMEOUT);
        s_lock = g_main;
        g_other = spawn(c, take_and_release, 44);
        wait_state(c, g_other, 1);
        svc(c, 0x1B, (u64)&s_lock);   // hands the lock over: wakes the other thread
        join(c, g_other);
        simtrace_close();
        CHECK(write_text(ids_path, std::to_string(g_main) + " " + std::to_string(g_other)));
    });
    unsetenv("QELT_SIMTRACE");
    std::istringstream idl(read_text(ids));
    u32 main_h = 0, other_h = 0;
    idl >> main_h >> other_h;
    ASSERT_NE(main_h, 0u);

    std::istringstream in(read_text(path));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "ns\tevent\ttid\ta\tb\tc");
    // (event, a, b, c) of each kernel row, in order.
    std::vector<std::string> rows;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string ns, ev, tid, a, b, cc;
        f >> ns >> ev >> tid >> a >> b >> cc;
        if (ev.rfind("gw", 0) == 0)
            rows.push_back(ev + " " + a + " " + b + " " + cc);
    }
    auto at = [&](const std::string& r) {
        for (size_t i = 0; i < rows.size(); i++)
            if (rows[i] == r)
                return (int)i;
        return -1;
    };
    const std::string m = std::to_string(main_h), o = std::to_string(other_h);
    std::string all;
    for (const std::string& r : rows)
        all += r + "\n";
    // The timed-out wait of the main thread.
    int gwb_main = at("gwb " + m + " 0 0"), gwe_timeout = at("gwe " + m + " 0 1");
    EXPECT_GE(gwb_main, 0) << all;
    EXPECT_GT(gwe_timeout, gwb_main) << all;
    // The other thread sleeps on the lock and is woken by the main thread.
    int gwb_other = at("gwb " + o + " 0 0"), gwk = at("gwk " + o + " " + m + " 0"),
        gwe_other = at("gwe " + o + " " + m + " 0");
    EXPECT_GE(gwb_other, 0) << all;
    EXPECT_GT(gwk, gwb_other) << all;
    EXPECT_GT(gwe_other, gwk) << all;
}

}  // namespace

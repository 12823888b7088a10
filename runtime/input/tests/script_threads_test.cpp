// Run-time lines from the control FIFO's thread while polls apply the script
// on another. Also run under helgrind (input.helgrind).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "input/input.h"
#include "platform/platform.h"
#include "core/boot/boot.h"
#include "input/input_internal.h"

namespace {

// A platform thread running f (std::thread's state is checked by UBSan in a
// way helgrind reports as a race of its own).
template <class F>
PlatThread* start(F* f, const char* name)
{
    return plat_thread_new([](void* a) { (*(F*)a)(); }, f, name);
}

TEST(ScriptThreads, LinesAddedWhilePollsApplyThem)
{
    unsetenv("QELT_INPUT_SCRIPT");
    script_test_reset();
    std::atomic<int> added{0};
    auto lines = [&] {
        for (int i = 0; i < 200; i++)
            added += input_script_inject(i % 2 ? "0 A 100000" : "p2 0 RSTICK 5 5 100000");
    };
    PlatThread* fifo = start(&lines, "ctl");
    // The lines count from the next frame: nothing applies while they come.
    int early = 0;
    for (int i = 0; i < 2000; i++) {
        uint64_t b = 0;
        int32_t sl[2] = {0, 0}, sr[2] = {0, 0};
        script_apply(&b, sl, sr, 0);
        early |= (int)b;
    }
    plat_thread_join(fifo);
    EXPECT_EQ(added.load(), 200);
    EXPECT_EQ(early, 0);
    frame_step_test_reset();
    frame_step_present(0, 1);
    uint64_t b = 0;
    int32_t sl[2] = {0, 0}, sr[2] = {0, 0};
    script_apply(&b, sl, sr, 0);
    EXPECT_EQ(b, 1u);
    script_apply(&b, sl, sr, 1);
    EXPECT_EQ(sr[0], 5);
    frame_step_test_reset();
    script_test_reset();
}

}  // namespace

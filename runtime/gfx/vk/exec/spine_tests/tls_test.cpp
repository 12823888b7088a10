// The replay's thread-locals read and written from a file that does not
// define them, on the main thread and on a thread that has not touched them
// before, as every op handler file does. Under UBSan this must run without
// a report: an access to another file's thread-local has an address that is
// never null.
#include <gtest/gtest.h>
#include <string.h>

#include <thread>

#include "gfx/vk/exec/spine_tests/spine_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

using ThreadLocals = spine::Test;

// Writes a value derived from seed into every cross-file thread-local and
// returns how many groups read back as written.
int touch_all(uint64_t seed)
{
    VkExec ex{};
    x_cur = &ex;
    x_here_ex = &ex;
    x_pos = seed;
    x_clears.pending = (uint32_t)seed;
    op_hit = 55;
    VkExecFrame* fr = vk_exec_frame_cur;
    xfer_again_on = 1;
    pd_on = 1;
    pd_t = seed;
    pd_n = seed + 1;
    pd_tsc[6] = seed + 2;
    DrawTls* d = dtl;
    DrawB* b = dtl_b;
    DrawSM* sm = dtl_sm;
    DrawPM* pm = dtl_pm;
    DrawUPD* upd = dtl_upd;
    bind_gen = seed + 3;
    ubo_kind = 4;
    c0_binst = (uint32_t)seed + 4;
    c0_dim[2] = 7;
    c0_cs = nullptr;
    BindTls* bt = btl;
    bind_stats.draws = seed + 5;
    td_stat[6] = seed + 6;
    br_on = 1;
    br_t = seed + 7;
    br_tsc[6] = seed + 8;

    int ok = 0;
    ok += x_cur == &ex && x_here_ex == &ex && x_pos == seed && op_hit == 55;
    ok += x_clears.pending == (uint32_t)seed && xfer_again_on == 1;
    ok += pd_on == 1 && pd_t == seed && pd_n == seed + 1 && pd_tsc[6] == seed + 2;
    ok += bind_gen == seed + 3 && ubo_kind == 4 && c0_binst == (uint32_t)seed + 4 && c0_dim[2] == 7 && !c0_cs;
    ok += bind_stats.draws == seed + 5 && td_stat[6] == seed + 6 && br_on == 1 && br_t == seed + 7 && br_tsc[6] == seed + 8;
    ok += fr == &vk_exec_frame_all;
    ok += (d != nullptr) == (b != nullptr) && (d != nullptr) == (sm != nullptr) && (d != nullptr) == (pm != nullptr);
    x_cur = x_here_ex = nullptr;
    x_clears = ExecDC{};
    op_hit = 0;
    xfer_again_on = 0;
    pd_on = 0;
    br_on = 0;
    (void)upd;
    (void)bt;
    return ok;
}

// The library's own code makes the thread's draw and binding state (in two
// other files); this file then finds it through the same thread-locals.
int replay_then_read()
{
    vk_exec_record(VK_NULL_HANDLE, nullptr, 0, 1);
    int ok = 0;
    ok += x_cur == nullptr && x_pos == 0 && vk_exec_op_pos() == 0;
    ok += dtl != nullptr && dtl_b == &dtl->b && dtl_sm == &dtl->sm && dtl_pm == &dtl->pm;
    ok += btl != nullptr;
    return ok;
}

TEST_F(ThreadLocals, OtherFilesReadAndWriteThemOnEveryThread)
{
    const int all = 7;
    EXPECT_EQ(touch_all(100), all) << "main thread";
    int on_thread = -1;
    // A thread that never replays (its draw state would outlive it).
    std::thread t([&] { on_thread = touch_all(200); });
    t.join();
    EXPECT_EQ(on_thread, all) << "a new thread";
    EXPECT_EQ(replay_then_read(), 3) << "the state the replay made on this thread";
    EXPECT_EQ(touch_all(300), all) << "main thread again";
}

}  // namespace

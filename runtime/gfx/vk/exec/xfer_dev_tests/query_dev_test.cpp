// Events, counter reports and conditional rendering over guest memory on
// lavapipe: what the event words and the 16-byte report records hold after
// the fence, and the draw-or-skip decisions from known, pending and
// unreadable records, planned ahead or not.
#include "run.h"
#include "xfer_fixture.h"

namespace {

using namespace xfer;

uint32_t word(uint64_t a)
{
    uint32_t v;
    memcpy(&v, (const void*)(uintptr_t)a, 4);
    return v;
}
void set_word(uint64_t a, uint32_t v) { memcpy((void*)(uintptr_t)a, &v, 4); }
NVNcounterData record(uint64_t a)
{
    NVNcounterData d;
    memcpy(&d, (const void*)(uintptr_t)a, sizeof d);
    return d;
}
void set_record(uint64_t a, uint64_t value, uint64_t ts)
{
    NVNcounterData d{value, ts};
    memcpy((void*)(uintptr_t)a, &d, sizeof d);
}

// ---- SIGNAL_EVENT ------------------------------------------------------------------------

TEST_F(XferDev, EventWordsAreAddedToOrSetAfterTheFence)
{
    const uint64_t add = at(0x1000), set = at(0x1004), skipped = at(0x1008);
    set_word(add, 5), set_word(set, 5), set_word(skipped, 5);
    run([&](VkOpStream& s) {
        *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(add), 1, 1};
        *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(add), 1, 10};
        *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(set), 0, 1};
    });
    EXPECT_EQ(word(add), 16u);
    EXPECT_EQ(word(set), 1u);
    // A chunk recorded a second time registers no events.
    vk_exec_xfer_again(1);
    run([&](VkOpStream& s) { *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(skipped), 0, 9}; });
    vk_exec_xfer_again(0);
    EXPECT_EQ(word(skipped), 5u);
}

TEST_F(XferDev, EventWordsOutsideCpuVisiblePoolMemoryAreNotWritten)
{
    // A CPU_NO_ACCESS pool over guest memory after the second pool: its
    // bytes are the GPU's, never a CPU write's.
    static pool_t hidden;
    memset(&hidden, 0, sizeof hidden);
    hidden.magic = 1;
    hidden.flags = NVN_POOL_CPU_NO_ACCESS | 0x20;
    hidden.mem = host(heap + 22 * MiB);
    hidden.size = MiB;
    ASSERT_EQ(vk_pool_init(&hidden), 1);
    VkMemSpan sp;
    ASSERT_EQ(vk_mem_resolve(heap + 22 * MiB, 4, &sp), 1) << "the CPU_NO_ACCESS pool is backed";
    // Twice in the CPU_NO_ACCESS pool, then misaligned, outside every pool,
    // in the GPU-only window (no CPU bytes behind it: a write there would
    // fault on the completion thread) and null: one line, for the first.
    const uint64_t mis = at(0x2002), loose = heap + 40 * MiB, hid = heap + 22 * MiB + 0x100;
    set_word(at(0x2000), 0x11111111), set_word(at(0x2004), 0x22222222), set_word(loose, 3);
    set_word(hid, 5), set_word(hid + 4, 6);
    std::string log = capture_stderr([&] {
        run([&](VkOpStream& s) {
            *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(hid), 1, 1};
            *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(hid + 4), 0, 9};
            *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(mis), 0, 0x7777};
            *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(loose), 1, 1};
            *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)(uintptr_t)(NVN_GPU_WINDOW_LO + 0x40), 0, 1};
            *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {nullptr, 0, 1};
        });
        // A later submission's refusal is not logged again.
        run([&](VkOpStream& s) { *s.put<p_signal_event>(OP_SIGNAL_EVENT) = {(volatile uint32_t*)host(hid), 0, 9}; });
    });
    EXPECT_EQ(word(at(0x2000)), 0x11111111u);
    EXPECT_EQ(word(at(0x2004)), 0x22222222u);
    EXPECT_EQ(word(loose), 3u);
    EXPECT_EQ(word(hid), 5u) << "an event word of a CPU_NO_ACCESS pool was written";
    EXPECT_EQ(word(hid + 4), 6u) << "an event word of a CPU_NO_ACCESS pool was written";
    char first[160];
    snprintf(first, sizeof first,
             "vk: event signal to %#llx is not 4 aligned bytes of a CPU-visible pool: skipped (logged once)\n",
             (unsigned long long)hid);
    EXPECT_EQ(count_in(log, "event signal to "), 1) << log;
    EXPECT_EQ(count_in(log, first), 1) << "the first refusal's line, once:\n" << log;
}

// ---- REPORT_COUNTER and RESET_COUNTER -----------------------------------------------------

TEST_F(XferDev, CounterReportsCarryZeroAndTheCompletionTime)
{
    setenv("QELT_REPORT_AT_SUBMIT", "0", 1);
    const uint64_t ts = at(0x3000), sp = at(0x3010), sp2 = at(0x3020);
    set_record(ts, ~0ull, ~0ull), set_record(sp, ~0ull, ~0ull), set_record(sp2, ~0ull, ~0ull);
    uint64_t t0 = rt_ticks();
    run([&](VkOpStream& s) {
        *s.put<p_report_counter>(OP_REPORT_COUNTER) = {2, ts};
        s.put<p_reset_counter>(OP_RESET_COUNTER)->type = 1;
        *s.put<p_report_counter>(OP_REPORT_COUNTER) = {1, sp};
        // In the GPU-only window: nothing is written anywhere.
        *s.put<p_report_counter>(OP_REPORT_COUNTER) = {2, NVN_GPU_WINDOW_LO + 0x100};
    });
    uint64_t t1 = rt_ticks();
    for (uint64_t a : {ts, sp}) {
        NVNcounterData d = record(a);
        EXPECT_EQ(d.counter, 0u) << "no draws: no samples";
        EXPECT_GE(d.timestamp, t0);
        EXPECT_LE(d.timestamp, t1);
    }
    EXPECT_EQ(vk_exec_oq_busy(), 0) << "counting stops at the report";

    // A second samples-passed report without a reset: counting is kept on
    // from the next reset for the rest of the run.
    const uint64_t sp3 = at(0x3030);
    run([&](VkOpStream& s) { *s.put<p_report_counter>(OP_REPORT_COUNTER) = {1, sp2}; });
    EXPECT_EQ(record(sp2).counter, 0u);
    EXPECT_EQ(vk_exec_oq_busy(), 0);
    run([&](VkOpStream& s) {
        s.put<p_reset_counter>(OP_RESET_COUNTER)->type = 1;
        *s.put<p_report_counter>(OP_REPORT_COUNTER) = {1, sp3};
    });
    EXPECT_EQ(record(sp3).counter, 0u);
    EXPECT_EQ(vk_exec_oq_busy(), 1);
    EXPECT_EQ(vk_exec_oq_state(), 1);
}

// QELT_REPORT_AT_SUBMIT is read once a process: a test with a value of its
// own runs body in a fresh process of this binary (threadsafe style: the
// child runs the test again from its start, set-up included) with the
// setting, and passes when the child's checks pass.
template <class F>
void in_own_process(const char* name, const char* value, F body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv(name, value, 1);
            body();
            fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << name << "=" << value;
}

TEST_F(XferDev, SamplesPassedAddsUpTheQueriesOfEachStretchAndCountsLostDraws)
{
    in_own_process("QELT_REPORT_AT_SUBMIT", "0", [&] {
        const uint64_t a = at(0x3100), b = at(0x3110);
        set_record(a, ~0ull, ~0ull), set_record(b, ~0ull, ~0ull);
        // Three stretches without samples: three queries read back as 0.
        run([&](VkOpStream& s) {
            s.put<p_reset_counter>(OP_RESET_COUNTER)->type = 1;
            for (int i = 0; i < 3; i++)
                s.put<p_draw>(OP_DRAW);
            *s.put<p_report_counter>(OP_REPORT_COUNTER) = {1, a};
        });
        EXPECT_EQ(record(a).counter, 0u);
        EXPECT_NE(record(a).timestamp, ~0ull);
        EXPECT_EQ(vk_exec_oq_busy(), 0) << "every slot was read back";
        // With every slot of the ring busy a stretch goes uncounted: a report
        // that counted nothing but lost draws says 1 (visible).
        int taken = 0;
        while (vk_exec_oq_take() >= 0)
            taken++;
        EXPECT_EQ(taken, 4096);
        run([&](VkOpStream& s) {
            s.put<p_reset_counter>(OP_RESET_COUNTER)->type = 1;
            s.put<p_draw>(OP_DRAW);
            *s.put<p_report_counter>(OP_REPORT_COUNTER) = {1, b};
        });
        EXPECT_EQ(record(b).counter, 1u);
    });
}

TEST_F(XferDev, ReportsWrittenAtTheSubmitMoveToTheCompletionTimeKeepingTheirSpacing)
{
    in_own_process("QELT_REPORT_AT_SUBMIT", "1", [&] {
        const uint64_t r0 = at(0x3000), r1 = at(0x3010), r2 = at(0x3020);
        set_record(r0, 0, 1000), set_record(r1, 0, 1010), set_record(r2, 0, 1030);
        uint64_t t0 = rt_ticks();
        run([&](VkOpStream& s) {
            for (uint64_t a : {r0, r1, r2})
                *s.put<p_report_counter>(OP_REPORT_COUNTER) = {2, a};
        });
        const uint64_t t1 = rt_ticks();
        uint64_t a = record(r0).timestamp, b = record(r1).timestamp, c = record(r2).timestamp;
        EXPECT_GE(c, t0) << "the last report carries the completion time";
        EXPECT_LE(c, t1);
        EXPECT_GE(b - a, 10u);
        EXPECT_GE(c - b, 20u);
        // Each report moves by its own callback's clock, so the spacing grows by
        // however long the callbacks take; but every report lies within the run.
        EXPECT_GE(a + 30u, t0) << "the first report moved too";
        EXPECT_LE(c - a, t1 - t0 + 30u);
    });
}

// ---- RENDER_COND and RENDER_ENABLE --------------------------------------------------------

TEST_F(XferDev, ConditionalRenderingDrawsUnlessKnownValuesSayOtherwise)
{
    const uint64_t rec = at(0x4000);
    const uint64_t far = vk_sync_fence_done() + 1000000;
    struct Row {
        const char* what;
        int mode;
        uint64_t v0, v1;
        int pending0;   // 0 none, 1 a counter report in flight, 2 samples passed in flight
        int pending1;
        uint64_t addr;  // 0: rec
        int disabled;
    };
    const Row rows[] = {
        {"equal, mode 0", 0, 7, 7, 0, 0, 0, 0},
        {"different, mode 0", 0, 7, 8, 0, 0, 0, 1},
        {"equal, mode 1", 1, 7, 7, 0, 0, 0, 1},
        {"different, mode 1", 1, 7, 8, 0, 0, 0, 0},
        {"first record's samples in flight", 0, 7, 8, 2, 0, 0, 0},
        {"both counters in flight read 0, mode 1", 1, 7, 8, 1, 1, 0, 1},
        {"both counters in flight read 0, mode 0", 0, 7, 8, 1, 1, 0, 0},
        {"in the GPU-only window", 0, 7, 8, 0, 0, NVN_GPU_WINDOW_LO + 0x200, 0},
        {"in no pool", 0, 7, 8, 0, 0, 0x100000, 0},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row& r = rows[i];
        uint64_t a = r.addr ? r.addr : rec + 64 * i;
        if (!r.addr) {
            set_record(a, r.v0, 1);
            set_record(a + 16, r.v1, 1);
        }
        if (r.pending0)
            vk_exec_pending_add(a, far, r.pending0 == 2);
        if (r.pending1)
            vk_exec_pending_add(a + 16, far, r.pending1 == 2);
        g_ex->render_disabled = -1;
        p_render_cond p{r.mode, 0, a};
        vk_exec_op_xfer(g_ex, OP_RENDER_COND, &p);
        EXPECT_EQ(g_ex->render_disabled, r.disabled) << r.what;
        EXPECT_EQ(g_ex->has_render_cond, 1);
        EXPECT_EQ(g_ex->render_cond.addr, a);
        // The planner's walk applies the same decision without recording.
        g_ex->render_disabled = -1;
        EXPECT_EQ(vk_exec_xfer_state(g_ex, OP_RENDER_COND, &p), 1);
        EXPECT_EQ(g_ex->render_disabled, r.disabled) << r.what << " (state only)";
    }
    p_flag off{0}, on{1};
    vk_exec_op_xfer(g_ex, OP_RENDER_ENABLE, &off);
    EXPECT_EQ(g_ex->render_disabled, 1);
    vk_exec_op_xfer(g_ex, OP_RENDER_ENABLE, &on);
    EXPECT_EQ(g_ex->render_disabled, 0);
    EXPECT_EQ(g_ex->recorded, 0) << "conditional rendering records nothing";
}

TEST_F(XferDev, PlannedDecisionsOverrideTheEvaluationUntilUndecided)
{
    const uint64_t rec = at(0x5000);
    set_record(rec, 7, 1), set_record(rec + 16, 7, 1);   // evaluated: draw
    p_render_cond c1{0, 0, rec}, c2{0, 0, rec}, c3{0, 0, rec};
    VkCondPlanned plan[3] = {{&c1, 0}, {&c2, -1}, {&c3, 0}};
    vk_exec_cond_use(plan, 3);
    vk_exec_op_xfer(g_ex, OP_RENDER_COND, &c1);
    EXPECT_EQ(g_ex->render_disabled, 1) << "planned skip";
    vk_exec_op_xfer(g_ex, OP_RENDER_COND, &c2);
    EXPECT_EQ(g_ex->render_disabled, 0) << "undecided: evaluated";
    // The cursor went past c2; an op the list does not hold is evaluated.
    p_render_cond other{0, 0, rec};
    vk_exec_op_xfer(g_ex, OP_RENDER_COND, &other);
    EXPECT_EQ(g_ex->render_disabled, 0);
    vk_exec_cond_use(nullptr, 0);
    vk_exec_op_xfer(g_ex, OP_RENDER_COND, &c3);
    EXPECT_EQ(g_ex->render_disabled, 0) << "list removed";
}

TEST_F(XferDev, ThePlanDecidesFromTheReportsSeenAhead)
{
    const uint64_t a = at(0x6000), b = at(0x6100), c = at(0x6200);
    set_record(a, 7, 1), set_record(a + 16, 8, 1);
    set_record(b, 7, 1), set_record(b + 16, 7, 1);
    set_record(c, 5, 1), set_record(c + 16, 5, 1);
    VkCondPlan plan{};
    p_render_cond ma{0, 0, a}, mb0{0, 0, b}, mb1{1, 0, b}, mc{1, 0, c};
    // From guest memory: a differs (mode 0 skips), c equal (mode 1 skips).
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_COND, &ma), 0);
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_COND, &mc), 0);
    // Reports planned ahead: two counters at b will both read 0.
    p_report_counter rb0{2, b}, rb1{2, b + 16}, sa{1, a};
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_REPORT_COUNTER, &rb0), -1);
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_REPORT_COUNTER, &rb1), -1);
    EXPECT_EQ(plan.n, 2);
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_COND, &mb0), 1);
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_COND, &mb1), 0);
    // A samples-passed report ahead makes a's value unknown: draw.
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_REPORT_COUNTER, &sa), -1);
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_COND, &ma), 1);
    // Reports in the GPU-only window are not planned; other ops answer -1.
    p_report_counter w{2, NVN_GPU_WINDOW_LO};
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_REPORT_COUNTER, &w), -1);
    EXPECT_EQ(plan.n, 3);
    p_flag f{1};
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_ENABLE, &f), -1);
    // 256 more reports push the oldest out: b is read from memory again.
    for (int i = 0; i < 256; i++) {
        p_report_counter r{2, at(0x10000 + 16 * i)};
        vk_exec_cond_plan(&plan, OP_REPORT_COUNTER, &r);
    }
    EXPECT_EQ(plan.n, 256);
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_COND, &mb1), 0) << "7 and 7 from memory, mode 1";
    EXPECT_EQ(vk_exec_cond_plan(&plan, OP_RENDER_COND, &mb0), 1);
}

}  // namespace

// The recording censuses through the NVN entry points on the null back end,
// with an injected clock: the window line's figures worked out by hand, the
// end-time entries' merge, and the fixed census's one-second rule and traits.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MS = 1000000ull;
// The time both censuses see, in nanoseconds. It moves only when a test writes it, so the ages in
// the expected lines are exact.
uint64_t clock_ns;

// Each test gets two command buffers, so that one recording can call another, and starts with both
// censuses reset. The pool's storage is static and shared by the tests, while the objects built on
// it are made anew.
struct RecCensus : ::testing::Test {
    alignas(4096) static inline uint8_t mem[8192];
    alignas(16) uint8_t cmd[160] = {}, cmd2[160] = {}, queue[64] = {}, qb[64] = {};
    alignas(16) uint8_t pool[256] = {}, pb[64] = {};
    Cpu c{};

    void SetUp() override
    {
        rt_config()->gpu = "null";
        // Drops a back end an earlier test may have set, so that the setting above decides.
        gfx_backend_test_set(nullptr);
        nvn_rc_test_reset();
        nvn_rf_test_reset();
        nvn_rc_clock = [] { return clock_ns; };
        clock_ns = 1000000 * MS;
        ASSERT_EQ(nvn_test_pool(c, pool, pb, mem, sizeof mem), 1u);
        call(nvnp_nvnCommandBufferInitialize, cmd);
        call(nvnp_nvnCommandBufferInitialize, cmd2);
        call(nvnp_nvnQueueBuilderSetDefaults, qb);
        call(nvnp_nvnQueueInitialize, queue, qb);
    }
    void TearDown() override
    {
        // The queue is finished before the command buffers and the pool it may still refer to are
        // finalized.
        call(nvnp_nvnQueueFinish, queue);
        call(nvnp_nvnCommandBufferFinalize, cmd);
        call(nvnp_nvnCommandBufferFinalize, cmd2);
        call(nvnp_nvnMemoryPoolFinalize, pool);
        gfx_backend_test_set(nullptr);
        // The clock hook, the census state and the variable belong to the process, not to the
        // fixture, so they are put back for the tests that follow.
        nvn_rc_clock = nullptr;
        nvn_rc_test_reset();
        nvn_rf_test_reset();
        plat_setenv("QELT_REC_CENSUS", nullptr);
    }
    uint64_t call(GuestFn f, auto... a) { return nvn_call(c, f, a...); }
    // Records n draws of three vertices into b and returns the handle. With n = 0 the handle is
    // still submittable but carries no draws, which is how a window can be filled without changing
    // its figures.
    uint64_t draws(uint8_t* b, int n)
    {
        call(nvnp_nvnCommandBufferBeginRecording, b);
        for (int i = 0; i < n; i++)
            call(nvnp_nvnCommandBufferDrawArrays, b, 4, 0, 3);
        return call(nvnp_nvnCommandBufferEndRecording, b);
    }
    // The submission's preparation, as QueueSubmitCommands runs it, without
    // handing the work to the back end (whose fence other tests count on).
    void submit(uint64_t h)
    {
        nvn_submit_lock();
        nvn_submit_prepare(&h, 1);
        nvn_submit_unlock();
    }
    void census(const char* v)
    {
        // The variable is set before the resets, so a decision taken after them is made from the
        // new value and not from one already reached.
        plat_setenv("QELT_REC_CENSUS", v);
        nvn_rc_test_reset();
        nvn_rf_test_reset();
    }
};

TEST_F(RecCensus, DecisionFromTheSetting)
{
    struct {
        const char* v;
        // The expected answers of nvn_rc_on and nvn_rf_on. Unset and "0" turn both off, and
        // "fixed" turns on the recording census along with its own.
        int rc, rf;
    } cases[] = {{nullptr, 0, 0}, {"0", 0, 0}, {"1", 1, 0}, {"seq", 1, 0}, {"fixed", 1, 1}};
    for (auto& k : cases) {
        census(k.v);
        EXPECT_EQ(nvn_rc_on(), k.rc) << (k.v ? k.v : "(unset)");
        EXPECT_EQ(nvn_rf_on(), k.rf) << (k.v ? k.v : "(unset)");
    }
}

// The expected line by hand: two draws are 1100 ms old and one is 900 ms old at the submit, so the
// draw-weighted mean is 3100 / 3 = 1033.33 ms. Two of three draws are over 1 s (67 %) and one
// falls between 40 ms and 1 s (33 %).
TEST_F(RecCensus, WindowLineFromACalledAndAnOwnRecording)
{
    census("1");
    testing::internal::CaptureStderr();
    // A: 2 draws ended at T. B: calls A, then 1 draw of its own, ended at T + 200 ms.
    const uint64_t T = clock_ns;
    uint64_t a = draws(cmd, 2);
    clock_ns = T + 200 * MS;
    call(nvnp_nvnCommandBufferBeginRecording, cmd2);
    call(nvnp_nvnCommandBufferCallCommands, cmd2, 1, &a);
    call(nvnp_nvnCommandBufferDrawArrays, cmd2, 4, 0, 3);
    uint64_t b = call(nvnp_nvnCommandBufferEndRecording, cmd2);
    RcInfo info;
    ASSERT_EQ(nvn_rc_info(b, &info), 1);
    EXPECT_EQ(info.draws, 3u) << "A's inlined draws are counted once";
    // There is one entry for each distinct end time: A's two draws at T and B's own draw at T +
    // 200 ms.
    EXPECT_EQ(info.n, 2);
    EXPECT_EQ(info.lo, T);
    EXPECT_EQ(info.hi, T + 200 * MS);
    // Submitted 1.1 s after A ended: leads 1100, 1100 and 900 ms.
    clock_ns = T + 1100 * MS;
    // A window is 1500 submits, so 1499 must print nothing. Reading the captured text ends the
    // capture, hence a second one starts before the submit that closes the window.
    for (int i = 0; i < 1499; i++)
        submit(b);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("recording census over"), std::string::npos);
    testing::internal::CaptureStderr();
    submit(b);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nvn: recording census over 1500 submits (1500 with draws): 3 draws a submit with draws, "
                       "their recordings ended 1033.33 ms before the submit (draw-weighted), the earliest 1100.00 ms "
                       "and the latest 900.00 ms before (per submit with draws); by the age of their recording 0 % "
                       "under 40 ms, 33 % 40 ms-1 s, 67 % over 1 s, from 2.0 recordings a submit; deferred binds 0.0 "
                       "a submit, 0.00 with new handles"),
              std::string::npos)
        << log;
}

TEST_F(RecCensus, TheTwentyFifthEntryJoinsTheClosestPair)
{
    // Fills a to its 24 entries, one merge at a time. They lie 100 apart except entry 7, moved to
    // 1603 and so only 3 after entry 6 at 1600.
    RcInfo a{}, one{};
    for (int i = 0; i < NVN_RC_ENTRIES; i++) {
        RcInfo e{};
        uint64_t at = 1000 + 100 * (uint64_t)i;
        if (i == 7)
            at = 1000 + 100 * 6 + 3;  // 603 after the start: 3 from entry 6, the closest pair
        e.draws = 1 + (uint64_t)i;
        // The sum is weighted by draws, so that dividing it by the draw count gives the mean end
        // time.
        e.sum = at * e.draws;
        e.lo = e.hi = at;
        e.n = 1;
        e.e[0] = {at, e.draws};
        nvn_rc_merge(&a, &e);
    }
    ASSERT_EQ(a.n, NVN_RC_ENTRIES);
    one.draws = 5;
    one.sum = 5 * 9000;
    one.lo = one.hi = 9000;
    one.n = 1;
    one.e[0] = {9000, 5};
    // With no slot free, entries 6 and 7 are joined, the last entry (3300) moves into slot 7, and
    // the new one takes slot 23. The entries are therefore no longer in time order, and the range
    // has to come from lo and hi.
    nvn_rc_merge(&a, &one);
    EXPECT_EQ(a.n, NVN_RC_ENTRIES);
    EXPECT_EQ(a.e[6].at, 1603u) << "the lower entry keeps the later time";
    EXPECT_EQ(a.e[6].draws, 7u + 8u);
    EXPECT_EQ(a.e[7].at, 1000u + 100 * 23) << "the last entry fills the gap";
    EXPECT_EQ(a.e[23].at, 9000u);
    EXPECT_EQ(a.lo, 1000u);
    EXPECT_EQ(a.hi, 9000u);
}

TEST_F(RecCensus, FixedRecordingsAreCalledAgainAfterASecond)
{
    census("fixed");
    testing::internal::CaptureStderr();
    const float v[4] = {0, 0, 64, 64};
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    call(nvnp_nvnCommandBufferSetViewports, cmd, 0, 1, v);
    call(nvnp_nvnCommandBufferDrawArrays, cmd, 4, 0, 3);
    call(nvnp_nvnCommandBufferSetViewports, cmd, 0, 1, v);  // after the draw: not a trait
    call(nvnp_nvnCommandBufferBarrier, cmd, 0);             // after the draw: still a trait
    uint64_t r = call(nvnp_nvnCommandBufferEndRecording, cmd);
    // A recording with a clear but no draw or dispatch. It is called at the same times as r and
    // must show up in neither census.
    const float rgba[4] = {0, 0, 0, 1};
    call(nvnp_nvnCommandBufferBeginRecording, cmd);
    call(nvnp_nvnCommandBufferClearColor, cmd, 0, rgba, 15);
    uint64_t clears = call(nvnp_nvnCommandBufferEndRecording, cmd);
    const uint64_t T = clock_ns;
    // Records a new outer command buffer each time; what the censuses follow is the handle called
    // inside it.
    auto call_in = [&](uint64_t h) {
        call(nvnp_nvnCommandBufferBeginRecording, cmd2);
        call(nvnp_nvnCommandBufferCallCommands, cmd2, 1, &h);
        call(nvnp_nvnCommandBufferEndRecording, cmd2);
    };
    // The three calls of r take the three paths: the first sighting counts as new, the one 500 ms
    // later counts nowhere, and the one 1.5 s after the first counts as fixed. That is why each
    // census line below reports exactly 1 call.
    call_in(r);  // new
    call_in(clears);
    clock_ns = T + 500 * MS;
    call_in(r);  // half a second: neither
    call_in(clears);
    clock_ns = T + 1500 * MS;
    call_in(r);  // fixed
    call_in(clears);
    std::string log = testing::internal::GetCapturedStderr();
    // The newline after the traits makes the match exact: a further trait at the end of the list
    // would fail it.
    char want[128];
    snprintf(want, sizeof want, "nvn: fixed recording %#llx: 1 draws and dispatches; viewport, barrier\n",
             (unsigned long long)r);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // Searching on from just past the match proves there is a single such line, so the recording
    // of clears got none.
    EXPECT_EQ(log.find("nvn: fixed recording", log.find(want) + 1), std::string::npos) << log;
    testing::internal::CaptureStderr();
    // Submits without draws close the 1500-submit window and leave the figures to the calls made
    // above.
    uint64_t empty = draws(cmd, 0);
    for (int i = 0; i < 1500; i++)
        submit(empty);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nvn: fixed-recording census over 1500 submits: 1 calls, 1 draws; with a program and none of "
                       "barrier, query, copy, event, deferred binds 0 % of the draws; by trait (set before the first "
                       "draw for the first eight); program 0 %; targets 0 %; viewport 100 %"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("nvn: new-recording census over 1500 submits: 1 calls, 1 draws;"), std::string::npos) << log;
    EXPECT_NE(log.find("; barrier 100 %; query 0 %"), std::string::npos) << log;
}

TEST_F(RecCensus, ARecordingRemadeAtTheSameAddressIsNew)
{
    census("fixed");
    testing::internal::CaptureStderr();
    uint64_t r = draws(cmd, 1);
    // The first sighting, which the census remembers by address. Without the forget, the call 2 s
    // later would pass the one-second rule and be reported as fixed.
    nvn_rf_call(r);
    // The copy is remade at that address: its earlier sighting must not make it fixed.
    nvn_rf_forget(r);
    clock_ns += 2000 * MS;
    nvn_rf_call(r);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("nvn: fixed recording"), std::string::npos) << log;
}

}  // namespace

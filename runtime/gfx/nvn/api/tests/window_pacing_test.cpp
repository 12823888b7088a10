// NVN windows: the image ring, presentation slots on a fake clock, the
// acquisition waits (display, GPU) and the release table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// Drives the window entry points through guest registers and checks the ring order, the present
// slots and the waits on acquisition. The fixture swaps in a fake clock, fence source and present
// hook, so time moves only when a sleep is requested or a test changes g_now. A present picks a
// slot from the window's pace and makes the image available one period later; a later acquire
// sleeps until then and may also wait for the fence noted when the image left the screen. The pure
// pacing functions are tested alone, without a window. Clock, fence, sleeps and shown frames are
// globals that SetUp resets.
constexpr uint64_t kTick = 16666666;

// The fake monotonic clock: sleeping moves it to the deadline.
uint64_t g_now;
// The absolute deadlines asked for, in order, including those already past.
std::vector<uint64_t> g_sleeps;
// The fence the pacing code reads at a present; tests set it beforehand to tell presents apart.
uint64_t g_fence;
uint64_t fake_now(void) { return g_now; }
// Takes an absolute deadline, not a duration. A deadline in the past leaves the clock alone, so
// fake time never runs backwards.
void fake_sleep(uint64_t d)
{
    g_sleeps.push_back(d);
    if (d > g_now)
        g_now = d;
}
uint64_t fake_tick(void) { return kTick; }
uint64_t fake_fence(void) { return g_fence; }
struct Shown {
    const tex_t* t;
    int crop[4];
    uint64_t slot;
};
std::vector<Shown> g_shown;
// Copies the four crop values out, so the record does not depend on the caller's array after the
// call.
void fake_present(const tex_t* t, const int* crop, uint64_t ns)
{
    Shown s{t, {crop[0], crop[1], crop[2], crop[3]}, ns};
    g_shown.push_back(s);
}

// Calls a guest entry point as guest code would: arguments in x0 upwards, result in x0. Each call
// starts from a zeroed Cpu, so arguments left out read as 0 and the stack pointer is null; a
// function with stack arguments needs its own Cpu.
uint64_t call(GuestFn fn, std::initializer_list<uint64_t> a)
{
    Cpu c{};
    int i = 0;
    for (uint64_t v : a)
        c.x[i++] = v;
    fn(&c);
    return c.x[0];
}
#define P(x) ((uint64_t)(uintptr_t)(x))

// Sets up a null back end, the fake clock and four texture records. The back end struct is a
// member because its address is installed, and TearDown uninstalls it before the fixture goes
// away.
struct Window : ::testing::Test {
    alignas(16) uint8_t tex[4][128] = {};
    alignas(16) uint8_t builder[64];
    alignas(16) uint8_t win[384];
    GfxBackend be{};

    void SetUp() override
    {
        rt_config()->gpu = "null";
        be = gfx_null_backend;
        be.present = fake_present;
        gfx_backend_test_set(&be);
        g_shown.clear();
        // A value inherited from the environment would change whether acquisitions wait for the
        // GPU and are counted.
        unsetenv("QELT_ACQUIRE_GPU");
        nvn_win_test_reset();
        nvn_pace_clock = {fake_now, fake_sleep, fake_tick, fake_fence};
        g_now = 1000000000;
        g_sleeps.clear();
        g_fence = 0;
        // The records are filled in directly instead of through a texture builder and a memory
        // pool. The size matters later: the default crop is expected to be 1280 x 720.
        for (int i = 0; i < 4; i++) {
            tex_t* t = (tex_t*)tex[i];
            t->magic = NVN_MAGIC_TEX;
            t->d.width = 1280, t->d.height = 720, t->d.format = 0x25;
        }
        // Nonzero filler, so that a field which SetDefaults or Initialize fails to set shows up as
        // garbage and does not pass for a zero.
        memset(builder, 0xAB, sizeof builder);
        memset(win, 0xCD, sizeof win);
    }
    void TearDown() override
    {
        gfx_backend_test_set(nullptr);
        nvn_pace_clock = {};
        nvn_win_test_reset();
    }
    // A window of n textures (active 0 = all) on storage w.
    uint64_t make(int n, uint8_t* w = nullptr, int active = 0)
    {
        void* t[4] = {tex[0], tex[1], tex[2], tex[3]};
        call(nvnp_nvnWindowBuilderSetDefaults, {P(builder)});
        call(nvnp_nvnWindowBuilderSetTextures, {P(builder), (uint64_t)n, P(t)});
        if (active)
            call(nvnp_nvnWindowBuilderSetNumActiveTextures, {P(builder), (uint64_t)active});
        return call(nvnp_nvnWindowInitialize, {P(w ? w : win), P(builder)});
    }
    win_t* w() { return (win_t*)win; }
    // The index starts at -1, so an acquire that writes no output cannot be mistaken for image 0.
    // A null wp means the fixture's own window.
    int acquire(uint8_t* wp = nullptr, void* sync = nullptr)
    {
        int32_t idx = -1;
        EXPECT_EQ(call(nvnp_nvnWindowAcquireTexture, {P(wp ? wp : win), P(sync), P(&idx)}), 0u);
        return idx;
    }
    // The index is widened with its sign, so -1 reaches the call as a 64-bit -1, as the death test
    // needs.
    void present(int i, uint8_t* wp = nullptr) { call(nvnp_nvnQueuePresentTexture, {0, P(wp ? wp : win), (uint64_t)i}); }
};

// The target is the old pace plus one period plus the nudge, and the slot is the later of target
// and now. From pace 10000, a present at 11500 is 500 late: it shows at 11500 but the pace stays
// 11000, so the next frame can catch up. At 12500 it is 1500 late and the pace restarts from
// 12500.
TEST(WindowPace, DisplaySlotOfEachPresent)
{
    const uint64_t T = 1000;  // one period
    struct Case {
        const char* what;
        uint64_t pace, now;
        int64_t nudge;
        uint64_t slot, pace_after;
    } cases[] = {
        {"first present", 0, 5000, 0, 5000, 5000},
        {"early: waits for its target", 10000, 10300, 0, 11000, 11000},
        {"half a period late: pace keeps the target", 10000, 11500, 0, 11500, 11000},
        // A frame late by a whole period or more moves the pace to now.
        {"1.5 periods late", 10000, 12500, 0, 12500, 12500},
        {"2.5 periods late", 10000, 13500, 0, 13500, 13500},
        {"exactly on target", 10000, 11000, 0, 11000, 11000},
        {"nudge shifts the target", 10000, 10000, 200, 11200, 11200},
        {"pace plus nudge zero: now", 10000, 7000, -10000, 7000, 7000},
    };
    for (const Case& k : cases) {
        // A copy, since nvn_pace_slot writes the new pace back through the pointer.
        uint64_t pace = k.pace;
        EXPECT_EQ(nvn_pace_slot(&pace, k.now, T, k.nudge), k.slot) << k.what;
        EXPECT_EQ(pace, k.pace_after) << k.what;
    }
    uint64_t pace = 10000;
    EXPECT_EQ(nvn_pace_slot(&pace, 20000, 0, 0), 20000u) << "a zero period takes now";
    EXPECT_EQ(pace, 20000u);

    // Intervals below 1 count as 1, and the third argument divides the result: interval 2 over 2
    // is one tick again.
    EXPECT_EQ(nvn_present_period(0, kTick, 1), kTick);
    EXPECT_EQ(nvn_present_period(1, kTick, 1), kTick);
    EXPECT_EQ(nvn_present_period(2, kTick, 1), 2 * kTick);
    EXPECT_EQ(nvn_present_period(2, kTick, 2), kTick);
    EXPECT_EQ(nvn_present_period(-5, kTick, 1), kTick);
}

// The pacing sleep's split between the kernel's timer and the yielded rest:
// the guard is the measured slack plus 40 us, never under 120 us or over 2 ms.
TEST(WindowPace, TimerSleepStopsAGuardBeforeTheDeadline)
{
    constexpr uint64_t us = 1000, ms = 1000000;
    struct Case {
        uint64_t left, slack, timer;
    } cases[] = {
        {1 * ms, 0, 880 * us},               // quiet timer: 120 us before
        {120 * us, 0, 0},                    // within the guard: all yielded
        {121 * us, 0, 1 * us},
        {16666666, 60 * us, 16666666 - 120 * us},
        {16666666, 200 * us, 16666666 - 240 * us},
        {10 * ms, 5 * ms, 8 * ms},           // a late timer: at most the 2 ms of old
        {1 * ms, 5 * ms, 0},
        {0, 0, 0},
    };
    // With slack 60 us the sum is 100 us, so the 120 us floor applies; 200 us gives 240 us; 5 ms
    // is cut to 2 ms, leaving 8 of 10 ms. When less time is left than the guard the result must be
    // 0, as an unsigned difference would wrap to a huge sleep.
    for (const Case& c : cases)
        EXPECT_EQ(nvn_pace_timer_ns(c.left, c.slack), c.timer) << c.left << " " << c.slack;
}

// A later wake-up replaces the slack at once, capped at 2 ms; an earlier one closes only 1/256 of
// the gap. From 100 us with a sleep 30 us late, 70000 / 256 is 273 ns, giving 99727 ns.
TEST(WindowPace, SlackRisesAtOnceAndFallsSlowly)
{
    constexpr uint64_t us = 1000;
    struct Case {
        uint64_t slack, late, next;
    } cases[] = {
        {0, 50 * us, 50 * us},
        {100 * us, 100 * us, 100 * us},
        {100 * us, 30 * us, 100 * us - 70 * us / 256},
        {0, 10000 * us, 2000 * us},          // a preempted sleep counts as 2 ms
        {2000 * us, 0, 2000 * us - 7812},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nvn_pace_slack_next(c.slack, c.late), c.next) << c.slack << " " << c.late;
    // After one 2 ms stall on a timer that is otherwise 50 us late, the guard is
    // back at its floor after about 1070 sleeps (1950 * (255/256)^n < 30 us),
    // some nine seconds of frames at two sleeps a frame.
    uint64_t slack = nvn_pace_slack_next(50 * us, 2000 * us);
    int n = 0;
    // The bound of 5000 ends the loop even if the slack stops falling, and the range check on n
    // then fails.
    while (nvn_pace_guard_ns(slack) > NVN_PACE_GUARD_MIN && n < 5000)
        slack = nvn_pace_slack_next(slack, 50 * us), n++;
    EXPECT_GE(n, 1050);
    EXPECT_LE(n, 1090);
}

TEST_F(Window, RingOfThreeWithAllActive)
{
    ASSERT_EQ(make(3), 1u);
    EXPECT_EQ(w()->magic, NVN_MAGIC_WIND);
    EXPECT_EQ(call(nvnp_nvnWindowGetNumActiveTextures, {P(win)}), 3u);
    EXPECT_EQ(call(nvnp_nvnWindowGetNumTextures, {P(win)}), 3u);
    std::vector<int> got;
    // Nothing has been presented, so no image has a display time to wait for, and five acquires
    // simply go round the ring of three.
    for (int i = 0; i < 5; i++)
        got.push_back(acquire());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 0, 1}));
    call(nvnp_nvnWindowSetNumActiveTextures, {P(win), 2});
    EXPECT_EQ(call(nvnp_nvnWindowGetNumActiveTextures, {P(win)}), 2u);
}

TEST_F(Window, InitializeRefusesBadCountsButKeepsTheRecord)
{
    // One texture or none is too few, and four active of three is too many. The last pair passes
    // the builder call and is refused only by Initialize.
    struct Case {
        int ntex, active;
    } bad[] = {{1, 0}, {0, 0}, {3, 4}};
    for (Case k : bad) {
        // Refilled each time, so the magic, count and null texture checked below come from this
        // call and not from the case before.
        memset(win, 0xCD, sizeof win);
        void* t[4] = {tex[0], tex[1], tex[2], tex[3]};
        call(nvnp_nvnWindowBuilderSetDefaults, {P(builder)});
        call(nvnp_nvnWindowBuilderSetTextures, {P(builder), (uint64_t)k.ntex, P(t)});
        if (k.active)
            call(nvnp_nvnWindowBuilderSetNumActiveTextures, {P(builder), (uint64_t)k.active});
        EXPECT_EQ(call(nvnp_nvnWindowInitialize, {P(win), P(builder)}), 0u) << k.ntex;
        EXPECT_EQ(w()->magic, NVN_MAGIC_WIND);
        EXPECT_EQ(w()->ntex, k.ntex);
        EXPECT_EQ(w()->tex[0], nullptr);
    }
    void* t[4] = {tex[0], tex[1], tex[2], tex[3]};
    // The builder takes four textures, so index 3 is the last valid one and index 4 must read as
    // null.
    call(nvnp_nvnWindowBuilderSetTextures, {P(builder), 4, P(t)});
    EXPECT_EQ(call(nvnp_nvnWindowBuilderGetTexture, {P(builder), 3}), P(tex[3]));
    EXPECT_EQ(call(nvnp_nvnWindowBuilderGetTexture, {P(builder), 4}), 0u);
    EXPECT_EQ(call(nvnp_nvnWindowBuilderGetPresentInterval, {P(builder)}), 1u);
}

TEST_F(Window, PresentSlotsOnTheFakeClockAndTheDisplayWait)
{
    ASSERT_EQ(make(2), 1u);
    EXPECT_EQ(acquire(), 0);
    present(0);
    EXPECT_EQ(w()->pace, 1000000000u) << "first present: slot = now";
    // An image may be reused one period after its slot, when the next frame can have replaced it
    // on the display.
    EXPECT_EQ(w()->avail[0], 1000000000u + kTick);
    EXPECT_EQ(w()->ticket[0], 1u);
    g_now += 100;
    EXPECT_EQ(acquire(), 1);
    present(1);
    EXPECT_EQ(w()->pace, 1000000000u + kTick) << "an early present takes its target";
    ASSERT_EQ(g_shown.size(), 2u);
    EXPECT_EQ(g_shown[0].t, (const tex_t*)tex[0]);
    EXPECT_EQ(g_shown[1].t, (const tex_t*)tex[1]);
    EXPECT_EQ(g_shown[1].slot, 1000000000u + kTick) << "the slot travels with the frame";
    // Both presents and the acquire of image 1 are behind us, and time has moved only by the 100
    // added by hand.
    EXPECT_EQ(g_now, 1000000100u) << "the present itself never sleeps";
    EXPECT_EQ(w()->avail[1], 1000000000u + 2 * kTick);
    // Image 0 may not be acquired before its slot plus one period.
    g_sleeps.clear();
    EXPECT_EQ(acquire(), 0);
    ASSERT_FALSE(g_sleeps.empty());
    EXPECT_EQ(g_sleeps[0], 1000000000u + kTick);
    EXPECT_GE(g_now, 1000000000u + kTick);

    // Interval 2 doubles the period; 0 leaves the interval alone.
    call(nvnp_nvnWindowSetPresentInterval, {P(win), 2});
    EXPECT_EQ(w()->interval, 2);
    call(nvnp_nvnWindowSetPresentInterval, {P(win), 0});
    EXPECT_EQ(w()->interval, 2);
    // The pace is now one tick past the start and the clock has just reached that point, so the
    // next target lies ahead and the pace must advance by exactly two ticks.
    uint64_t pace = w()->pace;
    present(0);
    EXPECT_EQ(w()->pace, pace + 2 * kTick);
}

TEST_F(Window, ManyIntervalChangesAreAllApplied)
{
    ASSERT_EQ(make(2), 1u);
    for (int i = 0; i < 20; i++) {
        int v = 1 + (i % 2);
        call(nvnp_nvnWindowSetPresentInterval, {P(win), (uint64_t)v});
        EXPECT_EQ(w()->interval, v) << i;
    }
}

TEST_F(Window, ReleaseFenceOfTheImageLeavingTheScreen)
{
    ASSERT_EQ(make(2), 1u);
    g_fence = 7;
    present(1);
    g_fence = 8;
    present(1);
    EXPECT_EQ(nvn_win_release_fence(w(), 1), 0u) << "the same image again sets nothing";
    present(0);
    // The fence belongs to the present that took the image off the screen: image 1 left when image
    // 0 was presented with g_fence at 8. Image 0 is then on screen and has no release fence yet.
    EXPECT_EQ(nvn_win_release_fence(w(), 1), 8u);
    EXPECT_EQ(nvn_win_release_fence(w(), 0), 0u);
    g_fence = 12;
    present(1);
    EXPECT_EQ(nvn_win_release_fence(w(), 0), 12u);

    // Acquiring image 0 now waits for fence 12, which the null back end has not reached.
    uint64_t n0, w0, ns0;
    nvn_win_acquire_stats(&n0, &w0, &ns0);
    // Points the ring at image 0, the one with release fence 12, so the acquire has a fence to
    // wait for.
    w()->next = 0;
    EXPECT_EQ(acquire(), 0);
    uint64_t n1, w1, ns1;
    nvn_win_acquire_stats(&n1, &w1, &ns1);
    EXPECT_EQ(n1, n0 + 1);
    EXPECT_EQ(w1, w0 + 1);
}

TEST_F(Window, AcquireGpuOffNeverWaitsOrCounts)
{
    // Set after the reset in SetUp and before the window is made. If an ASSERT returns early the
    // variable stays set, but the next SetUp clears it.
    setenv("QELT_ACQUIRE_GPU", "0", 1);
    ASSERT_EQ(make(2), 1u);
    g_fence = 99;
    present(0);
    present(1);
    // The fence is still recorded with the setting off; only the wait and its counting are
    // skipped.
    ASSERT_EQ(nvn_win_release_fence(w(), 0), 99u);
    EXPECT_EQ(acquire(), 0);
    uint64_t n, waits, ns;
    nvn_win_acquire_stats(&n, &waits, &ns);
    // Compared with plain zero, which holds because SetUp resets the window state before each
    // test.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(waits, 0u);
    unsetenv("QELT_ACQUIRE_GPU");
}

// The release table has room for four windows. The windows are made and first presented in the
// same order, so the fifth is the one left out; its image has release fence 0 and is acquired
// without a GPU wait, while its presents still count.
TEST_F(Window, FifthWindowPresentsWithoutASlot)
{
    alignas(16) static uint8_t wins[5][384];
    for (auto& s : wins)
        ASSERT_EQ(make(2, s), 1u);
    g_fence = 50;
    for (auto& s : wins) {
        present(0, s);
        present(1, s);
    }
    EXPECT_EQ(nvn_win_release_fence((win_t*)wins[3], 0), 50u);
    EXPECT_EQ(nvn_win_release_fence((win_t*)wins[4], 0), 0u);
    uint64_t n0, w0, ns0;
    nvn_win_acquire_stats(&n0, &w0, &ns0);
    EXPECT_EQ(acquire(wins[4]), 0);
    uint64_t n1, w1, ns1;
    nvn_win_acquire_stats(&n1, &w1, &ns1);
    EXPECT_EQ(w1, w0) << "no GPU wait without a slot";
    EXPECT_EQ(((win_t*)wins[4])->presents, 2u);
}

TEST_F(Window, AcquireSignalsTheSync)
{
    ASSERT_EQ(make(2), 1u);
    alignas(16) uint8_t sync[64];
    // The filler makes sure that the state and the zero fence were really written. Both are read
    // at fixed offsets, 4 and 8, so this test depends on the layout of the sync record.
    memset(sync, 0xEE, sizeof sync);
    acquire(nullptr, sync);
    uint32_t state;
    uint64_t fence;
    memcpy(&state, sync + 4, 4);
    memcpy(&fence, sync + 8, 8);
    EXPECT_EQ(state, 3u);
    EXPECT_EQ(fence, 0u);
}

TEST_F(Window, CropAndHdrQueries)
{
    ASSERT_EQ(make(2), 1u);
    int32_t r[4] = {-1, -1, -1, -1};
    call(nvnp_nvnWindowGetCrop, {P(win), P(r)});
    // Before any crop is set, the query gives the full size of the textures.
    EXPECT_EQ(r[0], 0); EXPECT_EQ(r[1], 0); EXPECT_EQ(r[2], 1280); EXPECT_EQ(r[3], 720);
    call(nvnp_nvnWindowSetCrop, {P(win), 8, 4, 640, 360});
    call(nvnp_nvnWindowGetCrop, {P(win), P(r)});
    EXPECT_EQ(r[0], 8); EXPECT_EQ(r[1], 4); EXPECT_EQ(r[2], 640); EXPECT_EQ(r[3], 360);

    // Ten outputs: seven in registers, three on the guest stack; null ones skipped.
    uint32_t out[10];
    memset(out, 0xFF, sizeof out);
    // Under the AArch64 calling convention x0 to x7 carry the first eight arguments. The window
    // takes x0, outputs 0 to 6 take x1 to x7, and outputs 7 to 9 are read from the stack.
    alignas(16) uint64_t stack[4] = {P(&out[7]), P(&out[8]), P(&out[9]), 0};
    Cpu c{};
    c.x[0] = P(win);
    for (int i = 1; i <= 7; i++)
        c.x[i] = P(&out[i - 1]);
    // Register x3 holds the pointer for out[2], so that entry alone must keep its 0xFFFFFFFF.
    c.x[3] = 0;
    c.sp = P(stack);
    nvnp_nvnWindowGetHdrDisplayMetadata(&c);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(out[i], i == 2 ? 0xFFFFFFFFu : 0u) << i;
}

using WindowDeathTest = Window;

// EXPECT_EXIT runs its statement in a child process, so the parent's window is still intact for
// the next check. Changes made between the checks happen in the parent and are seen by the
// children that follow.
TEST_F(WindowDeathTest, BadCountsAndPresentsEndTheRun)
{
    ASSERT_EQ(make(2), 1u);
    void* t[5] = {};
    EXPECT_EXIT(call(nvnp_nvnWindowBuilderSetTextures, {P(builder), 5, P(t)}), ::testing::ExitedWithCode(70),
                "nvn: WindowBuilderSetTextures with 5 textures at");
    EXPECT_EXIT(call(nvnp_nvnWindowBuilderSetTextures, {P(builder), 2, 0}), ::testing::ExitedWithCode(70),
                "nvn: WindowBuilderSetTextures with 2 textures at");
    EXPECT_EXIT(call(nvnp_nvnWindowBuilderSetNumActiveTextures, {P(builder), 5}), ::testing::ExitedWithCode(70),
                "nvn: unsupported active texture count 5");
    EXPECT_EXIT(call(nvnp_nvnWindowSetNumActiveTextures, {P(win), 3}), ::testing::ExitedWithCode(70),
                "nvn: invalid active window texture count 3");
    // Index 2 is the first one past a ring of two.
    EXPECT_EXIT(present(2), ::testing::ExitedWithCode(70), "nvn: QueuePresentTexture of image 2 on window");
    EXPECT_EXIT(present(-1), ::testing::ExitedWithCode(70), "nvn: QueuePresentTexture of image -1 on window");
    // Nothing the game passes in the GPU-only window is dereferenced.
    int32_t idx;
    EXPECT_EXIT(call(nvnp_nvnWindowAcquireTexture, {P(win), 0x8000001000ull, P(&idx)}), ::testing::ExitedWithCode(70),
                "nvn: WindowAcquireTexture: output 0x8000001000 lies in the GPU-only window");
    EXPECT_EXIT(call(nvnp_nvnWindowGetCrop, {P(win), 0x8fffffff00ull}), ::testing::ExitedWithCode(70),
                "nvn: WindowGetCrop: output 0x8fffffff00 lies in the GPU-only window");
    // Plants an image pointer at the start of the GPU-only window; the present must refuse it
    // before reading the texture.
    w()->tex[1] = (void*)0x8000000000ull;
    EXPECT_EXIT(present(1), ::testing::ExitedWithCode(70), "nvn: QueuePresentTexture of image 1 on window");
    // Wipes the whole record, magic included, so it comes last: no later check could use this
    // window.
    memset(win, 0, sizeof win);
    EXPECT_EXIT(present(0), ::testing::ExitedWithCode(70), "nvn: QueuePresentTexture of image 0 on window");
}

}  // namespace

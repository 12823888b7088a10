// Six-axis sensors, touch and the mouse-like devices through their rows.
#include <math.h>

#include "core/base/cfg.h"
#include "hid_test_util.h"

namespace {

using namespace hidt;

// Fixture that adds player 0's sensor handle to Hid. Samples are fed straight into a player's
// MotionFusion and states are read back through the guest rows, while g_now stands still unless a
// test moves it.
struct Motion : Hid {
    uint32_t sensor = 0;

    // Hid::SetUp goes first because it installs the input seam and the test clock. If the ASSERT
    // fails, gtest skips the test body, so no test runs without a handle.
    void SetUp() override
    {
        Hid::SetUp();
        motion_test_reset();
        call(kInitializeNpad, {});
        uint32_t id = 0;
        ASSERT_EQ(call(kSixHandles, {U(&sensor), 1, U(&id), 0x1}), 1u);
    }
    // One sample of a controller lying flat and turning about its x axis.
    static void feed(MotionFusion* m, uint64_t at)
    {
        const double acc[3] = {0, 0, -1}, gyro[3] = {1.0, 0, 0};
        motion_feed(m, acc, gyro, at);
    }
    int read(MotionState* out, int max, uint32_t h)
    {
        // A row that never writes the count shows up as -7.
        int32_t count = -7;
        EXPECT_EQ(call(kSixStates, {U(&count), U(out), (uint64_t)max, U(&h)}), 0u);
        return count;
    }
    // Rest is sampling number 0, gravity as -1 on z and an identity direction matrix, whose
    // diagonal is dir[0], dir[4] and dir[8].
    static bool at_rest(const MotionState& s)
    {
        return s.sampling == 0 && s.acc[0] == 0 && s.acc[1] == 0 && s.acc[2] == -1 && s.dir[0] == 1 &&
               s.dir[4] == 1 && s.dir[8] == 1 && s.dir[1] == 0 && s.gyro[0] == 0 && s.attributes == 0;
    }
};

TEST_F(Motion, HandlesFollowTheStyleChoice)
{
    EXPECT_EQ(sensor, 0x20003u);
    // The second byte of a handle is the controller id: 1 gives 0x20103 and 32 (0x20) gives
    // 0x22004. The two handles of a pair differ in the third byte, as 0x5 and 0x10005 do.
    struct {
        uint32_t id, styles;
        int max, count;
        uint32_t first, second;
    } cases[] = {
        {1, 0x1, 4, 1, 0x20103, 0},       {32, 0x2, 4, 1, 0x22004, 0},
        {0, 0x4, 4, 2, 0x5, 0x10005},     {0, 0x4, 1, 1, 0x5, 0},   // dual Joy-Con, room for one
        {0, 0x80, 4, 0, 0, 0},            {0, 0x40, 4, 1, 0x20003, 0},
        {0, 0x40 | (1u << 29), 4, 0, 0, 0}, {0, 0x100, 4, 1, 0x20004, 0},
        {0, 0x101, 4, 1, 0x20003, 0},     // the first matching bit wins
    };
    for (auto& c : cases) {
        // Zeroed for each case, so with room for one handle the check of out[1] also proves
        // nothing was written past max.
        uint32_t out[4] = {}, id = c.id;
        EXPECT_EQ(call(kSixHandles, {U(out), (uint64_t)c.max, U(&id), c.styles}), (uint64_t)c.count) << c.styles;
        EXPECT_EQ(out[0], c.first) << c.styles;
        EXPECT_EQ(out[1], c.second) << c.styles;
    }
}

TEST_F(Motion, BeforeStartEveryStateIsAtRest)
{
    // With a fresh sample waiting, the rest states can only come from the missing start call. The
    // 0x7f fill exposes any checked field the row leaves unwritten.
    feed(motion_player(0), g_now);
    MotionState s[5];
    memset(s, 0x7f, sizeof s);
    EXPECT_EQ(read(s, 5, sensor), 5);
    for (auto& e : s)
        EXPECT_TRUE(at_rest(e));
}

TEST_F(Motion, LiveSamplesFillTheStatesAndTheLastRepeats)
{
    MotionFusion* m = motion_player(0);
    // Fed oldest first, at 10, 5 and 0 ms before now, which numbers the samples 1, 2 and 3.
    for (int i = 1; i <= 3; i++)
        feed(m, g_now - (uint64_t)(3 - i) * 5 * kMs);
    MotionState s[8];
    EXPECT_EQ(read(s, 8, sensor), 8);
    EXPECT_TRUE(at_rest(s[0]));   // not started yet
    EXPECT_EQ(call(kSixStart, {U(&sensor)}), 0u);
    EXPECT_EQ(read(s, 8, sensor), 8);
    EXPECT_EQ(s[0].sampling, 3);   // newest first
    EXPECT_EQ(s[1].sampling, 2);
    EXPECT_EQ(s[2].sampling, 1);
    // Three samples cannot fill eight slots, so the remaining five repeat the oldest one.
    for (int i = 3; i < 8; i++)
        EXPECT_EQ(s[i].sampling, 1) << i;
    EXPECT_GT(s[0].angle[0], 0.0f);   // the fusion integrated the turn

    // The start re-aligned the fusion: the next sample begins at angle 0.
    feed(m, g_now);
    MotionState one{};
    uint32_t h = sensor;
    EXPECT_EQ(call(kSixState, {U(&one), U(&h)}), 0u);
    EXPECT_EQ(one.sampling, 4);
    // The sample has the same time as the one before it, yet counts as a 4 ms step: 0.004 / (2 *
    // pi) is about 0.00064 turns at a rate of 1.0.
    EXPECT_NEAR(one.angle[0], 0.004 / (2 * M_PI), 1e-7);   // this sample's turn only
    EXPECT_EQ(one.dir[8], 1.0f);

    // Motion switched off on the host (a settings change): at rest again.
    cfg_set("QELT_MOTION", "0");
    read(s, 2, sensor);
    EXPECT_TRUE(at_rest(s[0]));
    // The setting has to go back before the next checks, or they would read rest because motion is
    // off.
    const char* key = "QELT_MOTION";
    cfg_reset(&key, 1);

    // Stale samples are no live motion.
    g_now += 250 * kMs;
    read(s, 2, sensor);
    EXPECT_TRUE(at_rest(s[0]));

    // Stopped: at rest even with fresh samples.
    feed(m, g_now);
    EXPECT_EQ(read(s, 1, sensor), 1);
    // Sample 5 is live here, so the rest state after the stop is due to the stop alone. The
    // numbering ran on through the start and the switch-off.
    EXPECT_EQ(s[0].sampling, 5);
    call(kSixStop, {U(&sensor)});
    read(s, 1, sensor);
    EXPECT_TRUE(at_rest(s[0]));
}

TEST_F(Motion, AbsentControllersReadAtRestAndAreLoggedOnce)
{
    uint32_t id = 2, h = 0;
    call(kSixHandles, {U(&h), 1, U(&id), 0x1});
    // Capturing begins before the start call, so the single log line is counted over the start and
    // the read together.
    testing::internal::CaptureStderr();
    call(kSixStart, {U(&h)});
    MotionState s[3];
    EXPECT_EQ(read(s, 3, h), 3);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(at_rest(s[2]));
    const std::string line = "not a connected controller's sensor: reads at rest";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(Motion, ShakeIsOverlaidOnTheStates)
{
    host->shake_held[0] = 1;
    // 1000000000 / 24 ns is about 41.7 ms, a quarter of the 166.7 ms period. The sensor was never
    // started, so the shake shows even on rest states.
    host->shake_ns[0] = 1000000000 / 24;   // a quarter period of 6 Hz: the sine at its top
    MotionState s[2];
    read(s, 2, sensor);
    EXPECT_NEAR(s[0].acc[1], 2.5f, 0.01f);
    EXPECT_NEAR(s[0].gyro[0], 0.0f, 0.01f);
    EXPECT_EQ(s[0].attributes & 1, 1u);
    EXPECT_EQ(s[0].delta_ns, 5000000);
    EXPECT_EQ(s[0].acc[2], -1.0f);
    EXPECT_NE(s[1].acc[1], s[0].acc[1]);
}

TEST_F(Motion, NoStatesForACountBelowOne)
{
    MotionState s{};
    EXPECT_EQ(read(&s, 0, sensor), 0);
    int32_t count = -7;
    // A null output and a null handle pass because the count is 0; with a count of 1 a null output
    // ends the run.
    EXPECT_EQ(call(kSixStates, {U(&count), 0, 0, 0}), 0u);
    EXPECT_EQ(count, 0);
}

TEST_F(Motion, TouchAnswersOneStateAndTouchOffLiftsEveryFinger)
{
    // The fixture does not reset touch itself, and the sampling numbers below count from 1.
    touch_test_reset();
    InputTouchState st;
    memset(&st, 0x55, sizeof st);
    EXPECT_EQ(call(kTouchStates, {U(&st), 16}), 1u);
    EXPECT_EQ(st.sampling, 1);
    EXPECT_EQ(st.count, 0);
    const uint8_t* raw = (const uint8_t*)&st;
    // Skips the first 8 bytes, which hold the sampling number; the 0x55 fill would show in any
    // byte left unwritten.
    for (size_t i = 8; i < sizeof st; i++)
        ASSERT_EQ(raw[i], 0) << i;   // no touches

    input_touch_event(7, 1, 100.5f, 200.9f);
    g_now += 5 * kMs;
    EXPECT_EQ(call(kTouchStates, {U(&st), 16}), 1u);
    EXPECT_EQ(st.sampling, 2);
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].attributes, 1u);
    EXPECT_EQ(st.touch[0].x, 100);
    EXPECT_EQ(st.touch[0].y, 200);
    EXPECT_EQ(st.touch[0].delta_ns, 5 * kMs);

    // Touch switched off: the held finger ends in the next state.
    setenv("QELT_TOUCH", "0", 1);
    EXPECT_EQ(call(kTouchStates, {U(&st), 1}), 1u);
    // Restored before the ASSERT, which would leave the test on failure.
    unsetenv("QELT_TOUCH");
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].attributes, 2u);
    EXPECT_EQ(call(kTouchStates, {U(&st), 16}), 1u);
    EXPECT_EQ(st.count, 0);
    // Each answered call took one number, including the one with touch off.
    EXPECT_EQ(st.sampling, 4);

    EXPECT_EQ(call(kTouchStates, {U(&st), 0}), 0u);
    EXPECT_EQ(call(kTouchStates, {0, 16}), 0u);
}

TEST_F(Motion, JcmsHandleIsIdAndType)
{
    uint32_t id = 3;
    uint8_t type[4] = {2};
    // Id 3 in the second byte and type 2 in the lowest give 0x302; a null argument counts as 0.
    EXPECT_EQ(call(kJcmsHandle, {U(&id), U(type)}), 0x302u);
    EXPECT_EQ(call(kJcmsHandle, {0, U(type)}), 0x2u);
    EXPECT_EQ(call(kJcmsHandle, {U(&id), 0}), 0x300u);
}

TEST_F(Motion, CallerErrorsEndTheRun)
{
    uint32_t out[2], id = 0, bad = 40;
    int32_t count;
    MotionState s;
    struct {
        std::function<void()> run;
        const char* fatal;
    } cases[] = {
        {[&] { call(kSixHandles, {U(out), 2, 0, 1}); }, "nn::hid::GetSixAxisSensorHandles: null controller id"},
        {[&] { call(kSixHandles, {U(out), 2, U(&bad), 1}); }, "GetSixAxisSensorHandles: invalid controller id 0x28"},
        {[&] { call(kSixHandles, {0, 2, U(&id), 1}); }, "GetSixAxisSensorHandles: invalid arguments \\(count 2\\)"},
        {[&] { call(kSixStart, {0}); }, "nn::hid::detail::StartSixAxisSensor: null handle"},
        {[&] { call(kSixStates, {0, U(&s), 1, U(&sensor)}); }, "GetSixAxisSensorStates: null count"},
        {[&] { call(kSixStates, {U(&count), 0, 1, U(&sensor)}); }, "detail::GetSixAxisSensorStates: null output"},
        {[&] { call(kSixState, {U(&s), 0}); }, "nn::hid::detail::GetSixAxisSensorState: null handle"},
    };
    // EXPECT_EXIT runs each case in a child process, so one fatal exit does not stop the loop. The
    // texts are regular expressions, hence the escaped parentheses.
    for (auto& c : cases)
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(70), std::string("FATAL: .*") + c.fatal) << c.fatal;
}

}  // namespace

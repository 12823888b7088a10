// Vibration through its override rows: device handles, the motor intensities
// a value gives, and when the host's motors are sent what, on a hand-moved clock.
#include <math.h>

#include "hid_test_util.h"

namespace {

using namespace hidt;

struct Vibration : Hid {
    uint32_t handle[2] = {};

    void SetUp() override
    {
        Hid::SetUp();
        // Linear motors at full strength make the intensities easy to read.
        setenv("QELT_RUMBLE_STRENGTH", "100", 1);
        setenv("QELT_RUMBLE_CURVE", "1", 1);
        host->rumbles = 1;
        call(kInitializeNpad, {});
        uint32_t id = 0;
        ASSERT_EQ(call(kVibHandles, {U(handle), 2, U(&id), 0x1}), 2u);
    }
    void send(Vib v, int side = 0) { call(kVibSend, {U(&handle[side]), U(&v)}); }
    int sends() const { return host->rumble[0].count; }
};

TEST_F(Vibration, HandlesFollowTheStyleTable)
{
    EXPECT_EQ(handle[0], 0x3u);
    EXPECT_EQ(handle[1], 0x10003u);
    struct {
        uint32_t id, styles;
        int max, count;
        uint32_t first;
    } cases[] = {
        {2, 0x1, 1, 1, 0x203}, {0, 0x2, 4, 2, 0x4}, {32, 0x2, 4, 2, 0x2004}, {1, 0x10, 4, 1, 0x10107},
        {0, 0x400, 4, 1, 0xD}, {0, 0x40, 4, 0, 0},  // no row for bit 6
    };
    for (auto& c : cases) {
        uint32_t out[4] = {}, id = c.id;
        EXPECT_EQ(call(kVibHandles, {U(out), (uint64_t)c.max, U(&id), c.styles}), (uint64_t)c.count) << c.styles;
        EXPECT_EQ(out[0], c.first) << c.styles;
    }
    setenv("QELT_RUMBLE", "0", 1);
    uint32_t out[2] = {}, id = 0;
    EXPECT_EQ(call(kVibHandles, {U(out), 2, U(&id), 0x1}), 0u);
}

TEST_F(Vibration, BandsDriveTheirMotors)
{
    struct {
        Vib v;
        double low, high;   // fractions of full intensity
    } cases[] = {
        {{1, 160, 0, 320}, 1.0, 0.0},
        {{0, 160, 1, 320}, 0.0, 1.0},
        {{1, 226, 1, 226}, 0.71, 0.71},   // log2(226 / 160) is about 0.5
        {{2, 100, -1, 900}, 1.0, 0.0},    // amplitudes clamp to 0-1
    };
    for (auto& c : cases) {
        g_now += 500 * kMs;
        send(c.v);
        EXPECT_NEAR(host->rumble[0].low / 65535.0, c.low, 0.01) << c.v.freq_low;
        EXPECT_NEAR(host->rumble[0].high / 65535.0, c.high, 0.01) << c.v.freq_high;
        EXPECT_EQ(host->rumble[0].ms, 250u);
    }
}

TEST_F(Vibration, StrongerOfTheTwoSidesWins)
{
    send({0.25f, 160, 0, 320}, 0);
    g_now += 20 * kMs;
    send({0.75f, 160, 0, 320}, 1);
    EXPECT_NEAR(host->rumble[0].low / 65535.0, 0.75, 0.01);
}

TEST_F(Vibration, SendsFollowTheTimingRules)
{
    const Vib on = {0.5f, 160, 0, 320}, other = {0.8f, 160, 0, 320};
    struct {
        uint64_t at_ms;
        const Vib* v;     // none: PermitVibration(true) re-runs the update
        int sends;
        uint32_t ms;
    } steps[] = {
        {0, &on, 1, 250},        // first value: sent
        {16, &on, 1, 250},       // unchanged, under 50 ms since the send
        {50, &on, 2, 250},       // unchanged for 50 ms: keep-alive
        {55, &other, 2, 250},    // changed 5 ms after a send: waits
        {61, &other, 3, 250},    // 11 ms after the send: sent
        {400, nullptr, 4, 0},    // the value aged out: the motors stop at once
        {500, nullptr, 4, 0},    // still zero: nothing more
    };
    for (auto& s : steps) {
        g_now = 1000 * kMs + s.at_ms * kMs;
        if (s.v)
            send(*s.v);
        else
            call(kVibPermit, {1});
        EXPECT_EQ(sends(), s.sends) << s.at_ms;
        EXPECT_EQ(host->rumble[0].ms, s.ms) << s.at_ms;
    }
}

TEST_F(Vibration, AStampAheadOfTheUpdateCountsAsFresh)
{
    // Two threads sending at once: the one that stamped its time first may
    // update last, so the other side's value and the last send are newer than
    // its own time. They are fresh, not 2^64 ns old.
    send({1, 160, 0, 320}, 0);
    ASSERT_EQ(sends(), 1);
    ASSERT_EQ(host->rumble[0].low, 65535);
    g_now -= 5 * kMs;
    send({0.25f, 160, 0, 320}, 1);
    EXPECT_EQ(sends(), 1);                  // the stronger side still holds the motors
    EXPECT_EQ(host->rumble[0].low, 65535);
    g_now += 60 * kMs;                      // 55 ms after the send: a keep-alive of the same
    send({0.25f, 160, 0, 320}, 1);
    EXPECT_EQ(sends(), 2);
    EXPECT_EQ(host->rumble[0].low, 65535);
}

TEST_F(Vibration, SteadyValuesAreKeptAliveAtMostEvery50Ms)
{
    const Vib v = {0.6f, 160, 0.2f, 320};
    for (int i = 0; i < 60; i++) {
        g_now = 1000 * kMs + (uint64_t)i * 1000 * kMs / 60;
        send(v);
    }
    // One second of values: the first send and one keep-alive per 50 ms at most.
    EXPECT_GE(sends(), 15);
    EXPECT_LE(sends(), 21);
}

TEST_F(Vibration, NonFiniteValuesPlayAsNeutral)
{
    send({NAN, 160, 0.5f, 320});
    Vib got{};
    EXPECT_EQ(call(kVibActual, {U(&got), U(&handle[0])}), 0u);
    EXPECT_EQ(got.amp_low, 0.0f);
    EXPECT_EQ(got.freq_low, 160.0f);
    EXPECT_EQ(got.amp_high, 0.0f);
    EXPECT_EQ(got.freq_high, 320.0f);
    EXPECT_EQ(sends(), 0);
}

TEST_F(Vibration, BatchesPlayEveryPair)
{
    Vib v[2] = {{0, 160, 0, 320}, {0, 160, 0.9f, 320}};
    EXPECT_EQ(call(kVibSendN, {U(handle), U(v), 2}), 0u);
    Vib got{};
    call(kVibActual, {U(&got), U(&handle[1])});
    EXPECT_EQ(got.amp_high, 0.9f);
    EXPECT_NEAR(host->rumble[0].high / 65535.0, 0.9, 0.01);
}

TEST_F(Vibration, PermissionStopsAndRestartsTheMotors)
{
    send({1, 160, 0, 320});
    uint8_t ok = 0;
    call(kVibPermitted, {U(&ok)});
    EXPECT_EQ(ok, 1);
    g_now += 20 * kMs;
    call(kVibPermit, {0});
    call(kVibPermitted, {U(&ok)});
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(host->rumble[0].low, 0);
    EXPECT_EQ(host->rumble[0].ms, 0u);
    g_now += 20 * kMs;
    call(kVibPermit, {1});   // the value is still fresh
    EXPECT_EQ(host->rumble[0].low, 65535);
}

TEST_F(Vibration, HandlesOfAbsentControllersAreIgnored)
{
    uint32_t out[2] = {}, id = 3;
    call(kVibHandles, {U(out), 2, U(&id), 0x1});
    uint32_t info[2] = {9, 9};
    uint8_t mounted = 9;
    call(kVibInfo, {U(info), U(&out[0])});
    call(kVibMounted, {U(&mounted), U(&out[0])});
    EXPECT_EQ(info[0], 0u);
    EXPECT_EQ(info[1], 0u);
    EXPECT_EQ(mounted, 0);
    Vib v = {1, 160, 1, 320};
    call(kVibSend, {U(&out[0]), U(&v)});
    EXPECT_EQ(sends(), 0);
    Vib got{};
    call(kVibActual, {U(&got), U(&out[0])});
    EXPECT_EQ(got.freq_high, 320.0f);

    // The controller's own right side: position 2.
    call(kVibInfo, {U(info), U(&handle[1])});
    call(kVibMounted, {U(&mounted), U(&handle[1])});
    EXPECT_EQ(info[0], 1u);
    EXPECT_EQ(info[1], 2u);
    EXPECT_EQ(mounted, 1);
    // A handheld-type handle on a docked console is not the controller's.
    uint32_t wrong = 0x4;
    call(kVibMounted, {U(&mounted), U(&wrong)});
    EXPECT_EQ(mounted, 0);
}

TEST_F(Vibration, CallerErrorsEndTheRun)
{
    uint32_t out[2], id = 0, bad = 9;
    Vib v{};
    struct {
        std::function<void()> run;
        const char* fatal;
    } cases[] = {
        {[&] { call(kVibHandles, {U(out), 2, 0, 1}); }, "nn::hid::GetVibrationDeviceHandles: null controller id"},
        {[&] { call(kVibHandles, {U(out), 2, U(&bad), 1}); }, "GetVibrationDeviceHandles: invalid controller id 0x9"},
        {[&] { call(kVibHandles, {U(out), 0, U(&id), 1}); }, "invalid arguments \\(count 0, styles 0x1\\)"},
        {[&] { call(kVibHandles, {U(out), 2, U(&id), 3}); }, "invalid arguments \\(count 2, styles 0x3\\)"},
        {[&] { call(kVibInit, {0}); }, "nn::hid::detail::InitializeVibrationDevice: null handle"},
        {[&] { call(kVibSend, {U(&handle[0]), 0}); }, "nn::hid::detail::SendVibrationValue: null value"},
        {[&] { call(kVibSendN, {0, U(&v), 1}); }, "SendVibrationValues: invalid batch \\(1 values\\)"},
        {[&] { call(kVibSendN, {U(handle), U(&v), (uint64_t)-1}); }, "invalid batch \\(-1 values\\)"},
        {[&] { call(kVibActual, {0, U(&handle[0])}); }, "GetActualVibrationValue: null output"},
        {[&] { call(kVibInfo, {0, U(&handle[0])}); }, "nn::hid::detail::GetVibrationDeviceInfo: null output"},
        {[&] { call(kVibMounted, {0, U(&handle[0])}); }, "nn::hid::detail::IsVibrationDeviceMounted: null output"},
        {[&] { call(kVibPermitted, {0}); }, "nn::hid::detail::IsVibrationPermitted: null output"},
    };
    for (auto& c : cases)
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(70), std::string("FATAL: .*") + c.fatal) << c.fatal;
}

}  // namespace

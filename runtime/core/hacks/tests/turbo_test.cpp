// Turbo's scaled clock and present dropping, freeze and the hack keys.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "core/boot/boot.h"
#include "core/hacks/hacks.h"
#include "platform/platform.h"

namespace {

// Drives turbo, freeze and the hack keys through replaced counters, clocks and keys, so that most
// results are exact numbers. A test sets the environment or a key and then polls, because a change
// takes effect at the poll, not when it is set. The freeze tests need a second thread, as a held
// present doesn't return until the main thread releases or steps it.
uint64_t g_real;
uint64_t fake_real() { return g_real; }
int g_keys[4];
int fake_key(int w) { return g_keys[w]; }
uint64_t g_now;
uint64_t fake_now() { return g_now; }

// Clears the settings and all turbo state before each test, then installs the hooks. On the way
// out the hooks go first, so nothing keeps pointing at this file's fakes.
struct Hacks : ::testing::Test {
    void SetUp() override
    {
        for (const char* k : {"QELT_TURBO", "QELT_TURBO_SPEED", "QELT_FREEZE_KEYS"})
            unsetenv(k);
        hacks_test_reset();
        frame_step_test_reset();
        g_real = 1000;
        g_now = 5000000000ull;
        for (int& k : g_keys)
            k = 0;
        turbo_real_hook = fake_real;
        hacks_key_hook = fake_key;
        frame_clock_hook = fake_now;
    }
    void TearDown() override
    {
        turbo_real_hook = nullptr;
        hacks_key_hook = nullptr;
        frame_clock_hook = nullptr;
        hacks_test_reset();
        frame_step_test_reset();
    }
};

TEST_F(Hacks, ScaledClockNeverGoesBackUnderRandomChanges)
{
    // The fixed seed makes a failing step repeatable.
    std::mt19937_64 rng(7);
    const char* modes[] = {"off", "on", "hold", "toggle"};
    uint64_t last = 0, last_real = 0;
    for (int i = 0; i < 20000; i++) {
        g_real += rng() % 1000;
        if (rng() % 8 == 0) {
            setenv("QELT_TURBO", modes[rng() % 4], 1);
            // Speeds 0 to 9 include values outside the 1 to 8 that the checks at the end of the
            // loop allow.
            setenv("QELT_TURBO_SPEED", std::to_string(rng() % 10).c_str(), 1);
            g_keys[0] = (int)(rng() % 2);
            testing::internal::CaptureStderr();
            turbo_poll();
            testing::internal::GetCapturedStderr();
        }
        // Readers may hold a counter value read just before the change.
        uint64_t real = rng() % 4 ? g_real : last_real;
        uint64_t v = turbo_clock(real);
        // Order is promised only for counter values that don't go back themselves, so an older
        // reading is not compared.
        if (real >= last_real) {
            ASSERT_GE(v, last) << "step " << i;
            last = v;
            last_real = real;
        }
        ASSERT_GE(turbo_speed(), 1);
        ASSERT_LE(turbo_speed(), 8);
    }
}

// An empty speed means 4, and 12 is cut to 8. "hold" is fast only while the key is down, and an
// unknown mode runs at normal speed even with the key held.
TEST_F(Hacks, SpeedFollowsTheSettingAndKey)
{
    struct Row {
        const char* mode;
        const char* speed;
        int key;
        int want;
    } rows[] = {
        {"off", "4", 1, 1},   {"on", "", 0, 4},     {"on", "3", 0, 3},      {"on", "12", 0, 8},
        {"on", "1", 0, 1},    {"hold", "5", 1, 5},  {"hold", "5", 0, 1},    {"bogus", "4", 1, 1},
    };
    for (const Row& r : rows) {
        // Each row starts again from speed 1, otherwise the log check would depend on the row
        // before.
        hacks_test_reset();
        setenv("QELT_TURBO", r.mode, 1);
        setenv("QELT_TURBO_SPEED", r.speed, 1);
        g_keys[0] = r.key;
        testing::internal::CaptureStderr();
        turbo_poll();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(turbo_speed(), r.want) << r.mode << " " << r.speed;
        // A speed of 1 is no change: no line.
        EXPECT_EQ(log.find("turbo: x") != std::string::npos, r.want != 1) << log;
    }
}

TEST_F(Hacks, ToggleFlipsOnKeyPressEdges)
{
    setenv("QELT_TURBO", "toggle", 1);
    // The press at step 0 turns turbo on, and holding or releasing the key changes nothing. The
    // second press, at step 4, turns it off.
    int seq[] = {1, 1, 0, 0, 1, 0};
    int want[] = {4, 4, 4, 4, 1, 1};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; i++) {
        g_keys[0] = seq[i];
        turbo_poll();
        EXPECT_EQ(turbo_speed(), want[i]) << i;
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(Hacks, UntilRunsFastUntilTheFirstPresentWithoutAJump)
{
    setenv("QELT_TURBO", "until", 1);
    testing::internal::CaptureStderr();
    turbo_poll();
    EXPECT_EQ(turbo_speed(), 4);
    g_real = 2000;
    // The counter moved 1000 from the base of 1000, and at x4 that makes 1000 + 4000 = 5000.
    EXPECT_EQ(turbo_clock(g_real), 1000u + 4 * 1000);
    frame_step_present(0, 1);
    turbo_poll();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(turbo_speed(), 1);
    // Back at x1 the clock goes on from the 5000 it had reached instead of returning to 2000, and
    // 10 more counts add just 10.
    EXPECT_EQ(turbo_clock(2000), 5000u);
    EXPECT_EQ(turbo_clock(2010), 5010u);
    EXPECT_NE(log.find("turbo: x1 (QELT_TURBO=until)"), std::string::npos) << log;
}

TEST_F(Hacks, TurboShowsAtMostOnePresentPer15_67Ms)
{
    setenv("QELT_TURBO", "on", 1);
    testing::internal::CaptureStderr();
    turbo_poll();
    testing::internal::GetCapturedStderr();
    uint64_t shown_at = 0;
    int shown = 0;
    // Presents come every 5 ms, so the first one far enough from the last shown is 20 ms later,
    // about 50 in a second. The upper bound of 64 is one second divided by 15,666,666 ns, rounded
    // up.
    for (uint64_t t = 0; t < 1000000000ull; t += 5000000) {
        if (!turbo_drop_present(t)) {
            if (shown)
                EXPECT_GE(t - shown_at, 15666666u);
            shown_at = t;
            shown++;
        }
    }
    EXPECT_GE(shown, 45);
    EXPECT_LE(shown, 64);
    unsetenv("QELT_TURBO");
    testing::internal::CaptureStderr();
    turbo_poll();
    testing::internal::GetCapturedStderr();
    // With turbo off, even two presents 1 ns apart are both shown.
    EXPECT_EQ(turbo_drop_present(1000000001ull), 0);
    EXPECT_EQ(turbo_drop_present(1000000002ull), 0);
}

TEST_F(Hacks, FreezeLetsTheGrantedPresentsPassThenHolds)
{
    testing::internal::CaptureStderr();
    freeze_set(1, 3);
    for (int i = 0; i < 3; i++)
        freeze_present();  // returns at once
    // The fourth present runs on its own thread, because on this one it would block the test for
    // good.
    std::atomic<int> done{0};
    std::thread t([&] {
        freeze_present();
        done = 1;
    });
    // Long enough for several of the 10 ms sleeps, so a present that wrongly passed would have set
    // done by now.
    plat_sleep_ms(60);
    EXPECT_EQ(done.load(), 0) << "the fourth present must hold";
    freeze_set(0, 0);
    t.join();
    EXPECT_EQ(done.load(), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("freeze: frozen after the next frames"), std::string::npos) << log;
    EXPECT_NE(log.find("freeze: running"), std::string::npos) << log;
}

TEST_F(Hacks, FreezeKeysFreezeAndStepOneFrame)
{
    setenv("QELT_FREEZE_KEYS", "1", 1);
    testing::internal::CaptureStderr();
    // The key stays down through the first present. Only its press counts, so the repeated polls
    // don't flip the freeze back.
    g_keys[1] = 1;
    std::atomic<int> passed{0};
    std::thread t([&] {
        freeze_present();  // the key press freezes, then this present holds
        passed = 1;
    });
    plat_sleep_ms(40);
    EXPECT_EQ(passed.load(), 0);
    // The step counts only because the game is already frozen when this key goes down. It grants
    // one frame, which the waiting present uses up.
    g_keys[2] = 1;  // step: this present goes on
    t.join();
    EXPECT_EQ(passed.load(), 1);
    // Both keys go up before the next present, whose polls must see them released for the later
    // press to count as a new one.
    g_keys[1] = 0;
    g_keys[2] = 0;
    // Still frozen with no step left: the next present holds until key 1 is
    // pressed again.
    std::atomic<int> released{0};
    std::thread t2([&] {
        freeze_present();
        released = 1;
    });
    plat_sleep_ms(40);
    EXPECT_EQ(released.load(), 0);
    // This second press of key 1 ends the freeze, so the waiting present returns without a granted
    // frame.
    g_keys[1] = 1;
    t2.join();
    EXPECT_EQ(released.load(), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("freeze: frozen"), std::string::npos) << log;
    EXPECT_NE(log.find("freeze: running"), std::string::npos) << log;
}

}  // namespace

// The motion fusion: orientation against scipy's Rotation, the gravity
// correction band, timing, the ring, non-finite samples, and the SHAKE waveform.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "input/input.h"
#include "qelt_test_paths.h"

namespace {

constexpr uint64_t kMs = 1000000ull;

MotionState newest(MotionFusion* m, uint64_t now)
{
    MotionState s{};
    EXPECT_EQ(motion_read(m, &s, 1, now), 1);
    return s;
}

void feed(MotionFusion* m, double ax, double ay, double az, double gx, double gy, double gz, uint64_t t)
{
    const double acc[3] = {ax, ay, az}, gyro[3] = {gx, gy, gz};
    motion_feed(m, acc, gyro, t);
}

// Every sample at |acc| = 2 G (so no gravity correction), rates up to about
// 7 rad/s on all three axes, irregular steps including a gap above 50 ms and a
// repeated time stamp: the matrix and angles follow scipy's integration of
// the same body rates.
TEST(MotionFusion, OrientationFollowsScipyRotation)
{
    if (system("/usr/bin/python3 -c 'import scipy.spatial.transform' 2>/dev/null") != 0)
        FAIL() << "python3-scipy is missing (tools/deps/system.sh installs it)";

    struct Step {
        uint64_t gap_ns;
        double dt;   // the step the fusion must take, worked out by hand
    };
    std::vector<Step> steps;
    steps.push_back({0, 0.004});   // the first sample: no previous one
    for (int i = 1; i < 240; i++) {
        uint64_t gap = (uint64_t)(1 + (i * 7) % 19) * kMs;
        if (i == 100)
            steps.push_back({60 * kMs, 0.004});   // a pause: 4 ms, not 60
        else if (i == 170)
            steps.push_back({0, 0.004});          // the same time stamp again
        else
            steps.push_back({gap, (double)gap / 1e9});
    }

    MotionFusion* m = motion_new();
    char in_path[] = "/tmp/qelt_motion_in_XXXXXX";
    int fd = mkstemp(in_path);
    ASSERT_GE(fd, 0);
    FILE* in = fdopen(fd, "w");
    uint64_t t = 5000 * kMs;
    std::vector<MotionState> got;
    for (size_t i = 0; i < steps.size(); i++) {
        t += steps[i].gap_ns;
        double gx = 4.0 * sin(0.05 * (double)i), gy = 3.0 * cos(0.031 * (double)i) - 1.0,
               gz = 7.0 * sin(0.017 * (double)i + 0.5);
        // The first sample lies flat (acceleration straight down in the
        // controller's frame); the rest tilt freely at 2 G.
        double ax = i ? 2.0 * sin(0.3 * (double)i) * 0.6 : 0, ay = i ? 2.0 * 0.8 : 0,
               az = i ? -2.0 * cos(0.3 * (double)i) * 0.6 : -2.0;
        double n = sqrt(ax * ax + ay * ay + az * az);
        ax *= 2.0 / n, ay *= 2.0 / n, az *= 2.0 / n;
        feed(m, ax, ay, az, gx, gy, gz, t);
        got.push_back(newest(m, t));
        fprintf(in, "%.17g %.17g %.17g %.17g\n", steps[i].dt, gx, gy, gz);
    }
    fclose(in);

    std::string cmd = std::string("/usr/bin/python3 ") + QELT_SOURCE_DIR + "/runtime/input/tests/motion_reference.py < " +
                      in_path;
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    size_t row = 0;
    double v[12];
    while (fscanf(out, "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) == 12) {
        ASSERT_LT(row, got.size());
        const MotionState& s = got[row];
        for (int k = 0; k < 9; k++)
            ASSERT_NEAR(s.dir[k], v[k], 2e-5) << "sample " << row << " entry " << k;
        for (int k = 0; k < 3; k++)
            ASSERT_NEAR(s.angle[k], v[9 + k], 2e-5) << "sample " << row << " axis " << k;
        EXPECT_EQ(s.delta_ns, (int64_t)llround(steps[row].dt * 1e9)) << row;
        EXPECT_EQ(s.sampling, (int64_t)row + 1);
        row++;
    }
    EXPECT_EQ(pclose(out), 0);
    unlink(in_path);
    EXPECT_EQ(row, steps.size());
}

TEST(MotionFusion, RestartAlignsToGravityAndZeroesTheAngles)
{
    MotionFusion* m = motion_new();
    feed(m, 0, 0, -1, 2, 1, 0.5, 1000 * kMs);
    feed(m, 0, 0, -1, 2, 1, 0.5, 1004 * kMs);
    motion_restart(m);
    // A controller at rest, tilted: the third column is the unit vector
    // against the acceleration.
    const double a[3] = {0.3, -0.4, -0.866};
    feed(m, a[0], a[1], a[2], 0, 0, 0, 1008 * kMs);
    MotionState s = newest(m, 1008 * kMs);
    double n = sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(s.dir[i * 3 + 2], -a[i] / n, 1e-6) << i;
        EXPECT_EQ(s.angle[i], 0.0f) << i;
    }
    // The frame is a rotation: orthonormal columns, determinant 1.
    double det = s.dir[0] * (s.dir[4] * s.dir[8] - s.dir[5] * s.dir[7]) -
                 s.dir[1] * (s.dir[3] * s.dir[8] - s.dir[5] * s.dir[6]) +
                 s.dir[2] * (s.dir[3] * s.dir[7] - s.dir[4] * s.dir[6]);
    EXPECT_NEAR(det, 1.0, 1e-6);
    EXPECT_EQ(s.sampling, 3);
    EXPECT_EQ(s.attributes, 1u);
}

// The rates the game reads and the angles it accumulates: at rest, then a yaw
// of pi/2 rad/s for 250 samples 4 ms apart is a quarter turn, and the world's
// x axis is seen along the controller's y.
TEST(MotionFusion, YawOfAQuarterTurn)
{
    MotionFusion* m = motion_new();
    feed(m, 0, 0, -1, 0, 0, 0, 1000 * kMs);
    for (uint64_t t = 1004; t <= 2000; t += 4)
        feed(m, 0, 0, -1, 0, 0, M_PI / 2, t * kMs);
    MotionState s[16];
    ASSERT_EQ(motion_read(m, s, 16, 2001 * kMs), 16);
    EXPECT_EQ(s[0].sampling, 251);
    EXPECT_EQ(s[15].sampling, 236);
    EXPECT_NEAR(s[0].gyro[2], 0.25, 1e-6);
    EXPECT_NEAR(s[0].angle[2], 0.25, 1e-4);
    const float quarter[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(s[0].dir[i], quarter[i], 1e-4) << i;
    EXPECT_EQ(motion_read(m, s, 16, 2300 * kMs), 0);
}

// Gravity pulls the orientation back only while the controller is close to
// rest (|acc| within 0.15 G of 1 G).
TEST(MotionFusion, GravityCorrectionOnlyNearOneG)
{
    struct {
        double g;
        bool corrected;
    } cases[] = {{1.0, true}, {1.14, true}, {0.86, true}, {1.2, false}, {0.84, false}, {2.0, false}};
    for (auto& c : cases) {
        MotionFusion* m = motion_new();
        feed(m, 0, 0, -1, 0, 0, 0, 1000 * kMs);   // flat
        // No rotation rate, but gravity now seen along a tilted direction.
        double tilt[3] = {0.6 * c.g, 0, -0.8 * c.g};
        feed(m, tilt[0], tilt[1], tilt[2], 0, 0, 0, 1004 * kMs);
        MotionState s = newest(m, 1004 * kMs);
        bool moved = fabs(s.dir[8] - 1.0f) > 1e-7 || fabs(s.dir[2]) > 1e-7;
        EXPECT_EQ(moved, c.corrected) << "|acc| " << c.g;
        // The rate the game reads is the sensor's, never the correction.
        EXPECT_EQ(s.gyro[0], 0.0f);
    }
}

TEST(MotionFusion, NonFiniteSamplesAreDropped)
{
    MotionFusion* m = motion_new();
    feed(m, 0, 0, -1, 0.5, 0, 0, 1000 * kMs);
    feed(m, NAN, 0, -1, 0.5, 0, 0, 1004 * kMs);
    feed(m, 0, 0, -1, INFINITY, 0, 0, 1004 * kMs);
    feed(m, 0, 0, -1, 0, -INFINITY, 0, 1004 * kMs);
    MotionState s = newest(m, 1004 * kMs);
    EXPECT_EQ(s.sampling, 1);
    feed(m, 0, 0, -1, 0.5, 0, 0, 1008 * kMs);
    s = newest(m, 1008 * kMs);
    EXPECT_EQ(s.sampling, 2);
    EXPECT_EQ(s.delta_ns, 8 * (int64_t)kMs);
    for (float d : s.dir)
        EXPECT_TRUE(isfinite(d));
}

TEST(MotionFusion, ReadsTheNewestWhileFresh)
{
    MotionFusion* m = motion_new();
    MotionState out[80];
    EXPECT_EQ(motion_read(m, out, 80, 0), 0);   // nothing fed
    uint64_t t = 1000 * kMs;
    for (int i = 0; i < 70; i++, t += 4 * kMs)
        feed(m, 0, 0, -1, 0, 0, 0, t);
    uint64_t last = t - 4 * kMs;
    struct {
        int max;
        uint64_t now;
        int n;
    } cases[] = {
        {80, last, 64},                      // the ring holds 64
        {5, last, 5},
        {0, last, 0},
        {-3, last, 0},
        {1, last + 200 * kMs - 1, 1},
        {1, last + 200 * kMs, 0},            // 200 ms old: no live motion
        {1, last - 50 * kMs, 1},             // a time before the last sample counts as fresh
    };
    for (auto& c : cases) {
        int n = motion_read(m, out, c.max, c.now);
        EXPECT_EQ(n, c.n) << c.max << " " << c.now;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(out[i].sampling, 70 - i);   // newest first
    }
}

TEST(MotionFusion, PlayersAreEightAndFixed)
{
    EXPECT_EQ(motion_player(3), motion_player(3));
    EXPECT_NE(motion_player(0), motion_player(7));
    EXPECT_EXIT(motion_player(8), ::testing::ExitedWithCode(70), "FATAL: motion: player 8 out of range");
    EXPECT_EXIT(motion_player(-1), ::testing::ExitedWithCode(70), "FATAL: motion: player -1 out of range");
}

TEST(MotionFusion, SensorAxesToTheConsole)
{
    const float a[3] = {9.80665f, 2 * 9.80665f, 3 * 9.80665f}, g[3] = {1, 2, 3};
    double acc[3], gyro[3];
    input_motion_axes(a, g, acc, gyro);
    const double want_acc[3] = {-1, 3, -2}, want_gyro[3] = {1, -3, 2};
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(acc[i], want_acc[i], 1e-6) << i;
        EXPECT_EQ(gyro[i], want_gyro[i]) << i;
    }
}

// SHAKE held for 20 ms over samples 4 ms apart reaches back to the sample at
// t = 0 of the shake; a state without a sample becomes a 5 ms one first.
TEST(MotionFusion, ShakeWaveformWalksBackFromTheNewest)
{
    auto wave = [](double t_ms, double* acc1, double* gyro0) {
        double ph = 2 * M_PI * 6 * t_ms / 1000.0;
        *acc1 = 2.5 * sin(ph);
        *gyro0 = 1.5 * cos(ph);
    };
    struct {
        const char* what;
        int hole;                  // index of a state without a sample, -1 none
        std::vector<double> t_ms;  // the shake times of the states it reaches, newest first
    } cases[] = {
        {"real samples", -1, {20, 16, 12, 8, 4, 0}},
        {"a hole", 2, {20, 16, 12, 7, 3}},
    };
    for (auto& c : cases) {
        MotionState s[10] = {};
        for (int i = 0; i < 10; i++) {
            s[i].delta_ns = i == c.hole ? 0 : 4 * (int64_t)kMs;
            s[i].sampling = i == c.hole ? 0 : 100 - i;
            s[i].acc[1] = 0.25f;
            s[i].attributes = i == c.hole ? 0 : 1;
        }
        motion_shake(s, 10, 20 * (int64_t)kMs, 1000 * kMs);
        for (int i = 0; i < 10; i++) {
            if (i < (int)c.t_ms.size()) {
                double a1, g0;
                wave(c.t_ms[i], &a1, &g0);
                EXPECT_NEAR(s[i].acc[1], 0.25 + a1, 1e-5) << c.what << " " << i;
                EXPECT_NEAR(s[i].gyro[0], g0, 1e-5) << c.what << " " << i;
            } else {
                EXPECT_EQ(s[i].acc[1], 0.25f) << c.what << " " << i;
                EXPECT_EQ(s[i].gyro[0], 0.0f) << c.what << " " << i;
            }
        }
        if (c.hole >= 0) {
            EXPECT_EQ(s[c.hole].delta_ns, 5 * (int64_t)kMs);
            EXPECT_EQ(s[c.hole].sampling, 200 - c.hole);   // 1000 ms in 5 ms ticks, minus its place
            EXPECT_EQ(s[c.hole].attributes, 1u);
        }
    }
}

}  // namespace

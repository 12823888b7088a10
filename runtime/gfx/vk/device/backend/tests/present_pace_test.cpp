// The pacing of flips under a virtual clock: the flip ring's image count, the
// half-step hold without a vblank clock, flips aligned to a vblank clock, and
// the spacing of immediate presents, and how a wait for a deadline splits
// into a sleep and a yielded tail.
#include <gtest/gtest.h>

#include <vector>

#include "gfx/vk/device/backend/vk_backend_int.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MS = 1000000;

struct Flip {
    uint64_t at;
    int game;
    int images;   // images still queued for flips when it happened
};

// A clock that only moves when waited on; optionally a vblank every period
// ns from phase.
struct VClock {
    uint64_t t = 0;
    uint64_t period = 0, phase = 0;
    std::vector<Flip> flips;
    std::vector<int64_t> slacks;
};

uint64_t v_now(void* c) { return ((VClock*)c)->t; }
void v_wait(void* c, uint64_t t)
{
    VClock* v = (VClock*)c;
    if (t > v->t)
        v->t = t;
}
void v_nap(void* c, uint64_t ns) { ((VClock*)c)->t += ns; }
int v_reached(void*, uint64_t) { return 1; }
uint64_t v_flip(void* c, int game, uint64_t)
{
    VClock* v = (VClock*)c;
    v->flips.push_back({v->t, game, flip_ring_images()});
    return 0;
}
// The first vblank at or after t.
uint64_t v_flip_time(void* c, uint64_t t)
{
    VClock* v = (VClock*)c;
    if (!v->period)
        return 0;
    if (t <= v->phase)
        return v->phase;
    return v->phase + (t - v->phase + v->period - 1) / v->period * v->period;
}
double v_hz(void* c)
{
    VClock* v = (VClock*)c;
    return v->period ? 1e9 / (double)v->period : 0.0;
}
void v_slack(void* c, uint64_t, int64_t s) { ((VClock*)c)->slacks.push_back(s); }
void v_lat(void*, uint64_t, int, int, uint64_t) {}

PaceClock clock_of(VClock* v) { return {v_now, v_wait, v_nap, v_reached, v_flip, v_flip_time, v_hz, v_slack, v_lat, v}; }

struct FlipRing : ::testing::Test {
    void SetUp() override
    {
        flip_pace_reset();
        ASSERT_EQ(flip_ring_images(), 0);
    }
    void TearDown() override { EXPECT_EQ(flip_ring_images(), 0); }
};

TEST_F(FlipRing, ThreeImagesCountedUpAndDownPerFlip)
{
    VClock v;
    v.t = 100 * MS;
    PaceClock c = clock_of(&v);
    flip_ring_push({3, 100 * MS, 8 * MS, 1, 99 * MS, 100 * MS, 0}, 0);
    EXPECT_EQ(flip_ring_images(), 3);
    ASSERT_EQ(flip_ring_step(c, 0), 1);
    ASSERT_EQ(v.flips.size(), 3u);
    // Two made images, then the game's: one step apart from the first.
    const Flip want[] = {{100 * MS, 0, 3}, {108 * MS, 0, 2}, {116 * MS, 1, 1}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(v.flips[i].at, want[i].at) << i;
        EXPECT_EQ(v.flips[i].game, want[i].game) << i;
        EXPECT_EQ(v.flips[i].images, want[i].images) << i;
    }
    EXPECT_EQ(flip_ring_images(), 0);
    EXPECT_EQ(flip_ring_step(c, 0), 0);   // the ring is empty
    EXPECT_EQ(flip_pace_get().held, 0u);
}

TEST_F(FlipRing, WithoutVblankClockAMadeImageTooCloseIsHeldHalfAStep)
{
    VClock v;
    v.t = 50 * MS;
    PaceClock c = clock_of(&v);
    // The previous flip at 50 ms.
    flip_ring_push({1, 50 * MS, 8 * MS, 1, 0, 50 * MS, 0}, 0);
    ASSERT_EQ(flip_ring_step(c, 0), 1);
    ASSERT_EQ(v.flips.back().at, 50 * MS);
    // A made image due 2 ms after it, 8 ms steps: shown 4 ms after it, held.
    flip_ring_push({2, 52 * MS, 8 * MS, 2, 0, 52 * MS, 0}, 0);
    ASSERT_EQ(flip_ring_step(c, 0), 1);
    ASSERT_EQ(v.flips.size(), 3u);
    EXPECT_EQ(v.flips[1].at, 54 * MS);
    EXPECT_EQ(v.flips[1].game, 0);
    EXPECT_EQ(flip_pace_get().held, 1u);
    // The game's image one step after the held ideal time (52 + 8 = 60 ms),
    // which is more than half a step after the made one: not held.
    EXPECT_EQ(v.flips[2].at, 60 * MS);
    EXPECT_EQ(flip_pace_get().held, 1u);
}

TEST_F(FlipRing, VblankClockAlignsEveryFlip)
{
    VClock v;
    v.period = 16 * MS;
    v.phase = 3 * MS;
    v.t = 10 * MS;
    PaceClock c = clock_of(&v);
    // First flip wanted at 12 ms: the vblank at 19 ms. The next image's
    // ideal time 19 + 16 = 35 ms less half a period (8 ms) aligns to 35 ms.
    flip_ring_push({2, 12 * MS, 16 * MS, 1, 0, 12 * MS, 0}, 0);
    ASSERT_EQ(flip_ring_step(c, 1), 1);
    ASSERT_EQ(v.flips.size(), 2u);
    EXPECT_EQ(v.flips[0].at, 19 * MS);
    EXPECT_EQ(v.flips[1].at, 35 * MS);
    for (const Flip& f : v.flips)
        EXPECT_EQ((f.at - v.phase) % v.period, 0u) << f.at;
    EXPECT_EQ(flip_pace_get().held, 0u);
    // The GPU was done before the first flip: a non-negative slack.
    ASSERT_FALSE(v.slacks.empty());
    EXPECT_GE(v.slacks[0], 0);
}

TEST(ImmediateSpacing, ReleasesKeepTheTargetsDistance)
{
    struct Step {
        uint64_t target, now;
        uint64_t want;
        int held;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        // The first released late at R = 1005 ms; the next, 16 ms on, not
        // before R + 16 - 1 = 1020 ms.
        {"16 ms targets after a late release", {{1000 * MS, 1005 * MS, 1005 * MS, 0}, {1016 * MS, 1016 * MS, 1020 * MS, 1}}},
        {"on time: released at the target", {{1000 * MS, 1000 * MS, 1000 * MS, 0}, {1016 * MS, 1016 * MS, 1016 * MS, 0}}},
        {"more than 100 ms apart: no spacing", {{1000 * MS, 1050 * MS, 1050 * MS, 0}, {1101 * MS, 1101 * MS, 1101 * MS, 0}}},
        {"a target not later than the one before: no spacing",
         {{1000 * MS, 1010 * MS, 1010 * MS, 0}, {1000 * MS, 1011 * MS, 1011 * MS, 0}}},
        {"now past the spaced time: now", {{1000 * MS, 1005 * MS, 1005 * MS, 0}, {1016 * MS, 1030 * MS, 1030 * MS, 0}}},
    };
    for (const Case& c : cases) {
        ImmSpace s{};
        for (size_t i = 0; i < c.steps.size(); i++) {
            int held = -1;
            uint64_t r = imm_release(&s, c.steps[i].target, c.steps[i].now, &held);
            EXPECT_EQ(r, c.steps[i].want) << c.what << " step " << i;
            EXPECT_EQ(held, c.steps[i].held) << c.what << " step " << i;
        }
    }
}

constexpr uint64_t US = 1000;

TEST(DeadlineWait, SleepsToTheMeasuredMarginAndYieldsTheRest)
{
    const uint64_t T = 5000 * MS;  // the deadline
    struct Case {
        const char* what;
        uint64_t now, late, want;  // want: the sleep's end, 0 = yield only
    } cases[] = {
        {"passed", T + 1, 0, 0},
        {"at the deadline", T, 0, 0},
        {"nothing measured yet: 120 us before", T - 16 * MS, 0, T - 120 * US},
        {"small lateness: still 120 us", T - 16 * MS, 40 * US, T - 120 * US},
        {"200 us late: 300 us before", T - 16 * MS, 200 * US, T - 300 * US},
        {"very late wake-ups: never more than 1 ms", T - 16 * MS, 50 * MS, T - 1 * MS},
        {"just over margin and 60 us: sleeps", T - 181 * US, 0, T - 120 * US},
        {"margin and 60 us: yields", T - 180 * US, 0, 0},
        {"within the widest margin: yields", T - 1060 * US, 2 * MS, 0},
        {"beyond it: sleeps to 1 ms", T - 1061 * US, 2 * MS, T - 1 * MS},
    };
    for (const Case& c : cases) {
        uint64_t to = wait_sleep_to(c.now, T, c.late);
        EXPECT_EQ(to, c.want) << c.what;
        if (to) {
            EXPECT_GT(to, c.now) << c.what;
            EXPECT_LE(T - to, 1 * MS) << c.what << ": yields longer than 1 ms";
        }
    }
}

TEST(DeadlineWait, LatenessFollowsTheWorstRecentWakeUp)
{
    struct Case {
        const char* what;
        uint64_t est, late, want;
    } cases[] = {
        {"first sample", 0, 50 * US, 50 * US},
        {"a later wake-up raises it at once", 100 * US, 300 * US, 300 * US},
        {"an earlier one lowers it by a sixty-fourth", 640 * US, 10 * US, 630 * US},
        {"capped at 1 ms", 0, 20 * MS, 1 * MS},
        {"forgets from the cap", 1 * MS, 0, 1 * MS - 1 * MS / 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wake_late_next(c.est, c.late), c.want) << c.what;
    // One stall of 5 ms keeps a wide margin for a few frames' naps (about 30
    // sleeps a frame) and is forgotten back to the floor within 200 sleeps of
    // 20 us lateness.
    uint64_t est = wake_late_next(0, 5 * MS);
    for (int i = 0; i < 30; i++)
        est = wake_late_next(est, 20 * US);
    EXPECT_LT(wait_sleep_to(0, 16 * MS, est), 16 * MS - 500 * US);
    for (int i = 30; i < 200; i++)
        est = wake_late_next(est, 20 * US);
    EXPECT_EQ(wait_sleep_to(0, 16 * MS, est), 16 * MS - 120 * US);
}

// On the real clock the wait never returns before its deadline, whether it
// sleeps first or only yields.
TEST(DeadlineWait, RealWaitNeverReturnsEarly)
{
    for (uint64_t ahead : {(uint64_t)0, 50 * US, 300 * US, 2 * MS}) {
        uint64_t t = plat_now_ns() + ahead;
        vk_present_wait_until(t);
        EXPECT_GE(plat_now_ns(), t) << ahead << " ns ahead";
    }
}

}  // namespace

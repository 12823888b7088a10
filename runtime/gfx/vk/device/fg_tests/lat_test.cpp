// Latency measurement on a clock of the test's own: which input read a frame
// is credited with, the medians of the 5-second line and its endings, the
// present-id queue (ids given are reused, others minted above them), the
// waiting work over a fake vkWaitForPresentKHR, and the shown-step counts.
// No driver here has present wait: the fake stands in for it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gfx/vk/device/vk_lat_int.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t MS = 1000000ull;

// One game frame at 60 Hz: an input read at t, the present call at t + 4 ms
// with slot s, the flip at t + 10 ms (first and game together).
void frame(uint64_t s, uint64_t t, uint64_t id = 0)
{
    lat_input_read_at(t);
    lat_input_read_at(t + 1 * MS);   // later reads before the present do not count
    lat_game_present_at(s, t + 4 * MS);
    lat_flip_at(s, 1, 1, id, t + 10 * MS);
}

struct Lat : ::testing::Test {
    void SetUp() override { lat_test_reset(0, 0); }
    void TearDown() override { lat_test_reset(0, 0); }
};

TEST_F(Lat, EachFrameIsCreditedWithTheReadBeforeThePreviousPresent)
{
    // Read at 100, present A at 104; read at 120, present B at 124.
    lat_input_read_at(100 * MS);
    lat_game_present_at(1, 104 * MS);
    lat_input_read_at(120 * MS);
    lat_game_present_at(2, 124 * MS);
    LatFrame a{}, b{};
    ASSERT_TRUE(lat_test_frame(1, &a));
    ASSERT_TRUE(lat_test_frame(2, &b));
    EXPECT_EQ(a.read, 0u);           // nothing before the first present was carried
    EXPECT_EQ(b.read, 100 * MS);     // the read made before A's present
    EXPECT_EQ(b.call, 124 * MS);
    // A flip of an unknown slot changes nothing; first and game flips fill
    // their own entries once.
    lat_flip_at(99, 1, 1, 7, 130 * MS);
    lat_flip_at(2, 1, 0, 5, 130 * MS);
    lat_flip_at(2, 1, 1, 6, 138 * MS);
    ASSERT_TRUE(lat_test_frame(2, &b));
    EXPECT_EQ(b.flip[0], 130 * MS);
    EXPECT_EQ(b.id[0], 5u);
    EXPECT_EQ(b.flip[1], 138 * MS);
    EXPECT_EQ(b.id[1], 6u);
}

TEST_F(Lat, FiveSecondLineWithoutPresentWait)
{
    // Frames 16 ms apart, each read 4 ms before its present call; the frame
    // is credited with the read one frame earlier: call - read = 20 ms,
    // flip - read = 26 ms; the press wait is half the 16 ms read gap.
    uint64_t t = 1000 * MS;
    uint64_t s = 1;
    while (lat_test_last_line().empty() && s < 2000) {
        frame(s, t);
        t += 16 * MS;
        s++;
    }
    std::string line = lat_test_last_line();
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("latency: from the game's read, median ms over "), std::string::npos) << line;
    EXPECT_NE(line.find(" press 8.0 (mean wait) call 20.0"), std::string::npos) << line;
    EXPECT_NE(line.find(" flip first 26.0 flip game 26.0"), std::string::npos) << line;
    EXPECT_EQ(line.find("screen"), std::string::npos) << line;
    EXPECT_NE(line.find(" (no present wait: up to the flips)"), std::string::npos) << line;
    // About 5 s of frames at 16 ms, the first frame (no read) not counted.
    EXPECT_GE(s, 5000 / 16);
    EXPECT_LE(s, 5000 / 16 + 4);
}

TEST_F(Lat, FramesWithoutAReadAddNoSamples)
{
    // Presents and flips but no input read: no line however long it runs.
    for (uint64_t s = 1; s < 800; s++) {
        lat_game_present_at(s, s * 16 * MS);
        lat_flip_at(s, 1, 1, 0, s * 16 * MS + 5 * MS);
    }
    EXPECT_TRUE(lat_test_last_line().empty());
}

TEST_F(Lat, PresentIdsReuseWhatIsGivenAndMintAboveIt)
{
    EXPECT_EQ(lat_next_id(0), 0u) << "no present wait: no id";
    lat_test_reset(1, 0);
    struct Row {
        uint64_t given, want;
    } rows[] = {{0, 1}, {0, 2}, {40, 40}, {0, 41}, {12, 12}, {0, 42}, {41, 41}, {0, 43}};
    std::vector<uint64_t> want;
    for (const Row& r : rows) {
        EXPECT_EQ(lat_next_id(r.given), r.want) << "given " << r.given;
        want.push_back(r.want);
    }
    uint64_t q[LAT_IDS];
    int n = lat_test_ids(q);
    ASSERT_EQ(n, (int)want.size());
    for (int i = 0; i < n; i++)
        EXPECT_EQ(q[i], want[i]);
    // A full queue still hands out ids but does not queue them.
    for (int i = n; i < LAT_IDS; i++)
        lat_next_id(0);
    EXPECT_EQ(lat_test_ids(q), LAT_IDS);
    EXPECT_EQ(lat_next_id(0), 43u + (LAT_IDS - n) + 1);
    EXPECT_EQ(lat_test_ids(q), LAT_IDS);
}

// The fake vkWaitForPresentKHR: answers from a script, counts calls.
std::vector<VkResult> g_script;
int g_calls;
VKAPI_ATTR VkResult VKAPI_CALL fake_wait(VkDevice, VkSwapchainKHR, uint64_t, uint64_t timeout)
{
    EXPECT_EQ(timeout, 5 * MS);
    VkResult r = g_calls < (int)g_script.size() ? g_script[(size_t)g_calls] : VK_TIMEOUT;
    g_calls++;
    return r;
}

TEST_F(Lat, WaitingWorkOverAFakePresentWait)
{
    lat_test_reset(1, 0);
    VkSwapchainKHR sc = (VkSwapchainKHR)(uintptr_t)0x1234;
    struct Row {
        const char* what;
        VkSwapchainKHR sc;
        std::vector<VkResult> script;
        VkResult result;
        int calls;
    } rows[] = {
        {"shown at once", sc, {VK_SUCCESS}, VK_SUCCESS, 1},
        {"two time-outs, then shown", sc, {VK_TIMEOUT, VK_TIMEOUT, VK_SUCCESS}, VK_SUCCESS, 3},
        {"never shown: 40 calls", sc, {}, VK_TIMEOUT, 40},
        {"lost surface", sc, {VK_ERROR_SURFACE_LOST_KHR}, VK_ERROR_SURFACE_LOST_KHR, 1},
        {"swapchain being re-made: skipped", VK_NULL_HANDLE, {VK_SUCCESS}, VK_NOT_READY, 0},
    };
    for (const Row& r : rows) {
        g_script = r.script;
        g_calls = 0;
        lat_test_wait_with(fake_wait, (VkDevice)(uintptr_t)0x99, r.sc);
        EXPECT_EQ(lat_wait_id(3), r.result) << r.what;
        EXPECT_EQ(g_calls, r.calls) << r.what;
    }
    lat_test_wait_with(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

TEST_F(Lat, FiveSecondLineWithPresentWait)
{
    struct Row {
        int minimised;
        const char* ending;
    } rows[] = {{0, ""}, {1, " (window minimised: the screen times are not shown ones)"}};
    for (const Row& r : rows) {
        lat_test_reset(1, r.minimised);
        uint64_t t = 1000 * MS;
        for (uint64_t s = 1; lat_test_last_line().empty() && s < 2000; s++, t += 16 * MS) {
            uint64_t id_first = 2 * s, id_game = 2 * s + 1;
            lat_input_read_at(t);
            lat_game_present_at(s, t + 4 * MS);
            lat_flip_at(s, 1, 0, id_first, t + 8 * MS);
            lat_flip_at(s, 0, 1, id_game, t + 12 * MS);
            // Without present wait the game flip would finish the frame;
            // here it waits for the screen.
            lat_shown_at(id_first, t + 20 * MS, 0);
            lat_shown_at(id_game, t + 28 * MS, 0);
        }
        std::string line = lat_test_last_line();
        ASSERT_FALSE(line.empty());
        EXPECT_NE(line.find(" flip first 24.0 flip game 28.0 screen first 36.0 screen game 44.0"),
                  std::string::npos)
            << line;
        size_t at = line.size() - strlen(r.ending);
        EXPECT_EQ(line.substr(at), r.ending) << line;
        if (!*r.ending)
            EXPECT_EQ(line.back(), '0') << line;
    }
}

TEST_F(Lat, ShownStepsCountRefreshesBetweenShownPresents)
{
    lat_test_reset(1, 0);
    // 60 Hz: presents shown one refresh apart, except every tenth shown on
    // the same refresh as the one before (0: that one was replaced), every
    // 25th two refreshes late and the 100th five late (3+).
    const double hz = 60;
    const double period = 1e9 / hz;
    double t = 1e9;
    unsigned want[4] = {};
    lat_shown_at(999, (uint64_t)t, hz);
    for (int i = 1; i < 400; i++) {
        int k = i == 100 ? 5 : i % 10 == 9 ? 0 : i % 25 == 24 ? 2 : 1;
        t += k * period;
        // Jitter rounds away; a present replaced may even read as shown a
        // little before the one it follows.
        double jitter = (i % 3 == 0 ? 0.2 : -0.2) * period;
        lat_shown_at(1000 + (uint64_t)i, (uint64_t)(t + jitter), hz);
        want[k > 3 ? 3 : k]++;
        if (!lat_test_last_steps().empty())
            break;
    }
    std::string line = lat_test_last_steps();
    ASSERT_FALSE(line.empty());
    char tail[128];
    snprintf(tail, sizeof tail, ": 0 (replaced) %u, 1 %u, 2 %u, 3+ %u", want[0], want[1], want[2], want[3]);
    EXPECT_EQ(line.rfind("latency: shown steps in refreshes over 5.", 0), 0u) << line;
    EXPECT_NE(line.find(tail), std::string::npos) << line << " / " << tail;
    EXPECT_EQ(want[3], 1u);
}

}  // namespace

namespace {

// The markers from the threads that make them in a run: the game's input
// reads, its presents, the flips and the present-wait work, at once. Each
// frame's flips are recorded once, every finished frame's samples are whole,
// and the ids handed out stay unique. (A row of the race-checking tree.)
TEST(LatThreads, MarkersFromTheirThreadsAtOnce)
{
    lat_test_reset(1, 0);
    constexpr int kFrames = 3000;
    std::atomic<uint64_t> presented{0};
    std::atomic<bool> stop{false};
    std::vector<uint64_t> ids;
    std::thread input([&] {
        while (!stop.load())
            lat_input_read_at(plat_now_ns());
    });
    std::thread flips([&] {
        uint64_t done = 0;
        while (done < kFrames) {
            uint64_t p = presented.load();
            for (; done < p; done++) {
                uint64_t id = lat_next_id(0);
                ids.push_back(id);
                lat_flip_at(done + 1, 1, 1, id, plat_now_ns());
                lat_shown_at(id, plat_now_ns(), 60);
            }
        }
    });
    for (uint64_t s = 1; s <= kFrames; s++) {
        lat_game_present_at(s, plat_now_ns());
        presented.store(s);
    }
    flips.join();
    stop.store(true);
    input.join();
    std::vector<uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    LatFrame f{};
    ASSERT_TRUE(lat_test_frame(kFrames, &f));
    EXPECT_NE(f.flip[1], 0u);
    EXPECT_NE(f.shown[1], 0u);
    EXPECT_GE(f.shown[1], f.flip[1]);
    lat_test_reset(0, 0);
}

}  // namespace

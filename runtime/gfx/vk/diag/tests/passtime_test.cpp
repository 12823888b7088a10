// Pass timing's sums and log lines over timestamps made by hand: which key an
// interval is charged to, what breaks the chain, the key kinds' texts, the
// full key table, the per-frame division and the program-pair table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/vk/diag/vk_diag.h"

namespace {

constexpr uint32_t PASS_1080 = (1920u << 16) | 1080u;
constexpr uint32_t COMPUTE_7 = 0x80000000u | 7u;

// One walk: per slot its key, value (ns, one tick a nanosecond) and whether
// it was available.
struct Slot {
    uint32_t key;
    uint64_t v;
    uint8_t avail;
};

void walk(uint32_t first, const std::vector<Slot>& s)
{
    std::vector<uint32_t> k;
    std::vector<uint64_t> v;
    std::vector<uint8_t> a;
    for (const Slot& x : s) {
        k.push_back(x.key);
        v.push_back(x.v);
        a.push_back(x.avail);
    }
    vk_pt_test_read(first, (uint32_t)s.size(), k.data(), nullptr, v.data(), a.data());
}

std::string flush(uint64_t frame, uint64_t frames)
{
    testing::internal::CaptureStderr();
    vk_pt_flush(frame, frames);
    return testing::internal::GetCapturedStderr();
}

class PassTime : public testing::Test {
  protected:
    void SetUp() override { vk_pt_test_on(0, 1.0); }
    void TearDown() override { vk_pt_shutdown(); }
};

constexpr uint64_t MS = 1000000;

// Each interval goes to the key of the mark that starts it; a slot that was
// not available, or a value below the one before, counts no interval.
TEST_F(PassTime, IntervalsGoToTheKeyOfTheMarkThatStartsThem)
{
    struct Case {
        const char* name;
        std::vector<Slot> slots;
        uint64_t frames;
        const char* line;
    };
    const Case cases[] = {
        {"pass, outside, compute",
         {{0, 1000, 1}, {PASS_1080, 1000 + 2 * MS, 1}, {0, 1000 + 5 * MS, 1}, {COMPUTE_7, 1000 + 5 * MS + MS / 2, 1},
          {0, 1000 + 6 * MS + MS / 2, 1}},
         2,
         "(all 3.25; compute 0.50 in 0.5 dispatches); 1920x1080 1.50 (0.5 passes); outside 1.25; compute 7 0.50 "
         "(0.5)\n"},
        // The pass's end never became available: neither the pass nor the
        // interval after its end are counted; the pass key stays current
        // until the next available slot replaces it.
        {"unavailable slot",
         {{0, 1000, 1}, {PASS_1080, 1000 + 2 * MS, 1}, {0, 0, 0}, {COMPUTE_7, 1000 + 9 * MS, 1},
          {0, 1000 + 10 * MS, 1}},
         1,
         "(all 3.00; compute 1.00 in 1.0 dispatches); outside 2.00; compute 7 1.00 (1.0)\n"},
        // A value below its predecessor (marks of two recording threads
        // out of GPU order) counts nothing but moves the key on.
        {"value going back",
         {{0, 5 * MS, 1}, {PASS_1080, 4 * MS, 1}, {0, 7 * MS, 1}},
         1,
         "(all 3.00; compute 0.00 in 0.0 dispatches); 1920x1080 3.00 (1.0 passes)\n"},
        {"depth clears and ops",
         {{0, 1000, 1},
          {0x30000000u | 320u << 14 | 180u, 1000 + 4 * MS, 1},
          {0x20000000u | 64u << 14 | 48u, 1000 + 7 * MS, 1},
          {0x40000000u | OP_CLEAR_COLOR, 1000 + 9 * MS, 1},
          {0, 1000 + 10 * MS, 1}},
         1,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk_pt_test_on(0, 1.0);
        walk(65534, c.slots);   // across the ring's end
        const std::string log = flush(600, c.frames);
        const std::string head = "[host] vk: GPU ms per frame by pass size and compute program at frame 600 ";
        if (c.line) {
            EXPECT_EQ(log, head + c.line);
            continue;
        }
        const std::string want = head + "(all 10.00; compute 0.00 in 0.0 dispatches); outside 4.00; depth clear " +
                                 "image 320x180 3.00 (1.0); depth clear in pass 64x48 2.00 (1.0); op " +
                                 nvn_op_name(OP_CLEAR_COLOR) + " 1.00 (1.0)\n";
        EXPECT_EQ(log, want);
    }
}

// The sums start again after each log; a flush over 0 frames logs nothing.
TEST_F(PassTime, ALogClearsTheSumsAndNoFramesLogsNothing)
{
    walk(0, {{0, 1000, 1}, {PASS_1080, 1000 + MS, 1}, {0, 1000 + 2 * MS, 1}});
    EXPECT_EQ(flush(5, 0), "");
    EXPECT_NE(flush(5, 1).find("(all 2.00;"), std::string::npos);
    EXPECT_NE(flush(6, 1).find("(all 0.00; compute 0.00 in 0.0 dispatches)\n"), std::string::npos);
}

// Presents log at multiples of 600 only, each over the frames since the last
// log, the first over 600.
TEST_F(PassTime, PresentsLogEvery600FramesOverTheFramesSinceTheLast)
{
    auto frame = [](uint64_t f) {
        testing::internal::CaptureStderr();
        vk_pt_frame(f);
        return testing::internal::GetCapturedStderr();
    };
    walk(0, {{PASS_1080, 1000, 1}, {0, 1000 + 600 * MS, 1}});
    EXPECT_EQ(frame(599), "");
    EXPECT_NE(frame(600).find("at frame 600 (all 1.00;"), std::string::npos);
    walk(10, {{PASS_1080, 1000, 1}, {0, 1000 + 1200 * MS, 1}});
    EXPECT_EQ(frame(1201), "");
    EXPECT_NE(frame(1200).find("at frame 1200 (all 2.00;"), std::string::npos);
    // A log skipped (no present at 1800): 2400 divides by 1200.
    walk(20, {{PASS_1080, 1000, 1}, {0, 1000 + 1200 * MS, 1}});
    EXPECT_NE(frame(2400).find("at frame 2400 (all 1.00;"), std::string::npos);
}

// With all 256 entries taken, the last one takes each further key and
// collects its time with what it held.
TEST_F(PassTime, TheLastOf256EntriesCollectsFurtherKeys)
{
    std::vector<Slot> s;
    uint64_t t = 1000;
    for (uint32_t k = 1; k <= 257; k++) {
        s.push_back({(k << 16) | 1u, t, 1});
        t += k >= 256 ? 50 * MS : MS;
    }
    s.push_back({0, t, 1});
    walk(0, s);
    const std::string log = flush(1, 1);
    EXPECT_NE(log.find("(all 355.00; compute 0.00 in 0.0 dispatches); 257x1 100.00 (2.0 passes); "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("256x1 "), std::string::npos) << log;
}

// 8192 pair slots: a known pair finds its slot again, the 8193rd distinct
// pair gets none.
TEST_F(PassTime, ThePairTableHolds8192Pairs)
{
    static uint64_t shaders[8194];
    const GfxShader* fs = (const GfxShader*)&shaders[8193];
    std::vector<uint32_t> got;
    for (int i = 0; i < 8192; i++) {
        const uint32_t p = vk_pt_test_pair((const GfxShader*)&shaders[i], fs);
        ASSERT_NE(p, 0u) << i;
        got.push_back(p);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end()) << "two pairs share a slot";
    EXPECT_EQ(vk_pt_test_pair((const GfxShader*)&shaders[8192], fs), 0u);
    EXPECT_EQ(vk_pt_test_pair((const GfxShader*)&shaders[17], fs), vk_pt_test_pair((const GfxShader*)&shaders[17], fs));
    // (a, b) and (a, null) are different pairs.
    vk_pt_test_on(1, 1.0);
    EXPECT_NE(vk_pt_test_pair((const GfxShader*)&shaders[0], fs), vk_pt_test_pair((const GfxShader*)&shaders[0], nullptr));
}

// In per-draw mode a pair's intervals go to the pair; its line names both
// programs ("-" for none).
TEST_F(PassTime, PairTimesAreLoggedPerPair)
{
    vk_pt_test_on(1, 2.0);
    const uint32_t p = vk_pt_test_pair(nullptr, nullptr);
    ASSERT_NE(p, 0u);
    const uint32_t keys[] = {0, 0, 0, 0};
    const uint32_t pairs[] = {0, p, p, 0};
    const uint64_t vals[] = {1000, 1000 + MS / 2, 1000 + MS, 1000 + 2 * MS};
    const uint8_t avail[] = {1, 1, 1, 1};
    vk_pt_test_read(100, 4, keys, pairs, vals, avail);
    const std::string log = flush(600, 2);
    // Ticks of 2 ns: outside 1 ms (0.50 a frame), the pair 3 ms in 2 draws.
    EXPECT_NE(log.find("(all 0.50; compute 0.00 in 0.0 dispatches); outside 0.50\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[host] vk: GPU ms per frame by program pair at frame 600: 1.50 in 1 pairs (1 known)\n"
                       "[host] vk: pair 1.500 ms 1.0 draws - -\n"),
              std::string::npos)
        << log;
}

}  // namespace

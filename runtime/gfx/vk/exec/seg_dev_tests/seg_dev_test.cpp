// Draw segments in the chunked replay against the serial replay on lavapipe,
// validation and synchronization validation on, over the scene of
// bench/chunk_scene.h with draws whose parameters vary (so that some are
// anchors and runs of 4 to 16 draws form) and repeat (so that runs are seen
// again and captured). QELT_SEG is "check" unless the environment sets it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "gfx/vk/exec/bench/chunk_scene.h"
#include "gfx/vk/exec/vk_exec_internal.h"

using namespace chunk_scene;
using par::P;

namespace {

// Like the scene's stream, with draw i's base instance i % 64 (the program
// does not read it): the draws' payloads differ, about one in eight anchors
// a run, and the run at draw i has the key of the run at i + 4096 (same
// pixel, same slots).
void build_runs(int draws)
{
    S.ops.assign((size_t)draws * 24 + 8192, 0);
    VkOpStream os(S.ops.data(), S.ops.size() * 8);
    os.begin();
    set_rt(os, 0);
    fixed_state(os);
    int target = 0;
    for (int i = 0; i < draws; i++) {
        if (i && i % 4096 == 0) {
            target ^= 1;
            set_rt(os, target);
        }
        if (i == 7000)
            *os.put<p_clear_buf>(OP_CLEAR_BUF) = {S.P + CLR_AT, 4096, 0x5a5a0000u + (uint32_t)i, 0};
        pixel_draw(os, i, target, i % 64);
    }
    copy_out(os, 0);
    copy_out(os, 1);
    os.end();
    S.handle = os.handle();
}

TEST(SegDev, ChunkedReplayWithSegmentsWritesWhatTheSerialReplayWrites)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    if (!getenv("QELT_SEG"))
        setenv("QELT_SEG", "check", 1);
    setenv("QELT_BINDLESS", "1", 1);
    setenv("QELT_PASS_HAZARDS", "0", 1);
    ASSERT_TRUE(setup(1));
    build_runs(16384);
    const int mode = vk_exec_seg_mode();
    ASSERT_NE(mode, 0) << "segments did not come on";
    // Seen once, then captured: every replay after the first meets runs
    // it has seen.
    replay();
    ASSERT_GT(P.threads, 0);
    P.mode = 0;
    std::vector<uint8_t> serial = replay();
    uint64_t nz = 0;
    for (size_t i = 0; i < 0x10000 * 2; i++)
        nz += serial[i] != 0;
    ASSERT_GT(nz, (uint64_t)(W * H)) << "the serial replay drew nothing";
    for (int round = 0; round < 3; round++) {
        P.mode = 1;
        P.head_draws = 0;
        P.first_draws = 64;
        P.chunk_draws = 384;
        SegCounts c0;
        seg_counts(&c0);
        uint64_t par0 = P.n_par;
        std::vector<uint8_t> got = replay();
        EXPECT_EQ(P.n_par - par0, 1u) << "round " << round << ": replayed in chunks";
        size_t diff = 0;
        while (diff < got.size() && got[diff] == serial[diff])
            diff++;
        EXPECT_EQ(diff, got.size()) << "round " << round << ": first differing guest byte at offset " << diff;
        SegCounts c;
        seg_counts(&c);
        EXPECT_GT(c.n_try - c0.n_try, 100u) << "round " << round;
        EXPECT_GT(c.n_cap - c0.n_cap, 10u) << "round " << round << ": runs seen before are captured";
        // The scene's program binds its bank and texture through descriptors,
        // not rows: no capture of it may be kept, and every one says why.
        uint64_t bad = 0;
        for (int r = 1; r <= 8; r++)
            bad += c.bad[r] - c0.bad[r];
        EXPECT_EQ(c.n_pub - c0.n_pub, 0u);
        EXPECT_EQ(bad, c.n_cap - c0.n_cap);
        EXPECT_GT(c.bad[SEGB_CLASSIC] - c0.bad[SEGB_CLASSIC], 0u);
        EXPECT_EQ(c.n_hit, 0u);
    }
    SegCounts c;
    seg_counts(&c);
    EXPECT_GT(c.n_first, 0u) << "first sightings are recorded as usual";
    testing::internal::CaptureStderr();
    vk_exec_sec_log();
    vk_exec_seg_log();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("vk: QELT_SEC_DRAWS: "), std::string::npos) << "chunk passes went into secondaries\n" << log;
    EXPECT_NE(log.find("vk: QELT_SEG: "), std::string::npos) << log;
    // The misses of runs seen before (the scene's starting states repeat).
    unsigned long long busy = 0, fresh = 0, same = 0;
    const char* m = strstr(log.c_str(), "vk: QELT_SEG misses: ");
    ASSERT_TRUE(m) << log;
    ASSERT_EQ(sscanf(m, "vk: QELT_SEG misses: %llu with their key in use by the GPU, %llu with ops never seen, %llu", &busy,
                     &fresh, &same),
              3)
        << m;
    EXPECT_GT(fresh, 0u);
    EXPECT_GT(same, 0u) << "runs met again with every part equal";
    EXPECT_NE(log.find("vk: QELT_SEG keys first seen, of "), std::string::npos) << log;
    EXPECT_NE(log.find("exact repeats of one of the last 4 with the same ops"), std::string::npos) << log;
    EXPECT_EQ(vk_validation_errors_total(), S.errors0) << "validation errors";
}

}  // namespace

// Draw segments in the chunked replay against the serial replay on lavapipe,
// validation and synchronization validation on, over the scene of
// bench/chunk_scene.h with draws whose parameters vary (so that some are
// anchors and runs of 4 to 16 draws form) and repeat (so that runs are seen
// again and captured). The scene's draws come in two programs: the scene's
// own quad, which binds its bank and texture through descriptors (no capture
// of it may be kept), and the same quad in the bindless form (bank and
// texture by row entries, the support bank from the lasting store), whose
// captures are kept and hit. QELT_SEG is "check" unless the environment sets
// it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "gfx/vk/exec/bench/seg_scene.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

using namespace chunk_scene;
using namespace seg_scene;
using par::par_state;

namespace {

// The serial replay of a stream of draws draws (each of them one pixel).
std::vector<uint8_t> serial_replay(int draws)
{
    par_state.mode = 0;
    std::vector<uint8_t> serial = replay();
    uint64_t nz = 0;
    for (size_t i = 0; i < 0x10000 * 2; i++)
        nz += serial[i] != 0;
    EXPECT_GT(nz, (uint64_t)draws) << "the serial replay drew nothing";
    return serial;
}

// A chunked replay, its guest bytes against want; the counts it added.
SegCounts chunked_round(const std::vector<uint8_t>& want, const char* what)
{
    chunked();
    SegCounts c0, c;
    seg_counts(&c0);
    const uint64_t par0 = par_state.n_par;
    std::vector<uint8_t> got = replay();
    EXPECT_EQ(par_state.n_par - par0, 1u) << what << ": replayed in chunks";
    size_t diff = 0;
    while (diff < got.size() && got[diff] == want[diff])
        diff++;
    EXPECT_EQ(diff, got.size()) << what << ": first differing guest byte at offset " << diff;
    seg_counts(&c);
    const uint64_t* a = (const uint64_t*)&c0;
    uint64_t* b = (uint64_t*)&c;
    for (size_t i = 0; i < sizeof c / 8; i++)
        b[i] -= a[i];
    return c;
}

uint64_t bad_total(const SegCounts& c)
{
    uint64_t n = 0;
    for (int r = 1; r <= 8; r++)
        n += c.bad[r];
    return n;
}

std::string reasons(const SegCounts& c)
{
    char buf[256];
    snprintf(buf, sizeof buf, "tries %llu first %llu hits %llu checks %llu undone %llu; captures %llu kept %llu "
                              "renewed %llu; bad skip "
                              "%llu pass %llu feedback %llu index %llu desc %llu classic %llu rows %llu temporal %llu",
             (unsigned long long)c.n_try, (unsigned long long)c.n_first, (unsigned long long)c.n_hit,
             (unsigned long long)c.n_chk, (unsigned long long)c.n_undo,
             (unsigned long long)c.n_cap, (unsigned long long)c.n_pub, (unsigned long long)c.n_renew,
             (unsigned long long)c.bad[1],
             (unsigned long long)c.bad[2], (unsigned long long)c.bad[3], (unsigned long long)c.bad[4],
             (unsigned long long)c.bad[5], (unsigned long long)c.bad[6], (unsigned long long)c.bad[7],
             (unsigned long long)c.bad[8]);
    return buf;
}

// The validation layer on; its synchronization validation only where the
// test's environment asks for it (VK_LAYER_ENABLES).
void scene_on()
{
    if (!getenv("QELT_SEG"))
        setenv("QELT_SEG", "check", 1);
    setenv("QELT_BINDLESS", "1", 1);
    setenv("QELT_PASS_HAZARDS", "0", 1);
    setenv("QELT_VK_VALIDATION", "1", 1);
    vk_exec_knobs_read();
    ASSERT_TRUE(setup(0));
    bindless_program();
    ASSERT_NE(vk_exec_seg_mode(), 0) << "segments did not come on";
}

TEST(SegDev, ARunIsRecordedFirstCapturedSecondAndHitThird)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    ASSERT_NO_FATAL_FAILURE(scene_on());
    const int mode = vk_exec_seg_mode();
    // One pass of 4096 draws: each run's key comes once per replay.
    build_runs(1024, &bl_prog, 4096, -1);
    const std::vector<uint8_t> serial = serial_replay(1024);

    // A few keys share their slot of the first-sighting table and keep
    // taking it from each other: they stay first sightings.
    SegCounts c = chunked_round(serial, "first");
    EXPECT_GT(c.n_try, 50u);
    EXPECT_EQ(c.n_first, c.n_try) << "every run is new";
    EXPECT_EQ(c.n_cap, 0u);
    EXPECT_EQ(c.n_hit + c.n_chk, 0u);

    c = chunked_round(serial, "second");
    EXPECT_GT(c.n_cap, c.n_try * 9 / 10) << "the runs seen once are captured: " << reasons(c);
    EXPECT_EQ(c.n_cap + c.n_first, c.n_try) << reasons(c);
    EXPECT_EQ(c.n_pub, c.n_cap) << reasons(c);
    EXPECT_EQ(c.n_hit + c.n_chk, 0u);

    testing::internal::CaptureStderr();
    c = chunked_round(serial, "third");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.n_undo, 0u) << reasons(c);
    EXPECT_EQ(c.n_hit + c.n_chk + c.n_cap + c.n_first, c.n_try) << reasons(c);
    if (mode == 1) {
        EXPECT_GT(c.n_hit, c.n_try * 9 / 10) << "the runs captured are hit: " << reasons(c);
        EXPECT_GE(c.draws_hit, 4 * c.n_hit);
        EXPECT_LE(c.draws_hit, 16 * c.n_hit);
        EXPECT_EQ(c.n_chk, 0u);
    } else {
        // Check mode: each would-be hit is recorded as usual and compared.
        EXPECT_EQ(c.n_hit, 0u) << "no kept secondary runs in check mode";
        EXPECT_GT(c.n_chk, c.n_try * 9 / 10) << reasons(c);
        EXPECT_EQ(c.n_chk_bad, 0u) << "the hit path reaches the state the recording reaches";
        EXPECT_EQ(log.find("QELT_SEG check: the hit's state differs"), std::string::npos) << log;
    }
    EXPECT_EQ(vk_validation_errors_total(), S.errors0) << "validation errors";
}

// A capture let go (the classic quad's descriptors) leaves its command
// buffer going on as its thread's pass secondary; a capture on another
// thread that takes the entry later records into a new command buffer and
// frees the old one. The entry is taken only once the submission that last
// used it completed, so the old buffer is never freed while pending (the
// validation layer reports a free of a pending one, and a primary whose
// executed secondary went away), the new one is the one recorded and
// executed, and the guest bytes are the serial replay's.
TEST(SegDev, ACaptureOnAnotherThreadRenewsTheEntrysCommandBuffer)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    ASSERT_NO_FATAL_FAILURE(scene_on());
    index_data();
    build_runs(8192, &S.prog, 2048, -1);
    chunked();
    replay();
    ASSERT_GT(par_state.threads, 1) << "captures need two chunk threads to change hands";
    const std::vector<uint8_t> serial = serial_replay(8192);
    uint64_t renewed = 0, captured = 0;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        SegCounts c = chunked_round(serial, "classic quad");
        EXPECT_EQ(c.n_pub, 0u) << "no capture of the classic quad is kept: " << reasons(c);
        EXPECT_EQ(c.bad[SEGB_CLASSIC], c.n_cap) << reasons(c);
        EXPECT_LE(c.n_renew, c.n_cap) << "only a capture renews: " << reasons(c);
        renewed += c.n_renew;
        captured += c.n_cap;
    }
    EXPECT_GT(captured, 20u);
    EXPECT_GT(renewed, 0u) << "no entry changed threads in " << captured << " captures";
    EXPECT_EQ(vk_validation_errors_total(), S.errors0) << "validation errors";
}

// The stream in one program with pass switches and a buffer clear in the
// middle; in the classic quad's, each run's key comes four times per replay.
// (The bindless quad's are shorter: the synchronization validation takes
// long over each draw's bind of the global texture set on lavapipe.) What
// becomes of the captures: none kept, for a reason (the classic program's
// descriptors; byte indices widened into the command buffer's scratch), or
// all of them kept.
struct Case {
    const char* name;
    int bindless, itype;
    int draws, pass_every, clear_at;
    int bad;                      // the reason every capture is let go for; 0: all kept
};
const Case kCases[] = {
    {"classic quad", 0, -1, 16384, 4096, 7000, SEGB_CLASSIC},
    {"bindless quad", 1, -1, 1536, 768, 1100, 0},
    {"bindless quad, 16-bit indices", 1, 1, 768, 400, 500, 0},
    {"bindless quad, byte indices", 1, 0, 768, 400, 500, SEGB_INDEX},
};

TEST(SegDev, ChunkedReplayWithSegmentsWritesWhatTheSerialReplayWrites)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    ASSERT_NO_FATAL_FAILURE(scene_on());
    const int mode = vk_exec_seg_mode();
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        index_data();
        build_runs(k.draws, k.bindless ? &bl_prog : &S.prog, k.pass_every, k.clear_at, k.itype);
        // Seen once, then captured, then hit: every replay after the first
        // meets runs it has seen.
        chunked();
        replay();
        ASSERT_GT(par_state.threads, 0);
        const std::vector<uint8_t> serial = serial_replay(k.draws);
        for (int round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            SegCounts c = chunked_round(serial, k.name);
            EXPECT_GT(c.n_try, (uint64_t)k.draws / 32);
            if (k.bad) {
                // No capture is kept, and every one says why.
                EXPECT_GT(c.n_cap, 10u) << "runs seen before are captured";
                EXPECT_EQ(c.n_pub, 0u);
                EXPECT_EQ(bad_total(c), c.n_cap);
                EXPECT_EQ(c.bad[k.bad], c.n_cap) << reasons(c);
                EXPECT_EQ(c.n_hit + c.n_chk, 0u);
                continue;
            }
            EXPECT_EQ(bad_total(c), 0u) << reasons(c);
            EXPECT_EQ(c.n_pub, c.n_cap);
            EXPECT_EQ(c.n_undo, 0u) << reasons(c);
            // Every run met is captured or served by its capture (round 0
            // also meets the runs the test before kept).
            EXPECT_EQ(c.n_cap + c.n_hit + c.n_chk + c.n_first, c.n_try) << reasons(c);
            if (round == 0) {
                EXPECT_GT(c.n_cap, 0u) << reasons(c);
            } else if (mode == 1) {
                EXPECT_GT(c.n_hit, (uint64_t)k.draws / 16) << reasons(c);
                EXPECT_EQ(c.n_chk, 0u);
            } else {
                EXPECT_EQ(c.n_hit, 0u) << "no kept secondary runs in check mode";
                EXPECT_GT(c.n_chk, (uint64_t)k.draws / 16) << reasons(c);
                EXPECT_EQ(c.n_chk_bad, 0u);
            }
        }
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

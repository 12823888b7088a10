// nvnSyncWait with the early-read watch making reads wait: with QELT_FENCE_EARLY
// a wait ends once the replay has recorded the submission (the watch holds
// back reads of what it writes), QELT_FENCE_AHEAD moves it to the frame before,
// and the memory layer learns the released fence.
#include <stdlib.h>

#include <string>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "guest_env.h"
#include "tests/sync_script.h"

namespace {

using namespace sync_script;

std::string L(char k, uint64_t v) { return std::string(1, k) + std::to_string(v); }

struct EarlyWait : Fixture {
    void SetUp() override
    {
        guest::init();
        ASSERT_EQ(mem_early_waits(), 1) << "the early-read watch does not make reads wait here";
        install();
        // Above every fence the memory layer has already released, too.
        if (mem_early_rel + 1000 > base)
            base = mem_early_rel + 1000;
    }
    void TearDown() override
    {
        unsetenv("QELT_FENCE_EARLY");
        unsetenv("QELT_FENCE_AHEAD");
        uninstall();
    }
    uint64_t wait(uint64_t fence, uint64_t timeout = 16000000) { return Fixture::wait(fence, timeout); }
};

TEST_F(EarlyWait, EndsOnceTheSubmissionIsRecorded)
{
    setenv("QELT_FENCE_EARLY", "1", 1);
    struct Case {
        const char* what;
        uint64_t fence, done;
        int issued_ok;
        uint64_t want;
        std::string log;
        uint64_t rel;  // mem_early_rel afterwards
    } cases[] = {
        {"recorded: released, synced up to what is done", base + 10, base + 4, 1, 1,
         L('i', base + 10) + " " + L('s', base + 4), base + 10},
        {"nothing done yet: nothing synced", base + 20, 0, 1, 1, L('i', base + 20), base + 20},
        {"not recorded in time: a time-out, nothing released", base + 30, base + 4, 0, 2, L('i', base + 30),
         base + 20},
        {"an older fence never lowers the release", base + 15, base + 4, 1, 1,
         L('i', base + 15) + " " + L('s', base + 4), base + 20},
        {"a done fence is answered at once", base + 20, base + 25, 1, 0, L('s', base + 20), base + 20},
    };
    for (const Case& k : cases) {
        g.done = k.done, g.issued_ok = k.issued_ok;
        EXPECT_EQ(wait(k.fence), k.want) << k.what;
        EXPECT_EQ(g.log, k.log) << k.what;
        EXPECT_EQ(mem_early_rel, k.rel) << k.what;
        EXPECT_EQ(mem_fence_early, 1) << k.what;
    }
}

TEST_F(EarlyWait, AheadWaitsForTheFrameBeforeOnly)
{
    setenv("QELT_FENCE_EARLY", "1", 1);
    setenv("QELT_FENCE_AHEAD", "1", 1);
    present_at(base + 10);
    present_at(base + 20);
    present_at(base + 30);
    g.done = base + 2;
    struct Case {
        uint64_t fence, target;
    } cases[] = {
        {base + 25, base + 20},  // the largest present fence below it
        {base + 40, base + 30},
        {base + 30, base + 20},  // its own present does not count
        {base + 5, base + 5},    // no present below: the fence itself
    };
    for (Case k : cases) {
        EXPECT_EQ(wait(k.fence), 1u) << k.fence - base;
        EXPECT_EQ(g.log, L('i', k.target) + " " + L('s', base + 2)) << k.fence - base;
        EXPECT_GE(mem_early_rel, k.fence) << "the sync's own fence is released, not the frame before";
    }
}

TEST_F(EarlyWait, OffWithoutTheKnobOrTheRecordedWait)
{
    // Knob off: the ordinary blocking wait for the fence, and the memory layer told.
    g.done = base;
    EXPECT_EQ(wait(base + 10), 1u);
    EXPECT_EQ(g.log, L('w', base + 10) + " " + L('s', base + 10));
    EXPECT_EQ(mem_fence_early, 0);

    // Knob on but a back end that cannot wait for the recording.
    nvn_queue_test_reset();
    setenv("QELT_FENCE_EARLY", "1", 1);
    fake.fence_wait_issued = nullptr;
    uint64_t rel = mem_early_rel;
    EXPECT_EQ(wait(base + 20), 1u);
    EXPECT_EQ(g.log, L('w', base + 20) + " " + L('s', base + 20));
    EXPECT_EQ(mem_fence_early, 0);
    EXPECT_EQ(mem_early_rel, rel);
}

}  // namespace

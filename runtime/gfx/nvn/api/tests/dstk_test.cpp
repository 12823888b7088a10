// Draw call stacks through the draw entry points: the frame range of a
// request, counts per call site and frame, the depth target as part of the
// key, and frame-pointer chains that leave the stack or are misaligned.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace {

int count_of(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

struct Dstk : ::testing::Test {
    alignas(4096) static inline uint8_t mem[8192];
    alignas(16) uint8_t cmd[160] = {}, pool[256] = {}, pb[64] = {};
    alignas(16) uint64_t stack[64] = {};  // the guest stack: frame records {fp, lr}
    Cpu c{};
    uint64_t frames0 = 0;

    void SetUp() override
    {
        rt_config()->gpu = "null";
        gfx_backend_test_set(nullptr);
        ASSERT_EQ(nvn_test_pool(c, pool, pb, mem, sizeof mem), 1u);
        call(nvnp_nvnCommandBufferInitialize, cmd);
        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        frames0 = gfx_counters.frames.load();
    }
    void TearDown() override
    {
        nvn_dstk_armed.store(0);
        gfx_counters.frames.store(frames0);
        call(nvnp_nvnCommandBufferEndRecording, cmd);
        call(nvnp_nvnCommandBufferFinalize, cmd);
        call(nvnp_nvnMemoryPoolFinalize, pool);
        gfx_backend_test_set(nullptr);
    }
    uint64_t call(GuestFn f, auto... a) { return nvn_call(c, f, a...); }
    uint64_t at(int i) { return (uint64_t)(uintptr_t)&stack[i]; }
    // A chain of two records above sp, then one that points back down: lr,
    // 0x7000001000 and 0x7000002000, then it stops.
    void chain(uint64_t lr)
    {
        memset(stack, 0, sizeof stack);
        stack[4] = at(8);
        stack[5] = 0x7000001000;
        stack[8] = at(2);  // not above: the walk ends after this record
        stack[9] = 0x7000002000;
        c.sp = at(0);
        c.x[29] = at(4);
        c.x[30] = lr;
    }
    // A draw through the entry point with the stack as it is set up.
    void draw()
    {
        Cpu saved = c;
        c.x[0] = (uint64_t)(uintptr_t)cmd;
        c.x[1] = 4;
        c.x[2] = 0;
        c.x[3] = 3;
        nvnp_nvnCommandBufferDrawArrays(&c);
        c = saved;
    }
    void next_frame() { gfx_counters.frames.fetch_add(1); }
};

TEST_F(Dstk, CountsPerSiteAndFrameAndReportsAfterTheRange)
{
    testing::internal::CaptureStderr();
    nvn_dstk_request(2);
    uint64_t f = gfx_counters.frames.load();
    chain(0x7000000100);
    for (int i = 0; i < 5; i++)
        draw();  // before the range: not counted
    next_frame();
    for (int i = 0; i < 50; i++)
        draw();
    chain(0x7000000200);
    draw();
    next_frame();
    chain(0x7000000100);
    draw();
    next_frame();  // past the range: the next draw writes the report
    draw();
    draw();
    std::string log = testing::internal::GetCapturedStderr();
    char want[160];
    snprintf(want, sizeof want, "ctl: drawstacks for frames %llu-%llu", (unsigned long long)f + 1,
             (unsigned long long)f + 2);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("dstk: f0 depth 0 n50 0x7000000100 <- 0x7000001000 <- 0x7000002000\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("dstk: f0 depth 0 n1 0x7000000200 <- 0x7000001000 <- 0x7000002000\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("dstk: f1 depth 0 n1 0x7000000100 <- "), std::string::npos) << log;
    snprintf(want, sizeof want, "dstk: 3 stacks over frames %llu-%llu", (unsigned long long)f + 1,
             (unsigned long long)f + 2);
    EXPECT_EQ(count_of(log, want), 1) << log;
}

TEST_F(Dstk, ChainsThatLeaveTheStackEnd)
{
    struct Case {
        const char* what;
        void (*set)(Dstk&);
        const char* tail;
    } cases[] = {
        {"misaligned", [](Dstk& t) { t.c.x[29] = t.at(4) + 4; }, " n1 0x7000000100\n"},
        {"below sp", [](Dstk& t) { t.c.sp = t.at(6); }, " n1 0x7000000100\n"},
        {"over 8 MiB above sp", [](Dstk& t) { t.c.sp = t.at(4) - 0x800000; }, " n1 0x7000000100\n"},
        {"second record out of reach",
         [](Dstk& t) { t.stack[4] = t.at(4) + 0x800000; }, " n1 0x7000000100 <- 0x7000001000\n"},
    };
    for (const Case& k : cases) {
        testing::internal::CaptureStderr();
        nvn_dstk_request(1);
        next_frame();
        chain(0x7000000100);
        k.set(*this);
        draw();
        next_frame();
        draw();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(k.tail), std::string::npos) << k.what << "\n" << log;
    }
}

TEST_F(Dstk, DepthTargetIsPartOfTheKeyAndARequestRestarts)
{
    testing::internal::CaptureStderr();
    nvn_dstk_request(1);
    next_frame();
    chain(0x7000000100);
    draw();
    nvn_dstk_request(1);  // restarts with a cleared table
    next_frame();
    draw();
    nvn_dstk_rt(0x880000);
    draw();
    nvn_dstk_rt(0);
    next_frame();
    draw();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("dstk: f0 depth 0 n1 "), std::string::npos) << log;
    EXPECT_NE(log.find("dstk: f0 depth 0x880000 n1 "), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "dstk: 2 stacks over"), 1) << log;
}

}  // namespace

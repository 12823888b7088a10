// What the uniform snapshot collects from op streams recorded through the
// NVN entry points (null back end, pools over host arrays): uniform ranges
// cut at 64 KiB, the first part of a split up to the 320th draw, storage and
// vertex ranges by the settings, JUMP and CALL, and corrupt records. Every
// test runs in its own process (ctest), so each reads the settings fresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "dev_fixture/usnap_fixture.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "run.h"
#include "vk_mem_usnap.h"

namespace {

using namespace usnap_fix;

constexpr uint64_t KiB = 1024;
alignas(65536) uint8_t uncached_mem[1 << 20];
alignas(65536) uint8_t cached_mem[1 << 20];

struct Collect : ::testing::Test {
    Rec r;
    Pool up, cp;
    uint64_t U0 = (uint64_t)(uintptr_t)uncached_mem, C0 = (uint64_t)(uintptr_t)cached_mem;

    void SetUp() override
    {
        rt_config()->gpu = "null";
        gfx_backend_test_set(nullptr);
        ASSERT_EQ(up.make(r.c, uncached_mem, sizeof uncached_mem, CPU_UNCACHED_GPU_CACHED), 1u);
        ASSERT_EQ(cp.make(r.c, cached_mem, sizeof cached_mem, CPU_CACHED_GPU_CACHED), 1u);
        r.init();
    }
    void TearDown() override
    {
        r.fini();
        up.fini(r.c);
        cp.fini(r.c);
        gfx_backend_test_set(nullptr);
    }
    static std::vector<Rng> collect(uint64_t h)
    {
        RngVec v{};
        usnap_collect(h, &v);
        std::vector<Rng> out(v.r, v.r + v.n);
        free(v.r);
        return out;
    }
};

bool has(const std::vector<Rng>& v, uint64_t lo, uint64_t hi)
{
    for (const Rng& r : v)
        if (r.lo == lo && r.hi == hi)
            return true;
    return false;
}

TEST_F(Collect, UniformBindingsUpTo64KiB_EmptyOnesLeftOut)
{
    r.begin();
    r.ubo(U0, 100 * KiB);
    r.ubo(U0 + 0x20000, 4 * KiB, 1, 3);
    r.ubo(0, 256);
    r.ubo(U0 + 0x30000, 0);
    r.draws(1);
    r.ubo(C0 + 0x100, 65536);
    uint64_t h = r.end();
    std::vector<Rng> v = collect(h);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_TRUE(has(v, U0, U0 + 64 * KiB)) << "a 100 KiB binding keeps its first 64 KiB";
    EXPECT_TRUE(has(v, U0 + 0x20000, U0 + 0x21000));
    EXPECT_TRUE(has(v, C0 + 0x100, C0 + 0x10100));
}

TEST_F(Collect, TheFirstPartStopsAtThe320thDraw)
{
    struct Case {
        const char* what;
        std::vector<int> draws;   // per command buffer
        int split;
    } cases[] = {
        {"319 draws", {319}, 0},
        {"320 draws", {320}, 1},
        {"320 draws over two buffers", {200, 120}, 1},
        {"1000 draws", {1000}, 1},
    };
    for (const Case& c : cases) {
        std::vector<Rec> recs(c.draws.size());
        std::vector<uint64_t> h;
        int before = 0;
        for (size_t b = 0; b < c.draws.size(); b++) {
            recs[b].init();
            recs[b].begin();
            for (int d = 0; d < c.draws[b]; d++) {
                // The binding of draw k sits at k * 512 + 0x40: rounded down to its step.
                recs[b].ubo(U0 + 512ull * (before + d) + 0x40, 64);
                recs[b].draws(1);
            }
            h.push_back(recs[b].end());
            before += c.draws[b];
        }
        RngVec v{};
        EXPECT_EQ(collect_upto(h.data(), (int)h.size(), &v), c.split) << c.what;
        int want = std::min(before, USNAP_SPLIT_DRAWS);
        ASSERT_EQ(v.n, want) << c.what << ": bindings up to the budget's last draw";
        for (int k = 0; k < v.n; k++) {
            EXPECT_EQ(v.r[k].lo, U0 + 512ull * k) << c.what;
            EXPECT_EQ(v.r[k].hi, U0 + 512ull * k + 0x40 + 64) << c.what;
        }
        free(v.r);
        for (Rec& x : recs)
            x.fini();
    }
}

// A raw stream that CALLs a recording and JUMPs into a second block.
TEST_F(Collect, CallAndJumpAreFollowed)
{
    r.begin();
    r.ubo(U0 + 0x1000, 256);
    uint64_t callee = r.end();
    alignas(8) static uint64_t tail[8], head[16];
    // tail: BIND_UBO, END
    tail[0] = (uint64_t)OP_BIND_UBO | (32ull << 32);
    p_bind_buf b{0, 1, U0 + 0x2000, 512};
    memcpy(&tail[1], &b, sizeof b);
    tail[4] = (uint64_t)OP_END | (8ull << 32);
    // head: BEGIN, CALL callee, JUMP tail
    head[0] = (uint64_t)OP_BEGIN | (8ull << 32);
    head[1] = (uint64_t)OP_CALL | (16ull << 32);
    head[2] = callee;
    head[3] = (uint64_t)OP_JUMP | (16ull << 32);
    head[4] = (uint64_t)(uintptr_t)tail;
    std::vector<Rng> v = collect((uint64_t)(uintptr_t)head);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(has(v, U0 + 0x1000, U0 + 0x1100));
    EXPECT_TRUE(has(v, U0 + 0x2000, U0 + 0x2200));
}

TEST_F(Collect, ACorruptRecordEndsTheRun)
{
    struct Row {
        const char* what;
        uint32_t op, size;
    } rows[] = {{"size below 8", OP_BARRIER, 4},
                {"size not a multiple of 8", OP_BIND_UBO, 36},
                {"op above 51", 52, 16},
                {"a JUMP too short for its target", OP_JUMP, 8},
                {"a CALL too short for its target", OP_CALL, 8}};
    for (const Row& row : rows) {
        alignas(8) static uint64_t s[8];
        s[0] = (uint64_t)OP_BEGIN | (8ull << 32);
        s[1] = (uint64_t)OP_BARRIER | (16ull << 32);
        s[2] = 0;
        s[3] = (uint64_t)row.op | ((uint64_t)row.size << 32);
        // What a short JUMP or CALL would take for its target: a stream of
        // its own that is not corrupt.
        s[4] = (uint64_t)(uintptr_t)&s[6];
        s[5] = 0;
        s[6] = (uint64_t)OP_END | (8ull << 32);
        s[7] = 0;
        char want[128];
        snprintf(want, sizeof want, "vk_usnap: corrupt command record at %p: op %u size %u", (void*)&s[3], row.op,
                 row.size);
        uint64_t h = (uint64_t)(uintptr_t)s;
        EXPECT_EXIT(collect(h), testing::ExitedWithCode(70), want) << row.what;
        EXPECT_EXIT(
            {
                RngVec v{};
                collect_upto(&h, 1, &v);
            },
            testing::ExitedWithCode(70), want)
            << row.what;
    }
}

// Storage and vertex ranges by QELT_USNAP_SSBO, QELT_USNAP_VBUF, the pool's
// CPU_UNCACHED flag, QELT_USNAP_SSBO_ANY and the knob USNAP_EXT; each row in
// its own child, since the settings are read once.
TEST_F(Collect, StorageAndVertexRangesFollowTheSettings)
{
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, const char*>> env;
        int vertex;   // 0 a storage binding, 1 a vertex buffer
        bool uncached;
        uint64_t size;
        int want;
    } rows[] = {
        {"unset: no storage", {}, 0, true, 16, 0},
        {"8: 8 KiB", {{"QELT_USNAP_SSBO", "8"}}, 0, false, 8 * KiB, 1},
        {"8: one byte more", {{"QELT_USNAP_SSBO", "8"}}, 0, true, 8 * KiB + 1, 0},
        {"300: 256 KiB in an uncached pool", {{"QELT_USNAP_SSBO", "300"}}, 0, true, 256 * KiB, 1},
        {"300: past 256 KiB", {{"QELT_USNAP_SSBO", "300"}}, 0, true, 256 * KiB + 1, 0},
        {"300: 16 KiB anywhere", {{"QELT_USNAP_SSBO", "300"}}, 0, false, 16 * KiB, 1},
        {"300: 32 KiB in a cached pool", {{"QELT_USNAP_SSBO", "300"}}, 0, false, 32 * KiB, 0},
        {"300 and any pool", {{"QELT_USNAP_SSBO", "300"}, {"QELT_USNAP_SSBO_ANY", "1"}}, 0, false, 32 * KiB, 1},
        {"300 without USNAP_EXT", {{"QELT_USNAP_SSBO", "300"}, {"QELT_USNAP_EXT", "0"}}, 0, true, 32 * KiB, 0},
        {"vertex unset", {}, 1, true, 64, 0},
        {"vertex 4 KiB, uncached", {{"QELT_USNAP_VBUF", "4"}}, 1, true, 4 * KiB, 1},
        {"vertex 4 KiB, cached", {{"QELT_USNAP_VBUF", "4"}}, 1, false, 64, 0},
        {"vertex past the limit", {{"QELT_USNAP_VBUF", "4"}}, 1, true, 4 * KiB + 1, 0},
    };
    for (const Row& row : rows) {
        uint64_t addr = (row.uncached ? U0 : C0) + 0x1000;
        std::string err;
        int code = run_child(
            [&] {
                for (auto& e : row.env)
                    setenv(e.first, e.second, 1);
                vk_mem_knobs_read();
                r.begin();
                if (row.vertex)
                    r.vbuf(2, addr, row.size);
                else
                    r.ssbo(addr, row.size);
                std::vector<Rng> v = collect(r.end());
                return v.size() == 1 && has(v, addr, addr + row.size) ? 1 : v.empty() ? 0 : 2;
            },
            &err);
        EXPECT_EQ(code, row.want) << row.what << "\n" << err;
        if (row.env.size() && !strcmp(row.env[0].second, "300")) {
            EXPECT_NE(err.find("vk_usnap: storage buffers of up to 256 KiB in the snapshot (QELT_USNAP_SSBO)"),
                      std::string::npos)
                << row.what;
        }
    }
}

}  // namespace

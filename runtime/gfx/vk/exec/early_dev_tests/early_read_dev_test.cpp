// An early CPU read on lavapipe over imported pools: a reader waits for page
// A while submission F runs; F's ops write A only before its first part ends
// (or again after it). The test records what the replay would: the early
// walk of F's ops, a GPU write per dispatch (a fill standing in for the
// shader's store) and a split after op 3. With the early part on, the reader
// is let go once the first part has run, before the second part is even
// recorded, and sees the GPU's last write; a page written again after the
// split is not let go early. With the early part off the reader waits for
// all of F. The bytes it reads, and the pool after F, are the values the
// fills wrote, worked out by hand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gfx/vk/exec/early_dev_tests/early_dev.h"

namespace {

using early_dev::EarlyDev;

constexpr uint64_t kSerial = 0x5e71a2;
constexpr uint32_t kFirst = 0x11111111u, kSecond = 0x22222222u;

struct Seen {
    int early = -1;                 // mem_early_part_wait's answer
    std::vector<uint32_t> words;    // page A as the reader read it
    int before_part2 = 0;           // it read A before part 2 was recorded
};

struct EarlyRead : EarlyDev {
    prog_t prog{};

    // QELT_EARLY_PART for the run (NULL: unset).
    virtual const char* early_part() { return "1"; }

    void SetUp() override
    {
        setenv("QELT_SHADOW", "0", 1);   // imported pools: the GPU writes guest memory itself
        setenv("QELT_EARLY_READ", "2", 1);
        if (early_part())
            setenv("QELT_EARLY_PART", early_part(), 1);
        EarlyDev::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        prog.serial = kSerial;
        prog.nstage = 1;
        nvn_progw_present(kSerial, 0x20);
        nvn_progw_stage(kSerial, 5, 0x1);   // the compute shader stores to storage buffer 0
        // A first submission with a part: the part waits are installed.
        run([](VkCommandBuffer, uint64_t) {
            vk_sync_split_cover(1);
            vk_sync_split();
            return 0;
        });
    }

    static void put_op(std::vector<std::vector<uint64_t>>& ops, uint32_t op, const void* p, size_t n)
    {
        uint32_t size = nvn_op_size(n);
        std::vector<uint64_t> r(size / 8, 0);
        op_hdr h{op, size};
        memcpy(r.data(), &h, sizeof h);
        memcpy((uint8_t*)r.data() + sizeof h, p, n);
        ops.push_back(std::move(r));
    }

    void fill(VkCommandBuffer cb, uint64_t addr, uint32_t value)
    {
        VkMemSpan s = span(addr, 4096);
        rc_vkCmdFillBuffer(cb, s.buffer, s.offset, 4096, value);
        VkMemoryBarrier2 mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
        mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT;
        mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT;
        VkDependencyInfo d{};
        d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        d.memoryBarrierCount = 1;
        d.pMemoryBarriers = &mb;
        rc_vkCmdPipelineBarrier2(cb, &d);
    }

    // Submission F: op 3 writes page A with kFirst; after the split after
    // op 3, op 5 writes page `again` (A or B) with kSecond.
    Seen scenario(uint64_t A, uint64_t again, bool expect_early)
    {
        Seen seen;
        std::atomic<int> read_done{0}, part2{0};
        std::thread reader;
        run([&](VkCommandBuffer cb, uint64_t fence) {
            reader = std::thread([&, fence] {
                int r = 0;
                // Let go early (1), or after all of F (0); each wait gives
                // up after half a second, so the reader asks again.
                while (!(r = mem_early_part_wait(A, fence, vk_sync_fence_done, vk_sync_fence_wait)) &&
                       vk_sync_fence_done() < fence)
                    std::this_thread::yield();
                if (!r)
                    vk_sync_fence_wait(fence, 10000000000ull);
                seen.early = r;
                seen.before_part2 = part2.load() == 0;
                const uint32_t* w = (const uint32_t*)(uintptr_t)A;
                seen.words.assign(w, w + 1024);
                read_done.store(1);
            });
            // The reader's page is a candidate before the walk's first part
            // ends (with the early part on: off, the reader waits at once).
            for (auto t0 = std::chrono::steady_clock::now(); vk_exec_early_wanted();) {
                uint64_t pages[32];
                int n = mem_early_part_pages(pages, 32, fence), found = 0;
                for (int i = 0; i < n; i++)
                    found |= pages[i] == A;
                if (found)
                    break;
                if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) {
                    ADD_FAILURE() << "the reader's page never became a candidate";
                    break;
                }
                std::this_thread::yield();
            }
            // The early walk of F (ahead of its replay).
            std::vector<std::vector<uint64_t>> ops;
            p_bind_program bp{&prog, 0x20};
            p_bind_buf b1{5, 0, A, 4096}, b2{5, 0, again, 4096};
            p_dispatch dsp{1, 1, 1, 0};
            put_op(ops, OP_BIND_PROGRAM, &bp, sizeof bp);   // 1
            put_op(ops, OP_BIND_SSBO, &b1, sizeof b1);      // 2
            put_op(ops, OP_DISPATCH, &dsp, sizeof dsp);     // 3
            put_op(ops, OP_BIND_SSBO, &b2, sizeof b2);      // 4
            put_op(ops, OP_DISPATCH, &dsp, sizeof dsp);     // 5
            vk_exec_early_begin(fence);
            for (size_t i = 0; i < ops.size(); i++)
                vk_exec_early_op((const op_hdr*)ops[i].data(), i + 1);
            vk_exec_early_end();
            // The first part of F: ops 1-3.
            fill(cb, A, kFirst);
            vk_sync_split_cover(3);
            VkCommandBuffer cb2 = vk_sync_split();
            if (expect_early) {
                for (auto t0 = std::chrono::steady_clock::now(); !read_done.load();) {
                    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) {
                        ADD_FAILURE() << "the reader was not let go after the first part";
                        break;
                    }
                    std::this_thread::yield();
                }
            }
            part2.store(1);
            // The second part: ops 4-5.
            fill(cb2, again, kSecond);
            return 2;
        });
        reader.join();
        return seen;
    }
};

bool all_are(const std::vector<uint32_t>& w, uint32_t v)
{
    for (uint32_t x : w)
        if (x != v)
            return false;
    return w.size() == 1024;
}

bool page_is(uint64_t a, uint32_t v)
{
    const uint32_t* w = (const uint32_t*)(uintptr_t)a;
    return all_are(std::vector<uint32_t>(w, w + 1024), v);
}

struct EarlyReadOff : EarlyRead {
    const char* early_part() override { return nullptr; }
};

TEST_F(EarlyRead, APageFinalInTheFirstPartIsReadEarlyWithItsLastWrite)
{
    ASSERT_GT(vk_exec_early_wanted(), 0);
    const uint64_t A = at(0x10000), B = at(0x20000);
    Seen s = scenario(A, B, true);
    EXPECT_EQ(s.early, 1);
    EXPECT_EQ(s.before_part2, 1) << "read before the second part was recorded";
    EXPECT_TRUE(all_are(s.words, kFirst));
    EXPECT_TRUE(page_is(A, kFirst));
    EXPECT_TRUE(page_is(B, kSecond));
}

TEST_F(EarlyRead, APageWrittenAgainAfterThePartWaitsForTheWholeSubmission)
{
    const uint64_t A = at(0x10000);
    Seen s = scenario(A, A, false);
    EXPECT_EQ(s.early, 0);
    EXPECT_EQ(s.before_part2, 0);
    EXPECT_TRUE(all_are(s.words, kSecond)) << "the reader saw the first part's write, not the last";
    EXPECT_TRUE(page_is(A, kSecond));
}

// The serial reference: without the early part, the reader of the first
// test's page waits for all of F and reads the same bytes.
TEST_F(EarlyReadOff, TheReaderWaitsForTheWholeSubmission)
{
    EXPECT_EQ(vk_exec_early_wanted(), 0);
    const uint64_t A = at(0x10000), B = at(0x20000);
    Seen s = scenario(A, B, false);
    EXPECT_EQ(s.early, 0);
    EXPECT_EQ(s.before_part2, 0);
    EXPECT_TRUE(all_are(s.words, kFirst));
    EXPECT_TRUE(page_is(A, kFirst));
    EXPECT_TRUE(page_is(B, kSecond));
}

}  // namespace

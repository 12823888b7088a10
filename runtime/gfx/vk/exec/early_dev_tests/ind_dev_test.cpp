// Indirect arguments read back at a pass end on lavapipe: the records and
// counts the GPU holds at the pass end are copied and summed on the
// completion thread, only for the draws the vertex-shader filter names; and
// the barrier knob's barriers after passes with indirect draws only.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "gfx/vk/exec/early_dev_tests/early_dev.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "run.h"

namespace {

using early_dev::EarlyDev;
using early_dev::put32;

TEST_F(EarlyDev, TheReadBackSumsTheRecordsTheGpuHeldAtThePassEnd)
{
    setenv("QELT_IND_READ", "ab12", 1);
    vk_exec_knobs_read();
    // Eight indexed records of 20 bytes (count, instances, first index,
    // vertex offset, first instance); the count buffer says 3.
    const uint64_t args = at(0x1000), cnt = at(0x2000), plain = at(0x3000), other = at(0x4000);
    for (uint32_t i = 0; i < 8; i++)
        put32(host(args + 20 * i), {3, i == 1 ? 0u : i + 2, 0, 0, 10 * i});
    put32(host(cnt), {3});
    // A non-indexed record (vertices, instances, first vertex, first
    // instance) the GPU changes before the pass ends: 7 instances become 9.
    put32(host(plain), {3, 7, 0, 5});
    put32(host(other), {3, 1, 0, 0, 0});
    mem_mark(at(0), 0x5000);
    run([](VkCommandBuffer, uint64_t) { return 0; });   // the CPU bytes reach the pool's GPU copy

    std::string log = capture_stderr([&] {
        run([&](VkCommandBuffer cb, uint64_t fence) {
            VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
            ex->cb = cb;
            ex->fence = fence;
            VkMemSpan a = span(args, 8 * 20), c = span(cnt, 4), p = span(plain, 16), o = span(other, 20);
            rc_vkCmdFillBuffer(cb, p.buffer, p.offset + 4, 4, 9);
            vk_ind_note_pass();
            vk_ind_read_note(a.buffer, a.offset, 20, 8, c.buffer, c.offset, 0xab12f00du, 1, 1, args, ex);
            vk_ind_read_note(o.buffer, o.offset, 20, 1, VK_NULL_HANDLE, 0, 0x11110000u, 0, 1, other, ex);
            vk_ind_read_note(p.buffer, p.offset, 16, 1, VK_NULL_HANDLE, 0, 0xab120001u, 0, 0, plain, ex);
            EXPECT_EQ(vk_ind_pending(), 2) << "the filter takes two of the three draws";
            EXPECT_EQ(vk_ind_pending_bytes(), 7u * 20 + 24 + 20);
            vk_ind_read_pass_end(ex);
            EXPECT_EQ(vk_ind_pending(), 0);
            EXPECT_EQ(ex->recorded, 1);
            int r = ex->recorded + 1;
            free(ex);
            return r;
        });
    });
    // Three of the eight records: 2 + 0 + 4 instances; first instances of
    // the records that draw: 0 + 20.
    EXPECT_NE(log.find("indr: f0 vs ab12f00d draws 1 drew 1 inst 6 first 20"), std::string::npos) << log;
    EXPECT_NE(log.find("indr: f0 vs ab120001 draws 1 drew 1 inst 9 first 5"), std::string::npos) << log;
    EXPECT_NE(log.find("indd: f0 vs ab120001 cpu ic 7 fi 5 gpu ic 9 fi 5"), std::string::npos) << log;
    EXPECT_EQ(log.find("vs 11110000"), std::string::npos) << log;
    EXPECT_NE(log.find("vk: indirect arguments read back at each pass end (QELT_IND_READ=ab12)"), std::string::npos)
        << log;
}

// IND_BARRIER on: the two barriers after a pass with an indirect draw, none
// after a pass without one; nothing is read back.
TEST_F(EarlyDev, BarriersFollowOnlyPassesWithIndirectDraws)
{
    setenv("QELT_IND_BARRIER", "1", 1);
    vk_exec_knobs_read();
    int with = -1, without = -1, again = -1;
    run([&](VkCommandBuffer cb, uint64_t fence) {
        VkExec ex{};
        ex.cb = cb;
        ex.fence = fence;
        vk_ind_read_pass_end(&ex);
        without = ex.recorded;
        vk_ind_note_pass();
        vk_ind_read_note(VK_NULL_HANDLE, 0, 20, 1, VK_NULL_HANDLE, 0, 0, 0, 1, 0, &ex);
        EXPECT_EQ(vk_ind_pending(), 0) << "the read-back is off";
        vk_ind_read_pass_end(&ex);
        with = ex.recorded - without;
        // The mark went with that pass.
        vk_ind_read_pass_end(&ex);
        again = ex.recorded - without - with;
        return ex.recorded;
    });
    EXPECT_EQ(without, 0);
    EXPECT_EQ(with, 1);
    EXPECT_EQ(again, 0);
}

TEST_F(EarlyDev, WithoutTheKnobAPassWithIndirectDrawsRecordsNothing)
{
    int rec = -1;
    run([&](VkCommandBuffer cb, uint64_t fence) {
        VkExec ex{};
        ex.cb = cb;
        ex.fence = fence;
        vk_ind_note_pass();
        vk_ind_read_pass_end(&ex);
        rec = ex.recorded;
        return 0;
    });
    EXPECT_EQ(rec, 0);
}


// FNV-1a over bytes, 64 bits (the test's own).
uint64_t fnv(const uint8_t* p, size_t n, uint64_t h = 0xcbf29ce484222325ull)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Hash mode: the draw's copied record and count, and the storage buffer its
// vertex stage reads, hashed as the GPU held them at the pass end.
TEST_F(EarlyDev, HashModeHashesTheArgumentsAndTheBuffersTheDrawReads)
{
    setenv("QELT_IND_READ", "1", 1);
    setenv("QELT_IND_HASH", "1", 1);
    vk_exec_knobs_read();
    const uint64_t args = at(0x1000), cnt = at(0x2000), sb = at(0x8000);
    for (uint32_t i = 0; i < 2; i++)
        put32(host(args + 16 * i), {6, 1 + i, 0, 4 * i});
    put32(host(cnt), {2});
    for (uint32_t i = 0; i < 64; i++)
        host(sb)[i] = (uint8_t)(3 * i + 1);
    mem_mark(at(0), 0x9000);
    run([](VkCommandBuffer, uint64_t) { return 0; });

    std::string log = capture_stderr([&] {
        run([&](VkCommandBuffer cb, uint64_t fence) {
            VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
            ex->cb = cb;
            ex->fence = fence;
            ex->ssbo[0][0] = p_bind_buf{0, 0, sb, 64};
            VkMemSpan a = span(args, 2 * 16), c = span(cnt, 4);
            vk_ind_read_note(a.buffer, a.offset, 16, 2, c.buffer, c.offset, 0x0badf00du, 1, 0, args, ex);
            vk_ind_read_pass_end(ex);
            int r = ex->recorded + 1;
            free(ex);
            return r;
        });
    });
    uint8_t rec[2 * 16 + 4];
    memcpy(rec, host(args), 32);
    memcpy(rec + 32, host(cnt), 4);
    char want[256];
    snprintf(want, sizeof want, "indh: f0 vs 0badf00d d0 count 2 ic0 1 fi0 0 args %016llx at %#llx fence ",
             (unsigned long long)fnv(rec + 32, 4, fnv(rec, 32)), (unsigned long long)args);
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    snprintf(want, sizeof want, " vs0=%llx+40:%08llx", (unsigned long long)sb,
             (unsigned long long)(uint32_t)fnv(host(sb), 64));
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    EXPECT_NE(log.find("indr: f0 vs 0badf00d draws 1 drew 1 inst 3 first 4"), std::string::npos) << log;
}

}  // namespace

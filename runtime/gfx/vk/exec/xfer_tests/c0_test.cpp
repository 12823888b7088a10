// The driver-constant bank, uniform pointer reads over the submission's inline
// updates, the written-range share of chunk workers, the pending-report ring,
// the occlusion slot ring and the transfer ops' refusals that end the run.
// No guest memory and no device: everything here is pure or answers from
// "not backed".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

// Copies the bytes out with memcpy because a word's offset in a byte array promises no alignment.
// The value comes back in the machine's byte order, which the expected numbers below take as
// little-endian.
uint64_t u64_at(const uint8_t* b, size_t at)
{
    uint64_t v;
    memcpy(&v, b + at, 8);
    return v;
}
uint32_t u32_at(const uint8_t* b, size_t at)
{
    uint32_t v;
    memcpy(&v, b + at, 4);
    return v;
}
// Reinterprets the four bytes as a float and does no integer conversion, so a bank word compares
// equal to 2047.0f only if the fill stored the float's bit pattern.
float f32_at(const uint8_t* b, size_t at)
{
    float v;
    memcpy(&v, b + at, 4);
    return v;
}
// The offsets written by a fill: every byte that is not zero.
std::vector<size_t> nonzero(const uint8_t* b)
{
    // The caller must pass a whole 2048-byte bank. Zero bytes inside a written value don't show:
    // 0x12340000 stored at 0x320 is 00 00 34 12 in memory, so only 0x322 and 0x323 are listed.
    std::vector<size_t> v;
    for (size_t i = 0; i < 2048; i++)
        if (b[i])
            v.push_back(i);
    return v;
}

// ---- Driver constants -----------------------------------------------------------------

struct C0 : ::testing::Test {
    uint8_t bank[2048];
    // The initializers below give stage, slot, address and size in that order. Entries left zeroed
    // stand for unbound slots.
    p_bind_buf ssbo[16]{}, ubo[16]{};
    uint64_t tex[128]{}, img[32]{};
    uint32_t dim[3] = {3, 2, 1};
    // Starts from 0xEE rather than zero, so a fill that leaves bytes untouched instead of clearing
    // them shows up in the checks for zero.
    void SetUp() override { memset(bank, 0xEE, sizeof bank); }
};

// The self-test's three fills: compute without and with the packed table, vertex.
TEST_F(C0, ComputeVertexAndPackedBanksHoldTheirWordsAtTheDriversOffsets)
{
    // Storage slot 1 of stage 5 lands at 784 + 16 * 1 = 800 = 0x320, with the address in the first
    // 8 bytes and the size in the word after them.
    ssbo[1] = {5, 1, 0x12340000, 0x400};
    ubo[4] = {5, 4, 0x55660000, 0x100};
    vk_c0_fill(bank, 5, ssbo, ubo, dim, 7, nullptr, nullptr, nullptr);
    EXPECT_EQ(u32_at(bank, 4), 3u);
    EXPECT_EQ(u32_at(bank, 8), 2u);
    EXPECT_EQ(u32_at(bank, 12), 1u);
    EXPECT_EQ(u64_at(bank, 0x320), 0x12340000u);
    EXPECT_EQ(u32_at(bank, 0x328), 0x400u);
    EXPECT_EQ(u64_at(bank, 0x250), 0x55660000u);
    EXPECT_EQ(u32_at(bank, 0x258), 0x100u);
    // The exact list also shows that the 7 passed to this compute fill leaves no byte in the bank;
    // the graphics fill further down stores the same argument at 0x644.
    EXPECT_EQ(nonzero(bank), (std::vector<size_t>{4, 8, 12, 0x252, 0x253, 0x259, 0x322, 0x323, 0x329}))
        << "the unbound slots and the graphics words stay zero";

    tex[0] = 0xAB00012;
    img[0] = 0xCD00034;
    ubo[1] = {5, 1, 0x77880000, 0x40};
    // The entries are the counts of uniform slots, storage slots, textures and images, then the
    // start word and two gap lengths. Packing starts at byte 16 + 4 * start, here 16. Two uniform
    // slots of 16 bytes put ubo[1] at 32 = 0x20, ssbo[1] follows at 64 = 0x40, the texture handle
    // at 80 = 0x50 and the image handle at 88 = 0x58.
    const uint8_t table[7] = {2, 2, 1, 1, 0, 0, 0};
    vk_c0_fill(bank, 5, ssbo, ubo, dim, 7, table, tex, img);
    EXPECT_EQ(u64_at(bank, 0x20), 0x77880000u);
    EXPECT_EQ(u64_at(bank, 0x40), 0x12340000u);
    EXPECT_EQ(u32_at(bank, 0x48), 0x400u);
    EXPECT_EQ(u64_at(bank, 0x50), 0xAB00012u);
    EXPECT_EQ(u64_at(bank, 0x58), 0xCD00034u);
    EXPECT_EQ(bank[0x320], 0) << "the packed layout has no fixed storage table";
    EXPECT_EQ(u32_at(bank, 0x250), 0u) << "nor the fixed uniform table";

    ubo[1] = {};
    // Stage 0 with no table goes back to the fixed layout. Its storage table starts at 272, so the
    // still bound ssbo[1] is expected at 288 = 0x120.
    vk_c0_fill(bank, 0, ssbo, ubo, dim, 61, nullptr, nullptr, nullptr);
    EXPECT_EQ(f32_at(bank, 0x610), 2047.0f);
    EXPECT_EQ(u32_at(bank, 0x644), 61u);
    EXPECT_EQ(u64_at(bank, 0x120), 0x12340000u);
    EXPECT_EQ(bank[0x200], 0);
    EXPECT_EQ(u32_at(bank, 4), 0u) << "no dispatch size in a graphics bank";
}

TEST_F(C0, EachStagesStorageTableHasItsBaseAndSlotCount)
{
    struct Row {
        int stage;
        uint32_t base, slots;   // 0 slots: the whole bank stays zero
    };
    // A slot takes 16 bytes, so stage 1's table ends at 1296 + 256 = 1552, just where the point
    // size word lies, and stage 6's ends at 1904, where stage 7's begins. Stage 7 has room for 9
    // slots because 1904 + 9 * 16 = 2048, the bank's size.
    const Row rows[] = {{0, 272, 16}, {1, 1296, 16}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0},
                        {5, 784, 16}, {6, 1648, 16}, {7, 1904, 9}};
    // Bit 32 is set in each size so that a fill copying more than the low half would leave a 1 in
    // the word at offset 12 of the slot, which is expected to be zero.
    for (int k = 0; k < 16; k++)
        ssbo[k] = {0, k, 0x100000ull * (k + 1), 0x10u * (k + 1) + 0x100000000ull};
    for (const Row& r : rows) {
        // Dirties the bank again for each stage; otherwise the words of the previous stage could
        // hide a fill that does not clear.
        memset(bank, 0xEE, sizeof bank);
        vk_c0_fill(bank, r.stage, ssbo, ubo, dim, 0, nullptr, nullptr, nullptr);
        if (!r.slots) {
            // dim and the storage slots are all nonzero here, so a table or dispatch size written
            // for these stages would be noticed.
            EXPECT_TRUE(nonzero(bank).empty()) << "stage " << r.stage;
            continue;
        }
        for (uint32_t k = 0; k < r.slots; k++) {
            EXPECT_EQ(u64_at(bank, r.base + 16 * k), 0x100000ull * (k + 1)) << "stage " << r.stage << " slot " << k;
            EXPECT_EQ(u32_at(bank, r.base + 16 * k + 8), 0x10u * (k + 1)) << "the low 32 bits of the size";
            EXPECT_EQ(u32_at(bank, r.base + 16 * k + 12), 0u);
        }
        if (r.stage == 7)
            EXPECT_EQ(u64_at(bank, r.base + 16 * 9), 0u) << "the mesh stage has 9 slots";
    }
}

TEST_F(C0, FragmentStorageSlotThreeAndThePointSizeWord)
{
    ssbo[3] = {1, 3, 0x1000, 0x200};
    vk_c0_fill(bank, 1, ssbo, ubo, dim, 0, nullptr, nullptr, nullptr);
    // Slot 3 lies at 1296 + 16 * 3 = 1344, with its size 8 bytes further on.
    EXPECT_EQ(u64_at(bank, 1344), 0x1000u);
    EXPECT_EQ(u32_at(bank, 1352), 0x200u);
    EXPECT_EQ(f32_at(bank, 1552), 2047.0f);
}

TEST_F(C0, PackedSlotsPastTheBanksEndAreLeftOutAndTheGapIsSkipped)
{
    // From word 250 (byte 1016): 16 uniform slots, 16 storage slots, 32
    // texture handles, a gap of 20 + 10 words of 8 bytes, then the image
    // handles from byte 2024: three fit (the last at 2040), the fourth not.
    for (int k = 0; k < 16; k++)
        ubo[k] = {5, k, 0xA000ull + k, 0x10}, ssbo[k] = {5, k, 0xB000ull + k, 0x20};
    // The low digits of each value carry the slot number and the high digit its kind, so a slot
    // placed at a wrong offset gives a wrong value rather than a lucky match.
    for (int k = 0; k < 32; k++)
        tex[k] = 0xC000ull + k, img[k] = 0xD000ull + k;
    // The start is counted in 4-byte words after the first 16 bytes: 16 + 4 * 250 = 1016. The two
    // gap entries count 8-byte words, so 30 of them lead from 1784 to 2024.
    uint8_t table[7] = {16, 16, 32, 4, 250, 20, 10};
    vk_c0_fill(bank, 5, ssbo, ubo, dim, 0, table, tex, img);
    EXPECT_EQ(u64_at(bank, 1016), 0xA000u);
    EXPECT_EQ(u64_at(bank, 1016 + 15 * 16), 0xA00Fu);
    EXPECT_EQ(u64_at(bank, 1272), 0xB000u);
    EXPECT_EQ(u32_at(bank, 1272 + 8), 0x20u);
    EXPECT_EQ(u64_at(bank, 1528 + 31 * 8), 0xC01Fu);
    EXPECT_EQ(u64_at(bank, 1784), 0u) << "the gap";
    EXPECT_EQ(u64_at(bank, 2024), 0xD000u);
    EXPECT_EQ(u64_at(bank, 2040), 0xD002u);
    EXPECT_EQ(u32_at(bank, 4), 3u) << "and the dispatch size";

    memset(tex, 0, sizeof tex), memset(img, 0, sizeof img);
    // Two texture handles, a gap of 1 + 2 words, then two image handles.
    uint8_t t2[7] = {0, 0, 2, 2, 4, 1, 2};
    tex[0] = 0x11, tex[1] = 0x22, img[0] = 0x33, img[1] = 0x44;
    vk_c0_fill(bank, 5, ssbo, ubo, dim, 0, t2, tex, img);
    EXPECT_EQ(u64_at(bank, 32), 0x11u);
    EXPECT_EQ(u64_at(bank, 40), 0x22u);
    EXPECT_EQ(u64_at(bank, 48), 0u);
    EXPECT_EQ(u64_at(bank, 72), 0x33u);
    EXPECT_EQ(u64_at(bank, 80), 0x44u);
    // Without handle arrays the words stay zero, the offsets still advance.
    vk_c0_fill(bank, 5, ssbo, ubo, dim, 0, t2, nullptr, img);
    // The fill before this one left 0x11 here, so a zero also proves that the words are cleared
    // when there is no array to read.
    EXPECT_EQ(u64_at(bank, 32), 0u);
    EXPECT_EQ(u64_at(bank, 72), 0x33u);
}

// ---- Uniform pointer reads -----------------------------------------------------------------

struct UboPtr : ::testing::Test {
    // Zeroed and owned by the fixture, so blocks a test does not set are unbound. A test sets the
    // fence itself.
    VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
    // Owns the bytes that list points to. Growing this outer vector moves the inner ones without
    // moving their heap buffers, and the payloads live as long as the fixture.
    std::vector<std::vector<uint8_t>> ops;   // the UPDATE_UB payloads
    std::vector<const p_update_ub*> list;
    ~UboPtr() override { free(ex); }
    // Appends one update, header first and data directly behind it, then seeds the whole list
    // again, oldest first. Set ex->fence before calling this: the seeded list counts only for the
    // fence it was seeded under.
    void update(uint64_t dst, std::vector<uint8_t> bytes)
    {
        std::vector<uint8_t> op(sizeof(p_update_ub) + bytes.size());
        p_update_ub h{dst, bytes.size()};
        memcpy(op.data(), &h, sizeof h);
        memcpy(op.data() + sizeof h, bytes.data(), bytes.size());
        ops.push_back(std::move(op));
        list.clear();
        for (auto& o : ops)
            list.push_back((const p_update_ub*)o.data());
        vk_exec_draw_upd_seed(ex, list.data(), (int)list.size());
    }
    // handle counts 4-byte words, so handle 2 reads from byte 8 of the block. A cbuf of -1 means
    // no block.
    GfxShaderRes res(int cbuf, int handle)
    {
        GfxShaderRes r{};
        r.cbuf_slot = (int8_t)cbuf;
        r.handle = (uint16_t)handle;
        return r;
    }
};

// Values wrap past 255. Consecutive bytes make a read show its own offset: counting(16, 0x10)
// holds 0x18 to 0x1f at bytes 8 to 15, which read as 0x1f1e1d1c1b1a1918.
std::vector<uint8_t> counting(size_t n, uint8_t from)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(from + i);
    return v;
}

TEST_F(UboPtr, AnInlineUpdateCoversTheReadUntilALaterOneTouchesItPartly)
{
    const uint64_t A = 0x4000;
    ex->fence = 9;
    ex->ubo[1][3] = {1, 3, A, 0x100};
    GfxShaderRes r = res(3, 2);   // byte 8 of the block
    update(A, counting(16, 0x10));
    EXPECT_EQ(ubo_ptr(ex, 1, &r), 0x1f1e1d1c1b1a1918ull) << "bytes 8-15 of the update";
    // A later 4-byte update at A + 12 covers the 8 bytes only partly: no
    // value from the updates, and A is backed by nothing here.
    update(A + 12, counting(4, 0x80));
    EXPECT_EQ(ubo_ptr(ex, 1, &r), 0u);
    // A later update that covers all 8 bytes decides again.
    update(A + 8, counting(8, 0x40));
    EXPECT_EQ(ubo_ptr(ex, 1, &r), 0x4746454443424140ull);
    // Updates next to the 8 bytes are passed over.
    update(A + 16, counting(8, 0x90));
    // This update ends at A + 8 and the one before starts at A + 16, so both touch the edges of
    // the 8 bytes read without overlapping them. An off-by-one in the overlap test would change
    // the result.
    update(A, counting(8, 0xa0));
    EXPECT_EQ(ubo_ptr(ex, 1, &r), 0x4746454443424140ull);
}

TEST_F(UboPtr, UpdatesOfAnotherSubmissionAndShortOrUnboundBlocksGiveZero)
{
    const uint64_t A = 0x4000;
    ex->fence = 9;
    ex->ubo[0][0] = {0, 0, A, 16};
    update(A, counting(16, 1));
    GfxShaderRes at8 = res(0, 2), at12 = res(0, 3), unbound = res(5, 0), none = res(-1, 0);
    // Establishes that the read works under fence 9, so the zero after the fence changes can only
    // come from the change.
    EXPECT_NE(ubo_ptr(ex, 0, &at8), 0u);
    EXPECT_EQ(ubo_ptr(ex, 0, &at12), 0u) << "bytes 12-19 do not fit a 16-byte block";
    EXPECT_EQ(ubo_ptr(ex, 0, &unbound), 0u);
    EXPECT_EQ(ubo_ptr(ex, 0, &none), 0u);
    ex->fence = 10;
    EXPECT_EQ(ubo_ptr(ex, 0, &at8), 0u) << "the list belongs to fence 9";
}

TEST_F(UboPtr, TheSeedKeepsTheLast4096UpdatesInOrder)
{
    const uint64_t A = 0x4000;
    ex->fence = 3;
    // The block is larger than the 4100 * 8 = 32800 bytes the updates span, so its size cannot be
    // what makes the dropped entries read zero.
    ex->ubo[5][0] = {5, 0, A, 0x10000};
    // 4100 updates of 8 bytes at A + 8i: the first four fall out of the list.
    std::vector<std::vector<uint8_t>> own(4100);
    std::vector<const p_update_ub*> l;
    for (int i = 0; i < 4100; i++) {
        own[i].resize(sizeof(p_update_ub) + 8);
        p_update_ub h{A + 8ull * i, 8};
        memcpy(own[i].data(), &h, sizeof h);
        uint64_t v = 0x1000 + i;
        memcpy(own[i].data() + sizeof h, &v, 8);
        l.push_back((const p_update_ub*)own[i].data());
    }
    vk_exec_draw_upd_seed(ex, l.data(), (int)l.size());
    EXPECT_EQ(dtl_upd->n, 4096u);
    // Update i sits at byte 8i, which is handle 2 * i. With 4100 - 4096 = 4 dropped, i = 3 is the
    // last one gone and i = 4 the first one kept.
    GfxShaderRes kept = res(0, 2 * 4), gone = res(0, 2 * 3), last = res(0, 2 * 4099);
    EXPECT_EQ(ubo_ptr(ex, 5, &kept), 0x1004u);
    EXPECT_EQ(ubo_ptr(ex, 5, &gone), 0u);
    EXPECT_EQ(ubo_ptr(ex, 5, &last), 0x1000u + 4099);
}

TEST_F(UboPtr, AnAddressInTheGpuOnlyWindowReadsZero)
{
    ex->fence = 1;
    ex->ubo[1][0] = {1, 0, NVN_GPU_WINDOW_LO + 0x100, 0x100};
    GfxShaderRes r = res(0, 0);
    EXPECT_EQ(ubo_ptr(ex, 1, &r), 0u);
}

// ---- Written-range share -------------------------------------------------------------------

TEST(WShare, OneWorkerOfTheSubmissionOwnsEachExactRange)
{
    // Arms the share for one fence and forgets earlier claims. Afterwards the first caller with a
    // given address and size gets 1 and later ones get 0.
    vk_exec_wshare_set(40);
    EXPECT_EQ(vk_exec_wshare_owner(40, 0x1000, 0x100), 1);
    EXPECT_EQ(vk_exec_wshare_owner(40, 0x1000, 0x100), 0);
    EXPECT_EQ(vk_exec_wshare_owner(40, 0x1000, 0x80), 1) << "another size is another claim";
    EXPECT_EQ(vk_exec_wshare_owner(40, 0x1000, 0x80), 0);
    EXPECT_EQ(vk_exec_wshare_owner(41, 0x1000, 0x100), 1) << "another submission does not share";
    // Asked twice on purpose: a fence that is not armed records no claim, so the repeat gets 1 as
    // well.
    EXPECT_EQ(vk_exec_wshare_owner(41, 0x1000, 0x100), 1);
    EXPECT_EQ(vk_exec_wshare_owner(40, 0x2000, 0), 1) << "size 0";
    EXPECT_EQ(vk_exec_wshare_owner(0, 0x3000, 8), 1) << "fence 0";
    // A new submission starts empty.
    vk_exec_wshare_set(42);
    EXPECT_EQ(vk_exec_wshare_owner(42, 0x1000, 0x100), 1);
    EXPECT_EQ(vk_exec_wshare_owner(40, 0x5000, 0x100), 1);
    EXPECT_EQ(vk_exec_wshare_owner(40, 0x5000, 0x100), 1) << "fence 40 is no longer armed";
}

TEST(WShare, ClaimsSurviveTheTablesGrowth)
{
    vk_exec_wshare_set(7);
    // The first pass must win every range and the second must lose every one. A false match
    // between ranges would show in the first loop, a claim lost while the table grows in the
    // second.
    for (uint64_t i = 0; i < 5000; i++)
        ASSERT_EQ(vk_exec_wshare_owner(7, 0x10000 + 64 * i, 64), 1) << i;
    for (uint64_t i = 0; i < 5000; i++)
        ASSERT_EQ(vk_exec_wshare_owner(7, 0x10000 + 64 * i, 64), 0) << i;
}

TEST(WShare, SwitchedOffEveryClaimIsTheCallers)
{
    // The knob is read once per process: in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if both claims return 1. With sharing on, the second would
    // return 0. The variable has to be set before the first vk_exec_wshare_set of that process.
    EXPECT_EXIT(
        {
            setenv("QELT_REPLAY_PAR_WSHARE", "0", 1);
            vk_exec_wshare_set(5);
            int a = vk_exec_wshare_owner(5, 0x1000, 16);
            int b = vk_exec_wshare_owner(5, 0x1000, 16);
            exit(a == 1 && b == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Pending reports and query slots -----------------------------------------------------------

TEST(Pending, TheNewestUnfinishedReportOfAnAddressDecides)
{
    vk_exec_xfer_shutdown();
    // The second argument is the last finished fence. The result is 0 when nothing is pending, 1
    // when the pending report will write 0, and 2 when its value can't be known yet.
    EXPECT_EQ(vk_exec_pending_state(0x1000, 0), 0);
    vk_exec_pending_add(0x1000, 5, 1);
    EXPECT_EQ(vk_exec_pending_state(0x1000, 4), 2) << "samples passed in flight: unknown";
    EXPECT_EQ(vk_exec_pending_state(0x1000, 5), 0) << "fence 5 done";
    vk_exec_pending_add(0x1000, 6, 0);
    EXPECT_EQ(vk_exec_pending_state(0x1000, 4), 1) << "the newer timestamp report will write 0";
    EXPECT_EQ(vk_exec_pending_state(0x1010, 4), 0);
    // 256 entries later the first ones are gone.
    for (int i = 0; i < 255; i++)
        vk_exec_pending_add(0x9000 + 16 * i, 100, 0);
    // The fence 6 report and the 255 new ones fill the ring exactly, so it is still found; the
    // next add overwrites it.
    EXPECT_EQ(vk_exec_pending_state(0x1000, 4), 1);
    vk_exec_pending_add(0x20000, 100, 0);
    EXPECT_EQ(vk_exec_pending_state(0x1000, 4), 0);
    vk_exec_xfer_shutdown();
}

TEST(OqSlots, TheRingHandsOutEachSlotOnceUntilItIsReleased)
{
    vk_exec_xfer_shutdown();
    std::vector<uint32_t> got;
    for (int i = 0; i < 4096; i++) {
        int s = vk_exec_oq_take();
        ASSERT_EQ(s, i);
        got.push_back((uint32_t)s);
    }
    EXPECT_EQ(vk_exec_oq_take(), -1) << "slot 0 is still busy: the ring is full";
    vk_exec_oq_release(got.data() + 1, 1);
    // Taking looks at the next slot in ring order and never searches for a free one, so one busy
    // slot blocks those behind it even when they are free.
    EXPECT_EQ(vk_exec_oq_take(), -1) << "the next slot is 0, not the released 1";
    vk_exec_oq_release(got.data(), 1);
    EXPECT_EQ(vk_exec_oq_take(), 0);
    EXPECT_EQ(vk_exec_oq_take(), 1);
    EXPECT_EQ(vk_exec_oq_take(), -1);
    vk_exec_xfer_shutdown();
    // Shutdown also rewinds the ring: the next slot in order would have been 2.
    EXPECT_EQ(vk_exec_oq_take(), 0) << "shutdown frees every slot";
    vk_exec_xfer_shutdown();
}

// ---- Warning groups ------------------------------------------------------------------------

TEST(XferWarn, EachGroupLogsItsFirstMessageOnlyAndGroupsAreIndependent)
{
    struct Call {
        int key;
        const char* text;
        bool logged;
    };
    // The order matters, because a group's first call decides whether the later ones stay silent.
    // Nothing earlier in the process may have logged in groups 2, 3 or 6, or the calls expected to
    // log would fail.
    const Call calls[] = {
        {2, "buffer fill at 0x6 of 6 bytes is not 4-byte aligned: skipped", true},
        {2, "conditional render counters at 0x100 are not readable: rendering", false},
        {3, "buffer copy 0x1 -> 0x2 overlaps within one buffer: skipped", true},
        {3, "buffer copy 0x1 -> 0x2 overlaps within one buffer: skipped", false},
        {6, "occlusion query ring full: draws left uncounted", true},
        {8, "out of range", false},
        {-1, "out of range", false},
    };
    for (const Call& c : calls) {
        testing::internal::CaptureStderr();
        xfer_warn_once(c.key, "%s", c.text);
        std::string err = testing::internal::GetCapturedStderr();
        std::string line = std::string("vk: ") + c.text + " (logged once)";
        // A logged line may come with other text around it, but a suppressed call must print
        // nothing at all, which the next check demands.
        EXPECT_EQ(err.find(line) != std::string::npos, c.logged) << c.key << ": " << err;
        if (!c.logged)
            EXPECT_EQ(err, "") << c.key;
    }
}

// ---- Ops that end the run ------------------------------------------------------------------------

TEST(XferFatal, ACounterReportOutsideEveryPoolAndANonTransferOpEndTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each death check runs its call in a child process, so this allocation survives in the parent
    // and is freed at the end.
    VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
    p_report_counter rc{2, 0x123450};
    // This test sets up no pool, so whatever the address, the lookup must fail.
    EXPECT_DEATH(vk_exec_op_xfer(ex, OP_REPORT_COUNTER, &rc), "counter report at 0x123450 is in no memory pool");
    EXPECT_DEATH(vk_exec_op_xfer(ex, OP_DRAW, &rc), "op DRAW is not a transfer");
    free(ex);
}

}  // namespace

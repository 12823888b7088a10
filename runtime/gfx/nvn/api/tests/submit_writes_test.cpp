// What a submission's GPU work writes: the submit-write walker (binds per
// queue, the programs' written slots, direct destinations, the reasons that
// make a list unusable) and the early-read list with its overflow count.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"

namespace {

// Feeds hand-built ops to two recorders of what a submission writes and compares the guest ranges
// they report. In the walk test, program facts are registered under fresh serials, then begin, the
// ops in order and the reason query run on one long-lived walker, whose callback appends to a
// shared vector. The early-range tests instead read the global list nvn_sub_dst and its length
// nvn_sub_ndst, which they must empty themselves, plus a drop counter that keeps growing.
struct Range {
    uint64_t addr, size;
    uint32_t other;
    bool operator==(const Range&) const = default;
};

// Callback handed to nvn_subw_new. The user pointer must be the vector given there, since the cast
// is unchecked; ranges are appended in the order reported, and the comparison depends on that
// order.
void sink(void* u, uint64_t addr, uint64_t size, uint32_t other)
{
    ((std::vector<Range>*)u)->push_back({addr, size, other});
}

// One op fed to the walker: its number and payload bytes.
struct Op {
    uint32_t op;
    std::vector<uint8_t> pl;
};
// Packs a payload struct into raw bytes, the form in which the walker takes it. P has to be
// trivially copyable, and a pointer inside it is copied as a pointer, so its target must outlive
// the walk.
template <class P>
Op op(uint32_t n, const P& p)
{
    const uint8_t* b = (const uint8_t*)&p;
    return {n, std::vector<uint8_t>(b, b + sizeof p)};
}

prog_t g_prog[4];  // serials set per case
// A negative index binds a null program. Otherwise the payload holds the address of the g_prog
// entry, so a serial assigned after the case table is built is still the one the walker finds.
Op program(int i) { return op(OP_BIND_PROGRAM, p_bind_program{i < 0 ? nullptr : &g_prog[i], 0}); }
Op ssbo(int stage, int slot, uint64_t a, uint64_t n) { return op(OP_BIND_SSBO, p_bind_buf{stage, slot, a, n}); }
Op ubo(int stage, int slot, uint64_t a, uint64_t n) { return op(OP_BIND_UBO, p_bind_buf{stage, slot, a, n}); }
Op dispatch() { return op(OP_DISPATCH, p_dispatch{1, 1, 1, 0}); }
Op draw() { return op(OP_DRAW, p_draw{4, 0, 3, 0, 1}); }
Op queue(uint64_t id) { return op(OP_QUEUE, p_queue{id}); }

constexpr uint64_t W63 = 1ull << 63, GPU = NVN_GPU_WINDOW_LO;

// One walk: the facts told about up to four programs, the ops, and the ranges and reason they must
// give. Ranges and a nonzero reason can occur together, as in the size 0 case.
struct Case {
    const char* name;
    // Per program: its stage set (0: the program is not known) and each stage's
    // written-slot word as the shader side tells it (bit 63 clear: not told).
    uint32_t stages[4];
    // Indexed by program, then stage; stage 5 is compute, hence the stage set 0x20. In the cases
    // below bit 2 stands for storage slot 2, bit 19 for uniform slot 3 (16 + 3), and bit 32 for
    // writes to memory tied to no slot.
    uint64_t words[4][8];
    std::vector<Op> ops;
    std::vector<Range> want;
    // 0 when the list is usable. The cases expect 1 when the program's writes cannot be told, 2
    // when a bind is missing from this walk or a fifth queue appears, 3 for a texture-to-buffer
    // copy and 4 for a written slot bound with size 0.
    int reason;
};

TEST(SubmitWalk, RangesAndReasons)
{
    // With an alignment of 256, a bind at 0x10110 of 100 bytes starts at 0x10100 and grows by the
    // 16 bytes skipped, to 116. Shader writes carry 0 in the last field, direct destinations 1.
    // Direct writes of size 0, to address 0 or into the GPU window are dropped without a reason.
    const std::vector<Case> cases = {
        {"a program that writes nothing", {0x20}, {{0, 0, 0, 0, 0, W63}}, {program(0), dispatch()}, {}, 0},
        {"storage slot 2 aligned down",
         {0x20},
         {{0, 0, 0, 0, 0, W63 | 1 << 2}},
         {program(0), ssbo(5, 2, 0x10110, 100), dispatch()},
         {{0x10100, 116, 0}},
         0},
        {"uniform slot of the compute stage",
         {0x20},
         {{0, 0, 0, 0, 0, W63 | 1ull << 19}},
         {program(0), ubo(5, 3, 0x20000, 64), dispatch()},
         {{0x20000, 64, 0}},
         0},
        {"draws skip the compute stage",
         {0x21},
         {{W63, 0, 0, 0, 0, W63 | 1}},
         {program(0), ssbo(5, 0, 0x30000, 64), draw()},
         {},
         0},
        {"slot bound in another submit", {0x20}, {{0, 0, 0, 0, 0, W63 | 1 << 2}}, {program(0), dispatch()}, {}, 2},
        {"no program bound in this walk", {0x20}, {{0, 0, 0, 0, 0, W63}}, {dispatch()}, {}, 2},
        {"null program writes nothing", {0x20}, {{0, 0, 0, 0, 0, W63 | 1}}, {program(-1), dispatch()}, {}, 0},
        {"program not known", {0}, {{}}, {program(0), dispatch()}, {}, 1},
        {"stage not translated yet", {0x20}, {{0, 0, 0, 0, 0, 1}}, {program(0), ssbo(5, 0, 0x1000, 8), dispatch()}, {}, 1},
        {"stage writes untied memory", {0x20}, {{0, 0, 0, 0, 0, W63 | 1ull << 32}}, {program(0), dispatch()}, {}, 1},
        {"size 0 gives reason 4, the other slots still count",
         {0x20},
         {{0, 0, 0, 0, 0, W63 | 0x3}},
         {program(0), ssbo(5, 0, 0x4000, 0), ssbo(5, 1, 0x5000, 256), dispatch()},
         {{0x5000, 256, 0}},
         4},
        {"slot in the GPU window is not reported",
         {0x20},
         {{0, 0, 0, 0, 0, W63 | 1}},
         {program(0), ssbo(5, 0, GPU + 0x100, 64), dispatch()},
         {},
         0},
        {"direct destinations",
         {},
         {},
         {op(OP_COPY_B2B, p_copy_b2b{0x100, 0x6000, 32}), op(OP_COPY_B2B, p_copy_b2b{0x100, GPU, 32}),
          op(OP_CLEAR_BUF, p_clear_buf{0x7000, 0, 0, 0}), op(OP_CLEAR_BUF, p_clear_buf{0x7000, 48, 0, 0}),
          op(OP_REPORT_COUNTER, p_report_counter{2, 0x8000}), op(OP_REPORT_COUNTER, p_report_counter{2, 0})},
         {{0x6000, 32, 1}, {0x7000, 48, 1}, {0x8000, 16, 1}},
         0},
        {"texture-to-buffer copy", {}, {}, {op(OP_COPY_T2B, p_copy_b2t{})}, {}, 3},
        {"binds are kept per queue",
         {0x20, 0x20},
         {{0, 0, 0, 0, 0, W63 | 1}, {0, 0, 0, 0, 0, W63 | 1}},
         {queue(0xA), program(0), ssbo(5, 0, 0x9000, 64), queue(0xB), program(1), ssbo(5, 0, 0xA000, 32),
          queue(0xA), dispatch(), queue(0xB), dispatch()},
         {{0x9000, 64, 0}, {0xA000, 32, 0}},
         0},
        {"a queue without binds of its own",
         {0x20},
         {{0, 0, 0, 0, 0, W63 | 1}},
         {queue(0xA), program(0), ssbo(5, 0, 0x9000, 64), queue(0xB), dispatch()},
         {},
         2},
        {"a fifth queue", {}, {}, {queue(1), queue(2), queue(3), queue(4), queue(5)}, {}, 2},
    };
    // The alignment is process-wide, so the old value is kept and put back at the end. The checks
    // in the loop are EXPECTs, which do not return early, so the restore is reached even when a
    // case fails.
    const uint32_t align = nvn_subw_align;
    gfx_frontend()->storage_align(256);   // as a device reports it
    // Walkers live for the process, as the submit path's own does.
    static std::vector<Range> got;
    // The walker keeps the address of got for as long as it lives, so both are static.
    static NvnSubw* w = nvn_subw_new(sink, &got);
    static uint64_t serial = 0x7000000;
    for (const Case& k : cases) {
        for (int i = 0; i < 4; i++) {
            // All four programs get a new serial in each case, so facts registered by an earlier
            // case cannot answer for this one. A program with an empty stage set stays
            // unregistered under its new serial, which is the "program not known" case.
            g_prog[i].serial = ++serial;
            if (!k.stages[i])
                continue;
            nvn_progw_present(serial, k.stages[i]);
            for (int s = 0; s < 8; s++)
                if (k.words[i][s] & W63)  // a word without bit 63: the stage is not told
                    nvn_progw_stage(serial, s, k.words[i][s] & ~W63);
        }
        got.clear();
        // Starts a walk with no binds remembered. The "slot bound in another submit" case relies
        // on it: an earlier case bound slot 2 on this same walker, yet reason 2 is expected.
        nvn_subw_walk_begin(w);
        for (const Op& o : k.ops)
            nvn_subw_walk_op(w, o.op, o.pl.data());
        EXPECT_EQ(nvn_subw_walk_unknown(w), k.reason) << k.name;
        EXPECT_EQ(got, k.want) << k.name;
    }
    gfx_frontend()->storage_align(align);
}

TEST(EarlyRanges, DestinationsOfTheOpsThatWrite)
{
    struct Case {
        uint32_t op;
        std::vector<uint8_t> pl;
        uint64_t addr, size;
        int kind;  // -1: nothing noted
    };
    // The texture-to-buffer op shares the payload struct of the opposite copy, so src holds the
    // buffer address that is written.
    p_copy_b2t t2b{};
    t2b.src = 0x3000;
    // The last three numbers are multiplied with 16 bytes a texel, and a zero depth counts as one:
    // 8 x 4 x 1 x 16 is 512 bytes. The big variant comes to 32 MiB and is expected capped at 4
    // MiB.
    t2b.r = {0, 0, 0, 8, 4, 0};
    p_copy_b2t t2b_big = t2b;
    t2b_big.r = {0, 0, 0, 1024, 1024, 2};
    p_copy_b2t t2b_wrap = t2b;  // 2^16 x 2^16 x 2^28 x 16 bytes is 2^64: must not wrap to 0
    t2b_wrap.r = {0, 0, 0, 1 << 16, 1 << 16, 1 << 28};
    p_copy_b2t t2b_gpu = t2b;
    t2b_gpu.src = GPU;
    auto bytes = [](const auto& p) {
        const uint8_t* b = (const uint8_t*)&p;
        return std::vector<uint8_t>(b, b + sizeof p);
    };
    // Counter 2 is noted early only when reports are not written at submit, so the expected kind
    // follows the setting in force.
    const int at_submit = nvn_report_at_submit();
    const std::vector<Case> cases = {
        {OP_REPORT_COUNTER, bytes(p_report_counter{1, 0x1000}), 0x1000, 16, 0},
        {OP_REPORT_COUNTER, bytes(p_report_counter{2, 0x1000}), 0x1000, 16, at_submit ? -1 : 0},
        {OP_REPORT_COUNTER, bytes(p_report_counter{1, GPU + 64}), 0, 0, -1},
        {OP_COPY_B2B, bytes(p_copy_b2b{0x10, 0x2000, 40}), 0x2000, 40, 1},
        {OP_COPY_B2B, bytes(p_copy_b2b{0x10, 0x2000, 0}), 0, 0, -1},
        {OP_COPY_T2B, bytes(t2b), 0x3000, 8 * 4 * 16, 2},
        {OP_COPY_T2B, bytes(t2b_big), 0x3000, 4u << 20, 2},
        {OP_COPY_T2B, bytes(t2b_wrap), 0x3000, 4u << 20, 2},
        {OP_COPY_T2B, bytes(t2b_gpu), 0, 0, -1},
        {OP_CLEAR_BUF, bytes(p_clear_buf{0x4000, 12, 0, 0}), 0x4000, 12, 3},
        {OP_CLEAR_BUF, bytes(p_clear_buf{0, 12, 0, 0}), 0, 0, -1},
        {OP_BIND_SSBO, bytes(p_bind_buf{1, 0, 0x5000, 1 << 20}), 0x5000, 65536, 4},
        {OP_UPDATE_UB, bytes(p_update_ub{0x6000, 24}), 0x6000, 24, 5},
        {OP_BARRIER, bytes(p_barrier{1, 0}), 0, 0, -1},
    };
    for (const Case& k : cases) {
        // Emptied before each op, so that entry 0 can only come from the op under test.
        nvn_sub_ndst = 0;
        nvn_sub_early_op(k.op, k.pl.data());
        if (k.kind < 0) {
            EXPECT_EQ(nvn_sub_ndst, 0) << "op " << k.op;
            continue;
        }
        // An ASSERT, because with an empty list entry 0 would be left over from an earlier op.
        ASSERT_EQ(nvn_sub_ndst, 1) << "op " << k.op;
        EXPECT_EQ(nvn_sub_dst[0].addr, k.addr) << "op " << k.op;
        EXPECT_EQ(nvn_sub_dst[0].size, k.size) << "op " << k.op;
        EXPECT_EQ(nvn_sub_dst[0].kind, k.kind) << "op " << k.op;
    }
    nvn_sub_ndst = 0;
}

TEST(EarlyRanges, PastTheListAreCountedAndLoggedOnce)
{
    // The drop count is never reset here, so only differences from this starting value are
    // checked.
    const uint64_t before = nvn_sub_dst_dropped();
    nvn_sub_ndst = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < NVN_SUB_DST + 5; i++) {
        // The starts are 64 bytes apart and each range is 16 long, so no two touch and the address
        // tells which op filled an entry.
        const p_clear_buf p{0x100000 + 64ull * (uint64_t)i, 16, 0, 0};
        nvn_sub_early_op(OP_CLEAR_BUF, &p);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nvn_sub_ndst, NVN_SUB_DST);
    EXPECT_EQ(nvn_sub_dst_dropped() - before, 5u);
    // The list kept the first ranges, in order.
    EXPECT_EQ(nvn_sub_dst[NVN_SUB_DST - 1].addr, 0x100000 + 64ull * (NVN_SUB_DST - 1));
    const std::string line = "a submission writes more than 4096 guest ranges";
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "logged more than once: " << err;
    // A later overflow counts but stays quiet.
    testing::internal::CaptureStderr();
    // The list was not emptied after the loop, so this single op overflows at once and brings the
    // drops from 5 to 6.
    const p_clear_buf p{0x900000, 16, 0, 0};
    nvn_sub_early_op(OP_CLEAR_BUF, &p);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find(line), std::string::npos);
    EXPECT_EQ(nvn_sub_dst_dropped() - before, 6u);
    nvn_sub_ndst = 0;
}

}  // namespace

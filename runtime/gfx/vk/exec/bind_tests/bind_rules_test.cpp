// Resource binding without a device: the NVN stage a binding's stage byte
// names, which guest ranges have CPU bytes (the GPU-only window has none),
// and the limits a pipeline layout can exceed, which end the run naming the
// limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "run.h"

namespace {

// A binding's stage byte names its NVN stage: 0 vertex (0), 4 fragment (1),
// 0x80 + n stage n (task 6, mesh 7), any other value compute (5).
TEST(BindNvnStage, StageBytesNameTheirNvnStage)
{
    struct Case {
        uint8_t stage;
        int nvn;
    } cases[] = {
        {0, 0}, {4, 1}, {1, 5}, {3, 5}, {5, 5}, {0x7f, 5}, {0x80, 0}, {0x86, 6}, {0x87, 7}, {0xff, 127},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bind_nvn_stage(c.stage), c.nvn) << "stage byte " << (int)c.stage;
}

// Each case asks for the CPU pointer of one address and length. Ordinary memory must come back as
// a pointer equal to the guest address itself, and a range with even one byte in the window, or
// one that wraps past 64 bits, as null. The later tests feed hand-built bindings to bind_resources
// and fill_binding, with a zeroed VkExec as the only replay state.
TEST(BindCpuBytes, RangesTouchingTheGpuOnlyWindowHaveNoCpuBytes)
{
    struct Case {
        // The end is exclusive: 0x7fffffff00 + 256 is 0x8000000000, the window's first byte, so
        // 256 bytes still fit below it and 257 do not. The range across the window ends at
        // 0x9000001000, so both its ends lie outside and checking the ends alone would miss it.
        uint64_t addr, n;
        bool cpu;
    } cases[] = {
        {0x7000001000ull, 256, true},          // ordinary guest memory
        {0x7fffffff00ull, 256, true},          // ends right at the window
        {0x7fffffff00ull, 257, false},         // its last byte is the window's first
        {0x8000000000ull, 16, false},          // the window's first byte
        {0x8000012344ull, 64, false},          // inside
        {0x8fffffffc0ull, 64, false},          // ends at the window's end
        {0x9000000000ull, 64, true},           // just above it
        {0x7ffffff000ull, 0x1000000000ull + 0x2000, false},   // across the whole window
        {0xfffffffffffffff0ull, 0x20, false},  // wraps
    };
    for (const Case& c : cases) {
        // Only the pointer's value is compared; the test reads nothing through it.
        const uint8_t* p = bind_cpu_bytes(c.addr, c.n);
        if (c.cpu)
            EXPECT_EQ((uint64_t)(uintptr_t)p, c.addr) << std::hex << c.addr << "+" << c.n;
        else
            EXPECT_EQ(p, nullptr) << std::hex << c.addr << "+" << c.n;
    }
}

// A pipeline of n bindings, each a user bank (kind 0) of count descriptors.
struct Layout {
    // info points into b and each b[i] into res, so neither vector may be resized after
    // construction, and a copied Layout would still point at the original's storage.
    std::vector<GfxShaderRes> res;
    std::vector<VkPipeBinding> b;
    VkPipeInfo info{};
    Layout(uint32_t n, uint16_t count, uint8_t kind = 0)
    {
        res.resize(n);
        b.resize(n);
        for (uint32_t i = 0; i < n; i++) {
            res[i] = GfxShaderRes{};
            res[i].slot = 5;
            res[i].cbuf_slot = -1;
            res[i].samp_slot = -1;
            b[i] = VkPipeBinding{};
            // Numbers start at 1, which is why the unknown kind case expects binding 1 in its
            // message.
            b[i].binding = (uint16_t)(i + 1);
            b[i].stage = 5;
            b[i].kind = kind;
            b[i].type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            b[i].count = count;
            b[i].stages = VK_SHADER_STAGE_COMPUTE_BIT;
            b[i].res = &res[i];
        }
        info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        info.n_bindings = n;
        info.bindings = b.data();
        info.n_sets = 1;
    }
};

TEST(BindLimitsDeathTest, LayoutsBeyondTheReplaysLimitsEndTheRunNamingThem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t n;
        uint16_t count;
        uint8_t kind;
        const char* message;
        VkDescriptorType type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    } cases[] = {
        {129, 1, 0, "vk: 129 descriptor bindings exceed the replay's 128"},
        {1, 1025, 0, "vk: 1025 descriptors exceed the replay's 1024"},
        {2, 1000, 0, "vk: 2000 descriptors exceed the replay's 1024"},
        {1, 1, 5, "vk: binding 1 has an unknown kind 5"},
        // Without a device the zero texel view is null: the descriptor that
        // would hold it ends the run, named.
        {1, 2, 2, "vk: null descriptor: binding 1\\[0\\] set 0 kind 2 type 4 stage 5 slot 5",
         VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER},
    };
    for (const Case& c : cases) {
        Layout l(c.n, c.count, c.kind);
        for (VkPipeBinding& b : l.b)
            b.type = c.type;
        EXPECT_DEATH(
            {
                VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
                bind_resources(ex, &l.info);
            },
            c.message);
    }
}

TEST(BindTexelBuffers, AreBoundToTheZeroViewAndSaySoOnce)
{
    GfxShaderRes r{};
    r.slot = 2;
    r.type = 2;   // texel buffer
    r.cbuf_slot = -1;
    r.samp_slot = -1;
    VkPipeBinding b{};
    b.binding = 6;
    b.stage = 4;
    b.kind = 2;
    b.type = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    b.count = 3;
    b.res = &r;
    // Shares r and the count of 3 with b, so the two calls cover six descriptors.
    VkPipeBinding img = b;
    img.kind = 3;
    img.type = VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
    ex->tex[1][2] = 0x1234;
    VkDescSlot d[8];
    VkBufferView bv[8];
    // A non-zero fill shows which elements the calls wrote.
    memset(bv, 0x5a, sizeof bv);
    std::string log = capture_stderr([&] {
        // Writes are on here, starting at 2, so bv[2] to bv[4] are filled; the next call has them
        // off and must leave bv[5] alone.
        EXPECT_EQ(fill_binding(ex, &b, d, 2, 0, nullptr, nullptr, 1, bv), 2);
        EXPECT_EQ(fill_binding(ex, &img, d + 3, 5, 0, nullptr, nullptr, 0, bv), 2);
    });
    EXPECT_EQ(count_in(log, "texel buffers are not replayed"), 1) << log;
    EXPECT_EQ(count_in(log, "(logged once)"), 1) << log;
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(d[i].view, vk_exec_zero_view()) << i;
        EXPECT_EQ(d[i].w[1], 0u) << "the slot's other words are zero, so equal descriptors compare equal";
    }
    for (int i = 2; i < 5; i++)
        EXPECT_EQ(bv[i], vk_exec_zero_view()) << "the write's view array, descriptor " << i;
    VkBufferView untouched;
    memset(&untouched, 0x5a, sizeof untouched);
    EXPECT_EQ(bv[5], untouched) << "views go to the write array only when writes are made";
    free(ex);
}

}   // namespace

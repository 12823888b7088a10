// The pipeline state: its initial bytes, the conversions of NVN values to
// Vulkan values, the vertex-format table and the vertex input built from a
// state and its vertex shader.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_to_string.hpp>

#include "pipe_tests/pipe_fixture.h"
#include "run.h"

namespace {

// The state's bytes as the defaults must leave them, written field by field
// from the NVN meanings (little-endian).
std::vector<uint8_t> default_bytes()
{
    // Whatever no line below sets must be zero in a default state, unused bits and gaps included.
    std::vector<uint8_t> b(360, 0);
    // Writes the low n bytes of v from offset off, lowest byte first, so the expected image does
    // not depend on the byte order of the machine that builds it. 0x8300 in 4 bytes becomes 00 83
    // 00 00.
    auto put = [&](size_t off, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b[off + i] = (uint8_t)(v >> (8 * i));
    };
    b[52] = 1;  // samples
    b[53] = 4;  // triangle list
    // One 8-byte word per target from offset 64. The low three bits hold the target's own index,
    // the four factors start at bits 3, 10, 17 and 24, and the two equations at bits 31 and 34,
    // which adds up to 0x481040410 + i.
    for (int i = 0; i < 8; i++) {
        // target i; one, zero, one, zero; add, add
        uint64_t w = (uint64_t)i | 2ull << 3 | 1ull << 10 | 2ull << 17 | 1ull << 24 | 1ull << 31 | 1ull << 34;
        put(64 + 8 * i, w, 8);
    }
    // 3 << 8 is 0x300 and 8 << 12 is 0x8000: together the 0x8300 that the defaults test also reads
    // through s->color.
    put(128, 3u << 8 | 8u << 12, 4);   // no blending, logic op COPY, alpha test ALWAYS
    put(132, 0xFFFFFFFFu, 4);          // every channel written
    b[136] = 1;                        // multisampling enabled
    put(148, 1u << 2 | 2u << 3, 4);    // no culling, counter-clockwise front, fill
    // depth write, LESS, stencil ALWAYS both faces, KEEP for all six operations
    uint64_t ds = 1ull << 1 | 2ull << 2 | 8ull << 7 | 8ull << 11;
    // Six 4-bit operation fields from bit 15 up, each set to 1. They contribute 0x888888000 to the
    // 0x440A of the depth and compare bits, which makes the 0x88888C40A expected of s->ds.
    for (int k = 0; k < 6; k++)
        ds |= 1ull << (15 + 4 * k);
    put(152, ds, 8);
    return b;
}

TEST(PipeStateDefaults, EveryByteAsTheNvnDefaultsSay)
{
    // Raw memory with the state's alignment lets the test choose what was there before and look at
    // every byte afterwards, including bytes that belong to no field.
    alignas(VkPipeState) uint8_t mem[sizeof(VkPipeState)];
    memset(mem, 0xA5, sizeof mem);   // whatever the memory held before
    VkPipeState* s = reinterpret_cast<VkPipeState*>(mem);
    vk_pipe_state_defaults(s);
    std::vector<uint8_t> want = default_bytes();
    // want is indexed up to sizeof(VkPipeState), so a state that grows needs the 360 bytes of
    // default_bytes to grow with it.
    for (size_t i = 0; i < sizeof mem; i++)
        EXPECT_EQ(mem[i], want[i]) << "byte " << i;
    // The loop has already compared these two bytes. Checking them again by themselves gives a
    // failure its reason: stray bytes here would make equal states hash differently.
    EXPECT_EQ(mem[146] | mem[147], 0) << "the gap between ms and poly is part of every hash";
    // The same defaults read through the fields, which ties the hand-written offsets to the
    // struct's layout. Target 3 should hold 0x481040413.
    EXPECT_EQ(s->blend[3], 0x481040410ull + 3);
    EXPECT_EQ(s->color, 0x8300u);
    EXPECT_EQ(s->ds, 0x88888C40Aull);
}

TEST(PipeStateDefaults, EqualStatesAreEqualBytes)
{
    // Two states from different garbage, changed the same way in another
    // order, and a copy of one into a third: byte-equal, so they hash alike.
    alignas(VkPipeState) uint8_t m1[sizeof(VkPipeState)], m2[sizeof(VkPipeState)], m3[sizeof(VkPipeState)];
    // Each buffer gets its own fill value, so a byte that the defaults leave unwritten shows up as
    // a difference between the buffers.
    memset(m1, 0x11, sizeof m1);
    memset(m2, 0xEE, sizeof m2);
    memset(m3, 0x77, sizeof m3);
    VkPipeState* a = reinterpret_cast<VkPipeState*>(m1);
    VkPipeState* b = reinterpret_cast<VkPipeState*>(m2);
    vk_pipe_state_defaults(a);
    vk_pipe_state_defaults(b);
    a->ms.a2c = 1;
    a->poly = 0x16;
    a->color_fmt[0] = 37;
    b->color_fmt[0] = 37;
    b->poly = 0x16;
    b->ms.a2c = 1;
    // The third state is filled by plain assignment without a call for the defaults, so the copy
    // has to bring the gap bytes along as well for the memcmp below to succeed.
    VkPipeState* c = reinterpret_cast<VkPipeState*>(m3);
    *c = *a;
    EXPECT_EQ(memcmp(m1, m2, sizeof m1), 0);
    EXPECT_EQ(memcmp(m1, m3, sizeof m1), 0);
    EXPECT_EQ(key_hash(a, sizeof *a), key_hash(b, sizeof *b));
}

TEST(PipeConversions, PrimitivesToTopologies)
{
    // NVN primitive -> Vulkan topology and the class baked into pipelines.
    const int topo[15] = {0, 1, 2, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8, 9, 10};
    // Class 0 is points, 1 lines, 2 triangles and 3 patches. Primitive 11 becomes topology 7, a
    // line strip with adjacency, and falls in class 1, which class_topology represents by topology
    // 1, the plain line list.
    const int cls[15] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 3};
    const int class_topo[4] = {0, 1, 3, 10};
    for (int p = 0; p < 15; p++) {
        EXPECT_EQ((int)vk_pipeline_topology(p), topo[p]) << p;
        EXPECT_EQ(topo_class(p), cls[p]) << p;
    }
    // Values outside 0 to 14, negative ones too, fall back to triangle list and the triangle class
    // instead of indexing past a table.
    for (int p : {15, 16, 255, -1}) {
        EXPECT_EQ(vk_pipeline_topology(p), VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST) << p;
        EXPECT_EQ(topo_class(p), 2) << p;
    }
    for (int c = 0; c < 4; c++)
        EXPECT_EQ((int)class_topology(c), class_topo[c]);
    EXPECT_EQ(vk_pipeline_topology(2), VK_PRIMITIVE_TOPOLOGY_LINE_STRIP);
    EXPECT_EQ(vk_pipeline_topology(14), VK_PRIMITIVE_TOPOLOGY_PATCH_LIST);
}

TEST(PipeConversions, BlendFactorsAndTheOneTimeLogOfUnknownOnes)
{
    // The 19 values with a Vulkan counterpart. The numbers have holes, 12 to 15 and 20 to 96 among
    // them, and each hole must convert to ONE.
    std::map<unsigned, VkBlendFactor> known = {
        {1, VK_BLEND_FACTOR_ZERO},
        {2, VK_BLEND_FACTOR_ONE},
        {3, VK_BLEND_FACTOR_SRC_COLOR},
        {4, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
        {5, VK_BLEND_FACTOR_SRC_ALPHA},
        {6, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {7, VK_BLEND_FACTOR_DST_ALPHA},
        {8, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
        {9, VK_BLEND_FACTOR_DST_COLOR},
        {10, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR},
        {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
        {16, VK_BLEND_FACTOR_SRC1_COLOR},
        {17, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR},
        {18, VK_BLEND_FACTOR_SRC1_ALPHA},
        {19, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA},
        {97, VK_BLEND_FACTOR_CONSTANT_COLOR},
        {98, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
        {99, VK_BLEND_FACTOR_CONSTANT_ALPHA},
        {100, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
    };
    std::string err;
    // The conversions run in a child process so that the log line, which is printed once per
    // process, is still unspent when the child starts and its stderr can be counted.
    int code = run_child(
        [&] {
            int bad = 0;
            // The factor fields of a blend word lie seven bits apart, so 0 to 127 is every value
            // such a field can hold.
            for (unsigned f = 0; f < 128; f++) {
                auto it = known.find(f);
                if (blend_factor(f) != (it == known.end() ? VK_BLEND_FACTOR_ONE : it->second))
                    bad++;
            }
            return bad;
        },
        &err);
    EXPECT_EQ(code, 0) << "factors converted wrongly";
    // The loop starts at 0, itself an unknown factor, so the single line must name 0. The other
    // 108 unknown factors convert silently.
    EXPECT_EQ(count_in(err, "vk_pipeline: unknown NVN blend factor 0, using ONE"), 1) << err;
    EXPECT_EQ(count_in(err, "unknown NVN blend factor"), 1) << "once per run: " << err;
}

TEST(PipeConversions, EquationsComparesStencilOpsAndPolygonModes)
{
    const VkBlendOp ops[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_MIN,
                             VK_BLEND_OP_MAX};
    // Equations count from 1, hence ops[e - 1]; 0, 6 and 7 have no counterpart and give ADD.
    for (unsigned e = 0; e < 8; e++)
        EXPECT_EQ(blend_op(e), e >= 1 && e <= 5 ? ops[e - 1] : VK_BLEND_OP_ADD) << e;
    const VkCompareOp cmp[] = {VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_LESS,      VK_COMPARE_OP_EQUAL,
                               VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_GREATER, VK_COMPARE_OP_NOT_EQUAL,
                               VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
    const VkStencilOp st[] = {VK_STENCIL_OP_KEEP,      VK_STENCIL_OP_ZERO,   VK_STENCIL_OP_REPLACE,
                              VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                              VK_STENCIL_OP_INVERT,    VK_STENCIL_OP_INCREMENT_AND_WRAP,
                              VK_STENCIL_OP_DECREMENT_AND_WRAP};
    // Compare and stencil values are 4-bit fields that also count from 1. 0 and 9 to 15 fall back
    // to the neutral choice of each table, ALWAYS for a compare and KEEP for a stencil operation.
    for (unsigned v = 0; v < 16; v++) {
        EXPECT_EQ(compare_op(v), v >= 1 && v <= 8 ? cmp[v - 1] : VK_COMPARE_OP_ALWAYS) << v;
        EXPECT_EQ(stencil_op(v), v >= 1 && v <= 8 ? st[v - 1] : VK_STENCIL_OP_KEEP) << v;
    }
    // polygon_mode reads the global feature flag, so the globals are saved here and put back at
    // the end for the tests that follow. The checks in between are EXPECTs, which do not leave the
    // test early on a failure.
    PipeGlobals saved = g_pipe;
    const VkPolygonMode modes[4] = {VK_POLYGON_MODE_POINT, VK_POLYGON_MODE_LINE, VK_POLYGON_MODE_FILL,
                                    VK_POLYGON_MODE_FILL};
    // With the feature off, point and line must turn into FILL, since Vulkan allows those modes
    // only when fillModeNonSolid is enabled. Mode 3 is FILL either way.
    for (int feature = 0; feature < 2; feature++) {
        g_pipe.f_fill_non_solid = feature;
        for (unsigned m = 0; m < 4; m++)
            EXPECT_EQ(polygon_mode(m), feature ? modes[m] : VK_POLYGON_MODE_FILL) << m;
    }
    g_pipe = saved;
}

// ---- vertex formats ---------------------------------------------------------------------

std::string squash(const std::string& s)
{
    // Reduces both spellings of a format to one: R8G8B8A8_UNORM from the table and R8G8B8A8Unorm
    // from vk::to_string meet at r8g8b8a8unorm.
    std::string o;
    for (char c : s)
        if (c != '_')
            o += (char)tolower((unsigned char)c);
    return o;
}
// Looks a format up by its squashed name. The map is built on the first call from the contiguous
// core formats, 0 up to the last ASTC one, so extension formats cannot be found. An unknown name
// fails the running test and yields VK_FORMAT_UNDEFINED.
VkFormat fmt(const std::string& name)
{
    static std::map<std::string, VkFormat> m;
    if (m.empty())
        for (int f = 0; f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; f++)
            m[squash(vk::to_string((vk::Format)f))] = (VkFormat)f;
    auto it = m.find(squash(name));
    EXPECT_NE(it, m.end()) << name;
    return it == m.end() ? VK_FORMAT_UNDEFINED : it->second;
}

// NVN vertex format, Vulkan name, class (0 float, 1 signed, 2 unsigned).
const char* kVertexRows =
    "1 R8_UNORM 0, 2 R8_SNORM 0, 3 R8_UINT 2, 4 R8_SINT 1, 5 R16_SFLOAT 0, 6 R16_UNORM 0, 7 R16_SNORM 0, "
    "8 R16_UINT 2, 9 R16_SINT 1, 10 R32_SFLOAT 0, 11 R32_UINT 2, 12 R32_SINT 1, 13 R8G8_UNORM 0, 14 R8G8_SNORM 0, "
    "15 R8G8_UINT 2, 16 R8G8_SINT 1, 17 R16G16_SFLOAT 0, 18 R16G16_UNORM 0, 19 R16G16_SNORM 0, 20 R16G16_UINT 2, "
    "21 R16G16_SINT 1, 22 R32G32_SFLOAT 0, 23 R32G32_UINT 2, 24 R32G32_SINT 1, 25 R8G8B8_UNORM 0, "
    "26 R8G8B8_SNORM 0, 27 R8G8B8_UINT 2, 28 R8G8B8_SINT 1, 29 R16G16B16_SFLOAT 0, 30 R16G16B16_UNORM 0, "
    "31 R16G16B16_SNORM 0, 32 R16G16B16_UINT 2, 33 R16G16B16_SINT 1, 34 R32G32B32_SFLOAT 0, 35 R32G32B32_UINT 2, "
    "36 R32G32B32_SINT 1, 37 R8G8B8A8_UNORM 0, 38 R8G8B8A8_SNORM 0, 39 R8G8B8A8_UINT 2, 40 R8G8B8A8_SINT 1, "
    "41 R16G16B16A16_SFLOAT 0, 42 R16G16B16A16_UNORM 0, 43 R16G16B16A16_SNORM 0, 44 R16G16B16A16_UINT 2, "
    "45 R16G16B16A16_SINT 1, 46 R32G32B32A32_SFLOAT 0, 47 R32G32B32A32_UINT 2, 48 R32G32B32A32_SINT 1, "
    "61 A2B10G10R10_UNORM_PACK32 0, 62 A2B10G10R10_UINT_PACK32 2, 63 B10G11R11_UFLOAT_PACK32 0, "
    "81 R8_USCALED 0, 82 R8_SSCALED 0, 83 R16_USCALED 0, 84 R16_SSCALED 0, 85 R32_UINT 2, 86 R32_SINT 1, "
    "87 R8G8_USCALED 0, 88 R8G8_SSCALED 0, 89 R16G16_USCALED 0, 90 R16G16_SSCALED 0, 91 R32G32_UINT 2, "
    "92 R32G32_SINT 1, 93 R8G8B8_USCALED 0, 94 R8G8B8_SSCALED 0, 95 R16G16B16_USCALED 0, "
    "96 R16G16B16_SSCALED 0, 97 R32G32B32_UINT 2, 98 R32G32B32_SINT 1, 99 R8G8B8A8_USCALED 0, "
    "100 R8G8B8A8_SSCALED 0, 101 R16G16B16A16_USCALED 0, 102 R16G16B16A16_SSCALED 0, 103 R32G32B32A32_UINT 2, "
    "104 R32G32B32A32_SINT 1, 105 A2B10G10R10_SNORM_PACK32 0, 106 A2B10G10R10_SINT_PACK32 1, "
    "107 A2B10G10R10_USCALED_PACK32 0, 108 A2B10G10R10_SSCALED_PACK32 0, 154 B8G8R8A8_UNORM 0";

// Splits kVertexRows at its commas and reads number, name and class from each piece. A piece that
// does not parse is dropped and a repeated number overwrites the earlier row; both leave the map
// smaller, which the row count in EveryRowWithoutADevice detects.
std::map<int, std::pair<VkFormat, int>> vertex_rows()
{
    std::map<int, std::pair<VkFormat, int>> m;
    std::string s = kVertexRows;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find(',', p);
        // The last row has no comma after it and runs to the end of the string.
        if (e == std::string::npos)
            e = s.size();
        // The 63 in the scan format leaves room for the terminating zero; the two numbers must
        // change together.
        char name[64];
        int n, t;
        if (sscanf(s.c_str() + p, "%d %63s %d", &n, name, &t) == 3)
            m[n] = {fmt(name), t};
        p = e + 1;
    }
    return m;
}

TEST(VertexFormats, EveryRowWithoutADevice)
{
    // Neither a device nor a substitute for its format features may be present, because either
    // could change the answers and this test is about the bare table.
    ASSERT_EQ(vk_ctx(), nullptr);
    ASSERT_EQ(format_features_seam, nullptr);
    auto rows = vertex_rows();
    // 48 rows for 1 to 48, 3 for 61 to 63, 24 for 81 to 104, 4 for 105 to 108, and 154.
    ASSERT_EQ(rows.size(), 48u + 3 + 24 + 4 + 1);
    // In a child: the one-time log lines of this process stay unspent.
    std::string err;
    int bad = run_child(
        [&] {
            int n_bad = 0;
            // The range runs past both ends of the table and through its holes, where
            // VK_FORMAT_UNDEFINED and class 0 are expected.
            for (int n = -1; n <= 160; n++) {
                auto it = rows.find(n);
                // 99 is no class, so a call that returns without writing the type is noticed, for
                // unknown formats too.
                int type = 99;
                VkFormat f = vk_vertex_format(n, &type);
                VkFormat want = it == rows.end() ? VK_FORMAT_UNDEFINED : it->second.first;
                int want_type = it == rows.end() ? 0 : it->second.second;
                if (f != want || type != want_type) {
                    fprintf(stderr, "NVN %d: %d class %d, want %d class %d\n", n, f, type, want, want_type);
                    n_bad++;
                }
            }
            // A caller that does not need the class may pass null; a wrong format here adds one to
            // the count.
            return n_bad + (vk_vertex_format(37, nullptr) != VK_FORMAT_R8G8B8A8_UNORM);
        },
        &err);
    EXPECT_EQ(bad, 0) << err;
}

struct VertexFormatsOnADevice : PipeFixture {};

TEST_F(VertexFormatsOnADevice, WidenedUnsupportedAndIntegerLogsOncePerRun)
{
    constexpr VkFormatFeatureFlags VB = VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT;
    // Each entry overrides the features reported for one format. Index 0 is the set that decides
    // whether vertices can be read from it, as the last entry, made for index 1, confirms.
    fake_features()[{VK_FORMAT_R8G8B8_UNORM, 0}] = 0;           // widened to R8G8B8A8_UNORM
    // Every feature except the vertex-buffer one: a format that is good for everything else must
    // still be widened.
    fake_features()[{VK_FORMAT_R16G16B16_SFLOAT, 0}] = ~VB;     // widened to R16G16B16A16_SFLOAT
    fake_features()[{VK_FORMAT_R8G8B8_SSCALED, 0}] = 0;         // widened to R8G8B8A8_SSCALED
    fake_features()[{VK_FORMAT_R32G32B32_SFLOAT, 0}] = 0;       // 3 components, but no wide form
    fake_features()[{VK_FORMAT_R16G16B16_UINT, 0}] = 0;
    fake_features()[{VK_FORMAT_R16G16B16A16_UINT, 0}] = 0;      // no wide form either
    fake_features()[{VK_FORMAT_R8G8B8A8_UNORM, 1}] = 0;         // optimal features do not count
    // The order matters, because each log line names the first format that triggers it: 25 (0x19)
    // for widening, 34 (0x22) for no usable format, 85 (0x55) for integer reads. 32 keeps its
    // class 2 even though its format comes back undefined.
    struct Case {
        int n;
        VkFormat want;
        int type;
    } cases[] = {
        {37, VK_FORMAT_R8G8B8A8_UNORM, 0},       {25, VK_FORMAT_R8G8B8A8_UNORM, 0},
        {29, VK_FORMAT_R16G16B16A16_SFLOAT, 0},  {94, VK_FORMAT_R8G8B8A8_SSCALED, 0},
        {34, VK_FORMAT_UNDEFINED, 0},
        {32, VK_FORMAT_UNDEFINED, 2},             {85, VK_FORMAT_R32_UINT, 2},
        {86, VK_FORMAT_R32_SINT, 1},              {81, VK_FORMAT_R8_USCALED, 0},
    };
    std::string err;
    int code = run_child(
        [&] {
            int bad = 0;
            // The second round repeats every lookup: the results must stay the same and no log
            // line may appear again.
            for (int round = 0; round < 2; round++)
                for (const Case& c : cases) {
                    int type = -1;
                    if (vk_vertex_format(c.n, &type) != c.want || type != c.type)
                        bad++;
                }
            return bad;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    char wide[128], none[128];
    // Three of the cases are widened, 25, 29 and 94, but the one line allowed has to name the
    // first.
    snprintf(wide, sizeof wide, "vk_pipeline: vertex format %d unsupported, read as 4 components (first: NVN 0x19)",
             (int)VK_FORMAT_R8G8B8_UNORM);
    snprintf(none, sizeof none, "vk_pipeline: vertex format %d (NVN 0x22) unsupported", (int)VK_FORMAT_R32G32B32_SFLOAT);
    EXPECT_EQ(count_in(err, wide), 1) << err;
    EXPECT_EQ(count_in(err, "read as 4 components"), 1) << err;
    EXPECT_EQ(count_in(err, none), 1) << err;
    // The closing bracket sets this message apart from the widening one, where the format number
    // stands directly before "unsupported". NVN 32 fails after 34 and must add no second line.
    EXPECT_EQ(count_in(err, ") unsupported"), 1) << err;
    EXPECT_EQ(count_in(err, "vk_pipeline: 32-bit *_UI2F/*_I2F vertex formats are read as integers (first: 0x55)"), 1)
        << err;
    EXPECT_EQ(count_in(err, "UI2F"), 1) << "USCALED 81 is no integer-converted format: " << err;
}

// ---- vertex input -------------------------------------------------------------------------

struct VertexInput : PipeFixture {};

TEST_F(VertexInput, LocationsFromStreamsOrTheFallbackBinding)
{
    FakeShader vs;
    // Locations 0, 1, 2, 3, 5 and 20. The last lies beyond the 16 attribute words, so it can only
    // come from the fallback. Types 1 and 2 ask for signed and unsigned integers; location 3 keeps
    // its type unset and gets floats.
    vs.in_mask = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 5 | 1u << 20;
    vs.in[1].type = 2;
    vs.in[2].type = 1;
    vs.in[20].type = 1;
    VkPipeState s = state_with(&vs);
    // Location 4 keeps this valid word but is missing from in_mask, so neither an attribute for it
    // nor a binding for its stream 0 may appear.
    for (int i = 0; i < 16; i++)
        s.vattr[i] = vattr(46, 4 * i, 0);   // every word valid
    s.vattr[0] = vattr(37, 12, 5);
    s.vattr[1] = vattr(37, 0, 5) | 1u << 31;   // bit 31: treated as no format
    s.vattr[2] = 0;                            // no format
    s.vattr[3] = vattr(49, 0, 3);              // no vertex row
    // 0x7FFFF is 19 bits all set; it must arrive whole, without touching the neighbouring fields.
    s.vattr[5] = vattr(11, 0x7FFFF, 3);        // the widest offset
    s.vstream[3] = {40, 0};
    s.vstream[5] = {24, 0};
    s.vstream[0] = {64, 0};   // not read: no binding
    VtxInput v;
    // Garbage beforehand, so that null pNext pointers and the zeroed tail checked below are known
    // to be written by vertex_input.
    memset(&v, 0xCD, sizeof v);
    vertex_input(&s, &v);
    struct A {
        uint32_t loc, binding;
        VkFormat f;
        uint32_t off;
    } want[] = {
        {0, 5, VK_FORMAT_R8G8B8A8_UNORM, 12}, {1, 16, VK_FORMAT_R32_UINT, 0}, {2, 16, VK_FORMAT_R32_SINT, 0},
        {3, 16, VK_FORMAT_R32_SFLOAT, 0},     {5, 3, VK_FORMAT_R32_UINT, 0x7FFFF},
        {20, 16, VK_FORMAT_R32_SINT, 0},
    };
    // An assertion, because the loop indexes want, which has six entries, by this count.
    ASSERT_EQ(v.n_attr, 6u);
    for (uint32_t i = 0; i < v.n_attr; i++) {
        EXPECT_EQ(v.a[i].sType, VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT);
        EXPECT_EQ(v.a[i].pNext, nullptr);
        EXPECT_EQ(v.a[i].location, want[i].loc) << i;
        EXPECT_EQ(v.a[i].binding, want[i].binding) << "location " << want[i].loc;
        EXPECT_EQ(v.a[i].format, want[i].f) << "location " << want[i].loc;
        EXPECT_EQ(v.a[i].offset, want[i].off) << "location " << want[i].loc;
    }
    // Used streams ascending, then the fallback binding.
    ASSERT_EQ(v.n_bind, 3u);
    // Binding 16 is one past the 16 streams. Its stride of 0 makes every vertex read the same
    // bytes, so an attribute without a stream of its own gets one constant value.
    uint32_t bind[3] = {3, 5, 16}, stride[3] = {40, 24, 0};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(v.b[i].sType, VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT);
        EXPECT_EQ(v.b[i].binding, bind[i]);
        EXPECT_EQ(v.b[i].stride, stride[i]);
        EXPECT_EQ(v.b[i].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
        // Without instancing the divisor is still 1: Vulkan accepts another value only together
        // with the instance rate.
        EXPECT_EQ(v.b[i].divisor, 1u);
    }
    // Entry 6 is the first one after the six in use.
    uint8_t zero[sizeof v.a[0]] = {};
    EXPECT_EQ(memcmp(&v.a[6], zero, sizeof zero), 0) << "the rest is zeroed";
}

TEST_F(VertexInput, InstanceStreamsAndTheOneTimeDivisorLog)
{
    FakeShader vs;
    vs.in_mask = 0x7;
    VkPipeState s = state_with(&vs);
    // One stream per location with divisors 0, 1 and 3: per vertex, per instance, and a step that
    // is reduced to 1.
    s.vattr[0] = vattr(46, 0, 0);
    s.vattr[1] = vattr(46, 0, 1);
    s.vattr[2] = vattr(46, 16, 2);
    s.vstream[0] = {16, 0};
    s.vstream[1] = {16, 1};
    s.vstream[2] = {32, 3};
    std::string err;
    int code = run_child(
        [&] {
            // Both calls meet the divisor of 3, so the second would print again if the line were
            // not limited to one per run. The return value folds all rate and divisor checks into
            // 0 for success.
            VtxInput v;
            vertex_input(&s, &v);
            vertex_input(&s, &v);
            return v.n_bind == 3 && v.b[0].inputRate == VK_VERTEX_INPUT_RATE_VERTEX &&
                           v.b[1].inputRate == VK_VERTEX_INPUT_RATE_INSTANCE &&
                           v.b[2].inputRate == VK_VERTEX_INPUT_RATE_INSTANCE && v.b[1].divisor == 1 &&
                           v.b[2].divisor == 1
                       ? 0
                       : 1;
        },
        &err);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(count_in(err, "vk_pipeline: instance divisor 3 treated as 1 (no VK_EXT_vertex_attribute_divisor)"), 1)
        << err;
    EXPECT_EQ(count_in(err, "instance divisor"), 1) << err;
}

TEST_F(VertexInput, MeshOutputVertexShaderReadsSeventeenVec4s)
{
    FakeShader vs;
    // With mesh_cs set the layout is fixed: 17 vec4 attributes on binding 0. The mask above and
    // the attribute word below, which names stream 4, are there to show that neither has a say.
    vs.mesh_cs = 1;
    vs.in_mask = 1;   // not consulted
    for (uint32_t stride : {0u, 100u}) {
        VkPipeState s = state_with(&vs);
        s.vstream[0].stride = stride;
        s.vattr[0] = vattr(37, 8, 4);
        VtxInput v;
        vertex_input(&s, &v);
        // A stride of 0 means tightly packed: 17 times 16 bytes is 272.
        uint32_t eff = stride ? stride : 272;
        ASSERT_EQ(v.n_attr, 17u);
        for (uint32_t loc = 0; loc < 17; loc++) {
            EXPECT_EQ(v.a[loc].location, loc);
            EXPECT_EQ(v.a[loc].binding, 0u);
            EXPECT_EQ(v.a[loc].format, VK_FORMAT_R32G32B32A32_SFLOAT);
            // An attribute that would start at or beyond the stride reads from offset 0. With
            // stride 100, location 6 stays at 96 while location 7, at 112, goes to 0; with 272 all
            // 17 keep their offsets.
            EXPECT_EQ(v.a[loc].offset, 16 * loc < eff ? 16 * loc : 0u) << "stride " << stride << " location " << loc;
        }
        ASSERT_EQ(v.n_bind, 1u);
        EXPECT_EQ(v.b[0].binding, 0u);
        EXPECT_EQ(v.b[0].stride, eff);
        EXPECT_EQ(v.b[0].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
        EXPECT_EQ(v.b[0].divisor, 1u);
    }
}

TEST_F(VertexInput, NoVertexShaderReadsNothing)
{
    // The attribute word is valid, yet without a shader there is nothing to feed: no attributes,
    // and no fallback binding either.
    VkPipeState s = state_with(nullptr);
    s.vattr[0] = vattr(46, 0, 0);
    VtxInput v;
    vertex_input(&s, &v);
    EXPECT_EQ(v.n_attr, 0u);
    EXPECT_EQ(v.n_bind, 0u);
}

}  // namespace

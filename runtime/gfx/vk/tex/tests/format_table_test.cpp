// The NVN format table over made-up devices: every row's Vulkan format by
// its Vulkan header name, the rows with flags, remaps and notes, the depth and
// stencil aspects, the packed formats' stand-ins when a device lacks the
// exact format, the three ways of ASTC, the sRGB twins and integer classes,
// and the view-format rule of listed images.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <vulkan/vulkan.hpp>
#include <vulkan/vulkan_to_string.hpp>

#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

// A Vulkan format by its name without the VK_FORMAT_ prefix, through the
// Vulkan C++ headers' own names ("A4B4G4R4_UNORM_PACK16" = "A4B4G4R4UnormPack16").
std::string squash(const std::string& s)
{
    // Dropping underscores and case makes both spellings meet: "R8G8B8A8_UNORM" and
    // "R8G8B8A8Unorm" both become "r8g8b8a8unorm". The cast to unsigned char is needed because
    // tolower is undefined for negative char values.
    std::string o;
    for (char c : s)
        if (c != '_')
            o += (char)tolower((unsigned char)c);
    return o;
}
// The core formats are numbered without gaps from VK_FORMAT_UNDEFINED (0) to the last ASTC block
// format. The two 4-bit formats come from an extension with numbers far above that range, so they
// are added by hand. A format missing here is unknown to fmt and left out of the sweeps over all
// formats.
std::vector<VkFormat> all_formats()
{
    std::vector<VkFormat> v;
    for (int f = 0; f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK; f++)
        v.push_back((VkFormat)f);
    v.push_back(VK_FORMAT_A4R4G4B4_UNORM_PACK16);
    v.push_back(VK_FORMAT_A4B4G4R4_UNORM_PACK16);
    return v;
}
VkFormat fmt(const std::string& name)
{
    // Built at the first call and kept, since the tables below look up well over a hundred names.
    static std::map<std::string, VkFormat> m;
    if (m.empty())
        for (VkFormat f : all_formats())
            m[squash(vk::to_string((vk::Format)f))] = f;
    auto it = m.find(squash(name));
    // An unknown name fails the test without stopping it, and the caller gets VK_FORMAT_UNDEFINED.
    // The check on the next line keeps end() from being dereferenced.
    EXPECT_NE(it, m.end()) << name;
    return it == m.end() ? VK_FORMAT_UNDEFINED : it->second;
}

// The Vulkan format of every NVN format that has a plain row.
const char* kRows =
    "1 R8_UNORM; 2 R8_SNORM; 3 R8_UINT; 4 R8_SINT; 5 R16_SFLOAT; 6 R16_UNORM; 7 R16_SNORM; 8 R16_UINT; 9 R16_SINT; "
    "10 R32_SFLOAT; 11 R32_UINT; 12 R32_SINT; 13 R8G8_UNORM; 14 R8G8_SNORM; 15 R8G8_UINT; 16 R8G8_SINT; "
    "17 R16G16_SFLOAT; 18 R16G16_UNORM; 19 R16G16_SNORM; 20 R16G16_UINT; 21 R16G16_SINT; 22 R32G32_SFLOAT; "
    "23 R32G32_UINT; 24 R32G32_SINT; 25 R8G8B8A8_UNORM; 26 R8G8B8A8_SNORM; 27 R8G8B8A8_UINT; 28 R8G8B8A8_SINT; "
    "29 R16G16B16A16_SFLOAT; 30 R16G16B16A16_UNORM; 31 R16G16B16A16_SNORM; 32 R16G16B16A16_UINT; "
    "33 R16G16B16A16_SINT; 34 R32G32B32A32_SFLOAT; 35 R32G32B32A32_UINT; 36 R32G32B32A32_SINT; 37 R8G8B8A8_UNORM; "
    "38 R8G8B8A8_SNORM; 39 R8G8B8A8_UINT; 40 R8G8B8A8_SINT; 41 R16G16B16A16_SFLOAT; 42 R16G16B16A16_UNORM; "
    "43 R16G16B16A16_SNORM; 44 R16G16B16A16_UINT; 45 R16G16B16A16_SINT; 46 R32G32B32A32_SFLOAT; "
    "47 R32G32B32A32_UINT; 48 R32G32B32A32_SINT; 49 S8_UINT; 50 D16_UNORM; 51 D32_SFLOAT; 52 D32_SFLOAT; "
    "53 D32_SFLOAT_S8_UINT; 54 D32_SFLOAT_S8_UINT; 55 R8G8B8A8_SRGB; 56 R8G8B8A8_SRGB; 57 A4B4G4R4_UNORM_PACK16; "
    "58 A1R5G5B5_UNORM_PACK16; 59 A1R5G5B5_UNORM_PACK16; 60 B5G6R5_UNORM_PACK16; 61 A2B10G10R10_UNORM_PACK32; "
    "62 A2B10G10R10_UINT_PACK32; 63 B10G11R11_UFLOAT_PACK32; 64 E5B9G9R9_UFLOAT_PACK32; 65 BC1_RGB_UNORM_BLOCK; "
    "66 BC1_RGBA_UNORM_BLOCK; 67 BC2_UNORM_BLOCK; 68 BC3_UNORM_BLOCK; 69 BC1_RGB_SRGB_BLOCK; "
    "70 BC1_RGBA_SRGB_BLOCK; 71 BC2_SRGB_BLOCK; 72 BC3_SRGB_BLOCK; 73 BC4_UNORM_BLOCK; 74 BC4_SNORM_BLOCK; "
    "75 BC5_UNORM_BLOCK; 76 BC5_SNORM_BLOCK; 77 BC7_UNORM_BLOCK; 78 BC7_SRGB_BLOCK; 79 BC6H_SFLOAT_BLOCK; "
    "80 BC6H_UFLOAT_BLOCK; 105 A2B10G10R10_SNORM_PACK32; 106 A2B10G10R10_SINT_PACK32; 109 R8G8B8A8_UNORM; "
    "110 R8G8B8A8_SNORM; 111 R8G8B8A8_UINT; 112 R8G8B8A8_SINT; 113 R16G16B16A16_SFLOAT; 114 R16G16B16A16_UNORM; "
    "115 R16G16B16A16_SNORM; 116 R16G16B16A16_UINT; 117 R16G16B16A16_SINT; 118 R32G32B32A32_SFLOAT; "
    "119 R32G32B32A32_UINT; 120 R32G32B32A32_SINT; 149 R5G6B5_UNORM_PACK16; 150 A1R5G5B5_UNORM_PACK16; "
    "151 A1R5G5B5_UNORM_PACK16; 152 R5G5B5A1_UNORM_PACK16; 153 B8G8R8A8_UNORM; 154 B8G8R8A8_UNORM; "
    "155 B8G8R8A8_SRGB; 156 B8G8R8A8_SRGB";

// Parses kRows into NVN number and Vulkan format. A number listed twice would overwrite its first
// entry and show up as a wrong map size in EveryRowIsMadeInItsVulkanFormat.
std::map<int, VkFormat> expected_rows()
{
    std::map<int, VkFormat> m;
    std::string s = kRows;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find(';', p);
        // The last row has no semicolon, so it runs to the end of the string. p then becomes size
        // + 1 and the loop ends.
        if (e == std::string::npos)
            e = s.size();
        std::string item = s.substr(p, e - p);
        // Rows after the first start with a space. For " 2 R8_SNORM" a is 1 and sp is 2, so atoi
        // reads 2 and the name starts at index 3.
        size_t a = item.find_first_not_of(' ');
        size_t sp = item.find(' ', a);
        m[atoi(item.c_str() + a)] = fmt(item.substr(sp + 1));
        p = e + 1;
    }
    return m;
}

// A made-up device: optimal-tiling features per format (others: g_rest), and
// the ASTC decoder's answers.
std::map<VkFormat, VkFormatFeatureFlags> g_feats;
VkFormatFeatureFlags g_rest;
// The decoder's answers: 4x4 blocks alone are native, all footprints are native, or decoded
// textures are encoded again as BC7. The Dev constructor clears all three.
int g_astc_native_only_4x4, g_astc_native_all, g_bc7;

// TexFormatDevice takes plain functions without a context argument, so this and the two ASTC
// functions answer from the globals above.
VkFormatFeatureFlags feats(VkFormat f)
{
    auto it = g_feats.find(f);
    return it == g_feats.end() ? g_rest : it->second;
}
int astc_native(VkFormat f)
{
    if (g_astc_native_all)
        return 1;
    return g_astc_native_only_4x4 && (f == VK_FORMAT_ASTC_4x4_UNORM_BLOCK || f == VK_FORMAT_ASTC_4x4_SRGB_BLOCK);
}
int astc_bc7() { return g_bc7; }

// Holds the callbacks, while their answers live in globals. Making another Dev therefore changes
// what every earlier one answers, and a test keeps to one at a time.
struct Dev {
    TexFormatDevice d{feats, astc_native, astc_bc7};
    // By default every format has every feature bit. A test lowers all formats through rest, or
    // single ones through f.
    Dev(VkFormatFeatureFlags rest = 0xFFFFFFFF, std::map<VkFormat, VkFormatFeatureFlags> f = {})
    {
        g_rest = rest;
        g_feats = std::move(f);
        // Cleared at construction, so a test that wants ASTC answers must set them after making
        // its Dev.
        g_astc_native_only_4x4 = g_astc_native_all = g_bc7 = 0;
    }
};

// Vulkan feature bits: 0x1 is sampling, 0x4000 transfer source and 0x8000 transfer destination,
// together 0xC001. WITH_DS adds 0x200, the depth-stencil attachment.
constexpr VkFormatFeatureFlags SAMPLED_XFER = 0xC001, WITH_DS = 0xC201;

TEST(NvnFormatTable, EveryRowIsMadeInItsVulkanFormat)
{
    std::map<int, VkFormat> want = expected_rows();
    // The numbers 1 to 156 without 81 to 104 (24), 107 and 108 (2) and the ASTC formats 121 to 148
    // (28) leave 102 rows. This also catches a row lost or doubled in kRows.
    ASSERT_EQ(want.size(), 156u - 24 - 2 - 28);
    Dev full;
    for (auto& [n, vk] : want) {
        for (const TexFormatDevice* d : {(const TexFormatDevice*)nullptr, (const TexFormatDevice*)&full.d}) {
            TexVkFormat f;
            ASSERT_EQ(tex_vk_format_on(n, &f, d), 1) << n;
            EXPECT_EQ(f.vk, vk) << "NVN " << n;
            // Row 53 alone differs: its storage is D24S8 but the image is D32S8. ideal keeps the
            // storage's exact format, and vk is what the image is made in.
            EXPECT_EQ(f.ideal, n == 53 ? VK_FORMAT_D24_UNORM_S8_UINT : vk) << "NVN " << n;
            // 49 to 54 are the stencil and depth formats, which must also be usable as
            // attachments.
            EXPECT_EQ(f.need, (n >= 49 && n <= 54) ? WITH_DS : SAMPLED_XFER) << "NVN " << n;
            EXPECT_EQ(f.reason, nullptr);
            EXPECT_EQ(f.astc_bw + f.astc_bh + f.astc_srgb + f.astc_bc7, 0);
        }
    }
}

TEST(NvnFormatTable, NumbersWithoutAMappingSayWhy)
{
    const std::string i2f =
        "integer storage sampled as float (UI2F/I2F): Vulkan has no such format, needs a shader-side conversion";
    std::vector<std::pair<int, std::string>> cases = {
        {0, "NVN_FORMAT_NONE"}, {157, "not an NVN format"}, {-3, "not an NVN format"}, {1000, "not an NVN format"},
        {107, i2f},            {108, i2f}};
    // Together with 107 and 108 these are the 26 integer-as-float numbers that expected_rows
    // leaves out.
    for (int n = 81; n <= 104; n++)
        cases.push_back({n, i2f});
    Dev full;
    for (auto& [n, why] : cases) {
        TexVkFormat f;
        // Filled with a nonzero pattern first, so that a field the function forgets to clear shows
        // up in the memcmp below.
        memset(&f, 0x5A, sizeof f);
        ASSERT_EQ(tex_vk_format_on(n, &f, &full.d), 0) << n;
        ASSERT_NE(f.reason, nullptr) << n;
        // why is a std::string, so this compares the text and not the pointers.
        EXPECT_EQ(f.reason, why) << n;
        TexVkFormat zero;
        memset(&zero, 0, sizeof zero);
        // The reason pointer is copied over so that the byte comparison passes on it and demands
        // zero everywhere else, padding included.
        zero.reason = f.reason;
        EXPECT_EQ(memcmp(&f, &zero, sizeof f), 0) << "NVN " << n << ": only the reason is set";
    }
}

TEST(NvnFormatTable, RowsWithFlagsRemapsAndNotes)
{
    const char* rgb = "3-component format: each texel is expanded to 4 components on upload";
    const char* x = "X format: alpha is sampled as 1 through the view swizzle";
    const char* pk = "16-bit packed format, NVN names components from the least significant bit";
    struct Want {
        int expand, alpha;
        std::vector<uint8_t> chan;
        const char* note;
    };
    // Rows that are not listed here must come out plain: no expansion, no forced alpha, no remap
    // and no note.
    std::map<int, Want> special;
    for (int n = 25; n <= 36; n++)
        special[n] = {1, 0, {0, 0, 0, 0}, rgb};
    special[51] = {0, 0, {0, 0, 0, 0}, "DEPTH24 has no Vulkan format on this GPU; D32_SFLOAT"};
    special[53] = {0, 0, {0, 0, 0, 0}, "the RX 9070 has no D24S8 attachments; D32_SFLOAT_S8_UINT"};
    special[55] = {0, 1, {0, 0, 0, 0}, x};
    for (int n = 109; n <= 120; n++)
        special[n] = {0, 1, {0, 0, 0, 0}, x};
    special[57] = {0, 0, {0, 0, 0, 0}, pk};
    // 58 and 59 share one Vulkan format and the same red and blue swap. They differ in alpha: 58
    // is an X format, so its alpha is sampled as 1.
    special[58] = {0, 1, {4, 3, 2, 5}, pk};
    special[59] = {0, 0, {4, 3, 2, 5}, pk};
    special[60] = {0, 0, {0, 0, 0, 0}, pk};
    special[149] = {0, 0, {0, 0, 0, 0}, pk};
    special[150] = {0, 1, {0, 0, 0, 0}, pk};
    special[151] = {0, 0, {0, 0, 0, 0}, pk};
    special[152] = {0, 0, {0, 0, 0, 0}, pk};
    Dev full;  // the exact packed formats are there: no stand-ins
    for (auto& [n, vk] : expected_rows()) {
        TexVkFormat f;
        ASSERT_EQ(tex_vk_format_on(n, &f, &full.d), 1);
        auto it = special.find(n);
        Want w = it == special.end() ? Want{0, 0, {0, 0, 0, 0}, nullptr} : it->second;
        EXPECT_EQ(f.expand_rgb, w.expand) << "NVN " << n;
        EXPECT_EQ(f.alpha_one, w.alpha) << "NVN " << n;
        EXPECT_EQ(std::vector<uint8_t>(f.chan, f.chan + 4), w.chan) << "NVN " << n;
        // Split because a row without a note has a null pointer, not an empty string.
        if (w.note)
            EXPECT_STREQ(f.note, w.note) << "NVN " << n;
        else
            EXPECT_EQ(f.note, nullptr) << "NVN " << n;
    }
}

TEST(NvnFormatTable, DepthAndStencilAspects)
{
    // 48 and 55 sit on either side of the depth and stencil block, so a range that is off by one
    // at either end is caught.
    struct Case {
        int n, depth, stencil;
    } cases[] = {{49, 0, 1}, {50, 1, 0}, {51, 1, 0}, {52, 1, 0}, {53, 1, 1}, {54, 1, 1}, {48, 0, 0}, {55, 0, 0}};
    for (const Case& c : cases) {
        TexVkFormat f;
        ASSERT_EQ(tex_vk_format_on(c.n, &f, nullptr), 1);
        EXPECT_EQ(f.depth, c.depth) << c.n;
        EXPECT_EQ(f.stencil, c.stencil) << c.n;
    }
    TexVkFormat f;
    tex_vk_format_on(53, &f, nullptr);
    // When vk and ideal differ, the texel layouts differ too, so storage bytes cannot be copied
    // straight into the image.
    EXPECT_NE(f.vk, f.ideal) << "D24S8 is held as D32S8: not a byte copy of the storage";
}

TEST(NvnFormatTable, PackedFormatsTakeAStandInWhenTheDeviceLacksTheExactOne)
{
    const char* alt_note =
        "16-bit packed format: the device lacks the exact Vulkan format, a mandatory one stands in with the "
        "components reordered by the view swizzle";
    struct Case {
        const char* what;
        int n;
        VkFormatFeatureFlags exact;   // features of the row's own format
        bool device;
        VkFormat vk;
        // The values name components: 2 is red, 3 green, 4 blue, 5 alpha, and all zeros mean no
        // remap. In format 57 red is in bits 0 to 3, where B4G4R4A4 keeps alpha; green, blue and
        // alpha fall on its red, green and blue. That gives {5, 2, 3, 4}. R5G6B5 in place of
        // B5G6R5 just swaps the ends, giving {4, 3, 2, 5}.
        std::vector<uint8_t> chan;
    } cases[] = {
        {"no device", 57, 0, false, VK_FORMAT_A4B4G4R4_UNORM_PACK16, {0, 0, 0, 0}},
        {"all features", 57, SAMPLED_XFER, true, VK_FORMAT_A4B4G4R4_UNORM_PACK16, {0, 0, 0, 0}},
        {"no sampling", 57, 0xC000, true, VK_FORMAT_B4G4R4A4_UNORM_PACK16, {5, 2, 3, 4}},
        {"no transfer source", 57, 0x8001, true, VK_FORMAT_B4G4R4A4_UNORM_PACK16, {5, 2, 3, 4}},
        {"nothing", 57, 0, true, VK_FORMAT_B4G4R4A4_UNORM_PACK16, {5, 2, 3, 4}},
        {"B5G6R5 there", 60, SAMPLED_XFER, true, VK_FORMAT_B5G6R5_UNORM_PACK16, {0, 0, 0, 0}},
        {"B5G6R5 missing", 60, 0x4001, true, VK_FORMAT_R5G6B5_UNORM_PACK16, {4, 3, 2, 5}},
        {"no stand-by for 58", 58, 0, true, VK_FORMAT_A1R5G5B5_UNORM_PACK16, {4, 3, 2, 5}},
    };
    for (const Case& c : cases) {
        TexVkFormat row;
        // Asking without a device gives the row's own format, the one whose features the case then
        // lowers.
        tex_vk_format_on(c.n, &row, nullptr);
        Dev dev(0xFFFFFFFF, {{row.vk, c.exact}});
        TexVkFormat f;
        ASSERT_EQ(tex_vk_format_on(c.n, &f, c.device ? &dev.d : nullptr), 1) << c.what;
        EXPECT_EQ(f.vk, c.vk) << c.what;
        EXPECT_EQ(f.ideal, row.vk) << c.what << ": the storage's exact format stays the ideal";
        EXPECT_EQ(std::vector<uint8_t>(f.chan, f.chan + 4), c.chan) << c.what;
        bool stood_in = c.vk != row.vk;
        if (stood_in)
            EXPECT_STREQ(f.note, alt_note) << c.what;
        else
            EXPECT_STREQ(f.note, row.note) << c.what;
    }
}

TEST(NvnFormatTable, AstcIsNativeDecodedOrReencoded)
{
    // Footprints of entries 0..13 (NVN 121 + i linear, 135 + i sRGB).
    const int fp[14][2] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {8, 5}, {8, 6},
                           {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    const char* rgba8 = "no native ASTC: decoded to RGBA8 (vk_astc compute decoder, or tex_astc with QELT_ASTC=cpu)";
    const char* bc7 = "no native ASTC: decoded and encoded again as BC7 on the GPU (vk_astc, QELT_ASTC_BC7)";
    for (int mode = 0; mode < 4; mode++) {   // no device, decoded, BC7, natively 4x4 only
        Dev dev;
        // Set after the Dev above, whose constructor clears these switches. Modes 2 and 3 both
        // encode to BC7; mode 3 also offers 4x4 natively, to show that native support wins over
        // encoding.
        g_bc7 = mode == 2 || mode == 3;
        g_astc_native_only_4x4 = mode == 3;
        for (int srgb = 0; srgb < 2; srgb++)
            for (int i = 0; i < 14; i++) {
                // For i = 3, the 6x5 footprint, this is 124 for linear and 138 for sRGB.
                int n = (srgb ? 135 : 121) + i;
                std::string native = "ASTC_" + std::to_string(fp[i][0]) + "x" + std::to_string(fp[i][1]) +
                                     (srgb ? "_SRGB_BLOCK" : "_UNORM_BLOCK");
                TexVkFormat f;
                // Mode 0 passes no device and must give the same RGBA8 result as mode 1, whose
                // device has neither native ASTC nor BC7 encoding.
                ASSERT_EQ(tex_vk_format_on(n, &f, mode ? &dev.d : nullptr), 1) << n;
                SCOPED_TRACE("NVN " + std::to_string(n) + " mode " + std::to_string(mode));
                // The ideal stays the ASTC format in every mode, as the storage holds ASTC blocks
                // however the image is made.
                EXPECT_EQ(f.ideal, fmt(native));
                EXPECT_EQ(f.need, SAMPLED_XFER);
                if (mode == 3 && i == 0) {
                    EXPECT_EQ(f.vk, f.ideal);
                    EXPECT_STREQ(f.note, "native ASTC");
                    // Zero block sizes mark a texture that needs no decoding: its blocks are
                    // uploaded as they are.
                    EXPECT_EQ(f.astc_bw + f.astc_bh + f.astc_srgb + f.astc_bc7, 0);
                    continue;
                }
                EXPECT_EQ(f.astc_bw, fp[i][0]);
                EXPECT_EQ(f.astc_bh, fp[i][1]);
                EXPECT_EQ(f.astc_srgb, srgb);
                // In mode 3 the 13 footprints other than 4x4 arrive here too and are encoded as
                // BC7.
                if (mode >= 2) {
                    EXPECT_EQ(f.vk, srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK);
                    EXPECT_EQ(f.astc_bc7, 1);
                    EXPECT_STREQ(f.note, bc7);
                } else {
                    EXPECT_EQ(f.vk, srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM);
                    EXPECT_EQ(f.astc_bc7, 0);
                    EXPECT_STREQ(f.note, rgba8);
                }
            }
    }
}

TEST(NvnFormatTable, SupportedNeedsEveryFeatureBitOnTheDevice)
{
    TexVkFormat depth, color, none;
    tex_vk_format_on(51, &depth, nullptr);
    tex_vk_format_on(37, &color, nullptr);
    memset(&none, 0, sizeof none);
    // vk stays VK_FORMAT_UNDEFINED while need is filled in. The last case gives the device every
    // bit, so a 0 there can come from the undefined format alone.
    none.need = SAMPLED_XFER;
    struct Case {
        const TexVkFormat* f;
        VkFormatFeatureFlags have;
        bool device;
        // 0xC000 lacks sampling, which fails colour. 0xC001 is enough for colour but not for
        // depth, which also needs 0x200. Without a device nothing counts as supported.
        int want;
    } cases[] = {
        {&color, SAMPLED_XFER, true, 1}, {&color, 0xC000, true, 0}, {&color, SAMPLED_XFER, false, 0},
        {&depth, SAMPLED_XFER, true, 0}, {&depth, WITH_DS, true, 1}, {&none, 0xFFFFFFFF, true, 0},
    };
    for (const Case& c : cases) {
        Dev dev(c.have);
        EXPECT_EQ(tex_vk_format_supported_on(c.f, c.device ? &dev.d : nullptr), c.want)
            << c.f->vk << " with " << c.have;
    }
}

TEST(VkFormatFacts, SrgbTwinsBothWaysAndNoneElse)
{
    std::map<VkFormat, VkFormat> twin;
    for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{{"R8_UNORM", "R8_SRGB"},
                                                                        {"R8G8_UNORM", "R8G8_SRGB"},
                                                                        {"R8G8B8A8_UNORM", "R8G8B8A8_SRGB"},
                                                                        {"B8G8R8A8_UNORM", "B8G8R8A8_SRGB"},
                                                                        {"A8B8G8R8_UNORM_PACK32", "A8B8G8R8_SRGB_PACK32"}}) {
        // Entered in both directions, because vk_srgb_twin must lead from linear to sRGB and back.
        twin[fmt(a)] = fmt(b);
        twin[fmt(b)] = fmt(a);
    }
    // The sweep also covers formats that have an sRGB partner in Vulkan but no twin here, such as
    // the BC and ASTC blocks; for those the answer must be VK_FORMAT_UNDEFINED.
    for (VkFormat f : all_formats()) {
        auto it = twin.find(f);
        EXPECT_EQ(vk_srgb_twin(f), it == twin.end() ? VK_FORMAT_UNDEFINED : it->second) << vk::to_string((vk::Format)f);
    }
}

TEST(VkFormatFacts, IntegerClassesOfTheListedFormatsOnly)
{
    // 2 stands for unsigned integer, 1 for signed and 0 for everything else. Formats outside the
    // lists give 0 even when they hold integers, as S8_UINT does.
    std::map<VkFormat, int> cls;
    for (const char* u : {"R8_UINT", "R8G8_UINT", "R8G8B8A8_UINT", "A2B10G10R10_UINT_PACK32", "R16_UINT",
                          "R16G16_UINT", "R16G16B16A16_UINT", "R32_UINT", "R32G32_UINT", "R32G32B32A32_UINT"})
        cls[fmt(u)] = 2;
    for (const char* s : {"R8_SINT", "R8G8_SINT", "R8G8B8A8_SINT", "A2B10G10R10_SINT_PACK32", "R16_SINT",
                          "R16G16_SINT", "R16G16B16A16_SINT", "R32_SINT", "R32G32_SINT", "R32G32B32A32_SINT"})
        cls[fmt(s)] = 1;
    for (VkFormat f : all_formats()) {
        auto it = cls.find(f);
        EXPECT_EQ(vk_format_numeric(f), it == cls.end() ? 0 : it->second) << vk::to_string((vk::Format)f);
    }
}

TEST(VkTextureViewFormat, ListedImagesViewOnlyTheirFormatOrTwin)
{
    VkTexImage img;
    memset(&img, 0, sizeof img);
    img.format = VK_FORMAT_R8G8B8A8_UNORM;
    img.twin = VK_FORMAT_R8G8B8A8_SRGB;
    // listed is still 0 from the memset, so the requested format comes back unchanged, even one
    // unrelated to the image.
    EXPECT_EQ(vk_texture_view_format(&img, VK_FORMAT_R16G16_SFLOAT), VK_FORMAT_R16G16_SFLOAT) << "not listed";
    std::string err;
    // Run through run_child so that the log can be read from err. The four comparisons come back
    // as one exit code, 0 when all hold.
    int code = run_child(
        [&] {
            img.listed = 1;
            // The image's own format and its twin pass. The UINT and BGRA requests both fall back
            // to the image's format, UINT first, so that is the format the log line names.
            int ok = vk_texture_view_format(&img, VK_FORMAT_R8G8B8A8_SRGB) == VK_FORMAT_R8G8B8A8_SRGB &&
                     vk_texture_view_format(&img, VK_FORMAT_R8G8B8A8_UNORM) == VK_FORMAT_R8G8B8A8_UNORM &&
                     vk_texture_view_format(&img, VK_FORMAT_R8G8B8A8_UINT) == VK_FORMAT_R8G8B8A8_UNORM &&
                     vk_texture_view_format(&img, VK_FORMAT_B8G8R8A8_SRGB) == VK_FORMAT_R8G8B8A8_UNORM;
            return ok ? 0 : 1;
        },
        &err);
    EXPECT_EQ(code, 0);
    char line[160];
    snprintf(line, sizeof line, "vk: a target view of format %d over an image listing %d and %d: the image's own format",
             (int)VK_FORMAT_R8G8B8A8_UINT, (int)VK_FORMAT_R8G8B8A8_UNORM, (int)VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(count_in(err, line), 1) << err;
    // Two requests fell back but the prefix appears once, so the BGRA fallback after the first was
    // silent.
    EXPECT_EQ(count_in(err, "vk: a target view"), 1) << "logged once per run: " << err;
}

}  // namespace

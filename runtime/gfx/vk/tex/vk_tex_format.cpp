// The NVN format table: the Vulkan format each NVN format number is made in,
// with what the texture code must know about the mapping (features needed,
// component expansion and remaps, ASTC handling, depth and stencil aspects),
// and the small format facts of views and shaders.
#include <string.h>

#include <array>
#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

// Features every sampled, uploaded and read-back image needs; depth and
// stencil formats are also attachments.
constexpr VkFormatFeatureFlags NEED_COLOR = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
                                            VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
// Depth and stencil rows add the attachment bit 0x200 to the colour set 0x1 | 0x4000 | 0x8000,
// which gives the 0xC201 asserted below.
constexpr VkFormatFeatureFlags NEED_DS = NEED_COLOR | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
static_assert(NEED_COLOR == 0xC001 && NEED_DS == 0xC201);

// Separate bits of one byte, so a row could carry both; tex_vk_format_on turns them into the
// expand_rgb and alpha_one fields.
constexpr uint8_t F_EXPAND_RGB = 1, F_ALPHA_ONE = 2;

// The notes are string literals, so a TexVkFormat can hold the bare pointer for as long as it
// likes and nobody frees it.
constexpr const char* NOTE_RGB = "3-component format: each texel is expanded to 4 components on upload";
constexpr const char* NOTE_D24 = "DEPTH24 has no Vulkan format on this GPU; D32_SFLOAT";
constexpr const char* NOTE_D24S8 = "the RX 9070 has no D24S8 attachments; D32_SFLOAT_S8_UINT";
constexpr const char* NOTE_X = "X format: alpha is sampled as 1 through the view swizzle";
constexpr const char* NOTE_PACK16 = "16-bit packed format, NVN names components from the least significant bit";
constexpr const char* NOTE_ALT =
    "16-bit packed format: the device lacks the exact Vulkan format, a mandatory one stands in with the components "
    "reordered by the view swizzle";
constexpr const char* NOTE_ASTC_NATIVE = "native ASTC";
constexpr const char* NOTE_ASTC_RGBA8 =
    "no native ASTC: decoded to RGBA8 (vk_astc compute decoder, or tex_astc with QELT_ASTC=cpu)";
constexpr const char* NOTE_ASTC_BC7 = "no native ASTC: decoded and encoded again as BC7 on the GPU (vk_astc, QELT_ASTC_BC7)";

// What one NVN number maps to. A row that no k_special entry covers keeps zero flags, a null note,
// zero chan and no alt.
struct Row {
    VkFormat vk;          // VK_FORMAT_UNDEFINED: no entry
    uint8_t flags;        // F_EXPAND_RGB, F_ALPHA_ONE
    const char* note;
    // Where the view reads R, G, B and A from, in NVN's swizzle numbers: 2 is red, 3 green, 4
    // blue, 5 alpha. Rows without a remap leave it at zero.
    uint8_t chan[4];
    // Taken by tex_vk_format_on when the device lacks a needed feature of vk; alt_chan then
    // replaces chan as a whole, so it must hold the full remap and not a difference from chan.
    VkFormat alt;         // stand-by format, or 0
    uint8_t alt_chan[4];  // the remap that goes with alt
};

// Valid numbers are 0 to 156. The range test in tex_vk_format_on relies on this being the size of
// both k_vk and rows.
constexpr int N_ROWS = 157;

// The format of each NVN format number; 81..104, 107, 108 and the ASTC range
// 121..148 have none here.
constexpr VkFormat k_vk[N_ROWS] = {
    VK_FORMAT_UNDEFINED,
    // 1..12
    VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT, VK_FORMAT_R16_SFLOAT,
    VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT, VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT,
    // 13..24
    VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_SINT, VK_FORMAT_R16G16_SFLOAT,
    VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_SINT,
    VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT,
    // 25..36: the three-component formats, held as four
    VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT,
    // 37..48
    VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT,
    // 49..56: stencil, depth, sRGB
    VK_FORMAT_S8_UINT, VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D32_SFLOAT_S8_UINT,
    VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB,
    // 57..64: packed
    VK_FORMAT_A4B4G4R4_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16,
    VK_FORMAT_B5G6R5_UNORM_PACK16, VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2B10G10R10_UINT_PACK32,
    VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32,
    // 65..80: BC
    VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC2_UNORM_BLOCK,
    VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC1_RGB_SRGB_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK,
    VK_FORMAT_BC3_SRGB_BLOCK, VK_FORMAT_BC4_UNORM_BLOCK, VK_FORMAT_BC4_SNORM_BLOCK, VK_FORMAT_BC5_UNORM_BLOCK,
    VK_FORMAT_BC5_SNORM_BLOCK, VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK, VK_FORMAT_BC6H_SFLOAT_BLOCK,
    VK_FORMAT_BC6H_UFLOAT_BLOCK,
    // 81..104: integer storage sampled as float
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    // 105..108
    VK_FORMAT_A2B10G10R10_SNORM_PACK32, VK_FORMAT_A2B10G10R10_SINT_PACK32, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    // 109..120: the X formats
    VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
    VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32G32B32A32_SFLOAT,
    VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT,
    // 121..148: ASTC, through k_astc
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    // 149..156
    VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16,
    VK_FORMAT_R5G5B5A1_UNORM_PACK16, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB,
    VK_FORMAT_B8G8R8A8_SRGB,
};

// The rows that carry more than a format.
struct Special {
    // First and last NVN number covered, both included.
    int lo, hi;
    uint8_t flags;
    uint8_t chan[4];
    VkFormat alt;
    uint8_t alt_chan[4];
    const char* note;
};
// make_rows applies the entries in order and overwrites all special fields of a row, so two
// entries that cover the same number would not merge: the later would win. The ranges here are
// disjoint.
constexpr Special k_special[] = {
    {25, 36, F_EXPAND_RGB, {}, VK_FORMAT_UNDEFINED, {}, NOTE_RGB},
    {51, 51, 0, {}, VK_FORMAT_UNDEFINED, {}, NOTE_D24},
    {53, 53, 0, {}, VK_FORMAT_UNDEFINED, {}, NOTE_D24S8},
    {55, 55, F_ALPHA_ONE, {}, VK_FORMAT_UNDEFINED, {}, NOTE_X},
    {109, 120, F_ALPHA_ONE, {}, VK_FORMAT_UNDEFINED, {}, NOTE_X},
    // B4G4R4A4 holds A where NVN has R: read A, R, G, B.
    {57, 57, 0, {}, VK_FORMAT_B4G4R4A4_UNORM_PACK16, {5, 2, 3, 4}, NOTE_PACK16},
    // The Vulkan packed formats hold NVN's red where Vulkan has blue.
    {58, 58, F_ALPHA_ONE, {4, 3, 2, 5}, VK_FORMAT_UNDEFINED, {}, NOTE_PACK16},
    {59, 59, 0, {4, 3, 2, 5}, VK_FORMAT_UNDEFINED, {}, NOTE_PACK16},
    {60, 60, 0, {}, VK_FORMAT_R5G6B5_UNORM_PACK16, {4, 3, 2, 5}, NOTE_PACK16},
    {149, 149, 0, {}, VK_FORMAT_UNDEFINED, {}, NOTE_PACK16},
    {150, 150, F_ALPHA_ONE, {}, VK_FORMAT_UNDEFINED, {}, NOTE_PACK16},
    {151, 152, 0, {}, VK_FORMAT_UNDEFINED, {}, NOTE_PACK16},
};

// Joins k_vk and k_special into one table while compiling, so lookups need no set-up call and
// cannot run before the table is filled.
constexpr std::array<Row, N_ROWS> make_rows()
{
    // The value-initialisation matters: rows outside k_special get their null note, zero flags and
    // VK_FORMAT_UNDEFINED alt from here.
    std::array<Row, N_ROWS> r{};
    for (int i = 0; i < N_ROWS; i++)
        r[i].vk = k_vk[i];
    for (const Special& s : k_special)
        for (int i = s.lo; i <= s.hi; i++) {
            r[i].flags = s.flags;
            r[i].note = s.note;
            r[i].alt = s.alt;
            for (int c = 0; c < 4; c++) {
                r[i].chan[c] = s.chan[c];
                r[i].alt_chan[c] = s.alt_chan[c];
            }
        }
    return r;
}
constexpr std::array<Row, N_ROWS> rows = make_rows();

// The native Vulkan formats of the 14 ASTC footprints (NVN 121..134 linear,
// 135..148 sRGB, in footprint order); the footprints come from the NVN
// layout's block table.
constexpr VkFormat k_astc[14][2] = {
    {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, VK_FORMAT_ASTC_4x4_SRGB_BLOCK},
    {VK_FORMAT_ASTC_5x4_UNORM_BLOCK, VK_FORMAT_ASTC_5x4_SRGB_BLOCK},
    {VK_FORMAT_ASTC_5x5_UNORM_BLOCK, VK_FORMAT_ASTC_5x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_6x5_UNORM_BLOCK, VK_FORMAT_ASTC_6x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_6x6_UNORM_BLOCK, VK_FORMAT_ASTC_6x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x5_UNORM_BLOCK, VK_FORMAT_ASTC_8x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x6_UNORM_BLOCK, VK_FORMAT_ASTC_8x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_8x8_UNORM_BLOCK, VK_FORMAT_ASTC_8x8_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x5_UNORM_BLOCK, VK_FORMAT_ASTC_10x5_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x6_UNORM_BLOCK, VK_FORMAT_ASTC_10x6_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x8_UNORM_BLOCK, VK_FORMAT_ASTC_10x8_SRGB_BLOCK},
    {VK_FORMAT_ASTC_10x10_UNORM_BLOCK, VK_FORMAT_ASTC_10x10_SRGB_BLOCK},
    {VK_FORMAT_ASTC_12x10_UNORM_BLOCK, VK_FORMAT_ASTC_12x10_SRGB_BLOCK},
    {VK_FORMAT_ASTC_12x12_UNORM_BLOCK, VK_FORMAT_ASTC_12x12_SRGB_BLOCK},
};

// UNORM on the left, sRGB on the right; vk_srgb_twin searches both columns. Block-compressed
// formats are not listed, so such images have no twin and get no two-entry view list in
// create_tex.
constexpr VkFormat k_twins[][2] = {
    {VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SRGB},
    {VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SRGB},
    {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
    {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
    {VK_FORMAT_A8B8G8R8_UNORM_PACK32, VK_FORMAT_A8B8G8R8_SRGB_PACK32},
};

// The colour formats that shaders read as unsigned integers. An integer format added to k_vk has
// to be added here or in k_sint too, or vk_format_numeric reports it as float.
constexpr VkFormat k_uint[] = {
    VK_FORMAT_R8_UINT,      VK_FORMAT_R8G8_UINT,      VK_FORMAT_R8G8B8A8_UINT,     VK_FORMAT_A2B10G10R10_UINT_PACK32,
    VK_FORMAT_R16_UINT,     VK_FORMAT_R16G16_UINT,    VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R32_UINT,
    VK_FORMAT_R32G32_UINT,  VK_FORMAT_R32G32B32A32_UINT,
};
constexpr VkFormat k_sint[] = {
    VK_FORMAT_R8_SINT,      VK_FORMAT_R8G8_SINT,      VK_FORMAT_R8G8B8A8_SINT,     VK_FORMAT_A2B10G10R10_SINT_PACK32,
    VK_FORMAT_R16_SINT,     VK_FORMAT_R16G16_SINT,    VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R32_SINT,
    VK_FORMAT_R32G32_SINT,  VK_FORMAT_R32G32B32A32_SINT,
};

// Gives 0 without a device, so a feature test against a non-empty need fails instead of calling
// Vulkan with no physical device.
VkFormatFeatureFlags device_optimal(VkFormat f)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(c->phys, f, &p);
    return p.optimalTilingFeatures;
}

// The running device, or null before vk_init.
const TexFormatDevice* live_device()
{
    // Filled by position: the feature query, the native ASTC test, then the BC7 re-encoding test.
    // Passing the device as a table of functions lets the _on functions run against a device other
    // than the live one.
    static const TexFormatDevice dev = {device_optimal, vk_astc_native, vk_astc_bc7};
    return vk_ctx() ? &dev : nullptr;
}

// The caller must have checked d for null; a table without the optimal callback counts as a device
// with no features.
VkFormatFeatureFlags optimal_of(const TexFormatDevice* d, VkFormat f) { return d->optimal ? d->optimal(f) : 0; }

std::atomic<int> g_view_logged{0};

}  // namespace

// Returns 1 with the mapping in out, or 0 with only out->reason set. With a null d it still
// answers, with the mapping for a device that offers no native ASTC, no BC7 re-encoding and no
// reason to switch to a stand-by format. Whether the device supports the result is a separate
// question, for tex_vk_format_supported_on.
int tex_vk_format_on(int n, TexVkFormat* out, const TexFormatDevice* d)
{
    memset(out, 0, sizeof *out);
    if (n == 0) {
        out->reason = "NVN_FORMAT_NONE";
        return 0;
    }
    // Guards the index into rows below; negative numbers and 157 upward end here.
    if (n < 1 || n >= N_ROWS) {
        out->reason = "not an NVN format";
        return 0;
    }
    out->need = NEED_COLOR;
    // ASTC has to be handled before the row lookup, because its rows hold VK_FORMAT_UNDEFINED and
    // would be refused there.
    if (n >= 121 && n <= 148) {
        int srgb = n >= 135;
        int bw = 0, bh = 0;
        nvn_fmt_bpb(n, &bw, &bh);
        // Both halves run in footprint order, so the offset within the half selects the row. For n
        // = 138, srgb is 1 and 138 - 135 = 3, which is ASTC 6x5 sRGB.
        out->ideal = k_astc[n - (srgb ? 135 : 121)][srgb];
        if (d && d->astc_native && d->astc_native(out->ideal)) {
            out->vk = out->ideal;
            out->note = NOTE_ASTC_NATIVE;
            return 1;
        }
        // Starts from the RGBA8 decode, which the BC7 test below may replace. ideal keeps the
        // native ASTC format, so vk != ideal tells create_tex that the image does not hold the
        // guest's own blocks.
        out->vk = srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
        // A non-zero footprint marks an image that must be decoded. The native return above leaves
        // it at zero, and create_tex looks at astc_bw before it considers storage writes.
        out->astc_bw = (uint8_t)bw;
        out->astc_bh = (uint8_t)bh;
        out->astc_srgb = (uint8_t)srgb;
        out->note = NOTE_ASTC_RGBA8;
        // The footprint set above stays valid here, since the blocks are still decoded before they
        // are encoded again.
        if (d && d->astc_bc7 && d->astc_bc7()) {
            out->vk = srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
            out->astc_bc7 = 1;
            out->note = NOTE_ASTC_BC7;
        }
        return 1;
    }
    const Row& r = rows[n];
    if (r.vk == VK_FORMAT_UNDEFINED) {
        // Clears the need bits set above, so that a refused format returns nothing but its reason.
        memset(out, 0, sizeof *out);
        out->reason = "integer storage sampled as float (UI2F/I2F): Vulkan has no such format, needs a shader-side "
                      "conversion";
        return 0;
    }
    out->vk = out->ideal = r.vk;
    out->expand_rgb = (r.flags & F_EXPAND_RGB) != 0;
    out->alpha_one = (r.flags & F_ALPHA_ONE) != 0;
    out->note = r.note;
    memcpy(out->chan, r.chan, 4);
    // The aspects follow from the NVN number and not from the Vulkan format: 49 is stencil alone,
    // 50 to 52 depth alone, 53 and 54 both.
    if (n == 49)
        out->stencil = 1;
    if (n >= 50 && n <= 52)
        out->depth = 1;
    if (n == 53 || n == 54)
        out->depth = out->stencil = 1;
    // 53 is held as D32_SFLOAT_S8_UINT; keeping D24S8 in ideal records that the image is not in
    // the exact format.
    if (n == 53)
        out->ideal = VK_FORMAT_D24_UNORM_S8_UINT;
    // Only 57 and 60 have a stand-by, both colour formats, so need is still the colour set when it
    // is compared. A missing bit is enough to switch. The stand-by itself is not tested here;
    // tex_vk_format_supported does that on the final vk.
    if (r.alt != VK_FORMAT_UNDEFINED && d && (optimal_of(d, out->vk) & out->need) != out->need) {
        out->vk = r.alt;
        memcpy(out->chan, r.alt_chan, 4);
        out->note = NOTE_ALT;
    }
    // Attachment support is demanded for depth and stencil on top of the colour set, so the
    // support test refuses a format that can be sampled but not rendered to.
    if (out->depth || out->stencil)
        out->need = NEED_DS;
    return 1;
}

// Before the device exists live_device gives null, so the answer can differ from a later one for
// ASTC and for the rows with a stand-by.
int tex_vk_format(int nvn_format, TexVkFormat* out) { return tex_vk_format_on(nvn_format, out, live_device()); }

int tex_vk_format_supported_on(const TexVkFormat* f, const TexFormatDevice* d)
{
    if (!d || f->vk == VK_FORMAT_UNDEFINED)
        return 0;
    // All needed bits must be present: with need 0xC201, a device offering 0xC001 fails for want
    // of 0x200.
    return (optimal_of(d, f->vk) & f->need) == f->need;
}

int tex_vk_format_supported(const TexVkFormat* f) { return tex_vk_format_supported_on(f, live_device()); }

// Works both ways, so applying it twice returns the first format; VK_FORMAT_UNDEFINED when there
// is no twin, which is 0 and can be tested as a boolean.
VkFormat vk_srgb_twin(VkFormat f)
{
    for (const auto& t : k_twins) {
        if (f == t[0])
            return t[1];
        if (f == t[1])
            return t[0];
    }
    return VK_FORMAT_UNDEFINED;
}

// 2 for unsigned integer, 1 for signed integer, 0 for whatever is in neither list, which takes in
// the normalised, float, block-compressed, depth and stencil formats.
int vk_format_numeric(VkFormat f)
{
    for (VkFormat u : k_uint)
        if (f == u)
            return 2;
    for (VkFormat s : k_sint)
        if (f == s)
            return 1;
    return 0;
}

// Vulkan lets an image made with a view format list have views in the listed formats only. An
// unlisted image takes any wanted format unchanged; a listed one takes its own format or its twin.
VkFormat vk_texture_view_format(const VkTexImage* img, VkFormat want)
{
    if (!img->listed || want == img->format || want == img->twin)
        return want;
    // exchange hands back the old value, so one caller alone sees 0 and logs. Relaxed order is
    // enough, as no other data depends on the flag.
    if (!g_view_logged.exchange(1, std::memory_order_relaxed))
        rt_log("vk: a target view of format %d over an image listing %d and %d: the image's own format", (int)want,
               (int)img->format, (int)img->twin);
    // The fallback reads the same texels, but sRGB conversion or component meaning may differ from
    // what was asked for.
    return img->format;
}

// NVN 2 additions: sparse tile layouts, native images made into textures, the
// plugin-image limits, the write-watch setting and the DLSS upscale record.
#include <gtest/gtest.h>
#include <string.h>

#include "core/base/host.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// Checks the NVN 2 additions from both sides: helper functions are called directly with tables of
// cases, while native images and the DLSS evaluation go through the guest entry points, with
// arguments in a Cpu's x registers and the answer in x0. Objects live in raw, 16-byte aligned byte
// arrays, which the tests then read through the layer's own structs. Cases that must end the run
// are death tests expecting exit code 70. P turns a pointer into the register value such a call
// takes.
#define P(x) ((uint64_t)(uintptr_t)(x))

nvn_texdesc desc(int target, int format, uint32_t w, uint32_t h, uint32_t d, uint32_t levels, int samples = 0)
{
    nvn_texdesc t{};
    t.target = target, t.format = format, t.width = w, t.height = h, t.depth = d, t.levels = levels;
    t.samples = samples;
    return t;
}

// A level counts only while it is at least one tile in each dimension. For 1024x512 with 128x128
// tiles, 1024x512, 512x256 and 256x128 count and 128x64 does not, giving 3. The tile shapes come
// to 65536 bytes, for example 128 * 128 * 4 or 64 * 32 * 32 * 1; for the 16-byte BC format,
// 256x256 texels are 64x64 blocks. The 3-byte format is the exception, as it borrows the 4-byte
// shape.
TEST(Nvn2Sparse, TileShapesAndWholeTileLevels)
{
    struct Case {
        const char* what;
        nvn_texdesc d;
        sparse_layout want;
    } cases[] = {
        {"4-byte 2D 1024x512, 11 levels", desc(1, 0x25, 1024, 512, 1, 11), {3, 128, 128, 1}},
        {"1-byte 3D", desc(2, 1, 256, 256, 256, 9), {3, 64, 32, 32}},
        {"3D depth limits the levels", desc(2, 1, 256, 256, 32, 9), {1, 64, 32, 32}},
        {"2-byte 2D", desc(1, 5, 256, 128, 1, 1), {1, 256, 128, 1}},
        {"8-byte 2D", desc(1, 22, 100, 100, 1, 4), {0, 128, 64, 1}},
        {"16-byte 3D", desc(2, 46, 16, 16, 16, 1), {1, 16, 16, 16}},
        {"3-byte blocks take the 4-byte shape", desc(1, 25, 128, 128, 1, 1), {1, 128, 128, 1}},
        {"BC blocks scale the tile by 4x4", desc(1, 67, 1024, 1024, 1, 3), {3, 256, 256, 1}},
        {"array target counts as 2D", desc(6, 0x25, 128, 128, 6, 2), {1, 128, 128, 1}},
    };
    for (const Case& k : cases) {
        // No case expects -1, so a field left unwritten shows up.
        sparse_layout got{-1, -1, -1, -1};
        nvn_sparse_tile_layout(&k.d, &got);
        EXPECT_EQ(got.levels, k.want.levels) << k.what;
        EXPECT_EQ(got.width, k.want.width) << k.what;
        EXPECT_EQ(got.height, k.want.height) << k.what;
        EXPECT_EQ(got.depth, k.want.depth) << k.what;
    }
}

TEST(Nvn2SparseDeathTest, UnusableDescriptionsEndTheRun)
{
    sparse_layout out;
    nvn_texdesc d = desc(1, 0, 64, 64, 1, 1);
    EXPECT_EXIT(nvn_sparse_tile_layout(&d, &out), ::testing::ExitedWithCode(70),
                "nvn2: sparse tile layout of unknown format 0");
    // The same description is valid apart from its sample count, so only that can end the run.
    d = desc(1, 0x25, 64, 64, 1, 1, 4);
    EXPECT_EXIT(nvn_sparse_tile_layout(&d, &out), ::testing::ExitedWithCode(70),
                "nvn2: sparse tile layout of a 4-sample texture");
}

// Builds a native image and a texture from it in the fixture's own storage. The builder starts as
// 0xA5 bytes so that a default left unset is not hidden by zeros; the image starts as zeros, which
// is what an uninitialized one looks like to the death test.
struct NativeImage : ::testing::Test {
    alignas(16) uint8_t b[128];
    alignas(16) uint8_t img[128];
    alignas(16) uint8_t tex[128];
    void SetUp() override
    {
        rt_config()->gpu = "null";
        memset(b, 0xA5, sizeof b);
        memset(img, 0, sizeof img);
        memset(tex, 0, sizeof tex);
    }
    void TearDown() override
    {
        Cpu c{};
        c.x[0] = P(tex);
        nvnp_nvnTextureFinalize(&c);
    }
    // Looks the entry point up by its mangled C++ name and calls it with two arguments. An unknown
    // name fails the test and returns 0 instead of calling null; ASSERT cannot be used here
    // because the function returns a value.
    uint64_t ov(const char* name, uint64_t a0, uint64_t a1 = 0)
    {
        GuestFn f = hostfn_stock(name);
        EXPECT_TRUE(f) << name;
        if (!f)
            return 0;
        Cpu c{};
        c.x[0] = a0, c.x[1] = a1;
        f(&c);
        return c.x[0];
    }
    // Defaults go first, since setting them later would undo the other setters. The device is just
    // a number with no object behind it. Returns the raw x0 of the texture call; callers mask it
    // with 0xff because a bool answer defines only the low byte.
    uint64_t texture_from(uint32_t handle, uint32_t format)
    {
        ov("_Z32nvnNativeImageBuilderSetDefaultsP21NVNnativeImageBuilder", P(b));
        ov("_Z30nvnNativeImageBuilderSetDeviceP21NVNnativeImageBuilderP9NVNdevice", P(b), 0x1000);
        ov("_Z30nvnNativeImageBuilderSetFormatP21NVNnativeImageBuilder9NVNformat", P(b), format);
        ov("_Z40nvnNativeImageBuilderSetMemoryPermissionP21NVNnativeImageBuilder30NVNnativeImageMemoryPermission",
           P(b), 1);
        ov("_Z41nvnNativeImageBuilderSetNativeImageHandleP21NVNnativeImageBuilderN2nn2gs17NativeImageHandleE", P(b),
           handle);
        EXPECT_EQ(ov("_Z24nvnNativeImageInitializeP14NVNnativeImagePK21NVNnativeImageBuilder", P(img), P(b)) & 0xff,
                  1u);
        return ov("_Z35nvnTextureInitializeFromNativeImageP10NVNtextureP14NVNnativeImage", P(tex), P(img));
    }
    const tex_t* t() { return (const tex_t*)tex; }
};

// The upper 16 bits of the handle are the width and the lower 16 the height: 0x18000d8 is 0x180 by
// 0xd8, or 384x216. A zero half becomes 1, so handle 0 gives a 1x1 texture.
TEST_F(NativeImage, HandleCarriesTheSize)
{
    struct Case {
        uint32_t handle, w, h;
    } cases[] = {{0x18000d8, 384, 216}, {0x01000080, 256, 128}, {0, 1, 1}, {0x00050000, 5, 1}};
    for (Case k : cases) {
        ASSERT_EQ(texture_from(k.handle, 0x25) & 0xff, 1u) << std::hex << k.handle;
        const nimage_t* i = (const nimage_t*)img;
        EXPECT_EQ(i->magic, NVN_MAGIC_NIMG);
        EXPECT_EQ(i->format, 0x25u);
        EXPECT_EQ(i->perm, 1u);
        EXPECT_EQ(t()->magic, NVN_MAGIC_TEX);
        EXPECT_EQ(t()->d.width, k.w);
        EXPECT_EQ(t()->d.height, k.h);
        EXPECT_EQ(t()->d.format, 0x25);
        EXPECT_EQ(t()->mem, nullptr) << "no storage behind a native image";
    }
    // A plugin handle that was never handed out counts as a size.
    ASSERT_EQ(texture_from(0x80000005u, 0x25) & 0xff, 1u);
    // Split the same way, top bit included: 0x8000 by 5.
    EXPECT_EQ(t()->d.width, 0x8000u);
    EXPECT_EQ(t()->d.height, 5u);
}

using NativeImageDeathTest = NativeImage;

TEST_F(NativeImageDeathTest, UninitializedOrFinalizedImageEndsTheRun)
{
    // The image is still all zeros here and so has no magic.
    EXPECT_EXIT(ov("_Z35nvnTextureInitializeFromNativeImageP10NVNtextureP14NVNnativeImage", P(tex), P(img)),
                ::testing::ExitedWithCode(70),
                "FATAL: nvn2: TextureInitializeFromNativeImage with an uninitialized native image");
    // A valid 1x1 image this time; finalizing clears its magic, so later use must end the run just
    // as it does for one never initialized.
    texture_from(0x10001, 0x25);
    ov("_Z22nvnNativeImageFinalizeP14NVNnativeImage", P(img));
    EXPECT_EQ(((const nimage_t*)img)->magic, 0u);
    EXPECT_EXIT(ov("_Z35nvnTextureInitializeFromNativeImageP10NVNtextureP14NVNnativeImage", P(tex), P(img)),
                ::testing::ExitedWithCode(70), "with an uninitialized native image");
}

// One past 4096 on either side, a zero and a negative size must all answer handle 0. The odd
// starting values 1 and 7 prove that the outputs were not written.
TEST(Nvn2Plugin, SizesOutsideTheRangeTakeNoMemory)
{
    uint8_t* px = (uint8_t*)1;
    uint32_t rb = 7;
    for (auto [w, h] : {std::pair{4097, 1}, std::pair{1, 4097}, std::pair{0, 16}, std::pair{16, -1}}) {
        EXPECT_EQ(nvn2_native_image_create(w, h, &px, &rb), 0u) << w << "x" << h;
        EXPECT_EQ(px, (uint8_t*)1);
        EXPECT_EQ(rb, 7u);
    }
    EXPECT_EQ(nvn2_native_image_touch(0x80000000u), 0) << "never created";
    EXPECT_EQ(nvn2_native_image_touch(0x12345), 0) << "not a plugin handle";
}

// The setting is start:size in hex, with or without 0x, and hi is exclusive: 80001000:2000 ends at
// 80003000. A zero size, a missing colon, non-hex text, null and a range that wraps
// (ffffffffffffffff + 2 is 1) are refused.
TEST(Nvn2WriteWatch, SettingParse)
{
    struct Case {
        const char* s;
        int ok;
        uint64_t lo, hi;
    } cases[] = {
        {"80001000:2000", 1, 0x80001000, 0x80003000},
        {"0x1000:0x10", 1, 0x1000, 0x1010},
        {"1000:0", 0, 0, 0},
        {"1000", 0, 0, 0},
        {"", 0, 0, 0},
        {"zz:10", 0, 0, 0},
        {"ffffffffffffffff:2", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const Case& k : cases) {
        uint64_t lo = 0, hi = 0;
        EXPECT_EQ(nvn2_write_watch_parse(k.s, &lo, &hi), k.ok) << (k.s ? k.s : "null");
        if (k.ok) {
            EXPECT_EQ(lo, k.lo);
            EXPECT_EQ(hi, k.hi);
        }
    }
}

TEST(Nvn2Dlss, UpscaleRecordFromTheParameters)
{
    alignas(16) uint8_t color_s[128] = {}, out_s[128] = {}, depth_s[128] = {}, motion_s[128] = {};
    tex_t* color = (tex_t*)color_s;
    tex_t* out = (tex_t*)out_s;
    color->d.width = 1280, color->d.height = 720;
    out->d.width = 2560, out->d.height = 1440;

    // Source and destination regions start at their bases. An input size of 0x0 means the rest of
    // the colour texture: 1280 - 8 = 1272 by 720 - 4 = 716. The destination is always the rest of
    // the output, 2560 - 16 = 2544 in that case. In the last case 1280 - INT32_MIN wraps to
    // INT32_MIN + 1280. up is set only with both depth and motion present and a zero motion base.
    struct Case {
        const char* what;
        bool depth, motion;
        int32_t color_base[2], input[2], motion_base[2], out_base[2];
        NVNcopyRegion sr, dr;
        uint8_t up;
    } cases[] = {
        {"no depth: a scaled copy of the input size", false, true, {0, 0}, {960, 540}, {0, 0}, {0, 0},
         {0, 0, 0, 960, 540, 1}, {0, 0, 0, 2560, 1440, 1}, 0},
        {"input 0x0 with a colour base", false, false, {8, 4}, {0, 0}, {0, 0}, {16, 8},
         {8, 4, 0, 1272, 716, 1}, {16, 8, 0, 2544, 1432, 1}, 0},
        {"depth and motion: temporal upscale", true, true, {0, 0}, {960, 540}, {0, 0}, {0, 0},
         {0, 0, 0, 960, 540, 1}, {0, 0, 0, 2560, 1440, 1}, 1},
        {"a motion base makes a plain copy", true, true, {0, 0}, {960, 540}, {2, 0}, {0, 0},
         {0, 0, 0, 960, 540, 1}, {0, 0, 0, 2560, 1440, 1}, 0},
        {"bases at INT32_MIN wrap instead of overflowing", false, false, {INT32_MIN, 0}, {0, 0}, {0, 0},
         {0, INT32_MIN}, {INT32_MIN, 0, 0, INT32_MIN + 1280, 720, 1}, {0, INT32_MIN, 0, 2560, INT32_MIN + 1440, 1}, 0},
    };
    for (const Case& k : cases) {
        dlss_params p{};
        p.color.tex = color;
        p.output.tex = out;
        p.depth.tex = k.depth ? depth_s : nullptr;
        p.motion.tex = k.motion ? motion_s : nullptr;
        memcpy(p.color_base, k.color_base, 8);
        memcpy(p.input_size, k.input, 8);
        memcpy(p.motion_base, k.motion_base, 8);
        memcpy(p.output_base, k.out_base, 8);
        p.jitter[0] = 0.25f, p.jitter[1] = -0.5f;
        p.motion_scale[0] = 1280, p.motion_scale[1] = 720;
        // Any nonzero reset has to reach the op as exactly 1, hence a value other than 1.
        p.reset = 7;
        p_copy_t2t op{};
        nvn_dlss_fill(&p, color, out, &op);
        EXPECT_EQ(memcmp(&op.sr, &k.sr, sizeof k.sr), 0) << k.what << ": " << op.sr.xoffset << "," << op.sr.yoffset
                                                         << " " << op.sr.width << "x" << op.sr.height;
        EXPECT_EQ(memcmp(&op.dr, &k.dr, sizeof k.dr), 0) << k.what;
        EXPECT_EQ(op.flags, 1) << k.what;
        EXPECT_EQ(op.up, k.up) << k.what;
        // A plain copy carries no temporal state: reset, jitter and motion scale stay 0 even
        // though the parameters set them.
        EXPECT_EQ(op.reset, k.up ? 1 : 0) << k.what;
        EXPECT_EQ(op.jitter[0], k.up ? 0.25f : 0.0f) << k.what;
        EXPECT_EQ(op.mscale[1], k.up ? 720.0f : 0.0f) << k.what;
    }
}

// The evaluation recorded into a real command buffer: one COPY_T2T op whose
// textures are the recording's pinned copies.
TEST(Nvn2Dlss, EvaluationRecordsOneUpscaleCopy)
{
    rt_config()->gpu = "null";
    alignas(16) static uint8_t cmd[160], ctl[4096], tb[128], tex[4][128];
    // Each call gets a fresh Cpu, so registers beyond the listed arguments are 0 and nothing leaks
    // from one call to the next.
    auto call = [](GuestFn f, std::initializer_list<uint64_t> a) {
        Cpu c{};
        int i = 0;
        for (uint64_t v : a)
            c.x[i++] = v;
        f(&c);
        return c.x[0];
    };
    // In the order of tex: colour, output, depth, motion.
    const uint32_t size[4][2] = {{1280, 720}, {2560, 1440}, {1280, 720}, {1280, 720}};
    for (int i = 0; i < 4; i++) {
        call(nvnp_nvnTextureBuilderSetDefaults, {P(tb)});
        call(nvnp_nvnTextureBuilderSetFormat, {P(tb), 0x25});
        call(nvnp_nvnTextureBuilderSetSize2D, {P(tb), size[i][0], size[i][1]});
        ASSERT_EQ(call(nvnp_nvnTextureInitialize, {P(tex[i]), P(tb)}), 1u);
    }
    dlss_params p{};
    p.color.tex = tex[0], p.output.tex = tex[1], p.depth.tex = tex[2], p.motion.tex = tex[3];
    p.input_size[0] = 960, p.input_size[1] = 540;
    p.jitter[0] = 0.5f;

    call(nvnp_nvnCommandBufferInitialize, {P(cmd)});
    call(nvnp_nvnCommandBufferAddControlMemory, {P(cmd), P(ctl), sizeof ctl});
    call(nvnp_nvnCommandBufferBeginRecording, {P(cmd)});
    call(nvnp_nvnCommandBufferEvaluateDlss, {P(cmd), 0, P(&p)});
    uint64_t h = call(nvnp_nvnCommandBufferEndRecording, {P(cmd)});
    ASSERT_NE(h, 0u);
    int copies = 0;
    // The handle is the address of the first op header. An op's size includes its header and
    // padding, so adding it lands on the next header; each one is checked before its size is used,
    // and OP_END stops the walk.
    for (const uint8_t* at = (const uint8_t*)h;;) {
        const op_hdr* o = nvn_op_check(at, "test");
        if (o->op == OP_END)
            break;
        if (o->op == OP_COPY_T2T) {
            copies++;
            const p_copy_t2t* c = (const p_copy_t2t*)(o + 1);
            ASSERT_TRUE(c->src && c->dst && c->depth && c->motion);
            EXPECT_NE((const void*)c->src, (const void*)tex[0]) << "a pinned copy, not the game's object";
            EXPECT_EQ(c->src->d.width, 1280u);
            EXPECT_EQ(c->dst->d.width, 2560u);
            EXPECT_EQ(c->up, 1);
            EXPECT_EQ(c->sr.width, 960);
            EXPECT_EQ(c->dr.height, 1440);
            EXPECT_EQ(c->jitter[0], 0.5f);
            EXPECT_EQ(c->has_sv, 0);
        }
        at += o->size;
    }
    EXPECT_EQ(copies, 1);
    // Comes last because the stream and the pinned textures read above belong to this command
    // buffer.
    call(nvnp_nvnCommandBufferFinalize, {P(cmd)});
}

TEST(Nvn2DlssDeathTest, EvaluationWithoutOutputEndsTheRun)
{
    alignas(16) static uint8_t cmd[160];
    alignas(16) static uint8_t color[128];
    // The output texture stays null. The command buffer is never initialized, so the texture check
    // has to stop the call before anything is recorded.
    dlss_params p{};
    p.color.tex = color;
    Cpu c{};
    c.x[0] = P(cmd), c.x[2] = P(&p);
    EXPECT_EXIT(nvnp_nvnCommandBufferEvaluateDlss(&c), ::testing::ExitedWithCode(70),
                "nvn: EvaluateDlss without a colour or output texture");
}

}  // namespace

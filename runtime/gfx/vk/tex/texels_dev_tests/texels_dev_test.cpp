// ReadTexels and WriteTexels on lavapipe (validation on) over a guest heap:
// mirrored textures read and written in their storage, GPU-only and
// GPU-owned ones in their images (levels, layers, slices, block and
// three-component formats), a texture aliasing a physical pool, the decoded
// images of ASTC textures, and what is refused. Expected bytes are laid out
// by hand or read from the image by a copy of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

using tex_dev::kMods;
using tex_dev::MiB;
using tex_dev::full_barrier;
using tex_dev::raw_level;

struct Texels : tex_dev::HeapAndPool {
    pool_t phys{};     // a physical pool, torn down with the device's memory
    // A texture of the pool at byte off of it (p null: GPU-only at off).
    tex_t texture(uint64_t off, int format, uint32_t w, uint32_t h, uint32_t levels, int target = 1,
                  uint32_t depth = 1, pool_t* p = (pool_t*)1, int flags = 0)
    {
        if (p == (pool_t*)1)
            p = &pool;
        tex_t t;
        memset(&t, 0, sizeof t);
        t.pool = p;
        t.mem = (uint8_t*)(uintptr_t)(p ? (uint64_t)(uintptr_t)p->mem + off : off);
        t.d.target = target;
        t.d.format = format;
        t.d.flags = flags;
        t.d.width = w;
        t.d.height = h;
        t.d.depth = depth;
        t.d.levels = levels;
        nvn_tex_layout(&t.d, &t.L);
        return t;
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return v;
}

view_t level_layer(uint32_t level, uint32_t layer)
{
    view_t v;
    memset(&v, 0, sizeof v);
    v.set_levels = 1, v.base_level = (uint8_t)level, v.nlevels = 1;
    v.set_layers = 1, v.min_layer = (uint16_t)layer, v.nlayers = 1;
    return v;
}

// Writes a whole level and layer of zeros, then a region of pattern bytes
// at (x, y) with padded pitches, and reads the whole level back: the
// pattern where written, zeros around. bpb bytes per block of bw x bh.
void round_trip(const tex_t& t, uint32_t level, uint32_t layer, uint32_t lw, uint32_t lh, int bw, int bpb,
                int x, int y, int w, int h, const char* what)
{
    view_t v = level_layer(level, layer);
    uint64_t lrow = (uint64_t)(lw + bw - 1) / bw * bpb, lrows = (lh + bw - 1) / bw;
    std::vector<uint8_t> zeros(lrow * lrows, 0);
    NVNcopyRegion all{0, 0, 0, (int)lw, (int)lh, 1};
    vk_write_texels(&t, &v, &all, zeros.data(), 0, 0);
    uint64_t rrow = (uint64_t)(w + bw - 1) / bw * bpb, rrows = (uint64_t)(h + bw - 1) / bw;
    uint64_t pitch = rrow + 12;   // padded rows
    std::vector<uint8_t> src = pattern(pitch * rrows, (uint8_t)(level * 16 + layer * 4 + 1));
    NVNcopyRegion r{x, y, 0, w, h, 1};
    vk_write_texels(&t, &v, &r, src.data(), pitch, 0);
    std::vector<uint8_t> got(lrow * lrows, 0xaa);
    vk_read_texels(&t, &v, &all, got.data(), 0, 0);
    std::vector<uint8_t> want(lrow * lrows, 0);
    for (uint64_t j = 0; j < rrows; j++)
        memcpy(&want[(y / bw + j) * lrow + (uint64_t)(x / bw) * bpb], &src[j * pitch], rrow);
    EXPECT_EQ(got, want) << what << " level " << level << " layer " << layer;
}

// ---- storage -------------------------------------------------------------------------

TEST_F(Texels, MirroredTexturesAreReadAndWrittenInTheirStorage)
{
    // Block-linear RGBA8 and BC1 with levels and layers, and a pitch texture.
    tex_t rgba = texture(0, 37, 64, 32, 3, 4, 2);
    tex_t bc1 = texture(2 * MiB, 65, 64, 64, 2);
    ASSERT_NE(vk_texture_get(&rgba), nullptr);
    ASSERT_TRUE(vk_texture_get(&rgba)->mirrored);
    round_trip(rgba, 0, 0, 64, 32, 1, 4, 4, 2, 20, 9, "RGBA8");
    round_trip(rgba, 1, 1, 32, 16, 1, 4, 3, 5, 7, 6, "RGBA8");
    round_trip(rgba, 2, 0, 16, 8, 1, 4, 0, 0, 16, 8, "RGBA8");
    round_trip(bc1, 0, 0, 64, 64, 4, 8, 8, 4, 17, 12, "BC1");
    round_trip(bc1, 1, 0, 32, 32, 4, 8, 0, 0, 32, 32, "BC1");

    // A pitch texture's storage is rows of its stride: written bytes land at
    // y * stride + x * 4, worked out here by hand.
    tex_t lin = texture(4 * MiB, 37, 40, 10, 1, 1, 1, (pool_t*)1, 0x10);
    uint64_t stride = nvn_tex_linear_stride(&lin.d);
    ASSERT_EQ(stride, 160u);
    std::vector<uint8_t> src = pattern(3 * 5 * 4, 9);
    NVNcopyRegion r{6, 2, 0, 5, 3, 1};
    vk_write_texels(&lin, nullptr, &r, src.data(), 0, 0);
    const uint8_t* st = lin.mem;
    for (int j = 0; j < 3; j++)
        EXPECT_EQ(memcmp(st + (2 + j) * stride + 6 * 4, &src[j * 20], 20), 0) << "row " << j;
    std::vector<uint8_t> back(src.size());
    vk_read_texels(&lin, nullptr, &r, back.data(), 0, 0);
    EXPECT_EQ(back, src);
}

// ---- images --------------------------------------------------------------------------

TEST_F(Texels, GpuOnlyTexturesAreReadAndWrittenInTheirImages)
{
    // No CPU-visible pool: the image holds the content.
    tex_t arr = texture(0x30000000, 37, 32, 32, 3, 4, 2, nullptr);
    const VkTexImage* img = vk_texture_get(&arr);
    ASSERT_NE(img, nullptr);
    ASSERT_FALSE(img->mirrored);
    for (uint32_t l = 0; l < 3; l++)
        for (uint32_t a = 0; a < 2; a++)
            round_trip(arr, l, a, 32 >> l, 32 >> l, 1, 4, (int)l, 1, 5, 3, "RGBA8 array");
    // The image itself holds it (the test's own copy of level 1 layer 1).
    std::vector<uint8_t> raw = raw_level(img, 1, 1, 16, 16, 4);
    std::vector<uint8_t> via(16 * 16 * 4);
    view_t v = level_layer(1, 1);
    NVNcopyRegion all{0, 0, 0, 16, 16, 1};
    vk_read_texels(&arr, &v, &all, via.data(), 0, 0);
    EXPECT_EQ(raw, via);

    // A layer picked by the region's z offset instead of the view.
    std::vector<uint8_t> src = pattern(8 * 8 * 4, 77);
    NVNcopyRegion z1{0, 0, 1, 8, 8, 1};
    vk_write_texels(&arr, nullptr, &z1, src.data(), 0, 0);
    raw = raw_level(img, 0, 1, 32, 32, 4);
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(memcmp(&raw[j * 32 * 4], &src[j * 32], 32), 0) << "row " << j;

    // BC1 blocks up to the level's edge: level 1 of a 20x20 image is 10x10,
    // so its last block column and row hold 2 texels each.
    tex_t bc = texture(0x31000000, 65, 20, 20, 2, 1, 1, nullptr);
    ASSERT_NE(vk_texture_get(&bc), nullptr);
    round_trip(bc, 0, 0, 20, 20, 4, 8, 4, 8, 16, 12, "BC1");
    round_trip(bc, 1, 0, 10, 10, 4, 8, 4, 4, 6, 6, "BC1 edge");

    // 3D: slices 1 and 2 of 4, each its own copy.
    tex_t vol = texture(0x32000000, 37, 8, 8, 1, 2, 4, nullptr);
    const VkTexImage* vi = vk_texture_get(&vol);
    ASSERT_NE(vi, nullptr);
    std::vector<uint8_t> slices = pattern(2 * 8 * 8 * 4, 3), zero(4 * 8 * 8 * 4, 0);
    NVNcopyRegion whole{0, 0, 0, 8, 8, 4}, two{0, 0, 1, 8, 8, 2};
    vk_write_texels(&vol, nullptr, &whole, zero.data(), 0, 0);
    vk_write_texels(&vol, nullptr, &two, slices.data(), 0, 0);
    std::vector<uint8_t> got(4 * 256, 0xaa);
    vk_read_texels(&vol, nullptr, &whole, got.data(), 0, 0);
    std::vector<uint8_t> want(4 * 256, 0);
    memcpy(&want[256], slices.data(), 512);
    EXPECT_EQ(got, want);
}

TEST_F(Texels, DepthAndStencilTexelsMoveThroughTheirAspect)
{
    struct Row {
        int format, bytes;
        VkImageAspectFlags aspect;
    } rows[] = {{50, 2, VK_IMAGE_ASPECT_DEPTH_BIT}, {49, 1, VK_IMAGE_ASPECT_STENCIL_BIT}};
    uint64_t addr = 0x3b000000;
    for (const Row& w : rows) {
        tex_t t = texture(addr, w.format, 16, 8, 1, 1, 1, nullptr);
        addr += 0x100000;
        const VkTexImage* img = vk_texture_get(&t);
        if (!img) {
            ADD_FAILURE() << "no image for NVN format " << w.format;
            continue;
        }
        std::vector<uint8_t> src = pattern(16 * 8 * w.bytes, (uint8_t)w.format), back(src.size());
        NVNcopyRegion all{0, 0, 0, 16, 8, 1};
        vk_write_texels(&t, nullptr, &all, src.data(), 0, 0);
        EXPECT_EQ(raw_level(img, 0, 0, 16, 8, w.bytes, w.aspect), src) << w.format;
        vk_read_texels(&t, nullptr, &all, back.data(), 0, 0);
        EXPECT_EQ(back, src) << w.format;
    }
}

TEST_F(Texels, ThreeComponentTexelsAreHeldWithTheFormatsOne)
{
    // RGB16F (6 bytes) in an RGBA16F image: the fourth half is 1.0 (0x3C00).
    tex_t t = texture(0x33000000, 29, 8, 4, 1, 1, 1, nullptr);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->format, VK_FORMAT_R16G16B16A16_SFLOAT);
    std::vector<uint8_t> src = pattern(8 * 4 * 6, 5);
    NVNcopyRegion all{0, 0, 0, 8, 4, 1};
    vk_write_texels(&t, nullptr, &all, src.data(), 0, 0);
    std::vector<uint8_t> raw = raw_level(img, 0, 0, 8, 4, 8);
    for (int px = 0; px < 32; px++) {
        EXPECT_EQ(memcmp(&raw[px * 8], &src[px * 6], 6), 0) << px;
        EXPECT_EQ(raw[px * 8 + 6] | raw[px * 8 + 7] << 8, 0x3C00) << px;
    }
    std::vector<uint8_t> back(src.size());
    vk_read_texels(&t, nullptr, &all, back.data(), 0, 0);
    EXPECT_EQ(back, src);
}

TEST_F(Texels, AGpuOwnedMirroredTextureGetsTheTexelsInStorageAndImage)
{
    tex_t t = texture(5 * MiB, 37, 16, 8, 1, 1, 1, (pool_t*)1, 0x10);
    ASSERT_NE(vk_texture_get(&t), nullptr);
    vk_texture_gpu_written(&t);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_EQ(img->gpu_owned, 1);
    std::vector<uint8_t> src = pattern(16 * 8 * 4, 21);
    NVNcopyRegion all{0, 0, 0, 16, 8, 1};
    vk_write_texels(&t, nullptr, &all, src.data(), 0, 0);
    uint64_t stride = nvn_tex_linear_stride(&t.d);
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(memcmp(t.mem + j * stride, &src[j * 64], 64), 0) << "storage row " << j;
    EXPECT_EQ(raw_level(img, 0, 0, 16, 8, 4), src) << "the image";
}

TEST_F(Texels, ATextureAliasingAPhysicalPoolIsWrittenAndReadInItsImage)
{
    phys.magic = 1;
    phys.flags = 0x189;   // CPU_NO_ACCESS, GPU_NO_ACCESS, COMPRESSIBLE, PHYSICAL
    phys.mem = (uint8_t*)(uintptr_t)0x8100000000ull;
    phys.game_mem = (uint8_t*)(uintptr_t)(heap + 12 * MiB);
    phys.size = 256 * 1024;
    ASSERT_EQ(vk_pool_init(&phys), 1);
    tex_t t = texture(0, 37, 64, 64, 1, 1, 1, &phys);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->mirrored, 0);
    EXPECT_EQ(img->bound, 1);
    std::vector<uint8_t> src = pattern(16384, 33), got(16384, 0);
    NVNcopyRegion r{0, 0, 0, 64, 64, 1};
    vk_write_texels(&t, nullptr, &r, src.data(), 256, 16384);
    vk_read_texels(&t, nullptr, &r, got.data(), 256, 16384);
    EXPECT_EQ(got, src);
}

// ---- decoded ASTC images -------------------------------------------------------------

// One ASTC void-extent block of the colour (r, g, b, a) in UNORM16.
void void_extent(uint8_t* b, uint16_t r, uint16_t g, uint16_t bl, uint16_t a)
{
    uint64_t lo = 0xFFFFFFFFFFFFFDFCull;   // 0x1FC, LDR, reserved bits set, no extent
    uint64_t hi = (uint64_t)r | (uint64_t)g << 16 | (uint64_t)bl << 32 | (uint64_t)a << 48;
    memcpy(b, &lo, 8);
    memcpy(b + 8, &hi, 8);
}

TEST_F(Texels, AstcTexturesAreWrittenDecodedAndCopiedForTheCapture)
{
    tex_t t = texture(0x34000000, 121, 16, 16, 2, 1, 1, nullptr);   // ASTC 4x4, linear
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->format, VK_FORMAT_R8G8B8A8_UNORM) << "decoded on the CPU";

    // WriteTexels of 2x1 blocks at block (1, 2): decoded into the image.
    // 0x1234 is 18 * 256 + 52: the decoded byte is its high byte, 18.
    uint8_t blocks[32];
    void_extent(blocks, 0x1234, 0x8000, 0xFFFF, 0x00FF);
    void_extent(blocks + 16, 0, 0, 0, 0xFFFF);
    NVNcopyRegion r{4, 8, 0, 8, 4, 1};
    vk_write_texels(&t, nullptr, &r, blocks, 0, 0);

    VkTexDecoded d;
    ASSERT_EQ(vk_texture_decoded(&t, &d), 1);
    EXPECT_EQ(d.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(d.levels, 2u);
    EXPECT_EQ(d.layers, 1u);
    EXPECT_EQ(d.bytes[0], 16u * 16 * 4);
    EXPECT_EQ(d.bytes[1], 8u * 8 * 4);
    EXPECT_EQ(d.bytes[2], 0u);

    std::vector<uint8_t> lvl(1024, 0xaa);
    ASSERT_EQ(vk_texture_decoded_copy(&t, d.format, 0, 0, 1, lvl.data(), 1024, 0), 1);
    for (int y = 8; y < 12; y++) {
        for (int x = 4; x < 8; x++) {
            const uint8_t* p = &lvl[(y * 16 + x) * 4];
            EXPECT_EQ(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3], 0x1280FF00) << x << "," << y;
        }
        const uint8_t* q = &lvl[(y * 16 + 8) * 4];
        EXPECT_EQ(q[0] << 24 | q[1] << 16 | q[2] << 8 | q[3], 0x000000FF) << "second block, row " << y;
    }

    // ReadTexels of an ASTC texture answers zeros.
    std::vector<uint8_t> z(32, 0xaa);
    std::string err = capture_stderr([&] { vk_read_texels(&t, nullptr, &r, z.data(), 0, 0); });
    EXPECT_EQ(z, std::vector<uint8_t>(32, 0));
    EXPECT_NE(err.find("the image holds decoded RGBA8; zeros returned"), std::string::npos) << err;

    // The capture's copy into the image, and its checks.
    std::vector<uint8_t> l1 = pattern(256, 40), back(256, 0);
    EXPECT_EQ(vk_texture_decoded_copy(&t, d.format, 1, 0, 1, l1.data(), 255, 1), 0) << "wrong byte count";
    EXPECT_EQ(vk_texture_decoded_copy(&t, VK_FORMAT_BC7_UNORM_BLOCK, 1, 0, 1, l1.data(), 256, 1), 0);
    EXPECT_EQ(vk_texture_decoded_copy(&t, d.format, 2, 0, 1, l1.data(), 256, 1), 0) << "no level 2";
    EXPECT_EQ(vk_texture_decoded_copy(&t, d.format, 1, 0, 2, l1.data(), 512, 1), 0) << "one layer only";
    EXPECT_EQ(vk_texture_decoded_copy(&t, d.format, 1, 0, 0, l1.data(), 0, 1), 0);
    ASSERT_EQ(vk_texture_decoded_copy(&t, d.format, 1, 0, 1, l1.data(), 256, 1), 1);
    ASSERT_EQ(vk_texture_decoded_copy(&t, d.format, 1, 0, 1, back.data(), 256, 0), 1);
    EXPECT_EQ(back, l1);

    tex_t rgba = texture(0x35000000, 37, 16, 16, 1, 1, 1, nullptr);
    ASSERT_NE(vk_texture_get(&rgba), nullptr);
    EXPECT_EQ(vk_texture_decoded(&rgba, &d), 0) << "not ASTC";
    vk_texture_release(&t);
    EXPECT_EQ(vk_texture_decoded(&t, &d), 0) << "released";
}

// ---- the storage census and the last GPU write ---------------------------------------

TEST_F(Texels, StorageBoundImagesAreCountedOnceAndTheirLastWriteIsKept)
{
    tex_t t = texture(0x39000000, 37, 16, 16, 1, 1, 1, nullptr), other = texture(0x3a000000, 37, 16, 16, 1, 1, 1,
                                                                                 nullptr);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(vk_texture_last_write(&other), 0u) << "no record";
    std::string err = capture_stderr([&] {
        vk_texture_lock_shared();
        EXPECT_EQ(vk_texture_storage_bound_shared(img), 0) << "not noted yet";
        vk_texture_unlock_shared();
        vk_texture_lock();
        vk_texture_storage_bound_locked(img);
        vk_texture_storage_bound_locked(img);
        vk_texture_unlock();
        vk_texture_lock_shared();
        EXPECT_EQ(vk_texture_storage_bound_shared(img), 1);
        vk_texture_unlock_shared();
        vk_texture_storage_census_log();
    });
    EXPECT_EQ(count_in(err, "bound as storage (1 images so far, 1 of them render targets"), 1) << err;
    EXPECT_NE(err.find("vk: storage census: 1 images bound as storage, 1 of them render targets"), std::string::npos)
        << err;
    ((Tex*)img)->wr_fence.store(7);
    EXPECT_EQ(vk_texture_last_write(&t), 7u);
}

// ---- refusals ------------------------------------------------------------------------

TEST_F(Texels, StorageOutsideItsPoolOrReadableMemoryIsNeverTouched)
{
    // The storage runs 4 KiB past the pool's end (into heap memory that
    // belongs to nobody's texture), and a pool over guest addresses that
    // are not committed.
    tex_t past = texture(8 * MiB - 4096, 37, 64, 64, 1);
    uint8_t* beyond = past.mem + 4096;
    memset(beyond, 0x5c, 4096);
    pool_t ghost{};
    ghost.magic = 1;
    ghost.flags = 0x4;
    ghost.mem = (uint8_t*)(uintptr_t)(heap + 128 * MiB);   // past the 64 MiB heap
    ghost.size = 4 * MiB;
    tex_t nowhere = texture(0, 37, 64, 64, 1, 1, 1, &ghost);
    struct Case {
        const char* what;
        tex_t* t;
    } cases[] = {{"past its pool", &past}, {"not readable", &nowhere}};
    for (const Case& c : cases) {
        NVNcopyRegion r{0, 0, 0, 64, 64, 1};
        std::vector<uint8_t> src(64 * 64 * 4, 0x11), dst(64 * 64 * 4, 0xaa);
        std::string err = capture_stderr([&] {
            vk_write_texels(c.t, nullptr, &r, src.data(), 0, 0);
            vk_read_texels(c.t, nullptr, &r, dst.data(), 0, 0);
        });
        EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0)) << c.what << ": zeros read";
        EXPECT_NE(err.find("lies outside its pool or readable guest memory"), std::string::npos) << c.what << err;
    }
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(beyond[i], 0x5c) << "byte " << i << " past the pool was written";
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(past.mem[i], 0) << "the part inside the pool was written too";
}

TEST_F(Texels, RefusedRegionsAndFormats)
{
    tex_t rgba = texture(0x36000000, 37, 32, 32, 3, 1, 1, nullptr);
    tex_t d24s8 = texture(0x37000000, 53, 32, 32, 1, 1, 1, nullptr);
    ASSERT_NE(vk_texture_get(&rgba), nullptr);
    ASSERT_NE(vk_texture_get(&d24s8), nullptr);
    std::vector<uint8_t> ones(32 * 32 * 4, 0x11);
    NVNcopyRegion all{0, 0, 0, 32, 32, 1};
    vk_write_texels(&rgba, nullptr, &all, ones.data(), 0, 0);

    view_t other_format;
    memset(&other_format, 0, sizeof other_format);
    other_format.set_format = 1, other_format.format = 38;
    view_t past_levels = level_layer(3, 0), layer1 = level_layer(0, 1);
    struct Case {
        const char* what;
        tex_t* t;
        const view_t* v;
        NVNcopyRegion r;
        int read_zeros;          // 1 zeros, 0 left as it was
        const char* log;
    } cases[] = {
        {"width 0", &rgba, nullptr, {0, 0, 0, 0, 4, 1}, 0, "ReadTexels: invalid region"},
        {"negative offset", &rgba, nullptr, {-1, 0, 0, 4, 4, 1}, 0, "ReadTexels: invalid region"},
        {"past the level", &rgba, nullptr, {30, 0, 0, 4, 4, 1}, 1, "outside level 0"},
        {"a layer the image lacks", &rgba, &layer1, {0, 0, 0, 4, 4, 1}, 1, "outside level 0"},
        {"a level the image lacks", &rgba, &past_levels, {0, 0, 0, 4, 4, 1}, 1, "the image has 3 levels"},
        {"packed depth-stencil", &d24s8, nullptr, {0, 0, 0, 4, 4, 1}, 1, "packed depth-stencil format 0x35"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> dst(64, 0xaa);
        std::string err = capture_stderr([&] { vk_read_texels(c.t, c.v, &c.r, dst.data(), 16, 64); });
        EXPECT_EQ(dst, std::vector<uint8_t>(64, c.read_zeros ? 0 : 0xaa)) << c.what;
        EXPECT_NE(err.find(c.log), std::string::npos) << c.what << ": " << err;
    }
    // A write through a view of another format changes nothing.
    std::vector<uint8_t> twos(16 * 4, 0x22);
    NVNcopyRegion small{0, 0, 0, 4, 4, 1};
    std::string err = capture_stderr([&] { vk_write_texels(&rgba, &other_format, &small, twos.data(), 0, 0); });
    EXPECT_NE(err.find("WriteTexels: invalid region 0,0,0 4x4x1 or view format"), std::string::npos) << err;
    std::vector<uint8_t> got(16 * 4);
    vk_read_texels(&rgba, nullptr, &small, got.data(), 0, 0);
    EXPECT_EQ(got, std::vector<uint8_t>(64, 0x11));
}

TEST_F(Texels, LevelsLeftOutOfTheImageReadAsZerosAndTakeWritesSilently)
{
    // An image that left out its top level (as the quality drop does): NVN
    // level 1 is image level 0. The record is set up by hand, since drops
    // come only with very large or re-encoded textures.
    tex_t t = texture(0x38000000, 37, 32, 32, 3, 1, 1, nullptr);
    vk_texture_lock();
    Tex* e = (Tex*)vk_texture_get(&t);
    ASSERT_NE(e, nullptr);
    e->pub.drop = 1;
    e->pub.levels = 2;
    e->pub.width = e->pub.height = 16;
    vk_texture_unlock();
    view_t l0 = level_layer(0, 0), l1 = level_layer(1, 0);
    std::vector<uint8_t> src = pattern(16 * 16 * 4, 90);
    NVNcopyRegion top{0, 0, 0, 32, 32, 1}, lvl1{0, 0, 0, 16, 16, 1};
    std::vector<uint8_t> big(32 * 32 * 4, 0x33), dst(32 * 32 * 4, 0xaa);
    vk_write_texels(&t, &l0, &top, big.data(), 0, 0);   // accepted, nothing to do
    vk_read_texels(&t, &l0, &top, dst.data(), 0, 0);
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0));
    vk_write_texels(&t, &l1, &lvl1, src.data(), 0, 0);
    EXPECT_EQ(raw_level(&e->pub, 0, 0, 16, 16, 4), src) << "NVN level 1 is image level 0";
    vk_texture_lock();
    e->pub.drop = 0;
    e->pub.levels = 3;
    e->pub.width = e->pub.height = 32;
    vk_texture_unlock();
}

}  // namespace

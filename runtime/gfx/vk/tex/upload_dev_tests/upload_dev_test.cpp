// Texture uploads on lavapipe (the display of test.sh, validation on) from a
// 128 MiB guest heap with its write watch: each texture's storage is made
// block-linear from linear bytes by the layout code's own swizzle, uploaded
// at first use, and its image read back with vkCmdCopyImageToBuffer; the
// expected texels are the linear bytes themselves, or libastcenc's decode of
// the ASTC blocks. Every test runs in its own process.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/astc_tests/astc_ref.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "gfx/vk/tex/vk_tex_knobs.h"
#include "platform/platform.h"
#include "run.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, kHeap = 128 * MiB;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

using tex_dev::noise;

// Each test gets memory, then the write watch, then Vulkan brought up in SetUp, and TearDown takes
// them down again. The one pool spans the whole heap, so with it an offset given to texture() is
// an offset into both; tests that need other bounds pass a pool of their own.
struct Uploads : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool;
    long errors0 = 0;

    void SetUp() override
    {
        // gtest still runs TearDown after a skip in SetUp, which is why TearDown tests DISPLAY
        // again: without a display nothing was brought up and there is nothing to shut down.
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        // The variables are set before the init calls below, so that they are in place whenever
        // those read them. The 2048 limit is what makes the 8192-wide texture of a later test lose
        // its two largest levels.
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        setenv("QELT_TEX_MAX", "2048", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(kHeap, &heap), 0u);
        ASSERT_EQ(mem_watch_init(), 1);
        // Read before vk_init and compared after vk_shutdown, so an error raised while the device
        // is created or destroyed fails the test too.
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        memset(&pool, 0, sizeof pool);
        pool.magic = 1;
        pool.flags = 2;   // CPU-visible storage: its textures are mirrored
        pool.mem = (uint8_t*)(uintptr_t)heap;
        pool.size = kHeap;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        // Uploads still recorded refer to images and staging buffers, so they are flushed before
        // any of those are destroyed; the device goes last.
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }

    // Builds the texture by hand at a heap offset and works out its layout; it writes no texels
    // and uploads nothing. The result keeps a pointer to the pool, which must outlive it.
    tex_t texture(uint64_t off, int format, uint32_t w, uint32_t h, uint32_t levels, pool_t* p = nullptr)
    {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.pool = p ? p : &pool;
        t.mem = (uint8_t*)(uintptr_t)(heap + off);
        // Relative to the pool and signed: a texture at 1 MiB of the heap with a pool that starts
        // at 2 MiB gets -1 MiB, which the test of bad storage relies on.
        t.off = (int64_t)(heap + off - (uint64_t)(uintptr_t)t.pool->mem);
        t.d.target = 1;
        t.d.format = format;
        t.d.width = w;
        t.d.height = h;
        t.d.depth = 1;
        t.d.levels = levels;
        t.d.swizzle_r = 2, t.d.swizzle_g = 3, t.d.swizzle_b = 4, t.d.swizzle_a = 5;
        // The layout follows from t.d as it is now. A caller that changes t.d afterwards (pitch
        // flag, array target, depth) must call nvn_tex_layout again, or t.L describes the old
        // texture.
        nvn_tex_layout(&t.d, &t.L);
        return t;
    }
};

// Linear block rows of one level: ceil(w / bw) blocks of bpb bytes each row.
struct Level {
    uint32_t w, h;
    // pitch is the bytes of one row of blocks without padding and rows counts rows of blocks, not
    // of texels; bytes holds pitch * rows.
    uint64_t pitch, rows;
    std::vector<uint8_t> bytes;
};

// Only makes the expected bytes; store() puts them into the guest storage. The same texture and
// seed always give the same noise, with a different seed for each level so that swapped levels
// show up as a mismatch.
std::vector<Level> levels_of(const tex_t& t, uint64_t seed)
{
    int bw, bh, bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
    std::vector<Level> out;
    for (uint32_t l = 0; l < t.d.levels; l++) {
        Level v;
        v.w = t.d.width >> l ? t.d.width >> l : 1;
        v.h = t.d.height >> l ? t.d.height >> l : 1;
        // Rounds up to whole blocks. Level 2 of the 20x12 BC1 texture is 5x3 texels: (5 + 3) / 4 =
        // 2 blocks of 8 bytes make a pitch of 16, and (3 + 3) / 4 = 1 row.
        v.pitch = (uint64_t)(v.w + bw - 1) / bw * bpb;
        v.rows = (v.h + bh - 1) / bh;
        v.bytes = noise(v.pitch * v.rows, seed * 16 + l);
        out.push_back(std::move(v));
    }
    return out;
}

// Writes through the CPU into the watched heap, so calling it again on an uploaded texture counts
// as a write by the game. A failed ASSERT leaves only this function, not the test that called it.
void store(const tex_t& t, const std::vector<Level>& lv)
{
    for (uint32_t l = 0; l < lv.size(); l++)
        ASSERT_EQ(nvn_swizzle(&t.d, l, 0, lv[l].bytes.data(), lv[l].pitch, t.mem), 0) << "level " << l;
}

// One level and layer of an image copied out tightly packed (bytes long).
std::vector<uint8_t> read_back(VkImage image, VkImageAspectFlags aspect, uint32_t level, uint32_t layer, uint32_t w,
                               uint32_t h, uint64_t bytes)
{
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation a = nullptr;
    // The buffer belongs to this function: map stays valid until vmaDestroyBuffer below, so the
    // bytes are copied into out before that.
    uint8_t* map = (uint8_t*)vk_staging(bytes, &buf, &a);
    VkCommandBuffer cb = vk_upload_begin();
    const VkAccessFlags2 rw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // Makes the copy wait for every earlier write to the image, the upload under test included.
    // The image is copied in GENERAL layout, so no transition is recorded.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw, VK_PIPELINE_STAGE_2_COPY_BIT,
                          VK_ACCESS_2_TRANSFER_READ_BIT);
    // bufferRowLength and bufferImageHeight stay 0, which in Vulkan means rows packed by
    // imageExtent. That gives the same padding-free form as Level::bytes, so the two can be
    // compared directly.
    VkBufferImageCopy r{};
    r.imageSubresource.aspectMask = aspect;
    r.imageSubresource.mipLevel = level;
    r.imageSubresource.baseArrayLayer = layer;
    r.imageSubresource.layerCount = 1;
    r.imageExtent = {w, h, 1};
    rc_vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &r);
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_upload_end();
    // map may be read only once the copy has run on the device, so the commands are submitted and
    // waited for here.
    vk_upload_flush(1);
    // Needed where the memory is not host-coherent: without it the CPU could read stale cache
    // lines. On coherent memory it does nothing.
    vmaInvalidateAllocation(vk_ctx()->vma, a, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(map, map + bytes);
    vmaDestroyBuffer(vk_ctx()->vma, buf, a);
    return out;
}

// Compares layer 0 of each level with its linear bytes. It fits only images whose levels and texel
// size match the storage; dropped levels and widened RGB16F texels are compared by hand in their
// own test.
void expect_levels(const VkTexImage* img, const std::vector<Level>& lv, const char* what)
{
    for (uint32_t l = 0; l < lv.size(); l++) {
        std::vector<uint8_t> got = read_back(img->image, img->aspect, l, 0, lv[l].w, lv[l].h, lv[l].bytes.size());
        // Finds the first differing byte, so a failure names one place instead of printing two
        // whole vectors; reaching got.size() means all bytes match.
        size_t i = 0;
        while (i < got.size() && got[i] == lv[l].bytes[i])
            i++;
        EXPECT_EQ(i, got.size()) << what << ": level " << l << " differs first at byte " << i;
    }
}

// The cast relies on the VkTexImage lying at the very start of its Tex record.
const Tex* rec(const VkTexImage* img) { return (const Tex*)img; }

TEST_F(Uploads, Rgba8WithThreeLevelsAndBc1ReadBackAsTheirLinearTexels)
{
    struct Case {
        const char* what;
        int format;
        uint32_t w, h, levels;
        VkFormat vk;
    };
    const Case cases[] = {
        {"RGBA8 100x60, 3 levels", 37, 100, 60, 3, VK_FORMAT_R8G8B8A8_UNORM},
        {"BC1 20x12, 3 levels (partial blocks below 4x4)", 65, 20, 12, 3, VK_FORMAT_BC1_RGB_UNORM_BLOCK},
    };
    uint64_t off = 0;
    for (const Case& c : cases) {
        tex_t t = texture(off, c.format, c.w, c.h, c.levels);
        // Rounds the size up to 64 KiB, so the next texture starts on a boundary of its own: a
        // size of 0x12340 moves off by 0x20000.
        off += (t.L.size + 0xFFFF) & ~0xFFFFull;
        std::vector<Level> lv = levels_of(t, (uint64_t)c.format);
        store(t, lv);
        uint64_t first0 = tex_n_first_uploads.load();
        const VkTexImage* img = vk_texture_get(&t);
        ASSERT_NE(img, nullptr) << c.what;
        EXPECT_EQ(img->format, c.vk) << c.what;
        EXPECT_EQ(img->mirrored, 1) << c.what;
        EXPECT_EQ(img->levels, c.levels) << c.what;
        EXPECT_EQ(rec(img)->uploaded, 1) << c.what;
        EXPECT_EQ(tex_n_first_uploads.load(), first0 + 1) << c.what;
        expect_levels(img, lv, c.what);
    }
}

TEST_F(Uploads, ACpuWriteOfTheStorageIsUploadedAgainAndNoWriteIsNot)
{
    tex_t t = texture(0x40000, 37, 64, 64, 2);
    std::vector<Level> lv = levels_of(t, 1);
    store(t, lv);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    expect_levels(img, lv, "first upload");
    uint64_t re0 = tex_n_reuploads.load();
    // With no write in between, the second get must return the same record and leave the count of
    // re-uploads alone.
    EXPECT_EQ(vk_texture_get(&t), img);
    EXPECT_EQ(tex_n_reuploads.load(), re0) << "storage unchanged: nothing uploaded";

    // The game writes level 1 only; the whole texture is uploaded again.
    lv[1].bytes = noise(lv[1].bytes.size(), 99);
    // Only level 1 changes in the storage. lv[0] keeps its first bytes, so the check of all levels
    // below also proves that the second upload did not spoil level 0.
    ASSERT_EQ(nvn_swizzle(&t.d, 1, 0, lv[1].bytes.data(), lv[1].pitch, t.mem), 0);
    EXPECT_EQ(vk_texture_get(&t), img);
    EXPECT_EQ(tex_n_reuploads.load(), re0 + 1);
    EXPECT_EQ(rec(img)->n_up, 2u);
    expect_levels(img, lv, "after the CPU write");
    TexUploadCounters c;
    tex_upload_counters(&c);
    // Absolute values work here because the process has run only this test: one re-upload so far,
    // counted with the size of the whole storage and not just of level 1.
    EXPECT_EQ(c.ru_n, 1u);
    EXPECT_EQ(c.ru_bytes, t.L.size);
}

// Generations count every check of the run: past 2^32 of them a texture
// still tells an unchanged storage from a written one.
TEST_F(Uploads, FreshnessHoldsOnceTheGenerationsPass32Bits)
{
    // Skipped ahead before the texture is first taken, so that the generations its record keeps
    // are already past 2^32. One cut to 32 bits would differ from the full value, and unchanged
    // storage would look written.
    vk_mem_gen_skip(1ull << 32);
    tex_t t = texture(0x40000, 37, 64, 64, 1);
    std::vector<Level> lv = levels_of(t, 3);
    store(t, lv);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    uint64_t re0 = tex_n_reuploads.load();
    EXPECT_EQ(vk_texture_get(&t), img);
    EXPECT_EQ(vk_texture_get(&t), img);
    EXPECT_EQ(tex_n_reuploads.load(), re0) << "storage unchanged: nothing uploaded";
    lv[0].bytes = noise(lv[0].bytes.size(), 7);
    ASSERT_EQ(nvn_swizzle(&t.d, 0, 0, lv[0].bytes.data(), lv[0].pitch, t.mem), 0);
    EXPECT_EQ(vk_texture_get(&t), img);
    EXPECT_EQ(tex_n_reuploads.load(), re0 + 1);
    expect_levels(img, lv, "after the CPU write");
}

TEST_F(Uploads, A21MiBTextureIsStagedInGroupsOfLevels)
{
    // Levels of 16, 4 and 1 MiB: the first alone, the other two together.
    tex_t t = texture(0, 37, 2048, 2048, 3);
    std::vector<Level> lv = levels_of(t, 7);
    ASSERT_EQ(lv[0].bytes.size() + lv[1].bytes.size() + lv[2].bytes.size(), 21 * MiB);
    store(t, lv);
    TexUploadCounters a, b;
    tex_upload_counters(&a);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    tex_upload_counters(&b);
    // Two batches: 16 MiB, then 4 + 1 MiB. The counter is compared as a difference around the
    // single get.
    EXPECT_EQ(b.batches - a.batches, 2u);
    expect_levels(img, lv, "21 MiB");
}

TEST_F(Uploads, AstcIsDecodedAsTheReferenceDecoderDoes)
{
    // 6x6 blocks at 61x47 (partial blocks on both edges), linear and sRGB.
    const uint32_t w = 61, h = 47, bw = 6, bh = 6, bx = 11, by = 8;
    std::vector<uint8_t> picture = noise((size_t)w * h * 4, 5);
    uint64_t off = 0;
    for (int srgb = 0; srgb < 2; srgb++) {
        astcenc_config cfg;
        ASSERT_EQ(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FASTEST,
                                      0, &cfg),
                  ASTCENC_SUCCESS);
        astcenc_context* enc = nullptr;
        ASSERT_EQ(astcenc_context_alloc(&cfg, 1, &enc), ASTCENC_SUCCESS);
        void* slice[1] = {picture.data()};
        astcenc_image im{w, h, 1, ASTCENC_TYPE_U8, slice};
        astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        // (61 + 5) / 6 = 11 blocks across and (47 + 5) / 6 = 8 down, at 16 bytes each: 1408 bytes.
        std::vector<uint8_t> blocks((size_t)bx * by * 16);
        ASSERT_EQ(astcenc_compress_image(enc, &im, &sw, blocks.data(), blocks.size(), 0), ASTCENC_SUCCESS);
        astcenc_context_free(enc);

        tex_t t = texture(off, srgb ? 139 : 125, w, h, 1);
        off += 0x100000;
        ASSERT_EQ(nvn_swizzle(&t.d, 0, 0, blocks.data(), bx * 16, t.mem), 0);
        const VkTexImage* img = vk_texture_get(&t);
        ASSERT_NE(img, nullptr);
        // Fatal, because the read-back below asks for 4 bytes a texel and would mean nothing for
        // an image of another format.
        ASSERT_EQ(img->format, srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM)
            << "decoded on the CPU when the device has no ASTC";
        std::vector<uint8_t> got = read_back(img->image, img->aspect, 0, 0, w, h, (uint64_t)w * h * 4);
        astc_test::Ref ref(bw, bh, srgb);
        ASSERT_NE(ref.ctx, nullptr);
        astc_test::Seen seen;
        // The image is held against the reference decode of the same blocks, not against picture:
        // ASTC loses detail, so the source noise would not match. An empty string means no
        // difference.
        EXPECT_EQ(astc_test::compare(ref, blocks.data(), w, h, got.data(), &seen), "") << (srgb ? "sRGB" : "linear");
        // Guards against a comparison that passes by skipping texels: all 61 * 47 = 2867 must have
        // been looked at, those of the partial edge blocks included.
        EXPECT_EQ(seen.texels, (uint64_t)w * h);
    }
}

TEST_F(Uploads, StorageOutsideItsPoolOrUnreadableIsNotUploaded)
{
    struct Case {
        const char* what;
        uint64_t pool_off, pool_size, tex_off;
    };
    // 64x64 RGBA8: 16 KiB of storage. The heap ends at 128 MiB; what lies
    // beyond it is reserved address space that must not be read.
    const Case cases[] = {
        {"past the pool's end", 0, MiB, MiB - 4096},
        {"before the pool's start", 2 * MiB, MiB, MiB},
        {"inside a pool beyond the heap", kHeap + 4 * MiB, MiB, kHeap + 4 * MiB},
    };
    // Sized once and never grown, since each texture points at its element; pools[0] is used again
    // after the loop.
    std::vector<pool_t> pools(sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < pools.size(); i++) {
        const Case& c = cases[i];
        pool_t& p = pools[i];
        memset(&p, 0, sizeof p);
        p.magic = 1;
        p.flags = 2;
        p.mem = (uint8_t*)(uintptr_t)(heap + c.pool_off);
        p.size = c.pool_size;
        tex_t t = texture(c.tex_off, 37, 64, 64, 1, &p);
        TexUploadCounters a, b;
        tex_upload_counters(&a);
        uint64_t first0 = tex_n_first_uploads.load();
        const VkTexImage* img = nullptr;
        // The get is expected to complain on stderr; img is set through the captured reference. A
        // refused upload still returns a record, with uploaded left at 0 and one more refusal
        // counted.
        std::string err = capture_stderr([&] { img = vk_texture_get(&t); });
        ASSERT_NE(img, nullptr) << c.what << ": the record and its image exist";
        tex_upload_counters(&b);
        EXPECT_EQ(rec(img)->uploaded, 0) << c.what;
        EXPECT_EQ(b.refused, a.refused + 1) << c.what;
        EXPECT_EQ(tex_n_first_uploads.load(), first0) << c.what;
        if (i == 0)
            EXPECT_NE(err.find("is not inside its pool"), std::string::npos) << err;
    }
    // The same texture wholly inside the first pool is uploaded.
    tex_t ok = texture(MiB - 16384, 37, 64, 64, 1, &pools[0]);
    // 16 KiB from MiB - 16384 end exactly at the pool's end, so this also checks that storage
    // touching the bound is accepted.
    std::vector<Level> lv = levels_of(ok, 3);
    store(ok, lv);
    const VkTexImage* img = vk_texture_get(&ok);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(rec(img)->uploaded, 1);
    expect_levels(img, lv, "inside the pool");
}

TEST_F(Uploads, ATwinnedR32FloatTextureFillsItsTwinWithClampedTexels)
{
    if (!twin_supported())
        GTEST_SKIP() << "the device cannot sample D32_SFLOAT with a compare";
    tex_t t = texture(0x200000, 10, 8, 8, 1);
    // Of the 64 texels only 1.5 and -0.25 lie outside [0, 1]; 0.75 in the last corner is in range
    // and must not be counted as clamped.
    std::vector<float> v(64, 0.5f);
    v[0] = 1.5f;
    v[1] = -0.25f;
    v[63] = 0.75f;
    ASSERT_EQ(nvn_swizzle(&t.d, 0, 0, (const uint8_t*)v.data(), 32, t.mem), 0);
    // Held over both calls, as the twin is asked for through the function that needs the lock
    // already taken.
    vk_texture_lock();
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    const VkTexImage* twin = nullptr;
    std::string err = capture_stderr([&] { twin = vk_texture_depth_twin_locked(img); });
    vk_texture_unlock();
    ASSERT_NE(twin, nullptr) << err;
    EXPECT_EQ(rec(img)->n_up, 2u) << "the new twin had the texture uploaded again";
    // The twin is a sampled image only (no copy out of it): its copy of the
    // upload reports the two texels it clamped.
    EXPECT_NE(err.find("2 texels outside [0, 1] clamped in its depth twin"), std::string::npos) << err;
    std::vector<uint8_t> colour = read_back(img->image, img->aspect, 0, 0, 8, 8, 256);
    EXPECT_EQ(memcmp(colour.data(), v.data(), 256), 0) << "the colour image keeps the texels as they are";
}

TEST_F(Uploads, APitchTextureUploadsItsRowsAtTheirStride)
{
    tex_t t = texture(0x300000, 37, 20, 10, 1);
    // The flag changes the layout, so it is computed again on the next line.
    t.d.flags = 0x10;   // pitch-linear; rows of 80 bytes 96 apart
    nvn_tex_layout(&t.d, &t.L);
    ASSERT_EQ(nvn_tex_linear_stride(&t.d), 96u);
    // levels_of gives rows of 80 bytes, so they are copied one by one to their 96-byte stride
    // instead of swizzled. An upload that ignored the stride would shift every row after the
    // first.
    std::vector<Level> lv = levels_of(t, 11);
    for (uint32_t y = 0; y < 10; y++)
        memcpy(t.mem + y * 96, lv[0].bytes.data() + y * 80, 80);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(rec(img)->n_up, 1u);
    expect_levels(img, lv, "pitch texture");
}

TEST_F(Uploads, TheSlotPathChecksOncePerSubmissionAndUploadsAWrite)
{
    tex_t t = texture(0x400000, 37, 32, 32, 1);
    std::vector<Level> lv = levels_of(t, 21);
    store(t, lv);
    vk_texture_register(5, &t, nullptr);
    // Looks slot 5 up as a draw would, under the lock. The pointer outlives the lock, which is
    // enough here as the test is the only user.
    auto lookup = [] {
        view_t v;
        int has = 0;
        vk_texture_lock();
        const VkTexImage* img = vk_texture_by_id_locked(5, &v, &has);
        vk_texture_unlock();
        return img;
    };
    TexUploadCounters a, b;
    tex_upload_counters(&a);
    const VkTexImage* img = lookup();
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(rec(img)->uploaded, 1);
    EXPECT_EQ(lookup(), img);
    tex_upload_counters(&b);
    EXPECT_EQ(b.n_checks - a.n_checks, 1u) << "one check in one submission";

    // Opens the next submission, so the following lookup may check the storage again. a is still
    // the snapshot from the start, hence a total of 2 below.
    vk_texture_new_submit();
    EXPECT_EQ(lookup(), img);
    tex_upload_counters(&b);
    EXPECT_EQ(b.n_checks - a.n_checks, 2u);
    EXPECT_EQ(rec(img)->n_up, 1u) << "unchanged storage";

    lv[0].bytes = noise(lv[0].bytes.size(), 22);
    store(t, lv);
    vk_texture_new_submit();
    EXPECT_EQ(lookup(), img);
    EXPECT_EQ(rec(img)->n_up, 2u) << "the write is seen by the next submission's check";
    expect_levels(img, lv, "after the write");
}

TEST_F(Uploads, ASmallTextureSharingItsPageKeepsItsGpuContentWhenOnlyANeighbourWasWritten)
{
    const uint64_t page = plat_page_size(), base = 0x500000;
    // Starts 0x800 into its page and takes at most 2048 bytes, so it stays in the first 4 KiB,
    // while the bytes before it belong to a neighbour. whole starts on a page boundary four pages
    // on.
    tex_t small = texture(base + 0x800, 1, 16, 4, 1);   // R8, one GOB
    tex_t whole = texture(base + 4 * page, 37, 32, 32, 1);   // RGBA8 32x32: 4 KiB
    ASSERT_LE(small.L.size, 2048u);
    ASSERT_EQ(whole.L.size, 4096u);
    Tex* s = (Tex*)vk_texture_get(&small);
    Tex* w = (Tex*)vk_texture_get(&whole);
    ASSERT_TRUE(s && w);
    vk_texture_lock();
    uint64_t now = 0;
    // Stands in for the GPU having drawn into both textures: now receives the current generation,
    // which becomes their gpu_gen, and gpu_base_note then records the storage as it was at that
    // moment.
    vk_mem_changed(s->key.addr, s->t.L.size, 0, &now);
    s->gpu_gen = (uint32_t)now;
    w->gpu_gen = (uint32_t)now;
    gpu_base_note(s);
    gpu_base_note(w);
    // As used here, 1 means the storage still equals the noted copy, 0 that its own bytes changed,
    // and -1 that no copy was kept and the page's generation has to decide.
    EXPECT_EQ(gpu_base_kept(s), 1);
    EXPECT_EQ(gpu_base_kept(w), -1) << "a texture with a whole page of its own is not copied";
    EXPECT_EQ(rewritten_since_gpu(s), 0) << "nothing written";
    vk_texture_unlock();

    *(volatile uint8_t*)(heap + base + 0x10) = 0x5a;   // a neighbour on the same page
    *(volatile uint8_t*)(heap + base + 4 * page + 8) ^= 0xff;
    vk_texture_lock();
    // The page of s was written at 0x10, before its storage at 0x800, so the comparison of bytes
    // overrules the page and the GPU content stays.
    std::string err = capture_stderr([&] { EXPECT_EQ(rewritten_since_gpu(s), 0); });
    EXPECT_NE(err.find("a neighbour was written, its own bytes were not"), std::string::npos) << err;
    EXPECT_EQ(rewritten_since_gpu(w), 1) << "the page rule alone";
    vk_texture_unlock();

    *(volatile uint8_t*)(heap + base + 0x800) ^= 0xff;   // its own byte
    vk_texture_lock();
    // Now a byte of s itself differs from the noted copy, so the storage counts as rewritten and
    // the GPU content no longer wins.
    EXPECT_EQ(gpu_base_kept(s), 0);
    EXPECT_EQ(rewritten_since_gpu(s), 1);
    vk_texture_unlock();
}

// Linear texels of every level and layer of t (NVN levels from `from`).
struct Sub {
    uint32_t level, layer, w, h;
    uint64_t pitch;
    std::vector<uint8_t> bytes;
};

// Unlike levels_of, this also swizzles each piece into the storage. Layers run inside levels, so
// with one layer the index is the level, as the wide texture below needs. The seeds stay distinct
// for up to 8 layers.
std::vector<Sub> subs_of(const tex_t& t, uint32_t layers, uint64_t seed)
{
    int bw, bh, bpb = nvn_fmt_bpb(t.d.format, &bw, &bh);
    std::vector<Sub> out;
    for (uint32_t l = 0; l < t.d.levels; l++)
        for (uint32_t a = 0; a < layers; a++) {
            Sub v;
            v.level = l;
            v.layer = a;
            v.w = t.d.width >> l ? t.d.width >> l : 1;
            v.h = t.d.height >> l ? t.d.height >> l : 1;
            v.pitch = (uint64_t)(v.w + bw - 1) / bw * bpb;
            v.bytes = noise(v.pitch * ((v.h + bh - 1) / bh), seed * 64 + l * 8 + a);
            EXPECT_EQ(nvn_swizzle(&t.d, l, a, v.bytes.data(), v.pitch, t.mem), 0) << "level " << l << " layer " << a;
            out.push_back(std::move(v));
        }
    return out;
}

TEST_F(Uploads, LayersLevelsDroppedAndThreeComponentTexelsLandWhereTheyBelong)
{
    // A 2D array of 3 layers and 3 levels: each layer at its own place in the
    // storage.
    tex_t arr = texture(0, 37, 40, 24, 3);
    // Target and depth are changed after texture() computed the layout, so it is computed again
    // before any texel is stored.
    arr.d.target = 4;
    arr.d.depth = 3;
    nvn_tex_layout(&arr.d, &arr.L);
    ASSERT_EQ(arr.L.layers, 3u);
    std::vector<Sub> sa = subs_of(arr, 3, 1);
    const VkTexImage* a = vk_texture_get(&arr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->layers, 3u);
    for (const Sub& v : sa)
        EXPECT_EQ(read_back(a->image, a->aspect, v.level, v.layer, v.w, v.h, v.bytes.size()), v.bytes)
            << "array level " << v.level << " layer " << v.layer;

    // 8192 texels wide under QELT_TEX_MAX 2048: NVN levels 2 and 3 become
    // image levels 0 and 1.
    tex_t wide = texture(0x100000, 37, 8192, 16, 4);
    std::vector<Sub> sw = subs_of(wide, 1, 2);
    const VkTexImage* w = vk_texture_get(&wide);
    ASSERT_NE(w, nullptr);
    // 8192 >> 2 = 2048 is the first width within the limit, so 2 of the 4 levels are dropped and 2
    // remain.
    ASSERT_EQ(w->drop, 2u);
    ASSERT_EQ(w->levels, 2u);
    ASSERT_EQ(w->width, 2048u);
    for (uint32_t l = 2; l < 4; l++)
        EXPECT_EQ(read_back(w->image, w->aspect, l - 2, 0, sw[l].w, sw[l].h, sw[l].bytes.size()), sw[l].bytes)
            << "NVN level " << l;

    // RGB16F: 6 bytes a texel in the storage, 8 in the image, alpha half 1.0.
    tex_t rgb = texture(0x200000, 29, 7, 5, 1);
    std::vector<Sub> sr = subs_of(rgb, 1, 3);
    const VkTexImage* r = vk_texture_get(&rgb);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->format, VK_FORMAT_R16G16B16A16_SFLOAT);
    // Each 6-byte texel is followed by 0x3C00, low byte first, which is 1.0 as a half float. Rows
    // are 7 * 6 = 42 bytes without padding, so stepping by 6 runs cleanly across them: 210 bytes
    // become 280.
    std::vector<uint8_t> want;
    for (size_t i = 0; i < sr[0].bytes.size(); i += 6) {
        want.insert(want.end(), sr[0].bytes.begin() + i, sr[0].bytes.begin() + i + 6);
        want.push_back(0x00);
        want.push_back(0x3C);
    }
    EXPECT_EQ(read_back(r->image, r->aspect, 0, 0, 7, 5, 7 * 5 * 8), want);
}

TEST_F(Uploads, TheTraceFollowsOneAddressAndTheDuplicateCensusCountsFirstUploadsOnly)
{
    setenv("QELT_TEX_DUP", "1", 1);
    tex_t t = texture(0x700000, 37, 32, 32, 1), u = texture(0x780000, 37, 32, 32, 1);
    char addr[32];
    snprintf(addr, sizeof addr, "%llx", (unsigned long long)(uintptr_t)t.mem);
    setenv("QELT_TRACE_ADDR", addr, 1);
    // SetUp brought Vulkan up before these two variables were set, so the knobs are read again
    // here.
    vk_tex_knobs_read();
    std::vector<Level> lv = levels_of(t, 51);
    store(t, lv);
    store(u, lv);   // the same bytes at a second address
    std::string err = capture_stderr([&] {
        ASSERT_NE(vk_texture_get(&t), nullptr);
        ASSERT_NE(vk_texture_get(&u), nullptr);
        // One flipped bit makes the storage of t differ from u and forces a second upload of t.
        // The census must still report 2 textures with 1 repeat, as it counts only the first
        // upload of each; two of 4 KiB show as 0 MiB.
        lv[0].bytes[0] ^= 1;
        store(t, lv);
        vk_texture_get(&t);   // uploaded again
        vk_tex_dup_log();
    });
    char want[96];
    snprintf(want, sizeof want, "vk: trace %#llx: upload 1 of entry", (unsigned long long)(uintptr_t)t.mem);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    snprintf(want, sizeof want, "vk: trace %#llx: upload 2 of entry", (unsigned long long)(uintptr_t)t.mem);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    snprintf(want, sizeof want, "vk: trace %#llx:", (unsigned long long)(uintptr_t)u.mem);
    EXPECT_EQ(err.find(want), std::string::npos) << "another address is not traced\n" << err;
    EXPECT_NE(err.find("2 textures, 0 MiB of storage; 1 distinct, 1 repeats of one before"), std::string::npos)
        << err;
}

}  // namespace

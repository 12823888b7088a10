// Uploads of ASTC textures with the texture store on, on lavapipe (GPU ASTC
// decoding and BC7 re-encoding): the GPU's BC7 blocks are written back under
// the storage's hash, a stored raw file goes into the image as it is (no GPU
// encode), and a stored file that can no longer be read leaves zeros only
// until the next check sends the texture through the GPU encoder. The image's
// blocks are read back with a copy of their own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/dev_fixture/tex_files.h"
#include "gfx/vk/tex/dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "gfx/vk/tex/vk_texpre_int.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, kHeap = 64 * MiB;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

using tex_dev::noise;

using tex_files::read_file;

void write_file(const std::string& path, const std::vector<uint8_t>& v)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(v.data(), 1, v.size(), f), v.size());
    fclose(f);
}

// The BC7 blocks of one level, tightly packed.
std::vector<uint8_t> bc7_level(const VkTexImage* img, uint32_t level, uint32_t w, uint32_t h)
{
    uint64_t bytes = (uint64_t)((w + 3) / 4) * ((h + 3) / 4) * 16;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation a = nullptr;
    uint8_t* map = (uint8_t*)vk_staging(bytes, &buf, &a);
    VkCommandBuffer cb = vk_upload_begin();
    tex_dev::full_barrier(cb);
    VkBufferImageCopy r{};
    r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    r.imageSubresource.mipLevel = level;
    r.imageSubresource.layerCount = 1;
    r.imageExtent = {w, h, 1};
    rc_vkCmdCopyImageToBuffer(cb, img->image, VK_IMAGE_LAYOUT_GENERAL, buf, 1, &r);
    tex_dev::full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, a, 0, VK_WHOLE_SIZE);
    std::vector<uint8_t> out(map, map + bytes);
    vmaDestroyBuffer(vk_ctx()->vma, buf, a);
    return out;
}

struct StoreUploads : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool;
    long errors0 = 0;
    std::string dir;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        char t[] = "/tmp/texpre_up.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        setenv("QELT_ASTC", "gpu", 1);
        setenv("QELT_TEXPRE", dir.c_str(), 1);
        setenv("QELT_TEXPRE_MAX_MIB", "0", 1);
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(kHeap, &heap), 0u);
        ASSERT_EQ(mem_watch_init(), 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        memset(&pool, 0, sizeof pool);
        pool.magic = 1;
        pool.flags = 2;   // CPU-visible storage: its textures are mirrored
        pool.mem = (uint8_t*)(uintptr_t)heap;
        pool.size = kHeap;
        restart_store();
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        vk_texture_shutdown();
        vk_sync_shutdown();
        vk_mem_shutdown();
        vk_shutdown();
        texpre_test_reset();
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        unsetenv("QELT_TEXPRE");
        unsetenv("QELT_ASTC");
    }
    // As at a new launch: the store lists its folder again.
    void restart_store()
    {
        texpre_test_reset();
        ASSERT_EQ(vk_texpre_on(), 1);
        texpre_pass_wait();
    }
    // Lets every write-back of the uploads so far reach the disk.
    void writes_done()
    {
        vk_upload_flush(1);
        vk_mem_collect();
        vk_texpre_shutdown();
    }
    std::string raw_path(uint64_t h)
    {
        char b[64];
        snprintf(b, sizeof b, "/%016llx.%08x.bc7.raw", (unsigned long long)h, texpre_store()->enc);
        return dir + b;
    }

    // A 256x256 ASTC 4x4 texture (large enough to be re-encoded) of two levels at heap + off, filled with blocks.
    tex_t texture(uint64_t off, uint64_t seed, std::vector<uint8_t>* storage)
    {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.pool = &pool;
        t.mem = (uint8_t*)(uintptr_t)(heap + off);
        t.off = (int64_t)off;
        t.d.target = 1;
        t.d.format = 121;
        t.d.width = 256;
        t.d.height = 256;
        t.d.depth = 1;
        t.d.levels = 2;
        t.d.swizzle_r = 2, t.d.swizzle_g = 3, t.d.swizzle_b = 4, t.d.swizzle_a = 5;
        nvn_tex_layout(&t.d, &t.L);
        for (uint32_t l = 0; l < 2; l++) {
            uint32_t bx = 64 >> l, by = 64 >> l;
            // Void-extent blocks of one colour each: always valid ASTC.
            std::vector<uint8_t> blocks((size_t)bx * by * 16);
            std::vector<uint8_t> c = noise(blocks.size() / 2, seed * 4 + l);
            for (size_t b = 0; b < (size_t)bx * by; b++) {
                static const uint8_t head[8] = {0xfc, 0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
                memcpy(&blocks[b * 16], head, 8);
                memcpy(&blocks[b * 16 + 8], &c[b * 8], 8);
            }
            EXPECT_EQ(nvn_swizzle(&t.d, l, 0, blocks.data(), bx * 16, t.mem), 0);
        }
        storage->assign(t.mem, t.mem + t.L.size);
        return t;
    }
    // The image's BC7 data in the store's order (level 0, then level 1).
    std::vector<uint8_t> image_bc7(const VkTexImage* img)
    {
        std::vector<uint8_t> v = bc7_level(img, 0, 256, 256), l1 = bc7_level(img, 1, 128, 128);
        v.insert(v.end(), l1.begin(), l1.end());
        return v;
    }
};

constexpr uint64_t kBcBytes = 64 * 64 * 16 + 32 * 32 * 16;

TEST_F(StoreUploads, GpuEncodeWrittenBackThenStoredFileUploadedAsItIs)
{
    if (!vk_astc_bc7())
        GTEST_SKIP() << "no BC7 re-encoding on this device";
    std::vector<uint8_t> storage;
    tex_t t = texture(0, 1, &storage);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(img->format, VK_FORMAT_BC7_UNORM_BLOCK);
    std::vector<uint8_t> encoded = image_bc7(img);
    writes_done();
    const uint64_t h = vk_texpre_hash(storage.data(), storage.size());
    EXPECT_EQ(read_file(raw_path(h)), encoded) << "the write-back holds the GPU's blocks";
    EXPECT_EQ(texpre_store()->n_wb, 1u);

    // Next launch: another texture whose stored file holds blocks no encoder
    // made; they reach the image unchanged and nothing is encoded or stored.
    std::vector<uint8_t> storage2;
    tex_t t2 = texture(MiB, 2, &storage2);
    const uint64_t h2 = vk_texpre_hash(storage2.data(), storage2.size());
    std::vector<uint8_t> stored = noise(kBcBytes, 99);
    write_file(raw_path(h2), stored);
    restart_store();
    const VkTexImage* img2 = vk_texture_get(&t2);
    ASSERT_NE(img2, nullptr);
    EXPECT_EQ(image_bc7(img2), stored);
    writes_done();
    EXPECT_EQ(texpre_store()->n_wb, 0u) << "a stored texture is not written back";
    EXPECT_EQ(texpre_store()->n_hit, 1u);
}

TEST_F(StoreUploads, AFailedStoredReadIsRepairedThroughTheGpuEncoder)
{
    if (!vk_astc_bc7())
        GTEST_SKIP() << "no BC7 re-encoding on this device";
    std::vector<uint8_t> storage;
    tex_t t = texture(0, 3, &storage);
    const uint64_t h = vk_texpre_hash(storage.data(), storage.size());
    std::vector<uint8_t> stored = noise(kBcBytes, 7);
    write_file(raw_path(h), stored);
    restart_store();
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(image_bc7(img), stored);
    const uint64_t ticket = ((const Tex*)img)->texpre_ticket;
    ASSERT_NE(ticket, 0u) << "a mirrored texture reads its stored file asynchronously";
    // The reader's report of a failed read (which left zeros in the image).
    texpre_read_failed(texpre_key(h, 1), ticket);
    EXPECT_EQ(vk_texpre_has(h), 0);
    const VkTexImage* again = vk_texture_get(&t);
    ASSERT_EQ(again, img);
    EXPECT_EQ(((const Tex*)img)->texpre_ticket, 0u);
    std::vector<uint8_t> redone = image_bc7(img);
    EXPECT_NE(redone, stored) << "the texture went through the GPU encoder again";
    EXPECT_NE(std::count(redone.begin(), redone.end(), 0), (long)redone.size());
    writes_done();
    EXPECT_EQ(read_file(raw_path(h)), redone) << "and its new blocks are stored for the next launch";
}

} // namespace

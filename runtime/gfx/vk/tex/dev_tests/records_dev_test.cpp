// Texture records, slots and samplers on the machine's driver (lavapipe on
// the display of test.sh, with validation): records found by key and by
// address, shared by sRGB and linear textures, revived after release and
// replaced when a new texture takes their address; images made in the
// format table's format with the usage the device offers; slots resolved,
// cached and checked once per submission; samplers cached by parameters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "run.h"

namespace {

struct TexturesOnTheDevice : ::testing::Test {
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_VK_RT_RESERVE", "0", 1);
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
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
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }
    long errors0 = 0;
};

// A GPU-only 2D texture (no CPU-visible pool) at addr.
tex_t texture(uint64_t addr, int format, uint32_t w = 64, uint32_t h = 32, uint32_t levels = 3)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.mem = (uint8_t*)(uintptr_t)addr;
    t.d.target = 1;
    t.d.format = format;
    t.d.width = w;
    t.d.height = h;
    t.d.depth = 1;
    t.d.levels = levels;
    nvn_tex_layout(&t.d, &t.L);
    return t;
}

uint32_t bucket_gen(uint64_t addr) { return tex_agen(agen_idx(addr)); }

TEST_F(TexturesOnTheDevice, RecordsAreFoundByKeyAndAddressAndMadeInTheTableFormat)
{
    tex_t lin = texture(0x10000000, 109), srgb = texture(0x10000000, 55);
    const VkTexImage* a = vk_texture_get(&lin);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(vk_texture_get(&lin), a) << "found again by key";
    EXPECT_EQ(vk_texture_get(&srgb), a) << "sRGB and linear share one record";
    EXPECT_EQ(a->format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(a->width, 64u);
    EXPECT_EQ(a->height, 32u);
    EXPECT_EQ(a->levels, 3u);
    EXPECT_EQ(a->alpha_one, 1) << "NVN 109 samples alpha as 1";
    EXPECT_EQ(a->mirrored, 0);
    EXPECT_EQ(a->addr, 0x10000000u);
    VkImageUsageFlags want = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    EXPECT_EQ(a->usage & want, want);
    const uint8_t id[4] = {2, 3, 4, 5};
    EXPECT_EQ(memcmp(a->swz, id, 4), 0);

    // Levels beyond the full chain are cut; a cube of 6 faces is a cube.
    tex_t many = texture(0x10100000, 25, 64, 32, 12);
    const VkTexImage* m = vk_texture_get(&many);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->levels, 7u);
    tex_t cube = texture(0x10200000, 25, 32, 32, 1);
    cube.d.target = 8;
    cube.d.depth = 6;
    nvn_tex_layout(&cube.d, &cube.L);
    const VkTexImage* c = vk_texture_get(&cube);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->layers, 6u);
    EXPECT_EQ(c->view_type, VK_IMAGE_VIEW_TYPE_CUBE);
    tex_t depth = texture(0x10300000, 51, 64, 64, 1);
    const VkTexImage* d = vk_texture_get(&depth);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->aspect, (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT);
    EXPECT_TRUE(d->usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);

    // A swizzle-only difference is a second record at the same address,
    // newest first in the address chain.
    tex_t swz = lin;
    swz.d.swizzle_r = 4, swz.d.swizzle_g = 3, swz.d.swizzle_b = 2, swz.d.swizzle_a = 5;
    const VkTexImage* s = vk_texture_get(&swz);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, a);
    vk_texture_lock();
    Tex* head = entries_at(0x10000000);
    ASSERT_EQ(&head->pub, s);
    ASSERT_NE(head->next_at, nullptr);
    EXPECT_EQ(&head->next_at->pub, a);
    EXPECT_EQ(head->next_at->next_at, nullptr);
    vk_texture_unlock();

    // No storage, no format, a buffer: no record.
    tex_t none = texture(0, 25);
    EXPECT_EQ(vk_texture_get(&none), nullptr);
    tex_t bad = texture(0x10400000, 81);
    EXPECT_EQ(vk_texture_get(&bad), nullptr);
    tex_t buf = texture(0x10500000, 25);
    buf.d.target = 10;
    EXPECT_EQ(vk_texture_get(&buf), nullptr);
    vk_texture_lock();
    EXPECT_EQ(entries_at(0x10400000), nullptr);
    EXPECT_EQ(tex_count(), 5u);
    vk_texture_unlock();
}

TEST_F(TexturesOnTheDevice, ReleaseThenUseRevivesAndANewTextureReplacesTheReleasedOne)
{
    const uint64_t addr = 0x20000000;
    tex_t t = texture(addr, 25);
    const VkTexImage* a = vk_texture_get(&t);
    ASSERT_NE(a, nullptr);
    VkImage img = a->image;
    uint32_t g0 = bucket_gen(addr);
    vk_texture_release(&t);
    EXPECT_EQ(bucket_gen(addr), g0 + 1);
    vk_texture_release(&t);
    EXPECT_EQ(bucket_gen(addr), g0 + 1) << "a second release changes nothing";
    EXPECT_EQ(vk_texture_capture_state(&t, 8), 0) << "released";
    const VkTexImage* b = vk_texture_get(&t);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->image, img) << "revived without a new image";
    EXPECT_EQ(bucket_gen(addr), g0 + 2);

    // Released, then a texture of another shape at the address: the released
    // record goes, the new one takes the address.
    vk_texture_release(&t);
    tex_t other = texture(addr, 25, 128, 128, 1);
    const VkTexImage* o = vk_texture_get(&other);
    ASSERT_NE(o, nullptr);
    vk_texture_lock();
    EXPECT_EQ(&entries_at(addr)->pub, o);
    EXPECT_EQ(entries_at(addr)->next_at, nullptr);
    EXPECT_EQ(tex_count(), 1u);
    vk_texture_unlock();

    // A pool going away takes its records.
    vk_texture_range_gone(addr, 0x1000, nullptr);
    vk_texture_lock();
    EXPECT_EQ(entries_at(addr), nullptr);
    EXPECT_EQ(tex_count(), 0u);
    vk_texture_unlock();
}

TEST_F(TexturesOnTheDevice, SlotsResolveCacheAndCheckOncePerSubmission)
{
    tex_t lin = texture(0x30000000, 109), srgb = lin;
    srgb.d.format = 55;
    uint64_t all0 = vk_tex_reg_all, same0 = vk_tex_reg_same;
    vk_texture_register(7, &lin, nullptr);
    vk_texture_register(8, &srgb, nullptr);
    uint32_t serial = vk_texture_reg_serial(), gen = vk_texture_slots_gen();
    vk_texture_register(7, &lin, nullptr);
    EXPECT_EQ(vk_tex_reg_all, all0 + 3);
    EXPECT_EQ(vk_tex_reg_same, same0 + 1);
    EXPECT_EQ(vk_texture_reg_serial(), serial) << "an unchanged registration";
    EXPECT_EQ(vk_texture_slots_gen(), gen);
    uint64_t addr;
    EXPECT_EQ(vk_texture_slot_format(8, &addr), 55u);
    EXPECT_EQ(addr, 0x30000000u);
    EXPECT_EQ(vk_texture_slot_format(9, &addr), 0u);

    view_t v7, v8;
    int h7 = -1, h8 = -1;
    const VkTexImage* shared = nullptr;
    vk_texture_lock_shared();
    EXPECT_EQ(vk_texture_by_id_shared(7, &v7, &h7, &shared), 0) << "not resolved yet";
    vk_texture_unlock_shared();
    vk_texture_lock();
    const VkTexImage* a = vk_texture_by_id_locked(7, &v7, &h7);
    const VkTexImage* b = vk_texture_by_id_locked(8, &v8, &h8);
    vk_texture_unlock();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a) << "both slots resolve to one record";
    EXPECT_EQ(h7, 0);
    ASSERT_EQ(h8, 1) << "the sRGB slot's view sets its format";
    EXPECT_TRUE(v8.set_format);
    EXPECT_EQ(v8.format, 55);
    EXPECT_FALSE(v8.set_swizzle);
    uint32_t ep = vk_texture_epoch();
    EXPECT_EQ(vk_texture_checked(7, ep), 1);
    EXPECT_EQ(vk_texture_checked(7, ep + 1), 0);
    uint64_t tok = vk_texture_slot_token(7);
    EXPECT_NE(tok, 0u);
    EXPECT_EQ(vk_texture_slot_token(9), 0u);

    vk_texture_lock_shared();
    view_t vq;
    int hq = -1;
    EXPECT_EQ(vk_texture_by_id_shared(8, &vq, &hq, &shared), 1);
    vk_texture_unlock_shared();
    EXPECT_EQ(shared, a);
    EXPECT_EQ(hq, 1);
    EXPECT_EQ(vq.format, 55);

    // A new submission needs the locked path again, once.
    vk_texture_new_submit();
    vk_texture_lock_shared();
    EXPECT_EQ(vk_texture_by_id_shared(7, nullptr, nullptr, &shared), 0);
    vk_texture_unlock_shared();
    EXPECT_EQ(vk_texture_by_id(7, nullptr, nullptr), a);
    vk_texture_lock_shared();
    EXPECT_EQ(vk_texture_by_id_shared(7, nullptr, nullptr, &shared), 1);
    vk_texture_unlock_shared();

    // Releasing the record moves the token; a lookup revives nothing but
    // still answers the released record until it is used again.
    vk_texture_release(&lin);
    EXPECT_NE(vk_texture_slot_token(7), tok);
    vk_texture_lock_shared();
    EXPECT_EQ(vk_texture_by_id_shared(7, nullptr, nullptr, &shared), 0) << "generation moved";
    vk_texture_unlock_shared();

    // Never registered, and registered without an image: null.
    EXPECT_EQ(vk_texture_by_id(99, nullptr, nullptr), nullptr);
    tex_t bad = texture(0x30100000, 81);
    vk_texture_register(1024, &bad, nullptr);
    EXPECT_EQ(vk_texture_by_id(1024, nullptr, nullptr), nullptr);
    vk_texture_register(0xFFFFF, &lin, nullptr);
    EXPECT_NE(vk_texture_by_id(0xFFFFF, nullptr, nullptr), nullptr) << "the last id";
}

TEST_F(TexturesOnTheDevice, ASlotOfAReleasedSwizzleTwinTakesTheLiveRecordWithItsSwizzle)
{
    tex_t live = texture(0x40000000, 25), twin = live;
    twin.d.swizzle_r = 5, twin.d.swizzle_g = 4, twin.d.swizzle_b = 3, twin.d.swizzle_a = 2;
    const VkTexImage* a = vk_texture_get(&live);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(vk_texture_get(&twin), nullptr);
    vk_texture_release(&twin);
    vk_texture_register(3, &twin, nullptr);
    view_t v;
    int hv = 0;
    EXPECT_EQ(vk_texture_by_id(3, &v, &hv), a);
    ASSERT_EQ(hv, 1);
    EXPECT_TRUE(v.set_swizzle);
    const uint8_t want[4] = {5, 4, 3, 2};
    EXPECT_EQ(memcmp(v.swz, want, 4), 0);
}

TEST_F(TexturesOnTheDevice, RegistrationSerialWrapsToOne)
{
    tex_t t = texture(0x50000000, 25), u = texture(0x50100000, 25);
    tex_reg_serial_set(0xFFFFFFFEu);
    vk_texture_register(1, &t, nullptr);
    EXPECT_EQ(vk_texture_reg_serial(), 0xFFFFFFFFu);
    vk_texture_register(1, &u, nullptr);
    EXPECT_EQ(vk_texture_reg_serial(), 1u);
    EXPECT_EQ(vk_texture_slot_token(1) >> 32, 1u);
}

TEST_F(TexturesOnTheDevice, SamplersAreCachedByParameters)
{
    samp_par p;
    memset(&p, 0, sizeof p);
    p.minf = 5;
    p.magf = 1;
    p.ws = p.wt = p.wr = 2;
    p.lod_max = 8.0f;
    p.aniso = 1.0f;
    uint32_t g = vk_sampler_gen();
    vk_sampler_register(10, &p);
    vk_sampler_register(11, &p);
    EXPECT_EQ(vk_sampler_gen(), g + 2);
    vk_sampler_register(10, &p);
    EXPECT_EQ(vk_sampler_gen(), g + 2) << "unchanged";

    VkSampler out = VK_NULL_HANDLE;
    vk_texture_lock_shared();
    EXPECT_EQ(vk_sampler_by_id_shared(10, &out), 0) << "not made yet";
    EXPECT_EQ(vk_sampler_by_id_shared(12, &out), 1) << "unregistered answers null";
    EXPECT_EQ(out, VK_NULL_HANDLE);
    vk_texture_unlock_shared();

    VkSampler s10 = vk_sampler_by_id(10), s11 = vk_sampler_by_id(11);
    ASSERT_NE(s10, VK_NULL_HANDLE);
    EXPECT_EQ(s11, s10) << "one sampler for equal parameters";
    EXPECT_EQ(vk_sampler_for(&p), s10);
    vk_texture_lock();
    VkSampler pt = vk_sampler_point_by_id_locked(10), rc = vk_sampler_rect_by_id_locked(10, 0),
              rcp = vk_sampler_rect_by_id_locked(10, 1);
    vk_texture_unlock();
    EXPECT_NE(pt, VK_NULL_HANDLE);
    EXPECT_NE(pt, s10);
    EXPECT_NE(rc, s10);
    EXPECT_NE(rcp, rc);
    vk_texture_lock_shared();
    EXPECT_EQ(vk_sampler_point_by_id_shared(10, &out), 1);
    EXPECT_EQ(out, pt);
    EXPECT_EQ(vk_sampler_rect_by_id_shared(10, 1, &out), 1);
    EXPECT_EQ(out, rcp);
    vk_texture_unlock_shared();
    EXPECT_EQ(vk_sampler_by_id(13), VK_NULL_HANDLE);
    samp_par q;
    EXPECT_EQ(vk_sampler_params(10, &q), 1);
    EXPECT_EQ(memcmp(&q, &p, sizeof p), 0);
    EXPECT_EQ(vk_sampler_params(13, &q), 0);
}

}  // namespace

namespace {

TEST_F(TexturesOnTheDevice, ReleasedListKeepsTheOnlyCopyOfGpuWrittenContent)
{
    // A mirrored texture (CPU-cached pool) the GPU wrote: its image is the
    // only copy of what the GPU rendered.
    pool_t pool{};
    pool.flags = 0x4;
    tex_t dirty = texture(0x60000000, 25, 4, 4, 1);
    dirty.pool = &pool;
    vk_texture_gpu_written(&dirty);
    vk_texture_lock();
    ASSERT_NE(entries_at(0x60000000), nullptr);
    EXPECT_EQ(entries_at(0x60000000)->pub.mirrored, 1);
    EXPECT_EQ(entries_at(0x60000000)->gpu_dirty, 1);
    vk_texture_unlock();
    vk_texture_release(&dirty);

    // 2048 more released textures: the 2049th release is over the count cap,
    // and the oldest that is not the only copy of its content goes.
    const uint64_t base = 0x61000000;
    for (int i = 0; i < 2048; i++) {
        tex_t t = texture(base + (uint64_t)i * 0x1000, 25, 4, 4, 1);
        ASSERT_NE(vk_texture_get(&t), nullptr) << i;
        vk_texture_release(&t);
    }
    vk_texture_lock();
    EXPECT_EQ(nreleased, 2048u);
    EXPECT_EQ(tex_count(), 2048u);
    EXPECT_NE(entries_at(0x60000000), nullptr) << "the GPU-written one stays";
    EXPECT_EQ(entries_at(base), nullptr) << "the oldest other one went";
    EXPECT_NE(entries_at(base + 0x1000), nullptr);
    vk_texture_unlock();

    // Trimming for room takes every released texture but that one.
    EXPECT_NE(vk_texture_trim(UINT64_MAX), 0u);
    vk_texture_lock();
    EXPECT_EQ(tex_count(), 1u);
    EXPECT_EQ(nreleased, 1u);
    EXPECT_NE(entries_at(0x60000000), nullptr);
    vk_texture_unlock();

    // Used again, then the host writes its storage again: storage-owned.
    ASSERT_NE(vk_texture_get(&dirty), nullptr);
    vk_texture_host_rewrote(0x60000000);
    vk_texture_lock();
    EXPECT_EQ(entries_at(0x60000000)->pub.gpu_owned, 0);
    vk_texture_unlock();
}

}  // namespace

namespace {

// Under a memory cap, released images make room for new ones when the
// device memory runs out.
struct TexturesUnderAMemoryCap : TexturesOnTheDevice {
    void SetUp() override
    {
        setenv("QELT_GPU_MEM_LIMIT", "512", 1);
        TexturesOnTheDevice::SetUp();
    }
    void TearDown() override
    {
        TexturesOnTheDevice::TearDown();
        unsetenv("QELT_GPU_MEM_LIMIT");
    }
};

TEST_F(TexturesUnderAMemoryCap, ReleasedImagesGiveWayWhenMemoryRunsOut)
{
    if (!vk_ctx()->mem_cap_mib)
        GTEST_SKIP() << "no memory cap on this device";
    // 64 MiB images (4096 x 4096 RGBA8), released one after another: more
    // of them than the cap holds. Each is used in a submission of its own:
    // a record used by the submission still being recorded keeps its
    // memory until that one is done.
    const int n = 16;
    for (int i = 0; i < n; i++) {
        tex_t t = texture(0x70000000ull + (uint64_t)i * 0x4000000, 25, 4096, 4096, 1);
        ASSERT_NE(vk_texture_get(&t), nullptr) << "image " << i;
        vk_texture_release(&t);
        vk_texture_lock();
        tex_epoch_advance();
        vk_texture_unlock();
    }
    vk_texture_lock();
    EXPECT_LT(tex_count(), (uint32_t)n) << "older released images made room";
    EXPECT_NE(entries_at(0x70000000ull + (uint64_t)(n - 1) * 0x4000000), nullptr);
    EXPECT_EQ(entries_at(0x70000000ull), nullptr);
    vk_texture_unlock();
}

}  // namespace

namespace {

struct TexturesWithAPool : TexturesOnTheDevice {
    void SetUp() override
    {
        setenv("QELT_VK_TEX_POOL_MIN", "1", 1);
        TexturesOnTheDevice::SetUp();
    }
    void TearDown() override
    {
        TexturesOnTheDevice::TearDown();
        unsetenv("QELT_VK_TEX_POOL_MIN");
    }
};

TEST_F(TexturesWithAPool, ImagesComeFromThePoolMadeAtStart)
{
    uint64_t blocks = 0, used = 0;
    for (int i = 0; i < 500 && !blocks; i++) {
        vk_tex_pool_stats(&blocks, &used);
        if (!blocks)
            usleep(10000);
    }
    ASSERT_EQ(blocks, 256ull << 20) << "one block of 256 MiB";
    EXPECT_EQ(used, 0u);
    tex_t t = texture(0x80000000, 25, 256, 256, 1);
    ASSERT_NE(vk_texture_get(&t), nullptr);
    vk_tex_pool_stats(&blocks, &used);
    EXPECT_GE(used, 256u * 256 * 4);
    vk_texture_lock();
    EXPECT_EQ(entries_at(0x80000000)->place, 1);
    vk_texture_unlock();
}

TEST(TexturePool, BlocksWanted)
{
    EXPECT_EQ(tex_pool_blocks_wanted(0, nullptr, 8192), 0);
    EXPECT_EQ(tex_pool_blocks_wanted(0, "2", 8192), 2);
    EXPECT_EQ(tex_pool_blocks_wanted(1, "", 8192), 8);    // ceil(8192 / 512) = 16, at most 8
    EXPECT_EQ(tex_pool_blocks_wanted(1, nullptr, 1000), 2);
}

}  // namespace

namespace {

TEST_F(TexturesOnTheDevice, UnresolvableSlotsAreReportedOnceEachForThirtyTwoIds)
{
    std::string log = capture_stderr([] {
        for (int round = 0; round < 2; round++)
            for (int id = 2000; id < 2040; id++)
                EXPECT_EQ(vk_texture_by_id(id, nullptr, nullptr), nullptr);
    });
    EXPECT_EQ(count_in(log, "sampled but never registered: zero stand-in"), 32);
    EXPECT_EQ(count_in(log, "vk: texture slot 2031 sampled"), 1);
    EXPECT_EQ(count_in(log, "vk: texture slot 2032 sampled"), 0);
}

}  // namespace

namespace {

TEST_F(TexturesOnTheDevice, TexturesOfTheGpuWindowAliasTheirPoolMemory)
{
    // A GPU-only physical pool in the GPU address window, backed by device
    // memory chunk by chunk; memory teardown takes it down.
    static pool_t pool;
    memset(&pool, 0, sizeof pool);
    pool.magic = 1;
    pool.flags = 0x100 | 0x1 | 0x20;
    pool.mem = (uint8_t*)(uintptr_t)0x8000000000ull;
    pool.size = 4ull << 20;
    pool.span = pool.size;
    ASSERT_EQ(vk_pool_init(&pool), 1);
    tex_t t = texture(0x8000000000ull + 0x10000, 25, 256, 256, 1);
    t.pool = &pool;
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->bound, 1);
    EXPECT_EQ(img->mirrored, 0);
    vk_texture_lock();
    Tex* e = entries_at(0x8000000000ull + 0x10000);
    VkMemSpan s;
    ASSERT_EQ(vk_mem_resolve(0x8000000000ull + 0x10000, 16, &s), 1);
    EXPECT_EQ(e->bound_to, s.alloc);
    EXPECT_EQ(e->alloc, nullptr);
    vk_texture_unlock();
    // The pool's memory going away takes the texture with it.
    vk_texture_range_gone(0, 0, s.alloc);
    vk_texture_lock();
    EXPECT_EQ(entries_at(0x8000000000ull + 0x10000), nullptr);
    vk_texture_unlock();
}

}  // namespace

// The inline recording of command replay, as the upload batch: lets a new
// image take a live image's content here.
VkCommandBuffer vk_exec_inline_begin(int* reopen)
{
    *reopen = 0;
    return vk_upload_begin();
}
void vk_exec_inline_end(int) { vk_upload_end(); }
VkBuffer vk_exec_inline_buffer(VkDeviceSize size)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation a = nullptr;
    if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &b, &a, nullptr) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    vk_defer_buffer(b, a);
    return b;
}

namespace {

using tex_dev::full_barrier;

// Level 0 of a 64 x 64 RGBA8 image, read back through a staging buffer.
std::vector<uint8_t> read_level0(const VkTexImage* img) { return tex_dev::raw_level(img, 0, 0, 64, 64, 4); }

TEST_F(TexturesOnTheDevice, ANewTextureBesideAGpuWrittenOneOfTheSameShapeTakesItsContent)
{
    // A GPU-only RGBA8 texture the GPU filled with one colour.
    tex_t live = texture(0x90000000, 37, 64, 64, 1);
    const VkTexImage* a = vk_texture_get(&live);
    ASSERT_NE(a, nullptr);
    VkCommandBuffer cb = vk_upload_begin();
    full_barrier(cb);
    VkClearColorValue c{};
    c.float32[0] = 0.25f, c.float32[1] = 0.5f, c.float32[2] = 0.75f, c.float32[3] = 1.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, a->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    full_barrier(cb);
    vk_upload_end();
    vk_texture_gpu_written(&live);
    ASSERT_EQ(a->gpu_owned, 1);

    // The same storage seen with another swizzle: a second record that
    // starts with the first one's texels.
    tex_t twin = live;
    twin.d.swizzle_r = 5, twin.d.swizzle_g = 4, twin.d.swizzle_b = 3, twin.d.swizzle_a = 2;
    const VkTexImage* b = vk_texture_get(&twin);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b, a);
    std::vector<uint8_t> px = read_level0(b);
    // UNORM rounding to nearest: 0.25, 0.5, 0.75, 1 are 64, 128, 191, 255.
    const int want[4] = {64, 128, 191, 255};
    int bad = 0;
    for (size_t i = 0; i < px.size(); i++)
        bad += abs((int)px[i] - want[i % 4]) > 1;
    EXPECT_EQ(bad, 0) << "first texel " << (int)px[0] << " " << (int)px[1] << " " << (int)px[2] << " " << (int)px[3];
    EXPECT_EQ(b->gpu_owned, 0) << "a GPU-only copy is owned from its own first write";
}

}  // namespace

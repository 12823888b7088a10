// Texture prefetch on lavapipe over a guest heap (validation on): registered
// textures made (and uploaded) on "vk tex prefetch" ahead of their first use,
// their first use through a draw's slot or a lookup, and the textures the
// thread leaves alone. The device's teardown (vk_texture_shutdown) ends the
// thread, so each test's first registration reads QELT_TEX_PREFETCH afresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/tex/dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "platform/platform.h"
#include "run.h"

namespace {

using tex_dev::MiB;

struct Prefetch : tex_dev::HeapAndPool {
    void TearDown() override
    {
        unsetenv("QELT_TEX_PREFETCH");
        tex_dev::HeapAndPool::TearDown();
    }
    // A 64 x 64 RGBA8 texture at byte off of the pool, its storage the
    // block-linear form of texels (one byte pattern per texture).
    tex_t texture(uint64_t off, uint8_t seed, std::vector<uint8_t>* texels)
    {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.mem = pool.mem + off;
        t.pool = &pool;
        t.d.target = 1;
        t.d.format = 37;
        t.d.width = t.d.height = 64;
        t.d.depth = 1;
        t.d.levels = 1;
        nvn_tex_layout(&t.d, &t.L);
        texels->resize(64 * 64 * 4);
        for (size_t i = 0; i < texels->size(); i++)
            (*texels)[i] = (uint8_t)(i * 7 + seed);
        EXPECT_EQ(nvn_swizzle(&t.d, 0, 0, texels->data(), 256, t.mem), 0);
        return t;
    }
    Tex* at(const tex_t& t)
    {
        vk_texture_lock();
        Tex* e = entries_at((uint64_t)(uintptr_t)t.mem);
        vk_texture_unlock();
        return e;
    }
    // Waits until the thread has handled n textures (at most 60 s: a
    // loaded machine may keep it from running for a long while).
    TexPfCounts handled(uint64_t n)
    {
        TexPfCounts c{};
        for (uint64_t until = plat_now_ns() + 60000000000ull; plat_now_ns() < until; plat_sleep_ms(5)) {
            tex_pf_counts(&c);
            if (c.made + c.raced + c.skipped + c.failed >= n)
                break;
        }
        return c;
    }
    // Waits until the thread has logged more than n statistics lines.
    void lines_past(uint64_t n)
    {
        TexPfCounts c{};
        for (uint64_t until = plat_now_ns() + 60000000000ull; plat_now_ns() < until; plat_sleep_ms(5)) {
            tex_pf_counts(&c);
            if (c.lines > n)
                break;
        }
    }
};

TEST_F(Prefetch, FullModeMakesAndUploadsARegisteredTextureOnceAndItsFirstUseTakesIt)
{
    setenv("QELT_TEX_PREFETCH", "1", 1);
    std::vector<uint8_t> texels;
    tex_t t = texture(0, 3, &texels);
    vk_tex_prefetch_note(&t);
    vk_tex_prefetch_note(&t);   // registered twice: queued once
    TexPfCounts c = handled(1);
    EXPECT_EQ(c.queued, 1u);
    ASSERT_EQ(c.made, 1u);
    Tex* e = at(t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pf, 1);
    EXPECT_EQ(e->uploaded, 1);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_EQ(img, &e->pub) << "the first use takes the prefetched record";
    EXPECT_EQ(e->pf, 0);
    EXPECT_EQ(tex_dev::raw_level(img, 0, 0, 64, 64, 4), texels);
    tex_pf_counts(&c);
    EXPECT_EQ(c.used, 1u);
    EXPECT_EQ(c.stale, 0u) << "its storage did not change: nothing uploaded again";

    // A first use was counted: the line comes when the thread next goes idle.
    std::vector<uint8_t> more;
    tex_t t2 = texture(MiB, 5, &more);
    // The thread logs only while its queue is empty, so the first line after
    // the note follows the second texture.
    std::string err = capture_stderr([&] {
        TexPfCounts before{};
        tex_pf_counts(&before);
        vk_tex_prefetch_note(&t2);
        handled(2);
        lines_past(before.lines);
    });
    EXPECT_NE(err.find("vk: texture prefetch: 2 made (0.0 MiB,"), std::string::npos) << err;
    EXPECT_NE(err.find("first used by a draw 1 (0.0 MiB), 0 of them uploaded again"), std::string::npos) << err;
}

TEST_F(Prefetch, CreateModeLeavesTheUploadToTheFirstDraw)
{
    setenv("QELT_TEX_PREFETCH", "create", 1);
    std::vector<uint8_t> texels;
    tex_t t = texture(0, 11, &texels);
    vk_tex_prefetch_note(&t);
    TexPfCounts c = handled(1);
    ASSERT_EQ(c.made, 1u);
    Tex* e = at(t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uploaded, 0);
    EXPECT_EQ(e->pf_init, 1);
    vk_texture_register(5, &t, nullptr);
    view_t v{};
    int hv = 0;
    const VkTexImage* img = vk_texture_by_id(5, &v, &hv);
    ASSERT_EQ(img, &e->pub);
    EXPECT_EQ(e->pf, 0);
    EXPECT_EQ(e->pf_init, 0);
    EXPECT_EQ(tex_dev::raw_level(img, 0, 0, 64, 64, 4), texels);
    tex_pf_counts(&c);
    EXPECT_EQ(c.used, 1u);
    EXPECT_EQ(c.stale, 1u) << "the draw uploaded it";
}

TEST_F(Prefetch, TexturesMadeFirstOrOutsideTheHeapAreSkipped)
{
    setenv("QELT_TEX_PREFETCH", "1", 1);
    std::vector<uint8_t> a, b;
    tex_t first = texture(0, 1, &a);
    tex_t other = texture(MiB, 2, &b);
    vk_tex_prefetch_note(&first);
    ASSERT_NE(vk_texture_get(&first), nullptr);   // the replay makes it within the 300 ms
    // Storage the heap does not hold (8 MiB past the heap's 64 MiB): a pool
    // of the test whose bytes are never read.
    pool_t far{};
    far.flags = 0x4;
    tex_t outside = other;
    outside.pool = &far;
    outside.mem = (uint8_t*)(uintptr_t)(heap + 72 * MiB);
    vk_tex_prefetch_note(&outside);
    TexPfCounts c = handled(2);
    EXPECT_EQ(c.skipped, 2u);
    EXPECT_EQ(c.made, 0u);
    Tex* e = at(first);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pf, 0) << "the replay's own record";
}

}  // namespace

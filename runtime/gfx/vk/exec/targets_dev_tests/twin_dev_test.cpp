// Depth-compare reads of R32_SFLOAT textures on lavapipe (validation on)
// over a guest heap: a texture in a CPU-visible pool is bound through its
// D32_SFLOAT twin, a GPU-only one as itself, and the quick path leaves both
// to the exclusive one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

using exec_dev::MiB;

struct DepthTwins : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool{};   // CPU-cached pool over heap + 1 MiB, 8 MiB
    long errors0 = 0;
    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, heap + MiB, 8 * MiB));
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_exec_draw_shutdown();
        vk_upload_flush(1);
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
    }
    tex_t texture(pool_t* p, uint64_t off, int format, uint32_t w, uint32_t h)
    {
        return exec_dev::texture_rec(p, p ? (uint64_t)(uintptr_t)p->mem + off : off, format, w, h);
    }
};

GfxShaderRes res(uint16_t type)
{
    GfxShaderRes r{};
    r.type = type;
    r.cbuf_slot = -1;
    r.count = 1;
    r.samp_slot = -1;
    return r;
}

TEST_F(DepthTwins, DepthCompareReadsOfR32FloatTexturesUseTheTwin)
{
    tex_t mirrored = texture(&pool, 0, 10, 32, 32);       // R32_SFLOAT in guest memory
    tex_t gpu = texture(nullptr, 0x20000000, 10, 32, 32);   // GPU-only
    vk_texture_register(31, &mirrored, nullptr);
    vk_texture_register(32, &gpu, nullptr);
    samp_par sp{};
    sp.minf = 4, sp.magf = 1, sp.ws = sp.wt = sp.wr = 1, sp.cmp_mode = 1, sp.cmp_func = 2;
    sp.lod_min = -1000.0f, sp.lod_max = 1000.0f, sp.aniso = 1.0f;
    vk_sampler_register(3, &sp);
    VkExec* ex = (VkExec*)calloc(1, sizeof(VkExec));
    GfxShaderRes cmp = res(0x402), plain = res(2);

    const VkTexImage* colour = vk_texture_by_id(31, nullptr, nullptr);
    ASSERT_NE(colour, nullptr);
    ASSERT_TRUE(colour->mirrored);
    VkDescriptorImageInfo d, c;
    VkImage id, ic;
    vk_texture_new_submit();
    tex_info_full(ex, &cmp, 31 | (3ull << 20), 0, 0, &d, &id);
    tex_info_full(ex, &plain, 31 | (3ull << 20), 0, 0, &c, &ic);
    EXPECT_EQ(ic, colour->image) << "a plain read takes the texture itself";
    EXPECT_NE(id, VK_NULL_HANDLE);
    EXPECT_NE(id, colour->image) << "a depth-compare read takes the D32 twin";
    EXPECT_NE(d.imageView, c.imageView);
    EXPECT_EQ(d.sampler, vk_sampler_by_id(3)) << "the slot's compare sampler";

    // The quick path cannot make a twin: it leaves the read to the exclusive path.
    VkDescriptorImageInfo q;
    VkImage iq;
    EXPECT_EQ(tex_info_full_shared(ex, &cmp, 31 | (3ull << 20), 0, 0, &q, &iq), 0);
    EXPECT_EQ(tex_info_full_shared(ex, &plain, 31 | (3ull << 20), 0, 0, &q, &iq), 1);
    EXPECT_EQ(iq, colour->image);

    // A GPU-only texture has no twin (the GPU writes it): it is bound as colour.
    const VkTexImage* g = vk_texture_by_id(32, nullptr, nullptr);
    ASSERT_NE(g, nullptr);
    tex_info_full(ex, &cmp, 32 | (3ull << 20), 0, 0, &d, &id);
    EXPECT_EQ(id, g->image);
    EXPECT_NE(d.imageView, VK_NULL_HANDLE);
    free(ex);
}

}  // namespace

// Resource binding of graphics draws with the descriptor build skip on
// lavapipe (validation on) over a guest heap: a draw with the inputs of the
// last build records nothing, a draw that changes only a uniform block's
// offset rebinds the draw cache's set with the new dynamic offset (or, with
// the cache off, builds), any other change and every new command buffer
// build again. What was bound is read from the binding statistics, the
// draw cache's record of its last bind and the device's own offsets of the
// guest ranges.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_draw.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "run.h"

namespace {

using exec_dev::MiB;

// draw cache on or off
struct BskipDraw : ::testing::TestWithParam<int> {
    uint64_t heap = 0, P = 0;
    pool_t pool{};
    // Registered by pointer in SetUp as textures 7 and 8, so the records have to stay in place
    // until the texture shutdown in TearDown.
    tex_t t7{}, t8{};
    long errors0 = 0;
    VkExec* ex = nullptr;
    // own_b is what draw_thread_up hands out and draw_thread_free takes back; B and T are this
    // thread's own replay state, read from dtl_b and btl once the thread is up.
    DrawB* own_b = nullptr;
    DrawB* B = nullptr;
    BindTls* T = nullptr;
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    // These are linked by pointer: info.bindings points at pb and each pb entry at its res. They
    // are fixture members, not locals of SetUp, because the test body binds through info after
    // SetUp has returned.
    GfxShaderRes res[3]{};
    VkPipeBinding pb[3]{};
    VkPipeInfo info{};

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        // The variable has to be settled before vk_exec_knobs_read, and the assertion after
        // vk_init confirms that the requested mode is the one in force.
        if (GetParam())
            setenv("QELT_DRAW_CACHE", "1", 1);
        else
            unsetenv("QELT_DRAW_CACHE");
        vk_exec_knobs_read();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        // The baseline for device_down, so that validation errors counted by earlier tests in the
        // process are not charged to this one.
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        ASSERT_EQ(vk_pipeline_draw_cache(), GetParam());
        P = heap + MiB;
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, P, 8 * MiB));
        // Zeroed memory leaves every slot the test does not fill at zero and starts the recorded
        // count at 0.
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        ex->fence = vk_sync_reserve();
        exec_dev::draw_thread_up(&own_b);
        B = dtl_b;
        T = btl;
        T->rs.on = 1;
        limits_init();
        dummies_init();
        // The test ends by counting cached sets, so sets left by an earlier test must go first.
        // The record of the last bind is cleared for the same reason.
        vk_dcache_drop();
        memset(&DCB, 0, sizeof DCB);

        // Textures 7 and 8 with sampler 3, made as after their first use.
        t7 = exec_dev::texture_rec(&pool, P + 0x100000, 37, 4, 4);
        t8 = exec_dev::texture_rec(&pool, P + 0x110000, 37, 4, 4);
        t7.magic = t8.magic = 1;
        for (int id : {7, 8}) {
            vk_texture_register(id, id == 7 ? &t7 : &t8, nullptr);
            vk_upload_begin();
            EXPECT_NE(vk_texture_by_id(id, nullptr, nullptr), nullptr);
            vk_upload_end();
        }
        samp_par sp;
        memset(&sp, 0, sizeof sp);
        sp.aniso = 1.0f;
        sp.lod_max = 1000.0f;
        vk_sampler_register(3, &sp);

        // Set 0: vertex bank 3, the vertex stage's storage-table entry 0 and
        // fragment texture slot 0.
        VkDescriptorType ubo = GetParam() ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        VkDescriptorType types[3] = {ubo, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
        VkDescriptorSetLayoutBinding lb[3]{};
        // Binding, kind and array index are the same number here. Index 2 is the fragment stage's
        // texture; the other two belong to the vertex stage. Both slots start at -1, and only the
        // storage entry gets a constant-buffer slot below.
        for (int i = 0; i < 3; i++) {
            lb[i].binding = (uint32_t)i;
            lb[i].descriptorType = types[i];
            lb[i].descriptorCount = 1;
            lb[i].stageFlags = i == 2 ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            res[i].cbuf_slot = -1;
            res[i].samp_slot = -1;
            pb[i].binding = (uint16_t)i;
            pb[i].stage = i == 2 ? 4 : 0;
            pb[i].kind = (uint8_t)i;
            pb[i].type = types[i];
            pb[i].count = 1;
            pb[i].stages = lb[i].stageFlags;
            pb[i].res = &res[i];
        }
        res[0].slot = 3;
        res[1].cbuf_slot = 0;
        res[1].handle = 0x110 / 4;
        res[2].slot = 0;
        res[2].type = 3;
        VkDescriptorSetLayoutCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        sci.bindingCount = 3;
        sci.pBindings = lb;
        ASSERT_EQ(vkCreateDescriptorSetLayout(vk_ctx()->device, &sci, nullptr, &sl), VK_SUCCESS);
        VkPipelineLayoutCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pci.setLayoutCount = 1;
        pci.pSetLayouts = &sl;
        ASSERT_EQ(vkCreatePipelineLayout(vk_ctx()->device, &pci, nullptr, &pl), VK_SUCCESS);
        info.layout = pl;
        info.set_layout = sl;
        info.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
        info.n_bindings = 3;
        info.bindings = pb;
        info.n_sets = 1;

        // Shader bank 3 is fed from ubo[0][0], the entry the test's steps move and resize.
        ex->ubo[0][0] = p_bind_buf{0, 0, P + 0x1000, 256};
        ex->ssbo[0][0] = p_bind_buf{0, 0, P + 0x2000, 64};
        // The texture id sits in the low bits and the sampler id starts at bit 20: 7 | (3 << 20)
        // is 0x300007, texture 7 with sampler 3.
        ex->tex[1][0] = 7 | (3ull << 20);
    }
    void TearDown() override
    {
        // Without a display SetUp made nothing, so ex is still null and there is no device to shut
        // down.
        if (!getenv("DISPLAY"))
            return;
        unsetenv("QELT_DRAW_CACHE");
        // Recorded work is flushed and its fence retired before the layouts it was bound with are
        // destroyed. ex is freed only after its fence has been read.
        vk_upload_flush(1);
        exec_dev::retire(ex->fence);
        vk_exec_draw_shutdown();
        vkDestroyPipelineLayout(vk_ctx()->device, pl, nullptr);
        vkDestroyDescriptorSetLayout(vk_ctx()->device, sl, nullptr);
        exec_dev::draw_thread_free(own_b);
        free(ex);
        vk_pipeline_shutdown();
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
    }
    // Resolves a single byte, which is enough to learn where the guest address lies inside the
    // device buffer that backs it.
    VkDeviceSize offset_of(uint64_t addr)
    {
        VkMemSpan s{};
        EXPECT_EQ(vk_mem_resolve(addr, 1, &s), 1);
        return s.offset;
    }
    static uint32_t cached()
    {
        uint32_t u, p, r;
        vk_dcache_counts(&u, &p, &r);
        return u;
    }
};

// The steps run in order on one context and build on each other: the size of 128 set in the sixth
// step still holds when the texture changes in the seventh. Steps that alter a binding also raise
// bind_gen, as the changes are written straight into the context.
TEST_P(BskipDraw, OnlyDrawsWithChangedInputsBuildTheirDescriptors)
{
    const int dc = GetParam();
    ex->cb = vk_upload_begin();
    struct Step {
        const char* what;
        void (*change)(BskipDraw* f);
        const char* expect;     // "skip", "rebind" (draw cache) or "build"
    } steps[] = {
        {"the first draw", [](BskipDraw*) {}, "build"},
        {"the same draw", [](BskipDraw*) {}, "skip"},
        {"BIND_UBO of the same range", [](BskipDraw*) { bind_gen++; }, "skip"},
        {"a uniform block 256 bytes on",
         [](BskipDraw* f) {
             // Moves the block from P + 0x1000 to P + 0x1100 with its size unchanged, so the
             // cached set still fits and only the dynamic offset differs.
             f->ex->ubo[0][0].addr += 256;
             bind_gen++;
         },
         "rebind"},
        {"and back",
         [](BskipDraw* f) {
             f->ex->ubo[0][0].addr -= 256;
             bind_gen++;
         },
         "rebind"},
        {"a uniform block of another size",
         [](BskipDraw* f) {
             // The range is part of the descriptor itself, so a dynamic offset cannot express this
             // change and another set is needed.
             f->ex->ubo[0][0].size = 128;
             bind_gen++;
         },
         "build"},
        {"another texture",
         [](BskipDraw* f) {
             f->ex->tex[1][0] = 8 | (3ull << 20);
             bind_gen++;
         },
         "build"},
        {"a new command buffer", [](BskipDraw* f) { memset(f->B, 0, sizeof *f->B); }, "build"},
        {"the draw after it", [](BskipDraw*) {}, "skip"},
    };
    for (const Step& st : steps) {
        st.change(this);
        // Taken after the change and before the bind, so the differences below belong to this one
        // call.
        uint64_t skip0 = bind_stats.bind_skip, ubo0 = bind_stats.ubo_skip;
        int rec0 = ex->recorded;
        bind_resources(ex, &info);
        // The count goes up by one for a skipped bind too, so it cannot tell the outcomes apart;
        // the two statistics do that.
        EXPECT_EQ(ex->recorded, rec0 + 1) << st.what;
        // A build is what remains when neither counter moved.
        std::string got = bind_stats.bind_skip > skip0 ? "skip" : bind_stats.ubo_skip > ubo0 ? "rebind" : "build";
        std::string want = st.expect;
        // With the cache off the offset is written into the descriptor, so moving the block takes
        // a full build.
        if (want == "rebind" && !dc)
            want = "build";
        EXPECT_EQ(got, want) << st.what;
        // This also holds after a skip, where the record must still describe the earlier bind.
        // After the new command buffer step B was zeroed, so a matching ds_bound shows that the
        // set was bound again.
        if (dc) {
            // The set bound last holds the buffer from its start; the
            // dynamic offset is where the guest range lies in it.
            VkDeviceSize at = offset_of(ex->ubo[0][0].addr);
            EXPECT_EQ(DCB.n[0], 1u) << st.what;
            EXPECT_EQ(DCB.dyn[0][0], (uint32_t)at) << st.what;
            EXPECT_EQ(B->ds_bound[0], DCB.set[0]) << st.what;
        }
    }
    // Nine draws leave three sets: 256 bytes with texture 7, 128 bytes with texture 7, and 128
    // bytes with texture 8. The offset steps and the build for the new command buffer find a set
    // that is already there.
    if (dc)
        EXPECT_EQ(cached(), 3u) << "sets: the first, the 128-byte block, the other texture";
    vk_upload_end();
}

INSTANTIATE_TEST_SUITE_P(DrawCache, BskipDraw, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) { return p.param ? "cached" : "uncached"; });

}  // namespace

// Resource binding of graphics draws on lavapipe (validation on) over a guest
// heap, with the descriptor build skip on: a draw whose inputs differ from the
// last build's only in the bound slots of some bindings derives those bindings
// again and keeps the others (uniform banks, textures, the support buffer);
// storage buffers are derived at every build; any change of the build's other
// inputs, another pipeline in between and a new command buffer derive all. A
// changed input is seen: after every draw the descriptors equal those each
// binding gets when derived afresh, and the uniform ranges lie where the
// device puts the guest addresses. Records changed without a binding op
// before a new command buffer (a queue switch) are compared at the next op.
// In check mode every build derives all and compares the bindings it would
// have kept with the last build's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>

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

namespace {

using exec_dev::MiB;

constexpr int NB = 6;

// The skip mode (1 on, 2 check) and whether the set is written through an
// update template (a build then makes no writes, and a kept bank or texture
// is derived again through the short step) or with writes.
struct BindKeep : ::testing::TestWithParam<std::tuple<int, bool>> {
    uint64_t heap = 0, P = 0;
    pool_t pool{}, pool2{};
    tex_t t7{}, t8{}, t9{};
    long errors0 = 0;
    VkExec* ex = nullptr;
    DrawB* own_b = nullptr;
    DrawB* B = nullptr;
    BindTls* T = nullptr;
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkDescriptorUpdateTemplate tpl = VK_NULL_HANDLE;
    GfxShaderRes res[NB]{};
    VkPipeBinding pb[NB]{};
    VkPipeInfo info{}, other{};
    alignas(8) uint8_t op[256];

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        unsetenv("QELT_DRAW_CACHE");
        vk_exec_knobs_read();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        P = heap + MiB;
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, P, 8 * MiB));
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        ex->fence = vk_sync_reserve();
        ex->pass_w = ex->pass_h = 64;
        exec_dev::draw_thread_up(&own_b);
        B = dtl_b;
        T = btl;
        T->rs.on = std::get<0>(GetParam());
        limits_init();
        dummies_init();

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
        sp.lod_max = 0.0f;   // another sampler object
        vk_sampler_register(4, &sp);
        t9 = exec_dev::texture_rec(&pool, P + 0x120000, 37, 4, 4);
        t9.magic = 1;

        // One set: vertex bank 3, fragment bank 4, fragment textures 0 and
        // 1, the support buffer, the vertex stage's storage-table entry 0.
        struct {
            uint8_t kind, stage;
            int slot;
            VkDescriptorType type;
        } rows[NB] = {
            {0, 0, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
            {0, 4, 4, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
            {2, 4, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
            {2, 4, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
            {4, 4, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
            {1, 0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
        };
        VkDescriptorSetLayoutBinding lb[NB]{};
        for (int i = 0; i < NB; i++) {
            lb[i].binding = (uint32_t)i;
            lb[i].descriptorType = rows[i].type;
            lb[i].descriptorCount = 1;
            lb[i].stageFlags = rows[i].stage ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            res[i].slot = rows[i].slot;
            res[i].cbuf_slot = -1;
            res[i].samp_slot = -1;
            if (rows[i].kind == 2)
                res[i].type = 3;
            pb[i].binding = (uint16_t)i;
            pb[i].stage = rows[i].stage;
            pb[i].kind = rows[i].kind;
            pb[i].type = rows[i].type;
            pb[i].count = 1;
            pb[i].stages = lb[i].stageFlags;
            pb[i].res = &res[i];
        }
        res[5].cbuf_slot = 0;
        res[5].handle = 0x110 / 4;
        VkDescriptorSetLayoutCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        sci.bindingCount = NB;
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
        info.n_bindings = NB;
        info.bindings = pb;
        info.n_sets = 1;
        if (std::get<1>(GetParam())) {
            tpl = exec_dev::slot_template(sl, lb, NB);
            ASSERT_NE(tpl, VK_NULL_HANDLE);
            info.tpl[0] = tpl;
        }
        other = info;

        ubo(0, 3, P + 0x1000);
        ubo(1, 4, P + 0x3000);
        tex(0, 7);
        tex(1, 7);
        ex->ssbo[0][0] = p_bind_buf{0, 0, P + 0x2000, 64};
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        exec_dev::retire(ex->fence);
        vk_exec_draw_shutdown();
        if (tpl)
            vkDestroyDescriptorUpdateTemplate(vk_ctx()->device, tpl, nullptr);
        vkDestroyPipelineLayout(vk_ctx()->device, pl, nullptr);
        vkDestroyDescriptorSetLayout(vk_ctx()->device, sl, nullptr);
        exec_dev::draw_thread_free(own_b);
        free(ex);
        vk_pipeline_shutdown();
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
    }
    // The binding ops as the op stream hands them to the replay.
    void ubo(int stage, int bank, uint64_t addr, uint64_t size = 256)
    {
        p_bind_buf u{stage, bank - 3, addr, size};
        vk_exec_op_draw(ex, OP_BIND_UBO, &u);
    }
    void tex(int slot, int id, uint64_t sampler = 3)
    {
        auto* p = (p_bind_handles*)op;
        p->stage = 1;
        p->first = slot;
        p->n = 1;
        p->h[0] = (uint64_t)id | sampler << 20;
        vk_exec_op_draw(ex, OP_BIND_TEX, p);
    }
    VkDeviceSize offset_of(uint64_t addr)
    {
        VkMemSpan s{};
        EXPECT_EQ(vk_mem_resolve(addr, 1, &s), 1);
        return s.offset;
    }
};

TEST_P(BindKeep, ADrawDerivesOnlyTheBindingsWhoseSlotsChanged)
{
    const int check = std::get<0>(GetParam()) == 2;
    ex->cb = vk_upload_begin();
    struct Step {
        const char* what;
        void (*change)(BindKeep* f);
        const char* expect;     // "skip", "build" (every binding derived) or "part"
        int redone, textures;   // "part": bindings derived again, of them textures
    } steps[] = {
        {"the first draw", [](BindKeep*) {}, "build", 0, 0},
        {"the same draw", [](BindKeep*) {}, "skip", 0, 0},
        {"BIND_UBO of another vertex range", [](BindKeep* f) { f->ubo(0, 3, f->P + 0x1100); }, "part", 2, 0},
        {"BIND_TEX of texture 8 into fragment slot 1", [](BindKeep* f) { f->tex(1, 8); }, "part", 2, 1},
        {"BIND_UBO of the same range", [](BindKeep* f) { f->ubo(0, 3, f->P + 0x1100); }, "skip", 0, 0},
        {"BIND_UBO of the same address, only the size another", [](BindKeep* f) { f->ubo(0, 3, f->P + 0x1100, 128); },
         "part", 2, 0},
        {"texture 8 in slot 1 again, with another sampler", [](BindKeep* f) { f->tex(1, 8, 4); }, "part", 2, 1},
        {"two ops: the fragment range and slot 0",
         [](BindKeep* f) {
             f->ubo(1, 4, f->P + 0x3100);
             f->tex(0, 8);
         },
         "part", 3, 1},
        {"a bind of a bank no binding reads", [](BindKeep* f) { f->ubo(1, 9, f->P + 0x5000); }, "skip", 0, 0},
        {"texture 7 into slot 1 again", [](BindKeep* f) { f->tex(1, 7); }, "part", 2, 1},
        {"another pass size (the support buffer)", [](BindKeep* f) { f->ex->pass_w = 32; }, "build", 0, 0},
        {"BIND_UBO after it", [](BindKeep* f) { f->ubo(0, 3, f->P + 0x1200); }, "part", 2, 0},
        {"a draw of another pipeline in between", [](BindKeep* f) { bind_resources(f->ex, &f->other); }, "build", 0,
         0},
        {"BIND_UBO after it", [](BindKeep* f) { f->ubo(0, 3, f->P + 0x1300); }, "part", 2, 0},
        {"a pool made (the memory generation)",
         [](BindKeep* f) { ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(f->pool2, f->P + 16 * MiB, MiB)); },
         "build", 0, 0},
        {"BIND_TEX after it", [](BindKeep* f) { f->tex(1, 8); }, "part", 2, 1},
        {"a new command buffer", [](BindKeep* f) { memset(f->B, 0, sizeof *f->B); }, "build", 0, 0},
        {"BIND_UBO after it", [](BindKeep* f) { f->ubo(1, 4, f->P + 0x3200); }, "part", 2, 0},
        {"the same handles, texture 8 registered again as another texture",
         [](BindKeep* f) {
             vk_texture_register(8, &f->t9, nullptr);
             ASSERT_NE(vk_texture_by_id(8, nullptr, nullptr), nullptr);
         },
         "build", 0, 0},
        {"BIND_UBO after it", [](BindKeep* f) { f->ubo(1, 4, f->P + 0x3300); }, "part", 2, 0},
        {"two ops on one slot, the second the bound range again",
         [](BindKeep* f) {
             f->ubo(0, 3, f->P + 0x1400);
             f->ubo(0, 3, f->P + 0x1300);
         },
         "skip", 0, 0},
        {"two ops on one slot, the second another texture",
         [](BindKeep* f) {
             f->tex(1, 8, 4);
             f->tex(1, 7);
         },
         "part", 2, 1},
        // A queue switch: the context takes another queue's records, no
        // binding op runs, and a new command buffer begins.
        {"a queue switch",
         [](BindKeep* f) {
             f->ex->ubo[0][0] = p_bind_buf{0, 0, f->P + 0x1500, 256};
             memset(f->B, 0, sizeof *f->B);
         },
         "build", 0, 0},
        {"BIND_UBO of the range bound before the switch", [](BindKeep* f) { f->ubo(0, 3, f->P + 0x1300); }, "part", 2,
         0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change(this);
        const uint64_t skip0 = bind_stats.bind_skip, part0 = bind_stats.part, kept0 = bind_stats.bind_kept,
                       redone0 = bind_stats.bind_redone;
        const uint64_t looked0 = td_stat[0] + td_stat[2] + td_stat[3];
        int rec0 = ex->recorded;
        bind_resources(ex, &info);
        EXPECT_EQ(ex->recorded, rec0 + 1);
        const uint64_t looked = td_stat[0] + td_stat[2] + td_stat[3] - looked0;
        // Check mode derives every binding at every draw (and counts the
        // draws it could have skipped).
        std::string want = check && !strcmp(st.expect, "part") ? "build" : st.expect;
        std::string got = bind_stats.bind_skip > skip0 ? "skip" : bind_stats.part > part0 ? "part" : "build";
        EXPECT_EQ(got, want);
        if (want == "part") {
            EXPECT_EQ(bind_stats.bind_redone - redone0, (uint64_t)st.redone);
            EXPECT_EQ(bind_stats.bind_kept - kept0, (uint64_t)(NB - st.redone));
            EXPECT_EQ(looked, (uint64_t)st.textures) << "texture lookups";
        } else {
            EXPECT_EQ(looked, want == "build" || check ? 2u : 0u) << "texture lookups";
        }

        // What is bound is what each binding derives afresh.
        const VkDescSlot* d = T->bra.d;
        for (int i = 0; i < NB; i++) {
            VkDescSlot fresh{};
            VkBufferView bv[1]{};
            fill_binding(ex, &pb[i], &fresh, 0, 0, nullptr, nullptr, 0, bv);
            EXPECT_EQ(memcmp(&fresh, &d[T->inc.first_nd[i]], sizeof fresh), 0) << "binding " << i;
        }
        EXPECT_EQ(d[T->inc.first_nd[0]].buffer.offset, offset_of(ex->ubo[0][0].addr));
        EXPECT_EQ(d[T->inc.first_nd[1]].buffer.offset, offset_of(ex->ubo[1][1].addr));
        EXPECT_EQ(d[T->inc.first_nd[0]].buffer.range, ex->ubo[0][0].size);
        const VkDescriptorImageInfo& s0 = d[T->inc.first_nd[2]].image;
        const VkDescriptorImageInfo& s1 = d[T->inc.first_nd[3]].image;
        EXPECT_EQ(s0.imageView == s1.imageView, (ex->tex[1][0] & 0xfffff) == (ex->tex[1][1] & 0xfffff));
        EXPECT_EQ(s0.sampler == s1.sampler, ex->tex[1][0] >> 20 == ex->tex[1][1] >> 20);
        // Slot 1's image is that of the texture its handle names as registered now.
        const VkTexImage* now = vk_texture_by_id((int)(ex->tex[1][1] & 0xfffff), nullptr, nullptr);
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(T->inc.img[T->inc.first_nd[3]], now->image);
        // A texture binding the next build may keep reports its images when
        // it is used again (to the upscaler and the deferred clears): it is
        // marked for that work.
        for (int i = 0; i < NB; i++)
            if (pb[i].kind == 2 && (T->inc.keepm[0] >> i & 1))
                EXPECT_TRUE(T->inc.reusem[0] >> i & 1) << "binding " << i << " kept without its image report";
    }
    vk_upload_end();
}

INSTANTIATE_TEST_SUITE_P(SkipMode, BindKeep, ::testing::Combine(::testing::Values(1, 2), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& p) {
                             return std::string(std::get<0>(p.param) == 2 ? "check" : "on") +
                                    (std::get<1>(p.param) ? "_template" : "_writes");
                         });

}  // namespace

// Resource binding on lavapipe (validation on) over a guest heap: bank
// ranges as buffer ranges, the support buffer's words, descriptors of a
// compute pipeline bound by push descriptors (template and writes) and by
// sets, read back through the shader's own output, the push skip, and the
// texture descriptor memo against slot registrations. Expected values are
// worked out by hand from the heap layout and the device's limits; the
// shader's output is read by a copy of the test's own.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bind_banks_comp.h"
#include "bind_images_comp.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_draw.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "run.h"

namespace {

using exec_dev::MiB;

struct BindDev : ::testing::Test {
    uint64_t heap = 0;
    uint64_t P = 0;      // the pool's first byte: heap + 1 MiB, 8 MiB long
    pool_t pool{};
    long errors0 = 0;
    VkExec* ex = nullptr;
    DrawB* own_b = nullptr;
    DrawB* B = nullptr;          // the thread's DrawB and BindTls, read once (see SetUp)
    BindTls* T = nullptr;
    bool have_scratch = false;   // transient memory exists (the command-buffer resources are built)

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        P = heap + MiB;
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, P, 8 * MiB));
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        // A value of the timeline of its own: the command-buffer resources
        // made for it retire when TearDown submits it.
        ex->fence = vk_sync_reserve();
        exec_dev::draw_thread_up(&own_b);
        B = dtl_b;
        T = btl;
        limits_init();
        VkBuffer sb = VK_NULL_HANDLE;
        VkDeviceSize so = 0;
        have_scratch = scratch(ex, 256, &sb, &so) != nullptr;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        exec_dev::retire(ex->fence);
        vk_exec_draw_shutdown();
        vk_exec_bind_shutdown();
        exec_dev::draw_thread_free(own_b);
        free(ex);
        vk_pipeline_shutdown();
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
    }
    VkMemSpan span(uint64_t addr)
    {
        VkMemSpan s{};
        EXPECT_EQ(vk_mem_resolve(addr, 1, &s), 1) << std::hex << addr;
        return s;
    }
};

TEST_F(BindDev, BankRangesAreBoundInPlaceClampedOrNotAtAll)
{
    const uint64_t a = LIM.ubo_align, max = LIM.ubo_max;
    ASSERT_GE(a, 1u);
    ASSERT_GT(max, 256u);
    VkMemSpan s = span(P);
    struct Case {
        const char* what;
        uint64_t addr, size, max;
        int ok;
        uint64_t offset, range;   // of the pool's buffer
    } cases[] = {
        {"aligned, its own size", P + 4 * a, 256, max, 1, s.offset + 4 * a, 256},
        {"size 0: all bytes up to the limit", P + 4 * a, 0, max, 1, s.offset + 4 * a, max},
        {"larger than the limit", P, 2 * max, max, 1, s.offset, max},
        {"size 0 near the pool's end", P + 8 * MiB - 64 * a, 0, max, 1, s.offset + 8 * MiB - 64 * a, 64 * a},
        {"a size beyond the pool's end", P + 8 * MiB - 64 * a, 128 * a, max, 1, s.offset + 8 * MiB - 64 * a, 64 * a},
        {"outside every pool", heap + 20 * MiB, 64, max, 0, 0, 0},
        {"address 0", 0, 64, max, 0, 0, 0},
    };
    for (const Case& c : cases) {
        VkDescriptorBufferInfo out{};
        int ok = bind_range(ex, c.addr, c.size, a, c.max, 2, 0, &out);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok && c.ok) {
            EXPECT_EQ(out.buffer, s.buffer) << c.what;
            EXPECT_EQ(out.offset, c.offset) << c.what;
            EXPECT_EQ(out.range, c.range) << c.what;
        }
    }
}

TEST_F(BindDev, UserBanksBindAllAvailableBytesForSizeZeroAndTheZeroBufferWhenUnbacked)
{
    VkMemSpan s = span(P);
    ex->ubo[1][0] = p_bind_buf{1, 0, P + 0x1000, 0};
    ex->ubo[1][1] = p_bind_buf{1, 1, P + 0x1000, 96};
    ex->ubo[1][2] = p_bind_buf{1, 2, heap + 40 * MiB, 96};   // no pool there
    VkDescriptorBufferInfo u3 = ubo_info(ex, 1, 3);
    EXPECT_EQ(u3.buffer, s.buffer);
    EXPECT_EQ(u3.offset, s.offset + 0x1000);
    EXPECT_EQ(u3.range, LIM.ubo_max);
    VkDescriptorBufferInfo u4 = ubo_info(ex, 1, 4);
    EXPECT_EQ(u4.buffer, s.buffer);
    EXPECT_EQ(u4.range, 96u);
    uint64_t zero = LIM.ubo_max < 65536 ? LIM.ubo_max : 65536;
    for (int slot : {5, 6, 21, 30}) {   // unbacked, unbound, no bank there
        VkDescriptorBufferInfo z = ubo_info(ex, 1, slot);
        EXPECT_EQ(z.buffer, vk_exec_zero_buffer()) << slot;
        EXPECT_EQ(z.offset, 0u) << slot;
        EXPECT_EQ(z.range, zero) << slot;
    }
}

TEST_F(BindDev, AMisalignedRangeIsCopiedAndTheBuildNotKept)
{
    if (LIM.ubo_align < 8)
        GTEST_SKIP() << "the device aligns uniform buffers to " << LIM.ubo_align << " bytes";
    if (!have_scratch)
        GTEST_SKIP() << "needs the command buffer's transient memory";
    T->rs.volatile_ = 0;
    VkMemSpan s = span(P);
    VkDescriptorBufferInfo out{};
    ASSERT_EQ(bind_range(ex, P + 4, 100, LIM.ubo_align, LIM.ubo_max, 2, 0, &out), 1);
    EXPECT_NE(out.buffer, s.buffer) << "a misaligned range was bound in place";
    EXPECT_EQ(out.offset % LIM.ubo_align, 0u);
    EXPECT_EQ(out.range, 100u);
    EXPECT_EQ(T->rs.volatile_, 1);
}

// The draw's base instance as the draw op hands it over.
void set_base_instance(uint32_t v) { c0_binst = v; }

TEST_F(BindDev, TheDriverConstantBankFollowsItsStorageRecordsWithoutABindOp)
{
    uint8_t probe[2048];
    p_bind_buf none[18]{};
    uint32_t dim[3] = {0, 0, 0};
    vk_c0_fill(probe, 0, none, none, dim, 1, nullptr, nullptr, nullptr);
    uint32_t binst;
    memcpy(&binst, probe + 0x644, 4);
    if (!have_scratch || binst != 1)
        GTEST_SKIP() << "needs transient memory and the driver-constant bank's builder";
    // Vertex stage: storage entry 3 at 0x110 + 3 x 16 holds address and size;
    // the base instance is at 0x644. The records change between the draws
    // without a binding op (a queue switch does that), the bank follows.
    struct Case {
        uint64_t addr, size;
        uint32_t binst;
    } cases[] = {{0x1000, 0x200, 0}, {0x2000, 0x200, 0}, {0x2000, 0x80, 0}, {0x2000, 0x80, 5}, {0x1000, 0x200, 0}};
    VkBuffer last = VK_NULL_HANDLE;
    VkDeviceSize last_off = 0;
    for (const Case& c : cases) {
        ex->ssbo[0][3] = p_bind_buf{0, 3, c.addr, c.size};
        set_base_instance(c.binst);
        VkDescriptorBufferInfo d = c0_info(ex, 0);
        EXPECT_EQ(d.range, 2048u);
        uint64_t a;
        uint32_t sz, bi;
        memcpy(&a, B->c0[0] + 0x140, 8);
        memcpy(&sz, B->c0[0] + 0x148, 4);
        memcpy(&bi, B->c0[0] + 0x644, 4);
        EXPECT_EQ(a, c.addr);
        EXPECT_EQ(sz, c.size);
        EXPECT_EQ(bi, c.binst);
        EXPECT_FALSE(d.buffer == last && d.offset == last_off) << "the bank of other inputs was bound again";
        // The same inputs again: the same bank, nothing uploaded.
        VkDescriptorBufferInfo again = c0_info(ex, 0);
        EXPECT_EQ(again.buffer, d.buffer);
        EXPECT_EQ(again.offset, d.offset);
        last = d.buffer;
        last_off = d.offset;
    }
    set_base_instance(0);
}

TEST_F(BindDev, StorageBuffersAreFoundInTheirStagesTablesAndBoundFromTheAlignedAddress)
{
    const uint64_t al = vk_caps.sbuf_align;
    const uint64_t smax = LIM.sbo_max, zero = smax < 65536 ? smax : 65536;
    VkMemSpan s = span(P);
    const uint64_t left = 8 * MiB;   // bytes from P to the pool's end
    auto clamp = [&](uint64_t n) { return n < smax ? n : smax; };
    ex->ssbo[5][2] = p_bind_buf{5, 2, P + 0x3000 + (al ? 12 : 0), 100};
    ex->ubo[5][1] = p_bind_buf{5, 1, P + 0x4000, 64};
    ex->ssbo[0][0] = p_bind_buf{0, 0, P + 0x4400, 32};
    ex->ssbo[1][15] = p_bind_buf{1, 15, P + 0x4800, 32};
    ex->ssbo[7][8] = p_bind_buf{7, 8, P + 0x4c00, 32};
    ex->ssbo[5][3] = p_bind_buf{5, 3, heap + 40 * MiB, 32};   // no pool there
    struct Case {
        const char* what;
        uint8_t stage;
        uint32_t offset;   // of the address in the driver-constant bank
        int written;
        int zero;          // the zero buffer is bound
        uint64_t at, range;   // from P
    } cases[] = {
        {"compute table, written: from the aligned address, L bytes longer", 5, 0x310 + 2 * 16, 1, 0, 0x3000,
         100 + (al ? 12 : 0)},
        {"compute table, read: all available bytes", 5, 0x310 + 2 * 16, 0, 0, 0x3000, clamp(left - 0x3000)},
        {"compute uniform-buffer table", 5, 0x210 + 16, 0, 0, 0x4000, clamp(left - 0x4000)},
        {"vertex table", 0, 0x110, 1, 0, 0x4400, 32},
        {"fragment table, last entry", 4, 0x510 + 15 * 16, 1, 0, 0x4800, 32},
        {"mesh table, last of its nine entries", 0x87, 0x770 + 8 * 16, 1, 0, 0x4c00, 32},
        {"beyond the mesh table", 0x87, 0x770 + 9 * 16, 1, 1, 0, 0},
        {"not on an entry's boundary", 0, 0x114, 1, 1, 0, 0},
        {"a stage without a table", 0x82, 0x110, 1, 1, 0, 0},
        {"unbacked", 5, 0x310 + 3 * 16, 1, 1, 0, 0},
        {"an empty entry", 5, 0x310 + 4 * 16, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        GfxShaderRes r{};
        r.slot = -1;
        r.cbuf_slot = 0;
        r.handle = (uint16_t)(c.offset / 4);
        r.flags = (uint8_t)c.written;
        r.samp_slot = -1;
        VkPipeBinding b{};
        b.binding = 2;
        b.stage = c.stage;
        b.kind = 1;
        b.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        b.count = 1;
        b.res = &r;
        VkDescSlot d[1];
        EXPECT_EQ(fill_binding(ex, &b, d, 0, 0, nullptr, nullptr, 0, nullptr), 0) << c.what;
        if (c.zero) {
            EXPECT_EQ(d[0].buffer.buffer, vk_exec_zero_buffer()) << c.what;
            EXPECT_EQ(d[0].buffer.offset, 0u) << c.what;
            EXPECT_EQ(d[0].buffer.range, zero) << c.what;
        } else {
            EXPECT_EQ(d[0].buffer.buffer, s.buffer) << c.what;
            EXPECT_EQ(d[0].buffer.offset, s.offset + c.at) << c.what;
            EXPECT_EQ(d[0].buffer.range, c.range) << c.what;
        }
    }
}

// The 88 rows of the support buffer as the shaders read them.
struct Rows {
    float r[88][4];
};
Rows support_rows(float alpha, float w, float h, float point)
{
    Rows x;
    memset(&x, 0, sizeof x);
    x.r[0][0] = alpha;
    x.r[9][0] = w > 0 ? 2.0f / w : 0.0f;
    x.r[9][1] = h > 0 ? 2.0f / h : 0.0f;
    x.r[10][0] = w;
    x.r[10][1] = h;
    for (int i = 12; i <= 84; i++)
        x.r[i][0] = 1.0f;
    x.r[87][0] = point;
    return x;
}

TEST_F(BindDev, TheSupportBufferHoldsTheDrawsViewportPointSizeAndAlphaReference)
{
    struct Case {
        const char* what;
        int in_pass, has_vp;
        float vpw, vph;
        uint32_t pw, ph;
        float point, alpha_ref;
        uint32_t alpha_func;   // the colour word's alpha-function field
        Rows want;
    } cases[] = {
        {"a 1280x720 pass without viewports", 1, 0, 0, 0, 1280, 720, 0.0f, 0.5f, 0,
         support_rows(0.0f, 1280, 720, 1.0f)},
        {"viewport 0 of an open pass", 1, 1, 640, 360, 1280, 720, 4.0f, 0.25f, 6,
         support_rows(0.25f, 640, 360, 4.0f)},
        {"viewports without an open pass: the pass size", 0, 1, 640, 360, 1920, 1080, -2.0f, 0.25f, 1,
         support_rows(0.25f, 1920, 1080, 1.0f)},
        {"an alpha function without its low three bits", 1, 0, 0, 0, 256, 128, 1.0f, 0.75f, 8,
         support_rows(0.0f, 256, 128, 1.0f)},
        {"a pass of width 0", 1, 0, 0, 0, 0, 64, 2.0f, 0.0f, 0, support_rows(0.0f, 0, 64, 2.0f)},
    };
    for (const Case& c : cases) {
        ex->in_pass = c.in_pass;
        ex->has_vp = c.has_vp;
        ex->vp[0][2] = c.vpw;
        ex->vp[0][3] = c.vph;
        ex->pass_w = c.pw;
        ex->pass_h = c.ph;
        ex->point_size = c.point;
        ex->alpha_ref = c.alpha_ref;
        ex->pipe.color = (NVN_COLOR_DEFAULT & ~0xf000u) | (c.alpha_func << 12);
        VkDescriptorBufferInfo d = support_info(ex);
        EXPECT_EQ(d.range, have_scratch ? 1408u : LIM.ubo_max < 65536 ? LIM.ubo_max : 65536) << c.what;
        ASSERT_EQ(sizeof c.want, sizeof B->support);
        EXPECT_EQ(memcmp(B->support, &c.want, sizeof c.want), 0) << c.what;
    }
}

TEST_F(BindDev, SmallBanksAreUploadedOnlyWhenTheirBytesChange)
{
    if (!have_scratch)
        GTEST_SKIP() << "needs the command buffer's transient memory";
    struct Bank {
        const char* what;
        std::function<VkDescriptorBufferInfo()> get;
        std::function<void(int)> change;   // 0: the same bytes again, 1: other bytes
        uint64_t range;
    } banks[] = {
        {"push constants of the fragment stage", [&] { return ubo_info(ex, 1, 24); },
         [&](int other) { ex->c24[1][17] = other ? (uint8_t)(ex->c24[1][17] + 1) : ex->c24[1][17]; }, 256},
        {"the support buffer", [&] { return support_info(ex); },
         [&](int other) {
             if (other)
                 ex->pass_w += 16;
         },
         1408},
        {"the driver-constant bank of the vertex stage", [&] { return c0_info(ex, 0); },
         [&](int other) {
             if (other)
                 set_base_instance(c0_binst + 1);
         },
         2048},
    };
    ex->pass_w = 640, ex->pass_h = 480;
    for (const Bank& k : banks) {
        VkDescriptorBufferInfo a = k.get();
        EXPECT_EQ(a.range, k.range) << k.what;
        k.change(0);
        VkDescriptorBufferInfo b = k.get();
        EXPECT_TRUE(a.buffer == b.buffer && a.offset == b.offset) << k.what << ": uploaded again without a change";
        k.change(1);
        VkDescriptorBufferInfo c = k.get();
        EXPECT_FALSE(a.buffer == c.buffer && a.offset == c.offset) << k.what << ": new bytes bound from the old copy";
        vk_exec_draw_new_cb();   // a new command buffer: its own copy
        VkDescriptorBufferInfo d = k.get();
        EXPECT_NE(d.buffer, VK_NULL_HANDLE) << k.what;
        EXPECT_FALSE(c.buffer == d.buffer && c.offset == d.offset) << k.what << ": a copy of another command buffer";
    }
    set_base_instance(0);
}

// The CPU bytes of a range of transient memory just handed out: the next
// allocation's pointer, stepped back to it in the same chunk (nullptr when
// it lies in another).
const uint8_t* scratch_bytes(VkExec* ex, const VkDescriptorBufferInfo& bi)
{
    VkBuffer nb = VK_NULL_HANDLE;
    VkDeviceSize no = 0;
    uint8_t* p = scratch(ex, 256, &nb, &no);
    if (!p || nb != bi.buffer || no < bi.offset)
        return nullptr;
    return p - (no - bi.offset);
}

TEST_F(BindDev, ABankCoverInANewCommandBufferNeverHoldsTheLastOnesBytes)
{
    if (!have_scratch)
        GTEST_SKIP() << "needs the command buffer's transient memory";
    // A bindless program reads more literal rows of a bank than its range
    // holds: the cover copies the bank this command buffer uploaded, with
    // zeros after it. In a new command buffer nothing is uploaded yet, so a
    // cover holds zeros only, never the bytes of the last command buffer's bank.
    struct Case {
        const char* what;
        int st, slot;
        uint32_t rows;   // beyond the bank's own range
        std::function<VkDescriptorBufferInfo()> upload;
        uint64_t n;      // the bank's bytes
    } cases[] = {
        {"push constants", 1, 24, 32, [&] { return ubo_info(ex, 1, 24); }, 256},
        {"driver constants", 0, 0, 160, [&] { return c0_info(ex, 0); }, 2048},
    };
    // Both ways to a new command buffer: a part's, and a new submission's
    // (another fence, whose first use makes the command buffer's resources).
    struct Way {
        const char* what;
        std::function<void()> begin;
    } ways[] = {
        {"a new part", [] { vk_exec_draw_new_cb(); }},
        {"a new submission",
         [&] {
             ex->fence = vk_sync_reserve();
             cb_res_get(ex);
         }},
    };
    memset(ex->c24[1], 0x5a, sizeof ex->c24[1]);
    set_base_instance(0x77);
    for (const Way& w : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + w.what);
            vk_exec_draw_new_cb();
            VkDescriptorBufferInfo up = c.upload();
            ASSERT_EQ(up.range, c.n);
            const uint8_t* bank = scratch_bytes(ex, up);
            ASSERT_NE(bank, nullptr);
            std::vector<uint8_t> want(bank, bank + c.n);
            want.resize(16ull * c.rows);
            VkDescriptorBufferInfo short_bi = up;
            short_bi.range = 16;
            // In the command buffer that uploaded it: the bank, then zeros.
            VkDescriptorBufferInfo a = vk_ubo_cover(ex, c.st, c.slot, c.rows, short_bi);
            ASSERT_EQ(a.range, 16ull * c.rows);
            const uint8_t* ab = scratch_bytes(ex, a);
            ASSERT_NE(ab, nullptr);
            EXPECT_EQ(memcmp(ab, want.data(), want.size()), 0) << "the cover is not the bank followed by zeros";
            // A new command buffer, no upload in it: zeros.
            w.begin();
            VkDescriptorBufferInfo b = vk_ubo_cover(ex, c.st, c.slot, c.rows, short_bi);
            ASSERT_EQ(b.range, 16ull * c.rows);
            const uint8_t* bb = scratch_bytes(ex, b);
            ASSERT_NE(bb, nullptr);
            std::vector<uint8_t> zeros(16ull * c.rows);
            EXPECT_EQ(memcmp(bb, zeros.data(), zeros.size()), 0) << "the cover read the last command buffer's bank";
        }
    }
    set_base_instance(0);
}

// ---- A compute pipeline of a uniform bank and a storage buffer (and, with
// images, a texture and a storage image) ---------------------------------------------
struct Pipe {
    VkDescriptorSetLayout sl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorUpdateTemplate tpl = VK_NULL_HANDLE;
    GfxShaderRes res[4]{};
    VkPipeBinding b[4]{};
    VkPipeInfo info{};

    // push: set 0 is a push set; tpl: an update template; bank: the user
    // bank; entry: the storage-table entry of the compute stage; images:
    // texture slot 0 and image slot 0 at bindings 3 and 4.
    Pipe(int push, int with_tpl, int bank, int entry, int images = 0)
    {
        VkDevice dev = vk_ctx()->device;
        uint32_t n = images ? 4 : 2;
        VkDescriptorSetLayoutBinding lb[4]{};
        lb[0].binding = 1;
        lb[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        lb[0].descriptorCount = 1;
        lb[0].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT | VK_SHADER_STAGE_VERTEX_BIT;
        lb[1] = lb[0];
        lb[1].binding = 2;
        lb[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        lb[2] = lb[0];
        lb[2].binding = 3;
        lb[2].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        lb[3] = lb[0];
        lb[3].binding = 4;
        lb[3].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        VkDescriptorSetLayoutCreateInfo sci{};
        sci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        sci.flags = push ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
        sci.bindingCount = n;
        sci.pBindings = lb;
        EXPECT_EQ(vkCreateDescriptorSetLayout(dev, &sci, nullptr, &sl), VK_SUCCESS);
        VkPipelineLayoutCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pci.setLayoutCount = 1;
        pci.pSetLayouts = &sl;
        EXPECT_EQ(vkCreatePipelineLayout(dev, &pci, nullptr, &pl), VK_SUCCESS);
        pipe = images ? vk_compute_pipeline(dev, pl, bind_images_comp, sizeof bind_images_comp)
                     : vk_compute_pipeline(dev, pl, bind_banks_comp, sizeof bind_banks_comp);
        EXPECT_NE(pipe, VK_NULL_HANDLE);
        if (with_tpl)
            tpl = exec_dev::slot_template(sl, lb, n, push ? pl : VK_NULL_HANDLE, VK_PIPELINE_BIND_POINT_COMPUTE);
        res[0].slot = (int16_t)bank;
        res[0].cbuf_slot = -1;
        res[0].samp_slot = -1;
        res[1].slot = -1;
        res[1].cbuf_slot = 0;   // the address lives in the driver-constant bank's storage table
        res[1].handle = (uint16_t)((0x310 + 16 * entry) / 4);
        res[1].flags = 1;        // written
        res[1].samp_slot = -1;
        res[2].slot = 0;
        res[2].type = 3;         // 2D
        res[2].cbuf_slot = -1;
        res[2].samp_slot = -1;
        res[3] = res[2];
        res[3].format = 25;      // RGBA8
        for (uint32_t i = 0; i < n; i++) {
            b[i].binding = lb[i].binding;
            b[i].stage = 5;
            b[i].kind = (uint8_t)i;
            b[i].type = lb[i].descriptorType;
            b[i].count = 1;
            b[i].stages = lb[i].stageFlags;
            b[i].res = &res[i];
        }
        info.pipeline = pipe;
        info.layout = pl;
        info.set_layout = sl;
        info.push = push;
        info.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
        info.n_bindings = n;
        info.bindings = b;
        info.n_sets = 1;
        info.tpl[0] = tpl;
    }
    ~Pipe()
    {
        VkDevice dev = vk_ctx()->device;
        vkDestroyDescriptorUpdateTemplate(dev, tpl, nullptr);
        vkDestroyPipeline(dev, pipe, nullptr);
        vkDestroyPipelineLayout(dev, pl, nullptr);
        vkDestroyDescriptorSetLayout(dev, sl, nullptr);
    }
};

// Binds p's resources and dispatches one group of it in an upload command
// buffer, then copies the first n bytes of span s (the shader's output) back
// and waits for them. Returns the words read; *bound: the commands
// bind_resources recorded.
std::vector<uint32_t> dispatch_read(VkExec* ex, const Pipe& p, VkMemSpan s, uint32_t n, int* bound)
{
    VkBuffer out_buf;
    VmaAllocation out_alloc;
    uint32_t* got = (uint32_t*)vk_staging(n, &out_buf, &out_alloc);
    VkCommandBuffer cb = vk_upload_begin();
    ex->cb = cb;
    exec_dev::full_barrier(cb);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipe);
    int rec0 = ex->recorded;
    bind_resources(ex, &p.info);
    *bound = ex->recorded - rec0;
    vkCmdDispatch(cb, 1, 1, 1);
    exec_dev::full_barrier(cb);
    VkBufferCopy r{s.offset, 0, n};
    vkCmdCopyBuffer(cb, s.buffer, out_buf, 1, &r);
    exec_dev::full_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    vmaInvalidateAllocation(vk_ctx()->vma, out_alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint32_t> words(got, got + n / 4);
    vmaDestroyBuffer(vk_ctx()->vma, out_buf, out_alloc);
    return words;
}

TEST_F(BindDev, AComputeDispatchReadsTheBanksItsDescriptorsName)
{
    // The bank: four uvec4 at P + 0x1000 (and the same again 4 bytes on, for
    // the misaligned case); the storage buffer at P + 0x2000.
    uint32_t* u = (uint32_t*)(uintptr_t)(P + 0x1000);
    for (int i = 0; i < 16; i++)
        u[i] = 0x100u * (uint32_t)(i + 1) + (uint32_t)i;
    uint32_t* um = (uint32_t*)(uintptr_t)(P + 0x1104);
    for (int i = 0; i < 16; i++)
        um[i] = 0x7000000u + (uint32_t)i * 3;
    vk_guest_written(P + 0x1000, 0x200);
    struct Case {
        const char* what;
        int push, tpl;
        uint64_t bank_addr;
        const uint32_t* bank;
        bool needs_sets, needs_scratch;
    } cases[] = {
        {"push descriptors through a template", 1, 1, P + 0x1000, u, false, false},
        {"push descriptors through writes", 1, 0, P + 0x1000, u, false, false},
        {"a set written through a template", 0, 1, P + 0x1000, u, true, false},
        {"a set written with writes", 0, 0, P + 0x1000, u, true, false},
        {"a misaligned bank copied into transient memory", 1, 1, P + 0x1104, um, false, true},
    };
    int ran = 0;
    for (const Case& c : cases) {
        Pipe p(c.push, c.tpl, 5, 2);
        if (c.needs_sets) {
            VkDescriptorSet probe = alloc_set(ex, p.sl);
            if (!probe) {
                printf("[ note     ] %s: needs the command buffer's descriptor pools\n", c.what);
                continue;
            }
        }
        if (c.needs_scratch && (!have_scratch || (c.bank_addr % LIM.ubo_align) == 0)) {
            printf("[ note     ] %s: needs transient memory and a uniform alignment above 4\n", c.what);
            continue;
        }
        memset((void*)(uintptr_t)(P + 0x2000), 0xee, 64);
        vk_guest_written(P + 0x2000, 64);
        memset(ex->ubo, 0, sizeof ex->ubo);
        memset(ex->ssbo, 0, sizeof ex->ssbo);
        ex->ubo[5][2] = p_bind_buf{5, 2, c.bank_addr, 64};
        ex->ssbo[5][2] = p_bind_buf{5, 2, P + 0x2000, 32};
        memset(B, 0, sizeof *B);
        int bound = 0;
        std::vector<uint32_t> got = dispatch_read(ex, p, span(P + 0x2000), 32, &bound);
        EXPECT_EQ(bound, 1) << c.what;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(got[i], c.bank[i] + c.bank[4 + i]) << c.what << " word " << i;
            EXPECT_EQ(got[4 + i], c.bank[12 + i]) << c.what << " word " << 4 + i;
        }
        ran++;
    }
    EXPECT_GE(ran, 2);
}

// A bank whose misaligned range lies in the GPU-only window would be copied
// from guest memory, which has no bytes there: the draw binds the zero buffer
// and nothing reads the window. Two pools there: a physical one, as the NVN
// layer places GPU-only pools (its span is an allocation: refused before any
// copy), and a plain CPU_NO_ACCESS pool, bound in place with no allocation of
// its own (the span the copy would be made from). The plain pool's pages are
// readable only while the device takes its first copy of them; from then on
// a read of them faults the test, as any read of the unmapped physical
// pool's addresses does.
TEST_F(BindDev, AMisalignedBankInTheGpuOnlyWindowBindsTheZeroBufferUnread)
{
    if (!have_scratch || LIM.ubo_align < 8)
        GTEST_SKIP() << "needs transient memory and a uniform alignment above 4";
    dummies_init();
    if (!vk_exec_zero_buffer())
        GTEST_SKIP() << "needs the zero buffer";
    const uint64_t W = NVN_GPU_WINDOW_LO, phys_bytes = 4 * MiB, plain = W + phys_bytes, plain_bytes = 64 * 1024;
    static pool_t phys, win;
    memset(&phys, 0, sizeof phys);
    phys.magic = 1;
    phys.flags = NVN_POOL_PHYSICAL | NVN_POOL_CPU_NO_ACCESS | 0x20;
    phys.mem = (uint8_t*)(uintptr_t)W;
    phys.size = phys.span = phys_bytes;
    ASSERT_EQ(vk_pool_init(&phys), 1);
    void* m = mmap((void*)(uintptr_t)plain, plain_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(m, (void*)(uintptr_t)plain) << "the window's pages are taken: " << strerror(errno);
    memset(&win, 0, sizeof win);
    win.magic = 1;
    win.flags = NVN_POOL_CPU_NO_ACCESS | 0x20;
    win.mem = (uint8_t*)(uintptr_t)plain;
    win.size = plain_bytes;
    ASSERT_EQ(vk_pool_init(&win), 1);
    struct Row {
        const char* what;
        uint64_t addr;
        bool alloc;   // the span is an allocation
    } rows[] = {{"the physical pool", W + 0x104, true}, {"the plain pool", plain + 0x104, false}};
    for (const Row& r : rows) {
        VkMemSpan ws{};
        ASSERT_EQ(vk_mem_resolve(r.addr, 64, &ws), 1) << r.what << " has no device buffer";
        ASSERT_EQ(ws.alloc != nullptr, r.alloc) << r.what;
        ASSERT_NE(ws.offset % LIM.ubo_align, 0u) << r.what;
    }
    ASSERT_EQ(mprotect(m, plain_bytes, PROT_NONE), 0);

    // Two dispatches for each pool whose bank 5 starts 4 bytes into it: each
    // writes the sums of bank words 0 + 4 and word 12 of the zero buffer.
    std::string log = capture_stderr([&] {
        for (const Row& r : rows)
            for (int draw = 0; draw < 2; draw++) {
                Pipe p(1, 1, 5, 2);
                memset(ex->ubo, 0, sizeof ex->ubo);
                memset(ex->ssbo, 0, sizeof ex->ssbo);
                ex->ubo[5][2] = p_bind_buf{5, 2, r.addr, 64};
                ex->ssbo[5][2] = p_bind_buf{5, 2, P + 0x2000, 32};
                memset((void*)(uintptr_t)(P + 0x2000), 0xee, 32);
                vk_guest_written(P + 0x2000, 32);
                memset(B, 0, sizeof *B);
                VkDescriptorBufferInfo u = ubo_info(ex, 5, 5);
                EXPECT_EQ(u.buffer, vk_exec_zero_buffer()) << r.what << ", draw " << draw;
                EXPECT_EQ(u.offset, 0u) << r.what << ", draw " << draw;
                int bound = 0;
                std::vector<uint32_t> got = dispatch_read(ex, p, span(P + 0x2000), 32, &bound);
                for (int i = 0; i < 8; i++)
                    EXPECT_EQ(got[i], 0u) << r.what << ", draw " << draw << " word " << i;
            }
    });
    char want[200];
    snprintf(want, sizeof want,
             "vk: a misaligned range %#llx+64 lies in the GPU-only window, which has no CPU bytes: a zero buffer is "
             "bound (logged once)\n",
             (unsigned long long)(plain + 0x104));
    EXPECT_EQ(count_in(log, "GPU-only window"), 1) << log;
    EXPECT_EQ(count_in(log, want), 1) << "wanted \"" << want << "\" in:\n" << log;
    vk_upload_flush(1);
    vk_pool_fini(&win);
    vk_pool_fini(&phys);
    munmap(m, plain_bytes);
}

tex_t texture_at(uint64_t addr, pool_t* p, uint32_t w);

TEST_F(BindDev, AComputeDispatchSamplesItsTextureAndWritesItsImage)
{
    dummies_init();
    if (!vk_exec_zero_buffer())
        GTEST_SKIP() << "needs the image views and placeholders";
    // The texture: 4 x 4 RGBA8 in the pool, its texels written through the
    // texture code's own storage path; the image: 4 x 4 RGBA8 in the GPU-only
    // window, read back from its Vulkan image.
    tex_t tt = texture_at(P + 0x10000, &pool, 4);
    tex_t ti = texture_at(0x8000200000ull, nullptr, 4);
    std::vector<uint8_t> texels(64);
    for (int i = 0; i < 64; i++)
        texels[i] = (uint8_t)(i * 5 + 3);
    NVNcopyRegion all{0, 0, 0, 4, 4, 1};
    vk_write_texels(&tt, nullptr, &all, texels.data(), 0, 0);
    vk_texture_register(7, &tt, nullptr);
    vk_texture_register(8, &ti, nullptr);
    samp_par sp;
    memset(&sp, 0, sizeof sp);
    sp.aniso = 1.0f;
    sp.lod_max = 1000.0f;
    vk_sampler_register(3, &sp);
    uint32_t* u = (uint32_t*)(uintptr_t)(P + 0x1000);
    for (int i = 0; i < 16; i++)
        u[i] = 0x10u * (uint32_t)i + 1;
    vk_guest_written(P + 0x1000, 64);
    for (int push : {1, 0}) {
        Pipe p(push, 1, 5, 2, 1);
        if (!push && !alloc_set(ex, p.sl)) {
            printf("[ note     ] a set: needs the command buffer's descriptor pools\n");
            continue;
        }
        memset(ex->ubo, 0, sizeof ex->ubo);
        memset(ex->ssbo, 0, sizeof ex->ssbo);
        ex->ubo[5][2] = p_bind_buf{5, 2, P + 0x1000, 64};
        ex->ssbo[5][2] = p_bind_buf{5, 2, P + 0x2000, 48};
        ex->tex[5][0] = 7 | (3ull << 20);
        ex->img[5][0] = 8;
        memset(B, 0, sizeof *B);
        int bound = 0;
        std::vector<uint32_t> got = dispatch_read(ex, p, span(P + 0x2000), 48, &bound);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(got[i], u[i] + u[4 + i]) << "push " << push << " word " << i;
            EXPECT_EQ(got[4 + i], u[12 + i]) << "push " << push << " word " << 4 + i;
            EXPECT_EQ(got[8 + i], texels[4 + i]) << "push " << push << " texel (1, 0) channel " << i;
        }
        uint8_t px[64];
        memset(px, 0, sizeof px);
        ASSERT_EQ(vk_texture_read_image(&ti, nullptr, &all, px, 0, 0), 1);
        EXPECT_EQ(px[0], 51);
        EXPECT_EQ(px[1], 102);
        EXPECT_EQ(px[2], 153);
        EXPECT_EQ(px[3], 255);
    }
}

TEST_F(BindDev, TheBindsTraceNamesEachBankAndStorageBufferWithItsRange)
{
    setenv("QELT_TRACE_BINDS", "1", 1);
    vk_exec_knobs_read();
    Pipe p(1, 1, 5, 2);
    ex->ubo[5][2] = p_bind_buf{5, 2, P + 0x1000, 64};
    ex->ssbo[5][2] = p_bind_buf{5, 2, P + 0x2000, 32};
    VkCommandBuffer cb = vk_upload_begin();
    ex->cb = cb;
    std::string log = capture_stderr([&] { bind_resources(ex, &p.info); });
    vk_upload_end();
    vk_upload_flush(1);
    char want[256];
    snprintf(want, sizeof want, " rt 0: u5.5=%#llx+64 s5.2=%#llx+32\n", (unsigned long long)(P + 0x1000),
             (unsigned long long)(P + 0x2000));
    EXPECT_EQ(count_in(log, "binds: op "), 1) << log;
    EXPECT_EQ(count_in(log, want), 1) << "wanted \"" << want << "\" in:\n" << log;
    unsetenv("QELT_TRACE_BINDS");
    vk_exec_knobs_read();
}

// A pipeline record rewritten in place with another way of pushing its set
// (a template, then writes, then the template again) is bound by a plan of
// its own each time, not by the one its address had: the validation layer
// sees every push well formed.
TEST_F(BindDev, ARecordRewrittenInPlaceIsBoundByItsOwnSets)
{
    Pipe tp(1, 1, 5, 2), wp(1, 0, 5, 2);
    ex->ubo[5][2] = p_bind_buf{5, 2, P + 0x1000, 64};
    ex->ssbo[5][2] = p_bind_buf{5, 2, P + 0x2000, 32};
    VkCommandBuffer cb = vk_upload_begin();
    ex->cb = cb;
    long errors = vk_validation_errors_total();
    uint64_t push0 = bind_stats.push;
    // The same bindings throughout: only the layout and the template change.
    VkPipeInfo g{};
    for (const Pipe* p : {&tp, &wp, &tp}) {
        g = tp.info;
        g.layout = p->info.layout;
        g.set_layout = p->info.set_layout;
        g.tpl[0] = p->info.tpl[0];
        bind_resources(ex, &g);
    }
    EXPECT_EQ(bind_stats.push - push0, 3u);
    vk_upload_end();
    vk_upload_flush(1);
    EXPECT_EQ(vk_validation_errors_total(), errors);
}

TEST_F(BindDev, AGraphicsPushWithTheSameBytesIsRecordedOnce)
{
    Pipe p(1, 1, 3, 0);
    VkPipeInfo g = p.info;
    g.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    for (VkPipeBinding& b : p.b)
        b.stage = 0;   // vertex: bank 3 is ubo[0][0], the address in the vertex table at 0x110
    p.res[1].handle = 0x110 / 4;
    ex->ubo[0][0] = p_bind_buf{0, 0, P + 0x1000, 64};
    ex->ssbo[0][0] = p_bind_buf{0, 0, P + 0x2000, 32};
    memset(B, 0, sizeof *B);
    VkCommandBuffer cb = vk_upload_begin();
    ex->cb = cb;
    // The build skip would leave out the whole second build (and, with no
    // binding op, the third): the pushes are the build's own here.
    int skip_was = T->rs.on;
    T->rs.on = 0;
    uint64_t push0 = bind_stats.push, skip0 = bind_stats.push_skip;
    bind_resources(ex, &g);
    bind_resources(ex, &g);
    EXPECT_EQ(bind_stats.push - push0, 1u) << "the same descriptors were pushed twice";
    EXPECT_EQ(bind_stats.push_skip - skip0, 1u);
    ex->ubo[0][0].addr = P + 0x1400;   // other bytes: pushed again
    bind_resources(ex, &g);
    EXPECT_EQ(bind_stats.push - push0, 2u);
    memset(B, 0, sizeof *B);   // a new command buffer: nothing is pushed in it yet
    bind_resources(ex, &g);
    EXPECT_EQ(bind_stats.push - push0, 3u);
    // Compute pushes are never skipped.
    bind_resources(ex, &p.info);
    bind_resources(ex, &p.info);
    EXPECT_EQ(bind_stats.push - push0, 5u);
    T->rs.on = skip_was;
    vk_upload_end();
    vk_upload_flush(1);
}

// A graphics set whose descriptors equal a set written earlier for the same
// fence is bound again, not made and written anew; other descriptors make a
// set of their own.
TEST_F(BindDev, AGraphicsSetWrittenEarlierInThePartIsBoundAgain)
{
    Pipe p(0, 1, 3, 0);
    VkPipeInfo g = p.info;
    g.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    for (VkPipeBinding& b : p.b)
        b.stage = 0;
    p.res[1].handle = 0x110 / 4;
    ex->ubo[0][0] = p_bind_buf{0, 0, P + 0x1000, 64};
    ex->ssbo[0][0] = p_bind_buf{0, 0, P + 0x2000, 32};
    memset(B, 0, sizeof *B);
    VkCommandBuffer cb = vk_upload_begin();
    ex->cb = cb;
    int skip_was = T->rs.on;
    T->rs.on = 0;
    struct Step {
        uint64_t ubo;
        int same_as;   // the earlier step whose set it binds, -1 a new set
    };
    const Step steps[] = {{0x1000, -1}, {0x1400, -1}, {0x1000, 0}, {0x1400, 1}, {0x1400, 1}, {0x1800, -1}, {0x1000, 0}};
    VkDescriptorSet got[sizeof steps / sizeof steps[0]]{};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        ex->ubo[0][0].addr = P + steps[i].ubo;
        uint64_t new0 = bind_stats.set_new;
        bind_resources(ex, &g);
        got[i] = B->ds_bound[0];
        ASSERT_NE(got[i], (VkDescriptorSet)VK_NULL_HANDLE) << "step " << i;
        if (steps[i].same_as >= 0) {
            EXPECT_EQ(got[i], got[steps[i].same_as]) << "step " << i;
            EXPECT_EQ(bind_stats.set_new, new0) << "step " << i << " wrote a set";
        } else {
            EXPECT_EQ(bind_stats.set_new, new0 + 1) << "step " << i;
            for (size_t j = 0; j < i; j++)
                EXPECT_NE(got[i], got[j]) << "step " << i << " bound the set of step " << j;
        }
    }
    T->rs.on = skip_was;
    vk_upload_end();
    vk_upload_flush(1);
}

// ---- The texture descriptor memo ---------------------------------------------------------
tex_t texture_at(uint64_t addr, pool_t* p, uint32_t w)
{
    tex_t t = exec_dev::texture_rec(p, addr, 37, w, 4);   // RGBA8
    t.magic = 1;
    return t;
}

TEST_F(BindDev, TheTextureMemoAnswersTheSameHandleUntilItsSlotChanges)
{
    tex_t t7 = texture_at(P + 0x10000, &pool, 4);
    tex_t t8 = texture_at(P + 0x20000, &pool, 4);
    // A slot registered and its texture made, as after the texture's first
    // use: making a texture's record moves its storage's address generation,
    // which a memo entry filled before it would rightly not trust.
    auto register_made = [](int id, const tex_t* t) {
        vk_texture_register(id, t, nullptr);
        vk_upload_begin();
        EXPECT_NE(vk_texture_by_id(id, nullptr, nullptr), nullptr) << id;
        vk_upload_end();
    };
    register_made(7, &t7);
    samp_par sp;
    memset(&sp, 0, sizeof sp);
    sp.aniso = 1.0f;
    sp.lod_max = 1000.0f;
    vk_sampler_register(3, &sp);
    GfxShaderRes r{};
    r.slot = 0;
    r.type = 3;   // 2D
    r.cbuf_slot = -1;
    r.samp_slot = -1;
    VkPipeBinding b{};
    b.binding = 1;
    b.stage = 4;   // fragment: the textures of NVN stage 1
    b.kind = 2;
    b.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.count = 1;
    b.res = &r;
    ex->tex[1][0] = 7 | (3ull << 20);
    VkDescSlot d[1];
    auto lookup = [&]() {
        uint64_t hits = td_stat[0], misses = td_stat[2];
        vk_upload_begin();
        EXPECT_EQ(fill_binding(ex, &b, d, 0, 0, nullptr, nullptr, 0, nullptr), 1);
        vk_upload_end();
        return std::string(td_stat[0] > hits ? "hit" : td_stat[2] > misses ? "miss" : "none");
    };
    EXPECT_EQ(lookup(), "miss");
    VkDescriptorImageInfo first = d[0].image;
    EXPECT_EQ(lookup(), "hit");
    EXPECT_EQ(d[0].image.imageView, first.imageView);
    EXPECT_EQ(d[0].image.sampler, first.sampler);
    EXPECT_EQ(d[0].image.imageLayout, VK_IMAGE_LAYOUT_GENERAL) << "a texture outside the pass's feedback loops";
    // Another slot's registration moves the slots generation; this slot's
    // token is unchanged, so the entry still answers.
    register_made(8, &t8);
    EXPECT_EQ(lookup(), "hit");
    // The slot registered again with another texture: resolved anew.
    tex_t t7b = texture_at(P + 0x30000, &pool, 8);
    register_made(7, &t7b);
    EXPECT_EQ(lookup(), "miss");
    EXPECT_EQ(lookup(), "hit");
    // A changed sampler registration: resolved anew.
    sp.magf = 1;
    vk_sampler_register(3, &sp);
    EXPECT_EQ(lookup(), "miss");
    // Another handle in the same slot table is its own entry.
    ex->tex[1][0] = 8 | (3ull << 20);
    EXPECT_EQ(lookup(), "miss");
    EXPECT_EQ(lookup(), "hit");
    // The replay's shutdown: the views and samplers remembered belong to a
    // device that goes away, and are never answered again.
    vk_exec_bind_shutdown();
    EXPECT_EQ(lookup(), "miss");
}

}   // namespace

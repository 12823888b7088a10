// Hardware optical flow on lavapipe through the fake VK_NV_optical_flow layer
// of tests/fixtures/oflow (its flow is a block search of its own, so the
// vectors read back are a check of what this code fed it): set-up refusals
// and the grid choice as a table; a picture below the device's minimum, a
// second preparation without a submission, refused image usage and a failed
// session leave nothing pending or made; pictures moved by a known amount
// give that motion back, current to previous, through several rounds of the
// ring and a size change (session made again, temporal hints off for the
// first pair); a failed submission turns the flow off for the run without
// freeing what a caller may still read; device teardown releases it all.
// Frame generation's FSR 3.1 hand-over sends the flow after its copies and
// waits for it, turns its vectors into FSR 3.1's motion (plain and refined),
// prepares no flow while the last motion pass may still read the vectors,
// goes on with the game's vectors after a failed submission, and its
// release leaves nothing of the flow. The motion pass's camera modes
// (agreement within 2 output pixels, depth geometry's 2 % gate on linear
// depth) are checked pixel by pixel against the camera arithmetic done here
// in double, and vectors at the picture's size against the flow's cells.
// All under the validation layer without a message.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fake_oflow.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_state.h"
#include "gfx/vk/device/vk_hooks.h"

namespace {

// line stands in log exactly once.
void expect_logged_once(const std::string& log, const std::string& line)
{
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    if (at != std::string::npos) {
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << log;
    }
}

struct EnvRestore {
    const char* name;
    std::string old;
    bool had;
};
std::vector<EnvRestore> g_env;

void env_set(const char* name, const char* value)
{
    const char* o = getenv(name);
    g_env.push_back({name, o ? o : "", o != nullptr});
    setenv(name, value, 1);
}

void env_restore(void)
{
    for (auto it = g_env.rbegin(); it != g_env.rend(); ++it) {
        if (it->had)
            setenv(it->name, it->old.c_str(), 1);
        else
            unsetenv(it->name);
    }
    g_env.clear();
}

// A grey pattern with detail at every scale the fake's search sees.
uint8_t grey(double x, double y)
{
    double v = 128 + 35 * sin(0.13 * x + 0.031 * y) + 33 * cos(0.19 * y + 0.017 * x) +
               28 * sin(0.071 * x - 0.11 * y) + 20 * cos(0.23 * x + 0.29 * y);
    return (uint8_t)((int)v & 255);
}

uint8_t noise(int x, int y)
{
    uint32_t h = ((uint32_t)x * 73856093u) ^ ((uint32_t)y * 19349663u);
    h ^= h >> 13;
    return (uint8_t)((h * 2654435761u) >> 24);
}

// An RGBA8 picture, sampled, in GENERAL layout once uploaded.
struct Pic {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t w = 0, h = 0;
    void drop()
    {
        VkCtx* c = vk_ctx();
        if (view)
            vkDestroyImageView(c->device, view, nullptr);
        if (img)
            vmaDestroyImage(c->vma, img, alloc);
        *this = Pic{};
    }
};

struct HostBuf {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    void* map = nullptr;
    bool make(VkDeviceSize size)
    {
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        if (vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &buf, &alloc, &info) != VK_SUCCESS)
            return false;
        map = info.pMappedData;
        return true;
    }
    void drop()
    {
        if (buf)
            vmaDestroyBuffer(vk_ctx()->vma, buf, alloc);
        *this = HostBuf{};
    }
};

void to_general(VkCommandBuffer cb, VkImage img, VkImageLayout from)
{
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &d);
}

struct OfDev : ::testing::Test {
    VkCtx* c = nullptr;
    long errors0 = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::deque<Pic> pics;   // references stay valid as pictures are added
    HostBuf staging;

    static void SetUpTestSuite()
    {
        if (!getenv("QELT_TEST_VK_LAYER"))
            return;
        // A device made afresh over the fake layer, found beside the
        // validation layer of test.sh.
        vk_shutdown();
        const char* lp = getenv("VK_LAYER_PATH");
        std::string path = std::string(QELT_FAKE_OFLOW_DIR) + (lp && *lp ? std::string(":") + lp : "");
        env_set("VK_LAYER_PATH", path.c_str());
        env_set("VK_INSTANCE_LAYERS", FAKE_OFLOW_LAYER);
        env_set("QELT_FG_NVOF", "1");
        env_set("QELT_VK_VALIDATION", "1");
    }
    static void TearDownTestSuite()
    {
        if (!getenv("QELT_TEST_VK_LAYER"))
            return;
        vk_shutdown();
        fake_oflow_script(nullptr);
        env_restore();
    }

    void SetUp() override
    {
        if (!getenv("QELT_TEST_VK_LAYER"))
            GTEST_SKIP() << "needs lavapipe and the layer of test.sh (run ./test.sh)";
        fake_oflow_script(nullptr);
        unsetenv("QELT_FG_NVOF_GRID");
        vk_set_offscreen();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
        ASSERT_TRUE(c->has_oflow) << "the fake layer was not loaded";
        ASSERT_TRUE(c->of_queue);
        vk_of_release();
        errors0 = vk_validation_errors_total();
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = c->gfx_family;
        ASSERT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        ASSERT_EQ(vkCreateFence(c->device, &fi, nullptr, &fence), VK_SUCCESS);
        ASSERT_TRUE(staging.make(1 << 20));
    }
    void TearDown() override
    {
        vk_of_gpa_seam = nullptr;
        unsetenv("QELT_FG_NVOF_GRID");
        if (!c)
            return;
        vk_of_release();
        c = vk_ctx();
        if (c) {
            for (auto& p : pics)
                p.drop();
            staging.drop();
            vkDestroyFence(c->device, fence, nullptr);
            vkDestroyCommandPool(c->device, pool, nullptr);
        }
        fake_oflow_script(nullptr);
        EXPECT_EQ(vk_validation_errors_total(), errors0);
    }

    VkCommandBuffer begin()
    {
        VkCommandBuffer cb = VK_NULL_HANDLE;
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        EXPECT_EQ(vkAllocateCommandBuffers(c->device, &ai, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        return cb;
    }
    // Ends, submits (after wait = value when given) and waits for cb.
    bool finish(VkCommandBuffer cb, VkSemaphore wait = VK_NULL_HANDLE, uint64_t value = 0)
    {
        vkEndCommandBuffer(cb);
        VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
        cbi.commandBuffer = cb;
        VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
        w.semaphore = wait;
        w.value = value;
        w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkSubmitInfo2 s{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
        s.waitSemaphoreInfoCount = wait ? 1 : 0;
        s.pWaitSemaphoreInfos = &w;
        s.commandBufferInfoCount = 1;
        s.pCommandBufferInfos = &cbi;
        vkResetFences(c->device, 1, &fence);
        vk_queue_lock();
        VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &s, fence);
        vk_queue_unlock();
        bool ok = r == VK_SUCCESS && vkWaitForFences(c->device, 1, &fence, VK_TRUE, 60000000000ull) == VK_SUCCESS;
        vkFreeCommandBuffers(c->device, pool, 1, &cb);
        return ok;
    }

    // A w x h image of fmt (sampled, transfer source and destination: frame
    // generation blits and copies what it is given) and its view; left
    // UNDEFINED.
    Pic image(uint32_t w, uint32_t h, VkFormat fmt)
    {
        Pic p;
        p.w = w;
        p.h = h;
        VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = fmt;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        EXPECT_EQ(vmaCreateImage(c->vma, &ii, &ai, &p.img, &p.alloc, nullptr), VK_SUCCESS);
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = p.img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = fmt;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        EXPECT_EQ(vkCreateImageView(c->device, &vi, nullptr, &p.view), VK_SUCCESS);
        return p;
    }

    // The staging buffer's pixels into p (from layout from), left GENERAL.
    void upload(const Pic& p, VkImageLayout from)
    {
        vmaFlushAllocation(c->vma, staging.alloc, 0, VK_WHOLE_SIZE);
        VkCommandBuffer cb = begin();
        to_general(cb, p.img, from);
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {p.w, p.h, 1};
        vkCmdCopyBufferToImage(cb, staging.buf, p.img, VK_IMAGE_LAYOUT_GENERAL, 1, &bc);
        to_general(cb, p.img, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_TRUE(finish(cb));
    }

    // The grey pattern shown moved by (dx, dy): pixel (x, y) shows (x - dx,
    // y - dy); with an edge e grey noise instead (every pixel unlike its
    // neighbours), of which only the square x, y < e moves.
    Pic& picture(uint32_t w, uint32_t h, int dx, int dy, uint32_t edge = 0)
    {
        Pic p = image(w, h, VK_FORMAT_R8G8B8A8_UNORM);
        uint8_t* px = (uint8_t*)staging.map;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                bool moves = !edge || (x < edge && y < edge);
                int sx = moves ? (int)x - dx : (int)x, sy = moves ? (int)y - dy : (int)y;
                uint8_t v = edge ? noise(sx, sy) : grey(sx, sy);
                uint8_t* q = px + ((size_t)y * w + x) * 4;
                q[0] = q[1] = q[2] = v;
                q[3] = 255;
            }
        upload(p, VK_IMAGE_LAYOUT_UNDEFINED);
        pics.push_back(p);
        return pics.back();
    }

    // One pair through prepare, the graphics submission and submit; the
    // vectors read back after the flow's semaphore. Empty on any failure.
    std::vector<uint32_t> flow(const Pic& prev, const Pic& cur, int reset, VkOfResult* res)
    {
        VkCommandBuffer cb = begin();
        if (!vk_of_prepare(cb, prev.view, cur.view, cur.w, cur.h, reset, res)) {
            vkEndCommandBuffer(cb);
            vkFreeCommandBuffers(c->device, pool, 1, &cb);
            return {};
        }
        EXPECT_EQ(res->value, 0u);
        if (!finish(cb) || !vk_of_submit(VK_NULL_HANDLE, 0, res))
            return {};
        VkCommandBuffer rb = begin();
        VkBufferCopy copy{0, 0, (VkDeviceSize)res->wblocks * res->hblocks * 4};
        vkCmdCopyBuffer(rb, res->vectors, staging.buf, 1, &copy);
        if (!finish(rb, res->ready, res->value))
            return {};
        vmaInvalidateAllocation(c->vma, staging.alloc, 0, VK_WHOLE_SIZE);
        const uint32_t* v = (const uint32_t*)staging.map;
        return std::vector<uint32_t>(v, v + (size_t)res->wblocks * res->hblocks);
    }
};

// The share of blocks 8 px or more inside the picture whose vector is
// (ex, ey) pixels exactly.
double share_at(const std::vector<uint32_t>& v, const VkOfResult& r, uint32_t w, uint32_t h, int ex, int ey)
{
    int n = 0, good = 0;
    for (uint32_t j = 0; j < r.hblocks; j++)
        for (uint32_t i = 0; i < r.wblocks; i++) {
            uint32_t x = i * r.grid, y = j * r.grid;
            if (x < 8 || y < 8 || x + 8 >= w || y + 8 >= h)
                continue;
            uint32_t p = v[(size_t)j * r.wblocks + i];
            n++;
            good += (int16_t)(p & 0xffff) == ex * 32 && (int16_t)(p >> 16) == ey * 32;
        }
    return n ? (double)good / n : 0;
}

TEST_F(OfDev, SetUpRefusalsAreFinalAndTheGridIsTheLargestSupported)
{
    const uint32_t all = VK_OPTICAL_FLOW_GRID_SIZE_1X1_BIT_NV | VK_OPTICAL_FLOW_GRID_SIZE_2X2_BIT_NV |
                         VK_OPTICAL_FLOW_GRID_SIZE_4X4_BIT_NV;
    struct Row {
        const char* what;
        FakeOflowScript s;
        const char* grid_knob;   // QELT_FG_NVOF_GRID, null for unset
        int ready;
        const char* line;
    };
    auto with = [](auto f) {
        FakeOflowScript s;
        f(s);
        return s;
    };
    const Row rows[] = {
        {"a family without the flow", with([](FakeOflowScript& s) { s.no_family_bit = 1; }), nullptr, 0,
         "lacks optical-flow or transfer support"},
        {"no R8 input format", with([](FakeOflowScript& s) { s.no_input_format = 1; }), nullptr, 0,
         "vk: hardware optical flow off: required R8 input or SFIXED5 output format is unsupported"},
        {"R8 without the flow feature", with([](FakeOflowScript& s) { s.no_r8_feature = 1; }), nullptr, 0,
         "vk: hardware optical flow off: R8_UNORM cannot be a compute-written optical-flow input"},
        {"SFIXED5 without the vector feature", with([](FakeOflowScript& s) { s.no_vector_feature = 1; }), nullptr,
         0, "vk: hardware optical flow off: SFIXED5 cannot be copied from optical-flow output to storage"},
        {"only an 8x8 grid", with([](FakeOflowScript& s) { s.grids = VK_OPTICAL_FLOW_GRID_SIZE_8X8_BIT_NV; }),
         nullptr, 0, "vk: hardware optical flow off: no 4x4, 2x2 or 1x1 output grid"},
        {"grid unset", with([&](FakeOflowScript& s) { s.grids = all; }), nullptr, 1, "4x4 grid"},
        {"grid 3 is like unset", with([&](FakeOflowScript& s) { s.grids = all; }), "3", 1, "4x4 grid"},
        {"grid 1 asked", with([&](FakeOflowScript& s) { s.grids = all; }), "1", 1, "1x1 grid"},
        {"grid 4 asked, 2 the largest",
         with([](FakeOflowScript& s) {
             s.grids = VK_OPTICAL_FLOW_GRID_SIZE_1X1_BIT_NV | VK_OPTICAL_FLOW_GRID_SIZE_2X2_BIT_NV;
         }),
         "4", 1, "2x2 grid"},
        {"grid 2 asked, only 1", with([](FakeOflowScript& s) { s.grids = VK_OPTICAL_FLOW_GRID_SIZE_1X1_BIT_NV; }),
         "2", 1, "1x1 grid"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        vk_of_release();
        fake_oflow_script(&r.s);
        if (r.grid_knob)
            setenv("QELT_FG_NVOF_GRID", r.grid_knob, 1);
        else
            unsetenv("QELT_FG_NVOF_GRID");
        testing::internal::CaptureStderr();
        EXPECT_EQ(vk_of_init(c->of_queue, c->of_family), r.ready);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        if (r.ready) {
            EXPECT_NE(log.find("vk: hardware optical flow ready: queue family"), std::string::npos) << log;
            continue;
        }
        // Final until released: a capable device now changes nothing.
        fake_oflow_script(nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vk_of_init(c->of_queue, c->of_family), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

PFN_vkVoidFunction VKAPI_CALL without_execute(VkDevice d, const char* name)
{
    return strcmp(name, "vkCmdOpticalFlowExecuteNV") == 0 ? nullptr : vkGetDeviceProcAddr(d, name);
}

TEST_F(OfDev, AMissingEntryPointLeavesTheFlowOff)
{
    vk_of_gpa_seam = without_execute;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_of_init(c->of_queue, c->of_family), 0);
    std::string log = testing::internal::GetCapturedStderr();
    vk_of_gpa_seam = nullptr;
    EXPECT_NE(log.find("vk: hardware optical flow off: VK_NV_optical_flow entry points are incomplete"),
              std::string::npos)
        << log;
    EXPECT_EQ(vk_of_init(c->of_queue, c->of_family), 0) << "final until released";
}

TEST_F(OfDev, RefusedPreparationsLeaveNothingPendingOrMade)
{
    Pic& a = picture(64, 64, 0, 0);
    Pic& b = picture(64, 64, 2, 1);
    Pic& tiny = picture(3, 3, 0, 0);
    ASSERT_EQ(vk_of_init(c->of_queue, c->of_family), 1);
    VkOfResult res{};
    VkCommandBuffer cb = begin();

    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_of_prepare(cb, tiny.view, tiny.view, 3, 3, 1, &res), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("vk: hardware optical flow off for 3x3: supported size is 32x32 to 4096x4096"),
              std::string::npos)
        << log;
    EXPECT_EQ(vk_of_submit(VK_NULL_HANDLE, 0, &res), 0) << "nothing is pending";
    EXPECT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 64, 0, nullptr), 0);
    EXPECT_EQ(vk_of_prepare(VK_NULL_HANDLE, a.view, b.view, 64, 64, 0, &res), 0);
    EXPECT_EQ(vk_of_prepare(cb, a.view, VK_NULL_HANDLE, 64, 64, 0, &res), 0);
    EXPECT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 0, 0, &res), 0);

    // Image usage the device refuses, then a session it fails: nothing made.
    FakeOflowScript s;
    s.refuse_image_usage = 1;
    fake_oflow_script(&s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 64, 1, &res), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("vk: hardware optical flow off for 64x64: optical-flow image usage is unsupported"),
              std::string::npos)
        << log;
    s = FakeOflowScript{};
    s.session_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    fake_oflow_script(&s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 64, 1, &res), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("vk: hardware optical flow off for 64x64: session creation or binding failed (-2)"),
              std::string::npos)
        << log;
    FakeOflowCounts n;
    fake_oflow_counts(&n);
    EXPECT_EQ(n.images_live, 0) << "a failed session keeps no image";
    EXPECT_EQ(n.sessions_live, 0);

    // A good pair, and a second one before its submission is refused.
    fake_oflow_script(nullptr);
    EXPECT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 64, 1, &res), 1);
    EXPECT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 64, 0, &res), 0);
    EXPECT_TRUE(finish(cb));
    EXPECT_EQ(vk_of_submit(VK_NULL_HANDLE, 0, &res), 1);
    EXPECT_EQ(res.value, 1u);
    EXPECT_EQ(vk_of_submit(VK_NULL_HANDLE, 0, &res), 0) << "one submission a preparation";
}

TEST_F(OfDev, VectorsPointFromTheCurrentPictureToThePreviousAcrossRoundsAndSizes)
{
    ASSERT_EQ(vk_of_init(c->of_queue, c->of_family), 1);
    Pic& a = picture(96, 64, 0, 0);
    Pic& b = picture(96, 64, 3, -2);   // a moved (+3, -2)
    VkOfResult res{};
    // Six rounds go twice through the ring's four slots.
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        std::vector<uint32_t> v = flow(a, b, round == 0, &res);
        ASSERT_EQ(v.size(), 24u * 16u);
        EXPECT_EQ(res.grid, 4u);
        EXPECT_EQ(res.value, (uint64_t)round + 1);
        EXPECT_GE(share_at(v, res, 96, 64, -3, 2), 0.95);
        FakeOflowCounts n;
        fake_oflow_counts(&n);
        EXPECT_EQ(n.last_exec_flags, round == 0 ? (uint32_t)VK_OPTICAL_FLOW_EXECUTE_DISABLE_TEMPORAL_HINTS_BIT_NV : 0u);
    }
    FakeOflowCounts n;
    fake_oflow_counts(&n);
    EXPECT_EQ(n.sessions_made, 1);
    EXPECT_EQ(n.last_perf, (uint32_t)VK_OPTICAL_FLOW_PERFORMANCE_LEVEL_SLOW_NV);
    EXPECT_EQ(n.last_flags, 0u);

    // A new size: the session and images are made again for it.
    Pic& c2 = picture(50, 40, 0, 0);
    Pic& d2 = picture(50, 40, -2, 1);
    std::vector<uint32_t> v = flow(c2, d2, 1, &res);
    ASSERT_EQ(v.size(), 13u * 10u);
    EXPECT_GE(share_at(v, res, 50, 40, 2, -1), 0.95);
    EXPECT_EQ(res.value, 7u);
    fake_oflow_counts(&n);
    EXPECT_EQ(n.sessions_made, 2);
    EXPECT_EQ(n.sessions_live, 1);
    EXPECT_EQ(n.last_w, 50u);
    EXPECT_EQ(n.last_h, 40u);
    EXPECT_EQ(n.last_exec_flags, (uint32_t)VK_OPTICAL_FLOW_EXECUTE_DISABLE_TEMPORAL_HINTS_BIT_NV);
}

TEST_F(OfDev, AFailedSubmissionTurnsTheFlowOffForTheRunAndKeepsWhatItMade)
{
    ASSERT_EQ(vk_of_init(c->of_queue, c->of_family), 1);
    Pic& a = picture(64, 64, 0, 0);
    Pic& b = picture(64, 64, 1, 1);
    VkOfResult res{};
    ASSERT_FALSE(flow(a, b, 1, &res).empty());
    FakeOflowScript s;
    s.fail_submits = 1;
    fake_oflow_script(&s);

    testing::internal::CaptureStderr();
    VkCommandBuffer cb = begin();
    ASSERT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 64, 0, &res), 1);
    ASSERT_TRUE(finish(cb));
    EXPECT_EQ(vk_of_submit(VK_NULL_HANDLE, 0, &res), 0);
    // Off from now on, quietly: no second line, no further work.
    EXPECT_EQ(vk_of_init(c->of_queue, c->of_family), 0);
    cb = begin();
    EXPECT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 64, 0, &res), 0);
    EXPECT_EQ(vk_of_submit(VK_NULL_HANDLE, 0, &res), 0);
    EXPECT_TRUE(finish(cb));
    std::string log = testing::internal::GetCapturedStderr();
    expect_logged_once(log, "vk: hardware optical flow: submit failed (-2); off for the rest of the run");
    FakeOflowCounts n;
    fake_oflow_counts(&n);
    EXPECT_EQ(n.submits_failed, 1);

    // A caller's work recorded before the failure still names the vectors:
    // they stay until the release, and a copy of them runs cleanly.
    EXPECT_GT(n.images_live, 0);
    VkCommandBuffer rb = begin();
    VkBufferCopy copy{0, 0, 4};
    vkCmdCopyBuffer(rb, res.vectors, staging.buf, 1, &copy);
    EXPECT_TRUE(finish(rb));
    vk_of_release();
    fake_oflow_counts(&n);
    EXPECT_EQ(n.images_live, 0);
    EXPECT_EQ(n.sessions_live, 0);
    EXPECT_EQ(vk_of_init(c->of_queue, c->of_family), 1) << "a release starts afresh";
}

TEST_F(OfDev, DeviceTeardownReleasesEverythingWithoutALeak)
{
    ASSERT_EQ(vk_of_init(c->of_queue, c->of_family), 1);
    Pic& a = picture(64, 48, 0, 0);
    Pic& b = picture(64, 48, 1, 0);
    VkOfResult res{};
    ASSERT_FALSE(flow(a, b, 1, &res).empty());
    // One more prepared and left pending.
    VkCommandBuffer cb = begin();
    ASSERT_EQ(vk_of_prepare(cb, a.view, b.view, 64, 48, 0, &res), 1);
    ASSERT_TRUE(finish(cb));
    for (auto& p : pics)
        p.drop();
    pics.clear();
    staging.drop();
    vkDestroyFence(c->device, fence, nullptr);
    vkDestroyCommandPool(c->device, pool, nullptr);
    fence = VK_NULL_HANDLE;
    pool = VK_NULL_HANDLE;
    // The validation layer names every object left at vkDestroyDevice.
    vk_shutdown();
    c = nullptr;
    FakeOflowCounts n;
    fake_oflow_counts(&n);
    EXPECT_EQ(n.sessions_live, 0);
    EXPECT_EQ(n.images_live, 0);
    EXPECT_EQ(vk_validation_errors_total(), errors0);
    vk_set_offscreen();
    ASSERT_EQ(vk_init(), 1);
    EXPECT_EQ(vk_of_init(vk_ctx()->of_queue, vk_ctx()->of_family), 1) << "a new device sets up afresh";
    vk_of_release();
}

// Frame generation's FSR 3.1 hand-over on a queue of its own (faked: a
// handle of its own that the submission seam sends on to the one real queue,
// recording each batch's waits), over the fake flow.
VkQueue fake_fg_queue() { return (VkQueue)(uintptr_t)0xf6f6; }
struct FgBatch {
    bool fg;
    std::vector<std::pair<VkSemaphore, uint64_t>> waits;
};
std::vector<FgBatch> g_fg_batches;
int g_swallow_fg = 0;   // the next batch on the frame-generation queue is "sent" but never runs
VkResult fg_recording_submit(VkQueue q, const VkSubmitInfo2* s, VkFence f)
{
    if (q == fake_fg_queue() && g_swallow_fg) {
        g_swallow_fg = 0;
        return VK_SUCCESS;
    }
    FgBatch b{q == fake_fg_queue(), {}};
    for (uint32_t i = 0; i < s->waitSemaphoreInfoCount; i++)
        b.waits.push_back({s->pWaitSemaphoreInfos[i].semaphore, s->pWaitSemaphoreInfos[i].value});
    g_fg_batches.push_back(b);
    return vkQueueSubmit2(vk_ctx()->gfx_queue, 1, s, f);
}
int fg_twice(int* fallback)
{
    *fallback = 2;
    return 2;
}
// FSR 3.1's inputs for every game frame: 32x32 render pixels (half the
// picture's size) with a jitter; the game's vectors and depth are stand-ins
// (pictures: the plain motion pass reads neither).
VkTmpFgInputs g_inputs;
// With depths set, even game frames carry the first depth and odd ones the
// second (both may be one image, rewritten each frame as the upscaler's
// ring reuses its slots); with only_current the inputs of a frame other than
// the one being presented are gone (the replay's slot holds another).
const Pic* g_depths[2];
int g_only_current = 0;
int fake_inputs(uint64_t frame, VkTmpFgInputs* out)
{
    if (g_only_current && frame != vk_fg_game_frame)
        return 0;
    *out = g_inputs;
    out->frame = frame;
    if (g_depths[0]) {
        out->depth = g_depths[frame & 1]->img;
        out->depth_view = g_depths[frame & 1]->view;
    }
    return 1;
}
// FSR 3.1's hand-over: the inputs it was given, a call at a time.
std::vector<VkTmpFgInputs> g_handed;
int counting_ffx(VkCommandBuffer, VkTmpFgInputs* in, VkTmpPic*, VkTmpPic*, VkTmpPic*)
{
    g_handed.push_back(*in);
    return 0;
}

// IEEE half to float (normal numbers and zero: all the vectors here).
float half_to_float(uint16_t h)
{
    if ((h & 0x7fff) == 0)
        return 0.0f;
    int e = (h >> 10) & 31, m = h & 1023;
    float v = ldexpf(1.0f + m / 1024.0f, e - 15);
    return h & 0x8000 ? -v : v;
}

struct OfHandOver : OfDev {
    VkQueue real = VK_NULL_HANDLE;
    void SetUp() override
    {
        OfDev::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setenv("QELT_FG_ENGINE", "fsr3", 1);
        vk_fg_release();
        real = c->fg_queue;
        c->fg_queue = fake_fg_queue();
        vk_fg_mult_seam = fg_twice;
        vk_fg_submit_seam = fg_recording_submit;
        g_fg_batches.clear();
        Pic& stand_in = picture(32, 32, 0, 0);
        g_inputs = VkTmpFgInputs{};
        g_inputs.mv = stand_in.img;
        g_inputs.mv_view = stand_in.view;
        g_inputs.depth = stand_in.img;
        g_inputs.depth_view = stand_in.view;
        g_inputs.depth_fmt = VK_FORMAT_R32_SFLOAT;
        g_inputs.w = g_inputs.h = 32;
        g_inputs.jx = 0.75f;
        g_inputs.jy = -0.25f;
        kept_inputs = vk_device_hooks.tmp_fg_inputs;
        vk_device_hooks.tmp_fg_inputs = fake_inputs;
        kept_ffx = vk_device_hooks.tmp_ffx_fg;
        vk_device_hooks.tmp_ffx_fg = counting_ffx;
        g_depths[0] = g_depths[1] = nullptr;
        g_only_current = 0;
        g_handed.clear();
        before_frame = nullptr;
    }
    void TearDown() override
    {
        if (c) {
            vk_queue_lock();
            vkQueueWaitIdle(c->gfx_queue);
            vk_queue_unlock();
            vk_fg_release();
            c->fg_queue = real;
        }
        vk_fg_mult_seam = nullptr;
        vk_fg_submit_seam = nullptr;
        vk_fg_wait_ns_seam = 0;
        g_swallow_fg = 0;
        unsetenv("QELT_FG_XWAIT");
        vk_device_hooks.tmp_fg_inputs = kept_inputs;
        vk_device_hooks.tmp_ffx_fg = kept_ffx;
        g_depths[0] = g_depths[1] = nullptr;
        g_only_current = 0;
        for (const char* k : {"QELT_FG_NVOF_GEOMETRY", "QELT_FG_NVOF_CAMERA", "QELT_FG_DISPLAY_MV",
                              "QELT_FG_NVOF_REFINE"})
            unsetenv(k);
        unsetenv("QELT_FG_ENGINE");
        unsetenv("QELT_FG_DUMP_INPUTS");
        OfDev::TearDown();
    }
    int (*kept_inputs)(uint64_t, VkTmpFgInputs*) = nullptr;
    int (*kept_ffx)(VkCommandBuffer, VkTmpFgInputs*, VkTmpPic*, VkTmpPic*, VkTmpPic*) = nullptr;
    // A depth image (R32_SFLOAT, w x h, sampled, GENERAL) of d(x, y).
    template <class D>
    Pic& depth(uint32_t w, uint32_t h, D d)
    {
        Pic p = image(w, h, VK_FORMAT_R32_SFLOAT);
        fill_depth(p, d, VK_IMAGE_LAYOUT_UNDEFINED);
        pics.push_back(p);
        return pics.back();
    }
    // Writes d(x, y) into depth image p (in layout from, left GENERAL),
    // after all earlier work on the graphics queue.
    template <class D>
    void fill_depth(const Pic& p, D d, VkImageLayout from = VK_IMAGE_LAYOUT_GENERAL)
    {
        float* px = (float*)staging.map;
        for (uint32_t y = 0; y < p.h; y++)
            for (uint32_t x = 0; x < p.w; x++)
                px[(size_t)y * p.w + x] = d((int)x, (int)y);
        upload(p, from);
    }
    // The last flow's cell vectors, after the queue went idle.
    std::vector<uint32_t> vectors()
    {
        vk_queue_lock();
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        const VkOfResult r = fg_state.of_result;
        const size_t n = (size_t)r.wblocks * r.hblocks;
        VkCommandBuffer rb = begin();
        VkBufferCopy copy{0, 0, n * 4};
        vkCmdCopyBuffer(rb, r.vectors, staging.buf, 1, &copy);
        if (!finish(rb))
            return {};
        vmaInvalidateAllocation(c->vma, staging.alloc, 0, VK_WHOLE_SIZE);
        return std::vector<uint32_t>((const uint32_t*)staging.map, (const uint32_t*)staging.map + n);
    }
    // fsr_mv read back (x, y a render pixel, row-major), after the queue
    // went idle; empty on failure.
    std::vector<float> motion()
    {
        const uint32_t w = (uint32_t)fg_state.mv_w, h = (uint32_t)fg_state.mv_h;
        VkCommandBuffer rb = begin();
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(rb, fg_state.fsr_mv.img, VK_IMAGE_LAYOUT_GENERAL, staging.buf, 1, &bc);
        if (!finish(rb))
            return {};
        vmaInvalidateAllocation(c->vma, staging.alloc, 0, VK_WHOLE_SIZE);
        const uint16_t* h16 = (const uint16_t*)staging.map;
        std::vector<float> v((size_t)w * h * 2);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = half_to_float(h16[i]);
        return v;
    }
    uint32_t edge = 0;   // run's pictures move only their square x, y < edge
    std::function<void(uint64_t)> before_frame;   // called by run before each game frame
    // Game frames first..last of one moving picture, each answered with the
    // game picture and one made by the own flow (FSR 3.1 makes none); the
    // frame-generation batches' waits, one list a game frame from the second.
    std::vector<std::vector<std::pair<VkSemaphore, uint64_t>>> run(uint64_t first, uint64_t last)
    {
        std::vector<std::vector<std::pair<VkSemaphore, uint64_t>>> waits;
        for (uint64_t f = first; f <= last; f++) {
            if (before_frame)
                before_frame(f);
            Pic& p = picture(64, 64, (int)f, 0, edge);
            size_t b0 = g_fg_batches.size();
            vk_fg_game_frame = f;
            VkImage out[8];
            int ow, oh;
            uint64_t step;
            int want = f == 1 ? 1 : 2;
            EXPECT_EQ(vk_fg_frame(p.img, 64, 64, nullptr, 1000000000ull + f * 16666667ull, out, &ow, &oh, &step),
                      want)
                << "game frame " << f;
            for (size_t i = b0; i < g_fg_batches.size(); i++)
                if (g_fg_batches[i].fg && f > 1)
                    waits.push_back(g_fg_batches[i].waits);
        }
        return waits;
    }
};

TEST_F(OfHandOver, TheFlowRunsAfterTheCopiesAndTheGenerationWaitsForItUntilTheReleaseLeavesNothing)
{
    auto waits = run(1, 4);
    const VkSemaphore x = fg_state.xsem, ready = fg_state.of_result.ready;
    ASSERT_TRUE(x && ready);
    // Game frame 1 has no pair; 2..4 each prepare and submit one flow after
    // their copies (xsem 2..4), and the generation waits for both.
    using W = std::vector<std::pair<VkSemaphore, uint64_t>>;
    std::vector<W> want = {{{x, 2}, {ready, 1}}, {{x, 3}, {ready, 2}}, {{x, 4}, {ready, 3}}};
    EXPECT_EQ(waits, want);
    FakeOflowCounts n;
    fake_oflow_counts(&n);
    EXPECT_EQ(n.executes, 3);
    EXPECT_EQ(n.last_exec_flags, 0u) << "consecutive pairs keep the temporal hints";
    EXPECT_EQ(n.sessions_live, 1);
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    vk_fg_release();
    fake_oflow_counts(&n);
    EXPECT_EQ(n.sessions_live, 0);
    EXPECT_EQ(n.images_live, 0);
}

// FSR 3.1's motion from the flow's vectors: a render pixel p lands at q =
// (p + 0.5 - jitter) * 64 / 32 in the picture, takes the vector of the flow's
// 4x4 cell there (clamped to the grid) and halves it into render pixels. The
// square x, y < 31 moves 1 px right a frame, so the vectors there say (-1, 0)
// (current to previous) and the rest (0, 0); the cells at its edges show where
// a pixel lands, and those across them (28..31) say -1 for still pixels too,
// which the refined pass mends. Its line comes once. With the knob off no flow
// runs and FSR 3.1 keeps the game's vectors.
TEST_F(OfHandOver, TheMotionOfTheFlowsVectorsGoesToFsrAtRenderSize)
{
    setenv("QELT_FG_DUMP_INPUTS", "1", 1);   // fsr_mv can be read back
    edge = 31;
    testing::internal::CaptureStderr();
    run(1, 4);
    std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "vk: FSR motion from hardware optical flow, 16x16 cells of 4 pixels";
    expect_logged_once(log, line);
    EXPECT_EQ(log.find("vk: FSR hardware motion"), std::string::npos) << "settings at their defaults say nothing";
    EXPECT_EQ(log.find("depth geometry"), std::string::npos) << log;
    ASSERT_EQ(fg_state.sdk_inputs.mv, fg_state.fsr_mv.img);
    EXPECT_EQ(fg_state.sdk_inputs.frame, 4u);
    EXPECT_EQ(fg_state.mv_w, 32);
    EXPECT_EQ(fg_state.mv_h, 32);
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();

    // The last flow's vectors, then the motion made from them.
    const VkOfResult r = fg_state.of_result;
    ASSERT_EQ(r.wblocks, 16u);
    ASSERT_EQ(r.hblocks, 16u);
    VkCommandBuffer rb = begin();
    VkBufferCopy copy{0, 0, 16 * 16 * 4};
    vkCmdCopyBuffer(rb, r.vectors, staging.buf, 1, &copy);
    ASSERT_TRUE(finish(rb));
    vmaInvalidateAllocation(c->vma, staging.alloc, 0, VK_WHOLE_SIZE);
    std::vector<uint32_t> vec((const uint32_t*)staging.map, (const uint32_t*)staging.map + 256);
    const std::vector<float> mv = motion();
    ASSERT_EQ(mv.size(), 32u * 32u * 2u);

    auto cell_of = [](int p, float j) {
        int k = (int)floorf(((float)p + 0.5f - j) * 2.0f / 4.0f);
        return k < 0 ? 0 : k > 15 ? 15 : k;
    };
    int boundary = 0, moving = 0, moving_ok = 0, still = 0, still_ok = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            uint32_t v = vec[(size_t)cell_of(y, -0.25f) * 16 + cell_of(x, 0.75f)];
            float wx = (int16_t)(v & 0xffff) / 32.0f / 2.0f, wy = (int16_t)(v >> 16) / 32.0f / 2.0f;
            float gx = mv[(y * 32 + x) * 2], gy = mv[(y * 32 + x) * 2 + 1];
            ASSERT_EQ(gx, wx) << "render pixel " << x << "," << y;
            ASSERT_EQ(gy, wy) << "render pixel " << x << "," << y;
            if (x >= 3 && x <= 12 && y >= 3 && y <= 12)
                moving++, moving_ok += gx == -0.5f && gy == 0.0f;
            if ((x >= 20 || y >= 20) && x <= 28 && y <= 28)
                still++, still_ok += gx == 0.0f && gy == 0.0f;
        }
    // The fixture shows a wrong landing: the cells either side of the
    // quarter's edges differ.
    for (int k = 0; k < 16; k++)
        boundary += vec[(size_t)k * 16 + 7] != vec[(size_t)k * 16 + 8];
    for (int k = 0; k < 16; k++)
        boundary += vec[7 * 16 + (size_t)k] != vec[8 * 16 + (size_t)k];
    EXPECT_GE(boundary, 8);
    EXPECT_GE(moving_ok, moving * 9 / 10) << "of " << moving;
    EXPECT_GE(still_ok, still * 9 / 10) << "of " << still;

    // With refine the neighbour cells' vectors and zero compete by colour:
    // every pixel whose samples lie wholly inside the moving square or
    // wholly outside it gets the true motion, also where its cell's vector
    // is the other side's.
    vk_fg_release();
    setenv("QELT_FG_NVOF_REFINE", "1", 1);
    testing::internal::CaptureStderr();
    run(1, 4);
    expect_logged_once(testing::internal::GetCapturedStderr(), "vk: FSR hardware motion endpoint refinement on");
    unsetenv("QELT_FG_NVOF_REFINE");
    vk_queue_lock();
    vkQueueWaitIdle(c->gfx_queue);
    vk_queue_unlock();
    const std::vector<float> refined = motion();
    ASSERT_EQ(refined.size(), 32u * 32u * 2u);
    int inside = 0, outside = 0, plain_wrong = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            float qx = 2.0f * x - 0.5f, qy = 2.0f * y + 1.5f;   // (p + 0.5 - jitter) * 2
            // Inside: both samples of the current colour and those of the
            // previous one a pixel left lie in the square; outside: those of
            // both at q lie out of it, within the picture.
            bool in = qx >= 1.5f && qx <= 29.5f && qy <= 29.5f, out = qx >= 0.5f && (qx >= 31.5f || qy >= 31.5f);
            if (!in && !out)
                continue;
            float wx = in ? -0.5f : 0.0f;
            const size_t i = (size_t)(y * 32 + x) * 2;
            EXPECT_EQ(refined[i], wx) << "render pixel " << x << "," << y;
            EXPECT_EQ(refined[i + 1], 0.0f) << "render pixel " << x << "," << y;
            inside += in;
            outside += out;
            plain_wrong += mv[i] != wx || mv[i + 1] != 0.0f;
        }
    EXPECT_GT(inside, 100);
    EXPECT_GT(outside, 300);
    EXPECT_GT(plain_wrong, 0) << "the fixture shows no pixel the refined pass mends";

    // The knob off: no flow, the game's vectors.
    vk_fg_release();
    setenv("QELT_FG_NVOF", "0", 1);
    FakeOflowCounts n0, n1;
    fake_oflow_counts(&n0);
    testing::internal::CaptureStderr();
    run(1, 3);
    log = testing::internal::GetCapturedStderr();
    setenv("QELT_FG_NVOF", "1", 1);
    fake_oflow_counts(&n1);
    EXPECT_EQ(n1.executes, n0.executes);
    EXPECT_EQ(log.find(line), std::string::npos) << log;
    EXPECT_EQ(fg_state.sdk_inputs.mv, g_inputs.mv);
    EXPECT_EQ(fg_state.sdk_inputs.frame, 3u);
    EXPECT_EQ(fg_state.fsr_mv.img, VK_NULL_HANDLE);
}

// One vector buffer: without the copies waiting for the generation before
// them (QELT_FG_XWAIT=0), a flow is prepared only once the last motion pass
// that read the vectors is done. A generation that never runs keeps the next
// pair from the flow (after a bounded wait, logged); the picture still comes.
TEST_F(OfHandOver, WithoutTheCopiesWaitTheNextFlowWaitsForTheLastMotionPass)
{
    setenv("QELT_FG_XWAIT", "0", 1);
    vk_fg_wait_ns_seam = 50000000;
    run(1, 2);
    FakeOflowCounts n;
    fake_oflow_counts(&n);
    ASSERT_EQ(n.executes, 1);
    g_swallow_fg = 1;
    run(3, 3);
    fake_oflow_counts(&n);
    EXPECT_EQ(n.executes, 2) << "the flow of game frame 3 ran; its motion pass never did";
    testing::internal::CaptureStderr();
    run(4, 4);
    std::string log = testing::internal::GetCapturedStderr();
    fake_oflow_counts(&n);
    EXPECT_EQ(n.executes, 2) << "game frame 4's flow would overwrite the vectors its motion pass reads";
    EXPECT_NE(log.find("vk: frame generation: the last FSR motion pass did not finish; the hardware flow skips this "
                       "pair"),
              std::string::npos)
        << log;
    EXPECT_EQ(fg_state.sdk_inputs.mv, g_inputs.mv) << "frame 4 has the game's vectors";
}

// A failed flow submission also leaves FSR 3.1 the game's vectors, from the
// generation it failed in.
TEST_F(OfHandOver, AFailedFlowSubmissionIsLoggedOnceAndGenerationGoesOnWithoutItsWait)
{
    run(1, 2);
    EXPECT_EQ(fg_state.sdk_inputs.mv, fg_state.fsr_mv.img);
    FakeOflowScript s;
    s.fail_submits = 1;
    fake_oflow_script(&s);
    testing::internal::CaptureStderr();
    auto waits = run(3, 5);
    std::string log = testing::internal::GetCapturedStderr();
    const VkSemaphore x = fg_state.xsem;
    using W = std::vector<std::pair<VkSemaphore, uint64_t>>;
    EXPECT_EQ(waits, (std::vector<W>{{{x, 3}}, {{x, 4}}, {{x, 5}}}));
    expect_logged_once(log, "vk: hardware optical-flow submit failed; FSR 3.1 goes on without its vectors");
    FakeOflowCounts n;
    fake_oflow_counts(&n);
    EXPECT_EQ(n.submits_failed, 1);
    EXPECT_EQ(n.executes, 1) << "only the failed one: released for the run, nothing prepared after it";
    EXPECT_EQ(fg_state.sdk_inputs.mv, g_inputs.mv);
    EXPECT_EQ(fg_state.sdk_inputs.frame, 5u);
    EXPECT_EQ(n.sessions_live, 0);
    EXPECT_EQ(n.images_live, 0);
}

// With vectors at the picture's size, the generation whose flow submission
// failed keeps no inputs (the game's vectors are of the render size); once
// the flow is off for the run, vectors at the picture's size are no longer
// asked for and FSR 3.1 gets the game's.
TEST_F(OfHandOver, WithPictureSizeVectorsAFailedFlowSubmissionKeepsNoInputs)
{
    setenv("QELT_FG_DISPLAY_MV", "1", 1);
    run(1, 2);
    ASSERT_EQ(fg_state.sdk_inputs.mv, fg_state.fsr_mv.img);
    ASSERT_EQ(fg_state.mv_w, 64);
    FakeOflowScript s;
    s.fail_submits = 1;
    fake_oflow_script(&s);
    testing::internal::CaptureStderr();
    run(3, 3);
    EXPECT_EQ(fg_state.sdk_inputs.mv, VK_NULL_HANDLE);
    EXPECT_EQ(fg_state.sdk_inputs.frame, 0u);
    run(4, 4);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(fg_state.sdk_inputs.mv, g_inputs.mv);
    EXPECT_EQ(fg_state.sdk_inputs.frame, 4u);
    ASSERT_FALSE(g_handed.empty());
    EXPECT_EQ(g_handed.back().mv, g_inputs.mv);
}

// The camera half of the hardware motion pass, by hand in double: what it
// must store for render pixel (x, y) of the 32x32 inputs over the 64x64
// picture (jitter 0.75, -0.25; 4x4 cells), given the flow's cell vectors,
// the matrix (rows in order), the depth d at the pixel, the mode and the
// previous frame's depth texel by texel (mode 1). The kind says which way
// it went; kUnsure marks a pixel too near a decision's edge for float
// arithmetic to settle, which is not checked.
enum Kind { kNoDepth, kBehind, kOutside, kTaken, kRefused, kUnsure, kKinds };
struct Cam {
    double m[16];
    double near_, far_;
};
template <class P>
Kind hand_motion(int x, int y, const std::vector<uint32_t>& vec, const Cam& k, float d, int mode, P prev, double* ox,
                 double* oy)
{
    const double qx = (x + 0.5 - 0.75) * 2.0, qy = (y + 0.5 + 0.25) * 2.0;
    const int cx = std::clamp((int)floor(qx / 4.0), 0, 15), cy = std::clamp((int)floor(qy / 4.0), 0, 15);
    const uint32_t v = vec[(size_t)cy * 16 + cx];
    const double hx = (int16_t)(v & 0xffff) / 32.0, hy = (int16_t)(v >> 16) / 32.0;
    *ox = hx / 2.0;
    *oy = hy / 2.0;
    if (!(d >= 0.0f && d <= 1.0f))
        return kNoDepth;
    const double u = qx / 64.0, w = qy / 64.0;
    const double p[4] = {2 * u - 1, 1 - 2 * w, 2.0 * d - 1, 1};
    double clip[4];
    for (int r = 0; r < 4; r++)
        clip[r] = k.m[r * 4] * p[0] + k.m[r * 4 + 1] * p[1] + k.m[r * 4 + 2] * p[2] + k.m[r * 4 + 3] * p[3];
    if (fabs(clip[3] - 1e-7) < 1e-4)
        return kUnsure;
    if (clip[3] <= 1e-7)
        return kBehind;
    const double ax = 0.5 * clip[0] / clip[3] + 0.5, ay = 0.5 - 0.5 * clip[1] / clip[3];
    for (double a : {ax, ay})
        if (fabs(a) < 1e-4 || fabs(a - 1) < 1e-4)
            return kUnsure;
    if (ax < 0 || ax > 1 || ay < 0 || ay > 1)
        return kOutside;
    const double camx = (ax - u) * 64.0, camy = (ay - w) * 64.0;
    bool take;
    if (mode == 2) {
        const double dist = hypot(camx - hx, camy - hy);
        if (fabs(dist - 2.0) < 0.01)
            return kUnsure;
        take = dist <= 2.0;
    } else {
        auto lin = [&](double z) {
            return k.near_ > 0 && k.near_ < k.far_
                       ? 2 * k.near_ * k.far_ / (k.far_ + k.near_ - (2 * z - 1) * (k.far_ - k.near_))
                       : z;
        };
        const double fx = ax * 32.0, fy = ay * 32.0;
        if (fx - floor(fx) < 0.01 || fy - floor(fy) < 0.01)
            return kUnsure;
        const int tx = std::min((int)fx, 31), ty = std::min((int)fy, 31);
        const double want = lin(0.5 * clip[2] / clip[3] + 0.5), was = lin(prev(tx, ty));
        const double r = fabs(was - want) - 0.02 * fabs(want);
        if (fabs(r) < 1e-4 * fabs(want))
            return kUnsure;
        take = r <= 0;
    }
    if (!take)
        return kRefused;
    *ox = camx / 2.0;
    *oy = camy / 2.0;
    return kTaken;
}

// fsr_mv after game frames 1..4 against hand_motion, pixel by pixel; the
// number of pixels of each kind, and in n[kKinds] those taken whose camera
// vector is more than a quarter pixel from the flow's (where a wrong choice
// shows).
template <class P>
std::vector<int> check_motion(const std::vector<float>& mv, const std::vector<uint32_t>& vec, const Cam& k,
                              const std::function<float(int, int)>& d, int mode, P prev)
{
    std::vector<int> n(kKinds + 1, 0);
    if (mv.size() != 32u * 32u * 2u || vec.size() != 256u) {
        ADD_FAILURE() << "no motion or vectors read back";
        return n;
    }
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            double ex, ey;
            Kind kind = hand_motion(x, y, vec, k, d(x, y), mode, prev, &ex, &ey);
            n[kind]++;
            if (kind == kUnsure)
                continue;
            double hx, hy;
            (void)hand_motion(x, y, vec, k, -1.0f, mode, prev, &hx, &hy);
            n[kKinds] += kind == kTaken && hypot(ex - hx, ey - hy) > 0.25;
            const float gx = mv[(size_t)(y * 32 + x) * 2], gy = mv[(size_t)(y * 32 + x) * 2 + 1];
            EXPECT_NEAR(gx, ex, 0.004 + 0.002 * fabs(ex)) << "render pixel " << x << "," << y << " kind " << kind;
            EXPECT_NEAR(gy, ey, 0.004 + 0.002 * fabs(ey)) << "render pixel " << x << "," << y << " kind " << kind;
        }
    return n;
}

// Camera agreement: where the pixel's depth lies in [0, 1] and the matrix
// lands it in the picture in front of the camera (w above 1e-7), the
// camera's vector replaces the flow's when within 2 output pixels of it.
// The flow sees the picture move 1 px right a frame ((-1, 0) current to
// previous); the camera's vector is (-1 + 4 z, 0.25) output pixels for z =
// 2d - 1 (affine), so the depth spreads it across the tolerance both sides;
// the projective row puts w <= 1e-7 over the top rows, and the negated one
// behind the camera everywhere. The setting's line comes once.
TEST_F(OfHandOver, CameraAgreementTakesTheCameraVectorWithinTwoOutputPixelsOfTheFlows)
{
    setenv("QELT_FG_DUMP_INPUTS", "1", 1);
    setenv("QELT_FG_NVOF_CAMERA", "1", 1);
    auto d = [](int x, int y) -> float {
        if ((x + 2 * y) % 9 == 0)
            return x % 2 ? 1.25f : -0.25f;
        return (float)((x * 7 + y * 13) % 32) / 31.0f;
    };
    Pic& D = depth(32, 32, d);
    g_inputs.depth = D.img;
    g_inputs.depth_view = D.view;
    struct Row {
        const char* name;
        Cam k;
        int min_taken, min_refused, min_no_depth, min_behind, min_outside;
    } rows[] = {
        {"affine", {{1, 0, 0.125, -1.0 / 32, 0, 1, 0, -1.0 / 128, 0, 0, 1, 0, 0, 0, 0, 1}, 0.1, 100},
         150, 150, 50, 0, 5},
        {"projective", {{1, 0, 0.125, -1.0 / 32, 0, 1, 0, -1.0 / 128, 0, 0, 1, 0, 0, -1.1, 0, 1}, 0.1, 100},
         40, 150, 50, 20, 5},
        // The affine matrix negated: the same landing points, all behind
        // the camera.
        {"behind", {{-1, 0, -0.125, 1.0 / 32, 0, -1, 0, 1.0 / 128, 0, 0, -1, 0, 0, 0, 0, -1}, 0.1, 100},
         0, 0, 50, 800, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vk_fg_release();
        memcpy(g_inputs.m, r.k.m, sizeof g_inputs.m);
        testing::internal::CaptureStderr();
        run(1, 4);
        std::string log = testing::internal::GetCapturedStderr();
        expect_logged_once(log, "vk: FSR hardware motion camera agreement on (2 output-pixel tolerance)");
        EXPECT_EQ(log.find("depth geometry"), std::string::npos) << log;
        EXPECT_EQ(log.find("endpoint refinement"), std::string::npos) << log;
        const std::vector<uint32_t> vec = vectors();
        const std::vector<float> mv = motion();
        std::vector<int> n = check_motion(mv, vec, r.k, d, 2, [](int, int) { return 0.0f; });
        EXPECT_GE(n[kTaken], r.min_taken);
        EXPECT_GE(n[kRefused], r.min_refused);
        EXPECT_GE(n[kNoDepth], r.min_no_depth);
        EXPECT_GE(n[kBehind], r.min_behind);
        EXPECT_GE(n[kOutside], r.min_outside);
        EXPECT_GE(n[kKinds], r.min_taken / 2) << "taken camera vectors that differ from the flow's";
        EXPECT_LE(n[kUnsure], 20);
    }
}

// Depth geometry: the camera's vector (6, -2) output pixels, where the
// previous frame's depth at the landing point lies within 2 % of the
// reprojected depth once both are made linear (near 0.1, far 100). Bands
// of six kinds, each (depth, previous depth, taken) by hand: the same; +1 %
// raw at 0.9, +9.8 % linear (refused; taken if compared raw); +3 % raw at
// 0.01, +0.06 % linear (taken; refused if compared raw); +1.5 % and +2.5 %
// linear at 0.5 either side of the gate; a depth out of [0, 1]. Even game
// frames carry the current bands, odd ones the previous; frame 4 is
// checked. The previous frame is described by the replay's inputs of the
// frame before, or, when those are gone, by the last generation's; with a
// ring both frames' depth is one image, holding frame 4's by the time frame
// 4 is made, so only a copy taken at frame 3 has frame 3's. Frame 2 has no
// previous depth (frame 1 made no generation). The state lines come once
// per change.
struct GeoCase {
    float d, prev;
    bool taken;
};
const GeoCase kGeoBands[6] = {{0.9f, 0.9f, true},     {0.9f, 0.909f, false},   {0.01f, 0.0103f, true},
                              {0.5f, 0.50741f, true}, {0.5f, 0.51222f, false}, {1.5f, 0.5f, false}};
// Current row y lands on previous row y - 1: that row holds y's band.
float geo_depth(int, int y) { return kGeoBands[y % 6].d; }
float geo_prev(int, int y) { return kGeoBands[(y + 1) % 6].prev; }
const Cam kGeoCam{{1, 0, 0, 6.0 / 32, 0, 1, 0, 2.0 / 32, 0, 0, 1, 0, 0, 0, 0, 1}, 0.1, 100};

struct OfGeometry : OfHandOver {
    Pic* ring = nullptr;
    void SetUp() override
    {
        OfHandOver::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setenv("QELT_FG_DUMP_INPUTS", "1", 1);
        setenv("QELT_FG_NVOF_GEOMETRY", "1", 1);
        memcpy(g_inputs.m, kGeoCam.m, sizeof g_inputs.m);
        g_inputs.near_ = 0.1f;
        g_inputs.far_ = 100.0f;
    }
    // Separate images for even and odd frames, or one rewritten before each
    // frame with that frame's depth.
    void depths(bool one)
    {
        if (!one) {
            g_depths[0] = &depth(32, 32, geo_depth);
            g_depths[1] = &depth(32, 32, geo_prev);
            before_frame = nullptr;
            return;
        }
        ring = &depth(32, 32, geo_prev);
        g_depths[0] = g_depths[1] = ring;
        before_frame = [this](uint64_t f) { fill_depth(*ring, f & 1 ? geo_prev : geo_depth); };
    }
    // The depth geometry lines of log, in order.
    static std::vector<std::string> geo_lines(const std::string& log)
    {
        std::vector<std::string> out;
        for (size_t i = log.find("vk: FSR motion depth geometry"); i != std::string::npos;
             i = log.find("vk: FSR motion depth geometry", i + 1))
            out.push_back(log.substr(i, log.find('\n', i) - i));
        return out;
    }
};

TEST_F(OfGeometry, TakesTheCameraVectorWhereThePreviousFramesDepthAgrees)
{
    const std::string off2 = "vk: FSR motion depth geometry off at frame 2: knob on, previous depth unavailable or reset";
    const std::string replay =
        "vk: FSR motion depth geometry active: frame 3/2, 32x32 previous depth from replay metadata; 2% gate";
    const std::string cache =
        "vk: FSR motion depth geometry active: frame 3/2, 32x32 previous depth from present cache; 2% gate";
    struct Row {
        const char* name;
        bool ring;
        int only_current;
        std::vector<std::string> lines;
    } rows[] = {
        {"replay", false, 0, {off2, replay}},
        {"cache", false, 1, {off2, cache}},
        {"ring", true, 0, {off2, replay}},
        {"ring, cache", true, 1, {off2, cache}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vk_fg_release();
        depths(r.ring);
        g_only_current = r.only_current;
        testing::internal::CaptureStderr();
        run(1, 4);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(geo_lines(log), r.lines) << log;
        EXPECT_EQ(log.find("camera agreement"), std::string::npos) << log;
        const std::vector<uint32_t> vec = vectors();
        const std::vector<float> mv = motion();
        std::vector<int> n = check_motion(mv, vec, kGeoCam, geo_depth, 1, geo_prev);
        EXPECT_GE(n[kTaken], 300);
        EXPECT_GE(n[kRefused], 300);
        EXPECT_GE(n[kNoDepth], 100);
        EXPECT_GE(n[kOutside], 40);
        EXPECT_GE(n[kKinds], 300) << "taken camera vectors that differ from the flow's";
        EXPECT_EQ(n[kUnsure], 0);
        // The model's choice is the bands' own, from hand arithmetic.
        for (int y = 1; y < 32; y++)
            for (int x = 0; x < 30; x++) {
                double ex, ey;
                Kind kind = hand_motion(x, y, vec, kGeoCam, geo_depth(x, y), 1, geo_prev, &ex, &ey);
                const GeoCase& b = kGeoBands[y % 6];
                Kind want = b.d > 1 ? kNoDepth : b.taken ? kTaken : kRefused;
                ASSERT_EQ(kind, want) << "render pixel " << x << "," << y;
            }
    }
}

// Without a copy of the frame before, depth geometry is off for a frame,
// though the replay still describes that frame, and says so; the next frame
// has it again. Rows: a game frame without a generation (4: frame 5 makes
// its motion from the flow alone); the inputs' size changing at frame 4
// (32x32 to 16x16: the copy is made again).
TEST_F(OfGeometry, WithoutACopyOfTheFrameBeforeItIsOffForThatFrame)
{
    struct Row {
        const char* name;
        uint64_t next;   // the game frame after 3
        uint32_t size;   // the inputs' size from then on
    } rows[] = {{"no generation at frame 4", 5, 32}, {"size change at frame 4", 4, 16}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        vk_fg_release();
        g_inputs.w = g_inputs.h = 32;
        depths(true);
        testing::internal::CaptureStderr();
        run(1, 3);
        if (r.size != 32) {
            g_inputs.w = g_inputs.h = r.size;
            ring = &depth(r.size, r.size, geo_prev);
            g_depths[0] = g_depths[1] = ring;
        }
        run(r.next, r.next);
        std::string log = testing::internal::GetCapturedStderr();
        const std::string off = "vk: FSR motion depth geometry off at frame " + std::to_string(r.next) +
                                ": knob on, previous depth unavailable or reset";
        const std::vector<std::string> want = {
            "vk: FSR motion depth geometry off at frame 2: knob on, previous depth unavailable or reset",
            "vk: FSR motion depth geometry active: frame 3/2, 32x32 previous depth from replay metadata; 2% gate",
            off};
        EXPECT_EQ(geo_lines(log), want) << log;
        if (r.size == 32) {
            // The frame's vectors are the flow's alone: no pixel counts as
            // having a depth.
            const std::vector<uint32_t> vec = vectors();
            const std::vector<float> mv = motion();
            std::vector<int> n = check_motion(mv, vec, kGeoCam, [](int, int) { return -1.0f; }, 1, geo_prev);
            EXPECT_EQ(n[kNoDepth], 32 * 32);
        }
        testing::internal::CaptureStderr();
        run(r.next + 1, r.next + 1);
        log = testing::internal::GetCapturedStderr();
        const std::string on = "vk: FSR motion depth geometry active: frame " + std::to_string(r.next + 1) + "/" +
                               std::to_string(r.next) + ", " + std::to_string(r.size) + "x" +
                               std::to_string(r.size) + " previous depth from replay metadata; 2% gate";
        EXPECT_EQ(geo_lines(log), std::vector<std::string>{on}) << log;
    }
}

// Vectors at the picture's size (FG_DISPLAY_MV, with the hardware flow):
// fsr_mv is 64x64 and holds, for each pixel, its own cell's vector in
// picture pixels (no jitter, no scaling). Without the flow's vectors (the
// picture below the device's least size) FSR 3.1 is handed nothing then,
// where at the render size it gets the game's vectors.
TEST_F(OfHandOver, DisplaySizeVectorsComeOnlyFromTheHardwareFlow)
{
    setenv("QELT_FG_DUMP_INPUTS", "1", 1);
    struct Row {
        const char* display;
        bool flow;
        int mv_w;        // fsr_mv's width (0: none)
        size_t handed;   // FSR 3.1 hand-overs over game frames 2..4
        bool ours;       // the last hand-over carries fsr_mv, not the game's vectors
    } rows[] = {
        {"0", true, 32, 3, true},
        {"1", true, 64, 3, true},
        {"1", false, 64, 0, false},
        {"0", false, 32, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("display ") + r.display + (r.flow ? ", flow" : ", no flow"));
        vk_fg_release();
        setenv("QELT_FG_DISPLAY_MV", r.display, 1);
        FakeOflowScript s;
        if (!r.flow)
            s.min_w = s.min_h = 128;
        fake_oflow_script(&s);
        g_handed.clear();
        testing::internal::CaptureStderr();
        run(1, 4);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(fg_state.mv_w, r.mv_w);
        ASSERT_EQ(g_handed.size(), r.handed);
        if (r.handed) {
            EXPECT_EQ(g_handed.back().frame, 4u);
            EXPECT_EQ(g_handed.back().mv, r.ours ? fg_state.fsr_mv.img : g_inputs.mv);
            EXPECT_EQ(fg_state.sdk_inputs.mv, g_handed.back().mv);
        } else {
            EXPECT_EQ(fg_state.sdk_inputs.mv, VK_NULL_HANDLE) << "nothing is kept that was not handed over";
        }
        if (r.mv_w != 64 || !r.flow)
            continue;
        const std::vector<uint32_t> vec = vectors();
        ASSERT_EQ(vec.size(), 256u);
        const std::vector<float> mv = motion();
        ASSERT_EQ(mv.size(), 64u * 64u * 2u);
        int moving = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                uint32_t v = vec[(size_t)(y / 4) * 16 + x / 4];
                float wx = (int16_t)(v & 0xffff) / 32.0f, wy = (int16_t)(v >> 16) / 32.0f;
                ASSERT_EQ(mv[(size_t)(y * 64 + x) * 2], wx) << "pixel " << x << "," << y;
                ASSERT_EQ(mv[(size_t)(y * 64 + x) * 2 + 1], wy) << "pixel " << x << "," << y;
                moving += wx == -1.0f;
            }
        EXPECT_GT(moving, 64 * 64 / 2) << "the flow saw the picture move 1 px right";
    }
}

}  // namespace

// FSR 3.1's motion from the own flow (FG_FLOW_MV), zero vectors
// (FG_ZERO_MV) and the order between them and the hardware flow. The
// pictures: 64x64, a static smooth textured ground, a 32x32 square of other
// texture moving 4 px right a game frame at rows 12..43 (x 14..45 in the
// second frame: across the 16x16 cells, whose neighbours then serve), and
// a static ramp of 2
// codes a pixel in rows 48..63. The game's vectors are zero above row 48
// (wrong on the square) and half a picture pixel right on the ramp, whose
// colour error there is one code (0.0039): no candidate beats it by more
// than 0.004, so the game's vector stays.
uint8_t ffm_value(int x, int y, int f)
{
    const int sx = 6 + 4 * f;
    if (y >= 48)
        return (uint8_t)(64 + 2 * x);
    if (y >= 12 && y < 44 && x >= sx && x < sx + 32)
        return grey(x - sx + 101, y + 57);
    return grey(x, y);
}

struct FsrFlowMv : OfHandOver {
    void SetUp() override
    {
        OfHandOver::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setenv("QELT_FG_DUMP_INPUTS", "1", 1);   // fsr_mv can be read back
    }
    void TearDown() override
    {
        for (const char* k : {"QELT_FG_FLOW_MV", "QELT_FG_ZERO_MV", "QELT_FG_STILL_MV"})
            unsetenv(k);
        setenv("QELT_FG_NVOF", "1", 1);
        OfHandOver::TearDown();
    }
    // An image of one or two float channels (w x h, sampled, GENERAL).
    Pic& floats(uint32_t w, uint32_t h, int ch, const std::function<void(int, int, float*)>& f)
    {
        Pic p = image(w, h, ch == 1 ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R32G32_SFLOAT);
        float* px = (float*)staging.map;
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                f((int)x, (int)y, px + ((size_t)y * w + x) * ch);
        upload(p, VK_IMAGE_LAYOUT_UNDEFINED);
        pics.push_back(p);
        return pics.back();
    }
    // The fixture's picture of game frame f (grey RGBA8, GENERAL).
    Pic& ffm_picture(int f)
    {
        Pic& p = picture(64, 64, 0, 0);
        uint8_t* px = (uint8_t*)staging.map;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                uint8_t* q = px + ((size_t)y * 64 + x) * 4;
                q[0] = q[1] = q[2] = ffm_value(x, y, f);
                q[3] = 255;
            }
        upload(p, VK_IMAGE_LAYOUT_GENERAL);
        return p;
    }
    // Game frames 1 and 2 of the fixture, the second making one picture.
    void two_frames()
    {
        for (int f = 1; f <= 2; f++) {
            Pic& p = ffm_picture(f);
            vk_fg_game_frame = (uint64_t)f;
            VkImage out[8];
            int ow, oh;
            uint64_t step;
            EXPECT_EQ(vk_fg_frame(p.img, 64, 64, nullptr, 1000000000ull + (uint64_t)f * 16666667ull, out, &ow, &oh,
                                  &step),
                      f == 1 ? 1 : 2);
        }
        vk_queue_lock();
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
    }
    // The own flow's final vectors (gw x gh cells, x then y), read back.
    std::vector<float> final_flow(unsigned* gw, unsigned* gh)
    {
        VkImage fl = vk_fg_flow(5, gw, gh);
        if (!fl)
            return {};
        VkCommandBuffer rb = begin();
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {*gw, *gh, 1};
        vkCmdCopyImageToBuffer(rb, fl, VK_IMAGE_LAYOUT_GENERAL, staging.buf, 1, &bc);
        if (!finish(rb))
            return {};
        vmaInvalidateAllocation(c->vma, staging.alloc, 0, VK_WHOLE_SIZE);
        const uint16_t* h16 = (const uint16_t*)staging.map;
        std::vector<float> v((size_t)*gw * *gh * 2);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = half_to_float(h16[i]);
        return v;
    }
};

// The picture of frame f sampled bilinearly (clamp to edge) at picture
// coordinates (x, y), in 0..1; *u the filtering's uncertainty there: none
// on a texel centre, else a 256th of the four texels' spread (the device's
// 8-bit filter weights) and half a code (its 8-bit result).
double ffm_sample(int f, double x, double y, double* u = nullptr)
{
    x -= 0.5;
    y -= 0.5;
    const double fx = floor(x), fy = floor(y), ax = x - fx, ay = y - fy;
    auto at = [f](int i, int j) {
        i = i < 0 ? 0 : i > 63 ? 63 : i;
        j = j < 0 ? 0 : j > 63 ? 63 : j;
        return ffm_value(i, j, f) / 255.0;
    };
    const int i = (int)fx, j = (int)fy;
    const double a = at(i, j), b = at(i + 1, j), c = at(i, j + 1), d = at(i + 1, j + 1);
    if (u) {
        const bool centre = fabs(ax) < 1e-9 && fabs(ay) < 1e-9;
        *u = centre ? 0.0 : (std::max({a, b, c, d}) - std::min({a, b, c, d})) / 256.0 + 0.5 / 255.0;
    }
    return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
}

// The flow motion pass in double precision for render pixel (px, py) of an
// rw x rh render over the 64x64 pair (frames 1 -> 2): the vector, and in
// *margin the closest any decision came to its threshold, less the
// filtering's uncertainty of the errors compared.
struct FfmCase {
    double vx, vy;
    double margin;
};
FfmCase ffm_expect(int px, int py, int rw, int rh, const std::vector<float>& flow, int gw, int gh, double gvx,
                   double gvy, bool still, double d0, const std::function<double(double, double)>& depth_uv)
{
    const double ux = (px + 0.5) / rw, uy = (py + 0.5) / rh;
    double cur_u = 0;
    const double cur = ffm_sample(2, ux * 64, uy * 64, &cur_u);
    struct E {
        double e, u;
    };
    auto err = [&](double vx, double vy) {
        double u = 0;
        const double prev = ffm_sample(1, (px + 0.5 + vx) / rw * 64, (py + 0.5 + vy) / rh * 64, &u);
        // The same footprint of equal texels filters to the same value.
        bool same = vx == 0 && vy == 0;
        for (int j = -1; same && j <= 1; j++)
            for (int i = -1; same && i <= 1; i++) {
                const int x = std::clamp((int)floor(ux * 64) + i, 0, 63), y = std::clamp((int)floor(uy * 64) + j, 0, 63);
                same = ffm_value(x, y, 1) == ffm_value(x, y, 2);
            }
        return E{fabs(cur - prev), same ? 0.0 : u + cur_u};
    };
    FfmCase r{gvx, gvy, 1e9};
    E best = err(gvx, gvy);
    // Equal vectors sample the same places: their errors are equal on the
    // device too, whatever its filtering.
    auto decide = [&](E cost, double at, double vx, double vy) {
        const bool same = vx == r.vx && vy == r.vy;
        r.margin = std::min(r.margin, fabs(cost.e - at) - (same ? 0.0 : cost.u + best.u));
        return cost.e < at;
    };
    const int cx = std::min((int)floor(ux * 64 / 16), gw - 1), cy = std::min((int)floor(uy * 64 / 16), gh - 1);
    const int off[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    bool short_seen = false, force = false;
    for (int i = 0; i < 5; i++) {
        const int gx = cx + off[i][0], gy = cy + off[i][1];
        if (gx < 0 || gy < 0 || gx >= gw || gy >= gh)
            continue;
        const double fx = flow[((size_t)gy * gw + gx) * 2], fy = flow[((size_t)gy * gw + gx) * 2 + 1];
        const double vx = -fx * rw / 64.0, vy = -fy * rh / 64.0;
        if (fabs(vx) > 256 || fabs(vy) > 256)
            continue;
        if (still && hypot(fx, fy) < 1.5) {
            short_seen = true;
            const double d1 = depth_uv((gx * 16 + 8) / 64.0, (gy * 16 + 8) / 64.0);
            if (fabs(d1 - d0) < 0.15 * std::max(1 - d0, 1 - d1))
                force = true;
        }
        E cost = err(vx, vy);
        cost.e += i ? 0.0015 : 0.0;
        if (decide(cost, best.e - 0.004, vx, vy)) {
            r.vx = vx;
            r.vy = vy;
            best = cost;
        }
    }
    const E z = err(0, 0);
    if (decide(z, best.e - 0.004, 0.0, 0.0)) {
        r.vx = r.vy = 0;
        best = z;
    }
    if (still && short_seen) {
        r.margin = std::min(r.margin, std::min(fabs(z.e - 0.1), fabs(z.e - best.e - 0.04)) - z.u - best.u);
        if (z.e < 0.1 && z.e - best.e < 0.04)
            force = true;
    }
    if (force)
        r.vx = r.vy = 0;
    return r;
}

// Per render pixel, the vector read back equals the double-precision pass
// over the flow read back, wherever no decision lay within the filtering's
// uncertainty of its threshold; the square's pixels, whose game vector is
// wrong, take the flow's; the ramp keeps the game's. At half the render
// size the vectors are scaled; with the still flag and the ground's depth
// apart from the square's, short flows over matching depth force zero.
TEST_F(FsrFlowMv, TheOwnFlowsVectorsCompeteWithTheGamesPerRenderPixel)
{
    setenv("QELT_FG_NVOF", "0", 1);
    setenv("QELT_FG_FLOW_MV", "1", 1);
    struct Row {
        int r;        // render size (square)
        bool still;
    };
    for (const Row row : {Row{64, false}, Row{32, false}, Row{64, true}}) {
        SCOPED_TRACE(testing::Message() << "render " << row.r << (row.still ? " still" : ""));
        vk_fg_release();
        g_handed.clear();
        setenv("QELT_FG_STILL_MV", row.still ? "1" : "0", 1);
        const int r = row.r;
        const double s = r / 64.0;
        auto game_v = [s](int, int y, double* v) {
            v[0] = (double)y / s >= 48 ? 0.5 * s : 0.0;
            v[1] = 0;
        };
        // Depth in render pixels: 0.2 on the square's rows, 0.9 elsewhere.
        auto depth_px = [s](int, int y) { return y / s >= 12 && y / s < 44 ? 0.2f : 0.9f; };
        Pic& gmv = floats((uint32_t)r, (uint32_t)r, 2, [&](int x, int y, float* o) {
            double v[2];
            game_v(x, y, v);
            o[0] = (float)v[0];
            o[1] = (float)v[1];
        });
        Pic& dep = floats((uint32_t)r, (uint32_t)r, 1, [&](int x, int y, float* o) { *o = depth_px(x, y); });
        g_inputs.mv = gmv.img;
        g_inputs.mv_view = gmv.view;
        g_inputs.depth = dep.img;
        g_inputs.depth_view = dep.view;
        g_inputs.w = g_inputs.h = (uint32_t)r;
        two_frames();
        ASSERT_EQ(fg_state.mv_w, r);
        ASSERT_FALSE(g_handed.empty());
        EXPECT_EQ(g_handed.back().mv, fg_state.fsr_mv.img) << "the own flow's vectors are handed over";
        unsigned gw = 0, gh = 0;
        const std::vector<float> flow = final_flow(&gw, &gh);
        ASSERT_EQ(gw, 4u);
        ASSERT_EQ(flow.size(), 32u);
        const std::vector<float> mv = motion();
        ASSERT_EQ(mv.size(), (size_t)r * r * 2);
        auto depth_uv = [&](double u, double v) {
            return (double)depth_px(0, std::min((int)floor(v * r), r - 1));
        };
        int checked = 0, mended = 0, forced = 0, kept_ramp = 0, ramp = 0;
        for (int y = 0; y < r; y++)
            for (int x = 0; x < r; x++) {
                double g[2];
                game_v(x, y, g);
                const FfmCase e = ffm_expect(x, y, r, r, flow, 4, 4, g[0], g[1], row.still, depth_px(x, y), depth_uv);
                const float gx = mv[((size_t)y * r + x) * 2], gy = mv[((size_t)y * r + x) * 2 + 1];
                if (y / s >= 48 && r == 64 && !row.still) {
                    ramp++;
                    kept_ramp += gx == 0.5f && gy == 0.0f;
                }
                if (e.margin <= 0)
                    continue;
                checked++;
                EXPECT_NEAR(gx, e.vx, 2e-3) << "render pixel " << x << "," << y;
                EXPECT_NEAR(gy, e.vy, 2e-3) << "render pixel " << x << "," << y;
                mended += fabs(e.vx - g[0]) > 0.5;
                if (row.still) {
                    const FfmCase m =
                        ffm_expect(x, y, r, r, flow, 4, 4, g[0], g[1], false, depth_px(x, y), depth_uv);
                    forced += m.margin > 0 && (m.vx != 0 || m.vy != 0) && e.vx == 0 && e.vy == 0;
                }
            }
        EXPECT_GE(checked, r * r * 2 / 5);
        if (row.still)
            EXPECT_GE(forced, r * r / 20) << "the fixture shows no pixel the still flag stops";
        else
            EXPECT_GE(mended, r * r / 256) << "the fixture shows no pixel the flow mends";
        if (r == 64 && !row.still)
            EXPECT_EQ(kept_ramp, ramp) << "a candidate cheaper by 0.004 or less replaced the game's vector";
    }
}

// The first way that applies makes FSR 3.1's vectors: zero vectors (also on
// a reset, and over a hardware flow, which then does not run), then the
// hardware flow (over the own flow's), then the own flow's.
TEST_F(FsrFlowMv, ZeroVectorsBeatTheHardwareFlowWhichBeatsTheOwnFlow)
{
    struct Row {
        const char* name;
        const char* nvof;
        const char* zero;
        int reset;
        bool hw_runs;   // the hardware flow executes
    };
    const Row rows[] = {
        {"zero over the hardware flow", "1", "1", 0, false},
        {"zero on a reset", "0", "1", 1, false},
        {"the hardware flow over the own flow", "1", "0", 0, true},
    };
    setenv("QELT_FG_FLOW_MV", "1", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vk_fg_release();
        g_handed.clear();
        setenv("QELT_FG_NVOF", row.nvof, 1);
        setenv("QELT_FG_ZERO_MV", row.zero, 1);
        g_inputs.reset = row.reset;
        FakeOflowCounts n0, n1;
        fake_oflow_counts(&n0);
        testing::internal::CaptureStderr();
        edge = 31;
        run(1, 3);
        const std::string log = testing::internal::GetCapturedStderr();
        vk_queue_lock();
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        fake_oflow_counts(&n1);
        EXPECT_EQ(n1.executes > n0.executes, row.hw_runs);
        EXPECT_EQ(log.find("vk: FSR motion from hardware optical flow") != std::string::npos, row.hw_runs) << log;
        ASSERT_FALSE(g_handed.empty());
        EXPECT_EQ(g_handed.back().mv, fg_state.fsr_mv.img);
        const std::vector<float> mv = motion();
        ASSERT_EQ(mv.size(), 32u * 32u * 2u);
        int nonzero = 0;
        for (float v : mv)
            nonzero += v != 0.0f;
        if (*row.zero == '1')
            EXPECT_EQ(nonzero, 0);
        else
            EXPECT_GT(nonzero, 0) << "the hardware flow's moving square";
    }
    g_inputs.reset = 0;
}

// Without any of the three the game's vectors go over unchanged and no
// vector image is made; a reset keeps the own flow from preparing any.
TEST_F(FsrFlowMv, WithoutAWayOrOnAResetTheGamesVectorsStay)
{
    setenv("QELT_FG_NVOF", "0", 1);
    for (const char* flow : {"0", "1"}) {
        SCOPED_TRACE(flow);
        vk_fg_release();
        g_handed.clear();
        setenv("QELT_FG_FLOW_MV", flow, 1);
        g_inputs.reset = *flow == '1';
        run(1, 3);
        ASSERT_FALSE(g_handed.empty());
        EXPECT_EQ(g_handed.back().mv, g_inputs.mv);
        EXPECT_EQ(fg_state.fsr_mv.img, VK_NULL_HANDLE);
    }
    g_inputs.reset = 0;
}

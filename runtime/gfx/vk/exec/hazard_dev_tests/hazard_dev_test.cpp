// Barriers the pass-hazard tracker leaves out, on the device (lavapipe under
// the validation layer and its synchronization validation): the checker is
// first shown to report the hazard when the tracker is made to call a
// dependent clear or pass independent; then sequences of passes and image
// clears over a few targets give the same pixels with the tracker off, on and
// counting only, with no error from the layer, and fewer barriers when on.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_child.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "qelt_test_paths.h"

namespace {

constexpr uint32_t SIDE = 16;
constexpr int NIMG = 4;

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    VkTexImage rec{};
};

// Colour images, a depth image and a host buffer the images are read back into.
struct World {
    VkExec* ex = new VkExec{};
    Image color[NIMG], depth;
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation balloc = nullptr;
    uint32_t* words = nullptr;

    void make()
    {
        for (Image& im : color) {
            ASSERT_EQ(exec_dev::test_image(VK_FORMAT_R8G8B8A8_UNORM, SIDE, SIDE, 1, 1,
                                           VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                               VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                           &im.image, &im.alloc),
                      VK_SUCCESS);
            im.rec.image = im.image;
            im.rec.format = VK_FORMAT_R8G8B8A8_UNORM;
            im.rec.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
            im.rec.levels = im.rec.layers = 1;
        }
        ASSERT_EQ(exec_dev::test_image(VK_FORMAT_D32_SFLOAT, SIDE, SIDE, 1, 1,
                                       VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &depth.image, &depth.alloc),
                  VK_SUCCESS);
        depth.rec.image = depth.image;
        depth.rec.format = VK_FORMAT_D32_SFLOAT;
        depth.rec.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = NIMG * SIDE * SIDE * 4;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        ASSERT_EQ(vmaCreateBuffer(vk_ctx()->vma, &bi, &ai, &buf, &balloc, &info), VK_SUCCESS);
        words = (uint32_t*)info.pMappedData;
        ex->barrier_at = ex->last_dispatch = ex->clear_run_at = -1;
        ex->dirty = VK_EXEC_DIRTY_ALL;
        ex->rt_resolved = 1;
        ex->pass_w = ex->pass_h = SIDE;
        ex->pass_layers = 1;
        ex->pass_samples = 1;
    }
    static void target(VkExecTarget* t, const VkTexImage* img)
    {
        *t = VkExecTarget{};
        t->image = img->image;
        t->format = img->format;
        t->view_type = VK_IMAGE_VIEW_TYPE_2D;
        t->aspect = img->aspect;
        t->layers = 1;
        t->width = t->height = SIDE;
        t->samples = 1;
        t->img = img;
    }
    // The targets of the next pass: colour image i (and the depth image).
    void targets(int i, int with_depth)
    {
        vk_exec_pass_end(ex);
        ex->pass_ncolor = 1;
        ex->pass_color[0] = VK_FORMAT_R8G8B8A8_UNORM;
        target(&ex->color[0], &color[i].rec);
        if (with_depth) {
            ex->pass_depth = VK_FORMAT_D32_SFLOAT;
            target(&ex->depth, &depth.rec);
        } else {
            ex->pass_depth = VK_FORMAT_UNDEFINED;
            ex->depth = VkExecTarget{};
        }
    }
    void pre(VkCommandBuffer cb)
    {
        for (Image& im : color)
            exec_dev::to_general(cb, im.image, VK_IMAGE_ASPECT_COLOR_BIT);
        exec_dev::to_general(cb, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT);
    }
    ~World()
    {
        if (vk_ctx()) {
            vk_sync_finish();
            for (Image& im : color) {
                vk_exec_image_gone(im.image);
                vmaDestroyImage(vk_ctx()->vma, im.image, im.alloc);
            }
            vk_exec_image_gone(depth.image);
            vmaDestroyImage(vk_ctx()->vma, depth.image, depth.alloc);
            if (buf)
                vmaDestroyBuffer(vk_ctx()->vma, buf, balloc);
        }
        delete ex;
    }
};

// ---- Steps of a sequence -----------------------------------------------------------------
// A pass on image i that clears the rectangle at (x, y) of w x w pixels to
// colour c inside it (the rest keeps what the image held: the pass loads it).
void pass_clear(World& w, int i, uint32_t c, int x, int y, uint32_t side, int with_depth = 0)
{
    w.targets(i, with_depth);
    vk_exec_pass_begin(w.ex);
    VkClearAttachment a{};
    a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    for (int k = 0; k < 4; k++)
        a.clearValue.color.float32[k] = (float)((c >> (8 * k)) & 0xff) / 255.0f;
    VkClearRect r{};
    r.rect = {{x, y}, {side, side}};
    r.layerCount = 1;
    rc_vkCmdClearAttachments(w.ex->cb, 1, &a, 1, &r);
    w.ex->recorded++;
    vk_exec_pass_end(w.ex);
}

// An image clear of the whole of image i outside a pass, as the clear code
// makes it: its barrier (or not), the clear, the tracker told.
void image_clear(World& w, int i, uint32_t c)
{
    vk_exec_pass_end(w.ex);
    VkImage img = w.color[i].image;
    clear_barrier(w.ex, img, 0, 0, 1, 0);
    VkClearColorValue v{};
    for (int k = 0; k < 4; k++)
        v.float32[k] = (float)((c >> (8 * k)) & 0xff) / 255.0f;
    VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rc_vkCmdClearColorImage(w.ex->cb, img, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &r);
    w.ex->recorded++;
    ph_cleared(w.ex, img, 0, 0, 1, 0);
}

// A copy of image i into image j (a transfer between passes).
void copy(World& w, int i, int j)
{
    vk_exec_barrier(w.ex);
    VkImageCopy r{};
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.dstSubresource = r.srcSubresource;
    r.extent = {SIDE, SIDE, 1};
    rc_vkCmdCopyImage(w.ex->cb, w.color[i].image, VK_IMAGE_LAYOUT_GENERAL, w.color[j].image,
                      VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    w.ex->recorded++;
    vk_exec_barrier(w.ex);
}

// A body recorded into one submission, the images read back after it.
struct Scn {
    World* w;
    std::function<void(World&)> body;
};
Scn* g_scn;

int scenario_seam(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    World& w = *g_scn->w;
    VkExec* ex = w.ex;
    ex->cb = cb;
    ex->fence = fence;
    x_cur = x_here_ex = ex;
    vk_exec_queues_reset(&exec_queues);
    part_start = ex->recorded;
    part_first = 1;
    split_draws = 0;
    part_t0 = plat_now_ns();
    vk_exec_draw_new_cb();
    w.pre(cb);
    g_scn->body(w);
    vk_exec_pass_end(ex);
    x_cur = x_here_ex = nullptr;
    if (ex->recorded > 0)
        vk_exec_barrier(ex);
    // Every image into the host buffer, after the closing barrier.
    for (int i = 0; i < NIMG; i++) {
        VkBufferImageCopy r{};
        r.bufferOffset = (VkDeviceSize)i * SIDE * SIDE * 4;
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {SIDE, SIDE, 1};
        rc_vkCmdCopyImageToBuffer(cb, w.color[i].image, VK_IMAGE_LAYOUT_GENERAL, w.buf, 1, &r);
    }
    views_release(ex);
    return ex->recorded - part_start;
}

void run(World& w, std::function<void(World&)> body)
{
    Scn s{&w, std::move(body)};
    g_scn = &s;
    vk_exec_record_seam = scenario_seam;
    uint64_t one = 1;
    uint64_t v = vk_sync_submit(&one, 1);
    vk_exec_record_seam = nullptr;
    ASSERT_EQ(vk_sync_fence_wait(v, 1ull << 62), 1);
    vmaInvalidateAllocation(vk_ctx()->vma, w.balloc, 0, VK_WHOLE_SIZE);
}

// Runs fn in a fresh process of this test binary with the environment env
// (NAME=VALUE;...) and returns what fn wrote followed by " errors N" (the
// validation errors of the child).
std::string in_child(const char* env, std::function<std::string()> fn)
{
    char path[512];
    snprintf(path, sizeof path, "%s", exec_dev::child_path("hazard_child").c_str());
    unlink(path);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            exec_dev::set_env_list(env);
            setenv("QELT_VK_VALIDATION", "1", 1);
            setenv("QELT_VK_RECORDER", "1", 1);
            unsetenv("QELT_GPU_INDEX");
            vk_sync_start();
            vk_ctx()->depth_layout = 0;   // no layout changes: barriers are the tracker's alone
            std::string out = fn();
            vk_sync_finish();
            vk_exec_draw_shutdown();
            vk_exec_xfer_shutdown();
            exec_dev::child_end(path, out);
        },
        testing::ExitedWithCode(0), "");
    return exec_dev::child_out(path, 4096);
}

std::string body_of(const std::string& out)
{
    size_t at = out.find(" errors ");
    return at == std::string::npos ? out : out.substr(0, at);
}

const char* const SV = exec_dev::kSyncValidation;

// One dependent step after a pass on image 1 that sets up the tracker's
// record: the step's barrier as the tracker decides it (blind: it finds no
// conflict). Returns "barrier N".
std::string dependent(int step, int blind)
{
    World w;
    w.make();
    int barrier = -1;
    run(w, [&](World& w) {
        pass_clear(w, 1, 0xff0000ff, 0, 0, SIDE);
        ph_test_blind = blind;
        int before = w.ex->recorded;
        switch (step) {
        case 0:   // an image clear, then another of the same image
            image_clear(w, 0, 0xff00ff00);
            before = w.ex->recorded;
            image_clear(w, 0, 0xffff0000);
            barrier = w.ex->recorded - before - 1;
            break;
        case 1:   // a pass, then an image clear of its target
            pass_clear(w, 0, 0xff00ff00, 0, 0, SIDE);
            before = w.ex->recorded;
            image_clear(w, 0, 0xffff0000);
            barrier = w.ex->recorded - before - 1;
            break;
        case 2:   // a pass, then another pass on its target
            pass_clear(w, 0, 0xff00ff00, 0, 0, SIDE);
            before = w.ex->recorded;
            pass_clear(w, 0, 0xffff0000, 0, 0, 8);
            barrier = w.ex->recorded - before - 3;   // begin, clear, end
            break;
        }
        ph_test_blind = 0;
    });
    char out[64];
    snprintf(out, sizeof out, "barrier %d", barrier);
    return out;
}

TEST(HazardChild, SyncValidationReportsABarrierLeftOutBeforeDependentWork)
{
    EXEC_DEV_NEEDS_DISPLAY();
    const std::string env = std::string(SV) + ";QELT_PASS_HAZARDS=1";
    const char* what[] = {"two image clears", "a pass and an image clear", "two passes"};
    for (int step = 0; step < 3; step++) {
        std::string kept = in_child(env.c_str(), [step] { return dependent(step, 0); });
        EXPECT_EQ(kept, "barrier 1 errors 0") << what[step] << ": the tracker keeps the barrier";
        std::string blind = in_child(env.c_str(), [step] { return dependent(step, 1); });
        EXPECT_EQ(body_of(blind), "barrier 0") << what[step] << ": made blind, the tracker leaves it out";
        // The layer reports a hazard between a pass and a clear either way
        // round, but not between two passes on one image (the second's load
        // after the first's store): for that step the tracker's own tests and
        // the pixels below are the check, and what the layer said is recorded.
        if (step < 2)
            EXPECT_GT(exec_dev::errors_of(blind), 0) << what[step] << ": synchronization validation sees the hazard";
        else
            RecordProperty(what[step], exec_dev::errors_of(blind) > 0 ? "seen by synchronization validation"
                                                                      : "not seen by this layer");
    }
}

// A sequence over four images: independent passes, passes and clears that
// depend on earlier ones, a copy; what each image holds at the end and how
// many full barriers were recorded.
std::string sequence()
{
    World w;
    w.make();
    int commands = 0;
    run(w, [&](World& w) {
        auto pass = [&](int i, uint32_t c, int x, int y, uint32_t s, int d = 0) {
            pass_clear(w, i, c, x, y, s, d);
            commands += 3;
        };
        auto clear = [&](int i, uint32_t c) {
            image_clear(w, i, c);
            commands++;
        };
        clear(0, 0xff101010);
        clear(1, 0xff202020);   // another image: no barrier needed
        clear(2, 0xff303030);
        clear(3, 0xff404040);
        pass(0, 0xff0000ff, 0, 0, 8);
        pass(1, 0xff00ff00, 4, 4, 8);    // independent
        pass(2, 0xffff0000, 8, 8, 8, 1); // independent, with the depth target
        pass(0, 0xffffffff, 2, 2, 4);    // depends on the first pass on 0
        pass(3, 0xff00ffff, 0, 8, 8, 1); // the depth target again
        clear(1, 0xff808080);            // 1 was written by a pass
        pass(1, 0xffff00ff, 12, 12, 4);
        copy(w, 0, 3);
        commands++;
        pass(2, 0xff0080ff, 0, 0, 4);
        pass(0, 0xff8000ff, 8, 0, 8);
    });
    std::string out;
    char buf[64];
    snprintf(buf, sizeof buf, "barriers %d pixels", w.ex->recorded - commands);
    out = buf;
    for (int i = 0; i < NIMG; i++) {
        uint64_t h = 1469598103934665603ull;
        for (uint32_t k = 0; k < SIDE * SIDE; k++)
            h = (h ^ w.words[i * SIDE * SIDE + k]) * 1099511628211ull;
        snprintf(buf, sizeof buf, " %016llx", (unsigned long long)h);
        out += buf;
    }
    // A few pixels against what the steps paint, by hand.
    const uint32_t* im0 = w.words;
    const uint32_t* im3 = w.words + 3 * SIDE * SIDE;
    snprintf(buf, sizeof buf, " %08x %08x %08x %08x", im0[0], im0[3 * SIDE + 3], im0[SIDE + 9], im3[9 * SIDE + 1]);
    out += buf;
    uint64_t n[PH_NCOUNT];
    ph_test_counts(n);
    snprintf(buf, sizeof buf, " left-out %llu", (unsigned long long)(n[PH_LEFT_OUT] + n[PH_CLEAR_LEFT_OUT]));
    out += buf;
    return out;
}

TEST(HazardChild, SequenceGivesTheSamePixelsWithTheTrackerOffOnAndCounting)
{
    EXEC_DEV_NEEDS_DISPLAY();
    std::string off = in_child((std::string(SV) + ";QELT_PASS_HAZARDS=0").c_str(), sequence);
    std::string on = in_child((std::string(SV) + ";QELT_PASS_HAZARDS=1").c_str(), sequence);
    std::string census = in_child((std::string(SV) + ";QELT_PASS_HAZARDS=census").c_str(), sequence);
    ASSERT_EQ(exec_dev::errors_of(off), 0) << off;
    EXPECT_EQ(exec_dev::errors_of(on), 0) << on;
    EXPECT_EQ(exec_dev::errors_of(census), 0) << census;
    auto pixels = [](const std::string& s) {
        size_t a = s.find(" pixels"), b = s.find(" left-out");
        return s.substr(a, b - a);
    };
    auto barriers = [](const std::string& s) { return atoi(s.c_str() + strlen("barriers ")); };
    EXPECT_EQ(pixels(on), pixels(off));
    EXPECT_EQ(pixels(census), pixels(off));
    // By hand: image 0 at (0,0) keeps the first pass's red; (3,3) the white of
    // the pass that depends on it; (9,1) the last pass's colour; image 3 a
    // copy of image 0, so its (1,9) is image 0's there: the clear colour.
    EXPECT_NE(off.find(" ff0000ff ffffffff ff8000ff ff101010 "), std::string::npos) << off;
    EXPECT_LT(barriers(on), barriers(off)) << on << " / " << off;
    EXPECT_EQ(barriers(census), barriers(off)) << "counting only records every barrier";
    EXPECT_EQ(census.find(" left-out 0 "), std::string::npos) << "counting only counts what it would leave out";
    EXPECT_EQ(off.substr(off.find(" left-out")), std::string(" left-out 0 errors 0"));
    EXPECT_EQ(on.substr(on.find(" left-out")).rfind(" left-out 0", 0), std::string::npos) << on;
}

// The barrier before a pass that changes layouts is recorded whatever the
// tracker says: the tracker must take it as the barrier right before the
// pass, or the pass's own targets go unrecorded and the next pass on them
// loses its barrier.
std::string layout_pass()
{
    World w;
    w.make();
    vk_ctx()->depth_layout = 1;
    int barrier = -1;
    run(w, [&](World& w) {
        pass_clear(w, 1, 0xff0000ff, 0, 0, SIDE);
        pass_clear(w, 0, 0xff00ff00, 0, 0, SIDE, 1);   // the depth image enters its optimal layout
        int before = w.ex->recorded;
        pass_clear(w, 0, 0xffff0000, 0, 0, 8, 1);      // stays there: no layout change
        barrier = w.ex->recorded - before - 3;
    });
    vk_ctx()->depth_layout = 0;
    char out[64];
    snprintf(out, sizeof out, "barrier %d", barrier);
    return out;
}

TEST(HazardChild, PassAfterALayoutChangeKeepsItsBarrier)
{
    EXEC_DEV_NEEDS_DISPLAY();
    std::string out = in_child((std::string(SV) + ";QELT_PASS_HAZARDS=1").c_str(), layout_pass);
    EXPECT_EQ(out, "barrier 1 errors 0");
}

}  // namespace

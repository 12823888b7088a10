// "--probe-framegen": the own frame generation on two pictures given as
// files (QELT_FG_PROBE/a.rgba, b.rgba: u32 width, u32 height, RGBA rows):
// the made middle picture and the flow pyramid are written beside them
// (mid.png, flow.bin), then generations of 1, 2 and 3 made pictures are timed
// on the device. Exit 0 when every generation made its pictures without a
// validation error, 1 otherwise.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

namespace {

constexpr int kIterations = 20;

// A picture file in memory. px() may be used only after read_pic returned true.
struct Pic {
    uint32_t w = 0, h = 0;
    uint8_t* data = nullptr;   // the whole file; pixels from offset 8
    const uint8_t* px() const { return data + 8; }
};

uint32_t le32(const uint8_t* p) { return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// Accepts a file only if both sides are 1 to 8192 and its length is exactly 8 + w * h * 4 bytes:
// 1280x720 needs 3,686,408. The later copies rely on this and check no lengths themselves.
bool read_pic(const char* dir, const char* name, Pic& p)
{
    char path[1024];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path)
        return false;
    uint64_t size = 0;
    p.data = plat_file_read(path, &size);
    if (!p.data || size < 8)
        return false;
    p.w = le32(p.data);
    p.h = le32(p.data + 4);
    return p.w >= 1 && p.w <= 8192 && p.h >= 1 && p.h <= 8192 && size == 8 + (uint64_t)p.w * p.h * 4;
}

struct Img {
    VkImage img = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
};

// Makes finished transfer writes visible to CPU reads. It goes after the copies in the same batch;
// the caller must still wait for the batch and invalidate the allocation.
void host_barrier(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// The picture on the GPU in GENERAL layout (recorded into the open batch).
bool upload(VkCtx* c, const uint8_t* px, uint32_t w, uint32_t h, Img& out)
{
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ii, &ai, &out.img, &out.alloc, nullptr) != VK_SUCCESS)
        return false;
    // Opened only once the image exists, so the early return above leaves no batch open.
    VkCommandBuffer cb = vk_upload_begin();
    VkBuffer sb = VK_NULL_HANDLE;
    void* map = vk_staging((VkDeviceSize)w * h * 4, &sb, nullptr);
    memcpy(map, px, (size_t)w * h * 4);
    // UNDEFINED drops the old contents, which is fine for a new image that the copy fills whole.
    probe_to_general(cb, out.img, VK_IMAGE_LAYOUT_UNDEFINED);
    VkBufferImageCopy bc{};
    bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bc.imageExtent = {w, h, 1};
    rc_vkCmdCopyBufferToImage(cb, sb, out.img, VK_IMAGE_LAYOUT_GENERAL, 1, &bc);
    // The layout stays the same; this orders the copy before later uses of the image.
    probe_to_general(cb, out.img, VK_IMAGE_LAYOUT_GENERAL);
    vk_upload_end();
    return true;
}

// A buffer the GPU copies into and its host mapping. alloc is kept for the invalidate that must
// come before map is read.
struct Readback {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    void* map = nullptr;
};

// One generation of src with made pictures in an upload batch, flushed and
// waited for; with rb the first output picture is copied into it.
int frame(VkImage src, uint32_t w, uint32_t h, int made, Readback* rb, double* ms)
{
    // Room for the largest case, three made pictures and the real one.
    VkImage out[4] = {};
    int ow = 0, oh = 0;
    // The time spans recording, submission and the wait for the GPU, not GPU work alone.
    uint64_t t0 = plat_now_ns();
    VkCommandBuffer cb = vk_upload_begin();
    int n = vk_fg_record(cb, src, (int)w, (int)h, nullptr, made, out, &ow, &oh);
    // The count includes the real picture, so 2 or more means that out[0] is a made one.
    if (rb && n >= 2) {
        VkBufferImageCopy bc{};
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {(uint32_t)ow, (uint32_t)oh, 1};
        rc_vkCmdCopyImageToBuffer(cb, out[0], VK_IMAGE_LAYOUT_GENERAL, rb->buf, 1, &bc);
        host_barrier(cb);
    }
    vk_upload_end();
    vk_upload_flush(1);
    if (ms)
        *ms = (double)(plat_now_ns() - t0) / 1e6;
    return n;
}

// Writes gw and gh as two u32, then six slots of gw * gh texels of 4 bytes, one a level. A file
// that cannot be opened is reported but does not fail the probe.
void write_flow(VkCtx* c, const char* dir, Readback& rb)
{
    unsigned gw = 0, gh = 0;
    // Level 5 sets the size of all slots. Without flow pictures nothing is written.
    if (!vk_fg_flow(5, &gw, &gh))
        return;
    VkCommandBuffer cb = vk_upload_begin();
    for (int level = 0; level < 6; level++) {
        unsigned lw = 0, lh = 0;
        VkImage img = vk_fg_flow(level, &lw, &lh);
        VkBufferImageCopy bc{};
        // With a grid of 80 by 45 a slot is 14,400 bytes, so level 2 starts at 28,800.
        bc.bufferOffset = (VkDeviceSize)level * 4 * gw * gh;
        // Gives smaller levels the row pitch of the slot: they sit in its top left corner, and the
        // copy leaves the rest of the slot alone.
        bc.bufferRowLength = gw;
        bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        bc.imageExtent = {lw, lh, 1};
        rc_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, rb.buf, 1, &bc);
    }
    host_barrier(cb);
    vk_upload_end();
    vk_upload_flush(1);
    // The GPU is done by now; on memory that is not coherent the CPU could still read stale cache
    // lines without this.
    vmaInvalidateAllocation(c->vma, rb.alloc, 0, VK_WHOLE_SIZE);
    char path[1100];
    snprintf(path, sizeof path, "%s/flow.bin", dir);
    FILE* f = fopen(path, "wb");
    if (!f) {
        printf("probe-framegen: %s cannot be written\n", path);
        return;
    }
    uint32_t head[2] = {gw, gh};
    fwrite(head, 4, 2, f);
    fwrite(rb.map, 4, (size_t)6 * gw * gh, f);
    fclose(f);
}

// Gives up at the first failed step and releases nothing of the device itself: probe_framegen does
// that after every return.
int run_fg(void)
{
    const char* dir = cfg_get("QELT_FG_PROBE");
    if (!dir || !*dir) {
        printf("probe-framegen: FAIL set QELT_FG_PROBE to a folder with a.rgba and b.rgba\n");
        return 1;
    }
    Pic a, b;
    bool ok_a = read_pic(dir, "a.rgba", a), ok_b = read_pic(dir, "b.rgba", b);
    if (!ok_a || !ok_b || a.w != b.w || a.h != b.h) {
        printf("probe-framegen: FAIL no two pictures of the same size in %s\n", dir);
        return 1;
    }
    uint32_t w = a.w, h = a.h;
    vk_set_offscreen();
    if (vk_init() != 1) {
        printf("probe-framegen: FAIL vk_init\n");
        return 1;
    }
    VkCtx* c = vk_ctx();
    Img ia, ib;
    if (!upload(c, a.px(), w, h, ia) || !upload(c, b.px(), w, h, ib)) {
        printf("probe-framegen: FAIL upload\n");
        return 1;
    }
    // upload only recorded its copies; they are submitted and waited for here.
    vk_upload_flush(1);
    // One flow texel for each 16x16 block, rounded up: 1080 rows give (1080 + 15) / 16 = 68.
    unsigned gw = (w + 15) / 16, gh = (h + 15) / 16;
    // The larger of the made picture and the six flow slots.
    VkDeviceSize rb_size = (VkDeviceSize)w * h * 4;
    // Matters for tiny pictures only: 2x2 takes 16 bytes as a picture but 24 as six slots of one
    // texel.
    if ((VkDeviceSize)6 * 4 * gw * gh > rb_size)
        rb_size = (VkDeviceSize)6 * 4 * gw * gh;
    Readback rb;
    rb.map = vk_staging_try(rb_size, &rb.buf, &rb.alloc);
    if (!rb.map) {
        printf("probe-framegen: FAIL readback\n");
        return 1;
    }
    // The first picture has nothing before it, so it is passed with 0 made pictures and must
    // return 1. The second asks for one between the two and must return 2.
    if (frame(ia.img, w, h, 0, nullptr, nullptr) != 1 || frame(ib.img, w, h, 1, &rb, nullptr) != 2) {
        printf("probe-framegen: FAILED (%s, %ld validation errors)\n", "a frame failed",
               vk_validation_errors_total());
        return 1;
    }
    vmaInvalidateAllocation(c->vma, rb.alloc, 0, VK_WHOLE_SIZE);
    char mid[1100];
    snprintf(mid, sizeof mid, "%s/mid.png", dir);
    // A failed write is printed but does not change the exit code.
    if (!rt_write_png(mid, (const uint8_t*)rb.map, w, h))
        printf("probe-framegen: %s cannot be written\n", mid);
    write_flow(c, dir, rb);

    bool good = true;
    for (int made = 1; made <= 3 && good; made++) {
        double sum = 0, best = 1e9;
        int run = 0;
        for (int i = 0; i < kIterations; i++) {
            double ms = 0;
            // a and b alternate, starting with a, and b was the last picture before every series.
            // So each generation gets a picture other than the one before it.
            if (frame(i % 2 ? ib.img : ia.img, w, h, made, nullptr, &ms) != made + 1) {
                good = false;
                break;
            }
            run++;
            sum += ms;
            best = ms < best ? ms : best;
        }
        // The mean is over the iterations that ran (a series ends at its
        // first failure).
        printf("probe-framegen: %ux%u on %s: %dx, %.2f ms a game frame with %d made (mean of %d, best %.2f)\n", w,
               h, c->props.deviceName, made + 1, run ? sum / run : 0.0, made, run, best);
    }
    printf("probe-framegen: %s\n", mid);
    // Taken at the end, so errors from the uploads and the readback also fail the probe.
    long errors = vk_validation_errors_total();
    if (good && errors == 0) {
        printf("probe-framegen: passed\n");
        return 0;
    }
    printf("probe-framegen: FAILED (%s, %ld validation errors)\n", good ? "frames made" : "a frame failed", errors);
    return 1;
}

}  // namespace

int probe_framegen(void)
{
    int rc = run_fg();
    // Runs on every path, also when run_fg stopped before the device was set up.
    probe_device_end();
    return rc;
}

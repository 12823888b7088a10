// "--probe-fsr4": the temporal upscaler the settings select (FSR 4 from the
// FidelityFX library, or FSR 3.1 with QELT_TEMPORAL=fsr3) upscales a moving,
// jittered test pattern from 1280x720 to 2560x1440 over 12 frames on the real
// device; the last output must hold no non-finite value, a mean close to the
// input's and more than one value, with no Vulkan validation error. Exit 0
// passed, 1 failed (also when the upscaler is not available).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "probes/fsr_probe_knobs.h"
#include "platform/platform.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

// Fills colour, depth and motion inputs on the CPU for each frame, runs them through the selected
// upscaler and measures the last output after reading it back. run_fsr4 does the device work in
// order: engine load, staging buffer and images, the frame loop, the measurements, the teardown.
// It hands plain numbers to probe_fsr4_verdict, which picks the closing line and the exit code
// without touching the device. Frames run strictly one after another because they share one
// staging buffer, one command buffer and one fence. CHECK returns 1 from the enclosing function,
// so it fits only functions where that means failure.
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            printf("probe-fsr4: FAILED: line %d: %s\n", __LINE__, #cond);    \
            return 1;                                                        \
        }                                                                    \
    } while (0)

namespace {

constexpr int RW = 1280, RH = 720, OW = 2560, OH = 1440, FRAMES = 12;
// Bytes per texel must match the image formats in run_fsr4: 8 for four half floats, 4 for one
// float or two halves. The cast comes first so that the products are computed in 64 bits.
constexpr VkDeviceSize COLOR_B = (VkDeviceSize)RW * RH * 8, DEPTH_B = (VkDeviceSize)RW * RH * 4,
                       MV_B = (VkDeviceSize)RW * RH * 4, OUT_B = (VkDeviceSize)OW * OH * 8;

// The pattern's channel c at render-space position (x, y).
double pattern(double x, double y, int c)
{
    // The amplitudes add up to 0.42, so values stay within 0.08 to 0.92 and survive the 0 to 1
    // clamp of the picture file. The channel number shifts the phases, so the three channels
    // differ.
    return 0.5 + 0.18 * sin(0.21 * x + 0.047 * y + c) + 0.14 * cos(0.17 * y - 0.031 * x + 0.7 * c) +
           0.1 * sin(0.067 * (x + y) + 1.3 * c);
}

// The radical inverse of i in base b (the Halton sequence).
double radical(unsigned i, unsigned b)
{
    // Mirrors the digits of i behind the point, lowest digit first. For i = 6 in base 2 the digits
    // 0, 1, 1 give 0 + 0.25 + 0.125 = 0.375. An i of 0 gives 0, and the result stays below 1.
    double r = 0, f = 1.0 / b;
    for (; i; i /= b, f /= b)
        r += f * (i % b);
    return r;
}

}  // namespace

// Writes one message to line, cut to cap if needed, and returns 0 for a pass or 1 for a failure.
// The first failing test wins, so the order matters: the range and mean are only judged once no
// value was non-finite. With an input mean of 0.50, an output mean of 0.58 passes and 0.61 fails.
// fsr3 changes only the wording of a pass.
int probe_fsr4_verdict(long nonfinite, float lo, float hi, double out_mean, double in_mean, long errors, int fsr3,
                       char* line, size_t cap)
{
    if (nonfinite)
        snprintf(line, cap, "probe-fsr4: FAILED: %ld non-finite values in the output", nonfinite);
    else if (!(hi > lo))
        snprintf(line, cap, "probe-fsr4: FAILED: the output is one single value (%.4f)", (double)lo);
    else if (fabs(out_mean - in_mean) > 0.1)
        snprintf(line, cap, "probe-fsr4: FAILED: the output's mean %.4f is far from the input's %.4f", out_mean,
                 in_mean);
    else if (errors)
        snprintf(line, cap, "probe-fsr4: FAILED: %ld Vulkan validation errors", errors);
    else {
        snprintf(line, cap, "probe-fsr4: passed%s", fsr3 ? " (FSR 3.1, QELT_TEMPORAL=fsr3)" : "");
        return 0;
    }
    return 1;
}

namespace {

int run_fsr4(void)
{
    // Line buffering is requested before the first print, since setvbuf must precede other
    // operations on the stream.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    fsr_probe_knobs_read();
    printf("probe-fsr4: QELT_TEMPORAL=%s at the device's creation\n", cfg_value("QELT_TEMPORAL"));
    vk_set_offscreen();   // draws nothing, presents nothing
    CHECK(vk_init());
    VkCtx* c = vk_ctx();
    printf("probe-fsr4: %s, Vulkan validation %d\n", c->props.deviceName, c->validation);
    int fsr3 = vk_tmp_engine() == VK_TMP_FSR3;
    if (fsr3) {
        if (!vk_tmp_ffx_load()) {
            printf("probe-fsr4: FAILED: FSR 3.1 is not available here (the ffx lines above say why)\n");
            return 1;
        }
    } else {
        const char* why = nullptr;
        if (!vk_tmp_fsr4_load(&why)) {
            printf("probe-fsr4: FAILED: FSR 4 is not available here: %s (the ffx[fsr4] lines above say why)\n",
                   why ? why : "no reason given");
            return 1;
        }
    }
    // The returned state is kept for rec_resume, which gets it back after the teardown.
    int saved = rec_suspend();

    const VkDeviceSize in_b = COLOR_B + DEPTH_B + MV_B, out_b = OUT_B;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // One buffer serves both directions: colour, depth and motion lie back to back from offset 0,
    // and the output readback starts at in_b, 14745600 bytes in.
    bi.size = in_b + out_b;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo host{};
    host.usage = VMA_MEMORY_USAGE_AUTO;
    // Random host access is needed because the CPU writes the inputs and also reads the output.
    // The mapping lasts as long as the allocation, so base stays valid until the buffer is
    // destroyed.
    host.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VkBuffer staging = VK_NULL_HANDLE;
    VmaAllocation memory = nullptr;
    VmaAllocationInfo map{};
    CHECK(vmaCreateBuffer(c->vma, &bi, &host, &staging, &memory, &map) == VK_SUCCESS);
    uint8_t* base = static_cast<uint8_t*>(map.pMappedData);

    // The order is colour, depth, motion, output; the copy offsets and the upscale calls index the
    // images by it. Depth uses a plain float colour format, which is why its copy names the colour
    // aspect too.
    const struct {
        VkFormat f;
        int w, h;
    } kinds[4] = {{VK_FORMAT_R16G16B16A16_SFLOAT, RW, RH},
                  {VK_FORMAT_R32_SFLOAT, RW, RH},
                  {VK_FORMAT_R16G16_SFLOAT, RW, RH},
                  {VK_FORMAT_R16G16B16A16_SFLOAT, OW, OH}};
    VkImage images[4] = {};
    VmaAllocation allocations[4] = {};
    VmaAllocationCreateInfo device{};
    device.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    for (int i = 0; i < 4; i++) {
        VkImageCreateInfo im{};
        im.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        im.imageType = VK_IMAGE_TYPE_2D;
        im.format = kinds[i].f;
        im.extent = {(uint32_t)kinds[i].w, (uint32_t)kinds[i].h, 1};
        im.mipLevels = im.arrayLayers = 1;
        im.samples = VK_SAMPLE_COUNT_1_BIT;
        im.tiling = VK_IMAGE_TILING_OPTIMAL;
        im.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   VK_IMAGE_USAGE_STORAGE_BIT;
        CHECK(vmaCreateImage(c->vma, &im, &device, &images[i], &allocations[i], NULL) == VK_SUCCESS);
    }
    VkTmpRes res[4];
    for (int i = 0; i < 4; i++)
        res[i] = {images[i], kinds[i].f, (uint32_t)kinds[i].w, (uint32_t)kinds[i].h};

    VkCommandPool pool;
    VkCommandBuffer cb;
    VkFence fence;
    CHECK(probe_cmd_make(c->device, c->gfx_family, &pool, &cb, &fence));

    uint16_t* color = reinterpret_cast<uint16_t*>(base);
    float* depth = reinterpret_cast<float*>(base + COLOR_B);
    uint16_t* motion = reinterpret_cast<uint16_t*>(base + COLOR_B + DEPTH_B);
    // The vectors point from a pixel to where its content was one frame earlier, in render pixels.
    // The pattern moves 3.25 right and 1.5 up per frame, hence -3.25 and +1.5. They must agree
    // with the per-frame offsets in x and y below.
    const uint16_t mvx = probe_half(-3.25f), mvy = probe_half(1.5f), one = probe_half(1.0f);
    double in_mean = 0;
    for (int f = 0; f < FRAMES; f++) {
        // Starting at f + 1 skips index 0, which would give -0.5 on both axes. Frame 0 gets jx =
        // 0.5 - 0.5 = 0 and jy = 1/3 - 0.5, about -0.167; offsets stay within half a pixel of the
        // centre.
        float jx = (float)(radical(f + 1, 2) - 0.5);
        float jy = (float)(radical(f + 1, 3) - 0.5);
        double sum = 0;
        for (int i = 0; i < RH; i++) {
            // Samples the pattern at the pixel centre, less the jitter, plus the movement so far.
            // The same jx and jy go to the upscaler, so a sign changed here alone would make the
            // picture contradict the jitter it is told.
            double y = i + 0.5 - jy + 1.5 * f;
            for (int j = 0; j < RW; j++) {
                double x = j + 0.5 - jx - 3.25 * f;
                uint16_t* p = color + ((size_t)i * RW + j) * 4;
                for (int ch = 0; ch < 3; ch++) {
                    float v = (float)pattern(x, y, ch);
                    p[ch] = probe_half(v);
                    sum += v;
                }
                p[3] = one;
                // Depth depends on the row alone, rising from 0.2 at the top to just under 0.8 at
                // the bottom. The 720 is RH written out.
                depth[(size_t)i * RW + j] = 0.2f + 0.6f * (float)i / 720.0f;
                motion[((size_t)i * RW + j) * 2] = mvx;
                motion[((size_t)i * RW + j) * 2 + 1] = mvy;
            }
        }
        // The divisor is 1280 * 720 * 3, the number of summed colour values, and must follow RW
        // and RH. Each frame overwrites the mean, so the last frame's is the one compared with the
        // output.
        in_mean = sum / 2764800.0;
        // The memory type is left to the allocator and may not be host coherent, so the CPU writes
        // are flushed before the GPU copies them.
        CHECK(vmaFlushAllocation(c->vma, memory, 0, in_b) == VK_SUCCESS);
        // A fence must be unsignalled when submitted. From the second frame on it is still
        // signalled from the previous wait; the first frame uses it as created.
        if (f)
            CHECK(vkResetFences(c->device, 1, &fence) == VK_SUCCESS);
        CHECK(vkResetCommandBuffer(cb, 0) == VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        CHECK(vkBeginCommandBuffer(cb, &begin) == VK_SUCCESS);
        // The transition is needed once: the images then stay in the general layout, which both
        // copy directions name.
        if (f == 0)
            probe_images_to_general(cb, images, 4);
        probe_global_barrier(cb);
        const VkDeviceSize offs[3] = {0, COLOR_B, COLOR_B + DEPTH_B};
        for (int i = 0; i < 3; i++) {
            VkBufferImageCopy r{};
            r.bufferOffset = offs[i];
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {(uint32_t)RW, (uint32_t)RH, 1};
            rc_vkCmdCopyBufferToImage(cb, staging, images[i], VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        }
        // The upscaler reads what the copies have just written, so it has to be ordered after
        // them.
        probe_global_barrier(cb);
        // Both engines get identical arguments, so their printed figures can be compared. The f ==
        // 0 argument is true on the first frame only, when no earlier frame exists to build on.
        int ran = fsr3 ? vk_tmp_ffx_upscale(cb, &res[0], &res[1], &res[2], &res[3], jx, jy, f == 0, 16.666666f,
                                            0.1f, 1000.0f, 1.0472f, 0, 0.0f)
                       : vk_tmp_fsr4_upscale(cb, &res[0], &res[1], &res[2], &res[3], jx, jy, f == 0, 16.666666f,
                                             0.1f, 1000.0f, 1.0472f, 0, 0.0f);
        if (!ran) {
            printf("probe-fsr4: FAILED: frame %d: the upscale did not run (a context or dispatch error: the ffx lines "
                   "above)\n",
                   f);
            return 1;
        }
        probe_global_barrier(cb);
        // Only the last frame is read back, once the upscaler has had all the earlier frames to
        // accumulate from.
        if (f == FRAMES - 1) {
            VkBufferImageCopy r{};
            r.bufferOffset = in_b;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {(uint32_t)OW, (uint32_t)OH, 1};
            rc_vkCmdCopyImageToBuffer(cb, images[3], VK_IMAGE_LAYOUT_GENERAL, staging, 1, &r);
            probe_copy_to_host(cb, staging, in_b, out_b);
        }
        int ok = vkEndCommandBuffer(cb) == VK_SUCCESS;
        if (ok) {
            VkSubmitInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            si.commandBufferCount = 1;
            si.pCommandBuffers = &cb;
            // Vulkan requires access to a queue to be externally synchronised, so the submit
            // happens under the lock, which is released whether or not it succeeds.
            vk_queue_lock();
            ok = vkQueueSubmit(c->gfx_queue, 1, &si, fence) == VK_SUCCESS;
            vk_queue_unlock();
        }
        // A failed submit skips the wait, as its fence would never signal. The timeout is in
        // nanoseconds, 10 s in all, and running out counts as failure. Finishing here is what lets
        // the next frame overwrite the staging buffer and reset the command buffer.
        ok = ok && vkWaitForFences(c->device, 1, &fence, VK_TRUE, 10000000000ull) == VK_SUCCESS;
        if (!ok) {
            printf("probe-fsr4: FAILED: frame %d: the submission failed or did not finish in 10 s\n", f);
            return 1;
        }
    }

    CHECK(vmaInvalidateAllocation(c->vma, memory, in_b, out_b) == VK_SUCCESS);
    const uint16_t* out = reinterpret_cast<const uint16_t*>(base + in_b);
    long nonfinite = 0;
    double sum = 0, err = 0;
    long err_n = 0;
    // Starting from opposite infinities lets the first finite value set both ends. If no value is
    // finite, hi stays below lo.
    float lo = INFINITY, hi = -INFINITY;
    for (int Y = 0; Y < OH; Y++)
        for (int X = 0; X < OW; X++)
            for (int ch = 0; ch < 3; ch++) {
                float v = probe_float_of_half(out[((size_t)Y * OW + X) * 4 + ch]);
                if (!isfinite(v)) {
                    nonfinite++;
                    continue;
                }
                sum += v;
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
                // The error skips a 64 pixel border, where the moving pattern enters the picture
                // and has been seen for fewer frames. Mean and range still cover the whole output.
                if (X >= 64 && X < OW - 64 && Y >= 64 && Y < OH - 64) {
                    // Maps an output pixel centre back to the pattern as it stood in the last
                    // frame, without jitter: 11 steps of 3.25 and 1.5 make 35.75 and 16.5. X =
                    // 1000 gives 1000.5 / 2 - 35.75 = 464.5. A change to FRAMES or the motion must
                    // change these offsets. The error is printed but not judged.
                    double x = (X + 0.5) * RW / OW - 35.75, y = (Y + 0.5) * RH / OH + 16.5;
                    err += fabs(v - pattern(x, y, ch));
                    err_n++;
                }
            }
    // 11059200 is 2560 * 1440 * 3, the colour values read; non-finite ones were left out of the
    // sum and so leave the count too.
    double out_mean = sum / (double)(11059200 - nonfinite);
    long errors = vk_validation_errors_total();
    printf("probe-fsr4: %dx%d -> %dx%d, %d frames: output mean %.4f (input %.4f), range %.4f..%.4f, mean error "
           "against the pattern %.4f, non-finite values %ld, validation errors %ld\n",
           RW, RH, OW, OH, FRAMES, out_mean, in_mean, (double)lo, (double)hi, err_n ? err / err_n : 0.0, nonfinite,
           errors);
    const char* path = fsr_probe_knobs().fsr4_out;
    if (path && *path) {
        char head[32];
        // The header's length, 17 bytes here, sets where the pixels start; its terminating zero is
        // not copied.
        int hn = snprintf(head, sizeof head, "P6\n%d %d\n255\n", OW, OH);
        std::vector<uint8_t> ppm((size_t)hn + (size_t)OW * OH * 3);
        memcpy(ppm.data(), head, (size_t)hn);
        uint8_t* q = ppm.data() + hn;
        for (size_t i = 0; i < (size_t)OW * OH; i++)
            for (int ch = 0; ch < 3; ch++) {
                // Values are clamped to 0 to 1 and rounded, so 0.5 becomes 128. Non-finite ones
                // are tested first and become 255, since they cannot be converted to a byte
                // meaningfully.
                float v = probe_float_of_half(out[i * 4 + ch]);
                *q++ = !isfinite(v) ? 255 : (uint8_t)lrintf((v < 0 ? 0 : v > 1 ? 1 : v) * 255.0f);
            }
        if (!plat_file_write_atomic(path, ppm.data(), ppm.size())) {
            printf("probe-fsr4: FAILED: QELT_FSR4_PROBE_OUT=%s cannot be written\n", path);
            return 1;
        }
        printf("probe-fsr4: the output is in %s\n", path);
    }
    // Each frame's fence has been waited for, so none of this probe's submissions still uses these
    // objects. Destroying the pool also frees its command buffer. The pointer out refers to the
    // staging mapping and must not be read after the buffer goes.
    vk_tmp_ffx_shutdown();
    vkDestroyFence(c->device, fence, NULL);
    vkDestroyCommandPool(c->device, pool, NULL);
    for (int i = 0; i < 4; i++)
        vmaDestroyImage(c->vma, images[i], allocations[i]);
    vmaDestroyBuffer(c->vma, staging, memory);
    rec_resume(saved);
    char line[160];
    int rc = probe_fsr4_verdict(nonfinite, lo, hi, out_mean, in_mean, errors, fsr3, line, sizeof line);
    printf("%s\n", line);
    return rc;
}

}  // namespace

int probe_fsr4(void)
{
    // The device is ended after run_fsr4 whatever it returned, so its early failure returns pass
    // through here as well.
    int rc = run_fsr4();
    probe_device_end();
    return rc;
}

// Frame generation's capture of four consecutive generations: while a
// generation inside the window is recorded, the game picture and the first
// made picture are copied into a mapped read-back buffer; after the fourth
// generation's submission they are written as PNG files. Present thread
// only.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_state.h"

namespace {

// Keeps its progress in D. The first fg_dump_record call takes the trigger, a generation number or
// a time, from fg_state; a later call allocates the read-back buffer ahead of the capture, and
// each captured generation then gets its own slot in it. The call returns 1 on the fourth, which
// tells the caller to submit and hand that submission's fence to fg_dump_write. That reads the
// slots back and disarms the trigger, and fg_dump_release frees the buffer and resets D, so a
// later recording reads the trigger again.
constexpr uint64_t kNone = ~0ull;
constexpr uint64_t kFenceWait = 5000000000ull;

struct FgCapture {
    uint64_t at = kNone;   // generation number of the first captured one
    int initialized;
    // Both are microseconds on the clock of frame_step_world_us; after_us is 0 while the time
    // trigger is off.
    int64_t after_us, prewarmed_us;
    VkBuffer buf;
    VmaAllocation alloc;
    void* map;
    uint64_t size, stride;
    // Pictures handed over for the generation, the game's included, so 1 means there was no made
    // picture.
    int n[4];
    int hl[4];
    int w, h;
    VkFormat fmt[4];
    uint64_t game[4];
};
FgCapture D;

FgState& F = fg_state;

// Both formats take 4 bytes a pixel, which the slot offsets and the PNG writing rely on.
bool capturable(VkFormat f) { return f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_A2B10G10R10_UNORM_PACK32; }

bool make_buffer(VkCtx* c, int w, int h)
{
    // A slot has room for five 4-byte pictures plus 64 bytes; three places are used, at 0, px and
    // 2 * px. At 1920x1080 px is 8294400, so slot 1 starts at 41472064 and its made picture at
    // 49766464.
    D.stride = (uint64_t)w * h * 20 + 64;
    D.size = D.stride * 4;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = D.size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, &D.buf, &D.alloc, &info) != VK_SUCCESS) {
        D.buf = VK_NULL_HANDLE;
        D.alloc = nullptr;
        return false;
    }
    D.map = info.pMappedData;
    memset(D.map, 0, D.size);
    vmaFlushAllocation(c->vma, D.alloc, 0, VK_WHOLE_SIZE);
    D.w = w;
    D.h = h;
    return true;
}

// The image must already be in GENERAL with its writes visible to transfers. Rows land tightly
// packed, because bufferRowLength stays 0.
void copy_out(VkCommandBuffer cb, VkImage img, uint64_t offset)
{
    VkBufferImageCopy bc{};
    bc.bufferOffset = offset;
    bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bc.imageExtent = {(uint32_t)D.w, (uint32_t)D.h, 1};
    rc_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, D.buf, 1, &bc);
}

// 10-bit pictures keep the top 8 bits of each channel, alpha 255.
void to_8bit(uint8_t* px, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        uint32_t v;
        memcpy(&v, px + i * 4, 4);
        // Red is in the lowest ten bits, then green, then blue; each shift also drops the
        // channel's two low bits, so 1023 gives 255 and 512 gives 128.
        uint8_t o[4] = {(uint8_t)((v >> 2) & 255), (uint8_t)((v >> 12) & 255), (uint8_t)((v >> 22) & 255), 255};
        memcpy(px + i * 4, o, 4);
    }
}

// Converts px in place, so a 10-bit picture in the buffer can go through here only once.
void write_png(const char* dir, char letter, uint64_t k, uint8_t* px, VkFormat fmt)
{
    if (fmt == VK_FORMAT_A2B10G10R10_UNORM_PACK32)
        to_8bit(px, (size_t)D.w * D.h);
    char path[640];
    int len = snprintf(path, sizeof path, "%s/%c%llu.png", dir, letter, (unsigned long long)k);
    if (len < 0 || len >= (int)sizeof path) {
        rt_log("vk: frame generation capture: the folder's name is too long; %c%llu.png not written", letter,
               (unsigned long long)k);
        return;
    }
    // rt_write_png writes beside the path and renames; it logs its failures.
    if (!rt_write_png(path, px, (uint32_t)D.w, (uint32_t)D.h))
        rt_log("vk: frame generation capture: %s not written", path);
}

}  // namespace

int fg_dump_record(VkCtx* c, VkCommandBuffer cb, const VkImage* out, int n, int w, int h, VkFormat fmt)
{
    if (!D.initialized) {
        D.initialized = 1;
        D.at = F.dump_at ? F.dump_at : kNone;
        // A time trigger wins over a generation number when both are set.
        if (F.dump_after_us > 0) {
            D.after_us = F.dump_after_us;
            D.at = kNone;
        }
    }
    if (D.at == kNone && !D.after_us)
        return 0;
    uint64_t frames = F.frames;
    int64_t now = frame_step_world_us();
    bool window;
    // With at 1000 the window runs from 880 to 1003; the 120 generations before the capture only
    // serve to allocate the buffer early.
    if (D.at != kNone)
        window = frames + 120 >= D.at && frames < D.at + 4;
    else
        window = now >= D.after_us - 2000000;
    if (!window || !capturable(fmt) || (D.buf && (w != D.w || h != D.h)))
        return 0;
    if (!D.buf) {
        if (!make_buffer(c, w, h)) {
            rt_log("vk: frame generation capture: no read-back buffer; no capture");
            D.after_us = 0;
            D.at = kNone;
            return 0;
        }
        D.prewarmed_us = now;
        rt_log("fg capture: readback prewarmed at counter %llu for %llu", (unsigned long long)frames,
               (unsigned long long)D.at);
    }
    // The time trigger also waits for a made picture and for the buffer to be 2 s old: with
    // after_us 1500000 and the buffer made at 0, it arms at 2000000 at the earliest. Setting at
    // makes this generation slot 0, and later calls use the counter window.
    if (D.at == kNone) {
        if (now < D.after_us || n < 2 || now - D.prewarmed_us < 2000000)
            return 0;
        D.at = frames;
        rt_log("fg capture: armed %.3f seconds after watched phase, counter %llu source frame %llu", now / 1e6,
               (unsigned long long)frames, (unsigned long long)vk_fg_game_frame);
    }
    if (frames < D.at)
        return 0;
    int j = (int)(frames - D.at);
    uint64_t px = (uint64_t)w * h * 4, base = (uint64_t)j * D.stride;
    D.fmt[j] = fmt;
    D.n[j] = n;
    D.hl[j] = 0;
    D.game[j] = vk_fg_game_frame;
    // The game's picture is last in out, behind the made ones.
    copy_out(cb, out[n - 1], base);
    if (n >= 2)
        copy_out(cb, out[0], base + px);
    // The picture without the HUD a provider engine was given, when the
    // game made one for this frame (R8G8B8A8, the pictures' size).
    if (F.hl_last && F.hl_dump && fmt == VK_FORMAT_R8G8B8A8_UNORM) {
        copy_out(cb, F.hl_dump, base + 2 * px);
        D.hl[j] = 1;
    }
    rt_log("fg capture: counter %llu source frame %llu generated %d reset %d hardware %d format %d",
           (unsigned long long)frames, (unsigned long long)vk_fg_game_frame, n - 1, -1, 0, (int)fmt);
    // Waiting on the fence alone does not make the copies visible to host reads; this barrier
    // does.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    return j == 3;
}

void fg_dump_write(VkCtx* c, VkFence fence)
{
    // A buffer the GPU has not finished is never written out half done.
    if (vkWaitForFences(c->device, 1, &fence, VK_TRUE, kFenceWait) != VK_SUCCESS) {
        rt_log("vk: frame generation capture: the last generation did not finish in 5 s; nothing written");
        // The trigger is cleared but the buffer stays allocated, since the GPU may still be
        // writing to it.
        D.at = kNone;
        D.after_us = 0;
        return;
    }
    // Needed before the host reads mapped memory that is not coherent.
    vmaInvalidateAllocation(c->vma, D.alloc, 0, VK_WHOLE_SIZE);
    uint64_t px = (uint64_t)D.w * D.h * 4;
    for (int j = 0; j < 4; j++) {
        uint8_t* base = (uint8_t*)D.map + (uint64_t)j * D.stride;
        uint64_t k = D.at + (uint64_t)j;
        // With at 1000 the game's pictures become g1000.png to g1003.png, with the m and h files
        // numbered alike.
        write_png(F.dump_dir, 'g', k, base, D.fmt[j]);
        if (D.n[j] > 1)
            write_png(F.dump_dir, 'm', k, base + px, D.fmt[j]);
        if (D.hl[j])
            write_png(F.dump_dir, 'h', k, base + 2 * px, VK_FORMAT_R8G8B8A8_UNORM);
    }
    rt_log("vk: frame generation: game frames %llu-%llu written to %s (interval %.1f ms)", (unsigned long long)D.at,
           (unsigned long long)(D.at + 3), F.dump_dir, (double)F.interval / 1e6);
    // One capture a set-up.
    D.at = kNone;
    D.after_us = 0;
}

// Nothing here waits, so the GPU must be done with the buffer before this call.
void fg_dump_release(VkCtx* c)
{
    if (c && D.buf)
        vmaDestroyBuffer(c->vma, D.buf, D.alloc);
    D = FgCapture{};
}

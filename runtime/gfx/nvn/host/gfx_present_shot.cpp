// Copies of presented images back to host memory: captures for self-tests,
// PNG screenshots and the flight recorder's 320x180 thumbnails. The copies
// are recorded into the present's own command buffer; everything here runs
// under the present lock.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present_priv.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"

// The HDR conversion, used only on HDR swapchains (when HDR output is linked in).
void gfx_hdr_to_srgb8(const uint8_t* in, uint8_t* out, size_t px, int a2r) __attribute__((weak));

namespace {

constexpr uint32_t TH_W = 320, TH_H = 180;
// One ring entry: 320 * 180 * 4 = 230400 bytes, also the size a caller of vk_thumbs_read must
// provide.
constexpr uint64_t TH_BYTES = (uint64_t)TH_W * TH_H * 4;

// Set by vk_present_capture. While nonzero, a present that has a source picture is copied to the
// capture buffer.
int g_capture;
VkBuffer g_cap_buf;
VmaAllocation g_cap_alloc;
uint8_t* g_cap_ptr;
// The byte size g_cap_buf was made for; shot_prepare keeps the buffer while the swapchain needs
// exactly this much.
VkDeviceSize g_cap_size;
int g_cap_w, g_cap_h;
int g_cap_valid;
char g_screen_path[512];
// A one-time request: shot_prepare takes it with an exchange, so one call of
// vk_present_screen_shot gives at most one shot.
std::atomic<int32_t> g_screen_on{0};
int g_th_n;
// g_th_tag[i] is the frame whose finished pixels lie in ring entry i, 0 while the entry is empty
// or being rewritten. Frame number 0 therefore can't be stored.
uint64_t* g_th_tag;
uint64_t g_th_frame;
// The frame whose thumbnail copy was recorded in each frame slot, 0 for none. It moves to g_th_tag
// only after that slot's fence wait.
uint64_t g_th_pending[8];
VkImage g_th_img;
VmaAllocation g_th_img_alloc;
VkFormat g_th_fmt;
VkBuffer g_th_buf;
VmaAllocation g_th_alloc;
uint8_t* g_th_ptr;
// Set when the ring or the scaling image can't be made. Nothing resets it, so thumbnails stay off
// and the log line comes once instead of on each present.
int g_th_failed;

// Makes a transfer-destination buffer that stays mapped for its whole life, in memory suited to
// CPU reads. On failure all three outputs are null; callers also check the pointer itself.
int host_buffer(VkDeviceSize size, VkBuffer* buf, VmaAllocation* alloc, uint8_t** ptr)
{
    VkCtx* c = vk_ctx();
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(c->vma, &bi, &ai, buf, alloc, &info) != VK_SUCCESS) {
        *buf = VK_NULL_HANDLE;
        *alloc = nullptr;
        *ptr = nullptr;
        return 0;
    }
    *ptr = (uint8_t*)info.pMappedData;
    return 1;
}

void free_buffer(VkBuffer* buf, VmaAllocation* alloc, uint8_t** ptr)
{
    if (*buf)
        vmaDestroyBuffer(vk_ctx()->vma, *buf, *alloc);
    *buf = VK_NULL_HANDLE;
    *alloc = nullptr;
    *ptr = nullptr;
}

void free_thumb_image(void)
{
    if (g_th_img)
        vmaDestroyImage(vk_ctx()->vma, g_th_img, g_th_img_alloc);
    g_th_img = VK_NULL_HANDLE;
    g_th_img_alloc = nullptr;
    // With the format undefined, the next shot_prepare that wants a thumbnail sees a mismatch and
    // makes the image again.
    g_th_fmt = VK_FORMAT_UNDEFINED;
}

int make_thumb_image(VkFormat fmt)
{
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {TH_W, TH_H, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(vk_ctx()->vma, &ii, &ai, &g_th_img, &g_th_img_alloc, nullptr) != VK_SUCCESS) {
        g_th_img = VK_NULL_HANDLE;
        g_th_img_alloc = nullptr;
        return 0;
    }
    g_th_fmt = fmt;
    return 1;
}

// Makes the transfer writes recorded so far visible to CPU reads. The slot's fence only tells that
// the copies have ended; it doesn't do this part.
void host_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    m.srcStageMask = VK_PIPELINE_STAGE_2_TRANSFER_BIT;
    m.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    m.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    m.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &m;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

// Writes the shot through a temporary beside it, renamed over the path only
// once complete, so a reader never sees a half-written file.
void write_shot(const char* path, const uint8_t* rgba, int w, int h)
{
    char tmp[600];
    snprintf(tmp, sizeof tmp, "%s.%d.part", path, (int)getpid());
    // The rename runs only when the PNG was written in full; if either step fails, the temporary
    // is deleted and an older file at path stays as it was.
    int ok = rt_write_png(tmp, rgba, (uint32_t)w, (uint32_t)h) && plat_file_replace(tmp, path);
    if (!ok) {
        plat_file_delete(tmp);
        rt_log("gfx: swapchain shot %s could not be written", path);
    }
}

}  // namespace

// ---- present points ---------------------------------------------------------------
int shot_capture_on(void) { return g_capture; }

// Runs once the slot's fence wait is over, so the copy recorded for it has landed and
// vk_thumbs_read may find it. With a ring of 300, frame 905 tags entry 905 % 300 = 5.
void shot_thumb_publish(uint32_t slot)
{
    uint64_t f = g_th_pending[slot & 7];
    if (f && g_th_n && g_th_tag)
        g_th_tag[f % (uint64_t)g_th_n] = f;
    g_th_pending[slot & 7] = 0;
}

ShotPlan shot_prepare(int has_src, const char* menu_shot)
{
    ShotPlan p{};
    // A menu path wins without touching the other request, which then waits for a later present.
    if (menu_shot) {
        snprintf(p.path, sizeof p.path, "%s", menu_shot);
    } else if (g_screen_on.exchange(0)) {
        memcpy(p.path, g_screen_path, sizeof p.path);
        p.path[sizeof p.path - 1] = 0;
    }
    if (!has_src) {
        p.path[0] = 0;
        return p;
    }
    VkExtent2D e = g_ps.sc_ext;
    if (g_capture || p.path[0]) {
        // Four bytes per texel: a 1920x1080 swapchain needs 8294400 bytes.
        VkDeviceSize need = (VkDeviceSize)e.width * e.height * 4;
        if (!g_cap_buf || g_cap_size != need) {
            shot_capture_drop();
            if (host_buffer(need, &g_cap_buf, &g_cap_alloc, &g_cap_ptr) && g_cap_ptr)
                g_cap_size = need;
            else
                free_buffer(&g_cap_buf, &g_cap_alloc, &g_cap_ptr);
        }
        // A shot is written from the capture buffer, so it needs a capture even when captures are
        // off; without the buffer the request is dropped.
        p.capture = g_cap_buf != VK_NULL_HANDLE;
        if (!p.capture)
            p.path[0] = 0;
    }
    if (g_th_n && !g_th_failed && g_th_frame) {
        if (!g_th_buf) {
            VkDeviceSize sz = (VkDeviceSize)g_th_n * TH_BYTES;
            if (!host_buffer(sz, &g_th_buf, &g_th_alloc, &g_th_ptr) || !g_th_ptr) {
                free_buffer(&g_th_buf, &g_th_alloc, &g_th_ptr);
                g_th_failed = 1;
                rt_log("gfx: flight thumbnails off: no host-visible ring of %llu MB",
                       (unsigned long long)(sz >> 20));
            }
        }
        // An HDR picture is reduced to 8 bits per channel by the blit, so an entry stays at 4
        // bytes per texel. Otherwise the swapchain's own format is kept, and vk_thumbs_read puts
        // the channels in order.
        VkFormat want = g_ps.sc_hdr ? VK_FORMAT_R8G8B8A8_UNORM : g_ps.sc_fmt;
        if (!g_th_failed && g_th_fmt != want) {
            free_thumb_image();
            if (!make_thumb_image(want)) {
                g_th_failed = 1;
                rt_log("gfx: flight thumbnails off: no %ux%u image", TH_W, TH_H);
            }
        }
        if (!g_th_failed) {
            p.thumb = 1;
            p.thumb_frame = g_th_frame;
        }
    }
    return p;
}

int shot_record(VkCommandBuffer cb, VkImage img, VkImageLayout cur, VkPipelineStageFlags2 stage,
                VkAccessFlags2 access, uint32_t slot, const ShotPlan& plan)
{
    // No barrier is recorded here, so the image stays in layout cur and the caller still has to
    // move it on from there.
    if (!plan.capture && !plan.thumb)
        return 0;
    VkExtent2D e = g_ps.sc_ext;
    present_barrier(cb, img, cur, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, stage, access, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_READ_BIT);
    if (plan.capture) {
        // A row length left at 0 means tightly packed rows: w * 4 bytes each, as shot_finish reads
        // them.
        VkBufferImageCopy r{};
        r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        r.imageSubresource.layerCount = 1;
        r.imageExtent = {e.width, e.height, 1};
        rc_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_cap_buf, 1, &r);
    }
    if (plan.thumb) {
        uint64_t entry = plan.thumb_frame % (uint64_t)g_th_n;
        // The entry is about to be overwritten, so its old frame must stop being readable now; the
        // new tag comes from shot_thumb_publish.
        g_th_tag[entry] = 0;
        // The old contents are discarded. All slots share this one image, so the wait on the
        // transfer stage keeps an earlier frame's copy out of it from being overtaken by this
        // blit.
        present_barrier(cb, g_th_img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT);
        // The whole picture is stretched to 320x180, so one that isn't 16:9 comes out distorted.
        // The image in between is needed because a blit can't write to a buffer.
        VkImageBlit bl{};
        bl.srcSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        bl.srcSubresource.layerCount = 1;
        bl.srcOffsets[1] = {(int32_t)e.width, (int32_t)e.height, 1};
        bl.dstSubresource = bl.srcSubresource;
        bl.dstOffsets[1] = {(int32_t)TH_W, (int32_t)TH_H, 1};
        rc_vkCmdBlitImage(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_th_img,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bl, VK_FILTER_LINEAR);
        present_barrier(cb, g_th_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy r{};
        // Entry 5 starts at byte 5 * 230400 = 1152000.
        r.bufferOffset = entry * TH_BYTES;
        r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        r.imageSubresource.layerCount = 1;
        r.imageExtent = {TH_W, TH_H, 1};
        rc_vkCmdCopyImageToBuffer(cb, g_th_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_th_buf, 1, &r);
        g_th_pending[slot & 7] = plan.thumb_frame;
        // The frame is used up: further presents make no thumbnail until vk_thumbs_frame names
        // another.
        g_th_frame = 0;
    }
    host_barrier(cb);
    return 1;
}

// Blocks the present until the GPU has finished the slot, but only when a capture was planned;
// thumbnails are picked up later without this wait.
void shot_finish(uint32_t slot, const ShotPlan& plan)
{
    if (!plan.capture)
        return;
    VkCtx* c = vk_ctx();
    vkWaitForFences(c->device, 1, &g_ps.fence[slot], VK_TRUE, 5000000000ull);
    // Needed where the memory isn't host-coherent: without it the CPU could read stale cached
    // bytes.
    vmaInvalidateAllocation(c->vma, g_cap_alloc, 0, VK_WHOLE_SIZE);
    int w = (int)g_ps.sc_ext.width, h = (int)g_ps.sc_ext.height;
    g_cap_w = w;
    g_cap_h = h;
    // Also set after a lone screenshot, so vk_present_captured can succeed while captures are off.
    g_cap_valid = 1;
    if (!plan.path[0])
        return;
    size_t n = (size_t)w * (size_t)h;
    uint8_t* px = (uint8_t*)malloc(n * 4);
    if (!px)
        return;
    VkFormat f = g_ps.sc_fmt;
    if (g_ps.sc_hdr) {
        // The converter is a weak symbol, null when HDR output isn't linked in; the shot is then
        // all zero bytes.
        if (gfx_hdr_to_srgb8)
            gfx_hdr_to_srgb8(g_cap_ptr, px, n, f == VK_FORMAT_A2R10G10B10_UNORM_PACK32);
        else
            memset(px, 0, n * 4);
    } else {
        // Turns BGRA into the RGBA that the PNG writer takes: bytes 10, 20, 30 become 30, 20, 10.
        // Alpha is forced to 255 so the shot is opaque.
        int swap = f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB;
        for (size_t i = 0; i < n; i++) {
            const uint8_t* s = g_cap_ptr + 4 * i;
            uint8_t* d = px + 4 * i;
            d[0] = swap ? s[2] : s[0];
            d[1] = s[1];
            d[2] = swap ? s[0] : s[2];
            d[3] = 255;
        }
    }
    write_shot(plan.path, px, w, h);
    if (g_ps.sc_hdr) {
        // Keeps the swapchain's unconverted bytes beside the PNG, under the same path with .raw
        // added.
        const char* raw = cfg_get("QELT_SCREEN_RAW");
        if (raw && raw[0] == '1') {
            char rp[600];
            snprintf(rp, sizeof rp, "%s.raw", plan.path);
            if (!plat_file_write_atomic(rp, g_cap_ptr, n * 4))
                rt_log("gfx: swapchain shot %s could not be written", rp);
        }
    }
    rt_log("gfx: swapchain shot %s (%dx%d)", plan.path, w, h);
    free(px);
}

void shot_capture_drop(void)
{
    free_buffer(&g_cap_buf, &g_cap_alloc, &g_cap_ptr);
    g_cap_size = 0;
    g_cap_valid = 0;
}

// The ring's length and tag array survive, so thumbnails resume when a later shot_prepare makes
// the buffers again. The tags are zeroed because the pixels they name are gone.
void shot_release(void)
{
    shot_capture_drop();
    free_thumb_image();
    free_buffer(&g_th_buf, &g_th_alloc, &g_th_ptr);
    if (g_th_tag)
        memset(g_th_tag, 0, sizeof(uint64_t) * (size_t)g_th_n);
    memset(g_th_pending, 0, sizeof g_th_pending);
}

// ---- entry points ---------------------------------------------------------------------
void vk_present_capture(int on)
{
    plat_rmutex_lock(&g_pl);
    g_capture = on;
    if (!on)
        g_cap_valid = 0;
    plat_rmutex_unlock(&g_pl);
}

// Gives out the mapped buffer itself, not a copy. The outputs are left untouched when it returns
// 0.
int vk_present_captured(const uint8_t** px, int* w, int* h, VkFormat* fmt)
{
    plat_rmutex_lock(&g_pl);
    int ok = g_cap_valid;
    if (ok) {
        *px = g_cap_ptr;
        *w = g_cap_w;
        *h = g_cap_h;
        *fmt = g_ps.sc_fmt;
    }
    plat_rmutex_unlock(&g_pl);
    return ok;
}

// A newer path replaces one still waiting. Null stores an empty path, which cancels a waiting
// shot.
void vk_present_screen_shot(const char* path)
{
    plat_rmutex_lock(&g_pl);
    snprintf(g_screen_path, sizeof g_screen_path, "%s", path ? path : "");
    g_screen_on.store(1);
    plat_rmutex_unlock(&g_pl);
}

// The first positive n whose tag array can be allocated fixes the ring's length; later calls
// change nothing. The pixel buffer is made by the first present that carries a frame number.
void vk_thumbs_enable(int n)
{
    plat_rmutex_lock(&g_pl);
    if (n > 0 && !g_th_n) {
        g_th_tag = (uint64_t*)calloc((size_t)n, sizeof(uint64_t));
        if (g_th_tag)
            g_th_n = n;
    }
    plat_rmutex_unlock(&g_pl);
}

void vk_thumbs_frame(uint64_t frame)
{
    plat_rmutex_lock(&g_pl);
    g_th_frame = frame;
    plat_rmutex_unlock(&g_pl);
}

// Returns 0 for a frame not yet published or already overwritten: with a ring of 300, frame 605 is
// lost once 905 takes entry 5. On success rgba holds TH_BYTES.
int vk_thumbs_read(uint64_t frame, uint8_t* rgba)
{
    plat_rmutex_lock(&g_pl);
    if (!frame || !g_th_n || !g_th_ptr || g_th_failed) {
        plat_rmutex_unlock(&g_pl);
        return 0;
    }
    uint64_t entry = frame % (uint64_t)g_th_n;
    if (g_th_tag[entry] != frame) {
        plat_rmutex_unlock(&g_pl);
        return 0;
    }
    vmaInvalidateAllocation(vk_ctx()->vma, g_th_alloc, entry * TH_BYTES, TH_BYTES);
    memcpy(rgba, g_th_ptr + entry * TH_BYTES, TH_BYTES);
    // Read under the lock because a new swapchain may change them; the conversion below then runs
    // on the caller's copy without holding up presents.
    VkFormat f = g_th_fmt;
    int hdr = g_ps.sc_hdr;
    plat_rmutex_unlock(&g_pl);
    if (f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB) {
        for (uint64_t i = 0; i < (uint64_t)TH_W * TH_H; i++) {
            uint8_t t = rgba[4 * i];
            rgba[4 * i] = rgba[4 * i + 2];
            rgba[4 * i + 2] = t;
        }
    } else if (hdr && gfx_hdr_to_srgb8) {
        for (uint64_t i = 0; i < (uint64_t)TH_W * TH_H; i++) {
            // The converter takes 10-bit channels, so each 8-bit value is widened first (255
            // becomes 1023, 128 becomes 513) and packed with red in the lowest bits. Its last
            // argument is 0 because this isn't the A2R10G10B10 order.
            uint32_t r = rgba[4 * i] * 1023u / 255u, g = rgba[4 * i + 1] * 1023u / 255u,
                     b = rgba[4 * i + 2] * 1023u / 255u;
            uint32_t v = r | g << 10 | b << 20;
            memcpy(rgba + 4 * i, &v, 4);
        }
        gfx_hdr_to_srgb8(rgba, rgba, (size_t)TH_W * TH_H, 0);
    }
    return 1;
}

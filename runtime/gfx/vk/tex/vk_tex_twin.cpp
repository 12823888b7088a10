// Depth twins: Vulkan compares only against depth formats, while the game
// samples some single-channel float colour textures with compare samplers.
// Such a texture gets a D32_SFLOAT image of the same shape, filled by every
// upload with its texels clamped to [0, 1], bound in its place. A texture the
// GPU writes keeps no current twin and is bound as colour.
#include <math.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

namespace {

std::atomic<int> supported{0};   // 0 unknown, 1 yes, 2 no
std::atomic<int> lim_fmt{0}, lim_gpu{0}, lim_make{0}, lim_clamp{0};

}  // namespace

// All three features are needed at once: sampling, the depth compare itself, and being a copy
// target, since the twin is filled by buffer copies.
int tex_twin_features_ok(VkFormatFeatureFlags2 f)
{
    const VkFormatFeatureFlags2 need = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT |
                                       VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_DEPTH_COMPARISON_BIT;
    return (f & need) == need;
}

// Asks the device once and keeps the answer. Without a Vulkan context it returns 0 but stores
// nothing, so a later call asks again.
int twin_supported(void)
{
    int s = supported.load();
    if (s)
        return s == 1;
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    // Chained behind the older structure because the depth comparison bit exists only in the
    // 64-bit feature flags.
    VkFormatProperties3 p3{};
    p3.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3;
    VkFormatProperties2 p{};
    p.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2;
    p.pNext = &p3;
    vkGetPhysicalDeviceFormatProperties2(c->phys, VK_FORMAT_D32_SFLOAT, &p);
    int ok = tex_twin_features_ok(p3.optimalTilingFeatures);
    int expect = 0;
    // Threads may query at the same time and get the same answer; only the one whose exchange
    // succeeds logs.
    if (supported.compare_exchange_strong(expect, ok ? 1 : 2) && !ok)
        rt_log("vk: D32_SFLOAT lacks sampling with a compare: colour textures in shadow slots stay colour");
    return ok;
}

// Clamps in place and returns how many values changed, which the caller uses for its log.
uint64_t tex_twin_clamp(float* v, uint64_t n)
{
    uint64_t changed = 0;
    for (uint64_t i = 0; i < n; i++) {
        float x = v[i];
        if (x > 1.0f) {
            v[i] = 1.0f;
            // Written as a negation because every comparison with NaN is false, so NaN lands here
            // and becomes 0.
            changed++;
        } else if (!(x >= 0.0f)) {   // below 0 or NaN
            v[i] = 0.0f;
            changed++;
        }
    }
    return changed;
}

// Returns the twin to bind instead of img, making it on first use, or null if the colour image has
// to stay bound. The caller holds the texture lock.
const VkTexImage* vk_texture_depth_twin_locked(const VkTexImage* img)
{
    if (!img)
        return nullptr;
    Tex* e = (Tex*)img;   // the public view is the record's first member
    if (img->format != VK_FORMAT_R32_SFLOAT || img->type != VK_IMAGE_TYPE_2D || img->samples > 1) {
        log_limited(&lim_fmt, "texture %#llx (VkFormat %d) sampled with a depth compare: no depth twin for that format",
                    (unsigned long long)img->addr, (int)img->format);
        return nullptr;
    }
    // A twin is filled from uploads of the storage, so it needs a mirrored texture with storage.
    // Any noted write fence rules it out for good, as that fence is never lowered by a binding.
    // This stands before the lookup below, so an existing twin is not handed out after a GPU
    // write.
    if (img->gpu_owned || e->wr_fence.load() || !img->mirrored || !e->t.L.size) {
        log_limited(&lim_gpu, "texture %#llx (R32_SFLOAT %ux%u) sampled with a depth compare is written by the GPU: "
                    "bound as colour (a twin would be stale)",
                    (unsigned long long)img->addr, img->width, img->height);
        return nullptr;
    }
    if (e->dtwin.image)
        return &e->dtwin;
    if (!twin_supported())
        return nullptr;
    VkCtx* c = vk_ctx();
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_D32_SFLOAT;
    // Same extent, levels and layers as the colour image, so the copy regions of a colour upload
    // fit the twin with only their aspect changed.
    ci.extent = {img->width, img->height, 1};
    ci.mipLevels = img->levels;
    ci.arrayLayers = img->layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Vulkan allows cube views only of images created with this flag.
    if (img->view_type == VK_IMAGE_VIEW_TYPE_CUBE || img->view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)
        ci.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    VmaAllocationCreateInfo ac{};
    ac.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkImage twin = VK_NULL_HANDLE;
    VmaAllocation alloc = nullptr;
    if (vmaCreateImage(c->vma, &ci, &ac, &twin, &alloc, nullptr) != VK_SUCCESS) {
        log_limited(&lim_make, "texture %#llx: depth twin (%ux%u, %u levels, %u layers) could not be created",
                    (unsigned long long)img->addr, img->width, img->height, img->levels, img->layers);
        return nullptr;
    }

    VkImageMemoryBarrier2 ib{};
    ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    ib.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    // The new image has no content to keep, so its old layout may be discarded. All levels and
    // layers go to GENERAL, the layout tex_twin_copy names, and this is recorded before the upload
    // that fills them.
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = twin;
    ib.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    ib.subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
    ib.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    VkCommandBuffer cb = vk_upload_begin();
    rc_vkCmdPipelineBarrier2(cb, &dep);
    vk_upload_end();

    // Starts from the colour image's description to keep address and shape, then replaces or
    // clears what must not carry over to the depth image.
    VkTexImage d = e->pub;
    d.image = twin;
    d.format = VK_FORMAT_D32_SFLOAT;
    d.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    d.usage = ci.usage;
    d.alpha_one = 0;
    memset(d.chan, 0, sizeof d.chan);
    d.block_views = 0;
    d.block_ca_skipped = 0;
    d.fb_usage = 0;
    d.listed = 0;
    d.twin = VK_FORMAT_UNDEFINED;
    d.fb_learned = 0;
    e->dtwin = d;
    e->dtwin_alloc = alloc;
    rt_log("vk: texture %#llx (R32_SFLOAT %ux%u, %u layers) is sampled with a depth compare: a D32_SFLOAT twin is "
           "bound in its place",
           (unsigned long long)img->addr, img->width, img->height, img->layers);
    // The twin has no texels yet. It is stored in the record first, because tex_twin_copy skips a
    // record without a twin image.
    upload_again(e);
    return &e->dtwin;
}

// Repeats an upload of e into its twin, given the colour upload's staging bytes and regions;
// without a twin it does nothing. It records no barriers of its own.
void tex_twin_copy(Tex* e, VkCommandBuffer cb, const uint8_t* stg, VkDeviceSize total, const VkBufferImageCopy* rg,
                   uint32_t n)
{
    if (!e->dtwin.image || !total || !n)
        return;
    VkBuffer buf = VK_NULL_HANDLE;
    float* map = (float*)vk_staging(total, &buf, nullptr);
    // Clamped in a separate staging buffer, so the colour image still gets the unclamped values.
    // R32 and D32 float texels both take 4 bytes, so the buffer offsets in rg stay valid.
    memcpy(map, stg, total);
    uint64_t changed = tex_twin_clamp(map, total / 4);
    if (changed)
        log_limited(&lim_clamp, "texture %#llx: %llu texels outside [0, 1] clamped in its depth twin (a compare "
                    "against them may differ from the console's)",
                    (unsigned long long)e->key.addr, (unsigned long long)changed);
    VkBufferImageCopy r[64];
    for (uint32_t i = 0; i < n;) {
        // Regions go out in groups that fit the array on the stack: 150 become 64, 64 and 22.
        uint32_t k = n - i < 64 ? n - i : 64;
        for (uint32_t j = 0; j < k; j++) {
            r[j] = rg[i + j];
            r[j].imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        }
        rc_vkCmdCopyBufferToImage(cb, buf, e->dtwin.image, VK_IMAGE_LAYOUT_GENERAL, k, r);
        i += k;
    }
}

void tex_twin_destroy(Tex* e)
{
    if (!e->dtwin.image)
        return;
    // The executor is told while the handle is still valid. The image then goes to vk_defer_image
    // rather than being destroyed at once, as recorded commands may still use it.
    vk_tex_hooks().exec.image_gone(e->dtwin.image);
    vk_defer_image(e->dtwin.image, e->dtwin_alloc);
    // With the handle cleared, a second call does nothing and a later depth compare can make a new
    // twin.
    memset(&e->dtwin, 0, sizeof e->dtwin);
    e->dtwin_alloc = nullptr;
}

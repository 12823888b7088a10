// Hardware optical flow over VK_NV_optical_flow: the session and its images
// for one picture size, the luminance conversion recorded on the graphics
// queue, a four-slot command ring on the optical-flow queue signalling one
// timeline semaphore, and the hand-over of the packed vectors.
#include <stdint.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_knobs.h"
#include "gfx/vk/device/vk_hooks.h"
#include "of_luma_comp.h"

namespace {

// Ring length: up to four flow command buffers, each with its own fence, can exist before a slot
// is reused. cb and fence in OfState are sized by it, and vk_of_prepare takes slot_next modulo
// this number.
constexpr int kSlots = 4;
// Five seconds in nanoseconds, the limit for each fence wait in vk_of_prepare. A wait that runs
// out makes that call return 0 and leaves the module on.
constexpr uint64_t kFenceWaitNs = 5000000000ull;
constexpr VkFormat kLuma = VK_FORMAT_R8_UNORM;
// Two signed 16-bit fixed-point numbers with 5 fractional bits, so one step is 1/32 and a stored
// 48 reads as 1.5. A texel takes 4 bytes, which the vector buffer's size relies on.
constexpr VkFormat kFlow = VK_FORMAT_R16G16_SFIXED5_NV;

// An image with its VMA allocation and one view. All zero means empty; an image without a view can
// occur after a failed image_make, and image_drop copes with it.
struct OfImage {
    VkImage image;
    VmaAllocation alloc;
    VkImageView view;
};

// The whole state of the module, valid when all zero. The handles from sampler to timeline live
// from set_up to destroy_all; session, luma, flow and vectors live for one picture size and go in
// session_drop.
struct OfState {
    VkDevice device;
    VkPhysicalDevice phys;
    VmaAllocator vma;
    VkQueue queue;
    uint32_t of_family, gfx_family;
    PFN_vkGetPhysicalDeviceOpticalFlowImageFormatsNV get_formats;
    PFN_vkCreateOpticalFlowSessionNV create_session;
    PFN_vkDestroyOpticalFlowSessionNV destroy_session_fn;
    PFN_vkBindOpticalFlowSessionImageNV bind_image;
    PFN_vkCmdOpticalFlowExecuteNV execute;
    PFN_vkCmdPushDescriptorSetKHR push;
    uint32_t min_width, min_height, max_width, max_height;
    // output_grids is the device's mask of grid sizes, and grid_bit is the one bit chosen from it,
    // matching the pixel count in grid.
    VkOpticalFlowGridSizeFlagsNV output_grids, grid_bit;
    VkSampler sampler;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout pipeline_layout;
    VkPipeline luma_pipeline;
    VkCommandPool pool;
    VkCommandBuffer cb[kSlots];
    VkFence fence[kSlots];
    VkSemaphore timeline;
    // The last timeline value whose submission succeeded, not the next free one; vk_of_submit
    // signals this plus one.
    uint64_t next_value;
    VkOpticalFlowSessionNV session;
    // luma[0] holds the previous picture and luma[1] the current one. The pair is shared by all
    // ring slots, so it must not be rewritten while a flow still reads it.
    OfImage luma[2];
    OfImage flow;
    VkBuffer vectors;
    VmaAllocation vectors_alloc;
    uint32_t width, height, wblocks, hblocks, grid;
    // Flags, not VkImageLayout values: 0 means the image is still UNDEFINED. After that luma rests
    // in GENERAL and flow in TRANSFER_SRC_OPTIMAL, the old layouts the next barriers name.
    int luma_layout, flow_layout;
    unsigned slot_next;
    // pending is 1 between a successful vk_of_prepare and its vk_of_submit. It allows one recorded
    // flow at a time, and pending_slot says which command buffer to submit.
    int pending, pending_slot, pending_reset;
    int submitted, last_slot;   // a submission went out; the ring slot of the latest
    int ok, failed;
    uint32_t refused_w, refused_h;   // the last size refused, logged once
};

// The single instance, with no lock of its own; vk_queue_lock is held around queue work and does
// not cover these fields.
OfState O;

// A Vulkan structure of type s in front of next, every other member zero.
template <class T>
T mk(VkStructureType s, const void* next = nullptr)
{
    T t{};
    t.sType = s;
    // The cast follows the member's own type, because pNext is const void* in input structures and
    // plain void* in those the driver fills, such as VkFormatProperties2.
    t.pNext = (decltype(t.pNext))next;
    return t;
}

void note_destroyed(uint64_t h) { vk_hook(vk_device_hooks.destroy_note, h); }

// Rounds up, so a partly covered block counts: 1918 by 4 gives 480, the same as 1920. b must not
// be 0, and a + b - 1 must fit in 32 bits.
uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Frees whatever part of the image exists and leaves it empty, so a second call does nothing. The
// GPU must be finished with it.
void image_drop(OfImage& i)
{
    if (i.view) {
        // The hook gets the handle while it is still valid; once the view is destroyed, the driver
        // may give the same value to a new object.
        note_destroyed((uint64_t)i.view);
        vkDestroyImageView(O.device, i.view, nullptr);
    }
    if (i.image)
        vmaDestroyImage(O.vma, i.image, i.alloc);
    i = OfImage{};
}

// The session, its images and the vector buffer (device idle or never used).
void session_drop(void)
{
    // The session goes before the images that are bound to it.
    if (O.session && O.destroy_session_fn)
        O.destroy_session_fn(O.device, O.session, nullptr);
    O.session = VK_NULL_HANDLE;
    image_drop(O.luma[0]);
    image_drop(O.luma[1]);
    image_drop(O.flow);
    if (O.vectors)
        vmaDestroyBuffer(O.vma, O.vectors, O.vectors_alloc);
    O.vectors = VK_NULL_HANDLE;
    O.vectors_alloc = nullptr;
    // With width and height at 0 no real size can match, so session_for has to build everything
    // again.
    O.width = O.height = O.wblocks = O.hblocks = 0;
    // New images start in UNDEFINED, so the flags must fall back with them; otherwise the next
    // barrier would name a layout the new image never had.
    O.luma_layout = O.flow_layout = 0;
}

void wait_idle(void)
{
    // vkDeviceWaitIdle requires that no other thread uses any queue of the device meanwhile, hence
    // the lock around it.
    vk_queue_lock();
    vkDeviceWaitIdle(O.device);
    vk_queue_unlock();
}

// Everything but the record's place; the device is idle.
void destroy_all(void)
{
    // Each handle below is tested first, since set_up may have stopped halfway. The handles are
    // not cleared here; both callers overwrite O straight afterwards.
    session_drop();
    for (int i = 0; i < kSlots; i++)
        if (O.fence[i])
            vkDestroyFence(O.device, O.fence[i], nullptr);
    // Destroying the pool also frees the command buffers in cb.
    if (O.pool)
        vkDestroyCommandPool(O.device, O.pool, nullptr);
    if (O.timeline)
        vkDestroySemaphore(O.device, O.timeline, nullptr);
    if (O.luma_pipeline)
        vkDestroyPipeline(O.device, O.luma_pipeline, nullptr);
    if (O.pipeline_layout)
        vkDestroyPipelineLayout(O.device, O.pipeline_layout, nullptr);
    if (O.set_layout)
        vkDestroyDescriptorSetLayout(O.device, O.set_layout, nullptr);
    if (O.sampler)
        vkDestroySampler(O.device, O.sampler, nullptr);
}

// Fences start signalled so that the first wait on a slot that was never submitted returns at once
// instead of running into the timeout. Returns a null handle on failure.
VkFence signalled_fence(void)
{
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
    VkFence f = VK_NULL_HANDLE;
    return vkCreateFence(O.device, &fi, nullptr, &f) == VK_SUCCESS ? f : VK_NULL_HANDLE;
}

// Tells whether the driver lists the format for this optical-flow usage. It looks at the first 16
// entries, so VK_INCOMPLETE is accepted, and a format listed after them counts as missing.
bool listed(VkOpticalFlowUsageFlagsNV usage, VkFormat want)
{
    VkOpticalFlowImageFormatInfoNV info{VK_STRUCTURE_TYPE_OPTICAL_FLOW_IMAGE_FORMAT_INFO_NV, nullptr, usage};
    VkOpticalFlowImageFormatPropertiesNV props[16];
    for (auto& p : props)
        p = {VK_STRUCTURE_TYPE_OPTICAL_FLOW_IMAGE_FORMAT_PROPERTIES_NV, nullptr, VK_FORMAT_UNDEFINED};
    uint32_t n = 16;
    VkResult r = O.get_formats(O.phys, &info, &n, props);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE)
        return false;
    for (uint32_t i = 0; i < n && i < 16; i++)
        if (props[i].format == want)
            return true;
    return false;
}

// The query goes through VkFormatProperties3 because the optical-flow feature bits lie above bit
// 31 and do not fit the older 32-bit flags. If the driver leaves the chained structure alone, the
// result is 0 and the checks in set_up fail.
VkFormatFeatureFlags2 optimal_features(VkFormat f)
{
    VkFormatProperties3 p3 = mk<VkFormatProperties3>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
    VkFormatProperties2 p2 = mk<VkFormatProperties2>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2, &p3);
    vkGetPhysicalDeviceFormatProperties2(O.phys, f, &p2);
    return p3.optimalTilingFeatures;
}

// Creates what does not depend on the picture size. It returns at the first failure and leaves the
// earlier objects in O, for vk_of_init to free through destroy_all.
bool make_objects(void)
{
    VkSamplerCreateInfo si = mk<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    // Nearest filtering hands the shader unblended source texels.
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(O.device, &si, nullptr, &O.sampler) != VK_SUCCESS)
        return false;
    VkDescriptorSetLayoutBinding b[4]{};
    for (uint32_t i = 0; i < 4; i++) {
        b[i].binding = i;
        // Bindings 0 and 1 are the previous and current picture, sampled; 2 and 3 are the two
        // luminance images, written as storage. record_luma fills its descriptor writes in this
        // same order.
        b[i].descriptorType =
            i < 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo di = mk<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    // Push descriptors are recorded into the command buffer itself, so there is no descriptor pool
    // and no set that could be changed while the GPU still uses it.
    di.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    di.bindingCount = 4;
    di.pBindings = b;
    if (vkCreateDescriptorSetLayout(O.device, &di, nullptr, &O.set_layout) != VK_SUCCESS)
        return false;
    VkPipelineLayoutCreateInfo li = mk<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    li.setLayoutCount = 1;
    li.pSetLayouts = &O.set_layout;
    if (vkCreatePipelineLayout(O.device, &li, nullptr, &O.pipeline_layout) != VK_SUCCESS)
        return false;
    O.luma_pipeline = vk_compute_pipeline(O.device, O.pipeline_layout, of_luma_comp, sizeof of_luma_comp);
    if (!O.luma_pipeline)
        return false;
    VkCommandPoolCreateInfo pi = mk<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Needed for vkResetCommandBuffer on a single slot; without it the pool could only be reset as
    // a whole, together with slots still in flight.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = O.of_family;
    if (vkCreateCommandPool(O.device, &pi, nullptr, &O.pool) != VK_SUCCESS)
        return false;
    VkCommandBufferAllocateInfo ca = mk<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ca.commandPool = O.pool;
    ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ca.commandBufferCount = kSlots;
    if (vkAllocateCommandBuffers(O.device, &ca, O.cb) != VK_SUCCESS)
        return false;
    for (int i = 0; i < kSlots; i++)
        if (!(O.fence[i] = signalled_fence()))
            return false;
    VkSemaphoreTypeCreateInfo ti = mk<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    // The counter starts at 0 like next_value, so the first submission signals 1 and a value of 0
    // counts as already reached.
    ti.initialValue = 0;
    VkSemaphoreCreateInfo sem = mk<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti);
    return vkCreateSemaphore(O.device, &sem, nullptr, &O.timeline) == VK_SUCCESS;
}

// Set-up on the context's device; false (logged) when the flow stays off.
bool set_up(VkCtx* c, VkQueue queue, uint32_t family)
{
    // Leaving here keeps O.device null, which tells vk_of_init that there is nothing to wait for
    // or destroy.
    if (!c || !c->device || !c->phys || !c->vma || !queue)
        return false;
    O.device = c->device;
    O.phys = c->phys;
    O.vma = c->vma;
    O.queue = queue;
    O.of_family = family;
    O.gfx_family = c->gfx_family;
    // This one takes a physical device, so it is an instance-level function and cannot come from
    // vkGetDeviceProcAddr like the ones below.
    O.get_formats = (PFN_vkGetPhysicalDeviceOpticalFlowImageFormatsNV)vkGetInstanceProcAddr(
        c->instance, "vkGetPhysicalDeviceOpticalFlowImageFormatsNV");
    PFN_vkGetDeviceProcAddr gpa = vk_of_gpa_seam ? vk_of_gpa_seam : vkGetDeviceProcAddr;
    O.create_session = (PFN_vkCreateOpticalFlowSessionNV)gpa(O.device, "vkCreateOpticalFlowSessionNV");
    O.destroy_session_fn = (PFN_vkDestroyOpticalFlowSessionNV)gpa(O.device, "vkDestroyOpticalFlowSessionNV");
    O.bind_image = (PFN_vkBindOpticalFlowSessionImageNV)gpa(O.device, "vkBindOpticalFlowSessionImageNV");
    O.execute = (PFN_vkCmdOpticalFlowExecuteNV)gpa(O.device, "vkCmdOpticalFlowExecuteNV");
    O.push = (PFN_vkCmdPushDescriptorSetKHR)gpa(O.device, "vkCmdPushDescriptorSetKHR");
    if (!O.get_formats || !O.create_session || !O.destroy_session_fn || !O.bind_image || !O.execute || !O.push) {
        rt_log("vk: hardware optical flow off: VK_NV_optical_flow entry points are incomplete");
        return false;
    }

    // The count goes in as 32 and comes back as the number written. A family index at or above it
    // is refused before q is indexed.
    VkQueueFamilyProperties q[32];
    uint32_t nq = 32;
    vkGetPhysicalDeviceQueueFamilyProperties(O.phys, &nq, q);
    // Transfer support is needed because record_flow copies the vectors to the buffer on this same
    // queue.
    VkQueueFlags need = VK_QUEUE_OPTICAL_FLOW_BIT_NV | VK_QUEUE_TRANSFER_BIT;
    // A graphics or compute family takes transfers without saying so.
    if (family < nq && (q[family].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)))
        need &= ~(VkQueueFlags)VK_QUEUE_TRANSFER_BIT;
    if (family >= nq || !q[family].queueCount || (q[family].queueFlags & need) != need) {
        rt_log("vk: hardware optical flow off: family %u lacks optical-flow or transfer support", family);
        return false;
    }

    VkPhysicalDeviceOpticalFlowPropertiesNV op = mk<VkPhysicalDeviceOpticalFlowPropertiesNV>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_OPTICAL_FLOW_PROPERTIES_NV);
    VkPhysicalDeviceProperties2 p2 = mk<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &op);
    vkGetPhysicalDeviceProperties2(O.phys, &p2);
    O.min_width = op.minWidth;
    O.min_height = op.minHeight;
    O.max_width = op.maxWidth;
    O.max_height = op.maxHeight;
    O.output_grids = op.supportedOutputGridSizes;

    if (!listed(VK_OPTICAL_FLOW_USAGE_INPUT_BIT_NV, kLuma) || !listed(VK_OPTICAL_FLOW_USAGE_OUTPUT_BIT_NV, kFlow)) {
        rt_log("vk: hardware optical flow off: required R8 input or SFIXED5 output format is unsupported");
        return false;
    }
    VkFormatFeatureFlags2 lf = optimal_features(kLuma);
    // Storage for the compute shader that writes the luminance, optical-flow image for the session
    // that reads it.
    VkFormatFeatureFlags2 lneed = VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_2_OPTICAL_FLOW_IMAGE_BIT_NV;
    if ((lf & lneed) != lneed) {
        rt_log("vk: hardware optical flow off: R8_UNORM cannot be a compute-written optical-flow input");
        return false;
    }
    VkFormatFeatureFlags2 ff = optimal_features(kFlow);
    // Transfer source is for the copy into the vector buffer. Storage support is merely logged
    // below, not required.
    VkFormatFeatureFlags2 fneed = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT |
                                  VK_FORMAT_FEATURE_2_OPTICAL_FLOW_VECTOR_BIT_NV;
    if ((ff & fneed) != fneed) {
        rt_log("vk: hardware optical flow off: SFIXED5 cannot be copied from optical-flow output to storage");
        return false;
    }
    rt_log("vk: hardware optical-flow output view support: sampled %d storage %d",
           (ff & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT) ? 1 : 0, (ff & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT) ? 1 : 0);

    struct {
        uint32_t g;
        VkOpticalFlowGridSizeFlagsNV bit;
    } const grids[3] = {{4, VK_OPTICAL_FLOW_GRID_SIZE_4X4_BIT_NV},
                        {2, VK_OPTICAL_FLOW_GRID_SIZE_2X2_BIT_NV},
                        {1, VK_OPTICAL_FLOW_GRID_SIZE_1X1_BIT_NV}};
    // A knob of 0 means the 4x4 grid. The first loop takes the wanted size if the device has it;
    // the second falls back in the order 4, 2, 1. With a knob of 2 on a device offering 4 and 1,
    // the first loop finds nothing and the second settles on 4.
    int want = vk_of_grid_knob();
    if (!want)
        want = 4;
    for (const auto& g : grids)
        if ((int)g.g == want && (O.output_grids & g.bit)) {
            O.grid = g.g;
            O.grid_bit = g.bit;
        }
    // The test of O.grid stops the fallback after its first hit. It relies on grid being 0 when
    // set_up begins, which the zeroed O provides.
    for (const auto& g : grids)
        if (!O.grid && (O.output_grids & g.bit)) {
            O.grid = g.g;
            O.grid_bit = g.bit;
        }
    if (!O.grid) {
        rt_log("vk: hardware optical flow off: no 4x4, 2x2 or 1x1 output grid");
        return false;
    }
    if (!make_objects()) {
        rt_log("vk: hardware optical flow off: module objects could not be created");
        return false;
    }
    rt_log("vk: hardware optical flow ready: queue family %u, %ux%u grid, packed SFIXED5 vectors", O.of_family,
           O.grid, O.grid);
    return true;
}

// The sharing of an object both families use.
void share(VkSharingMode* mode, uint32_t* count, const uint32_t** families, const uint32_t* two)
{
    // With one family for both queues the fields keep their zero values, which mean exclusive use.
    // Concurrent sharing spares the ownership transfers between the two queues. The array behind
    // two must outlive the create call, as its pointer is stored.
    if (O.of_family != O.gfx_family) {
        *mode = VK_SHARING_MODE_CONCURRENT;
        *count = 2;
        *families = two;
    }
}

// Asks whether an optimal-tiling 2D image with this usage can exist at this size. The optical-flow
// usage is chained in just as image_make chains it, so the answer applies to the image created
// later.
bool image_allowed(VkFormat f, uint32_t w, uint32_t h, VkImageUsageFlags usage, VkOpticalFlowUsageFlagsNV of)
{
    VkOpticalFlowImageFormatInfoNV oi{VK_STRUCTURE_TYPE_OPTICAL_FLOW_IMAGE_FORMAT_INFO_NV, nullptr, of};
    VkPhysicalDeviceImageFormatInfo2 fi = mk<VkPhysicalDeviceImageFormatInfo2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2, &oi);
    fi.format = f;
    fi.type = VK_IMAGE_TYPE_2D;
    fi.tiling = VK_IMAGE_TILING_OPTIMAL;
    fi.usage = usage;
    VkImageFormatProperties2 p = mk<VkImageFormatProperties2>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2);
    if (vkGetPhysicalDeviceImageFormatProperties2(O.phys, &fi, &p) != VK_SUCCESS)
        return false;
    return p.imageFormatProperties.maxExtent.width >= w && p.imageFormatProperties.maxExtent.height >= h;
}

// Creates the image in device memory and a view of it. If the view fails, image and allocation
// stay in i, and the caller must drop them; session_for does so through session_drop.
bool image_make(OfImage& i, VkFormat f, uint32_t w, uint32_t h, VkImageUsageFlags usage,
                VkOpticalFlowUsageFlagsNV of)
{
    const uint32_t two[2] = {O.gfx_family, O.of_family};
    VkOpticalFlowImageFormatInfoNV oi{VK_STRUCTURE_TYPE_OPTICAL_FLOW_IMAGE_FORMAT_INFO_NV, nullptr, of};
    VkImageCreateInfo ii = mk<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &oi);
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = f;
    ii.extent = {w, h, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    share(&ii.sharingMode, &ii.queueFamilyIndexCount, &ii.pQueueFamilyIndices, two);
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(O.vma, &ii, &ai, &i.image, &i.alloc, nullptr) != VK_SUCCESS) {
        // Clears the record so that a later image_drop does not touch handles from the failed
        // call.
        i = OfImage{};
        return false;
    }
    VkImageViewCreateInfo vi = mk<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = i.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = f;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return vkCreateImageView(O.device, &vi, nullptr, &i.view) == VK_SUCCESS;
}

// The session, images and buffer for width x height; false (logged, nothing
// left) when the size cannot be served.
bool session_for(uint32_t width, uint32_t height)
{
    // The usual path: the same size as last time keeps the session and its temporal state.
    if (O.session && O.width == width && O.height == height)
        return true;
    // The old size's objects may still be in use on either queue, so the device is drained first.
    // This comes before the range check, so a refused size also ends the previous session, and a
    // VkOfResult given out earlier no longer names a live buffer.
    if (O.session || O.vectors || O.luma[0].image) {
        wait_idle();
        session_drop();
    }
    if (width < O.min_width || height < O.min_height || width > O.max_width || height > O.max_height) {
        // The same refused size in a row is logged once; another refused size replaces it and is
        // logged in turn.
        if (O.refused_w == width && O.refused_h == height)
            return false;
        O.refused_w = width;
        O.refused_h = height;
        rt_log("vk: hardware optical flow off for %ux%u: supported size is %ux%u to %ux%u", width, height,
               O.min_width, O.min_height, O.max_width, O.max_height);
        return false;
    }
    // One vector per grid cell, with edge cells rounded up: 1920x1080 on a 4-pixel grid gives
    // 480x270 blocks.
    uint32_t wb = div_up(width, O.grid), hb = div_up(height, O.grid);
    const VkImageUsageFlags luse = VK_IMAGE_USAGE_STORAGE_BIT;
    const VkImageUsageFlags fuse = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (!image_allowed(kLuma, width, height, luse, VK_OPTICAL_FLOW_USAGE_INPUT_BIT_NV) ||
        !image_allowed(kFlow, wb, hb, fuse, VK_OPTICAL_FLOW_USAGE_OUTPUT_BIT_NV)) {
        rt_log("vk: hardware optical flow off for %ux%u: optical-flow image usage is unsupported", width, height);
        return false;
    }
    // Four bytes for each R16G16 vector, computed in 64 bits: 480 x 270 blocks take 518400 bytes.
    uint64_t bytes = 4ull * wb * hb;
    // Dividing back catches a product that wrapped around. The && chain stops at the first
    // failure, and whatever was made by then is freed by session_drop below.
    bool made = bytes / 4 / wb == hb && image_make(O.luma[0], kLuma, width, height, luse,
                                                   VK_OPTICAL_FLOW_USAGE_INPUT_BIT_NV) &&
                image_make(O.luma[1], kLuma, width, height, luse, VK_OPTICAL_FLOW_USAGE_INPUT_BIT_NV) &&
                image_make(O.flow, kFlow, wb, hb, fuse, VK_OPTICAL_FLOW_USAGE_OUTPUT_BIT_NV);
    if (made) {
        const uint32_t two[2] = {O.gfx_family, O.of_family};
        VkBufferCreateInfo bi = mk<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bi.size = bytes;
        bi.usage =
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        share(&bi.sharingMode, &bi.queueFamilyIndexCount, &bi.pQueueFamilyIndices, two);
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        made = vmaCreateBuffer(O.vma, &bi, &ai, &O.vectors, &O.vectors_alloc, nullptr) == VK_SUCCESS;
        if (!made)
            O.vectors = VK_NULL_HANDLE;
    }
    if (!made) {
        rt_log("vk: hardware optical flow off for %ux%u: no memory for its images or vector buffer", width, height);
        session_drop();
        return false;
    }
    VkOpticalFlowSessionCreateInfoNV si = mk<VkOpticalFlowSessionCreateInfoNV>(VK_STRUCTURE_TYPE_OPTICAL_FLOW_SESSION_CREATE_INFO_NV);
    si.width = width;
    si.height = height;
    si.imageFormat = kLuma;
    si.flowVectorFormat = kFlow;
    // An undefined cost format and a hint grid of 0 mean that neither a cost output nor a hint
    // input is bound, so the session needs just the three bindings below.
    si.costFormat = VK_FORMAT_UNDEFINED;
    si.outputGridSize = O.grid_bit;
    si.hintGridSize = 0;
    si.performanceLevel = VK_OPTICAL_FLOW_PERFORMANCE_LEVEL_SLOW_NV;
    si.flags = 0;
    // The handle is set to null on failure because session_drop decides by it whether there is a
    // session to destroy.
    VkResult r = O.create_session(O.device, &si, nullptr, &O.session);
    if (r != VK_SUCCESS)
        O.session = VK_NULL_HANDLE;
    struct {
        VkOpticalFlowSessionBindingPointNV point;
        VkImageView view;
    } const binds[3] = {{VK_OPTICAL_FLOW_SESSION_BINDING_POINT_REFERENCE_NV, O.luma[0].view},
                        {VK_OPTICAL_FLOW_SESSION_BINDING_POINT_INPUT_NV, O.luma[1].view},
                        {VK_OPTICAL_FLOW_SESSION_BINDING_POINT_FLOW_VECTOR_NV, O.flow.view}};
    // The loop is skipped when the session was not created and ends at the first failed binding.
    // GENERAL is the layout these images must be in when the flow executes; the barriers of
    // record_luma and record_flow see to that.
    for (int i = 0; i < 3 && r == VK_SUCCESS; i++)
        r = O.bind_image(O.device, O.session, binds[i].point, binds[i].view, VK_IMAGE_LAYOUT_GENERAL);
    if (r != VK_SUCCESS) {
        rt_log("vk: hardware optical flow off for %ux%u: session creation or binding failed (%d)", width, height,
               (int)r);
        session_drop();
        return false;
    }
    // Set after the last step that can fail, so a recorded size belongs to a complete session. The
    // record functions and the results handed out read these fields.
    O.width = width;
    O.height = height;
    O.wblocks = wb;
    O.hblocks = hb;
    rt_log("vk: hardware optical flow session %ux%u: %ux%u blocks, %u-pixel current->previous grid", width, height,
           wb, hb, O.grid);
    return true;
}

VkImageMemoryBarrier2 image_barrier(VkImage image, VkImageLayout from, VkImageLayout to,
                                    VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                                    VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access)
{
    VkImageMemoryBarrier2 b = mk<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    // No ownership transfer is asked for; share() has made the images concurrent when the two
    // queue families differ.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

// The luminance of both pictures into luma[0] and luma[1], on the caller's
// graphics command buffer.
void record_luma(VkCommandBuffer cb, VkImageView previous, VkImageView current)
{
    // UNDEFINED lets the driver discard the contents, which is fine for the first use because the
    // dispatch writes both images anew.
    VkImageLayout from = O.luma_layout ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageMemoryBarrier2 ib[2];
    for (int i = 0; i < 2; i++)
        ib[i] = image_barrier(O.luma[i].image, from, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                              VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT,
                              VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    // Makes the caller's earlier writes to the two pictures visible to the shader's sampling.
    // Their layout is not changed here, so both views must already be in GENERAL, as the
    // descriptors below state.
    VkMemoryBarrier2 mb = mk<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    mb.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
    VkDependencyInfo dep = mk<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.imageMemoryBarrierCount = 2;
    dep.pImageMemoryBarriers = ib;
    rc_vkCmdPipelineBarrier2(cb, &dep);

    VkDescriptorImageInfo ii[4] = {{O.sampler, previous, VK_IMAGE_LAYOUT_GENERAL},
                                   {O.sampler, current, VK_IMAGE_LAYOUT_GENERAL},
                                   {VK_NULL_HANDLE, O.luma[0].view, VK_IMAGE_LAYOUT_GENERAL},
                                   {VK_NULL_HANDLE, O.luma[1].view, VK_IMAGE_LAYOUT_GENERAL}};
    VkWriteDescriptorSet w[4]{};
    for (uint32_t i = 0; i < 4; i++) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        w[i].pImageInfo = &ii[i];
    }
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, O.luma_pipeline);
    // This replaces the compute pipeline and the pushed set 0 on the caller's command buffer;
    // compute work recorded after it must bind its own.
    O.push(cb, VK_PIPELINE_BIND_POINT_COMPUTE, O.pipeline_layout, 0, 4, w);
    // One group per 8x8 pixel tile, rounded up so that the right and bottom edges are covered:
    // 1920x1080 gives 240x135 groups.
    rc_vkCmdDispatch(cb, div_up(O.width, 8), div_up(O.height, 8), 1);
    // The reader is on the other queue, so no reading stage is named here. The semaphore wait in
    // vk_of_submit and the first barrier of record_flow carry the order across.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, VK_ACCESS_2_NONE);
}

// The flow itself and its copy into vectors, on the ring buffer cb (begun).
void record_flow(VkCommandBuffer cb, int reset)
{
    // After a submitted flow the image was left as a copy source. On the first use there is
    // nothing to wait for, so the source stage and access below are NONE.
    VkImageLayout from = O.flow_layout ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageMemoryBarrier2 ib = image_barrier(
        O.flow.image, from, VK_IMAGE_LAYOUT_GENERAL,
        O.flow_layout ? VK_PIPELINE_STAGE_2_COPY_BIT : VK_PIPELINE_STAGE_2_NONE,
        O.flow_layout ? VK_ACCESS_2_TRANSFER_READ_BIT : VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_OPTICAL_FLOW_BIT_NV,
        VK_ACCESS_2_OPTICAL_FLOW_WRITE_BIT_NV);
    // Covers the luminance images, which the barrier on the flow image does not: their writes
    // become visible to the optical-flow stage.
    VkMemoryBarrier2 mb = mk<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_OPTICAL_FLOW_BIT_NV;
    mb.dstAccessMask = VK_ACCESS_2_OPTICAL_FLOW_READ_BIT_NV | VK_ACCESS_2_OPTICAL_FLOW_WRITE_BIT_NV;
    VkDependencyInfo dep = mk<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &ib;
    vkCmdPipelineBarrier2(cb, &dep);

    VkOpticalFlowExecuteInfoNV ei = mk<VkOpticalFlowExecuteInfoNV>(VK_STRUCTURE_TYPE_OPTICAL_FLOW_EXECUTE_INFO_NV);
    // After a cut or a jump the earlier vectors would mislead the search, so reset turns off the
    // hints carried over from the previous execution.
    ei.flags = reset ? VK_OPTICAL_FLOW_EXECUTE_DISABLE_TEMPORAL_HINTS_BIT_NV : 0;
    O.execute(cb, O.session, &ei);

    // The copy must wait for the engine's writes. The image then stays in this layout, which is
    // where the next record_flow expects it.
    VkImageMemoryBarrier2 tb = image_barrier(O.flow.image, VK_IMAGE_LAYOUT_GENERAL,
                                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                             VK_PIPELINE_STAGE_2_OPTICAL_FLOW_BIT_NV,
                                             VK_ACCESS_2_OPTICAL_FLOW_WRITE_BIT_NV, VK_PIPELINE_STAGE_2_COPY_BIT,
                                             VK_ACCESS_2_TRANSFER_READ_BIT);
    VkDependencyInfo tdep = mk<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    tdep.imageMemoryBarrierCount = 1;
    tdep.pImageMemoryBarriers = &tb;
    vkCmdPipelineBarrier2(cb, &tdep);
    // Row length and image height stay 0, which means tightly packed: the vector of block (x, y)
    // lies at byte (y * wblocks + x) * 4. With 480 blocks per row, block (3, 2) is at 3852.
    VkBufferImageCopy bc{};
    bc.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bc.imageExtent = {O.wblocks, O.hblocks, 1};
    vkCmdCopyImageToBuffer(cb, O.flow.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, O.vectors, 1, &bc);
}

}  // namespace

// When set, this replaces vkGetDeviceProcAddr for the five device functions. It is read during
// set_up, so it must be set before vk_of_init.
PFN_vkGetDeviceProcAddr vk_of_gpa_seam;

// Returns 1 when the flow is usable. The outcome sticks: a repeated call returns the earlier
// answer without a new attempt until vk_of_release clears the state.
int vk_of_init(VkQueue of_queue, uint32_t of_family)
{
    // ok has to be tested before failed, because failed stays 1 even after a successful set-up.
    if (O.ok)
        return 1;
    if (O.failed)
        return 0;
    O.failed = 1;
    if (!set_up(vk_ctx(), of_queue, of_family)) {
        // O.device is set once the arguments have passed, so a non-null value means some objects
        // may exist and must be freed before O is cleared.
        if (O.device) {
            wait_idle();
            destroy_all();
        }
        O = OfState{};
        O.failed = 1;
        return 0;
    }
    O.ok = 1;
    return 1;
}

// Records both halves of one flow: the luminance into the caller's graphics buffer, the flow and
// copy into a ring buffer kept for vk_of_submit. Returns 0 with nothing added to the caller's
// buffer when the arguments, the size or a Vulkan call fail, or while an earlier prepare awaits
// its submit.
int vk_of_prepare(VkCommandBuffer graphics_copies, VkImageView previous, VkImageView current, uint32_t width,
                  uint32_t height, int reset, VkOfResult* out)
{
    if (!O.ok || O.pending || !graphics_copies || !previous || !current || !width || !height || !out)
        return 0;
    if (!session_for(width, height))
        return 0;
    // Slots go 0, 1, 2, 3, 0 and so on. The counter may wrap, since 4 divides 2^32. It advances
    // even if a later step fails, so the next call tries another slot.
    int slot = (int)(O.slot_next % kSlots);
    O.slot_next++;
    // The slot's command buffer may still be executing from four turns ago; it may not be reset
    // before its fence has signalled.
    VkResult r = vkWaitForFences(O.device, 1, &O.fence[slot], VK_TRUE, kFenceWaitNs);
    if (r != VK_SUCCESS) {
        rt_log("vk: hardware optical flow: command ring fence wait failed (%d)", (int)r);
        return 0;
    }
    // The luminance images are one pair for every slot: the flow that last
    // read them (on its own queue, which nothing on the graphics queue waits
    // for) must be done before the new pictures' luminance overwrites them.
    if (O.submitted && O.last_slot != slot) {
        // If the last flow went out in slot 0 and this call uses slot 1, the wait above covered
        // fence 1 and this one covers fence 0. As a result the CPU can block here until the
        // previous flow is finished.
        r = vkWaitForFences(O.device, 1, &O.fence[O.last_slot], VK_TRUE, kFenceWaitNs);
        if (r != VK_SUCCESS) {
            rt_log("vk: hardware optical flow: command ring fence wait failed (%d)", (int)r);
            return 0;
        }
    }
    vkResetCommandBuffer(O.cb[slot], 0);

    VkCommandBufferBeginInfo bi = mk<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    r = vkBeginCommandBuffer(O.cb[slot], &bi);
    if (r != VK_SUCCESS) {
        rt_log("vk: hardware optical flow: command buffer begin failed (%d)", (int)r);
        return 0;
    }
    // Recorded before the luminance although it runs after it: the two are separate command
    // buffers, and the semaphore passed to vk_of_submit sets their order on the GPU.
    record_flow(O.cb[slot], reset);
    r = vkEndCommandBuffer(O.cb[slot]);
    if (r != VK_SUCCESS) {
        rt_log("vk: hardware optical flow: command buffer end failed (%d)", (int)r);
        return 0;
    }
    // Into the caller's buffer only once nothing can fail any more: the
    // images count as GENERAL from here on.
    record_luma(graphics_copies, previous, current);
    // Holds provided the caller submits graphics_copies, since the layout change happens when that
    // buffer runs.
    O.luma_layout = 1;
    // From here further prepares are refused until vk_of_submit has dealt with this slot. The
    // result handed out below carries timeline value 0, as the real one is not known before the
    // submission.
    O.pending = 1;
    O.pending_slot = slot;
    O.pending_reset = reset ? 1 : 0;
    *out = VkOfResult{O.vectors, O.wblocks, O.hblocks, O.grid, O.timeline, 0};
    return 1;
}

// Sends the prepared flow to the optical-flow queue. graphics_ready should be signalled by the
// submission that contains the luminance pass, so the caller submits that work with this semaphore
// and value. Without a prepared flow it returns 0 and changes nothing.
int vk_of_submit(VkSemaphore graphics_ready, uint64_t ready_value, VkOfResult* out)
{
    if (!O.ok || !O.pending || O.next_value >= UINT64_MAX - 1)
        return 0;
    int slot = O.pending_slot;
    VkCommandBufferSubmitInfo cbi = mk<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    cbi.commandBuffer = O.cb[slot];
    VkSemaphoreSubmitInfo wait = mk<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    wait.semaphore = graphics_ready;
    // Used for a timeline semaphore; Vulkan ignores the value for a binary one.
    wait.value = ready_value;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo signal = mk<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
    signal.semaphore = O.timeline;
    // A timeline must rise with each signal: after three successful submissions next_value is 3
    // and this one signals 4.
    signal.value = O.next_value + 1;
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si = mk<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    // With a null semaphore the count is 0 and the flow starts without waiting, so the order
    // against the graphics work is then up to the caller.
    si.waitSemaphoreInfoCount = graphics_ready ? 1 : 0;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    // Vulkan wants access to a queue serialised, and other code may submit under the same lock.
    vk_queue_lock();
    // The fence is reset this late so that a prepare which fails earlier leaves it signalled and
    // the slot remains usable.
    VkResult r = vkResetFences(O.device, 1, &O.fence[slot]);
    if (r == VK_SUCCESS)
        r = vkQueueSubmit2(O.queue, 1, &si, O.fence[slot]);
    vk_queue_unlock();
    // Cleared on success and failure alike, as the recorded buffer is meant for one submission.
    O.pending = 0;
    if (r != VK_SUCCESS) {
        // The slot's fence stays unsignalled after a failed submission: a
        // new, signalled one keeps the ring from stalling. The flow only
        // feeds frame generation, which goes on without it: off for the rest
        // of the run, its objects kept until the release (a caller's recorded
        // work may still name the vector buffer).
        VkFence f = signalled_fence();
        // If no new fence can be made, the old one stays in its place, so destroy_all still has a
        // valid handle to destroy.
        if (f) {
            vkDestroyFence(O.device, O.fence[slot], nullptr);
            O.fence[slot] = f;
        }
        rt_log("vk: hardware optical flow: submit failed (%d); off for the rest of the run", (int)r);
        O.ok = 0;
        O.failed = 1;
        return 0;
    }
    // Advanced after the submission has succeeded, so no caller is given a value that nothing will
    // signal.
    O.next_value++;
    // Set here rather than in vk_of_prepare, because the flow image changes layout when the ring
    // buffer executes, not when it is recorded.
    O.flow_layout = 1;
    O.submitted = 1;
    // Names the fence that the next vk_of_prepare waits on before it lets the luminance images be
    // overwritten.
    O.last_slot = slot;
    // out may be null here. A reader of the vectors must wait until the timeline reaches the value
    // given, as the copy into the buffer is complete by then.
    if (out) {
        *out = VkOfResult{O.vectors, O.wblocks, O.hblocks, O.grid, O.timeline, O.next_value};
    }
    return 1;
}

// Waits for the device, frees everything and zeroes the state, including ok and failed, so
// vk_of_init may try again. Results handed out earlier are void afterwards. Without a device it
// just clears the state, so a repeated call does no harm.
void vk_of_release(void)
{
    if (O.device) {
        wait_idle();
        destroy_all();
    }
    O = OfState{};
}

// The menu on an HDR10 swapchain: an 8-bit target the menu draws into, and a
// full-screen pass that converts it to PQ at the display's paper white and
// blends it over the swapchain image.
#include <vulkan/vulkan.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_hdr_int.h"
#include "gfx/nvn/host/gfx_present_priv.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "hdr_fullscreen_vert.h"
#include "hdr_ui_frag.h"

namespace {

// What the pass keeps between frames. setup makes the sampler and layouts once, pipeline_for keeps
// a single pipeline for the format in fmt, and target_make keeps a single image whose size is in w
// and h. All present slots share that image, so an earlier frame may still be using it while the
// next one is recorded.
struct HdrUiState {
    bool tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkSampler sampler;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipe;
    VkFormat fmt;
    VkImage img;
    VmaAllocation alloc;
    VkImageView view;
    uint32_t w, h;
};
HdrUiState U;

// Logged by both setup and pipeline_for, since either failure leaves the picture on screen without
// the menu.
const char kFailed[] = "gfx: the menu's HDR pass could not be created; the menu is not shown on an HDR display";

// Makes the objects that depend on neither the window size nor the swapchain format. On failure,
// whatever was already made stays in U until vk_hdr_ui_release destroys it.
bool setup(VkCtx* c)
{
    // Set before anything can fail, so a failed setup is not repeated on each frame.
    // vk_hdr_ui_release clears it, which allows a new attempt with a new device.
    U.tried = true;
    // An extension entry point, fetched from the device. It is null when the extension is not
    // enabled, and the test below then fails setup before a sampler is made.
    U.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // window_present asks for a target of the swapchain's own size, so texels and pixels match one
    // to one and need no filtering.
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // With push descriptors the image is written straight into the command buffer. No descriptor
    // pool is needed, and no stored set can point at an old view after a resize.
    di.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    di.bindingCount = 1;
    di.pBindings = &b;
    if (!U.push || vkCreateSampler(c->device, &si, nullptr, &U.sampler) != VK_SUCCESS ||
        vkCreateDescriptorSetLayout(c->device, &di, nullptr, &U.dsl) != VK_SUCCESS) {
        rt_log("%s", kFailed);
        return false;
    }
    // Offset 0, 16 bytes: the four floats that vk_hdr_ui_compose pushes. The two sizes must change
    // together.
    VkPushConstantRange pr{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &U.dsl;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &pr;
    if (vkCreatePipelineLayout(c->device, &li, nullptr, &U.layout) != VK_SUCCESS) {
        rt_log("%s", kFailed);
        return false;
    }
    U.ok = true;
    return true;
}

// Destroys the target and forgets its size. The GPU must be done with it: the callers wait for an
// idle device first, or drop an image that was never used.
void target_drop(VkCtx* c)
{
    if (U.view) {
        // The note goes out while the handle is still valid, before the view is destroyed.
        vk_destroy_note((uint64_t)U.view);
        vkDestroyImageView(c->device, U.view, nullptr);
    }
    if (U.img)
        vmaDestroyImage(c->vma, U.img, U.alloc);
    U.view = VK_NULL_HANDLE;
    U.img = VK_NULL_HANDLE;
    U.alloc = nullptr;
    // A size of 0 matches no request, because vk_hdr_ui_target refuses zero sizes, so the next
    // call makes a new image.
    U.w = U.h = 0;
}

// Makes the image and its view, or leaves U with neither. The old target must be dropped first, as
// its handles are overwritten here.
bool target_make(VkCtx* c, uint32_t w, uint32_t h)
{
    VkImageCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {w, h, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Drawn into by the menu, then sampled by the fragment shader.
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateImage(c->vma, &ii, &ai, &U.img, &U.alloc, nullptr) != VK_SUCCESS) {
        U.img = VK_NULL_HANDLE;
        U.alloc = nullptr;
        return false;
    }
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = U.img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(c->device, &vi, nullptr, &U.view) != VK_SUCCESS) {
        U.view = VK_NULL_HANDLE;
        // Frees the image just made, so a failed view does not leak it.
        target_drop(c);
        return false;
    }
    // The size is recorded last, so a half-made target never looks like a match.
    U.w = w;
    U.h = h;
    return true;
}

// Returns a null handle on failure, which pipeline_for checks before it builds the pipeline. The
// size is in bytes, not in 32-bit words.
VkShaderModule module(VkDevice d, const uint32_t* code, size_t bytes)
{
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = bytes;
    mi.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(d, &mi, nullptr, &m) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return m;
}

// Returns true when U.pipe suits fmt. A pipeline built for dynamic rendering is tied to its
// attachment format, so a change of swapchain format means a rebuild.
bool pipeline_for(VkCtx* c, VkFormat fmt)
{
    if (U.pipe && U.fmt == fmt)
        return true;
    if (U.pipe) {
        // Frames in flight may still use the old pipeline. vkDeviceWaitIdle needs all the device's
        // queues kept from other threads, hence the queue lock around it.
        vk_queue_lock();
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
        vkDestroyPipeline(c->device, U.pipe, nullptr);
        U.pipe = VK_NULL_HANDLE;
    }
    VkShaderModule vs = module(c->device, hdr_fullscreen_vert, sizeof hdr_fullscreen_vert);
    VkShaderModule fs = module(c->device, hdr_ui_frag, sizeof hdr_ui_frag);
    VkPipelineShaderStageCreateInfo st[2]{};
    st[0].sType = st[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    st[0].module = vs;
    st[0].pName = "main";
    st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    st[1].module = fs;
    st[1].pName = "main";
    // Left empty: there are no vertex buffers, so the vertex shader has to produce the three
    // corners by itself.
    VkPipelineVertexInputStateCreateInfo vin{};
    vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    // Only the counts are given, as the viewport and scissor are dynamic. A resize therefore needs
    // no new pipeline.
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState ba{};
    ba.blendEnable = VK_TRUE;
    ba.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    ba.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    ba.colorBlendOp = VK_BLEND_OP_ADD;
    // Alpha is added, not scaled by itself: a menu alpha of 0.5 over an opaque pixel gives 0.5 +
    // 1.0 * 0.5 = 1.0, so the image stays opaque.
    ba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    ba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    ba.alphaBlendOp = VK_BLEND_OP_ADD;
    ba.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                        VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &ba;
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo rci{};
    rci.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rci.colorAttachmentCount = 1;
    rci.pColorAttachmentFormats = &fmt;
    VkGraphicsPipelineCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pi.pNext = &rci;
    pi.stageCount = 2;
    pi.pStages = st;
    pi.pVertexInputState = &vin;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &ds;
    pi.layout = U.layout;
    // A missing shader module takes the same failure path as a failed pipeline, and the modules
    // that do exist are still freed below.
    VkResult r = vs && fs ? vkCreateGraphicsPipelines(c->device, VK_NULL_HANDLE, 1, &pi, nullptr, &U.pipe)
                          : VK_ERROR_INITIALIZATION_FAILED;
    if (vs)
        vkDestroyShaderModule(c->device, vs, nullptr);
    if (fs)
        vkDestroyShaderModule(c->device, fs, nullptr);
    if (r != VK_SUCCESS) {
        U.pipe = VK_NULL_HANDLE;
        rt_log("%s", kFailed);
        return false;
    }
    U.fmt = fmt;
    return true;
}

}  // namespace

// Returns the view the menu should draw into, ready as a colour attachment, or null when the menu
// cannot be shown. The caller must clear it, since its old contents are discarded, and then call
// vk_hdr_ui_compose on the same command buffer.
VkImageView vk_hdr_ui_target(VkCommandBuffer cb, uint32_t w, uint32_t h)
{
    VkCtx* c = vk_ctx();
    if (!c || !w || !h)
        return VK_NULL_HANDLE;
    if (!U.tried)
        setup(c);
    if (!U.ok)
        return VK_NULL_HANDLE;
    if (U.w != w || U.h != h || !U.view) {
        if (U.img) {
            // An earlier frame may still sample the old image, so the device is idled before it is
            // destroyed.
            vk_queue_lock();
            vkDeviceWaitIdle(c->device);
            vk_queue_unlock();
            target_drop(c);
        }
        if (!target_make(c, w, h))
            return VK_NULL_HANDLE;
    }
    // UNDEFINED drops the last frame's menu. Waiting on all commands keeps this frame from drawing
    // over the shared image while the previous frame still samples it.
    present_barrier(cb, U.img, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                    VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    return U.view;
}

// Draws the menu target over dst_view. The swapchain image must already be in the colour
// attachment layout with the game's picture in it, and no rendering may be open on cb.
void vk_hdr_ui_compose(VkCommandBuffer cb, VkImageView dst_view, VkFormat fmt, uint32_t w, uint32_t h)
{
    VkCtx* c = vk_ctx();
    // Leaving here records nothing, so the picture is presented without the menu. The target's
    // layout does not matter then, as the next frame starts from UNDEFINED.
    if (!c || !U.ok || !U.view || !pipeline_for(c, fmt))
        return;
    // Makes the menu's writes visible to the fragment shader and moves the image to the layout
    // named in the descriptor below.
    present_barrier(cb, U.img, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    VkRenderingAttachmentInfo at{};
    at.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    at.imageView = dst_view;
    at.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // LOAD keeps the game's picture, which the blend needs as its destination.
    at.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    at.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea.extent = {w, h};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &at;
    vkCmdBeginRendering(cb, &ri);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, U.pipe);
    VkViewport vp{0, 0, (float)w, (float)h, 0, 1};
    VkRect2D sc{{0, 0}, {w, h}};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdSetScissor(cb, 0, 1, &sc);
    VkDescriptorImageInfo ii{U.sampler, U.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet wr{};
    wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr.dstBinding = 0;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &ii;
    U.push(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, U.layout, 0, 1, &wr);
    uint16_t peak = 0, white = 0;
    gfx_hdr_output(&peak, &white);
    // The paper white goes in the first float; the other three fill the range up to its 16 bytes.
    float pc[4] = {(float)white, 0, 0, 0};
    vkCmdPushConstants(cb, U.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, pc);
    // Three vertices, one triangle, cut to the window by the scissor.
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
}

// Expects an idle device, which gfx_window_release_vk sees to. Each handle is tested, because
// setup may have stopped halfway or the pipeline may never have been built.
void vk_hdr_ui_release(void)
{
    VkCtx* c = vk_ctx();
    if (c) {
        target_drop(c);
        if (U.pipe)
            vkDestroyPipeline(c->device, U.pipe, nullptr);
        if (U.layout)
            vkDestroyPipelineLayout(c->device, U.layout, nullptr);
        if (U.dsl)
            vkDestroyDescriptorSetLayout(c->device, U.dsl, nullptr);
        if (U.sampler)
            vkDestroySampler(c->device, U.sampler, nullptr);
    }
    // Also clears tried and ok, so the next HDR frame with a menu runs setup again.
    U = HdrUiState{};
}

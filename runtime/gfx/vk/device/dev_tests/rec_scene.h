// A small scene for the recorder's device tests and benchmark: two 64x64
// RGBA8 images, a host-visible buffer, a query pool and a triangle pipeline
// (push constants, dynamic rendering, most dynamic state), and the recording
// of about a thousand commands through the wrappers.
#pragma once

#include <string.h>

#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "rec_tri_frag.h"
#include "rec_tri_vert.h"

// Keeps the Vulkan objects of one small offscreen picture and records work on them, so a test can
// make the same commands in two ways and compare the bytes. After init, each run goes through
// begin, the recording functions below, finish and readback; the recorder's tests put rec_begin
// and rec_end between begin and finish. The recording functions share no state but these handles
// and rely on each other for image layouts, blend constants and the closing host barrier. The
// device and queue belong to the caller, so destroy must run before the device is torn down.
struct RecScene {
    // The null defaults matter: destroy may run after an init that stopped early or never ran, and
    // Vulkan ignores destroying or freeing a null handle.
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice dev = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Passes render into target, which is also what gets read back. img2 takes part in copies and
    // blits only, so it has no view.
    VkImage target = VK_NULL_HANDLE, img2 = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;      // of target
    VkBuffer buf = VK_NULL_HANDLE;          // readback and copy source
    // In order: memory of target, of img2 and of buf.
    VkDeviceMemory mem[3] = {};
    // Host view of mem[2], mapped from init until that memory is freed. Tests clear its first
    // IMG_BYTES between two runs, so an image left by the first cannot pass for the second's.
    void* map = nullptr;
    VkQueryPool qp = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkShaderModule mods[2] = {};

    static constexpr uint32_t W = 64, H = 64;
    // 64 * 64 * 4 = 16384 bytes: rows follow each other without padding, so pixel (x, y) starts at
    // byte (y * 64 + x) * 4.
    static constexpr VkDeviceSize IMG_BYTES = W * H * 4;
    // buf: [0, IMG_BYTES) the readback, [IMG_BYTES, 3 * IMG_BYTES) copy scratch.
    static constexpr VkDeviceSize BUF_BYTES = 3 * IMG_BYTES;

    // Takes the first memory type that the resource's bit mask allows and that has all the wanted
    // flags; want == 0 accepts the first allowed one. Vulkan promises a match for both uses here,
    // an optimal image with no wanted flags and a buffer in host-visible coherent memory, so they
    // do not reach the final 0.
    uint32_t mem_type(uint32_t bits, VkMemoryPropertyFlags want) const
    {
        VkPhysicalDeviceMemoryProperties mp;
        vkGetPhysicalDeviceMemoryProperties(phys, &mp);
        for (uint32_t i = 0; i < mp.memoryTypeCount; i++)
            if ((bits & 1u << i) && (mp.memoryTypes[i].propertyFlags & want) == want)
                return i;
        return 0;
    }

    // Creates an image with memory of its own, stored through m. The caller owns both and must
    // destroy the image before it frees the memory.
    VkImage make_image(VkDeviceMemory* m) const
    {
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {W, H, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        // Contents start undefined, so the first barrier on the image has to name UNDEFINED as its
        // old layout.
        ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VkImage img;
        vkCreateImage(dev, &ii, nullptr, &img);
        VkMemoryRequirements r;
        vkGetImageMemoryRequirements(dev, img, &r);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = r.size;
        ai.memoryTypeIndex = mem_type(r.memoryTypeBits, 0);
        vkAllocateMemory(dev, &ai, nullptr, m);
        vkBindImageMemory(dev, img, *m, 0);
        return img;
    }

    // On a device with dynamic rendering and synchronization2; 1 on success.
    int init(VkPhysicalDevice p, VkDevice d, uint32_t fam, VkQueue q)
    {
        // Stored before the first call that can fail, since a non-null dev is what tells destroy
        // that there is something to release. The result reflects the command pool and the
        // pipeline; the calls between them are not checked.
        phys = p;
        dev = d;
        family = fam;
        queue = q;
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = family;
        if (vkCreateCommandPool(dev, &pi, nullptr, &pool) != VK_SUCCESS)
            return 0;
        target = make_image(&mem[0]);
        img2 = make_image(&mem[1]);
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = target;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCreateImageView(dev, &vi, nullptr, &view);

        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = BUF_BYTES;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        vkCreateBuffer(dev, &bi, nullptr, &buf);
        VkMemoryRequirements r;
        vkGetBufferMemoryRequirements(dev, buf, &r);
        VkMemoryAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        ai.allocationSize = r.size;
        // Coherent memory lets readback and the tests' memset use the mapping without flush or
        // invalidate calls.
        ai.memoryTypeIndex =
            mem_type(r.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vkAllocateMemory(dev, &ai, nullptr, &mem[2]);
        vkBindBufferMemory(dev, buf, mem[2], 0);
        vkMapMemory(dev, mem[2], 0, VK_WHOLE_SIZE, 0, &map);

        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 4;
        vkCreateQueryPool(dev, &qi, nullptr, &qp);

        // 32 bytes are the eight floats of each rc_vkCmdPushConstants call. Those calls must name
        // both stages, because the range is declared for both; a change here has to be made in
        // every recording function that pushes constants.
        VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
        VkPipelineLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        li.pushConstantRangeCount = 1;
        li.pPushConstantRanges = &pr;
        vkCreatePipelineLayout(dev, &li, nullptr, &layout);
        return make_pipeline();
    }

    // Builds the pipeline for the target's format, with nearly all state left dynamic so that a
    // recording has many different commands to make. Needs layout to exist already. The shader
    // modules stay in mods until destroy.
    int make_pipeline()
    {
        const uint32_t* code[2] = {rec_tri_vert, rec_tri_frag};
        // Sizes in bytes, as codeSize wants. They are taken from the arrays themselves, since
        // sizeof code[i] would give the size of a pointer.
        size_t size[2] = {sizeof rec_tri_vert, sizeof rec_tri_frag};
        VkPipelineShaderStageCreateInfo st[2] = {};
        for (int i = 0; i < 2; i++) {
            VkShaderModuleCreateInfo mi{};
            mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
            mi.codeSize = size[i];
            mi.pCode = code[i];
            vkCreateShaderModule(dev, &mi, nullptr, &mods[i]);
            st[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            st[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
            st[i].module = mods[i];
            st[i].pName = "main";
        }
        // No vertex buffers or attributes: a draw of 3 vertices has only the vertex index and the
        // push constants to work from.
        VkPipelineVertexInputStateCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo ia{};
        ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // Viewport and scissor counts stay zero, which Vulkan requires when both are set through
        // the WithCount dynamic states.
        VkPipelineViewportStateCreateInfo vp{};
        vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        VkPipelineRasterizationStateCreateInfo rs{};
        rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{};
        ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineDepthStencilStateCreateInfo ds{};
        ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
        VkPipelineColorBlendAttachmentState ba{};
        // Colour becomes src * constant + dst * (1 - constant), and alpha is the source's. With
        // constant 0.25, source 1.0 over 0.2 gives 0.25 + 0.15 = 0.4. As the old value counts,
        // draws that overlap depend on their order, and a lost or swapped command can show in the
        // image.
        ba.blendEnable = VK_TRUE;
        ba.srcColorBlendFactor = VK_BLEND_FACTOR_CONSTANT_COLOR;
        ba.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
        ba.colorBlendOp = VK_BLEND_OP_ADD;
        ba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        ba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        ba.alphaBlendOp = VK_BLEND_OP_ADD;
        ba.colorWriteMask = 0xf;
        VkPipelineColorBlendStateCreateInfo cb{};
        cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        cb.attachmentCount = 1;
        cb.pAttachments = &ba;
        // Whatever is listed here must be set in the command buffer before the first draw.
        // rec_scene_state sets all of these but the blend constants, which the caller sets.
        VkDynamicState dyn[] = {
            VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
            VK_DYNAMIC_STATE_CULL_MODE, VK_DYNAMIC_STATE_FRONT_FACE, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
            VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_DEPTH_BIAS, VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
            VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE, VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
            VK_DYNAMIC_STATE_DEPTH_COMPARE_OP, VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, VK_DYNAMIC_STATE_STENCIL_OP,
            VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
            VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
            VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
        };
        VkPipelineDynamicStateCreateInfo dy{};
        dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dy.dynamicStateCount = (uint32_t)(sizeof dyn / sizeof dyn[0]);
        dy.pDynamicStates = dyn;
        VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
        VkPipelineRenderingCreateInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachmentFormats = &fmt;
        VkGraphicsPipelineCreateInfo gi{};
        gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        // Dynamic rendering: the attachment format comes from this chained struct in place of a
        // render pass, and must match the view given to rec_scene_begin_rendering.
        gi.pNext = &ri;
        gi.stageCount = 2;
        gi.pStages = st;
        gi.pVertexInputState = &vi;
        gi.pInputAssemblyState = &ia;
        gi.pViewportState = &vp;
        gi.pRasterizationState = &rs;
        gi.pMultisampleState = &ms;
        gi.pDepthStencilState = &ds;
        gi.pColorBlendState = &cb;
        gi.pDynamicState = &dy;
        gi.layout = layout;
        return vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gi, nullptr, &pipe) == VK_SUCCESS;
    }

    void destroy()
    {
        // Nothing to do if init never ran, as in a skipped test, or after an earlier destroy,
        // which resets dev.
        if (!dev)
            return;
        // No object may be destroyed while submitted work still uses it.
        vkDeviceWaitIdle(dev);
        vkDestroyPipeline(dev, pipe, nullptr);
        for (auto m : mods)
            vkDestroyShaderModule(dev, m, nullptr);
        vkDestroyPipelineLayout(dev, layout, nullptr);
        vkDestroyQueryPool(dev, qp, nullptr);
        vkDestroyBuffer(dev, buf, nullptr);
        vkDestroyImageView(dev, view, nullptr);
        vkDestroyImage(dev, target, nullptr);
        vkDestroyImage(dev, img2, nullptr);
        // Memory goes after the images and the buffer bound to it. Freeing mem[2] also unmaps it,
        // so map must not be read from here on.
        for (auto m : mem)
            vkFreeMemory(dev, m, nullptr);
        vkDestroyCommandPool(dev, pool, nullptr);
        dev = VK_NULL_HANDLE;
    }

    // Allocates a primary command buffer and opens it for a single submission; pass it to finish,
    // which submits and frees it. It comes from the shared pool, which Vulkan forbids two threads
    // to use at once, so a recorder thread must be done with the buffer before finish is called.
    VkCommandBuffer begin() const
    {
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cb;
        vkAllocateCommandBuffers(dev, &ai, &cb);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(cb, &bi);
        return cb;
    }

    // Ends, submits and waits for cb, then frees it.
    void finish(VkCommandBuffer cb) const
    {
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE);
        // The wait replaces a fence: a command buffer may not be freed while pending, and readback
        // needs the copy into buf to be complete.
        vkQueueWaitIdle(queue);
        vkFreeCommandBuffers(dev, pool, 1, &cb);
    }

    // Returns a copy, so the result of one run survives the next run's writes to the mapping.
    // Valid after finish, for a recording that ended with the copy into buf and
    // rec_scene_buffer_barrier.
    std::vector<uint8_t> readback() const
    {
        const uint8_t* p = (const uint8_t*)map;
        return std::vector<uint8_t>(p, p + IMG_BYTES);
    }
};

// An image barrier of the whole colour image from one layout to another,
// ordering everything before against everything after; pnext goes on the image
// barrier.
inline void rec_scene_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to,
                              const void* pnext = nullptr)
{
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    // A non-null chain is how the chained barrier test gets a call that does not become a packet.
    b.pNext = pnext;
    // All stages and all memory accesses on both sides, so callers need not work out which
    // commands depend on each other; only the layouts have to be right. An old layout of UNDEFINED
    // lets the driver drop the contents.
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

// Makes earlier writes visible to all later commands and to the host. It stands between transfers
// that reuse buf, and after the final copy into it.
inline void rec_scene_buffer_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier2 m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    m.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    m.srcAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    // ALL_COMMANDS does not include host reads, so the host stage is named as well; without it the
    // mapping might not show the copied image.
    m.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT;
    m.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.memoryBarrierCount = 1;
    d.pMemoryBarriers = &m;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

// Begins rendering into the whole target, keeping what it holds.
inline void rec_scene_begin_rendering(const RecScene& s, VkCommandBuffer cb)
{
    VkRenderingAttachmentInfo ca{};
    ca.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    ca.imageView = s.view;
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // LOAD because each pass blends over what earlier passes and copies left. The target must
    // already be in the colour attachment layout.
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {RecScene::W, RecScene::H}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    rc_vkCmdBeginRendering(cb, &ri);
}

// Every dynamic state of the pipeline, then the pipeline.
inline void rec_scene_state(const RecScene& s, VkCommandBuffer cb, uint32_t k)
{
    VkViewport vp{0, 0, (float)RecScene::W, (float)RecScene::H, 0, 1};
    // The scissor moves with k yet stays inside the target: the largest offset (7, 4) plus the
    // extent 56 x 59 ends at (63, 63).
    VkRect2D sc{{(int32_t)(k % 8), (int32_t)(k % 5)}, {RecScene::W - 8, RecScene::H - 5}};
    // The pipeline is bound first and its state set after it; as that state is dynamic, the bind
    // does not overwrite it. Blend constants are not set here, so a caller must set them before it
    // draws.
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipe);
    rc_vkCmdSetViewportWithCount(cb, 1, &vp);
    rc_vkCmdSetScissorWithCount(cb, 1, &sc);
    rc_vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    // The front face swaps between even and odd k, and with it the side that back-face culling
    // removes.
    rc_vkCmdSetFrontFace(cb, k & 1 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE);
    rc_vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
    rc_vkCmdSetDepthBias(cb, 0, 0, 0);
    rc_vkCmdSetDepthBiasEnable(cb, VK_FALSE);
    rc_vkCmdSetDepthTestEnable(cb, VK_FALSE);
    rc_vkCmdSetDepthWriteEnable(cb, VK_FALSE);
    rc_vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
    rc_vkCmdSetStencilTestEnable(cb, VK_FALSE);
    rc_vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                         VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    rc_vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
    rc_vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
    rc_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, k & 0xff);
    rc_vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
    rc_vkCmdSetRasterizerDiscardEnable(cb, VK_FALSE);
}

// About a thousand commands: clears, fills, copies, blits, barriers, timestamps
// and rendering passes of blended triangles with push constants and dynamic
// state; the target ends in the first IMG_BYTES of buf. Returns the number
// of commands recorded.
inline int rec_scene_record(const RecScene& s, VkCommandBuffer cb)
{
    int n = 0;
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkImageSubresourceLayers layers{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    const VkDeviceSize IB = RecScene::IMG_BYTES;

    // A timestamp query has to be reset before it is written, and outside a rendering pass.
    rc_vkCmdResetQueryPool(cb, s.qp, 0, 4);
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, s.qp, 0);
    // Starting from UNDEFINED lets the scene be recorded again whatever layout the last run left.
    // Old contents do not matter: target is cleared and img2 overwritten in full before either is
    // read.
    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    rec_scene_barrier(cb, s.img2, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue c0{};
    c0.float32[0] = 0.1f;
    c0.float32[1] = 0.2f;
    c0.float32[2] = 0.3f;
    c0.float32[3] = 1.0f;
    rc_vkCmdClearColorImage(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &c0, 1, &all);
    // A striped source in the scratch half of buf, copied into img2.
    rc_vkCmdFillBuffer(cb, s.buf, IB, IB, 0x80402010u);
    rc_vkCmdFillBuffer(cb, s.buf, IB + IB / 2, IB / 4, 0xff00ff00u);
    rec_scene_buffer_barrier(cb);
    // From [IB, 2 * IB) to [2 * IB, 3 * IB): source and destination are one buffer, so the ranges
    // must not overlap, and the first IB bytes stay free for the readback.
    VkBufferCopy bc{IB, 2 * IB, IB};
    rc_vkCmdCopyBuffer(cb, s.buf, s.buf, 1, &bc);
    rec_scene_buffer_barrier(cb);
    VkBufferImageCopy bic{};
    bic.bufferOffset = 2 * IB;
    bic.imageSubresource = layers;
    bic.imageExtent = {RecScene::W, RecScene::H, 1};
    rc_vkCmdCopyBufferToImage(cb, s.buf, s.img2, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bic);
    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    n += 12;

    // At the top of each pass target is in the colour attachment layout and img2 in the transfer
    // destination layout; the barriers at the end of the body restore both.
    for (uint32_t k = 0; k < 12; k++) {
        rec_scene_begin_rendering(s, cb);
        rec_scene_state(s, cb, k);
        // One call to begin rendering and the 18 of rec_scene_state.
        n += 19;
        for (uint32_t j = 0; j < 24; j++) {
            // Everything derives from k and j, so two recordings push the same values. For k = 1,
            // j = 2 the first two are -1 + 13 / 8 = 0.625 and -1 + 11 / 8 = 0.375.
            float pc[8] = {-1.0f + (float)((k * 7 + j * 3) % 16) / 8.0f,
                           -1.0f + (float)((k * 5 + j * 11) % 16) / 8.0f,
                           0.5f + (float)(j % 4) * 0.25f,
                           0.5f + (float)(k % 3) * 0.25f,
                           (float)(j % 5) / 4.0f,
                           (float)(k % 7) / 6.0f,
                           (float)((j + k) % 3) / 2.0f,
                           1.0f};
            rc_vkCmdPushConstants(cb, s.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                  sizeof pc, pc);
            // j = 0 is included, so the constants are set before the pass's first draw; each
            // setting then holds for four draws.
            if (j % 4 == 0) {
                float bc[4] = {0.25f + (float)(j % 3) * 0.25f, 0.5f, (float)(k % 4) * 0.25f, 1.0f};
                rc_vkCmdSetBlendConstants(cb, bc);
                n++;
            }
            if (j % 6 == 0) {
                // Culling is off for draws 0 to 5 and 12 to 17, and removes back faces for 6 to 11
                // and 18 to 23.
                rc_vkCmdSetCullMode(cb, j % 12 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
                n++;
            }
            rc_vkCmdDraw(cb, 3, 1, 0, 0);
            n += 2;
        }
        VkClearAttachment clr{};
        clr.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        clr.clearValue.color.float32[0] = (float)k / 12.0f;
        clr.clearValue.color.float32[3] = 1.0f;
        // The square ignores scissor and blending, which do not apply to attachment clears. In the
        // last pass, k = 11, it lies at (44, 33), where a test checks its colour; the copy after
        // that pass writes x 3 to 18, y 29 to 44 and misses it.
        VkClearRect cr{{{(int32_t)(k * 4), (int32_t)(k * 3)}, {8, 8}}, 0, 1};
        rc_vkCmdClearAttachments(cb, 1, &clr, 1, &cr);
        rc_vkCmdEndRendering(cb);

        rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkImageBlit blit{};
        blit.srcSubresource = layers;
        blit.srcOffsets[1] = {(int32_t)RecScene::W, (int32_t)RecScene::H, 1};
        blit.dstSubresource = layers;
        // Shrinks the whole target to 32 x 24 at (2k, k). The last pass ends at (54, 35), still
        // inside img2.
        blit.dstOffsets[0] = {(int32_t)(k * 2), (int32_t)k, 0};
        blit.dstOffsets[1] = {(int32_t)(k * 2 + 32), (int32_t)(k + 24), 1};
        rc_vkCmdBlitImage(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.img2,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
        rec_scene_barrier(cb, s.img2, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkImageCopy ic{};
        ic.srcSubresource = layers;
        // The remainder by 48 keeps the 16 x 16 block inside both images, as 47 + 16 = 63. The
        // block returns part of img2 to the target, so a wrong blit can reach the image that is
        // compared.
        ic.srcOffset = {(int32_t)((k * 5) % 48), (int32_t)((k * 3) % 48), 0};
        ic.dstSubresource = layers;
        ic.dstOffset = {(int32_t)((k * 9) % 48), (int32_t)((k * 7) % 48), 0};
        ic.extent = {16, 16, 1};
        rc_vkCmdCopyImage(cb, s.img2, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.target,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &ic);
        rec_scene_barrier(cb, s.img2, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        n += 10;
    }

    rec_scene_barrier(cb, s.target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy out{};
    out.imageSubresource = layers;
    out.imageExtent = {RecScene::W, RecScene::H, 1};
    rc_vkCmdCopyImageToBuffer(cb, s.target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.buf, 1, &out);
    // Needed for readback: makes the copied image visible to the host once the queue is idle.
    rec_scene_buffer_barrier(cb);
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, s.qp, 1);
    return n + 4;
}

// FSR 1 at present: the EASU edge-adaptive upscale and the RCAS sharpening as
// two compute passes recorded into the present's command buffer, in place of
// the bilinear blit, when QELT_UPSCALER is "fsr" and the picture is smaller
// than the rectangle it is shown in.
#include <vulkan/vulkan.h>
#include <string.h>

#include "core/base/host.h"
#include "fsr_easu_comp.h"
#include "fsr_rcas_comp.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_knobs.h"

namespace {

// Source views are kept one per present slot, indexed modulo this count. More slots in flight than
// this would make two of them share an entry, and a view could be destroyed while still in use.
constexpr int kSlots = 8;

// tried is set even when set-up fails, so a failure is not repeated at each present; only
// vk_fsr_release clears it. img[0] receives the EASU output and img[1] the RCAS output, both w x
// h, which is the size of the rectangle on screen.
struct FsrState {
    int tried, ok;
    PFN_vkCmdPushDescriptorSetKHR push;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline easu, rcas;
    VkSampler sampler;
    VkImage img[2];
    VmaAllocation mem[2];
    VkImageView view[2];
    uint32_t w, h;
    VkImageView src_view[kSlots];
    int logged;
};
FsrState F;

// Called before each image view or sampler here is destroyed, while the handle is still valid.
void note_destroyed(uint64_t h) { vk_hook(vk_device_hooks.destroy_note, h); }

// Creates the objects that do not depend on the picture size. After a failure, whatever was
// already made stays in F, and vk_fsr_release destroys it.
bool setup(VkCtx* c)
{
    F.tried = 1;
    F.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    if (!F.push) {
        rt_log("vk: FSR off: no VK_KHR_push_descriptor; the present scales bilinearly");
        return false;
    }
    VkDescriptorSetLayoutBinding b[2]{};
    b[0].binding = 0;
    b[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b[0].descriptorCount = 1;
    b[0].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    b[1].binding = 1;
    b[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    b[1].descriptorCount = 1;
    b[1].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // Push descriptors are written straight into the command buffer, so there is no pool and no
    // descriptor set whose lifetime must be tracked per present.
    di.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    di.bindingCount = 2;
    di.pBindings = b;
    // 32 bytes are the eight floats that pass() pushes; both shaders share this layout, so the two
    // sizes must change together.
    VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 32};
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    // This points at F.dsl, which is still empty here. The first call of the && chain below fills
    // it before vkCreatePipelineLayout reads it, so that order must stay.
    li.pSetLayouts = &F.dsl;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &pr;
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    bool ok = vkCreateDescriptorSetLayout(c->device, &di, nullptr, &F.dsl) == VK_SUCCESS &&
              vkCreatePipelineLayout(c->device, &li, nullptr, &F.layout) == VK_SUCCESS &&
              vkCreateSampler(c->device, &si, nullptr, &F.sampler) == VK_SUCCESS;
    if (ok) {
        F.easu = vk_compute_pipeline(c->device, F.layout, fsr_easu_comp, sizeof fsr_easu_comp);
        F.rcas = vk_compute_pipeline(c->device, F.layout, fsr_rcas_comp, sizeof fsr_rcas_comp);
        ok = F.easu && F.rcas;
    }
    if (!ok) {
        rt_log("vk: FSR off: its pipelines could not be created; the present scales bilinearly");
        return false;
    }
    F.ok = 1;
    rt_log("vk: FSR 1 (EASU + RCAS) ready for the present");
    return true;
}

// The GPU must be done with the images before this runs. Handles are cleared as they go, so it
// copes with a half-made set and can be called twice.
void work_drop(VkCtx* c)
{
    for (int i = 0; i < 2; i++) {
        if (F.view[i]) {
            note_destroyed((uint64_t)F.view[i]);
            vkDestroyImageView(c->device, F.view[i], nullptr);
        }
        if (F.img[i])
            vmaDestroyImage(c->vma, F.img[i], F.mem[i]);
        F.view[i] = VK_NULL_HANDLE;
        F.img[i] = VK_NULL_HANDLE;
        F.mem[i] = nullptr;
    }
    F.w = F.h = 0;
}

// Makes both images or neither: a failure at any step drops what exists. The caller relies on this
// when it takes a non-null F.img[0] to mean that the whole set is there.
bool work_make(VkCtx* c, uint32_t w, uint32_t h)
{
    for (int i = 0; i < 2; i++) {
        VkImageCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R16G16B16A16_SFLOAT;
        ii.extent = {w, h, 1};
        ii.mipLevels = ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Storage is for the passes' output, sampled for RCAS reading the EASU image, and transfer
        // source for the final blit, which may read either image.
        ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (vmaCreateImage(c->vma, &ii, &ai, &F.img[i], &F.mem[i], nullptr) != VK_SUCCESS) {
            F.img[i] = VK_NULL_HANDLE;
            F.mem[i] = nullptr;
            work_drop(c);
            return false;
        }
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = F.img[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ii.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(c->device, &vi, nullptr, &F.view[i]) != VK_SUCCESS) {
            F.view[i] = VK_NULL_HANDLE;
            work_drop(c);
            return false;
        }
    }
    F.w = w;
    F.h = h;
    return true;
}

void src_view_drop(VkCtx* c, unsigned slot)
{
    if (!F.src_view[slot])
        return;
    note_destroyed((uint64_t)F.src_view[slot]);
    vkDestroyImageView(c->device, F.src_view[slot], nullptr);
    F.src_view[slot] = VK_NULL_HANDLE;
}

// One pass: binding 0 = in (sampled), binding 1 = out (storage), the push
// constants, one dispatch of 16x16 tiles over w x h.
void pass(VkCommandBuffer cb, VkPipeline p, VkImageView in, VkImageLayout in_layout, VkImageView out,
          const float pc[8], uint32_t w, uint32_t h)
{
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
    VkDescriptorImageInfo ii[2]{};
    ii[0] = {F.sampler, in, in_layout};
    ii[1] = {VK_NULL_HANDLE, out, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wr[2]{};
    for (int i = 0; i < 2; i++) {
        wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        wr[i].dstBinding = (uint32_t)i;
        wr[i].descriptorCount = 1;
        wr[i].pImageInfo = &ii[i];
    }
    wr[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    rec_push(F.push, cb, VK_PIPELINE_BIND_POINT_COMPUTE, F.layout, 0, 2, wr);
    rc_vkCmdPushConstants(cb, F.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 32, pc);
    rc_vkCmdDispatch(cb, (w + 15) / 16, (h + 15) / 16, 1);
}

}  // namespace

// Returns 1 once the picture is fully recorded into dst, and 0 before anything has been recorded,
// so the caller can still draw it another way. src must be in GENERAL and dst in
// TRANSFER_DST_OPTIMAL. crop holds x, y, width and height within the sw x sh source.
int vk_fsr_record(VkCommandBuffer cb, unsigned slot, VkImage src, VkFormat fmt, int sw, int sh, const int* crop,
                  VkImage dst, int dx, int dy, uint32_t dw, uint32_t dh)
{
    if (!vk_fsr_wanted_live() || fmt == VK_FORMAT_UNDEFINED || !crop || !src || !dw || !dh)
        return 0;
    // One enlarged axis is enough: a 1280x720 crop shown at 1920x1080 goes on, while one shown at
    // its own size or smaller in both directions returns 0.
    if (!(dw > (uint32_t)crop[2] || dh > (uint32_t)crop[3]))
        return 0;
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    if (!F.tried)
        setup(c);
    if (!F.ok)
        return 0;
    if (!F.img[0] || F.w != dw || F.h != dh) {
        if (F.img[0]) {
            // The previous presents may still read the old work images.
            vk_queue_lock();
            // vkDeviceWaitIdle requires that no other thread uses the device's queues meanwhile,
            // hence the queue lock around it.
            vkDeviceWaitIdle(c->device);
            vk_queue_unlock();
            work_drop(c);
        }
        if (!work_make(c, dw, dh))
            return 0;
    }
    slot %= kSlots;
    // The present slot's command buffer (and so its last use of this view)
    // has completed when the present thread records into it again.
    src_view_drop(c, slot);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = src;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(c->device, &vi, nullptr, &F.src_view[slot]) != VK_SUCCESS) {
        F.src_view[slot] = VK_NULL_HANDLE;
        return 0;
    }
    int sharp = vk_fsr_sharpness_live();
    if (!F.logged) {
        F.logged = 1;
        rt_log("vk: FSR upscales %dx%d to %ux%u (sharpness %d)", crop[2], crop[3], dw, dh, sharp);
    }

    // Earlier writes to the game picture must be finished and visible before EASU samples it.
    vk_cmd_image_barrier_general(cb, src, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                 VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // UNDEFINED discards the old contents, which is fine because a pass rewrites the whole image
    // before it is read. Waiting on all commands keeps these writes behind an earlier present's
    // reads of the same images.
    for (int i = 0; i < 2; i++)
        vk_cmd_image_barrier_general(cb, F.img[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                                     VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    // In order: crop size, source size, output size, crop origin. The origin comes last although
    // it is first in crop.
    float ep[8] = {(float)crop[2], (float)crop[3], (float)sw, (float)sh,
                   (float)dw,      (float)dh,      (float)crop[0], (float)crop[1]};
    pass(cb, F.easu, F.src_view[slot], VK_IMAGE_LAYOUT_GENERAL, F.view[0], ep, dw, dh);
    int result = 0;
    // Sharpness 0 skips RCAS altogether, and the blit then takes the EASU image. Otherwise RCAS
    // has to wait for EASU's writes, which the barrier provides.
    if (sharp >= 1) {
        vk_cmd_image_barrier_general(cb, F.img[0], VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                     VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        // The scale is inverted, since a lower RCAS value sharpens more: 100 becomes 0, the
        // default 80 becomes 0.4 and 1 becomes 1.98.
        float rp[8] = {(float)dw, (float)dh, (100.0f - (float)sharp) / 50.0f, 0, 0, 0, 0, 0};
        pass(cb, F.rcas, F.view[0], VK_IMAGE_LAYOUT_GENERAL, F.view[1], rp, dw, dh);
        result = 1;
    }
    vk_cmd_image_barrier_general(cb, F.img[result], VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                 VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_BLIT_BIT,
                                 VK_ACCESS_2_TRANSFER_READ_BIT);
    // The passes only read src, so later commands need to wait for those reads but there are no
    // writes to make visible; both access masks can be 0.
    vk_cmd_image_barrier_general(cb, src, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, 0,
                                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0);
    VkImageBlit bl{};
    bl.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    bl.srcOffsets[1] = {(int32_t)dw, (int32_t)dh, 1};
    bl.dstSubresource = bl.srcSubresource;
    bl.dstOffsets[0] = {dx, dy, 0};
    bl.dstOffsets[1] = {dx + (int32_t)dw, dy + (int32_t)dh, 1};
    // Source and destination rectangles have the same size, so NEAREST moves pixels one to one. A
    // blit, unlike a plain copy, also converts the half floats to the format of dst.
    rc_vkCmdBlitImage(cb, F.img[result], VK_IMAGE_LAYOUT_GENERAL, dst, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bl,
                      VK_FILTER_NEAREST);
    return 1;
}

// It does not wait for the GPU itself, so the device must be idle when it is called. Resetting F
// also clears tried and logged: the next vk_fsr_record that gets that far sets everything up
// again.
void vk_fsr_release(void)
{
    VkCtx* c = vk_ctx();
    if (c && F.tried) {
        work_drop(c);
        for (unsigned i = 0; i < kSlots; i++)
            src_view_drop(c, i);
        if (F.easu)
            vkDestroyPipeline(c->device, F.easu, nullptr);
        if (F.rcas)
            vkDestroyPipeline(c->device, F.rcas, nullptr);
        if (F.sampler) {
            note_destroyed((uint64_t)F.sampler);
            vkDestroySampler(c->device, F.sampler, nullptr);
        }
        if (F.layout)
            vkDestroyPipelineLayout(c->device, F.layout, nullptr);
        if (F.dsl)
            vkDestroyDescriptorSetLayout(c->device, F.dsl, nullptr);
    }
    F = FsrState{};
}

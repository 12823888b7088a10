// The temporal upscaler's own compute passes: motion vectors from the scene's
// depth and cameras, CAS and the alpha carry, on one push-descriptor layout.
#include <string.h>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "platform/platform.h"
#include "tmp_alpha_spv.h"
#include "tmp_cas_spv.h"
#include "tmp_mv_spv.h"

namespace {

// Records the upscaler's compute dispatches, which share a descriptor set layout, a pipeline
// layout and a linear sampler held in g_res. vk_tmp_res_ready builds these with the motion vector
// pipeline and remembers the outcome, while lazy adds the CAS and alpha pipelines at their first
// use. A record function pushes its views and constants straight into the command buffer and
// dispatches. None of them checks that the shared objects exist, so vk_tmp_res_ready must have
// returned 1 first. vk_tmp_res_shutdown destroys everything and returns to the untried state.
struct Res {
    PlatMutex lock;
    int ok = -1;   // -1 not tried, 0 failed, 1 ready
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkPipeline mv = VK_NULL_HANDLE, cas = VK_NULL_HANDLE, alpha = VK_NULL_HANDLE;
    // Kept apart from the handles so that a pipeline that failed is not tried again at the next
    // record; destroy clears them.
    int cas_tried = 0, alpha_tried = 0;
    PFN_vkCmdPushDescriptorSetKHR push = nullptr;
    Res() { plat_mutex_init(&lock); }
};

Res g_res;

// Bindings 0, 3, 4, 5 sampled; 1 and 2 storage.
bool is_sampled(uint32_t b)
{
    // Both the layout and the descriptor writes take their type from here, which keeps the two in
    // agreement.
    return b == 0 || b >= 3;
}

// Returns 0 at the first step that fails and leaves what was already created in r for the caller
// to destroy.
int make(Res& r)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->device)
        return 0;
    // Stored before anything is created, because destroy returns early while device is null.
    r.device = c->device;
    r.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    if (!r.push)
        return 0;
    VkDescriptorSetLayoutBinding b[6]{};
    for (uint32_t i = 0; i < 6; i++) {
        b[i].binding = i;
        b[i].descriptorType = is_sampled(i) ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    li.bindingCount = 6;
    li.pBindings = b;
    if (vkCreateDescriptorSetLayout(c->device, &li, nullptr, &r.dsl) != VK_SUCCESS)
        return 0;
    // 128 bytes are the 32 floats of the motion pass, and the least push constant space Vulkan
    // guarantees; CAS uses 16 bytes of it and alpha 32.
    VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
    VkPipelineLayoutCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &r.dsl;
    pi.pushConstantRangeCount = 1;
    pi.pPushConstantRanges = &pr;
    if (vkCreatePipelineLayout(c->device, &pi, nullptr, &r.pl) != VK_SUCCESS)
        return 0;
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.maxLod = 0.0f;
    if (vkCreateSampler(c->device, &si, nullptr, &r.sampler) != VK_SUCCESS)
        return 0;
    r.mv = vk_compute_pipeline(c->device, r.pl, tmp_mv_spv, sizeof tmp_mv_spv);
    return r.mv != VK_NULL_HANDLE;
}

// Copes with a half-built r by testing handles. It does not wait for the GPU, so no command buffer
// still using these objects may be pending. The caller holds the lock and sets ok.
void destroy(Res& r)
{
    if (!r.device)
        return;
    for (VkPipeline* p : {&r.mv, &r.cas, &r.alpha})
        if (*p)
            vkDestroyPipeline(r.device, *p, nullptr);
    if (r.sampler)
        vkDestroySampler(r.device, r.sampler, nullptr);
    if (r.pl)
        vkDestroyPipelineLayout(r.device, r.pl, nullptr);
    if (r.dsl)
        vkDestroyDescriptorSetLayout(r.device, r.dsl, nullptr);
    r.mv = r.cas = r.alpha = VK_NULL_HANDLE;
    r.sampler = VK_NULL_HANDLE;
    r.pl = VK_NULL_HANDLE;
    r.dsl = VK_NULL_HANDLE;
    r.device = VK_NULL_HANDLE;
    r.cas_tried = r.alpha_tried = 0;
    r.push = nullptr;
}

// A pipeline made on first use, with its one log line.
VkPipeline lazy(VkPipeline* p, int* tried, const uint32_t* code, size_t bytes, const char* name)
{
    // The lock covers both the test and the creation, so two recording threads cannot build the
    // same pipeline twice.
    plat_mutex_lock(&g_res.lock);
    if (!*tried) {
        *tried = 1;
        *p = vk_compute_pipeline(g_res.device, g_res.pl, code, bytes);
        rt_log("temporal: %s %s", name, *p ? "ready" : "could not be set up");
    }
    VkPipeline out = *p;
    plat_mutex_unlock(&g_res.lock);
    return out;
}

struct Bind {
    uint32_t binding;
    VkImageView view;
};

// n may be at most 6, the size of the two arrays. The images must be in the GENERAL layout when
// the dispatch runs.
void push_views(VkCommandBuffer cb, const Bind* b, uint32_t n)
{
    VkDescriptorImageInfo ii[6]{};
    VkWriteDescriptorSet w[6]{};
    for (uint32_t i = 0; i < n; i++) {
        ii[i].imageView = b[i].view;
        ii[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        ii[i].sampler = is_sampled(b[i].binding) ? g_res.sampler : VK_NULL_HANDLE;
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstBinding = b[i].binding;
        w[i].descriptorCount = 1;
        w[i].descriptorType =
            is_sampled(b[i].binding) ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        w[i].pImageInfo = &ii[i];
    }
    g_res.push(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_res.pl, 0, n, w);
}

void dispatch(VkCommandBuffer cb, VkPipeline p, const void* pc, uint32_t bytes, uint32_t w, uint32_t h)
{
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
    vkCmdPushConstants(cb, g_res.pl, VK_SHADER_STAGE_COMPUTE_BIT, 0, bytes, pc);
    // One group per 8 by 8 block, rounded up so that the edge is covered: 1921 x 1080 gives 241 x
    // 135 groups.
    vkCmdDispatch(cb, (w + 7) / 8, (h + 7) / 8, 1);
}

void full_barrier(VkCommandBuffer cb)
{
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

}  // namespace

// Does the work once. A failure is remembered too, so later calls return 0 without retrying until
// vk_tmp_res_shutdown.
int vk_tmp_res_ready(void)
{
    Res& r = g_res;
    plat_mutex_lock(&r.lock);
    if (r.ok < 0) {
        r.ok = make(r);
        if (!r.ok) {
            destroy(r);
            rt_log("temporal: the motion vector pass could not be set up: the game's own upscaling");
        }
    }
    int ok = r.ok;
    plat_mutex_unlock(&r.lock);
    return ok;
}

// The 0 to 1 depth of a point at view distance 12 between the planes n and f. For n = 4 and f =
// 24: 192 / 12 = 16, (28 - 16) / 20 = 0.6, and (0.6 + 1) / 2 = 0.8.
float vk_tmp_kart_depth(float n, float f)
{
    // Written as a negation so that NaN planes are caught along with equal or swapped ones.
    if (!(f > n))
        return 0.0f;
    return ((n + f - 2.0f * f * n / 12.0f) / (f - n) + 1.0f) * 0.5f;
}

void vk_tmp_mv_record(VkCommandBuffer cb, VkImageView depth, VkImageView colour, VkImageView prev_colour,
                      VkImageView prev_depth, VkImageView mv_out, VkImageView z_out, const VkTmpMvArgs& a)
{
    float pc[32] = {};
    // Column-major: column j, row i at j * 4 + i.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            pc[j * 4 + i] = (float)a.R[i * 4 + j];
    // Floats 18 and 19 stay zero, so the three groups of four below start at 20, 24 and 28 and
    // fill the block exactly.
    pc[16] = (float)a.w;
    pc[17] = (float)a.h;
    const float kart[4] = {a.k, 0.5f, 0.78f, a.kz};
    const float circle[4] = {a.c, 0.3f, 0.32f, 0.6f};
    const float hist[4] = {a.d, a.near_z, a.far_z, 0.0f};
    memcpy(pc + 20, kart, sizeof kart);
    memcpy(pc + 24, circle, sizeof circle);
    memcpy(pc + 28, hist, sizeof hist);
    const Bind b[] = {{0, depth}, {3, colour}, {4, prev_colour}, {5, prev_depth}, {1, mv_out}, {2, z_out}};
    push_views(cb, b, 6);
    dispatch(cb, g_res.mv, pc, sizeof pc, a.w, a.h);
    // Makes the motion and depth just written visible to the engine that reads them next.
    full_barrier(cb);
}

// Returns 0 with nothing recorded when the pipeline is missing, and the caller then keeps src as
// its picture. The barrier before the dispatch covers writes to src; the one after it is left to
// the caller.
int vk_tmp_cas_record(VkCommandBuffer cb, VkImageView src, VkImageView dst, uint32_t w, uint32_t h, float s)
{
    VkPipeline p = lazy(&g_res.cas, &g_res.cas_tried, tmp_cas_spv, sizeof tmp_cas_spv, "CAS");
    if (!p)
        return 0;
    full_barrier(cb);
    const float pc[4] = {s, (float)w, (float)h, 0.0f};
    const Bind b[] = {{3, src}, {1, dst}};
    push_views(cb, b, 2);
    dispatch(cb, p, pc, sizeof pc, w, h);
    return 1;
}

// Dispatches over the output size ow x oh, while src has the input size w x h. It records no
// barrier of its own.
int vk_tmp_alpha_record(VkCommandBuffer cb, VkImageView src, VkImageView dst, uint32_t w, uint32_t h, uint32_t ow,
                        uint32_t oh, float jx, float jy)
{
    VkPipeline p = lazy(&g_res.alpha, &g_res.alpha_tried, tmp_alpha_spv, sizeof tmp_alpha_spv, "the alpha pass");
    if (!p)
        return 0;
    const float pc[8] = {(float)w, (float)h, (float)ow, (float)oh, jx, jy, 0.0f, 0.0f};
    const Bind b[] = {{3, src}, {1, dst}};
    push_views(cb, b, 2);
    dispatch(cb, p, pc, sizeof pc, ow, oh);
    return 1;
}

void vk_tmp_res_shutdown(void)
{
    plat_mutex_lock(&g_res.lock);
    destroy(g_res);
    // Back to untried, so the next vk_tmp_res_ready builds everything afresh.
    g_res.ok = -1;
    plat_mutex_unlock(&g_res.lock);
}

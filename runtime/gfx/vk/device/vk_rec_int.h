// Private to the recorder's files (vk_rec*.cpp): the argument record of each
// packet, the ownership state the wrappers read, and the GPU guard's entry
// points. Every record is the payload's first bytes: natural alignment,
// padded to whole words, zero-filled before it is written; the copied arrays
// follow it, each on an 8-byte boundary, and its pointers point to them.
#pragma once

#include <atomic>

#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"

// ---- Ownership ------------------------------------------------------------------
// Written by the producer (rec_begin, rec_end, rec_suspend, rec_resume); read
// by every thread that calls a wrapper. Calls for rec_cb go through the ring
// while rec_live is 1.
extern std::atomic<int>& rec_live;
extern std::atomic<VkCommandBuffer>& rec_cb;

// ---- GPU guard (diagnostics, not built yet: every name may be null) ------------
// vk_guard: -1 undecided, 0 off, 1 on; vk_guard_on_slow decides it once.
extern int vk_guard __attribute__((weak));
int vk_guard_on_slow(void) __attribute__((weak));
void vk_guard_bound_pipe(VkCommandBuffer cb, uint32_t bp, VkPipeline p) __attribute__((weak));
void vk_guard_bound_sets(VkCommandBuffer cb, uint32_t bp, uint32_t first, uint32_t n, const VkDescriptorSet* s)
    __attribute__((weak));
void vk_guard_pushed(VkCommandBuffer cb, uint32_t bp, uint32_t set) __attribute__((weak));

// 1 when the GPU guard is on (deciding it on the first call that asks).
inline int rec_guard_on(void)
{
    if (!&vk_guard)
        return 0;
    if (vk_guard > 0)
        return 1;
    return vk_guard == -1 && vk_guard_on_slow ? vk_guard_on_slow() : 0;
}

// ---- Ops ------------------------------------------------------------------------
enum RecOp : uint32_t {
    REC_PAD = 0,
    REC_BEGIN_QUERY, REC_BEGIN_RENDERING, REC_BIND_DESCRIPTOR_SETS, REC_BIND_INDEX_BUFFER, REC_BIND_PIPELINE,
    REC_BIND_VERTEX_BUFFERS2, REC_BLIT_IMAGE, REC_CLEAR_ATTACHMENTS, REC_CLEAR_COLOR_IMAGE,
    REC_CLEAR_DEPTH_STENCIL_IMAGE, REC_COPY_BUFFER, REC_COPY_BUFFER_TO_IMAGE, REC_COPY_IMAGE,
    REC_COPY_IMAGE_TO_BUFFER, REC_DISPATCH, REC_DISPATCH_INDIRECT, REC_DRAW, REC_DRAW_INDEXED,
    REC_DRAW_INDEXED_INDIRECT, REC_DRAW_INDEXED_INDIRECT_COUNT, REC_DRAW_INDIRECT, REC_DRAW_INDIRECT_COUNT,
    REC_END_QUERY, REC_END_RENDERING, REC_FILL_BUFFER, REC_PIPELINE_BARRIER2, REC_PUSH_CONSTANTS,
    REC_RESET_QUERY_POOL, REC_RESOLVE_IMAGE, REC_SET_BLEND_CONSTANTS, REC_SET_CULL_MODE, REC_SET_DEPTH_BIAS,
    REC_SET_DEPTH_BIAS_ENABLE, REC_SET_DEPTH_COMPARE_OP, REC_SET_DEPTH_TEST_ENABLE, REC_SET_DEPTH_WRITE_ENABLE,
    REC_SET_FRONT_FACE, REC_SET_PRIMITIVE_RESTART_ENABLE, REC_SET_PRIMITIVE_TOPOLOGY,
    REC_SET_RASTERIZER_DISCARD_ENABLE, REC_SET_SCISSOR_WITH_COUNT, REC_SET_STENCIL_COMPARE_MASK,
    REC_SET_STENCIL_OP, REC_SET_STENCIL_REFERENCE, REC_SET_STENCIL_TEST_ENABLE, REC_SET_STENCIL_WRITE_MASK,
    REC_SET_VIEWPORT_WITH_COUNT, REC_WRITE_TIMESTAMP, REC_WRITE_TIMESTAMP2,
    REC_PUSH_TPL, REC_PUSH, REC_VERTEX_INPUT, REC_BOOL, REC_POLYGON_MODE, REC_DRAW_MESH, REC_BLEND_ENABLE,
    REC_BLEND_EQUATION, REC_WRITE_MASK, REC_MARKER, REC_CHECKPOINT, REC_UPD_TPL,
    REC_OPS
};
static_assert(REC_OPS == 62, "62 ops");

// ---- Argument records -------------------------------------------------------------
struct A_BeginQuery { VkQueryPool p; uint32_t q; VkQueryControlFlags f; };
struct A_BindDescriptorSets {
    VkPipelineBindPoint bp; VkPipelineLayout l; uint32_t first, n, nd; const VkDescriptorSet* s; const uint32_t* d;
};
struct A_BindIndexBuffer { VkBuffer b; VkDeviceSize o; VkIndexType t; };
struct A_BindPipeline { VkPipelineBindPoint bp; VkPipeline p; };
struct A_BindVertexBuffers2 {
    uint32_t first, n; const VkBuffer* b; const VkDeviceSize *o, *sz, *st;
};
// Blit, copy and resolve between images (f 0 but for a blit).
struct A_Img { VkImage s; VkImageLayout sl; VkImage d; VkImageLayout dl; uint32_t n; const void* r; VkFilter f; };
struct A_ClearAttachments { uint32_t na, nr; const VkClearAttachment* a; const VkClearRect* r; };
// v: the colour, or the depth-stencil value in its first 8 bytes.
struct A_ClearImage { VkImage i; VkImageLayout l; VkClearColorValue v; uint32_t n; const VkImageSubresourceRange* r; };
// Copies with a buffer: s and d are the handles (buffer or image), l the image's layout (0 buffer to buffer).
struct A_Xfer { uint64_t s, d; VkImageLayout l; uint32_t n; const void* r; };
struct A_Dispatch { uint32_t x, y, z; };
struct A_DispatchIndirect { VkBuffer b; VkDeviceSize o; };
struct A_Draw { uint32_t n, i, f, fi; };
struct A_DrawIndexed { uint32_t n, i, f; int32_t v; uint32_t fi; };
struct A_DrawIndexedIndirect { VkBuffer b; VkDeviceSize o; uint32_t n, s; };
struct A_DrawIndexedIndirectCount { VkBuffer b; VkDeviceSize o; VkBuffer cb2; VkDeviceSize co; uint32_t n, s; };
struct A_DrawIndirect { VkBuffer b; VkDeviceSize o; uint32_t n, s; };
struct A_DrawIndirectCount { VkBuffer b; VkDeviceSize o; VkBuffer cb2; VkDeviceSize co; uint32_t n, s; };
struct A_EndQuery { VkQueryPool p; uint32_t q; };
struct A_EndRendering { int unused; };
struct A_FillBuffer { VkBuffer b; VkDeviceSize o; VkDeviceSize n; uint32_t v; };
struct A_PushConstants { VkPipelineLayout l; VkShaderStageFlags st; uint32_t o, n; const void* v; };
struct A_ResetQueryPool { VkQueryPool p; uint32_t f, n; };
struct A_SetBlendConstants { float c[4]; };
struct A_SetCullMode { VkCullModeFlags v; };
struct A_SetDepthBias { float c, cl, s; };
struct A_SetDepthBiasEnable { VkBool32 v; };
struct A_SetDepthCompareOp { VkCompareOp v; };
struct A_SetDepthTestEnable { VkBool32 v; };
struct A_SetDepthWriteEnable { VkBool32 v; };
struct A_SetFrontFace { VkFrontFace v; };
struct A_SetPrimitiveRestartEnable { VkBool32 v; };
struct A_SetPrimitiveTopology { VkPrimitiveTopology v; };
struct A_SetRasterizerDiscardEnable { VkBool32 v; };
struct A_SetScissorWithCount { uint32_t n; const VkRect2D* r; };
struct A_SetStencilCompareMask { VkStencilFaceFlags f; uint32_t v; };
struct A_SetStencilOp { VkStencilFaceFlags f; VkStencilOp x, y, z; VkCompareOp d; };
struct A_SetStencilReference { VkStencilFaceFlags f; uint32_t v; };
struct A_SetStencilTestEnable { VkBool32 v; };
struct A_SetStencilWriteMask { VkStencilFaceFlags f; uint32_t v; };
struct A_SetViewportWithCount { uint32_t n; const VkViewport* v; };
struct A_WriteTimestamp { VkPipelineStageFlagBits s; VkQueryPool p; uint32_t q; };
struct A_WriteTimestamp2 { VkPipelineStageFlags2 s; VkQueryPool p; uint32_t q; };
struct A_PushTpl {
    PFN_vkCmdPushDescriptorSetWithTemplateKHR fn; VkDescriptorUpdateTemplate tpl; VkPipelineLayout l; uint32_t set;
    const void* data;
};
struct A_Push {
    PFN_vkCmdPushDescriptorSetKHR fn; VkPipelineBindPoint bp; VkPipelineLayout l; uint32_t set, n;
    VkWriteDescriptorSet* w;
};
struct A_VertexInput {
    PFN_vkCmdSetVertexInputEXT fn; uint32_t nb, na; const VkVertexInputBindingDescription2EXT* b;
    const VkVertexInputAttributeDescription2EXT* v;
};
struct A_Bool { RecBoolFn fn; VkBool32 v; };
struct A_PolygonMode { PFN_vkCmdSetPolygonModeEXT fn; VkPolygonMode m; };
struct A_DrawMesh { PFN_vkCmdDrawMeshTasksEXT fn; uint32_t x, y, z; };
// Per colour attachment state (ops 56-58); fn is the matching entry point.
struct A_Targets { PFN_vkVoidFunction fn; uint32_t first, n; const void* v; };
struct A_Marker { PFN_vkCmdWriteBufferMarkerAMD fn; VkPipelineStageFlagBits stage; VkBuffer b; VkDeviceSize o; uint32_t v; };
struct A_Checkpoint { PFN_vkCmdSetCheckpointNV fn; const void* m; };
struct A_UpdTpl {
    PFN_vkUpdateDescriptorSetWithTemplate fn; VkDevice dev; VkDescriptorSet set; VkDescriptorUpdateTemplate tpl;
    const void* data;
};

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

// How long the producer polls the recorder's tail before it sleeps, in a
// drain or on a full ring (ns): at the end of a part the recorder usually
// has a batch or less left to replay.
constexpr uint64_t REC_SPIN_NS = 20000;
// The recorder thread sleeps once it has caught up and is woken when this
// many words (a batch) were published past its tail, or when the producer
// waits for it (a drain, a full ring). About 100 draws of the replay: the
// wake-up's system calls are a few hundredths of a microsecond a draw, and
// a drain waits for at most one batch's replay.
constexpr uint64_t REC_WAKE_WORDS = 2048;
// A part that begins with the ring replayed to its end and at least this many
// words into the ring starts again at its first word (vk_rec.cpp,
// restart_ring): 128 KiB, a few hundred draws of room before the recorder
// has to have passed the pad.
constexpr uint64_t REC_RESTART_WORDS = 16384;
// The longest sleep of the recorder thread while the producer owns a command
// buffer (ns); after it the thread replays what is there, batch or not.
// Between parts it sleeps until woken.
constexpr uint64_t REC_NAP_NS = 1000000;

// The recorder thread's sleeps so far (it counts one before each announced
// sleep, whether or not it then waits). Any thread.
uint32_t rec_naps(void);
// The recorder thread's wake-ups set by the producer so far (a batch, a
// wait, a part's start). The producer's thread.
uint32_t rec_wakes(void);

// Test seams of the recorder thread's sleep. rec_nap_ns: its bound while the
// producer owns a buffer (REC_NAP_NS unless a test lengthens it). A non-null
// rec_nap_seam is called by the recorder thread in each sleep: stage 0
// before it announces the sleep, 1 after the announcement and before it
// re-reads the producer's position and waits, 2 when it has decided to wait
// and is about to. A test that holds the thread there forces the
// interleavings of the hand-shake (vk_rec.cpp).
extern std::atomic<uint64_t> rec_nap_ns;
extern std::atomic<void (*)(int)> rec_nap_seam;
// 1 (the default): a drain that finds the recorder thread asleep replays the
// rest itself. A test or benchmark sets 0, from the producer's thread between
// its calls, so that every drain wakes the thread and waits for it.
extern std::atomic<int> rec_take_over_on;

// ---- GPU guard ---------------------------------------------------------------------
// 1 when the GPU guard is on (deciding it on the first call that asks).
inline int rec_guard_on(void) { return vk_guard_on(); }

// ---- Ops ------------------------------------------------------------------------
// The commands, in op order: X(op, Name, classes, kind, fields). The name is
// the op's name in logs and, for a Vulkan command, its vkCmd<Name>. The classes:
//   RC_DRAW     a draw or dispatch (the recorder diff's unit);
//   RC_CAPTURE  a reused draw's capture may hold it;
//   RC_DYNAMIC  a dynamic state of its own slot (with RC_CAPTURE; these stand
//               together, their slots in op order).
// The kind says what the list writes for the op:
//   PLAIN  the argument record A_<Name> of the fields (type, name) in order,
//          the wrapper rc_vkCmd<Name> (its parameters the fields) and its case
//          of the replay, which calls vkCmd<Name> with the fields in order;
//   WRAP   the record and the replay's case; the wrapper is written by hand;
//   HAND   none: records that copy arrays or pNext chains, or call an
//          extension's entry point, are written by hand in vk_rec.cpp.
#define REC_COMMANDS(X)                                                                                              \
    X(REC_PAD, pad, 0, HAND)                                                                                         \
    X(REC_BEGIN_QUERY, BeginQuery, 0, PLAIN,                                                                         \
      (VkQueryPool, p)(uint32_t, q)(VkQueryControlFlags, f))                                                         \
    X(REC_BEGIN_RENDERING, BeginRendering, 0, HAND)                                                                  \
    X(REC_BIND_DESCRIPTOR_SETS, BindDescriptorSets, RC_CAPTURE, HAND)                                                \
    X(REC_BIND_INDEX_BUFFER, BindIndexBuffer, RC_CAPTURE, PLAIN,                                                     \
      (VkBuffer, b)(VkDeviceSize, o)(VkIndexType, t))                                                                \
    X(REC_BIND_PIPELINE, BindPipeline, RC_CAPTURE, WRAP,                                                             \
      (VkPipelineBindPoint, bp)(VkPipeline, p))                                                                      \
    X(REC_BIND_VERTEX_BUFFERS2, BindVertexBuffers2, RC_CAPTURE, HAND)                                                \
    X(REC_BLIT_IMAGE, BlitImage, 0, HAND)                                                                            \
    X(REC_CLEAR_ATTACHMENTS, ClearAttachments, 0, HAND)                                                              \
    X(REC_CLEAR_COLOR_IMAGE, ClearColorImage, 0, HAND)                                                               \
    X(REC_CLEAR_DEPTH_STENCIL_IMAGE, ClearDepthStencilImage, 0, HAND)                                                \
    X(REC_COPY_BUFFER, CopyBuffer, 0, HAND)                                                                          \
    X(REC_COPY_BUFFER_TO_IMAGE, CopyBufferToImage, 0, HAND)                                                          \
    X(REC_COPY_IMAGE, CopyImage, 0, HAND)                                                                            \
    X(REC_COPY_IMAGE_TO_BUFFER, CopyImageToBuffer, 0, HAND)                                                          \
    X(REC_DISPATCH, Dispatch, RC_DRAW, PLAIN,                                                                        \
      (uint32_t, x)(uint32_t, y)(uint32_t, z))                                                                       \
    X(REC_DISPATCH_INDIRECT, DispatchIndirect, RC_DRAW, PLAIN,                                                       \
      (VkBuffer, b)(VkDeviceSize, o))                                                                                \
    X(REC_DRAW, Draw, RC_DRAW | RC_CAPTURE, PLAIN,                                                                   \
      (uint32_t, n)(uint32_t, i)(uint32_t, f)(uint32_t, fi))                                                         \
    X(REC_DRAW_INDEXED, DrawIndexed, RC_DRAW | RC_CAPTURE, PLAIN,                                                    \
      (uint32_t, n)(uint32_t, i)(uint32_t, f)(int32_t, v)(uint32_t, fi))                                             \
    X(REC_DRAW_INDEXED_INDIRECT, DrawIndexedIndirect, RC_DRAW, PLAIN,                                                \
      (VkBuffer, b)(VkDeviceSize, o)(uint32_t, n)(uint32_t, s))                                                      \
    X(REC_DRAW_INDEXED_INDIRECT_COUNT, DrawIndexedIndirectCount, RC_DRAW, PLAIN,                                     \
      (VkBuffer, b)(VkDeviceSize, o)(VkBuffer, cb2)(VkDeviceSize, co)(uint32_t, n)(uint32_t, s))                     \
    X(REC_DRAW_INDIRECT, DrawIndirect, RC_DRAW, PLAIN,                                                               \
      (VkBuffer, b)(VkDeviceSize, o)(uint32_t, n)(uint32_t, s))                                                      \
    X(REC_DRAW_INDIRECT_COUNT, DrawIndirectCount, RC_DRAW, PLAIN,                                                    \
      (VkBuffer, b)(VkDeviceSize, o)(VkBuffer, cb2)(VkDeviceSize, co)(uint32_t, n)(uint32_t, s))                     \
    X(REC_END_QUERY, EndQuery, 0, PLAIN,                                                                             \
      (VkQueryPool, p)(uint32_t, q))                                                                                 \
    X(REC_END_RENDERING, EndRendering, 0, HAND)                                                                      \
    X(REC_FILL_BUFFER, FillBuffer, 0, PLAIN,                                                                         \
      (VkBuffer, b)(VkDeviceSize, o)(VkDeviceSize, n)(uint32_t, v))                                                  \
    X(REC_PIPELINE_BARRIER2, PipelineBarrier2, 0, HAND)                                                              \
    X(REC_PUSH_CONSTANTS, PushConstants, 0, HAND)                                                                    \
    X(REC_RESET_QUERY_POOL, ResetQueryPool, 0, PLAIN,                                                                \
      (VkQueryPool, p)(uint32_t, f)(uint32_t, n))                                                                    \
    X(REC_RESOLVE_IMAGE, ResolveImage, 0, HAND)                                                                      \
    X(REC_SET_BLEND_CONSTANTS, SetBlendConstants, RC_CAPTURE | RC_DYNAMIC, HAND)                                     \
    X(REC_SET_CULL_MODE, SetCullMode, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                                \
      (VkCullModeFlags, v))                                                                                          \
    X(REC_SET_DEPTH_BIAS, SetDepthBias, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                              \
      (float, c)(float, cl)(float, s))                                                                               \
    X(REC_SET_DEPTH_BIAS_ENABLE, SetDepthBiasEnable, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                 \
      (VkBool32, v))                                                                                                 \
    X(REC_SET_DEPTH_COMPARE_OP, SetDepthCompareOp, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                   \
      (VkCompareOp, v))                                                                                              \
    X(REC_SET_DEPTH_TEST_ENABLE, SetDepthTestEnable, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                 \
      (VkBool32, v))                                                                                                 \
    X(REC_SET_DEPTH_WRITE_ENABLE, SetDepthWriteEnable, RC_CAPTURE | RC_DYNAMIC, PLAIN,                               \
      (VkBool32, v))                                                                                                 \
    X(REC_SET_FRONT_FACE, SetFrontFace, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                              \
      (VkFrontFace, v))                                                                                              \
    X(REC_SET_PRIMITIVE_RESTART_ENABLE, SetPrimitiveRestartEnable, RC_CAPTURE | RC_DYNAMIC, PLAIN,                   \
      (VkBool32, v))                                                                                                 \
    X(REC_SET_PRIMITIVE_TOPOLOGY, SetPrimitiveTopology, RC_CAPTURE | RC_DYNAMIC, PLAIN,                              \
      (VkPrimitiveTopology, v))                                                                                      \
    X(REC_SET_RASTERIZER_DISCARD_ENABLE, SetRasterizerDiscardEnable, RC_CAPTURE | RC_DYNAMIC, PLAIN,                 \
      (VkBool32, v))                                                                                                 \
    X(REC_SET_SCISSOR_WITH_COUNT, SetScissorWithCount, RC_CAPTURE | RC_DYNAMIC, HAND)                                \
    X(REC_SET_STENCIL_COMPARE_MASK, SetStencilCompareMask, RC_CAPTURE | RC_DYNAMIC, PLAIN,                           \
      (VkStencilFaceFlags, f)(uint32_t, v))                                                                          \
    X(REC_SET_STENCIL_OP, SetStencilOp, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                              \
      (VkStencilFaceFlags, f)(VkStencilOp, x)(VkStencilOp, y)(VkStencilOp, z)(VkCompareOp, d))                       \
    X(REC_SET_STENCIL_REFERENCE, SetStencilReference, RC_CAPTURE | RC_DYNAMIC, PLAIN,                                \
      (VkStencilFaceFlags, f)(uint32_t, v))                                                                          \
    X(REC_SET_STENCIL_TEST_ENABLE, SetStencilTestEnable, RC_CAPTURE | RC_DYNAMIC, PLAIN,                             \
      (VkBool32, v))                                                                                                 \
    X(REC_SET_STENCIL_WRITE_MASK, SetStencilWriteMask, RC_CAPTURE | RC_DYNAMIC, PLAIN,                               \
      (VkStencilFaceFlags, f)(uint32_t, v))                                                                          \
    X(REC_SET_VIEWPORT_WITH_COUNT, SetViewportWithCount, RC_CAPTURE | RC_DYNAMIC, HAND)                              \
    X(REC_WRITE_TIMESTAMP, WriteTimestamp, 0, PLAIN,                                                                 \
      (VkPipelineStageFlagBits, s)(VkQueryPool, p)(uint32_t, q))                                                     \
    X(REC_WRITE_TIMESTAMP2, WriteTimestamp2, 0, PLAIN,                                                               \
      (VkPipelineStageFlags2, s)(VkQueryPool, p)(uint32_t, q))                                                       \
    X(REC_PUSH_TPL, PushTpl, 0, HAND)                                                                                \
    X(REC_PUSH, Push, 0, HAND)                                                                                       \
    X(REC_VERTEX_INPUT, VertexInput, RC_CAPTURE, HAND)                                                               \
    X(REC_BOOL, Bool, RC_CAPTURE, HAND)                                                                              \
    X(REC_POLYGON_MODE, PolygonMode, RC_CAPTURE, HAND)                                                               \
    X(REC_DRAW_MESH, DrawMesh, RC_DRAW, HAND)                                                                        \
    X(REC_BLEND_ENABLE, BlendEnable, RC_CAPTURE, HAND)                                                               \
    X(REC_BLEND_EQUATION, BlendEquation, RC_CAPTURE, HAND)                                                           \
    X(REC_WRITE_MASK, WriteMask, RC_CAPTURE, HAND)                                                                   \
    X(REC_MARKER, Marker, 0, HAND)                                                                                   \
    X(REC_CHECKPOINT, Checkpoint, 0, HAND)                                                                           \
    X(REC_UPD_TPL, UpdTpl, 0, HAND)                                                                                  \
    X(REC_BEGIN_CB, BeginCb, 0, HAND)

enum : uint8_t { RC_DRAW = 1, RC_CAPTURE = 2, RC_DYNAMIC = 4 };

enum RecOp : uint32_t {
#define REC_ENUM_ROW(op, name, cls, ...) op,
    REC_COMMANDS(REC_ENUM_ROW)
#undef REC_ENUM_ROW
    REC_OPS
};
static_assert(REC_OPS == 63, "63 ops");

inline constexpr uint8_t k_rec_classes[REC_OPS] = {
#define REC_CLASS_ROW(op, name, cls, ...) (uint8_t)(cls),
    REC_COMMANDS(REC_CLASS_ROW)
#undef REC_CLASS_ROW
};
// The classes of op; none above REC_OPS.
constexpr uint8_t rec_op_classes(uint32_t op) { return op < REC_OPS ? k_rec_classes[op] : 0; }

// The dynamic states stand together from SetBlendConstants: their slots are
// numbered from it.
constexpr bool rec_dynamic_together()
{
    for (uint32_t op = 0; op < REC_OPS; op++) {
        const bool dyn = rec_op_classes(op) & RC_DYNAMIC;
        if (dyn != (op >= REC_SET_BLEND_CONSTANTS && op <= REC_SET_VIEWPORT_WITH_COUNT))
            return false;
    }
    return true;
}
static_assert(rec_dynamic_together(), "the dynamic states are not one run from SetBlendConstants");

// ---- Field lists ------------------------------------------------------------------
// A command's fields are a sequence (type, name)(type, name)...; each macro
// below writes the sequence in one form (the last name of each expansion is
// pasted with _END, which writes nothing).
#define REC_SEQ_END(...) REC_SEQ_END_(__VA_ARGS__)
#define REC_SEQ_END_(...) __VA_ARGS__##_END
// "type name;" each: the record's members.
#define REC_MEMBERS(seq) REC_SEQ_END(REC_MEM_A seq)
#define REC_MEM_A(t, n) t n; REC_MEM_B
#define REC_MEM_B(t, n) t n; REC_MEM_A
#define REC_MEM_A_END
#define REC_MEM_B_END
// ", type name" each: the wrapper's parameters after the command buffer.
#define REC_PARAMS(seq) REC_SEQ_END(REC_PAR_A seq)
#define REC_PAR_A(t, n) , t n REC_PAR_B
#define REC_PAR_B(t, n) , t n REC_PAR_A
#define REC_PAR_A_END
#define REC_PAR_B_END
// ", name" each: the direct call's arguments.
#define REC_ARGS(seq) REC_SEQ_END(REC_ARG_A seq)
#define REC_ARG_A(t, n) , n REC_ARG_B
#define REC_ARG_B(t, n) , n REC_ARG_A
#define REC_ARG_A_END
#define REC_ARG_B_END
// "a->name = name;" each: the record written field by field (the padding
// between fields stays zero).
#define REC_ASSIGN(seq) REC_SEQ_END(REC_ASG_A seq)
#define REC_ASG_A(t, n) a->n = n; REC_ASG_B
#define REC_ASG_B(t, n) a->n = n; REC_ASG_A
#define REC_ASG_A_END
#define REC_ASG_B_END
// ", a.name" each: the replay's call from the record a.
#define REC_FIELD_ARGS(seq) REC_SEQ_END(REC_FLD_A seq)
#define REC_FLD_A(t, n) , a.n REC_FLD_B
#define REC_FLD_B(t, n) , a.n REC_FLD_A
#define REC_FLD_A_END
#define REC_FLD_B_END

// ---- Argument records -------------------------------------------------------------
// The records of the PLAIN and WRAP commands, from the list.
#define REC_RECORD_ROW(op, name, cls, kind, ...) REC_RECORD_##kind(name, __VA_ARGS__)
#define REC_RECORD_PLAIN(name, seq) struct A_##name { REC_MEMBERS(seq) };
#define REC_RECORD_WRAP REC_RECORD_PLAIN
#define REC_RECORD_HAND(name, ...)
REC_COMMANDS(REC_RECORD_ROW)
#undef REC_RECORD_ROW
#undef REC_RECORD_PLAIN
#undef REC_RECORD_WRAP
#undef REC_RECORD_HAND

// The records written by hand.
struct A_BindDescriptorSets {
    VkPipelineBindPoint bp; VkPipelineLayout l; uint32_t first, n, nd; const VkDescriptorSet* s; const uint32_t* d;
};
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
struct A_EndRendering { int unused; };
struct A_PushConstants { VkPipelineLayout l; VkShaderStageFlags st; uint32_t o, n; const void* v; };
struct A_SetBlendConstants { float c[4]; };
struct A_SetScissorWithCount { uint32_t n; const VkRect2D* r; };
struct A_SetViewportWithCount { uint32_t n; const VkViewport* v; };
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
// The part's vkBeginCommandBuffer (a primary buffer: no inheritance, no chain).
struct A_BeginCb { PFN_vkBeginCommandBuffer fn; VkCommandBufferUsageFlags flags; };
struct A_UpdTpl {
    PFN_vkUpdateDescriptorSetWithTemplate fn; VkDevice dev; VkDescriptorSet set; VkDescriptorUpdateTemplate tpl;
    const void* data;
};

// The command recorder: the replay side records every Vulkan command through
// these wrappers, which have the arguments of the Vulkan commands. For the one
// command buffer the recorder owns (between rec_begin and rec_end) a wrapper
// turns the call into a packet of a single-producer, single-consumer ring and
// returns at once; the "vk recorder" thread makes the real calls in order (a
// drain that finds it asleep makes the rest itself). For every other command
// buffer the wrapper calls Vulkan directly.
// Part of the back end's chief header (vk.h): include that.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

struct PlatThread;

// ---- Ring primitives (producer thread) ------------------------------------------------
// Ring: 2^21 words of 64 bits; a packet is a header word (bits 0-15 the op,
// bits 32-63 the length in words, header included) and its payload. Only the
// producer (the thread that calls rec_begin) calls these; no lock is taken.
constexpr uint64_t REC_RING_WORDS = 1ull << 21;
// Reserves a packet of op with a zero-filled payload of bytes and returns the
// payload, valid until rec_pub; fatal at 4 MiB or more. A packet that would
// cross the ring's end follows a pad packet and starts at index 0. Blocks
// (spinning) while the ring is full. The caller fills it, then rec_pub().
void* rec_put(uint32_t op, size_t bytes);
// Publishes every packet reserved so far (handing the last one to the
// recorder diff and the state slots when they are on) and wakes the
// recorder thread if it sleeps.
void rec_pub(void);
// Copies bytes of arr to *at and advances *at by bytes rounded up to 8;
// NULL (and *at unchanged) for a NULL arr or 0 bytes.
void* rec_tail_copy(uint8_t** at, const void* arr, size_t bytes);
// The producer's position in words (it only grows); the ring word of a
// position (modulo the ring's size). The word stays until the ring comes
// round again.
uint64_t rec_put_pos(void);
const uint64_t* rec_ring_word(uint64_t pos);
// The op's name ("Draw"), "?" above 62.
const char* rec_op_name(uint32_t op);

// ---- Ownership and waiting (the producer: the thread that called rec_begin) --------
// Right after the command buffer of a submission part is begun. The first
// call reads QELT_VK_RECORDER (default "1"; "0" off, "ab"/"ba" only in the
// B/A blocks of QELT_AB) and QELT_REC_DIFF, and starts "vk recorder"; with
// the device up (vk_ctx) it also takes the device's entry points, which the
// recorder thread calls for the core commands of every part whose cb was
// allocated from that device (the loader's for any other). cb is noted on
// every call; the recorder owns it when it is on for this part.
void rec_begin(VkCommandBuffer cb);
// Begins cb (a primary buffer: no inheritance, no chain; flags its usage)
// through fn, then does as rec_begin. When the recorder owns cb for the part
// the begin is the part's first packet and the recorder thread (woken by
// rec_begin) usually makes it: beginning a buffer that was recorded before
// resets it, and the driver then frees every command of the earlier
// recording; that stays off the producer unless a drain comes before the
// thread woke. Fatal on failure (on the thread that replays the packet). Else fn is called here. A caller that then records into cb
// itself suspends first (rec_suspend), as for any owned buffer: that drains
// the begin too.
void rec_begin_cb(PFN_vkBeginCommandBuffer fn, VkCommandBuffer cb, VkCommandBufferUsageFlags flags);
// Before the part's command buffer is ended or split: drains, and the
// recorder no longer owns it. Nothing when it does not own one.
void rec_end(void);
// Returns once every packet reserved so far has been replayed (at once with
// no recorder thread). When the recorder thread sleeps the caller replays
// what is left itself, into the owned buffer, while the thread stays asleep;
// else it waits for the thread (a short spin, then a sleep).
void rec_drain(void);
// Drains and stops going through the ring until rec_resume, so that the
// caller may record into the command buffer itself; returns the previous
// state for rec_resume (1: the recorder owned the buffer). rec_resume(0)
// leaves the recorder owning nothing, draining first what a part begun since
// the suspend published.
int rec_suspend(void);
void rec_resume(int saved);
// For a call that cannot become a packet (a structure chain): drains and
// counts it; the caller then makes the Vulkan call itself.
void rec_fallback(void);
// The recorder thread, NULL when none runs. Any thread.
PlatThread* vk_rec_thread(void);
// Device teardown (the producer idle, owning no command buffer, or the
// producer itself): replays what was published, ends the recorder thread
// (joins it; blocks until it has replayed the ring) and drops packets that no
// thread replayed; the next rec_begin reads QELT_VK_RECORDER and
// QELT_REC_DIFF again, takes the device's entry points again and starts a
// new thread.
void rec_shutdown(void);
// With the perf trace class and a part counted: the recorder's statistics
// line, then its counters zeroed.
void rec_stats_log(void);

// ---- Wrappers (any thread; the ring only for the owned command buffer) ------------
// Each takes the arguments of the Vulkan command of its name. For the command
// buffer the recorder owns (rec_begin .. rec_end, not suspended) the call
// becomes a packet: every array is copied, so the caller's memory may change
// as soon as the wrapper returns; only the producer records into that buffer.
// For any other command buffer the wrapper makes the Vulkan call at once.
// A structure chain (pNext) on a barrier, a rendering info or a push write
// cannot be copied: the ring is drained and the call made directly, in order.
void rc_vkCmdBeginQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q, VkQueryControlFlags f);
void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info);
void rc_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first,
                                uint32_t n, const VkDescriptorSet* s, uint32_t nd, const uint32_t* d);
void rc_vkCmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkIndexType t);
void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p);
void rc_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b,
                                const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st);
void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageBlit* r, VkFilter f);
void rc_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr,
                              const VkClearRect* r);
void rc_vkCmdClearColorImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,
                             const VkImageSubresourceRange* r);
void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage i, VkImageLayout l,
                                    const VkClearDepthStencilValue* v, uint32_t n, const VkImageSubresourceRange* r);
void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r);
void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n,
                               const VkBufferImageCopy* r);
void rc_vkCmdCopyImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageCopy* r);
void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n,
                               const VkBufferImageCopy* r);
void rc_vkCmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
void rc_vkCmdDispatchIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o);
void rc_vkCmdDraw(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, uint32_t fi);
void rc_vkCmdDrawIndexed(VkCommandBuffer cb, uint32_t n, uint32_t i, uint32_t f, int32_t v, uint32_t fi);
void rc_vkCmdDrawIndexedIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s);
void rc_vkCmdDrawIndexedIndirectCount(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkBuffer cb2, VkDeviceSize co,
                                      uint32_t n, uint32_t s);
void rc_vkCmdDrawIndirect(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, uint32_t n, uint32_t s);
void rc_vkCmdDrawIndirectCount(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkBuffer cb2, VkDeviceSize co,
                               uint32_t n, uint32_t s);
void rc_vkCmdEndQuery(VkCommandBuffer cb, VkQueryPool p, uint32_t q);
void rc_vkCmdEndRendering(VkCommandBuffer cb);
void rc_vkCmdFillBuffer(VkCommandBuffer cb, VkBuffer b, VkDeviceSize o, VkDeviceSize n, uint32_t v);
void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep);
void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n,
                           const void* v);
void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool p, uint32_t first, uint32_t n);
void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                          const VkImageResolve* r);
void rc_vkCmdSetBlendConstants(VkCommandBuffer cb, const float c[4]);
void rc_vkCmdSetCullMode(VkCommandBuffer cb, VkCullModeFlags v);
void rc_vkCmdSetDepthBias(VkCommandBuffer cb, float c, float cl, float s);
void rc_vkCmdSetDepthBiasEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetDepthCompareOp(VkCommandBuffer cb, VkCompareOp v);
void rc_vkCmdSetDepthTestEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetDepthWriteEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetFrontFace(VkCommandBuffer cb, VkFrontFace v);
void rc_vkCmdSetPrimitiveRestartEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetPrimitiveTopology(VkCommandBuffer cb, VkPrimitiveTopology v);
void rc_vkCmdSetRasterizerDiscardEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetScissorWithCount(VkCommandBuffer cb, uint32_t n, const VkRect2D* r);
void rc_vkCmdSetStencilCompareMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
void rc_vkCmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags f, VkStencilOp fail, VkStencilOp pass,
                          VkStencilOp depth_fail, VkCompareOp d);
void rc_vkCmdSetStencilReference(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
void rc_vkCmdSetStencilTestEnable(VkCommandBuffer cb, VkBool32 v);
void rc_vkCmdSetStencilWriteMask(VkCommandBuffer cb, VkStencilFaceFlags f, uint32_t v);
void rc_vkCmdSetViewportWithCount(VkCommandBuffer cb, uint32_t n, const VkViewport* v);
void rc_vkCmdWriteTimestamp(VkCommandBuffer cb, VkPipelineStageFlagBits s, VkQueryPool p, uint32_t q);
void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q);

// Extension commands: the entry point first (looked up by the caller), then
// the command's arguments.
// An extended-dynamic-state command of one VkBool32 (depth clamp, alpha to coverage).
typedef void(VKAPI_PTR* RecBoolFn)(VkCommandBuffer cb, VkBool32 v);
void rec_push_tpl(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb, VkDescriptorUpdateTemplate tpl,
                  VkPipelineLayout l, uint32_t set, const void* data, size_t bytes);
void rec_push(PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l,
              uint32_t set, uint32_t n, const VkWriteDescriptorSet* w);
void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t nb,
                      const VkVertexInputBindingDescription2EXT* b, uint32_t na,
                      const VkVertexInputAttributeDescription2EXT* v);
void rec_bool(RecBoolFn fn, VkCommandBuffer cb, VkBool32 v);
void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode m);
void rec_draw_mesh(PFN_vkCmdDrawMeshTasksEXT fn, VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z);
void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t n,
                      const VkBool32* v);
void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t n,
                        const VkColorBlendEquationEXT* v);
void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t n,
                    const VkColorComponentFlags* v);
// Updates set on the recorder thread, in order with the commands that use it,
// when cb is the owned command buffer; else at once. data holds bytes.
void rec_update_tpl(PFN_vkUpdateDescriptorSetWithTemplate fn, VkCommandBuffer cb, VkDevice dev, VkDescriptorSet set,
                    VkDescriptorUpdateTemplate tpl, const void* data, size_t bytes);
// Breadcrumb writes: vkCmdWriteBufferMarkerAMD and vkCmdSetCheckpointNV through fn.
void rec_marker(PFN_vkCmdWriteBufferMarkerAMD fn, VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkBuffer b,
                VkDeviceSize o, uint32_t v);
void rec_checkpoint(PFN_vkCmdSetCheckpointNV fn, VkCommandBuffer cb, const void* marker);

// ===========================================================================
// Reuse windows (vk_rec_reuse.cpp): state slots of the owned command buffer
// and captured packet windows the command replay re-emits. Everything here
// runs on the recorder's producer thread, takes no lock and never blocks
// (beyond rec_put waiting for room in the ring).
// ===========================================================================
// A captured window: plain values (handles, inner pointers as distances from
// their payload), valid across submissions; owned by the caller.
struct RecWin {
    uint64_t before[128];     // slot hashes when the capture began
    uint64_t written[2];      // bit s: the window writes slot s
    uint32_t nwords, nreloc, npk;
    uint16_t reloc[64];       // indices in words of inner pointers
    uint64_t words[384];      // the packets, headers included
    uint32_t npair;
    uint16_t pk_pair[49];     // first slot pair of each packet; [npk] = npair
    uint8_t psl[128];
    uint64_t ph[128];
};
// Slot tracking on (set by the command replay for the rest of the run).
extern int rec_slots_on;
// All slots unknown; a capture in progress becomes unusable (reason 1).
void rec_slots_reset(void);
// Called by rec_pub for every published packet while rec_slots_on; p is the
// payload of words words inside the ring. Fatal on a third distinct entry
// point through rec_bool.
void rec_slot_note(uint32_t op, const uint64_t* p, uint32_t words);
// 1 when the recorder is live for cb.
int rec_owned(VkCommandBuffer cb);
// 0 when the recorder is not live for cb; else starts capturing the packets
// published from now on into w (which must stay valid until rec_cap_end).
int rec_cap_begin(VkCommandBuffer cb, RecWin* w);
// 1 when w now holds a usable window: allowed state ops and a closing Draw or
// DrawIndexed, at most 384 words, 48 packets and 64 inner pointers; the
// descriptor-set binds are left out.
int rec_cap_end(void);
// Why the last capture is unusable: 0 usable, 1 slots reset, 2 a call around
// the ring, 3 vertex bindings or 4 colour attachments beyond the slots, 5 more
// than 128 slot writes, 62 no packet or no closing draw, 63 too big, 64 + op
// an op that may not be captured.
int rec_cap_why(void);
// Called by rec_fallback: the call went around the ring.
void rec_cap_note_fallback(void);
// 1 when slot sl[i] holds h[i] for every i below n; 0 while the recorder owns
// no command buffer (its slots describe none).
int rec_slots_match(const uint8_t* sl, const uint64_t* h, int n);
// Publishes packets from .. to - 1 of w again, inner pointers relocated,
// leaving out each packet whose slots already hold its values, and sets the
// slots. Fatal when the recorder is not live for cb.
void rec_win_emit(VkCommandBuffer cb, const RecWin* w, int from, int to);

// ===========================================================================
// Recorder diff (vk_rec_diff.cpp, QELT_REC_DIFF): hashes each submission's
// packets and logs how much repeats a kept one. Producer thread, no locks;
// out of memory is fatal.
// ===========================================================================
// -1 until read by the first rec_begin, then the knob's value.
extern int rec_diff_on;
// Before a submission with command buffers is recorded: a new sequence.
void rec_diff_begin(void);
// Called by rec_pub for every published packet while rec_diff_on > 0: payload
// p of words words, is_draw when it ends a segment, the ring's bounds [lo, hi)
// (pointers inside count by their distance from p) and the payload word
// indices loose_zero[0..nloose), increasing, that the loose hash takes as 0.
void rec_diff_packet(uint32_t op, const uint64_t* p, uint32_t words, int is_draw, const uint64_t* lo,
                     const uint64_t* hi, const uint32_t* loose_zero, int nloose);
// After the submission's recording: from 64 packets on, logs the comparison
// with the kept submission sharing the most segments, and keeps it (the last
// twelve are kept).
void rec_diff_end(void);

// The command recorder: the replay side records every Vulkan command through
// these wrappers, which have the arguments of the Vulkan commands. For the one
// command buffer the recorder owns (between rec_begin and rec_end) a wrapper
// turns the call into a packet of a single-producer, single-consumer ring and
// returns at once; the "vk recorder" thread makes the real calls in order. For
// every other command buffer the wrapper calls Vulkan directly.
// Part of the back end's chief header (vk.h): include that.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

struct PlatThread;

// ---- Ownership and waiting (the producer: the thread that called rec_begin) --------
// Right after the command buffer of a submission part is begun.
void rec_begin(VkCommandBuffer cb);
// Before the part's command buffer is ended or split: drains, and the
// recorder no longer owns it.
void rec_end(void);
// Returns once every packet reserved so far has been replayed.
void rec_drain(void);
// Drains and stops going through the ring until rec_resume; returns the
// previous state for rec_resume.
int rec_suspend(void);
void rec_resume(int saved);
// The recorder thread, NULL when none runs.
PlatThread* vk_rec_thread(void);
// With the perf trace class: the recorder's statistics line, then zeroed.
void rec_stats_log(void);

// ---- Wrappers (any thread; the ring only for the owned command buffer) ------------
void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool p, uint32_t first, uint32_t n);
void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q);

// Diagnostics of the Vulkan back end that other folders call (gfx/vk/diag).
//
// Render-target checks (vk_rtstats.cpp): on one frame in N every render
// pass's single-sampled colour and depth targets and every storage image a
// compute dispatch writes are copied to host buffers right behind the work;
// three "rtstats" threads examine the copies once the GPU has finished and
// log each distinct finding once: NaN texels (rule 0), infinite texels
// (rule 1), a target of one constant colour (rule 2). Off unless QELT_RTSTATS
// is set or a caller turns it on with vk_rtstats_every.
//
// This is the checks' own small stand-in for the frame dump's allocator and
// format table: plain VMA buffers of the device's allocator and a table of
// the formats the targets use.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

struct VkPipeInfo;

// 1 while the checks run. Any thread, lock-free.
int vk_rtstats_on(void);
// Once, at the first replayed submission (replay thread): reads QELT_RTSTATS
// ("0", empty or unset: nothing; else one frame in its decimal value, 60
// when below 1) and turns the checks on.
void vk_rtstats_init(void);
// Sets the period to n frames (0 counts as 1); the first call that finds the
// checks off starts the three worker threads. Any thread.
void vk_rtstats_every(uint32_t n);
// What a recording thread hands the checks: the command buffer it records
// (the copies go behind the work already recorded into it), the fence of the
// submission that buffer belongs to and the serial of the bound program (0:
// none).
struct VkRtstatsAt {
    VkCommandBuffer cb;
    uint64_t fence;
    uint64_t prog;
};
// One image a pass rendered: level and base layer of a width x height
// single-sampled 2D target (image 0: nothing to copy). layout is the layout
// the replay keeps it in after the pass (general unless said), with all its
// aspects in layout_aspect; the copy moves it to general and back.
struct VkRtstatsTarget {
    VkImage image;
    VkFormat format;
    VkImageAspectFlags aspect;
    uint32_t level, layer, width, height;
    VkImageLayout layout;
    VkImageAspectFlags layout_aspect;
};
// After a render pass (its recording thread, at.cb still being recorded):
// copies its targets (0..7 colour, 8 depth) when the frame is checked. Returns
// the number of commands it recorded into at.cb; never waits.
int vk_rtstats_pass_end(const VkRtstatsAt& at, const VkRtstatsTarget (&targets)[9]);
// After a compute dispatch with the pipeline info (its recording thread):
// copies the storage images the dispatch writes when checked; images holds
// the 32 storage-image handles bound for compute. Returns the number of
// commands recorded into at.cb.
int vk_rtstats_dispatch(const VkRtstatsAt& at, const VkPipeInfo* info, const uint64_t (&images)[32]);
// Waits for the GPU (vk_sync_finish) and then until every copy made so far
// has been examined. Not on the completion thread nor an "rtstats" thread.
void vk_rtstats_flush(void);
// The findings of rule 0 (NaN), 1 (infinity) or 2 (constant colour) so far;
// 0 for another rule. Any thread.
uint64_t vk_rtstats_hits(int rule);
// At back-end shutdown (the thread that shuts down, after the last
// submission): the workers drain the queue and exit; the checks are off.
void vk_rtstats_shutdown(void);

// Tests: the workers' examination of one copy of w x h texels of format f
// (tightly packed), counted and reported as a worker does (takes the queue
// lock). 0 when the format is not one the checks decode.
int vk_rtstats_examine(VkFormat f, uint32_t w, uint32_t h, const void* texels, uint64_t frame, uint64_t prog,
                       const char* tag);

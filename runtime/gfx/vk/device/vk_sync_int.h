// Private to runtime/gfx/vk/device: the pure rules of submission, timestamps
// and the simulated GPU (so that tests run them on made-up inputs), the test
// seams of those files, and the one place where they declare the services of
// the diagnostics and pipeline folders that are not built yet (weak: each is
// tested for NULL before use).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

// ---- Services not built yet (weak) ------------------------------------------------

// ---- Hang threshold (pure) ----------------------------------------------------------
struct VkHangRule {
    uint64_t ms;         // 0: no hang report
    int log;             // 0 none, 1 "lockup_timeout %ld ms", 2 "unavailable or default"
    long lockup_ms;      // the value read, for log 1
};
// setting: QELT_GPU_HANG_MS (NULL or "" for unset); vendor: the GPU's vendor
// id; lockup: the text of the amdgpu lockup_timeout file, NULL when unreadable
// (read only for AMD).
VkHangRule vk_hang_rule(const char* setting, uint32_t vendor, const char* lockup);

// ---- Timestamp intervals (pure) -----------------------------------------------------
// The busy ticks an interval [begin, end] adds after intervals ending at
// *last_end, which moves up to end; UINT64_MAX (and *last_end unchanged) when
// end is before begin.
uint64_t vk_ts_busy_ticks(uint64_t begin, uint64_t end, uint64_t* last_end);
// The valid bits of a timestamp as a mask (64 and more: all ones).
uint64_t vk_ts_mask_of(uint32_t valid_bits);

// ---- Test seams (NULL in production; set only by tests, before the calls) ---------
// Gets the result of every vkQueueSubmit2 of submission and returns the one to act on.
extern VkResult (*vk_sync_submit_result_seam)(VkResult r);
// Sends every batch of submission in place of vkQueueSubmit2 (one batch, no
// fence), with the queue lock held.
extern VkResult (*vk_sync_submit2_seam)(VkQueue q, const VkSubmitInfo2* si);
// Gets the result of the completion thread's vkWaitSemaphores and returns the one to act on.
extern VkResult (*vk_sync_wait_result_seam)(VkResult r);
// Replaces the read of the amdgpu lockup_timeout file: its text, or NULL.
extern const char* (*vk_sync_lockup_seam)(void);
// Called by the completion thread before it reads the timeline counter (it
// may sleep); returns the highest value to treat as reached (UINT64_MAX: the
// counter as read).
extern uint64_t (*vk_sync_reach_seam)(uint64_t done);
// An earlier value whose write-back a submission must follow, instead of GPU memory's.
extern uint64_t (*vk_sync_wb_need_seam)(uint64_t fence);
// The deferred parts waiting for the submit thread now.
int vk_sync_parts_waiting(void);

// Simulated GPU: the clock and the sleep until a finish time.
extern uint64_t (*vk_sim_clock_seam)(void);
extern void (*vk_sim_sleep_seam)(uint64_t until_ns);
// Forgets the decision and the schedule (tests; no submission may run).
void vk_sim_test_reset(void);

// Submission, timeline values and completion; GPU timestamps of submissions;
// the simulated GPU. Part of the back end's chief header (vk.h): include that.
//
// Every GPU submission becomes one value of the device timeline semaphore.
// Values are reserved in advance (the NVN fence the game gets back at once),
// recorded and submitted in reservation order, possibly in several parts, and
// count as done only once the GPU reached them and every completion callback
// registered up to them has run on "vk completion".
//
// Locks, in order: the replay ring lock (vk_backend) before st_lock; sub_lock
// (whole submissions) before the queue lock and before st_lock; st_lock is
// never held while another lock of these is taken, and no lock of this file is
// held while a completion callback runs. Every hold of sub_lock and every
// callback is bracketed by mem_gpu_lock_enter/leave, so a guest-memory fault
// taken there never waits for a fence.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

struct PlatThread;

// ---- Submission ------------------------------------------------------------------
// Idempotent start (any thread; blocks): creates the device on first use (fatal
// when there is none), the command pool, timestamps, the part semaphore and
// the completion thread. After vk_sync_shutdown and a re-created device the
// timeline continues at the old issued value.
void vk_sync_start(void);
// Reserves the next value: max(reserved, issued) + 1. Any thread; starts
// submission first. Never blocks beyond st_lock.
uint64_t vk_sync_reserve(void);
// Replays and submits one whole submission (n may be 0: an empty submission
// that only signals) and returns its value, issued + 1. The replay thread, or
// the submitting guest thread in the synchronous mode, or the present thread.
// Serialised by sub_lock; blocks while another submission is recorded.
uint64_t vk_sync_submit(const uint64_t* handles, int n);
// Inside vk_exec_record only (sub_lock held): sends what was recorded so far,
// followed by the extra buffers (at most 64), as a part, and returns a newly
// begun command buffer for the rest.
VkCommandBuffer vk_sync_split(void);
VkCommandBuffer vk_sync_split_with(const VkCommandBuffer* extra, int nextra);
// Inside vk_exec_record only (sub_lock held): the part or submission that
// sends what was recorded so far waits on the GPU, at every stage, until
// timeline semaphore s reaches value; its signal must already be submitted.
// One semaphore a submission (the highest value asked counts; another
// semaphore is fatal); s must live until the part is sent. Ignored outside
// a recording. Never blocks.
void vk_sync_wait_also(VkSemaphore s, uint64_t value);
// How many of the submission's ops the next part covers (early pages); each
// split clears it.
void vk_sync_split_cover(uint64_t ops);

// fn(arg) runs on the completion thread once the timeline reached fence and
// every callback added before it has run. Any thread; never blocks beyond
// st_lock. fn must not take sub_lock or wait for a later fence.
void vk_completion_add(uint64_t fence, void (*fn)(void*), void* arg);
struct VkCompletionEnt {
    uint64_t fence;
    void (*fn)(void*);
    void* arg;
};
struct VkCompletionList {
    VkCompletionEnt* e;
    int n, cap;
};
// From now on vk_completion_add on this thread appends to l (NULL ends it).
void vk_completion_defer(VkCompletionList* l);

// Fence queries (any thread). fence_wait: 1 when done >= value, 0 at once
// when value exceeds both issued and reserved, 0 on time-out (state
// unchanged); a timeout of 2^62 or more waits without limit. The caller gives
// up its virtual core before a wait that may block.
int vk_sync_fence_wait(uint64_t value, uint64_t timeout_ns);
uint64_t vk_sync_fence_done(void);
uint64_t vk_sync_fence_queued(void);
uint64_t vk_sync_issued(void);
int vk_sync_issued_wait(uint64_t value, uint64_t timeout_ns);
uint64_t vk_sync_issued_pair(uint64_t* part);
// The part semaphore: every part and every whole submission signals a new value.
// part_wait blocks without limit (fatal when the wait fails).
uint64_t vk_sync_part_next(void);
uint64_t vk_sync_part_done(void);
void vk_sync_part_wait(uint64_t value);
// Waits without limit for issued and for the callbacks queued up to it (also
// those added after their value was done; not on the completion thread), then
// flushes uploads with waiting.
void vk_sync_finish(void);
// Waits for the ASTC direct-store check and without limit for issued, sends
// the deferred parts, stops and joins the submit and completion threads, drops
// the callbacks still queued, waits for the device to be idle (a batch's other
// signals may come after its timeline value) and frees the buffers, then
// tells the memory library that no part is outstanding (before a racing
// start can note one) and carries out what that made due; before vk_shutdown.
// Not on the completion thread, nor with the upload or queue lock held. A
// later vk_sync_start continues the values.
void vk_sync_shutdown(void);
int vk_sync_cb_count(void);
PlatThread* vk_sync_submit_thread(void);
PlatThread* vk_sync_completion_thread(void);
// Sends the deferred parts in ring order unless this thread is already doing
// so; vk_queue_lock calls it with the queue lock held.
void vk_sync_parts_flush(void);

// ---- GPU timestamps of submissions -----------------------------------------------
struct VkCtx;
void vk_ts_start(VkCtx* c);
int vk_ts_open(VkCommandBuffer cb);
void vk_ts_close(VkCommandBuffer cb, int pair, uint64_t fence);
void vk_ts_begin(VkCommandBuffer cb);
void vk_ts_end(VkCommandBuffer cb, uint64_t fence);
int vk_ts_pending(void);
void vk_ts_drop(void);
void vk_ts_shutdown(VkCtx* c);

// ---- Simulated GPU (QELT_GPU_SIM) -------------------------------------------------
int vk_sim_on(void);
void vk_sim_draws(uint32_t draws);
void vk_sim_part(void);
void vk_sim_issue(uint64_t value);
uint64_t vk_sim_reached(uint64_t done, uint64_t reached);

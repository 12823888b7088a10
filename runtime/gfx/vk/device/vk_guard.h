// The GPU object guard: a developer check (QELT_GPU_GUARD) that ends the run,
// with the offending thread's stack, the moment the runtime breaks one of
// three rules that would otherwise surface much later as a lost device or a
// wrong picture:
//   - an object a submission part names (pool, physical pool chunk, image,
//     image view, buffer) is neither destroyed before the GPU finished that
//     part nor queued for destruction ahead of a part that names it;
//   - the replay's bind cache skips a pipeline or descriptor-set bind only
//     when the command buffer really holds it;
//   - no buffer device address pushed to a shader is 0.
// Also here: vk_guard_gpu_ok, the development tree's check run before the
// device is made. Part of the back end's chief header (vk.h): include that.
//
// Terms. A part is one piece of a submission as vk_sync numbers them
// (vk_sync_part_next: the part being recorded; vk_sync_part_done: the last
// one the GPU finished). An object's `use` is the highest part that recorded
// a reference to it (0: none), owned by its folder and only ever raised.
//
// Threads and cost. Every hook but vk_guard_gpu_ok is called only while
// vk_guard_on() answers 1; with the guard off a hook site costs one load of
// vk_guard. The command-buffer hooks keep a table per calling thread (32
// command buffers, least recently touched replaced) and take no lock, so
// they must run on the thread that records the command buffer (the replay
// thread, a chunk worker, or the recorder wrapper on that thread). No check
// allocates or blocks; a breach ends the run through rt_fatal (exit code 70).
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// -1 undecided, 0 off, 1 on. Written once by vk_guard_on_slow.
extern int vk_guard;
// Decides the guard from QELT_GPU_GUARD (unset, empty or exactly "0": off;
// anything else on, logged) and answers it. Any thread; idempotent.
int vk_guard_on_slow(void);
inline int vk_guard_on(void)
{
    int g = __atomic_load_n(&vk_guard, __ATOMIC_RELAXED);
    return g >= 0 ? g : vk_guard_on_slow();
}

// ---- Object lifetimes ---------------------------------------------------------------
// The part the calling thread's recording goes out in (vk_sync_part_next),
// or 0 when the thread records no submission.
uint64_t vk_guard_use(void);
// Raises *use to vk_guard_use() (atomic maximum; never lowers it, and leaves
// it when the thread records nothing). Any thread.
void vk_guard_note(uint64_t* use);
// Just before an object is destroyed: fatal when the GPU has not finished part
// use. what: "pool", "physical pool chunk", "image", "image view", "buffer";
// lo: its guest address, or 0. Any thread.
void vk_guard_dead(const char* what, uint64_t handle, uint64_t lo, uint64_t use);
// When an object is queued for destruction after part tie_part: fatal when a
// later part (use) names it. Any thread.
void vk_guard_tie(const char* what, uint64_t handle, uint64_t lo, uint64_t use, uint64_t tie_part);

// ---- Bind cache (the recording thread of cb) ------------------------------------------
// cb was begun: nothing is known bound in it.
void vk_guard_cb_begin(VkCommandBuffer cb);
// What the recorder wrappers really record into cb. bp is a
// VkPipelineBindPoint; sets at numbers 4 and above are not tracked.
void vk_guard_bound_pipe(VkCommandBuffer cb, uint32_t bp, VkPipeline p);
void vk_guard_bound_sets(VkCommandBuffer cb, uint32_t bp, uint32_t first, uint32_t n, const VkDescriptorSet* s);
void vk_guard_pushed(VkCommandBuffer cb, uint32_t bp, uint32_t set);
// The replay skips a bind because its cache says it is there: fatal when cb
// holds something else. kind: 0 graphics, 1 compute. set VK_NULL_HANDLE means
// push descriptors. A cb the thread has no entry for is counted, not checked
// (logged at counts 1, 2, 4, ...).
void vk_guard_pipe_hit(VkCommandBuffer cb, int kind, VkPipeline p);
void vk_guard_set_hit(VkCommandBuffer cb, uint32_t bp, uint32_t set, VkDescriptorSet s);

// ---- Pushed addresses ----------------------------------------------------------------
// Fatal when addr is 0; what names the address in the message.
void vk_guard_address(const char* what, uint64_t addr);

// ---- Hazards committed on purpose (QELT_GPU_GUARD_TEST) --------------------------------
// 0 none, 1 "bind", 2 "free"; decided on the first call (logged). Any thread.
int vk_guard_test(void);
// Mode 1, before vk_guard_pipe_hit at a skipped bind (the recording thread of
// cb): on this thread's 200th call rebinds, behind the cache, the pipeline a
// real bind replaced, so the hit check that follows stops the run.
void vk_guard_test_bind(VkCommandBuffer cb, int kind);
// Mode 2, after vk_guard_note at a texture lookup or span resolve (use: the
// raised value): on this thread's 500th call for the part being recorded
// queues a buffer for destruction with that part as its use, which the
// destruction queue's guard checks must stop. The recording thread.
void vk_guard_test_free(uint64_t use);

// ---- Development tree check ------------------------------------------------------------
// Right before vkCreateDevice, whether the guard is on or not: with
// QELT_GPU_OK=1 in the process environment (no other settings source), runs
// "<executable's folder>/../tools/run/gpu_ok.sh" when that file is there and
// executable (logged), without arguments, and waits at most 60 s. A script
// that cannot start, fails, dies by a signal or runs past the limit ends the
// run (rt_fatal). The thread that creates the device; blocks.
void vk_guard_gpu_ok(void);

// ---- Test seams --------------------------------------------------------------------------
// The submission counters the guard reads (vk_sync's and the replay's when
// null). Tests only, while no other thread calls the guard.
struct VkGuardParts {
    uint64_t (*part_next)(void);
    uint64_t (*part_done)(void);
    uint64_t (*fence_done)(void);
    uint64_t (*issued)(void);
    uint64_t (*recording)(void);   // non-zero while this thread records
};
void vk_guard_seam_parts(const VkGuardParts* p);
// Both decisions undecided again, the unknown count 0 and the calling thread's
// table, clock and test counters cleared. Tests only.
void vk_guard_seam_reset(void);
// The script's time limit in ms (60000 when 0). Tests only.
void vk_guard_seam_gpu_ok_limit(uint32_t ms);

// Private to the submission files (vk_sync.cpp, vk_sync_comp.cpp): the state
// of submission and completion as one record, with the terms and locks of
// vk_sync.h. Each field says which lock guards it.
#pragma once

#include <stdint.h>

#include <atomic>

#include <vulkan/vulkan.h>

#include "platform/platform.h"

constexpr uint64_t UNLIMITED_NS = 1ull << 62;
constexpr int MAX_EXTRA = 64;
constexpr int PEND_RING = 32;
// prologue, the part's buffer, the extras, an early buffer, a timestamp buffer
constexpr int PART_CBS = MAX_EXTRA + 4;

struct CmdSlot {
    VkCommandBuffer cb;
    uint64_t fence;
    // The part semaphore's value that the part this buffer carried signals
    // (0: none): the buffer is free once that is reached, before its fence.
    uint64_t part;
};

struct PendPart {
    VkCommandBufferSubmitInfo cbi[PART_CBS];
    VkSemaphoreSubmitInfo wait[2];   // the sparse order's, then a recording's own
    VkSemaphoreSubmitInfo sig[2];
    VkSubmitInfo2 si;
    uint64_t fence;
    uint64_t at;
};

struct Pending {
    uint64_t fence;
    void (*fn)(void*);
    void* arg;
};

struct CbCost {
    void (*fn)(void*);
    uint64_t ns, n;
};

enum {
    SS_WAIT, SS_REC, SS_REC_CPU, SS_REC_EXEC, SS_UPLOAD, SS_PROLOGUE, SS_QSUB, SS_SPLIT_END, SS_SPLIT_PRO,
    SS_SPLIT_QSUB, SS_VKQS, SS_CLAIM, SS_BEGIN, SS_N
};

struct VkSyncState {
    PlatMutex start_lock, sub_lock, st_lock;
    PlatCond cv_work, cv_done, cv_issued;
    PlatMutex pend_mx;
    PlatCond pend_cv;
    int pend_stop;   // under pend_mx: the submit thread ends once no part is left

    std::atomic<int> started{0};
    // Under st_lock; read without it by the single-value getters.
    std::atomic<uint64_t> reserved{0}, issued{0}, done{0}, queued{0}, issued_part{0}, part_val{0};
    // The highest value the completion thread has read as reached (>= done).
    uint64_t seen;
    int stop;

    // Under sub_lock.
    VkCommandPool pool;
    CmdSlot* slots;
    int nslots;
    int cur_slot = -1;
    uint64_t cur_fence;
    uint64_t cover_ops;
    int early_installed;
    VkSemaphore part_sem;

    PlatThread* comp_thread;
    std::atomic<PlatThread*> submit_thread{nullptr};

    // Under the queue lock; pend_n also read without it.
    PendPart parts[PEND_RING];
    int pend_head;
    std::atomic<int> pend_n{0};

    // Under st_lock.
    Pending* queue;
    int qhead, qn, qcap;
    int cb_running;          // the completion thread is inside a callback
    int q_mono = 1;          // the queued fences do not decrease from the head
    uint64_t q_last;         // fence of the newest entry

    // Statistics.
    uint64_t ss_ns[SS_N], ss_subs, ss_splits, ss_t0;
    std::atomic<uint64_t> pend_by_thread{0}, pend_by_other{0}, pend_ns{0}, pend_wait_ns{0};
    uint64_t wb_waits, wb_skips, wb_ns, fe_waits, fe_ns, sub_count;
    CbCost cb_cost[32];
    uint64_t cb_values;
    std::atomic<uint64_t> qsub_since{0}, comp_gpu_since{0}, comp_cb_since{0};
    std::atomic<void (*)(void*)> comp_cb_fn{nullptr};
    std::atomic<uint32_t> stalls{0};
    int early_trace_left = 64;
    uint64_t early_pub_n[2], early_pub_ops[2];
};

// The one record of the run.
VkSyncState& vk_sync_state(void);

// 1 on the completion thread itself (set as it starts).
extern thread_local int vk_sync_on_completion;

// After a failed Vulkan call: what the replay knows of the recent work, once
// the device is lost.
void vk_sync_lost_check(VkResult r);
// The lowest fence of the callbacks not run yet (st_lock held; qn > 0).
uint64_t vk_sync_queue_min(void);
// The completion thread's body ("vk completion").
void vk_sync_completion_main(void*);

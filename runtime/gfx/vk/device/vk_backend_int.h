// Private to vk_backend.cpp and its tests: the replay queue's counters as one
// snapshot, the seams the tests stall or watch the queue through, and the
// services of folders not built yet that the back end calls when present.
#pragma once

#include <stdint.h>

#include <atomic>

struct tex_t;

// Drain and wait reasons (the index into the per-reason counters).
enum {
    VK_DR_POOL_FINI = 0,
    VK_DR_MAP_VIRTUAL,
    VK_DR_TEXTURE_RELEASE,
    VK_DR_PROGRAM_RELEASE,
    VK_DR_FINISH,
    VK_DR_READ_TEXELS,
    VK_DR_WRITE_TEXELS,
    VK_DR_GUEST_READ,
    VK_DR_FRAME_BOUND,
    VK_DR_QUEUE_FULL,
    VK_DR_CHECK,
    VK_DR_REASONS
};

// Run totals and the ring's state, copied under the ring lock.
struct VkBeStats {
    uint64_t calls[VK_DR_REASONS], waits[VK_DR_REASONS], ns[VK_DR_REASONS];
    uint64_t hd_items, hd_waited, hd_forced, hd_presents, hd_drains;
    uint64_t ck_reads, ck_diff;
    uint64_t r_submit_done, r_presents_queued, r_presents_done, game_frames;
    uint64_t present_skips;   // presents skipped because their record changed after queueing
    int rq_n, r_busy, r_started;
};
VkBeStats vk_be_stats(void);

// Tests only. Each seam is read on every use; set the others while the queue is
// idle. The replay thread calls the gate before it takes each item (no lock
// held); it may be set at any time.
extern std::atomic<void (*)(void)> vk_be_replay_gate;
// Every release of the caller's virtual core around a wait of the back end
// goes through these (kern_core_away / kern_core_back by default).
extern int (*vk_be_core_away)(void);
extern void (*vk_be_core_back)(int* away);
// Replaces vk_texture_last_write for read_texels (NULL: the texture folder's).
extern uint64_t (*vk_be_last_write_seam)(const tex_t* t);

// ---- Services of later work, called when they are linked in -----------------------
// (simtrace, cpuctr_on and cpuctr_add: vk_sync_int.h)
void vk_tl_sub(uint64_t value) __attribute__((weak));
void vk_tl_replay(uint64_t value, int end) __attribute__((weak));
void vk_tl_replay_time(int kind, uint64_t ns) __attribute__((weak));
void vk_tl_present(uint64_t value, uint64_t frame) __attribute__((weak));
void vk_rtstats_shutdown(void) __attribute__((weak));
void vk_dump_shutdown(void) __attribute__((weak));

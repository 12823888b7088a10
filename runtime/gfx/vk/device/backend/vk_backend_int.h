// Private to the back end (vk_backend.cpp, vk_present.cpp) and its tests: the
// replay queue's counters as one snapshot, the seams the tests stall or watch
// the queue through, the flip ring's pacing, and the services of folders not
// built yet that the back end calls when present.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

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
// Called with the flip ring's lock held each time its count of queued images
// changes (a job pushed, an image flipped), with the new count; set while no
// job is queued.
extern void (*vk_flip_images_seam)(int images);

// ---- Services of later work, called when they are linked in -----------------------
// (simtrace: vk_sync_int.h; the CPU counters: core/diag/diag.h)
// ---- Present hand-over: the flip ring and its pacing -------------------------------
// One job of the "vk flip" thread: nf images (the game's last), the ideal
// time of the first flip, ns between flips, the frame, when the game queued
// it, the present's target time and the timeline value its submission signalled.
struct FlipJob {
    int nf;
    uint64_t first, step, frame, queued, slot, value;
};
// The clock, waits and flips the pacing runs on (the real ones, or a test's
// virtual clock). flip(game, frame): a made image (game 0) or the game's own;
// the present id used. flip_time and hz: the vblank clock (0 when none).
struct PaceClock {
    uint64_t (*now)(void* ctx);
    void (*wait_until)(void* ctx, uint64_t t);
    void (*nap)(void* ctx, uint64_t ns);   // sleeps about ns, never spins
    int (*reached)(void* ctx, uint64_t value);
    uint64_t (*flip)(void* ctx, int game, uint64_t frame);
    uint64_t (*flip_time)(void* ctx, uint64_t t);
    double (*hz)(void* ctx);
    void (*slack)(void* ctx, uint64_t slot, int64_t slack);
    void (*lat)(void* ctx, uint64_t slot, int first, int game, uint64_t id);
    void* ctx;
};
// What the flip thread keeps between jobs.
struct FlipPace {
    uint64_t last, last_queued;   // the previous game flip and its queued time
    uint64_t held, flips, jobs;
    void (*made_flipped)(void* arg);
    void* arg;
};
// Spacing of immediate presents: the release of the previous spaced present
// and its target.
struct ImmSpace {
    uint64_t last, prev_target;
    int have;
    uint32_t n, gpu_waits, held;
    uint64_t gpu_ns, held_ns, since;
};
// The release time of an immediate present with this target at now (never
// before target or now; at least last + interval - interval/16 for an
// interval of 1 ns to 100 ms); *held = 1 when spacing moved it past target.
// Pure over s.
uint64_t imm_release(ImmSpace* s, uint64_t target, uint64_t now, int* held);
// ---- Waiting for a deadline ("vk present" and "vk flip") ---------------------------
// A wait sleeps on the clock to a margin before its deadline and yields the
// rest. The margin covers the thread's measured wake-up lateness (how far a
// sleep overshoots what it asked) with half again as headroom, never less than
// 120 us nor more than 1 ms.
// The time a wait at now for deadline sleeps until, with late the thread's
// lateness estimate; 0 when it only yields (the deadline is within the margin
// and 60 us, or has passed). Pure.
uint64_t wait_sleep_to(uint64_t now, uint64_t deadline, uint64_t late);
// The estimate after a sleep that woke late ns after its time: the worst
// recent lateness, forgetting 1/64 of it per sleep, at most 1 ms. Pure.
uint64_t wake_late_next(uint64_t est, uint64_t late);
// The real clock's wait: sleeps as wait_sleep_to says with the calling
// thread's own estimate, then yields until the clock has passed t. Any
// thread; blocks; a past t returns at once.
void vk_present_wait_until(uint64_t t);
// The real clock's nap: sleeps ns. Both sleeps update the calling thread's
// estimate (the naps before a deadline keep it current).
void vk_present_nap(uint64_t ns);

// Appends a job to the ring (start_thread: start "vk flip" on first use);
// runs the oldest job on the caller with clock c (0 when the ring is empty);
// the images queued and not yet flipped; the pacing memory (tests: read and
// forget it).
void flip_ring_push(const FlipJob& j, int start_thread);
int flip_ring_step(const PaceClock& c, int vblank);
int flip_ring_images(void);
void flip_pace_reset(void);
FlipPace flip_pace_get(void);

// Services of later work the present thread calls when linked in.

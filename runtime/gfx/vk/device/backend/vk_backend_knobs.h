// The back end's settings, read once into one record: at the back end's first
// use (the first slot or query of the "vulkan" table, the first present
// hand-over), or again by vk_backend_knobs_read. None of them takes effect
// while running: a change applies at the next start.
#pragma once

#include <stdint.h>

struct VkBackendKnobs {
    // QELT_REPLAY_ASYNC (the settings row's boolean, default 1): the queued
    // mode, replay on "vk replay" at most one frame behind the game.
    int replay_async;
    // QELT_QUEUE_HOLD_MS (a plain number, default 50): how long the replay
    // waits for a held submission before it forces held work out.
    uint64_t hold_ms;
    // QELT_REG_QUEUED (a plain number, default 0; on when not 0): texture and
    // sampler registrations travel through the ring in the queued mode.
    int reg_queued;
    // QELT_REG_LATE (a plain number, default 0; on from 1): a submission
    // records the registration serial it was queued at.
    int reg_late;
    // QELT_REPLAY_CHECK (on when set and not "0"): every ReadTexels is read
    // again after a full drain and compared.
    int replay_check;
    // QELT_REPLAY_DELAY_US (a plain number, default 0): the replay sleeps this
    // long before each submission.
    uint64_t replay_delay_us;
    // Knob modes (rt_knob: 0 off, 1 on, 2 on in B blocks, 3 on in A blocks):
    // QELT_MAPV_DRAIN (default 0; any mode but 0 drains at map_virtual),
    // QELT_PRESENT_READY (default 1; spacing of immediate presents),
    // QELT_FG_FLIP_THREAD (default 1; made images flipped by "vk flip").
    int mapv_drain;
    int present_ready;
    int fg_flip_thread;
    // QELT_FG_VBLANK (on unless "0"): flips of made images on the vblank clock.
    int fg_vblank;
};

// The record, read on the first call. Any thread; never blocks after the
// first call. The reference stays valid for the run.
const VkBackendKnobs& vk_backend_knobs(void);
// Reads every setting above into the record and logs them (vk_backend_knobs_log).
// Tests that change the environment call it again while the back end is idle.
void vk_backend_knobs_read(void);
// The record's values as one log line, with the replay's mode and the checks
// switched on as lines of their own.
void vk_backend_knobs_log(void);

// The settings of the present-side passes (FSR 1 at present, latency
// measurement, Reflex): the only readers are this folder's vk_fsr.cpp, vk_lat.cpp
// and vk_rfx.cpp.
// Any thread; never blocks.
#pragma once

#include <stdint.h>

// Live (read at each call, the menu changes them while running).
// QELT_UPSCALER is "fsr".
int vk_fsr_wanted_live(void);
// QELT_SHARPNESS as a whole number clamped to 0..100; 80 when unset, empty or
// not a number.
int vk_fsr_sharpness_live(void);

// Read once for the run: QELT_LATENCY is a number greater than 0.
int vk_lat_knob(void);

// Live: QELT_REFLEX as a mode: 2 for "boost", 1 for "on", 0 for anything else.
int vk_rfx_mode_live(void);

// Frame generation (vk_fg.cpp, vk_fg_flow.cpp).
// Live: QELT_FRAMEGEN ("off" when unset or empty), QELT_VRR as 0/1, and
// QELT_FG_ENGINE as 0 "flow" (also anything unknown), 1 "dlss", 2 "fsr3".
const char* vk_fg_mode_live(void);
int vk_fg_vrr_live(void);
int vk_fg_engine_live(void);
// Live: QELT_FG_HUD is "engine" (the provider takes the HUD apart itself)
// rather than "own" (our HUD pass puts it back).
int vk_fg_hud_engine_live(void);
// Read at each set-up of frame generation (present thread).
struct VkFgKnobs {
    int bench;          // knob FG_BENCH: 0 off, 1 on, 2 B blocks, 3 A blocks (rt_knob_now)
    int ab;             // QELT_FG_AB is "ab": generate in B blocks only
    float lambda, bias; // QELT_FG_LAMBDA (0.0001), QELT_FG_BIAS (0.003)
    int xwait;          // QELT_FG_XWAIT is not "0"
    int log_every;      // QELT_FG_LOG_EVERY, 1800 when unset or <= 0
    int test_copy;      // QELT_FG_TEST is "copy"
    // The capture of four generations: QELT_FG_DUMP (first generation
    // number, 0 = none), QELT_FG_DUMP_AFTER (world time in us, 0 = none; a
    // number of seconds in 0.001..3600, nothing else), QELT_FG_DUMP_DIR (".").
    // QELT_FG_OCCUPANCY: "off" (priority 0), or "priority,throttling"
    // (default 0.25, 0), with a leading "ab:" for B blocks only.
    float occ_priority, occ_throttling;
    int occ_ab;
    uint64_t dump_at;
    int64_t dump_after_us;
    char dump_dir[512];
    // QELT_FG_DUMP_INPUTS is set and not "0": FSR 3.1's motion-vector image
    // can be copied from.
    int dump_inputs;
    // FSR 3.1's motion from the hardware optical flow, knob modes
    // (rt_knob_now): FG_NVOF ("1") uses it, FG_NVOF_JITTER ("1") takes the
    // render jitter out of the pixel positions, FG_NVOF_REFINE ("0") lets
    // the neighbour cells' vectors and zero compete by colour,
    // FG_NVOF_GEOMETRY ("0") takes the camera's vector where the previous
    // frame's depth agrees, FG_NVOF_CAMERA ("0") where it lies near the
    // flow's; FG_DISPLAY_MV ("0") makes the vectors at the picture's size
    // (with the hardware flow only).
    int nvof, nvof_jitter, nvof_refine, nvof_geometry, nvof_camera, display_mv;
    // FSR 3.1's motion from the own flow, knob modes (rt_knob_now), each
    // "0" by default: FG_FLOW_MV lets the own flow's vectors compete with
    // the game's per render pixel, FG_ZERO_MV hands over zero vectors
    // instead (before any flow), FG_STILL_MV forces zero motion where the
    // flow barely moves over matching depth.
    int flow_mv, zero_mv, still_mv;
};
VkFgKnobs vk_fg_knobs_read(void);

// Hardware optical flow (vk_of.cpp), read at its set-up: QELT_FG_NVOF_GRID
// as the block size asked for, 1, 2 or 4; 0 for unset, empty or any other
// value (the largest the device supports is then taken).
int vk_of_grid_knob(void);

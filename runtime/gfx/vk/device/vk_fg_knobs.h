// The settings of the present-side passes (FSR 1 at present, latency
// measurement, Reflex): the only readers are this folder's vk_fsr.cpp, vk_lat.cpp
// and vk_rfx.cpp.
// Any thread; never blocks.
#pragma once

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

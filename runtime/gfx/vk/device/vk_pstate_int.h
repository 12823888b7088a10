// AMD GPU clocks over plain facts: the GPU as the device reports it, the
// folders and library the clocks are reached through, and the adaptive rule
// under a virtual clock. Private to vk_pstate.cpp and its tests.
#pragma once

#include <stdint.h>

// What vk_pstate_init learns of the GPU from Vulkan.
struct PstateGpu {
    uint32_t vendor, device;
    int discrete;
    const char* name;
    char pci[16];   // "%04x:%02x:%02x.%x", empty when unknown
};

// vk_pstate_init over given facts.
void vk_pstate_init_gpu(const PstateGpu* g);

// Where the clocks are reached: the DRM class folder ("/sys/class/drm"), the
// device-node folder ("/dev/dri") and the library ("libdrm_amdgpu.so.1").
// Tests only: set before vk_pstate_init.
extern const char* vk_pstate_drm_root;
extern const char* vk_pstate_dev_root;
extern const char* vk_pstate_lib;

// Whether the context still exists. Any thread.
int vk_pstate_has_context(void);

// The adaptive choice: one sample every 500 ms of the share of time the render
// and replay threads waited for the GPU.
struct PstateAdapt {
    int level;              // 1 standard, 4 peak
    uint64_t changed;       // time of the last level change (ns)
    uint64_t hold;          // the peak's current hold (ns)
    int back;               // the standard level followed a peak
    double sum;
    int n, strikes;
};
// Starts at the standard level at now with a 30 s hold.
void pstate_adapt_start(PstateAdapt* a, uint64_t now);
// One sample at now; returns the level to set (1 or 4), 0 for no change.
// Logs the changes.
int pstate_adapt_sample(PstateAdapt* a, uint64_t now, double share);

// The device's settings, read once into one record: at each device creation
// (vk_init reads them again before it makes the instance), or at the first
// use of the record by code that runs without a device (the recorder, the
// submission rules, placement, the simulated GPU, tests), or again by
// vk_device_knobs_read. None of them changes while running: a change applies
// at the next device creation.
//
// Any thread may call vk_device_knobs; the first call reads the settings under
// a lock, later calls never block. The reference stays valid for the run. A
// read replaces the values in place: vk_init runs it with no device (nothing
// submits, records or places meanwhile); tests that change the environment
// call vk_device_knobs_read while the device folder is idle.
#pragma once

#include <stdint.h>

#include <string>

// A setting kept as its text, where the null/empty difference or the text
// itself (in a log line) matters at the use site.
struct VkKnobText {
    std::string name;   // the setting's name, for log lines
    int set = 0;        // the setting exists (it may be empty)
    std::string text;
    // The text, or null when unset.
    const char* get() const { return set ? text.c_str() : nullptr; }
    // Set and not empty.
    int given() const { return set && !text.empty(); }
    // Exactly w.
    int is(const char* w) const { return set && text == w; }
};

// Heap limits by index: QELT_GPU_MEM_LIMIT_HEAP0 to _HEAP15.
constexpr int VK_KNOB_HEAPS = 16;

struct VkDeviceKnobs {
    // --- Instance and GPU choice.
    // QELT_VK_VALIDATION (the settings row's boolean): the validation layer.
    int validation;
    // QELT_GPU_INDEX and QELT_GPU_NAME are live: vk_device_gpu_index_live.

    // --- Device extensions and features.
    // QELT_DEPTH_CLIP_CONTROL ("0" off; any other text than 0 or 1 is logged).
    VkKnobText depth_clip_control;
    // QELT_FFX_FG_LIBRARY, else QELT_FFX_LIBRARY (set and not empty).
    int ffx_library;
    // QELT_FFX_COMPUTE_DERIV is "0".
    int ffx_compute_deriv_off;
    // QELT_FG_NVOF is "1"; and its knob mode (rt_knob, default "1").
    int fg_nvof_forced;
    int fg_nvof;
    // QELT_VK_PLACED (a non-empty whole number other than 0).
    int placed;
    // QELT_VK_MAXIMAL_RECONVERGENCE is "0".
    int maximal_reconvergence_off;
    // QELT_VK_MEM_PRIORITY ("0" off; logged as given).
    VkKnobText mem_priority;
    // QELT_GPU_CRUMBS (knob mode, default "1").
    int gpu_crumbs;
    // QELT_SPEC_STATS (a non-empty whole number other than 0).
    int spec_stats;
    // QELT_REFLEX (set, not empty and not "off").
    int reflex;
    // QELT_ANTILAG is "on".
    int antilag;
    // QELT_PHASE_LOCK (text: set and not "0" asks for present ids).
    VkKnobText phase_lock;
    // QELT_FEEDBACK: 0 for "0", 1 for "restart", 2 for anything else or unset.
    int feedback;
    // QELT_DEPTH_LAYOUT (text, "auto" when unset or empty) and its knob mode
    // (rt_knob, default "1").
    VkKnobText depth_layout;
    int depth_layout_mode;
    // QELT_FG_QUEUE (text: "0" off, set and not "0" asks for a second queue).
    VkKnobText fg_queue;
    // QELT_FG_QUEUE_PRIO (atof clamped to 0..1; 0 when unset or empty).
    float fg_queue_prio;

    // --- Capabilities.
    // QELT_VK_NO_FLOAT64 (a non-empty whole number other than 0).
    int no_float64;
    // QELT_GPL (the settings row's boolean).
    int gpl;
    // QELT_VK_SSBO_ALIGN (text; vk_caps_ssbo_align parses it).
    VkKnobText ssbo_align;
    // QELT_VK_SUBGROUP (decimal or 0x hex, default 32), QELT_VK_SUBGROUP_PIN
    // (the settings row's boolean), QELT_VK_SUBGROUP_PIN_STAGES (number,
    // default all stages).
    uint32_t subgroup;
    int subgroup_pin;
    uint32_t subgroup_pin_stages;
    // QELT_VK_CS_SUBGROUP (number; when unset, empty or bad the vendor's
    // default applies: cs_subgroup_set 0).
    int cs_subgroup_set;
    uint32_t cs_subgroup;

    // --- Memory heaps (texts: vk_setting_mib parses and logs them).
    VkKnobText gpu_mem_limit;                  // QELT_GPU_MEM_LIMIT
    VkKnobText vram_margin;                    // QELT_VRAM_MARGIN
    VkKnobText mem_limit_heap[VK_KNOB_HEAPS];  // QELT_GPU_MEM_LIMIT_HEAP<i>

    // --- Submission and completion.
    // QELT_FENCE_EARLY_GUARD (atoi; 2 when unset or empty).
    int fence_early_guard;
    // QELT_SUBMIT_THREAD (knob mode, default "1"; on when not 0).
    int submit_thread;
    // QELT_TRACE_WPAGE (hex; 0 when unset or empty).
    uint64_t trace_wpage;
    // QELT_GPU_HANG_MS (text; vk_hang_rule parses it).
    VkKnobText gpu_hang_ms;
    // QELT_GPU_SIM (strtod, ms per 1000 draws; 0 when unset or empty).
    double gpu_sim_ms;

    // --- The recorder: QELT_VK_RECORDER (knob mode, default "1"), QELT_REC_DIFF
    // (knob mode, default "0").
    int recorder;
    int rec_diff;

    // --- Thread placement: knob modes, -1 when unset or empty (the topology
    // then chooses: vk_place_decide). QELT_REPLAY_L3_SIBLING (default "1"),
    // QELT_SUBMIT_APART (default "1") and QELT_CHAIN_FAST (default "0") have
    // fixed defaults and hold their mode. QELT_FAST_CORES's text is logged.
    int replay_core;
    int replay_l3;
    int replay_l3_sibling;
    int submit_apart;
    int fast_cores;
    VkKnobText fast_cores_text;
    int chain_fast;

    // --- AMD GPU clocks: QELT_GPU_CLOCKS (text: auto, peak or 1, standard,
    // adaptive, ab; anything else leaves them to the driver).
    VkKnobText gpu_clocks;

    // --- The GPU object guard: QELT_GPU_GUARD and QELT_GPU_GUARD_TEST (texts);
    // QELT_GPU_OK is "1" in the process environment (no other source).
    VkKnobText gpu_guard;
    VkKnobText gpu_guard_test;
    int gpu_ok;
};

// The record, read on the first call. Any thread; never blocks after the
// first call.
const VkDeviceKnobs& vk_device_knobs(void);
// Reads every setting above into the record and logs them (vk_device_knobs_log).
void vk_device_knobs_read(void);
// The record's values as one block of log lines ("vk knobs: device ...").
void vk_device_knobs_log(void);
// Live settings, read at each call (any thread): the menu chooses the GPU
// while running, and the launcher's GPU report and each device creation judge
// by the choice of the moment. QELT_GPU_INDEX as an index (atoi; -1 when unset
// or empty); QELT_GPU_NAME (part of the GPU's name, any case) or null when
// unset or empty (the text of the settings, valid until the next change).
int vk_device_gpu_index_live(void);
const char* vk_device_gpu_name_live(void);
// A placement mode of the record, or def (0 or 1) when the setting was unset.
inline int vk_knob_mode_or(int mode, int def) { return mode >= 0 ? mode : def; }

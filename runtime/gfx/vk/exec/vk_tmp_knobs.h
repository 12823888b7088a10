// The temporal upscaler's settings. Unlike the rest of the replay's settings
// these change while the game runs: vk_tmp_knobs reads them again whenever the
// settings change counter (cfg_version) moved since the last read.
//
// Called on the "vk replay" thread (the per-present bookkeeping and device
// start-up) and by tests; never while a submission is being replayed, so the
// record it returns may be read without a lock by the replay's hooks. The
// pointer stays valid for the run; a later read replaces the values in place.
#pragma once

#include <stdint.h>

struct VkTmpKnobs {
    // QELT_TEMPORAL as given ("" unset) and its engine number (VK_TMP_*).
    char temporal[16];
    int asked;
    // QELT_TEMPORAL_QUALITY (the row default "native" when unset).
    char quality[16];
    // QELT_TEMPORAL_SHARPNESS / 100 and QELT_CAS_SHARPNESS / 100, or -1 when
    // QELT_CAS is not exactly "on".
    float sharp;
    float cas;
    // QELT_TEMPORAL_KART as a boolean (default 1).
    int kart;
    // QELT_TEMPORAL_DEBUG: 0 none, 1 "mv", 2 "depth", 3 "nojitter".
    int debug;
    // QELT_TEMPORAL_JSIGN: (1, 1) unset; x -1 for a leading '-', y -1 when
    // the value holds "-y".
    float jsign[2];
    // QELT_DLSS_PRESET: 1..26 for a single letter, else 0.
    int preset;
    // QELT_TEMPORAL_RETARGET is exactly "0".
    int retarget_off;
    // QELT_TEMPORAL_NGX: -1 unset or empty, 0 "0", 1 anything else.
    int ngx;
    // QELT_PROBE_NO_NGX is set to anything but "0".
    int probe_no_ngx;
    // QELT_FG_ENGINE is "dlss"; QELT_FRAMEGEN is not "off" (row default off).
    int fg_engine_dlss;
    int framegen;
    // QELT_FG_HUDLESS as a measurement knob (rt_knob mode, default on).
    int fg_hudless;
    // QELT_NGX_LOG (atoi): NGX's messages printed (1 and up), and at which level.
    int ngx_log;
    // QELT_TEMPORAL_TRACE and QELT_TEMPORAL_SIZES (atoi, > 0 on).
    int trace;
    int sizes;
    // QELT_HL_TRACE: -1 unset, 0 set to zero or a word, 1 set to a non-zero number.
    int hl_trace;
    // QELT_DLSSG_EXP (a number in any base; 0 unset): DLSS frame generation's
    // experiment bits. QELT_DLSSG_DISABLE_BUF is set (not empty).
    uint32_t dlssg_exp;
    int dlssg_disable_buf;
    // The settings version this record was read at.
    uint32_t version;
};

// The record, read again when the settings changed.
const VkTmpKnobs& vk_tmp_knobs(void);

// Pure parsings (tests): the preset number of a QELT_DLSS_PRESET value, the
// debug view of QELT_TEMPORAL_DEBUG, the engine of QELT_TEMPORAL.
int vk_tmp_preset_of(const char* v);
int vk_tmp_debug_of(const char* v);
int vk_tmp_engine_of(const char* v);

// The settings of the Vulkan diagnostics, read once into one record.
//
// vk_diag_knobs_read fills the record from the settings (the environment over
// the settings file) when the diagnostics start (vk_rtstats_init, the first
// replayed submission), and vk_diag_knobs_log writes its values as one log
// line right after; a test that changes the environment reads again. The
// record is written only by the read, on the thread that starts the
// diagnostics, before any reader of it runs.
#pragma once

#include <stdint.h>

struct VkDiagKnobs {
    // QELT_RTSTATS: the render-target checks, one frame in rtstats_every; 0:
    // off (unset, empty or "0"); a value below 1 that is set checks one frame
    // in 60.
    uint32_t rtstats_every;
};

const VkDiagKnobs& vk_diag_knobs(void);
void vk_diag_knobs_read(void);
void vk_diag_knobs_log(void);

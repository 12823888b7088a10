// The settings of the Vulkan diagnostics (vk_diag_knobs.h).
#include "gfx/vk/diag/vk_diag_knobs.h"

#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"

namespace {

VkDiagKnobs g_knobs;

}  // namespace

const VkDiagKnobs& vk_diag_knobs(void) { return g_knobs; }

void vk_diag_knobs_read(void)
{
    VkDiagKnobs k{};
    const char* v = cfg_get("QELT_RTSTATS");
    if (v && *v && strcmp(v, "0") != 0) {
        int n = atoi(v);
        k.rtstats_every = n < 1 ? 60 : (uint32_t)n;
    }
    g_knobs = k;
}

void vk_diag_knobs_log(void) { rt_log("vk knobs: diag QELT_RTSTATS=%u", g_knobs.rtstats_every); }

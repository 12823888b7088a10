// The FidelityFX engines' settings: the only file of those engines that reads them.
#include <string.h>

#include "core/base/cfg.h"
#include "gfx/vk/exec/vk_tmp_ffx.h"

namespace {

int on(const char* name)
{
    const char* v = cfg_get(name);
    return v && *v && strcmp(v, "0") != 0;
}

}  // namespace

VkTmpFfxKnobs vk_tmp_ffx_knobs(void)
{
    VkTmpFfxKnobs k{};
    k.fsr3_debug = on("QELT_FSR3_DEBUG");
    k.fsr3_view = on("QELT_FSR3_VIEW");
    k.fg_display_mv = on("QELT_FG_DISPLAY_MV");
    k.fg_nvof = k.fg_display_mv && on("QELT_FG_NVOF");
    k.fg_flat_depth = on("QELT_FSR_FG_FLAT_DEPTH");
    return k;
}

const char* vk_tmp_fsr4_library_setting(void)
{
    return cfg_get("QELT_FSR4_LIBRARY");
}

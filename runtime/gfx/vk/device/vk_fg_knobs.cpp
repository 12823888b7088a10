// The settings of the present-side passes: the only file of their code that
// reads them.
#include "gfx/vk/device/vk_fg_knobs.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"

int vk_fsr_wanted_live(void)
{
    const char* v = cfg_get("QELT_UPSCALER");
    return v && strcmp(v, "fsr") == 0;
}

int vk_fsr_sharpness_live(void)
{
    const char* v = cfg_get("QELT_SHARPNESS");
    if (!v || !*v)
        return 80;
    char* end = nullptr;
    long x = strtol(v, &end, 10);
    if (end == v)
        return 80;
    return x < 0 ? 0 : x > 100 ? 100 : (int)x;
}

int vk_lat_knob(void)
{
    // -1 not read yet; the first readers may race and read the same text.
    static std::atomic<int> on{-1};
    int v = on.load(std::memory_order_acquire);
    if (v < 0) {
        const char* t = cfg_get("QELT_LATENCY");
        v = t && *t && strtod(t, nullptr) > 0 ? 1 : 0;
        on.store(v, std::memory_order_release);
    }
    return v;
}

int vk_rfx_mode_live(void)
{
    const char* v = cfg_get("QELT_REFLEX");
    if (v && strcmp(v, "boost") == 0)
        return 2;
    return v && strcmp(v, "on") == 0 ? 1 : 0;
}

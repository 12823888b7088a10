// The settings of the present-side passes: the only file of their code that
// reads them.
#include "gfx/vk/device/vk_fg_knobs.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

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

namespace {

std::mutex lat_lock;
int lat_on = -1;

}  // namespace

int vk_lat_knob(void)
{
    // Read once per process. The input threads ask at every poll; a plain
    // lock (a few polls a frame) keeps the first read ordered before the
    // rest for race checkers too, which see neither atomics nor our once.
    std::lock_guard<std::mutex> g(lat_lock);
    if (lat_on < 0) {
        const char* t = cfg_get("QELT_LATENCY");
        lat_on = t && *t && strtod(t, nullptr) > 0 ? 1 : 0;
    }
    return lat_on;
}

int vk_rfx_mode_live(void)
{
    const char* v = cfg_get("QELT_REFLEX");
    if (v && strcmp(v, "boost") == 0)
        return 2;
    return v && strcmp(v, "on") == 0 ? 1 : 0;
}

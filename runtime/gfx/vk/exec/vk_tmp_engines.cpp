// Which temporal engine can run: what the run-time libraries offer.
#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/exec/vk_tmp_internal.h"

namespace {

// Reports both engines as unusable with a fixed 0; the two flags limit each explanation to one log
// line per run.
std::atomic<int> g_fsr3_said{0};
std::atomic<int> g_fsr4_said{0};

}  // namespace

int vk_tmp_fsr3_usable(void)
{
    if (!g_fsr3_said.exchange(1))
        rt_log("fsr3: FSR 3.1 is not in this build (no FidelityFX SDK) and no FidelityFX library was found: the "
               "game's own upscaling");
    return 0;
}

int vk_tmp_fsr4_usable(const char** why)
{
    char path[1024];
    // The path test runs first, so the flag is spent only once a library is found.
    if (vk_tmp_fsr4_library_path(path, sizeof path) && !g_fsr4_said.exchange(1))
        rt_log("ffx[fsr4]: %s is there, but this build does not drive it: the game's own upscaling", path);
    if (why)
        *why = "no library";
    return 0;
}

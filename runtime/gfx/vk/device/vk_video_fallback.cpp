// TODO(lead): a stand-in for the window thread's Vulkan queries, used only
// while gfx_window_vk_extensions / gfx_window_vk_presentable are not in the
// build. Delete this file (and its two uses in vk_device.cpp) once the window
// thread lands. It starts SDL video on the first calling thread, which is
// what the window thread will do on its own thread.
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include "core/base/host.h"
#include "gfx/vk/device/vk_device_int.h"
#include "platform/platform.h"

namespace {
PlatOnce g_once;
int g_ok;

void start(void*)
{
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        rt_log("gfx: SDL video init failed (%s)", SDL_GetError());
        return;
    }
    if (!SDL_Vulkan_LoadLibrary(nullptr)) {
        rt_log("gfx: SDL cannot load Vulkan (%s)", SDL_GetError());
        return;
    }
    g_ok = 1;
}
} // namespace

int vk_video_fallback_extensions(const char** out, int max)
{
    plat_once(&g_once, start, nullptr);
    if (!g_ok || max <= 0)
        return 0;
    Uint32 n = 0;
    const char* const* e = SDL_Vulkan_GetInstanceExtensions(&n);
    if (!e) {
        rt_log("gfx: SDL_Vulkan_GetInstanceExtensions failed (%s)", SDL_GetError());
        return 0;
    }
    int k = 0;
    for (; k < (int)n && k < max; k++)
        out[k] = e[k];
    return k;
}

int vk_video_fallback_presentable(VkInstance inst, VkPhysicalDevice pd, uint32_t family)
{
    plat_once(&g_once, start, nullptr);
    return g_ok && SDL_Vulkan_GetPresentationSupport(inst, pd, family);
}

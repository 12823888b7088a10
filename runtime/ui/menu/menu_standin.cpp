// Least stand-in of the in-game menu until the menu itself is built: the open
// flag, input told of each change, and log lines for the overlay and host keys.
#include <atomic>

#include "core/base/host.h"
#include "input/input.h"
#include "ui/menu/menu.h"

namespace {
std::atomic<int> g_open{0};
}

void menu_toggle(void)
{
    int open = !g_open.load();
    g_open.store(open);
    rt_log("menu: %s (stand-in: no overlay in this build)", open ? "opened" : "closed");
    input_menu(open);
}

int menu_is_open(void) { return g_open.load(std::memory_order_relaxed); }

void menu_perf_cycle(void) { rt_log("menu: performance overlay cycle (stand-in: no overlay in this build)"); }

void menu_host_press(uint64_t buttons)
{
    rt_log("menu: host press %#llx (stand-in: no menu in this build)", (unsigned long long)buttons);
}

int menu_overlay_frame(uint64_t, const MenuTarget*, const char** shot)
{
    if (shot)
        *shot = nullptr;
    return 0;
}

void menu_overlay_draw(VkCommandBuffer) {}

void menu_vk_release(void) {}

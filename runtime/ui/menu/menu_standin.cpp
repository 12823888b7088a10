// Least stand-in of the in-game menu until the menu itself is built: the open
// flag, input told of each change, log lines for the overlay and host keys, and
// a notice that is only kept.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"

namespace {
std::atomic<int> g_open{0};

// Notices (temporary, until the menu's own notice banner lands).
PlatMutex g_notice_lock;
char g_notice[1024];
uint64_t g_notice_until;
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

// Temporary: keeps the notice for menu_notice_text; the menu's banner replaces it.
void menu_notice(const char* text, int seconds)
{
    const char* t = text ? text : "";
    size_t n = strlen(t);
    if (n > sizeof g_notice - 1) {
        n = sizeof g_notice - 1;
        while (n > 0 && ((unsigned char)t[n] & 0xC0) == 0x80)
            n--;   // cut before a character, not inside one
    }
    plat_mutex_lock(&g_notice_lock);
    memcpy(g_notice, t, n);
    g_notice[n] = 0;
    g_notice_until = plat_now_ns() + (uint64_t)(seconds > 0 ? seconds : 0) * 1000000000ull;
    plat_mutex_unlock(&g_notice_lock);
}

uint64_t menu_notice_text(char* out, size_t cap)
{
    plat_mutex_lock(&g_notice_lock);
    if (out && cap)
        snprintf(out, cap, "%s", g_notice);
    uint64_t until = g_notice_until;
    plat_mutex_unlock(&g_notice_lock);
    return until;
}

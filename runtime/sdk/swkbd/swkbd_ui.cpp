// The least of the user interface's text services while this build has no
// in-game menu: English texts for the ids the SDK services show, a notice
// that is only kept, and a text-entry panel that no overlay ever draws. The
// definitions are weak so that the menu's own take their place when it is
// linked.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "sdk/swkbd/swkbd.h"

namespace {

UiStandin g_ui;
PlatMutex g_ui_lock;

void copy_text(char* dst, size_t cap, const char* src)
{
    snprintf(dst, cap, "%s", src ? src : "");
}

}  // namespace

UiStandin* ui_standin(void) { return &g_ui; }

__attribute__((weak)) const char* menu_text(UiTextId id)
{
    switch (id) {
    case UI_SWKBD_DEFAULT_NAME: return "Player";
    case UI_NOTICE_PADS_MISSING:
        return "%d players need a controller each: %d connected. The keyboard only counts for player 1: to play "
               "with it and one controller, turn on Keyboard + one controller (F1, Controls).";
    case UI_POWER_LOW: return "Low";
    case UI_POWER_MEDIUM: return "Medium";
    case UI_POWER_HIGH: return "High";
    case UI_POWER_CHARGING: return "Charging";
    case UI_POWER_CHARGED: return "Charged";
    case UI_POWER_WIRED: return "Wired";
    case UI_POWER_UNKNOWN: return "Battery not reported";
    case UI_NOTICE_BATTERY_LOW: return "Player %d's controller is running out of battery (%s)";
    default: return "";
    }
}

// Only English texts exist in this build, so the game's language gives the same.
__attribute__((weak)) const char* ui_text(UiTextId id) { return menu_text(id); }

__attribute__((weak)) void menu_notice(const char* text, int seconds)
{
    plat_mutex_lock(&g_ui_lock);
    copy_text(g_ui.notice, sizeof g_ui.notice, text);
    g_ui.notice_seconds = seconds;
    g_ui.notices++;
    plat_mutex_unlock(&g_ui_lock);
}

__attribute__((weak)) int text_entry_has_keyboard(void) { return 0; }

// No overlay exists that could draw the panel, so the answer is "not drawn" at
// once instead of after the panel's 3 s wait, unless a test scripted one.
__attribute__((weak)) int text_entry_ask(int kind, const char* prompt, const char* initial, int min_len,
                                         int max_len, int password, char* out, size_t cap)
{
    plat_mutex_lock(&g_ui_lock);
    g_ui.asks++;
    g_ui.ask_kind = kind;
    g_ui.ask_min = min_len;
    g_ui.ask_max = max_len;
    g_ui.ask_password = password;
    copy_text(g_ui.ask_prompt, sizeof g_ui.ask_prompt, prompt);
    copy_text(g_ui.ask_initial, sizeof g_ui.ask_initial, initial);
    int r = -1;
    if (g_ui.script) {
        r = g_ui.script_result;
        if (out && cap)
            copy_text(out, cap, r > 0 ? g_ui.script_text : "");
    } else if (out && cap) {
        out[0] = 0;
    }
    plat_mutex_unlock(&g_ui_lock);
    return r;
}

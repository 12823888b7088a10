// The least of the menu's text-entry panel while the menu draws none: a panel
// that no overlay ever draws, unless a test scripted its answer. The
// definitions are weak so that the menu's own take their place when it is
// linked.
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "sdk/swkbd/swkbd.h"

namespace {

TextEntryStandin g_ui;
PlatMutex g_ui_lock;

void copy_text(char* dst, size_t cap, const char* src)
{
    snprintf(dst, cap, "%s", src ? src : "");
}

}  // namespace

TextEntryStandin* text_entry_standin(void) { return &g_ui; }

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

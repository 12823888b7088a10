// The settings tabs: the tab bar, switching with the shoulder buttons and E/Q,
// and each tab's page.
#include <stdio.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "imgui.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

const UiTextId kTabNames[SETTINGS_TABS] = {UI_MENU_TAB_GRAPHICS, UI_MENU_TAB_SOUND, UI_MENU_TAB_CONTROLS,
                                           UI_MENU_TAB_GENERAL};
const char* const kPageIds[SETTINGS_TABS] = {"##graphics", "##sound", "##controls", "##general"};
int g_tab;
int g_tab_request = -1;
int g_focus_page = -1;
bool g_modal;

void sound_rows(float scale)
{
    opt_slider("QELT_VOLUME", UI_MENU_VOLUME, 0, 100, UI_MENU_VOLUME_DESC, 5, "%.0f %%");
    opt_toggle("QELT_BACKGROUND_MUTE", UI_MENU_BACKGROUND_MUTE, UI_MENU_BACKGROUND_MUTE_DESC, false);
    opt_toggle("QELT_MUTE", UI_MENU_MUTE, UI_MENU_MUTE_DESC, false);
    (void)scale;
}

bool g_reset_open;

void general_rows(float)
{
    static const char* values[26];
    static const char* names[26];
    values[0] = "";
    names[0] = menu_text(UI_MENU_MENU_LANG_AUTO);
    for (int i = 0; i < 25; i++) {
        values[i + 1] = ui_lang_code(i);
        names[i + 1] = menu_text((UiTextId)(UI_MENU_LANGNAME_EN + i));
    }
    opt_choice_list("QELT_MENU_LANG", UI_MENU_MENU_LANG, values, names, 26, UI_MENU_MENU_LANG_DESC, -1, nullptr,
                    nullptr);
    if (opt_button("##reset", UI_MENU_RESET, UI_MENU_RESET_DESC, ""))
        g_reset_open = true;
}

// The reset confirmation, opened after the general page.
void reset_popup()
{
    g_modal = false;
    if (g_reset_open) {
        ImGui::OpenPopup("##reset_confirm");
        g_reset_open = false;
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("##reset_confirm", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_AlwaysAutoResize))
        return;
    g_modal = true;
    ImGui::TextUnformatted(menu_text(UI_MENU_RESET_CONFIRM));
    ImGui::Spacing();
    const char* no = menu_text(UI_MENU_RESET_NO);
    const char* yes = menu_text(UI_MENU_RESET_YES);
    float w = ImGui::CalcTextSize(no).x;
    if (ImGui::CalcTextSize(yes).x > w)
        w = ImGui::CalcTextSize(yes).x;
    w += 4 * ImGui::GetStyle().FramePadding.x;
    if (ImGui::IsWindowAppearing())
        ImGui::SetKeyboardFocusHere();
    bool close = false;
    char id[300];
    snprintf(id, sizeof id, "%s##no", no);
    if (ImGui::Button(id, ImVec2(w, 0)))
        close = true;
    ImGui::SameLine();
    snprintf(id, sizeof id, "%s##yes", yes);
    if (ImGui::Button(id, ImVec2(w, 0))) {
        const char* keys[128];
        int n = 0;
        for (const CfgMeta* m; n < 128 && (m = cfg_meta_at(n));)
            keys[n++] = m->key;
        int done = cfg_reset(keys, n);
        opt_save_soon();
        rt_log("menu: reset %d settings to their defaults", done);
        close = true;
    }
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false))
        close = true;
    if (close) {
        ImGui::CloseCurrentPopup();
        opt_focus_key("##reset");
    }
    ImGui::EndPopup();
}

}  // namespace

int settings_tab_step(int cur)
{
    if (settings_modal())
        return -1;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadR1, false) || ImGui::IsKeyPressed(ImGuiKey_E, false))
        return (cur + 1) % SETTINGS_TABS;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadL1, false) || ImGui::IsKeyPressed(ImGuiKey_Q, false))
        return (cur + SETTINGS_TABS - 1) % SETTINGS_TABS;
    return -1;
}

void settings_select(int tab)
{
    if (tab >= 0 && tab < SETTINGS_TABS)
        g_tab_request = tab;
}

int settings_tab(void) { return g_tab; }

void settings_opened_menu(void)
{
    g_focus_page = -1;
    g_modal = false;
}

bool settings_modal(void) { return g_modal; }

void settings_tabs_done(void)
{
    if (g_tab != 3)
        g_modal = false;
}

void settings_tabs(float scale, float bottom)
{
    int step = settings_tab_step(g_tab);
    if (step >= 0)
        g_tab_request = step;
    if (g_tab_request >= 0)
        g_focus_page = g_tab_request;
    if (!ImGui::BeginTabBar("##tabs", ImGuiTabBarFlags_NoTabListScrollingButtons))
        return;
    for (int i = 0; i < SETTINGS_TABS; i++) {
        ImGuiTabItemFlags f = g_tab_request == i ? ImGuiTabItemFlags_SetSelected : 0;
        char label[300];
        snprintf(label, sizeof label, "  %s  ###tab%d", menu_text(kTabNames[i]), i);
        if (!ImGui::BeginTabItem(label, nullptr, f))
            continue;
        g_tab = i;
        if (g_focus_page == i) {
            opt_focus_first();
            g_focus_page = -1;
        }
        ImGui::Spacing();
        opt_reserve_bottom(bottom);
        opt_begin(kPageIds[i], scale);
        if (i == 1)
            sound_rows(scale);
        else if (i == 3)
            general_rows(scale);
        opt_end();
        if (i == 3)
            reset_popup();
        ImGui::EndTabItem();
    }
    g_tab_request = -1;
    ImGui::EndTabBar();
}

// The settings tabs: the tab bar, switching with the shoulder buttons and E/Q,
// and each tab's page.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vulkan/vulkan.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/mem/vk_mem.h"
#include "imgui.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/launcher/launcher.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

// Draws the settings menu: a tab bar and the page of the tab that is shown, built anew in each
// frame. A tab change is first noted as a request, from the buttons or settings_select, and
// settings_tabs hands it to ImGui and later moves the focus to the page's first row. Rows go
// through the opt_ calls between opt_begin and opt_end, and the popups come after the page.
// settings_list_gpus has to run once before the graphics page can name devices. The functions at
// the end work out lists and status texts for the rows. Names, page ids and the page calls share
// one tab order.
const UiTextId kTabNames[SETTINGS_TABS] = {UI_MENU_TAB_GRAPHICS, UI_MENU_TAB_SOUND, UI_MENU_TAB_CONTROLS,
                                           UI_MENU_TAB_GENERAL};
const char* const kPageIds[SETTINGS_TABS] = {"##graphics", "##sound", "##controls", "##general"};
// The tab whose page was drawn last; it follows ImGui's choice, so a click on a tab changes it
// too.
int g_tab;
// The tab to switch to at the next settings_tabs, or -1 for none.
int g_tab_request = -1;
// The page that should focus its first row once it is shown, or -1. It is separate from the
// request because ImGui may show a newly selected tab only in the next frame.
int g_focus_page = -1;
// True while the reset question is on screen; it blocks switching tabs.
bool g_modal;

void sound_rows(float scale)
{
    opt_slider("QELT_VOLUME", UI_MENU_VOLUME, 0, 100, UI_MENU_VOLUME_DESC, 5, "%.0f %%");
    opt_toggle("QELT_BACKGROUND_MUTE", UI_MENU_BACKGROUND_MUTE, UI_MENU_BACKGROUND_MUTE_DESC, false);
    opt_toggle("QELT_MUTE", UI_MENU_MUTE, UI_MENU_MUTE_DESC, false);
    (void)scale;
}

char g_gpu_names[8][256];
bool g_gpu_discrete[8], g_gpu_nvidia[8];
// -1 means not listed yet, which is different from 0, listed but nothing found.
int g_gpu_n = -1;

bool is(const char* key, const char* v)
{
    return strcmp(opt_value(key), v) == 0;
}

// The chosen GPU: QELT_GPU_INDEX, else the first discrete device.
int chosen_gpu()
{
    const char* v = cfg_get("QELT_GPU_INDEX");
    int i = v && *v ? atoi(v) : -1;
    // Without a usable index the loop takes the first discrete device and stops, since i is then
    // no longer negative.
    if (i < 0)
        for (int k = 0; k < g_gpu_n && i < 0; k++)
            if (g_gpu_discrete[k])
                i = k;
    // An index beyond the list, such as 5 with two devices, falls back to device 0, as does a
    // machine without a discrete device. The result is a valid array index even when no GPU was
    // listed.
    return i < 0 || i >= g_gpu_n ? 0 : i;
}

// The count is checked first because chosen_gpu answers 0 for an empty list too.
bool chosen_nvidia() { return g_gpu_n > 0 && g_gpu_nvidia[chosen_gpu()]; }

// Whether the FSR 4 library is there, looked up again when the settings change.
bool fsr4_found()
{
    static int64_t ver = -1;
    static bool found;
    // The path is looked up only when the settings version changes, as this runs in every frame
    // the page is shown. The 64-bit -1 equals no version, so the first call does the lookup.
    if ((int64_t)cfg_version() != ver) {
        ver = cfg_version();
        char path[1024];
        found = vk_tmp_fsr4_library_path(path, sizeof path) != 0;
    }
    return found;
}

// The player picked value for key in the menu: the vendor's library it needs
// is fetched (a stored value or a walk-through change never gets here).
void pick_fetch(const char* key, const char* value, bool nvidia)
{
    // settings_pick_fetch decides whether a library is needed; null means there is nothing to
    // fetch.
    if (const char* f = settings_pick_fetch(key, value, nvidia, opt_value("QELT_FG_ENGINE")))
        libs_fetch_start(f);
}

void graphics_rows(float)
{
    // Nine slots: the eight standard sizes and one for a stored size that isn't among them.
    static char size_vals[9][16], size_names[9][32];
    static const char* sv[9];
    static const char* sn[9];
    static char present_note[96];
    opt_group(UI_MENU_TAB_SCREEN);
    opt_toggle("QELT_FULLSCREEN", UI_MENU_FULLSCREEN, UI_MENU_FULLSCREEN_DESC, false);
    // The window size only matters outside fullscreen, so its row is hidden there.
    if (!is("QELT_FULLSCREEN", "1")) {
        int mw = 0, mh = 0;
        // An unknown monitor is passed on as 0 x 0, which makes settings_window_sizes offer all
        // its sizes.
        if (!gfx_window_monitor_size(&mw, &mh))
            mw = mh = 0;
        int n = settings_window_sizes(mw, mh, opt_value("QELT_WINDOW_SIZE"), size_vals);
        for (int i = 0; i < n; i++) {
            int w = 0, h = 0;
            // The stored value keeps a plain x, as in 1280x720, while the label gets spaces and a
            // real multiplication sign.
            sscanf(size_vals[i], "%dx%d", &w, &h);
            snprintf(size_names[i], sizeof size_names[i], "%d \xC3\x97 %d", w, h);
            sv[i] = size_vals[i];
            sn[i] = size_names[i];
        }
        opt_choice_list("QELT_WINDOW_SIZE", UI_MENU_WINDOW_SIZE, sv, sn, n, UI_MENU_WINDOW_SIZE_DESC, -1, nullptr,
                        nullptr);
    }
    {
        static const UiTextId names[] = {UI_MENU_PRESENT_MAILBOX, UI_MENU_PRESENT_VSYNC, UI_MENU_PRESENT_IMMEDIATE};
        const char* in_use = gfx_window_present_mode();
        const char* shown = settings_present_name(in_use);
        const char* note = nullptr;
        // If the window runs in another mode than the chosen one, for instance fifo when mailbox
        // was picked, a note names the mode in use. A mode without a menu name gives no note.
        if (shown && in_use && !is("QELT_VK_PRESENT", in_use)) {
            snprintf(present_note, sizeof present_note, menu_text(UI_MENU_PRESENT_IN_USE), shown);
            note = present_note;
        }
        opt_choice("QELT_VK_PRESENT", UI_MENU_PRESENT, names, 3, UI_MENU_PRESENT_DESC, note, nullptr);
    }
    {
        static const UiTextId names[] = {UI_MENU_PICTURE_FIT_KEEP, UI_MENU_PICTURE_FIT_STRETCH};
        opt_choice("QELT_PICTURE_FIT", UI_MENU_PICTURE_FIT, names, 2, UI_MENU_PICTURE_FIT_DESC, nullptr, nullptr);
    }
    {
        // The automatic entry comes first, so device i sits at position i + 1 and eight devices
        // fill the nine slots. The stored value is the device's place in Vulkan's list.
        static char idx[8][12];
        const char* vals[9] = {""};
        const char* names[9] = {menu_text(UI_MENU_GPU_AUTO)};
        int n = 1;
        for (int i = 0; i < g_gpu_n; i++, n++) {
            snprintf(idx[i], sizeof idx[i], "%d", i);
            vals[n] = idx[i];
            names[n] = g_gpu_names[i];
        }
        opt_choice_list("QELT_GPU_INDEX", UI_MENU_GPU, vals, names, n, UI_MENU_GPU_DESC, -1, nullptr, nullptr);
    }
    opt_group(UI_MENU_GROUP_RESOLUTION);
    {
        static const char* vals[] = {"auto", "720", "900", "1080", "1440", "2160"};
        const char* names[] = {menu_text(UI_MENU_FPS_AUTO), "1280 x 720", "1600 x 900", "1920 x 1080", "2560 x 1440",
                               "3840 x 2160 (4K)"};
        opt_choice_list("QELT_RESOLUTION", UI_MENU_RESOLUTION, vals, names, 6, UI_MENU_RESOLUTION_DESC, -1, nullptr,
                        nullptr);
    }
    if (vk_vram_full())
        opt_text(UI_MENU_VRAM_FULL, true);
    {
        bool nvidia = chosen_nvidia();
        bool fsr4 = fsr4_found();
        const char* vals[4] = {"off", "fsr3"};
        const char* names[4] = {menu_text(UI_MENU_PERF_OFF), "AMD FSR 3.1"};
        int n = 2;
        // A choice that isn't available here is still listed if it is the stored one, so the row
        // can show the current value.
        if (fsr4 || is("QELT_TEMPORAL", "fsr4"))
            vals[n] = "fsr4", names[n++] = "AMD FSR 4";
        if (nvidia || is("QELT_TEMPORAL", "dlss"))
            vals[n] = "dlss", names[n++] = "NVIDIA DLSS";
        // True means the player has just changed the row, and the new value is then read back from
        // the setting.
        if (opt_choice_list("QELT_TEMPORAL", UI_MENU_TEMPORAL, vals, names, n, UI_MENU_TEMPORAL_DESC, -1, nullptr,
                            nullptr))
            pick_fetch("QELT_TEMPORAL", opt_value("QELT_TEMPORAL"), nvidia);
        static char status[256];
        bool warn = false;
        int state = vk_tmp_menu_state("QELT_TEMPORAL");
        LibsState ls = libs_state();
        // Called in each frame, so the line follows a running download; a null answer means no
        // line is shown.
        if (settings_upscaler_status(opt_value("QELT_TEMPORAL"), fsr4, state, &ls, status, sizeof status, &warn))
            opt_text(status, warn);
    }
    {
        static const char* vals[] = {"native", "quality", "balanced", "performance", "ultra"};
        static char labels[5][128];
        const char* names[5];
        // The same native choice gets another name under FSR 3.1 and FSR 4.
        UiTextId ids[5] = {is("QELT_TEMPORAL", "fsr3") || is("QELT_TEMPORAL", "fsr4") ? UI_MENU_TQ_NATIVE_AA
                                                                                      : UI_MENU_TQ_NATIVE,
                           UI_MENU_TQ_QUALITY, UI_MENU_TQ_BALANCED, UI_MENU_TQ_PERFORMANCE, UI_MENU_TQ_ULTRA};
        for (int i = 0; i < 5; i++) {
            int w = 0, h = 0;
            // Adds the size the game would render at to each quality; if it can't be worked out,
            // the name stands alone.
            if (game_video_render_size(vals[i], &w, &h) && w > 0 && h > 0)
                snprintf(labels[i], sizeof labels[i], "%s (%d x %d)", menu_text(ids[i]), w, h);
            else
                snprintf(labels[i], sizeof labels[i], "%s", menu_text(ids[i]));
            names[i] = labels[i];
        }
        opt_choice_list("QELT_TEMPORAL_QUALITY", UI_MENU_TEMPORAL_QUALITY, vals, names, 5,
                        UI_MENU_TEMPORAL_QUALITY_DESC, -1, nullptr, nullptr);
    }
    // Rows that only apply to one choice, such as this preset and the sharpness sliders below,
    // appear only while that choice is set.
    if (is("QELT_TEMPORAL", "dlss")) {
        static const char* vals[] = {"default", "j", "k", "l", "m"};
        const char* names[] = {menu_text(UI_MENU_DLSS_PRESET_DEFAULT), "J", "K", "L", "M"};
        opt_choice_list("QELT_DLSS_PRESET", UI_MENU_DLSS_PRESET, vals, names, 5, UI_MENU_DLSS_PRESET_DESC, -1,
                        nullptr, nullptr);
    }
    {
        static const char* vals[] = {"off", "on"};
        const char* names[] = {menu_text(UI_MENU_PERF_OFF), menu_text(UI_MENU_ON)};
        opt_choice_list("QELT_CAS", UI_MENU_CAS, vals, names, 2, UI_MENU_CAS_DESC, -1, nullptr, nullptr);
    }
    if (is("QELT_CAS", "on"))
        opt_slider("QELT_CAS_SHARPNESS", UI_MENU_CAS_SHARPNESS, 0, 100, UI_MENU_CAS_SHARPNESS_DESC, 5, "%.0f %%");
    {
        static const UiTextId names[] = {UI_MENU_UPSCALER_FSR, UI_MENU_UPSCALER_BILINEAR};
        opt_choice("QELT_UPSCALER", UI_MENU_UPSCALER, names, 2, UI_MENU_UPSCALER_DESC, nullptr, nullptr);
    }
    if (is("QELT_UPSCALER", "fsr"))
        opt_slider("QELT_SHARPNESS", UI_MENU_SHARPNESS, 0, 100, UI_MENU_SHARPNESS_DESC, 5, "%.0f %%");
    opt_group(UI_MENU_QUALITY);
    {
        static const UiTextId names[] = {UI_MENU_DETAIL_LOW, UI_MENU_DETAIL_MEDIUM, UI_MENU_DETAIL_HIGH,
                                         UI_MENU_DETAIL_ULTRA};
        opt_choice("QELT_QUALITY", UI_MENU_QUALITY, names, 4, UI_MENU_QUALITY_DESC, nullptr, nullptr);
    }
    {
        static const char* vals[] = {"game", "2", "4", "8", "16"};
        const char* names[] = {menu_text(UI_MENU_ANISO_GAME), "2x", "4x", "8x", "16x"};
        opt_choice_list("QELT_ANISO", UI_MENU_ANISO, vals, names, 5, UI_MENU_ANISO_DESC, -1, nullptr, nullptr);
    }
    opt_group(UI_MENU_GROUP_PERFORMANCE);
    {
        static const char* vals[] = {"60", "30"};
        static const char* names[] = {"60", "30"};
        opt_choice_list("QELT_FPS", UI_MENU_FPS, vals, names, 2, UI_MENU_FPS_DESC, -1, nullptr, nullptr);
    }
    {
        static const char* vals[] = {"off", "auto", "2", "3", "4", "120"};
        const char* names[] = {menu_text(UI_MENU_PERF_OFF), menu_text(UI_MENU_FPS_AUTO), "2x", "3x", "4x", "120 fps"};
        // Frame generation may need a library of its own, so a change here goes through the same
        // fetch as the upscaler.
        if (opt_choice_list("QELT_FRAMEGEN", UI_MENU_FRAMEGEN, vals, names, 6, UI_MENU_FRAMEGEN_DESC, -1, nullptr,
                            nullptr))
            pick_fetch("QELT_FRAMEGEN", opt_value("QELT_FRAMEGEN"), chosen_nvidia());
    }
    if (vk_fg_uneven() == 1)
        opt_text(UI_MENU_FRAMEGEN_UNEVEN, true);
    {
        static const UiTextId names[] = {UI_MENU_PERF_OFF, UI_MENU_PERF_FPS, UI_MENU_PERF_FULL};
        opt_choice("QELT_PERF_OVERLAY", UI_MENU_PERF_OVERLAY, names, 3, UI_MENU_PERF_OVERLAY_DESC, nullptr, nullptr);
    }
}

void pad_rows()
{
    if (!input_gamepads_running())
        return;
    opt_group(UI_MENU_PADS);
    int shown = 0;
    for (int p = 0; p < 8; p++) {
        InputPower pw{};
        // Players without a controller are skipped, so the rows can have gaps in their numbers.
        if (!input_pad_power(p, &pw))
            continue;
        shown++;
        char id[16], label[160], battery[96];
        snprintf(id, sizeof id, "##pad%d", p + 1);
        snprintf(label, sizeof label, menu_text(UI_MENU_PAD_PLAYER), p + 1, pw.name);
        input_power_text(&pw, battery, sizeof battery);
        // A controller that can't move up gets a plain row; the others get a button that swaps
        // them with the player before.
        if (!input_pad_can_move_up(p)) {
            opt_info(id, label, battery, UI_MENU_PAD_BATTERY_DESC, nullptr);
        } else if (opt_button_text(id, label, UI_MENU_PAD_MOVE_DESC, battery) && input_pad_swap(p, p - 1)) {
            // After the swap the moved controller is at p - 1, so the rumble is felt in the one
            // the player just moved.
            input_rumble(p - 1, 0x8000, 0x8000, 250);
        }
    }
    if (!shown)
        opt_text(UI_MENU_PADS_NONE, false);
}

void controls_rows(float scale)
{
    pad_rows();
    static const UiTextId names[] = {UI_MENU_SHORTCUT_STICKS, UI_MENU_SHORTCUT_MINUS_PLUS, UI_MENU_SHORTCUT_GUIDE};
    opt_choice("QELT_MENU_SHORTCUT", UI_MENU_MENU_SHORTCUT, names, 3, UI_MENU_MENU_SHORTCUT_DESC, nullptr,
               is("QELT_MENU_SHORTCUT", "guide") ? menu_text(UI_MENU_SHORTCUT_STEAM_NOTE) : nullptr);
    opt_toggle("QELT_MENU_TOUCHPAD", UI_MENU_MENU_TOUCHPAD, UI_MENU_MENU_TOUCHPAD_DESC, false);
    opt_slider("QELT_STICK_DEADZONE", UI_MENU_STICK_DEADZONE, 0, 40, UI_MENU_STICK_DEADZONE_DESC, 1, "%.0f %%");
    binds_rows(scale);
}

// The general tab's short notes: until (monotonic ns) and the outcome.
struct ActionNote {
    uint64_t until;
    int result;
};
// A result of 0 shows nothing. The two use it differently: for the log any other value means
// failure, for the copy 1 is done and -1 is failed.
ActionNote log_note, copy_note;
// Three seconds in nanoseconds.
constexpr uint64_t kNoteNs = 3000000000ull;

// A note runs out by itself once the clock passes its time; nobody has to clear it.
bool note_on(const ActionNote& n) { return n.result && plat_now_ns() < n.until; }

// Set by the reset button and taken up by reset_popup after the page has ended.
bool g_reset_open;

void general_rows(float)
{
    // One automatic entry and 25 languages.
    static const char* values[26];
    static const char* names[26];
    values[0] = "";
    names[0] = menu_text(UI_MENU_MENU_LANG_AUTO);
    for (int i = 0; i < 25; i++) {
        values[i + 1] = ui_lang_code(i);
        // Relies on the language names being consecutive text ids in the same order as
        // ui_lang_code; a language added to only one of them would shift the names.
        names[i + 1] = menu_text((UiTextId)(UI_MENU_LANGNAME_EN + i));
    }
    opt_choice_list("QELT_MENU_LANG", UI_MENU_MENU_LANG, values, names, 26, UI_MENU_MENU_LANG_DESC, -1, nullptr,
                    nullptr);
    if (opt_button("##open_log", UI_MENU_OPEN_LOG, UI_MENU_OPEN_LOG_DESC,
                   note_on(log_note) ? menu_text(UI_MENU_ACTION_FAILED) : "")) {
        static char dir[3072];
        // Only a failure leaves a note; when the folder opens, that is answer enough.
        if (!sysinfo_log_folder(dir, sizeof dir) || !plat_open_folder(dir))
            log_note = ActionNote{plat_now_ns() + kNoteNs, 1};
    }
    if (opt_button("##copy_info", UI_MENU_COPY_INFO, UI_MENU_COPY_INFO_DESC,
                   !note_on(copy_note)     ? ""
                   : copy_note.result > 0 ? menu_text(UI_MENU_COPY_INFO_DONE)
                                          : menu_text(UI_MENU_ACTION_FAILED))) {
        static char info[16384];
        bool ok = sysinfo_text(info, sizeof info) >= 1 && plat_clipboard_set(info);
        copy_note = ActionNote{plat_now_ns() + kNoteNs, ok ? 1 : -1};
    }
    // The popup isn't opened here: ImGui derives its id from the current window and id stack,
    // which must be the same at OpenPopup and BeginPopupModal.
    if (opt_button("##reset", UI_MENU_RESET, UI_MENU_RESET_DESC, ""))
        g_reset_open = true;
}

// The reset confirmation, opened after the general page.
void reset_popup()
{
    // Cleared in each frame and set again only if the popup is really drawn, so it also drops when
    // ImGui closes the popup by itself.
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
    // Both buttons get the width of the longer translated label plus room for the padding.
    float w = ImGui::CalcTextSize(no).x;
    if (ImGui::CalcTextSize(yes).x > w)
        w = ImGui::CalcTextSize(yes).x;
    w += 4 * ImGui::GetStyle().FramePadding.x;
    // Puts the focus on the next widget, the No button, so a repeated confirm press doesn't reset
    // anything.
    if (ImGui::IsWindowAppearing())
        ImGui::SetKeyboardFocusHere();
    bool close = false;
    char id[300];
    // The part after ## is hidden but counts for the id, so the two buttons stay distinct even if
    // their texts were equal.
    snprintf(id, sizeof id, "%s##no", no);
    if (ImGui::Button(id, ImVec2(w, 0)))
        close = true;
    ImGui::SameLine();
    snprintf(id, sizeof id, "%s##yes", yes);
    if (ImGui::Button(id, ImVec2(w, 0))) {
        const char* keys[128];
        int n = 0;
        // Gathers the known settings' keys until cfg_meta_at returns null or the array is full; n
        // is both the index asked for and the count.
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
        // Brings the focus back to the button that opened the question, whichever way it was
        // closed.
        opt_focus_key("##reset");
    }
    ImGui::EndPopup();
}

}  // namespace

// Returns the tab to go to, or -1 for no change. It wraps at both ends: with four tabs, 3 steps on
// to 0 and 0 steps back to 3. While a popup is up the keys belong to it. Holding a button doesn't
// repeat, and forward wins if both are pressed.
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

// Takes effect at the next settings_tabs; a number out of range is ignored and leaves an earlier
// request in place.
void settings_select(int tab)
{
    if (tab >= 0 && tab < SETTINGS_TABS)
        g_tab_request = tab;
}

int settings_tab(void) { return g_tab; }

// Drops focus and popup state left from the last time the menu was open. A tab request is kept, so
// settings_select may be called before the menu opens.
void settings_opened_menu(void)
{
    g_focus_page = -1;
    g_modal = false;
}

bool settings_modal(void) { return g_modal || binds_modal(); }

// Only the general page refreshes g_modal, so after a change to another tab it would stay set and
// block the tab keys. Call it after settings_tabs, when g_tab is up to date.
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
    // Only a request moves the focus; a tab chosen with the mouse leaves it alone.
    if (g_tab_request >= 0)
        g_focus_page = g_tab_request;
    // Returning here keeps the request for a later frame, and EndTabBar must not be called when
    // BeginTabBar returned false.
    if (!ImGui::BeginTabBar("##tabs", ImGuiTabBarFlags_NoTabListScrollingButtons))
        return;
    for (int i = 0; i < SETTINGS_TABS; i++) {
        ImGuiTabItemFlags f = g_tab_request == i ? ImGuiTabItemFlags_SetSelected : 0;
        char label[300];
        // ImGui takes the id from the ### part alone, so a tab stays the same one when the menu's
        // language changes its visible name.
        snprintf(label, sizeof label, "  %s  ###tab%d", menu_text(kTabNames[i]), i);
        // False for each tab that isn't shown, so only one page is built.
        if (!ImGui::BeginTabItem(label, nullptr, f))
            continue;
        g_tab = i;
        // Must run before opt_begin's rows, as it asks for the first of them to take the focus.
        if (g_focus_page == i) {
            opt_focus_first();
            g_focus_page = -1;
        }
        ImGui::Spacing();
        opt_reserve_bottom(bottom);
        opt_begin(kPageIds[i], scale);
        if (i == 0)
            graphics_rows(scale);
        else if (i == 1)
            sound_rows(scale);
        else if (i == 2)
            controls_rows(scale);
        else if (i == 3)
            general_rows(scale);
        opt_end();
        // Popups come after opt_end, outside the page's own area, but still inside the tab item.
        if (i == 2)
            binds_after_page();
        if (i == 3)
            reset_popup();
        ImGui::EndTabItem();
    }
    // The request has been handed to ImGui and must not force the tab again, or the player
    // couldn't leave it.
    g_tab_request = -1;
    ImGui::EndTabBar();
}

// Fills out with sizes as WxH, smallest first, and returns their count. A size is listed if it
// fits the monitor, if the monitor is unknown, or if it is the current one; 1920 x 1080 is always
// listed. out needs all nine rows, as a current size outside the table is added to up to eight
// others.
int settings_window_sizes(int mon_w, int mon_h, const char* cur, char out[9][16])
{
    static const int kSizes[8][2] = {{1280, 720},  {1366, 768},  {1600, 900},  {1920, 1080},
                                     {2560, 1440}, {3200, 1800}, {3840, 2160}, {5120, 2880}};
    int cw = 0, ch = 0;
    // A missing or malformed current size, or one with a zero or negative side, is simply not
    // added.
    bool has_cur = cur && sscanf(cur, "%dx%d", &cw, &ch) == 2 && cw > 0 && ch > 0;
    int n = 0;
    bool listed = false;
    for (const auto& s : kSizes) {
        bool is_cur = has_cur && s[0] == cw && s[1] == ch;
        if (s[0] == 1920 || mon_w <= 0 || mon_h <= 0 || (s[0] <= mon_w && s[1] <= mon_h) || is_cur) {
            snprintf(out[n++], 16, "%dx%d", s[0], s[1]);
            listed |= is_cur;
        }
    }
    // A size of the player's own is put in by pixel count. For 1700x1000 on a 1920 x 1080 monitor,
    // 1600x900 has 1440000 pixels and 1920x1080 has 2073600, so 1700000 goes between them at index
    // 3.
    if (has_cur && !listed) {
        int at = 0;
        for (int i = 0; i < n; i++) {
            int w = 0, h = 0;
            sscanf(out[i], "%dx%d", &w, &h);
            // Multiplied in 64 bits, because a large typed size could overflow an int.
            if ((long long)w * h <= (long long)cw * ch)
                at = i + 1;
        }
        // Moves the entries from the end backwards, so that none is overwritten before it has been
        // copied.
        for (int i = n; i > at; i--)
            memcpy(out[i], out[i - 1], 16);
        snprintf(out[at], 16, "%dx%d", cw, ch);
        n++;
    }
    return n;
}

// Turns a stored mode into its menu name; null and unknown modes give null, which callers must
// check.
const char* settings_present_name(const char* mode)
{
    if (!mode)
        return nullptr;
    if (strcmp(mode, "mailbox") == 0)
        return menu_text(UI_MENU_PRESENT_MAILBOX);
    if (strcmp(mode, "fifo") == 0)
        return menu_text(UI_MENU_PRESENT_VSYNC);
    if (strcmp(mode, "immediate") == 0)
        return menu_text(UI_MENU_PRESENT_IMMEDIATE);
    return nullptr;
}

// Lists the devices once per process. A failed listing also counts as done and leaves zero
// devices.
void settings_list_gpus(VkInstance inst)
{
    if (g_gpu_n >= 0)
        return;
    VkPhysicalDevice devs[8];
    uint32_t n = 8;
    VkResult r = vkEnumeratePhysicalDevices(inst, &n, devs);
    // VK_INCOMPLETE only means there are more than eight devices; the first eight are valid and
    // are kept.
    if (r != VK_SUCCESS && r != VK_INCOMPLETE)
        n = 0;
    for (uint32_t i = 0; i < n; i++) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(devs[i], &p);
        snprintf(g_gpu_names[i], sizeof g_gpu_names[i], "%s", p.deviceName);
        g_gpu_discrete[i] = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        g_gpu_nvidia[i] = p.vendorID == 0x10DE;
    }
    g_gpu_n = (int)n;
}

// Names the library a choice needs, or null for none. On an NVIDIA device, dlss for the upscaler
// needs "dlss", and any frame generation but off needs "dlssg" if the engine is dlss; so "3" with
// engine dlss gives "dlssg".
const char* settings_pick_fetch(const char* key, const char* value, bool nvidia, const char* fg_engine)
{
    if (!nvidia || !value)
        return nullptr;
    if (strcmp(key, "QELT_TEMPORAL") == 0)
        return strcmp(value, "dlss") == 0 ? "dlss" : nullptr;
    if (strcmp(key, "QELT_FRAMEGEN") == 0)
        return strcmp(value, "off") != 0 && fg_engine && strcmp(fg_engine, "dlss") == 0 ? "dlssg" : nullptr;
    return nullptr;
}

// Writes the line under the upscaler row and returns out, or returns null if there is nothing to
// say. warn is set in either case, and is false only while a download is running.
const char* settings_upscaler_status(const char* temporal, bool fsr4_found, int state, const LibsState* ls,
                                     char* out, size_t cap, bool* warn)
{
    *warn = true;
    // Comes before the state check, so the missing library is reported whatever the state is.
    if (strcmp(temporal, "fsr4") == 0 && !fsr4_found) {
        snprintf(out, cap, "%s", menu_text(UI_MENU_FSR4_LINUX_LIBRARY));
        return out;
    }
    if (!state)
        return nullptr;
    bool dlss = strcmp(temporal, "dlss") == 0;
    // FSR 4 looks for the fsr3 entry in the download job, but is shown under its own name.
    const char* word = dlss ? "dlss" : "fsr3";
    const char* name = dlss ? "NVIDIA DLSS" : strcmp(temporal, "fsr4") == 0 ? "AMD FSR 4" : "AMD FSR 3.1";
    // The word as one entry of the job's comma-separated list.
    bool listed = false;
    size_t wn = strlen(word);
    for (const char* f = ls->features; *f;) {
        const char* e = strchr(f, ',');
        size_t n = e ? (size_t)(e - f) : strlen(f);
        // The lengths must match as well, otherwise dlss would be found in an entry dlssg: there n
        // is 5 and wn is 4.
        listed |= n == wn && strncmp(f, word, n) == 0;
        // Steps over the comma, or onto the terminating zero, which ends the loop.
        f = e ? e + 1 : f + n;
    }
    // The job's outcome goes before the general state, but only if the job covers this upscaler;
    // one for another library must not show up here.
    if (listed && ls->running) {
        *warn = false;
        // A total not known yet counts as 0 percent; otherwise 50 of 200 gives 25.
        int pct = ls->total < 1 ? 0 : (int)(ls->done * 100 / ls->total);
        snprintf(out, cap, menu_text(UI_MENU_LIB_FETCHING), name, pct);
    } else if (listed && ls->finished < 0) {
        snprintf(out, cap, menu_text(UI_MENU_LIB_FAILED), name, ls->error);
    } else if (listed && ls->fetched > 0) {
        snprintf(out, cap, menu_text(UI_MENU_LIB_READY), name);
    } else {
        // State 1 means the choice works after a restart; any other state that isn't 0 is shown as
        // not available.
        snprintf(out, cap, "%s", menu_text(state == 1 ? UI_MENU_AFTER_RESTART : UI_MENU_NOT_AVAILABLE));
    }
    return out;
}

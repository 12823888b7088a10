// The in-game menu: the open state, the window-event queue, controller
// navigation, Dear ImGui and its Vulkan back end, the frame sequence, the
// menu window's frame and the test walk-through.
#include <atomic>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL3/SDL.h>

#include "backends/imgui_impl_vulkan.h"
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

// Runs the in-game menu as an overlay on the presented picture. Window events from other threads
// are queued under a lock while the menu or a keypad takes input. Once per present,
// menu_overlay_frame handles pending saves and test hooks, brings up Dear ImGui and its Vulkan
// back end when needed, feeds the queue and the controller into ImGui, lays out the frame and
// updates textures. When it returns nonzero, menu_overlay_draw must record the result inside an
// open rendering pass. Open and close requests go through one locked transition, and atomics carry
// the other requests over to the present thread.
const PadKey pad_keys[13] = {
    {0, ImGuiKey_GamepadFaceDown},   {1, ImGuiKey_GamepadFaceRight}, {2, ImGuiKey_GamepadFaceUp},
    {3, ImGuiKey_GamepadFaceLeft},   {6, ImGuiKey_GamepadL1},        {7, ImGuiKey_GamepadR1},
    {8, ImGuiKey_GamepadL2},         {9, ImGuiKey_GamepadR2},        {12, ImGuiKey_GamepadDpadLeft},
    {13, ImGuiKey_GamepadDpadUp},    {14, ImGuiKey_GamepadDpadRight}, {15, ImGuiKey_GamepadDpadDown},
    {10, ImGuiKey_GamepadStart},
};

namespace {

// g_reset asks the next built frame to drop stale input. g_failed is never cleared here, so one
// failed set-up keeps the menu shut. g_perf_save marks a changed setting not yet written by
// cfg_save.
std::atomic<int> g_open{0}, g_reset{0}, g_failed{0}, g_perf_save{0};
// Handed over from other threads, taken at the next frame: a tab to select
// (-1 none) and a walk-through to start now.
std::atomic<int> g_tab_handover{-1}, g_test_handover{0};
// Makes the compare and the store in transition one step, so two threads toggling at once cannot
// both act on the same old state.
PlatMutex open_lock;

// Guards ev_q and ev_n, which the event callers fill and the frame drains.
PlatMutex ev_lock;
Ev ev_q[MENU_EV_MAX];
int ev_n;

// Present thread only.
bool g_ctx_ok, g_vk_ok;
VkFormat g_vk_fmt;
// The unscaled style. Each change of scale starts again from this copy.
ImGuiStyle g_base_style;
float g_font_scale, g_style_scale;
// Time of the previous built frame; 0 means there is none, and the next frame then takes 1/60 s as
// its step.
uint64_t g_last_ns;
int g_focus_continue, g_bottom_active, g_save_pending;
uint64_t g_cost_ns, g_cost_frames;
// Pad bit of the direction the stick holds (12 left, 13 up, 14 right, 15 down), or -1 when it
// rests.
int stick_dir = -1;
uint64_t pad_prev;
// Page -1 means no walk-through is running. A page of 0 or more is the tab on show, and real input
// is then discarded.
MenuTest g_test{0, 0, 0, 0, -1, {}, 0, 0};
char g_shot[4096];
std::atomic<int> g_vk_errors{0};

// A keypad of the game's text requests is up.
bool keypad_up() { return text_entry_up() != 0; }
// True while ImGui should get input. ev_push and menu_sdl_event both ask it, so the overlay queues
// nothing while it is closed.
bool takes_input() { return g_open.load(std::memory_order_relaxed) || keypad_up(); }

void check_vk(VkResult r)
{
    if (r == VK_SUCCESS)
        return;
    // The count goes on rising, but only the first 20 failures are logged, so a call failing on
    // every frame cannot flood the log.
    int n = g_vk_errors.fetch_add(1) + 1;
    if (n <= 20)
        rt_log("menu: Vulkan call of the overlay failed: %d (%d logged)", (int)r, n);
}

// Queues one event for the next frame. A mouse move directly after another replaces it, so a burst
// of motion takes one slot; a move after a click gets its own, which keeps the click at its place.
// Once MENU_EV_MAX events wait, new ones are dropped.
void ev_push(const Ev& e)
{
    if (!takes_input())
        return;
    plat_mutex_lock(&ev_lock);
    if (e.type == 1 && ev_n > 0 && ev_q[ev_n - 1].type == 1)
        ev_q[ev_n - 1] = e;
    else if (ev_n < MENU_EV_MAX)
        ev_q[ev_n++] = e;
    plat_mutex_unlock(&ev_lock);
}

void exit_once();

void toggle_mute()
{
    // The exit hook must exist before the save flag is set, or a quit before the next frame would
    // lose the change.
    exit_once();
    const char* m = cfg_get("QELT_MUTE");
    // Only the exact value "1" turns to "0"; an unset or different value becomes "1".
    cfg_set("QELT_MUTE", m && strcmp(m, "1") == 0 ? "0" : "1");
    g_perf_save.store(1);
}

// Cut copy of [s, e) into out[64], trimmed of blanks.
void copy_cut(char* out, const char* s, const char* e)
{
    while (s < e && (*s == ' ' || *s == '\t'))
        s++;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t'))
        e--;
    size_t n = (size_t)(e - s);
    // At most 63 characters are kept, which leaves the last byte of out for the terminator.
    if (n > 63)
        n = 63;
    memcpy(out, s, n);
    out[n] = 0;
}

// Exit work: a change made just before Quit or Restart is still saved.
void exit_flush()
{
    opt_save_tick(1);
    // The exchange takes the flag, so a change the last frame already wrote is not saved again.
    if (g_perf_save.exchange(0))
        cfg_save();
}

// Registers exit_flush once, before anything can ask for a save.
void exit_once()
{
    static std::atomic<int> added{0};
    if (!added.exchange(1))
        plat_exit_add(PLAT_EXIT_SAVES, exit_flush);
}

void test_parse_once()
{
    if (g_test.parsed)
        return;
    exit_once();
    if (menu_test_parse(&g_test, cfg_get("QELT_MENU_TEST"), cfg_get("QELT_MENU_TEST_SET")))
        rt_log("menu: test hook: open at frame %llu, %llu frames per page, %d settings changes",
               (unsigned long long)g_test.at, (unsigned long long)g_test.per_page, g_test.n_sets);
}

void test_apply(uint64_t frame)
{
    // Applies the changes in list order and stops at the first one that is not due. With frames
    // 200 and 100 in that order, the second also waits for frame 200.
    while (g_test.next_set < g_test.n_sets && g_test.sets[g_test.next_set].frame <= frame) {
        const TestSet& s = g_test.sets[g_test.next_set++];
        // QELT_SAVE is a command rather than a setting: it writes the configuration at that point,
        // and its value is ignored.
        if (strcmp(s.key, "QELT_SAVE") == 0) {
            rt_log("menu: test hook: cfg_save %s", cfg_save() ? "wrote" : "failed");
            continue;
        }
        rt_log("menu: test hook: frame %llu: %s=%s", (unsigned long long)frame, s.key, s.value);
        cfg_set(s.key, s.value);
    }
}

void vk_down()
{
    if (!g_vk_ok)
        return;
    ImGui_ImplVulkan_Shutdown();
    g_vk_ok = false;
    // No real scale equals 0, so the next frame loads the fonts again for the new back end.
    g_font_scale = 0;
}

// Ends the overlay for the rest of the run: closes the menu, fails a waiting text request and
// returns 0, which menu_overlay_frame passes on as nothing to draw.
int fail_setup()
{
    rt_log("menu: Dear ImGui Vulkan back end set-up failed; the menu stays closed");
    g_failed.store(1);
    menu_set_open(0);
    text_entry_fail();
    return 0;
}

bool vk_up(const MenuTarget* t)
{
    // The pipeline is built for one colour format. When the target's format changes, the queue
    // must go idle before the old back end is destroyed, since submitted frames may still use its
    // objects.
    if (g_vk_ok && g_vk_fmt != t->format) {
        vk_queue_lock();
        vkQueueWaitIdle(t->queue);
        vk_queue_unlock();
        vk_down();
    }
    if (g_vk_ok)
        return true;
    ImGui_ImplVulkan_InitInfo ii{};
    ii.ApiVersion = VK_API_VERSION_1_3;
    ii.Instance = t->instance;
    ii.PhysicalDevice = t->phys;
    ii.Device = t->device;
    ii.QueueFamily = t->queue_family;
    ii.Queue = t->queue;
    // A pool size with no pool handle makes the back end create and own its descriptor pool.
    ii.DescriptorPoolSize = 16;
    ii.UseDynamicRendering = true;
    // The create info stores only a pointer to the format, so the variable is static and outlives
    // this call.
    static VkFormat fmt;
    fmt = t->format;
    ii.PipelineRenderingCreateInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ii.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
    ii.PipelineRenderingCreateInfo.pColorAttachmentFormats = &fmt;
    ii.MinImageCount = 2;
    // Keep this equal to the 9 unused frames tested in textures_update: the back end itself
    // destroys a texture only after ImageCount frames without use.
    ii.ImageCount = 9;
    ii.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    ii.CheckVkResultFn = check_vk;
    ii.MinAllocationSize = 1024 * 1024;
    if (!ImGui_ImplVulkan_Init(&ii))
        return false;
    g_vk_ok = true;
    g_vk_fmt = t->format;
    return true;
}

// The frame's texture work, done here rather than inside the present's pass:
// the back end submits and waits for the queue, so it runs under the queue
// lock; a texture to destroy goes only after the queue went idle, so no
// frame still in flight samples it.
void textures_update(VkQueue q)
{
    ImVector<ImTextureData*>& texs = ImGui::GetPlatformIO().Textures;
    bool work = false, destroy = false;
    for (ImTextureData* tex : texs) {
        if (tex->Status == ImTextureStatus_WantCreate || tex->Status == ImTextureStatus_WantUpdates)
            work = true;
        else if (tex->Status == ImTextureStatus_WantDestroy && tex->UnusedFrames >= 9)
            work = destroy = true;
    }
    // Most frames change no texture, and they leave here without taking the queue lock.
    if (!work)
        return;
    vk_queue_lock();
    if (destroy)
        vkQueueWaitIdle(q);
    for (ImTextureData* tex : texs)
        if (tex->Status != ImTextureStatus_OK && tex->Status != ImTextureStatus_Destroyed)
            ImGui_ImplVulkan_UpdateTexture(tex);
    vk_queue_unlock();
}

void ctx_once()
{
    if (g_ctx_ok)
        return;
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendPlatformName = "qelt_menu";
    menu_look_style(g_base_style);
    ImGui::GetStyle() = g_base_style;
    // Turns off ImGui's own on-screen marking of ID conflicts; id_check logs them instead.
    io.ConfigDebugHighlightIdConflicts = false;
    g_ctx_ok = true;
}

void feed_events()
{
    static Ev evs[MENU_EV_MAX];
    // The queue is emptied even during a walk-through, so real input neither disturbs the pages
    // nor piles up and arrives afterwards.
    int n = menu_ev_take(evs, MENU_EV_MAX);
    if (g_test.page >= 0)
        return;
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < n; i++) {
        const Ev& e = evs[i];
        switch (e.type) {
        case 0: io.AddKeyEvent((ImGuiKey)e.a, e.b != 0); break;
        case 1: io.AddMousePosEvent(e.x, e.y); break;
        case 2: io.AddMouseButtonEvent(e.a, e.b != 0); break;
        case 3: io.AddMouseWheelEvent(e.x, e.y); break;
        case 4: io.AddFocusEvent(e.a != 0); break;
        }
    }
}

// Sends ImGui a key event for each mapped button that changed since the last call. The stick is
// merged into the d-pad bits first, so both steer alike. On a fresh frame the state is only
// recorded: a button already held when the menu opens acts only after it is released and pressed
// again.
void pad_nav(bool fresh)
{
    ImGuiIO& io = ImGui::GetIO();
    uint64_t buttons = 0;
    int32_t lx = 0, ly = 0;
    if (input_pad_read(&buttons, &lx, &ly))
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    else
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
    stick_dir = menu_stick_dir(stick_dir, lx / 32767.0f, ly / 32767.0f);
    if (stick_dir >= 0)
        buttons |= 1ull << stick_dir;
    if (!fresh)
        for (const PadKey& k : pad_keys)
            if (((buttons ^ pad_prev) >> k.bit) & 1)
                io.AddKeyEvent(k.key, (buttons >> k.bit) & 1);
    pad_prev = buttons;
}

void id_check(const char* where)
{
    static ImGuiID seen[16];
    static int n_seen;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // A count of 2 or more means several widgets used the hovered ID in the last frame, which
    // makes ImGui mix up their clicks and focus.
    if (g.HoveredIdPreviousFrameItemCount < 2 || !g.HoveredIdPreviousFrame)
        return;
    ImGuiID id = g.HoveredIdPreviousFrame;
    for (int i = 0; i < n_seen; i++)
        if (seen[i] == id)
            return;
    // Remembers up to 16 reported IDs, so a conflict under a resting mouse is not logged again
    // every frame.
    if (n_seen < 16)
        seen[n_seen++] = id;
    rt_log("ui: %d widgets share the ImGui ID %#x in window \"%s\" (%s): give each its own (PushID or a ##suffix)",
           g.HoveredIdPreviousFrameItemCount, id, g.HoveredWindow ? g.HoveredWindow->Name : "?", where);
}

void menu_window(const MenuTarget* t, float scale)
{
    ImGuiIO& io = ImGui::GetIO();
    // Black at alpha 0x78, which is 120, leaves 135/255 of the picture: a channel of 200 becomes
    // about 106.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, 0x78000000);
    // The target caps the window. At scale 1 on 1280 x 720, 1400 x 820 shrinks to about 1126 x
    // 619.
    ImVec2 size(fminf(1400 * scale, 0.88f * t->width), fminf(820 * scale, 0.86f * t->height));
    ImGui::SetNextWindowPos(ImVec2(t->width * 0.5f, t->height * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::Begin("##menu", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings);
    const ImGuiStyle& st = ImGui::GetStyle();
    ImGui::TextColored(ImVec4(1.0f, 0.54f, 0.2f, 1), "%s", menu_text(UI_MENU_TITLE));
    int v = rt_game_version();
    // The version is one number with a decimal digit for each of the last two parts: 142 prints as
    // 1.4.2.
    char game[32], ver[256];
    snprintf(game, sizeof game, "%d.%d.%d", v / 100, (v / 10) % 10, v % 10);
    snprintf(ver, sizeof ver, menu_text(UI_MENU_VERSION), rt_port_version, game);
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(ver).x);
    ImGui::TextDisabled("%s", ver);

    // The buttons are laid out after the tabs, so this uses their focus and hover state from the
    // previous frame.
    opt_hide_desc(g_bottom_active);
    // The height passed in is what the bottom row needs: one button plus two item gaps.
    settings_tabs(scale, ImGui::GetFrameHeight() + 2 * st.ItemSpacing.y);

    ImGui::Spacing();
    float y = ImGui::GetCursorPosY();
    if (!cfg_last_save_ok()) {
        ImGui::SetCursorPosY(y + st.FramePadding.y);
        ImGui::TextColored(ImVec4(0.95f, 0.45f, 0.35f, 1), "%s", menu_text(UI_MENU_SAVE_FAILED));
    }
    const char* labels[3] = {menu_text(UI_MENU_CONTINUE), menu_text(UI_MENU_RESTART), menu_text(UI_MENU_QUIT)};
    float w = 0;
    for (const char* l : labels)
        w = fmaxf(w, ImGui::CalcTextSize(l).x);
    // All three buttons share the width of the longest label, so a translation cannot make them
    // uneven.
    w += 4 * st.FramePadding.x;
    // Left edge that makes the row end at the right padding. For a window 1000 wide, padding 10,
    // buttons of 120 and gaps of 8: 1000 - 10 - 360 - 16 = 614.
    float x = ImGui::GetWindowWidth() - st.WindowPadding.x - 3 * w - 2 * st.ItemSpacing.x;
    bool active = false;
    for (int i = 0; i < 3; i++) {
        if (i)
            ImGui::SameLine();
        ImGui::SetCursorPos(ImVec2(i ? ImGui::GetCursorPosX() : x, y));
        // The focus request applies to the next widget submitted, so it must come just before the
        // Continue button. It is served once per opening.
        if (i == 0 && g_focus_continue) {
            ImGui::SetKeyboardFocusHere();
            ImGui::SetNavCursorVisible(true);
            g_focus_continue = 0;
        }
        char id[300];
        // The part after ## is not shown but counts for the ID, so the buttons stay distinct even
        // if two translations match.
        snprintf(id, sizeof id, "%s##bottom%d", labels[i], i);
        if (ImGui::Button(id, ImVec2(w, 0))) {
            if (i == 0)
                menu_set_open(0);
            else if (i == 1)
                gfx_window_request_restart();
            else
                gfx_window_request_close();
        }
        active |= ImGui::IsItemFocused() || ImGui::IsItemHovered();
    }
    g_bottom_active = active;
    bool modal = settings_modal();
    settings_tabs_done();
    // While a settings modal is up, Escape and the right face button leave the menu open. Key
    // repeat is off, so holding the key counts once.
    if (!modal && (ImGui::IsKeyPressed(ImGuiKey_Escape, false) ||
                   ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false)))
        menu_set_open(0);
    ImGui::End();
}

}  // namespace

// ---- Pure steps ---------------------------------------------------------------------

int menu_stick_dir(int held, float x, float y)
{
    // Hysteresis: a direction starts at 0.5 but holds until the stick drops to 0.35 along it. Left
    // held at x = -0.4 stays left; at -0.3 it ends, and -1 is returned. This stops the selection
    // jittering around one threshold.
    if (held >= 0) {
        float along = held == 12 ? -x : held == 14 ? x : held == 13 ? y : -y;
        if (along > 0.35f)
            return held;
    }
    float ax = fabsf(x), ay = fabsf(y);
    if (fmaxf(ax, ay) < 0.5f)
        return -1;
    // The stronger axis wins, and an exact diagonal goes to the vertical one. Positive y is up.
    if (ax > ay)
        return x < 0 ? 12 : 14;
    return y > 0 ? 13 : 15;
}

ImGuiKey menu_scancode_key(int sc)
{
    // SDL numbers the keys 1 to 9 in a row with 0 after 9, so only 1 to 9 can be mapped by offset:
    // scancode 3 gives ImGuiKey_1 + 2. The keypad is laid out the same way.
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9)
        return (ImGuiKey)(ImGuiKey_1 + (sc - SDL_SCANCODE_1));
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9)
        return (ImGuiKey)(ImGuiKey_Keypad1 + (sc - SDL_SCANCODE_KP_1));
    switch (sc) {
    case SDL_SCANCODE_E: return ImGuiKey_E;
    case SDL_SCANCODE_Q: return ImGuiKey_Q;
    case SDL_SCANCODE_0: return ImGuiKey_0;
    case SDL_SCANCODE_KP_0: return ImGuiKey_Keypad0;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER: return ImGuiKey_Enter;
    case SDL_SCANCODE_ESCAPE: return ImGuiKey_Escape;
    case SDL_SCANCODE_BACKSPACE: return ImGuiKey_Backspace;
    case SDL_SCANCODE_TAB: return ImGuiKey_Tab;
    case SDL_SCANCODE_SPACE: return ImGuiKey_Space;
    case SDL_SCANCODE_HOME: return ImGuiKey_Home;
    case SDL_SCANCODE_PAGEUP: return ImGuiKey_PageUp;
    case SDL_SCANCODE_DELETE: return ImGuiKey_Delete;
    case SDL_SCANCODE_END: return ImGuiKey_End;
    case SDL_SCANCODE_PAGEDOWN: return ImGuiKey_PageDown;
    case SDL_SCANCODE_LEFT: return ImGuiKey_LeftArrow;
    case SDL_SCANCODE_RIGHT: return ImGuiKey_RightArrow;
    case SDL_SCANCODE_UP: return ImGuiKey_UpArrow;
    case SDL_SCANCODE_DOWN: return ImGuiKey_DownArrow;
    case SDL_SCANCODE_LCTRL:
    case SDL_SCANCODE_RCTRL: return ImGuiKey_LeftCtrl;
    case SDL_SCANCODE_LSHIFT:
    case SDL_SCANCODE_RSHIFT: return ImGuiKey_LeftShift;
    default: return ImGuiKey_None;
    }
}

// Reads the two test settings into t and returns whether either held text. "120:45" opens at frame
// 120 with 45 frames per page. The set list looks like "200:MUTE=1,FRAMEGEN=off;300:SAVE=1": a
// frame, a colon and comma-separated pairs, with semicolons between groups.
int menu_test_parse(MenuTest* t, const char* test, const char* set)
{
    *t = MenuTest{};
    t->parsed = 1;
    t->page = -1;
    bool any = false;
    if (test && *test) {
        any = true;
        char* end;
        long long at = strtoll(test, &end, 10);
        t->at = at < 0 ? 0 : (uint64_t)at;
        long long per = *end == ':' ? strtoll(end + 1, nullptr, 10) : 0;
        // A missing or non-positive page length becomes 30, so the page timing never works with 0.
        t->per_page = per < 1 ? 30 : (uint64_t)per;
    }
    for (const char* g = set; g && *g && t->n_sets < 16;) {
        any = true;
        const char* ge = strchr(g, ';');
        if (!ge)
            ge = g + strlen(g);
        const char* colon = (const char*)memchr(g, ':', (size_t)(ge - g));
        // A group without a colon ends the parsing; the entries read before it stay.
        if (!colon)
            break;
        uint64_t frame = strtoull(g, nullptr, 10);
        for (const char* it = colon + 1; it < ge && t->n_sets < 16;) {
            const char* ie = (const char*)memchr(it, ',', (size_t)(ge - it));
            if (!ie)
                ie = ge;
            const char* eq = (const char*)memchr(it, '=', (size_t)(ie - it));
            if (eq) {
                TestSet& s = t->sets[t->n_sets++];
                s.frame = frame;
                char key[64];
                copy_cut(key, it, eq);
                // The prefix is optional: MUTE and QELT_MUTE both give QELT_MUTE. A 63-character
                // key without it is cut to 58, so the result stays at 63.
                size_t pre = strncmp(key, "QELT_", 5) == 0 ? 0 : 5;
                memcpy(s.key, "QELT_", pre);
                size_t kn = strlen(key);
                if (pre + kn > 63)
                    kn = 63 - pre;
                memcpy(s.key + pre, key, kn);
                s.key[pre + kn] = 0;
                copy_cut(s.value, eq + 1, ie);
            }
            it = ie + 1;
        }
        g = *ge ? ge + 1 : ge;
    }
    return any;
}

int menu_ev_take(Ev* out, int max)
{
    plat_mutex_lock(&ev_lock);
    int n = ev_n < max ? ev_n : max;
    memcpy(out, ev_q, sizeof(Ev) * (size_t)n);
    // Empties the whole queue, even if max was smaller than the count. The frame passes
    // MENU_EV_MAX, so it receives everything.
    ev_n = 0;
    plat_mutex_unlock(&ev_lock);
    return n;
}

// ---- Open state and the other threads' calls -------------------------------------------

// With open_lock held.
static void transition(int open)
{
    // Setting the state it already has does nothing, so repeated calls neither reset the input nor
    // log again.
    if (g_open.load() == open)
        return;
    g_open.store(open);
    g_reset.store(1);
    input_menu(open);
    rt_log("menu: %s", open ? "open" : "closed");
}

void menu_set_open(int open)
{
    plat_mutex_lock(&open_lock);
    transition(open);
    plat_mutex_unlock(&open_lock);
}

void menu_toggle(void)
{
    // A keypad blocks the toggle, so the menu cannot open over a text request.
    if (keypad_up() || g_failed.load())
        return;
    plat_mutex_lock(&open_lock);
    transition(!g_open.load());
    plat_mutex_unlock(&open_lock);
}

int menu_is_open(void) { return g_open.load(std::memory_order_relaxed); }

void menu_open_graphics(Cpu*)
{
    if (keypad_up() || g_failed.load() || g_open.load())
        return;
    // The tab is stored before the menu opens, so the frame that sees it open also finds the tab
    // to select.
    g_tab_handover.store(0);
    menu_set_open(1);
}

// Steps fps, full, off and back to fps; an unset or unknown value goes to fps. The file is written
// later, by the next frame or at exit, not on the calling thread.
void menu_perf_cycle(void)
{
    const char* m = cfg_get("QELT_PERF_OVERLAY");
    const char* next = m && strcmp(m, "fps") == 0 ? "full" : m && strcmp(m, "full") == 0 ? "off" : "fps";
    exit_once();
    cfg_set("QELT_PERF_OVERLAY", next);
    g_perf_save.store(1);
}

// Toggles mute if key is bound to map entry 24, and returns how many keys are bound to it. A key
// of 0 only asks for the count.
int menu_mute_key(int key)
{
    static InputMap m;   // window thread only
    input_map_snapshot(&m);
    uint8_t keys[96];
    int n = input_map_keys_of(&m, 24, keys, 96);
    if (key == 0)
        return n;
    for (int i = 0; i < n; i++)
        if (keys[i] == key) {
            toggle_mute();
            break;
        }
    return n;
}

void menu_host_press(uint64_t buttons)
{
    if ((buttons >> 24) & 1)
        toggle_mute();
}

void menu_test_now(void) { g_test_handover.store(1); }

void menu_event_key(int key, int down) { ev_push(Ev{0, key, down, 0, 0}); }
void menu_event_mouse_pos(float x, float y) { ev_push(Ev{1, 0, 0, x, y}); }
void menu_event_mouse_button(int button, int down) { ev_push(Ev{2, button, down, 0, 0}); }
void menu_event_wheel(float dx, float dy) { ev_push(Ev{3, 0, 0, dx, dy}); }
void menu_event_focus(int focused) { ev_push(Ev{4, focused, 0, 0, 0}); }

void menu_sdl_event(const SDL_Event* e)
{
    // Mouse positions are multiplied by the window density to get pixels: at density 2, (100, 50)
    // becomes (200, 100). A density of 0 or less counts as 1.
    float d = (float)gfx_window_sdl_density();
    if (d <= 0)
        d = 1;
    switch (e->type) {
    case SDL_EVENT_WINDOW_FOCUS_GAINED: menu_event_focus(1); return;
    case SDL_EVENT_WINDOW_FOCUS_LOST: menu_event_focus(0); return;
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: {
        int sc = e->key.scancode;
        bool down = e->type == SDL_EVENT_KEY_DOWN;
        if (down && !e->key.repeat) {
            if (sc == SDL_SCANCODE_F1) {
                menu_toggle();
                return;
            }
            // Escape opens the menu only while nothing takes input. Otherwise it is queued as a
            // key, and menu_window or an open modal decides what it closes.
            if (sc == SDL_SCANCODE_ESCAPE && !takes_input()) {
                menu_toggle();
                return;
            }
            if (sc == SDL_SCANCODE_F10) {
                menu_perf_cycle();
                return;
            }
            if (!takes_input()) {
                if (int k = input_sdl_key(sc))
                    menu_mute_key(k);
                return;
            }
        }
        // Swallows the auto-repeats of F1 and F10, whose first press was handled above.
        if (down && (sc == SDL_SCANCODE_F1 || sc == SDL_SCANCODE_F10))
            return;
        if (takes_input())
            if (ImGuiKey k = menu_scancode_key(sc))
                menu_event_key(k, down);
        return;
    }
    case SDL_EVENT_MOUSE_MOTION:
        menu_event_mouse_pos(e->motion.x * d, e->motion.y * d);
        return;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: {
        bool down = e->type == SDL_EVENT_MOUSE_BUTTON_DOWN;
        int b = e->button.button;
        // The extra mouse button acts as Escape, so it works as a back button.
        if (b == SDL_BUTTON_X1) {
            menu_event_key(ImGuiKey_Escape, down);
            return;
        }
        int ib = b == SDL_BUTTON_LEFT ? 0 : b == SDL_BUTTON_RIGHT ? 1 : b == SDL_BUTTON_MIDDLE ? 2 : -1;
        if (ib < 0)
            return;
        // The position is queued before the button, so the click lands where it happened even if
        // no motion event came first.
        menu_event_mouse_pos(e->button.x * d, e->button.y * d);
        menu_event_mouse_button(ib, down);
        return;
    }
    case SDL_EVENT_MOUSE_WHEEL: menu_event_wheel(e->wheel.x, e->wheel.y); return;
    default: return;
    }
}

// ---- The frame ---------------------------------------------------------------------------

int menu_overlay_frame(uint64_t frame, const MenuTarget* t, const char** shot)
{
    *shot = nullptr;
    test_parse_once();
    // A walk-through requested at run time: opened is cleared and at becomes 1, so it starts on
    // the next frame that finds the menu closed.
    if (g_test_handover.exchange(0)) {
        if (!g_test.per_page)
            g_test.per_page = 30;
        g_test.opened = 0;
        g_test.at = 1;
    }
    test_apply(frame);
    if (g_perf_save.exchange(0))
        cfg_save();
    perf_device(t->phys);
    perf_account(frame, plat_now_ns());
    text_entry_test(frame);

    bool open = g_open.load();
    if (!open) {
        // After closing, the save is ticked on each frame until opt_save_tick reports nothing
        // pending.
        if (g_save_pending)
            g_save_pending = opt_save_tick(1);
        // An at of 0 means no walk-through, and opened stops a finished one from starting again.
        if (g_test.at > 0 && frame >= g_test.at && !g_test.opened && g_test.page < 0) {
            g_test.opened = frame;
            g_test.page = 0;
            settings_select(0);
            menu_set_open(1);
            open = true;
        } else if (!perf_mode() && !menu_notice_shown() && !keypad_up()) {
            return 0;
        }
    }
    if (g_failed.load()) {
        menu_set_open(0);
        text_entry_fail();
        return 0;
    }
    uint64_t t0 = plat_now_ns();
    ctx_once();
    float scale = menu_look_scale(t->height);
    if (!vk_up(t))
        return fail_setup();
    if (g_font_scale != scale || menu_look_fonts_stale()) {
        menu_look_fonts(scale);
        g_font_scale = scale;
    }
    if (g_style_scale != scale) {
        // ScaleAllSizes multiplies the current sizes, so the base style is restored first;
        // otherwise scales would build up.
        ImGui::GetStyle() = g_base_style;
        ImGui::GetStyle().ScaleAllSizes(scale);
        g_style_scale = scale;
    }
    settings_list_gpus(t->instance);
    int tab = g_tab_handover.exchange(-1);
    if (tab >= 0)
        settings_select(tab);

    ImGuiIO& io = ImGui::GetIO();
    bool fresh = g_reset.exchange(0) != 0;
    if (fresh) {
        io.ClearInputKeys();
        io.ClearInputMouse();
        g_last_ns = 0;
        settings_opened_menu();
        g_focus_continue = g_bottom_active = g_test.page < 0;
        // Popups left over from the last time the menu was open would otherwise reappear and block
        // it.
        if (GImGui->OpenPopupStack.Size)
            ImGui::ClosePopupToLevel(0, true);
    }
    io.DisplaySize = ImVec2((float)t->width, (float)t->height);
    uint64_t now = plat_now_ns();
    float dt = g_last_ns ? (float)((now - g_last_ns) * 1e-9) : 1.0f / 60;
    // The limits keep the step above zero, as ImGui requires, and stop a long stall from making
    // animations and key repeat jump.
    io.DeltaTime = fminf(fmaxf(dt, 0.0001f), 0.1f);
    g_last_ns = now;
    // A newly opened keypad also starts with clean input, so the button press that brought it up
    // does not type into it.
    if (text_entry_opened() && !fresh) {
        io.ClearInputKeys();
        io.ClearInputMouse();
        fresh = true;
    }
    if (takes_input()) {
        feed_events();
        pad_nav(fresh);
    }
    ImGui_ImplVulkan_NewFrame();
    // Must run before NewFrame, which resets the item count it reads.
    id_check("in-game menu");
    ImGui::NewFrame();
    // Read once for the whole frame: if a button in menu_window closes the menu, the settings
    // changed in this frame still reach the save tick below.
    bool drawn_open = g_open.load();
    if (drawn_open)
        menu_window(t, scale);
    perf_draw(t, scale);
    menu_notice_draw((float)t->width, scale);
    text_entry_draw((float)t->width, (float)t->height, scale);
    ImGui::Render();
    if (drawn_open)
        g_save_pending = opt_save_tick(0);
    textures_update(t->queue);
    g_cost_ns += plat_now_ns() - t0;

    // Page p is captured per_page frames after it was selected. Opened at 120 with 30 per page,
    // page 0 is due at 150 and page 1 at 180. The tab is switched only afterwards, so this frame
    // still shows the page named in the file.
    if (g_test.page >= 0 && frame >= g_test.opened + (uint64_t)(g_test.page + 1) * g_test.per_page) {
        const char* dir = cfg_get("QELT_MENU_TEST_DIR");
        // The caller gets a pointer to this static buffer, valid until the next capture overwrites
        // it.
        snprintf(g_shot, sizeof g_shot, "%s/menu-test-%llu-%d.png", dir && *dir ? dir : ".",
                 (unsigned long long)frame, g_test.page);
        *shot = g_shot;
        if (++g_test.page >= SETTINGS_TABS) {
            g_test.page = -1;
            menu_set_open(0);
        } else {
            settings_select(g_test.page);
        }
    }
    ImDrawData* dd = ImGui::GetDrawData();
    // Without vertices there is nothing to draw, and the present can leave the picture alone.
    return dd && dd->TotalVtxCount > 0;
}

void menu_overlay_draw(VkCommandBuffer cb)
{
    uint64_t t0 = plat_now_ns();
    ImDrawData* dd = ImGui::GetDrawData();
    if (!g_vk_ok || !dd)
        return;
    dd->Textures = nullptr;   // updated in menu_overlay_frame, under the queue lock
    ImGui_ImplVulkan_RenderDrawData(dd, cb);
    g_cost_ns += plat_now_ns() - t0;
    // g_cost_ns holds the time of both layout and recording, so 300,000,000 ns over 600 draws logs
    // as 0.500 ms.
    if (++g_cost_frames >= 600) {
        rt_log("menu: %.3f ms CPU per open frame (layout and recording, mean of 600)", g_cost_ns / 600.0 / 1e6);
        g_cost_ns = g_cost_frames = 0;
    }
}

// The device must be idle before this call, because the back end's Vulkan objects are destroyed at
// once. A later frame sets them up again.
void menu_vk_release(void) { vk_down(); }

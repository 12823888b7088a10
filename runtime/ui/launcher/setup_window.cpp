// The setup window: one SDL window drawn with Dear ImGui on an SDL renderer,
// on the main thread with its own event loop. It finds the user's copy, runs
// the preparation script with live progress and then offers Play, Open folder
// and a desktop shortcut. It never loads the game.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <SDL3/SDL.h>
#include <vulkan/vulkan.h>

#include "backends/imgui_impl_sdl3.h"
#include "backends/imgui_impl_sdlrenderer3.h"
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/modes.h"
#include "gfx/vk/device/vk_gpu_check.h"
#include "imgui.h"
#include "platform/platform.h"
#include "ui/launcher/launcher_internal.h"
#include "ui/launcher/setup_look.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"

namespace {

// Everything the window remembers between frames, in one instance. The run's own progress is not
// here: the main loop copies it from setup_state() once per frame.
struct SetupWindow {
    SDL_Window* win;
    SDL_Renderer* ren;
    // The unscaled style. restyle() scales a fresh copy of it, since ScaleAllSizes multiplies in
    // place and repeated calls would compound.
    ImGuiStyle base;
    float scale;
    ImFont* title;
    ImFont* head;
    char exe_dir[1024];
    char source[1024];
    char folder[1024];
    bool built_before;
    // The event type number from SDL_RegisterEvents that carries a dialog's answer to handle().
    Uint32 picked;
    // True from the opening of a dialog until its event is handled; page_choose greys out its
    // controls meanwhile.
    bool picking;
    bool quit;
    // A one-shot request for keyboard focus on the page's main button, cleared by the page that
    // honours it.
    bool focus_next;
    // Start and end of the run in SDL ticks (milliseconds); 0 means not set.
    Uint64 t0, t1;
    char note[1200];
    VkGpuReport gpu;
    // The frame number whose picture is saved; 0 means a normal session with a moving clock.
    long shot_at;
    const char* shot_state;
};
SetupWindow W;

// Must keep the order of kSteps in setup_run.cpp: SetupState's step and done are indexed by it.
const UiTextId kStep[SETUP_STEPS] = {
    UI_LAUNCH_STEP_CHECK,   UI_LAUNCH_STEP_EXEFS,   UI_LAUNCH_STEP_ROMFS, UI_LAUNCH_STEP_GENERATE,
    UI_LAUNCH_STEP_COMPILE, UI_LAUNCH_STEP_SHADERS, UI_LAUNCH_STEP_WARM,  UI_LAUNCH_STEP_INSTALL,
};

struct Why {
    const char* code;
    UiTextId text;
};
// Codes come from the script's "error" lines and from setup_run.cpp itself ("stopped",
// "cancelled", "no_setup"). One that is not listed falls back to the raw error text.
const Why kWhy[] = {
    {"source", UI_SETUP_ERR_SOURCE},     {"nogame", UI_SETUP_ERR_NOGAME},   {"encrypted", UI_SETUP_ERR_ENCRYPTED},
    {"version", UI_SETUP_ERR_VERSION},   {"romfs", UI_SETUP_ERR_ROMFS},     {"failed", UI_SETUP_ERR_FAILED},
    {"io", UI_SETUP_ERR_IO},             {"stopped", UI_SETUP_ERR_STOPPED}, {"cancelled", UI_SETUP_ERR_CANCELLED},
    {"no_setup", UI_SETUP_ERR_NO_SETUP}, {"moved", UI_SETUP_ERR_MOVED},     {"mismatch", UI_SETUP_ERR_MISMATCH},
    {"space", UI_SETUP_ERR_SPACE},
};

// Set but empty counts as off; any other value, even "0", counts as on.
bool env_on(const char* name)
{
    const char* v = plat_env(name);
    return v && *v;
}

look::Ctx ctx() { return {W.scale, W.title, W.head, W.shot_at != 0}; }

// A path that does not fit keeps the folder chosen before (setup_folder_for logs it).
void set_folder(const char* p)
{
    char f[sizeof W.folder];
    bool before = false;
    if (setup_folder_for(p, f, sizeof f, &before)) {
        memcpy(W.folder, f, sizeof f);
        W.built_before = before;
    }
}

// The answer of a dialog. It changes nothing in W but posts an event, so source and folder are
// written only by the main loop, whatever thread this is called on. A non-null which marks the
// build folder, null the game source.
void SDLCALL picked(void* which, const char* const* files, int filter)
{
    (void)filter;
    SDL_Event e;
    SDL_zero(e);
    e.type = W.picked;
    e.user.code = which ? 1 : 0;
    // A cancelled or failed dialog still posts its event, with a null path, or picking would stay
    // set. The path is duplicated because the list need not outlive the callback; handle() frees
    // the copy, or this function does if the push fails.
    e.user.data1 = files && files[0] ? SDL_strdup(files[0]) : nullptr;
    if (!SDL_PushEvent(&e))
        SDL_free(e.user.data1);
}

// Begins a run with the current source and folder. The outcome is not returned: the main loop
// reads it from setup_state() on a later frame.
void start()
{
    W.t0 = SDL_GetTicks();
    W.t1 = 0;
    W.note[0] = 0;
    SDL_CreateDirectory(W.folder);
    setup_start(W.exe_dir, W.folder, W.source);
}

// True with no device, no best device, or a best one that is a CPU implementation. The order
// matters, as best must be known to be non-negative before it indexes the array. The result only
// shows a warning; building stays possible.
bool gpu_bad() { return W.gpu.n <= 0 || W.gpu.best < 0 || W.gpu.gpu[W.gpu.best].type == VK_PHYSICAL_DEVICE_TYPE_CPU; }

void check_gpu()
{
    // Set before Vulkan is tried, so a failed vkCreateInstance leaves a report that gpu_bad()
    // reads as bad.
    W.gpu.best = -1;
    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Qelt Setup";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    VkInstance inst = VK_NULL_HANDLE;
    if (vkCreateInstance(&ci, nullptr, &inst) == VK_SUCCESS) {
        vk_gpu_report(inst, &W.gpu);
        vkDestroyInstance(inst, nullptr);
    }
}

// Applies a new UI scale. Called between ImGui frames, because style and fonts must not change
// while a frame is being built.
void restyle(float scale)
{
    ImGuiStyle& st = ImGui::GetStyle();
    st = W.base;
    st.ScaleAllSizes(scale);
    menu_look_fonts(scale);
    // Fetched again after menu_look_fonts, so that the pointers belong to the fonts of the new
    // scale.
    W.title = menu_look_font_at(44 * scale);
    W.head = menu_look_font_at(32 * scale);
    W.scale = scale;
}

// The page before a run and after a failed or cancelled one, whose reason it shows above the
// choices.
void page_choose(const SetupState& st)
{
    const look::Ctx c = ctx();
    const float s = W.scale;
    ImGui::PushFont(W.title, 44 * s);
    ImGui::TextUnformatted(menu_text(UI_SETUP_HEADING));
    ImGui::PopFont();
    look::wrapped(menu_text(UI_SETUP_INTRO), look::SECONDARY);
    ImGui::Dummy(ImVec2(0, 8 * s));
    if (st.finished < 0) {
        char msg[1400], line[1600];
        setup_failure_text(st.code, st.error, msg, sizeof msg);
        snprintf(line, sizeof line, menu_text(UI_LAUNCH_SETUP_FAILED), msg);
        look::wrapped(line, look::ERROR);
    }
    if (gpu_bad()) {
        ImGui::PushStyleColor(ImGuiCol_Text, look::WARNING);
        ImGui::TextUnformatted(menu_text(UI_LAUNCH_GPU_NONE));
        ImGui::PopStyleColor();
        look::wrapped(menu_text(UI_LAUNCH_GPU_HELP), look::DIM);
    }
    ImGui::BeginDisabled(W.picking);
    FoundDump found[16];
    int searching = 0;
    int n = finddumps_list(found, 16, &searching);
    // A search result only fills an empty source, so a copy the user picked or the environment
    // named is not replaced. This runs each frame, so late finds are taken too.
    if (n > 0 && !W.source[0]) {
        int i = setup_auto_source(found, n);
        if (i >= 0)
            launcher_copy_path(W.source, sizeof W.source, found[i].path);
    }
    if (look::choice(c, 1, UI_LAUNCH_SOURCE, W.source,
                     menu_text(searching ? UI_LAUNCH_FOUND_SEARCHING : UI_LAUNCH_NO_SOURCE), UI_SETUP_CHOOSE_GAME)) {
        W.picking = true;
        browse_dialog(W.win, 1, "Choose .nup file", nullptr, "Switch 2 package (.nup)", "nup;nx", picked, nullptr);
    }
    if (look::choice(c, 2, UI_SETUP_FOLDER, W.folder, "", UI_LAUNCH_PICK)) {
        // The dialog starts at the nearest part of the folder that exists.
        char start[1024];
        snprintf(start, sizeof start, "%s", W.folder);
        // Cuts one component at a time: with only /home/u present, /home/u/Games/Qelt becomes
        // /home/u/Games, then /home/u. It stops at the first component, so the root itself is
        // never tried.
        while (start[0] && !plat_dir_exists(start)) {
            char* cut = strrchr(start, '/');
            if (!cut || cut == start)
                break;
            *cut = 0;
        }
        W.picking = true;
        // W.folder is passed last only as a non-null marker, which picked() turns into code 1.
        browse_dialog(W.win, 0, "Build the game in", start, nullptr, nullptr, picked, W.folder);
    }
    if (ImGui::Button(menu_text(UI_SETUP_LOOSE))) {
        W.picking = true;
        // A folder dialog, but with a null marker: the chosen folder becomes the source, not the
        // place to build in.
        browse_dialog(W.win, 0, menu_text(UI_SETUP_LOOSE), nullptr, nullptr, nullptr, picked, nullptr);
    }
    ImGui::Dummy(ImVec2(0, 4 * s));
    if (!setup_available(W.exe_dir))
        look::wrapped(menu_text(UI_LAUNCH_NO_TOOLS), look::ERROR);
    // Nests inside the picking block above, so the build button needs a folder, a source and no
    // open dialog.
    ImGui::BeginDisabled(!W.folder[0] || !W.source[0]);
    // The request waits over frames until there is a source, as a disabled button cannot take the
    // focus. SetKeyboardFocusHere acts on the next widget, so it must stay directly before the
    // button.
    if (W.focus_next && W.source[0]) {
        ImGui::SetKeyboardFocusHere();
        W.focus_next = false;
    }
    if (look::accent(c, menu_text(W.built_before ? UI_SETUP_UPDATE : UI_SETUP_BUILD), 68 * s))
        start();
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    look::wrapped(menu_text(UI_SETUP_TIME), look::DIM);
}

void page_build(const SetupState& st, float t)
{
    const float s = W.scale;
    ImGui::PushFont(W.title, 44 * s);
    ImGui::TextUnformatted(menu_text(UI_SETUP_BUILDING));
    ImGui::PopFont();
    // Minutes are not split into hours: 3,725,000 ms gives 3725 s, shown as 62:05.
    Uint64 secs = W.t0 ? (SDL_GetTicks() - W.t0) / 1000 : 0;
    char line[1200];
    snprintf(line, sizeof line, "%d:%02d  \xc2\xb7  %s", (int)(secs / 60), (int)(secs % 60), W.folder);
    look::wrapped(line, look::SECONDARY);
    ImGui::Dummy(ImVec2(0, 14 * s));
    look::step_rows(ctx(), st, kStep, t);
    ImGui::Dummy(ImVec2(0, 16 * s));
    // Cancelling only kills the child. This page stays until the reader thread has seen the exit
    // and cleared running; then page_choose shows the "cancelled" text.
    if (ImGui::Button(menu_text(UI_LAUNCH_CANCEL), ImVec2(180 * s, ImGui::GetTextLineHeight() + 24 * s)))
        setup_cancel();
}

// Closes the window when the game was started; otherwise it stays open, and page_done shows
// whatever is in W.note.
void play(const char* exe)
{
    if (setup_play(exe, W.folder, W.note, sizeof W.note))
        W.quit = true;
}

void page_done()
{
    const float s = W.scale;
    char exe[1100];
    launcher_join(exe, sizeof exe, W.folder, "Qelt");
    ImGui::PushFont(W.title, 44 * s);
    ImGui::TextUnformatted(menu_text(UI_SETUP_READY));
    ImGui::PopFont();
    // The main loop stamps t1 when it sees a run end. A run that began and ended between two polls
    // was never seen running, so it is stamped here, once, to keep the shown time still.
    if (!W.t1)
        W.t1 = SDL_GetTicks();
    // The run's length; 0:00 without a run started here (a screenshot of
    // the page), as the Building page shows, not the time the window has been open.
    Uint64 secs = W.t0 ? (W.t1 - W.t0) / 1000 : 0;
    char took[32];
    snprintf(took, sizeof took, "%d:%02d", (int)(secs / 60), (int)(secs % 60));
    look::wrapped(took, look::SECONDARY);
    ImGui::Dummy(ImVec2(0, 4 * s));
    bool pressed = false, hovered = false;
    look::where_card(ctx(), W.folder, &pressed, &hovered);
    if (hovered)
        ImGui::SetTooltip("%s", exe);
    if (pressed)
        plat_open_folder(W.folder);
    look::wrapped(menu_text(UI_SETUP_READY_HELP), look::DIM);
    ImGui::Dummy(ImVec2(0, 18 * s));
    if (W.focus_next) {
        ImGui::SetKeyboardFocusHere();
        W.focus_next = false;
    }
    if (look::accent(ctx(), menu_text(UI_LAUNCH_PLAY), 76 * s))
        play(exe);
    // Two equal buttons with one gap: 600 px of room and a spacing of 8 give 296 each.
    float bw = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) / 2;
    float bh = ImGui::GetTextLineHeight() + 26 * s;
    if (ImGui::Button(menu_text(UI_LAUNCH_OPEN_FOLDER), ImVec2(bw, bh)))
        plat_open_folder(W.folder);
    ImGui::SameLine();
    if (ImGui::Button(menu_text(UI_LAUNCH_SHORTCUT), ImVec2(bw, bh))) {
        char out[1100];
        if (plat_desktop_shortcut("Qelt", exe, W.folder, out, sizeof out))
            snprintf(W.note, sizeof W.note, menu_text(UI_LAUNCH_SHORTCUT_DONE), out);
        else
            snprintf(W.note, sizeof W.note, "%s", menu_text(UI_LAUNCH_SHORTCUT_FAILED));
    }
    if (W.note[0])
        look::wrapped(W.note, look::SECONDARY);
}

// The fixed Building page of screenshots: step 4 current, 0-3 done, 62 of 100.
SetupState shot_building()
{
    SetupState st{};
    st.running = 1;
    st.step = 4;
    for (int j = 0; j < 4; j++)
        st.done[j] = 1;
    st.progress = 62;
    st.total = 100;
    return st;
}

// Saves the current frame as PNG and ends the loop, whether or not that worked. It must run after
// drawing and before SDL_RenderPresent, after which the back buffer's content is undefined.
void save_shot(int pw, int ph)
{
    const char* out = plat_env("QELT_SETUP_SHOT_OUT");
    if (!out || !*out)
        out = "setup.png";
    SDL_Surface* s = SDL_RenderReadPixels(W.ren, nullptr);
    SDL_Surface* rgba = s ? SDL_ConvertSurface(s, SDL_PIXELFORMAT_RGBA32) : nullptr;
    if (rgba && rgba->w == pw && rgba->h == ph) {
        // Rows packed for the writer.
        uint8_t* px = (uint8_t*)malloc((size_t)pw * (size_t)ph * 4);
        if (px) {
            // A surface row is pitch bytes long, which may be more than width x 4, while the
            // writer is told only width and height.
            for (int y = 0; y < ph; y++)
                memcpy(px + (size_t)y * pw * 4, (uint8_t*)rgba->pixels + (size_t)y * rgba->pitch, (size_t)pw * 4);
            rt_write_png(out, px, (uint32_t)pw, (uint32_t)ph);
            free(px);
        }
    } else {
        rt_log("setup: no screenshot: %s", SDL_GetError());
    }
    SDL_DestroySurface(rgba);
    SDL_DestroySurface(s);
    W.quit = true;
}

// Sets up paths, SDL, window, renderer and ImGui, then the initial choices. On false,
// SDL_GetError() holds the reason that setup_window_run shows.
bool open_window()
{
    char exe[1024];
    if (plat_exe_path(exe, sizeof exe)) {
        char* cut = strrchr(exe, '/');
        if (cut)
            *cut = 0;
        snprintf(W.exe_dir, sizeof W.exe_dir, "%s", exe);
    } else {
        snprintf(W.exe_dir, sizeof W.exe_dir, ".");
    }
    const char* shot = plat_env("QELT_SETUP_SHOT");
    if (shot) {
        // "3:build" saves frame 3 of the fixed Building page; strtol stops at the colon. A plain
        // "3" gives an empty state name, and the page follows the real run state.
        W.shot_at = strtol(shot, nullptr, 10);
        const char* colon = strchr(shot, ':');
        W.shot_state = colon ? colon + 1 : "";
    }
    const char* bg = plat_env("QELT_BACKGROUND_WINDOW");
    bool background = bg && *bg && strcmp(bg, "0") != 0;
    // The app id has to be set before SDL_Init to take effect.
    SDL_SetHint(SDL_HINT_APP_ID, "qelt");
    if (background)
        SDL_SetHint(SDL_HINT_WINDOW_ACTIVATE_WHEN_SHOWN, "0");
    if (!SDL_Init(SDL_INIT_VIDEO))
        return false;
    // The result is not needed: without gamepads, mouse and keyboard still work.
    SDL_InitSubSystem(SDL_INIT_GAMEPAD);

    float c = SDL_GetDisplayContentScale(SDL_GetPrimaryDisplay());
    // SDL returns 0 when the scale is unknown; written this way the test catches NaN as well.
    if (!(c > 0))
        c = 1.0f;
    int w = (int)(1280 * c), h = (int)(720 * c);
    SDL_Rect r;
    if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &r) && r.w > 0 && r.h > 0) {
        // Fits the window into 90% of the usable area, keeping 16:9. At scale 2 on 1920 x 1040
        // usable, 2560 x 1440 gets the factors 0.675 and 0.65; the smaller one gives about 1664 x
        // 936.
        float f = fminf(0.9f * r.w / w, 0.9f * r.h / h);
        if (f < 1) {
            w = (int)(w * f);
            h = (int)(h * f);
        }
    }
    // Hidden until the first frame is drawn. With high pixel density the output may have more
    // pixels than the window has units, so the main loop works from the render output size.
    SDL_WindowFlags flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
    if (background)
        flags |= SDL_WINDOW_NOT_FOCUSABLE;
    W.win = SDL_CreateWindow("Qelt Setup", w, h, flags);
    if (!W.win)
        return false;
    app_icon_set(W.win);
    W.ren = launcher_create_renderer(W.win);
    if (!W.ren)
        return false;
    SDL_SetRenderVSync(W.ren, 1);
    // The minimum never exceeds the size just opened, or a small display would get a window larger
    // than was fitted to it.
    SDL_SetWindowMinimumSize(W.win, w < (int)(960 * c) ? w : (int)(960 * c), h < (int)(540 * c) ? h : (int)(540 * c));
    W.picked = SDL_RegisterEvents(1);
    W.focus_next = true;

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // Fills the unscaled base only; restyle() brings it into ImGui's live style.
    look::launcher_look_style(W.base);
    W.base.FrameRounding = 8;
    ImGui_ImplSDL3_InitForSDLRenderer(W.win, W.ren);
    ImGui_ImplSDLRenderer3_Init(W.ren);

    check_gpu();
    const char* home = SDL_GetUserFolder(SDL_FOLDER_HOME);
    if (home && *home) {
        char def[1100];
        if (launcher_join(def, sizeof def, home, "Games/Qelt"))
            set_folder(def);
    }
    const char* src = plat_env("QELT_SETUP_SOURCE");
    if (src && !launcher_copy_path(W.source, sizeof W.source, src))
        rt_log("setup: QELT_SETUP_SOURCE is too long, not taken");
    const char* fold = plat_env("QELT_SETUP_FOLDER");
    // Comes after the home default, so a folder from the environment wins if it is accepted.
    if (fold)
        set_folder(fold);
    // Screenshots skip the search, so their content does not depend on the copies on this machine,
    // unless QELT_SETUP_FIND asks for it.
    if (!W.shot_at || env_on("QELT_SETUP_FIND"))
        finddumps_start(W.exe_dir, "");
    // Last, because start() reads the source and folder settled above.
    if (env_on("QELT_SETUP_GO"))
        start();
    return true;
}

void handle(SDL_Event& e)
{
    if (e.type == W.picked) {
        W.picking = false;
        char* path = (char*)e.user.data1;
        if (path) {
            if (e.user.code == 1)
                set_folder(path);
            else if (!launcher_copy_path(W.source, sizeof W.source, path))
                rt_log("setup: the chosen copy's path is too long, not taken: %.200s...", path);
            SDL_free(path);
        }
        return;
    }
    if (e.type == SDL_EVENT_QUIT)
        W.quit = true;
    if (setup_f11_toggles(&e)) {
        bool full = SDL_GetWindowFlags(W.win) & SDL_WINDOW_FULLSCREEN;
        SDL_SetWindowFullscreen(W.win, !full);
    }
    // ImGui is laid out in output pixels, so mouse positions are converted first: at a density of
    // 2, a click at (100, 50) becomes (200, 100).
    SDL_ConvertEventToRenderCoordinates(W.ren, &e);
    ImGui_ImplSDL3_ProcessEvent(&e);
}

}  // namespace

// Key repeats are ignored, or holding F11 would flip the mode over and over.
bool setup_f11_toggles(const SDL_Event* e)
{
    return e->type == SDL_EVENT_KEY_DOWN && e->key.scancode == SDL_SCANCODE_F11 && !e->key.repeat;
}

// The caption for a known code is a format string that may place the error text. With an empty or
// unknown code the error stands alone, as when the child could not be spawned.
void setup_failure_text(const char* code, const char* error, char* out, size_t cap)
{
    for (const Why& w : kWhy)
        if (code && code[0] && strcmp(code, w.code) == 0) {
            snprintf(out, cap, menu_text(w.text), error ? error : "");
            return;
        }
    snprintf(out, cap, "%s", error ? error : "");
}

// Prefers Vulkan unless the render driver hint names a choice; the null name then lets SDL follow
// that hint or pick its own default.
SDL_Renderer* launcher_create_renderer(SDL_Window* w)
{
    const char* hint = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    if (!hint || !*hint) {
        SDL_Renderer* r = SDL_CreateRenderer(w, "vulkan");
        if (r)
            return r;
        rt_log("launcher: Vulkan renderer unavailable (%s); trying SDL default", SDL_GetError());
    }
    return SDL_CreateRenderer(w, nullptr);
}

// Runs the window until it is closed. Returns 70 if it could not open, 1 if an unattended run
// failed, otherwise 0.
int setup_window_run(void)
{
    if (!open_window()) {
        char text[400];
        snprintf(text, sizeof text, "The setup's window cannot open: %.300s", SDL_GetError());
        rt_log("setup: no window: %s", SDL_GetError());
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Qelt", text, nullptr);
        return 70;
    }
    bool go = env_on("QELT_SETUP_GO");
    int was_running = 0;
    SetupState st{};
    for (long n = 1; !W.quit; n++) {
        // One snapshot serves the whole frame, so a run started by a button below shows from the
        // next frame on.
        st = setup_state();
        if (W.shot_state && strcmp(W.shot_state, "build") == 0)
            st = shot_building();
        else if (W.shot_state && strcmp(W.shot_state, "done") == 0)
            st.finished = 1;
        // True for a single frame, at the end of a run: the next page gets the focus, and only a
        // success stamps the end time.
        if (was_running && !st.running) {
            W.focus_next = true;
            if (st.finished > 0)
                W.t1 = SDL_GetTicks();
        }
        // Unattended: the run has ended, also one that failed to start
        // (never seen running).
        if (go && !st.running && st.finished != 0)
            W.quit = true;
        was_running = st.running;

        SDL_Event e;
        while (SDL_PollEvent(&e))
            handle(e);

        int pw = 0, ph = 0;
        SDL_GetCurrentRenderOutputSize(W.ren, &pw, &ph);
        // A height of 0 is raised to 1, so the scale is never computed from nothing.
        float scale = menu_look_scale((uint32_t)(ph > 0 ? ph : 1));
        if (scale != W.scale || menu_look_fonts_stale())
            restyle(scale);

        ImGui_ImplSDLRenderer3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        // Replaces the size the SDL backend has just set with output pixels at scale 1, so it must
        // stand between the backend's NewFrame and ImGui's.
        io.DisplaySize = ImVec2((float)pw, (float)ph);
        io.DisplayFramebufferScale = ImVec2(1, 1);
        ImGui::NewFrame();
        float t = W.shot_at ? 3.0f : (float)ImGui::GetTime();
        const float s = W.scale;
        if (browse_active()) {
            browse_draw((float)pw, (float)ph, s);
        } else {
            look::art(ctx(), (float)pw, (float)ph, t);
            // The same cut as the art panel's right edge: at 1280 pixels the art takes 512 and the
            // page 768.
            float L = floorf(0.4f * pw);
            ImGui::SetNextWindowPos(ImVec2(L, 0));
            ImGui::SetNextWindowSize(ImVec2(pw - L, (float)ph));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(48 * s, 44 * s));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
            ImGui::Begin("##setup", nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings);
            if (st.running)
                page_build(st, t);
            else if (st.finished >= 1)
                page_done();
            else
                page_choose(st);
            ImGui::End();
            ImGui::PopStyleVar(2);
            const char* nd = menu_text(UI_LAUNCH_NO_GAME_DATA);
            ImVec2 sz = ImGui::CalcTextSize(nd);
            // Drawn behind all ImGui windows; it shows through because the page window has no
            // background.
            ImGui::GetBackgroundDrawList()->AddText(ImVec2(pw - 48 * s - sz.x, ph - 28 * s - sz.y), look::DIM, nd);
        }
        ImGui::Render();
        SDL_SetRenderDrawColor(W.ren, 0, 0, 0, 255);
        SDL_RenderClear(W.ren);
        ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), W.ren);
        if (W.shot_at && n == W.shot_at)
            save_shot(pw, ph);
        if (n == 1)
            SDL_ShowWindow(W.win);
        SDL_RenderPresent(W.ren);
    }
    // Closing the window during a run stops the child instead of leaving it to work on unseen.
    if (setup_state().running)
        setup_cancel();
    // Reverse order of creation: the backends still need the ImGui context and the renderer.
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    SDL_DestroyRenderer(W.ren);
    SDL_DestroyWindow(W.win);
    SDL_Quit();
    return go && st.finished < 0 ? 1 : 0;
}

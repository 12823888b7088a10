// The in-game menu's parts as its own files and tests see them: the pure
// steps of the overlay (event translation, the stick as a d-pad, the
// walk-through's settings), the window-event queue, and the settings tabs.
// Present thread unless a line says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

#include "imgui.h"
#include "ui/text/ui_text.h"

// ---- Window events ----------------------------------------------------------------
// One queued window event: 0 key (a = ImGuiKey, b = down), 1 mouse position
// (x, y), 2 mouse button (a = 0 left, 1 right, 2 middle; b = down), 3 wheel
// (x, y), 4 focus (a = focused).
struct Ev {
    int type, a, b;
    float x, y;
};
enum { MENU_EV_MAX = 256 };
// The five appenders (declared in menu.h) queue only while the menu or a
// keypad takes input. Takes the queued events (at most max) in order and
// empties the queue; the count. Any thread; takes ev_lock.
int menu_ev_take(Ev* out, int max);
// The ImGui key of an SDL scancode for the menu (ImGuiKey_None: ignored).
ImGuiKey menu_scancode_key(int scancode);

// ---- Controller ---------------------------------------------------------------------
// The left stick as a d-pad: the direction held next (-1 none, else the bit
// 12 left, 13 up, 14 right, 15 down) from the one held now and the stick's
// axes in -1..1 (y up positive). 0.35 keeps a held direction, 0.5 starts one.
int menu_stick_dir(int held, float x, float y);
// The 13 controller bits and their ImGui gamepad keys.
struct PadKey {
    int bit;
    ImGuiKey key;
};
extern const PadKey pad_keys[13];

// ---- Walk-through ---------------------------------------------------------------------
struct TestSet {
    uint64_t frame;
    char key[64];
    char value[64];
};
struct MenuTest {
    int parsed;
    uint64_t at, per_page, opened;
    int page;   // -1 not running, else 0..3
    TestSet sets[16];
    int n_sets, next_set;
};
// Fills t from the three settings' texts (NULL = unset); 1 when anything was
// configured. page starts at -1.
int menu_test_parse(MenuTest* t, const char* test, const char* set);

// ---- Open state -----------------------------------------------------------------------
// Opens (1) or closes (0) unless it already is; tells input and logs. Any thread.
void menu_set_open(int open);

// ---- Settings tabs (settings_tabs.cpp) ---------------------------------------------------
// Tab order: 0 graphics, 1 sound, 2 controls, 3 general.
enum { SETTINGS_TABS = 4 };
// Lays out the tab bar and the current tab, keeping bottom pixels free.
void settings_tabs(float scale, float bottom);
// Selects tab at the next settings_tabs. Present thread.
void settings_select(int tab);
// The tab shown last.
int settings_tab(void);
// The menu opened: no page focus, no modal.
void settings_opened_menu(void);
// A modal popup (reset confirmation, binding capture) is open.
bool settings_modal(void);
// After the bottom buttons: the modal ends unless the general tab shows.
void settings_tabs_done(void);
// The window sizes offered for a monitor of mon_w x mon_h (0: unknown) and
// the current setting, as "%dx%d" in out; their count (at most 9).
int settings_window_sizes(int mon_w, int mon_h, const char* cur, char out[9][16]);
// The menu's name of a presentation mode ("mailbox", "fifo", "immediate"), else NULL.
const char* settings_present_name(const char* mode);
// Lists the Vulkan devices once per process (the GPU row).
void settings_list_gpus(VkInstance inst);
// The library download a player's own pick of value for key ("QELT_TEMPORAL"
// or "QELT_FRAMEGEN") asks for on the chosen GPU ("dlss", "dlssg"), else NULL.
const char* settings_pick_fetch(const char* key, const char* value, bool nvidia, const char* fg_engine);
// The upscaler's status line for the QELT_TEMPORAL value (the library found
// for FSR 4; state: 0 usable, 1 after a restart, 2 unavailable; the download
// state) into out, *warn for the warning colour; NULL when there is none.
struct LibsState;
const char* settings_upscaler_status(const char* temporal, bool fsr4_found, int state, const LibsState* ls,
                                     char* out, size_t cap, bool* warn);
// The next tab from cur for this frame's keys (R1/E next, L1/Q previous,
// wrapping), or -1 when none was pressed or a modal is open.
int settings_tab_step(int cur);

// ---- Option rows and the delayed save (options.cpp) ---------------------------------------
// Colours are ImGui packed colours (red in the low byte, alpha on top).
struct OptLook {
    ImU32 select, select_off, divider, dim, off, arrow, label, value, value_default, note, note_off, fill,
            fill_hot, border, border_off, cell_off, group, warn;
    float radius;
};
extern const OptLook kMenuLook;

// A page: rows between opt_begin (page id, menu scale) and opt_end, with the
// description panel beside them.
void opt_begin(const char* id, float scale);
void opt_end(void);
void opt_reserve_bottom(float h);
void opt_hide_desc(bool hide);
void opt_focus_first(void);
void opt_focus_key(const char* key);
// Rows: true when the row changed its setting or was activated. A row whose
// setting comes from the environment shows and does nothing. A change is
// written with cfg_set at once and saved 400 ms later (opt_save_soon).
bool opt_toggle(const char* key, UiTextId label, UiTextId desc, bool inverted);
bool opt_choice_list(const char* key, UiTextId label, const char* const* values, const char* const* names, int n,
                     UiTextId desc, int cur, const char* note, const char* desc_note);
bool opt_choice(const char* key, UiTextId label, const UiTextId* names, int n, UiTextId desc, const char* note,
                const char* desc_note);
bool opt_slider(const char* key, UiTextId label, float lo, float hi, UiTextId desc, float step, const char* fmt);
void opt_info(const char* id, const char* label, const char* value, UiTextId desc, const char* note);
bool opt_button(const char* id, UiTextId label, UiTextId desc, const char* value);
bool opt_button_text(const char* id, const char* label, UiTextId desc, const char* value);
void opt_group(UiTextId title);
void opt_text(UiTextId text, bool warn);
void opt_text(const char* text, bool warn);
// The next index of a choice of n entries from cur (-1 or beyond: unlisted)
// for a step (-1 left, 1 right: stop at the ends; 2 activation: wraps; any
// step from an unlisted value: 0).
int opt_list_step(int cur, int n, int step);
// The next slider value (dir -1, 1, or 2 activation, which wraps past hi to
// lo); held multiplies a left or right step by 10 on ranges over 40 steps.
double opt_slider_step(double cur, double lo, double hi, double step, int dir, bool held);
// A setting's value, or its row's default when unset or empty ("" without either).
const char* opt_value(const char* key);
// Asks for a save of the settings file 400 ms from now. Any thread.
void opt_save_soon(void);
// Saves when due (or at once with force); 1 while a save is still pending.
// A failed save is logged once per run. Any thread.
int opt_save_tick(int force);

// Binding rows: the column titles; a controller icon for cell 0..2 of the
// next row; the row (key "BIND_<action>", its cells' texts and which take
// input): -1 nothing, 0..2 a cell pressed, 10..12 a cell to clear.
void opt_bind_header(UiTextId c0, UiTextId c1, UiTextId c2);
void opt_bind_icon(int cell, int pad, int kind);
int opt_bind_row(const char* key, const char* label, UiTextId desc, const char* const* cells, const bool* enabled,
                 const char* note);

// ---- Bindings page (binds.cpp) ---------------------------------------------------------------
// A capture in progress: action -1 none; cell 0, 1 keys, 2 the controller
// button; reset: the next poll only remembers what is held; start and done
// (0 still waiting) on the monotonic clock.
struct BindCapture {
    int action = -1, cell = 0;
    bool reset = false;
    uint64_t start = 0, done = 0;
};
// The bindings rows inside the controls tab, and after its page the reset
// of every binding and the capture popup.
void binds_rows(float scale);
void binds_after_page(void);
// A capture is in progress (the page is modal).
bool binds_modal(void);
const BindCapture* binds_capture(void);
// One poll's answer of input_capture (got 0 nothing, 1 key, 2 controller
// button, 3 Escape; id) at now: 1 when id is to be bound to the capture's
// cell. Sets done when the input was taken or ends the capture, or after 5 s.
int binds_capture_take(BindCapture* c, int got, int id, uint64_t now);
// 1 once the capture is over (350 ms after done; action becomes -1), or none runs.
int binds_capture_over(BindCapture* c, uint64_t now);
// The popup's seconds left: 5 down to 1, never below.
int binds_hint_seconds(uint64_t start, uint64_t now);
// The menu's label of a binding key index (empty for 0).
const char* binds_key_label(int key, char* out, size_t n);
// Binds id (0 clears) to the action's cell in a snapshot of the live map and
// writes every changed line to the settings; the lines written.
int binds_change(int action, int cell, int id, int layout);
// Draws controller button pad (1..16) in style kind (1 Xbox, 2 PlayStation)
// centred at c, size s; false for any other style or button.
bool pad_icon_draw(ImDrawList* dl, ImVec2 c, float s, int pad, int kind);

// ---- Performance overlay (perf_overlay.cpp) -----------------------------------------------
// The mode in use: 0 off, 1 fps, 2 full.
int perf_mode(void);
// The present-time accounting of one overlay frame (frame: the game frames
// presented; now: plat_now_ns).
void perf_account(uint64_t frame, uint64_t now);
// The frame-rate line ("" while there is none).
const char* perf_line(void);
// Draws the overlay of the current mode into the ImGui frame.
struct MenuTarget;
void perf_draw(const MenuTarget* t, float scale);
// The device the overlay describes to the performance sampler (once, when
// the full window is first asked for).
void perf_device(VkPhysicalDevice phys);
// A value cell's text: the figure by fmt, or "-" for a negative one; 1 when
// the figure was shown.
int perf_cell(char* out, size_t cap, const char* fmt, double v);
// The lows over the last 1000 game frames: 0 while fewer than 100.
void perf_lows_reset(void);
void perf_lows_add(uint64_t frame_ns);
int perf_lows_fps(float* low1, float* low01);

// ---- Text entry (text_entry.cpp) ------------------------------------------------------------
// 1 while a request waits. Any thread, lock-free.
int text_entry_up(void);
// 1 once after each new request.
int text_entry_opened(void);
// Draws the keypad of the waiting request (present thread, inside the frame).
void text_entry_draw(float width, float height, float scale);
// The keypad test's frame (QELT_KEYPAD_TEST). Present thread.
void text_entry_test(uint64_t frame);
// The overlay can no longer draw: the waiting request is answered -1.
void text_entry_fail(void);
// The keypad's keys this frame: a digit 0..9, 10 delete, 11 confirm, 12
// cancel, -1 none (typed: digits typed, for B's delete-or-cancel).
int keypad_key(int typed);
// The entry line: the digits (or a star each), then "_" while fewer than max.
void keypad_line(const char* digits, int n, int max, int password, char* out, size_t cap);

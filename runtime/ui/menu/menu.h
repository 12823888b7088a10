// The in-game menu overlay: what the rest of the runtime calls of it.
//
// Threads: the window thread (SDL events), input's merged poll (whichever
// thread polls player 1, after input's locks are released), a guest thread
// (the game's options screen), the control FIFO thread (the walk-through) and
// the present thread, the only one that touches Dear ImGui. Opening and
// closing take a short lock; nothing here blocks for long except where said.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

typedef struct VmaAllocator_T* VmaAllocator;
union SDL_Event;
struct Cpu;
struct ImFont;
struct ImGuiStyle;

// Opens the menu when closed, closes it when open; tells input (input_menu).
// Any thread; never called with input's locks held.
void menu_toggle(void);
// 1 while the menu is open; a lock-free read.
int menu_is_open(void);
// Steps QELT_PERF_OVERLAY off -> fps -> full -> off; saved at the next frame.
// Any thread.
void menu_perf_cycle(void);
// A host action pressed on a controller while the menu is closed: bit 24
// (MUTE) toggles QELT_MUTE, saved at the next frame. Any thread.
void menu_host_press(uint64_t buttons);
// key (a binding key index) bound to the MUTE action toggles QELT_MUTE; the
// number of keys bound to MUTE (key 0 only counts). Window thread.
int menu_mute_key(int key);
// The game's options screen asks for the graphics settings: if closed, the
// graphics tab is selected at the next frame and the menu opens. Guest thread.
void menu_open_graphics(Cpu* c);
// Every window event: F1, a free Escape, F10, mute keys, and the queue of
// input for the open menu or a keypad. Window thread.
void menu_sdl_event(const SDL_Event* e);
// Queue one window event for the present thread (dropped unless the menu or a
// keypad takes input, or when 256 are queued; motion coalesces). Window thread.
void menu_event_key(int key, int down);
void menu_event_mouse_pos(float x, float y);
void menu_event_mouse_button(int button, int down);
void menu_event_wheel(float dx, float dy);
void menu_event_focus(int focused);
// The test walk-through starts at the next presented frame. Control FIFO thread.
void menu_test_now(void);

// What the present hands the overlay each frame (written by the present, read
// by menu_overlay_frame during the call).
struct MenuTarget {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    VkFormat format;          // what the menu draws in (R8G8B8A8_UNORM on HDR swapchains)
    uint32_t width, height;   // swapchain image size
    int image_w, image_h;     // the game's picture after cropping
    int scaler;               // how the previous present scaled (0 copy, 1 blit, 2 FSR 1)
    int picture[4];           // x, y, w, h of the picture inside the swapchain image
    int hdr;                  // the swapchain is HDR10
    VmaAllocator vma;
};
// Once per present with a source image, on the present thread, without the
// queue lock (it takes it for texture uploads and may wait for the queue to go
// idle then): 1 when the overlay draws this frame; *shot = a PNG path to write
// of it (valid until the next call), or null. frame: the game frames presented.
int menu_overlay_frame(uint64_t frame, const MenuTarget* t, const char** shot);
// Records the frame's overlay into cb inside the present's rendering pass.
void menu_overlay_draw(VkCommandBuffer cb);
// Shuts the overlay's Vulkan side down before the swapchain or device goes.
void menu_vk_release(void);

// ---- Text entry ---------------------------------------------------------------
// The game's text requests. One at a time: a second asker waits for the first.
// Asks the player for a text: kind 0 a digits keypad drawn by the overlay
// (only digits of initial are kept; at most max_len digits, 1..500, and cap - 1),
// another kind a native keyboard (none in this build: -1 at once). Blocks the
// calling thread until the player confirms (1, out = the text cut to cap - 1
// bytes on a UTF-8 boundary) or cancels (0, out empty), or until 3 s pass with
// nothing drawing the request (-1, out untouched). cap 0 answers -1.
int text_entry_ask(int kind, const char* prompt, const char* initial, int min_len, int max_len, int password,
                   char* out, size_t cap);
// 1 when a native text keyboard can answer requests of another kind than 0.
int text_entry_has_keyboard(void);
// The waiting request, for a native keyboard (or a test) to answer.
struct TextEntryAsk {
    uint32_t serial;
    int kind, min_len, max_len, password;
    char prompt[772];
    char text[1501];
};
// Copies the waiting request into ask and counts it as drawn; 0 when none waits.
// Any thread.
int text_entry_pending(TextEntryAsk* ask);
// Answers request serial (from text_entry_pending): confirmed with text (cut to
// 1500 bytes on a UTF-8 boundary) or cancelled. 0 when that request no longer
// waits (answered, given up, or another one). Any thread.
int text_entry_answer(uint32_t serial, int confirmed, const char* text);
// A native keyboard is (1) or is no longer (0) available.
void text_entry_native(int on);

// ---- Look and fonts ------------------------------------------------------------
// Everything here runs on the thread that owns the current ImGui context (the
// present thread for the menu, the setup window's thread for its font).

// The menu's scale for a picture height: max(height, 720) / 1080.
float menu_look_scale(uint32_t height);
// Fills style with the menu's look at scale 1 (the caller scales a copy).
void menu_look_style(ImGuiStyle& style);
// Clears the current context's font atlas and builds the menu's fonts at
// 26 x scale pixels for the menu language: Roboto, the Arabic and Devanagari
// syllable fonts, and the system's CJK and Thai fonts where it has them (the
// menu language's first). Installs the right-to-left line hook. Logs one line.
void menu_look_fonts(float scale);
// 1 when the menu language changed since the last menu_look_fonts.
int menu_look_fonts_stale(void);
// Adds one more font of px pixels to the current atlas without clearing it
// (Roboto with the same merged fonts, and the menu language's system font
// when the last build had one); the font stays valid until the atlas is cleared.
ImFont* menu_look_font_at(float px);
// The embedded Roboto data (static, never freed).
const unsigned char* menu_look_font_data(void);

// ---- Notices ---------------------------------------------------------------------

// Longest notice kept, in bytes (cut before a UTF-8 character that would not fit).
enum { MENU_NOTICE_MAX = 1023 };
// Shows text (UTF-8) at the top of the screen for that many seconds, whether
// the menu is open or not; a new notice replaces the one showing. Any thread;
// never blocks beyond a short lock; text is copied.
void menu_notice(const char* text, int seconds);
// True while a notice is shown. Any thread, lock-free.
bool menu_notice_shown(void);
// The notice last raised: its text into out (cut to cap - 1 bytes on a
// character boundary) and its end time on the monotonic clock (plat_now_ns)
// as the result; 0 with out empty when none was raised yet. Any thread.
uint64_t menu_notice_text(char* out, size_t cap);
// Draws the shown notice on the foreground draw list of the current frame,
// centred in width and wrapped at 90 % of it. Present thread, inside a frame.
void menu_notice_draw(float width, float scale);

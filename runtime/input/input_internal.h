// Internal header of the input folder: what its two halves call of each
// other. Nothing outside runtime/input/ includes it.
#pragma once

#include <stdint.h>

#include "input/input.h"

struct SDL_Gamepad;
struct SDL_Window;

// ---- Provided by the input core (pads, players, keyboard and mouse) -------------
// Start-up of the input layer if it has not run yet; any thread.
void input_start(void);
// The input lock (held while SDL's gamepads are touched).
void input_lock(void);
void input_unlock(void);
// 1 while SDL gamepads are up (input started, not disabled, not keyboard only).
int input_gamepads_up(void);
// Player p's connected SDL gamepad and its joystick id, or NULL; input lock held.
SDL_Gamepad* input_player_gamepad(int p, uint32_t* joystick_id);
// 1 when the SDL joystick id is open as some player's pad; input lock held.
int input_pad_is_open(uint32_t joystick_id);

// ---- Provided by touch, motion and scripts ---------------------------------------
// A finger went down or moved (down 1, at px, py on the 1280 x 720 panel) or up.
void input_touch_event(uint64_t finger, int down, float px, float py);
// Every window event, from the window thread's input_sdl_event: the touch
// panel takes the finger events and, in touch mode 2, the left mouse button.
void touch_sdl_event(const SDL_Event* e, SDL_Window* w);
// Player p's pad left or was traded: its sensors are set up again for the
// next pad; input lock held.
void motion_sensor_forget(int p);
// Applies the due scripted events of a player to a poll's mask and sticks.
void script_apply(uint64_t* buttons, int32_t* sl, int32_t* sr, int player);
// Records player 1's merged state of one poll (merged poll, game-side lock held).
void rec_apply(uint64_t buttons, const int32_t* sl, const int32_t* sr);

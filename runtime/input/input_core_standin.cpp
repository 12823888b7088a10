// Least form of the input core until its own files land: no start-up, no
// pads. Replaced file by file; delete this file when the core is in.
#include "input/input_internal.h"

void input_start(void) {}
void input_lock(void) {}
void input_unlock(void) {}
int input_gamepads_up(void) { return 0; }
SDL_Gamepad* input_player_gamepad(int, uint32_t*) { return nullptr; }
int input_pad_is_open(uint32_t) { return 0; }

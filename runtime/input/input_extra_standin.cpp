// Least form of touch, motion and scripts until their own files land:
// nothing touches, no scripted events, nothing recorded. Delete this file
// when they are in.
#include "input/input_internal.h"

void input_touch_event(uint64_t, int, float, float) {}
void touch_sdl_event(const SDL_Event*, SDL_Window*) {}
void motion_sensor_forget(int) {}
void script_apply(uint64_t*, int32_t*, int32_t*, int) {}
void rec_apply(uint64_t, const int32_t*, const int32_t*) {}

// Vsync ticks and the vblank phase. Until the vsync clock is built there is
// no vsync thread, no present-wait thread and no vblank clock: flips go at
// their own time and present ids are not waited for.
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present_int.h"

void vsync_start(void) {}
void pw_queue(uint64_t, uint64_t, VkSwapchainKHR) {}
void pw_hold(void) {}
void pw_unhold(void) {}

double vk_present_refresh_hz(void) { return 0.0; }
int phase_lock_on(void) { return 0; }
uint64_t vk_present_game_id(uint64_t) { return 0; }
uint64_t vk_present_flip_time(uint64_t) { return 0; }

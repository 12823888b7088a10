// Recorder reuse windows: state slots and captured packet windows.
#include "gfx/vk/device/vk.h"

int rec_slots_on;

void rec_slots_reset(void) {}
void rec_slot_note(uint32_t, const uint64_t*, uint32_t) {}
int rec_owned(VkCommandBuffer) { return 0; }
int rec_cap_begin(VkCommandBuffer, RecWin*) { return 0; }
int rec_cap_end(void) { return 0; }
int rec_cap_why(void) { return 0; }
void rec_cap_note_fallback(void) {}
int rec_slots_match(const uint8_t*, const uint64_t*, int) { return 0; }
void rec_win_emit(VkCommandBuffer, const RecWin*, int, int) {}

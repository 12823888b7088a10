// Recorder diff: how much of a submission's packet sequence repeats.
#include "gfx/vk/device/vk.h"

int rec_diff_on = -1;

void rec_diff_begin(void) {}
void rec_diff_packet(uint32_t, const uint64_t*, uint32_t, int, const uint64_t*, const uint64_t*, const uint32_t*, int) {}
void rec_diff_end(void) {}

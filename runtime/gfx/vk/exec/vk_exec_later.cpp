// The later share of the replay, switched off until it lands: submissions are
// replayed serially, every barrier is recorded, no draw is reused or
// captured and passes record no secondary command buffers.
#include "gfx/vk/exec/vk_exec_internal.h"

int vk_exec_par(VkExec*, const uint64_t*, int, int) { return 0; }
void vk_exec_par_log(void) {}

int ru_draw(VkExec*, uint32_t, const void*) { return 0; }
void ru_draw_end(VkExec*) {}
int ru_capturing(void) { return 0; }
void ru_submission(VkExec*) {}
void ru_log(void) {}
void ru_note_bad(int) {}
void seg_bad(int) {}

int vk_exec_sec_wanted(void) { return 0; }
void vk_exec_sec_open(VkExec*) {}
void vk_exec_sec_close(VkExec*) {}
void vk_exec_sec_chunk(int) {}

int xb_mode(void) { return 0; }

// The draw cache does not exist yet: nothing refers to a destroyed handle.
void vk_destroy_note(uint64_t) {}

// Draw preparation's share: no capture notes the feedback mask.
void ru_note_fbl(uint32_t) {}

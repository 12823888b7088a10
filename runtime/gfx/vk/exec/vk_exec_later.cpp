// The later share of the replay, switched off until it lands: submissions are
// replayed serially, every barrier is recorded, no draw is reused or
// captured and passes record no secondary command buffers.
#include "gfx/vk/exec/vk_exec_internal.h"

int ph_following(void) { return 0; }
void ph_new_cb(void) {}
void ph_barrier(VkExec*) {}
int ph_pass_begin(VkExec*, int) { return 0; }
void ph_pass_end(VkExec*) {}
int ph_clear(VkExec*, VkImage, uint32_t, uint32_t, uint32_t, int) { return -1; }
void ph_cleared(VkExec*, VkImage, uint32_t, uint32_t, uint32_t, int) {}
void ph_log(void) {}

int ru_draw(VkExec*, uint32_t, const void*) { return 0; }
void ru_draw_end(VkExec*) {}
int ru_capturing(void) { return 0; }
void ru_submission(VkExec*) {}
void ru_log(void) {}
void ru_note_bad(int) {}
void seg_bad(int) {}


int xb_mode(void) { return 0; }

// The draw cache does not exist yet: nothing refers to a destroyed handle.
void vk_destroy_note(uint64_t) {}

// Draw preparation's share: no shadow-map draw is left out, no attachment is
// sampled, the pass hazards are not followed, no capture notes the mask.
int shadow_note(VkExec*) { return 0; }
uint32_t feedback_prepare(VkExec*, const GfxShader*) { return 0; }
void ph_draw(VkExec*, const GfxShader*, const GfxShader*, const GfxShader*) {}
void ru_note_fbl(uint32_t) {}

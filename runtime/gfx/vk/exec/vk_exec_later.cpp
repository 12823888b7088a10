// The later share of the replay, switched off until it lands: submissions are
// replayed serially, every barrier is recorded, no draw is reused or
// captured and passes record no secondary command buffers.
#include "gfx/vk/exec/vk_exec_internal.h"

int vk_exec_par(VkExec*, const uint64_t*, int, int) { return 0; }
void vk_exec_par_log(void) {}

int ph_following(void) { return 0; }
void ph_new_cb(void) {}
void ph_barrier(VkExec*) {}
int ph_pass_begin(VkExec*, int) { return 0; }
void ph_pass_end(VkExec*) {}
int ph_clear(VkExec*, VkImage, uint32_t, uint32_t, uint32_t, int) { return -1; }
void ph_cleared(VkExec*, VkImage, uint32_t, uint32_t, uint32_t, int) {}
void ph_log(void) {}


int vk_exec_sec_wanted(void) { return 0; }
void vk_exec_sec_open(VkExec*) {}
void vk_exec_sec_close(VkExec*) {}
void vk_exec_sec_chunk(int) {}


// Draw preparation's share: no shadow-map draw is left out, no attachment is
// sampled, the pass hazards are not followed, no capture notes the mask.
int shadow_note(VkExec*) { return 0; }
uint32_t feedback_prepare(VkExec*, const GfxShader*) { return 0; }
void ph_draw(VkExec*, const GfxShader*, const GfxShader*, const GfxShader*) {}

// The later share of the replay, switched off until it lands: submissions are
// replayed serially and passes record no secondary command buffers.
#include "gfx/vk/exec/vk_exec_internal.h"

int vk_exec_par(VkExec*, const uint64_t*, int, int) { return 0; }
void vk_exec_par_log(void) {}

int vk_exec_sec_wanted(void) { return 0; }
void vk_exec_sec_open(VkExec*) {}
void vk_exec_sec_close(VkExec*) {}
void vk_exec_sec_chunk(int) {}

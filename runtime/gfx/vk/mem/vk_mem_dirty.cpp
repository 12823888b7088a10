// The dirty census: stand-ins until it is built.
#include "vk_mem_internal.h"

void vk_mem_bound_note(void*) {}
void vk_mem_dirty_submit(void) {}
void dirty_frame(uint64_t) {}

// The spill sweep of idle lazy pools: a stand-in until it is built.
#include "vk_mem_internal.h"

void vk_mem_spill_start(void) {}

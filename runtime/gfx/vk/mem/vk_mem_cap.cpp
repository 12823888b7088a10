// Physical chunk dump and load for graphics captures: stand-ins until built.
#include "vk_mem_internal.h"

uint64_t vk_mem_phys_dump(void (*)(uint64_t, const void*, uint64_t, void*), void*) { return 0; }
int vk_mem_phys_load(uint64_t, const void*, uint64_t) { return 0; }
void chunk_copy(VkBuffer, void*, uint64_t, int) {}

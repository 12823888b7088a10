// Memory censuses and traffic counters: stand-ins until they are built.
#include <stdio.h>

#include "vk_mem_internal.h"

void vk_mem_census(uint64_t) {}
void vk_mem_count(int, int, uint64_t) {}
void vk_mem_count_flush(void) {}
int vk_count_local(void) { return 0; }
void vram_log(uint64_t) {}
void vram_log_now(void) {}
void vram_log_later(void) {}
void vk_mem_replay_log(uint64_t) {}
void flag_names(uint32_t, char* buf, size_t n)
{
    snprintf(buf, n, "none");
}

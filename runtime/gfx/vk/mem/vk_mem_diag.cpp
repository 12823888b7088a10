// Shadow race, watch and lost-write diagnostics: stand-ins until they are
// built (all off).
#include "vk_mem_internal.h"

int race_level(void) { return 0; }
void race_note(const PoolRec*, uint64_t, uint64_t) {}
uint64_t race_check(const PoolRec*, uint64_t, uint64_t, uint64_t, const uint8_t*) { return 0; }
void race_wait(uint64_t) {}
void race_log(uint64_t) {}
void watch_init(void) {}
void watch_copy(const PoolRec*, uint64_t, uint64_t, uint64_t) {}
void watch_event(const char*, uint64_t, uint64_t, uint64_t, uint64_t) {}
int lost_level(void) { return 0; }
uint8_t* lost_base(uint64_t, uint64_t) { return nullptr; }
void lost_writeback(uint64_t, uint64_t, const uint8_t*, uint8_t* base) { free(base); }
void lost_skip(const PoolRec*, uint64_t, uint64_t, int) {}
void vk_mem_lost_watch(void*, uint64_t, uint64_t, uint32_t) {}
void lost_check(void) {}
void vk_mem_lost_log(uint64_t) {}

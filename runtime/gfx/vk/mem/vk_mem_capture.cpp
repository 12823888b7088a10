// Stands in for the CPU-write capture at the game's submit until it lands: the capture list is empty, no submit is captured and no pool is set apart.
#include "vk_mem_internal.h"

void cap_apply(uint64_t) {}
int cap_split(PoolRec**, int n) { return n; }
void cap_activate(PoolRec**, int) {}
void cap_forget(PoolRec*) {}
void cap_log(void) {}

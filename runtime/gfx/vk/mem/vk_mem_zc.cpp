// Zero-copy arenas: a stand-in until they are built (no pool on an arena).
#include "vk_mem_internal.h"

int zc_pool(VkCtx*, PoolRec*, uint64_t, uint64_t) { return 0; }
void zc_release(PoolRec*) {}
int zc_in_use(uint64_t, uint64_t) { return 0; }
void zc_log(uint64_t) {}
void zc_shutdown(VkCtx*) {}

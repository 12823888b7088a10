// Stands in for shadow storage and the shadow sync until they land: no shadow is made, none is listed.
#include "vk_mem_internal.h"

int shadow_pool(VkCtx*, PoolRec*, uint64_t, uint64_t) { return 0; }
void shadow_touch(PoolRec*) {}
void shadow_forget(PoolRec*) {}
void shadow_reset(void) {}
void vk_mem_shadow_sync(uint64_t) {}

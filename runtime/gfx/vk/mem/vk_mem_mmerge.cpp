// The GPU merge of mirror write-backs: a stand-in until it is built (never
// ready, so mirrors write back whole ranges).
#include "vk_mem_internal.h"

void mmerge_init(VkCtx*) {}
int mmerge_ready(void) { return 0; }
void mmerge_note(PoolRec*, uint64_t, uint64_t) {}
int mmerge_pending(void) { return 0; }
int mmerge_prologue(VkCommandBuffer, int) { return 0; }
int mmerge_end(VkCommandBuffer, uint64_t, uint64_t*) { return 0; }
int mmerge_early(VkCommandBuffer, uint64_t*, int, uint64_t, uint64_t) { return 0; }
int mmerge_time_begin(VkCommandBuffer) { return -1; }
void mmerge_time_end(VkCommandBuffer, int, uint64_t, int) {}
void mmerge_log(char* out, size_t n, double)
{
    if (n)
        out[0] = 0;
}
void mmerge_shutdown(VkCtx*) {}

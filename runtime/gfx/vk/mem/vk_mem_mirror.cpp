// Device-local mirrors of pools used as buffers: stand-ins until they are
// built (a span stays on its pool's own buffer, nothing pending).
#include "gfx/nvn/api/nvn_obj.h"
#include "vk_mem_internal.h"

void vk_mem_use(VkMemSpan*) {}
void vk_mem_pick(VkMemSpan*) {}
void vk_mem_gpu_wrote(const VkMemSpan*, uint64_t) {}
void vk_mem_mirror_begin(void) {}
int vk_mem_mirror_end(VkCommandBuffer, uint64_t) { return 0; }
int vk_mem_mirror_pending(void) { return 0; }
void vk_mem_mirror_prologue(VkCommandBuffer) {}
int vk_mem_mirror_early(VkCommandBuffer, const uint64_t*, int, uint64_t) { return 0; }
int vk_mem_mirror_probe(uint64_t) { return 0; }
void vk_mem_mirror_queries(uint64_t* pre, uint64_t* sync)
{
    *pre = 0;
    *sync = 0;
}
void mirror_forget(PoolRec*) {}
void mirror_retiring(PoolRec*) {}
int retiring_count(void) { return 0; }
void mirror_retire(void*) {}
void mirror_reset(VkCtx*) {}
void mirror_log(uint64_t) {}

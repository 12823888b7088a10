// The command recorder. Until its ring lands every wrapper records directly.
#include "gfx/vk/device/vk.h"

void rec_begin(VkCommandBuffer) {}
void rec_end(void) {}
void rec_drain(void) {}
int rec_suspend(void) { return 0; }
void rec_resume(int) {}
PlatThread* vk_rec_thread(void) { return nullptr; }
void rec_stats_log(void) {}

void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool p, uint32_t first, uint32_t n)
{
    vkCmdResetQueryPool(cb, p, first, n);
}
void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q)
{
    vkCmdWriteTimestamp2(cb, s, p, q);
}

void* rec_put(uint32_t, size_t) { return nullptr; }
void rec_pub(void) {}
void* rec_tail_copy(uint8_t**, const void*, size_t) { return nullptr; }
uint64_t rec_put_pos(void) { return 0; }
const uint64_t* rec_ring_word(uint64_t) { return nullptr; }
const char* rec_op_name(uint32_t) { return "?"; }

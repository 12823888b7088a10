// GPU memory. Until pool records, uploads and shadows land, pools need no
// Vulkan backing: the CPU replay reads and writes guest memory directly, so
// there is nothing to upload, capture, sync or write back.
#include "gfx/vk/device/vk.h"

uint64_t vk_replay_submit;

int vk_pool_init(pool_t*) { return 1; }
void vk_pool_fini(pool_t*) {}
int vk_pool_needs_drain(const pool_t*) { return 0; }
int vk_pool_map_virtual(pool_t*, int, const nvn_mapping_t*) { return 1; }
uint64_t vk_upload_flush(int) { return 0; }
void vk_mem_note_submit(uint64_t) {}
void vk_mem_recording(uint64_t) {}
void vk_mem_collect(void) {}
void vk_mem_dirty_submit(void) {}
void vk_mem_shadow_sync(uint64_t) {}
void vk_mem_shadow_capture(uint64_t) {}
uint64_t vk_mem_wb_need_take(uint64_t) { return 0; }
int vk_mem_mirror_pending(void) { return 0; }
void vk_mem_mirror_prologue(VkCommandBuffer) {}
int vk_mem_mirror_early(VkCommandBuffer, const uint64_t*, int, uint64_t) { return 0; }
void* vk_usnap_take(const uint64_t*, int) { return nullptr; }
void vk_usnap_take_use(void*) {}
void vk_mem_shutdown(void) {}

// Uniform snapshots and the takes made at the game's submit: stand-ins until
// they are built (no snapshot: find 0, peek and map null, no regions).
#include "vk_mem_internal.h"

void* vk_usnap_take(const uint64_t*, int) { return nullptr; }
void vk_usnap_take_use(void*) {}
int vk_usnap_host_wanted;
int vk_usnap_begin(const uint64_t*, int, uint64_t) { return 0; }
void vk_usnap_end(uint64_t) {}
void vk_usnap_join(void) {}
int vk_usnap_find(uint64_t, uint64_t, uint64_t, VkDescriptorBufferInfo*) { return 0; }
const uint8_t* vk_usnap_peek(uint64_t, uint64_t, uint64_t) { return nullptr; }
const uint8_t* vk_usnap_map(VkBuffer) { return nullptr; }
void vk_usnap_drop(uint64_t, uint64_t) {}
int vk_usnap_regions(void) { return 0; }
uint64_t vk_usnap_drop_at(int) { return UINT64_MAX; }
uint64_t vk_usnap_thread_drops(void) { return 0; }
uint64_t vk_usnap_gen(void) { return 0; }
void vk_usnap_log(VkUsnapLog*) {}
uint64_t vk_usnap_ssbo_max(void) { return 0; }
uint64_t vk_usnap_vbuf_max(void) { return 0; }
void vk_usnap_summary(void) {}
void vk_usnap_shutdown(void) {}

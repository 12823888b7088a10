// Stands in for the upload batch, relief and deferred destruction until they land: no batch, nothing to relieve.
#include "vk_mem_internal.h"

VkCommandBuffer vk_upload_begin(void) { return VK_NULL_HANDLE; }
void vk_upload_end(void) {}
void vk_mem_relieve(uint64_t, const char*) {}
void upload_shutdown(VkCtx*) {}
uint64_t vk_upload_flush(int) { return 0; }
void vk_mem_collect(void) {}

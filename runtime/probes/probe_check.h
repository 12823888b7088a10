// Helpers shared by the self-tests. Private to the self-test folder.
#pragma once

#include <stdarg.h>
#include <vulkan/vulkan.h>

// One check line of a self-test: counts it in *checks, and when it failed
// counts it in *failures and prints "  FAIL: " with the formatted text.

void probe_check(int* checks, int* failures, bool ok, const char* fmt, va_list ap);

// Ends the device a self-test made, in order, before its mode returns to
// main: waits for the ASTC direct-store check thread, sends and waits for the
// upload batch, stops submission (its completion thread), then GPU memory and
// the device. A mode that returned with them running raced the process's
// static destructors (the validation layer's among them) at exit. No effect
// when there is no device. The mode's thread, after the mode's last GPU work
// and with no lock held; blocks until the GPU is idle.
void probe_device_end(void);

// Moves a single-level colour image from layout from to GENERAL, after every
// earlier command's writes (none waited for when from is UNDEFINED) and
// before any later command's reads and writes, through the recorder's
// barrier wrapper. The caller records into cb.
void probe_to_general(VkCommandBuffer cb, VkImage img, VkImageLayout from);
// Moves n (at most 8) single-level colour images, contents dropped, from
// UNDEFINED to GENERAL in one barrier, before any later command's reads and
// writes, through the recorder's barrier wrapper. images is read during the
// call only. The caller records into cb.
void probe_images_to_general(VkCommandBuffer cb, const VkImage* images, unsigned n);
// Records one global barrier: every earlier command's writes before any later
// command's reads and writes, through the recorder's barrier wrapper. The
// caller records into cb.
void probe_global_barrier(VkCommandBuffer cb);
// Makes copy writes to bytes offset..offset+size of buf visible to the host,
// through the recorder's barrier wrapper. The caller records into cb.
void probe_copy_to_host(VkCommandBuffer cb, VkBuffer buf, VkDeviceSize offset, VkDeviceSize size);
// Makes a command pool of queue family family whose buffers can be reset,
// one primary command buffer from it and an unsignalled fence. false when a
// call failed; what was made by then is in the outputs (null otherwise) for
// the caller to destroy with the rest.
bool probe_cmd_make(VkDevice device, uint32_t family, VkCommandPool* pool, VkCommandBuffer* cb, VkFence* fence);

// NVIDIA Reflex: the wrapper of VK_NV_low_latency2 and the frame layer's
// start on given facts, for the device folder (vk_rfx.cpp) and its tests,
// which run them over fake entry tables (no driver here has the extension).
//
// Threads: the device set-up thread (create, init, destroy), the swapchain
// code under the swapchain lock (pnext, attach, detach, set_mode), "vk
// replay", "vk present" and "vk flip" (markers). Every driver call is made
// under the external lock; the wrapper's own lock guards its entry lists and
// counters. detach may block until calls in flight on the entry left, and
// waits for the device to be idle (under the queue lock) when a sleep signal
// is pending.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

enum { VK_REFLEX_OFF = 0, VK_REFLEX_ON = 1, VK_REFLEX_BOOST = 2 };

struct VkReflex;
struct VkReflexSwapchain;

// The wrapper on device with the enabled revision; gpa answers its entry
// points (vkGetDeviceProcAddr in the run). Null (logged) without a device or
// revision, or when an entry point of the extension is missing.
VkReflex* vk_reflex_create_with(VkDevice device, uint32_t spec_version, PFN_vkGetDeviceProcAddr gpa);
VkReflex* vk_reflex_create(VkDevice device, uint32_t spec_version);
int vk_reflex_available(VkReflex* r);
void vk_reflex_destroy(VkReflex* r);
// storage (a VkSwapchainLatencyCreateInfoNV with latency mode on) in front of
// next, or next unchanged when unavailable or not allowed.
const void* vk_reflex_swapchain_pnext(VkReflex* r, VkSwapchainLatencyCreateInfoNV* storage, const void* next,
                                      int allow);
VkReflexSwapchain* vk_reflex_swapchain_attach(VkReflex* r, VkSwapchainKHR sc);
void vk_reflex_swapchain_detach(VkReflex* r, VkReflexSwapchain* e);
// VK_ERROR_FEATURE_NOT_PRESENT when unavailable, the entry closing or
// foreign; VK_ERROR_INITIALIZATION_FAILED for a mode above 2.
VkResult vk_reflex_set_mode(VkReflex* r, VkReflexSwapchain* e, int mode, uint32_t min_interval_us);
// Frame id 0 sends nothing.
void vk_reflex_marker(VkReflex* r, VkReflexSwapchain* e, VkLatencyMarkerNV marker, uint64_t frame_id);
void vk_reflex_set_external_lock(void (*lock)(void), void (*unlock)(void));

// One sleep of the game's thread until the driver's best moment to start the
// next frame: BUSY while another sleep on e runs; OK at once in mode 0; else
// the request (ERROR, logged once, when the driver refuses it) and a wait of
// at most 100 ms for the sleep semaphore (TIMEOUT, logged once: the signal
// stays pending, so that detach waits for it). Blocks up to 100 ms; the
// driver call is made under the external lock, the wait outside it.
enum VkReflexSleepResult { VK_REFLEX_SLEEP_OK, VK_REFLEX_SLEEP_BUSY, VK_REFLEX_SLEEP_TIMEOUT, VK_REFLEX_SLEEP_ERROR };
VkReflexSleepResult vk_reflex_sleep(VkReflex* r, VkReflexSwapchain* e);
// With revision 3 or above and a frame id: storage (a
// VkLatencySubmissionPresentIdNV naming frame_id) put in front of *pnext (a
// submission's pNext), 1; else 0 and *pnext unchanged. Any thread.
int vk_reflex_chain_submission(VkReflex* r, uint64_t frame_id, VkLatencySubmissionPresentIdNV* storage,
                               const void** pnext);

// Tests: a sleep request of value left pending on e (nothing in the run asks
// the driver to sleep).
void rfx_test_mark_pending(VkReflexSwapchain* e, uint64_t value);

// vk_rfx_init's work: dev and spec as the device was made, driver_offers =
// the physical device has the extension, gpa as above.
void rfx_init_with(VkDevice dev, uint32_t spec, int driver_offers, PFN_vkGetDeviceProcAddr gpa);
// 1 when the frame layer has a working wrapper.
int vk_rfx_available(void);

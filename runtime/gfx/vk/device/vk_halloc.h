// Host memory for the driver's command recording, given to the command pools
// the replay records into (part of the back end's chief header, vk.h: include
// that). A driver that keeps a command buffer's commands in host memory
// (lavapipe allocates two to four small blocks for every command and frees
// them one by one when the buffer is reset or begun again) spends as much on
// the C library's heap as on the commands themselves once the heap's
// per-thread cache overflows, which the thousands of frees of one part always
// make it do.
//
// vk_halloc_callbacks() serves blocks of up to 512 bytes, aligned to at most
// 16, from free lists by size class (16-byte steps), kept per thread with a
// shared list behind them; anything larger or more aligned goes to the heap.
// Blocks freed on one thread are used again by that thread (a list past its
// cap hands half its blocks to the shared list; a thread's exit hands on all
// of them). Memory taken for small blocks is kept for the process's lifetime
// and used again, never returned to the heap: its peak is the recording's
// peak, plus each thread's lists (at most kHallocCap blocks a class).
//
// Every callback may be called from any thread, at once with others; they
// take a lock only when a thread's list of a class runs empty or over its cap
// (about once every 256 blocks), never block otherwise and call no Vulkan
// command. The structure lives for the process's lifetime; pass it to the
// pool's create and destroy alike (Vulkan requires both).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

// The callbacks (pUserData NULL, no internal-allocation notifications).
const VkAllocationCallbacks* vk_halloc_callbacks(void);

// ---- For tests -------------------------------------------------------------------------
constexpr uint32_t kHallocClasses = 32;   // 16 .. 512 bytes
constexpr uint32_t kHallocCap = 1024;     // a thread's blocks of one class before it hands half on
// The usable bytes of a block the callbacks returned (at least what was asked).
size_t vk_halloc_usable(const void* p);
// The calling thread's free blocks of class c (0 .. kHallocClasses - 1).
uint32_t vk_halloc_cached(uint32_t c);
// The shared list's free blocks of class c.
uint32_t vk_halloc_shared(uint32_t c);

// The frame dump's state shared by its files in this folder (not a door: other
// folders go through vk_diag.h).
//
// img_lock guards images_f and its paths; the completion thread appends to
// "images.txt" under it, and whoever closes the file takes it too. png_bytes
// and inflight change atomically from the recording threads (adding) and the
// completion thread (lowering inflight). The caps and dump_frame are written
// while no read-back is being recorded (arming, tests).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include <vk_mem_alloc.h>
#include <vulkan/vulkan.h>

#include "platform/platform.h"

struct VkDumpShared {
    PlatMutex img_lock;
    FILE* images_f;
    char images_path[620], images_tmp[640];
    char dir[401];
    // The frame being dumped; read-backs in other frames are of logged frames.
    std::atomic<uint64_t> dump_frame;
    std::atomic<uint64_t> png_bytes, inflight;
    uint64_t inflight_cap = 1ull << 30, png_cap = 2ull << 30;
};

VkDumpShared& dump_shared(void);
// The dump's own allocator, made on first use (fatal when it cannot be).
// Recording threads; the first call must not race vk_dump_shutdown.
VmaAllocator dump_vma(void);
// The frame being recorded: the presents so far plus one.
uint64_t dump_now(void);
// Creates path beside itself (path.part) for writing; 0 with a log line when
// path exists and is no regular file, or when it cannot be created. tmp gets
// the temporary's name (cap bytes).
FILE* dump_create(const char* path, char* tmp, size_t cap);
// Closes f and renames tmp over path; 1 when both succeeded.
int dump_commit(FILE* f, const char* tmp, const char* path);
// "images.txt" of folder dir opened beside its path (img_lock taken inside);
// 0 when it cannot be.
int dump_images_open(const char* dir);
// Closes "images.txt" and puts it in place (img_lock taken inside).
void dump_images_close(void);
// A mapped host buffer of size bytes for copies from the GPU, from the dump's
// allocator; 1 when made, else 0 with nothing made. Any thread.
int dump_host_buffer(uint64_t size, VkBuffer* buf, VmaAllocation* alloc, void** map);
// Records a barrier moving image (the aspects in asp, every level and layer)
// from layout a to b, all commands before against all after.
void dump_layout_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags asp, VkImageLayout a, VkImageLayout b);
// Closes images.txt of a dump that never reached its frame and deletes it.
void dump_images_discard(void);
// Frees the read-backs whose completion never ran and destroys the allocator.
void dump_img_shutdown(void);

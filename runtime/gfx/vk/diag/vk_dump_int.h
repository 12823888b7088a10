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

// ---- Buffer snapshots (vk_dump_buf.cpp) ----
// QELT_DUMP_BUF of the start-up dump into folder dir: the range, the grid
// and "bufs.txt" (beside its path until the dump's present). Under rec_lock.
void dump_buf_init(const char* spec, const char* dir);
// After the line of pass or dispatch n (under rec_lock): the copy of the
// range recorded into at.cb and its examination registered; its host buffer
// counts in inflight until the examination ran. Returns the commands
// recorded (0 when off, "bufs.txt" is closed, the snapshot would take
// inflight over its cap, or nothing could be made).
int dump_buf_snap(const VkRtstatsAt& at, int n);
// At the start-up dump's present: "bufs.txt" put in place and closed (later
// snapshots are not taken), and the number of snapshots the in-flight cap
// refused logged when not 0. At shutdown (commit 0) a file never
// committed is deleted and the snapshots whose completion never ran are
// freed (before the dump's allocator goes).
void dump_buf_close(int commit = 1);
// The settings parsed: address, size, offset, stride, columns, rows; each
// decimal, octal (leading 0) or hexadecimal (0x), split by ":". Stride
// rounded down to a multiple of 4, 0 when columns or rows are 0. Pure.
struct DumpBufCfg {
    uint64_t addr, size, off, stride;
    uint32_t w, h;
};
DumpBufCfg dump_buf_parse(const char* spec);
// One snapshot's report (pure but for writing): compares snap (size bytes)
// with prev (null: none), and when a byte differs writes "buf_<n>.bin" into
// dir and its lines (with the grid of g) to f. 1 when it differed.
int dump_buf_report(FILE* f, const char* dir, int n, const uint8_t* snap, const uint8_t* prev, const DumpBufCfg& g);

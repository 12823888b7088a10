// What the device calls in the folders built on it (memory, textures,
// pipelines, command replay): one table of entries, each stored by its own
// folder when the process starts (vk_mem_hooks.cpp, vk_tex_hooks.cpp,
// vk_pipe_hooks.cpp, vk_exec_hooks.cpp), so that the device's submission,
// creation and teardown reach them without linking upwards. Part of the back
// end's chief header (vk.h): include that.
//
// Each entry keeps the contract of the function it names (threads, locks,
// blocking: see that folder's door). A null entry is a folder absent from the
// binary; the device then does what the folder would do with nothing to do
// (the defaults are written at each call). The table is written only before
// main (static constructors) and read without a lock afterwards; a test may
// replace an entry while no device thread runs.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include "vk_mem_alloc.h"

// The device as the memory folder sees it: copied by vk_mem_attach; the
// handles must stay valid until vk_mem_detach.
struct VkMemDev {
    VkPhysicalDevice phys;
    VkDevice device;
    VmaAllocator vma;
    VkPhysicalDeviceProperties props;
    VkPhysicalDeviceMemoryProperties mem_props;
    int has_memory_budget;     // VK_EXT_memory_budget enabled
    int has_memory_priority;   // VK_EXT_memory_priority enabled (memoryPriority on)
    int has_pageable;          // pageable device-local memory usable
    PFN_vkSetDeviceMemoryPriorityEXT set_memory_priority;   // null unless has_pageable
};

// The semaphores ordering a submission after sparse binds (vk_sparse_order):
// wait on wsem for wait (0 with a binary semaphore), signal ssem to signal;
// null: none.
struct VkSparseOrder {
    VkSemaphore wsem, ssem;
    uint64_t wait, signal;
};

// The upscaler's records frame generation reads (gfx/vk/exec/vk_tmp.h).
struct VkTmpFgInputs;
struct VkTmpPic;

struct VkDeviceHooks {
    // ---- memory (gfx/vk/mem/vk_mem.h) ----
    void (*mem_class_log)(const VkPhysicalDeviceProperties* p, const VkPhysicalDeviceMemoryProperties* m,
                          uint32_t driver_id);                           // vk_mem_class_log
    const VmaDeviceMemoryCallbacks* (*headroom_callbacks)(void);         // vk_headroom_callbacks
    void (*mem_attach)(const VkMemDev* d);                               // vk_mem_attach
    void (*mem_detach)(void);                                            // vk_mem_detach
    void (*headroom_start)(void);                                        // vk_headroom_start
    void (*headroom_stop)(void);                                         // vk_headroom_stop
    void (*mem_prio_start)(void);                                        // vk_mem_prio_start
    void (*mem_prio_stop)(void);                                         // vk_mem_prio_stop
    int (*mem_vram)(uint64_t* used, uint64_t* budget, int* exact);       // vk_mem_vram
    uint64_t (*upload_flush)(int wait);                                  // vk_upload_flush
    void (*mem_collect)(void);                                           // vk_mem_collect
    void (*mem_note_submit)(uint64_t part_value);                        // vk_mem_note_submit
    void (*mem_parts_done)(void);                                        // vk_mem_parts_done
    void (*mem_recording)(uint64_t fence);                               // vk_mem_recording
    void (*mem_dirty_submit)(void);                                      // vk_mem_dirty_submit
    void (*mem_shadow_sync)(uint64_t fence);                             // vk_mem_shadow_sync
    uint64_t (*mem_wb_need_take)(uint64_t fence);                        // vk_mem_wb_need_take
    int (*mem_mirror_pending)(void);                                     // vk_mem_mirror_pending
    void (*mem_mirror_prologue)(VkCommandBuffer cb);                     // vk_mem_mirror_prologue
    void (*mem_defer_idle)(int on);                                      // vk_mem_defer_idle
    void (*mem_defer_use)(uint64_t use);                                 // vk_mem_defer_use
    void (*defer_buffer)(VkBuffer buf, VmaAllocation alloc);             // vk_defer_buffer
    int (*mem_mirror_early)(VkCommandBuffer cb, uint64_t* pages, int n, uint64_t fence,
                            uint64_t ops);                               // vk_mem_mirror_early
    // ---- textures (gfx/vk/tex/vk_tex.h) ----
    int (*tex_radv_gfx9)(int radv, uint32_t vendor, uint32_t min_subgroup, int minmax_mapping); // vk_tex_radv_gfx9
    void (*tex_pool_start)(void);                                        // vk_tex_pool_start
    void (*tex_pool_stop)(void);                                         // vk_tex_pool_stop
    int (*astc_mode)(void);                                              // vk_astc_mode
    void (*astc_release)(void);                                          // vk_astc_release
    void (*astc_store_check_wait)(void);                                 // vk_astc_store_check_wait
    VkSparseOrder (*sparse_order)(uint64_t fence, int binds);            // vk_sparse_order
    void (*sparse_shutdown)(void);                                       // vk_sparse_shutdown
    // ---- pipelines (gfx/vk/pipe/vk_pipe.h) ----
    void (*pipeline_async_busy)(unsigned* inflight, int* busy);          // vk_pipeline_async_busy
    // ---- diagnostics (gfx/vk/diag/vk_diag.h) ----
    void* (*memreport_setup)(int offered, const char** ext, uint32_t* n, void*** tail); // vk_memreport_setup
    void (*crumbs_init)(void);                                           // vk_crumbs_init
    void (*crumbs_release)(void);                                        // vk_crumbs_release
    void (*crumbs_report_hang)(void);                                    // vk_crumbs_report_hang
    int (*tl_on)(void);                                                  // vk_tl_on
    void (*tl_queue_submit)(uint64_t value);                             // vk_tl_queue_submit
    void (*tl_reached)(uint64_t from, uint64_t to, int released);        // vk_tl_reached
    void (*tl_wait)(uint64_t value, uint64_t t0, uint64_t t1);           // vk_tl_wait
    void (*tl_gpu)(uint64_t value, uint64_t begin, uint64_t end);        // vk_tl_gpu
    // ---- command replay (gfx/vk/exec/vk_exec.h) ----
    int (*exec_record)(VkCommandBuffer cb, const uint64_t* handles, int n, uint64_t fence); // vk_exec_record
    int (*exec_par_threads)(void);                                       // vk_exec_par_threads
    void (*exec_par_place)(const uint64_t* masks, int n, int active);    // vk_exec_par_place
    void (*exec_recent_log)(void);                                       // vk_exec_recent_log
    int (*exec_early_final)(uint64_t fence, uint64_t lo, uint64_t hi, uint64_t ops); // vk_exec_early_final
    void (*destroy_note)(uint64_t h);                                    // vk_destroy_note
    uint64_t (*exec_recording_fence)(void);                              // vk_exec_recording_fence
    // ---- temporal upscaling (gfx/vk/exec/vk_tmp.h) ----
    void (*tmp_present)(uint64_t frame);                                 // vk_tmp_present
    void (*tmp_present_size)(int w, int h, int tw, int th);              // vk_tmp_present_size
    void (*tmp_instance_exts)(const char** ext, uint32_t* n, uint32_t max); // vk_tmp_instance_exts
    void (*tmp_device_exts)(VkInstance inst, VkPhysicalDevice pd, const VkExtensionProperties* have, uint32_t nhave,
                            const char** ext, uint32_t* n, uint32_t max); // vk_tmp_device_exts
    void (*tmp_device_init)(void);                                       // vk_tmp_device_init
    void (*tmp_shutdown)(void);                                          // vk_tmp_shutdown
    int (*tmp_fsr4_wants_device_exts)(void);                             // vk_tmp_fsr4_wants_device_exts
    void (*tmp_fsr4_device_caps)(int descriptor_buffer, int linear);     // vk_tmp_fsr4_device_caps
    int (*tmp_engine)(void);                                             // vk_tmp_engine
    int (*tmp_ngx_fg_max)(void);                                         // vk_tmp_ngx_fg_max
    // Frame generation's inputs from the upscaler (records of vk_tmp.h).
    int (*tmp_fg_inputs)(uint64_t frame, struct VkTmpFgInputs* out);     // vk_tmp_fg_inputs
    int (*tmp_fg_hudless)(uint64_t frame, VkTmpPic* out);                // vk_tmp_fg_hudless
    int (*tmp_fg_ui_frame)(uint64_t frame);                              // vk_tmp_fg_ui_frame
    int (*tmp_dlssg)(VkCommandBuffer cb, uint64_t frame, const VkTmpPic* bb, const VkTmpPic* hl, VkTmpPic* out,
                     int count);                                         // vk_tmp_dlssg
    int (*tmp_ffx_fg)(VkCommandBuffer cb, struct VkTmpFgInputs* in, VkTmpPic* bb, VkTmpPic* hl,
                      VkTmpPic* out);                                    // vk_tmp_ffx_fg
};

// The one table (zero until the folders' constructors ran).
extern VkDeviceHooks vk_device_hooks;

// Calls entry f of the table with a, or answers the value-initialised result
// (0, null, an empty record: what the folder answers with nothing to do) when
// the folder is absent.
template <class R, class... P, class... A>
inline R vk_hook(R (*f)(P...), A&&... a)
{
    if (f)
        return f(static_cast<A&&>(a)...);
    return R();
}

// The memory folder's entries of the device's table (vk_hooks.h), stored
// before main so that device creation, submission and teardown find them.
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"

// Named for the linker: this folder's CMakeLists keeps it (and so the object) in
// every binary that links the folder, where nothing else refers to it.
extern "C" __attribute__((constructor)) void vk_mem_hooks_install(void)
{
    VkDeviceHooks& h = vk_device_hooks;
    h.mem_class_log = vk_mem_class_log;
    h.headroom_callbacks = vk_headroom_callbacks;
    h.mem_attach = vk_mem_attach;
    h.mem_detach = vk_mem_detach;
    h.headroom_start = vk_headroom_start;
    h.headroom_stop = vk_headroom_stop;
    h.mem_prio_start = vk_mem_prio_start;
    h.mem_prio_stop = vk_mem_prio_stop;
    h.mem_vram = vk_mem_vram;
    h.upload_flush = vk_upload_flush;
    h.mem_collect = vk_mem_collect;
    h.mem_note_submit = vk_mem_note_submit;
    h.mem_parts_done = vk_mem_parts_done;
    h.mem_recording = vk_mem_recording;
    h.mem_dirty_submit = vk_mem_dirty_submit;
    h.mem_shadow_sync = vk_mem_shadow_sync;
    h.mem_wb_need_take = vk_mem_wb_need_take;
    h.mem_mirror_pending = vk_mem_mirror_pending;
    h.mem_mirror_prologue = vk_mem_mirror_prologue;
    h.mem_mirror_early = vk_mem_mirror_early;
    h.mem_defer_idle = vk_mem_defer_idle;
    h.mem_defer_use = vk_mem_defer_use;
    h.defer_buffer = vk_defer_buffer;
}

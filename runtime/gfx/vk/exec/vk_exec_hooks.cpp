// The command replay's entries of the device's table (vk_hooks.h), stored
// before main so that the submission and the frame chain's placement find them.
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"

// Named for the linker: this folder's CMakeLists keeps it (and so the object) in
// every binary that links the folder, where nothing else refers to it.
extern "C" __attribute__((constructor)) void vk_exec_hooks_install(void)
{
    VkDeviceHooks& h = vk_device_hooks;
    h.exec_record = vk_exec_record;
    h.exec_par_threads = vk_exec_par_threads;
    h.exec_par_place = vk_exec_par_place;
    h.exec_recent_log = vk_exec_recent_log;
    h.exec_early_final = vk_exec_early_final;
    h.destroy_note = vk_destroy_note;
}

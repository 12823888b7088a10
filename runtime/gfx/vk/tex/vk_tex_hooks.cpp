// The texture folder's entries of the device's table (vk_hooks.h), stored
// before main so that device creation, submission and teardown find them.
#include "gfx/vk/device/vk.h"
#include "gfx/vk/tex/vk_tex.h"

// Named for the linker: this folder's CMakeLists keeps it (and so the object) in
// every binary that links the folder, where nothing else refers to it.
extern "C" __attribute__((constructor)) void vk_tex_hooks_install(void)
{
    VkDeviceHooks& h = vk_device_hooks;
    h.tex_radv_gfx9 = vk_tex_radv_gfx9;
    h.tex_pool_start = vk_tex_pool_start;
    h.tex_pool_stop = vk_tex_pool_stop;
    h.astc_mode = vk_astc_mode;
    h.astc_release = vk_astc_release;
    h.astc_store_check_wait = vk_astc_store_check_wait;
    h.sparse_order = vk_sparse_order;
    h.sparse_shutdown = vk_sparse_shutdown;
}

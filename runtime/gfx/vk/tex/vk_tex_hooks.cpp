// Textures' entries of the lower layers' calls upward, stored before main: the
// device's table (vk_hooks.h), so that device creation, submission and teardown
// find them, and the memory layer's (VkMemHooks, mem/vk_mem.h); and the record
// of textures' own calls up into the replay and the NVN front end, which those
// layers fill.
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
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

VkTexHooks& vk_tex_hooks(void)
{
    // Constant-initialised: the constructors that fill it may run in any order.
    static constinit VkTexHooks hooks{};
    return hooks;
}

namespace {

__attribute__((constructor)) void fill_mem_hooks(void)
{
    vk_mem_hooks().tex = {
        .astc_store_check_wait = vk_astc_store_check_wait,
        .sparse_binds_now = vk_sparse_binds_now,
        .sparse_order = vk_sparse_order,
        .sparse_remap = vk_sparse_remap,
        .dup_log = vk_tex_dup_log,
        .failed_counts = vk_tex_failed_counts,
        .pool_handle = vk_tex_pool_handle,
        .pool_stats = vk_tex_pool_stats,
        .texpre_reads_wait = vk_texpre_reads_wait,
        .texpre_shutdown = vk_texpre_shutdown,
        .census = vk_texture_census,
        .epoch = vk_texture_epoch,
        .mem_blocks = vk_texture_mem_blocks,
        .range_gone = vk_texture_range_gone,
        .shutdown = vk_texture_shutdown,
        .trim = vk_texture_trim,
    };
}

}  // namespace

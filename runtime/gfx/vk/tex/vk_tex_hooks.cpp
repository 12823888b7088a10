// Textures' part of the memory layer's calls upward (VkMemHooks, mem/vk_mem.h),
// filled when the program starts; and the record of textures' own calls up
// into the replay and the NVN front end, which those layers fill.
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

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

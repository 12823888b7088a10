// Graphics pipeline libraries. Until they are built a draw has no fast link:
// it waits for its optimised pipeline or is skipped while that builds.
#include "gfx/vk/pipe/vk_pipe_internal.h"

VkPipeline gpl_link(const VkPipeState*, const GKey*, const Layout*, int, int* final)
{
    if (final)
        *final = 0;
    return VK_NULL_HANDLE;
}
VkPipeline lib_build(Lib*, int, const VkPipeState*, const GKey*, const Layout*) { return VK_NULL_HANDLE; }
LibJob* lib_take(Lib*) { return nullptr; }
void lib_steal(Lib*) {}
void lib_drop(Lib*) {}
void libs_destroy(void) {}

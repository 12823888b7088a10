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

// ---- Stand-ins for background building (vk_pipe_async.cpp) ---------------------------
// Until the library table exists no library is recorded: a waiting draw
// queues none and waits only for its pipeline.
void lib_keys(const VkPipeState*, const GKey*, ViKey* vi, PrKey* pr, FsKey* fsk, FoKey* fo)
{
    *vi = ViKey{};
    *pr = PrKey{};
    *fsk = FsKey{};
    *fo = FoKey{};
    pr->kind = 1;
    fsk->kind = 2;
    fo->kind = 3;
}
Lib* lib_find(uint64_t, const void*, uint32_t) { return nullptr; }
Lib* lib_new(uint64_t, const void*, uint32_t) { return nullptr; }
VkPipelineLayout half_layout(Layout*, int) { return VK_NULL_HANDLE; }

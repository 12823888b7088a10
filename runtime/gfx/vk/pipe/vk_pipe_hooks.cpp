// Pipelines' entries of the lower layers' calls upward, stored before main: the
// device's table (vk_hooks.h), so that the submission's waits find it, and the
// memory layer's (VkMemHooks, mem/vk_mem.h); and the record of the pipelines'
// own calls up into the replay, which the replay fills.
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"

// Named for the linker: this folder's CMakeLists keeps it (and so the object) in
// every binary that links the folder, where nothing else refers to it.
extern "C" __attribute__((constructor)) void vk_pipe_hooks_install(void)
{
    vk_device_hooks.pipeline_async_busy = vk_pipeline_async_busy;
}

VkPipeHooks& vk_pipe_hooks(void)
{
    // Constant-initialised: the constructor that fills it may run first.
    static constinit VkPipeHooks hooks{};
    return hooks;
}

namespace {

__attribute__((constructor)) void fill_mem_hooks(void)
{
    vk_mem_hooks().pipe = {
        .spec_mode = vk_spec_mode,
        .spec_census_on = vk_spec_census_on,
    };
}

}  // namespace

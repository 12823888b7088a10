// The pipeline folder's entry of the device's table (vk_hooks.h), stored
// before main so that the submission's waits find it.
#include "gfx/vk/device/vk.h"
#include "gfx/vk/pipe/vk_pipe.h"

// Named for the linker: this folder's CMakeLists keeps it (and so the object) in
// every binary that links the folder, where nothing else refers to it.
extern "C" __attribute__((constructor)) void vk_pipe_hooks_install(void)
{
    vk_device_hooks.pipeline_async_busy = vk_pipeline_async_busy;
}

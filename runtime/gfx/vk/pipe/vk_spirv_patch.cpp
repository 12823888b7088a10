// SPIR-V patches for pipeline state that Vulkan has no equivalent for.
#include "gfx/vk/pipe/vk_pipe_internal.h"

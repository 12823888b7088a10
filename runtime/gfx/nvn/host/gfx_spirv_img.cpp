// Integer image variants: retyping float images of integer bindings.
#include "gfx/nvn/host/gfx_shader_internal.h"

uint32_t* spirv_int_images(const uint32_t*, uint64_t, uint64_t, uint64_t, uint64_t* out_n, const char** why)
{
    *out_n = 0;
    *why = "not built yet";
    return nullptr;
}

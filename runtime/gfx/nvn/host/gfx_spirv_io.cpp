// Integer vertex-input and colour-output variants.
#include "gfx/nvn/host/gfx_shader_internal.h"

uint32_t* spirv_int_io(const uint32_t*, uint64_t, uint32_t, uint32_t, uint32_t, uint64_t* out_n)
{
    *out_n = 0;
    return nullptr;
}

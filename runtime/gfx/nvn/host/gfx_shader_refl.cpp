// Shader reflection: the prepared reflection text of a shader and the facts
// read from its SPIR-V.
#include "gfx/nvn/host/gfx.h"

namespace {

constexpr uint32_t OP_DECORATE = 71;
constexpr uint32_t DEC_DESCRIPTOR_SET = 34;

}  // namespace

int gfx_spirv_global_ids(const uint32_t* w, uint64_t n, uint32_t* ids, int cap)
{
    int found = 0;
    if (!w || n < 5)
        return 0;
    for (uint64_t i = 5; i < n && found < cap;) {
        uint32_t count = w[i] >> 16;
        if (count == 0 || count > n - i)
            break;
        if ((w[i] & 0xffff) == OP_DECORATE && count >= 4 && w[i + 2] == DEC_DESCRIPTOR_SET && w[i + 3] == 2)
            ids[found++] = w[i + 1];
        i += count;
    }
    return found;
}

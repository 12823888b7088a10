// libFuzzer target of the LZ4 block decoder: any input must decode or be
// refused without reading or writing outside its buffers.
#include <stdlib.h>
#include <string.h>

#include "core/boot/boot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    if (n < 2)
        return 0;
    // The first two bytes choose the output size, as a segment header would.
    size_t cap = (size_t)data[0] | ((size_t)data[1] << 8);
    uint8_t* out = (uint8_t*)malloc(cap ? cap : 1);
    int64_t r = ldr_lz4_decode(data + 2, n - 2, out, cap);
    if (r > (int64_t)cap)
        abort();
    free(out);
    return 0;
}

// libFuzzer target: the .nup table of contents over arbitrary package bytes.
#include <stddef.h>
#include <stdint.h>

#include "sdk/fs/fs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NupList out[2];
    if (!nup_parse_image(data, size, out, nullptr)) {
        nup_list_free(&out[0]);
        nup_list_free(&out[1]);
    }
    return 0;
}

// libFuzzer target of the binding value reader and writer: an action name and
// a value (split at the first newline) applied to the default map, then every
// action's value written back with a buffer size from the input, and each
// written value read again. The map never outgrows its arrays, a written
// value is always terminated inside its buffer, and every non-empty value the
// writer makes is one the reader takes.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "input/input.h"

// What the reader needs of the settings and the log in this build.
const char* cfg_get(const char*) { return nullptr; }
void rt_log(const char*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string in((const char*)data, size);
    size_t nl = in.find('\n');
    std::string button = nl == std::string::npos ? in : in.substr(0, nl);
    std::string value = nl == std::string::npos ? "" : in.substr(nl + 1);
    size_t cap = size ? 1 + data[0] % 300 : 256;
    input_map_reset();
    input_map_bind(button.c_str(), value.c_str());
    const InputMap m = input_map;
    if (m.nkeys < 0 || m.nkeys > INPUT_MAP_KEYS || m.npads[0] < 0 || m.npads[0] > INPUT_MAP_PADS ||
        m.npads[1] < 0 || m.npads[1] > INPUT_MAP_PADS)
        abort();
    for (int a = 0; a < INPUT_ACTIONS; a++) {
        char* out = (char*)malloc(cap);
        input_map_line(&m, a, out, cap);
        if (!memchr(out, 0, cap))
            abort();
        char full[4096];
        input_map_line(&m, a, full, sizeof full);
        if (full[0]) {
            input_map_reset();
            if (!input_map_bind(input_action_name(a), full))
                abort();
        }
        free(out);
    }
    return 0;
}

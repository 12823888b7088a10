// Fuzz target of the DSU datagram check: any bytes up to the client's 512-byte
// receive buffer. An accepted datagram must hold what the check promises.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "input/input_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 512)
        return 0;
    uint8_t buf[512];
    memcpy(buf, data, size);
    DsuSample s;
    memset(&s, 0xA5, sizeof s);
    int why = dsu_check(buf, (int)size, &s);
    if (why == DSU_OK) {
        if (size < 100 || memcmp(buf, "DSUS", 4) != 0 || s.slot < 0 || s.slot > 3)
            __builtin_trap();
        for (int i = 0; i < 3; i++)
            if (!isfinite(s.acc[i]) || !isfinite(s.gyro[i]))
                __builtin_trap();
    }
    dsu_check_text(why);
    char host[160];
    int port;
    char text[200];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = 0;
    if (dsu_split_server(text, host, sizeof host, &port) && (port < 1 || port > 65535 || !host[0]))
        __builtin_trap();
    return 0;
}

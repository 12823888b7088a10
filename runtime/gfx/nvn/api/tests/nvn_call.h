// Calls an NVN entry point the way translated code does: the arguments in
// x0..x7 of the caller's Cpu (the rest 0), the answer in x0.
#pragma once

#include <stdint.h>

#include "cpu/cpu.h"

inline uint64_t nvn_call(Cpu& c, GuestFn f, auto... a)
{
    const uint64_t v[] = {(uint64_t)a..., 0};
    for (int i = 0; i < 8; i++)
        c.x[i] = i < (int)sizeof...(a) ? v[i] : 0;
    f(&c);
    return c.x[0];
}

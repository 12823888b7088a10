// Calls an NVN entry point the way translated code does: the arguments in
// x0..x7 of the caller's Cpu (the rest 0), the answer in x0.
#pragma once

#include <stdint.h>

#include <stddef.h>

#include "cpu/cpu.h"
#include "gfx/nvn/procs/nvn.h"

inline uint64_t nvn_call(Cpu& c, GuestFn f, auto... a)
{
    const uint64_t v[] = {(uint64_t)a..., 0};
    for (int i = 0; i < 8; i++)
        c.x[i] = i < (int)sizeof...(a) ? v[i] : 0;
    f(&c);
    return c.x[0];
}

// Makes pool a CPU-visible memory pool over size bytes at mem (builder pb):
// the answer of nvnMemoryPoolInitialize, 1 on success.
inline uint64_t nvn_test_pool(Cpu& c, void* pool, void* pb, void* mem, size_t size)
{
    nvn_call(c, nvnp_nvnMemoryPoolBuilderSetDefaults, pb);
    nvn_call(c, nvnp_nvnMemoryPoolBuilderSetStorage, pb, mem, size);
    nvn_call(c, nvnp_nvnMemoryPoolBuilderSetFlags, pb, 0x4);
    return nvn_call(c, nvnp_nvnMemoryPoolInitialize, pool, pb);
}

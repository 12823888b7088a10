// Small services every fs source shares: the calls into guest memory,
// result-code mapping and the fs trace. Buffers outside guest memory (the
// tests' plain host memory) are left alone by guest memory itself.
#include <stdio.h>

#include "core/base/host.h"
#include "core/memory/mem.h"
#include "sdk/fs/fs_internal.h"

void fs_io_begin(void* p, uint64_t n)
{
    mem_io_begin((uint64_t)p, n);
}
void fs_io_end(void* p, uint64_t n)
{
    mem_io_end((uint64_t)p, n);
}
void fs_io_read(const void* p, uint64_t n)
{
    mem_io_read((uint64_t)p, n);
}
void fs_thaw(void* p, uint64_t n)
{
    mem_thaw((uint64_t)p, n);
}
void fs_mark(const void* p, uint64_t n)
{
    if (p && n)
        mem_mark((uint64_t)p, n);
}

uint32_t fs_map_code(int plat)
{
    static const uint32_t codes[] = {FS_OK, FS_NOT_FOUND, FS_EXISTS, FS_NOT_EMPTY};
    return plat >= 0 && plat < 4 ? codes[plat] : FS_BAD_ARG;
}

void fs_trace(const char* what, const char* path)
{
    if (!(rt_trace & RT_TRACE_FS))
        return;
    static uint64_t t0;
    uint64_t now = plat_now_ns(), z = 0;
    __atomic_compare_exchange_n(&t0, &z, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    rt_log("fs %8.3f %s %s", (double)(now - __atomic_load_n(&t0, __ATOMIC_RELAXED)) / 1e9, what, path ? path : "(null)");
}

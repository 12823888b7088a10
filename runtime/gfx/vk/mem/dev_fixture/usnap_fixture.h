// What the uniform snapshot tests share: NVN entry points called the way
// translated code calls them (arguments in x0.., the answer in x0), memory
// pools made through them, and one command buffer recording op streams.
// Used on the test's thread; the back end is whichever the test chose.
#pragma once

#include <stdint.h>
#include <string.h>

#include "cpu/cpu.h"
#include "gfx/nvn/procs/nvn.h"

namespace usnap_fix {

inline uint64_t nvn(Cpu& c, GuestFn f, auto... a)
{
    const uint64_t v[] = {(uint64_t)a..., 0};
    for (int i = 0; i < 8; i++)
        c.x[i] = i < (int)sizeof...(a) ? v[i] : 0;
    f(&c);
    return c.x[0];
}

// NVN pool flags the tests use.
constexpr uint32_t CPU_UNCACHED_GPU_CACHED = 0x2 | 0x20;
constexpr uint32_t CPU_CACHED_GPU_CACHED = 0x4 | 0x20;

// An NVN memory pool object over size bytes at mem; 1 when initialized.
struct Pool {
    alignas(16) uint8_t obj[256] = {};
    alignas(16) uint8_t pb[64] = {};
    uint64_t make(Cpu& c, void* mem, uint64_t size, uint32_t flags)
    {
        nvn(c, nvnp_nvnMemoryPoolBuilderSetDefaults, pb);
        nvn(c, nvnp_nvnMemoryPoolBuilderSetStorage, pb, mem, size);
        nvn(c, nvnp_nvnMemoryPoolBuilderSetFlags, pb, flags);
        return nvn(c, nvnp_nvnMemoryPoolInitialize, obj, pb);
    }
    void fini(Cpu& c) { nvn(c, nvnp_nvnMemoryPoolFinalize, obj); }
};

// One command buffer; each recording's handle stays valid until the next
// recording of the same buffer reuses its memory or the buffer is finalized.
struct Rec {
    alignas(16) uint8_t cmd[160] = {};
    Cpu c{};
    void init() { nvn(c, nvnp_nvnCommandBufferInitialize, cmd); }
    void fini() { nvn(c, nvnp_nvnCommandBufferFinalize, cmd); }
    void begin() { nvn(c, nvnp_nvnCommandBufferBeginRecording, cmd); }
    uint64_t end() { return nvn(c, nvnp_nvnCommandBufferEndRecording, cmd); }
    void ubo(uint64_t addr, uint64_t size, int stage = 0, int index = 0)
    {
        nvn(c, nvnp_nvnCommandBufferBindUniformBuffer, cmd, stage, index, addr, size);
    }
    void ssbo(uint64_t addr, uint64_t size, int stage = 0, int index = 0)
    {
        nvn(c, nvnp_nvnCommandBufferBindStorageBuffer, cmd, stage, index, addr, size);
    }
    void vbuf(int index, uint64_t addr, uint64_t size)
    {
        nvn(c, nvnp_nvnCommandBufferBindVertexBuffer, cmd, index, addr, size);
    }
    void draws(int n)
    {
        for (int i = 0; i < n; i++)
            nvn(c, nvnp_nvnCommandBufferDrawArrays, cmd, 4, 0, 3);
    }
    void barrier() { nvn(c, nvnp_nvnCommandBufferBarrier, cmd, 0); }
};

}  // namespace usnap_fix

// The client-buffer rule: a buffer the game names is used at its guest
// address (guest memory is host memory at the same addresses) when the range
// lies inside guest memory. The parser checks each range against the guest
// memory map when an update names it; the render thread, reading the same
// ranges every period, checks only the bounds.
#include "audio/audio_internal.h"
#include "core/base/host.h"
#include "core/memory/mem.h"

namespace {

bool in_bounds(uint64_t address, uint64_t size)
{
    return !(address == 0 && size != 0) && address + size >= address && address + size <= MEM_TOP;
}

[[noreturn]] void refuse(uint64_t address, uint64_t size)
{
    rt_fatal("audio: client buffer %#llx+%#llx", (unsigned long long)address, (unsigned long long)size);
    __builtin_unreachable();
}

}  // namespace

void* audren_guest(uint64_t address, uint64_t size)
{
    if (!in_bounds(address, size))
        refuse(address, size);
    return (void*)(uintptr_t)address;
}

void* audren_client_range(uint64_t address, uint64_t size, int write)
{
    if (!in_bounds(address, size) || (size != 0 && !mem_guest_access(address, size, write)))
        refuse(address, size);
    return (void*)(uintptr_t)address;
}

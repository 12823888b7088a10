// The client-buffer rule: a buffer the game names is used at its guest
// address (guest memory is host memory at the same addresses) when the range
// lies inside guest memory.
#include "audio/audio_internal.h"
#include "core/base/host.h"
#include "core/memory/mem.h"

void* audren_guest(uint64_t address, uint64_t size)
{
    bool ok = !(address == 0 && size != 0) && address + size >= address && address + size <= MEM_TOP;
    if (!ok)
        rt_fatal("audio: client buffer %#llx+%#llx", (unsigned long long)address, (unsigned long long)size);
    return (void*)(uintptr_t)address;
}

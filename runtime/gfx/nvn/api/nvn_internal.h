// Private to the NVN layer's folders.
#pragma once

#include <stdint.h>

#include "cpu/cpu.h"
#include "cpu/ext_hooks.h"

// The device limit of a property for a game version number (fatal above 169).
int nvn_device_info(int version, uint32_t prop);

// Gives up the guest thread's virtual core for the scope (back-end calls may block).
struct NvnCoreAway {
    int away;
    NvnCoreAway() : away(kern_core_away ? kern_core_away() : 0) {}
    ~NvnCoreAway()
    {
        if (kern_core_back)
            kern_core_back(&away);
    }
};

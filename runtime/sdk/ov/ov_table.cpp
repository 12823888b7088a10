// The six observers: start-up functions of the game's own SDK code that run as
// they are, watched from the host. The entry observers bracket the game's
// start-up in the log; the two memory observers log each allocation while the
// "host" trace class is on.
#include <string.h>

#include "core/base/host.h"
#include "cpu/cpu.h"

namespace {

void obs_allocate_address_region(Cpu* c)
{
    u64 out = c->x[0], size = c->x[1];
    u32 r = (u32)rt_original(c);
    if (rt_trace & RT_TRACE_HOST) {
        u64 addr = 0;
        if (r == 0 && out)
            memcpy(&addr, (const void*)(uintptr_t)out, sizeof addr);
        rt_log("AllocateAddressRegion size %#llx result %#x address %#llx", (unsigned long long)size, r,
               (unsigned long long)addr);
    }
}

void obs_allocate_memory_pages(Cpu* c)
{
    u64 addr = c->x[0], size = c->x[1];
    u32 r = (u32)rt_original(c);
    if (rt_trace & RT_TRACE_HOST)
        rt_log("AllocateMemoryPages address %#llx size %#llx result %#x", (unsigned long long)addr,
               (unsigned long long)size, r);
}

void bracket(Cpu* c, const char* name)
{
    rt_log("ENTER %s", name);
    rt_original(c);
    rt_log("RETURN %s", name);
}

void obs_nnos_initialize(Cpu* c) { bracket(c, "nnosInitialize"); }
void obs_nninit_initialize_sdk_module(Cpu* c) { bracket(c, "nninitInitializeSdkModule"); }
void obs_nninit_startup(Cpu* c) { bracket(c, "nninitStartup"); }
void obs_nn_main(Cpu* c) { bracket(c, "nnMain"); }

}  // namespace

RT_OBSERVER(obs_region, "_ZN2nn2os21AllocateAddressRegionEPmm", obs_allocate_address_region);
RT_OBSERVER(obs_pages, "_ZN2nn2os19AllocateMemoryPagesEmm", obs_allocate_memory_pages);
RT_OBSERVER(obs_osinit, "nnosInitialize", obs_nnos_initialize);
RT_OBSERVER(obs_sdkmod, "nninitInitializeSdkModule", obs_nninit_initialize_sdk_module);
RT_OBSERVER(obs_startup, "nninitStartup", obs_nninit_startup);
RT_OBSERVER(obs_main, "nnMain", obs_nn_main);

// The least answer of the game's nvnBootstrapLoader import until the display
// services take it over: the boot test's first-call event, then the NVN
// layer's procedure address (0, no procedure, while that layer is absent).
#include <stdio.h>

#include <atomic>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "cpu/cpu.h"

// The NVN layer's procedure table; absent until that layer is linked in.
uint64_t nvn_proc_address(const char* name) __attribute__((weak));

namespace {

std::atomic<int> g_first{1};

void boot_nvn_bootstrap_loader(Cpu* c)
{
    const char* name = (const char*)(uintptr_t)c->x[0];
    if (rt_config()->boot && g_first.exchange(0)) {
        // The name is the game's own text: cut it for the log line.
        char shown[128] = "";
        if (name)
            snprintf(shown, sizeof shown, "%s", name);
        rt_boot_event("nvn", c, shown);
    }
    c->x[0] = nvn_proc_address ? nvn_proc_address(name) : 0;
}

} // namespace

void boot_nvn_override_add(void) { hostfn_add_override("nvnBootstrapLoader", boot_nvn_bootstrap_loader); }

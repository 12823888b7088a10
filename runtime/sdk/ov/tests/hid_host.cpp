// The stand-in host input state of the controller services' tests: what the
// players report and what they were asked to do. The input layer answers from
// it through its test seam, which the tests set (hid_test_util.h).
#include <string.h>

#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "hid_test_util.h"

namespace {

HidHostStandin g_host;
PlatMutex g_host_lock;

void host_defaults(void)
{
    memset(&g_host, 0, sizeof g_host);
    g_host.mask = 1;
    for (auto& s : g_host.shake_ns)
        s = -1;
}

struct HostInit {
    HostInit() { host_defaults(); }
} g_host_init;

}  // namespace

HidHostStandin* hid_host_standin(void) { return &g_host; }

void hid_host_standin_reset(void)
{
    plat_mutex_lock(&g_host_lock);
    host_defaults();
    plat_mutex_unlock(&g_host_lock);
}

// The power-profile hold: the "power" thread asks the power-profiles daemon
// for the performance profile while the game runs (QELT_POWER_PROFILE).
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "platform/platform.h"

namespace {

// Reads the setting about twice a second and brings the hold in line with it, so a change takes
// effect while the game runs. A refused hold ends the thread for good, and later changes of the
// setting then do nothing. power_hold_start only logs when the thread cannot be made.
void power_main(void*)
{
    int held = 0, changed = 0;
    for (;;) {
        int knob = rt_knob("POWER_PROFILE", "1");
        // With 2 the hold follows rt_ab(), with 3 its opposite; otherwise zero releases and
        // nonzero holds.
        int want = knob == 2 ? rt_ab() : knob == 3 ? !rt_ab() : knob;
        if (want && !held) {
            char why[256];
            if (!plat_power_hold("performance", "Qelt running", "Qelt", why, sizeof why)) {
                rt_log("power: the power profile left as it is: %s (QELT_POWER_PROFILE)", why);
                return;
            }
            held = 1;
            if (!changed++)
                rt_log("power: the \"performance\" power profile held while the game runs%s (%s; QELT_POWER_PROFILE)",
                       knob == 2 ? ", in the B blocks" : "", why);
        } else if (!want && held) {
            plat_power_release();
            held = 0;
            if (!changed++)
                rt_log("power: the power profile released (QELT_POWER_PROFILE)");
        }
        plat_sleep_ms(500);
    }
}

} // namespace

void power_hold_start(void)
{
    if (!plat_thread_spawn(power_main, nullptr, "power", 0))
        rt_log("power: no thread");
}

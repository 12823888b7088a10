// The back end's settings: the only file of the back end that reads them.
#include "gfx/vk/device/backend/vk_backend_knobs.h"

#include <stdlib.h>
#include <string.h>


#include "core/base/cfg.h"
#include "core/base/cfg_record.h"
#include "core/base/host.h"
#include "platform/platform.h"

namespace {

// Turns configuration text into the one VkBackendKnobs record that the rest of the back end
// consults. The first call of vk_backend_knobs triggers the read through knobs.get; the read fills
// a local struct, stores it whole and then logs it from the stored record. Two small parsers
// decide what unset, empty or malformed text means.
CfgRecord<VkBackendKnobs> knobs;

// A setting that is a plain number: its value, or def when unset, empty or not a number.
uint64_t setting_num(const char* name, uint64_t def)
{
    const char* s = cfg_get(name);
    if (!s || !*s)
        return def;
    char* end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    // The whole text has to parse: "250" gives 250, while "50ms" stops at the "m" and gives def.
    return end && end != s && *end == 0 ? (uint64_t)v : def;
}

// Set and not "0".
int setting_set(const char* name)
{
    const char* s = cfg_get(name);
    return s && *s && strcmp(s, "0") != 0;
}

const char* mode_name(int mode)
{
    // The position is the rt_knob mode number, so the order has to follow those modes.
    static const char* const names[] = {"0", "1", "ab", "ba"};
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

}  // namespace

void vk_backend_knobs_read(void)
{
    VkBackendKnobs k{};
    k.replay_async = cfg_bool("QELT_REPLAY_ASYNC") ? 1 : 0;
    k.hold_ms = setting_num("QELT_QUEUE_HOLD_MS", 50);
    k.reg_queued = setting_num("QELT_REG_QUEUED", 0) != 0;
    k.reg_late = setting_num("QELT_REG_LATE", 0) >= 1;
    k.replay_check = setting_set("QELT_REPLAY_CHECK");
    k.replay_delay_us = setting_num("QELT_REPLAY_DELAY_US", 0);
    k.mapv_drain = rt_knob("MAPV_DRAIN", "0");
    k.present_ready = rt_knob("PRESENT_READY", "1");
    k.fg_flip_thread = rt_knob("FG_FLIP_THREAD", "1");
    // Unlike setting_set, unset or empty text leaves this one on; the exact text "0" switches it
    // off.
    const char* vb = cfg_get("QELT_FG_VBLANK");
    k.fg_vblank = !(vb && strcmp(vb, "0") == 0);
    // Has to come before the log call, which prints the stored record and not k.
    knobs.set(k);
    vk_backend_knobs_log();
}

const VkBackendKnobs& vk_backend_knobs(void)
{
    return knobs.get(vk_backend_knobs_read);
}

void vk_backend_knobs_log(void)
{
    // Uses value() and not vk_backend_knobs(), because this runs inside the read that knobs.get
    // starts.
    const VkBackendKnobs& k = knobs.value();
    rt_log("vk: replay %s (QELT_REPLAY_ASYNC=%d)",
           k.replay_async ? "on its own thread, at most one frame behind the game" : "on the submitting thread",
           k.replay_async);
    rt_log("vk: back end settings: QELT_REPLAY_ASYNC=%d QELT_QUEUE_HOLD_MS=%llu QELT_REG_QUEUED=%d QELT_REG_LATE=%d "
           "QELT_REPLAY_CHECK=%d QELT_REPLAY_DELAY_US=%llu QELT_MAPV_DRAIN=%s QELT_PRESENT_READY=%s "
           "QELT_FG_FLIP_THREAD=%s QELT_FG_VBLANK=%d",
           k.replay_async, (unsigned long long)k.hold_ms, k.reg_queued, k.reg_late, k.replay_check,
           (unsigned long long)k.replay_delay_us, mode_name(k.mapv_drain), mode_name(k.present_ready),
           mode_name(k.fg_flip_thread), k.fg_vblank);
    if (k.replay_check)
        rt_log("vk: QELT_REPLAY_CHECK: every ReadTexels is read again after a full replay drain and compared");
    if (k.replay_delay_us)
        rt_log("vk: the replay waits %llu us before each submission (QELT_REPLAY_DELAY_US)",
               (unsigned long long)k.replay_delay_us);
}

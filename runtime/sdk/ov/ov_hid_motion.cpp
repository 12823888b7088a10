// Six-axis sensors and touch (nn::hid): sensor handles for the controllers of
// ov_hid.cpp, starting and stopping a player's motion source, sensor states
// from the host's motion fusion (or a controller lying at rest), and the touch
// screen from the host's touch input. The mouse-like devices are absent.
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "cpu/cpu.h"
#include "sdk/ov/ov.h"
#include "sdk/ov/ov_hid_internal.h"

namespace {

// One flag per player slot, raised by start and cleared by stop. six_fill asks motion_read for
// samples only while the flag is set, so a stopped sensor reads at rest although its handle still
// resolves.
std::atomic<int> g_six_running[8];
// Log latches: exchange(1) returns the old value, so only the first caller gets 0 and writes the
// line, even when several threads arrive together.
std::atomic<int> g_log_handles{0}, g_log_bad{0}, g_log_rest{0}, g_log_live{0};
std::atomic<int> g_log_started[8];

// The guest address is used directly as a host address. memcpy lets it be unaligned; the caller
// checks for null.
u32 rd32(u64 addr)
{
    u32 v;
    memcpy(&v, (const void*)(uintptr_t)addr, sizeof v);
    return v;
}

// A controller lying flat: 1 g along one axis and an identity matrix in dir (elements 0, 4 and 8
// are the diagonal). sampling and delta_ns stay 0, which is how motion_shake recognises entries it
// has to number itself.
MotionState at_rest(void)
{
    MotionState s = {};
    s.acc[2] = -1.0f;
    s.dir[0] = s.dir[4] = s.dir[8] = 1.0f;
    return s;
}

// The player slot of a six-axis handle, or -1 (logged once).
int six_axis_player(u64 handle, const char* fn)
{
    if (!handle)
        rt_fatal("nn::hid::detail::%s: null handle", fn);
    u32 h = rd32(handle);
    // A handle packs the type in bits 0-7, the controller id in bits 8-15 and the sensor index in
    // bits 16-23. 0x20103 is type 3, id 1, index 2.
    u32 type = h & 0xFF, id = (h >> 8) & 0xFF, index = (h >> 16) & 0xFF;
    int p = -1;
    // Handles with index 0 or 1, which six_axis_choice also gives out (0x5, 0x6, 0x10007), never
    // resolve to a player and so read at rest.
    if (index == 2) {
        // id_player has to run under the module lock.
        hid_lock_shared();
        int style = 0;
        int slot = id_player(id, &style);
        hid_unlock_shared();
        // The type must fit the style the controller has now: 4 for handheld, 3 otherwise. A
        // handle taken in one style stops resolving once the controller changes to the other.
        if (slot >= 0 && slot < 8 && type == (style == 2 ? 4u : 3u))
            p = slot;
    }
    if (p < 0 && !g_log_bad.exchange(1))
        rt_log("hid: six-axis call for handle %#x, not a connected controller's sensor: reads at rest", h);
    return p;
}

// Fills max states for the handle; returns how many were written.
int six_fill(u64 states, int max, u64 handle, const char* fn)
{
    // This comes before the null checks, so a call asking for no states returns 0 even with null
    // pointers.
    if (max < 1)
        return 0;
    if (!states)
        rt_fatal("nn::hid::detail::%s: null output", fn);
    int p = six_axis_player(handle, fn);
    MotionState* s = (MotionState*)(uintptr_t)states;
    uint64_t now = hid_clock();
    int got = 0;
    // The test of p comes first because -1 must not index the array.
    int running = p >= 0 && g_six_running[p].load();
    if (running && input_motion_enabled())
        got = motion_read(motion_player(p), s, max, now);
    // With max 16 and got 5, entries 5 to 15 become copies of s[4]. motion_read writes the newest
    // sample first, so that is the oldest one it gave.
    if (got > 0) {
        // The entries motion had no samples for repeat the last one it gave.
        for (int i = got; i < max; i++)
            s[i] = s[got - 1];
        if (!g_log_live.exchange(1))
            rt_log("hid: first six-axis read with live motion (%u samples)", (unsigned)got);
    } else {
        MotionState rest = at_rest();
        for (int i = 0; i < max; i++)
            s[i] = rest;
        if (running && !g_log_rest.exchange(1))
            rt_log("hid: six-axis read with no motion samples: at rest (%u states)", (unsigned)max);
    }
    // A shake is added on top of whatever was filled in, live or at rest, and needs a resolved
    // player but not a started sensor. A negative time means no shake is going on.
    if (p >= 0) {
        int64_t held = input_shake_ns(p);
        if (held >= 0)
            motion_shake(s, max, held, now);
    }
    // The count is max even when motion had fewer samples or none, since the rest was padded
    // above.
    return max;
}

// Six-axis handles by the first matching style bit: {base, count}.
void six_axis_choice(u32 styles, u32* base, int* count)
{
    // Rows are tried from the top and the first set bit wins. Styles 0x6 has bits 1 and 2 set and
    // gives base 0x20004 with one handle, not the pair of bit 2.
    static const struct {
        int bit;
        u32 base;
        int count;
    } rows[] = {{0, 0x20003, 1}, {1, 0x20004, 1}, {2, 0x5, 2}, {3, 0x6, 1}, {4, 0x10007, 1}, {5, 0x20003, 1}};
    for (const auto& r : rows) {
        if ((styles >> r.bit) & 1) {
            *base = r.base;
            *count = r.count;
            return;
        }
    }
    *base = 0;
    *count = 0;
    // Any of these bits means no handles, even when bit 8 or 6 is set as well, so this test must
    // stay ahead of the next two.
    if (styles & ((1u << 7) | (1u << 9) | (1u << 10) | (1u << 11)))
        return;
    // Bit 8 gets the same handle as bit 1. Bit 6 gets that of bit 0, but only with bits 29 and 30
    // clear: 0x40 yields one handle, 0x20000040 none.
    if ((styles >> 8) & 1) {
        *base = 0x20004;
        *count = 1;
    } else if ((styles & ((1u << 6) | (1u << 29) | (1u << 30))) == (1u << 6)) {
        *base = 0x20003;
        *count = 1;
    }
}

void get_six_axis_sensor_handles(Cpu* c)
{
    u64 out = c->x[0];
    int max = (int32_t)c->x[1];
    if (!c->x[2])
        rt_fatal("nn::hid::%s: null controller id", "GetSixAxisSensorHandles");
    u32 id = rd32(c->x[2]);
    u32 styles = (u32)c->x[3];
    // Valid ids are 0 to 7, 16 and 32. Each fits the handle's id byte, so id << 8 cannot spill
    // into the index bits.
    if (id >= 8 && id != 16 && id != 32)
        rt_fatal("nn::hid::%s: invalid controller id %#x", "GetSixAxisSensorHandles", id);
    if (!out || max < 1)
        rt_fatal("nn::hid::GetSixAxisSensorHandles: invalid arguments (count %d)", max);
    u32 base;
    int n;
    six_axis_choice(styles, &base, &n);
    if (n > max)
        n = max;
    u32 first = 0;
    for (int i = 0; i < n; i++) {
        // For styles 0x4 and id 1 the base is 0x5, so the two handles are 0x105 and 0x10105.
        u32 h = (base | (id << 8)) + ((u32)i << 16);
        memcpy((void*)(uintptr_t)(out + 4 * (u64)i), &h, 4);
        if (!i)
            first = h;
    }
    if (!g_log_handles.exchange(1))
        rt_log("hid: the game asked for its six-axis sensor (first handle %#x)", first);
    c->x[0] = (u64)n;
}

void start_six_axis_sensor(Cpu* c)
{
    int p = six_axis_player(c->x[0], "StartSixAxisSensor");
    if (p >= 0) {
        if (!g_log_started[p].exchange(1))
            rt_log("hid: the game started a six-axis sensor (handle %#x)", rd32(c->x[0]));
        // The flag goes up last, so on a first start six_fill does not ask for samples before the
        // restart and the start of the source were called.
        motion_restart(motion_player(p));
        input_motion_start();
        g_six_running[p].exchange(1);
    }
    c->x[0] = 0;
}

// Clears the player's flag and leaves the shared motion source running, as other players may be
// using it.
void stop_six_axis_sensor(Cpu* c)
{
    int p = six_axis_player(c->x[0], "StopSixAxisSensor");
    if (p >= 0)
        g_six_running[p].exchange(0);
    c->x[0] = 0;
}

void get_six_axis_sensor_states(Cpu* c)
{
    u64 count = c->x[0];
    if (!count)
        rt_fatal("nn::hid::detail::GetSixAxisSensorStates: null count");
    // A requested count below 1 comes back as 0 and is still written to the game's counter.
    int32_t n = six_fill(c->x[1], (int32_t)c->x[2], c->x[3], "GetSixAxisSensorStates");
    memcpy((void*)(uintptr_t)count, &n, sizeof n);
    c->x[0] = 0;
}

void get_six_axis_sensor_state(Cpu* c)
{
    six_fill(c->x[0], 1, c->x[1], "GetSixAxisSensorState");
    c->x[0] = 0;
}

// ---- touch -----------------------------------------------------------------------------------

void initialize_touch_screen(Cpu*) {}

void get_touch_screen_states(Cpu* c)
{
    u64 out = c->x[0];
    // Returns before any host call, so such a request neither lifts touches nor advances the
    // sampling number.
    if (!out || (int32_t)c->x[1] < 1) {
        c->x[0] = 0;
        return;
    }
    // With touch mode 0 the touches are lifted before the fill, so that the state handed out comes
    // after the lift.
    if (input_touch_mode() == 0)
        input_touch_lift_all();
    input_touch_fill((uint8_t*)(uintptr_t)out, hid_clock());
    // One state is written and reported, however many the game asked for.
    c->x[0] = 1;
}

// ---- mouse-like devices ------------------------------------------------------------------------

void get_jcms_handle(Cpu* c)
{
    // A null pointer counts as 0. Id 1 with type 2 gives 0x102.
    u64 id = c->x[0] ? rd32(c->x[0]) : 0;
    u64 type = c->x[1] ? *(const uint8_t*)(uintptr_t)c->x[1] : 0;
    c->x[0] = (id << 8) | type;
}

}  // namespace

// Clears the log latches too, so the next test gets its first-time lines again.
void hid_six_axis_reset(void)
{
    for (auto& r : g_six_running)
        r.store(0);
    for (auto& f : g_log_started)
        f.store(0);
    for (auto* f : {&g_log_handles, &g_log_bad, &g_log_rest, &g_log_live})
        f->store(0);
}

// The mangled name spells out the parameters, and their order is the register order the handler
// reads: handle array, count, reference to the id, style bits.
RT_OVERRIDE(ov_hid_six_handles,
            "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
            "12NpadStyleTagEEE",
            get_six_axis_sensor_handles);
RT_OVERRIDE(ov_hid_six_start, "_ZN2nn3hid6detail18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE",
            start_six_axis_sensor);
RT_OVERRIDE(ov_hid_six_stop, "_ZN2nn3hid6detail17StopSixAxisSensorERKNS0_19SixAxisSensorHandleE",
            stop_six_axis_sensor);
RT_OVERRIDE(ov_hid_six_states,
            "_ZN2nn3hid6detail22GetSixAxisSensorStatesEPiPNS0_18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE",
            get_six_axis_sensor_states);
RT_OVERRIDE(ov_hid_six_state,
            "_ZN2nn3hid6detail21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE",
            get_six_axis_sensor_state);
RT_OVERRIDE(ov_hid_touch_init, "_ZN2nn3hid21InitializeTouchScreenEv", initialize_touch_screen);
// As a template function its mangled name also carries the return type, int, which is the count
// left in x0.
RT_OVERRIDE(ov_hid_touch_states, "_ZN2nn3hid20GetTouchScreenStatesILm16EEEiPNS0_16TouchScreenStateIXT_EEEi",
            get_touch_screen_states);
RT_OVERRIDE(ov_hid_jcms_handle, "_ZN2nn3hid13GetJcmsHandleERKjRKNS0_8JcmsTypeE", get_jcms_handle);

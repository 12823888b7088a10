// The controller section of "--probe-services": player 1 on the configured
// play mode, two virtual gamepads, the controller-support applet, vibration
// and six-axis handles and values, and the input layer's axis conversion and
// motion fusion.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "input/input.h"
#include "platform/platform.h"
#include "probes/ov_probe.h"
#include "sdk/ov/ov.h"

namespace {

// probe_input fills these from ov_handheld() before it runs any check: 0x20, 0, 2 and 4 in
// handheld mode, otherwise 0, 0x20, 1 and 3. The helpers below read them without a test of their
// own, so none of them gives a meaningful result before that.
uint32_t P1, P1x, S1, T;   // player 1's id, the other id, its style set, the handle type

// The service calls take each argument as a 64-bit integer, so a pointer goes in as its plain
// address.
uint64_t U(const void* p) { return (uint64_t)(uintptr_t)p; }

// The storage is only cast and no constructor runs, so T_ has to be a plain type, as it is in each
// use below.
template <class T_>
T_* galloc(size_t n = 1)
{
    return (T_*)ovp_alloc(sizeof(T_) * n);
}

// The hid calls here take ids and handles by address, not by value. Each use gets a cell of its
// own, so two ids in one argument list cannot overwrite each other.
uint32_t* id_cell(uint32_t id)
{
    uint32_t* c = galloc<uint32_t>();
    *c = id;
    return c;
}

// The answer is a bit set cut to 32 bits; 0 means that no controller sits at that id.
uint32_t style(uint32_t id) { return (uint32_t)ovp_call("hid.GetNpadStyleSet", {U(id_cell(id))}); }

// One state as raw bytes: the button word is the eight bytes at offset 8, and bit 0 of the word at
// offset 32 says connected. memcpy reads both, so the byte array needs no alignment for the wider
// types.
struct NpadState {
    uint8_t b[40];
    uint64_t buttons() const
    {
        uint64_t v;
        memcpy(&v, b + 8, 8);
        return v;
    }
    bool connected() const
    {
        uint32_t v;
        memcpy(&v, b + 32, 4);
        return v & 1;
    }
};

struct Vib {
    float v[4];
};

// The comparison is exact on purpose: a sensor at rest has to give constants, not small noise.
// Gravity is -1 on z, in units of g, and the direction must match the identity matrix byte for
// byte, so even a -0 in it would fail.
bool at_rest(const MotionState& s)
{
    static const float kId[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return s.attributes == 0 && s.sampling == 0 && s.acc[0] == 0 && s.acc[1] == 0 && s.acc[2] == -1 &&
           s.gyro[0] == 0 && s.gyro[1] == 0 && s.gyro[2] == 0 && memcmp(s.dir, kId, sizeof kId) == 0;
}

// Declares the supported ids and styles first, since the later style and state reads depend on
// them, then expects player 1 to show up under exactly one id and one state kind.
void player_one()
{
    ovp_call("hid.InitializeNpad");
    // Both ids that player 1 can have are listed, plus id 1, which probe_two_players needs for the
    // second gamepad.
    uint32_t* ids = galloc<uint32_t>(3);
    ids[0] = 0;
    ids[1] = 0x20;
    ids[2] = 1;
    ovp_call("hid.SetSupportedNpadIdType", {U(ids), 3});
    // 3 is 1 | 2, the two values S1 can take, so the same call serves both play modes.
    ovp_call("hid.SetSupportedNpadStyleSet", {3});
    uint32_t s1 = style(P1), s1x = style(P1x);
    ovp_check(s1 == S1 && s1x == 0, "style sets");

    static const char* const kinds[5] = {"hid.GetNpadStates.FullKey", "hid.GetNpadStates.Handheld",
                                         "hid.GetNpadStates.JoyDual", "hid.GetNpadStates.JoyLeft",
                                         "hid.GetNpadStates.JoyRight"};
    const char* want = ov_handheld() ? kinds[1] : kinds[0];
    int all_one = 1, connected = 0, buttons = 0;
    for (const char* k : kinds) {
        NpadState* st = galloc<NpadState>();
        // A buffer that a call leaves untouched would read as connected (0x55 has its lowest bit
        // set) with buttons down, so a missing write fails the checks below.
        memset(st, 0x55, sizeof *st);
        uint64_t r = ovp_call(k, {U(st), 1, U(id_cell(P1))});
        // Each kind has to return one state, also the four that player 1 is not using; those must
        // come back as not connected.
        all_one &= r == 1;
        if (st->connected()) {
            connected++;
            ovp_check(strcmp(k, want) == 0, "%s reports a connected controller", k);
        }
        buttons |= st->buttons() != 0;
    }
    // The count catches a controller reported under two kinds or under none, which the name check
    // inside the loop cannot see by itself.
    ovp_check(all_one && connected == 1 && !buttons, "controller states: %d connected", connected);
    NpadState* st = galloc<NpadState>();
    ovp_check(ovp_call("hid.GetNpadStates.FullKey", {U(st), 0, U(id_cell(P1))}) == 0, "zero states requested");
    ovp_call("hid.SetNpadJoyHoldType", {1});
}

// One run of the applet for lo..hi players: its answer, and the players byte
// and selected id of its result.
uint32_t applet(int lo, int hi, int* players, uint32_t* selected)
{
    // The argument carries the minimum and maximum player count in its first two bytes. In the
    // result, byte 0 is the number of players and bytes 4 to 7 are the selected id.
    uint8_t* arg = galloc<uint8_t>(64);
    uint8_t* res = galloc<uint8_t>(16);
    arg[0] = (uint8_t)lo;
    arg[1] = (uint8_t)hi;
    // 0x55 is 85 players, which no caller expects, so an applet that writes no result does not
    // pass as one that answered 0.
    res[0] = 0x55;
    uint32_t zero = 0;
    memcpy(res + 4, &zero, 4);
    uint32_t r = (uint32_t)ovp_call("hid.ShowControllerSupport", {U(res), U(arg)});
    *players = (int8_t)res[0];
    memcpy(selected, res + 4, 4);
    ovp_check(r == 0, "controller support applet %d-%d", lo, hi);
    return r;
}

// Needs the two virtual gamepads that probe_input asks for and the ids that player_one declares.
// The applet runs change who is connected, so their order matters.
void probe_two_players()
{
    // One bit per player: 3 is bits 0 and 1, the two gamepads.
    uint32_t mask = input_player_mask();
    ovp_check(mask == 3, "two virtual gamepads: player mask %#x", mask);
    // In handheld mode id 1 is still empty at this point and only the applet below fills it; in
    // the other mode the second gamepad already has the full-key style there.
    ovp_check(style(1) == (ov_handheld() ? 0u : 1u), "player 2 before the applet: style set");
    int n;
    uint32_t sel;
    // Asking for at least three players with two gamepads must still return success, which
    // applet() checks; the shortfall shows only as a player count of 0.
    applet(3, 4, &n, &sel);
    ovp_check(n == 0, "the applet for 3-4 players with 2 controllers answered players");
    applet(2, 4, &n, &sel);
    ovp_check(n == 2 && sel == 0, "the applet for 2-4 players: selected %#x", sel);
    NpadState* st = galloc<NpadState>();
    // Zeroed, unlike the 0x55 fill in player_one, because here the connected bit is expected to be
    // set and has to come from the call.
    memset(st, 0, sizeof *st);
    uint32_t s2 = style(1);
    uint64_t r = ovp_call("hid.GetNpadStates.FullKey", {U(st), 1, U(id_cell(1))});
    ovp_check(s2 == 1 && r == 1, "player 2 after the applet");
    ovp_check(st->connected(), "player 2 is not connected after the applet");
    // In handheld mode this must bring the selection from id 0 back to 0x20. probe_feedback then
    // goes on using P1.
    applet(1, 1, &n, &sel);
    ovp_check(n == 1 && sel == P1, "the one-player applet: selected %#x", sel);
}

// Sets an environment setting for a while; restores (or removes) it after.
struct EnvHold {
    // Only the pointer is kept, so the name must outlive the object; the string literals used
    // below do.
    const char* name;
    std::string was;
    bool had;
    EnvHold(const char* n, const char* v) : name(n)
    {
        const char* old = plat_env(n);
        // Keeps an unset variable apart from one set to an empty string, which the text alone
        // could not do. The old value is copied before the change, as the pointer may not survive
        // it.
        had = old != nullptr;
        if (had)
            was = old;
        plat_setenv(n, v);
    }
    ~EnvHold() { plat_setenv(name, had ? was.c_str() : nullptr); }
};

// Checks the pure calculations without any hid call. The measured angle is returned for the
// summary line of probe_feedback.
double fusion_checks()
{
    // SDL -> console axes.
    double acc[3], gyro[3];
    // Flat on a table: SDL's y of 9.80665 m/s2 becomes -1 g on the console's z, while a turn about
    // y keeps its sign and lands on z.
    const float a_flat[3] = {0, 9.80665f, 0}, g_flat[3] = {0, 1, 0};
    input_motion_axes(a_flat, g_flat, acc, gyro);
    bool flat = fabs(acc[0]) <= 1e-6 && fabs(acc[1]) <= 1e-6 && fabs(acc[2] + 1) <= 1e-6 && gyro[0] == 0 &&
                gyro[1] == 0 && gyro[2] == 1;
    // Upright: acceleration along SDL's -z becomes -1 on y, but a positive turn about z becomes
    // negative on y. Acceleration and rotation therefore take opposite signs on the same axis.
    const float a_up[3] = {0, 0, -9.80665f}, g_up[3] = {0, 0, 1};
    input_motion_axes(a_up, g_up, acc, gyro);
    bool up = fabs(acc[1] + 1) <= 1e-6 && gyro[1] == -1;
    ovp_check(flat && up, "SDL -> Switch axes (flat %d, upright %d)", flat ? 1 : 0, up ? 1 : 0);

    // A quarter turn about z in one second.
    MotionFusion* m = motion_new();
    // The rate is in radians per second: pi/2 held for one second is a quarter turn.
    const double down[3] = {0, 0, -1}, still[3] = {0, 0, 0}, yaw[3] = {0, 0, M_PI / 2};
    // The first sample carries no rotation and sets the starting time, so that the next 250
    // samples, 4 ms apart, cover exactly one second.
    motion_feed(m, down, still, 1000000000ull);
    for (uint64_t t = 1004000000ull; t <= 2000000000ull; t += 4000000ull)
        motion_feed(m, down, yaw, t);
    MotionState s[16];
    memset(s, 0, sizeof s);
    int n = motion_read(m, s, 16, 2001000000ull);
    const MotionState& f = s[0];
    // Row by row, the controller's axes in the world: x (0, 1, 0), y (-1, 0, 0), z (0, 0, 1).
    const float want_dir[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1};
    bool dir = true;
    for (int i = 0; i < 9; i++)
        dir = dir && fabsf(f.dir[i] - want_dir[i]) <= 0.01f;
    // States come newest first: 1 + 250 samples give number 251, and the sixteenth state is 251 -
    // 15 = 236. Angle and rate are in revolutions, so pi/2 radians reads as 0.25. The angle has a
    // wider tolerance because it is integrated, while the rate is only converted.
    bool ok = n == 16 && f.sampling == 251 && s[15].sampling == 236 && f.attributes == 1 &&
              fabsf(f.angle[2] - 0.25f) <= 0.002f && fabsf(f.gyro[2] - 0.25f) <= 1e-6f && dir;
    ovp_check(ok, "fusion quarter turn: %d states, sampling %lld, angle %.4f rev, x axis (%.3f %.3f %.3f)", n,
              (long long)f.sampling, f.angle[2], f.dir[0], f.dir[1], f.dir[2]);
    MotionState late[1];
    // The read above came 1 ms after the last sample and gave 16 states; one 300 ms after it must
    // give none, so old motion is not reported as current.
    ovp_check(motion_read(m, late, 1, 2300000000ull) == 0, "fusion states 300 ms after the last sample");
    return f.angle[2];
}

// Takes the handles first, because the later steps use vh and six, then tests vibration, the
// stopped sensor and the fusion.
void probe_feedback()
{
    uint32_t* vh = galloc<uint32_t>(2);
    uint64_t r = ovp_call("hid.GetVibrationDeviceHandles", {U(vh), 2, U(id_cell(P1)), S1});
    // A handle holds the type in its low byte, the id in the next one, and the device position
    // from bit 16. On a full-key controller the pair is 0x3 and 0x10003 and the six-axis handle
    // 0x20003; in handheld mode they are 0x2004, 0x12004 and 0x22004.
    uint32_t h0 = (P1 << 8) | T;
    ovp_check(r == 2 && vh[0] == h0 && vh[1] == (h0 | 0x10000), "vibration handles %#x %#x", vh[0], vh[1]);
    uint32_t* six = galloc<uint32_t>(1);
    r = ovp_call("hid.GetSixAxisSensorHandles", {U(six), 2, U(id_cell(P1)), S1});
    ovp_check(r == 1 && *six == (h0 | 0x20000), "six-axis handle %#x", *six);
    uint32_t* jc = galloc<uint32_t>(2);
    // Style 4 is outside the set of 3 that player_one declared, yet handles must still come out:
    // they follow from id and style, not from a connected controller.
    r = ovp_call("hid.GetVibrationDeviceHandles", {U(jc), 2, U(id_cell(0)), 4});
    ovp_check(r == 2 && jc[0] == 0x5 && jc[1] == 0x10005,
              "Joy-Con pair vibration handles %#x %#x (SDK: 0x5 0x10005)", jc[0], jc[1]);
    {
        // The block ends the two overrides, so the settings are back before the vibration calls
        // below.
        EnvHold rumble("QELT_RUMBLE", "0"), motion("QELT_MOTION", "0");
        uint32_t* off = galloc<uint32_t>(2);
        // A marker that must survive: with rumble off the call returns 0 and may not write to the
        // array.
        off[0] = 0xdead;
        r = ovp_call("hid.GetVibrationDeviceHandles", {U(off), 2, U(id_cell(P1)), S1});
        ovp_check(r == 0 && off[0] == 0xdead, "QELT_RUMBLE=0 still reports vibration handles");
        uint32_t* six2 = galloc<uint32_t>(1);
        r = ovp_call("hid.GetSixAxisSensorHandles", {U(six2), 2, U(id_cell(P1)), S1});
        ovp_check(r == 1 && *six2 == *six, "QELT_MOTION=0 drops the six-axis handle %#x", *six2);
    }
    uint32_t* hc0 = id_cell(vh[0]);
    uint32_t* hc1 = id_cell(vh[1]);
    uint32_t i0 = (uint32_t)ovp_call("hid.InitializeVibrationDevice", {U(hc0)});
    uint32_t i1 = (uint32_t)ovp_call("hid.InitializeVibrationDevice", {U(hc1)});
    ovp_check(i0 == 0 && i1 == 0, "InitializeVibrationDevice");

    // The two values differ, so one that reaches the wrong device shows up in the comparison.
    Vib* v = galloc<Vib>(2);
    v[0] = {{0, 100, 0, 400}};
    v[1] = {{0, 150, 0, 300}};
    Vib* got = galloc<Vib>();
    uint32_t s0 = (uint32_t)ovp_call("hid.SendVibrationValue", {U(hc0), U(&v[0])});
    uint32_t a0 = (uint32_t)ovp_call("hid.GetActualVibrationValue", {U(got), U(hc0)});
    ovp_check(s0 == 0 && a0 == 0 && memcmp(got, &v[0], sizeof(Vib)) == 0, "the actual value is not the one sent");
    // Handles and values are paired by index. Reading the second device proves the batch, as
    // nothing was sent to it on its own before.
    uint32_t sn = (uint32_t)ovp_call("hid.SendVibrationValues", {U(vh), U(v), 2});
    uint32_t a1 = (uint32_t)ovp_call("hid.GetActualVibrationValue", {U(got), U(hc1)});
    ovp_check(sn == 0 && a1 == 0 && memcmp(got, &v[1], sizeof(Vib)) == 0, "a batch does not reach the right device");
    uint32_t* info = galloc<uint32_t>(2);
    info[0] = info[1] = 9;
    r = ovp_call("hid.GetVibrationDeviceInfo", {U(info), U(hc1)});
    ovp_check((uint32_t)r == 0 && info[0] == 1 && info[1] == 2, "right device info %u/%u", info[0], info[1]);
    uint8_t* flag = galloc<uint8_t>(2);
    uint32_t m0 = (uint32_t)ovp_call("hid.IsVibrationDeviceMounted", {U(flag), U(hc0)});
    // 0x5 is the Joy-Con pair at id 0, which is not mounted here; the call must succeed and say 0,
    // not fail.
    uint32_t m1 = (uint32_t)ovp_call("hid.IsVibrationDeviceMounted", {U(flag + 1), U(id_cell(0x5))});
    ovp_check(m0 == 0 && flag[0] == 1 && m1 == 0 && flag[1] == 0, "mounted devices");
    uint8_t* permitted = galloc<uint8_t>();
    uint32_t p0 = (uint32_t)ovp_call("hid.PermitVibration", {1});
    uint32_t p1 = (uint32_t)ovp_call("hid.IsVibrationPermitted", {U(permitted)});
    ovp_check(p0 == 0 && p1 == 0 && *permitted == 1, "vibration permitted");

    // Sixteen states are asked for; the seventeenth is a guard whose 0xA5 bytes show a write past
    // the end.
    MotionState* block = (MotionState*)ovp_alloc(17 * sizeof(MotionState));
    memset(block, 0xA5, 17 * sizeof(MotionState));
    uint32_t* sc = id_cell(*six);
    // Started and stopped again, so that the reads below meet a stopped sensor. It still has to
    // deliver all 16 states, each at rest.
    ovp_call("hid.StartSixAxisSensor", {U(sc)});
    ovp_call("hid.StopSixAxisSensor", {U(sc)});
    int32_t* count = galloc<int32_t>();
    *count = -1;
    r = ovp_call("hid.GetSixAxisSensorStates", {U(count), U(block), 16, U(sc)});
    ovp_check((uint32_t)r == 0 && *count == 16, "six-axis count %d", *count);
    int rest = 1, guard = 1;
    for (int i = 0; i < 16; i++)
        rest &= at_rest(block[i]);
    const uint8_t* g17 = (const uint8_t*)&block[16];
    for (size_t i = 0; i < sizeof(MotionState); i++)
        guard &= g17[i] == 0xA5;
    ovp_check(rest && guard, "stopped sensor: 16 states at rest %d, guard kept %d", rest, guard);
    // The first state is already at rest from the read above, so without a new fill a call that
    // writes nothing would pass.
    memset(block, 0xA5, sizeof(MotionState));
    r = ovp_call("hid.GetSixAxisSensorState", {U(block), U(id_cell(0x5))});
    ovp_check((uint32_t)r == 0 && at_rest(block[0]), "a foreign handle reads at rest");

    double turn = fusion_checks();
    printf("hid feedback: vibration handles %#x %#x, six-axis %#x, at rest when stopped; fusion quarter turn %.4f rev\n",
           vh[0], vh[1], *six, turn);
}

}  // namespace

// Sets the play mode's values, runs the sections in dependent order and ends with the steps that
// change player 1's controller.
void probe_input(void)
{
    // Set ahead of the first hid call, as the player mask and the applet answers checked later
    // count on two gamepads.
    plat_setenv("QELT_VIRTUAL_PADS", "2");
    const bool handheld = ov_handheld() != 0;
    P1 = handheld ? 0x20 : 0;
    P1x = handheld ? 0 : 0x20;
    S1 = handheld ? 2 : 1;
    T = handheld ? 4 : 3;
    player_one();
    probe_two_players();
    probe_feedback();

    // The second swap undoes the first, so the style set must come out as it was.
    ovp_call("hid.SwapNpadAssignment", {U(id_cell(0)), U(id_cell(1))});
    ovp_call("hid.SwapNpadAssignment", {U(id_cell(0)), U(id_cell(1))});
    ovp_check(style(P1) == S1, "a swap there and back changes player 1's style set");
    // Comes last because the sections above need player 1 connected.
    ovp_call("hid.DisconnectNpad", {U(id_cell(P1))});
    ovp_check(style(P1) == 0, "a disconnected controller keeps its style set");
    printf("hid: player 1 on a %s controller (id %#x), no buttons; player 2 on a virtual gamepad after the applet\n",
           handheld ? "handheld" : "full-key", P1);
}

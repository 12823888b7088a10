// The controller services' test fixture: fresh controller and host input
// state, a clock the test moves by hand, and the rows called by name.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "guest_call.h"
#include "platform/platform.h"
#include "sdk/ov/ov_hid_internal.h"
#include "ui/menu/menu.h"

// The stand-in host input state of these tests (hid_host.cpp): what the
// players report and what they were asked to do; the input layer answers
// from it through its test seam.
struct HidHostStandin {
    uint32_t mask;            // player slots with a controller (bit 0 always counts)
    uint32_t rumbles;         // bit i: player i's controller has motors
    struct {
        uint16_t low, high;
        uint32_t ms;
        int count;            // rumbles queued
    } rumble[8];
    uint64_t buttons[8];
    int32_t sticks[8][4];     // lx, ly, rx, ry
    int shake_held[8];
    int64_t shake_ns[8];
    int blocked;              // input_block state
    int blocks;               // input_block(1) calls
};
HidHostStandin* hid_host_standin(void);
// Back to no pads.
void hid_host_standin_reset(void);

namespace hidt {

inline uint64_t g_now;
inline uint64_t test_clock(void) { return g_now; }
constexpr uint64_t kMs = 1000000ull;

constexpr const char* kInitializeNpad = "_ZN2nn3hid14InitializeNpadEv";
constexpr const char* kSetSupportedIds = "_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm";
constexpr const char* kSetStyles = "_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE";
constexpr const char* kStyleSet = "_ZN2nn3hid15GetNpadStyleSetERKj";
constexpr const char* kStateFullKey = "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj";
constexpr const char* kStateHandheld = "_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj";
constexpr const char* kStatesFullKey = "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadFullKeyStateEiRKj";
constexpr const char* kStatesJoyDual = "_ZN2nn3hid13GetNpadStatesEPNS0_16NpadJoyDualStateEiRKj";
constexpr const char* kHoldType = "_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE";
constexpr const char* kDisconnect = "_ZN2nn3hid14DisconnectNpadERKj";
constexpr const char* kSwap = "_ZN2nn3hid18SwapNpadAssignmentERKjS2_";
constexpr const char* kApplet =
    "_ZN2nn3hid21ShowControllerSupportEPNS0_27ControllerSupportResultInfoERKNS0_20ControllerSupportArgE";
constexpr const char* kVibHandles =
    "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
    "12NpadStyleTagEEE";
constexpr const char* kVibInit = "_ZN2nn3hid6detail25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE";
constexpr const char* kVibSend =
    "_ZN2nn3hid6detail18SendVibrationValueERKNS0_21VibrationDeviceHandleERKNS0_14VibrationValueE";
constexpr const char* kVibSendN =
    "_ZN2nn3hid6detail19SendVibrationValuesEPKNS0_21VibrationDeviceHandleEPKNS0_14VibrationValueEi";
constexpr const char* kVibActual =
    "_ZN2nn3hid6detail23GetActualVibrationValueEPNS0_14VibrationValueERKNS0_21VibrationDeviceHandleE";
constexpr const char* kVibInfo =
    "_ZN2nn3hid6detail22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE";
constexpr const char* kVibMounted = "_ZN2nn3hid6detail24IsVibrationDeviceMountedEPbRKNS0_21VibrationDeviceHandleE";
constexpr const char* kVibPermitted = "_ZN2nn3hid6detail20IsVibrationPermittedEPb";
constexpr const char* kVibPermit = "_ZN2nn3hid6detail15PermitVibrationEb";
constexpr const char* kColor = "_ZN2nn3hid22GetNpadControllerColorEPNS0_19NpadControllerColorERKj";
constexpr const char* kSixHandles =
    "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
    "12NpadStyleTagEEE";
constexpr const char* kSixStart = "_ZN2nn3hid6detail18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE";
constexpr const char* kSixStop = "_ZN2nn3hid6detail17StopSixAxisSensorERKNS0_19SixAxisSensorHandleE";
constexpr const char* kSixStates =
    "_ZN2nn3hid6detail22GetSixAxisSensorStatesEPiPNS0_18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE";
constexpr const char* kSixState =
    "_ZN2nn3hid6detail21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE";
constexpr const char* kTouchStates = "_ZN2nn3hid20GetTouchScreenStatesILm16EEEiPNS0_16TouchScreenStateIXT_EEEi";
constexpr const char* kJcmsHandle = "_ZN2nn3hid13GetJcmsHandleERKjRKNS0_8JcmsTypeE";

struct NpadState {
    int64_t sampling;
    uint64_t buttons;
    int32_t lx, ly, rx, ry;
    uint32_t attributes, pad;
};
struct Vib {
    float amp_low, freq_low, amp_high, freq_high;
};

// The input layer's test seam, answering from the stand-in host state.
inline uint32_t seam_mask(void) { return hid_host_standin()->mask | 1u; }
inline void seam_poll(int player, uint64_t* b, int32_t* lx, int32_t* ly, int32_t* rx, int32_t* ry)
{
    HidHostStandin* h = hid_host_standin();
    int p = player >= 0 && player < 8 ? player : 0;
    *b = h->buttons[p];
    *lx = h->sticks[p][0];
    *ly = h->sticks[p][1];
    *rx = h->sticks[p][2];
    *ry = h->sticks[p][3];
}
inline int seam_rumble(int player, uint16_t low, uint16_t high, uint32_t ms)
{
    HidHostStandin* h = hid_host_standin();
    if (player < 0 || player >= 8 || !((h->rumbles >> player) & 1))
        return 0;
    h->rumble[player].low = low;
    h->rumble[player].high = high;
    h->rumble[player].ms = ms;
    h->rumble[player].count++;
    return 1;
}
inline int64_t seam_shake(int player)
{
    HidHostStandin* h = hid_host_standin();
    if (player < 0 || player >= 8)
        return -1;
    return h->shake_held[player] ? h->shake_ns[player] : -1;
}
inline void seam_block(int on)
{
    HidHostStandin* h = hid_host_standin();
    h->blocked = on != 0;
    if (on)
        h->blocks++;
}
inline const InputSeam kSeam = {seam_mask, seam_poll, seam_rumble, seam_shake, seam_block};

struct Hid : ::testing::Test {
    GuestCall call;
    HidHostStandin* host = hid_host_standin();

    void SetUp() override
    {
        for (const char* k : {"QELT_RUMBLE", "QELT_RUMBLE_STRENGTH", "QELT_RUMBLE_CURVE", "QELT_MOTION", "QELT_TOUCH",
                              "QELT_INPUT"})
            unsetenv(k);
        hid_test_reset();
        hid_host_standin_reset();
        input_seam_set(&kSeam);
        g_now = 1000 * kMs;
        hid_clock = test_clock;
    }
    void TearDown() override
    {
        hid_clock = plat_now_ns;
        input_seam_set(nullptr);
        EXPECT_EQ(call.faults, "");
    }
    // x0 of a row that takes a controller id by reference first.
    uint64_t by_id(const char* row, uint32_t id)
    {
        uint32_t v = id;
        return call(row, {U(&v)});
    }
    uint32_t style(uint32_t id) { return (uint32_t)by_id(kStyleSet, id); }
    NpadState full_key(uint32_t id)
    {
        NpadState s{};
        uint32_t v = id;
        EXPECT_EQ(call(kStatesFullKey, {U(&s), 1, U(&v)}), 1u);
        return s;
    }
    // Shows the controller applet for lo-hi players; returns its players byte.
    int applet(int lo, int hi, uint32_t* selected = nullptr)
    {
        uint8_t arg[64] = {(uint8_t)lo, (uint8_t)hi};
        uint8_t res[8] = {};
        EXPECT_EQ(call(kApplet, {U(res), U(arg)}), 0u);
        if (selected)
            memcpy(selected, res + 4, 4);
        return (int8_t)res[0];
    }
};

// Runs body in a fresh copy of this test binary (gtest's threadsafe death-test
// style re-executes it), where state read once per process, like the operation
// mode, is still unread. Fails with body's message when it returns one.
inline void in_fresh_process(const std::function<std::string()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string r = body();
            fputs(r.c_str(), stderr);
            _exit(r.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace hidt

// Switch 2 sessions on a scripted link: a controller written here answers the
// commands from its own memory, and the virtual gamepads are real SDL virtual
// joysticks read back through SDL.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <vector>

#include "input/input_internal.h"

// The scripted controller stands behind the link pointer.
struct S2Link {
    uint16_t pid = S2_PID_JOYCON_R;
    std::map<uint32_t, std::vector<uint8_t>> mem;
    std::map<uint32_t, size_t> short_read;   // address -> reply length given instead
    uint8_t silent_cmd = 0, silent_sub = 0;  // a command it never answers
    std::vector<std::vector<uint8_t>> cmds, vibs;
    std::vector<uint8_t> pending;
    int started = 0;
    S2Session* s = nullptr;
};

namespace {

std::vector<S2Link*> g_links;

int write_cmd(S2Link* l, const uint8_t* d, size_t n) {
    l->cmds.emplace_back(d, d + n);
    uint8_t cmd = d[0], sub = d[3];
    if (cmd == 0x09 || (cmd == l->silent_cmd && sub == l->silent_sub))
        return 1;
    std::vector<uint8_t> r(8, 0);
    r[0] = cmd;
    r[1] = 1;
    if (cmd == 0x02 && sub == 0x04) {
        uint8_t len = d[8];
        uint32_t addr = d[12] | d[13] << 8 | d[14] << 16 | (uint32_t)d[15] << 24;
        r.resize(16 + len, 0);
        r[8] = len;
        auto m = l->mem.find(addr);
        if (m != l->mem.end())
            memcpy(r.data() + 16, m->second.data(), std::min<size_t>(len, m->second.size()));
        auto sh = l->short_read.find(addr);
        if (sh != l->short_read.end())
            r.resize(sh->second);
    }
    l->pending = r;
    return 1;
}

int write_vib(S2Link* l, const uint8_t* d, size_t n) {
    l->vibs.emplace_back(d, d + n);
    return 1;
}

int start_input(S2Link* l) {
    l->started++;
    return 1;
}

void pump(int) {
    for (S2Link* l : g_links)
        if (!l->pending.empty()) {
            std::vector<uint8_t> r;
            r.swap(l->pending);
            switch2_reply(l->s, r.data(), r.size());
        }
}

const S2LinkOps OPS = {write_cmd, write_vib, start_input, pump, nullptr};
const uint8_t HOST[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

std::vector<uint8_t> cal_bytes(int cx, int cy, int mx, int my, int nx, int ny) {
    int v[6] = {cx, cy, mx, my, nx, ny};
    std::vector<uint8_t> b(11, 0);
    for (int i = 0; i < 3; i++) {
        int x = v[2 * i], y = v[2 * i + 1];
        b[3 * i] = (uint8_t)x;
        b[3 * i + 1] = (uint8_t)((x >> 8 & 0x0F) | (y & 0x0F) << 4);
        b[3 * i + 2] = (uint8_t)(y >> 4);
    }
    return b;
}

class Switch2Session : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError(); }

    void TearDown() override {
        for (S2Link* l : g_links) {
            if (l->s)
                switch2_close(l->s);
            delete l;
        }
        g_links.clear();
    }

    // A controller of that product with an identity whose serial bytes are
    // 'X' (decoded as stick data they would make a valid calibration).
    S2Link* controller(uint16_t pid, int use = 1) {
        S2Link* l = new S2Link;
        l->pid = pid;
        std::vector<uint8_t> id(0x40, 0);
        memset(id.data() + 2, 'X', 14);
        id[18] = 0x7E;
        id[19] = 0x05;
        id[20] = (uint8_t)pid;
        id[21] = (uint8_t)(pid >> 8);
        l->mem[0x13000] = id;
        l->s = switch2_new(l, &OPS, pid, use, HOST);
        g_links.push_back(l);
        return l;
    }
    // A controller whose handshake made it join its pad.
    S2Link* joined(uint16_t pid) {
        S2Link* l = controller(pid);
        EXPECT_EQ(switch2_handshake(l->s), 1) << s2_model(pid);
        return l;
    }

    void close(S2Link* l) {
        switch2_close(l->s);
        l->s = nullptr;
    }

    static int joysticks() {
        int n = 0;
        SDL_free(SDL_GetJoysticks(&n));
        return n;
    }

    // Sends one 60-byte report; the SDL joystick of its pad after the update.
    static SDL_Joystick* report(S2Link* l, uint32_t buttons, uint16_t lx = 2048, uint16_t mv = 0) {
        uint8_t d[60] = {};
        memcpy(d + 4, &buttons, 4);
        // Left stick (lx, 2048), right stick (2048, 2048): x low 12 bits, y high.
        d[10] = (uint8_t)lx;
        d[11] = (uint8_t)(lx >> 8 & 0x0F);
        d[12] = 0x80;
        d[13] = 0x00;
        d[14] = 0x08;
        d[15] = 0x80;
        d[31] = (uint8_t)mv;
        d[32] = (uint8_t)(mv >> 8);
        switch2_report(l->s, d, sizeof d, switch2_now_ns());
        SDL_UpdateJoysticks();
        return SDL_GetJoystickFromID(switch2_test_pad_id(l->s));
    }
};

struct Cmd {
    uint8_t cmd, sub;
    uint32_t addr;
};

std::vector<Cmd> summary(const S2Link* l) {
    std::vector<Cmd> v;
    for (const auto& c : l->cmds)
        v.push_back({c[0], c[3], c[0] == 0x02 ? (uint32_t)(c[12] | c[13] << 8 | c[14] << 16) : 0});
    return v;
}

TEST_F(Switch2Session, SyncHandshakePairsReadsAndMakesAGamepadWithSensors) {
    S2Link* l = controller(S2_PID_JOYCON_R, 2);
    l->mem[0x1FC042] = cal_bytes(2048, 2048, 600, 600, 600, 600);
    ASSERT_EQ(switch2_handshake(l->s), 1);
    const Cmd want[] = {{0x02, 0x04, 0x13000}, {0x15, 0x01, 0}, {0x15, 0x04, 0}, {0x15, 0x02, 0},
                        {0x15, 0x03, 0},       {0x02, 0x04, 0x13040}, {0x02, 0x04, 0x1FC042},
                        {0x0C, 0x02, 0},       {0x0C, 0x04, 0},       {0x09, 0x07, 0}};
    std::vector<Cmd> got = summary(l);
    ASSERT_EQ(got.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].cmd, want[i].cmd) << i;
        EXPECT_EQ(got[i].sub, want[i].sub) << i;
        EXPECT_EQ(got[i].addr, want[i].addr) << i;
    }
    // Pairing step 1 names this computer twice; steps 2 and 3 carry fresh random bytes.
    const std::vector<uint8_t> step1 = {0x15, 0x91, 0x01, 0x01, 0x00, 14,   0x00, 0x00, 0x00, 0x02, 0x11,
                                        0x22, 0x33, 0x44, 0x55, 0x66, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(l->cmds[1], step1);
    ASSERT_EQ(l->cmds[2].size(), 8u + 17u);
    ASSERT_EQ(l->cmds[3].size(), 8u + 17u);
    EXPECT_NE(0, memcmp(l->cmds[2].data() + 9, l->cmds[3].data() + 9, 16));
    EXPECT_EQ(l->cmds[9][8], 1) << "LED pattern of the first pad";
    EXPECT_EQ(l->started, 1);

    int n = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(SDL_GetJoystickNameForID(ids[0]), "Joy-Con 2 (Bluetooth)");
    EXPECT_EQ(SDL_GetJoystickVendorForID(ids[0]), 0x057E);
    EXPECT_EQ(SDL_GetJoystickProductForID(ids[0]), 0x2069);
    SDL_Gamepad* g = SDL_OpenGamepad(ids[0]);
    ASSERT_NE(g, nullptr) << SDL_GetError();
    EXPECT_TRUE(SDL_GamepadHasSensor(g, SDL_SENSOR_ACCEL));
    EXPECT_TRUE(SDL_GamepadHasSensor(g, SDL_SENSOR_GYRO));
    SDL_CloseGamepad(g);
    SDL_free(ids);

    close(l);
    EXPECT_EQ(joysticks(), 0);
}

TEST_F(Switch2Session, PairingStopsAtTheFirstUnansweredStepAndReconnectingSkipsIt) {
    S2Link* a = controller(S2_PID_PRO, 2);
    a->silent_cmd = 0x15;
    a->silent_sub = 0x01;
    ASSERT_EQ(switch2_handshake(a->s), 1) << "a failed pairing does not stop the connection";
    int pairing = 0;
    for (const Cmd& c : summary(a))
        pairing += c.cmd == 0x15;
    EXPECT_EQ(pairing, 1);
    S2Link* b = controller(S2_PID_PRO, 1);
    ASSERT_EQ(switch2_handshake(b->s), 1);
    for (const Cmd& c : summary(b))
        EXPECT_NE(c.cmd, 0x15);
    // A Pro Controller reads both sticks' calibrations, and no factory gyro data.
    std::vector<uint32_t> reads;
    for (const Cmd& c : summary(b))
        if (c.cmd == 0x02)
            reads.push_back(c.addr);
    EXPECT_EQ(reads, (std::vector<uint32_t>{0x13000, 0x1FC042, 0x130A8, 0x1FC062, 0x130E8}));
}

TEST_F(Switch2Session, HandshakeFailures) {
    const struct { const char* what; uint8_t cmd, sub; uint16_t vendor; } cases[] = {
        {"identity unanswered", 0x02, 0x04, 0x057E},
        {"another vendor", 0, 0, 0x1234},
        {"reports refused", 0x0C, 0x04, 0x057E},
    };
    for (const auto& c : cases) {
        S2Link* l = controller(S2_PID_JOYCON_L);
        l->silent_cmd = c.cmd;
        l->silent_sub = c.sub;
        l->mem[0x13000][18] = (uint8_t)c.vendor;
        l->mem[0x13000][19] = (uint8_t)(c.vendor >> 8);
        EXPECT_EQ(switch2_handshake(l->s), 0) << c.what;
        EXPECT_EQ(joysticks(), 0) << c.what;
        EXPECT_EQ(l->started, 0) << c.what;
    }
}

TEST_F(Switch2Session, StickCalibrationSources) {
    // 2648 is 600 above the centre: full with a user calibration of 600; 0.6 of
    // a factory one of 1000 (19660); half the default 1200 (16384).
    const struct { const char* what; bool user, user_erased, factory, short_replies; int16_t want; } cases[] = {
        {"user", true, false, true, false, 32767},
        {"erased user, factory", true, true, true, false, 19660},
        {"no calibration", false, false, false, false, 16384},
        {"replies shorter than their data", true, false, true, true, 16384},
    };
    for (const auto& c : cases) {
        S2Link* l = controller(S2_PID_JOYCON_L);
        if (c.user)
            l->mem[0x1FC042] = cal_bytes(2048, 2048, 600, 600, 600, 600);
        if (c.user_erased)
            l->mem[0x1FC042][0] = l->mem[0x1FC042][1] = l->mem[0x1FC042][2] = 0xFF;
        if (c.factory)
            l->mem[0x130A8] = cal_bytes(2048, 2048, 1000, 1000, 1000, 1000);
        if (c.short_replies)
            l->short_read[0x1FC042] = l->short_read[0x130A8] = 16;
        ASSERT_EQ(switch2_handshake(l->s), 1) << c.what;
        SDL_Joystick* js = report(l, 0, 2648);
        ASSERT_NE(js, nullptr);
        EXPECT_EQ(SDL_GetJoystickAxis(js, 0), c.want) << c.what;
        close(l);
    }
}

TEST_F(Switch2Session, LeftThenRightMakeOneGamepadUntilBothLeave) {
    S2Link* left = joined(S2_PID_JOYCON_L);
    S2Link* right = joined(S2_PID_JOYCON_R);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(joysticks(), 1);
    EXPECT_EQ(switch2_test_pad_id(left->s), switch2_test_pad_id(right->s));
    // Together, SL is nothing; the left part's d-pad and the right part's A meet.
    report(left, 1u << 21 | 1u << 19);
    SDL_Joystick* js = report(right, 1u << 3);
    EXPECT_FALSE(SDL_GetJoystickButton(js, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER));
    EXPECT_TRUE(SDL_GetJoystickButton(js, SDL_GAMEPAD_BUTTON_DPAD_LEFT));
    EXPECT_TRUE(SDL_GetJoystickButton(js, SDL_GAMEPAD_BUTTON_EAST));
    close(left);
    EXPECT_EQ(joysticks(), 1) << "the right Joy-Con stays";
    // Alone now, the right Joy-Con's SL reads as L.
    js = report(right, 1u << 5);
    EXPECT_TRUE(SDL_GetJoystickButton(js, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER));
    close(right);
    EXPECT_EQ(joysticks(), 0);
}

// A part that joined a pad but has not reported yet rests: its stick is
// centred, whichever side came first.
TEST_F(Switch2Session, APartNotHeardFromYetLeavesItsStickCentred) {
    const struct { uint16_t first, second; int axis; } cases[] = {
        {S2_PID_JOYCON_L, S2_PID_JOYCON_R, 2},   // the right Joy-Con's stick is the right stick
        {S2_PID_JOYCON_R, S2_PID_JOYCON_L, 0},   // the left Joy-Con's stick is the left stick
    };
    for (const auto& c : cases) {
        S2Link* a = joined(c.first);
        S2Link* b = joined(c.second);
        ASSERT_FALSE(HasFailure());
        SDL_Joystick* js = report(a, 0);
        ASSERT_NE(js, nullptr);
        EXPECT_EQ(SDL_GetJoystickAxis(js, c.axis), 0) << s2_model(c.second) << " x";
        EXPECT_EQ(SDL_GetJoystickAxis(js, c.axis + 1), 0) << s2_model(c.second) << " y";
        close(a);
        close(b);
    }
}

// A refused report of one part of a pair changes nothing: the next report of
// the other part still sees the first part's held L and centred stick.
TEST_F(Switch2Session, ARefusedReportKeepsThePartsLastState) {
    S2Link* left = joined(S2_PID_JOYCON_L);
    S2Link* right = joined(S2_PID_JOYCON_R);
    ASSERT_FALSE(HasFailure());
    report(left, 1u << 22);
    report(right, 0);
    for (size_t n : {59u, 81u}) {
        std::vector<uint8_t> d(n, 0);
        switch2_report(left->s, d.data(), n, switch2_now_ns());
        SDL_Joystick* js = report(right, 0);
        EXPECT_TRUE(SDL_GetJoystickButton(js, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER)) << n;
        EXPECT_EQ(SDL_GetJoystickAxis(js, 0), 0) << n;
        EXPECT_EQ(SDL_GetJoystickAxis(js, 1), 0) << n;
    }
}

TEST_F(Switch2Session, ReportsOfBadLengthAreDroppedAndBatteryIsKept) {
    S2Link* l = controller(S2_PID_JOYCON_L);
    ASSERT_EQ(switch2_handshake(l->s), 1);
    SDL_Joystick* js = report(l, 1u << 21, 2048, 3500);
    EXPECT_TRUE(SDL_GetJoystickButton(js, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER)) << "a lone left Joy-Con's SL is L";
    int mv = 0;
    EXPECT_EQ(switch2_battery(switch2_test_pad_id(l->s), &mv), 3);
    EXPECT_EQ(mv, 3500);
    EXPECT_EQ(switch2_battery(switch2_test_pad_id(l->s) + 1000, &mv), 0);
    for (size_t n : {59u, 81u}) {
        uint64_t before = switch2_test_dropped();
        std::vector<uint8_t> d(n, 0);   // no buttons: would release L
        switch2_report(l->s, d.data(), n, switch2_now_ns());
        SDL_UpdateJoysticks();
        EXPECT_TRUE(SDL_GetJoystickButton(js, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER)) << n;
        EXPECT_EQ(switch2_test_dropped(), before + 1) << n;
    }
    uint32_t id = switch2_test_pad_id(l->s);
    close(l);
    EXPECT_EQ(switch2_battery(id, &mv), 0) << "a pad gone has no battery";
}

TEST_F(Switch2Session, RepliesOfAnotherCommandOrStatusAreNotTaken) {
    S2Link* l = controller(S2_PID_JOYCON_L);
    uint64_t before = switch2_test_dropped();
    const uint8_t bad_status[8] = {0x02, 0x03};
    const uint8_t too_short[7] = {0x02, 0x01};
    switch2_reply(l->s, bad_status, sizeof bad_status);
    switch2_reply(l->s, too_short, sizeof too_short);
    EXPECT_EQ(switch2_test_dropped(), before + 2);
    // Nothing awaited: an answer out of turn is ignored, and the handshake
    // still reads its own identity.
    const uint8_t stray[8] = {0x02, 0x01};
    switch2_reply(l->s, stray, sizeof stray);
    EXPECT_EQ(switch2_handshake(l->s), 1);
}

TEST_F(Switch2Session, LedPatternsFollowTheLowestFreeIndex) {
    S2Link* a = controller(S2_PID_PRO);
    S2Link* b = controller(S2_PID_PRO);
    ASSERT_EQ(switch2_handshake(a->s), 1);
    ASSERT_EQ(switch2_handshake(b->s), 1);
    EXPECT_EQ(a->cmds.back()[8], 1);
    EXPECT_EQ(b->cmds.back()[8], 3);
    close(a);
    S2Link* c = controller(S2_PID_PRO);
    ASSERT_EQ(switch2_handshake(c->s), 1);
    EXPECT_EQ(c->cmds.back()[0], 0x09);
    EXPECT_EQ(c->cmds.back()[8], 1) << "the first pad's place again";
    EXPECT_EQ(switch2_test_pad_index(c->s), 0);
}

TEST_F(Switch2Session, RumbleEndsWithThreeSilentPackets) {
    S2Link* l = controller(S2_PID_PRO);
    ASSERT_EQ(switch2_handshake(l->s), 1);
    SDL_Joystick* js = SDL_GetJoystickFromID(switch2_test_pad_id(l->s));
    switch2_tick();
    EXPECT_TRUE(l->vibs.empty()) << "silent from the start";
    ASSERT_TRUE(SDL_RumbleJoystick(js, 0xFFFF, 0, 1000)) << SDL_GetError();
    switch2_tick();
    ASSERT_EQ(l->vibs.size(), 1u);
    ASSERT_EQ(l->vibs[0].size(), 33u);
    const uint8_t frame[5] = {0x81, 0xAD, 0x1F, 0x1E, 0x00};   // low motor at 1003
    EXPECT_EQ(0, memcmp(l->vibs[0].data() + 2, frame, 5));
    ASSERT_TRUE(SDL_RumbleJoystick(js, 0, 0, 0));
    for (int i = 0; i < 6; i++)
        switch2_tick();
    ASSERT_EQ(l->vibs.size(), 4u) << "three packets of silence, then nothing";
    const uint8_t quiet[5] = {0x81, 0x01, 0x10, 0x1E, 0x00};
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(0, memcmp(l->vibs[i].data() + 2, quiet, 5)) << i;
    // Each packet takes the next sequence number.
    EXPECT_EQ((l->vibs[1][1] - l->vibs[0][1]) & 0x0F, 1);
}

}  // namespace

namespace {

TEST_F(Switch2Session, MotionReachesSdlsSensorsInItsAxes) {
    S2Link* l = controller(S2_PID_PRO);
    ASSERT_EQ(switch2_handshake(l->s), 1);
    SDL_Gamepad* g = SDL_OpenGamepad(switch2_test_pad_id(l->s));
    ASSERT_NE(g, nullptr) << SDL_GetError();
    ASSERT_TRUE(SDL_SetGamepadSensorEnabled(g, SDL_SENSOR_ACCEL, true));
    ASSERT_TRUE(SDL_SetGamepadSensorEnabled(g, SDL_SENSOR_GYRO, true));
    // Accelerometer z 4096 (1 g), gyroscope x 100 counts. A Pro Controller's
    // axes: m = {a.y, -a.x, -a.z, -g.y, g.x, g.z}; SDL gets (-m0, -m1, m2) g
    // and (m3, m4, -m5) counts, so (0, 0, -9.80665) and (0, 100 counts, 0).
    // Several reports in a row: each sample must reach SDL whole.
    for (int i = 0; i < 5; i++) {
        uint8_t d[60] = {};
        d[0] = (uint8_t)(10 * i);
        d[52] = 0x00;
        d[53] = 0x10;
        d[54] = 100;
        switch2_report(l->s, d, sizeof d, switch2_now_ns());
    }
    SDL_UpdateGamepads();
    float acc[3] = {1, 1, 1}, gyro[3] = {1, 1, 1};
    ASSERT_TRUE(SDL_GetGamepadSensorData(g, SDL_SENSOR_ACCEL, acc, 3));
    ASSERT_TRUE(SDL_GetGamepadSensorData(g, SDL_SENSOR_GYRO, gyro, 3));
    EXPECT_NEAR(acc[0], 0.0f, 1e-6);
    EXPECT_NEAR(acc[1], 0.0f, 1e-6);
    EXPECT_NEAR(acc[2], -9.80665f, 1e-5);
    EXPECT_NEAR(gyro[0], 0.0f, 1e-6);
    EXPECT_NEAR(gyro[1], 100 * 0.0010594148f, 1e-6);
    EXPECT_NEAR(gyro[2], 0.0f, 1e-6);
    SDL_CloseGamepad(g);
}

}  // namespace

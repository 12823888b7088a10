// The Switch 2 controller protocol as pure functions: packets, reports,
// calibration, sticks, buttons, motion axes, battery bands and rumble. Every
// expected byte and value is worked out by hand from the controller's layouts.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <SDL3/SDL.h>
#include <string>
#include <vector>

#include "input/input_internal.h"

namespace {

TEST(Switch2Packets, CommandLayout) {
    // Read 0x40 bytes of memory at 0x13000.
    const uint8_t payload[8] = {0x40, 0x7E, 0x00, 0x00, 0x00, 0x30, 0x01, 0x00};
    uint8_t out[16];
    // The result is the total length: 8 header bytes plus 8 of payload. In the header, byte 0 is
    // the command, byte 3 the subcommand and byte 5 the payload length. The address in the payload
    // is little-endian, so 00 30 01 00 is 0x13000.
    ASSERT_EQ(s2_command_packet(out, 0x02, 0x04, payload, 8), 16u);
    const uint8_t want[16] = {0x02, 0x91, 0x01, 0x04, 0x00, 0x08, 0x00, 0x00,
                              0x40, 0x7E, 0x00, 0x00, 0x00, 0x30, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(out, want, 16));
}

// Builds a report with a known value in each field tested below. n must be at least 60, since byte
// 59 is written without a check.
std::vector<uint8_t> report_bytes(size_t n) {
    std::vector<uint8_t> d(n, 0);
    // clock 0x01020304, buttons bit 3 (A) and bit 22 (L)
    d[0] = 0x04; d[1] = 0x03; d[2] = 0x02; d[3] = 0x01;
    // The buttons are a little-endian word from byte 4, so bit 22 is bit 6 of byte 6.
    d[4] = 0x08; d[6] = 0x40;
    // left stick x 0x123, y 0xABC; right stick x 0xFFF, y 0x001
    d[10] = 0x23; d[11] = 0xC1; d[12] = 0xAB;
    // Two 12-bit values share three bytes: x = b0 | (b1 & 15) << 8 and y = b1 >> 4 | b2 << 4. Here
    // FF 1F 00 gives x 0xFFF and y 0x001; the left stick's 23 C1 AB gives 0x123 and 0xABC.
    d[13] = 0xFF; d[14] = 0x1F; d[15] = 0x00;
    d[16] = 0xFE; d[17] = 0xFF;        // mouse x -2
    d[31] = 0xAC; d[32] = 0x0D;        // 3500 mV
    d[48] = 0x00; d[49] = 0x10;        // accelerometer x 4096
    d[58] = 0x00; d[59] = 0x80;        // gyroscope z -32768
    return d;
}

TEST(Switch2Reports, DecodesTheFieldsAndOnlyTheLengthsItAllows) {
    // Both edges of the accepted range, 60 to 80 bytes, each with its refused neighbour.
    const struct { size_t n; int ok; } cases[] = {{59, 0}, {60, 1}, {80, 1}, {81, 0}};
    for (const auto& c : cases) {
        // For the length 59 the buffer still has 60 bytes; only the length passed to the decoder
        // is short.
        std::vector<uint8_t> d = report_bytes(c.n < 60 ? 60 : c.n);
        s2_report r{};
        // A marker that differs from the decoded 0x123. It must survive a refusal, so the decoder
        // has to check the length before it writes.
        r.lx = 7;
        EXPECT_EQ(s2_report_decode(d.data(), c.n, &r), c.ok) << c.n;
        if (!c.ok) {
            EXPECT_EQ(r.lx, 7) << "a refused report left its mark";
            continue;
        }
        EXPECT_EQ(r.clock_ms, 0x01020304u);
        EXPECT_EQ(r.buttons, (1u << 3) | (1u << 22));
        EXPECT_EQ(r.lx, 0x123);
        EXPECT_EQ(r.ly, 0xABC);
        EXPECT_EQ(r.rx, 0xFFF);
        EXPECT_EQ(r.ry, 0x001);
        EXPECT_EQ(r.mouse_x, -2);
        EXPECT_EQ(r.battery_mv, 3500);
        EXPECT_EQ(r.raw[0], 4096);
        EXPECT_EQ(r.raw[5], -32768);
    }
}

TEST(Switch2Replies, MemoryReadDataNeedsTheWholeLengthAndItsLengthByte) {
    // A reply is a 16-byte header followed by the data, and byte 8 holds the data's length.
    std::vector<uint8_t> r(16 + 11, 0);
    r[8] = 11;
    EXPECT_EQ(s2_read_data(r.data(), r.size(), 11), r.data() + 16);
    EXPECT_EQ(s2_read_data(r.data(), r.size() - 1, 11), nullptr) << "one byte short";
    EXPECT_EQ(s2_read_data(r.data(), 16, 11), nullptr) << "header only";
    // The buffer is long enough, but the length byte belongs to a read of 0x40 bytes, so a late
    // reply to another request is not taken for this one.
    r[8] = 0x40;
    EXPECT_EQ(s2_read_data(r.data(), r.size(), 11), nullptr) << "another read's length byte";
}

TEST(Switch2Calibration, DecodesThreePairsAndChecksTheDeflections) {
    // centre (0x800, 0x7F0), up/right (0x4B0, 0x4A0), down/left (0x065, 0x500)
    const uint8_t d[9] = {0x00, 0x08, 0x7F, 0xB0, 0x04, 0x4A, 0x65, 0x00, 0x50};
    s2_cal c{};
    // The pairs are packed like the sticks of a report: B0 04 4A gives x 0x4B0 and y 0x04 >> 4 |
    // 0x4A << 4 = 0x4A0. The smallest deflection here is 0x065 = 101, just above the limit.
    s2_cal_decode(d, &c);
    EXPECT_EQ(c.cx, 0x800);
    EXPECT_EQ(c.cy, 0x7F0);
    EXPECT_EQ(c.maxx, 0x4B0);
    EXPECT_EQ(c.maxy, 0x4A0);
    EXPECT_EQ(c.minx, 0x065);
    EXPECT_EQ(c.miny, 0x500);
    EXPECT_TRUE(c.valid) << "every deflection above 100";
    const uint8_t low[9] = {0x00, 0x08, 0x7F, 0xB0, 0x04, 0x4A, 0x64, 0x00, 0x50};
    // The same struct is decoded into again, so valid has to be cleared and not merely left unset.
    s2_cal_decode(low, &c);
    EXPECT_EQ(c.minx, 100);
    EXPECT_FALSE(c.valid) << "a deflection of 100";
}

TEST(Switch2Sticks, AxisScalingTable) {
    s2_cal none;
    s2_cal_default(&none);
    // Centre 2000 and 2100, then 1000 and 800 for up/right, 500 and 400 for down/left, then valid.
    // Every deflection differs, so a mixed-up axis or direction changes the result.
    s2_cal cal{2000, 2100, 1000, 800, 500, 400, 1};
    // The default calibration acts as centre 2048 with 1200 each way. The dead band is not
    // subtracted: 41 steps give 1120 at once instead of starting from 0. Halves round away from
    // zero (16383.5 becomes 16384), and the low end stops at -32767, which can be negated without
    // overflow.
    const struct { uint16_t raw; const s2_cal* c; int y; int16_t want; } cases[] = {
        {2048, &none, 0, 0},
        {2088, &none, 0, 0},          // d = 40: inside the dead band
        {2089, &none, 0, 1120},       // 41 / 1200 * 32767 = 1119.54
        {2007, &none, 0, -1120},
        {4095, &none, 0, 32767},      // capped
        {0, &none, 0, -32767},
        {2648, &none, 1, -16384},     // 600 / 1200 up, negated for SDL
        {2500, &cal, 0, 16384},       // 500 / 1000 of its own deflection
        {1750, &cal, 0, -16384},      // -250 / 500
        {2500, &cal, 1, -16384},      // 400 / 800, negated
        {1900, &cal, 1, 16384},       // -200 / 400, negated
    };
    for (const auto& c : cases)
        EXPECT_EQ(s2_axis(c.raw, c.c, c.y), c.want) << c.raw << " y=" << c.y;
}

// A connected part with both sticks centred and the default calibration on each. A zeroed s2_dev,
// with have at 0, stands for an absent part.
s2_dev part(uint32_t buttons, uint16_t lx = 2048, uint16_t ly = 2048, uint16_t rx = 2048, uint16_t ry = 2048) {
    s2_dev d{};
    d.have = 1;
    d.r.buttons = buttons;
    d.r.lx = lx;
    d.r.ly = ly;
    d.r.rx = rx;
    d.r.ry = ry;
    s2_cal_default(&d.cal[0]);
    s2_cal_default(&d.cal[1]);
    return d;
}

constexpr uint32_t B(int sdl) { return 1u << sdl; }

TEST(Switch2Compose, ButtonsOfEachArrangement) {
    const s2_dev off{};
    // A lone Joy-Con's SL and SR become the shoulder buttons; in a pair, and on the Pro Controller
    // (bit 5 in the last row), they give nothing. ZL (bit 23) and ZR (bit 7) set no button: they
    // drive axes 4 and 5 to full.
    const struct { const char* what; s2_dev pro, left, right; uint32_t want; int16_t lt, rt; } cases[] = {
        {"lone left SL", off, part(1u << 21), off, B(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER), 0, 0},
        {"lone left SR", off, part(1u << 20), off, B(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER), 0, 0},
        {"lone right SL", off, off, part(1u << 5), B(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER), 0, 0},
        {"pair SL is nothing", off, part(1u << 21), part(1u << 4), 0, 0, 0},
        {"pair ORs", off, part(1u << 19 | 1u << 23), part(1u << 3 | 1u << 12),
         B(SDL_GAMEPAD_BUTTON_DPAD_LEFT) | B(SDL_GAMEPAD_BUTTON_EAST) | B(SDL_GAMEPAD_BUTTON_GUIDE), 32767, 0},
        {"pro face and sticks", part(1u << 2 | 1u << 1 | 1u << 0 | 1u << 11 | 1u << 10), off, off,
         B(SDL_GAMEPAD_BUTTON_SOUTH) | B(SDL_GAMEPAD_BUTTON_NORTH) | B(SDL_GAMEPAD_BUTTON_WEST) |
             B(SDL_GAMEPAD_BUTTON_LEFT_STICK) | B(SDL_GAMEPAD_BUTTON_RIGHT_STICK), 0, 0},
        {"pro menu, d-pad, ZR", part(1u << 9 | 1u << 8 | 1u << 17 | 1u << 18 | 1u << 16 | 1u << 7 | 1u << 5), off, off,
         B(SDL_GAMEPAD_BUTTON_START) | B(SDL_GAMEPAD_BUTTON_BACK) | B(SDL_GAMEPAD_BUTTON_DPAD_UP) |
             B(SDL_GAMEPAD_BUTTON_DPAD_RIGHT) | B(SDL_GAMEPAD_BUTTON_DPAD_DOWN), 0, 32767},
    };
    for (const auto& c : cases) {
        s2_pad_state st{c.pro, c.left, c.right};
        S2Out o;
        s2_compose(&st, &o);
        EXPECT_EQ(o.buttons, c.want) << c.what;
        EXPECT_EQ(o.axes[4], c.lt) << c.what;
        EXPECT_EQ(o.axes[5], c.rt) << c.what;
    }
}

TEST(Switch2Compose, SticksOfEachArrangement) {
    const s2_dev off{};
    // 2648: +600 of 1200 -> 16384; 1448: -600 -> -16384 (y negated for SDL).
    s2_pad_state pro{part(0, 2648, 2048, 2048, 1448), off, off};
    // The left part supplies the left stick and the right part the right one. The right y of 2648
    // is +600, which comes out as -16384 on axis 3.
    s2_pad_state pair{off, part(0, 1448, 2048), part(0, 2048, 2048, 2048, 2648)};
    // Only the right stick's x is moved, yet it must come out on axis 0.
    s2_pad_state lone_r{off, off, part(0, 2048, 2048, 2648, 2048)};
    const struct { const char* what; s2_pad_state* st; int16_t want[4]; } cases[] = {
        {"pro", &pro, {16384, 0, 0, 16384}},
        {"pair", &pair, {-16384, 0, 0, -16384}},
        {"lone right on the left stick", &lone_r, {16384, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        S2Out o;
        s2_compose(c.st, &o);
        for (int a = 0; a < 4; a++)
            EXPECT_EQ(o.axes[a], c.want[a]) << c.what << " axis " << a;
    }
}

TEST(Switch2Motion, PartAndAxisMapOfEachArrangement) {
    const s2_dev off{};
    s2_pad_state pro{part(0), off, off}, pair{off, part(0), part(0)}, lone_l{off, part(0), off},
        lone_r{off, off, part(0)};
    // The result names the part whose sensors are used: 0 pro, 1 left, 2 right. A pair uses the
    // right one.
    EXPECT_EQ(s2_motion_part(&pro), 0);
    EXPECT_EQ(s2_motion_part(&pair), 2);
    EXPECT_EQ(s2_motion_part(&lone_l), 1);
    EXPECT_EQ(s2_motion_part(&lone_r), 2);
    // These are r1 to r6 of the notes below. The magnitudes all differ, so a swapped axis shows as
    // clearly as a wrong sign.
    const int16_t raw[6] = {100, 200, 300, 10, 20, 30};
    // A turns counts into m/s², with 4096 counts to 1 g; G turns gyroscope counts into the rad/s
    // that SDL uses.
    const float A = 9.80665f / 4096, G = 0.0010594148f;
    // Traced for the pro: m0 = r2 = 200 and m1 = -r1 = -100, so SDL's first two are -200 and 100.
    // For the gyroscope m3 = -r5 = -20, m4 = r4 = 10 and m5 = r6 = 30, which gives (-20, 10, -30).
    const struct { const char* what; s2_pad_state* st; int part; float acc[3], gyro[3]; } cases[] = {
        // m = {r2, -r1, -r3, -r5, r4, r6}; SDL gets (-m0, -m1, m2), (m3, m4, -m5)
        {"pro", &pro, 0, {-200, 100, -300}, {-20, 10, -30}},
        {"lone right", &lone_r, 2, {-200, 100, -300}, {-20, 10, -30}},
        // m = {-r1, -r2, -r3, r4, r5, r6}
        {"pair", &pair, 2, {100, 200, -300}, {10, 20, -30}},
        // m = {-r2, r1, -r3, r5, -r4, r6}
        {"lone left", &lone_l, 1, {200, -100, -300}, {20, -10, -30}},
    };
    for (const auto& c : cases) {
        float acc[3], gyro[3];
        // A null bias means that nothing is subtracted.
        s2_motion_map(c.st, c.part, raw, nullptr, acc, gyro);
        for (int i = 0; i < 3; i++) {
            EXPECT_FLOAT_EQ(acc[i], c.acc[i] * A) << c.what << " acc " << i;
            EXPECT_FLOAT_EQ(gyro[i], c.gyro[i] * G) << c.what << " gyro " << i;
        }
    }
    // The bias comes off the raw gyro axes before they are mapped.
    const float bias[3] = {10, 20, 30};
    float acc[3], gyro[3];
    s2_motion_map(&pro, 0, raw, bias, acc, gyro);
    for (float g : gyro)
        EXPECT_FLOAT_EQ(g, 0.0f);
}

TEST(Switch2Motion, RestDetectionTakesTheMeansOfAStillWindow) {
    s2_rest r{};
    int16_t still[6] = {0, 0, 4096, 10, -20, 5};
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(s2_rest_feed(&r, still), 0);
    EXPECT_EQ(s2_rest_feed(&r, still), 1) << "the 33rd sample";
    EXPECT_FLOAT_EQ(r.bias[0], 10);
    EXPECT_FLOAT_EQ(r.bias[1], -20);
    // A second still window at other means: the average of old and new.
    int16_t still2[6] = {0, 0, 4096, 30, -20, 5};
    // A finished window starts over, so another 33 samples are needed. The new bias is (10 + 30) /
    // 2 = 20.
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(s2_rest_feed(&r, still2), 0);
    EXPECT_EQ(s2_rest_feed(&r, still2), 1);
    EXPECT_FLOAT_EQ(r.bias[0], 20);
    // A turn (gyro spread over 100) or a shake (accelerometer over 300) restarts it.
    const int16_t turn[6] = {0, 0, 4096, 150, -20, 5}, shake[6] = {0, 400, 4096, 10, -20, 5};
    // turn is 140 away from the still gyro value (150 against 10) and shake 400 away on the
    // accelerometer. In the first round, a window that carried on past the jolt would reach its
    // 33rd sample at the twelfth of the last loop.
    for (const int16_t* jolt : {turn, shake}) {
        for (int i = 0; i < 20; i++)
            s2_rest_feed(&r, still);
        s2_rest_feed(&r, jolt);
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(s2_rest_feed(&r, still), 0) << "the window began again at the jolt";
    }
    // Means past 60 never become the bias.
    s2_rest big{};
    // Perfectly still but at 61: a slow, steady turn must not be learned as the sensor's zero.
    int16_t fast[6] = {0, 0, 4096, 61, 0, 0};
    for (int i = 0; i < 33; i++)
        EXPECT_EQ(s2_rest_feed(&big, fast), 0);
    EXPECT_FALSE(big.have);
}

TEST(Switch2Clock, ReportTimesFollowTheControllerClockWithinBounds) {
    constexpr uint64_t MS = 1000000;
    // The arguments are the controller's clock in ms and the arrival time in ns; the result is the
    // time given to the report. Step four would be 1004.001 + 96 = 1100.001 ms, later than its
    // arrival, so it becomes 1050. Step five would be 1051 ms, too far behind 1200, so it is
    // raised to 1200 - 60 = 1140.
    s2_clock c{};
    EXPECT_EQ(s2_clock_step(&c, 5000, 1000 * MS), 1000 * MS) << "the first report takes its arrival";
    EXPECT_EQ(s2_clock_step(&c, 5004, 1010 * MS), 1004 * MS) << "4 ms on its clock";
    EXPECT_EQ(s2_clock_step(&c, 5004, 1010 * MS), 1004 * MS + 1000) << "at least 1 us later";
    EXPECT_EQ(s2_clock_step(&c, 5100, 1050 * MS), 1050 * MS) << "never later than its arrival";
    EXPECT_EQ(s2_clock_step(&c, 5101, 1200 * MS), 1140 * MS) << "never 60 ms before its arrival";
    EXPECT_EQ(s2_clock_step(&c, 7000, 1300 * MS), 1300 * MS) << "a clock jump over 1 s";
    EXPECT_EQ(s2_clock_step(&c, 6990, 1310 * MS), 1310 * MS) << "a clock going back";
}

TEST(Switch2Battery, BandsWithTheirMargin) {
    // With no earlier band the limits are 3250 and 3125 mV. Leaving a band takes 25 mV more: 3 is
    // left at 3225, while 2 rises only above 3275 and falls at 3100. This keeps a voltage that
    // hovers at a limit from flipping the band.
    const struct { int old, mv, want; } cases[] = {
        {0, 0, 0},    {0, 3251, 3}, {0, 3250, 2}, {0, 3126, 2}, {0, 3125, 1},
        {3, 3240, 3}, {3, 3226, 3}, {3, 3225, 2}, {2, 3275, 2}, {2, 3276, 3},
        {2, 3101, 2}, {2, 3100, 1}, {1, 3150, 1}, {1, 3151, 2}, {3, 3000, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s2_band(c.old, c.mv), c.want) << c.old << " " << c.mv;
    const s2_dev off{};
    s2_dev a = part(0), b = part(0);
    a.r.battery_mv = 3400;
    b.r.battery_mv = 3300;
    s2_pad_state pair{off, a, b};
    EXPECT_EQ(s2_pad_mv(&pair), 3300) << "the lowest part";
    b.r.battery_mv = 2499;
    // The state holds copies of its parts, so the changed b needs a new one.
    s2_pad_state odd{off, a, b};
    EXPECT_EQ(s2_pad_mv(&odd), 3400) << "a voltage outside 2500..5000 does not count";
    // With no part connected there is no voltage to report, and the result is 0.
    s2_pad_state none{};
    EXPECT_EQ(s2_pad_mv(&none), 0);
}

TEST(Switch2Rumble, AmplitudeCodesAndPacket) {
    // The code is a * 1023, rounded, with a held to 0..1. An exact half goes down: 511.5 becomes
    // 511, while 511.6 becomes 512.
    const struct { float a; uint32_t want; } codes[] = {
        {0, 0}, {-1, 0}, {0.5f, 511}, {511.6f / 1023, 512}, {1, 1023}, {2, 1023}};
    for (const auto& c : codes)
        EXPECT_EQ(s2_amp_code(c.a), c.want) << c.a;
    // One leading byte, then two blocks of 16: a sequence byte and three 5-byte frames each.
    uint8_t p[33];
    // Low motor full: 0.98 * 1023 = 1002.54 -> 1003 = 0x3EB; frame
    // 0x181 | 0x3EB << 10 | 0x1E1 << 20 | 0 << 30 = 0x1E1FAD81.
    s2_rumble_packet(p, 0x15, 0xFFFF0000u);
    // A frame is four 10-bit fields, 40 bits in all, stored lowest byte first. The upper half of
    // the last argument drives the low motor. The sequence 0x15 & 15 = 5 gives the 0x75 below.
    const uint8_t frame[5] = {0x81, 0xAD, 0x1F, 0x1E, 0x00};
    EXPECT_EQ(p[0], 0x00);
    for (int b = 0; b < 2; b++) {
        EXPECT_EQ(p[1 + 16 * b], 0x75) << "0x70 | sequence & 15";
        for (int f = 0; f < 3; f++)
            EXPECT_EQ(0, memcmp(p + 2 + 16 * b + 5 * f, frame, 5)) << b << " " << f;
    }
    // Both full: the sum 2 scales each to 0.49 -> 501 = 0x1F5; frame
    // 0x181 | 0x1F5 << 10 | 0x1E1 << 20 | 0x1F5 << 30 = 0x7D5E17D581.
    s2_rumble_packet(p, 0, 0xFFFFFFFFu);
    const uint8_t both[5] = {0x81, 0xD5, 0x17, 0x5E, 0x7D};
    EXPECT_EQ(p[1], 0x70);
    EXPECT_EQ(0, memcmp(p + 2, both, 5));
    // Silence still carries the frequency codes: 0x181 | 0x1E1 << 20 = 0x1E100181.
    s2_rumble_packet(p, 0, 0);
    const uint8_t quiet[5] = {0x81, 0x01, 0x10, 0x1E, 0x00};
    EXPECT_EQ(0, memcmp(p + 2, quiet, 5));
}

}  // namespace

namespace {

TEST(Switch2Queue, EightWaitAtMostAndAFailureWaitsTenSeconds) {
    // The queue and the list of failures outlive a case, so they are emptied before and after.
    switch2_test_queue_reset();
    char path[64];
    for (int i = 0; i < 8; i++) {
        snprintf(path, sizeof path, "/org/bluez/hci0/dev_%d", i);
        // 1 means the device was queued, 0 that it was turned away.
        EXPECT_EQ(switch2_test_queue(path, S2_PID_PRO, 2), 1) << i;
    }
    EXPECT_EQ(switch2_test_queue("/org/bluez/hci0/dev_8", S2_PID_PRO, 2), 0) << "a ninth waits";
    char got[200];
    ASSERT_EQ(switch2_test_take(got, sizeof got), 1);
    EXPECT_STREQ(got, "/org/bluez/hci0/dev_0") << "first in, first out";
    EXPECT_EQ(switch2_test_queue("/org/bluez/hci0/dev_3", S2_PID_PRO, 2), 0) << "already pending";
    EXPECT_EQ(switch2_test_queue("/org/bluez/hci0/dev_8", S2_PID_PRO, 2), 1) << "its turn once one is taken";
    // Empties the queue. The final call finds nothing and must leave got alone, so it still holds
    // the last path taken.
    while (switch2_test_take(got, sizeof got)) {
    }
    EXPECT_STREQ(got, "/org/bluez/hci0/dev_8");
    // A failed device waits for its retry time; a ninth failure takes the
    // place of the earliest, which may then come again.
    switch2_test_fail("/org/bluez/hci0/dev_0");
    EXPECT_EQ(switch2_test_queue("/org/bluez/hci0/dev_0", S2_PID_PRO, 2), 0) << "failed just now";
    // Together with dev_0 this makes nine failures for eight places, so the last one pushes out
    // dev_0, whose retry time is the earliest.
    for (int i = 1; i <= 8; i++) {
        snprintf(path, sizeof path, "/org/bluez/hci0/dev_%d", i);
        // Without the pause two failures could get the same retry time, and which entry is the
        // earliest would be unclear.
        SDL_Delay(2);   // retry times in order of failure
        switch2_test_fail(path);
    }
    EXPECT_EQ(switch2_test_queue("/org/bluez/hci0/dev_0", S2_PID_PRO, 2), 1) << "its entry went to the ninth failure";
    EXPECT_EQ(switch2_test_queue("/org/bluez/hci0/dev_8", S2_PID_PRO, 2), 0);
    // 20 characters of prefix and 150 more make 170. The path is refused whole, since a shortened
    // one could name a different device.
    EXPECT_EQ(switch2_test_queue(("/org/bluez/hci0/dev_" + std::string(150, 'x')).c_str(), S2_PID_PRO, 2), 0)
        << "a path longer than its field";
    switch2_test_queue_reset();
}

}  // namespace

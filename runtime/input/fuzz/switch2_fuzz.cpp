// libFuzzer target of the Switch 2 protocol's decoders: the bytes as a reply
// (taken or not, then read as the data of an identity or calibration read,
// by the low bit of its first byte, and decoded as a stick calibration) and as an input report (decoded,
// composed into a pad of the arrangement the last byte picks, mapped to
// motion, fed to rest detection and the report clock). Nothing reads past the
// bytes given, sticks stay within SDL's range, and motion stays finite.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "input/input_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly `size` bytes, so the address sanitizer sees any read past them.
    std::vector<uint8_t> d(data, data + size);
    const uint8_t* p = d.empty() ? nullptr : d.data();
    if (size >= 1 && s2_reply_ok(p, size)) {
        uint8_t len = (p[0] & 1) ? 0x40 : 11;   // an identity or a calibration read
        if (const uint8_t* mem = s2_read_data(p, size, len)) {
            if (len >= 9) {
                s2_cal c{};
                s2_cal_decode(mem, &c);
                if (c.cx < 0 || c.cx > 4095 || c.miny < 0 || c.miny > 4095)
                    abort();
            }
        }
    }
    s2_report r{};
    if (!s2_report_decode(p, size, &r))
        return 0;
    static s2_rest rest;
    static s2_clock clk;
    s2_rest_feed(&rest, r.raw);
    s2_clock_step(&clk, r.clock_ms, 1000000000ull + r.clock_ms);
    s2_dev dev{};
    dev.have = 1;
    dev.r = r;
    s2_cal_default(&dev.cal[0]);
    s2_cal_default(&dev.cal[1]);
    if (size >= 9 + 16)
        s2_cal_decode(p + 16, &dev.cal[0]);
    s2_pad_state st{};
    int pick = p[size - 1] % 4;
    if (pick == 0) st.pro = dev;
    if (pick == 1 || pick == 3) st.left = dev;
    if (pick == 2 || pick == 3) st.right = dev;
    S2Out o;
    s2_compose(&st, &o);
    for (int16_t a : o.axes)
        if (a < -32767)
            abort();
    int part = s2_motion_part(&st);
    float acc[3], gyro[3];
    s2_motion_map(&st, part, r.raw, rest.have ? rest.bias : nullptr, acc, gyro);
    for (int i = 0; i < 3; i++)
        if (!isfinite(acc[i]) || !isfinite(gyro[i]))
            abort();
    s2_band(p[0] & 3, s2_pad_mv(&st));
    uint8_t pkt[33];
    s2_rumble_packet(pkt, p[1], r.buttons);
    return 0;
}

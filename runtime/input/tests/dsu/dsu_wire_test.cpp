// The DSU wire format against an encoder and decoder of the tests' own, built
// from the protocol's byte layout with zlib's CRC-32.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "input/input_internal.h"

namespace {

// Checks dsu_crc32, dsu_pad_packet, dsu_request, dsu_check, dsu_split_server and dsu_axes one at a
// time, with no socket or thread involved. The little-endian helpers put fields into a vector at
// fixed offsets; encode builds a whole datagram from a Pad with them and seals it with zlib's CRC,
// so dsu_check is fed bytes its own library did not make. In the other direction, packets written
// by the library are taken apart byte by byte. The tests share no state and can run in any order.
uint32_t zcrc(const uint8_t* p, size_t n) { return (uint32_t)crc32(0L, p, (uInt)n); }

void w16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void w32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (v >> (8 * i)) & 0xFF;
}
void wf(std::vector<uint8_t>& b, size_t at, float f)
{
    // Goes through memcpy so the float's exact bits reach the wire, NaN and infinity included.
    uint32_t u;
    memcpy(&u, &f, 4);
    w32(b, at, u);
}
// The top byte is widened before its shift: 0x80 << 24 would not fit a signed int.
uint32_t r32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// A server pad-data message; length is the header's length field (84 for the
// usual 100 bytes), extra bytes of the body stay zero.
struct Pad {
    // The defaults describe a message that dsu_check accepts, so a case needs to change only the
    // field it is about.
    int slot = 0, state = 2, model = 2, connected = 1;
    float acc[3] = {0.25f, -1.0f, 0.5f};
    float gyro[3] = {10.0f, -20.0f, 30.0f};
    uint16_t length = 84;
    uint16_t version = 1001;
    const char* magic = "DSUS";
    uint32_t type = 0x100002;
};
std::vector<uint8_t> encode(const Pad& p)
{
    // Never shorter than 100 bytes, since the fixed fields reach up to byte 99 whatever length
    // claims: length 83 still gives 100 bytes, length 120 gives 136.
    std::vector<uint8_t> b(16 + p.length < 100 ? 100 : 16 + p.length, 0);
    memcpy(b.data(), p.magic, 4);
    w16(b, 4, p.version);
    w16(b, 6, p.length);
    w32(b, 12, 0x12345678);
    w32(b, 16, p.type);
    b[20] = (uint8_t)p.slot;
    b[21] = (uint8_t)p.state;
    b[22] = (uint8_t)p.model;
    b[31] = (uint8_t)p.connected;
    for (int i = 0; i < 3; i++) {
        wf(b, 76 + 4 * i, p.acc[i]);
        wf(b, 88 + 4 * i, p.gyro[i]);
    }
    // The CRC covers what the header claims, 16 + length bytes, which for length 83 is 99 of the
    // 100.
    size_t crc_len = 16u + p.length <= b.size() ? 16u + p.length : b.size();
    // Has to come last: the CRC is taken over the finished message while its own four bytes are
    // still zero. A message with a wrong field thus still carries a matching CRC, and its refusal
    // is due to that field.
    w32(b, 8, zcrc(b.data(), crc_len));
    return b;
}

TEST(DsuWire, Crc32IsTheStandardOne)
{
    const uint8_t check[] = "123456789";
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits; the length 9 leaves
    // out the string's terminator.
    EXPECT_EQ(dsu_crc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(dsu_crc32(check, 0), 0u);
    // A negative length counts as empty and must not turn into a huge unsigned one.
    EXPECT_EQ(dsu_crc32(check, -3), 0u);
    std::vector<uint8_t> big(1000);
    // 37 is odd, so each run of 256 bytes goes through all 256 byte values.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)(i * 37 + 11);
    EXPECT_EQ(dsu_crc32(big.data(), (int)big.size()), zcrc(big.data(), big.size()));
}

// Every byte of the 100-byte pad-data message, and its CRC checked by Python's zlib.
TEST(DsuWire, PadPacketLayoutAndCrc)
{
    const float acc[3] = {0.5f, -1.0f, 2.0f}, gyro[3] = {45.0f, 90.0f, -30.0f};
    uint8_t pkt[100];
    // The filler exposes any byte that dsu_pad_packet leaves unwritten; the zero checks below
    // would read 0xEE there.
    memset(pkt, 0xEE, sizeof pkt);
    ASSERT_EQ(dsu_pad_packet(pkt, 1, 0x01020304, 0x1122334455667788ull, acc, gyro), 100);
    EXPECT_EQ(memcmp(pkt, "DSUS", 4), 0);
    EXPECT_EQ(pkt[4] | pkt[5] << 8, 1001);
    EXPECT_EQ(pkt[6] | pkt[7] << 8, 84);
    EXPECT_EQ(r32(pkt + 16), 0x100002u);
    EXPECT_EQ(pkt[20], 1);
    EXPECT_EQ(pkt[21], 2);
    EXPECT_EQ(pkt[22], 2);
    EXPECT_EQ(pkt[23], 1);
    for (int i = 24; i < 30; i++)
        EXPECT_EQ(pkt[i], 0) << i;
    EXPECT_EQ(pkt[30], 5);
    EXPECT_EQ(pkt[31], 1);
    EXPECT_EQ(r32(pkt + 32), 0x01020304u);
    for (int i = 36; i < 40; i++)
        EXPECT_EQ(pkt[i], 0) << i;
    for (int i = 40; i < 44; i++)
        EXPECT_EQ(pkt[i], 0x80) << i;
    for (int i = 44; i < 68; i++)
        EXPECT_EQ(pkt[i], 0) << i;
    // The 64-bit time is little-endian, so its low half comes first.
    EXPECT_EQ(r32(pkt + 68), 0x55667788u);
    EXPECT_EQ(r32(pkt + 72), 0x11223344u);
    float f[6];
    // f[0..2] is the acceleration and f[3..5] the gyro, both exactly as passed in: no axis swap
    // and no change of unit on the wire.
    memcpy(f, pkt + 76, 24);
    EXPECT_EQ(f[0], 0.5f);
    EXPECT_EQ(f[2], 2.0f);
    EXPECT_EQ(f[4], 90.0f);
    EXPECT_EQ(f[5], -30.0f);

    uint32_t crc = r32(pkt + 8);
    uint8_t z[100];
    memcpy(z, pkt, 100);
    // The sender computed the CRC with this field at zero, so it must be zero again before
    // recomputing.
    memset(z + 8, 0, 4);
    std::string hex;
    char h[3];
    for (uint8_t c : z) {
        snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    // The packet travels as 200 hex digits in one argument, which the shell passes on without
    // quoting.
    std::string cmd = "python3 -c 'import zlib,sys; print(zlib.crc32(bytes.fromhex(sys.argv[1])))' " + hex;
    FILE* py = popen(cmd.c_str(), "r");
    ASSERT_NE(py, nullptr);
    unsigned long want = 0;
    ASSERT_EQ(fscanf(py, "%lu", &want), 1);
    ASSERT_EQ(pclose(py), 0);
    EXPECT_EQ(crc, (uint32_t)want);
}

TEST(DsuWire, RequestLayout)
{
    uint8_t r[28];
    dsu_request(r, 0xA1B2C3D4);
    EXPECT_EQ(memcmp(r, "DSUC", 4), 0);
    EXPECT_EQ(r[4] | r[5] << 8, 1001);
    EXPECT_EQ(r[6] | r[7] << 8, 12);
    EXPECT_EQ(r32(r + 12), 0xA1B2C3D4u);
    // The same type value as in the pad-data message; the magic tells the two directions apart.
    EXPECT_EQ(r32(r + 16), 0x100002u);
    for (int i = 20; i < 28; i++)
        EXPECT_EQ(r[i], 0) << i;
    uint32_t crc = r32(r + 8);
    memset(r + 8, 0, 4);
    EXPECT_EQ(crc, zcrc(r, 28));
}

TEST(DsuWire, DatagramChecks)
{
    const float nan = NAN;
    struct Case {
        const char* what;
        Pad pad;
        int trim;       // bytes cut from the end after encoding
        int flip;       // byte inverted after the CRC was computed, -1 none
        int want;
    };
    std::vector<Case> cases;
    cases.push_back({"good", Pad{}, 0, -1, DSU_OK});
    cases.push_back({"bad CRC", Pad{}, 0, 30, DSU_CRC});
    Pad p;
    p.slot = 4;
    cases.push_back({"slot 4", p, 0, -1, DSU_SLOT});
    // Starts over from a good message, so that each case has a single fault.
    p = Pad{};
    p.state = 1;
    cases.push_back({"slot state 1", p, 0, -1, DSU_STATE});
    p = Pad{};
    p.connected = 0;
    cases.push_back({"not connected", p, 0, -1, DSU_STATE});
    p = Pad{};
    p.length = 83;
    cases.push_back({"length 83", p, 0, -1, DSU_LENGTH});
    p = Pad{};
    // 496 and 497 sit on either side of the limit: 512 bytes in total pass, 513 do not.
    p.length = 497;
    cases.push_back({"length 497", p, 0, -1, DSU_LENGTH});
    p = Pad{};
    p.length = 496;
    cases.push_back({"length 496", p, 0, -1, DSU_OK});
    p = Pad{};
    p.length = 120;
    // The header claims 136 bytes but 126 arrive. That is a length error, not a short datagram, as
    // the fixed 100 bytes are there.
    cases.push_back({"length beyond what arrived", p, 10, -1, DSU_LENGTH});
    cases.push_back({"99 bytes", Pad{}, 1, -1, DSU_SHORT});
    p = Pad{};
    p.magic = "DSUC";
    cases.push_back({"client magic", p, 0, -1, DSU_MAGIC});
    p = Pad{};
    p.version = 1000;
    cases.push_back({"version 1000", p, 0, -1, DSU_VERSION});
    p = Pad{};
    p.type = 0x100001;
    cases.push_back({"port info type", p, 0, -1, DSU_TYPE});
    p = Pad{};
    p.acc[1] = nan;
    cases.push_back({"NaN acceleration", p, 0, -1, DSU_VALUE});
    p = Pad{};
    p.gyro[2] = INFINITY;
    cases.push_back({"infinite rate", p, 0, -1, DSU_VALUE});
    for (const Case& c : cases) {
        std::vector<uint8_t> b = encode(c.pad);
        b.resize(b.size() - (size_t)c.trim);
        if (c.flip >= 0)
            b[(size_t)c.flip] ^= 1;
        DsuSample s{};
        // A slot no message can deliver, to show below that dsu_check leaves the sample alone when
        // it refuses.
        s.slot = -7;
        int why = dsu_check(b.data(), (int)b.size(), &s);
        EXPECT_EQ(why, c.want) << c.what << ": " << dsu_check_text(why);
        if (c.want == DSU_OK) {
            EXPECT_EQ(s.slot, c.pad.slot) << c.what;
            EXPECT_EQ(s.model, 2) << c.what;
            EXPECT_EQ(s.acc[1], -1.0f) << c.what;
            EXPECT_EQ(s.gyro[2], 30.0f) << c.what;
        } else {
            EXPECT_EQ(s.slot, -7) << c.what << ": a refused datagram wrote the sample";
        }
    }
}

TEST(DsuWire, ServerSetting)
{
    struct Case {
        const char* text;
        int ok;
        const char* host;
        int port;
    };
    // Without a port the result is 26760. Several colons outside brackets make the whole text an
    // IPv6 host, so "fe80::1:2" does not mean port 2. Ports run from 1 to 65535, digits only, and
    // an empty host is refused.
    const Case cases[] = {
        {"localhost", 1, "localhost", 26760},
        {"127.0.0.1:26761", 1, "127.0.0.1", 26761},
        {"[::1]:26761", 1, "::1", 26761},
        {"[::1]", 1, "::1", 26760},
        {"fe80::1:2", 1, "fe80::1:2", 26760},
        {"::1", 1, "::1", 26760},
        {"host:65535", 1, "host", 65535},
        {"", 0, "", 0},
        {":26760", 0, "", 0},
        {"host:", 0, "", 0},
        {"host:0", 0, "", 0},
        {"host:65536", 0, "", 0},
        {"host:12x", 0, "", 0},
        {"host:-5", 0, "", 0},
        {"[::1", 0, "", 0},
        {"[::1]x", 0, "", 0},
        {"[]:26760", 0, "", 0},
    };
    for (const Case& c : cases) {
        char host[160] = "junk";
        int port = -1;
        int ok = dsu_split_server(c.text, host, sizeof host, &port);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    char small[4];
    int port;
    // "longhost" needs nine bytes with its terminator; a host that does not fit is refused, not
    // cut to another name.
    EXPECT_EQ(dsu_split_server("longhost:1", small, sizeof small, &port), 0);
}

// The console's frame by hand: acc (a0, -a2, a1), gyro (g0, g2, -g1) in rad/s.
TEST(DsuWire, Axes)
{
    struct Case {
        float a[3], g[3];
        double want_a[3], want_g[3];
    };
    const double d = M_PI / 180.0;
    // The second row has three different accelerations, so any swapped axis or sign shows: (1, 2,
    // 3) becomes (1, -3, 2). In the last row the rates (-10, 20, -40) become (-10, -40, -20)
    // degrees, then radians.
    const Case cases[] = {
        {{0, -1, 0}, {0, 90, 0}, {0, 0, -1}, {0, 0, -M_PI / 2}},
        {{1, 2, 3}, {45, 0, 0}, {1, -3, 2}, {M_PI / 4, 0, 0}},
        {{0, 0, 0}, {0, 0, 30}, {0, 0, 0}, {0, M_PI / 6, 0}},
        {{-0.5f, 0.25f, 4}, {-10, 20, -40}, {-0.5, -4, 0.25}, {-10 * d, -40 * d, -20 * d}},
    };
    for (const Case& c : cases) {
        double a[3], g[3];
        dsu_axes(c.a, c.g, a, g);
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(a[i], c.want_a[i], 1e-6);
            EXPECT_NEAR(g[i], c.want_g[i], 1e-6);
        }
    }
}

}  // namespace

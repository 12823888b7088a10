// The DSU wire format: CRC-32, the client's request, the server's pad-data
// message, the checks a received datagram must pass, the server setting's
// host and port, and the axis conversion to the console's frame. Pure: no
// locks, no settings, no logging (the datagram check's fuzz target builds it
// alone).
#include <math.h>

#include <array>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "input/input_internal.h"

namespace {

constexpr uint32_t kPadData = 0x100002;
constexpr uint16_t kVersion = 1001;
constexpr uint32_t kServerId = 0x7151E5D0;

// Entry i is what eight shift steps, low bit first, make of byte i, so dsu_crc32 can take a whole
// byte per lookup. For example 0x80 shifts down to 1 in seven steps and the eighth gives
// 0xEDB88320.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

void put16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The top byte is cast first because 0x80 or more shifted left by 24 would not fit a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
float getf(const uint8_t* p)
{
    uint32_t u = get32(p);
    float f;
    memcpy(&f, &u, 4);
    return f;
}
void putf(uint8_t* p, float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    put32(p, u);
}

// The header of every datagram; the CRC is filled by seal().
void header(uint8_t* p, const char* magic, uint16_t length, uint32_t sender)
{
    memcpy(p, magic, 4);
    put16(p + 4, kVersion);
    put16(p + 6, length);
    // The CRC covers the whole packet with its own field zero; dsu_check zeroes the same four
    // bytes before it compares.
    put32(p + 8, 0);
    put32(p + 12, sender);
}
// Must come last: a byte written after it makes the CRC wrong.
void seal(uint8_t* p, int n) { put32(p + 8, dsu_crc32(p, n)); }

}  // namespace

uint32_t dsu_crc32(const uint8_t* p, int n)
{
    if (!p || n <= 0)
        return 0;
    // Starting from all ones and inverting at the end is the usual CRC-32, which gives 0xCBF43926
    // for "123456789".
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < n; i++)
        c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void dsu_axes(const float acc_g[3], const float gyro_deg_s[3], double acc[3], double gyro[3])
{
    const double k = M_PI / 180.0;
    acc[0] = acc_g[0];
    // Y and z trade places, but the sign flips on a different axis for each sensor: here on the
    // new y, for the gyroscope on the new z. A yaw of 90 degrees/s thus becomes gyro[2] = -1.5708
    // rad/s.
    acc[1] = -(double)acc_g[2];
    acc[2] = acc_g[1];
    gyro[0] = gyro_deg_s[0] * k;
    gyro[1] = gyro_deg_s[2] * k;
    gyro[2] = -(double)gyro_deg_s[1] * k;
}

int dsu_pad_packet(uint8_t* out, int slot, uint32_t number, uint64_t stamp_us, const float acc_g[3],
                   const float gyro_deg_s[3])
{
    memset(out, 0, 100);
    // The length field leaves out the 16 header bytes: 100 - 16 = 84.
    header(out, "DSUS", 84, kServerId);
    put32(out + 16, kPadData);
    out[20] = (uint8_t)slot;
    out[21] = 2;    // connected
    out[22] = 2;    // full gyro
    out[23] = 1;    // USB
    out[30] = 5;    // battery full
    out[31] = 1;
    put32(out + 32, number);
    memset(out + 40, 0x80, 4);
    put32(out + 68, (uint32_t)stamp_us);
    put32(out + 72, (uint32_t)(stamp_us >> 32));
    for (int i = 0; i < 3; i++) {
        putf(out + 76 + 4 * i, acc_g[i]);
        putf(out + 88 + 4 * i, gyro_deg_s[i]);
    }
    seal(out, 100);
    return 100;
}

void dsu_request(uint8_t out[28], uint32_t client_id)
{
    memset(out, 0, 28);
    header(out, "DSUC", 12, client_id);
    put32(out + 16, kPadData);
    seal(out, 28);
}

int dsu_check(const uint8_t* p, int n, DsuSample* out)
{
    // Comes first because the checks below read fixed offsets up to byte 99.
    if (!p || n < 100)
        return DSU_SHORT;
    if (memcmp(p, "DSUS", 4) != 0)
        return DSU_MAGIC;
    if (get16(p + 4) != kVersion)
        return DSU_VERSION;
    if (get32(p + 16) != kPadData)
        return DSU_TYPE;
    int length = get16(p + 6);
    // The upper limit keeps length + 16 within the 512 bytes of copy, and the last test keeps the
    // read within what arrived. Bytes after the stated length are ignored.
    if (length < 84 || length > 496 || length + 16 > n)
        return DSU_LENGTH;
    uint8_t copy[512];
    memcpy(copy, p, (size_t)length + 16);
    put32(copy + 8, 0);
    if (dsu_crc32(copy, length + 16) != get32(p + 8))
        return DSU_CRC;
    if (p[20] >= 4)
        return DSU_SLOT;
    if (p[21] != 2 || p[31] == 0)
        return DSU_STATE;
    // Filled locally, so a bad value found halfway leaves *out untouched.
    DsuSample s{};
    s.slot = p[20];
    s.model = p[22];
    for (int i = 0; i < 3; i++) {
        s.acc[i] = getf(p + 76 + 4 * i);
        s.gyro[i] = getf(p + 88 + 4 * i);
        if (!isfinite(s.acc[i]) || !isfinite(s.gyro[i]))
            return DSU_VALUE;
    }
    if (out)
        *out = s;
    return DSU_OK;
}

const char* dsu_check_text(int why)
{
    switch (why) {
    case DSU_OK: return "accepted";
    case DSU_SHORT: return "shorter than 100 bytes";
    case DSU_MAGIC: return "not DSUS";
    case DSU_VERSION: return "another protocol version";
    case DSU_TYPE: return "not pad data";
    case DSU_LENGTH: return "length field out of range";
    case DSU_CRC: return "CRC mismatch";
    case DSU_SLOT: return "slot above 3";
    case DSU_STATE: return "pad not connected";
    case DSU_VALUE: return "a motion value that is not a number";
    default: return "?";
    }
}

int dsu_split_server(const char* text, char* host, size_t host_size, int* port)
{
    if (!text || !host || host_size == 0 || !port)
        return 0;
    // Set before any parsing: a refused text leaves an empty host and the default port.
    host[0] = 0;
    *port = 26760;
    const char* h = text;
    size_t hn;
    const char* ptext = nullptr;
    // Brackets separate the colons of an IPv6 address from the port's: "[::1]:5000" gives host
    // "::1" and port 5000.
    if (text[0] == '[') {
        const char* close = strchr(text, ']');
        if (!close)
            return 0;
        h = text + 1;
        hn = (size_t)(close - h);
        if (close[1] == ':')
            ptext = close + 2;
        else if (close[1] != 0)
            return 0;
    } else {
        const char* c = strchr(text, ':');
        // Exactly one colon marks a port. With several, as in "::1", the whole text is the host.
        if (c && !strchr(c + 1, ':')) {
            hn = (size_t)(c - text);
            ptext = c + 1;
        } else {
            hn = strlen(text);
        }
    }
    // Equality is refused too, since the terminating zero needs a byte.
    if (hn == 0 || hn >= host_size)
        return 0;
    if (ptext) {
        char* end;
        long v = strtol(ptext, &end, 10);
        // strtol would skip spaces and take a sign, so the first character must be a digit; this
        // also refuses the empty port of "host:". A number too large for long is clamped and fails
        // the range test.
        if (ptext[0] < '0' || ptext[0] > '9' || *end != 0 || v < 1 || v > 65535)
            return 0;
        *port = (int)v;
    }
    memcpy(host, h, hn);
    host[hn] = 0;
    return 1;
}

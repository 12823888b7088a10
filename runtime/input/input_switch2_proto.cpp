// The Switch 2 controller protocol as pure functions: packets, reports,
// calibration, sticks and buttons, motion axes, gyro rest, the report clock,
// battery bands and rumble packets. No state, no locks, no logging; any thread.
#include <SDL3/SDL_gamepad.h>
#include <math.h>
#include <string.h>

#include "input/input_internal.h"

namespace {

constexpr uint64_t MS = 1000000ull;
constexpr float ACC_SCALE = 9.80665f / 4096.0f;
constexpr float GYRO_SCALE = 0.0010594148f;

uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
// Band 1 has no lower limit, so a zero or negative reading lands there too; s2_band screens those
// out first.
int band_of(int mv) { return mv >= 3251 ? 3 : mv >= 3126 ? 2 : 1; }

}  // namespace

const uint8_t s2_led_pattern[8] = {1, 3, 7, 15, 9, 5, 13, 6};

const char* s2_model(uint16_t pid) {
    if (pid == S2_PID_JOYCON_L)
        return "Joy-Con 2 (L)";
    if (pid == S2_PID_PRO)
        return "Pro Controller 2";
    return "Joy-Con 2 (R)";
}

// out needs room for 8 + n bytes, and n must fit the one length byte. With n at 0 the payload is
// never touched.
size_t s2_command_packet(uint8_t* out, uint8_t cmd, uint8_t sub, const uint8_t* payload, size_t n) {
    out[0] = cmd;
    out[1] = 0x91;
    out[2] = 0x01;
    out[3] = sub;
    out[4] = 0x00;
    out[5] = (uint8_t)n;
    out[6] = out[7] = 0x00;
    if (n)
        memcpy(out + 8, payload, n);
    return 8 + n;
}

// The lower bound of 60 covers the furthest read, bytes 58 and 59 for raw[5]. On a 0 return, r is
// left untouched.
int s2_report_decode(const uint8_t* d, size_t n, s2_report* r) {
    if (n < 60 || n > 80)
        return 0;
    r->clock_ms = rd32(d);
    r->buttons = rd32(d + 4);
    // Two 12-bit values share three bytes, the middle byte split by nibble: 0x34 0x12 0xAB gives
    // lx 0x234 and ly 0xAB1.
    r->lx = (uint16_t)(d[10] | (d[11] & 0x0F) << 8);
    r->ly = (uint16_t)(d[11] >> 4 | d[12] << 4);
    r->rx = (uint16_t)(d[13] | (d[14] & 0x0F) << 8);
    r->ry = (uint16_t)(d[14] >> 4 | d[15] << 4);
    r->mouse_x = (int16_t)rd16(d + 16);
    r->mouse_y = (int16_t)rd16(d + 18);
    r->mouse_q = rd16(d + 20);
    r->mouse_s = rd16(d + 22);
    r->battery_mv = rd16(d + 31);
    for (int i = 0; i < 6; i++)
        r->raw[i] = (int16_t)rd16(d + 48 + 2 * i);
    return 1;
}

int s2_reply_ok(const uint8_t* d, size_t n) { return n >= 8 && (d[1] == 1 || d[1] == 2); }

// The result points into reply, so it lasts no longer than that buffer. Checking n first also
// covers the read of reply[8].
const uint8_t* s2_read_data(const uint8_t* reply, size_t n, uint8_t len) {
    if (n < 16u + len || reply[8] != len)
        return nullptr;
    return reply + 16;
}

// With valid at 0, s2_axis ignores these numbers and uses its own equal constants, so a change
// here must be made there too.
void s2_cal_default(s2_cal* c) {
    c->cx = c->cy = 2048;
    c->maxx = c->maxy = c->minx = c->miny = 1200;
    c->valid = 0;
}

// Reads nine bytes as three packed pairs: centre, reach above it, reach below it. The reaches are
// distances from the centre, not absolute positions.
void s2_cal_decode(const uint8_t* d, s2_cal* c) {
    float v[6];
    for (int i = 0; i < 3; i++) {
        const uint8_t* b = d + 3 * i;
        v[2 * i] = (float)(b[0] | (b[1] & 0x0F) << 8);
        v[2 * i + 1] = (float)(b[1] >> 4 | b[2] << 4);
    }
    c->cx = v[0];
    c->cy = v[1];
    c->maxx = v[2];
    c->maxy = v[3];
    c->minx = v[4];
    c->miny = v[5];
    // s2_axis divides by these reaches, so one too small, or zero, rejects the whole calibration.
    c->valid = c->maxx > 100 && c->maxy > 100 && c->minx > 100 && c->miny > 100;
}

// Without calibration, raw 2648 is 600 above centre, half of 1200, giving 16384 for x and -16384
// for y. The dead zone of 40 is not subtracted, so output jumps from 0 to about 1120 at its edge.
int16_t s2_axis(uint16_t raw, const s2_cal* c, int is_y) {
    float centre = 2048, up = 1200, down = 1200;
    if (c && c->valid) {
        centre = is_y ? c->cy : c->cx;
        up = is_y ? c->maxy : c->maxx;
        down = is_y ? c->miny : c->minx;
    }
    float d = (float)raw - centre, v = 0;
    if (d > 40)
        v = fminf(d / up, 1.0f);
    else if (d < -40)
        v = -fminf(-d / down, 1.0f);
    // The clamp to 1 keeps s within 32767 either way, so negating it for y still fits int16_t.
    long s = lroundf(v * 32767.0f);
    return (int16_t)(is_y ? -s : s);
}

void s2_compose(const s2_pad_state* st, S2Out* o) {
    memset(o, 0, sizeof *o);
    int lone = !st->pro.have && (st->left.have != st->right.have);
    uint32_t bits = 0;
    const s2_dev* parts[3] = {&st->pro, &st->left, &st->right};
    for (const s2_dev* p : parts)
        if (p->have)
            bits |= p->r.buttons;
    // Bits 4, 5, 20 and 21 have no row in MAP; they count only here, where a single Joy-Con turns
    // them into shoulder buttons.
    if (lone) {
        if (bits & (1u << 5 | 1u << 21))
            bits |= 1u << 22;
        if (bits & (1u << 4 | 1u << 20))
            bits |= 1u << 6;
    }
    static const struct { uint8_t bit; uint8_t button; } MAP[] = {
        {3, SDL_GAMEPAD_BUTTON_EAST},          {2, SDL_GAMEPAD_BUTTON_SOUTH},
        {1, SDL_GAMEPAD_BUTTON_NORTH},         {0, SDL_GAMEPAD_BUTTON_WEST},
        {11, SDL_GAMEPAD_BUTTON_LEFT_STICK},   {10, SDL_GAMEPAD_BUTTON_RIGHT_STICK},
        {22, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER}, {6, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER},
        {9, SDL_GAMEPAD_BUTTON_START},         {8, SDL_GAMEPAD_BUTTON_BACK},
        {19, SDL_GAMEPAD_BUTTON_DPAD_LEFT},    {17, SDL_GAMEPAD_BUTTON_DPAD_UP},
        {18, SDL_GAMEPAD_BUTTON_DPAD_RIGHT},   {16, SDL_GAMEPAD_BUTTON_DPAD_DOWN},
        {12, SDL_GAMEPAD_BUTTON_GUIDE},
    };
    for (const auto& m : MAP)
        if (bits & 1u << m.bit)
            o->buttons |= 1u << m.button;
    o->axes[4] = (bits & 1u << 23) ? 32767 : 0;
    o->axes[5] = (bits & 1u << 7) ? 32767 : 0;
    if (st->pro.have) {
        const s2_report& r = st->pro.r;
        o->axes[0] = s2_axis(r.lx, &st->pro.cal[0], 0);
        o->axes[1] = s2_axis(r.ly, &st->pro.cal[0], 1);
        o->axes[2] = s2_axis(r.rx, &st->pro.cal[1], 0);
        o->axes[3] = s2_axis(r.ry, &st->pro.cal[1], 1);
        return;
    }
    // A Joy-Con's one stick arrives in the field of its side.
    if (st->left.have) {
        o->axes[0] = s2_axis(st->left.r.lx, &st->left.cal[0], 0);
        o->axes[1] = s2_axis(st->left.r.ly, &st->left.cal[0], 1);
    }
    if (st->right.have) {
        // A right Joy-Con alone drives the left stick axes; beside a left one it moves to the
        // right stick axes.
        int to = st->left.have ? 2 : 0;
        o->axes[to] = s2_axis(st->right.r.rx, &st->right.cal[0], 0);
        o->axes[to + 1] = s2_axis(st->right.r.ry, &st->right.cal[0], 1);
    }
}

// The result is the part index s2_motion_map expects, or -1 with nothing connected. In a pair, the
// right Joy-Con supplies the motion.
int s2_motion_part(const s2_pad_state* st) {
    if (st->pro.have)
        return 0;
    if (st->right.have)
        return 2;
    if (st->left.have)
        return 1;
    return -1;
}

void s2_motion_map(const s2_pad_state* st, int part, const int16_t raw[6], const float* bias, float acc[3],
                   float gyro[3]) {
    // Each entry is a source index counted from 1, so that the sign can mark a flip. In LONE_L the
    // leading -2 makes m[0] equal -v[1].
    static const int8_t PRO[6] = {2, -1, -3, -5, 4, 6}, PAIR[6] = {-1, -2, -3, 4, 5, 6},
                        LONE_L[6] = {-2, 1, -3, 5, -4, 6};
    const int8_t* map = PRO;
    if (part == 2 && st->left.have)
        map = PAIR;
    else if (part == 1)
        map = LONE_L;
    float v[6];
    for (int i = 0; i < 6; i++)
        v[i] = raw[i] - (i >= 3 && bias ? bias[i - 3] : 0.0f);
    float m[6];
    for (int i = 0; i < 6; i++) {
        int k = map[i] < 0 ? -map[i] : map[i];
        m[i] = map[i] < 0 ? -v[k - 1] : v[k - 1];
    }
    acc[0] = -m[0] * ACC_SCALE;
    acc[1] = -m[1] * ACC_SCALE;
    acc[2] = m[2] * ACC_SCALE;
    gyro[0] = m[3] * GYRO_SCALE;
    gyro[1] = m[4] * GYRO_SCALE;
    gyro[2] = -m[5] * GYRO_SCALE;
}

// Returns 1 only when a full window of still samples has updated the bias.
int s2_rest_feed(s2_rest* r, const int16_t raw[6]) {
    int still = r->n > 0;
    for (int i = 0; i < 3 && still; i++) {
        int16_t g = raw[3 + i], a = raw[i];
        int gmin = g < r->gmin[i] ? g : r->gmin[i], gmax = g > r->gmax[i] ? g : r->gmax[i];
        int amin = a < r->amin[i] ? a : r->amin[i], amax = a > r->amax[i] ? a : r->amax[i];
        if (gmax - gmin > 100 || amax - amin > 300)
            still = 0;
    }
    // The sample that broke the window seeds the next one, so its ranges start from real values.
    if (!still) {
        r->n = 0;
        for (int i = 0; i < 3; i++) {
            r->sum[i] = 0;
            r->gmin[i] = r->gmax[i] = raw[3 + i];
            r->amin[i] = r->amax[i] = raw[i];
        }
    }
    for (int i = 0; i < 3; i++) {
        int16_t g = raw[3 + i], a = raw[i];
        if (g < r->gmin[i]) r->gmin[i] = g;
        if (g > r->gmax[i]) r->gmax[i] = g;
        if (a < r->amin[i]) r->amin[i] = a;
        if (a > r->amax[i]) r->amax[i] = a;
        r->sum[i] += g;
    }
    if (++r->n < 33)
        return 0;
    float mean[3];
    int ok = 1;
    // A slow, steady turn has little spread as well, so a large mean is refused as bias.
    for (int i = 0; i < 3; i++) {
        mean[i] = (float)r->sum[i] / 33.0f;
        if (fabsf(mean[i]) > 60)
            ok = 0;
    }
    r->n = 0;
    if (!ok)
        return 0;
    // Later windows are averaged in: a bias of 10 and a new mean of 20 give 15.
    for (int i = 0; i < 3; i++)
        r->bias[i] = r->have ? (r->bias[i] + mean[i]) / 2 : mean[i];
    r->have = 1;
    return 1;
}

uint64_t s2_clock_step(s2_clock* c, uint32_t ms, uint64_t at) {
    uint64_t t = at;
    // Unsigned subtraction survives counter wrap: 0xFFFFFFFF to 4 gives 5. A step backwards
    // becomes huge and restarts the clock from at.
    uint32_t d = ms - c->ms;
    if (c->have && d <= 1000) {
        t = c->ns + (uint64_t)d * MS;
        if (t < c->ns + 1000)
            t = c->ns + 1000;
        // This cap comes after the minimum step and wins over it, so the result never lies ahead
        // of arrival.
        if (t > at)
            t = at;
        // Testing at first keeps the unsigned subtraction from wrapping near time zero.
        if (at > 60 * MS && t < at - 60 * MS)
            t = at - 60 * MS;
    }
    c->have = 1;
    c->ms = ms;
    c->ns = t;
    return t;
}

// Reports the lowest plausible voltage among connected parts, or 0 if there is none.
int s2_pad_mv(const s2_pad_state* st) {
    int mv = 0;
    const s2_dev* parts[3] = {&st->pro, &st->left, &st->right};
    for (const s2_dev* p : parts) {
        int v = p->r.battery_mv;
        if (p->have && v >= 2500 && v <= 5000 && (mv == 0 || v < mv))
            mv = v;
    }
    return mv;
}

int s2_band(int old, int mv) {
    if (mv <= 0)
        return 0;
    int b = band_of(mv);
    if (old <= 0 || b == old)
        return b;
    // The 25 mV margin stops flicker at a threshold. From band 3, 3240 tests as 3265 and stays;
    // 3225 tests as 3250 and drops to 2.
    return band_of(b < old ? mv + 25 : mv - 25);
}

uint32_t s2_amp_code(float a) {
    // Written as a negated comparison so that NaN also yields 0.
    if (!(a > 0))
        return 0;
    uint32_t c = (uint32_t)ceilf(a * 1023.0f - 0.5f);
    // The cap keeps the code within ten bits, so it cannot spill into its neighbour in the packed
    // word.
    return c > 1023 ? 1023 : c;
}

void s2_rumble_packet(uint8_t out[33], uint8_t seq, uint32_t word) {
    float lo = (float)(word >> 16) / 65535.0f, hi = (float)(word & 0xFFFF) / 65535.0f;
    // Scales the pair so that the sum stays within 0.98. With both halves full, k is 0.49 and each
    // code is 501.
    float k = lo + hi > 1.0f ? 0.98f / (lo + hi) : 0.98f;
    uint64_t f = 0x181ull | (uint64_t)s2_amp_code(lo * k) << 10 | 0x1E1ull << 20 | (uint64_t)s2_amp_code(hi * k) << 30;
    out[0] = 0x00;
    // Both 16-byte blocks are identical, each repeating the same five bytes three times, low byte
    // first. Only the low four bits of seq are sent, so it wraps at 16.
    for (int b = 0; b < 2; b++) {
        uint8_t* blk = out + 1 + 16 * b;
        blk[0] = (uint8_t)(0x70 | (seq & 0x0F));
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 5; j++)
                blk[1 + 5 * i + j] = (uint8_t)(f >> (8 * j));
    }
}


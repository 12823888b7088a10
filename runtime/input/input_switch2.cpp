// Switch 2 controllers: the session above the Bluetooth link. Commands and
// their replies, identity, stick calibration and pairing, input reports into
// SDL virtual gamepads with motion, and the player LEDs, rumble and battery of
// each pad. The controller is outside the program: every reply and report is
// checked for length and fields before use, and a bad one is dropped.
#include <SDL3/SDL.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "input/input_internal.h"
#include "platform/platform.h"

struct S2Pad {
    s2_pad_state st;
    S2Session *pro, *left, *right;
    SDL_JoystickID id;
    SDL_Joystick* js;
    std::atomic<uint32_t> rumble;
    int index;
    int band;
    S2Pad* next;
};

struct S2Session {
    S2Link* link;
    const S2LinkOps* ops;
    uint16_t pid;
    int use;
    uint8_t host[6];
    S2Pad* pad;
    s2_cal cal[2];
    s2_rest rest;
    float factory[3];
    int have_factory;
    s2_clock clk;
    uint8_t want;
    uint8_t reply[96];
    size_t reply_n;
    int got;
    uint8_t vseq;
    int quiet;
    uint64_t rate_t0;
    uint32_t rate_c0;
    uint32_t rate_n;
    int rate_done;
    uint64_t next_led;
    char serial[15];
};

namespace {

constexpr uint64_t MS = 1000000ull;
constexpr uint64_t REPLY_WAIT_NS = 2000 * MS;
constexpr float ACC_SCALE = 9.80665f / 4096.0f;
constexpr float GYRO_SCALE = 0.0010594148f;

S2Pad* g_pads;   // newest first; the "switch2" thread only
std::atomic<uint64_t> g_battery[8];
std::atomic<uint64_t> g_dropped;

void drop(const char* what, size_t n) {
    uint64_t c = ++g_dropped;
    // The first few and then every power of two: a babbling controller must
    // not flood the log.
    if (c <= 3 || (c & (c - 1)) == 0)
        rt_log("input: Switch 2: dropped a bad %s (%zu bytes; %llu so far)", what, n, (unsigned long long)c);
}

uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

int band_of(int mv) { return mv >= 3251 ? 3 : mv >= 3126 ? 2 : 1; }

s2_dev* part_dev(S2Pad* p, const S2Session* s) {
    if (p->pro == s)
        return &p->st.pro;
    if (p->left == s)
        return &p->st.left;
    if (p->right == s)
        return &p->st.right;
    return nullptr;
}

const char* band_word(int b) {
    static const char* const w[4] = {"unknown", "low", "medium", "high"};
    return w[b & 3];
}

}  // namespace

const uint8_t s2_led_pattern[8] = {1, 3, 7, 15, 9, 5, 13, 6};

const char* s2_model(uint16_t pid) {
    if (pid == S2_PID_JOYCON_L)
        return "Joy-Con 2 (L)";
    if (pid == S2_PID_PRO)
        return "Pro Controller 2";
    return "Joy-Con 2 (R)";
}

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

int s2_report_decode(const uint8_t* d, size_t n, s2_report* r) {
    if (n < 60 || n > 80)
        return 0;
    r->clock_ms = rd32(d);
    r->buttons = rd32(d + 4);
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

const uint8_t* s2_read_data(const uint8_t* reply, size_t n, uint8_t len) {
    if (n < 16u + len || reply[8] != len)
        return nullptr;
    return reply + 16;
}

void s2_cal_default(s2_cal* c) {
    c->cx = c->cy = 2048;
    c->maxx = c->maxy = c->minx = c->miny = 1200;
    c->valid = 0;
}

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
    c->valid = c->maxx > 100 && c->maxy > 100 && c->minx > 100 && c->miny > 100;
}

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
        int to = st->left.have ? 2 : 0;
        o->axes[to] = s2_axis(st->right.r.rx, &st->right.cal[0], 0);
        o->axes[to + 1] = s2_axis(st->right.r.ry, &st->right.cal[0], 1);
    }
}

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

int s2_rest_feed(s2_rest* r, const int16_t raw[6]) {
    int still = r->n > 0;
    for (int i = 0; i < 3 && still; i++) {
        int16_t g = raw[3 + i], a = raw[i];
        int gmin = g < r->gmin[i] ? g : r->gmin[i], gmax = g > r->gmax[i] ? g : r->gmax[i];
        int amin = a < r->amin[i] ? a : r->amin[i], amax = a > r->amax[i] ? a : r->amax[i];
        if (gmax - gmin > 100 || amax - amin > 300)
            still = 0;
    }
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
    for (int i = 0; i < 3; i++) {
        mean[i] = (float)r->sum[i] / 33.0f;
        if (fabsf(mean[i]) > 60)
            ok = 0;
    }
    r->n = 0;
    if (!ok)
        return 0;
    for (int i = 0; i < 3; i++)
        r->bias[i] = r->have ? (r->bias[i] + mean[i]) / 2 : mean[i];
    r->have = 1;
    return 1;
}

uint64_t s2_clock_step(s2_clock* c, uint32_t ms, uint64_t at) {
    uint64_t t = at;
    uint32_t d = ms - c->ms;
    if (c->have && d <= 1000) {
        t = c->ns + (uint64_t)d * MS;
        if (t < c->ns + 1000)
            t = c->ns + 1000;
        if (t > at)
            t = at;
        if (at > 60 * MS && t < at - 60 * MS)
            t = at - 60 * MS;
    }
    c->have = 1;
    c->ms = ms;
    c->ns = t;
    return t;
}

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
    return band_of(b < old ? mv + 25 : mv - 25);
}

uint32_t s2_amp_code(float a) {
    if (!(a > 0))
        return 0;
    uint32_t c = (uint32_t)ceilf(a * 1023.0f - 0.5f);
    return c > 1023 ? 1023 : c;
}

void s2_rumble_packet(uint8_t out[33], uint8_t seq, uint32_t word) {
    float lo = (float)(word >> 16) / 65535.0f, hi = (float)(word & 0xFFFF) / 65535.0f;
    float k = lo + hi > 1.0f ? 0.98f / (lo + hi) : 0.98f;
    uint64_t f = 0x181ull | (uint64_t)s2_amp_code(lo * k) << 10 | 0x1E1ull << 20 | (uint64_t)s2_amp_code(hi * k) << 30;
    out[0] = 0x00;
    for (int b = 0; b < 2; b++) {
        uint8_t* blk = out + 1 + 16 * b;
        blk[0] = (uint8_t)(0x70 | (seq & 0x0F));
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 5; j++)
                blk[1 + 5 * i + j] = (uint8_t)(f >> (8 * j));
    }
}

// ---- Sessions ------------------------------------------------------------------

uint64_t switch2_now_ns(void) { return SDL_GetTicksNS(); }

S2Session* switch2_new(S2Link* l, const S2LinkOps* ops, uint16_t pid, int use, const uint8_t host[6]) {
    S2Session* s = (S2Session*)calloc(1, sizeof(S2Session));
    if (!s)
        return nullptr;
    s->link = l;
    s->ops = ops;
    s->pid = pid;
    s->use = use;
    memcpy(s->host, host, 6);
    s2_cal_default(&s->cal[0]);
    s2_cal_default(&s->cal[1]);
    return s;
}

static int command(S2Session* s, uint8_t cmd, uint8_t sub, const uint8_t* payload, size_t n) {
    uint8_t pkt[8 + 64];
    size_t len = s2_command_packet(pkt, cmd, sub, payload, n);
    s->want = cmd;
    s->got = 0;
    s->reply_n = 0;
    if (!s->ops->write_cmd(s->link, pkt, len)) {
        s->want = 0;
        return 0;
    }
    uint64_t until = switch2_now_ns() + REPLY_WAIT_NS;
    while (!s->got && switch2_now_ns() < until)
        s->ops->pump(10);
    if (!s->got)
        rt_log("input: %s: command 0x%02x timed out", s2_model(s->pid), cmd);
    s->want = 0;
    return s->got;
}

// Reads len bytes of controller memory at addr: the data, or NULL when the
// reply is missing, short, or for another length.
static const uint8_t* read_mem(S2Session* s, uint32_t addr, uint8_t len) {
    uint8_t p[8] = {len, 0x7E, 0x00, 0x00, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16),
                    (uint8_t)(addr >> 24)};
    if (!command(s, 0x02, 0x04, p, sizeof p))
        return nullptr;
    return s2_read_data(s->reply, s->reply_n, len);
}

static void read_cal(S2Session* s, int slot) {
    const uint8_t* d = read_mem(s, slot ? 0x1FC062 : 0x1FC042, 11);
    s2_cal c{};
    int ok = 0;
    if (d && !(d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF)) {
        s2_cal_decode(d, &c);
        ok = c.valid;
    }
    if (!ok) {
        d = read_mem(s, slot ? 0x130E8 : 0x130A8, 11);
        if (d) {
            s2_cal_decode(d, &c);
            ok = c.valid;
        }
    }
    if (ok)
        s->cal[slot] = c;
}

static void pair(S2Session* s) {
    uint8_t p1[14] = {0x00, 0x02};
    memcpy(p1 + 2, s->host, 6);
    memcpy(p1 + 8, s->host, 6);
    int ok = command(s, 0x15, 0x01, p1, sizeof p1);
    static const uint8_t SUBS[2] = {0x04, 0x02};
    for (int i = 0; i < 2 && ok; i++) {
        uint8_t p[17] = {0x00};
        // Pairing material: the kernel's generator, never a predictable one.
        if (!plat_random(p + 1, 16)) {
            ok = 0;
            break;
        }
        ok = command(s, 0x15, SUBS[i], p, sizeof p);
    }
    if (ok) {
        static const uint8_t p4[1] = {0x00};
        ok = command(s, 0x15, 0x03, p4, sizeof p4);
    }
    rt_log("input: %s %s", s2_model(s->pid),
           ok ? "paired with this PC: from now on a press of any of its buttons connects it"
              : "not paired (no answer): it plays now, but needs Sync again next time");
}

static void read_factory(S2Session* s) {
    const uint8_t* d = read_mem(s, 0x13040, 0x10);
    if (!d)
        return;
    float f[3];
    for (int i = 0; i < 3; i++) {
        uint32_t w = rd32(d + 4 + 4 * i);
        memcpy(&f[i], &w, 4);
        if (!isfinite(f[i]) || fabsf(f[i] * 57.29577951308232f) > 5.0f)
            return;
    }
    for (int i = 0; i < 3; i++)
        s->factory[i] = f[i] * 57.29577951308232f / 0.07f;
    s->have_factory = 1;
}

static bool pad_rumble(void* userdata, Uint16 low, Uint16 high) {
    static_cast<S2Pad*>(userdata)->rumble.exchange((uint32_t)low << 16 | high);
    return true;
}

static void send_led(S2Session* s, int index) {
    uint8_t pkt[12];
    const uint8_t p[4] = {s2_led_pattern[index & 7], 0, 0, 0};
    size_t n = s2_command_packet(pkt, 0x09, 0x07, p, sizeof p);
    s->ops->write_cmd(s->link, pkt, n);
}

static S2Pad* pad_make(void) {
    S2Pad* p = new (std::nothrow) S2Pad();
    if (!p)
        return nullptr;
    for (int i = 0;; i++) {
        bool used = false;
        for (S2Pad* q = g_pads; q; q = q->next)
            used |= q->index == i;
        if (!used) {
            p->index = i;
            break;
        }
    }
    static const SDL_VirtualJoystickSensorDesc SENSORS[2] = {{SDL_SENSOR_ACCEL, 33.3f}, {SDL_SENSOR_GYRO, 33.3f}};
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.vendor_id = S2_VENDOR;
    d.product_id = S2_PID_PRO;
    d.naxes = 6;
    d.nbuttons = 26;
    d.nsensors = 2;
    d.sensors = SENSORS;
    d.name = "Joy-Con 2 (Bluetooth)";
    d.userdata = p;
    d.Rumble = pad_rumble;
    p->id = SDL_AttachVirtualJoystick(&d);
    p->js = p->id ? SDL_OpenJoystick(p->id) : nullptr;
    if (!p->js) {
        rt_log("input: Switch 2 controller: no virtual gamepad (%s)", SDL_GetError());
        if (p->id)
            SDL_DetachVirtualJoystick(p->id);
        delete p;
        return nullptr;
    }
    p->next = g_pads;
    g_pads = p;
    return p;
}

static void pad_free(S2Pad* p) {
    if (p->index < 8)
        g_battery[p->index].store(0);
    SDL_CloseJoystick(p->js);
    SDL_DetachVirtualJoystick(p->id);
    for (S2Pad** q = &g_pads; *q; q = &(*q)->next)
        if (*q == p) {
            *q = p->next;
            break;
        }
    delete p;
}

int switch2_handshake(S2Session* s) {
    const uint8_t* id = read_mem(s, 0x13000, 0x40);
    if (!id || rd16(id + 18) != S2_VENDOR) {
        rt_log("input: %s: it did not answer the identity read", s2_model(s->pid));
        return 0;
    }
    s->pid = rd16(id + 20);
    for (int i = 0; i < 14; i++)
        s->serial[i] = id[2 + i] >= 0x20 && id[2 + i] <= 0x7E ? (char)id[2 + i] : '?';
    s->serial[14] = 0;
    if (s->use == 2)
        pair(s);
    if (s->pid == S2_PID_JOYCON_R)
        read_factory(s);
    read_cal(s, 0);
    if (s->pid == S2_PID_PRO)
        read_cal(s, 1);
    static const uint8_t SETUP[4] = {0xA7, 0x00, 0x00, 0x00};
    command(s, 0x0C, 0x02, SETUP, sizeof SETUP);
    if (!command(s, 0x0C, 0x04, SETUP, sizeof SETUP)) {
        rt_log("input: %s: enabling its reports was refused", s2_model(s->pid));
        return 0;
    }
    int is_left = s->pid == S2_PID_JOYCON_L, is_pro = s->pid == S2_PID_PRO;
    S2Pad* pad = nullptr;
    if (!is_pro)
        for (S2Pad* p = g_pads; p && !pad; p = p->next)
            if (!p->pro && (is_left ? (p->right && !p->left) : (p->left && !p->right)))
                pad = p;
    const char* suffix = pad ? ", with the Joy-Con already there" : "";
    if (!pad && !(pad = pad_make()))
        return 0;
    S2Session** slot = is_pro ? &pad->pro : is_left ? &pad->left : &pad->right;
    s2_dev* dev = is_pro ? &pad->st.pro : is_left ? &pad->st.left : &pad->st.right;
    *slot = s;
    memset(dev, 0, sizeof *dev);
    dev->have = 1;
    dev->pid = s->pid;
    dev->cal[0] = s->cal[0];
    dev->cal[1] = s->cal[1];
    s->pad = pad;
    send_led(s, pad->index);
    s->next_led = switch2_now_ns() + 1000 * MS;
    if (!s->ops->start_input(s->link))
        rt_log("input: %s: its reports could not be subscribed", s2_model(s->pid));
    rt_log("input: %s %.14s connected over Bluetooth%s", s2_model(s->pid), s->serial, suffix);
    return 1;
}

void switch2_reply(S2Session* s, const uint8_t* d, size_t n) {
    if (!s || n < 8 || (d[1] != 1 && d[1] != 2)) {
        drop("reply", n);
        return;
    }
    if (!s->want || d[0] != s->want)
        return;
    s->reply_n = n > sizeof s->reply ? sizeof s->reply : n;
    memcpy(s->reply, d, s->reply_n);
    s->got = 1;
}

static void pad_battery(S2Pad* p) {
    int mv = s2_pad_mv(&p->st);
    int band = s2_band(p->band, mv);
    if (band != p->band && band != 0)
        rt_log("input: %s battery %u mV (%s)", p->pro ? "Pro Controller 2" : "Joy-Con 2", (unsigned)mv,
               band_word(band));
    p->band = band;
    if (p->index < 8)
        g_battery[p->index].store((uint64_t)(uint16_t)mv | (uint64_t)(uint16_t)band << 16 | (uint64_t)p->id << 32);
}

void switch2_report(S2Session* s, const uint8_t* d, size_t n, uint64_t at_ns) {
    if (!s || !s->pad)
        return;
    S2Pad* p = s->pad;
    s2_dev* dev = part_dev(p, s);
    if (!dev)
        return;
    if (n < 60 || n > 80) {
        memset(&dev->r, 0, sizeof dev->r);
        drop("report", n);
        return;
    }
    s2_report_decode(d, n, &dev->r);
    if (!s->rate_n) {
        s->rate_t0 = at_ns;
        s->rate_c0 = dev->r.clock_ms;
    } else if (!s->rate_done && at_ns - s->rate_t0 >= 5000 * MS) {
        s->rate_done = 1;
        double secs = (double)(at_ns - s->rate_t0) / 1e9;
        rt_log("input: %s: %.1f reports a second over its first 5 s, %.1f ms apart on its own clock", s2_model(s->pid),
               s->rate_n / secs, (double)(uint32_t)(dev->r.clock_ms - s->rate_c0) / s->rate_n);
        if (s->ops->log_link)
            s->ops->log_link(s->link);
    }
    s->rate_n++;
    uint64_t t = s2_clock_step(&s->clk, dev->r.clock_ms, at_ns);
    s2_rest_feed(&s->rest, dev->r.raw);
    S2Out o;
    s2_compose(&p->st, &o);
    for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; b++)
        SDL_SetJoystickVirtualButton(p->js, b, (o.buttons >> b) & 1);
    for (int a = 0; a < 6; a++)
        SDL_SetJoystickVirtualAxis(p->js, a, o.axes[a]);
    pad_battery(p);
    int mp = s2_motion_part(&p->st);
    S2Session* const parts[3] = {p->pro, p->left, p->right};
    if (mp < 0 || parts[mp] != s)
        return;
    const float* bias = s->rest.have ? s->rest.bias : s->have_factory ? s->factory : nullptr;
    float acc[3], gyro[3];
    s2_motion_map(&p->st, mp, dev->r.raw, bias, acc, gyro);
    // SDL 3.2.10's virtual joystick keeps room for a single queued sensor
    // sample (its queue never grows past one), so each sample is handed over
    // by an update of the joysticks before the next is queued.
    SDL_SendJoystickVirtualSensorData(p->js, SDL_SENSOR_ACCEL, t, acc, 3);
    SDL_UpdateJoysticks();
    SDL_SendJoystickVirtualSensorData(p->js, SDL_SENSOR_GYRO, t, gyro, 3);
    SDL_UpdateJoysticks();
}

void switch2_tick(void) {
    uint64_t now = switch2_now_ns();
    for (S2Pad* p = g_pads; p; p = p->next) {
        S2Session* parts[3] = {p->pro, p->left, p->right};
        uint32_t word = p->rumble.load();
        for (S2Session* s : parts) {
            if (!s)
                continue;
            if (s->ops->write_vib) {
                if (word)
                    s->quiet = 3;
                if (word || s->quiet > 0) {
                    if (!word)
                        s->quiet--;
                    uint8_t pkt[33];
                    s2_rumble_packet(pkt, ++s->vseq, word);
                    s->ops->write_vib(s->link, pkt, sizeof pkt);
                }
            }
            if (now >= s->next_led) {
                send_led(s, p->index);
                s->next_led = now + 1000 * MS;
            }
        }
    }
}

void switch2_close(S2Session* s) {
    if (!s)
        return;
    rt_log("input: %s disconnected", s2_model(s->pid));
    if (S2Pad* p = s->pad) {
        if (s2_dev* dev = part_dev(p, s))
            memset(dev, 0, sizeof *dev);
        if (p->pro == s) p->pro = nullptr;
        if (p->left == s) p->left = nullptr;
        if (p->right == s) p->right = nullptr;
        if (!p->pro && !p->left && !p->right)
            pad_free(p);
    }
    free(s);
}

int switch2_battery(uint32_t sdl_id, int* mv) {
    for (auto& w : g_battery) {
        uint64_t v = w.load();
        if (v && (uint32_t)(v >> 32) == sdl_id) {
            if (mv)
                *mv = (int)(v & 0xFFFF);
            return (int)((v >> 16) & 0xFFFF);
        }
    }
    return 0;
}

uint32_t switch2_test_pad_id(const S2Session* s) { return s && s->pad ? s->pad->id : 0; }
int switch2_test_pad_index(const S2Session* s) { return s && s->pad ? s->pad->index : -1; }
uint64_t switch2_test_dropped(void) { return g_dropped.load(); }

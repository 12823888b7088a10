// Switch 2 controllers: the session above the Bluetooth link. Commands and
// their replies, identity, stick calibration and pairing, input reports into
// SDL virtual gamepads with motion, and the player LEDs, rumble and battery of
// each pad (the protocol's pure functions are in input_switch2_proto.cpp). The controller is outside the program: every reply and report is
// checked for length and fields before use, and a bad one is dropped.
#include <SDL3/SDL.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "input/input_internal.h"
#include "platform/platform.h"

// One virtual gamepad, fed either by a Pro Controller or by a left and a right Joy-Con that share
// it. The session pointers are borrowed: switch2_handshake fills a slot, switch2_close empties it,
// and the pad is freed when the last slot empties. st holds the latest decoded report of each
// part, so a pair can be composed from whichever half reported last.
struct S2Pad {
    s2_pad_state st;
    S2Session *pro, *left, *right;
    SDL_JoystickID id;
    SDL_Joystick* js;
    // The low-frequency strength sits in the upper 16 bits and the high-frequency one in the
    // lower: 0x1234 and 0x5678 make 0x12345678. One atomic word keeps the two from being read half
    // updated.
    std::atomic<uint32_t> rumble;
    int index;
    int band;
    S2Pad* next;
};

// The state of one connected controller. It starts zeroed from calloc and ends in switch2_close;
// link and ops are borrowed and must outlive it. want, reply, reply_n and got form the hand-over
// between command, which waits, and switch2_reply, which delivers.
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
    // The command byte whose reply is awaited, or 0 when no reply is wanted.
    uint8_t want;
    uint8_t reply[96];
    size_t reply_n;
    int got;
    uint8_t vseq;
    // How many zero-strength rumble packets are still to be sent after the rumble stops.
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

S2Pad* g_pads;   // newest first; the "switch2" thread only
// One word per pad index below 8: millivolts in bits 0-15, the band in 16-31, the SDL id in 32-63.
// Packing them lets a reader on another thread get three values that belong together; 0 marks an
// empty slot.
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

s2_dev* part_dev(S2Pad* p, const S2Session* s) {
    if (p->pro == s)
        return &p->st.pro;
    if (p->left == s)
        return &p->st.left;
    if (p->right == s)
        return &p->st.right;
    return nullptr;
}

// A part that has not reported yet rests: its sticks at their centres (a
// zeroed report would read as a stick pushed fully down and left).
void sticks_at_rest(s2_dev* d) {
    // Only the Pro has a calibration for a second stick. A Joy-Con uses slot 0 for both pairs of
    // fields.
    const s2_cal& second = d->pid == S2_PID_PRO ? d->cal[1] : d->cal[0];
    d->r.lx = (uint16_t)lroundf(d->cal[0].cx);
    d->r.ly = (uint16_t)lroundf(d->cal[0].cy);
    d->r.rx = (uint16_t)lroundf(second.cx);
    d->r.ry = (uint16_t)lroundf(second.cy);
}

const char* band_word(int b) {
    static const char* const w[4] = {"unknown", "low", "medium", "high"};
    return w[b & 3];
}

}  // namespace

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

// Sends one command and waits for its reply by pumping the link: the reply arrives inside
// ops->pump, through switch2_reply. Reports and disconnects can be handled in that wait too, so
// callers must expect state to change across the call. Returns 1 once a matching reply is stored.
static int command(S2Session* s, uint8_t cmd, uint8_t sub, const uint8_t* payload, size_t n) {
    uint8_t pkt[8 + 64];
    size_t len = s2_command_packet(pkt, cmd, sub, payload, n);
    // The expectation is set before the write, since switch2_reply ignores a reply that nobody
    // wants.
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
    // From here a late reply to this command is ignored and cannot be taken for the answer to a
    // later, different one.
    s->want = 0;
    return s->got;
}

// Reads len bytes of controller memory at addr: the data, or NULL when the
// reply is missing, short, or for another length.
static const uint8_t* read_mem(S2Session* s, uint32_t addr, uint8_t len) {
    // The length comes first and the address last, low byte first: 0x13040 ends the payload with
    // 40 30 01 00.
    uint8_t p[8] = {len, 0x7E, 0x00, 0x00, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16),
                    (uint8_t)(addr >> 24)};
    if (!command(s, 0x02, 0x04, p, sizeof p))
        return nullptr;
    // The next command reuses s->reply, so callers take what they need from the data before
    // sending another.
    return s2_read_data(s->reply, s->reply_n, len);
}

static void read_cal(S2Session* s, int slot) {
    const uint8_t* d = read_mem(s, slot ? 0x1FC062 : 0x1FC042, 11);
    s2_cal c{};
    int ok = 0;
    // Three leading 0xFF bytes count as nothing stored here. That, a failed read or an invalid
    // decode leads to the second address.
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
    // When neither address gives valid data, the default from switch2_new stays in force.
    if (ok)
        s->cal[slot] = c;
}

static void pair(S2Session* s) {
    uint8_t p1[14] = {0x00, 0x02};
    memcpy(p1 + 2, s->host, 6);
    memcpy(p1 + 8, s->host, 6);
    // Each step runs only if the one before was answered, in the order 0x01, 0x04, 0x02, 0x03. A
    // failure is logged but does not end the handshake, so the controller still plays in this
    // session.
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
        // The bits are assembled from bytes and then copied into the float, which avoids unaligned
        // access and does not depend on the host's byte order.
        memcpy(&f[i], &w, 4);
        // 57.2958 turns radians into degrees. A value of 0.05 is 2.86 and passes; 0.1 is 5.73 and
        // is refused. One bad axis discards all three, as s->factory is written only after the
        // loop.
        if (!isfinite(f[i]) || fabsf(f[i] * 57.29577951308232f) > 5.0f)
            return;
    }
    // For example, 0.01 becomes 0.573 degrees and then about 8.19, in the units that s2_motion_map
    // takes for its bias.
    for (int i = 0; i < 3; i++)
        s->factory[i] = f[i] * 57.29577951308232f / 0.07f;
    s->have_factory = 1;
}

static bool pad_rumble(void* userdata, Uint16 low, Uint16 high) {
    // Just the latest request is kept; switch2_tick picks it up and does the sending, so this
    // callback does not touch the link.
    static_cast<S2Pad*>(userdata)->rumble.exchange((uint32_t)low << 16 | high);
    return true;
}

// Writes without waiting for a reply. The index wraps at eight, so a ninth pad shows the first
// pattern again.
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
    // Takes the lowest free index: with 0 and 2 in use the new pad gets 1. The pad is not in
    // g_pads yet, so its own zeroed index does not count as used.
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
    // SDL hands this pointer back to pad_rumble, so the virtual joystick must be detached before
    // the pad is deleted.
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
    // The battery word goes first, so switch2_battery stops answering for this id. Pads with an
    // index of 8 or more have no word.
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

// The order matters: the identity decides which later reads apply, the calibration must be in the
// session before it is copied to the pad, and the pad must be attached before reports are started.
// On 0 the caller still owns the session and has to close it.
int switch2_handshake(S2Session* s) {
    const uint8_t* id = read_mem(s, 0x13000, 0x40);
    if (!id || rd16(id + 18) != S2_VENDOR) {
        rt_log("input: %s: it did not answer the identity read", s2_model(s->pid));
        return 0;
    }
    // The product id the controller gives replaces the one passed to switch2_new and drives the
    // choices below.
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
    // A Joy-Con joins the newest pad that has the other side and lacks this one; otherwise it gets
    // a pad of its own. A Pro is not paired with anything.
    if (!is_pro)
        for (S2Pad* p = g_pads; p && !pad; p = p->next)
            if (!p->pro && (is_left ? (p->right && !p->left) : (p->left && !p->right)))
                pad = p;
    // Chosen before pad_make, after which pad is set in both cases.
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
    sticks_at_rest(dev);
    // Until this is set, switch2_report ignores this session's reports, so one that arrives
    // mid-handshake does no harm.
    s->pad = pad;
    send_led(s, pad->index);
    s->next_led = switch2_now_ns() + 1000 * MS;
    if (!s->ops->start_input(s->link))
        rt_log("input: %s: its reports could not be subscribed", s2_model(s->pid));
    rt_log("input: %s %.14s connected over Bluetooth%s", s2_model(s->pid), s->serial, suffix);
    return 1;
}

void switch2_reply(S2Session* s, const uint8_t* d, size_t n) {
    if (!s || !s2_reply_ok(d, n)) {
        drop("reply", n);
        return;
    }
    if (!s->want || d[0] != s->want)
        return;
    // A longer reply is cut to the 96 bytes of the buffer; s2_read_data gets the stored length,
    // not the original one.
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
    // For 3700 mV, band 2 and id 5 the word is 0x0000000500020E74.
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
    // A refused report leaves the part's last one: in a pair the other part's
    // next report composes with it, and a cleared one would release its
    // buttons and push its stick to a corner.
    if (n < 60 || n > 80) {
        drop("report", n);
        return;
    }
    s2_report_decode(d, n, &dev->r);
    if (!s->rate_n) {
        s->rate_t0 = at_ns;
        s->rate_c0 = dev->r.clock_ms;
    } else if (!s->rate_done && at_ns - s->rate_t0 >= 5000 * MS) {
        s->rate_done = 1;
        // rate_n does not yet count this report, so it equals the intervals since the first: 500
        // of them in 5.0 s print as 100.0 a second. The unsigned difference of the controller's
        // clock stays right across a wrap.
        double secs = (double)(at_ns - s->rate_t0) / 1e9;
        rt_log("input: %s: %.1f reports a second over its first 5 s, %.1f ms apart on its own clock", s2_model(s->pid),
               s->rate_n / secs, (double)(uint32_t)(dev->r.clock_ms - s->rate_c0) / s->rate_n);
        if (s->ops->log_link)
            s->ops->log_link(s->link);
    }
    s->rate_n++;
    // The clock and the rest detection are fed even when the other half supplies the motion, so
    // both are current if this half takes over.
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
    // In a pair one half supplies the motion. A report from the other half ends here, or it would
    // send the wrong part's sensor data.
    if (mp < 0 || parts[mp] != s)
        return;
    // The bias measured at rest is preferred, then the stored factory one, then none.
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
                // While there is strength, quiet is kept at 3. After it drops to zero, three more
                // packets carry the zero and then sending stops, so one lost packet does not leave
                // the motor running.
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
            // send_led gets no confirmation, so repeating it each second makes up for a lost
            // write.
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
        // part_dev finds the part through the pad's slots, so this comes before they are cleared.
        // Zeroing it takes its buttons and stick out of what a remaining half composes.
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
        // The test for nonzero keeps an empty slot from matching an id of 0. The result is the
        // band, with 0 for unknown or no such pad.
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

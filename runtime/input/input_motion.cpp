// Six-axis motion: the "motion" thread that samples the gyroscope and
// accelerometer of each player's SDL gamepad every 4 ms (or a DSU server's slot
// when the pad has none), the per-player fusion of those samples into an
// orientation with a gravity correction, and the SHAKE waveform.
#include <SDL3/SDL.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "input/input_internal.h"
#include "platform/platform.h"

// Turns raw gyro and accelerometer readings into a per-player history of orientation states. The
// motion thread gathers readings under the input lock, converts them with input_motion_axes and
// hands them to motion_feed, which appends one fused state to that player's ring. motion_read
// copies the newest states out, and motion_shake lays a waveform over such a copy. The two locks
// split the work: the input lock covers the thread's SDL calls, while each MotionFusion has its
// own for the feeder and readers. The lock must stay the first member, because motion_test_reset
// clears all bytes behind it.
struct MotionFusion {
    PlatMutex lock;   // shared: readers; exclusive: the feeder and restarts
    // Has kRing entries; the indexing wraps with kRing, so the two sizes must change together.
    MotionState ring[64];
    // Samples fused so far, not the fill level: the next one goes to produced % 64, the newest is
    // at (produced - 1) % 64.
    uint64_t produced;
    // Time of the last accepted sample, 0 before the first; gives both the time step and the age
    // check in motion_read.
    uint64_t last_ns;
    double R[3][3];   // the world axes in the controller's frame, row by row; row 2 is up
    double angle[3];  // turns
    // Makes the next sample rebuild the orientation from gravity instead of integrating the gyro.
    int restart;
};

namespace {

constexpr int kRing = 64;
// 200 ms without a new sample, after which motion_read returns nothing.
constexpr uint64_t kFreshNs = 200000000ull;
constexpr double kTwoPi = 6.283185307179586476925;
constexpr double kG = 9.80665;
constexpr uint32_t kSteamVirtualVendor = 0x28de, kSteamVirtualProduct = 0x11ff;

MotionFusion* g_players;
PlatOnce g_players_once;

MotionFusion* fusion_alloc(int n)
{
    // No init call follows for the lock, so zeroed bytes have to be a valid unlocked PlatMutex.
    MotionFusion* m = (MotionFusion*)calloc((size_t)n, sizeof(MotionFusion));
    if (!m)
        rt_fatal("motion: out of memory");
    for (int i = 0; i < n; i++)
        m[i].restart = 1;
    return m;
}

void players_make(void*) { g_players = fusion_alloc(8); }

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross(const double a[3], const double b[3], double out[3])
{
    // Computed into temporaries first, so out may be one of the inputs.
    double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

void normalise(double v[3])
{
    // A zero vector is left as it is rather than divided by zero.
    double l = sqrt(dot(v, v));
    if (l > 0) {
        v[0] /= l;
        v[1] /= l;
        v[2] /= l;
    }
}

// R[0] made orthogonal to R[2] and unit, R[1] completing the right-handed frame.
void complete_frame(double R[3][3])
{
    // Takes out the part of R[0] along R[2], which must already be unit length. With R[2] =
    // (0,0,1) and R[0] = (1,0,0.1), d is 0.1, R[0] becomes (1,0,0) and R[1] becomes (0,1,0).
    double d = dot(R[0], R[2]);
    for (int i = 0; i < 3; i++)
        R[0][i] -= d * R[2][i];
    normalise(R[0]);
    cross(R[2], R[0], R[1]);
}

// v = Q^T v for the rotation Q of angle theta about the unit axis k.
void rotate_back(double v[3], const double k[3], double theta)
{
    // Rodrigues' formula, Q = I + sin K + (1 - cos) K^2, so c holds 1 - cos and not the cosine.
    double s = sin(theta), c = 1.0 - cos(theta);
    double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
    double Q[3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double k2 = 0;
            for (int l = 0; l < 3; l++)
                k2 += K[i][l] * K[l][j];
            Q[i][j] = (i == j ? 1.0 : 0.0) + s * K[i][j] + c * k2;
        }
    double out[3];
    // Indexing Q by column applies the transpose, the inverse turn: a world axis seen from a
    // turning controller moves the opposite way. A quarter turn about z takes (1,0,0) to (0,-1,0).
    for (int j = 0; j < 3; j++)
        out[j] = Q[0][j] * v[0] + Q[1][j] * v[1] + Q[2][j] * v[2];
    memcpy(v, out, sizeof out);
}

// Needs m->lock held exclusively. acc is in g and points down at rest, gyro is in radians per
// second.
void fuse_locked(MotionFusion* m, const double acc[3], const double gyro[3], uint64_t now)
{
    // The first sample, or a clock that has not advanced, counts as one 4 ms step. So does a gap
    // over 50 ms: 30 ms is integrated as 30 ms, but 80 ms as 4 ms, so one gyro reading is not
    // stretched over a long stall.
    double dt = m->last_ns && m->last_ns < now ? (double)(now - m->last_ns) / 1e9 : 0.004;
    if (dt > 0.05)
        dt = 0.004;
    m->last_ns = now;

    double a = sqrt(dot(acc, acc));
    double w[3] = {gyro[0], gyro[1], gyro[2]};
    if (m->restart) {
        double* up = m->R[2];
        // Below half a g the direction of the reading says little about gravity, so up falls back
        // to the controller's z axis.
        if (a > 0.5) {
            for (int i = 0; i < 3; i++)
                up[i] = -acc[i] / a;
        } else {
            up[0] = up[1] = 0;
            up[2] = 1;
        }
        normalise(up);
        double ref[3] = {0, 0, 0};
        // Gravity gives no heading, so an arbitrary controller axis seeds it: x, or y when up lies
        // nearly along x and the projection would leave almost nothing.
        ref[fabs(up[0]) > 0.9 ? 1 : 0] = 1;
        memcpy(m->R[0], ref, sizeof ref);
        complete_frame(m->R);
        m->angle[0] = m->angle[1] = m->angle[2] = 0;
        m->restart = 0;
    } else {
        // Between 0.85 and 1.15 g the reading is taken as gravity. The cross product is the sine
        // of the tilt error and pulls R[2] towards -n: 10 degrees off adds about 0.087 rad/s, some
        // 5 degrees per second. Stronger or weaker readings leave the gyro on its own.
        if (fabs(a - 1.0) < 0.15) {
            double n[3] = {acc[0] / a, acc[1] / a, acc[2] / a}, c[3];
            cross(m->R[2], n, c);
            for (int i = 0; i < 3; i++)
                w[i] += 0.5 * c[i];
        }
        double rate = sqrt(dot(w, w));
        // Skips a negligible turn, which also avoids dividing by a zero rate for the axis.
        if (rate * dt >= 1e-12) {
            double k[3] = {w[0] / rate, w[1] / rate, w[2] / rate};
            // R[2] is turned and made unit first, because complete_frame squares R[0] against it;
            // redoing this at each step keeps rounding errors from skewing the frame.
            rotate_back(m->R[2], k, rate * dt);
            normalise(m->R[2]);
            rotate_back(m->R[0], k, rate * dt);
            complete_frame(m->R);
        }
    }

    MotionState* s = &m->ring[m->produced % kRing];
    memset(s, 0, sizeof *s);
    s->delta_ns = (int64_t)llround(dt * 1e9);
    // Numbers start at 1 and rise by one per accepted sample.
    s->sampling = (int64_t)m->produced + 1;
    for (int i = 0; i < 3; i++) {
        s->acc[i] = (float)acc[i];
        // The stored rate is the measured one in turns per second, while angle below integrates w
        // with its gravity correction and is not wrapped at a full turn.
        s->gyro[i] = (float)(gyro[i] / kTwoPi);
        m->angle[i] += w[i] / kTwoPi * dt;
        s->angle[i] = (float)m->angle[i];
        // Transposed: each group of three in dir is one controller axis in world coordinates,
        // while R holds world axes in the controller's frame.
        for (int j = 0; j < 3; j++)
            s->dir[i * 3 + j] = (float)m->R[j][i];
    }
    s->attributes = 1;
    m->produced++;
}

// ---- the motion thread's state (its own thread, input lock held where SDL is touched) ----

struct SensorSlot {
    uint32_t pad;   // the joystick id whose sensors were last set up, 0 none
    int ok;         // its gyro and accelerometer are on
};
SensorSlot g_sensor[8];
SDL_Gamepad* g_extra;           // player 1's motion behind Steam Input's virtual gamepad
uint64_t g_next_motion_scan;    // ms
uint32_t g_rejected[8];
// Counts all rejections; the array keeps the last 8 and overwrites the oldest.
int g_rejected_n;
int g_source[8];                // 0 none, 1 the pad's own sensors, 2 DSU

// The vendor/product pairs Steam Input hides behind its virtual gamepads (the
// list it hands SDL), read once.
uint16_t g_hidden[64][2];
// -1 means the list has not been read yet, 0 that it is empty.
int g_hidden_n = -1;

void hidden_read(void)
{
    g_hidden_n = 0;
    const char* s = plat_env("SDL_GAMECONTROLLER_IGNORE_DEVICES");
    while (s && *s && g_hidden_n < 64) {
        unsigned v = 0, p = 0;
        // An entry that does not parse is skipped up to the next comma: "0x1234/0x5678,junk"
        // yields one pair.
        if (sscanf(s, " %x/%x", &v, &p) == 2) {
            g_hidden[g_hidden_n][0] = (uint16_t)v;
            g_hidden[g_hidden_n][1] = (uint16_t)p;
            g_hidden_n++;
        }
        s = strchr(s, ',');
        if (s)
            s++;
    }
}

int steam_hides(uint16_t vendor, uint16_t product)
{
    for (int i = 0; i < g_hidden_n; i++)
        if (g_hidden[i][0] == vendor && g_hidden[i][1] == product)
            return 1;
    return 0;
}

int has_motion_sensors(SDL_Gamepad* g)
{
    return SDL_GamepadHasSensor(g, SDL_SENSOR_GYRO) && SDL_GamepadHasSensor(g, SDL_SENSOR_ACCEL);
}

void extra_close(void)
{
    if (g_extra)
        SDL_CloseGamepad(g_extra);
    g_extra = nullptr;
}

int rejected(uint32_t id)
{
    int n = g_rejected_n < 8 ? g_rejected_n : 8;
    for (int i = 0; i < n; i++)
        if (g_rejected[i] == id)
            return 1;
    return 0;
}

// Player 1's motion from the physical controller that Steam Input hides.
void extra_manage(SDL_Gamepad* pad)
{
    if (g_hidden_n < 0)
        hidden_read();
    // Closing a vanished controller lets a later scan find it again.
    if (g_extra && !SDL_GamepadConnected(g_extra)) {
        const char* name = SDL_GetGamepadName(g_extra);
        rt_log("input: \"%s\" (motion only) disconnected", name ? name : "?");
        extra_close();
    }
    // Sensors offered by the virtual gamepad itself do not count as the pad's own.
    int own = has_motion_sensors(pad) &&
              !(SDL_GetGamepadVendor(pad) == kSteamVirtualVendor && SDL_GetGamepadProduct(pad) == kSteamVirtualProduct);
    if (g_hidden_n == 0 || own) {
        extra_close();
        return;
    }
    if (g_extra)
        return;
    uint64_t now_ms = plat_now_ns() / 1000000;
    // The thread comes here every 4 ms, so listing the gamepads is held to once a second.
    if (now_ms < g_next_motion_scan)
        return;
    g_next_motion_scan = now_ms + 1000;
    int n = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&n);
    for (int i = 0; ids && i < n; i++) {
        SDL_JoystickID id = ids[i];
        if (rejected(id) || input_pad_is_open(id) ||
            !steam_hides(SDL_GetGamepadVendorForID(id), SDL_GetGamepadProductForID(id)))
            continue;
        SDL_Gamepad* g = SDL_OpenGamepad(id);
        if (!g)
            continue;
        if (has_motion_sensors(g)) {
            g_extra = g;
            const char* name = SDL_GetGamepadName(g);
            rt_log("input: player 1 motion from \"%s\" (%04x:%04x), the controller behind Steam Input's gamepad",
                   name ? name : "?", SDL_GetGamepadVendor(g), SDL_GetGamepadProduct(g));
        } else {
            SDL_CloseGamepad(g);
            // Remembered so that the next scans do not open the same controller again.
            g_rejected[g_rejected_n++ % 8] = id;
        }
        // A scan ends at the first candidate that opens, with sensors or without; one that fails
        // to open is passed over.
        break;
    }
    SDL_free(ids);
}

void sensors_setup(int p, SDL_Gamepad* g, uint32_t id)
{
    // Stored before the outcome is known, so a pad without sensors is not set up and logged again
    // on each pass.
    g_sensor[p].pad = id;
    // The thread polls the sensor values, so their events would just fill the queue.
    SDL_SetEventEnabled(SDL_EVENT_GAMEPAD_SENSOR_UPDATE, false);
    int ok = has_motion_sensors(g) && SDL_SetGamepadSensorEnabled(g, SDL_SENSOR_GYRO, true) &&
             SDL_SetGamepadSensorEnabled(g, SDL_SENSOR_ACCEL, true);
    if (ok) {
        rt_log("input: player %d motion sensors on (gyro %.0f Hz, accelerometer %.0f Hz)", p + 1,
               (double)SDL_GetGamepadSensorDataRate(g, SDL_SENSOR_GYRO),
               (double)SDL_GetGamepadSensorDataRate(g, SDL_SENSOR_ACCEL));
    } else {
        const char* name = SDL_GetGamepadName(g);
        rt_log("input: \"%s\" (player %d) has no gyro and accelerometer: its six-axis sensor reads a controller at rest",
               name ? name : "?", p + 1);
    }
    g_sensor[p].ok = ok;
}

int dsu_slot_base(void)
{
    static uint32_t seen;
    static int base;
    // The + 1 keeps version 0 apart from the initial seen of 0. Plain statics suffice because the
    // motion thread is the sole caller.
    uint32_t v = cfg_version() + 1;
    if (seen != v) {
        base = cfg_int_in("QELT_DSU_SLOT", 0, 3);
        seen = v;
    }
    return base;
}

// Each pass has two halves: sensors are read under the input lock, then fused after its release.
// With motion off, pads are still polled and set up, but nothing is fed.
void motion_main(void*)
{
    for (;;) {
        plat_sleep_ms(4);
        int on = input_motion_enabled();
        int have[8] = {};
        float a[8][3], g[8][3];
        input_lock();
        int updated = 0;
        for (int p = 0; p < 8; p++) {
            uint32_t id = 0;
            SDL_Gamepad* pad = input_player_gamepad(p, &id);
            if (!pad)
                continue;
            if (p == 0 && on)
                extra_manage(pad);
            if (!updated) {
                SDL_UpdateGamepads();
                updated = 1;
            }
            SDL_Gamepad* src = p == 0 && g_extra ? g_extra : pad;
            // When g_extra opens or closes, player 1's source id changes, and that triggers the
            // sensor setup for the new device.
            uint32_t src_id = src == pad ? id : (uint32_t)SDL_GetGamepadID(src);
            if (src_id != g_sensor[p].pad)
                sensors_setup(p, src, src_id);
            // If either read fails the player has no sample from the pad and falls through to the
            // DSU slot.
            if (g_sensor[p].ok)
                have[p] = SDL_GetGamepadSensorData(src, SDL_SENSOR_ACCEL, a[p], 3) &&
                          SDL_GetGamepadSensorData(src, SDL_SENSOR_GYRO, g[p], 3);
        }
        input_unlock();
        if (!on)
            continue;
        // One timestamp serves all players fed in this pass.
        uint64_t now = kern_now_ns();
        int base = dsu_slot_base();
        for (int p = 0; p < 8; p++) {
            double acc[3], gyro[3];
            if (have[p]) {
                input_motion_axes(a[p], g[p], acc, gyro);
                if (g_source[p] == 2)
                    rt_log("input: player %d: DSU slot %d stopped sending", p + 1, base + p);
                g_source[p] = 1;
                // Slots follow the players from the base: with base 1, p = 2 reads slot 3.
                // g_source limits the log to changes of source.
                motion_feed(motion_player(p), acc, gyro, now);
            } else if (dsu_motion(base + p, acc, gyro)) {
                if (g_source[p] != 2)
                    rt_log("input: player %d motion from DSU slot %d", p + 1, base + p);
                g_source[p] = 2;
                motion_feed(motion_player(p), acc, gyro, now);
            } else if (g_source[p] == 2) {
                rt_log("input: player %d: DSU slot %d stopped sending", p + 1, base + p);
                g_source[p] = 0;
            }
        }
    }
}

PlatOnce g_start_once;

void motion_start_once(void*)
{
    if (!input_motion_enabled())
        rt_log("input: motion off (QELT_MOTION=0); it can be turned on while the game runs");
    // Without the gamepad subsystem neither the DSU client nor the thread starts. Motion being
    // switched off does not stop them, so it can be enabled later.
    if (!input_gamepads_up())
        return;
    dsu_start();
    if (!plat_thread_spawn(motion_main, nullptr, "motion", 0))
        rt_fatal("input: cannot start the motion thread");
}

}  // namespace

int input_motion_enabled(void)
{
    static std::atomic<uint32_t> seen{0};
    static std::atomic<int> on{1};
    uint32_t v = cfg_version() + 1;
    // The value is stored before seen is released, so a thread that acquires the new version also
    // sees the new value.
    if (seen.load(std::memory_order_acquire) != v) {
        on.store(cfg_bool("QELT_MOTION"), std::memory_order_relaxed);
        seen.store(v, std::memory_order_release);
    }
    return on.load(std::memory_order_relaxed);
}

void input_motion_start(void)
{
    input_start();
    plat_once(&g_start_once, motion_start_once, nullptr);
}

void input_motion_axes(const float a[3], const float g[3], double acc[3], double gyro[3])
{
    // Axes become (x, -z, y), with acceleration also negated and scaled from m/s^2 to g. A pad
    // lying flat reads (0, 9.80665, 0), which gives (0, 0, -1), so fuse_locked finds up at (0, 0,
    // 1).
    acc[0] = -(double)a[0] / kG;
    acc[1] = (double)a[2] / kG;
    acc[2] = -(double)a[1] / kG;
    gyro[0] = g[0];
    gyro[1] = -(double)g[2];
    gyro[2] = g[1];
}

MotionFusion* motion_player(int player)
{
    if (player < 0 || player > 7)
        rt_fatal("motion: player %d out of range", player);
    plat_once(&g_players_once, players_make, nullptr);
    return &g_players[player];
}

// A state of its own, outside the player array and allocated for the caller.
MotionFusion* motion_new(void) { return fusion_alloc(1); }

void motion_feed(MotionFusion* m, const double acc[3], const double gyro[3], uint64_t now_ns)
{
    // One NaN or infinity would stay in the orientation for good.
    for (int i = 0; i < 3; i++)
        if (!isfinite(acc[i]) || !isfinite(gyro[i]))
            return;
    ilock(&m->lock);
    fuse_locked(m, acc, gyro, now_ns);
    iunlock(&m->lock);
}

void motion_restart(MotionFusion* m)
{
    // Past states stay in the ring and readable; the orientation changes when the next sample
    // arrives.
    ilock(&m->lock);
    m->restart = 1;
    iunlock(&m->lock);
}

// Copies up to max states, newest first, and returns how many. now must come from the same clock
// as the times given to motion_feed.
int motion_read(MotionFusion* m, MotionState* out, int max, uint64_t now)
{
    if (max < 1)
        return 0;
    ilock_shared(&m->lock);
    int n = 0;
    // Testing now > last_ns first keeps the unsigned difference from wrapping when a sample is
    // newer than now; such a sample counts as fresh.
    if (m->produced && !(now > m->last_ns && now - m->last_ns >= kFreshNs)) {
        uint64_t have = m->produced < (uint64_t)kRing ? m->produced : (uint64_t)kRing;
        n = (uint64_t)max < have ? max : (int)have;
        // With 70 produced and max 3, slots 5, 4 and 3 are copied.
        for (int i = 0; i < n; i++)
            out[i] = m->ring[(m->produced - 1 - (uint64_t)i) % kRing];
    }
    iunlock_shared(&m->lock);
    return n;
}

// Expects states newest first. held_ns is the hold time at s[0] and shrinks by each state's
// duration, so states from before the hold stay untouched: 12 ms over 5 ms states changes those at
// 12, 7 and 2 ms, then stops.
void motion_shake(MotionState* s, int n, int64_t held_ns, uint64_t now_ns)
{
    for (int i = 0; i < n && held_ns >= 0; i++) {
        MotionState* e = &s[i];
        // A zero duration marks an empty entry; it gets a 5 ms step and a number derived from the
        // time, falling by one per entry.
        if (e->delta_ns == 0) {
            e->delta_ns = 5000000;
            e->sampling = (int64_t)(now_ns / 5000000) - i;
            e->attributes |= 1;
        }
        // A 6 Hz wave: at the start of the hold the acceleration adds 0 g and the gyro its full
        // 1.5 turns per second.
        double ph = kTwoPi * 6.0 * (double)held_ns / 1e9;
        e->acc[1] += (float)(2.5 * sin(ph));
        e->gyro[0] += (float)(1.5 * cos(ph));
        held_ns -= e->delta_ns;
    }
}

void motion_sensor_forget(int p)
{
    if (p < 0 || p > 7)
        return;
    // Id 0 matches no open pad, so the next pass sets the sensors up again. motion_main uses these
    // fields under the input lock; none is taken here.
    g_sensor[p].pad = 0;
    g_sensor[p].ok = 0;
}

void motion_test_reset(void)
{
    MotionFusion* m = motion_player(0);
    for (int p = 0; p < 8; p++) {
        ilock(&m[p].lock);
        // Starts behind the mutex, which is held at this point and must not be wiped. restart is
        // set afterwards because the cleared R is not a usable orientation.
        memset((char*)&m[p] + sizeof(PlatMutex), 0, sizeof(MotionFusion) - sizeof(PlatMutex));
        m[p].restart = 1;
        iunlock(&m[p].lock);
    }
}

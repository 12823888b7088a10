// "--probe-dsu": the DSU motion client against a small DSU server of its own
// on the loopback interface (thread "dsu-server"): the axis conversion, the
// client's request, the first sample, motion fusion over one second, a slot
// whose packets carry a bad CRC, the server going away and coming back, and
// the client switched off while it runs. With QELT_DSU_SERVER set it reads ten
// samples from that real server instead.
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base/cfg.h"
#include "core/boot/modes.h"
#include "input/input.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kMs = 1000000ull;
// Failed checks so far. line() adds to it, probe_dsu sets it to 0 at the start, and any value but
// 0 makes the exit code 1.
int failures;

// Shared between the probe and one server thread. The probe opens and closes the socket and sets
// stop; the thread writes request_ok and bad_crc_sent.
struct Server {
    int s;
    volatile int request_ok;
    volatile int stop;
    volatile int bad_crc_sent;
};

void line(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void line(bool ok, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%s dsu: %s\n", ok ? "ok  " : "FAIL", text);
    fflush(stdout);
    failures += !ok;
}

bool near(double a, double b, double tol) { return fabs(a - b) <= tol; }

// The top byte is cast before its shift: as an int, a byte of 0x80 or more would be shifted into
// the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Blocks until one datagram arrives, judges it as the client's request, then sends two packets
// every 4 ms to the address it came from until stop is set. A client that never asks therefore
// gets nothing.
void server_main(void* arg)
{
    Server* sv = (Server*)arg;
    uint8_t in[64];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(sv->s, in, sizeof in, 0, (sockaddr*)&from, &flen);
    if (n < 0)
        return;
    int ok = 0;
    // 28 bytes are the 16 of the header and 12 of payload. The numbers are little-endian: 0xE9 is
    // the low byte of 1001 (0x3E9), and 02 at 16 with 10 at 18 belong to 0x100002.
    if (n == 28 && memcmp(in, "DSUC", 4) == 0 && in[4] == 0xE9 && in[6] == 0x0C && in[16] == 0x02 &&
        in[18] == 0x10) {
        // The CRC is taken out before its field is cleared, because the sum is computed with those
        // four bytes at zero.
        uint32_t crc = le32(in + 8);
        memset(in + 8, 0, 4);
        ok = dsu_crc32(in, 28) == crc;
    }
    // Stored before the first packet goes out, so the probe can read the verdict once it has a
    // sample.
    sv->request_ok = ok;
    const float acc0[3] = {0, -1, 0}, gyro0[3] = {0, 90, 0};
    const float five[3] = {5, 5, 5};
    uint8_t pkt[100];
    for (uint32_t i = 0; !sv->stop; i++) {
        // The time stamp grows by 4000 a packet, which is the 4 ms wait below in microseconds.
        dsu_pad_packet(pkt, 0, i, (uint64_t)i * 4000, acc0, gyro0);
        sendto(sv->s, pkt, sizeof pkt, MSG_NOSIGNAL, (sockaddr*)&from, flen);
        dsu_pad_packet(pkt, 1, i, (uint64_t)i * 4000, five, five);
        // One bit is flipped after the packet is complete, so its CRC no longer fits. The values
        // of 5 on every axis would show up if slot 1 were accepted.
        pkt[30] ^= 1;
        sendto(sv->s, pkt, sizeof pkt, MSG_NOSIGNAL, (sockaddr*)&from, flen);
        sv->bad_crc_sent = 1;
        plat_wait_ns(4 * kMs);
    }
}

// Polls slot 0 every 10 ms for up to 2,999 ms; 1 with the sample and the wait.
int wait_sample(double acc[3], double gyro[3], unsigned long long* waited_ms)
{
    uint64_t t0 = plat_now_ns();
    for (;;) {
        uint64_t el = plat_now_ns() - t0;
        // The slot is read before the limit is tested, so a sample that turns up at the last poll
        // still counts.
        if (dsu_motion(0, acc, gyro)) {
            *waited_ms = el / kMs;
            return 1;
        }
        if (el > 2999 * kMs) {
            *waited_ms = el / kMs;
            return 0;
        }
        plat_wait_ns(10 * kMs);
    }
}

// Reads ten times, 500 ms apart, so a run takes about five seconds. A read without a sample is
// only printed; a single good one is enough. The result also covers the axis checks made before.
int real_server(const char* server)
{
    cfg_set("QELT_DSU", "1");
    dsu_start();
    int slot = cfg_int_in("QELT_DSU_SLOT", 0, 3);
    printf("     dsu: asking %s, slot %d\n", server, slot);
    int got = 0;
    for (int i = 0; i < 10; i++) {
        plat_wait_ns(500 * kMs);
        double a[3], g[3];
        if (dsu_motion(slot, a, g)) {
            got++;
            printf("     dsu: Switch frame acc %+.2f %+.2f %+.2f G, gyro %+.2f %+.2f %+.2f rad/s\n", a[0], a[1], a[2],
                   g[0], g[1], g[2]);
        } else {
            printf("     dsu: no sample\n");
        }
        fflush(stdout);
    }
    line(got > 0, "%d of 10 reads had a sample", got);
    return failures ? 1 : 0;
}

// With port 0 the system picks a free port and getsockname tells which; any other value asks for
// exactly that port. Returns -1 with the socket closed when a step fails.
int bind_loopback(uint16_t port, uint16_t* bound)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || getsockname(s, (sockaddr*)&a, &len) != 0) {
        close(s);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return s;
}

}  // namespace

int probe_dsu(void)
{
    failures = 0;
    {
        // Gravity of -1 G on the pad's y axis has to come out on z, and 90 deg/s about y as -pi/2,
        // about -1.571 rad/s, about z.
        const float acc[3] = {0, -1, 0}, gyro[3] = {0, 90, 0};
        double a[3], g[3];
        dsu_axes(acc, gyro, a, g);
        line(near(a[0], 0, 0.001) && near(a[1], 0, 0.001) && near(a[2], -1, 0.001) && near(g[2], -M_PI / 2, 0.001) &&
                 near(g[0], 0, 0.001),
             "axes: flat -> acc (%.2f %.2f %.2f) G, yaw right 90 deg/s -> rate z %.3f rad/s", a[0], a[1], a[2], g[2]);
        const float pitch[3] = {45, 0, 0};
        dsu_axes(acc, pitch, a, g);
        line(near(g[0], M_PI / 4, 0.001), "axes: pitch up 45 deg/s -> rate x %.3f rad/s", g[0]);
        const float roll[3] = {0, 0, 30};
        dsu_axes(acc, roll, a, g);
        line(near(g[1], M_PI / 6, 0.001), "axes: roll right 30 deg/s -> rate y %.3f rad/s", g[1]);
    }
    // Read before the probe writes its own address under the same key further down.
    const char* real = cfg_get("QELT_DSU_SERVER");
    if (real)
        return real_server(real);

    // Static because the thread holds a pointer to it and is never joined here.
    static Server first;
    uint16_t port = 0;
    first.s = bind_loopback(0, &port);
    if (first.s < 0) {
        line(false, "cannot open the fake server's socket");
        return 1;
    }
    char addr[32];
    snprintf(addr, sizeof addr, "127.0.0.1:%u", (unsigned)port);
    if (!plat_thread_spawn(server_main, &first, "dsu-server", 0)) {
        line(false, "cannot start the fake server");
        return 1;
    }
    // All three settings are in place before dsu_start, and the address carries the port the
    // system chose. The socket is already bound, so a request sent before the thread runs waits in
    // it.
    cfg_set("QELT_DSU_SERVER", addr);
    cfg_set("QELT_DSU_SLOT", "0");
    cfg_set("QELT_DSU", "1");
    dsu_start();
    double a[3] = {}, g[3] = {};
    unsigned long long ms = 0;
    int got = wait_sample(a, g, &ms);
    line(first.request_ok, "the client's pad data request (DSUC, 1001, 12 bytes after the header, type 0x100002, CRC)");
    line(got, "first sample from %s after %llu ms", addr, ms);
    line(got && near(a[0], 0, 0.001) && near(a[2], -1, 0.001) && near(g[2], -M_PI / 2, 0.001),
         "sample in the Switch frame: acc (%.2f %.2f %.2f) G, rate (%.3f %.3f %.3f) rad/s", a[0], a[1], a[2], g[0], g[1],
         g[2]);

    MotionFusion* m = motion_new();
    int fed = 0;
    for (int n = 0; n < 250; n++) {
        if (dsu_motion(0, a, g)) {
            // The stamps are made up, not measured: they run from 1.000 s to 1.996 s in 4 ms steps
            // and the state is read at 2.000 s, so scheduling delays do not change the expected
            // angle.
            motion_feed(m, a, g, 1000000000ull + 4000000ull * (uint64_t)n);
            fed++;
        }
        plat_wait_ns(4 * kMs);
    }
    MotionState st{};
    int read = motion_read(m, &st, 1, 2000000000ull);
    // 90 deg/s is a quarter turn a second, hence -0.25 rev/s and, after one second, -0.25 rev.
    // Each of the 250 reads must have found a sample.
    line(fed == 250 && read == 1 && near(st.gyro[2], -0.25, 0.001) && near(st.angle[2], -0.25, 0.01) &&
             near(st.acc[2], -1, 0.001),
         "fusion: %d samples fed, rate z %.3f rev/s, angle z %.3f rev after 1 s, acc z %.2f G", fed, st.gyro[2],
         st.angle[2], st.acc[2]);
    // bad_crc_sent keeps this from passing merely because no such packet was ever sent.
    line(first.bad_crc_sent && !dsu_motion(1, a, g), "slot 1's packets with a bad CRC are ignored");

    first.stop = 1;
    // Several 4 ms rounds, so that the thread sees stop and leaves its loop before its socket is
    // closed.
    plat_wait_ns(50 * kMs);
    close(first.s);
    // Time for the last sample to expire: the client must not go on handing it out.
    plat_wait_ns(1500 * kMs);
    line(!dsu_motion(0, a, g), "server gone: no sample");

    static Server again;
    uint16_t same = 0;
    // The client still has the old address, so the port must be the same. The new thread sends
    // nothing until it is asked, so samples return only if the client repeats its request.
    again.s = bind_loopback(port, &same);
    if (again.s < 0 || !plat_thread_spawn(server_main, &again, "dsu-server", 0)) {
        line(false, "cannot start the fake server again on %s", addr);
        return 1;
    }
    got = wait_sample(a, g, &ms);
    line(got, "server back on the same port: samples again after %llu ms", ms);

    // Changed while the client runs, without another dsu_start; it has 600 ms to take effect.
    cfg_set("QELT_DSU", "0");
    plat_wait_ns(600 * kMs);
    line(!dsu_motion(0, a, g), "QELT_DSU=0 (live): no sample");
    again.stop = 1;
    plat_wait_ns(50 * kMs);

    printf("dsu: %s (%d failures)\n", failures ? "FAILED" : "passed", failures);
    fflush(stdout);
    return failures ? 1 : 0;
}

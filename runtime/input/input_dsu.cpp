// The DSU motion client: the "dsu" thread asks the configured server once a
// second for the data of all its pads, checks every datagram and keeps the
// latest accelerometer and gyroscope sample of each of the server's four
// slots for the motion thread.
//
// The socket is connected to the server's address, so the kernel delivers
// only that peer's datagrams (the CRC is no authentication). A receive error
// such as a refused port (the server went away) keeps the socket: a server
// back on the same port answers the next request.
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "input/input_internal.h"

namespace {

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kStaleNs = 200 * kMs;
constexpr uint64_t kRunNs = 2000 * kMs;
constexpr uint32_t kClientIdXor = 0x9E3779B9u;

struct Slot {
    float acc[3];
    float gyro[3];
    uint64_t at_ns;     // when the last sample arrived; 0 never
    uint64_t count;     // samples in the current run
    uint64_t since_ns;  // start of the run
    int logged;         // the rate of this run was logged
};
static_assert(sizeof(Slot) == 56, "a DSU slot is 56 bytes");

PlatMutex g_lock;
Slot g_slots[4];
std::atomic<int> g_enabled{0};
std::atomic<uint64_t> g_dropped{0};
PlatOnce g_once;

const char* model_name(int m)
{
    switch (m) {
    case 0: return "no model";
    case 1: return "partial gyro";
    case 2: return "full gyro";
    default: return "model 3";
    }
}

// Refused datagrams are counted; the first is logged, then at most one line
// every 10 s with the count.
void note_drop(int why, uint64_t now)
{
    static uint64_t last_log_ns;
    uint64_t n = g_dropped.fetch_add(1) + 1;
    if (n == 1 || now - last_log_ns >= 10000 * kMs) {
        last_log_ns = now;
        rt_log("dsu: dropped a datagram from the server (%s; %llu dropped so far)", dsu_check_text(why),
               (unsigned long long)n);
    }
}

// Resolves and connects a non-blocking UDP socket to the server; -1 on failure
// (logged).
int open_socket(const char* server)
{
    char host[160];
    int port;
    if (!dsu_split_server(server, host, sizeof host, &port)) {
        rt_log("dsu: cannot resolve the server \"%s\" (QELT_DSU_SERVER, host:port)", server);
        return -1;
    }
    char ptext[8];
    snprintf(ptext, sizeof ptext, "%d", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, ptext, &hints, &res) != 0 || !res) {
        rt_log("dsu: cannot resolve the server \"%s\" (QELT_DSU_SERVER, host:port)", server);
        return -1;
    }
    addrinfo* pick = res;
    for (addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    int fd = socket(pick->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
        rt_log("dsu: cannot reach the server \"%s\" (QELT_DSU_SERVER): %s", server, strerror(errno));
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

void dsu_main(void*)
{
    uint8_t request[28];
    dsu_request(request, (uint32_t)plat_now_ns() ^ kClientIdXor);
    char server[160] = "";
    int fd = -1;
    int first = 1;
    uint32_t seen = 0;
    uint64_t retry_ns = 0, sent_ns = 0;
    static uint8_t buf[512];
    for (;;) {
        uint32_t v = cfg_version();
        if (first || v != seen) {
            first = 0;
            seen = v;
            int on = cfg_bool("QELT_DSU");
            char text[160];
            snprintf(text, sizeof text, "%s", cfg_value("QELT_DSU_SERVER"));
            if (strcmp(text, server) != 0 && fd >= 0) {
                close(fd);
                fd = -1;
            }
            memcpy(server, text, sizeof server);
            retry_ns = 0;
            g_enabled.store(on);
        }
        if (!g_enabled.load()) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
                rt_log("dsu: off");
            }
            plat_wait_ns(250 * kMs);
            continue;
        }
        uint64_t now = plat_now_ns();
        if (fd < 0) {
            if (now < retry_ns) {
                plat_wait_ns(250 * kMs);
                continue;
            }
            fd = open_socket(server);
            if (fd < 0) {
                retry_ns = now + 5000 * kMs;
                continue;
            }
            rt_log("dsu: asking %s for motion (QELT_DSU_SLOT %d is player 1's)", server,
                   cfg_int_in("QELT_DSU_SLOT", 0, 3));
            sent_ns = 0;
        }
        if (sent_ns == 0 || now - sent_ns >= 1000 * kMs) {
            // A refused send (the server's port is closed now) is tried again next second.
            (void)send(fd, request, sizeof request, MSG_NOSIGNAL);
            sent_ns = now ? now : 1;
        }
        pollfd pf{};
        pf.fd = fd;
        pf.events = POLLIN;
        if (poll(&pf, 1, 100) <= 0)
            continue;
        for (int i = 0; i < 256; i++) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;  // nothing more, or the server is gone: the socket stays
            DsuSample s;
            int why = dsu_check(buf, (int)n, &s);
            uint64_t at = plat_now_ns();
            if (why != DSU_OK) {
                note_drop(why, at);
                continue;
            }
            dsu_slot_store(&s, at);
        }
    }
}

void start_once(void*)
{
    if (!plat_thread_spawn(dsu_main, nullptr, "dsu", 0))
        rt_log("dsu: cannot start its thread: no DSU motion");
}

}  // namespace

void dsu_slot_store(const DsuSample* s, uint64_t now_ns)
{
    if (!s || s->slot < 0 || s->slot > 3)
        return;
    int rate_line = 0;
    double rate = 0;
    ilock(&g_lock);
    Slot* sl = &g_slots[s->slot];
    memcpy(sl->acc, s->acc, sizeof sl->acc);
    memcpy(sl->gyro, s->gyro, sizeof sl->gyro);
    if (sl->at_ns == 0 || now_ns - sl->at_ns > kRunNs) {
        sl->count = 1;
        sl->since_ns = now_ns;
        sl->logged = 0;
    } else {
        sl->count++;
        if (!sl->logged && now_ns - sl->since_ns >= kRunNs) {
            sl->logged = 1;
            rate_line = 1;
            rate = (double)sl->count * 1e9 / (double)(now_ns - sl->since_ns);
        }
    }
    sl->at_ns = now_ns ? now_ns : 1;
    iunlock(&g_lock);
    if (rate_line)
        rt_log("dsu: slot %d sends %.0f samples/s (%s, accelerometer %.2f %.2f %.2f G)", s->slot, rate,
               model_name(s->model), s->acc[0], s->acc[1], s->acc[2]);
}

int dsu_slot_read(int slot, double acc[3], double gyro[3], uint64_t now_ns)
{
    if (slot < 0 || slot > 3)
        return 0;
    float a[3], g[3];
    ilock(&g_lock);
    const Slot* sl = &g_slots[slot];
    uint64_t at = sl->at_ns;
    memcpy(a, sl->acc, sizeof a);
    memcpy(g, sl->gyro, sizeof g);
    iunlock(&g_lock);
    if (at == 0 || (now_ns > at && now_ns - at > kStaleNs))
        return 0;
    dsu_axes(a, g, acc, gyro);
    return 1;
}

int dsu_motion(int slot, double acc[3], double gyro[3])
{
    if (!g_enabled.load())
        return 0;
    return dsu_slot_read(slot, acc, gyro, plat_now_ns());
}

void dsu_start(void) { plat_once(&g_once, start_once, nullptr); }

uint64_t dsu_dropped(void) { return g_dropped.load(); }

void dsu_test_reset(void)
{
    ilock(&g_lock);
    memset(g_slots, 0, sizeof g_slots);
    iunlock(&g_lock);
}

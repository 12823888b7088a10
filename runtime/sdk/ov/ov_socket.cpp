// The BSD socket service (nn::socket) for LAN play: with QELT_LAN the game's
// sockets are host IPv4 sockets in a table of 64 slots (the descriptor the game
// sees is the slot index). Destinations outside the local network are refused,
// datagrams from outside the chosen LAN are dropped, and a broadcast also goes
// to every QELT_LAN_PEERS address. Without QELT_LAN there is no network.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "sdk/ov/ov_lan.h"

namespace {

constexpr int kSlots = 64;
constexpr int kNetDown = 50;        // ENETDOWN as the console numbers it
constexpr int kBadFd = 9;           // EBADF
constexpr int kAgain = 11;          // EAGAIN
constexpr int kFault = 14;          // EFAULT
constexpr int kInval = 22;          // EINVAL
constexpr int kNoSlot = 24;         // EMFILE
constexpr int kNoProto = 93;        // EPROTONOSUPPORT
constexpr int kNoType = 94;         // ESOCKTNOSUPPORT
constexpr int kNoFamily = 97;       // EAFNOSUPPORT
constexpr int kUnreach = 101;       // ENETUNREACH
constexpr u64 kTypeNonblock = 0x20000000u;
constexpr u64 kMsgDontwait = 0x80;
constexpr size_t kRecvMax = 65536;

// One open socket or event descriptor. The slot table holds one reference, each
// call using it another, so that a Close while another thread waits on it wakes
// that thread (wake becomes readable) and the host descriptors go away only
// when the last user lets go.
struct Slot {
    int used;       // 1 while the slot table refers to it
    int nonblock;   // 1 for a non-blocking socket
    int eventfd;    // 1 for an event descriptor
    int s;          // the host descriptor
    int wake;       // eventfd, readable once the game closed the descriptor
    int refs;
    PlatMutex rx;   // held by the receive taking from s
};

PlatMutex slots_lock;
Slot* slots[kSlots];
std::atomic<int> ready{0};
thread_local int last_errno;

std::atomic<int> refusals_logged{0};
std::atomic<int> drops_logged{0};
std::atomic<int> device_logged{0};
std::atomic<int> types_logged{0};

// ---- the slot table ------------------------------------------------------------------

// The game's descriptor: an int, in the low 32 bits of its register.
int game_fd(u64 x) { return (int)(int32_t)(uint32_t)x; }

// The slot of a valid descriptor with a reference taken; else EBADF and none.
// For the event calls only an event descriptor is a valid one.
Slot* grab(u64 x, bool event_only = false)
{
    int fd = game_fd(x);
    Slot* k = nullptr;
    plat_mutex_lock(&slots_lock);
    if (fd >= 0 && fd < kSlots && slots[fd] && (!event_only || slots[fd]->eventfd)) {
        k = slots[fd];
        k->refs++;
    }
    plat_mutex_unlock(&slots_lock);
    if (!k)
        last_errno = kBadFd;
    return k;
}

// Drops one reference under the slot lock: the slot to free once the lock is
// let go (no host socket call runs under it), or none.
Slot* release_locked(Slot* k) { return --k->refs > 0 ? nullptr : k; }

void free_slot(Slot* k)
{
    if (!k)
        return;
    close(k->s);
    close(k->wake);
    delete k;
}

void drop(Slot* k)
{
    plat_mutex_lock(&slots_lock);
    Slot* gone = release_locked(k);
    plat_mutex_unlock(&slots_lock);
    free_slot(gone);
}

// Puts a new host descriptor into the lowest free slot: its index, or -1 (EMFILE)
// with the descriptor closed.
s64 take_slot(int s, int nonblock, int is_eventfd)
{
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        last_errno = errno;
        close(s);
        return -1;
    }
    Slot* k = new Slot{1, nonblock, is_eventfd, s, wake, 1, {}};
    int i = 0;
    plat_mutex_lock(&slots_lock);
    while (i < kSlots && slots[i])
        i++;
    if (i < kSlots)
        slots[i] = k;
    plat_mutex_unlock(&slots_lock);
    if (i == kSlots) {
        rt_log("socket: no free socket (%d in use)", kSlots);
        close(s);
        close(wake);
        delete k;
        last_errno = kNoSlot;
        return -1;
    }
    return i;
}

// Waits until k's descriptor is readable, without a virtual core: 1 readable,
// 2 readable with its receive side shut (a Shutdown), 0 closed by the game
// meanwhile, -1 the wait failed.
int wait_readable(Slot* k)
{
    struct pollfd p[2] = {{k->s, POLLIN | POLLRDHUP, 0}, {k->wake, POLLIN, 0}};
    int away = kern_core_away();
    int r;
    do
        r = poll(p, 2, -1);
    while (r < 0 && errno == EINTR);
    kern_core_back(&away);
    if (r < 0)
        return -1;
    if (p[1].revents)
        return 0;
    return (p[0].revents & POLLRDHUP) ? 2 : 1;
}

// One receive at a time takes from a socket: a peeking receive takes away the
// foreign datagram it saw, and another taking that one in between would leave
// it to take the good datagram behind in its place. Held across a receive that
// does not block and its sender check (which may look up QELT_LAN_PEERS
// names), so a receive that must wait for it waits without its virtual core.
void rx_lock(Slot* k)
{
    if (plat_mutex_trylock(&k->rx))
        return;
    if (ov_sock_seam)
        ov_sock_seam(2);
    int away = kern_core_away();
    plat_mutex_lock(&k->rx);
    kern_core_back(&away);
}

void sleep_released(int ms)
{
    int away = kern_core_away();
    plat_sleep_ms((uint32_t)ms);
    kern_core_back(&away);
}

// ---- addresses -----------------------------------------------------------------------

void dotted(uint32_t a, char out[16])
{
    struct in_addr ia;
    ia.s_addr = a;
    if (!inet_ntop(AF_INET, &ia, out, 16))
        out[0] = 0;
}

// The destination check: 1 for a local-network address, else ENETUNREACH.
int lan_check(uint32_t addr, const char* call)
{
    if (ov_lan_local(addr))
        return 1;
    last_errno = kUnreach;
    if (refusals_logged.fetch_add(1) < 8) {
        char ip[16];
        dotted(addr, ip);
        rt_log("socket: %s to %s refused: LAN play reaches only local network addresses", call, ip);
    }
    return 0;
}

// Reads the game's 16-byte socket address: 1 with port and address (network
// order), else EAFNOSUPPORT.
int read_addr(u64 p, u64 len, uint16_t* port, uint32_t* addr)
{
    if (!p || len < 8) {
        last_errno = kNoFamily;
        return 0;
    }
    mem_io_read(p, 8);
    const uint8_t* b = (const uint8_t*)(uintptr_t)p;
    if (b[1] != AF_INET) {
        last_errno = kNoFamily;
        return 0;
    }
    memcpy(port, b + 2, 2);
    memcpy(addr, b + 4, 4);
    return 1;
}

// The game's flags (low three bits as they are, 0x40 wait-all, 0x80 don't-wait)
// as the host's, never with a signal for a broken stream.
int host_flags(u64 f)
{
    int h = (int)(f & 0x7) | MSG_NOSIGNAL;
    if (f & 0x40)
        h |= MSG_WAITALL;
    if (f & kMsgDontwait)
        h |= MSG_DONTWAIT;
    return h;
}

int fail_host(void)
{
    last_errno = errno;
    return -1;
}

// ---- calls ---------------------------------------------------------------------------

void sk_initialize(Cpu* c)
{
    if (ov_lan())
        ready.store(1);
    c->x[0] = 0;
}
void sk_finalize(Cpu* c) { c->x[0] = 0; }
void sk_is_initialized(Cpu* c) { c->x[0] = (!ov_lan() || ready.load()) ? 1 : 0; }
void sk_nothing(Cpu*) {}
void sk_last_errno(Cpu* c) { c->x[0] = (u64)(s64)(ov_lan() ? last_errno : kNetDown); }

void answer(Cpu* c, s64 v) { c->x[0] = (u64)v; }

void sk_socket(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    int family = (int)c->x[0], proto = (int)c->x[2];
    u64 type = c->x[1] & 0xFFFFFFFFu;
    if (family != AF_INET) {
        last_errno = kNoFamily;
        return answer(c, -1);
    }
    int nonblock = (type & kTypeNonblock) ? 1 : 0;
    int kind = (int)(type & 0x0FFFFFFF);
    // LAN play gives the game UDP and TCP sockets only: a raw or packet socket
    // (the runtime may run with the rights to open one) would hear the whole
    // network, past the sender check of every receive.
    int want = kind == SOCK_DGRAM ? IPPROTO_UDP : kind == SOCK_STREAM ? IPPROTO_TCP : -1;
    if (want < 0 || (proto != 0 && proto != want)) {
        last_errno = want < 0 ? kNoType : kNoProto;
        if (types_logged.fetch_add(1) < 8)
            rt_log("socket: Socket type %#x protocol %d refused: LAN play opens only UDP and TCP sockets",
                   (unsigned)kind, proto);
        return answer(c, -1);
    }
    int s = socket(AF_INET, kind | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), proto);
    if (s < 0)
        return answer(c, fail_host());
    answer(c, take_slot(s, nonblock, 0));
}

void sk_close(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    int fd = game_fd(c->x[0]);
    Slot *k = nullptr, *gone = nullptr;
    plat_mutex_lock(&slots_lock);
    if (fd >= 0 && fd < kSlots && slots[fd]) {
        k = slots[fd];
        slots[fd] = nullptr;
        k->used = 0;
        uint64_t one = 1;
        // Wakes every call still waiting on the descriptor.
        if (write(k->wake, &one, sizeof one) != (ssize_t)sizeof one)
            rt_log("socket: Close(%d) could not wake its waiters", fd);
        gone = release_locked(k);
    }
    plat_mutex_unlock(&slots_lock);
    free_slot(gone);
    if (!k) {
        last_errno = kBadFd;
        return answer(c, -1);
    }
    answer(c, 0);
}

void sk_shutdown(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    Slot* k = grab(c->x[0]);
    if (!k)
        return answer(c, -1);
    int r = shutdown(k->s, (int)c->x[1]);
    if (r < 0)
        last_errno = errno;
    drop(k);
    answer(c, r);
}

// Binds a wildcard socket to the chosen LAN interface, so that it neither sends
// nor hears on the host's other networks.
void bind_device(Slot* k)
{
    OvLanNet n = ov_lan_net();
    if (!n.have || !n.ifname[0])
        return;
    if (setsockopt(k->s, SOL_SOCKET, SO_BINDTODEVICE, n.ifname, (socklen_t)strlen(n.ifname) + 1) != 0 &&
        device_logged.exchange(1) == 0)
        rt_log("socket: cannot keep LAN sockets on interface %s (%s); datagrams from outside its network are "
               "still dropped",
               n.ifname, strerror(errno));
}

void sk_bind(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    Slot* k = grab(c->x[0]);
    if (!k)
        return answer(c, -1);
    uint16_t port;
    uint32_t addr;
    s64 r = -1;
    if (read_addr(c->x[1], c->x[2] & 0xFFFFFFFFu, &port, &addr) && lan_check(addr, "Bind")) {
        if (addr == 0) {
            addr = ov_lan_bind_address();
            if (!addr)
                bind_device(k);
        }
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = port;
        sa.sin_addr.s_addr = addr;
        r = bind(k->s, (const struct sockaddr*)&sa, sizeof sa);
        if (r < 0)
            last_errno = errno;
    }
    drop(k);
    answer(c, r);
}

struct OptMap {
    u32 game, host;
};
constexpr OptMap kIpOpts[] = {{3, IP_TOS}, {4, IP_TTL}, {9, IP_MULTICAST_IF}, {10, IP_MULTICAST_TTL},
                              {11, IP_MULTICAST_LOOP}, {12, IP_ADD_MEMBERSHIP}, {13, IP_DROP_MEMBERSHIP}};
constexpr OptMap kSockOpts[] = {{4, SO_REUSEADDR}, {8, SO_KEEPALIVE}, {32, SO_BROADCAST}, {128, SO_LINGER},
                                {512, SO_REUSEPORT}, {4097, SO_SNDBUF}, {4098, SO_RCVBUF}};

void sk_set_sock_opt(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    Slot* k = grab(c->x[0]);
    if (!k)
        return answer(c, -1);
    u32 level = (u32)c->x[1], opt = (u32)c->x[2];
    u64 val = c->x[3];
    u32 len = (u32)c->x[4];
    int hlevel = -1, hopt = -1;
    if (level == 0) {
        for (const OptMap& m : kIpOpts)
            if (m.game == opt)
                hlevel = IPPROTO_IP, hopt = (int)m.host;
    } else if (level == 0xFFFF) {
        for (const OptMap& m : kSockOpts)
            if (m.game == opt)
                hlevel = SOL_SOCKET, hopt = (int)m.host;
    }
    s64 r = 0;
    if (level == 0xFFFF && opt == 2048) {
        // accepted without effect
    } else if (hopt < 0) {
        rt_log("socket: SetSockOpt level %#x option %#x (%u bytes) not mapped, accepted", level, opt, len);
    } else {
        if (val && len)
            mem_io_read(val, len);
        r = setsockopt(k->s, hlevel, hopt, (const void*)(uintptr_t)val, len);
        if (r < 0)
            last_errno = errno;
    }
    drop(k);
    answer(c, r);
}

// Writes the sender in the game's 16-byte layout, cut to the room it gave.
void put_sender(u64 addr, u64 lenp, const struct sockaddr_in& from)
{
    if (!addr || !lenp)
        return;
    uint32_t room;
    mem_io_read(lenp, 4);
    memcpy(&room, (const void*)(uintptr_t)lenp, 4);
    uint8_t b[16] = {16, AF_INET};
    memcpy(b + 2, &from.sin_port, 2);
    memcpy(b + 4, &from.sin_addr.s_addr, 4);
    u64 n = room < 16 ? room : 16;
    if (n) {
        mem_io_begin(addr, n);
        memcpy((void*)(uintptr_t)addr, b, n);
        mem_io_end(addr, n);
    }
    uint32_t sixteen = 16;
    mem_io_begin(lenp, 4);
    memcpy((void*)(uintptr_t)lenp, &sixteen, 4);
    mem_io_end(lenp, 4);
}

void sk_recv_from(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    Slot* k = grab(c->x[0]);
    if (!k)
        return answer(c, -1);
    u64 buf = c->x[1], len = c->x[2], flags = c->x[3];
    int nb = k->nonblock || (flags & kMsgDontwait);
    int hflags = (host_flags(flags) & ~MSG_NOSIGNAL) | MSG_DONTWAIT;
    // A datagram is at most 65,535 bytes: a larger buffer takes any whole, and a
    // smaller one cuts it as the game's own buffer would (a stream socket
    // delivers at most this much per call).
    if (!buf && len) {
        drop(k);
        last_errno = kFault;
        return answer(c, -1);
    }
    thread_local std::vector<uint8_t> own;
    own.resize(len < kRecvMax ? (size_t)len : kRecvMax);
    s64 r = -1;
    for (;;) {
        int shut = 0;
        if (!nb) {
            int w = wait_readable(k);
            shut = w == 2;
            if (w == 0) {
                last_errno = kBadFd;   // closed while this call waited
                break;
            }
            if (w < 0) {
                last_errno = kAgain;
                break;
            }
        }
        struct sockaddr_in from = {};
        socklen_t flen = sizeof from;
        // Into the runtime's own buffer first: the game's sees only what passed
        // the sender check.
        rx_lock(k);
        ssize_t n = recvfrom(k->s, own.data(), own.size(), hflags, (struct sockaddr*)&from, &flen);
        int e = errno;
        int foreign = n >= 0 && flen >= sizeof(sa_family_t) && from.sin_family == AF_INET &&
                      !ov_lan_source_ok(from.sin_addr.s_addr);
        if (foreign && (flags & MSG_PEEK)) {
            if (ov_sock_seam)
                ov_sock_seam(1);
            char discard;
            if (recv(k->s, &discard, 1, MSG_DONTWAIT) < 0)
                rt_log("socket: RecvFrom could not discard a foreign datagram");
        }
        plat_mutex_unlock(&k->rx);
        if (n < 0) {
            if (e == EAGAIN || e == EWOULDBLOCK) {
                if (shut) {
                    // A shut receive side stays readable with nothing to take:
                    // the end of the data, as the host's blocking receive says.
                    r = 0;
                    break;
                }
                if (!nb)
                    continue;   // another caller took what woke this one
                last_errno = kAgain;
            } else {
                last_errno = e;
            }
            break;
        }
        if (foreign) {
            if (drops_logged.fetch_add(1) < 8) {
                char ip[16];
                dotted(from.sin_addr.s_addr, ip);
                rt_log("socket: datagram from %s dropped: LAN play takes datagrams only from the local network", ip);
            }
            continue;
        }
        size_t put = std::min((size_t)n, own.size());
        if (put) {
            mem_io_begin(buf, put);
            memcpy((void*)(uintptr_t)buf, own.data(), put);
            mem_io_end(buf, put);
        }
        put_sender(c->x[4], c->x[5], from);
        r = n;
        break;
    }
    drop(k);
    answer(c, r);
}

void sk_send_to(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    Slot* k = grab(c->x[0]);
    if (!k)
        return answer(c, -1);
    u64 buf = c->x[1], len = c->x[2], flags = c->x[3], dst = c->x[4], dlen = c->x[5] & 0xFFFFFFFFu;
    uint16_t port = 0;
    uint32_t addr = 0;
    s64 r = -1;
    if (!dst || (read_addr(dst, dlen, &port, &addr) && lan_check(addr, "SendTo"))) {
        if (buf && len)
            mem_io_read(buf, len);
        int hf = host_flags(flags);
        int copies = 0;
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = port;
        if (dst) {
            uint32_t peers[16];
            int np = ov_lan_peers(addr, peers, 16);
            for (int i = 0; i < np; i++) {
                to.sin_addr.s_addr = peers[i];
                if (sendto(k->s, (const void*)(uintptr_t)buf, len, hf, (const struct sockaddr*)&to, sizeof to) >= 0)
                    copies++;
            }
            to.sin_addr.s_addr = addr;
        }
        ssize_t n = dst ? sendto(k->s, (const void*)(uintptr_t)buf, len, hf, (const struct sockaddr*)&to, sizeof to)
                        : send(k->s, (const void*)(uintptr_t)buf, len, hf);
        if (n >= 0)
            r = n;
        else if (copies > 0)
            r = (s64)len;
        else
            last_errno = errno;
    }
    drop(k);
    answer(c, r);
}

struct GamePoll {
    int32_t fd;
    int16_t events, revents;
};

void sk_poll(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    u64 fds = c->x[0], n = c->x[1];
    int timeout = (int)c->x[2];
    if (n > (u64)kSlots) {
        last_errno = kInval;
        return answer(c, -1);
    }
    auto idle = [&](void) {
        if (timeout > 0)
            sleep_released(timeout);
        else if (timeout < 0)
            rt_log("socket: Poll with no descriptors and no timeout");
    };
    if (n == 0) {
        idle();
        return answer(c, 0);
    }
    if (!fds) {
        last_errno = EFAULT;   // as the host's poll answers a null array
        return answer(c, -1);
    }
    GamePoll* g = (GamePoll*)(uintptr_t)fds;
    mem_io_read(fds, n * sizeof(GamePoll));
    mem_io_begin(fds, n * sizeof(GamePoll));
    Slot* held[kSlots];
    int idx[kSlots];
    int nvalid = 0, ninvalid = 0;
    plat_mutex_lock(&slots_lock);
    for (u64 i = 0; i < n; i++) {
        g[i].revents = 0;
        int32_t fd = g[i].fd;
        if (fd < 0)
            continue;
        if (fd >= kSlots || !slots[fd]) {
            g[i].revents = 0x20;
            ninvalid++;
            continue;
        }
        held[nvalid] = slots[fd];
        held[nvalid]->refs++;
        idx[nvalid++] = (int)i;
    }
    plat_mutex_unlock(&slots_lock);
    s64 r = 0;
    if (nvalid == 0) {
        if (ninvalid == 0)
            idle();
    } else {
        struct pollfd p[2 * kSlots];
        for (int v = 0; v < nvalid; v++) {
            p[v] = {held[v]->s, (short)(g[idx[v]].events & 0x3F), 0};
            p[nvalid + v] = {held[v]->wake, POLLIN, 0};
        }
        int t = ninvalid ? 0 : timeout;
        int away = t != 0 ? kern_core_away() : 0;
        int pr;
        do
            pr = poll(p, (nfds_t)(2 * nvalid), t);
        while (pr < 0 && errno == EINTR);
        int e = errno;
        kern_core_back(&away);
        if (pr < 0) {
            last_errno = e;
            r = -1;
        } else {
            for (int v = 0; v < nvalid; v++)
                g[idx[v]].revents = p[nvalid + v].revents ? 0x20 : (int16_t)(p[v].revents & 0x3F);
        }
        for (int v = 0; v < nvalid; v++)
            drop(held[v]);
    }
    if (r == 0)
        for (u64 i = 0; i < n; i++)
            if (g[i].revents)
                r++;
    mem_io_end(fds, n * sizeof(GamePoll));
    answer(c, r);
}

void sk_event_fd(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    u64 initial = c->x[0], flags = c->x[1];
    // The host descriptor never blocks: a blocking read waits in poll, where a
    // Close can wake it and the virtual core is released.
    int s = eventfd((unsigned)initial, EFD_CLOEXEC | EFD_NONBLOCK | ((flags & 1) ? EFD_SEMAPHORE : 0));
    if (s < 0)
        return answer(c, fail_host());
    answer(c, take_slot(s, (flags & 4) ? 1 : 0, 1));
}

void sk_event_fd_read(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    Slot* k = grab(c->x[0], true);
    if (!k)
        return answer(c, -1);
    u64 out = c->x[1];
    s64 r = -1;
    for (;;) {
        if (!k->nonblock) {
            int w = wait_readable(k);
            if (w <= 0) {
                last_errno = w == 0 ? kBadFd : kAgain;
                break;
            }
        }
        uint64_t v = 0;
        ssize_t n = read(k->s, &v, sizeof v);
        if (n == (ssize_t)sizeof v) {
            if (out) {
                mem_io_begin(out, 8);
                memcpy((void*)(uintptr_t)out, &v, 8);
                mem_io_end(out, 8);
            }
            r = 0;
            break;
        }
        if (n < 0 && errno == EAGAIN && !k->nonblock)
            continue;
        last_errno = n < 0 ? errno : kInval;
        break;
    }
    drop(k);
    answer(c, r);
}

void sk_event_fd_write(Cpu* c)
{
    if (!ov_lan())
        return answer(c, -1);
    Slot* k = grab(c->x[0], true);
    if (!k)
        return answer(c, -1);
    uint64_t v = c->x[1];
    ssize_t n = write(k->s, &v, sizeof v);
    s64 r = 0;
    if (n != (ssize_t)sizeof v) {
        last_errno = n < 0 ? errno : kInval;
        r = -1;
    }
    drop(k);
    answer(c, r);
}

// Names are never resolved: a null result and the lookup error EAI_FAIL (4).
void sk_get_addr_info(Cpu* c)
{
    u64 res = c->x[3];
    if (res) {
        u64 zero = 0;
        mem_io_begin(res, 8);
        memcpy((void*)(uintptr_t)res, &zero, 8);
        mem_io_end(res, 8);
    }
    c->x[0] = 4;
}

}  // namespace

void (*ov_sock_seam)(int where);

RT_OVERRIDE(ovr_sk_init, "_ZN2nn6socket8internal10InitializeEi", sk_initialize);
RT_OVERRIDE(ovr_sk_fini, "_ZN2nn6socket8FinalizeEv", sk_finalize);
RT_OVERRIDE(ovr_sk_is_init, "_ZN2nn6socket13IsInitializedEv", sk_is_initialized);
RT_OVERRIDE(ovr_sk_alloc, "_ZN2nn6socket12SetAllocatorEPNS_14MemoryResourceE", sk_nothing);
RT_OVERRIDE(ovr_sk_free_ai, "_ZN2nn6socket12FreeAddrInfoEPNS0_8AddrInfoE", sk_nothing);
RT_OVERRIDE(ovr_sk_free_ai_host, "_ZN2nn6socket12FreeAddrInfoEP8addrinfo", sk_nothing);
RT_OVERRIDE(ovr_sk_errno, "_ZN2nn6socket12GetLastErrnoEv", sk_last_errno);
RT_OVERRIDE(ovr_sk_error, "_ZN2nn6socket12GetLastErrorEv", sk_last_errno);
RT_OVERRIDE(ovr_sk_socket, "_ZN2nn6socket6SocketENS0_6FamilyENS0_4TypeENS0_8ProtocolE", sk_socket);
RT_OVERRIDE(ovr_sk_socket_int, "_ZN2nn6socket6SocketEiii", sk_socket);
RT_OVERRIDE(ovr_sk_close, "_ZN2nn6socket5CloseEi", sk_close);
RT_OVERRIDE(ovr_sk_shutdown, "_ZN2nn6socket8ShutdownEiNS0_14ShutdownMethodE", sk_shutdown);
RT_OVERRIDE(ovr_sk_bind, "_ZN2nn6socket4BindEiPKNS0_8SockAddrEj", sk_bind);
RT_OVERRIDE(ovr_sk_bind_host, "_ZN2nn6socket4BindEiPK8sockaddrj", sk_bind);
RT_OVERRIDE(ovr_sk_setsockopt, "_ZN2nn6socket10SetSockOptEiNS0_5LevelENS0_6OptionEPKvj", sk_set_sock_opt);
RT_OVERRIDE(ovr_sk_recvfrom, "_ZN2nn6socket8RecvFromEiPvmNS0_7MsgFlagEPNS0_8SockAddrEPj", sk_recv_from);
RT_OVERRIDE(ovr_sk_recvfrom_host, "_ZN2nn6socket8RecvFromEiPvmiP8sockaddrPj", sk_recv_from);
RT_OVERRIDE(ovr_sk_sendto, "_ZN2nn6socket6SendToEiPKvmNS0_7MsgFlagEPKNS0_8SockAddrEj", sk_send_to);
RT_OVERRIDE(ovr_sk_sendto_host, "_ZN2nn6socket6SendToEiPKvmiPK8sockaddrj", sk_send_to);
RT_OVERRIDE(ovr_sk_poll, "_ZN2nn6socket4PollEPNS0_6PollFdEmi", sk_poll);
RT_OVERRIDE(ovr_sk_eventfd, "_ZN2nn6socket7EventFdEmNS0_12EventFdFlagsE", sk_event_fd);
RT_OVERRIDE(ovr_sk_eventfd_read, "_ZN2nn6socket11EventFdReadEiPm", sk_event_fd_read);
RT_OVERRIDE(ovr_sk_eventfd_write, "_ZN2nn6socket12EventFdWriteEim", sk_event_fd_write);
RT_OVERRIDE(ovr_sk_getaddrinfo, "_ZN2nn6socket11GetAddrInfoEPKcS2_PKNS0_8AddrInfoEPPS3_", sk_get_addr_info);
RT_OVERRIDE(ovr_sk_getaddrinfo_host, "_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_", sk_get_addr_info);

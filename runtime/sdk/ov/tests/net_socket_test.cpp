// The LAN sockets, each case in a network namespace of its own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net_ns.h"
#include "sdk/ov/ov.h"
#include "sdk/ov/ov_lan.h"

namespace {

const char* const kSocket = "_ZN2nn6socket6SocketEiii";
const char* const kClose = "_ZN2nn6socket5CloseEi";
const char* const kBind = "_ZN2nn6socket4BindEiPKNS0_8SockAddrEj";
const char* const kSetSockOpt = "_ZN2nn6socket10SetSockOptEiNS0_5LevelENS0_6OptionEPKvj";
const char* const kRecvFrom = "_ZN2nn6socket8RecvFromEiPvmNS0_7MsgFlagEPNS0_8SockAddrEPj";
const char* const kSendTo = "_ZN2nn6socket6SendToEiPKvmNS0_7MsgFlagEPKNS0_8SockAddrEj";
const char* const kPoll = "_ZN2nn6socket4PollEPNS0_6PollFdEmi";
const char* const kErrno = "_ZN2nn6socket12GetLastErrnoEv";
const char* const kEventFd = "_ZN2nn6socket7EventFdEmNS0_12EventFdFlagsE";
const char* const kEventFdRead = "_ZN2nn6socket11EventFdReadEiPm";

// The game's side of the socket service, with QELT_LAN on.
struct Game {
    GuestCall gc;
    // Joined over all calls, so that returning it at the end of a body reports a fault from any of
    // them.
    std::string faults;
    // Run inside the child, so the variable does not reach the test process, where other tests
    // expect it to be absent.
    Game() { setenv("QELT_LAN", "1", 1); }
    // Hands back all 64 bits of x0. A comparison with -1 therefore needs a sign-extended answer,
    // while the helpers below that cast to int look at the low half only.
    int64_t call(const char* n, std::initializer_list<uint64_t> a)
    {
        int64_t r = (int64_t)gc(n, a);
        faults += gc.faults;
        return r;
    }
    int sock(int type = 2, int proto = 17) { return (int)call(kSocket, {2, (uint64_t)type, (uint64_t)proto}); }
    // Ask right after the failing call and on the same thread, before another call can replace the
    // number.
    int err() { return (int)call(kErrno, {}); }
    static void addr(uint8_t* p, const char* ip, uint16_t port)
    {
        memset(p, 0, 16);
        // The guest's address has a length byte and a one-byte family, where Linux has a two-byte
        // family. The port follows with its high byte first: 47150 is 0xB82E and is stored as B8
        // 2E.
        p[0] = 16, p[1] = 2, p[2] = (uint8_t)(port >> 8), p[3] = (uint8_t)port;
        uint32_t a = ip4(ip);
        memcpy(p + 4, &a, 4);
    }
    int bind(int fd, const char* ip, uint16_t port)
    {
        uint8_t a[16];
        addr(a, ip, port);
        return (int)call(kBind, {(uint64_t)fd, U(a), 16});
    }
    // The length is that of the text without its final zero, so "lobby" goes out, and is answered,
    // as 5.
    int64_t send(int fd, const char* ip, uint16_t port, const char* text, uint64_t flags = 0)
    {
        uint8_t a[16];
        addr(a, ip, port);
        return call(kSendTo, {(uint64_t)fd, U(text), strlen(text), flags, U(a), 16});
    }
    // The value is passed by address, and the by-value parameter stays alive for the whole call.
    int opt(int fd, uint32_t opt, uint32_t v = 1) { return (int)call(kSetSockOpt, {(uint64_t)fd, 0xFFFF, opt, U(&v), 4}); }
};

// A host socket outside the game: a sender or a receiver on the namespace's addresses.
int host_udp(const char* ip, uint16_t port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a wildcard socket and sockets on single addresses hold the same port, which the
    // broadcast test relies on.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip4(ip);
    // Port 0 leaves the choice to the kernel, which is enough for sockets that only send. When the
    // bind fails the socket is closed here and the caller gets -1.
    if (::bind(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The source the receiver sees is the address s was bound to, and that is what the sender check
// judges.
void host_send(int s, const char* ip, uint16_t port, const char* text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip4(ip);
    sendto(s, text, strlen(text), 0, (sockaddr*)&a, sizeof a);
}

// Datagrams waiting at s within wait_ms.
int pending(int s, int wait_ms)
{
    int n = 0;
    pollfd p{s, POLLIN, 0};
    // Only the first datagram is waited for. After it the timeout is 0, so the loop ends as soon
    // as the queue is empty, and one that arrives later is not counted.
    while (poll(&p, 1, n ? 0 : wait_ms) == 1) {
        // A longer datagram is cut to 64 bytes by recv but still counts as one.
        char b[64];
        if (recv(s, b, sizeof b, MSG_DONTWAIT) < 0)
            break;
        n++;
    }
    return n;
}

// Both ends of the pair share one subnet in one namespace, so the default route names va to make
// that interface the chosen one.
const std::vector<std::string> kLan = veth_pair({"addr add 192.168.1.10/24 dev va", "addr add 192.168.1.20/24 dev vb",
                                                 "route add default via 192.168.1.1 dev va"});

TEST(NetSocket, SixtyFourSlotsReusedLowestFirst)
{
    NETNS_OR_SKIP();
    std::string r = in_netns(kLan, []() -> std::string {
        Game g;
        for (int i = 0; i < 64; i++)
            if (g.sock() != i)
                return "socket " + std::to_string(i);
        // 24 is EMFILE, the answer when all 64 slots are taken.
        if (g.sock() != -1 || g.err() != 24)
            return "the 65th socket: errno " + std::to_string(g.err());
        // Every other slot is still in use, so only the freed number can come back.
        if (g.call(kClose, {3}) != 0 || g.sock() != 3)
            return "slot 3 not reused";
        // Event descriptors draw on the same 64 slots as sockets, and the table is full again at
        // this point.
        if (g.call(kEventFd, {0, 4}) != -1 || g.err() != 24)
            return "an event descriptor past 64";
        // 64 is the first number past the table, and 9 is EBADF.
        if (g.call(kClose, {64}) != -1 || g.err() != 9)
            return "Close(64)";
        // The table is still full, so 97 (EAFNOSUPPORT) instead of 24 shows that the family is
        // checked before a slot is looked for.
        if (g.call(kSocket, {10, 2, 17}) != -1 || g.err() != 97)
            return "IPv6 family";
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

// A descriptor is an int: the upper half of its register is whatever the caller
// left there, and every call reads only the low 32 bits.
TEST(NetSocket, DescriptorIsTheLowHalfOfItsRegister)
{
    NETNS_OR_SKIP();
    std::string r = in_netns(kLan, []() -> std::string {
        Game g;
        int s = g.sock(), e = (int)g.call(kEventFd, {0, 4});
        if (s < 0 || e < 0)
            return "setup";
        // Joined to each descriptor below. A function that read the whole register would see a
        // number far outside the table.
        const uint64_t hi = 0xDEADBEEF00000000ull;
        uint32_t one = 1;
        uint8_t a[16];
        Game::addr(a, "192.168.1.10", 47150);
        char buf[16] = {};
        // The rows run in order on one socket: it is bound before the receive that finds nothing
        // (EAGAIN, 11), it then sends to its own address, and it is closed last.
        struct {
            const char* what;
            const char* name;
            std::vector<uint64_t> args;
            int64_t want;
            int want_errno;   // 0: not checked
        } const rows[] = {
            {"SetSockOpt", kSetSockOpt, {hi | (uint64_t)s, 0xFFFF, 4, U(&one), 4}, 0, 0},
            {"Bind", kBind, {hi | (uint64_t)s, U(a), 16}, 0, 0},
            {"RecvFrom", kRecvFrom, {hi | (uint64_t)s, U(buf), sizeof buf, 0x80, 0, 0}, -1, 11},
            {"SendTo", kSendTo, {hi | (uint64_t)s, U("hi"), 2, 0, U(a), 16}, 2, 0},
            {"EventFdWrite", "_ZN2nn6socket12EventFdWriteEim", {hi | (uint64_t)e, 1}, 0, 0},
            {"Close", kClose, {hi | (uint64_t)s, 0}, 0, 0},
            {"Close of -1", kClose, {hi | 0xFFFFFFFFull}, -1, 9},
        };
        for (const auto& k : rows) {
            // The registers are filled by hand and the function is called directly, so the answer
            // is read from x[0], and g serves only to ask for the error number.
            Cpu c{};
            for (size_t i = 0; i < k.args.size(); i++)
                c.x[i] = k.args[i];
            ov_fn(k.name)(&c);
            int64_t got = (int64_t)c.x[0];
            if (got != k.want)
                return std::string(k.what) + " answered " + std::to_string(got) + ", errno " + std::to_string(g.err());
            if (k.want_errno && g.err() != k.want_errno)
                return std::string(k.what) + ": errno " + std::to_string(g.err());
        }
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

TEST(NetSocket, PollOfANullArrayFails)
{
    NETNS_OR_SKIP();
    std::string r = in_netns(kLan, []() -> std::string {
        Game g;
        // 14 is EFAULT: one entry is announced, but there is no array to read it from.
        if (g.call(kPoll, {0, 1, 0}) != -1)
            return "Poll(null, 1) did not fail";
        if (g.err() != 14)
            return "errno " + std::to_string(g.err());
        // With a count of 0 the array is not needed, so null is accepted and nothing is ready.
        return g.call(kPoll, {0, 0, 0}) == 0 ? g.faults : "Poll(null, 0)";
    });
    EXPECT_EQ(r, "") << "a crash ends the child with a signal";
}

TEST(NetSocket, PollMarksUnknownDescriptorsAndSeesData)
{
    NETNS_OR_SKIP();
    std::string r = in_netns(kLan, []() -> std::string {
        Game g;
        // An entry is two 32-bit words: the descriptor, then the wanted events in the low 16 bits
        // and the returned ones in the high 16. Hence the shifts below, where 0x20 is POLLNVAL.
        int32_t p[4] = {70, 1, 0, 0};
        // An unknown descriptor answers at once even with no time limit (the alarm ends a wait).
        if (g.call(kPoll, {U(p), 1, (uint64_t)-1}) != 1 || (p[1] >> 16) != 0x20)
            return "descriptor 70";
        int s = g.sock();
        if (g.bind(s, "192.168.1.10", 47100) != 0)
            return "bind";
        // The second entry has descriptor -1, which poll skips: it must neither count as ready nor
        // be marked as unknown.
        int32_t q[4] = {s, 1, -1, 1};
        if (g.call(kPoll, {U(q), 2, 0}) != 0 || q[1] >> 16 || q[3] >> 16)
            return "nothing ready";
        int h = host_udp("192.168.1.20", 0);
        host_send(h, "192.168.1.10", 47100, "x");
        if (g.call(kPoll, {U(q), 2, 5000}) != 1 || (q[1] >> 16) != 1)
            return "datagram not seen";
        // One entry more than there are descriptors is refused with 22 (EINVAL), even though each
        // entry is only zeros.
        int32_t many[2 * 65] = {};
        if (g.call(kPoll, {U(many), 65, 0}) != -1 || g.err() != 22)
            return "65 entries";
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

TEST(NetSocket, CloseWakesBlockedReceiveAndPoll)
{
    NETNS_OR_SKIP();
    std::string r = in_netns(kLan, []() -> std::string {
        Game g;
        // The event descriptor is made with flags 0, so a read of its zero count blocks, as thread
        // t3 needs.
        int a = g.sock(), b = g.sock(), e = (int)g.call(kEventFd, {0, 0});
        if (g.bind(a, "192.168.1.10", 47110) != 0 || g.bind(b, "192.168.1.10", 47111) != 0 || e < 0)
            return "setup";
        int64_t got_recv = 0, got_poll = 0, got_ev = 0;
        int recv_errno = 0, ev_errno = 0;
        int32_t p[2] = {b, 1};
        // Each thread makes a Game of its own, so no two threads share a GuestCall, and each asks
        // for its error number itself before it ends.
        std::thread t1([&] {
            Game me;
            char buf[16];
            got_recv = me.call(kRecvFrom, {(uint64_t)a, U(buf), sizeof buf, 0, 0, 0});
            recv_errno = me.err();
        });
        std::thread t2([&] {
            Game me;
            got_poll = me.call(kPoll, {U(p), 1, (uint64_t)-1});
        });
        std::thread t3([&] {
            Game me;
            uint64_t v = 0;
            got_ev = me.call(kEventFdRead, {(uint64_t)e, U(&v)});
            ev_errno = me.err();
        });
        // Gives the three threads time to enter their waits, since only a Close that comes during
        // a wait tests the waking.
        usleep(200 * 1000);
        g.call(kClose, {(uint64_t)a});
        g.call(kClose, {(uint64_t)b});
        g.call(kClose, {(uint64_t)e});
        // The results and p are read only after the joins. A thread that is never woken keeps its
        // join waiting until the alarm ends the child.
        t1.join();
        t2.join();
        t3.join();
        if (got_recv != -1 || recv_errno != 9)
            return "RecvFrom after Close: " + std::to_string(got_recv) + " errno " + std::to_string(recv_errno);
        // Poll does not fail as the other two do: it answers one ready entry, marked POLLNVAL, for
        // the descriptor that went away.
        if (got_poll != 1 || (p[1] >> 16) != 0x20)
            return "Poll after Close: " + std::to_string(got_poll);
        if (got_ev != -1 || ev_errno != 9)
            return "EventFdRead after Close";
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

// A UDP socket whose receive side is shut reads as readable with nothing to
// take: a blocking receive answers 0 at once, as the host's own does, whether
// the Shutdown came before it or while it waited (another thread's way to end
// a receiving thread before Close).
TEST(NetSocket, ShutdownEndsABlockingReceive)
{
    NETNS_OR_SKIP();
    // Runs with a limit of 5 seconds instead of the usual 20, as the body itself sleeps for only
    // 0.2 seconds.
    std::string r = in_netns(
        kLan,
        []() -> std::string {
            const char* const kShutdown = "_ZN2nn6socket8ShutdownEiNS0_14ShutdownMethodE";
            Game g;
            // One socket for each order of events: a is shut down before its receive starts, b
            // while its receive is waiting.
            int a = g.sock(), b = g.sock();
            if (g.bind(a, "192.168.1.10", 47160) != 0 || g.bind(b, "192.168.1.10", 47161) != 0)
                return "setup";
            char buf[16];
            g.call(kShutdown, {(uint64_t)a, 0});   // SHUT_RD; unconnected, so the host answers ENOTCONN
            int64_t before = g.call(kRecvFrom, {(uint64_t)a, U(buf), sizeof buf, 0, 0, 0});
            if (before != 0)
                return "RecvFrom after Shutdown answered " + std::to_string(before);
            // RecvFrom does not answer -2, so this value cannot be taken for an answer of the
            // thread.
            int64_t during = -2;
            std::thread t([&] {
                Game me;
                during = me.call(kRecvFrom, {(uint64_t)b, U(buf), sizeof buf, 0, 0, 0});
            });
            usleep(200 * 1000);
            g.call(kShutdown, {(uint64_t)b, 2});   // SHUT_RDWR
            t.join();
            if (during != 0)
                return "RecvFrom waiting across Shutdown answered " + std::to_string(during);
            return g.faults;
        },
        5);
    EXPECT_EQ(r, "") << "status 14: the receive never returned";
}

TEST(NetSocket, SendToOnATcpSocketFailsWithoutSignal)
{
    NETNS_OR_SKIP();
    std::string r = in_netns(kLan, []() -> std::string {
        // Puts the default action back in case the child inherited an ignored SIGPIPE, which would
        // hide the signal this test looks for.
        signal(SIGPIPE, SIG_DFL);
        Game g;
        int t = g.sock(1, 6);
        if (t < 0)
            return "tcp socket";
        // The stream socket was never connected, so the host reports EPIPE, and a plain send would
        // raise SIGPIPE along with it.
        if (g.send(t, "192.168.1.20", 9, "hello") != -1)
            return "SendTo answered success";
        int e = g.err();
        return e == EPIPE ? g.faults : "errno " + std::to_string(e);
    });
    EXPECT_EQ(r, "") << "a SIGPIPE ends the child with status 13";
}

TEST(NetSocket, BroadcastAlsoGoesToTwoPeers)
{
    NETNS_OR_SKIP();
    std::vector<std::string> ip = kLan;
    ip.push_back("addr add 10.0.0.7/24 dev vb");
    std::string r = in_netns(ip, []() -> std::string {
        setenv("QELT_LAN_PEERS", "192.168.1.20, 10.0.0.7", 1);
        uint8_t a[4], m[4];
        if (ov_lan_address(a, m) != 0)
            return "no LAN";
        // All three share the port. The sockets on single addresses receive only what is sent to
        // those addresses, so r1 and r2 count the peer copies and r3 counts the broadcast itself.
        int r1 = host_udp("192.168.1.20", 47120), r2 = host_udp("10.0.0.7", 47120), r3 = host_udp("0.0.0.0", 47120);
        if (r1 < 0 || r2 < 0 || r3 < 0)
            return "receivers";
        Game g;
        int s = g.sock();
        if (g.opt(s, 0x20) != 0)
            return "SO_BROADCAST";
        // The answer is the length of one datagram, 5, and not the sum over the broadcast and its
        // two copies.
        if (g.send(s, "255.255.255.255", 47120, "lobby") != 5)
            return "broadcast send";
        int n1 = pending(r1, 2000), n2 = pending(r2, 2000), n3 = pending(r3, 2000);
        // The broadcast has only a lower bound, because both ends of the pair are in this
        // namespace and it may be heard more than once. The peers must get exactly one copy each.
        if (n1 != 1 || n2 != 1 || n3 < 1)
            return "copies " + std::to_string(n1) + " " + std::to_string(n2) + " broadcast " + std::to_string(n3);
        // Without SO_BROADCAST the broadcast itself fails, the peers still get theirs,
        // and the game is told the whole datagram went out.
        int q = g.sock();
        if (g.send(q, "192.168.1.255", 47120, "lobby") != 5)
            return "subnet broadcast without SO_BROADCAST";
        // The wait on r3 is short because nothing is expected there and the whole time passes each
        // run.
        n1 = pending(r1, 2000), n2 = pending(r2, 2000), n3 = pending(r3, 300);
        if (n1 != 1 || n2 != 1 || n3 != 0)
            return "second round " + std::to_string(n1) + " " + std::to_string(n2) + " " + std::to_string(n3);
        // The destination is a listed peer, yet it gets the datagram once and the other peer gets
        // none: copies are made for broadcasts only.
        if (g.send(q, "192.168.1.20", 47120, "one") != 3 || pending(r1, 2000) != 1 || pending(r2, 300) != 0)
            return "a unicast was copied to the peers";
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

TEST(NetSocket, OnlyTheLocalNetworkIsReachable)
{
    NETNS_OR_SKIP();
    std::vector<std::string> ip = kLan;
    ip.push_back("addr add 25.1.2.3/8 dev vb");
    ip.push_back("addr add 172.20.0.5/16 dev vb");
    std::string r = in_netns(ip, []() -> std::string {
        Game g;
        int s = g.sock();
        if (g.bind(s, "192.168.1.10", 47130) != 0)
            return "bind";
        const char* refused[] = {"8.8.8.8", "25.1.2.3", "26.0.0.1", "224.0.0.251", "239.255.255.250"};
        for (const char* d : refused)
            if (g.send(s, d, 53, "x") != -1 || g.err() != 101)
                return std::string("SendTo ") + d;
        int t = g.sock();
        if (g.bind(t, "25.1.2.3", 0) != -1 || g.err() != 101)
            return "Bind to a public address";
        // Datagrams from outside the chosen LAN never reach the game.
        int outside = host_udp("25.1.2.3", 0), other_lan = host_udp("172.20.0.5", 0), inside = host_udp("192.168.1.20", 0);
        host_send(outside, "192.168.1.10", 47130, "bad1");
        host_send(other_lan, "192.168.1.10", 47130, "bad2");
        host_send(inside, "192.168.1.10", 47130, "good");
        char buf[16] = {};
        uint8_t from[16] = {};
        uint32_t flen = 16;
        // A blocking receive: it must go on past the dropped datagrams instead of answering for
        // them.
        int64_t n = g.call(kRecvFrom, {(uint64_t)s, U(buf), sizeof buf, 0, U(from), U(&flen)});
        if (n != 4 || memcmp(buf, "good", 4) != 0)
            return std::string("received ") + buf;
        uint8_t want[4] = {192, 168, 1, 20};
        // The sender comes back in the guest's layout, with length 16 and family 2 in the first
        // two bytes and the address from byte 4 on.
        if (memcmp(from + 4, want, 4) != 0 || from[0] != 16 || from[1] != 2 || flen != 16)
            return "sender address";
        // A receive that does not wait answers EAGAIN (11), so the queue is empty and the dropped
        // datagrams are really gone.
        if (g.call(kRecvFrom, {(uint64_t)s, U(buf), sizeof buf, 0x80, 0, 0}) != -1 || g.err() != 11)
            return "a dropped datagram was left behind";
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

// Only UDP and TCP sockets open: a raw socket (the runtime may run as root)
// would hear every datagram on the network, whoever sent it.
TEST(NetSocket, OnlyUdpAndTcpSocketsOpen)
{
    NETNS_OR_SKIP();
    // 94 stands for a refused type and 93 for a protocol that does not fit the type. Type 3 with
    // protocol 17 gives 94, so the type is judged first. Protocol 0 takes the type's own default.
    struct {
        int type, proto;
        int err;   // 0: opens
    } const rows[] = {
        {2, 17, 0},  {2, 0, 0},  {1, 6, 0},  {1, 0, 0},  {2 | 0x20000000, 17, 0},
        {3, 17, 94}, {3, 255, 94}, {3, 1, 94}, {5, 0, 94}, {10, 0, 94}, {2 | 0x800, 17, 94},
        {2, 1, 93},  {2, 6, 93},  {1, 17, 93},
    };
    std::string r = in_netns(kLan, [&]() -> std::string {
        Game g;
        // Collects every mismatch, so a single run shows all the rows that differ.
        std::string bad;
        for (const auto& row : rows) {
            int fd = g.sock(row.type, row.proto);
            // The error number is asked for only after a failure, as a call that succeeds need not
            // reset it.
            int err = fd < 0 ? g.err() : 0;
            if ((fd >= 0) != (row.err == 0) || err != row.err)
                bad += "type " + std::to_string(row.type) + " protocol " + std::to_string(row.proto) + ": " +
                       std::to_string(fd) + " errno " + std::to_string(err) + "; ";
            // Frees the slot, so that the result of a row does not depend on how many sockets
            // opened before it.
            if (fd >= 0)
                g.call(kClose, {(uint64_t)fd});
        }
        return bad + g.faults;
    });
    EXPECT_EQ(r, "");
}

// A datagram from outside the LAN is dropped before any of it reaches the
// game's buffer: what the game's buffer holds past a good datagram is its own.
TEST(NetSocket, ADroppedDatagramNeverTouchesTheGamesBuffer)
{
    NETNS_OR_SKIP();
    std::vector<std::string> ip = kLan;
    ip.push_back("addr add 25.1.2.3/8 dev vb");
    std::string r = in_netns(ip, []() -> std::string {
        Game g;
        int s = g.sock();
        if (g.bind(s, "192.168.1.10", 47150) != 0)
            return "bind";
        int outside = host_udp("25.1.2.3", 0), inside = host_udp("192.168.1.20", 0);
        // At 20 bytes it is much longer than the "ok" behind it, so traces of it would show in the
        // buffer after the second byte.
        host_send(outside, "192.168.1.10", 47150, "from outside the LAN");
        host_send(inside, "192.168.1.10", 47150, "ok");
        char buf[32];
        // A known filler makes any stray write visible, including one past the length the call
        // answers.
        memset(buf, 'Z', sizeof buf);
        int64_t n = g.call(kRecvFrom, {(uint64_t)s, U(buf), sizeof buf, 0, 0, 0});
        if (n != 2 || memcmp(buf, "ok", 2) != 0)
            return "received " + std::to_string(n);
        if (std::string(buf + 2, sizeof buf - 2) != std::string(sizeof buf - 2, 'Z'))
            return "the dropped datagram was written into the game's buffer: " + std::string(buf, sizeof buf);
        // A foreign datagram alone: a non-blocking receive answers EAGAIN and
        // leaves the buffer as it was.
        host_send(outside, "192.168.1.10", 47150, "again from outside");
        // Lets the datagram arrive first. Otherwise the receive could answer EAGAIN for an empty
        // queue without having met it.
        usleep(100000);
        memset(buf, 'Z', sizeof buf);
        if (g.call(kRecvFrom, {(uint64_t)s, U(buf), sizeof buf, 0x80, 0, 0}) != -1 || g.err() != 11)
            return "a foreign datagram was received";
        if (std::string(buf, sizeof buf) != std::string(sizeof buf, 'Z'))
            return "the buffer of a receive that answered -1 changed: " + std::string(buf, sizeof buf);
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

// The event calls work on event descriptors only: on a socket's descriptor a
// read would hand the game eight bytes of anyone's datagram as a count, past
// the sender check, and a write would send eight bytes.
TEST(NetSocket, EventCallsRefuseASocket)
{
    NETNS_OR_SKIP();
    std::vector<std::string> ip = kLan;
    ip.push_back("addr add 25.1.2.3/8 dev vb");
    std::string r = in_netns(ip, []() -> std::string {
        const char* const kEventFdWrite = "_ZN2nn6socket12EventFdWriteEim";
        Game g;
        int s = g.sock(2 | 0x20000000, 17), t = g.sock(1, 6), e = (int)g.call(kEventFd, {0, 4});
        if (s < 0 || t < 0 || e < 0 || g.bind(s, "192.168.1.10", 47170) != 0)
            return "setup";
        int outside = host_udp("25.1.2.3", 0);
        // Eight bytes, exactly the size of an event count, so a read let through would deliver
        // this text as the number.
        host_send(outside, "192.168.1.10", 47170, "COUNTER!");
        usleep(100000);
        std::string bad;
        // Covers a UDP socket with data waiting and a TCP socket that was never connected. Both
        // calls must answer EBADF (9) for each.
        for (int fd : {s, t}) {
            uint64_t v = 0;
            int64_t rr = g.call(kEventFdRead, {(uint64_t)fd, U(&v)});
            if (rr != -1 || g.err() != 9)
                bad += "EventFdRead(" + std::to_string(fd) + ") answered " + std::to_string(rr) + " errno " +
                       std::to_string(g.err()) + " value " + std::string((const char*)&v, 8) + "; ";
            int64_t rw = g.call(kEventFdWrite, {(uint64_t)fd, 7});
            if (rw != -1 || g.err() != 9)
                bad += "EventFdWrite(" + std::to_string(fd) + ") answered " + std::to_string(rw) + " errno " +
                       std::to_string(g.err()) + "; ";
        }
        // The refusal must not hit real event descriptors: 5 is written, and the read has to
        // return 5.
        uint64_t v = 0;
        if (g.call(kEventFdWrite, {(uint64_t)e, 5}) != 0 || g.call(kEventFdRead, {(uint64_t)e, U(&v)}) != 0 || v != 5)
            bad += "the event descriptor counted " + std::to_string(v) + "; ";
        return bad + g.faults;
    });
    EXPECT_EQ(r, "");
}

// The other receive of PeekingReceiveKeepsTheNextGoodDatagram, started when the
// peeking one has seen the foreign datagram and not yet taken it away.
struct PeekRace {
    int fd = -1, inside = -1;
    std::mutex m;
    std::condition_variable cv;
    // These flags and got change under m. waits means that a receive has reported at point 2 of
    // the seam that it is held up.
    bool started = false, done = false, waits = false;
    int64_t got = -2;
    char buf[64] = {};
    std::thread other;

    // The seam is a plain function pointer and can carry no context, so the state has to be
    // reachable through a static object.
    static PeekRace& the()
    {
        static PeekRace r;
        return r;
    }
    // Called by the socket code in the middle of a receive. Point 2 only reports a waiting
    // receive. Any other point starts the second receive, once, and holds the first one back until
    // the second has finished or is waiting.
    static void seam(int where)
    {
        PeekRace& r = the();
        std::unique_lock<std::mutex> l(r.m);
        if (where == 2) {
            r.waits = true;
            r.cv.notify_all();
            return;
        }
        // The second receive may come through here as well, and must not start a third or wait for
        // itself.
        if (r.started)
            return;
        r.started = true;
        // The new thread needs the mutex to store its result and gets it once the wait below lets
        // go of it.
        r.other = std::thread([&r] {
            Game me;
            int64_t n = me.call(kRecvFrom, {(uint64_t)r.fd, U(r.buf), sizeof r.buf, 0x80, 0, 0});
            std::lock_guard<std::mutex> g(r.m);
            r.got = n;
            r.done = true;
            r.cv.notify_all();
        });
        // Until the other receive took the foreign datagram, or waits for this one.
        r.cv.wait(l, [&r] { return r.done || r.waits; });
        // Sent while the peeking receive is still held here, so the good datagram is in the queue
        // when it goes on. Taking away whatever is first by then would lose it.
        host_send(r.inside, "192.168.1.10", 47180, "good");
    }
};

// Two receives on one descriptor, one of them peeking: when the other takes the
// foreign datagram the peeking one saw, the peeking one must not take away the
// good datagram behind it in its place.
TEST(NetSocket, PeekingReceiveKeepsTheNextGoodDatagram)
{
    NETNS_OR_SKIP();
    std::vector<std::string> ip = kLan;
    ip.push_back("addr add 25.1.2.3/8 dev vb");
    std::string r = in_netns(ip, []() -> std::string {
        Game g;
        PeekRace& race = PeekRace::the();
        int s = g.sock();
        if (s < 0 || g.bind(s, "192.168.1.10", 47180) != 0)
            return "setup";
        int outside = host_udp("25.1.2.3", 0);
        // Both are set before the seam is installed, because the seam uses them as soon as it is
        // called.
        race.fd = s;
        race.inside = host_udp("192.168.1.20", 0);
        host_send(outside, "192.168.1.10", 47180, "foreign");
        // Makes sure the foreign datagram is in the queue, since the peeking receive does not wait
        // and would otherwise find nothing to look at.
        int32_t p[2] = {s, 1};
        if (g.call(kPoll, {U(p), 1, 2000}) != 1)
            return "the foreign datagram did not come";
        ov_sock_seam = PeekRace::seam;
        char buf[64] = {};
        // The flags join peeking (0x2) with not waiting (0x80).
        int64_t peeked = g.call(kRecvFrom, {(uint64_t)s, U(buf), sizeof buf, 0x2 | 0x80, 0, 0});
        // Joined before got and buf are read and before the seam is cleared, as the other receive
        // may still be using both.
        if (race.other.joinable())
            race.other.join();
        ov_sock_seam = nullptr;
        if (!race.started)
            return "the peeking receive did not see the foreign datagram";
        // The good datagram reaches the game once: through the other receive, or
        // still waiting for the next one.
        int taken = race.got == 4 && memcmp(race.buf, "good", 4) == 0;
        // Takes what is left until a poll of 2 seconds sees nothing or a receive fails, and counts
        // the good datagrams among it.
        for (;;) {
            int32_t q[2] = {s, 1};
            if (g.call(kPoll, {U(q), 1, 2000}) != 1)
                break;
            char b[64] = {};
            int64_t n = g.call(kRecvFrom, {(uint64_t)s, U(b), sizeof b, 0x80, 0, 0});
            if (n < 0)
                break;
            if (n == 4 && memcmp(b, "good", 4) == 0)
                taken++;
        }
        // 0 means that the datagram was lost, and 2 that it was delivered twice.
        if (taken != 1)
            return "the good datagram reached the game " + std::to_string(taken) + " times (the peek answered " +
                   std::to_string(peeked) + ", the other receive " + std::to_string(race.got) + ")";
        return g.faults;
    });
    EXPECT_EQ(r, "");
}

TEST(NetSocket, WildcardBindStaysOnTheLanInterface)
{
    NETNS_OR_SKIP();
    std::string r = in_netns(kLan, []() -> std::string {
        Game g;
        int s = g.sock();
        // The wildcard names no interface, so the service has to tie the socket to one by itself.
        if (g.bind(s, "0.0.0.0", 47140) != 0)
            return "bind";
        // The host descriptor behind the game's: the only UDP socket bound to that port.
        for (int fd = 3; fd < 1024; fd++) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            // The game's descriptor is a slot number and not the host's, so the host socket is
            // found by its port. getsockname fails on anything that is no socket, and those
            // numbers are passed over.
            if (getsockname(fd, (sockaddr*)&a, &len) != 0 || a.sin_family != AF_INET || ntohs(a.sin_port) != 47140)
                continue;
            char dev[IFNAMSIZ] = {};
            socklen_t dl = sizeof dev;
            if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &dl) != 0)
                return "SO_BINDTODEVICE unreadable";
            // va carries the chosen LAN address. An empty name would mean that the socket is tied
            // to no interface and hears all of them.
            return strcmp(dev, "va") == 0 ? g.faults : std::string("bound to device '") + dev + "'";
        }
        return "host socket not found";
    });
    EXPECT_EQ(r, "");
}

}  // namespace

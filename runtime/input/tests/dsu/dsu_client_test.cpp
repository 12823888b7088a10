// The DSU client: its slots and rate line on synthetic times, and the "dsu"
// thread on loopback UDP against servers of the test (their own encoder from
// the protocol's byte layout, zlib's CRC-32). Every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "core/base/cfg.h"
#include "input/input_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kMs = 1000000ull;

void w32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (v >> (8 * i)) & 0xFF;
}
uint32_t r32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// A pad-data message of the test's own: slot, accelerometer x, CRC by zlib.
void pad(uint8_t b[100], int slot, float ax, int state = 2)
{
    memset(b, 0, 100);
    memcpy(b, "DSUS", 4);
    b[4] = 1001 & 0xFF;
    b[5] = 1001 >> 8;
    b[6] = 84;
    w32(b + 16, 0x100002);
    b[20] = (uint8_t)slot;
    b[21] = (uint8_t)state;
    b[22] = 2;
    b[31] = 1;
    float acc[3] = {ax, -1, 0}, gyro[3] = {0, 90, 0};
    memcpy(b + 76, acc, 12);
    memcpy(b + 88, gyro, 12);
    w32(b + 8, (uint32_t)crc32(0L, b, 100));
}

DsuSample sample(int slot, float ax)
{
    DsuSample s{};
    s.slot = slot;
    s.model = 2;
    s.acc[0] = ax;
    s.acc[1] = -1;
    s.gyro[1] = 90;
    return s;
}

TEST(DsuSlots, FreshStaleAndOutOfRange)
{
    dsu_test_reset();
    double a[3], g[3];
    const uint64_t t = 5000 * kMs;
    EXPECT_EQ(dsu_slot_read(2, a, g, t), 0) << "nothing arrived yet";
    DsuSample s = sample(2, 0.5f);
    dsu_slot_store(&s, t);
    struct Case {
        int slot;
        uint64_t age_ms;
        int want;
    } cases[] = {{2, 0, 1}, {2, 200, 1}, {2, 201, 0}, {1, 0, 0}, {4, 0, 0}, {-1, 0, 0}};
    for (const Case& c : cases) {
        int got = dsu_slot_read(c.slot, a, g, t + c.age_ms * kMs);
        EXPECT_EQ(got, c.want) << "slot " << c.slot << " at " << c.age_ms << " ms";
        if (got) {
            EXPECT_NEAR(a[0], 0.5, 1e-6);
            EXPECT_NEAR(a[2], -1, 1e-6);
            EXPECT_NEAR(g[2], -M_PI / 2, 1e-6);
        }
    }
    DsuSample bad = sample(4, 1);
    dsu_slot_store(&bad, t);  // ignored: there is no slot 4
    EXPECT_EQ(dsu_slot_read(3, a, g, t), 0);
}

// 250 samples a second: one rate line once the run is 2 s old; a silence of
// more than 2 s starts a new run with a line of its own 2 s later.
TEST(DsuSlots, RateLineOncePerRun)
{
    dsu_test_reset();
    testing::internal::CaptureStderr();
    uint64_t t = 10000 * kMs;
    DsuSample s = sample(0, 0.25f);
    for (int i = 0; i < 250 * 3; i++, t += 4 * kMs)
        dsu_slot_store(&s, t);
    std::string first = testing::internal::GetCapturedStderr();
    const char* want = "dsu: slot 0 sends 250 samples/s (full gyro, accelerometer 0.25 -1.00 0.00 G)";
    size_t at = first.find(want);
    EXPECT_NE(at, std::string::npos) << first;
    EXPECT_EQ(first.find(want, at + 1), std::string::npos) << "logged twice in one run:\n" << first;

    testing::internal::CaptureStderr();
    t += 2100 * kMs;
    for (int i = 0; i < 499; i++, t += 4 * kMs)
        dsu_slot_store(&s, t);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("samples/s"), std::string::npos)
        << "the new run was logged before it was 2 s old";
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; i++, t += 4 * kMs)
        dsu_slot_store(&s, t);
    std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(second.find("dsu: slot 0 sends 25"), std::string::npos) << second;
}

// A UDP server of the test on 127.0.0.1.
struct Server {
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in client{};
    int requests = 0;

    bool open(uint16_t want = 0)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(want);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        return true;
    }
    ~Server() { shut(); }
    void shut()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Waits up to ms for a valid 28-byte request (checked with zlib's CRC).
    bool wait_request(int ms)
    {
        uint64_t end = plat_now_ns() + (uint64_t)ms * kMs;
        while (plat_now_ns() < end) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 20) <= 0)
                continue;
            uint8_t b[64];
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, b, sizeof b, 0, (sockaddr*)&from, &fl);
            if (n != 28 || memcmp(b, "DSUC", 4) != 0 || (b[4] | b[5] << 8) != 1001 || (b[6] | b[7] << 8) != 12 ||
                r32(b + 16) != 0x100002)
                continue;
            uint32_t crc = r32(b + 8);
            memset(b + 8, 0, 4);
            if (crc != (uint32_t)crc32(0L, b, 28))
                continue;
            client = from;
            requests++;
            return true;
        }
        return false;
    }
    void send_to_client(const uint8_t* b, size_t n) const
    {
        sendto(fd, b, n, 0, (const sockaddr*)&client, sizeof client);
    }
};

// Polls slot until its sample has acceleration x near ax, for up to ms.
bool wait_for(int slot, float ax, int ms, const Server* feed = nullptr)
{
    uint64_t end = plat_now_ns() + (uint64_t)ms * kMs;
    uint8_t b[100];
    while (plat_now_ns() < end) {
        if (feed) {
            pad(b, slot, ax);
            feed->send_to_client(b, sizeof b);
        }
        double a[3], g[3];
        if (dsu_motion(slot, a, g) && fabs(a[0] - ax) < 1e-4)
            return true;
        plat_wait_ns(5 * kMs);
    }
    return false;
}

class DsuClient : public testing::Test {
protected:
    Server server;
    void SetUp() override
    {
        ASSERT_TRUE(server.open());
        cfg_set("QELT_DSU_SERVER", server.address().c_str());
        cfg_set("QELT_DSU_SLOT", "0");
        cfg_set("QELT_DSU", "1");
        dsu_start();
        ASSERT_TRUE(server.wait_request(3000)) << "no request from the client";
    }
    void TearDown() override { cfg_set("QELT_DSU", "0"); }
};

TEST_F(DsuClient, SamplesPerSlotAndBadDatagramsChangeNothing)
{
    ASSERT_TRUE(wait_for(0, 0.125f, 2000, &server));
    ASSERT_TRUE(wait_for(3, -0.5f, 2000, &server));
    uint64_t dropped = dsu_dropped();
    // Refused: bad CRC, slot 4, slot state 1, a short datagram; none may change slot 0 or 1.
    uint8_t b[100];
    for (int round = 0; round < 20; round++) {
        pad(b, 0, 9.0f);
        b[40] ^= 1;
        server.send_to_client(b, sizeof b);
        pad(b, 4, 9.0f);
        server.send_to_client(b, sizeof b);
        pad(b, 1, 9.0f, 1);
        server.send_to_client(b, sizeof b);
        pad(b, 0, 9.0f);
        server.send_to_client(b, 99);
        pad(b, 0, 0.125f);  // keeps slot 0 fresh with its old value
        server.send_to_client(b, sizeof b);
        plat_wait_ns(5 * kMs);
    }
    plat_wait_ns(150 * kMs);
    double a[3], g[3];
    ASSERT_EQ(dsu_motion(0, a, g), 1);
    EXPECT_NEAR(a[0], 0.125, 1e-4) << "a refused datagram reached slot 0";
    EXPECT_EQ(dsu_motion(1, a, g), 0) << "slot 1 took a pad that is not connected";
    EXPECT_GE(dsu_dropped() - dropped, 80u);
    // Slot 3 was last fed well over 200 ms ago.
    EXPECT_EQ(dsu_motion(3, a, g), 0);
}

// Only the configured server's datagrams count: a valid message from another
// port of the same host never arrives.
TEST_F(DsuClient, OtherSendersAreNotHeard)
{
    ASSERT_TRUE(wait_for(0, 0.5f, 2000, &server));
    Server other;
    ASSERT_TRUE(other.open());
    other.client = server.client;
    uint8_t b[100];
    for (int i = 0; i < 50; i++) {
        pad(b, 2, 0.75f);
        other.send_to_client(b, sizeof b);
        plat_wait_ns(2 * kMs);
    }
    plat_wait_ns(150 * kMs);
    double a[3], g[3];
    EXPECT_EQ(dsu_motion(2, a, g), 0) << "a datagram of another sender was taken";
}

// The server goes away (its port refuses) and comes back on the same port: the
// client keeps asking and the samples return within 3 s.
TEST_F(DsuClient, ServerGoneAndBack)
{
    ASSERT_TRUE(wait_for(0, 0.5f, 2000, &server));
    uint16_t port = server.port;
    server.shut();
    plat_wait_ns(1500 * kMs);
    double a[3], g[3];
    EXPECT_EQ(dsu_motion(0, a, g), 0) << "a 1.5 s old sample still counts";
    ASSERT_TRUE(server.open(port));
    ASSERT_TRUE(server.wait_request(3000)) << "the client stopped asking after a refused port";
    EXPECT_TRUE(wait_for(0, 0.25f, 1000, &server));
}

// A server that never answers leaves the slots stale; a new server setting is
// followed at once, and QELT_DSU=0 stops the samples while running.
TEST_F(DsuClient, NewServerSettingAndSwitchedOff)
{
    ASSERT_TRUE(wait_for(0, 0.5f, 2000, &server));
    ASSERT_TRUE(server.wait_request(1500)) << "no request a second later";
    Server next;
    ASSERT_TRUE(next.open());
    cfg_set("QELT_DSU_SERVER", next.address().c_str());
    ASSERT_TRUE(next.wait_request(2000)) << "the new server was not asked";
    EXPECT_TRUE(wait_for(0, -0.25f, 1000, &next));
    // The old server's datagrams no longer arrive (the socket is the new one).
    uint8_t b[100];
    for (int i = 0; i < 20; i++) {
        pad(b, 1, 0.5f);
        server.send_to_client(b, sizeof b);
        plat_wait_ns(2 * kMs);
    }
    plat_wait_ns(100 * kMs);
    double a[3], g[3];
    EXPECT_EQ(dsu_motion(1, a, g), 0);

    ASSERT_TRUE(wait_for(0, 0.375f, 1000, &next));
    cfg_set("QELT_DSU", "0");
    plat_wait_ns(600 * kMs);
    EXPECT_EQ(dsu_motion(0, a, g), 0) << "samples after QELT_DSU=0";
    // Off closes the socket: no request reaches the server any more.
    while (next.wait_request(50)) {
    }
    EXPECT_FALSE(next.wait_request(1500));
    cfg_set("QELT_DSU", "1");
    EXPECT_TRUE(next.wait_request(2000)) << "turned on again, no new request";
}

// An IPv6 server in square brackets with its port, on [::1].
TEST(DsuClientV6, BracketedAddressAndPort)
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(getsockname(fd, (sockaddr*)&a, &len), 0);
    std::string addr = "[::1]:" + std::to_string(ntohs(a.sin6_port));
    cfg_set("QELT_DSU_SERVER", addr.c_str());
    cfg_set("QELT_DSU", "1");
    dsu_start();
    sockaddr_in6 from{};
    socklen_t fl = sizeof from;
    uint8_t b[100];
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 3000), 1) << "no request on " << addr;
    ASSERT_EQ(recvfrom(fd, b, sizeof b, 0, (sockaddr*)&from, &fl), 28);
    EXPECT_EQ(memcmp(b, "DSUC", 4), 0);
    bool got = false;
    for (int i = 0; i < 200 && !got; i++) {
        pad(b, 0, 0.625f);
        sendto(fd, b, sizeof b, 0, (sockaddr*)&from, fl);
        plat_wait_ns(5 * kMs);
        double acc[3], gyro[3];
        got = dsu_motion(0, acc, gyro) && fabs(acc[0] - 0.625) < 1e-4;
    }
    EXPECT_TRUE(got) << "no sample from " << addr;
    cfg_set("QELT_DSU", "0");
    close(fd);
}

}  // namespace

// LAN address choice and the local-network rule.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>

#include "net_ns.h"
#include "sdk/ov/ov.h"
#include "run.h"

namespace {

// Checks which interface address is picked for LAN play, which IPv4 addresses count as local, and
// how the peer setting is read. Bodies that depend on interfaces or on the environment run in a
// forked child and report through a string, where an empty string means success and other text
// tells what went wrong. Settings made in such a child end with it, so table rows and tests do not
// influence each other that way. The address rule is tested in the test process itself, which is
// why that test puts the stored broadcast address back to 0.
struct ChoiceCase {
    const char* name;
    std::vector<std::string> ip;   // ip(8) commands inside the namespace
    const char* lan_ip;            // QELT_LAN_IP or null
    const char* peers;             // QELT_LAN_PEERS or null
    // Expected answer of ov_lan_address. When it is -1 the three texts below are null, and the
    // loop returns before it would build a string from them.
    int rc;
    const char* addr;
    const char* mask;
    const char* bcast;
};

const ChoiceCase kChoices[] = {
    {"default route wins over another LAN",
     veth_pair({"addr add 192.168.1.10/24 dev va", "addr add 10.8.0.2/24 dev vb", "route add default via 10.8.0.1"}),
     nullptr, nullptr, 0, "10.8.0.2", "255.255.255.0", "10.8.0.255"},
    {"private network over link-local",
     veth_pair({"addr add 169.254.3.4/16 dev va", "addr add 192.168.0.5/24 dev vb"}), nullptr, nullptr, 0,
     "192.168.0.5", "255.255.255.0", "192.168.0.255"},
    {"wanted address that no interface carries", veth_pair({"addr add 192.168.1.10/24 dev va"}), "192.168.0.99",
     nullptr, 0, "192.168.0.99", "255.255.255.0", "192.168.0.255"},
    {"wanted loopback address", veth_pair({"addr add 192.168.1.10/24 dev va"}), "127.0.0.1", nullptr, 0, "127.0.0.1",
     "255.0.0.0", "127.255.255.255"},
    {"a wanted text that is no address is ignored", veth_pair({"addr add 192.168.1.10/24 dev va"}), "lan-box",
     nullptr, 0, "192.168.1.10", "255.255.255.0", "192.168.1.255"},
    {"100.64/10 with a /32 mask counts as /10", veth_pair({"addr add 100.64.1.2/32 dev va"}), nullptr, nullptr, 0,
     "100.64.1.2", "255.192.0.0", "100.127.255.255"},
    {"100.64/10 with the default route", veth_pair({"addr add 100.70.1.2/24 dev va", "route add default via 100.70.1.1"}),
     nullptr, nullptr, 0, "100.70.1.2", "255.192.0.0", "100.127.255.255"},
    {"a single /32 interface is used as it is", veth_pair({"addr add 192.168.5.5/32 dev va"}), nullptr, nullptr, 0,
     "192.168.5.5", "255.255.255.255", "192.168.5.5"},
    {"a /32 loses to any real network", veth_pair({"addr add 192.168.5.5/32 dev va", "addr add 169.254.9.9/16 dev vb"}),
     nullptr, nullptr, 0, "169.254.9.9", "255.255.0.0", "169.254.255.255"},
    {"the interface that routes to the first peer",
     veth_pair({"addr add 192.168.1.10/24 dev va", "addr add 10.9.0.2/24 dev vb", "route add default via 192.168.1.1"}),
     nullptr, "10.9.0.7", 0, "10.9.0.2", "255.255.255.0", "10.9.0.255"},
    {"public ranges are no LAN", veth_pair({"addr add 25.1.2.3/8 dev va", "addr add 26.4.5.6/8 dev vb"}), nullptr,
     nullptr, -1, nullptr, nullptr, nullptr},
    {"multicast-looking and public addresses with a default route",
     veth_pair({"addr add 8.8.4.4/24 dev va", "route add default via 8.8.4.1"}), nullptr, nullptr, -1, nullptr,
     nullptr, nullptr},
    {"only loopback", {}, nullptr, nullptr, -1, nullptr, nullptr, nullptr},
};

TEST(NetLanChoice, PicksTheInterfaceByScore)
{
    // Has to stand in the test body itself, because GTEST_SKIP returns from the function it is
    // used in.
    NETNS_OR_SKIP();
    for (const ChoiceCase& k : kChoices) {
        std::string r = in_netns(k.ip, [&]() -> std::string {
            // A null entry leaves the variable as the child inherited it. A row that sets one does
            // so in its own child, so the next row starts without it.
            if (k.lan_ip)
                setenv("QELT_LAN_IP", k.lan_ip, 1);
            if (k.peers)
                setenv("QELT_LAN_PEERS", k.peers, 1);
            uint8_t ip[4] = {}, mask[4] = {};
            int rc = ov_lan_address(ip, mask);
            if (rc != k.rc)
                return "answer " + std::to_string(rc);
            if (rc != 0)
                return "";
            // Asked only after ov_lan_address has answered 0. The value is in network byte order,
            // so its bytes in memory already read from left to right as the dotted address.
            uint32_t b = ov_lan_broadcast();
            std::string got = dotted4(ip) + "/" + dotted4(mask) + " bcast " + dotted4((const uint8_t*)&b);
            std::string want = std::string(k.addr) + "/" + k.mask + " bcast " + k.bcast;
            return got == want ? "" : got + ", want " + want;
        });
        EXPECT_EQ(r, "") << k.name;
    }
}

TEST(NetLanChoice, ListsOnlyLocalNetworkInterfaces)
{
    NETNS_OR_SKIP();
    // vb carries both a public and a private address, so the filter has to work on single
    // addresses: dropping or keeping the whole interface would fail the comparison.
    std::string r = in_netns(veth_pair({"addr add 192.168.1.10/24 dev va", "addr add 25.1.2.3/8 dev vb",
                                        "addr add 10.1.1.1/8 dev vb"}),
                             []() -> std::string {
                                 OvLanIf l[8];
                                 int n = ov_lan_list(l, 8);
                                 std::set<std::string> got;
                                 for (int i = 0; i < n; i++)
                                     got.insert(std::string(l[i].ip) + "@" + l[i].name);
                                 std::string s;
                                 for (const std::string& g : got)
                                     s += g + " ";
                                 if (s != "10.1.1.1@vb 192.168.1.10@va ")
                                     return s;
                                 // Two addresses qualify, so a maximum of 1 has to cut the answer
                                 // down to 1.
                                 return ov_lan_list(l, 1) == 1 ? "" : "max not kept";
                             });
    EXPECT_EQ(r, "");
}

TEST(NetLanRule, LocalNetworkAddresses)
{
    struct {
        const char* a;
        int local;
    } const rows[] = {
        {"0.0.0.0", 1},        {"255.255.255.255", 1}, {"10.0.0.7", 1},       {"127.0.0.2", 1},
        {"172.16.0.1", 1},     {"172.31.255.254", 1},  {"172.32.0.1", 0},     {"100.64.0.1", 1},
        {"100.127.255.255", 1}, {"100.128.0.1", 0},    {"169.254.3.4", 1},    {"192.168.1.20", 1},
        {"192.169.0.1", 0},    {"25.1.2.3", 0},        {"26.0.0.1", 0},       {"224.0.0.251", 0},
        {"239.255.255.250", 0}, {"8.8.8.8", 0},        {"1.1.1.1", 0},        {"11.0.0.1", 0},
    };
    // With no broadcast address stored, the answers below come from the fixed ranges alone.
    ov_lan_set_broadcast(0);
    for (const auto& r : rows)
        EXPECT_EQ(ov_lan_local(ip4(r.a)), r.local) << r.a;
    EXPECT_EQ(ov_lan_only(0x01020304u), 0);
    ov_lan_set_broadcast(ip4("1.2.3.255"));   // whatever broadcast address the chosen LAN has
    EXPECT_EQ(ov_lan_local(ip4("1.2.3.255")), 1);
    ov_lan_set_broadcast(0);
}

TEST(NetLanPeers, ParsesKeepsLocalAndFollowsTheSetting)
{
    NETNS_OR_SKIP();
    // Inside a namespace of its own, the unknown name fails without asking the machine's resolver.
    std::string r = in_netns({}, []() -> std::string {
        ov_lan_set_broadcast(0);
        setenv("QELT_LAN_PEERS", "192.168.1.20, 8.8.8.8;10.0.0.7\tno.such.host.invalid localhost", 1);
        uint32_t p[16];
        int n = ov_lan_peers(0xFFFFFFFFu, p, 16);
        if (n != 3 || p[0] != ip4("192.168.1.20") || p[1] != ip4("10.0.0.7") || p[2] != ip4("127.0.0.1"))
            return "peers " + std::to_string(n);
        // Peers are handed out for broadcast destinations only, even when the unicast address is
        // itself a listed peer.
        if (ov_lan_peers(ip4("192.168.1.20"), p, 16) != 0)
            return "peers for a unicast destination";
        if (ov_lan_peers(0xFFFFFFFFu, p, 1) != 1)
            return "max not kept";
        // Changed within the same process, so an answer kept from the first text would show up
        // here.
        setenv("QELT_LAN_PEERS", "10.1.2.3", 1);
        uint32_t first = 0;
        if (!ov_lan_peer_first(&first) || first != ip4("10.1.2.3"))
            return "the changed setting was not parsed again";
        unsetenv("QELT_LAN_PEERS");
        return ov_lan_peer_first(&first) ? "peer left after the setting went" : "";
    });
    EXPECT_EQ(r, "");
}

// A setting longer than the kept text is parsed once, not again at every
// broadcast (each parse logs its peers and may look names up).
TEST(NetLanPeers, LongSettingIsParsedOnce)
{
    std::string r = in_child([]() -> std::string {
        std::string text;
        while (text.size() < 600)
            text += "10.0.0." + std::to_string(text.size() % 200 + 1) + ", ";
        setenv("QELT_LAN_PEERS", text.c_str(), 1);
        ov_lan_set_broadcast(0);
        uint32_t p[16];
        int n1 = 0, n2 = 0;
        // Both calls share one capture, so the peer lines of a second parse would add to the 16 of
        // the first.
        std::string log = capture_stderr([&] {
            n1 = ov_lan_peers(0xFFFFFFFFu, p, 16);
            n2 = ov_lan_peers(0xFFFFFFFFu, p, 16);
        });
        int lines = 0;
        for (size_t at = log.find("lan: peer "); at != std::string::npos; at = log.find("lan: peer ", at + 1))
            lines++;
        if (n1 != 16 || n2 != 16)
            return "peers " + std::to_string(n1) + " " + std::to_string(n2);
        return lines == 16 ? "" : std::to_string(lines) + " peer lines for two calls";
    });
    EXPECT_EQ(r, "");
}

// A peer named where a long setting passes the length of the kept text is taken
// whole: cut there, 10.0.0.123 would read as 10.0.0.1, a host the user never
// named, which would then get the lobby's broadcasts and pass the sender check.
TEST(NetLanPeers, APeerAtTheEndOfALongSettingIsTakenWhole)
{
    std::string r = in_child([]() -> std::string {
        std::string text;
        // 55 entries of 9 bytes make 495, and the 8 commas bring it to 503. A text cut after 511
        // bytes would keep just 8 characters of the peer, which is 10.0.0.1.
        for (int i = 0; i < 55; i++)
            text += "8.8.8.8, ";   // skipped: not a local network address
        text += ",,,,,,,,";        // 503 bytes before the peer
        text += "10.0.0.123";
        setenv("QELT_LAN_PEERS", text.c_str(), 1);
        ov_lan_set_broadcast(0);
        uint32_t p[16];
        int n = 0;
        capture_stderr([&] { n = ov_lan_peers(0xFFFFFFFFu, p, 16); });
        // A count of 1 also shows that neither the public addresses nor the empty items between
        // the commas became peers.
        if (n != 1)
            return "peers " + std::to_string(n);
        return p[0] == ip4("10.0.0.123") ? "" : "peer " + dotted4((const uint8_t*)&p[0]);
    });
    EXPECT_EQ(r, "");
}

TEST(NetLanPeers, BindAddressOnlyForLoopback)
{
    std::string r = in_child([]() -> std::string {
        setenv("QELT_LAN_IP", "127.0.0.3", 1);
        if (ov_lan_bind_address() != ip4("127.0.0.3"))
            return "loopback";
        // Changed after a first answer, so the second call has to follow the new setting. The 0 it
        // must return is the wildcard address.
        setenv("QELT_LAN_IP", "192.168.0.9", 1);
        return ov_lan_bind_address() == 0 ? "" : "a LAN address is bound as the wildcard";
    });
    EXPECT_EQ(r, "");
}

}  // namespace

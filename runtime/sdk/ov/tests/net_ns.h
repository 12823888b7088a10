// LAN play runs only inside network namespaces that a test makes for itself
// (a forked child that unshares its network namespace and builds veth pairs
// there), never on the machine's own interfaces.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guest_call.h"

// "" when a child can make a network namespace with a veth pair, else why not.
inline const std::string& netns_unavailable()
{
    static const std::string why = [] {
        std::string r = in_child([]() -> std::string {
            if (unshare(CLONE_NEWNET) != 0)
                return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            if (system("ip link add qtesta type veth peer name qtestb >/dev/null 2>&1") != 0)
                return "ip link add ... type veth failed inside the namespace";
            return "";
        });
        return r;
    }();
    return why;
}

#define NETNS_OR_SKIP()                                                               \
    do {                                                                              \
        if (!netns_unavailable().empty())                                             \
            GTEST_SKIP() << "no network namespace for LAN tests: " << netns_unavailable(); \
    } while (0)

// Runs body in a child inside a fresh network namespace with loopback up, after
// the given ip(8) commands (without the leading "ip "); the child ends after
// alarm_s seconds so that a wait that never ends fails instead of hanging.
inline std::string in_netns(const std::vector<std::string>& cmds, const std::function<std::string()>& body,
                            unsigned alarm_s = 20)
{
    return in_child([&]() -> std::string {
        alarm(alarm_s);
        if (unshare(CLONE_NEWNET) != 0)
            return "unshare";
        if (system("ip link set lo up") != 0)
            return "ip link set lo up";
        for (const std::string& c : cmds)
            if (system(("ip " + c + " >/dev/null").c_str()) != 0)
                return "ip " + c + ": failed";
        return body();
    });
}

// ip commands for a veth pair va/vb, both up.
inline std::vector<std::string> veth_pair(std::vector<std::string> more)
{
    std::vector<std::string> c = {"link add va type veth peer name vb", "link set va up", "link set vb up"};
    c.insert(c.end(), more.begin(), more.end());
    return c;
}

inline uint32_t ip4(const char* s)
{
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

inline std::string dotted4(const uint8_t b[4])
{
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

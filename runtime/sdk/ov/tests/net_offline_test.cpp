// The network services answer as a console with no network: one table per
// family, called as translated code calls them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "guest_call.h"

namespace {

// Calls the network services by their mangled names and checks the answers they give without a
// network. Most families go through run_table, which hands each function eight zeroed blocks as
// arguments and compares x0 and the recorded faults. Calls whose stored output matters are made
// one by one, with outputs preset to values that a correct answer must change or must leave alone.
// The fixture removes QELT_LAN before each test, since that variable turns the LAN sockets on.
struct Row {
    const char* name;
    int64_t want;   // low 32 bits compared; -1 for "x0 left as it came" (checked against the marker)
};

// Both halves are non-zero, so a function that clears or overwrites only the low 32 bits of x0 is
// noticed too.
constexpr uint64_t kMarker = 0xA5A5A5A5A5A5A5A5ull;

void run_table(const char* family, std::initializer_list<Row> rows)
{
    // One block for each of the eight argument registers. They are static and shared by all rows,
    // so they are cleared before each call to keep one function's output from becoming the next
    // one's input.
    alignas(16) static uint8_t block[8][1024];
    for (const Row& r : rows) {
        memset(block, 0, sizeof block);
        GuestCall gc;
        // The marker takes the place of the first pointer, so -1 suits only functions that do not
        // go through x0. It also means that a table row cannot expect a real answer of -1.
        uint64_t x0 = r.want == -1 ? kMarker : U(block[0]);
        uint64_t got = gc(r.name, {x0, U(block[1]), U(block[2]), U(block[3]), U(block[4]), U(block[5]), U(block[6]),
                                   U(block[7])});
        if (r.want == -1)
            EXPECT_EQ(got, kMarker) << family << " " << r.name << " changed x0";
        else
            EXPECT_EQ((uint32_t)got, (uint32_t)r.want) << family << " " << r.name;
        EXPECT_EQ(gc.faults, "") << r.name;
    }
}

class NetOffline : public ::testing::Test {
  protected:
    // The variable may come from the shell that started the tests or from an earlier test in the
    // same process.
    void SetUp() override { unsetenv("QELT_LAN"); }
};

TEST_F(NetOffline, Nifm)
{
    // Rows with -1 state that the call leaves x0 untouched, while IsNetworkAvailable must answer
    // 0, which is false.
    run_table("nifm", {
                          {"_ZN2nn4nifm10InitializeEv", 0},
                          {"_ZN2nn4nifm18IsNetworkAvailableEv", 0},
                          {"_ZN2nn4nifm27SubmitNetworkRequestAndWaitEv", -1},
                          {"_ZN2nn4nifm20CancelNetworkRequestEv", -1},
                          {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", 0x26E},
                          {"_ZN2nn4nifm22GetCurrentIpConfigInfoEP7in_addrS2_S2_S2_S2_", 0x26E},
                          {"_ZN2nn4nifm22GetCurrentProxySettingEPNS0_12ProxySettingE", 0x26E},
                      });
}

TEST_F(NetOffline, LocalModeWithoutQeltLanStaysOffline)
{
    GuestCall gc;
    // Asking for local mode comes first, because the point is that the answers after it are the
    // same as without it.
    gc("_ZN2nn4nifm19SetLocalNetworkModeEb", {1});
    EXPECT_EQ(gc("_ZN2nn4nifm18IsNetworkAvailableEv", {}), 0u);
    EXPECT_EQ(gc.result("_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", {}), 0x26Eu);
    // Preset to 9 so that an address stored along with the failing result would be seen.
    uint8_t ip[4] = {9, 9, 9, 9};
    EXPECT_EQ(gc.result("_ZN2nn4nifm22GetCurrentIpConfigInfoEP7in_addrS2_S2_S2_S2_", {U(ip), 0, 0, 0, 0}), 0x26Eu);
    EXPECT_EQ(ip[0], 9) << "an address was stored without a network";
    // Switched off again so that the mode cannot carry over into a later test of this process.
    gc("_ZN2nn4nifm19SetLocalNetworkModeEb", {0});
}

TEST_F(NetOffline, Ldn)
{
    // The two getters answer a plain 0 even though Initialize fails, while the calls that return a
    // result report the same failure code as Initialize.
    run_table("ldn", {
                         {"_ZN2nn3ldn10InitializeEv", 0x2CCB},
                         {"_ZN2nn3ldn8FinalizeEv", -1},
                         {"_ZN2nn3ldn8GetStateEv", 0},
                         {"_ZN2nn3ldn19GetDisconnectReasonEv", 0},
                         {"_ZN2nn3ldn10DisconnectEv", 0x2CCB},
                         {"_ZN2nn3ldn11OpenStationEv", 0x2CCB},
                         {"_ZN2nn3ldn12CloseStationEv", 0x2CCB},
                         {"_ZN2nn3ldn15OpenAccessPointEv", 0x2CCB},
                         {"_ZN2nn3ldn16CloseAccessPointEv", 0x2CCB},
                         {"_ZN2nn3ldn14DestroyNetworkEv", 0x2CCB},
                         {"_ZN2nn3ldn4ScanEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi", 0x2CCB},
                         {"_ZN2nn3ldn14GetIpv4AddressEPNS0_11Ipv4AddressEPNS0_10SubnetMaskE", 0x2CCB},
                         {"_ZN2nn3ldn16SetAdvertiseDataEPKvm", 0x2CCB},
                         {"_ZN2nn3ldn6RejectENS0_11Ipv4AddressE", 0x2CCB},
                         {"_ZN2nn3ldn22AttachStateChangeEventEPNS_2os15SystemEventTypeE", -1},
                     });
}

TEST_F(NetOffline, FriendsAndNameService)
{
    run_table("friends/nsd", {
                                 {"_ZN2nn7friends10InitializeEv", -1},
                                 {"_ZN2nn7friends25EnsureFriendListAvailableEPNS0_12AsyncContextERKNS_7account3UidE",
                                  0x279},
                                 {"_ZN2nn3nsd24GetEnvironmentIdentifierEPNS0_21EnvironmentIdentifierE", 0x26E},
                                 {"_ZN2nn3nsd9ResolveExEPNS0_4FqdnERKS1_", 0x26E},
                                 {"_ZN2nn5prepo28RequestImmediateTransmissionEv", 0},
                             });
    GuestCall gc;
    // Starts as true, so the 0 checked below has to have been written by the call.
    uint8_t flag = 1;
    uint8_t uid[16] = {};
    EXPECT_EQ(gc.result("_ZN2nn7friends27CheckFriendListAvailabilityEPbRKNS_7account3UidE", {U(&flag), U(uid)}), 0u);
    EXPECT_EQ(flag, 0);
    // A null flag pointer must neither fault nor change the result.
    EXPECT_EQ(gc.result("_ZN2nn7friends27CheckFriendListAvailabilityEPbRKNS_7account3UidE", {0, U(uid)}), 0u);
    // The call succeeds with an empty list: the count goes from 7 to 0, and the null list pointer
    // is harmless as there is nothing to store.
    int32_t count = 7;
    EXPECT_EQ(gc.result("_ZN2nn7friends13GetFriendListEPiPNS0_8FriendIdERKNS_7account3UidEiiRKNS0_12FriendFilterE",
                        {U(&count), 0, U(uid), 0, 4, 0}),
              0u);
    EXPECT_EQ(count, 0);
}

// Without QELT_LAN the sockets report a network that is down.
TEST_F(NetOffline, SocketsWithoutQeltLan)
{
    uint8_t addr[16] = {16, 2};
    alignas(8) uint8_t polls[8] = {};
    // Not null at the start, so the check after the loop proves that GetAddrInfo cleared it.
    uint64_t result = 0x1234;
    // Order matters here: the error number is already 50 before any socket call has failed and is
    // still 50 after several have. GetAddrInfo reports its failure as 4 rather than as -1.
    struct {
        const char* name;
        std::initializer_list<uint64_t> args;
        int64_t want;
    } const rows[] = {
        {"_ZN2nn6socket8internal10InitializeEi", {4}, 0},
        {"_ZN2nn6socket13IsInitializedEv", {}, 1},
        {"_ZN2nn6socket12GetLastErrnoEv", {}, 50},
        {"_ZN2nn6socket12GetLastErrorEv", {}, 50},
        {"_ZN2nn6socket6SocketEiii", {2, 2, 17}, -1},
        {"_ZN2nn6socket6SocketENS0_6FamilyENS0_4TypeENS0_8ProtocolE", {2, 2, 17}, -1},
        {"_ZN2nn6socket4BindEiPKNS0_8SockAddrEj", {0, U(addr), 16}, -1},
        {"_ZN2nn6socket6SendToEiPKvmNS0_7MsgFlagEPKNS0_8SockAddrEj", {0, U(addr), 1, 0, U(addr), 16}, -1},
        {"_ZN2nn6socket4PollEPNS0_6PollFdEmi", {U(polls), 1, 0}, -1},
        {"_ZN2nn6socket7EventFdEmNS0_12EventFdFlagsE", {0, 4}, -1},
        {"_ZN2nn6socket5CloseEi", {0}, -1},
        {"_ZN2nn6socket12GetLastErrnoEv", {}, 50},
        {"_ZN2nn6socket11GetAddrInfoEPKcS2_PK8addrinfoPPS3_", {U("lobby"), 0, 0, U(&result)}, 4},
        {"_ZN2nn6socket8FinalizeEv", {}, 0},
    };
    // These rows need -1 as a real answer, so they are compared here and not through run_table. A
    // new GuestCall for each row ties a fault to the function named in the message.
    for (const auto& r : rows) {
        GuestCall gc;
        EXPECT_EQ((int32_t)gc(r.name, r.args), (int32_t)r.want) << r.name;
        EXPECT_EQ(gc.faults, "") << r.name;
    }
    EXPECT_EQ(result, 0u) << "GetAddrInfo left its result pointer";
}

}  // namespace

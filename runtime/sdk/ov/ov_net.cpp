// Network state: the network-interface service (nn::nifm) answers as a console
// with no network unless QELT_LAN is on and the game asked for local network
// mode; the friend, name-service and play-report transmission calls answer as
// a console that is never online.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "cpu/cpu.h"
#include "sdk/ov/ov.h"

namespace {

// Answers the game's questions about the network from two conditions: the local mode the game
// itself sets and the QELT_LAN setting behind ov_lan. lan_mode joins them, and the availability,
// request error and address calls consult it afresh each time, so a mode change shows at the next
// call. The friend, name-service and play-report handlers ignore both and give fixed answers.
constexpr u32 kNoNetwork = ov_result(110, 1);   // 0x26E
constexpr u32 kNoFriends = ov_result(121, 1);   // 0x279

std::atomic<int> local_mode{0};
std::atomic<int> lan_logged{0};

int lan_mode(void) { return local_mode.load() && ov_lan(); }

void nifm_initialize(Cpu* c) { c->x[0] = 0; }
void nifm_is_network_available(Cpu* c) { c->x[0] = lan_mode() ? 1 : 0; }
// The argument is a bool, and the register's higher bits are not guaranteed to be clear, so only
// bit 0 counts.
void nifm_set_local_network_mode(Cpu* c) { local_mode.store((int)(c->x[0] & 1)); }
void nifm_nothing(Cpu*) {}
// Submitting a request does nothing, so this is where the game learns its outcome: 0 in LAN mode,
// else the no-network result.
void nifm_handle_request_error(Cpu* c) { c->x[0] = lan_mode() ? 0 : kNoNetwork; }

// Registers 0 to 4 hold the output pointers for address, mask, gateway and two name servers; a
// null one is skipped. On failure nothing is written through them. Register 0 is also the result,
// so it is set only after the copies.
void nifm_get_current_ip_config_info(Cpu* c)
{
    uint8_t ip[4], mask[4];
    if (!lan_mode() || ov_lan_address(ip, mask) != 0) {
        c->x[0] = kNoNetwork;
        return;
    }
    // The gateway and the name servers: the first host of the network.
    uint8_t first[4];
    // For example, a last byte of 200 under a mask byte of 128 gives 128, and setting the lowest
    // bit makes it 129.
    for (int i = 0; i < 4; i++)
        first[i] = ip[i] & mask[i];
    first[3] |= 1;
    const uint8_t* vals[5] = {ip, mask, first, first, first};
    for (int i = 0; i < 5; i++)
        if (c->x[i])
            memcpy((void*)(uintptr_t)c->x[i], vals[i], 4);
    if (lan_logged.exchange(1) == 0)
        rt_log("nifm: LAN mode, address %u.%u.%u.%u mask %u.%u.%u.%u (QELT_LAN)", ip[0], ip[1], ip[2], ip[3], mask[0],
               mask[1], mask[2], mask[3]);
    c->x[0] = 0;
}

void no_network(Cpu* c) { c->x[0] = kNoNetwork; }

// ---- friends ------------------------------------------------------------------------

void friends_nothing(Cpu*) {}

// The call itself succeeds; the "no" goes into the caller's flag byte.
void friends_check_friend_list_availability(Cpu* c)
{
    if (c->x[0])
        *(uint8_t*)(uintptr_t)c->x[0] = 0;
    c->x[0] = 0;
}

// Reports success with a count of 0, so the array of friend ids is left unwritten.
void friends_get_friend_list(Cpu* c)
{
    if (c->x[0]) {
        int32_t zero = 0;
        memcpy((void*)(uintptr_t)c->x[0], &zero, sizeof zero);
    }
    c->x[0] = 0;
}

void friends_unavailable(Cpu* c) { c->x[0] = kNoFriends; }
void answer_zero(Cpu* c) { c->x[0] = 0; }

}  // namespace

RT_OVERRIDE(ovr_nifm_init, "_ZN2nn4nifm10InitializeEv", nifm_initialize);
RT_OVERRIDE(ovr_nifm_avail, "_ZN2nn4nifm18IsNetworkAvailableEv", nifm_is_network_available);
RT_OVERRIDE(ovr_nifm_local, "_ZN2nn4nifm19SetLocalNetworkModeEb", nifm_set_local_network_mode);
RT_OVERRIDE(ovr_nifm_submit, "_ZN2nn4nifm27SubmitNetworkRequestAndWaitEv", nifm_nothing);
RT_OVERRIDE(ovr_nifm_cancel, "_ZN2nn4nifm20CancelNetworkRequestEv", nifm_nothing);
RT_OVERRIDE(ovr_nifm_handle, "_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", nifm_handle_request_error);
RT_OVERRIDE(ovr_nifm_ipconfig, "_ZN2nn4nifm22GetCurrentIpConfigInfoEP7in_addrS2_S2_S2_S2_",
            nifm_get_current_ip_config_info);
RT_OVERRIDE(ovr_nifm_proxy, "_ZN2nn4nifm22GetCurrentProxySettingEPNS0_12ProxySettingE", no_network);

RT_OVERRIDE(ovr_friends_init, "_ZN2nn7friends10InitializeEv", friends_nothing);
RT_OVERRIDE(ovr_friends_alloc, "_ZN2nn7friends12SetAllocatorEPFPvmEPFvS1_mE", friends_nothing);
RT_OVERRIDE(ovr_friends_check, "_ZN2nn7friends27CheckFriendListAvailabilityEPbRKNS_7account3UidE",
            friends_check_friend_list_availability);
RT_OVERRIDE(ovr_friends_list,
            "_ZN2nn7friends13GetFriendListEPiPNS0_8FriendIdERKNS_7account3UidEiiRKNS0_12FriendFilterE",
            friends_get_friend_list);
RT_OVERRIDE(ovr_friends_ensure, "_ZN2nn7friends25EnsureFriendListAvailableEPNS0_12AsyncContextERKNS_7account3UidE",
            friends_unavailable);
RT_OVERRIDE(ovr_friends_key,
            "_ZN2nn7friends29GetPlayHistoryRegistrationKeyEPNS0_26PlayHistoryRegistrationKeyERKNS_7account3UidEb",
            friends_unavailable);
// Accepted and discarded: the game sees success, though the key call before it fails.
RT_OVERRIDE(ovr_friends_history,
            "_ZN2nn7friends14AddPlayHistoryERKNS_7account3UidERKNS0_26PlayHistoryRegistrationKeyEPKcS9_",
            answer_zero);

RT_OVERRIDE(ovr_nsd_env, "_ZN2nn3nsd24GetEnvironmentIdentifierEPNS0_21EnvironmentIdentifierE", no_network);
RT_OVERRIDE(ovr_nsd_resolve, "_ZN2nn3nsd9ResolveExEPNS0_4FqdnERKS1_", no_network);

// The play-report service holds the same row; both answer 0, the first bound wins.
RT_OVERRIDE(ovr_prepo_transmit_net, "_ZN2nn5prepo28RequestImmediateTransmissionEv", answer_zero);

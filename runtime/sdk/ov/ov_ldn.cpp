// Local wireless (nn::ldn): never available; LAN play goes through the socket
// service instead.
#include "cpu/cpu.h"
#include "sdk/ov/ov.h"

namespace {

// Makes local wireless look permanently out of order to the game. Each overridden call is bound to
// one of three handlers: one fails with this result, one answers 0 and one does nothing. No state
// is kept, so the answers do not depend on the order of calls.
constexpr u32 kNoLocalWireless = ov_result(203, 22);   // 0x2CCB

// Register 0 brings the first argument in and takes the result out. The output pointers are not
// written, so after a failed Scan or GetNetworkInfo the caller's memory holds what it held before.
void unavailable(Cpu* c) { c->x[0] = kNoLocalWireless; }
void answer_zero(Cpu* c) { c->x[0] = 0; }
// Leaves register 0 as the caller passed it, so it suits only calls whose return value is not
// read.
void nothing(Cpu*) {}

}  // namespace

RT_OVERRIDE(ovr_ldn_init, "_ZN2nn3ldn10InitializeEv", unavailable);
RT_OVERRIDE(ovr_ldn_fini, "_ZN2nn3ldn8FinalizeEv", nothing);
RT_OVERRIDE(ovr_ldn_disconnect, "_ZN2nn3ldn10DisconnectEv", unavailable);
RT_OVERRIDE(ovr_ldn_open_station, "_ZN2nn3ldn11OpenStationEv", unavailable);
RT_OVERRIDE(ovr_ldn_close_station, "_ZN2nn3ldn12CloseStationEv", unavailable);
RT_OVERRIDE(ovr_ldn_open_ap, "_ZN2nn3ldn15OpenAccessPointEv", unavailable);
RT_OVERRIDE(ovr_ldn_close_ap, "_ZN2nn3ldn16CloseAccessPointEv", unavailable);
RT_OVERRIDE(ovr_ldn_destroy, "_ZN2nn3ldn14DestroyNetworkEv", unavailable);
RT_OVERRIDE(ovr_ldn_scan, "_ZN2nn3ldn4ScanEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi", unavailable);
RT_OVERRIDE(ovr_ldn_scan_private, "_ZN2nn3ldn11ScanPrivateEPNS0_11NetworkInfoEPiiRKNS0_10ScanFilterEi", unavailable);
RT_OVERRIDE(ovr_ldn_create,
            "_ZN2nn3ldn13CreateNetworkERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_10UserConfigE",
            unavailable);
RT_OVERRIDE(ovr_ldn_create_private,
            "_ZN2nn3ldn20CreateNetworkPrivateERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_"
            "17SecurityParameterERKNS0_10UserConfigEiPKNS0_11Ipv4AddressE",
            unavailable);
RT_OVERRIDE(ovr_ldn_connect,
            "_ZN2nn3ldn7ConnectERKNS0_11NetworkInfoERKNS0_14SecurityConfigERKNS0_10UserConfigEii",
            unavailable);
RT_OVERRIDE(ovr_ldn_connect_private,
            "_ZN2nn3ldn14ConnectPrivateERKNS0_13NetworkConfigERKNS0_14SecurityConfigERKNS0_17SecurityParameterERKNS0_"
            "10UserConfigEii",
            unavailable);
RT_OVERRIDE(ovr_ldn_ipv4, "_ZN2nn3ldn14GetIpv4AddressEPNS0_11Ipv4AddressEPNS0_10SubnetMaskE", unavailable);
RT_OVERRIDE(ovr_ldn_info, "_ZN2nn3ldn14GetNetworkInfoEPNS0_11NetworkInfoE", unavailable);
RT_OVERRIDE(ovr_ldn_security, "_ZN2nn3ldn20GetSecurityParameterEPNS0_17SecurityParameterE", unavailable);
RT_OVERRIDE(ovr_ldn_advertise, "_ZN2nn3ldn16SetAdvertiseDataEPKvm", unavailable);
RT_OVERRIDE(ovr_ldn_filter, "_ZN2nn3ldn20AddAcceptFilterEntryENS0_10MacAddressE", unavailable);
RT_OVERRIDE(ovr_ldn_policy, "_ZN2nn3ldn22SetStationAcceptPolicyENS0_12AcceptPolicyE", unavailable);
RT_OVERRIDE(ovr_ldn_reject, "_ZN2nn3ldn6RejectENS0_11Ipv4AddressE", unavailable);
// Stays 0 whatever was called before, which fits the failing calls above: none of them can move
// the state on.
RT_OVERRIDE(ovr_ldn_state, "_ZN2nn3ldn8GetStateEv", answer_zero);
RT_OVERRIDE(ovr_ldn_reason, "_ZN2nn3ldn19GetDisconnectReasonEv", answer_zero);
// The event is neither set up nor signalled here; with a constant state there is no change to
// report.
RT_OVERRIDE(ovr_ldn_attach, "_ZN2nn3ldn22AttachStateChangeEventEPNS_2os15SystemEventTypeE", nothing);

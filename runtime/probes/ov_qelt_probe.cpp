// The last section of "--probe-services": the network services offline and in
// local network mode, the account list and the unavailable network service
// account, the system answers (display version, graphics scale, time zone, the
// clock correction task, the touch screen, nv), then the VP9 decoder and the
// sockets. Each part runs when its section is in this build; every call goes
// through the shared call functions.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "cpu/cpu.h"
#include "probes/ov_probe.h"

namespace {

u64 addr(const void* p) { return (u64)(uintptr_t)p; }

// A game SDK function by symbol; a missing one ends the run.
u64 sdk_fn(const char* name)
{
    u64 f = ldr_symbol(name);
    if (!f)
        rt_fatal("probe-services: the SDK exports no %s", name);
    return f;
}

// The task object is built by the game's own constructor, while StartTask and GetResult go through
// ovp_call. The probe creates the finish event itself and looks at it once before and once after
// the start, without waiting, so StartTask has to signal it before it returns.
void clock_task()
{
    Cpu* c = ovp_cpu();
    u8* t = (u8*)ovp_alloc(1024);
    rt_call(c, sdk_fn("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev"), 1, addr(t));
    u64 ev = rt_call(c, sdk_fn("_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv"), 1, addr(t));
    rt_call(c, sdk_fn("_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb"), 3, ev, 0, 0);
    u64 try_wait = sdk_fn("_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE");
    int before = (int)(u8)rt_call(c, try_wait, 1, ev);
    uint64_t a[8] = {addr(t)};
    u32 s = (u32)ovp_call("time::AsyncEnsureNetworkClockAvailabilityTask::StartTask", a);
    int after = (int)(u8)rt_call(c, try_wait, 1, ev);
    ovp_check(!before && s == 0 && after, "clock correction task: finish event %d -> %d, StartTask %#x", before, after,
              s);
    ovp_check((u32)ovp_call("time::AsyncEnsureNetworkClockAvailabilityTask::GetResult", a) == 0,
              "clock correction task result");
}

// Asks twice for one state. The sampling number at offset 0 has to grow between the calls and the
// touch count at offset 8 has to be zero.
void touch_screen()
{
    uint64_t a[8] = {};
    ovp_call("hid::InitializeTouchScreen", a);
    u8* s = (u8*)ovp_alloc(1024);
    // Nonzero filling, so a touch count of zero proves that the field was written.
    memset(s, 0x55, 1024);
    a[0] = addr(s);
    a[1] = 1;
    int first = (int)(u32)ovp_call("hid::GetTouchScreenStates", a);
    u64 sampling1;
    u32 touches;
    // Copied out now because the second call writes into the same buffer.
    memcpy(&sampling1, s, 8);
    memcpy(&touches, s + 8, 4);
    int second = (int)(u32)ovp_call("hid::GetTouchScreenStates", a);
    u64 sampling2;
    memcpy(&sampling2, s, 8);
    ovp_check(first == 1 && second == 1 && touches == 0 && sampling2 > sampling1, "touch screen: %d/%d states, %d touches",
              first, second, (int)touches);
    // With room for no states the call has to return 0.
    a[1] = 0;
    ovp_check((u32)ovp_call("hid::GetTouchScreenStates", a) == 0, "touch screen: a state for count 0");
}

}  // namespace

// Follows one user through the calls: the list gives the ID, the ID opens a handle, and the handle
// is then used to ask for the network service account, which has to be unavailable.
void probe_account_qelt(void)
{
    s32* count = (s32*)ovp_alloc(16);
    u64* ids = (u64*)ovp_alloc(16);
    u8* handle = (u8*)ovp_alloc(32);
    u8* flag = (u8*)ovp_alloc(16);

    uint64_t a[8] = {addr(count), addr(ids), 4};
    u32 r = (u32)ovp_call("account::ListAllUsers", a);
    ovp_check(r == 0 && *count == 1 && (ids[0] | ids[1]) != 0, "ListAllUsers: %d users", *count);
    // Copy of the ID taken right after the list call; the opened handle must begin with these 16
    // bytes.
    u64 id[2] = {ids[0], ids[1]};

    *count = -1;
    // Neither a list nor room for one: the call must still succeed and write 0 over the -1.
    uint64_t none[8] = {addr(count), 0, 0};
    r = (u32)ovp_call("account::ListAllUsers", none);
    ovp_check(r == 0 && *count == 0, "ListAllUsers with no room: %d", *count);

    uint64_t open[8] = {addr(handle), addr(ids)};
    r = (u32)ovp_call("account::OpenUser", open);
    ovp_check(r == 0 && memcmp(handle, id, 16) == 0, "OpenUser of the local user");

    *flag = 1;
    uint64_t avail[8] = {addr(flag), addr(handle)};
    r = (u32)ovp_call("account::IsNetworkServiceAccountAvailable", avail);
    ovp_check(r == 0 && *flag == 0, "IsNetworkServiceAccountAvailable: %u", (unsigned)*flag);

    u8* b = (u8*)ovp_alloc(1024);
    static const char* const kUnavailable[] = {
        "account::EnsureNetworkServiceAccountAvailable",
        "account::GetNetworkServiceAccountId",
        "account::LoadNetworkServiceAccountIdTokenCache",
        "account::EnsureNetworkServiceAccountIdTokenCacheAsync",
    };
    for (const char* key : kUnavailable) {
        // One argument set serves all four calls: two separate output areas 256 bytes apart, that
        // size, and the user's handle. Each must answer 0x2307C.
        uint64_t v[8] = {addr(b), addr(b + 256), 256, addr(handle)};
        r = (u32)ovp_call(key, v);
        ovp_check(r == 0x2307C, "%s returned %#x", key, r);
    }
    printf("account: one local user, opened by its UID; network service account unavailable\n");
}

// Output buffers are filled with 0x55 before the calls, so the zeros that the checks look for must
// have been written. Calls without a check pass simply by returning.
void probe_system_qelt(void)
{
    char* v = (char*)ovp_alloc(32);
    memset(v, 0x55, 32);
    uint64_t a[8] = {addr(v)};
    ovp_call("oe::GetDisplayVersion", a);
    // Byte 15 lies far behind the end of "1.4"; asking for zero there shows that the whole 16-byte
    // field was written and not just the text.
    ovp_check(strcmp(v, "1.4") == 0 && v[15] == 0, "GetDisplayVersion: %.16s", v);

    uint64_t z[8] = {};
    ovp_check((u32)ovp_call("oe::GetCurrentGraphicsScale", z) == 10, "GetCurrentGraphicsScale");
    ovp_call("oe::EnterExitRequestHandlingSection", z);
    ovp_call("oe::LeaveExitRequestHandlingSection", z);
    uint64_t maint[8] = {1700000000, 1700003600};
    ovp_call("oe::SendServerMaintenanceOverlayNotification", maint);
    uint64_t on[8] = {1};
    ovp_call("oe::SetGraphicsScaleChangedNotificationEnabled", on);

    ovp_check((u8)ovp_call("time::StandardNetworkSystemClock::IsAccuracySufficient", z) == 1, "network clock accuracy");

    char* n = (char*)ovp_alloc(64);
    memset(n, 0x55, 64);
    uint64_t loc[8] = {addr(n)};
    ovp_call("time::GetDeviceLocationName", loc);
    // The terminating zero must lie within the first 36 bytes. The name is handed on to
    // LoadTimeZoneRule, so this check also guards the next one.
    ovp_check(n[0] != 0 && memchr(n, 0, 36) != nullptr, "GetDeviceLocationName: not a NUL-terminated name");

    uint64_t rule[8] = {addr(ovp_alloc(16384)), addr(n)};
    ovp_check((u32)ovp_call("time::LoadTimeZoneRule", rule) == 0, "LoadTimeZoneRule");

    clock_task();
    touch_screen();
    ovp_call("nv::InitCheck", z);
    printf("oe/time/hid/nv: version %.16s, graphics scale 10, location %.36s, clock correction finished at once, no "
           "touches\n",
           v, n);
}

void probe_qelt_services(void)
{
    // An entry is null when its section is not in the build, and is then passed over. The offline
    // part comes first and the sockets last; both clear QELT_LAN when they finish.
    void (*const parts[])(void) = {probe_offline, probe_account_qelt, probe_system_qelt, probe_codec, probe_socket};
    for (auto part : parts)
        if (part)
            part();
}

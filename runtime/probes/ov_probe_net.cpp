// The network sections of "--probe-services": the network services as a console
// with no network and then in local network mode (probe_offline), and the
// sockets on the loopback address in local network mode, including host writes
// into frozen guest memory (probe_socket).
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core/memory/mem.h"
#include "platform/platform.h"
#include "probes/ov_probe.h"
#include "sdk/ov/ov.h"

namespace {

// One row of the offline pass: the key given to ovp_call and the answer it has to produce. Since
// -1 marks a row that is called but not compared, a call expected to answer 32 set bits would have
// to be written as 0xffffffff, which differs from -1 in this 64-bit field.
struct NetCase {
    const char* key;
    s64 want;   // compared on the low 32 bits; -1: called, not compared
};

// Rows run in table order against the same running services, so a row can depend on the ones above
// it: socket::IsInitialized has to answer 1 here even though the socket::Finalize row has already
// run.
const NetCase cases[] = {
    {"nifm::Initialize", 0},
    {"nifm::IsNetworkAvailable", 0},
    {"nifm::SetLocalNetworkMode", -1},
    {"nifm::CancelNetworkRequest", -1},
    {"nifm::SubmitNetworkRequestAndWait", -1},
    {"nifm::HandleNetworkRequestErrorResult", 0x26e},
    {"nifm::GetCurrentIpConfigInfo", 0x26e},
    {"nifm::GetCurrentProxySetting", 0x26e},
    {"friends::Initialize", -1},
    {"friends::SetAllocator", -1},
    {"friends::EnsureFriendListAvailable", 0x279},
    {"friends::GetPlayHistoryRegistrationKey", 0x279},
    {"friends::AddPlayHistory", 0},
    {"ldn::Initialize", 0x2ccb},
    {"ldn::Finalize", -1},
    {"ldn::GetState", 0},
    {"ldn::GetDisconnectReason", 0},
    {"ldn::Disconnect", 0x2ccb},
    {"ldn::OpenStation", 0x2ccb},
    {"ldn::CloseStation", 0x2ccb},
    {"ldn::OpenAccessPoint", 0x2ccb},
    {"ldn::CloseAccessPoint", 0x2ccb},
    {"ldn::DestroyNetwork", 0x2ccb},
    {"ldn::Scan", 0x2ccb},
    {"ldn::ScanPrivate", 0x2ccb},
    {"ldn::CreateNetwork", 0x2ccb},
    {"ldn::CreateNetworkPrivate", 0x2ccb},
    {"ldn::Connect", 0x2ccb},
    {"ldn::ConnectPrivate", 0x2ccb},
    {"ldn::GetIpv4Address", 0x2ccb},
    {"ldn::GetNetworkInfo", 0x2ccb},
    {"ldn::GetSecurityParameter", 0x2ccb},
    {"ldn::SetAdvertiseData", 0x2ccb},
    {"ldn::AddAcceptFilterEntry", 0x2ccb},
    {"ldn::SetStationAcceptPolicy", 0x2ccb},
    {"ldn::Reject", 0x2ccb},
    {"ldn::AttachStateChangeEvent", -1},
    {"nsd::GetEnvironmentIdentifier", 0x26e},
    {"nsd::ResolveEx", 0x26e},
    {"socket::internal::Initialize", 0},
    {"socket::Finalize", 0},
    {"socket::SetAllocator", -1},
    {"socket::IsInitialized", 1},
    {"socket::GetLastErrno", 50},
    {"socket::GetLastError", 50},
    {"socket::Socket(int)", -1},
    {"socket::Socket", -1},
    {"socket::EventFd", -1},
    {"socket::EventFdRead", -1},
    {"socket::EventFdWrite", -1},
    {"socket::Bind", -1},
    {"socket::Bind(sockaddr)", -1},
    {"socket::SetSockOpt", -1},
    {"socket::SendTo(sockaddr)", -1},
    {"socket::SendTo", -1},
    {"socket::RecvFrom(sockaddr)", -1},
    {"socket::RecvFrom", -1},
    {"socket::Poll", -1},
    {"socket::Shutdown", -1},
    {"socket::Close", -1},
    {"socket::GetAddrInfo(addrinfo)", 4},
    {"socket::GetAddrInfo", 4},
    {"socket::FreeAddrInfo(addrinfo)", -1},
    {"socket::FreeAddrInfo", -1},
};
constexpr int kCases = (int)(sizeof cases / sizeof cases[0]);
// Adding or removing a row stops the build until this count is changed with it.
static_assert(kCases == 64, "the offline table has 64 cases");

// Guest code uses host addresses unchanged, so a pointer becomes a call argument by a plain cast.
// The heap checks in probe_socket rely on the same thing in the other direction.
u64 G(const void* p) { return (u64)(uintptr_t)p; }


// The console's 16-byte socket address.
void sockaddr_at(u8* p, u32 ip_host, u16 port)
{
    // The form is length byte, family byte, then port and address with the high byte first. For
    // 0x7F000001 and port 47000 (0xB798) the bytes are 16, 2, 0xB7, 0x98, 127, 0, 0, 1, and the
    // last eight stay zero.
    memset(p, 0, 16);
    p[0] = 16;
    p[1] = 2;
    p[2] = (u8)(port >> 8), p[3] = (u8)port;
    p[4] = (u8)(ip_host >> 24), p[5] = (u8)(ip_host >> 16), p[6] = (u8)(ip_host >> 8), p[7] = (u8)ip_host;
}

// Keeps all 64 bits, for byte counts that must match exactly; iret is for answers where only the
// low half counts, so that a 32-bit -1 and a 64-bit -1 look the same.
s64 sret(u64 v) { return (s64)v; }
// Socket calls answer 32-bit ints or 64-bit counts; both compare as signed 32-bit here.
int iret(u64 v) { return (int)(u32)v; }

}  // namespace

// Runs the table with QELT_LAN not yet set by this probe, then sets it and asks the nifm calls
// again. The mode and the variable are put back at the end, because the account and system
// sections follow in the same process.
void probe_offline(void)
{
    // Split below into eight areas of 1024 bytes, one for each argument register.
    u8* block = (u8*)ovp_alloc(8192);
    int fails = 0;
    for (const NetCase& k : cases) {
        // Cleared before each case, so nothing that one call writes is input to the next.
        memset(block, 0, 8192);
        // Every call gets eight valid pointers whatever its real parameters are, so an output
        // parameter in any position has 1024 bytes or more to write to. A parameter that is really
        // an integer sees part of an address.
        u64 a[8];
        for (int i = 0; i < 8; i++)
            a[i] = G(block + 1024 * i);
        u64 r = ovp_call(k.key, a);
        // Only the low 32 bits are compared, as the upper half of the register is not part of a
        // 32-bit result.
        if (k.want != -1 && (u32)r != (u32)k.want) {
            fails++;
            ovp_check(0, "%s returned %#x, not %#x", k.key, (unsigned)(u32)r, (unsigned)(u32)k.want);
        }
    }
    // The flag starts at 1 and the friend count further down at 7, so the zeros the checks ask for
    // can only come from the calls having written them.
    u8* flag = (u8*)ovp_alloc(16);
    u8* uid = (u8*)ovp_alloc(16);
    *flag = 1;
    u64 r = ovp_call("friends::CheckFriendListAvailability", {G(flag), G(uid)});
    ovp_check((u32)r == 0 && *flag == 0, "CheckFriendListAvailability: %u", *flag);
    s32* count = (s32*)ovp_alloc(16);
    u8* buf = (u8*)ovp_alloc(1024);
    u8* filter = (u8*)ovp_alloc(64);
    *count = 7;
    r = ovp_call("friends::GetFriendList", {G(count), G(buf), G(uid), 0, 4, G(filter)});
    ovp_check((u32)r == 0 && *count == 0, "GetFriendList: %d friends", *count);
    // Counts table rows only: with two mismatches it prints 62 of 64. Rows marked -1 cannot lower
    // the number, and the two friends checks above are not part of it.
    printf("net: nifm, friends, ldn and nsd answer as a console with no network: %d of %d results as expected\n",
           kCases - fails, kCases);

    // Second phase: the same nifm calls, now with local networking allowed. Mode 0 is tried first,
    // to show that the variable alone does not make the network available; mode 1 then has to.
    plat_setenv("QELT_LAN", "1");
    ovp_call("nifm::SetLocalNetworkMode", {0});
    ovp_check(ovp_call("nifm::IsNetworkAvailable", {}) == 0 ? 1 : 0, "QELT_LAN: an internet request stays unavailable");
    ovp_call("nifm::SetLocalNetworkMode", {1});
    uint8_t eip[4], emask[4];
    int e = ov_lan_address(eip, emask);
    // Five outputs of 16 bytes each for GetCurrentIpConfigInfo; only the first two, address and
    // mask, are read back.
    u8* out = (u8*)ovp_alloc(5 * 16);
    u8 *A = out, *M = out + 16;
    u64 R = ovp_call("nifm::GetCurrentIpConfigInfo", {G(A), G(M), G(out + 32), G(out + 48), G(out + 64)});
    // A bool result is only the low byte of the register, hence the narrowing before the
    // comparison.
    int avail = (u8)ovp_call("nifm::IsNetworkAvailable", {}) == 1;
    int handled = (u32)ovp_call("nifm::HandleNetworkRequestErrorResult", {}) == 0;
    ovp_check(avail && handled, "QELT_LAN: local network available");
    // The machine running the probe may have no usable address. If ov_lan_address answers -1, the
    // service must answer 0x26e as in the offline table; otherwise it must succeed with a nonzero
    // first address byte and a mask that starts with 255.
    int ok = e == -1 ? (u32)R == 0x26e : ((u32)R == 0 && A[0] != 0 && M[0] == 255);
    ovp_check(ok, "QELT_LAN: address %u.%u.%u.%u mask %u.%u.%u.%u", A[0], A[1], A[2], A[3], M[0], M[1], M[2], M[3]);
    printf("net: QELT_LAN, local network mode connected at %u.%u.%u.%u/%u.%u.%u.%u\n", A[0], A[1], A[2], A[3], M[0],
           M[1], M[2], M[3]);
    ovp_call("nifm::SetLocalNetworkMode", {0});
    plat_setenv("QELT_LAN", nullptr);
}

// Works with two UDP sockets on loopback: A sends and N receives. The steps build on each other:
// the empty-queue checks come before the first send, each datagram is received before the next is
// sent, and errno is asked for directly after the call that failed, before another socket call can
// replace it.
void probe_socket(void)
{
    u8* B = (u8*)ovp_alloc(1024);
    // All small buffers share one guest block: addresses at 0, 16 and 32, data at 64 to 191, the
    // option value at 192, the address length at 224, the eventfd value at 232 (a multiple of 8,
    // as a u64 needs) and the poll entries at 256.
    u8 *addr = B, *addr2 = B + 16, *from = B + 32, *buf = B + 64, *val = B + 192, *polls = B + 256;
    u32* flen = (u32*)(B + 224);
    u64* counter = (u64*)(B + 232);
    plat_setenv("QELT_LAN", "1");
    ovp_call("socket::SetAllocator", {});
    ovp_check((u32)ovp_call("socket::internal::Initialize", {4}) == 0, "Initialize");
    ovp_check((u8)ovp_call("socket::IsInitialized", {}) == 1, "IsInitialized");

    int A = iret(ovp_call("socket::Socket(int)", {2, 2, 17}));
    // The type is 2 as for A, plus the flag bit 0x20000000, which makes N nonblocking. The EAGAIN
    // check below would hang without it.
    int N = iret(ovp_call("socket::Socket", {2, 0x20000002, 17}));
    ovp_check(A >= 0 && N >= 0 && A != N, "Socket: %d %d", A, N);

    // Options are passed by address, so the value 1 is placed in guest memory and shared by the
    // three calls. They come before Bind, since address reuse matters only to a later bind.
    u32 one = 1;
    memcpy(val, &one, 4);
    ovp_check(iret(ovp_call("socket::SetSockOpt", {(u64)N, 0xffff, 4, G(val), 4})) == 0, "SetSockOpt SO_REUSEADDR");
    ovp_check(iret(ovp_call("socket::SetSockOpt", {(u64)A, 0xffff, 0x20, G(val), 4})) == 0, "SetSockOpt SO_BROADCAST");
    ovp_check(iret(ovp_call("socket::SetSockOpt", {(u64)A, 0xffff, 0x1015, G(val), 4})) == 0,
              "SetSockOpt unmapped option accepted");

    int port = 0;
    // Another program may hold a port, so up to 40 are tried and the first that binds ends the
    // loop: with 47000 taken and 47001 free, port becomes 47001. It stays 0 if none binds, which
    // fails the check below.
    for (int p = 47000; p <= 47039 && !port; p++) {
        sockaddr_at(addr, 0x7F000001u, (u16)p);
        if (iret(ovp_call("socket::Bind(sockaddr)", {(u64)N, G(addr), 16})) == 0)
            port = p;
    }
    // Port 0 lets the system choose the sender's port, so no later check can expect a fixed value
    // for it.
    sockaddr_at(addr2, 0x7F000001u, 0);
    int bound_a = iret(ovp_call("socket::Bind", {(u64)A, G(addr2), 16})) == 0;
    ovp_check(port && bound_a, "Bind: port %d", port);
    // From here on addr is the receiver's address, the target of all sends that should arrive.
    sockaddr_at(addr, 0x7F000001u, (u16)port);

    *flen = 16;
    // Nothing has been sent yet, so N has to answer -1 with error 11 (EAGAIN) at once.
    s64 r = sret(ovp_call("socket::RecvFrom(sockaddr)", {(u64)N, G(buf), 64, 0, G(from), G(flen)}));
    ovp_check(iret(r) == -1 && iret(ovp_call("socket::GetLastErrno", {})) == 11, "RecvFrom on an empty nonblocking socket");
    // A was created without the nonblocking flag; only 0x80, MSG_DONTWAIT, in this call keeps it
    // from waiting for a datagram that never comes.
    r = sret(ovp_call("socket::RecvFrom", {(u64)A, G(buf), 64, 0x80, 0, 0}));
    ovp_check(iret(r) == -1 && iret(ovp_call("socket::GetLastError", {})) == 11, "RecvFrom with MSG_DONTWAIT");

    memcpy(buf, "hello", 5);
    ovp_check(sret(ovp_call("socket::SendTo(sockaddr)", {(u64)A, G(buf), 5, 0, G(addr), 16})) == 5, "SendTo");

    // Two poll entries of 8 bytes: a 32-bit descriptor, 16-bit events at offset 4 and 16-bit
    // revents at offset 6, so the second entry has them at 12 and 14. Descriptor 63 is one this
    // probe never opened.
    s32 pfd[4] = {N, 0, 63, 0};
    memcpy(polls, pfd, sizeof pfd);
    polls[4] = 1, polls[12] = 1;   // POLLIN for both
    int pr = iret(ovp_call("socket::Poll", {G(polls), 2, 1000}));
    int16_t rev0, rev1;
    memcpy(&rev0, polls + 6, 2);
    memcpy(&rev1, polls + 14, 2);
    // Poll must count both entries: N is readable, and the unopened descriptor reports 0x20
    // (POLLNVAL) although only POLLIN was asked for.
    ovp_check(pr == 2 && (rev0 & 1) && rev1 == 0x20, "Poll: %d ready, revents %#x %#x", pr, (unsigned)(u16)rev0,
              (unsigned)(u16)rev1);

    // The datagram was sent from this same buf, so buf is cleared and from is filled with 0xEE;
    // otherwise old bytes could pass for received ones. The length at flen goes in as the room
    // available and comes back as the size written.
    memset(from, 0xEE, 16);
    *flen = 16;
    memset(buf, 0, 64);
    r = sret(ovp_call("socket::RecvFrom(sockaddr)", {(u64)N, G(buf), 64, 0, G(from), G(flen)}));
    // The sender must come back in the console's form, with the length byte 16 in front of family
    // 2. Its port, bytes 2 and 3, is left out because the system chose it.
    ovp_check(r == 5 && memcmp(buf, "hello", 5) == 0 && from[0] == 16 && from[1] == 2 && from[4] == 127 &&
                  from[5] == 0 && from[6] == 0 && from[7] == 1 && *flen == 16,
              "RecvFrom: %lld bytes, from len %u family %u", (long long)r, from[0], from[1]);

    // Sends the first three bytes of the text just received. The receive that follows passes no
    // address or length pointer and leaves N's queue empty for the frozen-memory part.
    ovp_check(sret(ovp_call("socket::SendTo", {(u64)A, G(buf), 3, 0x80, G(addr), 16})) == 3, "SendTo with MSG_DONTWAIT");
    ovp_check(sret(ovp_call("socket::RecvFrom", {(u64)N, G(buf), 64, 0, 0, 0})) == 3, "RecvFrom 2");

    // Stays 0 if the heap cannot be set, and the frozen-memory parts are then skipped.
    u64 H = 0;
    ovp_check(mem_set_heap_size(6ull << 20, &H) == 0, "SetHeapSize 6 MiB");
    // Regions are 2 MiB each, so the 6 MiB heap has exactly indexes 0 to 2; region 1 starts at the
    // heap address plus 0x200000. The volatile write keeps the compiler from dropping the touch
    // before the freeze. The address returned is the region's start.
    auto frozen_region = [&](int i) {
        u64 at = H + ((u64)i << 21);
        *(volatile u8*)(uintptr_t)at = 1;
        ovp_check(H && mem_freeze(at) == 1 && mem_frozen(at), "freeze of heap region %d", i);
        return at;
    };
    if (H) {
        u64 R0 = frozen_region(0);
        memcpy(buf, "frozen", 6);
        ovp_check(sret(ovp_call("socket::SendTo", {(u64)A, G(buf), 6, 0, G(addr), 16})) == 6, "SendTo for the frozen buffer");
        // The second word is events and revents together: on a little-endian machine 1 puts POLLIN
        // in the lower half and 0 in revents.
        s32 p1[2] = {N, 1};
        memcpy(polls, p1, sizeof p1);
        // N is nonblocking, so the datagram must be known to be there first; an EAGAIN from the
        // next call would otherwise look like a failure to write to frozen memory.
        ovp_check(iret(ovp_call("socket::Poll", {G(polls), 1, 1000})) == 1, "Poll before the frozen receive");
        // The target lies inside the region, not at its start. The host has to lift the freeze
        // itself before it stores the data; the check wants both the six bytes and a region that
        // is no longer frozen.
        r = sret(ovp_call("socket::RecvFrom", {(u64)N, R0 + 256, 64, 0, 0, 0}));
        s64 en = iret(r) < 0 ? iret(ovp_call("socket::GetLastErrno", {})) : 0;
        int still = mem_frozen(R0);
        ovp_check(r == 6 && memcmp((const void*)(uintptr_t)(R0 + 256), "frozen", 6) == 0 && !still,
                  "RecvFrom into a frozen region: %lld bytes, errno %lld, still frozen %d", (long long)r,
                  (long long)en, still);
    }

    // An address outside the local network: in local network mode both sending to it and binding
    // to it have to fail with 101.
    sockaddr_at(addr2, 0x08080808u, 53);
    r = sret(ovp_call("socket::SendTo", {(u64)A, G(buf), 3, 0, G(addr2), 16}));
    ovp_check(iret(r) == -1 && iret(ovp_call("socket::GetLastErrno", {})) == 101,
              "SendTo an internet address: refused, ENETUNREACH");
    r = sret(ovp_call("socket::Bind", {(u64)N, G(addr2), 16}));
    ovp_check(iret(r) == -1 && iret(ovp_call("socket::GetLastErrno", {})) == 101, "Bind to an internet address: refused");

    int sd = iret(ovp_call("socket::Shutdown", {(u64)A, 2}));
    // A was never connected, so the host may refuse the shutdown; -1 with error 107 passes just as
    // 0 does.
    ovp_check(sd == 0 || (sd == -1 && iret(ovp_call("socket::GetLastErrno", {})) == 107), "Shutdown: %d", sd);

    // The counter starts at 0. If creation fails, write and read are skipped and stay -1, so one
    // failed check reports it.
    int F = iret(ovp_call("socket::EventFd", {0, 4}));
    *counter = 0;
    int w = F >= 0 ? iret(ovp_call("socket::EventFdWrite", {(u64)F, 3})) : -1;
    int rd = F >= 0 ? iret(ovp_call("socket::EventFdRead", {(u64)F, G(counter)})) : -1;
    ovp_check(F >= 0 && w == 0 && rd == 0 && *counter == 3, "EventFd: %d, read %llu", F,
              (unsigned long long)*counter);
    if (H) {
        u64 R1 = frozen_region(1);
        u64* at = (u64*)(uintptr_t)(R1 + 512);
        // The read must give 5, not 8: the earlier read took the 3 out and reset the counter. As
        // with the socket, the value is written by the host into a frozen region.
        w = iret(ovp_call("socket::EventFdWrite", {(u64)F, 5}));
        rd = iret(ovp_call("socket::EventFdRead", {(u64)F, G(at)}));
        ovp_check(w == 0 && rd == 0 && *at == 5 && !mem_frozen(R1), "EventFdRead into a frozen region: read %llu",
                  (unsigned long long)*at);
    }
    ovp_check(iret(ovp_call("socket::Close", {(u64)F})) == 0, "Close eventfd");

    if (H) {
        u64 R2 = frozen_region(2);
        u8* rnd = (u8*)(uintptr_t)(R2 + 768);
        ovp_call("crypto.GenerateCryptographicallyRandomBytes", {G(rnd), 32});
        // Collects the bits of all 32 bytes. True random bytes are all zero with a chance of 1 in
        // 2^256, so a zero here means that nothing was written.
        int nonzero = 0;
        for (int i = 0; i < 32; i++)
            nonzero |= rnd[i];
        ovp_check(nonzero && !mem_frozen(R2), "random bytes into a frozen region: all zero");
    }
    // The three region addresses are invalid after this, so it has to stay behind the last use of
    // them.
    ovp_check(mem_set_heap_size(0, &H) == 0, "SetHeapSize 0");

    int ca = iret(ovp_call("socket::Close", {(u64)A}));
    int cn = iret(ovp_call("socket::Close", {(u64)N}));
    ovp_check(ca == 0 && cn == 0, "Close");
    // Must directly follow the first close: a socket opened in between could be given A's number
    // again, and this would close that one instead.
    int again = iret(ovp_call("socket::Close", {(u64)A}));
    ovp_check(again == -1 && iret(ovp_call("socket::GetLastErrno", {})) == 9, "Close twice: EBADF");

    const char* host = "lobby.example.net";
    // The name is copied into guest memory because the call takes it by address; its 17 characters
    // and the zero fit easily in 64 bytes.
    char* name = (char*)ovp_alloc(64);
    strcpy(name, host);
    u64* res = (u64*)ovp_alloc(16);
    *res = 0x1234;
    u64 g = ovp_call("socket::GetAddrInfo(addrinfo)", {G(name), 0, 0, G(res)});
    // The failed lookup must also clear the result pointer, so that a caller who frees it
    // regardless passes null. The two Free calls below do just that with null and pass by
    // returning.
    ovp_check((u32)g != 0 && *res == 0, "GetAddrInfo offline");
    *res = 0x1234;
    ovp_check((u32)ovp_call("socket::GetAddrInfo", {G(name), 0, 0, G(res)}) != 0, "GetAddrInfo (AddrInfo)");
    ovp_call("socket::FreeAddrInfo(addrinfo)", {0});
    ovp_call("socket::FreeAddrInfo", {0});
    ovp_check((u32)ovp_call("socket::Finalize", {}) == 0, "Finalize");

    plat_setenv("QELT_LAN", nullptr);
    // With the variable gone, a new socket must be refused with 50, the same error the offline
    // table expects from GetLastErrno.
    int s = iret(ovp_call("socket::Socket(int)", {2, 2, 17}));
    ovp_check(s == -1 && iret(ovp_call("socket::GetLastErrno", {})) == 50, "QELT_LAN off again: Socket -1, ENETDOWN");
    printf("socket: UDP on loopback port %d through the console's sockaddr, poll, EAGAIN and eventfd\n", port);
}

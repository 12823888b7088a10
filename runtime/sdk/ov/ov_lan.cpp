// LAN play: the local-network address rule, the peers of QELT_LAN_PEERS, and the
// choice of the host interface whose address and mask the game is told.
#include "sdk/ov/ov_lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"

namespace {

// Bounds the peers kept from the setting and sizes the arrays that callers pass to peers_get.
constexpr int kMaxPeers = 16;

// Guards peers_text, peers and npeers, which change together.
PlatMutex peers_lock;
char peers_text[512];
uint32_t peers[kMaxPeers];
// -1 until the first parse. Without it an empty setting would match the zeroed peers_text and
// npeers would never be set.
int npeers = -1;

// Broadcast address of the chosen network in network order, 0 until one is chosen. It is atomic
// because ov_lan_only reads it without a lock.
std::atomic<uint32_t> lan_bcast{0};

// Guards net_choice and net_made. net_made tells a search that found nothing (have is 0) from no
// search yet.
PlatMutex net_lock;
OvLanNet net_choice;
int net_made;

std::atomic<int> candidates_logged{0};
std::atomic<int> slash32_warned{0};

struct LanBest {
    uint32_t a = 0, m = 0;   // network order
    int score = -1;
    int seen = 0;
    char name[48] = {};
};

struct LanList {
    OvLanIf* out;
    int n, max;
};

// addr, mask in network order; name is the interface; route 1 with the default route.
typedef void (*LanVisit)(uint32_t addr, uint32_t mask, int route, const char* name, void* ctx);

// Takes host order. Zero bits is handled apart because shifting a 32-bit value by 32 is undefined
// in C++. For 16 bits the mask is 0xFFFF0000.
int in_net(uint32_t a, uint32_t net, int bits)
{
    uint32_t m = bits ? ~0u << (32 - bits) : 0;
    return (a & m) == (net & m);
}

int cgnat(uint32_t host_order) { return in_net(host_order, 0x64400000u, 10); }

// 16 bytes hold the longest dotted IPv4 text, 15 characters, and its terminator.
void dotted(uint32_t net_order, char out[16])
{
    struct in_addr ia;
    ia.s_addr = net_order;
    if (!inet_ntop(AF_INET, &ia, out, 16))
        snprintf(out, 16, "?");
}

int prefix_len(uint32_t mask_net)
{
    uint32_t m = ntohl(mask_net);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        n++;
    return n;
}

// 1 when the interface has a line with destination 0 in the kernel's routing table.
int has_default_route(const char* ifname)
{
    // Where this file cannot be opened, no interface counts as having the default route, and
    // lan_offer ranks by the other rules.
    FILE* f = fopen("/proc/net/route", "r");
    if (!f)
        return 0;
    char line[512];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        char name[64];
        unsigned dest = 1;
        // Destinations are in hex. The heading line does not match either: %x reads the "De" of
        // "Destination" as 0xDE, which is not 0.
        if (sscanf(line, "%63s %x", name, &dest) == 2 && dest == 0 && strcmp(name, ifname) == 0)
            found = 1;
    }
    fclose(f);
    return found;
}

// Walks the host's interfaces that are up with an IPv4 address and a mask: the one
// with exactly want when want is set, else those with a local-network address
// other than 0 and 127/8.
void lan_scan(struct in_addr want, LanVisit visit, void* ctx)
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may give entries with a null address or mask, so the pointers are tested
        // before the family is read.
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        uint32_t a = ((const struct sockaddr_in*)i->ifa_addr)->sin_addr.s_addr;
        uint32_t m = ((const struct sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr;
        // A wanted address skips the local-network rule, so QELT_LAN_IP can also pick a loopback
        // or public address that an interface holds.
        if (want.s_addr) {
            if (a != want.s_addr)
                continue;
        } else {
            uint32_t h = ntohl(a);
            // ov_lan_only accepts 0 and loopback, so both are excluded here first.
            if (h == 0 || in_net(h, 0x7F000000u, 8) || !ov_lan_only(h))
                continue;
        }
        // The name belongs to the list freed below, so a visitor has to copy it. An interface with
        // several addresses is visited once for each.
        visit(a, m, has_default_route(i->ifa_name), i->ifa_name, ctx);
    }
    freeifaddrs(list);
}

void lan_offer(uint32_t a, uint32_t m, int route, const char* name, void* ctx)
{
    LanBest* b = (LanBest*)ctx;
    uint32_t h = ntohl(a);
    // The whole 100.64/10 range counts as one network. Done before scoring, this keeps a tunnel
    // address with a /32 mask from falling to score 0.
    if (cgnat(h))
        m = htonl(0xFFC00000u);
    int score;
    const char* why;
    // Tested first, so a /32 scores 0 even with the default route. Otherwise the order is default
    // route 3, ordinary local network 2, link-local 1.
    if (m == 0xFFFFFFFFu) {
        score = 0, why = "/32";
    } else if (route) {
        score = 3, why = "default route";
    } else if (in_net(h, 0xA9FE0000u, 16)) {
        score = 1, why = "link-local";
    } else {
        score = 2, why = "local network";
    }
    if (candidates_logged.fetch_add(1) < 8) {
        char ip[16];
        dotted(a, ip);
        rt_log("nifm: LAN candidate %s/%u on %s: %s", ip, (unsigned)prefix_len(m), name, why);
    }
    b->seen++;
    // A strict comparison keeps the first interface found when scores are equal.
    if (b->score < 0 || score > b->score) {
        b->a = a, b->m = m, b->score = score;
        snprintf(b->name, sizeof b->name, "%s", name);
    }
}

void lan_list_one(uint32_t a, uint32_t, int, const char* name, void* ctx)
{
    LanList* l = (LanList*)ctx;
    // Once the array is full, further interfaces are ignored and n stays at max.
    if (l->n >= l->max)
        return;
    dotted(a, l->out[l->n].ip);
    snprintf(l->out[l->n].name, sizeof l->out[l->n].name, "%s", name);
    l->n++;
}

// The wanted address (network order): QELT_LAN_IP, else the local address the host
// routes to the first peer with; 0 when neither.
uint32_t wanted_address(void)
{
    const char* t = cfg_get("QELT_LAN_IP");
    if (t && *t) {
        struct in_addr ia;
        if (inet_pton(AF_INET, t, &ia) == 1)
            return ia.s_addr;
        // A value that does not parse is logged and then treated as unset, so the peers still get
        // their turn.
        rt_log("nifm: QELT_LAN_IP %s is not an IPv4 address", t);
    }
    uint32_t peer = 0;
    if (!ov_lan_peer_first(&peer))
        return 0;
    uint32_t got = 0;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(49152);
        to.sin_addr.s_addr = peer;
        struct sockaddr_in me = {};
        socklen_t len = sizeof me;
        // Connecting a datagram socket sends nothing. The kernel just picks the route and with it
        // the local address, which getsockname then reads back.
        if (connect(s, (const struct sockaddr*)&to, sizeof to) == 0 &&
            getsockname(s, (struct sockaddr*)&me, &len) == 0)
            got = me.sin_addr.s_addr;
        close(s);
    }
    if (!got)
        rt_log("nifm: no route to the first of QELT_LAN_PEERS");
    // 0 here makes ov_lan_address choose among the local interfaces by score.
    return got;
}

// Takes a token of QELT_LAN_PEERS as an address, else resolves it; 0 when neither.
uint32_t peer_address(const char* tok)
{
    // Numeric text is tried first, so it needs no name lookup. A lookup can take time, and
    // peers_get holds peers_lock meanwhile, so other callers wait.
    struct in_addr ia;
    if (inet_pton(AF_INET, tok, &ia) == 1)
        return ia.s_addr;
    struct addrinfo hints = {};
    // Asking for IPv4 results only is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    uint32_t a = 0;
    if (getaddrinfo(tok, nullptr, &hints, &res) == 0 && res && res->ai_addr)
        a = ((const struct sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
    if (res)
        freeaddrinfo(res);
    return a;
}

// The peers of QELT_LAN_PEERS, parsed again whenever its text changes.
int peers_get(uint32_t* out, int max)
{
    const char* t = cfg_get("QELT_LAN_PEERS");
    if (!t)
        t = "";
    plat_mutex_lock(&peers_lock);
    // Compared on what peers_text keeps: a longer setting is not parsed (and
    // looked up, and logged) again at every call.
    if (npeers < 0 || strncmp(t, peers_text, sizeof peers_text - 1) != 0) {
        // Keeps up to 511 characters, the same length the comparison above looks at.
        snprintf(peers_text, sizeof peers_text, "%s", t);
        npeers = 0;
        // The whole setting, not the kept text: a peer there cut short would be
        // another address.
        std::string copy(t);
        char* save = nullptr;
        // strtok_r writes terminators into its text, hence the copy. Runs of separators count as
        // one, so "a, b" gives two tokens.
        for (char* tok = strtok_r(copy.data(), ", ;\t", &save); tok; tok = strtok_r(nullptr, ", ;\t", &save)) {
            // Skipped tokens do not use up a place; the limit is on accepted peers.
            if (npeers >= kMaxPeers)
                break;
            uint32_t a = peer_address(tok);
            if (!a) {
                rt_log("lan: QELT_LAN_PEERS: %s skipped (%s)", tok, "unknown");
                continue;
            }
            if (!ov_lan_local(a)) {
                rt_log("lan: QELT_LAN_PEERS: %s skipped (%s)", tok, "not a local network address");
                continue;
            }
            char ip[16];
            dotted(a, ip);
            rt_log("lan: peer %s (%s): the lobby's broadcasts go to it too", tok, ip);
            peers[npeers++] = a;
        }
    }
    int n = npeers < max ? npeers : max;
    for (int i = 0; i < n; i++)
        out[i] = peers[i];
    plat_mutex_unlock(&peers_lock);
    // A negative max copies nothing and is reported as 0.
    return n < 0 ? 0 : n;
}

// Stores failures as well, so ov_lan_net does not search again at each call when there is no
// network.
void remember(const OvLanNet& n)
{
    plat_mutex_lock(&net_lock);
    net_choice = n;
    net_made = 1;
    plat_mutex_unlock(&net_lock);
}

}  // namespace

int ov_lan(void) { return cfg_bool("QELT_LAN"); }

// Takes host order. 0 and the all-ones broadcast pass along with the private ranges.
int ov_lan_only(uint32_t h)
{
    if (h == 0 || h == 0xFFFFFFFFu)
        return 1;
    // The chosen broadcast address may lie outside the ranges below, for instance when QELT_LAN_IP
    // names a public address. It is stored in network order, so it is converted first.
    uint32_t b = ntohl(lan_bcast.load());
    if (b && h == b)
        return 1;
    return in_net(h, 0x0A000000u, 8)        // 10/8
           || in_net(h, 0x7F000000u, 8)     // loopback
           || in_net(h, 0xAC100000u, 12)    // 172.16/12
           || in_net(h, 0x64400000u, 10)    // 100.64/10 (carrier-grade NAT, tailnets)
           || in_net(h, 0xA9FE0000u, 16)    // link-local
           || in_net(h, 0xC0A80000u, 16);   // 192.168/16
}

int ov_lan_local(uint32_t network_order_addr) { return ov_lan_only(ntohl(network_order_addr)); }

// Returns 1 when there is a peer. addr may be null when the caller wants just that answer.
int ov_lan_peer_first(uint32_t* addr)
{
    uint32_t p[kMaxPeers];
    if (peers_get(p, kMaxPeers) < 1)
        return 0;
    if (addr)
        *addr = p[0];
    return 1;
}

int ov_lan_peers(uint32_t addr, uint32_t* out, int max)
{
    uint32_t b = lan_bcast.load();
    // Peers are given for broadcasts only: the all-ones address, which reads the same in either
    // byte order, or the chosen network's own. Any other destination gets 0.
    if (addr != 0xFFFFFFFFu && !(b && addr == b))
        return 0;
    return peers_get(out, max);
}

void ov_lan_set_broadcast(uint32_t bcast) { lan_bcast.store(bcast); }
uint32_t ov_lan_broadcast(void) { return lan_bcast.load(); }

uint32_t ov_lan_bind_address(void)
{
    const char* t = cfg_get("QELT_LAN_IP");
    struct in_addr ia;
    // Only a 127/8 address is returned. Other settings, a valid LAN address included, give 0, the
    // value of INADDR_ANY.
    if (t && *t && inet_pton(AF_INET, t, &ia) == 1 && (ntohl(ia.s_addr) >> 24) == 127)
        return ia.s_addr;
    return 0;
}

int ov_lan_address(uint8_t ip[4], uint8_t mask[4])
{
    struct in_addr want;
    want.s_addr = wanted_address();
    LanBest best;
    lan_scan(want, lan_offer, &best);
    OvLanNet n = {};
    if (best.score < 0) {
        if (!want.s_addr) {
            rt_log("nifm: no network interface with a local network address: no LAN");
            // ip, mask and the broadcast address are left as they were on this path, so callers
            // must check for -1.
            remember(n);
            return -1;
        }
        // No interface that is up holds the wanted address, yet it is used anyway with an assumed
        // mask: /10 inside 100.64/10, else /24. ifname stays empty.
        n.addr = want.s_addr;
        n.mask = htonl(cgnat(ntohl(want.s_addr)) ? 0xFFC00000u : 0xFFFFFF00u);
    } else {
        n.addr = best.a;
        n.mask = best.m;   // 100.64/10 already counts with its /10 mask
        snprintf(n.ifname, sizeof n.ifname, "%s", best.name);
        if (best.m == 0xFFFFFFFFu && slash32_warned.exchange(1) == 0) {
            char a[16];
            dotted(best.a, a);
            rt_log("nifm: %s has a /32 mask and no other interface has a local network address: the game refuses "
                   "it (error 2318-0007); LAN play needs a network with a broadcast address, or QELT_LAN_PEERS",
                   a);
        }
    }
    n.have = 1;
    ov_lan_set_broadcast(n.addr | ~n.mask);
    remember(n);
    memcpy(ip, &n.addr, 4);
    memcpy(mask, &n.mask, 4);
    return 0;
}

int ov_lan_list(OvLanIf* out, int max)
{
    LanList l = {out, 0, max};
    struct in_addr none;
    // No wanted address makes lan_scan list the local-network interfaces, without 0 and loopback.
    none.s_addr = 0;
    lan_scan(none, lan_list_one, &l);
    return l.n;
}

OvLanNet ov_lan_net(void)
{
    plat_mutex_lock(&net_lock);
    int made = net_made;
    OvLanNet n = net_choice;
    plat_mutex_unlock(&net_lock);
    // The lock is released before the search because remember takes it. Two threads calling first
    // may both search; the later result stays.
    if (!made) {
        uint8_t ip[4], mask[4];
        // The two arrays are not used here; the result is read back from net_choice, which is
        // filled in on failure too.
        ov_lan_address(ip, mask);
        plat_mutex_lock(&net_lock);
        n = net_choice;
        plat_mutex_unlock(&net_lock);
    }
    return n;
}

int ov_lan_source_ok(uint32_t src)
{
    uint32_t h = ntohl(src);
    // Loopback is accepted before ov_lan_net, which may have to search the interfaces on its first
    // call.
    if (in_net(h, 0x7F000000u, 8))
        return 1;
    OvLanNet n = ov_lan_net();
    // Both sides are in network order, and masking acts bit by bit, so no conversion is needed.
    if (n.have && (src & n.mask) == (n.addr & n.mask))
        return 1;
    // Listed peers may sit outside the chosen subnet, so they are matched by their exact address.
    uint32_t p[kMaxPeers];
    int np = peers_get(p, kMaxPeers);
    for (int i = 0; i < np; i++)
        if (p[i] == src)
            return 1;
    return 0;
}

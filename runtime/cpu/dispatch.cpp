// Dispatch of computed branches: the flat table from guest function starts to
// host entries, the host-function hash, address overrides, and the slow path
// that ends the run with a named reason.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"
#include "platform/platform.h"

// Read by the hit path in dispatch.S; field order is fixed there.
struct RtDispatchHot {
    // Each slot covers four guest bytes and holds a host entry as a 32-bit offset from anchor; 0
    // means no function starts there.
    const u32* table;
    u64 anchor;
    u64 begin;
    // Stays 0 until rt_dispatch_init publishes the table, so the bounds check in flat_find fails
    // before table is ever read.
    u64 nslots;
};
extern "C" RtDispatchHot rt_disp_hot;
RtDispatchHot rt_disp_hot = {nullptr, 0, 0, 0};

namespace {

// Must be a power of two, because probing wraps with HOST_SLOTS - 1, and must match the 13 bits
// host_slot_of yields. RT_HOST_MAX fills at most half of it, so probes end at an empty slot.
constexpr int HOST_SLOTS = 8192;
// Limits the guest span to 1 GiB. A 4-byte slot per 4 guest bytes makes the table about as large
// as the span.
constexpr u64 SPAN_MAX = 0x40000000ull;

struct HostSlot {
    // 0 marks an empty slot, which is why rt_register_host refuses address 0.
    u64 addr;
    GuestFn fn;
};

struct AddrOverride {
    u64 addr;
    GuestFn fn;
    GuestFn original;
};

// The unbroken run of window slots, counted from RT_HOST_WINDOW, that share one function;
// slow_find answers these without hashing.
struct WindowRun {
    GuestFn fn;
    u64 count;
};

HostSlot g_host[HOST_SLOTS];
int g_nhost;
WindowRun H;

AddrOverride* g_ovr;
int g_novr, g_cap_ovr;

RtModule g_mod_store[16];
// Points into g_mod_store, sorted by ascending base; the overlap check depends on that order.
const RtModule* g_mods[16];
int g_nmods;
u64 g_functions;
u64 g_table_bytes;
int g_ready;

inline u32 host_slot_of(u64 addr)
{
    // Drops the two alignment bits, then keeps the top 13 bits of the 64-bit product, giving
    // 0..8191.
    return (u32)(((addr / 4) * 0x9E3779B97F4A7C15ull) >> 51);
}

// Linear probing, four slots per round, that stops at the first empty slot. Entries are never
// removed, so an empty slot proves the address is absent.
GuestFn host_find(u64 pc)
{
    u32 i = host_slot_of(pc);
    for (int n = 0; n < HOST_SLOTS; n += 4) {
        for (int k = 0; k < 4; k++) {
            const HostSlot& s = g_host[(i + k) & (HOST_SLOTS - 1)];
            if (s.addr == pc)
                return s.fn;
            if (s.addr == 0)
                return nullptr;
        }
        i = (i + 4) & (HOST_SLOTS - 1);
    }
    return nullptr;
}

// Probes to the slot of addr or the first empty one; -1 when the hash is full.
int host_probe_slot(u64 addr)
{
    u32 i = host_slot_of(addr);
    for (int n = 0; n < HOST_SLOTS; n++) {
        u32 j = (i + n) & (HOST_SLOTS - 1);
        if (g_host[j].addr == addr || g_host[j].addr == 0)
            return (int)j;
    }
    return -1;
}

GuestFn flat_find(u64 pc)
{
    u64 i = pc - rt_disp_hot.begin;
    // Rotating instead of shifting moves misaligned low bits to the top, so one comparison rejects
    // them along with out-of-range addresses. With begin 0x1000, pc 0x1008 gives index 2, while
    // 0x100a gives 2 plus 2^63. A pc below begin wraps to a huge index too.
    i = (i >> 2) | (i << 62);
    if (i < rt_disp_hot.nslots && rt_disp_hot.table[i])
        return (GuestFn)(rt_disp_hot.anchor + rt_disp_hot.table[i]);
    return nullptr;
}

GuestFn slow_find(u64 pc)
{
    // A shortcut only: addresses in the run are in the hash as well, so a miss here loses nothing.
    if ((pc & 15) == 0 && pc >= RT_HOST_WINDOW && (pc - RT_HOST_WINDOW) / 16 < H.count)
        return H.fn;
    GuestFn f = host_find(pc);
    return f;
}

[[noreturn]] void dispatch_fail(Cpu* c)
{
    u64 pc = c->pc;
    if (!g_ready)
        rt_fatal("rt_dispatch to %#llx before rt_dispatch_init", (unsigned long long)pc);
    const char* why = (pc & 3) ? "misaligned address"
                      : module_at(pc) ? "not a function start"
                                      : "outside every module, no host function registered";
    // Two buffers, because both names are formatted before the one message is printed.
    char a[160], b[160];
    rt_fatal("rt_dispatch: no function at guest pc %s: %s (lr %s)", rt_guest_name(pc, a, sizeof a), why,
             rt_guest_name(c->x[30], b, sizeof b));
}

}  // namespace

extern "C" void rt_dispatch_preempt(Cpu* c)
{
    RtThreadHead* t = rt_thread_head(c->thread);
    // Rereads the volatile flag after every checkpoint, so a request raised meanwhile is served
    // before returning. c->thread must be set.
    while (t->preempt)
        kern_checkpoint(c);
}

extern "C" void rt_dispatch_slow(Cpu* c)
{
    if (g_ready) {
        if (GuestFn f = slow_find(c->pc)) {
            f(c);
            return;
        }
        // No function starts at pc, but it may lie inside an active setjmp owner. If this call
        // returns, nothing was resumed and the run ends below.
        rt_sj_resume(c);
    }
    dispatch_fail(c);
}

// Tries the flat table before the hash, and answers none before rt_dispatch_init even for host
// functions already registered.
GuestFn rt_dispatch_lookup(u64 pc)
{
    if (GuestFn f = flat_find(pc))
        return f;
    if (!g_ready)
        return nullptr;
    return slow_find(pc);
}

void rt_register_host(u64 addr, GuestFn fn)
{
    if (g_ready)
        rt_fatal("rt_register_host(%#llx) after rt_dispatch_init", (unsigned long long)addr);
    if (addr == 0 || (addr & 3) || !fn)
        rt_fatal("rt_register_host: bad entry %#llx", (unsigned long long)addr);
    if (g_nhost >= RT_HOST_MAX)
        rt_fatal("rt_register_host: more than %d host functions", RT_HOST_MAX);
    // Cannot be -1 here: the limit check above leaves at least half of the hash empty.
    int j = host_probe_slot(addr);
    if (g_host[j].addr == addr)
        rt_fatal("rt_register_host: %#llx registered twice", (unsigned long long)addr);
    g_host[j].addr = addr;
    g_host[j].fn = fn;
    g_nhost++;
    // The run grows only while slots arrive in order with the same function: the first at
    // 0x7020000000, the next at 0x7020000010. A different function at the next address ends it for
    // good, since no address can be registered twice.
    if (addr == RT_HOST_WINDOW + 16 * H.count && (H.count == 0 || fn == H.fn)) {
        H.fn = fn;
        H.count++;
    }
}

// Only records the request; whether a function starts at addr is checked in rt_dispatch_init. A
// second override of the same address replaces the first, and 0 means refused.
int rt_dispatch_override(u64 addr, GuestFn fn)
{
    if (g_ready || addr == 0 || (addr & 3) || !fn)
        return 0;
    for (int i = 0; i < g_novr; i++)
        if (g_ovr[i].addr == addr) {
            g_ovr[i].fn = fn;
            return 1;
        }
    if (g_novr == g_cap_ovr) {
        int cap = g_cap_ovr ? g_cap_ovr * 2 : 32;
        void* p = realloc(g_ovr, sizeof(AddrOverride) * (size_t)cap);
        if (!p)
            rt_fatal("dispatch: out of memory (address overrides)");
        g_ovr = (AddrOverride*)p;
        g_cap_ovr = cap;
    }
    g_ovr[g_novr++] = {addr, fn, nullptr};
    return 1;
}

// The original is known only after rt_dispatch_init has taken it from the flat table, hence none
// before that.
GuestFn rt_dispatch_original(u64 addr)
{
    if (!g_ready)
        return nullptr;
    for (int i = 0; i < g_novr; i++)
        if (g_ovr[i].addr == addr)
            return g_ovr[i].original;
    return nullptr;
}

void rt_dispatch_init(const RtModule* mods, int count)
{
    if (g_ready)
        rt_fatal("rt_dispatch_init called twice");
    if (count < 1 || count > 16)
        rt_fatal("rt_dispatch_init: %d modules", count);
    for (int i = 0; i < count; i++) {
        g_mod_store[i] = mods[i];
        const RtModule* m = &g_mod_store[i];
        // Insertion sort by base, moving pointers only; the copies keep the caller's order.
        int j = i;
        while (j > 0 && g_mods[j - 1]->base > m->base) {
            g_mods[j] = g_mods[j - 1];
            j--;
        }
        g_mods[j] = m;
    }
    // With the modules sorted, comparing neighbours is enough to rule out every overlap.
    for (int i = 1; i < count; i++)
        if (g_mods[i]->base < g_mods[i - 1]->base + g_mods[i - 1]->size)
            rt_fatal("dispatch: modules %s and %s overlap", g_mods[i - 1]->name, g_mods[i]->name);

    u64 lo_host = ~0ull, hi_host = 0, begin = ~0ull, end = 0;
    for (int i = 0; i < count; i++) {
        const RtModule* m = g_mods[i];
        for (u64 k = 0; k < m->count; k++) {
            u64 a = m->addrs[k];
            if ((a & 3) || a < m->base || a - m->base >= m->size)
                rt_fatal("dispatch: %s_fn_addrs[%llu] = %#llx is misaligned or outside the module", m->name,
                         (unsigned long long)k, (unsigned long long)a);
            if (k > 0 && a <= m->addrs[k - 1])
                rt_fatal("dispatch: %s_fn_addrs is not strictly ascending at [%llu] = %#llx", m->name,
                         (unsigned long long)k, (unsigned long long)a);
            u64 h = (u64)m->fns[k];
            if (!h)
                rt_fatal("dispatch: %s_fn_ptrs[%llu] is NULL", m->name, (unsigned long long)k);
            if (h < lo_host)
                lo_host = h;
            if (h > hi_host)
                hi_host = h;
        }
        if (m->count) {
            if (m->addrs[0] < begin)
                begin = m->addrs[0];
            // The extra 4 gives the last function its own slot: begin 0x1000 and a last start of
            // 0x1ff0 give 1021 slots, the last with index 1020.
            if (m->addrs[m->count - 1] + 4 > end)
                end = m->addrs[m->count - 1] + 4;
        }
    }
    if (end == 0)
        rt_fatal("dispatch: no functions in any module");
    if (end - begin > SPAN_MAX)
        rt_fatal("dispatch: modules span %#llx guest bytes, over the %#llx the flat table allows",
                 (unsigned long long)(end - begin), (unsigned long long)SPAN_MAX);
    // Lies at least 16 bytes below the lowest host entry, so no real function gets offset 0, the
    // empty mark. A lowest entry of 0x5008 gives anchor 0x4ff0 and offset 0x18.
    u64 anchor = (lo_host & ~15ull) - 16;
    if (hi_host - anchor > 0xFFFFFFFFull)
        rt_fatal("dispatch: lifted code spans %#llx host bytes; slots hold 32-bit offsets (4 GiB)",
                 (unsigned long long)(hi_host - anchor));
    g_nmods = count;  // module_at answers from here on (for the messages below)
    for (int j = 0; j < HOST_SLOTS; j++) {
        if (!g_host[j].addr)
            continue;
        if (const RtModule* m = module_at(g_host[j].addr))
            rt_fatal("dispatch: host function at %#llx lies inside module %s", (unsigned long long)g_host[j].addr,
                     m->name);
    }

    u64 nslots = (end - begin) / 4;
    // Rounds up to whole 64 KiB blocks; 1021 slots need 4084 bytes and get 0x10000.
    u64 bytes = (nslots * 4 + 0xFFFF) & ~0xFFFFull;
    void* mem = plat_mem_alloc(bytes);
    if (!mem)
        rt_fatal("dispatch: cannot allocate a %llu-byte table", (unsigned long long)bytes);
    plat_mem_name(mem, bytes, "Qelt dispatch");
    u32* table = (u32*)mem;
    u64 functions = 0;
    for (int i = 0; i < count; i++) {
        const RtModule* m = g_mods[i];
        for (u64 k = 0; k < m->count; k++) {
            // Only function starts are written, so the empty mark relies on plat_mem_alloc
            // returning zeroed memory.
            table[(m->addrs[k] - begin) / 4] = (u32)((u64)m->fns[k] - anchor);
            functions++;
        }
    }
    for (int i = 0; i < g_novr; i++) {
        AddrOverride& o = g_ovr[i];
        u64 off = o.addr - begin;
        if (o.addr < begin || off / 4 >= nslots || table[off / 4] == 0)
            rt_fatal("dispatch: a plugin overrides %#llx, where no function of the game starts",
                     (unsigned long long)o.addr);
        // Saved before the slot is cleared, since the table holds the only offset used to rebuild
        // the translated entry.
        o.original = (GuestFn)(anchor + table[off / 4]);
        // Clearing the slot makes the flat lookup miss, which sends this address to the hash,
        // where the replacement is stored.
        table[off / 4] = 0;
        int j = host_probe_slot(o.addr);
        if (j < 0 || (g_host[j].addr == 0 && g_nhost >= RT_HOST_MAX))
            rt_fatal("dispatch: more than %d host functions", RT_HOST_MAX);
        if (g_host[j].addr == 0)
            g_nhost++;
        g_host[j].addr = o.addr;
        g_host[j].fn = o.fn;
    }
    // Must follow the override loop, the last code that writes to the table.
    if (!plat_mem_protect((u64)mem, bytes, 1))
        rt_fatal("dispatch: sealing the table failed");
    g_functions = functions;
    g_table_bytes = bytes;
    rt_disp_hot.table = table;
    rt_disp_hot.anchor = anchor;
    rt_disp_hot.begin = begin;
    // Stored last, with release order, so that a reader which acquires a non-zero nslots also sees
    // the table, anchor and begin written above.
    __atomic_store_n(&rt_disp_hot.nslots, nslots, __ATOMIC_RELEASE);
    g_ready = 1;
}

RtDispatchStats rt_dispatch_stats(void)
{
    RtDispatchStats s{};
    s.lo = rt_disp_hot.begin;
    s.hi = rt_disp_hot.begin + 4 * rt_disp_hot.nslots;
    s.slots = rt_disp_hot.nslots;
    s.table_bytes = g_table_bytes;
    // Still counts overridden functions, whose replacements are counted again in host_fns.
    s.functions = g_functions;
    s.host_fns = (u64)g_nhost;
    return s;
}

const RtModule* module_at(u64 pc)
{
    for (int i = 0; i < g_nmods; i++) {
        const RtModule* m = g_mods[i];
        // Comparing the difference with size avoids overflow in base + size; the first address
        // past the image is outside.
        if (pc >= m->base && pc - m->base < m->size)
            return m;
    }
    return nullptr;
}

char* rt_guest_name(u64 pc, char* buf, size_t size)
{
    if (const RtModule* m = module_at(pc))
        snprintf(buf, size, "%#llx (%s+%#llx)", (unsigned long long)pc, m->name,
                 (unsigned long long)(pc - m->base));
    else
        snprintf(buf, size, "%#llx", (unsigned long long)pc);
    return buf;
}

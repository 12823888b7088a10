// The runtime core's self-tests against the real game files and game-code
// library: "--selftest" (module layout, dispatch table, host calls) and
// "--probe-loader" (loading, linking and an override bound through the game's
// own import slot and PLT stub).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/boot/ldr_internal.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "platform/platform.h"

namespace {

// Raised by host_probe. rt_selftest_main expects exactly 1 after its single rt_call, so a call
// that is lost or made twice shows up.
int g_probe_hits;
// Counted atomically by probe_override. probe_loader reads it after each of its two calls and
// expects 1, then 2.
long g_override_hits;

// Needs an int named failures in the enclosing scope and a string literal as its first argument,
// because the prefix is joined to it at compile time. It does not return, so the checks after it
// still run. The do/while makes it one statement, which the unbraced if/else chains below depend
// on.
#define FAIL(...)                \
    do {                         \
        printf("  FAIL: " __VA_ARGS__); \
        printf("\n");            \
        failures++;              \
    } while (0)

// Guest addresses are used directly as host pointers. memcpy makes the read valid for any
// alignment.
inline u64 rd64(u64 a) { u64 v; memcpy(&v, (const void*)a, 8); return v; }

// Finds a layout module by exact name. Returns null when the layout has none of that name, and the
// caller must test for it.
const RtGameModule* game_module(const char* name)
{
    const RtGame* g = rt_game();
    for (int i = 0; i < g->nmodules; i++)
        if (strcmp(g->modules[i].name, name) == 0)
            return &g->modules[i];
    return nullptr;
}

// Checks one linked module's table entries; returns the failures it adds.
int check_module_dispatch(const RtModule& m)
{
    int failures = 0;
    const RtGameModule* gm = game_module(m.name);
    // A missing or different layout entry is reported and the checks go on: they use the linked
    // module m alone, not gm.
    if (!gm || gm->base != m.base || gm->size != m.size)
        FAIL("%s: linked base/size differ from the layout", m.name);
    u64 bad = 0;
    for (u64 k = 0; k < m.count; k++)
        if (rt_dispatch_lookup(m.addrs[k]) != m.fns[k]) {
            // The first five bad entries are printed and the rest just counted. However many there
            // are, they add one to failures.
            if (bad < 5)
                printf("  FAIL: %s_fn_addrs[%llu] %#llx does not dispatch to its function\n", m.name,
                       (unsigned long long)k, (unsigned long long)m.addrs[k]);
            bad++;
        }
    if (bad)
        failures++;
    // The reverse check: addresses that start no function must not dispatch. With functions at
    // 0x1000 and 0x1004, 0x1004 is skipped as the neighbour of 0x1000, while 0x1002, 0x1006 and
    // 0x1008 must all come back empty. Looking at the next entry alone is enough as long as addrs
    // is in ascending order.
    u64 stray = 0;
    for (u64 k = 0; k < m.count; k++) {
        u64 a = m.addrs[k];
        bool next_is_fn = k + 1 < m.count && m.addrs[k + 1] == a + 4;
        if (!next_is_fn && rt_dispatch_lookup(a + 4))
            stray++;
        if (rt_dispatch_lookup(a + 2))
            stray++;
    }
    // The word just below the module, to catch a table whose range begins too early.
    if (rt_dispatch_lookup(m.base - 4))
        stray++;
    if (stray) {
        printf("  FAIL: %s: %llu addresses that are not function starts dispatch to a function\n", m.name,
               (unsigned long long)stray);
        failures++;
    }
    printf("  %-8s %8llu functions, first %#llx, last %#llx: %s\n", m.name, (unsigned long long)m.count,
           (unsigned long long)(m.count ? m.addrs[0] : 0), (unsigned long long)(m.count ? m.addrs[m.count - 1] : 0),
           bad || stray ? "FAIL" : "ok");
    return failures;
}

// ---- guest memory steps ----

// The first byte of a module must lie in the reserved, uncommitted module window.
int check_module_reserved(const RtGameModule& m)
{
    int failures = 0;
    u64 end = 0;
    // Asks about a single byte. The answer -1 means not committed, so this holds while no module
    // is loaded, and this mode does not call ldr_load.
    if (plat_mem_state(m.base, m.base + 1, &end) != -1)
        FAIL("%s is not inside the reserved module window", m.name);
    return failures;
}

// Prints all the regions but tests two borders: the heap must end at or below the alias region,
// and the alias region at or below the first module. Without modules the second test passes and
// modules[0] is not read.
int selftest_guest_layout(const RtGame* g)
{
    int failures = 0;
    const RtGuestLayout* L = mem_layout();
    printf("guest memory: aslr %#llx+%#llx stack %#llx heap %#llx alias %#llx+%#llx kernel %#llx host functions %#llx\n",
           (unsigned long long)L->aslr.base, (unsigned long long)L->aslr.size, (unsigned long long)L->stack.base,
           (unsigned long long)L->heap.base, (unsigned long long)L->alias.base, (unsigned long long)L->alias.size,
           (unsigned long long)L->kernel.base, (unsigned long long)L->hostfn.base);
    bool alias_ok = g->nmodules == 0 || L->alias.base + L->alias.size <= g->modules[0].base;
    if (!alias_ok || L->heap.base + L->heap.size > L->alias.base)
        FAIL("guest regions overlap");
    return failures;
}

// Checks that a block lies in the kernel region, that a 4096-byte alignment is honoured and that
// freed space is used again. The free call takes the size, so each size here repeats the one
// allocated.
int selftest_kernel_alloc(void)
{
    int failures = 0;
    u64 a = (u64)mem_kernel_alloc(512, 16), b = (u64)mem_kernel_alloc(8192, 4096);
    if (a < MEM_KERNEL_BASE || a >= MEM_KERNEL_BASE + MEM_KERNEL_SIZE || (b & 4095) || a == b)
        FAIL("kernel-region allocation");
    mem_kernel_free((void*)a, 512);
    // Same size and alignment as the block just freed, so the allocator is expected to hand back
    // the same address.
    u64 c = (u64)mem_kernel_alloc(512, 16);
    if (c != a)
        FAIL("a freed kernel-region block is not reused");
    mem_kernel_free((void*)c, 512);
    mem_kernel_free((void*)b, 8192);
    return failures;
}

// Guest stores of this step stamp the page marks of their first and last byte.
template <typename T> void guest_store(u64 a, T v)
{
    memcpy((void*)a, &v, sizeof v);
    mem_mark_page(a);
    // A store may straddle two pages: four bytes at an offset of 0xFFE end in the next one. When
    // both bytes share a page, the second mark repeats the first.
    mem_mark_page(a + sizeof v - 1);
}

template <typename T> T guest_load(u64 a)
{
    T v;
    memcpy(&v, (const void*)a, sizeof v);
    return v;
}

// Compares one mem_query answer with what is expected. A size of ~0ull or a perm of ~0u matches
// anything, while base and state must be equal.
bool query_is(u64 addr, u64 base, u64 size, u32 state, u32 perm)
{
    RtMemoryInfo mi{};
    mem_query(addr, &mi);
    return mi.base == base && (size == ~0ull || mi.size == size) && mi.state == state &&
           (perm == ~0u || mi.perm == perm);
}

// One continuous scenario, not a set of separate tests: the heap set at the start is still counted
// in the used-memory check, and the physical range mapped next is the one that is moved, unmapped
// and remapped. Changing the order or a size means reworking the later numbers.
int selftest_memory_services(void)
{
    int failures = 0;
    const RtGuestLayout* L = mem_layout();
    const u64 A = L->alias.base, S = A + 0x100000, T = L->stack.base + 0x100000, H = L->heap.base;
    const u64 AE = L->alias.base + L->alias.size;
    const u64 any = ~0ull;
    const u32 anyp = ~0u;

    // The heap.
    u64 at = 0;
    if (mem_set_heap_size(4ull << 20, &at) != 0 || at != H) {
        FAIL("SetHeapSize 4 MiB");
    } else {
        // Writing the whole heap proves that each of its pages is committed and writable. memset
        // bypasses guest_store, so the pages are marked separately.
        memset((void*)H, 0xAB, 4ull << 20);
        mem_mark(H, 4ull << 20);
        if (!query_is(H + 4096, H, 4ull << 20, 5, 3))
            FAIL("QueryMemory on the heap");
        // The heap ends at H + 0x400000. A zero-length range at its last byte is accepted. 256
        // bytes from 0x3FFF80 would end at 0x400080, 0x80 too far, and must be refused, as must
        // the first byte past the end.
        if (!mem_guest_readable(H, 4ull << 20) || !mem_guest_readable(H + 0x3FFFFF, 0) ||
            mem_guest_readable(H + 0x3FFF80, 256) || mem_guest_readable(H + 0x400000, 1))
            FAIL("the books (mem_guest_readable) do not end at the heap's size");
    }
    // 3 MiB is one and a half times the 2 MiB unit. The refusal must also leave the 4 MiB heap as
    // it is, because the used-memory check below counts it.
    if (mem_set_heap_size(0x300000, nullptr) == 0)
        FAIL("SetHeapSize accepts a size that is not a 2 MiB multiple");

    // Physical memory in the alias region.
    bool mapped = mem_map_physical(S, 0x10000) == 0;
    if (!mapped)
        FAIL("MapPhysicalMemory");
    if (mapped) {
        guest_store<u32>(A + 0x108000, 0x1234);
        // The new range, A + 0xFC000 to A + 0x11C000, encloses the one already mapped at A +
        // 0x100000 to A + 0x110000. The call must fill in the pages on both sides and keep the
        // word stored in the middle.
        if (mem_map_physical(A + 0xFC000, 0x20000) != 0 || guest_load<u32>(A + 0x108000) != 0x1234)
            FAIL("MapPhysicalMemory over a mapped range lost its contents");
    }
    // The two mappings must be reported as a single block that begins at A + 0xFC000, although the
    // query address lies inside it.
    if (!query_is(S, A + 0xFC000, 0x20000, 5, anyp))
        FAIL("QueryMemory on mapped alias pages");
    // Both refused ranges are 32 bytes long and straddle an edge: the first starts 16 bytes before
    // the block, the second ends 16 bytes after it.
    if (!mem_guest_readable(A + 0xFC000, 0x20000) || mem_guest_readable(A + 0xFBFF0, 32) ||
        mem_guest_readable(A + 0x11BFF0, 32))
        FAIL("the books (mem_guest_readable) do not end at the mapped alias pages");
    u64 used = 0;
    mem_info(7, &used);
    // 0x400000 of heap plus 0x20000 of mapped alias pages. The overlap of the two mapping calls
    // must be counted once.
    if (used != 0x420000)
        FAIL("GetInfo 7 (used memory) %#llx", (unsigned long long)used);

    // A stack moved out of the alias region and back.
    if (mapped) {
        guest_store<u8>(A + 0x100008, 0x99);
        // Moves the first 0x4000 bytes at S to T. The byte stored at S + 8 must therefore be
        // readable at T + 8.
        bool moved = mem_map(T, S, 0x4000) == 0;
        if (!moved || guest_load<u8>(T + 8) != 0x99)
            FAIL("MapMemory alias -> stack did not copy");
        if (moved) {
            guest_store<u32>(T + 0x10, 0x5678);
            if (!query_is(T, T, 0x4000, 11, anyp))
                FAIL("QueryMemory on a moved stack");
            // While the stack is moved, its source stays mapped but has no permissions. The size
            // is left open.
            if (!query_is(S, S, any, 5, 0))
                FAIL("QueryMemory on a moved stack's source");
            // The source ends at A + 0x104000. A range that starts 16 bytes before that end is
            // refused for its first half, while the bytes from the end onwards stay readable.
            if (mem_guest_readable(S, 8) || mem_guest_readable(A + 0x103FF0, 32) ||
                !mem_guest_readable(A + 0x104000, 256))
                FAIL("the books (mem_guest_readable) vouch for a moved stack's source");
            // The source pages must not be released while the stack that came from them is in use
            // elsewhere. The copy back below needs them.
            if (mem_unmap_physical(S, 0x4000) == 0)
                FAIL("UnmapPhysicalMemory under a moved stack");
            // The word written at T + 0x10 during the move must return to S + 0x10, which is A +
            // 0x100010.
            if (mem_unmap(T, S, 0x4000) != 0 || guest_load<u32>(A + 0x100010) != 0x5678)
                FAIL("UnmapMemory did not copy the stack back");
            if (!mem_guest_readable(S, 0x4000))
                FAIL("the books (mem_guest_readable) left out a stack's source after UnmapMemory");
        }
    }

    // Unmapping, zeroed remaps and the pool's limit.
    if (mem_unmap_physical(A + 0xFC000, 0x20000) != 0)
        FAIL("UnmapPhysicalMemory");
    // With the last page gone, the whole alias region must be reported as one free block again,
    // with no leftover split where the mapping was.
    if (!query_is(S, A, L->alias.size, 0, anyp))
        FAIL("QueryMemory on the free alias region");
    if (mem_guest_readable(S, 1))
        FAIL("the books (mem_guest_readable) vouch for unmapped alias pages");
    // A + 0x100010 last held 0x5678, so a zero there shows that the remapped page does not bring
    // back its old contents. The page is unmapped again at the end.
    if (mem_map_physical(S, 4096) != 0 || guest_load<u32>(A + 0x100010) != 0 || mem_unmap_physical(S, 4096) != 0)
        FAIL("remapped physical memory is not zeroed");
    // Rounds the pool down to 2 MiB and adds 2 MiB, which is more than the pool whatever its size:
    // a pool of 5 MiB gives 4 + 2 = 6 MiB. The exact error code matters, not just a failure.
    if (mem_map_physical(A, (L->pool & ~((2ull << 20) - 1)) + (2ull << 20)) != MEM_LIMIT)
        FAIL("MapPhysicalMemory beyond the pool is not LimitReached");

    // Memory that is not the guest's.
    if (!query_is(0x7020000040ull, 0x7020000000ull, any, 16, anyp))
        FAIL("QueryMemory on the host-function window");
    if (!query_is(AE + 4096, AE, any, 3, anyp))
        FAIL("QueryMemory on host memory");
    // The last range starts 17 bytes below 2^64 and is 256 long, so its computed end wraps round
    // to a small address. A plain end comparison would accept it.
    if (mem_guest_readable(0x7020000040ull, 8) || mem_guest_readable(AE, 8) || mem_guest_readable(~0ull - 16, 256))
        FAIL("the books (mem_guest_readable) vouch for host memory");

    // The platform's own readability check at the top of the address space.
    volatile u64 local = 1;
    // A local variable gives a host address that is certain to be readable, so the refusals below
    // can be due to the length alone.
    u64 la = (u64)&local;
    // The refused ranges have ends that wrap: 2^64 - 8 plus 16 gives 8, la plus ~0ull gives la -
    // 1, and la plus (0 - la) gives exactly 0.
    if (!plat_mem_readable(la, 8) || plat_mem_readable(~0ull - 7, 16) || plat_mem_readable(la, ~0ull) ||
        plat_mem_readable(la, 0 - la))
        FAIL("plat_mem_readable says yes to a range up to or past 2^64");

    if (mem_set_heap_size(0, nullptr) != 0)
        FAIL("SetHeapSize 0");
    else if (mem_guest_readable(H, 1))
        FAIL("the books (mem_guest_readable) vouch for a freed heap");
    return failures;
}

// Guest pages are 4096 bytes, while a host page may be larger. This works on four host pages
// inside the alias region and checks that protecting or decommitting one guest page leaves the
// others in its host page intact. On a 4 KiB host the two sizes coincide, and some expectations
// change with large.
int selftest_host_pages(void)
{
    int failures = 0;
    const u64 P = plat_page_size(), B = mem_layout()->alias.base + 0x800000000ull;
    const bool large = P > 4096;
    auto byte_at = [](u64 a) { return *(volatile const u8*)a; };
    if (!plat_mem_commit(B, 4 * P)) {
        FAIL("commit of 4 host pages");
    } else {
        memset((void*)B, 0xAB, 4 * P);
        // With large host pages the second guest page is chosen, so that it has neighbours on both
        // sides that must stay writable.
        u64 g = large ? B + 4096 : B, end = 0;
        if (!plat_mem_protect(g, 4096, 1))
            FAIL("a read-only guest page inside a host page");
        else if (plat_mem_state(g, B + P, &end) != 1 || end != g + 4096)
            FAIL("that guest page's state is not read-only");
        // These stores hit the guest pages before and after the read-only one. They would fault if
        // the protection had been applied to the whole host page.
        if (large) {
            *(volatile u8*)B = 1;
            *(volatile u8*)(B + 0x2000) = 2;
        }
        u64 loose = plat_mem_loose_pages(B, P);
        // A host page that mixes read-only and writable guest pages has to stay writable as a
        // whole, so one page is looser than asked. With 4 KiB pages the protection is exact and
        // the count is 0.
        if (loose != (large ? 1u : 0u))
            FAIL("host pages more accessible than asked: %llu", (unsigned long long)loose);
        // A request that covers a full host page can be applied exactly, so no loose page may
        // remain. The last call makes the page writable again.
        if (!plat_mem_protect(B + P, P, 1) || plat_mem_loose_pages(B + P, P) != 0 || !plat_mem_readable(B + P, P) ||
            !plat_mem_protect(B + P, P, 2))
            FAIL("a whole host page read-only and back");
        // Two guest pages that end where the third host page ends. On a 4 KiB host they are the
        // second and third host pages, so the store below works only because the protection is
        // undone here.
        if (!plat_mem_protect(B + 3 * P - 8192, 8192, 1) || !plat_mem_protect(B + 3 * P - 8192, 8192, 2))
            FAIL("protecting guest pages that end a host page");
        *(volatile u8*)(B + 2 * P) = 3;
        if (!plat_mem_decommit(B + 3 * P, 4096) || plat_mem_state(B + 3 * P, B + 3 * P + 4096, &end) != -1)
            FAIL("decommit of one guest page");
        // Skipped on a 4 KiB host, where this address is already past the four committed pages.
        if (P != 4096 && byte_at(B + 3 * P + 4096) != 0xAB)
            FAIL("the decommit lost a neighbour's bytes");
        // The rest of the host page may have stayed committed, so the guest page must be cleared
        // explicitly. Its first and last bytes are both checked.
        if (!plat_mem_commit(B + 3 * P, 4096) || byte_at(B + 3 * P) != 0 || byte_at(B + 3 * P + 4095) != 0)
            FAIL("a guest page decommitted inside a host page does not read zero when committed again");
        // The first byte is 1 if the store above was made and still the 0xAB fill if host pages
        // are 4 KiB.
        if (byte_at(B) != (large ? 1 : 0xAB) || byte_at(B + 2 * P) != 3)
            FAIL("the protection changes lost bytes");
        if (!plat_mem_decommit(B, 4 * P) || plat_mem_readable(B, 1) || plat_mem_readable(B + 4 * P - 1, 1))
            FAIL("decommitted host pages stay readable");
        // The last operand gives the range back, so the step leaves nothing committed when it
        // passes.
        if (!plat_mem_commit(B, 4 * P) || byte_at(B) != 0 || byte_at(B + 2 * P) != 0 || !plat_mem_decommit(B, 4 * P))
            FAIL("host pages decommitted whole do not read zero when committed again");
    }
    printf("host pages: %llu KiB, guest protections and decommits per host page: %s\n", (unsigned long long)(P >> 10),
           failures ? "FAIL" : "ok");
    return failures;
}

}  // namespace

// Host functions receive the guest's registers and leave their result in x[0]. The argument is
// ignored: 42 merely shows that the call arrived.
void host_probe(Cpu* c)
{
    g_probe_hits++;
    c->x[0] = 42;
}

// Returns a value unlikely to occur by chance, so that probe_loader can tell a call that landed
// here from one that ended elsewhere.
void probe_override(Cpu* c)
{
    __atomic_add_fetch(&g_override_hits, 1, __ATOMIC_RELAXED);
    c->x[0] = 0x5eed0123456789abull;
}

// Checks the layout first, then registers a probe and seals the host functions, and only then
// tests dispatch, calls and guest memory. The probe must be registered before the seal. Failures
// add up across the steps and become exit code 1 at the end.
int rt_selftest_main(void)
{
    int failures = 0;
    RtModule mods[16];
    int n = rt_linked_modules(mods, 16);
    __builtin_cpu_init();
    bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
    printf("cpu: x86-64-v3 (AVX2, FMA, BMI2) %s\n", v3 ? "present" : "MISSING");
    if (!v3)
        FAIL("the lifted code is built for x86-64-v3");

    const RtGame* g = rt_game();
    printf("layout: %d modules\n", g->nmodules);
    for (int i = 0; i < g->nmodules; i++) {
        const RtGameModule& m = g->modules[i];
        printf("  %-8s base %#llx  size %#10llx  end %#llx\n", m.name, (unsigned long long)m.base,
               (unsigned long long)m.size, (unsigned long long)(m.base + m.size));
        if (m.size == 0)
            FAIL("%s has size 0", m.name);
        if (m.base & 0xFFFF)
            FAIL("%s base is not 64 KiB aligned", m.name);
        if (m.base + m.size > 0x7010000000ull)
            FAIL("%s reaches into the kernel region", m.name);
        // Comparing neighbours is enough: if each base is above the one before and each module
        // ends at or below the next, no two can overlap. Touching modules are allowed.
        if (i > 0) {
            const RtGameModule& p = g->modules[i - 1];
            if (m.base <= p.base)
                FAIL("%s base is not above %s", m.name, p.name);
            if (p.base + p.size > m.base)
                FAIL("%s overlaps %s", p.name, m.name);
        }
        failures += check_module_reserved(m);
    }
    failures += selftest_guest_layout(g);

    hostfn_register("<selftest probe>", host_probe);
    u64 t0 = plat_now_ns();
    hostfn_seal();
    double build_ms = (double)(plat_now_ns() - t0) / 1e6;
    RtDispatchStats st = rt_dispatch_stats();
    printf("dispatch: %d modules linked, table covers %#llx-%#llx: %llu slots, %.1f MiB reserved, built in %.0f ms\n", n,
           (unsigned long long)st.lo, (unsigned long long)st.hi, (unsigned long long)st.slots,
           (double)st.table_bytes / 1048576.0, build_ms);

    u64 total = 0;
    for (int i = 0; i < n; i++) {
        failures += check_module_dispatch(mods[i]);
        total += mods[i].count;
    }
    printf("  total    %8llu functions\n", (unsigned long long)total);
    // Without this, a build with no game code linked would pass, because the loops above would
    // have nothing to check.
    if (total == 0)
        FAIL("no functions linked");

    u64 probe = hostfn_find_name("<selftest probe>");
    Cpu* c = (Cpu*)calloc(1, sizeof(Cpu));
    if (!c)
        rt_fatal("probe: allocation");
    // The lookup comes first so that an unregistered probe is reported as a failure instead of
    // being called. The Cpu starts zeroed, so x30 must be 0 again once rt_call has returned.
    u64 r = rt_dispatch_lookup(probe) ? rt_call(c, probe, 1, 7) : 0;
    rt_host_fp_reset();
    if (r != 42 || g_probe_hits != 1 || c->x[30] != 0)
        FAIL("a registered host function does not dispatch through rt_call");
    // Host-function addresses are 16 bytes apart. Stepping up from the probe until no name is
    // found gives the first unused one.
    u64 a = probe;
    while (hostfn_name(a))
        a += 16;
    if (rt_dispatch_lookup(a))
        FAIL("an unregistered host-function address dispatches");
    if (!rt_dispatch_lookup(RT_RETURN_SENTINEL))
        FAIL("the rt_call return sentinel is not registered");
    free(c);

    // Avoids a division by zero when nothing is linked. The volatile sink keeps the compiler from
    // dropping the lookups being timed.
    if (total) {
        volatile u64 sink = 0;
        u64 l0 = plat_now_ns();
        for (int i = 0; i < n; i++)
            for (u64 k = 0; k < mods[i].count; k++)
                sink = sink + (u64)rt_dispatch_lookup(mods[i].addrs[k]);
        double ns = (double)(plat_now_ns() - l0) / (double)total;
        printf("lookup: %.1f ns per function start (address order)\n", ns);
    }

    failures += selftest_kernel_alloc();
    // Remembered so that the summary line below reflects the memory services alone and not earlier
    // failures.
    int before = failures;
    failures += selftest_memory_services();
    printf("memory: heap, physical memory, stack move, QueryMemory, GetInfo, the books, readable ranges: %s\n",
           failures > before ? "FAIL" : "ok");
    failures += selftest_host_pages();

    // The negative start values mark numbers the platform does not supply. If proc stays below
    // zero, the line is left out.
    float used = -1, tot = -1, proc = -1;
    plat_mem_info(&used, &tot, &proc);
    if (proc >= 0)
        printf("process: working set %.0f MiB\n", (double)proc);
    printf("selftest: %s (%d failures)\n", failures ? "FAILED" : "passed", failures);
    fflush(stdout);
    return failures ? 1 : 0;
}

// Loads the game with one extra override, prints what the loader recorded, and compares the sealed
// modules with the files they came from. It then follows the override from main's import slot to
// two real calls. The override has to be added before ldr_load, which binds imports while it
// relocates.
int probe_loader(void)
{
    static const char* const kSym = "_ZN2nn2os13GetSystemTickEv";
    int failures = 0;
    hostfn_add_override(kSym, probe_override);
    const char* exefs = rt_config()->exefs;
    ldr_load(exefs);
    printf("probe-loader: no reference numbers for game version %s: printed, not checked\n", rt_version()->display);

    printf("modules (exefs %s):\n", exefs);
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod& m = ldr_mods[k];
        char list[512] = "";
        size_t at = 0;
        // snprintf returns the length it wanted, so at can pass 512 after a truncated entry. The
        // test against sizeof list then stops further writes and keeps the remaining size from
        // wrapping round.
        for (int j = 0; j < ldr_nmods; j++)
            if (m.import_to[j] && at < sizeof list)
                at += (size_t)snprintf(list + at, sizeof list - at, "%s%s %u", at ? ", " : "", ldr_mods[j].pub.name,
                                       m.import_to[j]);
        printf("  %-8s base %#llx image %#llx DT_INIT +%#x init_array %llu (%llu B) imports %u: %s; weak unresolved %u\n",
               m.pub.name, (unsigned long long)m.pub.base, (unsigned long long)m.pub.size, m.init_off,
               (unsigned long long)(m.pub.init_array_size / 8), (unsigned long long)m.pub.init_array_size, m.imports,
               list, m.weak_unresolved);
    }
    printf("relocations:\n");
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod& m = ldr_mods[k];
        printf("  %-8s RELATIVE %llu ABS64 %llu GLOB_DAT %llu JUMP_SLOT %llu total %llu; symbolic against imports %llu, "
               "against own symbols %llu\n",
               m.pub.name, (unsigned long long)m.kinds[0], (unsigned long long)m.kinds[1],
               (unsigned long long)m.kinds[2], (unsigned long long)m.kinds[3],
               (unsigned long long)(m.kinds[0] + m.kinds[1] + m.kinds[2] + m.kinds[3]),
               (unsigned long long)m.sym_import, (unsigned long long)m.sym_own);
    }
    printf("constructors:\n");
    for (int k = 0; k < ldr_nmods; k++) {
        const RtLoaded& p = ldr_mods[k].pub;
        char d[160] = "NOT DECODED";
        if (p.ctor_flag)
            ldr_describe(p.ctor_flag, d, sizeof d);
        printf("  %-8s DT_INIT %#llx init_array %#llx (%llu entries) ctor_flag %s\n", p.name,
               (unsigned long long)p.init, (unsigned long long)p.init_array,
               (unsigned long long)(p.init_array_size / 8), d);
        u64 text_lo = p.base + ldr_mods[k].seg_off[0];
        if (!p.init || p.init < text_lo || p.init >= p.base + p.text_end)
            FAIL("%s DT_INIT outside .text", p.name);
        u64 ro_lo = p.base + ldr_mods[k].seg_off[1];
        // The start is compared with the module's end first, so the subtraction cannot go below
        // zero. With an end of 0x9000 and a start of 0x8FF0, 0x10 bytes remain and a size of 0x18
        // fails.
        if (p.init_array < ro_lo || p.init_array > p.base + p.size || p.init_array_size > p.base + p.size - p.init_array)
            FAIL("%s init_array outside rodata/data", p.name);
        if (!p.ctor_flag)
            FAIL("%s constructor flag not decoded", p.name);
    }

    // Decodes text and read-only data from the file a second time and compares them with the
    // loaded module. Relocation must not have changed a byte of either, and both must be read-only
    // by now.
    for (int k = 0; k < ldr_nmods; k++) {
        const Mod& m = ldr_mods[k];
        uint64_t len = 0;
        uint8_t* f = ldr_read_verified(exefs, m.pub.name, &len);
        NsoSegs s;
        ldr_parse_nso(m.pub.name, f, len, &s);
        // A scratch image of the text and read-only data at their offsets.
        u64 span = m.pub.data_off;
        uint8_t* img = (uint8_t*)calloc(span ? span : 1, 1);
        if (!img)
            rt_fatal("probe: allocation");
        for (int i = 0; i < 2; i++) {
            // Must come before the decoding, which writes into img. The sum is made in 64 bits so
            // that it cannot wrap.
            if ((u64)s.mem_off[i] + s.size[i] > span)
                rt_fatal("loader: %s segment %d exceeds the image", m.pub.name, i);
            ldr_decode_seg(m.pub.name, f, &s, i, img + s.mem_off[i]);
        }
        // The loaded text carries these patches too. Without them here, each patched byte would be
        // taken for damage.
        ldr_apply_patches(m.pub.name, img, &s);
        bool same = memcmp(img + s.mem_off[0], (const void*)(m.pub.base + s.mem_off[0]), s.size[0]) == 0 &&
                    memcmp(img + s.mem_off[1], (const void*)(m.pub.base + s.mem_off[1]), s.size[1]) == 0;
        u64 end = 0;
        // The read-only state must hold without a break over the whole span, hence the test of
        // end. An empty span counts as sealed.
        bool ro = span == 0 || (plat_mem_state(m.pub.base, m.pub.base + span, &end) == 1 && end >= m.pub.base + span);
        printf("  %-8s text %#x+%#x rodata %#x+%#x: bytes %s the NSO, %s\n", m.pub.name, s.mem_off[0], s.size[0],
               s.mem_off[1], s.size[1], same ? "equal" : "DIFFER FROM", ro ? "read-only" : "NOT READ-ONLY");
        if (!same)
            FAIL("%s .text/.rodata changed after relocation", m.pub.name);
        if (!ro)
            FAIL("%s .text/.rodata are not sealed read-only", m.pub.name);
        free(img);
        free(f);
    }

    u32 strong = 0;
    for (int k = 0; k < ldr_nmods; k++)
        strong += ldr_mods[k].strong_unresolved;
    printf("strong unresolved %u\n", strong);
    if (strong || ldr_stats.stubs)
        FAIL("strong imports are unresolved");

    // Overrides and observers that match nothing are listed for information and do not fail the
    // probe.
    int ovr_linked = 0, obs_linked = 0;
    for (int i = 0; i < ldr_stats.novr; i++) {
        if (ldr_stats.ovr_used[i])
            ovr_linked++;
        else
            printf("  override %s matches no relocation\n", hostfn_table_name(0, i));
    }
    for (int i = 0; i < ldr_stats.nobs; i++) {
        if (ldr_stats.obs_used[i])
            obs_linked++;
        else
            printf("  observer %s matches no JUMP_SLOT\n", hostfn_table_name(1, i));
    }
    printf("overrides installed %d (%d linked, + 1 probe override)\n", ldr_stats.novr + 1, ovr_linked);
    printf("observers installed %d (%d linked)\n", ldr_stats.nobs, obs_linked);
    printf("nnMain identity ok (%llu refs)\n", (unsigned long long)ldr_stats.identity_refs);

    const Mod& mainm = ldr_mods[0];
    int nslots = 0;
    u64 slot = 0;
    const Elf64Rela* tabs[2] = {mainm.rela, mainm.jmprel};
    u64 counts[2] = {mainm.nrela, mainm.njmprel};
    for (int t = 0; t < 2; t++)
        for (u64 i = 0; i < counts[t]; i++) {
            // An ELF64 relocation keeps the symbol index in the upper 32 bits of info and the type
            // in the lower 32: 0x1200000402 is symbol 0x12 with type 1026. Symbol 0 means none,
            // and the bound on nsyms protects the name lookup.
            u32 sym = (u32)(tabs[t][i].info >> 32);
            if ((u32)tabs[t][i].info == 1026 && sym && sym < mainm.nsyms &&
                strcmp(ldr_sym_name(&mainm, sym), kSym) == 0) {
                nslots++;
                slot = mainm.pub.base + tabs[t][i].off;
            }
        }
    u64 window = hostfn_find_name(kSym);
    u64 value = slot ? rd64(slot) : 0;
    char d[160] = "none";
    if (slot)
        ldr_describe(slot, d, sizeof d);
    printf("probe override %s: main GOT slot %s holds %#llx (%s)\n", kSym, d, (unsigned long long)value,
           hostfn_name(value) ? "host function" : "not a host function");
    // Exactly one slot in main may match, and it must hold the very address under which the
    // override is registered.
    if (nslots != 1 || !window || value != window)
        FAIL("the probe override did not reach main's GOT slot");
    u64 stub = ldr_plt_stub(mainm.pub.name, kSym);
    char sd[160] = "none";
    if (stub)
        ldr_describe(stub, sd, sizeof sd);
    printf("probe override: main PLT stub %s\n", sd);
    if (!stub)
        FAIL("no PLT stub in main for %s", kSym);

    hostfn_seal();
    // The guest stack: host memory is guest memory, so a heap block serves
    // until the kernel region exists.
    const size_t kStack = 64 * 1024;
    // The block is not cleared by the allocation, so the Cpu is zeroed below before any register
    // is set.
    uint8_t* stack = (uint8_t*)aligned_alloc(16, kStack);
    Cpu* c = (Cpu*)aligned_alloc(16, sizeof(Cpu));
    if (!stack || !c)
        rt_fatal("probe: allocation");
    memset(c, 0, sizeof *c);
    // Stacks grow downwards, so sp starts at the end of the block. It stays 16-byte aligned, as
    // AArch64 requires.
    c->sp = (u64)(stack + kStack);
    c->excl_addr = ~0ull;
    // x19 is callee-saved in the AArch64 calling convention, so this marker must survive both
    // calls.
    c->x[19] = 0x1919;
    // Two routes to the same function: first straight through the slot's value, then through the
    // game's own stub, which has to read the slot itself. If the first is skipped for lack of a
    // value, h1 is 0 and h2 at most 1, so both checks below fail.
    u64 r1 = value ? rt_call(c, value, 0) : 0;
    long h1 = __atomic_load_n(&g_override_hits, __ATOMIC_RELAXED);
    u64 r2 = stub ? rt_call(c, stub, 0) : 0;
    long h2 = __atomic_load_n(&g_override_hits, __ATOMIC_RELAXED);
    rt_host_fp_reset();
    printf("probe override: dispatch through the GOT value -> %#llx (%ld calls), through the lifted PLT stub -> %#llx "
           "(%ld calls)\n",
           (unsigned long long)r1, h1, (unsigned long long)r2, h2);
    if (r1 != 0x5eed0123456789abull || h1 != 1)
        FAIL("dispatching the GOT value did not reach the host function");
    if (r2 != 0x5eed0123456789abull || h2 != 2)
        FAIL("the lifted PLT stub did not reach the host function");
    // Both registers were zero before the calls and must be zero again, or a later rt_call on this
    // Cpu would start from a stale return address.
    if (c->x[30] != 0 || c->pc != 0 || c->x[19] != 0x1919)
        FAIL("rt_call did not restore x30/pc or lost x19");
    free(stack);
    free(c);
    printf("probe-loader: %s (%d failures)\n", failures ? "FAILED" : "passed", failures);
    fflush(stdout);
    return failures ? 1 : 0;
}

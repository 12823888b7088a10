// The guest address space: its reservation at fixed host addresses, the
// published layout, and the memory services of the emulated kernel (heap,
// module data permissions, moved stacks and the main thread's stack, physical
// memory, queries).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem_internal.h"

// Filled once by mem_init before the layout is published and not changed afterwards, so readers
// take no lock for it. A zero low means the search has not finished, which mem_watched uses as its
// test.
MemPlace mem_place;

namespace {

// Offsets inside the 14 GiB low block. The stack region covers +0x10000000 to +0x20000000, and the
// heap region runs from +0x30000000 to +0x330000000, which still ends below the block's end at
// +0x380000000. Changing one offset means checking that these ranges stay apart.
constexpr uint64_t kLowStack = 0x10000000;   // stack region offset in the low block
constexpr uint64_t kLowHeap = 0x30000000;    // heap region offset
constexpr uint64_t kHeapMax = 0x300000000;   // 12 GiB
constexpr uint64_t kPoolDefault = 0x265100000;
constexpr int kMaxStackMaps = 4096;
constexpr int kMaxModules = 8;

// One moved stack: dst holds the live copy in the stack region, and src is the range it was copied
// from, which has no access while the entry exists. mem_map keeps the dst ranges of all entries
// disjoint, and the src ranges too.
struct StackMap {
    uint64_t dst, src, size;
};

struct ModPerm {
    uint64_t base;   // the module this table belongs to
    // Low bits hold the permission (0, 1 or 3). Bit 0x10 is set by mem_set_attribute and makes
    // mem_set_permission refuse the page from then on.
    uint8_t* pages;  // one byte per 4 KiB page of the data part
};

// Everything the layout lock guards.
struct LayoutState {
    PlatMutex lock;
    // Committed bytes from the heap base upward; the rest of the heap region is reserved address
    // space.
    uint64_t heap_size;
    // One byte per 4 KiB page of the alias block, 1 when committed. alias_bytes is the same
    // information as a sum, so both must change together, as commit_runs does.
    uint8_t* alias_pages;
    uint64_t alias_bytes;
    StackMap stack_maps[kMaxStackMaps];
    int nstack_maps;
    RtRange main_stack;  // the guest main thread's stack, size 0 before it has one
    ModPerm module_perm[kMaxModules];
    // Lowest address handed out by mem_runtime_alloc. It starts at the end of the heap region and
    // moves down.
    uint64_t runtime_top;
};

// Written by mem_init. A nonzero pool field marks it as complete, and the entry points here test
// that field before they rely on the rest.
RtGuestLayout g_layout;
LayoutState g_ls;

// Kernel-region allocator.
struct KFree {
    // The link lives in the first bytes of the free block itself, which is why the smallest block
    // class must be able to hold a pointer.
    KFree* next;
};
PlatMutex klock;
// One list per power-of-two class: index k - 6 for blocks of 2^k bytes, from 64 bytes (index 0) to
// 16 GiB (index 28).
KFree* kfree_list[29];
// kbump is the end of the last block carved, kcommitted the end of the committed part. kcommitted
// is kept at or above kbump, and klock guards both of them and the lists.
uint64_t kbump = MEM_KERNEL_BASE;
uint64_t kcommitted = MEM_KERNEL_BASE;

const RtLoaded* g_test_mods;
// -1 selects the real loader. Zero is a valid test setting that means no modules at all.
int g_test_nmods = -1;
void (*g_test_reexec)(void);

// Rounds v up to a multiple of a, which must be a power of two: up(0x1001, 0x1000) is 0x2000. A v
// within a - 1 of 2^64 wraps to 0, so callers with unchecked sizes have to look for that.
uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

int nloaded(void) { return g_test_nmods >= 0 ? g_test_nmods : ldr_count(); }
const RtLoaded* loaded(int i) { return g_test_nmods >= 0 ? (i < g_test_nmods ? &g_test_mods[i] : nullptr) : ldr_module(i); }

// Module sizes are rounded to whole pages before summing, so this is the memory they occupy and
// not their file sizes. The heap and physical memory limits both subtract it from the pool.
uint64_t modules_bytes(void)
{
    uint64_t sum = 0;
    for (int i = 0, n = nloaded(); i < n; i++)
        sum += up(loaded(i)->size, MEM_PAGE);
    return sum;
}

// Starts the program again in the hope that the wanted addresses are free next time. The attempt
// count travels in QELT_REEXEC, since the environment survives an exec. A count of 19 still
// restarts and passes on 20; a process that finds 20 ends the run instead of looping.
[[noreturn]] void reexec_or_fail(const char* what)
{
    const char* v = plat_env("QELT_REEXEC");
    int count = v && *v ? atoi(v) : 0;
    if (count > 19)
        rt_fatal("memory: %s is not free after %d attempts", what, count);
    char buf[16];
    snprintf(buf, sizeof buf, "%d", count + 1);
    setenv("QELT_REEXEC", buf, 1);
    if (g_test_reexec) {
        g_test_reexec();
        rt_fatal("memory: re-execution for %s returned", what);
    }
    plat_reexec();
}

// The module window from the game-code library (or the test's modules).
void module_window(uint64_t* lo, uint64_t* hi)
{
    *lo = *hi = 0;
    if (g_test_nmods >= 0) {
        for (int i = 0; i < g_test_nmods; i++) {
            uint64_t b = g_test_mods[i].base, e = b + g_test_mods[i].size;
            // The first module sets the low bound unconditionally, because the starting value 0
            // would otherwise win each comparison.
            if (i == 0 || b < *lo) *lo = b;
            if (e > *hi) *hi = e;
        }
    } else {
        const RtGame* g = rt_game();
        for (int i = 0; i < g->nmodules; i++) {
            uint64_t b = g->modules[i].base, e = b + g->modules[i].size;
            if (i == 0 || b < *lo) *lo = b;
            if (e > *hi) *hi = e;
        }
    }
    *hi = up(*hi, 0x10000);
}

int parse_mem_at(const char* v, uint64_t* low, uint64_t* alias)
{
    unsigned long long a = 0, b = 0;
    char tail = 0;
    // The trailing %c exists to catch leftovers: "100000000,500000000" converts two fields and
    // passes, while the same text followed by any character converts three and is refused. A zero
    // address is refused too, since mem_init uses 0 for "not placed".
    if (sscanf(v, "%llx,%llx%c", &a, &b, &tail) != 2 || !a || !b)
        return 0;
    *low = a, *alias = b;
    return 1;
}

// The lowest address this process may map; Linux's usual 64 KiB when the
// system does not say.
uint64_t lowest_mappable(void)
{
    unsigned long long v = 0x10000;
    if (FILE* f = fopen("/proc/sys/vm/mmap_min_addr", "re")) {
        // A failed conversion falls back to the default, so an empty or odd file does not change
        // the answer.
        if (fscanf(f, "%llu", &v) != 1)
            v = 0x10000;
        fclose(f);
    }
    return v;
}

// 1 when the whole range lies in a single region; a range that starts in one and ends in another
// is refused even if they touch. Regions of size 0 are skipped, which covers the empty module
// window. mem_init installs this as a control hook.
int ctl_in_layout(uint64_t addr, uint64_t size)
{
    const RtGuestLayout* L = &g_layout;
    const RtRange rs[] = {{mem_place.low, MEM_LOW_SIZE}, L->alias, L->kernel,
                          {mem_place.win_lo, mem_place.win_hi - mem_place.win_lo}};
    for (const RtRange& r : rs)
        if (r.size && addr >= r.base && addr + size <= r.base + r.size && addr + size >= addr)
            return 1;
    return 0;
}

// Brings the pages of [a, a+n) to the wanted state, with one platform call per run of pages that
// differ. Committing over the states 1 1 0 0 1 skips two pages, commits 8 KiB, then skips the
// last, and alias_bytes grows by 0x2000 only. The caller holds the layout lock and has checked
// that the range is page aligned and inside the alias block.
void commit_runs(uint64_t a, uint64_t n, int commit)
{
    uint64_t i0 = (a - mem_place.alias) >> 12, i1 = i0 + (n >> 12);
    for (uint64_t i = i0; i < i1;) {
        if (g_ls.alias_pages[i] == (commit ? 1 : 0)) {
            i++;
            continue;
        }
        uint64_t j = i;
        while (j < i1 && g_ls.alias_pages[j] == (commit ? 0 : 1))
            j++;
        uint64_t ra = mem_place.alias + (i << 12), rn = (j - i) << 12;
        if (commit)
            mem_commit_named(ra, rn, "physical memory");
        else
            mem_decommit_named(ra, rn, "physical memory");
        memset(g_ls.alias_pages + i, commit ? 1 : 0, j - i);
        if (commit)
            g_ls.alias_bytes += rn;
        else
            g_ls.alias_bytes -= rn;
        i = j;
    }
}

// Tests against the committed size, not the 12 GiB region, so the answer can change when the heap
// is resized. The middle comparison rejects ranges that wrap past 2^64.
int in_heap(uint64_t a, uint64_t n)
{
    uint64_t h = g_layout.heap.base;
    return a >= h && a + n >= a && a + n <= h + g_ls.heap_size;
}

int in_alias(uint64_t a, uint64_t n)
{
    return a >= mem_place.alias && a + n >= a && a + n <= mem_place.alias + MEM_ALIAS_SIZE;
}

// Rounds the start down to its page, so unaligned ranges count each page they touch. The range
// must already have passed in_alias, or the index would leave the page map.
int alias_all_committed(uint64_t a, uint64_t n)
{
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < a + n; p += MEM_PAGE)
        if (!g_ls.alias_pages[(p - mem_place.alias) >> 12])
            return 0;
    return 1;
}

// The ranges are half open: [0x1000, 0x2000) and [0x2000, 0x3000) touch but do not overlap.
int overlaps(uint64_t a, uint64_t n, uint64_t b, uint64_t m) { return a < b + m && b < a + n; }

int in_main_stack(uint64_t a, uint64_t n)
{
    const RtRange& m = g_ls.main_stack;
    return m.size && a >= m.base && a + n >= a && a + n <= m.base + m.size;
}

int src_overlaps_stack(uint64_t a, uint64_t n)
{
    for (int i = 0; i < g_ls.nstack_maps; i++)
        if (overlaps(a, n, g_ls.stack_maps[i].src, g_ls.stack_maps[i].size))
            return 1;
    return 0;
}

// The module holding addr and its permission table (made on first use).
int module_of(uint64_t addr, const RtLoaded** out)
{
    for (int i = 0, n = nloaded(); i < n && i < kMaxModules; i++) {
        const RtLoaded* m = loaded(i);
        if (addr >= m->base && addr < m->base + up(m->size, MEM_PAGE)) {
            *out = m;
            return i;
        }
    }
    return -1;
}

// Returns the slot's table and rebuilds it when the module at this index has another base than the
// one the table was made for. Fresh tables start at 3, read and write, which is also what
// query_module reports when there is no table. Needs the layout lock held exclusively, as it may
// replace the pointer.
uint8_t* perm_table(int i, const RtLoaded* m)
{
    ModPerm* p = &g_ls.module_perm[i];
    if (p->pages && p->base == m->base)
        return p->pages;
    uint64_t n = (up(m->size, MEM_PAGE) - m->data_off) >> 12;
    free(p->pages);
    // malloc(0) may return null, which would look like a failure for a module without data pages,
    // so at least one byte is requested.
    p->pages = (uint8_t*)malloc(n ? n : 1);
    if (!p->pages)
        rt_fatal("memory: module permission table");
    memset(p->pages, 3, n);
    p->base = m->base;
    return p->pages;
}

// Checks shared by permission and attribute: a range of one module's data part.
uint32_t data_range(uint64_t addr, uint64_t n, int* mi, const RtLoaded** mod)
{
    if (addr & (MEM_PAGE - 1))
        return MEM_BAD_ADDR;
    if (!n || (n & (MEM_PAGE - 1)))
        return MEM_BAD_SIZE;
    const RtLoaded* m = nullptr;
    int i = module_of(addr, &m);
    if (i < 0 || addr + n < addr || addr < m->base + m->data_off || addr + n > m->base + up(m->size, MEM_PAGE))
        return MEM_BAD_STATE;
    *mi = i, *mod = m;
    return 0;
}

} // namespace

int mem_watched(uint64_t a, uint64_t n)
{
    if (!mem_place.low || a + n < a)
        return 0;
    return (a >= mem_place.low && a + n <= mem_place.low + MEM_LOW_SIZE) ||
           (a >= mem_place.alias && a + n <= mem_place.alias + MEM_ALIAS_SIZE);
}

int mem_at_usable(uint64_t low, uint64_t alias, uint64_t window_lo, uint64_t min_addr)
{
    // The heap and the alias block are committed, frozen and spilled in 2 MiB
    // blocks; the heap must end below the alias block and the alias block below
    // the modules, as the search places them.
    if ((low | alias) & (MEM_BLOCK - 1))
        return 0;
    // low > alias is tested first so that the subtraction cannot wrap. With low at 0x100000000 the
    // low block ends at 0x480000000, the smallest alias address accepted.
    if (low < min_addr || low > alias || alias - low < MEM_LOW_SIZE)
        return 0;
    return window_lo >= MEM_ALIAS_SIZE && alias <= window_lo - MEM_ALIAS_SIZE;
}

// Passing null goes back to the modules of the real loader, whatever n says.
void mem_test_modules(const RtLoaded* mods, int n)
{
    g_test_mods = mods;
    g_test_nmods = mods ? n : -1;
}

void mem_test_reexec(void (*fn)(void)) { g_test_reexec = fn; }

const RtGuestLayout* mem_layout(void) { return &g_layout; }

int lazy_fault(uint64_t) { return 0; }

// Reserves the fixed regions first, then finds places for the low and alias blocks, and publishes
// the layout last. A range that cannot be reserved leads to re-execution, so the steps up to the
// searches must not leave anything behind that a new process would trip over. A second call
// returns at once because pool is set.
void mem_init(void)
{
    if (g_layout.pool)
        return;
    uint64_t wlo, whi;
    module_window(&wlo, &whi);
    if (whi > MEM_KERNEL_BASE)
        rt_fatal("memory: modules end at %#llx, inside the kernel region", (unsigned long long)whi);
    if (whi > wlo && !plat_mem_reserve(wlo, whi - wlo, 0))
        reexec_or_fail("the module window");
    // Without modules the kernel region takes over as the ceiling for the two searches below.
    if (whi <= wlo)
        wlo = whi = MEM_KERNEL_BASE;
    if (!plat_mem_reserve(MEM_KERNEL_BASE, MEM_KERNEL_SIZE, 0))
        reexec_or_fail("the kernel region");
    if (!plat_mem_reserve(MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE, 0))
        reexec_or_fail("the host-function window");
    if (!mem_marks_init())
        reexec_or_fail("the page marks table");

    uint64_t low = 0, alias = 0;
    const char* at = plat_env("QELT_MEM_AT");
    if (at && *at) {
        uint64_t l = 0, a = 0;
        if (!parse_mem_at(at, &l, &a) || !mem_at_usable(l, a, wlo, lowest_mappable())) {
            rt_log("mem: QELT_MEM_AT '%s' is not <low>,<alias> in hex: ignored", at);
        } else {
            if (plat_mem_reserve(l, MEM_LOW_SIZE, 1))
                low = l;
            if (plat_mem_reserve(a, MEM_ALIAS_SIZE, 1))
                alias = a;
            if (!low || !alias)
                rt_log("mem: QELT_MEM_AT %s is taken here: the usual search", at);
            else
                rt_log("mem: QELT_MEM_AT %s: guest memory placed at %#llx and %#llx", at, (unsigned long long)low,
                       (unsigned long long)alias);
        }
    }
    // Tries each GiB from 4 GiB up, and does nothing if QELT_MEM_AT already gave a low block. The
    // block has to end at or below the modules.
    for (uint64_t a = 4ull << 30; !low && a + MEM_LOW_SIZE <= wlo; a += 1ull << 30)
        if (plat_mem_reserve(a, MEM_LOW_SIZE, 1))
            low = a;
    if (!low)
        reexec_or_fail("a 14 GiB low block below the modules");
    // Starts above the low block at a multiple of 4 GiB: low at 0x100000000 ends at 0x480000000,
    // so the first try is 0x500000000.
    for (uint64_t a = up(low + MEM_LOW_SIZE, 4ull << 30); !alias && a + MEM_ALIAS_SIZE <= wlo; a += 4ull << 30)
        if (plat_mem_reserve(a, MEM_ALIAS_SIZE, 1))
            alias = a;
    if (!alias)
        reexec_or_fail("a 64 GiB alias region below 2^39");

    // Set before the fault hook is installed, so that a fault handled early already finds the
    // blocks through mem_watched.
    mem_place.low = low;
    mem_place.alias = alias;
    mem_place.win_lo = wlo;
    mem_place.win_hi = whi;
    plat_mem_fault_hook(thaw_fault);
    uint64_t hp = plat_page_size();
    if (hp > MEM_PAGE)
        rt_log("mem: host pages of %llu KiB, guest pages of 4: each host page gets the most permissive protection "
               "of its guest pages (the data permission lines count those left more accessible than asked)",
               (unsigned long long)(hp >> 10));
    // One byte for each of the 16 Mi pages in 64 GiB, so 16 MiB in all.
    g_ls.alias_pages = (uint8_t*)plat_mem_alloc(MEM_ALIAS_SIZE >> 12);
    if (!g_ls.alias_pages)
        rt_fatal("memory: cannot allocate the alias page map");
    cfg_init();
    mem_marks_config();
    uint64_t pool = kPoolDefault;
    const char* pv = cfg_get("QELT_APP_POOL");
    // Base 0 accepts decimal as well as 0x-prefixed text. Text that is not a number gives 0, which
    // ends the run below.
    if (pv && *pv)
        pool = strtoull(pv, nullptr, 0);

    g_layout.aslr = {low, (1ull << 39) - low};
    g_layout.stack = {low + kLowStack, 256ull << 20};
    g_layout.heap = {low + kLowHeap, kHeapMax};
    g_layout.alias = {alias, MEM_ALIAS_SIZE};
    g_layout.kernel = {MEM_KERNEL_BASE, MEM_KERNEL_SIZE};
    g_layout.hostfn = {MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE};
    // The runtime's own blocks are taken from the very end of the heap region downward, away from
    // the guest's heap, which grows up from its base.
    g_ls.runtime_top = g_layout.heap.base + kHeapMax;
    // Zero is the mark of an unpublished layout, so it cannot serve as a pool size.
    if (!pool)
        rt_fatal("memory: QELT_APP_POOL is 0");
    // Stored last and with release order: a thread that loads the nonzero pool with acquire order
    // also sees the fields written above.
    __atomic_store_n(&g_layout.pool, pool, __ATOMIC_RELEASE);

    if (whi > wlo)
        plat_mem_name((void*)wlo, whi - wlo, "Qelt guest modules");
    plat_mem_name((void*)MEM_KERNEL_BASE, MEM_KERNEL_SIZE, "Qelt guest kernel");
    plat_mem_name((void*)MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE, "Qelt guest hostfn");
    // The whole low block gets a general name first; the stack and heap ranges inside it are then
    // named on their own.
    plat_mem_name((void*)low, MEM_LOW_SIZE, "Qelt guest other");
    plat_mem_name((void*)g_layout.stack.base, g_layout.stack.size, "Qelt guest stack");
    plat_mem_name((void*)g_layout.heap.base, g_layout.heap.size, "Qelt guest heap");
    plat_mem_name((void*)alias, MEM_ALIAS_SIZE, "Qelt guest alias");
    plat_mem_lazy_hook(lazy_fault);
    ctl_hooks.mem_in_layout = ctl_in_layout;
    ctl_hooks.mem_io_read = mem_io_read;
}

// Restarts the process so that the heap and the alias block land at the given bases. It returns 0
// when that cannot work, and otherwise does not return. The low block is recovered from the heap's
// offset: heap_base 0x130000000 gives low 0x100000000.
int mem_relayout_reexec(uint64_t heap_base, uint64_t alias_base)
{
    const char* v = plat_env("QELT_REEXEC");
    // The same limit as in reexec_or_fail, tested here first so that a used-up count gives the
    // caller a 0 instead of ending the run.
    if ((v && *v && atoi(v) > 19) || !alias_base || heap_base < kLowHeap)
        return 0;
    // The next process would ignore a placement it cannot use, and search again.
    uint64_t window = mem_place.win_lo ? mem_place.win_lo : MEM_KERNEL_BASE;
    if (!mem_at_usable(heap_base - kLowHeap, alias_base, window, lowest_mappable()))
        return 0;
    char buf[64];
    snprintf(buf, sizeof buf, "%llx,%llx", (unsigned long long)(heap_base - kLowHeap), (unsigned long long)alias_base);
    setenv("QELT_MEM_AT", buf, 1);
    reexec_or_fail("the capture's guest layout");
}

// ---- heap ----

uint32_t mem_set_heap_size(uint64_t size, uint64_t* addr)
{
    if ((size & (MEM_BLOCK - 1)) || size > kHeapMax || size + modules_bytes() > g_layout.pool)
        return MEM_BAD_STATE;
    plat_mutex_lock(&g_ls.lock);
    uint64_t h = g_layout.heap.base, old = g_ls.heap_size;
    if (size > old)
        mem_commit_named(h + old, size - old, "heap");
    else if (size < old)
        mem_decommit_named(h + size, old - size, "heap");
    g_ls.heap_size = size;
    plat_mutex_unlock(&g_ls.lock);
    if (size != old)
        rt_log("mem: heap %#llx bytes at %#llx", (unsigned long long)size, (unsigned long long)h);
    if (addr)
        *addr = h;
    return 0;
}

// ---- module data ----

uint32_t mem_set_permission(uint64_t addr, uint64_t n, uint32_t perm)
{
    int mi = -1;
    const RtLoaded* m = nullptr;
    uint32_t r = data_range(addr, n, &mi, &m);
    if (r == 0 && perm != 0 && perm != 1 && perm != 3)
        r = MEM_BAD_PERM;
    if (r)
        return r;
    plat_mutex_lock(&g_ls.lock);
    uint8_t* t = perm_table(mi, m);
    uint64_t i0 = (addr - m->base - m->data_off) >> 12, i1 = i0 + (n >> 12);
    // All pages are checked before any is changed, so a refusal leaves both the table and the real
    // protection untouched.
    for (uint64_t i = i0; i < i1; i++)
        if (t[i] & 0x10) {
            plat_mutex_unlock(&g_ls.lock);
            return MEM_BAD_STATE;
        }
    for (uint64_t i = i0; i < i1; i++)
        t[i] = (uint8_t)perm;
    mem_protect_named(addr, n, perm == 3 ? 2 : (int)perm, "module data");
    uint64_t loose = plat_mem_loose_pages(addr, n);
    plat_mutex_unlock(&g_ls.lock);
    char extra[128] = "";
    if (loose)
        snprintf(extra, sizeof extra, " (%llu host page%s of %llu KiB more accessible than asked)",
                 (unsigned long long)loose, loose == 1 ? "" : "s", (unsigned long long)(plat_page_size() >> 10));
    rt_log("%s data permission +%#llx size %#llx perm %u%s", m->name, (unsigned long long)(addr - m->base),
           (unsigned long long)n, perm, extra);
    return 0;
}

// Accepts one request only, setting bit 0x10, and records it in the table without touching the
// protection. Nothing here clears the bit again. Address and size errors come before a bad mask or
// attribute, and a range outside module data comes last.
uint32_t mem_set_attribute(uint64_t addr, uint64_t n, uint32_t mask, uint32_t attr)
{
    int mi = -1;
    const RtLoaded* m = nullptr;
    uint32_t r = data_range(addr, n, &mi, &m);
    if (r == MEM_BAD_ADDR || r == MEM_BAD_SIZE)
        return r;
    if (mask != 0x10 || attr != 0x10)
        return MEM_BAD_PERM;
    if (r)
        return r;
    plat_mutex_lock(&g_ls.lock);
    uint8_t* t = perm_table(mi, m);
    uint64_t i0 = (addr - m->base - m->data_off) >> 12, i1 = i0 + (n >> 12);
    for (uint64_t i = i0; i < i1; i++)
        t[i] |= 0x10;
    plat_mutex_unlock(&g_ls.lock);
    return 0;
}

// ---- moved stacks ----

namespace {

// src is checked for alignment alone; whether it is usable memory depends on state under the lock
// and is left to stack_src or mem_unmap.
uint32_t stack_args(uint64_t dst, uint64_t src, uint64_t n)
{
    if (!n || ((dst | src | n) & (MEM_PAGE - 1)))
        return MEM_BAD_ADDR;
    const RtRange& s = g_layout.stack;
    if (dst < s.base || dst + n < dst || dst + n > s.base + s.size)
        return MEM_OUT_OF_REGION;
    return 0;
}

// Looks for an exact match of all three values, so a moved stack cannot be given back in parts.
int find_map(uint64_t dst, uint64_t src, uint64_t n)
{
    for (int i = g_ls.nstack_maps - 1; i >= 0; i--)
        if (g_ls.stack_maps[i].dst == dst && g_ls.stack_maps[i].src == src && g_ls.stack_maps[i].size == n)
            return i;
    return -1;
}

// Source checks under the layout lock.
uint32_t stack_src(uint64_t src, uint64_t n)
{
    if (in_heap(src, n))
        return 0;
    if (in_alias(src, n) && alias_all_committed(src, n))
        return 0;
    return MEM_OUT_OF_REGION;
}

} // namespace

// Moves a stack by copying it: dst receives the bytes and src loses all access until mem_unmap
// copies them back. Every check precedes the first change, so an error leaves memory as it was.
uint32_t mem_map(uint64_t dst, uint64_t src, uint64_t n)
{
    uint32_t r = stack_args(dst, src, n);
    if (r)
        return r;
    plat_mutex_lock(&g_ls.lock);
    if (g_ls.main_stack.size && overlaps(dst, n, g_ls.main_stack.base, g_ls.main_stack.size))
        r = MEM_BAD_STATE;
    if (!r)
        r = stack_src(src, n);
    if (!r && g_ls.nstack_maps >= kMaxStackMaps)
        r = MEM_BAD_STATE;
    // Neither side may overlap an existing entry's same side. query_locked depends on this, as it
    // answers from the first entry that holds the address.
    for (int i = 0; !r && i < g_ls.nstack_maps; i++) {
        const StackMap& s = g_ls.stack_maps[i];
        if (overlaps(s.dst, s.size, dst, n) || overlaps(s.src, s.size, src, n))
            r = MEM_OUT_OF_REGION;
    }
    if (!r) {
        mem_commit_named(dst, n, "moved stack");
        mem_io_read(src, n);
        memcpy((void*)dst, (const void*)src, n);
        mem_mark(dst, n);
        // Must follow the copy, which still has to read the source.
        mem_protect_named(src, n, 0, "moved stack source");
        g_ls.stack_maps[g_ls.nstack_maps++] = {dst, src, n};
    }
    plat_mutex_unlock(&g_ls.lock);
    return r;
}

// Undoes mem_map: opens the source, copies the current stack contents back, then gives up dst. The
// three values must be those passed to mem_map.
uint32_t mem_unmap(uint64_t dst, uint64_t src, uint64_t n)
{
    uint32_t r = stack_args(dst, src, n);
    if (r)
        return r;
    plat_mutex_lock(&g_ls.lock);
    // The source must still be guest memory: a heap shrunk under it is not
    // written back into.
    int i = in_heap(src, n) || in_alias(src, n) ? find_map(dst, src, n) : -2;
    if (i < 0) {
        r = i == -2 ? MEM_OUT_OF_REGION : MEM_BAD_STATE;
    } else {
        // The source has had no access since mem_map, so it needs write access before the copy,
        // and dst may only be decommitted once the copy is done.
        mem_protect_named(src, n, 2, "moved stack source");
        memcpy((void*)src, (const void*)dst, n);
        mem_mark(src, n);
        mem_decommit_named(dst, n, "moved stack");
        // The last entry fills the hole, so removal is cheap but the table keeps no order.
        g_ls.stack_maps[i] = g_ls.stack_maps[--g_ls.nstack_maps];
    }
    plat_mutex_unlock(&g_ls.lock);
    return r;
}

// Reserves the one main stack of the guest. Repeating the call with the same range succeeds, while
// another range is refused, as is one that overlaps a moved stack.
uint32_t mem_commit_main_stack(uint64_t addr, uint64_t n)
{
    if (!n || ((addr | n) & (MEM_PAGE - 1)))
        return MEM_BAD_ADDR;
    const RtRange& s = g_layout.stack;
    if (!g_layout.pool || addr < s.base || addr + n < addr || addr + n > s.base + s.size)
        return MEM_OUT_OF_REGION;
    uint32_t r = 0;
    plat_mutex_lock(&g_ls.lock);
    const RtRange& m = g_ls.main_stack;
    if (m.size && (m.base != addr || m.size != n))
        r = MEM_BAD_STATE;
    for (int i = 0; !r && i < g_ls.nstack_maps; i++)
        if (overlaps(g_ls.stack_maps[i].dst, g_ls.stack_maps[i].size, addr, n))
            r = MEM_BAD_STATE;
    if (!r) {
        mem_commit_named(addr, n, "main stack");
        plat_mem_name((void*)addr, n, "Qelt guest main stack");
        g_ls.main_stack = {addr, n};
    }
    plat_mutex_unlock(&g_ls.lock);
    return r;
}

// ---- physical memory ----

namespace {

// Shared body of map and unmap. Both are idempotent per page: pages already in the wanted state
// are skipped and cost nothing.
uint32_t alias_map(uint64_t addr, uint64_t n, int map)
{
    uint32_t r = 0;
    if (!n || ((addr | n) & (MEM_PAGE - 1)))
        r = MEM_BAD_ADDR;
    else if (!g_layout.pool || !in_alias(addr, n))
        r = MEM_OUT_OF_REGION;
    plat_mutex_lock(&g_ls.lock);
    if (!r && map) {
        // Only pages not yet committed count against the pool. Mapping 0x4000 bytes of which
        // 0x2000 are already there needs 0x2000 more.
        uint64_t i0 = (addr - mem_place.alias) >> 12, fresh = 0;
        for (uint64_t i = i0; i < i0 + (n >> 12); i++)
            fresh += g_ls.alias_pages[i] ? 0 : MEM_PAGE;
        if (g_layout.pool < fresh + g_ls.alias_bytes + g_ls.heap_size + modules_bytes())
            r = MEM_LIMIT;
        else
            commit_runs(addr, n, 1);
    } else if (!r) {
        // A range that is the source of a moved stack has to stay committed, since mem_unmap will
        // write the stack back into it.
        if (src_overlaps_stack(addr, n))
            r = MEM_OUT_OF_REGION;
        else
            commit_runs(addr, n, 0);
    }
    // Copied while the lock is held, so the failure message shows two values from the same moment.
    uint64_t ab = g_ls.alias_bytes, hs = g_ls.heap_size;
    plat_mutex_unlock(&g_ls.lock);
    if (r)
        rt_log("%sMapPhysicalMemory %#llx+%#llx failed %#x (alias %#llx used, heap %#llx)", map ? "" : "Un",
               (unsigned long long)addr, (unsigned long long)n, r, (unsigned long long)ab, (unsigned long long)hs);
    return r;
}

} // namespace

uint32_t mem_map_physical(uint64_t addr, uint64_t n) { return alias_map(addr, n, 1); }
uint32_t mem_unmap_physical(uint64_t addr, uint64_t n) { return alias_map(addr, n, 0); }

// ---- queries ----

namespace {

// Finds the page's byte, then widens the answer in both directions while neighbouring pages have
// the same byte. Code pages read as 5, the rest before the data part as 1, and data pages come
// from the permission table. Needs the layout lock, at least shared.
void query_module(uint64_t addr, const RtLoaded* m, int mi, RtMemoryInfo* o)
{
    uint64_t end = m->base + up(m->size, MEM_PAGE), data = m->base + m->data_off;
    uint64_t text = m->base + up(m->text_end, MEM_PAGE);
    const uint8_t* t = g_ls.module_perm[mi].pages && g_ls.module_perm[mi].base == m->base ? g_ls.module_perm[mi].pages
                                                                                          : nullptr;
    auto byte = [&](uint64_t p) -> uint8_t {
        if (p < text) return 5;
        if (p < data) return 1;
        return t ? t[(p - data) >> 12] : 3;
    };
    uint64_t page = addr & ~(MEM_PAGE - 1);
    uint8_t b = byte(page);
    uint64_t lo = page, hi = page + MEM_PAGE;
    // The widening stops at the start of the data part, because the two sides report different
    // states (3 and 4) even where their permission bytes are equal.
    uint64_t floor = page < data ? m->base : data, ceil = page < data ? data : end;
    while (lo > floor && byte(lo - MEM_PAGE) == b)
        lo -= MEM_PAGE;
    while (hi < ceil && byte(hi) == b)
        hi += MEM_PAGE;
    *o = RtMemoryInfo{lo, hi - lo, page < data ? 3u : 4u, (b & 0x10) ? 0x10u : 0u, b & 7u, 0, 0, 0};
}

// Narrows [0, MEM_TOP) to the space between the nearest known block below addr and the nearest one
// above it. The caller has already ruled out that addr is inside a block.
void query_gap(uint64_t addr, RtMemoryInfo* o)
{
    uint64_t lo = 0, hi = MEM_TOP;
    auto block = [&](uint64_t b, uint64_t n) {
        if (!n) return;
        if (b + n <= addr && b + n > lo) lo = b + n;
        if (b > addr && b < hi) hi = b;
    };
    block(mem_place.low, MEM_LOW_SIZE);
    block(mem_place.alias, MEM_ALIAS_SIZE);
    block(MEM_KERNEL_BASE, MEM_KERNEL_SIZE);
    block(MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE);
    for (int i = 0, n = nloaded(); i < n; i++)
        block(loaded(i)->base, up(loaded(i)->size, MEM_PAGE));
    *o = RtMemoryInfo{lo, hi - lo, 3, 0, 5, 0, 0, 0};
}

// Picks the region that holds addr, builds its answer, then refines it with the stacks. Callers
// hold the layout lock, shared or exclusive, as the page map, the tables and the stack entries are
// all read here.
void query_locked(uint64_t addr, RtMemoryInfo* o)
{
    const RtGuestLayout& L = g_layout;
    uint64_t low = mem_place.low;
    const RtLoaded* m = nullptr;
    int mi;
    *o = RtMemoryInfo{addr & ~(MEM_PAGE - 1), MEM_PAGE, 0, 0, 0, 0, 0, 0};
    // 0 - MEM_TOP wraps to the distance from 2^39 up to 2^64, so base + size is 0 for this answer
    // and must not be used as an end address.
    if (addr >= MEM_TOP) {
        *o = RtMemoryInfo{MEM_TOP, 0 - MEM_TOP, 16, 0, 0, 0, 0, 0};
    } else if (addr < low) {
        *o = RtMemoryInfo{0, low, 0, 0, 0, 0, 0, 0};
    } else if (addr < low + MEM_LOW_SIZE) {
        uint64_t h = L.heap.base, he = h + g_ls.heap_size;
        if (addr < h)
            *o = RtMemoryInfo{low, h - low, 0, 0, 0, 0, 0, 0};
        else if (addr < he)
            *o = RtMemoryInfo{h, g_ls.heap_size, 5, 0, 3, 0, 0, 0};
        else
            *o = RtMemoryInfo{he, low + MEM_LOW_SIZE - he, 0, 0, 0, 0, 0, 0};
    } else if (in_alias(addr, 1)) {
        uint64_t n = MEM_ALIAS_SIZE >> 12, i = (addr - mem_place.alias) >> 12, lo = i, hi = i + 1;
        uint8_t b = g_ls.alias_pages[i];
        while (lo > 0 && g_ls.alias_pages[lo - 1] == b)
            lo--;
        while (hi < n && g_ls.alias_pages[hi] == b)
            hi++;
        *o = RtMemoryInfo{mem_place.alias + (lo << 12), (hi - lo) << 12, b ? 5u : 0u, 0, b ? 3u : 0u, 0, 0, 0};
    } else if ((mi = module_of(addr, &m)) >= 0) {
        query_module(addr, m, mi, o);
    } else if (addr >= MEM_KERNEL_BASE && addr < MEM_KERNEL_BASE + MEM_KERNEL_SIZE) {
        *o = RtMemoryInfo{MEM_KERNEL_BASE, MEM_KERNEL_SIZE, 12, 0, 3, 0, 0, 0};
    } else if (addr >= MEM_HOSTFN_BASE && addr < MEM_HOSTFN_BASE + MEM_HOSTFN_SIZE) {
        *o = RtMemoryInfo{MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE, 16, 0, 0, 0, 0, 0};
    } else {
        query_gap(addr, o);
    }
    // The blocks of the stack region (the main stack, moved stacks) and the
    // sources of moved stacks are cut out of the answer that holds them.
    auto cut = [&](uint64_t cb, uint64_t cn) {
        if (!overlaps(cb, cn, o->base, o->size))
            return;
        uint64_t lo = o->base, hi = o->base + o->size;
        if (cb + cn <= addr)
            lo = cb + cn > lo ? cb + cn : lo;
        else if (cb > addr)
            hi = cb < hi ? cb : hi;
        o->base = lo, o->size = hi - lo;
    };
    const RtRange& ms = g_ls.main_stack;
    if (in_main_stack(addr, 1)) {
        *o = RtMemoryInfo{ms.base, ms.size, 11, 0, 3, 0, 0, 0};
        return;
    }
    if (ms.size && o->state == 0)
        cut(ms.base, ms.size);
    for (int i = 0; i < g_ls.nstack_maps; i++) {
        const StackMap& s = g_ls.stack_maps[i];
        if (addr >= s.dst && addr < s.dst + s.size) {
            *o = RtMemoryInfo{s.dst, s.size, 11, 0, 3, 0, 0, 0};
            return;
        }
        // The source of a moved stack is reported with permission 0, which matches its real
        // protection and makes mem_guest_access refuse it.
        if (addr >= s.src && addr < s.src + s.size) {
            *o = RtMemoryInfo{s.src, s.size, 5, 4, 0, 0, 0, 0};
            return;
        }
        // Destinations lie in the stack region, which the answers so far call state 0, and sources
        // lie in committed heap or alias memory, state 5. Each kind is therefore cut from its own
        // state.
        if (o->state == 0)
            cut(s.dst, s.size);
        else if (o->state == 5)
            cut(s.src, s.size);
    }
}

} // namespace

uint32_t mem_query(uint64_t addr, RtMemoryInfo* out)
{
    if (!out)
        return 0;
    plat_mutex_lock_shared(&g_ls.lock);
    query_locked(addr, out);
    plat_mutex_unlock_shared(&g_ls.lock);
    return 0;
}

// Returns 1 and the value for a known id. An unknown id gives 0 and leaves *out as it was.
int mem_info(uint32_t id, uint64_t* out)
{
    const RtGuestLayout& L = g_layout;
    uint64_t v;
    switch (id) {
    case 2: v = L.alias.base; break;
    case 3: v = L.alias.size; break;
    case 4: v = L.heap.base; break;
    case 5: v = L.heap.size; break;
    case 6: case 21: v = L.pool; break;
    case 7: case 22:
        // The lock keeps heap_size and alias_bytes from changing between the two reads.
        plat_mutex_lock_shared(&g_ls.lock);
        v = modules_bytes() + g_ls.heap_size + g_ls.alias_bytes;
        plat_mutex_unlock_shared(&g_ls.lock);
        break;
    case 12: v = L.aslr.base; break;
    case 13: v = L.aslr.size; break;
    case 14: v = L.stack.base; break;
    case 15: v = L.stack.size; break;
    case 16: v = 0x2000000; break;
    case 17: v = 0x1018000; break;
    case 28: case 30: case 31: case 32: v = 0; break;
    case 29: v = L.alias.base + L.alias.size; break;
    case 33: v = 4096; break;
    default: return 0;
    }
    if (out)
        *out = v;
    return 1;
}

namespace {

// Tells whether the runtime can read the range without meeting an inaccessible or trapped page.
// alias_ok widens the test from the heap to committed physical memory and the main stack. An n of
// 0 is checked as one byte. The answer holds for the moment of the call, as the lock is released
// before returning.
int readable(uint64_t addr, uint64_t n, int alias_ok)
{
    if (n == 0)
        n = 1;
    if (!g_layout.pool || addr + n < addr)
        return 0;
    plat_mutex_lock_shared(&g_ls.lock);
    int ok = in_heap(addr, n) ||
             (alias_ok && ((in_alias(addr, n) && alias_all_committed(addr, n)) || in_main_stack(addr, n)));
    // Sources of moved stacks still count as heap or alias memory but have no access, so one
    // overlapping byte is enough to refuse.
    if (ok && src_overlaps_stack(addr, n))
        ok = 0;
    plat_mutex_unlock_shared(&g_ls.lock);
    if (ok && mem_trapped_tab)
        for (uint64_t p = addr & ~(MEM_PAGE - 1); p < addr + n && ok; p += MEM_PAGE)
            ok = trap_byte(p) == 0;
    return ok;
}

} // namespace

int mem_guest_readable(uint64_t addr, uint64_t n) { return readable(addr, n, 1); }
int mem_guest_heap_readable(uint64_t addr, uint64_t n) { return readable(addr, n, 0); }

// Walks the range one query answer at a time, so an access may cross from one region into the next
// if each allows it. A write needs permission bits 1 and 2, a read just bit 1.
int mem_guest_access(uint64_t addr, uint64_t n, int write)
{
    uint64_t end = addr + (n ? n : 1);
    if (!g_layout.pool || end < addr || end > MEM_TOP)
        return 0;
    plat_mutex_lock(&klock);
    // klock is released before the layout lock is taken, so the two are not nested here.
    // kcommitted only grows, so an old value can refuse fresh memory but cannot accept uncommitted
    // memory.
    uint64_t kend = kcommitted;  // the kernel region is committed up to here
    plat_mutex_unlock(&klock);
    plat_mutex_lock_shared(&g_ls.lock);
    int ok = 1;
    for (uint64_t p = addr; ok && p < end;) {
        RtMemoryInfo o;
        query_locked(p, &o);
        const RtLoaded* m;
        uint64_t stop = o.base + o.size;
        // State 3 is module code or read-only data, and also what a gap
        // between the known blocks is reported as: only the first is memory.
        bool guest = (o.state == 3 && module_of(p, &m) >= 0) || o.state == 4 || o.state == 5 || o.state == 11 ||
                     (o.state == 12 && (stop < end ? stop : end) <= kend);
        // stop > p guarantees progress; an answer that does not reach past p ends the walk with a
        // refusal.
        ok = guest && (o.perm & 1) && (!write || (o.perm & 2)) && stop > p;
        p = stop;
    }
    plat_mutex_unlock_shared(&g_ls.lock);
    return ok;
}

// ---- the kernel region ----

void* mem_kernel_alloc(size_t size, size_t align)
{
    if (!g_layout.pool)
        rt_fatal("mem_kernel_alloc before mem_init");
    if (align > 0x10000 || (align & (align - 1)))
        rt_fatal("mem_kernel_alloc: alignment %#llx", (unsigned long long)align);
    // The larger of size and alignment picks the class. Blocks are carved at multiples of their
    // class size, up to 64 KiB, so any alignment accepted above comes for free: size 40 with
    // alignment 256 takes a 256-byte block.
    uint64_t want = size > align ? size : align;
    int k = 6;
    while (k <= 34 && (1ull << k) < want)
        k++;
    if (k > 34)
        rt_fatal("mem_kernel_alloc: %#llx bytes", (unsigned long long)size);
    plat_mutex_lock(&klock);
    void* p = kfree_list[k - 6];
    if (p) {
        kfree_list[k - 6] = ((KFree*)p)->next;
    } else {
        uint64_t cls = 1ull << k, a = up(kbump, cls < 0x10000 ? cls : 0x10000);
        if (a + cls > MEM_KERNEL_BASE + MEM_KERNEL_SIZE)
            rt_fatal("kernel region exhausted (%#llx bytes)", (unsigned long long)size);
        // Commits in steps of 64 KiB, so many small blocks share one platform call.
        uint64_t c = up(a + cls, 0x10000);
        if (c > kcommitted) {
            mem_commit_named(kcommitted, c - kcommitted, "kernel region");
            kcommitted = c;
        }
        kbump = a + cls;
        p = (void*)a;
    }
    plat_mutex_unlock(&klock);
    // A reused block still holds the free-list link and old contents, so clearing is needed there.
    // The block is already off the list, so this can happen outside the lock.
    memset(p, 0, size ? size : 1);
    return p;
}

// Blocks carry no header, so the class is worked out from size. A size larger than the one
// allocated would put the block on a list whose users expect more room than it has. Null is
// ignored, and an address outside the region ends the run.
void mem_kernel_free(void* p, size_t size)
{
    if (!p)
        return;
    uint64_t a = (uint64_t)p;
    if (a < MEM_KERNEL_BASE || a >= MEM_KERNEL_BASE + MEM_KERNEL_SIZE)
        rt_fatal("mem_kernel_free(%p): not in the kernel region", p);
    int k = 6;
    while (k < 34 && (1ull << k) < size)
        k++;
    plat_mutex_lock(&klock);
    ((KFree*)p)->next = kfree_list[k - 6];
    kfree_list[k - 6] = (KFree*)p;
    plat_mutex_unlock(&klock);
}

// ---- the runtime's own memory ----

uint64_t mem_runtime_alloc(uint64_t size, const char* what)
{
    size = up(size, MEM_BLOCK);
    plat_mutex_lock(&g_ls.lock);
    uint64_t top = g_ls.runtime_top, floor = g_layout.heap.base + g_layout.pool;
    // The rounding above turns a size close to 2^64 into 0, which is refused here along with a
    // real 0. Testing size > top first keeps top - size from wrapping.
    if (!g_layout.pool || size == 0 || size > top || top - size < floor) {
        plat_mutex_unlock(&g_ls.lock);
        rt_log("mem: no room above the game's heap for %s (%#llx bytes)", what, (unsigned long long)size);
        return 0;
    }
    uint64_t a = top - size;
    mem_commit_named(a, size, what);
    char name[80];
    snprintf(name, sizeof name, "Qelt rt %s", what);
    plat_mem_name((void*)a, size, name);
    g_ls.runtime_top = a;
    plat_mutex_unlock(&g_ls.lock);
    rt_log("mem: %s: %#llx bytes of the runtime's own at %#llx, above the game's heap", what,
           (unsigned long long)size, (unsigned long long)a);
    return a;
}

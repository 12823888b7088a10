// "--probe-gfx-abi": every host record of the NVN layer fits the storage the
// game reserves for its NVN type, and the guest memory services that GPU
// coherency rests on behave: the per-page write watch, freezing a 2 MiB block
// until the first CPU write, an explicit thaw that holds a block, the same on
// an alias block with reserved holes, and an unwatched kernel region.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "platform/platform.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

namespace {

// Compares a table of host record sizes with the storage reserved for them, then drives the guest
// heap and one alias mapping through write, freeze and thaw steps and checks what the memory
// services report. Each result goes through check into the two counters here, which the entry
// point resets first and turns into the exit code last. The memory steps form one sequence: each
// starts from the watch and freeze state that the one before left, so they cannot be reordered
// freely.
int checks, failures;

void check(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void check(bool ok, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    probe_check(&checks, &failures, ok, fmt, ap);
    va_end(ap);
}

struct Fit {
    const char* host;
    const char* nvn;
    size_t size;
    size_t reserved;
};

#define FIT(type, name, nvn, reserved) {name, nvn, sizeof(type), reserved}
// One row per NVN type, not per host type: dpool_t stands twice because texture pools and sampler
// pools use the same host record.
const Fit fits[] = {
    FIT(dev_builder_t, "dev_builder_t", "NVNdeviceBuilder", 64),
    FIT(dev_t_, "dev_t_", "NVNdevice", 12288),
    FIT(queue_builder_t, "queue_builder_t", "NVNqueueBuilder", 64),
    FIT(queue_t, "queue_t", "NVNqueue", 8192),
    FIT(pool_builder_t, "pool_builder_t", "NVNmemoryPoolBuilder", 64),
    FIT(pool_t, "pool_t", "NVNmemoryPool", 256),
    FIT(dpool_t, "dpool_t", "NVNtexturePool", 32),
    FIT(dpool_t, "dpool_t", "NVNsamplerPool", 32),
    FIT(tex_builder_t, "tex_builder_t", "NVNtextureBuilder", 128),
    FIT(tex_t, "tex_t", "NVNtexture", 128),
    FIT(view_t, "view_t", "NVNtextureView", 16),
    FIT(samp_builder_t, "samp_builder_t", "NVNsamplerBuilder", 96),
    FIT(samp_t, "samp_t", "NVNsampler", 48),
    FIT(prog_t, "prog_t", "NVNprogram", 192),
    FIT(sync_t, "sync_t", "NVNsync", 64),
    FIT(event_builder_t, "ev_builder_t", "NVNeventBuilder", 32),
    FIT(ev_t, "ev_t", "NVNevent", 64),
    FIT(win_builder_t, "win_builder_t", "NVNwindowBuilder", 64),
    FIT(win_t, "win_t", "NVNwindow", 384),
    FIT(cmd_t, "cmd_t", "NVNcommandBuffer", 160),
    FIT(color_st, "color_st", "NVNcolorState", 4),
    FIT(chmask_st, "chmask_st", "NVNchannelMaskState", 4),
    FIT(blend_st, "blend_st", "NVNblendState", 8),
    FIT(ms_st, "ms_st", "NVNmultisampleState", 24),
    FIT(poly_st, "poly_st", "NVNpolygonState", 4),
    FIT(ds_st, "ds_st", "NVNdepthStencilState", 8),
    FIT(va_st, "va_st", "NVNvertexAttribState", 4),
    FIT(vs_st, "vs_st", "NVNvertexStreamState", 8),
};
#undef FIT
constexpr int k_nfits = sizeof fits / sizeof fits[0];
// A row added or removed stops the build until this count is changed with it.
static_assert(k_nfits == 28);

// Layout facts fixed when the program is built; each counts as one passed check.
static_assert(offsetof(cmd_t, inline_cur) == 0x20);
static_assert(offsetof(cmd_t, inline_end) == 0x28);
static_assert(sizeof(view_t) == 16);
static_assert(sizeof(tex_t) == 128);
static_assert(sizeof(NVNcopyRegion) == 24);
static_assert(offsetof(sync_t, fenced) == 4 && offsetof(sync_t, fence) == 8);
// Must equal the number of static_asserts on layout above, where the sync_t line with its two
// offsets counts as one. With 28 rows and 6 facts, check_fits makes 34 checks.
constexpr int k_build_facts = 6;

// Returns the fitting row with the fewest spare bytes, or null when no row fits. The comparison is
// strict, so the first of equal rows stays: tex_t fills its 128 bytes with 0 spare, and view_t,
// also 0 spare further down, does not replace it.
const Fit* check_fits(void)
{
    const Fit* tight = nullptr;
    for (const Fit& f : fits) {
        check(f.reserved >= f.size, "%s is %zu bytes, %s reserves %zu", f.host, f.size, f.nvn, f.reserved);
        // The fit is tested before the subtraction because the sizes are unsigned: a record larger
        // than its storage would wrap to a huge spare count.
        if (f.reserved >= f.size && (!tight || f.reserved - f.size < tight->reserved - tight->size))
            tight = &f;
    }
    for (int i = 0; i < k_build_facts; i++)
        check(true, "build-time layout fact %d", i);
    return tight;
}

// Guest addresses are used as host addresses directly. The volatile access keeps the compiler from
// dropping or merging the stores that the write watch has to notice.
void poke(uint64_t a, uint8_t v) { *(volatile uint8_t*)(uintptr_t)a = v; }
uint8_t peek(uint64_t a) { return *(volatile uint8_t*)(uintptr_t)a; }

void check_write_watch(void)
{
    uint64_t pages[8] = {};
    const RtGuestLayout* layout = mem_layout();
    uint64_t heap = 0;
    check(mem_set_heap_size(0x200000, &heap) == 0 && heap == layout->heap.base, "SetHeapSize 2 MiB");
    if (!heap) {
        check(false, "no heap: the write-watch checks cannot run");
        return;
    }
    // The result is dropped on purpose: reporting a page also clears its mark, so this takes away
    // earlier marks before the single write below is counted.
    mem_written_pages(heap, 0x200000, pages, 8);

    poke(heap + 0x5000, 1);
    uint64_t n = mem_written_pages(heap, 0x200000, pages, 8);
    check(n == 1 && pages[0] == heap + 0x5000, "heap write: %llu pages reported (want 1 at %#llx)",
          (unsigned long long)n, (unsigned long long)(heap + 0x5000));
    printf("write-watch: heap page written once: %llu reported at +%#llx\n", (unsigned long long)n,
           (unsigned long long)(n && n != UINT64_MAX ? pages[0] - heap : 0));

    n = mem_written_pages(heap, 0x200000, pages, 8);
    check(n == 0, "second call reported %llu pages (want 0)", (unsigned long long)n);
    printf("write-watch: second call: %llu reported\n", (unsigned long long)n);

    poke(heap + 0x7000, 2);
    poke(heap + 0x9000, 3);
    poke(heap + 0xa000, 4);
    // Room for two of the three pages: the third must keep its mark and come back from the next
    // call, which writes behind the first two entries and so has 6 of the 8 slots left.
    uint64_t a = mem_written_pages(heap, 0x200000, pages, 2);
    uint64_t b = mem_written_pages(heap, 0x200000, pages + 2, 6);
    printf("write-watch: three pages written, max 2: %llu then %llu\n", (unsigned long long)a, (unsigned long long)b);
    check(a == 2 && b == 1, "max 2 reported %llu, then %llu (want 2, 1)", (unsigned long long)a,
          (unsigned long long)b);
    mem_written_pages(heap, 0x200000, pages, 8);

    check(mem_freeze(heap) == 1 && mem_frozen(heap), "freeze of an idle committed 2 MiB region");
    uint64_t end = 0;
    // As the checks here use it, plat_mem_state gives 1 for read-only, 2 for read-write and -1 for
    // pages that are not committed.
    check(plat_mem_state(heap, heap + 1, &end) == 1, "frozen region is not read-only");
    // The page is read-only at this moment, so the store faults; the runtime has to thaw the block
    // and let the same store complete, which reading back the 7 proves.
    poke(heap + 0x3000, 7);
    check(!mem_frozen(heap) && peek(heap + 0x3000) == 7, "a write into a frozen region did not thaw it");
    n = mem_written_pages(heap, 0x200000, pages, 8);
    // The write that caused the thaw must still be reported, or a GPU copy of that page would go
    // stale.
    check(n == 1 && pages[0] == heap + 0x3000, "write after a thaw: %llu pages reported (want 1)",
          (unsigned long long)n);
    check(mem_freeze(heap) == 1, "refreeze after a write thaw");
    // Thawing one 4 KiB page thaws the whole 2 MiB block around it. The block is then held, so the
    // next mem_freeze must refuse with 0.
    mem_thaw(heap + 0x6000, 0x1000);
    check(!mem_frozen(heap) && mem_freeze(heap) == 0, "mem_thaw did not thaw and hold the region");
    poke(heap + 0x6000, 8);
    printf("write-watch: frozen region thawed by a write (reported once) and by mem_thaw (held)\n");

    const uint64_t alias = layout->alias.base;
    // Maps four pages, +0x10000 to +0x13fff; the rest of the alias block stays reserved, which
    // gives the block its holes.
    const uint64_t m = alias + 0x10000;
    bool mapped = mem_map_physical(m, 0x4000) == 0;
    check(mapped, "MapPhysicalMemory");
    if (mapped) {
        mem_written_pages(m, 0x4000, pages, 8);
        poke(alias + 0x11000, 1);
        n = mem_written_pages(m, 0x4000, pages, 8);
        check(n == 1 && pages[0] == alias + 0x11000, "alias write: %llu pages reported (want 1)",
              (unsigned long long)n);
        check(mem_written_pages(m, 0x4000, pages, 8) == 0, "alias: second call reported pages");
        // Clears the low 21 bits to reach the start of the 2 MiB block that contains m, since
        // freezing works on whole blocks.
        const uint64_t r = m & ~0x1fffffull;
        check(mem_freeze(r) == 1 && mem_frozen(r), "freeze of a 2 MiB region with reserved holes");
        check(plat_mem_state(m, alias + 0x10001, &end) == 1, "its committed pages are not read-only");
        poke(alias + 0x12000, 9);
        check(!mem_frozen(r) && peek(alias + 0x12000) == 9, "a write did not thaw the region with holes");
        end = 0;
        int st = plat_mem_state(m, alias + 0x20000, &end);
        // The query runs up to +0x20000 but the read-write run must stop at 0x10000 + 0x4000 =
        // 0x14000, where the mapping ends.
        check(st == 2 && end == alias + 0x14000, "the thawed pages are not read-write");
        // A thaw that made the whole block writable would also commit the reserved part; the first
        // byte after the mapping shows that it did not.
        check(plat_mem_state(alias + 0x14000, alias + 0x14001, &end) == -1, "a hole got committed");
        printf("write-watch: region with reserved holes frozen and thawed by a write\n");
        check(mem_unmap_physical(m, 0x4000) == 0, "UnmapPhysicalMemory");
    }
    check(mem_written_pages(0x7010000000ull, 0x1000, pages, 8) == UINT64_MAX, "kernel region is not write-watched");
    check(mem_set_heap_size(0, &heap) == 0, "SetHeapSize 0");
    printf("write-watch: alias page written once: reported once, then not\n");
}

}  // namespace

int probe_gfx_abi(void)
{
    // The counters outlive a call, so a second run in the same process has to start them from
    // zero.
    checks = failures = 0;
    const Fit* tight = check_fits();
    check_write_watch();
    printf("gfx-abi: %d layouts fit (tightest %s, %zu bytes spare), cmd_t inline fields at +0x20/+0x28, "
           "NVNtextureView %zu bytes\n",
           k_nfits, tight ? tight->host : "none", tight ? tight->reserved - tight->size : (size_t)0, sizeof(view_t));
    if (failures) {
        printf("probe-gfx-abi: FAILED (%d of %d checks)\n", failures, checks);
        return 1;
    }
    printf("probe-gfx-abi: passed\n");
    return 0;
}

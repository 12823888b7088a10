// "--probe-share": guest pages swapped for pages of a shared (dma-buf) object
// keep every byte on both views, are marked only for the CPU's own writes, and
// survive traps, a spill and 200 swaps under four writing threads.
#include <stdio.h>
#include <string.h>

#include "core/memory/mem.h"
#include "platform/platform.h"
#include "probes/probes.h"

namespace {

// 8 MiB, which is 2048 pages of 4096 bytes, so list has room for every page of the block.
constexpr uint64_t kBlock = 8ull << 20;
int fails;
uint8_t src[8192];
uint64_t list[2048];

// 11 * i repeats every 256 bytes, so the page term is what makes neighbouring pages differ and
// lets a swapped page order show. For i = 0x7003 the low byte is 11 * 3 + 37 * 7 + 5 = 297, which
// is 0x29.
uint8_t want(uint64_t i) { return (uint8_t)((11 * i + 37 * (i >> 12) + 5) & 0xff); }

// One writing thread's arguments and result. id picks the thread's own 32-bit word in each page,
// so the four threads never write the same word. laps is plain memory and is read only after the
// join.
struct Writer {
    uint64_t a;
    int id;
    volatile int32_t* stop;
    uint32_t laps;
};

void writer(void* p)
{
    Writer* w = (Writer*)p;
    // stop is looked at between laps only, so a lap once counted is finished and each of the
    // thread's words ends equal to laps.
    while (!*w->stop) {
        w->laps++;
        for (uint64_t pg = 0; pg < kBlock; pg += 4096) {
            volatile uint32_t* v = (volatile uint32_t*)(w->a + pg) + w->id;
            *v = *v + 1;
        }
    }
}

// Counts the bytes that differ from the pattern. The volatile read makes each byte a real access
// through the given view.
uint64_t bad(const uint8_t* v)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < kBlock; i++)
        n += ((volatile const uint8_t*)v)[i] != want(i);
    return n;
}

// The checks below count on a call also clearing what it reports: after one write the first call
// gives 1 and the next gives 0.
uint64_t marks(uint64_t a) { return mem_written_pages(a, kBlock, list, 2048); }

void expect(bool ok, const char* text)
{
    printf("%s share: %s\n", ok ? "ok  " : "FAIL", text);
    fails += !ok;
}

} // namespace

int probe_share(void)
{
    static PlatShared s1, s2;
    const char* why = "";
    if (!plat_shared_open(kBlock, &s1, &why)) {
        printf("probe-share: not available here (%s)\n", why ? why : "");
        return 1;
    }
    uint64_t A = mem_runtime_alloc(kBlock, "share probe");
    if (!A) {
        printf("probe-share: no guest memory\n");
        return 1;
    }
    for (uint64_t i = 0; i < kBlock; i++)
        ((uint8_t*)A)[i] = want(i);
    // A read in flight over 100 bytes of page 5 must hold back the swap of the whole range, not
    // just of that page.
    mem_io_begin(A + 0x5000, 100);
    expect(mem_share(A, A + kBlock, &s1, 0) == 0 && !plat_mem_shared_at(A), "refused under a file read in flight");
    mem_io_end(A + 0x5000, 100);
    expect(mem_share(A, A + kBlock, &s1, 0) == 1, "the pages swapped");
    expect(bad((const uint8_t*)A) == 0 && bad(s1.map) == 0, "every byte kept, on both sides");
    uint64_t m = marks(A);
    expect(m == 0, "no page marked as written by the swap or the reads");
    if (m)
        printf("     %llu pages\n", (unsigned long long)m);
    ((volatile uint8_t*)A)[0x7003] = (uint8_t)~want(0x7003);
    m = marks(A);
    // 0xD6 is the complement of want(0x7003) = 0x29, so the byte is sure to change.
    expect(m == 1 && s1.map[0x7003] == 0xD6, "a write marks its page and reaches the other side");
    ((volatile uint8_t*)s1.map)[0x7003] = 0x29;
    // Writing 0x29 from the other side also restores the pattern for the whole-block checks
    // further down.
    expect(((volatile uint8_t*)A)[0x7003] == 0x29 && marks(A) == 0,
           "a write on the other side is seen here, unmarked (the GPU's)");
    uint64_t got = 0, put = 0x0807060504030201ull;
    int ok = plat_mem_protect(A, 4096, 0);
    ok = ok && plat_mem_poke(A + 16, &put, 8) && plat_mem_peek(&got, A + 16, 8);
    // Access comes back before the comparison, which reads the page directly through its guest
    // address.
    plat_mem_protect(A, 4096, 2);
    expect(ok && got == put && *(volatile uint64_t*)(A + 16) == put, "a poke and a peek through a no-access page");
    // Puts the pattern back over the eight poked bytes.
    for (int i = 16; i < 24; i++)
        ((uint8_t*)A)[i] = want((uint64_t)i);
    for (uint64_t i = 0; i < sizeof src; i++)
        src[i] = want(0x40000 + i);
    // The bytes are cleared first so that the following check passes only if the trap filled them
    // from src, which holds the pattern for offsets 0x40000 to 0x41FFF.
    memset((void*)(A + 0x40000), 0, 8192);
    if (mem_trap(A + 0x40000, 8192, (uint64_t)src) == 1)
        expect(bad((const uint8_t*)A) == 0, "a read trap over shared pages fills them");
    mem_untrap(A + 0x40000, 8192);
    if (mem_spill_on() == 1) {
        // Repeats until a call reports no page, so the spill starts with no write marks pending.
        while (marks(A) != 0) {
        }
        // 0x7FF000 is the last page of the block: 0x800000 - 0x1000.
        bool sp = mem_spill(A, A + kBlock) == kBlock && !plat_mem_shared_at(A + 0x7FF000);
        expect(sp, "a spill takes them off the GPU's pages");
        expect(bad((const uint8_t*)A) == 0, "and gives every byte back");
    } else {
        printf("     (no spill here: not checked)\n");
    }
    if (!plat_shared_open(kBlock, &s2, &why)) {
        printf("probe-share: second set refused (%s)\n", why ? why : "");
        return 1;
    }
    // The writers' words must start at 0 to be comparable with laps, which also starts at 0.
    memset((void*)A, 0, kBlock);
    static volatile int32_t stop = 0;
    Writer w[4];
    PlatThread* th[4];
    for (int i = 0; i < 4; i++) {
        w[i] = {A, i, &stop, 0};
        th[i] = plat_thread_new(writer, &w[i], "share probe");
    }
    int swapped = 0;
    for (int s = 0; s < 200; s++)
        swapped += mem_share(A, A + kBlock, s % 2 ? &s2 : &s1, 0) == 1;
    stop = 1;
    for (int i = 0; i < 4; i++)
        if (th[i])
            plat_thread_join(th[i]);
    // Compares 2048 pages x 4 words after the joins. A thread that was not created has laps 0 and
    // left its words at 0, so it adds nothing here.
    uint64_t words = 0;
    for (uint64_t pg = 0; pg < kBlock; pg += 4096)
        for (int i = 0; i < 4; i++)
            words += ((volatile uint32_t*)(A + pg))[i] != w[i].laps;
    expect(swapped == 200 && words == 0, "200 swaps under four writing threads lose no write");
    if (words)
        printf("     %llu words behind\n", (unsigned long long)words);
    printf("     %u laps of %llu pages by the first writer meanwhile\n", w[0].laps, 2048ull);
    ok = plat_mem_decommit(A, 4096) && plat_mem_commit(A, 4096);
    expect(ok && ((volatile uint8_t*)A)[0] == 0 && ((volatile uint8_t*)A)[4095] == 0 && !plat_mem_shared_at(A),
           "a page given back and committed again reads zero, its own");
    printf("probe-share: %s\n", fails ? "FAILED" : "passed");
    return fails ? 1 : 0;
}

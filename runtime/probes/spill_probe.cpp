// "--probe-spill": guest pages spilled to the scratch file come back byte for
// byte, on one thread and on four, leave no write mark, and the file stops and
// resumes growing with the room on its volume.
#include <stdio.h>
#include <string.h>

#include "core/memory/mem.h"
#include "platform/platform.h"
#include "probes/probes.h"

namespace {

// 8 MiB is 2048 pages of 4096 bytes, the length of both lists below.
constexpr uint64_t kBlock = 8ull << 20;
int fails;
uint64_t drain_list[2048], marks_list[2048];

// Every fifth page, starting with page 0, is all zero, so the spill meets both zero pages and
// pages with data. In the others 131 times the page number sets neighbouring pages apart, as 7 * i
// alone repeats every 256 bytes.
uint8_t want(uint64_t i)
{
    return (i >> 12) % 5 == 0 ? 0 : (uint8_t)((7 * i + 1 + 131 * (i >> 12)) & 0xff);
}

// One reader's share, the bytes lo up to but not including hi. The thread sets bad, which is read
// after its join.
struct Part {
    uint64_t a, lo, hi, bad;
};

// Reading is also what brings spilled pages back, so a call changes the spill state of the range
// it checks.
uint64_t check(uint64_t a, uint64_t lo, uint64_t hi)
{
    uint64_t bad = 0;
    for (uint64_t i = lo; i < hi; i++)
        bad += ((volatile const uint8_t*)a)[i] != want(i);
    return bad;
}

void reader(void* p)
{
    Part* t = (Part*)p;
    t->bad = check(t->a, t->lo, t->hi);
}

uint64_t spill(uint64_t a)
{
    // A full list may mean that more marks are waiting, so it asks again until fewer than 2048
    // pages come back.
    while (mem_written_pages(a, kBlock, drain_list, 2048) == 2048) {
    }
    return mem_spill(a, a + kBlock);
}

int64_t spilled_now(void)
{
    // mem_spill_stats fills five values; the first is the number of pages spilled at this moment.
    int64_t s[5];
    mem_spill_stats(s);
    return s[0];
}

void expect(bool ok, const char* text)
{
    printf("%s spill: %s\n", ok ? "ok  " : "FAIL", text);
    fails += !ok;
}

void fill(uint64_t a)
{
    for (uint64_t i = 0; i < kBlock; i++)
        ((uint8_t*)a)[i] = want(i);
}

} // namespace

int probe_spill(void)
{
    if (!mem_spill_on()) {
        printf("probe-spill: spilling is off (QELT_MEM_SPILL=0, capturing, no write watch, or not Linux)\n");
        return 1;
    }
    uint64_t A = mem_runtime_alloc(kBlock, "spill probe");
    if (!A) {
        printf("probe-spill: no guest memory\n");
        return 1;
    }
    fill(A);
    expect(spill(A) == kBlock && spilled_now() == 2048, "the whole range spilled");
    // Asked before the check below, whose reads fill the pages again.
    int64_t res = plat_mem_resident((const void*)A, kBlock);
    expect(res == 0, "none of it in RAM after the spill");
    if (res != 0)
        printf("     %lld bytes in RAM\n", (long long)res);
    expect(check(A, 0, kBlock) == 0 && spilled_now() == 0, "read back on this thread, every byte");
    uint64_t m = mem_written_pages(A, kBlock, marks_list, 2048);
    expect(m == 0, "the fills left no write mark (no texture uploaded again for them)");
    if (m != 0)
        printf("     %llu pages marked\n", (unsigned long long)m);
    spill(A);
    ((volatile uint8_t*)A)[0x3064] = 0x46;
    expect(check(A, 0x3000, 0x4000) == 0, "a write into a spilled page keeps its other bytes");
    mem_thaw(A, kBlock);
    // The count is taken first, since the reads in check would fill any page the thaw had missed
    // and hide it.
    expect(spilled_now() == 0 && check(A, 0, kBlock) == 0, "a thaw fills every page it covers");
    expect(spill(A) == kBlock, "spilled again after a write and a thaw");
    Part parts[4];
    PlatThread* th[4];
    for (int i = 0; i < 4; i++) {
        // Each quarter is 0x200000 bytes, or 512 pages; part 1 covers 0x200000 to 0x3FFFFF.
        parts[i] = {A, (uint64_t)i * (kBlock / 4), (uint64_t)(i + 1) * (kBlock / 4), 0};
        th[i] = plat_thread_new(reader, &parts[i], "spill probe");
    }
    uint64_t bad = 0;
    for (int i = 0; i < 4; i++) {
        if (th[i])
            plat_thread_join(th[i]);
        else
            reader(&parts[i]);
        bad += parts[i].bad;
    }
    expect(bad == 0 && spilled_now() == 0, "four threads read their quarters at once");

    uint64_t B = mem_runtime_alloc(kBlock, "spill probe 2");
    if (!B) {
        printf("probe-spill: no guest memory\n");
        return 1;
    }
    fill(B);
    // The huge reserve leaves the file no room to grow. B has never been spilled and has no slot
    // in it, so nothing of B may go out; A has slots from its earlier spills.
    mem_spill_reserve(0x3FFFFFFFFFFFFFFFull);
    bool b0 = spill(B) == 0;
    expect(b0 && check(B, 0, kBlock) == 0, "a nearly full volume: new pages stay in RAM, every byte kept");
    bool a0 = spill(A) == kBlock;
    expect(a0 && check(A, 0, kBlock) == 0, "a nearly full volume: pages with a slot still spill and fill");
    // With the smaller reserve the file may grow again, and the B pages refused above must now go
    // out.
    mem_spill_reserve(0x80000000ull);
    bool b1 = spill(B) == kBlock;
    expect(b1 && check(B, 0, kBlock) == 0, "with room again, the new pages spill and fill");
    int64_t s[5];
    mem_spill_stats(s);
    printf("     totals: spilled %lld pages (all-zero %lld), filled by an access %lld, by a thaw %lld\n",
           (long long)s[1], (long long)s[2], (long long)s[3], (long long)s[4]);
    printf("probe-spill: %s\n", fails ? "FAILED" : "passed");
    return fails ? 1 : 0;
}

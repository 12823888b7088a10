// Fixed-address reservations, page states, access through protection and the
// mapping of 4 KiB page states onto larger host pages.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "mem_child.h"

namespace {

// Drives the fixed-address memory calls through reserve, commit, protect and decommit, and checks
// the recorded state against what an access really does. In these tests a state of -2 means not
// recorded, -1 reserved, 0 no access, 1 read only and 2 writable. Tests that reserve through the
// shared helper take a slot of their own, because nothing gives the range back. Cases that need
// another host page size are disabled tests, started in a fresh process by an ordinary test that
// judges their exit code or output.
constexpr uint64_t kPg = 4096;

// Reserves the range but has no destructor, so the addresses stay taken until the process ends.
// Reusing a slot number in one process would make the second reservation fail.
struct Region {
    uint64_t base;
    explicit Region(int slot, uint64_t pages, int watch = 0) : base(test_slot(slot)) {
        // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(plat_mem_reserve(base, pages * kPg, watch), 1);
    }
    // An index equal to the page count is valid here and gives the end of the region.
    uint64_t pg(int i) const { return base + (uint64_t)i * kPg; }
    uint8_t* at(int i) const { return (uint8_t*)(uintptr_t)pg(i); }
};

// Volatile keeps the store from being optimised away. The tests run it under plat_guard_run to
// learn whether the write faults.
void write_byte(void* p) { *(volatile uint8_t*)p = 1; }

}  // namespace

TEST(MemReserve, EdgesOfTheTableAndTakenRanges) {
    // Straddling 2^39 is refused; wholly above it works but nothing is recorded.
    EXPECT_EQ(plat_mem_reserve(PLAT_MEM_TOP - kPg, 2 * kPg, 0), 0);
    uint64_t high = PLAT_MEM_TOP + 0x100000000ull;
    ASSERT_EQ(plat_mem_reserve(high, 4 * kPg, 0), 1);
    uint64_t end = 0;
    EXPECT_EQ(plat_mem_state(high, high + 4 * kPg, &end), -2);
    EXPECT_EQ(end, high + 4 * kPg);

    Region r(1, 8);
    ASSERT_EQ(plat_mem_commit(r.pg(0), kPg), 1);
    r.at(0)[0] = 42;
    // Asks for pages 4 to 11 of a region that ends at page 8. The refusal must leave the existing
    // half alone, which the byte 42 and the states below confirm.
    EXPECT_EQ(plat_mem_reserve(r.pg(4), 8 * kPg, 0), 0);  // overlaps the first
    EXPECT_EQ(plat_mem_reserve(r.pg(0), kPg, 0), 0);
    EXPECT_EQ(r.at(0)[0], 42);
    EXPECT_EQ(plat_mem_state(r.pg(0), r.pg(8), &end), 2);
    EXPECT_EQ(plat_mem_state(r.pg(4), r.pg(8), &end), -1);
    EXPECT_EQ(end, r.pg(8));
    EXPECT_EQ(plat_mem_reserve(0, 0, 0), 0);
}

TEST(MemState, TransitionsAndRunEnds) {
    Region r(2, 8);
    struct Step {
        const char* what;
        int (*op)(uint64_t, uint64_t);
        int state;
        int readable;
    };
    // The order matters: each step starts from the state the one before it left on pages 0 and 1.
    static const Step steps[] = {
        {"commit", [](uint64_t a, uint64_t n) { return plat_mem_commit(a, n); }, 2, 1},
        {"protect read", [](uint64_t a, uint64_t n) { return plat_mem_protect(a, n, 1); }, 1, 1},
        {"protect none", [](uint64_t a, uint64_t n) { return plat_mem_protect(a, n, 0); }, 0, 0},
        {"decommit", [](uint64_t a, uint64_t n) { return plat_mem_decommit(a, n); }, -1, 0},
    };
    ASSERT_EQ(plat_mem_commit(r.pg(3), kPg), 1);  // a different state after the run
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(s.op(r.pg(0), 2 * kPg), 1);
        uint64_t end = 0;
        EXPECT_EQ(plat_mem_state(r.pg(0), r.pg(8), &end), s.state);
        // Page 2 was never committed. Once pages 0 and 1 are decommitted they share its state, so
        // the run grows to the committed page 3; in the other steps it stops at page 2.
        EXPECT_EQ(end, s.state == -1 ? r.pg(3) : r.pg(2));
        // A query that ends inside a page reports its own end, not the end of the page.
        EXPECT_EQ(plat_mem_state(r.pg(1), r.pg(1) + 100, &end), s.state);
        EXPECT_EQ(end, r.pg(1) + 100);
        EXPECT_EQ(plat_mem_readable(r.pg(0), 2 * kPg), s.readable);
    }
    // Protection 3 is refused, and the state stays as the decommit left it.
    EXPECT_EQ(plat_mem_protect(r.pg(0), kPg, 3), 0);
    EXPECT_EQ(plat_mem_state(r.pg(0), r.pg(8), nullptr), -1);

    // Read-only must really refuse writes.
    ASSERT_EQ(plat_mem_commit(r.pg(5), kPg), 1);
    ASSERT_EQ(plat_mem_protect(r.pg(5), kPg, 1), 1);
    PlatCrash why;
    // A result of 0 means the write faulted. The crash record then gives access 1 for a write, and
    // the exact address touched.
    EXPECT_EQ(plat_guard_run(write_byte, r.at(5), &why), 0);
    EXPECT_EQ(why.access, 1);
    EXPECT_EQ(why.addr, r.pg(5));
}

TEST(MemAccess, PokeAndPeekThroughProtection) {
    Region r(3, 4);
    ASSERT_EQ(plat_mem_commit(r.pg(0), 2 * kPg), 1);
    ASSERT_EQ(plat_mem_protect(r.pg(0), 2 * kPg, 0), 1);
    // 17 bytes with the terminator. Starting 5 bytes before page 1, they put 5 in page 0 and 12 in
    // page 1.
    const char text[] = "through the lock";
    // Across the page boundary, into memory nobody may touch.
    ASSERT_EQ(plat_mem_poke(r.pg(1) - 5, text, sizeof text), 1);
    // The poke must not leave the pages open: they are still unreadable and still recorded as no
    // access.
    EXPECT_EQ(plat_mem_readable(r.pg(0), 1), 0);
    EXPECT_EQ(plat_mem_state(r.pg(0), r.pg(2), nullptr), 0);
    char back[sizeof text] = {};
    ASSERT_EQ(plat_mem_peek(back, r.pg(1) - 5, sizeof text), 1);
    EXPECT_STREQ(back, text);
    // Opened for reading and writing, so that the bytes can be compared directly rather than
    // through peek.
    ASSERT_EQ(plat_mem_protect(r.pg(0), 2 * kPg, 2), 1);
    EXPECT_EQ(memcmp((void*)(uintptr_t)(r.pg(1) - 5), text, sizeof text), 0);
    // Nothing mapped, nothing read.
    EXPECT_EQ(plat_mem_peek(back, 0x10, 4), 0);
}

TEST(MemAccess, ReadableNeverFaults) {
    Region r(4, 4);
    ASSERT_EQ(plat_mem_commit(r.pg(0), 2 * kPg), 1);
    // The second case starts 100 bytes into page 1 and is one page long, so its last 100 bytes lie
    // in page 2, which is only reserved.
    struct Case {
        uint64_t addr, n;
        int want;
    } cases[] = {
        {r.pg(0), 2 * kPg, 1},          // committed
        {r.pg(1) + 100, kPg, 0},        // runs into a reserved page
        {r.pg(2), 0, 0},                // n = 0 still tests the byte at addr
        {r.pg(1) + kPg - 1, 0, 1},
        {8, 16, 0},                     // nothing mapped at the bottom
        {~0ull - 10, 100, 0},           // wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(plat_mem_readable(c.addr, c.n), c.want);
    }
    uint8_t b[4];
    EXPECT_EQ(plat_mem_read(r.pg(0), b, 4), 1);
    EXPECT_EQ(plat_mem_read(r.pg(2), b, 4), 0);
}

TEST(MemContents, DropReplaceAndPopulated) {
    Region r(5, 16);
    ASSERT_EQ(plat_mem_commit(r.pg(0), 16 * kPg), 1);
    for (int i : {1, 2, 5}) memset(r.at(i), 0x5a, kPg);
    volatile uint8_t sink = r.at(6)[0];  // read only: the shared zero page
    (void)sink;

    // Each run is a start and an end address, the end being exclusive. Pages 1 and 2 merge into
    // one run and page 5 forms another; page 6 was read but not written, so it does not count.
    uint64_t runs[4][2];
    ASSERT_EQ(plat_mem_populated(r.pg(0), 16 * kPg, runs, 4), 2);
    EXPECT_EQ(runs[0][0], r.pg(1));
    EXPECT_EQ(runs[0][1], r.pg(3));
    EXPECT_EQ(runs[1][0], r.pg(5));
    EXPECT_EQ(runs[1][1], r.pg(6));
    // With room for one run the result is 1, the number stored and not the number present.
    EXPECT_EQ(plat_mem_populated(r.pg(0), 16 * kPg, runs, 1), 1);
    // The range reaches 100 bytes into page 3, which is unpopulated, so the run starts at the
    // range's start but ends at the page boundary.
    EXPECT_EQ(plat_mem_populated(r.pg(2) + 100, kPg, runs, 4), 1);  // clipped to the range
    EXPECT_EQ(runs[0][0], r.pg(2) + 100);
    EXPECT_EQ(runs[0][1], r.pg(3));
    EXPECT_EQ(plat_mem_resident(r.at(1), 2 * kPg), (int64_t)(2 * kPg));
    EXPECT_EQ(plat_mem_resident((void*)8, 16), -1);

    // Less than a page keeps its bytes; whole pages read back as zero, still writable.
    ASSERT_EQ(plat_mem_drop(r.pg(1) + 1, kPg), 1);
    // The dropped range touches pages 1 and 2 but covers neither completely.
    EXPECT_EQ(r.at(1)[1], 0x5a);
    ASSERT_EQ(plat_mem_drop(r.pg(1), 2 * kPg), 1);
    EXPECT_EQ(r.at(1)[0], 0);
    EXPECT_EQ(r.at(2)[kPg - 1], 0);
    EXPECT_EQ(plat_mem_state(r.pg(1), r.pg(16), nullptr), 2);
    r.at(1)[0] = 7;

    // An address that is not page aligned is refused.
    EXPECT_EQ(plat_mem_replace_anon(r.pg(5) + 8, kPg), 0);
    // Access is taken away first, to show that the replacement brings back writable pages as well
    // as zeroed ones.
    ASSERT_EQ(plat_mem_protect(r.pg(4), 2 * kPg, 0), 1);
    ASSERT_EQ(plat_mem_replace_anon(r.pg(4), 2 * kPg), 1);
    EXPECT_EQ(r.at(5)[0], 0);
    EXPECT_EQ(plat_mem_state(r.pg(4), r.pg(16), nullptr), 2);
    r.at(4)[0] = 1;
}

TEST(MemAlloc, FreshAndAligned) {
    uint8_t* p = (uint8_t*)plat_mem_alloc(1 << 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[12345], 0);
    p[12345] = 1;
    plat_mem_name(p, 1 << 20, "qelt test");  // 0 on kernels without anonymous VMA names
    EXPECT_EQ(plat_mem_name(nullptr, 10, "x"), 0);
    EXPECT_EQ(plat_mem_alloc(0), nullptr);
    void* a = plat_aligned_alloc(100, 4096);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((uintptr_t)a % 4096, 0u);
    plat_aligned_free(a);
    EXPECT_EQ(plat_aligned_alloc(100, 48), nullptr);  // not a power of two
}

// ---- Host pages larger than 4 KiB (QELT_HOST_PAGE_KIB=16 in a child) --------------

TEST(MemChild, DISABLED_LargePages) {
    // One host page now spans four 4 KiB pages: pages 0 to 3 share the first, 4 to 7 the second.
    ASSERT_EQ(plat_page_size(), 16384u);
    Region r(6, 16);
    ASSERT_EQ(plat_mem_commit(r.pg(0), 8 * kPg), 1);
    for (int i = 0; i < 4; i++) memset(r.at(i), 0x10 + i, kPg);
    // One 4 KiB page to no access: the host page stays usable for its neighbours.
    ASSERT_EQ(plat_mem_protect(r.pg(1), kPg, 0), 1);
    EXPECT_EQ(plat_mem_state(r.pg(1), r.pg(8), nullptr), 0);
    // Counts host pages that are more open than some 4 KiB state inside them. The first holds a
    // no-access page among writable ones; the second is uniform.
    EXPECT_EQ(plat_mem_loose_pages(r.pg(0), 16384), 1u);
    EXPECT_EQ(plat_mem_loose_pages(r.pg(4), 16384), 0u);
    // The write goes through although page 1 is recorded as no access, because its neighbours need
    // the host page writable.
    EXPECT_EQ(plat_guard_run(write_byte, r.at(1), nullptr), 1);
    // Decommit zeroes exactly that 4 KiB; the other three keep their bytes.
    ASSERT_EQ(plat_mem_decommit(r.pg(1), kPg), 1);
    EXPECT_EQ(plat_mem_state(r.pg(1), r.pg(8), nullptr), -1);
    ASSERT_EQ(plat_mem_commit(r.pg(1), kPg), 1);
    EXPECT_EQ(r.at(1)[0], 0);
    EXPECT_EQ(r.at(1)[kPg - 1], 0);
    EXPECT_EQ(r.at(0)[0], 0x10);
    EXPECT_EQ(r.at(2)[0], 0x12);
    EXPECT_EQ(r.at(3)[kPg - 1], 0x13);
    // Less than one host page: nothing is discarded.
    ASSERT_EQ(plat_mem_drop(r.pg(2), 2 * kPg), 1);
    // Pages 2 and 3 are 8 KiB, half of a host page.
    EXPECT_EQ(r.at(2)[0], 0x12);
    // Decommitting a whole host page makes it inaccessible.
    ASSERT_EQ(plat_mem_decommit(r.pg(4), 4 * kPg), 1);
    EXPECT_EQ(plat_mem_readable(r.pg(4), 4 * kPg), 0);
    EXPECT_EQ(plat_mem_readable(r.pg(0), 4 * kPg), 1);
}

TEST(MemPageSize, SixteenKiBOverride) {
    // The page size is fixed once per process, so the override has to be in the environment before
    // the child starts.
    ChildRun c = run_child("MemChild.DISABLED_LargePages", {"QELT_HOST_PAGE_KIB=16"});
    EXPECT_TRUE(c.exited && c.code == 0) << c.text;
}

TEST(MemChild, DISABLED_PrintPageSize) { printf("host page %llu\n", (unsigned long long)plat_page_size()); }

TEST(MemPageSize, BadOverridesAreIgnoredWithAMessage) {
    // 3 and 24 are not powers of two, 128 is above the limit and 16k has a trailing letter.
    for (const char* v : {"3", "24", "128", "16k"}) {
        SCOPED_TRACE(v);
        ChildRun c = run_child("MemChild.DISABLED_PrintPageSize", {std::string("QELT_HOST_PAGE_KIB=") + v});
        ASSERT_TRUE(c.exited && c.code == 0) << c.text;
        EXPECT_TRUE(has(c, std::string("[host] platform: QELT_HOST_PAGE_KIB=") + v +
                               " is not 4..64 KiB, a power of two, at least the kernel's 4 KiB: ignored\n"))
            << c.text;
        // The child carries on with the kernel's page size, so this expects a host with 4 KiB
        // pages.
        EXPECT_TRUE(has(c, "host page 4096")) << c.text;
    }
    ChildRun ok = run_child("MemChild.DISABLED_PrintPageSize", {"QELT_HOST_PAGE_KIB=64"});
    // 64 KiB is the upper limit and is accepted: 64 * 1024 = 65536.
    EXPECT_TRUE(has(ok, "host page 65536")) << ok.text;
    EXPECT_FALSE(has(ok, "ignored")) << ok.text;
}

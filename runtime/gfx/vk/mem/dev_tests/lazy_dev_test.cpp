// Lazy merge bases over real guest memory: which ranges get one, what a page
// answers before and after the game's first write, and a write-back into
// base-trapped pages while another thread writes into them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "run.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint64_t kSize = 32 * MiB;
constexpr uint64_t kMod = 0x7000000000ull;
const RtLoaded kMods[] = {{"main", kMod, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

uint8_t pattern(uint64_t i) { return (uint8_t)(i * 7 + (i >> 12)); }

// A mapped guest range and a shadow equal to it, as right after a sync.
struct Guest {
    uint64_t at = 0;
    std::vector<uint8_t> shadow;
    PoolRec r{};
    bool ok = false;
    explicit Guest(uint64_t off)
    {
        mem_test_modules(kMods, 1);
        mem_test_spill_dir("/tmp");
        mem_init();
        at = mem_layout()->alias.base + off;
        if (mem_trap_init() != 1 || lazy_base_on() != 1 || mem_map_physical(at, kSize) != 0)
            return;
        ok = true;
        shadow.resize(kSize);
        for (uint64_t i = 0; i < kSize; i++)
            shadow[i] = pattern(i);
        memcpy((void*)at, shadow.data(), kSize);
        r.import_lo = at;
        r.import_hi = at + kSize;
        r.smap = shadow.data();
    }
    ~Guest()
    {
        if (!ok)
            return;
        EXPECT_EQ(0, mem_base_pages());
        mem_thaw(at, kSize);
        EXPECT_EQ(0u, mem_unmap_physical(at, kSize));
    }
    uint8_t* g(uint64_t o) const { return (uint8_t*)(at + o); }
};

TEST(LazyGuest, DeclinesSmallLargeOverlappingAndThe65th)
{
    Guest m(0x40000000);
    ASSERT_TRUE(m.ok);
    struct Case {
        const char* what;
        uint64_t lo, hi;
        bool taken;
    } cases[] = {
        {"255 KiB of whole pages", 0, 255 * KiB, false},
        {"256 KiB of whole pages", 0, 256 * KiB, true},
        {"257 KiB unaligned: 252 KiB of whole pages", 0x800, 0x800 + 256 * KiB, false},
        {"exactly 4 MiB", 0, 4 * MiB, true},
        {"4 MiB and a byte", 0, 4 * MiB + 1, false},
        {"past the shadow", kSize - 256 * KiB, kSize + 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LazyBase* b = lazy_take(&m.r, m.at + c.lo, m.at + c.hi);
        EXPECT_EQ(c.taken, b != nullptr);
        if (b)
            EXPECT_EQ((int64_t)((b->phi - b->plo) >> 12), mem_base_pages());
        lazy_free(b);
        EXPECT_EQ(0, mem_base_pages());
    }
    PoolRec none = m.r;
    none.smap = nullptr;
    EXPECT_EQ(nullptr, lazy_take(&none, m.at, m.at + MiB));

    // 64 bases at once; the 65th and one over registered pages are declined.
    std::vector<LazyBase*> held;
    for (int i = 0; i < 64; i++) {
        held.push_back(lazy_take(&m.r, m.at + i * 256 * KiB, m.at + (i + 1) * 256 * KiB));
        ASSERT_NE(nullptr, held.back()) << i;
    }
    EXPECT_EQ(64 * 64, mem_base_pages());
    EXPECT_EQ(nullptr, lazy_take(&m.r, m.at + 20 * MiB, m.at + 21 * MiB));
    lazy_free(held.back());
    held.pop_back();
    EXPECT_EQ(nullptr, lazy_take(&m.r, m.at + 4096, m.at + 4096 + 512 * KiB));   // overlaps the first two
    LazyBase* again = lazy_take(&m.r, m.at + 20 * MiB, m.at + 21 * MiB);
    EXPECT_NE(nullptr, again);
    lazy_free(again);
    for (LazyBase* b : held)
        lazy_free(b);
}

TEST(LazyGuest, APageAnswersFromItsCopyOrFromGuestMemory)
{
    Guest m(0x48000000);
    ASSERT_TRUE(m.ok);
    // Partial head and tail pages of 0xf00 and 0x100 bytes around 256 KiB of whole pages.
    const uint64_t lo = 0x100, hi = 0x41100;
    LazyBase* b = lazy_take(&m.r, m.at + lo, m.at + hi);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(m.at + 0x1000, b->plo);
    EXPECT_EQ(m.at + 0x41000, b->phi);
    EXPECT_EQ(64, mem_base_pages());
    EXPECT_EQ(0, memcmp(b->buf, &m.shadow[lo], 0xf00));
    EXPECT_EQ(0, memcmp(b->buf + (0x41000 - lo), &m.shadow[0x41000], 0x100));

    // The game writes page 3: its old bytes are copied into the base first.
    *m.g(0x3010) = (uint8_t)~pattern(0x3010);
    EXPECT_EQ(63, mem_base_pages());
    EXPECT_EQ(0, memcmp(b->buf + (0x3000 - lo), &m.shadow[0x3000], 4096));

    std::vector<uint8_t> s(4096), tmp(4096);
    struct Case {
        const char* what;
        uint64_t off, n;
        bool gpu_differs;
        int answer;
    } cases[] = {
        {"head bytes", 0x100, 0x40, true, 1},
        {"tail bytes", 0x41000, 0x100, true, 1},
        {"page written by the game", 0x3000, 4096, false, 1},
        {"page never written, GPU bytes equal guest memory", 0x5000, 4096, false, 0},
        {"page never written, GPU bytes differ", 0x5000, 4096, true, 2},
        {"part of a page never written, differing", 0x7800, 0x100, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(s.data(), m.g(c.off), c.n);
        if (c.gpu_differs)
            s[c.n / 2] ^= 0xff;
        memset(tmp.data(), 0xcc, tmp.size());
        EXPECT_EQ(c.answer, lazy_page_base(b, m.at + c.off, s.data(), c.n, tmp.data()));
        if (c.answer == 2)
            EXPECT_EQ(0, memcmp(tmp.data(), m.g(c.off), c.n));
    }
    // Pages answered 0 or 2 stayed uncopied and trapped.
    EXPECT_EQ(63, mem_base_pages());

    // Materializing copies from guest memory; a page already copied keeps its base.
    lazy_materialize(b, m.at + 0x2800, m.at + 0x6000);
    EXPECT_EQ(0, memcmp(b->buf + (0x2000 - lo), &m.shadow[0x2000], 0x4000));
    memcpy(s.data(), m.g(0x5000), 4096);
    s[9] ^= 0xff;
    EXPECT_EQ(1, lazy_page_base(b, m.at + 0x5000, s.data(), 4096, tmp.data()));
    lazy_free(b);
}

TEST(LazyGuest, WriteBackIntoBaseTrappedPagesKeepsEveryByte)
{
    Guest m(0x50000000);
    ASSERT_TRUE(m.ok);
    const uint64_t n = 2 * MiB, pages = n / 4096;
    LazyBase* b = lazy_take(&m.r, m.at, m.at + n);
    ASSERT_NE(nullptr, b);
    // The GPU changed bytes 0..63 of every second page; the CPU writes bytes
    // 1024..1087 of every third page, some before the write-back and the rest
    // from another thread while it runs.
    std::vector<uint8_t> s(m.shadow.begin(), m.shadow.begin() + n), want = s;
    for (uint64_t p = 0; p < pages; p += 2)
        for (uint64_t i = 0; i < 64; i++)
            want[p * 4096 + i] = s[p * 4096 + i] = (uint8_t)~pattern(p * 4096 + i);
    auto cpu_write = [&](uint64_t p) {
        for (uint64_t i = 1024; i < 1088; i++)
            *m.g(p * 4096 + i) = (uint8_t)(p + i);
    };
    for (uint64_t p = 0; p < pages; p += 3)
        for (uint64_t i = 1024; i < 1088; i++)
            want[p * 4096 + i] = (uint8_t)(p + i);
    for (uint64_t p = 0; p < pages / 2; p += 3)
        cpu_write(p);

    std::atomic<int> go{0};
    std::thread writer([&] {
        while (!go.load())
            std::this_thread::yield();
        for (uint64_t p = pages / 2 + (3 - pages / 2 % 3) % 3; p < pages; p += 3)
            cpu_write(p);
    });
    auto merged = std::async(std::launch::async, [&] {
        go.store(1);
        return merge_back(m.at, n, s.data(), b->buf, b);
    });
    if (merged.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        fprintf(stderr, "the write-back into base-trapped pages did not finish: deadlock\n");
        _Exit(1);
    }
    writer.join();
    EXPECT_LE(merged.get(), pages / 2 * 64);
    for (uint64_t i = 0; i < n; i++)
        ASSERT_EQ(want[i], *m.g(i)) << "byte " << i;
    lazy_free(b);
}

TEST(LazyGuest, RefusedTrapsSwitchLazyBasesOffForGood)
{
    Guest m(0x60000000);
    ASSERT_TRUE(m.ok);
    // A range outside guest memory cannot be base-trapped.
    std::vector<uint8_t> host(MiB + 4096);
    uint64_t lo = ((uint64_t)host.data() + 4095) & ~4095ull;
    PoolRec r{};
    r.import_lo = lo;
    r.import_hi = lo + MiB;
    r.smap = (uint8_t*)lo;
    EXPECT_EQ(nullptr, lazy_take(&r, lo, lo + MiB));
    EXPECT_EQ(0, lazy_base_on());
}

TEST(LazyGuest, CensusCountsCopiesComparisonsAndCheckDifferences)
{
    setenv("QELT_LAZY_BASE_CHECK", "1", 1);
    vk_mem_knobs_read();
    std::string on;
    Guest* m = nullptr;
    on = capture_stderr([&] { m = new Guest(0x58000000); });
    ASSERT_TRUE(m->ok);
    EXPECT_NE(std::string::npos,
              on.find("mem: lazy merge bases (guest pages read-only until written) on, checked (QELT_LAZY_BASE)"))
        << on;
    capture_stderr([] { lazy_log(); });   // the counts start here
    // Guest memory and the shadow disagree on one byte of page 2 (a base taken
    // against the wrong bytes): the check copy shows it at the write-back.
    m->shadow[2 * 4096 + 5] ^= 0xff;
    LazyBase* b = lazy_take(&m->r, m->at, m->at + 256 * KiB);
    ASSERT_NE(nullptr, b);
    ASSERT_NE(nullptr, b->check);
    *m->g(7) = 1;   // page 0 copied before the write
    std::vector<uint8_t> s(4096), tmp(4096);
    memcpy(s.data(), m->g(4096), 4096);
    EXPECT_EQ(0, lazy_page_base(b, m->at + 4096, s.data(), 4096, tmp.data()));
    s[0] ^= 1;
    EXPECT_EQ(2, lazy_page_base(b, m->at + 2 * 4096, s.data(), 4096, tmp.data()));
    std::string log = capture_stderr([] { lazy_log(); });
    EXPECT_NE(std::string::npos,
              log.find("mem: lazy bases since the last line: 1 (0.2 MiB, 0.0 copied from the shadow), 1 pages copied "
                       "before a write, 2 pages compared with guest memory at the write-back, 63 pages trapped now; "
                       "check: 1 pages with 1 bytes different"))
        << log;
    log = capture_stderr([] { lazy_log(); });
    EXPECT_NE(std::string::npos, log.find("lazy bases since the last line: 0 (0.0 MiB, 0.0 copied from the shadow), 0 "))
        << log;
    lazy_free(b);
    delete m;
    unsetenv("QELT_LAZY_BASE_CHECK");
    vk_mem_knobs_read();
}

} // namespace

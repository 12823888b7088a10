// Byte merges over plain host memory (guest memory's watch is off, so thawing
// does nothing and guest reads are plain copies): the rule on hand-computed
// bytes, both scanners against a brute-force model, the slice split, the
// merge base, the merge-in over pending bases and the census lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "platform/platform_mem.h"
#include "run.h"
#include "vk_mem_internal.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// Page-aligned host memory standing in for guest memory.
struct Area {
    uint8_t* p;
    uint64_t n;
    explicit Area(uint64_t bytes) : p((uint8_t*)plat_aligned_alloc(bytes, 4096)), n(bytes) { memset(p, 0, n); }
    ~Area() { plat_aligned_free(p); }
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;
};

// Settings read once by the merge: set, then forgotten so the next use reads them.
struct Knobs {
    std::vector<std::string> names;
    void set(const char* name, const char* v)
    {
        names.push_back(name);
        setenv(name, v, 1);
        vk_mem_knobs_read();
        merge_test_reset();
    }
    ~Knobs()
    {
        for (auto& n : names)
            unsetenv(n.c_str());
        vk_mem_knobs_read();
        merge_test_reset();
    }
};

using Scanner = MergeStat (*)(uint64_t, uint64_t, const uint8_t*, const uint8_t*, LazyBase*, int);
const Scanner kScanners[2] = {merge_back_bytes, merge_back_runs};
const char* const kScannerName[2] = {"bytes", "runs"};

// ---- The rule, by hand ------------------------------------------------------------

TEST(MergeRule, HandComputedBytesBothScanners)
{
    // Four bytes each: base, the GPU's result s, guest memory before, and the
    // guest bytes wanted after the merge with the rule cw.
    struct Case {
        const char* what;
        uint8_t base[4], s[4], g[4];
        int cw;
        uint8_t want[4];
        uint64_t copied, gpu, lo, hi;
    } cases[] = {
        {"nothing changed", {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, 1, {1, 2, 3, 4}, 0, 0, UINT64_MAX, 0},
        {"only the CPU changed", {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 9, 3, 4}, 0, {1, 9, 3, 4}, 0, 0, UINT64_MAX, 0},
        {"only the GPU changed", {1, 2, 3, 4}, {1, 7, 8, 4}, {1, 2, 3, 4}, 1, {1, 7, 8, 4}, 2, 2, 1, 3},
        {"both changed, GPU wins", {1, 2, 3, 4}, {1, 7, 3, 4}, {1, 9, 3, 4}, 0, {1, 7, 3, 4}, 1, 1, 1, 2},
        {"both changed, CPU wins", {1, 2, 3, 4}, {1, 7, 3, 4}, {1, 9, 3, 4}, 1, {1, 9, 3, 4}, 0, 1, 1, 2},
        {"CPU back at the base", {1, 2, 3, 4}, {5, 2, 3, 6}, {1, 2, 3, 4}, 1, {5, 2, 3, 6}, 2, 2, 0, 4},
        {"mixed, CPU wins", {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 9, 3, 9}, 1, {5, 9, 7, 9}, 2, 4, 0, 4},
    };
    for (int k = 0; k < 2; k++)
        for (const Case& c : cases) {
            uint8_t g[4];
            memcpy(g, c.g, 4);
            MergeStat st = kScanners[k]((uint64_t)g, 4, c.s, c.base, nullptr, c.cw);
            SCOPED_TRACE(std::string(kScannerName[k]) + ": " + c.what);
            EXPECT_EQ(0, memcmp(g, c.want, 4));
            EXPECT_EQ(c.copied, st.copied);
            EXPECT_EQ(c.gpu, st.gpu);
            EXPECT_EQ(c.lo, st.lo);
            EXPECT_EQ(c.hi, st.hi);
        }
}

TEST(MergeRule, PagesWithoutChangesAreNeverWritten)
{
    // Three pages; the GPU changed bytes of the first and the third only. The
    // middle page is read-only: a write into it would fault.
    Area guest(3 * 4096);
    std::vector<uint8_t> base(3 * 4096, 0x11), s(base);
    s[4095] = 0x22;
    s[2 * 4096] = 0x33;
    memcpy(guest.p, base.data(), base.size());
    ASSERT_EQ(0, mprotect(guest.p + 4096, 4096, PROT_READ));
    for (int k = 0; k < 2; k++)
        for (int cw = 0; cw < 2; cw++) {
            memcpy(guest.p, base.data(), 4096);
            memcpy(guest.p + 2 * 4096, base.data() + 2 * 4096, 4096);
            MergeStat st = kScanners[k]((uint64_t)guest.p, 3 * 4096, s.data(), base.data(), nullptr, cw);
            EXPECT_EQ(2u, st.copied) << kScannerName[k];
            EXPECT_EQ(4095u, st.lo);
            EXPECT_EQ(2 * 4096u + 1, st.hi);
        }
    ASSERT_EQ(0, mprotect(guest.p + 4096, 4096, PROT_READ | PROT_WRITE));
    EXPECT_EQ(0, memcmp(guest.p, s.data(), s.size()));
}

TEST(MergeRule, SettingChoosesTheWinnerOfABothChangedByte)
{
    const uint8_t base[2] = {1, 2}, s[2] = {7, 8};
    struct {
        const char* v;
        uint8_t want0;   // guest byte 0 after the merge; the CPU wrote 9 there
        bool line;
    } cases[] = {{"0", 7, false}, {"1", 9, true}};
    for (auto& c : cases) {
        Knobs k;
        k.set("QELT_SHADOW_CPU_WINS", c.v);
        uint8_t g[2] = {9, 2};
        uint64_t copied = 0;
        std::string log = capture_stderr([&] { copied = merge_back((uint64_t)g, 2, s, base, nullptr); });
        SCOPED_TRACE(c.v);
        EXPECT_EQ(c.want0, g[0]);
        EXPECT_EQ(8, g[1]);
        EXPECT_EQ(c.want0 == 7 ? 2u : 1u, copied);
        EXPECT_EQ(c.line, log.find("mem: a byte the CPU and the GPU both wrote goes to the later writer "
                                   "(QELT_SHADOW_CPU_WINS)") != std::string::npos)
            << log;
    }
}

TEST(MergeRule, AbValueIsOffOutsideTheBBlocksAndSaysSo)
{
    Knobs k;
    k.set("QELT_SHADOW_CPU_WINS", "ab");
    int on = -1;
    std::string log = capture_stderr([&] { on = cpu_wins(); });
    EXPECT_EQ(0, on);   // no A/B blocks: every moment is an A block
    EXPECT_NE(std::string::npos, log.find("goes to the later writer in the B blocks (QELT_SHADOW_CPU_WINS)")) << log;
    EXPECT_EQ("", capture_stderr([&] { cpu_wins(); }));
}

// ---- Both scanners against a model ------------------------------------------------

uint64_t g_rng = 0x1234567887654321ull;
uint64_t rnd(void)
{
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 7;
    g_rng ^= g_rng << 17;
    return g_rng;
}

// The rule byte by byte, with a lazy base answering per page as its record says.
MergeStat model(uint8_t* g, uint64_t size, const uint8_t* s, const uint8_t* base, const LazyBase* lazy, int cw)
{
    MergeStat st{UINT64_MAX, 0, 0, 0};
    std::vector<uint8_t> before(g, g + size);
    for (uint64_t i = 0; i < size; i++) {
        uint8_t b = base[i];
        if (lazy) {
            uint64_t x = (uint64_t)g + i, p = x & ~4095ull;
            bool whole = p >= lazy->plo && p < lazy->phi;
            uint64_t k = (p - lazy->plo) >> 12;
            if (whole && !(lazy->inbuf[k >> 6] >> (k & 63) & 1)) {
                // Not copied: guest memory as it was is the base of the page.
                b = before[i];
            }
        }
        if (s[i] == b)
            continue;
        st.gpu++;
        if (i < st.lo)
            st.lo = i;
        st.hi = i + 1;
        if (!cw || before[i] == b) {
            g[i] = s[i];
            st.copied++;
        }
    }
    return st;
}

// One random case: a range at a random page offset, GPU changes in one of a
// few shapes (none, sparse, runs across 64-byte and page borders, whole pages,
// everything), CPU changes when cw is 1.
struct Case {
    uint64_t off, size;
    int cw;
    std::vector<uint8_t> base, s, g;
};

Case make_case(void)
{
    Case c;
    c.off = rnd() % 4096;
    uint64_t r = rnd() % 8;
    c.size = r < 3 ? rnd() % 200 + 1 : r < 7 ? rnd() % 12000 + 1 : rnd() % 40000 + 1;
    c.cw = (int)(rnd() & 1);
    c.base.resize(c.size);
    for (auto& b : c.base)
        b = (uint8_t)rnd();
    c.s = c.base;
    int shape = (int)(rnd() % 5);
    for (uint64_t j = 0; j < c.size; j++) {
        if (shape == 1 && rnd() % 50 == 0)
            c.s[j] ^= (uint8_t)(rnd() % 255 + 1);
        if (shape == 2 && rnd() % 150 == 0) {
            uint64_t n = rnd() % 300 + 1;
            for (uint64_t k = j; k < j + n && k < c.size; k++)
                c.s[k] = (uint8_t)~c.base[k];
        }
        if (shape == 3 && ((c.off + j) >> 12) % 3 == 1)
            c.s[j] = (uint8_t)~c.base[j];
        if (shape == 4)
            c.s[j] = (uint8_t)rnd();
    }
    c.g = c.base;
    if (c.cw)
        for (uint64_t k = 0; k < c.size; k++)
            if (rnd() % 11 == 0)
                c.g[k] = (uint8_t)rnd();
    return c;
}

TEST(MergeScanners, BothEqualTheModelOnRandomRanges)
{
    constexpr uint64_t kArea = 48 * KiB;
    Area ga(kArea), gb(kArea), gm(kArea);
    int bad = 0;
    for (int it = 0; it < 10000 && bad < 5; it++) {
        Case c = make_case();
        uint8_t* pa = ga.p + c.off;
        uint8_t* pb = gb.p + c.off;
        uint8_t* pm = gm.p + c.off;
        memcpy(pa, c.g.data(), c.size);
        memcpy(pb, c.g.data(), c.size);
        memcpy(pm, c.g.data(), c.size);
        MergeStat sa = merge_back_bytes((uint64_t)pa, c.size, c.s.data(), c.base.data(), nullptr, c.cw);
        MergeStat sb = merge_back_runs((uint64_t)pb, c.size, c.s.data(), c.base.data(), nullptr, c.cw);
        MergeStat sm = model(pm, c.size, c.s.data(), c.base.data(), nullptr, c.cw);
        bool ok = true;
        for (const MergeStat* st : {&sa, &sb})
            ok &= st->copied == sm.copied && st->gpu == sm.gpu && st->lo == sm.lo && st->hi == sm.hi;
        ok &= memcmp(pa, pm, c.size) == 0 && memcmp(pb, pm, c.size) == 0;
        if (!ok) {
            bad++;
            ADD_FAILURE() << "case " << it << ": " << c.size << " bytes at page offset " << c.off << ", cw " << c.cw
                          << ": copied " << sa.copied << "/" << sb.copied << "/" << sm.copied << ", gpu " << sa.gpu
                          << "/" << sb.gpu << "/" << sm.gpu << ", lo " << sa.lo << "/" << sb.lo << "/" << sm.lo
                          << ", hi " << sa.hi << "/" << sb.hi << "/" << sm.hi;
        }
    }
}

TEST(MergeScanners, LazyBaseAnswersPerPage)
{
    // 6 pages at a page offset of 100: a head, whole pages 0 to 4, a tail.
    // Whole pages 1 and 3 are present in the base buffer; 0, 2 and 4 were never
    // copied, so guest memory is their base: page 2 already holds the GPU's
    // bytes (nothing to write), pages 0 and 4 differ (every GPU change goes in,
    // CPU writes or not).
    constexpr uint64_t kOff = 100, kSize = 6 * 4096 - 50;
    constexpr uint64_t kPage2 = (4096 - kOff) + 2 * 4096;
    std::vector<uint8_t> base(kSize), s(kSize), g0(kSize);
    for (uint64_t i = 0; i < kSize; i++) {
        base[i] = (uint8_t)(i * 7);
        s[i] = (i % 5 == 0) ? (uint8_t)(base[i] + 1) : base[i];
        g0[i] = (i % 9 == 0) ? (uint8_t)(base[i] + 3) : base[i];
    }
    memcpy(&g0[kPage2], &s[kPage2], 4096);
    for (int k = 0; k < 2; k++)
        for (int cw = 0; cw < 2; cw++) {
            Area area(8 * 4096), marea(8 * 4096);
            uint8_t* g = area.p + kOff;
            uint8_t* m = marea.p + kOff;
            memcpy(g, g0.data(), kSize);
            memcpy(m, g0.data(), kSize);
            uint64_t inbuf = 0b1010;
            auto lazy_over = [&](uint8_t* at) {
                LazyBase lb{};
                lb.lo = (uint64_t)at;
                lb.hi = lb.lo + kSize;
                lb.plo = (lb.lo + 4095) & ~4095ull;
                lb.phi = lb.hi & ~4095ull;
                lb.buf = base.data();
                lb.inbuf = &inbuf;
                return lb;
            };
            LazyBase lb = lazy_over(g), ml = lazy_over(m);
            ASSERT_EQ(5u, (lb.phi - lb.plo) / 4096);
            MergeStat want = model(m, kSize, s.data(), base.data(), &ml, cw);
            MergeStat st = kScanners[k]((uint64_t)g, kSize, s.data(), base.data(), &lb, cw);
            SCOPED_TRACE(std::string(kScannerName[k]) + (cw ? " cw 1" : " cw 0"));
            EXPECT_EQ(0, memcmp(g, m, kSize));
            EXPECT_EQ(want.copied, st.copied);
            EXPECT_EQ(want.gpu, st.gpu);
            EXPECT_EQ(want.lo, st.lo);
            EXPECT_EQ(want.hi, st.hi);
            // The CPU's bytes of the never-copied, differing pages are overwritten.
            if (cw) {
                EXPECT_EQ(s[4005], g[4005]);   // 4005: the GPU and the CPU both changed it
            }
        }
}

// ---- Slices -------------------------------------------------------------------------

TEST(MergeSlices, SlicesEndAtThe128KiBBoundariesOfTheGuestAddress)
{
    struct {
        uint64_t addr, size;
        int n;
        uint64_t first, last;   // lengths of the first and the last slice
    } cases[] = {
        {0x40000000 + 128 * KiB - 4 * KiB, 1 * MiB, 9, 4 * KiB, 124 * KiB},
        {0x40000000, 1 * MiB, 8, 128 * KiB, 128 * KiB},
        {0x40000000, 8 * MiB, 64, 128 * KiB, 128 * KiB},
        {0x40000000 + 1, 8 * MiB, 65, 128 * KiB - 1, 1},
        {0x40000000 + 5, 100, 1, 100, 100},
    };
    for (auto& c : cases) {
        uint64_t off[66];
        int n = merge_slices(c.addr, c.size, off);
        SCOPED_TRACE(c.addr);
        ASSERT_EQ(c.n, n);
        EXPECT_EQ(0u, off[0]);
        EXPECT_EQ(c.size, off[n]);
        EXPECT_EQ(c.first, off[1] - off[0]);
        EXPECT_EQ(c.last, off[n] - off[n - 1]);
        for (int i = 1; i < n; i++)
            EXPECT_EQ(0u, (c.addr + off[i]) % (128 * KiB)) << i;
    }
}

TEST(MergeSlices, SplitMergeEqualsOneScanOverTheRange)
{
    // 1 MiB starting 4 KiB below a 128 KiB boundary of the host address; GPU
    // changes only in the fourth slice and in the last byte, so the lowest and
    // highest changed offsets come from different slices and most slices
    // report nothing.
    Area a(2 * MiB), b(2 * MiB);
    uint64_t start = (((uint64_t)a.p + 128 * KiB) & ~(128 * KiB - 1)) - 4 * KiB;
    uint64_t off = start - (uint64_t)a.p;
    std::vector<uint8_t> base(MiB), s(MiB);
    for (uint64_t i = 0; i < MiB; i++)
        base[i] = s[i] = (uint8_t)(i * 13);
    uint64_t first = 4 * KiB + 2 * 128 * KiB + 77;
    for (uint64_t i = first; i < first + 1000; i++)
        s[i] ^= 0x5a;
    s[MiB - 1] ^= 1;
    for (int cw = 0; cw < 2; cw++) {
        memcpy(a.p + off, base.data(), MiB);
        memcpy(b.p + off, base.data(), MiB);
        a.p[off + first + 3] = 0;   // a CPU write inside the GPU run
        b.p[off + first + 3] = 0;
        MergeStat one = merge_back_runs((uint64_t)a.p + off, MiB, s.data(), base.data(), nullptr, cw);
        MergeStat split = merge_back_split((uint64_t)b.p + off, MiB, s.data(), base.data(), nullptr, cw);
        EXPECT_EQ(first, split.lo);
        EXPECT_EQ(MiB, split.hi);
        EXPECT_EQ(1001u, split.gpu);
        EXPECT_EQ(cw ? 1000u : 1001u, split.copied);
        EXPECT_EQ(one.lo, split.lo);
        EXPECT_EQ(one.hi, split.hi);
        EXPECT_EQ(one.copied, split.copied);
        EXPECT_EQ(0, memcmp(a.p + off, b.p + off, MiB));
    }
}

// ---- Merge base -----------------------------------------------------------------------

TEST(MergeBase, TakenUpTo4MiBInsideTheShadowedRange)
{
    std::vector<uint8_t> shadow(5 * MiB);
    for (uint64_t i = 0; i < shadow.size(); i++)
        shadow[i] = (uint8_t)(i * 31 + 7);
    PoolRec r{};
    r.import_lo = 0x100000000ull;
    r.import_hi = r.import_lo + shadow.size();
    r.smap = shadow.data();
    uint64_t lo = r.import_lo + 4096;
    struct {
        const char* what;
        const PoolRec* rec;
        uint64_t lo, hi;
        bool taken;
    } cases[] = {
        {"4 MiB", &r, lo, lo + 4 * MiB, true},
        {"4 MiB + 1", &r, lo, lo + 4 * MiB + 1, false},
        {"the whole import end", &r, r.import_hi - 100, r.import_hi, true},
        {"past the import", &r, r.import_hi - 100, r.import_hi + 1, false},
        {"below the import", &r, r.import_lo - 1, r.import_lo + 100, false},
        {"no record", nullptr, lo, lo + 100, false},
    };
    for (auto& c : cases) {
        uint8_t* b = merge_base(c.rec, c.lo, c.hi);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.taken, b != nullptr);
        if (b) {
            EXPECT_EQ(0, memcmp(b, shadow.data() + (c.lo - r.import_lo), c.hi - c.lo));
        }
        free(b);
    }
    PoolRec no_shadow = r;
    no_shadow.smap = nullptr;
    EXPECT_EQ(nullptr, merge_base(&no_shadow, lo, lo + 100));
}

// ---- Merge-in --------------------------------------------------------------------------

TEST(MergeIn, CpuBytesAgainstPendingBases)
{
    // One byte per case: shadow byte f (the GPU's), the CPU's byte e, two bases.
    struct {
        const char* what;
        int cw, n;
        uint8_t f, e, b0, b1;
        uint8_t want_f, want_b0, want_b1;
        uint64_t wrote, over;
    } cases[] = {
        {"no base: the CPU's byte", 1, 0, 5, 9, 0, 0, 9, 0, 0, 1, 0},
        {"GPU unchanged: the CPU's byte", 1, 2, 5, 9, 5, 5, 9, 9, 9, 1, 0},
        {"GPU changed vs one base, CPU at the other's value", 1, 2, 6, 5, 5, 6, 6, 5, 6, 0, 0},
        {"both changed, CPU later, CPU wins", 1, 2, 6, 9, 5, 5, 9, 9, 9, 1, 1},
        {"both changed, GPU wins", 0, 2, 6, 9, 5, 5, 6, 5, 5, 0, 0},
    };
    for (auto& c : cases) {
        Knobs k;
        k.set("QELT_SHADOW_CPU_WINS", c.cw ? "1" : "0");
        // Guest [a, a + 3): the middle byte differs between CPU and shadow.
        uint8_t shadow[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t cpu[3] = {2, c.e, 4};
        uint8_t b0[3] = {2, c.b0, 4}, b1[3] = {2, c.b1, 4};
        shadow[2] = c.f;
        PoolRec r{};
        r.import_lo = 0x200000000ull;
        r.import_hi = r.import_lo + sizeof shadow;
        r.smap = shadow;
        uint64_t a = r.import_lo + 1;
        uint8_t* bases[2] = {b0, b1};
        uint64_t blo[2] = {a, a};
        uint64_t wrote = 0;
        capture_stderr([&] { wrote = merge_in(&r, a, a + 3, bases, blo, c.n, cpu); });
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.wrote, wrote);
        EXPECT_EQ(c.want_f, shadow[2]);
        if (c.n) {
            EXPECT_EQ(c.want_b0, b0[1]);
            EXPECT_EQ(c.want_b1, b1[1]);
        }
        EXPECT_EQ(c.over, merge_over);
        EXPECT_EQ(1, shadow[0]);
        EXPECT_EQ(5, shadow[4]);
    }
}

TEST(MergeIn, ReadsGuestMemoryAcrossPagesWithoutACapture)
{
    // The import starts at a page-aligned host area standing in for guest
    // memory; the CPU changed bytes on both sides of a page border.
    Area guest(3 * 4096);
    std::vector<uint8_t> shadow(3 * 4096);
    for (uint64_t i = 0; i < shadow.size(); i++)
        shadow[i] = guest.p[i] = (uint8_t)i;
    guest.p[4095] = 0xee;
    guest.p[4096] = 0xef;
    guest.p[3 * 4096 - 1] = 0xf0;   // outside [a, b)
    PoolRec r{};
    r.import_lo = (uint64_t)guest.p;
    r.import_hi = r.import_lo + shadow.size();
    r.smap = shadow.data();
    EXPECT_EQ(2u, merge_in(&r, r.import_lo + 10, r.import_lo + 2 * 4096 + 10, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(0xee, shadow[4095]);
    EXPECT_EQ(0xef, shadow[4096]);
    EXPECT_EQ((uint8_t)(3 * 4096 - 1), shadow[3 * 4096 - 1]);
}

// ---- Census -----------------------------------------------------------------------------

TEST(MergeCensus, LinesPerSizeClassThenCleared)
{
    Knobs k;
    k.set("QELT_WB_CENSUS", "1");
    k.set("QELT_SHADOW_CPU_WINS", "0");
    Area guest(2 * MiB + 4096);
    std::vector<uint8_t> base(2 * MiB, 3), s(base);
    for (uint64_t i = 1000; i < 1000 + 2048; i++)
        s[i] = 4;
    // 2 MiB twice (the second time the same range again), 4 KiB once with no change.
    merge_back((uint64_t)guest.p, 2 * MiB, s.data(), base.data(), nullptr);
    memset(guest.p, 0, 2 * MiB);
    merge_back((uint64_t)guest.p, 2 * MiB, s.data(), base.data(), nullptr);
    merge_back((uint64_t)guest.p + 2 * MiB, 4096, base.data(), base.data(), nullptr);
    std::string log = capture_stderr([] { merge_census_log(); });
    EXPECT_NE(std::string::npos,
              log.find("mem: merged write-backs up to 4096 KiB since the last line: 2 (0 nothing changed, 1 the same "
                       "range again), 4.0 MiB, GPU span 0.0 MiB, GPU changed 4.0 KiB, CPU changed 0.0 KiB, "))
        << log;
    EXPECT_NE(std::string::npos,
              log.find("mem: merged write-backs up to 4 KiB since the last line: 1 (1 nothing changed, 0 the same "
                       "range again), 0.0 MiB, GPU span 0.0 MiB, GPU changed 0.0 KiB, CPU changed 0.0 KiB, "))
        << log;
    EXPECT_EQ(std::string::npos, log.find("up to 64 KiB")) << log;
    EXPECT_EQ("", capture_stderr([] { merge_census_log(); }));
}

} // namespace

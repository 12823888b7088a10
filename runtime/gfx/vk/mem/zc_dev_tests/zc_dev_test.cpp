// Zero-copy arenas on lavapipe: the udmabuf device is stood in for by handing
// the memfd itself over as the dma-buf, which lavapipe imports by mapping, so
// GPU writes through a pool's buffer land in the guest's own pages and CPU
// writes reach the GPU without any copy.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "dev_fixture/zcspill.h"
#include "run.h"

namespace {

using namespace zcspill;

struct Zc : Device {
    void SetUp() override
    {
        setenv("QELT_UDMABUF", "1", 1);
        setenv("QELT_MEM_SPILL", "0", 1);
        plat_shared_set_udmabuf(&kMemfdOps);
        heap_size = 768 * MiB;
        Device::SetUp();
    }
    void TearDown() override
    {
        Device::TearDown();
        plat_shared_set_udmabuf(nullptr);
    }
    static std::string census()
    {
        return capture_stderr([] { zc_log(7); });
    }
};

void fill_pattern(uint8_t* p, uint64_t n, uint64_t seed)
{
    for (uint64_t i = 0; i < n; i++)
        p[i] = pattern(i + seed);
}

// The first offset in [0, n) where p differs from the pattern, or n.
uint64_t pattern_bad(const uint8_t* p, uint64_t n, uint64_t seed)
{
    for (uint64_t i = 0; i < n; i++)
        if (p[i] != pattern(i + seed))
            return i;
    return n;
}

TEST_F(Zc, ThePoolsBufferIsTheGuestsOwnPagesBothWays)
{
    // Off the 4 KiB grid: the arena takes the surrounding pages.
    const uint64_t off = 4 * MiB + 0x100, size = MiB;
    fill_pattern(g(4 * MiB), MiB + 4096, 0);
    pool_t* p = init(off, size);
    VkMemSpan s;
    PoolRec* r = back(p, &s);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->zc, 0) << "not on an arena";
    EXPECT_EQ(r->smap, nullptr);
    EXPECT_EQ(r->import_lo, heap + 4 * MiB);
    EXPECT_EQ(r->import_hi, heap + 5 * MiB + 4096);
    EXPECT_EQ(s.offset, 0x100u);
    for (uint64_t a = 0; a < MiB + 4096; a += 4096)
        ASSERT_NE(plat_mem_shared_at(heap + 4 * MiB + a), nullptr) << "page " << a / 4096;
    EXPECT_EQ(pattern_bad(g(4 * MiB), MiB + 4096, 0), MiB + 4096) << "the move lost bytes";

    // The GPU writes: the guest sees them at once.
    gpu_fill(s.buffer, 0x2000, 256, 0xA5A5A5A5u);
    for (uint64_t i = 0x1f00; i < 0x2200; i++) {
        uint8_t want = i >= 0x2000 && i < 0x2100 ? 0xA5 : pattern(i);
        ASSERT_EQ(g(4 * MiB)[i], want) << std::hex << "at +" << i;
    }
    // The CPU writes: the GPU reads them without a sync.
    fill_pattern(g(4 * MiB + 0x10000), 0x3000, 77);
    gpu_copy(s.buffer, 0x10000, 0x40000, 0x3000);
    EXPECT_EQ(pattern_bad(g(4 * MiB + 0x40000), 0x3000, 77), 0x3000u);
    EXPECT_NE(census().find("1 pools 1.0 MiB in 1 arenas of 64 MiB; pools swapped in 1, on pages of an earlier one 0, "
                            "refused 0"),
              std::string::npos)
        << census();
}

TEST_F(Zc, PoolsUpTo256MiBGoOnAnArenaOfTheirOwnLargerOnesAreShadowed)
{
    struct Row {
        uint64_t off, size;
        bool zc;
    } rows[] = {
        {0, 256 * MiB, true},
        {260 * MiB, 256 * MiB + 4 * KiB, false},
    };
    for (const Row& w : rows) {
        SCOPED_TRACE(w.size);
        pool_t* p = init(w.off, w.size);
        PoolRec* r = back(p);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->zc != 0, w.zc);
        EXPECT_EQ(r->smap != nullptr, !w.zc) << "the refused pool goes to a shadow";
        EXPECT_EQ(plat_mem_shared_at(heap + w.off + w.size - 1) != nullptr, w.zc);
    }
    std::string line = census();
    EXPECT_NE(line.find("1 pools 256.0 MiB in 1 arenas of 256 MiB; pools swapped in 1, on pages of an earlier one 0, "
                        "refused 1"),
              std::string::npos)
        << line;
}

TEST_F(Zc, AFinalizedPoolsPagesStayWithTheGuestAndServeTheNextPoolOverThem)
{
    const uint64_t off = 8 * MiB, size = 2 * MiB;
    fill_pattern(g(off), size, 3);
    pool_t* a = init(off, size);
    ASSERT_NE(back(a), nullptr);
    ASSERT_NE(back(a)->zc, 0);
    void* view = plat_mem_shared_at(heap + off);
    ASSERT_NE(view, nullptr);
    // The rest of the arena taken: the next search starts again at its first page.
    pool_t* filler = init(32 * MiB, 62 * MiB);
    ASSERT_NE(back(filler), nullptr);
    ASSERT_EQ(back(filler)->zc, back(a)->zc);
    fini(a);
    // The guest still maps the pages: a pool elsewhere must not take them.
    fill_pattern(g(off), size, 9);
    pool_t* other = init(off + 4 * MiB, size);
    VkMemSpan so;
    ASSERT_NE(back(other, &so), nullptr);
    ASSERT_NE(back(other)->zc, 0);
    const uint8_t* ov = (const uint8_t*)plat_mem_shared_at(heap + off + 4 * MiB);
    EXPECT_TRUE(ov + size <= (const uint8_t*)view || (const uint8_t*)view + size <= ov) << "pages taken twice";
    gpu_fill(so.buffer, 0, size, 0x5A5A5A5Au);
    EXPECT_EQ(pattern_bad(g(off), size, 9), size) << "the other pool's GPU write reached the first range";

    // A new pool over the same guest pages finds them in place, with the bytes
    // the CPU wrote since.
    pool_t* b = init(off, size);
    VkMemSpan s;
    PoolRec* r = back(b, &s);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->zc, 0);
    EXPECT_EQ(plat_mem_shared_at(heap + off), view) << "moved again";
    gpu_copy(s.buffer, 0, size / 2, size / 2);
    EXPECT_EQ(pattern_bad(g(off + size / 2), size / 2, 9), size / 2);
    std::string line = census();
    EXPECT_NE(line.find("3 pools 66.0 MiB in 2 arenas of 128 MiB; pools swapped in 3, on pages of an earlier one 1"),
              std::string::npos)
        << line;
}

TEST_F(Zc, APoolOverlappingALiveBackedPoolIsRefusedAndShadowed)
{
    pool_t* a = init(16 * MiB, MiB);
    VkMemSpan sa;
    ASSERT_NE(back(a, &sa), nullptr);
    ASSERT_NE(back(a)->zc, 0);
    pool_t* b = init(16 * MiB + 512 * KiB, MiB);
    PoolRec* rb = back(b);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->zc, 0);
    EXPECT_NE(rb->smap, nullptr);
    // Sharing one boundary page is an overlap too; a neighbour on the next page is not.
    pool_t* e = init(24 * MiB, 0x800);
    ASSERT_NE(back(e), nullptr);
    ASSERT_NE(back(e)->zc, 0);
    pool_t* c = init(24 * MiB + 0x800, 0x800);
    ASSERT_NE(back(c), nullptr);
    EXPECT_EQ(back(c)->zc, 0);
    pool_t* d = init(24 * MiB + 4 * KiB, 64 * KiB);
    ASSERT_NE(back(d), nullptr);
    EXPECT_NE(back(d)->zc, 0);
    gpu_fill(sa.buffer, 0, 4096, 0x11111111u);
    EXPECT_EQ(g(16 * MiB)[4095], 0x11);
    EXPECT_NE(census().find("refused 2"), std::string::npos) << census();
}

int refused_dev(void) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
int refused_create(int, int, uint64_t)
{
    errno = EPERM;
    return -1;
}
const PlatUdmabufOps kRefusing = {refused_dev, refused_create};

TEST_F(Zc, AfterTheMechanismStopsLivePoolsKeepWorkingAndNoArenaIsTried)
{
    // The first pool fills the standard arena, so the next needs a new one.
    pool_t* a = init(0, 64 * MiB);
    VkMemSpan sa;
    ASSERT_NE(back(a, &sa), nullptr);
    ASSERT_NE(back(a)->zc, 0);
    plat_shared_set_udmabuf(&kRefusing);
    pool_t* b = init(100 * MiB, MiB);
    PoolRec* rb = nullptr;
    std::string log = capture_stderr([&] { rb = back(b); });
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->zc, 0);
    EXPECT_NE(rb->smap, nullptr);
    EXPECT_NE(log.find("mem: zero-copy pools stop here (udmabuf refused): shadow copies from now on (1 arenas)"),
              std::string::npos)
        << log;

    // The device works again, but nothing tries it any more.
    plat_shared_set_udmabuf(&kMemfdOps);
    pool_t* c = init(200 * MiB, MiB);
    PoolRec* rc = nullptr;
    log = capture_stderr([&] { rc = back(c); });
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->zc, 0);
    EXPECT_EQ(log.find("zero-copy"), std::string::npos) << log;

    fill_pattern(g(0x100000), 0x2000, 5);
    gpu_copy(sa.buffer, 0x100000, 63 * MiB, 0x2000);
    EXPECT_EQ(pattern_bad(g(63 * MiB), 0x2000, 5), 0x2000u);
    EXPECT_NE(census().find("1 pools 64.0 MiB in 1 arenas of 64 MiB; pools swapped in 1, on pages of an earlier one "
                            "0, refused 2"),
              std::string::npos)
        << census();
}

// A pool of over 64 MiB whose arena cannot be made goes to a shadow alone;
// smaller pools still get arenas.
TEST_F(Zc, AFailedLargeArenaRefusesOnlyThatPool)
{
    pool_t* a = init(0, 64 * MiB);   // fills the first arena
    ASSERT_NE(back(a), nullptr);
    ASSERT_NE(back(a)->zc, 0);
    plat_shared_set_udmabuf(&kRefusing);
    pool_t* big = init(64 * MiB, 96 * MiB);
    PoolRec* rb = nullptr;
    std::string log = capture_stderr([&] { rb = back(big); });
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->zc, 0);
    EXPECT_NE(log.find("mem: zero-copy: no arena of 96 MiB (udmabuf refused): a shadow copy of that pool"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("stop here"), std::string::npos) << log;
    plat_shared_set_udmabuf(&kMemfdOps);
    pool_t* small = init(200 * MiB, MiB);   // needs a second arena
    ASSERT_NE(back(small), nullptr);
    EXPECT_EQ(back(small)->zc, 2) << "no second arena after a large pool's failure";
}

TEST_F(Zc, WithoutTheDmaBufExtensionArenasStayOff)
{
    vk_ctx()->has_dma_buf = 0;
    pool_t* p = init(MiB, MiB);
    PoolRec* r = nullptr;
    std::string log = capture_stderr([&] { r = back(p); });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->zc, 0);
    EXPECT_NE(r->smap, nullptr);
    EXPECT_NE(log.find("mem: QELT_UDMABUF: the driver has no VK_EXT_external_memory_dma_buf"), std::string::npos)
        << log;
    vk_ctx()->has_dma_buf = 1;
}

// A pool backed at its initialization (QELT_LAZY_POOLS=0) never goes on an arena.
struct ZcEager : Zc {
    void SetUp() override
    {
        setenv("QELT_LAZY_POOLS", "0", 1);
        Zc::SetUp();
    }
};

TEST_F(ZcEager, EagerlyBackedPoolsAreShadowed)
{
    pool_t* p = init(MiB, MiB);
    PoolRec* r = back(p);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->zc, 0);
    EXPECT_NE(r->smap, nullptr);
    EXPECT_EQ(plat_mem_shared_at(heap + MiB), nullptr);
}

// The setting decides once; only exactly "1" switches arenas on.
struct ZcSetting : Device, ::testing::WithParamInterface<std::pair<const char*, const char*>> {
    void SetUp() override
    {
        setenv("QELT_UDMABUF", GetParam().first, 1);
        setenv("QELT_MEM_SPILL", "0", 1);
        plat_shared_set_udmabuf(&kMemfdOps);
        Device::SetUp();
    }
    void TearDown() override
    {
        Device::TearDown();
        plat_shared_set_udmabuf(nullptr);
    }
};

TEST_P(ZcSetting, OnlyExactlyOneSwitchesArenasOn)
{
    const char* line = GetParam().second;
    pool_t* p = init(MiB, MiB);
    PoolRec* r = nullptr;
    std::string log = capture_stderr([&] { r = back(p); });
    ASSERT_NE(r, nullptr);
    bool on = strcmp(GetParam().first, "1") == 0;
    EXPECT_EQ(r->zc != 0, on);
    if (*line)
        EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("QELT_UDMABUF") != std::string::npos, *line != 0) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ZcSetting,
    ::testing::Values(std::make_pair("", ""), std::make_pair("0", ""),
                      std::make_pair("00", "mem: QELT_UDMABUF=00 is not 0 or 1: 0"),
                      std::make_pair("10", "mem: QELT_UDMABUF=10 is not 0 or 1: 0"),
                      std::make_pair("1", "mem: zero-copy pools on (QELT_UDMABUF): the GPU uses the game's own pages")));

// Without the test's stand-in the real device decides: with no /dev/udmabuf
// the first arena fails and the mechanism stops with the platform's reason.
struct ZcReal : Device {
    void SetUp() override
    {
        struct stat st;
        if (stat("/dev/udmabuf", &st) == 0)
            GTEST_SKIP() << "this machine has /dev/udmabuf";
        setenv("QELT_UDMABUF", "1", 1);
        setenv("QELT_MEM_SPILL", "0", 1);
        plat_shared_set_udmabuf(nullptr);
        Device::SetUp();
    }
};

TEST_F(ZcReal, WithoutTheDeviceTheFirstArenaStopsTheMechanism)
{
    pool_t* p = init(MiB, MiB);
    PoolRec* r = nullptr;
    std::string log = capture_stderr([&] { r = back(p); });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->zc, 0);
    EXPECT_NE(r->smap, nullptr);
    EXPECT_NE(log.find("mem: zero-copy pools stop here (/dev/udmabuf cannot be opened): shadow copies from now on (0 "
                       "arenas)"),
              std::string::npos)
        << log;
}

}  // namespace

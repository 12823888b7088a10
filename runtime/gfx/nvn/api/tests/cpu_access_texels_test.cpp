// CPU access to textures and mapped pools: strides, the checks before the back
// end is called, and the clipping of mapped-range invalidation.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// Checks CPU-side texel transfers and mapped-range invalidation up to the point where the back end
// would be called. One test calls the pitch calculation directly; the others go through the
// CpuAccess fixture, which passes arguments in simulated registers and installs a back end whose
// slots only append to g_texels and g_reads. A request that must pass is recognised by its entry
// in those lists. A bad texel request must end the process with code 70 and a given message, while
// an invalidation with nothing to do is simply not forwarded.
#define P(x) ((uint64_t)(uintptr_t)(x))

// Pitches follow from blocks: 13 x 5 texels in 4 x 4 blocks are 4 blocks by 2 rows, so 16-byte
// blocks give 64 and 128 bytes, 8-byte blocks 32 and 64. For RGBA8, 10 x 3 texels give 40 and 120,
// which makes a row stride of 39 or an image stride of 119 too small.
TEST(CpuAccessPitch, PitchesOfTexelTransfers)
{
    // rs and is are the strides asked for, where 0 means derive them. row and image are the
    // expected results and count only when rc is 0. The failures are -1 for an unknown format, -2
    // for a stride that is too small, -3 for a size that is not usable and -4 for a pitch beyond
    // 64 bits.
    struct Case {
        const char* what;
        int format;
        NVNcopyRegion r;
        uint64_t rs, is;
        int rc;
        uint64_t row, image;
    } cases[] = {
        {"BC 13x5, strides 0", 67, {0, 0, 0, 13, 5, 1}, 0, 0, 0, 64, 128},
        {"BC1 8-byte blocks", 65, {0, 0, 0, 13, 5, 1}, 0, 0, 0, 32, 64},
        {"RGBA8 strided, image pitch derived", 0x25, {0, 0, 0, 10, 3, 1}, 64, 0, 0, 64, 192},
        {"row stride one below the minimum", 0x25, {0, 0, 0, 10, 3, 1}, 39, 0, -2, 0, 0},
        {"row stride exactly the minimum", 0x25, {0, 0, 0, 10, 3, 1}, 40, 0, 0, 40, 120},
        {"image stride below rows x pitch", 0x25, {0, 0, 0, 10, 3, 1}, 0, 119, -2, 0, 0},
        {"image stride larger", 0x25, {0, 0, 0, 10, 3, 2}, 0, 4096, 0, 40, 4096},
        {"unknown format", 0, {0, 0, 0, 1, 1, 1}, 0, 0, -1, 0, 0},
        // 2^28 texels of 16 bytes are 2^32 bytes a row, which 32 bits wrap to 0.
        {"2^28 texels of RGBA32F", 46, {0, 0, 0, 1 << 28, 1, 1}, 0, 0, 0, 1ull << 32, 1ull << 32},
        {"2^28 x 16 rows of RGBA32F", 46, {0, 0, 0, 1 << 28, 16, 1}, 0, 0, 0, 1ull << 32, 1ull << 36},
        // (2^31 - 1) x 16 bytes a row times 2^31 - 1 rows is about 2^66.
        {"image pitch past 2^64", 46, {0, 0, 0, INT32_MAX, INT32_MAX, 1}, 0, 0, -4, 0, 0},
        {"row stride times rows past 2^64", 0x25, {0, 0, 0, 1, 4, 1}, 1ull << 62, 0, -4, 0, 0},
        {"width 0", 0x25, {0, 0, 0, 0, 3, 1}, 0, 0, -3, 0, 0},
        {"negative width", 0x25, {0, 0, 0, -1, 3, 1}, 0, 0, -3, 0, 0},
        {"negative height", 0x25, {0, 0, 0, 10, -3, 1}, 0, 0, -3, 0, 0},
        {"negative depth", 0x25, {0, 0, 0, 10, 3, -1}, 0, 0, -3, 0, 0},
        {"height and depth 0 are one row", 0x25, {0, 0, 0, 10, 0, 0}, 0, 0, 0, 40, 40},
    };
    for (const Case& k : cases) {
        uint64_t row = 0, image = 0;
        EXPECT_EQ(nvn_texel_pitches(k.format, &k.r, k.rs, k.is, &row, &image), k.rc) << k.what;
        if (k.rc == 0) {
            EXPECT_EQ(row, k.row) << k.what;
            EXPECT_EQ(image, k.image) << k.what;
        }
    }
}

// What the back end was asked to do.
struct Seen {
    // The pointers are stored as passed, so a test may compare them but must not follow them after
    // the view or fixture is gone.
    const tex_t* t;
    const view_t* v;
    // The buffer's address and the pitches as the back end gets them, after zero strides have been
    // replaced by derived ones.
    uint64_t buf, row, image;
    int write;
};
std::vector<Seen> g_texels;
std::vector<std::pair<uint64_t, uint64_t>> g_reads;

// Copies nothing, so a test may name a buffer without its contents changing. The region is not
// recorded.
void seen_read(const tex_t* t, const view_t* v, const NVNcopyRegion*, uint8_t* dst, uint64_t rs, uint64_t is)
{
    g_texels.push_back({t, v, P(dst), rs, is, 0});
}
void seen_write(const tex_t* t, const view_t* v, const NVNcopyRegion*, const uint8_t* src, uint64_t rs, uint64_t is)
{
    g_texels.push_back({t, v, P(src), rs, is, 1});
}
// Notes the address and the byte count after clipping.
void seen_guest_read(uint64_t a, uint64_t n) { g_reads.push_back({a, n}); }

// A CPU-visible pool over host memory, a GPU-only virtual pool in the window,
// and an RGBA8 texture; the null back end's texel and read slots record calls.
struct CpuAccess : ::testing::Test {
    // 64 KiB, which is also the size of the CPU-visible pool; the clipping and end-of-buffer cases
    // count from it.
    alignas(4096) static inline uint8_t mem[0x10000];
    alignas(16) uint8_t pool[256] = {}, gpool[256] = {}, pb[64] = {}, tex[128] = {};
    GfxBackend seen{};

    // Puts the values into x0, x1 and so on, and returns what the function left in x0. The Cpu is
    // new and zeroed for each call, so an argument that is not listed reads as 0.
    uint64_t call(GuestFn fn, std::initializer_list<uint64_t> a)
    {
        Cpu c{};
        int i = 0;
        for (uint64_t v : a)
            c.x[i++] = v;
        fn(&c);
        return c.x[0];
    }
    // Setting the defaults first clears what the previous pool left in the shared builder. A
    // failed ASSERT_EQ leaves only this function, not its caller, so SetUp would carry on.
    void make_pool(uint8_t* p, void* storage, uint64_t size, uint32_t flags)
    {
        call(nvnp_nvnMemoryPoolBuilderSetDefaults, {P(pb)});
        call(nvnp_nvnMemoryPoolBuilderSetStorage, {P(pb), P(storage), size});
        call(nvnp_nvnMemoryPoolBuilderSetFlags, {P(pb), flags});
        ASSERT_EQ(call(nvnp_nvnMemoryPoolInitialize, {P(p), P(pb)}), 1u);
    }
    void SetUp() override
    {
        rt_config()->gpu = "null";
        // Only three slots are replaced in a copy of the null back end; the rest keep their
        // functions. The copy is a fixture member because the pointer to it stays installed during
        // the test.
        seen = gfx_null_backend;
        seen.read_texels = seen_read;
        seen.write_texels = seen_write;
        seen.guest_read = seen_guest_read;
        gfx_backend_test_set(&seen);
        g_texels.clear();
        g_reads.clear();
        make_pool(pool, mem, sizeof mem, NVN_POOL_CPU_CACHED | 0x20);
        make_pool(gpool, nullptr, 0x20000, NVN_POOL_VIRTUAL | NVN_POOL_CPU_NO_ACCESS | 0x20);
        // The cases about GPU-only memory mean something only if this pool really lies in the
        // window.
        ASSERT_TRUE(nvn_in_gpu_window(P(((pool_t*)gpool)->mem)));
        // The texture is filled in by hand instead of through a builder: the magic marks it as a
        // texture, and the description is RGBA8, 2D, 64 x 64 with one layer. Tests that need
        // another shape overwrite these fields.
        tex_t* t = (tex_t*)tex;
        t->magic = NVN_MAGIC_TEX;
        t->d.target = 1, t->d.format = 0x25, t->d.width = 64, t->d.height = 64, t->d.depth = 1;
    }
    void TearDown() override
    {
        // The recording back end is taken out before the pools are finalized, while the fixture
        // that holds it still exists.
        gfx_backend_test_set(nullptr);
        call(nvnp_nvnMemoryPoolFinalize, {P(pool)});
        call(nvnp_nvnMemoryPoolFinalize, {P(gpool)});
    }
    // Always passes six arguments. The calls without strides simply get two zeros more than they
    // take.
    void texels(GuestFn fn, const void* view, const NVNcopyRegion* r, uint64_t buf, uint64_t rs = 0, uint64_t is = 0)
    {
        call(fn, {P(tex), P(view), P(r), buf, rs, is});
    }
    // A region through an optional view.
    struct RegionCase {
        // what names the case in a failure message; a null view means the texture itself.
        const char* what;
        NVNcopyRegion r;
        const void* view;
    };
    // Each region of fits reaches the back end for a read and a write; each of
    // refused ends the run as outside the texture.
    void check_regions(std::initializer_list<RegionCase> fits, std::initializer_list<RegionCase> refused)
    {
        // Reads and writes share the bounds check, so each fitting region must add exactly two
        // entries. The list is cleared per case to keep the count independent of the order.
        for (const RegionCase& k : fits) {
            g_texels.clear();
            texels(nvnp_nvnTextureReadTexels, k.view, &k.r, P(mem));
            texels(nvnp_nvnTextureWriteTexels, k.view, &k.r, P(mem));
            EXPECT_EQ(g_texels.size(), 2u) << k.what;
        }
        // The exit happens in a child process, so the fixture in this process stays as it was for
        // the next case.
        for (const RegionCase& k : refused)
            EXPECT_EXIT(texels(nvnp_nvnTextureReadTexels, k.view, &k.r, P(mem)), ::testing::ExitedWithCode(70),
                        "nvn: ReadTexels: region .* is empty or outside the texture")
                << k.what;
    }
};

TEST_F(CpuAccess, TexelsReachTheBackEndWithTheirPitches)
{
    NVNcopyRegion r{0, 0, 0, 10, 3, 1};
    texels(nvnp_nvnTextureReadTexels, nullptr, &r, P(mem));
    // An image stride of 0 is derived from the given row stride, not from the tight one: 64 x 3
    // rows = 192.
    texels(nvnp_nvnTextureReadTexelsStrided, nullptr, &r, P(mem + 256), 64, 0);
    alignas(16) uint8_t view[16] = {};
    call(nvnp_nvnTextureViewSetDefaults, {P(view)});
    // The same format as the texture, so this view does not reinterpret and the write is allowed.
    // A null view, as in the first read, reaches the back end as null.
    call(nvnp_nvnTextureViewSetFormat, {P(view), 0x25});
    texels(nvnp_nvnTextureWriteTexels, view, &r, P(mem + 1024));
    // An assertion, as the lines below index the list.
    ASSERT_EQ(g_texels.size(), 3u);
    EXPECT_EQ(g_texels[0].row, 40u); EXPECT_EQ(g_texels[0].image, 120u); EXPECT_EQ(g_texels[0].v, nullptr);
    EXPECT_EQ(g_texels[1].row, 64u); EXPECT_EQ(g_texels[1].image, 192u); EXPECT_EQ(g_texels[1].buf, P(mem + 256));
    EXPECT_EQ(g_texels[2].write, 1); EXPECT_EQ(g_texels[2].v, (const view_t*)view);
    EXPECT_EQ(g_texels[2].t, (const tex_t*)tex);
    // A read may reinterpret the format through its view.
    call(nvnp_nvnTextureViewSetFormat, {P(view), 0x26});
    texels(nvnp_nvnTextureReadTexels, view, &r, P(mem));
    EXPECT_EQ(g_texels.size(), 4u);
}

TEST_F(CpuAccess, InvalidationIsClippedToThePool)
{
    pool_t* p = (pool_t*)pool;
    const uint64_t base = P(mem), size = sizeof mem;
    // off is signed, since one case starts before the pool. It travels through a 64-bit register
    // as its two's complement, so -16 arrives as a huge unsigned value and must still be refused.
    struct Case {
        const char* what;
        pool_t* pool;
        int64_t off;
        uint64_t size;
        bool called;
        uint64_t addr, n;
    } cases[] = {
        {"inside", p, 0x100, 0x200, true, base + 0x100, 0x200},
        {"beyond the end: clipped", p, 0xF000, 0x4000, true, base + 0xF000, 0x1000},
        {"offset at the pool size", p, (int64_t)size, 16, false, 0, 0},
        {"size 0", p, 0, 0, false, 0, 0},
        {"negative offset", p, -16, 64, false, 0, 0},
        {"GPU-only window", (pool_t*)gpool, 0, 0x1000, false, 0, 0},
        {"no pool", nullptr, 0, 16, false, 0, 0},
    };
    // In the clipped case 0xF000 + 0x4000 = 0x13000 passes the pool's end at 0x10000, so 0x1000
    // bytes remain. An offset equal to the pool size leaves none, and the back end is not called
    // at all.
    for (const Case& k : cases) {
        g_reads.clear();
        call(nvnp_nvnMemoryPoolInvalidateMappedRange, {P(k.pool), (uint64_t)k.off, k.size});
        ASSERT_EQ(g_reads.size(), k.called ? 1u : 0u) << k.what;
        if (k.called) {
            EXPECT_EQ(g_reads[0].first, k.addr) << k.what;
            EXPECT_EQ(g_reads[0].second, k.n) << k.what;
        }
    }
    EXPECT_EQ(call(nvnp_nvnMemoryPoolGetSize, {P(pool)}), size);
    call(nvnp_nvnMemoryPoolFinalize, {P(pool)});
    g_reads.clear();
    // Calls the internal function directly with the address of the finalized pool, which still
    // exists as memory in the fixture.
    nvn_pool_invalidate(p, 0, 16);
    EXPECT_TRUE(g_reads.empty()) << "a finalized pool is no pool";
    // TearDown finalizes this pool, so it has to be initialized again.
    make_pool(pool, mem, sizeof mem, NVN_POOL_CPU_CACHED | 0x20);
}

using CpuAccessDeathTest = CpuAccess;

TEST_F(CpuAccessDeathTest, BadRequestsEndTheRunBeforeAnyByteMoves)
{
    NVNcopyRegion r{0, 0, 0, 10, 3, 1};
    // A row of 10 RGBA8 texels needs 40 bytes, so 39 is the largest stride that must fail.
    EXPECT_EXIT(texels(nvnp_nvnTextureReadTexelsStrided, nullptr, &r, P(mem), 39, 0), ::testing::ExitedWithCode(70),
                "nvn: ReadTexels: stride smaller than the region");
    alignas(16) uint8_t view[16] = {};
    // The same view format that a read accepts in TexelsReachTheBackEndWithTheirPitches; for a
    // write it is fatal.
    call(nvnp_nvnTextureViewSetFormat, {P(view), 0x26});
    EXPECT_EXIT(texels(nvnp_nvnTextureWriteTexels, view, &r, P(mem)), ::testing::ExitedWithCode(70),
                "nvn: WriteTexels: format-reinterpreting view not supported");
    ((tex_t*)tex)->d.format = 0;
    EXPECT_EXIT(texels(nvnp_nvnTextureWriteTexels, nullptr, &r, P(mem)), ::testing::ExitedWithCode(70),
                "nvn: WriteTexels: unknown format 0");
    ((tex_t*)tex)->d.format = 0x25;
    // The GPU-only window has no CPU bytes; memory outside every pool and the
    // guest layout is not the game's; a buffer running off the pool's end neither.
    const uint64_t window = P(((pool_t*)gpool)->mem);
    alignas(16) static uint8_t host[256];
    // The region takes 3 rows of 40 bytes, 120 in all. The fourth buffer begins inside the pool
    // but has only 64 bytes left there, so checking the start address alone would not do.
    for (uint64_t buf : {window, window + 0x100, P(host), P(mem + sizeof mem - 64), (uint64_t)0}) {
        EXPECT_EXIT(texels(nvnp_nvnTextureReadTexels, nullptr, &r, buf), ::testing::ExitedWithCode(70),
                    "nvn: ReadTexels: buffer .* is not CPU memory of the game")
            << std::hex << buf;
    }
    EXPECT_EXIT(texels(nvnp_nvnTextureWriteTexels, nullptr, &r, window), ::testing::ExitedWithCode(70),
                "nvn: WriteTexels: buffer");
}

TEST_F(CpuAccessDeathTest, StridesWhoseExtentWrapsAreRefused)
{
    // Three slices 2^63 apart: the extent wraps to a few bytes inside the pool,
    // yet the back end would write 2^63 bytes past the buffer.
    ((tex_t*)tex)->d.target = 4, ((tex_t*)tex)->d.depth = 3;  // a 2D array of three layers
    // Three slices of three rows, so both strides are multiplied by 2 to reach the last row.
    NVNcopyRegion r{0, 0, 0, 10, 3, 3};
    struct Case {
        const char* what;
        uint64_t rs, is;
    } cases[] = {
        {"image stride", 64, 0x8000000000000000ull},
        {"row stride", 0x4000000000000000ull, 0},
    };
    // With the image stride, the third slice starts at 2 x 2^63 = 2^64, which wraps to 0. With the
    // row stride, the image pitch is 3 x 2^62 and still fits in 64 bits, so the pitch calculation
    // lets it pass; the last row then starts at 2 x 3 x 2^62 + 2 x 2^62 = 2^65, again 0 after
    // wrapping. Either way only the check of the whole extent can refuse it.
    for (const Case& k : cases) {
        EXPECT_EXIT(texels(nvnp_nvnTextureReadTexelsStrided, nullptr, &r, P(mem), k.rs, k.is),
                    ::testing::ExitedWithCode(70), "nvn: ReadTexels: buffer .* is not CPU memory of the game")
            << k.what;
        EXPECT_EXIT(texels(nvnp_nvnTextureWriteTexelsStrided, nullptr, &r, P(mem), k.rs, k.is),
                    ::testing::ExitedWithCode(70), "nvn: WriteTexels: buffer")
            << k.what;
    }
}

TEST_F(CpuAccessDeathTest, RegionsOutsideTheTextureOrOfNoSizeAreRefused)
{
    // The fixture's texture is 2D, 64 x 64, one layer; level 2 is 16 x 16.
    alignas(16) uint8_t level2[16] = {};
    call(nvnp_nvnTextureViewSetDefaults, {P(level2)});
    // Level 2, one level: 64 >> 2 = 16 texels each way.
    call(nvnp_nvnTextureViewSetLevels, {P(level2), 2, 1});
    // Just past the edge is enough to be refused: 60 + 5 = 65 and 63 + 2 = 65 against 64. The sum
    // with INT32_MAX twice does not fit in 32 signed bits and must not come out as a small or
    // negative end.
    struct Case {
        const char* what;
        NVNcopyRegion r;
        const void* view;
    } refused[] = {
        {"past the right edge", {60, 0, 0, 5, 1, 1}, nullptr},
        {"past the bottom edge", {0, 63, 0, 1, 2, 1}, nullptr},
        {"a second slice of a 2D texture", {0, 0, 0, 4, 4, 2}, nullptr},
        {"z offset 1 of a 2D texture", {0, 0, 1, 4, 4, 1}, nullptr},
        {"negative x", {-1, 0, 0, 4, 4, 1}, nullptr},
        {"negative y", {0, -4, 0, 4, 4, 1}, nullptr},
        {"width 0", {0, 0, 0, 0, 4, 1}, nullptr},
        {"negative height", {0, 0, 0, 4, -4, 1}, nullptr},
        {"offset plus width past 2^31", {INT32_MAX, 0, 0, INT32_MAX, 1, 1}, nullptr},
        {"17 texels of level 2", {0, 0, 0, 17, 1, 1}, level2},
        {"row 16 of level 2", {0, 16, 0, 1, 1, 1}, level2},
    };
    // The buffer is the start of a 64 KiB pool and larger than these regions need, so the message
    // must come from the region check.
    for (const Case& k : refused) {
        EXPECT_EXIT(texels(nvnp_nvnTextureReadTexels, k.view, &k.r, P(mem)), ::testing::ExitedWithCode(70),
                    "nvn: ReadTexels: region .* is empty or outside the texture")
            << k.what;
        EXPECT_EXIT(texels(nvnp_nvnTextureWriteTexels, k.view, &k.r, P(mem)), ::testing::ExitedWithCode(70),
                    "nvn: WriteTexels: region .* is empty or outside the texture")
            << k.what;
    }
    // Edges that fit reach the back end.
    const Case fits[] = {
        {"the whole texture", {0, 0, 0, 64, 64, 1}, nullptr},
        {"the last texel", {63, 63, 0, 1, 1, 1}, nullptr},
        {"height and depth 0: one row of one slice", {0, 63, 0, 64, 0, 0}, nullptr},
        {"the whole of level 2", {0, 0, 0, 16, 16, 1}, level2},
    };
    // Even the whole texture, 64 x 64 x 4 = 16,384 bytes, fits the buffer, so a case that fails
    // here fails on its region.
    for (const Case& k : fits) {
        g_texels.clear();
        texels(nvnp_nvnTextureReadTexels, k.view, &k.r, P(mem));
        EXPECT_EQ(g_texels.size(), 1u) << k.what;
    }
}

TEST_F(CpuAccessDeathTest, LayersOfA1DArrayAreTheRegionsZ)
{
    // A 1D array of 8 layers (its height), 64 texels wide. The back ends take
    // the region's z as the layer of every target but 3D, this one included.
    tex_t* t = (tex_t*)tex;
    // The layer count stands in the height and the depth stays 1, so a check that took z against
    // the depth would refuse layers 1 to 7.
    t->d.target = 3, t->d.width = 64, t->d.height = 8, t->d.depth = 1;
    alignas(16) uint8_t from4[16] = {};
    call(nvnp_nvnTextureViewSetDefaults, {P(from4)});
    // First layer 4, four layers. The region's z counts from there: z 3 is layer 7, the last one,
    // and z 4 would be layer 8.
    call(nvnp_nvnTextureViewSetLayers, {P(from4), 4, 4});
    check_regions(
        {
            {"layer 5", {0, 0, 5, 64, 1, 1}, nullptr},
            {"all 8 layers", {0, 0, 0, 64, 1, 8}, nullptr},
            {"layer 3 after the view's first layer 4", {0, 0, 3, 16, 1, 1}, from4},
        },
        {
            {"layer 8", {0, 0, 8, 64, 1, 1}, nullptr},
            {"row 1 of a 1D layer", {0, 1, 0, 64, 1, 1}, nullptr},
            {"layer 4 after the view's first layer 4", {0, 0, 4, 16, 1, 1}, from4},
        });
}

TEST_F(CpuAccessDeathTest, CompressedRegionsAreBoundedByTheLevelsBlocks)
{
    // BC1 (4 x 4 blocks of 8 bytes), 30 x 30: 8 x 8 blocks, the last row and
    // column of them partly outside the texture. Level 3 is 3 x 3, one block.
    tex_t* t = (tex_t*)tex;
    // 30 texels round up to 8 blocks, so a region may reach 32 but not 36. Level 3 is 30 >> 3 = 3
    // texels wide, which rounds up to a single 4 x 4 block; four levels are set so that it exists.
    t->d.format = 65, t->d.width = 30, t->d.height = 30, t->d.levels = 4;
    alignas(16) uint8_t level3[16] = {};
    call(nvnp_nvnTextureViewSetDefaults, {P(level3)});
    call(nvnp_nvnTextureViewSetLevels, {P(level3), 3, 1});
    // Regions may end at the texture's own size or at the end of its last block: 28 + 4 = 32 is
    // accepted although the texture stops at 30.
    check_regions(
        {
            {"all blocks, rounded up", {0, 0, 0, 32, 32, 1}, nullptr},
            {"the texture's own size", {0, 0, 0, 30, 30, 1}, nullptr},
            {"the last block", {28, 28, 0, 4, 4, 1}, nullptr},
            {"the one block of level 3", {0, 0, 0, 4, 4, 1}, level3},
        },
        {
            {"a ninth block column", {0, 0, 0, 36, 4, 1}, nullptr},
            {"a block past the bottom", {0, 32, 0, 4, 4, 1}, nullptr},
            {"a second block of level 3", {4, 0, 0, 4, 4, 1}, level3},
        });
}

TEST_F(CpuAccessDeathTest, ARowOf2To32BytesIsCheckedAgainstTheBuffer)
{
    // 2^28 texels of a 16-byte format: a row of 2^32 bytes, far beyond the 64 KiB
    // pool the buffer lies in. In 32 bits the pitch was 0 and the back end got it.
    tex_t* t = (tex_t*)tex;
    // The texture is made as wide as the region, so the region check passes and the buffer check
    // has to catch the size.
    t->d.format = 46, t->d.width = 1u << 28, t->d.height = 1;
    NVNcopyRegion r{0, 0, 0, 1 << 28, 1, 1};
    // The message must give the full 0x100000000 bytes, which shows that the size was not cut to
    // 32 bits on its way to the check.
    EXPECT_EXIT(texels(nvnp_nvnTextureReadTexels, nullptr, &r, P(mem)), ::testing::ExitedWithCode(70),
                "nvn: ReadTexels: buffer .* \\(0x100000000 bytes\\) is not CPU memory of the game");
    EXPECT_EXIT(texels(nvnp_nvnTextureWriteTexels, nullptr, &r, P(mem)), ::testing::ExitedWithCode(70),
                "nvn: WriteTexels: buffer .* \\(0x100000000 bytes\\) is not CPU memory of the game");
    // Two layers of one row at an image stride whose second slice wraps.
    t->d.target = 4, t->d.depth = 2;
    // The derived row pitch of 2^32 is below the image stride of 2^63, so the strides are accepted
    // as such and the refusal has to name the buffer.
    NVNcopyRegion r2{0, 0, 0, 1 << 28, 1, 2};
    EXPECT_EXIT(texels(nvnp_nvnTextureReadTexelsStrided, nullptr, &r2, P(mem), 0, 1ull << 63),
                ::testing::ExitedWithCode(70), "nvn: ReadTexels: buffer .* is not CPU memory of the game");
}

}  // namespace

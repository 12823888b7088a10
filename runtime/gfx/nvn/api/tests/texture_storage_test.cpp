// Texture storage against its memory pool: a texture whose storage does not lie
// inside its pool ends the run before any packaged byte is copied.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/api/tests/nvn_call.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

#define P(x) ((uint64_t)(uintptr_t)(x))

constexpr size_t kPool = 4096;    // the pool's bytes
constexpr size_t kMap = 0x10000;  // the mapping the pool begins, so that a stray copy stays mapped

// A 4 KiB pool at the start of a shared mapping: a death test's child writes
// into the same pages, so the parent sees what the child copied before it died.
struct TexStorage : ::testing::Test {
    Cpu c{};
    uint8_t* map = nullptr;
    alignas(16) uint8_t pool[256] = {}, pb[64] = {}, tb[128] = {}, tex[128] = {};
    alignas(16) uint8_t pkg[0x8000];

    void SetUp() override
    {
        rt_config()->gpu = "null";
        map = (uint8_t*)mmap(nullptr, kMap, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        memset(map, 0xEE, kMap);
        memset(pkg, 0x5A, sizeof pkg);
        ASSERT_EQ(nvn_test_pool(c, pool, pb, map, kPool), 1u);
    }
    void TearDown() override
    {
        nvn_call(c, nvnp_nvnTextureFinalize, tex);
        nvn_call(c, nvnp_nvnMemoryPoolFinalize, pool);
        munmap(map, kMap);
    }
    // An RGBA8 2D texture of w x h at offset off of the pool; its storage size.
    uint64_t builder(uint32_t w, uint32_t h, int64_t off, bool packaged)
    {
        nvn_call(c, nvnp_nvnTextureBuilderSetDefaults, tb);
        nvn_call(c, nvnp_nvnTextureBuilderSetTarget, tb, 1);
        nvn_call(c, nvnp_nvnTextureBuilderSetFormat, tb, 0x25);
        nvn_call(c, nvnp_nvnTextureBuilderSetSize2D, tb, w, h);
        nvn_call(c, nvnp_nvnTextureBuilderSetStorage, tb, pool, (uint64_t)off);
        nvn_call(c, nvnp_nvnTextureBuilderSetPackagedTextureData, tb, packaged ? pkg : nullptr);
        return nvn_call(c, nvnp_nvnTextureBuilderGetStorageSize, tb);
    }
    size_t untouched_from(size_t at) const
    {
        size_t n = 0;
        for (size_t i = at; i < kMap && map[i] == 0xEE; i++)
            n++;
        return n;
    }
};

using TexStorageDeathTest = TexStorage;

TEST_F(TexStorageDeathTest, StorageOutsideItsPoolEndsTheRunWithNothingCopied)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this process's shared pages
    const uint64_t small = builder(8, 8, 0, true);
    ASSERT_GE(small, 8u * 8 * 4);
    ASSERT_LE(small, kPool);
    struct Case {
        const char* what;
        uint32_t w, h;
        int64_t off;
        bool packaged;
    } cases[] = {
        // 64 x 64 x 4 bytes is 16 KiB at least: four times the pool.
        {"64x64 RGBA8 in a 4 KiB pool", 64, 64, 0, true},
        {"8x8 one byte short of fitting", 8, 8, (int64_t)(kPool - small + 1), true},
        {"offset at the pool's end", 8, 8, (int64_t)kPool, true},
        {"offset past the pool's end", 8, 8, 0x8000, true},
        {"negative offset", 8, 8, -(int64_t)small, true},
        {"offset that wraps with the size", 8, 8, INT64_MAX, true},
        {"no packaged data, storage still outside", 64, 64, 0, false},
    };
    for (const Case& k : cases) {
        builder(k.w, k.h, k.off, k.packaged);
        EXPECT_EXIT(nvn_call(c, nvnp_nvnTextureInitialize, tex, tb), ::testing::ExitedWithCode(70),
                    "FATAL: nvn: texture 0x[0-9a-f]+ storage at offset .* outside its pool 0x[0-9a-f]+ of 0x1000 bytes")
            << k.what;
        EXPECT_EQ(untouched_from(0), kMap) << k.what << ": bytes were copied before the run ended";
    }
}

TEST_F(TexStorage, StorageThatEndsAtThePoolsEndIsCopiedIn)
{
    const uint64_t size = builder(8, 8, 0, true);
    const uint64_t off = kPool - size;
    builder(8, 8, (int64_t)off, true);
    ASSERT_EQ(nvn_call(c, nvnp_nvnTextureInitialize, tex, tb), 1u);
    const tex_t* t = (const tex_t*)tex;
    EXPECT_EQ(t->mem, map + off);
    EXPECT_EQ(untouched_from(0), off);
    for (uint64_t i = 0; i < size; i++)
        ASSERT_EQ(map[off + i], 0x5A) << i;
    EXPECT_EQ(untouched_from(kPool), kMap - kPool);
}

}  // namespace

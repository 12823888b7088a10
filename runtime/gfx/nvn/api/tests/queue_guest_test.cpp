// Guest addresses the game passes are checked before the host touches them,
// and early-read ranges past the list's end are counted.
#include <gtest/gtest.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// One 4096-byte pool is registered, then ranges in and around it are probed. A range passes only
// when it lies whole inside: mem + 4080 with 16 bytes ends exactly at 4096, while mem + 4088 would
// end at 4104. In the last case the end itself overflows, since ~0ull - 4 plus 16 wraps round to
// 11.
TEST(GuestRanges, PoolsOnlyAndNeverTheGpuWindow)
{
    rt_config()->gpu = "null";
    alignas(16) static uint8_t mem[4096];
    alignas(16) uint8_t pool[256] = {}, pb[64] = {};
    // Arguments go in from x[0] upwards and a result comes back in x[0], so x[0] is loaded again
    // before a call that follows one with a result.
    Cpu c{};
    c.x[0] = (uint64_t)pb;
    nvnp_nvnMemoryPoolBuilderSetDefaults(&c);
    c.x[0] = (uint64_t)pb, c.x[1] = (uint64_t)mem, c.x[2] = sizeof mem;
    nvnp_nvnMemoryPoolBuilderSetStorage(&c);
    c.x[0] = (uint64_t)pb, c.x[1] = 0x4;
    nvnp_nvnMemoryPoolBuilderSetFlags(&c);
    c.x[0] = (uint64_t)pool, c.x[1] = (uint64_t)pb;
    nvnp_nvnMemoryPoolInitialize(&c);
    struct Case {
        uint64_t addr, size;
        int ok;
    } cases[] = {
        {(uint64_t)mem, 16, 1},
        {(uint64_t)mem + 4080, 16, 1},
        {(uint64_t)mem + 4088, 16, 0},  // runs past the pool
        {NVN_GPU_WINDOW_LO, 16, 0},
        {NVN_GPU_WINDOW_HI - 8, 8, 0},
        {0, 16, 0},
        {~0ull - 4, 16, 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(nvn_guest_range_ok(k.addr, k.size), k.ok) << std::hex << k.addr;
    // The pool object lives on this stack frame, so it is finalized before the frame goes away.
    c.x[0] = (uint64_t)pool;
    nvnp_nvnMemoryPoolFinalize(&c);
}

TEST(QueueBuilder, DefaultsAndMemorySize)
{
    alignas(16) uint8_t qb[64] = {};
    Cpu c{};
    c.x[0] = (uint64_t)qb;
    nvnp_nvnQueueBuilderSetDefaults(&c);
    // The builder pointer is still in x[0], so this relies on SetDefaults leaving that register
    // alone.
    nvnp_nvnQueueBuilderGetQueueMemorySize(&c);
    EXPECT_EQ(c.x[0], 0x54000u);
}

TEST(Events, CpuSignalAddsAndAnUnbackedEventIsRefused)
{
    rt_config()->gpu = "null";  // the pool registers with the back end
    alignas(16) static uint8_t mem[256];
    alignas(16) uint8_t pool[256] = {}, pb[64] = {}, evb[32] = {}, ev[64] = {};
    Cpu c{};
    c.x[0] = (uint64_t)pb;
    nvnp_nvnMemoryPoolBuilderSetDefaults(&c);
    c.x[0] = (uint64_t)pb, c.x[1] = (uint64_t)mem, c.x[2] = sizeof mem;
    nvnp_nvnMemoryPoolBuilderSetStorage(&c);
    c.x[0] = (uint64_t)pool, c.x[1] = (uint64_t)pb;
    nvnp_nvnMemoryPoolInitialize(&c);
    c.x[0] = (uint64_t)evb, c.x[1] = (uint64_t)pool, c.x[2] = 256;  // no word left at the end
    nvnp_nvnEventBuilderSetStorage(&c);
    c.x[0] = (uint64_t)ev, c.x[1] = (uint64_t)evb;
    nvnp_nvnEventInitialize(&c);
    EXPECT_EQ(c.x[0], 0u);
    // Offset 16 leaves room for the 4-byte word, so the same builder now gives an event that
    // initializes.
    c.x[0] = (uint64_t)evb, c.x[1] = (uint64_t)pool, c.x[2] = 16;
    nvnp_nvnEventBuilderSetStorage(&c);
    c.x[0] = (uint64_t)ev, c.x[1] = (uint64_t)evb;
    nvnp_nvnEventInitialize(&c);
    ASSERT_EQ(c.x[0], 1u);
    *(uint32_t*)(mem + 16) = 7;
    // Mode 1 adds: the word in the pool's memory starts at 7, and 7 + 2 gives the 9 read back. A
    // plain store would give 2.
    c.x[0] = (uint64_t)ev, c.x[1] = 1, c.x[2] = 2;
    nvnp_nvnEventSignal(&c);
    c.x[0] = (uint64_t)ev;
    nvnp_nvnEventGetValue(&c);
    EXPECT_EQ(c.x[0], 9u);
    c.x[0] = (uint64_t)pool;
    nvnp_nvnMemoryPoolFinalize(&c);
}

}  // namespace

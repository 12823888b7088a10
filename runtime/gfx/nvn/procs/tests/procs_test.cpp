// The entry-point table and entry points called as the game calls them.
#include <gtest/gtest.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"

namespace {

// Checks the entry-point table, then calls entry points directly by loading a Cpu's registers and
// reading back x0 or the memory they wrote. Since x0 carries both the first argument and the
// result, the object tests load it again before each call. Cases that must end the run use
// EXPECT_EXIT, which runs the statement in a child process, so the test itself goes on. The last
// test starts the built program instead and judges its exit code and output.
TEST(NvnProcs, TableHas717SortedNamesAnd527Implemented)
{
    nvn_procs_register();
    // The second call must change nothing: the table is already filled.
    nvn_procs_register();
    ASSERT_EQ(nprocs, 717);
    // Strictly ascending order also rules out duplicate names, which would make the result of
    // bsearch ambiguous.
    for (int i = 1; i < nprocs; i++)
        ASSERT_LT(strcmp(procs[i - 1].name, procs[i].name), 0) << procs[i].name;
    int implemented = 0;
    // Counts status 1 and 2 alike, so names that are accepted and ignored are among the 527.
    for (const NvnProcDef& d : nvn_proc_defs)
        implemented += d.status != 0;
    EXPECT_EQ(implemented, 527);
    // Names the table calls implemented whose families are built here have
    // their own entry point, not the fatal default.
    for (const char* n : {"nvnDeviceGetInteger", "nvnMemoryPoolInitialize", "nvnTextureInitialize",
                          "nvnSamplerInitialize", "nvnProgramSetShaders", "nvnBlendStateSetDefaults",
                          "nvnCommandBufferSetLineWidth", "nvnDeviceGetProcAddress"}) {
        const NvnProcDef* d = nullptr;
        for (const NvnProcDef& e : nvn_proc_defs)
            if (strcmp(e.hostname + 4, n) == 0)
                d = &e;
        ASSERT_TRUE(d) << n;
        EXPECT_NE(d->fn, d->dflt) << n;
    }
    uint64_t a = nvn_proc_address("nvnQueueSubmitCommands");
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a, nvn_proc_address("nvnQueueSubmitCommands"));
    // The address maps back to the host function under its registered name, prefix included.
    EXPECT_STREQ(hostfn_name(a), "nvn:nvnQueueSubmitCommands");
    EXPECT_EQ(nvn_proc_address(nullptr), 0u);
    EXPECT_EQ(nvn_proc_address("nvnNoSuchThing"), 0u);
    // GetStorageSize is one of two DLSS network builder names kept from the sdk; other suffixes,
    // such as SetPreset, go there.
    EXPECT_EQ(nvn2_use_sdk_proc("nvnDlssNetworkBuilderGetStorageSize"), 0);
    EXPECT_EQ(nvn2_use_sdk_proc("nvnDlssNetworkBuilderSetPreset"), 1);
}

TEST(NvnProcsDeathTest, UnimplementedEndsTheRunWithItsName)
{
    // Both calls must exit with code 70 and print the given text on stderr; the two messages tell
    // apart an unimplemented name and one whose signature is not identified.
    Cpu c{};
    EXPECT_EXIT(nvnp_nvnSyncGetNvRmSyncNVX(&c), ::testing::ExitedWithCode(70),
                "NVN nvnSyncGetNvRmSyncNVX is not implemented");
    EXPECT_EXIT(nvnp_nvnProgramGetSubtileSize(&c), ::testing::ExitedWithCode(70),
                "nvnProgramGetSubtileSize: signature not identified");
}

TEST(NvnProcs, CallCountingFlushesEvery1024Calls)
{
    alignas(8) uint8_t dev[32] = {};
    Cpu c{};
    c.x[0] = (uint64_t)dev;
    // Gets the first-call slow path out of the way, so that the loop below depends on the thread's
    // count alone.
    nvnp_nvnDeviceGetFlags(&c);  // first call: seen
    uint64_t before = gfx_stats().nvn_calls;
    // Starts the thread's count at a known value: 1023 calls bring it to 1023, still under the
    // limit, and the next one reaches 1024 and flushes.
    nvn_tls_calls = 0;
    for (int i = 0; i < 1023; i++) {
        c.x[0] = (uint64_t)dev;
        nvnp_nvnDeviceGetFlags(&c);
    }
    EXPECT_EQ(gfx_stats().nvn_calls, before);
    c.x[0] = (uint64_t)dev;
    nvnp_nvnDeviceGetFlags(&c);
    EXPECT_EQ(gfx_stats().nvn_calls, before + 1024);
    // The flush empties the thread's count, so the same calls are not added twice.
    EXPECT_EQ(nvn_tls_calls, 0u);
}

// Equal views compare equal byte for byte: the pad bytes are cleared.
TEST(NvnObjects, ViewsAndSamplersAsTheGameUsesThem)
{
    alignas(8) uint8_t a[16], b[16];
    // Different fill patterns expose any byte the calls leave unwritten, since it would differ
    // between a and b.
    memset(a, 0xFF, 16), memset(b, 0x11, 16);
    Cpu c{};
    for (uint8_t* v : {a, b}) {
        c.x[0] = (uint64_t)v;
        nvnp_nvnTextureViewSetDefaults(&c);
        c.x[0] = (uint64_t)v, c.x[1] = 2, c.x[2] = 3;
        nvnp_nvnTextureViewSetLevels(&c);
    }
    EXPECT_EQ(memcmp(a, b, 16), 0);
    c.x[0] = (uint64_t)a, c.x[1] = (uint64_t)b;
    nvnp_nvnTextureViewCompare(&c);
    EXPECT_EQ(c.x[0], 1u);

    alignas(8) uint8_t sb[96] = {}, s[48] = {};
    c.x[0] = (uint64_t)sb;
    nvnp_nvnSamplerBuilderSetDefaults(&c);
    int32_t bi[4] = {-1, 0, 5, 7};
    c.x[0] = (uint64_t)sb, c.x[1] = (uint64_t)bi;
    nvnp_nvnSamplerBuilderSetBorderColori(&c);
    uint32_t bu[4] = {4294967295u, 1, 2, 3};
    float f[4];
    int32_t gi[4];
    c.x[0] = (uint64_t)sb, c.x[1] = (uint64_t)f;
    nvnp_nvnSamplerBuilderGetBorderColor(&c);
    // Integers set through the signed call read back as floats of the same value, -1 as -1.0f, not
    // as reinterpreted bits.
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[3], 7.0f);
    c.x[0] = (uint64_t)sb, c.x[1] = (uint64_t)gi;
    nvnp_nvnSamplerBuilderGetBorderColori(&c);
    EXPECT_EQ(memcmp(gi, bi, 16), 0);
    c.x[0] = (uint64_t)sb, c.x[1] = (uint64_t)bu;
    nvnp_nvnSamplerBuilderSetBorderColorui(&c);
    uint32_t gu[4];
    c.x[0] = (uint64_t)sb, c.x[1] = (uint64_t)gu;
    nvnp_nvnSamplerBuilderGetBorderColorui(&c);
    // The largest unsigned value does not survive the round trip: 4294967295 is expected back as
    // 0.
    EXPECT_EQ(gu[0], 0u);
    c.x[0] = (uint64_t)s, c.x[1] = (uint64_t)sb;
    nvnp_nvnSamplerInitialize(&c);
    EXPECT_EQ(memcmp(s, "SMP\0", 4), 0);
}

TEST(NvnObjects, DeviceAnswers)
{
    alignas(8) uint8_t dev[64] = {};
    Cpu c{};
    struct H {
        GuestFn fn;
        uint64_t a1, a2, want;
    };
    // A combined handle has the second id above bit 20 and the first below it: ids 5 and 3 give
    // 0x300005. A separate sampler id of 2 gives 2 << 20, and the all-ones 32-bit texture id
    // widens to 64 one bits.
    const H cases[] = {
        {nvnp_nvnDeviceGetTextureHandle, 5, 3, (3ull << 20) | 5},
        {nvnp_nvnDeviceGetSeparateSamplerHandle, 2, 0, 0x200000},
        {nvnp_nvnDeviceGetSeparateTextureHandle, 0xFFFFFFFFu, 0, ~0ull},
    };
    for (const H& h : cases) {
        c.x[0] = (uint64_t)dev, c.x[1] = h.a1, c.x[2] = h.a2;
        h.fn(&c);
        EXPECT_EQ(c.x[0], h.want);
    }
    EXPECT_EQ(nvn_device_info(1000, 3), 65536);
    EXPECT_EQ(nvn_device_info(1000, 0xa9), 1);
    EXPECT_EQ(nvn_device_info(180, 1), 39);
    EXPECT_EQ(nvn_device_info(179, 1), 16);
    // Mode 0 turns the setting on and mode 1 turns it off; testing 1 last leaves the global state
    // at 0.
    c.x[0] = (uint64_t)dev, c.x[1] = 0;
    nvnp_nvnDeviceSetDepthMode(&c);
    EXPECT_EQ(nvn_depth_minus_w(), 1);
    c.x[0] = (uint64_t)dev, c.x[1] = 1;
    nvnp_nvnDeviceSetDepthMode(&c);
    EXPECT_EQ(nvn_depth_minus_w(), 0);
    // Property 170 is 0xaa, just past the 0xa9 answered above, and ends the run.
    EXPECT_EXIT(nvn_device_info(1000, 170), ::testing::ExitedWithCode(70), "unsupported NVN device property 0xaa");
    // 1 << 20 is the first id that no longer fits below the other id's bits.
    c.x[0] = (uint64_t)dev, c.x[1] = 1u << 20, c.x[2] = 0;
    EXPECT_EXIT(nvnp_nvnDeviceGetTextureHandle(&c), ::testing::ExitedWithCode(70), "texture handle ids out of range");
}

TEST(NvnObjects, StateEncodings)
{
    uint64_t blend = 0;
    Cpu c{};
    c.x[0] = (uint64_t)&blend;
    nvnp_nvnBlendStateSetDefaults(&c);
    EXPECT_EQ(blend, 0x481040410ull);
    c.x[0] = (uint64_t)&blend, c.x[1] = 130, c.x[2] = 1, c.x[3] = 2, c.x[4] = 3;
    nvnp_nvnBlendStateSetBlendFunc(&c);
    // 130 does not fit in the seven bits from bit 3, and the field is expected to hold 2.
    EXPECT_EQ((blend >> 3) & 127, 2u);
    EXPECT_EQ(blend & 7, 0u);
    // The default 0x481040410 has 9 in these six bits, that is 1 in each three-bit half, and
    // setting the factors must leave it alone.
    EXPECT_EQ((blend >> 31) & 63, 9u);  // both equations unchanged
    uint64_t ds = 0;
    c.x[0] = (uint64_t)&ds;
    nvnp_nvnDepthStencilStateSetDefaults(&c);
    EXPECT_EQ(ds, 0x88888c40aull);
    uint32_t va = 0;
    c.x[0] = (uint64_t)&va, c.x[1] = 5;
    nvnp_nvnVertexAttribStateSetStreamIndex(&c);
    c.x[0] = (uint64_t)&va, c.x[1] = 37, c.x[2] = 0x100;
    nvnp_nvnVertexAttribStateSetFormat(&c);
    // The stream index sits in the top five bits and must survive the later format call, which
    // puts the offset 0x100 in the 19 bits from bit 8.
    EXPECT_EQ(va >> 27, 5u);
    EXPECT_EQ((va >> 8) & 0x7ffff, 0x100u);
}

}  // namespace

#include "run.h"
#include "qelt_test_paths.h"

namespace {

TEST(NvnProbes, ModesPassOnTheNullBackEnd)
{
    for (const char* mode : {"--probe-nvn", "--probe-nvn-tex"}) {
        RunResult r = run_program({std::string(QELT_BINARY_DIR) + "/qelt", mode},
                                  {std::string("QELT_GAME_DIR=") + QELT_BINARY_DIR + "/game", "QELT_GPU"});
        EXPECT_EQ(r.code, 0) << mode << "\n" << r.out << r.err;
        // Exit code 0 alone is not enough: the output must also contain the probe's "passed ("
        // line.
        EXPECT_NE(r.out.find("passed ("), std::string::npos) << r.out;
    }
}

}  // namespace

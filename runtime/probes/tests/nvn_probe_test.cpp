// The checks of "--probe-nvn" that a passing run never exercises: an op kind
// the payload checks do not know, and names the entry-point table does not hold.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/procs/nvn.h"
#include "probes/probes.h"

namespace {

std::string stdout_of(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(NvnProbeChecks, AnOpKindWithoutAPayloadCheckFails)
{
    struct {
        op_hdr h;
        p_barrier b;
    } op{};
    struct Case {
        const char* what;
        uint32_t kind;
        int32_t bits;
        int failures;
        const char* line;
    } cases[] = {
        {"QUEUE is never recorded by a command buffer", OP_QUEUE, 0, 1, "  FAIL: unexpected op QUEUE\n"},
        {"JUMP", OP_JUMP, 0, 1, "  FAIL: unexpected op JUMP\n"},
        {"BARRIER with the recorded bits", OP_BARRIER, 3, 0, ""},
        {"BARRIER with other bits", OP_BARRIER, 2, 1, "  FAIL: BARRIER payload\n"},
    };
    for (const Case& k : cases) {
        op.h = {k.kind, sizeof op};
        op.b.bits = k.bits;
        int n = -1;
        std::string out = stdout_of([&] { n = probe_nvn_op_failures(&op); });
        EXPECT_EQ(n, k.failures) << k.what;
        EXPECT_EQ(out, k.line) << k.what;
    }
}

TEST(NvnProbeChecks, ANameTheTableDoesNotHoldFails)
{
    nvn_procs_register();
    // Right names pass; a misspelt or missing one fails its own check only.
    const char* right[] = {"nvnBufferGetSize", "nvnTextureViewGetLayers", "nvnTextureGetNvRmSurfaceNVX"};
    EXPECT_EQ(probe_nvn_name_failures(right, 3), 0);
    const char* wrong[] = {"nvnBufferGetSize", "nvnTextureViewGetLayer", "nvnTextureGetNvRmSurfaceNVX"};
    int n = -1;
    std::string out = stdout_of([&] { n = probe_nvn_name_failures(wrong, 3); });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out, "  FAIL: proc nvnTextureViewGetLayer resolves to nothing\n");
    // The same name twice shares its address.
    const char* twice[] = {"nvnBufferGetSize", "nvnBufferGetSize"};
    out = stdout_of([&] { n = probe_nvn_name_failures(twice, 2); });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out, "  FAIL: 1 procs share a synthetic address\n");
}

}  // namespace

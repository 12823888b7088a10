// The frame dump's uniform rows of a draw over real pools: read from guest
// memory where the buffer has CPU bytes, "(not readable)" for a buffer in the
// GPU-only window (whose addresses no CPU byte lies behind: a read there
// faults), "(not mapped)" for an address no pool holds.
#include <stdio.h>

#include <string>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "xfer_fixture.h"

namespace {

using namespace xfer;

std::string read_all(const std::string& pattern)
{
    std::string cmd = "cat " + pattern + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string s;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    if (p)
        pclose(p);
    return s;
}

TEST_F(XferDev, DumpUniformRowsOnlyWhereTheCpuHasBytes)
{
    static pool_t gpu;
    memset(&gpu, 0, sizeof gpu);
    gpu.magic = 1;
    gpu.flags = 0x100 | 0x1 | 0x20;   // CPU_NO_ACCESS, in the window
    gpu.mem = (uint8_t*)(uintptr_t)NVN_GPU_WINDOW_LO;
    gpu.size = 4 * MiB;
    gpu.span = gpu.size;
    ASSERT_EQ(vk_pool_init(&gpu), 1);
    VkMemSpan sp;
    ASSERT_EQ(vk_mem_resolve(NVN_GPU_WINDOW_LO + 0x100, 8, &sp), 1) << "the window address is backed";

    char dir[] = "/tmp/qelt_dump_ubo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(vk_dump_rearm(dir, 1, 0, 0), 1);   // with uniform rows
    gfx_counters.frames.fetch_add(1);
    ASSERT_EQ(vk_dump_frame_on(), 1);

    const uint64_t block = at(0x7000);
    const float v[8] = {1, 2, 3, 4, 0.5f, -1, 0, 8};
    memcpy(host(block), v, sizeof v);
    g_ex->ubo[1][0] = {1, 0, block, 0x20};                          // c3
    g_ex->ubo[1][1] = {1, 1, NVN_GPU_WINDOW_LO + 0x100, 0x100};     // c4
    g_ex->ubo[1][2] = {1, 2, 0x10, 0x100};                           // c5: no pool there
    GfxShaderRes r[3]{};
    VkPipeBinding b[3]{};
    for (int i = 0; i < 3; i++) {
        r[i].slot = (int16_t)(3 + i);
        b[i].stage = 4;
        b[i].kind = 0;
        b[i].type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        b[i].count = 1;
        b[i].res = &r[i];
    }
    VkPipeInfo info{};
    info.n_bindings = 3;
    info.bindings = b;
    VkPipeState s{};
    vk_pipe_state_defaults(&s);
    vk_dump_draw(g_ex, &s, (VkPipeline)(uintptr_t)1, &info);
    VkDumpPass p{};
    vk_dump_pass(p);
    const std::string text = read_all(std::string(dir) + "/passes.txt.*.part");
    char want[512];
    snprintf(want, sizeof want,
             "\n    fs ubo c3 addr %#llx size 0x20\n      [0] 1 2 3 4 [1] 0.5 -1 0 8\n"
             "    fs ubo c4 addr 0x8000000100 size 0x100 (not readable)\n"
             "    fs ubo c5 addr 0x10 size 0x100 (not mapped)\n",
             (unsigned long long)block);
    EXPECT_NE(text.find(want), std::string::npos) << text;
    vk_dump_shutdown();
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace

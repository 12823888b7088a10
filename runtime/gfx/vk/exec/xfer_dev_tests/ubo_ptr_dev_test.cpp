// Storage addresses read out of uniform blocks over real pools: guest memory
// when no inline update of the submission covers them, and nothing at all in
// the GPU-only window, where no CPU bytes lie behind the pool's addresses.
#include "gfx/nvn/host/gfx.h"
#include "xfer_fixture.h"

namespace {

using namespace xfer;

TEST_F(XferDev, UniformPointersComeFromGuestMemoryButNeverFromTheGpuOnlyWindow)
{
    // A GPU-only physical pool in the window, backed by device memory.
    static pool_t gpu;
    memset(&gpu, 0, sizeof gpu);
    gpu.magic = 1;
    gpu.flags = 0x100 | 0x1 | 0x20;
    gpu.mem = (uint8_t*)(uintptr_t)NVN_GPU_WINDOW_LO;
    gpu.size = 4 * MiB;
    gpu.span = gpu.size;
    ASSERT_EQ(vk_pool_init(&gpu), 1);
    VkMemSpan sp;
    ASSERT_EQ(vk_mem_resolve(NVN_GPU_WINDOW_LO + 0x100, 8, &sp), 1) << "the window address is backed";

    const uint64_t block = at(0x7000);
    const uint64_t want = 0x1122334455667788ull;
    memcpy(host(block + 24), &want, 8);
    g_ex->fence = 77;
    g_ex->ubo[1][2] = {1, 2, block, 0x100};
    g_ex->ubo[5][0] = {5, 0, NVN_GPU_WINDOW_LO + 0x100, 0x100};
    GfxShaderRes r{};
    r.cbuf_slot = 2;
    r.handle = 6;   // byte 24
    EXPECT_EQ(ubo_ptr(g_ex, 1, &r), want);
    r.cbuf_slot = 0;
    EXPECT_EQ(ubo_ptr(g_ex, 5, &r), 0u);
}

}  // namespace

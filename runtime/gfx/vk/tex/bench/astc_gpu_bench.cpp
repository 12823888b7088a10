// The GPU ASTC decoder against the CPU decoder on the worker pool: the wall
// time of decoding the blocks of a 2048 x 2048 image (8x8 and 4x4 blocks
// from libastcenc) into RGBA8, the GPU's recorded into the upload batch and
// waited for, the CPU's with astc_decode_ldr_mt. The GPU's third argument:
// 1 with a read-back of the decoded texels (a per-call scratch buffer and a
// second copy), 0 as a texture upload records it into an image made without
// direct store (the fixed scratch, one copy into the image), 2 as it records
// it into an image made for direct store (stored straight into the image,
// once the direct-store check has passed). Needs a display for the
// device (run under Xvfb with lavapipe, as test.sh sets up).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

extern "C" {
#include <astcenc.h>
}

#include "core/base/host.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"

namespace {

constexpr uint32_t kSide = 2048;

void start(void)
{
    static int up = 0;
    if (up)
        return;
    setenv("QELT_VK_RT_RESERVE", "0", 1);
    if (vk_init() != 1)
        rt_fatal("bench: no Vulkan device");
    if (!vk_astc_gpu())
        rt_fatal("bench: no GPU ASTC decoder");
    up = 1;
}

const std::vector<uint8_t>& blocks_of(int bw, int bh)
{
    static std::vector<uint8_t> cache[13][13];
    std::vector<uint8_t>& b = cache[bw][bh];
    if (!b.empty())
        return b;
    std::mt19937 rng(5);
    std::vector<uint8_t> px((size_t)kSide * kSide * 4);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (uint8_t)((i / 4 % kSide) / 8 + (i / 4 / kSide) / 8 + rng() % 32);
    astcenc_config cfg;
    astcenc_config_init(ASTCENC_PRF_LDR, (unsigned)bw, (unsigned)bh, 1, ASTCENC_PRE_FASTEST, 0, &cfg);
    astcenc_context* ctx = nullptr;
    if (astcenc_context_alloc(&cfg, 1, &ctx) != ASTCENC_SUCCESS)
        rt_fatal("bench: astcenc");
    void* slice[1] = {px.data()};
    astcenc_image im{kSide, kSide, 1, ASTCENC_TYPE_U8, slice};
    astcenc_swizzle sw{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    b.resize((size_t)(kSide / bw) * (kSide / bh) * 16);
    astcenc_compress_image(ctx, &im, &sw, b.data(), b.size(), 0);
    astcenc_context_free(ctx);
    return b;
}

void BM_GpuDecode2048(benchmark::State& s)
{
    start();
    const int bw = (int)s.range(0), bh = (int)s.range(1), back = (int)s.range(2);
    const int direct = back == 2;
    if (direct) {
        vk_astc_store_check_start();
        vk_astc_store_check_wait();
        if (!vk_astc_store_ok()) {
            s.SkipWithError("direct store not checked on this device");
            return;
        }
    }
    const std::vector<uint8_t>& b = blocks_of(bw, bh);
    VkCtx* c = vk_ctx();
    VkBuffer src, out;
    VmaAllocation sa, oa;
    void* map = vk_staging(b.size(), &src, &sa);
    memcpy(map, b.data(), b.size());
    vmaFlushAllocation(c->vma, sa, 0, VK_WHOLE_SIZE);
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = (VkDeviceSize)kSide * kSide * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    vmaCreateBuffer(c->vma, &bi, &ai, &out, &oa, nullptr);
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {kSide, kSide, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (direct) {
        ci.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
        ci.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    VkImage img;
    VmaAllocation ia;
    vmaCreateImage(c->vma, &ci, &ai, &img, &ia, nullptr);
    VkAstcRegion rg{};
    rg.w = rg.h = kSide, rg.slices = 1;
    for (auto _ : s) {
        VkCommandBuffer cb = vk_upload_begin();
        VkImageMemoryBarrier2 ib{};
        ib.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
        ib.srcStageMask = ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        ib.dstAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.image = img;
        ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkDependencyInfo d{};
        d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
        d.imageMemoryBarrierCount = 1;
        d.pImageMemoryBarriers = &ib;
        vkCmdPipelineBarrier2(cb, &d);
        if (direct)
            vk_astc_store_next(kSide, kSide);
        if (!vk_astc_record(cb, src, b.size(), &rg, 1, bw, bh, 0, img, VK_IMAGE_ASPECT_COLOR_BIT, 0,
                            back == 1 ? out : VK_NULL_HANDLE))
            rt_fatal("bench: not recorded");
        vk_upload_end();
        vk_upload_flush(1);
    }
    s.SetItemsProcessed(s.iterations() * (int64_t)kSide * kSide);
    vk_upload_flush(1);
    vmaDestroyImage(c->vma, img, ia);
    vmaDestroyBuffer(c->vma, out, oa);
    vmaDestroyBuffer(c->vma, src, sa);
}
BENCHMARK(BM_GpuDecode2048)
    ->Args({8, 8, 1})
    ->Args({4, 4, 1})
    ->Args({8, 8, 0})
    ->Args({4, 4, 0})
    ->Args({8, 8, 2})
    ->Args({4, 4, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CpuDecodeMt2048(benchmark::State& s)
{
    const int bw = (int)s.range(0), bh = (int)s.range(1);
    const std::vector<uint8_t>& b = blocks_of(bw, bh);
    std::vector<uint8_t> out((size_t)kSide * kSide * 4);
    for (auto _ : s) {
        astc_decode_ldr_mt(b.data(), kSide, kSide, bw, bh, 0, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    s.SetItemsProcessed(s.iterations() * (int64_t)kSide * kSide);
}
BENCHMARK(BM_CpuDecodeMt2048)->Args({8, 8})->Args({4, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

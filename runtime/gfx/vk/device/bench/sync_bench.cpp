// An empty submission through submission and completion to its fence wait,
// against the bare Vulkan calls on the same device and queue (target: at most
// twice their time). Needs a display for the device (run under Xvfb with
// lavapipe, as test.sh sets up).
#include <benchmark/benchmark.h>
#include <stdint.h>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"

namespace {

void start(void)
{
    static int up = 0;
    if (!up) {
        vk_sync_start();
        up = 1;
    }
}

void BM_EmptySubmissionToFenceWait(benchmark::State& s)
{
    start();
    for (auto _ : s) {
        uint64_t v = vk_sync_submit(nullptr, 0);
        if (vk_sync_fence_wait(v, UINT64_MAX) != 1)
            rt_fatal("bench: fence wait failed");
    }
}
BENCHMARK(BM_EmptySubmissionToFenceWait)->UseRealTime();

void BM_BareSubmitAndWait(benchmark::State& s)
{
    start();
    VkCtx* c = vk_ctx();
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    sci.pNext = &ti;
    VkSemaphore sem = VK_NULL_HANDLE;
    if (vkCreateSemaphore(c->device, &sci, nullptr, &sem) != VK_SUCCESS)
        rt_fatal("bench: semaphore");
    uint64_t v = 0;
    for (auto _ : s) {
        v++;
        VkSemaphoreSubmitInfo sig{};
        sig.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        sig.semaphore = sem;
        sig.value = v;
        sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkSubmitInfo2 si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        si.signalSemaphoreInfoCount = 1;
        si.pSignalSemaphoreInfos = &sig;
        vk_queue_lock();
        VkResult r = vkQueueSubmit2(c->gfx_queue, 1, &si, VK_NULL_HANDLE);
        vk_queue_unlock();
        if (r != VK_SUCCESS)
            rt_fatal("bench: vkQueueSubmit2 (%d)", (int)r);
        VkSemaphoreWaitInfo wi{};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &sem;
        wi.pValues = &v;
        if (vkWaitSemaphores(c->device, &wi, UINT64_MAX) != VK_SUCCESS)
            rt_fatal("bench: vkWaitSemaphores");
    }
    vkDestroySemaphore(c->device, sem, nullptr);
}
BENCHMARK(BM_BareSubmitAndWait)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

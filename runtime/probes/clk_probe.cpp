// "--probe-gpu-clocks": does the driver lower the GPU clock while the GPU
// waits between frames? A fixed compute batch is timed back to back and
// after idle gaps of 8 to 50 ms, optionally with the GPU kept partly busy in
// the gaps; the AMD shader clock is read from sysfs where there is one; one
// table row per gap and a verdict. A measurement, not a pass/fail test: exit
// 0 once measured, 1 when the device or the pipeline cannot be set up or a
// submission fails.
#include <glob.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "clk_busy_comp.h"
#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "platform/platform.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

namespace {

// Times one compute batch on the GPU with two timestamps, first back to back and then after gaps,
// and compares the medians. run_clk creates the Vulkan objects in the shared P, adjusts the
// iteration count until a batch takes about the target time, measures one row per gap and prints
// the verdict. The batches reuse one command buffer, fence and query pair, so they must run one at
// a time; batch waits for its own work before it returns. teardown has to run before
// probe_gpu_clocks ends the device.
constexpr int kMaxBatches = 20000;

// A null handle means "not created yet", which lets teardown clean up after a setup that stopped
// halfway.
struct ClkProbe {
    VkCtx* c;
    VkBuffer buf;
    VmaAllocation buf_mem;
    VkDescriptorSetLayout dsl;
    VkPipelineLayout layout;
    VkPipeline pipe;
    VkDescriptorPool dpool;
    VkDescriptorSet set;
    VkCommandPool pool;
    VkCommandBuffer cb;
    VkQueryPool qp;
    VkFence fence;
    double ms_per_tick;
};
// Static storage starts zeroed, so all handles are null before setup.
ClkProbe P;

}  // namespace

// An unset or empty setting gives def without a word; a refused one prints a line first. zero_ok
// decides whether 0 itself is allowed, as it is for the filler share but not for the times.
double probe_clk_setting(const char* name, double def, int zero_ok)
{
    const char* v = cfg_get(name);
    if (!v || !*v)
        return def;
    char* end = nullptr;
    double x = strtod(v, &end);
    // end == v means no number could be read at the start. Text after a number is ignored, so
    // "8ms" counts as 8.
    if (end == v || (zero_ok ? x < 0 : x <= 0)) {
        printf("probe-gpu-clocks: %s=%s refused (%s), %g used\n", name, v,
               zero_ok ? "not a number of 0 or more" : "not a number above 0", def);
        return def;
    }
    return x;
}

namespace {

// Stops at the first failure and leaves what it has made in P; the caller must then call teardown.
bool setup(void)
{
    VkCtx* c = P.c;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (vmaCreateBuffer(c->vma, &bi, &ai, &P.buf, &P.buf_mem, nullptr) != VK_SUCCESS)
        return false;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    di.bindingCount = 1;
    di.pBindings = &b;
    if (vkCreateDescriptorSetLayout(c->device, &di, nullptr, &P.dsl) != VK_SUCCESS)
        return false;
    // Four bytes: the iteration count that batch pushes before its dispatch.
    VkPushConstantRange pr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &P.dsl;
    li.pushConstantRangeCount = 1;
    li.pPushConstantRanges = &pr;
    if (vkCreatePipelineLayout(c->device, &li, nullptr, &P.layout) != VK_SUCCESS)
        return false;
    P.pipe = vk_compute_pipeline(c->device, P.layout, clk_busy_comp, sizeof clk_busy_comp);
    if (!P.pipe)
        return false;
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Room for exactly the one set allocated below. The set is freed along with the pool.
    pi.maxSets = 1;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &ps;
    if (vkCreateDescriptorPool(c->device, &pi, nullptr, &P.dpool) != VK_SUCCESS)
        return false;
    VkDescriptorSetAllocateInfo sa{};
    sa.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    sa.descriptorPool = P.dpool;
    sa.descriptorSetCount = 1;
    sa.pSetLayouts = &P.dsl;
    if (vkAllocateDescriptorSets(c->device, &sa, &P.set) != VK_SUCCESS)
        return false;
    VkDescriptorBufferInfo dbi{P.buf, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = P.set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &dbi;
    vkUpdateDescriptorSets(c->device, 1, &w, 0, nullptr);
    VkCommandPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // batch resets and records the same command buffer again each time, which a pool without this
    // flag does not allow.
    ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    ci.queueFamilyIndex = c->gfx_family;
    if (vkCreateCommandPool(c->device, &ci, nullptr, &P.pool) != VK_SUCCESS)
        return false;
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = P.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(c->device, &cai, &P.cb) != VK_SUCCESS)
        return false;
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    // One timestamp before the dispatch and one after it.
    qi.queryCount = 2;
    if (vkCreateQueryPool(c->device, &qi, nullptr, &P.qp) != VK_SUCCESS)
        return false;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(c->device, &fi, nullptr, &P.fence) != VK_SUCCESS)
        return false;
    // timestampPeriod is in nanoseconds per tick. With a period of 10, a difference of 800000
    // ticks is 8 ms.
    P.ms_per_tick = c->props.limits.timestampPeriod / 1e6;
    return true;
}

// Destroys what exists in the reverse order of setup. It does nothing while P.c is null.
void teardown(void)
{
    VkCtx* c = P.c;
    if (!c)
        return;
    // Waiting for the device needs sole use of its queues. The wait matters after a timeout in
    // batch, when the GPU may still be using these objects.
    vk_queue_lock();
    vkDeviceWaitIdle(c->device);
    vk_queue_unlock();
    if (P.fence)
        vkDestroyFence(c->device, P.fence, nullptr);
    if (P.qp)
        vkDestroyQueryPool(c->device, P.qp, nullptr);
    if (P.pool)
        vkDestroyCommandPool(c->device, P.pool, nullptr);
    if (P.dpool)
        vkDestroyDescriptorPool(c->device, P.dpool, nullptr);
    if (P.pipe)
        vkDestroyPipeline(c->device, P.pipe, nullptr);
    if (P.layout)
        vkDestroyPipelineLayout(c->device, P.layout, nullptr);
    if (P.dsl)
        vkDestroyDescriptorSetLayout(c->device, P.dsl, nullptr);
    if (P.buf)
        vmaDestroyBuffer(c->vma, P.buf, P.buf_mem);
    // Clears the handles and the context, so a second call finds nothing to destroy.
    P = ClkProbe{};
}

// The GPU time of one batch of iters iterations in ms; -1 on failure.
double batch(uint32_t iters)
{
    VkCtx* c = P.c;
    // Allowed because the previous batch waited for its fence, so the GPU has finished with this
    // buffer.
    vkResetCommandBuffer(P.cb, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(P.cb, &bi) != VK_SUCCESS)
        return -1;
    // Queries must be reset before they are written again, and each batch uses the same two.
    rc_vkCmdResetQueryPool(P.cb, P.qp, 0, 2);
    rc_vkCmdWriteTimestamp(P.cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, P.qp, 0);
    rc_vkCmdBindPipeline(P.cb, VK_PIPELINE_BIND_POINT_COMPUTE, P.pipe);
    rc_vkCmdBindDescriptorSets(P.cb, VK_PIPELINE_BIND_POINT_COMPUTE, P.layout, 0, 1, &P.set, 0, nullptr);
    rc_vkCmdPushConstants(P.cb, P.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &iters);
    // The group count is fixed, so the iteration count alone sets the length of a batch.
    rc_vkCmdDispatch(P.cb, 4096, 1, 1);
    rc_vkCmdWriteTimestamp(P.cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, P.qp, 1);
    if (vkEndCommandBuffer(P.cb) != VK_SUCCESS)
        return -1;
    vkResetFences(c->device, 1, &P.fence);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &P.cb;
    // The lock covers only the submission; the wait for the fence runs outside it, so other users
    // of the queue are not held up.
    vk_queue_lock();
    VkResult r = vkQueueSubmit(c->gfx_queue, 1, &si, P.fence);
    vk_queue_unlock();
    // The fence timeout is 5 seconds. Running into it counts as a failure like a refused
    // submission.
    if (r != VK_SUCCESS || vkWaitForFences(c->device, 1, &P.fence, VK_TRUE, 5000000000ull) != VK_SUCCESS)
        return -1;
    uint64_t ts[2] = {};
    if (vkGetQueryPoolResults(c->device, P.qp, 0, 2, sizeof ts, ts, 8,
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS)
        return -1;
    return (double)(ts[1] - ts[0]) * P.ms_per_tick;
}

// The AMD shader clock in MHz, or -1 (no file: never looked for again).
int sclk_mhz(void)
{
    // Three states: empty before the first search, a first byte of 1 when nothing was found,
    // otherwise the file's name. The search runs only once.
    static char path[256];
    if (path[0] == 1)
        return -1;
    if (!path[0]) {
        glob_t g{};
        if (glob("/sys/class/drm/card*/device/pp_dpm_sclk", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
            snprintf(path, sizeof path, "%s", g.gl_pathv[0]);
        else
            path[0] = 1;
        globfree(&g);
        if (path[0] == 1)
            return -1;
    }
    // Opened anew on each call, because the active level changes between reads.
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    char line[64];
    int mhz = -1;
    while (fgets(line, sizeof line, f))
        if (strchr(line, '*')) {
            int v = 0;
            // The active level carries the star. From "1: 1500Mhz *" the index is skipped and 1500
            // is read.
            if (sscanf(line, "%*d: %dMhz", &v) == 1 && v > 0)
                mhz = v;
        }
    fclose(f);
    return mhz;
}

// Busy-waits because a sleep may wake late and stretch the gap. It returns at once when t has
// already passed.
void spin_until(uint64_t t)
{
    while (plat_now_ns() < t) {
    }
}

// Returns 0 once all rows are measured and 1 on failure. From setup onwards, each way out calls
// teardown first.
int run_clk(void)
{
    vk_set_offscreen();
    if (vk_init() != 1) {
        printf("probe-gpu-clocks: FAIL vk_init\n");
        return 1;
    }
    P.c = vk_ctx();
    double target = probe_clk_setting("QELT_CLK_TARGET_MS", 8.0, 0);
    double secs = probe_clk_setting("QELT_CLK_SECS", 3.0, 0);
    double fill = probe_clk_setting("QELT_CLK_FILL", 0.0, 1);
    if (!setup()) {
        printf("probe-gpu-clocks: FAIL pipeline\n");
        teardown();
        return 1;
    }
    const char* clocks = cfg_get("QELT_GPU_CLOCKS");
    const VkPhysicalDeviceProperties& pr = P.c->props;
    printf("probe-gpu-clocks: %s (vendor 0x%04x, driver 0x%x), QELT_GPU_CLOCKS=%s, filler %.0f %% of each gap\n",
           pr.deviceName, pr.vendorID, pr.driverVersion, clocks && *clocks ? clocks : "auto", fill * 100);
    uint32_t iters = 1024;
    double t = 0;
    // Spends two seconds on finding the iteration count, which also keeps the GPU loaded before
    // the first row.
    for (uint64_t end = plat_now_ns() + 2000000000ull; plat_now_ns() < end;) {
        t = batch(iters);
        if (t < 0) {
            printf("probe-gpu-clocks: FAIL submit\n");
            teardown();
            return 1;
        }
        if (t > 0.05) {
            // Goes halfway to the count the last time suggests, which damps swings while the clock
            // is still changing. With 1024 iterations, 2 ms and a target of 8 ms, the suggestion
            // is 4096 and the next count 2560.
            double next = 0.5 * iters * target / t + 0.5 * iters;
            // The upper bound keeps the value within 32 bits before the cast.
            iters = next < 16 ? 16 : next > 4e9 ? 4000000000u : (uint32_t)next;
        }
    }
    printf("probe-gpu-clocks: %u iterations, %.2f ms a batch back to back\n", iters, t);
    printf("probe-gpu-clocks: %7s %6s %8s %8s %8s %6s %9s\n", "gap_ms", "n", "gpu_p50", "gpu_p10", "gpu_p90", "busy",
           "sclk_p50");
    // Milliseconds. The zero rows at the start, in the middle and at the end measure the baseline
    // again, in case it drifts as the run goes on.
    const double gaps[] = {0, 16, 33, 0, 8, 50, 25, 0};
    std::vector<double> gs;
    std::vector<int> ck;
    // Space for the largest row is reserved up front, so the vectors do not grow while batches are
    // being timed.
    gs.reserve(kMaxBatches);
    ck.reserve(kMaxBatches);
    double baseline = 0, worst = 0;
    for (double gap : gaps) {
        gs.clear();
        ck.clear();
        double busy_ms = 0;
        uint64_t t0 = plat_now_ns(), row_end = t0 + (uint64_t)(secs * 1e9);
        // A row ends after secs seconds or at the batch limit, whichever comes first.
        while (plat_now_ns() < row_end && gs.size() < (size_t)kMaxBatches) {
            // Read just before the batch, so from the second batch of a row on it shows the clock
            // the gap left behind.
            int mhz = sclk_mhz();
            if (mhz > 0)
                ck.push_back(mhz);
            double b = batch(iters);
            if (b < 0) {
                printf("probe-gpu-clocks: FAIL submit\n");
                teardown();
                return 1;
            }
            gs.push_back(b);
            busy_ms += b;
            // The gap starts once the batch is complete. A gap of 0 is over at once.
            uint64_t gap_end = plat_now_ns() + (uint64_t)(gap * 1e6);
            if (fill > 0) {
                while (plat_now_ns() < gap_end) {
                    // About an eighth of a batch, close to 1 ms at the default target. Filler time
                    // is not added to busy_ms, so the busy column covers the measured batches
                    // only.
                    if (batch(iters / 8 + 1) < 0) {
                        printf("probe-gpu-clocks: FAIL submit\n");
                        teardown();
                        return 1;
                    }
                    // The pause that goes with about 1 ms of filler work: a share of 0.25 gives 3
                    // ms, which is 1 ms busy out of 4. The pause is cut short at the end of the
                    // gap.
                    uint64_t spin = plat_now_ns() + (uint64_t)((1.0 / fill - 1.0) * 1e6);
                    spin_until(spin < gap_end ? spin : gap_end);
                }
            } else {
                spin_until(gap_end);
            }
        }
        double elapsed_ms = (plat_now_ns() - t0) / 1e6;
        std::sort(gs.begin(), gs.end());
        std::sort(ck.begin(), ck.end());
        size_t n = gs.size();
        // Picked by position in the sorted times: with 100 batches these are entries 50, 10 and
        // 90.
        double p50 = gs[n / 2], p10 = gs[n / 10], p90 = gs[n * 9 / 10];
        // The median clock, or -1 when no reading was available.
        int clock = ck.empty() ? -1 : ck[ck.size() / 2];
        double busy = elapsed_ms > 0 ? 100 * busy_ms / elapsed_ms : 0;
        if (gap == 0) {
            // Keeps the fastest zero-gap median so far. The list starts with a zero gap, so a
            // baseline exists before the first row with a real gap.
            if (baseline == 0 || p50 < baseline)
                baseline = p50;
        } else if (baseline > 0) {
            // The slowdown as a fraction: 9.2 ms against a baseline of 8.0 ms is 0.15, printed as
            // +15 %. worst starts at 0, so a faster row does not count.
            worst = std::max(worst, p50 / baseline - 1);
        }
        printf("probe-gpu-clocks: %7.0f %6d %8.2f %8.2f %8.2f %5.0f%% %9d\n", gap, (int)n, p50, p10, p90, busy, clock);
        fflush(stdout);
    }
    printf("probe-gpu-clocks: a batch after a gap is up to %+.0f %% slower (median): %s\n", worst * 100,
           probe_clk_verdict(worst));
    fflush(stdout);
    teardown();
    return 0;
}

}  // namespace

int probe_gpu_clocks(void)
{
    int rc = run_clk();
    // Runs after failures too, and only after run_clk has destroyed the objects that need the
    // device.
    probe_device_end();
    return rc;
}

// Takes a fraction, not a percentage. Exactly 0.05 still counts as holding, which leaves room for
// noise in the medians.
const char* probe_clk_verdict(double slowdown)
{
    return slowdown > 0.05 ? "the driver lowers the clock while the GPU waits" : "the clock holds";
}

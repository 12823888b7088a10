// The recorder's cost to its producer against the same Vulkan calls made
// directly into a command buffer of the driver (lavapipe here), for draws,
// dynamic state, barriers and a mixed part of about a thousand commands (the
// recorder test scene), and the time until the recorder has replayed a batch
// (the producer's calls plus rec_drain). Each benchmark is one batch per
// iteration, timed by hand so that command-buffer resets stay outside; a
// batch is BATCH calls (divide Time by BATCH for a call), a Scene batch one
// scene. Compare, in one run:
//   Draws/producer : Draws/direct   (target at most 0.5)
//   Draws/drained  : Draws/direct   (target at most 1.3)
// and the same for DynamicState, Barriers and Scene.
//
// The recorder thread sleeps once it has caught up and is woken for a batch
// of packets (REC_WAKE_WORDS) or by a drain; a drain that finds it asleep
// replays the rest itself (the take-over). A drained row's batch is less than
// a wake-up's batch, so its drain mostly takes over, as a part's last drain
// does in the game; Draw/handover is one packet so drained. Draws/takeover is
// the take-over alone: the packets made outside the timed part, the drain
// timed with the thread asleep. The rows of the thread's side run with the
// take-over off, so that every drain wakes the thread and waits for it:
// Draw/wakeup, one packet to a thread asleep for milliseconds, and
// Draws/consumer and Barriers/consumer, the wake-up plus the thread's replay
// of a batch made outside the timed part.
//
// Frames/cpu paces scenes as the replay's frames at 60 Hz and gives the CPU
// time per frame of the recorder thread and of the producer.
//
// On a loaded machine the mean (Time) follows the scheduler; p50_ns, the
// median batch, shows the steady cost, p90_ns its spread, fresh_ns the mean
// of the first batches into a fresh command buffer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "gfx/vk/device/dev_tests/rec_scene.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_rec_int.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"

namespace {

constexpr int BATCH = 256;
constexpr int BATCHES_PER_CB = 64;   // then the command buffer starts over

struct Bench {
    VkInstance inst = VK_NULL_HANDLE;
    VkDevice dev = VK_NULL_HANDLE;
    RecScene s;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    int ok = 0;

    Bench()
    {
        VkApplicationInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        ai.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo ii{};
        ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        ii.pApplicationInfo = &ai;
        if (vkCreateInstance(&ii, nullptr, &inst) != VK_SUCCESS)
            return;
        uint32_t n = 1;
        VkPhysicalDevice phys;
        if (vkEnumeratePhysicalDevices(inst, &n, &phys) < 0 || n == 0)
            return;
        float prio = 1.0f;
        VkDeviceQueueCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        qi.queueFamilyIndex = 0;
        qi.queueCount = 1;
        qi.pQueuePriorities = &prio;
        VkPhysicalDeviceVulkan13Features f13{};
        f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
        f13.dynamicRendering = VK_TRUE;
        f13.synchronization2 = VK_TRUE;
        VkDeviceCreateInfo di{};
        di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        di.pNext = &f13;
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        if (vkCreateDevice(phys, &di, nullptr, &dev) != VK_SUCCESS)
            return;
        VkQueue q;
        vkGetDeviceQueue(dev, 0, 0, &q);
        ok = s.init(phys, dev, 0, q);
        cb = s.begin();
        // The recorder thread starts on the first rec_begin; placed before
        // any row runs, direct ones included.
        rec_begin(cb);
        rec_end();
        place();
    }

    // A fresh command buffer every BATCHES_PER_CB batches, so that the
    // driver's command storage stays small; outside the timed part.
    void maybe_restart(int batch, int live)
    {
        if (batch % BATCHES_PER_CB)
            return;
        if (live)
            rec_end();
        vkEndCommandBuffer(cb);
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &bi);
        if (live) {
            rec_begin(cb);
            wake();
        }
    }

    // As the replay's placement does in the game: the producer on a processor
    // of its own, the recorder thread on the others the process may use, so
    // that the scheduler never puts the two on one processor.
    void place()
    {
        PlatThread* rec = vk_rec_thread();
        if (!rec)
            return;
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
            return;
        uint64_t own = 0, rest = 0;
        for (int c = 0; c < 64; c++)
            if (CPU_ISSET(c, &set))
                (own ? rest : own) |= 1ull << c;
        plat_thread_affinity(nullptr, own);
        plat_thread_affinity(rec, rest);
    }

    // Hands the recorder one packet and drains it: a fresh command buffer's
    // begin is made before the timed part.
    void wake()
    {
        rc_vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
        rec_drain();
    }
};

Bench& bench()
{
    static Bench b;
    return b;
}

enum Mode { DIRECT, PRODUCER, DRAINED, CONSUMER };

void draws_direct(VkCommandBuffer cb)
{
    for (int i = 0; i < BATCH; i++)
        vkCmdDraw(cb, 3, 1, (uint32_t)i, 0);
}
void draws_rec(VkCommandBuffer cb)
{
    for (int i = 0; i < BATCH; i++)
        rc_vkCmdDraw(cb, 3, 1, (uint32_t)i, 0);
}

// Eight dynamic-state calls, BATCH / 8 times.
template <bool REC>
void state_calls(VkCommandBuffer cb)
{
    VkViewport vp{0, 0, 64, 64, 0, 1};
    VkRect2D sc{{0, 0}, {64, 64}};
    float bc[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    for (int i = 0; i < BATCH / 8; i++) {
        if (REC) {
            rc_vkCmdSetViewportWithCount(cb, 1, &vp);
            rc_vkCmdSetScissorWithCount(cb, 1, &sc);
            rc_vkCmdSetCullMode(cb, i & 1 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
            rc_vkCmdSetFrontFace(cb, VK_FRONT_FACE_CLOCKWISE);
            rc_vkCmdSetBlendConstants(cb, bc);
            rc_vkCmdSetDepthTestEnable(cb, i & 1);
            rc_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, (uint32_t)i);
            rc_vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
        } else {
            vkCmdSetViewportWithCount(cb, 1, &vp);
            vkCmdSetScissorWithCount(cb, 1, &sc);
            vkCmdSetCullMode(cb, i & 1 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE);
            vkCmdSetFrontFace(cb, VK_FRONT_FACE_CLOCKWISE);
            vkCmdSetBlendConstants(cb, bc);
            vkCmdSetDepthTestEnable(cb, i & 1);
            vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, (uint32_t)i);
            vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
        }
    }
}

// Image barriers of img2 in GENERAL, as a replay makes them between passes.
// UNPUB: the packets rc_vkCmdPipelineBarrier2 would make, left unpublished.
template <bool REC, bool UNPUB = false>
void barrier_calls(VkCommandBuffer cb)
{
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = bench().s.img2;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    for (int i = 0; i < BATCH; i++) {
        if (UNPUB) {
            uint8_t* at = (uint8_t*)rec_put(REC_PIPELINE_BARRIER2, sizeof d + sizeof b);
            auto* c = (VkDependencyInfo*)at;
            *c = d;
            at += sizeof d;
            c->pImageMemoryBarriers = (const VkImageMemoryBarrier2*)rec_tail_copy(&at, &b, sizeof b);
        } else if (REC)
            rc_vkCmdPipelineBarrier2(cb, &d);
        else
            vkCmdPipelineBarrier2(cb, &d);
    }
}

int scene_calls = 0;   // commands of one scene (Scene rows)

void run(benchmark::State& st, Mode mode, void (*direct)(VkCommandBuffer), void (*rec)(VkCommandBuffer),
         int items = BATCH)
{
    Bench& b = bench();
    if (!b.ok) {
        st.SkipWithError("no Vulkan device");
        return;
    }
    int live = mode != DIRECT;
    if (live) {
        rec_begin(b.cb);
        b.wake();
    }
    int batch = 0;
    std::vector<double> all, fresh;
    for (auto _ : st) {
        b.maybe_restart(++batch, live);
        if (mode == CONSUMER)
            rec(b.cb);
        uint64_t t0 = plat_now_ns();
        if (mode == DIRECT)
            direct(b.cb);
        else if (mode != CONSUMER)
            rec(b.cb);
        if (mode == DRAINED || mode == CONSUMER)
            rec_drain();
        uint64_t t1 = plat_now_ns();
        st.SetIterationTime((double)(t1 - t0) * 1e-9);
        all.push_back((double)(t1 - t0));
        if (batch % BATCHES_PER_CB == 0)
            fresh.push_back((double)(t1 - t0));
        // The producer's time stops at its last call; the recorder catches
        // up outside it.
        if (mode == PRODUCER)
            rec_drain();
    }
    if (live)
        rec_end();
    // items 0: the calls of one scene.
    st.SetItemsProcessed(st.iterations() * (items ? items : scene_calls));
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        st.counters["p50_ns"] = all[all.size() / 2];
        st.counters["p90_ns"] = all[all.size() * 9 / 10];
    }
    double sum = 0;
    for (double v : fresh)
        sum += v;
    st.counters["fresh_ns"] = fresh.empty() ? 0 : sum / (double)fresh.size();
}

// A batch of draw packets reserved and filled but not published.
// Draws/consumer: the recorder's side alone: the packets are made outside the
// timed part; rec_drain then publishes them, wakes the thread and waits for
// the replay (the wake-up plus the recorder's decoding and driver calls, with
// no producer running beside it). Draws/takeover: the same drain replaying
// in the sleeping thread's place. Draws/unpublished: the making alone, timed (the recorder
// replays the batch after the timed part): what the ring's writes cost the
// producer without any publication.
void draws_unpublished(VkCommandBuffer)
{
    for (int i = 0; i < BATCH; i++) {
        auto* a = (A_Draw*)rec_put(REC_DRAW, sizeof(A_Draw));
        a->n = 3;
        a->i = 1;
        a->f = (uint32_t)i;
        a->fi = 0;
    }
}
// One draw and its drain.
void one_draw(VkCommandBuffer cb) { rc_vkCmdDraw(cb, 3, 1, 0, 0); }

// One draw to a recorder that has gone to sleep: the producer pauses 3 ms
// before each, untimed, and its drain wakes the thread (take-over off).
void Draw_wakeup(benchmark::State& st)
{
    Bench& b = bench();
    if (!b.ok) {
        st.SkipWithError("no Vulkan device");
        return;
    }
    rec_take_over_on.store(0);
    rec_begin(b.cb);
    std::vector<double> all;
    int batch = 0;
    for (auto _ : st) {
        if (++batch % 1024 == 0) {
            rec_end();
            vkEndCommandBuffer(b.cb);
            vkResetCommandBuffer(b.cb, 0);
            VkCommandBufferBeginInfo bi{};
            bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            vkBeginCommandBuffer(b.cb, &bi);
            rec_begin(b.cb);
        }
        plat_sleep_ns(3000000);
        uint64_t t0 = plat_now_ns();
        rc_vkCmdDraw(b.cb, 3, 1, 0, 0);
        rec_drain();
        uint64_t t1 = plat_now_ns();
        st.SetIterationTime((double)(t1 - t0) * 1e-9);
        all.push_back((double)(t1 - t0));
    }
    rec_end();
    rec_take_over_on.store(1);
    std::sort(all.begin(), all.end());
    if (!all.empty())
        st.counters["p50_ns"] = all[all.size() / 2];
}

// A part as the replay makes it: the recorder test scene's thousand mixed
// commands (passes of draws with their state, copies, blits, barriers).
// Direct is the same wrappers with the recorder not live (no rec_begin).
void scene(VkCommandBuffer cb) { scene_calls = rec_scene_record(bench().s, cb); }

void Draws_direct(benchmark::State& st) { run(st, DIRECT, draws_direct, nullptr); }
void Draws_producer(benchmark::State& st) { run(st, PRODUCER, nullptr, draws_rec); }
void Draws_drained(benchmark::State& st) { run(st, DRAINED, nullptr, draws_rec); }
// The thread's side: every drain wakes the thread and waits for it.
void run_woken(benchmark::State& st, void (*rec)(VkCommandBuffer))
{
    rec_take_over_on.store(0);
    run(st, CONSUMER, nullptr, rec);
    rec_take_over_on.store(1);
}
void Draws_consumer(benchmark::State& st) { run_woken(st, draws_unpublished); }
void Draws_takeover(benchmark::State& st) { run(st, CONSUMER, nullptr, draws_unpublished); }
void Draws_unpublished(benchmark::State& st) { run(st, PRODUCER, nullptr, draws_unpublished); }
void Draw_handover(benchmark::State& st) { run(st, DRAINED, nullptr, one_draw, 1); }
void Scene_direct(benchmark::State& st) { run(st, DIRECT, scene, nullptr, 0); }
void Scene_producer(benchmark::State& st) { run(st, PRODUCER, nullptr, scene, 0); }
void Scene_drained(benchmark::State& st) { run(st, DRAINED, nullptr, scene, 0); }
void DynamicState_direct(benchmark::State& st) { run(st, DIRECT, state_calls<false>, nullptr); }
void DynamicState_producer(benchmark::State& st) { run(st, PRODUCER, nullptr, state_calls<true>); }
void DynamicState_drained(benchmark::State& st) { run(st, DRAINED, nullptr, state_calls<true>); }
void Barriers_direct(benchmark::State& st) { run(st, DIRECT, barrier_calls<false>, nullptr); }
void Barriers_producer(benchmark::State& st) { run(st, PRODUCER, nullptr, barrier_calls<true>); }
void Barriers_drained(benchmark::State& st) { run(st, DRAINED, nullptr, barrier_calls<true>); }
void Barriers_consumer(benchmark::State& st) { run_woken(st, barrier_calls<true, true>); }

// Nanoseconds a thread of this process has run (the first field of its
// schedstat); the calling thread for tid 0. 0 when it cannot be read.
uint64_t thread_cpu_ns(int tid)
{
    char path[64];
    if (tid)
        snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    else
        snprintf(path, sizeof path, "/proc/thread-self/schedstat");
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    unsigned long long ns = 0;
    if (fscanf(f, "%llu", &ns) != 1)
        ns = 0;
    fclose(f);
    return ns;
}

// The thread id of the thread of this process named name, 0 when none.
int thread_named(const char* name)
{
    DIR* d = opendir("/proc/self/task");
    if (!d)
        return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char path[300], comm[32] = {};
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
        FILE* f = fopen(path, "r");
        if (!f)
            continue;
        if (fgets(comm, sizeof comm, f)) {
            comm[strcspn(comm, "\n")] = 0;
            if (!strcmp(comm, name))
                found = atoi(e->d_name);
        }
        fclose(f);
    }
    closedir(d);
    return found;
}

// Frames as the replay makes them at 60 Hz: PARTS parts of one scene each,
// a gap between parts (the replay waiting for its next command list) and a
// drain at each part's end, then nothing until the next frame. Counters, per
// frame: the recorder thread's CPU (rec_cpu_us) and the producer's
// (replay_cpu_us), from each thread's schedstat, and the recorder's sleeps
// (naps); the wall time is the pacing and means nothing here.
void Frames_cpu(benchmark::State& st)
{
    Bench& b = bench();
    // The thread names itself once it runs.
    int rec_tid = 0;
    for (int i = 0; i < 100 && b.ok && !(rec_tid = thread_named("vk recorder")); i++)
        plat_sleep_ms(10);
    if (!b.ok || !rec_tid) {
        st.SkipWithError("no Vulkan device or no recorder thread");
        return;
    }
    constexpr int PARTS = 4;
    constexpr uint64_t FRAME_NS = 16666667, GAP_NS = 150000;
    rec_begin(b.cb);
    b.wake();
    uint64_t rec0 = thread_cpu_ns(rec_tid), own0 = thread_cpu_ns(0);
    uint32_t naps0 = rec_naps();
    uint64_t next = plat_now_ns();
    int frame = 0;
    for (auto _ : st) {
        if (++frame % 16 == 0) {
            rec_end();
            vkEndCommandBuffer(b.cb);
            vkResetCommandBuffer(b.cb, 0);
            VkCommandBufferBeginInfo bi{};
            bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            vkBeginCommandBuffer(b.cb, &bi);
            rec_begin(b.cb);
        }
        for (int p = 0; p < PARTS; p++) {
            scene_calls = rec_scene_record(b.s, b.cb);
            rec_drain();
            plat_wait_ns(GAP_NS);
        }
        // Sleeping (never spinning) to the next frame: the producer's CPU is
        // its calls and drains alone.
        next += FRAME_NS;
        uint64_t now = plat_now_ns();
        if (now < next)
            plat_wait_ns(next - now);
    }
    rec_end();
    double n = (double)st.iterations();
    st.counters["rec_cpu_us"] = (double)(thread_cpu_ns(rec_tid) - rec0) / 1e3 / n;
    st.counters["replay_cpu_us"] = (double)(thread_cpu_ns(0) - own0) / 1e3 / n;
    st.counters["naps"] = (double)(rec_naps() - naps0) / n;
}

}  // namespace

BENCHMARK(Draws_direct)->Name("Draws/direct")->UseManualTime();
BENCHMARK(Draws_producer)->Name("Draws/producer")->UseManualTime();
BENCHMARK(Draws_drained)->Name("Draws/drained")->UseManualTime();
BENCHMARK(Draws_consumer)->Name("Draws/consumer")->UseManualTime();
BENCHMARK(Draws_takeover)->Name("Draws/takeover")->UseManualTime();
BENCHMARK(Draws_unpublished)->Name("Draws/unpublished")->UseManualTime();
BENCHMARK(Draw_handover)->Name("Draw/handover")->UseManualTime();
BENCHMARK(Draw_wakeup)->Name("Draw/wakeup")->UseManualTime()->Iterations(300);
BENCHMARK(DynamicState_direct)->Name("DynamicState/direct")->UseManualTime();
BENCHMARK(DynamicState_producer)->Name("DynamicState/producer")->UseManualTime();
BENCHMARK(DynamicState_drained)->Name("DynamicState/drained")->UseManualTime();
BENCHMARK(Barriers_direct)->Name("Barriers/direct")->UseManualTime();
BENCHMARK(Barriers_producer)->Name("Barriers/producer")->UseManualTime();
BENCHMARK(Barriers_drained)->Name("Barriers/drained")->UseManualTime();
BENCHMARK(Barriers_consumer)->Name("Barriers/consumer")->UseManualTime();
BENCHMARK(Scene_direct)->Name("Scene/direct")->UseManualTime();
BENCHMARK(Scene_producer)->Name("Scene/producer")->UseManualTime();
BENCHMARK(Scene_drained)->Name("Scene/drained")->UseManualTime();
BENCHMARK(Frames_cpu)->Name("Frames/cpu")->Iterations(180)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

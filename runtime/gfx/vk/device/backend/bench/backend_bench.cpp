// The guest-facing submit of the queued mode (the table's submit slot, with
// "vk replay" draining the ring behind it) against a mutex-guarded push of an
// item of the same size into a plain ring that a consumer thread empties.
// Target: the slot costs at most 3 times the plain push. Needs a Vulkan
// device and a display (run under the environment of test.sh). And the
// present thread's wait for a flip deadline (below), which needs neither.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/backend/vk_backend_int.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"

namespace {

constexpr int HANDLES = 4;
constexpr int BATCH = 2048;  // well below the ring's 8192 slots: the producer never waits for room

int no_record(VkCommandBuffer, const uint64_t*, int, uint64_t) { return 0; }

void BM_vk_be_submit(benchmark::State& st)
{
    if (!getenv("DISPLAY")) {
        st.SkipWithError("needs a display and a Vulkan device (the environment of test.sh)");
        return;
    }
    rt_config()->gpu = "vulkan";
    gfx_backend_test_set(&gfx_vulkan_backend);
    vk_exec_record_seam = no_record;
    GfxBackend* b = gfx_backend();
    if (!gfx_replay_async(b)) {
        st.SkipWithError("QELT_REPLAY_ASYNC=0: the submit slot does not queue");
        return;
    }
    uint64_t h[HANDLES] = {1, 2, 3, 4};
    b->finish();
    int k = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(b->submit(h, HANDLES));
        if (++k == BATCH) {
            st.PauseTiming();
            b->finish();
            k = 0;
            st.ResumeTiming();
        }
    }
    b->finish();
}
BENCHMARK(BM_vk_be_submit);

// The same work a queued submit leaves out of Vulkan: a heap copy of the
// handles, one item of the back end's size filled and pushed under a lock.
struct Item {
    int kind, n, has_crop, crop[4];
    uint64_t value, submit_no, at, queued;
    uint64_t* h;
    void *held, *take;
    const void* tex;
    void* reg;
    int id;
    uint32_t reg_at;
    uint64_t frame_at;
    uint32_t tex_magic;
    const void* tex_mem;
    uint64_t tex_serial;
};
constexpr int RING = 8192;
Item ring[RING];
int head, count;
uint64_t next_value;
PlatMutex m;
PlatCond cv;

void BM_plain_ring_push(benchmark::State& st)
{
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        plat_mutex_lock(&m);
        for (;;) {
            while (!count && !stop)
                plat_cond_wait(&cv, &m);
            if (!count && stop)
                break;
            Item it = ring[head];
            head = (head + 1) % RING;
            count--;
            plat_cond_broadcast(&cv);
            plat_mutex_unlock(&m);
            free(it.h);
            plat_mutex_lock(&m);
        }
        plat_mutex_unlock(&m);
    });
    uint64_t h[HANDLES] = {1, 2, 3, 4};
    for (auto _ : st) {
        Item it{};
        it.kind = 0;
        it.n = HANDLES;
        it.h = (uint64_t*)malloc(sizeof h);
        memcpy(it.h, h, sizeof h);
        it.queued = plat_now_ns();
        plat_mutex_lock(&m);
        while (count == RING)
            plat_cond_wait(&cv, &m);
        it.value = ++next_value;
        ring[(head + count) % RING] = it;
        count++;
        plat_cond_broadcast(&cv);
        plat_mutex_unlock(&m);
        benchmark::DoNotOptimize(it.value);
    }
    plat_mutex_lock(&m);
    stop = true;
    plat_cond_broadcast(&cv);
    plat_mutex_unlock(&m);
    consumer.join();
}
BENCHMARK(BM_plain_ring_push);

// ---- the present thread's wait for a flip deadline ------------------------------------
// 300 deadlines 1/60 s apart, each waited for as the present thread waits for
// its flip: naps of 0.5 ms while more than 1 ms is left, then the deadline
// wait. Counters: how late the wait returned (p50, p99, max, in us) and the
// waiting thread's CPU per frame (us). BM_flip_wait naps and waits as the
// present thread does; BM_flip_wait_yield_last_ms the previous rule (sleep to
// 1 ms before a deadline more than 1.5 ms away, yield the rest) for
// comparison. No device.
constexpr int WAIT_FRAMES = 300;
constexpr uint64_t FRAME_NS = 16666667;

void wait_yield_last_ms(uint64_t t)
{
    uint64_t now = plat_now_ns();
    if (t > now + 1500000)
        plat_sleep_until_ns(t - 1000000);
    while (plat_now_ns() < t)
        plat_yield();
}

uint64_t thread_cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void plain_nap(uint64_t ns) { plat_wait_ns(ns); }

void flip_waits(benchmark::State& st, void (*wait_until)(uint64_t), void (*nap)(uint64_t))
{
    plat_timer_1ms();  // as the runtime's threads run
    std::vector<uint64_t> miss;
    uint64_t cpu = 0;
    for (auto _ : st) {
        miss.clear();
        uint64_t c0 = thread_cpu_ns(), deadline = plat_now_ns() + FRAME_NS;
        for (int i = 0; i < WAIT_FRAMES; i++, deadline += FRAME_NS) {
            for (;;) {
                uint64_t now = plat_now_ns();
                if (now >= deadline)
                    break;
                if (deadline - now <= 1000000)
                    wait_until(deadline);
                else
                    nap(500000);
            }
            miss.push_back(plat_now_ns() - deadline);
        }
        cpu += thread_cpu_ns() - c0;
    }
    std::sort(miss.begin(), miss.end());
    st.counters["miss_p50_us"] = (double)miss[miss.size() / 2] / 1e3;
    st.counters["miss_p99_us"] = (double)miss[miss.size() * 99 / 100] / 1e3;
    st.counters["miss_max_us"] = (double)miss.back() / 1e3;
    st.counters["cpu_us_per_frame"] = (double)cpu / 1e3 / ((double)st.iterations() * WAIT_FRAMES);
}

void BM_flip_wait(benchmark::State& st) { flip_waits(st, vk_present_wait_until, vk_present_nap); }
void BM_flip_wait_yield_last_ms(benchmark::State& st) { flip_waits(st, wait_yield_last_ms, plain_nap); }
BENCHMARK(BM_flip_wait)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flip_wait_yield_last_ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

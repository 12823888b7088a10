// Recording threads (the replay thread and chunk workers) track pass hazards
// at the same time: each keeps its own record and learned keys, and the
// counters add up across threads while another thread reads and clears them.
// No device; run under helgrind as well (vkexec.hazard_helgrind).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

// Runs fn on a platform thread and waits for it (helgrind sees the start and
// the join; the std::thread states of lambdas share UBSan's type cache unordered).
PlatThread* spawn(std::function<void()>* fn)
{
    return plat_thread_new([](void* p) { (*(std::function<void()>*)p)(); }, fn, "hazard test");
}

// One command buffer of passes on images base+0 .. base+3 with a sample
// between: the barrier decisions, in order.
std::vector<int> rounds(uintptr_t base, int n)
{
    std::vector<int> got;
    VkExec ex{};
    ex.barrier_at = -1;
    for (int k = 0; k < n; k++) {
        ph_new_cb();
        ex.cb = (VkCommandBuffer)(base + (uintptr_t)k + 1);
        ex.recorded++;
        ex.barrier_at = ex.recorded;
        ph_barrier(&ex);
        for (int p = 0; p < 6; p++) {
            ex.pass_ncolor = 1;
            ex.color[0] = VkExecTarget{};
            ex.color[0].image = (VkImage)((base + (uintptr_t)(p % 4)) * 0x100);
            ex.color[0].layers = 1;
            int barrier = 1;
            if (ex.barrier_at == ex.recorded) {
                ph_pass_begin(&ex, 1);
                barrier = 0;
            } else if (ph_pass_begin(&ex, 0)) {
                barrier = 0;
            } else {
                ex.recorded++;
                ex.barrier_at = ex.recorded;
            }
            ex.recorded++;
            ex.in_pass = 1;
            if (p == 2) {
                PhRange r{(VkImage)(base * 0x100), 0, 1, 0, 1, 0};
                if (ph_sample(&r) && ph_conflict())
                    barrier |= 2;
            }
            ph_drew();
            ex.recorded++;
            ex.in_pass = 0;
            ph_pass_end(&ex);
            got.push_back(barrier);
        }
    }
    return got;
}

TEST(HazardThreads, RecordsArePerThreadAndCountersAddUp)
{
    ph_test_mode(1);
    uint64_t sink[PH_NCOUNT];
    ph_test_counts(sink);
    // Alone, on threads of their own: what each sequence decides.
    std::vector<int> alone[2];
    uint64_t alone_total = 0;
    for (int i = 0; i < 2; i++) {
        std::function<void()> fn = [&, i] { alone[i] = rounds(16 + 16 * (uintptr_t)i, 40); };
        plat_thread_join(spawn(&fn));
    }
    ph_test_counts(sink);
    for (uint64_t v : sink)
        alone_total += v;
    // Together, with a reader draining the counters meanwhile.
    std::vector<int> both[2];
    std::atomic<int> done{0};
    std::atomic<uint64_t> total{0};
    std::function<void()> reader = [&] {
        while (done.load() < 2) {
            uint64_t c[PH_NCOUNT];
            ph_test_counts(c);
            for (uint64_t v : c)
                total += v;
            plat_sleep_ms(0);
        }
    };
    std::function<void()> a = [&] {
        both[0] = rounds(16, 40);
        done++;
    };
    std::function<void()> b = [&] {
        both[1] = rounds(32, 40);
        done++;
    };
    PlatThread* tr = spawn(&reader);
    PlatThread* ta = spawn(&a);
    PlatThread* tb = spawn(&b);
    plat_thread_join(ta);
    plat_thread_join(tb);
    plat_thread_join(tr);
    uint64_t c[PH_NCOUNT];
    ph_test_counts(c);
    for (uint64_t v : c)
        total += v;
    EXPECT_EQ(both[0], alone[0]);
    EXPECT_EQ(both[1], alone[1]);
    EXPECT_EQ(total.load(), alone_total);
    EXPECT_GT(alone_total, 0u);
}

}  // namespace

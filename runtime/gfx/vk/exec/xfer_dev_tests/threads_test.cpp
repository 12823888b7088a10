// The query state shared with the completion thread, from two threads at
// once: the pending-report ring written by one recorder while another reads
// it, and query slots handed out by the replay while the completion thread
// frees them. Run plainly and under helgrind (vkexec.xfer_helgrind), which
// fails on an access of either that no lock or atomic orders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gfx/vk/exec/vk_exec_internal.h"

#if __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#define T_HG_ATOMIC(p) ANNOTATE_BENIGN_RACE_SIZED(p, sizeof *(p), "atomic")
#else
#define T_HG_ATOMIC(p) ((void)(p))
#endif

namespace {

TEST(XferThreads, ThePendingRingIsReadWhileAnotherRecorderWritesIt)
{
    vk_exec_xfer_shutdown();
    constexpr int N = 3000;
    std::atomic<int> seen_unknown{0};
    T_HG_ATOMIC(&seen_unknown);
    std::thread writer([] {
        for (int i = 0; i < N; i++)
            vk_exec_pending_add(0x10000 + 16 * (i % 300), 100 + i, i & 1);
    });
    std::thread reader([&] {
        for (int i = 0; i < N; i++) {
            int st = vk_exec_pending_state(0x10000 + 16 * (i % 300), 50);
            ASSERT_GE(st, 0);
            ASSERT_LE(st, 2);
            if (st == 2)
                seen_unknown.fetch_add(1);
        }
    });
    writer.join();
    reader.join();
    // The last writes decide: entry i of the last 256 has samples = i & 1.
    EXPECT_EQ(vk_exec_pending_state(0x10000 + 16 * ((N - 1) % 300), 50), ((N - 1) & 1) ? 2 : 1);
    EXPECT_EQ(vk_exec_pending_state(0x10000 + 16 * ((N - 1) % 300), 100 + N), 0) << "all done";
    vk_exec_xfer_shutdown();
}

TEST(XferThreads, QuerySlotsFreedByTheCompletionThreadAreHandedOutAgain)
{
    vk_exec_xfer_shutdown();
    constexpr int TAKES = 3 * 4096 + 100;
    std::atomic<int> done{0};
    T_HG_ATOMIC(&done);
    std::thread completion([&] {
        // Frees every slot over and over, as read-backs of finished
        // submissions do, until the replay has what it wanted. Both threads
        // sleep, never spin or yield, while they wait: valgrind runs one
        // thread at a time and hands its lock over only when the holder
        // blocks, so a spinning thread starved the other one for tens of
        // seconds, past the row's time limit on a loaded machine.
        std::vector<uint32_t> all(4096);
        for (uint32_t i = 0; i < 4096; i++)
            all[i] = i;
        while (!done.load()) {
            for (uint32_t i = 0; i < 4096; i += 64)
                vk_exec_oq_release(all.data() + i, 64);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int next = 0;
    for (int taken = 0; taken < TAKES;) {
        int s = vk_exec_oq_take();
        if (s < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        ASSERT_EQ(s, next) << "slots come in ring order";
        next = (next + 1) % 4096;
        taken++;
    }
    done.store(1);
    completion.join();
    vk_exec_xfer_shutdown();
}

}  // namespace

// The deferred releases of the upscaler's images: an entry handed over at
// game frame f waits for the presented game frame to reach f and then for
// four more generations, unless nothing is in flight or the list is forced
// empty; released entries come out oldest first. Then many threads handing
// over at once while one drains lose nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gfx/vk/device/vk_fg_int.h"

namespace {

void count(void* arg) { ++*(int*)arg; }

struct List {
    std::vector<FgRetired> store;
    FgRetired* head = nullptr;
    explicit List(size_t n) : store(n) {}
    void push(size_t i, uint64_t frame)
    {
        store[i] = FgRetired{count, nullptr, frame, 0, 0, nullptr};
        fg_retire_push(&head, &store[i]);
    }
    // Indices of the released entries, in the order given.
    std::vector<size_t> take(uint64_t frame, unsigned n, int idle, int force)
    {
        std::vector<size_t> out;
        for (FgRetired* e = fg_retire_take(&head, frame, n, idle, force); e; e = e->next)
            out.push_back((size_t)(e - store.data()));
        return out;
    }
};

TEST(FgRetire, AReleaseWaitsForItsFrameThenFourGenerations)
{
    // One entry handed over at game frame 10; drains at (game frame, n,
    // idle, force) in this order, with what each releases.
    struct Step {
        uint64_t frame;
        unsigned n;
        int idle, force;
        bool released;
    };
    struct Row {
        const char* what;
        std::vector<Step> steps;
    } rows[] = {
        {"due at frame 10 (n 5), out once n reaches 9",
         {{9, 4, 0, 0, false}, {10, 5, 0, 0, false}, {11, 8, 0, 0, false}, {12, 9, 0, 0, true}}},
        {"the mark is the n at which the frame was reached, not the hand-over's",
         {{3, 1, 0, 0, false}, {10, 20, 0, 0, false}, {10, 23, 0, 0, false}, {10, 24, 0, 0, true}}},
        {"nothing in flight: out as soon as due", {{9, 0, 1, 0, false}, {10, 0, 1, 0, true}}},
        {"a due entry goes at the first idle drain", {{10, 5, 0, 0, false}, {10, 6, 1, 0, true}}},
        {"forced: out before its frame", {{0, 0, 0, 1, true}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        List l(1);
        l.push(0, 10);
        for (const Step& s : r.steps)
            EXPECT_EQ(l.take(s.frame, s.n, s.idle, s.force).size(), s.released ? 1u : 0u)
                << "frame " << s.frame << " n " << s.n;
        EXPECT_EQ(l.head, nullptr);
    }
}

TEST(FgRetire, ReleasedEntriesLeaveTheRestLinkedAndComeOutOldestFirst)
{
    List l(4);
    l.push(0, 5);
    l.push(1, 50);
    l.push(2, 6);
    l.push(3, 60);
    // 0 and 2 become due at n 1 and go at n 5; 1 and 3 stay.
    EXPECT_TRUE(l.take(6, 1, 0, 0).empty());
    EXPECT_EQ(l.take(7, 5, 0, 0), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(l.take(55, 6, 1, 0), (std::vector<size_t>{1}));
    EXPECT_EQ(l.take(0, 6, 0, 1), (std::vector<size_t>{3}));
    EXPECT_EQ(l.head, nullptr);
}

TEST(FgRetire, ManyThreadsHandingOverWhileOneDrainsLoseNothing)
{
    constexpr int kThreads = 4, kEach = 2000;
    std::mutex lk;
    FgRetired* head = nullptr;
    std::atomic<int> run{0};
    std::atomic<bool> stop{false};
    auto drain = [&](int force) {
        FgRetired* due;
        {
            std::lock_guard<std::mutex> g(lk);
            due = fg_retire_take(&head, 1000000, 0, 1, force);
        }
        while (due) {
            FgRetired* e = due;
            due = e->next;
            e->fn(e->arg);
            delete e;
        }
    };
    std::thread drainer([&] {
        while (!stop.load())
            drain(0);
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < kEach; i++) {
                FgRetired* e = new FgRetired{[](void* a) { ((std::atomic<int>*)a)->fetch_add(1); }, &run,
                                             (uint64_t)i, 0, 0, nullptr};
                std::lock_guard<std::mutex> g(lk);
                fg_retire_push(&head, e);
            }
        });
    for (std::thread& t : ts)
        t.join();
    stop = true;
    drainer.join();
    drain(1);
    EXPECT_EQ(run.load(), kThreads * kEach);
    EXPECT_EQ(head, nullptr);
}

}  // namespace

// The host allocator the submission command pool gives the driver: blocks
// aligned and as large as asked, contents kept by a reallocation, no block
// handed out twice, a thread's lists capped, and blocks moving between
// threads (freed on one, used again on another, handed on at a thread's exit).
// Each test that reads list lengths runs its work on a new thread, whose
// lists start empty, and reads the shared list as a difference.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "gfx/vk/device/vk.h"

namespace {

const VkAllocationCallbacks* cb() { return vk_halloc_callbacks(); }

void* al(size_t n, size_t a) { return cb()->pfnAllocation(cb()->pUserData, n, a, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND); }
void* re(void* p, size_t n, size_t a)
{
    return cb()->pfnReallocation(cb()->pUserData, p, n, a, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
}
void fr(void* p) { cb()->pfnFree(cb()->pUserData, p); }

void fill(void* p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++)
        ((uint8_t*)p)[i] = (uint8_t)(seed + i * 7);
}
bool holds(const void* p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++)
        if (((const uint8_t*)p)[i] != (uint8_t)(seed + i * 7))
            return false;
    return true;
}

template <class F> void on_new_thread(F f)
{
    std::thread t(f);
    t.join();
}

TEST(Halloc, BlocksAreAlignedAndAsLargeAsAsked)
{
    const struct {
        size_t size, align;
    } cases[] = {{0, 1},   {1, 1},   {8, 8},   {16, 16},  {17, 8},   {24, 8},    {100, 4},  {511, 16},
                 {512, 8}, {513, 8}, {40, 32}, {40, 64},  {4096, 16}, {70000, 8}, {1, 4096}, {300, 256}};
    std::vector<std::pair<void*, size_t>> live;
    for (const auto& c : cases) {
        void* p = al(c.size, c.align);
        ASSERT_NE(p, nullptr) << c.size << " " << c.align;
        EXPECT_EQ((uintptr_t)p % std::max<size_t>(c.align, 16), 0u) << c.size << " " << c.align;
        EXPECT_GE(vk_halloc_usable(p), c.size);
        fill(p, c.size, (uint8_t)c.size);
        live.push_back({p, c.size});
    }
    // Filling each block disturbed no other.
    for (const auto& [p, n] : live)
        EXPECT_TRUE(holds(p, n, (uint8_t)n)) << n;
    for (const auto& [p, n] : live)
        fr(p);
    fr(nullptr);
}

TEST(Halloc, NoBlockIsHandedOutTwice)
{
    // Many live blocks of mixed sizes, some freed and taken again between:
    // no two live blocks overlap.
    std::vector<std::pair<uintptr_t, size_t>> live;
    std::vector<void*> ptrs;
    for (int i = 0; i < 6000; i++) {
        size_t n = 1 + (size_t)(i * 37 % 700);
        void* p = al(n, 8);
        ASSERT_NE(p, nullptr);
        ptrs.push_back(p);
        if (i % 3 == 2) {
            fr(ptrs[ptrs.size() - 2]);
            ptrs[ptrs.size() - 2] = nullptr;
        }
    }
    for (void* p : ptrs)
        if (p)
            live.push_back({(uintptr_t)p, vk_halloc_usable(p)});
    std::sort(live.begin(), live.end());
    for (size_t i = 1; i < live.size(); i++)
        ASSERT_LE(live[i - 1].first + live[i - 1].second, live[i].first);
    for (void* p : ptrs)
        fr(p);
}

TEST(Halloc, ReallocationKeepsTheContents)
{
    const struct {
        size_t from, to, align;
        bool same;             // the block stays
    } cases[] = {
        {10, 16, 8, true},       // within the block
        {10, 200, 8, false},     // to a larger class
        {200, 10, 8, true},      // smaller
        {300, 5000, 16, false},  // small to heap
        {5000, 64, 8, true},     // heap, smaller
        {5000, 9000, 64, false}, // heap to heap, aligned
        {48, 48, 64, true},      // a heap block as aligned as asked
        {48, 48, 8, true},
    };
    for (const auto& c : cases) {
        void* p = al(c.from, c.align);
        ASSERT_NE(p, nullptr);
        fill(p, c.from, 3);
        void* q = re(p, c.to, c.align);
        ASSERT_NE(q, nullptr) << c.from << " -> " << c.to;
        EXPECT_EQ((uintptr_t)q % std::max<size_t>(c.align, 16), 0u) << c.from << " -> " << c.to;
        EXPECT_GE(vk_halloc_usable(q), c.to);
        EXPECT_TRUE(holds(q, std::min(c.from, c.to), 3)) << c.from << " -> " << c.to;
        EXPECT_EQ(p == q, c.same) << c.from << " -> " << c.to;
        fr(q);
    }
    // No original: an allocation. Size 0: a free, and no block.
    void* p = re(nullptr, 40, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(re(p, 0, 8), nullptr);
}

TEST(Halloc, AThreadsListsAreCappedAndHandedOnAtItsExit)
{
    const uint32_t c = 5;   // 81 .. 96 bytes
    uint32_t cached = 0, spilled = 0, at_exit = 0, shared_before = 0;
    uint64_t held = 0;
    on_new_thread([&] {
        std::vector<void*> v;
        for (uint32_t i = 0; i < kHallocCap + 1; i++)
            v.push_back(al(90, 8));
        // What the thread holds: its free blocks and the ones it made.
        held = vk_halloc_cached(c) + v.size();
        shared_before = vk_halloc_shared(c);
        for (void* p : v)
            fr(p);
        cached = vk_halloc_cached(c);
        spilled = vk_halloc_shared(c) - shared_before;
        at_exit = cached;
        shared_before += spilled;
    });
    // Past the cap, half the list went to the shared list: no block lost,
    // none left over the cap.
    EXPECT_LE(cached, kHallocCap);
    EXPECT_GT(spilled, 0u);
    EXPECT_EQ(spilled % (kHallocCap / 2), 0u);
    EXPECT_EQ(cached + spilled, held);
    // The rest went to the shared list when the thread ended.
    EXPECT_EQ(vk_halloc_shared(c), shared_before + at_exit);
    // A new thread takes blocks from the shared list rather than a new slab
    // (which would add its unused blocks at the thread's exit).
    const uint32_t before = vk_halloc_shared(c);
    on_new_thread([&] { fr(al(90, 8)); });
    EXPECT_EQ(vk_halloc_shared(c), before);
}

TEST(Halloc, BlocksFreedOnAnotherThreadAreUsedAgainThere)
{
    // The driver frees a recording's commands on whichever thread begins
    // the buffer again: blocks made on one thread, freed and reused on
    // another, or freed on a thread that allocates nothing and then ends.
    const uint32_t c = 3;   // 49 .. 64 bytes
    std::vector<void*> made;
    on_new_thread([&] {
        for (int i = 0; i < 600; i++) {
            void* p = al(64, 8);
            fill(p, 64, (uint8_t)i);
            made.push_back(p);
        }
    });
    on_new_thread([&] {
        for (int i = 0; i < 300; i++)
            EXPECT_TRUE(holds(made[i], 64, (uint8_t)i));
        for (int i = 0; i < 300; i++)
            fr(made[i]);
        // Taken again from this thread's own list, last freed first.
        void* p = al(64, 8);
        EXPECT_EQ(p, made[299]);
        fr(p);
    });
    const uint32_t before = vk_halloc_shared(c);
    on_new_thread([&] {
        for (int i = 300; i < 600; i++)
            fr(made[i]);
    });
    EXPECT_EQ(vk_halloc_shared(c), before + 300);
}

TEST(Halloc, TwoThreadsAtOnceKeepTheirBlocks)
{
    // Two recording threads allocating and freeing at once (one handing
    // blocks to the other through a shared list past its cap): every block
    // keeps what its owner wrote until it frees it.
    auto work = [](uint8_t seed, int* bad) {
        std::vector<std::pair<void*, size_t>> live;
        for (int i = 0; i < 40000; i++) {
            size_t n = 8 + (size_t)((i * 131 + seed) % 480);
            void* p = al(n, 8);
            if (!p) {
                (*bad)++;
                return;
            }
            fill(p, n, seed);
            live.push_back({p, n});
            if (live.size() > 2000 || i % 5 == 0) {
                size_t k = (size_t)(i * 7919) % live.size();
                if (!holds(live[k].first, live[k].second, seed))
                    (*bad)++;
                fr(live[k].first);
                live[k] = live.back();
                live.pop_back();
            }
        }
        for (auto& [p, n] : live) {
            if (!holds(p, n, seed))
                (*bad)++;
            fr(p);
        }
    };
    int bad1 = 0, bad2 = 0;
    std::thread a(work, (uint8_t)11, &bad1), b(work, (uint8_t)200, &bad2);
    a.join();
    b.join();
    EXPECT_EQ(bad1, 0);
    EXPECT_EQ(bad2, 0);
}

TEST(Halloc, AForkWhileAnotherThreadRefillsLeavesTheChildAllocating)
{
    // One thread crosses its cap over and over (each time under the shared
    // lists' lock) while this one forks: every child must get a block of a
    // class it has none of, which takes that lock, and end.
    std::atomic<int> stop{0};
    std::thread churn([&] {
        std::vector<void*> v;
        while (!stop.load(std::memory_order_relaxed)) {
            for (uint32_t i = 0; i < kHallocCap + 64; i++)
                v.push_back(al(200, 8));
            for (void* p : v)
                fr(p);
            v.clear();
        }
    });
    int hung = 0, failed = 0;
    for (int i = 0; i < 400 && !hung; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            void* p = al(500, 8);   // class 31: none on this thread
            _exit(p ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int st = 0;
        pid_t got = 0;
        for (int ms = 0; ms < 5000 && (got = waitpid(pid, &st, WNOHANG)) == 0; ms++) {
            timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
        }
        if (got == 0) {
            hung++;
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            failed++;
        }
    }
    stop.store(1);
    churn.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}   // namespace

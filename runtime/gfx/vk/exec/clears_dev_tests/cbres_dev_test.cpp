// Per-command-buffer resources on lavapipe across fences: transient memory
// bump-allocated in 4 MiB chunks that become spares only once their fence
// completed (larger ones and a 17th spare are destroyed), descriptor pools
// recycled the same way (a 65th spare destroyed), written ranges kept once
// each and written back after the fence (one by one or on the write-back
// workers), and the fixed state recorded for its dirty bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "exec_dev.h"

namespace clears_dev {
namespace {

using CbResDev = ExecDev;

TEST_F(CbResDev, ScratchChunksAreSparesOnlyAfterTheirFence)
{
    ASSERT_EQ(vk_exec_cb_spare_chunks(), 0);
    vk_sync_reach_seam = capped;
    cap() = vk_sync_issued();
    VkBuffer b1 = VK_NULL_HANDLE, big = VK_NULL_HANDLE, bB = VK_NULL_HANDLE, bC = VK_NULL_HANDLE;
    uint64_t fa = run(
        [&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, 1, 1);
            VkBuffer b2;
            VkDeviceSize o1, o2, o3;
            uint8_t* p1 = scratch(ex.get(), 1, &b1, &o1);
            uint8_t* p2 = scratch(ex.get(), 1, &b2, &o2);
            EXPECT_EQ(b1, b2);
            EXPECT_EQ(o1, 0u);
            EXPECT_EQ(o2, 256u);
            EXPECT_EQ(p2 - p1, 256);
            memset(p1, 0xab, 256);   // mapped for the CPU
            uint8_t* p3 = scratch(ex.get(), 5 * MiB, &big, &o3);
            EXPECT_NE(big, b1) << "5 MiB get a buffer of their own";
            EXPECT_EQ(o3, 0u);
            memset(p3, 0, 5 * MiB);
            return 1;
        },
        0);
    uint64_t fb = run(
        [&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, 1, 1);
            VkDeviceSize o;
            scratch(ex.get(), 100, &bB, &o);
            return 1;
        },
        0);
    EXPECT_NE(bB, b1) << "the first submission's chunk is still in use";
    EXPECT_EQ(vk_exec_cb_spare_chunks(), 0);
    cap() = UINT64_MAX;
    ASSERT_EQ(vk_sync_fence_wait(fa, 10000000000ull), 1);
    ASSERT_EQ(vk_sync_fence_wait(fb, 10000000000ull), 1);
    EXPECT_EQ(vk_exec_cb_spare_chunks(), 2) << "the two 4 MiB chunks, not the 5 MiB one";
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        VkDeviceSize o;
        scratch(ex.get(), 4 * MiB, &bC, &o);
        EXPECT_EQ(o, 0u);
        EXPECT_EQ(vk_exec_cb_spare_chunks(), 1) << "a spare was taken";
        return 1;
    });
    EXPECT_TRUE(bC == b1 || bC == bB);
}

TEST_F(CbResDev, SixteenSpareChunksAreKept)
{
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        std::set<VkBuffer> bufs;
        for (int i = 0; i < 17; i++) {
            VkBuffer b;
            VkDeviceSize o;
            scratch(ex.get(), 4 * MiB, &b, &o);
            EXPECT_EQ(o, 0u);
            bufs.insert(b);
        }
        EXPECT_EQ(bufs.size(), 17u) << "a full chunk is never shared";
        return 1;
    });
    EXPECT_EQ(vk_exec_cb_spare_chunks(), 16);
}

struct Layout {
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    Layout()
    {
        VkDescriptorSetLayoutBinding b{};
        b.binding = 0;
        b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        b.descriptorCount = 1;
        b.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
        VkDescriptorSetLayoutCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        ci.bindingCount = 1;
        ci.pBindings = &b;
        EXPECT_EQ(vkCreateDescriptorSetLayout(vk_ctx()->device, &ci, nullptr, &l), VK_SUCCESS);
    }
    ~Layout() { vkDestroyDescriptorSetLayout(vk_ctx()->device, l, nullptr); }
};

// Each fence's resources take a pool of their own (a spare one once there is
// one); pools become spares when their fence completed, 64 at most.
// (lavapipe does not run out of sets in a pool, so its 256-set limit is not
// reached here.)
TEST_F(CbResDev, DescriptorPoolsAreRecycledAfterTheFenceUpToSixtyFour)
{
    Layout lay;
    int64_t made0, made;
    int spare;
    vk_exec_cb_pools(&made0, &spare);
    ASSERT_EQ(spare, 0);
    vk_sync_reach_seam = capped;
    cap() = vk_sync_issued();
    uint64_t last = 0;
    for (int k = 0; k < 65; k++)
        last = run(
            [&](VkCommandBuffer cb, uint64_t fence) {
                auto ex = context(cb, fence, 1, 1);
                for (int i = 0; i < 3; i++)
                    EXPECT_NE(alloc_set(ex.get(), lay.l), (VkDescriptorSet)VK_NULL_HANDLE);
                return 1;
            },
            0);
    vk_exec_cb_pools(&made, &spare);
    EXPECT_EQ(made - made0, 65) << "one pool for each fence's sets";
    EXPECT_EQ(spare, 0) << "nothing is spare before the fences";
    cap() = UINT64_MAX;
    ASSERT_EQ(vk_sync_fence_wait(last, 10000000000ull), 1);
    vk_exec_cb_pools(&made, &spare);
    EXPECT_EQ(spare, 64) << "the 65th pool is destroyed";
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        alloc_set(ex.get(), lay.l);
        int64_t m;
        int sp;
        vk_exec_cb_pools(&m, &sp);
        EXPECT_EQ(sp, 63) << "a spare pool was taken";
        return 1;
    });
    vk_exec_cb_pools(&made, &spare);
    EXPECT_EQ(made - made0, 65) << "no pool made for it";
    EXPECT_EQ(spare, 64);
}

// Sets found by their content: only the set this command buffer wrote for
// this fence with the same layout and the same descriptor bytes; any other
// input is a miss. A new part (a new fence's resources) finds nothing of
// the part before it, whose sets the GPU may be done with.
TEST_F(CbResDev, SetsAreFoundByTheirContentWithinTheirCommandBufferOnly)
{
    Layout a, other;
    struct Ask {
        const char* what;
        int layout_other, byte, len, cb_other;
        bool found;
    };
    const Ask rows[] = {
        {"the same layout and bytes", 0, -1, 48, 0, true},
        {"a byte of the first descriptor differs", 0, 3, 48, 0, false},
        {"a byte of the last descriptor differs", 0, 47, 48, 0, false},
        {"another layout", 1, -1, 48, 0, false},
        {"fewer descriptors", 0, -1, 24, 0, false},
        {"another command buffer", 0, -1, 48, 1, false},
    };
    uint8_t bytes[kSetMemoBytes + 24];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = (uint8_t)(i * 7 + 1);
    VkDescriptorSet first = VK_NULL_HANDLE;
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        EXPECT_EQ(set_memo_find(ex.get(), a.l, bytes, 48), (VkDescriptorSet)VK_NULL_HANDLE) << "nothing kept yet";
        first = alloc_set(ex.get(), a.l);
        set_memo_put(ex.get(), a.l, bytes, 48, first);
        for (const Ask& r : rows) {
            uint8_t q[48];
            memcpy(q, bytes, sizeof q);
            if (r.byte >= 0)
                q[r.byte] ^= 0x10;
            ex->cb = r.cb_other ? (VkCommandBuffer)(uintptr_t)0x1234 : cb;
            VkDescriptorSet got = set_memo_find(ex.get(), r.layout_other ? other.l : a.l, q, (uint32_t)r.len);
            EXPECT_EQ(got, r.found ? first : (VkDescriptorSet)VK_NULL_HANDLE) << r.what;
        }
        ex->cb = cb;
        // A set too large to keep is not found, and keeps nothing else out.
        VkDescriptorSet big = alloc_set(ex.get(), a.l);
        set_memo_put(ex.get(), a.l, bytes, kSetMemoBytes + 24, big);
        EXPECT_EQ(set_memo_find(ex.get(), a.l, bytes, kSetMemoBytes + 24), (VkDescriptorSet)VK_NULL_HANDLE);
        EXPECT_EQ(set_memo_find(ex.get(), a.l, bytes, 48), first);
        // Many other sets in the same command buffer leave a set found
        // or not found, never another set for these bytes.
        for (int k = 0; k < 2000; k++) {
            uint8_t q[48];
            memcpy(q, bytes, sizeof q);
            memcpy(q + 8, &k, sizeof k);
            set_memo_put(ex.get(), a.l, q, 48, (VkDescriptorSet)(uintptr_t)(0x10000 + k));
        }
        VkDescriptorSet after = set_memo_find(ex.get(), a.l, bytes, 48);
        EXPECT_TRUE(after == first || after == VK_NULL_HANDLE);
        return 1;
    });
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        EXPECT_NE(alloc_set(ex.get(), a.l), (VkDescriptorSet)VK_NULL_HANDLE);   // this part's resources
        EXPECT_EQ(set_memo_find(ex.get(), a.l, bytes, 48), (VkDescriptorSet)VK_NULL_HANDLE)
            << "a set of the part before is not found in the next one";
        return 1;
    });
}

// Kept sets stay allocated across fences: a set goes back to its layout's
// free list only when the part that took it completed, is handed out again
// only for that layout, and a shutdown while a part still holds sets lets
// the store go without handing those out again (the layer names any pool
// left at the device's end).
TEST_F(CbResDev, KeptSetsComeBackOnlyAfterTheirPartCompleted)
{
    Layout a, b;
    int sets, free_sets;
    vk_sync_reach_seam = capped;
    cap() = vk_sync_issued();
    VkDescriptorSet s1 = VK_NULL_HANDLE, s2 = VK_NULL_HANDLE;
    uint64_t fa = run(
        [&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, 1, 1);
            s1 = alloc_set_kept(ex.get(), a.l);
            s2 = alloc_set_kept(ex.get(), a.l);
            return 1;
        },
        0);
    ASSERT_NE(s1, (VkDescriptorSet)VK_NULL_HANDLE);
    ASSERT_NE(s1, s2);
    vk_exec_cb_sets(&sets, &free_sets);
    EXPECT_EQ(sets, 2);
    EXPECT_EQ(free_sets, 0) << "both are in use until their part completes";
    uint64_t fb = run(
        [&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, 1, 1);
            VkDescriptorSet s = alloc_set_kept(ex.get(), a.l);
            EXPECT_NE(s, s1) << "the first part is not done";
            EXPECT_NE(s, s2) << "the first part is not done";
            return 1;
        },
        0);
    cap() = UINT64_MAX;
    ASSERT_EQ(vk_sync_fence_wait(fa, 10000000000ull), 1);
    ASSERT_EQ(vk_sync_fence_wait(fb, 10000000000ull), 1);
    vk_exec_cb_sets(&sets, &free_sets);
    EXPECT_EQ(sets, 3);
    EXPECT_EQ(free_sets, 3);
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        VkDescriptorSet other = alloc_set_kept(ex.get(), b.l);
        EXPECT_NE(other, s1) << "a set of another layout";
        EXPECT_NE(other, s2) << "a set of another layout";
        std::set<VkDescriptorSet> again;
        for (int i = 0; i < 3; i++)
            again.insert(alloc_set_kept(ex.get(), a.l));
        EXPECT_EQ(again.size(), 3u);
        EXPECT_TRUE(again.count(s1) && again.count(s2)) << "the completed part's sets are handed out again";
        int n, f;
        vk_exec_cb_sets(&n, &f);
        EXPECT_EQ(n, 4) << "no set made for a layout whose free sets sufficed";
        EXPECT_EQ(f, 0);
        return 1;
    });

    // A shutdown while a part holds kept sets: they are not handed out
    // again, and their pool goes once the part completes.
    cap() = vk_sync_issued();
    VkDescriptorSet held = VK_NULL_HANDLE;
    uint64_t fc = run(
        [&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, 1, 1);
            held = alloc_set_kept(ex.get(), a.l);
            return 1;
        },
        0);
    ASSERT_NE(held, (VkDescriptorSet)VK_NULL_HANDLE);
    vk_exec_cb_shutdown();
    vk_exec_cb_sets(&sets, &free_sets);
    EXPECT_EQ(sets, 0);
    cap() = UINT64_MAX;
    ASSERT_EQ(vk_sync_fence_wait(fc, 10000000000ull), 1);
    vk_exec_cb_sets(&sets, &free_sets);
    EXPECT_EQ(sets, 0) << "a set taken before the shutdown does not come back";
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        EXPECT_NE(alloc_set_kept(ex.get(), a.l), (VkDescriptorSet)VK_NULL_HANDLE);
        return 1;
    });
    vk_exec_cb_sets(&sets, &free_sets);
    EXPECT_EQ(sets, 1) << "the store starts again after the shutdown";
    EXPECT_EQ(free_sets, 1);
}

// One thread of the test's own that runs jobs in order, one at a time (a
// chunk recorder's thread, which keeps its resources between jobs).
class Worker {
public:
    Worker() : t_([this] { loop(); }) {}
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        t_.join();
    }
    // Runs f on the worker and returns when it has run.
    void run(std::function<void()> f)
    {
        std::unique_lock<std::mutex> g(m_);
        job_ = std::move(f);
        cv_.notify_all();
        cv_.wait(g, [this] { return !job_; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return stop_ || job_; });
            if (!job_)
                return;
            job_();
            job_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool stop_ = false;
    std::thread t_;
};

// A kept set goes back to whoever took it and only they take it again: the
// thread, or the recorder thread for the command buffer it owns. Another
// thread would rewrite it while the taker's secondary that bound it is begun
// again and executed into a primary (the validation layer, working from a
// list of the set's command buffers taken before, then marks that primary
// invalid). Each taker takes one set in a submission, and each one set again
// in the next: its own.
TEST_F(CbResDev, KeptSetsComeBackOnlyToTheirTaker)
{
    Layout a;
    Worker w;
    // A command buffer of the taker's own (no command goes into it).
    VkCommandBuffer const other_cb = (VkCommandBuffer)(uintptr_t)0x5e7;
    struct Taker {
        const char* what;
        int worker;                // on the test's worker thread
        int own_cb;                // for the submission's command buffer, else another
        VkDescriptorSet first = VK_NULL_HANDLE, again = VK_NULL_HANDLE;
    };
    Taker takers[] = {
        {"this thread, for the submission's command buffer", 0, 1},
        {"this thread, for another command buffer", 0, 0},
        {"another thread", 1, 0},
    };
    int owned = 0;
    for (int round = 0; round < 2; round++)
        run([&](VkCommandBuffer cb, uint64_t fence) {
            owned = rec_owned(cb);
            for (Taker& t : takers) {
                auto take = [&] {
                    auto ex = context(t.own_cb ? cb : other_cb, fence, 1, 1);
                    (round ? t.again : t.first) = alloc_set_kept(ex.get(), a.l);
                };
                if (t.worker)
                    w.run(take);
                else
                    take();
            }
            return 1;
        });
    int sets, free_sets;
    vk_exec_cb_sets(&sets, &free_sets);
    EXPECT_EQ(sets, 3) << "no set made for the second submission";
    EXPECT_EQ(free_sets, 3);
    for (const Taker& t : takers) {
        ASSERT_NE(t.first, (VkDescriptorSet)VK_NULL_HANDLE) << t.what;
        // Without the recorder both takers of this thread are this thread.
        if (!owned && !t.worker)
            EXPECT_TRUE(t.again == takers[0].first || t.again == takers[1].first) << t.what;
        else
            EXPECT_EQ(t.again, t.first) << t.what << ": its own set again";
    }
}

// A set written on this thread while the recorder thread owns the command
// buffer is not a kept one: the recorder thread begins (resets) the buffers
// that bound a kept set, so this thread's rewrite would be out of their
// order. Written in order, or for a buffer of this thread's own, it is kept.
TEST_F(CbResDev, SetsWrittenOutsideTheRecordersOrderAreNotKept)
{
    Layout a;
    VkCommandBuffer const other_cb = (VkCommandBuffer)(uintptr_t)0x5e7;
    struct Row {
        const char* what;
        int own_cb, in_order;
        int kept_if_owned;   // whether the set is the store's when the recorder owns the submission's buffer
    };
    const Row rows[] = {
        {"the recorder's buffer, written here", 1, 0, 0},
        {"the recorder's buffer, written in its order", 1, 1, 1},
        {"a buffer of this thread's own, written here", 0, 0, 1},
    };
    for (const Row& r : rows) {
        int owned = 0, before = 0, after = 0, free_sets = 0;
        run([&](VkCommandBuffer cb, uint64_t fence) {
            owned = rec_owned(cb);
            auto ex = context(r.own_cb ? cb : other_cb, fence, 1, 1);
            vk_exec_cb_sets(&before, &free_sets);
            int out0 = before - free_sets;
            EXPECT_NE(alloc_set_for_write(ex.get(), a.l, r.in_order), (VkDescriptorSet)VK_NULL_HANDLE) << r.what;
            vk_exec_cb_sets(&after, &free_sets);
            before = out0;
            after = after - free_sets;
            return 1;
        });
        const int want_kept = owned && r.own_cb ? r.kept_if_owned : 1;
        EXPECT_EQ(after - before, want_kept) << r.what << (owned ? " (recorder on)" : " (recorder off)");
    }
}

// Resources whose fence completes after the shutdown destroy their chunk and
// pool (nobody would free spares made then); resources made after it are
// recycled again.
TEST_F(CbResDev, ResourcesRetiredAfterTheShutdownAreDestroyed)
{
    Layout lay;
    vk_sync_reach_seam = capped;
    cap() = vk_sync_issued();
    uint64_t f = run(
        [&](VkCommandBuffer cb, uint64_t fence) {
            auto ex = context(cb, fence, 1, 1);
            VkBuffer b;
            VkDeviceSize o;
            scratch(ex.get(), 64, &b, &o);
            EXPECT_NE(alloc_set(ex.get(), lay.l), (VkDescriptorSet)VK_NULL_HANDLE);
            return 1;
        },
        0);
    vk_exec_cb_shutdown();
    cap() = UINT64_MAX;
    ASSERT_EQ(vk_sync_fence_wait(f, 10000000000ull), 1);
    int64_t made;
    int spare;
    vk_exec_cb_pools(&made, &spare);
    EXPECT_EQ(vk_exec_cb_spare_chunks(), 0) << "the chunk retired after the shutdown is destroyed";
    EXPECT_EQ(spare, 0) << "so is the pool";
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        VkBuffer b;
        VkDeviceSize o;
        scratch(ex.get(), 64, &b, &o);
        alloc_set(ex.get(), lay.l);
        return 1;
    });
    vk_exec_cb_pools(&made, &spare);
    EXPECT_EQ(vk_exec_cb_spare_chunks(), 1) << "resources made after the shutdown are recycled";
    EXPECT_EQ(spare, 1);
}

// The back end's shutdown takes the replay down with it: the transient
// memory and pools a submission used, the zero buffer and the placeholders
// are gone before the device (the layer names any that is left).
TEST_F(CbResDev, TheBackEndShutdownLeavesNothingOfTheReplay)
{
    Layout* lay = new Layout;
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 1, 1);
        VkBuffer b;
        VkDeviceSize o;
        scratch(ex.get(), 64, &b, &o);
        scratch(ex.get(), 5 * MiB, &b, &o);
        alloc_set(ex.get(), lay->l);
        dummies_init();
        EXPECT_NE(vk_exec_zero_buffer(), (VkBuffer)VK_NULL_HANDLE);
        return 1;
    });
    delete lay;
    EXPECT_EQ(vk_exec_cb_spare_chunks(), 1);
    vk_backend_shutdown();
    down = true;
    EXPECT_EQ(vk_ctx(), nullptr);
    EXPECT_EQ(vk_exec_cb_spare_chunks(), 0);
    EXPECT_EQ(vk_exec_zero_buffer(), (VkBuffer)VK_NULL_HANDLE);
}

struct Seen {
    std::mutex m;
    std::vector<std::pair<uint64_t, uint64_t>> r;
};
Seen g_seen;
void note_seen(uint64_t addr, uint64_t size)
{
    std::lock_guard<std::mutex> g(g_seen.m);
    g_seen.r.emplace_back(addr, size);
}
std::vector<std::pair<uint64_t, uint64_t>> seen_sorted()
{
    std::lock_guard<std::mutex> g(g_seen.m);
    auto v = g_seen.r;
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(CbResDev, WrittenRangesAreKeptOnceAndWrittenBackAfterTheFence)
{
    struct Case {
        const char* what;
        int n;             // distinct ranges (each noted twice)
        uint64_t size;
    } cases[] = {
        {"three small ranges, one by one", 3, 0x100},
        {"forty ranges of 16 KiB, on the workers", 40, 16 << 10},
    };
    for (const Case& c : cases) {
        g_seen.r.clear();
        vk_exec_written_seam = note_seen;
        vk_sync_reach_seam = capped;
        cap() = vk_sync_issued();
        std::vector<std::pair<uint64_t, uint64_t>> want;
        uint64_t f = run(
            [&](VkCommandBuffer cb, uint64_t fence) {
                auto ex = context(cb, fence, 1, 1);
                for (int pass = 0; pass < 2; pass++)
                    for (int i = 0; i < c.n; i++)
                        note_written(ex.get(), heap + 0x10000 + (uint64_t)i * 0x8000, c.size);
                // The same address with another size is another range.
                note_written(ex.get(), heap + 0x10000, c.size * 2);
                return 1;
            },
            0);
        for (int i = 0; i < c.n; i++)
            want.emplace_back(heap + 0x10000 + (uint64_t)i * 0x8000, c.size);
        want.emplace_back(heap + 0x10000, c.size * 2);
        std::sort(want.begin(), want.end());
        plat_sleep_ms(20);
        EXPECT_TRUE(seen_sorted().empty()) << c.what << ": nothing before the fence";
        cap() = UINT64_MAX;
        ASSERT_EQ(vk_sync_fence_wait(f, 10000000000ull), 1);
        EXPECT_EQ(seen_sorted(), want) << c.what;
        vk_exec_written_seam = nullptr;
    }
}

TEST_F(CbResDev, FixedStateIsRecordedForItsDirtyBits)
{
    struct Case {
        const char* what;
        uint32_t dirty;
        int want;
    } cases[] = {
        {"viewport", VK_EXEC_DIRTY_VP, 1},
        {"scissor", VK_EXEC_DIRTY_SCISSOR, 1},
        {"depth bias", VK_EXEC_DIRTY_BIAS, 1},
        {"blend constants", VK_EXEC_DIRTY_BLEND, 1},
        {"stencil: three values of two faces", VK_EXEC_DIRTY_STENCIL, 6},
        {"all", VK_EXEC_DIRTY_ALL, 10},
        {"nothing", 0, 0},
    };
    run([&](VkCommandBuffer cb, uint64_t fence) {
        auto ex = context(cb, fence, 64, 32);
        ex->has_vp = 1;
        float vp[6] = {2, 3, 40, 20, 0, 1};
        memcpy(ex->vp[0], vp, sizeof vp);
        ex->has_scissor = 1;
        ex->scissor = p_scissor{4, 4, 8, 8};
        ex->poly_offset = p_poly_offset{1.5f, 2.0f, 0.0f};
        ex->blend_color[0] = 0.5f;
        ex->st_vmask[0] = ex->st_wmask[0] = 0xff;
        ex->st_ref[1] = 3;
        for (const Case& c : cases) {
            ex->dirty = c.dirty;
            int r0 = ex->recorded;
            record_fixed(ex.get());
            EXPECT_EQ(ex->recorded - r0, c.want) << c.what;
            EXPECT_EQ(ex->dirty, 0u) << c.what;
        }
        return 1;
    });
}

} // namespace
} // namespace clears_dev

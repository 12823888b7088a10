// The pass-hazard tracker's decisions, driven the way the barrier code, the
// clears and the draw-side check drive it, over a replay context whose
// targets are plain handles (no device). Each scenario runs on a thread of
// its own: the record and its learned keys belong to the recording thread.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gfx/vk/exec/vk_exec_internal.h"

namespace {

VkImage img(uintptr_t n) { return (VkImage)(n * 0x100); }

// The barrier code's side of a command buffer, as barrier_to and the pass
// begin and end count their commands.
struct Sim {
    VkExec ex{};
    VkTexImage pooled{};
    explicit Sim(uintptr_t cb = 1)
    {
        ex.cb = (VkCommandBuffer)cb;
        ex.barrier_at = -1;
        pooled.bound = 1;
        ph_new_cb();
        barrier();   // a command buffer's work begins after a barrier
    }
    struct T {
        VkImage image;
        uint32_t level = 0, layer = 0, layers = 1;
        int is3d = 0, bound = 0;
    };
    // Begins a pass on colour targets ts; 1 when the barrier before it was recorded.
    int pass(std::vector<T> ts)
    {
        ex.pass_ncolor = (uint32_t)ts.size();
        for (size_t i = 0; i < 8; i++) {
            VkExecTarget& t = ex.color[i];
            t = VkExecTarget{};
            if (i >= ts.size())
                continue;
            t.image = ts[i].image;
            t.level = ts[i].level;
            t.base_layer = ts[i].layer;
            t.layers = ts[i].layers;
            t.is3d = (uint8_t)ts[i].is3d;
            t.img = ts[i].bound ? &pooled : nullptr;
        }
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
        ex.pass_serial++;
        return barrier;
    }
    void end()
    {
        ex.recorded++;
        ex.in_pass = 0;
        ph_pass_end(&ex);
    }
    // A pass that draws nothing: begin and end; 1 when its barrier was recorded.
    int pass_end(std::vector<T> ts)
    {
        int b = pass(std::move(ts));
        end();
        return b;
    }
    void copy() { ex.recorded++; }
    void barrier()
    {
        ex.recorded++;
        ex.barrier_at = ex.recorded;
        ph_barrier(&ex);
    }
    // An image clear outside a pass as the clear code makes it: the
    // tracker's answer (-1 no opinion, 0 keep, 1 leave out), then the clear.
    int clear(VkImage image, uint32_t layer = 0)
    {
        int a = ph_clear(&ex, image, 0, layer, 1, 0);
        if (a == 0 || a < 0)
            barrier();
        ex.recorded++;
        ph_cleared(&ex, image, 0, layer, 1, 0);
        return a;
    }
};

PhRange whole(VkImage image, uint32_t bound = 0) { return PhRange{image, 0, 1, 0, 1, bound}; }

struct Counts {
    uint64_t c[PH_NCOUNT];
    uint64_t operator[](int i) const { return c[i]; }
};

// Runs fn on a fresh recording thread in the given mode; the counters it moved.
Counts on_thread(int mode, const std::function<void()>& fn)
{
    Counts out{};
    std::thread t([&] {
        ph_test_mode(mode);
        ph_test_counts(out.c);   // start from zero
        fn();
        ph_test_counts(out.c);
    });
    t.join();
    return out;
}

TEST(PassHazards, CauseOfEachKeptBarrierAndTheIndependentPass)
{
    const VkImage A = img(1), B = img(2);
    struct Case {
        const char* name;
        std::function<void(Sim&)> between;   // after a pass on A, before a pass on the second target
        Sim::T second;
        int barrier;
        int cause;
    };
    const Case cases[] = {
        {"another image right after a pass", [](Sim&) {}, {B}, 0, PH_LEFT_OUT},
        {"the same image again", [](Sim&) {}, {A}, 1, PH_WRITTEN},
        {"another layer of the image", [](Sim&) {}, {A, 0, 1}, 0, PH_LEFT_OUT},
        {"another level of the image", [](Sim&) {}, {A, 1, 0}, 0, PH_LEFT_OUT},
        {"a copy in between", [=](Sim& s) { s.copy(); }, {B}, 1, PH_OTHER},
        {"a draw stored to memory", [=](Sim& s) { s.pass({{A, 0, 5}}); ph_stores(); s.end(); }, {B}, 1, PH_STORE},
        {"the pass sampled its target", [=](Sim& s) { s.pass({{A, 0, 5}}); PhRange r = whole(B); ph_sample(&r); s.end(); },
         {B}, 1, PH_SAMPLED},
        {"both in pool memory", [=](Sim& s) { s.pass_end({{A, 0, 7, 1, 0, 1}}); }, {B, 0, 0, 1, 0, 1}, 1, PH_POOL},
    };
    for (const Case& c : cases) {
        int barrier = -1;
        Counts n = on_thread(1, [&] {
            Sim s;
            s.pass_end({{A}});
            c.between(s);
            barrier = s.pass_end({c.second});
        });
        EXPECT_EQ(barrier, c.barrier) << c.name;
        EXPECT_EQ(n[c.cause], 1u) << c.name;
        EXPECT_EQ(n[PH_FRESH], 1u) << c.name << ": the first pass follows no barrier of this buffer";
    }
}

TEST(PassHazards, ThreeDimensionalTargetMeetsAnyLayer)
{
    int barrier = -1;
    on_thread(1, [&] {
        Sim s;
        s.pass_end({{img(3), 0, 2, 1, 1}});
        barrier = s.pass_end({{img(3), 0, 7, 1, 0}});
    });
    EXPECT_EQ(barrier, 1) << "a 3D target covers every slice";
}

// A pass whose barrier was left out samples what the pass before wrote: the
// first draw restarts it with the barrier, and the same shape keeps its
// barrier in the next command buffer.
TEST(PassHazards, SamplingAnEarlierTargetRestartsAndIsLearned)
{
    const VkImage A = img(4), B = img(5);
    int first = -1, conflict = -1, restarted = -1, next_cb = -1;
    Counts n = on_thread(1, [&] {
        {
            Sim s(1);
            s.pass_end({{A}});
            first = s.pass({{B}});
            PhRange r = whole(A);
            conflict = ph_sample(&r) && ph_conflict();
            s.end();
            restarted = s.pass({{B}});
            s.end();
        }
        Sim t(2);
        t.pass_end({{A}});
        next_cb = t.pass_end({{B}});
    });
    EXPECT_EQ(first, 0);
    EXPECT_EQ(conflict, 1);
    EXPECT_EQ(restarted, 1);
    EXPECT_EQ(next_cb, 1);
    EXPECT_EQ(n[PH_RESTART_FIRST], 1u);
    EXPECT_EQ(n[PH_FORCED], 1u);
    EXPECT_EQ(n[PH_LEARNED], 1u);
    EXPECT_EQ(n[PH_LEFT_OUT], 1u);
}

TEST(PassHazards, SampledRangesAndStoresInsideAnElidedPass)
{
    const VkImage A = img(6), B = img(7), C = img(8);
    struct Got {
        int other_layer, other_image, pooled_other, after_draw_conflict, store;
    } g{};
    Counts n = on_thread(1, [&] {
        Sim s;
        s.pass_end({{A, 0, 0, 1, 0, 1}});   // layer 0 of A, in pool memory
        s.pass({{B}});
        PhRange r1{A, 0, 1, 1, 2, 1};
        g.other_layer = ph_sample(&r1);
        PhRange r2 = whole(C);
        g.other_image = ph_sample(&r2);
        PhRange r3{C, 0, 1, 0, 1, 1};
        g.pooled_other = ph_sample(&r3);   // may alias A's memory
        ph_drew();
        g.after_draw_conflict = ph_conflict();
        s.end();
        Sim t(9);
        t.pass_end({{A}});
        t.pass({{img(9)}});   // not B: that shape has been learned above
        g.store = ph_stores();
        t.end();
    });
    EXPECT_EQ(g.other_layer, 0);
    EXPECT_EQ(g.other_image, 0);
    EXPECT_EQ(g.pooled_other, 1);
    EXPECT_EQ(g.after_draw_conflict, 1);
    EXPECT_EQ(n[PH_RESTART_LATER], 1u);
    EXPECT_EQ(g.store, 1) << "a store in a pass without its barrier is a conflict";
}

TEST(PassHazards, CountedOnlyRecordsEveryBarrier)
{
    const VkImage A = img(10), B = img(11), C = img(12);
    int b1 = -1, conflict = -1, b2 = -1, b3 = -1;
    Counts n = on_thread(3, [&] {
        Sim s;
        s.pass_end({{A}});
        b1 = s.pass({{B}});
        PhRange r = whole(A);
        conflict = ph_sample(&r) && ph_conflict();
        s.end();
        // The barrier before B was recorded after all: A no longer counts.
        b2 = s.pass_end({{A}});
        b3 = s.pass_end({{C}});
    });
    EXPECT_EQ(b1, 1);
    EXPECT_EQ(conflict, 0);
    EXPECT_EQ(b2, 1);
    EXPECT_EQ(b3, 1);
    EXPECT_EQ(n[PH_LEFT_OUT], 3u) << "B, A and C";
    EXPECT_EQ(n[PH_WRITTEN], 0u) << "A was dropped when B turned out to need its barrier";
    EXPECT_EQ(n[PH_RESTART_FIRST], 1u);
}

TEST(PassHazards, OffAndOtherBlocksChangeNothing)
{
    int off_b = -1, off_follow = -1, off_clear = 0, ab_b = -1;
    Counts off = on_thread(0, [&] {
        Sim s;
        s.pass_end({{img(13)}});
        off_b = s.pass_end({{img(14)}});
        off_follow = ph_following();
        off_clear = ph_clear(&s.ex, img(15), 0, 0, 1, 0);
    });
    EXPECT_EQ(off_b, 1);
    EXPECT_EQ(off_follow, 0);
    EXPECT_EQ(off_clear, -1);
    for (int i = 0; i < PH_NCOUNT; i++)
        EXPECT_EQ(off[i], 0u) << i;
    Counts ab = on_thread(2, [&] {   // without QELT_AB every block is an A block
        Sim s;
        s.pass_end({{img(13)}});
        ab_b = s.pass_end({{img(14)}});
    });
    EXPECT_EQ(ab_b, 1);
    EXPECT_EQ(ab[PH_OTHER], 1u);
}

TEST(PassHazards, ImageClearsOutsideAPass)
{
    const VkImage A = img(16), B = img(17);
    struct {
        int other, same, after_clear_pass, census, cleared_then_pass;
    } g{};
    Counts n = on_thread(1, [&] {
        Sim s;
        s.pass_end({{A}});
        g.other = s.clear(B);
        g.same = s.clear(A);
        g.after_clear_pass = s.pass_end({{A}});   // the clear of A wrote it
        Sim t(3);
        t.pass_end({{A}});
        t.clear(B);
        g.cleared_then_pass = t.pass_end({{B}});
    });
    EXPECT_EQ(g.other, 1);
    EXPECT_EQ(g.same, 0);
    EXPECT_EQ(g.after_clear_pass, 1);
    EXPECT_EQ(g.cleared_then_pass, 1) << "a tracked clear is a write";
    EXPECT_EQ(n[PH_CLEAR_LEFT_OUT], 2u);
    EXPECT_EQ(n[PH_CLEAR_KEPT], 1u);
    on_thread(3, [&] {
        Sim s;
        s.pass_end({{A}});
        g.census = s.clear(B);
    });
    EXPECT_EQ(g.census, -1) << "counted only: the clear code's own rule decides";
}

TEST(PassHazards, FullListsKeepTheNextBarrier)
{
    int last = -1, sampled_full = -1;
    on_thread(1, [&] {
        Sim s;
        for (uintptr_t i = 0; i < 49; i++)
            s.pass_end({{img(100 + i)}});
        last = s.pass_end({{img(200)}});
        Sim t(4);
        t.pass({{img(300)}});
        for (uint32_t i = 0; i < 385; i++) {
            PhRange r{img(400), i, i + 1, 0, 1, 0};
            ph_sample(&r);
        }
        t.end();
        sampled_full = t.pass_end({{img(500)}});
    });
    EXPECT_EQ(last, 1) << "48 written ranges at most";
    EXPECT_EQ(sampled_full, 1) << "384 sampled ranges at most";
}

TEST(PassHazards, NewCommandBufferAndPlainBarrierStartOver)
{
    int new_cb = -1, after_barrier = -1;
    Counts n = on_thread(1, [&] {
        Sim s(5);
        s.pass_end({{img(20)}});
        ph_new_cb();
        s.ex.cb = (VkCommandBuffer)6;
        new_cb = s.pass_end({{img(21)}});
        s.barrier();
        s.copy();   // not a pass: the next begin is no longer fresh
        s.barrier();
        after_barrier = s.pass_end({{img(21)}});
    });
    EXPECT_EQ(new_cb, 1);
    EXPECT_EQ(n[PH_OTHER], 1u);
    EXPECT_EQ(after_barrier, 0) << "right after a barrier there is none to leave out";
}

TEST(PassHazards, LogListsTheCountersAndClearsThem)
{
    std::string line;
    on_thread(1, [&] {
        Sim s;
        s.pass_end({{img(30)}});
        s.pass_end({{img(31)}});
        testing::internal::CaptureStderr();
        ph_log();
        ph_log();
        line = testing::internal::GetCapturedStderr();
    });
    const char* want =
        "vk: pass barriers since the last line: right after a barrier 1, after something else 0, after a store 0, "
        "its target was written 0, its target was sampled 0, physical pool memory 0, learned 0, LEFT OUT 1, "
        "restarted at the first draw 0, restarted later 0, clears kept 0, clears LEFT OUT 0, forced 0 "
        "(QELT_PASS_HAZARDS)";
    EXPECT_NE(line.find(want), std::string::npos) << line;
    EXPECT_NE(line.find("right after a barrier 0,"), std::string::npos) << "the second line starts from zero";
}

}  // namespace

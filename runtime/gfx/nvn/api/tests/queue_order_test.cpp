// Queue order against a back end that replays on a thread of its own and
// holds submissions: a wait on another queue's event is held until the
// submission that signals it, the held work comes back as one merged stream
// in the held slot of the first held submission, and held work is let go by
// force or by a CPU signal.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "nvn_call.h"

namespace {

// ---- the fake asynchronous back end -----------------------------------------------------
struct Held {
    uint64_t fence;
    int filled;
    int n;
    std::string ops;  // the filled stream, decoded
};

struct Call {
    char kind;  // 'S' submit, 'H' submit_held
    int n;
    uint64_t fence;
};

std::vector<Call> g_calls;
std::vector<Held*> g_held;
uint64_t g_fence;
const void* g_queues[5];

std::string decode(uint64_t h)
{
    std::string s;
    const uint8_t* p = (const uint8_t*)h;
    for (;;) {
        const op_hdr* o = (const op_hdr*)p;
        if (o->op == OP_END)
            break;
        if (o->op == OP_QUEUE) {
            uint64_t id = ((const p_queue*)(o + 1))->id;
            char q = '?';
            for (int i = 0; i < 5; i++)
                if ((uint64_t)(uintptr_t)g_queues[i] == id)
                    q = (char)('a' + i);
            s += std::string(s.empty() ? "" : " ") + "Q" + q;
        } else if (o->op == OP_BARRIER) {
            s += " B" + std::to_string(((const p_barrier*)(o + 1))->bits);
        } else if (o->op == OP_SIGNAL_EVENT) {
            s += " S";
        } else if (o->op == OP_WAIT_EVENT) {
            s += " W";
        }
        p += o->size;
    }
    return s;
}

int fake_async(void) { return 1; }
// By default the replay never passes anything: every copy stays. A back end
// that runs ahead counts every submission handed out as replayed, held ones
// included.
bool g_ahead;
uint64_t fake_replayed(void) { return g_ahead ? nvn_submit_count() : 0; }
uint64_t fake_submit(const uint64_t*, int n)
{
    g_calls.push_back({'S', n, ++g_fence});
    return g_fence;
}
uint64_t fake_submit_held(void** slot)
{
    Held* h = new Held{++g_fence, 0, 0, {}};
    g_held.push_back(h);
    *slot = h;
    g_calls.push_back({'H', 0, g_fence});
    return g_fence;
}
void fake_held_fill(void* slot, const uint64_t* handles, int n)
{
    Held* h = (Held*)slot;
    h->filled++;
    h->n = n;
    if (n == 1)
        h->ops = decode(handles[0]);
}

struct QOrder : ::testing::Test {
    alignas(4096) static inline uint8_t mem[4096];
    static inline int next_word;
    alignas(16) uint8_t pool[256] = {}, pb[64] = {}, cmd[160] = {};
    alignas(16) uint8_t queues[5][64] = {};
    alignas(16) uint8_t evb[32] = {};
    alignas(16) uint8_t evs[320][64] = {};
    int nev = 0;
    GfxBackend fake{};
    Cpu c{};

    void SetUp() override
    {
        rt_config()->gpu = "null";
        fake = gfx_null_backend;
        fake.name = "held";
        fake.submit = fake_submit;
        fake.submit_held = fake_submit_held;
        fake.held_fill = fake_held_fill;
        fake.replay_async = fake_async;
        fake.replayed_submits = fake_replayed;
        gfx_backend_test_set(&fake);
        ASSERT_EQ(nvn_test_pool(c, pool, pb, mem, sizeof mem), 1u);
        call(nvnp_nvnCommandBufferInitialize, cmd);
        alignas(16) uint8_t qb[64] = {};
        call(nvnp_nvnQueueBuilderSetDefaults, qb);
        for (int i = 0; i < 5; i++) {
            call(nvnp_nvnQueueInitialize, queues[i], qb);
            g_queues[i] = queues[i];
        }
        g_calls.clear();
    }
    void TearDown() override
    {
        g_ahead = false;
        gfx_held_force();
        for (Held* h : g_held)
            delete h;
        g_held.clear();
        call(nvnp_nvnCommandBufferFinalize, cmd);
        call(nvnp_nvnMemoryPoolFinalize, pool);
        gfx_backend_test_set(nullptr);
    }
    uint64_t call(GuestFn f, auto... a) { return nvn_call(c, f, a...); }
    // A fresh event word (the order's model of the words lives for the process).
    void* event(uint32_t init)
    {
        int w = next_word++;
        EXPECT_LT(w, 1024);
        *(volatile uint32_t*)(mem + 4 * w) = init;
        void* e = evs[nev++];
        call(nvnp_nvnEventBuilderSetStorage, evb, pool, 4 * w);
        EXPECT_EQ(call(nvnp_nvnEventInitialize, e, evb), 1u);
        return e;
    }
    uint64_t rec(const std::function<void()>& body)
    {
        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        body();
        return call(nvnp_nvnCommandBufferEndRecording, cmd);
    }
    void bar(int bits) { call(nvnp_nvnCommandBufferBarrier, cmd, bits); }
    void wait(void* e, int mode, uint32_t v) { call(nvnp_nvnCommandBufferWaitEvent, cmd, e, mode, v); }
    void sig(void* e, int mode, uint32_t v) { call(nvnp_nvnCommandBufferSignalEvent, cmd, e, mode, 0, 0, v); }
    void submit(int q, std::vector<uint64_t> h) { call(nvnp_nvnQueueSubmitCommands, queues[q], (int)h.size(), h.data()); }
};

TEST_F(QOrder, WaitIsHeldUntilTheSubmissionThatSignals)
{
    void* e = event(0);
    uint64_t ha = rec([&] { bar(1), wait(e, 1, 1), bar(2); });
    uint64_t hb = rec([&] { bar(3), sig(e, 1, 1); });
    submit(0, {ha});
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].kind, 'H');
    ASSERT_EQ(g_held.size(), 1u);
    EXPECT_EQ(g_held[0]->filled, 0);
    submit(1, {hb});
    // B's ops went into the merged stream: its fence is that of an empty submit.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].kind, 'S');
    EXPECT_EQ(g_calls[1].n, 0);
    EXPECT_GT(g_calls[1].fence, g_calls[0].fence);
    ASSERT_EQ(g_held[0]->filled, 1);
    EXPECT_EQ(g_held[0]->n, 1);
    EXPECT_EQ(g_held[0]->ops, "Qa B1 Qb B3 S Qa B2");  // the wait itself is left out
    // The episode is over: the next submission goes straight to the back end.
    submit(0, {ha});
    EXPECT_EQ(g_calls.back().kind, 'S');
    EXPECT_EQ(g_calls.back().n, 1);
}

TEST_F(QOrder, SignalSubmittedFirstIsNotHeld)
{
    void* e = event(0);
    uint64_t hb = rec([&] { sig(e, 0, 4); });
    uint64_t ha = rec([&] { wait(e, 0, 4), bar(1); });
    submit(1, {hb});
    submit(0, {ha});
    ASSERT_EQ(g_calls.size(), 2u);
    for (const Call& k : g_calls)
        EXPECT_TRUE(k.kind == 'S' && k.n == 1);
    EXPECT_TRUE(g_held.empty());
}

TEST_F(QOrder, WaitConditionsOnTheModelledWord)
{
    struct Case {
        int mode;
        uint32_t value, word;
        bool met;
    } cases[] = {
        {1, 5, 5, true},  {1, 5, 6, true},  {1, 5, 4, false}, {1, 5, 0x80000004u, true},
        {0, 5, 5, true},  {0, 5, 6, false}, {0, 5, 4, false}, {2, 5, 0xFFFFFFFFu, false},
    };
    for (const Case& k : cases) {
        void* e = event(k.word);
        uint64_t h = rec([&] { wait(e, k.mode, k.value); });
        size_t before = g_calls.size();
        submit(0, {h});
        ASSERT_EQ(g_calls.size(), before + 1);
        EXPECT_EQ(g_calls.back().kind, k.met ? 'S' : 'H')
            << "mode " << k.mode << " value " << k.value << " word " << std::hex << k.word;
        if (!k.met) {
            EXPECT_EQ(gfx_held_force(), 1);
            EXPECT_EQ(g_held.back()->filled, 1);
        }
    }
}

TEST_F(QOrder, OpsOnANullEventAreNotModelled)
{
    uint64_t hw = rec([&] { wait(nullptr, 1, 1), bar(1); });
    uint64_t hs = rec([&] { sig(nullptr, 0, 9); });
    submit(0, {hw});  // nothing can ever signal it: not held
    submit(1, {hs});
    ASSERT_EQ(g_calls.size(), 2u);
    for (const Call& k : g_calls)
        EXPECT_TRUE(k.kind == 'S' && k.n == 1);
    EXPECT_TRUE(g_held.empty());
}

TEST_F(QOrder, ForcedReleaseFillsEveryHeldSlotOnce)
{
    EXPECT_EQ(gfx_held_force(), 0);  // nothing held: nothing forced, nothing filled
    void* e = event(0);
    uint64_t h1 = rec([&] { bar(1), wait(e, 1, 1), bar(2); });
    uint64_t h2 = rec([&] { bar(4); });
    submit(0, {h1});
    submit(0, {h2});  // behind the held wait: held as well
    ASSERT_EQ(g_held.size(), 2u);
    EXPECT_EQ(g_held[0]->filled + g_held[1]->filled, 0);
    EXPECT_EQ(gfx_held_force(), 1);
    EXPECT_EQ(g_held[0]->filled, 1);
    EXPECT_EQ(g_held[0]->ops, "Qa B1 B2 B4");
    EXPECT_EQ(g_held[1]->filled, 1);
    EXPECT_EQ(g_held[1]->n, 0);  // later held submissions complete after the merged one
    EXPECT_EQ(gfx_held_force(), 0);
    EXPECT_EQ(g_held[0]->filled + g_held[1]->filled, 2);
}

TEST_F(QOrder, CpuSignalLetsTheQueueOn)
{
    void* e = event(0);
    void* other = event(0);
    uint64_t h = rec([&] { bar(1), wait(e, 1, 2), bar(2); });
    submit(0, {h});
    ASSERT_EQ(g_held.size(), 1u);
    call(nvnp_nvnEventSignal, other, 1, 5);  // another word: nothing moves
    call(nvnp_nvnEventSignal, e, 1, 1);      // 1 of 2: still waiting
    EXPECT_EQ(g_held[0]->filled, 0);
    call(nvnp_nvnEventSignal, e, 1, 1);
    EXPECT_EQ(g_held[0]->filled, 1);
    EXPECT_EQ(g_held[0]->ops, "Qa B1 B2");
    EXPECT_EQ(gfx_held_force(), 0);
}

TEST_F(QOrder, FifthBlockedQueueForcesTheFourOut)
{
    void* e[5];
    for (int q = 0; q < 5; q++) {
        e[q] = event(0);
        void* eq = e[q];
        uint64_t h = rec([&] { bar(10 + q), wait(eq, 1, 1); });
        submit(q, {h});
    }
    ASSERT_EQ(g_held.size(), 5u);
    // The first episode closed before the fifth queue was held.
    EXPECT_EQ(g_held[0]->ops, "Qa B10 Qb B11 Qc B12 Qd B13");
    for (int i = 1; i < 4; i++)
        EXPECT_TRUE(g_held[i]->filled == 1 && g_held[i]->n == 0) << i;
    EXPECT_EQ(g_held[4]->filled, 0);
    EXPECT_EQ(gfx_held_force(), 1);
    EXPECT_EQ(g_held[4]->ops, "Qe B14");
}

TEST_F(QOrder, ThreeHundredSignalsAreScannedOpByOp)
{
    void* e = event(0);
    uint64_t ha = rec([&] { bar(1), wait(e, 1, 300), bar(2); });
    uint64_t hb = rec([&] {
        for (int i = 0; i < 300; i++)
            sig(e, 1, 1);
    });
    uint64_t hb_short = rec([&] {
        for (int i = 0; i < 299; i++)
            sig(e, 1, 1);
    });
    submit(0, {ha});
    submit(1, {hb_short});  // 299 of 300: still held, B's work joins the episode
    EXPECT_EQ(nvn_sub_nevop, -1);
    EXPECT_EQ(g_held[0]->filled, 0);
    submit(1, {hb});
    ASSERT_EQ(g_held[0]->filled, 1);
    std::string want = "Qa B1 Qb";
    for (int i = 0; i < 599; i++)
        want += " S";
    EXPECT_EQ(g_held[0]->ops, want + " Qa B2");
}

TEST_F(QOrder, HandleSubmittedTwiceSignalsTwice)
{
    void* e = event(0);
    uint64_t ha = rec([&] { wait(e, 0, 2), bar(7); });
    uint64_t hb = rec([&] { sig(e, 1, 1), bar(8); });
    submit(0, {ha});
    submit(1, {hb, hb});  // the word becomes exactly 2
    ASSERT_EQ(g_held.size(), 1u);
    ASSERT_EQ(g_held[0]->filled, 1);
    EXPECT_EQ(g_held[0]->ops, "Qb S B8 S B8 Qa B7");
}

uint64_t g_clock;
uint64_t step_clock(void) { return g_clock += 1000000; }  // 1 ms a reading

TEST_F(QOrder, CensusLineTimesTheOrderingWithThePerfTrace)
{
    nvn_queue_test_reset();  // the census restarts at this test
    const uint32_t trace = rt_trace;
    rt_trace |= RT_TRACE_PERF;
    g_clock = 0;
    nvn_stat_clock = step_clock;
    void* e = event(0);
    uint64_t plain = rec([&] { bar(1); });
    uint64_t ha = rec([&] { bar(2), wait(e, 1, 1); });
    uint64_t hb = rec([&] { sig(e, 1, 1); });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1498; i++)
        submit(0, {plain});
    submit(0, {ha});  // held
    submit(1, {hb});  // closes the episode: the 1500th submit
    std::string err = testing::internal::GetCapturedStderr();
    nvn_stat_clock = nullptr;
    rt_trace = trace;
    // Each submit reads the clock before and after taking the lock and at the
    // end; the closing one also around the episode's close and its copy.
    EXPECT_NE(err.find("nvn: queue order in the last 1500 submits: 1 event waits, 0 not met in submit order (the "
                       "census, QELT_QUEUE_WAITS=0); 1 episodes, 2 submissions held, 0 waits let go, 0 queues let on "
                       "by the CPU, 0.0 MiB of ops ordered; 1504.0 ms on the game's threads ordering them (3.0 "
                       "closing episodes, 1.0 of them copying the stream; 0.0 MiB of held ranges, not copied), "
                       "1500.0 waiting for the order's lock"),
              std::string::npos)
        << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    ASSERT_EQ(g_held.size(), 1u);
    EXPECT_EQ(g_held[0]->ops, "Qa B2 Qb S");
}

TEST_F(QOrder, CensusTimesAreZeroWithoutThePerfTrace)
{
    nvn_queue_test_reset();
    const uint32_t trace = rt_trace;
    rt_trace &= ~(uint32_t)RT_TRACE_PERF;
    g_clock = 0;
    nvn_stat_clock = step_clock;
    uint64_t plain = rec([&] { bar(1); });
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1500; i++)
        submit(0, {plain});
    std::string err = testing::internal::GetCapturedStderr();
    nvn_stat_clock = nullptr;
    rt_trace = trace;
    EXPECT_EQ(g_clock, 0u);
    EXPECT_NE(err.find("0.0 MiB of ops ordered; 0.0 ms on the game's threads ordering them (0.0 closing episodes, 0.0 "
                       "of them copying the stream; 0.0 MiB of held ranges, not copied), 0.0 waiting"),
              std::string::npos);
}

// The held submission's pieces point into its recording copy. A back end
// whose replayed count runs past the unfilled held slot must not let a
// release of the command memory free that copy before the episode closes and
// copies the pieces out (AddressSanitizer reports the read of a freed block;
// a reused block gives other ops).
TEST_F(QOrder, HeldPiecesOutliveAReleaseWhenTheReplayedCountRunsAhead)
{
    alignas(16) static uint8_t ctl[4096];
    void* e = event(0);
    g_ahead = true;
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
    uint64_t ha = rec([&] { bar(1), wait(e, 1, 1), bar(2); });
    submit(0, {ha});
    ASSERT_EQ(g_held.size(), 1u);
    EXPECT_EQ(g_held[0]->filled, 0);
    EXPECT_LT(nvn_replayed_submits(), nvn_submit_count());
    // The game gives the command buffer its control memory again: the copy is
    // released, and the count says its submission was replayed.
    call(nvnp_nvnCommandBufferAddControlMemory, cmd, ctl, sizeof ctl);
    EXPECT_FALSE(nvn_handle_live(ha));
    uint64_t hb = rec([&] { bar(3), sig(e, 1, 1); });
    submit(1, {hb});
    ASSERT_EQ(g_held[0]->filled, 1);
    EXPECT_EQ(g_held[0]->ops, "Qa B1 Qb B3 S Qa B2");
    // Filled: the clamp is gone and the count is the back end's again.
    EXPECT_EQ(nvn_replayed_submits(), nvn_submit_count());
}

}  // namespace

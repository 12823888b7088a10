// The chunk planner's cuts and refusals over op streams built here, the op
// stream walk it shares with the recorders, and the hand-over's order and
// its job-to-job hand-off with the recording replaced (no device: nothing is
// recorded, the planner's depth images come from a table of the test).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "core/base/host.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "platform/platform.h"

using namespace par;

namespace {

// Depth textures of the tests: the VkImage is the record's address, the layer
// count its depth field.
VkImage depth_of(const tex_t* t, uint32_t* layers)
{
    *layers = t->d.depth;
    return (VkImage)(uintptr_t)t;
}

int early_off() { return 0; }

struct Stream {
    std::vector<uint64_t> mem = std::vector<uint64_t>(1 << 17);
    VkOpStream s{mem.data(), mem.size() * 8};
    Stream() { s.begin(); }
    void draws(int n)
    {
        for (int i = 0; i < n; i++)
            *s.put<p_draw>(OP_DRAW) = {4, 0, 3, 0, 1};
    }
    void rt(const tex_t* colour, const tex_t* depth)
    {
        p_set_rt* r = s.put<p_set_rt>(OP_SET_RT);
        r->n = 1;
        r->color[0] = colour;
        r->depth = depth;
    }
    void queue(uint64_t id) { s.put<p_queue>(OP_QUEUE)->id = id; }
    void clear_ds() { s.put<p_clear_ds>(OP_CLEAR_DS)->depth = 1.0f; }
    void report(uint64_t type) { *s.put<p_report_counter>(OP_REPORT_COUNTER) = {type, 0}; }
    uint64_t h()
    {
        s.end();
        return s.handle();
    }
};

class Plan : public ::testing::Test {
protected:
    VkExec ex0{};
    tex_t col[2]{}, dep[3]{};
    void SetUp() override
    {
        vk_exec_early_on_seam = early_off;
        seams = Seams{};
        seams.depth = depth_of;
        vk_exec_par_settings();
        par_state.subs = 1;   // settings read: the entry does not read them again
        par_state.mode = 1;
        par_state.warm = 0;
        par_state.threads = par_state.threads_a = 0;
        par_state.head_draws = 0;
        par_state.first_draws = 64;
        par_state.chunk_draws = 384;
        par_state.cut = par_state.cut_op = 0;
        par_state.inpass = par_state.inpass_one = 1;
        par_state.depth_off = 0;
        par_state.cost = 0;
        par_state.pipe_now = par_state.head_now = par_state.ew_now = 0;
        par_state.head_at = -1;
        par_state.avail = par_state.sent = par_state.qleft = 0;
        memset(par_state.n_serial, 0, sizeof par_state.n_serial);
        par_state.n_dchold = 0;
        ex0.barrier_at = ex0.last_dispatch = ex0.clear_run_at = -1;
        for (int i = 0; i < 3; i++)
            dep[i].d.depth = 1;
    }
    void TearDown() override
    {
        seams = Seams{};
        vk_exec_early_on_seam = nullptr;
    }
    int plan(uint64_t h, int C)
    {
        par_state.handles = nullptr;
        return vk_exec_par_plan(&ex0, &h, 1, C);
    }
    std::vector<int> chunk_draws()
    {
        std::vector<int> d;
        for (int k = 0; k < par_state.nch; k++)
            d.push_back(par_state.ch[k].d0);
        return d;
    }
};

TEST_F(Plan, ChunksGrowFromTheFirstSizeToTheLimit)
{
    Stream s;
    s.rt(&col[0], nullptr);
    s.draws(1000);
    ASSERT_EQ(plan(s.h(), 384), 1);
    // 64, 128, 256, then 384 draws, cut inside the pass.
    EXPECT_EQ(chunk_draws(), (std::vector<int>{0, 64, 192, 448, 832}));
    EXPECT_EQ(par_state.plan_draws, 1000);
}

TEST_F(Plan, CutAfterDrawNIsTheOnlyCutBesidesQueueSwitches)
{
    Stream s;
    s.rt(&col[0], nullptr);
    s.draws(50);
    s.rt(&col[1], nullptr);   // a new pass: no cut by size while QELT_REPLAY_PAR_CUT is set
    s.draws(150);
    s.queue(7);
    s.draws(10);
    par_state.first_draws = 2;
    par_state.cut = 137;
    ASSERT_EQ(plan(s.h(), 4), 1);
    EXPECT_EQ(chunk_draws(), (std::vector<int>{0, 137, 200}));
}

TEST_F(Plan, EveryChangeOfQueueCutsAfterTheQueueOp)
{
    Stream s;
    s.rt(&col[0], nullptr);
    s.draws(5);
    s.queue(0xa);   // the first queue: a new one, the state kept
    s.draws(5);
    s.queue(0xa);   // the same queue: nothing
    s.draws(5);
    s.queue(0xb);   // a new queue
    s.draws(5);
    s.queue(0xa);   // back to a saved one
    s.draws(5);
    ASSERT_EQ(plan(s.h(), 384), 1);
    EXPECT_EQ(chunk_draws(), (std::vector<int>{0, 5, 15, 20}));
    // Each chunk after a switch starts on the op after the QUEUE op.
    for (int k = 1; k < par_state.nch; k++)
        EXPECT_EQ(par_state.ch[k].pos.h[-0].op, (uint32_t)OP_DRAW) << k;
    // Ops: SET_RT, 5 draws, QUEUE -> chunk 1 starts at op 7.
    EXPECT_EQ(par_state.ch[1].op0, 7u);
}

TEST_F(Plan, QueueSwitchAtAChunkStartMovesTheStart)
{
    Stream s;
    s.queue(0xa);
    s.draws(3);
    s.queue(0xb);
    s.draws(3);
    ASSERT_EQ(plan(s.h(), 384), 1);
    EXPECT_EQ(par_state.nch, 2);
    EXPECT_EQ(par_state.ch[0].op0, 1u);   // past the first QUEUE
    EXPECT_EQ(par_state.ch[1].op0, 5u);
}

TEST_F(Plan, DepthImagesDecideWherePassesMayBeCut)
{
    struct Case {
        const char* name;
        int depth_off;
        std::vector<int> want;
    };
    // Three passes of 3 draws: depth 0, depth 0 again (another colour
    // target), depth 1. The limit is 2 draws and cuts inside passes are off.
    const Case cases[] = {
        {"a pass on the same depth image stays with the one before", 0, {0, 6}},
        {"QELT_REPLAY_PAR_DEPTH=0 cuts at every new pass", 1, {0, 3, 6}},
    };
    for (const Case& c : cases) {
        SetUp();
        par_state.depth_off = c.depth_off;
        par_state.inpass = 0;
        par_state.first_draws = 2;
        Stream s;
        s.rt(&col[0], &dep[0]);
        s.draws(3);
        s.rt(&col[1], &dep[0]);
        s.draws(3);
        s.rt(&col[0], &dep[1]);
        s.draws(3);
        ASSERT_EQ(plan(s.h(), 2), 1) << c.name;
        EXPECT_EQ(chunk_draws(), c.want) << c.name;
        if (!c.depth_off) {
            EXPECT_EQ(par_state.ndimg, 2) << c.name;
            EXPECT_EQ(par_state.ch[1].dimg0, 1) << c.name;   // depth 0 seen before chunk 1
        }
    }
}

TEST_F(Plan, LayeredDepthClearHoldsCutsToItsLastLayer)
{
    dep[2].d.depth = 4;
    Stream s;
    s.rt(&col[0], &dep[2]);
    for (int layer = 0; layer < 4; layer++) {
        s.clear_ds();
        s.draws(3);
    }
    s.draws(6);
    par_state.first_draws = 2;
    ASSERT_EQ(plan(s.h(), 2), 1);
    // No cut before the fourth layer's clear (after 9 draws); the first cut
    // is due at once after it, then every 2 draws.
    std::vector<int> d = chunk_draws();
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[1], 10);
    EXPECT_GT(par_state.n_dchold, 0u);
    EXPECT_GT(par_state.ch[1].op0, 13u);   // SET_RT, 4 clears and 9 draws come before
}

TEST_F(Plan, InOrderOpsLeaveTheSubmissionSerial)
{
    struct Case {
        const char* name;
        int pipe;   // through the entry's prescan (pipelining) or the walk itself
        void (*build)(Stream&);
        int reason;
    };
    const Case cases[] = {
        {"samples-passed report after 2000 draws, prescan", 1,
         [](Stream& s) {
             s.draws(2000);
             s.report(1);
         },
         R_REPORT},
        {"samples-passed report, walk", 0,
         [](Stream& s) {
             s.draws(200);
             s.report(1);
             s.draws(200);
         },
         R_REPORT},
        {"63 queue ops, prescan", 1,
         [](Stream& s) {
             for (int i = 0; i < 63; i++) {
                 s.queue(1 + (i & 1));
                 s.draws(1);
             }
         },
         R_QUEUE},
        {"64 queue switches, walk", 0,
         [](Stream& s) {
             for (int i = 0; i < 66; i++) {
                 s.draws(1);
                 s.queue(1 + (i & 1));
             }
             s.draws(1);
         },
         R_QUEUE},
        {"one chunk", 1, [](Stream& s) { s.draws(10); }, R_FEW},
    };
    for (const Case& c : cases) {
        SetUp();
        seams.record = [](int, int, int) {};   // lets the entry run without a device
        par_state.pipe = c.pipe;
        if (!c.pipe)
            par_state.reverse = 1;   // an order: pipelining off
        Stream s;
        c.build(s);
        uint64_t h = s.h();
        VkExec ex = ex0;
        uint64_t before[R_COUNT];
        memcpy(before, par_state.n_serial, sizeof before);
        EXPECT_EQ(vk_exec_par(&ex, &h, 1, 0), 0) << c.name;
        for (int r = 0; r < R_COUNT; r++)
            EXPECT_EQ(par_state.n_serial[r] - before[r], r == c.reason ? 1u : 0u) << c.name << " reason " << r;
        EXPECT_EQ(par_state.avail, 0) << c.name << ": nothing handed out";
        par_state.reverse = 0;
    }
}

TEST_F(Plan, WarmSubmissionsAndDiagnosisAreSerialUncounted)
{
    seams.record = [](int, int, int) {};
    Stream s;
    s.draws(1000);
    uint64_t h = s.h();
    VkExec ex = ex0;
    par_state.warm = 120;
    par_state.subs = 5;
    EXPECT_EQ(vk_exec_par(&ex, &h, 1, 0), 0);
    par_state.warm = 0;
    EXPECT_EQ(vk_exec_par(&ex, &h, 1, 1), 0);
    for (int r = 0; r < R_COUNT; r++)
        EXPECT_EQ(par_state.n_serial[r], 0u) << r;
}

TEST_F(Plan, CallsNestEightDeep)
{
    // Handle 0 calls a chain of 8 nested recordings, each with one draw.
    std::vector<uint64_t> mem(4096);
    uint8_t* b = (uint8_t*)mem.data();
    const int depth = 8;
    uint64_t at[depth + 1];
    for (int d = depth; d >= 0; d--) {
        VkOpStream s(b + 1024 * d, 1024);
        if (d == 0)
            s.begin();
        *s.put<p_draw>(OP_DRAW) = {4, 0, 3, 0, 1};
        if (d < depth)
            s.put<p_jump>(OP_CALL)->target = at[d + 1];
        *s.put<p_draw>(OP_DRAW) = {4, 0, 3, 0, 1};
        s.end();
        at[d] = s.handle();
    }
    ASSERT_EQ(plan(at[0], 384), 1);
    EXPECT_EQ(par_state.plan_draws, 2 * depth + 1 + 1);
    EXPECT_EQ(par_state.plan_ops, (uint64_t)(2 * depth + 2));
}

// The chunk recorders leave the frame's shadow-map count alone: the walk
// counts the submission's shadow-map runs (draws, not dispatches, into a
// three-layer 16-bit depth target without colour) and hands them to the
// frame's count once the chunks are out; a submission the walk leaves serial
// is counted by the serial replay instead.
TEST_F(Plan, ChunkedSubmissionsCountTheirShadowMapRuns)
{
    struct Case {
        const char* name;
        int report_at_end;   // a samples-passed report: serial, the walk counts nothing
        int runs, maps;
    };
    const Case cases[] = {
        {"chunked", 0, 3, 2},
        {"left serial", 1, 0, 0},
    };
    tex_t shadow[2]{};
    for (tex_t& t : shadow) {
        t.d.format = 50;   // 16-bit depth
        t.d.depth = 3;
    }
    for (const Case& c : cases) {
        SetUp();
        unsetenv("QELT_SHADOW_DRAWS");
        vk_exec_knobs_read();
        shadow_test_reset();
        vk_exec_presented = 1;
        seams.record = [](int, int, int) {};
        seams.split_with = [](const VkCommandBuffer*, int) { return (VkCommandBuffer)VK_NULL_HANDLE; };
        par_state.pipe = 0;
        Stream s;
        s.rt(nullptr, &shadow[0]);
        s.draws(100);
        s.rt(&col[0], &dep[0]);
        s.draws(200);
        s.rt(nullptr, &shadow[1]);
        s.draws(100);
        s.rt(&col[1], &dep[1]);
        s.draws(200);
        s.rt(nullptr, &shadow[0]);   // dispatches only: no run
        for (int i = 0; i < 10; i++)
            *s.s.put<p_dispatch>(OP_DISPATCH) = {1, 1, 1, 0};
        s.rt(&col[0], &dep[2]);
        s.draws(200);
        s.rt(nullptr, &shadow[0]);
        s.draws(100);
        s.rt(&col[1], &dep[0]);
        s.draws(200);
        if (c.report_at_end)
            s.report(1);
        uint64_t h = s.h();
        VkExec ex = ex0;
        EXPECT_EQ(vk_exec_par(&ex, &h, 1, 0), c.report_at_end ? 0 : 1) << c.name;
        EXPECT_EQ(shadow_shared()->runs, c.runs) << c.name;
        EXPECT_EQ(shadow_shared()->nmaps, c.maps) << c.name;
    }
    shadow_test_reset();
}

TEST(PlanDeath, NinthNestedCallEndsTheRun)
{
    std::vector<uint64_t> mem(4096);
    uint8_t* b = (uint8_t*)mem.data();
    uint64_t next = 0;
    for (int d = 9; d >= 0; d--) {
        VkOpStream s(b + 512 * d, 512);
        if (d == 0)
            s.begin();
        if (d < 9)
            s.put<p_jump>(OP_CALL)->target = next;
        s.end();
        next = s.handle();
    }
    Pos p;
    pos_start(&p, &next);
    EXPECT_DEATH(settle(&p, &next, 1), "calls nested deeper than 8");
}

TEST(Threads, WorkersInForceForAJob)
{
    struct Case {
        int threads, threads_a, b_block, want;
    };
    const Case cases[] = {
        {2, 0, 0, 0},   // QELT_REPLAY_PAR_THREADS=0, _B=2, an A block: no worker
        {2, 0, 1, 2},
        {5, 5, 0, 5},
        {5, 3, 0, 3},
        {5, 3, 1, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(threads_for(c.threads, c.threads_a, c.b_block), c.want)
            << c.threads << " " << c.threads_a << " " << c.b_block;
}

// ---- The hand-over, with the recording replaced --------------------------------------------
std::atomic<int> recorded[MAX_CHUNKS];
std::atomic<int> records;
std::vector<VkCommandBuffer> handed;
int with_done;   // recordings ask for a completion (never handed over then)

void fake_record(int k, int t, int again)
{
    par_state.ch[k].cb = (VkCommandBuffer)(uintptr_t)(k + 1);
    recorded[k]++;
    records++;
    if (!with_done)
        return;
    if (par_state.ch[k].done.n + 2 > par_state.ch[k].done.cap) {
        par_state.ch[k].done.cap = par_state.ch[k].done.cap ? par_state.ch[k].done.cap * 2 : 4;
        par_state.ch[k].done.e = (VkCompletionEnt*)realloc(par_state.ch[k].done.e, par_state.ch[k].done.cap * sizeof(VkCompletionEnt));
    }
    // The first recording makes its thread's resources (kept on a new
    // recording) and asks for one completion of its own; a new recording asks
    // for its own.
    par_state.ch[k].done.e[par_state.ch[k].done.n++] = {again ? 3u : 1u, nullptr, nullptr};
    if (!again) {
        par_state.ch[k].keep = 1;
        par_state.ch[k].done.e[par_state.ch[k].done.n++] = {2, nullptr, nullptr};
    }
}
VkCommandBuffer fake_split(const VkCommandBuffer* cbs, int n)
{
    for (int i = 0; i < n; i++)
        handed.push_back(cbs[i]);
    return VK_NULL_HANDLE;
}

class HandOver : public ::testing::Test {
protected:
    VkExec ex{};
    void SetUp() override
    {
        seams = Seams{};
        seams.record = fake_record;
        seams.split_with = fake_split;
        vk_exec_par_settings();
        par_state.subs = 1;
        par_state.reverse = 0;
        par_state.norder = 0;
        par_state.threads = par_state.threads_a = 3;
        workers_start(3);
        for (int k = 0; k < MAX_CHUNKS; k++) {
            if (!par_state.exbuf[k]) {
                par_state.exbuf[k] = (VkExec*)calloc(1, sizeof(VkExec));
                par_state.exbuf0[k] = (VkExec*)calloc(1, sizeof(VkExec));
            }
            par_state.ch[k].ex = par_state.exbuf[k];
            par_state.ch[k].ex0 = par_state.exbuf0[k];
        }
    }
    void TearDown() override { seams = Seams{}; }
    // One job of n chunks, all published at once; replay_takes: the replay
    // thread records too (no pipelining).
    void job(int n, int replay_takes)
    {
        handed.clear();
        for (int k = 0; k < n; k++) {
            recorded[k] = 0;
            par_state.ch[k].done.n = 0;
        }
        records = 0;
        par_state.ex = &ex;
        par_state.nch = n;
        par_state.sent = 0;
        par::lock();
        par_state.avail = 0;
        par::unlock();
        job_start();
        par::lock();
        par_state.avail = n;
        par_state.walking = 0;
        plat_cond_broadcast(&par_state.work);
        par::unlock();
        if (replay_takes)
            take_chunks(0, par_state.gen);
        send_ready(1);
    }
};

TEST_F(HandOver, ChunksReachSubmissionInChunkOrderWhateverOrderTheyAreRecorded)
{
    struct Case {
        const char* name;
        int reverse;
        std::vector<int> order;
        int threads_a;   // workers in force (0: only the replay thread takes)
    };
    const Case cases[] = {
        {"workers", 0, {}, 3},
        {"reverse", 1, {}, 3},
        {"a list with repeats and numbers past the end", 0, {3, 3, 9, 0, 63}, 3},
        {"no worker in this block", 0, {}, 0},
    };
    for (const Case& c : cases) {
        par_state.reverse = c.reverse;
        par_state.norder = (int)c.order.size();
        for (size_t i = 0; i < c.order.size(); i++)
            par_state.order[i] = c.order[i];
        par_state.threads_a = c.threads_a;
        job(6, c.threads_a == 0);
        ASSERT_EQ(handed.size(), 6u) << c.name;
        for (int k = 0; k < 6; k++) {
            EXPECT_EQ(handed[k], (VkCommandBuffer)(uintptr_t)(k + 1)) << c.name << " " << k;
            EXPECT_EQ(recorded[k], 1) << c.name << " chunk " << k << " recorded once";
        }
    }
    par_state.reverse = 0;
    par_state.norder = 0;
    par_state.threads_a = 3;
}

TEST_F(HandOver, ARecordingAgainDropsTheFirstRecordingsCompletionsButItsThreadResources)
{
    par_state.nch = 1;
    par_state.ch[0].done.n = 0;
    with_done = 1;
    chunk_record(0, 0, 0);
    chunk_record(0, 0, 1);
    with_done = 0;
    ASSERT_EQ(par_state.ch[0].done.n, 2);
    EXPECT_EQ(par_state.ch[0].done.e[0].fence, 1u) << "the thread's resources would never be freed";
    EXPECT_EQ(par_state.ch[0].done.e[1].fence, 3u) << "the dropped recording's completion would run too";
    par_state.ch[0].done.n = 0;
}

TEST_F(HandOver, NoWorkerInTheABlocksLeavesTheChunksToTheReplayThread)
{
    // QELT_REPLAY_PAR_THREADS=0 with QELT_REPLAY_PAR_THREADS_B=3: workers
    // run, none takes in an A block; the entry's replay thread must.
    vk_exec_early_on_seam = early_off;
    par_state.threads = 3;
    par_state.threads_a = 0;
    par_state.mode = 1;
    par_state.warm = 0;
    par_state.head_draws = 0;
    par_state.pipe = 1;
    par_state.first_draws = 64;
    par_state.chunk_draws = 384;
    par_state.cut = par_state.cut_op = 0;
    par_state.inpass = par_state.inpass_one = 1;
    par_state.cost = 0;
    Stream s;
    s.draws(700);
    uint64_t h = s.h();
    VkExec x{};
    x.barrier_at = x.last_dispatch = x.clear_run_at = -1;
    handed.clear();
    EXPECT_EQ(vk_exec_par(&x, &h, 1, 0), 1);
    EXPECT_EQ(par_state.threads_now, 0);
    EXPECT_EQ(handed.size(), 4u);   // 64, 128, 256 and the rest
    vk_exec_early_on_seam = nullptr;
    par_state.threads_a = 3;
}

TEST_F(HandOver, JobsBackToBack)
{
    // Takers of one job still looping when the next starts must leave its
    // numbers alone: every chunk of every job is recorded exactly once.
    for (int j = 0; j < 300; j++) {
        int n = 1 + j % 7;
        job(n, 0);
        ASSERT_EQ((int)handed.size(), n) << "job " << j;
        ASSERT_EQ(records.load(), n) << "job " << j;
    }
}

}  // namespace

// The Vulkan back end's replay queue, driven through the NVN entry points on
// the real device (lavapipe): fences handed out at submit and signalled by
// the replay in ring order, the game held one present ahead, a full ring,
// held submissions let go, drains, and the virtual core given up around
// every wait of the game's thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_internal.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/api/tests/nvn_call.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/device/backend/vk_backend_int.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "run.h"

// The size of the last texture the replay presented (the hook the upscaler
// takes it from, replaced for the test before any device thread runs).
static int g_presented_w = -1;
// Keeps just the texture width. The test sets g_presented_w to -1 before each replay, so -1 after
// the drain means that no present reached this hook.
static void presented_size(int, int, int tw, int) { g_presented_w = tw; }

namespace {

#define NEED_DISPLAY()                                                       \
    do {                                                                     \
        if (!getenv("DISPLAY"))                                              \
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)"; \
    } while (0)

// ---- the gate the replay thread passes before each item ------------------------------
PlatMutex g_m;
PlatCond g_cv;
// g_closed lasts until open_gate; g_pass is a ticket for one trip through the closed gate. Both
// are guarded by g_m, as is g_parked.
bool g_closed, g_pass;
int g_parked;  // the replay thread waits at the closed gate

// Runs on the replay thread before each item. It blocks while the gate is closed and no ticket is
// there; with the gate open it goes straight through. A ticket leaves the gate closed, so the next
// item stops here again.
void gate(void)
{
    plat_mutex_lock(&g_m);
    g_parked = 1;
    plat_cond_broadcast(&g_cv);
    while (g_closed && !g_pass)
        plat_cond_wait(&g_cv, &g_m);
    // Uses up the ticket. Left set, it would let the following item through too.
    g_pass = false;
    g_parked = 0;
    plat_mutex_unlock(&g_m);
}
bool parked(void)
{
    plat_mutex_lock(&g_m);
    // After pass_one the old g_parked stays 1 until the replay thread wakes. Without the g_pass
    // check a poll in that gap would take the old stop for a new one, and the test would go on
    // before the item had run.
    bool p = g_parked && g_closed && !g_pass;
    plat_mutex_unlock(&g_m);
    return p;
}
// Lets the parked thread take one item.
void pass_one(void)
{
    plat_mutex_lock(&g_m);
    // A flag and not a count: two calls before the replay thread wakes let one item through. Wait
    // for parked() again between calls.
    g_pass = true;
    plat_cond_broadcast(&g_cv);
    plat_mutex_unlock(&g_m);
}
// The gate stays open for all later items until the next stall(). Calling it on an open gate does
// no harm, which Blocked's destructor and TearDown rely on.
void open_gate(void)
{
    plat_mutex_lock(&g_m);
    g_closed = false;
    plat_cond_broadcast(&g_cv);
    plat_mutex_unlock(&g_m);
}

// ---- the caller's virtual core, as the back end gives it up and takes it back ------------
std::atomic<int> g_away{0}, g_away_calls{0};
std::atomic<int> g_back_ms{0};  // how long taking the core back takes
// g_away is the number of threads whose core is given up now, g_away_calls the number of times one
// was given up. The result is non-zero because test_back lowers g_away only for a non-zero flag.
int test_away(void)
{
    g_away++;
    g_away_calls++;
    return 1;
}
void test_back(int* a)
{
    // The delay comes before the count drops, so a thread that is slowly taking its core back
    // still counts as away.
    if (int ms = g_back_ms)
        plat_sleep_ms((uint32_t)ms);
    // Clearing the flag below makes a second call with the same flag leave the count alone.
    if (*a)
        g_away--;
    *a = 0;
}

// ---- what the replay records: each handle with the value it is replayed for --------------
struct Rec {
    uint64_t handle, fence;
    // The thread that replayed the handle, by which the tests tell the replay thread from the
    // submitting one.
    uint32_t tid;
};
// Guards g_rec, which the replay thread appends to while the test's thread reads or clears it.
std::mutex g_rec_m;
std::vector<Rec> g_rec;
// Takes the place of Vulkan recording. Every handle of one submission is noted with the same
// fence, then passed to the null replay in order. A submission without handles leaves no record,
// so the empty ones from stall() do not show up in recorded().
int record_seam(VkCommandBuffer, const uint64_t* h, int n, uint64_t fence)
{
    std::lock_guard<std::mutex> l(g_rec_m);
    for (int i = 0; i < n; i++)
        g_rec.push_back({h[i], fence, plat_thread_id()});
    for (int i = 0; i < n; i++)
        gfx_null_replay(h[i]);
    return 0;
}
// Returns a copy made under the lock, so the caller can index and trim it while the replay goes on
// appending.
std::vector<Rec> recorded(void)
{
    std::lock_guard<std::mutex> l(g_rec_m);
    return g_rec;
}

// Polls about once a millisecond, so the default gives up after some five seconds. The check after
// the loop catches a condition that came true during the last sleep.
bool eventually(const std::function<bool()>& f, uint64_t ms = 5000)
{
    for (uint64_t i = 0; i < ms; i++) {
        if (f())
            return true;
        plat_sleep_ms(1);
    }
    return f();
}

// One pool, one command buffer and one queue over the Vulkan back end.
struct Replay : ::testing::Test {
    // Shared by every test of the fixture. Event words grow from offset 0, and the tests put
    // texture storage at 4096 and 8192, so the words must stay below 1024 in number.
    alignas(4096) static inline uint8_t mem[65536];
    alignas(16) uint8_t pool[256] = {}, pb[64] = {}, cmd[160] = {}, queue[64] = {}, evb[32] = {};
    // Room for eight events in one test; event() takes the next slot without checking.
    alignas(16) uint8_t evs[8][64] = {};
    int nev = 0, next_word = 0;
    Cpu c{};

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        // Set before the back end is first used, so that TearDown has validation errors to count.
        setenv("QELT_VK_VALIDATION", "1", 1);
        rt_config()->gpu = "vulkan";
        gfx_backend_test_set(&gfx_vulkan_backend);
        vk_exec_record_seam = record_seam;
        vk_be_core_away = test_away;
        vk_be_core_back = test_back;
        ASSERT_EQ(nvn_test_pool(c, pool, pb, mem, sizeof mem), 1u);
        call(nvnp_nvnCommandBufferInitialize, cmd);
        alignas(16) uint8_t qb[64] = {};
        call(nvnp_nvnQueueBuilderSetDefaults, qb);
        call(nvnp_nvnQueueInitialize, queue, qb);
        // g_rec outlives the fixture object, so the records of the previous test have to go.
        std::lock_guard<std::mutex> l(g_rec_m);
        g_rec.clear();
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when SetUp skipped the test, and then there is nothing
        // set up to undo.
        if (!getenv("DISPLAY"))
            return;
        // The gate has to open before finish(): a replay thread still parked there could never
        // drain the ring. The seams are reset only after the drain, so queued items still run with
        // the test's functions.
        open_gate();
        gfx_held_force();
        gfx_vulkan_backend.finish();
        // The device stays up past the test: the direct-store check its
        // ASTC set-up started must not outlive the process's static state.
        vk_astc_store_check_wait();
        vk_be_replay_gate = nullptr;
        vk_be_last_write_seam = nullptr;
        vk_exec_record_seam = nullptr;
        vk_be_core_away = kern_core_away;
        vk_be_core_back = kern_core_back;
        g_back_ms = 0;
        call(nvnp_nvnCommandBufferFinalize, cmd);
        call(nvnp_nvnMemoryPoolFinalize, pool);
        // Checked last, so that errors raised while draining and finalising count as well.
        EXPECT_EQ(vk_validation_errors_total(), 0);
    }
    uint64_t call(GuestFn f, auto... a) { return nvn_call(c, f, a...); }

    // Parks the replay thread at its gate with the ring empty.
    void stall()
    {
        // Only the flag is set here. The gate function is installed after it, so the replay thread
        // cannot find the gate in place but open.
        plat_mutex_lock(&g_m);
        g_closed = true;
        plat_mutex_unlock(&g_m);
        vk_be_replay_gate = gate;
        submit({});  // a thread waiting past the gate takes it and stops at the gate
        ASSERT_TRUE(eventually(parked));
        // Lets the items still queued through one by one. Once the ring is empty, a later rq_n
        // counts only what the test itself queues.
        while (vk_be_stats().rq_n > 0) {
            pass_one();
            // Parked alone is not enough: r_busy must also be 0, which shows that the item let
            // through is finished and not just taken.
            ASSERT_TRUE(eventually([] { return parked() && !vk_be_stats().r_busy; }));
        }
        ASSERT_EQ(vk_be_stats().r_busy, 0);
    }
    // Hands out consecutive 32-bit words of mem: the third call returns mem + 8. The pointer is
    // volatile because the replay changes the word behind the compiler's back.
    volatile uint32_t* word(uint32_t init)
    {
        volatile uint32_t* w = (volatile uint32_t*)(mem + 4 * next_word++);
        *w = init;
        return w;
    }
    void* event(volatile uint32_t* w)
    {
        void* e = evs[nev++];
        // The pool covers mem from its start, so the event's offset in the pool is the word's
        // distance from mem: 4 for the second word.
        call(nvnp_nvnEventBuilderSetStorage, evb, pool, (uint64_t)((uint8_t*)w - mem));
        EXPECT_EQ(call(nvnp_nvnEventInitialize, e, evb), 1u);
        return e;
    }
    // One command buffer serves all recordings. A handle stays usable after the next recording
    // begins, so a test may record several and submit them later.
    uint64_t rec(const std::function<void()>& body)
    {
        call(nvnp_nvnCommandBufferBeginRecording, cmd);
        body();
        return call(nvnp_nvnCommandBufferEndRecording, cmd);
    }
    void sig(void* e, uint32_t v) { call(nvnp_nvnCommandBufferSignalEvent, cmd, e, 0, 0, 0, v); }
    void wait(void* e, uint32_t v) { call(nvnp_nvnCommandBufferWaitEvent, cmd, e, 0, v); }
    // nvnQueueSubmitCommands; the fence the submission got.
    uint64_t submit(std::vector<uint64_t> h)
    {
        // An empty list still makes a submission with a fence value of its own. The tests use that
        // as a marker behind other work.
        call(nvnp_nvnQueueSubmitCommands, queue, (int)h.size(), h.data());
        return nvn_fence_last();
    }
};

// A thread that runs fn and says when it returned.
struct Blocked {
    // Declared before the thread so that it is initialised before the thread can set it; members
    // are built in declaration order.
    std::atomic<bool> done{false};
    std::thread t;
    explicit Blocked(std::function<void()> fn)
        : t([this, fn] {
              fn();
              done = true;
          })
    {
    }
    // A failed check leaves the thread blocked: the gate opens for it.
    ~Blocked()
    {
        // A test that passes has joined the thread already. After a failed ASSERT the thread may
        // still be blocked, and destroying a joinable std::thread ends the process, so it is
        // released and joined here.
        if (t.joinable()) {
            open_gate();
            t.join();
        }
    }
};

// Both command buffers signal the same word, h1 with 1 and h2 with 2. While stalled the word stays
// 0, and a final 2 shows that h2 ran last.
TEST_F(Replay, SubmitsGetConsecutiveValuesThatTheReplaySignalsInOrder)
{
    ASSERT_EQ(gfx_replay_async(), 1);
    volatile uint32_t* w = word(0);
    void* e = event(w);
    uint64_t h1 = rec([&] { sig(e, 1); });
    uint64_t h2 = rec([&] { sig(e, 2); });
    stall();
    uint64_t f1 = submit({h1}), f2 = submit({h2});
    EXPECT_EQ(f2, f1 + 1);
    // Nothing replayed yet: the fences are handed out ahead of the work.
    EXPECT_LT(gfx_vulkan_backend.fence_done(), f1);
    EXPECT_EQ(*w, 0u);
    EXPECT_EQ(vk_be_stats().rq_n, 2);
    open_gate();
    ASSERT_EQ(gfx_vulkan_backend.fence_wait(f2, 5000000000ull), 1);
    EXPECT_EQ(*w, 2u);
    std::vector<Rec> r = recorded();
    ASSERT_GE(r.size(), 2u);
    // Keeps the last two records, which belong to h1 and h2.
    r.erase(r.begin(), r.end() - 2);
    EXPECT_EQ(r[0].handle, h1);
    EXPECT_EQ(r[0].fence, f1);
    EXPECT_EQ(r[1].handle, h2);
    EXPECT_EQ(r[1].fence, f2);
    EXPECT_NE(r[0].tid, plat_thread_id());  // on "vk replay"
    uint64_t tl = 0;
    // The device's own timeline must have reached the value too, not just the back end's count of
    // it.
    ASSERT_EQ(vkGetSemaphoreCounterValue(vk_ctx()->device, vk_ctx()->timeline, &tl), VK_SUCCESS);
    EXPECT_GE(tl, f2);
    // The replay counts a submission once it is done with the item, which may
    // come after its fence signals: count once the replay is idle.
    gfx_vulkan_backend.finish();
    EXPECT_EQ(gfx_vulkan_backend.replayed_submits(), nvn_submit_count());
}

// The first present is held at the gate, so the second has one ahead of it and must block until
// the gate opens.
TEST_F(Replay, APresentWaitsForThePreviousPresentWithTheCoreGivenUp)
{
    alignas(16) static uint8_t texmem[256];
    tex_t t{};
    t.magic = NVN_MAGIC_TEX, t.mem = texmem, t.serial = 77;
    stall();
    // The counters are not reset between tests, so each check compares with a snapshot taken after
    // the stall.
    VkBeStats s0 = vk_be_stats();
    gfx_vulkan_backend.present(&t, nullptr, 0);  // nothing ahead: returns at once
    EXPECT_EQ(vk_be_stats().r_presents_queued, s0.r_presents_queued + 1);
    int calls0 = g_away_calls;
    {
        Blocked second([&] { gfx_vulkan_backend.present(&t, nullptr, 0); });
        EXPECT_TRUE(eventually([] { return g_away == 1; })) << "the waiting present keeps its virtual core";
        // Time for a present that wrongly does not wait to return and set done.
        plat_sleep_ms(30);
        EXPECT_FALSE(second.done) << "two presents ahead of the replay";
        // One give-up covers the whole wait; the core is not taken back and given up again while
        // nothing has changed.
        EXPECT_EQ(g_away_calls, calls0 + 1);
        open_gate();
        second.t.join();
        EXPECT_TRUE(second.done);
    }
    EXPECT_EQ(g_away, 0);
    VkBeStats s = vk_be_stats();
    EXPECT_EQ(s.r_presents_queued, s0.r_presents_queued + 2);
    // At least one more: the second present may return as soon as the first is replayed, before
    // its own replay.
    EXPECT_GE(s.r_presents_done, s0.r_presents_done + 1);
    EXPECT_EQ(s.waits[VK_DR_FRAME_BOUND], s0.waits[VK_DR_FRAME_BOUND] + 1);
    // The presents' values are signalled (by their skipped presents' empty
    // submissions): a later submission's fence comes after both and is reached.
    uint64_t f = submit({});
    EXPECT_EQ(gfx_vulkan_backend.fence_wait(f, 5000000000ull), 1);
}

// Two guest threads present while one present is ahead: when it is replayed
// both wake, but only one may queue; the other waits for that one. Taking the
// core back is slow here, so the second wakes while the first has the lock
// dropped.
TEST_F(Replay, TwoPresentingThreadsStayOnePresentAhead)
{
    alignas(16) static uint8_t texmem[256];
    tex_t t{};
    t.magic = NVN_MAGIC_TEX, t.mem = texmem, t.serial = 78;
    stall();
    VkBeStats s0 = vk_be_stats();
    gfx_vulkan_backend.present(&t, nullptr, 0);
    g_back_ms = 20;
    {
        Blocked a([&] { gfx_vulkan_backend.present(&t, nullptr, 0); });
        Blocked b([&] { gfx_vulkan_backend.present(&t, nullptr, 0); });
        // Both threads must be waiting before the first present is let through, or they would not
        // compete for the one free place.
        ASSERT_TRUE(eventually([] { return g_away == 2; }));
        pass_one();  // the first present is replayed; the gate stops the next item
        ASSERT_TRUE(eventually([&] { return a.done || b.done; }));
        // Five times the 20 ms that taking the core back costs, so the second thread has had time
        // to wake and look again.
        plat_sleep_ms(100);
        VkBeStats s = vk_be_stats();
        EXPECT_EQ(s.r_presents_done, s0.r_presents_done + 1);
        // One present done and two queued leaves one ahead. Three queued would mean that both
        // woken threads got in.
        EXPECT_EQ(s.r_presents_queued, s0.r_presents_queued + 2) << "two presents ahead of the replay";
        EXPECT_EQ(a.done + b.done, 1);
        EXPECT_EQ(g_away, 1) << "the thread still waiting keeps its core given up";
        open_gate();
        a.t.join();
        b.t.join();
    }
    EXPECT_EQ(g_away, 0);
    EXPECT_EQ(vk_be_stats().r_presents_queued, s0.r_presents_queued + 3);
    uint64_t f = submit({});
    EXPECT_EQ(gfx_vulkan_backend.fence_wait(f, 5000000000ull), 1);
}

TEST_F(Replay, TheRingHolds8192ItemsAndTheNextWaitsWithTheCoreGivenUp)
{
    // The stall leaves the ring empty and the replay stopped, so exactly 8192 submissions fit and
    // none drains meanwhile.
    stall();
    VkBeStats s0 = vk_be_stats();
    for (int i = 0; i < 8192; i++)
        submit({});
    ASSERT_EQ(vk_be_stats().rq_n, 8192);
    EXPECT_EQ(vk_be_stats().calls[VK_DR_QUEUE_FULL], s0.calls[VK_DR_QUEUE_FULL]);
    uint64_t last = 0;
    {
        Blocked next([&] { last = submit({}); });
        ASSERT_TRUE(eventually([] { return g_away == 1; }));
        plat_sleep_ms(50);
        EXPECT_FALSE(next.done);
        // The call is counted as the wait begins, while the thread is still blocked; the finished
        // wait is checked after the join.
        EXPECT_EQ(vk_be_stats().calls[VK_DR_QUEUE_FULL], s0.calls[VK_DR_QUEUE_FULL] + 1);
        open_gate();
        next.t.join();
    }
    EXPECT_EQ(g_away, 0);
    VkBeStats s = vk_be_stats();
    EXPECT_EQ(s.waits[VK_DR_QUEUE_FULL], s0.waits[VK_DR_QUEUE_FULL] + 1);
    // The limit is 60 s and not 5 s because the whole full ring has to be replayed before this
    // value is signalled.
    EXPECT_EQ(gfx_vulkan_backend.fence_wait(last, 60000000000ull), 1);
}

TEST_F(Replay, AHeldSubmissionNeverFilledIsLetGoAfterTheHoldTimeInItsPlace)
{
    // A wait on a word nothing signals holds the submission; the replay lets
    // it go after 50 ms and it runs before the submission queued after it.
    volatile uint32_t* never = word(0);
    volatile uint32_t* out = word(0);
    void* en = event(never);
    void* eo = event(out);
    // The signal follows the wait in the same command buffer, so a 5 in out shows that the replay
    // got past a wait whose word never changed.
    uint64_t hw = rec([&] { wait(en, 1), sig(eo, 5); });
    uint64_t hs = rec([&] { sig(eo, 9); });
    VkBeStats s0 = vk_be_stats();
    // Taken before the submission, so the measured time includes the whole hold and cannot come
    // out shorter than it.
    uint64_t t0 = plat_now_ns();
    uint64_t fh = submit({hw});
    ASSERT_EQ(gfx_vulkan_backend.fence_wait(fh, 5000000000ull), 1);
    uint64_t waited = plat_now_ns() - t0;
    EXPECT_GE(waited, 50000000ull);
    EXPECT_EQ(*out, 5u);
    VkBeStats s = vk_be_stats();
    EXPECT_EQ(s.hd_items, s0.hd_items + 1);
    EXPECT_EQ(s.hd_forced, s0.hd_forced + 1);
    uint64_t fs = submit({hs});
    EXPECT_GT(fs, fh);
    ASSERT_EQ(gfx_vulkan_backend.fence_wait(fs, 5000000000ull), 1);
    EXPECT_EQ(*out, 9u);
    std::vector<Rec> r = recorded();
    ASSERT_GE(r.size(), 2u);
    // The forced submission is recorded before the later one: letting it go did not change the
    // order.
    EXPECT_EQ(r[r.size() - 2].fence, fh);
    EXPECT_EQ(r.back().fence, fs);
}

// Three submissions sit behind the closed gate when the program is finalised. The call has to
// block until all three have run, since they might still use the program.
TEST_F(Replay, ProgramReleaseReturnsOnlyOnceEverythingBeforeItWasReplayed)
{
    volatile uint32_t* w = word(0);
    void* e = event(w);
    uint64_t h = rec([&] { sig(e, 3); });
    alignas(16) uint8_t prog[sizeof(prog_t)] = {};
    call(nvnp_nvnProgramInitialize, prog, 0);
    ((prog_t*)prog)->serial = 1;  // as if it had shaders
    stall();
    uint64_t f = 0;
    for (int i = 0; i < 3; i++)
        f = submit({h});
    {
        Blocked rel([&] { call(nvnp_nvnProgramFinalize, prog); });
        ASSERT_TRUE(eventually([] { return g_away == 1; }));
        plat_sleep_ms(30);
        EXPECT_FALSE(rel.done);
        open_gate();
        rel.t.join();
    }
    EXPECT_EQ(*w, 3u);
    VkBeStats s = vk_be_stats();
    // Nothing calls finish() here: the empty ring and idle replay are the result of the release
    // alone.
    EXPECT_EQ(s.rq_n, 0);
    EXPECT_EQ(s.r_busy, 0);
    EXPECT_EQ(s.r_submit_done, nvn_submit_count());
    EXPECT_GE(gfx_vulkan_backend.fence_queued(), f);
}

// A texture with storage leaves one item in the ring, one without leaves none. The finalise runs
// on the test's own thread with the gate closed, so it must return without waiting for the replay.
TEST_F(Replay, TextureReleaseQueuesOnlyTexturesWithStorage)
{
    struct Case {
        bool storage;
        int queued;
    } cases[] = {{false, 0}, {true, 1}};
    for (const Case& k : cases) {
        alignas(16) uint8_t tb[128] = {}, tex[sizeof(tex_t)] = {};
        call(nvnp_nvnTextureBuilderSetDefaults, tb);
        call(nvnp_nvnTextureBuilderSetSize2D, tb, 4, 4);
        call(nvnp_nvnTextureBuilderSetFormat, tb, 0x25);
        if (k.storage)
            call(nvnp_nvnTextureBuilderSetStorage, tb, pool, 4096);
        ASSERT_EQ(call(nvnp_nvnTextureInitialize, tex, tb), 1u);
        stall();
        VkBeStats s0 = vk_be_stats();
        call(nvnp_nvnTextureFinalize, tex);
        VkBeStats s = vk_be_stats();
        EXPECT_EQ(s.rq_n, k.queued) << "storage " << k.storage;
        EXPECT_EQ(s.calls[VK_DR_TEXTURE_RELEASE], s0.calls[VK_DR_TEXTURE_RELEASE] + (uint64_t)k.queued);
        open_gate();
        gfx_vulkan_backend.finish();
    }
}

TEST_F(Replay, APresentOfARecordChangedAfterQueueingIsSkippedAndItsValueStillSignalled)
{
    // The replay thread waits at the closed gate: nothing reads the table now.
    auto* const was = vk_device_hooks.tmp_present_size;
    vk_device_hooks.tmp_present_size = presented_size;
    // Puts the hook back on every way out of the test, a failed check included.
    struct Restore {
        decltype(was) w;
        ~Restore() { vk_device_hooks.tmp_present_size = w; }
    } restore{was};
    alignas(16) static uint8_t texmem[2][256];
    struct Case {
        const char* what;
        std::function<void(tex_t&)> change;
        // How far present_skips must rise for the case: 1 when the present is dropped, 0 when it
        // is shown.
        uint64_t skips;
    } cases[] = {
        {"unchanged", [](tex_t&) {}, 0},
        {"finalised", [](tex_t& t) { t.magic = 0; }, 1},
        {"another texture", [](tex_t& t) { t.serial++; }, 1},
        {"other storage", [](tex_t& t) { t.mem = texmem[1]; }, 1},
        // A re-initialisation that has not reached the serial yet: presented
        // as it was queued, not from the half-written record.
        {"re-initialising", [](tex_t& t) { t.d.width = 999; }, 0},
    };
    for (const Case& k : cases) {
        tex_t t{};
        t.magic = NVN_MAGIC_TEX, t.mem = texmem[0], t.serial = 1000;
        t.d.width = 4, t.d.height = 4;
        stall();
        uint64_t before = submit({});
        gfx_vulkan_backend.present(&t, nullptr, 0);
        // The present is already queued and the gate still closed, so the replay is sure to meet
        // the changed record.
        k.change(t);
        uint64_t s0 = vk_be_stats().present_skips;
        g_presented_w = -1;
        open_gate();
        gfx_vulkan_backend.finish();
        EXPECT_EQ(vk_be_stats().present_skips, s0 + k.skips) << k.what;
        // 4 is the width at the time of queueing. In the last case the record says 999 by now, so
        // a 4 shows that the size came from the queued copy.
        EXPECT_EQ(g_presented_w, k.skips ? -1 : 4) << k.what;
        uint64_t after = submit({});
        // A skipped present uses up its value as well: if before is 10, the present holds 11 and
        // this submission gets 12.
        EXPECT_EQ(after, before + 2) << k.what << ": the present took the value between";
        EXPECT_EQ(gfx_vulkan_backend.fence_wait(after, 5000000000ull), 1) << k.what;
    }
}

TEST_F(Replay, ReadTexelsWaitsForTheWriterWithTheCoreGivenUp)
{
    stall();
    // Static so that the lambda below can read it without a capture; only a lambda without
    // captures converts to a plain function pointer.
    static uint64_t writer;
    writer = submit({});
    // Names the submission held at the gate as the last writer of whatever texture is asked about,
    // so the read has something to wait for.
    vk_be_last_write_seam = [](const tex_t*) { return writer; };
    alignas(16) uint8_t tb[128] = {}, tex[sizeof(tex_t)] = {};
    call(nvnp_nvnTextureBuilderSetDefaults, tb);
    call(nvnp_nvnTextureBuilderSetSize2D, tb, 4, 4);
    call(nvnp_nvnTextureBuilderSetFormat, tb, 0x25);
    call(nvnp_nvnTextureBuilderSetStorage, tb, pool, 8192);
    ASSERT_EQ(call(nvnp_nvnTextureInitialize, tex, tb), 1u);
    uint8_t dst[64];
    // A fill that differs from the expected zeros, so the check on dst[0] fails if nothing was
    // written.
    memset(dst, 0xAA, sizeof dst);
    NVNcopyRegion r{0, 0, 0, 4, 4, 1};
    {
        Blocked rd([&] { gfx_vulkan_backend.read_texels((const tex_t*)tex, nullptr, &r, dst, 16, 64); });
        ASSERT_TRUE(eventually([] { return g_away == 1; }));
        plat_sleep_ms(30);
        EXPECT_FALSE(rd.done) << "read before its writer was done";
        open_gate();
        rd.t.join();
    }
    EXPECT_EQ(g_away, 0);
    EXPECT_GE(gfx_vulkan_backend.fence_done(), writer);
    EXPECT_EQ(dst[0], 0u);  // the stand-in's zeros
    vk_be_last_write_seam = nullptr;
    call(nvnp_nvnTextureFinalize, tex);
}

// ---- the mode and the first submit, each in a process of its own ---------------------------
struct Mode : ::testing::Test {
    void SetUp() override
    {
        // In this style the child runs the test program afresh instead of going on from a fork, so
        // it starts without the parent's threads, device or cached mode.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
    }
};

// In a child: one pool, one queue, one submission through the entry points.
void first_submit(const std::function<void(Cpu&, uint8_t*, uint64_t)>& then)
{
    // Static, so the objects are still there if the replay thread uses them after this function
    // has returned.
    alignas(4096) static uint8_t mem[4096];
    alignas(16) static uint8_t pool[256], pb[64], cmd[160], queue[64], qb[64];
    Cpu c{};
    rt_config()->gpu = nullptr;  // the default: Vulkan
    gfx_backend_test_set(nullptr);
    // Any code but the expected one fails the parent's check. _exit also skips static destructors,
    // which must not run under a live replay thread.
    if (nvn_test_pool(c, pool, pb, mem, sizeof mem) != 1)
        _exit(3);
    nvn_call(c, nvnp_nvnCommandBufferInitialize, cmd);
    nvn_call(c, nvnp_nvnQueueBuilderSetDefaults, qb);
    nvn_call(c, nvnp_nvnQueueInitialize, queue, qb);
    nvn_call(c, nvnp_nvnCommandBufferBeginRecording, cmd);
    uint64_t h = nvn_call(c, nvnp_nvnCommandBufferEndRecording, cmd);
    nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 1, &h);
    then(c, queue, h);
}

// Each value of the variable runs in its own child, because the line belongs to a process's first
// submission. The back end's name, printed after it, shows that the default choice is Vulkan.
TEST_F(Mode, TheFirstSubmitSaysWhereTheReplayRuns)
{
    struct Case {
        const char* value;
        const char* line;
    } cases[] = {
        {"1", "vk: replay on its own thread, at most one frame behind the game \\(QELT_REPLAY_ASYNC=1\\)"},
        {"0", "vk: replay on the submitting thread \\(QELT_REPLAY_ASYNC=0\\)"},
    };
    for (const Case& k : cases) {
        EXPECT_EXIT(
            {
                setenv("QELT_REPLAY_ASYNC", k.value, 1);
                first_submit([](Cpu&, uint8_t*, uint64_t) {
                    fprintf(stderr, "backend %s\n", gfx_backend()->name);
                    _exit(0);
                });
            },
            ::testing::ExitedWithCode(0), std::string(k.line) + "(.|\n)*backend vulkan")
            << k.value;
    }
}

// The submission itself must end the process with code 70. The _exit(0) behind it is reached only
// if the submit returns, and then the check fails.
TEST_F(Mode, WithoutADisplayTheFirstSubmitEndsTheRun)
{
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            alignas(16) static uint8_t queue[64];
            alignas(16) static uint8_t qb[64];
            Cpu c{};
            rt_config()->gpu = nullptr;
            gfx_backend_test_set(nullptr);
            nvn_call(c, nvnp_nvnQueueBuilderSetDefaults, qb);
            nvn_call(c, nvnp_nvnQueueInitialize, queue, qb);
            nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 0, 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(70), "vk: replay on its own thread(.|\n)*vk: No window can open: ");
}

TEST_F(Mode, SynchronousSubmitsReplayOnTheCallerAndReturnTheirValue)
{
    EXPECT_EXIT(
        {
            setenv("QELT_REPLAY_ASYNC", "0", 1);
            setenv("QELT_VK_VALIDATION", "1", 1);
            vk_exec_record_seam = record_seam;
            first_submit([](Cpu& c, uint8_t* queue, uint64_t h) {
                // Ends the child with code 1, which the parent reports as a failure along with the
                // printed reason.
                auto fail = [](const char* why) {
                    fprintf(stderr, "FAILED: %s\n", why);
                    _exit(1);
                };
                GfxBackend* b = gfx_backend();
                if (gfx_replay_async() != 0)
                    fail("gfx_replay_async is not 0");
                // The value of the submission first_submit already made. The same handle then goes
                // in again, so two records with consecutive values are expected.
                uint64_t f1 = nvn_fence_last();
                nvn_call(c, nvnp_nvnQueueSubmitCommands, queue, 1, &h);
                uint64_t f2 = nvn_fence_last();
                std::vector<Rec> r = recorded();
                if (r.size() != 2 || r[0].fence != f1 || r[1].fence != f2 || f2 != f1 + 1)
                    fail("the submits' values are not those their replays signalled");
                if (r[1].tid != plat_thread_id())
                    fail("the replay ran on another thread");
                // Waits only if the value has not been reached yet, for at most 5 s.
                if (b->fence_done() < f2 && b->fence_wait(f2, 5000000000ull) != 1)
                    fail("the value was not reached");
                if (nvn_replayed_submits() != nvn_submit_count() || b->replayed_submits() != nvn_submit_count())
                    fail("the replayed count is not the submit count");
                VkBeStats s = vk_be_stats();
                if (s.r_started)
                    fail("the replay thread was started");
                // Shut down before the count is read, so that errors from taking the device down
                // are included.
                vk_backend_shutdown();
                if (vk_validation_errors_total() != 0)
                    fail("validation errors");
                fprintf(stderr, "synchronous: ok\n");
                _exit(0);
            });
        },
        ::testing::ExitedWithCode(0), "synchronous: ok");
}

// The figures in the expected line come from the steps below: two finalised textures give 2
// release calls, one present gives 1 frame bound call. Neither has to wait, as the first present
// has none ahead of it.
TEST_F(Mode, TheRunTotalLineComesOnceAndOnlyAfterTheQueuedReplayRan)
{
    struct Case {
        const char* async;
        const char* verdict;
    } cases[] = {
        {"0", "no line: ok"},
        {"1",
         "line: vk: replay queue over the run to frame 1: texture_release \\(queued\\) 2 calls, 0 waited 0.0 ms; "
         "frame bound 1 calls, 0 waited 0.0 ms"},
    };
    for (const Case& k : cases) {
        EXPECT_EXIT(
            {
                setenv("QELT_REPLAY_ASYNC", k.async, 1);
                // The chunk line of the exit log is not this test's.
                setenv("QELT_REPLAY_PAR", "0", 1);
                first_submit([](Cpu& c, uint8_t*, uint64_t) {
                    GfxBackend* b = gfx_backend();
                    if (!gfx_replay_async()) {
                        // Without a queue the exit log must be completely empty, not just lack the
                        // replay line.
                        std::string log = capture_stderr([] { gfx_exit_log(); });
                        fprintf(stderr, log.empty() ? "no line: ok\n" : "unexpected: %s\n", log.c_str());
                        _exit(0);
                    }
                    alignas(16) static uint8_t tb[128], tex[2][sizeof(tex_t)], pool2[256], pb2[64];
                    alignas(4096) static uint8_t mem2[8192];
                    nvn_test_pool(c, pool2, pb2, mem2, sizeof mem2);
                    nvn_call(c, nvnp_nvnTextureBuilderSetDefaults, tb);
                    nvn_call(c, nvnp_nvnTextureBuilderSetSize2D, tb, 4, 4);
                    nvn_call(c, nvnp_nvnTextureBuilderSetFormat, tb, 0x25);
                    nvn_call(c, nvnp_nvnTextureBuilderSetStorage, tb, pool2, 0);
                    for (auto& t : tex)
                        nvn_call(c, nvnp_nvnTextureInitialize, t, tb);
                    b->present((const tex_t*)tex[0], nullptr, 0);
                    for (auto& t : tex)
                        nvn_call(c, nvnp_nvnTextureFinalize, t);
                    // Logs twice on purpose: the total may appear only the first time.
                    std::string log = capture_stderr([] {
                        gfx_exit_log();
                        gfx_exit_log();
                    });
                    if (count_in(log, "vk: replay queue") != 1)
                        fprintf(stderr, "not once: %s\n", log.c_str());
                    else
                        fprintf(stderr, "line: %s", log.substr(log.find("vk: replay queue")).c_str());
                    _exit(0);
                });
            },
            ::testing::ExitedWithCode(0), k.verdict)
            << k.async;
    }
}

// The Vulkan table is called directly while the null back end is the one in use. Even with the
// variable at 1 its submit must replay on the calling thread, give the record that submission's
// value and start no replay thread.
TEST_F(Mode, WithTheNullBackEndInUseEverySlotIsSynchronous)
{
    EXPECT_EXIT(
        {
            setenv("QELT_REPLAY_ASYNC", "1", 1);
            setenv("QELT_VK_VALIDATION", "1", 1);
            vk_exec_record_seam = record_seam;
            rt_config()->gpu = "null";
            gfx_backend_test_set(&gfx_null_backend);
            GfxBackend& v = gfx_vulkan_backend;
            int async = v.replay_async();
            uint64_t h = 0;  // no ops: the record seam sees the handle
            uint64_t f = v.submit(&h, 1);
            std::vector<Rec> r = recorded();
            bool here = r.size() == 1 && r[0].fence == f && r[0].tid == plat_thread_id();
            fprintf(stderr, "async %d, replayed here %d, counted %d, thread %d\n", async, here,
                    v.replayed_submits() == nvn_submit_count(), vk_be_stats().r_started);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "async 0, replayed here 1, counted 1, thread 0");
}

}  // namespace

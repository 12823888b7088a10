// Background building on the machine's driver (lavapipe on the display of
// test.sh, validation on): real pipelines from prepared shaders compiled in
// the build, with the build itself gated by the test so that what is queued,
// running or pending at each step is known. One worker (QELT_PIPE_WORKERS=1)
// makes the order of builds the order of the queues.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/backend/vk_backend.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"
#include "platform/platform.h"
#include "run.h"

namespace {

// Colour format that state() puts in color_fmt[0]. RecordsOnceAndPrewarmsAtTheNextStart reads the
// same value back from the keys file as a 32-bit word.
constexpr int NVN_RGBA8 = 37;

// Reads a whole file as bytes. A file that cannot be opened gives an empty vector, so callers
// check the size before they index into it.
std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool has(const std::string& log, const std::string& what) { return log.find(what) != std::string::npos; }

// The gate every graphics build passes: closed, builds wait in it; the
// fragment shaders of the builds in the order they reached it; a hook run by
// each build before the driver call.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    std::vector<const GfxShader*> order;
    std::function<void()> hook;
} g_gate;

// Has the signature of create_graphics, so it can take its place in pipe_build_fn. It notes the
// build, waits until the gate is open and then passes its arguments on unchanged, so the pipeline
// is a real one.
VkPipeline gated_build(const VkPipeState* s, const GKey* k, const Layout* l, uint32_t fs_off)
{
    {
        std::unique_lock<std::mutex> lk(g_gate.m);
        // Noted before the wait, so that builds_reached() can see a build that is still held.
        g_gate.order.push_back(s->fs);
        // One condition variable serves two kinds of waiter, a test that waits for order to grow
        // and builds that wait for open, so everyone is woken and checks its own condition.
        g_gate.cv.notify_all();
        g_gate.cv.wait(lk, [] { return g_gate.open; });
    }
    // The hook runs after the gate's mutex is released, so it may read files or end the process
    // without holding up other builds. It is read without the lock: set it only while no build is
    // running.
    if (g_gate.hook)
        g_gate.hook();
    return create_graphics(s, k, l, fs_off);
}

// Takes the place of plat_cpu_count through prewarm_cpus, so the prewarm sees two processors
// whatever the machine has.
uint32_t two_cpus(void) { return 2; }

int g_keys;   // shader keys handed out in this process (the shader cache outlives a test)

// Brings up the device and the pipeline state for each test and takes both down again. The helpers
// below make shaders, look pipelines up and hold or release the builds. What outlives a test is
// g_gate, g_keys and the shader folder, which is why SetUp resets the gate.
struct AsyncOnDevice : ::testing::Test {
    TempDir tmp;
    std::string dir, keys;
    // Stays null when SetUp skips or vk_init fails; TearDown takes that to mean that nothing was
    // brought up.
    VkCtx* c = nullptr;

    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs the display of test.sh (run ./test.sh)";
        // The shader table reads QELT_SPIRV once a process and keeps what it
        // loaded: the tests share the binary's folder (and g_keys), the
        // pipeline cache and keys files are the test's own.
        static TempDir shaders;
        dir = shaders.path + "/spirv";
        // The result is ignored because the folder already exists from the second test of a
        // process on.
        mkdir(dir.c_str(), 0755);
        setenv("QELT_SPIRV", dir.c_str(), 1);
        setenv("QELT_PIPELINE_CACHE", (tmp.path + "/pipeline-cache.bin").c_str(), 1);
        // Settings are taken from the environment by this call, so a change to a QELT_ variable
        // for the pipelines is followed by another call before the code that depends on it runs.
        vk_pipe_knobs_read();
        keys = tmp.path + "/pipeline-keys.bin";
        setenv("QELT_VK_VALIDATION", "1", 1);
        setenv("QELT_PIPE_WORKERS", "1", 1);
        vk_pipe_knobs_read();
        // The queues and waits on their own: no fast link stands in for a
        // pipeline that is building (the libraries' tests have them on).
        setenv("QELT_GPL", "0", 1);
        // Settings that the calling shell may have exported are removed, so each test starts from
        // the defaults and sets only what it is about.
        unsetenv("QELT_VK_RECORDER");
        unsetenv("QELT_PIPE_SYNC");
        unsetenv("QELT_PIPE_PREBUILD");
        unsetenv("QELT_PIPE_WAIT");
        vk_pipe_knobs_read();
        ASSERT_EQ(vk_init(), 1);
        c = vk_ctx();
        vk_pipeline_async_enable();
        // Put in place before the test body asks for its first pipeline, so the graphics builds it
        // queues go through the gate.
        pipe_build_fn = gated_build;
        prewarm_cpus = two_cpus;
        // g_gate is shared by the tests of the process. Without this reset the order list would
        // still hold the builds of the test before, and builds_reached() would return too early.
        g_gate.open = true;
        g_gate.order.clear();
        g_gate.hook = nullptr;
    }
    void TearDown() override
    {
        if (!c)
            return;
        // Must come before the shutdown: a test may end with a build held at the gate, as
        // PrebuildOffNamesTheSettingAndTheRecords does, and ending the workers waits for a running
        // build.
        open_gate();
        vk_pipeline_shutdown();
        keys_reset();
        // Put back only after the shutdown has ended the workers, so the function does not change
        // under a build.
        pipe_build_fn = create_graphics;
        prewarm_cpus = plat_cpu_count;
        g_gate.hook = nullptr;
        g_async.on = 0;
        // Read while the device still exists. A validation error from the test body or from the
        // pipeline shutdown above fails the test, even if its own checks passed.
        EXPECT_EQ(vk_validation_errors_total(), 0);
        vk_shutdown();
    }

    // Holds builds that arrive from now on; one that has already passed the gate carries on into
    // the driver.
    void close_gate()
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.open = false;
    }
    // Releases every held build at once, and later ones pass straight through until close_gate()
    // is called again.
    void open_gate()
    {
        std::lock_guard<std::mutex> lk(g_gate.m);
        g_gate.open = true;
        g_gate.cv.notify_all();
    }
    // Waits until n builds reached the gate.
    void builds_reached(size_t n)
    {
        // n counts from the start of the test or the last restart(), including builds that have
        // already gone through, not just those waiting now. The limit of 60 seconds turns a build
        // that does not come into a failure instead of a hang.
        std::unique_lock<std::mutex> lk(g_gate.m);
        ASSERT_TRUE(g_gate.cv.wait_for(lk, std::chrono::seconds(60), [&] { return g_gate.order.size() >= n; }));
    }
    std::vector<const GfxShader*> order()
    {
        // Returns a copy made under the lock, because a worker may be adding to the list at the
        // same moment.
        std::lock_guard<std::mutex> lk(g_gate.m);
        return g_gate.order;
    }

    // spec_to: a specialization constant id the module's SpecId 7 becomes.
    const GfxShader* shader(const char* file, const char* stage, const char* res = "", uint32_t spec_to = 0)
    {
        // Each call makes a new shader, even from the same file: it gets its own key, its files
        // are written under that key, and then it is loaded by the key. This lets tests make as
        // many distinct pipelines as they like from two or three modules.
        uint8_t key[32];
        int n = g_keys++;
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(0x31 + i * 5 + n * 11);
        // The counter itself goes into byte 0, so the first 256 keys of a process differ; after
        // that the byte wraps and keys repeat. For n = 3 the key begins 03 a5 5c, the third byte
        // being 49 + 2 * 5 + 3 * 11 = 92.
        key[0] = (uint8_t)n;
        key[1] = 0xA5;
        static const char d[] = "0123456789abcdef";
        // The file name is the key as 64 lower-case hex digits, the high half of each byte first.
        std::string hex;
        for (uint8_t b : key) {
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        std::vector<uint8_t> spv = slurp(file);
        EXPECT_FALSE(spv.empty()) << file;
        if (spec_to) {
            uint32_t* w = (uint32_t*)spv.data();
            size_t n = spv.size() / 4, hits = 0;
            // A SPIR-V module is five header words followed by instructions, each with its length
            // in words in the upper 16 bits of its first word. The loop steps by that length, or
            // by one word if it is zero so that it cannot stand still. The bound i + 3 < n keeps
            // the operand reads inside the module.
            for (size_t i = 5; i + 3 < n; i += w[i] >> 16 ? w[i] >> 16 : 1)
                if (w[i] == (4u << 16 | 71u) && w[i + 2] == 1 && w[i + 3] == 7) {
                    // The match is a four-word OpDecorate whose decoration is SpecId with the
                    // value 7; only that last word changes. For split() it goes from 7 to 32752.
                    w[i + 3] = spec_to;
                    hits++;
                }
            // Exactly one decoration must match. With none, the constant would keep its old id and
            // the pipeline's value would not reach the shader.
            EXPECT_EQ(hits, 1u);
        }
        // Both files have to be complete before gfx_shader_load_input() below looks for the key.
        FILE* f = fopen((dir + "/" + hex + ".spv").c_str(), "wb");
        fwrite(spv.data(), 1, spv.size(), f);
        fclose(f);
        f = fopen((dir + "/" + hex + ".res.json").c_str(), "wb");
        // res is pasted directly after the stage value, so it must be empty or begin with a comma.
        // With the default the file reads {"stage":"vs"}.
        fprintf(f, "{\"stage\":\"%s\"%s}", stage, res);
        fclose(f);
        const GfxShader* s = gfx_shader_load_input(key);
        EXPECT_NE(s, nullptr) << file;
        return s;
    }
    // Makes a new shader on each call. Tests whose states should share a vertex shader call it
    // once and pass the result on.
    const GfxShader* vert() { return shader(CREATE_FIXTURES "/full.vert.spv", "vs"); }
    // A fragment shader of its own: every state below differs by it.
    const GfxShader* frag() { return shader(CREATE_FIXTURES "/ramp.frag.spv", "ps"); }

    // The defaults fill the whole structure, so they come first and the fields the tests care
    // about are set over them.
    static VkPipeState state(const GfxShader* vs, const GfxShader* fs)
    {
        VkPipeState s;
        vk_pipe_state_defaults(&s);
        s.vs = vs;
        s.fs = fs;
        s.color_fmt[0] = NVN_RGBA8;
        return s;
    }
    // A lookup as a draw makes it; wait_ms is how long it may wait for the build, and 0 returns at
    // once. pending is set to -1 first, so a test that expects 0 or 1 also proves that the call
    // wrote it.
    static VkPipeline lookup(const VkPipeState& s, uint32_t wait_ms, int* pending, const VkPipeInfo** info = nullptr)
    {
        *pending = -1;
        return vk_pipeline_graphics_async(&s, info, pending, wait_ms);
    }
    static VkPipeStats stats()
    {
        VkPipeStats st;
        vk_pipeline_stats(&st);
        return st;
    }
    // Finds the table's own record of a state by building and hashing its key as the table does;
    // null if there is none. The lock covers the search only, so tests read the fields when the
    // threads that change them have finished or are held at the gate.
    static Pipe* entry(const VkPipeState& s)
    {
        GKey k;
        gkey_fill(&s, &k);
        plat_mutex_lock(&g_pipe.lock);
        Pipe* e = pipe_find(&k, sizeof k, key_hash(&k, sizeof k));
        plat_mutex_unlock(&g_pipe.lock);
        return e;
    }
};

TEST_F(AsyncOnDevice, SyncSettingBuildsAtTheDraw)
{
    // The setting is taken over by vk_pipeline_async_enable(), so the variable can be removed
    // again before the lookup and still have its effect.
    setenv("QELT_PIPE_SYNC", "1", 1);
    vk_pipe_knobs_read();
    vk_pipeline_async_enable();
    unsetenv("QELT_PIPE_SYNC");
    vk_pipe_knobs_read();
    VkPipeState s = state(vert(), frag());
    int pending;
    const VkPipeInfo* info = nullptr;
    // With a wait of 0 a background build would give a null handle and pending 1. A handle here
    // means that the calling thread built the pipeline itself.
    EXPECT_NE(lookup(s, 0, &pending, &info), VK_NULL_HANDLE);
    EXPECT_EQ(pending, 0);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->layout, VK_NULL_HANDLE);
    // No worker was even started, and the one pipeline is not counted as built in the background.
    EXPECT_EQ(g_async.threads, 0);
    EXPECT_EQ(stats().graphics, 1u);
    EXPECT_EQ(stats().async_built, 0u);
}

TEST_F(AsyncOnDevice, WaitSettingDrawLeavesLibrariesToTheDrawingThread)
{
    setenv("QELT_PIPE_WAIT", "draw", 1);
    vk_pipe_knobs_read();
    vk_pipeline_async_enable();
    unsetenv("QELT_PIPE_WAIT");
    vk_pipe_knobs_read();
    // Only the library queue is off; background building stays on, and the pipeline below still
    // comes from the worker, as async_built = 1 shows. QELT_GPL=0 keeps libraries out of these
    // tests, so the setting and its log line are what is checked.
    EXPECT_EQ(g_libq.on, 0);
    EXPECT_EQ(g_async.on, 1);
    VkPipeState s = state(vert(), frag());
    int pending;
    std::string log = capture_stderr([&] { EXPECT_NE(lookup(s, 60000, &pending), VK_NULL_HANDLE); });
    EXPECT_TRUE(has(log, "vk_pipeline: a draw that waits for its pipeline builds its libraries itself "
                         "(QELT_PIPE_WAIT=draw)")) << log;
    EXPECT_EQ(stats().async_built, 1u);
}

TEST_F(AsyncOnDevice, PendingWhileBuildingThenFound)
{
    VkPipeState s = state(vert(), frag());
    close_gate();
    int pending;
    std::string log = capture_stderr([&] { EXPECT_EQ(lookup(s, 0, &pending), VK_NULL_HANDLE); });
    EXPECT_EQ(pending, 1);
    EXPECT_TRUE(has(log, "vk_pipeline: 1 background graphics pipeline workers")) << log;
    EXPECT_TRUE(has(log, "vk_pipeline: a draw that waits for its pipeline has its libraries built in parallel on "
                         "the workers, ahead of other jobs")) << log;
    // Makes sure that the worker has taken the job, so that the next lookup meets a running build
    // and not a queued one.
    builds_reached(1);
    EXPECT_EQ(lookup(s, 0, &pending), VK_NULL_HANDLE);   // running now: still pending
    EXPECT_EQ(pending, 1);
    // Both start with values the checks do not expect, so a call that left them alone would fail.
    unsigned inflight = 0;
    int busy = -1;
    vk_pipeline_async_busy(&inflight, &busy);
    EXPECT_EQ(inflight, 1u);
    EXPECT_EQ(busy, 1);
    // The gate opens while the next lookup waits, not before it looks: a
    // build that is already in the table would be a hit.
    std::thread opener([&] {
        // The pause gives the main thread time to start waiting. If the pipeline were finished
        // first, the lookup would count as a second hit and the check of hits = 1 would fail.
        plat_sleep_ms(300);
        open_gate();
    });
    const VkPipeInfo* info = nullptr;
    VkPipeline p = lookup(s, 60000, &pending, &info);   // waits for the worker
    opener.join();
    EXPECT_NE(p, VK_NULL_HANDLE);
    EXPECT_EQ(pending, 0);
    EXPECT_NE(info, nullptr);
    EXPECT_EQ(lookup(s, 0, &pending), p);
    VkPipeStats st = stats();
    // Four lookups of one state: the first two do not wait and are skipped, the third waits and
    // counts neither as a skip nor as a hit, the fourth is the hit. All four share a single build.
    EXPECT_EQ(st.pending_skips, 2u);
    EXPECT_EQ(st.async_built, 1u);
    EXPECT_EQ(st.graphics, 1u);
    EXPECT_EQ(st.hits, 1u);
    EXPECT_EQ(order().size(), 1u);
}

TEST_F(AsyncOnDevice, LongWaitGivesUpAndLaterDrawsSkip)
{
    VkPipeState s = state(vert(), frag());
    close_gate();
    int pending;
    std::string log = capture_stderr([&] { EXPECT_EQ(lookup(s, 5000, &pending), VK_NULL_HANDLE); });
    // Giving up is not a failure: the build is still going on, so the state stays pending.
    EXPECT_EQ(pending, 1);
    EXPECT_TRUE(has(log, "vk_pipeline: a draw gave up on its pipeline after 5000 ms; later draws skip it until it "
                         "is built. vs ")) << log;
    EXPECT_TRUE(has(log, "workers 1 (0 idle, 0 on libraries), 1 jobs in flight")) << log;
    Pipe* e = entry(s);
    ASSERT_NE(e, nullptr);
    // The mark sits on the table entry, so it holds for later draws of the same state whatever
    // wait they ask for.
    EXPECT_EQ(e->gave_up, 1);
    // A later draw that would wait a minute returns at once: the build is
    // still held at the gate.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lookup(s, 60000, &pending), VK_NULL_HANDLE);
    EXPECT_EQ(pending, 1);
    // 30 seconds lies well between an immediate return and the full wait of 60 seconds, so a slow
    // machine does not blur the two.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    open_gate();
    // Once built, the entry's pipeline is found again.
    VkPipeline p = VK_NULL_HANDLE;
    // Polls without waiting in the lookup, up to 6000 times with 10 ms between, so about a minute
    // at most. This also shows that the mark from giving up does not hide the finished pipeline.
    for (int i = 0; i < 6000 && !p; i++) {
        p = lookup(s, 0, &pending);
        if (!p)
            plat_sleep_ms(10);
    }
    EXPECT_NE(p, VK_NULL_HANDLE);
    EXPECT_EQ(pending, 0);
}

TEST_F(AsyncOnDevice, OnlyTheFirstEightGiveUpsAreLogged)
{
    const GfxShader* vs = vert();
    std::vector<VkPipeState> s;
    for (int i = 0; i < 9; i++)
        s.push_back(state(vs, frag()));
    close_gate();
    int pending[9];
    std::string log = capture_stderr([&] {
        std::vector<std::thread> draws;
        // The nine draws wait side by side, so the test takes about 5 seconds and not 45. The
        // single worker is held with one build and the others stay queued, so all nine run out of
        // time. i is copied because the loop goes on changing it while the threads run.
        for (int i = 0; i < 9; i++)
            draws.emplace_back([&, i] { lookup(s[i], 5000, &pending[i]); });
        for (std::thread& t : draws)
            t.join();
    });
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(pending[i], 1) << i;
        Pipe* e = entry(s[i]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->gave_up, 1) << i;
    }
    // The ninth draw gave up as well, as its entry shows, but left no line in the log.
    EXPECT_EQ(count_in(log, "vk_pipeline: a draw gave up on its pipeline"), 8) << log;
}

// Follows four states through the two queues. With a held in the worker, the low queue becomes d,
// b and the normal queue cc; the ordinary lookup of d then leaves b alone in the low queue and cc,
// d in the normal one.
TEST_F(AsyncOnDevice, LowQueueAndPromotion)
{
    const GfxShader* vs = vert();
    VkPipeState a = state(vs, frag()), b = state(vs, frag()), cc = state(vs, frag()), d = state(vs, frag());
    close_gate();
    int pending;
    lookup(a, 0, &pending);   // the worker takes it and waits at the gate
    builds_reached(1);
    // b and d go low; c normal; a normal lookup of d moves it behind c.
    EXPECT_EQ(vk_pipeline_graphics_async_low(&b, nullptr, &pending), VK_NULL_HANDLE);
    EXPECT_EQ(pending, 1);
    lookup(cc, 0, &pending);
    EXPECT_EQ(vk_pipeline_graphics_async_low(&d, nullptr, &pending), VK_NULL_HANDLE);
    // The worker and the lookups change these lists under g_pipe.lock, so the test holds it while
    // it follows the pointers.
    plat_mutex_lock(&g_pipe.lock);
    ASSERT_NE(g_async.low, nullptr);
    EXPECT_EQ(g_async.low->s.fs, d.fs);   // the low entry point queues at the front
    EXPECT_EQ(g_async.low->next->s.fs, b.fs);
    EXPECT_EQ(g_pipe.g.requeued, 2u);
    plat_mutex_unlock(&g_pipe.lock);
    // An ordinary lookup means that a draw now needs d, so the job already queued is moved, not
    // queued a second time.
    lookup(d, 0, &pending);
    EXPECT_EQ(pending, 1);
    plat_mutex_lock(&g_pipe.lock);
    EXPECT_EQ(g_async.low->s.fs, b.fs);
    EXPECT_EQ(g_async.tail->s.fs, d.fs);
    EXPECT_EQ(g_async.tail->demanded, 1);
    EXPECT_EQ(g_async.tail->low, 0);
    plat_mutex_unlock(&g_pipe.lock);
    open_gate();
    // Waiting for b may move it to the normal queue too, but then it goes behind cc and d, so the
    // order checked below is the same either way.
    for (const VkPipeState* s : {&a, &b, &cc, &d})
        EXPECT_NE(lookup(*s, 60000, &pending), VK_NULL_HANDLE);
    // a was already running, the normal queue follows from its front, and the low queue comes
    // last.
    std::vector<const GfxShader*> want = {a.fs, cc.fs, d.fs, b.fs};
    EXPECT_EQ(order(), want);
    EXPECT_EQ(stats().async_built, 4u);
}

TEST_F(AsyncOnDevice, DrainFinishesNormalJobsDropsLowOnesAndEndsWorkers)
{
    const GfxShader* vs = vert();
    VkPipeState a = state(vs, frag()), lo = state(vs, frag()), n = state(vs, frag());
    close_gate();
    int pending;
    lookup(a, 0, &pending);
    builds_reached(1);
    vk_pipeline_graphics_async_low(&lo, nullptr, &pending);
    lookup(n, 0, &pending);
    EXPECT_EQ(g_async.threads, 1);
    // The drain runs in a thread of its own because it waits for the build of a, which only this
    // thread can release.
    std::thread drain([] { workers_drain(); });
    // The drain drops the low job at once and waits for the running build.
    for (int i = 0; i < 6000; i++) {
        // The gate stays closed until the low job is seen to be gone. Opened earlier, the worker
        // could finish a and n and start on the low job before the drain had dropped it.
        plat_mutex_lock(&g_pipe.lock);
        bool dropped = g_async.low == nullptr;
        plat_mutex_unlock(&g_pipe.lock);
        if (dropped)
            break;
        plat_sleep_ms(1);
    }
    open_gate();
    drain.join();
    EXPECT_EQ(g_async.threads, 0);
    EXPECT_EQ(g_async.inflight, 0u);
    EXPECT_EQ(order().size(), 2u);   // a and n; the low job never ran
    // The entry of the dropped job stays in the table, no longer marked as building and without a
    // pipeline. That is why the last lookup gives null with pending 0 and does not wait.
    Pipe* el = entry(lo);
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(el->building, 0);
    EXPECT_EQ(el->info.pipeline, VK_NULL_HANDLE);
    Pipe* en = entry(n);
    ASSERT_NE(en, nullptr);
    EXPECT_NE(en->info.pipeline, VK_NULL_HANDLE);
    // The normal job was finished before the worker ended, so its pipeline is found at once with
    // no wait.
    EXPECT_NE(lookup(n, 0, &pending), VK_NULL_HANDLE);
    EXPECT_EQ(lookup(lo, 0, &pending), VK_NULL_HANDLE);   // dropped: no pipeline, not pending
    EXPECT_EQ(pending, 0);
}

// The back end's shutdown ends the pipeline workers before the device: a
// build that is running holds it up, and the device is still there for it.
TEST_F(AsyncOnDevice, BackEndShutdownEndsTheWorkersBeforeTheDevice)
{
    VkPipeState s = state(vert(), frag());
    close_gate();
    int pending;
    capture_stderr([&] { lookup(s, 0, &pending); });
    EXPECT_EQ(pending, 1);
    builds_reached(1);
    std::atomic<int> done{0};
    std::thread closer([&] {
        capture_stderr([] { vk_backend_shutdown(); });
        done = 1;
    });
    // Time in which a shutdown that does not wait would finish and set done. A slow machine can
    // only make this check less strict, it cannot make a correct shutdown fail.
    plat_sleep_ms(200);
    EXPECT_EQ(done.load(), 0) << "the back end went down under a running build";
    EXPECT_NE(vk_ctx(), nullptr);
    open_gate();
    closer.join();
    // The held build went on into the driver after the gate opened, with the device still there
    // for it.
    EXPECT_EQ(order().size(), 1u);
    EXPECT_EQ(g_pipe.ready, 0);
    EXPECT_EQ(g_async.threads, 0);
    EXPECT_EQ(g_async.inflight, 0u);
    // c still has its old value here; TearDown only compares it with null and does not follow it.
    EXPECT_EQ(vk_ctx(), nullptr);
}

// ---- Compute pipelines ----------------------------------------------------------------

struct ComputeOnDevice : AsyncOnDevice {
    // The compute shader of split.comp: its storage buffer at binding 1.
    const GfxShader* split()
    {
        // The resource text starts with the comma that shader() needs. The specialization constant
        // moves to id 32752, through which the split number reaches the shader, as the results of
        // the dispatches show. Each call gives a shader with its own key but the same code.
        return shader(ASYNC_FIXTURES "/split.comp.spv", "cs",
                      ",\"cs_table\":\"0,0,0,0,0,0,0\",\"sbufs\":[{\"binding\":1}]", 32752);
    }
    // Dispatches p once with a 4-byte storage buffer at the layout's binding;
    // the word it wrote.
    uint32_t dispatch(VkPipeline p, const VkPipeInfo* info)
    {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 256;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        // The memory must be visible to the host and stay mapped, as the word is cleared and read
        // back through pMappedData.
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VkBuffer buf = VK_NULL_HANDLE;
        VmaAllocation ba = nullptr;
        VmaAllocationInfo bai{};
        EXPECT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &buf, &ba, &bai), VK_SUCCESS);
        // Cleared first, so that a dispatch that writes nothing returns 0 and not an old value
        // that happens to fit.
        memset(bai.pMappedData, 0, 256);
        uint32_t binding = 0;
        // The binding number is taken from the pipeline's layout, not assumed from the shader's
        // resource text. If there were several storage buffers the last would win; with none,
        // binding 0 is used.
        for (uint32_t i = 0; i < info->n_bindings; i++)
            if (info->bindings[i].type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
                binding = info->bindings[i].binding;
        VkDescriptorBufferInfo dbi{buf, 0, VK_WHOLE_SIZE};

        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = c->gfx_family;
        VkCommandPool pool;
        EXPECT_EQ(vkCreateCommandPool(c->device, &pi, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo cai{};
        cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        cai.commandPool = pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        VkCommandBuffer cb;
        EXPECT_EQ(vkAllocateCommandBuffers(c->device, &cai, &cb), VK_SUCCESS);
        VkDescriptorPool dpool = VK_NULL_HANDLE;
        VkDescriptorSet set = VK_NULL_HANDLE;
        // One write description serves both ways of binding. dstSet is ignored when descriptors
        // are pushed and is filled in below when a set is allocated.
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &dbi;
        // Vulkan does not allow sets to be allocated from a push descriptor layout, so the pool
        // and the set are made only for an ordinary one.
        if (!info->push) {
            VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
            VkDescriptorPoolCreateInfo dpi{};
            dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
            dpi.maxSets = 1;
            dpi.poolSizeCount = 1;
            dpi.pPoolSizes = &ps;
            EXPECT_EQ(vkCreateDescriptorPool(c->device, &dpi, nullptr, &dpool), VK_SUCCESS);
            VkDescriptorSetAllocateInfo sai{};
            sai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            sai.descriptorPool = dpool;
            sai.descriptorSetCount = 1;
            sai.pSetLayouts = &info->set_layout;
            EXPECT_EQ(vkAllocateDescriptorSets(c->device, &sai, &set), VK_SUCCESS);
            w.dstSet = set;
            vkUpdateDescriptorSets(c->device, 1, &w, 0, nullptr);
        }
        VkCommandBufferBeginInfo cbi{};
        cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &cbi);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
        if (info->push)
            vk_pipeline_push_fn()(cb, VK_PIPELINE_BIND_POINT_COMPUTE, info->layout, 0, 1, &w);
        else
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, info->layout, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(cb, 1, 1, 1);
        // Makes the shader's write available to the host. Waiting for the queue to go idle does
        // not do that by itself.
        VkMemoryBarrier mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
        vkEndCommandBuffer(cb);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        // Vulkan wants submits and waits on one queue kept apart between threads, so the lock is
        // held until the queue is idle.
        vk_queue_lock();
        EXPECT_EQ(vkQueueSubmit(c->gfx_queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
        // With the queue idle the command buffer, descriptors and buffer are no longer in use, so
        // no fence is needed before they are destroyed.
        vkQueueWaitIdle(c->gfx_queue);
        vk_queue_unlock();
        // Needed where the memory is not host coherent; on coherent memory it changes nothing.
        vmaInvalidateAllocation(c->vma, ba, 0, VK_WHOLE_SIZE);
        uint32_t v = 0;
        memcpy(&v, bai.pMappedData, 4);
        if (dpool)
            vkDestroyDescriptorPool(c->device, dpool, nullptr);
        vkDestroyCommandPool(c->device, pool, nullptr);
        vmaDestroyBuffer(c->vma, buf, ba);
        return v;
    }
};

TEST_F(ComputeOnDevice, SplitsAreDistinctPipelinesWithTheirConstant)
{
    const GfxShader* cs = split();
    ASSERT_NE(cs, nullptr);
    const VkPipeInfo *i0 = nullptr, *i1 = nullptr, *i2 = nullptr;
    std::string log;
    VkPipeline p0 = VK_NULL_HANDLE, p1 = VK_NULL_HANDLE, p2 = VK_NULL_HANDLE;
    log = capture_stderr([&] {
        // The plain call is the pipeline with split 0: its dispatch below gives 100 + 0, and the
        // other two give 100 + 1 and 100 + 2.
        p0 = vk_pipeline_compute(cs, &i0);
        p1 = vk_pipeline_compute_first(cs, 1, &i1);
        p2 = vk_pipeline_compute_first(cs, 2, &i2);
    });
    ASSERT_NE(p0, VK_NULL_HANDLE);
    ASSERT_NE(p1, VK_NULL_HANDLE);
    ASSERT_NE(p2, VK_NULL_HANDLE);
    EXPECT_NE(p0, p1);
    EXPECT_NE(p1, p2);
    EXPECT_TRUE(has(log, "(split 1) built at its dispatch in ")) << log;
    EXPECT_TRUE(has(log, " so far)")) << log;
    EXPECT_EQ(i0->bind_point, VK_PIPELINE_BIND_POINT_COMPUTE);
    EXPECT_EQ(vk_pipeline_compute_first(cs, 1, &i1), p1);   // found, not built again
    // Three builds, and one hit from asking for split 1 a second time. Reading stats before the
    // dispatches makes no difference, as they look nothing up.
    VkPipeStats st = stats();
    EXPECT_EQ(st.compute, 3u);
    EXPECT_EQ(st.hits, 1u);
    EXPECT_EQ(dispatch(p0, i0), 100u);
    EXPECT_EQ(dispatch(p1, i1), 101u);
    EXPECT_EQ(dispatch(p2, i2), 102u);
}

TEST_F(ComputeOnDevice, NotAComputeShaderIsRememberedAsFailed)
{
    const GfxShader* vs = vert();
    const VkPipeInfo* info = nullptr;
    // A vertex shader is refused with a log line and info is left untouched. The failure is
    // stored, so the second call returns null silently and the failure count stays at 1.
    std::string log = capture_stderr([&] { EXPECT_EQ(vk_pipeline_compute(vs, &info), VK_NULL_HANDLE); });
    EXPECT_TRUE(has(log, "vk_pipeline: compute pipeline not built: not a compute shader")) << log;
    EXPECT_EQ(info, nullptr);
    log = capture_stderr([&] { EXPECT_EQ(vk_pipeline_compute(vs, &info), VK_NULL_HANDLE); });
    EXPECT_FALSE(has(log, "not built")) << log;   // not retried
    EXPECT_EQ(stats().failures, 1u);
}

// The pairs prewarm on the real compute path, its first program held in the
// driver (QELT_PIPE_STALL) past the stall limit: only that program goes to
// the stuck list; the one behind it never started and is tried again at the
// next start. The held build comes back afterwards and is kept.
TEST_F(ComputeOnDevice, APairsGiveUpListsOnlyTheComputeBuildStillInTheDriver)
{
    // Two shaders with the same code and different keys, so they are two separate records in the
    // file and two separate builds.
    const GfxShader* held = split();
    const GfxShader* behind = split();
    ASSERT_TRUE(held && behind);
    // The prewarm is called directly further down, without a lookup that would have set up the
    // pipeline state first.
    ASSERT_TRUE(ensure_init());
    static const char d[] = "0123456789abcdef";
    auto hex = [](const GfxShader* sh) {
        std::string h;
        for (int i = 0; i < 32; i++) {
            h += d[gfx_shader_key(sh)[i] >> 4];
            h += d[gfx_shader_key(sh)[i] & 15];
        }
        return h;
    };
    // Writes a small pairs file by hand: a header that announces two records, then the held
    // shader's record and the other one's behind it. The order matters, as the first must be the
    // one that stalls.
    PairsHeader hd;
    memcpy(hd.magic, "QEL_PAIR", 8);
    hd.version = 3;
    hd.count = 2;
    std::string bytes((const char*)&hd, sizeof hd);
    for (const GfxShader* sh : {held, behind}) {
        PairRec r{};
        // A compute record carries its single shader key in the vs field; the record was zeroed,
        // so no second key is set.
        memcpy(r.vs, gfx_shader_key(sh), 32);
        r.flags = 2;
        bytes.append((const char*)&r, sizeof r);
    }
    std::string path = tmp.file("pipeline-pairs.bin");
    ASSERT_TRUE(write_text(path, bytes));
    char gpu[64] = "";
    vk_gpu_key_of(&c->props, gpu, sizeof gpu);
    ASSERT_NE(gpu[0], 0);
    // 16 hex digits are the first 8 bytes of the key. Byte 0 differs between the two shaders, so
    // the prefix picks out the held one only.
    std::string prefix = hex(held).substr(0, 16);
    // The build sleeps for 3000 ms against a stall limit of 1 ms, so the prewarm gives up long
    // before the build returns. With one thread, the second program cannot start in the meantime.
    setenv("QELT_PIPE_STALL", (prefix + ":3000").c_str(), 1);
    setenv("QELT_PAIRS_STALL_MS", "1", 1);
    setenv("QELT_PAIRS_THREADS", "1", 1);
    vk_pipe_knobs_read();
    pipe_settings_reset();
    std::string log = capture_stderr([&] { pairs_prewarm_at(path.c_str(), gpu); });
    unsetenv("QELT_PIPE_STALL");
    unsetenv("QELT_PAIRS_STALL_MS");
    unsetenv("QELT_PAIRS_THREADS");
    vk_pipe_knobs_read();
    EXPECT_TRUE(has(log, "vk_pipeline: QELT_PIPE_STALL: a build with shader " + prefix + " sleeps 3000 ms")) << log;
    EXPECT_TRUE(has(log, "vk_pipeline: pairs prewarm: no library finished in 1 ms; the game starts, 2 of 2 left")) << log;
    // The list names the GPU on its first line and then only the held program; the one behind it
    // is missing because its build had not begun.
    EXPECT_EQ(read_text(tmp.file("pipeline-pairs.stuck")), std::string(gpu) + "\n" + hex(held) + " 0\n");
    // The detached worker comes back from the driver and drains the rest
    // without building it.
    for (int i = 0; i < 2000 && pairs_busy(); i++)
        plat_sleep_ms(10);
    EXPECT_EQ(pairs_busy(), 0u);
    pipe_settings_reset();
    // One pipeline: the held build was kept when it came back, and the other was not built.
    EXPECT_EQ(stats().compute, 1u);
    log = capture_stderr([&] {
        EXPECT_NE(vk_pipeline_compute(held, nullptr), VK_NULL_HANDLE);
        EXPECT_NE(vk_pipeline_compute(behind, nullptr), VK_NULL_HANDLE);
    });
    // The held shader is found in the table, so only the one behind it is built now, which takes
    // the count from 1 to 2.
    EXPECT_EQ(count_in(log, "built at its dispatch"), 1) << log;
    EXPECT_EQ(stats().compute, 2u);
}

TEST_F(ComputeOnDevice, WarmBuildsOnceWithTheLockReleased)
{
    const GfxShader* cs = split();
    ASSERT_TRUE(ensure_init());
    // vk_pipeline_compute_warm() is called with this lock held and returns with it held, so the
    // counter can be read directly before the unlock.
    plat_mutex_lock(&g_pipe.lock);
    EXPECT_EQ(vk_pipeline_compute_warm(cs, 0), 1);
    // The second call finds the pipeline and still reports 1, without building again.
    EXPECT_EQ(vk_pipeline_compute_warm(cs, 0), 1);
    EXPECT_EQ(g_pipe.stats.compute, 1u);
    plat_mutex_unlock(&g_pipe.lock);
    const VkPipeInfo* info = nullptr;
    // An ordinary lookup finds the warmed pipeline too, so the count of builds stays at 1.
    EXPECT_NE(vk_pipeline_compute(cs, &info), VK_NULL_HANDLE);
    EXPECT_EQ(stats().compute, 1u);
}

// ---- The keys file and the boot prewarm ----------------------------------------------------

struct KeysOnDevice : AsyncOnDevice {
    // Kept across restart(), which ends the pipeline state but not the shader table, so the shader
    // pointers in these states remain usable.
    std::vector<VkPipeState> states;
    std::string marker;

    void SetUp() override
    {
        // A skip or a failed assertion in the base only returns from the base function. The check
        // of c stops this one from going on.
        AsyncOnDevice::SetUp();
        if (!c)
            return;
        marker = tmp.path + "/pipeline-keys.prewarm";
    }
    // A first start: draws n new states (each waited for) and ends the
    // pipeline state, which flushes the keys file.
    void first_run(int n)
    {
        const GfxShader* vs = vert();
        for (int i = 0; i < n; i++)
            states.push_back(state(vs, frag()));
        int pending;
        for (const VkPipeState& s : states)
            ASSERT_NE(lookup(s, 60000, &pending), VK_NULL_HANDLE);
        restart();
    }
    // The end of one start and the beginning of the next in this process.
    void restart()
    {
        // The shutdown writes the keys to the file, and keys_reset() then forgets them in memory.
        // In this order the next prewarm or draw has to start from the file, as a new process
        // would.
        capture_stderr([] { vk_pipeline_shutdown(); });
        keys_reset();
        // Counts of builds after this point belong to the new start alone.
        g_gate.order.clear();
    }
    std::string prewarm()
    {
        return capture_stderr([] { vk_pipeline_prewarm(); });
    }
    static int64_t size_of(const std::string& p) { return plat_file_size(p.c_str()); }
    // The header takes 16 bytes and each record 432, so two records make 880 bytes.
    static int64_t file_size(int records) { return 16 + 432 * (int64_t)records; }
    std::string ident()
    {
        // The text that opens a marker file, line break included, so the tests can add the lines
        // with the deaths and the version directly after it.
        char line[400];
        marker_identity(&c->props, line, sizeof line);
        return line;
    }
};

TEST_F(KeysOnDevice, RecordsOnceAndPrewarmsAtTheNextStart)
{
    first_run(2);
    int pending;
    // The same state again and a state already in the file write nothing.
    ASSERT_EQ(size_of(keys), file_size(2));
    std::vector<uint8_t> f = slurp(keys);
    EXPECT_EQ(std::string((const char*)f.data(), 8), "QEL_PKEY");
    uint32_t ver, rec;
    // The header is the 8-byte magic, the version at offset 8 and the record size at offset 12.
    memcpy(&ver, &f[8], 4);
    memcpy(&rec, &f[12], 4);
    EXPECT_EQ(ver, 5u);
    EXPECT_EQ(rec, 432u);
    // Record 0: the input ids of the first state's shaders; its pointer
    // fields are zero in the file.
    EXPECT_EQ(memcmp(&f[16], gfx_shader_input_id(states[0].vs), 32), 0);
    EXPECT_EQ(memcmp(&f[16 + 32], gfx_shader_input_id(states[0].fs), 32), 0);
    EXPECT_EQ(f[16 + 64], 1);
    // The state begins 72 bytes into its record, and its first 16 bytes are the two shader
    // pointers. They would mean nothing in another process; the input ids at the front of the
    // record stand for the shaders.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(f[16 + 72 + i], 0) << i;
    uint32_t fmt;
    // The first colour format lies 16 bytes into the state, so at 16 + 72 + 16 = 104 in the file.
    memcpy(&fmt, &f[16 + 72 + 16], 4);
    EXPECT_EQ(fmt, (uint32_t)NVN_RGBA8);

    std::string log = prewarm();
    EXPECT_TRUE(has(log, "vk_pipeline: prewarm: 2 records in " + keys + ": 2 pipelines built, 0 failed, 0 already "
                         "built, 0 dropped (shader not loaded)")) << log;
    // The marker exists only while the prewarm builds; one that ends normally removes it.
    EXPECT_FALSE(plat_file_exists(marker.c_str()));
    EXPECT_EQ(order().size(), 2u);
    for (const VkPipeState& s : states) {
        EXPECT_NE(lookup(s, 0, &pending), VK_NULL_HANDLE);   // built before the first draw
        EXPECT_EQ(pending, 0);
    }
    ASSERT_NE(lookup(states[0], 0, &pending), VK_NULL_HANDLE);
    // The states came from the file and were drawn again, so ending this start must not add them a
    // second time.
    restart();
    EXPECT_EQ(size_of(keys), file_size(2));
}

// Two runs as two processes: the first makes its shaders and draws two new
// states; the second knows nothing of them but the files and builds both
// before its first draw, its shaders read back from the prepared folder.
TEST_F(KeysOnDevice, RecordsOfOneProcessArePrewarmedByTheNext)
{
    std::string err;
    // The child works on copies of the parent's memory, so the parent learns nothing of its
    // shaders. The child's count in g_keys is lost with it too, so a later test in this process
    // hands out the same keys and writes those files anew.
    int code = run_child(
        [&] {
            const GfxShader* vs = vert();
            int pending;
            for (int i = 0; i < 2; i++)
                if (!lookup(state(vs, frag()), 60000, &pending))
                    return 1;
            // What the end of a run writes (a forked child cannot wait for
            // the device to be idle: the driver's queue thread stayed behind).
            keys_flush();
            return 0;
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(size_of(keys), file_size(2));
    // Forked from a parent that has drawn nothing, so the two states can only come from the keys
    // file.
    code = run_child(
        [] {
            vk_pipeline_prewarm();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_TRUE(has(err, "vk_pipeline: prewarm: 2 records in " + keys + ": 2 pipelines built, 0 failed, 0 already "
                         "built, 0 dropped (shader not loaded)")) << err;
    EXPECT_FALSE(plat_file_exists(marker.c_str()));
}

TEST_F(KeysOnDevice, AlignmentGapDoesNotMakeAStateNew)
{
    VkPipeState s = state(vert(), frag());
    // Puts junk into bytes that carry no meaning. They must not reach the file or the comparison,
    // or the same state would be recorded again at each start.
    s.pad_ms[0] = 7;
    s.pad_ms[1] = 9;
    int pending;
    ASSERT_NE(lookup(s, 60000, &pending), VK_NULL_HANDLE);
    restart();
    ASSERT_EQ(size_of(keys), file_size(1));
    std::vector<uint8_t> f = slurp(keys);
    // The two bytes lie at 146 and 147 in the state, which is 234 and 235 in the file, and are
    // written as zero.
    EXPECT_EQ(f[16 + 72 + 146], 0);
    EXPECT_EQ(f[16 + 72 + 147], 0);
    // The next start draws it with other bytes there (no prewarm built it).
    setenv("QELT_PIPE_PREBUILD", "0", 1);
    vk_pipe_knobs_read();
    // With building off, the pipeline is still missing at the next draw. That draw therefore goes
    // through the whole build, and its key has to be recognised as already recorded.
    prewarm();
    unsetenv("QELT_PIPE_PREBUILD");
    vk_pipe_knobs_read();
    s.pad_ms[0] = 1;
    s.pad_ms[1] = 2;
    ASSERT_NE(lookup(s, 60000, &pending), VK_NULL_HANDLE);
    restart();
    EXPECT_EQ(size_of(keys), file_size(1));
}

TEST_F(KeysOnDevice, RecordsTheDeviceCannotTakeNeverReachIt)
{
    first_run(2);
    std::vector<uint8_t> f = slurp(keys);
    int32_t bad = 100000;
    memcpy(&f[16 + 432 + 72 + 16], &bad, 4);   // record 1's colour target 0
    write_text(keys, std::string(f.begin(), f.end()));
    std::string log = prewarm();
    EXPECT_TRUE(has(log, "vk_pipeline: prewarm: 1 records dropped: formats, sample counts or vertex strides this "
                         "device does not take")) << log;
    EXPECT_TRUE(has(log, ": 1 pipelines built, 0 failed")) << log;
    // Only the good record came to the gate, so the bad one was dropped before the driver saw it.
    EXPECT_EQ(order().size(), 1u);
}

TEST_F(KeysOnDevice, TornLastRecordIsRewrittenWithTheWholeOnes)
{
    first_run(2);
    std::vector<uint8_t> whole = slurp(keys);
    {
        std::ofstream o(keys, std::ios::binary | std::ios::app);
        // 100 bytes are less than a record: the file is now 980 bytes, which is two whole records
        // after the header and a rest of 100.
        o << std::string(100, '\x5a');
    }
    std::string log = prewarm();
    EXPECT_TRUE(has(log, ": 2 pipelines built, 0 failed")) << log;
    VkPipeState s3 = state(states[0].vs, frag());
    int pending;
    ASSERT_NE(lookup(s3, 60000, &pending), VK_NULL_HANDLE);
    restart();
    std::vector<uint8_t> now = slurp(keys);
    // Appending after the rest would have put the new record out of step. A file of exactly three
    // records, with the first 880 bytes unchanged, shows that the rest was dropped first.
    ASSERT_EQ((int64_t)now.size(), file_size(3));
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), now.begin()));
    // The third record starts at 16 + 2 * 432 = 880, and the fragment shader's id is 32 bytes into
    // it.
    EXPECT_EQ(memcmp(&now[16 + 2 * 432 + 32], gfx_shader_input_id(s3.fs), 32), 0);
}

TEST_F(KeysOnDevice, AnotherVersionIsNotPrewarmedAndIsReplaced)
{
    first_run(2);
    std::vector<uint8_t> f = slurp(keys);
    // The version is stored with its low byte first, so this turns 5 into 4.
    f[8] = 4;
    write_text(keys, std::string(f.begin(), f.end()));
    std::string log = prewarm();
    EXPECT_TRUE(has(log, "vk_pipeline: " + keys + " has another format or version; it is rewritten")) << log;
    EXPECT_TRUE(has(log, "vk_pipeline: prewarm: no pipeline keys (" + keys + ")")) << log;
    EXPECT_TRUE(order().empty());
    // Nothing was to be built, so no marker is left that a later start would take for a death.
    EXPECT_FALSE(plat_file_exists(marker.c_str()));
    int pending;
    VkPipeState s3 = state(states[0].vs, frag());
    ASSERT_NE(lookup(s3, 60000, &pending), VK_NULL_HANDLE);
    restart();
    std::vector<uint8_t> now = slurp(keys);
    // Only the new state is there: the two records of the other version were replaced, not carried
    // over.
    ASSERT_EQ((int64_t)now.size(), file_size(1));
    EXPECT_EQ(now[8], 5);
    EXPECT_EQ(memcmp(&now[16 + 32], gfx_shader_input_id(s3.fs), 32), 0);
}

TEST_F(KeysOnDevice, PrebuildOffNamesTheSettingAndTheRecords)
{
    first_run(2);
    setenv("QELT_PIPE_PREBUILD", "0", 1);
    vk_pipe_knobs_read();
    std::string log = prewarm();
    unsetenv("QELT_PIPE_PREBUILD");
    vk_pipe_knobs_read();
    EXPECT_TRUE(has(log, "vk_pipeline: prebuild off (QELT_PIPE_PREBUILD=0); 2 records not built")) << log;
    EXPECT_TRUE(order().empty());
    int pending;
    // The build is held, so the lookup cannot find a finished pipeline by luck. Pending then
    // proves that the prewarm had not built it.
    close_gate();
    EXPECT_EQ(lookup(states[0], 0, &pending), VK_NULL_HANDLE);
    EXPECT_EQ(pending, 1);
}

// The count of deaths is raised before building and the marker is deleted after it, so a start
// that dies leaves the raised count behind. Two deaths with the same version stop the prewarm. A
// new version gets one more try with the count kept at 2, and another GPU starts again at 1.
TEST_F(KeysOnDevice, CrashMarkerCountsDeathsPerGpuDriverAndVersion)
{
    first_run(1);
    const std::string id = ident(), ver = rt_port_version;
    struct Case {
        const char* name;
        std::string before;   // "" no marker
        // Text that must occur in the prewarm's log, not the whole of it.
        std::string log;
        bool built;
        std::string during;   // the marker while pipelines build
        bool kept;            // the marker after the prewarm ("" : deleted)
    } cases[] = {
        {"no marker", "", "vk_pipeline: prewarm: 1 records in", true, id + "died 1\nbuild " + ver + "\n", false},
        {"one death", id + "died 1\nbuild " + ver + "\n",
         "vk_pipeline: prewarm: the last start died or was closed while it built pipelines; trying again", true,
         id + "died 2\nbuild " + ver + "\n", false},
        {"two deaths, this version", id + "died 2\nbuild " + ver + "\n",
         "vk_pipeline: prewarm skipped: the last 2 starts died building pipelines on this GPU and driver (", false, "",
         true},
        {"two deaths, another version", id + "died 2\nbuild 0.0.1\n",
         "vk_pipeline: prewarm: skipped since 2 starts died building pipelines on this GPU and driver, with 0.0.1; "
         "trying once with " + ver,
         true, id + "died 2\nbuild " + ver + "\n", false},
        {"two deaths, no version", id + "died 2\n", "with an older version; trying once with", true,
         id + "died 2\nbuild " + ver + "\n", false},
        {"another GPU", "ffff:0000 Another GPU driver 1\ndied 2\nbuild " + ver + "\n", "1 records in", true,
         id + "died 1\nbuild " + ver + "\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // An empty text means no marker file at all, which is not the same as an empty file.
        if (!k.before.empty())
            write_text(marker, k.before);
        std::string seen;
        // Runs in the build just before the driver call, the moment at which a crash would leave
        // the marker as it is read here.
        g_gate.hook = [&] { seen = read_text(marker); };
        std::string log = prewarm();
        g_gate.hook = nullptr;
        EXPECT_TRUE(has(log, k.log)) << log;
        EXPECT_EQ(order().size(), k.built ? 1u : 0u);
        if (k.built)
            EXPECT_EQ(seen, k.during);
        if (k.kept)
            EXPECT_EQ(read_text(marker), k.before);
        else
            EXPECT_FALSE(plat_file_exists(marker.c_str()));
        // The skipped case leaves its marker in place, so it is removed before the next case.
        plat_file_delete(marker.c_str());
        // Drops the pipeline just built, or the next case would find it and have nothing to build.
        // The record stays in the keys file.
        restart();
    }
}

// A start killed while it builds leaves the marker; the next start tries
// once more, and after a second death the prewarm is skipped.
TEST_F(KeysOnDevice, KilledPrewarmsAreCounted)
{
    first_run(1);
    for (int death = 1; death <= 2; death++) {
        std::string err;
        int code = run_child(
            [] {
                // Ends the child in the middle of a build, without destructors or cleanup, as a
                // crash would. The hook is set in the child's copy of g_gate, so the parent's
                // prewarm below runs without it.
                g_gate.hook = [] { _exit(9); };
                vk_pipeline_prewarm();
                return 0;
            },
            &err);
        // The code 9 also shows that the child did reach a build; a prewarm that built nothing
        // would have returned 0.
        EXPECT_EQ(code, 9);
        // The first child finds no marker and leaves a count of 1. The second finds that count,
        // says it is trying again and leaves 2.
        if (death == 2)
            EXPECT_TRUE(has(err, "trying again")) << err;
        EXPECT_TRUE(plat_file_exists(marker.c_str()));
    }
    // This third start, in the parent, finds two deaths with its own version and builds nothing.
    // The log names the marker file that holds it back.
    std::string log = prewarm();
    EXPECT_TRUE(has(log, "vk_pipeline: prewarm skipped: the last 2 starts died")) << log;
    EXPECT_TRUE(has(log, marker)) << log;
}

}  // namespace

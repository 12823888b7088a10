// The GPU object guard's rules on a fake part counter and made-up handles:
// its decisions, object lifetimes against the parts, the per-thread table of
// what each command buffer holds, and the development tree's check run from a
// scratch tree. Breaches end the run, so each is judged in a forked child.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "platform/platform.h"
#include "run.h"

namespace {

struct FakeParts {
    uint64_t next = 1, done = 0, fence_done = 0, issued = 0, recording = 0;
} fp;

const VkGuardParts fake = {
    [] { return fp.next; }, [] { return fp.done; }, [] { return fp.fence_done; }, [] { return fp.issued; },
    [] { return fp.recording; },
};

VkCommandBuffer cb_of(uintptr_t v) { return (VkCommandBuffer)v; }
VkPipeline pipe_of(uint64_t v) { return (VkPipeline)v; }
VkDescriptorSet set_of(uint64_t v) { return (VkDescriptorSet)v; }

constexpr uint32_t GFX = VK_PIPELINE_BIND_POINT_GRAPHICS;
constexpr uint32_t CS = VK_PIPELINE_BIND_POINT_COMPUTE;

class Guard : public ::testing::Test {
protected:
    void SetUp() override
    {
        fp = FakeParts{};
        vk_guard_seam_parts(&fake);
        vk_guard_seam_reset();
        vk_guard = 1;
    }
    void TearDown() override
    {
        vk_guard_seam_parts(nullptr);
        vk_guard_seam_reset();
    }
    // fn's exit code in a forked child and what it logged.
    static int child(const std::function<void()>& fn, std::string* err)
    {
        return run_child(
            [&] {
                fn();
                return 0;
            },
            err);
    }
};

TEST_F(Guard, DecidesFromItsSettingOnce)
{
    struct Case {
        const char* value;   // null: unset
        int on;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 1}, {"false", 1}, {"off", 1}, {"1", 1}};
    for (const Case& c : cases) {
        if (c.value)
            setenv("QELT_GPU_GUARD", c.value, 1);
        else
            unsetenv("QELT_GPU_GUARD");
        vk_device_knobs_read();
        vk_guard_seam_reset();
        std::string log = capture_stderr([&] { EXPECT_EQ(vk_guard_on(), c.on) << (c.value ? c.value : "unset"); });
        EXPECT_EQ(vk_guard, c.on);
        EXPECT_EQ(count_in(log, "object lifetimes, bind cache and pushed addresses checked"), c.on);
        setenv("QELT_GPU_GUARD", c.on ? "0" : "1", 1);
        vk_device_knobs_read();
        EXPECT_EQ(vk_guard_on(), c.on) << "decided once";
    }

    struct Mode {
        const char* value;
        int mode;
    } modes[] = {{nullptr, 0}, {"bind", 1}, {"free", 2}, {"Bind", 0}, {"free ", 0}};
    for (const Mode& m : modes) {
        if (m.value)
            setenv("QELT_GPU_GUARD_TEST", m.value, 1);
        else
            unsetenv("QELT_GPU_GUARD_TEST");
        vk_device_knobs_read();
        vk_guard_seam_reset();
        std::string log = capture_stderr([&] { EXPECT_EQ(vk_guard_test(), m.mode) << (m.value ? m.value : "unset"); });
        EXPECT_EQ(count_in(log, "a hazard committed on purpose"), m.mode ? 1 : 0);
        unsetenv("QELT_GPU_GUARD_TEST");
        vk_device_knobs_read();
        EXPECT_EQ(vk_guard_test(), m.mode) << "decided once";
    }
}

TEST_F(Guard, NoteRaisesUseToThePartBeingRecorded)
{
    uint64_t use = 0;
    fp.next = 7;
    vk_guard_note(&use);
    EXPECT_EQ(use, 0u) << "not recording: no part";
    EXPECT_EQ(vk_guard_use(), 0u);
    fp.recording = 3;
    EXPECT_EQ(vk_guard_use(), 7u);
    vk_guard_note(&use);
    EXPECT_EQ(use, 7u);
    fp.next = 5;
    vk_guard_note(&use);
    EXPECT_EQ(use, 7u) << "never lowered";
}

TEST_F(Guard, DestroyAndTieAgainstTheParts)
{
    fp.next = 13;
    fp.done = 9;
    fp.fence_done = 40;
    fp.issued = 44;
    std::string err;
    // Destroyed: use at the part done passes, one above stops.
    EXPECT_EQ(child([] { vk_guard_dead("image", 0xab, 0x1000, 9); }, &err), 0) << err;
    EXPECT_EQ(child([] { vk_guard_dead("image", 0xab, 0x1000, 10); }, &err), 70);
    EXPECT_NE(err.find("vk: QELT_GPU_GUARD: image 0xab (guest 0x1000) destroyed while submission part 10 that names "
                       "it is not done (GPU at part 9, timeline 40 done, 44 issued)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[host] QELT_GPU_GUARD: stack of thread "), std::string::npos) << err;

    // Queued: after the part that names it passes, before it stops.
    EXPECT_EQ(child([] { vk_guard_tie("pool", 0xcd, 0x2000, 12, 12); }, &err), 0) << err;
    EXPECT_EQ(child([] { vk_guard_tie("physical pool chunk", 0xcd, 0x2000, 12, 11); }, &err), 70);
    EXPECT_NE(err.find("vk: QELT_GPU_GUARD: physical pool chunk 0xcd (guest 0x2000) queued for destruction after "
                       "part 11, but part 12 names it (12 parts submitted, GPU at part 9; timeline 40 done, 44 "
                       "issued)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("stack of thread "), std::string::npos) << err;
}

TEST_F(Guard, SkippedBindsAreCheckedAgainstWhatTheBufferHolds)
{
    VkCommandBuffer cb = cb_of(0x100);
    std::string err;
    // Right after begin nothing is held: a cache that outlived its buffer.
    vk_guard_cb_begin(cb);
    EXPECT_EQ(child([&] { vk_guard_pipe_hit(cb, 0, pipe_of(0x50)); }, &err), 70);
    EXPECT_NE(err.find("the replay skips binding graphics pipeline 0x50, but command buffer 0x100 holds 0: bound "
                       "behind the bind cache (B.pipe)"),
              std::string::npos)
        << err;

    // The two bind points are tracked apart.
    vk_guard_bound_pipe(cb, GFX, pipe_of(0x50));
    vk_guard_bound_pipe(cb, CS, pipe_of(0x60));
    EXPECT_EQ(child([&] {
                  vk_guard_pipe_hit(cb, 0, pipe_of(0x50));
                  vk_guard_pipe_hit(cb, 1, pipe_of(0x60));
              },
                    &err),
              0)
        << err;
    EXPECT_EQ(child([&] { vk_guard_pipe_hit(cb, 1, pipe_of(0x50)); }, &err), 70);
    EXPECT_NE(err.find("compute pipeline 0x50, but command buffer 0x100 holds 0x60"), std::string::npos) << err;

    // A new begin of the same buffer forgets what it held.
    vk_guard_cb_begin(cb);
    EXPECT_EQ(child([&] { vk_guard_pipe_hit(cb, 1, pipe_of(0x60)); }, &err), 70);

    // Sets: first 2, n 4 records sets 2 and 3 only; numbers above 3 are not checked.
    VkDescriptorSet s[4] = {set_of(0x72), set_of(0x73), set_of(0x74), set_of(0x75)};
    vk_guard_bound_sets(cb, GFX, 2, 4, s);
    EXPECT_EQ(child([&] {
                  vk_guard_set_hit(cb, GFX, 2, s[0]);
                  vk_guard_set_hit(cb, GFX, 3, s[1]);
                  vk_guard_set_hit(cb, GFX, 4, s[3]);
              },
                    &err),
              0)
        << err;
    EXPECT_EQ(child([&] { vk_guard_set_hit(cb, GFX, 1, s[2]); }, &err), 70);
    EXPECT_NE(err.find("the replay skips binding set 1 (set 0x74), but command buffer 0x100 holds 0: something bound "
                       "behind the bind cache (B.ds_bound)"),
              std::string::npos)
        << err;
    EXPECT_EQ(child([&] { vk_guard_set_hit(cb, CS, 2, s[0]); }, &err), 70) << "compute sets apart";

    // Push descriptors at set 0 pass as push, and stop once a real set is there.
    vk_guard_pushed(cb, GFX, 0);
    vk_guard_pushed(cb, GFX, 9);   // ignored
    EXPECT_EQ(child([&] { vk_guard_set_hit(cb, GFX, 0, VK_NULL_HANDLE); }, &err), 0) << err;
    vk_guard_bound_sets(cb, GFX, 0, 1, s);
    EXPECT_EQ(child([&] { vk_guard_set_hit(cb, GFX, 0, VK_NULL_HANDLE); }, &err), 70);
    EXPECT_NE(err.find("set 0 (push 0), but command buffer 0x100 holds 0x72"), std::string::npos) << err;
}

TEST_F(Guard, TheThirtyThirdBufferPushesOutTheLeastRecentlyTouched)
{
    for (uintptr_t i = 1; i <= 32; i++) {
        vk_guard_cb_begin(cb_of(i));
        vk_guard_bound_pipe(cb_of(i), GFX, pipe_of(0x1000 + i));
    }
    vk_guard_pipe_hit(cb_of(1), 0, pipe_of(0x1001));   // 1 touched: 2 is now the oldest
    vk_guard_cb_begin(cb_of(33));
    vk_guard_bound_pipe(cb_of(33), GFX, pipe_of(0x1033));

    std::string err;
    // Every buffer but 2 is still known: a wrong pipeline on any of them stops.
    for (uintptr_t i : {1, 3, 32, 33}) {
        EXPECT_EQ(child([&] { vk_guard_pipe_hit(cb_of(i), 0, pipe_of(0x9999)); }, &err), 70) << i;
    }
    // 2 is unknown now: counted, logged at 1, 2, 4, never checked.
    std::string log = capture_stderr([] {
        for (int k = 0; k < 5; k++)
            vk_guard_pipe_hit(cb_of(2), 0, pipe_of(0x9999));
        vk_guard_set_hit(cb_of(2), GFX, 0, set_of(0x1));
    });
    EXPECT_EQ(count_in(log, "skipped binds in a command buffer this thread has no entry for (not checked)"), 3)
        << log;
    EXPECT_NE(log.find(" 1 skipped"), std::string::npos);
    EXPECT_NE(log.find(" 2 skipped"), std::string::npos);
    EXPECT_NE(log.find(" 4 skipped"), std::string::npos);
    EXPECT_EQ(log.find(" 6 skipped"), std::string::npos);
}

// A buffer whose entry was pushed out gets a new one at its next bind: that
// entry knows only what is bound through it since, so a skipped bind of
// another bind point or set is counted, not judged against "nothing bound".
TEST_F(Guard, AnEntryTakenBackKnowsOnlyWhatWasBoundSince)
{
    for (uintptr_t i = 1; i <= 33; i++) {
        vk_guard_cb_begin(cb_of(i));
        vk_guard_bound_pipe(cb_of(i), CS, pipe_of(0x2000 + i));
    }
    // 1 was pushed out by 33; a graphics bind takes an entry for it again.
    vk_guard_bound_pipe(cb_of(1), GFX, pipe_of(0x3001));
    std::string err;
    EXPECT_EQ(child(
                  [] {
                      vk_guard_pipe_hit(cb_of(1), 1, pipe_of(0x2001));   // compute: bound before, unknown here
                      vk_guard_set_hit(cb_of(1), GFX, 0, set_of(0x77));  // sets: unknown
                      vk_guard_pipe_hit(cb_of(1), 0, pipe_of(0x3001));   // graphics: known and right
                  },
                  &err),
              0)
        << err;
    EXPECT_NE(err.find("skipped binds in a command buffer this thread has no entry for (not checked)"),
              std::string::npos)
        << err;
    // What was bound through the new entry is still checked.
    EXPECT_EQ(child([] { vk_guard_pipe_hit(cb_of(1), 0, pipe_of(0x9999)); }, &err), 70);
    vk_guard_bound_sets(cb_of(1), GFX, 0, 1, std::array<VkDescriptorSet, 1>{set_of(0x78)}.data());
    EXPECT_EQ(child([] { vk_guard_set_hit(cb_of(1), GFX, 0, set_of(0x79)); }, &err), 70);
}

TEST_F(Guard, PushedAddressOfZeroStops)
{
    std::string err;
    EXPECT_EQ(child([] { vk_guard_address("mesh as compute: vertices", 0x10000); }, &err), 0) << err;
    EXPECT_EQ(child([] { vk_guard_address("mesh as compute: vertices", 0); }, &err), 70);
    EXPECT_NE(err.find("vk: QELT_GPU_GUARD: mesh as compute: vertices pushed as a buffer device address of 0"),
              std::string::npos)
        << err;
}

// The "bind" hazard: the 200th skipped bind of a thread that replaced a
// pipeline rebinds the old one behind the cache through the recorder, which
// the guard hears, so the hit check right after it stops the run.
TEST_F(Guard, TheBindHazardStopsAtTheTwoHundredthHit)
{
    setenv("QELT_VK_RECORDER", "0", 1);
    vk_device_knobs_read();
    VkCommandBuffer cb = cb_of(0x2000);
    rec_begin(cb);
    rec_resume(1);   // packets nothing replays: no Vulkan call on the made-up buffer
    vk_guard_cb_begin(cb);
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_of(0xa));
    rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_of(0xb));
    for (int i = 1; i < 200; i++) {
        vk_guard_test_bind(cb, 0);
        vk_guard_pipe_hit(cb, 0, pipe_of(0xb));
    }
    std::string err;
    EXPECT_EQ(child(
                  [&] {
                      vk_guard_test_bind(cb, 0);
                      vk_guard_pipe_hit(cb, 0, pipe_of(0xb));
                  },
                  &err),
              70);
    EXPECT_NE(err.find("skips binding graphics pipeline 0xb, but command buffer 0x2000 holds 0xa"), std::string::npos)
        << err;
    rec_end();
}

// A buffer begun after the last replacement may hold the replaced pipeline
// again: binding it once more would hide nothing, so the hazard waits for a
// hit where the two differ.
TEST_F(Guard, TheBindHazardWaitsForAHitItCanBreak)
{
    setenv("QELT_VK_RECORDER", "0", 1);
    vk_device_knobs_read();
    VkCommandBuffer one = cb_of(0x3000), two = cb_of(0x4000);
    rec_begin(two);
    rec_resume(1);
    vk_guard_bound_pipe(one, GFX, pipe_of(0xa));
    vk_guard_bound_pipe(one, GFX, pipe_of(0xb));   // a replaced by b
    vk_guard_cb_begin(two);
    rc_vkCmdBindPipeline(two, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_of(0xa));
    for (int i = 1; i <= 250; i++) {
        vk_guard_test_bind(two, 0);
        vk_guard_pipe_hit(two, 0, pipe_of(0xa));   // never breaks: a again is no change
    }
    rc_vkCmdBindPipeline(two, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_of(0xc));   // a replaced by c
    std::string err;
    EXPECT_EQ(child(
                  [&] {
                      vk_guard_test_bind(two, 0);
                      vk_guard_pipe_hit(two, 0, pipe_of(0xc));
                  },
                  &err),
              70);
    EXPECT_NE(err.find("skips binding graphics pipeline 0xc, but command buffer 0x4000 holds 0xa"), std::string::npos)
        << err;
    rec_end();
}

// ---- The development tree's check, from a scratch tree ---------------------------------
// The child: this binary, run from <scratch>/bin, calls the check as device
// creation would.
TEST(GuardGpuOkChild, Run)
{
    const char* limit = getenv("GUARD_GPU_OK_CHILD");
    if (!limit)
        GTEST_SKIP() << "runs only as the child of GuardGpuOk";
    vk_device_knobs_read();
    vk_guard_seam_gpu_ok_limit((uint32_t)atoi(limit));
    vk_guard_gpu_ok();
    printf("gpu_ok returned\n");
}

class GuardGpuOk : public ::testing::Test {
protected:
    TempDir tree;
    std::string exe, script, marker;
    void SetUp() override
    {
        mkdir(tree.file("bin").c_str(), 0755);
        mkdir(tree.file("tools").c_str(), 0755);
        mkdir(tree.file("tools/run").c_str(), 0755);
        char self[4096];
        ASSERT_TRUE(plat_exe_path(self, sizeof self));
        exe = tree.file("bin/guard_tests");
        if (link(self, exe.c_str()) != 0) {
            RunResult cp = run_program({"/bin/cp", self, exe});
            ASSERT_EQ(cp.code, 0) << cp.err;
        }
        script = tree.file("tools/run/gpu_ok.sh");
        marker = tree.file("ran");
    }
    void write_script(const std::string& body, mode_t mode = 0755)
    {
        ASSERT_TRUE(write_text(script, "#!/bin/sh\necho ran > '" + marker + "'\n" + body));
        chmod(script.c_str(), mode);
    }
    RunResult run(const std::vector<std::string>& env, const char* limit_ms = "0")
    {
        std::vector<std::string> e = env;
        e.push_back(std::string("GUARD_GPU_OK_CHILD=") + limit_ms);
        return run_program({exe, "--gtest_filter=GuardGpuOkChild.Run"}, e);
    }
    bool ran() const { return access(marker.c_str(), F_OK) == 0; }
};

TEST_F(GuardGpuOk, RunsTheScriptOnlyWhenTheEnvironmentAsks)
{
    write_script("exit 0\n");
    RunResult r = run({"QELT_GPU_OK"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(ran()) << "no QELT_GPU_OK: no script";
    r = run({"QELT_GPU_OK=yes"});
    EXPECT_FALSE(ran()) << "only the value 1";

    r = run({"QELT_GPU_OK=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ran());
    EXPECT_NE(r.out.find("gpu_ok returned"), std::string::npos) << r.out;
    std::string want = "vk: running " + tree.file("bin") + "/../tools/run/gpu_ok.sh before the device (QELT_GPU_OK)";
    EXPECT_NE((r.out + r.err).find(want), std::string::npos) << r.err;

    // Not executable: nothing runs.
    unlink(marker.c_str());
    write_script("exit 0\n", 0644);
    r = run({"QELT_GPU_OK=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(ran());
}

TEST_F(GuardGpuOk, AFailingOrLateScriptRefusesTheGpu)
{
    const char* refusal = "vk: tools/run/gpu_ok.sh refuses the GPU (QELT_GPU_TAINTED_OK=1 overrides)";
    write_script("exit 3\n");
    RunResult r = run({"QELT_GPU_OK=1"});
    EXPECT_EQ(r.code, 70);
    EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("gpu_ok returned"), std::string::npos);

    write_script("kill -9 $$\n");
    r = run({"QELT_GPU_OK=1"});
    EXPECT_EQ(r.code, 70) << "ended by a signal";

    // The child inherits the environment, where the override may stand.
    write_script("[ \"$QELT_GPU_TAINTED_OK\" = 1 ] && exit 0\nexit 1\n");
    r = run({"QELT_GPU_OK=1", "QELT_GPU_TAINTED_OK=1"});
    EXPECT_EQ(r.code, 0) << r.err;

    // A sleeper is stopped at the limit (60 s in a run; 500 ms here) as a
    // refusal, with the processes it started.
    write_script("sleep 120 &\necho $! > '" + tree.file("sleeper") + "'\nwait\n");
    uint64_t t0 = plat_now_ns();
    r = run({"QELT_GPU_OK=1"}, "500");
    double s = (double)(plat_now_ns() - t0) / 1e9;
    EXPECT_EQ(r.code, 70);
    EXPECT_NE((r.out + r.err).find("still ran after 500 ms: stopped"), std::string::npos) << r.err;
    EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.err;
    EXPECT_LT(s, 60.0);
    std::string pid = read_text(tree.file("sleeper"));
    ASSERT_FALSE(pid.empty());
    uint64_t until = plat_now_ns() + 5000000000ull;
    while (plat_process_alive((uint32_t)atoi(pid.c_str())) && plat_now_ns() < until)
        plat_sleep_ms(10);
    EXPECT_FALSE(plat_process_alive((uint32_t)atoi(pid.c_str()))) << "the script's own child was stopped too";
}

}  // namespace

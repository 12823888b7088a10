// The preparation run against fake preparation scripts in a temporary release
// layout: the line protocol, how a run ends, cancelling, and the reader's own
// failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "ui/launcher/launcher_internal.h"

namespace {

// Prints out.bin beside itself, records how it was started, then behaves as
// the plan file says: "<mode> <exit code>".
const char kFake[] = R"(import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
def note(name, text):
    with open(os.path.join(here, name + ".new"), "w") as f:
        f.write(text)
    os.replace(os.path.join(here, name + ".new"), os.path.join(here, name))
note("argv", "\n".join([str(sys.flags.isolated)] + sys.argv))
mode, code = open(os.path.join(here, "plan")).read().split()
sys.stdout.buffer.write(open(os.path.join(here, "out.bin"), "rb").read())
sys.stdout.flush()
if mode == "grandchild":
    p = subprocess.Popen(["sleep", "60"])
    note("grandchild", str(p.pid))
note("pid", str(os.getpid()))
if mode == "sleep":
    time.sleep(60)
sys.exit(int(code))
)";

struct Fake : lt::Layout {
    Fake() : lt::Layout("prepare.py", kFake) {}
    void plan(const std::string& out, const char* mode, int code)
    {
        lt::put(tool("out.bin"), out);
        lt::put(tool("plan"), std::string(mode) + " " + std::to_string(code));
        unlink(tool("pid").c_str());
        unlink(tool("grandchild").c_str());
    }
    int pid(const char* name = "pid")
    {
        lt::wait_for([&] { return lt::exists(tool(name)); }, 10000);
        return atoi(lt::get(tool(name)).c_str());
    }
    SetupState run()
    {
        setup_start(exe_dir.c_str(), (t / "game").c_str(), (t / "copy.nup").c_str());
        EXPECT_TRUE(lt::wait_for([] { return !setup_state().running; }, 15000));
        return setup_state();
    }
};

const int P = 0, D = 1, S = 2;   // pending, done, skipped

struct Case {
    const char* name;
    std::string out;
    int code;
    int step;
    std::vector<int> done;
    long long progress, total;
    const char* err_code;
    std::string error;
    int finished;
};

TEST(SetupRun, LineProtocol)
{
    Fake f;
    std::string long_error(2047 - 8, 'a');
    const Case cases[] = {
        {"step twice", "step compile\nprogress 3 9\nstep compile\n", 0, 4, {P, P, P, P, P, P, P, P}, 0, 0, "", "", 1},
        {"skip under a step", "step compile\nskip shaders\n", 0, 4, {P, P, P, P, D, S, P, P}, 0, 0, "", "", 1},
        {"steps and Step", "step check\nsteps exefs\nStep exefs\nstep  exefs\n", 0, 0, {P, P, P, P, P, P, P, P}, 0, 0,
         "", "", 1},
        {"one progress number", "step check\nprogress 7 10\nprogress 5\nprogress x 3\n", 0, 0,
         {P, P, P, P, P, P, P, P}, 5, 10, "", "", 1},
        // The first 2047 bytes are the line; what follows it is dropped, not a new line.
        {"a 5000-byte line", "step check\nerror x " + long_error + "step exefs" + std::string(2900, 'b') + "\nstep romfs\n",
         0, 2, {D, P, P, P, P, P, P, P}, 0, 0, "x", std::string(511, 'a'), 1},
        {"carriage returns", "st\rep exefs\r\nprogress 1\r 2\r\n", 0, 1, {P, P, P, P, P, P, P, P}, 1, 2, "", "", 1},
        {"error nogame", "step check\nerror nogame\n", 1, 0, {P, P, P, P, P, P, P, P}, 0, 0, "nogame", "", -1},
        {"code cut to 15", "error abcdefghijklmnopqrstuvwxyz the rest\n", 1, -1, {P, P, P, P, P, P, P, P}, 0, 0,
         "abcdefghijklmno", "the rest", -1},
        {"done marks the rest", "step check\nskip romfs\ndone\n", 0, 0, {D, D, S, D, D, D, D, D}, 0, 0, "", "", 1},
        {"a last partial line", "step check\nstep exefs", 0, 0, {P, P, P, P, P, P, P, P}, 0, 0, "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.plan(c.out, "plain", c.code);
        uint32_t gen = setup_state().generation;
        SetupState st = f.run();
        EXPECT_EQ(st.generation, gen + 1);
        EXPECT_EQ(st.step, c.step);
        EXPECT_EQ(std::vector<int>(st.done, st.done + SETUP_STEPS), c.done);
        EXPECT_EQ(st.progress, c.progress);
        EXPECT_EQ(st.total, c.total);
        EXPECT_STREQ(st.code, c.err_code);
        EXPECT_EQ(st.error, c.error);
        EXPECT_EQ(st.finished, c.finished);
    }
    // The script's command line, in isolated mode.
    std::string argv = lt::get(f.tool("argv"));
    EXPECT_EQ(argv, "1\n" + f.tool("prepare.py") + "\n--game\n" + (f.t / "game") + "\n--runtime\n" + f.exe_dir +
                        "\n--source\n" + (f.t / "copy.nup"));
}

TEST(SetupRun, HowARunFails)
{
    struct Row {
        const char* name;
        std::string out;
        int code;
        const char* err_code;
        const char* error;
        int finished;
    } rows[] = {
        {"exit 3 after error", "error version 0123abcd only that\n", 3, "version", "0123abcd only that", -1},
        {"exit 3 without error", "step check\n", 3, "stopped", "", -1},
        {"error then exit 0", "error failed it went wrong\n", 0, "failed", "it went wrong", 1},
    };
    Fake f;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        f.plan(r.out, "plain", r.code);
        SetupState st = f.run();
        EXPECT_STREQ(st.code, r.err_code);
        EXPECT_STREQ(st.error, r.error);
        EXPECT_EQ(st.finished, r.finished);
    }

    // The tools missing in both layouts.
    lt::TempDir bare;
    setup_start(bare.path.c_str(), (bare / "game").c_str(), "");
    SetupState st = setup_state();
    EXPECT_EQ(st.running, 0);
    EXPECT_EQ(st.finished, -1);
    EXPECT_STREQ(st.code, "no_setup");
    EXPECT_EQ(setup_available(bare.path.c_str()), 0);
    EXPECT_EQ(setup_available(f.exe_dir.c_str()), 1);

    // An interpreter that cannot be started.
    lt::Layout broken("prepare.py", kFake);
    unlink((broken.exe_dir + "/setup/python/bin/python3").c_str());
    lt::put(broken.exe_dir + "/setup/python/bin/python3", "not a program", 0644);
    setup_start(broken.exe_dir.c_str(), (broken.t / "game").c_str(), "");
    st = setup_state();
    EXPECT_EQ(st.running, 0);
    EXPECT_EQ(st.finished, -1);
    EXPECT_STREQ(st.code, "");
    EXPECT_STRNE(st.error, "");
}

TEST(SetupRun, CancelKillsTheChild)
{
    Fake f;
    f.plan("step check\n", "sleep", 0);
    setup_start(f.exe_dir.c_str(), (f.t / "game").c_str(), "");
    int pid = f.pid();
    EXPECT_EQ(setup_state().running, 1);
    setup_start(f.exe_dir.c_str(), (f.t / "game").c_str(), "");   // ignored while running
    setup_cancel();
    ASSERT_TRUE(lt::wait_for([] { return !setup_state().running; }, 2000));
    SetupState st = setup_state();
    EXPECT_EQ(st.finished, -1);
    EXPECT_STREQ(st.code, "cancelled");
    EXPECT_FALSE(lt::alive(pid));
}

// A grandchild that keeps the pipe open does not keep the run going once the
// script itself has exited.
TEST(SetupRun, EndsWhenTheChildExitsThoughTheOutputStaysOpen)
{
    Fake f;
    f.plan("step check\ndone\n", "grandchild", 0);
    setup_start(f.exe_dir.c_str(), (f.t / "game").c_str(), "");
    int grandchild = f.pid("grandchild");
    bool ended = lt::wait_for([] { return !setup_state().running; }, 3000);
    kill(grandchild, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_EQ(setup_state().finished, 1);
    EXPECT_EQ(setup_state().done[7], 1);
}

// Without its reader the run would stay Running for ever: the child is killed
// and the run fails with the reason.
TEST(SetupRun, AReaderThatCannotStartEndsTheRun)
{
    Fake f;
    f.plan("", "sleep", 0);
    launcher_test_fail_threads(1);
    setup_start(f.exe_dir.c_str(), (f.t / "game").c_str(), "");
    launcher_test_fail_threads(0);
    SetupState st = setup_state();
    EXPECT_EQ(st.running, 0);
    EXPECT_EQ(st.finished, -1);
    EXPECT_EQ(std::string(st.error).rfind("cannot start the setup reader: ", 0), 0u) << st.error;
    // The child was killed and reaped before setup_start returned, maybe
    // before it wrote its pid file; a child left running writes it at once.
    lt::wait_for([&] { return lt::exists(f.tool("pid")); }, 2000);
    if (lt::exists(f.tool("pid"))) {
        EXPECT_FALSE(lt::alive(atoi(lt::get(f.tool("pid")).c_str())));
    }
    // A new run starts normally afterwards.
    f.plan("step exefs\n", "plain", 0);
    EXPECT_EQ(f.run().step, 1);
}

// The real preparation script, cancelled while its tool (a fake Qelt that
// sleeps in --unpack) runs: the window is back on Choose within 2 s and no
// process of the run is left.
TEST(SetupRun, CancelDuringTheToolLeavesNoProcess)
{
    lt::Layout l("prepare.py", lt::get(std::string(QELT_TOOLS_DIR) + "/prepare/prepare.py"));
    std::string pidf = l.t / "tool.pid";
    lt::put(l.exe_dir + "/Qelt",
            "#!/bin/sh\ncase \"$1\" in --verify) exit 0;; esac\necho $$ > '" + pidf + ".new'; mv '" + pidf +
                ".new' '" + pidf + "'\nexec sleep 60\n",
            0755);
    lt::put(l.t / "copy.nup", "x");
    setup_start(l.exe_dir.c_str(), (l.t / "game").c_str(), (l.t / "copy.nup").c_str());
    ASSERT_TRUE(lt::wait_for([&] { return lt::exists(pidf); }, 20000));
    int tool = atoi(lt::get(pidf).c_str());
    EXPECT_TRUE(lt::wait_for([] { return setup_state().step == 1; }, 2000));   // exefs: unpacking
    setup_cancel();
    EXPECT_TRUE(lt::wait_for([] { return !setup_state().running; }, 2000));
    EXPECT_STREQ(setup_state().code, "cancelled");
    EXPECT_TRUE(lt::wait_for([&] { return !lt::alive(tool); }, 2000));
    if (lt::alive(tool))
        kill(tool, SIGKILL);
}

TEST(SetupRun, ProtocolLinesAlone)
{
    SetupState st{};
    st.step = -1;
    setup_on_line(&st, "step");
    setup_on_line(&st, "skip");
    setup_on_line(&st, "error");
    setup_on_line(&st, "progress");
    EXPECT_EQ(st.step, -1);
    EXPECT_STREQ(st.code, "");
    setup_on_line(&st, "step nonsense");
    setup_on_line(&st, "progress -4 -9");
    EXPECT_EQ(st.step, -1);
    EXPECT_EQ(st.progress, -4);
    EXPECT_EQ(st.total, -9);
}

}  // namespace

// The present path's small diagnostics: RenderDoc captures through a stand-in
// library, the ordered exit in child runs, and the simulation trace file.
#include "core/base/cfg.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t a = 0;
    for (;;) {
        size_t b = s.find(sep, a);
        out.push_back(s.substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos)
            return out;
        a = b + 1;
    }
}

// Gives each test its own folder and removes it afterwards. mkdtemp writes the final name into
// tmpl itself, so tmpl must be a writable array and is copied only after the call.
class TmpDir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qelt_pdiag_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir;
};

class Rdoc : public TmpDir {
protected:
    void SetUp() override {
        TmpDir::SetUp();
        rdoc_test_reset();
        plat_setenv("QELT_RDOC_DLL", QELT_RDOC_STANDIN);
        plat_setenv("QELT_RDOC_DIR", (dir + "/caps").c_str());
        // Loading a library that is already loaded yields the same instance, so these two
        // functions see the very event text that the capture code's calls add to. The handle stays
        // open, which keeps the pointers valid.
        if (void* h = dlopen(QELT_RDOC_STANDIN, RTLD_NOW)) {
            events = (const char* (*)(void))dlsym(h, "rdoc_standin_events");
            clear = (void (*)(void))dlsym(h, "rdoc_standin_clear");
        }
        ASSERT_TRUE(events && clear);
        // The event text outlives a test, as the library stays loaded in the process.
        clear();
    }
    void TearDown() override {
        rdoc_test_reset();
        for (const char* k : {"QELT_RDOC", "QELT_RDOC_DLL", "QELT_RDOC_DIR"})
            plat_setenv(k, nullptr);
        cfg_set("QELT_RDOC_DLL", "");
        TmpDir::TearDown();
    }
    // Starts the capture code and reports presents 1 to the given number, stopping early once it
    // is no longer active. Returns what was logged meanwhile.
    std::string run(int presents) {
        testing::internal::CaptureStderr();
        rdoc_init();
        for (int f = 1; f <= presents && rdoc_active(); f++)
            rdoc_after_present(f);
        return testing::internal::GetCapturedStderr();
    }
    const char* (*events)(void) = nullptr;
    void (*clear)(void) = nullptr;
};

TEST_F(Rdoc, CapturesTheListedPresents) {
    plat_setenv("QELT_RDOC", "3,5");
    std::string log = run(8);
    std::string caps = dir + "/caps";
    EXPECT_NE(log.find("rdoc: loading " QELT_RDOC_STANDIN), std::string::npos) << log;
    EXPECT_NE(log.find("rdoc: AllowUnsupportedVendorExtensions -> 1"), std::string::npos) << log;
    EXPECT_NE(log.find("rdoc: ready, 2 frame(s), captures " + caps), std::string::npos) << log;
    EXPECT_NE(log.find("rdoc: capture of frame 3 started\n"), std::string::npos) << log;
    EXPECT_NE(log.find("rdoc: frame 3 captured: " + caps + "/Qelt_capture0.rdc"), std::string::npos) << log;
    EXPECT_NE(log.find("rdoc: frame 5 captured: " + caps + "/Qelt_capture1.rdc"), std::string::npos) << log;
    // Each capture spans exactly one present: started after present 2, ended after 3.
    EXPECT_EQ(std::string(events()), "api10401,opt12=1,opt8=1,opt9=1,tmpl=" + caps + "/Qelt,start,end,start,end");
    EXPECT_TRUE(plat_dir_exists(caps.c_str()));
}

// In "5,,6" the empty entry ends the list: one frame is counted, and ten presents give a single
// start and end. A list without numbers, or an empty one, captures nothing.
TEST_F(Rdoc, ListParsingAndRefusals) {
    struct Case {
        const char* list;
        const char* want;
        const char* events;
    } cases[] = {
        {"5,,6", "rdoc: ready, 1 frame(s)", "start,end"},
        {"abc", "rdoc: QELT_RDOC=abc has no frame numbers", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        rdoc_test_reset();
        clear();
        plat_setenv("QELT_RDOC", c.list);
        std::string log = run(10);
        EXPECT_NE(log.find(c.want), std::string::npos) << c.list << ": " << log;
        std::string ev = events();
        // Compares only from the first "start" on, so the set-up calls noted before it don't
        // matter.
        EXPECT_EQ(ev.find("start") == std::string::npos ? std::string() : ev.substr(ev.find("start")), c.events)
            << c.list;
        // Searching for an empty text succeeds in any log, so silence has to be checked
        // separately.
        if (!c.list[0])
            EXPECT_EQ(log, "");
    }
}

TEST_F(Rdoc, TheLibraryIsTakenFromTheEnvironmentOnly) {
    plat_setenv("QELT_RDOC", "2");
    plat_setenv("QELT_RDOC_DLL", nullptr);
    cfg_set("QELT_RDOC_DLL", QELT_RDOC_STANDIN);  // as qelt.ini would give it
    std::string log = run(4);
    EXPECT_NE(log.find("rdoc: QELT_RDOC_DLL=" QELT_RDOC_STANDIN
                       " from the settings file is ignored: set it in the environment"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("rdoc: loading librenderdoc.so"), std::string::npos) << log;
    EXPECT_EQ(std::string(events()), "") << "the stand-in was not asked for its table";
}

TEST_F(TmpDir, ExitAtTheNextPresentNoCaptureHoldsUp) {
    // In this style the child runs the test again from its beginning instead of going on from a
    // fork, so the lines above the death check run in the child too.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    run_end_test_reset();
    run_end_present(4);  // not asked: nothing
    // Static, so that the lambda below needs no capture and can convert to the plain function
    // pointer of the hook.
    static int busy_left;
    auto child = [&] {
        run_end_busy = [] { return busy_left-- > 0 ? 1 : 0; };
        run_end_end = [](int code) { plat_exit(code); };  // no present path here to act on the request
        // Two busy answers hold the exit back at presents 10 and 11; the third answer is 0, so
        // present 12 exits.
        busy_left = 2;
        run_end_ask();
        run_end_present(10);  // a capture is pending
        run_end_present(11);
        fprintf(stderr, "still running after 11\n");
        run_end_present(12);
        fprintf(stderr, "still running after 12\n");
    };
    // The pattern needs the line printed after present 11 to come before the exit at frame 12,
    // which proves the order as well as the exit code 0.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "still running after 11(.|\n)*ctl exit, frame 12: exit");
    run_end_test_reset();
}

// Resets the trace around each test, since the setting and the open file would otherwise carry
// over to the next one.
class Simtrace : public TmpDir {
protected:
    void SetUp() override {
        TmpDir::SetUp();
        simtrace_test_reset();
    }
    void TearDown() override {
        simtrace_test_reset();
        plat_setenv("QELT_SIMTRACE", nullptr);
        TmpDir::TearDown();
    }
};

TEST_F(Simtrace, RowsFromManyThreadsAndTheFinishedFile) {
    std::string path = dir + "/sim.tsv";
    plat_setenv("QELT_SIMTRACE", path.c_str());
    testing::internal::CaptureStderr();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 100; i++)
                simtrace("sub", (uint64_t)t, (uint64_t)i, 7);
        });
    for (auto& t : ts)
        t.join();
    // Written after the joins, so this present is certain to be the last row.
    const uint64_t wait[6] = {};
    simtrace_present(42, 16000000, wait, 900);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("simtrace: pipeline events to " + path + " (QELT_SIMTRACE)"), std::string::npos) << log;
    EXPECT_EQ(read_text(path), "") << "renamed into place only when complete";
    simtrace_close();
    simtrace("late", 1, 2, 3);  // after the close: dropped
    std::vector<std::string> lines = split(read_text(path), '\n');
    // One header, 4 x 100 thread rows plus the present row, and the empty piece after the last
    // newline.
    ASSERT_EQ(lines.size(), 1u + 401u + 1u);
    EXPECT_EQ(lines[0], "ns\tevent\ttid\ta\tb\tc");
    // The threads' rows may interleave in any order, so they are counted, not compared by
    // position.
    int subs = 0;
    for (size_t i = 1; i + 1 < lines.size(); i++) {
        std::vector<std::string> c = split(lines[i], '\t');
        ASSERT_EQ(c.size(), 6u) << lines[i];
        EXPECT_GT(strtoull(c[0].c_str(), nullptr, 10), 0u) << lines[i];
        subs += c[1] == "sub";
    }
    EXPECT_EQ(subs, 400);
    // The time differs from run to run, so the comparison starts at the first tab, behind it.
    EXPECT_EQ(lines[401].substr(lines[401].find('\t')), "\tpr\t" + std::to_string(plat_thread_id()) + "\t42\t16000000\t900");
}

TEST_F(Simtrace, AnUnopenablePathTurnsItOff) {
    std::string path = dir + "/no/such/folder/sim.tsv";
    plat_setenv("QELT_SIMTRACE", path.c_str());
    testing::internal::CaptureStderr();
    simtrace("sub", 1, 2, 3);
    simtrace("sub", 1, 2, 3);
    EXPECT_EQ(simtrace_on(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("simtrace: cannot open " + path + ": off"), std::string::npos) << log;
    // Two calls but one message: the line and the empty piece after its newline make 2.
    EXPECT_EQ(split(log, '\n').size(), 2u) << log;
}

}  // namespace

// The call censuses through the function-entry hook: the list's parsing, calls
// and frames per function, the periodic rewrite, which calls the import census
// counts and how it names them, and the fatal set-up errors.
#include "core/base/cfg.h"
#include "core/diag/diag.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace {

// Drives the function and import censuses without a loaded program: a made-up address layout goes
// in through census_seam, frame numbers come from frame_now, and the tests call fnprof_hit
// directly as the entry hook would. Each test sets its environment variable, runs the init
// function, reports calls, and reads back the file that the census wrote. The fixture resets the
// census state around each test, since that state is global.
constexpr uint64_t MAIN = 0x8000000, MAIN_SIZE = 0x100000, SDK = 0x9000000;

// The census reads this through census_frames, so a test moves to another frame by a plain
// assignment.
std::atomic<uint64_t> frame_now;
// Set by the seam's last callback, which takes the place of switching on the real entry hook.
int profiling;

// The loader's description of an address in the made-up layout: main, an
// SDK module with symbols, and one address it cannot place.
char* describe(uint64_t a, char* buf, size_t n) {
    // The three forms exercise the import census's parsing: a bare offset for main, an offset with
    // a symbol for the SDK, and a text without a module, which must end up as a "?" row.
    if (a >= MAIN && a < MAIN + MAIN_SIZE)
        snprintf(buf, n, "main+%#llx", (unsigned long long)(a - MAIN));
    else if (a == SDK + 0x7777)
        snprintf(buf, n, "<host fn 3>");
    else
        snprintf(buf, n, "sdk+%#llx (nn::fs::Func%llx(int)+0)", (unsigned long long)(a - SDK),
                 (unsigned long long)(a - SDK));
    return buf;
}

class Census : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qelt_census_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        census_test_reset();
        census_seam = CensusSeam{"main", MAIN, MAIN_SIZE, describe, [](int on) { profiling = on; }};
        census_frames = &frame_now;
        // The init functions run at frame 1, so the rewrite test counts its 600 frames from here.
        frame_now = 1;
        profiling = 0;
    }
    void TearDown() override {
        census_test_reset();
        census_seam = CensusSeam{};
        census_frames = nullptr;
        plat_setenv("QELT_FN_CENSUS", nullptr);
        plat_setenv("QELT_IMPORT_CENSUS", nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Must run before fncensus_init, which finds the list through the environment. The results go
    // beside it, to the returned path with ".out" added.
    std::string list(const char* text) {
        std::string p = dir + "/fns.txt";
        EXPECT_TRUE(plat_file_write(p.c_str(), text, strlen(text)));
        plat_setenv("QELT_FN_CENSUS", p.c_str());
        return p;
    }
    std::string dir;
};

TEST_F(Census, FunctionCallsAndFramesPerListedFunction) {
    // Of these lines, three functions remain: the comment, the repeated main+100, the sdk entry
    // and the malformed main+zz add none. Offsets are hexadecimal without a prefix.
    std::string p = list("# the hot ones\nmain+100\nmain+100\nmain+200\nmain+300\nsdk+10\nmain+zz\n");
    testing::internal::CaptureStderr();
    fncensus_init();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("fncensus: counting calls and frames of 3 functions of main (QELT_FN_CENSUS=" + p +
                       ", out " + p + ".out)"),
              std::string::npos)
        << log;
    EXPECT_EQ(profiling, 1);
    frame_now = 5;
    for (int i = 0; i < 3; i++)
        fnprof_hit(MAIN + 0x100, MAIN + 0x5000, 0);
    fnprof_hit(MAIN + 0x104, MAIN + 0x5000, 0);  // not listed
    frame_now = 6;
    fnprof_hit(MAIN + 0x100, MAIN + 0x5000, 0);
    fnprof_hit(MAIN + 0x200, SDK + 0x10, 0);
    fncensus_write();
    std::string out = read_text(p + ".out");
    EXPECT_EQ(out.find("# function\tcalls\tframes_hit\tfirst_frame\tlast_frame\trun_frames"), 0u) << out;
    // Three calls in frame 5 and one in frame 6 give 4 calls, 2 frames hit, first 5 and last 6;
    // the closing 6 is the run's current frame.
    EXPECT_NE(out.find("\nmain+0x100\t4\t2\t5\t6\t6\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nmain+0x200\t1\t1\t6\t6\t6\n"), std::string::npos) << out;
    // A listed function that was not called still gets a row, with zeros.
    EXPECT_NE(out.find("\nmain+0x300\t0\t0\t0\t0\t6\n"), std::string::npos) << out;
    // One header and three rows, so neither the unlisted main+0x104 nor the sdk entry got in.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

TEST_F(Census, FunctionCensusIsRewrittenEvery600Frames) {
    std::string p = list("main+40\n");
    testing::internal::CaptureStderr();
    fncensus_init();
    testing::internal::GetCapturedStderr();
    frame_now = 600;  // 599 past the start: not yet
    fnprof_hit(MAIN + 0x40, 0, 0);
    EXPECT_EQ(read_text(p + ".out"), "");
    // 600 frames after the start at 1, the hit itself triggers the rewrite and is already counted
    // in it. The next one is due at 1201.
    frame_now = 601;
    fnprof_hit(MAIN + 0x40, 0, 0);
    EXPECT_NE(read_text(p + ".out").find("main+0x40\t2\t2\t600\t601\t601"), std::string::npos);
    frame_now = 1000;
    fnprof_hit(MAIN + 0x40, 0, 0);
    // The file still shows 2 calls although a third was made, which proves that the hit at frame
    // 1000 wrote nothing.
    EXPECT_NE(read_text(p + ".out").find("main+0x40\t2\t"), std::string::npos) << "not again before 1201";
    frame_now = 1201;
    fnprof_hit(MAIN + 0x40, 0, 0);
    EXPECT_NE(read_text(p + ".out").find("main+0x40\t4\t4\t600\t1201\t1201"), std::string::npos);
}

TEST_F(Census, ImportCensusCountsMainsSdkCalleesOnly) {
    std::string out = dir + "/imports.tsv";
    plat_setenv("QELT_IMPORT_CENSUS", out.c_str());
    testing::internal::CaptureStderr();
    impcensus_init();
    frame_now = 3;
    // A call counts when its return address lies in main, from MAIN up to but not including MAIN +
    // MAIN_SIZE, and its target lies outside. SDK + 0x10 gets two calls here and one more at frame
    // 9, hence 3 calls with first frame 3.
    fnprof_hit(SDK + 0x10, MAIN + 0x8, 0);
    fnprof_hit(SDK + 0x10, MAIN + 0x18, 0);
    fnprof_hit(SDK + 0x20, SDK + 0x30, 0);      // SDK into SDK
    fnprof_hit(MAIN + 0x50, MAIN + 0x60, 0);    // main into main
    fnprof_hit(SDK + 0x40, MAIN + MAIN_SIZE, 0);  // return address just past main
    frame_now = 9;
    // Return address MAIN itself is the lowest that counts; the callee is the one describe cannot
    // place.
    fnprof_hit(SDK + 0x7777, MAIN, 0);
    fnprof_hit(SDK + 0x10, MAIN + MAIN_SIZE - 4, 0);
    impcensus_write();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("impcensus: counting calls from main into the SDK modules (QELT_IMPORT_CENSUS=" + out + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("impcensus: 2 SDK functions called from main written to " + out), std::string::npos) << log;
    EXPECT_EQ(profiling, 1);
    std::string t = read_text(out);
    EXPECT_EQ(t.find("# module\toffset\tcalls\tfirst_frame\tsymbol"), 0u) << t;
    EXPECT_NE(t.find("\nsdk\t0x10\t3\t3\tnn::fs::Func10(int)+0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n?\t0\t1\t9\t\n"), std::string::npos) << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 3) << t;
}

TEST_F(Census, ImportCensusAgreesUnderConcurrentInserts) {
    std::string out = dir + "/imports.tsv";
    plat_setenv("QELT_IMPORT_CENSUS", out.c_str());
    testing::internal::CaptureStderr();
    impcensus_init();
    std::vector<std::thread> ts;
    // The threads walk the same 64 callees in the same order, so their first calls collide on
    // inserting new entries. A lost count or a doubled entry would break the totals: 8 threads
    // times 200 rounds is 1600 calls per callee.
    for (int t = 0; t < 8; t++)
        ts.emplace_back([] {
            for (int r = 0; r < 200; r++)
                for (uint64_t f = 0; f < 64; f++)
                    fnprof_hit(SDK + f * 0x100, MAIN + 4, 0);
        });
    for (auto& t : ts)
        t.join();
    impcensus_write();
    testing::internal::GetCapturedStderr();
    std::string t = read_text(out);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 65) << "one line per callee";
    for (uint64_t f = 0; f < 64; f++) {
        char want[64];
        snprintf(want, sizeof want, "\nsdk\t%#llx\t1600\t", (unsigned long long)(f * 0x100));
        EXPECT_NE(t.find(want), std::string::npos) << want;
    }
}

TEST_F(Census, SetUpErrorsAreFatal) {
    // In this style the child process runs the test anew from its start, with a temporary folder
    // of its own; the pattern for the missing file therefore leaves the folder open.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        const char* what;
        std::string list;
        const char* main_name;
        const char* message;
    } cases[] = {
        {"no list file", dir + "/missing.txt", "main", "fncensus: cannot read .*missing.txt \\(QELT_FN_CENSUS\\)"},
        {"module 0 not main", "", "rtld", "fncensus: module 0 is rtld, not main"},
    };
    for (const Case& c : cases) {
        std::string p = c.list.empty() ? list("main+1\n") : c.list;
        plat_setenv("QELT_FN_CENSUS", p.c_str());
        census_seam.main_name = c.main_name;
        EXPECT_EXIT(fncensus_init(), testing::ExitedWithCode(70), c.message) << c.what;
    }
    census_seam.main_name = "main";
    std::string many;
    // The bound is inclusive, so this lists 16385 functions, one more than the limit.
    for (int i = 0; i <= 16384; i++)
        many += "main+" + std::to_string(i * 4) + "\n";  // hexadecimal: distinct all the same
    list(many.c_str());
    EXPECT_EXIT(fncensus_init(), testing::ExitedWithCode(70), "fncensus: more than 16384 functions listed");
    plat_setenv("QELT_FN_CENSUS", nullptr);
    plat_setenv("QELT_IMPORT_CENSUS", (dir + "/i.tsv").c_str());
    // The module name is checked by the import census as well, here with the function census
    // switched off.
    census_seam.main_name = "sdk";
    EXPECT_EXIT(impcensus_init(), testing::ExitedWithCode(70), "impcensus: module 0 is sdk, not main");
    census_seam.main_name = "main";
    // 8193 distinct callees, one past the limit. The calls sit inside the death statement because
    // the exit comes from fnprof_hit and not from the init.
    EXPECT_EXIT(
        {
            impcensus_init();
            for (uint64_t f = 0; f <= 8192; f++)
                fnprof_hit(SDK + f * 4, MAIN, 0);
        },
        testing::ExitedWithCode(70), "impcensus: more than 8192 SDK functions called from main");
}

}  // namespace

// The end of the process: the exit work's order, the paths that run it and
// the one that does not, and two threads ending the process at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "run.h"

namespace {

namespace exit_work {

void say(const char* s) { (void)!write(2, s, strlen(s)); }
void diag_a() { say("diag-a "); }
void diag_b() { say("diag-b "); }
void saves() { say("saves "); }
void records() { say("records "); }
void again() { plat_exit(9); }  // an entry that ends the process itself

void add_out_of_order() {
    plat_exit_add(PLAT_EXIT_DIAG, diag_a);
    plat_exit_add(PLAT_EXIT_RECORDINGS, records);
    plat_exit_add(PLAT_EXIT_SAVES, saves);
    plat_exit_add(PLAT_EXIT_DIAG, diag_b);
}

}  // namespace exit_work

TEST(ExitWork, RunsInStepOrderOnTheOrderlyEndsOnly) {
    using namespace exit_work;
    struct Case {
        const char* what;
        void (*end)();
        int code;
        const char* log;
    } cases[] = {
        {"plat_exit", [] { plat_exit(5); }, 5, "saves diag-a diag-b records "},
        {"exit()", [] { exit(6); }, 6, "saves diag-a diag-b records "},
        {"plat_exit_now", [] { plat_exit_now(70); }, 70, ""},
        {"an entry that exits", [] { plat_exit_add(PLAT_EXIT_DIAG, again); plat_exit(5); }, 9,
         "saves diag-a diag-b "},
    };
    for (const Case& c : cases) {
        std::string err;
        int code = run_child([&] {
            add_out_of_order();
            c.end();
            return 99;
        }, &err);
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(err, c.log) << c.what;
    }
}

TEST(ExitWork, ASecondCallerWaitsForTheFirstToEnd) {
    std::string err;
    int code = run_child([]() -> int {
        static std::atomic<int> started;
        plat_exit_add(PLAT_EXIT_DIAG, [] {
            started = 1;
            plat_sleep_ms(100);  // the other thread calls plat_exit meanwhile
            exit_work::say("done ");
        });
        std::thread other([] {
            while (!started)
                plat_sleep_ms(1);
            plat_exit(4);  // must not cut the first caller's work short
        });
        plat_exit(3);
    }, &err);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(err, "done ");
}

}  // namespace

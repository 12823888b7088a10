// Power-profile holds against a private bus that stands in for the system bus,
// with a fake power-profiles daemon (tests/fixtures/dbus). Each case runs in a
// child process, because the power state is process-wide and tried only once.
#include "core/base/host.h"
#include "core/base/power_seam.h"

#include <gtest/gtest.h>

#include "dbus_bus.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using test_bus::FIXTURES;
using test_bus::read_all;
using test_bus::start;
using test_bus::wait_file;

// Runs the power-profile hold and release against a private message bus and checks both ends of
// the conversation. SetUp starts the bus, daemon() puts the fake service on it, and in_child()
// makes the calls in a forked process. The parent then reads what the service wrote to dir/calls.
// The service must be ready before the child starts, except in the case that expects no connection
// at all.
class PowerBus : public testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon is not installed";
        test_bus::Bus b;
        bool up = b.open("power");
        // Copied before the assertion, so that TearDown can stop the bus and delete its folder
        // even when the start is reported as failed.
        dir = b.dir, address = b.address, bus = b.pid;
        ASSERT_TRUE(up) << "dbus-daemon did not start";
    }
    void TearDown() override {
        if (service > 0) {
            // A negative pid signals the whole process group, which also reaches processes the
            // started command has spawned. The wait then reaps the child.
            kill(-service, SIGTERM);
            waitpid(service, nullptr, 0);
        }
        if (bus > 0) {
            kill(-bus, SIGTERM);
            waitpid(bus, nullptr, 0);
        }
        if (!dir.empty())
            (void)!system(("rm -rf " + dir).c_str());
    }
    void daemon(const std::string& flags) {
        service = start("/usr/bin/python3 " + FIXTURES + "/fake_power_profiles.py '" + address + "' " + flags,
                        dir + "/calls");
        // Without this wait the child could call before the service answers, and a hold would fail
        // for the wrong reason.
        ASSERT_TRUE(wait_file(dir + "/calls", "ready\n"));
    }
    // Switches the running fake to another mode. With --print-reply dbus-send waits for the
    // answer, so the new mode is in force when this returns.
    void tell(const char* mode) {
        std::string cmd = "dbus-send --bus='" + address +
                          "' --print-reply --dest=org.qelt.Test /org/qelt/Test org.qelt.Test.Set string:" + mode +
                          " > /dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string calls() { return read_all(dir + "/calls"); }

    // Runs body in a child with the private bus as the system bus; the child's
    // failed expectations become its exit status.
    void in_child(const std::string& system_bus, const std::function<void()>& body) {
        // The child gets a copy of the test state, including failures already recorded, so one
        // from before the fork makes it exit with 1 as well.
        pid_t pid = fork();
        if (pid == 0) {
            // libdbus takes the system bus address from this variable, so it must be set before
            // body makes its first connection.
            setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.c_str(), 1);
            power_seam_reset(nullptr);
            body();
            // _exit keeps the child from returning into the test and running TearDown, which would
            // stop the bus and delete the folder the parent still needs.
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal fails here too, because WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    // The -1 and empty defaults let TearDown, which also runs after a skipped SetUp, pass over
    // what was never started.
    std::string dir, address;
    pid_t bus = -1, service = -1;
};

int hold(char* why, size_t n) {
    return plat_power_hold("performance", "Qelt running", "Qelt", why, n);
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

TEST_F(PowerBus, HoldsOnTheCurrentDaemonOnceAndReleasesThere) {
    daemon("");
    in_child(address, [&] {
        char why[256] = "";
        ASSERT_EQ(hold(why, sizeof why), 1);
        EXPECT_STREQ(why, "org.freedesktop.UPower.PowerProfiles, cookie 1");
        EXPECT_EQ(hold(why, sizeof why), 1);
        plat_power_release();
        plat_power_release();  // nothing held any more: no call
    });
    std::string c = calls();
    EXPECT_EQ(count(c, "hold org.freedesktop.UPower.PowerProfiles performance|Qelt running|Qelt cookie 1"), 1u) << c;
    // The bare word counts hold lines from either service name, so 1 shows that the second hold()
    // succeeded without a call. "release " below does the same for the second release.
    EXPECT_EQ(count(c, "hold "), 1u) << c;
    EXPECT_EQ(count(c, "release org.freedesktop.UPower.PowerProfiles 1"), 1u) << c;
    EXPECT_EQ(count(c, "release "), 1u) << c;
}

// The release must go to the service that issued the cookie, not to the name tried first.
TEST_F(PowerBus, FallsBackToTheOlderDaemonAndReleasesThere) {
    daemon("--only-old");
    in_child(address, [&] {
        char why[256] = "";
        ASSERT_EQ(hold(why, sizeof why), 1);
        EXPECT_STREQ(why, "net.hadess.PowerProfiles, cookie 1");
        plat_power_release();
    });
    std::string c = calls();
    EXPECT_EQ(count(c, "hold net.hadess.PowerProfiles performance|Qelt running|Qelt cookie 1"), 1u) << c;
    EXPECT_EQ(count(c, "release net.hadess.PowerProfiles 1"), 1u) << c;
}

// Both names are tried, as the two refused lines show, but why keeps the first refusal instead of
// the last.
TEST_F(PowerBus, BothRefusingGivesTheFirstDaemonsMessage) {
    daemon("--fail-new --fail-old");
    in_child(address, [&] {
        char why[256] = "";
        EXPECT_EQ(hold(why, sizeof why), 0);
        EXPECT_STREQ(why, "org.freedesktop.UPower.PowerProfiles refuses the hold");
    });
    std::string c = calls();
    EXPECT_EQ(count(c, "refused org.freedesktop.UPower.PowerProfiles HoldProfile"), 1u) << c;
    EXPECT_EQ(count(c, "refused net.hadess.PowerProfiles HoldProfile"), 1u) << c;
}

// The refused release leaves cookie 1 held, so the next hold() makes no call. Once the fake
// accepts again, cookie 1 is released and the following hold gets cookie 2: two holds, one refusal
// and one release in the log.
TEST_F(PowerBus, AFailedReleaseKeepsTheHold) {
    daemon("");
    in_child(address, [&] {
        char why[256] = "";
        ASSERT_EQ(hold(why, sizeof why), 1);
        tell("fail-release");
        plat_power_release();
        EXPECT_EQ(hold(why, sizeof why), 1);  // still held: no new call
        tell("ok");
        plat_power_release();
        ASSERT_EQ(hold(why, sizeof why), 1);  // a new hold after the release
        EXPECT_STREQ(why, "org.freedesktop.UPower.PowerProfiles, cookie 2");
    });
    std::string c = calls();
    EXPECT_EQ(count(c, "hold "), 2u) << c;
    EXPECT_EQ(count(c, "refused org.freedesktop.UPower.PowerProfiles ReleaseProfile"), 1u) << c;
    EXPECT_EQ(count(c, "release org.freedesktop.UPower.PowerProfiles 1"), 1u) << c;
}

TEST_F(PowerBus, NoBusOrNoLibraryFailsOnceAndForGood) {
    in_child("unix:path=" + dir + "/no-such-socket", [&] {
        char why[256] = "";
        EXPECT_EQ(hold(why, sizeof why), 0);
        // rfind with position 0 tests only the start of the text, because the rest in the brackets
        // is the detail of the failure.
        EXPECT_EQ(std::string(why).rfind("no system bus (", 0), 0u) << why;
        // The marker shows that a later attempt returns 0 without writing a reason again.
        strcpy(why, "untouched");
        EXPECT_EQ(hold(why, sizeof why), 0);
        EXPECT_STREQ(why, "untouched");
    });
    in_child(address, [&] {
        // Replaces the reset made by in_child and must precede the first hold, since a failure is
        // final. The bus address is valid here, so only the library can be at fault.
        power_seam_reset("libdbus-qelt-missing.so.3");
        char why[256] = "";
        EXPECT_EQ(hold(why, sizeof why), 0);
        EXPECT_STREQ(why, "no libdbus-qelt-missing.so.3");
        strcpy(why, "untouched");
        EXPECT_EQ(hold(why, sizeof why), 0);
        EXPECT_STREQ(why, "untouched");
    });
}

}  // namespace

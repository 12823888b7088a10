// The Switch 2 link against a stand-in BlueZ (tests/fixtures/dbus/fake_bluez.py)
// on a private bus that stands in for the system bus, with scripted
// controllers behind it. The link's thread runs forever, so each case runs
// this program again as a child (Switch2BluezChild) that starts input's
// Switch 2 thread, watches SDL's joysticks and ends by itself.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dbus_bus.h"
#include "input/input_internal.h"
#include "platform/platform.h"

namespace {

using test_bus::FIXTURES;
using test_bus::read_all;
using test_bus::start;
using test_bus::wait_file;

// The positions of each needle in order; npos where one is missing or out of order.
size_t in_order(const std::string& s, std::initializer_list<std::string> needles) {
    // at is where the next search begins. It moves past each match, so two needles can't share
    // characters.
    size_t at = 0;
    for (const std::string& n : needles) {
        size_t f = s.find(n, at);
        if (f == std::string::npos) {
            // ADD_FAILURE is not fatal: the case goes on to its later checks, and that is why the
            // callers can ignore the returned position.
            ADD_FAILURE() << "missing in order: " << n;
            return std::string::npos;
        }
        at = f + n.size();
    }
    return at;
}

// Matches may overlap because the search resumes one character after the last hit: "aa" in "aaa"
// counts 2.
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Each case gets its own bus and directory. The order is fixed: SetUp starts the bus, fake() or
// mock() puts a BlueZ on it, then the child runs against both and its stderr is the log to check.
// The files calls, child.err and bluez.err in dir link the processes to the checks. A pid of -1
// means that nothing is left to kill.
class Switch2Bluez : public testing::Test {
protected:
    void SetUp() override {
        // system() returns non-zero when the import fails. A skip here keeps the case's body from
        // running; TearDown still runs, but finds the pids at -1 and dir empty.
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null"))
            GTEST_SKIP() << "dbus-daemon or python3-dbus is not installed";
        test_bus::Bus b;
        bool up = b.open("switch2");
        // Copied before the assertion, so that TearDown also cleans up after a bus that came up
        // only in part.
        dir = b.dir, address = b.address, bus = b.pid;
        ASSERT_TRUE(up) << "dbus-daemon did not start";
    }
    void TearDown() override {
        // The child goes first and the bus last, so nothing is left running on a bus that has
        // gone.
        for (pid_t* p : {&child, &bluez, &bus})
            if (*p > 0) {
                // The negative pid signals the whole process group, which also reaches what the
                // command itself started; it needs a pid that leads its group. The check for > 0
                // matters: -1 would turn this into kill(1), and 0 would hit the test's own group.
                kill(-*p, SIGKILL);
                waitpid(*p, nullptr, 0);
            }
        if (!dir.empty())
            (void)!system(("rm -rf " + dir).c_str());
    }
    void fake(const std::string& devices) {
        // devices stays unquoted so that each space-separated entry becomes an argument of its
        // own. An entry is name:product:state, with an optional fourth word such as drop.
        bluez = start("/usr/bin/python3 " + FIXTURES + "/fake_bluez.py '" + address + "' " + devices, dir + "/calls",
                      dir + "/bluez.err");
        ASSERT_TRUE(wait_file(dir + "/calls", "ready\n")) << read_all(dir + "/bluez.err");
    }
    // Starts the child, which watches for at most `seconds`; extra: more
    // variables of its environment.
    void start_child(int seconds, int mode = 1, const std::string& extra = "") {
        char self[4096];
        // readlink does not terminate the string. One byte is kept back for the zero, and a
        // failure (-1) gives an empty path.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        EXPECT_GT(n, 0);
        self[n > 0 ? n : 0] = 0;
        limit = seconds;
        // extra lands among the assignments of env, so it must have the form NAME=value. The
        // child's case carries the DISABLED_ prefix, so the filter alone would not run it.
        std::string cmd = "env DBUS_SYSTEM_BUS_ADDRESS='" + address + "' QELT_SWITCH2=" + std::to_string(mode) +
                          " S2_CHILD_SECONDS=" + std::to_string(seconds) + " " + extra + " '" + self +
                          "' --gtest_filter=Switch2BluezChild.* --gtest_also_run_disabled_tests";
        child = start(cmd, dir + "/child.out", dir + "/child.err");
    }
    // Waits for the child's end (bounded); its log and its lines.
    std::string finish_child() {
        // On Linux -1 does not decode as a normal exit, so a child that never ends fails the
        // status check as well.
        int status = -1;
        // Polls every 10 ms for the child's own limit plus 10 s: with limit 8 that is 1800 polls,
        // about 18 s.
        for (int i = 0; i < (limit + 10) * 100; i++) {
            if (waitpid(child, &status, WNOHANG) == child) {
                // Once reaped, the pid may be given to another process, so TearDown must not
                // signal it. After a timeout it stays set and TearDown kills the child.
                child = -1;
                break;
            }
            usleep(10000);
        }
        // gtest's fatal assertions work only in functions that return void, so these are EXPECTs,
        // and the log is returned even after a failure.
        EXPECT_EQ(child, -1) << "the child did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << "\n" << read_all(dir + "/child.err");
        return read_all(dir + "/child.err");
    }
    std::string run_child(int seconds, int mode = 1) {
        start_child(seconds, mode);
        return finish_child();
    }
    std::string calls() { return read_all(dir + "/calls"); }

    // python-dbusmock's BlueZ (its bluez5 template) as org.bluez, with the
    // controllers of tests/fixtures/dbus/switch2_gatt.py loaded into it
    // (devices as that template's parameter); its log is dir/calls.
    void mock(const std::string& devices) {
        if (system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null"))
            GTEST_SKIP() << "python3-dbusmock is not installed";
        // Here the log of calls comes from the -l option, while standard output goes to bluez.out,
        // unlike fake(), whose standard output is the calls file.
        bluez = start("env DBUS_SYSTEM_BUS_ADDRESS='" + address + "' /usr/bin/python3 -m dbusmock --system -t bluez5 -l " +
                          dir + "/calls",
                      dir + "/bluez.out", dir + "/bluez.err");
        // The address, the template's path and the devices travel as sys.argv[1] to [3], so they
        // need no quoting inside the Python code. devices is quoted as one argument here because
        // the template takes a single string.
        std::string add = "/usr/bin/python3 -c \"import dbus, sys; dbus.bus.BusConnection(sys.argv[1]).get_object("
                          "'org.bluez', '/').AddTemplate(sys.argv[2], {'devices': sys.argv[3]}, "
                          "dbus_interface='org.freedesktop.DBus.Mock')\" '" +
                          address + "' " + FIXTURES + "/switch2_gatt.py '" + devices + "' 2>>" + dir + "/bluez.err";
        bool loaded = false;
        // No ready line is awaited: AddTemplate fails until org.bluez is on the bus, so its first
        // success is the sign. There are up to 100 tries with 100 ms between them, and bluez.err
        // may hold the errors of the early ones.
        for (int i = 0; i < 100 && !loaded; i++) {
            loaded = system(add.c_str()) == 0;
            if (!loaded)
                usleep(100000);
        }
        ASSERT_TRUE(loaded) << read_all(dir + "/bluez.err");
    }

    std::string dir, address;
    pid_t bus = -1, bluez = -1, child = -1;
    int limit = 0;
};

TEST_F(Switch2Bluez, ControllerInSyncConnectsAsAGamepadWithSensors) {
    fake("dev_r:2066:sync");
    std::string log = run_child(8);
    const std::string dev = "/org/bluez/hci0/dev_r", svc = dev + "/service0010";
    // The first write is the memory read worked out in the protocol tests: an 8-byte header, then
    // 0x40 bytes from address 0x13000. Each in_order starts again at the top of the log, so the
    // second list is checked within itself and not against this one.
    in_order(calls(), {"call SetDiscoveryFilter /org/bluez/hci0 {DuplicateData=true,Transport=le}",
                       "call StartDiscovery /org/bluez/hci0", "call Connect " + dev,
                       "call Get " + dev + " org.bluez.Device1.ServicesResolved", "call GetManagedObjects /",
                       "call StartNotify " + svc + "/char0012",
                       "call WriteValue " + svc + "/char0011 0291010400080000407e000000300100 {type=command}"});
    // Then pairing (Sync), the reports, the report-rate descriptor and the input notifications.
    in_order(calls(), {"call WriteValue " + svc + "/char0011 1591010100",
                       "call WriteValue " + svc + "/char0013/desc0020 8500 {}", "call StartNotify " + svc + "/char0013"});
    in_order(log, {"input: Switch 2 controllers: looking for them on /org/bluez/hci0 (AA:BB:CC:DD:EE:FF)",
                   "input: Switch 2 controller " + dev + " (product 0x2066) in Sync, connecting",
                   "input: Joy-Con 2 (R) paired with this PC",
                   "report-rate descriptor written",
                   "input: Joy-Con 2 (R) FAKE0123456789 connected over Bluetooth"});
    // The controller advertises product 2066, but SDL is expected to see 2069. The two ones stand
    // for the accelerometer and the gyroscope.
    EXPECT_NE(log.find("child: gamepad 057e:2069 \"Joy-Con 2 (Bluetooth)\" sensors 1 1"), std::string::npos) << log;
    EXPECT_NE(log.find("child: A held"), std::string::npos) << log;
}

TEST_F(Switch2Bluez, ADropInTheHandshakeIsRetriedLaterAndAnotherConsolesIsIgnored) {
    // Also a controller whose object path (163 characters) is longer than a
    // device path may be: it is skipped, never cut to another device's path.
    const std::string long_name = "dev_" + std::string(143, 'x');
    fake("dev_d:2067:sync:drop dev_o:2066:other " + long_name + ":2069:sync");
    // The run must outlast the first attempt, the 10 s wait and a second handshake, hence 20 s.
    std::string log = run_child(20, 2);
    const std::string dev = "/org/bluez/hci0/dev_d";
    in_order(log, {"input: Switch 2 controller " + dev + ": it disconnected during the handshake",
                   "input: Joy-Con 2 (L) FAKE0123456789 connected over Bluetooth"});
    // One Connect for the attempt that dropped and one for the retry.
    EXPECT_EQ(count(calls(), "call Connect " + dev), 2u);
    EXPECT_EQ(count(calls(), "call Disconnect " + dev), 1u);
    EXPECT_EQ(count(calls(), "call Connect /org/bluez/hci0/dev_o"), 0u) << "bound to another console";
    // The needle is only the beginning of the long name, so a path cut short would be caught too.
    EXPECT_EQ(count(log, "input: Switch 2 controller /org/bluez/hci0/dev_x"), 0u) << "a path too long";
    // The trace (QELT_SWITCH2=2) names each device once.
    EXPECT_EQ(count(log, "input: Switch 2 trace: /org/bluez/hci0/dev_o company 0x0553, 18 bytes, a Switch 2 controller\n"),
              1u) << log;
    size_t at = log.find("child: gamepad at ");
    ASSERT_NE(at, std::string::npos) << log;
    double secs = atof(log.c_str() + at + strlen("child: gamepad at "));
    // The child takes its start time before switch2_start(), so the time up to the failure only
    // adds to the 10 s.
    EXPECT_GE(secs, 10.0) << "the retry waits 10 s after the failure";
}

// The same link against python-dbusmock's BlueZ: connecting a controller in
// Sync, its handshake and pairing, a disconnect during the handshake retried
// later, and a controller bound to another console left alone.
TEST_F(Switch2Bluez, AgainstDbusmocksBluezAControllerInSyncConnectsAndPairs) {
    // The first field becomes the last byte of the device's address: 66 gives
    // dev_11_22_33_44_55_66, and d0 in the next case gives ..._D0.
    mock("66:2066:sync");
    std::string log = run_child(8);
    const std::string dev = "/org/bluez/hci0/dev_11_22_33_44_55_66", svc = dev + "/service0010";
    in_order(calls(), {"SetDiscoveryFilter ", "StartDiscovery", "call Connect " + dev,
                       "call StartNotify " + svc + "/char0012",
                       "call WriteValue " + svc + "/char0011 0291010400080000407e000000300100",
                       "call WriteValue " + svc + "/char0011 1591010100",
                       "call WriteValue " + svc + "/char0013/desc0020 8500", "call StartNotify " + svc + "/char0013"});
    in_order(log, {"input: Switch 2 controllers: looking for them on /org/bluez/hci0 (00:01:02:03:04:05)",
                   "input: Switch 2 controller " + dev + " (product 0x2066) in Sync, connecting",
                   "input: Joy-Con 2 (R) paired with this PC", "report-rate descriptor written",
                   "input: Joy-Con 2 (R) MOCK0123456789 connected over Bluetooth"});
    EXPECT_NE(log.find("child: gamepad 057e:2069 \"Joy-Con 2 (Bluetooth)\" sensors 1 1"), std::string::npos) << log;
    EXPECT_NE(log.find("child: A held"), std::string::npos) << log;
}

TEST_F(Switch2Bluez, AgainstDbusmocksBluezADropInTheHandshakeIsRetriedAndAnotherConsolesIsIgnored) {
    mock("d0:2067:sync:drop 0e:2066:other");
    std::string log = run_child(20);
    const std::string dev = "/org/bluez/hci0/dev_11_22_33_44_55_D0", other = "/org/bluez/hci0/dev_11_22_33_44_55_0E";
    in_order(log, {"input: Switch 2 controller " + dev + ": it disconnected during the handshake",
                   "input: Joy-Con 2 (L) MOCK0123456789 connected over Bluetooth"});
    EXPECT_EQ(count(calls(), "call Connect " + dev), 2u);
    EXPECT_EQ(count(calls(), "call Disconnect " + dev), 1u);
    EXPECT_EQ(count(calls(), "call Connect " + other), 0u) << "bound to another console";
    EXPECT_EQ(count(log, "input: Switch 2 controller " + other), 0u) << log;
    // The retry has to end in a gamepad that delivers input, not just in a connection message.
    EXPECT_NE(log.find("child: A held"), std::string::npos) << log;
}

TEST_F(Switch2Bluez, NoAdapterSwitchesItOff) {
    // Without the stand-in BlueZ nothing owns org.bluez on the bus.
    std::string log = run_child(1);
    // The child exits with 0 even though no gamepad appears, so the log line is what decides this
    // case.
    EXPECT_NE(log.find("input: Switch 2 controllers off: no Bluetooth adapter (BlueZ)"), std::string::npos) << log;
}

TEST_F(Switch2Bluez, ALostBusTakesTheGamepadsAndNotTheProgram) {
    fake("dev_p:2069:host");
    start_child(15, 1, "S2_CHILD_UNTIL_GONE=1");
    // The bus may only go once input has arrived; otherwise the case would test a failed
    // connection instead of a lost one.
    ASSERT_TRUE(wait_file(dir + "/child.err", "child: A held")) << read_all(dir + "/child.err");
    kill(-bluez, SIGKILL);
    waitpid(bluez, nullptr, 0);
    // Reaped here, so TearDown must skip it; the same goes for the bus below.
    bluez = -1;
    kill(-bus, SIGKILL);
    waitpid(bus, nullptr, 0);
    bus = -1;
    // finish_child also demands exit status 0, which shows that losing the bus did not end the
    // program.
    std::string log = finish_child();
    in_order(log, {"input: Switch 2 controller /org/bluez/hci0/dev_p (product 0x2069) woke toward this PC, connecting",
                   "input: Pro Controller 2 FAKE0123456789 connected over Bluetooth",
                   "input: Pro Controller 2 disconnected",
                   "input: Switch 2 controllers off: the system bus went away", "child: gamepad gone"});
    EXPECT_EQ(count(calls(), "call WriteValue /org/bluez/hci0/dev_p/service0010/char0011 1591"), 0u)
        << "a controller bound to this computer is not paired again";
}

// The child: only when run by the cases above.
TEST(Switch2BluezChild, DISABLED_WatchesTheGamepadsOfTheSwitch2Thread) {
    const char* secs = getenv("S2_CHILD_SECONDS");
    // Keeps the case harmless when someone runs all disabled tests by hand.
    if (!secs)
        GTEST_SKIP() << "runs only as the child of the Switch2Bluez cases";
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    // One deadline covers both loops below, so waiting for the gamepad to go does not extend the
    // child's time.
    uint64_t t0 = SDL_GetTicksNS(), until = t0 + (uint64_t)atoi(secs) * 1000000000ull;
    switch2_start();
    bool shown = false, held = false;
    while (SDL_GetTicksNS() < until && !held) {
        SDL_UpdateJoysticks();
        int n = 0;
        SDL_JoystickID* ids = SDL_GetJoysticks(&n);
        for (int i = 0; i < n && !held; i++) {
            // Null for a joystick that SDL does not treat as a gamepad; the next pass, 20 ms
            // later, looks at it again.
            SDL_Gamepad* g = SDL_OpenGamepad(ids[i]);
            if (!g)
                continue;
            // Printed for the first gamepad only. The retry case reads its time from this line.
            if (!shown) {
                fprintf(stderr, "child: gamepad at %.1f s\n", (double)(SDL_GetTicksNS() - t0) / 1e9);
                fprintf(stderr, "child: gamepad %04x:%04x \"%s\" sensors %d %d\n", SDL_GetGamepadVendor(g),
                        SDL_GetGamepadProduct(g), SDL_GetGamepadName(g), SDL_GamepadHasSensor(g, SDL_SENSOR_ACCEL),
                        SDL_GamepadHasSensor(g, SDL_SENSOR_GYRO));
                shown = true;
            }
            // Refreshes the button state before it is read. A sits at the east position on these
            // controllers.
            SDL_UpdateGamepads();
            if (SDL_GetGamepadButton(g, SDL_GAMEPAD_BUTTON_EAST)) {
                fprintf(stderr, "child: A held\n");
                held = true;
            }
        }
        SDL_free(ids);
        SDL_Delay(20);
    }
    if (held && getenv("S2_CHILD_UNTIL_GONE")) {
        // n starts at 1 so that the loop is entered. The list is freed at once because only its
        // count matters, and a count of 0 ends the loop, so the message appears once.
        for (int n = 1; n > 0 && SDL_GetTicksNS() < until; SDL_Delay(20)) {
            SDL_UpdateJoysticks();
            SDL_free(SDL_GetJoysticks(&n));
            if (n == 0)
                fprintf(stderr, "child: gamepad gone\n");
        }
    }
    // _exit does not flush stdio and runs no exit handlers or destructors, which could otherwise
    // pull state from under the running thread.
    fflush(stderr);
    _exit(0);   // the Switch 2 thread runs on
}

}  // namespace

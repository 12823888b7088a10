// The control FIFO's command table: what each line reaches and what it logs.
#include "core/base/cfg.h"
#include "core/base/host.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Feeds single lines to ctl_run and compares two traces: what reached the subsystems and what was
// logged to stderr. The fixture installs hooks that append to calls, set and menu are checked
// through cfg_get, and CtlMem adds a guest buffer and an output file for mem. The hooks are
// lambdas without captures, so what they share is global; SetUp renews it, and a test that checks
// several lines one by one clears calls between them. Settings stored by a line are not undone by
// the fixture and stay visible to later tests in the same process.
std::vector<std::string> calls;
// The hooks hold a pointer to this and not its value, so a test can switch the recorder off after
// SetUp.
int flight_switch;

void add(const std::string& s) {
    calls.push_back(s);
}

// Stand-ins for the subsystems: they only record what reached them.
CtlHooks recording_hooks() {
    // Value initialization leaves unassigned hooks null. Both mem hooks stay that way until CtlMem
    // fills them in.
    CtlHooks h{};
    // A fixed frame number, which is where the 42 in the expected log lines comes from.
    h.frames = [] { return (uint64_t)42; };
    h.shot = [](const char* p) { add(std::string("shot ") + p); };
    h.screen = [](const char* p) { add(std::string("screen ") + p); };
    h.dump = [](const char* d, int ubo, int luts, int log_n) {
        char b[512];
        snprintf(b, sizeof b, "dump %s %d %d %d", d, ubo, luts, log_n);
        add(b);
        // The argument picks the answer, so one set of hooks covers both outcomes: "dump busy"
        // takes the refusal path here, as "press bad" and "capture off" do in their hooks.
        return strcmp(d, "busy") != 0 ? 1 : 0;
    };
    h.threads = [] { add("threads"); };
    h.flight_on = &flight_switch;
    h.flight = [] { add("flight"); };
    h.press = [](const char* l) {
        add(std::string("press ") + l);
        return strcmp(l, "bad") != 0 ? 1 : 0;
    };
    h.tex = [](uint64_t a) { add("tex " + std::to_string(a)); };
    h.capture = [](const char* d, int f) {
        add(std::string("capture ") + d + " " + std::to_string(f));
        return strcmp(d, "off") != 0 ? 1 : 0;
    };
    h.drawstacks = [](int n) { add("drawstacks " + std::to_string(n)); };
    h.freeze = [](int on, int f) { add("freeze " + std::to_string(on) + " " + std::to_string(f)); };
    h.vram_log = [] { add("vram_log"); };
    // Leaves no entry in calls, so that "vram" still shows exactly one call, vram_log.
    h.vram_full = [] { return 0; };
    h.menu_test = [] { add("menu_test"); };
    h.relieve = [](uint64_t b, const char* w) { add("relieve " + std::to_string(b) + " " + w); };
    h.exit = [] { add("exit"); };
    h.restart = [] { add("restart"); };
    h.focus = [](int in) { add("focus " + std::to_string(in)); };
    return h;
}

// Runs one line and returns what it logged, without the "[host] " prefixes.
std::string run(const char* line) {
    testing::internal::CaptureStderr();
    ctl_run(line);
    std::string out = testing::internal::GetCapturedStderr();
    std::string clean;
    size_t at = 0;
    // Works line by line because one command may log several. Each piece gets its "\n" back, even
    // a last one that came without it.
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string l = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // rfind with start 0 can only match at the very beginning, which makes it a prefix test.
        if (l.rfind("[host] ", 0) == 0)
            l = l.substr(7);
        clean += l + "\n";
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return clean;
}

// Gives each test a full set of recording hooks, which it may then replace singly. TearDown leaves
// them all null, so nothing recorded here is called afterwards.
class CtlCommands : public testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        flight_switch = 1;
        ctl_hooks = recording_hooks();
    }
    void TearDown() override { ctl_hooks = CtlHooks{}; }
};

struct Case {
    const char* line;
    const char* log;   // every line logged, each ended by "\n"
    const char* call;  // what reached the subsystem, "" for nothing
};

// The tex address takes its base from its prefix: 0x1000 is 4096, 010 is octal 8 and 12 is
// decimal. Left-out counts become 2 frames for capture and 1 for drawstacks and step. pause,
// resume and step share one hook: pause is freeze 1 0, resume freeze 0 0, and step 3 freeze 1 3.
// focus looks at the first character, so "1abc" is 1 and "x" is unknown.
const Case CASES[] = {
    {"shot /tmp/a.png", "ctl: shot /tmp/a.png queued at frame 42\n", "shot /tmp/a.png"},
    {"shot", "ctl: unknown command: shot\n", ""},
    {"screen /tmp/s.png", "ctl: screen /tmp/s.png queued at frame 42\n", "screen /tmp/s.png"},
    {"dump d1", "ctl: dump d1 queued at frame 42\n", "dump d1 0 0 0"},
    {"dump d1 ubo", "ctl: dump d1 queued at frame 42\n", "dump d1 1 0 0"},
    {"dump d1 lut", "ctl: dump d1 queued at frame 42\n", "dump d1 0 1 0"},
    {"dump d1 log 7", "ctl: dump d1 queued at frame 42\n", "dump d1 0 0 7"},
    {"dump busy", "ctl: dump busy refused: one is pending (frame 42)\n", "dump busy 0 0 0"},
    {"threads", "", "threads"},
    {"flight", "ctl: flight queued at frame 42\n", "flight"},
    {"press A 3", "ctl: press A 3 queued at frame 42\n", "press A 3"},
    {"press bad", "ctl: press bad: bad line (frame 42)\n", "press bad"},
    {"tex 0x1000", "", "tex 4096"},
    {"tex 010", "", "tex 8"},
    {"tex 12", "", "tex 12"},
    {"capture /tmp/c", "ctl: capture /tmp/c (2 frames) queued at frame 42\n", "capture /tmp/c 2"},
    {"capture /tmp/c 5", "ctl: capture /tmp/c (5 frames) queued at frame 42\n", "capture /tmp/c 5"},
    {"capture off", "ctl: capture refused: the run needs QELT_CAPTURE=1\n", "capture off 2"},
    {"drawstacks", "", "drawstacks 1"},
    {"drawstacks 4", "", "drawstacks 4"},
    {"pause", "", "freeze 1 0"},
    {"resume", "", "freeze 0 0"},
    {"step", "", "freeze 1 1"},
    {"step 3", "", "freeze 1 3"},
    {"vram", "ctl: vram at frame 42\n", "vram_log"},
    {"menu", "ctl: menu walk from frame 42\n", "menu_test"},
    {"frame", "ctl: frame 42\n", ""},
    {"exit", "ctl: exit at the next present (frame 42)\n", "exit"},
    {"restart", "ctl: restart (Restart game) at frame 42\n", "restart"},
    {"focus 1abc", "ctl: focus 1 at frame 42\n", "focus 1"},
    {"focus 0", "ctl: focus 0 at frame 42\n", "focus 0"},
    {"focus x", "ctl: unknown command: focus x\n", ""},
    {"focus", "ctl: unknown command: focus\n", ""},
    {"Frame", "ctl: unknown command: Frame\n", ""},
    {"frobnicate now", "ctl: unknown command: frobnicate now\n", ""},
    // The word is cut to 15 characters before it is compared; the rest of it
    // becomes the argument.
    {"abcdefghijklmnopframe", "ctl: unknown command: abcdefghijklmnopframe\n", ""},
    {"", "", ""},
    {"    ", "", ""},
};

TEST_F(CtlCommands, EachLineReachesItsSubsystemAndLogsItsLine) {
    for (const Case& c : CASES) {
        calls.clear();
        EXPECT_EQ(run(c.line), c.log) << "line: '" << c.line << "'";
        // Only the first call is compared; the size check below makes sure there was no second
        // one.
        std::string got = calls.empty() ? "" : calls[0];
        EXPECT_EQ(got, c.call) << "line: '" << c.line << "'";
        EXPECT_LE(calls.size(), 1u) << "line: '" << c.line << "'";
    }
}

TEST_F(CtlCommands, FlightRefusedWhileTheRecorderIsOff) {
    // The switch is tested before the hook is called, hence a refusal in the log and nothing in
    // calls.
    flight_switch = 0;
    EXPECT_EQ(run("flight"), "ctl: flight refused: QELT_FLIGHT is off\n");
    EXPECT_TRUE(calls.empty());
}

TEST_F(CtlCommands, VramAtBudgetSaysSo) {
    ctl_hooks.vram_full = [] { return 1; };
    EXPECT_EQ(run("vram"), "ctl: vram at frame 42: full, at or past the driver's budget (the menu's note under the "
                           "resolution)\n");
}

TEST_F(CtlCommands, TrimTakesTheCensusAroundTheRelief) {
    // Without a number the amount is 1024 MiB. The hook receives bytes, so 16 MiB arrives as 16
    // shifted left by 20, which is 16777216.
    EXPECT_EQ(run("trim"), "ctl: trim 1024 MiB at frame 42\n");
    // ASSERT, because the entries are indexed next and a shorter list would be read past its end.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "vram_log");
    EXPECT_EQ(calls[1], "relieve " + std::to_string(1024ull << 20) + " ctl trim");
    EXPECT_EQ(calls[2], "vram_log");
    calls.clear();
    run("trim 16");
    EXPECT_EQ(calls[1], "relieve " + std::to_string(16ull << 20) + " ctl trim");
}

TEST_F(CtlCommands, SetSplitsAtTheFirstSpaceAndOnlyTakesPrefixedKeys) {
    EXPECT_EQ(run("set QELT_CTLTEST_FPS 30"), "ctl: set QELT_CTLTEST_FPS = 30 at frame 42\n");
    ASSERT_NE(cfg_get("QELT_CTLTEST_FPS"), nullptr);
    EXPECT_STREQ(cfg_get("QELT_CTLTEST_FPS"), "30");
    // Only the first space separates key and value, so later spaces belong to the value.
    run("set QELT_CTLTEST_NAME two words");
    EXPECT_STREQ(cfg_get("QELT_CTLTEST_NAME"), "two words");
    EXPECT_EQ(run("set QELT_CTLTEST_FPS"), "ctl: set QELT_CTLTEST_FPS =  at frame 42\n");
    // A set without a value stores an empty string, which cfg_get returns as "" and not as null.
    EXPECT_STREQ(cfg_get("QELT_CTLTEST_FPS"), "");
    EXPECT_EQ(run("set CTLTEST_FPS 30"), "ctl: set CTLTEST_FPS = 30 at frame 42\n");
    // The line without the prefix leaves the prefixed key alone: it still holds the empty text
    // stored before.
    EXPECT_STREQ(cfg_get("QELT_CTLTEST_FPS"), "");
}

TEST_F(CtlCommands, MenuWithAFolderSetsIt) {
    // The menu_test hook has no parameter, so the folder reaches it by way of the setting.
    run("menu /tmp/menu-walk");
    EXPECT_STREQ(cfg_get("QELT_MENU_TEST_DIR"), "/tmp/menu-walk");
    EXPECT_EQ(calls, std::vector<std::string>{"menu_test"});
}

TEST_F(CtlCommands, HeapReportsBeforeAndAfterTheTrim) {
    // The sizes and the time change from run to run, so only the fixed text around them is
    // checked. The first report must open the log; the leading "\n" ties the other two to the
    // start of a line.
    std::string log = run("heap");
    EXPECT_EQ(log.find("ctl: heap now at frame 42: C heap in use "), 0u) << log;
    EXPECT_NE(log.find("\nctl: heap after the trim at frame 42: C heap in use "), std::string::npos) << log;
    EXPECT_NE(log.find("; resident "), std::string::npos) << log;
    EXPECT_NE(log.find("\nctl: heap trim took "), std::string::npos) << log;
}

TEST_F(CtlCommands, CommandsOfMissingSubsystemsOnlySaySo) {
    ctl_hooks = CtlHooks{};
    const char* words[] = {"shot /x", "screen /x", "dump d", "threads", "flight", "press A", "tex 1",
                           "capture /c", "drawstacks", "pause", "resume", "step", "vram", "menu /m",
                           "trim", "exit", "restart", "focus 1"};
    for (const char* line : words) {
        // The width 15 leaves room for the terminator in word.
        char word[16];
        sscanf(line, "%15s", word);
        EXPECT_EQ(run(line), std::string("ctl: ") + word + ": not available in this build\n") << line;
    }
    EXPECT_TRUE(calls.empty());
    const char* before = cfg_get("QELT_MENU_TEST_DIR");
    // Copied at once, since the next run might replace the text the pointer leads to. An earlier
    // test may have set the folder, so the check is for no change and not for null.
    std::string kept = before ? before : "";
    run("menu /elsewhere");
    const char* after = cfg_get("QELT_MENU_TEST_DIR");
    EXPECT_EQ(after ? std::string(after) : std::string(), kept);
    // Frames count as 0 without the graphics layer.
    EXPECT_EQ(run("frame"), "ctl: frame 0\n");
}

// ---- Lines and arguments over the limits --------------------------------------

// An argument takes at most 399 bytes and a line 511: longer ones are refused
// whole, never run cut.
TEST_F(CtlCommands, OverlongArgumentsAndLinesAreRefusedNotCut) {
    // "/tmp/" and ".png" take 9 of the 399 bytes, and the letters fill up the rest.
    const std::string shot399 = "/tmp/" + std::string(399 - 9, 'a') + ".png";
    ASSERT_EQ(shot399.size(), 399u);
    EXPECT_EQ(run(("shot " + shot399).c_str()), "ctl: shot " + shot399 + " queued at frame 42\n");
    EXPECT_EQ(calls, std::vector<std::string>{"shot " + shot399});
    calls.clear();

    // The set argument counts as a whole: 17 bytes of key, a space and 400 of value make 418. The
    // first frame line is exactly 511 bytes long (100 + 6 + 405), so the argument limit refuses it
    // and not the line limit. The last has 512 bytes and falls to the line limit; its log shows
    // the first 40 bytes, "frame" and 35 spaces.
    const struct {
        std::string line, log;
    } refused[] = {
        {"shot /tmp/" + std::string(399 - 9, 'a') + "_.png",
         "ctl: shot: an argument of 400 bytes is refused, not run (at most 399)\n"},
        {"set QELT_CTLTEST_LONG " + std::string(400, 'v'),
         "ctl: set: an argument of 418 bytes is refused, not run (at most 399)\n"},
        {"press " + std::string(500, 'A'), "ctl: press: an argument of 500 bytes is refused, not run (at most 399)\n"},
        {std::string(100, ' ') + "frame " + std::string(405, 'z'),
         "ctl: frame: an argument of 405 bytes is refused, not run (at most 399)\n"},
        {"frame " + std::string(506, ' '), "ctl: a line of more than 511 bytes is refused, not run: frame" +
                                               std::string(35, ' ') + "...\n"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.line.substr(0, 30));
        EXPECT_EQ(run(r.line.c_str()), r.log);
    }
    EXPECT_TRUE(calls.empty());
    // The refusal comes before the setting is stored, so the key does not exist at all.
    EXPECT_EQ(cfg_get("QELT_CTLTEST_LONG"), nullptr);
    // A line of exactly 511 bytes still runs.
    EXPECT_EQ(run(("frame " + std::string(505, ' ')).c_str()), "ctl: frame 42\n");
}

// ---- mem: bounded to the guest layout --------------------------------------------

alignas(4096) unsigned char guest[65536];

class CtlMem : public CtlCommands {
protected:
    void SetUp() override {
        // Must run first: the base class assigns the whole of ctl_hooks and would wipe out the two
        // hooks set below.
        CtlCommands::SetUp();
        ctl_hooks.mem_in_layout = [](uint64_t a, uint64_t n) {
            uint64_t lo = (uintptr_t)guest, hi = lo + sizeof guest;
            // Compares n with the space left instead of adding a and n, which could wrap around
            // past 64 bits. The test a <= hi comes first so that hi - a cannot go below zero.
            return a >= lo && a <= hi && n <= hi - a ? 1 : 0;
        };
        // Only the length is recorded, because the address of guest differs between runs.
        ctl_hooks.mem_io_read = [](uint64_t a, uint64_t n) { add("io_read " + std::to_string(n)); };
        // 7 is odd, so the pattern takes 256 different byte values before it repeats. A read
        // shifted by a few bytes therefore shows up as a mismatch.
        for (size_t i = 0; i < sizeof guest; i++)
            guest[i] = (unsigned char)(i * 7 + 1);
        // The process id keeps runs side by side apart, and the unlink clears a leftover that
        // would look like output.
        snprintf(path, sizeof path, "/tmp/qelt-ctl-mem-%d.bin", getpid());
        unlink(path);
    }
    void TearDown() override {
        unlink(path);
        CtlCommands::TearDown();
    }
    std::string file() {
        FILE* f = fopen(path, "rb");
        // Tells a file that was never created from one that is empty.
        if (!f)
            return "<missing>";
        std::string s;
        // An int, so that the byte 0xFF is not mistaken for EOF.
        int c;
        while ((c = fgetc(f)) != EOF)
            s += (char)c;
        fclose(f);
        return s;
    }
    // mem reads both numbers as hex without a 0x prefix, so a size of 300 is sent as 12c.
    std::string line(uint64_t addr, uint64_t size) {
        char b[512];
        snprintf(b, sizeof b, "mem %llx %llx %s", (unsigned long long)addr, (unsigned long long)size, path);
        return b;
    }
    char path[128];
};

TEST_F(CtlMem, WritesTheRangeInsideTheLayout) {
    uint64_t a = (uintptr_t)guest + 100;
    char want[256];
    snprintf(want, sizeof want, "ctl: mem %#llx: 300 bytes to %s\n", (unsigned long long)a, path);
    EXPECT_EQ(run(line(a, 300).c_str()), want);
    // Built with an explicit length because the pattern contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(file(), std::string((const char*)guest + 100, 300));
    EXPECT_EQ(calls, std::vector<std::string>{"io_read 300"});
}

TEST_F(CtlMem, AWriteThatFailsIsLoggedAsAFailure) {
    // /dev/full takes the open and refuses every write (ENOSPC).
    uint64_t a = (uintptr_t)guest;
    char cmd[256];
    snprintf(cmd, sizeof cmd, "mem %llx 12c /dev/full", (unsigned long long)a);  // 300 bytes
    char want[256];
    // The count tells how much was really written, which is 0 here as the device takes nothing.
    snprintf(want, sizeof want, "ctl: mem %#llx: cannot write /dev/full (%s) after 0 of 300 bytes\n",
             (unsigned long long)a, strerror(ENOSPC));
    EXPECT_EQ(run(cmd), want);
}

TEST_F(CtlMem, RefusesRangesOutsideTheLayoutWithoutTouchingThePath) {
    FILE* f = fopen(path, "wb");
    // If the path were opened for writing before the range is checked, this text would be lost.
    fputs("keep", f);
    fclose(f);
    uint64_t lo = (uintptr_t)guest;
    // The rows start below the buffer, run 8 bytes past its end, and wrap around:
    // 0xFFFFFFFFFFFFFF00 plus 0x200 comes to 0x100. The last one would not fit the 64 KiB buffer
    // either, yet it must give the size as its reason, so that limit is checked first.
    const struct {
        uint64_t addr, size;
        const char* why;
    } bad[] = {
        {lo - 4096, 16, "outside the guest memory layout"},
        {lo + sizeof guest - 8, 16, "outside the guest memory layout"},
        {0xFFFFFFFFFFFFFF00ull, 0x200, "outside the guest memory layout"},
        {lo, CTL_MEM_MAX + 1, "more than the 256 MiB"},
    };
    for (const auto& b : bad) {
        std::string log = run(line(b.addr, b.size).c_str());
        EXPECT_NE(log.find(b.why), std::string::npos) << log;
        EXPECT_NE(log.find("refused"), std::string::npos) << log;
        EXPECT_EQ(file(), "keep");
    }
    // mem_io_read is not told of a range that was refused.
    EXPECT_TRUE(calls.empty());
}

TEST_F(CtlMem, RefusedWhileNoLayoutIsKnown) {
    // Without this hook no address can be checked, so mem refuses every range and creates no file.
    ctl_hooks.mem_in_layout = nullptr;
    std::string log = run(line((uintptr_t)guest, 16).c_str());
    EXPECT_NE(log.find("no guest memory layout in this build, refused"), std::string::npos) << log;
    EXPECT_EQ(file(), "<missing>");
}

TEST_F(CtlMem, APathOverTheLimitWritesNothing) {
    // The path at its longest (399 bytes less the address and size fields) is
    // written under its own name; one byte more and nothing is written at all,
    // neither the full name nor the name cut short.
    char dir[64];
    snprintf(dir, sizeof dir, "/tmp/qelt-ctl-long-%d-XXXXXX", getpid());
    ASSERT_NE(mkdtemp(dir), nullptr);
    char head[64];
    // The address may have a different number of digits from run to run, so its printed length
    // goes into the padding below. The size 10 is hex, 16 bytes.
    int hn = snprintf(head, sizeof head, "%llx 10 ", (unsigned long long)(uintptr_t)guest);
    const std::string suffix = "_intended.bin";
    // A folder of its own keeps each name below the system's 255 bytes.
    std::string sub = std::string(dir) + "/" + std::string(200, 'q');
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::string base = sub + "/";
    // Pads the path until address, size and path make exactly 399 bytes, the longest argument that
    // is accepted.
    std::string fits = base + std::string(399 - hn - base.size() - suffix.size(), 'p') + suffix;
    ASSERT_EQ(hn + fits.size(), 399u);
    std::string log = run((std::string("mem ") + head + fits).c_str());
    EXPECT_NE(log.find("ctl: mem 0x"), std::string::npos) << log;
    EXPECT_NE(log.find(": 16 bytes to " + fits), std::string::npos) << log;
    EXPECT_EQ(access(fits.c_str(), F_OK), 0);
    unlink(fits.c_str());

    std::string over = base + std::string(399 - hn - base.size() - suffix.size() + 1, 'p') + suffix;
    log = run((std::string("mem ") + head + over).c_str());
    EXPECT_EQ(log, "ctl: mem: an argument of 400 bytes is refused, not run (at most 399)\n");
    // The accepted file was removed above, so any name still in the folder, whole or cut short,
    // comes from the refused line.
    std::string cmd = std::string("ls -A ") + sub + " | wc -l";
    FILE* ls = popen(cmd.c_str(), "r");
    ASSERT_NE(ls, nullptr);
    int files = -1;
    ASSERT_EQ(fscanf(ls, "%d", &files), 1);
    pclose(ls);
    EXPECT_EQ(files, 0) << "a file was written in " << sub;
    // rmdir removes only empty folders, so the inner one has to go first.
    rmdir(sub.c_str());
    rmdir(dir);
}

TEST_F(CtlMem, FieldsThatDoNotParseOrAnUnwritablePath) {
    // A size that is not hex and a folder that does not exist lead to the same message. A bare mem
    // has no argument and counts as an unknown command.
    EXPECT_EQ(run("mem 12 zz"), "ctl: mem 12 zz: needs ADDR SIZE PATH (hex) and a writable path\n");
    char cmd[256];
    snprintf(cmd, sizeof cmd, "mem %llx 10 /no-such-dir-qelt/x.bin", (unsigned long long)(uintptr_t)guest);
    EXPECT_EQ(run(cmd), std::string("ctl: ") + (cmd) + ": needs ADDR SIZE PATH (hex) and a writable path\n");
    EXPECT_EQ(run("mem"), "ctl: unknown command: mem\n");
}

}  // namespace

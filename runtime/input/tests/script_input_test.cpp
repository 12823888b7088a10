// Scripted and recorded input: the line grammar, applying events over game
// ticks and world time, run-time lines, scripted touches, and recordings that
// replay as scripts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "input/input.h"
#include "input/input_internal.h"

namespace {

// These tests check scripted input in two stages: script_parse alone against a table of lines,
// then whole scripts and recordings over a clock moved by hand. The fixture writes a script to a
// temporary file, names it in the environment and resets the reader, so the next poll loads it.
// Presents then advance the tick while the tests set the world clock, and script_apply reports
// what is pressed at that moment. Recordings take the opposite way through rec_apply and are
// compared as text or fed back as scripts. The script, recorder, touch panel and frame clock are
// state shared by the whole process, so each fixture test starts and ends with resets.
constexpr uint64_t kMs = 1000000ull;

// A file that cannot be opened reads as an empty string, so a missing recording shows up as a
// failed comparison in the caller.
std::string slurp(const std::string& path)
{
    std::string s;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        fclose(f);
    }
    return s;
}

TEST(ScriptParse, Lines)
{
    struct {
        const char* line;
        // 1 is a parsed event, 0 a line skipped silently, -1 a line that names a time but is
        // refused with a message.
        int r;
        // Frame lines count in ticks, timed ones in microseconds: "@500 ZR 2" gives 500000 and
        // 2000. A hold that is absent or rounds to 0 becomes 4 ticks, which at 60 Hz is 66667
        // microseconds.
        uint64_t at, hold, every;
        // A button has its bit number and stick 0; LSTICK, RSTICK and TOUCH have bit -1 and stick
        // 1, 2 and 3. The player counts from 0, so p8 is 7, and x and y serve as stick deflection
        // or panel position.
        int bit, stick, timed, player, x, y;
        // The event as the log names it, without time and hold; the player prefix stays from p2
        // on, while p1 is dropped.
        const char* text;
        // The label in front of the plus sign, empty for an ordinary line.
        const char* node;
        const char* err;
    } cases[] = {
        {"120 A", 1, 120, 4, 0, 0, 0, 0, 0, 0, 0, "A", "", ""},
        {"120 A 30 10", 1, 120, 30, 10, 0, 0, 0, 0, 0, 0, "A", "", ""},
        {"120 A 30 6", 1, 120, 30, 0, 0, 0, 0, 0, 0, 0, "A", "", ""},   // a period of 6 or less is none
        {"120 A # held", 1, 120, 4, 0, 0, 0, 0, 0, 0, 0, "A", "", ""},
        {"120 A 0.2", 1, 120, 4, 0, 0, 0, 0, 0, 0, 0, "A", "", ""},      // a hold that rounds to 0
        {"10.5 DOWN", 1, 11, 4, 0, 15, 0, 0, 0, 0, 0, "DOWN", "", ""},   // half up
        {"10.49 RIGHT 2.5", 1, 10, 3, 0, 14, 0, 0, 0, 0, 0, "RIGHT", "", ""},
        {"p2 0 LSTICK 0 32767 60", 1, 0, 60, 0, -1, 1, 0, 1, 0, 32767, "p2 LSTICK 0 32767", "", ""},
        {"5 RSTICK -32767 -1", 1, 5, 4, 0, -1, 2, 0, 0, -32767, -1, "RSTICK -32767 -1", "", ""},
        {"@500 ZR 2", 1, 500000, 2000, 0, 9, 0, 1, 0, 0, 0, "ZR", "", ""},
        {"@0.0005 B", 1, 1, 66667, 0, 1, 0, 1, 0, 0, 0, "B", "", ""},
        {"@100 A 30 10", 1, 100000, 30000, 0, 0, 0, 1, 0, 0, 0, "A", "", ""},   // no repeats in ms
        {"@500 A 0", 1, 500000, 66667, 0, 0, 0, 1, 0, 0, 0, "A", "", ""},
        {"p8 0 TOUCH 1279 719 3", 1, 0, 3, 0, -1, 3, 0, 7, 1279, 719, "p8 TOUCH 1279 719", "", ""},
        {"p3\t7\tX", 1, 7, 4, 0, 2, 0, 0, 2, 0, 0, "p3 X", "", ""},
        {"p1 1 MINUS", 1, 1, 4, 0, 11, 0, 0, 0, 0, 0, "MINUS", "", ""},
        {"Jump_2+120 A", 1, 120, 4, 0, 0, 0, 0, 0, 0, 0, "A", "Jump_2", ""},
        {"100 TOUCH 1280 5", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "",
         "input: script line 3: TOUCH needs x y [hold] on the 1280x720 panel"},
        {"100 TOUCH 5", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "",
         "input: script line 3: TOUCH needs x y [hold] on the 1280x720 panel"},
        {"100 TOUCH 5 720", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "",
         "input: script line 3: TOUCH needs x y [hold] on the 1280x720 panel"},
        {"100 LSTICK 5", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "", "input: script line 3: LSTICK needs x y [hold]"},
        {"100 RSTICK 0 40000", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "", "input: script line 3: RSTICK needs x y [hold]"},
        {"100 RSTICK -32768 0", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "", "input: script line 3: RSTICK needs x y [hold]"},
        {"100 LSTICK 1.5 0", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "", "input: script line 3: LSTICK needs x y [hold]"},
        {"100 FOO", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "", "input: script line 3: unknown button FOO"},
        {"100 a", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "", "", "input: script line 3: unknown button a"},
        // No time and name: skipped without a word.
        {"# 100 A", 0}, {"", 0}, {"   \t", 0}, {"A", 0}, {"120", 0}, {"abc A", 0}, {"-5 A", 0},
        {"p9 5 A", 0}, {"1e3 A", 0}, {"0x10 A", 0}, {"jump+120 A", 0}, {"Label+@5 A", 0}, {"@ A", 0},
        {"@-1 A", 0}, {"p2", 0}, {"nan A", 0}, {"99999999999999999999 A", 0},
    };
    for (auto& c : cases) {
        ScriptEv e;
        char err[160] = "x";
        int r = script_parse(c.line, 3, &e, err, sizeof err);
        EXPECT_EQ(r, c.r) << c.line;
        if (r < 0)
            EXPECT_STREQ(err, c.err) << c.line;
        // The event's fields mean something for a parsed line alone, so skipped and refused rows
        // stop here.
        if (r != 1)
            continue;
        EXPECT_EQ(e.at, c.at) << c.line;
        EXPECT_EQ(e.hold, c.hold) << c.line;
        EXPECT_EQ(e.every, c.every) << c.line;
        EXPECT_EQ(e.bit, c.bit) << c.line;
        EXPECT_EQ(e.stick, c.stick) << c.line;
        EXPECT_EQ(e.timed, c.timed) << c.line;
        EXPECT_EQ(e.player, c.player) << c.line;
        EXPECT_EQ(e.x, c.x) << c.line;
        EXPECT_EQ(e.y, c.y) << c.line;
        EXPECT_STREQ(e.text, c.text) << c.line;
        EXPECT_STREQ(e.node, c.node) << c.line;
    }
}

TEST(ScriptParse, OnlyTheFirst255CharactersCount)
{
    ScriptEv e;
    char err[160];
    // 252 spaces and the three characters of "1 A" make exactly 255, so that line still counts in
    // full; after 256 spaces nothing but blanks is left and the line is skipped.
    std::string near(252, ' '), far(256, ' ');
    EXPECT_EQ(script_parse((near + "1 A").c_str(), 1, &e, err, sizeof err), 1);
    EXPECT_EQ(script_parse((far + "1 A").c_str(), 1, &e, err, sizeof err), 0);
    // Cut inside the hold: the hold is what was left of it.
    EXPECT_EQ(script_parse((std::string(248, ' ') + "1 A 123456").c_str(), 1, &e, err, sizeof err), 1);
    // 248 spaces and the four characters "1 A " take 252 places, which leaves three for the hold:
    // 123456 is read as 123.
    EXPECT_EQ(e.hold, 123u);
}

// The frame clock of the runtime, driven by hand: presents advance the tick,
// the first one starts world time.
struct Script : ::testing::Test {
    // Static because the hook is a plain function that receives no fixture object; tests move time
    // by assigning to it.
    static inline uint64_t clock_ns;
    static uint64_t clock() { return clock_ns; }
    std::string dir;

    // The environment is cleared before the resets, so a script or recording named outside the
    // test run cannot leak in. A test that wants one sets the variable afterwards.
    void SetUp() override
    {
        char tmpl[] = "/tmp/qelt_script_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        unsetenv("QELT_INPUT_SCRIPT");
        unsetenv("QELT_INPUT_RECORD");
        // Must match the base in at_ms, so that a first present without any clock change falls on
        // world time 0.
        clock_ns = 10000 * kMs;
        frame_clock_hook = clock;
        frame_step_test_reset();
        script_test_reset();
        rec_test_reset();
        touch_test_reset();
    }
    // The hook is taken away and the states are reset again because later tests in this process
    // share them; the folder goes last, after the script and recorder have been reset.
    void TearDown() override
    {
        unsetenv("QELT_INPUT_SCRIPT");
        unsetenv("QELT_INPUT_RECORD");
        script_test_reset();
        rec_test_reset();
        frame_clock_hook = nullptr;
        frame_step_test_reset();
        if (system(("rm -rf '" + dir + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    // Replaces the current script but leaves ticks and world time alone. The file is read at the
    // next poll, not here, so a test can start capturing the log after this call. A failed ASSERT
    // leaves this helper only; the test itself goes on.
    void script(const std::string& text)
    {
        std::string path = dir + "/script.txt";
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        setenv("QELT_INPUT_SCRIPT", path.c_str(), 1);
        script_test_reset();
    }
    static void present() { frame_step_present(0, 1); }
    // Presents until the tick is reached and never goes back: a tick already passed presents
    // nothing. The clock stands still meanwhile, so ticks here come from presents, not from time.
    void to_tick(uint64_t t)
    {
        while (frame_step_ticks() < t)
            present();
    }
    // Sets the world clock to ms since the first present (which is at clock 10 s).
    static void at_ms(uint64_t ms) { clock_ns = 10000 * kMs + ms * kMs; }
    // Starts at zero because script_apply works on the caller's values; whatever is not zero
    // afterwards came from the script.
    struct Poll {
        uint64_t b = 0;
        int32_t sl[2] = {0, 0}, sr[2] = {0, 0};
    };
    // The player counts from 0, so poll(1) asks for the one that scripts call p2.
    static Poll poll(int player = 0)
    {
        Poll p;
        script_apply(&p.b, p.sl, p.sr, player);
        return p;
    }
};

TEST_F(Script, FramePressesHoldsAndRepeats)
{
    script("120 A\n120 B 30 10\n");
    testing::internal::CaptureStderr();
    std::vector<uint64_t> a, b;
    // Begins two ticks before the press and runs past tick 149, the last one of B's hold, so a
    // press that comes early or stays too long would show in the lists.
    for (uint64_t t = 118; t <= 152; t++) {
        to_tick(t);
        uint64_t m = poll().b;
        if (m & 1)
            a.push_back(t);
        if (m & 2)
            b.push_back(t);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("input: script frame 0 tick 120: A\n"), std::string::npos) << log;
    // A press is logged when it first goes down: B's line starts at tick 120, but its repeat
    // begins with 6 released ticks, so the log says 126.
    EXPECT_NE(log.find("input: script frame 0 tick 126: B\n"), std::string::npos) << log;
    EXPECT_EQ(a, (std::vector<uint64_t>{120, 121, 122, 123}));
    // Held for 30 frames, released for the first 6 ticks of every 10.
    EXPECT_EQ(b, (std::vector<uint64_t>{126, 127, 128, 129, 136, 137, 138, 139, 146, 147, 148, 149}));
}

TEST_F(Script, ShortTimedPressBetweenPollsCountsOnce)
{
    // ZR lasts from 500 to 502 ms, between the polls at 496 and 512, and must still reach the one
    // at 512. A lasts from 100 to 150 ms, so the polls at 112 and 144 see it and the one at 160
    // does not.
    script("@500 ZR 2\n@100 A 50\n");
    struct {
        uint64_t ms;
        uint64_t mask;
    } polls[] = {{96, 0}, {112, 1}, {144, 1}, {160, 0}, {496, 0}, {512, 1u << 9}, {528, 0}, {544, 0}};
    at_ms(0);
    EXPECT_EQ(poll().b, 0u);   // before the first present timed lines wait
    present();
    testing::internal::CaptureStderr();
    for (auto& p : polls) {
        at_ms(p.ms);
        EXPECT_EQ(poll().b, p.mask) << p.ms;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // The log carries the time of the poll that first saw the press, 112 ms, not the 100 ms of the
    // script line.
    EXPECT_NE(log.find("input: script frame 0 at 112.0 ms: A\n"), std::string::npos) << log;
    size_t zr = log.find("input: script frame 0 at 512.0 ms: ZR\n");
    EXPECT_NE(zr, std::string::npos) << log;
    // The logged line is 38 characters long, so a search from 40 on starts behind it and finds
    // nothing but a second press.
    EXPECT_EQ(log.find("ZR", zr + 40), std::string::npos) << log;   // once
}

TEST_F(Script, SticksPerPlayer)
{
    script("p2 0 LSTICK 0 32767 60\n3 RSTICK -100 200\n");
    Poll p = poll(1);
    EXPECT_EQ(p.sl[0], 0);
    EXPECT_EQ(p.sl[1], 32767);
    EXPECT_EQ(poll(0).sl[1], 0);   // player 1 is not player 2
    // The right stick line starts at tick 3 and has the default hold of 4 ticks, so it is in force
    // here.
    to_tick(3);
    p = poll(0);
    EXPECT_EQ(p.sr[0], -100);
    EXPECT_EQ(p.sr[1], 200);
    EXPECT_EQ(poll(1).sr[0], 0);
    // A hold of 60 from tick 0 covers ticks 0 to 59; tick 60 is the first without it.
    to_tick(59);
    EXPECT_EQ(poll(1).sl[1], 32767);
    to_tick(60);
    EXPECT_EQ(poll(1).sl[1], 0);   // the caller's own value again
}

TEST_F(Script, FrameLinesGiveWayToTimedOnesOnceWorldTimeRuns)
{
    // A's hold of 1000 ticks is far from over at the first present; it ends there because the
    // script also has a timed line.
    script("0 A 1000\n@50 B 10\n");
    EXPECT_EQ(poll().b, 1u);
    at_ms(0);
    present();
    EXPECT_EQ(poll().b, 0u);
    at_ms(55);
    EXPECT_EQ(poll().b, 2u);

    // Without timed lines frame lines go on after the first present.
    script("0 A 1000\n");
    // World time is still running from the present above, as loading a script does not reset it,
    // and tick 1 lies within the hold.
    EXPECT_EQ(poll().b, 1u);
}

TEST_F(Script, RunTimeLinesCountFromTheNextFrame)
{
    to_tick(5);
    // Given at tick 5, the line counts from tick 6 and holds for the default 4 ticks, 6 to 9.
    EXPECT_EQ(input_script_inject("0 X"), 1);
    // Timed, unreadable, refused and null lines all return 0, unlike script_parse, which tells a
    // skipped line from a refused one.
    EXPECT_EQ(input_script_inject("@5 X"), 0);
    EXPECT_EQ(input_script_inject("nonsense"), 0);
    EXPECT_EQ(input_script_inject("3 FOO"), 0);
    EXPECT_EQ(input_script_inject(nullptr), 0);
    // Player 2's Y starts 2 ticks after tick 6 and holds for one, so it is down at tick 8 alone.
    EXPECT_EQ(input_script_inject("p2 2 Y 1"), 1);
    std::vector<uint64_t> x;
    for (uint64_t t = 5; t <= 11; t++) {
        to_tick(t);
        if (poll().b & 4)
            x.push_back(t);
        EXPECT_EQ(poll(1).b, t == 8 ? 8u : 0u) << t;
    }
    EXPECT_EQ(x, (std::vector<uint64_t>{6, 7, 8, 9}));
}

TEST_F(Script, LabelledLinesAreNeverApplied)
{
    // Both lines would be held at tick 0; B shows that the script was loaded and that A is missing
    // because of its label.
    script("Jump+0 A 100\n0 B 100\n");
    EXPECT_EQ(poll().b, 2u);
}

TEST_F(Script, ScriptedTouchesReachThePanel)
{
    script("2 TOUCH 100 200 3\n");
    InputTouchState st;
    // The poll has to come first: it hands the scripted touch to the panel, and the fill then
    // takes the sample. Every fill passes the same time, which is fine as only count, place and
    // attributes are checked.
    auto fill = [&] {
        poll();
        input_touch_fill((uint8_t*)&st, 1000 * kMs);
    };
    fill();
    EXPECT_EQ(st.count, 0);
    // The touch covers ticks 2, 3 and 4. The fills at 2, 4 and 5 therefore see its start (1), held
    // (0) and end (2).
    to_tick(2);
    fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].attributes, 1u);
    EXPECT_EQ(st.touch[0].x, 100);
    EXPECT_EQ(st.touch[0].y, 200);
    to_tick(4);
    fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].attributes, 0u);
    to_tick(5);
    fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].attributes, 2u);
}

TEST_F(Script, FrameTouchGivingWayToTimedLinesIsLifted)
{
    // A frame-timed touch still down at the first present of a script with timed
    // lines is over then, like the frame-timed presses: the game sees its end.
    script("0 TOUCH 100 200 1000\n@5000 A\n");
    InputTouchState st;
    auto fill = [&] {
        poll();
        input_touch_fill((uint8_t*)&st, 1000 * kMs);
    };
    fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].attributes, 1u);
    at_ms(0);
    present();
    fill();
    ASSERT_EQ(st.count, 1);
    EXPECT_EQ(st.touch[0].attributes, 2u);
    // The end is reported in a single sample, after which the panel is empty.
    fill();
    EXPECT_EQ(st.count, 0);
}

TEST_F(Script, LoadingLogsErrorsAndTheCount)
{
    script("1 A\n2 FOO\n# nothing\n3 TOUCH 1280 1\n4 B\n");
    testing::internal::CaptureStderr();
    poll();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("input: script line 2: unknown button FOO"), std::string::npos) << log;
    EXPECT_NE(log.find("input: script line 4: TOUCH needs x y [hold] on the 1280x720 panel"), std::string::npos);
    EXPECT_NE(log.find("script.txt, 2 events"), std::string::npos) << log;

    setenv("QELT_INPUT_SCRIPT", (dir + "/missing").c_str(), 1);
    script_test_reset();
    testing::internal::CaptureStderr();
    // A script that cannot be opened is reported and the poll goes on with no input from it.
    EXPECT_EQ(poll().b, 0u);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("input: cannot open QELT_INPUT_SCRIPT " + dir + "/missing"), std::string::npos) << log;
}

// What the recorder saw, poll by poll, and what the recording replayed as a
// script gives back: the same buttons at the same ticks and world times, the
// sticks within the recorder's 2048 threshold.
TEST_F(Script, RecordingReplaysAsAScript)
{
    // The same table drives the recording and the replay. Lines last from the poll that first saw
    // a state to the one that saw it gone: B is down at 16 ms and up at 64 ms, hence "@16.0 B
    // 48.0". What is held across the first present is split into a frame line of 1 tick and a
    // timed line from 0.0, because frame lines stop applying there on replay.
    struct Step {
        int present;        // a present before this poll
        int64_t ms;         // world time of the poll, -1 before the first present
        uint64_t b;
        int32_t lx, ly, rx, ry;
    } steps[] = {
        {0, -1, 1, 0, 30000, 0, 0},   // A and the left stick up, before any present
        {0, -1, 1, 0, 30000, 0, 0},
        {1, 0, 1, 0, 30000, 0, 0},
        {0, 16, 3, 0, 30000, 0, 0},
        {0, 32, 2, 1000, 30000, 0, 0},   // a drift of the stick: no new line
        {0, 48, 2, -20000, 0, 0, 0},
        {0, 64, 0, 0, 0, 0, 0},
        {1, 80, 1u << 9, 0, 0, 32767, 0},
        {0, 96, 1u << 9, 0, 0, 32767, 0},
        {0, 112, 0, 0, 0, 0, 0},
        {0, 128, 0, 0, 0, 0, 0},
    };
    std::string rec = dir + "/rec.txt";
    setenv("QELT_INPUT_RECORD", rec.c_str(), 1);
    // Runs before the step's present, so that the first present starts world time at 0 ms; steps
    // before it leave the clock alone.
    auto clock_to = [](const Step& s) {
        if (s.ms >= 0)
            at_ms((uint64_t)s.ms);
    };
    for (auto& s : steps) {
        clock_to(s);
        if (s.present)
            present();
        int32_t sl[2] = {s.lx, s.ly}, sr[2] = {s.rx, s.ry};
        rec_apply(s.b, sl, sr);
    }
    rec_flush_all();
    EXPECT_EQ(slurp(rec),
              "# Recorded input (QELT_INPUT_RECORD); frame = 60 Hz ticks of game time, @ms = world clock.\n"
              "0 A 1\n"
              "0 LSTICK 0 30000 1\n"
              "@0.0 A 32.0\n"
              "@0.0 LSTICK 0 30000 48.0\n"
              "@16.0 B 48.0\n"
              "@48.0 LSTICK -20000 0 16.0\n"
              "@80.0 ZR 32.0\n"
              "@80.0 RSTICK 32767 0 32.0\n");

    unsetenv("QELT_INPUT_RECORD");
    rec_test_reset();
    // Without this the ticks and world time of the recording would run on, and the frame lines at
    // tick 0 would not be replayed before a first present.
    frame_step_test_reset();
    clock_ns = 10000 * kMs;
    setenv("QELT_INPUT_SCRIPT", rec.c_str(), 1);
    script_test_reset();
    for (auto& s : steps) {
        clock_to(s);
        if (s.present)
            present();
        Poll p = poll();
        EXPECT_EQ(p.b, s.b) << "at " << s.ms << " ms";
        // The drift to 1000 at 32 ms was not recorded, so the replay gives 0 there; the margin
        // allows for that.
        EXPECT_NEAR(p.sl[0], s.lx, 2048) << s.ms;
        EXPECT_NEAR(p.sl[1], s.ly, 2048) << s.ms;
        EXPECT_NEAR(p.sr[0], s.rx, 2048) << s.ms;
        EXPECT_NEAR(p.sr[1], s.ry, 2048) << s.ms;
    }
}

TEST_F(Script, FlushWritesWhatIsStillHeldOnce)
{
    std::string rec = dir + "/rec.txt";
    setenv("QELT_INPUT_RECORD", rec.c_str(), 1);
    at_ms(0);
    present();
    int32_t zero[2] = {0, 0}, up[2] = {0, 20000};
    at_ms(10);
    rec_apply(1u << 3, up, zero);
    at_ms(35);
    // Both inputs are still down, so the flush ends them at the current time, 35 - 10 = 25 ms. The
    // second call finds them written already and adds nothing.
    rec_flush_all();
    rec_flush_all();
    EXPECT_EQ(slurp(rec),
              "# Recorded input (QELT_INPUT_RECORD); frame = 60 Hz ticks of game time, @ms = world clock.\n"
              "@10.0 Y 25.0\n"
              "@10.0 LSTICK 0 20000 25.0\n");
}

// A run that ends in a fatal error ends in _exit: the open press is written
// on the way out.
TEST_F(Script, FatalEndWritesTheRecording)
{
    std::string rec = dir + "/rec.txt";
    setenv("QELT_INPUT_RECORD", rec.c_str(), 1);
    // EXPECT_EXIT runs this in a child process, so the presents, the press and the exit do not
    // touch this process; the file is what both share. The press at 5 ms is closed by the fatal
    // end at 7 ms, which gives a hold of 2.0.
    auto run = [] {
        at_ms(0);
        present();
        int32_t zero[2] = {0, 0};
        at_ms(5);
        rec_apply(1u << 10, zero, zero);
        at_ms(7);
        rt_fatal("test: the end");
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(70), "FATAL: test: the end");
    EXPECT_NE(slurp(rec).find("\n@5.0 PLUS 2.0\n"), std::string::npos) << slurp(rec);
}

TEST_F(Script, UnwritableRecordingIsOff)
{
    std::string rec = dir + "/no/such/folder/rec.txt";
    setenv("QELT_INPUT_RECORD", rec.c_str(), 1);
    int32_t zero[2] = {0, 0};
    testing::internal::CaptureStderr();
    rec_apply(1, zero, zero);
    // The release is where a line would be written; with the file not open, this call and the
    // flush have to pass quietly.
    rec_apply(0, zero, zero);
    rec_flush_all();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("input: cannot open QELT_INPUT_RECORD " + rec), std::string::npos) << log;
}

}  // namespace

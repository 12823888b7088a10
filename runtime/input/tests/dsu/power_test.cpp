// Gamepad batteries: the sysfs lookup on fake power_supply trees written with
// the kernel's own values, the merge of SDL's power data, the menu's text and
// the battery watch's once-only warning.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "input/input_internal.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"

namespace {

// A power_supply tree in a temporary folder; removed at the end.
struct Tree {
    std::string root;
    Tree()
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a literal.
        char t[] = "/tmp/qelt-power-XXXXXX";
        root = mkdtemp(t);
    }
    ~Tree() { (void)!system(("rm -rf '" + root + "'").c_str()); }
    // Writes one value, creating the entry's folder on the first call; later calls find it there
    // and the failed mkdir is ignored. A failed ASSERT returns from this helper only, and the test
    // that called it goes on.
    void file(const std::string& entry, const char* name, const char* text)
    {
        mkdir((root + "/" + entry).c_str(), 0755);
        FILE* f = fopen((root + "/" + entry + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    // An entry the way the kernel writes it: every value ends in a newline.
    void entry(const std::string& name, const char* scope, const char* level, const char* status,
               const char* model = nullptr)
    {
        file(name, "scope", (std::string(scope) + "\n").c_str());
        // A null level leaves the file out altogether, which is a different case from a level of
        // "Unknown".
        if (level)
            file(name, "capacity_level", (std::string(level) + "\n").c_str());
        file(name, "status", (std::string(status) + "\n").c_str());
        if (model)
            file(name, "model_name", (std::string(model) + "\n").c_str());
    }
};

// The result is copied into a std::string before the local buffer goes away.
std::string text_of(const InputPower& p)
{
    char out[96];
    return input_power_text(&p, out, sizeof out);
}

TEST(PowerSysfs, XboxEntriesInNameOrder)
{
    Tree t;
    // Written before gip0.0 although it sorts after it, so index 1 for this entry shows that names
    // decide the order and not creation. Of the six entries only these two count: BAT0 has Xbox in
    // its model but the scope System, and hidpp_battery_0 has the right scope but nothing of an
    // Xbox pad.
    t.entry("xbox_battery_a", "Device", "Normal", "Discharging", "Xbox Wireless Controller");
    t.entry("gip0.0", "Device", "Low", "Discharging");
    t.entry("BAT0", "System", "Normal", "Discharging", "Xbox laptop");
    t.entry("hidpp_battery_0", "Device", "Normal", "Discharging", "MX Master 3");
    t.entry("gip9.9", "Device", nullptr, "Discharging");  // no capacity_level: not a pad's battery
    t.entry(".gip_hidden", "Device", "Full", "Full");
    // A null or empty pad name does not filter, and "XBOX" matches in capitals, while a DualSense
    // name gets nothing even though index 0 exists. Indexes 2 and -1 have no entry. State, percent
    // and text are compared only when the lookup filled something, so their values in the other
    // rows do not matter.
    struct Case {
        int index;
        const char* sdl_name;
        int filled;
        int state, percent;
        const char* text;
    } cases[] = {
        {0, "Xbox Wireless Controller", 1, 2, 10, "Low"},
        {1, "Xbox Wireless Controller", 1, 2, 50, "Medium"},
        {1, nullptr, 1, 2, 50, "Medium"},
        {1, "", 1, 2, 50, "Medium"},
        {1, "XBOX ONE pad", 1, 2, 50, "Medium"},
        {2, "Xbox Wireless Controller", 0, 0, 0, nullptr},
        {-1, "Xbox Wireless Controller", 0, 0, 0, nullptr},
        {0, "DualSense Wireless Controller", 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        InputPower p{};
        p.percent = -1;
        int got = linux_power_lookup_at(t.root.c_str(), c.index, c.sdl_name, &p);
        EXPECT_EQ(got, c.filled) << c.index << " " << (c.sdl_name ? c.sdl_name : "(null)");
        if (got) {
            EXPECT_EQ(p.state, c.state);
            EXPECT_EQ(p.percent, c.percent);
            EXPECT_EQ(p.coarse, 1);
            EXPECT_EQ(text_of(p), c.text);
        }
    }
    // A folder that does not exist is no error but simply no battery, and with nothing found a
    // null result pointer is accepted.
    EXPECT_EQ(linux_power_lookup_at((t.root + "/missing").c_str(), 0, nullptr, nullptr), 0);
}

// A value whose read fails (the kernel answers ENODATA or EIO while a driver
// cannot tell; here a folder in the file's place) is not a value: the entry
// is no pad's battery and takes no place among them.
TEST(PowerSysfs, AnUnreadableLevelIsNoEntry)
{
    Tree t;
    t.entry("gip0.0", "Device", nullptr, "Charging");
    // The entry above was written without a level so that this name is still free for a folder.
    // Opening a folder for reading can succeed while the read itself fails, which is the case
    // wanted here.
    mkdir((t.root + "/gip0.0/capacity_level").c_str(), 0755);
    t.entry("gip1.0", "Device", "Normal", "Discharging");
    InputPower p{};
    p.percent = -1;
    // gip1.0 is found at index 0, not 1, because the unreadable gip0.0 is not counted. The checks
    // below mean something only after a filled result, hence ASSERT.
    ASSERT_EQ(linux_power_lookup_at(t.root.c_str(), 0, "Xbox Wireless Controller", &p), 1);
    EXPECT_EQ(p.state, 2);
    EXPECT_EQ(p.percent, 50);
    EXPECT_EQ(linux_power_lookup_at(t.root.c_str(), 1, "Xbox Wireless Controller", &p), 0);
}

TEST(PowerSysfs, StatusAndLevelWords)
{
    // The status word picks the state: 2 discharging, 3 charging, 4 full, 5 not charging. The
    // level then gives a coarse percentage: Critical 5, Normal 50, High 90, Full 100. An unknown
    // level empties a discharging entry but not a charging one, which keeps -1. A full status
    // gives 100 whatever the level says, "Not charging" drops the level, and an unknown status
    // yields nothing even beside a good level.
    struct Case {
        const char* level;
        const char* status;
        int filled, state, percent, coarse;
        const char* text;
    } cases[] = {
        {"Normal", "Discharging", 1, 2, 50, 1, "Medium"},
        {"normal", "discharging", 1, 2, 50, 1, "Medium"},
        {"Critical", "Discharging", 1, 2, 5, 1, "Low"},
        {"High", "Discharging", 1, 2, 90, 1, "High"},
        {"Unknown", "Discharging", 0, 0, 0, 0, nullptr},
        {"Normal", "Charging", 1, 3, 50, 1, "Charging · Medium"},
        {"Unknown", "Charging", 1, 3, -1, 0, "Charging"},
        {"Unknown", "Full", 1, 4, 100, 1, "Charged · High"},
        {"Full", "Full", 1, 4, 100, 1, "Charged · High"},
        {"Low", "Not charging", 1, 5, -1, 0, "Wired"},
        {"Normal", "Unknown", 0, 0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // Each case gets its own tree, removed at the end of the round, so no file of an earlier
        // case can be read.
        Tree t;
        t.entry("gip0.0", "Device", c.level, c.status);
        InputPower p{};
        p.percent = -1;
        int got = linux_power_lookup_at(t.root.c_str(), 0, "Xbox Wireless Controller", &p);
        EXPECT_EQ(got, c.filled) << c.level << " / " << c.status;
        if (got) {
            EXPECT_EQ(p.state, c.state) << c.level << " / " << c.status;
            EXPECT_EQ(p.percent, c.percent) << c.level << " / " << c.status;
            EXPECT_EQ(p.coarse, c.coarse) << c.level << " / " << c.status;
            EXPECT_EQ(text_of(p), c.text) << c.level << " / " << c.status;
        }
    }
}

TEST(PowerMerge, SdlStatesAndTheSysfsFallback)
{
    Tree t;
    t.entry("gip0.0", "Device", "Normal", "Discharging");
    // From here the merge reads the fake tree. The setting is process-wide, which is why the test
    // puts it back to null at the end.
    input_power_test_root(t.root.c_str());
    // st is SDL's power state: -1 error, 0 unknown, 1 on battery, 2 no battery, 3 charging, 4
    // charged. The merge numbers its states differently, so 1 becomes 2 and 2 becomes 5. With
    // state 0 the Xbox pad takes 50 from gip0.0, while the Pro Controller stays at 1 although the
    // same entry is there. On battery without a percentage keeps state 2 but reads as not
    // reported.
    struct Case {
        int st, pct;
        const char* name;
        int state, percent;
        const char* text;
    } cases[] = {
        {1, 40, "Pro Controller", 2, 40, "40 %"},
        {3, 80, "Pro Controller", 3, 80, "Charging · 80 %"},
        {4, 100, "Pro Controller", 4, 100, "Charged · 100 %"},
        {2, -1, "Pro Controller", 5, -1, "Wired"},
        {0, -1, "Pro Controller", 1, -1, "Battery not reported"},
        {-1, -1, "Pro Controller", 1, -1, "Battery not reported"},
        {0, -1, "Xbox Wireless Controller", 2, 50, "Medium"},
        {1, -1, "Pro Controller", 2, -1, "Battery not reported"},
    };
    for (const Case& c : cases) {
        InputPower p{};
        snprintf(p.name, sizeof p.name, "%s", c.name);
        p.percent = -1;
        EXPECT_EQ(input_power_from_sdl(c.st, c.pct, 7, 0, &p), c.state) << c.st << " " << c.name;
        EXPECT_EQ(p.percent, c.percent) << c.st << " " << c.name;
        EXPECT_EQ(text_of(p), c.text) << c.st << " " << c.name;
    }
    // The second Xbox pad has no entry of its own.
    InputPower p{};
    snprintf(p.name, sizeof p.name, "Xbox Wireless Controller");
    // The fourth argument is the pad's place among the Xbox pads. Place 1 finds no entry in a tree
    // with a single one, so the state stays at 1, not reported.
    EXPECT_EQ(input_power_from_sdl(0, -1, 8, 1, &p), 1);
    // Must come before t removes its folder on leaving the test, so that later tests in this
    // process do not look there.
    input_power_test_root(nullptr);
}

// QELT_BATTERY_TEST=12: every SDL pad reads "12 %" on battery, and each player
// is warned once.
TEST(PowerWatch, BatteryTestWarnsEachPlayerOnce)
{
    cfg_set("QELT_BATTERY_TEST", "12");
    // The mark belongs to the caller, one byte per player, and has to outlive the rounds: it is
    // what keeps rounds 1 and 2 quiet.
    uint8_t warned[2] = {};
    char notice[1024];
    // The return value is the time at which the notice ends. A change in it means that a new
    // notice was raised, which is how raised counts them.
    uint64_t last = menu_notice_text(notice, sizeof notice);
    int raised = 0;
    for (int round = 0; round < 3; round++)
        for (int p = 0; p < 2; p++) {
            InputPower pw{};
            snprintf(pw.name, sizeof pw.name, "Pad %d", p);
            pw.percent = -1;
            // The override wins over what SDL reports: no battery for the first pad and unknown
            // for the second both come out as state 2 with 12 %.
            ASSERT_EQ(input_power_from_sdl(p == 0 ? 2 : 0, -1, 1, 0, &pw), 2);
            EXPECT_EQ(text_of(pw), "12 %");
            testing::internal::CaptureStderr();
            uint64_t t0 = plat_now_ns();
            // The player argument counts from 0, so p + 1 is shown as player p + 2 in the log and
            // in the notice.
            int w = input_power_watch_step(p + 1, &pw, &warned[p]);
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(w, round == 0) << "round " << round << " player " << p;
            uint64_t until = menu_notice_text(notice, sizeof notice);
            raised += until != last;
            if (w) {
                std::string want = "input: player " + std::to_string(p + 2) + "'s gamepad \"Pad " +
                                   std::to_string(p) + "\" is low on battery (12 %)";
                // Searched for as a part of the log, since other text may stand around it, while
                // the menu notice below must match exactly.
                EXPECT_NE(log.find(want), std::string::npos) << log;
                EXPECT_EQ(std::string(notice),
                          "Player " + std::to_string(p + 2) + "'s controller is running out of battery (12 %)");
                // Shown for 8 s from the warning.
                EXPECT_GE(until, t0 + 8000000000ull);
                // The end time must lie between 8 s after t0, taken before the step, and 8 s after
                // now, so the check needs no exact clock.
                EXPECT_LE(until, plat_now_ns() + 8000000000ull);
            }
            last = until;
        }
    // Two over six steps: one notice for each player, all in round 0.
    EXPECT_EQ(raised, 2);
    // The setting is process-wide and would otherwise turn the readings of later tests into 12 %.
    cfg_set("QELT_BATTERY_TEST", "");
}

// One player's watch over a run of readings: (state, percent, coarse) -> warned now.
TEST(PowerWatch, WarnsOnceAndReArms)
{
    struct Step {
        int state, percent, coarse, warns;
    };
    const std::vector<std::vector<Step>> runs = {
        // Falling through the bands: 16..30 % and "not reported" keep the mark.
        {{2, 40, 0, 0}, {2, 20, 0, 0}, {2, 12, 0, 1}, {2, 12, 0, 0}, {2, 20, 0, 0}, {2, 10, 0, 0},
         {1, -1, 0, 0}, {2, 9, 0, 0}},
        // Re-armed at 31 % or more, by charging, by a wired pad, by an unknown percentage, by no pad.
        {{2, 15, 0, 1}, {2, 31, 0, 0}, {2, 15, 0, 1}, {3, 10, 0, 0}, {2, 14, 0, 1}, {5, -1, 0, 0},
         {2, 5, 0, 1}, {2, -1, 0, 0}, {2, 8, 0, 1}, {0, -1, 0, 0}, {2, 8, 0, 1}, {4, 100, 0, 0}, {2, 3, 0, 1}},
        // A Switch 2 controller's bands: low warns once, again only after medium or high.
        {{2, 10, 1, 1}, {2, 10, 1, 0}, {2, 10, 1, 0}, {2, 50, 1, 0}, {2, 10, 1, 1}, {2, 90, 1, 0},
         {2, 10, 1, 1}},
        // A wired pad never warns.
        {{5, -1, 0, 0}, {5, -1, 0, 0}, {5, -1, 0, 0}},
    };
    for (size_t r = 0; r < runs.size(); r++) {
        // Each run starts without a mark, as for a player not warned yet. The gap between 15,
        // which warns, and 31, which re-arms, keeps a battery that wavers around the limit from
        // warning again and again: in the first run 12, 20, 10 warns once.
        uint8_t warned = 0;
        for (size_t i = 0; i < runs[r].size(); i++) {
            const Step& s = runs[r][i];
            InputPower p{s.state, s.percent, s.coarse, "Joy-Con 2 (R)"};
            testing::internal::CaptureStderr();
            int w = input_power_watch_step(0, &p, &warned);
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(w, s.warns) << "run " << r << " step " << i;
            // A coarse reading of 10 stands for a band and not a measured value, so the log names
            // the level instead of "10 %".
            if (w && s.coarse)
                EXPECT_NE(log.find("(Low)"), std::string::npos) << log;
        }
    }
}

TEST(PowerText, LevelsAndStates)
{
    // Coarse readings turn into words with limits that include the upper end: up to 10 Low, up to
    // 50 Medium, above that High. Exact ones show the number. States 0 and 1 ignore a percentage
    // even when one is set, and charging, charged and wired stand alone when it is -1.
    struct Case {
        InputPower p;
        const char* text;
    } cases[] = {
        {{2, 10, 1, ""}, "Low"},       {{2, 11, 1, ""}, "Medium"},   {{2, 50, 1, ""}, "Medium"},
        {{2, 51, 1, ""}, "High"},      {{2, 0, 0, ""}, "0 %"},       {{2, 100, 0, ""}, "100 %"},
        {{3, -1, 0, ""}, "Charging"},  {{4, -1, 0, ""}, "Charged"},  {{5, 40, 0, ""}, "Wired · 40 %"},
        {{1, 40, 0, ""}, "Battery not reported"}, {{0, -1, 0, ""}, "Battery not reported"},
        {{2, -1, 1, ""}, "Battery not reported"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_of(c.p), c.text) << c.p.state << " " << c.p.percent << " " << c.p.coarse;
    // Room for three characters and the terminator: a longer text is cut to fit and still ends
    // properly.
    char tiny[4];
    InputPower p{2, 50, 1, ""};
    EXPECT_STREQ(input_power_text(&p, tiny, sizeof tiny), "Med");
}

}  // namespace

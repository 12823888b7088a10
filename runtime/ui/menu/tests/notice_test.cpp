// The notice banner: what is kept of a notice, how long it shows, where it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <time.h>

#include "imgui.h"
#include "imgui_headless.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"

namespace {

// The tests set a notice with menu_notice, then either read it back with its end time or draw it
// and measure the vertices. The notice outlives each test, so every test sets its own before
// looking. shown_text tells a live notice with empty text, which reads as "", from one that has
// ended or has no end time, which reads as "(none)".
std::string shown_text()
{
    char buf[2048];
    uint64_t until = menu_notice_text(buf, sizeof buf);
    return until && plat_now_ns() < until ? std::string(buf) : std::string("(none)");
}

void sleep_ms(int ms)
{
    // The nanosecond part must stay below one second, so whole seconds are split off: 600 ms gives
    // 0 s and 600000000 ns.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

TEST(Notice, KeepsUpTo1023BytesCutOnACharacterBoundary)
{
    struct Case {
        const char* what;
        std::string text, kept;
    } cases[] = {
        {"300 ASCII bytes whole", std::string(300, 'a'), std::string(300, 'a')},
        {"1023 bytes whole", std::string(1023, 'b'), std::string(1023, 'b')},
        {"1500 bytes: the first 1023", std::string(1500, 'c'), std::string(1023, 'c')},
        // 2-byte characters: byte 1023 would split the 512th one.
        {"2-byte characters", [] { std::string s; for (int i = 0; i < 600; i++) s += "\xC3\xA9"; return s; }(),
         [] { std::string s; for (int i = 0; i < 511; i++) s += "\xC3\xA9"; return s; }()},
        // A 3-byte character straddling the end after 1022 ASCII bytes.
        {"3-byte character at the end", std::string(1022, 'd') + "\xE3\x81\x82" + "e", std::string(1022, 'd')},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        // Five seconds keep the notice live until it is read back on the next line.
        menu_notice(c.text.c_str(), 5);
        EXPECT_EQ(shown_text(), c.kept) << c.what;
    }
    // A null text counts as an empty notice that is still running, hence "" and not "(none)".
    menu_notice(nullptr, 5);
    EXPECT_EQ(shown_text(), "");
}

TEST(Notice, ANewNoticeReplacesTheShownOneAndRunsFromItsOwnCall)
{
    menu_notice("first", 1);
    EXPECT_TRUE(menu_notice_shown());
    sleep_ms(600);
    // This one starts at about 600 ms and ends at about 1600 ms. The check near 1200 ms is past
    // the first notice's end at 1000 ms, and the one near 1800 ms is past both.
    menu_notice("second", 1);
    sleep_ms(600);   // past the first one's end
    EXPECT_TRUE(menu_notice_shown());
    EXPECT_EQ(shown_text(), "second");
    sleep_ms(600);
    EXPECT_FALSE(menu_notice_shown());
    EXPECT_EQ(shown_text(), "(none)");
    menu_notice("no time", 0);
    EXPECT_FALSE(menu_notice_shown());
}

TEST(Notice, ACopyIntoASmallBufferStaysWholeCharacters)
{
    menu_notice("\xC3\xA9\xC3\xA9", 5);
    // Room for three bytes and the terminator. The text has two 2-byte characters, so the second
    // would be split and only the first is copied.
    char buf[4];
    ASSERT_NE(menu_notice_text(buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "\xC3\xA9");
}

// Where the banner's rectangle and glyphs land on the foreground draw list.
struct Extent {
    // The bounds start inside out so that the first vertex sets them. With no vertices x0 stays
    // greater than x1, which is how a test sees that nothing was drawn.
    float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
    float line = 0;   // the font size the banner drew with
};
Extent draw_notice(float width, float scale)
{
    ImguiHeadless im((int)width, 400);
    ImGui::GetIO().Fonts->AddFontDefault();
    im.begin();
    menu_notice_draw(width, scale);
    // The vertices are read before im.end() closes the frame they belong to.
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    Extent e;
    e.line = ImGui::GetFontSize();
    for (const ImDrawVert& v : dl->VtxBuffer) {
        e.x0 = std::min(e.x0, v.pos.x);
        e.x1 = std::max(e.x1, v.pos.x);
        e.y0 = std::min(e.y0, v.pos.y);
        e.y1 = std::max(e.y1, v.pos.y);
    }
    im.end();
    return e;
}

TEST(Notice, ALongNoticeWrapsInsideTheScreenAndStaysCentred)
{
    std::string words;
    for (int i = 0; i < 60; i++)
        words += "battery ";
    menu_notice(words.c_str(), 5);
    Extent e = draw_notice(400, 1.0f);
    // The banner keeps 5% of the width free at each side, its padding reaches 8 px into that, and
    // 1 px is tolerance: from 11 to 389 here.
    EXPECT_GE(e.x0, 400 * 0.05f - 8 - 1);
    EXPECT_LE(e.x1, 400 * 0.95f + 8 + 1);
    EXPECT_NEAR((e.x0 + e.x1) / 2, 200, 1.0f);
    EXPECT_NEAR(e.y0, 12.0f, 0.51f);   // the rectangle's anti-aliased fringe
    EXPECT_GT(e.y1 - e.y0, 3 * e.line) << "several lines";
}

TEST(Notice, AShortNoticeIsOneCentredLineAtTheTop)
{
    menu_notice("Player 1's controller is running out of battery", 5);
    Extent e = draw_notice(1920, 2.0f);
    EXPECT_NEAR((e.x0 + e.x1) / 2, 960, 1.0f);
    // The top offset grows with the scale: 12 px at 1.0, 24 px at 2.0.
    EXPECT_NEAR(e.y0, 24.0f, 0.51f);
    menu_notice("gone", 0);
    Extent none = draw_notice(1920, 2.0f);
    EXPECT_GT(none.x0, none.x1) << "nothing drawn once the notice ended";
}

}  // namespace

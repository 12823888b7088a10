// The keypad of the game's text requests: keys in, answers out, and the
// answers that must not reach a request (a stale serial, a failed overlay).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <time.h>

#include "imgui.h"
#include "imgui_headless.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"

namespace {

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// One request asked on a thread of its own, as the game's thread asks.
struct Ask {
    std::thread t;
    std::atomic<int> result{-9};
    char out[64] = "untouched";
    Ask(const char* initial, int min_len, int max_len, int password, size_t cap)
    {
        t = std::thread([=, this] { result = text_entry_ask(0, "Code", initial, min_len, max_len, password, out, cap); });
        for (int i = 0; i < 2000 && !text_entry_up(); i++)
            sleep_ms(1);
    }
    int wait()
    {
        t.join();
        return result;
    }
};

struct Keypad : ::testing::Test {
    ImguiHeadless h{1280, 720};
    void SetUp() override { ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_HasGamepad; }
    void frame()
    {
        h.begin();
        text_entry_draw(1280, 720, 1);
        h.end();
    }
    void press(ImGuiKey k)
    {
        ImGui::GetIO().AddKeyEvent(k, true);
        frame();
        ImGui::GetIO().AddKeyEvent(k, false);
        frame();
    }
    std::string shown()
    {
        TextEntryAsk a;
        return text_entry_pending(&a) ? a.text : "(none)";
    }
};

TEST_F(Keypad, InitialDigitsKeysAndTheCap)
{
    {
        Ask ask("12a3", 0, 6, 0, 64);
        frame();
        EXPECT_EQ(shown(), "123") << "only digits of the initial text";
        press(ImGuiKey_4);
        press(ImGuiKey_Keypad5);
        EXPECT_EQ(shown(), "12345");
        press(ImGuiKey_GamepadFaceRight);
        EXPECT_EQ(shown(), "1234") << "B deletes";
        press(ImGuiKey_Enter);
        EXPECT_EQ(ask.wait(), 1);
        EXPECT_STREQ(ask.out, "1234");
    }
    {
        // cap 4: at most 3 digits are typed.
        Ask ask("", 0, 6, 0, 4);
        frame();
        for (ImGuiKey k : {ImGuiKey_1, ImGuiKey_2, ImGuiKey_3, ImGuiKey_4})
            press(k);
        EXPECT_EQ(shown(), "123");
        press(ImGuiKey_GamepadStart);
        EXPECT_EQ(ask.wait(), 1);
        EXPECT_STREQ(ask.out, "123");
    }
    {
        // B with nothing typed cancels.
        Ask ask("", 0, 6, 0, 64);
        frame();
        press(ImGuiKey_GamepadFaceRight);
        EXPECT_EQ(ask.wait(), 0);
        EXPECT_STREQ(ask.out, "");
    }
}

TEST_F(Keypad, OkWaitsForTheMinimumEscapeCancels)
{
    Ask ask("", 3, 6, 0, 64);
    frame();
    press(ImGuiKey_1);
    press(ImGuiKey_Enter);
    EXPECT_TRUE(text_entry_up()) << "1 of 3 digits: Enter does nothing";
    press(ImGuiKey_Escape);
    EXPECT_EQ(ask.wait(), 0);
}

TEST(KeypadLine, DigitsStarsAndTheUnderscore)
{
    char line[16];
    keypad_line("123", 3, 6, 1, line, sizeof line);
    EXPECT_STREQ(line, "***_");
    keypad_line("123", 3, 6, 0, line, sizeof line);
    EXPECT_STREQ(line, "123_");
    keypad_line("123456", 6, 6, 0, line, sizeof line);
    EXPECT_STREQ(line, "123456") << "no underscore at the limit";
}

TEST(TextEntry, AStaleSerialCannotAnswerTheNextRequestCapZeroAndFailureAnswerMinusOne)
{
    char out[8];
    EXPECT_EQ(text_entry_ask(0, "", "", 0, 6, 0, out, 0), -1) << "cap 0";

    // A request nobody draws gives up after 3 s; an answer meant for it
    // must not answer the next one.
    std::atomic<uint32_t> old{0};
    std::thread first([&] { EXPECT_EQ(text_entry_ask(0, "", "", 0, 6, 0, out, sizeof out), -1); });
    for (int i = 0; i < 2000 && !text_entry_up(); i++)
        sleep_ms(1);
    first.join();
    Ask next("", 0, 6, 0, 64);
    TextEntryAsk a;
    ASSERT_TRUE(text_entry_pending(&a));
    old = a.serial - 1;
    EXPECT_EQ(text_entry_answer(old, 1, "999"), 0) << "the timed-out request's serial";
    EXPECT_TRUE(text_entry_up());
    // The overlay fails while the keypad waits: the asker gets -1 at once.
    text_entry_fail();
    EXPECT_EQ(next.wait(), -1);
    EXPECT_STREQ(next.out, "untouched");
}

}  // namespace

// nn::swkbd::ShowKeyboard through its override row: the request the game's
// argument record describes, the forced and scripted answers, the filters, the
// two output encodings and what the log may show.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "guest_call.h"
#include "sdk/swkbd/swkbd.h"
#include "ui/menu/menu.h"

namespace {

// The mangled name of ShowKeyboard(String*, const ShowKeyboardArg&); it fixes the order of the two
// addresses that show passes.
const char kShow[] = "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE";

// The vector is sized first because its size is the conversion's limit, then cut to the units
// written, so size() is the length that initial stores in the record. 1024 units hold the longest
// text converted here, 503 units.
std::vector<uint16_t> u16(const char* s)
{
    std::vector<uint16_t> v(1024);
    v.resize(swkbd_utf8_to_utf16(s, v.data(), v.size()));
    return v;
}

// Waits (up to 5 s) for the menu's text entry to be asked; 1 with the request.
int asked(TextEntryAsk* a)
{
    for (int i = 0; i < 5000; i++) {
        if (text_entry_pending(a))
            return 1;
        // One million nanoseconds is 1 ms, so 5000 rounds make up the 5 s.
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

// The player at the menu's text entry: on another thread, takes the next
// request and answers it (confirmed with text, or cancelled).
struct Player {
    std::thread t;
    TextEntryAsk seen{};
    int asks = 0;
    // Call this before show, which may block until the entry is answered, and call done before
    // reading seen or asks, since the thread writes both. A second round also needs done first:
    // assigning to a std::thread that is still joinable ends the process.
    void answers(int confirmed, const char* text, int delay_ms = 0)
    {
        t = std::thread([this, confirmed, text, delay_ms] {
            TextEntryAsk a{};
            // A wait that timed out adds 0, so a test that expects one request sees the miss in
            // asks.
            asks += asked(&a);
            seen = a;
            // The whole delay goes into tv_nsec, which must stay below one second, so delay_ms has
            // to be under 1000.
            struct timespec ts = {0, delay_ms * 1000000L};
            nanosleep(&ts, nullptr);
            text_entry_answer(a.serial, confirmed, text);
        });
    }
    void done()
    {
        if (t.joinable())
            t.join();
    }
    // Joins even when a test returns early, because destroying a joinable std::thread terminates
    // the process.
    ~Player() { done(); }
};

// One keyboard request in host memory, laid out as the game's SDK lays it out.
struct Keyboard : ::testing::Test {
    // Offsets the tests use: 0 mode, 28 disabled flags, 36, 424 and 166 the prompts in order of
    // preference, 940 and 944 maximum and minimum, 948 password, 957 UTF-8 output, 960 and 964
    // offset and length of the initial text, 1304 and 1312 address and size of the work buffer.
    alignas(16) uint8_t arg[1352] = {};
    alignas(16) uint8_t work[4096] = {};
    // 500 UTF-16 units and their zero take 1002 bytes, so the buffer's size only matters in tests
    // that lower str[1].
    alignas(16) uint8_t out[2004];
    // The output record: the buffer's address, then its size in bytes, not units.
    uint64_t str[2] = {U(out), sizeof out};
    GuestCall call;

    void SetUp() override
    {
        // A nonzero fill makes both a missing terminator and a write past the expected end
        // visible.
        memset(out, 0x55, sizeof out);
        // Values inherited from the shell would otherwise answer the requests in place of the
        // test.
        unsetenv("QELT_SWKBD_ANSWER");
        unsetenv("QELT_SWKBD_TEST");
        uint64_t w = U(work), ws = sizeof work;
        memcpy(arg + 1304, &w, 8);
        memcpy(arg + 1312, &ws, 8);
    }
    void TearDown() override
    {
        unsetenv("QELT_SWKBD_ANSWER");
        unsetenv("QELT_SWKBD_TEST");
        EXPECT_EQ(call.faults, "");
    }
    void set32(size_t off, uint32_t v) { memcpy(arg + off, &v, 4); }
    // The maximum comes first. A maximum of 0 sets no limit of the game's own, and 500 units
    // apply.
    void limits(int max, int min) { set32(940, (uint32_t)max), set32(944, (uint32_t)min); }
    void text_at(size_t off, const char* s)
    {
        std::vector<uint16_t> t = u16(s);
        // No zero is copied; the text ends because the record behind it is still zero.
        memcpy(arg + off, t.data(), t.size() * 2);
    }
    // at is a byte offset from the start of the work buffer, while the length is in units: "Maren"
    // stores 64 and 5.
    void initial(const char* s, int32_t at = 64)
    {
        std::vector<uint16_t> t = u16(s);
        memcpy(work + at, t.data(), t.size() * 2);
        set32(960, (uint32_t)at);
        set32(964, (uint32_t)t.size());
    }
    uint32_t show(const char* answer)
    {
        if (answer)
            setenv("QELT_SWKBD_ANSWER", answer, 1);
        return call.result(kShow, {U(str), U(arg)});
    }
    std::string out16()
    {
        std::vector<uint16_t> t;
        // Stops at the first zero unit or at the end of out, so unterminated output cannot lead
        // the loop outside the buffer.
        for (size_t i = 0; i + 1 < sizeof out; i += 2) {
            uint16_t u;
            memcpy(&u, out + i, 2);
            if (!u)
                break;
            t.push_back(u);
        }
        // Three bytes per unit is the worst case, since a pair needs four bytes for its two units;
        // the extra byte is for the zero.
        std::string s(t.size() * 3 + 1, '\0');
        s.resize(swkbd_utf16_to_utf8(t.data(), t.size(), s.data(), s.size()));
        return s;
    }
};

// A null want stands for 500 times "x", the result of the case with the overlong answer.
struct Case {
    const char* what;
    uint32_t mode, max, min, disabled;
    const char* initial;   // in the work buffer, or none
    const char* answer;
    const char* want;
    uint32_t result;
};

TEST_F(Keyboard, ForcedAnswersFollowTheRequest)
{
    static const std::string long_x(600, 'x');
    // The flags 0x2c are SWKBD_NO_AT, SWKBD_NO_PERCENT and SWKBD_NO_BACKSLASH (0x04 + 0x08 +
    // 0x20), so the slash and the space survive in "abcd e/f".
    const Case cases[] = {
        {"fits", 0, 9, 0, 0x2c, nullptr, "Tomas", "Tomas", 0},
        {"cut at the maximum", 0, 9, 0, 0x2c, nullptr, "ABCDEFGHIJKL", "ABCDEFGHI", 0},
        {"disabled keys", 0, 9, 0, 0x2c, nullptr, "a@b%c\\d e/f", "abcd e/f", 0},
        {"slash disabled", 0, 0, 0, SWKBD_NO_SLASH, nullptr, "ab/cd", "abcd", 0},
        {"too short after the filter", 0, 0, 5, SWKBD_NO_SLASH, nullptr, "ab/cd", "", SWKBD_CANCELLED},
        {"cancel", 0, 9, 0, 0, nullptr, "<cancel>", "", SWKBD_CANCELLED},
        {"default name", 0, 9, 0, 0, nullptr, "<initial>", "Player", 0},
        {"game's initial", 0, 0, 0, 0, "Maren", "<initial>", "Maren", 0},
        {"initial filtered", 0, 3, 0, 0, "Maren", "<initial>", "Mar", 0},
        {"number pad", 1, 0, 0, 0, nullptr, "12a3", "123", 0},
        {"number pad, nothing left", 1, 0, 0, 0, nullptr, "abc", "", SWKBD_CANCELLED},
        {"pair past the maximum", 0, 3, 0, 0, nullptr, "小马🐴", "小马", 0},
        {"maximum 1000 counts as 500", 0, 1000, 0, 0, nullptr, long_x.c_str(), nullptr, 0},
    };
    for (const Case& c : cases) {
        // Clears only up to 1304, because the work buffer's address and size from SetUp start
        // there and must last through all cases.
        memset(arg, 0, 1304);
        memset(work, 0, sizeof work);
        memset(out, 0x55, sizeof out);
        set32(0, c.mode);
        limits((int)c.max, (int)c.min);
        set32(28, c.disabled);
        if (c.initial)
            initial(c.initial);
        std::string answer = c.answer;
        // The minimum applies to the filtered text: "ab/cd" without its slash has 4 units, fewer
        // than 5, and counts as cancelled.
        EXPECT_EQ(show(answer.c_str()), c.result) << c.what;
        if (c.want)
            EXPECT_EQ(out16(), c.want) << c.what;
        else
            EXPECT_EQ(out16(), std::string(500, 'x')) << c.what;
    }
}

TEST_F(Keyboard, Utf16OutputKeepsRoomForTheZeroAndDropsHalfPairs)
{
    limits(0, 0);
    str[1] = 8;   // three units and the terminating zero
    show("abcdef");
    EXPECT_EQ(out16(), "abc");
    memset(out, 0x55, sizeof out);
    show("ab🐴");   // the pair would be cut in half: dropped
    EXPECT_EQ(out16(), "ab");
    // "ab" fills bytes 0 to 3 and the zero bytes 4 and 5; the fill at byte 6 shows that no half of
    // the pair was written.
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(out[6], 0x55);
}

TEST_F(Keyboard, Utf8OutputIsWholeCharactersAndTerminated)
{
    arg[957] = 1;
    limits(0, 0);
    show("小马Ab");
    EXPECT_STREQ((const char*)out, "小马Ab");
    memset(out, 0x55, sizeof out);
    // The first character and the zero take 4 bytes; both characters would need 7.
    str[1] = 5;   // room for one three-byte character and the zero, not two
    show("小马");
    EXPECT_STREQ((const char*)out, "小");
    EXPECT_EQ(out[4], 0x55);
}

TEST_F(Keyboard, NoOutputBufferStillAnswers)
{
    // Only the buffer address inside the record is null here; a null record is fatal, as
    // NullRecordsEndTheRun shows.
    str[0] = 0;
    EXPECT_EQ(show("abc"), 0u);
    EXPECT_EQ(out[0], 0x55);
}

TEST_F(Keyboard, WithoutAKeyboardATextRequestTakesTheInitialText)
{
    limits(9, 0);
    initial("Maren");
    // No Player is running, so the request has to finish without anyone answering it.
    EXPECT_EQ(show(nullptr), 0u);
    EXPECT_EQ(out16(), "Maren");
    TextEntryAsk none;
    EXPECT_EQ(text_entry_pending(&none), 0) << "no text entry was asked";
}

TEST_F(Keyboard, TheTestSwitchCancelsTheEntry)
{
    setenv("QELT_SWKBD_TEST", "cancel", 1);
    // Without the switch this text would be the answer, so the empty output shows that a cancelled
    // entry does not hand it back.
    initial("Maren");
    EXPECT_EQ(show(nullptr), SWKBD_CANCELLED);
    EXPECT_EQ(out16(), "");
}

TEST_F(Keyboard, DigitsEntryAsksThePanelAndFiltersItsAnswer)
{
    set32(0, 1);
    limits(6, 2);
    text_at(36, "Code");
    Player ui;
    // The dashes are filtered out first, then the remaining eight digits are cut to the maximum of
    // 6.
    ui.answers(1, "12-34-56-78");
    EXPECT_EQ(show(nullptr), 0u);
    ui.done();
    EXPECT_EQ(out16(), "123456");
    EXPECT_EQ(ui.asks, 1);
    EXPECT_EQ(ui.seen.kind, 0);
    EXPECT_STREQ(ui.seen.prompt, "Code");
    EXPECT_STREQ(ui.seen.text, "");   // the default name is no digits entry's start
    EXPECT_EQ(ui.seen.min_len, 2);
    EXPECT_EQ(ui.seen.max_len, 6);

    ui.answers(0, nullptr);   // the player cancelled
    EXPECT_EQ(show(nullptr), SWKBD_CANCELLED);
    ui.done();
    EXPECT_EQ(out16(), "");

    // Nothing drew the keypad within 3 s: the default name is no digits.
    EXPECT_EQ(show(nullptr), SWKBD_CANCELLED);
}

TEST_F(Keyboard, ShortCodeEntryIsADigitsEntry)
{
    // The mode stays 0: the flag together with a maximum of 12, the largest that still counts, is
    // what makes this a digits entry.
    set32(28, SWKBD_SHORT_CODE);
    limits(12, 0);
    initial("0042");
    Player ui;   // the keypad starts from the game's initial digits
    // The 50 ms delay makes show go on waiting after its request has been taken.
    ui.answers(1, "0042", 50);
    EXPECT_EQ(show(nullptr), 0u);
    ui.done();
    EXPECT_EQ(ui.seen.kind, 0);
    EXPECT_STREQ(ui.seen.text, "0042");
    EXPECT_EQ(out16(), "0042");
}

TEST_F(Keyboard, PromptIsTheFirstNonEmptyOfTheThree)
{
    set32(0, 1);
    Player ui;
    const struct {
        size_t at;
        const char* text;
    } prompts[] = {{166, "third"}, {424, "second"}, {36, "first"}};
    // The texts are added from the least preferred to the most preferred and stay in place, so
    // each new one has to win over those before it.
    for (const auto& p : prompts) {
        text_at(p.at, p.text);
        ui.answers(0, nullptr);
        show(nullptr);
        ui.done();
        EXPECT_STREQ(ui.seen.prompt, p.text);
    }
}

TEST_F(Keyboard, InitialTextOutsideTheWorkBufferIsNotRead)
{
    set32(960, 4090);   // 4090 + 2 x 5 passes the 4096 bytes
    set32(964, 5);
    // "Player" is the default name, so getting it back shows that the game's range was refused.
    EXPECT_EQ(show("<initial>"), 0u);
    EXPECT_EQ(out16(), "Player");
    // As a signed 32-bit value this is -16; the length of 5 from above still stands.
    set32(960, 0xFFFFFFF0u);   // negative offset
    EXPECT_EQ(show("<initial>"), 0u);
    EXPECT_EQ(out16(), "Player");
}

TEST_F(Keyboard, InitialTextCutAtFiveHundredUnitsKeepsPairsWhole)
{
    // 499 letters, then a pair on units 499 and 500: the 500-unit cut falls
    // inside it, so the whole character goes, not just its second half.
    const std::string x499(499, 'x');
    // Selects UTF-8 output. Anything left of the pair would follow the 499 letters and break the
    // comparison.
    arg[957] = 1;
    limits(0, 0);
    initial((x499 + "🐴yz").c_str());
    for (const char* answer : {"<initial>", (const char*)nullptr}) {   // forced, and the fallback
        memset(out, 0x55, sizeof out);
        EXPECT_EQ(show(answer), 0u);
        EXPECT_EQ(std::string((const char*)out), x499) << (answer ? answer : "fallback");
    }
}

TEST_F(Keyboard, PasswordIsLoggedByItsLengthOnly)
{
    set32(948, 1);
    text_at(36, "Password");
    testing::internal::CaptureStderr();
    EXPECT_EQ(show("hunter2secret"), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out16(), "hunter2secret");
    EXPECT_NE(log.find("(password, 13 units, not logged)"), std::string::npos) << log;
    // Looks for the first part only, so that a shortened password in the log is caught as well.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;

    // The same request without the password flag does log its text, which ties the silence above
    // to the flag.
    set32(948, 0);
    testing::internal::CaptureStderr();
    show("visible");
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("\"Password\" (0-500 units, disabled keys 0, UTF-16 out, default start) "
                       "[QELT_SWKBD_ANSWER] -> \"visible\""),
              std::string::npos)
        << log;
}

TEST_F(Keyboard, NullRecordsEndTheRun)
{
    // EXPECT_EXIT runs the call in a child process, so the exit with code 70 does not end the test
    // program.
    EXPECT_EXIT(call(kShow, {0, U(arg)}), ::testing::ExitedWithCode(70), "FATAL: nn::swkbd::ShowKeyboard from .*: null argument");
    EXPECT_EXIT(call(kShow, {U(str), 0}), ::testing::ExitedWithCode(70), "FATAL: nn::swkbd::ShowKeyboard from");
}

}  // namespace

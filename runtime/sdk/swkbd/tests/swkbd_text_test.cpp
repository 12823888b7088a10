// The keyboard's text rules: the filter and the two conversions.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "sdk/swkbd/swkbd.h"

namespace {

// The size before the call is the conversion's limit, and the returned count then cuts the vector,
// so no padding zeros reach the code under test.
std::vector<uint16_t> u16(const char* s)
{
    std::vector<uint16_t> v(2048);
    v.resize(swkbd_utf8_to_utf16(s, v.data(), v.size()));
    return v;
}

// Three bytes per unit cover the worst case, plus one for the zero that the converter writes and
// the second resize removes.
std::string u8(const std::vector<uint16_t>& v)
{
    std::string s(v.size() * 3 + 1, '\0');
    s.resize(swkbd_utf16_to_utf8(v.data(), v.size(), s.data(), s.size()));
    return s;
}

// in and want are UTF-8, but max counts UTF-16 units, so the horse takes two of them.
struct CleanCase {
    const char* in;
    size_t max;
    uint32_t disabled;
    int digits;
    const char* want;
};

TEST(SwkbdText, CleanKeepsWhatTheRequestAllows)
{
    const CleanCase cases[] = {
        {"ABCDEFGHIJKL", 9, 0, 0, "ABCDEFGHI"},
        {"a@b%c\\d e/f", 9, 0x2c, 0, "abcd e/f"},
        {"ab/cd", 500, SWKBD_NO_SLASH, 0, "abcd"},
        {"a b", 500, SWKBD_NO_SPACE, 0, "ab"},
        {"a1b2c3", 500, 0, 1, "123"},
        {"a1b2c3", 500, SWKBD_NO_DIGITS, 0, "abc"},
        {"tab\there\x7f!", 500, 0, 0, "tabhere!"},
        {"小马🐴", 3, 0, 0, "小马"},          // the pair would pass the maximum: dropped whole
        {"🐴小", 2, 0, 0, "🐴"},
        {"1🐴2", 500, 0, 1, "12"},            // a pair is never a digit
        {"abc", 0, 0, 0, ""},
    };
    for (const CleanCase& c : cases) {
        std::vector<uint16_t> t = u16(c.in);
        // clean leaves old units behind the kept ones; the resize to its result cuts them off.
        t.resize(clean(t.data(), t.size(), c.max, c.disabled, c.digits));
        EXPECT_EQ(u8(t), c.want) << c.in;
    }
}

TEST(SwkbdText, CleanStopsAtTheFirstUnitThatDoesNotFit)
{
    // Dropped units do not count, and nothing after the cut comes back.
    std::vector<uint16_t> t = u16("@a@b@c");
    // Each "@" is dropped without counting, "a" and "b" fill the maximum of 2, and "c" ends the
    // loop.
    t.resize(clean(t.data(), t.size(), 2, SWKBD_NO_AT, 0));
    EXPECT_EQ(u8(t), "ab");
}

TEST(SwkbdText, AllowedFollowsTheFlags)
{
    EXPECT_TRUE(swkbd_allowed('/', 0, 0));
    EXPECT_FALSE(swkbd_allowed('/', SWKBD_NO_SLASH, 0));
    EXPECT_FALSE(swkbd_allowed('\\', SWKBD_NO_BACKSLASH, 0));
    EXPECT_FALSE(swkbd_allowed('%', SWKBD_NO_PERCENT, 0));
    // 10 is the line feed, refused as a control character whatever the flags.
    EXPECT_FALSE(swkbd_allowed(10, 0, 0));
    EXPECT_FALSE(swkbd_allowed('x', 0, 1));
    EXPECT_TRUE(swkbd_allowed('7', 0, 1));
    EXPECT_FALSE(swkbd_allowed('7', SWKBD_NO_DIGITS, 0));
}

struct Decode {
    const char* in;
    std::vector<uint16_t> want;
};

TEST(SwkbdText, Utf8DecodingReplacesWhatIsMalformed)
{
    // Some literals are split before "A" because a hex escape takes in every hex digit that
    // follows: "\x80A" would be read as one escape.
    const Decode cases[] = {
        {"Ab", {'A', 'b'}},
        {"\xc3\xa9", {0xE9}},
        {"\xe5\xb0\x8f", {0x5C0F}},
        {"\xf0\x9f\x90\xb4", {0xD83D, 0xDC34}},
        {"\x80" "A", {0xFFFD, 'A'}},                 // stray continuation byte
        {"\xf8" "A", {0xFFFD, 'A'}},                 // no such lead byte
        {"\xe5\xb0" "A", {0xFFFD, 'A'}},             // resumes at the byte that broke it
        {"\xed\xa0\x80", {0xFFFD}},                  // an encoded surrogate
        {"\xf4\x90\x80\x80", {0xFFFD}},              // above U+10FFFF
        {"\xe5", {0xFFFD}},                          // cut at the end
    };
    for (const Decode& c : cases) {
        std::vector<uint16_t> out(16);
        // The resize makes the comparison check the number of units as well as their values.
        out.resize(swkbd_utf8_to_utf16(c.in, out.data(), out.size()));
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(SwkbdText, Utf8DecodingStopsBeforeAPairThatDoesNotFit)
{
    uint16_t out[3] = {};
    // "ab" leaves one of the three units free and the pair needs two, so the count stays 2.
    EXPECT_EQ(swkbd_utf8_to_utf16("ab\xf0\x9f\x90\xb4", out, 3), 2u);
    EXPECT_EQ(swkbd_utf8_to_utf16("abc", out, 0), 0u);
}

TEST(SwkbdText, Utf8EncodingNeverEndsInAPartialCharacter)
{
    // Encodes to 1 + 4 + 1 bytes and so needs a capacity of 7 with the zero.
    const std::vector<uint16_t> horse = {'a', 0xD83D, 0xDC34, 'b'};
    char buf[16];
    // Capacity 6 just holds "a", the four-byte character and the zero; at 5 the character goes
    // whole, and at 1 only the zero fits.
    struct {
        size_t cap;
        const char* want;
    } cases[] = {
        {16, "a\xf0\x9f\x90\xb4" "b"}, {6, "a\xf0\x9f\x90\xb4"}, {5, "a"}, {2, "a"}, {1, ""},
    };
    for (auto& c : cases) {
        // Refilled for each case, so that the zero found at buf[n] must come from this call.
        memset(buf, 0x55, sizeof buf);
        size_t n = swkbd_utf16_to_utf8(horse.data(), horse.size(), buf, c.cap);
        EXPECT_EQ(std::string(buf, n), c.want) << c.cap;
        EXPECT_EQ(buf[n], 0) << c.cap;
    }
    // Lone surrogates become U+FFFD.
    const std::vector<uint16_t> lone = {0xD83D, 'x', 0xDC34};
    // The first surrogate is high but followed by "x", the last is low with no high before it;
    // each becomes the three bytes of U+FFFD.
    EXPECT_EQ(u8(lone), "\xef\xbf\xbdx\xef\xbf\xbd");
}

}  // namespace

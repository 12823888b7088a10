// The shared fonts: the container header check, where the font folder is
// found, and loading into guest memory (once per font) with the fatal ends of
// missing, short, oversized and foreign files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "core/memory/mem.h"
#include "guest_call.h"
#include "run.h"
#include "sdk/ov/ov.h"
#include "qelt_test_paths.h"

namespace {

// The three calls take the font type in x0. Types 0 to 5 are valid, and 6 ends the run in the
// tests below.
const char* kLoadState = "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE";
const char* kAddress = "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE";
const char* kSize = "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE";

// Writes v with its highest byte first, so 0x00010000 becomes the bytes 00 01 00 00. The string is
// not grown, so at + 4 must not exceed its length.
void put_be32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = (char)(v >> (24 - 8 * i));
}

// A container of a font of n bytes whose first word is magic, with key.
std::string bfttf(uint32_t key, uint32_t magic, size_t n, int64_t declared = -1)
{
    std::string s(8 + n, '\x5c');
    // The first word hides the key behind a fixed constant. A reader gets the key back by XORing
    // with the same constant, then uses it on the next two words.
    put_be32(s, 0, key ^ QELT_GAME_FONT_XOR);
    // A negative declared means the true length. Any other value writes a length that does not
    // match the data: for key 0x1111 and declared 65 the stored word is 0x1150, while only 64 font
    // bytes follow.
    put_be32(s, 4, (uint32_t)(declared < 0 ? n : (size_t)declared) ^ key);
    // A font shorter than four bytes has no room for the signature, and writing it would run past
    // the end of the string. The bytes after the signature stay filler.
    if (n >= 4)
        put_be32(s, 8, magic ^ key);
    return s;
}

// want is the font size without the 8-byte header, or 0 where the container must be refused.
struct Header {
    const char* what;
    std::string bytes;
    size_t want;
};

TEST(SharedFonts, ContainerHeaders)
{
    // The smallest accepted container here has 12 bytes, the header and one signature word, and
    // eleven bytes are refused. The plain TrueType file fails because its first words are not
    // XORed. Its literal is given an explicit length of 4, as it starts with a zero byte that
    // would otherwise end it at once.
    const Header cases[] = {
        {"TrueType outlines", bfttf(0x12345678, 0x00010000, 100), 100},
        {"OpenType with CFF outlines", bfttf(0xCAFEF00D, 0x4F54544F, 4), 4},
        {"key zero", bfttf(0, 0x00010000, 64), 64},
        {"declared length one short", bfttf(0x1111, 0x00010000, 64, 63), 0},
        {"declared length one long", bfttf(0x1111, 0x00010000, 64, 65), 0},
        {"another font signature", bfttf(0x2222, 0x74727565, 64), 0},
        {"eleven bytes", bfttf(0x3333, 0x00010000, 64).substr(0, 11), 0},
        {"a plain TrueType file", std::string("\x00\x01\x00\x00", 4) + std::string(60, '\0'), 0},
    };
    for (const Header& h : cases)
        EXPECT_EQ(ov_bfttf_size((const uint8_t*)h.bytes.data(), h.bytes.size()), h.want) << h.what;
    EXPECT_EQ(ov_bfttf_size(nullptr, 100), 0u);
}

std::string exe_dir(void)
{
    char exe[2048];
    // readlink does not terminate its result, so one byte is kept free for the zero. If it fails,
    // exe becomes empty and so does the returned folder.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    std::string s = exe;
    return s.substr(0, s.rfind('/'));
}

TEST(SharedFonts, TheFolderIsTheSettingElseBesideTheProgramElseBesideTheGameData)
{
    std::string beside = exe_dir() + "/shared-fonts";
    // The test creates this folder and deletes it again, so it must not run where one is already
    // in place.
    if (access(beside.c_str(), F_OK) == 0)
        GTEST_SKIP() << beside << " exists already";
    // The child keeps the changed environment and romfs setting away from other tests. The folder
    // and files it makes are real, though, and have to be removed by hand.
    EXPECT_EQ(in_child([&]() -> std::string {
                  char buf[4096];
                  setenv("QELT_SHARED_FONTS", "/some/fonts", 1);
                  if (std::string(ov_shared_font_dir(buf, sizeof buf)) != "/some/fonts")
                      return std::string("setting: ") + buf;
                  // An empty setting has to count as no setting, so the search goes on to the
                  // other two places.
                  setenv("QELT_SHARED_FONTS", "", 1);
                  rt_config()->romfs = "/games/brenvik/romfs";
                  const std::string fallback = "/games/brenvik/romfs/../../firmware/shared-fonts";
                  if (std::string(ov_shared_font_dir(buf, sizeof buf)) != fallback)
                      return std::string("no folder beside: ") + buf;
                  // A folder beside the program counts only with its standard font.
                  mkdir(beside.c_str(), 0755);
                  write_text(beside + "/1-chinese-simplified.bfttf", "x");
                  std::string without = ov_shared_font_dir(buf, sizeof buf);
                  write_text(beside + "/0-standard.bfttf", "x");
                  std::string with = ov_shared_font_dir(buf, sizeof buf);
                  // Cleaning up comes before the comparisons, because an early return would leave
                  // the folder behind and make the next run skip this test. The files go first,
                  // since rmdir removes only an empty folder.
                  unlink((beside + "/0-standard.bfttf").c_str());
                  unlink((beside + "/1-chinese-simplified.bfttf").c_str());
                  rmdir(beside.c_str());
                  if (without != fallback)
                      return "without the standard font: " + without;
                  if (with != beside)
                      return "with the standard font: " + with;
                  return "";
              }),
              "");
}

// Writes font files into dir: type -> bytes.
void fonts_in(const TempDir& dir, const std::vector<std::pair<int, std::string>>& files)
{
    // The index is the font type, so the order must match the numbers in the file names. A type
    // outside 0 to 5 would read past the array.
    static const char* const names[6] = {"0-standard.bfttf", "1-chinese-simplified.bfttf",
                                         "2-chinese-simplified-extension.bfttf", "3-chinese-traditional.bfttf",
                                         "4-korean.bfttf", "5-nintendo-extension.bfttf"};
    // ASSERT_TRUE only returns from this function, so after a failed write the caller carries on
    // and the test is still marked as failed.
    for (const auto& f : files)
        ASSERT_TRUE(write_text(dir.file(names[f.first]), f.second));
}

// Guest memory for the loaded fonts, in the child that loads them.
void guest_memory(void)
{
    // This changes the environment and maps memory in the calling process, so it may only be
    // called inside a child.
    setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
    mem_test_spill_dir("/tmp");
    mem_init();
}

TEST(SharedFonts, EachFontLoadsOnceIntoGuestMemory)
{
    TempDir dir;
    std::string korean = bfttf(0xA5A5A5A5, 0x4F54544F, 1000);
    fonts_in(dir, {{0, bfttf(0x01020304, 0x00010000, 300)}, {4, korean}});
    // Runs in the child of EXPECT_EXIT below and ends it with _exit, so the checks are gathered in
    // bad and reported through the exit code.
    auto load = [&] {
        setenv("QELT_SHARED_FONTS", dir.path.c_str(), 1);
        guest_memory();
        GuestCall call;
        int bad = 0;
        uint64_t a = call(kAddress, {4});
        // Loaded once: the file is not read again.
        unlink(dir.file("4-korean.bfttf").c_str());
        uint64_t z = call(kSize, {4}), a2 = call(kAddress, {4});
        // The address points just past the 8-byte header. Stepping back 8 bytes must give the
        // whole file of 1008 bytes unchanged, so the words in memory are still XORed, while the
        // size answered is 1000 without the header.
        bad |= z != 1000 || a2 != a || memcmp((const void*)(a - 8), korean.data(), korean.size()) != 0;
        // The container starts on a 16-byte boundary, so the font 8 bytes further on has an
        // address ending in 8.
        bad |= (a & 15) != 8 || a < MEM_KERNEL_BASE || a >= MEM_KERNEL_BASE + MEM_KERNEL_SIZE;
        bad |= call(kSize, {0}) != 300;
        bad |= call(kLoadState, {5}) != 1;   // without loading: there is no file 5
        bad |= !call.faults.empty();
        _exit(bad ? 1 : 0);
    };
    // Fonts load on demand, so font 4 is reported before font 0. The middle of the pattern lets
    // other output stand between the two lines.
    EXPECT_EXIT(load(), testing::ExitedWithCode(0),
        "pl: shared font 4 \\(korean.bfttf\\): 1000 bytes from [^\n]*/4-korean.bfttf\n"
        "(.|\n)*pl: shared font 0 \\(standard.bfttf\\): 300 bytes");
}

// message is a regular expression matched against the error output, which is why literal
// parentheses are escaped.
struct BadFont {
    const char* what;
    const char* fn;
    uint64_t type;
    std::string bytes;   // of font 0; empty: no file
    const char* message;
};

TEST(SharedFonts, MissingShortAndForeignFilesEndTheRun)
{
    // Asking only for the size also loads the font, so it fails on a missing or short file just as
    // the address does. Type 6 is the first invalid type and must be refused by its number, with a
    // message that mentions no file.
    const BadFont cases[] = {
        {"no file", kAddress, 0, "", "nn::pl::GetSharedFontAddress\\(0\\) from [^\n]*: no shared font [^\n]*/0-standard.bfttf "
                                     "\\(needed for Chinese and Korean text\\)[^\n]*QELT_SHARED_FONTS"},
        {"no file, size asked", kSize, 0, "", "nn::pl::GetSharedFontSize\\(0\\) from "},
        {"eleven bytes", kSize, 0, std::string(11, 'a'), "nn::pl: shared font [^\n]*/0-standard.bfttf: size 11"},
        {"a declared length that is not the file's", kAddress, 0, bfttf(7, 0x00010000, 40, 41),
         "nn::pl: shared font [^\n]*/0-standard.bfttf is not a BFTTF font"},
        {"type 6", kAddress, 6, "", "nn::pl::GetSharedFontAddress: invalid shared font type 6"},
        {"type 6, load state", kLoadState, 6, "", "nn::pl::GetSharedFontLoadState: invalid shared font type 6"},
    };
    for (const BadFont& b : cases) {
        // A new folder for each case keeps the font of one case from being found by the next.
        TempDir dir;
        if (!b.bytes.empty())
            fonts_in(dir, {{0, b.bytes}});
        EXPECT_EXIT(
            {
                setenv("QELT_SHARED_FONTS", dir.path.c_str(), 1);
                guest_memory();
                GuestCall call;
                call(b.fn, {b.type});
                _exit(0);
            },
            testing::ExitedWithCode(70), b.message)
            << b.what;
    }
}

TEST(SharedFonts, AFontAbove64MiBEndsTheRun)
{
    TempDir dir;
    FILE* f = fopen(dir.file("0-standard.bfttf").c_str(), "w");
    ASSERT_TRUE(f);
    // ftruncate extends the empty file to 0x4000001 bytes, one more than 64 MiB, which the message
    // gives in decimal as 67108865.
    ASSERT_EQ(ftruncate(fileno(f), 0x4000001), 0);   // sparse: no 64 MiB written
    fclose(f);
    // No guest memory is mapped here, so the size has to be refused before the font would be
    // loaded into it.
    EXPECT_EXIT(
        {
            setenv("QELT_SHARED_FONTS", dir.path.c_str(), 1);
            GuestCall call;
            call(kSize, {0});
            _exit(0);
        },
        testing::ExitedWithCode(70), "nn::pl: shared font [^\n]*: size 67108865");
}

}  // namespace

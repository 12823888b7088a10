// The file that keeps a driver's direct-store verdicts in the profile folder:
// its two lines, the texts that are no verdict (another GPU key, damage of
// any kind), and its writing through the platform's atomic write, seen from
// outside through the folder and a hard link to the old file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gfx/vk/tex/vk_astc_check_int.h"

using namespace vkac;

namespace {

// Every save, parse and load below is matched against this key of 43 characters; with its newline
// and a line such as "1 1 1\n", a whole file is 50 bytes.
const char kKey[] = "10005:0000:32352e302e372d327e62706f31322b31";

// Owns one fresh directory under /tmp for the length of a test. Everything in it goes with it, so
// the tests need no clean-up of their own.
struct Folder {
    std::string dir;
    Folder()
    {
        // A writable array, because mkdtemp puts the name it chose over the X's in place.
        char t[] = "/tmp/qelt-verdict-XXXXXX";
        EXPECT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    ~Folder()
    {
        // rmdir removes only an empty directory, so hard links and any stray temporaries must go
        // first. names() has finished reading the directory before the first unlink.
        for (const std::string& n : names())
            unlink((dir + "/" + n).c_str());
        rmdir(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        // A folder that could not be opened gives an empty list. Only "." and ".." are skipped, so
        // a temporary with a leading dot is still listed.
        while (dirent* e = d ? readdir(d) : nullptr)
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        return out;
    }
};

// Truncates and rewrites in place, unlike the save under test. A failed ASSERT leaves only this
// helper, not the test that called it.
void put(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string get(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // The marker tells a file that cannot be opened from an empty one, which reads as "".
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : "<missing>";
}

}  // namespace

TEST(AstcVerdictFile, TheKeyLineThenTheThreeVerdicts)
{
    static const struct {
        int v[kSlots];
        const char* line;
    } rows[] = {
        {{1, 1, 1}, "1 1 1\n"}, {{0, 1, 1}, "0 1 1\n"}, {{1, 0, 0}, "1 0 0\n"}, {{0, 0, 0}, "0 0 0\n"},
    };
    for (const auto& r : rows) {
        char text[160];
        size_t n = store_verdict_text(kKey, r.v, text, sizeof text);
        // Compares exactly n bytes, so the returned length must count both newlines and no
        // terminator: 50 for each row here.
        EXPECT_EQ(std::string(text, n), std::string(kKey) + "\n" + r.line);
        // 7 is no verdict, so a slot the parser failed to fill would show in the memcmp.
        int back[kSlots] = {7, 7, 7};
        ASSERT_EQ(store_verdict_parse(text, n, kKey, back), 1) << text;
        EXPECT_EQ(memcmp(back, r.v, sizeof back), 0) << r.line;
    }
    int v[kSlots] = {1, 1, 1};
    char small[16];
    // 16 bytes cannot hold even the key; the result is 0, not the length of a shortened text.
    EXPECT_EQ(store_verdict_text(kKey, v, small, sizeof small), 0u) << "does not fit";
    EXPECT_EQ(store_verdict_text("", v, small, sizeof small), 0u) << "no key";
}

TEST(AstcVerdictFile, AnotherKeyOrAnyDamageIsNoVerdict)
{
    const std::string k = kKey;
    static const struct {
        const char* what;
        // A std::string rather than a C string, so that the row with a NUL keeps its full length:
        // its 7 bytes after the key match a good file's in number, and only the middle digit
        // differs.
        std::string text;
    } rows[] = {
        {"another driver build", "10005:0000:32352e302e372d327e62706f31322b32\n1 1 1\n"},
        {"another vendor", "1002:73bf:32352e302e372d327e62706f31322b31\n1 1 1\n"},
        {"the key only", k + "\n"},
        {"no last newline", k + "\n1 1 1"},
        {"a byte more", k + "\n1 1 1\n\n"},
        {"two verdicts", k + "\n1 1\n"},
        {"four verdicts", k + "\n1 1 1 1\n"},
        {"a verdict of 2", k + "\n1 2 1\n"},
        {"an unknown verdict", k + "\n1 -1 1\n"},
        {"carriage returns", k + "\r\n1 1 1\r\n"},
        {"tabs", k + "\n1\t1\t1\n"},
        {"a key cut short", k.substr(0, 20) + "\n1 1 1\n"},
        {"a NUL in the verdicts", k + std::string("\n1 \0 1\n", 7)},
        {"empty", ""},
    };
    for (const auto& r : rows) {
        int v[kSlots] = {7, 7, 7};
        EXPECT_EQ(store_verdict_parse(r.text.data(), r.text.size(), kKey, v), 0) << r.what;
        // 3 x 7 = 21. The numbers in these rows are 2 at most, so storing even one of them before
        // refusing the text would lower the sum.
        EXPECT_EQ(v[0] + v[1] + v[2], 21) << r.what << ": verdicts left untouched";
    }
    int v[kSlots];
    std::string good = k + "\n1 1 1\n";
    EXPECT_EQ(store_verdict_parse(good.data(), good.size(), "", v), 0) << "no key of our own";
}

TEST(AstcVerdictFile, SavedThenLoadedForItsKeyOnly)
{
    Folder f;
    std::string p = f.path(kVerdictFile);
    int v[kSlots] = {0, 1, 1};
    ASSERT_EQ(store_verdict_save(p.c_str(), kKey, v), 1);
    EXPECT_EQ(get(p), std::string(kKey) + "\n0 1 1\n");
    int back[kSlots] = {};
    ASSERT_EQ(store_verdict_load(p.c_str(), kKey, back), 1);
    EXPECT_EQ(memcmp(back, v, sizeof v), 0);
    // The file is whole and loaded a moment ago; only the key asked for differs. A missing file
    // gives the same 0, so a caller cannot tell the two apart.
    EXPECT_EQ(store_verdict_load(p.c_str(), "10de:2684:00000000000000000000000000000000", back), 0);
    EXPECT_EQ(store_verdict_load(f.path("none.txt").c_str(), kKey, back), 0);

    put(p, std::string(kKey) + "\n0 1");   // cut short, as by a crash of a writer without the atomic write
    EXPECT_EQ(store_verdict_load(p.c_str(), kKey, back), 0);
    put(p, "");
    EXPECT_EQ(store_verdict_load(p.c_str(), kKey, back), 0);
}

// The save replaces the file by a rename: a hard link to the old file keeps
// the old bytes (a rewrite in place would change both names), a longer old
// file leaves nothing behind, and no temporary stays in the folder.
TEST(AstcVerdictFile, TheSaveReplacesTheFileWhole)
{
    Folder f;
    std::string p = f.path(kVerdictFile), other = f.path("old-link");
    const std::string old = "1002:73bf:32352e302e372d327e62706f31322b31\n1 1 1\n# a longer file than the new one\n";
    put(p, old);
    // Must come before the save, while the name still leads to the old file. Without the link the
    // check of the old bytes would mean nothing, hence the ASSERT.
    ASSERT_EQ(link(p.c_str(), other.c_str()), 0);
    int v[kSlots] = {1, 0, 1};
    ASSERT_EQ(store_verdict_save(p.c_str(), kKey, v), 1);
    EXPECT_EQ(get(p), std::string(kKey) + "\n1 0 1\n");
    EXPECT_EQ(get(other), old);
    // Two names are expected: the verdict file and the link.
    std::vector<std::string> names = f.names();
    EXPECT_EQ(names.size(), 2u) << "a temporary was left behind";
}

TEST(AstcVerdictFile, AFailedSaveWritesNothing)
{
    Folder f;
    // The parent folder does not exist, so neither the file nor a temporary beside it can be
    // created.
    std::string p = f.dir + "/no-such-folder/" + kVerdictFile;
    int v[kSlots] = {1, 1, 1};
    EXPECT_EQ(store_verdict_save(p.c_str(), kKey, v), 0);
    EXPECT_EQ(get(p), "<missing>");
    EXPECT_EQ(store_verdict_save(f.path(kVerdictFile).c_str(), "", v), 0) << "no key";
    // Covers both failed saves: the first must not create the missing folder, the second must
    // leave no file or temporary in a folder that does exist.
    EXPECT_TRUE(f.names().empty());
}

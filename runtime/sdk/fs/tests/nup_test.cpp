// The .nup reader against hand-built golden bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdk/fs/fs_internal.h"
#include "sdk/fs/tests/nup_writer.h"

namespace {

// One title, romfs root (dir 0) holding the file "a" (raw, 3 bytes "xyz").
// Bytes laid out by hand from the format tables.
std::string golden(const char* fname)
{
    size_t nl = strlen(fname);
    std::string t(48 + 64 + 24 + 80, '\0');
    put32(t, 0, 0x01434F54);
    put32(t, 4, 1);          // titles
    put64(t, 8, 1);          // nd
    put64(t, 16, 1);         // nf
    put32(t, 48 + 12, 7);    // no exefs (index >= nd)
    put32(t, 48 + 16, 0);    // romfs root = dir 0
    put32(t, 112 + 8, 0);    // first child
    put32(t, 112 + 12, 1);   // one child
    t.append("\x01\x00\x00\x00", 4);   // child: nd + 0 = file 0
    uint64_t pool = t.size();
    t += fname;
    put64(t, 24, pool);
    put64(t, 32, nl);
    put32(t, 136, 0);
    put32(t, 136 + 4, (uint32_t)nl);
    put64(t, 136 + 8, 3);
    put64(t, 136 + 16, 16 + t.size());
    put64(t, 136 + 24, 3);
    std::string f(16, '\0');
    put32(f, 0, 0x0150554E);
    put32(f, 8, 16);
    return f + t + "xyz";
}

TEST(Nup, GoldenAndNames)
{
    struct Case { const char* name; const char* why; } cases[] = {
        {"a", nullptr}, {".", "bad name"}, {"..", "bad name"}, {"...", nullptr},
    };
    for (const Case& c : cases) {
        std::string img = golden(c.name);
        NupList out[2];
        const char* why = nup_parse_image((const uint8_t*)img.data(), img.size(), out, nullptr);
        if (!c.why) {
            ASSERT_EQ(why, nullptr) << c.name;
            ASSERT_EQ(out[1].n, 1u);
            EXPECT_STREQ(out[1].e[0].name, c.name);
            EXPECT_EQ(out[1].e[0].size, 3u);
            EXPECT_EQ(img.substr(out[1].e[0].offset, 3), "xyz");
            nup_list_free(&out[1]);
        } else {
            EXPECT_STREQ(why, c.why) << c.name;
        }
    }
}

// Directory records shared many times over describe trees far larger than the
// table: each budget is met by a table of a few KB, refused with its reason,
// quickly and without building the tree.
TEST(Nup, SharedDirectoriesAreBounded)
{
    struct Case {
        const char* what;
        std::string img;
        const char* why;
    };
    std::vector<Case> cases;
    {
        // 64 levels where each directory lists the next one twice: 2^63 paths, each
        // of about 128 bytes, so the path bytes run out first.
        std::vector<std::vector<uint32_t>> dirs(63);
        for (uint32_t d = 0; d + 1 < 63; d++)
            dirs[d] = {d + 1, d + 1};
        cases.push_back({"deep", nup_shared_toc(dirs, 0, "d"), "directory tree too large (more than 512 MiB of paths)"});
        // Long names: the same budget after a few thousand nodes.
        cases.push_back({"long names", nup_shared_toc(dirs, 0, std::string(4000, 'n')),
                         "directory tree too large (more than 512 MiB of paths)"});
    }
    {
        // Two levels of 4,097 children: 16.8 million short paths.
        std::vector<std::vector<uint32_t>> dirs(3);
        dirs[0].assign(4097, 1);
        dirs[1].assign(4097, 2);
        cases.push_back({"wide", nup_shared_toc(dirs, 0, "w"), "directory tree too large (more than 16000000 entries reached)"});
    }
    {
        // One file listed 1,024 times in a folder listed 1,024 times: 2^20 files.
        std::vector<std::vector<uint32_t>> dirs(2);
        dirs[0].assign(1024, 1);
        dirs[1].assign(1024, 2);   // file 0
        cases.push_back({"files", nup_shared_toc(dirs, 1, "f"), "too many files (more than 1000000 or 64 MiB of names)"});
        // Below the budget the same shape is read (and layered to one file).
        dirs[0].assign(900, 1);
        cases.push_back({"files within the budget", nup_shared_toc(dirs, 1, "f"), nullptr});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t t0 = plat_now_ns();
        NupList out[2];
        const char* why = nup_parse_image((const uint8_t*)c.img.data(), c.img.size(), out, nullptr);
        EXPECT_LT(c.img.size(), 40000u);
        if (c.why) {
            EXPECT_STREQ(why, c.why);
        } else {
            ASSERT_EQ(why, nullptr);
            ASSERT_EQ(out[1].n, 1u);
            EXPECT_STREQ(out[1].e[0].name, "f/f");
            nup_list_free(&out[0]);
            nup_list_free(&out[1]);
        }
        EXPECT_LT(plat_now_ns() - t0, 20000000000ull) << "seconds, not minutes";
    }
}

// Names as the tools print them: nothing in a name can start a line or drive
// the terminal; plain UTF-8 stays as it is.
TEST(PackShown, EscapesControlCharacters)
{
    struct Case { const char* in; const char* out; } cases[] = {
        {"data/x.bin", "data/x.bin"},
        {"a\nverify: 0 damaged", "a\\nverify: 0 damaged"},
        {"\r\t", "\\r\\t"},
        {"\x1b[2J", "\\x1b[2J"},
        {"back\\slash", "back\\\\slash"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b", "csi\\x9b"},          // U+009B, a C1 control
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},   // é and U+00A0 kept
    };
    char buf[64];
    for (const Case& c : cases)
        EXPECT_STREQ(pack_shown(c.in, buf, sizeof buf), c.out) << c.in;
    // Cut to fit, never past the buffer, and never in the middle of an escape.
    EXPECT_STREQ(pack_shown("abcdefghij", buf, 10), "abcdef...");
    EXPECT_STREQ(pack_shown("abcde\nfgh", buf, 10), "abcde...");
    EXPECT_STREQ(pack_shown("abcdefgh", buf, 10), "abcdefgh");
}

} // namespace

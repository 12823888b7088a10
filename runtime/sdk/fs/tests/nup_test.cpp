// The .nup reader against hand-built golden bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

TEST(Nup, SharedDirectoriesAreBounded)
{
    // 64 levels where each directory lists the next one twice: 2^63 paths.
    const int nd = 63;
    std::string t(48 + 64 + 24 * nd, '\0');
    put32(t, 0, 0x01434F54);
    put32(t, 4, 1);
    put64(t, 8, nd);
    put32(t, 48 + 12, 999);
    put32(t, 48 + 16, 0);
    for (int d = 0; d < nd; d++) {
        put32(t, 112 + 24 * d, 0);
        put32(t, 112 + 24 * d + 4, 1);
        put32(t, 112 + 24 * d + 8, d < nd - 1 ? 2 * d : 0);
        put32(t, 112 + 24 * d + 12, d < nd - 1 ? 2 : 0);
    }
    for (int d = 0; d < nd - 1; d++)
        for (int k = 0; k < 2; k++)
            t.append(4, '\0'), put32(t, t.size() - 4, (uint32_t)(d + 1));
    put64(t, 24, t.size());
    t += "d";
    put64(t, 32, 1);
    std::string f(16, '\0');
    put32(f, 0, 0x0150554E);
    put32(f, 8, 16);
    std::string img = f + t;
    NupList out[2];
    EXPECT_STREQ(nup_parse_image((const uint8_t*)img.data(), img.size(), out, nullptr), "too many entries");
}

} // namespace

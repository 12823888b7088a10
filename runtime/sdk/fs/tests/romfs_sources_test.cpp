// The game-data index over sources a user's disk may hold: entries that are not
// regular files, overlays, and requests at the edges of what a read accepts.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"
#include "sdk/fs/tests/nup_writer.h"
#include "run.h"

namespace {

const char kShaX[] = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";       // "x"
const char kShaEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";   // ""

// Runs fn in a child that a SIGALRM ends when it waits far longer than any of
// these steps takes: a wait shows as 128 + 14.
int in_child(const std::function<int()>& fn, std::string* err)
{
    return run_child([&]() {
        alarm(10);
        return fn();
    }, err);
}

// A FIFO (tar and zip extractors make them) must never be waited on: with no
// writer, an open of it for reading blocks for ever.
TEST(RomfsSources, NonRegularFilesAreNeverWaitedOn)
{
    TempDir d;
    std::string romfs = d.file("romfs"), mods = d.file("mods");
    plat_file_mkdir_p(romfs.c_str());
    plat_file_mkdir_p(mods.c_str());
    ASSERT_TRUE(write_text(romfs + "/f", "x"));
    ASSERT_EQ(mkfifo((romfs + "/p").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(d.file("pipe.nup").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((mods + "/n").c_str(), 0600), 0);
    write_text(mods + "/x", "x");
    std::string piped = d.file("piped");
    plat_file_mkdir_p(piped.c_str());
    ASSERT_EQ(mkfifo((piped + "/manifest.tsv").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string manifest;   // empty: no overlays
        std::function<int()> run;
        int code;
        std::string message;
    } cases[] = {
        {"a FIFO is not a package", "",
         [&] {
             const std::string p = d.file("pipe.nup");
             return nup_is(p.c_str()) == 0 && pack_is(p.c_str()) == 0 && !pack_open(p.c_str()) ? 0 : 1;
         },
         0, "pack " + d.file("pipe.nup") + ": neither a .nup nor a .nx package"},
        {"a FIFO in the data folder opens as missing", "",
         [&] {
             uint64_t h = 0;
             if (romfs_mount("rom") || romfs_open(&h, "rom:/f", 1))
                 return 2;
             romfs_close(h);
             return romfs_open(&h, "rom:/p", 1) == FS_NOT_FOUND ? 0 : 1;
         },
         0, ""},
        {"an added overlay that is a FIFO is missing", "n\t1\t" + std::string(kShaX) + "\t-\n",
         [] { return romfs_mount("rom") ? 2 : 0; }, 70, "RomFS overlay: " + mods + "/n missing"},
        {"a FIFO replaced by an overlay is unreadable", "p\t1\t" + std::string(kShaX) + "\t" + kShaEmpty + "\n",
         [] { return romfs_mount("rom") ? 2 : 0; }, 70, "RomFS: p unreadable"},
        {"a FIFO manifest is no manifest", "",
         [&] {
             setenv("QELT_ROMFS_MODS", piped.c_str(), 1);
             return romfs_mount("rom") ? 2 : 0;
         },
         0, "RomFS overlay: none (" + piped + "/manifest.tsv)"},
    };
    for (const Case& c : cases) {
        std::string err;
        int code = in_child([&] {
            rt_config()->romfs = romfs.c_str();
            if (!c.manifest.empty()) {
                write_text(mods + "/manifest.tsv", c.manifest);
                setenv("QELT_ROMFS_MODS", mods.c_str(), 1);
            }
            return c.run();
        }, &err);
        EXPECT_EQ(code, c.code) << c.what << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
    }
}

// The overlays still replace and add files when their files are regular, and an
// overlay changed after the start check ends the run at its next open.
TEST(RomfsSources, OverlaysReplaceAndAdd)
{
    TempDir d;
    std::string romfs = d.file("romfs"), mods = d.file("mods");
    plat_file_mkdir_p((romfs + "/dir").c_str());
    plat_file_mkdir_p((mods + "/dir").c_str());
    ASSERT_TRUE(write_text(romfs + "/dir/f", "x"));
    ASSERT_TRUE(write_text(mods + "/dir/f", "yy"));
    ASSERT_TRUE(write_text(mods + "/dir/n", "x"));
    ASSERT_TRUE(write_text(mods + "/manifest.tsv",
                           "# replaced, then added\n"
                           "dir/f\t2\tef90d9c1ec76b1edc9edfaf2c0c05359c10ccc49ae8ecf7b7fd25ce9c02e86a4\t" +
                               std::string(kShaX) + "\n\ndir/n\t1\t" + kShaX + "\t-\n"));
    std::string err;
    int code = in_child([&] {
        rt_config()->romfs = romfs.c_str();
        setenv("QELT_ROMFS_MODS", mods.c_str(), 1);
        if (romfs_mount("rom") || romfs_overlay_count() != 2)
            return 2;
        for (auto [path, want] : {std::pair<const char*, const char*>{"rom:/dir/f", "yy"}, {"rom:/dir/n", "x"}}) {
            uint64_t h = 0, n = 0, size = 0;
            char buf[8] = {};
            if (romfs_open(&h, path, 1) || romfs_size(&size, h) || size != strlen(want) ||
                romfs_read(&n, h, 0, buf, sizeof buf) || n != size || memcmp(buf, want, n) != 0)
                return 3;
            romfs_close(h);
        }
        // Same size, another file: made while the first still exists, so its inode differs.
        if (!write_text(mods + "/dir/f.new", "zz") || rename((mods + "/dir/f.new").c_str(), (mods + "/dir/f").c_str()))
            return 5;
        uint64_t h = 0;
        romfs_open(&h, "rom:/dir/f", 1);
        return 4;
    }, &err);
    EXPECT_EQ(code, 70) << err;
    EXPECT_NE(err.find("RomFS overlay " + mods + "/dir/f is missing or changed since the start check"), std::string::npos)
        << err;
}

// A read of nothing may come without a buffer, from every kind of source: a
// loose file, a raw and a compressed package entry.
TEST(RomfsSources, EmptyReadsNeedNoBuffer)
{
    TempDir d;
    std::string romfs = d.file("romfs"), nup = d.file("game.nup");
    plat_file_mkdir_p(romfs.c_str());
    ASSERT_TRUE(write_text(romfs + "/f", "loose"));
    ASSERT_TRUE(write_text(nup, nup_build({{"exefs/main", "m"},
                                           {"romfs/raw", "raw bytes"},
                                           {"romfs/z", std::string(5000, 'z'), true}})));
    struct Case {
        std::string source;
        const char* path;
        uint64_t size;
    } cases[] = {{romfs, "rom:/f", 5}, {nup, "rom:/raw", 9}, {nup, "rom:/z", 5000}};
    for (const Case& c : cases) {
        std::string err;
        int code = in_child([&] {
            rt_config()->romfs = c.source.c_str();
            uint64_t h = 0, n = 7;
            if (romfs_mount("rom") || romfs_open(&h, c.path, 1))
                return 2;
            for (uint64_t at : {(uint64_t)0, c.size / 2, c.size}) {
                n = 7;
                if (romfs_read(&n, h, (int64_t)at, nullptr, 0) != FS_OK || n != 0)
                    return 3;
            }
            if (romfs_read(&n, h, (int64_t)c.size + 1, nullptr, 0) != FS_BAD_ROMFS)
                return 4;
            romfs_close(h);
            return 0;
        }, &err);
        EXPECT_EQ(code, 0) << c.path << "\n" << err;
    }
}

}  // namespace

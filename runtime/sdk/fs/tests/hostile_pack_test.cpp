// Hostile packages: small files, built from the format tables, that declare
// huge entries, shared records, oversized zstd windows, names that print lines
// of their own or a damaged newest generation. "--unpack" and "--verify" run on
// each under a 512 MiB address-space limit; each is refused as damaged (with its
// reason) or read correctly, and nothing is written outside DEST.
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <functional>

#include "sdk/fs/tests/pack_fixture.h"
#include "qelt_test_paths.h"

namespace {

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

constexpr uint64_t MiB = 1u << 20;

// The executable with an address-space limit (setrlimit RLIMIT_AS in the child,
// by the shell's ulimit). The product binary carries no ASan, so the limit holds.
RunResult limited(uint64_t kib, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                  QELT_BINARY_DIR "/qelt"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// A file's bytes checked against a generator, piece by piece (files of hundreds of MiB).
using Check = std::function<bool(const std::string& path)>;
Check zeros(uint64_t size)
{
    return [size](const std::string& path) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return false;
        std::vector<char> buf(MiB);
        uint64_t got = 0;
        bool ok = true;
        for (size_t n; (n = fread(buf.data(), 1, buf.size(), f)) > 0; got += n)
            for (size_t i = 0; i < n; i++)
                ok &= buf[i] == 0;
        fclose(f);
        return ok && got == size;
    };
}
Check repeated(const nxw::Bytes& unit, uint64_t times)
{
    return [unit, times](const std::string& path) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return false;
        std::vector<uint8_t> buf(unit.size());
        uint64_t n = 0;
        while (fread(buf.data(), 1, buf.size(), f) == buf.size() && buf == unit)
            n++;
        bool end = fgetc(f) == EOF;
        fclose(f);
        return end && n == times;
    };
}
Check same(const std::string& want)
{
    return [want](const std::string& path) { return read_text(path) == want; };
}

struct Case {
    const char* what;
    std::string ext;
    std::function<std::string()> make;   // the package's bytes
    std::vector<std::string> args;       // after PACKAGE; "DEST" stands for the folder
    int code;
    std::vector<std::string> says;       // in standard output or error
    std::vector<std::string> never;      // lines (or text) that must not appear
    std::map<std::string, Check> files;  // unpack: every file below DEST
};

std::string nup(const std::vector<NupFile>& f) { return nup_build(f); }

// Shared directory records: 62 levels each listing the next twice, a file at the bottom.
std::string nup_shared_dirs()
{
    std::vector<std::vector<uint32_t>> dirs(63);
    for (uint32_t d = 0; d + 1 < 63; d++)
        dirs[d] = {d + 1, d + 1};
    dirs[62] = {63};   // file 0
    return nup_shared_toc(dirs, 1, "d");
}

// Six 600 MiB entries that all name one zstd stream (of zeros), besides exefs/main.
std::string nup_six_shared_entries()
{
    std::vector<NupFile> f{{"exefs/main", "m"}};
    for (int i = 0; i < 6; i++) {
        NupFile e{"romfs/big" + std::to_string(i), "", true};
        e.stored = zstd_rle_frame(600 * MiB, 21), e.size = 600 * MiB, e.same_as = i ? 1 : -1;
        f.push_back(e);
    }
    return nup(f);
}

// An archive of `files` files of `each` MiB, every chunk of every file naming one
// zstd block of 1 MiB of zeros.
std::string nx_shared_block(int files, uint64_t each)
{
    nxw::Model m;
    m.manifest.put(0, "exefs/main", nxw::pattern(100, 1));
    uint32_t first = 0;
    for (int i = 0; i < files; i++) {
        uint32_t id = m.manifest.put(0, "romfs/f" + std::to_string(i), nxw::Bytes(MiB, 0), true, 20);
        m.manifest.files[id].repeat = each;
        if (i == 0)
            first = id;
        else
            m.manifest.files[id].blocks_of = first;
    }
    return nx_of(m);
}

// Generation 2 in slot 1 names a Manifest whose digest does not match; slot 0
// holds the consistent generation 1.
std::string nx_damaged_newest()
{
    nxw::Built b = nxw::build(nx_model(small_game()));
    memcpy(&b.bytes[4096], &b.bytes[0], 256);
    nxw::put64(b.bytes, 4096 + 216, 2);
    b.bytes[4096 + 152] ^= 1;   // the Manifest SHA-256
    nxw::reseal_slot(b.bytes, 1);
    return std::string(b.bytes.begin(), b.bytes.end());
}

const std::string kFakeLine = "verify: 0 files, 0 bytes, 0 damaged in 0.0 s";

std::vector<Case> cases()
{
    std::string zs31 = zstd_rle_frame(2048 * MiB, 31);   // a 2 GiB window in a 64 KB frame
    std::string too_much = ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge);
    return {
        {"shared directory records", "nup", nup_shared_dirs, {"--verify"}, 1,
         {"is not a readable .nup or .nx package (too many files (more than 1000000 or 64 MiB of names))"}},
        {"shared directory records", "nup", nup_shared_dirs, {"--unpack", "DEST"}, 1,
         {"is not a readable .nup or .nx package (too many files (more than 1000000 or 64 MiB of names))"}},
        {"six 600 MiB entries on one zstd stream", "nup",
         nup_six_shared_entries,
         {"--verify"}, 0, {"verify: 7 files, ", " 0 damaged in ", "verify: 6 files checked in structure and size only"}},
        {"six 600 MiB entries on one zstd stream", "nup",
         nup_six_shared_entries,
         {"--unpack", "DEST", "romfs/big3"}, 0, {"unpack: 1 files, 629145600 bytes"}, {},
         {{"romfs/big3", zeros(600 * MiB)}}},
        {"an entry asking for a 2 GiB zstd window", "nup",
         [] {
             NupFile e{"romfs/wide", "", true};
             e.stored = zstd_rle_frame(1024 * MiB, 31), e.size = 1024 * MiB;
             return nup({{"exefs/main", "m"}, e});
         },
         {"--verify"}, 1,
         {"not checked: romfs/wide (its zstd window is above the 128 MiB the tools decode)\n",
          "verify: 1 files not checked: their zstd window is above", " 0 damaged in "}},
        // An inner stream whose window is above what the tools decode is not
        // checked, never called damaged: the frames are intact (zstd -d with
        // --long=31 and --long=28 decodes them to zeros).
        {"a .zs entry asking for a 2 GiB window", "nup",
         [zs31] { return nup({{"exefs/main", "m"}, {"romfs/x.zs", zs31}}); }, {"--verify"}, 1,
         {"not checked: romfs/x.zs (its zstd window is above the 128 MiB the tools decode)\n",
          "verify: 1 files not checked: their zstd window is above", " 0 damaged in "},
         {"damaged: ", too_much}},
        {"a .zs entry with a 256 MiB window", "nup",
         [] { return nup({{"exefs/main", "m"}, {"romfs/w28.zs", zstd_rle_frame(256 * MiB, 28)}}); }, {"--verify"}, 1,
         {"not checked: romfs/w28.zs (its zstd window is above the 128 MiB the tools decode)\n",
          "verify: 1 files not checked: their zstd window is above", " 0 damaged in "},
         {"damaged: "}},
        {"a .zs entry asking for a 2 GiB window", "nup",
         [zs31] { return nup({{"exefs/main", "m"}, {"romfs/x.zs", zs31}}); }, {"--unpack", "DEST"}, 0, {}, {},
         {{"exefs/main", same("m")}, {"romfs/x.zs", same(zs31)}}},
        {"four 600 MiB files on one .nx block", "nx", [] { return nx_shared_block(4, 600); }, {"--verify"}, 0,
         {"verify: 5 files, ", " 0 damaged in "}, {"not checked"}},
        {"four 600 MiB files on one .nx block", "nx", [] { return nx_shared_block(4, 600); },
         {"--unpack", "DEST", "romfs/f2"}, 0, {}, {}, {{"romfs/f2", repeated(nxw::Bytes(MiB, 0), 600)}}},
        {"a name that prints lines of its own", "nup",
         [] {
             return nup({{"exefs/main", "m"},
                         {"romfs/a\n" + kFakeLine + "\nprogress 1 1", std::string(5000, 'a'), true, true},
                         {"romfs/b\x1b[2Jc", "bell\a"}});
         },
         {"--verify"}, 1,
         {"damaged: romfs/a\\n" + kFakeLine + "\\nprogress 1 1 (does not read back)\n", " 1 damaged in "},
         {"\n" + kFakeLine + "\n", "\nprogress 1 1\n"}},
        {"a name that prints lines of its own", "nup",
         [] { return nup({{"exefs/main", "m"}, {"romfs/new\nline", "x"}, {"romfs/z\n" + kFakeLine, "zz", true, true}}); },
         {"--unpack", "DEST"}, 1, {"unpack: z\\n" + kFakeLine + ": cannot read (damaged data)\n"},
         {"\n" + kFakeLine + "\n"}, {{"exefs/main", same("m")}, {"romfs/new\nline", same("x")}}},
        {"a damaged newest generation", "nx", nx_damaged_newest, {"--verify"}, 1,
         {"verify: generation 1 read; the newer generation 2 was refused (Manifest SHA-256 mismatch)\n",
          " 0 damaged in "}},
        {"a damaged newest generation", "nx", nx_damaged_newest, {"--unpack", "DEST", "romfs/datab"}, 0,
         {"unpack: generation 1 read; the newer generation 2 was refused (Manifest SHA-256 mismatch)\n"}, {},
         {{"romfs/datab", same("z")}}},
    };
}

TEST(HostilePackages, RefusedOrReadWithinMemory)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.what) + " " + c.args[0]);
        TempDir d;
        std::string pkg = d.file("p." + c.ext), dest = d.file("dest");
        std::string bytes = c.make();
        EXPECT_LT(bytes.size(), 200000u) << "a small file";
        ASSERT_TRUE(write_text(pkg, bytes));
        std::vector<std::string> args{c.args[0], pkg};
        for (size_t i = 1; i < c.args.size(); i++)
            args.push_back(c.args[i] == "DEST" ? dest : c.args[i]);
        RunResult r = limited(512 * 1024, args);
        std::string all = r.out + r.err;
        EXPECT_EQ(r.code, c.code) << all;
        for (const std::string& s : c.says)
            EXPECT_TRUE(has(all, s)) << "missing: " << s << "\n" << all;
        for (const std::string& s : c.never)
            EXPECT_FALSE(has(all, s)) << "printed: " << s << "\n" << all;
        // Nothing but the package and what DEST holds.
        int outside = 0;
        plat_fs_list(d.path.c_str(), [](const char* name, int, uint64_t, void* p) -> int {
            *(int*)p += strcmp(name, "p.nup") && strcmp(name, "p.nx") && strcmp(name, "dest");
            return 1;
        }, &outside);
        EXPECT_EQ(outside, 0);
        std::vector<std::string> found;
        std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir, const std::string& rel) {
            struct Ctx { std::vector<std::pair<std::string, int>> e; } ctx;
            plat_fs_list(dir.c_str(), [](const char* name, int kind, uint64_t, void* p) -> int {
                ((Ctx*)p)->e.push_back({name, kind});
                return 1;
            }, &ctx);
            for (auto& [name, kind] : ctx.e) {
                std::string r2 = rel.empty() ? name : rel + "/" + name;
                if (kind == 1)
                    walk(dir + "/" + name, r2);
                else
                    found.push_back(r2);
            }
        };
        walk(dest, "");
        std::sort(found.begin(), found.end());
        std::vector<std::string> want;
        for (auto& [p, check] : c.files)
            want.push_back(p);
        EXPECT_EQ(found, want);
        for (auto& [p, check] : c.files)
            EXPECT_TRUE(check(dest + "/" + p)) << p << " holds other bytes";
    }
}

// Running out of memory is said as such: a good entry whose 128 MiB zstd window
// cannot be had under a small limit is not checked, never called damaged.
TEST(HostilePackages, OutOfMemoryIsNotDamage)
{
    TempDir d;
    NupFile e{"romfs/window27", "", true};
    e.stored = zstd_rle_frame(256 * MiB, 27), e.size = 256 * MiB;
    ASSERT_TRUE(write_text(d.file("p.nup"), nup({{"exefs/main", "m"}, e})));
    RunResult r = limited(120 * 1024, {"--verify", d.file("p.nup")});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "not checked: romfs/window27 (out of memory)\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "verify: 1 files not checked: out of memory\n")) << r.out;
    EXPECT_FALSE(has(r.out, "damaged: ")) << r.out;
    // Without the limit the same package verifies.
    r = qelt({"--verify", d.file("p.nup")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " 0 damaged in ")) << r.out;
}

// What verify cannot see is said: a flipped byte of a raw .nup entry reads as
// good bytes, so the raw entries are counted as not checked.
TEST(HostilePackages, UncheckedEntriesAreCounted)
{
    TempDir d;
    ASSERT_TRUE(write_text(d.file("p.nup"), nup({{"exefs/main", "main", false, true},
                                                 {"romfs/a", std::string(3000, 'a'), false, true},
                                                 {"romfs/z", std::string(3000, 'z'), true}})));
    RunResult r = qelt({"--verify", d.file("p.nup")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "verify: 2 files not checked: stored raw, and a .nup package keeps no checksum for them\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "verify: 1 files checked in structure and size only: zstd streams without a checksum\n"))
        << r.out;
    // A .nx archive checks every block: nothing to add.
    ASSERT_TRUE(write_text(d.file("p.nx"), nx_of(nx_model(small_game()))));
    r = qelt({"--verify", d.file("p.nx")});
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(has(r.out, "not checked")) << r.out;
    EXPECT_FALSE(has(r.out, "only")) << r.out;
}

// The "not readable" line says why without the log.
TEST(HostilePackages, UnreadableSaysWhy)
{
    TempDir d;
    ASSERT_TRUE(write_text(d.file("t.nx"), nx_of(nx_model({{"exefs/other", "o"}, {"romfs/f", "f"}}))));
    ASSERT_TRUE(write_text(d.file("junk"), "not a package at all"));
    struct Row {
        std::string path, why;
    } rows[] = {
        {d.file("missing.nup"), "no such file"},
        {d.path, "a folder"},
        {d.file("junk"), "its first bytes are neither a .nup nor a .nx mark"},
        {d.file("t.nx"), "snapshot failed: no game snapshot with exefs/main"},
    };
    for (const Row& row : rows)
        for (const char* tool : {"--verify", "--unpack"}) {
            std::vector<std::string> args{tool, row.path};
            if (tool[2] == 'u')
                args.push_back(d.file("out"));
            RunResult r = qelt(args);
            EXPECT_EQ(r.code, 1);
            EXPECT_TRUE(has(r.err, std::string(tool + 2) + ": " + row.path + " is not a readable .nup or .nx package (" +
                                       row.why + ")\n"))
                << r.err;
        }
}

} // namespace

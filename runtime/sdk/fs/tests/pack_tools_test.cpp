// "--unpack" and "--verify" run as the executable runs them, on .nup packages
// and .nx archives made from one tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "sdk/fs/tests/pack_fixture.h"
#include "qelt_test_paths.h"

namespace {

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The progress lines of a run: each "progress D T", D never shrinking, and (unpack)
// the last D = T. Verify prints only when a step of total / 100 + 1 is crossed,
// so its last line may stop short of the total.
void expect_progress(const std::string& out, uint64_t total, bool ends_at_total = true)
{
    std::istringstream in(out);
    std::string line;
    uint64_t last = 0;
    int n = 0;
    while (std::getline(in, line)) {
        unsigned long d = 0, t = 0;
        if (sscanf(line.c_str(), "progress %lu %lu", &d, &t) != 2)
            continue;
        EXPECT_EQ(t, total) << line;
        EXPECT_GE(d, last) << line;
        last = d, n++;
    }
    EXPECT_GT(n, 0) << out;
    if (ends_at_total)
        EXPECT_EQ(last, total) << out;
}

uint64_t total_of(const Tree& t)
{
    uint64_t n = 0;
    for (auto& [p, d] : t)
        n += d.size();
    return n;
}

struct Format {
    const char* ext;
    std::string (*make)(const Tree&);
};
const Format kFormats[] = {
    {"nup", [](const Tree& t) { return nup_of(t); }},
    {"nx", [](const Tree& t) { return nx_of(nx_model(t)); }},
};

TEST(PackTools, UnpackWritesTheTreeOfEitherFormat)
{
    Tree tree = small_game();
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.ext);
        TempDir d;
        std::string pkg = d.file(std::string("t.") + f.ext);
        ASSERT_TRUE(write_text(pkg, f.make(tree)));
        RunResult r = qelt({"--unpack", pkg, d.file("out")});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "unpack: 7 files, " + std::to_string(total_of(tree)) + " bytes\n")) << r.out;
        expect_progress(r.out, total_of(tree));
        EXPECT_TREE(read_tree(d.file("out")), tree);
        // Again over the tree it wrote: existing files are overwritten.
        write_text(d.file("out/romfs/data/y.txt"), "changed");
        ASSERT_EQ(qelt({"--unpack", pkg, d.file("out")}).code, 0);
        EXPECT_TREE(read_tree(d.file("out")), tree);
        EXPECT_EQ(qelt({"--verify", pkg}).code, 0);
    }
}

TEST(PackTools, DryRunAndPrefixes)
{
    TempDir d;
    ASSERT_TRUE(write_text(d.file("t.nup"), nup_of(small_game())));
    struct Case {
        std::vector<std::string> prefixes;
        std::vector<std::string> files;   // written, relative to DEST
    } cases[] = {
        {{"romfs/data"}, {"romfs/data/deep/er/z", "romfs/data/x.bin", "romfs/data/y.txt"}},
        {{"romfs/da"}, {}},   // prefixes match whole components
        {{"romfs/datab", "exefs/main"}, {"exefs/main", "romfs/datab"}},
        {{"romfs"}, {"romfs/data/deep/er/z", "romfs/data/x.bin", "romfs/data/y.txt", "romfs/datab", "romfs/empty"}},
    };
    Tree all = small_game();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefixes[0]);
        Tree want;
        for (const std::string& p : c.files)
            want[p] = all[p];
        std::string count = "unpack: " + std::to_string(want.size()) + " files, " + std::to_string(total_of(want)) + " bytes\n";
        std::vector<std::string> args{QELT_BINARY_DIR "/qelt", "--unpack", d.file("t.nup"), "-"};
        args.insert(args.end(), c.prefixes.begin(), c.prefixes.end());
        RunResult dry = run_program(args, {}, d.path);
        EXPECT_EQ(dry.code, 0) << dry.err;
        EXPECT_TRUE(has(dry.out, count)) << dry.out;
        EXPECT_FALSE(has(dry.out, "progress")) << dry.out;
        std::string dest = d.file("out-" + std::to_string(&c - cases));
        args[3] = dest;
        RunResult r = run_program(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.out, count)) << r.out;
        EXPECT_TREE(read_tree(dest), want);
    }
    // The dry runs in the package's folder made nothing there named "-".
    EXPECT_EQ(plat_fs_kind(d.file("-").c_str()), -1);
}

TEST(PackTools, VerifyReportsDamage)
{
    Tree tree = small_game();
    std::vector<NupFile> files;
    for (auto& [p, data] : tree)
        files.push_back({p, data, data.size() > 1000, p == "romfs/data/x.bin"});
    TempDir d;
    ASSERT_TRUE(write_text(d.file("bad.nup"), nup_build(files)));
    RunResult r = qelt({"--verify", d.file("bad.nup")});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "damaged: romfs/data/x.bin (does not read back)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "verify: 7 files, " + std::to_string(total_of(tree)) + " bytes, 1 damaged in ")) << r.out;
    expect_progress(r.out, total_of(tree), false);
    // Unpack stops at the damaged entry.
    r = qelt({"--unpack", d.file("bad.nup"), d.file("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "unpack: data/x.bin: cannot read")) << r.err;
}

TEST(PackTools, UsageAndUnreadablePackages)
{
    TempDir d;
    write_text(d.file("three"), "NUP");
    ASSERT_TRUE(write_text(d.file("t.nup"), nup_of(small_game())));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"--verify"}, 2, "usage: Qelt --verify PACKAGE\n"},
        {{"--unpack"}, 2, "usage: Qelt --unpack PACKAGE DEST [PREFIX...]\n"},
        {{"--unpack", d.file("three")}, 2, "usage: Qelt --unpack PACKAGE DEST [PREFIX...]\n"},
        {{"--verify", d.file("three")}, 1, "verify: " + d.file("three") + " is not a readable .nup or .nx package"},
        {{"--unpack", d.path, "-"}, 1, "unpack: " + d.path + " is not a readable .nup or .nx package"},
        // An empty DEST names no folder: the files would land below "/". (The
        // prefix selects nothing, so that a run without the check writes nothing.)
        {{"--unpack", d.file("t.nup"), "", "romfs/none"}, 2, "usage: Qelt --unpack PACKAGE DEST [PREFIX...]\n"},
    };
    for (const Case& c : cases) {
        RunResult r = qelt(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.size() << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
    }
}

// Nothing of a package lands outside DEST: names that climb out are refused by
// the reader, and a link already inside DEST is not followed.
TEST(PackTools, NothingLeavesDest)
{
    for (const char* bad : {"romfs/../escape", "romfs/a/../../escape", "romfs/./x", "exefs/.."}) {
        SCOPED_TRACE(bad);
        TempDir d;
        Tree t = small_game();
        t[bad] = "oops";
        ASSERT_TRUE(write_text(d.file("t.nup"), nup_of(t)));
        RunResult r = qelt({"--unpack", d.file("t.nup"), d.file("out/in")});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, "bad name")) << r.err;
        EXPECT_EQ(read_tree(d.path).size(), 1u);   // the package alone
        EXPECT_EQ(qelt({"--verify", d.file("t.nup")}).code, 1);
    }
    for (const char* link : {"romfs/data", "romfs", "romfs/data/deep"}) {
        SCOPED_TRACE(link);
        TempDir d;
        ASSERT_TRUE(write_text(d.file("t.nup"), nup_of(small_game())));
        std::string dest = d.file("out"), away = d.file("elsewhere");
        plat_file_mkdir_p((dest + "/" + link).c_str());
        plat_fs_rmdir((dest + "/" + link).c_str());
        plat_file_mkdir_p(away.c_str());
        ASSERT_EQ(symlink(away.c_str(), (dest + "/" + link).c_str()), 0);
        RunResult r = qelt({"--unpack", d.file("t.nup"), dest});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, "damaged (the target lies outside DEST)")) << r.err;
        int dirs = 0;
        plat_fs_list(away.c_str(), [](const char*, int, uint64_t, void* p) -> int { ++*(int*)p; return 1; }, &dirs);
        EXPECT_EQ(dirs, 0) << "files or folders made outside DEST";
    }
}

} // namespace

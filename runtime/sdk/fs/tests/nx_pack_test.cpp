// The .nx adapter: the snapshot it chooses, the parts it flattens, the block
// decoder it gives the reader, and damage seen through the tools.
#include <gtest/gtest.h>
#include <zstd.h>

#include "sdk/fs/fs_internal.h"
#include "core/base/host.h"
#include "sdk/fs/tests/fs_call.h"
#include "sdk/fs/tests/pack_fixture.h"

namespace {

// Builds .nx archives from models held in memory, writes them to a temporary folder and checks
// what comes back out. The path is model, nxw::build, a file on disk, and then one of three
// readers: the pack calls in this process, the qelt executable, or the guest file calls in a child
// process. Damage is made either in the built bytes or in the model before it is built, depending
// on which check should notice it. The block decoder is also tested alone, on zstd frames made
// here. Expected contents come from the same tree or tag the model was filled with.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

nxw::Bytes B(const std::string& s) { return nxw::Bytes(s.begin(), s.end()); }

// Snapshots of one program, each over its own tree {exefs/main, romfs/f}; the
// content of both files names the snapshot. addon: an add-on content snapshot
// of a second application.
struct Snap {
    uint32_t version;
    // When false, the snapshot's file is stored as exefs/other, so the snapshot still has files
    // but no exefs/main.
    bool exefs_main = true;
    bool addon = false;
    uint8_t content = 0;   // first byte of the content id (rows of one version sort by it)
};
// Puts the list into one catalog in list order. Snapshot 0 uses the root directory the model
// already has; each later one gets a directory of its own, so equal paths do not collide. Add-on
// rows are left out of the first application's count, so the rows that belong to it should come
// first in the list.
nxw::Model snapshots(const std::vector<Snap>& list)
{
    nxw::Model m;
    m.catalog.snapshots.clear();
    uint32_t base = 0;
    for (size_t i = 0; i < list.size(); i++) {
        uint32_t root = 0;
        if (i > 0) {
            // Taken before the push, so it is the index the new directory will have.
            root = (uint32_t)m.manifest.dirs.size();
            m.manifest.dirs.push_back({});
        }
        std::string tag = "s" + std::to_string(i);
        m.manifest.put(root, list[i].exefs_main ? "exefs/main" : "exefs/other", B(tag));
        m.manifest.put(root, "romfs/f", B(tag));
        nxw::Snap s;
        s.numeric_version = list[i].version;
        s.root_directory = root;
        s.content_id[0] = list[i].content;
        if (list[i].addon) {
            nxw::App a2 = m.catalog.apps[0];
            // The copy gets the next id and no program, and its first snapshot is the row about to
            // be pushed, whose index is i.
            a2.id++, a2.first_program = nxw::NI, a2.program_count = 0, a2.first_snapshot = (uint32_t)i, a2.flags = 2;
            m.catalog.apps.push_back(a2);
            s.program_index = nxw::NI, s.type = 2;
        } else {
            base++;
        }
        m.catalog.snapshots.push_back(s);
    }
    // Add-on rows are not counted: for {game, add-on} both counts are 1 although the catalog holds
    // two rows.
    m.catalog.apps[0].snapshot_count = base;
    m.catalog.programs[0].snapshot_count = base;
    return m;
}

// The romfs/f chosen from an archive of these snapshots, or "" when it does not open.
std::string chosen(const TempDir& d, const std::string& name, const nxw::Model& m)
{
    std::string path = d.file(name);
    if (!write_text(path, nx_of(m)))
        return "write failed";
    Pack* p = pack_open(path.c_str());
    if (!p)
        return "";
    EXPECT_STREQ(pack_format(p), "nx");
    const PackEntry* e;
    // Part 1 is romfs; each snapshot has just one file there, so another count would mean that
    // trees were mixed.
    if (pack_entries(p, 1, &e) != 1)
        return "romfs count";
    uint8_t* data = pack_read_whole(p, &e[0]);
    std::string s = data ? std::string((char*)data, e[0].size) : "unreadable";
    free(data);
    return s;
}

TEST(NxPack, ChoosesTheNewestGameSnapshot)
{
    struct Case {
        const char* what;
        std::vector<Snap> snaps;
        const char* want;
    } cases[] = {
        {"one", {{0}}, "s0"},
        {"newer version", {{0}, {131072}}, "s1"},
        {"equal versions: the later", {{5}, {5, true, false, 1}}, "s1"},
        {"add-on content never", {{0}, {999999, true, true}}, "s0"},
        {"only snapshots with exefs/main", {{0}, {131072, false}}, "s0"},
        {"none with exefs/main", {{0, false}}, ""},
    };
    TempDir d;
    // c refers to the array element itself, so the pointer difference is the case's index and each
    // archive gets its own name, "0.nx" to "5.nx".
    for (const Case& c : cases)
        EXPECT_EQ(chosen(d, std::to_string(&c - cases) + ".nx", snapshots(c.snaps)), c.want) << c.what;
}

TEST(NxPack, PartsAreSortedAndRangedReadsWork)
{
    Tree t = small_game();
    t["romfs/B"] = "upper";   // sorts before "data" in byte order
    // Sorting names folder by folder would put the folder "data" before "data-1", so this entry
    // shows that whole paths are compared after flattening.
    t["romfs/data-1"] = "dash";   // '-' sorts before '/': "data-1" before "data/..."
    nxw::Model m = nx_model(t);
    // Put into the model and not into t, so the expected list below does not hold it.
    m.manifest.put(0, "other/ignored", B("x"));   // outside both parts
    TempDir d;
    ASSERT_TRUE(write_text(d.file("t.nx"), nx_of(m)));
    Pack* p = pack_open(d.file("t.nx").c_str());
    ASSERT_TRUE(p);
    EXPECT_EQ(pack_file(p), nullptr);
    std::vector<std::string> got;
    for (int part = 0; part < 2; part++) {
        const PackEntry* e;
        size_t n = pack_entries(p, part, &e);
        for (size_t i = 0; i < n; i++) {
            got.push_back(std::string(part ? "romfs/" : "exefs/") + e[i].name);
            EXPECT_EQ(e[i].kind, 2);
            EXPECT_EQ(e[i].offset, 0u);
            EXPECT_EQ(e[i].size, t[got.back()].size());
            // Holds for the large files too, although nx_model asks for zstd above 1000 bytes: a
            // .nx entry reports its plain size as stored.
            EXPECT_EQ(e[i].stored, e[i].size);
        }
    }
    // "exefs/" sorts before "romfs/", so the map's order is also part 0 followed by part 1.
    std::vector<std::string> want;
    for (auto& [path, data] : t)
        want.push_back(path);
    EXPECT_EQ(got, want);   // std::map orders as strcmp does
    const PackEntry* e;
    size_t n = pack_entries(p, 1, &e);
    const PackEntry* z = nullptr;
    for (size_t i = 0; i < n; i++)
        if (strcmp(e[i].name, "data/deep/er/z") == 0)
            z = &e[i];
    ASSERT_TRUE(z);
    const std::string& zd = t["romfs/data/deep/er/z"];
    char buf[70000];
    // The file is 70000 bytes long. 65530+20 ends at 65550 and so crosses 65536; 70000+0 is an
    // empty read at the end and succeeds; 70000+1 and 1+70000 both end at 70001 and are refused
    // whole, not shortened.
    struct Range { uint64_t off, len; int ok; } ranges[] = {
        {0, 70000, 1}, {65530, 20, 1}, {69999, 1, 1}, {70000, 0, 1}, {70000, 1, 0}, {1, 70000, 0},
    };
    for (const Range& r : ranges) {
        // Cleared each time, so bytes left by an earlier range cannot pass for this one's.
        memset(buf, 0, sizeof buf);
        ASSERT_EQ(pack_read_at(p, z, r.off, buf, r.len), r.ok) << r.off << "+" << r.len;
        if (r.ok)
            EXPECT_EQ(std::string(buf, r.len), zd.substr(r.off, r.len)) << r.off;
    }
}

TEST(NxPack, NoRomfsFolderGivesAnEmptyPart)
{
    TempDir d;
    ASSERT_TRUE(write_text(d.file("t.nx"), nx_of(nx_model({{"exefs/main", "m"}}))));
    Pack* p = pack_open(d.file("t.nx").c_str());
    ASSERT_TRUE(p);
    const PackEntry* e;
    EXPECT_EQ(pack_entries(p, 0, &e), 1u);
    EXPECT_EQ(pack_entries(p, 1, &e), 0u);
}

// One zstd frame of data, with or without the content size in its header. The buffer starts at the
// worst-case size and is cut to what was written.
std::string frame(const std::string& data, bool with_size)
{
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress2(c, &out[0], out.size(), data.data(), data.size()));
    ZSTD_freeCCtx(c);
    return out;
}

TEST(NxPack, BlockDecoderTakesExactlyOneSizedFrame)
{
    std::string data = bytes_of(5000, 7), one = frame(data, true);
    // In the 9000-byte cases room is not the reason for refusal: the two frames hold 5001 bytes
    // together, which would fit. Capacity is tested by the pair 5000 and 4999 on the same frame.
    struct Case {
        const char* what;
        std::string in;
        size_t capacity;
        bool ok;
    } cases[] = {
        {"one frame", one, 5000, true},
        {"room to spare", one, 9000, true},
        {"two frames", one + frame("x", true), 9000, false},
        {"bytes after the frame", one + std::string(4, '\0'), 9000, false},
        {"no content size", frame(data, false), 9000, false},
        {"content larger than the capacity", one, 4999, false},
        {"cut short", one.substr(0, one.size() - 1), 9000, false},
        {"not zstd", std::string(64, 'a'), 9000, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.capacity);
        size_t written = 0, consumed = 0;
        bool ok = nx_zstd_block(nullptr, (const uint8_t*)c.in.data(), c.in.size(), out.data(), c.capacity, &written,
                                &consumed);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            EXPECT_EQ(written, data.size());
            // The whole input must be reported as used, not only the output size be right.
            EXPECT_EQ(consumed, c.in.size());
            EXPECT_EQ(std::string((char*)out.data(), written), data);
        }
    }
}

// The tools over a damaged archive: a flipped block byte is found by verify; a
// renamed file breaks the snapshot identity and the archive does not open.
TEST(NxPack, DamageSeenByTheTools)
{
    for (bool zstd : {false, true}) {
        SCOPED_TRACE(zstd ? "zstd" : "raw");
        TempDir d;
        Tree t = small_game();
        t["romfs/zz-victim.bin"] = bytes_of(40000, 9);   // the last file: its block is the last
        // Built directly and not through nx_of, because the layout is needed to find the block to
        // damage.
        nxw::Built b = nxw::build(nx_model(t, zstd));
        ASSERT_FALSE(b.layout.block_offsets.empty());
        // Only block data changes, so the archive still opens and the damage shows when the file
        // is read.
        b.bytes[b.layout.block_offsets.back() + 5] ^= 0x40;
        ASSERT_TRUE(write_text(d.file("flip.nx"), std::string(b.bytes.begin(), b.bytes.end())));
        RunResult r = qelt({"--verify", d.file("flip.nx")});
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "damaged: romfs/zz-victim.bin (does not read back)\n")) << r.out;
        // The seven files of small_game and the victim: verify goes on counting past damage, while
        // unpack fails with an error.
        EXPECT_TRUE(has(r.out, "verify: 8 files, ")) << r.out;
        EXPECT_TRUE(has(r.out, " bytes, 1 damaged in ")) << r.out;
        r = qelt({"--unpack", d.file("flip.nx"), d.file("out")});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, "unpack: zz-victim.bin: cannot read")) << r.err;
    }
    TempDir d;
    nxw::Model m = nx_model(small_game());
    nxw::Model renamed = m;
    renamed.catalog.snapshots[0].auto_identity = false;
    // Computed from m, which keeps the old name, so the stored identity no longer fits the renamed
    // tree.
    renamed.catalog.snapshots[0].identity = nxw::identity_of(m, 0);
    uint64_t size = 0;
    for (auto& [p, data] : small_game())
        size += data.size();
    // 3000 + 100 + 300000 + 5 + 70000 + 1 + 0 = 373106. A rename leaves this sum as it is, so the
    // size cannot be what fails.
    renamed.catalog.snapshots[0].logical_size = size;
    for (nxw::MDir& dir : renamed.manifest.dirs)
        for (nxw::MEntry& e : dir.entries)
            if (e.name == "y.txt")
                e.name = "z.txt";   // still the last entry of its folder: sorted
    ASSERT_TRUE(write_text(d.file("renamed.nx"), nx_of(renamed)));
    RunResult r = qelt({"--unpack", d.file("renamed.nx"), d.file("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "NX " + d.file("renamed.nx") + ": mount failed: snapshot identity mismatch")) << r.err;
    EXPECT_TRUE(has(r.err, "unpack: " + d.file("renamed.nx") + " is not a readable .nup or .nx package")) << r.err;
    // -1 means that nothing exists there: the package is refused before DEST is made.
    EXPECT_EQ(plat_fs_kind(d.file("out").c_str()), -1);
    // The same model with its own identity opens: the rename alone is the fault.
    renamed.catalog.snapshots[0].auto_identity = true;
    ASSERT_TRUE(write_text(d.file("resealed.nx"), nx_of(renamed)));
    EXPECT_EQ(qelt({"--verify", d.file("resealed.nx")}).code, 0);
}

// The game's data index over a .nx archive: the game opens, sizes and reads
// files of the romfs part, in pieces that cross the archive's chunks.
TEST(NxPack, GameDataIndexReadsThroughTheArchive)
{
    TempDir d;
    Tree t = small_game();
    ASSERT_TRUE(write_text(d.file("t.nx"), nx_of(nx_model(t))));
    std::string path = d.file("t.nx");
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        // Only a pointer is handed over, so path is a named string that outlives the calls.
        rt_config()->romfs = path.c_str();
        if (call.result(fs_fn("_ZN2nn2fs8MountRomEPKcPvm"), {U("rom"), 0, 0}) != 0)
            return "mount";
        // The five romfs files of small_game, the empty one included; the two exefs files are not
        // rows.
        if (romfs_file_count() != 5)
            return "row count " + std::to_string(romfs_file_count());
        char tmp[64];
        if (romfs_source_path(0, tmp, sizeof tmp))
            return "a .nx row has a host source";
        // Problems are gathered so that one bad file does not hide the others; "" at the end means
        // that all went well.
        std::string faults;
        for (auto& [p, data] : t) {
            if (p.rfind("romfs/", 0) != 0)
                continue;
            // Drops the six characters of "romfs/": "romfs/data/y.txt" is opened as
            // "rom:/data/y.txt".
            std::string rom = "rom:/" + p.substr(6);
            uint64_t h = 0;
            if (call.result(fs_fn("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci"), {U(&h), U(rom.c_str()), 1})) {
                faults += rom + ": open\n";
                continue;
            }
            std::string got;
            // Smaller than the largest files: 300000 bytes take seven full reads and one of 20000,
            // then a read at the end that gives 0 and stops the loop. The empty file stops at its
            // first read.
            std::vector<char> buf(40000);
            for (uint64_t off = 0;;) {
                uint64_t n = 0;
                if (call.result(fs_fn("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm"),
                                {U(&n), h, off, U(buf.data()), buf.size()})) {
                    faults += rom + ": read\n";
                    break;
                }
                if (n == 0)
                    break;
                got.append(buf.data(), n);
                off += n;
            }
            call(fs_fn("_ZN2nn2fs9CloseFileENS0_10FileHandleE"), {h});
            if (got != data)
                faults += rom + ": " + std::to_string(got.size()) + " bytes unlike the tree's\n";
        }
        return faults + call.faults;
    }), "");
}

// Two messages are expected: the .nx reader's own reason, and the general one from the pack layer
// once no format has accepted the file.
TEST(NxPack, NoGameSnapshotIsLogged)
{
    TempDir d;
    ASSERT_TRUE(write_text(d.file("t.nx"), nx_of(snapshots({{0, false}}))));
    RunResult r = qelt({"--verify", d.file("t.nx")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "NX " + d.file("t.nx") + ": snapshot failed: no game snapshot with exefs/main")) << r.err;
    EXPECT_TRUE(has(r.err, "pack " + d.file("t.nx") + ": neither a .nup nor a .nx package")) << r.err;
}

} // namespace

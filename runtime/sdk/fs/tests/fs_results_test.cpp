// The nn::fs overrides called as translated code calls them: the result code
// of each service for good and bad requests, and the fatal ends of requests a
// correct game never makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "sdk/fs/fs_internal.h"
#include "core/base/host.h"
#include "sdk/fs/tests/fs_call.h"
#include "sdk/fs/tests/pack_fixture.h"

namespace {


// Pairs a short word used in the tables below with the mangled symbol under which fs_fn finds the
// override.
struct Fn {
    const char* word;
    const char* mangled;
};
// The mangled names carry the parameter types, which tell overloads apart: ReadFile starts with a
// pointer for the count of bytes read, while ReadFileExact has no such output and so has to treat
// a short read as an error.
const Fn kFns[] = {
    {"OpenFile", "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci"},
    {"GetFileSize", "_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE"},
    {"CloseFile", "_ZN2nn2fs9CloseFileENS0_10FileHandleE"},
    {"GetEntryType", "_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc"},
    {"ReadFile", "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm"},
    {"ReadFileExact", "_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm"},
    {"WriteFile", "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE"},
    {"SetFileSize", "_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl"},
    {"FlushFile", "_ZN2nn2fs9FlushFileENS0_10FileHandleE"},
    {"CreateFile", "_ZN2nn2fs10CreateFileEPKcl"},
    {"DeleteFile", "_ZN2nn2fs10DeleteFileEPKc"},
    {"RenameFile", "_ZN2nn2fs10RenameFileEPKcS2_"},
    {"CreateDirectory", "_ZN2nn2fs15CreateDirectoryEPKc"},
    {"DeleteDirectoryRecursively", "_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc"},
    {"OpenDirectory", "_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci"},
    {"ReadDirectory", "_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl"},
    {"GetDirectoryEntryCount", "_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE"},
    {"CloseDirectory", "_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE"},
    {"MountSaveData", "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE"},
    {"MountSaveDataReadOnly", "_ZN2nn2fs21MountSaveDataReadOnlyEPKcNS_13ApplicationIdERKNS_7account3UidE"},
    {"MountTemporaryStorage", "_ZN2nn2fs21MountTemporaryStorageEPKc"},
    {"MountCacheStorage", "_ZN2nn2fs17MountCacheStorageEPKci"},
    {"CreateCacheStorage", "_ZN2nn2fs18CreateCacheStorageEill"},
    {"Unmount", "_ZN2nn2fs7UnmountEPKc"},
    {"Commit", "_ZN2nn2fs6CommitEPKc"},
    {"GetSaveDataSize", "_ZN2nn2fs15GetSaveDataSizeEPlS1_RKNS_7account3UidE"},
    {"GetFreeSpaceSize", "_ZN2nn2fs16GetFreeSpaceSizeEPlPKc"},
    {"QueryMountRomCacheSize", "_ZN2nn2fs22QueryMountRomCacheSizeEPm"},
};

// An unknown word is reported as a test failure and gives nullptr, so a new service needs a row in
// kFns before a test can name it.
GuestFn F(const char* word)
{
    for (const Fn& f : kFns)
        if (strcmp(f.word, word) == 0)
            return fs_fn(f.mangled);
    ADD_FAILURE() << word;
    return nullptr;
}

// A profile with a save mounted as "save" (working copy), the committed save
// read-only as "ro", temporary storage as "temp"; in the save: f100 (100
// bytes), dir/ with two folders and one file.
struct Storage {
    // Collects faults of its own in call.faults; the tests append them to their result, so a call
    // with the right code can still fail the test.
    GuestCall call;
    // Filled by account_uid during setup. Tests derive another user's id from it.
    uint64_t uid[2] = {0, 0};
    // Returns "" on success, otherwise a word for the step that failed. The profile must be set
    // before storage is first used, since a later fs_host_set_profile is fatal; for that reason
    // each setup runs in a child process of its own.
    std::string setup(const std::string& profile)
    {
        fs_host_set_profile(profile.c_str());
        storage_init();
        account_uid(uid);
        // result gives the service's code, with 0 for success, so the chain stops at the first
        // mount that fails.
        if (call.result(F("MountSaveData"), {U("save"), U(uid)}) ||
            call.result(F("MountSaveDataReadOnly"), {U("ro"), FS_GAME_APP_ID, U(uid)}) ||
            call.result(F("MountTemporaryStorage"), {U("temp")}))
            return "mounts";
        std::string hundred(100, 'h');
        // opt stands in as an all-zero write option. The service takes the option by reference,
        // hence its address in the calls.
        uint64_t h = 0, opt = 0;
        // Parents come before children, as CreateDirectory refuses a folder whose parent is
        // missing. dir also has to exist before dir/file is created below.
        for (const char* d : {"save:/dir", "save:/dir/a", "save:/dir/b"})
            if (call.result(F("CreateDirectory"), {U(d)}))
                return d;
        // All three files are created with size 0; f100 gets its bytes from the writes that
        // follow.
        for (const char* f : {"save:/f100", "save:/dir/file", "temp:/t"})
            if (call.result(F("CreateFile"), {U(f), 0}))
                return f;
        // A write of zero bytes at offset 0 does not pass the end of the empty file, so it has to
        // succeed even in mode 2, which may not extend a file.
        if (call.result(F("OpenFile"), {U(&h), U("save:/f100"), 2}) ||
            call.result(F("WriteFile"), {h, 0, U(hundred.data()), 0, U(&opt)}))
            return "open f100";
        call(F("CloseFile"), {h});
        // Mode 6 is write (2) plus append (4). The file is still empty, so writing 100 bytes
        // extends it, which mode 2 alone would refuse with FS_NO_APPEND.
        if (call.result(F("OpenFile"), {U(&h), U("save:/f100"), 6}) ||
            call.result(F("WriteFile"), {h, 0, U(hundred.data()), 100, U(&opt)}))
            return "write f100";
        // Closing here leaves no file handle open after setup, which the table-full test counts
        // on.
        call(F("CloseFile"), {h});
        return "";
    }
};

// One call and its expected code. args holds only the arguments that matter, in the service's
// parameter order; run_row supplies the rest.
struct Row {
    const char* what;
    const char* fn;
    std::vector<uint64_t> args;
    uint32_t want;
};

// body's faults, run in a child over the storage set up in prof ("" when
// none).
std::string with_storage(const TempDir& prof, const std::function<std::string(Storage&)>& body)
{
    // The child keeps mounts and open handles away from other tests, whose own setup needs a fresh
    // process. Faults come back as text, so an empty string means success.
    return in_child([&]() -> std::string {
        Storage s;
        std::string why = s.setup(prof.path);
        if (!why.empty())
            return "setup: " + why;
        return body(s);
    });
}

uint32_t run_row(GuestCall& call, const Row& r)
{
    std::vector<uint64_t> a = r.args;
    // The call below reads a[0] to a[7] whatever the row holds, so short lists are filled with
    // zeros: {wr, -1} becomes wr, -1 and six zeros.
    a.resize(8, 0);
    return call.result(F(r.fn), {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]});
}

// All rows share one storage and the handles opened at the top, so order matters. The table runs
// while f100 is still 100 bytes long; the append that makes it 105 comes only after it.
TEST(FsResults, CodesOfTheServices)
{
    TempDir prof;
    EXPECT_EQ(with_storage(prof, [&](Storage& s) -> std::string {
        GuestCall& call = s.call;
        uint64_t rd = 0, wr = 0, ap = 0, dh = 0, out = 0, out2 = 0, opt = 0;
        uint32_t type = 0;
        // Large enough for the biggest transfer the rows expect to succeed, the exact read of 100
        // bytes.
        char buf[200];
        // Three handles on the same file: read only, write without append, and write with append.
        // The results are not tested here; a failed open leaves the handle 0, and the rows that
        // use it then give wrong codes.
        call(F("OpenFile"), {U(&rd), U("save:/f100"), 1});
        call(F("OpenFile"), {U(&wr), U("save:/f100"), 2});
        call(F("OpenFile"), {U(&ap), U("save:/f100"), 6});
        // Mode 2 lists files only, so the listing at the end must skip the folders a and b.
        call(F("OpenDirectory"), {U(&dh), U("save:/dir"), 2});
        // Differs from the mounted user by one in the first word, enough to name a user without a
        // save.
        uint64_t other_uid[2] = {s.uid[0] + 1, s.uid[1]};
        // Both low parts, 1000 and 200, stay below the table limits of 1024 and 256 tested in
        // BrokenGameRequests. They look like handles that could exist but were never opened, so
        // the services must look beyond the range of the value.
        const uint64_t bad_handle = 0x200000000ull | 1000, bad_dir = 0x300000000ull | 200;
        // The numbers sit on the edges of the 100-byte file. Writing 10 bytes at 95 would end at
        // 105 and needs append, while 10 at 90 ends exactly at 100 and passes. A size of
        // UINT64_MAX - 5 at offset 10 wraps to an end of 4, which would look valid if only the sum
        // were compared. An exact read of 20 at 90 finds just 10 bytes. A row added here must not
        // change the length of f100 or the entries of dir, because later rows and the closing
        // checks rely on them.
        const Row rows[] = {
            // Paths.
            {"path ok", "GetEntryType", {U(&type), U("save:/f100")}, 0},
            {"repeated slashes", "GetEntryType", {U(&type), U("save:/dir//file")}, 0},
            {"trailing slash", "GetEntryType", {U(&type), U("save:/dir/")}, 0},
            {"dot component", "GetEntryType", {U(&type), U("save:/dir/./file")}, FS_BAD_PATH},
            {"dot-dot component", "GetEntryType", {U(&type), U("save:/dir/../f100")}, FS_BAD_PATH},
            {"trailing dot", "GetEntryType", {U(&type), U("save:/name.")}, FS_BAD_PATH},
            {"trailing space", "GetEntryType", {U(&type), U("save:/name ")}, FS_BAD_PATH},
            {"star", "GetEntryType", {U(&type), U("save:/na*me")}, FS_BAD_PATH},
            {"control character", "GetEntryType", {U(&type), U("save:/na\x01me")}, FS_BAD_PATH},
            {"no slash after the colon", "GetEntryType", {U(&type), U("save:f100")}, FS_BAD_PATH},
            {"no colon", "GetEntryType", {U(&type), U("f100")}, FS_BAD_PATH},
            {"null path", "GetEntryType", {U(&type), 0}, FS_BAD_PATH},
            {"unknown mount", "GetEntryType", {U(&type), U("nosuch:/f100")}, FS_NOT_FOUND},
            {"missing entry", "GetEntryType", {U(&type), U("save:/missing")}, FS_NOT_FOUND},
            {"null output", "GetEntryType", {0, U("save:/f100")}, FS_BAD_ARG},
            // Opening.
            {"open a folder", "OpenFile", {U(&out), U("save:/dir"), 1}, FS_NOT_FOUND},
            {"open mode 0", "OpenFile", {U(&out), U("save:/f100"), 0}, FS_BAD_ARG},
            {"open mode 8", "OpenFile", {U(&out), U("save:/f100"), 8}, FS_BAD_ARG},
            {"open append only", "OpenFile", {U(&out), U("save:/f100"), 4}, FS_BAD_ARG},
            {"open null output", "OpenFile", {0, U("save:/f100"), 1}, FS_BAD_ARG},
            {"open for writing read-only", "OpenFile", {U(&out), U("ro:/anything"), 2}, FS_NOT_FOUND},
            // Reading and writing.
            {"write past the end without append", "WriteFile", {wr, 95, U(buf), 10, U(&opt)}, FS_NO_APPEND},
            {"write inside", "WriteFile", {wr, 90, U(buf), 10, U(&opt)}, 0},
            {"write on a read handle", "WriteFile", {rd, 0, U(buf), 1, U(&opt)}, FS_BAD_MODE},
            {"write negative offset", "WriteFile", {wr, (uint64_t)-1, U(buf), 1, U(&opt)}, FS_BAD_ARG},
            {"write null buffer", "WriteFile", {wr, 0, 0, 1, U(&opt)}, FS_BAD_ARG},
            {"write whose end wraps", "WriteFile", {wr, 10, U(buf), UINT64_MAX - 5, U(&opt)}, FS_BAD_ARG},
            {"append past the largest offset", "WriteFile", {ap, (uint64_t)INT64_MAX, U(buf), 1, U(&opt)}, FS_BAD_ARG},
            {"write bad handle", "WriteFile", {bad_handle, 0, U(buf), 1, U(&opt)}, FS_BAD_ARG},
            {"read without count output", "ReadFile", {0, rd, 90, U(buf), 20}, FS_BAD_ARG},
            {"read on a write handle", "ReadFile", {U(&out), wr, 0, U(buf), 1}, FS_BAD_MODE},
            {"read negative offset", "ReadFile", {U(&out), rd, (uint64_t)-5, U(buf), 1}, FS_BAD_ARG},
            {"read bad handle", "ReadFile", {U(&out), bad_handle, 0, U(buf), 1}, FS_BAD_ARG},
            {"read short, exact", "ReadFileExact", {rd, 90, U(buf), 20}, FS_BAD_ARG},
            {"read whole, exact", "ReadFileExact", {rd, 0, U(buf), 100}, 0},
            {"size negative", "SetFileSize", {wr, (uint64_t)-1}, FS_BAD_ARG},
            {"size on a read handle", "SetFileSize", {rd, 10}, FS_BAD_MODE},
            {"file size bad handle", "GetFileSize", {U(&out), bad_handle}, FS_BAD_ARG},
            {"file size null output", "GetFileSize", {0, rd}, FS_BAD_ARG},
            {"flush bad handle", "FlushFile", {bad_handle}, FS_BAD_ARG},
            // Changing the tree.
            {"create existing", "CreateFile", {U("save:/f100"), 0}, FS_EXISTS},
            {"create negative size", "CreateFile", {U("save:/neg"), (uint64_t)-1}, FS_BAD_ARG},
            {"create on a read-only mount", "CreateFile", {U("ro:/x"), 0}, FS_READ_ONLY},
            {"create in a missing folder", "CreateFile", {U("save:/no/x"), 0}, FS_NOT_FOUND},
            {"delete a folder as a file", "DeleteFile", {U("save:/dir")}, FS_BAD_ARG},
            {"delete a missing file", "DeleteFile", {U("save:/missing")}, FS_NOT_FOUND},
            {"folder with a missing parent", "CreateDirectory", {U("save:/no/sub")}, FS_NOT_FOUND},
            {"folder that exists", "CreateDirectory", {U("save:/dir")}, FS_EXISTS},
            {"delete tree of a file", "DeleteDirectoryRecursively", {U("save:/f100")}, FS_NOT_FOUND},
            {"rename across mounts", "RenameFile", {U("save:/dir/file"), U("temp:/file")}, FS_BAD_PATH},
            {"rename onto an existing file", "RenameFile", {U("save:/dir/file"), U("save:/f100")}, FS_EXISTS},
            {"rename a missing file", "RenameFile", {U("save:/missing"), U("save:/m2")}, FS_NOT_FOUND},
            // Folders.
            {"open a file as a folder", "OpenDirectory", {U(&out), U("save:/f100"), 3}, FS_NOT_FOUND},
            {"folder mode 0", "OpenDirectory", {U(&out), U("save:/dir"), 0}, FS_BAD_ARG},
            {"folder mode 4", "OpenDirectory", {U(&out), U("save:/dir"), 4}, FS_BAD_ARG},
            {"read folder negative maximum", "ReadDirectory", {U(&out), U(buf), dh, (uint64_t)-1}, FS_BAD_ARG},
            {"read folder bad handle", "ReadDirectory", {U(&out), U(buf), bad_dir, 1}, FS_BAD_ARG},
            {"count bad handle", "GetDirectoryEntryCount", {U(&out), bad_dir}, FS_BAD_ARG},
            // Mounts and storage.
            {"save of another user", "MountSaveData", {U("other"), U(other_uid)}, FS_NO_STORAGE},
            {"read-only save of another application", "MountSaveDataReadOnly", {U("ro2"), FS_GAME_APP_ID + 1, U(s.uid)}, FS_NO_STORAGE},
            {"mount name in use", "MountTemporaryStorage", {U("save")}, FS_EXISTS},
            {"mount name with a slash", "MountTemporaryStorage", {U("a/b")}, FS_BAD_ARG},
            {"mount name of 32 characters", "MountTemporaryStorage", {U("abcdefghijklmnopqrstuvwxyz012345")}, FS_BAD_ARG},
            {"missing cache", "MountCacheStorage", {U("cache"), 7}, FS_NO_STORAGE},
            {"cache negative index", "CreateCacheStorage", {(uint64_t)-1, 0, 0}, FS_BAD_ARG},
            {"commit unknown mount", "Commit", {U("nosuch")}, FS_NOT_FOUND},
            {"commit temporary storage", "Commit", {U("temp")}, 0},
            {"save size null output", "GetSaveDataSize", {0, U(&out2), U(s.uid)}, FS_BAD_ARG},
            {"free space null path", "GetFreeSpaceSize", {U(&out), 0}, FS_BAD_ARG},
            {"rom cache size null output", "QueryMountRomCacheSize", {0}, FS_BAD_ROMFS},
        };
        // Faults are gathered instead of ending at the first, so one run shows each row with a
        // wrong code.
        std::string faults;
        for (const Row& r : rows) {
            uint32_t got = run_row(call, r);
            if (got != r.want) {
                char line[200];
                // snprintf cuts a message that is too long for the line, so a long row name loses
                // text but cannot overrun the buffer.
                snprintf(line, sizeof line, "%s: %s gave %#x, not %#x\n", r.what, r.fn, got, r.want);
                faults += line;
            }
        }
        // What the good calls did.
        if (call.result(F("WriteFile"), {ap, 95, U(buf), 10, U(&opt)}) != 0)
            faults += "append write failed\n";
        // The size is asked through rd, which was opened before the append, so growth made through
        // one handle has to show in another.
        int64_t size = 0;
        if (call.result(F("GetFileSize"), {U(&size), rd}) != 0 || size != 105)
            faults += "append did not grow the file to 105 bytes: " + std::to_string(size) + "\n";
        int64_t count = 0, n = 0;
        static char entries[4][784];
        // The count is 3 although the folder was opened for files only: it covers a, b and file,
        // whatever the mode. Only ReadDirectory applies the mode, and so returns one entry of the
        // four asked for.
        if (call.result(F("GetDirectoryEntryCount"), {U(&count), dh}) != 0 || count != 3)
            faults += "entry count " + std::to_string(count) + "\n";
        // Checks the layout the game reads: the name starts at byte 0 of each 784-byte entry, and
        // byte 772 holds the type, 1 for a file.
        if (call.result(F("ReadDirectory"), {U(&n), U(entries), dh, 4}) != 0 || n != 1 ||
            strcmp(entries[0], "file") != 0 || entries[0][772] != 1)
            faults += "files-only listing gave " + std::to_string(n) + " entries\n";
        // A row may give the right code and still break a rule the harness watches, so its faults
        // count too.
        return faults + call.faults;
    }), "");
}

// A CreateFile whose size the host refuses (past the largest file the file
// system holds) makes no file: the game may create it again with a size that fits.
TEST(FsResults, RefusedCreateLeavesNoFile)
{
    TempDir prof;
    EXPECT_EQ(with_storage(prof, [&](Storage& s) -> std::string {
        std::string faults;
        uint32_t type = 0;
        // Runs on the save and on temporary storage, so both kinds of mount have to clean up after
        // a refused size.
        for (const char* path : {"save:/huge", "temp:/huge"}) {
            // INT64_MAX is the largest size that is not negative, so it gets past the argument
            // check that refuses -1, and the refusal has to come from the host.
            uint32_t r = s.call.result(F("CreateFile"), {U(path), (uint64_t)INT64_MAX});
            if (r == 0)
                faults += std::string(path) + ": the host took a size of 2^63 - 1\n";
            uint32_t t = s.call.result(F("GetEntryType"), {U(&type), U(path)});
            if (t != FS_NOT_FOUND)
                faults += std::string(path) + ": left behind after the refused create (" + std::to_string(t) + ")\n";
            // A leftover file would make this create fail with FS_EXISTS, so success shows that
            // the name is free again.
            if (s.call.result(F("CreateFile"), {U(path), 16}) != 0)
                faults += std::string(path) + ": a second create with a fitting size failed\n";
        }
        return faults + s.call.faults;
    }), "");
}

// Requests a correct game never makes end the run with a message.
TEST(FsResultsDeathTest, FatalRequests)
{
    // This style runs the test program afresh for each death check, so the child makes its own
    // temporary folder. The expected messages therefore contain no folder name.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir prof;
    struct Case {
        const char* what;
        const char* fn;
        std::vector<uint64_t> args;
        // A regular expression searched for in the child's error output, which is why literal
        // parentheses are escaped.
        const char* message;
    } cases[] = {
        {"close of a file never opened", "CloseFile", {0x200000005ull}, "fs: close of invalid file handle 0x200000005"},
        {"close of a value outside the tables", "CloseFile", {0x12345}, "fs: close of invalid file handle 0x12345"},
        {"close of a RomFS handle never opened", "CloseFile", {0x100000009ull}, "RomFS: close of invalid file handle 0x100000009"},
        {"close of a folder never opened", "CloseDirectory", {0x300000003ull}, "fs: close of invalid directory handle 0x300000003"},
        {"unmount of a name never mounted", "Unmount", {U("nosuch")}, "fs: unmount of unknown mount nosuch"},
        {"unmount of null", "Unmount", {0}, "fs: unmount of unknown mount \\(null\\)"},
    };
    // Each case needs its own child, because the first fatal call ends the process. Exit code 70
    // together with the message is the pass. 99 means the setup failed and 0 means the call
    // returned, so neither can be mistaken for the expected end.
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                Storage s;
                if (!s.setup(prof.path).empty())
                    _exit(99);
                run_row(s.call, Row{c.what, c.fn, c.args, 0});
                _exit(0);
            },
            testing::ExitedWithCode(70), c.message)
            << c.what;
    }
    // Setup has already set the profile and started storage. Even the same path must now be
    // refused, so the check depends on when the call is made, not on its value.
    EXPECT_EXIT(
        {
            Storage s;
            if (!s.setup(prof.path).empty())
                _exit(99);
            fs_host_set_profile(prof.path.c_str());
            _exit(0);
        },
        testing::ExitedWithCode(70), "fs_host_set_profile after the first storage use");
}

// The game-data source cannot be used: the run ends naming the reason.
TEST(FsResultsDeathTest, UnusableGameData)
{
    // Forked at the statement (no thread runs yet): the messages name this
    // test's own folders.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The sources are made before the children fork, so each child sees the same folders and the
    // same paths as the expected messages.
    TempDir d;
    plat_file_mkdir_p(d.file("empty").c_str());
    // Holds nothing but names that start with a dot. These do not count as game files, so the
    // folder must be reported just like the empty one.
    plat_file_mkdir_p(d.file("hidden/.git").c_str());
    write_text(d.file("hidden/.dot"), "x");
    write_text(d.file("hidden/.git/x"), "x");
    write_text(d.file("plain.bin"), "not a package");
    // A package that opens properly but has only an exefs entry, which separates "has no RomFS
    // files" from "unreadable".
    write_text(d.file("exefs-only.nx"), nx_of(nx_model({{"exefs/main", "m"}})));
    // Starts from a good model and spoils only its snapshot. The automatic identity is turned off
    // before one is set by hand, and flipping a single bit makes it disagree with the content, so
    // opening the package has to fail.
    nxw::Model bad = nx_model(small_game());
    bad.catalog.snapshots[0].auto_identity = false;
    bad.catalog.snapshots[0].identity = nxw::identity_of(bad, 0);
    bad.catalog.snapshots[0].identity[0] ^= 1;
    bad.catalog.snapshots[0].logical_size = 3000 + 100 + 300000 + 5 + 70000 + 1;
    write_text(d.file("bad.nx"), nx_of(bad));
    struct Case {
        // Full strings, not literals, because the messages contain the temporary folder's path,
        // known only at run time.
        std::string source, message;
    } cases[] = {
        {d.file("missing"), "RomFS " + d.file("missing") + " not found: moved, renamed, or on a card or drive not connected now"},
        {d.file("plain.bin"), "RomFS " + d.file("plain.bin") + " is a file but not a .nup or .nx package this build can open"},
        {d.file("empty"), "RomFS directory " + d.file("empty") + " missing or empty \\(set it with --romfs\\)"},
        {d.file("hidden"), "RomFS directory " + d.file("hidden") + " missing or empty"},
        {d.file("exefs-only.nx"), "RomFS package " + d.file("exefs-only.nx") + " has no RomFS files"},
        {d.file("bad.nx"), "RomFS package " + d.file("bad.nx") + " unreadable \\(see the log\\)"},
    };
    // The configuration is changed inside the child only, so one case's source does not reach the
    // next. fs_init has to end the process itself; reaching _exit(0) fails the case.
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                rt_config()->romfs = c.source.c_str();
                fs_init();
                _exit(0);
            },
            testing::ExitedWithCode(70), c.message)
            << c.source;
    }
}

// Requests that only a broken game makes: a second RomFS mount name, and more
// open files or folders than the tables hold.
TEST(FsResultsDeathTest, BrokenGameRequests)
{
    // Forked at the statement (no thread runs yet): the messages name this
    // test's own folders.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir prof, d;
    // One file is enough for the folder to count as game data, so the first mount can succeed.
    plat_file_mkdir_p(d.file("romfs").c_str());
    write_text(d.file("romfs/f"), "x");
    std::string romfs = d.file("romfs");
    // Code 99 marks a failure of either mount of "a", so the expected end can only come from the
    // mount of "b".
    EXPECT_EXIT(
        {
            GuestCall call;
            rt_config()->romfs = romfs.c_str();
            GuestFn mount = fs_fn("_ZN2nn2fs8MountRomEPKcPvm");
            if (call.result(mount, {U("a"), 0, 0}) || call.result(mount, {U("a"), 0, 0}))
                _exit(99);   // the same name again is accepted
            call(mount, {U("b"), 0, 0});
            _exit(0);
        },
        testing::ExitedWithCode(70), "second RomFS mount b \\(a is mounted\\)");
    // The loop runs 1025 times. Setup closed its files, so 1024 opens fill the table and the last
    // one must end the run. Code 98 would mean that an open returned an error instead.
    EXPECT_EXIT(
        {
            Storage s;
            if (!s.setup(prof.path).empty())
                _exit(99);
            for (int i = 0; i <= 1024; i++) {
                // The handle is dropped on purpose: without a close, each turn keeps one more slot
                // in use.
                uint64_t h = 0;
                if (s.call.result(F("OpenFile"), {U(&h), U("save:/f100"), 1}))
                    _exit(98);
            }
            _exit(0);
        },
        testing::ExitedWithCode(70), "fs: host file handle table full \\(1024\\)");
    // The same for folders, with 257 opens against 256 slots. Folder handles have a table of their
    // own, and setup opens no folder, so it starts empty.
    EXPECT_EXIT(
        {
            Storage s;
            if (!s.setup(prof.path).empty())
                _exit(99);
            for (int i = 0; i <= 256; i++) {
                uint64_t h = 0;
                if (s.call.result(F("OpenDirectory"), {U(&h), U("save:/dir"), 3}))
                    _exit(98);
            }
            _exit(0);
        },
        testing::ExitedWithCode(70), "fs: host directory handle table full \\(256\\)");
}

} // namespace

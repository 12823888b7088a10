// Whole-file reads and writes, the atomic replace and its clean-up, append
// streams, locks, open files and the file-system result codes; failures of
// rename, fsync and write are injected with strace.
#include <gtest/gtest.h>

#include <errno.h>
#include <spawn.h>
#include <sys/mman.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/plat_internal.h"
#include "platform/platform.h"
#include "plat_test_util.h"

extern char** environ;

using plat_test::get;
using plat_test::put;
using plat_test::TempDir;

namespace {

// Helper mode: the binary re-run under strace does one operation and exits
// with its result before the test framework starts.
//   QELT_PLAT_HELPER=atomic:<path>   plat_file_write_atomic(path, "new")
//   QELT_PLAT_HELPER=rename:<from>:<to>  plat_fs_rename(from, to, 1)
__attribute__((constructor)) void helper_mode() {
    const char* h = getenv("QELT_PLAT_HELPER");
    // An ordinary test run has no such variable and goes on to the tests.
    if (!h) return;
    // The result becomes the exit status, which under_strace hands back: 1 for a write that
    // worked, 0 for one that failed.
    if (!strncmp(h, "atomic:", 7)) _exit(plat_file_write_atomic(h + 7, "new", 3));
    if (!strncmp(h, "rename:", 7)) {
        std::string a = h + 7;
        // Splits at the first colon, so the source path must not contain one.
        size_t c = a.find(':');
        _exit(plat_fs_rename(a.substr(0, c).c_str(), a.substr(c + 1).c_str(), 1));
    }
    // An unknown helper string ends with a status that none of the tests expects.
    _exit(120);
}

// Runs the helper under strace with a fault injected; its exit code.
int under_strace(const char* inject, const std::string& helper) {
    // The negative results cannot be mistaken for an exit status, which is 0 to 255: -1 without
    // strace, -2 without the path of this binary, -3 when the spawn fails, -4 when strace did not
    // exit normally.
    if (access("/usr/bin/strace", X_OK) != 0) return -1;
    char exe[4096];
    if (!plat_exe_path(exe, sizeof exe)) return -2;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.push_back(*e);
    env.push_back("QELT_PLAT_HELPER=" + helper);
    // Pointers are taken only once env is complete: a later push_back could move the strings and
    // leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string in = std::string("inject=") + inject;
    // -f also follows threads and children, and the trace itself is thrown away: only the injected
    // fault and the exit status matter.
    const char* argv[] = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", in.c_str(), exe, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/usr/bin/strace", nullptr, nullptr, (char* const*)argv, envp.data()) != 0) return -3;
    int st;
    waitpid(pid, &st, 0);
    // strace ends with the status of the program it ran, so this is the helper's own result.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -4;
}

// A set, because a folder is read in no particular order and the tests compare the whole content
// at once.
std::set<std::string> names(const std::string& dir) {
    std::set<std::string> s;
    plat_file_list(
        dir.c_str(), "",
        [](const char* n, void* c) {
            ((std::set<std::string>*)c)->insert(n);
            return 1;
        },
        &s);
    return s;
}

TEST(FileRead, WholeRegularFilesOnly) {
    TempDir d;
    put(d / "one", "x");
    put(d / "empty", "");
    mkdir((d / "dir").c_str(), 0755);
    mkfifo((d / "fifo").c_str(), 0644);
    // Starts at a wrong value, so the check below shows that the call wrote the size.
    uint64_t n = 99;
    uint8_t* b = plat_file_read((d / "one").c_str(), &n);
    ASSERT_TRUE(b);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(b[0], 'x');
    // The buffer has a zero byte after the content, beyond the reported size. The caller owns it
    // and releases it with free.
    EXPECT_EQ(b[1], 0);
    free(b);
    // Null covers an empty file as well as a missing one, so a caller cannot tell them apart by
    // the pointer. Opening a FIFO without a writer would normally wait for one.
    for (const char* name : {"empty", "dir", "fifo", "missing"})
        EXPECT_EQ(plat_file_read((d / name).c_str(), &n), nullptr) << name << " (a FIFO must not block)";
}

TEST(FileWrite, EmptyFileIsASuccessAndAMissingFolderIsNot) {
    TempDir d;
    EXPECT_EQ(plat_file_write((d / "e").c_str(), "", 0), 1);
    EXPECT_EQ(plat_file_size((d / "e").c_str()), 0);
    // The missing folder is not created on the way; the write just fails.
    EXPECT_EQ(plat_file_write((d / "no/e").c_str(), "a", 1), 0);
    EXPECT_EQ(plat_file_write_atomic((d / "ea").c_str(), "", 0), 1);
    EXPECT_EQ(plat_file_size((d / "ea").c_str()), 0);
}

TEST(AtomicWrite, ReplacesOrCreatesAndLeavesNoTemporary) {
    TempDir d;
    EXPECT_EQ(plat_file_write_atomic((d / "f").c_str(), "one", 3), 1);
    EXPECT_EQ(get(d / "f"), "one");
    EXPECT_EQ(plat_file_write_atomic((d / "f").c_str(), "second", 6), 1);
    EXPECT_EQ(get(d / "f"), "second");
    // Comparing the full listing catches a leftover under whatever name it might have.
    EXPECT_EQ(names(d.path), std::set<std::string>{"f"});
    EXPECT_EQ(plat_file_write_atomic((d / "nofolder/f").c_str(), "x", 1), 0);
}

TEST(AtomicWrite, PlantedLinkAtTheTemporaryNameDoesNotRedirectTheWrite) {
    TempDir d;
    put(d / "victim", "precious");
    // Rebuilds the temporary's name: target, process id, thread id, then .tmp, for example
    // f.41.42.tmp. If the naming scheme changed, the planted link would stay and the last check
    // would fail, so the test cannot pass without meeting the link.
    std::string tmp = d / ("f." + std::to_string(plat_process_id()) + "." + std::to_string(plat_thread_id()) + ".tmp");
    ASSERT_EQ(symlink((d / "victim").c_str(), tmp.c_str()), 0);
    EXPECT_EQ(plat_file_write_atomic((d / "f").c_str(), "data", 4), 1);
    EXPECT_EQ(get(d / "victim"), "precious");
    EXPECT_EQ(get(d / "f"), "data");
    // A link whose target is missing still has kind 2, so -1 means that the link itself is gone.
    EXPECT_EQ(plat_fs_kind(tmp.c_str()), -1) << "the planted name is gone";
}

TEST(AtomicWrite, ReadOnlyTargetIsRefusedBeforeAnythingIsCreated) {
    TempDir d;
    put(d / "ro", "old");
    // The child runs as the file's owner, so it is the missing write bit that refuses the write
    // and not a foreign owner.
    ASSERT_EQ(chown((d / "ro").c_str(), plat_test::NOBODY, plat_test::NOBODY), 0);
    chmod((d / "ro").c_str(), 0444);
    // Root may write anything: the check is made by an unprivileged child.
    int r = plat_test::as_nobody([&] { return plat_file_write_atomic((d / "ro").c_str(), "new", 3); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(get(d / "ro"), "old");
    // The listing shows that no temporary was left beside the target.
    EXPECT_EQ(names(d.path), std::set<std::string>{"ro"});
}

// inject is the strace expression without its leading "inject="; what labels a failed check.
struct Injected {
    const char* inject;
    const char* what;
};

TEST(AtomicWrite, InjectedFailuresKeepTheOldFileAndRemoveTheTemporary) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    // The faults hit three different steps of the write. All three rename calls are named, since
    // the C library may use any of them. With retval=0 the write is not carried out and reports no
    // progress, so a loop that simply tried again would never end.
    const Injected cases[] = {
        {"rename,renameat,renameat2:error=EIO", "rename"},
        {"fsync:error=EIO", "fsync"},
        {"write:retval=0", "a write that moves no byte"},
    };
    for (const Injected& c : cases) {
        TempDir d;
        put(d / "f", "old");
        int r = under_strace(c.inject, "atomic:" + (d / "f"));
        // Exactly 0 is the helper's own failure result; a run that never got going would give a
        // negative number.
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(get(d / "f"), "old") << c.what;
        EXPECT_EQ(names(d.path), std::set<std::string>{"f"}) << c.what;
    }
    TempDir d;
    // Only the 99th fsync would fail, which one small write does not reach. The same set-up then
    // succeeds, so the zeros above come from the faults and not from a broken helper.
    EXPECT_EQ(under_strace("fsync:error=EIO:when=99", "atomic:" + (d / "f")), 1) << "the helper itself works";
    EXPECT_EQ(get(d / "f"), "new");
}

TEST(FsRename, NeverReplacesAlsoWithoutTheExclusiveFlag) {
    TempDir d;
    put(d / "a", "A");
    put(d / "b", "B");
    EXPECT_EQ(plat_fs_rename((d / "a").c_str(), (d / "b").c_str(), 0), PLAT_FS_EXISTS);
    EXPECT_EQ(plat_fs_rename((d / "x").c_str(), (d / "y").c_str(), 0), PLAT_FS_NOT_FOUND);
    EXPECT_EQ(plat_fs_rename((d / "a").c_str(), (d / "c").c_str(), 1), PLAT_FS_OK);
    // Also shows that the refused rename above left the source as it was.
    EXPECT_EQ(get(d / "c"), "A");
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    // A file system without RENAME_NOREPLACE answers EINVAL.
    EXPECT_EQ(under_strace("renameat2:error=EINVAL", "rename:" + (d / "c") + ":" + (d / "b")), PLAT_FS_EXISTS);
    // With the exclusive rename refused by the kernel, the existing target must still be noticed
    // and both files kept.
    EXPECT_EQ(get(d / "b"), "B");
    EXPECT_EQ(get(d / "c"), "A");
    // The same refusal with a free target: the rename must still be carried out by other means.
    EXPECT_EQ(under_strace("renameat2:error=EINVAL", "rename:" + (d / "c") + ":" + (d / "z")), PLAT_FS_OK);
    EXPECT_EQ(get(d / "z"), "A");
}

TEST(AtomicCleanup, DeletesOnlyTemporariesOfEndedProcessesForThatFile) {
    TempDir d;
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping matters: until then the ended child is a zombie and its process id still counts as
    // in use.
    waitpid(gone, nullptr, 0);
    std::string me = std::to_string(plat_process_id());
    std::string dead = std::to_string(gone);
    // Each name misses the pattern cache.bin.<pid>.<number>.tmp in one way: another file, a
    // leading dot, a process id that is no number, a longer ending, a longer base name, and the
    // target itself.
    const char* keep[] = {"other.bin.1.2.tmp", ".cache.bin.1.2.tmp", "cache.bin.x.2.tmp", "cache.bin.1.2.tmpx",
                          "cache.bin2.1.2.tmp", "cache.bin"};
    for (const char* k : keep) put(d / k, "k");
    // Two temporaries with the right pattern whose processes are still running, this one and its
    // parent. They may be in use and must stay.
    put(d / ("cache.bin." + me + ".7.tmp"), "mine");
    put(d / ("cache.bin." + std::to_string(getppid()) + ".1.tmp"), "alive");
    put(d / ("cache.bin." + dead + ".4243.tmp"), "stale");
    // The result is the number of files deleted, here only the one of the ended child.
    EXPECT_EQ(plat_file_atomic_cleanup((d / "cache.bin").c_str()), 1);
    EXPECT_EQ(plat_file_exists((d / ("cache.bin." + dead + ".4243.tmp")).c_str()), 0);
    for (const char* k : keep) EXPECT_EQ(plat_file_exists((d / k).c_str()), 1) << k;
    EXPECT_EQ(plat_file_exists((d / ("cache.bin." + me + ".7.tmp")).c_str()), 1);
    EXPECT_EQ(plat_file_exists((d / ("cache.bin." + std::to_string(getppid()) + ".1.tmp")).c_str()), 1);
}

TEST(Append, WritesSyncsAndTruncatesOnOpen) {
    TempDir d;
    // Old content that must be gone after the open; otherwise the final read would not be just
    // "abc".
    put(d / "log", "previous run");
    PlatAppend a = plat_append_open((d / "log").c_str());
    ASSERT_TRUE(a);
    EXPECT_EQ(plat_append_write(a, "ab", 2), 1);
    // Writing nothing counts as success and adds nothing.
    EXPECT_EQ(plat_append_write(a, "", 0), 1);
    EXPECT_EQ(plat_append_write(a, "c", 1), 1);
    EXPECT_EQ(plat_append_sync(a), 1);
    plat_append_close(a);
    EXPECT_EQ(get(d / "log"), "abc");
    EXPECT_EQ(plat_append_open((d / "no/log").c_str()), nullptr);
}

TEST(FileLock, SecondLockFailsEvenInTheSameProcess) {
    TempDir d;
    EXPECT_EQ(plat_file_lock((d / "instance.lock").c_str()), 1);
    // Classic fcntl record locks do not conflict within one process, so this check would fail with
    // them. The results are 1 for a lock taken, 0 for one already held and -1 when the file cannot
    // be created.
    EXPECT_EQ(plat_file_lock((d / "instance.lock").c_str()), 0);
    EXPECT_EQ(plat_file_lock((d / "no/instance.lock").c_str()), -1);
}

TEST(Paths, TempDirFullPathAndMkdir) {
    // Trailing slashes are cut, but a lone "/" stays, and an unset or empty variable gives /tmp.
    struct Case {
        const char* tmpdir;
        const char* want;
    } cases[] = {{"/var/tmp//", "/var/tmp"}, {nullptr, "/tmp"}, {"", "/tmp"}, {"/", "/"}, {"rel/", "rel"}};
    const char* saved = getenv("TMPDIR");
    // Copied because the loop changes the variable, after which the pointer from getenv may no
    // longer be valid.
    std::string keep = saved ? saved : "";
    for (const Case& c : cases) {
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        char out[64];
        ASSERT_EQ(plat_temp_dir(out, sizeof out), 1);
        EXPECT_STREQ(out, c.want);
        char tiny[3];
        // The result must fit with its terminating zero: "/" needs 2 of the 3 bytes and succeeds,
        // while "rel" needs 4 and fails.
        EXPECT_EQ(plat_temp_dir(tiny, sizeof tiny), strlen(c.want) < 3 ? 1 : 0);
    }
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
    TempDir d;
    plat_file_mkdir_p((d / "a/b/c").c_str());
    EXPECT_EQ(plat_dir_exists((d / "a/b/c").c_str()), 1);
    plat_file_mkdir_p((d / "a/b/c").c_str());  // existing: no harm
    // Longer than the 4096 bytes Linux allows for a path; the call has to come back without harm.
    std::string longp = d.path + "/" + std::string(4100, 'x');
    plat_file_mkdir_p(longp.c_str());
    char full[4096];
    ASSERT_EQ(plat_full_path("rel/x", full, sizeof full), 1);
    EXPECT_EQ(full[0], '/');
    EXPECT_NE(strstr(full, "/rel/x"), nullptr);
    // "/abs" needs 5 bytes with its terminating zero, so a size of 4 is refused.
    EXPECT_EQ(plat_full_path("/abs", full, 4), 0);
}

TEST(OpenFiles, PositionedIoMapsIdsAndSizes) {
    TempDir d;
    put(d / "f", "0123456789");
    PlatFile f = plat_file_open((d / "f").c_str());
    ASSERT_TRUE(f);
    char buf[16];
    // The file has 10 bytes, so 4 bytes asked for at offset 8 give the 2 that are left; at offset
    // 10 the result is 0, not an error.
    EXPECT_EQ(plat_file_pread(f, buf, 4, 8), 2);
    EXPECT_EQ(plat_file_pread(f, buf, 4, 10), 0);
    void* ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The kernel cannot store into a read-only page. The result is -2, apart from both the short
    // count and the 0 at the end of the file.
    EXPECT_EQ(plat_file_pread(f, ro, 4, 0), -2) << "an unwritable destination is told apart";
    munmap(ro, 4096);
    const char* m = (const char*)plat_file_map(f);
    ASSERT_TRUE(m);
    EXPECT_EQ(memcmp(m, "0123", 4), 0);
    PlatFileId id;
    ASSERT_EQ(plat_file_id(f, &id), 1);
    EXPECT_EQ(id.size, 10u);
    EXPECT_GT(plat_file_fs_free(f), 0);
    plat_file_close(f);
    // Starts at a value that is no result code, so the check below shows that success is written
    // too.
    int err = -1;
    PlatFile w = plat_fs_open((d / "f").c_str(), 1, &err);
    ASSERT_TRUE(w);
    EXPECT_EQ(err, PLAT_FS_OK);
    // Writing at 20 extends the 10-byte file to 22 with a gap of zeros between. Cutting it to 4
    // leaves "0123", which the read after the close confirms.
    EXPECT_EQ(plat_file_pwrite(w, "ab", 2, 20), 2);
    EXPECT_EQ(plat_file_set_size(w, 4), PLAT_FS_OK);
    EXPECT_EQ(plat_file_fsync(w), 1);
    plat_file_close(w);
    EXPECT_EQ(get(d / "f"), "0123");
    PlatFile s = plat_file_scratch(d.path.c_str());
    ASSERT_TRUE(s);
    EXPECT_EQ(plat_file_pwrite(s, "zz", 2, 0), 2);
    plat_file_close(s);
    EXPECT_EQ(names(d.path), std::set<std::string>{"f"}) << "the scratch file has no name";
}

TEST(FsCodes, OperationsMapErrorsOntoTheSixCodes) {
    // The codes are plain numbers and not the PLAT_FS_ names, so a renumbering of the constants
    // would show up here.
    struct Map {
        int e, code;
    } maps[] = {{ENOENT, 1}, {ENOTDIR, 1}, {EEXIST, 2}, {ENOTEMPTY, 3}, {EBUSY, 4}, {ETXTBSY, 4}, {EIO, 5}, {EACCES, 5}};
    for (const Map& m : maps) EXPECT_EQ(plat_fs_err(m.e), m.code) << m.e;
    TempDir d;
    put(d / "file", "1");
    mkdir((d / "dir").c_str(), 0755);
    put(d / "dir/inner", "2");
    symlink((d / "dir").c_str(), (d / "link").c_str());
    symlink((d / "gone").c_str(), (d / "dangling").c_str());
    mkfifo((d / "fifo").c_str(), 0644);
    // Kinds: 0 is a file, 1 a folder, 2 a link whether or not its target exists, and -1 nothing
    // there.
    EXPECT_EQ(plat_fs_kind((d / "file").c_str()), 0);
    EXPECT_EQ(plat_fs_kind((d / "dir").c_str()), 1);
    EXPECT_EQ(plat_fs_kind((d / "link").c_str()), 2);
    EXPECT_EQ(plat_fs_kind((d / "dangling").c_str()), 2);
    EXPECT_EQ(plat_fs_kind((d / "missing").c_str()), -1);
    EXPECT_EQ(plat_fs_mkdir((d / "dir").c_str()), PLAT_FS_EXISTS);
    EXPECT_EQ(plat_fs_mkdir((d / "no/dir").c_str()), PLAT_FS_NOT_FOUND);
    EXPECT_EQ(plat_fs_rmdir((d / "dir").c_str()), PLAT_FS_NOT_EMPTY);
    EXPECT_EQ(plat_fs_unlink((d / "missing").c_str()), PLAT_FS_NOT_FOUND);
    int err = -1;
    // All four are reported as not found: the open takes regular files only and does not go
    // through a link, even where something of that name exists.
    for (const char* n : {"dir", "missing", "fifo", "link"}) {
        EXPECT_EQ(plat_fs_open((d / n).c_str(), 0, &err), nullptr) << n;
        EXPECT_EQ(err, PLAT_FS_NOT_FOUND) << n;
    }
    EXPECT_EQ(plat_fs_create((d / "file").c_str(), &err), nullptr);
    EXPECT_EQ(err, PLAT_FS_EXISTS);
    EXPECT_EQ(plat_fs_link((d / "file").c_str(), (d / "hard").c_str()), PLAT_FS_OK);
    // The original name and the hard link just made count as two.
    EXPECT_EQ(plat_fs_links((d / "file").c_str()), 2);
    // A link to a folder is removed as a link; the folder stays.
    EXPECT_EQ(plat_fs_rmdir((d / "link").c_str()), PLAT_FS_OK);
    EXPECT_EQ(plat_dir_exists((d / "dir").c_str()), 1);
}

TEST(FsUnlink, ReadOnlyParentGetsTheOwnerWriteBit) {
    TempDir d;
    mkdir((d / "ro").c_str(), 0755);
    put(d / "ro/f", "x");
    chown((d / "ro").c_str(), plat_test::NOBODY, plat_test::NOBODY);
    chown((d / "ro/f").c_str(), plat_test::NOBODY, plat_test::NOBODY);
    // Removing a name needs write permission on its folder, which the owner lacks here. Being the
    // owner, the child may still change the mode, so the unlink can add the bit and succeed.
    chmod((d / "ro").c_str(), 0555);
    EXPECT_EQ(plat_test::as_nobody([&] { return plat_fs_unlink((d / "ro/f").c_str()); }), PLAT_FS_OK);
    struct stat st;
    ASSERT_EQ(stat((d / "ro").c_str(), &st), 0);
    // The bit is still set after the call: the folder's mode is not put back.
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(plat_fs_kind((d / "ro/f").c_str()), -1);
}

// One record for both listings. The fs map fills kind and size, the dl map size, dir, link and
// hidden; fields a listing does not supply are 0.
struct Seen {
    std::string name;
    int kind;
    uint64_t size;
    int dir, link, hidden;
};

TEST(Listings, LinksAreNeverFollowedByFsListAndDescribedByDirList) {
    TempDir d;
    put(d / "file", "12345");
    put(d / ".hid", "1");
    mkdir((d / "dir").c_str(), 0755);
    symlink((d / "dir").c_str(), (d / "ldir").c_str());
    symlink((d / "gone").c_str(), (d / "dangling").c_str());
    std::map<std::string, Seen> fs, dl;
    EXPECT_EQ(plat_fs_list(
                  d.path.c_str(),
                  [](const char* n, int kind, uint64_t size, void* c) {
                      (*(std::map<std::string, Seen>*)c)[n] = Seen{n, kind, size, 0, 0, 0};
                      return 1;
                  },
                  &fs),
              PLAT_FS_OK);
    // Five entries were made and five are reported, so the hidden file is included but "." and
    // ".." are not.
    EXPECT_EQ(fs.size(), 5u);
    EXPECT_EQ(fs["file"].kind, 0);
    EXPECT_EQ(fs["file"].size, 5u);
    EXPECT_EQ(fs["dir"].kind, 1);
    EXPECT_EQ(fs["ldir"].kind, 2);
    // A link has size 0 here, not the length of its target path.
    EXPECT_EQ(fs["ldir"].size, 0u);
    EXPECT_EQ(plat_dir_list(
                  d.path.c_str(),
                  [](const PlatDirEntry* e, void* c) {
                      (*(std::map<std::string, Seen>*)c)[e->name] = Seen{e->name, 0, e->size, e->dir, e->link, e->hidden};
                      return 1;
                  },
                  &dl),
              0);
    // plat_dir_list looks through the link to say that it leads to a folder, and marks it as a
    // link as well. A link to nothing is not a folder.
    EXPECT_EQ(dl["ldir"].dir, 1);
    EXPECT_EQ(dl["ldir"].link, 1);
    EXPECT_EQ(dl["dangling"].link, 1);
    EXPECT_EQ(dl["dangling"].dir, 0);
    EXPECT_EQ(dl[".hid"].hidden, 1);
    EXPECT_EQ(dl["file"].size, 5u);
    // No entry is reached in these failing calls, so they pass no callback. A missing path and a
    // plain file both give 1; a folder that may not be read gives 2 below.
    EXPECT_EQ(plat_dir_list((d / "missing").c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(plat_dir_list((d / "file").c_str(), nullptr, nullptr), 1);
    EXPECT_EQ(plat_fs_list((d / "missing").c_str(), nullptr, nullptr), PLAT_FS_NOT_FOUND);
    chmod((d / "dir").c_str(), 0700);
    EXPECT_EQ(plat_test::as_nobody([&] { return plat_dir_list((d / "dir").c_str(), nullptr, nullptr); }), 2);
    int count = 0;
    plat_file_list(
        d.path.c_str(), "e",
        [](const char* n, void* c) {
            ++*(int*)c;
            return 0;  // stops after the first
        },
        &count);
    // The count shows that a callback returning 0 is not called again.
    EXPECT_EQ(count, 1);
}

// A folder whose names can be read but whose entries cannot be examined: a
// caller copying the tree must not take the empty listing for the whole one.
TEST(Listings, FsListReportsEntriesItCannotExamine) {
    TempDir d;
    mkdir((d / "save").c_str(), 0755);
    put(d / "save/slot0", "data");
    put(d / "save/slot1", "data");
    // Reading names needs only the read bit, but examining an entry needs the search bit, which
    // others do not have.
    chmod((d / "save").c_str(), 0744);  // others may read the names, not search the folder
    int r = plat_test::as_nobody([&] {
        int seen = 0;
        int code = plat_fs_list((d / "save").c_str(), [](const char*, int, uint64_t, void* c) {
            ++*(int*)c;
            return 1;
        }, &seen);
        // Any entry reported turns the result into something over 100, for example 102 for two, so
        // it cannot pass for the expected code.
        return seen == 0 ? code : 100 + seen;
    });
    EXPECT_EQ(r, PLAT_FS_OTHER);
}

TEST(Volumes, RootComesLast) {
    PlatVolume v[16];
    int n = plat_volumes(v, 16);
    // Must hold before v[n - 1] is used: with no volume found the index would be -1.
    ASSERT_GE(n, 1);
    EXPECT_STREQ(v[n - 1].root, "/");
    EXPECT_EQ(v[n - 1].kind, 4);
    EXPECT_GT(v[n - 1].free_bytes, 0);
}

}  // namespace

// Save storage faults: a Commit that fails keeps the game's changes (retried by
// the next Commit, kept over a restart) but a working copy cut short is never
// kept, a Commit never copies a write half done, a mount root that does not
// fit is refused, deleting a mount's root empties it, and reads racing a close
// never read another file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/base/host.h"
#include "sdk/fs/fs_internal.h"
#include "sdk/fs/tests/fs_call.h"
#include "run.h"

namespace {

const char* const kMountSave = "_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE";
const char* const kMountTemp = "_ZN2nn2fs21MountTemporaryStorageEPKc";
const char* const kCreate = "_ZN2nn2fs10CreateFileEPKcl";
const char* const kOpen = "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci";
const char* const kWrite = "_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE";
const char* const kRead = "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm";
const char* const kClose = "_ZN2nn2fs9CloseFileENS0_10FileHandleE";
const char* const kCommit = "_ZN2nn2fs6CommitEPKc";
const char* const kUnmount = "_ZN2nn2fs7UnmountEPKc";
const char* const kDeleteTree = "_ZN2nn2fs26DeleteDirectoryRecursivelyEPKc";
const char* const kCreateDir = "_ZN2nn2fs15CreateDirectoryEPKc";

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond))                                                             \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond; \
    } while (0)

// Writes a whole file through the overrides; the result of the first failing call.
uint32_t put(GuestCall& call, const char* path, const std::string& data)
{
    uint32_t r = call.result(fs_fn(kCreate), {U(path), 0});
    if (r && r != FS_EXISTS)
        return r;
    uint64_t h = 0, opt = 0;
    if ((r = call.result(fs_fn(kOpen), {U(&h), U(path), 6})))
        return r;
    r = call.result(fs_fn(kWrite), {h, 0, U(data.data()), data.size(), U(&opt)});
    call(fs_fn(kClose), {h});
    return r;
}

std::string get(GuestCall& call, const char* path)
{
    uint64_t h = 0, n = 0;
    if (call.result(fs_fn(kOpen), {U(&h), U(path), 1}))
        return "(missing)";
    std::string buf(1 << 16, '\0');
    uint32_t r = call.result(fs_fn(kRead), {U(&n), h, 0, U(&buf[0]), buf.size()});
    call(fs_fn(kClose), {h});
    return r ? "(unreadable)" : buf.substr(0, n);
}

std::string committed(const char* name)
{
    uint64_t n = 0;
    uint8_t* d = plat_file_read((std::string(g_sv.save_root) + "/" + name).c_str(), &n);
    std::string s = d ? std::string((char*)d, n) : "(missing)";
    free(d);
    return s;
}

void start(const std::string& profile)
{
    fs_host_set_profile(profile.c_str());
    storage_init();
}

uint32_t mount_save(GuestCall& call)
{
    uint64_t uid[2];
    account_uid(uid);
    return call.result(fs_fn(kMountSave), {U("save"), U(uid)});
}

uint32_t commit(GuestCall& call)
{
    uint32_t r = call.result(fs_fn(kCommit), {U("save")});
    fs_save_flush();
    return r;
}

// A folder where the next commit's finished copy must go: its rename fails.
std::string block_next_commit()
{
    char ready[1200];
    snprintf(ready, sizeof ready, "%s/ready-%010u", g_sv.tx_root, g_sv.ready_seq + 1);
    plat_file_mkdir_p(ready);
    plat_file_write((std::string(ready) + "/blocker").c_str(), "b", 1);
    return ready;
}

// In a fresh run on profile: a=one committed, a=two written and its Commit
// failed (the finished copy's folder taken by *blocker; with unmarked, the
// failed commit's mark cannot be written either). "" or the failed check.
std::string two_failed_to_commit(GuestCall& call, const std::string& profile, std::string* blocker, int unmarked)
{
    start(profile);
    CHECK(mount_save(call) == 0);
    CHECK(put(call, "save:/a", "one") == 0);
    CHECK(commit(call) == 0);
    CHECK(committed("a") == "one");
    CHECK(put(call, "save:/a", "two") == 0);
    *blocker = block_next_commit();
    if (unmarked)   // a folder where the mark's file goes: its write fails
        plat_file_mkdir_p((std::string(g_sv.failed_mark) + "/x").c_str());
    CHECK(commit(call) == 0);   // the thread's failure is only logged
    CHECK(committed("a") == "one");
    return "";
}

// Also when the failed Commit's mark cannot be written (a full disk): then
// the working copy is kept for this run's next mount, not for the next start.
TEST(SaveFaults, FailedCommitKeepsTheChangesForTheNextCommit)
{
    for (int unmarked = 0; unmarked < 2; unmarked++) {
        SCOPED_TRACE(unmarked ? "mark not written" : "mark written");
        TempDir prof;
        EXPECT_EQ(in_child([&]() -> std::string {
            GuestCall call;
            std::string blocker, failed = two_failed_to_commit(call, prof.path, &blocker, unmarked);
            if (!failed.empty())
                return failed;
            CHECK((plat_fs_kind(g_sv.failed_mark) == 0) == !unmarked);
            CHECK(__atomic_load_n(&g_sv.save_dirty, __ATOMIC_ACQUIRE) == 1);
            CHECK(get(call, "save:/a") == "two");
            // Unmount retries once, fails again, and keeps the working copy.
            call(fs_fn(kUnmount), {U("save")});
            CHECK(plat_fs_kind(g_sv.work_root) == 1);
            CHECK(mount_save(call) == 0);
            CHECK(get(call, "save:/a") == "two");
            remove_tree(blocker.c_str());
            if (unmarked)
                remove_tree(g_sv.failed_mark);
            CHECK(commit(call) == 0);
            CHECK(committed("a") == "two");
            CHECK(plat_fs_kind(g_sv.failed_mark) < 0);
            return call.faults;
        }), "");
    }
}

// An orderly end waits for the commit under way: the commit is held back
// (its lock taken by another thread for a while) and the process ends through
// plat_exit right after Commit returned; the next start finds the save.
TEST(SaveFaults, OrderlyEndWaitsForTheCommitUnderWay)
{
    TempDir prof;
    std::string err;
    int code = run_child(
        [&] {
            GuestCall call;
            start(prof.path);
            if (mount_save(call) != 0 || put(call, "save:/a", "one") != 0)
                return 2;
            std::atomic<int> held{0};
            std::thread holder([&] {
                plat_mutex_lock(&g_sv.tx_lock);
                held.store(1);
                usleep(300000);
                plat_mutex_unlock(&g_sv.tx_lock);
            });
            holder.detach();
            while (!held.load())
                usleep(1000);
            if (call.result(fs_fn(kCommit), {U("save")}) != 0)
                return 3;
            plat_exit(0);
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(in_child([&]() -> std::string {
        start(prof.path);
        CHECK(committed("a") == "one");
        return "";
    }), "");
}

TEST(SaveFaults, NextStartKeepsTheChangesOfAFailedCommit)
{
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        std::string blocker, failed = two_failed_to_commit(call, prof.path, &blocker, 0);
        if (!failed.empty())
            return failed;
        remove_tree(blocker.c_str());
        return call.faults;   // the process ends without another Commit
    }), "");
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(committed("a") == "one");
        CHECK(mount_save(call) == 0);
        CHECK(get(call, "save:/a") == "two");
        CHECK(commit(call) == 0);
        CHECK(committed("a") == "two");
        return call.faults;
    }), "");
    // Changes that were never committed are dropped at the next start, as before.
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(put(call, "save:/a", "three") == 0);
        return call.faults;
    }), "");
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(get(call, "save:/a") == "two");
        return call.faults;
    }), "");
}

// The mark of a failed Commit whose working copy is gone (deleted by hand, or
// never fully deleted): the next start's mount copies the save again, and the
// run ends while that copy is under way. The start after that must not take
// the partial copy for the save, and its next Commit must keep every file.
TEST(SaveFaults, AWorkingCopyCutShortIsNeverTheSave)
{
    TempDir prof;
    const std::string big(24 << 20, 'B');
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(put(call, "save:/a", "A") == 0);
        CHECK(put(call, "save:/b", big) == 0);
        CHECK(put(call, "save:/c", "C") == 0);
        CHECK(commit(call) == 0);
        call(fs_fn(kUnmount), {U("save")});
        return call.faults;
    }), "");
    std::string mark = prof.path + "/save-tx/commit-failed", work = prof.path + "/save-tx/work";
    ASSERT_TRUE(write_text(mark, "1"));
    ASSERT_EQ(plat_fs_kind(work.c_str()), -1);
    // The mount's copy goes in name order: once "a" is there, "b" is being copied.
    std::string log;
    int code = run_child([&]() -> int {
        start(prof.path);
        std::thread([&] {
            while (plat_fs_kind((work + "/a").c_str()) != 0)
                ;
            kill(getpid(), SIGKILL);
        }).detach();
        GuestCall call;
        mount_save(call);
        for (;;)
            pause();
    }, &log);
    ASSERT_EQ(code, 128 + SIGKILL) << log;
    ASSERT_EQ(plat_fs_kind(work.c_str()), 1) << "the run did not end during the copy";
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(get(call, "save:/a") == "A");
        CHECK(get(call, "save:/c") == "C");
        CHECK(put(call, "save:/d", "D") == 0);
        CHECK(commit(call) == 0);
        CHECK(committed("a") == "A" && committed("b") == big && committed("c") == "C" && committed("d") == "D");
        CHECK(plat_fs_kind(g_sv.failed_mark) < 0);
        call(fs_fn(kUnmount), {U("save")});
        return call.faults;
    }), "");
    // A mark left alone, with no working copy, goes at the next start.
    ASSERT_EQ(plat_fs_kind(work.c_str()), -1);
    ASSERT_TRUE(write_text(mark, "1"));
    EXPECT_EQ(in_child([&]() -> std::string {
        start(prof.path);
        CHECK(plat_fs_kind(g_sv.failed_mark) < 0);
        return "";
    }), "");
}

// The last Unmount retries a failed Commit on its own thread while another
// thread's Commit has just started: the retry waits for that commit and claims
// its own in one step, so no commit ever runs without being pending (which is
// what every change, mount, flush and exit waits for). Which of the two takes
// the commit lock first is up to the scheduler: rounds. No save file is open
// for writing, so save_writers counts only commits.
TEST(SaveFaults, UnmountRetryNeverOverlapsAnotherCommit)
{
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(put(call, "save:/a", "one") == 0);
        CHECK(commit(call) == 0);
        CHECK(put(call, "save:/a", "two") == 0);
        std::string blocker = block_next_commit();   // every commit below fails and keeps the changes
        for (int round = 0; round < 16; round++) {
            if (round)
                CHECK(mount_save(call) == 0);
            plat_mutex_lock(&g_sv.tx_lock);
            std::thread u([] {
                GuestCall uc;
                uc(fs_fn(kUnmount), {U("save")});
            });
            usleep(20000);   // the Unmount now waits for the commit lock
            CHECK(call.result(fs_fn(kCommit), {U("save")}) == 0);
            usleep(20000);   // and so does that Commit's thread
            std::atomic<int> stop{0}, unclaimed{0};
            std::thread watch([&] {
                while (!stop) {
                    plat_mutex_lock(&g_sv.pend_lock);
                    if (__atomic_load_n(&g_sv.save_writers, __ATOMIC_ACQUIRE) > 0 && !g_sv.commit_pending)
                        unclaimed = 1;
                    plat_mutex_unlock(&g_sv.pend_lock);
                }
            });
            plat_mutex_unlock(&g_sv.tx_lock);
            u.join();
            fs_save_flush();
            stop = 1;
            watch.join();
            CHECK(!unclaimed);
            CHECK(__atomic_load_n(&g_sv.save_writers, __ATOMIC_ACQUIRE) == 0);
            CHECK(committed("a") == "one");
            CHECK(plat_fs_kind(g_sv.work_root) == 1);
        }
        remove_tree(blocker.c_str());
        CHECK(mount_save(call) == 0);
        CHECK(get(call, "save:/a") == "two");
        CHECK(commit(call) == 0);
        CHECK(committed("a") == "two");
        return call.faults;
    }), "");
}

// A write whose source pages arrive late: its second half waits in a page
// fault (userfaultfd) while another thread commits. The Commit must wait for
// the whole write, never copy the file half written and then take the save
// for committed.
TEST(SaveFaults, CommitNeverCopiesAWriteHalfDone)
{
    int probe = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
    if (probe < 0)
        GTEST_SKIP() << "userfaultfd for kernel faults is not available: " << strerror(errno);
    close(probe);
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE), size = 64 * page, half = size / 2;
        int uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
        uffdio_api api{UFFD_API, 0, {}};
        CHECK(uffd >= 0 && ioctl(uffd, UFFDIO_API, &api) == 0);
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(put(call, "save:/f", std::string(size, '1')) == 0);
        CHECK(commit(call) == 0);
        auto* buf = (char*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK(buf != MAP_FAILED);
        memset(buf, '2', half);
        uffdio_register reg{{(uint64_t)(uintptr_t)(buf + half), half}, UFFDIO_REGISTER_MODE_MISSING, 0};
        CHECK(ioctl(uffd, UFFDIO_REGISTER, &reg) == 0);
        uint64_t h = 0;
        CHECK(call.result(fs_fn(kOpen), {U(&h), U("save:/f"), 2}) == 0);
        std::thread writer([&] {
            GuestCall wc;
            uint64_t opt = 0;
            wc.result(fs_fn(kWrite), {h, 0, U(buf), size, U(&opt)});
        });
        // The write is under way once its copy of the source faults.
        pollfd pf{uffd, POLLIN, 0};
        CHECK(poll(&pf, 1, 5000) == 1);
        uffd_msg msg{};
        CHECK(read(uffd, &msg, sizeof msg) == (ssize_t)sizeof msg && msg.event == UFFD_EVENT_PAGEFAULT);
        std::atomic<int> committed_now{0};
        std::thread committer([&] {
            GuestCall cc;
            commit(cc);
            committed_now = 1;
        });
        for (int i = 0; i < 30 && !committed_now; i++)
            usleep(10000);
        // Now the rest of the source arrives and the write ends.
        std::string rest(half, '2');
        uffdio_copy cp{(uint64_t)(uintptr_t)(buf + half), (uint64_t)(uintptr_t)rest.data(), half, 0, 0};
        CHECK(ioctl(uffd, UFFDIO_COPY, &cp) == 0);
        writer.join();
        committer.join();
        std::string got = committed("f");
        CHECK(got.find_first_not_of('2') == std::string::npos || got.find_first_not_of('1') == std::string::npos);
        // What the Commit did not take is still to be committed.
        CHECK(commit(call) == 0);
        CHECK(committed("f") == std::string(size, '2'));
        call(fs_fn(kClose), {h});
        return call.faults;
    }), "");
}

// A profile folder whose save working copy path does not fit a mount's root:
// the save mount is refused with the path's result code, never mounted on a
// cut path; the temporary storage, whose path fits, mounts.
TEST(SaveFaults, AMountRootTooLongIsRefused)
{
    TempDir d;
    std::string prof = d.path;
    while (prof.size() < 1015)
        prof += "/" + std::string(std::min<size_t>(200, 1015 - prof.size() - 1), 'p');
    ASSERT_EQ(prof.size(), 1015u);
    ASSERT_GE(prof.size() + strlen("/save-tx/work"), 1024u);
    ASSERT_LT(prof.size() + strlen("/temp"), 1024u);
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof);
        CHECK(mount_save(call) == FS_BAD_PATH);
        CHECK(call.result(fs_fn(kCreateDir), {U("save:/x")}) == FS_NOT_FOUND);
        CHECK(call.result(fs_fn(kMountTemp), {U("temp")}) == 0);
        CHECK(put(call, "temp:/t", "t") == 0);
        CHECK(read_text(prof + "/temp/t") == "t");
        CHECK(plat_fs_kind((prof + "/save-tx/work").c_str()) < 0);
        return call.faults;
    }), "");
}

TEST(SaveFaults, DeletingAMountRootEmptiesIt)
{
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(call.result(fs_fn(kMountTemp), {U("temp")}) == 0);
        for (const char* root : {"save:/", "save://", "temp:/"}) {
            std::string m(root, strchr(root, ':'));
            CHECK(call.result(fs_fn(kCreateDir), {U((m + ":/d").c_str())}) == 0);
            CHECK(put(call, (m + ":/d/x").c_str(), "x") == 0);
            CHECK(put(call, (m + ":/y").c_str(), "y") == 0);
            CHECK(call.result(fs_fn(kDeleteTree), {U(root)}) == 0);
            char host[1100];
            int kind = 0;
            CHECK(host_path_kind((m + ":/").c_str(), host, sizeof host, &kind) == 0);
            CHECK(plat_fs_kind(host) == 1);
            int n = 0;
            plat_fs_list(host, [](const char*, int, uint64_t, void* p) -> int { ++*(int*)p; return 1; }, &n);
            CHECK(n == 0);
            CHECK(put(call, (m + ":/z").c_str(), "z") == 0);   // the mount still works
            CHECK(get(call, (m + ":/z").c_str()) == "z");
        }
        // A folder inside goes with its tree.
        CHECK(call.result(fs_fn(kCreateDir), {U("save:/d")}) == 0);
        CHECK(put(call, "save:/d/x", "x") == 0);
        CHECK(call.result(fs_fn(kDeleteTree), {U("save:/d")}) == 0);
        CHECK(get(call, "save:/d/x") == "(missing)");
        CHECK(call.result(fs_fn(kDeleteTree), {U("save:/d")}) == FS_NOT_FOUND);
        return call.faults;
    }), "");
}

// Reads in flight while another thread closes the handle: every read that
// succeeds delivers the file's own bytes, never those of a file opened on the
// descriptor the close freed. Small reads from several threads keep many reads
// between their handle check and their read when the close comes.
std::string race_close(GuestCall& call, const char* path, const char* other_dir)
{
    constexpr size_t kPiece = 4096;
    std::vector<std::string> others;
    for (int i = 0; i < 8; i++) {
        others.push_back(std::string(other_dir) + "/other" + std::to_string(i));
        plat_file_write(others.back().c_str(), std::string(kPiece, 'B').data(), kPiece);
    }
    for (int round = 0; round < 150; round++) {
        uint64_t h = 0;
        CHECK(call.result(fs_fn(kOpen), {U(&h), U(path), 1}) == 0);
        std::atomic<int> wrong{0}, started{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; t++)
            readers.emplace_back([&] {
                GuestCall rc;
                char buf[kPiece];
                started++;
                for (;;) {
                    uint64_t n = 0;
                    if (rc.result(fs_fn(kRead), {U(&n), h, 0, U(buf), kPiece}) != 0)
                        break;
                    if (n != kPiece || memchr(buf, 'B', n))
                        wrong++;
                }
            });
        while (started < 4)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(50 + 13 * (round % 20)));
        call(fs_fn(kClose), {h});
        std::vector<PlatFile> fds;
        for (const std::string& o : others)
            fds.push_back(plat_file_open(o.c_str()));
        for (std::thread& t : readers)
            t.join();
        for (PlatFile f : fds)
            if (f)
                plat_file_close(f);
        CHECK(wrong == 0);
    }
    return "";
}

TEST(SaveFaults, ReadsRacingCloseOfAHostFile)
{
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(call.result(fs_fn(kMountTemp), {U("temp")}) == 0);
        CHECK(put(call, "temp:/f", std::string(4096, 'A')) == 0);
        return race_close(call, "temp:/f", prof.path.c_str()) + call.faults;
    }), "");
}

TEST(SaveFaults, ReadsRacingCloseOfARomfsFile)
{
    TempDir d;
    std::string romfs = d.file("romfs");
    plat_file_mkdir_p(romfs.c_str());
    ASSERT_TRUE(write_text(romfs + "/f", std::string(4096, 'A')));
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        rt_config()->romfs = romfs.c_str();
        CHECK(call.result(fs_fn("_ZN2nn2fs8MountRomEPKcPvm"), {U("rom"), 0, 0}) == 0);
        return race_close(call, "rom:/f", d.path.c_str()) + call.faults;
    }), "");
}

} // namespace

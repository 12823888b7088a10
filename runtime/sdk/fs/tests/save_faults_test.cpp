// Save storage faults: a Commit that fails keeps the game's changes (retried by
// the next Commit, kept over a restart), deleting a mount's root empties it,
// and reads racing a close never read another file.
#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST(SaveFaults, FailedCommitKeepsTheChangesForTheNextCommit)
{
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(put(call, "save:/a", "one") == 0);
        CHECK(commit(call) == 0);
        CHECK(committed("a") == "one");
        CHECK(put(call, "save:/a", "two") == 0);
        std::string blocker = block_next_commit();
        CHECK(commit(call) == 0);   // the thread's failure is only logged
        CHECK(committed("a") == "one");
        CHECK(__atomic_load_n(&g_sv.save_dirty, __ATOMIC_ACQUIRE) == 1);
        CHECK(get(call, "save:/a") == "two");
        // Unmount retries once, fails again, and keeps the working copy.
        call(fs_fn(kUnmount), {U("save")});
        CHECK(plat_fs_kind(g_sv.work_root) == 1);
        CHECK(mount_save(call) == 0);
        CHECK(get(call, "save:/a") == "two");
        remove_tree(blocker.c_str());
        CHECK(commit(call) == 0);
        CHECK(committed("a") == "two");
        CHECK(plat_fs_kind(g_sv.failed_mark) < 0);
        return call.faults;
    }), "");
}

TEST(SaveFaults, NextStartKeepsTheChangesOfAFailedCommit)
{
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
        GuestCall call;
        start(prof.path);
        CHECK(mount_save(call) == 0);
        CHECK(put(call, "save:/a", "one") == 0);
        CHECK(commit(call) == 0);
        CHECK(put(call, "save:/a", "two") == 0);
        std::string blocker = block_next_commit();
        CHECK(commit(call) == 0);
        CHECK(committed("a") == "one");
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

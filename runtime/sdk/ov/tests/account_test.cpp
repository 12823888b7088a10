// The nn::account overrides over one profile folder: where the local user's id
// comes from and that it stays, the user handles and their limit, the queries
// for other users, the nickname, the profile image and the absent network
// service account. Each case runs in a child: the id is loaded once per process.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "core/base/host.h"
#include "guest_call.h"
#include "run.h"
#include "sdk/fs/fs.h"

namespace {

// Calls the account functions by their mangled names through GuestCall and compares the results,
// the written memory and, for fatal errors, the exit code and stderr text. A case sets the profile
// folder before its first account call, because the id is looked up there. Checks inside a child
// cannot use the gtest macros to report, so they collect text and return it, and the parent
// expects an empty string or an "id ..." line. The cases that must end the process use EXPECT_EXIT
// with status 70, and an _exit(0) behind the last call turns an unexpected return into a failure.
const char* kInit = "_ZN2nn7account10InitializeEv";
const char* kTryOpen = "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE";
const char* kOpen = "_ZN2nn7account8OpenUserEPNS0_10UserHandleERKNS0_3UidE";
const char* kClose = "_ZN2nn7account9CloseUserERKNS0_10UserHandleE";
const char* kGetUserId = "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE";
const char* kExists = "_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE";
const char* kNickname = "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE";
const char* kImage = "_ZN2nn7account16LoadProfileImageEPmPvmRKNS0_3UidE";
const char* kList = "_ZN2nn7account12ListAllUsersEPiPNS0_3UidEi";
const char* kCount = "_ZN2nn7account12GetUserCountEPi";
const char* kNsaAvailable = "_ZN2nn7account32IsNetworkServiceAccountAvailableEPbRKNS0_10UserHandleE";

// What the guest sees as a user handle: the user's id in two words and a token that tells one open
// from another. The limit case reads the fields directly, so their order and size have to match
// what the overrides write.
struct Handle {
    uint64_t lo, hi, token;
};

// The id the overrides give for a profile folder, as "hi lo" hex, or a fault.
std::string id_of(const std::string& prof)
{
    std::string out;
    // The child starts without a loaded id, so calling this twice on one folder shows what a
    // second run of the program would find there.
    std::string r = in_child([&]() -> std::string {
        fs_host_set_profile(prof.c_str());
        GuestCall call;
        Handle h{};
        uint64_t id[2] = {};
        call(kInit, {});
        // A bool comes back in the low byte of the result register and the upper bits carry no
        // meaning, hence the mask. GetUserId returns a result code, where 0 is success.
        if ((call(kTryOpen, {U(&h)}) & 0xFF) != 1 || call.result(kGetUserId, {U(id), U(&h)}) != 0)
            return "no user";
        char s[40];
        // The high word is printed first, which makes the text the same 32 digits as the name of a
        // save folder. The words 2, 1 in memory print as fifteen zeros, 1, fifteen zeros, 2.
        snprintf(s, sizeof s, "%016llx%016llx", (unsigned long long)id[1], (unsigned long long)id[0]);
        return std::string("id ") + s;
    });
    return r;
}

void make_dir(const std::string& p) { mkdir(p.c_str(), 0755); }

TEST(Account, AFreshProfileKeepsItsNewIdAcrossRuns)
{
    TempDir prof;
    std::string first = id_of(prof.path);
    // Without the prefix check, two runs that both fail with "no user" would compare equal below
    // and pass.
    ASSERT_EQ(first.rfind("id ", 0), 0u) << first;
    EXPECT_NE(first, "id " + std::string(32, '0'));
    EXPECT_EQ(id_of(prof.path), first);
    std::string file = read_text(prof.file("account.uid"));
    // The file holds the two 64-bit words raw, 2 * 8 = 16 bytes, not the 32 hex digits.
    EXPECT_EQ(file.size(), 16u);
}

TEST(Account, WithoutAnIdFileTheNewestSaveFolderIsAdopted)
{
    TempDir prof;
    make_dir(prof.file("save"));
    // The two halves differ, so an adoption that swapped the words would give 2 and 1 and fail.
    // With equal halves the mistake would stay hidden.
    std::string one = std::string(15, '0') + "1" + std::string(15, '0') + "2";
    make_dir(prof.file("save/" + one));
    EXPECT_EQ(id_of(prof.path), "id " + one);

    TempDir two;
    make_dir(two.file("save"));
    std::string older = std::string(31, '0') + "a", newer = std::string(31, '0') + "b";
    make_dir(two.file("save/" + older));
    make_dir(two.file("save/" + newer));
    // Folders that never count, each newer still.
    make_dir(two.file("save/" + std::string(31, '0') + "C"));
    // 31 digits, one short of a full id.
    make_dir(two.file("save/" + std::string(31, '0')));
    // The name is a well-formed id, but the entry is a link to a folder and not a folder itself.
    ASSERT_EQ(symlink(two.file("save/" + older).c_str(), two.file("save/" + std::string(31, '0') + "d").c_str()), 0);
    struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
    // Sets the time back to 1970, since folders made moments apart could carry the same timestamp
    // and leave the choice open. It comes last, after everything that touches the folders.
    utimensat(AT_FDCWD, two.file("save/" + older).c_str(), ts, 0);
    EXPECT_EQ(id_of(two.path), "id " + newer);
}

// A save folder that cannot be read to its end may hold the user's saves: the
// run ends before a new id is written over them, and once the folder is
// readable again the save's id is adopted.
TEST(Account, ASaveFolderThatCannotBeListedEndsTheRunWithoutANewId)
{
    // Two ways for a listing to fail: mode 0000 already refuses to open the folder, while 0444
    // gives out the names but, without the search bit, refuses to look at the entries behind them.
    const struct {
        const char* what;
        mode_t mode;
    } cases[] = {
        {"not readable", 0000},
        {"names readable, entries not", 0444},
    };
    for (const auto& c : cases) {
        TempDir prof;
        chmod(prof.path.c_str(), 0777); // the run below may write account.uid as nobody
        std::string id = std::string(15, '0') + "1" + std::string(15, '0') + "2";
        make_dir(prof.file("save"));
        make_dir(prof.file("save/" + id));
        chmod(prof.file("save").c_str(), c.mode);
        // The groups are dropped before the user id, because a process that is no longer root may
        // not change them. Status 99 keeps a failed drop apart from the expected 70, and status 0
        // would mean that Initialize returned in spite of the unreadable folder.
        EXPECT_EXIT(
            {
                // Permission checks apply to nobody, not to root.
                if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                       setresuid(65534, 65534, 65534) != 0))
                    _exit(99);
                fs_host_set_profile(prof.path.c_str());
                GuestCall call;
                call(kInit, {});
                _exit(0);
            },
            testing::ExitedWithCode(70), "account: cannot list " + prof.file("save"))
            << c.what;
        // Has to be checked before the id_of call below, which may write the file itself.
        EXPECT_NE(access(prof.file("account.uid").c_str(), F_OK), 0) << c.what << ": a new id was kept";
        // Gives the folder back its search and read bits, so that the next run can list it.
        chmod(prof.file("save").c_str(), 0755);
        EXPECT_EQ(id_of(prof.path), "id " + id) << c.what;
    }
}

TEST(Account, DamagedIdFilesEndTheRun)
{
    // One byte short, one byte long, and the right length with an id of zero, which is refused as
    // well.
    for (std::string bytes : {std::string(15, 'x'), std::string(17, 'x'), std::string(16, '\0')}) {
        TempDir prof;
        ASSERT_TRUE(write_text(prof.file("account.uid"), bytes));
        EXPECT_EXIT(
            {
                fs_host_set_profile(prof.path.c_str());
                GuestCall call;
                call(kInit, {});
                _exit(0);
            },
            testing::ExitedWithCode(70), "is not a local account identity \\(16 bytes\\)")
            << bytes.size() << " bytes";
        // The bytes are compared after the run ended, so a repair or a new id written before the
        // exit would show.
        EXPECT_EQ(read_text(prof.file("account.uid")), bytes) << "a damaged file stays as it was";
    }
}

TEST(Account, HandlesQueriesAndLimits)
{
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
                  fs_host_set_profile(prof.path.c_str());
                  GuestCall call;
                  std::ostringstream bad;
                  uint64_t me[2] = {};
                  account_uid(me);
                  uint64_t other[2] = {me[0] ^ 1, me[1]};
                  // One more than the 64 handles that can be open at a time; the last one is for
                  // the open that must fail.
                  Handle h[65] = {};
                  for (int i = 0; i < 64; i++)
                      if ((call(kTryOpen, {U(&h[i])}) & 0xFF) != 1)
                          bad << "open " << i << "; ";
                  // At the limit TryOpenPreselectedUser answers false, whereas OpenUser just below
                  // reports the same condition as a result code.
                  if ((call(kTryOpen, {U(&h[64])}) & 0xFF) != 0)
                      bad << "65th preselected open; ";
                  Handle x{};
                  if (call.result(kOpen, {U(&x), U(me)}) != 0x7C67)
                      bad << "65th OpenUser; ";
                  // Each handle carries the local id and a token different from its predecessor's,
                  // although all of them stand for the same user.
                  for (int i = 1; i < 64; i++)
                      if (h[i].token == h[i - 1].token || h[i].lo != me[0] || h[i].hi != me[1])
                          bad << "handle " << i << "; ";
                  // Frees one entry. The steps after it depend on that: with the table still full,
                  // OpenUser would fail for lack of room whatever id it was given.
                  call(kClose, {U(&h[3])});
                  uint64_t id[2] = {};
                  if (call.result(kGetUserId, {U(id), U(&h[3])}) != 0x7C67)
                      bad << "GetUserId on a closed handle; ";
                  // There is room now, so the refusal comes from the id or the null target.
                  // Neither failed call may use up the free entry, or the next open would fail.
                  if (call.result(kOpen, {U(&x), U(other)}) != 0x7C67 || call.result(kOpen, {0, U(me)}) != 0x7C67)
                      bad << "OpenUser of another id or no handle; ";
                  // The entry is reused but its token is not: it must be higher than the last one
                  // given out, so an old copy of h[3] cannot pass for the new handle.
                  if (call.result(kOpen, {U(&x), U(me)}) != 0 || x.token <= h[63].token)
                      bad << "OpenUser in a freed entry, with a new token; ";
                  if (call.result(kGetUserId, {U(id), U(&x)}) != 0 || id[0] != me[0] || id[1] != me[1])
                      bad << "GetUserId; ";
                  // The token is valid and only the id differs by one bit, which shows that a
                  // handle is matched by both.
                  Handle forged = x;
                  forged.lo ^= 1;
                  if (call.result(kGetUserId, {U(id), U(&forged)}) != 0x7C67 || call.result(kGetUserId, {0, U(&x)}) != 0x7C67)
                      bad << "GetUserId of a foreign handle or to null; ";
                  // Starts as the opposite of the expected answer, so a call that succeeds without
                  // writing is noticed. The later queries keep to this: the flag is false before
                  // the local id is asked for and set to true again before the service account.
                  bool flag = true;
                  if (call.result(kExists, {U(&flag), U(other)}) != 0 || flag)
                      bad << "existence of another id; ";
                  if (call.result(kExists, {U(&flag), U(me)}) != 0 || !flag)
                      bad << "existence of the local id; ";
                  if (call.result(kExists, {0, U(me)}) != 0x7C67)
                      bad << "existence to null; ";
                  flag = true;
                  if (call.result(kNsaAvailable, {U(&flag), U(&x)}) != 0 || flag)
                      bad << "network service account available; ";
                  bad << call.faults;
                  return bad.str();
              }),
              "");
}

TEST(Account, ClosingAHandleTwiceEndsTheRun)
{
    TempDir prof;
    // The line printed between the two closes is part of the expected text and has to come before
    // the error. A first close that already ended the run would therefore not match.
    EXPECT_EXIT(
        {
            fs_host_set_profile(prof.path.c_str());
            GuestCall call;
            Handle h{};
            call(kTryOpen, {U(&h)});
            call(kClose, {U(&h)});
            fprintf(stderr, "first close returned\n");
            call(kClose, {U(&h)});
            _exit(0);
        },
        testing::ExitedWithCode(70), "first close returned\n(.|\n)*nn::account::CloseUser: not an open user handle");
}

// One call of ListAllUsers. The flags count and list say whether that pointer is passed or null,
// cap is the room in ids, and want_count is the value left in the counter, with -1 for untouched.
struct ListCase {
    const char* what;
    bool count, list;
    int cap;
    uint32_t want;
    int want_count;
};

TEST(Account, ListAllUsersAndTheUserCount)
{
    // The null list is accepted only with a capacity of 0. With a capacity of 1 the call fails and
    // leaves the counter at -1. With no room the count is 0, so it tells how many ids were written
    // and not how many users exist.
    const ListCase cases[] = {
        {"room for two", true, true, 2, 0, 1},
        {"no room", true, true, 0, 0, 0},
        {"no list and no room", true, false, 0, 0, 0},
        {"no list", true, false, 1, 0x7C67, -1},
        {"no count", false, true, 1, 0x7C67, -1},
    };
    TempDir prof;
    EXPECT_EQ(in_child([&]() -> std::string {
                  fs_host_set_profile(prof.path.c_str());
                  uint64_t me[2];
                  account_uid(me);
                  GuestCall call;
                  std::ostringstream bad;
                  for (const ListCase& k : cases) {
                      int32_t n = -1;
                      uint64_t list[4] = {};
                      uint32_t r = call.result(kList, {k.count ? U(&n) : 0, k.list ? U(list) : 0, (uint64_t)k.cap});
                      // The ids are compared only where one is expected; in the other cases the
                      // list may be null or stay empty.
                      if (r != k.want || n != k.want_count || (k.want_count == 1 && (list[0] != me[0] || list[1] != me[1])))
                          bad << k.what << ": " << std::hex << r << std::dec << " count " << n << "; ";
                  }
                  int32_t n = 0;
                  // A null target is accepted here and gives success, unlike the null counter of
                  // ListAllUsers.
                  if (call.result(kCount, {U(&n)}) != 0 || n != 1 || call.result(kCount, {0}) != 0)
                      bad << "user count; ";
                  return bad.str();
              }),
              "");
}

TEST(Account, NicknameAndProfileImage)
{
    TempDir prof;
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, \x01
    // would swallow c, d, e and f. Expected from it is "Abcdefghij": the outer blanks and the
    // control character go, then the name is cut to ten characters, which drops klm.
    ASSERT_TRUE(write_text(prof.file("nickname.txt"), "  Ab\x01" "cdefghijklm  \n"));
    EXPECT_EQ(in_child([&]() -> std::string {
                  fs_host_set_profile(prof.path.c_str());
                  rt_config()->profile = prof.path.c_str();
                  uint64_t me[2];
                  account_uid(me);
                  // Differs in the high word, where the handle case changes the low one; between
                  // them both halves of the id are compared.
                  uint64_t other[2] = {me[0], me[1] ^ 4};
                  GuestCall call;
                  std::ostringstream bad;
                  char nick[40];
                  // The filler shows how far the call writes: byte 32 must be zero and byte 33
                  // still x, so the nickname takes exactly 33 bytes.
                  memset(nick, 'x', sizeof nick);
                  if (call.result(kNickname, {U(nick), U(me)}) != 0 || std::string(nick) != "Abcdefghij" ||
                      nick[32] != 0 || nick[33] != 'x')
                      bad << "nickname '" << std::string(nick, 12) << "'; ";
                  if (call.result(kNickname, {U(nick), U(other)}) != 0x7C67)
                      bad << "nickname of another user; ";
                  uint8_t img[600];
                  uint64_t size = 99;
                  // One byte less than the image needs. The size must come back as 0 on failure,
                  // and the 99 put there before shows that it was written.
                  if (call.result(kImage, {U(&size), U(img), 529, U(me)}) != 0xC87C || size != 0)
                      bad << "image into 529 bytes; ";
                  size = 99;
                  if (call.result(kImage, {U(&size), 0, 600, U(me)}) != 0xC87C || size != 0)
                      bad << "image into nothing; ";
                  if (call.result(kImage, {0, U(img), 600, U(me)}) != 0xC87C)
                      bad << "image size to null; ";
                  // The size is that of the image, 530, not of the 600-byte buffer.
                  if (call.result(kImage, {U(&size), U(img), 600, U(me)}) != 0 || size != 530)
                      bad << "image into 600 bytes: size " << size << "; ";
                  // A baseline JPEG: start, tables, 256 x 256 frame, scan, end.
                  static const uint8_t sof[] = {0xFF, 0xC0, 0x00, 0x11, 8, 1, 0, 1, 0, 3};
                  // FF D8 opens a JPEG and FF D9 ends it, here in bytes 528 and 529. The searched
                  // header reads: FF C0 marker, length 0x0011 = 17, 8 bits a sample, height 1 *
                  // 256 + 0, width the same, 3 components.
                  if (img[0] != 0xFF || img[1] != 0xD8 || img[528] != 0xFF || img[529] != 0xD9 ||
                      !memmem(img, 530, sof, sizeof sof))
                      bad << "not a 256 x 256 JPEG; ";
                  return bad.str();
              }),
              "");
}

}  // namespace

// Shared memory: the refusal without a udmabuf device, and the sharing of guest
// ranges behind a stand-in device whose "dma-buf" is a second descriptor of the
// same memfd.
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <string>
#include <vector>

#include "mem_child.h"

namespace {

// Runs the shared memory calls against kFake, a pair of replaceable device operations, so opening,
// refusal and mapping can be tested on a machine without the device. A FakeDevice installs the
// pair for the length of one test, and fake_errno picks the error the next creation reports. The
// mapping test then follows one object through share, write, poke, decommit, unshare and close,
// checking the guest address and the object's own view against each other at each stage. The page
// size check runs in a child process, because the setting is passed through its environment.
constexpr uint64_t kPg = 4096;

// The count includes the "." and ".." entries and the descriptor opendir itself uses, so only the
// difference between two calls means anything.
int open_fds(void) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

int fake_errno = 0;
int fake_open(void) { return open("/dev/null", O_RDWR | O_CLOEXEC); }
// A forced error wins over the size check. Otherwise 1000 bytes fail with EINVAL, while 65536, a
// multiple of 4096, yields a duplicate that has to be closed separately from memfd.
int fake_create(int, int memfd, uint64_t size) {
    if (fake_errno) {
        errno = fake_errno;
        return -1;
    }
    return size % kPg ? (errno = EINVAL, -1) : fcntl(memfd, F_DUPFD_CLOEXEC, 0);
}
const PlatUdmabufOps kFake = {fake_open, fake_create};

struct FakeDevice {
    FakeDevice() { plat_shared_set_udmabuf(&kFake); }
    ~FakeDevice() {
        // fake_errno is a global, so it is cleared here to keep a chosen refusal out of the next
        // test.
        fake_errno = 0;
        plat_shared_set_udmabuf(nullptr);
    }
};

void expect_closed(const PlatShared& s) {
    EXPECT_EQ(s.memfd, -1);
    EXPECT_EQ(s.dmabuf, -1);
    EXPECT_EQ(s.map, nullptr);
    EXPECT_EQ(s.size, 0u);
}

// Passes reset 0, so counting does not disturb later counts. The list has room for 64 pages.
uint64_t written_count(uint64_t addr, uint64_t n) {
    uint64_t p[64];
    return plat_mem_written(addr, n, p, 64, 0);
}

}  // namespace

TEST(SharedOpen, RefusedCleanlyWithoutTheDevice) {
    if (access("/dev/udmabuf", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/udmabuf";
    int before = open_fds();
    PlatShared s;
    const char* why = nullptr;
    EXPECT_EQ(plat_shared_open(1 << 20, &s, &why), 0);
    EXPECT_STREQ(why, "/dev/udmabuf cannot be opened");
    expect_closed(s);
    EXPECT_EQ(plat_shared_open(1 << 20, &s, &why), 0);  // tried once, refused again
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(plat_mem_shared_at(test_slot(30)), nullptr);
}

TEST(SharedOpen, DeviceRefusals) {
    FakeDevice dev;
    struct Case {
        int err;
        uint64_t size;
        const char* why;
    } cases[] = {
        {EINVAL, 1 << 16, "udmabuf refused the size"},
        {EPERM, 1 << 16, "udmabuf refused"},
        {0, 1000, "udmabuf refused the size"},
    };
    int before = open_fds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fake_errno = c.err;
        PlatShared s;
        const char* why = nullptr;
        EXPECT_EQ(plat_shared_open(c.size, &s, &why), 0);
        EXPECT_STREQ(why, c.why);
        expect_closed(s);
    }
    EXPECT_EQ(open_fds(), before + 1);  // only the (stand-in) device stays open
}

TEST(SharedMap, GuestAndViewAreTheSameMemory) {
    FakeDevice dev;
    PlatShared s;
    const char* why = nullptr;
    ASSERT_EQ(plat_shared_open(16 * kPg, &s, &why), 1) << why;
    EXPECT_NE(s.dmabuf, -1);
    // The seal stops the file from being shortened, since touching a mapping beyond the end of a
    // shortened file raises SIGBUS.
    EXPECT_NE(fcntl(s.memfd, F_GET_SEALS) & F_SEAL_SHRINK, 0);

    const uint64_t b = test_slot(31);
    ASSERT_EQ(plat_mem_reserve(b, 32 * kPg, 1), 1);
    ASSERT_EQ(plat_mem_commit(b, 32 * kPg), 1);
    // The caller copies the guest bytes into the object before sharing.
    memset(s.map, 0x33, 16 * kPg);
    // Guest pages 4 to 11 now show object pages 2 to 9, so guest page p is object page p - 2. The
    // offsets below follow from this: guest page 5 is s.map + 3 * kPg.
    ASSERT_EQ(plat_mem_share(b + 4 * kPg, 8 * kPg, &s, 2 * kPg), 1);
    uint8_t* g = (uint8_t*)(uintptr_t)b;
    EXPECT_EQ(g[4 * kPg], 0x33);
    EXPECT_EQ(plat_mem_state(b + 4 * kPg, b + 32 * kPg, nullptr), 2);
    EXPECT_EQ(written_count(b + 4 * kPg, 8 * kPg), 0u);  // mapping it is no write

    g[5 * kPg + 9] = 0x77;
    EXPECT_EQ(s.map[3 * kPg + 9], 0x77);
    // The answer is the start of the page in the view; the offset 9 within the page is dropped.
    EXPECT_EQ(plat_mem_shared_at(b + 5 * kPg + 9), s.map + 3 * kPg);
    EXPECT_EQ(plat_mem_shared_at(b + 3 * kPg), nullptr);
    EXPECT_EQ(written_count(b + 4 * kPg, 8 * kPg), 1u);

    EXPECT_EQ(plat_mem_any_shared(b + 2 * kPg, 2 * kPg + 1), 1);  // ends in the first byte
    EXPECT_EQ(plat_mem_any_shared(b + 2 * kPg, 2 * kPg), 0);
    // The share ends before page 12 (4 + 8), so a range starting there does not touch it.
    EXPECT_EQ(plat_mem_any_shared(b + 12 * kPg, kPg), 0);

    // Poke writes shared pages through the view, the others through /proc/self/mem.
    const char text[] = "across the edge";
    // The 16 bytes, terminator included, start 4 bytes before the shared part: "acro" lands in
    // private page 3 and the other 12 bytes at the start of object page 2.
    ASSERT_EQ(plat_mem_poke(b + 4 * kPg - 4, text, sizeof text), 1);
    EXPECT_EQ(memcmp(g + 4 * kPg - 4, text, sizeof text), 0);
    EXPECT_EQ(memcmp(s.map + 2 * kPg, text + 4, sizeof text - 4), 0);

    // Bad requests change nothing.
    EXPECT_EQ(plat_mem_share(b, 10 * kPg, &s, 8 * kPg), 0);            // past the object
    EXPECT_EQ(plat_mem_share(PLAT_MEM_TOP - kPg, 2 * kPg, &s, 0), 0);  // past 2^39
    EXPECT_EQ(plat_mem_share(b + 100, kPg, &s, 0), 0);                 // unaligned
    EXPECT_EQ(plat_mem_shared_at(b), nullptr);

    // Decommitting a half-shared range unshares exactly the shared part of it.
    ASSERT_EQ(plat_mem_decommit(b, 8 * kPg), 1);
    EXPECT_EQ(plat_mem_shared_at(b + 7 * kPg), nullptr);
    EXPECT_EQ(plat_mem_shared_at(b + 8 * kPg), s.map + 6 * kPg);
    EXPECT_EQ(g[8 * kPg], 0x33);
    // Pages 4 to 7 are decommitted and 8 to 31 are not, so the query that gave 2 earlier now gives
    // -1.
    EXPECT_EQ(plat_mem_state(b + 4 * kPg, b + 32 * kPg, nullptr), -1);
    EXPECT_EQ(plat_mem_readable(b + 4 * kPg, 4 * kPg), 0);
    EXPECT_EQ(plat_mem_any_shared(b, 8 * kPg), 0);
    EXPECT_EQ(s.map[2 * kPg + 1], (uint8_t)text[5]);  // the object keeps its bytes

    // The range may include pages that are not shared: only 8 to 11 still are.
    ASSERT_EQ(plat_mem_unshare(b, 32 * kPg), 1);
    EXPECT_EQ(plat_mem_any_shared(b, 32 * kPg), 0);
    plat_shared_close(&s);
    expect_closed(s);
}

TEST(SharedChild, DISABLED_LargePages) {
    PlatShared s;
    const char* why = nullptr;
    EXPECT_EQ(plat_shared_open(1 << 16, &s, &why), 0);
    EXPECT_STREQ(why, "host pages are larger than 4 KiB");
    expect_closed(s);
}

TEST(SharedOpen, NeedsFourKiBHostPages) {
    ChildRun c = run_child("SharedChild.DISABLED_LargePages", {"QELT_HOST_PAGE_KIB=16"});
    EXPECT_TRUE(c.exited && c.code == 0) << c.text;
}

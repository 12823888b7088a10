// The write watch: which pages were written since their last reset, with resets,
// paging through a short list, re-registration, the fallback without kernel
// support and host pages larger than 4 KiB.
#include "platform/platform.h"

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

constexpr uint64_t kPg = 4096;

std::vector<uint64_t> written(uint64_t addr, uint64_t n, int reset, uint64_t max = 64) {
    std::vector<uint64_t> v(max);
    uint64_t got = plat_mem_written(addr, n, v.data(), max, reset);
    if (got == ~0ull) return {~0ull};
    v.resize(got);
    return v;
}

std::vector<uint64_t> pages(uint64_t base, std::initializer_list<int> idx) {
    std::vector<uint64_t> v;
    for (int i : idx) v.push_back(base + (uint64_t)i * kPg);
    return v;
}

void touch(uint64_t base, std::initializer_list<int> idx) {
    for (int i : idx) *(volatile uint8_t*)(uintptr_t)(base + (uint64_t)i * kPg + 17) = 1;
}

void look(uint64_t base, std::initializer_list<int> idx) {
    for (int i : idx) (void)*(volatile uint8_t*)(uintptr_t)(base + (uint64_t)i * kPg);
}

// Written, read and untouched pages through resets and a re-registration; the
// same answers are due with the narrow (QELT_WW_FAST) and the full category set.
void written_table(int slot) {
    const uint64_t b = test_slot(slot), n = 16 * kPg;
    ASSERT_EQ(plat_mem_reserve(b, n, 1), 1);
    ASSERT_EQ(plat_mem_commit(b, n), 1);
    touch(b, {1, 4, 5, 9});
    look(b, {2, 6});
    // The first question after registration: only what was written.
    EXPECT_EQ(written(b, n, 0), pages(b, {1, 4, 5, 9}));
    EXPECT_EQ(written(b, n, 0), pages(b, {1, 4, 5, 9}));  // a peek changes nothing
    EXPECT_EQ(written(b, n, 1), pages(b, {1, 4, 5, 9}));
    EXPECT_EQ(written(b, n, 1), pages(b, {}));
    touch(b, {6, 4});
    EXPECT_EQ(written(b + 3 * kPg, 4 * kPg, 0), pages(b, {4, 6}));  // a sub-range
    EXPECT_EQ(written(b, n, 1), pages(b, {4, 6}));
    // Poked bytes count as written too.
    ASSERT_EQ(plat_mem_poke(b + 12 * kPg, "x", 1), 1);
    EXPECT_EQ(written(b, n, 1), pages(b, {12}));

    // Fresh memory over the range is registered again; again only real writes count.
    ASSERT_EQ(plat_mem_replace_anon(b + 8 * kPg, 8 * kPg), 1);
    EXPECT_EQ(written(b, n, 0), pages(b, {}));
    touch(b, {3, 10});
    look(b, {11});
    EXPECT_EQ(written(b, n, 1), pages(b, {3, 10}));
    EXPECT_EQ(written(b, n, 1), pages(b, {}));
}

}  // namespace

TEST(WatchWritten, PagesWrittenReadAndUntouched) { written_table(10); }

TEST(WatchChild, DISABLED_PagesWithTheFullCategorySet) { written_table(11); }

TEST(WatchWritten, SameAnswersWithoutTheFastSet) {
    ChildRun c = run_child("WatchChild.DISABLED_PagesWithTheFullCategorySet", {"QELT_WW_FAST=0"});
    EXPECT_TRUE(c.exited && c.code == 0) << c.text;
}

TEST(WatchWritten, ShortListsPageThroughInOrder) {
    const uint64_t b = test_slot(12), n = 32 * kPg;
    ASSERT_EQ(plat_mem_reserve(b, n, 1), 1);
    ASSERT_EQ(plat_mem_commit(b, n), 1);
    touch(b, {30, 2, 3, 7, 8, 9, 11, 20, 21, 25});
    EXPECT_EQ(written(b, n, 0, 4), pages(b, {2, 3, 7, 8}));
    EXPECT_EQ(written(b, n, 0, 4), pages(b, {2, 3, 7, 8}));
    // With reset only the listed pages are re-armed, so nothing is lost.
    EXPECT_EQ(written(b, n, 1, 4), pages(b, {2, 3, 7, 8}));
    EXPECT_EQ(written(b, n, 1, 4), pages(b, {9, 11, 20, 21}));
    EXPECT_EQ(written(b, n, 1, 4), pages(b, {25, 30}));
    EXPECT_EQ(written(b, n, 1, 4), pages(b, {}));
    uint64_t one;
    EXPECT_EQ(plat_mem_written(b, 0, &one, 1, 0), 0u);
    EXPECT_EQ(plat_mem_written(b, n, &one, 0, 0), 0u);
}

// ---- The kernel lacks asynchronous write protection ----------------------------

namespace {
int fake_fd = -1;
int no_uffd(int) {
    errno = ENOSYS;
    return -1;
}
int not_a_uffd(int) { return fake_fd = open("/dev/null", O_RDWR | O_CLOEXEC); }
}  // namespace

TEST(WatchChild, DISABLED_Missing) {
    const char* how = getenv("WATCH_FAKE");
    plat_ww_set_uffd_open(strcmp(how, "nosys") == 0 ? no_uffd : not_a_uffd);
    const uint64_t b = test_slot(13);
    ASSERT_EQ(plat_mem_reserve(b, 4 * kPg, 1), 1);  // still reserved, just untracked
    ASSERT_EQ(plat_mem_commit(b, 4 * kPg), 1);
    touch(b, {1});
    uint64_t p[4];
    EXPECT_EQ(plat_mem_written(b, 4 * kPg, p, 4, 1), ~0ull);
    if (fake_fd >= 0) {
        EXPECT_EQ(fcntl(fake_fd, F_GETFD), -1);  // closed again
    }
}

TEST(WatchWritten, FallbackWhenTheKernelCannotWatch) {
    struct Case {
        const char* fake;
        const char* reason;
    } cases[] = {{"nosys", "Function not implemented"}, {"notty", "Inappropriate ioctl for device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fake);
        ChildRun r = run_child("WatchChild.DISABLED_Missing", {std::string("WATCH_FAKE=") + c.fake});
        EXPECT_TRUE(r.exited && r.code == 0) << r.text;
        EXPECT_TRUE(has(r, std::string("platform: no asynchronous userfaultfd write protection (") + c.reason +
                               "): written memory is not tracked\n"))
            << r.text;
    }
}

// ---- 16 KiB host pages: partly covered host pages are listed, never re-armed ------

TEST(WatchChild, DISABLED_LargePages) {
    ASSERT_EQ(plat_page_size(), 16384u);
    const uint64_t b = test_slot(14), n = 16 * kPg;
    ASSERT_EQ(plat_mem_reserve(b, n, 1), 1);
    ASSERT_EQ(plat_mem_commit(b, n), 1);
    touch(b, {1, 2, 5, 13});
    // From 4 KiB into the first host page up to 4 KiB short of the last one.
    const uint64_t s = b + kPg, e = b + 15 * kPg;
    EXPECT_EQ(written(s, e - s, 1), pages(b, {1, 2, 5, 13}));
    EXPECT_EQ(written(s, e - s, 1), pages(b, {1, 2, 13}));
    EXPECT_EQ(written(b, n, 1), pages(b, {1, 2, 13}));  // whole host pages re-arm
    EXPECT_EQ(written(b, n, 1), pages(b, {}));
    // Inside one host page nothing is re-armed.
    touch(b, {6});
    EXPECT_EQ(written(b + 5 * kPg, 2 * kPg, 1), pages(b, {6}));
    EXPECT_EQ(written(b + 5 * kPg, 2 * kPg, 1), pages(b, {6}));
}

TEST(WatchWritten, SixteenKiBHostPages) {
    ChildRun c = run_child("WatchChild.DISABLED_LargePages", {"QELT_HOST_PAGE_KIB=16"});
    EXPECT_TRUE(c.exited && c.code == 0) << c.text;
}

// Page generations over a model of the write watch: a set of written pages
// inside one watched window (queries outside it cannot tell), frozen blocks,
// freezes that may be refused. Checks stamping, change queries, deferred
// stamps and writers racing checkers, full answers, snapshots, volatile
// regions, idle freezes and lines.
#include <gtest/gtest.h>
#include <stdint.h>

#include <set>
#include <string>

#include "core/base/host.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_internal.h"
#include "platform/platform.h"
#include "run.h"

namespace {

// A region holds 512 pages. m_frozen masks with kRegion - 1, so kRegion has to stay a power of
// two.
constexpr uint64_t kPage = 4096, kRegion = 2ull << 20;
// The watched window: 256 MiB at 64 GiB.
constexpr uint64_t W = 64ull << 30, kWatched = 256ull << 20;

// Both sets hold start addresses, so writing a page twice before a query leaves one entry. The
// ordering of written lets answer report pages in ascending order and go on from any address.
struct Model {
    std::set<uint64_t> written;   // page addresses
    std::set<uint64_t> frozen;    // 2 MiB block addresses
    int refuse_freeze = 0;
    int queries = 0;
} M;

// Returns how many pages it put in the list, or ~0 when the range is not wholly inside the window.
// A result equal to max does not say whether more pages follow: with 1500 written pages and max
// 1024, a resetting call returns 1024 and leaves 476 for the next one, while a peek from the same
// address would return the same 1024 again.
uint64_t answer(uint64_t addr, uint64_t size, uint64_t* pages, uint64_t max, bool reset)
{
    M.queries++;
    if (addr < W || addr + size > W + kWatched)
        return ~0ull;
    uint64_t n = 0;
    // The set holds page starts, so an addr in the middle of a page would miss that page.
    auto it = M.written.lower_bound(addr);
    while (it != M.written.end() && *it < addr + size && n < max) {
        pages[n++] = *it;
        // erase returns the following element, which keeps the walk valid while entries are
        // removed. A page is removed only once it has been reported.
        it = reset ? M.written.erase(it) : std::next(it);
    }
    return n;
}
uint64_t m_written(uint64_t a, uint64_t s, uint64_t* p, uint64_t max) { return answer(a, s, p, max, true); }
uint64_t m_peek(uint64_t a, uint64_t s, uint64_t* p, uint64_t max) { return answer(a, s, p, max, false); }
// Rounds down to the block, while m_freeze stores its address as given. A block is therefore found
// again only if it was frozen by its 2 MiB aligned start.
int m_frozen(uint64_t a) { return M.frozen.count(a & ~(kRegion - 1)) != 0; }
int m_freeze(uint64_t a)
{
    // A refusal leaves the set untouched, so the block goes on being asked.
    if (M.refuse_freeze)
        return 0;
    M.frozen.insert(a);
    return 1;
}
// The initializer is positional, and m_written and m_peek have the same signature. Swapping them
// would still compile, but queries would then stop resetting and peeks would start to.
const GenWatch kModel = {m_written, m_peek, m_frozen, m_freeze};

// The CPU writes the pages [a, a + n * 4 KiB).
void cpu_writes(uint64_t a, uint64_t n = 1)
{
    // Only the model learns of these writes. Unlike vk_guest_written, nothing is stamped until a
    // query over the pages finds them.
    for (uint64_t i = 0; i < n; i++)
        M.written.insert(a + i * kPage);
}

uint64_t page_gen(uint64_t a)
{
    // A page without a slot reads as 0, the same as a page that was never stamped, so the tests
    // can compare any address without creating a slot.
    uint64_t* s = gen_slot(a, 0);
    return s ? *s : 0;
}

uint64_t cpu_gen(uint64_t a)
{
    // The high bits pick the chunk and the page number within it picks the entry. There is no
    // bound check on the chunk index, so the address has to lie below the top of the table. A
    // missing chunk reads as 0, meaning no CPU write.
    const uint64_t* c = cpu_gen_chunk[a >> GEN_CHUNK_SHIFT];
    return c ? c[(a >> 12) & (GEN_CHUNK_PAGES - 1)] : 0;
}

// A fresh generation to compare against (asks an empty corner of the window).
uint64_t fresh()
{
    // Each check takes a generation of its own and returns it through the last argument. A stamp
    // made between two calls of fresh() therefore lies strictly between their results, which is
    // how the tests bracket a write. The call also adds one to M.queries.
    uint64_t g = 0;
    vk_mem_changed(W + kWatched - kPage, 1, 0, &g);
    return g;
}

void snap(uint64_t r0, uint64_t r1, uint32_t epoch)
{
    // snap_regions runs under the exclusive lock. r0 and r1 are region numbers (address >> 21) and
    // both ends are included, so snap(r, r + 2) covers three regions.
    gen_lock_x();
    ww_who = 3;
    snap_regions(r0, r1, epoch);
    plat_mutex_unlock(&gen_lock);
}

// The next write-watch epoch (recording of the next submission).
uint32_t next_epoch()
{
    gen_lock_x();
    // ww_ep is shared state and is not set back by the fixture, so tests use the returned value or
    // differences between epochs instead of assuming a start value.
    uint32_t e = ++ww_ep;
    plat_mutex_unlock(&gen_lock);
    return e;
}

// The generation state is global, so each test starts from an empty model and a reset table.
// Freezing and volatile regions start at 0 here, and a test that needs them sets its own values
// after SetUp.
class PageGen : public ::testing::Test {
protected:
    void SetUp() override
    {
        M = Model{};
        gen_test_watch(&kModel);
        gen_reset();
        freeze_idle = 0;
        ww_vol_mode = 0;
        ww_vol_run = 4;
        ww_vol_reset = 30;
        // With no outputs the call matters only for its side effect: the counters that later tests
        // compare with exact numbers start again here.
        vk_mem_snap_stats(nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        // The state built from the model's answers is dropped while the model is still installed,
        // and only then is the watch taken away.
        gen_reset();
        gen_test_watch(nullptr);
        freeze_idle = 60;
    }
};

} // namespace

TEST_F(PageGen, HostAndGpuWritesStampRoundedPagesOutsideTheGpuWindowAndBelowTheTop)
{
    // Rows share one table without a reset between them, so a GPU row needs pages that no earlier
    // row wrote from the host; otherwise its CPU generation would not be 0. The write-back row
    // starts 100 bytes into page 16 and ends 100 bytes into page 18, hence three pages.
    struct Row {
        const char* what;
        uint64_t addr, size;
        int gpu;
        uint64_t first, pages;   // stamped pages (pages 0: none)
    } rows[] = {
        {"one byte at a page's end", W + 3 * kPage - 1, 1, 0, W + 2 * kPage, 1},
        {"two bytes across a page line", W + 5 * kPage - 1, 2, 0, W + 4 * kPage, 2},
        {"a GPU write-back of three pages", W + 16 * kPage + 100, 2 * kPage, 1, W + 16 * kPage, 3},
        {"size 0", W + 32 * kPage, 0, 0, W + 32 * kPage, 0},
        {"the GPU-only window", 0x8000001000ull, kPage, 0, 0x8000001000ull, 0},
        {"the GPU-only window, GPU write", 0x8fff000000ull, kPage, 1, 0x8fff000000ull, 0},
        {"at 2^39", GEN_TOP, kPage, 0, GEN_TOP, 0},
        {"across 2^39", GEN_TOP - kPage, 2 * kPage, 0, GEN_TOP - kPage, 1},
    };
    for (const Row& r : rows) {
        uint64_t before = fresh();
        if (r.gpu)
            vk_gpu_written_stamp(r.addr, r.size);
        else
            vk_guest_written(r.addr, r.size);
        uint64_t after = fresh();
        for (uint64_t i = 0; i < r.pages; i++) {
            uint64_t p = r.first + i * kPage;
            EXPECT_GT(page_gen(p), before) << r.what << " page " << i;
            EXPECT_LT(page_gen(p), after) << r.what << " page " << i;
            EXPECT_EQ(cpu_gen(p), r.gpu ? 0 : page_gen(p)) << r.what << " page " << i;
        }
        // The neighbours are compared with the generation before the write and not with 0, because
        // an earlier row may have stamped them.
        EXPECT_LE(page_gen(r.first - kPage), before) << r.what << ": the page before";
        EXPECT_LE(page_gen(r.first + r.pages * kPage), before) << r.what << ": the page after";
        EXPECT_EQ(gen_slot(GEN_TOP, 1), nullptr);
    }
}

TEST_F(PageGen, GpuWriteBackOverAHostWriteLeavesTheCpuGenerationOfTheHostWrite)
{
    // The checks between the writes separate their generations: g0 < host stamp < g1 < GPU stamp.
    // Without g1 a moved page generation could not be told from the host's own stamp.
    uint64_t p = W + 40 * kPage, g0 = fresh();
    vk_guest_written(p, 8);
    uint64_t host = page_gen(p), g1 = fresh();
    vk_gpu_written_stamp(p, 8);
    EXPECT_GT(page_gen(p), g1);
    EXPECT_EQ(cpu_gen(p), host);
    EXPECT_GT(host, g0);
    uint64_t now = 0;
    EXPECT_EQ(vk_mem_changed(p, kPage, g1, &now), 1) << "a GPU write-back is a change for every consumer";
    // A write-watch find is a CPU write.
    cpu_writes(p);
    uint64_t g2 = 0;
    EXPECT_EQ(vk_mem_changed(p, kPage, now, &g2), 1);
    // A check stamps the pages it finds with its own generation, so both tables hold exactly the
    // value it returned.
    EXPECT_EQ(cpu_gen(p), g2);
    EXPECT_EQ(page_gen(p), g2);
}

// Generations are 64-bit: past 2^32 a newer stamp still compares above an
// older since (32-bit ones wrapped to small numbers and hid the write).
TEST_F(PageGen, GenerationsPastTwoToTheThirtyTwoStillCompareNewer)
{
    gen_lock_x();
    // The counter starts at 2^32 - 3. The first check takes 2^32 - 2, the host write 2^32 - 1, and
    // the next check 2^32, so the stamps fall on both sides of the 32-bit limit.
    gen_now = 0xFFFFFFFFull - 2;
    plat_mutex_unlock(&gen_lock);
    uint64_t p = W + 3 * kRegion, since = 0, now = 0;
    EXPECT_EQ(vk_mem_changed(p, kRegion, 0, &since), 0);
    EXPECT_EQ(since, 0xFFFFFFFFull - 1);
    vk_guest_written(p + 5, 1);   // 2^32 - 1
    cpu_writes(p + kPage);        // found by the next check: 2^32
    EXPECT_EQ(vk_mem_changed(p, kRegion, since, &now), 1);
    EXPECT_EQ(now, 0x100000000ull);
    EXPECT_EQ(page_gen(p + kPage), 0x100000000ull);
    EXPECT_EQ(vk_mem_changed(p, kRegion, 0xFFFFFFFFull, &now), 1) << "since 2^32 - 1 sees the stamp 2^32";
    vk_guest_written(p + 2 * kPage, 1);
    // since is passed by value, so the same variable can be the starting point and receive the new
    // generation.
    EXPECT_EQ(vk_mem_changed(p + 2 * kPage, kPage, now, &now), 1);
    EXPECT_GT(now, 0x100000000ull);
    EXPECT_EQ(vk_mem_changed(p, kRegion, now, &now), 0);
    // The snapshot answer compares the same way.
    uint64_t s = 0;
    vk_guest_written(p + 9 * kPage, 1);
    EXPECT_EQ(vk_mem_changed_snap(p, kRegion, 0xFFFFFFFFull, 7, &s), 1);
    EXPECT_EQ(vk_mem_changed_snap(p, kRegion, s, 7, &s), 0);
    EXPECT_GT(s, 0x100000000ull);
}

TEST_F(PageGen, SizeZeroAnswersNothingAndKeepsSince)
{
    // A written page is waiting at W, so a size of 0 that still reached the watch would show up as
    // a 1 or as a query count above 0.
    cpu_writes(W);
    uint64_t now = 1;
    EXPECT_EQ(vk_mem_changed(W, 0, 77, &now), 0);
    EXPECT_EQ(now, 77u);
    EXPECT_EQ(vk_mem_changed_snap(W, 0, 78, 3, &now), 0);
    EXPECT_EQ(now, 78u);
    EXPECT_EQ(M.queries, 0);
}

struct Holder {
    PlatEvent held, release;
};

void hold_gen_lock(void* arg)
{
    Holder* h = (Holder*)arg;
    // The lock is taken before held is set, so whoever wakes on held knows that gen_lock is owned
    // by this thread.
    gen_lock_x();
    plat_event_set(&h->held);
    plat_event_wait(&h->release);
    plat_mutex_unlock(&gen_lock);
}

struct Writes {
    uint64_t host, gpu;
};

void write_three(void* arg)
{
    Writes* w = (Writes*)arg;
    vk_guest_written(w->host, 1);
    vk_gpu_written_stamp(w->gpu, 1);
    vk_guest_written(w->host + kPage, 1);
}

TEST_F(PageGen, WritesWhileAnotherThreadHoldsTheLockQueueAndTheNextHolderStampsThemInOrder)
{
    Holder h{};
    plat_event_init(&h.held, 1, 0);
    plat_event_init(&h.release, 1, 0);
    uint64_t since = fresh();
    PlatThread* t = plat_thread_new(hold_gen_lock, &h, "gen holder");
    plat_event_wait(&h.held);
    Writes w{W + 7 * kRegion, W + 7 * kRegion + 8 * kPage};
    PlatThread* wt = plat_thread_new(write_three, &w, "gen writer");
    // The writer has to finish while the lock is still held, hence the time limit. If it does
    // block, releasing the holder lets it end, and only then is it joined without a limit.
    int ended = plat_thread_join_ns(wt, 5000000000ull);
    EXPECT_EQ(page_gen(w.host), 0u) << "stamped while another thread held gen_lock";
    plat_event_set(&h.release);
    plat_thread_join(t);
    if (!ended)
        plat_thread_join(wt);
    // The fatal check comes after both joins. h and w live on this stack, and leaving earlier
    // would pull them from under running threads.
    ASSERT_EQ(ended, 1) << "a stamper waited for gen_lock";
    uint64_t now = 0;
    // This check covers one page only, yet the comparisons below need all three queued stamps in
    // place: the queue is emptied whatever range is asked. The stamps also come before the check
    // takes its own generation, so now is above the last of them.
    EXPECT_EQ(vk_mem_changed(w.host, kPage, since, &now), 1);
    EXPECT_GT(page_gen(w.host), since);
    EXPECT_LT(page_gen(w.host), page_gen(w.gpu));
    EXPECT_LT(page_gen(w.gpu), page_gen(w.host + kPage));
    EXPECT_EQ(cpu_gen(w.gpu), 0u) << "the queued GPU write-back kept its kind";
    EXPECT_EQ(cpu_gen(w.host), page_gen(w.host));
    EXPECT_LT(page_gen(w.host + kPage), now);
}

TEST_F(PageGen, SharedHoldersDrainQueuedStampsFirst)
{
    Holder h{};
    plat_event_init(&h.held, 1, 0);
    plat_event_init(&h.release, 1, 0);
    PlatThread* t = plat_thread_new(hold_gen_lock, &h, "gen holder");
    plat_event_wait(&h.held);
    // The write runs on the same thread that sets release below, so a stamper that waited for
    // gen_lock would hang the test here.
    vk_guest_written(W + 9 * kRegion, 1);
    plat_event_set(&h.release);
    plat_thread_join(t);
    gen_lock_s();
    // No change check runs in between, so a non-zero generation shows that the stamp was placed by
    // the time the shared lock was granted.
    uint64_t g = page_gen(W + 9 * kRegion);
    plat_mutex_unlock_shared(&gen_lock);
    EXPECT_NE(g, 0u);
}

struct Racer {
    uint64_t first;   // the writer's pages: first, first + 4 KiB, ...
    int stop;
};

void race_writer(void* arg)
{
    Racer* r = (Racer*)arg;
    // Even pages are host writes and odd pages GPU write-backs, so both kinds mix within one
    // thread's order.
    for (uint64_t i = 0; i < 2000; i++)
        (i & 1 ? vk_gpu_written_stamp : vk_guest_written)(r->first + i * kPage, 8);
}

void race_checker(void* arg)
{
    Racer* r = (Racer*)arg;
    uint64_t now = 0;
    while (!std::atomic_ref(r->stop).load(std::memory_order_acquire)) {
        // Each round starts from the generation of the last one. The shared lock below then drains
        // through the other path, so writers race exclusive and shared holders alike.
        vk_mem_changed(W + 40 * kRegion, 4 * kRegion, now, &now);
        gen_lock_s();
        plat_mutex_unlock_shared(&gen_lock);
    }
}

// Writers racing checkers: no stamp is lost, and one thread's stamps keep
// their order whether they were queued or not.
TEST_F(PageGen, RacingWritersAndCheckersLoseNoStampAndKeepEachWritersOrder)
{
    uint64_t since = fresh();
    Racer racers[4], check{0, 0};
    PlatThread* th[6];
    for (int i = 0; i < 4; i++) {
        // Each writer gets 2000 pages of its own, directly after the previous writer's. No page is
        // stamped twice, so the generations left at the end still show the order of the writes.
        racers[i] = Racer{W + 40 * kRegion + (uint64_t)i * 2000 * kPage, 0};
        th[i] = plat_thread_new(race_writer, &racers[i], "gen racer");
    }
    th[4] = plat_thread_new(race_checker, &check, "gen checker");
    th[5] = plat_thread_new(race_checker, &check, "gen checker");
    for (int i = 0; i < 4; i++)
        plat_thread_join(th[i]);
    // The checkers are stopped only after every writer has been joined, so the race covers all the
    // writes.
    std::atomic_ref(check.stop).store(1, std::memory_order_release);
    plat_thread_join(th[4]);
    plat_thread_join(th[5]);
    uint64_t now = 0;
    vk_mem_changed(W, kPage, 0, &now);   // drains what is still queued
    for (const Racer& r : racers) {
        uint64_t prev = since;
        int lost = 0, out_of_order = 0;
        for (uint64_t i = 0; i < 2000; i++) {
            uint64_t g = page_gen(r.first + i * kPage);
            lost += g <= since;
            // prev starts at since and the comparison is strict, so two writes of one thread that
            // shared a generation would count as out of order too.
            out_of_order += g <= prev;
            prev = g;
            if (!(i & 1))
                lost += cpu_gen(r.first + i * kPage) != g;
        }
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(out_of_order, 0);
    }
}

// An answer that fills the page list is followed by another query; pages past
// the first 1,024 are stamped by the same check.
TEST_F(PageGen, FullAnswersAreAskedAgain)
{
    // 1024 pages fill the list exactly and need one more query to learn that nothing is left. 1500
    // leave 476 for the second query, and 2049 need a third for a single page.
    struct Row {
        uint64_t pages;
    } rows[] = {{1024}, {1500}, {2049}};
    for (const Row& r : rows) {
        gen_reset();
        M.written.clear();
        uint64_t a = W + 8 * kRegion, since = fresh(), now = 0;
        cpu_writes(a, r.pages);
        EXPECT_EQ(vk_mem_changed(a, 8 * kRegion, since, &now), 1);
        EXPECT_TRUE(M.written.empty()) << r.pages;
        uint64_t last = a + (r.pages - 1) * kPage;
        EXPECT_EQ(page_gen(last), now) << r.pages;
        EXPECT_EQ(vk_mem_changed(last, kPage, now, &now), 0) << r.pages;
    }
}

TEST_F(PageGen, QueryStampGoesOnAfterAFullPeekAndAsksAgainAfterAFullReset)
{
    uint64_t a = W + 12 * kRegion;
    cpu_writes(a, 1500);
    // The peek has to run first, because it leaves all 1500 pages for the resetting pass. ww_peek
    // is shared state and is cleared again before the lock is given up, so no other query turns
    // into a peek.
    for (int peek = 1; peek >= 0; peek--) {
        gen_lock_x();
        uint64_t g = ++gen_now;
        ww_peek = peek;
        int ok = query_stamp(a, a + 4 * kRegion, g);
        ww_peek = 0;
        plat_mutex_unlock(&gen_lock);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(page_gen(a), g) << peek;
        EXPECT_EQ(page_gen(a + 1499 * kPage), g) << peek;
        EXPECT_EQ(M.written.size(), peek ? 1500u : 0u) << "a peek resets nothing, a query resets all";
    }
}

TEST_F(PageGen, AWatchThatCannotTellAnswersMinusOne)
{
    uint64_t outside = W + kWatched + kRegion, before = fresh(), now = 0;
    EXPECT_EQ(vk_mem_changed(outside, kPage, 0, &now), -1);
    EXPECT_GT(now, before) << "*now is the check's own generation";
    vk_guest_written(outside, 1);
    EXPECT_EQ(vk_mem_changed(outside, kPage, 0, &now), -1) << "a stamp does not make the watch tell";
    // A range partly outside cannot tell either.
    EXPECT_EQ(vk_mem_changed(W + kWatched - kPage, 2 * kPage, 0, &now), -1);
    uint64_t checks = 0, calls = 0, untracked = 0;
    vk_mem_snap_stats(nullptr, nullptr, nullptr);
    EXPECT_EQ(vk_mem_changed_snap(outside, kPage, 0, 4, &now), -1);
    // Both calls use epoch 4. The first asks the watch and is told nothing, the second reuses that
    // result, which gives 2 checks, 1 call and 2 untracked answers below.
    EXPECT_EQ(vk_mem_changed_snap(outside, kPage, 0, 4, &now), -1) << "the untracked snapshot is kept";
    vk_mem_snap_stats(&checks, &calls, &untracked);
    EXPECT_EQ(checks, 2u);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(untracked, 2u);
    gen_lock_x();
    EXPECT_EQ(query_stamp(outside, outside + kPage, ++gen_now), 0);
    plat_mutex_unlock(&gen_lock);
    // Above 2^39 nothing is stamped and nothing is found.
    vk_guest_written(GEN_TOP + kPage, 1);
    EXPECT_NE(vk_mem_changed(GEN_TOP + kPage, kPage, 0, &now), 1);
    // A size that runs past the end of the address space.
    EXPECT_EQ(vk_mem_changed(W, ~0ull, 0, &now), -1);
    EXPECT_EQ(vk_mem_changed_snap(W, ~0ull, 0, 5, &now), -1);
}

TEST_F(PageGen, FrozenBlocksAreNotAsked)
{
    uint64_t blk = W + 20 * kRegion, since = fresh(), now = 0;
    M.frozen.insert(blk);
    cpu_writes(blk + kPage);   // stays in the model: a frozen block is never asked
    EXPECT_EQ(vk_mem_changed(blk, kRegion, since, &now), 0);
    EXPECT_EQ(M.queries, 1) << "only fresh() asked";
    cpu_writes(blk + kRegion);
    EXPECT_EQ(vk_mem_changed(blk, 2 * kRegion, since, &now), 1) << "one block not frozen: the range is asked";
    // A snapshot marks a frozen region tracked without asking.
    int q = M.queries;
    // now is above the stamps of the check before, so 0 is expected here, and the unchanged query
    // count shows that it came without asking the watch.
    EXPECT_EQ(vk_mem_changed_snap(blk, kRegion, now, 9, &now), 0);
    EXPECT_EQ(M.queries, q);
}

TEST_F(PageGen, SnapshotsAskEachRegionOncePerEpoch)
{
    uint64_t a = W + 24 * kRegion, since = fresh(), now = 0, s2 = 0;
    cpu_writes(a + kPage);
    EXPECT_EQ(vk_mem_changed_snap(a, 2 * kRegion, since, 5, &now), 1);
    // This write comes after the snapshot of epoch 5, so both checks of that epoch miss it and
    // epoch 6 is the first to report it.
    cpu_writes(a + kRegion + 3 * kPage);
    EXPECT_EQ(vk_mem_changed_snap(a, 2 * kRegion, now, 5, &s2), 0) << "the same epoch answers from its snapshot";
    EXPECT_EQ(vk_mem_changed_snap(a + kRegion, kPage, now, 5, &s2), 0);
    EXPECT_EQ(vk_mem_changed_snap(a, 2 * kRegion, now, 6, &s2), 1);
    EXPECT_GT(s2, now);
    // The snapshot stamps the whole region, the answer covers only the range.
    cpu_writes(a + 100 * kPage);
    EXPECT_EQ(vk_mem_changed_snap(a, kPage, s2, 7, &now), 0);
    // No new query is needed: the check before already stamped page 100 while it took the region's
    // snapshot for epoch 7.
    EXPECT_EQ(vk_mem_changed_snap(a + 100 * kPage, kPage, s2, 7, &now), 1);
    uint64_t checks = 0, calls = 0, untracked = 0;
    vk_mem_snap_stats(&checks, &calls, &untracked);
    // Six checks ran in epochs 5, 6 and 7. The check with epoch 0 comes after this reading and is
    // not part of the counts.
    EXPECT_EQ(checks, 6u);
    EXPECT_EQ(calls, 3u) << "one run per epoch over both regions";
    EXPECT_EQ(untracked, 0u);
    // Epoch 0 asks the write watch directly.
    cpu_writes(a + 200 * kPage);
    EXPECT_EQ(vk_mem_changed_snap(a + 200 * kPage, kPage, now, 0, &now), 1);
}

// Snapshot by snapshot over a run of three regions: what the CPU wrote before
// it and what the regions are afterwards.
TEST_F(PageGen, VolatileRegionsFollowTheirRunsOfWrittenSnapshots)
{
    ww_vol_mode = 1;
    ww_vol_reset = 4;
    const uint64_t r = (W >> 21) + 30, a = r << 21;
    uint64_t peeks0 = 0, cont0 = 0, prom0 = 0, now = 0;
    // These three counters keep running across tests, so their start values are taken here and
    // only the differences are compared. The fourth output is the current number of volatile
    // regions.
    vk_mem_ww_volatile_stats(&peeks0, &cont0, &prom0, &now);
    struct Step {
        int pages;     // pages written in each region before the snapshot: 0, 1 (page 7) or 512 (all)
        uint64_t vol;  // regions volatile after it
        size_t left;   // pages the watch still holds (a peek resets nothing)
    } steps[] = {
        {1, 0, 0},    {1, 0, 0}, {1, 0, 0}, {1, 3, 0},   // promoted by the 4th in a row
        {1, 3, 3},                                       // peeked
        {512, 3, 1536},                                  // a peek that goes on past a full answer
        {0, 3, 1536},                                    // finds again what no reset cleared
        {0, 3, 0},                                       // 4 epochs after the last reset: reset again
        {0, 0, 0},                                       // peeked, nothing found: idle, ended
        {1, 0, 0},    {1, 0, 0}, {1, 0, 0}, {1, 3, 0},   // a run of 4 again
    };
    int i = 0;
    for (const Step& s : steps) {
        uint32_t e = next_epoch();
        for (uint64_t k = 0; k < 3; k++)
            cpu_writes(a + k * kRegion + (s.pages == 1 ? 7 * kPage : 0), (uint64_t)s.pages);
        uint64_t since = fresh();
        snap(r, r + 2, e);
        uint64_t vol = 0;
        vk_mem_ww_volatile_stats(nullptr, nullptr, nullptr, &vol);
        EXPECT_EQ(vol, s.vol) << "step " << i;
        EXPECT_EQ(M.written.size(), s.left) << "step " << i;
        // The last region's highest written page is tested because it is found last. With 1536
        // pages it lies beyond the first full list, so a walk that stopped early would leave it
        // unstamped.
        if (s.pages)
            EXPECT_GT(page_gen(a + 2 * kRegion + (s.pages == 1 ? 7 : 511) * kPage), since)
                << "step " << i << ": every found page stamped";
        i++;
    }
    uint64_t peeks = 0, cont = 0, prom = 0;
    vk_mem_ww_volatile_stats(&peeks, &cont, &prom, &now);
    // Three regions are promoted twice, at steps 3 and 12 counted from 0, which gives 6.
    EXPECT_EQ(prom - prom0, 6u);
    // Step 4 peeks once, steps 5 and 6 twice because 1536 pages exceed one list, step 7 resets
    // instead, and step 8 peeks once: 1 + 2 + 2 + 1 = 6. The second peeks of steps 5 and 6 are the
    // 2 continuations.
    EXPECT_EQ(peeks - peeks0, 6u) << "steps 5 and 6 peeked twice each";
    EXPECT_EQ(cont - cont0, 2u);
}

TEST_F(PageGen, VolatileRegionsNeedTheModeAndNoTextureCheck)
{
    struct Row {
        const char* what;
        int mode, texture;
        uint64_t vol;
    } rows[] = {
        // Without QELT_AB every moment is in an A block.
        {"volatile regions on", 1, 0, 1},
        {"volatile regions off", 0, 0, 0},
        {"on in the B blocks only", 2, 0, 0},
        {"on in the A blocks only", 3, 0, 1},
        {"checked by a texture", 1, 1, 0},
    };
    uint64_t base = (W >> 21) + 10;
    for (const Row& row : rows) {
        gen_reset();
        M.written.clear();
        ww_vol_mode = row.mode;
        // Each row takes the next region. Four written snapshots in a row are just enough for a
        // promotion with the run length of 4 from SetUp.
        uint64_t r = base++, a = r << 21, now = 0;
        for (int k = 0; k < 4; k++) {
            uint32_t e = next_epoch();
            cpu_writes(a);
            if (row.texture)
                vk_mem_changed_snap(a, kPage, 0, e, &now);
            else
                snap(r, r, e);
        }
        uint64_t vol = 0;
        vk_mem_ww_volatile_stats(nullptr, nullptr, nullptr, &vol);
        EXPECT_EQ(vol, row.vol) << row.what;
    }
}

TEST_F(PageGen, IdleRegionsAreFrozenWithoutLosingTheirLastWrites)
{
    freeze_idle = 3;
    const uint64_t r = (W >> 21) + 2, a = r << 21;
    uint64_t since = fresh();
    cpu_writes(a);
    cpu_writes(a + kRegion);
    for (int k = 0; k < 3; k++)   // written in the first, then idle for 2
        snap(r, r + 1, next_epoch());
    gen_lock_x();
    freeze_pass();
    plat_mutex_unlock(&gen_lock);
    EXPECT_TRUE(M.frozen.empty()) << "no candidate before 3 idle epochs";
    // The writes were found in the first epoch, so this fourth snapshot is the third in a row that
    // finds nothing, which reaches freeze_idle.
    snap(r, r + 1, next_epoch());        // idle for 3: both candidates
    cpu_writes(a + 5 * kPage);           // after that snapshot, before the freeze
    vk_guest_written(a + kRegion, 1);    // region r + 1 is not idle any more
    gen_lock_x();
    freeze_pass();
    plat_mutex_unlock(&gen_lock);
    EXPECT_EQ(M.frozen.count(a), 1u);
    EXPECT_EQ(M.frozen.count(a + kRegion), 0u);
    uint64_t now = 0;
    // The block is frozen by now and no longer asked, so a 1 can only come from a stamp that the
    // freeze pass itself made for this late write. The model being empty below shows the same: the
    // pass collected the page with a resetting query.
    EXPECT_EQ(vk_mem_changed(a + 5 * kPage, kPage, since, &now), 1) << "the write before the freeze was kept";
    EXPECT_TRUE(M.written.empty());
}

TEST_F(PageGen, AFreezePassTriesAtMost32Regions)
{
    freeze_idle = 1;
    const uint64_t r = W >> 21;
    next_epoch();
    snap(r, r + 39, next_epoch());   // 40 regions never written: all candidates
    gen_lock_x();
    freeze_pass();
    size_t first = M.frozen.size();
    // A region that is already frozen does not use up the limit again: the second pass takes the
    // remaining 8.
    freeze_pass();
    plat_mutex_unlock(&gen_lock);
    EXPECT_EQ(first, 32u);
    EXPECT_EQ(M.frozen.size(), 40u);
}

TEST_F(PageGen, WriteWatchLinesPerFrame)
{
    std::string err;
    // The body runs as a child whose error output is collected in err, so the trace flag and
    // settings changed in it need no restoring here.
    int code = run_child(
        [] {
            M = Model{};
            gen_test_watch(&kModel);
            rt_trace |= RT_TRACE_PERF;
            ww_vol_mode = 1;
            freeze_idle = 1;
            // Counting starts at frame 10 and the first report is at frame 12, so every per-frame
            // figure for frame 12 is the total divided by 2.
            ww_log(10);   // starts the count
            uint64_t now = 0;
            cpu_writes(W, 4);
            vk_mem_changed(W, kRegion, 0, &now);       // 4 pages
            vk_mem_changed(W, kRegion, 0, &now);       // none
            gen_lock_x();
            // ww_who names the consumer that the following queries are charged to. The expected
            // lines show 5 as "stamp" and 3 as "mirror pre-snap".
            ww_who = 5;
            query_stamp(W + kRegion, W + 3 * kRegion, ++gen_now);
            ww_ep += 2;
            ww_who = 3;
            snap_regions(W >> 21, W >> 21, 1);
            M.refuse_freeze = 1;
            freeze_pass();
            plat_mutex_unlock(&gen_lock);
            ww_log(12);
            ww_log(13);
            return 0;
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    // The two changed checks cover 2 MiB each and one finds pages: 1.0, 0.5 and 2.0 MiB per frame.
    // The stamp query covers 4 MiB and the pre-snap 2 MiB. Together that is 4 queries over 10 MiB,
    // so 2.0 over 5.0 MiB, and the 4 written pages become 2. The refused freeze is printed as a
    // plain count and adds no query.
    const char* want[] = {
        "mem: write-watch frame 12 by consumer, per frame: changed 1.0 (0.5 found pages) 2.0 MiB ",
        "; mirror pre-snap 0.5 (0.0 found pages) 1.0 MiB ",
        "; stamp 0.5 (0.0 found pages) 2.0 MiB ",
        "mem: write-watch frame 12: volatile regions 0 now; per frame: peeks 0.0 (0.0 found 0 pages, ",
        "mem: write-watch frame 12: per frame, every consumer: 2.0 queries over 5.0 MiB, ",
        " (0.5 found 2 written pages, ",
        "refused 1\n",
        "mem: write-watch frame 13: per frame, every consumer: 0.0 queries over 0.0 MiB, ",
    };
    for (const char* w : want)
        EXPECT_NE(err.find(w), std::string::npos) << "missing: " << w << "\n" << err;
    // Frame 13 follows with nothing in between. Its zero totals show that the report for frame 12
    // started the counts again.
    EXPECT_EQ(err.find("frame 13 by consumer"), std::string::npos) << "no queries, no consumer line\n" << err;
}

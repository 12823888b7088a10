// The early listing of a submission's guest writes, fed real op records
// through the NVN layer's submit-write walker: when a range is final after the
// first ops of a submission, and what the next submission's walk may not
// disturb while other threads still test the previous one (run plainly and
// under helgrind, vkexec.early_helgrind). Also the pure rules of the
// write-page trace and of the indirect read-back's settings.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "platform/platform.h"

#if __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
#include <valgrind/valgrind.h>
#define T_HG_ATOMIC(p) ANNOTATE_BENIGN_RACE_SIZED(p, sizeof *(p), "atomic")
#define T_SLOW RUNNING_ON_VALGRIND
#else
#define T_HG_ATOMIC(p) ((void)(p))
#define T_SLOW 0
#endif

namespace {

constexpr uint64_t kA = 0x100000000ull, kB = 0x100010000ull, kC = 0x100020000ull;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kSerial = 0x5e71a1;

int on_seam(void) { return 1; }

// A platform thread running *fn (helgrind sees its start and join; the
// std::thread states of lambdas share UBSan's type cache unordered).
PlatThread* spawn(std::function<void()>* fn)
{
    return plat_thread_new([](void* p) { (*(std::function<void()>*)p)(); }, fn, "early test");
}
int off_seam(void) { return 0; }

// A compute program whose shader stores to storage buffer 0.
const prog_t* program()
{
    static prog_t p = [] {
        prog_t q{};
        q.serial = kSerial;
        q.nstage = 1;
        nvn_progw_present(kSerial, 0x20);
        nvn_progw_stage(kSerial, 5, 0x1);
        return q;
    }();
    return &p;
}

// An op stream built as records, walked with positions from 1 as the replay
// counts them.
struct Ops {
    std::vector<std::vector<uint64_t>> recs;
    template <class P>
    P* put(uint32_t op)
    {
        uint32_t size = nvn_op_size(sizeof(P));
        std::vector<uint64_t> r(size / 8, 0);
        op_hdr h{op, size};
        memcpy(r.data(), &h, sizeof h);
        recs.push_back(std::move(r));
        return (P*)((uint8_t*)recs.back().data() + sizeof(op_hdr));
    }
    Ops& prog()
    {
        *put<p_bind_program>(OP_BIND_PROGRAM) = p_bind_program{program(), 0x20};
        return *this;
    }
    Ops& ssbo(uint64_t addr, uint64_t size)
    {
        *put<p_bind_buf>(OP_BIND_SSBO) = p_bind_buf{5, 0, addr, size};
        return *this;
    }
    Ops& dispatch()
    {
        *put<p_dispatch>(OP_DISPATCH) = p_dispatch{1, 1, 1, 0};
        return *this;
    }
    Ops& copy(uint64_t dst, uint64_t size)
    {
        *put<p_copy_b2b>(OP_COPY_B2B) = p_copy_b2b{0x200000000ull, dst, size};
        return *this;
    }
    Ops& queue(uint64_t id)
    {
        put<p_queue>(OP_QUEUE)->id = id;
        return *this;
    }
    uint64_t size() const { return recs.size(); }
    // Feeds ops [from, to) (positions from + 1 ..).
    void feed(size_t from, size_t to) const
    {
        for (size_t i = from; i < to && i < recs.size(); i++)
            vk_exec_early_op((const op_hdr*)recs[i].data(), i + 1);
    }
    void walk(uint64_t fence) const
    {
        vk_exec_early_begin(fence);
        feed(0, recs.size());
        vk_exec_early_end();
    }
};

struct Query {
    uint64_t lo, hi, ops;
    int want;
};

struct Case {
    const char* name;
    Ops ops;
    std::vector<Query> q;
};

class Early : public ::testing::Test {
protected:
    void SetUp() override { vk_exec_early_on_seam = on_seam; }
    void TearDown() override { vk_exec_early_on_seam = nullptr; }
};

TEST_F(Early, ARangeIsFinalAfterItsLastWriteOnly)
{
    std::vector<Case> cases;
    {
        // A written at 3 and 10, B by 5..8 in a row and at 12.
        Ops o;
        o.prog().ssbo(kA, 256).dispatch();                          // 1 2 3
        o.ssbo(kB, 256).dispatch().dispatch().dispatch().dispatch(); // 4 5..8
        o.ssbo(kA, 256).dispatch();                                 // 9 10
        o.ssbo(kB, 256).dispatch();                                 // 11 12
        cases.push_back({"written at 3 and 10", o,
                         {{kA, kA + kPage, 10, 1},
                          {kA, kA + kPage, 9, 0},
                          {kA, kA + kPage, 3, 0},
                          {kB, kB + kPage, 12, 1},
                          {kB, kB + kPage, 11, 0},
                          {kA + 256, kA + kPage, 0, 1},   // the rest of A's page is never written
                          {kC, kC + kPage, 0, 1}}});
    }
    {
        Ops o;
        o.prog().copy(kA + 64, 64);   // a copy at position 2
        cases.push_back({"a copy", o, {{kA, kA + kPage, 2, 0}, {kA, kA + kPage, 1000, 0}, {kB, kB + kPage, 2, 1}}});
    }
    {
        // C written at 4, then 20 other ranges, then C again at 48: two
        // entries, and both count.
        Ops o;
        o.prog().ssbo(kB, 64).ssbo(kC, 64).dispatch();   // 1 2 3 4
        for (int i = 0; i < 20; i++)
            o.ssbo(0x100100000ull + 0x1000 * i, 64).dispatch();   // 5 .. 44
        o.ssbo(kA, 64).dispatch().ssbo(kC, 64).dispatch();  // 45 46 47 48
        cases.push_back({"written again after 20 others", o,
                         {{kC, kC + kPage, 47, 0}, {kC, kC + kPage, 48, 1}, {kA, kA + kPage, 46, 1}}});
    }
    {
        // Five queues: the walker loses track; nothing is final.
        Ops o;
        o.prog();
        for (uint64_t q = 1; q <= 5; q++)
            o.queue(q);
        cases.push_back({"five queues", o, {{kC, kC + kPage, 100, 0}}});
    }
    uint64_t fence = 100;
    for (const Case& c : cases) {
        c.ops.walk(++fence);
        for (const Query& q : c.q)
            EXPECT_EQ(vk_exec_early_final(fence, q.lo, q.hi, q.ops), q.want)
                << c.name << ": [" << std::hex << q.lo << ", " << q.hi << ") after " << std::dec << q.ops;
        // Another fence's question is never answered from this list, and
        // the list of the submission before the previous one is gone.
        EXPECT_EQ(vk_exec_early_final(fence + 1, kC, kC + kPage, 1000), 0) << c.name;
        EXPECT_EQ(vk_exec_early_final(fence - 2, kC, kC + kPage, 1000), 0) << c.name;
    }
}

TEST_F(Early, NothingIsFinalBeforeTheWalkEnds)
{
    Ops o;
    o.prog().ssbo(kA, 256).dispatch();
    vk_exec_early_begin(7);
    o.feed(0, o.size());
    EXPECT_EQ(vk_exec_early_final(7, kB, kB + kPage, 3), 0);
    vk_exec_early_end();
    EXPECT_EQ(vk_exec_early_final(7, kB, kB + kPage, 3), 1);
}

TEST_F(Early, OffItListsNothing)
{
    vk_exec_early_on_seam = off_seam;
    EXPECT_EQ(vk_exec_early_wanted(), 0);
    Ops o;
    o.prog().ssbo(kA, 256).dispatch();
    o.walk(9);
    EXPECT_EQ(vk_exec_early_final(9, kB, kB + kPage, 3), 0);
}

// The previous submission's list answers while the next one is walked, and
// only until the one after that begins.
TEST_F(Early, ThePreviousListAnswersDuringTheNextWalk)
{
    Ops a, b;
    a.prog().ssbo(kA, 256).dispatch().ssbo(kB, 64).dispatch();   // A at 3, B at 5
    b.prog().ssbo(kB, 256).dispatch();                            // B at 3
    a.walk(1);
    vk_exec_early_begin(2);
    b.feed(0, 2);
    EXPECT_EQ(vk_exec_early_final(1, kA, kA + kPage, 3), 1);
    EXPECT_EQ(vk_exec_early_final(1, kA, kA + kPage, 2), 0);
    EXPECT_EQ(vk_exec_early_final(1, kB, kB + kPage, 4), 0);
    EXPECT_EQ(vk_exec_early_final(2, kC, kC + kPage, 9), 0);
    b.feed(2, b.size());
    vk_exec_early_end();
    EXPECT_EQ(vk_exec_early_final(2, kB, kB + kPage, 3), 1);
    EXPECT_EQ(vk_exec_early_final(1, kA, kA + kPage, 3), 1);
    vk_exec_early_begin(3);
    EXPECT_EQ(vk_exec_early_final(1, kA, kA + kPage, 3), 0);
    EXPECT_EQ(vk_exec_early_final(2, kB, kB + kPage, 3), 1);
    vk_exec_early_end();
    // The same submission walked again: until the new walk ends, no answer.
    vk_exec_early_begin(3);
    EXPECT_EQ(vk_exec_early_final(3, kC, kC + kPage, 1), 0);
    vk_exec_early_end();
    EXPECT_EQ(vk_exec_early_final(3, kC, kC + kPage, 1), 1);
}

// Readers test submission f while f + 1 (and later ones) are walked. Each
// submission writes many other ranges first and page A last, at position pa,
// so a scan of f's list cut short by the next walk would miss A: page A may
// never be final before pa. One reader checks, while f + 1 is half walked,
// that f's list still answers exactly.
TEST(EarlyThreads, ReadersTestTheListWhileTheNextSubmissionIsWalked)
{
    vk_exec_early_on_seam = on_seam;
    const int subs = T_SLOW ? 10 : 120;
    const int others = T_SLOW ? 1100 : 1500;
    std::vector<Ops> streams(2);
    std::vector<uint64_t> pa(2);
    for (int k = 0; k < 2; k++) {
        Ops& o = streams[k];
        o.prog();
        for (int i = 0; i < others + 40 * k; i++)
            o.ssbo(kB + 0x100ull * i, 0x80).dispatch();
        o.ssbo(kA, 256).dispatch();
        pa[k] = o.size();
    }
    std::atomic<uint64_t> done_f{0}, half_f{0}, checked_f{0};
    std::atomic<int> walking{1}, wrong{0}, exact_bad{0}, stuck{0};
    T_HG_ATOMIC(&done_f);
    T_HG_ATOMIC(&half_f);
    T_HG_ATOMIC(&checked_f);
    T_HG_ATOMIC(&walking);
    T_HG_ATOMIC(&wrong);
    T_HG_ATOMIC(&exact_bad);
    T_HG_ATOMIC(&stuck);

    std::function<void()> walker_fn = [&] {
        for (uint64_t f = 1; f <= (uint64_t)subs; f++) {
            const Ops& o = streams[f & 1];
            vk_exec_early_begin(f);
            o.feed(0, o.size() / 2);
            half_f.store(f);
            if (f > 1) {
                auto t0 = std::chrono::steady_clock::now();
                while (checked_f.load() < f - 1) {
                    // Only a deadlock ends here: under a race checker the
                    // threads take turns slowly.
                    if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(90)) {
                        stuck.store(1);
                        break;
                    }
                    std::this_thread::yield();
                }
            }
            o.feed(o.size() / 2, o.size());
            vk_exec_early_end();
            done_f.store(f);
        }
        walking.store(0);
    };
    std::function<void()> free_reader = [&] {
        while (walking.load()) {
            uint64_t f = done_f.load();
            if (f && vk_exec_early_final(f, kA, kA + kPage, pa[f & 1] - 1))
                wrong.fetch_add(1);
            // Leave the checker its turns (a race checker runs one thread at a time).
            std::this_thread::yield();
        }
    };
    std::function<void()> checker_fn = [&] {
        for (uint64_t f = 1; f < (uint64_t)subs && !stuck.load(); f++) {
            while (half_f.load() < f + 1 && !stuck.load())
                std::this_thread::yield();
            if (vk_exec_early_final(f, kA, kA + kPage, pa[f & 1]) != 1 ||
                vk_exec_early_final(f, kA, kA + kPage, pa[f & 1] - 1) != 0)
                exact_bad.fetch_add(1);
            checked_f.store(f);
        }
    };
    PlatThread* t[4] = {spawn(&walker_fn), spawn(&checker_fn), spawn(&free_reader), spawn(&free_reader)};
    for (PlatThread* x : t)
        plat_thread_join(x);
    vk_exec_early_on_seam = nullptr;
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "page A called final before its last write";
    EXPECT_EQ(exact_bad.load(), 0) << "a list answered wrongly while the next submission was walked";
}

// ---- The write-page trace's rule ---------------------------------------------------------------

TEST(WritePage, ARangeTouchesTheTracedPage)
{
    struct {
        uint64_t want, addr, size;
        int hit;
    } cases[] = {
        {0x5000, 0x5000, 16, 1},     // the page's first bytes
        {0x5000, 0x4ff0, 0x20, 1},   // reaching into it from below
        {0x5000, 0x5ff0, 0x100, 1},  // starting at its end
        {0x5000, 0x6000, 16, 0},     // the next page
        {0x5000, 0x4000, 0x1000, 0}, // ending where it begins
        {0x5010, 0x5000, 0x10, 0},   // an address inside the page: the range must hold it
        {0x5010, 0x5000, 0x11, 1},
        {0x5010, 0x5010, 1, 1},
        {0, 0x5000, 16, 0},          // no trace
        {0x5000, 0x5000, 0, 0},      // nothing written
    };
    for (const auto& c : cases)
        EXPECT_EQ(vk_exec_wpage_hit(c.want, c.addr, c.size), c.hit)
            << std::hex << c.want << " " << c.addr << "+" << c.size;
}

// ---- The indirect read-back's settings ------------------------------------------------------

TEST(IndSettings, WhichDrawsAreNoted)
{
    struct {
        const char *read, *check, *hash;
        uint32_t vs;
        uint64_t frame;
        int capturing, noted;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0xab120000, 1, 0, 0},   // off
        {"0", nullptr, nullptr, 0xab120000, 1, 0, 0},
        {"", nullptr, nullptr, 0xab120000, 1, 0, 0},
        {"1", nullptr, nullptr, 0x00000001, 1, 0, 1},       // every draw
        {"ab12", nullptr, nullptr, 0xab12ffff, 1, 0, 1},    // a prefix of 4 digits
        {"ab12", nullptr, nullptr, 0xab13ffff, 1, 0, 0},
        {"ab12", nullptr, nullptr, 0x0000ab12, 1, 0, 0},
        {"7,AB12", nullptr, nullptr, 0xab120000, 1, 0, 1},  // the second of two
        {"7,AB12", nullptr, nullptr, 0x70000000, 1, 0, 1},
        {"7,AB12", nullptr, nullptr, 0x80000000, 1, 0, 0},
        {"12345678", nullptr, nullptr, 0x12345678, 1, 0, 1},
        {"12345678", nullptr, nullptr, 0x12345679, 1, 0, 0},
        {"1", nullptr, "100-200", 1, 99, 0, 0},             // hashing only in frames 100..200
        {"1", nullptr, "100-200", 1, 100, 0, 1},
        {"1", nullptr, "100-200", 1, 200, 0, 1},
        {"1", nullptr, "100-200", 1, 201, 0, 0},
        {"1", nullptr, "cap", 1, 5, 0, 0},                  // only while a capture runs
        {"1", nullptr, "cap", 1, 5, 1, 1},
        {"1", nullptr, "0", 1, 5, 0, 1},
        {nullptr, "1f000", nullptr, 1, 5, 0, 1},            // check mode turns it on
        {nullptr, "0", nullptr, 1, 5, 0, 0},
    };
    for (const auto& c : cases) {
        IndCfg cfg;
        vk_ind_cfg_parse(c.read, c.check, nullptr, c.hash, nullptr, &cfg);
        EXPECT_EQ(vk_ind_cfg_wants(&cfg, c.vs, c.frame, c.capturing), c.noted)
            << (c.read ? c.read : "-") << " " << (c.hash ? c.hash : "-") << " vs " << std::hex << c.vs << std::dec
            << " frame " << c.frame;
    }
    IndCfg cfg;
    vk_ind_cfg_parse(nullptr, "1f000", "1", nullptr, nullptr, &cfg);
    EXPECT_EQ(cfg.check_addr, 0x1f000u);
    EXPECT_EQ(cfg.check_sets, 1);
    EXPECT_EQ(cfg.hash_on, 1) << "check mode hashes unless told otherwise";
    vk_ind_cfg_parse(nullptr, "1f000", nullptr, "0", nullptr, &cfg);
    EXPECT_EQ(cfg.hash_on, 0);
}


// Recording threads note their own passes' indirect draws at once (chunked
// replay): each sees exactly its own notes, placed one after another.
TEST(IndThreads, EachRecordingThreadKeepsItsOwnPass)
{
    setenv("QELT_IND_READ", "1", 1);
    vk_exec_knobs_read();
    constexpr int kDraws = 3000;
    std::atomic<int> bad{0};
    T_HG_ATOMIC(&bad);
    struct Arg {
        int k;
        std::atomic<int>* bad;
    };
    // Platform threads: helgrind sees their start and join, and no two
    // share a std::thread state type.
    PlatThreadFn rec = [](void* p) {
        const int k = ((Arg*)p)->k;
        std::atomic<int>& bad = *((Arg*)p)->bad;
        for (int i = 0; i < kDraws; i++) {
            int count = (i + k) % 3 == 0;
            vk_ind_read_note(VK_NULL_HANDLE, 0, 20, count ? 4 : 1, VK_NULL_HANDLE, 0, 0x1000u * k, count, 1, 0,
                             nullptr);
        }
        uint32_t want = 0;
        for (int i = 0; i < kDraws; i++)
            want += (i + k) % 3 == 0 ? 3 * 20 + 24 : 20;
        if (vk_ind_pending() != kDraws || vk_ind_pending_bytes() != want)
            bad.fetch_add(1);
    };
    Arg args[4] = {{0, &bad}, {1, &bad}, {2, &bad}, {3, &bad}};
    PlatThread* t[4];
    for (int k = 0; k < 4; k++)
        t[k] = plat_thread_new(rec, &args[k], "ind note");
    for (PlatThread* x : t)
        plat_thread_join(x);
    EXPECT_EQ(bad.load(), 0) << "a thread's pass holds another thread's draws";
    EXPECT_EQ(vk_ind_pending(), 0);
}

}  // namespace

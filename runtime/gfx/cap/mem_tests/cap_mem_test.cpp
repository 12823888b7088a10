// The capture's view of guest memory over a real guest heap: the snapshot
// (non-zero pages only, merged into runs), deltas (changed pages, zeroed and
// dropped pages as "zero" runs, runs split at 64 MiB), a second snapshot after
// the hashes are forgotten, the replay's restore into pages that were never
// committed, and pages held by the GPU side (read traps, early-read watches)
// in snapshots, deltas and restores. Each delta goes into a capture file of its own, read back
// by the stream reader.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/cap/cap.h"
#include "gfx/cap/cap_internal.h"
#include "platform/platform.h"
#include "run.h"

namespace {

constexpr uint64_t P = 4096, kHeap = 80ull << 20;
const RtLoaded kMods[] = {{"main", 0x7000000000ull, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

struct MemRun {
    uint32_t type;
    uint64_t addr, len;
    bool bytes_ok;  // a "mem" run holds the bytes memory had when it was written
    bool operator==(const MemRun& o) const { return type == o.type && addr == o.addr && len == o.len; }
};

std::ostream& operator<<(std::ostream& os, const MemRun& r)
{
    return os << (r.type == CAP_MEM ? "mem" : r.type == CAP_ZERO ? "zero" : "?") << " +" << std::hex << r.addr << " "
              << r.len;
}

class CapMem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mem_test_modules(kMods, 1);
        mem_init();
        ASSERT_EQ(mem_set_heap_size(kHeap, &heap_), 0u);
    }
    uint8_t* page(uint64_t i) { return (uint8_t*)(uintptr_t)(heap_ + i * P); }
    // One delta call into a file of its own; the runs inside the heap (as
    // offsets from its base) and the changed-page count.
    std::vector<MemRun> delta(uint64_t* changed, bool snapshot = false)
    {
        std::string path = dir_.file("d" + std::to_string(n_++) + ".zst");
        CapOut* o = cap_out_open(path.c_str());
        if (snapshot)
            EXPECT_EQ(cap_mem_snapshot(o), 1);
        else
            *changed = cap_mem_delta(o);
        cap_out_close(o);
        std::vector<MemRun> runs;
        CapIn* in = cap_in_open(path.c_str());
        CapHdr h;
        while (cap_in_next(in, &h)) {
            uint64_t head[2];
            cap_in_read(in, head, sizeof head);
            if (head[0] < heap_ || head[0] >= heap_ + kHeap)
                continue;
            MemRun r{h.type, head[0] - heap_, head[1], true};
            if (h.type == CAP_MEM) {
                std::vector<uint8_t> b(head[1]);
                cap_in_read(in, b.data(), b.size());
                r.bytes_ok = memcmp(b.data(), (void*)(uintptr_t)head[0], b.size()) == 0;
            }
            runs.push_back(r);
        }
        cap_in_close(in);
        return runs;
    }
    static uint64_t heap_;
    TempDir dir_;
    int n_ = 0;
};
uint64_t CapMem::heap_;

MemRun mem(uint64_t first, uint64_t pages) { return {CAP_MEM, first * P, pages * P, true}; }
MemRun zero(uint64_t first, uint64_t pages) { return {CAP_ZERO, first * P, pages * P, true}; }

TEST_F(CapMem, SnapshotDeltasAndASecondSnapshot)
{
    // Pages 0, 1, 3, 5, 6, 7 hold data; page 2 was touched with zeros; page 4
    // never touched.
    for (uint64_t i : {0, 1, 3, 5, 6, 7})
        memset(page(i), (int)(0x10 + i), P);
    memset(page(2), 0, P);
    uint64_t changed = 0;
    std::vector<MemRun> snap = delta(&changed, true);
    EXPECT_EQ(snap, (std::vector<MemRun>{mem(0, 2), mem(3, 1), mem(5, 3)}));

    // Nothing changed: nothing written.
    EXPECT_EQ(delta(&changed), std::vector<MemRun>{});
    EXPECT_EQ(changed, 0u);

    // A changed pair, a page zeroed next to it, two changed pages with an
    // unchanged one between them.
    page(0)[100] = 1;
    page(1)[4095] = 2;
    memset(page(3), 0, P);
    page(2)[0] = 0;  // still all zero: unchanged
    page(5)[7] ^= 0xFF;
    page(7)[7] ^= 0xFF;
    std::vector<MemRun> d = delta(&changed);
    EXPECT_EQ(d, (std::vector<MemRun>{mem(0, 2), zero(3, 1), mem(5, 1), mem(7, 1)}));
    EXPECT_EQ(changed, 5u);
    for (const MemRun& r : d)
        EXPECT_TRUE(r.bytes_ok) << r;

    // Pages that stop being populated read as zero: a "zero" run.
    ASSERT_EQ(plat_mem_drop(heap_, 2 * P), 1);
    EXPECT_EQ(delta(&changed), (std::vector<MemRun>{zero(0, 2)}));

    // A long run of changed pages is cut at exactly 64 MiB.
    const uint64_t first = 16, pages = (65ull << 20) / P;
    for (uint64_t i = 0; i < pages; i++)
        page(first + i)[9] = (uint8_t)(i | 1);
    EXPECT_EQ(delta(&changed), (std::vector<MemRun>{mem(first, (64ull << 20) / P), mem(first + (64ull << 20) / P, 256)}));
    EXPECT_EQ(changed, pages);

    // After the hashes are forgotten the next call is a full snapshot again:
    // every non-zero page, no "zero" run.
    cap_mem_forget();
    EXPECT_EQ(delta(&changed), (std::vector<MemRun>{mem(5, 3), mem(first, (64ull << 20) / P),
                                                 mem(first + (64ull << 20) / P, 256)}));
}

// The replay's side: a range over pages that are reserved but not committed
// (the heap shrunk) and read-only pages is committed and written.
TEST_F(CapMem, RestoreCommitsWhatItWrites)
{
    uint64_t base = heap_ + kHeap - (4ull << 20);
    ASSERT_EQ(mem_set_heap_size(kHeap - (4ull << 20), nullptr), 0u);
    uint64_t end = 0;
    ASSERT_EQ(plat_mem_state(base, base + P, &end), -1) << "the shrunk heap's pages are not reserved-only";
    std::vector<uint8_t> bytes(3 * P + 100);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8_t)(i * 7);
    ASSERT_EQ(plat_mem_protect(base - P, P, 1), 1);
    cap_mem_restore(bytes.data(), base - 50, bytes.size());
    EXPECT_EQ(memcmp((void*)(uintptr_t)(base - 50), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(plat_mem_state(base - P, base + 4 * P, &end), 2);
    EXPECT_EQ(end, base + 4 * P);
    cap_mem_zero(base + 8 * P + 1, 10);
    EXPECT_EQ(((uint8_t*)(uintptr_t)(base + 8 * P))[5], 0);
    EXPECT_EQ(plat_mem_state(base + 8 * P, base + 9 * P, &end), 2);
    ASSERT_EQ(mem_set_heap_size(kHeap, nullptr), 0u);
    EXPECT_EXIT(cap_mem_zero(1ull << 40, 10), ::testing::ExitedWithCode(70),
                "cap: guest page 0x10000000000 is not reserved here");
}


// Pages the GPU side holds: a read-trapped page in the snapshot gives the
// GPU's bytes; a page trapped or watched after it keeps its hash (its bytes
// are not zero, and the delta leaves the trap alone) until the CPU's touch
// brings the GPU's bytes in; the replay's restore over a trapped or watched
// page leaves the restored bytes, which no later touch replaces.
TEST_F(CapMem, PagesTheGpuHolds)
{
    ASSERT_EQ(mem_trap_init(), 1);
    ASSERT_EQ(mem_early_on(), 1) << "the early-read watch is on by default";
    // Pages of this case: T .. T + 7, with zero pages around them (the other
    // cases' pages lie below T - 1 and above T + 8).
    const uint64_t T = 18000;
    memset(page(T - 1), 0, P);
    memset(page(T + 8), 0, P);
    auto addr = [&](uint64_t i) { return heap_ + (T + i) * P; };
    auto ours = [&](const std::vector<MemRun>& all) {
        std::vector<MemRun> v;
        for (const MemRun& r : all)
            if (r.addr + r.len > T * P && r.addr < (T + 8) * P) {
                uint64_t lo = std::max(r.addr, T * P), hi = std::min(r.addr + r.len, (T + 8) * P);
                v.push_back({r.type, lo / P - T, (hi - lo) / P, r.bytes_ok});
            }
        return v;
    };
    auto run = [](uint32_t type, uint64_t first, uint64_t pages) { return MemRun{type, first, pages, true}; };
    std::vector<uint8_t> gpu_a(P, 0xA1), gpu_b(P, 0xB2), gpu_d(P, 0xD4);
    for (uint64_t i = 0; i < 8; i++)
        memset(page(T + i), (int)(0x10 + i), P);
    ASSERT_EQ(mem_trap(addr(0), P, (uint64_t)(uintptr_t)gpu_a.data()), 1);
    ASSERT_EQ(mem_trapped(addr(0)), 1);

    // The snapshot reads the trapped page as a touch would: the GPU's bytes.
    cap_mem_forget();
    uint64_t changed = 0;
    EXPECT_EQ(ours(delta(&changed, true)), (std::vector<MemRun>{run(CAP_MEM, 0, 8)}));
    EXPECT_EQ(page(T)[7], 0xA1);

    // Trapped and watched after the snapshot: nothing written, the trap and
    // the watch stand.
    ASSERT_EQ(mem_trap(addr(2), P, (uint64_t)(uintptr_t)gpu_b.data()), 1);
    mem_early_gpu_wrote(addr(4), P, 5);
    mem_early_watch(addr(4), P, 5, 0);
    uint64_t end = 0;
    ASSERT_EQ(plat_mem_state(addr(4), addr(5), &end), 0) << "the watch takes the page's access away";
    EXPECT_EQ(ours(delta(&changed)), std::vector<MemRun>{});
    EXPECT_EQ(mem_trapped(addr(2)), 1);
    EXPECT_EQ(plat_mem_state(addr(4), addr(5), &end), 0);

    // The CPU touches both: the trapped page now holds the GPU's bytes and is
    // written; the watched one holds what it held.
    EXPECT_EQ(*(volatile uint8_t*)addr(2), 0xB2);
    EXPECT_EQ(*(volatile uint8_t*)addr(4), 0x14);
    EXPECT_EQ(ours(delta(&changed)), (std::vector<MemRun>{run(CAP_MEM, 2, 1)}));

    // The replay's side: restores over a trapped and a watched page.
    ASSERT_EQ(mem_trap(addr(6), P, (uint64_t)(uintptr_t)gpu_d.data()), 1);
    mem_early_gpu_wrote(addr(7), P, 6);
    mem_early_watch(addr(7), P, 6, 0);
    std::vector<uint8_t> restored(P, 0x5E);
    cap_mem_restore(restored.data(), addr(6), P);
    cap_mem_zero(addr(7), P);
    EXPECT_EQ(mem_trapped(addr(6)), 0);
    EXPECT_EQ(memcmp(page(T + 6), restored.data(), P), 0) << "the trap's older GPU bytes came back over the restore";
    EXPECT_EQ(page(T + 7)[100], 0);

    // A watched page at a capture's start is in its snapshot.
    mem_early_gpu_wrote(addr(5), P, 7);
    mem_early_watch(addr(5), P, 7, 0);
    ASSERT_EQ(plat_mem_state(addr(5), addr(6), &end), 0);
    cap_mem_forget();
    EXPECT_EQ(ours(delta(&changed, true)), (std::vector<MemRun>{run(CAP_MEM, 0, 7)}));
    EXPECT_EQ(page(T + 5)[9], 0x15);
}

}  // namespace

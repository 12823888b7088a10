// The capture's view of guest memory over a real guest heap: the snapshot
// (non-zero pages only, merged into runs), deltas (changed pages, zeroed and
// dropped pages as "zero" runs, runs split at 64 MiB), a second snapshot after
// the hashes are forgotten, and the replay's restore into pages that were
// never committed. Each delta goes into a capture file of its own, read back
// by the stream reader.
#include <stdlib.h>
#include <string.h>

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

}  // namespace

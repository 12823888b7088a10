// The indirect trace (QELT_IND_TRACE lines) over draw records written into a
// guest heap: the count and the first four records read from guest memory,
// the device-memory case, and the number of lines the setting allows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "core/memory/mem.h"
#include "dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"

namespace {

// In the child: three traced draws and a fourth over the limit.
void trace_child()
{
    setenv("QELT_IND_TRACE", "3", 1);
    vk_exec_knobs_read();
    uint64_t heap = 0;
    exec_dev::guest_heap(&heap);
    if (!heap)
        exit(3);
    // Five non-indexed records {count, instances, first, first instance} 16 bytes apart,
    // five indexed ones {count, instances, first index, vertex offset, first instance} 20 apart.
    uint32_t* plain = (uint32_t*)(uintptr_t)(heap + 0x1000);
    uint32_t* idx = (uint32_t*)(uintptr_t)(heap + 0x2000);
    for (uint32_t i = 0; i < 5; i++) {
        uint32_t p[4] = {3 * (i + 1), i + 1, 7, 5 * i};
        memcpy(plain + 4 * i, p, 16);
        uint32_t q[5] = {10 + i, 2, 0, 0, 100 + i};
        memcpy(idx + 5 * i, q, 20);
    }
    *(uint32_t*)(uintptr_t)(heap + 0x3000) = 5;
    auto ex = std::make_unique<VkExec>();
    memset(ex.get(), 0, sizeof(VkExec));
    VkMemSpan host{}, dev{};
    dev.alloc = (VmaAllocation)(uintptr_t)0x1;
    p_draw_idx_ind a{}, b{}, c{};
    a.itype = -1, a.ind = heap + 0x1000, a.count = heap + 0x3000;
    b.itype = 2, b.ind = heap + 0x2000;
    c.itype = -1, c.ind = heap + 0x1000;
    ind_trace(ex.get(), &a, &host, &host, 8, 16);
    ind_trace(ex.get(), &b, &host, nullptr, 1, 0);
    ind_trace(ex.get(), &c, &dev, nullptr, 1, 0);
    ind_trace(ex.get(), &a, &host, &host, 8, 16);   // a fourth line: over the three allowed
    fprintf(stderr, "heap %#llx\n", (unsigned long long)heap);
    exit(0);
}

TEST(IndTrace, CountAndRecordsFromGuestMemory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        trace_child(),
        testing::ExitedWithCode(0),
        "ind: f0 vs 00000000 itype -1 ind 0x[0-9a-f]+1000 count 0x[0-9a-f]+3000 max 8 stride 16 count=5 "
        "\\[3 x1 @0\\] \\[6 x2 @5\\] \\[9 x3 @10\\] \\[12 x4 @15\\]\n"
        "[^\n]*ind: f0 vs 00000000 itype 2 ind 0x[0-9a-f]+2000 count 0 max 1 stride 0 count=1 \\[10 x2 @100\\]\n"
        "[^\n]*ind: f0 vs 00000000 itype -1 ind 0x[0-9a-f]+1000 count 0 max 1 stride 0 \\(device memory\\)\n"
        "heap ");
}

}  // namespace

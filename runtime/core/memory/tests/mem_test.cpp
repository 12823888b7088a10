// Guest memory: layout and queries, heap, module data permissions, moved
// stacks, physical memory, the kernel allocator, page marks, freezes with
// their hold-off, read and base traps, I/O windows, sharing under writers,
// spilling, the early-read watch against a fake fence provider (its dry-mode
// events, byte comparisons and per-frame lines), submit masks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "core/memory/mem_internal.h"
#include "cpu/cpu.h"
#include "platform/platform.h"
#include "run.h"

namespace {

constexpr uint64_t kMod = 0x7000000000ull;
const RtLoaded kMods[] = {{"main", kMod, 0x100000, 0x20000, 0x40000, 0, 0, 0, 0}};

void init()
{
    mem_test_modules(kMods, 1);
    mem_test_spill_dir("/tmp");
    mem_init();
}

const RtGuestLayout& L() { return *mem_layout(); }

RtMemoryInfo q(uint64_t a)
{
    RtMemoryInfo i{};
    EXPECT_EQ(mem_query(a, &i), 0u);
    return i;
}

// Runs fn in a forked child with stderr captured; returns the exit code and the text.
int child(const std::function<int()>& fn, std::string* err) { return run_child(fn, err); }

int64_t g_now;
int64_t fake_clock(void) { return g_now; }

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "%#llx", (unsigned long long)v);
    return b;
}

// The main thread's stack at the top of the stack region, as the kernel places it.
constexpr uint64_t kMainStack = 0x100000;
uint64_t main_stack_base() { return L().stack.base + L().stack.size - kMainStack; }

// The blocks of the stack region that queries report as stacks (state 11).
std::vector<RtRange> stacks()
{
    std::vector<RtRange> found;
    for (uint64_t p = L().stack.base, end = p + L().stack.size; L().pool && p < end;) {
        RtMemoryInfo i = q(p);
        if (i.state == 11)
            found.push_back({i.base, i.size});
        p = i.base + i.size;
    }
    return found;
}

// A case leaves guest memory as it found it: no heap, no physical memory,
// nothing trapped, frozen or spilled, no moved stack, no page marks, the real
// clock and no hooks. TearDown puts back what a case left (also one stopped by
// a failed assertion) and fails the case for what it cannot put back: a moved
// stack stays until it is unmapped. The one main stack a process may commit
// stays for good; the cases that commit it run alone (see alone()).
class MemCase : public testing::Test {
protected:
    void SetUp() override { stacks_before_ = stacks(); }

    // Bytes for trap sources that outlive the case's body: TearDown's untrap
    // copies from the sources of the traps a case left.
    const uint8_t* bytes(size_t n, uint8_t fill)
    {
        sources_.emplace_back(n, fill);
        return sources_.back().data();
    }

    void TearDown() override
    {
        mem_test_clock(nullptr);
        mem_base_hook(nullptr);
        mem_test_cpu(nullptr);
        if (!L().pool)
            return;  // guest memory was never placed in this process
        const RtRange blocks[] = {{mem_place.low, MEM_LOW_SIZE}, L().alias};
        for (const RtRange& b : blocks)
            mem_untrap(b.base, b.size);
        // Decommitting thaws the frozen blocks without holding off their next freeze.
        EXPECT_EQ(mem_set_heap_size(0, nullptr), 0u);
        EXPECT_EQ(mem_unmap_physical(L().alias.base, L().alias.size), 0u) << "a moved stack's source is left in it";
        if (mem_marks_ready)
            for (const RtRange& b : blocks) {
                volatile uint64_t* w = (volatile uint64_t*)(MEM_MARKS_BASE + (b.base >> 12));
                for (uint64_t i = 0; i < (b.size >> 12) / 8; i++)
                    if (w[i])
                        w[i] = 0;
            }
        uint64_t used = 0;
        mem_info(7, &used);
        EXPECT_EQ(used, 0x100000u) << "only the module is left in use";
        EXPECT_EQ(mem_ntrapped, 0);
        EXPECT_EQ(mem_nbase, 0);
        EXPECT_EQ(mem_nspilled, 0);
        EXPECT_EQ(mem_early_pages, 0);
        for (const RtRange& r : blocks)
            for (uint64_t b = r.base; b < r.base + r.size; b += 2ull << 20)
                EXPECT_EQ(mem_frozen(b), 0) << hex(b);
        for (const RtRange& s : stacks()) {
            bool kept = s.base == main_stack_base() && s.size == kMainStack;
            for (const RtRange& b : stacks_before_)
                kept = kept || (b.base == s.base && b.size == s.size);
            EXPECT_TRUE(kept) << "a moved stack left at " << hex(s.base);
        }
    }

private:
    std::vector<RtRange> stacks_before_;
    std::deque<std::vector<uint8_t>> sources_;
};

// Cases that depend on what a process decides once start with
// `if (!alone()) return;`: where guest memory is placed, the settings the page
// marks, the early-read watch and the submit masks read at their first use, the
// one main stack, a module page's permission lock. Run whole, the process has
// decided those for an earlier case. alone() runs the calling case by itself in
// a fresh process of this binary and reports its outcome here (false: the
// caller returns); in that process it answers true and the case runs.
bool alone()
{
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(t->test_suite_name()) + "." + t->name();
    const char* mark = getenv("QELT_MEM_TEST_ALONE");
    if (mark && name == mark)
        return true;
    char exe[4096];
    ssize_t k = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (k <= 0) {
        ADD_FAILURE() << "no path to this test binary";
        return false;
    }
    exe[k] = 0;
    RunResult r = run_program({exe, "--gtest_filter=" + name}, {"QELT_MEM_TEST_ALONE=" + name});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "[  PASSED  ] 1 test.")) << r.out << r.err;
    return false;
}

} // namespace

// The suites share the fixture; MemShare adds its shared objects to it.
struct MemLayout : MemCase {};
struct MemMarks : MemCase {};
struct MemFreeze : MemCase {};
struct MemTraps : MemCase {};
struct MemSpill : MemCase {};

TEST_F(MemLayout, RegionsAndQueries)
{
    init();
    uint64_t low = L().aslr.base;
    EXPECT_EQ(L().stack.base, low + 0x10000000);
    EXPECT_EQ(L().heap.base, low + 0x30000000);
    EXPECT_EQ(L().alias.size, 0x1000000000ull);
    EXPECT_LE(L().alias.base + L().alias.size, kMod);
    EXPECT_EQ(L().pool, 0x265100000ull);
    ASSERT_EQ(mem_set_heap_size(0, nullptr), 0u);
    struct Row {
        uint64_t addr, base, size;
        uint32_t state, perm;
    } rows[] = {
        {low - 1, 0, low, 0, 0},
        {L().heap.base + 0x1000, L().heap.base, low + 0x380000000 - L().heap.base, 0, 0},
        {L().alias.base + 0x5000, L().alias.base, L().alias.size, 0, 0},
        {MEM_KERNEL_BASE + 64, MEM_KERNEL_BASE, MEM_KERNEL_SIZE, 12, 3},
        {MEM_HOSTFN_BASE + 64, MEM_HOSTFN_BASE, MEM_HOSTFN_SIZE, 16, 0},
        {L().alias.base + L().alias.size + (1ull << 30), L().alias.base + L().alias.size,
         kMod - (L().alias.base + L().alias.size), 3, 5},
        {kMod + 0x1000, kMod, 0x20000, 3, 5},
        {kMod + 0x30000, kMod + 0x20000, 0x20000, 3, 1},
        {kMod + 0x50000, kMod + 0x40000, 0xC0000, 4, 3},
        {1ull << 40, 1ull << 39, 0 - (1ull << 39), 16, 0},
    };
    for (const Row& r : rows) {
        RtMemoryInfo i = q(r.addr);
        EXPECT_EQ(i.base, r.base) << std::hex << r.addr;
        EXPECT_EQ(i.size, r.size) << std::hex << r.addr;
        EXPECT_EQ(i.state, r.state) << std::hex << r.addr;
        EXPECT_EQ(i.perm, r.perm) << std::hex << r.addr;
    }
    uint64_t v = 0;
    EXPECT_EQ(mem_info(1, &v), 0);
    EXPECT_EQ(mem_info(29, &v), 1);
    EXPECT_EQ(v, L().alias.base + L().alias.size);
}

TEST_F(MemLayout, HeapSizes)
{
    init();
    uint64_t h = 0;
    struct Row {
        uint64_t size;
        uint32_t r;
    } rows[] = {{(2ull << 20) + 4096, 0xD401}, {(12ull << 30) + (2ull << 20), 0xD401}, {10ull << 30, 0xD401},
                {4ull << 20, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(mem_set_heap_size(r.size, &h), r.r) << r.size;
    EXPECT_EQ(h, L().heap.base);
    memset((void*)h, 0xAB, 4ull << 20);
    RtMemoryInfo i = q(h + 4096);
    EXPECT_EQ(i.size, 4ull << 20);
    EXPECT_EQ(i.state, 5u);
    EXPECT_EQ(mem_guest_readable(h + 0x3FFFFF, 0), 1);
    EXPECT_EQ(mem_guest_readable(h + 0x3FFF80, 256), 0);
    uint64_t used = 0;
    mem_info(7, &used);
    EXPECT_EQ(used, (4ull << 20) + 0x100000);
    EXPECT_EQ(mem_set_heap_size(0, nullptr), 0u);
    EXPECT_EQ(mem_guest_readable(h, 1), 0);
    EXPECT_EQ(plat_mem_readable(h, 1), 0);
}

TEST_F(MemLayout, ModuleDataPermissionsAndLock)
{
    if (!alone())
        return;
    init();
    ASSERT_EQ(plat_mem_commit(kMod, 0x100000), 1);
    uint64_t d = kMod + 0x40000;
    EXPECT_EQ(mem_set_permission(d + 1, 4096, 1), 0xCC01u);
    EXPECT_EQ(mem_set_permission(d, 0, 1), 0xCA01u);
    EXPECT_EQ(mem_set_permission(d, 4096, 2), 0xD801u);
    EXPECT_EQ(mem_set_permission(kMod + 0x1000, 4096, 1), 0xD401u);
    EXPECT_EQ(mem_set_permission(d, 0x2000, 1), 0u);
    RtMemoryInfo i = q(d);
    EXPECT_EQ(i.base, d);
    EXPECT_EQ(i.size, 0x2000u);
    EXPECT_EQ(i.perm, 1u);
    EXPECT_EQ(mem_set_attribute(d, 0x1000, 0x10, 0x8), 0xD801u);
    EXPECT_EQ(mem_set_attribute(d, 0x1000, 0x10, 0x10), 0u);
    EXPECT_EQ(q(d).attr, 0x10u);
    EXPECT_EQ(mem_set_permission(d, 0x1000, 3), 0xD401u);
    EXPECT_EQ(mem_set_permission(d + 0x1000, 0x1000, 3), 0u);
}

TEST_F(MemLayout, MovedStacks)
{
    init();
    ASSERT_EQ(mem_set_heap_size(2ull << 20, nullptr), 0u);
    uint64_t src = L().heap.base + 0x40000, dst = L().stack.base + 0x10000, n = 0x10000;
    ((uint64_t*)src)[1] = 0x99;
    EXPECT_EQ(mem_map(dst + 1, src, n), 0xCC01u);
    EXPECT_EQ(mem_map(L().heap.base, src, n), 0xDC01u);
    ASSERT_EQ(mem_map(dst, src, n), 0u);
    EXPECT_EQ(((uint64_t*)dst)[1], 0x99u);
    EXPECT_EQ(q(dst).state, 11u);
    RtMemoryInfo s = q(src);
    EXPECT_EQ(s.state, 5u);
    EXPECT_EQ(s.attr, 4u);
    EXPECT_EQ(s.perm, 0u);
    RtMemoryInfo below = q(L().heap.base);
    EXPECT_EQ(below.base + below.size, src);
    EXPECT_EQ(mem_guest_readable(src, 8), 0);
    EXPECT_EQ(mem_map(dst, src, n), 0xDC01u);
    EXPECT_EQ(mem_unmap(dst, src, n / 2), 0xD401u);
    ((uint64_t*)dst)[2] = 0x5678;
    ASSERT_EQ(mem_unmap(dst, src, n), 0u);
    EXPECT_EQ(((uint64_t*)src)[2], 0x5678u);
    EXPECT_EQ(mem_guest_readable(src, n), 1);
    // A heap shrunk under a moved stack's source: the stack is not copied back
    // into memory that is no longer the heap's.
    ASSERT_EQ(mem_map(dst, src, n), 0u);
    ASSERT_EQ(mem_set_heap_size(0, nullptr), 0u);
    EXPECT_EQ(mem_unmap(dst, src, n), 0xDC01u);
    uint64_t end = 0;
    EXPECT_EQ(plat_mem_state(src, src + n, &end), -1);
    EXPECT_EQ(q(dst).state, 11u);
    // The heap back under the source lets the stack go home.
    ASSERT_EQ(mem_set_heap_size(2ull << 20, nullptr), 0u);
    EXPECT_EQ(mem_unmap(dst, src, n), 0u);
}

TEST_F(MemLayout, MainStackIsInTheBooks)
{
    if (!alone())
        return;
    init();
    ASSERT_EQ(mem_set_heap_size(2ull << 20, nullptr), 0u);
    uint64_t low = L().aslr.base, H = L().heap.base, sb = main_stack_base(), se = sb + kMainStack;
    EXPECT_EQ(q(sb).state, 0u);  // not committed yet: free, and not vouched for
    EXPECT_EQ(mem_guest_readable(sb, 8), 0);
    ASSERT_EQ(mem_commit_main_stack(sb, kMainStack), 0u);
    EXPECT_EQ(*(volatile uint64_t*)sb, 0u);  // committed: reads as zero, writable
    *(volatile uint64_t*)(se - 8) = 0x51ac;

    // A moved stack below it: both are cut out of the free block between them.
    uint64_t T = sb - 0x40000, Tn = 0x10000;
    ASSERT_EQ(mem_map(T, H + 0x40000, Tn), 0u);
    struct Q {
        uint64_t addr, base, size;
        uint32_t state, perm;
    } qs[] = {
        {sb, sb, kMainStack, 11, 3},
        {sb + 0x7FFF, sb, kMainStack, 11, 3},
        {se - 1, sb, kMainStack, 11, 3},
        {sb - 1, T + Tn, sb - (T + Tn), 0, 0},  // between the moved stack and the main stack
        {L().stack.base, low, T - low, 0, 0},
        {se, se, H - se, 0, 0},                 // above: up to the heap
        {T, T, Tn, 11, 3},
        {H, H, 0x40000, 5, 3},                  // the heap as before
    };
    for (const Q& r : qs) {
        RtMemoryInfo i = q(r.addr);
        EXPECT_EQ(i.base, r.base) << std::hex << r.addr;
        EXPECT_EQ(i.size, r.size) << std::hex << r.addr;
        EXPECT_EQ(i.state, r.state) << std::hex << r.addr;
        EXPECT_EQ(i.perm, r.perm) << std::hex << r.addr;
        EXPECT_EQ(i.attr, 0u) << std::hex << r.addr;
    }
    struct R {
        uint64_t addr, n;
        int readable, heap_readable;
    } rs[] = {
        {sb, kMainStack, 1, 0},
        {sb, 0, 1, 0},
        {se - 1, 1, 1, 0},
        {se - 8, 8, 1, 0},
        {sb - 1, 2, 0, 0},       // starts below it
        {se - 8, 16, 0, 0},      // runs past its end
        {se, 1, 0, 0},
        {sb - 1, 1, 0, 0},
        {sb, ~0ull - sb + 2, 0, 0},  // wraps around
        {H, 0x1000, 1, 1},
    };
    for (const R& r : rs) {
        EXPECT_EQ(mem_guest_readable(r.addr, r.n), r.readable) << std::hex << r.addr << "+" << r.n;
        EXPECT_EQ(mem_guest_heap_readable(r.addr, r.n), r.heap_readable) << std::hex << r.addr << "+" << r.n;
    }

    // Moved stacks may not map onto it, nor reach into it; nothing changes.
    for (uint64_t d : {sb, sb - 0x8000, se - 0x10000})
        EXPECT_EQ(mem_map(d, H + 0x80000, 0x10000), 0xD401u) << std::hex << d;
    EXPECT_EQ(*(volatile uint64_t*)(se - 8), 0x51acu);
    EXPECT_EQ(mem_guest_readable(H + 0x80000, 0x10000), 1);
    EXPECT_EQ(q(sb).state, 11u);

    // A GPU result trapped on a page of it: that page is no longer vouched for.
    ASSERT_EQ(mem_trap_init(), 1);
    ASSERT_EQ(mem_trap(sb + 0x2000, 4096, (uint64_t)bytes(4096, 0x33)), 1);
    EXPECT_EQ(mem_guest_readable(sb, kMainStack), 0);
    EXPECT_EQ(mem_guest_readable(sb, 0x2000), 1);
    mem_untrap(sb + 0x2000, 4096);
    EXPECT_EQ(mem_guest_readable(sb, kMainStack), 1);
    EXPECT_EQ(mem_unmap(T, H + 0x40000, Tn), 0u);
}

TEST_F(MemLayout, MainStackRefusalsAndRecommit)
{
    if (!alone())
        return;
    init();
    uint64_t S = L().stack.base, sb = main_stack_base();
    ASSERT_EQ(mem_set_heap_size(2ull << 20, nullptr), 0u);
    ASSERT_EQ(mem_map(S, L().heap.base, 0x10000), 0u);
    struct Row {
        const char* what;
        uint64_t addr, n;
        uint32_t want;
    } before[] = {
        {"empty", sb, 0, 0xCC01},
        {"misaligned base", sb + 8, kMainStack - 4096, 0xCC01},
        {"misaligned size", sb, kMainStack - 8, 0xCC01},
        {"below the stack region", S - kMainStack, kMainStack, 0xDC01},
        {"past the stack region's end", sb + 4096, kMainStack, 0xDC01},
        {"in the heap", L().heap.base, kMainStack, 0xDC01},
        {"wrapping", sb, 0 - sb, 0xDC01},
        {"over a moved stack", S, kMainStack, 0xD401},
    };
    for (const Row& r : before)
        EXPECT_EQ(mem_commit_main_stack(r.addr, r.n), r.want) << r.what;
    EXPECT_EQ(q(sb).state, 0u);  // the refusals recorded nothing
    EXPECT_EQ(mem_guest_readable(S + 0x10000, 8), 0);
    ASSERT_EQ(mem_commit_main_stack(sb, kMainStack), 0u);
    *(volatile uint64_t*)(sb + 64) = 0xfeed;
    Row after[] = {
        {"another range", sb - kMainStack, kMainStack, 0xD401},
        {"part of it", sb, kMainStack / 2, 0xD401},
        {"the same range again", sb, kMainStack, 0},
    };
    for (const Row& r : after)
        EXPECT_EQ(mem_commit_main_stack(r.addr, r.n), r.want) << r.what;
    EXPECT_EQ(*(volatile uint64_t*)(sb + 64), 0xfeedu);  // contents kept
    RtMemoryInfo i = q(sb - 1);
    EXPECT_EQ(i.base + i.size, sb);
    EXPECT_EQ(q(sb).size, kMainStack);
    EXPECT_EQ(mem_unmap(S, L().heap.base, 0x10000), 0u);
}

TEST_F(MemLayout, PhysicalMemory)
{
    init();
    uint64_t A = L().alias.base, S = A + 0x100000;
    ASSERT_EQ(mem_map_physical(S, 0x10000), 0u);
    *(volatile uint32_t*)(A + 0x108000) = 0x1234;
    ASSERT_EQ(mem_map_physical(A + 0xFC000, 0x20000), 0u);
    EXPECT_EQ(*(volatile uint32_t*)(A + 0x108000), 0x1234u);
    RtMemoryInfo i = q(S);
    EXPECT_EQ(i.base, A + 0xFC000);
    EXPECT_EQ(i.size, 0x20000u);
    uint64_t used = 0;
    mem_info(7, &used);
    EXPECT_EQ(used, 0x20000u + 0x100000);
    ASSERT_EQ(mem_set_heap_size(0, nullptr), 0u);
    uint64_t T = L().stack.base + 0x100000;
    ASSERT_EQ(mem_map(T, S, 0x4000), 0u);
    EXPECT_EQ(mem_unmap_physical(S, 0x4000), 0xDC01u);
    ASSERT_EQ(mem_unmap(T, S, 0x4000), 0u);
    ASSERT_EQ(mem_unmap_physical(A + 0xFC000, 0x20000), 0u);
    EXPECT_EQ(q(S).state, 0u);
    EXPECT_EQ(mem_guest_readable(S, 1), 0);
    ASSERT_EQ(mem_map_physical(S, 4096), 0u);
    EXPECT_EQ(*(volatile uint32_t*)(A + 0x100010), 0u);
    ASSERT_EQ(mem_unmap_physical(S, 4096), 0u);
    EXPECT_EQ(mem_map_physical(A, (L().pool & ~((2ull << 20) - 1)) + (2ull << 20)), 0x10801u);
    EXPECT_EQ(mem_map_physical(A + L().alias.size, 4096), 0xDC01u);
}

TEST_F(MemLayout, KernelAllocator)
{
    init();
    void* a = mem_kernel_alloc(24, 8);
    void* b = mem_kernel_alloc(8192, 4096);
    ASSERT_NE(a, b);
    EXPECT_GE((uint64_t)a, MEM_KERNEL_BASE);
    EXPECT_EQ((uint64_t)b & 4095, 0u);
    memset(a, 0x5a, 24);
    mem_kernel_free(a, 24);
    void* c = mem_kernel_alloc(64, 64);
    EXPECT_EQ(c, a);
    EXPECT_EQ(((uint8_t*)c)[0], 0);
    mem_kernel_free(c, 64);
    mem_kernel_free(b, 8192);
}

TEST_F(MemMarks, StampsAndQueries)
{
    init();
    uint64_t b = L().alias.base + 0x2000000;
    mem_mark(b + 4095, 1);
    mem_mark(b + 2 * 4096 - 1, 2);
    uint64_t p[8];
    EXPECT_EQ(*(volatile uint8_t*)(MEM_MARKS_BASE + (b >> 12)), 1);
    EXPECT_EQ(*(volatile uint8_t*)(MEM_MARKS_BASE + (b >> 12) + 1), 1);
    EXPECT_EQ(*(volatile uint8_t*)(MEM_MARKS_BASE + (b >> 12) + 2), 1);
    EXPECT_EQ(*(volatile uint8_t*)(MEM_MARKS_BASE + (b >> 12) + 3), 0);
    EXPECT_EQ(mem_written_pages(L().alias.base + L().alias.size - 4096, 8192, p, 8), ~0ull);
    EXPECT_EQ(mem_written_pages(b, 4096, p, 0), 0u);
}

TEST_F(MemMarks, MarksModeAnswers)
{
    if (!alone())
        return;
    setenv("QELT_PAGE_MARKS", "1", 1);
    init();
    uint64_t b = L().alias.base + 0x3000000, p[8];
    for (int i = 0; i < 5; i++)
        mem_mark(b + (uint64_t)i * 2 * 4096, 1);
    EXPECT_EQ(mem_written_peek(b, 1 << 20, p, 8), 5u);
    EXPECT_EQ(mem_written_peek(b, 1 << 20, p, 8), 5u);
    ASSERT_EQ(mem_written_pages(b, 1 << 20, p, 3), 3u);
    EXPECT_EQ(p[0], b);
    EXPECT_EQ(p[2], b + 4 * 4096);
    EXPECT_EQ(mem_written_pages(b, 1 << 20, p, 8), 2u);
    EXPECT_EQ(mem_written_pages(b, 1 << 20, p, 8), 0u);
}

TEST_F(MemMarks, CheckModeComparesEveryMarkWithTheWatch)
{
    if (!alone())
        return;
    std::string err;
    uint64_t b = 0;
    int code = child(
        [&] {
            setenv("QELT_PAGE_MARKS", "check", 1);
            init();
            const uint64_t np = 5001, n = np * 4096;
            b = L().alias.base + 0x8000000;
            if (mem_map_physical(b, n) != 0)
                return 3;
            std::vector<uint64_t> p(8192);
            while (mem_written_pages(b, n, p.data(), 8192) == 8192) {
            }
            mem_marks_log();
            // More marked pages than one list of 4096 holds; three written unmarked, one marked unwritten.
            for (uint64_t i = 0; i < np - 1; i++) {
                ((volatile uint8_t*)b)[i * 4096] = 1;
                if (i != 10 && i != 11 && i != 4500)
                    mem_mark(b + i * 4096, 1);
            }
            mem_mark(b + (np - 1) * 4096, 1);
            if (mem_written_pages(b, n, p.data(), 8192) != np - 1)
                return 4;
            mem_marks_covered(b + 10 * 4096, 4096);
            mem_marks_log();
            // A watch answer that fills max is not compared.
            ((volatile uint8_t*)b)[0] = 2;
            ((volatile uint8_t*)b)[4096] = 2;
            if (mem_written_pages(b, n, p.data(), 2) != 2)
                return 5;
            mem_marks_log();
            return 0;
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    init();
    b = L().alias.base + 0x8000000;
    const std::string want[] = {
        "mem: page marks checked against the OS (QELT_PAGE_MARKS)",
        "mem: page marks: " + hex(b + 10 * 4096) + " written with no mark (query " + hex(b) + "+0x1389000)",
        "mem: page marks check: 1 queries, 5000 pages the OS reported, 3 of them with no mark (1 of those then "
        "stamped as the GPU's writes at their fence), 1 marked the OS did not report\n",
        "mem: page marks check: query " + hex(b) + "+0x1389000, 3 pages with no mark (lowest " + hex(b + 10 * 4096) +
            ")",
        "mem: page marks check: 0 queries, 0 pages the OS reported, 0 of them with no mark",
    };
    for (const std::string& w : want)
        EXPECT_TRUE(has(err, w)) << "missing: " << w << "\n" << err;
    EXPECT_FALSE(has(err, hex(b + 4096 * 4096) + " written with no mark")) << err;
}

TEST_F(MemFreeze, HoldOffFaultThawAndRefusals)
{
    init();
    mem_test_clock(fake_clock);
    g_now = 100ll * 1000000000;
    uint64_t blk = L().alias.base + 0x10000000;
    ASSERT_EQ(mem_map_physical(blk, 2 << 20), 0u);
    uint64_t f, fz, ft, ot;
    mem_freeze_stats(&f, &fz, &ft, &ot);
    EXPECT_EQ(mem_freeze(blk + 4096), 0);
    ASSERT_EQ(mem_freeze(blk), 1);
    EXPECT_EQ(mem_freeze(blk), 1);
    EXPECT_EQ(mem_frozen(blk + 5), 1);
    *(volatile uint8_t*)(blk + 100) = 1;  // faults once, thaws the block
    EXPECT_EQ(mem_frozen(blk), 0);
    mem_freeze_stats(&f, &fz, &ft, &ot);
    EXPECT_EQ(fz, 1u);
    EXPECT_EQ(ft, 1u);
    EXPECT_EQ(mem_freeze(blk), 1);  // a fault thaw holds nothing off
    mem_thaw(blk, 4096);
    EXPECT_EQ(mem_freeze(blk), 0);
    g_now += 4999ll * 1000000;
    EXPECT_EQ(mem_freeze(blk), 0);
    g_now += 2ll * 1000000;
    EXPECT_EQ(mem_freeze(blk), 1);
    mem_thaw(blk, 1);
    ASSERT_EQ(plat_mem_protect(blk + 8192, 4096, 1), 1);
    g_now += 6ll * 1000000000;
    EXPECT_EQ(mem_freeze(blk), 0);  // a read-only page refuses the freeze
    mem_test_clock(nullptr);
}

TEST_F(MemTraps, ReadTrapsFillOnTouch)
{
    init();
    ASSERT_EQ(mem_trap_init(), 1);
    uint64_t a = L().alias.base + 0x20000000;
    ASSERT_EQ(mem_map_physical(a, 16 * 4096), 0u);
    const uint8_t *src = bytes(3 * 4096 + 100, 0x77), *src2 = bytes(4096, 0x11);
    uint64_t now, t, af, of;
    mem_trap_stats(&now, &t, &af, &of);
    EXPECT_EQ(mem_trap(a + 10, 10, (uint64_t)src), 1);
    EXPECT_EQ(*(volatile uint8_t*)(a + 12), 0x77);
    EXPECT_EQ(mem_trapped(a), 0);
    ASSERT_EQ(mem_trap(a + 4096, 3 * 4096 + 100, (uint64_t)src), 1);
    mem_trap_stats(&now, &t, &af, &of);
    EXPECT_EQ(now, 3u);
    EXPECT_EQ(*(volatile uint8_t*)(a + 4 * 4096 + 50), 0x77);  // the tail copied at once
    EXPECT_EQ(mem_trapped(a + 4096), 1);
    EXPECT_EQ(mem_guest_readable(a + 4096, 1), 0);
    ASSERT_EQ(mem_trap(a + 4096, 4096, (uint64_t)src2), 1);
    EXPECT_EQ(*(volatile uint8_t*)(a + 4096 + 7), 0x11);  // the newer source wins
    EXPECT_EQ(*(volatile uint8_t*)(a + 2 * 4096), 0x77);
    mem_untrap(a, 16 * 4096);
    mem_trap_stats(&now, &t, &af, &of);
    EXPECT_EQ(now, 0u);
    EXPECT_EQ(af, 2u);
    EXPECT_EQ(of, 1u);
    EXPECT_EQ(*(volatile uint8_t*)(a + 3 * 4096), 0x77);
}

// A GPU write that covers only part of a page still read-trapped by an older
// write: the page keeps the older bytes around the newer ones, before and
// after the touch that fills it.
TEST_F(MemTraps, APartialPageOverAnOlderTrapKeepsBothWrites)
{
    init();
    ASSERT_EQ(mem_trap_init(), 1);
    struct Case {
        uint64_t off, n;  // the newer write, from the start of three trapped pages
    } cases[] = {
        {0x100, 16},            // inside one page
        {0xff8, 16},            // across a page boundary, no whole page
        {0x800, 2 * 4096},      // a partial head, one whole page, a partial tail
    };
    uint64_t base = L().alias.base + 0x26000000;
    ASSERT_EQ(mem_map_physical(base, 3 * 4096 * 3), 0u);
    const uint8_t *older = bytes(3 * 4096, 0x11), *newer = bytes(2 * 4096, 0x22);
    for (int k = 0; k < 3; k++) {
        const Case& c = cases[k];
        uint64_t a = base + (uint64_t)k * 3 * 4096;
        ASSERT_EQ(mem_trap(a, 3 * 4096, (uint64_t)older), 1);
        ASSERT_EQ(mem_trap(a + c.off, c.n, (uint64_t)newer), 1);
        uint64_t wrong = 0, first = ~0ull;
        for (uint64_t i = 0; i < 3 * 4096; i++) {
            uint8_t want = i >= c.off && i < c.off + c.n ? 0x22 : 0x11;
            if (((volatile uint8_t*)a)[i] != want && !wrong++)
                first = i;
        }
        EXPECT_EQ(wrong, 0u) << "case " << k << ": first wrong byte at +" << hex(first);
        mem_untrap(a, 3 * 4096);
    }
}

TEST_F(MemTraps, CompactingTheSourcesKeepsTheNewestFirst)
{
    init();
    ASSERT_EQ(mem_trap_init(), 1);
    uint64_t a = L().alias.base + 0x24000000, x = a;
    ASSERT_EQ(mem_map_physical(a, 128 * 4096), 0u);
    const uint8_t *dead = bytes(4096, 0x55), *older = bytes(4096, 0x11), *newer = bytes(4096, 0x22),
                  *last = bytes(4096, 0x33);
    auto dead_source = [&](int i) {
        uint64_t d = a + (uint64_t)(i + 1) * 4096;
        ASSERT_EQ(mem_trap(d, 4096, (uint64_t)dead), 1);
        ASSERT_EQ(*(volatile uint8_t*)d, 0x55);  // filled: its source holds no trapped page any more
    };
    // Sources in order: dead, x (older), 60 dead, x (newer), dead; the 65th makes room.
    dead_source(0);
    ASSERT_EQ(mem_trap(x, 4096, (uint64_t)older), 1);
    for (int i = 1; i <= 60; i++)
        dead_source(i);
    ASSERT_EQ(mem_trap(x, 4096, (uint64_t)newer), 1);
    dead_source(61);
    ASSERT_EQ(mem_trap(a + 100 * 4096, 4096, (uint64_t)last), 1);
    EXPECT_EQ(*(volatile uint8_t*)(x + 9), 0x22);
    EXPECT_EQ(*(volatile uint8_t*)(a + 100 * 4096), 0x33);
}

TEST_F(MemTraps, BaseTrapsCallTheHookOnce)
{
    init();
    ASSERT_EQ(mem_trap_init(), 1);
    uint64_t a = L().alias.base + 0x21000000;
    ASSERT_EQ(mem_map_physical(a, 8 * 4096), 0u);
    static std::vector<uint64_t> seen;
    static uint8_t before;
    seen.clear();
    mem_base_hook([](uint64_t p) {
        seen.push_back(p);
        before = *(volatile uint8_t*)p;
    });
    uint64_t bits[1] = {~0ull};
    EXPECT_EQ(mem_base_trap(a, a + 4095, bits), 0);
    EXPECT_EQ(bits[0], ~0ull);
    ASSERT_EQ(mem_trap(a + 4096, 4096, (uint64_t)bytes(4096, 1)), 1);
    ASSERT_EQ(plat_mem_protect(a + 2 * 4096, 4096, 1), 1);
    *(volatile uint8_t*)(a + 3 * 4096) = 9;
    ASSERT_EQ(mem_base_trap(a, a + 8 * 4096, bits), 1);
    EXPECT_EQ(bits[0], 0xF9u);
    EXPECT_EQ(mem_base_pages(), 6);
    *(volatile uint8_t*)(a + 3 * 4096) = 10;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], a + 3 * 4096);
    EXPECT_EQ(before, 9);
    EXPECT_EQ(*(volatile uint8_t*)(a + 3 * 4096), 10);
    mem_base_release(a, a + 8 * 4096);
    EXPECT_EQ(mem_base_pages(), 0);
    *(volatile uint8_t*)(a + 4 * 4096) = 1;
    EXPECT_EQ(seen.size(), 1u);
    mem_base_hook(nullptr);
    mem_untrap(a, 8 * 4096);
}

namespace {

// A shared object whose "dma-buf" is a second descriptor of the memfd: this
// kernel has no udmabuf, and the swap logic needs only the memfd and its view.
PlatShared memfd_shared(uint64_t n)
{
    static const PlatUdmabufOps ops = {[] { return open("/dev/null", O_RDONLY | O_CLOEXEC); },
                                       [](int, int memfd, uint64_t) { return dup(memfd); }};
    plat_shared_set_udmabuf(&ops);
    PlatShared s{-1, -1, nullptr, 0};
    const char* why = "";
    if (!plat_shared_open(n, &s, &why))
        ADD_FAILURE() << why;
    return s;
}

struct Writer {
    uint64_t a;
    int id;
    std::atomic<int>* stop;
    uint32_t laps;
};

void writer(void* p)
{
    Writer* w = (Writer*)p;
    while (!w->stop->load()) {
        w->laps++;
        for (uint64_t pg = 0; pg < (1u << 20); pg += 4096)
            ((volatile uint32_t*)(w->a + pg))[w->id] = ((volatile uint32_t*)(w->a + pg))[w->id] + 1;
    }
}

} // namespace

// Shared objects are closed, and the real udmabuf device put back, after
// TearDown has given the guest pages that show them back as private memory.
class MemShare : public MemCase {
protected:
    PlatShared& shared(uint64_t n)
    {
        objects_.push_back(memfd_shared(n));
        return objects_.back();
    }

    void TearDown() override
    {
        MemCase::TearDown();
        for (PlatShared& s : objects_)
            plat_shared_close(&s);
        plat_shared_set_udmabuf(nullptr);
    }

private:
    std::deque<PlatShared> objects_;
};

TEST_F(MemShare, RefusalsViewsMarksAndSwapsUnderWriters)
{
    init();
    const uint64_t n = 1 << 20;
    uint64_t a = L().alias.base + 0x30000000;
    ASSERT_EQ(mem_map_physical(a, n), 0u);
    PlatShared &s1 = shared(n), &s2 = shared(n);
    ASSERT_TRUE(s1.map && s2.map);
    for (uint64_t i = 0; i < n; i++)
        ((uint8_t*)a)[i] = (uint8_t)(i * 7);
    mem_io_begin(a + 0x5000, 100);
    EXPECT_EQ(mem_share(a, a + n, &s1, 0), 0);
    EXPECT_EQ(plat_mem_shared_at(a), nullptr);
    mem_io_end(a + 0x5000, 100);
    mem_io_end(a + 0x9000, 8);  // an end without a begin: refused until it balances
    EXPECT_EQ(mem_share(a, a + n, &s1, 0), 0);
    // The window that found no slot balances the count again.
    for (int i = 0; i < 65; i++)
        mem_io_begin(a + n + 64 * (uint64_t)i, 8);
    EXPECT_EQ(mem_share(a, a + n, &s1, 0), 1) << "balanced again, the open windows lie elsewhere";
    for (int i = 0; i < 64; i++)
        mem_io_end(a + n + 64 * (uint64_t)i, 8);
    uint64_t p[16];
    while (mem_written_pages(a, n, p, 16) == 16) {
    }
    ASSERT_EQ(mem_share(a, a + n, &s1, 0), 1);
    EXPECT_NE(plat_mem_shared_at(a), nullptr);
    bool same = true;
    for (uint64_t i = 0; i < n; i += 997)
        same = same && ((uint8_t*)a)[i] == (uint8_t)(i * 7) && s1.map[i] == (uint8_t)(i * 7);
    EXPECT_TRUE(same);
    EXPECT_EQ(mem_written_pages(a, n, p, 16), 0u);
    ((volatile uint8_t*)a)[0x7003] = (uint8_t)(((volatile uint8_t*)a)[0x7003] ^ 0xff);
    EXPECT_EQ(mem_written_pages(a, n, p, 16), 1u);
    EXPECT_EQ(s1.map[0x7003], (uint8_t)~(uint8_t)(0x7003 * 7));
    s1.map[0x7003] = 0x29;
    EXPECT_EQ(((volatile uint8_t*)a)[0x7003], 0x29);
    EXPECT_EQ(mem_written_pages(a, n, p, 16), 0u);

    memset((void*)a, 0, n);
    std::atomic<int> stop{0};
    Writer w[4];
    PlatThread* th[4];
    for (int i = 0; i < 4; i++) {
        w[i] = {a, i, &stop, 0};
        th[i] = plat_thread_new(writer, &w[i], "share test");
        ASSERT_NE(th[i], nullptr);
    }
    int ok = 0;
    for (int s = 0; s < 200; s++)
        ok += mem_share(a, a + n, s % 2 ? &s2 : &s1, 0);
    stop = 1;
    for (int i = 0; i < 4; i++)
        plat_thread_join(th[i]);
    uint64_t behind = 0;
    for (uint64_t pg = 0; pg < n; pg += 4096)
        for (int i = 0; i < 4; i++)
            behind += ((volatile uint32_t*)(a + pg))[i] != w[i].laps;
    EXPECT_EQ(ok, 200);
    EXPECT_EQ(behind, 0u);
    ASSERT_EQ(plat_mem_decommit(a, 4096), 1);
    ASSERT_EQ(plat_mem_commit(a, 4096), 1);
    EXPECT_EQ(((volatile uint8_t*)a)[0], 0);
    EXPECT_EQ(plat_mem_shared_at(a), nullptr);
}

// An I/O window of no bytes, or one whose end wraps to 0, is opened and closed
// like any other: sharing is not refused afterwards.
TEST_F(MemShare, EmptyAndWrappingWindowsBalance)
{
    init();
    const uint64_t n = 64 << 10;
    uint64_t a = L().alias.base + 0x38000000;
    ASSERT_EQ(mem_map_physical(a, n), 0u);
    PlatShared& s = shared(n);
    ASSERT_TRUE(s.map);
    const uint64_t wins[][2] = {{0, 0}, {a, 0}, {0 - 4096ull, 4096}, {0 - 16ull, 32}};
    for (const auto& w : wins) {
        mem_io_begin(w[0], w[1]);
        mem_io_end(w[0], w[1]);
    }
    EXPECT_EQ(mem_share(a, a + n, &s, 0), 1);
}

TEST_F(MemSpill, ZeroPagesWrittenStretchesAndFills)
{
    init();
    ASSERT_EQ(mem_spill_on(), 1);
    uint64_t a = L().alias.base + 0x40000000, n = 1 << 20, p[256];
    ASSERT_EQ(mem_map_physical(a, n), 0u);
    EXPECT_EQ(mem_spill(a + 1, a + 4096), 0u);
    for (uint64_t i = 0; i < n; i += 4096)
        ((uint8_t*)a)[i + 5] = (uint8_t)(i >> 12);
    // Written since the last query: not spilled.
    EXPECT_EQ(mem_spill(a, a + n), 0u);
    while (mem_written_pages(a, n, p, 256) == 256) {
    }
    ASSERT_EQ(mem_spill(a, a + n), n);
    EXPECT_EQ(mem_spill_pages(), 256);
    EXPECT_EQ(((volatile uint8_t*)a)[4096 * 3 + 5], 3);
    EXPECT_EQ(mem_spill_pages(), 256 - 64);
    EXPECT_EQ(mem_written_pages(a, n, p, 256), 0u);
    mem_thaw(a, n);
    EXPECT_EQ(mem_spill_pages(), 0);
    uint64_t z = L().alias.base + 0x41000000;
    ASSERT_EQ(mem_map_physical(z, 64 * 4096), 0u);
    while (mem_written_pages(z, 64 * 4096, p, 256) == 256) {
    }
    int64_t s0[5], s1[5];
    mem_spill_stats(s0);
    ASSERT_EQ(mem_spill(z, z + 64 * 4096), 64u * 4096);
    mem_spill_stats(s1);
    EXPECT_EQ(s1[2] - s0[2], 64);
    EXPECT_EQ(((volatile uint8_t*)z)[100], 0);
}

namespace {
std::atomic<uint64_t> g_done{0};
int g_waits;
uint64_t fake_done(void) { return g_done.load(); }
int fake_wait(uint64_t f, uint64_t timeout_ns)
{
    g_waits++;
    uint64_t t0 = plat_now_ns();
    while (g_done.load() < f)
        if (plat_now_ns() - t0 > timeout_ns)
            return 0;
    return 1;
}
} // namespace

TEST(MemEarly, HostTouchReleasesWithoutWaiting)
{
    if (!alone())
        return;
    setenv("QELT_EARLY_READ", "2", 1);
    init();
    ASSERT_EQ(mem_early_on(), 1);
    mem_early_set_done(fake_done, fake_wait, nullptr);
    uint64_t a = L().alias.base + 0x50000000;
    ASSERT_EQ(mem_map_physical(a, 4 * 4096), 0u);
    mem_early_gpu_wrote(a, 64, 5);
    mem_early_watch(a, 4 * 4096, 5, 1);
    EXPECT_EQ(mem_early_pages, 1);  // pages the GPU never writes are not watched with a wait mode
    uint8_t out[16];
    mem_copy_out(out, a, 16);  // the runtime's own read: no release
    EXPECT_EQ(mem_early_pages, 1);
    (void)*(volatile uint8_t*)a;  // not a guest thread: released, never waits
    EXPECT_EQ(mem_early_pages, 0);
    EXPECT_EQ(g_waits, 0);
}

TEST(MemEarly, WaitRefusedUnderAGpuLockAndTimeoutsCounted)
{
    if (!alone())
        return;
    setenv("QELT_EARLY_READ", "2", 1);
    init();
    mem_early_set_done(fake_done, fake_wait, nullptr);
    uint64_t t0 = mem_early_timeouts();
    mem_gpu_lock_enter();
    mem_early_wait(99);
    mem_gpu_lock_leave();
    EXPECT_EQ(mem_early_refused(), 1u);
    EXPECT_EQ(g_waits, 0);
    uint64_t s = plat_now_ns();
    mem_early_wait(99);  // never completes: ends by its 500 ms timeout
    EXPECT_GE(plat_now_ns() - s, 450000000u);
    EXPECT_EQ(mem_early_timeouts(), t0 + 1);
}

namespace {

// A guest thread as the early-read watch sees it: a link register and a chain
// of three frames on a host array.
Cpu g_cpu;
uint64_t g_frames[6];
Cpu* fake_cpu(void) { return &g_cpu; }
void be_guest(void)
{
    g_frames[0] = (uint64_t)&g_frames[2], g_frames[1] = 0x7000001000ull;
    g_frames[2] = (uint64_t)&g_frames[4], g_frames[3] = 0x7000002000ull;
    g_frames[4] = 0, g_frames[5] = 0x7000003000ull;
    g_cpu.x[29] = (uint64_t)&g_frames[0];
    g_cpu.x[30] = 0x7000000040ull;
    mem_test_cpu(fake_cpu);
}

__attribute__((noinline)) uint8_t touch(uint64_t a) { return *(volatile uint8_t*)a; }

std::string describe(uint64_t a)
{
    char d[160];
    ldr_describe(a, d, sizeof d);
    return d;
}

uint64_t g_wpage;
// The wait of a write-back that lands during the wait.
int writing_wait(uint64_t f, uint64_t)
{
    memset((void*)(g_wpage + 0x40), 0x22, 64);
    usleep(3000);
    g_done = f;
    return 1;
}

int64_t world_in_b(void) { return 1500000; }

} // namespace

TEST(MemEarly, DryModeEventsRuntimeTouchesAndFrameLines)
{
    if (!alone())
        return;
    uint64_t pa = 0, pb = 0, pc = 0, pd = 0;
    std::string err;
    int code = child(
        [&] {
            setenv("QELT_EARLY_READ", "2", 1);
            setenv("QELT_EARLY_READ_DRY", "1", 1);
            init();
            if (!mem_early_on())
                return 3;
            mem_early_set_done(fake_done, fake_wait, nullptr);
            uint64_t base = L().alias.base + 0x70000000;
            pa = base, pb = base + 0x10000, pc = base + 0x20000, pd = base + 0x30000;
            if (mem_map_physical(base, 0x40000) != 0)
                return 4;
            memset((void*)pa, 0x2a, 4096);

            // The runtime's own touches: one site counted twice, never waiting.
            mem_early_gpu_wrote(pd, 2 * 4096, 4);
            mem_early_watch(pd, 2 * 4096, 4, 3);
            for (int i = 0; i < 2; i++)
                touch(pd + (uint64_t)i * 4096);

            // A dry guest read: no wait, a "wait skipped" event with the guest's frames.
            mem_early_log(599);
            mem_early_gpu_wrote(pa, 64, 5);
            mem_early_watch(pa, 4096, 5, 1);
            be_guest();
            if (touch(pa + 8) != 0x2a || g_waits != 0)
                return 5;
            mem_early_log(600);

            // A write-back and a read-trap fill while the next submission (6) writes the page.
            g_done = 5;
            mem_early_watch(pb, 4096, 6, 1);
            mem_early_watch(pc, 4096, 6, 1);
            mem_early_wb_check(pb + 100, 64, 5);
            mem_early_wb_check(pd, 64, 5);  // not written by 6: no event
            static uint8_t src[4096];
            memset(src, 0x33, sizeof src);
            if (!mem_trap(pc, 4096, (uint64_t)src))
                return 6;
            if (touch(pc + 1) != 0x33)
                return 7;
            mem_early_log(1200);
            mem_test_cpu(nullptr);
            return 0;
        },
        &err);
    // The child's addresses are the parent's: both place guest memory alike.
    init();
    uint64_t base = L().alias.base + 0x70000000;
    pa = base, pb = base + 0x10000, pc = base + 0x20000, pd = base + 0x30000;
    ASSERT_EQ(code, 0) << err;
    std::string guest = "guest " + describe(0x7000000040ull) + " < " + describe(0x7000001000ull) + " < " +
                        describe(0x7000002000ull) + " < " + describe(0x7000003000ull) + "; bytes 2a2a2a2a";
    const std::string want[] = {
        "mem: early-read watch: the runtime's touches by exe+",
        " x2\n",
        "; clear 0 early reads 0 early writes 0 late 2 runtime; waits 0",
        "mem: early wait skipped at frame 599: " + hex(pa + 8) + ", writer 5 (GPU at 0), by exe+",
        guest,
        "mem: early reads at frame 600 (0 pages watched now); copy 1 early reads 0 early writes 0 late 0 runtime; clear",
        "; wait skipped 1, fill while its writer runs 0, write-back while its writer runs 0\n",
        "mem: early reads of bytes the GPU writes: 1 of 1 (0 more of other bytes in pages it writes), by exe+",
        "mem: early read: page " + hex(pa) + " (copy) at frame 599, fence 5, GPU at 0, by exe+",
        "mem: early write-back while its writer runs at frame 600: " + hex(pb + 100) + ", writer 6 (GPU at 5)",
        "mem: early fill while its writer runs at frame 600: " + hex(pc) + ", writer 6 (GPU at 5)",
        "; wait skipped 0, fill while its writer runs 1, write-back while its writer runs 1\n",
        "mem: early reads of bytes the GPU writes: 0 of 0 (0 more of other bytes in pages it writes)\n",
    };
    for (const std::string& w : want)
        EXPECT_TRUE(has(err, w)) << "missing: " << w << "\n" << err;
    EXPECT_FALSE(has(err, hex(pd) + ", writer 6")) << err;
    // The per-frame line of 1200 starts a fresh interval: no runtime touches, no first reads.
    EXPECT_EQ(err.find("the runtime's touches by"), err.rfind("the runtime's touches by")) << err;
}

TEST(MemEarly, DiffModeComparesTheBytesAroundAWaitAndSplitsByBlock)
{
    if (!alone())
        return;
    std::string err;
    int code = child(
        [] {
            setenv("QELT_EARLY_READ", "2", 1);
            setenv("QELT_EARLY_READ_DRY", "diff", 1);
            setenv("QELT_AB", "1", 1);
            rt_world_us_hook = world_in_b;
            init();
            if (!mem_early_on())
                return 3;
            mem_early_set_done(fake_done, writing_wait, nullptr);
            g_wpage = L().alias.base + 0x78000000;
            if (mem_map_physical(g_wpage, 4096) != 0)
                return 4;
            memset((void*)g_wpage, 0x11, 4096);
            mem_early_gpu_wrote(g_wpage + 0x40, 64, 5);
            mem_early_watch(g_wpage, 4096, 5, 0);
            be_guest();
            uint8_t v = touch(g_wpage + 0x48);  // waits: reads the written-back byte
            mem_test_cpu(nullptr);
            if (v != 0x22)
                return 5;
            mem_early_log(600);
            return 0;
        },
        &err);
    ASSERT_EQ(code, 0) << err;
    init();
    uint64_t p = L().alias.base + 0x78000000;
    const std::string want[] = {
        "mem: early-read wait at frame 0 for fence 5 (published 0) changed 64 bytes of page " + hex(p) +
            " (offsets 0x40-0x7f); at " + hex(p + 0x40) + " without the wait 11111111 11111111, with it 22222222 22222222",
        " ms at frame 0: page " + hex(p) + " for fence 5 (GPU at 5, its newest writer 5), by exe+",
        "; counter 1 early reads 0 early writes 0 late 0 runtime; waits 1, ",
        "mem: early-read waits by QELT_AB block: A 0, 0.0 ms; B 1, ",
        "; wait skipped 0, fill while its writer runs 0, write-back while its writer runs 0\n",
    };
    for (const std::string& w : want)
        EXPECT_TRUE(has(err, w)) << "missing: " << w << "\n" << err;
}

TEST(MemSubmask, LookupsByFence)
{
    if (!alone())
        return;
    setenv("QELT_EARLY_READ", "3", 1);
    init();
    ASSERT_EQ(mem_early_sub_mode(), 1);
    uint64_t pg = L().alias.base + 0x60000000, bits = 0;
    MemSubRange r1{pg, 64}, r2{pg + 128, 64}, r3{pg + 4096, 64};
    mem_early_sub_wrote(&r1, 1, 10);
    mem_early_sub_wrote(&r3, 1, 11);
    mem_early_sub_wrote(&r2, 1, 12);
    EXPECT_EQ(mem_early_sub_bits(pg, 10, &bits), 1);
    EXPECT_EQ(bits, 1u);
    EXPECT_EQ(mem_early_sub_bits(pg, 11, &bits), 1);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(mem_early_sub_bits(pg, 12, &bits), 1);
    EXPECT_EQ(bits, 4u);
    EXPECT_EQ(mem_early_sub_bits(pg, 13, &bits), 0);  // never recorded
    mem_early_sub_wrote(&r1, 1, 14);
    EXPECT_EQ(mem_early_sub_bits(pg, 10, &bits), 0);  // older than both kept
}

TEST(MemInit, MemAtTakenFallsBackAndIsLogged)
{
    if (!alone())
        return;
    std::string err;
    int code = child(
        [] {
            void* p = mmap((void*)0x200000000ull, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                           -1, 0);
            if (p == MAP_FAILED)
                return 3;
            setenv("QELT_MEM_AT", "200000000,1000000000", 1);
            init();
            return L().aslr.base != 0x200000000ull && L().alias.base == 0x1000000000ull ? 0 : 4;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("mem: QELT_MEM_AT 200000000,1000000000 is taken here: the usual search"), std::string::npos)
        << err;
    code = child(
        [] {
            setenv("QELT_MEM_AT", "300000000,1400000000", 1);
            init();
            return L().aslr.base == 0x300000000ull && L().alias.base == 0x1400000000ull ? 0 : 4;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("mem: QELT_MEM_AT 300000000,1400000000: guest memory placed at"), std::string::npos) << err;
    code = child(
        [] {
            setenv("QELT_MEM_AT", "zz", 1);
            init();
            return 0;
        },
        &err);
    EXPECT_NE(err.find("mem: QELT_MEM_AT 'zz' is not <low>,<alias> in hex: ignored"), std::string::npos) << err;
}

// QELT_MEM_AT values that parse but that the layout cannot use are ignored
// like malformed ones, and the search places the layout as usual.
TEST(MemInit, MemAtTheLayoutCannotUseIsIgnored)
{
    if (!alone())
        return;
    const char* bad[] = {
        "1000,2000",               // neither 2 MiB aligned, and overlapping
        "300100000,1400000000",    // low block 1 MiB off
        "300000000,1400100000",    // alias block 1 MiB off
        "300000000,400000000",     // alias inside the low block
        "1400000000,300000000",    // alias below the low block
        "300000000,6ff0000000",    // alias reaching into the modules at 0x7000000000
    };
    for (const char* v : bad) {
        SCOPED_TRACE(v);
        static const char* value;
        value = v;
        std::string err;
        int code = child(
            [] {
                setenv("QELT_MEM_AT", value, 1);
                init();
                const RtGuestLayout& l = L();
                bool aligned = l.heap.base % (2u << 20) == 0 && l.alias.base % (2u << 20) == 0;
                bool apart = l.heap.base + l.heap.size <= l.alias.base && l.alias.base + l.alias.size <= kMod;
                return aligned && apart ? 0 : 4;
            },
            &err);
        EXPECT_EQ(code, 0) << err;
        EXPECT_NE(err.find(std::string("mem: QELT_MEM_AT '") + v + "' is not <low>,<alias> in hex: ignored"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("guest memory placed at"), std::string::npos) << err;
    }
}

TEST(MemInit, MemAtUsableRules)
{
    const uint64_t G = 1ull << 30, M2 = 2ull << 20;
    const struct {
        uint64_t low, alias, window, min;
        int usable;
    } cases[] = {
        {12 * G, 80 * G, kMod, 0x10000, 1},
        {M2, M2 + 14 * G, kMod, 0x1000, 1},                    // as low as alignment allows
        {M2, M2 + 14 * G, kMod, 0x400000, 0},                  // below the lowest mappable address
        {4 * G, 18 * G, kMod, 0x10000, 1},                     // alias right after the low block
        {4 * G, 18 * G - M2, kMod, 0x10000, 0},                // one block into it
        {4 * G, kMod - 64 * G, kMod, 0x10000, 1},              // alias ending at the modules
        {4 * G, kMod - 64 * G + M2, kMod, 0x10000, 0},
        {4 * G + M2 / 2, 80 * G, kMod, 0x10000, 0},
        {4 * G, 80 * G + 4096, kMod, 0x10000, 0},
        {4 * G, ~0ull - M2 + 1, kMod, 0x10000, 0},             // no wrap past 2^64
        {4 * G, 18 * G, 32 * G, 0x10000, 0},                   // a window too low for any alias
    };
    for (const auto& c : cases)
        EXPECT_EQ(mem_at_usable(c.low, c.alias, c.window, c.min), c.usable)
            << std::hex << c.low << "," << c.alias << " window " << c.window << " min " << c.min;
}

TEST(MemInit, ReexecutionCountsAndGivesUp)
{
    if (!alone())
        return;
    static const RtLoaded low_mods[] = {{"main", 0x300000000ull, 0x10000, 0x1000, 0x2000, 0, 0, 0, 0}};
    std::string err;
    int code = child(
        [] {
            setenv("QELT_REEXEC", "5", 1);
            mem_test_reexec([] { _exit(strcmp(getenv("QELT_REEXEC"), "6") == 0 ? 42 : 43); });
            mem_test_modules(low_mods, 1);
            mem_init();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 42) << err;
    code = child(
        [] {
            setenv("QELT_REEXEC", "20", 1);
            mem_test_reexec([] { _exit(42); });
            mem_test_modules(low_mods, 1);
            mem_init();
            return 0;
        },
        &err);
    EXPECT_EQ(code, 70) << err;
    EXPECT_NE(err.find("is not free after 20 attempts"), std::string::npos) << err;

    // A capture's layout the next process would ignore is no reason to re-execute.
    code = child(
        [] {
            init();
            mem_test_reexec([] { _exit(strcmp(getenv("QELT_MEM_AT"), "300000000,1400000000") == 0 ? 42 : 43); });
            if (mem_relayout_reexec(0x330001000ull, 0x1400000000ull) != 0 ||
                mem_relayout_reexec(0x330000000ull, 0x400000000ull) != 0)
                return 5;
            mem_relayout_reexec(0x330000000ull, 0x1400000000ull);
            return 6;
        },
        &err);
    EXPECT_EQ(code, 42) << err;
}

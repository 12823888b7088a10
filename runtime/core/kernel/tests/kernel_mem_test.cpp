// The memory SVCs answered through guest memory, the main stack's place in
// the stack region and its rules, and thread memory from the kernel region.
#include <string.h>

#include "kern_fixture.h"

namespace {

// Module memory as these tests use it: permission changes are refused at +0x1000 and accepted from
// +0x40000, so a row that needs module data must use an address from there on.
constexpr u64 kMod = 0x7000000000ull;
// 1 MiB. The tests place it at the very top of the stack region, so its base is L.stack.base +
// L.stack.size - kMainStack; the first test holds this against what kern_main_stack reports.
constexpr u64 kMainStack = 0x100000;

// Half-open: the address one past the region's end does not count as inside.
bool in_kernel_region(u64 a) { return a >= MEM_KERNEL_BASE && a < MEM_KERNEL_BASE + MEM_KERNEL_SIZE; }

// The record in guest memory, where the game's lies.
RtMemoryInfo query(Cpu* c, u64 addr)
{
    RtMemoryInfo* g = (RtMemoryInfo*)kern_region_alloc(sizeof(RtMemoryInfo), 8);
    // A nonzero fill makes a field the SVC leaves unwritten show up, the padding included, where
    // zeroed memory would hide it.
    memset(g, 0xEE, sizeof *g);
    // Any nonzero value does: the zero checked after the call must then have been put there by the
    // SVC.
    c->x[1] = 0x77;
    CHECK(svc(c, 0x06, (u64)g, 0, addr) == 0);
    CHECK(c->x[1] == 0);
    // Copied out before the block goes back to the kernel region, where a later allocation may
    // reuse it.
    RtMemoryInfo i = *g;
    kern_region_free(g, sizeof *g);
    return i;
}

// addr may lie anywhere in the block; base and size describe the whole block the answer must name.
// A mismatch prints both sides and ends the process with status 1.
void expect_block(Cpu* c, u64 addr, u64 base, u64 size, u32 state, u32 perm)
{
    RtMemoryInfo i = query(c, addr);
    if (i.base != base || i.size != size || i.state != state || i.perm != perm || i.attr || i.ipc || i.device ||
        i.pad) {
        fprintf(stderr, "QueryMemory %#llx: base %#llx size %#llx state %u perm %u attr %u, want %#llx %#llx %u %u\n",
                (unsigned long long)addr, (unsigned long long)i.base, (unsigned long long)i.size, i.state, i.perm,
                i.attr, (unsigned long long)base, (unsigned long long)size, state, perm);
        _exit(1);
    }
}

TEST(KernelMemory, ThreadMemoryComesFromTheKernelRegion)
{
    in_guest_mem([](Cpu* c) {
        const RtGuestLayout& L = *mem_layout();
        u64 sb = 0, ss = 0;
        kern_main_stack(&sb, &ss);
        CHECK(ss == kMainStack && sb == L.stack.base + L.stack.size - kMainStack);
        CHECK(c->sp == sb + ss);
        CHECK(in_kernel_region((u64)c) && in_kernel_region(c->tpidrro) && in_kernel_region(c->tpidr));
        // The thread's block is 512-byte aligned, and its word at +0x1F8 points just past those
        // 512 bytes, to +0x200.
        CHECK((c->tpidrro & 511) == 0 && *(u64*)(c->tpidrro + 0x1F8) == c->tpidrro + 0x200);
        ((volatile u8*)sb)[0] = 1;  // committed: the whole stack is writable
        ((volatile u8*)sb)[ss - 1] = 1;
        // A created thread's records too; its handle closed and exited, they
        // are reused for the next one.
        static u64 first_tlr;
        // The lambda captures nothing, so it can hand its result out only through a static
        // variable.
        u32 h = spawn(c, [](Cpu* t) { first_tlr = t->tpidrro; }, 44);
        join(c, h);
        CHECK(in_kernel_region(first_tlr));
        static u64 second_tlr;
        h = spawn(c, [](Cpu* t) { second_tlr = t->tpidrro; }, 44);
        join(c, h);
        // Equal addresses are expected only because the first thread was joined before the second
        // was spawned; two live threads would need separate records.
        CHECK(second_tlr == first_tlr);
        CHECK(svc(c, 0x29, 0, 20) == 0 && in_kernel_region(c->x[1]) && (c->x[1] & 4095) == 0);
    });
}

TEST(KernelMemory, QueryMemoryReportsTheMainStackAndCutsTheFreeBlockAroundIt)
{
    in_guest_mem([](Cpu* c) {
        const RtGuestLayout& L = *mem_layout();
        u64 low = L.aslr.base, sb = L.stack.base + L.stack.size - kMainStack, se = sb + kMainStack;
        // The heap has to exist before the rows are built: its base is where the free block above
        // the main stack ends, which gives that row its size H - se.
        CHECK(svc(c, 0x01, 0, 4ull << 20) == 0 && c->x[1] == L.heap.base);
        u64 H = L.heap.base;
        struct Row {
            u64 addr, base, size;
            u32 state, perm;
        } rows[] = {
            {sb, sb, kMainStack, 11, 3},
            {se - 1, sb, kMainStack, 11, 3},
            {L.stack.base, low, sb - low, 0, 0},  // below: ends at the stack's base
            {sb - 1, low, sb - low, 0, 0},
            {se, se, H - se, 0, 0},                // above: begins at the stack's end
            {H + 4096, H, 4ull << 20, 5, 3},       // other blocks as guest memory has them
            {MEM_KERNEL_BASE + 64, MEM_KERNEL_BASE, MEM_KERNEL_SIZE, 12, 3},
        };
        // Rows that share a block ask at different addresses on purpose: se - 1 is the stack's
        // last byte, yet the answer must still start at sb.
        for (const Row& r : rows)
            expect_block(c, r.addr, r.base, r.size, r.state, r.perm);
        CHECK(svc(c, 0x06, 0, 0, sb) == 0 && c->x[1] == 0);  // no record: nothing written, still 0
    });
}

TEST(KernelMemory, GuestMemoryKeepsTheMainStackInItsBooks)
{
    in_guest_mem([](Cpu* c) {
        const RtGuestLayout& L = *mem_layout();
        u64 sb = 0, ss = 0;
        kern_main_stack(&sb, &ss);
        u64 top = c->sp;
        CHECK(top == sb + ss);
        // Host code checking a guest buffer on the main stack before touching it.
        CHECK(mem_guest_readable(top - 256, 256) && mem_guest_readable(sb, ss));
        // Both ranges are only partly on the stack: 512 bytes from top - 256 run 256 past its end,
        // and 16 bytes from sb - 8 start 8 below its base. One byte outside is enough to refuse
        // the range.
        CHECK(!mem_guest_readable(top - 256, 512) && !mem_guest_readable(sb - 8, 16));
        RtMemoryInfo m{};
        // Asks guest memory directly instead of through the SVC, so the main stack must be a block
        // in its own records.
        CHECK(mem_query(top - 8, &m) == 0);
        CHECK(m.base == sb && m.size == ss && m.state == 11 && m.perm == 3 && m.attr == 0);
        // The game's QueryMemory record on its own stack, as it usually lies.
        RtMemoryInfo* rec = (RtMemoryInfo*)(top - 128);
        memset(rec, 0xEE, sizeof *rec);
        CHECK(svc(c, 0x06, (u64)rec, 0, L.heap.base - 4096) == 0);
        CHECK(rec->base == sb + ss && rec->base + rec->size == L.heap.base && rec->state == 0 && rec->pad == 0);
        // Guest memory itself refuses a moved stack over it and a second main stack.
        CHECK(svc(c, 0x01, 0, 2ull << 20) == 0);
        // A map that went through would take access away from its source, so the heap range is
        // checked to be still readable below.
        CHECK(mem_map(sb, L.heap.base, 0x10000) == MEM_BAD_STATE);
        // This range ends exactly where the existing stack begins and does not overlap it, so the
        // refusal is about there being a second main stack.
        CHECK(mem_commit_main_stack(sb - ss, ss) == MEM_BAD_STATE);
        CHECK(mem_guest_readable(L.heap.base, 0x10000));
    });
}

// The guest main thread ended, a new one takes the same stack again.
TEST(KernelMemory, ASecondGuestMainThreadGetsTheStackAgain)
{
    // Set before EXPECT_EXIT so that the child process running the body sees it, and cleared
    // afterwards for the tests that follow.
    g_with_memory = true;
    EXPECT_EXIT(
        {
            setup();
            static u64 tops[2];
            static int runs;
            for (int i = 0; i < 2; i++)
                kern_run_on_guest_main([](Cpu* c) {
                    // Each run records its starting stack pointer in its own slot; equal slots
                    // afterwards show that the second thread got the same stack.
                    tops[runs++] = c->sp;
                    // The stack pointer starts one past the last stack byte, so the 64 bytes below
                    // it are the first ones the thread would use.
                    CHECK(mem_guest_readable(c->sp - 64, 64));
                    ((volatile u64*)c->sp)[-1] = 7;
                });
            CHECK(runs == 2 && tops[0] == tops[1]);
            RtMemoryInfo m{};
            CHECK(mem_query(tops[0] - 1, &m) == 0 && m.state == 11 && m.base + m.size == tops[0]);
            fflush(stdout);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    g_with_memory = false;
}

TEST(KernelMemory, SvcRowsAnswerWithGuestMemoryResults)
{
    in_guest_mem([](Cpu* c) {
        const RtGuestLayout& L = *mem_layout();
        CHECK(plat_mem_commit(kMod, 0x100000));
        CHECK(svc(c, 0x01, 0, 2ull << 20) == 0);
        // S lies 0x10000 above the start of the stack region, well away from the main stack at its
        // top; d is the first module address whose permissions may change.
        u64 H = L.heap.base, A = L.alias.base, S = L.stack.base + 0x10000, d = kMod + 0x40000;
        u64 sb = L.stack.base + L.stack.size - kMainStack;
        struct Row {
            const char* what;
            u32 n;
            u64 a0, a1, a2, a3;
            u32 want;
        } rows[] = {
            {"heap size not a 2 MiB multiple", 0x01, 0, 0x300000, 0, 0, MEM_BAD_STATE},
            {"permission: misaligned", 0x02, d + 1, 4096, 1, 0, MEM_BAD_ADDR},
            {"permission: empty", 0x02, d, 0, 1, 0, MEM_BAD_SIZE},
            {"permission: write-only", 0x02, d, 4096, 2, 0, MEM_BAD_PERM},
            {"permission: module code", 0x02, kMod + 0x1000, 4096, 1, 0, MEM_BAD_STATE},
            {"permission: read-only data", 0x02, d, 0x2000, 1, 0, 0},
            {"attribute: other value", 0x03, d, 0x1000, 0x10, 0x8, MEM_BAD_PERM},
            {"attribute: lock", 0x03, d, 0x1000, 0x10, 0x10, 0},
            {"permission: locked page", 0x02, d, 0x1000, 3, 0, MEM_BAD_STATE},
            {"map: onto the main stack", 0x04, sb, H, 0x10000, 0, MEM_BAD_STATE},
            {"map: reaching into the main stack", 0x04, sb - 0x10000, H, 0x20000, 0, MEM_BAD_STATE},
            {"map: the main stack's last page", 0x04, sb + kMainStack - 0x1000, H, 0x1000, 0, MEM_BAD_STATE},
            {"map: misaligned", 0x04, S + 1, H, 0x10000, 0, MEM_BAD_ADDR},
            {"map: destination outside the stack region", 0x04, H, H + 0x40000, 0x10000, 0, MEM_OUT_OF_REGION},
            {"map: below the main stack", 0x04, sb - 0x10000, H + 0x40000, 0x10000, 0, 0},
            {"map", 0x04, S, H, 0x10000, 0, 0},
            {"unmap: half of it", 0x05, S, H, 0x8000, 0, MEM_BAD_STATE},
            {"unmap", 0x05, S, H, 0x10000, 0, 0},
            {"unmap below the main stack", 0x05, sb - 0x10000, H + 0x40000, 0x10000, 0, 0},
            {"physical map", 0x2C, A + 0x100000, 0x10000, 0, 0, 0},
            {"physical map: misaligned", 0x2C, A + 0x100001, 0x10000, 0, 0, MEM_BAD_ADDR},
            {"physical map: outside the alias region", 0x2C, A + L.alias.size, 4096, 0, 0, MEM_OUT_OF_REGION},
            {"physical unmap", 0x2D, A + 0x100000, 0x10000, 0, 0, 0},
        };
        ((u64*)H)[3] = 0x5eed;
        // The rows build on each other and must run in this order. The lock row makes the next
        // permission change fail, and each unmap needs its earlier map. Unmapping 0x8000 of the
        // 0x10000 mapped at S is refused and must leave the mapping whole, since the next row
        // unmaps all of it with result 0.
        for (const Row& r : rows) {
            u32 got = svc(c, r.n, r.a0, r.a1, r.a2, r.a3);
            if (got != r.want) {
                fprintf(stderr, "%s: svc %#x gave %#x, want %#x\n", r.what, r.n, got, r.want);
                _exit(1);
            }
        }
        // The refused maps onto the main stack changed nothing.
        CHECK(((u64*)H)[3] == 0x5eed && mem_guest_readable(H, 0x10000));
        expect_block(c, sb, sb, kMainStack, 11, 3);
        // One 2 MiB block with permission 3 also shows that the unmaps gave both source ranges, at
        // H and H + 0x40000, their access back and left no split behind.
        expect_block(c, H, H, 2ull << 20, 5, 3);
    });
}

TEST(KernelMemory, GetInfoAsksGuestMemoryFirst)
{
    in_guest_mem([](Cpu* c) {
        const RtGuestLayout& L = *mem_layout();
        struct Row {
            u32 id;
            u64 want;
        } rows[] = {{2, L.alias.base}, {3, L.alias.size}, {4, L.heap.base}, {12, L.aslr.base},
                    {14, L.stack.base}, {15, L.stack.size}, {0, 0x3F}, {1, 0xFFFFFFFF0000000ull}, {23, 1}};
        // The region ids are compared with the layout in force at run time, so they hold wherever
        // the regions are placed; ids 0, 1 and 23 have fixed answers.
        for (const Row& r : rows) {
            CHECK(svc(c, 0x29, 0, r.id) == 0);
            if (c->x[1] != r.want) {
                fprintf(stderr, "GetInfo %u: %#llx, want %#llx\n", r.id, (unsigned long long)c->x[1],
                        (unsigned long long)r.want);
                _exit(1);
            }
        }
    });
}

}  // namespace

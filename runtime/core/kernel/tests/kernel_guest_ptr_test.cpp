// Guest pointers of the SVCs: a pointer the guest may not use (null, free or
// unmapped memory, a range running past a block's end or wrapping, read-only
// memory an SVC writes, the kernel region beyond what was handed out, a moved
// stack's source) is answered with 0xCC01 and never touched; the memory a
// game's pointers lie in (heap, module data, the main stack, kernel-region
// blocks, physical memory) is taken.
#include <string.h>

#include "kern_fixture.h"

namespace {

constexpr u64 kMod = 0x7000000000ull;  // kMemMods: data from +0x40000 to +0x100000
constexpr u32 kBadAddr = 0xCC01;

enum Kind { kNull, kFree, kGap, kPastEnd, kWraps, kReadOnly, kKernelTail, kStackSource, kHostFn, kAbove, kKinds };
const char* const kKindNames[kKinds] = {"null",           "free heap",      "gap between blocks",
                                        "past the heap's end", "wrapping",   "read-only module data",
                                        "kernel region not handed out", "moved stack's source",
                                        "host-function window", "above 2^39"};

// One SVC with one guest pointer argument, the others fixed.
struct Shape {
    const char* what;
    u32 n;
    int slot;   // the register that takes the pointer
    u64 len;    // the bytes it reads or writes there
    bool writes;
    u64 a[4];   // the other registers; kOther is replaced by a good word of its own
    u32 good;   // the result with a good pointer to zeros
    u32 on_null;
};
constexpr u64 kOther = 0x0BADull;  // marker, replaced at run time

const Shape kShapes[] = {
    {"QueryMemory's record", 0x06, 0, 40, true, {0, 0, 0, 0}, 0, 0},  // a null record is none
    {"WaitSynchronization's handles", 0x18, 1, 8, false, {0, 0, 2, 0}, KERN_BAD_HANDLE, KERN_BAD_STATE},
    {"lock wait's word", 0x1A, 1, 4, false, {0x1234, 0, 0x5678, 0}, 0, kBadAddr},
    {"unlock's word", 0x1B, 0, 4, true, {0, 0, 0, 0}, 0, kBadAddr},
    {"condition wait's lock", 0x1C, 0, 4, true, {0, kOther, 0x5678, 0}, KERN_TIMEOUT, kBadAddr},
    {"condition wait's key", 0x1C, 1, 4, true, {kOther, 0, 0x5678, 0}, KERN_TIMEOUT, kBadAddr},
    {"SignalProcessWideKey's key", 0x1D, 0, 4, true, {0, 1, 0, 0}, 0, kBadAddr},
    {"address wait, decrement", 0x34, 0, 4, true, {0, 1, 0, 0}, KERN_BAD_STATE, kBadAddr},
    {"address wait, equal", 0x34, 0, 4, false, {0, 2, 1, 0}, KERN_BAD_STATE, kBadAddr},
    {"address wait, equal 64-bit", 0x34, 0, 8, false, {0, 3, 1, 0}, KERN_BAD_STATE, kBadAddr},
    {"address signal, modify", 0x35, 0, 4, true, {0, 2, 1, 1}, KERN_BAD_STATE, kBadAddr},
    {"address signal, wake", 0x35, 0, 4, false, {0, 0, 0, 1}, 0, kBadAddr},
    {"debug output's text", 0x27, 0, 16, false, {0, 16, 0, 0}, 0, kBadAddr},
};

// Runs a shape with pointer p (other words zeroed first) and gives x0.
u32 run(Cpu* c, const Shape& s, u64 p, u8* other)
{
    memset(other, 0, 64);
    u64 a[4] = {s.a[0], s.a[1], s.a[2], s.a[3]};
    for (u64& v : a)
        if (v == kOther)
            v = (u64)other;
    a[s.slot] = p;
    return svc(c, s.n, a[0], a[1], a[2], a[3]);
}

TEST(KernelMemory, SvcGuestPointersOutsideGuestMemoryGiveInvalidAddress)
{
    in_guest_mem([](Cpu* c) {
        const RtGuestLayout& L = *mem_layout();
        CHECK(plat_mem_commit(kMod, 0x100000));
        CHECK(svc(c, 0x01, 0, 2ull << 20) == 0);
        u64 H = L.heap.base, he = H + (2ull << 20), A = L.alias.base;
        u64 ro = kMod + 0x40000, src = H + 0x40000;
        CHECK(svc(c, 0x02, ro, 0x1000, 1) == 0);                          // read-only, protected
        CHECK(svc(c, 0x04, L.stack.base + 0x10000, src, 0x10000) == 0);  // src becomes no-access
        CHECK(svc(c, 0x2C, A + 0x100000, 0x10000) == 0);
        u64 sb = 0, ss = 0;
        kern_main_stack(&sb, &ss);
        u8* other = (u8*)H + 0x1000;
        u8* kblock = (u8*)kern_region_alloc(64, 64);

        for (const Shape& s : kShapes) {
            u64 half = s.len / 2;
            u64 bad[kKinds] = {0,           he + 0x10000,     0x7008000000ull,    he - half,
                               0 - half,    ro + 0x100,       MEM_KERNEL_BASE + MEM_KERNEL_SIZE - 0x100,
                               src + 0x100, MEM_HOSTFN_BASE + 0x100, MEM_TOP + 0x100};
            for (int k = 0; k < kKinds; k++) {
                u32 want = k == kNull ? s.on_null : k == kReadOnly && !s.writes ? s.good : kBadAddr;
                u32 got = run(c, s, bad[k], other);
                if (got != want) {
                    fprintf(stderr, "%s, %s (%#llx): %#x, want %#x\n", s.what, kKindNames[k],
                            (unsigned long long)bad[k], got, want);
                    _exit(1);
                }
            }
            struct {
                const char* what;
                u64 p;
            } good[] = {{"heap", H + 0x2000},          {"module data", kMod + 0x48000}, {"main stack", sb + 0x100},
                        {"kernel region", (u64)kblock}, {"physical memory", A + 0x100000}};
            for (auto& g : good) {
                memset((void*)g.p, 0, 64);
                u32 got = run(c, s, g.p, other);
                if (got != s.good) {
                    fprintf(stderr, "%s in %s: %#x, want %#x\n", s.what, g.what, got, s.good);
                    _exit(1);
                }
            }
        }
    });
}

}  // namespace

// Asynchronous preemption: an owner spinning in translated code without a
// checkpoint gives its core up through the interrupt stub again and again,
// and comes back each time with every register, the flags, MXCSR and its red
// zone as they were.
#include <string.h>

#include "kern_fixture.h"

struct SpinOut {
    u64 gpr[15];
    u64 flags;
    u32 mxcsr, pad0;
    u64 red[16];
    u64 rsp_before, rsp_after;
    u64 pad1;
    u8 ymm[16][32];
};
static_assert(__builtin_offsetof(SpinOut, flags) == 120 && __builtin_offsetof(SpinOut, mxcsr) == 128 &&
              __builtin_offsetof(SpinOut, red) == 136 && __builtin_offsetof(SpinOut, rsp_before) == 264 &&
              __builtin_offsetof(SpinOut, ymm) == 288);

extern "C" {
void spin_regs(void);
extern const u8 spin_lo[], spin_hi[];
u64 spin_gpr_pat[15];
u64 spin_red_pat[16];
alignas(32) u8 spin_ymm_pat[16][32];
u32 spin_mxcsr_pat, spin_entry_mxcsr;
u64 spin_flags_pat;
volatile u64 spin_cont;
SpinOut spin_out;
}

namespace {

constexpr int kRounds = 100;
// CF PF AF SF DF OF set, ZF clear (bit 1 always reads 1); compared under this mask.
constexpr u64 kFlags = 0xC97, kFlagsMask = 0xCD5;
// Round up, flush to zero, denormals are zero, all masked, two sticky flags.
constexpr u32 kMxcsr = 0xDFE1;

void fill_patterns()
{
    u64 x = 0x9E3779B97F4A7C15ull;
    auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull; };
    for (u64& g : spin_gpr_pat)
        g = next() | 1;  // never 0: rcx's pattern is also the loop word
    for (u64& r : spin_red_pat)
        r = next();
    for (auto& y : spin_ymm_pat)
        for (int i = 0; i < 32; i += 8) {
            u64 v = next();
            memcpy(&y[i], &v, 8);
        }
    spin_mxcsr_pat = kMxcsr;
    spin_flags_pat = kFlags;
    spin_cont = spin_gpr_pat[2];
    memset(&spin_out, 0, sizeof spin_out);
}

void spinner(Cpu* c)
{
    spin_regs();
    svc(c, 0x0A);
}

u64 g_rounds;

// Wants the spinner's core back every millisecond until it was given up
// kRounds times in the stub (or a generous bound of attempts ran out).
void better(Cpu* c)
{
    u64 sent = 0, given = 0;
    for (g_rounds = 0; g_rounds < 4000; g_rounds++) {
        svc(c, 0x0B, 1000000);
        kern_ap_counts(&sent, &given);
        if (given >= kRounds)
            break;
    }
    spin_cont = 0;
}

TEST(KernelPreempt, SpinningOwnerSurvivesInterruptsWithEveryRegisterIntact)
{
    kern_test_lifted_range((u64)spin_lo, (u64)spin_hi);
    auto body = [](Cpu* c) {
        fill_patterns();
        g_lifted = spinner;
        u8* stack = (u8*)kern_region_alloc(0x10000, 16);
        CHECK(svc(c, 0x08, 0, kLiftedEntry, 0, (u64)(stack + 0x10000), 44, 0) == 0);
        u32 s = (u32)c->x[1];
        CHECK(svc(c, 0x09, s) == 0);
        svc(c, 0x0B, 20000000);  // the spinner owns core 0 now
        u32 b = spawn(c, better, 30, 0);
        join(c, b);
        join(c, s);
        u64 sent = 0, given = 0;
        kern_ap_counts(&sent, &given);
        if (given < kRounds) {
            fprintf(stderr, "cores given up in the stub: %llu of %d (interrupts %llu, rounds %llu)\n",
                    (unsigned long long)given, kRounds, (unsigned long long)sent, (unsigned long long)g_rounds);
            _exit(1);
        }
        const SpinOut& o = spin_out;
        static const char* const names[15] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",
                                               "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
        int bad = 0;
        for (int i = 0; i < 15; i++) {
            u64 want = i == 2 ? 0 : spin_gpr_pat[i];  // rcx ends holding the cleared loop word
            if (o.gpr[i] != want)
                fprintf(stderr, "%s %#llx, want %#llx\n", names[i], (unsigned long long)o.gpr[i],
                        (unsigned long long)want),
                    bad++;
        }
        for (int i = 0; i < 16; i++)
            if (memcmp(o.ymm[i], spin_ymm_pat[i], 32))
                fprintf(stderr, "ymm%d differs\n", i), bad++;
        for (int i = 0; i < 16; i++)
            if (o.red[i] != spin_red_pat[i])
                fprintf(stderr, "red zone word %d differs\n", i), bad++;
        if ((o.flags & kFlagsMask) != (kFlags & kFlagsMask))
            fprintf(stderr, "flags %#llx\n", (unsigned long long)o.flags), bad++;
        if (o.mxcsr != kMxcsr)
            fprintf(stderr, "mxcsr %#x\n", o.mxcsr), bad++;
        if (o.rsp_before != o.rsp_after)
            fprintf(stderr, "rsp moved\n"), bad++;
        CHECK(bad == 0);
        kern_core_diag_frame(599, 0);
        kern_core_diag_frame(600, 0);  // every 600th present: the counters' line
    };
    in_guest(body, 0,
             "kernel: frame 600: asynchronous preemption: [0-9]+ interrupted, [0-9]{3,} cores given up there; "
             "refused: [0-9]+ in a host call, [0-9]+ outside game code");
}

}  // namespace

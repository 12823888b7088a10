// Binding the game's system events to kernel events from many guest threads at
// once, against the stand-in game's own SDK functions. The stand-in's
// CreateSystemEvent and GetWritableHandleOfSystemEvent count their calls in
// the object (see tools/standin/guest/sdk.S for its layout), so a binding that
// creates an object twice shows. Each case runs in a forked child that loads
// the stand-in game (the loader and the kernel's state are process-wide).
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/host/gfx.h"
#include "platform/platform.h"
#include "qelt_test_paths.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define ON_VALGRIND RUNNING_ON_VALGRIND
#else
#define ON_VALGRIND 0
#endif

namespace {

[[noreturn]] void fail_now(const char* what, int round, int i, unsigned a, unsigned b)
{
    fprintf(stderr, "round %d, #%d: %s (%#x, want %#x)\n", round, i, what, a, b);
    fflush(stderr);
    _exit(1);
}

#define CHECK_EQ_AT(a, b, what, round, i)                                        \
    do {                                                                         \
        unsigned a_ = (unsigned)(a), b_ = (unsigned)(b);                         \
        if (a_ != b_)                                                            \
            fail_now(what, round, i, a_, b_);                                    \
    } while (0)

u32 svc(Cpu* c, u32 n, u64 a0 = 0, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0, u64 a5 = 0)
{
    c->x[0] = a0, c->x[1] = a1, c->x[2] = a2, c->x[3] = a3, c->x[4] = a4, c->x[5] = a5;
    rt_svc(c, n, 0);
    return (u32)c->x[0];
}

// WaitSynchronization on one handle, the array in guest memory as the kernel
// wants it.
u32 wait_one(Cpu* c, u32 h, s64 timeout)
{
    u32* g = (u32*)kern_region_alloc(sizeof(u32), 4);
    *g = h;
    u32 r = svc(c, 0x18, 0, (u64)g, 1, (u64)timeout);
    kern_region_free(g, sizeof(u32));
    return r;
}

// The stand-in SDK's SystemEventType.
struct SysEv {
    u8 state, interprocess, pad[2];
    u32 clear_mode;
    u32 readable, writable;
    u32 creates, writable_queries;
};
constexpr u64 kObjSize = 0x100;  // the size the runtime's own system events have

constexpr u32 kTimedOut = 0xEA01;
constexpr s64 kLong = 30000000000ll;  // a wait that only a fault lets expire

// One binder: waits for the gate, binds its object, then notes what the
// object holds at that moment.
struct Binder {
    u64 ev;
    int autoclear;
    u32 gate;      // readable end of the round's start event
    u32 seen_wh;   // the object's writable handle right after the bind
    u32 seen_creates;
};

u64 g_binder_entry;
int g_bound;    // binders that returned from the bind, over all rounds
int g_round;    // rounds completed

void binder(Cpu* c)
{
    Binder* b = (Binder*)c->x[0];
    u32 r = wait_one(c, b->gate, kLong);
    if (r)
        fail_now("binder's wait for the gate", __atomic_load_n(&g_round, __ATOMIC_RELAXED), -1, r, 0);
    kern_bind_system_event(c, b->ev, b->autoclear);
    SysEv* o = (SysEv*)b->ev;
    b->seen_wh = __atomic_load_n(&o->writable, __ATOMIC_ACQUIRE);
    b->seen_creates = __atomic_load_n(&o->creates, __ATOMIC_ACQUIRE);
    __atomic_add_fetch(&g_bound, 1, __ATOMIC_SEQ_CST);
    svc(c, 0x0A);
}

struct Case {
    const char* name;
    int objects;  // per round
    int binders;  // per round, spread over the objects in turn
    int rounds;   // objects * rounds stays below the 512 bindings a run may make
};

// More binders than the six virtual cores, half of them at a lower priority
// than the rest, so that a binder is preempted inside the game's code while
// others wait to bind.
const Case kCases[] = {
    {"one object, twelve binders", 1, 12, 400},
    {"four objects, three binders each", 4, 12, 110},
    {"twelve objects, one binder each", 12, 12, 38},
};
constexpr int kMaxBinders = 12;

// How the test list shows a case, and with it the names ctest gives the
// cases: by its name, never by the record's bytes (its name pointer changes
// from build to build).
void PrintTo(const Case& k, std::ostream* os) { *os << k.name; }

// Fails the child when no round completes for this long: a deadlock, which
// leaves no guest thread able to report it.
void watchdog(const Case* k)
{
    int last = -1;
    u64 since = plat_now_ns();
    for (;;) {
        usleep(100000);
        int r = __atomic_load_n(&g_round, __ATOMIC_SEQ_CST);
        if (r != last) {
            last = r;
            since = plat_now_ns();
        } else if (plat_now_ns() - since > 20000000000ull) {
            fprintf(stderr, "%s: no progress for 20 s in round %d: %d of %d binders of the round bound (deadlock)\n",
                    k->name, r, __atomic_load_n(&g_bound, __ATOMIC_SEQ_CST) - r * k->binders, k->binders);
            kern_dump_threads();
            fflush(stderr);
            _exit(3);
        }
    }
}

const Case* g_case;

void run_case(Cpu* c)
{
    const Case& k = *g_case;
    u8* stacks = (u8*)kern_region_alloc((u64)kMaxBinders * 0x10000, 16);
    u8* objs = (u8*)kern_region_alloc((u64)k.objects * k.rounds * kObjSize, 16);
    memset(objs, 0, (size_t)k.objects * k.rounds * kObjSize);
    for (int round = 0; round < k.rounds; round++) {
        SysEv* o[kMaxBinders];
        for (int j = 0; j < k.objects; j++)
            o[j] = (SysEv*)(objs + ((size_t)round * k.objects + j) * kObjSize);
        CHECK_EQ_AT(svc(c, 0x45), 0, "CreateEvent of the gate", round, -1);
        u32 gate_w = (u32)c->x[1], gate_r = (u32)c->x[2];

        Binder b[kMaxBinders];
        u32 th[kMaxBinders];
        for (int i = 0; i < k.binders; i++) {
            int j = i % k.objects;
            b[i] = Binder{(u64)o[j], j & 1, gate_r, 0, 0};
            int prio = i % 2 ? 59 : 45;
            u8* top = stacks + (size_t)(i + 1) * 0x10000;
            CHECK_EQ_AT(svc(c, 0x08, 0, g_binder_entry, (u64)&b[i], (u64)top, (u64)prio, (u64)(u32)-2), 0,
                        "CreateThread", round, i);
            th[i] = (u32)c->x[1];
            CHECK_EQ_AT(svc(c, 0x09, th[i]), 0, "StartThread", round, i);
        }
        // All binders in their wait for the gate: then they bind at once.
        for (int i = 0; i < k.binders; i++)
            for (int spin = 0; kern_thread_state(th[i]) != 4; spin++) {
                if (spin > 200000)
                    fail_now("binder never waited for the gate", round, i, (unsigned)kern_thread_state(th[i]), 4);
                svc(c, 0x0B, spin < 1000 ? 0 : 100000);
            }
        CHECK_EQ_AT(svc(c, 0x11, gate_w), 0, "SignalEvent of the gate", round, -1);
        for (int i = 0; i < k.binders; i++) {
            CHECK_EQ_AT(wait_one(c, th[i], kLong), 0, "join of a binder", round, i);
            CHECK_EQ_AT(svc(c, 0x16, th[i]), 0, "CloseHandle of a binder", round, i);
        }
        svc(c, 0x16, gate_w);
        svc(c, 0x16, gate_r);

        for (int j = 0; j < k.objects; j++) {
            CHECK_EQ_AT(o[j]->creates, 1, "CreateSystemEvent calls on the object", round, j);
            CHECK_EQ_AT(o[j]->writable_queries, 1, "GetWritableHandleOfSystemEvent calls on the object", round, j);
            CHECK_EQ_AT(o[j]->state, 1, "object state", round, j);
            CHECK_EQ_AT(o[j]->interprocess, 1, "inter-process flag", round, j);
            CHECK_EQ_AT(o[j]->clear_mode, j & 1, "clear mode", round, j);
        }
        for (int i = 0; i < k.binders; i++) {
            SysEv* ob = (SysEv*)b[i].ev;
            // Bound means created: no binder returns before the object exists.
            CHECK_EQ_AT(b[i].seen_creates, 1, "creations the binder saw on return", round, i);
            CHECK_EQ_AT(b[i].seen_wh, ob->writable, "writable handle the binder saw", round, i);
        }
        // The kernel bound the object's own event: signalling through the
        // kernel sets the readable end the object holds, and binding again
        // calls the game no more.
        for (int j = 0; j < k.objects; j++) {
            kern_bind_system_event(c, (u64)o[j], 0);
            kern_signal_system_event((u64)o[j]);
            CHECK_EQ_AT(wait_one(c, o[j]->readable, 0), 0, "wait on the object's readable end after the signal",
                        round, j);
            CHECK_EQ_AT(o[j]->creates, 1, "CreateSystemEvent calls after binding again", round, j);
            CHECK_EQ_AT(o[j]->writable_queries, 1, "GetWritableHandleOfSystemEvent calls after binding again",
                        round, j);
        }
        __atomic_add_fetch(&g_round, 1, __ATOMIC_SEQ_CST);
    }
    // An object nobody bound: a signal through the kernel binds it first on
    // the calling thread, with manual clearing.
    SysEv* fresh = (SysEv*)kern_region_alloc(kObjSize, 16);
    memset(fresh, 0, kObjSize);
    kern_signal_system_event((u64)fresh);
    CHECK_EQ_AT(fresh->creates, 1, "CreateSystemEvent calls of a signal's binding", 0, 0);
    CHECK_EQ_AT(fresh->clear_mode, 0, "clear mode of a signal's binding", 0, 0);
    CHECK_EQ_AT(wait_one(c, fresh->readable, 0), 0, "wait on an object a signal bound", 0, 0);
    CHECK_EQ_AT(svc(c, 0x17, fresh->readable), 0, "ResetSignal", 0, 0);
    CHECK_EQ_AT(wait_one(c, fresh->readable, 0), kTimedOut, "wait after ResetSignal", 0, 0);
    printf("%s: %d rounds, %d bindings\n", k.name, k.rounds, __atomic_load_n(&g_bound, __ATOMIC_SEQ_CST));
}

// The game destroys bound system events (its DestroySystemEvent closes both
// handles of the object) and makes new ones, in other memory and in the same.
// A destroyed object's binding goes with its handle: more objects than the
// table holds come and go, a new object in old memory is created and bound
// afresh, and a signal reaches it rather than the event that took over the
// old writable handle's slot.
void destroy_game_event(Cpu* c, SysEv* o, int i)
{
    CHECK_EQ_AT(svc(c, 0x16, o->writable), 0, "CloseHandle of the writable end", 0, i);
    CHECK_EQ_AT(svc(c, 0x16, o->readable), 0, "CloseHandle of the readable end", 0, i);
    memset(o, 0, sizeof *o);
}

void remade_case(Cpu* c)
{
    constexpr int kObjects = 600;  // beyond the 512 bindings the table holds at once
    u8* objs = (u8*)kern_region_alloc((u64)kObjects * kObjSize, 16);
    memset(objs, 0, (size_t)kObjects * kObjSize);
    SysEv* o = (SysEv*)objs;
    kern_bind_system_event(c, (u64)o, 1);
    destroy_game_event(c, o, 0);
    // Another event takes the slots the old handles had.
    CHECK_EQ_AT(svc(c, 0x45), 0, "CreateEvent of another event", 0, -1);
    u32 other_r = (u32)c->x[2];
    kern_bind_system_event(c, (u64)o, 0);
    CHECK_EQ_AT(o->creates, 1, "CreateSystemEvent calls on the object made anew in old memory", 0, 0);
    CHECK_EQ_AT(o->clear_mode, 0, "clear mode of the new object", 0, 0);
    kern_signal_system_event((u64)o);
    CHECK_EQ_AT(wait_one(c, o->readable, 0), 0, "wait on the new object after the signal", 0, 0);
    CHECK_EQ_AT(wait_one(c, other_r, 0), kTimedOut, "wait on the other event after the new object's signal", 0, 0);
    for (int i = 0; i < kObjects; i++) {
        SysEv* ob = (SysEv*)(objs + (size_t)i * kObjSize);
        kern_signal_system_event((u64)ob);
        CHECK_EQ_AT(ob->creates, 1, "CreateSystemEvent calls of a signal's binding", 0, i);
        CHECK_EQ_AT(wait_one(c, ob->readable, 0), 0, "wait on the object after the signal", 0, i);
        destroy_game_event(c, ob, i);
    }
    printf("%d objects bound and destroyed, one remade in old memory\n", kObjects);
}

// The display's vsync event destroyed while the vsync thread ticks it (a host
// thread, which may not bind): the ticks skip it from then on instead of
// ending the run, and an object made anew in its memory gets the ticks again.
volatile int32_t g_ticks;

void ticks_pass(int n)
{
    int32_t from = __atomic_load_n(&g_ticks, __ATOMIC_SEQ_CST);
    for (int i = 0; __atomic_load_n(&g_ticks, __ATOMIC_SEQ_CST) - from < n; i++) {
        if (i == 10000)
            fail_now("vsync ticks in 10 s", 0, 0, (unsigned)(__atomic_load_n(&g_ticks, __ATOMIC_SEQ_CST) - from), n);
        plat_sleep_ns(1000000);
    }
}

void vsync_case(Cpu* c)
{
    SysEv* o = (SysEv*)kern_region_alloc(kObjSize, 16);
    memset(o, 0, kObjSize);
    gfx_vsync_bind_counter(&g_ticks);
    kern_bind_system_event(c, (u64)o, 1);
    gfx_vsync_bind((u64)o);
    CHECK_EQ_AT(wait_one(c, o->readable, 10000000000ll), 0, "a tick of the bound vsync event", 0, 0);
    destroy_game_event(c, o, 0);
    // A counter is ticked before the events: two ticks on, one whole tick
    // has met the destroyed event.
    ticks_pass(3);
    kern_bind_system_event(c, (u64)o, 1);
    gfx_vsync_bind((u64)o);
    CHECK_EQ_AT(o->creates, 1, "CreateSystemEvent calls on the object made anew", 0, 0);
    CHECK_EQ_AT(wait_one(c, o->readable, 10000000000ll), 0, "a tick of the object made anew", 0, 0);
    printf("vsync ticks skipped the destroyed event and reach the new one\n");
}

// The stand-in game loaded as the runtime loads it: guest memory first, then
// the modules, then the body on the guest main thread.
void in_game(void (*body)(Cpu*))
{
    if (ON_VALGRIND)
        GTEST_SKIP() << "guest memory's fixed reservations do not run under valgrind";
    if (access(QELT_BINARY_DIR "/game/qeltgame.so", R_OK) != 0)
        GTEST_SKIP() << "the stand-in game is not built";
    EXPECT_EXIT(
        {
            setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
            mem_test_spill_dir("/tmp");
            mem_init();
            g_binder_entry = hostfn_register("sysevent test binder", binder);
            ldr_load(QELT_BINARY_DIR "/game/exefs");
            hostfn_seal();
            if (g_case)
                std::thread(watchdog, g_case).detach();
            kern_run_on_guest_main(body);
            fflush(stdout);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

class KernelSysEvent : public ::testing::TestWithParam<Case> {};

TEST_P(KernelSysEvent, ConcurrentBindersCreateEachObjectOnceAndShareItsHandle)
{
    g_case = &GetParam();
    in_game(run_case);
    g_case = nullptr;
}

TEST(KernelSysEventLife, DestroyedObjectsBindingGoesWithItsHandles)
{
    in_game(remade_case);
}

TEST(KernelSysEventLife, VsyncTicksSkipADestroyedEvent)
{
    in_game(vsync_case);
}

TEST(KernelSysEventCases, ShowAsTheirNames)
{
    for (const Case& k : kCases)
        EXPECT_EQ(::testing::PrintToString(k), k.name);
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelSysEvent, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; p++)
                                 if (isalnum((unsigned char)*p))
                                     n += *p;
                                 else if (!n.empty() && n.back() != '_')
                                     n += '_';
                             return n;
                         });

}  // namespace

// The fault handler: the order of the write watch, the fault hook, guards and the
// crash hook; the crash record; faults inside hooks; faults in other libraries;
// re-execution. Faults that end a process run in a child of this binary.
#include "platform/platform.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <string>
#include <vector>

#include "mem_child.h"

namespace {

constexpr uint64_t kPg = 4096;

// Deliberate faults: the sanitizer would stop a null access before the hardware does.
#define FAULTS __attribute__((no_sanitize("undefined")))

// Through a volatile pointer, so the compiler cannot see that it points nowhere.
volatile int* bad_ptr(uintptr_t a) {
    volatile int* volatile p = (volatile int*)a;
    return p;
}

// What the hooks saw, in order, printed by the crash hook (write(2): we are in a
// signal handler).
char seq[64];
int nseq = 0;
void note(char c) {
    if (nseq < 63) seq[nseq++] = c;
}

void say(const char* s) {
    ssize_t w = write(2, s, strlen(s));
    (void)w;
}

void print_record(const PlatCrash* c) {
    char b[512];
    Dl_info self, at;
    int in_exe = c->ret && dladdr((void*)&print_record, &self) && dladdr((void*)c->ret, &at) &&
                 self.dli_fbase == at.dli_fbase;
    snprintf(b, sizeof b,
             "seq=%s what=%s code=%u access=%d addr=%#llx module=%s offset_zero=%d ret_in_exe=%d thread=%d\n", seq,
             c->what, c->code, c->access, (unsigned long long)c->addr, c->module, c->offset == 0, in_exe,
             c->thread[0] != 0);
    say(b);
}

void crash_report(const PlatCrash* c) {
    note('C');
    print_record(c);
    _exit(71);
}

int nested_mode = 0;  // 1: the crash hook faults once, 2: every time
FAULTS void crash_faulting(const PlatCrash* c) {
    static int calls = 0;
    if (++calls == 1 || nested_mode == 2) *bad_ptr(0x18) = 1;
    say("nested ");
    print_record(c);
    _exit(71);
}

uint64_t page = 0;
int watch_fixes = 0;
int on_watch(uint64_t addr, uint64_t) {
    note('W');
    if (watch_fixes && addr >= page && addr < page + kPg) return plat_mem_protect(page, kPg, 2);
    return 0;
}
int on_fault(uint64_t) {
    note(plat_fault_write ? 'H' : 'h');
    return 0;
}
FAULTS int on_fault_crashing(uint64_t) { return *bad_ptr(0x10); }

FAULTS __attribute__((noinline)) int read_null(void) { return *bad_ptr(0); }

}  // namespace

TEST(FaultChild, DISABLED_NullRead) {
    plat_crash_hook(crash_report);
    read_null();
}

TEST(FaultChild, DISABLED_HookOrder) {
    page = test_slot(20);
    ASSERT_EQ(plat_mem_reserve(page, kPg, 0), 1);
    ASSERT_EQ(plat_mem_commit(page, kPg), 1);
    ASSERT_EQ(plat_mem_protect(page, kPg, 1), 1);
    plat_mem_watch_hook(on_watch);
    plat_mem_fault_hook(on_fault);
    plat_crash_hook(crash_report);
    // A watch that resolves the fault: the write is retried and lands.
    watch_fixes = 1;
    *(volatile uint8_t*)(uintptr_t)page = 9;
    ASSERT_EQ(*(volatile uint8_t*)(uintptr_t)page, 9);
    // A read never asks the watch; a watch that declines passes the write on.
    watch_fixes = 0;
    ASSERT_EQ(plat_mem_protect(page, kPg, 0), 1);
    plat_mem_fault_hook(nullptr);
    PlatCrash why;
    ASSERT_EQ(plat_guard_run([](void*) { (void)*(volatile uint8_t*)(uintptr_t)page; }, nullptr, &why), 0);
    plat_mem_fault_hook(on_fault);
    *(volatile uint8_t*)(uintptr_t)(page + 8) = 1;
}

TEST(FaultHandler, NullReadReachesTheCrashHook) {
    ChildRun c = run_child("FaultChild.DISABLED_NullRead");
    EXPECT_TRUE(c.exited && c.code == 71) << c.text;
    EXPECT_TRUE(has(c, "seq=C what=access violation code=11 access=0 addr=0 module=Qelt offset_zero=0 "
                       "ret_in_exe=0 thread=0"))
        << c.text;
}

TEST(FaultHandler, HooksAreAskedInOrder) {
    ChildRun c = run_child("FaultChild.DISABLED_HookOrder");
    EXPECT_TRUE(c.exited && c.code == 71) << c.text;
    // W: the resolved write; then the declined write: W, H (a write fault), C.
    EXPECT_TRUE(has(c, "seq=WWHC what=access violation code=11 access=1 ")) << c.text;
    char addr[64];
    snprintf(addr, sizeof addr, "access=1 addr=%#llx module=Qelt", (unsigned long long)test_slot(20) + 8);
    EXPECT_TRUE(has(c, addr)) << c.text;
}

// ---- Faults inside hooks ---------------------------------------------------------

TEST(FaultChild, DISABLED_FaultInFaultHook) {
    plat_mem_fault_hook(on_fault_crashing);
    plat_crash_hook(crash_report);
    read_null();
}

TEST(FaultChild, DISABLED_FaultInCrashHook) {
    nested_mode = atoi(getenv("NESTED_MODE"));
    plat_crash_hook(crash_faulting);
    read_null();
}

TEST(FaultHandler, FaultInsideAHookEndsTheProcess) {
    ChildRun c = run_child("FaultChild.DISABLED_FaultInFaultHook");
    EXPECT_FALSE(c.exited) << c.text;
    EXPECT_EQ(c.sig, SIGSEGV) << c.text;
    EXPECT_TRUE(has(c, "[host] fatal signal 11 inside the fault handler at 0x")) << c.text;
    EXPECT_TRUE(has(c, "addr 0x10\n")) << c.text;
    EXPECT_FALSE(has(c, "seq=")) << c.text;  // the crash hook never ran
}

TEST(FaultHandler, TheCrashHookSeesItsOwnFaultOnce) {
    // Once: the report's own nested path runs and ends the process.
    ChildRun once = run_child("FaultChild.DISABLED_FaultInCrashHook", {"NESTED_MODE=1"});
    EXPECT_TRUE(once.exited && once.code == 71) << once.text;
    EXPECT_TRUE(has(once, "nested seq= what=access violation code=11 access=1 addr=0x18")) << once.text;
    // Always: no recursion on the alternate stack, the default action ends it.
    ChildRun always = run_child("FaultChild.DISABLED_FaultInCrashHook", {"NESTED_MODE=2"});
    EXPECT_FALSE(always.exited) << always.text;
    EXPECT_EQ(always.sig, SIGSEGV) << always.text;
    EXPECT_TRUE(has(always, "[host] fatal signal 11 inside the fault handler")) << always.text;
    EXPECT_FALSE(has(always, "nested seq")) << always.text;
}

// ---- No crash hook, other libraries, jumps to nowhere, other signals ----------------

TEST(FaultChild, DISABLED_NoCrashHook) {
    plat_mem_fault_hook(on_fault);
    read_null();
}

TEST(FaultChild, DISABLED_InAnotherLibrary) {
    plat_crash_hook(crash_report);
    size_t (*volatile len)(const char*) = strlen;
    len((const char*)(uintptr_t)0x20);
}

TEST(FaultChild, DISABLED_JumpToZero) {
    plat_crash_hook(crash_report);
    void (*volatile fn)(void) = nullptr;
    fn();
}

TEST(FaultChild, DISABLED_Arithmetic) {
    plat_crash_hook(crash_report);
    // In assembly: the compiler's own checks would stop a C division by zero first.
    asm volatile("xor %%ecx, %%ecx\n\tmov $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}

TEST(FaultChild, DISABLED_Illegal) {
    plat_crash_hook(crash_report);
    asm volatile("ud2");
}

TEST(FaultHandler, WithoutACrashHookALineAndTheDefaultAction) {
    ChildRun c = run_child("FaultChild.DISABLED_NoCrashHook");
    EXPECT_EQ(c.sig, SIGSEGV) << c.text;
    // A user-mode read of address 0: error code 4.
    std::regex line(R"(\[host\] fatal signal 11 at 0x[0-9a-f]+ \(.+\+0x[0-9a-f]+, .+\) addr \(nil\) err 0x4\n)");
    EXPECT_TRUE(std::regex_search(c.text, line)) << c.text;
    EXPECT_TRUE(has(c, "[0x")) << c.text;  // backtrace frames
}

TEST(FaultHandler, FaultsInOtherLibrariesBypassTheCrashHook) {
    ChildRun c = run_child("FaultChild.DISABLED_InAnotherLibrary");
    EXPECT_EQ(c.sig, SIGSEGV) << c.text;
    EXPECT_TRUE(has(c, "[host] fatal signal 11 at 0x")) << c.text;
    EXPECT_TRUE(has(c, "libc.so")) << c.text;
    EXPECT_TRUE(has(c, "addr 0x20 err")) << c.text;
    EXPECT_FALSE(has(c, "seq=")) << c.text;
}

TEST(FaultHandler, RecordsOfOtherFaults) {
    struct Case {
        const char* test;
        const char* want;
    } cases[] = {
        {"FaultChild.DISABLED_JumpToZero",
         "what=access violation code=11 access=8 addr=0 module=no module offset_zero=1 ret_in_exe=1"},
        {"FaultChild.DISABLED_Arithmetic", "what=arithmetic exception code=8 access=-1 addr=0 module=Qelt"},
        {"FaultChild.DISABLED_Illegal", "what=illegal instruction code=4 access=-1 addr=0 module=Qelt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.test);
        ChildRun c = run_child(k.test);
        EXPECT_TRUE(c.exited && c.code == 71) << c.text;
        EXPECT_TRUE(has(c, k.want)) << c.text;
    }
}

// ---- Guards (in this process: a guarded fault ends nothing) ------------------------

namespace {
FAULTS void fault_at(void* p) { (void)*bad_ptr((uintptr_t)p); }
struct Outer {
    int inner_result;
    PlatCrash inner;
};
void outer_fn(void* arg) {
    Outer* o = (Outer*)arg;
    o->inner_result = plat_guard_run(fault_at, (void*)(uintptr_t)0x40, &o->inner);
    fault_at((void*)(uintptr_t)0x80);  // caught by the outer guard again
}
}  // namespace

TEST(FaultGuard, CatchesNestsAndRestores) {
    PlatCrash why;
    for (int i = 0; i < 3; i++) {  // repeated faults: the handler's depth is restored
        ASSERT_EQ(plat_guard_run(fault_at, (void*)(uintptr_t)0x8, &why), 0);
        EXPECT_STREQ(why.what, "access violation");
        EXPECT_EQ(why.access, 0);
        EXPECT_EQ(why.addr, 0x8u);
        EXPECT_STREQ(why.module, "Qelt");
        EXPECT_NE(why.offset, 0u);
    }
    Outer o{};
    ASSERT_EQ(plat_guard_run(outer_fn, &o, &why), 0);
    EXPECT_EQ(o.inner_result, 0);
    EXPECT_EQ(o.inner.addr, 0x40u);
    EXPECT_EQ(why.addr, 0x80u);
    int x = 5;
    EXPECT_EQ(plat_guard_run(fault_at, &x, nullptr), 1);
    EXPECT_EQ(plat_guard_run(fault_at, nullptr, nullptr), 0);  // no record asked for
    EXPECT_EQ(plat_shadow_stack(nullptr), -1);
}

// ---- Re-execution ----------------------------------------------------------------------

TEST(FaultChild, DISABLED_StartAgain) {
    if (!getenv("QELT_TEST_AGAIN")) {
        setenv("QELT_TEST_AGAIN", "second", 1);
        plat_start_again();
        FAIL() << "still here";
    }
    FILE* f = fopen("/proc/self/cmdline", "rb");
    ASSERT_NE(f, nullptr);
    int args = 0, ch;
    while ((ch = fgetc(f)) != EOF) args += ch == 0;
    fclose(f);
    printf("again %s with %d arguments\n", getenv("QELT_TEST_AGAIN"), args);
}

TEST(FaultHandler, StartAgainKeepsTheFirst255Arguments) {
    std::vector<std::string> extra(300, "extra");
    ChildRun c = run_child("FaultChild.DISABLED_StartAgain", {}, extra);
    EXPECT_TRUE(c.exited && c.code == 0) << c.text.substr(0, 2000);
    EXPECT_TRUE(has(c, "again second with 255 arguments")) << c.text.substr(0, 2000);
}

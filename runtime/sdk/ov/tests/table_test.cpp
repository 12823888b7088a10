// The link-time override and observer tables: every row names a function of
// its family's namespace, the only repeated name is the known duplicate (both
// rows answer 0), the six observers are there and run the game's own
// definition between their log lines.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/host.h"
#include "cpu/cpu.h"
#include "guest_call.h"
#include "qelt_test_paths.h"

// The linker defines these bounds for a section whose name is a valid C identifier. Being weak,
// they are null when no row was linked in, instead of failing the link.
extern const RtHostEntry __start_qelt_ovr[] __attribute__((weak));
extern const RtHostEntry __stop_qelt_ovr[] __attribute__((weak));

namespace {

// Copies the rows in section order, which the duplicate test relies on, and skips entries without
// a name. A null start ends the loop at once, giving an empty list.
std::vector<RtHostEntry> override_rows()
{
    std::vector<RtHostEntry> rows;
    for (const RtHostEntry* e = __start_qelt_ovr; e && e < __stop_qelt_ovr; e++)
        if (e->name)
            rows.push_back(*e);
    return rows;
}

// Returns an empty string for a name that is not a valid mangled one. The demangler allocates its
// result with malloc, so it is freed here after the copy; free accepts null.
std::string demangle(const char* name)
{
    int st = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &st);
    std::string r = st == 0 && d ? d : "";
    free(d);
    return r;
}

// The SDK namespaces the services answer, and the C names of the table.
const char* const kFamilies[] = {
    "nn::hid::", "nn::codec::", "nn::syncpt::", "nn::gs::", "nn::chat::", "nn::socket::", "nn::ldn::",
    "nn::oe::", "nn::streamplay::", "nn::vi::", "nn::time::", "nn::account::", "nn::friends::", "nn::nifm::",
    "nn::prepo::", "nn::err::", "nn::ssl::", "nv::", "nn::pl::", "nn::nsd::", "nn::applet::", "nn::am::",
    "nn::nfp::", "nn::crypto::", "nn::aoc::", "nn::pctl::", "nn::diag::", "nn::album::", "nn::audio::",
    "nn::swkbd::", "nn::fs::", "nn::os::",
};
const char* const kCNames[] = {"nvnBootstrapLoader", "nndiagStartup", "memcpy"};

TEST(OverrideTable, EveryRowNamesAFunctionOfItsFamily)
{
    std::vector<RtHostEntry> rows = override_rows();
    ASSERT_FALSE(rows.empty());
    for (const RtHostEntry& r : rows) {
        ASSERT_NE(r.fn, nullptr) << r.name;
        // Plain C names have no namespace to check, so they leave the loop before demangling.
        bool c_name = strncmp(r.name, "nvn", 3) == 0;
        for (const char* n : kCNames)
            c_name = c_name || strcmp(r.name, n) == 0;
        if (c_name)
            continue;
        std::string d = demangle(r.name);
        ASSERT_FALSE(d.empty()) << r.name << " does not demangle";
        // A function: its parameter list closes the name (a template's return
        // type stands before it).
        EXPECT_EQ(d.back(), ')') << r.name << " -> " << d;
        // Cuts off a return type by starting after the last space before the first parenthesis:
        // "void nn::os::F<int>(int)" becomes "nn::os::F<int>(int)". Without such a space rfind
        // gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        std::string qualified = d.substr(d.rfind(' ', d.find('(')) + 1);
        // The NVN native-image rows are free functions of the NVN interface.
        bool family = qualified.rfind("nvn", 0) == 0;
        for (const char* f : kFamilies)
            family = family || qualified.rfind(f, 0) == 0;
        EXPECT_TRUE(family) << r.name << " -> " << d << " is in no SDK family the services answer";
    }
}

TEST(OverrideTable, TheOnlyDuplicateIsRequestImmediateTransmissionAnsweringZeroInBothRows)
{
    const char* kDup = "_ZN2nn5prepo28RequestImmediateTransmissionEv";
    // Keyed by std::string, so equal names in different rows meet even if their pointers differ.
    // Each vector keeps section order.
    std::map<std::string, std::vector<GuestFn>> by_name;
    for (const RtHostEntry& r : override_rows())
        by_name[r.name].push_back(r.fn);
    for (auto& [name, fns] : by_name)
        if (name != kDup)
            EXPECT_EQ(fns.size(), 1u) << name << " has " << fns.size() << " rows";
    ASSERT_EQ(by_name[kDup].size(), 2u) << "the play-report and network services each answer " << kDup;
    for (GuestFn fn : by_name[kDup]) {
        GuestCall call;
        // Calls the row's function directly, because a lookup by name would reach only one of the
        // two. The non-zero argument means a 0 answer has to come from the row itself.
        EXPECT_EQ(call(fn, {0x5A5A}), 0u);
        EXPECT_EQ(call.faults, "");
    }
    // The first row in section order is the one bound.
    EXPECT_EQ(hostfn_override(kDup), by_name[kDup][0]);
}

const char* const kObservers[6] = {
    "_ZN2nn2os21AllocateAddressRegionEPmm", "_ZN2nn2os19AllocateMemoryPagesEmm", "nnosInitialize",
    "nninitInitializeSdkModule", "nninitStartup", "nnMain",
};

TEST(ObserverTable, HoldsTheSixObserversAndNoOverrideByTheirNames)
{
    // Table 1 is the observer table. Its size of six, together with each of six distinct names
    // being seen once, rules out extra or repeated entries.
    ASSERT_EQ(hostfn_table_size(1), 6);
    std::map<std::string, int> seen;
    for (int i = 0; i < 6; i++)
        seen[hostfn_table_name(1, i)]++;
    for (const char* o : kObservers) {
        EXPECT_EQ(seen[o], 1) << o;
        EXPECT_NE(hostfn_observer(o), nullptr) << o;
        EXPECT_EQ(hostfn_override(o), nullptr) << o;
    }
}

// The game's own definitions the observers run, as host functions in the window.
u64 g_region_addr = 0x7012340000;
// x0 is the output pointer on entry and the result on return, so the address is stored before x0
// is overwritten. It is stored even when the size is not 0x1000 and the call fails with 0xCA01.
void fake_region(Cpu* c)
{
    if (c->x[0])
        memcpy((void*)(uintptr_t)c->x[0], &g_region_addr, 8);
    c->x[0] = c->x[1] == 0x1000 ? 0 : 0xCA01;
}
void fake_pages(Cpu* c) { c->x[0] = 0xD401; }
void fake_main(Cpu* c)
{
    // This line lets the test see that the game's function ran between the observer's two log
    // lines.
    fprintf(stderr, "inside the game's nnMain\n");
    c->x[0] = 0x77;
}

// Calls observer name through its window slot with the game's definition orig
// (sealing the host functions reads the game-code library's module list).
u64 observe(const char* name, GuestFn orig, u64 x0, u64 x1)
{
    // Must be set before hostfn_seal, which reads the module list from this directory.
    setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
    static Cpu c;
    static uint64_t stack[512];
    // The game's definition is registered first because the observer's registration needs its
    // address. Both must be in place before the seal, and the call through the slot comes after
    // it. Callers run all this in a child process, so the registrations do not pile up in the
    // parent.
    u64 original = hostfn_register((std::string("game ") + name).c_str(), orig);
    u64 slot = hostfn_register_observer(name, hostfn_observer(name), original);
    hostfn_seal();
    // The stack grows downwards, so sp starts one past the end of the 4096-byte array.
    c.sp = (u64)(uintptr_t)(stack + 512);
    return rt_call(&c, slot, 2, x0, x1);
}

bool no_game() { return access(QELT_BINARY_DIR "/game/qeltgame.so", R_OK) != 0; }

TEST(ObserverTable, EntryObserverBracketsTheGamesFunctionAndKeepsItsResult)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    // The pattern fixes the order: enter, the game's own line, return, then the result. The exit
    // code separately checks that 0x77 came through unchanged.
    EXPECT_EXIT(
        {
            u64 r = observe("nnMain", fake_main, 0, 0);
            fprintf(stderr, "result %#llx\n", (unsigned long long)r);
            _exit(r == 0x77 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ENTER nnMain\n.*inside the game's nnMain\n.*RETURN nnMain\n.*result 0x77");
}

TEST(ObserverTable, AddressRegionIsLoggedWithItsResultWhileHostTracing)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    EXPECT_EXIT(
        {
            rt_trace |= RT_TRACE_HOST;
            static u64 out;
            u64 r = observe("_ZN2nn2os21AllocateAddressRegionEPmm", fake_region, (u64)(uintptr_t)&out, 0x1000);
            _exit(r == 0 && out == g_region_addr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "AllocateAddressRegion size 0x1000 result 0 address 0x7012340000");
    // The fake stores its address even on this failing call, yet the expected log shows address 0:
    // on failure the observer must not report what the output holds.
    EXPECT_EXIT(
        {
            rt_trace |= RT_TRACE_HOST;
            static u64 out = 0;
            u64 r = observe("_ZN2nn2os21AllocateAddressRegionEPmm", fake_region, (u64)(uintptr_t)&out, 0x2000);
            _exit(r == 0xCA01 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "AllocateAddressRegion size 0x2000 result 0xca01 address 0\n");
    EXPECT_EXIT(
        {
            rt_trace |= RT_TRACE_HOST;
            u64 r = observe("_ZN2nn2os19AllocateMemoryPagesEmm", fake_pages, 0x7000100000, 0x4000);
            _exit(r == 0xD401 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "AllocateMemoryPages address 0x7000100000 size 0x4000 result 0xd401");
}

// What one observer call logs (standard error of a child).
std::string logged(const char* name, GuestFn orig, u64 x0, u64 x1, u64 want)
{
    // Returns an empty string when the result was kept and nothing was logged, otherwise the
    // reason.
    return in_child([=] {
        // Descriptor 2 is pointed at a temporary file, so whatever the child writes to standard
        // error can be read back.
        FILE* log = tmpfile();
        if (!log || dup2(fileno(log), 2) < 0)
            return std::string("no log file");
        // Cleared explicitly, in case tracing was already on when the child started.
        rt_trace &= ~(uint32_t)RT_TRACE_HOST;
        u64 r = observe(name, orig, x0, x1);
        char text[8192] = "";
        fflush(stderr);
        // The duplicated descriptor shares its file position with log, so after writing it stands
        // at the end. Without the rewind the read would find nothing.
        rewind(log);
        // Reads at most 8191 bytes, and the count returned is the index of the terminating zero.
        text[fread(text, 1, sizeof text - 1, log)] = 0;
        if (r != want)
            return std::string("result not kept");
        if (strstr(text, "AllocateAddressRegion") || strstr(text, "AllocateMemoryPages"))
            return std::string("logged without host tracing: ") + text;
        return std::string();
    });
}

TEST(ObserverTable, MemoryObserversStayQuietWithoutHostTracing)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    static u64 out;
    EXPECT_EQ(logged("_ZN2nn2os21AllocateAddressRegionEPmm", fake_region, (u64)(uintptr_t)&out, 0x1000, 0), "");
    EXPECT_EQ(logged("_ZN2nn2os19AllocateMemoryPagesEmm", fake_pages, 0x7000100000, 0x4000, 0xD401), "");
}

}  // namespace

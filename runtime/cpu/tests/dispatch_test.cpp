// Dispatch of computed branches on synthetic module tables.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/tests/child.h"

namespace {

// Each function leaves its own value in x0, so a test can tell from the Cpu which one ran.
void fa(Cpu* c) { c->x[0] = 0xA; }
void fb(Cpu* c) { c->x[0] = 0xB; }
void fc(Cpu* c) { c->x[0] = 0xC; }
void fhost(Cpu* c) { c->x[0] = 0x40; }
void fhost2(Cpu* c) { c->x[0] = 0x41; }

const u64 kBase = 0x80000000ull;
// Starts are strictly ascending with gaps between them, which leaves aligned addresses such as
// kBase + 4 that are inside a function but not a start.
const u64 kAddrs[] = {kBase, kBase + 0x10, kBase + 0x40};
const GuestFn kFns[] = {fa, fb, fc};
const u64 kBase2 = 0x80100000ull;
const u64 kAddrs2[] = {kBase2 + 0x8};
const GuestFn kFns2[] = {fc};

RtModule mod(const char* name, u64 base, u64 size, const u64* a, const GuestFn* f, u64 n)
{
    return RtModule{name, base, size, a, f, n};
}

// Two valid modules, three functions in main and one in sdk. Call it once per process, after host
// functions and overrides are registered: a second rt_dispatch_init is fatal.
void build_two()
{
    RtModule m[2] = {mod("sdk", kBase2, 0x1000, kAddrs2, kFns2, 1), mod("main", kBase, 0x1000, kAddrs, kFns, 3)};
    rt_dispatch_init(m, 2);  // deliberately given out of base order
}

TEST(Dispatch, LookupTable)
{
    in_child([&] {
        // Two neighbouring window slots and one address far from them cover both kinds of host
        // registration. They must precede build_two.
        rt_register_host(RT_HOST_WINDOW, fhost);
        rt_register_host(RT_HOST_WINDOW + 16, fhost);
        rt_register_host(0x7000000000ull, fhost2);
        build_two();
        struct Row {
            u64 pc;
            GuestFn want;
        } rows[] = {
            {kBase, fa}, {kBase + 0x10, fb}, {kBase + 0x40, fc}, {kBase2 + 8, fc},
            {kBase + 4, nullptr},          // inside a function
            {kBase + 2, nullptr},          // misaligned
            {kBase + 0x12, nullptr},       // misaligned next to a start
            {0, nullptr},                  // null
            {kBase - 4, nullptr},          // below the table
            {kBase2 + 0xC, nullptr},       // past the last start
            {kBase + 0x40 + (1ull << 62), nullptr},  // rotation must not alias
            {RT_HOST_WINDOW, fhost}, {RT_HOST_WINDOW + 16, fhost},
            {RT_HOST_WINDOW + 32, nullptr},  // past the registered window run
            {RT_HOST_WINDOW + 8, nullptr},
            {0x7000000000ull, fhost2},
        };
        for (const Row& r : rows) {
            // Prints the pc before exiting, since CHECK would show only the expression and not
            // which row failed.
            if (rt_dispatch_lookup(r.pc) != r.want) {
                fprintf(stderr, "pc %#llx\n", (unsigned long long)r.pc);
                _exit(1);
            }
        }
        RtDispatchStats s = rt_dispatch_stats();
        // lo is the lowest start; hi is one 4-byte instruction past the highest, kBase2 + 8 + 4.
        // The functions are 3 + 1, and host_fns counts addresses, so fhost registered twice counts
        // as two.
        CHECK(s.lo == kBase && s.hi == kBase2 + 0xC && s.functions == 4 && s.host_fns == 3);
        // The table is sized in whole 64 KB units and must hold at least 4 bytes per slot.
        CHECK(s.table_bytes % 65536 == 0 && s.table_bytes >= s.slots * 4);
        // The real entry runs the function and returns to us.
        Cpu c{};
        c.pc = kBase + 0x10;
        rt_dispatch(&c);
        CHECK(c.x[0] == 0xB);
        c.pc = RT_HOST_WINDOW + 16;
        rt_dispatch(&c);
        CHECK(c.x[0] == 0x40);
        char buf[64];
        // The offset is counted from the module's base, not from the nearest function start at
        // +0x10. An address in no module prints as the bare number.
        CHECK(std::string(rt_guest_name(kBase + 0x14, buf, sizeof buf)) == "0x80000014 (main+0x14)");
        CHECK(std::string(rt_guest_name(0x1234, buf, sizeof buf)) == "0x1234");
    });
}

TEST(Dispatch, Overrides)
{
    in_child([&] {
        // Overrides are accepted only before the table is built, and 0 or a misaligned address is
        // refused with false rather than a fatal end. Whether a function starts there is checked
        // later, by rt_dispatch_init.
        CHECK(rt_dispatch_override(kBase + 0x10, fhost));
        CHECK(rt_dispatch_override(kBase + 0x10, fhost2));  // the second replaces
        CHECK(!rt_dispatch_override(0, fhost));
        CHECK(!rt_dispatch_override(kBase + 2, fhost));
        CHECK(rt_dispatch_original(kBase + 0x10) == nullptr);  // not built yet
        build_two();
        CHECK(rt_dispatch_lookup(kBase + 0x10) == fhost2);
        CHECK(rt_dispatch_original(kBase + 0x10) == fb);
        // No override was placed on kBase, so there is no replaced function to report, although fa
        // starts there.
        CHECK(rt_dispatch_original(kBase) == nullptr);
        CHECK(!rt_dispatch_override(kBase, fhost));  // after the build
    });
}

// One way to end fatally: body runs in the child, and regex must be found in its stderr. name only
// labels a failing row.
struct FatalRow {
    const char* name;
    std::function<void()> body;
    const char* regex;
};

// Each array breaks one rule at index 1, so the message must name [1]: kMis is not 4-byte aligned,
// kOut is the first address past a 0x1000-byte module, and kRep repeats a start.
const u64 kMis[] = {kBase, kBase + 2};
const u64 kOut[] = {kBase, kBase + 0x1000};
const u64 kRep[] = {kBase, kBase};
const GuestFn kNull[] = {fa, nullptr};
const GuestFn kTwo[] = {fa, fb};

TEST(Dispatch, InitFatals)
{
    std::vector<FatalRow> rows = {
        {"misaligned", [] { RtModule m = mod("main", kBase, 0x1000, kMis, kTwo, 2); rt_dispatch_init(&m, 1); },
         "dispatch: main_fn_addrs\\[1\\] = 0x80000002 is misaligned or outside the module"},
        {"outside", [] { RtModule m = mod("main", kBase, 0x1000, kOut, kTwo, 2); rt_dispatch_init(&m, 1); },
         "dispatch: main_fn_addrs\\[1\\] = 0x80001000 is misaligned or outside the module"},
        {"repeat", [] { RtModule m = mod("main", kBase, 0x1000, kRep, kTwo, 2); rt_dispatch_init(&m, 1); },
         "dispatch: main_fn_addrs is not strictly ascending at \\[1\\] = 0x80000000"},
        {"null", [] { RtModule m = mod("main", kBase, 0x1000, kAddrs, kNull, 2); rt_dispatch_init(&m, 1); },
         "dispatch: main_fn_ptrs\\[1\\] is NULL"},
        {"overlap",
         [] {
             // main ends at 0x80001000 and sdk begins at 0x80000800. sdk has a count of 0, so its
             // addresses, which lie outside it, cannot cause a different error first.
             RtModule m[2] = {mod("main", kBase, 0x1000, kAddrs, kFns, 3), mod("sdk", kBase + 0x800, 0x1000, kAddrs2, kFns2, 0)};
             rt_dispatch_init(m, 2);
         },
         "dispatch: modules main and sdk overlap"},
        {"empty", [] { RtModule m = mod("main", kBase, 0x1000, kAddrs, kFns, 0); rt_dispatch_init(&m, 1); },
         "dispatch: no functions in any module"},
        {"count0", [] { rt_dispatch_init(nullptr, 0); }, "rt_dispatch_init: 0 modules"},
        {"count17", [] { RtModule m[17] = {}; rt_dispatch_init(m, 17); }, "rt_dispatch_init: 17 modules"},
        {"twice", [] { build_two(); build_two(); }, "rt_dispatch_init called twice"},
        {"host inside", [] { rt_register_host(kBase + 0x20, fhost); build_two(); },
         "dispatch: host function at 0x80000020 lies inside module main"},
        {"override no start", [] { rt_dispatch_override(kBase + 4, fhost); build_two(); },
         "dispatch: a plugin overrides 0x80000004, where no function of the game starts"},
        {"register twice", [] { rt_register_host(0x7000000000ull, fhost); rt_register_host(0x7000000000ull, fhost2); },
         "rt_register_host: 0x7000000000 registered twice"},
        {"register bad", [] { rt_register_host(0x7000000002ull, fhost); }, "rt_register_host: bad entry 0x7000000002"},
        {"register zero", [] { rt_register_host(0, fhost); }, "rt_register_host: bad entry 0"},
        {"register late", [] { build_two(); rt_register_host(0x7000000000ull, fhost); },
         "rt_register_host\\(0x7000000000\\) after rt_dispatch_init"},
    };
    for (const FatalRow& r : rows) {
        // The loop runs all rows through the same line; the trace adds the row's name to a
        // failure.
        SCOPED_TRACE(r.name);
        fatal_in_child(r.body, r.regex);
    }
}

// Each row dispatches to a pc with no function and expects the reason in the message. The regex
// may match part of the line, so only the first row spells out the lr suffix.
TEST(Dispatch, MissFatals)
{
    struct Row {
        u64 pc;
        const char* regex;
    } rows[] = {
        {kBase + 0x12, "no function at guest pc 0x80000012 \\(main\\+0x12\\): misaligned address \\(lr 0x80000044 \\(main\\+0x44\\)\\)"},
        {kBase + 0x14, "no function at guest pc 0x80000014 \\(main\\+0x14\\): not a function start"},
        {0, "no function at guest pc 0: outside every module, no host function registered"},
        {RT_HOST_WINDOW + 32, "no function at guest pc 0x7020000020: outside every module"},
    };
    for (const Row& r : rows) {
        fatal_in_child([&] {
                // Slots 0 and 1 are registered, which makes RT_HOST_WINDOW + 32 the first free
                // slot address.
                rt_register_host(RT_HOST_WINDOW, fhost);
                rt_register_host(RT_HOST_WINDOW + 16, fhost);
                build_two();
                Cpu c{};
                c.pc = r.pc;
                // A return address inside main, so the message can name the caller as main+0x44.
                c.x[30] = kBase + 0x44;
                rt_dispatch(&c);
            },
            r.regex);
    }
    // No table exists here, so even an aligned pc must end with the message about the missing
    // rt_dispatch_init and not as an ordinary miss.
    fatal_in_child([&] {
            Cpu c{};
            c.pc = 0x1230;
            rt_dispatch(&c);
        },
        "rt_dispatch to 0x1230 before rt_dispatch_init");
}

}  // namespace

// The game-code library interface: finding and checking the tables, the
// identity file, the version row and the guest counter.
#include <functional>
#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "core/boot/tests/nso_builder.h"
#include "cpu/tests/child.h"

namespace {

// One edit made to good tables and what rt_game must then do. The edit runs after publish, so it
// changes the tables and the folder that rt_game will find. A null edit leaves them good. The
// reason is joined to "FATAL: game code: " to make the pattern the child's message must match.
struct Row {
    const char* name;
    std::function<void(nso::Game&)> edit;
    const char* reason;  // null: the tables pass
};

TEST(Game, TableChecks)
{
    // Sixteen characters and the NUL, as long as a real build id, so the row fails on the content
    // of the id and not on its length.
    static char other_id[17] = "0123456789abcdef";
    // Values on both sides of the allowed counts are refused: 0 and 9 modules, -1 and 17 patch
    // sets. An abi of 0 has a message of its own, "no tables", while abi 2 counts as another
    // version.
    std::vector<Row> rows = {
        {"good", nullptr, nullptr},
        {"abi 2", [](nso::Game& g) { g.g->abi = 2; }, "built for another version of the runtime"},
        {"wrong id", [](nso::Game& g) { g.g->id = other_id; }, "built for another version of the runtime"},
        {"no id", [](nso::Game& g) { g.g->id = nullptr; }, "built for another version of the runtime"},
        {"nmodules 0", [](nso::Game& g) { g.g->nmodules = 0; }, "malformed"},
        {"nmodules 9", [](nso::Game& g) { g.g->nmodules = 9; }, "malformed"},
        {"npatch_sets 17", [](nso::Game& g) { g.g->npatch_sets = 17; }, "malformed"},
        {"npatch_sets -1", [](nso::Game& g) { g.g->npatch_sets = -1; }, "malformed"},
        {"no tables", [](nso::Game& g) { g.g->abi = 0; }, "the game code library has no tables"},
        {"no library", [](nso::Game& g) { unlink((g.dir + "/qeltgame.so").c_str()); }, "the game files are not set up"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Runs in a child because a refused table ends the process inside rt_game. A bad table
        // that is accepted goes on to _exit(0), which is not the fatal end the parent waits for.
        auto body = [&] {
            nso::Game g;
            g.add("main", 0x6000000000ull, nso::default_spec());
            g.publish();
            if (r.edit)
                r.edit(g);
            const RtGame* t = rt_game();
            // The library's own tables are returned, not a copy, and a second call gives the same
            // pointer.
            CHECK(t == g.g && rt_game() == t);
            _exit(0);
        };
        if (r.reason)
            fatal_in_child(body, (std::string("FATAL: game code: ") + r.reason).c_str());
        else
            in_child(body);
    }
}

// Tables whose counts promise arrays that are not there: the check refuses them
// before the boot uses them (the patch bytes, the dispatch table, the loader).
TEST(Game, TablesThatPointNowhereAreMalformed)
{
    // Static, so the edits can name them without a capture and the tables can point at them.
    static RtPatchSet sets[1] = {{"set", "QELT_SET", 1}};
    static u8 on[1];
    std::vector<Row> rows = {
        {"patch sets without their on bytes", [](nso::Game& g) {
             g.g->npatch_sets = 1;
             g.g->patch_sets = sets;
             g.g->patch_on = nullptr;
         }, "malformed"},
        {"patch on bytes without their sets", [](nso::Game& g) {
             g.g->npatch_sets = 1;
             g.g->patch_sets = nullptr;
             g.g->patch_on = on;
         }, "malformed"},
        {"functions without addresses", [](nso::Game& g) { g.gm[0].addrs = nullptr; }, "malformed"},
        {"functions without host entries", [](nso::Game& g) { g.gm[0].fns = nullptr; }, "malformed"},
        {"a module without a count", [](nso::Game& g) { g.gm[0].count = nullptr; }, "malformed"},
        {"a module without a name", [](nso::Game& g) { g.gm[0].name = nullptr; }, "malformed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fatal_in_child([&] {
            nso::Game g;
            g.add("main", 0x6000000000ull, nso::default_spec());
            g.publish();
            r.edit(g);
            const RtGame* t = rt_game();
            // What the boot does with accepted tables.
            if (t->npatch_sets > 0)
                rt_patch_switch(0, 1);
            // Reached only if rt_game lets the tables through. Eight entries are enough, since a
            // count of 9 is refused as malformed.
            RtModule mods[8];
            int n = rt_linked_modules(mods, 8);
            rt_dispatch_init(mods, n);
            _exit(0);
        }, (std::string("FATAL: game code: ") + r.reason).c_str());
    }
    // No functions at all needs no arrays.
    in_child([&] {
        nso::Game g;
        g.add("main", 0x6000000000ull, nso::default_spec());
        g.publish();
        static const u64 zero = 0;
        // With a count of 0 both arrays may be null, but the pointer to the count itself must
        // still be set, as the row "a module without a count" shows.
        g.gm[0].addrs = nullptr;
        g.gm[0].fns = nullptr;
        g.gm[0].count = &zero;
        CHECK(rt_game() == g.g);
    });
}

// The identity file is checked before the library is opened: tables of the
// right build behind a qeltgame.id of another are refused all the same.
TEST(Game, IdentityFileOfAnotherBuildIsRefused)
{
    // One id of full length that differs, and one of only 4 characters. Both give the message that
    // ends in the file's name, which tells this check from the one on the id inside the tables.
    for (const char* id : {"ffffffffffffffff\n", "0123"}) {
        fatal_in_child([&] {
            nso::Game g;
            g.add("main", 0x6000000000ull, nso::default_spec());
            g.publish();
            // Written after publish, so that only the file disagrees with the runtime and the
            // tables keep the right id.
            nso::write_file(g.dir + "/qeltgame.id", std::vector<u8>(id, id + strlen(id)));
            rt_game();
        }, "FATAL: game code: built for another version of the runtime \\(qeltgame.id\\)");
    }
}

TEST(Game, LibraryThatDoesNotLoad)
{
    fatal_in_child([] {
        // mkdtemp replaces the X characters in place, so the template must be a writable array.
        char t[] = "/tmp/qelt-boot-XXXXXX";
        CHECK(mkdtemp(t));
        // Sixty-four 'x' bytes are no ELF file, so opening the library fails. The right identity
        // file beside it lets rt_game get as far as trying.
        nso::write_file(std::string(t) + "/qeltgame.so", std::vector<u8>(64, 'x'));
        nso::write_file(std::string(t) + "/qeltgame.id", std::vector<u8>(rt_build_id, rt_build_id + 16));
        setenv("QELT_GAME_DIR", t, 1);
        rt_game();
    }, "FATAL: game code: the game code library does not load");
}

TEST(Game, PresentReadsTheIdentityFile)
{
    struct IdRow {
        std::string id;
        int want;
    } rows[] = {
        {std::string(rt_build_id), 1},
        {std::string(rt_build_id) + "\nextra", 1},
        {std::string(rt_build_id, 15), 0},  // 15 bytes
        {"ffffffffffffffff", 0},
        {"", 0},
    };
    // Only the first 16 bytes count: text after them is ignored, while 15 bytes or an empty file
    // give 0. A mismatch is an answer here and not a fatal end as in rt_game.
    for (const IdRow& r : rows) {
        in_child([&] {
            nso::Game g;
            nso::write_file(g.dir + "/qeltgame.id", std::vector<u8>(r.id.begin(), r.id.end()));
            CHECK(rt_game_present() == r.want);
        });
    }
    in_child([&] {
        nso::Game g;
        unlink((g.dir + "/qeltgame.so").c_str());
        CHECK(rt_game_present() == 0);
    });
}

TEST(Game, VersionRow)
{
    in_child([&] {
        nso::Game g;
        g.add("main", 0x6000000000ull, nso::default_spec());
        g.publish();
        const RtVersion* v = rt_version();
        CHECK(v->number == 1000 && std::string(v->display) == "1.4" && v->nvn_ret == 0x11f098);
        // The init list has its last entry at index 3, and the null name at index 4 marks its end.
        CHECK(v->sdk_last_index == 725 && std::string(v->inits[3].name) == "sdk" && v->inits[3].entries == 91);
        CHECK(v->inits[4].name == nullptr);
        CHECK(rt_game_version() == 1000);
    });
    fatal_in_child([&] {
        nso::Game g;
        g.add("main", 0x6000000000ull, nso::default_spec());
        // Publishes the same module under version 1001. The tables are well formed, so the stop
        // comes from the lookup of the version row.
        g.publish(1001);
        rt_version();
    }, "version: the game code is for game version 1001, which this runtime has no addresses for");
}

TEST(Game, GuestCounter)
{
    // The guest counter runs at 31.25 MHz. A scale is whole guest ticks per host tick (q) and a
    // 64-bit fraction (f): at 1 GHz the ratio is 1/32, so q is 0 and f is 2^64 / 32 = 2^59.
    PlatScale s = rt_tick_scale(1000000000ull);
    EXPECT_EQ(s.q, 0u);
    EXPECT_EQ(s.f, 1ull << 59);
    EXPECT_EQ(rt_ticks_at(1000000000ull), 31250000u);
    // Part ticks are dropped: 32 ns make one tick, 31 ns make none.
    EXPECT_EQ(rt_ticks_at(32), 1u);
    EXPECT_EQ(rt_ticks_at(31), 0u);
    // A slower host counter: 19.2 MHz gives whole ticks plus a fraction.
    PlatScale t = rt_tick_scale(19200000ull);
    EXPECT_EQ(t.q, 1u);
    u64 c = 19200000ull * 10;
    // Ten seconds at 19.2 MHz are 192,000,000 host ticks. The ratio is about 1.6276, so q gives
    // 192,000,000 and f about 120,500,000, together 312,500,000. The product needs 128 bits, and
    // cutting f to 64 bits can cost a tick, hence the tolerance.
    EXPECT_NEAR((double)(c * t.q + (u64)(((u128)c * t.f) >> 64)), 312500000.0, 1.0);
    u64 a = rt_ticks(), b = rt_ticks();
    EXPECT_LE(a, b);
}

}  // namespace

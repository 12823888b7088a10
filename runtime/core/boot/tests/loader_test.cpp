// The NSO loader and linker on synthetic modules: the fatal table (each case
// in a child, exit 70 and its message) and a full load and link.
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "core/boot/boot.h"
#include "core/boot/ldr_internal.h"
#include "core/boot/tests/nso_builder.h"
#include "cpu/cpu.h"
#include "cpu/tests/child.h"
#include "platform/platform.h"

namespace {

using nso::DATA_OFF;
using nso::MAIN;

// The bases are 16 MiB apart, which leaves room for main even when its bss makes it 0x303000
// bytes.
const u64 kMain = 0x6000000000ull, kSdk = 0x6001000000ull;

// Guest addresses are host addresses here, so a loaded image can be read directly. The memcpy
// works for unaligned addresses too.
inline u64 rd64(u64 a) { u64 v; memcpy(&v, (const void*)a, 8); return v; }

using SpecFn = std::function<void(nso::Spec&)>;
using ImgFn = std::function<void(std::vector<u8>&)>;
using GameFn = std::function<void(nso::Game&)>;

// A game of one module "main" with the edits applied, published and loaded.
void load_main(const SpecFn& spec = nullptr, const ImgFn& img = nullptr, const GameFn& game = nullptr,
               const GameFn& after = nullptr)
{
    // The tables point into the game record: it lives for the (child) process.
    nso::Game& g = *new nso::Game;
    // The hooks act at successive stages: spec on the builder's input, img on the flat image, game
    // on the packed file and its record, after on what has been published. The stage decides which
    // check is reached. A file changed in game is published with a matching hash and gets to the
    // format checks, while one changed in after fails on its SHA-256.
    nso::Spec s = nso::default_spec();
    if (spec)
        spec(s);
    std::vector<u8> im = nso::image(s, kMain);
    if (img)
        img(im);
    // The size is the image plus bss rounded up to whole pages: 0x3000 with no bss, 0x303000 with
    // a bss of 0x300000. The loader compares it with the size it works out from the file. The two
    // guest functions, the PLT stub and nnMain, both get a host entry that does nothing.
    g.mods.push_back({"main", kMain, (im.size() + s.bss + 4095) & ~4095ull, nso::pack(im, s),
                      {kMain + nso::PLT, kMain + MAIN}, {nso::guest_nop, nso::guest_nop}, 2});
    if (game)
        game(g);
    g.publish();
    if (after)
        after(g);
    ldr_load(g.exefs().c_str());
}

// Patches a word of the packed file's header. The segment records start at 0x10 and are 16 bytes
// apart, each with file offset, memory offset and size in that order. So 0x18 is the size of
// segment 0, 0x24 the memory offset of segment 1 and 0x34 that of segment 2. The stored sizes
// start at 0x60.
void hdr32(nso::Game& g, u32 off, u32 v) { memcpy(&g.mods[0].file[off], &v, 4); }

// One damaged module. The run does a whole load that must end the process, and regex is matched
// against its message, which is why plus signs and brackets are escaped.
struct Row {
    const char* name;
    std::function<void()> run;
    const char* regex;
};

TEST(Loader, FatalTable)
{
    // Size of the default image. The unterminated dynamic section is placed at 0x3000 - 8 =
    // 0x2ff8, where only half of a 16-byte entry fits before the end.
    const u64 size = 0x3000;
    // Each row breaks one thing and keeps earlier checks satisfied. "data unaligned" moves the
    // data to 0x2008, so the image ends at 0x3008 and the record must say 0x4000 or the size check
    // would fire first. "rela past end" starts at 0x2ffc, inside the data, but its 8 bytes do not
    // fit. In "relr bitmap past end" the first entry writes 0x2ff0, so the bitmap starts at
    // 0x2ff8. Bit 0 of 0x7 marks a bitmap, bit 1 stands for 0x2ff8 and bit 2 for 0x3000, the first
    // address outside.
    std::vector<Row> rows = {
        {"flipped byte", [] { load_main(nullptr, nullptr, nullptr, [](nso::Game& g) {
             std::vector<u8> f = g.mods[0].file;
             // Past the 256-byte header, so the file still looks like an NSO and only the hash
             // tells the difference. The new file is written after publish, which leaves the
             // expected hash as it was.
             f[0x180] ^= 1;
             nso::write_file(g.exefs() + "/main", f);
         }); }, "loader: .*/exefs/main has SHA-256 [0-9a-f]{64}, expected [0-9a-f]{64}"},
        {"no hash", [] { load_main(nullptr, nullptr, nullptr, [](nso::Game& g) { g.g->nexefs = 0; }); },
         "loader: no expected SHA-256 for main in the game code"},
        {"missing file", [] { load_main(nullptr, nullptr, nullptr, [](nso::Game& g) { unlink((g.exefs() + "/main").c_str()); }); },
         "loader: cannot read .*/exefs/main \\(extract"},
        {"bad magic", [] { load_main(nullptr, nullptr, [](nso::Game& g) { g.mods[0].file[0] = 'X'; }); }, "loader: main is not an NSO"},
        {"short file", [] { load_main(nullptr, nullptr, [](nso::Game& g) { g.mods[0].file.resize(255); }); }, "loader: main is not an NSO"},
        {"segment past file", [] { load_main(nullptr, nullptr, [](nso::Game& g) { hdr32(g, 0x30, 0x10000); }); },
         "loader: main segment 2 lies outside the file"},
        {"corrupt lz4", [] { load_main([](nso::Spec& s) { s.compress = true; }, nullptr, [](nso::Game& g) { hdr32(g, 0x18, 0x1001); }); },
         "loader: main segment 0: LZ4 data is corrupt"},
        {"cut lz4", [] { load_main([](nso::Spec& s) { s.compress = true; }, nullptr, [](nso::Game& g) {
             // Takes one byte off the stored size of segment 0, so the LZ4 data ends before the
             // segment is complete.
             u32 c; memcpy(&c, &g.mods[0].file[0x60], 4); hdr32(g, 0x60, c - 1); }); },
         "loader: main segment 0: LZ4 data is corrupt"},
        {"size differs", [] { load_main(nullptr, nullptr, [](nso::Game& g) { g.mods[0].size = 0x4000; }); },
         "loader: main image is 0x3000 bytes, the game code says 0x4000: game code and game files differ"},
        {"segment past image", [] { load_main(nullptr, nullptr, [](nso::Game& g) { hdr32(g, 0x24, 0x2800); }); },
         "loader: main segment 1 exceeds the image"},
        {"data unaligned", [] { load_main(nullptr, nullptr, [](nso::Game& g) { hdr32(g, 0x34, 0x2008); g.mods[0].size = 0x4000; }); },
         "loader: main data segment is not page aligned"},
        {"out of order", [] { load_main(nullptr, nullptr, [](nso::Game& g) { hdr32(g, 0x24, 0x800); }); },
         "loader: main segments are out of order"},
        {"bad MOD0", [] { load_main(nullptr, [](std::vector<u8>& v) { v[nso::MOD0] = 'X'; }); }, "loader: main has no MOD0 header"},
        {"MOD0 outside", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put32(v, 4, 0xFFFFFF00); }); },
         "loader: main MOD0 header lies outside the image"},
        {"dynamic outside", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put32(v, nso::MOD0 + 4, 0x7FFFFFF0); }); },
         "loader: main dynamic section lies outside the image"},
        {"dynamic unterminated", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put32(v, nso::MOD0 + 4, (u32)(size - 8 - nso::MOD0)); }); },
         "loader: main dynamic section lies outside the image"},
        {"no symtab", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put64(v, nso::DYN, 99); }); },
         "loader: main lacks DT_SYMTAB, DT_STRTAB or a symbol hash"},
        {"symtab outside", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put64(v, nso::DYN + 8, 0x2FF0); }); },
         "loader: main symbol table lies outside the image"},
        {"hash count huge", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put32(v, nso::HASH + 4, 0x10000000); }); },
         "loader: main symbol table lies outside the image"},
        {"strtab outside", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put64(v, nso::DYN + 24, 0x90000); }); },
         "loader: main string table lies outside the image"},
        {"name outside", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put32(v, nso::SYMTAB + 24, 0x100000); }); },
         "loader: main symbol 1 has a name outside the image"},
        {"rela outside", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put64(v, nso::DYN + 4 * 16 + 8, 24ull << 20); }); },
         "loader: main relocation table lies outside the image"},
        {"init outside", [] { load_main(nullptr, [](std::vector<u8>& v) { nso::put64(v, nso::DYN + 9 * 16 + 8, 0x2FF0); }); },
         "loader: main DT_INIT lies outside the image"},
        {"rela into text", [] { load_main([](nso::Spec& s) { s.rela[1].off = 0x100; }); },
         "loader: main relocation 1 writes \\+0x100, outside the data segment"},
        {"rela past end", [] { load_main([](nso::Spec& s) { s.rela[1].off = 0x3000 - 4; }); },
         "loader: main relocation 1 writes \\+0x2ffc, outside the data segment"},
        {"unknown type", [] { load_main([](nso::Spec& s) { s.rela[1].type = 1028; }); }, "loader: main relocation 1 has type 1028"},
        {"symbol index", [] { load_main([](nso::Spec& s) { s.rela[0].sym = 99; }); }, "loader: main relocation 0 names symbol 99"},
        {"symbol zero", [] { load_main([](nso::Spec& s) { s.jmprel[0].sym = 0; }); }, "loader: main relocation 0 names symbol 0"},
        {"relr into text", [] { load_main([](nso::Spec& s) { s.relr = {0x10}; }); },
         "loader: main RELR entry 0 writes \\+0x10, outside the data segment"},
        {"relr bitmap past end", [] { load_main([](nso::Spec& s) { s.relr = {0x2ff0, 0x7}; }); },
         "loader: main RELR entry 1 writes \\+0x3000, outside the data segment"},
        {"tlsdesc symbol", [] { load_main([](nso::Spec& s) { s.rela.push_back({DATA_OFF + 0x40, 1031, 1, 0}); }); },
         "loader: main TLS descriptor at \\+0x2040 is not supported"},
        {"tlsdesc addend", [] { load_main([](nso::Spec& s) { s.rela.push_back({DATA_OFF + 0x40, 1031, 0, 4096}); }); },
         "loader: main TLS descriptor at \\+0x2040 is not supported"},
        {"no nnMain", [] { load_main([](nso::Spec& s) { s.syms[1].name = "nnMainX"; }); }, "loader: nnMain is not defined"},
        {"no nnMain reference", [] { load_main([](nso::Spec& s) { s.rela.erase(s.rela.begin()); }); },
         "loader: no reference to nnMain to check"},
        {"nnMain mismatch", [] { load_main([](nso::Spec& s) { s.rela[0].addend = 4; }); },
         "loader: main \\+0x2000 refers to nnMain as 0x6000000404, not 0x6000000400"},
        {"patch outside text", [] { load_main(nullptr, nullptr, nullptr, [](nso::Game& g) {
             // Static because the hook has returned by the time ldr_load reads the patch through
             // the tables.
             static const u8 b[2] = {1, 2};
             // Two bytes from 0xFFF: the first is the last byte of .text, the second falls at
             // 0x1000, just past it. Checking only the start of the patch would let it through.
             static const RtImagePatch p = {"main", 0xFFF, b, 2};
             g.g->image_patches = &p;
             g.g->nimage_patches = 1;
         }); }, "loader: a mod's code patch at main\\+0xfff lies outside .text"},
        {"ctor flag missing", [] {
             // The flag's address is taken from the code of DT_INIT, so zeroing one instruction
             // there leaves nothing to find.
             load_main(nullptr, [](std::vector<u8>& v) { nso::put32(v, nso::INIT + 16, 0); });
             ldr_ctor_state(ldr_module(0));
         }, "boot: main: the constructor flag of DT_INIT was not found"},
        {"loaded twice", [] { load_main(); ldr_load("/nonexistent"); }, "ldr_load called twice"},
        {"override after load", [] { load_main(); hostfn_add_override("x", nso::guest_nop); },
         "hostfn_add_override\\(x\\) after ldr_load"},
    };
    // Each row needs a process of its own: the run ends in a fatal exit, and ldr_load may be
    // called only once per process.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fatal_in_child(r.run, r.regex);
    }
}

// Copies a table of the image elsewhere and points its dynamic entry there
// (index in the builder's dynamic section).
void move_table(std::vector<u8>& v, u32 from, u32 to, size_t n, int dyn)
{
    // The bytes at the old place stay, but the linker no longer looks there, since it finds its
    // tables through the dynamic section. An entry is 16 bytes with its value at byte 8, so index
    // 3 is patched at DYN + 56.
    memmove(&v[to], &v[from], n);
    nso::put64(v, nso::DYN + 16 * dyn + 8, to);
}

// Tables placed in the writable data: a relocation that rewrites the symbols,
// their names or the relocation entries the linker still reads is refused
// rather than followed to a wild address.
TEST(Loader, RelocationsLeaveTheirTablesAlone)
{
    // Offset 0x2400, inside the data segment. It has to be there, because a write anywhere else is
    // already refused as outside the data and would never reach the check under test.
    const u32 kTab = DATA_OFF + 0x400;
    // A type 1027 relocation writes base plus addend. In the first row that is 0x8000000000000000
    // - kMain, stored as the offset of entry 0, so adding the base again would give
    // 0x8000000000000000. In the second, the low 32 bits of kMain are zero, so the name offset of
    // symbol 2, at 0x2400 + 2 * 24 = 0x2430, would become 0x7FFFFFF0. The RELR row aims its third
    // entry at the first relocation entry.
    std::vector<Row> rows = {
        {"relocation entry", [=] { load_main([](nso::Spec& s) {
             // Turns the nnMain reference's target into a non-canonical address.
             s.rela.push_back({DATA_OFF + 0x400, 1027, 0, (s64)(0x8000000000000000ull - 2 * kMain)});
         }, [=](std::vector<u8>& v) { move_table(v, nso::RELA, kTab, 4 * 24, 3); }); },
         "loader: main relocation 3 writes \\+0x2400, into its own symbol or relocation tables"},
        {"symbol", [=] { load_main([](nso::Spec& s) {
             // Moves the name of imp_fn 2 GiB past the string table.
             s.rela.push_back({DATA_OFF + 0x400 + 2 * 24, 1027, 0, 0x7FFFFFF0});
         }, [=](std::vector<u8>& v) { move_table(v, nso::SYMTAB, kTab, 5 * 24, 0); }); },
         "loader: main relocation 3 writes \\+0x2430, into its own symbol or relocation tables"},
        {"name", [=] { load_main([](nso::Spec& s) {
             // The names end at the image end; the last 8 bytes lose their NULs.
             s.syms.push_back({"late", 0x12, 0, 0, 0});
             // A jump slot for symbol 5, the one just added, so the linker has a reason to look up
             // the name "late".
             s.jmprel.push_back({DATA_OFF + 0x38, 1026, 5, 0});
             // Base plus addend gives 0x4141414141414141, eight letters 'A' and no NUL. Written
             // over the last 8 bytes of the image, it would let a read of the last name run past
             // the end.
             s.rela.push_back({0x3000 - 8, 1027, 0, (s64)(0x4141414141414141ull - kMain)});
         }, [=](std::vector<u8>& v) { move_table(v, nso::STRTAB, 0x3000 - 36, 36, 1); }); },
         "loader: main relocation 3 writes \\+0x2ff8, into its own symbol or relocation tables"},
        {"RELR word", [=] { load_main([](nso::Spec& s) { s.relr.push_back(DATA_OFF + 0x400); },
             [=](std::vector<u8>& v) { move_table(v, nso::RELA, kTab, 3 * 24, 3); }); },
         "loader: main RELR entry 2 writes \\+0x2400, into its own symbol or relocation tables"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fatal_in_child(r.run, r.regex);
    }
}

// The init array is read after the load by whoever looks for a constructor in
// it: a damaged DT_INIT_ARRAY or DT_INIT_ARRAYSZ ends the load with a message
// rather than sending that reader past the image.
TEST(Loader, InitArrayInsideTheImage)
{
    // Index of DT_INIT_ARRAY and DT_INIT_ARRAYSZ in the builder's dynamic section.
    const u32 kArr = nso::DYN + 10 * 16 + 8, kArrSz = nso::DYN + 11 * 16 + 8;
    struct Case {
        const char* name;
        u64 off, bytes;
        const char* regex;
    };
    // The second case ends at 0x2ff8 + 16 = 0x3008. In the third the size is 2^64 - 8, a multiple
    // of 8, and adding it to the offset wraps to 8 below the offset, so a check of the plain sum
    // would accept it. The last has a good offset and fails only on its size.
    const Case cases[] = {
        {"offset past the image", 0x100000, 8, "loader: main init array lies outside the image"},
        {"ends one entry past the image", 0x3000 - 8, 16, "loader: main init array lies outside the image"},
        {"size wraps", nso::INITARR, ~0ull - 7, "loader: main init array lies outside the image"},
        {"size not whole entries", nso::INITARR, 12, "loader: main init array size 0xc is not a multiple of 8"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fatal_in_child([&] {
            load_main(nullptr, [&](std::vector<u8>& v) {
                nso::put64(v, kArr, k.off);
                nso::put64(v, kArrSz, k.bytes);
            });
            // What the constructor lookups do with it.
            const RtLoaded* m = ldr_module(0);
            // Walks the array as a constructor lookup would, in case the load accepts it. The sum
            // is printed so that the compiler cannot drop the reads.
            u64 sum = 0;
            for (u64 off = 0; off + 8 <= m->init_array_size; off += 8)
                sum += rd64(m->init_array + off);
            printf("%llu\n", (unsigned long long)sum);
        }, k.regex);
    }
    // The last entry ending at the image end is whole and inside.
    in_child([&] {
        // Only the offset changes. The builder's size of 8 stays, so the array covers 0x2ff8 up to
        // 0x3000, exactly the image end.
        load_main(nullptr, [&](std::vector<u8>& v) {
            nso::put64(v, 0x3000 - 8, 0x1234);
            nso::put64(v, kArr, 0x3000 - 8);
        });
        const RtLoaded* m = ldr_module(0);
        // The loader hands out the array as an absolute address, with the base added, and its size
        // in bytes.
        CHECK(m->init_array == kMain + 0x3000 - 8 && m->init_array_size == 8 && rd64(m->init_array) == 0x1234);
    });
}

// An NSO that declares no bytes at all gives an empty image: its MOD0 offset
// (the word at byte 4) lies outside it and is not read from the unmapped page.
TEST(Loader, EmptyImageHasNoMod0)
{
    fatal_in_child([] {
        // Any read of this page faults, so a parser that looked at the word at byte 4 would die by
        // a signal instead of giving the expected message.
        void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHECK(p != MAP_FAILED);
        // Static storage starts zeroed, so only the name, base and size need setting. The parser
        // is called directly, without a file or a published game.
        static Mod m;
        m.pub.name = "main";
        m.pub.base = (u64)(uintptr_t)p;
        m.pub.size = 0;
        ldr_parse_module(&m);
    }, "loader: main MOD0 header lies outside the image");
}

// Counts calls of the override. Each child has its own copy, so it starts at 0 there.
int g_ovr_hits;
void ovr_fn(Cpu* c)
{
    g_ovr_hits++;
    // Adds 1 to the guest definition's result, so the caller can see that both functions ran.
    c->x[0] = rt_original(c) + 1;
}
void sdk_imp(Cpu* c) { c->x[0] = 0x77; }

TEST(Loader, LinksTwoModules)
{
    // The same two modules, stored plain and then as LZ4, must link to the same result.
    for (int compress = 0; compress < 2; compress++)
    in_child([&] {
        nso::Game g;
        nso::Spec s = nso::default_spec();
        s.compress = compress;
        s.bss = 0x300000;  // room for an address 2 MiB past the last function
        g.add("main", kMain, s);
        nso::Spec d;
        d.compress = compress;
        // The sdk defines nnMain as well, at another offset. The lookups below must still give
        // main's, since the first module that defines a name wins.
        d.syms = {{"", 0, 0, 0, 0}, {"imp_fn", 0x12, 1, MAIN, 0x20}, {"nnMain", 0x12, 1, MAIN + 0x100, 0}};
        d.rela = {{DATA_OFF, 1027, 0, 0x10}};
        g.add("sdk", kSdk, d);
        // Gives the sdk one function, at the address of its imp_fn, with sdk_imp as the host
        // entry.
        g.mods[1].addrs = {kSdk + MAIN};
        g.mods[1].fns = {sdk_imp};
        g.mods[1].count = 1;
        g.publish();
        ldr_load(g.exefs().c_str());
        CHECK(ldr_count() == 2);
        CHECK(rd64(kMain + DATA_OFF) == kMain + MAIN);         // nnMain: the first module's
        CHECK(rd64(kMain + DATA_OFF + 8) == kMain + MAIN);     // relative
        CHECK(rd64(kMain + DATA_OFF + 0x10) == kSdk + MAIN);   // jump slot to the other module
        CHECK(rd64(kMain + DATA_OFF + 0x18) == 0);             // weak and unresolved: 0, no addend
        CHECK(rd64(kMain + DATA_OFF + 0x20) == kMain + MAIN);  // RELR word and bitmap
        // The RELR bitmap relocates the two words after the address entry, at 0x28 and 0x30. Each
        // gets the base added to the offset already stored in it.
        CHECK(rd64(kMain + DATA_OFF + 0x28) == kMain + MAIN + 4);
        CHECK(rd64(kMain + DATA_OFF + 0x30) == kMain + MAIN + 8);
        CHECK(rd64(kSdk + DATA_OFF) == kSdk + 0x10);
        CHECK(ldr_symbol("imp_fn") == kSdk + MAIN);
        CHECK(ldr_symbol("nnMain") == kMain + MAIN);
        CHECK(ldr_symbol("nothing") == 0);
        const RtLoaded* m = ldr_module(0);
        CHECK(m->ctor_flag == kMain + nso::FLAG && m->init == kMain + nso::INIT);
        CHECK(m->init_array == kMain + nso::INITARR && m->init_array_size == 8);
        // The size includes the bss: 0x3000 + 0x300000 = 0x303000.
        CHECK(m->text_end == nso::TEXT && m->data_off == DATA_OFF && m->size == 0x303000);
        CHECK(ldr_ctor_state(m) == 0);
        // An index past the last module or below zero gives null.
        CHECK(ldr_module(2) == nullptr && ldr_module(-1) == nullptr);
        char b[128];
        CHECK(std::string(ldr_describe(kMain + MAIN + 4, b, sizeof b)) == "main+0x404 (nnMain+0x4)");
        // An address is described by the function before it: helper is at 0x440, so 0x450 is
        // helper+0x10.
        CHECK(std::string(ldr_describe(kMain + MAIN + 0x50, b, sizeof b)) == "main+0x450 (helper+0x10)");
        // Exactly 2 MiB past helper, the last function. That is too far to blame on it, so only
        // the module offset is given.
        CHECK(std::string(ldr_describe(kMain + MAIN + 0x40 + 0x200000, b, sizeof b)) == "main+0x200440");
        // An address in no module is printed as a plain number.
        CHECK(std::string(ldr_describe(0x1234, b, sizeof b)) == "0x1234");
        CHECK(ldr_plt_stub("main", "imp_fn") == kMain + nso::PLT);
        // An import without a PLT stub and a module that is not loaded both give 0.
        CHECK(ldr_plt_stub("main", "imp_weak") == 0 && ldr_plt_stub("none", "imp_fn") == 0);
        u64 end = 0;
        // Everything before the data segment is a single run of one state that ends exactly where
        // the data begins.
        CHECK(plat_mem_state(kMain, kMain + DATA_OFF, &end) == 1 && end == kMain + DATA_OFF);
        // The data and the bss share the other state up to the end of the image.
        CHECK(plat_mem_state(kMain + DATA_OFF, kMain + m->size, &end) == 2);
    });
}

// Two ways an import can end up away from a plain guest definition. In the second half the load
// itself succeeds with imp_fn missing, and only calling it is fatal. The report gives the call and
// not the return address: x30 holds main+0x408, one 4-byte instruction on, so the message says
// 0x404.
TEST(Loader, OverrideAndUnresolvedImports)
{
    // An override of a symbol that another module defines: the slot holds the
    // window address and rt_original reaches the guest definition.
    in_child([&] {
        nso::Game g;
        g.add("main", kMain, nso::default_spec());
        nso::Spec d;
        // Defines imp_fn for real, so that the override has an original to call.
        d.syms = {{"", 0, 0, 0, 0}, {"imp_fn", 0x12, 1, MAIN, 0x20}};
        g.add("sdk", kSdk, d);
        g.mods[1].addrs = {kSdk + MAIN};
        g.mods[1].fns = {sdk_imp};
        g.mods[1].count = 1;
        g.publish();
        // Must come before the load, because ldr_load binds the slots and a later override is
        // fatal.
        hostfn_add_override("imp_fn", ovr_fn);
        ldr_load(g.exefs().c_str());
        u64 slot = rd64(kMain + DATA_OFF + 0x10);
        // The nonzero check matters because two failed lookups would also be equal.
        CHECK(slot == hostfn_find_name("imp_fn") && slot != 0);
        Cpu c{};
        // The slot leads to ovr_fn, which calls sdk_imp through rt_original: 0x77 + 1 = 0x78. The
        // single hit shows that rt_original did not come back to the override.
        CHECK(rt_call(&c, slot, 0) == 0x78 && g_ovr_hits == 1);
    });
    // A strong import nobody defines is bound to a stub that ends the run when called.
    EXPECT_EXIT(
        {
            load_main();
            hostfn_seal();
            Cpu c{};
            c.x[30] = kMain + MAIN + 8;  // called from nnMain+0x4
            c.pc = rd64(kMain + DATA_OFF + 0x10);
            rt_dispatch(&c);
            _exit(0);
        },
        ::testing::ExitedWithCode(70),
        "main: strong import imp_fn is unresolved(.|\n)*FATAL: call to unresolved import imp_fn from main\\+0x404 "
        "\\(nnMain\\+0x4\\)");
}

}  // namespace

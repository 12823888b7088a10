// The button sheet over synthetic 1024x1024 sheets whose hashes the test
// seam accepts: which textures are taken, which cells are redrawn with what,
// what stays the game's art; the kind and generation rules as tables.
// Expected cells are composed by hand from the canvas calls the cell tables
// name, at the box of the sheet's opaque pixels.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/cfg.h"
#include "core/boot/boot.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/glyphs/glyphs.h"
#include "ui/glyphs/glyphs_internal.h"
#include "ui/glyphs/tests/sheet_fixture.h"
#include "qelt_test_paths.h"

namespace {

using namespace glyph_fixture;

// The picture as the game shows it (memory row 1023 at the top).
void write_png(const std::vector<uint8_t>& s, const char* name)
{
    // The sheet is stored bottom row first while a PNG starts at the top, so output row 0 is taken
    // from row 1023.
    std::vector<uint8_t> flip(s.size());
    for (int y = 0; y < kSide; y++)
        memcpy(&flip[(size_t)y * kRow], &s[(size_t)(kSide - 1 - y) * kRow], kRow);
    std::string path = std::string(QELT_BINARY_DIR) + "/" + name;
    EXPECT_EQ(rt_write_png(path.c_str(), flip.data(), kSide, kSide), 1) << path;
}

// The redraw depends on process-wide state: environment variables, the input map, the selected
// font and the accepted hashes. SetUp brings these to a known start and TearDown undoes what would
// disturb the next test.
struct Sheet : ::testing::Test {
    uint8_t* font = nullptr;
    void SetUp() override
    {
        // Has to be set before the snapshot below, because that call is what starts input.
        setenv("QELT_INPUT", "none", 1);
        unsetenv("QELT_GLYPH_DUMP");
        InputMap m;
        input_map_snapshot(&m);   // input starts (bindings from the settings) before the test edits them
        input_map_reset();
        uint64_t n = 0;
        // Kept in the fixture and not freed after selection, as labels are drawn from this memory
        // during the whole test.
        font = plat_file_read(GLYPH_ROBOTO, &n);
        ASSERT_NE(font, nullptr);
        ASSERT_EQ(glyph_font_set(font), 1);
    }
    void TearDown() override
    {
        // Returns to the game's own hashes and drops the kept copies of the art, which would
        // otherwise stay in memory between tests.
        glyphs_test_accept(nullptr, 0);
        // Must come before the free, or the painter would be left with a pointer to freed memory.
        glyph_font_set(nullptr);
        free(font);
        input_map_reset();
        unsetenv("QELT_BUTTON_ICONS");
    }
    // A sheet of the seed, its hash taken as the button sheet's.
    static std::vector<uint8_t> accepted_sheet(uint32_t seed)
    {
        // The hash covers all 4 MiB of the untouched art, so a sheet with a single changed byte is
        // no longer recognised. Accepting it also drops earlier copies, so each test begins with
        // none.
        std::vector<uint8_t> s = sheet(seed);
        uint64_t h = fnv64(s);
        glyphs_test_accept(&h, 1);
        return s;
    }
    // Applies the kind to a copy of s and returns it.
    std::vector<uint8_t> apply(const std::vector<uint8_t>& s, const char* icons, int want = 1)
    {
        // Stays set after the call, until the next apply or TearDown replaces or removes it.
        setenv("QELT_BUTTON_ICONS", icons, 1);
        // The redraw works in place and changes the hash, so s itself must stay intact to be
        // applied again with other settings.
        std::vector<uint8_t> t = s;
        EXPECT_EQ(glyphs_apply(0x1230000, 0x25, kSide, kSide, t.data(), kRow), want) << icons;
        return t;
    }
};

TEST(GlyphHashes, FnvVectors)
{
    EXPECT_EQ(glyphs::fnv1a((const uint8_t*)"a", 1), 0xaf63dc4c8601ec8cull);
    // With no bytes to mix in, the result is the offset basis itself.
    EXPECT_EQ(glyphs::fnv1a((const uint8_t*)"", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(glyphs::fnv1a32((const uint8_t*)"foobar", 6), 0xbf9cf968u);
    EXPECT_EQ(glyphs::fnv1a32((const uint8_t*)"a", 1), 0xe40c292cu);
}

TEST_F(Sheet, XboxCellsFollowTheBindingsAndTheRestStaysTheGamesArt)
{
    // Bindings are the defaults that SetUp restored, so the cells below show which button each
    // action has by default.
    const std::vector<uint8_t> s = accepted_sheet(1);
    std::vector<uint8_t> t = apply(s, "xbox");
    write_png(t, "glyphs-kind1-xbox.png");
    // Cells are compared byte for byte. kBox is the synthetic art's opaque box, x 8..95 and y
    // 10..93, hence 88 wide, 84 high and centred on 52; the noise around it has alpha 200 at most
    // and must not widen it.
    EXPECT_EQ(cell_of(t, 0), expected([](GlyphCanvas* c) { glyph_round(c, kBox, "A"); })) << "cell 0: A on south";
    EXPECT_EQ(cell_of(t, 4), expected([](GlyphCanvas* c) { glyph_tab(c, kBox, "LB"); })) << "cell 4: L";
    EXPECT_EQ(cell_of(t, 19), expected([](GlyphCanvas* c) { glyph_menu_button(c, kBox, 1, 0); })) << "PLUS";
    EXPECT_EQ(cell_of(t, 31), expected([](GlyphCanvas* c) { glyph_round(c, kBox, "RS"); })) << "right stick";
    EXPECT_EQ(cell_of(t, 37), expected([](GlyphCanvas* c) { glyph_dpad(c, kBox, 3); })) << "d-pad up and down";
    // These 15 are the 12 cells whose kind is 0 and the three movement and mouse cells, 26 to 28,
    // which are redrawn only for the keyboard.
    for (int i : {8, 9, 15, 16, 17, 18, 21, 22, 23, 24, 25, 26, 27, 28, 39})
        EXPECT_EQ(cell_of(t, i), cell_of(s, i)) << "cell " << i << " keeps the game's art";
    // The last of the five cell rows ends at memory row 1023 - 420 - 103 = 500, so rows 0..499
    // belong to no cell.
    EXPECT_EQ(memcmp(t.data(), s.data(), (size_t)(1023 - 105 * 4 - 103) * kRow), 0) << "rows below the cells";
    // The gutter column of every cell row stays.
    for (int i = 0; i < 40; i++)
        for (int y = 0; y < 104; y++)
            ASSERT_EQ(memcmp(&t[cell_px(i, 104, y)], &s[cell_px(i, 104, y)], 4), 0) << "gutter of cell " << i;

    // A on east: cell 0 shows B's button, cell 11 (A's face) fills east.
    input_map_set_pad(&input_map, 0, 1, 2);
    // Pad button 2 (east) is now the binding of action 0 in layout 1, and the same art is redrawn
    // from it.
    t = apply(s, "xbox");
    EXPECT_EQ(cell_of(t, 0), expected([](GlyphCanvas* c) { glyph_round(c, kBox, "B"); }));
    // The four face buttons have radius 12.6 and lie 26.04 from the centre. An unfilled one has a
    // half thickness of 4.41, which leaves a hole of radius 12.6 - 8.82 = 3.78.
    const float r = 0.15f * 84, o = 0.31f * 84;
    EXPECT_EQ(cell_of(t, 11), expected([&](GlyphCanvas* c) {
                  glyph_circle(c, 52, 52 + o, r, 0.35f * r);
                  glyph_circle(c, 52 + o, 52, r, 0);
                  glyph_circle(c, 52 - o, 52, r, 0.35f * r);
                  glyph_circle(c, 52, 52 - o, r, 0.35f * r);
              }));
    std::vector<uint8_t> c11 = cell_of(t, 11);
    // Offset 26 is the pixel nearest the circle's centre at 26.04.
    const uint8_t* east = &c11[(52 * 104 + 52 + 26) * 4];
    const uint8_t* south = &c11[((52 + 26) * 104 + 52) * 4];
    EXPECT_EQ(east[3], 255) << "east filled";
    EXPECT_EQ(east[0], 245);
    // Not compared with 0, because the hole's centre is within the outline's reach of 4 pixels and
    // so gets its faint black.
    EXPECT_LT(south[3], 255) << "south a ring: its centre is open";

    // No pad binding: "-" on a tab.
    input_map_set_pad(&input_map, 3, 1, 0);
    t = apply(s, "xbox");
    EXPECT_EQ(cell_of(t, 3), expected([](GlyphCanvas* c) { glyph_tab(c, kBox, "-"); }));
}

TEST_F(Sheet, PlayStationFacesAndCaptions)
{
    // Bindings are the same defaults as in the Xbox test; what changes is the way the same buttons
    // are drawn.
    const std::vector<uint8_t> s = accepted_sheet(2);
    std::vector<uint8_t> t = apply(s, "playstation");
    write_png(t, "glyphs-kind2-playstation.png");
    EXPECT_EQ(cell_of(t, 0), expected([](GlyphCanvas* c) { glyph_ps_face(c, kBox, 0); })) << "A on the cross";
    EXPECT_EQ(cell_of(t, 3), expected([](GlyphCanvas* c) { glyph_ps_face(c, kBox, 3); })) << "Y on the triangle";
    EXPECT_EQ(cell_of(t, 6), expected([](GlyphCanvas* c) { glyph_tab(c, kBox, "L2"); })) << "ZL";
    EXPECT_EQ(cell_of(t, 20), expected([](GlyphCanvas* c) { glyph_menu_button(c, kBox, 0, 1); })) << "MINUS";
    EXPECT_EQ(cell_of(t, 29), expected([](GlyphCanvas* c) { glyph_round(c, kBox, "L3"); })) << "left stick";
}

TEST_F(Sheet, KeyboardMovementKeysMouseAndArrows)
{
    const std::vector<uint8_t> s = accepted_sheet(3);
    std::vector<uint8_t> t = apply(s, "keyboard");
    write_png(t, "glyphs-kind3-keyboard.png");
    // The label wins over the directions: 15 would draw four arrows only if the text were null or
    // empty.
    const auto wasd = expected([](GlyphCanvas* c) { glyph_keycap(c, kBox, "WASD", 15); });
    EXPECT_EQ(cell_of(t, 26), wasd);
    EXPECT_EQ(cell_of(t, 27), wasd);
    // Button 0 lights nothing, since this cell stands for moving the mouse and not for a click.
    EXPECT_EQ(cell_of(t, 28), expected([](GlyphCanvas* c) { glyph_mouse(c, kBox, 0); }));
    EXPECT_EQ(cell_of(t, 0), expected([](GlyphCanvas* c) { glyph_keycap(c, kBox, "Space", 0); })) << "A: space";
    // An action bound to a mouse button gets the mouse with that button lit and no key cap.
    EXPECT_EQ(cell_of(t, 3), expected([](GlyphCanvas* c) { glyph_mouse(c, kBox, 1); })) << "Y: mouse_l";
    EXPECT_EQ(cell_of(t, 33), expected([](GlyphCanvas* c) { glyph_keycap(c, kBox, "2", 0); })) << "UP: key 2";
    // Up and down together (bits 1 + 2 = 3) are drawn as arrows, although UP alone, in cell 33,
    // shows its bound key.
    EXPECT_EQ(cell_of(t, 37), expected([](GlyphCanvas* c) { glyph_keycap(c, kBox, nullptr, 3); }));
    EXPECT_EQ(cell_of(t, 10), cell_of(s, 10)) << "all four faces: skipped for keys";

    // LSTICK_UP on the up arrow: four arrows instead of letters.
    input_map_set_key(&input_map, 17, 0, 41);
    // Only one of the four movement keys has changed, to key 41, which has no text. That is enough
    // to turn both movement cells to arrows.
    t = apply(s, "keyboard");
    const auto arrows = expected([](GlyphCanvas* c) { glyph_keycap(c, kBox, nullptr, 15); });
    EXPECT_EQ(cell_of(t, 26), arrows);
    EXPECT_EQ(cell_of(t, 27), arrows);
    // UP and LSTICK_UP are separate actions, so the d-pad cell keeps its key.
    EXPECT_EQ(cell_of(t, 33), expected([](GlyphCanvas* c) { glyph_keycap(c, kBox, "2", 0); }));
}

TEST_F(Sheet, NintendoRestoresTheGamesArtAfterAnotherKind)
{
    const std::vector<uint8_t> s = accepted_sheet(4);
    std::vector<uint8_t> t = apply(s, "xbox");
    // Makes sure the first redraw changed something; otherwise the comparison below would prove
    // nothing.
    ASSERT_NE(t, s);
    // The art comes in afresh, as with a new upload, and must come out byte for byte, with nothing
    // left from the Xbox redraw.
    t = apply(s, "nintendo");
    EXPECT_EQ(t, s);
}

// Two sheets the game uses side by side: each is redrawn from its own art.
TEST_F(Sheet, TwoRecognisedSheetsKeepTheirOwnArt)
{
    // The second sheet differs in its noise and colours and also in geometry: the box in cell 0 is
    // moved 4 pixels right, to x 12..99.
    const std::vector<uint8_t> a = sheet(5), b = sheet(6, 4);
    uint64_t h[2] = {fnv64(a), fnv64(b)};
    glyphs_test_accept(h, 2);
    // Run first so that a copy of the first sheet is already kept when the second arrives. Mixing
    // them up would show in the cells and rows checked next.
    apply(a, "xbox");
    std::vector<uint8_t> t = apply(b, "xbox");
    EXPECT_EQ(cell_of(t, 8), cell_of(b, 8)) << "an unchanged cell shows the second sheet's art";
    EXPECT_EQ(memcmp(t.data(), b.data(), 100 * kRow), 0) << "rows outside the cells are the second sheet's";
    // The box is measured on each sheet's own art, so the button's centre follows to 56.
    GlyphBox shifted = kBox;
    shifted.cx += 4;
    EXPECT_EQ(cell_of(t, 0), expected([&](GlyphCanvas* c) { glyph_round(c, shifted, "A"); }))
        << "cell 0 at the second sheet's box";
    EXPECT_EQ(apply(b, "nintendo"), b);
    // The first sheet must still give its own art after the second has been handled.
    EXPECT_EQ(apply(a, "nintendo"), a);
}

// The prefetch thread uploads without the texture lock: redraws that run at
// once on several threads each come out whole.
TEST_F(Sheet, ConcurrentRedrawsEachComeOutWhole)
{
    const std::vector<uint8_t> s = accepted_sheet(11);
    // Made on one thread beforehand, as the result that each concurrent redraw has to match.
    const std::vector<uint8_t> want = apply(s, "xbox");
    std::vector<std::vector<uint8_t>> out(4, s);
    // Ints and not bools: vector<bool> packs its elements into shared bytes, which the threads
    // would then write at the same time.
    std::vector<int> ok(4, 0);
    std::vector<std::thread> th;
    for (int i = 0; i < 4; i++)
        th.emplace_back([&, i] {
            int good = 1;
            for (int k = 0; k < 3 && good; k++) {
                // Each round needs the art back, since a sheet already redrawn would not be
                // recognised by its hash.
                out[i] = s;
                good = glyphs_apply(0x1230000, 0x25, kSide, kSide, out[i].data(), kRow) == 1 && out[i] == want;
            }
            ok[i] = good;
        });
    // All threads must have finished before ok is read, and a std::thread destroyed without a join
    // would end the program.
    for (std::thread& t : th)
        t.join();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ok[i], 1) << "thread " << i;
}

// Without memory for the copy of the game's art the sheet is left as it is,
// and the generation reported is none the poll could take as drawn, so that
// the refresh uploads it again. Run in a child with a capped address space
// (the sanitizer's allocator then answers null instead of stopping).
TEST_F(Sheet, WithoutMemoryForTheCopyTheSheetIsNotTakenAsDrawn)
{
    // The variable tells the two runs of this test apart: without it the process is the parent,
    // which only starts the child and judges its exit status.
    if (!getenv("QELT_SHEET_NO_MEMORY")) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("QELT_SHEET_NO_MEMORY", "1", 1);
            // The sanitizer reads its options when a program starts, so a plain fork would be too
            // late for them; hence the exec below.
            setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0", 1);
            // The filter makes the child run this one test, with its own SetUp, in a new process
            // image.
            execl("/proc/self/exe", "sheet_test", "--gtest_filter=Sheet.WithoutMemoryForTheCopyTheSheetIsNotTakenAsDrawn",
                  (char*)nullptr);
            // Reached only if execl fails. _exit ends the forked copy without running the parent's
            // exit handlers, and 99 makes the parent's check fail.
            _exit(99);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status, so that case is caught before the status
        // is read.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    // The large buffers and the generation are made before the limit is set, as there would be no
    // room for them afterwards.
    const std::vector<uint8_t> s = accepted_sheet(13);
    std::vector<uint8_t> t = s;
    setenv("QELT_BUTTON_ICONS", "xbox", 1);
    const uint32_t now = glyphs_generation();
    // The address space in use now, and 1 MiB: no 4 MiB copy fits.
    FILE* f = fopen("/proc/self/statm", "r");
    ASSERT_TRUE(f);
    unsigned long pages = 0;
    // The first number in statm is the total size of the address space, counted in pages.
    ASSERT_EQ(fscanf(f, "%lu", &pages), 1);
    fclose(f);
    const rlim_t cap = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (1u << 20);
    const struct rlimit lim = {cap, cap};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
    // Starts as the current generation, so the test also fails if the call leaves it unwritten.
    uint32_t drawn = now;
    const int r = glyphs_apply(0x1230000, 0x25, kSide, kSide, t.data(), kRow, &drawn);
    // A plain bool, so that a mismatch needs no message built from the vectors while memory is
    // capped.
    const bool same = t == s;
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(same) << "left as the game made it";
    EXPECT_NE(drawn, now) << "reported as drawn for the current generation";
}

TEST_F(Sheet, OtherTexturesAreLeftAlone)
{
    const std::vector<uint8_t> s = accepted_sheet(7);
    setenv("QELT_BUTTON_ICONS", "xbox", 1);
    struct Case {
        const char* what;
        int format;
        uint32_t w, h;
        size_t stride;
    };
    // Each case departs from the real sheet in one property. A row of 1024 pixels needs 4096
    // bytes, so a stride of 4000 cannot hold it.
    const Case cases[] = {
        {"1024x512", 0x25, 1024, 512, kRow},
        {"rows of 4000 bytes", 0x25, 1024, 1024, 4000},
        {"another format", 0x26, 1024, 1024, kRow},
        {"512x1024", 0x25, 512, 1024, kRow},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> t = s;
        EXPECT_EQ(glyphs_apply(1, k.format, k.w, k.h, t.data(), k.stride), 0) << k.what;
        EXPECT_EQ(t, s) << k.what;
    }
    // Size, format and stride are all right here, so only the content hash can turn this texture
    // away.
    std::vector<uint8_t> other = sheet(8);
    std::vector<uint8_t> t = other;
    EXPECT_EQ(glyphs_apply(2, 0x25, kSide, kSide, t.data(), kRow), 0) << "another hash";
    EXPECT_EQ(t, other);
    // The sRGB format and a longer row are the sheet too.
    std::vector<uint8_t> wide((size_t)kSide * 4352, 0x5a);
    // Each row is 4096 bytes of sheet followed by 256 bytes of 0x5a filler.
    for (int y = 0; y < kSide; y++)
        memcpy(&wide[(size_t)y * 4352], &s[(size_t)y * kRow], kRow);
    std::vector<uint8_t> w0 = wide;
    // The accepted hash was taken over tightly packed rows, so it can match only if the filler is
    // left out of the hashing.
    EXPECT_EQ(glyphs_apply(3, 0x38, kSide, kSide, wide.data(), 4352), 1);
    EXPECT_NE(wide, w0);
    for (int y = 0; y < kSide; y++)
        ASSERT_EQ(memcmp(&wide[(size_t)y * 4352 + kRow], &w0[(size_t)y * 4352 + kRow], 256), 0) << "row tail " << y;
}

TEST_F(Sheet, DumpsAreWrittenWholeIntoTheFolder)
{
    const std::vector<uint8_t> s = accepted_sheet(9);
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qelt-glyphs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("QELT_GLYPH_DUMP", dir, 1);
    std::vector<uint8_t> t = apply(s, "xbox");
    std::vector<uint8_t> other = sheet(10);
    // An unrecognised texture is dumped as well, though the call returns 0 for it.
    EXPECT_EQ(glyphs_apply(0xabc, 0x25, kSide, kSide, other.data(), kRow), 0);
    unsetenv("QELT_GLYPH_DUMP");
    struct Want {
        std::string name;
        const std::vector<uint8_t>* bytes;
    };
    // Names carry the address in hex, and the kind only for a redrawn sheet, whose dump holds the
    // pixels after the redraw.
    const Want files[] = {{"glyph_1230000_xbox.rgba", &t}, {"glyph_abc.rgba", &other}};
    for (const Want& f : files) {
        std::string p = std::string(dir) + "/" + f.name;
        uint64_t n = 0;
        uint8_t* d = plat_file_read(p.c_str(), &n);
        ASSERT_NE(d, nullptr) << p;
        EXPECT_EQ(n, (uint64_t)kSide * kRow) << p;
        // The size is compared first, so memcmp cannot read past a shorter file.
        EXPECT_TRUE(n == f.bytes->size() && memcmp(d, f.bytes->data(), n) == 0) << p;
        free(d);
        // rmdir removes only an empty folder, so each dump has to go first.
        plat_file_delete(p.c_str());
    }
    rmdir(dir);
}

TEST(GlyphRules, KindFromSettingDeviceAndPadLabels)
{
    struct Case {
        const char* icons;
        int device, south, east, want;
    };
    // A named family wins over device and labels. Otherwise device 1 gives the keyboard, and a
    // gamepad goes by its labels: south 5 is PlayStation, A (1) on the east is Nintendo, and the
    // rest, unknown labels included, Xbox. An unknown setting such as "bogus" acts like "auto".
    const Case cases[] = {
        {"nintendo", 1, 0, 0, 0},   {"xbox", 1, 5, 1, 1},    {"playstation", 2, 1, 2, 2},
        {"keyboard", 2, 5, 0, 3},   {"auto", 1, 5, 0, 3},    {nullptr, 1, 0, 0, 3},
        {"auto", 2, 5, 6, 2},       {"auto", 2, 2, 1, 0},    {"auto", 2, 1, 2, 1},
        {"auto", 2, 0, 0, 1},       {"bogus", 2, 5, 0, 2},   {"bogus", 1, 1, 2, 3},
    };
    for (const Case& k : cases)
        EXPECT_EQ(glyphs::kind_pick(k.icons, k.device, k.south, k.east), k.want)
            << (k.icons ? k.icons : "(null)") << " device " << k.device << " labels " << k.south << "/" << k.east;
    // A layout reported by the pad beats the setting; the setting counts only when the pad gives
    // -1.
    EXPECT_EQ(glyphs::layout_pick(0, "xbox"), 0);
    EXPECT_EQ(glyphs::layout_pick(1, "nintendo"), 1);
    EXPECT_EQ(glyphs::layout_pick(-1, "nintendo"), 0);
    EXPECT_EQ(glyphs::layout_pick(-1, "auto"), 1);
    EXPECT_EQ(glyphs::layout_pick(-1, nullptr), 1);
}

TEST(GlyphRules, GenerationHashesTheKindAndEachActionsFirstBinding)
{
    InputMap empty{};
    for (int kind = 0; kind < 4; kind++) {
        // The kind is mixed into the offset basis, and each of the 26 actions then adds one step
        // with its binding, or 0 when unbound. XOR with 0 changes nothing, so an empty map leaves
        // only the multiplications, which wrap at 32 bits.
        uint32_t h = 0x811c9dc5u ^ (uint32_t)kind;
        for (int a = 0; a < 26; a++)
            h *= 16777619u;
        EXPECT_EQ(glyphs::generation_of(kind, &empty, 1), h) << "kind " << kind;
    }
    InputMap m{};
    m.keys[m.nkeys++] = {23, 17};   // w -> LSTICK_UP
    m.keys[m.nkeys++] = {41, 17};   // a second key of it counts not
    m.pads[1][m.npads[1]++] = {2, 0};   // east -> A, xbox layout
    uint32_t h = 0x811c9dc5u ^ 3u;
    // Action 17 counts with its first key, 23, and A counts as 0: a pad binding must not affect
    // the keyboard's generation.
    for (int a = 0; a < 26; a++)
        h = (h ^ (a == 17 ? 23u : 0u)) * 16777619u;
    EXPECT_EQ(glyphs::generation_of(3, &m, 1), h);
    h = 0x811c9dc5u ^ 1u;
    // For a pad kind it is the other way round: A counts with button 2 and the keys are ignored.
    for (int a = 0; a < 26; a++)
        h = (h ^ (a == 0 ? 2u : 0u)) * 16777619u;
    EXPECT_EQ(glyphs::generation_of(1, &m, 1), h);
    EXPECT_EQ(glyphs::generation_of(1, &m, 0), glyphs::generation_of(1, &empty, 0)) << "the other layout's binding";
}

TEST(GlyphRules, KeyLabelsAndTheCellTable)
{
    struct Case {
        int key;
        const char* want;   // null: drawn as an arrow or a mouse
    };
    // Mostly the ends of each run of keys: 1..26 are letters, 27..36 digits and 70..79 the number
    // pad, while 80 and 200 have no name and give "?".
    const Case cases[] = {
        {0, "-"},     {1, "A"},     {26, "Z"},     {27, "0"},     {36, "9"},     {37, "Space"}, {38, "Tab"},
        {39, "Shift"}, {40, "Ctrl"}, {41, nullptr}, {44, nullptr}, {45, nullptr}, {49, nullptr}, {50, "Enter"},
        {51, "Bksp"}, {52, "Shift"}, {54, "Alt"},  {55, "Caps"},  {61, "PgDn"},  {62, "F2"},    {68, "F9"},
        {69, "F12"},  {70, "Num0"},  {79, "Num9"},  {80, "?"},    {200, "?"},
    };
    for (const Case& k : cases) {
        // The text may sit in a buffer that the next call overwrites, so it is compared before
        // another key is asked for.
        const char* got = glyphs::key_label(k.key);
        if (!k.want)
            EXPECT_EQ(got, nullptr) << "key " << k.key;
        else
            EXPECT_STREQ(got ? got : "(null)", k.want) << "key " << k.key;
    }
    // The pad button numbers the sheet draws by are input's.
    const char* const pads[] = {"south", "east", "west", "north", "lstick", "rstick", "l", "r",
                                "start", "back", "dpad_left", "dpad_up", "dpad_right", "dpad_down", "zl", "zr"};
    // Button 0 means none, so names start at 1 and the table is read one lower.
    for (int p = 1; p <= 16; p++)
        EXPECT_STREQ(input_pad_name(p), pads[p - 1]) << p;
    int kinds[6] = {0};
    for (const glyphs::Meaning& m : glyphs::k_cells)
        kinds[m.kind]++;
    // The six counts add up to 40, the number of cells, so a cell moved from one kind to another
    // shows in two of them.
    EXPECT_EQ(kinds[0], 12);
    EXPECT_EQ(kinds[1], 10);
    EXPECT_EQ(kinds[2], 5);
    EXPECT_EQ(kinds[3], 3);
    EXPECT_EQ(kinds[4], 3);
    EXPECT_EQ(kinds[5], 7);
}

}  // namespace

// The button sheet through the real texture upload on lavapipe (the display
// of test.sh, validation on): a synthetic sheet swizzled into a mirrored
// texture's storage, uploaded at first use and read back redrawn; after a
// rebinding, the present's refresh (vk_glyphs_due, then vk_glyphs_redo, as
// each present asks them) draws it again, no sooner than 100 ms after the
// last poll. Also through the prefetch thread, which uploads without the
// texture lock. Every test runs in its own process (QELT_TEX_PREFETCH is read
// once).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/tex/dev_fixture/tex_dev_fixture.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/glyphs/glyphs.h"
#include "ui/glyphs/tests/sheet_fixture.h"

// glyph_compose is wrapped in this binary (CMakeLists.txt: --wrap): armed, the
// first cell composed switches the icon family, as a player picking up another
// device while the sheet is being redrawn does.
std::atomic<int> g_switch_mid_redraw{0};
extern "C" void __real__Z13glyph_composePK11GlyphCanvasPhmPK9GlyphLook(const GlyphCanvas*, uint8_t*, size_t,
                                                                        const GlyphLook*);
extern "C" void __wrap__Z13glyph_composePK11GlyphCanvasPhmPK9GlyphLook(const GlyphCanvas* c, uint8_t* out,
                                                                        size_t stride, const GlyphLook* look)
{
    if (g_switch_mid_redraw.exchange(0))
        setenv("QELT_BUTTON_ICONS", "playstation", 1);
    __real__Z13glyph_composePK11GlyphCanvasPhmPK9GlyphLook(c, out, stride, look);
}

namespace {

using namespace glyph_fixture;

// The texture folder's heap and CPU-cached pool (mirrored textures), with
// input's bindings at their defaults and Roboto as the labels' font.
struct SheetUpload : tex_dev::HeapAndPool {
    uint8_t* font = nullptr;

    void SetUp() override
    {
        setenv("QELT_INPUT", "none", 1);
        setenv("QELT_BUTTON_ICONS", "xbox", 1);
        InputMap m;
        input_map_snapshot(&m);
        input_map_reset();
        uint64_t n = 0;
        font = plat_file_read(GLYPH_ROBOTO, &n);
        ASSERT_NE(font, nullptr);
        ASSERT_EQ(glyph_font_set(font), 1);
        tex_dev::HeapAndPool::SetUp();
    }
    void TearDown() override
    {
        unsetenv("QELT_TEX_PREFETCH");
        tex_dev::HeapAndPool::TearDown();
        glyphs_test_accept(nullptr, 0);
        glyph_font_set(nullptr);
        free(font);
    }

    tex_t texture(uint64_t off, int format)
    {
        tex_t t;
        memset(&t, 0, sizeof t);
        t.pool = &pool;
        t.mem = pool.mem + off;
        t.off = (int64_t)off;
        t.d.target = 1;
        t.d.format = format;
        t.d.width = kSide;
        t.d.height = kSide;
        t.d.depth = 1;
        t.d.levels = 1;
        t.d.swizzle_r = 2, t.d.swizzle_g = 3, t.d.swizzle_b = 4, t.d.swizzle_a = 5;
        nvn_tex_layout(&t.d, &t.L);
        return t;
    }
    std::vector<uint8_t> image(const VkTexImage* img) { return tex_dev::raw_level(img, 0, 0, kSide, kSide, 4); }
};

TEST_F(SheetUpload, TheSheetIsReadBackRedrawnAndAgainAfterARebinding)
{
    EXPECT_EQ(vk_glyphs_due(), 0) << "no sheet yet";
    const std::vector<uint8_t> s = sheet(21);
    uint64_t h = fnv64(s);
    glyphs_test_accept(&h, 1);
    tex_t t = texture(0, 37);
    ASSERT_EQ(nvn_swizzle(&t.d, 0, 0, s.data(), kRow, t.mem), 0);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    std::vector<uint8_t> got = image(img);
    EXPECT_EQ(cell_of(got, 0), expected([](GlyphCanvas* c) { glyph_round(c, kBox, "A"); })) << "redrawn at upload";
    EXPECT_EQ(cell_of(got, 8), cell_of(s, 8)) << "a cell without meaning keeps the art";
    EXPECT_EQ(memcmp(got.data(), s.data(), 500 * (size_t)kRow), 0) << "rows outside the cells";
    std::vector<uint8_t> stored(s.size());
    ASSERT_EQ(nvn_deswizzle(&t.d, 0, 0, t.mem, stored.data(), kRow), 0);
    EXPECT_EQ(stored, s) << "the game's storage is never written";

    // Nothing changed: the present's polls find nothing to do.
    plat_sleep_ns(120000000);
    EXPECT_EQ(vk_glyphs_due(), 0);

    // A on east; the next poll within 100 ms waits, the one 200 ms later redraws.
    input_map_set_pad(&input_map, 0, 1, 2);
    EXPECT_EQ(vk_glyphs_due(), 0) << "polled less than 100 ms ago";
    plat_sleep_ns(200000000);
    ASSERT_EQ(vk_glyphs_due(), 1);
    vk_glyphs_redo();
    got = image(img);
    EXPECT_EQ(cell_of(got, 0), expected([](GlyphCanvas* c) { glyph_round(c, kBox, "B"); })) << "after the rebinding";
    plat_sleep_ns(200000000);
    EXPECT_EQ(vk_glyphs_due(), 0) << "drawn for the current generation";

    // Another kind through the same refresh, 200 ms on.
    setenv("QELT_BUTTON_ICONS", "nintendo", 1);
    plat_sleep_ns(200000000);
    ASSERT_EQ(vk_glyphs_due(), 1);
    vk_glyphs_redo();
    EXPECT_EQ(image(img), s) << "the game's own art";
}

// The generation the upload remembers is the one the sheet was drawn for, not
// the one current when the redraw returned: a switch during the redraw is
// drawn at the next poll instead of being taken as drawn.
TEST_F(SheetUpload, ASwitchDuringTheRedrawIsDrawnAtTheNextPoll)
{
    const std::vector<uint8_t> s = sheet(24);
    uint64_t h = fnv64(s);
    glyphs_test_accept(&h, 1);
    tex_t t = texture(0, 37);
    ASSERT_EQ(nvn_swizzle(&t.d, 0, 0, s.data(), kRow, t.mem), 0);
    g_switch_mid_redraw.store(1);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(g_switch_mid_redraw.load(), 0) << "the upload redrew the sheet";
    EXPECT_EQ(cell_of(image(img), 0), expected([](GlyphCanvas* c) { glyph_round(c, kBox, "A"); }))
        << "drawn for the kind at the redraw's start";
    plat_sleep_ns(120000000);
    ASSERT_EQ(vk_glyphs_due(), 1) << "the sheet shows xbox icons while the player is on playstation";
    vk_glyphs_redo();
    EXPECT_EQ(cell_of(image(img), 0), expected([](GlyphCanvas* c) { glyph_ps_face(c, kBox, 0); }));
    plat_sleep_ns(120000000);
    EXPECT_EQ(vk_glyphs_due(), 0);
}

TEST_F(SheetUpload, AnotherTextureOfTheSameSizeUploadsAsItIs)
{
    const std::vector<uint8_t> s = sheet(22);
    uint64_t h = fnv64(s) ^ 1;   // accepted: some other sheet
    glyphs_test_accept(&h, 1);
    tex_t t = texture(0, 37);
    ASSERT_EQ(nvn_swizzle(&t.d, 0, 0, s.data(), kRow, t.mem), 0);
    const VkTexImage* img = vk_texture_get(&t);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(image(img), s);
}

// The prefetch thread makes and uploads the registered sheet ahead of its
// first use: the hook redraws it there, and the present's refresh follows.
TEST_F(SheetUpload, ASheetUploadedByThePrefetchThreadIsRedrawnAndRefreshed)
{
    setenv("QELT_TEX_PREFETCH", "1", 1);
    const std::vector<uint8_t> s = sheet(23);
    uint64_t h = fnv64(s);
    glyphs_test_accept(&h, 1);
    tex_t t = texture(0, 37);
    ASSERT_EQ(nvn_swizzle(&t.d, 0, 0, s.data(), kRow, t.mem), 0);
    vk_tex_prefetch_note(&t);
    TexPfCounts c{};
    for (uint64_t until = plat_now_ns() + 60000000000ull; plat_now_ns() < until && !c.made; plat_sleep_ms(5))
        tex_pf_counts(&c);
    ASSERT_EQ(c.made, 1u);
    vk_texture_lock();
    Tex* e = entries_at((uint64_t)(uintptr_t)t.mem);
    vk_texture_unlock();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->n_up, 1u) << "uploaded once, on the prefetch thread";
    const VkTexImage* img = &e->pub;
    EXPECT_EQ(cell_of(image(img), 0), expected([](GlyphCanvas* g) { glyph_round(g, kBox, "A"); }));
    input_map_set_pad(&input_map, 0, 1, 2);
    plat_sleep_ns(200000000);
    ASSERT_EQ(vk_glyphs_due(), 1) << "the prefetch thread's upload made the sheet known";
    vk_glyphs_redo();
    EXPECT_EQ(e->n_up, 2u);
    EXPECT_EQ(cell_of(image(img), 0), expected([](GlyphCanvas* g) { glyph_round(g, kBox, "B"); }));
    EXPECT_EQ(vk_texture_get(&t), img) << "the first use takes the prefetched record";
}

}  // namespace

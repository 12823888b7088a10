// Dear ImGui's RenderText with the visual-line hook: a text with a line that
// needs reordering is drawn as its pieces' visual forms would be unhooked.
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_headless.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"

// Each test draws a text through RenderText with this hook set and compares the vertices with
// those of its pieces drawn unhooked, already in visual form and one below another. The hook is a
// global, so hooked() sets it for a single draw and clears it again; otherwise plain() would have
// its pieces reordered a second time. RenderHook runs this with the default font and a simple
// reversal, RenderHookArabic with the menu's fonts and visual_line.
extern int (*GImFontVisualLine)(const char* begin, const char* end, char* out, int cap);

namespace {

// A stand-in reordering: a line with a '~' is written backwards.
int g_calls;
// Returns the number of bytes written, without a terminator, or -1 when the line needs no
// reordering or does not fit in cap. Calls that return -1 are counted too.
int backwards(const char* s, const char* e, char* out, int cap)
{
    g_calls++;
    if (!memchr(s, '~', e - s))
        return -1;
    int n = (int)(e - s);
    if (n > cap)
        return -1;
    for (int i = 0; i < n; i++)
        out[i] = s[n - 1 - i];
    return n;
}

// Builds the expected text for the tests. It reverses bytes, as the hook does, so it suits ASCII
// samples only.
std::string backwards(const std::string& s)
{
    return std::string(s.rbegin(), s.rend());
}

struct Verts {
    std::vector<ImDrawVert> v;
    // The comparison is exact, with no tolerance, and depends on vertex order: a glyph moved by a
    // fraction of a pixel or drawn in another order makes the two differ.
    bool operator==(const Verts& o) const
    {
        if (v.size() != o.v.size())
            return false;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i].pos.x != o.v[i].pos.x || v[i].pos.y != o.v[i].pos.y || v[i].uv.x != o.v[i].uv.x ||
                v[i].uv.y != o.v[i].uv.y || v[i].col != o.v[i].col)
                return false;
        return true;
    }
};

class RenderHook : public ::testing::Test {
protected:
    ImguiHeadless im{640, 480};
    ImFont* font = nullptr;
    UiVisualLineFn hook = backwards;
    float size = 20.0f;
    // The start is fractional on purpose of the comparison: plain() steps from 20.7 to 40.7, and
    // its vertices must still equal those of one hooked draw.
    ImVec2 pos{10.3f, 20.7f};
    ImVec4 clip{0, 0, 640, 480};
    const ImU32 col = 0xFFFFFFFF;

    void SetUp() override
    {
        // The font goes into the atlas before the frame begins.
        font = ImGui::GetIO().Fonts->AddFontDefault();
        im.begin();
    }
    void TearDown() override
    {
        // The hook outlives the fixture, so it is cleared here even when a test or SetUp stopped
        // early.
        GImFontVisualLine = nullptr;
        im.end();
    }
    // The vertices that fn adds to a draw list of this frame.
    template <class F> Verts draw(F fn)
    {
        ImDrawList* dl = ImGui::GetBackgroundDrawList();
        // Draws of one test share the frame's draw list, so only what lies past this mark belongs
        // to fn. It is an index because the buffer may move as it grows.
        int v0 = dl->VtxBuffer.Size;
        fn(dl);
        Verts r;
        r.v.assign(dl->VtxBuffer.Data + v0, dl->VtxBuffer.Data + dl->VtxBuffer.Size);
        return r;
    }
    Verts hooked(const std::string& text, float wrap)
    {
        GImFontVisualLine = hook;
        // Counting restarts here, so g_calls afterwards tells the hook calls of this one draw.
        g_calls = 0;
        Verts r = draw([&](ImDrawList* dl) {
            font->RenderText(dl, size, pos, col, clip, text.data(), text.data() + text.size(), wrap, false);
        });
        GImFontVisualLine = nullptr;
        return r;
    }
    // The pieces drawn unhooked one line below another.
    Verts plain(const std::vector<std::string>& pieces)
    {
        return draw([&](ImDrawList* dl) {
            float y = pos.y;
            for (const std::string& p : pieces) {
                font->RenderText(dl, size, ImVec2(pos.x, y), col, clip, p.data(), p.data() + p.size(), 0.0f, false);
                // One line is exactly the font size high, matching the step RenderText takes
                // between lines.
                y += size;
            }
        });
    }
};

TEST_F(RenderHook, OnlyTheSecondLineReorderedDrawsLineByLine)
{
    Verts got = hooked("plain words\nrtl~ line\nlast", 0.0f);
    EXPECT_TRUE(got == plain({"plain words", backwards("rtl~ line"), "last"}));
    EXPECT_GT(got.v.size(), 0u);
}

TEST_F(RenderHook, WrappedPiecesAreReorderedOneByOne)
{
    std::string line = "aaaa bbbb~ cccc dddd~ eeee";
    // Wide enough for the first two words and the space after them, so the rest must wrap.
    float wrap = font->CalcTextSizeA(size, FLT_MAX, 0.0f, "aaaa bbbb~ ").x;
    // Where Dear ImGui wraps the logical text, piece by piece.
    std::vector<std::string> pieces;
    const char* s = line.c_str();
    const char* e = s + line.size();
    while (s < e) {
        const char* w = font->CalcWordWrapPosition(size, s, e, wrap);
        pieces.push_back(std::string(s, w));
        s = w;
        // The blanks at a break belong to neither piece; kept, they would shift the next piece to
        // the right.
        while (s < e && *s == ' ')
            s++;
    }
    ASSERT_GE(pieces.size(), 3u);
    // Breaks are found in logical order first and each piece is reversed alone. Pieces without a
    // '~' stay as they are, because the hook declines them.
    for (std::string& p : pieces)
        if (p.find('~') != std::string::npos)
            p = backwards(p);
    EXPECT_TRUE(hooked(line, wrap) == plain(pieces));
}

TEST_F(RenderHook, TextWithoutReorderingTakesTheUsualPath)
{
    for (float wrap : {0.0f, 60.0f}) {
        std::string text = "no line here\nneeds reordering at all";
        Verts want = draw([&](ImDrawList* dl) {
            font->RenderText(dl, size, pos, col, clip, text.data(), text.data() + text.size(), wrap, false);
        });
        EXPECT_TRUE(hooked(text, wrap) == want) << wrap;
        // The text has two lines, and the count stays 2 at wrap width 60 as well: the hook is
        // asked per line, not per wrapped piece.
        EXPECT_EQ(g_calls, 2) << "one look at each line";
    }
}

TEST_F(RenderHook, LinesBelowTheClipAreNotDrawn)
{
    // The clip now ends at 20.7 + 10 = 30.7. The first line starts above that, the second would
    // start at 40.7.
    clip.w = pos.y + size * 0.5f;
    EXPECT_TRUE(hooked("one~\ntwo~\nthree~", 0.0f) == plain({"~eno"}));
}

// The same with the menu's fonts and reordering on shaped Arabic (stored in
// logical order as presentation forms).
const char kArabic[] = "\xEF\xBA\x91\xEF\xBB\xA4\xEF\xBA\xAE \xEF\xBB\x9F\xEF\xBA\x98\xEF\xBA\xB8\xEF\xBA\xAE (12) "
                       "\xEF\xBA\x8D\xEF\xBB\x9F\xEF\xBB\xA4\xEF\xBB\xA8\xEF\xBA\xAE \xEF\xBB\x9F\xEF\xBB\xA0 Qelt 2";

class RenderHookArabic : public RenderHook {
protected:
    // Replaces the base SetUp instead of calling it: Fonts[0] must be the menu's font, and the
    // frame may begin only once.
    void SetUp() override
    {
        menu_look_fonts(1.0f);   // installs visual_line
        ASSERT_EQ(GImFontVisualLine, &visual_line);
        GImFontVisualLine = nullptr;   // hooked() sets it for its own draw
        font = ImGui::GetIO().Fonts->Fonts[0];
        size = 26.0f;
        hook = visual_line;
        im.begin();
    }
    // A negative result means the line needs no reordering or failed, and the text is then
    // expected unchanged.
    static std::string visual(const std::string& s)
    {
        char out[2048];
        int n = visual_line(s.data(), s.data() + s.size(), out, sizeof out);
        return n < 0 ? s : std::string(out, n);
    }
};

TEST_F(RenderHookArabic, ArabicOnlyOnTheSecondLineIsDrawnInItsVisualForm)
{
    std::string line2 = kArabic;
    // If the sample read the same in both orders, the comparisons below would prove nothing.
    ASSERT_NE(visual(line2), line2);
    Verts got = hooked("Player 1 (battery)\n" + line2, 0.0f);
    EXPECT_TRUE(got == plain({"Player 1 (battery)", visual(line2)}));
    EXPECT_FALSE(got == plain({"Player 1 (battery)", line2}));
}

TEST_F(RenderHookArabic, WrappedArabicPiecesAreEachInTheirVisualForm)
{
    std::string line = std::string(kArabic) + " " + kArabic;
    // The line holds two copies of the sample and a space, and each piece at most 0.7 of a copy,
    // so at least three pieces come out.
    float wrap = font->CalcTextSizeA(size, FLT_MAX, 0.0f, kArabic).x * 0.7f;
    std::vector<std::string> pieces;
    const char* s = line.c_str();
    const char* e = s + line.size();
    while (s < e) {
        const char* w = font->CalcWordWrapPosition(size, s, e, wrap);
        // Each piece is reordered after the break. Reordering the whole line first would put its
        // last words on the first piece.
        pieces.push_back(visual(std::string(s, w)));
        s = w;
        while (s < e && *s == ' ')
            s++;
    }
    ASSERT_GE(pieces.size(), 3u);
    // An unreordered line in front checks that explicit line breaks and wrapping work together in
    // one draw.
    std::vector<std::string> all = {"Notice"};
    all.insert(all.end(), pieces.begin(), pieces.end());
    EXPECT_TRUE(hooked("Notice\n" + line, wrap) == plain(all));
}

}  // namespace

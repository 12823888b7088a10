// Dear ImGui's RenderText of one Latin menu line, with and without the
// visual-line hook (the hook's cost on text that needs no reordering: one
// decoding pass per line).
#include <benchmark/benchmark.h>

#include "imgui.h"
#include "imgui_headless.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"

extern int (*GImFontVisualLine)(const char* begin, const char* end, char* out, int cap);

namespace {

const char kLine[] = "Shows the frame rate and the frame time in a corner of the screen";

int no_line(const char*, const char*, char*, int) { return -1; }

void render_line(benchmark::State& state, UiVisualLineFn hook)
{
    ImguiHeadless im(1920, 1080);
    menu_look_fonts(1.0f);
    im.begin();
    ImFont* font = ImGui::GetFont();
    float size = ImGui::GetFontSize();
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    const ImVec4 clip(0, 0, 1920, 1080);
    GImFontVisualLine = hook;
    // The glyphs are baked before the timing starts.
    font->RenderText(dl, size, ImVec2(10, 10), 0xFFFFFFFF, clip, kLine, nullptr, 0.0f, false);
    for (auto _ : state) {
        dl->VtxBuffer.resize(0);
        dl->IdxBuffer.resize(0);
        dl->CmdBuffer.resize(1);
        dl->CmdBuffer[0].ElemCount = 0;
        dl->CmdBuffer[0].IdxOffset = 0;
        dl->CmdBuffer[0].VtxOffset = 0;
        dl->_VtxCurrentIdx = 0;
        dl->_VtxWritePtr = dl->VtxBuffer.Data;
        dl->_IdxWritePtr = dl->IdxBuffer.Data;
        font->RenderText(dl, size, ImVec2(10, 10), 0xFFFFFFFF, clip, kLine, nullptr, 0.0f, false);
        benchmark::DoNotOptimize(dl->VtxBuffer.Data);
    }
    GImFontVisualLine = nullptr;
    im.end();
}

void BM_RenderTextLatinUnhooked(benchmark::State& state) { render_line(state, nullptr); }
void BM_RenderTextLatinHooked(benchmark::State& state) { render_line(state, visual_line); }
// The hook's own share: a hook that declines every line at once.
void BM_RenderTextLatinHookedDeclining(benchmark::State& state) { render_line(state, no_line); }

void BM_VisualLineLatin(benchmark::State& state)
{
    char out[2048];
    for (auto _ : state) {
        int n = visual_line(kLine, kLine + sizeof kLine - 1, out, sizeof out);
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

BENCHMARK(BM_VisualLineLatin);
BENCHMARK(BM_RenderTextLatinUnhooked);
BENCHMARK(BM_RenderTextLatinHooked);
BENCHMARK(BM_RenderTextLatinHookedDeclining);
BENCHMARK_MAIN();

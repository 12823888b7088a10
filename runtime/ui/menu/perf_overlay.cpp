// The performance overlay's frame-rate line: the present-time accounting, the
// 1 % and 0.1 % lows over the last 1000 game frames, and its drawing.
#include <algorithm>
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "imgui.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

enum { RING = 1000 };
uint32_t g_ring[RING];
int g_head, g_count;

int64_t g_perf_ver = -1;
int g_perf_mode;
uint64_t g_perf_last_ns, g_perf_last_frame, g_perf_game_ns, g_perf_win_ns, g_perf_max_ns;
int g_perf_frames, g_perf_game;
float g_perf_game_fps, g_perf_shown_fps;
char g_perf_text[96];

}  // namespace

void perf_lows_reset(void) { g_head = g_count = 0; }

void perf_lows_add(uint64_t frame_ns)
{
    g_ring[g_head] = (uint32_t)(frame_ns / 1000);
    g_head = (g_head + 1) % RING;
    if (g_count < RING)
        g_count++;
}

int perf_lows_fps(float* low1, float* low01)
{
    if (g_count < 100)
        return 0;
    uint32_t s[RING];
    memcpy(s, g_ring, sizeof(uint32_t) * (size_t)g_count);
    std::sort(s, s + g_count);
    uint32_t a = s[g_count - g_count / 100], b = s[g_count - 1];
    *low1 = a ? 1e6f / (float)a : 0;
    *low01 = b ? 1e6f / (float)b : 0;
    return 1;
}

int perf_mode(void) { return g_perf_mode; }

void perf_account(uint64_t frame, uint64_t now)
{
    uint32_t ver = cfg_version();
    if ((int64_t)ver != g_perf_ver) {
        g_perf_ver = ver;
        const char* m = cfg_get("QELT_PERF_OVERLAY");
        int mode = m && strcmp(m, "full") == 0 ? 2 : m && strcmp(m, "fps") == 0 ? 1 : 0;
        if (mode != g_perf_mode) {
            g_perf_mode = mode;
            g_perf_last_ns = g_perf_game_ns = 0;
            g_perf_text[0] = 0;
            perf_lows_reset();
        }
    }
    if (!g_perf_mode)
        return;
    uint64_t diff = now - g_perf_last_ns;
    if (!g_perf_last_ns || diff > 2000000000ull) {
        g_perf_max_ns = g_perf_win_ns = 0;
        g_perf_game = g_perf_frames = 0;
        g_perf_game_ns = 0;
    } else {
        if (frame != g_perf_last_frame) {
            if (g_perf_game_ns)
                perf_lows_add(now - g_perf_game_ns);
            g_perf_game_ns = now;
            g_perf_game++;
        }
        g_perf_win_ns += diff;
        g_perf_frames++;
        g_perf_max_ns = std::max(g_perf_max_ns, diff);
        if (g_perf_win_ns >= 500000000ull) {
            double rate = 1e9 / (double)g_perf_win_ns;
            g_perf_game_fps = (float)(g_perf_game * rate);
            g_perf_shown_fps = (float)(g_perf_frames * rate);
            const char* fg = cfg_get("QELT_FRAMEGEN");
            int n;
            if (fg && *fg && strcmp(fg, "off") != 0)
                n = snprintf(g_perf_text, sizeof g_perf_text, menu_text(UI_PERF_LINE_FPS_FG), g_perf_game_fps,
                             g_perf_shown_fps);
            else
                n = snprintf(g_perf_text, sizeof g_perf_text, menu_text(UI_PERF_LINE_FPS), g_perf_shown_fps);
            float l1, l01;
            if (n >= 0 && n < (int)sizeof g_perf_text && perf_lows_fps(&l1, &l01))
                snprintf(g_perf_text + n, sizeof g_perf_text - (size_t)n, "  1%% %.0f  0.1%% %.0f", l1, l01);
            g_perf_win_ns = g_perf_max_ns = 0;
            g_perf_frames = g_perf_game = 0;
        }
    }
    g_perf_last_frame = frame;
    g_perf_last_ns = now;
}

const char* perf_line(void) { return g_perf_text; }

void perf_draw(const MenuTarget* t, float scale)
{
    // The full window needs the sampler of the diagnostics, not built yet:
    // both modes show the frame-rate line.
    if (!g_perf_mode || !g_perf_text[0])
        return;
    ImDrawList* dl = menu_is_open() ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList();
    float p = 6 * scale;
    ImVec2 sz = ImGui::CalcTextSize(g_perf_text);
    float right = (float)t->width - 12 * scale, top = 12 * scale;
    ImVec2 a(right - sz.x - 2 * p, top), b(right, top + sz.y + 2 * p);
    dl->AddRectFilled(a, b, 0x96000000, 4 * scale);
    dl->AddText(ImVec2(a.x + p, a.y + p), 0xEBFFFFFF, g_perf_text);
}

// The notice banner: one message at the top of the screen for a few seconds.
#include <atomic>
#include <string.h>

#include "imgui.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"

namespace {

PlatMutex g_lock;
char g_text[MENU_NOTICE_MAX + 1];
std::atomic<uint64_t> g_until{0};   // end time in ns; 0: no notice yet

// Length of the longest prefix of s[0, n) that ends on a UTF-8 character
// boundary and fits in max bytes.
size_t utf8_cut(const char* s, size_t n, size_t max)
{
    if (n <= max)
        return n;
    size_t k = max;
    while (k > 0 && ((unsigned char)s[k] & 0xC0) == 0x80)
        k--;
    return k;
}

}  // namespace

void menu_notice(const char* text, int seconds)
{
    if (!text)
        text = "";
    size_t n = utf8_cut(text, strlen(text), MENU_NOTICE_MAX);
    uint64_t ns = (uint64_t)(seconds > 0 ? seconds : 0) * 1000000000ull;
    plat_mutex_lock(&g_lock);
    memcpy(g_text, text, n);
    g_text[n] = 0;
    g_until.store(plat_now_ns() + ns, std::memory_order_release);
    plat_mutex_unlock(&g_lock);
}

bool menu_notice_shown(void)
{
    uint64_t until = g_until.load(std::memory_order_acquire);
    return until && plat_now_ns() < until;
}

uint64_t menu_notice_text(char* out, size_t cap)
{
    plat_mutex_lock(&g_lock);
    if (out && cap) {
        size_t n = utf8_cut(g_text, strlen(g_text), cap - 1);
        memcpy(out, g_text, n);
        out[n] = 0;
    }
    // Read under the lock: the end time belongs to the text copied.
    uint64_t until = g_until.load(std::memory_order_acquire);
    plat_mutex_unlock(&g_lock);
    return until;
}

void menu_notice_draw(float width, float scale)
{
    char text[MENU_NOTICE_MAX + 1];
    uint64_t until = menu_notice_text(text, sizeof text);
    if (!until || plat_now_ns() >= until)
        return;
    ImFont* font = ImGui::GetFont();
    float size = ImGui::GetFontSize();
    // A long translation wraps instead of running off both edges.
    float wrap = width * 0.9f;
    ImVec2 t = font->CalcTextSizeA(size, FLT_MAX, wrap, text);
    float d = 8.0f * scale;
    float x = (width - t.x) * 0.5f - d;
    float y = 12.0f * scale;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + t.x + 2 * d, y + t.y + 2 * d), 0xB4000000, 4.0f * scale);
    dl->AddText(font, size, ImVec2(x + d, y + d), 0xF5FFFFFF, text, nullptr, wrap);
}

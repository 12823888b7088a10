// The text entry of the game's requests: a digits keypad drawn by the menu
// overlay, answering the guest thread that waits in text_entry_ask; the path
// for a native keyboard (nothing drives it in this build); the keypad test.
#include <atomic>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "imgui.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

// Carries one text request at a time from a blocked asker to whatever shows it, and the answer
// back. text_entry_ask fills the shared globals, sets g_state to 1 and waits on g_cond.
// text_entry_draw edits g_digits in place, or text_entry_pending copies the request out for
// text_entry_answer. Both ways end in answer(), which accepts a result just for the serial still
// waiting and sets g_state to 2; the asker then copies the text and returns to 0.
PlatMutex g_lock;      // the asker holds it for the whole request but its waits
PlatMutex g_answer;    // orders answers against each other and the asker's take
PlatCond g_cond;
bool g_cond_made;
std::atomic<int> g_state{0};   // 0 idle, 1 asked, 2 answered
std::atomic<uint32_t> g_serial{0};
int g_kind;
char g_prompt[772];
int g_max, g_min, g_password, g_n;
char g_digits[1501];
int g_result;
int g_focus;
std::atomic<int> g_drawn{0}, g_opened{0}, g_native{0};
uint32_t g_drawn_serial;   // present thread: the request the keypad shows

// Byte length of s cut to at most max without splitting a character: "aé" is 61 C3 A9, so max 2
// finds the continuation byte A9 at s[2], steps back to C3 and returns 1.
size_t utf8_cut(const char* s, size_t max)
{
    size_t n = strlen(s);
    if (n <= max)
        return n;
    while (max > 0 && ((unsigned char)s[max] & 0xC0) == 0x80)
        max--;
    return max;
}

// Answers request serial when it still waits. Any thread.
bool answer(uint32_t serial, int result, const char* text)
{
    plat_mutex_lock(&g_answer);
    // A late answer to an earlier request fails on the serial, one to a finished request on the
    // state.
    bool ok = g_state.load() == 1 && g_serial.load() == serial;
    if (ok) {
        g_result = result;
        // Null keeps g_digits as it is: the keypad has already typed its digits there.
        if (text) {
            size_t n = utf8_cut(text, sizeof g_digits - 1);
            memcpy(g_digits, text, n);
            g_digits[n] = 0;
        }
        g_state.store(2);
        plat_cond_broadcast(&g_cond);
    }
    plat_mutex_unlock(&g_answer);
    return ok;
}

// The keypad test.
std::atomic<int64_t> g_test_at{-2};   // -2 not read, -1 never

// Needs a thread of its own, because text_entry_ask blocks until the present thread draws the
// keypad and answers.
void keypad_test_thread(void*)
{
    input_block(1);
    char out[16];
    int r = text_entry_ask(0, "Test: a 6-digit code", "", 6, 6, 0, out, sizeof out);
    input_block(0);
    rt_log("keypad test: %s \"%s\"", r > 0 ? "OK" : r == 0 ? "cancelled" : "not drawn", r >= 0 ? out : "");
}

}  // namespace

int text_entry_has_keyboard(void) { return g_native.load(); }
int text_entry_up(void) { return g_state.load(std::memory_order_relaxed) == 1; }
int text_entry_opened(void) { return g_opened.exchange(0); }
void text_entry_native(int on) { g_native.store(on ? 1 : 0); }

int text_entry_ask(int kind, const char* prompt, const char* initial, int min_len, int max_len, int password,
                   char* out, size_t cap)
{
    if ((kind != 0 && !g_native.load()) || cap == 0)
        return -1;
    plat_mutex_lock(&g_lock);
    plat_mutex_lock(&g_answer);
    if (!g_cond_made) {
        plat_cond_init(&g_cond);
        g_cond_made = true;
    }
    snprintf(g_prompt, sizeof g_prompt, "%.*s", (int)utf8_cut(prompt ? prompt : "", sizeof g_prompt - 1),
             prompt ? prompt : "");
    g_kind = kind;
    g_max = max_len >= 1 && max_len <= 500 ? max_len : 500;
    // Typed digits must fit in out with the NUL: cap 16 lowers a maximum of 500 to 15.
    if (kind == 0 && (size_t)g_max > cap - 1)
        g_max = (int)(cap - 1);
    // Kept within g_max, or OK would stay disabled even at full length: min 8 with max 6 becomes
    // 6.
    g_min = min_len < 0 ? 0 : min_len > g_max ? g_max : min_len;
    g_password = password;
    g_n = 0;
    g_digits[0] = 0;
    if (kind == 0) {
        for (const char* p = initial ? initial : ""; *p && g_n < g_max; p++)
            if (*p >= '0' && *p <= '9')
                g_digits[g_n++] = *p;
        g_digits[g_n] = 0;
    } else if (initial) {
        size_t n = utf8_cut(initial, sizeof g_digits - 1);
        memcpy(g_digits, initial, n);
        g_digits[n] = 0;
    }
    g_serial.fetch_add(1);
    g_focus = 1;
    g_drawn.store(0);
    g_opened.store(1);
    // Publishes the request: text_entry_draw reads the fields without g_answer, so they must be
    // set by now.
    g_state.store(1);
    uint64_t t0 = plat_now_ns();
    int result = -1;
    for (;;) {
        // Releases g_answer alone, so an answer can come in while g_lock keeps a second asker out.
        // The 100 ms limit lets the loop check the deadline below, as nothing signals an undrawn
        // request.
        plat_cond_wait_ns(&g_cond, &g_answer, 100000000ull);
        if (g_state.load() != 1) {
            result = g_result;
            break;
        }
        // Applies until the first draw or text_entry_pending; after that the wait has no limit.
        // State 0 makes a late answer fail.
        if (!g_drawn.load() && plat_now_ns() - t0 > 3000000000ull) {
            g_state.store(0);
            plat_mutex_unlock(&g_answer);
            plat_mutex_unlock(&g_lock);
            return -1;
        }
    }
    // A cancel writes an empty string; a failure leaves out untouched.
    if (result >= 0) {
        const char* t = result > 0 ? g_digits : "";
        size_t n = utf8_cut(t, cap - 1);
        memcpy(out, t, n);
        out[n] = 0;
    }
    g_state.store(0);
    plat_mutex_unlock(&g_answer);
    plat_mutex_unlock(&g_lock);
    return result;
}

// Copies the waiting request and marks it drawn, which ends the 3 second limit. The copies take
// their sizes from ask, whose arrays must not be larger than g_prompt and g_digits.
int text_entry_pending(TextEntryAsk* ask)
{
    plat_mutex_lock(&g_answer);
    bool up = g_state.load() == 1;
    if (up) {
        ask->serial = g_serial.load();
        ask->kind = g_kind;
        ask->min_len = g_min;
        ask->max_len = g_max;
        ask->password = g_password;
        memcpy(ask->prompt, g_prompt, sizeof ask->prompt);
        memcpy(ask->text, g_digits, sizeof ask->text);
        g_drawn.store(1);
    }
    plat_mutex_unlock(&g_answer);
    return up;
}

int text_entry_answer(uint32_t serial, int confirmed, const char* text)
{
    return answer(serial, confirmed ? 1 : 0, confirmed ? text : "") ? 1 : 0;
}

void text_entry_fail(void)
{
    if (g_state.load() == 1)
        answer(g_serial.load(), -1, nullptr);
}

void text_entry_test(uint64_t frame)
{
    int64_t at = g_test_at.load();
    if (at == -2) {
        const char* v = cfg_get("QELT_KEYPAD_TEST");
        at = v && *v ? strtoll(v, nullptr, 10) : -1;
        g_test_at.store(at);
    }
    if (at < 0 || frame < (uint64_t)at)
        return;
    // Stored before the spawn so that later frames do not start a second test.
    g_test_at.store(-1);
    plat_thread_spawn(keypad_test_thread, nullptr, "keypad-test", 0);
}

void text_entry_draw(float width, float height, float scale)
{
    if (g_state.load() != 1)
        return;
    uint32_t serial = g_serial.load();
    if (g_kind != 0) {
        answer(serial, -1, nullptr);
        return;
    }
    g_drawn.store(1);
    bool first = serial != g_drawn_serial;
    g_drawn_serial = serial;
    // The asker changes the request only before g_state becomes 1, and this
    // thread is the only one changing the digits while it is 1.
    const ImGuiStyle& st = ImGui::GetStyle();
    const char* ok = menu_text(UI_KEYPAD_OK);
    const char* del = menu_text(UI_KEYPAD_DELETE);
    float kw = 76 * scale;
    // The keys share one width, widened for the longer translated label: kw 100 with spacing 8
    // makes row 316.
    kw = fmaxf(kw, ImGui::CalcTextSize(ok).x + 2 * st.FramePadding.x);
    kw = fmaxf(kw, ImGui::CalcTextSize(del).x + 2 * st.FramePadding.x);
    float kh = 0.8f * kw, row = 3 * kw + 2 * st.ItemSpacing.x;
    ImGui::SetNextWindowPos(ImVec2(width * 0.5f, height * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowBgAlpha(0.94f);
    if (first)
        ImGui::SetNextWindowFocus();
    ImGui::Begin("##keypad", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoSavedSettings);
    if (g_prompt[0]) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + row);
        ImGui::TextUnformatted(g_prompt);
        ImGui::PopTextWrapPos();
    }
    char line[1502];
    keypad_line(g_digits, g_n, g_max, g_password, line, sizeof line);
    ImGui::SetWindowFontScale(1.6f);
    ImGui::TextUnformatted(line);
    ImGui::SetWindowFontScale(1.0f);
    // The buttons are judged by the length at the start of the frame, and at most one action is
    // applied after they are drawn.
    int n0 = g_n;
    int act = -1;   // 0..9 digit, 10 delete, 11 confirm, 12 cancel
    static const char kKeys[12] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 'D', '0', 'K'};
    // OK takes the first focus when the initial digits already suffice; an empty entry starts on 1
    // even if the minimum is 0.
    bool focus_ok = first && n0 >= 1 && n0 >= g_min;
    for (int i = 0; i < 12; i++) {
        if (i % 3)
            ImGui::SameLine();
        char c = kKeys[i];
        bool disabled = c == 'D' ? n0 == 0 : c == 'K' ? n0 < g_min : n0 >= g_max;
        char label[300];
        // ImGui hides what follows ## but hashes it into the ID, so equal labels would still be
        // distinct buttons.
        if (c == 'D')
            snprintf(label, sizeof label, "%s##del", del);
        else if (c == 'K')
            snprintf(label, sizeof label, "%s##ok", ok);
        else
            snprintf(label, sizeof label, "%c##d%c", c, c);
        if ((c == 'K' && focus_ok) || (c == '1' && first && !focus_ok)) {
            ImGui::SetKeyboardFocusHere();
            ImGui::SetNavCursorVisible(true);
        }
        ImGui::BeginDisabled(disabled);
        if (ImGui::Button(label, ImVec2(kw, kh)))
            act = c == 'D' ? 10 : c == 'K' ? 11 : c - '0';
        ImGui::EndDisabled();
    }
    if (ImGui::Button(menu_text(UI_KEYPAD_CANCEL), ImVec2(row, 0)))
        act = 12;
    int key = keypad_key(n0);
    if (key >= 0)
        act = key;
    // Limits are tested again because keys, which override a pressed button, bypass the disabled
    // state.
    if (act >= 0 && act <= 9 && n0 < g_max) {
        g_digits[g_n++] = (char)('0' + act);
        g_digits[g_n] = 0;
    } else if (act == 10 && g_n > 0) {
        g_digits[--g_n] = 0;
    } else if (act == 11 && g_n >= g_min) {
        answer(serial, 1, nullptr);
    } else if (act == 12) {
        answer(serial, 0, nullptr);
    }
    ImGui::End();
}

// Maps this frame's keys to the action codes of text_entry_draw, -1 for none; the first match
// wins, so a digit beats Enter.
int keypad_key(int typed)
{
    for (int d = 0; d < 10; d++)
        if (ImGui::IsKeyPressed((ImGuiKey)(ImGuiKey_0 + d), false) ||
            ImGui::IsKeyPressed((ImGuiKey)(ImGuiKey_Keypad0 + d), false))
            return d;
    if (ImGui::IsKeyPressed(ImGuiKey_Backspace, true))
        return 10;
    // Deletes while something is typed, cancels once the entry is empty.
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, true))
        return typed ? 10 : 12;
    if (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false) ||
        ImGui::IsKeyPressed(ImGuiKey_GamepadStart, false))
        return 11;
    if (ImGui::IsKeyPressed(ImGuiKey_Escape, false))
        return 12;
    return -1;
}

// Builds the shown line: "123" of at most 6 gives "123_", or "***_" for a password, and a full
// entry has no underscore. cap must be at least 1 for the NUL.
void keypad_line(const char* digits, int n, int max, int password, char* out, size_t cap)
{
    size_t k = 0;
    for (int i = 0; i < n && k + 2 < cap; i++)
        out[k++] = password ? '*' : digits[i];
    if (n < max && k + 1 < cap)
        out[k++] = '_';
    out[k] = 0;
}

// nn::swkbd::ShowKeyboard: one text request at a time, answered by a forced
// answer (QELT_SWKBD_ANSWER), the in-game menu's text entry, or the initial
// text; the answer is filtered by the request's rules and written back in the
// encoding the game asked for. The call releases its virtual core while it
// waits for the player.
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"
#include "sdk/swkbd/swkbd.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"

namespace {

// The keyboard argument record as the game's SDK lays it out.
constexpr size_t kArgMode = 0;
constexpr size_t kArgDisabled = 28;
// The prompts lie back to back: 36 + 65 * 2 = 166, and 166 + 129 * 2 = 424. The odd unit in each
// is the terminator.
constexpr size_t kArgPrompt1 = 36;     // 65 units, 64 used
constexpr size_t kArgPrompt3 = 166;    // 129 units, 128 used
constexpr size_t kArgPrompt2 = 424;    // 257 units, 256 used
constexpr size_t kArgMax = 940;
constexpr size_t kArgMin = 944;
constexpr size_t kArgPassword = 948;
constexpr size_t kArgUtf8 = 957;
constexpr size_t kArgInitialOff = 960;
constexpr size_t kArgInitialLen = 964;
constexpr size_t kArgWork = 1304;
constexpr size_t kArgWorkSize = 1312;

constexpr int kMaxUnits = 500;
constexpr size_t kAnswerUnits = 1000;
// A UTF-16 unit needs at most three UTF-8 bytes, so 500 units and the terminator fit in 1501.
constexpr size_t kEntryBytes = 1501;

// Guards g_req, g_answer and the static text buffer in text_entry_run, and is held until the log
// line has been written.
PlatMutex g_one;   // one request at a time
SwkbdRequest g_req;
uint16_t g_answer[kAnswerUnits + 1];

// Copying the bytes lets a field be read at an offset that is not aligned for its type.
template <class T>
T rd(const uint8_t* base, size_t off)
{
    T v;
    memcpy(&v, base + off, sizeof v);
    return v;
}

size_t u16_len(const uint16_t* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

// Copies up to max units of the zero-terminated text at src into dst (room for
// max + 1); returns the units copied.
size_t copy_prompt(uint16_t* dst, const uint8_t* src, size_t max)
{
    size_t n = 0;
    for (; n < max; n++) {
        uint16_t u = rd<uint16_t>(src, 2 * n);
        if (!u)
            break;
        dst[n] = u;
    }
    dst[n] = 0;
    return n;
}

// Turns the game's record into a request whose limits are in range and whose initial text is
// filtered and terminated.
void build_request(SwkbdRequest* r, const uint8_t* a)
{
    memset(r, 0, sizeof *r);
    int32_t max = rd<int32_t>(a, kArgMax), min = rd<int32_t>(a, kArgMin);
    r->max_len = max >= 1 && max <= kMaxUnits ? max : kMaxUnits;
    // Depends on max_len being settled first: a maximum of 8 with a minimum of 12 gives 8 for
    // both, while a maximum of 0 or 600 becomes 500.
    r->min_len = min < 0 ? 0 : min > r->max_len ? r->max_len : min;
    r->password = rd<int32_t>(a, kArgPassword) != 0;
    r->numeric = rd<uint32_t>(a, kArgMode) == 1;
    r->disabled = rd<uint32_t>(a, kArgDisabled);

    // The first prompt that is not empty wins, in the order 1, 2, 3.
    if (!copy_prompt(r->prompt, a + kArgPrompt1, 64) && !copy_prompt(r->prompt, a + kArgPrompt2, 256))
        copy_prompt(r->prompt, a + kArgPrompt3, 128);

    int32_t off = rd<int32_t>(a, kArgInitialOff), len = rd<int32_t>(a, kArgInitialLen);
    uint64_t work = rd<uint64_t>(a, kArgWork), work_size = rd<uint64_t>(a, kArgWorkSize);
    size_t n = 0;
    // The offset is in bytes and the length in units, so offset 4 with 10 units needs a work
    // buffer of 24 bytes. The 64-bit sum cannot wrap, because both values are non-negative 32-bit
    // numbers.
    if (off >= 0 && len > 0 && work && (uint64_t)off + 2 * (uint64_t)len <= work_size) {
        const uint8_t* src = (const uint8_t*)(uintptr_t)work + off;
        size_t want = len < kMaxUnits ? (size_t)len : (size_t)kMaxUnits;
        for (; n < want; n++) {
            uint16_t u = rd<uint16_t>(src, 2 * n);
            if (!u)
                break;
            r->initial[n] = u;
        }
        // A cut at the limit that falls inside a pair drops its first half too.
        if (n == (size_t)kMaxUnits && r->initial[n - 1] >= 0xD800 && r->initial[n - 1] <= 0xDBFF)
            n--;
    }
    // Must be set before the default name replaces an empty text, since text_entry_run uses it to
    // tell the two apart.
    r->game_initial = n > 0;
    if (!n)
        n = swkbd_utf8_to_utf16(ui_text(UI_SWKBD_DEFAULT_NAME), r->initial, kMaxUnits);
    n = clean(r->initial, n, (size_t)r->max_len, r->disabled, r->numeric);
    r->initial[n] = 0;
}

// The request's initial text as the answer: confirmed unless it is empty.
int take_initial(const SwkbdRequest* req, uint16_t* out, size_t cap, size_t* n)
{
    size_t k = u16_len(req->initial, kMaxUnits);
    if (k > cap)
        k = cap;
    memcpy(out, req->initial, k * 2);
    *n = k;
    rt_log("swkbd: no text entry window for this request: the %s text is taken",
           req->game_initial ? "game's" : "default");
    return k > 0;
}

// The record holds the buffer address at byte 0 and its size in bytes at byte 8. With n at 0 the
// game still gets an empty, terminated text.
void write_back(uint64_t rec, int utf8, const uint16_t* ans, size_t n)
{
    uint64_t buf = rd<uint64_t>((const uint8_t*)(uintptr_t)rec, 0);
    uint64_t size = rd<uint64_t>((const uint8_t*)(uintptr_t)rec, 8);
    if (!buf || !size)
        return;
    if (utf8) {
        size_t w = swkbd_utf16_to_utf8(ans, n, (char*)(uintptr_t)buf, size);
        mem_mark(buf, w + 1);
        return;
    }
    if (size < 2)
        return;
    // One unit is kept for the terminator: 10 bytes hold four units of text, and 2 bytes hold only
    // the terminator.
    uint64_t keep = size / 2 - 1;
    if (keep > n)
        keep = n;
    // Half a surrogate pair is no character: drop it.
    if (keep > 0 && ans[keep - 1] >= 0xD800 && ans[keep - 1] <= 0xDBFF)
        keep--;
    uint8_t* out = (uint8_t*)(uintptr_t)buf;
    memcpy(out, ans, keep * 2);
    memset(out + keep * 2, 0, 2);
    mem_mark(buf, keep * 2 + 2);
}

void show_keyboard(Cpu* c)
{
    uint64_t rec = c->x[0], arg = c->x[1];
    char caller[256];
    // x30 is the return address, so the call instruction itself is four bytes before it.
    ldr_describe(c->x[30] - 4, caller, sizeof caller);
    if (!rec || !arg)
        rt_fatal("nn::swkbd::ShowKeyboard from %s: null argument", caller);
    char forced[3001];
    const char* f = cfg_get("QELT_SWKBD_ANSWER");
    snprintf(forced, sizeof forced, "%s", f ? f : "");

    // The core is given up before the lock is taken, so a second request waiting for the first
    // does not hold its core meanwhile.
    int away = kern_core_away();
    plat_mutex_lock(&g_one);
    SwkbdRequest* req = &g_req;
    const uint8_t* a = (const uint8_t*)(uintptr_t)arg;
    build_request(req, a);
    int utf8 = a[kArgUtf8] != 0;

    size_t n = 0;
    int confirmed;
    if (!strcmp(forced, "<initial>")) {
        n = u16_len(req->initial, kMaxUnits);
        memcpy(g_answer, req->initial, n * 2);
        confirmed = 1;
    } else if (!strcmp(forced, "<cancel>")) {
        confirmed = 0;
    } else if (forced[0]) {
        n = swkbd_utf8_to_utf16(forced, g_answer, kAnswerUnits);
        confirmed = 1;
    } else {
        // Input stays blocked for the whole text entry; each block needs its matching release.
        input_block(1);
        confirmed = text_entry_run(req, g_answer, kAnswerUnits, &n);
        input_block(0);
    }
    if (confirmed) {
        // Forced answers pass through the same filter as typed ones. The minimum is checked
        // afterwards because filtering can shorten the text, so even a forced initial text can end
        // as a cancel.
        n = clean(g_answer, n, (size_t)req->max_len, req->disabled, req->numeric);
        // An empty or too short text is no answer.
        if (n == 0 || n < (size_t)req->min_len)
            confirmed = 0;
    }
    // A rejected answer may still have units in g_answer; a zero count keeps them from reaching
    // the game.
    if (!confirmed)
        n = 0;
    write_back(rec, utf8, g_answer, n);

    char prompt[1025], answer[3001], what[3100];
    swkbd_utf16_to_utf8(req->prompt, u16_len(req->prompt, 256), prompt, sizeof prompt);
    if (!confirmed) {
        snprintf(what, sizeof what, "cancelled");
    } else if (req->password) {
        // For a password only the length goes to the log.
        snprintf(what, sizeof what, "(password, %zu units, not logged)", n);
    } else {
        swkbd_utf16_to_utf8(g_answer, n, answer, sizeof answer);
        snprintf(what, sizeof what, "\"%s\"", answer);
    }
    rt_log("swkbd: from %s: \"%s\" (%d-%d units, disabled keys %#x, %s out, %s start)%s -> %s", caller, prompt,
           req->min_len, req->max_len, req->disabled, utf8 ? "UTF-8" : "UTF-16",
           req->game_initial ? "game" : "default", forced[0] ? " [QELT_SWKBD_ANSWER]" : "", what);
    // The lock is released before the core is taken back, so waiting for the core does not hold up
    // another request.
    plat_mutex_unlock(&g_one);
    kern_core_back(&away);
    c->x[0] = confirmed ? 0 : SWKBD_CANCELLED;
}

}  // namespace

// Returns 1 with the text in out, or 0 for a cancel with *n left at 0. The caller must hold g_one
// and apply the length rules itself.
int text_entry_run(const SwkbdRequest* req, uint16_t* out, size_t cap, size_t* n)
{
    *n = 0;
    const char* test = cfg_get("QELT_SWKBD_TEST");
    if (test && !strcmp(test, "cancel"))
        return 0;
    // A short code counts as digits up to 12 units; at 13 it needs the full keyboard, unless the
    // request is numeric.
    int digits = req->numeric || ((req->disabled & SWKBD_SHORT_CODE) && req->max_len <= 12);
    int kind;
    if (digits)
        kind = 0;
    else if (text_entry_has_keyboard())
        kind = 1;
    else
        return take_initial(req, out, cap, n);

    char prompt[1025], initial[1501];
    swkbd_utf16_to_utf8(req->prompt, u16_len(req->prompt, 256), prompt, sizeof prompt);
    // Digit entry starts empty unless the game supplied a text, so the default name is not offered
    // there.
    if (digits && !req->game_initial)
        initial[0] = 0;
    else
        swkbd_utf16_to_utf8(req->initial, u16_len(req->initial, kMaxUnits), initial, sizeof initial);
    static char text[kEntryBytes];   // under the request lock
    int r = text_entry_ask(kind, prompt, initial, req->min_len, req->max_len, req->password, text, kEntryBytes);
    // A negative result means the entry was never shown, so the initial text stands in; zero is
    // the player's cancel.
    if (r < 0) {
        rt_log("swkbd: no overlay drew the text entry within 3 s");
        return take_initial(req, out, cap, n);
    }
    if (r == 0)
        return 0;
    // Ends the text inside the buffer whatever was written there, so the conversion cannot run
    // past it.
    text[kEntryBytes - 1] = 0;
    *n = swkbd_utf8_to_utf16(text, out, cap);
    return 1;
}

// The mangled name takes a String pointer and an argument reference, which arrive in x0 and x1 as
// show_keyboard reads them.
RT_OVERRIDE(ov_swkbd_show_keyboard, "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", show_keyboard);

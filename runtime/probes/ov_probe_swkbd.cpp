// The software-keyboard section of --probe-services: the keyboard's arguments
// are prepared with the game's own SDK functions, as the game prepares them,
// and twelve requests go through the keyboard override with scripted answers.
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "cpu/cpu.h"
#include "platform/platform.h"
#include "probes/ov_probe.h"
#include "sdk/swkbd/swkbd.h"
#include "ui/text/ui_text.h"

namespace {

// Indexes both kSdkNames and g_sdk, so the names must stay in this order; NSDK is the number of
// functions.
enum { MAKE_PRESET, SET_HEADER, SET_GUIDE, SET_INITIAL, STRING_SIZE, WORK_SIZE, NSDK };
const char* const kSdkNames[NSDK] = {
    "_ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE",
    "_ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs",
    "_ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs",
    "_ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs",
    "_ZN2nn5swkbd27GetRequiredStringBufferSizeEv",
    "_ZN2nn5swkbd25GetRequiredWorkBufferSizeEb",
};
u64 g_sdk[NSDK];

// Sizes of the argument block, work buffer and output string. The last two are checked against
// what the SDK asks for before any keyboard call.
constexpr u64 kArgBytes = 1352, kWorkBytes = 4096, kOutBytes = 2004;

struct KbCase {
    int preset;
    u32 type, max, min, disabled;
    // utf8 asks for UTF-8 output instead of UTF-16; window sends the answer through the keyboard
    // window instead of directly.
    int utf8, window;
    const char* initial;
    // Text to type, or a command: "<cancel>" and "<initial>" for direct answers, "ok" and "cancel"
    // for the window.
    const char* answer;
    const char* want;   // none: the default name
    u32 result;
};

// Limits count UTF-16 units. With max 9 the twelve letters are cut to ABCDEFGHI. With max 3 the
// two Chinese characters take one unit each and the horse needs two, four in all, so the horse is
// dropped whole and never split. An answer below min, "ab" with min 3, counts as cancelled. The
// loop and the summary in probe_swkbd name the 12 rows by number.
const KbCase kCases[12] = {
    {2, 8, 9, 0, 0x2c, 0, 0, nullptr, "Tomas", "Tomas", 0},
    {2, 8, 9, 0, 0x2c, 0, 0, nullptr, "ABCDEFGHIJKL", "ABCDEFGHI", 0},
    {2, 8, 9, 0, 0x2c, 0, 0, nullptr, "a@b%c\\d e/f", "abcd e/f", 0},
    {2, 8, 9, 0, 0x2c, 0, 0, nullptr, "<cancel>", "", SWKBD_CANCELLED},
    {2, 8, 9, 0, 0x2c, 0, 0, nullptr, "<initial>", nullptr, 0},
    {0, 2, 0, 0, 0, 0, 0, "Maren", "<initial>", "Maren", 0},
    {0, 2, 0, 0, 0, 1, 0, nullptr, "小马Ab", "小马Ab", 0},
    {0, 2, 3, 0, 0, 0, 0, nullptr, "小马🐴", "小马", 0},
    {0, 1, 0, 0, 0, 0, 0, nullptr, "a1b2c3", "123", 0},
    {0, 2, 9, 3, 0, 0, 0, nullptr, "ab", "", SWKBD_CANCELLED},
    {2, 8, 9, 0, 0x2c, 0, 1, nullptr, "ok", nullptr, 0},
    {2, 8, 9, 0, 0x2c, 0, 1, nullptr, "cancel", "", SWKBD_CANCELLED},
};

// n is how many of a and b the SDK function really takes. Works only after probe_swkbd has filled
// g_sdk.
u64 sdk(int which, int n, u64 a = 0, u64 b = 0)
{
    return rt_call(ovp_cpu(), g_sdk[which], n, a, b);
}

// text as at most 127 UTF-16 units and a zero, in a fresh guest block.
u64 utf16(const char* text)
{
    uint16_t* p = (uint16_t*)ovp_alloc(512);
    // The conversion returns the number of units written, which is just where the zero belongs;
    // 128 units at most, of the 256 the block holds.
    p[swkbd_utf8_to_utf16(text, p, 127)] = 0;
    return (u64)(uintptr_t)p;
}

// 1 when the zero-terminated UTF-16 text at p is text.
int u16_is(const void* p, const char* text)
{
    uint16_t want[128];
    size_t n = swkbd_utf8_to_utf16(text, want, 127);
    want[n] = 0;
    const uint8_t* b = (const uint8_t*)p;
    // Runs through the terminating zero as well, so a longer text does not match: "Hdrx" against
    // "Hdr" fails at unit 3.
    for (size_t i = 0; i <= n; i++) {
        uint16_t u;
        memcpy(&u, b + 2 * i, 2);
        if (u != want[i])
            return 0;
    }
    return 1;
}

void put32(uint8_t* a, size_t off, u32 v) { memcpy(a + off, &v, 4); }
void put64(uint8_t* a, size_t off, u64 v) { memcpy(a + off, &v, 8); }

}  // namespace

// First checks with the SDK's own setters that the fixed offsets used here are right, then
// rebuilds the argument block for each case, calls the override and compares result code and
// output text.
void probe_swkbd(void)
{
    for (int i = 0; i < NSDK; i++) {
        g_sdk[i] = ldr_symbol(kSdkNames[i]);
        if (!g_sdk[i])
            rt_fatal("probe-services: the SDK exports no %s", kSdkNames[i]);
    }
    ovp_check(sdk(STRING_SIZE, 0) == kOutBytes && sdk(WORK_SIZE, 1, 0) == kWorkBytes, "SDK swkbd buffer sizes");

    uint8_t* A = (uint8_t*)ovp_alloc(kArgBytes);
    uint8_t* W = (uint8_t*)ovp_alloc(kWorkBytes);
    uint8_t* O = (uint8_t*)ovp_alloc(kOutBytes);
    u64* S = (u64*)ovp_alloc(16);
    // The output string is described by a pair, address and then size in bytes, and ShowKeyboard
    // gets a pointer to this pair.
    S[0] = (u64)(uintptr_t)O;
    S[1] = kOutBytes;
    const u64 a = (u64)(uintptr_t)A;

    sdk(MAKE_PRESET, 2, a, 2);
    sdk(SET_HEADER, 2, a, utf16("Hdr"));
    sdk(SET_GUIDE, 2, a, utf16("Gd"));
    // The work buffer's address and size go in before SetInitialText is called; the loop below
    // keeps the same order.
    put64(A, 1304, (u64)(uintptr_t)W);
    put64(A, 1312, kWorkBytes);
    sdk(SET_INITIAL, 2, a, utf16("Maren"));
    u32 len;
    memcpy(&len, A + 964, 4);
    ovp_check(u16_is(A + 36, "Hdr") && u16_is(A + 424, "Gd") && len == 5,
              "ShowKeyboardArg layout: header, guide or initial text not where swkbd reads them");

    const char* D = ui_text(UI_SWKBD_DEFAULT_NAME);
    int passed = 0;
    for (int i = 0; i < 12; i++) {
        const KbCase& k = kCases[i];
        memset(A, 0, kArgBytes);
        memset(W, 0, kWorkBytes);
        // Filled with nonzero bytes, so that even the empty text of a cancelled request must be
        // written by the override to pass.
        memset(O, 0x55, kOutBytes);
        // The preset comes first because the case's own values are written over what it sets.
        sdk(MAKE_PRESET, 2, a, (u64)k.preset);
        put32(A, 0, k.type);
        put32(A, 940, k.max);
        put32(A, 944, k.min);
        // Zero in the table means that the preset's own value stays, not that it is cleared.
        if (k.disabled)
            put32(A, 28, k.disabled);
        A[957] = (uint8_t)k.utf8;
        put64(A, 1304, (u64)(uintptr_t)W);
        put64(A, 1312, kWorkBytes);
        if (k.initial)
            sdk(SET_INITIAL, 2, a, utf16(k.initial));
        // The row picks which variable carries the answer. Both are cleared after the call, so no
        // case sees the answer of the one before.
        plat_setenv(k.window ? "QELT_SWKBD_TEST" : "QELT_SWKBD_ANSWER", k.answer);
        u64 args[8] = {(u64)(uintptr_t)S, a};
        u32 r = (u32)ovp_call("swkbd.ShowKeyboard", args);
        plat_setenv("QELT_SWKBD_TEST", nullptr);
        plat_setenv("QELT_SWKBD_ANSWER", nullptr);
        // Rows without a wanted text expect the default name: accepting with nothing typed and no
        // initial text has to give it.
        const char* want = k.want ? k.want : D;
        int same = k.utf8 ? strcmp((const char*)O, want) == 0 : u16_is(O, want);
        int ok = r == k.result && same;
        passed += ok;
        ovp_check(ok, "swkbd case %d (%s%s): result %#x", i, k.window ? "window " : "", k.answer, r);
    }
    printf("swkbd: %d of %d cases (arguments from the SDK's MakePreset/SetHeaderText/SetGuideText/SetInitialText; "
           "UserName limits, disabled keys, cancel 0x29f, default name \"%s\", UTF-8 out, surrogate pairs, number "
           "pad, minimum length, the keyboard window with OK and Cancel)\n",
           passed, 12, D);
}

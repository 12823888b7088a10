// Sections of --probe-services on what the runtime answers for the menu: the
// UI text tables and the menu language's choice, and the controller chords
// that open the menu and drive the speed hacks without reaching the game.
// They call the runtime directly (no guest call).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "input/input.h"
#include "platform/platform.h"
#include "probes/ov_probe.h"
#include "ui/text/ui_text.h"

namespace {

using ull = unsigned long long;   // what %llx prints

}  // namespace

// Checks the text tables by language code first, then the choice made by menu_text, which depends
// on the QELT_MENU_LANG setting.
void probe_menu_text(void)
{
    // Every table is complete: each id its own non-empty text in every
    // language (the language names come from English's table into all).
    for (int l = 0; l < UI_LANG_COUNT; l++) {
        const char* lang = ui_lang_code(l);
        // Defined and non-empty are separate conditions; the text is only read if the id is
        // defined.
        for (int id = UI_MENU_FIRST; id <= UI_MENU_LAST_ID; id++)
            ovp_check(ui_text_defined(lang, (UiTextId)id) && ui_text_in(lang, (UiTextId)id)[0],
                      "menu text id %d lacks %s", id, lang);
    }
    // UI_TEXT_COUNT is the first id past the end. The lookup still has to return a readable empty
    // string, as its first character is read here.
    ovp_check(!ui_text_defined("en", (UiTextId)UI_TEXT_COUNT) && !ui_text_in("ru", (UiTextId)UI_TEXT_COUNT)[0],
              "an id past the catalog gives text");
    // The loop above would also accept English text in another table; this comparison shows a real
    // translation.
    ovp_check(strcmp(ui_text_in("ja", UI_MENU_CONTINUE), ui_text_in("en", UI_MENU_CONTINUE)) != 0,
              "ja menu text is English");
    ovp_check(strcmp(ui_text_in("ru", UI_SWKBD_DEFAULT_NAME), "Игрок") == 0 &&
                  strcmp(ui_text_in("de", UI_SWKBD_DEFAULT_NAME), "Spieler") == 0,
              "keyboard texts changed");
    for (int id = UI_MENU_LANGNAME_EN; id <= UI_MENU_LANGNAME_LAST; id++)
        for (int l = 1; l < UI_LANG_COUNT; l++)
            ovp_check(strcmp(ui_text_in(ui_lang_code(l), (UiTextId)id), ui_text_in("en", (UiTextId)id)) == 0,
                      "language name %d differs in %s", id, ui_lang_code(l));
    ovp_check(strcmp(ui_text_in("en", UI_MENU_LANGNAME_RU), "Русский") == 0, "Russian is not shown as Russian");
    // strstr searches for the characters as they stand, so the percent sign must be doubled in the
    // text itself, as a printf format needs it.
    ovp_check(strstr(ui_text_in("ru", UI_MENU_OV_GAME_PCT), "%.0f%%") && strstr(ui_text_in("ru", UI_MENU_OV_MAX_MS), "%.1f"),
              "overlay format lost its conversion");

    for (int l = 0; l < UI_LANG_COUNT; l++) {
        const char* lang = ui_lang_code(l);
        cfg_set("QELT_MENU_LANG", lang);
        // This compares addresses, not characters: menu_text has to return the table's own string,
        // and it must follow a changed setting on the next call.
        ovp_check(menu_text(UI_LAUNCH_PLAY) == ui_text_in(lang, UI_LAUNCH_PLAY), "menu_text ignores MENU_LANG=%s", lang);
    }
    cfg_set("QELT_MENU_LANG", "");
    ovp_check(menu_text(UI_LAUNCH_PLAY) == ui_text_in(menu_lang(), UI_LAUNCH_PLAY),
              "menu_text auto differs from menu_lang");
    printf("  menu language with the system's %s: %s\n", plat_ui_language(), menu_lang());
}

// Feeds the gate a sequence of pad states. In the button word 0x800 is Minus, 0x400 Plus and 0x1
// some other button. The steps build on each other through held, so they cannot be reordered.
void probe_menu_gate(void)
{
    cfg_set("QELT_MENU_SHORTCUT", "minus_plus");
    int held = 0;
    ull b = 0;
    int32_t st[4];
    // Four different non-zero values, so that each axis shows whether it was changed. They are set
    // again between steps because the gate edits them in place.
    auto sticks = [&] {
        st[0] = 100;
        st[1] = -200;
        st[2] = 300;
        st[3] = -400;
    };
    // Works on a copy of the buttons and leaves the filtered word in b; the returned value is 1
    // when the menu should toggle.
    auto gate = [&](ull buttons, int open, int guide) {
        uint64_t v = buttons;
        int r = input_menu_gate(&held, open, &v, st, guide);
        b = v;
        return r;
    };
    auto zero = [&] { return st[0] == 0 && st[1] == 0 && st[2] == 0 && st[3] == 0; };

    sticks();
    int t = gate(0x801, 0, 0);
    ovp_check(t == 0 && b == 0x801 && st[0] == 100 && st[3] == -400 && held == 0,
              "Minus alone changed: toggle %d buttons %#llx", t, b);
    sticks();
    // Of 0xC01 only 0x1 is left: the chord is taken out and the other button still passes.
    t = gate(0xC01, 0, 0);
    ovp_check(t == 1 && b == 0x1 && held, "Minus+Plus: toggle %d buttons %#llx", t, b);
    sticks();
    // held is still set from the step before, so the same hold does not toggle again, and the open
    // menu clears the rest.
    t = gate(0xC00, 1, 0);
    ovp_check(t == 0 && b == 0 && zero(), "menu open: toggle %d buttons %#llx", t, b);
    sticks();
    st[0] = 5;
    gate(0x401, 1, 0);
    ovp_check(b == 0 && st[0] == 0, "an open menu left buttons %#llx", b);
    sticks();
    // Only a state with the chord released clears held; without it the next chord would count as
    // the same hold.
    gate(0, 0, 0);
    t = gate(0xC00, 0, 0);
    ovp_check(t == 1, "the second hold did not toggle");
    held = 0;
    gate(0xC00, 0, 0);
    // After Plus is let go, Minus is still hidden until it is released too, so the game never sees
    // the remains of the chord.
    t = gate(0x800, 0, 0);
    ovp_check(t == 0 && b == 0 && held, "Minus left down after Plus leaked: buttons %#llx", b);
    gate(0, 0, 0);
    t = gate(0x801, 0, 0);
    ovp_check(t == 0 && b == 0x801 && held == 0, "Minus after the release did not pass: buttons %#llx", b);
    printf("menu gate: Minus alone passes, Minus+Plus is consumed and toggles once per hold, an open menu gives a "
           "neutral pad\n");

    cfg_set("QELT_MENU_SHORTCUT", "guide");
    held = 0;
    sticks();
    t = gate(0xC01, 0, 0);
    ovp_check(t == 0 && b == 0xC01 && held == 0, "guide mode: Minus+Plus changed: toggle %d buttons %#llx", t, b);
    // Guide arrives as a separate argument, not as a button bit, so there is nothing to remove and
    // 0x1 stays as it is.
    t = gate(0x1, 0, 1);
    ovp_check(t == 1 && b == 0x1 && held, "guide mode: Guide did not toggle: toggle %d buttons %#llx", t, b);
    t = gate(0x1, 0, 1);
    ovp_check(t == 0 && b == 0x1 && held, "guide mode: held Guide toggled again: toggle %d buttons %#llx", t, b);
    // Guide up for one call ends the press, which is what makes the next one toggle.
    gate(0x1, 0, 0);
    t = gate(0x1, 0, 1);
    ovp_check(t == 1, "guide mode: the second press did not toggle");
    sticks();
    t = gate(0x1, 1, 1);
    ovp_check(t == 0 && b == 0 && zero(), "guide mode menu open: toggle %d buttons %#llx", t, b);
    cfg_set("QELT_MENU_SHORTCUT", "minus_plus");
    printf("menu gate (guide): Minus+Plus passes through, Guide toggles once per press, an open menu gives a "
           "neutral pad\n");
}

// Each hack has a latch that lasts between calls. The result has bit 1 for ZR (0x200), 2 for ZL
// (0x100) and 4 for R (0x80), combined with Minus (0x800).
void probe_hack_gate(void)
{
    cfg_set("QELT_HACK_PAD", "minus");
    int latch[3] = {};
    const int all[3] = {1, 1, 1}, none[3] = {0, 0, 0};
    ull b = 0;
    // Without a second argument all three hacks listen; none switches them off, and then even a
    // full pair passes to the game.
    auto gate = [&](ull buttons, const int* on = nullptr) {
        uint64_t v = buttons;
        uint32_t k = input_hack_gate(latch, &v, on ? on : all);
        b = v;
        return (unsigned)k;
    };

    unsigned k = gate(0xA01, none);
    ovp_check(k == 0 && b == 0xA01, "hacks off: keys %#x buttons %#llx", k, b);
    k = gate(0x801);
    ovp_check(k == 0 && b == 0x801, "Minus alone: keys %#x buttons %#llx", k, b);
    k = gate(0xA01);
    ovp_check(k == 1 && b == 0x1, "Minus+ZR: keys %#x buttons %#llx", k, b);
    // Minus is up but ZR still down: the latch keeps the key active and ZR hidden, so letting go
    // in this order does not leak a ZR press.
    k = gate(0x200);
    ovp_check(k == 1 && b == 0, "ZR after Minus: keys %#x buttons %#llx", k, b);
    gate(0);
    k = gate(0x200);
    ovp_check(k == 0 && b == 0x200, "ZR after the release: keys %#x buttons %#llx", k, b);
    gate(0);
    // Minus stays down while R is pressed twice: the key is reported for each press and drops
    // between them. Minus is hidden in the gaps as well, although alone and before any pair it
    // passes.
    static const ull kSteps[5] = {0x880, 0x800, 0x880, 0x800, 0};
    static const unsigned kWant[5] = {4, 0, 4, 0, 0};
    for (int i = 0; i < 5; i++) {
        k = gate(kSteps[i]);
        ovp_check(k == kWant[i] && b == 0, "step %d: keys %#x buttons %#llx", i, k, b);
    }
    k = gate(0x900);
    ovp_check(k == 2 && b == 0, "Minus+ZL: keys %#x buttons %#llx", k, b);
    gate(0);

    // The modifier is now L3 (0x10): 0xA00 passes untouched, while 0x210 gives the ZR key and is
    // taken out.
    cfg_set("QELT_HACK_PAD", "lstick");
    k = gate(0xA00);
    ovp_check(k == 0 && b == 0xA00, "lstick mode, Minus+ZR: keys %#x buttons %#llx", k, b);
    k = gate(0x210);
    ovp_check(k == 1 && b == 0, "lstick mode, L3+ZR: keys %#x buttons %#llx", k, b);
    gate(0);

    cfg_set("QELT_HACK_PAD", "off");
    k = gate(0xA00);
    // With the chords off the pair reaches the game and no latch may be set, or a later mode would
    // start with a key held.
    ovp_check(k == 0 && b == 0xA00 && !latch[0] && !latch[1] && !latch[2], "off: keys %#x buttons %#llx", k, b);
    cfg_set("QELT_HACK_PAD", "minus");
    printf("hack gate: Minus + ZR/ZL/R are the turbo/freeze/step keys only while their hack listens, the pair never "
           "reaches the game, Minus alone does, R repeats under a held Minus; lstick and off\n");
}

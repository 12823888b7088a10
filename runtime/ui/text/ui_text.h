// The user interface's texts: every text the runtime shows the player, looked
// up by id in one of 25 languages; the choice of the menu's language; the
// right-to-left reordering of a line for drawing; the embedded fonts the texts
// are drawn with.
//
// The tables are generated at build time from runtime/ui/text/lang/<code>.txt
// (gen_texts.py); the ids are the enum UiTextId of the generated
// rt/ui_text_ids.h. English is complete; an entry another language leaves
// empty gives the English text. Two conventions of the stored texts: Arabic
// is stored as presentation forms (U+FE70..U+FEFC) in logical order, which
// visual_line reorders for display; Hindi is stored as whole syllables at
// U+F100..U+F7FF, which only ui_font_devanagari draws.
//
// Every function here may be called from any thread, never blocks (beyond a
// settings read) and returns strings and data that stay valid, unchanged, for
// the whole process.
#pragma once

#include <stddef.h>

#include "rt/ui_text_ids.h"

// The 25 language codes in table order ("en", "ja", ... "ar", "hi"); index
// i of UI_MENU_LANGNAME_EN + i names language i. NULL outside 0..24.
const char* ui_lang_code(int i);
// The index of code among the 25 (exact, case-sensitive), or -1.
int ui_lang_index(const char* code);

// The text of id in lang: "" for an id outside 0..UI_TEXT_COUNT-1; English
// when lang is not one of the 25 codes or its entry is empty.
const char* ui_text_in(const char* lang, UiTextId id);
// 1 when lang is one of the 25 codes and its own entry for id is non-empty.
int ui_text_defined(const char* lang, UiTextId id);

// The text of id in the game's language (the software keyboard's texts and
// the self-tests). Defined beside the game's language (sdk/ov): it maps
// ov_language's code with ui_game_text_lang.
const char* ui_text(UiTextId id);
// The table code for a game language code: "en-US" and "en-GB" -> "en",
// "fr-CA" -> "fr", "zh-CN" -> "zh-Hans", "zh-TW" -> "zh-Hant"; any other code
// as it is (NULL -> "en").
const char* ui_game_text_lang(const char* game_code);

// The menu language: QELT_MENU_LANG when it is one of the 25 codes, else the
// one the system's language (plat_ui_language) gives, else "en". Recomputed
// when the settings change counter moved; never NULL.
const char* menu_lang(void);
// The same choice as a pure function of the setting and the system's
// language (either may be NULL).
const char* ui_menu_lang_pick(const char* setting, const char* system);
// The text of id in the menu language: ui_text_in(menu_lang(), id). Every
// menu, notice and setup text goes through it. Texts the callers use as a
// printf format keep English's conversions (the build checks it).
const char* menu_text(UiTextId id);

// The visual form of one logical line [s, e) for a left-to-right renderer:
// written to out (no terminating NUL), its length in bytes returned. -1 when
// the line needs no reordering (no right-to-left letter), when it has more
// than 512 code points, or when the visual form needs more than cap bytes.
// Decoding stops at a NUL; malformed UTF-8 is read as U+FFFD. Never writes
// past out[cap - 1].
int visual_line(const char* s, const char* e, char* out, int cap);
// The signature of a line hook such as visual_line.
typedef int (*UiVisualLineFn)(const char* s, const char* e, char* out, int cap);
// Points the font renderer's line hook at visual_line: the menu calls it with
// the address of Dear ImGui's hook (GImFontVisualLine) each time it builds
// its fonts. The caller owns the ImGui context's thread.
void ui_bidi_install(UiVisualLineFn* hook);

// The embedded fonts: the data and its size in bytes, valid for the process.
struct UiFontData {
    const unsigned char* data;
    size_t size;
};
// Roboto Medium: Latin, Greek, Cyrillic, Vietnamese.
UiFontData ui_font_roboto(void);
// Noto Sans Arabic Regular cut down to the presentation forms and Arabic
// punctuation the tables use.
UiFontData ui_font_arabic(void);
// The Hindi syllable font: each glyph one pre-shaped syllable at U+F100..
// (the code points of the Hindi table).
UiFontData ui_font_devanagari(void);

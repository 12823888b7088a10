// The generated tables (gen_texts.py writes rt/ui_text_tables.cpp): private to
// ui/text.
#pragma once

#include "ui/text/ui_text.h"

// One language: its code and UI_TEXT_COUNT entries, NULL where it has none.
struct UiTextRow {
    const char* lang;
    const char* const* text;
};
extern const UiTextRow ui_text_rows[UI_LANG_COUNT];

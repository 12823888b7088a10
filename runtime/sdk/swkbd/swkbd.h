// The software keyboard: the game's text requests (nn::swkbd::ShowKeyboard)
// answered through the in-game menu's text entry, a forced answer
// (QELT_SWKBD_ANSWER) or the initial text, filtered by the game's rules and
// written back in UTF-8 or UTF-16.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The result of a cancelled entry (module 159, description 1).
constexpr uint32_t SWKBD_CANCELLED = 0x29F;

// One request, built from the game's keyboard argument record.
struct SwkbdRequest {
    uint16_t prompt[257];    // zero-terminated
    uint16_t initial[501];   // zero-terminated, at most 500 units
    int game_initial;        // 1: the initial text came from the game
    int max_len;             // 1..500
    int min_len;             // 0..max_len
    int password;
    int numeric;             // digits only (keyboard mode 1)
    uint32_t disabled;       // disabled-character flags as the game gave them
};

// Disabled-character flags of the argument record.
enum : uint32_t {
    SWKBD_NO_SPACE = 0x02,
    SWKBD_NO_AT = 0x04,
    SWKBD_NO_PERCENT = 0x08,
    SWKBD_NO_SLASH = 0x10,
    SWKBD_NO_BACKSLASH = 0x20,
    SWKBD_NO_DIGITS = 0x40,
    SWKBD_SHORT_CODE = 0x80,   // with a maximum of at most 12 units
};

// 1 when the UTF-16 unit c may stay in a text with these flags (control
// characters and DEL never stay; digits_only keeps only "0"-"9").
int swkbd_allowed(unsigned c, uint32_t disabled, int digits_only);
// Filters t[0..n) in place: drops what swkbd_allowed refuses, keeps surrogate
// pairs whole and stops at the first unit or pair that would pass max units.
// Returns the units kept.
size_t clean(uint16_t* t, size_t n, size_t max, uint32_t disabled, int digits_only);
// UTF-16 to UTF-8 into cap bytes, always zero-terminated when cap > 0; a lone
// surrogate becomes U+FFFD; never ends in a partial character. Returns the bytes
// written without the zero.
size_t swkbd_utf16_to_utf8(const uint16_t* s, size_t n, char* out, size_t cap);
// Zero-terminated UTF-8 to at most cap UTF-16 units (no terminator written);
// malformed input, surrogates and values above U+10FFFF become U+FFFD; stops
// before a unit or pair that would not fit. Returns the units written.
size_t swkbd_utf8_to_utf16(const char* s, uint16_t* out, size_t cap);
// Asks the in-game menu for the text of req: 1 confirmed with *n units in out,
// 0 cancelled. May wait for the player; the caller has released its core.
int text_entry_run(const SwkbdRequest* req, uint16_t* out, size_t cap, size_t* n);


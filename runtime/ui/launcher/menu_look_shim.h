// Temporary: the menu's look and fonts as the setup window uses them, until
// ui/menu provides them (menu_look_scale, menu_look_fonts, _stale,
// menu_look_font_at). Same names and contracts; this file and
// menu_look_shim.cpp go when ui/menu/menu.h declares them.
#pragma once

#include <stdint.h>

struct ImFont;

float menu_look_scale(uint32_t height);
void menu_look_fonts(float scale);
int menu_look_fonts_stale(void);
ImFont* menu_look_font_at(float px);

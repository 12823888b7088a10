// Private to ui/menu: which face of a system font collection draws a language.
#pragma once

#include <stdint.h>

// The index of the face of the font file data[0, size) meant for lang: in a
// CJK collection the face whose English family name ends in JP (ja), KR (ko),
// SC (zh-Hans) or TC (zh-Hant), proportional before monospaced; 0 for any
// other file, language or name. -1 when that face cannot be read as a font
// (Dear ImGui would free the data of a font it fails to add), also when its
// collection entry, table directory or a table runs past size.
int menu_font_face(const uint8_t* data, uint64_t size, const char* lang);

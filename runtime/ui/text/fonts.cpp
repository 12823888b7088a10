// The embedded fonts' accessors over the data of fonts.S.
#include <stdint.h>

#include "ui/text/ui_text.h"

extern "C" {
// Hands out the embedded fonts as pointer and size pairs straight over the linked data, so the
// bytes last as long as the program and must not be freed.
extern const unsigned char qelt_font_roboto[], qelt_font_arabic[], qelt_font_devanagari[];
extern const uint64_t qelt_font_roboto_size, qelt_font_arabic_size, qelt_font_devanagari_size;
}

UiFontData ui_font_roboto(void) { return {qelt_font_roboto, (size_t)qelt_font_roboto_size}; }
UiFontData ui_font_arabic(void) { return {qelt_font_arabic, (size_t)qelt_font_arabic_size}; }
UiFontData ui_font_devanagari(void) { return {qelt_font_devanagari, (size_t)qelt_font_devanagari_size}; }

// The embedded fonts (fonts/README): each file's bytes and its size, read
// through ui_font_* (fonts.cpp). The paths come from the build (CMakeLists.txt).
#define FONT(name, path)                \
    .section .rodata.name, "a";         \
    .balign 16;                         \
    .globl name;                        \
    .type name, @object;                \
name:                                   \
    .incbin path;                       \
name##_end:                             \
    .size name, name##_end - name;      \
    .balign 8;                          \
    .globl name##_size;                 \
    .type name##_size, @object;         \
name##_size:                            \
    .quad name##_end - name;            \
    .size name##_size, 8

FONT(qelt_font_roboto, QELT_FONT_ROBOTO)
FONT(qelt_font_arabic, QELT_FONT_ARABIC)
FONT(qelt_font_devanagari, QELT_FONT_DEVANAGARI)

.section .note.GNU-stack, "", @progbits

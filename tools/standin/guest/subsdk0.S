// The stand-in subsdk0 module: two constructors and one function pointer to
// an import of the sdk (an ABS64 relocation).
.include "module.inc"

    MODULE_HEADER subsdk0
    MODULE_INIT

    .data
    .p2align 3
    .globl standin_subsdk0_tick_fn
standin_subsdk0_tick_fn:
    .quad   _ZN2nn2os13GetSystemTickEv

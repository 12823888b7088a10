// The stand-in subsdk1 module: twenty constructors, a run of 70 local
// pointers (packed as RELR: one full 63-bit bitmap word) and a weak import
// that no module defines.
.include "module.inc"

    MODULE_HEADER subsdk1
    MODULE_INIT

    .weak standin_weak_absent

    .data
    .p2align 3
standin_pointer_run:
    .rept 70
    .quad   __module_start
    .endr
    .globl standin_subsdk1_weak_slot
standin_subsdk1_weak_slot:
    .quad   standin_weak_absent

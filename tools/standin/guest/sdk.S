// The stand-in sdk module: the start-up entry, the tick and the NVN bootstrap
// of the game's SDK. Its NVN procedure list is generated (sdk_nvn.S).
.include "module.inc"

    MODULE_HEADER sdk
    MODULE_INIT

    .text
    .p2align 2
// nn::init::Start(handle, 0, loader_ready, module_inits, module_finis)
    .globl _ZN2nn4init5StartEmmPFvvES2_S2_
    .type _ZN2nn4init5StartEmmPFvvES2_S2_, %function
_ZN2nn4init5StartEmmPFvvES2_S2_:
    stp     x29, x30, [sp, #-48]!
    mov     x29, sp
    stp     x19, x20, [sp, #16]
    stp     x21, x22, [sp, #32]
    mov     x19, x0
    mov     x20, x3
    mov     x21, x4
    blr     x2
__start_ret_ready:
    blr     x20
__start_ret_inits:
    adrp    x8, :got:nnMain
    ldr     x8, [x8, :got_lo12:nnMain]
    blr     x8
__start_ret_main:
    mov     w0, wzr
__start_svc_exit:
    svc     #0x7
__start_brk:
    brk     #0x1
    .size _ZN2nn4init5StartEmmPFvvES2_S2_, . - _ZN2nn4init5StartEmmPFvvES2_S2_

// nn::os::GetSystemTick()
    .globl _ZN2nn2os13GetSystemTickEv
    .type _ZN2nn2os13GetSystemTickEv, %function
_ZN2nn2os13GetSystemTickEv:
    mrs     x0, cntpct_el0
    ret
    .size _ZN2nn2os13GetSystemTickEv, . - _ZN2nn2os13GetSystemTickEv

// The SDK's own bootstrap loader; the runtime normally binds an override.
    .globl nvnBootstrapLoader
    .type nvnBootstrapLoader, %function
nvnBootstrapLoader:
    mov     x0, xzr
    ret
    .size nvnBootstrapLoader, . - nvnBootstrapLoader

// The stand-in sdk module: the start-up entry, the tick, the system events and
// the NVN bootstrap of the game's SDK. Its NVN procedure list is generated
// (sdk_nvn.S).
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

// The SDK's system events, as the kernel binds them to its own events. The
// stand-in's SystemEventType (16-byte aligned, at least 0x18 bytes):
//   +0x00 u8  state: 1 once created     +0x01 u8  inter-process
//   +0x04 u32 clear mode                +0x08 u32 readable event handle
//   +0x0C u32 writable event handle
//   +0x10 u32 calls of CreateSystemEvent on this object
//   +0x14 u32 calls of GetWritableHandleOfSystemEvent on this object
// The two call counts are atomic so that concurrent calls are all counted. A
// second CreateSystemEvent makes a second kernel event, as a real one would
// not be asked to: its count shows it.

// nn::os::CreateSystemEvent(SystemEventType*, EventClearMode, bool interprocess)
    .globl _ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb
    .type _ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb, %function
_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb:
    mov     x9, x0
    mov     w14, w1
    and     w12, w2, #1
    add     x10, x9, #0x10
1:  ldaxr   w11, [x10]
    add     w11, w11, #1
    stlxr   w13, w11, [x10]
    cbnz    w13, 1b
__sysev_create_svc:
    svc     #0x45
    cbnz    w0, 2f
    str     w14, [x9, #0x4]
    str     w2, [x9, #0x8]
    str     w1, [x9, #0xC]
    strb    w12, [x9, #0x1]
    mov     w11, #1
    stlrb   w11, [x9]
2:  ret
    .size _ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb, . - _ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb

// nn::os::GetWritableHandleOfSystemEvent(const SystemEventType*)
    .globl _ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE
    .type _ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE, %function
_ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE:
    add     x10, x0, #0x14
1:  ldaxr   w11, [x10]
    add     w11, w11, #1
    stlxr   w12, w11, [x10]
    cbnz    w12, 1b
    ldr     w0, [x0, #0xC]
    ret
    .size _ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE, . - _ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE

// The SDK's own bootstrap loader; the runtime normally binds an override.
    .globl nvnBootstrapLoader
    .type nvnBootstrapLoader, %function
nvnBootstrapLoader:
    mov     x0, xzr
    ret
    .size nvnBootstrapLoader, . - nvnBootstrapLoader

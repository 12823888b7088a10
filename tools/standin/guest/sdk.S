// The stand-in sdk module: the start-up entry, the tick, the system events, the
// network clock task and the NVN bootstrap of the game's SDK. Its NVN
// procedure list is generated (sdk_nvn.S).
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

// nn::os::TryWaitSystemEvent(SystemEventType*): true when the event was
// signalled; an auto-clear event is cleared by the check (ResetSignal, SVC
// 0x17), a manual-clear one is looked at with a zero-timeout wait (SVC 0x18).
    .globl _ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE
    .type _ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE, %function
_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE:
    ldr     w8, [x0, #0x4]
    cbz     w8, 1f
    ldr     w0, [x0, #0x8]
__trywait_reset_svc:
    svc     #0x17
    cmp     w0, #0
    cset    w0, eq
    ret
1:  add     x1, x0, #0x8
    mov     w2, #1
    mov     x3, xzr
__trywait_wait_svc:
    svc     #0x18
    cmp     w0, #0
    cset    w0, eq
    ret
    .size _ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE, . - _ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE

// nn::time::AsyncEnsureNetworkClockAvailabilityTask: the constructor marks the
// finish event (a SystemEventType at +0x100 of the task) as not created;
// GetFinishEvent answers its address.
    .globl _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev
    .type _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev, %function
_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev:
    strb    wzr, [x0, #0x100]
    ret
    .size _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev, . - _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev

    .globl _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv
    .type _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv, %function
_ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv:
    add     x0, x0, #0x100
    ret
    .size _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv, . - _ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv

// The SDK's own bootstrap loader; the runtime normally binds an override.
    .globl nvnBootstrapLoader
    .type nvnBootstrapLoader, %function
nvnBootstrapLoader:
    mov     x0, xzr
    ret
    .size nvnBootstrapLoader, . - nvnBootstrapLoader

// ---- VP9 decoder sync points: the system-event calls the runtime's codec
// overrides make on the game's own SDK code ----

// nn::os::SignalSystemEvent(SystemEventType*): SignalEvent (SVC 0x11) on the
// writable handle.
    .globl _ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE
    .type _ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE, %function
_ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE:
    ldr     w0, [x0, #0xC]
__sysev_signal_svc:
    svc     #0x11
    ret
    .size _ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE, . - _ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE

// nn::os::ClearSystemEvent(SystemEventType*): ClearEvent (SVC 0x12) on the
// writable handle.
    .globl _ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE
    .type _ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE, %function
_ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE:
    ldr     w0, [x0, #0xC]
__sysev_clear_svc:
    svc     #0x12
    ret
    .size _ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE, . - _ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE

// nn::os::InitializeMultiWaitHolder(MultiWaitHolderType*, SystemEventType*):
// the stand-in's holder keeps the event at +0x0 and its readable handle at +0x8.
    .globl _ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE
    .type _ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE, %function
_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE:
    str     x1, [x0]
    ldr     w9, [x1, #0x8]
    str     w9, [x0, #0x8]
    ret
    .size _ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE, . - _ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE

// ---- software keyboard: the nn::swkbd calls that prepare a ShowKeyboardArg ----
// The argument record (1,352 bytes) as the keyboard applet reads it; the
// KeyboardConfig is its first 1,304 bytes:
//   +0   u32 keyboard type            +28  u32 disabled-character flags
//   +36  header text, 65 UTF-16 units +424 guide text, 257 UTF-16 units
//   +940 u32 maximum length           +944 u32 minimum length
//   +948 u32 password entry           +957 u8  UTF-8 output
//   +960 u32 byte offset of the initial text in the work buffer
//   +964 u32 length of the initial text in UTF-16 units
//   +1304 u64 work-buffer address     +1312 u64 work-buffer size

// nn::swkbd::MakePreset(KeyboardConfig*, Preset): clears the config (the
// work-buffer fields after it stay) and sets the preset's fields. 0 default
// (no limits), 1 password, 2 user name (type 8, at most 9 units, no "@", "%"
// or "\"); any other preset is the default.
    .globl _ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE
    .type _ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE, %function
_ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE:
    mov     x9, x0
    mov     x10, #163                 // 1304 bytes
1:  str     xzr, [x9], #8
    subs    x10, x10, #1
    b.ne    1b
    cmp     w1, #1
    b.eq    2f
    cmp     w1, #2
    b.ne    3f
    mov     w9, #8
    str     w9, [x0]
    mov     w9, #0x2c
    str     w9, [x0, #28]
    mov     w9, #9
    str     w9, [x0, #940]
3:  ret
2:  mov     w9, #1
    str     w9, [x0, #948]
    ret
    .size _ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE, . - _ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE

// nn::swkbd::SetHeaderText(KeyboardConfig*, const char16_t*): at most 64
// units and a zero at +36; a null text is an empty one.
    .globl _ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs
    .type _ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs, %function
_ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs:
    add     x9, x0, #36
    mov     x10, #64
    cbz     x1, 2f
1:  cbz     x10, 2f
    ldrh    w11, [x1], #2
    cbz     w11, 2f
    strh    w11, [x9], #2
    sub     x10, x10, #1
    b       1b
2:  strh    wzr, [x9]
    ret
    .size _ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs, . - _ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs

// nn::swkbd::SetGuideText(KeyboardConfig*, const char16_t*): at most 256
// units and a zero at +424; a null text is an empty one.
    .globl _ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs
    .type _ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs, %function
_ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs:
    add     x9, x0, #424
    mov     x10, #256
    cbz     x1, 2f
1:  cbz     x10, 2f
    ldrh    w11, [x1], #2
    cbz     w11, 2f
    strh    w11, [x9], #2
    sub     x10, x10, #1
    b       1b
2:  strh    wzr, [x9]
    ret
    .size _ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs, . - _ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs

// nn::swkbd::SetInitialText(ShowKeyboardArg*, const char16_t*): the text goes
// to the start of the work buffer, at most 500 units and never more than the
// buffer holds with its terminating zero; +960 = 0, +964 = the units stored.
// Without a work buffer (or one too small for a zero) nothing is stored and
// the length is 0; a null text is an empty one.
    .globl _ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs
    .type _ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs, %function
_ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs:
    ldr     x9, [x0, #1304]
    ldr     x10, [x0, #1312]
    str     wzr, [x0, #960]
    mov     x12, xzr
    cbz     x9, 3f
    lsr     x10, x10, #1
    cbz     x10, 3f
    sub     x10, x10, #1              // room for the zero
    mov     x13, #500
    cmp     x10, x13
    csel    x10, x10, x13, lo
    cbz     x1, 2f
1:  cmp     x12, x10
    b.hs    2f
    ldrh    w11, [x1, x12, lsl #1]
    cbz     w11, 2f
    strh    w11, [x9, x12, lsl #1]
    add     x12, x12, #1
    b       1b
2:  strh    wzr, [x9, x12, lsl #1]
3:  str     w12, [x0, #964]
    ret
    .size _ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs, . - _ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs

// nn::swkbd::GetRequiredStringBufferSize(): bytes of the output string buffer.
    .globl _ZN2nn5swkbd27GetRequiredStringBufferSizeEv
    .type _ZN2nn5swkbd27GetRequiredStringBufferSizeEv, %function
_ZN2nn5swkbd27GetRequiredStringBufferSizeEv:
    mov     w0, #0x7d4
    ret
    .size _ZN2nn5swkbd27GetRequiredStringBufferSizeEv, . - _ZN2nn5swkbd27GetRequiredStringBufferSizeEv

// nn::swkbd::GetRequiredWorkBufferSize(bool user_dictionary): bytes of the
// work buffer, with or without a user dictionary.
    .globl _ZN2nn5swkbd25GetRequiredWorkBufferSizeEb
    .type _ZN2nn5swkbd25GetRequiredWorkBufferSizeEb, %function
_ZN2nn5swkbd25GetRequiredWorkBufferSizeEb:
    mov     w0, #0x1000
    ret
    .size _ZN2nn5swkbd25GetRequiredWorkBufferSizeEb, . - _ZN2nn5swkbd25GetRequiredWorkBufferSizeEb

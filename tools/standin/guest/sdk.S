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

// ---- audio renderer: the nn::audio calls of the game's SDK over the host's
// audio renderer service ----
// The SDK's parameter record (256 bytes): +0 rate, +4 samples per period, +8
// mix buffers, +12 submixes, +16 voices, +20 sinks, +24 effects, +28..+47 as
// the service's parameter, +52 the revision word "REv" + '0' + revision. The
// service takes the first 48 bytes and the revision word as its 52-byte
// parameter. The renderer handle is two words: the renderer object and the
// work buffer's transfer-memory handle. A config record (512 bytes) holds the
// request's input {address, size} at +0, the output's at +16, the performance
// buffer's at +32 (none), the offset of the output's render info at +48, and
// for the voice and mix calls the request's voice channels at +56, its voices
// at +64 and its mixes at +72 (the final mix first), the voice count at +80,
// the submix count at +84 and the output's voice records at +88. The request
// holds six channel records a voice, channel record i with id i.
// A FinalMixType holds its mix record at +0; a SubMixType its record at +0
// and its mix id at +8. A VoiceType (72 bytes): +0 its voice record, +8 its
// first channel record, +16 the config, +24 the voice index, +28 wave buffers
// appended, +32 released, +36 the next wave buffer slot, +40 the WaveBuffer of
// each slot. A WaveBuffer is laid out as the request's wave buffer record.
// Nothing works before the library's constructor ran (standin_audio_ctor).

    .bss
    .p2align 3
__audio_state:
    .space  4
    .p2align 3
__audio_manager_obj:
    .space  8

    .weak _ZN2nn5audio26CreateAudioRendererManagerEb

    .text
    .p2align 2
// The manager object, made on first use; 0 before the constructor ran.
    .hidden __audio_manager
    .type __audio_manager, %function
__audio_manager:
    adrp    x9, __audio_state
    ldr     w10, [x9, :lo12:__audio_state]
    movz    w11, #0x5541
    movk    w11, #0x4944, lsl #16
    cmp     w10, w11
    b.ne    2f
    adrp    x9, __audio_manager_obj
    ldr     x0, [x9, :lo12:__audio_manager_obj]
    cbnz    x0, 1f
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    adrp    x8, __audio_manager_obj
    add     x8, x8, :lo12:__audio_manager_obj
    mov     w0, wzr
    bl      _ZN2nn5audio26CreateAudioRendererManagerEb
__aud_mgr_ret:
    adrp    x9, __audio_manager_obj
    ldr     x0, [x9, :lo12:__audio_manager_obj]
    ldp     x29, x30, [sp], #16
1:  ret
2:  mov     x0, xzr
    ret
    .size __audio_manager, . - __audio_manager

// The audio device object (slot 6 of the manager); 0 without a manager.
    .hidden __audio_device
    .type __audio_device, %function
__audio_device:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    bl      __audio_manager
__aud_dev_mgr_ret:
    cbz     x0, 1f
    add     x9, sp, #16
    str     x9, [sp, #24]
    add     x1, sp, #24
    ldr     x8, [x0]
    ldr     x8, [x8, #48]
    blr     x8
__aud_dev_ret:
    ldr     x0, [sp, #16]
1:  ldp     x29, x30, [sp], #32
    ret
    .size __audio_device, . - __audio_device

// The service's parameter at x1 from the SDK's at x0.
    .hidden __audio_host_param
    .type __audio_host_param, %function
__audio_host_param:
    ldp     x9, x10, [x0]
    stp     x9, x10, [x1]
    ldp     x9, x10, [x0, #16]
    stp     x9, x10, [x1, #16]
    ldp     x9, x10, [x0, #32]
    stp     x9, x10, [x1, #32]
    ldr     w9, [x0, #52]
    str     w9, [x1, #48]
    ret
    .size __audio_host_param, . - __audio_host_param

// x0 = the request's input size, x1 = its output size, for the SDK's
// parameter at x0 (REV15: 392-byte voices with six 112-byte channel records
// each, 144-byte effect outputs).
    .hidden __audio_sizes
    .type __audio_sizes, %function
__audio_sizes:
    ldr     w9, [x0, #16]
    ldr     w10, [x0, #24]
    ldr     w11, [x0, #20]
    ldr     w12, [x0, #12]
    add     w12, w12, #1
    add     w13, w10, w9, lsl #2
    mov     x0, #80
    mov     x14, #32
    madd    x0, x13, x14, x0
    mov     x14, #392
    madd    x0, x9, x14, x0
    mov     x14, #672
    madd    x0, x9, x14, x0
    mov     x14, #192
    madd    x0, x10, x14, x0
    mov     x14, #2352
    madd    x0, x12, x14, x0
    mov     x14, #320
    madd    x0, x11, x14, x0
    mov     x1, #272
    add     x1, x1, x13, lsl #4
    add     x1, x1, x9, lsl #4
    mov     x14, #144
    madd    x1, x10, x14, x1
    add     x1, x1, x11, lsl #5
    ret
    .size __audio_sizes, . - __audio_sizes

// nn::audio::InitializeAudioRendererParameter(AudioRendererParameter*):
// 48000 Hz, 240 samples, 1 mix buffer, no submix, 24 voices, 1 sink, REv15.
    .globl _ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE
    .type _ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE, %function
_ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE:
    mov     x9, x0
    mov     x10, #32
1:  str     xzr, [x9], #8
    subs    x10, x10, #1
    b.ne    1b
    mov     w9, #48000
    str     w9, [x0]
    mov     w9, #240
    str     w9, [x0, #4]
    mov     w9, #1
    str     w9, [x0, #8]
    mov     w9, #24
    str     w9, [x0, #16]
    mov     w9, #1
    str     w9, [x0, #20]
    movz    w9, #0x4552
    movk    w9, #0x3F76, lsl #16
    str     w9, [x0, #52]
    ret
    .size _ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE, . - _ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE

// nn::audio::GetAudioRendererWorkBufferSize(const AudioRendererParameter&):
// the service's part (slot 5 of the manager) and 16 KiB of the library's own.
    .globl _ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE
    .type _ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE, %function
_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE:
    stp     x29, x30, [sp, #-96]!
    mov     x29, sp
    str     x19, [sp, #16]
    mov     x19, x0
    bl      __audio_manager
__aud_ws_mgr_ret:
    cbz     x0, 1f
    str     x0, [sp, #24]
    mov     x0, x19
    add     x1, sp, #32
    bl      __audio_host_param
__aud_ws_param_ret:
    ldr     x0, [sp, #24]
    add     x1, sp, #88
    add     x2, sp, #32
    ldr     x8, [x0]
    ldr     x8, [x8, #40]
    blr     x8
__aud_ws_ret:
    ldr     x0, [sp, #88]
    add     x0, x0, #0x4000
1:  ldr     x19, [sp, #16]
    ldp     x29, x30, [sp], #96
    ret
    .size _ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE, . - _ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE

// nn::audio::OpenAudioRenderer(handle*, SystemEvent*, const parameter&, void*
// work buffer, size): the work buffer as transfer memory (SVC 0x15), the
// renderer from the manager (slot 4), its period event (renderer slot 11) as
// an auto-clear system event. 0x1A3 when the library was not constructed.
    .globl _ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm
    .type _ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm, %function
_ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm:
    stp     x29, x30, [sp, #-160]!
    mov     x29, sp
    stp     x19, x20, [sp, #16]
    stp     x21, x22, [sp, #32]
    str     x23, [sp, #48]
    mov     x19, x0
    mov     x20, x1
    mov     x21, x2
    mov     x22, x3
    mov     x23, x4
    bl      __audio_manager
__aud_open_mgr_ret:
    cbz     x0, 8f
    str     x0, [sp, #56]
    mov     x1, x22
    mov     x2, x23
    mov     w3, wzr
__aud_open_tmem_svc:
    svc     #0x15
    cbnz    w0, 9f
    str     w1, [sp, #128]
    str     w1, [x19, #8]
    mov     x0, x21
    add     x1, sp, #64
    bl      __audio_host_param
__aud_open_param_ret:
    str     x19, [sp, #120]
    ldr     x0, [sp, #56]
    add     x1, sp, #120
    add     x2, sp, #64
    add     x3, sp, #128
    mov     x5, x23
    ldr     x8, [x0]
    ldr     x8, [x8, #32]
    blr     x8
__aud_open_ret:
    cbnz    w0, 9f
    ldr     x0, [x19]
    add     x1, sp, #136
    ldr     x8, [x0]
    ldr     x8, [x8, #88]
    blr     x8
__aud_open_event_ret:
    ldr     w9, [sp, #136]
    str     w9, [x20, #8]
    str     wzr, [x20, #0xC]
    mov     w9, #1
    str     w9, [x20, #4]
    strb    wzr, [x20, #1]
    stlrb   w9, [x20]
    mov     w0, wzr
    b       9f
8:  mov     w0, #0x1A3
9:  ldr     x23, [sp, #48]
    ldp     x21, x22, [sp, #32]
    ldp     x19, x20, [sp, #16]
    ldp     x29, x30, [sp], #160
    ret
    .size _ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm, . - _ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm

// nn::audio::GetAudioRendererConfigWorkBufferSize(const parameter&): the
// request's input (64-byte aligned) and output.
    .globl _ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE
    .type _ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE, %function
_ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    bl      __audio_sizes
__aud_cws_ret:
    add     x0, x0, #63
    and     x0, x0, #~63
    add     x0, x0, x1
    ldp     x29, x30, [sp], #16
    ret
    .size _ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE, . - _ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE

// nn::audio::InitializeAudioRendererConfig(config*, const parameter&, void*
// buffer, size): the REV15 request in the buffer: every voice, effect, pool
// and submix unused, each channel record numbered, the final mix in use with
// all mix buffers at volume 1, sink 0 a device sink on mix buffers 0 and 1;
// the output after it.
    .globl _ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm
    .type _ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm, %function
_ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm:
    stp     x29, x30, [sp, #-48]!
    mov     x29, sp
    stp     x19, x20, [sp, #16]
    stp     x21, x22, [sp, #32]
    mov     x19, x0
    mov     x20, x1
    mov     x21, x2
    mov     x22, x3
    mov     x0, x20
    bl      __audio_sizes
__aud_cfg_sizes_ret:
    add     x9, x0, #63
    and     x9, x9, #~63
    mov     x10, x19
    mov     x11, #64
1:  str     xzr, [x10], #8
    subs    x11, x11, #1
    b.ne    1b
    str     x21, [x19]
    str     x0, [x19, #8]
    add     x10, x21, x9
    str     x10, [x19, #16]
    str     x1, [x19, #24]
    sub     w10, w1, #16
    str     w10, [x19, #48]
    mov     x10, x21
    lsr     x11, x22, #3
    cbz     x11, 3f
2:  str     xzr, [x10], #8
    subs    x11, x11, #1
    b.ne    2b
3:  movz    w10, #0x4552
    movk    w10, #0x3F56, lsl #16
    str     w10, [x21]
    mov     w10, #16
    str     w10, [x21, #4]
    ldr     w9, [x20, #16]
    ldr     w10, [x20, #24]
    ldr     w11, [x20, #20]
    ldr     w12, [x20, #12]
    add     w12, w12, #1
    add     w13, w10, w9, lsl #2
    lsl     w14, w13, #5
    str     w14, [x21, #8]
    mov     w15, #392
    mul     w15, w9, w15
    str     w15, [x21, #12]
    mov     w3, #672
    mul     w3, w9, w3
    str     w3, [x21, #16]
    str     w9, [x19, #80]
    sub     w4, w12, #1
    str     w4, [x19, #84]
    mov     w16, #192
    mul     w16, w10, w16
    str     w16, [x21, #20]
    mov     w17, #2352
    mul     w17, w12, w17
    str     w17, [x21, #24]
    mov     w9, #320
    mul     w9, w11, w9
    str     w9, [x21, #28]
    str     w0, [x21, #60]
    add     x10, x21, #80
    add     x10, x10, x14
    str     x10, [x19, #56]
    mov     w5, wzr
    ldr     w6, [x19, #80]
    mov     w7, #6
    mul     w6, w6, w7
    cbz     w6, 5f
4:  str     w5, [x10], #112
    add     w5, w5, #1
    cmp     w5, w6
    b.lo    4b
5:  str     x10, [x19, #64]
    add     x10, x10, x15
    add     x10, x10, x16
    str     x10, [x19, #72]
    ldr     x5, [x19, #16]
    add     x5, x5, #64
    add     x5, x5, x13, lsl #4
    str     x5, [x19, #88]
    movz    w9, #0x3F80, lsl #16
    str     w9, [x10]
    ldr     w9, [x20, #8]
    str     w9, [x10, #8]
    mov     w9, #1
    strb    w9, [x10, #12]
    mov     w9, #-1
    str     w9, [x10, #2340]
    str     w9, [x10, #2344]
    add     x10, x10, x17
    mov     w9, #1
    strb    w9, [x10]
    strb    w9, [x10, #1]
    mov     w9, #2
    str     w9, [x10, #288]
    mov     w9, #0x100
    strh    w9, [x10, #292]
    mov     w0, wzr
    ldp     x21, x22, [sp, #32]
    ldp     x19, x20, [sp, #16]
    ldp     x29, x30, [sp], #48
    ret
    .size _ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm, . - _ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm

// nn::audio::StartAudioRenderer(AudioRendererHandle): renderer slot 9.
    .globl _ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE
    .type _ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE, %function
_ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    ldr     x8, [x0]
    ldr     x8, [x8, #72]
    blr     x8
__aud_start_ret:
    ldp     x29, x30, [sp], #16
    ret
    .size _ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE, . - _ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE

// nn::audio::StopAudioRenderer(AudioRendererHandle): renderer slot 10.
    .globl _ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE
    .type _ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE, %function
_ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    ldr     x8, [x0]
    ldr     x8, [x8, #80]
    blr     x8
__aud_stop_ret:
    ldp     x29, x30, [sp], #16
    ret
    .size _ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE, . - _ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE

// nn::audio::RequestUpdateAudioRenderer(AudioRendererHandle, const config*):
// renderer slot 8 with the config's output, performance and input records;
// then the records the service took: no voice is new, every wave buffer of a
// voice in use is sent.
    .globl _ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE
    .type _ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE, %function
_ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    str     x19, [sp, #16]
    mov     x19, x2
    add     x1, x19, #16
    add     x2, x19, #32
    mov     x3, x19
    ldr     x8, [x0]
    ldr     x8, [x8, #64]
    blr     x8
__aud_update_ret:
    ldr     x9, [x19, #64]
    ldr     w10, [x19, #80]
    cbz     w10, 3f
1:  ldrb    w11, [x9, #9]
    cbz     w11, 2f
    strb    wzr, [x9, #8]
    mov     w11, #1
    strb    w11, [x9, #146]
    strb    w11, [x9, #202]
    strb    w11, [x9, #258]
    strb    w11, [x9, #314]
2:  add     x9, x9, #392
    subs    w10, w10, #1
    b.ne    1b
3:  ldr     x19, [sp, #16]
    ldp     x29, x30, [sp], #32
    ret
    .size _ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE, . - _ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE

// nn::audio::AcquireFinalMix(config*, FinalMixType*, int buffers): the
// final mix takes the first buffers.
    .globl _ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi
    .type _ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi, %function
_ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi:
    ldr     x9, [x0, #72]
    str     w2, [x9, #8]
    str     x9, [x1]
    mov     w0, #1
    ret
    .size _ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi, . - _ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi

// nn::audio::AcquireSubMix(config*, SubMixType*, int rate, int buffers): the
// first submix not in use, at volume 1, sent nowhere yet; false when none is
// left.
    .globl _ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii
    .type _ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii, %function
_ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii:
    ldr     x9, [x0, #72]
    ldr     w10, [x0, #84]
    mov     w11, #1
1:  cmp     w11, w10
    b.hi    2f
    mov     x12, #2352
    madd    x12, x11, x12, x9
    ldrb    w13, [x12, #12]
    cbz     w13, 3f
    add     w11, w11, #1
    b       1b
2:  mov     w0, wzr
    ret
3:  movz    w13, #0x3F80, lsl #16
    str     w13, [x12]
    str     w2, [x12, #4]
    str     w3, [x12, #8]
    mov     w13, #1
    strb    w13, [x12, #12]
    str     w11, [x12, #16]
    str     w11, [x12, #24]
    mov     w13, #-1
    str     w13, [x12, #2340]
    str     w13, [x12, #2344]
    str     x12, [x1]
    str     w11, [x1, #8]
    mov     w0, #1
    ret
    .size _ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii, . - _ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii

// nn::audio::SetSubMixDestination(config*, SubMixType*, FinalMixType*).
    .globl _ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE
    .type _ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE, %function
_ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE:
    ldr     x9, [x1]
    str     wzr, [x9, #2340]
    ret
    .size _ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE, . - _ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE

// nn::audio::SetSubMixMixVolume(SubMixType*, FinalMixType*, float, int src,
// int dst): the gain from the submix's buffer src to the final mix's dst.
    .globl _ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii
    .type _ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii, %function
_ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii:
    ldr     x9, [x0]
    mov     w10, #24
    madd    w10, w2, w10, w3
    add     x9, x9, #36
    str     s0, [x9, w10, uxtw #2]
    ret
    .size _ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii, . - _ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii

// nn::audio::AcquireVoiceSlot(config*, VoiceType*, int rate, int channels,
// SampleFormat, int priority, const void* parameter, size_t size): the first
// voice not in use, new and stopped, at pitch and volume 1, sent nowhere, its
// channels on the voice's channel records (-1 past its channel count), the
// parameter (an ADPCM voice's coefficients) as its extra data; false when
// none is left.
    .globl _ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm
    .type _ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm, %function
_ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm:
    ldr     x9, [x0, #64]
    ldr     w10, [x0, #80]
    mov     w11, wzr
1:  cmp     w11, w10
    b.hs    2f
    mov     x12, #392
    madd    x12, x11, x12, x9
    ldrb    w13, [x12, #9]
    cbz     w13, 3f
    add     w11, w11, #1
    b       1b
2:  mov     w0, wzr
    ret
3:  str     w11, [x12]
    str     w11, [x12, #4]
    mov     w13, #1
    strb    w13, [x12, #8]
    strb    w13, [x12, #9]
    strb    w13, [x12, #10]
    strb    w4, [x12, #11]
    str     w2, [x12, #12]
    str     w5, [x12, #16]
    str     w3, [x12, #24]
    movz    w13, #0x3F80, lsl #16
    str     w13, [x12, #28]
    str     w13, [x12, #32]
    str     x6, [x12, #96]
    str     x7, [x12, #104]
    mov     w13, #-1
    str     w13, [x12, #112]
    str     w13, [x12, #116]
    mov     w13, #1
    strb    w13, [x12, #146]
    strb    w13, [x12, #202]
    strb    w13, [x12, #258]
    strb    w13, [x12, #314]
    mov     w14, #6
    mul     w14, w11, w14
    add     x17, x12, #344
    mov     w15, wzr
4:  cmp     w15, w3
    add     w16, w14, w15
    csinv   w16, w16, wzr, lo
    str     w16, [x17, w15, uxtw #2]
    add     w15, w15, #1
    cmp     w15, #6
    b.lo    4b
    ldr     x13, [x0, #56]
    mov     x15, #112
    madd    x13, x14, x15, x13
    str     x12, [x1]
    str     x13, [x1, #8]
    str     x0, [x1, #16]
    str     w11, [x1, #24]
    str     wzr, [x1, #28]
    str     xzr, [x1, #32]
    mov     w0, #1
    ret
    .size _ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm, . - _ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm

// nn::audio::SetVoiceDestination(config*, VoiceType*, SubMixType*).
    .globl _ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE
    .type _ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE, %function
_ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE:
    ldr     x9, [x1]
    ldr     w10, [x2, #8]
    str     w10, [x9, #112]
    ret
    .size _ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE, . - _ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE

// nn::audio::SetVoiceMixVolume(VoiceType*, SubMixType*, float, int src, int
// dst): the gain from the voice's channel src to the submix's buffer dst.
    .globl _ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii
    .type _ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii, %function
_ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii:
    ldr     x9, [x0, #8]
    mov     w10, #112
    umaddl  x9, w2, w10, x9
    add     x10, x9, #4
    str     s0, [x10, w3, uxtw #2]
    mov     w10, #1
    strb    w10, [x9, #100]
    ret
    .size _ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii, . - _ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii

// nn::audio::SetVoicePlayState(VoiceType*, PlayState): 0 started, 1 stopped,
// 2 paused.
    .globl _ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE
    .type _ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE, %function
_ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE:
    ldr     x9, [x0]
    strb    w1, [x9, #10]
    ret
    .size _ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE, . - _ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE

// nn::audio::AppendWaveBuffer(VoiceType*, const WaveBuffer*): into the next
// slot, unsent, for the next update; false while four are not released.
    .globl _ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE
    .type _ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE, %function
_ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE:
    ldp     w9, w10, [x0, #28]
    sub     w11, w9, w10
    cmp     w11, #4
    b.hs    1f
    ldr     w12, [x0, #36]
    ldr     x13, [x0]
    mov     w14, #56
    umaddl  x13, w12, w14, x13
    add     x13, x13, #120
    ldp     x14, x15, [x1]
    stp     x14, x15, [x13]
    ldp     x14, x15, [x1, #16]
    stp     x14, x15, [x13, #16]
    ldp     x14, x15, [x1, #32]
    stp     x14, x15, [x13, #32]
    ldr     x14, [x1, #48]
    str     x14, [x13, #48]
    strb    wzr, [x13, #26]
    add     x13, x0, #40
    str     x1, [x13, w12, uxtw #3]
    add     w12, w12, #1
    and     w12, w12, #3
    str     w12, [x0, #36]
    add     w9, w9, #1
    str     w9, [x0, #28]
    mov     w0, #1
    ret
1:  mov     w0, wzr
    ret
    .size _ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE, . - _ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE

// nn::audio::GetReleasedWaveBuffer(VoiceType*): the oldest appended buffer
// the service has given back since the last call (by the voice's count of
// consumed buffers in the last update's output), or null.
    .globl _ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE
    .type _ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE, %function
_ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE:
    ldp     w9, w10, [x0, #28]
    cmp     w10, w9
    b.hs    1f
    ldr     x11, [x0, #16]
    ldr     x11, [x11, #88]
    ldr     w12, [x0, #24]
    add     x11, x11, x12, lsl #4
    ldr     w11, [x11, #8]
    cmp     w10, w11
    b.hs    1f
    and     w12, w10, #3
    add     x13, x0, #40
    ldr     x13, [x13, w12, uxtw #3]
    add     w10, w10, #1
    str     w10, [x0, #32]
    mov     x0, x13
    ret
1:  mov     x0, xzr
    ret
    .size _ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE, . - _ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE

// nn::audio::GetAudioRendererElapsedFrameCount(const config*): the low word
// of the output's render info.
    .globl _ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE
    .type _ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE, %function
_ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE:
    ldr     x9, [x0, #16]
    ldr     w10, [x0, #48]
    ldr     w0, [x9, x10]
    ret
    .size _ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE, . - _ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE

// nn::audio::GetActiveAudioOutputDeviceName(AudioDeviceName*): device slot 7
// into the 256-byte name.
    .globl _ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE
    .type _ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE, %function
_ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE:
    stp     x29, x30, [sp, #-48]!
    mov     x29, sp
    str     x19, [sp, #16]
    mov     x19, x0
    bl      __audio_device
__aud_name_dev_ret:
    cbz     x0, 1f
    str     x19, [sp, #24]
    mov     x9, #256
    str     x9, [sp, #32]
    add     x1, sp, #24
    ldr     x8, [x0]
    ldr     x8, [x8, #56]
    blr     x8
__aud_name_ret:
    mov     w0, wzr
    b       2f
1:  mov     w0, #0x1A3
2:  ldr     x19, [sp, #16]
    ldp     x29, x30, [sp], #48
    ret
    .size _ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE, . - _ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE

// nn::audio::GetActiveAudioDeviceChannelCountForOutput(): device slot 9; 0
// without a device.
    .globl _ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv
    .type _ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv, %function
_ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    bl      __audio_device
__aud_ch_dev_ret:
    cbz     x0, 1f
    str     wzr, [sp, #16]
    add     x1, sp, #16
    ldr     x8, [x0]
    ldr     x8, [x8, #72]
    blr     x8
__aud_ch_ret:
    ldr     w0, [sp, #16]
1:  ldp     x29, x30, [sp], #32
    ret
    .size _ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv, . - _ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv

// nn::audio::CloseAudioRenderer(AudioRendererHandle): the renderer's last
// Release (slot 1), then the work buffer's transfer memory is closed.
    .globl _ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE
    .type _ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE, %function
_ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    str     x19, [sp, #16]
    mov     x19, x1
    ldr     x8, [x0]
    ldr     x8, [x8, #8]
    blr     x8
__aud_close_ret:
    mov     x0, x19
__aud_close_svc:
    svc     #0x16
    mov     w0, wzr
    ldr     x19, [sp, #16]
    ldp     x29, x30, [sp], #32
    ret
    .size _ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE, . - _ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE

// nn::os::WaitSystemEvent(SystemEventType*): waits on the readable handle
// (SVC 0x18, no timeout); an auto-clear event is then cleared (SVC 0x17).
    .globl _ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE
    .type _ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE, %function
_ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    str     x19, [sp, #16]
    mov     x19, x0
    add     x1, x19, #8
    mov     w2, #1
    mov     x3, #-1
__waitsys_wait_svc:
    svc     #0x18
    ldr     w8, [x19, #4]
    cbz     w8, 1f
    ldr     w0, [x19, #8]
__waitsys_reset_svc:
    svc     #0x17
1:  ldr     x19, [sp, #16]
    ldp     x29, x30, [sp], #32
    ret
    .size _ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE, . - _ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE

// The audio library's static constructor, listed in the init_array: marks
// the library constructed ("AUDI") with no manager yet, and is counted with
// the module's other constructors.
    .section .text.nnaudio, "ax", %progbits
    .p2align 2
    .hidden standin_audio_ctor
    .type standin_audio_ctor, %function
standin_audio_ctor:
    adrp    x8, __audio_state
    movz    w9, #0x5541
    movk    w9, #0x4944, lsl #16
    str     w9, [x8, :lo12:__audio_state]
    adrp    x8, __audio_manager_obj
    str     xzr, [x8, :lo12:__audio_manager_obj]
    adrp    x8, __ctor_count
    ldr     w9, [x8, :lo12:__ctor_count]
    add     w9, w9, #1
    str     w9, [x8, :lo12:__ctor_count]
    ret
    .size standin_audio_ctor, . - standin_audio_ctor

    .section .init_array, "aw", %init_array
    .p2align 3
    .quad   standin_audio_ctor

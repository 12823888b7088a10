// Translations of the sdk module (guest/sdk.S).
#include "lifted/lifted.h"

using namespace standin;
using namespace standin_layout;

// nn::init::Start(handle, 0, loader_ready, module_inits, module_finis):
// the loader callbacks, nnMain through the GOT, then ExitProcess.
void lifted_sdk__ZN2nn4init5StartEmmPFvvES2_S2_(Cpu* c) {
    enter(c, sdk__ZN2nn4init5StartEmmPFvvES2_S2_);
    frame_push(c, 48);
    mem<u64>(c->sp + 16) = c->x[19];
    mem<u64>(c->sp + 24) = c->x[20];
    mem<u64>(c->sp + 32) = c->x[21];
    mem<u64>(c->sp + 40) = c->x[22];
    c->x[19] = c->x[0];
    c->x[20] = c->x[3];
    c->x[21] = c->x[4];
    call(c, c->x[2], sdk___start_ret_ready);
    call(c, c->x[20], sdk___start_ret_inits);
    c->x[8] = mem<u64>(sdk_got_nnMain);
    call(c, c->x[8], sdk___start_ret_main);
    c->x[0] = 0;
    rt_svc(c, 0x7, sdk___start_svc_exit);
    rt_brk(c, 0x1, sdk___start_brk);
}

// nn::os::GetSystemTick(): mrs x0, cntpct_el0
void lifted_sdk__ZN2nn2os13GetSystemTickEv(Cpu* c) {
    enter(c, sdk__ZN2nn2os13GetSystemTickEv);
    c->x[0] = rt_ticks();
}

// The SDK's own NVN bootstrap loader answers nothing.
void lifted_sdk_nvnBootstrapLoader(Cpu* c) {
    enter(c, sdk_nvnBootstrapLoader);
    c->x[0] = 0;
}

// nn::os::CreateSystemEvent(event, clear mode, inter-process): counts the call
// in the object (an exclusive-access loop in the original), makes a kernel
// event with SVC 0x45 and keeps its two handles in the object.
void lifted_sdk__ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb(Cpu* c) {
    enter(c, sdk__ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb);
    c->x[9] = c->x[0];
    c->x[14] = u32(c->x[1]);
    c->x[12] = c->x[2] & 1;
    c->x[10] = c->x[9] + 0x10;
    c->x[11] = __atomic_add_fetch(&mem<u32>(c->x[10]), 1u, __ATOMIC_SEQ_CST);
    c->x[13] = 0;
    rt_svc(c, 0x45, sdk___sysev_create_svc);
    if (u32(c->x[0]) != 0) return;
    mem<u32>(c->x[9] + 0x4) = u32(c->x[14]);
    mem<u32>(c->x[9] + 0x8) = u32(c->x[2]);
    mem<u32>(c->x[9] + 0xC) = u32(c->x[1]);
    mem<u8>(c->x[9] + 0x1) = u8(c->x[12]);
    c->x[11] = 1;
    __atomic_store_n(&mem<u8>(c->x[9]), u8(1), __ATOMIC_RELEASE);
}

// nn::os::GetWritableHandleOfSystemEvent(event): counts the call in the object
// and answers the writable handle it keeps.
void lifted_sdk__ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE(Cpu* c) {
    enter(c, sdk__ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE);
    c->x[10] = c->x[0] + 0x14;
    c->x[11] = __atomic_add_fetch(&mem<u32>(c->x[10]), 1u, __ATOMIC_SEQ_CST);
    c->x[12] = 0;
    c->x[0] = mem<u32>(c->x[0] + 0xC);
}

// nn::os::TryWaitSystemEvent(event): ResetSignal on the readable handle of an
// auto-clear event, a zero-timeout wait on that of a manual-clear one; true
// when the event was signalled.
void lifted_sdk__ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE(Cpu* c) {
    enter(c, sdk__ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE);
    c->x[8] = mem<u32>(c->x[0] + 0x4);
    if (u32(c->x[8]) != 0) {
        c->x[0] = mem<u32>(c->x[0] + 0x8);
        rt_svc(c, 0x17, sdk___trywait_reset_svc);
    } else {
        c->x[1] = c->x[0] + 0x8;
        c->x[2] = 1;
        c->x[3] = 0;
        rt_svc(c, 0x18, sdk___trywait_wait_svc);
    }
    c->x[0] = u32(c->x[0]) == 0 ? 1 : 0;
}

// nn::time::AsyncEnsureNetworkClockAvailabilityTask::AsyncEnsureNetworkClockAvailabilityTask()
void lifted_sdk__ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev(Cpu* c) {
    enter(c, sdk__ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTaskC1Ev);
    mem<u8>(c->x[0] + 0x100) = 0;
}

// nn::time::AsyncEnsureNetworkClockAvailabilityTask::GetFinishEvent()
void lifted_sdk__ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv(Cpu* c) {
    enter(c, sdk__ZN2nn4time39AsyncEnsureNetworkClockAvailabilityTask14GetFinishEventEv);
    c->x[0] = c->x[0] + 0x100;
}

// ---- VP9 decoder sync points: the system-event calls of the codec overrides ----

// nn::os::SignalSystemEvent(event): SignalEvent on the writable handle.
void lifted_sdk__ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE(Cpu* c) {
    enter(c, sdk__ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE);
    c->x[0] = mem<u32>(c->x[0] + 0xC);
    rt_svc(c, 0x11, sdk___sysev_signal_svc);
}

// nn::os::ClearSystemEvent(event): ClearEvent on the writable handle.
void lifted_sdk__ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE(Cpu* c) {
    enter(c, sdk__ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE);
    c->x[0] = mem<u32>(c->x[0] + 0xC);
    rt_svc(c, 0x12, sdk___sysev_clear_svc);
}

// nn::os::InitializeMultiWaitHolder(holder, event): the event and its readable handle.
void lifted_sdk__ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE(Cpu* c) {
    enter(c, sdk__ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE);
    mem<u64>(c->x[0]) = c->x[1];
    c->x[9] = mem<u32>(c->x[1] + 0x8);
    mem<u32>(c->x[0] + 0x8) = u32(c->x[9]);
}

// ---- software keyboard: the nn::swkbd calls that prepare a ShowKeyboardArg ----

// nn::swkbd::MakePreset(config, preset): clears the config's 1,304 bytes, then
// preset 1 sets the password flag and preset 2 the user name's type 8, maximum
// 9 and disabled "@", "%" and "\" (0x2c).
void lifted_sdk__ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE(Cpu* c) {
    enter(c, sdk__ZN2nn5swkbd10MakePresetEPNS0_14KeyboardConfigENS0_6PresetE);
    c->x[9] = c->x[0];
    c->x[10] = 163;
    do {
        mem<u64>(c->x[9]) = 0;
        c->x[9] += 8;
        c->x[10] -= 1;
    } while (c->x[10] != 0);
    if (u32(c->x[1]) == 1) {
        c->x[9] = 1;
        mem<u32>(c->x[0] + 948) = u32(c->x[9]);
        return;
    }
    if (u32(c->x[1]) != 2) return;
    c->x[9] = 8;
    mem<u32>(c->x[0]) = u32(c->x[9]);
    c->x[9] = 0x2c;
    mem<u32>(c->x[0] + 28) = u32(c->x[9]);
    c->x[9] = 9;
    mem<u32>(c->x[0] + 940) = u32(c->x[9]);
}

namespace {

// The shared shape of SetHeaderText and SetGuideText: x9 = the field, x10 =
// its room in units; copies up to a zero or the room, then terminates.
void swkbd_copy_text(Cpu* c) {
    if (c->x[1] != 0) {
        while (c->x[10] != 0) {
            c->x[11] = mem<u16>(c->x[1]);
            c->x[1] += 2;
            if (u32(c->x[11]) == 0) break;
            mem<u16>(c->x[9]) = u16(c->x[11]);
            c->x[9] += 2;
            c->x[10] -= 1;
        }
    }
    mem<u16>(c->x[9]) = 0;
}

}  // namespace

// nn::swkbd::SetHeaderText(config, text): at most 64 units and a zero at +36.
void lifted_sdk__ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs(Cpu* c) {
    enter(c, sdk__ZN2nn5swkbd13SetHeaderTextEPNS0_14KeyboardConfigEPKDs);
    c->x[9] = c->x[0] + 36;
    c->x[10] = 64;
    swkbd_copy_text(c);
}

// nn::swkbd::SetGuideText(config, text): at most 256 units and a zero at +424.
void lifted_sdk__ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs(Cpu* c) {
    enter(c, sdk__ZN2nn5swkbd12SetGuideTextEPNS0_14KeyboardConfigEPKDs);
    c->x[9] = c->x[0] + 424;
    c->x[10] = 256;
    swkbd_copy_text(c);
}

// nn::swkbd::SetInitialText(arg, text): the text at the start of the work
// buffer (+1304, size +1312), at most 500 units and what fits with its zero;
// +960 = 0 and +964 = the units stored (0 without a usable buffer).
void lifted_sdk__ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs(Cpu* c) {
    enter(c, sdk__ZN2nn5swkbd14SetInitialTextEPNS0_15ShowKeyboardArgEPKDs);
    c->x[9] = mem<u64>(c->x[0] + 1304);
    c->x[10] = mem<u64>(c->x[0] + 1312);
    mem<u32>(c->x[0] + 960) = 0;
    c->x[12] = 0;
    if (c->x[9] != 0) {
        c->x[10] >>= 1;
        if (c->x[10] != 0) {
            c->x[10] -= 1;
            c->x[13] = 500;
            c->x[10] = c->x[10] < c->x[13] ? c->x[10] : c->x[13];
            if (c->x[1] != 0) {
                while (c->x[12] < c->x[10]) {
                    c->x[11] = mem<u16>(c->x[1] + 2 * c->x[12]);
                    if (u32(c->x[11]) == 0) break;
                    mem<u16>(c->x[9] + 2 * c->x[12]) = u16(c->x[11]);
                    c->x[12] += 1;
                }
            }
            mem<u16>(c->x[9] + 2 * c->x[12]) = 0;
        }
    }
    mem<u32>(c->x[0] + 964) = u32(c->x[12]);
}

// nn::swkbd::GetRequiredStringBufferSize(): 2004 bytes.
void lifted_sdk__ZN2nn5swkbd27GetRequiredStringBufferSizeEv(Cpu* c) {
    enter(c, sdk__ZN2nn5swkbd27GetRequiredStringBufferSizeEv);
    c->x[0] = 0x7d4;
}

// nn::swkbd::GetRequiredWorkBufferSize(user_dictionary): 4096 bytes either way.
void lifted_sdk__ZN2nn5swkbd25GetRequiredWorkBufferSizeEb(Cpu* c) {
    enter(c, sdk__ZN2nn5swkbd25GetRequiredWorkBufferSizeEb);
    c->x[0] = 0x1000;
}

// ---- audio renderer: the nn::audio calls over the host's service objects ----

namespace {

constexpr u32 kAudioConstructed = 0x49445541;   // "AUDI"

// ldr x8, [x0] ; ldr x8, [x8, #8 * slot] ; blr x8: a virtual call on the object in x0.
void vcall(Cpu* c, int slot, u64 ret) {
    c->x[8] = mem<u64>(c->x[0]);
    c->x[8] = mem<u64>(c->x[8] + 8 * u64(slot));
    call(c, c->x[8], ret);
}

}  // namespace

// The manager object, made on first use through the service's
// CreateAudioRendererManager (the PLT import); 0 before the constructor ran.
void lifted_sdk___audio_manager(Cpu* c) {
    enter(c, sdk___audio_manager);
    c->x[9] = sdk___audio_state & ~u64(0xFFF);
    c->x[10] = mem<u32>(sdk___audio_state);
    c->x[11] = kAudioConstructed;
    if (u32(c->x[10]) != u32(c->x[11])) {
        c->x[0] = 0;
        return;
    }
    c->x[9] = sdk___audio_manager_obj & ~u64(0xFFF);
    c->x[0] = mem<u64>(sdk___audio_manager_obj);
    if (c->x[0] != 0) return;
    frame_push(c, 16);
    c->x[8] = sdk___audio_manager_obj;
    c->x[0] = 0;
    call(c, sdk_plt__ZN2nn5audio26CreateAudioRendererManagerEb, sdk___aud_mgr_ret);
    c->x[9] = sdk___audio_manager_obj & ~u64(0xFFF);
    c->x[0] = mem<u64>(sdk___audio_manager_obj);
    frame_pop(c, 16);
}

// The audio device object (manager slot 6); 0 without a manager.
void lifted_sdk___audio_device(Cpu* c) {
    enter(c, sdk___audio_device);
    frame_push(c, 32);
    call(c, sdk___audio_manager, sdk___aud_dev_mgr_ret);
    if (c->x[0] != 0) {
        c->x[9] = c->sp + 16;
        mem<u64>(c->sp + 24) = c->x[9];
        c->x[1] = c->sp + 24;
        vcall(c, 6, sdk___aud_dev_ret);
        c->x[0] = mem<u64>(c->sp + 16);
    }
    frame_pop(c, 32);
}

// The service's 52-byte parameter at x1 from the SDK's record at x0.
void lifted_sdk___audio_host_param(Cpu* c) {
    enter(c, sdk___audio_host_param);
    for (u64 off = 0; off < 48; off += 16) {
        c->x[9] = mem<u64>(c->x[0] + off);
        c->x[10] = mem<u64>(c->x[0] + off + 8);
        mem<u64>(c->x[1] + off) = c->x[9];
        mem<u64>(c->x[1] + off + 8) = c->x[10];
    }
    c->x[9] = mem<u32>(c->x[0] + 52);
    mem<u32>(c->x[1] + 48) = u32(c->x[9]);
}

// x0 = the request's input size, x1 = its output size, for the SDK's parameter
// at x0 (six 112-byte channel records a voice).
void lifted_sdk___audio_sizes(Cpu* c) {
    enter(c, sdk___audio_sizes);
    c->x[9] = mem<u32>(c->x[0] + 16);
    c->x[10] = mem<u32>(c->x[0] + 24);
    c->x[11] = mem<u32>(c->x[0] + 20);
    c->x[12] = u32(mem<u32>(c->x[0] + 12) + 1);
    c->x[13] = u32(u32(c->x[10]) + (u32(c->x[9]) << 2));
    c->x[0] = 80;
    c->x[0] += c->x[13] * 32;
    c->x[0] += c->x[9] * 392;
    c->x[0] += c->x[9] * 672;
    c->x[0] += c->x[10] * 192;
    c->x[0] += c->x[12] * 2352;
    c->x[14] = 320;
    c->x[0] += c->x[11] * c->x[14];
    c->x[1] = 272 + (c->x[13] << 4) + (c->x[9] << 4);
    c->x[14] = 144;
    c->x[1] += c->x[10] * c->x[14];
    c->x[1] += c->x[11] << 5;
}

// nn::audio::InitializeAudioRendererParameter(parameter): 48000 Hz, 240
// samples, 1 mix buffer, no submix, 24 voices, 1 sink, "REv?" (REV15).
void lifted_sdk__ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio32InitializeAudioRendererParameterEPNS0_22AudioRendererParameterE);
    c->x[9] = c->x[0];
    c->x[10] = 32;
    do {
        mem<u64>(c->x[9]) = 0;
        c->x[9] += 8;
        c->x[10] -= 1;
    } while (c->x[10] != 0);
    mem<u32>(c->x[0]) = 48000;
    mem<u32>(c->x[0] + 4) = 240;
    mem<u32>(c->x[0] + 8) = 1;
    mem<u32>(c->x[0] + 16) = 24;
    mem<u32>(c->x[0] + 20) = 1;
    c->x[9] = 0x3F764552;
    mem<u32>(c->x[0] + 52) = u32(c->x[9]);
}

// nn::audio::GetAudioRendererWorkBufferSize(parameter): the service's part
// (manager slot 5) and 16 KiB of the library's own; 0 without a manager.
void lifted_sdk__ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE);
    frame_push(c, 96);
    mem<u64>(c->sp + 16) = c->x[19];
    c->x[19] = c->x[0];
    call(c, sdk___audio_manager, sdk___aud_ws_mgr_ret);
    if (c->x[0] != 0) {
        mem<u64>(c->sp + 24) = c->x[0];
        c->x[0] = c->x[19];
        c->x[1] = c->sp + 32;
        call(c, sdk___audio_host_param, sdk___aud_ws_param_ret);
        c->x[0] = mem<u64>(c->sp + 24);
        c->x[1] = c->sp + 88;
        c->x[2] = c->sp + 32;
        vcall(c, 5, sdk___aud_ws_ret);
        c->x[0] = mem<u64>(c->sp + 88) + 0x4000;
    }
    c->x[19] = mem<u64>(c->sp + 16);
    frame_pop(c, 96);
}

// nn::audio::OpenAudioRenderer(handle, event, parameter, work buffer, size):
// transfer memory (SVC 0x15), the renderer (manager slot 4), its period event
// (renderer slot 11) as an auto-clear system event; 0x1A3 without a manager.
void lifted_sdk__ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm(
    Cpu* c) {
    enter(c, sdk__ZN2nn5audio17OpenAudioRendererEPNS0_19AudioRendererHandleEPNS_2os11SystemEventERKNS0_22AudioRendererParameterEPvm);
    frame_push(c, 160);
    mem<u64>(c->sp + 16) = c->x[19];
    mem<u64>(c->sp + 24) = c->x[20];
    mem<u64>(c->sp + 32) = c->x[21];
    mem<u64>(c->sp + 40) = c->x[22];
    mem<u64>(c->sp + 48) = c->x[23];
    c->x[19] = c->x[0];
    c->x[20] = c->x[1];
    c->x[21] = c->x[2];
    c->x[22] = c->x[3];
    c->x[23] = c->x[4];
    call(c, sdk___audio_manager, sdk___aud_open_mgr_ret);
    if (c->x[0] == 0) {
        c->x[0] = 0x1A3;
    } else {
        mem<u64>(c->sp + 56) = c->x[0];
        c->x[1] = c->x[22];
        c->x[2] = c->x[23];
        c->x[3] = 0;
        rt_svc(c, 0x15, sdk___aud_open_tmem_svc);
        if (u32(c->x[0]) == 0) {
            mem<u32>(c->sp + 128) = u32(c->x[1]);
            mem<u32>(c->x[19] + 8) = u32(c->x[1]);
            c->x[0] = c->x[21];
            c->x[1] = c->sp + 64;
            call(c, sdk___audio_host_param, sdk___aud_open_param_ret);
            mem<u64>(c->sp + 120) = c->x[19];
            c->x[0] = mem<u64>(c->sp + 56);
            c->x[1] = c->sp + 120;
            c->x[2] = c->sp + 64;
            c->x[3] = c->sp + 128;
            c->x[5] = c->x[23];
            vcall(c, 4, sdk___aud_open_ret);
            if (u32(c->x[0]) == 0) {
                c->x[0] = mem<u64>(c->x[19]);
                c->x[1] = c->sp + 136;
                vcall(c, 11, sdk___aud_open_event_ret);
                c->x[9] = mem<u32>(c->sp + 136);
                mem<u32>(c->x[20] + 8) = u32(c->x[9]);
                mem<u32>(c->x[20] + 0xC) = 0;
                c->x[9] = 1;
                mem<u32>(c->x[20] + 4) = u32(c->x[9]);
                mem<u8>(c->x[20] + 1) = 0;
                __atomic_store_n(&mem<u8>(c->x[20]), u8(1), __ATOMIC_RELEASE);
                c->x[0] = 0;
            }
        }
    }
    c->x[23] = mem<u64>(c->sp + 48);
    c->x[21] = mem<u64>(c->sp + 32);
    c->x[22] = mem<u64>(c->sp + 40);
    c->x[19] = mem<u64>(c->sp + 16);
    c->x[20] = mem<u64>(c->sp + 24);
    frame_pop(c, 160);
}

// nn::audio::GetAudioRendererConfigWorkBufferSize(parameter): the request's
// input, 64-byte aligned, and its output.
void lifted_sdk__ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio36GetAudioRendererConfigWorkBufferSizeERKNS0_22AudioRendererParameterE);
    frame_push(c, 16);
    call(c, sdk___audio_sizes, sdk___aud_cws_ret);
    c->x[0] = ((c->x[0] + 63) & ~u64(63)) + c->x[1];
    frame_pop(c, 16);
}

// nn::audio::InitializeAudioRendererConfig(config, parameter, buffer, size):
// the REV15 request (header, unused pools, numbered channel records, unused
// voices, effects and submixes, the final mix in use at volume 1 over all mix
// buffers, sink 0 a device sink on buffers 0 and 1) and the output after it;
// the config's records, with the places of the sections and the counts the
// voice and mix calls use.
void lifted_sdk__ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm(
    Cpu* c) {
    enter(c, sdk__ZN2nn5audio29InitializeAudioRendererConfigEPNS0_19AudioRendererConfigERKNS0_22AudioRendererParameterEPvm);
    frame_push(c, 48);
    mem<u64>(c->sp + 16) = c->x[19];
    mem<u64>(c->sp + 24) = c->x[20];
    mem<u64>(c->sp + 32) = c->x[21];
    mem<u64>(c->sp + 40) = c->x[22];
    c->x[19] = c->x[0];
    c->x[20] = c->x[1];
    c->x[21] = c->x[2];
    c->x[22] = c->x[3];
    c->x[0] = c->x[20];
    call(c, sdk___audio_sizes, sdk___aud_cfg_sizes_ret);
    c->x[9] = (c->x[0] + 63) & ~u64(63);
    c->x[10] = c->x[19];
    for (c->x[11] = 64; c->x[11] != 0; c->x[11]--, c->x[10] += 8) mem<u64>(c->x[10]) = 0;
    mem<u64>(c->x[19]) = c->x[21];
    mem<u64>(c->x[19] + 8) = c->x[0];
    c->x[10] = c->x[21] + c->x[9];
    mem<u64>(c->x[19] + 16) = c->x[10];
    mem<u64>(c->x[19] + 24) = c->x[1];
    c->x[10] = u32(u32(c->x[1]) - 16);
    mem<u32>(c->x[19] + 48) = u32(c->x[10]);
    c->x[10] = c->x[21];
    for (c->x[11] = c->x[22] >> 3; c->x[11] != 0; c->x[11]--, c->x[10] += 8) mem<u64>(c->x[10]) = 0;
    mem<u32>(c->x[21]) = 0x3F564552;
    mem<u32>(c->x[21] + 4) = 16;
    c->x[9] = mem<u32>(c->x[20] + 16);
    c->x[10] = mem<u32>(c->x[20] + 24);
    c->x[11] = mem<u32>(c->x[20] + 20);
    c->x[12] = u32(mem<u32>(c->x[20] + 12) + 1);
    c->x[13] = u32(u32(c->x[10]) + (u32(c->x[9]) << 2));
    c->x[14] = u32(u32(c->x[13]) << 5);
    mem<u32>(c->x[21] + 8) = u32(c->x[14]);
    c->x[15] = u32(u32(c->x[9]) * 392);
    mem<u32>(c->x[21] + 12) = u32(c->x[15]);
    c->x[3] = u32(u32(c->x[9]) * 672);
    mem<u32>(c->x[21] + 16) = u32(c->x[3]);
    mem<u32>(c->x[19] + 80) = u32(c->x[9]);
    c->x[4] = u32(u32(c->x[12]) - 1);
    mem<u32>(c->x[19] + 84) = u32(c->x[4]);
    c->x[16] = u32(u32(c->x[10]) * 192);
    mem<u32>(c->x[21] + 20) = u32(c->x[16]);
    c->x[17] = u32(u32(c->x[12]) * 2352);
    mem<u32>(c->x[21] + 24) = u32(c->x[17]);
    c->x[9] = u32(u32(c->x[11]) * 320);
    mem<u32>(c->x[21] + 28) = u32(c->x[9]);
    mem<u32>(c->x[21] + 60) = u32(c->x[0]);
    c->x[10] = c->x[21] + 80 + c->x[14];
    mem<u64>(c->x[19] + 56) = c->x[10];
    c->x[5] = 0;
    c->x[6] = u32(mem<u32>(c->x[19] + 80) * 6);
    for (; u32(c->x[5]) < u32(c->x[6]); c->x[5] = u32(c->x[5] + 1), c->x[10] += 112) mem<u32>(c->x[10]) = u32(c->x[5]);
    mem<u64>(c->x[19] + 64) = c->x[10];
    c->x[10] += c->x[15] + c->x[16];
    mem<u64>(c->x[19] + 72) = c->x[10];
    c->x[5] = mem<u64>(c->x[19] + 16) + 64 + (c->x[13] << 4);
    mem<u64>(c->x[19] + 88) = c->x[5];
    mem<u32>(c->x[10]) = 0x3F800000;
    mem<u32>(c->x[10] + 8) = mem<u32>(c->x[20] + 8);
    mem<u8>(c->x[10] + 12) = 1;
    mem<u32>(c->x[10] + 2340) = 0xFFFFFFFF;
    mem<u32>(c->x[10] + 2344) = 0xFFFFFFFF;
    c->x[10] += c->x[17];
    mem<u8>(c->x[10]) = 1;
    mem<u8>(c->x[10] + 1) = 1;
    mem<u32>(c->x[10] + 288) = 2;
    mem<u16>(c->x[10] + 292) = 0x100;
    c->x[9] = 0x100;
    c->x[0] = 0;
    c->x[21] = mem<u64>(c->sp + 32);
    c->x[22] = mem<u64>(c->sp + 40);
    c->x[19] = mem<u64>(c->sp + 16);
    c->x[20] = mem<u64>(c->sp + 24);
    frame_pop(c, 48);
}

// nn::audio::StartAudioRenderer(handle): renderer slot 9.
void lifted_sdk__ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio18StartAudioRendererENS0_19AudioRendererHandleE);
    frame_push(c, 16);
    vcall(c, 9, sdk___aud_start_ret);
    frame_pop(c, 16);
}

// nn::audio::StopAudioRenderer(handle): renderer slot 10.
void lifted_sdk__ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio17StopAudioRendererENS0_19AudioRendererHandleE);
    frame_push(c, 16);
    vcall(c, 10, sdk___aud_stop_ret);
    frame_pop(c, 16);
}

// nn::audio::RequestUpdateAudioRenderer(handle, config): renderer slot 8 with
// the config's output, performance and input records; then no voice is new
// and every wave buffer of a voice in use is sent.
void lifted_sdk__ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio26RequestUpdateAudioRendererENS0_19AudioRendererHandleEPKNS0_19AudioRendererConfigE);
    frame_push(c, 32);
    mem<u64>(c->sp + 16) = c->x[19];
    c->x[19] = c->x[2];
    c->x[1] = c->x[19] + 16;
    c->x[2] = c->x[19] + 32;
    c->x[3] = c->x[19];
    vcall(c, 8, sdk___aud_update_ret);
    c->x[9] = mem<u64>(c->x[19] + 64);
    for (c->x[10] = mem<u32>(c->x[19] + 80); u32(c->x[10]) != 0; c->x[10] = u32(c->x[10] - 1), c->x[9] += 392) {
        c->x[11] = mem<u8>(c->x[9] + 9);
        if (u32(c->x[11]) == 0) continue;
        mem<u8>(c->x[9] + 8) = 0;
        c->x[11] = 1;
        for (u64 k = 0; k < 4; k++) mem<u8>(c->x[9] + 146 + 56 * k) = 1;
    }
    c->x[19] = mem<u64>(c->sp + 16);
    frame_pop(c, 32);
}

// nn::audio::AcquireFinalMix(config, final mix, buffers): the final mix takes
// the first buffers.
void lifted_sdk__ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi(Cpu* c) {
    enter(c, sdk__ZN2nn5audio15AcquireFinalMixEPNS0_19AudioRendererConfigEPNS0_12FinalMixTypeEi);
    c->x[9] = mem<u64>(c->x[0] + 72);
    mem<u32>(c->x[9] + 8) = u32(c->x[2]);
    mem<u64>(c->x[1]) = c->x[9];
    c->x[0] = 1;
}

// nn::audio::AcquireSubMix(config, submix, rate, buffers): the first submix
// not in use, at volume 1, sent nowhere yet; false when none is left.
void lifted_sdk__ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii(Cpu* c) {
    enter(c, sdk__ZN2nn5audio13AcquireSubMixEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEii);
    c->x[9] = mem<u64>(c->x[0] + 72);
    c->x[10] = mem<u32>(c->x[0] + 84);
    for (c->x[11] = 1;; c->x[11] = u32(c->x[11] + 1)) {
        if (u32(c->x[11]) > u32(c->x[10])) {
            c->x[0] = 0;
            return;
        }
        c->x[12] = c->x[9] + c->x[11] * 2352;
        c->x[13] = mem<u8>(c->x[12] + 12);
        if (u32(c->x[13]) == 0) break;
    }
    mem<u32>(c->x[12]) = 0x3F800000;
    mem<u32>(c->x[12] + 4) = u32(c->x[2]);
    mem<u32>(c->x[12] + 8) = u32(c->x[3]);
    mem<u8>(c->x[12] + 12) = 1;
    mem<u32>(c->x[12] + 16) = u32(c->x[11]);
    mem<u32>(c->x[12] + 24) = u32(c->x[11]);
    c->x[13] = 0xFFFFFFFF;
    mem<u32>(c->x[12] + 2340) = u32(c->x[13]);
    mem<u32>(c->x[12] + 2344) = u32(c->x[13]);
    mem<u64>(c->x[1]) = c->x[12];
    mem<u32>(c->x[1] + 8) = u32(c->x[11]);
    c->x[0] = 1;
}

// nn::audio::SetSubMixDestination(config, submix, final mix).
void lifted_sdk__ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE(
    Cpu* c) {
    enter(c, sdk__ZN2nn5audio20SetSubMixDestinationEPNS0_19AudioRendererConfigEPNS0_10SubMixTypeEPNS0_12FinalMixTypeE);
    c->x[9] = mem<u64>(c->x[1]);
    mem<u32>(c->x[9] + 2340) = 0;
}

// nn::audio::SetSubMixMixVolume(submix, final mix, volume, src, dst): the gain
// from the submix's buffer src to the final mix's buffer dst.
void lifted_sdk__ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii(Cpu* c) {
    enter(c, sdk__ZN2nn5audio18SetSubMixMixVolumeEPNS0_10SubMixTypeEPNS0_12FinalMixTypeEfii);
    c->x[9] = mem<u64>(c->x[0]);
    c->x[10] = u32(u32(c->x[2]) * 24 + u32(c->x[3]));
    c->x[9] += 36;
    mem<u32>(c->x[9] + (u64(u32(c->x[10])) << 2)) = u32(c->v[0]);
}

// nn::audio::AcquireVoiceSlot(config, voice, rate, channels, format, priority,
// parameter, size): the first voice not in use, new and stopped, at pitch and
// volume 1, sent nowhere, its channels on the voice's channel records (-1
// past its channel count), the parameter as its extra data; false when none
// is left.
void lifted_sdk__ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm(
    Cpu* c) {
    enter(c, sdk__ZN2nn5audio16AcquireVoiceSlotEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEiiNS0_12SampleFormatEiPKvm);
    c->x[9] = mem<u64>(c->x[0] + 64);
    c->x[10] = mem<u32>(c->x[0] + 80);
    for (c->x[11] = 0;; c->x[11] = u32(c->x[11] + 1)) {
        if (u32(c->x[11]) >= u32(c->x[10])) {
            c->x[0] = 0;
            return;
        }
        c->x[12] = c->x[9] + c->x[11] * 392;
        c->x[13] = mem<u8>(c->x[12] + 9);
        if (u32(c->x[13]) == 0) break;
    }
    mem<u32>(c->x[12]) = u32(c->x[11]);
    mem<u32>(c->x[12] + 4) = u32(c->x[11]);
    mem<u8>(c->x[12] + 8) = 1;
    mem<u8>(c->x[12] + 9) = 1;
    mem<u8>(c->x[12] + 10) = 1;
    mem<u8>(c->x[12] + 11) = u8(c->x[4]);
    mem<u32>(c->x[12] + 12) = u32(c->x[2]);
    mem<u32>(c->x[12] + 16) = u32(c->x[5]);
    mem<u32>(c->x[12] + 24) = u32(c->x[3]);
    c->x[13] = 0x3F800000;
    mem<u32>(c->x[12] + 28) = u32(c->x[13]);
    mem<u32>(c->x[12] + 32) = u32(c->x[13]);
    mem<u64>(c->x[12] + 96) = c->x[6];
    mem<u64>(c->x[12] + 104) = c->x[7];
    c->x[13] = 0xFFFFFFFF;
    mem<u32>(c->x[12] + 112) = u32(c->x[13]);
    mem<u32>(c->x[12] + 116) = u32(c->x[13]);
    for (u64 k = 0; k < 4; k++) mem<u8>(c->x[12] + 146 + 56 * k) = 1;
    c->x[14] = u32(u32(c->x[11]) * 6);
    c->x[17] = c->x[12] + 344;
    for (c->x[15] = 0; u32(c->x[15]) < 6; c->x[15] = u32(c->x[15] + 1)) {
        c->x[16] = u32(c->x[15]) < u32(c->x[3]) ? u32(c->x[14] + c->x[15]) : 0xFFFFFFFFu;
        mem<u32>(c->x[17] + (u64(u32(c->x[15])) << 2)) = u32(c->x[16]);
    }
    c->x[13] = mem<u64>(c->x[0] + 56) + c->x[14] * 112;
    c->x[15] = 112;
    mem<u64>(c->x[1]) = c->x[12];
    mem<u64>(c->x[1] + 8) = c->x[13];
    mem<u64>(c->x[1] + 16) = c->x[0];
    mem<u32>(c->x[1] + 24) = u32(c->x[11]);
    mem<u32>(c->x[1] + 28) = 0;
    mem<u64>(c->x[1] + 32) = 0;
    c->x[0] = 1;
}

// nn::audio::SetVoiceDestination(config, voice, submix).
void lifted_sdk__ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE(
    Cpu* c) {
    enter(c, sdk__ZN2nn5audio19SetVoiceDestinationEPNS0_19AudioRendererConfigEPNS0_9VoiceTypeEPNS0_10SubMixTypeE);
    c->x[9] = mem<u64>(c->x[1]);
    c->x[10] = mem<u32>(c->x[2] + 8);
    mem<u32>(c->x[9] + 112) = u32(c->x[10]);
}

// nn::audio::SetVoiceMixVolume(voice, submix, volume, src, dst): the gain from
// the voice's channel src to the submix's buffer dst.
void lifted_sdk__ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii(Cpu* c) {
    enter(c, sdk__ZN2nn5audio17SetVoiceMixVolumeEPNS0_9VoiceTypeEPNS0_10SubMixTypeEfii);
    c->x[9] = mem<u64>(c->x[0] + 8) + u64(u32(c->x[2])) * 112;
    c->x[10] = c->x[9] + 4;
    mem<u32>(c->x[10] + (u64(u32(c->x[3])) << 2)) = u32(c->v[0]);
    c->x[10] = 1;
    mem<u8>(c->x[9] + 100) = 1;
}

// nn::audio::SetVoicePlayState(voice, state): 0 started, 1 stopped, 2 paused.
void lifted_sdk__ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio17SetVoicePlayStateEPNS0_9VoiceTypeENS1_9PlayStateE);
    c->x[9] = mem<u64>(c->x[0]);
    mem<u8>(c->x[9] + 10) = u8(c->x[1]);
}

// nn::audio::AppendWaveBuffer(voice, buffer): into the next slot, unsent, for
// the next update; false while four are not released.
void lifted_sdk__ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio16AppendWaveBufferEPNS0_9VoiceTypeEPKNS0_10WaveBufferE);
    c->x[9] = mem<u32>(c->x[0] + 28);
    c->x[10] = mem<u32>(c->x[0] + 32);
    c->x[11] = u32(c->x[9] - c->x[10]);
    if (u32(c->x[11]) >= 4) {
        c->x[0] = 0;
        return;
    }
    c->x[12] = mem<u32>(c->x[0] + 36);
    c->x[13] = mem<u64>(c->x[0]) + u64(u32(c->x[12])) * 56 + 120;
    for (u64 off = 0; off < 48; off += 16) {
        c->x[14] = mem<u64>(c->x[1] + off);
        c->x[15] = mem<u64>(c->x[1] + off + 8);
        mem<u64>(c->x[13] + off) = c->x[14];
        mem<u64>(c->x[13] + off + 8) = c->x[15];
    }
    c->x[14] = mem<u64>(c->x[1] + 48);
    mem<u64>(c->x[13] + 48) = c->x[14];
    mem<u8>(c->x[13] + 26) = 0;
    c->x[13] = c->x[0] + 40;
    mem<u64>(c->x[13] + (u64(u32(c->x[12])) << 3)) = c->x[1];
    c->x[12] = u32(c->x[12] + 1) & 3;
    mem<u32>(c->x[0] + 36) = u32(c->x[12]);
    c->x[9] = u32(c->x[9] + 1);
    mem<u32>(c->x[0] + 28) = u32(c->x[9]);
    c->x[0] = 1;
}

// nn::audio::GetReleasedWaveBuffer(voice): the oldest appended buffer the
// service gave back since the last call (by the voice's consumed count in the
// last update's output), or null.
void lifted_sdk__ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio21GetReleasedWaveBufferEPNS0_9VoiceTypeE);
    c->x[9] = mem<u32>(c->x[0] + 28);
    c->x[10] = mem<u32>(c->x[0] + 32);
    if (u32(c->x[10]) >= u32(c->x[9])) {
        c->x[0] = 0;
        return;
    }
    c->x[11] = mem<u64>(mem<u64>(c->x[0] + 16) + 88);
    c->x[12] = mem<u32>(c->x[0] + 24);
    c->x[11] = mem<u32>(c->x[11] + (c->x[12] << 4) + 8);
    if (u32(c->x[10]) >= u32(c->x[11])) {
        c->x[0] = 0;
        return;
    }
    c->x[12] = u32(c->x[10]) & 3;
    c->x[13] = mem<u64>(c->x[0] + 40 + (c->x[12] << 3));
    c->x[10] = u32(c->x[10] + 1);
    mem<u32>(c->x[0] + 32) = u32(c->x[10]);
    c->x[0] = c->x[13];
}

// nn::audio::GetAudioRendererElapsedFrameCount(config): the low word of the
// output's render info.
void lifted_sdk__ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio33GetAudioRendererElapsedFrameCountEPKNS0_19AudioRendererConfigE);
    c->x[9] = mem<u64>(c->x[0] + 16);
    c->x[10] = mem<u32>(c->x[0] + 48);
    c->x[0] = mem<u32>(c->x[9] + c->x[10]);
}

// nn::audio::GetActiveAudioOutputDeviceName(name): device slot 7 into the
// 256-byte name; 0x1A3 without a device.
void lifted_sdk__ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio30GetActiveAudioOutputDeviceNameEPNS0_15AudioDeviceNameE);
    frame_push(c, 48);
    mem<u64>(c->sp + 16) = c->x[19];
    c->x[19] = c->x[0];
    call(c, sdk___audio_device, sdk___aud_name_dev_ret);
    if (c->x[0] != 0) {
        mem<u64>(c->sp + 24) = c->x[19];
        c->x[9] = 256;
        mem<u64>(c->sp + 32) = c->x[9];
        c->x[1] = c->sp + 24;
        vcall(c, 7, sdk___aud_name_ret);
        c->x[0] = 0;
    } else {
        c->x[0] = 0x1A3;
    }
    c->x[19] = mem<u64>(c->sp + 16);
    frame_pop(c, 48);
}

// nn::audio::GetActiveAudioDeviceChannelCountForOutput(): device slot 9; 0
// without a device.
void lifted_sdk__ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv(Cpu* c) {
    enter(c, sdk__ZN2nn5audio41GetActiveAudioDeviceChannelCountForOutputEv);
    frame_push(c, 32);
    call(c, sdk___audio_device, sdk___aud_ch_dev_ret);
    if (c->x[0] != 0) {
        mem<u32>(c->sp + 16) = 0;
        c->x[1] = c->sp + 16;
        vcall(c, 9, sdk___aud_ch_ret);
        c->x[0] = mem<u32>(c->sp + 16);
    }
    frame_pop(c, 32);
}

// nn::audio::CloseAudioRenderer(handle): the renderer's last Release (slot 1),
// then CloseHandle (SVC 0x16) of the work buffer's transfer memory.
void lifted_sdk__ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE(Cpu* c) {
    enter(c, sdk__ZN2nn5audio18CloseAudioRendererENS0_19AudioRendererHandleE);
    frame_push(c, 32);
    mem<u64>(c->sp + 16) = c->x[19];
    c->x[19] = c->x[1];
    vcall(c, 1, sdk___aud_close_ret);
    c->x[0] = c->x[19];
    rt_svc(c, 0x16, sdk___aud_close_svc);
    c->x[0] = 0;
    c->x[19] = mem<u64>(c->sp + 16);
    frame_pop(c, 32);
}

// nn::os::WaitSystemEvent(event): WaitSynchronization on the readable handle
// without a timeout, then ResetSignal of an auto-clear event.
void lifted_sdk__ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE(Cpu* c) {
    enter(c, sdk__ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE);
    frame_push(c, 32);
    mem<u64>(c->sp + 16) = c->x[19];
    c->x[19] = c->x[0];
    c->x[1] = c->x[19] + 8;
    c->x[2] = 1;
    c->x[3] = ~u64(0);
    rt_svc(c, 0x18, sdk___waitsys_wait_svc);
    c->x[8] = mem<u32>(c->x[19] + 4);
    if (u32(c->x[8]) != 0) {
        c->x[0] = mem<u32>(c->x[19] + 8);
        rt_svc(c, 0x17, sdk___waitsys_reset_svc);
    }
    c->x[19] = mem<u64>(c->sp + 16);
    frame_pop(c, 32);
}

// The audio library's static constructor (an init_array entry): constructed,
// no manager yet; counted with the module's other constructors.
void lifted_sdk_standin_audio_ctor(Cpu* c) {
    enter(c, sdk_standin_audio_ctor);
    c->x[8] = sdk___audio_state & ~u64(0xFFF);
    c->x[9] = kAudioConstructed;
    mem<u32>(sdk___audio_state) = u32(c->x[9]);
    c->x[8] = sdk___audio_manager_obj & ~u64(0xFFF);
    mem<u64>(sdk___audio_manager_obj) = 0;
    lifted_ctor(c, sdk___ctor_count);
}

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

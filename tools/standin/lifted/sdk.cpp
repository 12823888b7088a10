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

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

// Translations shared by every module: DT_INIT, the constructors and the PLT
// stubs (guest/module.inc, gen_guest.py and the linker's PLT).
#include "lifted/lifted.h"

using namespace standin;
using namespace standin_layout;

volatile int standin_fnprof;
u8 standin_patch_on[17];

// adrp x8, __ctor_count ; ldr w9 ; add w9, w9, #1 ; str w9 ; ret
void lifted_ctor(Cpu* c, u64 counter) {
    c->x[8] = counter & ~u64(0xFFF);
    u32 v = mem<u32>(counter) + 1;
    c->x[9] = v;
    mem<u32>(counter) = v;
}

// adrp x16, slot ; ldr x17, [x16, slot] ; add x16, x16, slot ; br x17
void lifted_plt(Cpu* c, u64 slot) {
    c->x[17] = mem<u64>(slot);
    c->x[16] = slot;
    c->pc = c->x[17];
    rt_dispatch(c);
}

#if defined(STANDIN_FAULT_CTOR_FLAG_1)
static constexpr u32 kCtorDone = 1;  // the variant whose DT_INIT stops half way
#else
static constexpr u32 kCtorDone = 2;
#endif

void lifted_dt_init(Cpu* c, u64 self, u64 flag, u64 array, u64 array_end, u64 ret_entry) {
    enter(c, self);
    frame_push(c, 32);
    mem<u64>(c->sp + 16) = c->x[19];
    mem<u64>(c->sp + 24) = c->x[20];
    c->sp -= 16;
    mem<u64>(c->sp) = c->x[21];
    c->x[19] = flag & ~u64(0xFFF);
    u32 state = mem<u32>(flag);
    c->x[8] = state;
    if (state == 0) {
        mem<u32>(flag) = 1;
        c->x[20] = array;
        c->x[21] = array_end;
        while (c->x[20] != c->x[21]) {
            c->x[8] = mem<u64>(c->x[20]);
            c->x[20] += 8;
            call(c, c->x[8], ret_entry);
        }
        c->x[8] = kCtorDone;
        mem<u32>(flag) = kCtorDone;
    }
    c->x[21] = mem<u64>(c->sp);
    c->sp += 16;
    c->x[19] = mem<u64>(c->sp + 16);
    c->x[20] = mem<u64>(c->sp + 24);
    frame_pop(c, 32);
}

#define DT_INIT_OF(mod)                                                                          \
    void lifted_##mod##__init(Cpu* c) {                                                          \
        lifted_dt_init(c, mod##__init, mod##___ctor_flag, mod##___init_array_start,               \
                       mod##___init_array_end, mod##___init_ret_entry);                           \
    }

DT_INIT_OF(main)
DT_INIT_OF(subsdk0)
DT_INIT_OF(subsdk1)
DT_INIT_OF(sdk)

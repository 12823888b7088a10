// Shared helpers of the stand-in's translated functions. Each translated
// function mirrors its AArch64 original (guest/*.S): it reads and writes the
// guest registers in the Cpu, keeps the original's frame records on the guest
// stack, and leaves through rt_dispatch, rt_svc and the traps as translated
// code does. Guest addresses are host addresses.
#pragma once

#include <stdint.h>

#include "cpu/cpu.h"
#include "standin_layout.h"

extern volatile int standin_fnprof;
extern u8 standin_patch_on[17];

namespace standin {

template <class T>
inline T& mem(u64 addr) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

// A value the compiler must not see through (so a fault stays a fault).
inline u64 opaque(u64 v) {
    asm volatile("" : "+r"(v));
    return v;
}

// Function entry: the call census hook while the runtime asks for it.
inline void enter(Cpu* c, u64 self) {
    if (standin_fnprof) fnprof_hit(self, c->x[30], c->x[0]);
}

// BL/BLR: a call of the guest function at target that returns to ret.
inline void call(Cpu* c, u64 target, u64 ret) {
    c->x[30] = ret;
    c->pc = target;
    rt_dispatch(c);
}

// stp x29, x30, [sp, #-n]! ; mov x29, sp
inline void frame_push(Cpu* c, u64 n) {
    c->sp -= n;
    mem<u64>(c->sp) = c->x[29];
    mem<u64>(c->sp + 8) = c->x[30];
    c->x[29] = c->sp;
}

// ldp x29, x30, [sp], #n
inline void frame_pop(Cpu* c, u64 n) {
    c->x[29] = mem<u64>(c->sp);
    c->x[30] = mem<u64>(c->sp + 8);
    c->sp += n;
}

}  // namespace standin

// The shapes the generated translations share (lifted/common.cpp).
void lifted_ctor(Cpu* c, u64 counter);
void lifted_plt(Cpu* c, u64 slot);
void lifted_dt_init(Cpu* c, u64 self, u64 flag, u64 array, u64 array_end, u64 ret_entry);

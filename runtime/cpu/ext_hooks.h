// Entry points of subsystems that are built after the runtime core (kernel,
// guest memory, frame accounting, turbo). They are weak references: until the
// owning folder defines them they are null and the core runs without them.
// Each caller tests the pointer; nothing else may call these through here.
#pragma once

#include "cpu/cpu.h"

// Kernel (preemption, virtual cores, guest threads).
extern "C" void kern_checkpoint(Cpu* c) __attribute__((weak));
extern "C" void kern_host_left(RtThread* t) __attribute__((weak));
extern "C" int kern_core_away(void) __attribute__((weak));
extern "C" void kern_core_back(int* away) __attribute__((weak));
extern "C" Cpu* kern_cpu(void) __attribute__((weak));
// Guest memory: stamps the page marks of [addr, addr + n).
void mem_mark(u64 addr, u64 n) __attribute__((weak));
// Frame-time accounting: the thread id of the render thread.
uint32_t prof_render_tid(void) __attribute__((weak));
// Turbo: the guest counter after the turbo clock.
u64 turbo_clock(u64 ticks) __attribute__((weak));
// Boot: enters the patch page's host functions while sealing.
void rt_patch_hosts(void) __attribute__((weak));

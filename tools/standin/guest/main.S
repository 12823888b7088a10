// The stand-in main module: nnMain and the fixture scenarios.
.include "module.inc"

    MODULE_HEADER main
    MODULE_INIT

// Scenarios for the runtime's crash and trap tests. Each is an exported guest
// function; the translation of standin_scenario_run picks one by name.
    .text
    .p2align 2
    .hidden standin_scenario_run
    .type standin_scenario_run, %function
standin_scenario_run:
    ret
    .size standin_scenario_run, . - standin_scenario_run

    .globl standin_scenario_null_read
    .type standin_scenario_null_read, %function
standin_scenario_null_read:
    mov     x8, xzr
    ldr     x0, [x8]
    ret
    .size standin_scenario_null_read, . - standin_scenario_null_read

    .globl standin_scenario_bad_pointer
    .type standin_scenario_bad_pointer, %function
standin_scenario_bad_pointer:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    mov     x8, #0x10
    blr     x8
__scn_bad_pointer_ret:
    ldp     x29, x30, [sp], #16
    ret
    .size standin_scenario_bad_pointer, . - standin_scenario_bad_pointer

// A computed branch to guest address 0.
    .globl standin_scenario_bad_branch
    .type standin_scenario_bad_branch, %function
standin_scenario_bad_branch:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    mov     x8, xzr
    blr     x8
__scn_bad_branch_ret:
    ldp     x29, x30, [sp], #16
    ret
    .size standin_scenario_bad_branch, . - standin_scenario_bad_branch

    .globl standin_scenario_brk
    .type standin_scenario_brk, %function
standin_scenario_brk:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
__scn_brk_site:
    brk     #0x5151
    ldp     x29, x30, [sp], #16
    ret
    .size standin_scenario_brk, . - standin_scenario_brk

    .globl standin_scenario_udf
    .type standin_scenario_udf, %function
standin_scenario_udf:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
__scn_udf_site:
    udf     #0
    ldp     x29, x30, [sp], #16
    ret
    .size standin_scenario_udf, . - standin_scenario_udf

// 40 nested frames, then BRK: the trap's frame walk stops at its limit.
    .globl standin_scenario_deep_frames
    .type standin_scenario_deep_frames, %function
standin_scenario_deep_frames:
    mov     x9, #40
__scn_deep_loop:
1:  stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    adr     x30, 1b
    subs    x9, x9, #1
    b.ne    1b
__scn_deep_site:
    brk     #0x5152
    ret
    .size standin_scenario_deep_frames, . - standin_scenario_deep_frames

// A frame record whose saved frame pointer is itself, then BRK.
    .globl standin_scenario_frame_loop
    .type standin_scenario_frame_loop, %function
standin_scenario_frame_loop:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    str     x29, [sp]
__scn_loop_site:
    brk     #0x5153
    ldp     x29, x30, [sp], #16
    ret
    .size standin_scenario_frame_loop, . - standin_scenario_frame_loop

// The game's NVN memory callback (cmd, event, minimum size, data), as a command
// buffer raises it when it lacks memory. The stand-in's data record:
//   +0x00 u32 calls                  +0x04 u32 the last event (0 command, 1 control)
//   +0x08 u64 the last command buffer +0x10 u64 the last minimum size
//   +0x18 u64 the AddCommandMemory entry point, or 0
//   +0x20 u64 the AddControlMemory entry point, or 0
//   +0x28 u64 command memory pool     +0x30 u64 its offset   +0x38 u64 its size
//   +0x40 u64 control memory          +0x48 u64 its size
// It notes the call, then gives the buffer the memory of that kind through the
// entry point, when the record has one.
    .text
    .p2align 2
    .globl standin_nvn_memory_callback
    .type standin_nvn_memory_callback, %function
standin_nvn_memory_callback:
    stp     x29, x30, [sp, #-16]!
    mov     x29, sp
    ldr     w9, [x3]
    add     w9, w9, #1
    str     w9, [x3]
    str     w1, [x3, #0x4]
    str     x0, [x3, #0x8]
    str     x2, [x3, #0x10]
    cbnz    w1, 1f
    ldr     x9, [x3, #0x18]
    ldp     x1, x2, [x3, #0x28]
    ldr     x3, [x3, #0x38]
    b       2f
1:  ldr     x9, [x3, #0x20]
    ldp     x1, x2, [x3, #0x40]
2:  cbz     x9, 3f
    blr     x9
__memcb_ret_add:
3:  ldp     x29, x30, [sp], #16
    ret
    .size standin_nvn_memory_callback, . - standin_nvn_memory_callback

// nnMain sits where the game's does, so that its first NVN bootstrap call
// returns to main+0x11f098. Then it draws (standin_gfx_run, gfx_data.S of the
// build) with the entry-point lookup the bootstrap call answered.
    .section .text.nnmain, "ax", %progbits
    .p2align 2
    .globl nnMain
    .type nnMain, %function
nnMain:
    stp     x29, x30, [sp, #-32]!
    mov     x29, sp
    str     x19, [sp, #16]
    bl      standin_scenario_run
__nnmain_ret_scenario:
    bl      _ZN2nn2os13GetSystemTickEv
__nnmain_ret_tick:
    mov     x19, x0
    adrp    x0, __bootstrap_name
    add     x0, x0, :lo12:__bootstrap_name
    .fill   (0x94 - (. - nnMain)) / 4, 4, 0xd503201f
    bl      nvnBootstrapLoader
__nnmain_ret_nvn:
    bl      standin_gfx_run
__nnmain_ret_gfx:
    mov     w0, #0
    ldr     x19, [sp, #16]
    ldp     x29, x30, [sp], #32
    ret
    .size nnMain, . - nnMain

    .section .rodata.str, "aMS", %progbits, 1
__bootstrap_name:
    .asciz  "nvnDeviceGetProcAddress"

// kern_ap_stub: where an interrupted owner of a virtual core resumes. It saves
// everything the interrupted translated code may hold in caller-saved state
// (flags, general registers, ymm0-15, MXCSR), gives the core up through
// kern_ap_yield and returns to the interrupted instruction with the stack and
// every register as they were. The red zone below the interrupted stack
// pointer is left untouched.

    .text
    .globl kern_ap_stub
    .type kern_ap_stub, @function
    .p2align 4
kern_ap_stub:
    lea -0x88(%rsp), %rsp          // past the red zone; (%rsp) is the return slot
    pushfq
    push %rax
    push %rcx
    push %rdx
    push %rsi
    push %rdi
    push %r8
    push %r9
    push %r10
    push %r11
    push %rbp
    mov %rsp, %rbp
    and $-32, %rsp
    sub $0x240, %rsp
    vmovdqa %ymm0, 0x000(%rsp)
    vmovdqa %ymm1, 0x020(%rsp)
    vmovdqa %ymm2, 0x040(%rsp)
    vmovdqa %ymm3, 0x060(%rsp)
    vmovdqa %ymm4, 0x080(%rsp)
    vmovdqa %ymm5, 0x0a0(%rsp)
    vmovdqa %ymm6, 0x0c0(%rsp)
    vmovdqa %ymm7, 0x0e0(%rsp)
    vmovdqa %ymm8, 0x100(%rsp)
    vmovdqa %ymm9, 0x120(%rsp)
    vmovdqa %ymm10, 0x140(%rsp)
    vmovdqa %ymm11, 0x160(%rsp)
    vmovdqa %ymm12, 0x180(%rsp)
    vmovdqa %ymm13, 0x1a0(%rsp)
    vmovdqa %ymm14, 0x1c0(%rsp)
    vmovdqa %ymm15, 0x1e0(%rsp)
    stmxcsr 0x200(%rsp)
    movl $0x1f80, 0x204(%rsp)
    ldmxcsr 0x204(%rsp)
    cld
    vzeroupper
    call kern_ap_rip
    mov %rax, 88(%rbp)             // the return slot above the eleven pushes
    call kern_ap_yield
    ldmxcsr 0x200(%rsp)
    vmovdqa 0x000(%rsp), %ymm0
    vmovdqa 0x020(%rsp), %ymm1
    vmovdqa 0x040(%rsp), %ymm2
    vmovdqa 0x060(%rsp), %ymm3
    vmovdqa 0x080(%rsp), %ymm4
    vmovdqa 0x0a0(%rsp), %ymm5
    vmovdqa 0x0c0(%rsp), %ymm6
    vmovdqa 0x0e0(%rsp), %ymm7
    vmovdqa 0x100(%rsp), %ymm8
    vmovdqa 0x120(%rsp), %ymm9
    vmovdqa 0x140(%rsp), %ymm10
    vmovdqa 0x160(%rsp), %ymm11
    vmovdqa 0x180(%rsp), %ymm12
    vmovdqa 0x1a0(%rsp), %ymm13
    vmovdqa 0x1c0(%rsp), %ymm14
    vmovdqa 0x1e0(%rsp), %ymm15
    mov %rbp, %rsp
    pop %rbp
    pop %r11
    pop %r10
    pop %r9
    pop %r8
    pop %rdi
    pop %rsi
    pop %rdx
    pop %rcx
    pop %rax
    popfq
    ret $128                       // back to the interrupted instruction, stack as it was
    .size kern_ap_stub, .-kern_ap_stub

    .section .note.GNU-stack,"",@progbits

// rt_dispatch: the computed-branch entry of the translated code. The hit path
// must stay a tail jump so that guest tail calls through a register do not
// grow the host stack; that is why it is written here and not in C++.
//
// rt_disp_hot: { const u32* table; u64 anchor; u64 begin; u64 nslots; }
// Before the table is built nslots is 0 and every call takes the slow path.

    // Read PC-relative: within the one image that defines it (the executable,
    // or the shared runtime of the test binaries), never taken from another.
    .hidden rt_disp_hot

    .text
    .globl rt_dispatch
    .type rt_dispatch, @function
    .p2align 5
rt_dispatch:
    .cfi_startproc
    mov 312(%rdi), %rax            // Cpu.thread
    test %rax, %rax
    jnz 2f
1:
    mov 264(%rdi), %rax            // Cpu.pc
    sub rt_disp_hot+16(%rip), %rax
    ror $2, %rax                   // misaligned or below begin: a huge index
    cmp rt_disp_hot+24(%rip), %rax
    jae 3f
    mov rt_disp_hot(%rip), %rdx
    mov (%rdx,%rax,4), %eax
    test %eax, %eax
    jz 3f
    add rt_disp_hot+8(%rip), %rax
    jmp *%rax
2:
    cmpl $0, (%rax)                // RtThread.preempt
    je 1b
    push %rdi
    .cfi_adjust_cfa_offset 8
    call rt_dispatch_preempt
    pop %rdi
    .cfi_adjust_cfa_offset -8
    jmp 1b
3:
    jmp rt_dispatch_slow
    .cfi_endproc
    .size rt_dispatch, .-rt_dispatch

    .section .note.GNU-stack,"",@progbits

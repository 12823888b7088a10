// spin_regs: a stand-in for translated code that runs long without a
// checkpoint. It fills every general register (rcx: the loop word), ymm0-15,
// MXCSR, the flags and the 128-byte red zone below its stack pointer with the
// patterns the test wrote, spins between spin_lo and spin_hi until spin_cont
// becomes 0 (nothing in the loop touches the flags), then stores what it holds
// into spin_out for the test to compare.
//
// spin_out: 0 gprs[15] (rax rbx rcx rdx rsi rdi rbp r8-r15), 120 flags,
// 128 mxcsr, 136 red zone[16], 264 rsp before, 272 rsp after, 288 ymm[16][32].

    .text
    .globl spin_regs, spin_lo, spin_hi
    .type spin_regs, @function
    .p2align 4
spin_regs:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    stmxcsr spin_entry_mxcsr(%rip)
    pushq spin_flags_pat(%rip)
    popfq
    mov spin_red_pat+0(%rip), %rax
    mov %rax, -128(%rsp)
    mov spin_red_pat+8(%rip), %rax
    mov %rax, -120(%rsp)
    mov spin_red_pat+16(%rip), %rax
    mov %rax, -112(%rsp)
    mov spin_red_pat+24(%rip), %rax
    mov %rax, -104(%rsp)
    mov spin_red_pat+32(%rip), %rax
    mov %rax, -96(%rsp)
    mov spin_red_pat+40(%rip), %rax
    mov %rax, -88(%rsp)
    mov spin_red_pat+48(%rip), %rax
    mov %rax, -80(%rsp)
    mov spin_red_pat+56(%rip), %rax
    mov %rax, -72(%rsp)
    mov spin_red_pat+64(%rip), %rax
    mov %rax, -64(%rsp)
    mov spin_red_pat+72(%rip), %rax
    mov %rax, -56(%rsp)
    mov spin_red_pat+80(%rip), %rax
    mov %rax, -48(%rsp)
    mov spin_red_pat+88(%rip), %rax
    mov %rax, -40(%rsp)
    mov spin_red_pat+96(%rip), %rax
    mov %rax, -32(%rsp)
    mov spin_red_pat+104(%rip), %rax
    mov %rax, -24(%rsp)
    mov spin_red_pat+112(%rip), %rax
    mov %rax, -16(%rsp)
    mov spin_red_pat+120(%rip), %rax
    mov %rax, -8(%rsp)
    vmovdqu spin_ymm_pat+0(%rip), %ymm0
    vmovdqu spin_ymm_pat+32(%rip), %ymm1
    vmovdqu spin_ymm_pat+64(%rip), %ymm2
    vmovdqu spin_ymm_pat+96(%rip), %ymm3
    vmovdqu spin_ymm_pat+128(%rip), %ymm4
    vmovdqu spin_ymm_pat+160(%rip), %ymm5
    vmovdqu spin_ymm_pat+192(%rip), %ymm6
    vmovdqu spin_ymm_pat+224(%rip), %ymm7
    vmovdqu spin_ymm_pat+256(%rip), %ymm8
    vmovdqu spin_ymm_pat+288(%rip), %ymm9
    vmovdqu spin_ymm_pat+320(%rip), %ymm10
    vmovdqu spin_ymm_pat+352(%rip), %ymm11
    vmovdqu spin_ymm_pat+384(%rip), %ymm12
    vmovdqu spin_ymm_pat+416(%rip), %ymm13
    vmovdqu spin_ymm_pat+448(%rip), %ymm14
    vmovdqu spin_ymm_pat+480(%rip), %ymm15
    ldmxcsr spin_mxcsr_pat(%rip)
    mov %rsp, spin_out+264(%rip)
    mov spin_gpr_pat+0(%rip), %rax
    mov spin_gpr_pat+8(%rip), %rbx
    mov spin_gpr_pat+24(%rip), %rdx
    mov spin_gpr_pat+32(%rip), %rsi
    mov spin_gpr_pat+40(%rip), %rdi
    mov spin_gpr_pat+48(%rip), %rbp
    mov spin_gpr_pat+56(%rip), %r8
    mov spin_gpr_pat+64(%rip), %r9
    mov spin_gpr_pat+72(%rip), %r10
    mov spin_gpr_pat+80(%rip), %r11
    mov spin_gpr_pat+88(%rip), %r12
    mov spin_gpr_pat+96(%rip), %r13
    mov spin_gpr_pat+104(%rip), %r14
    mov spin_gpr_pat+112(%rip), %r15
spin_lo:
    mov spin_cont(%rip), %rcx
    jrcxz 1f
    jmp spin_lo
1:
spin_hi:
    mov %rax, spin_out+0(%rip)
    mov %rbx, spin_out+8(%rip)
    mov %rcx, spin_out+16(%rip)
    mov %rdx, spin_out+24(%rip)
    mov %rsi, spin_out+32(%rip)
    mov %rdi, spin_out+40(%rip)
    mov %rbp, spin_out+48(%rip)
    mov %r8, spin_out+56(%rip)
    mov %r9, spin_out+64(%rip)
    mov %r10, spin_out+72(%rip)
    mov %r11, spin_out+80(%rip)
    mov %r12, spin_out+88(%rip)
    mov %r13, spin_out+96(%rip)
    mov %r14, spin_out+104(%rip)
    mov %r15, spin_out+112(%rip)
    vmovdqu %ymm0, spin_out+288(%rip)
    vmovdqu %ymm1, spin_out+320(%rip)
    vmovdqu %ymm2, spin_out+352(%rip)
    vmovdqu %ymm3, spin_out+384(%rip)
    vmovdqu %ymm4, spin_out+416(%rip)
    vmovdqu %ymm5, spin_out+448(%rip)
    vmovdqu %ymm6, spin_out+480(%rip)
    vmovdqu %ymm7, spin_out+512(%rip)
    vmovdqu %ymm8, spin_out+544(%rip)
    vmovdqu %ymm9, spin_out+576(%rip)
    vmovdqu %ymm10, spin_out+608(%rip)
    vmovdqu %ymm11, spin_out+640(%rip)
    vmovdqu %ymm12, spin_out+672(%rip)
    vmovdqu %ymm13, spin_out+704(%rip)
    vmovdqu %ymm14, spin_out+736(%rip)
    vmovdqu %ymm15, spin_out+768(%rip)
    stmxcsr spin_out+128(%rip)
    mov %rsp, spin_out+272(%rip)
    mov -128(%rsp), %rax
    mov %rax, spin_out+136(%rip)
    mov -120(%rsp), %rax
    mov %rax, spin_out+144(%rip)
    mov -112(%rsp), %rax
    mov %rax, spin_out+152(%rip)
    mov -104(%rsp), %rax
    mov %rax, spin_out+160(%rip)
    mov -96(%rsp), %rax
    mov %rax, spin_out+168(%rip)
    mov -88(%rsp), %rax
    mov %rax, spin_out+176(%rip)
    mov -80(%rsp), %rax
    mov %rax, spin_out+184(%rip)
    mov -72(%rsp), %rax
    mov %rax, spin_out+192(%rip)
    mov -64(%rsp), %rax
    mov %rax, spin_out+200(%rip)
    mov -56(%rsp), %rax
    mov %rax, spin_out+208(%rip)
    mov -48(%rsp), %rax
    mov %rax, spin_out+216(%rip)
    mov -40(%rsp), %rax
    mov %rax, spin_out+224(%rip)
    mov -32(%rsp), %rax
    mov %rax, spin_out+232(%rip)
    mov -24(%rsp), %rax
    mov %rax, spin_out+240(%rip)
    mov -16(%rsp), %rax
    mov %rax, spin_out+248(%rip)
    mov -8(%rsp), %rax
    mov %rax, spin_out+256(%rip)
    pushfq
    popq spin_out+120(%rip)
    cld
    ldmxcsr spin_entry_mxcsr(%rip)
    vzeroupper
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
    .size spin_regs, .-spin_regs

    .section .note.GNU-stack,"",@progbits

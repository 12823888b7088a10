// trace_dispatch: appends Cpu.pc (264) to the trace while it has room, then
// jumps to the runtime's rt_dispatch with every argument as it came (a tail
// jump, as rt_dispatch's own hit path is).
//
// trace_hot: { u64* entries; TraceHead* head {magic, count, cap}; u64 real; }

    .hidden trace_hot

    .text
    .globl trace_dispatch
    .type trace_dispatch, @function
    .p2align 4
trace_dispatch:
    .cfi_startproc
    mov $1, %eax
    mov trace_hot+8(%rip), %rdx
    lock xadd %rax, 8(%rdx)        // head->count++
    cmp 16(%rdx), %rax             // head->cap
    jae 1f
    mov 264(%rdi), %rcx
    mov trace_hot(%rip), %rdx
    mov %rcx, (%rdx,%rax,8)
    jmp *trace_hot+16(%rip)
1:
    lock decq 8(%rdx)              // full: the count stays at cap
    jmp *trace_hot+16(%rip)
    .cfi_endproc
    .size trace_dispatch, .-trace_dispatch

    .section .note.GNU-stack,"",@progbits

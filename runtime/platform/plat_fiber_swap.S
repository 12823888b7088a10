# Fiber context switch and entry. The saved context, from the saved stack pointer
# upward: x87 control word, MXCSR, r15, r14, r13, r12, rbx, rbp, return address.

    .text

# void plat_fiber_swap(void** save /* rdi */, void* sp /* rsi */)
    .globl plat_fiber_swap
    .type plat_fiber_swap, @function
plat_fiber_swap:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $16, %rsp
    stmxcsr 8(%rsp)
    fnstcw (%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    fldcw (%rsp)
    ldmxcsr 8(%rsp)
    addq $16, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size plat_fiber_swap, .-plat_fiber_swap

# First code of a new fiber: fn (r12) runs with arg (r13) on an aligned stack.
    .globl plat_fiber_entry
    .type plat_fiber_entry, @function
plat_fiber_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq %r13, %rdi
    andq $-16, %rsp
    callq *%r12
    ud2
    .cfi_endproc
    .size plat_fiber_entry, .-plat_fiber_entry

    .section .note.GNU-stack,"",@progbits

#include <korvo/vm/jit/jit_entry.hpp>

// The only way into generated code. Saves the callee-saved registers the generated code
// and its callers rely on, loads the default MXCSR, optionally switches to a separate
// stack, pushes the arguments (parameter 0 first), loads the register conventions
// (rdi context, rsi memory base, ebx call budget) and calls the function. The profiler's
// bottom frame is set only while generated code runs, so a sample taken anywhere else
// walks nothing.
//
// Field offsets of jit_entry_args: ctx 0, memory 8, args 16, nargs 24, fn 32, budget 40,
// stack_top 48, bottom_frame 56.
asm(R"(
   .text
   .globl korvo_vm_jit_enter
   .type korvo_vm_jit_enter, @function
   .p2align 4
korvo_vm_jit_enter:
   .cfi_startproc
   push %rbp
   .cfi_def_cfa_offset 16
   .cfi_offset %rbp, -16
   mov %rsp, %rbp
   .cfi_def_cfa_register %rbp
   push %rbx
   push %r12
   push %r13
   push %r14
   .cfi_offset %rbx, -24
   .cfi_offset %r12, -32
   .cfi_offset %r13, -40
   .cfi_offset %r14, -48
   mov %rsp, %r12
   sub $16, %rsp
   stmxcsr (%rsp)
   mov (%rsp), %r13d
   movl $0x1F80, (%rsp)
   ldmxcsr (%rsp)
   mov %rdi, %r14
   mov 48(%r14), %rax
   test %rax, %rax
   jz 1f
   mov %rax, %rsp
1:
   mov 56(%r14), %rax
   test %rax, %rax
   jz 2f
   mov %rbp, (%rax)
2:
   mov 24(%r14), %rcx
   mov 16(%r14), %rdx
   xor %r8, %r8
3:
   cmp %rcx, %r8
   jae 4f
   pushq (%rdx,%r8,8)
   inc %r8
   jmp 3b
4:
   mov (%r14), %rdi
   mov 8(%r14), %rsi
   mov 40(%r14), %ebx
   call *32(%r14)
   mov 56(%r14), %rcx
   test %rcx, %rcx
   jz 5f
   movq $0, (%rcx)
5:
   mov %r12, %rsp
   sub $16, %rsp
   mov %r13d, (%rsp)
   ldmxcsr (%rsp)
   add $16, %rsp
   pop %r14
   pop %r13
   pop %r12
   pop %rbx
   pop %rbp
   .cfi_def_cfa %rsp, 8
   ret
   .cfi_endproc
   .size korvo_vm_jit_enter, .-korvo_vm_jit_enter
)");

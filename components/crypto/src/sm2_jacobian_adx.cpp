// Point doubling and additions in Jacobian coordinates for SM2 signature
// verification, each one assembly routine over MULX/ADX (BMI2 + ADX; the
// caller checks the CPU). Verification handles public data only, so these
// may take branches on the values; they are never used for secrets.
//
// Why whole routines: with one inline-assembly statement per field
// operation, every product went through memory twice and every addition
// paid for a full conditional subtraction; a doubling cost about 1,400
// instructions, a third of them moves. Here the intermediates stay in
// registers or in one stack frame, and the field operations are cheaper:
//
// - Every value that leaves a routine is fully reduced (below p), as
//   everywhere else, so the generic code may take over at any point. The
//   routines get there with a fold instead of a compare-and-select: a sum or
//   Montgomery product that carried out of 256 bits has p subtracted under a
//   mask (the borrow cancels the carry). Without the carry the value is below
//   2^256 but may still lie in [p, 2^256); that needs its top limb to be at
//   least 0xfffffffeffffffff, about one chance in 2^32 for the values met
//   here, so a compare of the top limb and a rarely taken branch finish the
//   reduction. Inside the doubling, values that only feed products skip that
//   last step (the products take any input below 2^256).
// - Product bound: for a, b below 2^256 the high half H of a * b is below
//   2^256 - 1 and the reduced low half (L + Q p) / 2^256 at most p, so
//   H + that is below 2^256 + p and one fold brings it below 2^256.
// - a + b < 2p: after a carry, a + b - p < p; a - b for a, b < p gets p added
//   under the borrow mask and lands in [0, p); (a + p) / 2 < p for odd a.
//
// Layouts: a Jacobian point is 12 limbs (X, Y, Z, four little-endian limbs
// each, Montgomery form), an affine point 8 limbs. System V calling
// convention; the callee-saved registers are saved and restored.
#if defined(__x86_64__)

// clang-format off
__asm__(R"ASM(
    .section .rodata
    .p2align 5
.Lskf_sm2_p:
    .quad 0xffffffffffffffff, 0xffffffff00000000, 0xffffffffffffffff, 0xfffffffeffffffff
    .text

# ---------------------------------------------------------------- macros
# Products use r8..r15 as the 512-bit accumulator and rax, rbx, rdx as
# scratch; the result lands in r12..r15. Operands are memory (offset, base).
# rcx holds 32 throughout a routine (the shift count of SHLX/SHRX).

# Row i (1..3): T0..T3 += a * b_i with the two carry chains of ADCX/ADOX;
# T4 is fresh. Z, when given, is a register holding zero.
.macro SKF_FMUL_ROW ao, ab, bo, bb, T0, T1, T2, T3, T4, Z
    movq \bo(\bb), %rdx
    xorl %eax, %eax
    mulxq \ao(\ab), %rax, %rbx
    adcxq %rax, \T0
    adoxq %rbx, \T1
    mulxq \ao+8(\ab), %rax, %rbx
    adcxq %rax, \T1
    adoxq %rbx, \T2
    mulxq \ao+16(\ab), %rax, %rbx
    adcxq %rax, \T2
    adoxq %rbx, \T3
    mulxq \ao+24(\ab), %rax, \T4
    adcxq %rax, \T3
    .ifb \Z
    movl $0, %eax
    adcxq %rax, \T4
    adoxq %rax, \T4
    .else
    adcxq \Z, \T4
    adoxq \Z, \T4
    .endif
.endm

# One Montgomery step (m = M, the lowest limb; p's lowest limb is all ones
# so -p^-1 mod 2^64 = 1): adds m * (p + 1) / 2^64 to the window A, B, C and
# a fresh top limb that takes M's register. Written as
#   m * (p + 1) / 2^64 = m * 2^192 - m * 2^160 - k,  k = m * (2^32 - 1) < 2^96,
# it is one subtraction chain: [A, B, C, m] - [k0, k1, m << 32, m >> 32],
# with k from one MULX (rdx = 2^32 - 1) and the shifts from SHLX/SHRX
# (rcx = 32), neither touching the flags. [A, B, C] is below 2^192 and
# [A, B, C, m] below 2^256; the result, the window plus m * (p + 1) / 2^64,
# is not negative and below 2^256, so the chain ends without a borrow.
.macro SKF_RSTEP M, A, B, C
    mulxq \M, %rax, %rbx
    subq %rax, \A
    sbbq %rbx, \B
    shlxq %rcx, \M, %rax
    shrxq %rcx, \M, %rbx
    sbbq %rax, \C
    sbbq %rbx, \M
.endm

# M, M1, M3 = the limbs of p (M for limbs 0 and 2) when CF is set, else 0:
# M1 = M << 32 and M3 = M + M1 (rcx = 32).
.macro SKF_MASK_P M, M1, M3
    sbbq \M, \M
    shlxq %rcx, \M, \M1
    leaq (\M, \M1), \M3
.endm

# After an addition that left its carry in CF: subtract p under the carry
# mask. The result is below 2^256 (not p) when canon=0; with canon=1 the rare
# case of a value in [p, 2^256) is finished. Scratch M, M1, M3.
.macro SKF_FOLD R0, R1, R2, R3, M, M1, M3, canon=1
    SKF_MASK_P \M, \M1, \M3
    subq \M, \R0
    sbbq \M1, \R1
    sbbq \M, \R2
    sbbq \M3, \R3
    .if \canon
    SKF_CANON \R0, \R1, \R2, \R3
    .endif
.endm

# A value below 2^256 brought below p: only a top limb of at least
# 0xfffffffeffffffff can mean a value of p or more (about one chance in 2^32
# here), so one compare decides, and the rare case subtracts p and adds it
# back if that borrowed.
.macro SKF_CANON R0, R1, R2, R3
    cmpq .Lskf_sm2_p+24(%rip), \R3
    jb .Lskf_canon_done\@
    subq $-1, \R0
    sbbq .Lskf_sm2_p+8(%rip), \R1
    sbbq $-1, \R2
    sbbq .Lskf_sm2_p+24(%rip), \R3
    jnc .Lskf_canon_done\@
    addq $-1, \R0
    adcq .Lskf_sm2_p+8(%rip), \R1
    adcq $-1, \R2
    adcq .Lskf_sm2_p+24(%rip), \R3
.Lskf_canon_done\@:
.endm

# r8..r15 (512-bit product) -> r12..r15 below p (below 2^256 for canon=0);
# rcx = 32.
.macro SKF_FRED canon=1
    movl $0xffffffff, %edx
    SKF_RSTEP %r8, %r9, %r10, %r11
    SKF_RSTEP %r9, %r10, %r11, %r8
    SKF_RSTEP %r10, %r11, %r8, %r9
    SKF_RSTEP %r11, %r8, %r9, %r10
    addq %r8, %r12
    adcq %r9, %r13
    adcq %r10, %r14
    adcq %r11, %r15
    SKF_FOLD %r12, %r13, %r14, %r15, %rax, %rbx, %rdx, \canon
.endm

# r12..r15 = a * b / 2^256 mod p (a, b below 2^256); Z as for the rows.
.macro SKF_FMUL ao, ab, bo, bb, canon=1, Z
    movq \bo(\bb), %rdx
    mulxq \ao(\ab), %r8, %r9
    mulxq \ao+8(\ab), %rax, %r10
    addq %rax, %r9
    mulxq \ao+16(\ab), %rax, %r11
    adcq %rax, %r10
    mulxq \ao+24(\ab), %rax, %r12
    adcq %rax, %r11
    adcq $0, %r12
    SKF_FMUL_ROW \ao, \ab, \bo+8, \bb, %r9, %r10, %r11, %r12, %r13, \Z
    SKF_FMUL_ROW \ao, \ab, \bo+16, \bb, %r10, %r11, %r12, %r13, %r14, \Z
    SKF_FMUL_ROW \ao, \ab, \bo+24, \bb, %r11, %r12, %r13, %r14, %r15, \Z
    SKF_FRED \canon
.endm

# r12..r15 = a^2 / 2^256 mod p: cross products once, doubled, plus squares.
.macro SKF_FSQR ao, ab, canon=1
    movq \ao(\ab), %rdx
    mulxq \ao+8(\ab), %r9, %r10
    mulxq \ao+16(\ab), %rax, %r11
    addq %rax, %r10
    mulxq \ao+24(\ab), %rax, %r12
    adcq %rax, %r11
    adcq $0, %r12
    movq \ao+8(\ab), %rdx
    mulxq \ao+16(\ab), %rax, %rbx
    addq %rax, %r11
    adcq %rbx, %r12
    mulxq \ao+24(\ab), %rax, %r13
    adcq $0, %r13
    addq %rax, %r12
    adcq $0, %r13
    movq \ao+16(\ab), %rdx
    mulxq \ao+24(\ab), %rax, %r14
    addq %rax, %r13
    adcq $0, %r14
    xorl %r15d, %r15d
    addq %r9, %r9
    adcq %r10, %r10
    adcq %r11, %r11
    adcq %r12, %r12
    adcq %r13, %r13
    adcq %r14, %r14
    adcq $0, %r15
    movq \ao(\ab), %rdx
    mulxq %rdx, %r8, %rbx
    addq %rbx, %r9
    movq \ao+8(\ab), %rdx
    mulxq %rdx, %rax, %rbx
    adcq %rax, %r10
    adcq %rbx, %r11
    movq \ao+16(\ab), %rdx
    mulxq %rdx, %rax, %rbx
    adcq %rax, %r12
    adcq %rbx, %r13
    movq \ao+24(\ab), %rdx
    mulxq %rdx, %rax, %rbx
    adcq %rax, %r14
    adcq %rbx, %r15
    SKF_FRED \canon
.endm

# Additions and subtractions on values in registers R (result) with the
# other operand in registers S or memory (offset, base); scratch M, M1, M3.
# A sum needs a + b < 2^256 + p (one operand below p, the other below
# 2^256) for its one fold; a difference a - b needs b below p and is then
# below p for a below p, below 2^256 for a below 2^256.
.macro SKF_FADD_R R0, R1, R2, R3, S0, S1, S2, S3, M, M1, M3, canon=1
    addq \S0, \R0
    adcq \S1, \R1
    adcq \S2, \R2
    adcq \S3, \R3
    SKF_FOLD \R0, \R1, \R2, \R3, \M, \M1, \M3, \canon
.endm

.macro SKF_FADD_M R0, R1, R2, R3, so, sb, M, M1, M3, canon=1
    addq \so(\sb), \R0
    adcq \so+8(\sb), \R1
    adcq \so+16(\sb), \R2
    adcq \so+24(\sb), \R3
    SKF_FOLD \R0, \R1, \R2, \R3, \M, \M1, \M3, \canon
.endm

# p under the borrow mask of the subtraction before, added back.
.macro SKF_ADD_P_MASKED R0, R1, R2, R3, M, M1, M3
    SKF_MASK_P \M, \M1, \M3
    addq \M, \R0
    adcq \M1, \R1
    adcq \M, \R2
    adcq \M3, \R3
.endm

.macro SKF_FSUB_R R0, R1, R2, R3, S0, S1, S2, S3, M, M1, M3
    subq \S0, \R0
    sbbq \S1, \R1
    sbbq \S2, \R2
    sbbq \S3, \R3
    SKF_ADD_P_MASKED \R0, \R1, \R2, \R3, \M, \M1, \M3
.endm

.macro SKF_FSUB_M R0, R1, R2, R3, so, sb, M, M1, M3
    subq \so(\sb), \R0
    sbbq \so+8(\sb), \R1
    sbbq \so+16(\sb), \R2
    sbbq \so+24(\sb), \R3
    SKF_ADD_P_MASKED \R0, \R1, \R2, \R3, \M, \M1, \M3
.endm

# R = R / 2 mod p: p added when R is odd, then a 257-bit shift.
.macro SKF_FHALF R0, R1, R2, R3, M, M1, M3
    movq \R0, \M
    andq $1, \M
    negq \M
    shlxq %rcx, \M, \M1
    leaq (\M, \M1), \M3
    addq \M, \R0
    adcq \M1, \R1
    adcq \M, \R2
    adcq \M3, \R3
    rcrq $1, \R3
    rcrq $1, \R2
    rcrq $1, \R1
    rcrq $1, \R0
.endm

.macro SKF_LOAD R0, R1, R2, R3, o, b
    movq \o(\b), \R0
    movq \o+8(\b), \R1
    movq \o+16(\b), \R2
    movq \o+24(\b), \R3
.endm

.macro SKF_STORE R0, R1, R2, R3, o, b
    movq \R0, \o(\b)
    movq \R1, \o+8(\b)
    movq \R2, \o+16(\b)
    movq \R3, \o+24(\b)
.endm

.macro SKF_PUSH r
    pushq \r
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset \r, 0
.endm

.macro SKF_POP r
    popq \r
    .cfi_adjust_cfa_offset -8
    .cfi_restore \r
.endm

.macro SKF_PROLOGUE frame
    SKF_PUSH %rbx
    SKF_PUSH %rbp
    SKF_PUSH %r12
    SKF_PUSH %r13
    SKF_PUSH %r14
    SKF_PUSH %r15
    subq $\frame, %rsp
    .cfi_adjust_cfa_offset \frame
.endm

.macro SKF_EPILOGUE frame
    addq $\frame, %rsp
    .cfi_adjust_cfa_offset -\frame
    SKF_POP %r15
    SKF_POP %r14
    SKF_POP %r13
    SKF_POP %r12
    SKF_POP %rbp
    SKF_POP %rbx
.endm

# ---------------------------------------------------------------- doubling
# void skf_sm2_adx_jac_double(uint64_t r[12], const uint64_t p[12], uint64_t n);
# r = 2^n p for n >= 1; p is a point of the curve other than the point at
# infinity (so no doubling meets infinity: the group has odd order); r may
# be p. a = -3:
#   delta = Z^2, alpha = 3 (X - delta)(X + delta), y2 = 2Y, g4 = y2^2 = 4Y^2,
#   b4 = X g4, X3 = alpha^2 - 2 b4, Z3 = y2 Z, Y3 = alpha (b4 - X3) - g4^2 / 2.
# Across a run of doublings 2Y is what travels: 2 Y3 = alpha (2 (b4 - X3)) -
# g4^2 is the next y2 with one addition and no halving; Y itself is taken
# twice once on entry and halved once on exit.
# Frame: T 0, T3 32, U 64, A 96, Y2 128, G4 160, B4 192, T2 224, H 256,
# the count 288; rbp holds zero.
    .text
    .p2align 5
    .globl skf_sm2_adx_jac_double
    .hidden skf_sm2_adx_jac_double
    .type skf_sm2_adx_jac_double, @function
skf_sm2_adx_jac_double:
    .cfi_startproc
    SKF_PROLOGUE 296
    movl $32, %ecx
    movq %rdx, 288(%rsp)
    xorl %ebp, %ebp
    # 2Y travels in r12..r15 from one doubling to the next.
    SKF_LOAD %r12, %r13, %r14, %r15, 32, %rsi
    # Values that only feed products may stay in [p, 2^256) (canon=0); the
    # subtrahends and the outputs are brought below p.
    SKF_FADD_R %r12, %r13, %r14, %r15, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx, 0
.Lskf_dbl_again:
    SKF_STORE %r12, %r13, %r14, %r15, 128, %rsp
    SKF_FSQR 64, %rsi
    SKF_LOAD %r8, %r9, %r10, %r11, 0, %rsi
    SKF_FSUB_R %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx
    SKF_FADD_M %r12, %r13, %r14, %r15, 0, %rsi, %rax, %rbx, %rdx, 0
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rsp
    SKF_STORE %r8, %r9, %r10, %r11, 0, %rsp
    SKF_FADD_R %r8, %r9, %r10, %r11, %r8, %r9, %r10, %r11, %rax, %rbx, %rdx, 0
    SKF_FADD_M %r8, %r9, %r10, %r11, 0, %rsp, %rax, %rbx, %rdx, 0
    SKF_STORE %r8, %r9, %r10, %r11, 32, %rsp
    SKF_FMUL 32, %rsp, 64, %rsp, 0, %rbp
    SKF_STORE %r12, %r13, %r14, %r15, 96, %rsp
    SKF_FSQR 128, %rsp, 0
    SKF_STORE %r12, %r13, %r14, %r15, 160, %rsp
    SKF_FMUL 0, %rsi, 160, %rsp, 1, %rbp
    SKF_STORE %r12, %r13, %r14, %r15, 192, %rsp
    SKF_FMUL 128, %rsp, 64, %rsi, 1, %rbp
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rdi
    SKF_FSQR 96, %rsp, 0
    SKF_FSUB_M %r12, %r13, %r14, %r15, 192, %rsp, %rax, %rbx, %rdx
    SKF_FSUB_M %r12, %r13, %r14, %r15, 192, %rsp, %rax, %rbx, %rdx
    SKF_CANON %r12, %r13, %r14, %r15
    SKF_STORE %r12, %r13, %r14, %r15, 0, %rdi
    SKF_LOAD %r8, %r9, %r10, %r11, 192, %rsp
    SKF_FSUB_R %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx
    SKF_FADD_R %r8, %r9, %r10, %r11, %r8, %r9, %r10, %r11, %rax, %rbx, %rdx, 0
    SKF_STORE %r8, %r9, %r10, %r11, 224, %rsp
    SKF_FSQR 160, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 256, %rsp
    SKF_FMUL 96, %rsp, 224, %rsp, 0, %rbp
    # 2 Y3, below 2^256: it only feeds the next doubling's products.
    SKF_FSUB_M %r12, %r13, %r14, %r15, 256, %rsp, %rax, %rbx, %rdx
    movq %rdi, %rsi
    decq 288(%rsp)
    jnz .Lskf_dbl_again
    SKF_CANON %r12, %r13, %r14, %r15
    SKF_FHALF %r12, %r13, %r14, %r15, %rax, %rbx, %rdx
    SKF_STORE %r12, %r13, %r14, %r15, 32, %rdi
    SKF_EPILOGUE 296
    ret
    .cfi_endproc
    .size skf_sm2_adx_jac_double, .-skf_sm2_adx_jac_double
# Jumps to \target when R0..R3 (below p) is zero; scratch M.
.macro SKF_JZERO R0, R1, R2, R3, M, target
    movq \R0, \M
    orq \R1, \M
    orq \R2, \M
    orq \R3, \M
    jz \target
.endm

# ---------------------------------------------------------------- additions
# Both return 0 with r = p + q, or 1 without touching r when U1 = U2 (p and q
# have the same x: the caller doubles or returns the point at infinity).
# p is not the point at infinity; r may be p. With H = U2 - U1,
# R = 2 (S2 - S1), I = (2H)^2, J = H I, V = U1 I:
#   X3 = R^2 - J - 2V, Y3 = R (V - X3) - 2 S1 J, Z3 = 2 Z1 Z2 H.

# X3 = R^2 - J - 2V and Y3 = R (V - X3) - S1J into r, whose pointer is in
# the frame at RP; R, J, V and S1J = 2 S1 J are frame offsets, T2 scratch.
# The tail both additions share once every input has been read.
.macro SKF_ADD_XY R, J, V, T2, S1J, RP
    SKF_FSQR \R, %rsp
    SKF_FSUB_M %r12, %r13, %r14, %r15, \J, %rsp, %rax, %rbx, %rdx
    SKF_FSUB_M %r12, %r13, %r14, %r15, \V, %rsp, %rax, %rbx, %rdx
    SKF_FSUB_M %r12, %r13, %r14, %r15, \V, %rsp, %rax, %rbx, %rdx
    movq \RP(%rsp), %rax
    SKF_STORE %r12, %r13, %r14, %r15, 0, %rax
    SKF_LOAD %r8, %r9, %r10, %r11, \V, %rsp
    SKF_FSUB_R %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx
    SKF_STORE %r8, %r9, %r10, %r11, \T2, %rsp
    SKF_FMUL \R, %rsp, \T2, %rsp, 1, %rdi
    SKF_FSUB_M %r12, %r13, %r14, %r15, \S1J, %rsp, %rax, %rbx, %rdx
    movq \RP(%rsp), %rax
    SKF_STORE %r12, %r13, %r14, %r15, 32, %rax
.endm

# int skf_sm2_adx_jac_add_cached(uint64_t r[12], const uint64_t p[12],
#                                const uint64_t q[20]);
# q is X2, Y2, Z2, Z2^2, Z2^3, not the point at infinity.
# Frame: Z1Z1 0, U1 32, T 64, S1 96, H 128, R 160, I 192, J 224, V 256,
# Z1Z2 288, H2 320, T2 352, S1J 384, the pointer r 416; rdi holds zero
# for the products' carry chains. Values that only feed products are left
# below 2^256 (canon=0); H must be exact for its test against zero, and
# subtrahends and outputs below p.
    .text
    .p2align 5
    .globl skf_sm2_adx_jac_add_cached
    .hidden skf_sm2_adx_jac_add_cached
    .type skf_sm2_adx_jac_add_cached, @function
skf_sm2_adx_jac_add_cached:
    .cfi_startproc
    SKF_PROLOGUE 424
    movl $32, %ecx
    movq %rdx, %rbp
    movq %rdi, 416(%rsp)
    xorl %edi, %edi
    SKF_FSQR 64, %rsi, 0
    SKF_STORE %r12, %r13, %r14, %r15, 0, %rsp
    SKF_FMUL 0, %rsi, 96, %rbp, 1, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 32, %rsp
    SKF_FMUL 0, %rbp, 0, %rsp, 1, %rdi
    SKF_FSUB_M %r12, %r13, %r14, %r15, 32, %rsp, %rax, %rbx, %rdx
    SKF_JZERO %r12, %r13, %r14, %r15, %rax, .Lskf_addc_same_x
    SKF_STORE %r12, %r13, %r14, %r15, 128, %rsp
    SKF_FADD_R %r12, %r13, %r14, %r15, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx, 0
    SKF_STORE %r12, %r13, %r14, %r15, 320, %rsp
    SKF_FMUL 64, %rsi, 0, %rsp, 0, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rsp
    SKF_FMUL 32, %rsi, 128, %rbp, 1, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 96, %rsp
    SKF_FMUL 32, %rbp, 64, %rsp, 1, %rdi
    SKF_FSUB_M %r12, %r13, %r14, %r15, 96, %rsp, %rax, %rbx, %rdx
    SKF_FADD_R %r12, %r13, %r14, %r15, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx, 0
    SKF_STORE %r12, %r13, %r14, %r15, 160, %rsp
    SKF_FMUL 64, %rsi, 64, %rbp, 0, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 288, %rsp
    # every input read: r may be written from here on
    SKF_FSQR 320, %rsp, 0
    SKF_STORE %r12, %r13, %r14, %r15, 192, %rsp
    SKF_FMUL 288, %rsp, 320, %rsp, 1, %rdi
    movq 416(%rsp), %rax
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rax
    SKF_FMUL 128, %rsp, 192, %rsp, 1, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 224, %rsp
    SKF_FMUL 32, %rsp, 192, %rsp, 1, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 256, %rsp
    SKF_FMUL 96, %rsp, 224, %rsp, 1, %rdi
    SKF_FADD_R %r12, %r13, %r14, %r15, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx
    SKF_STORE %r12, %r13, %r14, %r15, 384, %rsp
    SKF_ADD_XY 160, 224, 256, 352, 384, 416
    xorl %eax, %eax
.Lskf_addc_out:
    .cfi_remember_state
    SKF_EPILOGUE 424
    ret
    .cfi_restore_state
.Lskf_addc_same_x:
    movl $1, %eax
    jmp .Lskf_addc_out
    .cfi_endproc
    .size skf_sm2_adx_jac_add_cached, .-skf_sm2_adx_jac_add_cached

# int skf_sm2_adx_jac_add_affine(uint64_t r[12], const uint64_t p[12],
#                                const uint64_t q[8]);
# Here U1 = X1, S1 = Y1 and Z3 = Z1 (2H).
# Frame: Z1Z1 0, T 32, H 64, H2 96, R 128, I 160, J 192, V 224, T2 256,
# S1J 288, the pointer r 320; rdi holds zero, reductions as above.
    .text
    .p2align 5
    .globl skf_sm2_adx_jac_add_affine
    .hidden skf_sm2_adx_jac_add_affine
    .type skf_sm2_adx_jac_add_affine, @function
skf_sm2_adx_jac_add_affine:
    .cfi_startproc
    SKF_PROLOGUE 328
    movl $32, %ecx
    movq %rdx, %rbp
    movq %rdi, 320(%rsp)
    xorl %edi, %edi
    SKF_FSQR 64, %rsi, 0
    SKF_STORE %r12, %r13, %r14, %r15, 0, %rsp
    SKF_FMUL 0, %rbp, 0, %rsp, 1, %rdi
    SKF_FSUB_M %r12, %r13, %r14, %r15, 0, %rsi, %rax, %rbx, %rdx
    SKF_JZERO %r12, %r13, %r14, %r15, %rax, .Lskf_adda_same_x
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rsp
    SKF_FADD_R %r12, %r13, %r14, %r15, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx, 0
    SKF_STORE %r12, %r13, %r14, %r15, 96, %rsp
    SKF_FMUL 64, %rsi, 0, %rsp, 0, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 32, %rsp
    SKF_FMUL 32, %rbp, 32, %rsp, 1, %rdi
    SKF_FSUB_M %r12, %r13, %r14, %r15, 32, %rsi, %rax, %rbx, %rdx
    SKF_FADD_R %r12, %r13, %r14, %r15, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx, 0
    SKF_STORE %r12, %r13, %r14, %r15, 128, %rsp
    SKF_FSQR 96, %rsp, 0
    SKF_STORE %r12, %r13, %r14, %r15, 160, %rsp
    SKF_FMUL 64, %rsp, 160, %rsp, 1, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 192, %rsp
    SKF_FMUL 0, %rsi, 160, %rsp, 1, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 224, %rsp
    SKF_FMUL 32, %rsi, 192, %rsp, 1, %rdi
    SKF_FADD_R %r12, %r13, %r14, %r15, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx
    SKF_STORE %r12, %r13, %r14, %r15, 288, %rsp
    SKF_FMUL 64, %rsi, 96, %rsp, 1, %rdi
    # every input read: r may be written from here on
    movq 320(%rsp), %rax
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rax
    SKF_ADD_XY 128, 192, 224, 256, 288, 320
    xorl %eax, %eax
.Lskf_adda_out:
    .cfi_remember_state
    SKF_EPILOGUE 328
    ret
    .cfi_restore_state
.Lskf_adda_same_x:
    movl $1, %eax
    jmp .Lskf_adda_out
    .cfi_endproc
    .size skf_sm2_adx_jac_add_affine, .-skf_sm2_adx_jac_add_affine

# void skf_sm2_adx_jac_add_coz(uint64_t r[12], uint64_t d[12],
#                              const uint64_t q[8]);
# Co-Z addition: q (X and Y) and d lie on d's Z; r = q + d, and d is moved
# onto r's Z. r may be q, not d. With H = Xq - Xd, A = H^2, B = Xd A,
# C = Xq A, DY = Yq - Yd:
#   X3 = DY^2 - B - C, Y3 = DY (B - X3) - Yd (C - B), Z3 = Z H,
#   d becomes (B, Yd (C - B), Z3).
# The formulas are polynomials: equal x gives Z3 = 0 and no error here.
# Frame: H 0, A 32, B 64, C 96, DY 128, T 160, Y1 192, X3 224, T2 256.
    .text
    .p2align 5
    .globl skf_sm2_adx_jac_add_coz
    .hidden skf_sm2_adx_jac_add_coz
    .type skf_sm2_adx_jac_add_coz, @function
skf_sm2_adx_jac_add_coz:
    .cfi_startproc
    SKF_PROLOGUE 296
    movl $32, %ecx
    movq %rdx, %rbp
    SKF_LOAD %r12, %r13, %r14, %r15, 0, %rbp
    SKF_FSUB_M %r12, %r13, %r14, %r15, 0, %rsi, %rax, %rbx, %rdx
    SKF_STORE %r12, %r13, %r14, %r15, 0, %rsp
    SKF_FSQR 0, %rsp, 0
    SKF_STORE %r12, %r13, %r14, %r15, 32, %rsp
    SKF_FMUL 0, %rsi, 32, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rsp
    SKF_FMUL 0, %rbp, 32, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 96, %rsp
    SKF_LOAD %r12, %r13, %r14, %r15, 32, %rbp
    SKF_FSUB_M %r12, %r13, %r14, %r15, 32, %rsi, %rax, %rbx, %rdx
    SKF_STORE %r12, %r13, %r14, %r15, 128, %rsp
    SKF_LOAD %r12, %r13, %r14, %r15, 96, %rsp
    SKF_FSUB_M %r12, %r13, %r14, %r15, 64, %rsp, %rax, %rbx, %rdx
    SKF_STORE %r12, %r13, %r14, %r15, 160, %rsp
    SKF_FMUL 32, %rsi, 160, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 192, %rsp
    SKF_FSQR 128, %rsp
    SKF_FSUB_M %r12, %r13, %r14, %r15, 64, %rsp, %rax, %rbx, %rdx
    SKF_FSUB_M %r12, %r13, %r14, %r15, 96, %rsp, %rax, %rbx, %rdx
    SKF_STORE %r12, %r13, %r14, %r15, 224, %rsp
    SKF_LOAD %r8, %r9, %r10, %r11, 64, %rsp
    SKF_FSUB_R %r8, %r9, %r10, %r11, %r12, %r13, %r14, %r15, %rax, %rbx, %rdx
    SKF_STORE %r8, %r9, %r10, %r11, 256, %rsp
    SKF_FMUL 128, %rsp, 256, %rsp
    SKF_FSUB_M %r12, %r13, %r14, %r15, 192, %rsp, %rax, %rbx, %rdx
    # q fully read: r may be written from here on
    SKF_STORE %r12, %r13, %r14, %r15, 32, %rdi
    SKF_FMUL 64, %rsi, 0, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rdi
    SKF_STORE %r12, %r13, %r14, %r15, 64, %rsi
    SKF_LOAD %r12, %r13, %r14, %r15, 224, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 0, %rdi
    SKF_LOAD %r12, %r13, %r14, %r15, 64, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 0, %rsi
    SKF_LOAD %r12, %r13, %r14, %r15, 192, %rsp
    SKF_STORE %r12, %r13, %r14, %r15, 32, %rsi
    SKF_EPILOGUE 296
    ret
    .cfi_endproc
    .size skf_sm2_adx_jac_add_coz, .-skf_sm2_adx_jac_add_coz
)ASM");
// clang-format on

#endif  // __x86_64__

/*
 * Runs a compiled expression on a small register machine. xev_vm_execute picks the metered or the
 * unmetered instance of run, which copies the listed variables into registers, follows the
 * instructions and writes the changed variables back when it ends or stops. Each register number
 * has two sides: R holds a value, and A the address that value came from, through which the
 * indirect instructions assign. Constants, variables and buffers are reached by index into the
 * program's pools, with no range check, so a program must hold valid indices and jump targets and
 * must reach op_end.
 */
#include "visualizer/expr/vm.h"

#include <cmath>

#include "visualizer/expr/bytecode.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/numeric.h"
#include "visualizer/expr/random_source.h"
#include "visualizer/expr/work_budget.h"
#include "visualizer/expr/work_cost.h"

namespace {

// Threaded dispatch: every handler jumps through the label table straight to the handler
// of the next instruction. A metered run pays its price at the start, each further loop
// round at the jump back and each memcpy or memset by its cells; a run that cannot pay
// stops there and stores its variables as an end would.
template <bool kMetered>
double run(const xev_bytecode* program) noexcept {
    // The table is indexed by the opcode's number, so its order has to match the opcode
    // enumeration; a new opcode needs its label at the same position here.
    static void* const kHandlers[OP_COUNT] = {
        &&op_nop,         &&op_end,
        &&op_load_const,  &&op_load_var,
        &&op_mov,         &&op_add,
        &&op_sub,         &&op_mul,
        &&op_div,         &&op_mod,
        &&op_neg,         &&op_pow,
        &&op_eq,          &&op_ne,
        &&op_lt,          &&op_gt,
        &&op_le,          &&op_ge,
        &&op_not,         &&op_band,
        &&op_bor,         &&op_jmp,
        &&op_jz,          &&op_jnz,
        &&op_store_ind,   &&op_add_ind,
        &&op_sub_ind,     &&op_mul_ind,
        &&op_div_ind,     &&op_mod_ind,
        &&op_pow_ind,     &&op_or_ind,
        &&op_and_ind,     &&op_sin,
        &&op_cos,         &&op_tan,
        &&op_asin,        &&op_acos,
        &&op_atan,        &&op_atan2,
        &&op_sqr,         &&op_sqrt,
        &&op_exp,         &&op_log,
        &&op_log10,       &&op_abs,
        &&op_min,         &&op_max,
        &&op_sign,        &&op_floor,
        &&op_ceil,        &&op_rand,
        &&op_invsqrt,     &&op_sigmoid,
        &&op_bitor,       &&op_bitand,
        &&op_mem,         &&op_mem2,
        &&op_freembuf,    &&op_memcpy,
        &&op_memset,      &&op_loop_init,
        &&op_loop_next,   &&op_while_next,
        &&op_store_var,   &&op_add_var,
        &&op_sub_var,     &&op_mul_var,
        &&op_sqr_var,     &&op_add_var_reg,
        &&op_mul_var_reg, &&op_le_const,
        &&op_lt_const,    &&op_while_and_next,
        &&op_sumsq_var,   &&op_diffsq_var,
        &&op_copy_var,    &&op_sumsq,
        &&op_diffsq,      &&op_add_const,
        &&op_mul_const,   &&op_sub_const,
        &&op_rsub_const,  &&op_add_mulc,
        &&op_sub_mulc,    &&op_mulc_sub,
        &&op_mulc_mul,    &&op_lin_add,
        &&op_lin_sub,     &&op_affine_add,
        &&op_affine_sub,  &&op_affine_rsub,
        &&op_sumsq_sub,   &&op_dist_sub,
        &&op_sin_lin_add, &&op_sin_lin_sub,
        &&op_cos_lin_add, &&op_cos_lin_sub,
    };

    // Nothing has been loaded or changed yet, so a run that cannot pay its price returns without
    // writing any variable back.
    if constexpr (kMetered) {
        if (!xev::WorkMeter::spend(program->runUnits)) return 0.0;
    }

    double R[kXevRegisterCount];
    // Entries start out unset. An indirect instruction may use A[r] only after an instruction such
    // as op_load_var or op_mem has filled it for that register.
    double* A[kXevRegisterCount];
    double scratch[3];

    const xev_instruction* const code = program->code.items;
    const double* const C = program->constants.items;
    double* const* const V = program->variables.items;
    xev_memory_buffer* const* const M = program->buffers.items;
    const uint8_t* const loaded = program->loaded.items;
    const unsigned loadedCount = program->loaded.count;
    // A variable kept in a register has the same number in both places: an entry 5 in loaded
    // copies *V[5] into R[5].
    for (unsigned i = 0; i < loadedCount; ++i) R[loaded[i]] = *V[loaded[i]];
    const uint8_t* const stored = program->stored.items;
    const unsigned storedCount = program->stored.count;
    const uint32_t* const rounds = program->roundUnits.items;

    const xev_instruction* ip = code;

// This jumps to a label address taken from the table, a GNU extension that GCC and Clang support.
#define DISPATCH() goto* kHandlers[ip->opcode]
#define NEXT()      \
    do {            \
        ++ip;       \
        DISPATCH(); \
    } while (0)
// Targets count from the start of the code, not from the current instruction.
#define JUMP(target)          \
    do {                      \
        ip = code + (target); \
        DISPATCH();           \
    } while (0)
// One more round of the loop that closes here, or the run's end when it cannot be paid.
#define PAY(units)                                           \
    do {                                                     \
        if constexpr (kMetered) {                            \
            if (!xev::WorkMeter::spend(units)) goto stopped; \
        }                                                    \
    } while (0)
// The round prices run parallel to the code, so the price is found by the position of the loop
// instruction itself. It has to be paid before JUMP moves ip.
#define PAY_ROUND() PAY(rounds[ip - code])
#define RD R[ip->d]
#define RA R[ip->a]
#define RB R[ip->b]
// The two constants of an instruction that packs both pool indices into imm.
#define CK C[ip->imm & 0xffff]
// With imm equal to 0x00030002, CK is C[2] and CM is C[3].
#define CM C[ip->imm >> 16]

    DISPATCH();

op_nop:
    NEXT();
op_end:
    for (unsigned i = 0; i < storedCount; ++i) *V[stored[i]] = R[stored[i]];
    return RD;
op_load_const:
    RD = C[ip->imm];
    NEXT();
// Besides the value, the variable's address is kept, so that a later indirect instruction can
// assign to it.
op_load_var:
    RD = *V[ip->imm];
    A[ip->d] = V[ip->imm];
    NEXT();
// Copies the value alone; A[d] keeps whatever address it had.
op_mov:
    RD = RA;
    NEXT();
op_add:
    RD = RA + RB;
    NEXT();
op_sub:
    RD = RA - RB;
    NEXT();
op_mul:
    RD = RA * RB;
    NEXT();
op_div:
    RD = xev::divide(RA, RB);
    NEXT();
op_mod:
    RD = xev::remainder64(RA, RB);
    NEXT();
op_neg:
    RD = -RA;
    NEXT();
op_pow:
    RD = xev::power(RA, RB);
    NEXT();
op_eq:
    RD = xev::equal(RA, RB);
    NEXT();
op_ne:
    RD = xev::notEqual(RA, RB);
    NEXT();
op_lt:
    RD = xev::boolValue(RA < RB);
    NEXT();
op_gt:
    RD = xev::boolValue(RA > RB);
    NEXT();
op_le:
    RD = xev::boolValue(RA <= RB);
    NEXT();
op_ge:
    RD = xev::boolValue(RA >= RB);
    NEXT();
op_not:
    RD = xev::logicalNot(RA);
    NEXT();
op_band:
    RD = xev::band(RA, RB);
    NEXT();
op_bor:
    RD = xev::bor(RA, RB);
    NEXT();
op_jmp:
    JUMP(ip->imm);
op_jz:
    // The test is negated so that NaN jumps just as zero does. In op_jnz a NaN falls through, so
    // both treat it as false.
    if (!(std::fabs(RA) >= xev::kTruthEpsilon)) JUMP(ip->imm);
    NEXT();
op_jnz:
    if (std::fabs(RA) > xev::kTruthEpsilon) JUMP(ip->imm);
    NEXT();
// The value and the address are read before RD is written, since d may be the same register as a
// or b. The result carries the target's address on, so it can be assigned to in turn.
op_store_ind : {
    const double v = RB;
    double* target = A[ip->a];
    *target = v;
    RD = v;
    A[ip->d] = target;
    NEXT();
}
// Register d supplies the target's address and receives the result. With 10 in the target and 4 in
// RA, op_sub_ind leaves 6 in both the target and RD. Both operands are read first, so a may equal
// d.
#define COMPOUND_IND(expr)         \
    {                              \
        double* target = A[ip->d]; \
        const double t = *target;  \
        const double v = RA;       \
        const double r = (expr);   \
        *target = r;               \
        RD = r;                    \
        NEXT();                    \
    }
op_add_ind:
    COMPOUND_IND(t + v)
op_sub_ind:
    COMPOUND_IND(t - v)
op_mul_ind:
    COMPOUND_IND(t * v)
op_div_ind:
    COMPOUND_IND(xev::divide(t, v))
op_mod_ind:
    COMPOUND_IND(xev::remainder64(t, v))
op_pow_ind:
    COMPOUND_IND(xev::power(t, v))
op_or_ind:
    COMPOUND_IND(xev::bitOr(t, v))
op_and_ind:
    COMPOUND_IND(xev::bitAnd(t, v))
op_sin:
    RD = std::sin(RA);
    NEXT();
op_cos:
    RD = std::cos(RA);
    NEXT();
op_tan:
    RD = std::tan(RA);
    NEXT();
op_asin:
    RD = xev::guardedAsin(RA);
    NEXT();
op_acos:
    RD = xev::guardedAcos(RA);
    NEXT();
op_atan:
    RD = std::atan(RA);
    NEXT();
op_atan2:
    RD = std::atan2(RA, RB);
    NEXT();
op_sqr:
    RD = RA * RA;
    NEXT();
op_sqrt:
    // The sign is dropped first, so -9 gives 3 and not NaN.
    RD = std::sqrt(std::fabs(RA));
    NEXT();
op_exp:
    RD = std::exp(RA);
    NEXT();
op_log:
    RD = xev::guardedLog(RA);
    NEXT();
op_log10:
    RD = xev::guardedLog10(RA);
    NEXT();
op_abs:
    RD = std::fabs(RA);
    NEXT();
op_min:
    RD = xev::minimum(RA, RB);
    NEXT();
op_max:
    RD = xev::maximum(RA, RB);
    NEXT();
op_sign:
    RD = xev::sign(RA);
    NEXT();
op_floor:
    RD = std::floor(RA);
    NEXT();
op_ceil:
    RD = std::ceil(RA);
    NEXT();
op_rand:
    RD = xev_rand_double(RA);
    NEXT();
op_invsqrt:
    RD = xev::invsqrt(RA);
    NEXT();
op_sigmoid:
    RD = xev::sigmoid(RA, RB);
    NEXT();
op_bitor:
    RD = xev::bitOr(RA, RB);
    NEXT();
op_bitand:
    RD = xev::bitAnd(RA, RB);
    NEXT();
op_mem:
op_mem2 : {
    double* cell = xev_memory_allocate(M[ip->imm], xev::memIndex(RA));
    if (cell) {
        RD = *cell;
        A[ip->d] = cell;
    } else {
        // Without a cell the value reads as 0 and the address is the register itself, so an
        // assignment through it lands there and touches no memory.
        RD = 0.0;
        A[ip->d] = &RD;
    }
    NEXT();
}
op_freembuf:
    xev_memory_free_block(M[ip->imm], xev::memIndex(RA));
    NEXT();
op_memcpy:
    // Paid before the copy, so a run that stops here leaves the memory as it was. Registers d, a
    // and b are the three operands, and d also takes the result.
    PAY(xev::cellUnits(RB));
    scratch[0] = RD;
    scratch[1] = RA;
    scratch[2] = RB;
    xev_memory_copy(M[ip->imm], &scratch[0], &scratch[1], &scratch[2]);
    RD = scratch[0];
    A[ip->d] = &scratch[0];
    NEXT();
op_memset:
    PAY(xev::cellUnits(RB));
    scratch[0] = RD;
    scratch[1] = RA;
    scratch[2] = RB;
    xev_memory_set(M[ip->imm], &scratch[0], &scratch[1], &scratch[2]);
    RD = scratch[0];
    A[ip->d] = &scratch[0];
    NEXT();
op_loop_init : {
    const int64_t n = xev::loopCount(RA);
    // A count of zero or less skips the loop; otherwise RD holds the rounds left.
    if (n <= 0) JUMP(ip->imm);
    RD = static_cast<double>(n);
    NEXT();
}
// For a count of 3, RD goes 3, 2, 1, 0: the body runs three times and two jumps back are paid
// here, the first round being part of the price paid at the start.
op_loop_next:
    RD -= 1.0;
    if (RD > 0.0) {
        PAY_ROUND();
        JUMP(ip->imm);
    }
    NEXT();
// RA is the value that decides on another round and RB the number of rounds left, so a loop whose
// condition stays true still ends. A NaN in RA ends it too.
op_while_next:
    RB -= 1.0;
    if (std::fabs(RA) > xev::kTruthEpsilon && RB > 0.0) {
        PAY_ROUND();
        JUMP(ip->imm);
    }
    NEXT();
// The instructions named after variables work on the variable itself, past any register copy. A
// variable that is also in the stored list would have this write replaced at op_end.
op_store_var:
    *V[ip->imm] = RA;
    RD = RA;
    NEXT();
op_add_var:
    RD = (*V[ip->imm] += RA);
    NEXT();
op_sub_var:
    RD = (*V[ip->imm] -= RA);
    NEXT();
op_mul_var:
    RD = (*V[ip->imm] *= RA);
    NEXT();
op_sqr_var:
    RD = *V[ip->imm] * *V[ip->imm];
    NEXT();
op_add_var_reg:
    RD = *V[ip->imm] + RA;
    NEXT();
op_mul_var_reg:
    RD = *V[ip->imm] * RA;
    NEXT();
op_le_const:
    RD = xev::boolValue(RA <= C[ip->imm]);
    NEXT();
op_lt_const:
    RD = xev::boolValue(RA < C[ip->imm]);
    NEXT();
// Tests the round counter alone; leaving on a condition takes a separate jump in the loop.
op_while_and_next:
    RD -= 1.0;
    if (RD > 0.0) {
        PAY_ROUND();
        JUMP(ip->imm);
    }
    NEXT();
op_sumsq_var : {
    // Here a is an index into the variables, not a register; 3 and 4 give 25.
    const double x = *V[ip->a];
    const double y = *V[ip->imm];
    RD = x * x + y * y;
    NEXT();
}
op_diffsq_var : {
    const double x = *V[ip->a];
    const double y = *V[ip->imm];
    RD = x * x - y * y;
    NEXT();
}
op_copy_var:
    *V[ip->imm] = *V[ip->a];
    RD = *V[ip->imm];
    NEXT();
op_sumsq:
    RD = RA * RA + RB * RB;
    NEXT();
op_diffsq:
    RD = RA * RA - RB * RB;
    NEXT();
op_add_const:
    RD = C[ip->imm] + RA;
    NEXT();
op_mul_const:
    RD = C[ip->imm] * RA;
    NEXT();
op_sub_const:
    RD = RA - C[ip->imm];
    NEXT();
op_rsub_const:
    RD = C[ip->imm] - RA;
    NEXT();
op_add_mulc:
    RD = RA + C[ip->imm] * RB;
    NEXT();
op_sub_mulc:
    RD = RA - C[ip->imm] * RB;
    NEXT();
op_mulc_sub:
    RD = C[ip->imm] * RA - RB;
    NEXT();
op_mulc_mul:
    // The grouping is deliberate in effect: floating-point products round at each step, so another
    // order could change the last bits.
    RD = (C[ip->imm] * RA) * RB;
    NEXT();
op_lin_add:
    RD = CK * RA + CM * RB;
    NEXT();
op_lin_sub:
    RD = CK * RA - CM * RB;
    NEXT();
// In the affine forms CK is the constant term and CM the factor. With CK 1, CM 2 and RA 3, the
// three results are 7, 5 and -5.
op_affine_add:
    RD = CK + CM * RA;
    NEXT();
op_affine_sub:
    RD = CM * RA - CK;
    NEXT();
op_affine_rsub:
    RD = CK - CM * RA;
    NEXT();
// Four registers are needed: a and b give the first difference, and imm packs the numbers of the
// other two.
op_sumsq_sub : {
    const double u = RA - RB;
    const double v = R[xev_third_register(ip->imm)] - R[xev_fourth_register(ip->imm)];
    RD = u * u + v * v;
    NEXT();
}
op_sin_lin_add:
    RD = std::sin(CK * RA + CM * RB);
    NEXT();
op_sin_lin_sub:
    RD = std::sin(CK * RA - CM * RB);
    NEXT();
op_cos_lin_add:
    RD = std::cos(CK * RA + CM * RB);
    NEXT();
op_cos_lin_sub:
    RD = std::cos(CK * RA - CM * RB);
    NEXT();
op_dist_sub : {
    const double u = RA - RB;
    const double v = R[xev_third_register(ip->imm)] - R[xev_fourth_register(ip->imm)];
    RD = std::sqrt(std::fabs(u * u + v * v));
    NEXT();
}

// Reached only by a metered run.
stopped:
    // The unmetered instance has no jump to this label, so the attribute keeps the compiler from
    // warning about it.
    __attribute__((unused));
    // Assignments made before the stop are kept, although the run's value is 0.0.
    for (unsigned i = 0; i < storedCount; ++i) *V[stored[i]] = R[stored[i]];
    return 0.0;

#undef DISPATCH
#undef NEXT
#undef JUMP
#undef PAY_ROUND
#undef PAY
#undef RD
#undef RA
#undef RB
#undef CK
#undef CM
#undef COMPOUND_IND
}

}  // namespace

double xev_vm_execute(const xev_bytecode* program) noexcept {
    // An empty program has no first instruction to dispatch, so it is turned away here along with
    // null.
    if (!program || program->code.count == 0) return 0.0;
    return xev::budgetInForce() != nullptr ? run<true>(program) : run<false>(program);
}

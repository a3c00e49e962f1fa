/*
 * Evaluates expression trees node by node: each evaluator gets its node and `r`, the address of a
 * pointer to a result cell supplied by the caller. Computed values are written through `**r`,
 * while variables and memory cells redirect `*r` to their own storage, which is how assignments
 * find the place to write. Operands needed only as numbers go through `evalArg`; a node whose
 * result is a child's result passes `r` on to that child. Loops and block memory operations charge
 * the work budget as they go. A constant table ties the evaluators to language names, argument
 * counts and flags.
 */
#include "visualizer/expr/intrinsics.h"

#include <cmath>

#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/numeric.h"
#include "visualizer/expr/random_source.h"
#include "visualizer/expr/work_budget.h"
#include "visualizer/expr/work_cost.h"

namespace {

using xev::evalArg;
using Node = xev_exptreenode;

inline Node* arg(Node* n, int i) { return n->args[i]; }

void evalConst(Node* n, double** r) { **r = n->value; }
// Hands out the variable's address instead of copying its value, so that `evalSet` and
// `evalCompound` change the variable itself.
void evalVar(Node* n, double** r) { *r = n->variable; }

// The last statement gets `r` itself, so a list ending in a variable yields that variable's
// address. An empty list leaves the caller's cell as it was.
void evalList(Node* n, double** r) {
    for (Node* s = n->statements; s; s = s->next) {
        if (!s->next) {
            s->eval(s, r);
        } else {
            evalArg(n, s);
        }
    }
}

template <double (*F)(double, double)>
void evalBinary(Node* n, double** r) {
    // Both operands are copied to locals, left first, so a side effect in the right one cannot
    // change the left: with a = 1, a + (a = 5) gives 6.
    const double x = evalArg(n, arg(n, 0));
    const double y = evalArg(n, arg(n, 1));
    **r = F(x, y);
}

template <double (*F)(double)>
void evalUnary(Node* n, double** r) {
    **r = F(evalArg(n, arg(n, 0)));
}

// Conditions use the register machine's two tests, so that both evaluators decide alike at
// and below the threshold: "holds" (|x| >= kTruthEpsilon, the machine's jump-if-zero) for
// `if` and `_and`, "exceeds" (|x| > kTruthEpsilon, its jump-if-non-zero) for `_or`. NaN is
// false in both.
bool holds(double x) { return std::fabs(x) >= xev::kTruthEpsilon; }
bool exceeds(double x) { return std::fabs(x) > xev::kTruthEpsilon; }

void evalIf(Node* n, double** r) {
    const double c = evalArg(n, arg(n, 0));
    // Only the chosen branch is evaluated, and it gets `r` directly, so a variable or memory cell
    // in it stays addressable. A NaN condition picks the third argument.
    Node* branch = holds(c) ? arg(n, 1) : arg(n, 2);
    branch->eval(branch, r);
}

void evalAnd(Node* n, double** r) {
    // The right operand runs only when the left one holds, so its side effects may not happen.
    const double x = evalArg(n, arg(n, 0));
    **r = holds(x) ? xev::boolValue(holds(evalArg(n, arg(n, 1)))) : 0.0;
}

void evalOr(Node* n, double** r) {
    const double x = evalArg(n, arg(n, 0));
    **r = exceeds(x) ? 1.0 : xev::boolValue(exceeds(evalArg(n, arg(n, 1))));
}

// One more round of a loop body (the first was paid with the tree), false when the
// budget in force cannot pay it.
bool payRound(const Node* body) {
    xev_work_budget* budget = xev::budgetInForce();
    return budget == nullptr || xev::charge(budget, body->units);
}

// Pays for a whole copy or fill up front; when that fails, the callers skip the operation entirely
// instead of doing part of it.
bool payCells(double count) {
    xev_work_budget* budget = xev::budgetInForce();
    return budget == nullptr || xev::charge(budget, xev::cellUnits(count));
}

void evalLoop(Node* n, double** r) {
    const double x = evalArg(n, arg(n, 0));
    // The count is fixed before the first round, so a body that changes its variables cannot
    // lengthen the loop.
    const int64_t count = xev::loopCount(x);
    // With no rounds to run, the result is the count argument itself: 0.5 truncates to 0 rounds
    // and yields 0.5.
    if (count <= 0) {
        **r = x;
        return;
    }
    double last = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        // An exhausted budget ends the loop without an error, and the last finished round supplies
        // the result.
        if (i > 0 && !payRound(arg(n, 1))) break;
        last = evalArg(n, arg(n, 1));
    }
    **r = last;
}

// The single argument is body and condition in one, so it runs at least once. `rounds` counts
// finished rounds that ask for another, which limits the body to `kLoopCap` runs; a NaN value also
// ends the loop.
void evalWhile(Node* n, double** r) {
    double last = 0.0;
    int64_t rounds = 0;
    do {
        if (rounds > 0 && !payRound(arg(n, 0))) break;
        last = evalArg(n, arg(n, 0));
    } while (std::fabs(last) > xev::kTruthEpsilon && ++rounds < xev::kLoopCap);
    **r = last;
}

void evalSet(Node* n, double** r) {
    Node* target = arg(n, 0);
    // The address is fixed before the value is computed: with i = 2, assign(megabuf(i), assign(i,
    // 5)) writes 5 to cell 2. If the target addresses no memory, `*r` is still the caller's cell
    // and no buffer changes.
    target->eval(target, r);
    const double v = evalArg(n, arg(n, 1));
    **r = v;
}

template <double (*F)(double, double)>
void evalCompound(Node* n, double** r) {
    Node* target = arg(n, 0);
    target->eval(target, r);
    // The old value is read through `**r` only after this, unlike in `evalBinary`: with a = 1, a
    // += (a = 5) gives 10.
    const double v = evalArg(n, arg(n, 1));
    **r = F(**r, v);
}

double add(double x, double y) { return x + y; }
double sub(double x, double y) { return x - y; }
double mul(double x, double y) { return x * y; }
double below(double x, double y) { return xev::boolValue(x < y); }
double above(double x, double y) { return xev::boolValue(x > y); }
double beleq(double x, double y) { return xev::boolValue(x <= y); }
double aboeq(double x, double y) { return xev::boolValue(x >= y); }
double sqr(double x) { return x * x; }
// Negative input uses its magnitude: sqrt(-9) is 3, not NaN.
double sqrtAbs(double x) { return std::sqrt(std::fabs(x)); }
double absValue(double x) { return std::fabs(x); }
double sinF(double x) { return std::sin(x); }
double cosF(double x) { return std::cos(x); }
double tanF(double x) { return std::tan(x); }
double atanF(double x) { return std::atan(x); }
double atan2F(double x, double y) { return std::atan2(x, y); }
double expF(double x) { return std::exp(x); }
// Also serves `int`, so int(-1.5) is -2, not -1.
double floorF(double x) { return std::floor(x); }
double ceilF(double x) { return std::ceil(x); }
double randF(double x) { return xev_rand_double(x); }

void evalExec2(Node* n, double** r) {
    evalArg(n, arg(n, 0));
    arg(n, 1)->eval(arg(n, 1), r);
}

void evalExec3(Node* n, double** r) {
    evalArg(n, arg(n, 0));
    evalArg(n, arg(n, 1));
    arg(n, 2)->eval(arg(n, 2), r);
}

void evalMem(Node* n, double** r) {
    const double x = evalArg(n, arg(n, 0));
    // Even a read allocates the block on first touch. `memIndex` adds 0.0001 before truncating, so
    // 2.99995 selects cell 3. The node's `buffer` decides which memory is meant, so one evaluator
    // serves `megabuf` and `gmegabuf`.
    if (double* cell = xev_memory_allocate(n->buffer, xev::memIndex(x))) {
        *r = cell;
    } else {
        **r = 0.0;
    }
}

void evalFreembuf(Node* n, double** r) {
    Node* x = arg(n, 0);
    x->eval(x, r);
    xev_memory_free_block(n->buffer, xev::memIndex(**r));
}

void evalMemcpy(Node* n, double** r) {
    Node* dest = arg(n, 0);
    // `*r` now addresses the destination value, which is both an input to the copy and the result
    // of the expression.
    dest->eval(dest, r);
    double src = evalArg(n, arg(n, 1));
    double count = evalArg(n, arg(n, 2));
    if (payCells(count)) xev_memory_copy(n->buffer, *r, &src, &count);
}

void evalMemset(Node* n, double** r) {
    Node* dest = arg(n, 0);
    dest->eval(dest, r);
    double value = evalArg(n, arg(n, 1));
    double count = evalArg(n, arg(n, 2));
    if (payCells(count)) xev_memory_set(n->buffer, *r, &value, &count);
}

// Rows must stand in the order of `xev::Fn`. Several names share an evaluator, such as `if` and
// `_if`. The first five names are written as comments, which the scanner skips, so source text
// cannot call those rows by name.
const xev_function_row kTable[] = {
    {"/*const*/", evalConst, 0, true, false},
    {"/*var*/", evalVar, 0, false, false},
    {"/*list*/", evalList, 1, true, false},
    {"/*or*/", evalBinary<xev::bitOr>, 2, true, false},
    {"/*and*/", evalBinary<xev::bitAnd>, 2, true, false},
    {"if", evalIf, 3, true, false},
    {"_if", evalIf, 3, true, false},
    {"_and", evalAnd, 2, true, false},
    {"_or", evalOr, 2, true, false},
    {"loop", evalLoop, 2, true, false},
    {"while", evalWhile, 1, true, false},
    {"_not", evalUnary<xev::logicalNot>, 1, true, false},
    {"bnot", evalUnary<xev::logicalNot>, 1, true, false},
    {"_equal", evalBinary<xev::equal>, 2, true, false},
    {"equal", evalBinary<xev::equal>, 2, true, false},
    {"_noteq", evalBinary<xev::notEqual>, 2, true, false},
    {"_below", evalBinary<below>, 2, true, false},
    {"below", evalBinary<below>, 2, true, false},
    {"_above", evalBinary<above>, 2, true, false},
    {"above", evalBinary<above>, 2, true, false},
    {"_beleq", evalBinary<beleq>, 2, true, false},
    {"_aboeq", evalBinary<aboeq>, 2, true, false},
    {"_set", evalSet, 2, false, true},
    {"assign", evalSet, 2, false, true},
    {"_add", evalBinary<add>, 2, true, false},
    {"_sub", evalBinary<sub>, 2, true, false},
    {"_mul", evalBinary<mul>, 2, true, false},
    {"_div", evalBinary<xev::divide>, 2, true, false},
    {"_mod", evalBinary<xev::remainder64>, 2, true, false},
    {"_mulop", evalCompound<mul>, 2, false, true},
    {"_divop", evalCompound<xev::divide>, 2, false, true},
    {"_orop", evalCompound<xev::bitOr>, 2, false, true},
    {"_andop", evalCompound<xev::bitAnd>, 2, false, true},
    {"_addop", evalCompound<add>, 2, false, true},
    {"_subop", evalCompound<sub>, 2, false, true},
    {"_modop", evalCompound<xev::remainder64>, 2, false, true},
    {"sin", evalUnary<sinF>, 1, true, false},
    {"cos", evalUnary<cosF>, 1, true, false},
    {"tan", evalUnary<tanF>, 1, true, false},
    {"asin", evalUnary<xev::guardedAsin>, 1, true, false},
    {"acos", evalUnary<xev::guardedAcos>, 1, true, false},
    {"atan", evalUnary<atanF>, 1, true, false},
    {"atan2", evalBinary<atan2F>, 2, true, false},
    {"sqr", evalUnary<sqr>, 1, true, false},
    {"sqrt", evalUnary<sqrtAbs>, 1, true, false},
    {"pow", evalBinary<xev::power>, 2, true, false},
    {"_powop", evalCompound<xev::power>, 2, false, true},
    {"exp", evalUnary<expF>, 1, true, false},
    {"_neg", evalUnary<xev::negate>, 1, true, false},
    {"log", evalUnary<xev::guardedLog>, 1, true, false},
    {"log10", evalUnary<xev::guardedLog10>, 1, true, false},
    {"abs", evalUnary<absValue>, 1, true, false},
    {"min", evalBinary<xev::minimum>, 2, true, false},
    {"max", evalBinary<xev::maximum>, 2, true, false},
    {"sign", evalUnary<xev::sign>, 1, true, false},
    {"rand", evalUnary<randF>, 1, false, false},
    {"floor", evalUnary<floorF>, 1, true, false},
    {"int", evalUnary<floorF>, 1, true, false},
    {"ceil", evalUnary<ceilF>, 1, true, false},
    {"invsqrt", evalUnary<xev::invsqrt>, 1, true, false},
    {"sigmoid", evalBinary<xev::sigmoid>, 2, true, false},
    {"band", evalBinary<xev::band>, 2, true, false},
    {"bor", evalBinary<xev::bor>, 2, true, false},
    {"exec2", evalExec2, 2, true, false},
    {"exec3", evalExec3, 3, true, false},
    {"_mem", evalMem, 1, false, true},
    {"megabuf", evalMem, 1, false, true},
    {"_gmem", evalMem, 1, false, true},
    {"gmegabuf", evalMem, 1, false, true},
    {"freembuf", evalFreembuf, 1, false, true},
    {"memcpy", evalMemcpy, 3, false, true},
    {"memset", evalMemset, 3, false, true},
};

// Catches a missing or extra row only; two swapped rows still compile.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == xev::kFnCount, "one row per function");

}  // namespace

const xev_function_row* xev_intrinsic_functions(int* count) {
    // `count` may be null when only the table is wanted.
    if (count) *count = xev::kFnCount;
    return kTable;
}

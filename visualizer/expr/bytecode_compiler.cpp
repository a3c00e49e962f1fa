/*
 * Turns an expression tree into a register program in one recursive walk, or gives up and returns
 * null. Variables hold the lowest registers for the whole run, temporaries are stacked above them,
 * and each compile step returns the register that holds its node's value. The variables are
 * collected first, because their number decides where the temporaries begin; then the code is
 * emitted, and last the finished code is read to find which variables to load and store. A single
 * failure flag, once set, stays set and makes the whole program be thrown away.
 */
#include "visualizer/expr/bytecode_compiler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "visualizer/expr/bytecode.h"
#include "visualizer/expr/intrinsics.h"
#include "visualizer/expr/tree.h"
#include "visualizer/expr/work_cost.h"

namespace {

using Node = xev_exptreenode;
using namespace xev;

// The round cap of a while loop, 2^20. whileLoop() loads it into a register that the loop's
// closing jump uses as its counter.
constexpr double kWhileCap = 1048576.0;

// OP_NOP means that the function is not in this table, and compileNode() then tries the unary one.
// kFnSub is absent because its own case in compileNode() returns on every path.
xev_opcode binaryOpcode(int fn) {
    switch (fn) {
        case kFnAdd:
            return OP_ADD;
        case kFnMul:
            return OP_MUL;
        case kFnDiv:
            return OP_DIV;
        case kFnMod:
            return OP_MOD;
        case kFnPow:
            return OP_POW;
        // The U variants share the opcode of the plain comparison, so a compiled program makes no
        // difference between them.
        case kFnEqualU:
        case kFnEqual:
            return OP_EQ;
        case kFnNoteq:
            return OP_NE;
        case kFnBelowU:
        case kFnBelow:
            return OP_LT;
        case kFnAboveU:
        case kFnAbove:
            return OP_GT;
        case kFnBeleq:
            return OP_LE;
        case kFnAboeq:
            return OP_GE;
        case kFnBand:
            return OP_BAND;
        case kFnBor:
            return OP_BOR;
        case kFnAtan2:
            return OP_ATAN2;
        case kFnMin:
            return OP_MIN;
        case kFnMax:
            return OP_MAX;
        case kFnSigmoid:
            return OP_SIGMOID;
        case kFnBitOr:
            return OP_BITOR;
        case kFnBitAnd:
            return OP_BITAND;
        default:
            return OP_NOP;
    }
}

xev_opcode unaryOpcode(int fn) {
    switch (fn) {
        case kFnNeg:
            return OP_NEG;
        case kFnNot:
        case kFnBnot:
            return OP_NOT;
        case kFnSin:
            return OP_SIN;
        case kFnCos:
            return OP_COS;
        case kFnTan:
            return OP_TAN;
        case kFnAsin:
            return OP_ASIN;
        case kFnAcos:
            return OP_ACOS;
        case kFnAtan:
            return OP_ATAN;
        case kFnSqr:
            return OP_SQR;
        case kFnSqrt:
            return OP_SQRT;
        case kFnExp:
            return OP_EXP;
        case kFnLog:
            return OP_LOG;
        case kFnLog10:
            return OP_LOG10;
        case kFnAbs:
            return OP_ABS;
        case kFnSign:
            return OP_SIGN;
        case kFnFloor:
        // Shares OP_FLOOR, so int and floor cannot differ in a compiled program, negative values
        // included.
        case kFnInt:
            return OP_FLOOR;
        case kFnCeil:
            return OP_CEIL;
        case kFnRand:
            return OP_RAND;
        case kFnInvsqrt:
            return OP_INVSQRT;
        default:
            return OP_NOP;
    }
}

// Register form and indirect form of each compound assignment.
struct CompoundOps {
    // Used when the target is a variable, whose register is then both operand and destination; ind
    // is for a target in a memory cell.
    xev_opcode reg;
    xev_opcode ind;
};

// Leaves *ops unset when it returns false, so callers must test the result before they use it.
bool compoundOpcodes(int fn, CompoundOps* ops) {
    switch (fn) {
        case kFnAddop:
            *ops = {OP_ADD, OP_ADD_IND};
            return true;
        case kFnSubop:
            *ops = {OP_SUB, OP_SUB_IND};
            return true;
        case kFnMulop:
            *ops = {OP_MUL, OP_MUL_IND};
            return true;
        case kFnDivop:
            *ops = {OP_DIV, OP_DIV_IND};
            return true;
        case kFnModop:
            *ops = {OP_MOD, OP_MOD_IND};
            return true;
        case kFnPowop:
            *ops = {OP_POW, OP_POW_IND};
            return true;
        case kFnOrop:
            *ops = {OP_BITOR, OP_OR_IND};
            return true;
        case kFnAndop:
            *ops = {OP_BITAND, OP_AND_IND};
            return true;
        default:
            return false;
    }
}

bool isConstant(const Node* n) { return n->function == kFnConst; }
bool isVariable(const Node* n) { return n->function == kFnVar; }
bool isSqr(const Node* n) { return n->function == kFnSqr; }

// Whether evaluating the node in the tree may leave the result pointer on what `base`
// accepts (a memory cell, a variable), passed on through branches, lists, assignments and
// copies.
bool mayYield(const Node* n, bool (*base)(const Node*)) {
    const int fn = n->function;
    if (base(n)) return true;
    switch (fn) {
        case kFnIf:
        case kFnIfU:
            // Which branch runs is unknown here, so either one is enough. The condition never
            // becomes the result and is not looked at.
            return mayYield(n->args[1], base) || mayYield(n->args[2], base);
        case kFnExec2:
            return mayYield(n->args[1], base);
        case kFnExec3:
            return mayYield(n->args[2], base);
        case kFnList: {
            const Node* last = n->statements;
            while (last && last->next) last = last->next;
            // The value of a list is that of its last statement; an empty list yields a plain
            // number and so neither a cell nor a variable.
            return last && mayYield(last, base);
        }
        case kFnSet:
        case kFnAssign:
        case kFnFreembuf:
        case kFnMemcpy:
        case kFnMemset:
            return mayYield(n->args[0], base);
        default:
            // Whatever else isAssignment() accepts, such as a compound assignment, is taken to
            // yield its target.
            return isAssignment(fn) && mayYield(n->args[0], base);
    }
}

bool isMemoryNode(const Node* n) { return isMemoryAccess(n->function); }

bool mayYieldCell(const Node* n) { return mayYield(n, isMemoryNode); }

// A destination that the tree follows to a variable through another node (a nested copy,
// an assignment, a branch): the tree reads that variable when the copy runs, after the
// other arguments, where the machine would read the other node's value when it ran.
bool yieldsVariableIndirectly(const Node* n) { return !isVariable(n) && mayYield(n, isVariable); }

// Fills a program that it borrows; the caller frees it, also after a failure. One object serves
// one build(), since registers, labels and the failure flag are never reset.
class Compiler {
public:
    explicit Compiler(xev_bytecode* program) : program_(program) {}

    // Gives each distinct variable an entry in the order the walk meets it, and the index of that
    // entry is its register. For x = y + x the target comes first, so x gets register 0 and y
    // register 1, and the second x finds its old entry.
    bool prescan(const Node* n) {
        if (failed_) return false;
        if (isVariable(n) && xev_bytecode_add_variable(program_, n->variable) < 0) failed_ = true;
        // Past the cache no program is built: stop before the linear finds add up.
        if (program_->variables.count > kXevMaxCachedVariables) failed_ = true;
        if (n->args) {
            for (Node** a = n->args; *a; ++a) prescan(*a);
        }
        for (const Node* s = n->statements; s; s = s->next) prescan(s);
        return !failed_;
    }

    bool build(Node* root) {
        if (!prescan(root)) return false;
        if (program_->variables.count > kXevMaxCachedVariables) return false;
        // At most 200, so the count fits 8 bits and at least 56 of the 256 registers remain for
        // temporaries.
        program_->cachedCount = static_cast<uint8_t>(program_->variables.count);
        first_ = next_ = highest_ = program_->cachedCount;
        const int r = compile(root);
        // The end carries the result's register in d. This may be a variable register, as for a
        // tree that is just x, and it is read, not written, which is why listStoredRegisters()
        // skips OP_END.
        emit(OP_END, r, 0, 0, 0);
        // Every temporary but the result must have been handed back.
        if (next_ != first_ + (isTemp(r) ? 1 : 0)) failed_ = true;
        // Both lists are taken from the finished code, because retarget() may still change an
        // instruction's destination from a temporary to a variable while the tree is being
        // compiled.
        if (!failed_) listLoadedRegisters();
        if (!failed_) listStoredRegisters();
        return !failed_;
    }

private:
    bool isTemp(int r) const { return r >= first_; }

    // The variable registers some instruction may write: the only ones the end stores back.
    void listStoredRegisters() {
        const unsigned cached = program_->cachedCount;
        for (uint32_t i = 0; i < program_->code.count && !failed_; ++i) {
            const xev_instruction& in = program_->code.items[i];
            // The opcodes skipped here leave d unwritten. Jumps and OP_WHILE_NEXT are emitted with
            // d = 0, so without their cases register 0 would be stored back for no reason. An
            // opcode that is not named counts as a writer, which at worst stores a variable that
            // did not change.
            switch (in.opcode) {
                case OP_NOP:
                case OP_END:
                case OP_JMP:
                case OP_JZ:
                case OP_JNZ:
                case OP_FREEMBUF:
                    continue;
                case OP_WHILE_NEXT:  // counts down b; d is unused
                    if (in.b < cached) store(in.b);
                    continue;
                default:
                    break;
            }
            if (in.d < cached) store(in.d);
        }
    }

    // The variable registers the start loads: all but those that the run's first
    // instructions, which always run and in order, write before any instruction reads them.
    void listLoadedRegisters() {
        const unsigned cached = program_->cachedCount;
        enum : uint8_t { kUntouched, kReadFirst, kWrittenFirst };
        // Only a register's first use is recorded, and later ones do not alter it. After x = 2 and
        // y = x + 1 both are written first and neither is loaded; for x = x + 1 the read comes
        // first and x is loaded.
        uint8_t first[kXevRegisterCount] = {};
        for (uint32_t i = 0; i < program_->code.count; ++i) {
            const xev_instruction& in = program_->code.items[i];
            // A jump, a loop or an instruction with effects beyond its destination ends the
            // stretch that surely runs first.
            if (!writesOnlyDestination(in.opcode)) break;
            const int reads = operandsRead(in.opcode);
            if (reads >= 1 && first[in.a] == kUntouched) first[in.a] = kReadFirst;
            if (reads >= 2 && first[in.b] == kUntouched) first[in.b] = kReadFirst;
            // These two read four registers, and the last two are packed in imm, where the tests
            // on a and b do not see them.
            if (in.opcode == OP_SUMSQ_SUB || in.opcode == OP_DIST_SUB) {
                for (const uint8_t r : {xev_third_register(in.imm), xev_fourth_register(in.imm)})
                    if (first[r] == kUntouched) first[r] = kReadFirst;
            }
            // Must follow the marking of the operands: in x = x + 1 the same register is read and
            // written by one instruction, and the read has to win.
            if (first[in.d] == kUntouched) first[in.d] = kWrittenFirst;
        }
        for (unsigned r = 0; r < cached && !failed_; ++r) {
            // Registers still untouched are loaded too. Code past the stretch may read them, and a
            // write there may be jumped over although the end stores the register back, which
            // would put a wrong value in the variable.
            if (first[r] != kWrittenFirst && xev_bytecode_add_loaded(program_, r) < 0)
                failed_ = true;
        }
    }

    // Of an instruction that writes only its destination: how many of a and b it reads
    // (two for any not listed, which can only load a variable more than needed).
    static int operandsRead(uint8_t opcode) {
        // Unused operand fields are emitted as 0. Counting them as reads would mark register 0 as
        // read first and load its variable without need.
        switch (opcode) {
            case OP_LOAD_CONST:
                return 0;
            case OP_MOV:
            case OP_NEG:
            case OP_NOT:
            case OP_SIN:
            case OP_COS:
            case OP_TAN:
            case OP_ASIN:
            case OP_ACOS:
            case OP_ATAN:
            case OP_SQR:
            case OP_SQRT:
            case OP_EXP:
            case OP_LOG:
            case OP_LOG10:
            case OP_ABS:
            case OP_SIGN:
            case OP_FLOOR:
            case OP_CEIL:
            case OP_INVSQRT:
            case OP_LE_CONST:
            case OP_LT_CONST:
            case OP_ADD_CONST:
            case OP_MUL_CONST:
            case OP_SUB_CONST:
            case OP_RSUB_CONST:
            case OP_AFFINE_ADD:
            case OP_AFFINE_SUB:
            case OP_AFFINE_RSUB:
                return 1;
            default:
                return 2;
        }
    }

    void store(uint8_t r) {
        if (xev_bytecode_add_stored(program_, r) < 0) failed_ = true;
    }

    // Whether the instruction only reads its operands and writes its destination register.
    static bool writesOnlyDestination(uint8_t opcode) {
        switch (opcode) {
            case OP_LOAD_CONST:
            case OP_MOV:
            case OP_ADD:
            case OP_SUB:
            case OP_MUL:
            case OP_DIV:
            case OP_MOD:
            case OP_NEG:
            case OP_POW:
            case OP_EQ:
            case OP_NE:
            case OP_LT:
            case OP_GT:
            case OP_LE:
            case OP_GE:
            case OP_NOT:
            case OP_BAND:
            case OP_BOR:
            case OP_SIN:
            case OP_COS:
            case OP_TAN:
            case OP_ASIN:
            case OP_ACOS:
            case OP_ATAN:
            case OP_ATAN2:
            case OP_SQR:
            case OP_SQRT:
            case OP_EXP:
            case OP_LOG:
            case OP_LOG10:
            case OP_ABS:
            case OP_MIN:
            case OP_MAX:
            case OP_SIGN:
            case OP_FLOOR:
            case OP_CEIL:
            case OP_INVSQRT:
            case OP_SIGMOID:
            case OP_BITOR:
            case OP_BITAND:
            case OP_LE_CONST:
            case OP_LT_CONST:
            case OP_SUMSQ:
            case OP_DIFFSQ:
            case OP_ADD_CONST:
            case OP_MUL_CONST:
            case OP_SUB_CONST:
            case OP_RSUB_CONST:
            case OP_ADD_MULC:
            case OP_SUB_MULC:
            case OP_MULC_SUB:
            case OP_MULC_MUL:
            case OP_LIN_ADD:
            case OP_LIN_SUB:
            case OP_AFFINE_ADD:
            case OP_AFFINE_SUB:
            case OP_AFFINE_RSUB:
            case OP_SUMSQ_SUB:
            case OP_DIST_SUB:
            case OP_SIN_LIN_ADD:
            case OP_SIN_LIN_SUB:
            case OP_COS_LIN_ADD:
            case OP_COS_LIN_SUB:
                return true;
            default:
                // Random numbers, memory accesses, jumps and loops land here. Leaving out an
                // opcode only costs an extra load or move, but listing one that has other effects
                // would break both users of this test, retarget() and listLoadedRegisters().
                return false;
        }
    }

    // Points the value's last instruction at `v` when it computed the temporary `r` and no
    // jump lands after it, which saves the copy into the variable; false when it cannot.
    bool retarget(int r, int v, uint32_t valueStart) {
        const uint32_t end = here();
        // A label at the end means that some path skips the last instruction. In x = if(a, b, c)
        // the last one is the move of the else branch; pointed at x, it would leave the other
        // branch's value behind in the temporary.
        if (failed_ || !isTemp(r) || end == valueStart || end == lastLabel_) return false;
        xev_instruction& last = program_->code.items[end - 1];
        // The last instruction must be the one that produced r, and changing its destination must
        // change nothing else it does.
        if (last.d != r || !writesOnlyDestination(last.opcode)) return false;
        last.d = static_cast<uint8_t>(v);
        return true;
    }

    // Hands out registers from the bottom up. When all 256 are taken it returns the last one, so
    // that callers go on with a valid number while failed_ dooms the program.
    int newTemp() {
        if (next_ >= kXevRegisterCount) {
            failed_ = true;
            return kXevRegisterCount - 1;
        }
        const int r = next_++;
        highest_ = std::max(highest_, r);
        return r;
    }

    // Takes back only the topmost temporary, so releases must run in the reverse order of
    // allocation. A variable register is ignored, which lets callers release any result unchecked.
    // A release out of order does nothing, and the check in compile() or build() then reports the
    // register left over.
    void release(int r) {
        if (isTemp(r) && r + 1 == next_) --next_;
    }

    // Overwrites an operand's temporary with the result, which is fine as nothing else refers to
    // it; a variable must keep its value, so it gets a new temporary instead.
    int resultFor(int p) { return isTemp(p) ? p : newTemp(); }

    // For callers that go on to write the register, such as a loop counter or the shared result of
    // two branches: writing a variable's own register would change the variable.
    int privateCopy(int r) {
        if (isTemp(r)) return r;
        const int t = newTemp();
        emit(OP_MOV, t, r, 0, 0);
        return t;
    }

    // An operand that is read only after `later` has run: a variable register is copied
    // first when `later` may assign variables, as the tree reads operands at once.
    int keepOperand(int r, const Node* later) {
        // With x = 1, x + (x = 5) must add 1 and 5. Without the copy both operands would be the
        // register of x, read after the assignment, and the sum would be 10 instead of 6.
        return (!isTemp(r) && later->writesVariables) ? privateCopy(r) : r;
    }

    // Returns the instruction's index so that a jump can be patched later. The 0 returned on
    // failure is no real position, and patch() writes nothing once failed_ is set.
    uint32_t emit(xev_opcode op, int d, int a, int b, uint32_t imm) {
        const xev_instruction ins{op, static_cast<uint8_t>(d), static_cast<uint8_t>(a),
                                  static_cast<uint8_t>(b), imm};
        const int64_t index = xev_bytecode_append_instruction(program_, ins);
        if (index < 0) {
            failed_ = true;
            return 0;
        }
        return static_cast<uint32_t>(index);
    }

    // The index the next instruction will get, and so the target for a jump that should land after
    // all code emitted so far.
    uint32_t here() const { return program_->code.count; }
    void patch(uint32_t at, uint32_t target) {
        if (!failed_) program_->code.items[at].imm = target;
        // Only forward jumps are recorded. A jump back to a loop's start lands before the closing
        // jump itself, so it can never be the label at the end that retarget() looks for.
        lastLabel_ = std::max(lastLabel_, target);
    }

    uint32_t constant(double value) {
        // By bit pattern, so that 0.0 and -0.0 (and every NaN) keep their own entries.
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof value);
        if (const auto it = constantIndex_.find(bits); it != constantIndex_.end())
            return it->second;
        const int64_t index = xev_bytecode_append_constant(program_, value);
        if (index < 0) {
            failed_ = true;
            return 0;
        }
        // Running out of memory in the map becomes an ordinary failure, so no exception leaves the
        // compiler and the program still gets freed.
        try {
            constantIndex_.emplace(bits, static_cast<uint32_t>(index));
        } catch (const std::bad_alloc&) {
            failed_ = true;
        }
        return static_cast<uint32_t>(index);
    }

    uint32_t buffer(const Node* n) {
        const int64_t index = xev_bytecode_add_mem_buf(program_, n->buffer);
        if (index < 0) failed_ = true;
        return index < 0 ? 0 : static_cast<uint32_t>(index);
    }

    // The index in the variable list is the register, as prescan() filled the list before any code
    // was emitted. Not finding the slot would mean that the scan missed a node, so it fails the
    // build.
    int variableRegister(const Node* n) {
        for (uint32_t i = 0; i < program_->variables.count; ++i) {
            if (program_->variables.items[i] == n->variable) return static_cast<int>(i);
        }
        failed_ = true;
        return 0;
    }

    int loadConstant(double value) {
        const int t = newTemp();
        emit(OP_LOAD_CONST, t, 0, 0, constant(value));
        return t;
    }

    // The recursion goes through here, not straight to compileNode(), so that a node which leaks a
    // temporary or leaves its value in the wrong one fails the build instead of yielding wrong
    // code.
    int compile(Node* n) {
        if (failed_) return 0;
        const int before = next_;
        const int r = compileNode(n);
        // A node leaves either a variable register or exactly one new temporary.
        if (isTemp(r) ? (r != before || next_ != before + 1) : next_ != before) failed_ = true;
        return r;
    }

    int binary(xev_opcode op, Node* x, Node* y) {
        const int p = keepOperand(compile(x), y);
        const int q = compile(y);
        // Must come before resultFor(). Take x / sin(y) with x and y in registers 0 and 1: p is 0
        // and q is temporary 2; once 2 is released, it is handed out again as the result.
        // Otherwise the result would be register 3 and compile() would reject it.
        release(q);
        const int d = resultFor(p);
        emit(op, d, p, q, 0);
        return d;
    }

    // The constant goes into imm by its pool index and takes no register. The opcode decides which
    // side it stands on, so callers with the constant on the left pass one that allows for it.
    int withConstant(xev_opcode op, Node* operand, const Node* c) {
        const int p = compile(operand);
        const int d = resultFor(p);
        emit(op, d, p, 0, constant(c->value));
        return d;
    }

    // Compiles what is inside each sqr and leaves the squaring to the one instruction, so the sqr
    // nodes themselves emit nothing.
    int sumOfSquares(xev_opcode op, Node* x, Node* y) { return binary(op, x->args[0], y->args[0]); }

    // The operand of a product with exactly one constant factor (that factor in *factor).
    static Node* scaledOperand(Node* n, const Node** factor) {
        // Null for no constant factor and for two. Nothing is emitted either way, so callers can
        // probe a node and still compile it in another form.
        if (n->function != kFnMul || isConstant(n->args[0]) == isConstant(n->args[1]))
            return nullptr;
        const bool leftConstant = isConstant(n->args[0]);
        *factor = n->args[leftConstant ? 0 : 1];
        return n->args[leftConstant ? 1 : 0];
    }

    // One instruction over `first` then `second` (the order the tree evaluates them) and
    // the factor; `swap` hands them to the instruction the other way round.
    int scaled(xev_opcode op, Node* first, Node* second, const Node* factor, bool swap) {
        const int p = keepOperand(compile(first), second);
        const int q = compile(second);
        release(q);
        const int d = resultFor(p);
        // For 2 * x + y, OP_ADD_MULC computes a + k * b, so y must be a and x must be b, although
        // x is evaluated first. The swap reorders only the operands, not the evaluation.
        emit(op, d, swap ? q : p, swap ? p : q, constant(factor->value));
        return d;
    }

    // The pool indices of two constants packed into one imm; false when they do not fit.
    bool constantPair(const Node* k, const Node* m, uint32_t* imm) {
        const uint32_t ki = constant(k->value);
        const uint32_t mi = constant(m->value);
        // k takes the low half and m the high one: pool indices 3 and 5 give 3 + 5 * 65536 =
        // 327683. When an index is above 65535 both constants simply stay in the pool, and the
        // caller falls back to a form with fewer constants.
        return xev_pack_constants(ki, mi, imm);
    }

    // k + m * u and its kin: the product and the sum in one instruction, each rounded as
    // the tree rounds it.
    int affine(xev_opcode op, Node* operand, uint32_t imm) {
        const int p = compile(operand);
        const int d = resultFor(p);
        emit(op, d, p, 0, imm);
        return d;
    }

    // k * u +/- m * v, with u evaluated before v as in the tree.
    int linear(xev_opcode op, Node* first, Node* second, uint32_t imm) {
        const int p = keepOperand(compile(first), second);
        const int q = compile(second);
        release(q);
        const int d = resultFor(p);
        emit(op, d, p, q, imm);
        return d;
    }

    // sqr(u - v) + sqr(w - z) over four plain variables, which read nothing but their
    // registers in any order: those registers, or false.
    bool squaredDifferences(const Node* x, const Node* y, int (&regs)[4]) {
        if (!isSqr(x) || !isSqr(y)) return false;
        const Node* p = x->args[0];
        const Node* q = y->args[0];
        if (p->function != kFnSub || q->function != kFnSub) return false;
        const Node* operands[4] = {p->args[0], p->args[1], q->args[0], q->args[1]};
        for (const Node* o : operands)
            if (!isVariable(o)) return false;
        for (int i = 0; i < 4; ++i) regs[i] = variableRegister(operands[i]);
        return true;
    }

    int squaredDistance(xev_opcode op, const int (&regs)[4]) {
        // All four operands are variables, so there is no temporary to reuse or release.
        const int d = newTemp();
        emit(op, d, regs[0], regs[1],
             xev_pack_registers(static_cast<uint8_t>(regs[2]), static_cast<uint8_t>(regs[3])));
        return d;
    }

    // k * u +/- m * v, the form the sum and the difference compile to one instruction: its
    // operands in the order the tree evaluates them and its constants, or false.
    bool scaledPair(Node* n, Node** first, Node** second, uint32_t* imm, bool* minus) {
        if (n->function != kFnAdd && n->function != kFnSub) return false;
        Node* x = n->args[0];
        Node* y = n->args[1];
        if (isConstant(x) || isConstant(y)) return false;
        const Node* k = nullptr;
        const Node* m = nullptr;
        *first = scaledOperand(x, &k);
        *second = scaledOperand(y, &m);
        // The constants enter the pool only when both sides have the form, because the tests stop
        // at the first failure.
        if (!*first || !*second || !constantPair(k, m, imm)) return false;
        *minus = n->function == kFnSub;
        return true;
    }

    // sin or cos of k * u +/- m * v in one instruction: the sum rounded, then the function.
    int trigOfScaledPair(Node* n, xev_opcode add, xev_opcode sub) {
        Node* first = nullptr;
        Node* second = nullptr;
        uint32_t pair = 0;
        bool minus = false;
        // -1 is no register and means that the form does not fit. No code has been emitted by
        // then, so the caller can go on to the plain function.
        if (!scaledPair(n->args[0], &first, &second, &pair, &minus)) return -1;
        return linear(minus ? sub : add, first, second, pair);
    }

    int list(Node* n) {
        if (!n->statements) return loadConstant(0.0);
        int r = 0;
        for (Node* s = n->statements; s; s = s->next) {
            r = compile(s);
            // Drops the value of each statement but the last, so the next one starts from the same
            // free register and the list ends with just one result.
            if (s->next) release(r);
        }
        return r;
    }

    int logical(Node* n, bool isAnd) {
        // The jump is taken as soon as the outcome is settled. For a && b with a = 0, OP_JZ skips
        // b and the result is 0; with a = 2 and b = 3 neither jump is taken and the result is 1.
        // For || the jump and the two constants are reversed.
        const xev_opcode jump = isAnd ? OP_JZ : OP_JNZ;
        const int p = compile(n->args[0]);
        const uint32_t j1 = emit(jump, 0, p, 0, 0);
        release(p);
        const int q = compile(n->args[1]);
        const uint32_t j2 = emit(jump, 0, q, 0, 0);
        // Both ways out write r before anything reads it, so it does not matter that b's register
        // was never set when b was skipped.
        const int r = isTemp(q) ? q : newTemp();
        emit(OP_LOAD_CONST, r, 0, 0, constant(isAnd ? 1.0 : 0.0));
        const uint32_t j3 = emit(OP_JMP, 0, 0, 0, 0);
        patch(j1, here());
        patch(j2, here());
        emit(OP_LOAD_CONST, r, 0, 0, constant(isAnd ? 0.0 : 1.0));
        patch(j3, here());
        return r;
    }

    int conditional(Node* n) {
        const int p = compile(n->args[0]);
        const uint32_t j1 = emit(OP_JZ, 0, p, 0, 0);
        release(p);
        // Both branches must leave their value in one register. With x in register 0, if(x, 5, x)
        // loads 5 into register 1 and jumps to the end, or else moves register 0 into 1. Without
        // the private copy, a variable as the first branch would be overwritten by the second.
        const int l = privateCopy(compile(n->args[1]));
        const uint32_t j2 = emit(OP_JMP, 0, 0, 0, 0);
        patch(j1, here());
        const int q = compile(n->args[2]);
        if (q != l) {
            emit(OP_MOV, l, q, 0, 0);
            release(q);
        }
        patch(j2, here());
        return l;
    }

    int assignment(Node* n) {
        Node* target = n->args[0];
        Node* value = n->args[1];
        if (isVariable(target)) {
            const int v = variableRegister(target);
            if (isConstant(value)) {
                emit(OP_LOAD_CONST, v, 0, 0, constant(value->value));
                return v;
            }
            const uint32_t valueStart = here();
            const int r = compile(value);
            // Equal for x = x, where there is nothing to do.
            if (r != v) {
                if (!retarget(r, v, valueStart)) emit(OP_MOV, v, r, 0, 0);
                // Needed after a successful retarget() too: the temporary is then never written,
                // but it is still allocated.
                release(r);
            }
            return v;
        }
        if (!isMemoryAccess(target->function)) {
            failed_ = true;  // only the tree knows where such a target points
            return 0;
        }
        // The target compiles like a read of the cell, and memory() returns a temporary, so the
        // store can name p as destination without touching a variable. That temporary then serves
        // as the value of the assignment.
        const int p = compile(target);
        const int q = compile(value);
        release(q);
        emit(OP_STORE_IND, p, p, q, 0);
        return p;
    }

    int compound(Node* n, const CompoundOps& ops) {
        Node* target = n->args[0];
        Node* value = n->args[1];
        const int fn = n->function;
        if (isVariable(target)) {
            const int v = variableRegister(target);
            // Only these three have an opcode with a constant operand. For the others the constant
            // is loaded into a temporary like any value.
            if (isConstant(value) && (fn == kFnAddop || fn == kFnSubop || fn == kFnMulop)) {
                const xev_opcode op = fn == kFnAddop   ? OP_ADD_CONST
                                      : fn == kFnSubop ? OP_SUB_CONST
                                                       : OP_MUL_CONST;
                emit(op, v, v, 0, constant(value->value));
                return v;
            }
            const int r = compile(value);
            // The variable's register is read here, after the value has run, so x += (x = 2)
            // leaves 4 whatever x was before.
            emit(ops.reg, v, v, r, 0);
            release(r);
            return v;
        }
        if (!isMemoryAccess(target->function)) {
            failed_ = true;
            return 0;
        }
        const int p = compile(target);
        const int q = compile(value);
        release(q);
        // The value goes in a here, while OP_STORE_IND takes it in b.
        emit(ops.ind, p, q, 0, 0);
        return p;
    }

    int memory(Node* n) {
        const int p = compile(n->args[0]);
        const int d = resultFor(p);
        emit(OP_MEM, d, p, 0, buffer(n));
        return d;
    }

    int copyOrSet(Node* n, xev_opcode op) {
        Node* dest = n->args[0];
        if (mayYieldCell(dest) || yieldsVariableIndirectly(dest)) {
            failed_ = true;  // the tree's result would follow the cell or variable through
            return 0;
        }
        // The tree reads a variable destination when it copies, after the other
        // arguments ran, so its register is copied only then.
        const int c = compile(dest);
        // Reserved before the other arguments are compiled, so that it lies lowest on the stack
        // and can stay behind as the result when they are released.
        const int t = isTemp(c) ? c : newTemp();
        // The machine reads this argument only after the third one has run, so a variable here
        // needs its copy if the third may assign.
        const int q = keepOperand(compile(n->args[1]), n->args[2]);
        const int r = compile(n->args[2]);
        if (t != c) emit(OP_MOV, t, c, 0, 0);
        emit(op, t, q, r, buffer(n));
        // Allocated last, so released first; the other way round q would not be on top and would
        // stay allocated.
        release(r);
        release(q);
        return t;
    }

    int loop(Node* n) {
        // The loop instructions write this register, so a count given as a variable must be copied
        // or the loop would change that variable.
        const int l = privateCopy(compile(n->args[0]));
        const uint32_t j = emit(OP_LOOP_INIT, l, l, 0, 0);
        const uint32_t start = here();
        const int r = compile(n->args[1]);
        emit(OP_LOOP_NEXT, l, 0, 0, start);
        // The exit is known only now. It lies past the closing jump, so leaving at the start skips
        // the whole body.
        patch(j, here());
        release(r);
        return l;
    }

    // Finds the && that decides whether a while loop goes on: the body itself, or the last
    // statement of a list. whileLoop() can then leave straight from its two tests, without first
    // building a 1 or 0 and testing that. *lastOfList is set only in the list case.
    static Node* fusedCondition(Node* body, Node** lastOfList) {
        *lastOfList = nullptr;
        if (body->function == kFnAnd) return body;
        if (body->function == kFnList) {
            Node* last = body->statements;
            while (last && last->next) last = last->next;
            if (last && last->function == kFnAnd) {
                *lastOfList = last;
                return last;
            }
        }
        return nullptr;
    }

    int whileLoop(Node* n) {
        Node* body = n->args[0];
        const int k = newTemp();
        emit(OP_LOAD_CONST, k, 0, 0, constant(kWhileCap));
        // Taken after the load of the cap, so that a round does not start the count afresh.
        const uint32_t start = here();
        Node* last = nullptr;
        if (Node* cond = fusedCondition(body, &last)) {
            if (last) {
                // The statements before the && run in each round for their effects only. The &&
                // itself is left out here, as its two sides are compiled below.
                for (Node* s = body->statements; s != last; s = s->next) release(compile(s));
            }
            const int p = compile(cond->args[0]);
            const uint32_t j1 = emit(OP_JZ, 0, p, 0, 0);
            release(p);
            const int q = compile(cond->args[1]);
            const uint32_t j2 = emit(OP_JZ, 0, q, 0, 0);
            release(q);
            emit(OP_WHILE_AND_NEXT, k, 0, 0, start);
            // The loop's value is that of its last `&&`: 1 when the round cap ended it.
            emit(OP_LOAD_CONST, k, 0, 0, constant(1.0));
            const uint32_t j3 = emit(OP_JMP, 0, 0, 0, 0);
            patch(j1, here());
            patch(j2, here());
            // Reached when either side was zero. The counter is no longer needed on any way out,
            // so its register takes the loop's value.
            emit(OP_LOAD_CONST, k, 0, 0, constant(0.0));
            patch(j3, here());
            return k;
        }
        const int r = compile(body);
        emit(OP_WHILE_NEXT, 0, r, k, start);
        // The value of the loop is that of the body's last round, so r must be held until it has
        // been copied over the counter.
        emit(OP_MOV, k, r, 0, 0);
        release(r);
        return k;
    }

    // Tries the forms that fold several nodes into one instruction before the general ones. The
    // probes emit no code when they do not fit, so falling through to the next form is harmless. A
    // new form must keep the operands' order of evaluation and leave one value as compile()
    // demands.
    int compileNode(Node* n) {
        const int fn = n->function;
        Node* x = n->args ? n->args[0] : nullptr;
        // The argument array ends with a null, so y is null for a node with one argument. x is
        // tested first because with no arguments args[1] would lie past the end.
        Node* y = x ? n->args[1] : nullptr;
        switch (fn) {
            case kFnConst:
                return loadConstant(n->value);
            case kFnVar:
                return variableRegister(n);
            case kFnList:
                return list(n);
            case kFnAdd: {
                // Has to come before the next test, which would also accept sqr(a - b) + sqr(c -
                // d) but needs two more instructions for the differences.
                if (int regs[4]; squaredDifferences(x, y, regs))
                    return squaredDistance(OP_SUMSQ_SUB, regs);
                if (isSqr(x) && isSqr(y)) return sumOfSquares(OP_SUMSQ, x, y);
                const Node* factor = nullptr;
                const Node* other = nullptr;
                uint32_t pair = 0;
                if (isConstant(y) || isConstant(x)) {
                    const Node* k = isConstant(y) ? y : x;
                    Node* rest = isConstant(y) ? x : y;
                    // 3 + 2 * x has k = 3 and factor = 2, so with x = 4 the one instruction gives
                    // 3 + 2 * 4 = 11. A sum may have its constant on either side; if both sides
                    // are constants, the right one is folded and the left one loaded.
                    if (Node* u = scaledOperand(rest, &factor); u && constantPair(k, factor, &pair))
                        return affine(OP_AFFINE_ADD, u, pair);
                    return withConstant(OP_ADD_CONST, rest, k);
                }
                if (Node* u = scaledOperand(y, &factor)) {
                    // 2 * x + 3 * y takes this path with x as w and y as u, giving 13 for x = 5
                    // and y = 1. If the pool indices do not fit, x's side is compiled whole and
                    // only the factor of y's side is folded in.
                    if (Node* w = scaledOperand(x, &other); w && constantPair(other, factor, &pair))
                        return linear(OP_LIN_ADD, w, u, pair);
                    return scaled(OP_ADD_MULC, x, u, factor, false);
                }
                if (Node* u = scaledOperand(x, &factor))
                    return scaled(OP_ADD_MULC, u, y, factor, true);
                return binary(OP_ADD, x, y);
            }
            case kFnSub: {
                if (isSqr(x) && isSqr(y)) return sumOfSquares(OP_DIFFSQ, x, y);
                const Node* factor = nullptr;
                const Node* other = nullptr;
                uint32_t pair = 0;
                if (isConstant(y)) {
                    // For 2 * x - 3 the subtracted constant is k and the factor is m, giving m * a
                    // - k: with x = 4 that is 5. The mirrored 3 - 2 * x below uses k - m * a and
                    // gives -5.
                    if (Node* u = scaledOperand(x, &factor); u && constantPair(y, factor, &pair))
                        return affine(OP_AFFINE_SUB, u, pair);
                    return withConstant(OP_SUB_CONST, x, y);
                }
                if (isConstant(x)) {
                    if (Node* u = scaledOperand(y, &factor); u && constantPair(x, factor, &pair))
                        return affine(OP_AFFINE_RSUB, u, pair);
                    // Operand and constant change places in this call, so the opcode has to
                    // subtract the register from the constant.
                    return withConstant(OP_RSUB_CONST, y, x);
                }
                if (Node* u = scaledOperand(y, &factor)) {
                    if (Node* w = scaledOperand(x, &other); w && constantPair(other, factor, &pair))
                        return linear(OP_LIN_SUB, w, u, pair);
                    return scaled(OP_SUB_MULC, x, u, factor, false);
                }
                if (Node* u = scaledOperand(x, &factor))
                    return scaled(OP_MULC_SUB, u, y, factor, false);
                return binary(OP_SUB, x, y);
            }
            case kFnMul: {
                if (isConstant(y)) return withConstant(OP_MUL_CONST, x, y);
                if (isConstant(x)) return withConstant(OP_MUL_CONST, y, x);
                const Node* factor = nullptr;
                if (Node* u = scaledOperand(x, &factor))
                    return scaled(OP_MULC_MUL, u, y, factor, false);
                if (Node* u = scaledOperand(y, &factor))
                    return scaled(OP_MULC_MUL, x, u, factor, true);
                return binary(OP_MUL, x, y);
            }
            case kFnBelowU:
            case kFnBelow:
                // Only a constant on the right has its own opcode; for 3 < x the 3 is loaded into
                // a temporary.
                if (isConstant(y)) return withConstant(OP_LT_CONST, x, y);
                return binary(OP_LT, x, y);
            case kFnBeleq:
                if (isConstant(y)) return withConstant(OP_LE_CONST, x, y);
                return binary(OP_LE, x, y);
            case kFnAnd:
                return logical(n, true);
            case kFnOr:
                return logical(n, false);
            case kFnIf:
            case kFnIfU:
                return conditional(n);
            case kFnSet:
            case kFnAssign:
                return assignment(n);
            case kFnMem:
            case kFnMegabuf:
            case kFnGmem:
            case kFnGmegabuf:
                return memory(n);
            case kFnFreembuf: {
                const int p = compile(x);
                emit(OP_FREEMBUF, p, p, 0, buffer(n));
                return p;
            }
            case kFnMemcpy:
                return copyOrSet(n, OP_MEMCPY);
            case kFnMemset:
                return copyOrSet(n, OP_MEMSET);
            case kFnExec2:
            case kFnExec3: {
                const int count = argCount(n);
                // The arguments before the last run for their effects, and each value is released
                // at once so that the last one lands in the expected register.
                for (int i = 0; i + 1 < count; ++i) release(compile(n->args[i]));
                return compile(n->args[count - 1]);
            }
            case kFnSin:
            case kFnCos: {
                const bool sine = fn == kFnSin;
                const int r = trigOfScaledPair(n, sine ? OP_SIN_LIN_ADD : OP_COS_LIN_ADD,
                                               sine ? OP_SIN_LIN_SUB : OP_COS_LIN_SUB);
                if (r >= 0) return r;
                break;
            }
            case kFnSqrt:
                if (int regs[4];
                    x->function == kFnAdd && squaredDifferences(x->args[0], x->args[1], regs))
                    return squaredDistance(OP_DIST_SUB, regs);
                break;
            case kFnLoop:
                return loop(n);
            case kFnWhile:
                return whileLoop(n);
            default:
                break;
        }
        // Functions without a folded form, or whose form did not fit, are looked up in the three
        // tables. One that is in none of them fails the build, as the program could not compute
        // it.
        CompoundOps ops;
        if (compoundOpcodes(fn, &ops)) return compound(n, ops);
        if (const xev_opcode op = binaryOpcode(fn); op != OP_NOP) return binary(op, x, y);
        if (const xev_opcode op = unaryOpcode(fn); op != OP_NOP) {
            const int p = compile(x);
            const int d = resultFor(p);
            emit(op, d, p, 0, 0);
            return d;
        }
        failed_ = true;
        return 0;
    }

    xev_bytecode* program_;
    // The lowest temporary, equal to the number of variables; registers below it hold variables
    // for the whole run.
    int first_ = 0;
    // The lowest free temporary. Those from first_ up to it are in use and are released from the
    // top down.
    int next_ = 0;
    int highest_ = 0;
    uint32_t lastLabel_ = 0;  // the furthest place a forward jump lands so far
    // Never cleared once set. Code and register numbers produced after that mean nothing, and
    // build() returns false.
    bool failed_ = false;
    std::unordered_map<uint64_t, uint32_t> constantIndex_;  // pool index by bit pattern
};

}  // namespace

// The caller owns the result and frees it with xev_bytecode_destroy(). Null comes back for a null
// tree, more than 200 variables, too few registers, an unsupported node or lack of memory. The
// program keeps the tree's pointers to variables and buffers, so these must outlive it.
xev_bytecode* xev_compile_bytecode(xev_exptreenode* tree, xev_compile_context*) {
    if (!tree) return nullptr;
    xev_bytecode* program = xev_bytecode_create();
    if (!program) return nullptr;
    Compiler compiler(program);
    // The price is worked out only for a program that was built completely, and a failure in
    // either step frees the program along with all it has gathered.
    if (!compiler.build(tree) || !xev_bytecode_price(program)) {
        xev_bytecode_destroy(program);
        return nullptr;
    }
    return program;
}

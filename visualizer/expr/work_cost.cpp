/*
 * Fixed tables price each opcode of the register machine and each node of the expression tree, and
 * xev_bytecode_price adds the opcode prices up for a finished program. It keeps running sums over
 * the code, so the price of any stretch is one subtraction, and stores the whole run's price and
 * one price per loop-closing jump. A jump in the wrong direction makes the pricing fail before the
 * program is changed.
 */
#include "visualizer/expr/work_cost.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "visualizer/expr/bytecode.h"
#include "visualizer/expr/intrinsics.h"
#include "visualizer/expr/memory_buffer.h"

namespace xev {

namespace {

// Two prices at this cap sum to 2^31, which a uint32_t still holds.
constexpr uint32_t kUnitsCap = 1u << 30;
constexpr uint32_t kLibraryCall = 8;

}  // namespace

uint32_t opcodeUnits(uint8_t opcode) noexcept {
    switch (opcode) {
        case OP_SIN:
        case OP_COS:
        case OP_TAN:
        case OP_ASIN:
        case OP_ACOS:
        case OP_ATAN:
        case OP_ATAN2:
        case OP_EXP:
        case OP_LOG:
        case OP_LOG10:
        case OP_POW:
        case OP_POW_IND:
        case OP_SIGMOID:
        case OP_SIN_LIN_ADD:
        case OP_SIN_LIN_SUB:
        case OP_COS_LIN_ADD:
        case OP_COS_LIN_SUB:
            return kLibraryCall;
        case OP_RAND:
            return 4;
        case OP_MEM:
        case OP_MEM2:
        case OP_FREEMBUF:
        case OP_MEMCPY:
        case OP_MEMSET:
        case OP_SQRT:
        case OP_DIST_SUB:
        case OP_SUMSQ_SUB:
        case OP_MOD:
        case OP_MOD_IND:
            return 2;
        default:
            return 1;
    }
}

uint32_t nodeUnits(int function) noexcept {
    switch (function) {
        case kFnConst:
        case kFnVar:
            return 1;
        case kFnSin:
        case kFnCos:
        case kFnTan:
        case kFnAsin:
        case kFnAcos:
        case kFnAtan:
        case kFnAtan2:
        case kFnExp:
        case kFnLog:
        case kFnLog10:
        case kFnPow:
        case kFnPowop:
        case kFnSigmoid:
            // The node's own evaluator work comes on top of the library call: 2 + 8 = 10 units.
            return 2 + kLibraryCall;
        case kFnRand:
            return 6;
        case kFnMem:
        case kFnMegabuf:
        case kFnGmem:
        case kFnGmegabuf:
        case kFnFreembuf:
        case kFnMemcpy:
        case kFnMemset:
            return 4;
        default:
            return 3;
    }
}

int64_t cellUnits(double count) noexcept {
    // Written as a negation so that NaN gives 0 too, instead of reaching the cast below.
    if (!(count > 0.0)) return 0;
    // Compared as doubles, because casting a huge or infinite count to int64_t is undefined.
    if (count >= static_cast<double>(kXevMaxElements)) return kXevMaxElements;
    // The added one covers a fraction: 2.5 gives 3 units, a whole 4 gives 5.
    return static_cast<int64_t>(count) + 1;
}

uint32_t addUnits(uint32_t a, uint64_t b) noexcept {
    const uint64_t sum = uint64_t{a} + b;
    return sum >= kUnitsCap ? kUnitsCap : static_cast<uint32_t>(sum);
}

}  // namespace xev

bool xev_bytecode_price(xev_bytecode* program) {
    const uint32_t count = program->code.count;
    // before[i] is the price of everything ahead of instruction i. Prices 1, 8, 1 give 0, 1, 9,
    // 10, the last being the whole program.
    std::vector<uint64_t> before(static_cast<std::size_t>(count) + 1, 0);
    for (uint32_t i = 0; i < count; ++i) {
        before[i + 1] = before[i] + xev::opcodeUnits(program->code.items[i].opcode);
    }
    // At least one entry, since calloc of nothing may return null and would look like a failure.
    auto* rounds = static_cast<uint32_t*>(std::calloc(count == 0 ? 1 : count, sizeof(uint32_t)));
    if (!rounds) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const xev_instruction& in = program->code.items[i];
        switch (in.opcode) {
            case OP_JMP:
            case OP_JZ:
            case OP_JNZ:
            case OP_LOOP_INIT:
                if (in.imm <= i || in.imm > count) {
                    std::free(rounds);
                    return false;
                }
                break;
            case OP_LOOP_NEXT:
            case OP_WHILE_NEXT:
            case OP_WHILE_AND_NEXT:
                if (in.imm > i) {
                    std::free(rounds);
                    return false;
                }
                // Both ends count: a jump at 5 back to 2 costs before[6] - before[2], instructions
                // 2 to 5.
                rounds[i] = xev::addUnits(0, before[i + 1] - before[in.imm]);
                break;
            default:
                break;
        }
    }
    // The old table is freed only once every jump has passed, so a failed pricing leaves it in
    // place.
    std::free(program->roundUnits.items);
    program->roundUnits.items = rounds;
    program->roundUnits.count = count;
    program->roundUnits.capacity = count;
    program->runUnits = xev::addUnits(0, before[count]);
    return true;
}

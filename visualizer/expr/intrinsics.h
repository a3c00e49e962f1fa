#pragma once

// The 72 intrinsic functions of the expression language, operators included, in table
// order. Read-only; every context takes its own copy of the rows.

#include <cstdint>

#include "visualizer/expr/tree.h"

struct xev_function_row {
    const char* name;
    xev_evaluator eval;
    int32_t args;
    bool constant;      // may be evaluated at compile time
    bool changesState;  // has effects beyond its value
};

namespace xev {

enum Fn : int16_t {
    kFnConst,
    kFnVar,
    kFnList,
    kFnBitOr,
    kFnBitAnd,
    kFnIf,
    kFnIfU,
    kFnAnd,
    kFnOr,
    kFnLoop,
    kFnWhile,
    kFnNot,
    kFnBnot,
    kFnEqualU,
    kFnEqual,
    kFnNoteq,
    kFnBelowU,
    kFnBelow,
    kFnAboveU,
    kFnAbove,
    kFnBeleq,
    kFnAboeq,
    kFnSet,
    kFnAssign,
    kFnAdd,
    kFnSub,
    kFnMul,
    kFnDiv,
    kFnMod,
    kFnMulop,
    kFnDivop,
    kFnOrop,
    kFnAndop,
    kFnAddop,
    kFnSubop,
    kFnModop,
    kFnSin,
    kFnCos,
    kFnTan,
    kFnAsin,
    kFnAcos,
    kFnAtan,
    kFnAtan2,
    kFnSqr,
    kFnSqrt,
    kFnPow,
    kFnPowop,
    kFnExp,
    kFnNeg,
    kFnLog,
    kFnLog10,
    kFnAbs,
    kFnMin,
    kFnMax,
    kFnSign,
    kFnRand,
    kFnFloor,
    kFnInt,
    kFnCeil,
    kFnInvsqrt,
    kFnSigmoid,
    kFnBand,
    kFnBor,
    kFnExec2,
    kFnExec3,
    kFnMem,
    kFnMegabuf,
    kFnGmem,
    kFnGmegabuf,
    kFnFreembuf,
    kFnMemcpy,
    kFnMemset,
    kFnCount
};

inline bool isAssignment(int fn) {
    return fn == kFnSet || fn == kFnAssign || (fn >= kFnMulop && fn <= kFnModop) || fn == kFnPowop;
}

inline bool isMemoryAccess(int fn) { return fn >= kFnMem && fn <= kFnGmegabuf; }

}  // namespace xev

// The table and its row count (72).
const xev_function_row* xev_intrinsic_functions(int* count);

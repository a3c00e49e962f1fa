/*
 * Turns a few intrinsic calls into HLSL text: one-argument sines, cosines and logarithms go to the
 * _md_ library functions, mul keeps its operand order, and normalize is chosen by the argument's
 * type.
 */
#include <string>

#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

// The library's forms of the sines and logarithms that stay finite.
std::optional<std::string> HLSLEmitter::emitLanguageCall(const FunctionCallExpr& call) {
    const std::string& name = call.name;
    if ((name == "sin" || name == "cos" || name == "log" || name == "log2") &&
        call.args.size() == 1)
        return "_md_" + name + "(" + emitExpr(call.args[0].get()) + ")";
    return std::nullopt;
}

std::string HLSLEmitter::emitMulCall(const FunctionCallExpr& call) {
    return "mul(" + emitExpr(call.args[0].get()) + ", " + emitExpr(call.args[1].get()) + ")";
}

std::string HLSLEmitter::emitNormalizeCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const std::string x = emitExpr(a);
    // A scalar's normalize is its sign: -3 gives -1, and 0 gives 0 with no division by zero.
    return a->type.isScalar() ? "sign(" + x + ")" : "normalize(" + x + ")";
}

}  // namespace visualizer::hlsl

#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::envOn;

}  // namespace

// A preset helper that bears a target-library name is called under its new name;
// the intrinsic rows would otherwise take its calls.
std::optional<std::string> MSLEmitter::emitLanguageCall(const FunctionCallExpr& call) {
    if (helperNames.count(call.name) != 0 && isReserved(call.name)) return emitHelperCall(call);
    return std::nullopt;
}

std::string MSLEmitter::emitVectorMatrixProduct(const FunctionCallExpr& call) {
    const std::string ta = emitExpr(call.args[0].get());
    const std::string tb = emitExpr(call.args[1].get());
    if (envOn("MILKDROP_MSL_FLIP_VECTOR_MATRIX_MUL")) return "(" + tb + " * " + ta + ")";
    if (envOn("MILKDROP_MSL_TRANSPOSE_VECTOR_MATRIX_MUL"))
        return "(transpose(" + tb + ") * " + ta + ")";
    return Emitter::emitVectorMatrixProduct(call);
}

std::string MSLEmitter::powMagnitude(const std::string& base) const {
    return std::getenv("KX_MD_POW_NO_ABS") != nullptr ? base : "abs(" + base + ")";
}

std::string MSLEmitter::emitSqrtCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const std::string x = emitExpr(a);
    const char* value = std::getenv("MILKDROP_MSL_SQRT_MODE");
    const std::string mode = value != nullptr ? value : "";
    if (mode == "raw") return "sqrt(" + x + ")";
    if (mode == "zero") return "sqrt(max(" + x + ", 0.0))";
    if (mode == "signabs") {
        // The written form names its operand twice; anything more than a name goes
        // through the library function, which evaluates it once.
        if (!isCheapToRepeat(a)) return "_md_signabs_sqrt(" + x + ")";
        return "(sign(" + x + ") * sqrt(abs(" + x + ")))";
    }
    return "sqrt(abs(" + x + "))";
}

// Takes an element list column by column as given instead of row by row.
bool MSLEmitter::takesMatrixElementsAsGiven() const {
    return envOn("MILKDROP_MSL_RAW_SCALAR_MATRIX_CTOR");
}

}  // namespace visualizer::hlsl

/*
 * Writes operator expressions as Metal text, handling the operators whose meaning or spelling
 * differs from HLSL and leaving the others to emitPlainBinary.
 */
#include <algorithm>
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

std::string MSLEmitter::emitBinary(const BinaryExpr& b) {
    const std::string& op = b.op;
    const Expr* l = b.left.get();
    const Expr* r = b.right.get();
    // Metal's % takes integers only, so a Float on either side selects fmod.
    if (op == "%" && (l->type.base == BaseType::Float || r->type.base == BaseType::Float))
        return "fmod(" + emitExpr(l) + ", " + emitExpr(r) + ")";
    const std::string out = emitPlainBinary(b, true);
    const int width = std::max(l->type.width, r->type.width);
    // A Metal vector comparison yields a bool vector. The cast turns it back into numbers, so
    // comparing a float3 with a scalar gives float3(...) holding 1 or 0 per component.
    if (rules::isComparison(op) && l->type.base != BaseType::Unknown &&
        r->type.base != BaseType::Unknown && width >= 2)
        return fp(width, 0) + "(" + out + ")";
    return out;
}

std::string MSLEmitter::emitUnary(const UnaryExpr& u) {
    const std::string operand = emitExpr(u.operand.get());
    // A sign before an operand that starts with the same sign would read as the
    // decrement or increment operator.
    if ((u.op == "-" || u.op == "+") && !operand.empty() && operand[0] == u.op[0])
        return u.op + "(" + operand + ")";
    return u.op + operand;
}

}  // namespace visualizer::hlsl

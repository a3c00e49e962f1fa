/*
 * Writes operators, conditions, splats and matrix constructors as HLSL text. A truth value has two
 * forms here: emitCondition gives a bool for places that test it, while emitBinary and emitUnary
 * give a number, 1.0 or 0.0, for places that compute with it. Splats and one-value matrices ask
 * isRepeatableText whether their argument may be written several times or has to go through a
 * cast.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

namespace {

// A name, a number or a member of a name: writing it again evaluates nothing twice.
bool isRepeatableText(const std::string& text) {
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.';
        // A minus passes only as the first character: -1.5 and uv.x are repeatable, while a-b,
        // 1e-5 and f(x) are not.
        if (!word && !(c == '-' && i == 0)) return false;
    }
    return true;
}

}  // namespace

// Reads three arguments without checking the count, so the caller must ensure it. HLSL writes its
// results into the second and third, which must therefore stay assignable.
std::string HLSLEmitter::emitSinCos(const FunctionCallExpr& call, int level) {
    return rules::indent(level) + "sincos(" + emitExpr(call.args[0].get()) + ", " +
           emitExpr(call.args[1].get()) + ", " + emitExpr(call.args[2].get()) + ");\n";
}

std::string HLSLEmitter::emitCondition(const Expr* e) {
    if (e->kind == ExprKind::Unary && static_cast<const UnaryExpr*>(e)->op == "!")
        return "!" + emitCondition(static_cast<const UnaryExpr*>(e)->operand.get());
    if (e->kind == ExprKind::Binary) {
        const auto* b = static_cast<const BinaryExpr*>(e);
        if (b->op == "&&" || b->op == "||") return emitLogical(*b);
        // Stays a bool here; emitBinary would turn the same comparison into a number.
        if (rules::isComparison(b->op))
            return "(" + emitExpr(b->left.get()) + " " + b->op + " " + emitExpr(b->right.get()) +
                   ")";
    }
    if (e->type.base == BaseType::Bool && e->type.width == 1) return "(" + emitExpr(e) + ")";
    // Any other value is true when it is not zero: x becomes (x != 0.0), so 0.5 counts as true.
    return "(" + emitExpr(e) + " != 0.0)";
}

std::string HLSLEmitter::emitVectorSplat(const std::string& typeName, int count,
                                         const std::string& scalar) const {
    if (count <= 1) return scalar;
    // A cast spreads the value and evaluates it once.
    if (!isRepeatableText(scalar)) return "((" + typeName + ")(" + scalar + "))";
    std::string out = typeName + "(";
    for (int i = 0; i < count; ++i) {
        if (i != 0) out += ", ";
        out += scalar;
    }
    return out + ")";
}

std::string HLSLEmitter::emitBinary(const BinaryExpr& b) {
    const std::string& op = b.op;
    const Expr* l = b.left.get();
    const Expr* r = b.right.get();
    if (op == "&&" || op == "||") return "(" + emitLogical(b) + " ? 1.0 : 0.0)";
    const std::string x = emitPlainBinary(b, false);
    if (!rules::isComparison(op)) return x;
    if (l->type.base == BaseType::Unknown || r->type.base == BaseType::Unknown)
        return "(" + x + " ? 1.0 : 0.0)";
    const int w = std::max(l->type.width, r->type.width);
    // A vector comparison yields one bool per component, and the constructor turns them into 1 or
    // 0. The wider operand decides: widths 3 and 1 give float3(...).
    if (w >= 2) return "float" + std::to_string(w) + "(" + x + ")";
    return "(" + x + " ? 1.0 : 0.0)";
}

std::string HLSLEmitter::emitUnary(const UnaryExpr& u) {
    if (u.op == "!") return "(" + emitCondition(u.operand.get()) + " ? 0.0 : 1.0)";
    return u.op + emitExpr(u.operand.get());
}

std::string HLSLEmitter::emitMatrixConstructor(const ConstructorCallExpr& ctor) {
    const int rows = ctor.constructedType.matrixRows;
    const int columns = ctor.constructedType.width;
    const std::string name = "float" + std::to_string(rows) + "x" + std::to_string(columns);
    // One scalar fills the whole matrix: with 2 rows and 3 columns, x becomes float2x3(float3(x,
    // x, x), float3(x, x, x)).
    if (ctor.args.size() == 1 && resolveExprWidth(ctor.args[0].get()) == 1) {
        const std::string s = emitExpr(ctor.args[0].get());
        if (!isRepeatableText(s)) return "((" + name + ")(" + s + "))";
        const std::string row = emitVectorSplat("float" + std::to_string(columns), columns, s);
        std::vector<std::string> rowTexts(static_cast<size_t>(rows), row);
        return name + "(" + rules::join(rowTexts) + ")";
    }
    std::vector<std::string> pieces;
    for (const auto& a : ctor.args) pieces.push_back(emitExpr(a.get()));
    return name + "(" + rules::join(pieces) + ")";
}

}  // namespace visualizer::hlsl

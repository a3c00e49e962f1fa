#include <algorithm>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

namespace {

const char* const kSwizzles[] = {"", ".x", ".xy", ".xyz", ".xyzw"};

bool isNumeric(BaseType base) {
    return base == BaseType::Bool || base == BaseType::Int || base == BaseType::Float;
}

// A name, a number or a member of a name: writing it again evaluates nothing twice.
bool isRepeatableText(const std::string& text) {
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!word && !(c == '-' && i == 0)) return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) out += ", ";
        out += pieces[i];
    }
    return out;
}

}  // namespace

Type HLSLEmitter::knownTypeOf(const Expr* expr) const {
    return rules::knownTypeOf(expr, declaredVars);
}

std::string HLSLEmitter::emitExpr(const Expr* expr) { return dispatch::expr(*this, expr); }

std::string HLSLEmitter::emitLiteral(const LiteralExpr& literal) const {
    if (literal.type.base == BaseType::Float &&
        literal.value.find_first_of(".eE") == std::string::npos)
        return literal.value + ".0";
    return literal.value;
}

std::string HLSLEmitter::emitIdentifier(const IdentifierExpr& identifier) const {
    const std::string& name = identifier.name;
    if (std::string mapped = mapSamplerToTexture(name); mapped != name) return mapped;
    if (selfInitNames.count(name) != 0) return "_bi_" + name;
    if (const auto it = emittedNames.find(name); it != emittedNames.end()) return it->second;
    if (isHLSLBuiltin(name) && declaredVars.count(name) == 0 && topLevelVarNames.count(name) == 0 &&
        helperNames.count(name) == 0)
        return "float(0)";
    return name;
}

int HLSLEmitter::resolveExprWidth(const Expr* expr) const {
    return rules::resolveExprWidth(expr, declaredVars, overloadedHelpers, helperReturnTypes);
}

std::string HLSLEmitter::emitWithConversion(const Expr* expr, const Type& target) {
    const std::string text = emitExpr(expr);
    Type source = knownTypeOf(expr);
    if (source.base == BaseType::Unknown) source = Type(BaseType::Float, resolveExprWidth(expr));
    if (target.base == BaseType::Unknown || target.base == BaseType::Void) return text;
    if (source.base == target.base && source.width == target.width &&
        source.matrixRows == target.matrixRows)
        return text;
    if (!isNumeric(source.base) || !isNumeric(target.base) || source.isMatrix() ||
        target.isMatrix())
        return text;
    return emitTypeConversion(text, source, target);
}

std::string HLSLEmitter::emitTypeConversion(const std::string& x, const Type& from,
                                            const Type& to) {
    if (from.base == to.base && from.width == to.width && from.matrixRows == to.matrixRows)
        return x;
    if (from.isScalar() && to.isVector()) return emitVectorSplat(emitTypeName(to), to.width, x);
    if (from.isVector() && to.isScalar()) return "(" + x + ").x";
    if (from.isVector() && to.isVector() && from.width != to.width) {
        if (from.width == 2 && to.width == 3) return "float3((" + x + "), 0.0)";
        if (from.width == 2 && to.width == 4) return "float4((" + x + "), 0.0, 0.0)";
        if (from.width == 3 && to.width == 4) return "float4((" + x + "), 1.0)";
        if (from.width == 4 && to.width == 3) return "(" + x + ").xyz";
        if (to.width == 2) return "(" + x + ").xy";
        return x;
    }
    if (from.width != to.width) return x;
    if (from.base == BaseType::Int && to.base == BaseType::Float)
        return emitTypeName(to) + "(" + x + ")";
    if (from.base == BaseType::Float && to.base == BaseType::Int) return "int(" + x + ")";
    if (from.base == BaseType::Bool && (to.base == BaseType::Int || to.base == BaseType::Float))
        return emitTypeName(to) + "(" + x + ")";
    return x;
}

std::string HLSLEmitter::emitVectorSplat(const std::string& typeName, int count,
                                         const std::string& scalar) {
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
    if (op == "&&" || op == "||")
        return "((" + emitCondition(l) + " " + op + " " + emitCondition(r) + ") ? 1.0 : 0.0)";
    std::string left;
    std::string right;
    if (op == "+" || op == "-" || op == "*" || op == "/") {
        left = emitWithConversion(l, b.type);
        right = emitWithConversion(r, b.type);
    } else {
        left = emitExpr(l);
        right = emitExpr(r);
    }
    if (op == "/" && !l->type.isMatrix() && !r->type.isMatrix() && !isNonZeroLiteral(r))
        return "_md_div(" + left + ", " + right + ")";
    const std::string x = "(" + left + " " + op + " " + right + ")";
    if (!rules::isComparison(op)) return x;
    if (l->type.base == BaseType::Unknown || r->type.base == BaseType::Unknown)
        return "(" + x + " ? 1.0 : 0.0)";
    const int w = std::max(l->type.width, r->type.width);
    if (w >= 2) return "float" + std::to_string(w) + "(" + x + ")";
    return "(" + x + " ? 1.0 : 0.0)";
}

std::string HLSLEmitter::emitUnary(const UnaryExpr& u) {
    if (u.op == "!") return "(" + emitCondition(u.operand.get()) + " ? 0.0 : 1.0)";
    return u.op + emitExpr(u.operand.get());
}

std::string HLSLEmitter::emitTernary(const TernaryExpr& t) {
    return "(" + emitCondition(t.condition.get()) + " ? " +
           emitWithConversion(t.thenExpr.get(), t.type) + " : " +
           emitWithConversion(t.elseExpr.get(), t.type) + ")";
}

std::string HLSLEmitter::emitConstructorCall(const ConstructorCallExpr& ctor) {
    const Type& target = ctor.constructedType;
    if (target.isMatrix()) return emitMatrixConstructor(ctor);
    const int n = target.width < 2 ? 1 : target.width;
    const std::string name = emitTypeName(target);
    const size_t k = ctor.args.size();
    std::vector<int> widths;
    int sum = 0;
    for (const auto& a : ctor.args) {
        widths.push_back(resolveExprWidth(a.get()));
        sum += widths.back();
    }
    if (k == 1 && sum == 1 && target.width >= 2)
        return emitVectorSplat(name, n, emitExpr(ctor.args[0].get()));
    std::vector<std::string> pieces;
    if (target.width > 4 || sum <= n) {
        for (const auto& a : ctor.args) pieces.push_back(emitExpr(a.get()));
        if (sum < n && k >= 2) {
            bool trusted = true;
            for (const auto& a : ctor.args) {
                if (a->kind == ExprKind::FunctionCall && a->type.base == BaseType::Unknown &&
                    helperReturnTypes.count(static_cast<const FunctionCallExpr*>(a.get())->name) ==
                        0)
                    trusted = false;
            }
            if (trusted)
                for (int i = sum; i < n; ++i) pieces.push_back("0.0");
        }
        return name + "(" + join(pieces) + ")";
    }
    // Too many components: a widened variable is cut back to its declared width
    // when that makes them fit, else the arguments are cut at the target's width.
    std::vector<int> declared(widths);
    int total = 0;
    for (size_t i = 0; i < k; ++i) {
        const Expr* a = ctor.args[i].get();
        if (a->kind == ExprKind::Identifier) {
            const auto it = declaredWidths.find(static_cast<const IdentifierExpr*>(a)->name);
            if (it != declaredWidths.end()) declared[i] = it->second;
        }
        total += declared[i];
    }
    if (total == n) {
        for (size_t i = 0; i < k; ++i) {
            const std::string text = emitExpr(ctor.args[i].get());
            const bool cut = declared[i] < widths[i] && declared[i] >= 1 && declared[i] <= 4;
            pieces.push_back(cut ? "(" + text + ")" + kSwizzles[declared[i]] : text);
        }
        return name + "(" + join(pieces) + ")";
    }
    int budget = n;
    for (size_t i = 0; i < k && budget > 0; ++i) {
        const std::string text = emitExpr(ctor.args[i].get());
        if (widths[i] <= budget) {
            pieces.push_back(text);
            budget -= widths[i];
        } else {
            pieces.push_back("(" + text + ")" + kSwizzles[budget]);
            budget = 0;
        }
    }
    return name + "(" + join(pieces) + ")";
}

std::string HLSLEmitter::emitMatrixConstructor(const ConstructorCallExpr& ctor) {
    const int rows = ctor.constructedType.matrixRows;
    const int columns = ctor.constructedType.width;
    const std::string name = "float" + std::to_string(rows) + "x" + std::to_string(columns);
    if (ctor.args.size() == 1 && resolveExprWidth(ctor.args[0].get()) == 1) {
        const std::string s = emitExpr(ctor.args[0].get());
        if (!isRepeatableText(s)) return "((" + name + ")(" + s + "))";
        const std::string row = emitVectorSplat("float" + std::to_string(columns), columns, s);
        std::vector<std::string> rowTexts(static_cast<size_t>(rows), row);
        return name + "(" + join(rowTexts) + ")";
    }
    std::vector<std::string> pieces;
    for (const auto& a : ctor.args) pieces.push_back(emitExpr(a.get()));
    return name + "(" + join(pieces) + ")";
}

std::string HLSLEmitter::emitMemberAccess(const MemberAccessExpr& access) {
    const Expr* o = access.object.get();
    const std::string& m = access.member;
    bool scalar = false;
    if (rules::isSwizzle(m)) {
        const auto it = o->kind == ExprKind::Identifier
                            ? declaredVars.find(static_cast<const IdentifierExpr*>(o)->name)
                            : declaredVars.end();
        if (it != declaredVars.end())
            scalar = it->second.isScalar() &&
                     selfInitNames.count(static_cast<const IdentifierExpr*>(o)->name) == 0;
        else
            scalar = o->type.isScalar();
    }
    const std::string x = emitExpr(o);
    if (!scalar) return x + "." + m;
    const int count = static_cast<int>(m.size());
    return emitVectorSplat("float" + std::to_string(count), count, x);
}

std::string HLSLEmitter::emitArrayAccess(const ArrayAccessExpr& access) {
    return emitExpr(access.array.get()) + "[" + emitExpr(access.index.get()) + "]";
}

std::string HLSLEmitter::emitCast(const CastExpr& cast) {
    return emitTypeName(cast.targetType) + "(" + emitExpr(cast.operand.get()) + ")";
}

}  // namespace visualizer::hlsl

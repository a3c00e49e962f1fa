#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::envOn;

using rules::isSwizzle;

Type floatN(int n) { return Type(BaseType::Float, n < 1 ? 1 : n); }

bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

}  // namespace

bool MSLEmitter::isNonZeroLiteral(const Expr* expr) { return rules::isNonZeroLiteral(expr); }

std::string MSLEmitter::emitCast(const CastExpr& cast) {
    return emitTypeName(cast.targetType) + "(" + emitExpr(cast.operand.get()) + ")";
}

std::string MSLEmitter::emitMemberAccess(const MemberAccessExpr& access) {
    const std::string object = emitExpr(access.object.get());
    const std::string plain = object + "." + access.member;
    if (!isSwizzle(access.member)) return plain;
    bool scalar = false;
    if (access.object->kind == ExprKind::Identifier) {
        const std::string& name = static_cast<const IdentifierExpr*>(access.object.get())->name;
        const auto it = declaredVars.find(name);
        if (it != declaredVars.end())
            scalar = it->second.isScalar() && builtinRefsInInit.count(name) == 0;
        else
            scalar = access.object->type.isScalar();
    } else {
        scalar = access.object->type.isScalar();
    }
    if (!scalar) return plain;
    const size_t len = access.member.size();
    if (len == 1) return object;
    return fp(static_cast<int>(len), 0) + "(" + object + ")";
}

std::string MSLEmitter::emitArrayAccess(const ArrayAccessExpr& access) {
    const std::string base = emitExpr(access.array.get());
    const std::string index = emitExpr(access.index.get());
    if (knownTypeOf(access.array.get()).isMatrix()) return "transpose(" + base + ")[" + index + "]";
    return base + "[" + index + "]";
}

std::string MSLEmitter::emitFunctionCall(const FunctionCallExpr& call) {
    const std::string& name = call.name;
    const size_t n = call.args.size();
    const auto arg = [&](size_t k) { return call.args[k].get(); };
    const auto text = [&](size_t k) { return emitExpr(arg(k)); };
    const auto as = [&](size_t k, int width) { return emitWithConversion(arg(k), floatN(width)); };
    const auto w = [&](size_t k) { return arg(k)->type.width; };

    // A preset helper that bears a target-library name is called under its new
    // name; the intrinsic rows below would otherwise take its calls.
    const bool renamedHelper = helperNames.count(name) != 0 && isMSLBuiltin(name);
    if (renamedHelper) return emitHelperCall(call);
    if (oneOf(name, {"tex2D", "tex2d", "Tex2D"}) && n == 2) return emitTextureSample2D(call);
    if (oneOf(name, {"tex3D", "tex3d"}) && n == 2) return emitTextureSample3D(call);
    if ((name == "tex2Dlod" || name == "tex2Dbias") && n == 2) {
        const std::string t = emitTextureName(arg(0));
        const std::string s = arg(0)->kind == ExprKind::Identifier
                                  ? static_cast<const IdentifierExpr*>(arg(0))->name
                                  : std::string();
        const std::string c = text(1);
        return castTexSample(t + ".sample(" + selectSampler(s, t) + ", float2((" + c + ").xy), " +
                             (name == "tex2Dlod" ? "level((" : "bias((") + c + ").w))");
    }
    if (name == "GetPixel" && n == 1) {
        std::string c = emitSampleCoordinate(arg(0), 2);
        if (mainTexelOffsetOn()) c = applyMainSampleTexelOffset(c);
        return castTexSample("texMain.sample(samplerMain, " + c + ")");
    }
    if (oneOf(name, {"GetBlur1", "GetBlur2", "GetBlur3"}) && n == 1) {
        const char level = name.back();
        const std::string k(1, "xyz"[level - '1']);
        const std::string inner = std::string("texBlur") + level + ".sample(samplerMainClamp, " +
                                  emitSampleCoordinate(arg(0), 2) +
                                  ").xyz * _md_u.blur_rescale_scale." + k +
                                  " + _md_u.blur_rescale_bias." + k;
        return (halfPrecision ? fp(3, 0) : std::string()) + "(" + inner + ")";
    }
    if (oneOf(name, {"lerp", "Lerp", "LERP"}) && n == 3) return emitMixCall(call);
    if ((name == "frac" || name == "Frac") && n == 1) return "fract(" + text(0) + ")";
    if ((name == "ddx" || name == "dFdx") && n == 1) return "dfdx(" + text(0) + ")";
    if ((name == "ddy" || name == "dFdy") && n == 1) return "dfdy(" + text(0) + ")";
    if (name == "mul" && n == 2) return emitMulCall(call);
    if (name == "saturate" && n == 1) {
        const std::string s =
            arg(0)->type.base == BaseType::Int ? "float(" + text(0) + ")" : text(0);
        return "saturate(" + s + ")";
    }
    if (name == "pow" && n == 2) return emitPowCall(call);
    if (name == "sqrt" && n == 1) return emitSqrtCall(call);
    if ((name == "asin" || name == "acos") && n == 1)
        return "_md_" + name + "(" + as(0, w(0)) + ")";
    if (name == "cross" && n == 2) return "cross(" + as(0, 3) + ", " + as(1, 3) + ")";
    if (name == "normalize" && n == 1) return emitNormalizeCall(call);
    if (name == "sincos" && n == 3) return "sin(" + text(0) + ")";
    if (name == "dot" && n == 2) {
        const int m = std::max(resolveExprWidth(arg(0)), resolveExprWidth(arg(1)));
        if (m > 1) return "dot(" + as(0, m) + ", " + as(1, m) + ")";
        return "(" + text(0) + " * " + text(1) + ")";
    }
    if (name == "length" && n == 1)
        return (arg(0)->type.isScalar() ? "abs(" : "length(") + text(0) + ")";
    if ((name == "min" || name == "max") && n == 2) {
        const int m = std::max(w(0), w(1));
        return name + "(" + as(0, m) + ", " + as(1, m) + ")";
    }
    if (name == "clamp" && n == 3)
        return "clamp(" + text(0) + ", " + as(1, w(0)) + ", " + as(2, w(0)) + ")";
    if (name == "smoothstep" && n == 3)
        return "smoothstep(" + as(0, w(2)) + ", " + as(1, w(2)) + ", " + text(2) + ")";
    if (name == "step" && n == 2) return "step(" + as(0, w(1)) + ", " + text(1) + ")";
    if (name == "abs" && n == 1) return "abs(" + text(0) + ")";
    if (name == "distance" && n == 2) {
        const int m = std::max(w(0), w(1));
        return "distance(" + as(0, m) + ", " + as(1, m) + ")";
    }
    if (oneOf(name, {"sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp",
                     "exp2", "log", "log2"}) &&
        n >= 1) {
        if (n == 2) return name + "(" + as(0, w(0)) + ", " + as(1, w(1)) + ")";
        return name + "(" + as(0, w(0)) + ")";
    }
    if (name == "atan2" && n == 2) return "atan2(" + text(0) + ", " + text(1) + ")";
    if (name == "fmod" && n == 2) {
        const int m = std::max(w(0), w(1));
        return "fmod(" + as(0, m) + ", " + as(1, m) + ")";
    }
    if (name == "lum" && n == 1) return "_md_lum(" + text(0) + ")";

    if (helperNames.count(name) != 0) return emitHelperCall(call);

    std::string out = name + "(";
    for (size_t k = 0; k < n; ++k) {
        if (k != 0) out += ", ";
        out += text(k);
    }
    return out + ")";
}

std::string MSLEmitter::emitHelperCall(const FunctionCallExpr& call) {
    const std::string& name = call.name;
    const size_t n = call.args.size();
    {
        const auto renamed = renamedIdentifiers.find(name);
        std::string out = (renamed != renamedIdentifiers.end() ? renamed->second : name) + "(";
        out += dispatch::helperArguments(*this, call);
        if (n != 0) out += ", ";
        const auto locals = helperLocalNames.find(name);
        return out +
               emitHelperExtraArgs(locals != helperLocalNames.end()
                                       ? locals->second
                                       : std::unordered_set<std::string>()) +
               ")";
    }
}

std::string MSLEmitter::emitMulCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const Expr* b = call.args[1].get();
    const std::string ta = emitExpr(a);
    const std::string tb = emitExpr(b);
    const Type typeA = knownTypeOf(a);
    const Type typeB = knownTypeOf(b);
    if (!typeA.isMatrix() && !typeB.isMatrix()) {
        const int ra = resolveExprWidth(a);
        const int rb = resolveExprWidth(b);
        if (ra > 1 && rb > 1) {
            const int m = std::max(ra, rb);
            return "dot(" + emitWithConversion(a, floatN(m)) + ", " +
                   emitWithConversion(b, floatN(m)) + ")";
        }
    } else if (!typeA.isMatrix()) {
        if (envOn("MILKDROP_MSL_FLIP_VECTOR_MATRIX_MUL")) return "(" + tb + " * " + ta + ")";
        if (envOn("MILKDROP_MSL_TRANSPOSE_VECTOR_MATRIX_MUL"))
            return "(transpose(" + tb + ") * " + ta + ")";
        const int ra = resolveExprWidth(a);
        if (ra != typeB.matrixRows && ra == typeB.width)
            return "(" + emitWithConversion(a, floatN(typeB.matrixRows)) + " * " + tb + ")";
    }
    return "(" + ta + " * " + tb + ")";
}

std::string MSLEmitter::emitMixCall(const FunctionCallExpr& call) {
    int n = 1;
    for (const auto& a : call.args) n = std::max(n, a->type.width);
    const std::string weight = call.args[2]->type.width == 1 && n > 1
                                   ? emitExpr(call.args[2].get())
                                   : emitWithConversion(call.args[2].get(), floatN(n));
    return "mix(" + emitWithConversion(call.args[0].get(), floatN(n)) + ", " +
           emitWithConversion(call.args[1].get(), floatN(n)) + ", " + weight + ")";
}

std::string MSLEmitter::emitPowCall(const FunctionCallExpr& call) {
    const Expr* base = call.args[0].get();
    const Expr* exponent = call.args[1].get();
    const int n = std::max(base->type.width, exponent->type.width);
    const std::string p = emitWithConversion(base, floatN(n));
    const bool noAbs = std::getenv("KX_MD_POW_NO_ABS") != nullptr;
    const std::string q = noAbs ? p : "abs(" + p + ")";
    if (exponent->kind == ExprKind::Literal) {
        const std::string& e = static_cast<const LiteralExpr*>(exponent)->value;
        if (oneOf(e, {"2", "2.0", "2.0f", "2.0F"})) return "_md_pow2(" + p + ")";
        if (oneOf(e, {"3", "3.0", "3.0f", "3.0F"})) return "_md_pow3(" + p + ")";
        if (oneOf(e, {"4", "4.0", "4.0f", "4.0F"})) return "_md_pow4(" + p + ")";
        if (oneOf(e, {"0.5", "0.5f", "0.5F", ".5"})) return "sqrt(" + q + ")";
        if (oneOf(e, {"1", "1.0", "1.0f", "1.0F"})) return p;
    }
    return "pow(" + q + ", " + emitWithConversion(exponent, floatN(n)) + ")";
}

// The written forms below name their operand twice; an operand that is more than
// a name (or a swizzle of one) goes through a library function instead, so that
// it is evaluated once.
bool MSLEmitter::isCheapToRepeat(const Expr* expr) { return rules::isCheapToRepeat(expr); }

std::string MSLEmitter::emitSqrtCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const std::string x = emitExpr(a);
    const char* value = std::getenv("MILKDROP_MSL_SQRT_MODE");
    const std::string mode = value != nullptr ? value : "";
    if (mode == "raw") return "sqrt(" + x + ")";
    if (mode == "zero") return "sqrt(max(" + x + ", 0.0))";
    if (mode == "signabs") {
        if (!isCheapToRepeat(a)) return "_md_signabs_sqrt(" + x + ")";
        return "(sign(" + x + ") * sqrt(abs(" + x + ")))";
    }
    return "sqrt(abs(" + x + "))";
}

std::string MSLEmitter::emitNormalizeCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const std::string x = emitExpr(a);
    if (a->type.isScalar()) return "sign(" + x + ")";
    const char* mode = std::getenv("MILKDROP_MSL_NORMALIZE_MODE");
    if (mode != nullptr && std::string(mode) == "raw") return "normalize(" + x + ")";
    if (!isCheapToRepeat(a) && a->type.width >= 2 && a->type.width <= 4 && !a->type.isMatrix())
        return "_md_normalize(" + x + ")";
    return "(" + x + " / max(length(" + x + "), 1.0e-20))";
}

}  // namespace visualizer::hlsl

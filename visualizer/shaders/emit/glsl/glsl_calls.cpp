#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "visualizer/shaders/emit/emitter_dispatch.h"
#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::isSwizzle;

using rules::isComparison;

Type floatN(int n) { return Type(BaseType::Float, n < 1 ? 1 : n); }

bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

}  // namespace

bool GLSLEmitter::isNonZeroLiteral(const Expr* expr) { return rules::isNonZeroLiteral(expr); }

std::string GLSLEmitter::emitCondition(const Expr* expr) {
    const std::string s = emitExpr(expr);
    // Only a scalar comparison's own number form turns back into a truth value;
    // any other text starting with "float(" stays a number and is compared below.
    if (expr->kind == ExprKind::Binary && isComparison(static_cast<const BinaryExpr*>(expr)->op) &&
        s.size() >= 8 && s.compare(0, 6, "float(") == 0 && s.back() == ')')
        return s.substr(5);
    const Type t = knownTypeOf(expr);
    if (t.base == BaseType::Bool && t.width <= 1) return s;
    if (expr->kind == ExprKind::Unary && static_cast<const UnaryExpr*>(expr)->op == "!" &&
        resolveExprWidth(expr) <= 1)
        return s;
    if (expr->kind == ExprKind::Binary) {
        const std::string& op = static_cast<const BinaryExpr*>(expr)->op;
        if (op == "&&" || op == "||") return s;
    }
    const int w = resolveExprWidth(expr);
    if (w > 1 && !t.isMatrix()) {
        // A vector tested for truth: true when any component is non-zero. The
        // text already written is converted, not written again.
        Type source = t.base == BaseType::Unknown ? floatN(w) : t;
        const bool numeric = source.base == BaseType::Bool || source.base == BaseType::Int ||
                             source.base == BaseType::Float;
        const std::string value =
            numeric && !(source == floatN(w)) ? emitTypeConversion(s, source, floatN(w)) : s;
        const std::string vec = "vec" + std::to_string(w);
        return "any(notEqual(" + value + ", " + vec + "(0.0)))";
    }
    if (t.base == BaseType::Int) return "(" + s + " != 0)";
    if (t.base == BaseType::Bool) return s;
    return "(" + s + " != 0.0)";
}

std::string GLSLEmitter::emitCast(const CastExpr& cast) {
    return emitTypeName(cast.targetType) + "(" + emitExpr(cast.operand.get()) + ")";
}

std::string GLSLEmitter::emitMemberAccess(const MemberAccessExpr& access) {
    const std::string object = emitExpr(access.object.get());
    const std::string plain = object + "." + access.member;
    if (!isSwizzle(access.member)) return plain;
    bool scalar = false;
    if (access.object->kind == ExprKind::Identifier) {
        const std::string& name = static_cast<const IdentifierExpr*>(access.object.get())->name;
        const auto it = varTypes.find(name);
        if (it != varTypes.end())
            scalar = it->second.isScalar() && builtinsInInitializer.count(name) == 0;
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

std::string GLSLEmitter::emitArrayAccess(const ArrayAccessExpr& access) {
    const std::string base = emitExpr(access.array.get());
    const std::string index = emitExpr(access.index.get());
    if (knownTypeOf(access.array.get()).isMatrix()) return "transpose(" + base + ")[" + index + "]";
    return base + "[" + index + "]";
}

std::string GLSLEmitter::emitFunctionCall(const FunctionCallExpr& call) {
    const std::string& name = call.name;
    const size_t n = call.args.size();
    const auto arg = [&](size_t k) { return call.args[k].get(); };
    const auto text = [&](size_t k) { return emitExpr(arg(k)); };
    const auto as = [&](size_t k, int width) { return emitWithConversion(arg(k), floatN(width)); };
    const auto w = [&](size_t k) { return arg(k)->type.width; };

    if (oneOf(name, {"tex2D", "tex2d", "Tex2D"}) && n == 2) return emitTextureSample2D(call);
    if (oneOf(name, {"tex3D", "tex3d"}) && n == 2) return emitTextureSample3D(call);
    if ((name == "tex2Dlod" || name == "tex2Dbias") && n == 2) {
        const std::string t = emitTextureName(arg(0));
        const std::string c = text(1);
        return std::string(name == "tex2Dlod" ? "textureLod(" : "texture(") + t + ", (" + c +
               ").xy, (" + c + ").w)";
    }
    if (name == "GetPixel" && n == 1) return "texture(texMain, " + as(0, 2) + ")";
    if (oneOf(name, {"GetBlur1", "GetBlur2", "GetBlur3"}) && n == 1) {
        const char level = name.back();
        const std::string c(1, "xyz"[level - '1']);
        return std::string("(texture(texBlur") + level + ", " + as(0, 2) +
               ").xyz * _md_u.blur_rescale_scale_" + c + " + _md_u.blur_rescale_bias_" + c + ")";
    }
    if (oneOf(name, {"lerp", "Lerp", "LERP"}) && n == 3) return emitMixCall(call);
    if ((name == "frac" || name == "Frac") && n == 1) return "fract(" + text(0) + ")";
    if ((name == "ddx" || name == "dFdx") && n == 1) return "dFdx(" + text(0) + ")";
    if ((name == "ddy" || name == "dFdy") && n == 1) return "dFdy(" + text(0) + ")";
    if (name == "mul" && n == 2) {
        const Type t0 = knownTypeOf(arg(0));
        const Type t1 = knownTypeOf(arg(1));
        if (t0.isMatrix()) return "(" + text(0) + " * " + text(1) + ")";
        const int rw1 = resolveExprWidth(arg(0));
        if (t1.isMatrix()) {
            const int rows = t1.matrixRows;
            const int cols = t1.width;
            if (rw1 == cols && rw1 != rows) return "(" + as(0, rows) + " * " + text(1) + ")";
            return "(" + text(0) + " * " + text(1) + ")";
        }
        const int rw2 = resolveExprWidth(arg(1));
        if (rw1 >= 2 && rw2 >= 2) {
            const int m = std::max(rw1, rw2);
            return "dot(" + as(0, m) + ", " + as(1, m) + ")";
        }
        return "(" + text(0) + " * " + text(1) + ")";
    }
    if (name == "saturate" && n == 1) {
        const std::string s =
            arg(0)->type.base == BaseType::Int ? "float(" + text(0) + ")" : text(0);
        return "clamp(" + s + ", 0.0, 1.0)";
    }
    if (name == "pow" && n == 2) return emitPowCall(call);
    if (name == "sqrt" && n == 1) return emitSqrtCall(call);
    if ((name == "asin" || name == "acos") && n == 1)
        return "_md_" + name + "(" + as(0, w(0)) + ")";
    if (name == "cross" && n == 2) return "cross(" + as(0, 3) + ", " + as(1, 3) + ")";
    if (name == "normalize" && n == 1) return emitNormalizeCall(call);
    if (name == "dot" && n == 2) {
        const int m = std::max(resolveExprWidth(arg(0)), resolveExprWidth(arg(1)));
        if (m >= 2) return "dot(" + as(0, m) + ", " + as(1, m) + ")";
        return "(" + text(0) + " * " + text(1) + ")";
    }
    if (name == "length" && n == 1) {
        if (!arg(0)->type.isScalar()) return "length(" + text(0) + ")";
        const std::string s =
            usesGLES && arg(0)->type.base != BaseType::Float ? "float(" + text(0) + ")" : text(0);
        return "abs(" + s + ")";
    }
    if ((name == "min" || name == "max") && n == 2) {
        const int m = std::max(w(0), w(1));
        return name + "(" + as(0, m) + ", " + as(1, m) + ")";
    }
    if (name == "clamp" && n == 3) {
        const Type t = floatN(w(0));
        return "clamp(" + text(0) + ", " + emitWithConversion(arg(1), t) + ", " +
               emitWithConversion(arg(2), t) + ")";
    }
    if (name == "smoothstep" && n == 3) {
        const Type t = floatN(w(2));
        std::string out = "_md_smoothstep(";
        for (size_t k = 0; k < 3; ++k) {
            if (k != 0) out += ", ";
            out += usesGLES ? emitTypeName(t) + "(" + text(k) + ")" : emitWithConversion(arg(k), t);
        }
        return out + ")";
    }
    if (name == "step" && n == 2) {
        const Type t = floatN(w(1));
        if (usesGLES) {
            const std::string tn = emitTypeName(t);
            return "step(" + tn + "(" + text(0) + "), " + tn + "(" + text(1) + "))";
        }
        return "step(" + emitWithConversion(arg(0), t) + ", " + text(1) + ")";
    }
    if (name == "abs" && n == 1) {
        const std::string s =
            usesGLES && arg(0)->type.base == BaseType::Unknown ? "float(" + text(0) + ")" : text(0);
        return "abs(" + s + ")";
    }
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
    if (name == "atan2" && n == 2) return "atan(" + text(0) + ", " + text(1) + ")";
    if (name == "rsqrt" && n == 1) return "inversesqrt(" + text(0) + ")";
    if (name == "fmod" && n == 2) {
        const int m = std::max(w(0), w(1));
        return "_md_fmod(" + as(0, m) + ", " + as(1, m) + ")";
    }
    if (name == "lum" && n == 1) return "_md_lum(" + text(0) + ")";
    if (name == "sincos" && n == 3) return "sin(" + text(0) + ")";

    if (helperNames.count(name) != 0) {
        const auto renamed = renames.find(name);
        std::string out = (renamed != renames.end() ? renamed->second : name) + "(";
        out += dispatch::helperArguments(*this, call);
        if (n != 0) out += ", ";
        return out + "_pc)";
    }

    std::string out = name + "(";
    for (size_t k = 0; k < n; ++k) {
        if (k != 0) out += ", ";
        out += text(k);
    }
    return out + ")";
}

std::string GLSLEmitter::emitMixCall(const FunctionCallExpr& call) {
    int n = 1;
    for (const auto& a : call.args) n = std::max(n, a->type.width);
    const std::string weight = call.args[2]->type.width == 1 && n > 1
                                   ? emitWithConversion(call.args[2].get(), floatN(1))
                                   : emitWithConversion(call.args[2].get(), floatN(n));
    return "mix(" + emitWithConversion(call.args[0].get(), floatN(n)) + ", " +
           emitWithConversion(call.args[1].get(), floatN(n)) + ", " + weight + ")";
}

std::string GLSLEmitter::emitPowCall(const FunctionCallExpr& call) {
    const Expr* base = call.args[0].get();
    const Expr* exponent = call.args[1].get();
    const int n = std::max(base->type.width, exponent->type.width);
    const std::string b = emitWithConversion(base, floatN(n));
    if (exponent->kind == ExprKind::Literal) {
        const std::string& e = static_cast<const LiteralExpr*>(exponent)->value;
        // The lexer drops a number's suffix letter, so "2.0f" arrives as "2.0".
        if (oneOf(e, {"2", "2.0", "2.0f", "2.0F"})) return "_md_pow2(" + b + ")";
        if (oneOf(e, {"3", "3.0", "3.0f", "3.0F"})) return "_md_pow3(" + b + ")";
        if (oneOf(e, {"4", "4.0", "4.0f", "4.0F"})) return "_md_pow4(" + b + ")";
        if (oneOf(e, {"0.5", "0.5f", "0.5F", ".5"})) return "sqrt(abs(" + b + "))";
        if (oneOf(e, {"1", "1.0", "1.0f", "1.0F"})) return b;
    }
    return "pow(abs(" + b + "), " + emitWithConversion(exponent, floatN(n)) + ")";
}

std::string GLSLEmitter::emitSqrtCall(const FunctionCallExpr& call) {
    return "sqrt(abs(" + emitExpr(call.args[0].get()) + "))";
}

std::string GLSLEmitter::emitNormalizeCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const std::string s = emitExpr(a);
    if (a->type.isScalar()) return "sign(" + s + ")";
    const char* mode = std::getenv("MILKDROP_GLSL_NORMALIZE_MODE");
    if (mode != nullptr && std::string(mode) == "raw") return "normalize(" + s + ")";
    // The guarded form names its operand twice; anything but a plain name or a
    // swizzle of one goes through the library function, so it runs once.
    const bool plain =
        a->kind == ExprKind::Identifier ||
        (a->kind == ExprKind::MemberAccess &&
         static_cast<const MemberAccessExpr*>(a)->object->kind == ExprKind::Identifier);
    if (!plain && a->type.width >= 2 && a->type.width <= 4 && !a->type.isMatrix())
        return "_md_normalize(" + s + ")";
    return "(" + s + " / max(length(" + s + "), 1.0e-20))";
}

}  // namespace visualizer::hlsl

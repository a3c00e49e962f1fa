#include <algorithm>
#include <initializer_list>
#include <string>

#include "visualizer/shaders/emit/emitter_dispatch.h"

#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

namespace {

Type floatN(int n) { return Type(BaseType::Float, n < 1 ? 1 : n); }

bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

}  // namespace

std::string HLSLEmitter::emitFunctionCall(const FunctionCallExpr& call) {
    const std::string& name = call.name;
    const size_t n = call.args.size();
    const auto arg = [&](size_t k) { return call.args[k].get(); };
    const auto text = [&](size_t k) { return emitExpr(arg(k)); };
    const auto as = [&](size_t k, int width) { return emitWithConversion(arg(k), floatN(width)); };
    const auto w = [&](size_t k) { return arg(k)->type.width; };

    if (oneOf(name, {"tex2D", "tex2d", "Tex2D"}) && n == 2) return emitTextureSample2D(call);
    if (oneOf(name, {"tex3D", "tex3d"}) && n == 2) return emitTextureSample3D(call);
    if (name == "tex2Dlod" && n == 2) return emitTextureSampleLevelOrBias(call, true);
    if (name == "tex2Dbias" && n == 2) return emitTextureSampleLevelOrBias(call, false);
    if (name == "GetPixel" && n == 1) return "texMain.Sample(samplerMain, " + as(0, 2) + ")";
    if (oneOf(name, {"GetBlur1", "GetBlur2", "GetBlur3"}) && n == 1) {
        const char level = name.back();
        const std::string k(1, "xyz"[level - '1']);
        return std::string("(texBlur") + level + ".Sample(samplerMainClamp, " + as(0, 2) +
               ").xyz * _md_u_blur_rescale_scale." + k + " + _md_u_blur_rescale_bias." + k + ")";
    }
    if (oneOf(name, {"lerp", "Lerp", "LERP"}) && n == 3) return emitLerpCall(call);
    if (oneOf(name, {"frac", "Frac"}) && n == 1) return "frac(" + text(0) + ")";
    if (oneOf(name, {"ddx", "dFdx"}) && n == 1) return "ddx(" + text(0) + ")";
    if (oneOf(name, {"ddy", "dFdy"}) && n == 1) return "ddy(" + text(0) + ")";
    if (name == "mul" && n == 2) return "mul(" + text(0) + ", " + text(1) + ")";
    if (name == "saturate" && n == 1) return "saturate(" + text(0) + ")";
    if (name == "pow" && n == 2) return emitPowCall(call);
    if (name == "sqrt" && n == 1) return emitSqrtCall(call);
    if (oneOf(name, {"asin", "acos"}) && n == 1) return "_md_" + name + "(" + as(0, w(0)) + ")";
    if (oneOf(name, {"sin", "cos", "log", "log2"}) && n == 1)
        return "_md_" + name + "(" + text(0) + ")";
    if (name == "normalize" && n == 1) return emitNormalizeCall(call);
    if (name == "sincos" && n == 3) return "sin(" + text(0) + ")";
    if (name == "cross" && n == 2) return "cross(" + as(0, 3) + ", " + as(1, 3) + ")";
    if (name == "dot" && n == 2) {
        const int v = std::max(resolveExprWidth(arg(0)), resolveExprWidth(arg(1)));
        if (v <= 1) return "(" + text(0) + " * " + text(1) + ")";
        return "dot(" + as(0, v) + ", " + as(1, v) + ")";
    }
    if (name == "length" && n == 1)
        return arg(0)->type.isScalar() ? "abs(" + text(0) + ")" : "length(" + text(0) + ")";
    if (oneOf(name, {"min", "max"}) && n == 2) {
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

    if (helperNames.count(name) != 0) {
        std::string out = writtenName(name) + "(";
        out += dispatch::helperArguments(*this, call);
        return out + ")";
    }

    std::string out = name + "(";
    for (size_t k = 0; k < n; ++k) {
        if (k != 0) out += ", ";
        out += text(k);
    }
    return out + ")";
}

std::string HLSLEmitter::emitLerpCall(const FunctionCallExpr& call) {
    int m = 1;
    for (const auto& a : call.args) m = std::max(m, a->type.width);
    const Expr* weight = call.args[2].get();
    const std::string t =
        weight->type.width == 1 && m > 1 ? emitExpr(weight) : emitWithConversion(weight, floatN(m));
    return "lerp(" + emitWithConversion(call.args[0].get(), floatN(m)) + ", " +
           emitWithConversion(call.args[1].get(), floatN(m)) + ", " + t + ")";
}

std::string HLSLEmitter::emitPowCall(const FunctionCallExpr& call) {
    const Expr* base = call.args[0].get();
    const Expr* exponent = call.args[1].get();
    const int m = std::max(base->type.width, exponent->type.width);
    const std::string b = emitWithConversion(base, floatN(m));
    if (exponent->kind == ExprKind::Literal) {
        const std::string& e = static_cast<const LiteralExpr*>(exponent)->value;
        if (oneOf(e, {"2", "2.0"})) return "_md_pow2(" + b + ")";
        if (oneOf(e, {"3", "3.0"})) return "_md_pow3(" + b + ")";
        if (oneOf(e, {"4", "4.0"})) return "_md_pow4(" + b + ")";
        if (oneOf(e, {"0.5", ".5"})) return "sqrt(abs(" + b + "))";
        if (oneOf(e, {"1", "1.0"})) return b;
    }
    return "pow(abs(" + b + "), " + emitWithConversion(exponent, floatN(m)) + ")";
}

std::string HLSLEmitter::emitSqrtCall(const FunctionCallExpr& call) {
    return "sqrt(abs(" + emitExpr(call.args[0].get()) + "))";
}

std::string HLSLEmitter::emitNormalizeCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const std::string x = emitExpr(a);
    return a->type.isScalar() ? "sign(" + x + ")" : "normalize(" + x + ")";
}

}  // namespace visualizer::hlsl

/*
 * Turns a parsed function call into the target language's text. emitFunctionCall picks a writer by
 * name and argument count, after giving emitLanguageCall the first chance; the writers emit the
 * arguments through emitExpr, or through emitWithConversion where widths must agree. The dialect_
 * table supplies the spellings that differ between languages. Sampling calls build their text from
 * a texture, a sampler and a converted coordinate.
 */
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "visualizer/shaders/emit/emitter.h"
#include "visualizer/shaders/emit/emitter_rules.h"

namespace visualizer::hlsl {

namespace {

// Compares exactly, including case, which is why the callers list each accepted spelling.
bool oneOf(const std::string& s, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

}  // namespace

// The first match wins, so order matters: asin and acos with one argument must be caught before
// the general list of maths functions, which names them too. A known name with an unexpected
// argument count falls past its test, and may end up written as it stands.
std::string Emitter::emitFunctionCall(const FunctionCallExpr& call) {
    if (std::optional<std::string> own = emitLanguageCall(call)) return *own;
    const std::string& name = call.name;
    const size_t n = call.args.size();
    const auto arg = [&](size_t k) { return call.args[k].get(); };
    const auto text = [&](size_t k) { return emitExpr(arg(k)); };
    // Emits argument k converted to a float vector of the given width; `text` emits it
    // unconverted.
    const auto as = [&](size_t k, int width) { return emitWithConversion(arg(k), floatN(width)); };
    const auto w = [&](size_t k) { return arg(k)->type.width; };

    if (oneOf(name, {"tex2D", "tex2d", "Tex2D"}) && n == 2) return emitTextureSample2D(call);
    if (oneOf(name, {"tex3D", "tex3d"}) && n == 2) return emitTextureSample3D(call);
    if ((name == "tex2Dlod" || name == "tex2Dbias") && n == 2)
        return emitTextureSampleLevelOrBias(call, name == "tex2Dlod");
    if (name == "GetPixel" && n == 1) return emitGetPixel(call);
    // The last character of the name, '1' to '3', selects the blur level.
    if (oneOf(name, {"GetBlur1", "GetBlur2", "GetBlur3"}) && n == 1)
        return emitGetBlur(call, name.back());
    if (oneOf(name, {"lerp", "Lerp", "LERP"}) && n == 3) return emitMixCall(call);
    if (oneOf(name, {"frac", "Frac"}) && n == 1) return dialect_.frac + ("(" + text(0) + ")");
    if (oneOf(name, {"ddx", "dFdx"}) && n == 1) return dialect_.ddx + ("(" + text(0) + ")");
    if (oneOf(name, {"ddy", "dFdy"}) && n == 1) return dialect_.ddy + ("(" + text(0) + ")");
    if (name == "mul" && n == 2) return emitMulCall(call);
    if (name == "saturate" && n == 1) {
        // Some dialects need a float here, so an integer argument is wrapped in float() when the
        // dialect says so.
        const bool cast = dialect_.castsIntSaturateArgument && arg(0)->type.base == BaseType::Int;
        return saturateOf(cast ? "float(" + text(0) + ")" : text(0));
    }
    if (name == "pow" && n == 2) return emitPowCall(call);
    if (name == "sqrt" && n == 1) return emitSqrtCall(call);
    if (oneOf(name, {"asin", "acos"}) && n == 1) return "_md_" + name + "(" + as(0, w(0)) + ")";
    if (name == "cross" && n == 2) return "cross(" + as(0, 3) + ", " + as(1, 3) + ")";
    if (name == "normalize" && n == 1) return emitNormalizeCall(call);
    // A sincos that stands as a statement of its own is routed to emitSinCos by dispatch::stmt.
    // Inside an expression the call's value is written as the sine of the first argument.
    if (name == "sincos" && n == 3) return "sin(" + text(0) + ")";
    if (name == "dot" && n == 2) {
        // Both sides are brought to the wider width, so a 3-wide and a 1-wide operand become two
        // 3-wide ones. Two single numbers are simply multiplied, which is the same result.
        const int m = std::max(resolveExprWidth(arg(0)), resolveExprWidth(arg(1)));
        if (m >= 2) return "dot(" + as(0, m) + ", " + as(1, m) + ")";
        return "(" + text(0) + " * " + text(1) + ")";
    }
    // The length of a single number is its absolute value.
    if (name == "length" && n == 1)
        return (arg(0)->type.isScalar() ? "abs(" : "length(") + text(0) + ")";
    if (oneOf(name, {"min", "max", "distance"}) && n == 2) {
        const int m = std::max(w(0), w(1));
        return name + "(" + as(0, m) + ", " + as(1, m) + ")";
    }
    // The bounds take the width of the clamped value, so clamp(v, 0, 1) with a 3-wide v gets
    // 3-wide bounds. smoothstep and step fit their edges to the last argument in the same way.
    if (name == "clamp" && n == 3)
        return "clamp(" + text(0) + ", " + as(1, w(0)) + ", " + as(2, w(0)) + ")";
    if (name == "smoothstep" && n == 3)
        return "smoothstep(" + as(0, w(2)) + ", " + as(1, w(2)) + ", " + text(2) + ")";
    if (name == "step" && n == 2) return "step(" + as(0, w(1)) + ", " + text(1) + ")";
    if (name == "abs" && n == 1) return "abs(" + text(0) + ")";
    if (oneOf(name, {"sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "exp",
                     "exp2", "log", "log2"}) &&
        n >= 1) {
        if (n == 2) return name + "(" + as(0, w(0)) + ", " + as(1, w(1)) + ")";
        return name + "(" + as(0, w(0)) + ")";
    }
    if (name == "atan2" && n == 2) return dialect_.atan2 + ("(" + text(0) + ", " + text(1) + ")");
    if (name == "fmod" && n == 2) {
        const int m = std::max(w(0), w(1));
        return dialect_.fmod + ("(" + as(0, m) + ", " + as(1, m) + ")");
    }
    if (name == "lum" && n == 1) return "_md_lum(" + text(0) + ")";
    // Tested after the built-in names, so those take precedence over a helper of the same name and
    // argument count.
    if (helperNames.count(name) != 0) return emitHelperCall(call);

    // Anything not recognised is written with its own name and unconverted arguments.
    std::string out = name + "(";
    for (size_t k = 0; k < n; ++k) {
        if (k != 0) out += ", ";
        out += text(k);
    }
    return out + ")";
}

std::string Emitter::emitHelperCall(const FunctionCallExpr& call) {
    // Each argument is converted to its parameter's type; as written for a helper
    // defined twice or beyond its parameters.
    const std::vector<Type>* params = nullptr;
    // `params` stays null for an overloaded or unknown helper, because no single parameter list is
    // then known to apply; the arguments are emitted as written.
    if (overloadedHelpers.count(call.name) == 0) {
        const auto it = helperParamTypes.find(call.name);
        if (it != helperParamTypes.end()) params = &it->second;
    }
    std::string out = writtenName(call.name) + "(";
    for (size_t k = 0; k < call.args.size(); ++k) {
        if (k != 0) out += ", ";
        const Expr* a = call.args[k].get();
        out += params != nullptr && k < params->size() ? emitWithConversion(a, (*params)[k])
                                                       : emitExpr(a);
    }
    // Extra arguments follow the written ones. The comma is added only if there are written ones,
    // so a call with none does not start with a comma.
    const std::string extra = helperExtraArguments(call.name);
    if (!extra.empty()) out += (call.args.empty() ? "" : ", ") + extra;
    return out + ")";
}

std::string Emitter::emitMixCall(const FunctionCallExpr& call) {
    int n = 1;
    // All three arguments count towards the width, so lerp(1-wide, 1-wide, 3-wide) becomes a
    // 3-wide mix with both ends widened.
    for (const auto& a : call.args) n = std::max(n, a->type.width);
    const Expr* weight = call.args[2].get();
    std::string t;
    // A scalar weight may stay scalar beside wider ends, converted to a float only where the
    // dialect needs it. Any other weight is brought to the common width n.
    if (weight->type.width == 1 && n > 1)
        t = dialect_.convertsScalarMixWeight ? emitWithConversion(weight, floatN(1))
                                             : emitExpr(weight);
    else
        t = emitWithConversion(weight, floatN(n));
    return dialect_.mix + ("(" + emitWithConversion(call.args[0].get(), floatN(n)) + ", " +
                           emitWithConversion(call.args[1].get(), floatN(n)) + ", " + t + ")");
}

std::string Emitter::emitMulCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const Expr* b = call.args[1].get();
    const Type typeA = knownTypeOf(a);
    const Type typeB = knownTypeOf(b);
    // The types decide what mul means: two vectors give a dot product, a vector before a matrix
    // goes to emitVectorMatrixProduct, and the rest, including a scalar factor, becomes a plain
    // product in the written order.
    if (!typeA.isMatrix() && !typeB.isMatrix()) {
        // Two vectors: the dot product.
        const int ra = resolveExprWidth(a);
        const int rb = resolveExprWidth(b);
        if (ra >= 2 && rb >= 2) {
            const int m = std::max(ra, rb);
            return "dot(" + emitWithConversion(a, floatN(m)) + ", " +
                   emitWithConversion(b, floatN(m)) + ")";
        }
    } else if (!typeA.isMatrix()) {
        return emitVectorMatrixProduct(call);
    }
    return "(" + emitExpr(a) + " * " + emitExpr(b) + ")";
}

std::string Emitter::emitVectorMatrixProduct(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const Type typeB = knownTypeOf(call.args[1].get());
    const int ra = resolveExprWidth(a);
    const std::string tb = emitExpr(call.args[1].get());
    // Resizes the vector only when its width misses the row count but equals the matrix's width
    // field. With matrixRows 3 and width 4, a 4-wide vector is converted to 3 and a 3-wide one is
    // left alone.
    if (ra != typeB.matrixRows && ra == typeB.width)
        return "(" + emitWithConversion(a, floatN(typeB.matrixRows)) + " * " + tb + ")";
    return "(" + emitExpr(a) + " * " + tb + ")";
}

// Brings both operands to the wider width and replaces common literal exponents with cheaper
// forms. Exponents are matched by their spelling, not their value. For 1, 2, 3 and 4 the base is
// passed on as it is; the other forms take it through powMagnitude.
std::string Emitter::emitPowCall(const FunctionCallExpr& call) {
    const Expr* base = call.args[0].get();
    const Expr* exponent = call.args[1].get();
    const int n = std::max(base->type.width, exponent->type.width);
    const std::string b = emitWithConversion(base, floatN(n));
    if (exponent->kind == ExprKind::Literal) {
        // The lexer drops a number's suffix letter, so "2.0f" arrives as "2.0".
        const std::string& e = static_cast<const LiteralExpr*>(exponent)->value;
        if (oneOf(e, {"2", "2.0"})) return "_md_pow2(" + b + ")";
        if (oneOf(e, {"3", "3.0"})) return "_md_pow3(" + b + ")";
        if (oneOf(e, {"4", "4.0"})) return "_md_pow4(" + b + ")";
        if (oneOf(e, {"0.5", ".5"})) return "sqrt(" + powMagnitude(b) + ")";
        if (oneOf(e, {"1", "1.0"})) return b;
        if (const std::vector<int> factors = rules::powFactors(e); !factors.empty()) {
            std::string out = powMagnitude(b);
            // Applies the factors from the inside out: factors 2 and 3 would give
            // _md_pow3(_md_pow2(x)), the sixth power.
            for (const int f : factors) out = "_md_pow" + std::to_string(f) + "(" + out + ")";
            return out;
        }
    }
    return "pow(" + powMagnitude(b) + ", " + emitWithConversion(exponent, floatN(n)) + ")";
}

// The abs keeps the operand from being negative, where a square root is undefined: an argument of
// -4 gives 2.
std::string Emitter::emitSqrtCall(const FunctionCallExpr& call) {
    return "sqrt(abs(" + emitExpr(call.args[0].get()) + "))";
}

std::string Emitter::emitNormalizeCall(const FunctionCallExpr& call) {
    const Expr* a = call.args[0].get();
    const std::string x = emitExpr(a);
    // A single number divided by its own length is its sign, and zero stays zero. This comes
    // before the environment switch, so the switch affects vectors only.
    if (a->type.isScalar()) return "sign(" + x + ")";
    // The variable is read at each call and may be unset, hence the null test. The value "raw"
    // selects the language's own normalize, without the guard for zero length.
    const char* mode = std::getenv(normalizeModeVariable());
    if (mode != nullptr && std::string(mode) == "raw") return "normalize(" + x + ")";
    // The guarded form names its operand twice; an operand that is more than a name
    // (or a swizzle of one) goes through the library function, so it runs once.
    if (!isCheapToRepeat(a) && a->type.width >= 2 && a->type.width <= 4 && !a->type.isMatrix())
        return "_md_normalize(" + x + ")";
    // The lower bound avoids 0/0: a zero vector gives 0 / 1.0e-20 = 0, while (3, 4) is divided by
    // 5 as usual.
    return "(" + x + " / max(length(" + x + "), 1.0e-20))";
}

int Emitter::extraTextureBinding(size_t index) { return rules::extraTextureBinding(index); }

std::string Emitter::emitSampleCoordinate(const Expr* expr, int width) {
    return emitWithConversion(expr, floatN(width));
}

// The first argument chooses the texture, but the sampler is fixed: volume lookups use
// samplerNoise whatever name the preset passed.
std::string Emitter::emitTextureSample3D(const FunctionCallExpr& call) {
    return sampledValue(sampleText(emitTextureName(call.args[0].get()), "samplerNoise",
                                   emitSampleCoordinate(call.args[1].get(), 3)));
}

std::string Emitter::emitGetPixel(const FunctionCallExpr& call) {
    return sampledValue(
        sampleText("texMain", "samplerMain", emitSampleCoordinate(call.args[0].get(), 2)));
}

std::string Emitter::emitGetBlur(const FunctionCallExpr& call, char level) {
    // Requires a level from '1' to '3', as emitFunctionCall ensures. Level '2' gives 'y', so
    // texBlur2 is sampled and its colour is multiplied by the y component of the scale, then
    // shifted by the y component of the bias.
    const char k = "xyz"[level - '1'];
    return blurValue(sampleText(std::string("texBlur") + level, "samplerMainClamp",
                                emitSampleCoordinate(call.args[0].get(), 2)) +
                     ".xyz * " + uniformComponent("blur_rescale_scale", k) + " + " +
                     uniformComponent("blur_rescale_bias", k));
}

std::string Emitter::mapSamplerToTexture(const std::string& samplerName) const {
    return rules::mapSamplerToTexture(samplerName, isWarp);
}

std::string Emitter::emitTextureName(const Expr* samplerArgument) {
    // Only a plain name can be looked up as a sampler; other expressions are emitted as they are.
    // The check also makes the cast below valid.
    if (samplerArgument->kind != ExprKind::Identifier) return emitExpr(samplerArgument);
    return rules::textureOfSamplerName(static_cast<const IdentifierExpr*>(samplerArgument)->name,
                                       isWarp, extraTextures);
}

std::string Emitter::selectSampler(const std::string& samplerName, const std::string& textureName) {
    return rules::selectSampler(samplerName, textureName);
}

}  // namespace visualizer::hlsl

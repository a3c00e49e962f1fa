/*
 * Writes the GLSL text of a few intrinsic calls and returns nullopt for any other. Each test
 * matches the argument count along with the name, so a call with an odd count falls through and no
 * index passes the end of call.args. The first two rewrites serve both flavours; those after the
 * usesGLES check only add casts for GLES.
 */
#include <string>

#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

// GLSL's own intrinsic names, the library's edge-order-safe smoothstep, and the
// int operands that GLSL ES does not convert by itself.
std::optional<std::string> GLSLEmitter::emitLanguageCall(const FunctionCallExpr& call) {
    const std::string& name = call.name;
    const size_t n = call.args.size();
    const auto arg = [&](size_t k) { return call.args[k].get(); };
    const auto text = [&](size_t k) { return emitExpr(arg(k)); };
    const auto asFloat = [&](size_t k) { return "float(" + text(k) + ")"; };
    if (name == "rsqrt" && n == 1) return "inversesqrt(" + text(0) + ")";
    if (name == "smoothstep" && n == 3) {
        // The width of the third operand sets the type of both edges too: edges a and b with a
        // three-component x give _md_smoothstep(vec3(a), vec3(b), vec3(x)) in GLES.
        const Type t = floatN(arg(2)->type.width);
        std::string out = "_md_smoothstep(";
        for (size_t k = 0; k < 3; ++k) {
            if (k != 0) out += ", ";
            out += usesGLES ? emitTypeName(t) + "(" + text(k) + ")" : emitWithConversion(arg(k), t);
        }
        return out + ")";
    }
    if (!usesGLES) return std::nullopt;
    // The length of a scalar is its magnitude, so an int i becomes abs(float(i)); a float scalar
    // needs no cast and falls through.
    if (name == "length" && n == 1 && arg(0)->type.isScalar() &&
        arg(0)->type.base != BaseType::Float)
        return "abs(" + asFloat(0) + ")";
    if (name == "step" && n == 2) {
        const std::string t = emitTypeName(floatN(arg(1)->type.width));
        return "step(" + t + "(" + text(0) + "), " + t + "(" + text(1) + "))";
    }
    if (name == "abs" && n == 1 && arg(0)->type.base == BaseType::Unknown)
        return "abs(" + asFloat(0) + ")";
    return std::nullopt;
}

}  // namespace visualizer::hlsl

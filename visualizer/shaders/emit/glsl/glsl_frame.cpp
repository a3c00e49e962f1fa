/*
 * Assembles the complete shader text and supplies the type names and zero values it is written
 * with. emit() stores the flavour flags, passes the program to beginShader() and appends the parts
 * in an order that puts each GLSL declaration ahead of its use, with the per-draw vertex part
 * after main(). The other methods read the flags and the base class's record of the program, so
 * their output belongs to the latest emit() call. Bindings are written for both flavours and cut
 * from the finished text for GLES.
 */
#include <string>
#include <unordered_set>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

// GLSL's intrinsic names; int vectors, const literals and bool values spelled out.
GLSLEmitter::GLSLEmitter()
    : Emitter(Dialect{.ddx = "dFdx",
                      .ddy = "dFdy",
                      .fmod = "_md_fmod",
                      .atan2 = "atan",
                      .keepsConstLiterals = true,
                      .convertsLoopParts = true,
                      .renamesKnownLoopCounters = false,
                      .spellsIntCastWithWidth = true,
                      .convertsScalarMixWeight = true,
                      .redeclaresLocalsAtOwnWidth = true,
                      .globalsInMain = Dialect::GlobalsInMain::AfterBuiltins}) {}

bool GLSLEmitter::isReserved(const std::string& name) const {
    // Built once, on the first call. A parameter with one of these names gets a prefix in
    // parameterName(), so mix becomes _md_mix and no longer clashes with GLSL.
    static const rules::NameSet kNames = rules::NameSet::intrinsicsAnd(
        {"fract", "mix", "mod", "texture", "dFdx", "dFdy", "inversesqrt", "filter", "sample",
         "input", "output", "common", "partition", "active", "patch", "subroutine", "fragColor"});
    return kNames.contains(name);
}

std::string GLSLEmitter::fp(int width, int rows) const {
    if (rows >= 1) {
        // GLSL names a matrix by columns, then rows, and width is the column count here: width 3
        // with 2 rows gives mat3x2, while 4 by 4 shortens to mat4.
        if (width == rows) return "mat" + std::to_string(width);
        return "mat" + std::to_string(width) + "x" + std::to_string(rows);
    }
    if (width <= 1) return "float";
    return "vec" + std::to_string(width);
}

std::string GLSLEmitter::emitTypeName(const Type& type) const {
    if (type.isMatrix() || type.base == BaseType::Float) return fp(type.width, type.matrixRows);
    // GLSL spells int and bool vectors ivecN / bvecN.
    if (type.base == BaseType::Int)
        return type.width > 1 ? "ivec" + std::to_string(type.width) : "int";
    if (type.base == BaseType::Bool)
        return type.width > 1 ? "bvec" + std::to_string(type.width) : "bool";
    return type.toString();
}

std::string GLSLEmitter::emitTypeDefault(const Type& type) const {
    // A matrix built from one scalar has it on the diagonal and zeros elsewhere, so 0.0 clears the
    // whole matrix.
    if (type.isMatrix()) return fp(type.width, type.matrixRows) + "(0.0)";
    if (type.base == BaseType::Float)
        return type.width <= 1 ? "0.0" : "vec" + std::to_string(type.width) + "(0.0)";
    if (type.base == BaseType::Bool)
        return type.width > 1 ? emitTypeName(type) + "(false)" : "false";
    if (type.base == BaseType::Int) return type.width > 1 ? emitTypeName(type) + "(0)" : "0";
    // Any remaining base type falls back to a float zero of the same width.
    return type.width <= 1 ? "float(0.0)" : "vec" + std::to_string(type.width) + "(0.0)";
}

std::string GLSLEmitter::emit(const Program& program, bool warp,
                              const std::vector<std::string>& extras, bool half, float scale,
                              bool gles, bool byName) {
    // The flags must be set before any text is made: perDrawSlotBudget(), which the base class can
    // call, and the emit methods below depend on usesGLES.
    halfPrecision = half;
    linksVaryingsByName = byName;
    usesGLES = gles;
    beginShader(program, warp, extras, scale);

    std::string out = emitPreamble();
    out += emitUniforms();
    out += emitSamplerDeclarations();
    out += emitVaryingInputs();
    out += emitPerDrawInputs();
    if (!helperNames.empty()) out += precompStructText();
    out += "\n";
    out += helperLibraryText();
    out += "\n";
    // Each invocation has its own copy of a global, which helpers see too.
    if (hasLoops) out += "int " + std::string(kLoopCounter) + " = 0;\n\n";
    // GLSL leaves a global without an initializer undefined, so each one starts at the zero of its
    // type.
    if (!globalVars.empty()) {
        for (const auto& [name, type] : globalVars)
            out += emitTypeName(type) + " " + declaredName(name) + " = " + emitTypeDefault(type) +
                   ";\n";
        out += "\n";
    }
    if (!helperNames.empty()) out += emitHelperFunctions(program);
    out += emitMainFunction(program);
    out += emitPerDrawStage();

    if (usesGLES) {
        static const std::string kBinding = "layout(binding = ";
        // Turns "layout(binding = 3) uniform" into "uniform". Every pass removes one qualifier, so
        // searching again from the start comes to an end. The match needs binding as the first
        // qualifier, which leaves layout(std140) on the uniform block untouched.
        for (size_t at = out.find(kBinding); at != std::string::npos; at = out.find(kBinding)) {
            const size_t close = out.find(") ", at);
            if (close == std::string::npos) break;
            out.erase(at, close + 2 - at);
        }
    }
    return out;
}

std::string GLSLEmitter::emitMainFunction(const Program& program) {
    // This text ends main() by turning ret into the output colour. Warp raises negative channels
    // to zero, sets no upper limit and keeps the vertex alpha: (-0.2, 0.5, 1.3) is written as (0,
    // 0.5, 1.3). Composite writes ret unchanged with alpha 1.
    std::string result = isWarp ? "    fragColor = vec4(max(ret, vec3(0)), v_color.a);\n"
                                : "    fragColor = vec4(ret, 1.0);\n";
    // The engine's trial of a new preset: a pixel whose loops spent the whole budget is red,
    // any other black, so that a shader that loops without end is found on a few pixels
    // before it draws a whole frame. (Mesa leaves the counter at the budget, not one past it,
    // when the budget ends a loop.)
    if (hasLoops) {
        // Goes in front of the fragColor line because it replaces ret. The flag is tested at run
        // time, so the same shader text serves both the trial and normal drawing.
        result = "    if (" + std::string(kLoopTrialFlag) + " > 0.5) ret = vec3(" + kLoopCounter +
                 " >= " + std::to_string(kLoopBudget) + " ? 1.0 : 0.0, 0.0, 0.0);\n" + result;
    }
    return emitEntryFunction(program, "void main()\n{\n", result);
}

std::string GLSLEmitter::emitPerDrawInputs() const {
    std::string out;
    for (int slot = 0; slot < perDraw.slots; ++slot) {
        // flat turns interpolation off, so the pixels of a triangle read one vertex's value
        // unchanged. The location has to equal the one emitPerDrawStage() gives the same slot.
        out += "layout(location = " + std::to_string(per_draw_stage::kFirstLocation + slot) +
               ") flat in vec4 " + perDrawSlotName(slot) + ";\n";
    }
    return out.empty() ? out : out + "\n";
}

std::string GLSLEmitter::emitPerDrawStage() const {
    if (perDraw.slots == 0) return "";
    std::string out = "\n// Values every pixel of a draw shares, worked out once per vertex.\n";
    out += per_draw_stage::kBegin;
    // The vertex stage is compiled apart from the fragment stage, so it needs its own copy of the
    // uniform block and the library.
    out += emitUniforms();
    out += helperLibraryText() + "\n";
    for (int slot = 0; slot < perDraw.slots; ++slot) {
        out += "layout(location = " + std::to_string(per_draw_stage::kFirstLocation + slot) +
               ") flat out vec4 " + perDrawSlotName(slot) + ";\n";
    }
    out += "\nvoid " + std::string(per_draw_stage::kFunction) + "()\n{\n";
    out += emitPerDrawBuiltinVars();
    // There has to be one entry per declared slot: a missing entry would leave an output
    // unwritten, an extra one would assign to an undeclared name.
    const std::vector<std::string> slots = perDrawSlotComponents();
    for (std::size_t slot = 0; slot < slots.size(); ++slot)
        out += "    " + perDrawSlotName(static_cast<int>(slot)) + " = " + slots[slot] + ";\n";
    out += "}\n";
    out += per_draw_stage::kEnd;
    return out;
}

std::string GLSLEmitter::emitPrecompHandOff() const {
    // A GLSL struct constructor takes its values by position, so precompArguments() has to follow
    // the field order in precompStructText().
    return "    _MD_Precomp _pc = _MD_Precomp(" + precompArguments() + ");\n";
}

}  // namespace visualizer::hlsl

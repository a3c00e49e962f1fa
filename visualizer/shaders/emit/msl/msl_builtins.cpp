/*
 * Writes the Metal lines that define the built-in variables a preset can read, once in full for
 * the main shader and once per helper function for just the names it uses. Both take their text
 * from Lines, so a built-in has one definition; only the roam vectors and hue_shader differ, since
 * helpers read them from _pc. Helpers reach uniforms, textures, samplers and preset globals
 * through extra parameters, built here as two lists that must agree entry by entry. What was
 * declared, shadowed or renamed is kept in the emitter's members for the expression code.
 */
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::kRotNames;
using rules::kScalarBuiltins;
using rules::qVecName;

// The types recorded in declaredVars. Their base is Float whatever spelling fp picks for the text.
const Type kFloat1{BaseType::Float, 1};
const Type kFloat2{BaseType::Float, 2};
const Type kFloat3{BaseType::Float, 3};
const Type kFloat4{BaseType::Float, 4};

// Lines::noise goes by position: the first three get size 256, the last two 32.
constexpr const char* kNoiseNames[] = {"texsize_noise_lq", "texsize_noise_mq", "texsize_noise_hq",
                                       "texsize_noise_vol_lq", "texsize_noise_vol_hq"};
constexpr const char* kRoamNames[] = {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin"};
// Same order as kRoamNames. The type name is missing because Lines::roam puts it in front.
constexpr const char* kRoamDefinitions[] = {
    "(0.5+0.5*cos(time*0.329+1.2), 0.5+0.5*cos(time*1.293+3.9), 0.5+0.5*cos(time*5.070+2.5), "
    "0.5+0.5*cos(time*20.051+5.4))",
    "(0.5+0.5*sin(time*0.329+1.2), 0.5+0.5*sin(time*1.293+3.9), 0.5+0.5*sin(time*5.070+2.5), "
    "0.5+0.5*sin(time*20.051+5.4))",
    "(0.5+0.5*cos(time*0.0050+2.7), 0.5+0.5*cos(time*0.0085+5.3), 0.5+0.5*cos(time*0.0133+4.5), "
    "0.5+0.5*cos(time*0.0217+3.8))",
    "(0.5+0.5*sin(time*0.0050+2.7), 0.5+0.5*sin(time*0.0085+5.3), 0.5+0.5*sin(time*0.0133+4.5), "
    "0.5+0.5*sin(time*0.0217+3.8))",
};

// The built-in lines, spelled for the emitter's precision.
struct Lines {
    // linesFor fills these by position, so their order must match its initialiser.
    std::string s, v2, v3, v4, m3;

    std::string line(const std::string& type, const std::string& name,
                     const std::string& definition) const {
        // Carries no line break; the callers add it.
        return "    " + type + " " + name + " = " + definition + ";";
    }
    // Works only for a built-in whose uniform field has the same name.
    std::string scalar(const std::string& name) const { return line(s, name, "_md_u." + name); }
    // Width and height come first, then their reciprocals, so a texel step is read from zw.
    std::string texsize() const {
        return line(v4, "texsize",
                    v4 + "(_md_u.texsize_x, _md_u.texsize_y, 1.0/_md_u.texsize_x, "
                         "1.0/_md_u.texsize_y)");
    }
    std::string noise(int k) const {
        return line(v4, kNoiseNames[k],
                    k < 3 ? v4 + "(256.0, 256.0, 1.0/256.0, 1.0/256.0)"
                          : v4 + "(32.0, 32.0, 1.0/32.0, 1.0/32.0)");
    }
    std::string aspect() const {
        return line(v4, "aspect",
                    v4 + "(_md_u.aspect_x, _md_u.aspect_y, 1.0/_md_u.aspect_x, "
                         "1.0/_md_u.aspect_y)");
    }
    // Names count from 1 and the uniform array from 0: q1 reads _md_u.q[0] and q32 reads
    // _md_u.q[31].
    std::string q(int n) const {
        return line(s, "q" + std::to_string(n), "_md_u.q[" + std::to_string(n - 1) + "]");
    }
    // Copies another local, so the texsize_noise_vol line has to come before it.
    std::string noiseAlias(bool hq) const {
        return hq ? line(v4, "texsize_noisevol_hq", "texsize_noise_vol_hq")
                  : line(v4, "texsize_noisevol_lq", "texsize_noise_vol_lq");
    }
    std::string rand(const std::string& name) const {
        return line(v4, name,
                    v4 + "(_md_u." + name + "[0], _md_u." + name + "[1], _md_u." + name +
                        "[2], _md_u." + name + "[3])");
    }
    // The main shader computes the vector from its time local; a helper takes the finished one
    // from _pc.
    std::string roam(int k, bool helper) const {
        return line(v4, kRoamNames[k],
                    helper ? std::string("_pc.") + kRoamNames[k] : v4 + kRoamDefinitions[k]);
    }
    std::string rot(int k) const {
        // Eight names share four array entries: index 5 reads rot_matrix[1], as index 1 does.
        return line(v4, kRotNames[k], v4 + "(_md_u.rot_matrix[" + std::to_string(k % 4) + "])");
    }
    std::string rotF3() const {
        return line(m3, "rot_f3",
                    m3 + "(" + v3 + "(_md_u.rot_matrix[0].xyz), " + v3 +
                        "(_md_u.rot_matrix[1].xyz), " + v3 + "(_md_u.rot_matrix[2].xyz))");
    }
    std::string c(int k) const {
        const std::string name = "_c" + std::to_string(k);
        return line(v4, name, v4 + "(_md_u." + name + ")");
    }
    // Index 0 packs q1 to q4 and index 7 packs q29 to q32. It reads the q locals, so their lines
    // must stand above it.
    std::string qVec(int k) const {
        return line(v4, qVecName(k),
                    v4 + "(q" + std::to_string(4 * k + 1) + ", q" + std::to_string(4 * k + 2) +
                        ", q" + std::to_string(4 * k + 3) + ", q" + std::to_string(4 * k + 4) +
                        ")");
    }
    // The stage input in is not among the helper parameters, so a helper takes the value from _pc.
    std::string hue(bool helper) const {
        return line(v3, "hue_shader", helper ? "_pc.hue_shader" : "in.color.xyz");
    }
    std::string texSize() const { return line(s, "g_fTexSize", "_md_u.texsize_x"); }
};

// Asks the emitter for each type name, so the precision must be set before this runs.
Lines linesFor(const MSLEmitter& e) {
    return Lines{e.fp(1, 0), e.fp(2, 0), e.fp(3, 0), e.fp(4, 0), e.fp(3, 3)};
}

}  // namespace

// Writes the line as given and records its type, unless the preset has a global of that name. Then
// the type is not recorded here and the name goes into shadowedBuiltins, which later steps
// consult.
void MSLEmitter::emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                             const Type& type) {
    if (globalVarNames.count(name) == 0) {
        out += line + "\n";
        declaredVars[name] = type;
        return;
    }
    // The preset declares this name itself; the built-in stays reachable as _bi_<name>.
    shadowedBuiltins.insert(name);
    out += rules::shadowedBuiltinLine(line, name) + "\n";
}

// The order of the lines matters, since some read locals defined above them: the q vectors need
// the q scalars, and the noisevol aliases need the texsize_noise_vol locals.
std::string MSLEmitter::emitBuiltinVariables() {
    const Lines l = linesFor(*this);
    std::string out;
    emitBuiltin(out, "uv", l.line(l.v2, "uv", l.v2 + "(in.texCoord)"), kFloat2);
    if (isWarp) {
        emitBuiltin(out, "uv_orig", l.line(l.v2, "uv_orig", l.v2 + "(in.origCoord)"), kFloat2);
    } else if (globalVarNames.count("uv_orig") == 0) {
        // Outside warp shaders both coordinates are the same, so no second local is written and
        // uses of uv_orig turn into uv.
        renamedIdentifiers["uv_orig"] = "uv";
        declaredVars["uv_orig"] = kFloat2;
    } else {
        emitBuiltin(out, "uv_orig", l.line(l.v2, "uv_orig", "uv"), kFloat2);
    }
    // Written without the shadowing check, so ret is declared here in every case.
    out += l.line(l.v3, "ret", l.v3 + "(0)") + "\n";
    declaredVars["ret"] = kFloat3;
    for (const char* name : kScalarBuiltins) emitBuiltin(out, name, l.scalar(name), kFloat1);
    emitBuiltin(out, "texsize", l.texsize(), kFloat4);
    for (int k = 0; k < 5; ++k) emitBuiltin(out, kNoiseNames[k], l.noise(k), kFloat4);
    emitBuiltin(out, "aspect", l.aspect(), kFloat4);
    if (isWarp) {
        // The built-in's own local when a preset variable of that name hides it.
        auto renamed = renamedIdentifiers.find("uv_orig");
        const std::string orig = shadowedBuiltins.count("uv_orig") != 0 ? "_bi_uv_orig"
                                 : renamed != renamedIdentifiers.end()  ? renamed->second
                                                                        : "uv_orig";
        // Distance from the centre after scaling by aspect: the point (0.5, 0.5) gives 0, and
        // (1.0, 0.5) gives aspect_x.
        emitBuiltin(out, "rad",
                    l.line(l.s, "rad",
                           "length((" + orig + " - 0.5) * 2.0 * " + l.v2 +
                               "(_md_u.aspect_x, _md_u.aspect_y))"),
                    kFloat1);
        // The y difference is turned round because texture y grows downward: (1.0, 0.5) gives 0
        // and (0.5, 0.0) gives a quarter turn, pi/2.
        emitBuiltin(out, "ang",
                    l.line(l.s, "ang",
                           "atan2((0.5 - " + orig + ".y) * _md_u.aspect_y, (" + orig +
                               ".x - 0.5) * _md_u.aspect_x)"),
                    kFloat1);
    } else {
        // Here both values arrive ready in the stage input.
        emitBuiltin(out, "rad", l.line(l.s, "rad", "in.radAng.x"), kFloat1);
        emitBuiltin(out, "ang", l.line(l.s, "ang", "in.radAng.y"), kFloat1);
    }
    for (int n = 1; n <= 32; ++n) emitBuiltin(out, "q" + std::to_string(n), l.q(n), kFloat1);
    emitBuiltin(out, "texsize_noisevol_lq", l.noiseAlias(false), kFloat4);
    emitBuiltin(out, "texsize_noisevol_hq", l.noiseAlias(true), kFloat4);
    emitBuiltin(out, "rand_frame", l.rand("rand_frame"), kFloat4);
    emitBuiltin(out, "rand_preset", l.rand("rand_preset"), kFloat4);
    for (int k = 0; k < 4; ++k) emitBuiltin(out, kRoamNames[k], l.roam(k, false), kFloat4);
    for (int k = 0; k < 8; ++k) emitBuiltin(out, kRotNames[k], l.rot(k), kFloat4);
    emitBuiltin(out, "rot_f3", l.rotF3(), rules::rotF3Type());
    for (int k = 0; k < 4; ++k) emitBuiltin(out, "_c" + std::to_string(k), l.c(k), kFloat4);
    for (int k = 0; k < 8; ++k) emitBuiltin(out, qVecName(k), l.qVec(k), kFloat4);
    emitBuiltin(out, "hue_shader", l.hue(false), kFloat3);
    emitBuiltin(out, "g_fTexSize", l.texSize(), kFloat1);
    emitBuiltin(out, "PI", l.line(l.s, "PI", "M_PI"), kFloat1);
    return out;
}

// Keeps the order of emitBuiltinVariables but writes only names in usedNames. That set must
// include indirect needs too: a q vector whose q scalars are missing from it would read undeclared
// names. Nothing is recorded here; registerHelperBuiltinNames does that.
std::string MSLEmitter::emitHelperBuiltinVars(
    const std::unordered_set<std::string>& usedNames) const {
    const Lines l = linesFor(*this);
    std::string out;
    auto add = [&](const std::string& name, const std::string& line) {
        if (usedNames.count(name) != 0) out += line + "\n";
    };
    for (const char* name : kScalarBuiltins) add(name, l.scalar(name));
    add("texsize", l.texsize());
    for (int k = 0; k < 5; ++k) add(kNoiseNames[k], l.noise(k));
    add("aspect", l.aspect());
    for (int n = 1; n <= 32; ++n) add("q" + std::to_string(n), l.q(n));
    add("texsize_noisevol_lq", l.noiseAlias(false));
    add("texsize_noisevol_hq", l.noiseAlias(true));
    add("rand_frame", l.rand("rand_frame"));
    add("rand_preset", l.rand("rand_preset"));
    for (int k = 0; k < 4; ++k) add(kRoamNames[k], l.roam(k, true));
    for (int k = 0; k < 8; ++k) add(kRotNames[k], l.rot(k));
    add("rot_f3", l.rotF3());
    for (int k = 0; k < 4; ++k) add("_c" + std::to_string(k), l.c(k));
    for (int k = 0; k < 8; ++k) add(qVecName(k), l.qVec(k));
    add("hue_shader", l.hue(true));
    add("g_fTexSize", l.texSize());
    return out;
}

// The parameters that emitHelperExtraArgs supplies at a call. Any change in order or condition
// must be made in both, and both need the same localNames for a helper.
std::string MSLEmitter::emitHelperExtraParamDecls(
    const std::unordered_set<std::string>& localNames) const {
    std::string out =
        "constant MilkDropUniforms& _md_u, texture2d<float> texMain, texture2d<float> texBlur1, "
        "texture2d<float> texBlur2, texture2d<float> texBlur3, texture2d<float> texNoiseLQ, "
        "texture2d<float> texNoiseMQ, texture2d<float> texNoiseHQ, texture3d<float> "
        "texNoiseVolLQ, texture3d<float> texNoiseVolHQ";
    for (const std::string& name : extraTextures) out += ", texture2d<float> " + name;
    out +=
        ", sampler samplerMain, sampler samplerMainClamp, sampler samplerNoise, sampler "
        "samplerPointWrap, sampler samplerPointClamp";
    // Only helpers outside warp shaders get this texture.
    if (!isWarp) out += ", texture2d<float> texPrevFrame";
    out += ", thread const _MD_Precomp& _pc";
    // Passed by reference, so what a helper writes to a preset global reaches its caller. A global
    // hidden by a local name is left out.
    for (const auto& [name, type] : globalVarDecls)
        if (localNames.count(name) == 0) out += ", thread " + emitTypeName(type) + "& " + name;
    return out;
}

std::string MSLEmitter::emitHelperExtraArgs(
    const std::unordered_set<std::string>& localNames) const {
    std::string out =
        "_md_u, texMain, texBlur1, texBlur2, texBlur3, texNoiseLQ, texNoiseMQ, texNoiseHQ, "
        "texNoiseVolLQ, texNoiseVolHQ";
    for (const std::string& name : extraTextures) out += ", " + name;
    out += ", samplerMain, samplerMainClamp, samplerNoise, samplerPointWrap, samplerPointClamp";
    if (!isWarp) out += ", texPrevFrame";
    out += ", _pc";
    for (const auto& [name, type] : globalVarDecls) {
        if (localNames.count(name) != 0) continue;
        const auto renamed = renamedIdentifiers.find(name);
        // The parameter keeps the preset's name while the argument uses the name the variable goes
        // by at the call.
        out += ", " + (renamed != renamedIdentifiers.end() ? renamed->second : name);
    }
    return out;
}

void MSLEmitter::expandBuiltinDependencies(std::unordered_set<std::string>& used) {
    rules::expandBuiltinDependencies(used);
}

void MSLEmitter::registerHelperBuiltinNames() { rules::registerHelperBuiltinNames(declaredVars); }

}  // namespace visualizer::hlsl

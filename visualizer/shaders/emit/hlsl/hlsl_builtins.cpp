/*
 * Writes the HLSL lines that declare the built-in variables a preset may read.
 * emitBuiltinVariables gives the full block and records each type in declaredVars, or moves a
 * built-in aside when the preset declares the same name. emitHelperBuiltinVars gives a helper just
 * the lines for names in its used set. Both draw on the same tables and line builders, and both
 * keep an order in which a line comes after the built-ins it reads.
 */
#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/hlsl/hlsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::kRotNames;
using rules::kScalarBuiltins;
using rules::qVecName;

const Type kFloat1{BaseType::Float, 1};
const Type kFloat2{BaseType::Float, 2};
const Type kFloat3{BaseType::Float, 3};
const Type kFloat4{BaseType::Float, 4};

// The order is fixed: roamLine uses the same index for its formulas.
constexpr const char* kRoamNames[] = {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin"};

struct NamedLine {
    const char* name;
    const char* line;
};

// The first two components hold a size or factor and the last two their reciprocals, so a shader
// can multiply instead of divide.
constexpr NamedLine kSizeLines[] = {
    {"texsize",
     "    float4 texsize = float4(_md_u_texsize_x, _md_u_texsize_y, 1.0/_md_u_texsize_x, "
     "1.0/_md_u_texsize_y);"},
    {"texsize_noise_lq",
     "    float4 texsize_noise_lq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);"},
    {"texsize_noise_mq",
     "    float4 texsize_noise_mq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);"},
    {"texsize_noise_hq",
     "    float4 texsize_noise_hq = float4(256.0, 256.0, 1.0/256.0, 1.0/256.0);"},
    {"texsize_noise_vol_lq",
     "    float4 texsize_noise_vol_lq = float4(32.0, 32.0, 1.0/32.0, 1.0/32.0);"},
    {"texsize_noise_vol_hq",
     "    float4 texsize_noise_vol_hq = float4(32.0, 32.0, 1.0/32.0, 1.0/32.0);"},
    {"aspect",
     "    float4 aspect = float4(_md_u_aspect_x, _md_u_aspect_y, 1.0/_md_u_aspect_x, "
     "1.0/_md_u_aspect_y);"},
};

// These lines read names from kSizeLines and must come after them. Only helpers use this table;
// emitBuiltinVariables builds its own lines because the name read may be shadowed.
constexpr NamedLine kAliasLines[] = {
    {"texsize_noisevol_lq", "    float4 texsize_noisevol_lq = texsize_noise_vol_lq;"},
    {"texsize_noisevol_hq", "    float4 texsize_noisevol_hq = texsize_noise_vol_hq;"},
};

constexpr NamedLine kRandLines[] = {
    {"rand_frame",
     "    float4 rand_frame = float4(_md_u_rand_frame_x, _md_u_rand_frame_y, _md_u_rand_frame_z, "
     "_md_u_rand_frame_w);"},
    {"rand_preset",
     "    float4 rand_preset = float4(_md_u_rand_preset_x, _md_u_rand_preset_y, "
     "_md_u_rand_preset_z, _md_u_rand_preset_w);"},
};

// Takes the first three components of the first three matrix entries, leaving out the fourth of
// each.
constexpr const char* kRotF3Line =
    "    float3x3 rot_f3 = float3x3(_md_u_rot_matrix[0].xyz, _md_u_rot_matrix[1].xyz, "
    "_md_u_rot_matrix[2].xyz);";

std::string scalarLine(const std::string& name) {
    return "    float " + name + " = _md_u_" + name + ";";
}
std::string qLine(int n) {
    return "    float q" + std::to_string(n) + " = _md_u_q" + std::to_string(n) + ";";
}
// The eight names share four matrix entries: index 5 reads entry 1, the same as index 1.
std::string rotLine(int k) {
    return std::string("    float4 ") + kRotNames[k] + " = float4(_md_u_rot_matrix[" +
           std::to_string(k % 4) + "]);";
}
std::string cLine(int k) {
    const std::string c = "_c" + std::to_string(k);
    return "    float4 " + c + " = float4(_md_u_" + c + ");";
}

// The roam formulas; `time` names the built-in value (its shadowed form when
// the preset declares a time of its own).
std::string roamLine(int k, const std::string& time) {
    // Each term holds a speed and a phase and is pasted behind "time*", so index 0 starts with
    // "0.5+0.5*cos(time*0.329+1.2)". The outer 0.5s bring the wave into the range 0 to 1.
    struct Roam {
        const char* fn;
        const char* terms[4];
    };
    static const Roam kRoams[] = {
        {"cos", {"0.329+1.2", "1.293+3.9", "5.070+2.5", "20.051+5.4"}},
        {"sin", {"0.329+1.2", "1.293+3.9", "5.070+2.5", "20.051+5.4"}},
        {"cos", {"0.0050+2.7", "0.0085+5.3", "0.0133+4.5", "0.0217+3.8"}},
        {"sin", {"0.0050+2.7", "0.0085+5.3", "0.0133+4.5", "0.0217+3.8"}},
    };
    std::string out = std::string("    float4 ") + kRoamNames[k] + " = float4(";
    for (int i = 0; i < 4; ++i) {
        if (i != 0) out += ", ";
        out += std::string("0.5+0.5*") + kRoams[k].fn + "(" + time + "*" + kRoams[k].terms[i] + ")";
    }
    return out + ");";
}

}  // namespace

// Depends on topLevelVarNames being filled beforehand. A shadowed name is left out of
// declaredVars, since the plain name then belongs to the preset's variable.
void HLSLEmitter::emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                              const Type& type) {
    if (topLevelVarNames.count(name) == 0) {
        out += line + "\n";
        declaredVars[name] = type;
        return;
    }
    // The preset declares this name itself; the built-in stays reachable as _bi_<name>.
    shadowedBuiltins.insert(name);
    // The whole line goes to the shared rule, which writes it for the set-aside name, so callers
    // pass the same line in both cases.
    out += rules::shadowedBuiltinLine(line, name) + "\n";
}

std::string HLSLEmitter::emitBuiltinVariables() {
    // A built-in line that reads another built-in must read the built-in value:
    // the preset's own variable of that name is declared only after this block.
    const auto builtinValue = [this](const std::string& name) {
        return topLevelVarNames.count(name) != 0 ? "_bi_" + name : name;
    };
    std::string out;
    emitBuiltin(out, "uv", "    float2 uv = input.texCoord;", kFloat2);
    if (isWarp) {
        emitBuiltin(out, "uv_orig", "    float2 uv_orig = input.origCoord;", kFloat2);
    } else if (topLevelVarNames.count("uv_orig") == 0) {
        // Outside the warp stage uv_orig gets no variable of its own; the name is just written as
        // uv. Its type is recorded all the same so that expressions using it can be typed.
        emittedNames["uv_orig"] = "uv";
        declaredVars["uv_orig"] = kFloat2;
    } else {
        // A preset that declares uv_orig itself rules out the plain renaming, so here the built-in
        // needs a real line.
        emitBuiltin(out, "uv_orig", "    float2 uv_orig = " + builtinValue("uv") + ";", kFloat2);
    }
    out += "    float3 ret = (float3)0;\n";
    declaredVars["ret"] = kFloat3;
    for (const char* name : kScalarBuiltins) emitBuiltin(out, name, scalarLine(name), kFloat1);
    for (const NamedLine& row : kSizeLines) emitBuiltin(out, row.name, row.line, kFloat4);
    if (isWarp) {
        // Both values are measured from the centre of uv_orig. With both aspects 1, the point (1,
        // 0.5) has rad 1 and ang 0, and (0.5, 0) has rad 1 and ang pi/2, because y is flipped in
        // the angle only.
        const std::string orig = builtinValue("uv_orig");
        emitBuiltin(out, "rad",
                    "    float rad = length((" + orig +
                        " - 0.5) * 2.0 * float2(_md_u_aspect_x, _md_u_aspect_y));",
                    kFloat1);
        emitBuiltin(out, "ang",
                    "    float ang = atan2((0.5 - " + orig + ".y) * _md_u_aspect_y, (" + orig +
                        ".x - 0.5) * _md_u_aspect_x);",
                    kFloat1);
    } else {
        emitBuiltin(out, "rad", "    float rad = input.radAng.x;", kFloat1);
        emitBuiltin(out, "ang", "    float ang = input.radAng.y;", kFloat1);
    }
    // These come before the four-component q vectors below, whose lines read them.
    for (int n = 1; n <= 32; ++n) emitBuiltin(out, "q" + std::to_string(n), qLine(n), kFloat1);
    for (const char* level : {"lq", "hq"}) {
        const std::string alias = std::string("texsize_noisevol_") + level;
        emitBuiltin(out, alias,
                    "    float4 " + alias + " = " +
                        builtinValue(std::string("texsize_noise_vol_") + level) + ";",
                    kFloat4);
    }
    for (const NamedLine& row : kRandLines) emitBuiltin(out, row.name, row.line, kFloat4);
    // The formulas must follow the built-in time even if the preset has a variable of that name,
    // so the name goes through builtinValue.
    for (int k = 0; k < 4; ++k)
        emitBuiltin(out, kRoamNames[k], roamLine(k, builtinValue("time")), kFloat4);
    for (int k = 0; k < 8; ++k) emitBuiltin(out, kRotNames[k], rotLine(k), kFloat4);
    emitBuiltin(out, "rot_f3", kRotF3Line, rules::rotF3Type());
    for (int k = 0; k < 4; ++k) emitBuiltin(out, "_c" + std::to_string(k), cLine(k), kFloat4);
    for (int k = 0; k < 8; ++k) {
        std::string line = "    float4 " + qVecName(k) + " = float4(";
        for (int i = 1; i <= 4; ++i) {
            if (i != 1) line += ", ";
            // Each vector packs four neighbours: k = 0 takes q1 to q4 and k = 7 takes q29 to q32.
            line += builtinValue("q" + std::to_string(4 * k + i));
        }
        emitBuiltin(out, qVecName(k), line + ");", kFloat4);
    }
    emitBuiltin(out, "hue_shader", "    float3 hue_shader = input.color.xyz;", kFloat3);
    emitBuiltin(out, "g_fTexSize", "    float g_fTexSize = _md_u_texsize_x;", kFloat1);
    emitBuiltin(out, "PI", "    float PI = M_PI;", kFloat1);
    return out;
}

// Writes only lines and records no types; registerHelperBuiltinNames does that part. A line that
// reads another built-in works only if that one is in the used set too, so
// expandBuiltinDependencies has to run first. There are no lines for uv, uv_orig, rad, ang, ret or
// PI.
std::string HLSLEmitter::emitHelperBuiltinVars(const std::unordered_set<std::string>& used) const {
    std::string out;
    const auto add = [&](const std::string& name, const std::string& line) {
        if (used.count(name) != 0) out += line + "\n";
    };
    for (const char* name : kScalarBuiltins) add(name, scalarLine(name));
    for (const NamedLine& row : kSizeLines) add(row.name, row.line);
    for (int n = 1; n <= 32; ++n) add("q" + std::to_string(n), qLine(n));
    for (const NamedLine& row : kAliasLines) add(row.name, row.line);
    for (const NamedLine& row : kRandLines) add(row.name, row.line);
    // Helpers copy the roam values from _md_ names instead of working out the sines and cosines
    // again.
    for (const char* name : kRoamNames)
        add(name, std::string("    float4 ") + name + " = _md_" + name + ";");
    for (int k = 0; k < 8; ++k) add(kRotNames[k], rotLine(k));
    add("rot_f3", kRotF3Line);
    for (int k = 0; k < 4; ++k) add("_c" + std::to_string(k), cLine(k));
    for (int k = 0; k < 8; ++k) {
        // Reads the plain q names, so the matching q lines above must have been put out: k = 1
        // needs q5 to q8.
        add(qVecName(k), "    float4 " + qVecName(k) + " = float4(q" + std::to_string(4 * k + 1) +
                             ", q" + std::to_string(4 * k + 2) + ", q" + std::to_string(4 * k + 3) +
                             ", q" + std::to_string(4 * k + 4) + ");");
    }
    // Copied from an _md_ name, since the main block's source for it is the stage input.
    add("hue_shader", "    float3 hue_shader = _md_hue_shader;");
    add("g_fTexSize", "    float g_fTexSize = _md_u_texsize_x;");
    return out;
}

// Widens the caller's set in place; a set holding only texsize_noisevol_lq, for instance, also
// needs texsize_noise_vol_lq.
void HLSLEmitter::expandBuiltinDependencies(std::unordered_set<std::string>& used) {
    rules::expandBuiltinDependencies(used);
}

// Works on declaredVars, the same map emitBuiltin fills for the main block, so type lookups in
// helpers go the same way.
void HLSLEmitter::registerHelperBuiltinNames() { rules::registerHelperBuiltinNames(declaredVars); }

}  // namespace visualizer::hlsl

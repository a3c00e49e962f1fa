#include <string>

#include "visualizer/shaders/emit/emitter_rules.h"
#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

namespace {

using rules::kRotNames;
using rules::kScalarBuiltins;
using rules::qVecName;

const Type kFloat1{BaseType::Float, 1};
const Type kFloat2{BaseType::Float, 2};
const Type kFloat3{BaseType::Float, 3};
const Type kFloat4{BaseType::Float, 4};

struct NamedLine {
    const char* name;
    const char* line;
};

constexpr NamedLine kNoiseSizes[] = {
    {"texsize_noise_lq", "    vec4 texsize_noise_lq = vec4(256.0, 256.0, 1.0/256.0, 1.0/256.0);"},
    {"texsize_noise_mq", "    vec4 texsize_noise_mq = vec4(256.0, 256.0, 1.0/256.0, 1.0/256.0);"},
    {"texsize_noise_hq", "    vec4 texsize_noise_hq = vec4(256.0, 256.0, 1.0/256.0, 1.0/256.0);"},
    {"texsize_noise_vol_lq",
     "    vec4 texsize_noise_vol_lq = vec4(32.0, 32.0, 1.0/32.0, 1.0/32.0);"},
    {"texsize_noise_vol_hq",
     "    vec4 texsize_noise_vol_hq = vec4(32.0, 32.0, 1.0/32.0, 1.0/32.0);"},
};

constexpr const char* kTexsizeLine =
    "    vec4 texsize = vec4(_md_u.texsize_x, _md_u.texsize_y, 1.0/_md_u.texsize_x, "
    "1.0/_md_u.texsize_y);";
constexpr const char* kAspectLine =
    "    vec4 aspect = vec4(_md_u.aspect_x, _md_u.aspect_y, 1.0/_md_u.aspect_x, "
    "1.0/_md_u.aspect_y);";
constexpr NamedLine kNoiseAliases[] = {
    {"texsize_noisevol_lq", "    vec4 texsize_noisevol_lq = texsize_noise_vol_lq;"},
    {"texsize_noisevol_hq", "    vec4 texsize_noisevol_hq = texsize_noise_vol_hq;"},
};
constexpr const char* kRandFrameLine =
    "    vec4 rand_frame = vec4(_md_u.rand_frame[0], _md_u.rand_frame[1], _md_u.rand_frame[2], "
    "_md_u.rand_frame[3]);";
constexpr const char* kRandPresetLine =
    "    vec4 rand_preset = vec4(_md_u.rand_preset[0], _md_u.rand_preset[1], "
    "_md_u.rand_preset[2], _md_u.rand_preset[3]);";
constexpr NamedLine kRoamMain[] = {
    {"roam_cos",
     "    vec4 roam_cos = vec4(0.5+0.5*cos(time*0.329+1.2), 0.5+0.5*cos(time*1.293+3.9), "
     "0.5+0.5*cos(time*5.070+2.5), 0.5+0.5*cos(time*20.051+5.4));"},
    {"roam_sin",
     "    vec4 roam_sin = vec4(0.5+0.5*sin(time*0.329+1.2), 0.5+0.5*sin(time*1.293+3.9), "
     "0.5+0.5*sin(time*5.070+2.5), 0.5+0.5*sin(time*20.051+5.4));"},
    {"slow_roam_cos",
     "    vec4 slow_roam_cos = vec4(0.5+0.5*cos(time*0.0050+2.7), 0.5+0.5*cos(time*0.0085+5.3), "
     "0.5+0.5*cos(time*0.0133+4.5), 0.5+0.5*cos(time*0.0217+3.8));"},
    {"slow_roam_sin",
     "    vec4 slow_roam_sin = vec4(0.5+0.5*sin(time*0.0050+2.7), 0.5+0.5*sin(time*0.0085+5.3), "
     "0.5+0.5*sin(time*0.0133+4.5), 0.5+0.5*sin(time*0.0217+3.8));"},
};
constexpr NamedLine kRoamHelper[] = {
    {"roam_cos", "    vec4 roam_cos = _pc.roam_cos;"},
    {"roam_sin", "    vec4 roam_sin = _pc.roam_sin;"},
    {"slow_roam_cos", "    vec4 slow_roam_cos = _pc.slow_roam_cos;"},
    {"slow_roam_sin", "    vec4 slow_roam_sin = _pc.slow_roam_sin;"},
};
constexpr const char* kRotMatLine =
    "    mat4 _md_rot_mat = mat4(vec4(_md_u.rot_matrix_data[0], _md_u.rot_matrix_data[1], "
    "_md_u.rot_matrix_data[2], _md_u.rot_matrix_data[3]), vec4(_md_u.rot_matrix_data[4], "
    "_md_u.rot_matrix_data[5], _md_u.rot_matrix_data[6], _md_u.rot_matrix_data[7]), "
    "vec4(_md_u.rot_matrix_data[8], _md_u.rot_matrix_data[9], _md_u.rot_matrix_data[10], "
    "_md_u.rot_matrix_data[11]), vec4(_md_u.rot_matrix_data[12], _md_u.rot_matrix_data[13], "
    "_md_u.rot_matrix_data[14], _md_u.rot_matrix_data[15]));";
constexpr const char* kRotF3Line =
    "    mat3 rot_f3 = mat3(_md_rot_mat[0].xyz, _md_rot_mat[1].xyz, _md_rot_mat[2].xyz);";

std::string scalarLine(const std::string& name) {
    return "    float " + name + " = _md_u." + name + ";";
}
std::string rotLine(int k) {
    return std::string("    vec4 ") + kRotNames[k] + " = _md_rot_mat[" + std::to_string(k % 4) +
           "];";
}
std::string qLine(int n) {
    return "    float q" + std::to_string(n) + " = _md_u.q[" + std::to_string(n - 1) + "];";
}
std::string cLine(int k) {
    const std::string c = "_c" + std::to_string(k);
    return "    vec4 " + c + " = vec4(_md_u." + c + "_x, _md_u." + c + "_y, _md_u." + c +
           "_z, _md_u." + c + "_w);";
}
std::string qVecLine(int k) {
    return "    vec4 " + qVecName(k) + " = vec4(q" + std::to_string(4 * k + 1) + ", q" +
           std::to_string(4 * k + 2) + ", q" + std::to_string(4 * k + 3) + ", q" +
           std::to_string(4 * k + 4) + ");";
}

}  // namespace

void GLSLEmitter::emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                              const Type& type) {
    if (topLevelVarNames.count(name) == 0) {
        out += line + "\n";
        varTypes[name] = type;
        return;
    }
    // The preset declares this name itself; the built-in stays reachable as _bi_<name>.
    shadowedBuiltins.insert(name);
    out += rules::shadowedBuiltinLine(line, name) + "\n";
}

std::string GLSLEmitter::emitBuiltinVariables() {
    std::string out;
    emitBuiltin(out, "uv", "    vec2 uv = v_texCoord;", kFloat2);
    if (isWarp) {
        emitBuiltin(out, "uv_orig", "    vec2 uv_orig = v_origCoord;", kFloat2);
    } else if (topLevelVarNames.count("uv_orig") == 0) {
        renames["uv_orig"] = "uv";
        varTypes["uv_orig"] = kFloat2;
    } else {
        emitBuiltin(out, "uv_orig", "    vec2 uv_orig = uv;", kFloat2);
    }
    out += "    vec3 ret = vec3(0);\n";
    varTypes["ret"] = kFloat3;
    for (const char* name : kScalarBuiltins) emitBuiltin(out, name, scalarLine(name), kFloat1);
    emitBuiltin(out, "texsize", kTexsizeLine, kFloat4);
    for (const NamedLine& row : kNoiseSizes) emitBuiltin(out, row.name, row.line, kFloat4);
    emitBuiltin(out, "aspect", kAspectLine, kFloat4);
    if (isWarp) {
        // A preset's own uv_orig is declared later; the built-in one is meant here.
        const std::string orig = shadowedBuiltins.count("uv_orig") != 0 ? "_bi_uv_orig" : "uv_orig";
        emitBuiltin(out, "rad",
                    "    float rad = length((" + orig +
                        " - 0.5) * 2.0 * vec2(_md_u.aspect_x, _md_u.aspect_y));",
                    kFloat1);
        emitBuiltin(out, "ang",
                    "    float ang = atan((0.5 - " + orig + ".y) * _md_u.aspect_y, (" + orig +
                        ".x - 0.5) * _md_u.aspect_x);",
                    kFloat1);
    } else {
        emitBuiltin(out, "rad", "    float rad = v_radAng.x;", kFloat1);
        emitBuiltin(out, "ang", "    float ang = v_radAng.y;", kFloat1);
    }
    for (int n = 1; n <= 32; ++n) emitBuiltin(out, "q" + std::to_string(n), qLine(n), kFloat1);
    for (const NamedLine& row : kNoiseAliases) emitBuiltin(out, row.name, row.line, kFloat4);
    emitBuiltin(out, "rand_frame", kRandFrameLine, kFloat4);
    emitBuiltin(out, "rand_preset", kRandPresetLine, kFloat4);
    for (const NamedLine& row : kRoamMain) emitBuiltin(out, row.name, row.line, kFloat4);
    out += std::string(kRotMatLine) + "\n";
    for (int k = 0; k < 8; ++k) emitBuiltin(out, kRotNames[k], rotLine(k), kFloat4);
    emitBuiltin(out, "rot_f3", kRotF3Line, rules::rotF3Type());
    for (int k = 0; k < 4; ++k) emitBuiltin(out, "_c" + std::to_string(k), cLine(k), kFloat4);
    for (int k = 0; k < 8; ++k) emitBuiltin(out, qVecName(k), qVecLine(k), kFloat4);
    emitBuiltin(out, "hue_shader", "    vec3 hue_shader = v_color.xyz;", kFloat3);
    emitBuiltin(out, "g_fTexSize", "    float g_fTexSize = _md_u.texsize_x;", kFloat1);
    emitBuiltin(out, "PI", "    float PI = M_PI;", kFloat1);
    return out;
}

std::string GLSLEmitter::emitHelperBuiltinVars(
    const std::unordered_set<std::string>& usedNames) const {
    std::string out;
    auto add = [&](const std::string& name, const std::string& line) {
        if (usedNames.count(name) != 0) out += line + "\n";
    };
    for (const char* name : kScalarBuiltins) add(name, scalarLine(name));
    add("texsize", kTexsizeLine);
    for (const NamedLine& row : kNoiseSizes) add(row.name, row.line);
    add("aspect", kAspectLine);
    for (int n = 1; n <= 32; ++n) add("q" + std::to_string(n), qLine(n));
    for (const NamedLine& row : kNoiseAliases) add(row.name, row.line);
    add("rand_frame", kRandFrameLine);
    add("rand_preset", kRandPresetLine);
    for (const NamedLine& row : kRoamHelper) add(row.name, row.line);
    bool usesRotation = usedNames.count("rot_f3") != 0;
    for (const char* name : kRotNames) usesRotation = usesRotation || usedNames.count(name) != 0;
    if (usesRotation) out += std::string(kRotMatLine) + "\n";
    for (int k = 0; k < 8; ++k) add(kRotNames[k], rotLine(k));
    add("rot_f3", kRotF3Line);
    for (int k = 0; k < 4; ++k) add("_c" + std::to_string(k), cLine(k));
    for (int k = 0; k < 8; ++k) add(qVecName(k), qVecLine(k));
    add("hue_shader", "    vec3 hue_shader = _pc.hue_shader;");
    add("g_fTexSize", "    float g_fTexSize = _md_u.texsize_x;");
    return out;
}

void GLSLEmitter::expandBuiltinDependencies(std::unordered_set<std::string>& used) {
    rules::expandBuiltinDependencies(used);
}

void GLSLEmitter::registerHelperBuiltinNames() { rules::registerHelperBuiltinNames(varTypes); }

}  // namespace visualizer::hlsl

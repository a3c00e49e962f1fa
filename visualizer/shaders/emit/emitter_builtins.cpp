/*
 * Writes the declarations of the built-in variables a preset can read, as lines of shader text for
 * the main function, for a helper function and for the per-draw values. forEachSharedBuiltin holds
 * the common list and hands each line to a sink, which writes, shadows or drops it. The list has
 * two parts because the main function puts rad and ang between them. Order matters: a line may
 * read names that earlier lines declare. The main function's sink also records names in
 * declaredVars or shadowedBuiltins, while the other two only return text.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include "visualizer/shaders/emit/emitter.h"
#include "visualizer/shaders/emit/emitter_rules.h"

namespace visualizer::hlsl {

namespace {

using rules::kRotNames;
using rules::kScalarBuiltins;
using rules::qVecName;

const Type kFloat1{BaseType::Float, 1};
const Type kFloat2{BaseType::Float, 2};
const Type kFloat3{BaseType::Float, 3};
const Type kFloat4{BaseType::Float, 4};

// BuiltinLines::noise indexes this array and picks the size by position: entries 0 to 2 get 256,
// entries 3 and 4 get 32. A new name must go into the matching group.
constexpr const char* kNoiseNames[] = {"texsize_noise_lq", "texsize_noise_mq", "texsize_noise_hq",
                                       "texsize_noise_vol_lq", "texsize_noise_vol_hq"};
// roamDefinition relies on this order: an even index gives a cosine, an odd one a sine, and index
// / 2 picks the row of constants.
constexpr const char* kRoamNames[] = {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin"};

// The roam formulas of the per-frame colour drift; `time` names the time built-in.
std::string roamDefinition(int k, const std::string& time) {
    // Each entry is a factor plus an offset, pasted right after "time*". The product takes in only
    // the first number, as in time*0.329+1.2, so no brackets are needed.
    static const char* const kTerms[2][4] = {
        {"0.329+1.2", "1.293+3.9", "5.070+2.5", "20.051+5.4"},
        {"0.0050+2.7", "0.0085+5.3", "0.0133+4.5", "0.0217+3.8"}};
    std::string out = "(";
    for (int i = 0; i < 4; ++i) {
        if (i != 0) out += ", ";
        // For k = 3 this picks sin and the second row, so the first component reads
        // 0.5+0.5*sin(time*0.0050+2.7). The scaling keeps each component between 0 and 1.
        out += std::string("0.5+0.5*") + (k % 2 == 0 ? "cos" : "sin") + "(" + time + "*" +
               kTerms[k / 2][i] + ")";
    }
    return out + ")";
}

}  // namespace

// Shader names count from 1 and the array from 0, so q1 reads q[0] and q32 reads q[31].
std::string Emitter::uniformQ(int n) const { return "_md_u.q[" + std::to_string(n - 1) + "]"; }

std::string Emitter::uniformRand(const std::string& name, int component) const {
    return "_md_u." + name + "[" + std::to_string(component) + "]";
}

std::string Emitter::rotationRow(int k) const {
    return fp(4, 0) + "(" + uniform("rot_matrix") + "[" + std::to_string(k) + "])";
}

std::string Emitter::rotationColumn3(int k) const {
    return uniform("rot_matrix") + "[" + std::to_string(k) + "].xyz";
}

std::string Emitter::colourVector(int k) const {
    return fp(4, 0) + "(" + uniform("_c" + std::to_string(k)) + ")";
}

// Gives the name under which another built-in's definition can read this one. The _bi_ form is
// used only when the dialect asks for it and the preset declares the same name at top level;
// otherwise the plain name is right.
std::string Emitter::builtinRead(const std::string& name) const {
    return dialect_.readsBuiltinsThroughShadows && topLevelVarNames.count(name) != 0 ? "_bi_" + name
                                                                                     : name;
}

void Emitter::emitBuiltin(std::string& out, const std::string& name, const std::string& line,
                          const Type& type) {
    // Without a clash the built-in owns the name, so its type is recorded for later lookups. With
    // a clash declaredVars is left alone here, since the plain name belongs to the preset's
    // variable.
    if (topLevelVarNames.count(name) == 0) {
        out += line + "\n";
        declaredVars[name] = type;
        return;
    }
    // The preset declares this name itself; the built-in stays reachable as _bi_<name>.
    shadowedBuiltins.insert(name);
    out += rules::shadowedBuiltinLine(line, name) + "\n";
}

namespace {

// The built-in lines of one block, in the order both blocks declare them; `helper`
// chooses the helper function's block, which reads the per-frame values from the
// main function.
class BuiltinLines {
public:
    explicit BuiltinLines(const Emitter& e) : e_(e) {}

    std::string line(const Type& type, const std::string& name,
                     const std::string& definition) const {
        return "    " + e_.emitTypeName(type) + " " + name + " = " + definition + ";";
    }
    std::string vec4(const std::string& name, const std::string& components) const {
        return line(kFloat4, name, e_.fp(4, 0) + "(" + components + ")");
    }
    // Packs the size and its reciprocals: 1024 by 512 gives (1024, 512, 1/1024, 1/512).
    std::string texsize(const std::string& uniformX, const std::string& uniformY) const {
        return vec4("texsize",
                    uniformX + ", " + uniformY + ", 1.0/" + uniformX + ", 1.0/" + uniformY);
    }
    std::string noise(int k) const {
        return vec4(kNoiseNames[k], k < 3 ? "256.0, 256.0, 1.0/256.0, 1.0/256.0"
                                          : "32.0, 32.0, 1.0/32.0, 1.0/32.0");
    }

private:
    const Emitter& e_;
};

}  // namespace

// Calls `put` once per line with the name, the finished text and the type. Part 0 must be written
// before part 1, because part 1 reads names from it, such as the volume noise sizes. An empty name
// marks text that declares no single built-in, so a sink must handle that case.
void Emitter::forEachSharedBuiltin(bool helper, int part, const BuiltinSink& put) const {
    const BuiltinLines l(*this);
    if (part == 0) {
        for (const char* name : kScalarBuiltins)
            put(name, l.line(kFloat1, name, uniform(name)), kFloat1);
        put("texsize", l.texsize(uniform("texsize_x"), uniform("texsize_y")), kFloat4);
        for (int k = 0; k < 5; ++k) put(kNoiseNames[k], l.noise(k), kFloat4);
        const std::string x = uniform("aspect_x");
        const std::string y = uniform("aspect_y");
        put("aspect", l.vec4("aspect", x + ", " + y + ", 1.0/" + x + ", 1.0/" + y), kFloat4);
        return;
    }
    // A helper reads the built-ins by their names: it declares them itself.
    const auto read = [&](const std::string& name) { return helper ? name : builtinRead(name); };
    for (int n = 1; n <= 32; ++n) {
        const std::string q = "q" + std::to_string(n);
        put(q, l.line(kFloat1, q, uniformQ(n)), kFloat1);
    }
    // These are second spellings of the volume noise sizes and copy the variables that part 0 has
    // declared.
    for (const char* level : {"lq", "hq"}) {
        const std::string alias = std::string("texsize_noisevol_") + level;
        put(alias, l.line(kFloat4, alias, read(std::string("texsize_noise_vol_") + level)),
            kFloat4);
    }
    for (const char* name : {"rand_frame", "rand_preset"}) {
        put(name,
            l.vec4(name, uniformRand(name, 0) + ", " + uniformRand(name, 1) + ", " +
                             uniformRand(name, 2) + ", " + uniformRand(name, 3)),
            kFloat4);
    }
    // The main function computes the four vectors from time. A helper takes the precomputed value
    // instead, so its block needs no time variable for them.
    for (int k = 0; k < 4; ++k) {
        const std::string value =
            helper ? precompValue(kRoamNames[k]) : fp(4, 0) + roamDefinition(k, read("time"));
        put(kRoamNames[k], l.line(kFloat4, kRoamNames[k], value), kFloat4);
    }
    // Goes before the rotation variables and under an empty name, so a sink cannot look it up in a
    // set of used names and has to test for any rotation variable instead.
    if (const std::string prelude = rotationPrelude(); !prelude.empty()) put("", prelude, kFloat4);
    // There are eight names but only four matrix rows: names 4 to 7 repeat rows 0 to 3.
    for (int k = 0; k < 8; ++k)
        put(kRotNames[k], l.line(kFloat4, kRotNames[k], rotationRow(k % 4)), kFloat4);
    const Type rotF3 = rules::rotF3Type();
    put("rot_f3",
        l.line(rotF3, "rot_f3",
               emitTypeName(rotF3) + "(" + rotationColumn3(0) + ", " + rotationColumn3(1) + ", " +
                   rotationColumn3(2) + ")"),
        rotF3);
    for (int k = 0; k < 4; ++k) {
        const std::string c = "_c" + std::to_string(k);
        put(c, l.line(kFloat4, c, colourVector(k)), kFloat4);
    }
    // Vector k gathers four consecutive q values: k = 0 takes q1 to q4, k = 7 takes q29 to q32.
    // The single q variables must already be declared above.
    for (int k = 0; k < 8; ++k) {
        std::string components;
        for (int i = 1; i <= 4; ++i) {
            if (i != 1) components += ", ";
            components += read("q" + std::to_string(4 * k + i));
        }
        put(qVecName(k), l.vec4(qVecName(k), components), kFloat4);
    }
    put("hue_shader",
        l.line(kFloat3, "hue_shader",
               helper ? precompValue("hue_shader") : stageInput("color") + ".xyz"),
        kFloat3);
    put("g_fTexSize", l.line(kFloat1, "g_fTexSize", uniform("texsize_x")), kFloat1);
}

std::string Emitter::emitBuiltinVariables() {
    const BuiltinLines l(*this);
    std::string out;
    // Named lines go through emitBuiltin, which settles name clashes; the nameless rotation text
    // has nothing to register and is appended as it is.
    const BuiltinSink put = [&](const std::string& name, const std::string& line,
                                const Type& type) {
        if (name.empty())
            out += line + "\n";
        else
            emitBuiltin(out, name, line, type);
    };
    put("uv", l.line(kFloat2, "uv", stageCoordinate("texCoord")), kFloat2);
    if (isWarp) {
        put("uv_orig", l.line(kFloat2, "uv_orig", stageCoordinate("origCoord")), kFloat2);
    } else if (topLevelVarNames.count("uv_orig") == 0) {
        // Outside a warp shader uv_orig equals uv, so no variable is written: later uses are
        // renamed to uv, and only the type is recorded. If the preset declares uv_orig itself,
        // that rename would hijack its variable, so a real declaration is written instead.
        renames["uv_orig"] = "uv";
        declaredVars["uv_orig"] = kFloat2;
    } else {
        put("uv_orig", l.line(kFloat2, "uv_orig", builtinRead("uv")), kFloat2);
    }
    // Written directly and not through `put`, so ret is declared under its own name even if the
    // preset uses that name too.
    out += l.line(kFloat3, "ret", retInitialValue()) + "\n";
    declaredVars["ret"] = kFloat3;
    forEachSharedBuiltin(false, 0, put);
    if (isWarp) {
        // A preset's own uv_orig is declared later; the built-in one is meant here.
        const std::string orig = builtinValue("uv_orig");
        const std::string x = uniform("aspect_x");
        const std::string y = uniform("aspect_y");
        // Distance from the centre, scaled so that an edge midpoint lies at 1 when the aspect is
        // 1: (1, 0.5) gives length((0.5, 0) * 2) = 1.
        put("rad",
            l.line(kFloat1, "rad",
                   "length((" + orig + " - 0.5) * 2.0 * " + fp(2, 0) + "(" + x + ", " + y + "))"),
            kFloat1);
        // The y difference is reversed, so a smaller y gives a positive angle: (0.5, 0) gives
        // atan2(0.5 * aspect_y, 0), a quarter turn for a positive aspect.
        put("ang",
            l.line(kFloat1, "ang",
                   dialect_.atan2 + ("((0.5 - " + orig + ".y) * " + y + ", (" + orig +
                                     ".x - 0.5) * " + x + ")")),
            kFloat1);
    } else {
        put("rad", l.line(kFloat1, "rad", stageInput("radAng") + ".x"), kFloat1);
        put("ang", l.line(kFloat1, "ang", stageInput("radAng") + ".y"), kFloat1);
    }
    forEachSharedBuiltin(false, 1, put);
    put("PI", l.line(kFloat1, "PI", "M_PI"), kFloat1);
    return out;
}

// Keeps only the lines whose names are in `used`. Names that a kept line reads are not added here,
// so the caller must pass a set that already holds them; a q vector, for instance, needs its four
// q values.
std::string Emitter::emitHelperBuiltinVars(const std::unordered_set<std::string>& used) const {
    bool usesRotation = used.count("rot_f3") != 0;
    for (const char* name : kRotNames) usesRotation = usesRotation || used.count(name) != 0;
    std::string out;
    const BuiltinSink add = [&](const std::string& name, const std::string& line, const Type&) {
        if (name.empty() ? usesRotation : used.count(name) != 0) out += line + "\n";
    };
    forEachSharedBuiltin(true, 0, add);
    forEachSharedBuiltin(true, 1, add);
    return out;
}

std::string Emitter::emitPerDrawBuiltinVars() const {
    std::unordered_set<std::string> used;
    // perDrawTexts runs parallel to perDraw.values; a value with an empty text is not written, so
    // its names need no declarations.
    for (std::size_t i = 0; i < perDraw.values.size(); ++i) {
        if (!perDrawTexts[i].empty()) walkers::collectUsedIdentifiers(perDraw.values[i].expr, used);
    }
    // A local read by a value brings the names its initialiser reads, written in its place.
    std::vector<const Expr*> pending;
    for (const auto& [name, decl] : perDraw.locals)
        if (used.count(name) != 0) pending.push_back(decl->init.get());
    std::unordered_set<const Expr*> seen;
    while (!pending.empty()) {
        const Expr* init = pending.back();
        pending.pop_back();
        // An initialiser can be queued more than once, by several readers or through a cycle;
        // skipping the ones already seen makes the loop end.
        if (!seen.insert(init).second) continue;
        std::unordered_set<std::string> read;
        walkers::collectUsedIdentifiers(init, read);
        for (const std::string& name : read) {
            used.insert(name);
            // Follows chains of locals: if a value reads a, and a is initialised from b, then b's
            // initialiser is walked too.
            if (const auto it = perDraw.locals.find(name); it != perDraw.locals.end())
                pending.push_back(it->second->init.get());
        }
    }
    // Runs after the locals are followed, so that built-ins reached only through an initialiser
    // get their dependencies as well.
    expandBuiltinDependencies(used);
    // This block uses the main function's form of the roam lines, which spells out the formula and
    // so reads time.
    for (const char* roam : {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin"})
        if (used.count(roam) != 0) used.insert("time");
    bool usesRotation = used.count("rot_f3") != 0;
    for (const char* name : kRotNames) usesRotation = usesRotation || used.count(name) != 0;
    std::string out;
    const BuiltinSink add = [&](const std::string& name, const std::string& line, const Type&) {
        if (name.empty() ? usesRotation : used.count(name) != 0) out += line + "\n";
    };
    forEachSharedBuiltin(false, 0, add);
    forEachSharedBuiltin(false, 1, add);
    return out;
}

void Emitter::expandBuiltinDependencies(std::unordered_set<std::string>& used) {
    rules::expandBuiltinDependencies(used);
}

void Emitter::registerHelperBuiltinNames() { rules::registerHelperBuiltinNames(declaredVars); }

}  // namespace visualizer::hlsl

/*
 * Answers the questions the emitter asks about a shader tree: how wide an expression is, which
 * names are declared or used in loops, which texture and sampler a name stands for, and how small
 * pieces of text are spelled. The functions keep no emitter state; the tables they need come in as
 * arguments, and results are returned or added to a container the caller owns. Tree scans recurse
 * through child nodes, and several share the same swizzle and width rules, so a change to those
 * rules reaches both the declared widths and the conversions built on them.
 */
#include "visualizer/shaders/emit/emitter_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "visualizer/shaders/frontend/tree_children.h"
#include "visualizer/shaders/frontend/tree_walkers.h"

namespace visualizer::hlsl::rules {

namespace {

// Position of a swizzle letter counted from 1. The default serves w and a, so other letters must
// be ruled out with isSwizzle beforehand.
int componentReach(char c) {
    switch (c) {
        case 'x':
        case 'r':
            return 1;
        case 'y':
        case 'g':
            return 2;
        case 'z':
        case 'b':
            return 3;
        default:
            return 4;
    }
}

// Built on the first call and kept for the life of the process. It is never freed, so the returned
// reference stays valid even while static objects are being destroyed.
const std::unordered_map<std::string, std::string>& samplerTable() {
    static const auto* const kTable = [] {
        auto* table = new std::unordered_map<std::string, std::string>();
        const std::pair<const char*, const char*> keys[] = {{"main", "texMain"},
                                                            {"noise_lq", "texNoiseLQ"},
                                                            {"noise_mq", "texNoiseMQ"},
                                                            {"noise_hq", "texNoiseHQ"},
                                                            {"noisevol_lq", "texNoiseVolLQ"},
                                                            {"noisevol_hq", "texNoiseVolHQ"},
                                                            {"blur1", "texBlur1"},
                                                            {"blur2", "texBlur2"},
                                                            {"blur3", "texBlur3"}};
        // Every key is combined with all five prefixes, so "sampler_fc_blur1" and "sampler_blur1"
        // both lead to texBlur1; nine keys give 45 entries. The filter and wrap letters play no
        // part here and are read by selectSampler instead.
        for (const auto& [key, texture] : keys) {
            for (const char* prefix :
                 {"sampler_fw_", "sampler_fc_", "sampler_pw_", "sampler_pc_", "sampler_"})
                (*table)[std::string(prefix) + key] = texture;
        }
        return table;
    }();
    return *kTable;
}

}  // namespace

// Unset, empty and "0" mean off. Any other text means on, including "false".
bool envOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

// Bindings run upwards but step over the one held by the previous frame. If the first were 10 and
// the previous frame sat at 12, indexes 0, 1 and 2 would give 10, 11 and 13.
int extraTextureBinding(size_t index) {
    const int binding = kFirstExtraTextureBinding + static_cast<int>(index);
    return binding < kPrevFrameBinding ? binding : binding + 1;
}

std::string indent(int level) { return std::string(static_cast<size_t>(level) * 4, ' '); }

// Renames the variable in a builtin's declaration line, with or without an initializer. The
// leading space in the search text keeps longer names and member reads out of it: for time, "float
// time = u.time;" becomes "float _bi_time = u.time;" and the right-hand side stays.
std::string shadowedBuiltinLine(const std::string& line, const std::string& name) {
    std::string copy = line;
    const std::string assign = " " + name + " =";
    if (size_t at = copy.find(assign); at != std::string::npos)
        copy.replace(at, assign.size(), " _bi_" + name + " =");
    const std::string end = " " + name + ";";
    if (size_t at = copy.find(end); at != std::string::npos)
        copy.replace(at, end.size(), " _bi_" + name + ";");
    return copy;
}

// Works out how many components the written expression will have, at least 1, and 1 for null.
// Declared types are preferred to the node's own because a variable may be declared at another
// width than the parser saw. Kinds without a rule, and cases that find no answer, fall back to the
// node's type.
int resolveExprWidth(const Expr* expr, const std::unordered_map<std::string, Type>& declared,
                     const std::unordered_set<std::string>& overloadedHelpers,
                     const std::unordered_map<std::string, Type>& helperReturnTypes) {
    if (expr == nullptr) return 1;
    const auto atLeast1 = [](int w) { return w < 1 ? 1 : w; };
    const auto width = [&](const Expr* e) {
        return resolveExprWidth(e, declared, overloadedHelpers, helperReturnTypes);
    };
    switch (expr->kind) {
        case ExprKind::Identifier: {
            const auto it = declared.find(static_cast<const IdentifierExpr*>(expr)->name);
            if (it != declared.end()) return atLeast1(it->second.width);
            break;
        }
        // Logical operators give a single value. The rest take the wider operand, so a float3
        // times a float is 3, and a comparison of two float3 values is also 3.
        case ExprKind::Binary: {
            const auto* b = static_cast<const BinaryExpr*>(expr);
            if (b->op == "&&" || b->op == "||") return 1;
            return std::max(width(b->left.get()), width(b->right.get()));
        }
        case ExprKind::Unary:
            return width(static_cast<const UnaryExpr*>(expr)->operand.get());
        case ExprKind::PostfixUnary:
            return width(static_cast<const PostfixUnaryExpr*>(expr)->operand.get());
        case ExprKind::Ternary: {
            const auto* t = static_cast<const TernaryExpr*>(expr);
            return std::max(width(t->thenExpr.get()), width(t->elseExpr.get()));
        }
        case ExprKind::ConstructorCall:
            return atLeast1(static_cast<const ConstructorCallExpr*>(expr)->constructedType.width);
        case ExprKind::Cast:
            return atLeast1(static_cast<const CastExpr*>(expr)->targetType.width);
        // The length of a swizzle is its width whatever the object is: "uv.xyxy" is 4 even if uv
        // has two components.
        case ExprKind::MemberAccess: {
            const std::string& m = static_cast<const MemberAccessExpr*>(expr)->member;
            if (isSwizzle(m)) return static_cast<int>(m.size());
            break;
        }
        // Texture reads count as four components and the reducing functions as one, without asking
        // the node. Other names are looked up among the preset's helpers.
        case ExprKind::FunctionCall: {
            const std::string& n = static_cast<const FunctionCallExpr*>(expr)->name;
            if (n == "tex2D" || n == "tex2d" || n == "tex3D" || n == "tex2Dlod" ||
                n == "tex2Dbias" || n == "GetPixel" || n == "GetBlur1" || n == "GetBlur2" ||
                n == "GetBlur3")
                return 4;
            if (n == "dot" || n == "length" || n == "distance" || n == "lum" || n == "_md_lum")
                return 1;
            if (n == "cross") return 3;
            // The table holds one return type per name, that of the last definition, so for an
            // overloaded helper it could belong to a different overload.
            if (overloadedHelpers.count(n) == 0) {
                const auto it = helperReturnTypes.find(n);
                if (it != helperReturnTypes.end() && it->second.base != BaseType::Unknown)
                    return atLeast1(it->second.width);
            }
            break;
        }
        default:
            break;
    }
    return atLeast1(expr->type.width);
}

const char* const kScalarBuiltins[11] = {"time",     "fps",     "frame",   "bass",
                                         "mid",      "treb",    "vol",     "vol_att",
                                         "bass_att", "mid_att", "treb_att"};
const char* const kRotNames[8] = {"rot_s1", "rot_s2", "rot_s3", "rot_s4",
                                  "rot_d1", "rot_d2", "rot_d3", "rot_d4"};

// k must be 0 to 7, giving "_qa" to "_qh".
std::string qVecName(int k) { return std::string("_q") + "abcdefgh"[k]; }

Type rotF3Type() { return Type(BaseType::Matrix, 3, 3); }

// Adds the names that a used builtin is built from, so they get declared as well. Using "_qb" (k =
// 1) adds q5 to q8, from 4 * 1 + 1 to 4 * 1 + 4. The noisevol size names likewise pull in their
// noise_vol spellings.
void expandBuiltinDependencies(std::unordered_set<std::string>& used) {
    for (int k = 0; k < 8; ++k) {
        if (used.count(qVecName(k)) == 0) continue;
        for (int i = 1; i <= 4; ++i) used.insert("q" + std::to_string(4 * k + i));
    }
    if (used.count("texsize_noisevol_lq") != 0) used.insert("texsize_noise_vol_lq");
    if (used.count("texsize_noisevol_hq") != 0) used.insert("texsize_noise_vol_hq");
}

// Gives the builtins available in a helper their types, so conversions and widths come out right
// there. Entries are assigned, so one already present under the same name is replaced.
void registerHelperBuiltinNames(std::unordered_map<std::string, Type>& declared) {
    const Type f1(BaseType::Float, 1);
    const Type f4(BaseType::Float, 4);
    for (const char* name : kScalarBuiltins) declared[name] = f1;
    for (const char* name :
         {"texsize", "texsize_noise_lq", "texsize_noise_mq", "texsize_noise_hq",
          "texsize_noise_vol_lq", "texsize_noise_vol_hq", "aspect", "texsize_noisevol_lq",
          "texsize_noisevol_hq", "rand_frame", "rand_preset", "roam_cos", "roam_sin",
          "slow_roam_cos", "slow_roam_sin", "_c0", "_c1", "_c2", "_c3"})
        declared[name] = f4;
    for (const char* name : kRotNames) declared[name] = f4;
    declared["rot_f3"] = rotF3Type();
    declared["hue_shader"] = Type(BaseType::Float, 3);
    declared["g_fTexSize"] = f1;
    for (int n = 1; n <= 32; ++n) declared["q" + std::to_string(n)] = f1;
    for (int k = 0; k < 8; ++k) declared[qVecName(k)] = f4;
}

// Every line ends with a newline, the last included, so blocks can be appended one after another.
std::string joinLines(const char* const* lines, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += lines[i];
        out += '\n';
    }
    return out;
}

// One to four letters from either set. The sets may be mixed, so "xg" passes, while "xyzwx" fails
// for its length. A struct field with such a name would be taken for a swizzle too.
bool isSwizzle(const std::string& member) {
    if (member.empty() || member.size() > 4) return false;
    for (char c : member)
        if (std::string_view("xyzwrgba").find(c) == std::string_view::npos) return false;
    return true;
}

// The number of components the object must have for this swizzle to be valid: "yx" needs 2, "b"
// needs 3. Letter order and repeats do not matter, and an empty text gives 0.
int swizzleReach(const std::string& member) {
    int highest = 0;
    for (char c : member) highest = std::max(highest, componentReach(c));
    return highest;
}

bool isComparison(const std::string& op) {
    return op == "<" || op == ">" || op == "<=" || op == ">=" || op == "==" || op == "!=";
}

bool isSamplerKind(BaseType base) {
    return base == BaseType::Sampler2D || base == BaseType::Sampler3D ||
           base == BaseType::Texture2D || base == BaseType::Texture3D;
}

// Top-level declarations come first, then functions placed directly in the body. This order
// decides which definition of a repeated name is registered last. The pointers belong to the
// program and are valid only as long as it is.
std::vector<const FunctionDef*> functionDefs(const Program& program) {
    std::vector<const FunctionDef*> out;
    for (const auto& d : program.decls)
        if (d->kind == StmtKind::FunctionDef)
            out.push_back(static_cast<const FunctionDef*>(d.get()));
    if (program.body)
        for (const auto& s : program.body->statements)
            if (s->kind == StmtKind::FunctionDef)
                out.push_back(static_cast<const FunctionDef*>(s.get()));
    return out;
}

// Enters blocks but not branches or loops, so only variables declared at the outer level are
// collected. Samplers are left out because they are not ordinary variables in the output.
void collectGlobalVars(const Stmt* stmt, NamedTypes& out) {
    if (stmt == nullptr) return;
    if (stmt->kind == StmtKind::Block) {
        for (const auto& s : static_cast<const BlockStmt*>(stmt)->statements)
            collectGlobalVars(s.get(), out);
    } else if (stmt->kind == StmtKind::VarDecl) {
        const auto* decl = static_cast<const VarDeclStmt*>(stmt);
        if (!isSamplerKind(decl->type.base)) out.emplace_back(decl->name, decl->type);
    }
}

// Looks only at direct children, and unlike the other collectors keeps sampler names, since the
// set answers whether a name is taken rather than what type it has.
void collectTopLevelVarNames(const Program& program, std::unordered_set<std::string>& out) {
    for (const auto& d : program.decls)
        if (d->kind == StmtKind::VarDecl)
            out.insert(static_cast<const VarDeclStmt*>(d.get())->name);
    if (program.body)
        for (const auto& s : program.body->statements)
            if (s->kind == StmtKind::VarDecl)
                out.insert(static_cast<const VarDeclStmt*>(s.get())->name);
}

// Goes into every nested statement, so variables declared inside loops and branches are included.
// A name declared twice appears twice, in tree order, and callers must cope with the repeats.
void collectAllVarDecls(const Stmt* stmt, NamedTypes& out) {
    if (stmt == nullptr) return;
    if (stmt->kind == StmtKind::VarDecl) {
        const auto* decl = static_cast<const VarDeclStmt*>(stmt);
        if (!isSamplerKind(decl->type.base)) out.emplace_back(decl->name, decl->type);
        return;
    }
    tree::forEachChild(
        stmt, [](const Expr*) {}, [&out](const Stmt* s) { collectAllVarDecls(s, out); });
}

// Only the first loop matters for each helper, so the scan of its body stops there.
std::unordered_set<std::string> helpersWithForLoops(const Program& program) {
    std::unordered_set<std::string> out;
    for (const FunctionDef* fn : functionDefs(program)) {
        if (!fn->body) continue;
        for (const auto& s : fn->body->statements) {
            if (walkers::containsForLoop(s.get())) {
                out.insert(fn->name);
                break;
            }
        }
    }
    return out;
}

// Adds to out the helpers, among those given, that are called from a for loop in these statements.
// Blocks and braced branches are searched for loops; once a loop is found, the names called in it
// are gathered and filtered.
void addHelpersCalledInLoops(const StmtList& statements,
                             const std::unordered_set<std::string>& helpers,
                             std::unordered_set<std::string>& out) {
    for (const auto& s : statements) {
        const Stmt* stmt = s.get();
        if (stmt->kind == StmtKind::Block) {
            addHelpersCalledInLoops(static_cast<const BlockStmt*>(stmt)->statements, helpers, out);
        } else if (stmt->kind == StmtKind::If) {
            const auto* ifs = static_cast<const IfStmt*>(stmt);
            for (const Stmt* branch : {ifs->thenBranch.get(), ifs->elseBranch.get()}) {
                if (branch != nullptr && branch->kind == StmtKind::Block)
                    addHelpersCalledInLoops(static_cast<const BlockStmt*>(branch)->statements,
                                            helpers, out);
            }
        } else if (stmt->kind == StmtKind::For) {
            // The condition and step run on every pass like the body, so calls there count too.
            // The initializer runs once and is not collected.
            const auto* loop = static_cast<const ForStmt*>(stmt);
            std::unordered_set<std::string> called;
            walkers::collectCallNamesInStmt(loop->body.get(), called);
            walkers::collectCallNames(loop->condition.get(), called);
            walkers::collectCallNames(loop->increment.get(), called);
            for (const std::string& name : called)
                if (helpers.count(name) != 0) out.insert(name);
        }
    }
}

// Records for each variable the highest component that any swizzle reads from it: after "c.xy" and
// "c.w" the entry for c is 4. Only swizzles directly on a name count, so "f(c).w" says nothing
// about c.
void scanExprWidest(const Expr* expr, std::unordered_map<std::string, int>& widest) {
    if (expr == nullptr) return;
    if (expr->kind == ExprKind::MemberAccess) {
        const auto* m = static_cast<const MemberAccessExpr*>(expr);
        if (m->object->kind == ExprKind::Identifier && isSwizzle(m->member)) {
            // A name seen for the first time starts at 0, so the maximum also covers the first
            // swizzle.
            int& entry = widest[static_cast<const IdentifierExpr*>(m->object.get())->name];
            entry = std::max(entry, swizzleReach(m->member));
        }
    }
    tree::forEachChild(expr, [&widest](const Expr* child) { scanExprWidest(child, widest); });
}

void scanStmtWidest(const Stmt* stmt, std::unordered_map<std::string, int>& widest,
                    const std::unordered_set<std::string>& shadowedBuiltins) {
    if (stmt == nullptr) return;
    const auto expr = [&](const Expr* e) { scanExprWidest(e, widest); };
    const auto sub = [&](const Stmt* s) { scanStmtWidest(s, widest, shadowedBuiltins); };
    switch (stmt->kind) {
        case StmtKind::VarDecl: {
            const auto* d = static_cast<const VarDeclStmt*>(stmt);
            if (!d->init) return;
            if (shadowedBuiltins.count(d->name) == 0) {
                expr(d->init.get());
                return;
            }
            // In the initializer of a variable that shadows a builtin, the name still means the
            // builtin, so what is read there says nothing about the new variable. The scan runs as
            // usual for the other names, and this name's entry is then put back.
            const auto before = widest.find(d->name);
            const int previous = before == widest.end() ? 0 : before->second;
            expr(d->init.get());
            // Recorded entries are at least 1, so 0 can stand for no entry. For "float2 bass =
            // bass.xx" the scan adds bass with 1, and the erase removes it again.
            if (previous == 0)
                widest.erase(d->name);
            else
                widest[d->name] = previous;
            return;
        }
        case StmtKind::For: {
            // A loop's step is not scanned.
            const auto* s = static_cast<const ForStmt*>(stmt);
            sub(s->init.get());
            expr(s->condition.get());
            sub(s->body.get());
            return;
        }
        default:
            tree::forEachChild(stmt, expr, sub);
            return;
    }
}

// A declaration wins unless its own type is unknown. The expression must not be null.
Type knownTypeOf(const Expr* expr, const std::unordered_map<std::string, Type>& declared) {
    if (expr->kind == ExprKind::Identifier) {
        const auto it = declared.find(static_cast<const IdentifierExpr*>(expr)->name);
        if (it != declared.end() && it->second.base != BaseType::Unknown) return it->second;
    }
    return expr->type;
}

// True only when the value is certain, because emitOperation then divides without _md_div. A
// literal may carry one minus sign; booleans and all other expressions give false.
bool isNonZeroLiteral(const Expr* expr) {
    if (expr == nullptr) return false;
    const LiteralExpr* literal = nullptr;
    if (expr->kind == ExprKind::Literal) {
        literal = static_cast<const LiteralExpr*>(expr);
    } else if (expr->kind == ExprKind::Unary) {
        const auto* u = static_cast<const UnaryExpr*>(expr);
        if (u->op == "-" && u->operand->kind == ExprKind::Literal)
            literal = static_cast<const LiteralExpr*>(u->operand.get());
    }
    if (literal == nullptr || literal->type.base == BaseType::Bool) return false;
    const char* text = literal->value.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // Text that does not start with a number gives false, and so does a value outside the range of
    // double: "1e-400" is not zero as written but cannot be told apart from it after parsing.
    if (end == text || errno == ERANGE) return false;
    return value != 0.0;
}

// Names, literals and one member read from a name, such as "v.x", can be written twice without
// repeating work. Calls and deeper expressions cannot. The expression must not be null.
bool isCheapToRepeat(const Expr* expr) {
    if (expr->kind == ExprKind::Identifier || expr->kind == ExprKind::Literal) return true;
    return expr->kind == ExprKind::MemberAccess &&
           static_cast<const MemberAccessExpr*>(expr)->object->kind == ExprKind::Identifier;
}

// Outside the warp shader, the point-sampled main names mean the previous frame. This test must
// come before the table, which would answer texMain for both. An unknown name is returned
// unchanged, and callers compare to detect that.
std::string mapSamplerToTexture(const std::string& samplerName, bool isWarp) {
    if (!isWarp && (samplerName == "sampler_pw_main" || samplerName == "sampler_pc_main"))
        return "texPrevFrame";
    const auto& table = samplerTable();
    const auto it = table.find(samplerName);
    return it != table.end() ? it->second : samplerName;
}

// Accepts a name with or without the "sampler_" prefix. "noise_lq" has no entry of its own, but
// "sampler_noise_lq" leads to texNoiseLQ. A prefixed name that is not in the table is kept as it
// is, and a bare one gains the prefix only if the result is among the extra textures.
std::string textureOfSamplerName(const std::string& name, bool isWarp,
                                 const std::vector<std::string>& extraTextures) {
    if (std::string mapped = mapSamplerToTexture(name, isWarp); mapped != name) return mapped;
    if (name.rfind("sampler_", 0) == 0) return name;
    const std::string prefixed = "sampler_" + name;
    if (std::string mapped = mapSamplerToTexture(prefixed, isWarp); mapped != prefixed)
        return mapped;
    for (const std::string& extra : extraTextures)
        if (extra == prefixed) return prefixed;
    return name;
}

// Filter and wrap letters in the sampler's name outrank the texture, so "sampler_pw_noise_lq" is
// point-sampled while "sampler_noise_lq" gets samplerNoise. Names with "_fw_" have no test of
// their own and are decided by the texture.
std::string selectSampler(const std::string& samplerName, const std::string& textureName) {
    if (samplerName.find("_pw_") != std::string::npos) return "samplerPointWrap";
    if (samplerName.find("_pc_") != std::string::npos) return "samplerPointClamp";
    if (samplerName.find("_fc_") != std::string::npos) return "samplerMainClamp";
    if (textureName.find("texNoise") != std::string::npos) return "samplerNoise";
    if (textureName.find("texBlur") != std::string::npos) return "samplerMainClamp";
    return "samplerMain";
}

NameSet NameSet::intrinsicsAnd(std::initializer_list<const char*> extra) {
    NameSet set{"abs",     "acos",     "asin",  "atan", "ceil", "clamp",      "cos",
                "cross",   "distance", "dot",   "exp",  "exp2", "floor",      "fma",
                "length",  "log",      "log2",  "max",  "min",  "normalize",  "pow",
                "reflect", "refract",  "round", "sign", "sin",  "smoothstep", "sqrt",
                "step",    "tan",      "trunc"};
    set.names_.insert(extra.begin(), extra.end());
    return set;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) out += ", ";
        out += pieces[i];
    }
    return out;
}

// Up to six significant digits without trailing zeros, so 1.0 is written as "1" and 0.5 as "0.5".
// The longest output, with sign and exponent, fits the buffer easily.
std::string formatG(float value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value));
    return buf;
}

// Shifts a coordinate by whole or partial texels: x = 1 and y = -1 add one texel's width and
// subtract one texel's height. The outer parentheses let the result be used as an operand or
// argument.
std::string texelOffsetCoordinate(const std::string& c, const std::string& vec2, float x, float y) {
    return "(" + c + " + " + vec2 + "(" + formatG(x) + " / _md_u.texsize_x, " + formatG(y) +
           " / _md_u.texsize_y))";
}

// Splits a constant exponent into factors so a power can be taken in steps: "12.0" gives 4 and 3,
// since x^12 is (x^4)^3. An empty result means the literal is not a whole number from 5 to 64, or
// has a prime factor above 3.
std::vector<int> powFactors(const std::string& literal) {
    // Digits, then at most a point and zeros (the lexer has dropped any suffix letter); read
    // by hand, since strtod follows the process's locale.
    int n = 0;
    std::size_t at = 0;
    // Stops as soon as n passes 64, so a long row of digits cannot overflow; n is at most 64 * 10
    // + 9 = 649 here, and the range test below rejects it.
    for (; at < literal.size() && literal[at] >= '0' && literal[at] <= '9' && n <= 64; ++at)
        n = n * 10 + (literal[at] - '0');
    if (at == 0) return {};
    if (at < literal.size() && literal[at] == '.') ++at;
    while (at < literal.size() && literal[at] == '0') ++at;
    // Anything still unread, such as the 5 in "12.5", shows that the exponent is not whole.
    if (at != literal.size() || n < 5 || n > 64) return {};
    std::vector<int> factors;
    // Trying 4 before 2 keeps the list short: 16 gives 4, 4 and 8 gives 4, 2. The product of the
    // factors is the exponent.
    for (const int f : {4, 3, 2}) {
        while (n % f == 0) {
            factors.push_back(f);
            n /= f;
        }
    }
    // What remains is a factor that 2 and 3 do not divide: 10 leaves 5, so no partial list is
    // returned.
    if (n != 1) return {};
    return factors;
}

// True only when the first parenthesis closes at the very end. "(a) + (b)" starts and ends with
// parentheses, but its first one closes at the third character, so it still needs a pair of its
// own.
bool isParenthesized(const std::string& text) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) return i + 1 == text.size();
    }
    return false;
}

// An argument that is not a plain name yields an empty string; the argument must not be null.
std::string samplerNameOf(const Expr* argument) {
    return argument->kind == ExprKind::Identifier
               ? static_cast<const IdentifierExpr*>(argument)->name
               : std::string();
}

// Writes the luminance and arc functions as source text. t holds the names of the float types with
// one to four components, in that order, and q is put before every function. Four components drop
// the last, and three are used directly. The weights add up to 1.10, so a white input gives 1.1.
std::string parityLibraryHead(const std::string& q, const std::string (&t)[4]) {
    const std::string& s = t[0];
    std::string out;
    out +=
        q + s + " _md_lum(" + t[3] + " c) { return dot(c.xyz, " + t[2] + "(0.32, 0.49, 0.29)); }\n";
    out += q + s + " _md_lum(" + t[2] + " c) { return dot(c, " + t[2] + "(0.32, 0.49, 0.29)); }\n";
    // Two components are filled up with a zero so the same weights apply. The scalar version below
    // returns its input unweighted.
    out += q + s + " _md_lum(" + t[1] + " c) { return dot(" + t[2] + "(c, 0.0), " + t[2] +
           "(0.32, 0.49, 0.29)); }\n";
    out += q + s + " _md_lum(" + s + " c) { return c; }\n";
    out += "\n";
    out += "// D3D9 shader-model 2/3 asin/acos polynomial, including rsq's abs input.\n";
    // The scalar function comes before the vector ones, which call it for each component.
    out += q + s + " _md_acos(" + s + " x) {\n";
    out += "    " + s + " a = abs(x);\n";
    out += "    " + s + " p = ((-0.018729 * a + 0.074261) * a - 0.212114) * a + 1.570729;\n";
    // The abs keeps the root real when the input lies outside -1 to 1.
    out += "    " + s + " c = sqrt(abs(1.0 - a));\n";
    // The polynomial covers non-negative inputs, and a negative one is mirrored: p * c - 2 * c * p
    // + 3.141593 is pi minus the value for |x|. At x = 1 the root is 0 and the result 0; at x = -1
    // it is 3.141593.
    out += "    return p * c + (x < 0.0 ? -2.0 * c * p + 3.141593 : 0.0);\n";
    out += "}\n";
    const char* const components[] = {"x", "y", "z", "w"};
    // For n = 2 the body is a constructor of "_md_acos(x.x), _md_acos(x.y)".
    for (int n = 2; n <= 4; ++n) {
        const std::string& v = t[n - 1];
        out += q + v + " _md_acos(" + v + " x) { return " + v + "(";
        for (int k = 0; k < n; ++k)
            out += std::string(k != 0 ? ", " : "") + "_md_acos(x." + components[k] + ")";
        out += "); }\n";
    }
    // Uses asin(x) = pi/2 - acos(x), so it inherits the error of the polynomial: at x = 0 it gives
    // 1.570796 - 1.570729, about 0.00007 rather than 0.
    out += q + s + " _md_asin(" + s + " x) { return -_md_acos(x) + 1.570796; }\n";
    return out;
}

}  // namespace visualizer::hlsl::rules

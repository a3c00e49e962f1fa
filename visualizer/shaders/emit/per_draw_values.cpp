/*
 * Finds subexpressions of the main body that have one value for a whole draw and packs them into
 * four-component slots. A first walk over the program gathers the names it declares and writes;
 * the built-ins that survive, and the locals built on them, become the leaves a shared value may
 * read. A second walk over the body takes the largest subtrees made of such leaves, merges alike
 * ones by a text key and places the costliest first. The first walk has to finish before leaves
 * are chosen, because a write anywhere in the program disqualifies a name.
 */
#include "visualizer/shaders/emit/per_draw_values.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "visualizer/shaders/frontend/stmt.h"
#include "visualizer/shaders/frontend/tree_children.h"
#include "visualizer/shaders/frontend/tree_walkers.h"

namespace visualizer::hlsl {

namespace {

using Names = std::unordered_set<std::string>;

// The name a written expression stores through: x, x.yz, x[i] all write x.
const Expr* storedRoot(const Expr* expr) {
    while (expr != nullptr) {
        if (expr->kind == ExprKind::MemberAccess) {
            expr = static_cast<const MemberAccessExpr*>(expr)->object.get();
        } else if (expr->kind == ExprKind::ArrayAccess) {
            expr = static_cast<const ArrayAccessExpr*>(expr)->array.get();
        } else {
            return expr;
        }
    }
    // Reached when the expression, or a link on the way to its root, is null.
    return nullptr;
}

// A root that is not an identifier, such as a call's result, names no variable, so nothing is
// recorded.
void addStored(const Expr* target, Names& written) {
    const Expr* root = storedRoot(target);
    if (root != nullptr && root->kind == ExprKind::Identifier)
        written.insert(static_cast<const IdentifierExpr*>(root)->name);
}

bool isIncrement(const std::string& op) { return op == "++" || op == "--"; }

// The argument positions an intrinsic writes through.
bool writesArgument(const std::string& call, std::size_t index) {
    // sincos(x, s, c) stores into its second and third arguments, modf(x, i) and frexp(x, e) into
    // their second.
    if (call == "sincos") return index >= 1;
    if (call == "modf" || call == "frexp") return index == 1;
    return false;
}

// Names the program declares, its functions, and names it writes anywhere.
struct ProgramNames {
    Names functions;
    Names declared;
    // Names declared more than once: a parameter, a global or a local of another scope.
    Names redeclared;
    Names written;

    // Scopes are not told apart: the second declaration of a name anywhere in the program puts it
    // in `redeclared`, since a bare name could then mean either variable.
    void declare(const std::string& name) {
        if (!declared.insert(name).second) redeclared.insert(name);
    }

    void expr(const Expr* e) {
        if (e == nullptr) return;
        switch (e->kind) {
            case ExprKind::Binary: {
                const auto* b = static_cast<const BinaryExpr*>(e);
                // An assignment written inside an expression.
                if (b->op.size() >= 1 && b->op.back() == '=' && b->op != "==" && b->op != "!=" &&
                    b->op != "<=" && b->op != ">=") {
                    // Compound forms such as += and *= end in '=' as well, and so do the four
                    // comparisons ruled out above.
                    addStored(b->left.get(), written);
                }
                break;
            }
            case ExprKind::Unary:
                if (isIncrement(static_cast<const UnaryExpr*>(e)->op))
                    addStored(static_cast<const UnaryExpr*>(e)->operand.get(), written);
                break;
            case ExprKind::PostfixUnary:
                addStored(static_cast<const PostfixUnaryExpr*>(e)->operand.get(), written);
                break;
            case ExprKind::FunctionCall: {
                const auto* c = static_cast<const FunctionCallExpr*>(e);
                for (std::size_t i = 0; i < c->args.size(); ++i) {
                    // A function of the program may write any argument (out, inout).
                    if (functions.count(c->name) != 0 || writesArgument(c->name, i))
                        addStored(c->args[i].get(), written);
                }
                break;
            }
            default:
                break;
        }
        // The walk goes on below a write, so that a = (b = c) records both a and b.
        tree::forEachChild(e, [this](const Expr* child) { expr(child); });
    }

    void stmt(const Stmt* s) {
        if (s == nullptr) return;
        switch (s->kind) {
            case StmtKind::VarDecl:
                declare(static_cast<const VarDeclStmt*>(s)->name);
                break;
            case StmtKind::Assignment:
                addStored(static_cast<const AssignmentStmt*>(s)->target.get(), written);
                break;
            // Parameters and locals of a function go into the same sets as the main body's names.
            // A parameter called time therefore keeps the built-in time from being shared, even
            // though the main body never sees that parameter.
            case StmtKind::FunctionDef: {
                const auto* f = static_cast<const FunctionDef*>(s);
                for (const FunctionParam& p : f->params) declare(p.name);
                stmt(f->body.get());
                return;
            }
            case StmtKind::StructDef:
                declare(static_cast<const StructDef*>(s)->name);
                return;
            default:
                break;
        }
        // Assignments and declarations come here too, since their expressions may hold further
        // writes, such as an increment in an initialiser.
        tree::forEachChild(
            s, [this](const Expr* e) { expr(e); }, [this](const Stmt* inner) { stmt(inner); });
    }
};

// Looks at the direct statements of the list only, not inside blocks.
void collectFunctions(const StmtList& statements, Names& functions) {
    for (const auto& s : statements) {
        if (s->kind == StmtKind::FunctionDef)
            functions.insert(static_cast<const FunctionDef*>(s.get())->name);
    }
}

// A list of what is allowed: assignments and compound assignments are not in it, so a subtree
// holding one is never shared.
bool isOperator(const std::string& op) {
    static const Names kOperators = {"+",  "-",  "*",  "/",  "%", "<", ">", "<=", ">=",
                                     "==", "!=", "&&", "||", "&", "|", "^", "<<", ">>"};
    return kOperators.count(op) != 0;
}

// The names a per-draw value may read: per-frame values (the built-ins and the locals set from
// them) and the locals that hold numbers alone.
struct Leaves {
    Names perFrame;
    Names numbers;
};

// Whether every leaf of the subtree is a number or a per-draw name and every inner node a pure
// operation; `readsBuiltin` is set when a per-frame name is among the leaves.
bool perDrawOnly(const Expr* e, const Leaves& names, bool& readsBuiltin) {
    if (e == nullptr) return false;
    switch (e->kind) {
        case ExprKind::Literal:
            return true;
        case ExprKind::Identifier: {
            const std::string& name = static_cast<const IdentifierExpr*>(e)->name;
            const bool perFrame = names.perFrame.count(name) != 0;
            // The flag only gathers and is never cleared, so the caller starts it at false. It may
            // be set even when the result is false, and means something only when the result is
            // true.
            readsBuiltin = readsBuiltin || perFrame;
            return perFrame || names.numbers.count(name) != 0;
        }
        case ExprKind::Binary:
            if (!isOperator(static_cast<const BinaryExpr*>(e)->op)) return false;
            break;
        case ExprKind::Unary:
            if (isIncrement(static_cast<const UnaryExpr*>(e)->op)) return false;
            break;
        case ExprKind::PostfixUnary:
            return false;
        case ExprKind::FunctionCall:
            if (!per_draw::isPureIntrinsic(static_cast<const FunctionCallExpr*>(e)->name))
                return false;
            break;
        // Ternaries, constructors, member and array accesses and casts write nothing themselves,
        // so their children decide: _qa.x is shared if _qa is.
        default:
            break;
    }
    return tree::everyChild(
        e, [&](const Expr* child) { return perDrawOnly(child, names, readsBuiltin); });
}

// A slot has four float components, so matrices and values of other base types stay per pixel.
bool fitsSlot(const Type& type) {
    return type.base == BaseType::Float && type.matrixRows == 0 && type.width >= 1 &&
           type.width <= 4;
}

// Finds the largest per-draw subtrees of a statement tree.
class Finder {
public:
    explicit Finder(const Leaves& names) : names_(names) {}

    // One distinct value: `expr` is its first occurrence, `all` holds every occurrence, and `cost`
    // is their sum.
    struct Found {
        std::string key;
        const Expr* expr;
        int width;
        int cost;
        std::vector<const Expr*> all;
    };
    std::vector<Found> found;

    // Works from the top down and stops at the first subtree that qualifies, which makes it the
    // largest and keeps its parts from being taken again. In cos(time) * uv.x the product fails on
    // uv, so the walk descends and takes cos(time) at cost 4.
    void expr(const Expr* e) {
        if (e == nullptr) return;
        bool readsBuiltin = false;
        if (perDrawOnly(e, names_, readsBuiltin) && readsBuiltin && fitsSlot(e->type)) {
            const int c = per_draw::cost(e);
            if (c >= per_draw::kMinCost) {
                add(e, c);
                return;
            }
        }
        children(e);
    }

    void stmt(const Stmt* s) {
        if (s == nullptr) return;
        if (s->kind == StmtKind::Assignment) {
            // The target is written, so none of it is a per-draw value; an index in it is
            // read, and seldom worth a lookup.
            expr(static_cast<const AssignmentStmt*>(s)->value.get());
            return;
        }
        const auto onExpr = [this](const Expr* e) { expr(e); };
        const auto onStmt = [this](const Stmt* inner) { stmt(inner); };
        if (s->kind == StmtKind::For) {
            // A loop's step stays as it is written.
            const auto* f = static_cast<const ForStmt*>(s);
            onStmt(f->init.get());
            onExpr(f->condition.get());
            onStmt(f->body.get());
            return;
        }
        // Branches, blocks and declarations are searched through their children, so a shared value
        // may come from code nested at any depth.
        tree::forEachChild(s, onExpr, onStmt);
    }

private:
    // Repeats add up: sin(q1) written three times counts 12 and is placed ahead of a single
    // expression of cost 9. The width is compared as well as the key, because the key leaves out
    // the types of names and operators while the slot space depends on the width.
    void add(const Expr* e, int c) {
        const std::string key = per_draw::structureKey(e);
        for (Found& f : found) {
            if (f.key == key && f.width == e->type.width) {
                f.all.push_back(e);
                f.cost += c;
                return;
            }
        }
        found.push_back({key, e, e->type.width, c, {e}});
    }

    void children(const Expr* e) {
        // An increment's operand is written, as an assignment's target is.
        if (e->kind == ExprKind::PostfixUnary) return;
        tree::forEachChild(e, [this](const Expr* child) { expr(child); });
    }

    // Held by reference, so the Leaves passed in must outlive the Finder.
    const Leaves& names_;
};

// The per-frame built-ins every pixel of a draw shares, besides q1–q32 and their vectors
// _qa–_qh.
constexpr const char* kSharedBuiltins[] = {
    "time",
    "fps",
    "frame",
    "bass",
    "mid",
    "treb",
    "vol",
    "vol_att",
    "bass_att",
    "mid_att",
    "treb_att",
    "texsize",
    "texsize_noise_lq",
    "texsize_noise_mq",
    "texsize_noise_hq",
    "texsize_noise_vol_lq",
    "texsize_noise_vol_hq",
    "texsize_noisevol_lq",
    "texsize_noisevol_hq",
    "aspect",
    "rand_frame",
    "rand_preset",
    "roam_cos",
    "roam_sin",
    "slow_roam_cos",
    "slow_roam_sin",
    "rot_s1",
    "rot_s2",
    "rot_s3",
    "rot_s4",
    "rot_d1",
    "rot_d2",
    "rot_d3",
    "rot_d4",
    "rot_f3",
    "_c0",
    "_c1",
    "_c2",
    "_c3",
    "g_fTexSize",
};

}  // namespace

namespace per_draw {

// The set is built once, on the first call, from the table above plus q1 to q32 and _qa to _qh. It
// says nothing of what a program does with the names; findPerDrawValues checks that separately.
bool isPerDrawBuiltin(const std::string& name) {
    static const Names kNames = [] {
        Names n(std::begin(kSharedBuiltins), std::end(kSharedBuiltins));
        for (int i = 1; i <= 32; ++i) n.insert("q" + std::to_string(i));
        for (char c = 'a'; c <= 'h'; ++c) n.insert(std::string("_q") + c);
        return n;
    }();
    return kNames.count(name) != 0;
}

namespace {

// Shared by cost(), which weighs these at 4, and isPureIntrinsic(), which accepts them. A name
// added here is thereby also declared free of side effects and of any dependence on the pixel.
const Names& costlyIntrinsics() {
    static const Names kNames = {"sin",   "cos",       "tan",    "asin",     "acos",      "atan",
                                 "atan2", "sinh",      "cosh",   "tanh",     "exp",       "exp2",
                                 "log",   "log2",      "log10",  "pow",      "sqrt",      "rsqrt",
                                 "fmod",  "normalize", "length", "distance", "smoothstep"};
    return kNames;
}

}  // namespace

// A name in neither list counts as impure, so an intrinsic left out of both simply stays per
// pixel.
bool isPureIntrinsic(const std::string& name) {
    static const Names kNames = {
        "abs",      "sign", "floor", "ceil", "frac",  "round",   "trunc",   "min", "max", "clamp",
        "saturate", "lerp", "step",  "dot",  "cross", "degrees", "radians", "lum", "mul"};
    return kNames.count(name) != 0 || costlyIntrinsics().count(name) != 0;
}

// Sums the weights of the whole subtree: sin(q1 * 0.5) is 4 for the call plus 1 for the product, 5
// in all, while time + 1 is 1 and falls below kMinCost.
int cost(const Expr* e) {
    if (e == nullptr) return 0;
    int own = 0;
    switch (e->kind) {
        case ExprKind::Identifier: {
            // The roam built-ins are four cosines or sines each, worked out where they are read.
            const std::string& name = static_cast<const IdentifierExpr*>(e)->name;
            // The 16 is four calls at the weight of 4, so a bare roam_cos is worth a slot by
            // itself. Other names cost 0, including a local whose initialiser is expensive.
            return name.find("roam_") != std::string::npos ? 16 : 0;
        }
        case ExprKind::Binary:
            // A division by anything but a number is a guarded division.
            own = static_cast<const BinaryExpr*>(e)->op == "/" ? 2 : 1;
            break;
        case ExprKind::Unary:
        case ExprKind::Ternary:
            own = 1;
            break;
        case ExprKind::FunctionCall:
            own = costlyIntrinsics().count(static_cast<const FunctionCallExpr*>(e)->name) != 0 ? 4
                                                                                               : 1;
            break;
        case ExprKind::PostfixUnary:
            return 0;
        // Literals, constructors, member and array accesses and casts add nothing of their own;
        // their children are still counted.
        default:
            break;
    }
    int total = own;
    tree::forEachChild(e, [&total](const Expr* child) { total += cost(child); });
    return total;
}

// Brackets keep the grouping, so a - (b - c) and (a - b) - c get different keys. The match is by
// form and not by value: q1 * 2 and 2 * q1 count as two values.
std::string structureKey(const Expr* e) {
    if (e == nullptr) return "";
    const std::string type = e->type.toString();
    switch (e->kind) {
        case ExprKind::Literal:
            // The type is part of the key, so literals spelled alike but typed differently stay
            // apart.
            return static_cast<const LiteralExpr*>(e)->value + ":" + type;
        case ExprKind::Identifier:
            // The name is enough: built-ins the program declares and locals declared twice never
            // become leaves, so among shared subtrees one name means one value.
            return static_cast<const IdentifierExpr*>(e)->name;
        case ExprKind::Binary: {
            const auto* b = static_cast<const BinaryExpr*>(e);
            return "(" + structureKey(b->left.get()) + b->op + structureKey(b->right.get()) + ")";
        }
        case ExprKind::Unary: {
            const auto* u = static_cast<const UnaryExpr*>(e);
            return "(" + u->op + structureKey(u->operand.get()) + ")";
        }
        case ExprKind::Ternary: {
            const auto* t = static_cast<const TernaryExpr*>(e);
            return "(" + structureKey(t->condition.get()) + "?" + structureKey(t->thenExpr.get()) +
                   ":" + structureKey(t->elseExpr.get()) + ")";
        }
        case ExprKind::FunctionCall: {
            const auto* c = static_cast<const FunctionCallExpr*>(e);
            std::string out = c->name + "(";
            for (const auto& a : c->args) out += structureKey(a.get()) + ",";
            return out + ")";
        }
        case ExprKind::ConstructorCall: {
            const auto* c = static_cast<const ConstructorCallExpr*>(e);
            std::string out = c->constructedType.toString() + "{";
            for (const auto& a : c->args) out += structureKey(a.get()) + ",";
            return out + "}";
        }
        case ExprKind::MemberAccess: {
            const auto* m = static_cast<const MemberAccessExpr*>(e);
            return structureKey(m->object.get()) + "." + m->member;
        }
        case ExprKind::ArrayAccess: {
            const auto* a = static_cast<const ArrayAccessExpr*>(e);
            return structureKey(a->array.get()) + "[" + structureKey(a->index.get()) + "]";
        }
        case ExprKind::Cast: {
            const auto* c = static_cast<const CastExpr*>(e);
            return "(" + c->targetType.toString() + ")" + structureKey(c->operand.get());
        }
        default:
            // Only a postfix increment lands here, and perDrawOnly turns those down before a key
            // is asked for.
            return "?";
    }
}

}  // namespace per_draw

PerDrawValues findPerDrawValues(const Program& program, int maxSlots) {
    PerDrawValues out;
    // With no slots to fill or no body to search the result is empty, locals included.
    if (maxSlots <= 0 || !program.body) return out;
    ProgramNames names;
    // Function names have to be complete before any statement is walked. A call to a name not yet
    // in the set would be taken for an intrinsic, and writes through its out arguments would be
    // missed.
    collectFunctions(program.decls, names.functions);
    collectFunctions(program.body->statements, names.functions);
    for (const auto& s : program.decls) names.stmt(s.get());
    for (const auto& s : program.body->statements) names.stmt(s.get());
    Names perDraw;
    // Keeps a built-in only if the program nowhere declares it, writes it or uses its name for a
    // function.
    const auto consider = [&](const std::string& name) {
        if (per_draw::isPerDrawBuiltin(name) && names.declared.count(name) == 0 &&
            names.written.count(name) == 0 && names.functions.count(name) == 0) {
            perDraw.insert(name);
        }
    };
    for (const char* name : kSharedBuiltins) {
        consider(name);
    }
    for (int i = 1; i <= 32; ++i) consider("q" + std::to_string(i));
    // A q vector and its q variables are one value: a write to either changes both.
    for (int k = 0; k < 8; ++k) {
        const std::string vec = std::string("_q") + static_cast<char>('a' + k);
        // k = 0 ties _qa to q1 through q4, and k = 7 ties _qh to q29 through q32.
        bool all = per_draw::isPerDrawBuiltin(vec) && names.declared.count(vec) == 0 &&
                   names.written.count(vec) == 0;
        for (int i = 1; i <= 4; ++i) all = all && perDraw.count("q" + std::to_string(4 * k + i));
        if (all) {
            perDraw.insert(vec);
        } else {
            // One member lost loses the group: a write to q3 also drops q1, q2, q4 and _qa.
            for (int i = 1; i <= 4; ++i) perDraw.erase("q" + std::to_string(4 * k + i));
        }
    }
    // texsize_noisevol_* read texsize_noise_vol_*; the roam values read time.
    for (const char* level : {"lq", "hq"}) {
        if (perDraw.count(std::string("texsize_noise_vol_") + level) == 0)
            perDraw.erase(std::string("texsize_noisevol_") + level);
    }
    if (perDraw.count("time") == 0) {
        for (const char* roam : {"roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin"})
            perDraw.erase(roam);
    }

    // Locals worked out from per-frame values and numbers only, in the order the body declares
    // them, so that one may be built on another.
    Leaves leaves{std::move(perDraw), {}};
    // Names read by the statements before the one at hand: a local read before its declaration
    // is not the value it is set to.
    Names readBefore;
    // Only direct statements of the body can add a local here; a declaration inside a branch or
    // loop is seen merely as a source of reads.
    for (const auto& s : program.body->statements) {
        if (s->kind != StmtKind::VarDecl) {
            walkers::collectUsedIdentifiers(*s, readBefore);
            continue;
        }
        const auto* d = static_cast<const VarDeclStmt*>(s.get());
        // Asked before this statement's own names are added, so that the declaration does not
        // count as an earlier read of itself.
        const bool readEarlier = readBefore.count(d->name) != 0;
        walkers::collectUsedIdentifiers(*s, readBefore);
        if (!d->init || !fitsSlot(d->type) || readEarlier || names.redeclared.count(d->name) != 0 ||
            names.written.count(d->name) != 0 || names.functions.count(d->name) != 0)
            continue;
        bool readsBuiltin = false;
        // Leaves are added as the loop goes, so an initialiser can read only locals accepted
        // before it. With float k = 2.0 and then float s = sin(q1 * k), k joins the numbers and s,
        // which reads q1, the per-frame names.
        if (!perDrawOnly(d->init.get(), leaves, readsBuiltin)) continue;
        (readsBuiltin ? leaves.perFrame : leaves.numbers).insert(d->name);
        // Locals of numbers alone are listed too, since a shared value may read them.
        out.locals[d->name] = d;
    }

    // The search starts only now, when the leaves are complete.
    Finder finder(leaves);
    for (const auto& s : program.body->statements) {
        // Functions defined within the body are passed over, as their code is not part of the main
        // flow.
        if (s->kind != StmtKind::FunctionDef) finder.stmt(s.get());
    }
    std::vector<Finder::Found>& found = finder.found;
    // Costliest first, so that when slots run out the cheaper values are the ones left per pixel.
    // Equal costs keep the order in which they were found.
    std::stable_sort(
        found.begin(), found.end(),
        [](const Finder::Found& a, const Finder::Found& b) { return a.cost > b.cost; });
    // Components taken so far in each open slot, from 0 to 4.
    std::vector<int> used;
    for (const Finder::Found& f : found) {
        // Takes the first slot with enough room, and a value never straddles two. Widths 3, 2 and
        // 1 in that order go to slot 0 at offset 0, slot 1 at offset 0 (3 + 2 exceeds 4) and slot
        // 0 at offset 3.
        std::size_t slot = 0;
        while (slot < used.size() && used[slot] + f.width > 4) ++slot;
        if (slot == used.size()) {
            // Goes on instead of stopping, because a narrower value further down may still fit a
            // gap in an open slot.
            if (static_cast<int>(used.size()) == maxSlots) continue;
            used.push_back(0);
        }
        // The offset is the fill level before this value is added, so it has to be read ahead of
        // the next line.
        PerDrawValue value{f.expr, f.width, static_cast<int>(slot), used[slot], f.cost};
        used[slot] += f.width;
        // The size before the push is the index this value is about to get, so the mapping must
        // come first.
        for (const Expr* e : f.all) out.valueOf[e] = out.values.size();
        out.values.push_back(value);
    }
    out.slots = static_cast<int>(used.size());
    return out;
}

}  // namespace visualizer::hlsl

/*
 * Turns expression nodes into shader source text. emitExpr picks a method by node kind, and these
 * methods call it again for their operands, so text grows from the leaves up. Where an operand
 * must match its surroundings, emitWithConversion compares the type recorded in declaredVars, or
 * else the node's own, with the wanted one and wraps the text. Expressions listed in perDraw are
 * replaced by slot reads, and perDrawReference stores their text on first use.
 * perDrawSlotComponents must therefore run after the expressions have been written, or it finds no
 * text to put in the slots.
 */
#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/shaders/emit/emitter.h"
#include "visualizer/shaders/emit/emitter_rules.h"

namespace visualizer::hlsl {

namespace {

using rules::join;

// Indexed by a component count, not a position: entry 3 is ".xyz". Entry 0 is empty, and callers
// must keep the count within 0 to 4.
const char* const kSuffix[] = {"", ".x", ".xy", ".xyz", ".xyzw"};
const char kLetters[] = {'x', 'y', 'z', 'w'};

// The parentheses make the selection apply to the whole text: "a + b" with index 1 gives "(a +
// b).y", where the bare text would select from b alone. The index must be 0 to 3.
std::string component(const std::string& text, int index) {
    return "(" + text + ")." + kLetters[index];
}

// Decides which types emitWithConversion may convert; matrices, samplers, void and unknown types
// are left out and their text passes through unchanged.
bool isNumeric(BaseType base) {
    return base == BaseType::Bool || base == BaseType::Int || base == BaseType::Float;
}

}  // namespace

Type Emitter::knownTypeOf(const Expr* expr) const { return rules::knownTypeOf(expr, declaredVars); }

// Null gives an empty string, so optional parts of a node can be passed without a check.
std::string Emitter::emitExpr(const Expr* expr) {
    if (expr == nullptr) return "";
    // The lookup is by node address, so two equal-looking expressions are separate entries. It is
    // switched off while a per-draw value's own text is being written; otherwise the same node
    // would be found again and the call would never end.
    if (!writingPerDrawValue_ && !perDraw.valueOf.empty()) {
        if (const auto it = perDraw.valueOf.find(expr); it != perDraw.valueOf.end()) {
            // An empty reference means the planned width or base type does not match the
            // expression as now declared; the node is then written out in place.
            if (std::string reference = perDrawReference(it->second, expr); !reference.empty())
                return reference;
        }
    }
    switch (expr->kind) {
        case ExprKind::Literal:
            return emitLiteral(*static_cast<const LiteralExpr*>(expr));
        case ExprKind::Identifier:
            if (writingPerDrawValue_) {
                // The vertex stage has none of the body's locals.
                const auto it = perDraw.locals.find(static_cast<const IdentifierExpr*>(expr)->name);
                // The local is replaced by its initializer, converted to the type the local was
                // declared with. A local used inside that initializer is replaced in the same way,
                // because the flag is still set. The parentheses keep "a + b" whole when the local
                // was an operand of "*".
                if (it != perDraw.locals.end())
                    return "(" + emitWithConversion(it->second->init.get(), it->second->type) + ")";
            }
            return emitIdentifier(*static_cast<const IdentifierExpr*>(expr));
        case ExprKind::Binary:
            return emitBinary(*static_cast<const BinaryExpr*>(expr));
        case ExprKind::Unary:
            return emitUnary(*static_cast<const UnaryExpr*>(expr));
        case ExprKind::Ternary:
            return emitTernary(*static_cast<const TernaryExpr*>(expr));
        case ExprKind::FunctionCall:
            return emitFunctionCall(*static_cast<const FunctionCallExpr*>(expr));
        case ExprKind::ConstructorCall:
            return emitConstructorCall(*static_cast<const ConstructorCallExpr*>(expr));
        case ExprKind::MemberAccess:
            return emitMemberAccess(*static_cast<const MemberAccessExpr*>(expr));
        case ExprKind::ArrayAccess:
            return emitArrayAccess(*static_cast<const ArrayAccessExpr*>(expr));
        case ExprKind::Cast:
            return emitCast(*static_cast<const CastExpr*>(expr));
        case ExprKind::PostfixUnary: {
            const auto* p = static_cast<const PostfixUnaryExpr*>(expr);
            return emitExpr(p->operand.get()) + p->op;
        }
    }
    return "/* unknown expr */";
}

// A float literal without a point or exponent gets ".0" first, so "2" becomes "2.0" plus the
// dialect's suffix, while "1e3" only gains the suffix. Other literals keep their source text.
std::string Emitter::emitLiteral(const LiteralExpr& literal) const {
    if (literal.type.base != BaseType::Float) return literal.value;
    std::string out = literal.value;
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    return out + floatLiteralSuffix();
}

// The order of the tests matters: a sampler name wins over everything, and a builtin being read in
// the initializer of a variable that shadows it wins over that variable's rename.
std::string Emitter::emitIdentifier(const IdentifierExpr& identifier) const {
    const std::string& name = identifier.name;
    // The mapping hands back its input when it has no entry, so a changed name is the sign of a
    // match.
    if (std::string texture = mapSamplerToTexture(name); texture != name) return texture;
    if (builtinsInInitializer.count(name) != 0) return "_bi_" + name;
    if (const auto it = renames.find(name); it != renames.end()) return it->second;
    // A reserved name that no variable or helper accounts for has nothing to refer to, so a zero
    // stands in its place instead of a word the language keeps for itself.
    if (isReserved(name) && declaredVars.count(name) == 0 && topLevelVarNames.count(name) == 0 &&
        helperNames.count(name) == 0)
        return zeroScalar();
    return name;
}

// Both operands are brought to the type of the result, so float3 * float has its scalar side
// widened to three components. Matrices pass through emitWithConversion untouched, and so does the
// operand beside one when the result is a matrix; the cast below covers that operand when it is an
// integer or of unknown type.
void Emitter::emitArithmeticOperands(const BinaryExpr& b, std::string& l, std::string& r,
                                     bool castBesideMatrix) {
    const Expr* left = b.left.get();
    const Expr* right = b.right.get();
    l = emitWithConversion(left, b.type);
    r = emitWithConversion(right, b.type);
    if (!castBesideMatrix) return;
    const auto loose = [](const Expr* e) {
        return e->type.base == BaseType::Int || e->type.base == BaseType::Unknown;
    };
    // The operand is written again without conversion and wrapped in the scalar float type, so "m
    // * 2" multiplies by a float. When the left side is a matrix, only the right side can be cast.
    if (left->type.isMatrix() && loose(right))
        r = fp(1, 0) + "(" + emitExpr(right) + ")";
    else if (right->type.isMatrix() && loose(left))
        l = fp(1, 0) + "(" + emitExpr(left) + ")";
}

// No operator precedence is tracked anywhere in the emitter's binary output; the outer parentheses
// alone keep the grouping of the tree.
std::string Emitter::emitLogical(const BinaryExpr& b) {
    return "(" + emitCondition(b.left.get()) + " " + b.op + " " + emitCondition(b.right.get()) +
           ")";
}

std::string Emitter::emitPlainBinary(const BinaryExpr& b, bool castBesideMatrix) {
    std::string l;
    std::string r;
    // Only these four operators convert their operands to the result type. For a comparison the
    // result type says nothing about what is being compared, so its operands are written as they
    // are.
    if (b.op == "+" || b.op == "-" || b.op == "*" || b.op == "/") {
        emitArithmeticOperands(b, l, r, castBesideMatrix);
    } else {
        l = emitExpr(b.left.get());
        r = emitExpr(b.right.get());
    }
    return emitOperation(b, l, r);
}

std::string Emitter::emitOperation(const BinaryExpr& b, const std::string& l,
                                   const std::string& r) {
    // Division goes through _md_div unless the divisor is a literal known not to be zero: "a /
    // 2.0" stays a plain division, while "a / b" and "a / 0.0" become calls. Matrix operands keep
    // the plain operator.
    if (b.op == "/" && !b.left->type.isMatrix() && !b.right->type.isMatrix() &&
        !isNonZeroLiteral(b.right.get()))
        return "_md_div(" + l + ", " + r + ")";
    return "(" + l + " " + b.op + " " + r + ")";
}

// Both branches are converted to the type of the whole expression, so a scalar in one and a vector
// in the other end up with the same width.
std::string Emitter::emitTernary(const TernaryExpr& t) {
    return "(" + emitCondition(t.condition.get()) + " ? " +
           emitWithConversion(t.thenExpr.get(), t.type) + " : " +
           emitWithConversion(t.elseExpr.get(), t.type) + ")";
}

std::string Emitter::emitCast(const CastExpr& cast) {
    return emitTypeName(cast.targetType) + "(" + emitExpr(cast.operand.get()) + ")";
}

// A member that is not a swizzle is copied through as a field name. Swizzles need the object's
// width first, because a scalar operand is written as a constructor: for a float f, "f.xxx"
// becomes a three-component constructor around f, and "f.x" is just f.
std::string Emitter::emitMemberAccess(const MemberAccessExpr& access) {
    const std::string object = emitExpr(access.object.get());
    if (!rules::isSwizzle(access.member)) return object + "." + access.member;
    bool scalar = false;
    // The declared type outranks the node's own. While a shadowed builtin is read in its shadowing
    // variable's initializer, the name means the builtin, so the declared type must not make it
    // count as a scalar.
    if (access.object->kind == ExprKind::Identifier) {
        const std::string& name = static_cast<const IdentifierExpr*>(access.object.get())->name;
        const auto it = declaredVars.find(name);
        if (it != declaredVars.end())
            scalar = it->second.isScalar() && builtinsInInitializer.count(name) == 0;
        else
            scalar = access.object->type.isScalar();
    } else {
        scalar = access.object->type.isScalar();
    }
    if (!scalar) return object + "." + access.member;
    // A swizzle of a scalar repeats it.
    const int count = static_cast<int>(access.member.size());
    if (count == 1) return object;
    return emitVectorSplat(fp(count, 0), count, object);
}

std::string Emitter::emitArrayAccess(const ArrayAccessExpr& access) {
    const std::string base = emitExpr(access.array.get());
    const std::string index = emitExpr(access.index.get());
    // HLSL indexing picks a row. Where the dialect's index picks a column, transposing first makes
    // m[0] the row the preset asked for. The declared type is consulted, so a matrix variable is
    // recognised even if its node carries no type.
    if (dialect_.transposesMatrixIndexing && knownTypeOf(access.array.get()).isMatrix())
        return "transpose(" + base + ")[" + index + "]";
    return base + "[" + index + "]";
}

// Returns the expression's text, wrapped only when its type and the wanted one are both numeric,
// non-matrix and different.
std::string Emitter::emitWithConversion(const Expr* expr, const Type& type) {
    const std::string text = emitExpr(expr);
    Type source = knownTypeOf(expr);
    // An expression of unknown type is taken to be a float of whatever width can be worked out, so
    // its width can still be adjusted.
    if (source.base == BaseType::Unknown) source = Type(BaseType::Float, resolveExprWidth(expr));
    if (type.base == BaseType::Void || type.base == BaseType::Unknown) return text;
    if (source.base == type.base && source.width == type.width &&
        source.matrixRows == type.matrixRows)
        return text;
    if (!isNumeric(source.base) || !isNumeric(type.base) || source.isMatrix() || type.isMatrix())
        return text;
    return emitTypeConversion(text, source, type);
}

// The first matching rule returns, and width rules come before base rules. An int widened to
// float3 is handled by the splat alone, since the constructor named after the target type changes
// both at once.
std::string Emitter::emitTypeConversion(const std::string& x, const Type& from,
                                        const Type& to) const {
    if (from.base == to.base && from.width == to.width && from.matrixRows == to.matrixRows)
        return x;
    if (from.isScalar() && to.isVector()) return emitVectorSplat(emitTypeName(to), to.width, x);
    if (from.isVector() && to.isScalar()) return "(" + x + ").x";
    // Widening fills with zeros from two components, but from three to four the new component is
    // 1.0: a float3 c becomes a four-component constructor of "(c), 1.0". The last return serves 3
    // to 2 and 4 to 2.
    if (from.isVector() && to.isVector() && from.width != to.width) {
        if (from.width == 2 && to.width == 3) return fp(3, 0) + "((" + x + "), 0.0)";
        if (from.width == 2 && to.width == 4) return fp(4, 0) + "((" + x + "), 0.0, 0.0)";
        if (from.width == 3 && to.width == 4) return fp(4, 0) + "((" + x + "), 1.0)";
        if (from.width == 4 && to.width == 3) return "(" + x + ").xyz";
        return "(" + x + ").xy";
    }
    if (from.width != to.width) return x;
    if (from.base == BaseType::Int && to.base == BaseType::Float)
        return emitTypeName(to) + "(" + x + ")";
    if (from.base == BaseType::Float && to.base == BaseType::Int)
        return (dialect_.spellsIntCastWithWidth ? emitTypeName(to) : std::string("int")) + "(" + x +
               ")";
    if (from.base == BaseType::Bool && (to.base == BaseType::Int || to.base == BaseType::Float))
        return emitTypeName(to) + "(" + x + ")";
    if ((from.base == BaseType::Int || from.base == BaseType::Float) && to.base == BaseType::Bool)
        return convertToBool(x, from, to);
    return x;
}

// The scalar is written once and the constructor is relied on to repeat it, so this spelling needs
// the type name but not the count.
std::string Emitter::emitVectorSplat(const std::string& typeName, int,
                                     const std::string& scalar) const {
    return typeName + "(" + scalar + ")";
}

int Emitter::resolveExprWidth(const Expr* expr) const {
    return rules::resolveExprWidth(expr, declaredVars, overloadedHelpers, helperReturnTypes);
}

// Looks through signs and casts, so a cast of -1 counts as constant; arithmetic on two literals,
// such as 1 + 2, does not.
bool Emitter::isLiteralConstant(const Expr* expr) {
    if (expr == nullptr) return false;
    if (expr->kind == ExprKind::Literal) return true;
    if (expr->kind == ExprKind::Unary) {
        const auto* u = static_cast<const UnaryExpr*>(expr);
        return (u->op == "-" || u->op == "+") && isLiteralConstant(u->operand.get());
    }
    if (expr->kind == ExprKind::Cast)
        return isLiteralConstant(static_cast<const CastExpr*>(expr)->operand.get());
    return false;
}

bool Emitter::isNonZeroLiteral(const Expr* expr) { return rules::isNonZeroLiteral(expr); }

bool Emitter::isCheapToRepeat(const Expr* expr) { return rules::isCheapToRepeat(expr); }

void Emitter::scanStmtWidest(const Stmt* stmt, std::unordered_map<std::string, int>& widest) const {
    rules::scanStmtWidest(stmt, widest, shadowedBuiltins);
}

void Emitter::scanExprWidest(const Expr* expr, std::unordered_map<std::string, int>& widest) {
    rules::scanExprWidest(expr, widest);
}

// Makes the argument components add up to the target's. Exact totals pass through, a single scalar
// is repeated, surplus components are cut and missing ones are padded.
std::string Emitter::emitConstructorCall(const ConstructorCallExpr& ctor) {
    const Type& target = ctor.constructedType;
    if (target.isMatrix()) return emitMatrixConstructor(ctor);
    const int n = target.width;
    const int g = n < 2 ? 1 : n;
    std::vector<std::string> texts;
    std::vector<int> widths;
    int sum = 0;
    for (const auto& a : ctor.args) {
        texts.push_back(emitExpr(a.get()));
        widths.push_back(resolveExprWidth(a.get()));
        sum += widths.back();
    }
    if (texts.size() == 1 && sum == 1 && n >= 2)
        return emitVectorSplat(emitTypeName(target), g, texts[0]);
    std::vector<std::string> pieces;
    // The upper limit of 4 also guards kSuffix, which has no entry for anything wider.
    if (n <= 4 && g < sum) {
        // Too many components: a widened variable is cut back to its declared width
        // when that makes them fit, else the arguments are cut at the target's width.
        int declared = 0;
        // Declared widths where a variable was widened, resolved widths elsewhere. Say uv was
        // declared with two components and widened to four: float3(uv, 1) counts 4 + 1 = 5, but by
        // declared widths 2 + 1 = 3, which fits, so the result is "(uv).xy, 1".
        std::vector<int> dk(widths);
        for (size_t k = 0; k < ctor.args.size(); ++k) {
            const Expr* a = ctor.args[k].get();
            if (a->kind == ExprKind::Identifier) {
                const auto it = widenedDeclWidths.find(static_cast<const IdentifierExpr*>(a)->name);
                if (it != widenedDeclWidths.end()) dk[k] = it->second;
            }
            declared += dk[k];
        }
        if (declared == g) {
            for (size_t k = 0; k < texts.size(); ++k) {
                pieces.push_back(dk[k] > 0 && dk[k] < widths[k] && dk[k] <= 4
                                     ? "(" + texts[k] + ")" + kSuffix[dk[k]]
                                     : texts[k]);
            }
        } else {
            // Arguments are used from the left until the target is full; the one that crosses the
            // limit is cut and the rest are dropped. For float4(a, b) with two float3 arguments, a
            // leaves one component, so b is written as "(b).x".
            int remaining = g;
            for (size_t k = 0; k < texts.size() && remaining > 0; ++k) {
                if (widths[k] <= remaining) {
                    pieces.push_back(texts[k]);
                    remaining -= widths[k];
                } else {
                    pieces.push_back("(" + texts[k] + ")" + kSuffix[remaining]);
                    remaining = 0;
                }
            }
        }
    } else {
        pieces = texts;
        // A single argument is never padded here. With two or more, float4(a, b) with a float2 and
        // a float holds three components, so one "0.0" is added.
        if (sum < g && texts.size() >= 2) {
            // Short of components: padded with zeros unless a helper of unknown
            // return width may supply them.
            bool pad = true;
            for (const auto& a : ctor.args) {
                if (a->kind == ExprKind::FunctionCall && a->type.base == BaseType::Unknown &&
                    helperReturnTypes.count(static_cast<const FunctionCallExpr*>(a.get())->name) ==
                        0)
                    pad = false;
            }
            if (pad)
                for (int i = sum; i < g; ++i) pieces.push_back("0.0");
        }
    }
    return emitTypeName(target) + "(" + join(pieces) + ")";
}

// Tries the possible argument shapes in order, and the first that fits decides the layout. The
// order matters: a matrix whose row arguments are wide enough must be caught before their count or
// total is considered. Arguments that fit no shape are passed on unchanged.
std::string Emitter::emitMatrixConstructor(const ConstructorCallExpr& ctor) {
    const int c = ctor.constructedType.width;
    const int r = ctor.constructedType.matrixRows;
    const std::string mat = fp(c, r);
    const std::string col = fp(r, 0);
    const size_t n = ctor.args.size();
    std::vector<std::string> a;
    std::vector<int> rw;
    int sum = 0;
    for (const auto& arg : ctor.args) {
        a.push_back(emitExpr(arg.get()));
        rw.push_back(resolveExprWidth(arg.get()));
        sum += rw.back();
    }
    // entry(i, j): row i, column j of the preset's matrix; the language's
    // constructor takes columns.
    const auto build = [&](auto entry) {
        std::vector<std::string> columns;
        for (int j = 0; j < c; ++j) {
            std::vector<std::string> entries;
            for (int i = 0; i < r; ++i) entries.push_back(entry(i, j));
            columns.push_back(col + "(" + join(entries) + ")");
        }
        return mat + "(" + join(columns) + ")";
    };
    // component() has only four letters to choose from, so the shapes that select parts of an
    // argument are limited to four rows and columns.
    const bool componentsFit = c <= 4 && r <= 4;
    if (n == 1 && rw[0] == 1) return mat + "(" + a[0] + ")";
    // Square matrix with one argument per row, each at least as wide as the row; surplus
    // components are ignored.
    bool rowsWide = r == c && n == static_cast<size_t>(c);
    for (size_t k = 0; rowsWide && k < n; ++k) rowsWide = rw[k] >= c;
    if (rowsWide && componentsFit) return build([&](int i, int j) { return component(a[i], j); });
    // One argument holds the whole matrix in row order. A 2x2 from a four-component v has rows (x,
    // y) and (z, w), so the columns written are (x, z) and (y, w).
    if (n == 1 && rw[0] >= c * r && c * r <= 4)
        return build([&](int i, int j) { return component(a[0], i * c + j); });
    // One argument too short for the whole matrix becomes its first row and the other rows are
    // zero: for a 3x3 and a three-component v the columns are (v.x, 0, 0), (v.y, 0, 0) and (v.z,
    // 0, 0).
    if (n == 1 && rw[0] >= c && componentsFit) {
        std::vector<std::string> columns;
        for (int j = 0; j < c; ++j) {
            std::string column = col + "(" + component(a[0], j);
            for (int i = 1; i < r; ++i) column += ", 0";
            columns.push_back(column + ")");
        }
        return mat + "(" + join(columns) + ")";
    }
    if (n == static_cast<size_t>(c * r)) {
        // Index j * r + i cancels the regrouping done by build, so the elements come out in the
        // order they were given.
        if (takesMatrixElementsAsGiven())
            return build([&](int i, int j) { return a[static_cast<size_t>(j * r + i)]; });
        // Elements are read row by row: a, b, c, d for a 2x2 gives the columns (a, c) and (b, d).
        return build([&](int i, int j) { return a[static_cast<size_t>(i * c + j)]; });
    }
    if (r != c && n == static_cast<size_t>(r) && componentsFit)
        return build([&](int i, int j) { return component(a[i], j); });
    // Mixed scalars and vectors are flattened into single elements in row order, so a float2 v
    // followed by s and t gives v.x, v.y, s, t.
    if (sum == c * r) {
        std::vector<std::string> flat;
        for (size_t k = 0; k < n; ++k) {
            if (rw[k] == 1) {
                flat.push_back(a[k]);
            } else {
                for (int m = 0; m < rw[k] && m < 4; ++m) flat.push_back(component(a[k], m));
            }
        }
        // An argument wider than four contributes only four entries, which leaves the list short;
        // the size check then keeps build from reading past its end.
        if (flat.size() == static_cast<size_t>(c * r))
            return build([&](int i, int j) { return flat[static_cast<size_t>(i * c + j)]; });
    }
    return mat + "(" + join(a) + ")";
}

// Gives the slot read that replaces a per-draw expression, or an empty string if the expression no
// longer has the float type and width its slot was laid out for.
std::string Emitter::perDrawReference(std::size_t index, const Expr* expr) {
    const PerDrawValue& value = perDraw.values[index];
    if (resolveExprWidth(expr) != value.width || knownTypeOf(expr).base != BaseType::Float)
        return "";
    // Empty means not written yet, so the text is produced once and later references reuse it.
    std::string& text = perDrawTexts[index];
    if (text.empty()) {
        // While the flag is set, emitExpr expands locals and skips the per-draw lookup. It must be
        // cleared again before the body's own text continues.
        writingPerDrawValue_ = true;
        text = emitExpr(expr);
        writingPerDrawValue_ = false;
    }
    static const char kLanes[] = "xyzw";
    std::string out = perDrawSlotRead(value.slot);
    // The value's place in the slot becomes a swizzle: offset 1 and width 2 read ".yz". A full
    // slot needs none.
    if (value.width < 4)
        out += "." + std::string(kLanes + value.offset, static_cast<std::size_t>(value.width));
    return out;
}

// Builds one four-component constructor per slot from the texts that perDrawReference collected.
std::vector<std::string> Emitter::perDrawSlotComponents() const {
    std::vector<std::string> slots;
    for (int slot = 0; slot < perDraw.slots; ++slot) {
        std::string parts;
        int filled = 0;
        for (std::size_t i = 0; i < perDraw.values.size(); ++i) {
            const PerDrawValue& value = perDraw.values[i];
            if (value.slot != slot) continue;
            // Values fill a slot from its first component, in the order they were placed.
            if (!parts.empty()) parts += ", ";
            // A value that was never referenced still takes up its width in zeros; without them,
            // later values in the slot would move away from the offsets their reads use.
            if (!perDrawTexts[i].empty())
                parts += perDrawTexts[i];
            else
                parts += value.width == 1 ? "0.0" : fp(value.width, 0) + "(0.0)";
            filled += value.width;
        }
        // Unused lanes are filled with zeros. A slot holding one two-component value gets two more
        // entries, and an empty slot starts without a comma.
        for (; filled < 4; ++filled) parts += parts.empty() ? "0.0" : ", 0.0";
        slots.push_back(fp(4, 0) + "(" + parts + ")");
    }
    return slots;
}

}  // namespace visualizer::hlsl

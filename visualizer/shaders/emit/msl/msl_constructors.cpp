/*
 * Rewrites HLSL vector and matrix constructors as Metal ones, which are stricter about component
 * counts and take matrices by column. Each argument is written once by emitExpr and measured by
 * resolveExprWidth, and the widths then decide whether components are cut, padded or rearranged.
 * Matrix targets branch off to emitMatrixConstructor, where the first matching argument shape
 * wins, so the order of its tests matters.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/msl/msl_emitter.h"

namespace visualizer::hlsl {

namespace {

// Indexed by the number of components to keep, so 2 gives .xy.
const char* const kSuffix[] = {"", ".x", ".xy", ".xyz", ".xyzw"};
const char kLetters[] = {'x', 'y', 'z', 'w'};

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) out += ", ";
        out += pieces[i];
    }
    return out;
}

// The index must be 0 to 3. The parentheses make the letter apply to the whole expression.
std::string component(const std::string& text, int index) {
    return "(" + text + ")." + kLetters[index];
}

// Takes an element list column by column as given instead of row by row.
bool rawElementOrder() {
    // Unset, empty and "0" all mean off.
    const char* value = std::getenv("MILKDROP_MSL_RAW_SCALAR_MATRIX_CTOR");
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

}  // namespace

std::string MSLEmitter::emitConstructorCall(const ConstructorCallExpr& ctor) {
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
    std::vector<std::string> pieces;
    // More components than the target holds, so some have to go.
    if (n <= 4 && g < sum) {
        int declared = 0;
        std::vector<int> dk(widths);
        for (size_t k = 0; k < ctor.args.size(); ++k) {
            const Expr* a = ctor.args[k].get();
            if (a->kind == ExprKind::Identifier) {
                const auto it = widenedVars.find(static_cast<const IdentifierExpr*>(a)->name);
                // A variable that was widened counts with its declared width here, since the
                // preset was written for that one.
                if (it != widenedVars.end()) dk[k] = it->second;
            }
            declared += dk[k];
        }
        // The declared widths fit exactly, so only the widened variables are cut. For a target of
        // 3, a variable declared 2 but widened to 3, plus a scalar, adds up to 4; cutting the
        // variable to .xy makes it 3.
        if (declared == g) {
            for (size_t k = 0; k < texts.size(); ++k) {
                pieces.push_back(dk[k] > 0 && dk[k] < widths[k] && dk[k] <= 4
                                     ? "(" + texts[k] + ")" + kSuffix[dk[k]]
                                     : texts[k]);
            }
        } else {
            // Otherwise fill from the left: widths 2 and 2 for a target of 3 keep the first whole
            // and the second as .x. Arguments after that are dropped.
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
        // Too few components are filled up with zeros. A lone argument is left as it is, so a
        // scalar can still spread over the vector.
        if (sum < g && texts.size() >= 2) {
            bool pad = true;
            for (const auto& a : ctor.args) {
                // The width of such a call is not known for sure, and padding on a wrong count
                // would give too many components.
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

std::string MSLEmitter::emitMatrixConstructor(const ConstructorCallExpr& ctor) {
    const int c = ctor.constructedType.width;
    const int r = ctor.constructedType.matrixRows;
    const std::string mat = fp(c, r);
    // One column holds as many entries as the matrix has rows.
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
    // entry(i, j): row i, column j of the HLSL matrix.
    const auto build = [&](auto entry) {
        std::vector<std::string> columns;
        // Metal wants whole columns, so the column is the outer loop and each entry is fetched by
        // its HLSL row.
        for (int j = 0; j < c; ++j) {
            std::vector<std::string> entries;
            for (int i = 0; i < r; ++i) entries.push_back(entry(i, j));
            columns.push_back(col + "(" + join(entries) + ")");
        }
        return mat + "(" + join(columns) + ")";
    };
    const bool componentsFit = c <= 4 && r <= 4;
    if (n == 1 && rw[0] == 1) return mat + "(" + a[0] + ")";
    // One argument per row of a square matrix. Rows a and b of a 2x2 become the columns (a.x, b.x)
    // and (a.y, b.y); components past the matrix width are ignored.
    bool rowsWide = r == c && n == static_cast<size_t>(c);
    for (size_t k = 0; rowsWide && k < n; ++k) rowsWide = rw[k] >= c;
    if (rowsWide && componentsFit) return build([&](int i, int j) { return component(a[i], j); });
    // One vector holds all entries row by row: a four-component v gives a 2x2 the columns (v.x,
    // v.z) and (v.y, v.w).
    if (n == 1 && rw[0] >= c * r && c * r <= 4)
        return build([&](int i, int j) { return component(a[0], i * c + j); });
    // A single vector that is too short for the whole matrix fills the first row, and the other
    // rows are zero.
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
        if (rawElementOrder())
            return build([&](int i, int j) { return a[static_cast<size_t>(j * r + i)]; });
        // Four arguments 1, 2, 3, 4 for a 2x2 give the columns (1, 3) and (2, 4); the raw order
        // above gives (1, 2) and (3, 4).
        return build([&](int i, int j) { return a[static_cast<size_t>(i * c + j)]; });
    }
    if (r != c && n == static_cast<size_t>(r) && componentsFit)
        return build([&](int i, int j) { return component(a[i], j); });
    // Mixed widths that add up, such as a three-component vector and a scalar for a 2x2, are split
    // into single entries and then read row by row.
    if (sum == c * r) {
        std::vector<std::string> flat;
        for (size_t k = 0; k < n; ++k) {
            if (rw[k] == 1) {
                flat.push_back(a[k]);
            } else {
                for (int m = 0; m < rw[k] && m < 4; ++m) flat.push_back(component(a[k], m));
            }
        }
        // An argument wider than 4 adds only four entries, so the list can fall short; the
        // arguments are then passed on as written.
        if (flat.size() == static_cast<size_t>(c * r))
            return build([&](int i, int j) { return flat[static_cast<size_t>(i * c + j)]; });
    }
    return mat + "(" + join(a) + ")";
}

}  // namespace visualizer::hlsl

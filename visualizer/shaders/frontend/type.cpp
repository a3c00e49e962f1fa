/*
 * Turns type names into Type values and back, and works out the result type of a binary
 * expression. parseTypeName tries the fixed table first, then the general matrix form, then the
 * sampler and texture words, and ends at Unknown. Several spellings fold into one Type, so
 * toString gives a common name and not necessarily the one parsed. For a matrix, width holds the
 * columns and matrixRows the rows. The lookup tables are built on first use and only read
 * afterwards.
 */
#include "visualizer/shaders/frontend/type.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace visualizer::hlsl {

namespace {

// The string_view keys point at string literals, which live as long as the program; keys made from
// temporary strings would dangle.
const std::unordered_map<std::string_view, Type>& namedTypes() {
    static const std::unordered_map<std::string_view, Type> table = [] {
        std::unordered_map<std::string_view, Type> t;
        t.emplace("void", Type(BaseType::Void, 1));
        t.emplace("bool", Type(BaseType::Bool, 1));
        t.emplace("bool2", Type(BaseType::Bool, 2));
        t.emplace("bool3", Type(BaseType::Bool, 3));
        t.emplace("bool4", Type(BaseType::Bool, 4));
        t.emplace("int", Type(BaseType::Int, 1));
        // Signedness is not kept: "uint" and "int" give the same Type, and "uint2" prints as
        // "int2". In the same way half and double names become Float.
        t.emplace("uint", Type(BaseType::Int, 1));
        for (const char* n : {"int2", "uint2"}) t.emplace(n, Type(BaseType::Int, 2));
        for (const char* n : {"int3", "uint3"}) t.emplace(n, Type(BaseType::Int, 3));
        for (const char* n : {"int4", "uint4"}) t.emplace(n, Type(BaseType::Int, 4));
        for (const char* n : {"float", "float1", "half", "half1", "double"})
            t.emplace(n, Type(BaseType::Float, 1));
        for (const char* n : {"float2", "half2", "double2"}) t.emplace(n, Type(BaseType::Float, 2));
        for (const char* n : {"float3", "half3", "double3"}) t.emplace(n, Type(BaseType::Float, 3));
        for (const char* n : {"float4", "half4", "double4"}) t.emplace(n, Type(BaseType::Float, 4));
        t.emplace("float2x2", Type(BaseType::Matrix, 2, 2));
        t.emplace("half2x2", Type(BaseType::Matrix, 2, 2));
        t.emplace("float3x3", Type(BaseType::Matrix, 3, 3));
        t.emplace("half3x3", Type(BaseType::Matrix, 3, 3));
        t.emplace("float4x4", Type(BaseType::Matrix, 4, 4));
        t.emplace("half4x4", Type(BaseType::Matrix, 4, 4));
        return t;
    }();
    return table;
}

// "float" or "half", a row digit, "x", a column digit; anything after is ignored.
bool parseGeneralMatrix(std::string_view name, Type& out) {
    std::string_view rest;
    if (name.substr(0, 5) == "float") {
        rest = name.substr(5);
    } else if (name.substr(0, 4) == "half") {
        rest = name.substr(4);
    } else {
        return false;
    }
    // Guards the reads of rest[0] to rest[2]; a plain "float" leaves an empty rest and stops here.
    if (rest.size() < 3) return false;
    const char r = rest[0];
    const char c = rest[2];
    if (r < '1' || r > '4' || rest[1] != 'x' || c < '1' || c > '4') return false;
    // Columns go in as the width and rows come last, the reverse of the spelling: "float2x3" has r
    // = '2' and c = '3', giving width 3 and matrixRows 2.
    out = Type(BaseType::Matrix, c - '0', r - '0');
    return true;
}

int maxWidth(const Type& a, const Type& b) { return std::max(a.width, b.width); }

}  // namespace

std::string Type::toString() const {
    // Tested before the base, because a matrix needs both sizes in its name. It prints as float
    // even when it was parsed from a half name.
    if (matrixRows >= 1) {
        return "float" + std::to_string(matrixRows) + "x" + std::to_string(width);
    }
    const char* word = nullptr;
    switch (base) {
        case BaseType::Bool:
            word = "bool";
            break;
        case BaseType::Int:
            word = "int";
            break;
        case BaseType::Float:
            word = "float";
            break;
        // Void, samplers and textures return at once, since width plays no part in their names;
        // bool, int and float go on to get a width suffix.
        case BaseType::Void:
            return "void";
        case BaseType::Sampler2D:
            return "sampler2D";
        case BaseType::Sampler3D:
            return "sampler3D";
        case BaseType::Texture2D:
            return "texture2d<float>";
        case BaseType::Texture3D:
            return "texture3d<float>";
        case BaseType::Matrix:
            return "matrix";
        case BaseType::Unknown:
            return "unknown";
    }
    if (word == nullptr) return "unknown";
    if (width == 1) return word;
    return word + std::to_string(width);
}

Type parseTypeName(const std::string& name) {
    const auto& table = namedTypes();
    // The square matrices are answered here; other shapes such as "float2x3" fall through to
    // parseGeneralMatrix.
    if (auto it = table.find(name); it != table.end()) return it->second;
    Type matrix;
    if (parseGeneralMatrix(name, matrix)) return matrix;
    if (name == "sampler" || name == "sampler2D") return Type(BaseType::Sampler2D, 1);
    if (name == "sampler3D") return Type(BaseType::Sampler3D, 1);
    if (name == "texture2d") return Type(BaseType::Texture2D, 1);
    if (name == "texture3d") return Type(BaseType::Texture3D, 1);
    // An unrecognised name is no error here; the caller has to test for the Unknown base.
    return Type(BaseType::Unknown, 1);
}

// Matches exact spellings only, unlike parseTypeName with its looser matrix form. Names such as
// "void" and "sampler2D" are types there but no constructors here.
bool isTypeConstructor(const std::string& name) {
    static const std::unordered_map<std::string_view, bool> names = [] {
        std::unordered_map<std::string_view, bool> m;
        for (const char* n :
             {"float",    "float1",   "float2",   "float3",   "float4",   "int",      "int2",
              "int3",     "int4",     "uint",     "uint2",    "uint3",    "uint4",    "half",
              "half1",    "half2",    "half3",    "half4",    "bool",     "bool2",    "bool3",
              "bool4",    "double",   "double2",  "double3",  "double4",  "float2x2", "float2x3",
              "float2x4", "float3x2", "float3x3", "float3x4", "float4x2", "float4x3", "float4x4"}) {
            m.emplace(n, true);
        }
        return m;
    }();
    return names.count(name) != 0;
}

// The order of the tests matters: comparison, logical and bitwise operators are settled first,
// whatever the operands' shapes, then matrix operands, and what remains is treated as
// componentwise.
Type resolveBinaryType(const Type& l, const Type& r, const std::string& op) {
    if (op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=") {
        // Comparisons work per component, so float3 < float gives bool3, while the logical
        // operators below yield a single bool.
        return Type(BaseType::Bool, maxWidth(l, r));
    }
    if (op == "&&" || op == "||") return Type(BaseType::Bool, 1);
    if (op == "&" || op == "|" || op == "^" || op == "<<" || op == ">>") {
        // One float operand makes the result float: float2 & int gives float2. Otherwise it is
        // int, even for two bools.
        const bool anyFloat = l.base == BaseType::Float || r.base == BaseType::Float;
        return Type(anyFloat ? BaseType::Float : BaseType::Int, maxWidth(l, r));
    }
    // The result takes the matrix's other dimension: float2x3 with a float3 gives 2 components,
    // and in the next line float2 with float2x3 gives 3. Whether the sizes fit is not checked.
    if (l.isMatrix() && r.isVector()) return Type(BaseType::Float, l.matrixRows);
    if (l.isVector() && r.isMatrix()) return Type(BaseType::Float, r.width);
    if (l.isMatrix() && (r.isMatrix() || r.isScalar())) return l;
    if (l.isScalar() && r.isMatrix()) return r;
    // Float is the fallback for mixed bases: int3 * int stays int3, but int3 * float becomes
    // float3.
    BaseType base = BaseType::Float;
    if (l.base == BaseType::Int && r.base == BaseType::Int) {
        base = BaseType::Int;
    } else if (l.base == BaseType::Bool && r.base == BaseType::Bool) {
        // Two bools under these operators count as numbers, so bool + bool is float.
        const bool arithmetic = op == "+" || op == "-" || op == "*" || op == "/";
        base = arithmetic ? BaseType::Float : BaseType::Bool;
    }
    return Type(base, maxWidth(l, r));
}

}  // namespace visualizer::hlsl

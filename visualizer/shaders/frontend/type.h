#pragma once

#include <cstdint>
#include <string>

namespace visualizer::hlsl {

// The numbers are fixed: emitters and tests compare them.
enum class BaseType : int32_t {
    Void = 0,
    Bool = 1,
    Int = 2,
    Float = 3,
    Sampler2D = 4,
    Sampler3D = 5,
    Texture2D = 6,
    Texture3D = 7,
    Matrix = 8,
    Unknown = 9,
};

// An approximate shader type: enough for emitters to pick conversions, vector
// widths and declarations. A matrix is recognised by matrixRows >= 1 alone,
// whatever its base.
struct Type {
    BaseType base = BaseType::Unknown;
    int32_t width = 1;       // components of a vector; columns of a matrix
    int32_t matrixRows = 0;  // 0 for scalars and vectors
    bool isConst = false;

    Type() = default;
    Type(BaseType b, int32_t w, int32_t rows = 0, bool c = false)
        : base(b), width(w), matrixRows(rows), isConst(c) {}

    bool isMatrix() const { return matrixRows >= 1; }
    bool isVector() const { return width >= 2 && matrixRows == 0; }
    bool isScalar() const { return width == 1 && matrixRows == 0; }

    std::string toString() const;

    bool operator==(const Type&) const = default;
};

// Never fails: an unknown name gives base Unknown.
Type parseTypeName(const std::string& name);

// Whether `name(...)` builds a value of that type.
bool isTypeConstructor(const std::string& name);

Type resolveBinaryType(const Type& left, const Type& right, const std::string& op);

}  // namespace visualizer::hlsl

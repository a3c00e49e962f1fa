/*
 * Fixed tables of names and values check the shader type code: names become Type values, Type
 * values become text again, and two operand types with an operator become a result type. The
 * operator table builds its operands with parseTypeName, so a break in name parsing shows up there
 * as well. The last test walks one SymbolTable through declarations, a nested scope and surplus
 * pops, and its steps depend on each other in that order.
 */
#include "visualizer/shaders/frontend/type.h"

#include <gtest/gtest.h>

#include "visualizer/shaders/frontend/symbol_table.h"

namespace visualizer::hlsl {
namespace {

// In the expected value the second number of a matrix name comes first: "float2x3" is {Matrix, 3,
// 2}, and "float1x4" is {Matrix, 4, 1}.
struct TypeNameCase {
    const char* name;
    Type expected;
};

// Matching is case-sensitive, uint folds into Int, and half and double fold into Float. Text after
// a complete matrix name is ignored, so "float2x3abc" still gives {Matrix, 3, 2}. A name outside
// the known set, the empty one included, gives Unknown with width 1 and not an error.
TEST(ShaderType, ParseTypeNameTable) {
    const TypeNameCase cases[] = {
        {"void", {BaseType::Void, 1}},
        {"bool3", {BaseType::Bool, 3}},
        {"uint", {BaseType::Int, 1}},
        {"uint4", {BaseType::Int, 4}},
        {"half1", {BaseType::Float, 1}},
        {"double3", {BaseType::Float, 3}},
        {"half4", {BaseType::Float, 4}},
        {"float3x3", {BaseType::Matrix, 3, 3}},
        {"half2x3", {BaseType::Matrix, 3, 2}},
        {"float2x3", {BaseType::Matrix, 3, 2}},
        {"float1x4", {BaseType::Matrix, 4, 1}},
        {"float2x3abc", {BaseType::Matrix, 3, 2}},
        {"float5x3", {BaseType::Unknown, 1}},
        {"float5", {BaseType::Unknown, 1}},
        {"Float4", {BaseType::Unknown, 1}},
        {"int1", {BaseType::Unknown, 1}},
        {"double1", {BaseType::Unknown, 1}},
        {"sampler", {BaseType::Sampler2D, 1}},
        {"sampler3D", {BaseType::Sampler3D, 1}},
        {"texture2d", {BaseType::Texture2D, 1}},
        {"Texture2D", {BaseType::Unknown, 1}},
        {"texture3d", {BaseType::Texture3D, 1}},
        {"", {BaseType::Unknown, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseTypeName(c.name), c.expected) << c.name;
}

// Being a known type is not enough to be a constructor: "float1x4", "void" and "texture2d" all
// parse in the table above, yet are refused here. A test for Unknown therefore can't stand in for
// isTypeConstructor.
TEST(ShaderType, ConstructorNames) {
    for (const char* yes :
         {"float", "float1", "uint3", "half4", "bool2", "double4", "float2x4", "float4x3"}) {
        EXPECT_TRUE(isTypeConstructor(yes)) << yes;
    }
    for (const char* no :
         {"void", "sampler2D", "texture2d", "half3x3", "float1x4", "double1", "float5", "Float"}) {
        EXPECT_FALSE(isTypeConstructor(no)) << no;
    }
}

TEST(ShaderType, ToString) {
    EXPECT_EQ(Type(BaseType::Float, 1).toString(), "float");
    EXPECT_EQ(Type(BaseType::Float, 3).toString(), "float3");
    EXPECT_EQ(Type(BaseType::Matrix, 3, 2).toString(), "float2x3");
    // A second dimension decides the matrix spelling, not the base type, so Float with 3 and 3
    // prints like a matrix.
    EXPECT_EQ(Type(BaseType::Float, 3, 3).toString(), "float3x3");
    EXPECT_EQ(Type(BaseType::Int, 2).toString(), "int2");
    EXPECT_EQ(Type(BaseType::Bool, 4).toString(), "bool4");
    EXPECT_EQ(Type(BaseType::Texture2D, 1).toString(), "texture2d<float>");
    // Samplers ignore the width, as does Unknown on the next line.
    EXPECT_EQ(Type(BaseType::Sampler3D, 2).toString(), "sampler3D");
    EXPECT_EQ(Type(BaseType::Unknown, 4).toString(), "unknown");
    // Without a second dimension there is no size to print, so only the bare word is left.
    EXPECT_EQ(Type(BaseType::Matrix, 1).toString(), "matrix");
}

struct BinaryCase {
    const char* left;
    const char* op;
    const char* right;
    Type expected;
};

// A product of vector and matrix takes its width from the matrix: float3x2 is stored as {Matrix,
// 2, 3}, so float4 * float3x2 gives width 2 although 4 doesn't match 3. Comparisons keep the wider
// operand's width, while && and || collapse to a single bool. Arithmetic on two bools gives Float,
// but % keeps Bool and & gives Int. An operator the resolver doesn't know, such as "?", still
// yields a type.
TEST(ShaderType, ResolveBinaryType) {
    const BinaryCase cases[] = {
        {"float3", "*", "float", {BaseType::Float, 3}},
        {"float4x4", "*", "float4", {BaseType::Float, 4}},
        {"float4", "*", "float3x2", {BaseType::Float, 2}},
        {"float3x3", "*", "float3x3", {BaseType::Matrix, 3, 3}},
        {"float2x3", "+", "float", {BaseType::Matrix, 3, 2}},
        {"float", "*", "float2x2", {BaseType::Matrix, 2, 2}},
        {"int", "+", "int", {BaseType::Int, 1}},
        {"int", "+", "float2", {BaseType::Float, 2}},
        {"bool", "+", "bool", {BaseType::Float, 1}},
        {"bool", "%", "bool", {BaseType::Bool, 1}},
        {"bool", "+", "int", {BaseType::Float, 1}},
        {"float2", "<", "float4", {BaseType::Bool, 4}},
        {"int", "==", "int3", {BaseType::Bool, 3}},
        {"float3", "&&", "float", {BaseType::Bool, 1}},
        {"float4", "||", "float4", {BaseType::Bool, 1}},
        {"bool", "&", "bool", {BaseType::Int, 1}},
        {"int", "&", "float", {BaseType::Float, 1}},
        {"int2", "<<", "int", {BaseType::Int, 2}},
        {"sampler2D", "+", "sampler2D", {BaseType::Float, 1}},
        {"int", "?", "int", {BaseType::Int, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveBinaryType(parseTypeName(c.left), parseTypeName(c.right), c.op),
                  c.expected)
            << c.left << " " << c.op << " " << c.right;
    }
    // The table rows never set isConst, so it is checked here: a const matrix scaled by a scalar
    // stays const, while the sum of a const and a plain vector does not.
    Type constLeft(BaseType::Matrix, 3, 3, true);
    EXPECT_TRUE(resolveBinaryType(constLeft, Type(BaseType::Float, 1), "*").isConst);
    EXPECT_FALSE(resolveBinaryType(Type(BaseType::Float, 2, 0, true), Type(BaseType::Float, 2), "+")
                     .isConst);
}

TEST(ShaderSymbolTable, ScopesHideAndRestore) {
    SymbolTable table;
    table.declare("a", Type(BaseType::Float, 2));
    // A second declaration in the same scope replaces the first, so the lookups below must see
    // Int.
    table.declare("a", Type(BaseType::Int, 1));
    ASSERT_NE(table.lookup("a"), nullptr);
    EXPECT_EQ(table.lookup("a")->type, Type(BaseType::Int, 1));
    EXPECT_EQ(table.lookup("a")->returnType, Type(BaseType::Void, 1));

    table.declareFunction("f", Type(BaseType::Float, 3), {Type(BaseType::Float, 2)});
    table.pushScope();
    table.declare("a", Type(BaseType::Bool, 1));
    // A variable now hides the function f from lookup, but lookupFunction passes over it and finds
    // the outer entry with its signature intact.
    table.declare("f", Type(BaseType::Float, 1));
    EXPECT_EQ(table.lookup("a")->type.base, BaseType::Bool);
    EXPECT_FALSE(table.lookup("f")->isFunction);
    const SymbolInfo* fn = table.lookupFunction("f");
    ASSERT_NE(fn, nullptr);
    EXPECT_TRUE(fn->isFunction);
    EXPECT_EQ(fn->returnType, Type(BaseType::Float, 3));
    ASSERT_EQ(fn->paramTypes.size(), 1u);
    table.popScope();
    EXPECT_EQ(table.lookup("a")->type, Type(BaseType::Int, 1));
    EXPECT_TRUE(table.lookup("f")->isFunction);

    // Only the outermost scope is left by now, so all five pops are surplus. The table has to keep
    // that scope and its entries, which is why "a" can still be found.
    for (int i = 0; i < 5; ++i) table.popScope();
    EXPECT_EQ(table.depth(), 1u);
    EXPECT_NE(table.lookup("a"), nullptr);
    EXPECT_EQ(table.lookup("missing"), nullptr);
    EXPECT_EQ(table.lookupFunction("a"), nullptr);
}

}  // namespace
}  // namespace visualizer::hlsl

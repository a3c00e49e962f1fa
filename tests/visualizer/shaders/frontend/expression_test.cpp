/*
 * Parses small shader bodies and compares the resulting trees, types and error messages with
 * written-out expectations. Most cases share one set of helper declarations; exprOf or the test
 * wraps the expression in parentheses, parses it as a single statement and looks at that
 * statement's expression. The dumps show the type of each operand and result, so one string checks
 * both grouping and type inference. Further tests cover which function a call resolves to, what
 * the tree holds after a syntax error, and the return types given by the shared IntrinsicTable.
 */
#include <gtest/gtest.h>

#include "parse_helpers.h"
#include "tree_printer.h"
#include "visualizer/shaders/frontend/intrinsic_table.h"

namespace visualizer::hlsl {
namespace {

using testing::dumpExpr;
using testing::parseShader;

// Declarations the expression cases read.
constexpr const char* kHelpers =
    "float a; float b; float c; float d; float x; float y; float z;\n"
    "int i; int j; int n; bool p; bool q;\n"
    "float2 v2; float3 v3; float4 v4; int2 i2; const int2 ci2; bool3 b3;\n"
    "float3x3 m3; float4x4 m4; float3x2 m32; float2x3 m23;\n"
    "float3 helper(float3 t) { return t; }\n";

// Dump of the expression statement that makes up the whole body. The
// parentheses keep a leading type name from starting a declaration.
std::string exprOf(const std::string& expression) {
    auto parsed = parseShader(kHelpers, "(" + expression + ");");
    // A parse error is reported as a failure here but does not stop the helper, so the caller's
    // comparison still runs and shows the dump.
    EXPECT_TRUE(parsed.errors().empty()) << expression << ": " << parsed.errors().front();
    const auto& body = parsed.program.body;
    // A missing body or a source that splits into several statements gives a marker text that
    // matches no expected dump, which also keeps statements[0] from being read out of range.
    if (!body || body->statements.size() != 1) return "<no single statement>";
    const Stmt* s = body->statements[0].get();
    // The casts are static, so the kind has to be tested first; a wrong kind would be read as the
    // wrong node type.
    if (s->kind == StmtKind::ExprStmt)
        return dumpExpr(static_cast<const ExprStmtNode*>(s)->expr.get());
    if (s->kind == StmtKind::Assignment) {
        const auto* as = static_cast<const AssignmentStmt*>(s);
        return "assign " + dumpExpr(as->target.get()) + " " + as->op + " " +
               dumpExpr(as->value.get());
    }
    return "<other statement>";
}

// An expression without the outer parentheses and semicolon, which exprOf adds, and its expected
// dump.
struct ExprCase {
    const char* source;
    const char* dump;
};

TEST(ShaderExpressions, EveryPrecedenceLevelWithItsType) {
    // In the dumps a colon introduces a type, and binary and prefix expressions stand in
    // parentheses, so grouping is visible: "a - b - c" gives ((a - b) - c). The mark "!" follows a
    // const type, as for ci2, and matrices declared in the helpers print with a trailing "m",
    // while rot_f3 prints without it. Comparing vectors of unequal size takes the larger one, so
    // v2 < v4 is bool4, but && gives a plain bool even for v3. The name k1 is declared nowhere and
    // reads as float, and a member name that is no swizzle gives unknown1.
    const ExprCase cases[] = {
        // Assignment inside an expression, right-associative.
        {"(a = b = c)", "(a:float = (b:float = c:float):float):float"},
        {"(i += x)", "(i:int += x:float):int"},
        {"(k1 = v3)", "(k1:float = v3:float3):float"},
        // Conditional, right-associative, and its result type.
        {"p ? x : q ? y : z", "(p:bool ? x:float : (q:bool ? y:float : z:float):float):float"},
        {"a > b ? 1 : 0.5", "((a:float > b:float):bool ? 1:int : 0.5:float):float"},
        {"i < 4 ? 1 : 2", "((i:int < 4:int):bool ? 1:int : 2:int):int"},
        {"p ? v2 : 1", "(p:bool ? v2:float2 : 1:int):float2"},
        {"p ? (a = 1) : b", "(p:bool ? (a:float = 1:int):float : b:float):float"},
        // Logical, bitwise, equality, relational.
        {"p || q && p", "(p:bool || (q:bool && p:bool):bool):bool"},
        {"v3 && x", "(v3:float3 && x:float):bool"},
        {"i | j ^ n & i", "(i:int | (j:int ^ (n:int & i:int):int):int):int"},
        {"a & b == c", "(a:float & (b:float == c:float):bool):float"},
        {"p & q", "(p:bool & q:bool):int"},
        {"i == j != p", "((i:int == j:int):bool != p:bool):bool"},
        {"v2 < v4", "(v2:float2 < v4:float4):bool4"},
        {"a < b >= c", "((a:float < b:float):bool >= c:float):bool"},
        // Shift keeps the left type and binds looser than addition.
        {"i << 2 + j", "(i:int << (2:int + j:int):int):int"},
        {"x >> i", "(x:float >> i:int):float"},
        // Additive and multiplicative, left-associative.
        {"a - b - c", "((a:float - b:float):float - c:float):float"},
        {"a + b * c", "(a:float + (b:float * c:float):float):float"},
        {"(a + b) * c", "((a:float + b:float):float * c:float):float"},
        {"i % j / n", "((i:int % j:int):int / n:int):int"},
        {"i + v2", "(i:int + v2:float2):float2"},
        {"p + q", "(p:bool + q:bool):float"},
        {"p % q", "(p:bool % q:bool):bool"},
        {"m4 * v4", "(m4:float4x4m * v4:float4):float4"},
        {"v4 * m32", "(v4:float4 * m32:float3x2m):float2"},
        {"m3 * m3", "(m3:float3x3m * m3:float3x3m):float3x3m"},
        {"x * m3", "(x:float * m3:float3x3m):float3x3m"},
        // Prefix operators and casts.
        {"-x.y", "(-x:float.y:float):float"},
        {"- -x", "(-(-x:float):float):float"},
        {"!!p", "(!(!p:bool):bool):bool"},
        {"!v3", "(!v3:float3):bool3"},
        {"~i2", "(~i2:int2):int2"},
        {"++i", "(++i:int):int"},
        {"(float2)v4", "cast<float2>(v4:float4):float2"},
        {"(float3x3)m4", "cast<float3x3m>(m4:float4x4m):float3x3m"},
        {"(int)x + 1", "(cast<int>(x:float):int + 1:int):int"},
        {"-(float)i", "(-cast<float>(i:int):float):float"},
        {"(v2)", "v2:float2"},
        {"(a, v3)", "(a:float , v3:float3):float3"},
        // Postfix operators, members and indexing.
        {"x.y++", "(x:float.y:float++):float"},
        {"v4.rgb", "v4:float4.rgb:float3"},
        {"v4.w", "v4:float4.w:float"},
        {"v2.xyxy", "v2:float2.xyxy:float4"},
        {"i2.x", "i2:int2.x:int"},
        {"b3.xy", "b3:bool3.xy:bool2"},
        {"uv.st", "uv:float2.st:float2"},
        {"m3.color", "m3:float3x3m.color:unknown1"},
        {"v4.xyzwx", "v4:float4.xyzwx:unknown1"},
        {"v4[0]", "v4:float4[0:int]:float"},
        {"m3[1]", "m3:float3x3m[1:int]:float3"},
        {"m4[i][j]", "m4:float4x4m[i:int]:float4[j:int]:float"},
        {"x[0]", "x:float[0:int]:float"},
        {"rot_f3[0]", "rot_f3:float3x3[0:int]:float3"},
        // Primary expressions.
        {"float3(1, 2, 3)", "ctor<float3>(1:int, 2:int, 3:int):float3"},
        {"float3 + x", "(float3:float + x:float):float"},
        {"true", "true:bool"},
        {"0x1F", "0x1F:int"},
        {"2.0f", "2.0:float"},
        {"helper(v3)", "helper(v3:float3):float3"},
        {"unknownFn(v3)", "unknownFn(v3:float3):float"},
        {"ci2", "ci2:int2!"},
        {"GetPixel", "GetPixel:float4"},
        {"abs(ci2)", "abs(ci2:int2!):int2!"},
    };
    for (const auto& c : cases) {
        // The source is added to the message because a failing dump alone does not tell which row
        // it came from.
        EXPECT_EQ(exprOf(c.source), c.dump) << c.source;
    }
}

TEST(ShaderExpressions, ConstructorNamesOnlyBuildConstructors) {
    // half matrices are type names but no constructors: the call is a function call.
    EXPECT_EQ(exprOf("half2x2(1, 0, 0, 1)"), "half2x2(1:int, 0:int, 0:int, 1:int):float");
    EXPECT_EQ(exprOf("float2x3(1, 2, 3, 4, 5, 6)"),
              "ctor<float2x3m>(1:int, 2:int, 3:int, 4:int, 5:int, 6:int):float2x3m");
    // The unsigned constructor name is folded into the signed type, so the dump shows int2.
    EXPECT_EQ(exprOf("uint2(i, j)"), "ctor<int2>(i:int, j:int):int2");
}

TEST(ShaderExpressions, UndeclaredNamesBecomeFloatsAtFirstUse) {
    // With empty helpers, k is first met as an assignment target. It has to be a float there
    // already, since the right side of the same statement reads it.
    auto parsed = parseShader("", "k = k + 1; float3 t = k;");
    ASSERT_TRUE(parsed.errors().empty());
    const auto* assign =
        static_cast<const AssignmentStmt*>(parsed.program.body->statements[0].get());
    EXPECT_EQ(dumpExpr(assign->value.get()), "(k:float + 1:int):float");
    EXPECT_EQ(assign->target->type, Type(BaseType::Float, 1));
}

TEST(ShaderExpressions, IntrinsicTableWinsOverUserFunctions) {
    // The user's sin returns float3, so a float result for sin(1) shows that the intrinsic was
    // chosen over it.
    auto parsed =
        parseShader("float3 sin(float3 a) { return a; }\nfloat4 TEX2D(float2 a) { return a.xyxy; }",
                    "sin(1); TEX2D(uv); Sin(1);");
    ASSERT_TRUE(parsed.errors().empty());
    const auto& s = parsed.program.body->statements;
    EXPECT_EQ(static_cast<const ExprStmtNode*>(s[0].get())->expr->type, Type(BaseType::Float, 1));
    // The lookup is case-sensitive: TEX2D is not an intrinsic, so the user function supplies the
    // float4.
    EXPECT_EQ(static_cast<const ExprStmtNode*>(s[1].get())->expr->type, Type(BaseType::Float, 4));
    // Sin matches neither the intrinsic nor the user's sin and falls back to float.
    EXPECT_EQ(static_cast<const ExprStmtNode*>(s[2].get())->expr->type, Type(BaseType::Float, 1));
}

// A broken body, its full list of errors in order, and the dump of its first statement. A null
// firstStatement limits the case to the errors.
struct ErrorCase {
    const char* body;
    std::vector<std::string> errors;
    const char* firstStatement;
};

TEST(ShaderExpressions, RecoveryPutsPlaceholders) {
    const ErrorCase cases[] = {
        {"x = a + ;",
         {"Line 1: Unexpected token ';' in expression", "Line 2: Expected ; but got ''"},
         "assign x:float = (a:float + 0:float):float\n"},
        {"x = (a;", {"Line 1: Expected ) but got ';'"}, "assign x:float = a:float\n"},
        {"x = a ? b;",
         {"Line 1: Expected : but got ';'", "Line 1: Unexpected token ';' in expression",
          "Line 2: Expected ; but got ''"},
         "assign x:float = (a:float ? b:float : 0:float):float\n"},
        {"x = v4.;",
         {"Line 1: Expected member name but got ';'"},
         "assign x:float = v4:float4.;:unknown1\n"},
        {"x = v4[1;",
         {"Line 1: Expected ] but got ';'"},
         "assign x:float = v4:float4[1:int]:float\n"},
    };
    for (const auto& c : cases) {
        auto parsed = parseShader("float x; float a; float b; float4 v4;", c.body);
        EXPECT_EQ(parsed.errors(), c.errors) << c.body;
        if (c.firstStatement != nullptr) {
            // The statement is dereferenced next, so a missing body has to stop the test here.
            ASSERT_TRUE(parsed.program.body);
            EXPECT_EQ(testing::dumpStmt(parsed.program.body->statements[0].get()), c.firstStatement)
                << c.body;
        }
    }
}

// A call and the type it must have. In the braces the base type is followed by the size, then the
// column count for a matrix, then the const flag.
struct IntrinsicCase {
    const char* call;
    Type expected;
};

TEST(ShaderIntrinsics, ReturnTypeOfEveryRule) {
    const Type unknown(BaseType::Unknown, 1);
    // Rows are chosen so that the rules can be told apart. abs keeps the argument's type including
    // const, while floor turns int2 into float2. pow(v3, x) and step(0.5, v2) both take the
    // vector's size, whichever side it is on. transpose(m32) swaps 3x2 to 2x3. mul with a matrix
    // on the right gives a vector of its column count, so mul(v4, m32) is float2; with a matrix on
    // the left it is the row count, so mul(m4, v4) is float4. Most calls with too few arguments
    // give unknown, but mix() gives float and isfinite() gives bool.
    const IntrinsicCase cases[] = {
        {"tex2D(sampler_main, x)", {BaseType::Float, 4}},
        {"tex3D(sampler_noisevol_hq, v3)", {BaseType::Float, 4}},
        {"sampleTextureBias(sampler_main, v2)", {BaseType::Float, 4}},
        {"GetPixel(v2)", {BaseType::Float, 4}},
        {"GetBlur2(v2)", {BaseType::Float, 3}},
        {"dot(v3, v3)", {BaseType::Float, 1}},
        {"distance(v2, v2)", {BaseType::Float, 1}},
        {"lum(v4)", {BaseType::Float, 1}},
        {"abs(ci2)", {BaseType::Int, 2, 0, true}},
        {"transpose(m32)", {BaseType::Matrix, 2, 3}},
        {"abs()", unknown},
        {"reflect(v3, v3)", {BaseType::Float, 3}},
        {"refract(v2, v2, x)", {BaseType::Float, 2}},
        {"floor(i2)", {BaseType::Float, 2}},
        {"frac(m3)", {BaseType::Float, 3}},
        {"saturate(b3)", {BaseType::Float, 3}},
        {"sqrt()", unknown},
        {"atan(v2, v2)", {BaseType::Float, 2}},
        {"atan2(y, x)", {BaseType::Float, 1}},
        {"pow(v3, x)", {BaseType::Float, 3}},
        {"max(i, j)", {BaseType::Float, 1}},
        {"min(sampler_main, v2)", {BaseType::Float, 2}},
        {"lerp(v4, v4, x)", {BaseType::Float, 4}},
        {"mix()", {BaseType::Float, 1}},
        {"step(0.5, v2)", {BaseType::Float, 2}},
        {"step(x)", unknown},
        {"smoothstep(0, 1, v3)", {BaseType::Float, 3}},
        {"smoothstep(0, 1)", unknown},
        {"clamp(v2, 0, 1)", {BaseType::Float, 2}},
        {"clamp()", unknown},
        {"cross(x, y)", {BaseType::Float, 3}},
        {"mul(m4, v4)", {BaseType::Float, 4}},
        {"mul(v4, m32)", {BaseType::Float, 2}},
        {"mul(m23, m23)", {BaseType::Float, 2}},
        {"mul(v3, v3)", {BaseType::Float, 1}},
        {"mul(m4)", unknown},
        {"sincos(x, y, z)", {BaseType::Void, 1}},
        {"any(b3)", {BaseType::Bool, 1}},
        {"isnan(v3)", {BaseType::Bool, 3}},
        {"isfinite()", {BaseType::Bool, 1}},
    };
    for (const auto& c : cases) {
        auto parsed = parseShader(kHelpers, "(" + std::string(c.call) + ");");
        // Calls with missing arguments must parse without errors too: the shortage shows only in
        // the type.
        ASSERT_TRUE(parsed.errors().empty()) << c.call;
        const auto* s = static_cast<const ExprStmtNode*>(parsed.program.body->statements[0].get());
        EXPECT_EQ(s->expr->type, c.expected)
            << c.call << " gave " << testing::dumpType(s->expr->type);
    }
    const auto& table = IntrinsicTable::instance();
    // Adding or removing an intrinsic changes this count, so it has to be updated together with
    // the table.
    EXPECT_EQ(table.entries.size(), 72u);
    // find returns null for an unknown name, so this check guards the two dereferences after it.
    ASSERT_NE(table.find("atan"), nullptr);
    EXPECT_EQ(table.find("atan")->minArgs, 1);
    // The upper bound of 2 is what allows the two-argument call atan(v2, v2) in the cases above.
    EXPECT_EQ(table.find("atan")->maxArgs, 2);
    EXPECT_EQ(table.find("TEX2D"), nullptr);
    EXPECT_EQ(table.find("Sin"), nullptr);
    // Equal addresses show that instance() hands out one shared table and does not build a new one
    // per call.
    EXPECT_EQ(&table, &IntrinsicTable::instance());
}

}  // namespace
}  // namespace visualizer::hlsl

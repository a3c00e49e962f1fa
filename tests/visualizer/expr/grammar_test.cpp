// The language's scanner and grammar: syntax errors with their locations, what is
// accepted, the token values of the scanner, operator precedence and the nesting limit.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/visualizer/expr/expr_harness.h"

using xevtest::Program;
using xevtest::runBoth;

namespace {

struct ErrorCase {
    const char* text;
    const char* message;
    int line;
    int column;  // -1: not checked
};

// An unexpected end of file is placed at the start of the last piece scanned, blanks included: "x
// =" gives column 2, the equals sign, while "x = " gives 3, the trailing blank. A wrong argument
// count points at the function name instead, so SIN in "x = 1 + SIN(1, 2)" gives 8.
TEST(ExprGrammar, SyntaxErrorsCarryTextLineAndColumn) {
    const ErrorCase cases[] = {
        {"x = ", "syntax error, unexpected end of file", 1, 3},
        {"x =", "syntax error, unexpected end of file", 1, 2},
        {"sin 1", "syntax error, unexpected NUM, expecting '('", 1, 4},
        {"sin = 3", "syntax error, unexpected '=', expecting '('", 1, 4},
        {"megabuf[1]", "syntax error, unexpected '[', expecting '('", 1, 7},
        {"gmem x", "syntax error, unexpected VAR, expecting '['", 1, 5},
        {"gmem", "syntax error, unexpected end of file, expecting '['", 1, 0},
        {"GMEM = 1", "syntax error, unexpected '=', expecting '['", 1, 5},
        {"f(1)", "syntax error, unexpected '('", 1, 1},
        {"a.b", "syntax error, unexpected invalid token", 1, 1},
        {"x = #", "syntax error, unexpected invalid token", 1, 4},
        {"1 2", "syntax error, unexpected NUM", 1, 2},
        {";x", "syntax error, unexpected ';'", 1, 0},
        {"sin()", "syntax error, unexpected ')'", 1, 4},
        {"sin(())", "syntax error, unexpected ')'", 1, 5},
        {"$pie", "syntax error, unexpected VAR", 1, 3},
        {"$'ab'", "syntax error, unexpected invalid token", 1, 0},
        {"0x1F", "syntax error, unexpected VAR", 1, 1},
        {"1e", "syntax error, unexpected VAR", 1, 1},
        {"a===b", "syntax error, unexpected '='", 1, 3},
        {"x = 1;\n) + 2", "syntax error, unexpected ')'", 2, 1},
        {"/* one\ntwo */ x = 1\n  y y", "syntax error, unexpected VAR", 3, 3},
        {"x = 1 // note\n1 2", "syntax error, unexpected NUM", 2, 1},
        {"sin(1, 2)", "Invalid argument count for function \"sin\": Expected 1, but 2 given.", 1,
         0},
        {"x = 1 + SIN(1, 2)",
         "Invalid argument count for function \"SIN\": Expected 1, but 2 given.", 1, 8},
        {"memcpy(1)", "Invalid argument count for function \"memcpy\": Expected 3, but 1 given.", 1,
         0},
    };
    for (const ErrorCase& c : cases) {
        Program p(c.text);
        EXPECT_FALSE(p.ok()) << c.text;
        // Starting from -1, which no row expects, makes a location that was never filled in fail
        // the checks below.
        int line = -1;
        int column = -1;
        const char* error = expr_eval_get_error(p.context(), &line, &column);
        ASSERT_NE(error, nullptr) << c.text;
        EXPECT_EQ(std::string(error), c.message) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        if (c.column >= 0) {
            EXPECT_EQ(column, c.column) << c.text;
        }
    }
}

TEST(ExprGrammar, CallErrorsSpanTheWholeCall) {
    Program p("y = sin(1,\n 2)");
    ASSERT_FALSE(p.ok());
    int line = 0, start = 0, end = 0;
    ASSERT_NE(xev_compiler_get_error(p.context(), &line, &start, &end), nullptr);
    // The line and start belong to the function name, at index 4 of the first line. The end is
    // counted on the second line, where the blank, the 2 and the parenthesis take columns 1 to 3,
    // so the position after them is 4.
    EXPECT_EQ(line, 1);
    EXPECT_EQ(start, 4);
    EXPECT_EQ(end, 4);  // after the closing parenthesis on the second line
}

// A successful compile does not clear the text of an earlier failure. Whether a compile worked is
// therefore told by the returned pointer, not by the presence of an error.
TEST(ExprGrammar, ErrorTextSurvivesLaterSuccessfulCompile) {
    expr_eval_context* ctx = expr_eval_context_create(nullptr, nullptr);
    EXPECT_EQ(expr_eval_get_error(ctx, nullptr, nullptr), nullptr);
    EXPECT_EQ(expr_eval_code_compile(ctx, "1 2"), nullptr);
    expr_eval_code* code = expr_eval_code_compile(ctx, "x = 1");
    ASSERT_NE(code, nullptr);
    EXPECT_STREQ(expr_eval_get_error(ctx, nullptr, nullptr), "syntax error, unexpected NUM");
    // Variables met before the error stay registered.
    EXPECT_EQ(expr_eval_code_compile(ctx, "late_var = 3 +"), nullptr);
    bool found = false;
    for (auto& v : ctx->variables) found = found || v->name == "late_var";
    EXPECT_TRUE(found);
    expr_eval_code_destroy(code);
    expr_eval_context_destroy(ctx);
}

// Some rows are the near neighbours of rejected ones: an empty pair of parentheses may stand as a
// statement but not as an argument, and a comment left open simply runs to the end of the text.
TEST(ExprGrammar, AcceptedForms) {
    const char* accepted[] = {
        "",
        "   \n\t",
        "// only a comment",
        "/* open comment",
        "x;;;",
        "x;()",
        "x;();y",
        "(x = 1; y = 2)",
        "_if(1, 2, 3)",
        "_set(x, 1)",
        "_mem(5)",
        "loop(3, a += 1; b += a)",
        "x[]",
        "x[1]",
        "gmem[]",
        "gmem[3] = 1",
        "Gmem[1]",
        "a = -+-b",
        "x = 1;",
        "exec3(a, b, c)",
        "$X1f + $'a' + $PI + $E + $Phi",
    };
    for (const char* text : accepted) {
        Program p(text);
        EXPECT_TRUE(p.ok()) << text << ": " << p.error();
    }
    // Text without any statement still yields a code object, which runs to 0. That differs from a
    // null code pointer, which the calls below accept too.
    Program empty("/* nothing */ ");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.run(false), 0.0);
    EXPECT_EQ(expr_eval_code_execute(nullptr), 0.0);
    EXPECT_EQ(expr_eval_code_execute_tree(nullptr), 0.0);
    expr_eval_code_destroy(nullptr);
}

TEST(ExprGrammar, ScannerValues) {
    struct Case {
        const char* text;
        double value;
    };
    // The named constants are single precision values widened to double, so $pi is
    // 3.1415927410125732 and not 3.141592653589793. Quoted characters are signed: byte 0xff reads
    // as -1 and 0x80 as -128. Leading zeros do not mean octal, and a number too large for a double
    // becomes infinity.
    const Case cases[] = {
        {"$x1F", 31.0},
        {"$XfF", 255.0},
        {"$xFFFFFFFFFFFFFFFFF", 18446744073709551615.0},
        {"$'a'", 97.0},
        {"$'''", 39.0},
        {"$'\xff'", -1.0},
        {"$'\x80'", -128.0},
        {"$pi", 3.1415927410125732},
        {"$PI", 3.1415927410125732},
        {"$e", 2.7182817459106445},
        {"$phi", 1.6180340051651},
        {"5.", 5.0},
        {".5", 0.5},
        {"1.e5", 1e5},
        {"1E-5", 1e-5},
        {"2.5e+2", 250.0},
        {"007", 7.0},
        {"1e999", INFINITY},
    };
    for (const Case& c : cases) {
        Program p(c.text);
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
        EXPECT_EQ(p.run(false), c.value) << c.text;
        EXPECT_EQ(p.run(true), c.value) << c.text;
    }
}

TEST(ExprGrammar, FunctionNamesIgnoreCaseAndAreNoVariables) {
    // 4 + 4, with both names found in spite of their mixed case.
    EXPECT_EQ(runBoth("SQRT(16) + Sqr(2)").value, 8.0);
    Program p("sin = 3");
    EXPECT_FALSE(p.ok());
}

TEST(ExprGrammar, Precedence) {
    struct Case {
        const char* text;
        xevtest::Vars vars;
        double value;
    };
    // Most operands are picked so that another grouping would give another result. Unary minus
    // binds before the power, so -x^2 is (-3)^2 = 9, and powers group from the left: (2^3)^2 = 64.
    // The remainder binds tighter than the product: 2 * (7 % 4) = 6, where left to right would
    // give 14 % 4 = 2. Likewise <= binds tighter than >=: 0 >= (1 <= 2) is 0 >= 1, so 0, where
    // left to right would give 1.
    const Case cases[] = {
        {"-x^2", {{"x", 3}}, 9.0},
        {"!x^2", {{"x", 1e-200}}, 1.0},  // !(x^2): the square underflows to 0
        {"2^3^2", {}, 64.0},
        {"a * b % c", {{"a", 2}, {"b", 7}, {"c", 4}}, 6.0},
        {"a % b * c", {{"a", 7}, {"b", 4}, {"c", 2}}, 6.0},
        {"a >= b <= c", {{"a", 0}, {"b", 1}, {"c", 2}}, 0.0},
        {"a <= b >= c", {{"a", 2}, {"b", 1}, {"c", 0}}, 1.0},
        {"a || b ? c : d", {{"a", 1}, {"b", 0}, {"c", 5}, {"d", 6}}, 5.0},
        {"a ? b : c ? d : e", {{"a", 0}, {"c", 1}, {"d", 4}, {"e", 9}}, 4.0},
        {"x = a ? b : c", {{"a", 0}, {"b", 2}, {"c", 3}}, 3.0},
        {"1 + 2 * 3 - 4 / 2", {}, 5.0},
        {"1 | 2 & 3", {}, 3.0},
        {"a && b || c", {{"a", 0}, {"b", 1}, {"c", 1}}, 1.0},
        {"-x[1]", {{"x", 2}}, -0.0},
        {"1 < 2 == 1", {}, 1.0},
    };
    for (const Case& c : cases) {
        const auto r = runBoth(c.text, c.vars);
        ASSERT_TRUE(r.compiled) << c.text;
        EXPECT_EQ(r.value, c.value) << c.text;
    }
}

TEST(ExprGrammar, AssignmentGroupsAroundTernaryAndCompound) {
    // a ? b : c = d is (a ? b : c) = d.
    for (double a : {0.0, 1.0}) {
        Program p("a ? b : c = d", {{"a", a}, {"d", 5}});
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.run(false), 5.0);
        // Only the variable the condition selects is written; the other keeps the 0 it was created
        // with.
        EXPECT_EQ(p.var("b"), a != 0.0 ? 5.0 : 0.0);
        EXPECT_EQ(p.var("c"), a != 0.0 ? 0.0 : 5.0);
    }
    // a ? b = 1 : c = 2 assigns 2 to b (after b = 1) when a is non-zero.
    Program q("a ? b = 1 : c = 2", {{"a", 1}});
    q.run(false);
    // The whole conditional is the target of the last assignment, so b goes to 1 and then to 2,
    // and c is never reached.
    EXPECT_EQ(q.var("b"), 2.0);
    EXPECT_EQ(q.var("c"), 0.0);
    // a += b = c is (a += b) = c.
    Program r("a += b = c", {{"a", 1}, {"b", 2}, {"c", 7}});
    r.run(false);
    // The sum first makes a 3, then the assignment overwrites that same variable with 7; b is only
    // read.
    EXPECT_EQ(r.var("a"), 7.0);
    EXPECT_EQ(r.var("b"), 2.0);
}

TEST(ExprGrammar, DeepNestingIsACompileErrorNotACrash) {
    std::string sum = "x";
    // Addition groups from the left, so each further term puts one more level on top of the tree.
    for (int i = 0; i < 5000; ++i) sum += "+x";
    Program deepSum(sum);
    EXPECT_FALSE(deepSum.ok());
    EXPECT_NE(deepSum.error().find("nested too deeply"), std::string::npos) << deepSum.error();

    std::string negs;
    // The minus signs are what nests here, since plain parentheses add no depth, as the last check
    // of this test shows.
    for (int i = 0; i < 3000; ++i) negs += "-(";
    negs += "x";
    negs += std::string(3000, ')');
    Program deepNeg(negs);
    EXPECT_FALSE(deepNeg.ok());

    std::string lists;
    // Each list is the last statement of the one around it, so the nesting comes from lists and
    // not from operators.
    for (int i = 0; i < 3000; ++i) lists += "(y = 1; ";
    lists += "x" + std::string(3000, ')');
    Program deepList(lists);
    EXPECT_FALSE(deepList.ok());

    std::string assigns;
    for (int i = 0; i < 20000; ++i) assigns += "x=";
    assigns += "1";
    Program chain(assigns);
    EXPECT_FALSE(chain.ok());
    // A long chain of assignments ends in a different message from the nesting limit's: the parser
    // itself runs out of room before it has the whole chain.
    EXPECT_EQ(chain.error(), "memory exhausted");

    // Within the limit everything runs on both evaluators.
    std::string ok = "x";
    for (int i = 0; i < 900; ++i) ok += "+x";
    // The first x and 900 more, each 1, make 901.
    const auto r = runBoth(ok, {{"x", 1}});
    EXPECT_TRUE(r.compiled);
    EXPECT_EQ(r.value, 901.0);

    // Parentheses alone add no depth.
    std::string parens = std::string(4000, '(') + "x" + std::string(4000, ')');
    EXPECT_TRUE(Program(parens).ok());
}

// Length is not depth: 40000 statements in one flat list compile, and still to bytecode, where a
// few thousand nested levels are refused. x starts at 0 and gains 1 in each round, while the bare
// 3 between the additions is a value nobody uses.
TEST(ExprGrammar, LongStatementListsCompile) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "x = x + 1; 3; ";
    text += "x";
    const auto r = runBoth(text, {}, {"x"});
    ASSERT_TRUE(r.compiled);
    EXPECT_TRUE(r.bytecode);
    EXPECT_EQ(r.value, 20000.0);
}

}  // namespace

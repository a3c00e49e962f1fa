/*
 * Small shader bodies are parsed and the resulting trees handed to the walkers, which look for
 * for-loops, called names and used identifiers. The name walkers add to a set the caller owns, so
 * results can be gathered over several calls. Null input is accepted by the pointer forms and
 * finds nothing. Functions declared inside a body are not entered by any of the walkers.
 */
#include "visualizer/shaders/frontend/tree_walkers.h"

#include <gtest/gtest.h>

#include "parse_helpers.h"

namespace visualizer::hlsl {
namespace {

using Names = std::unordered_set<std::string>;
using testing::parseShader;

// Parses a body and hands its block to the check; the parse must be clean.
template <typename Check>
void withBody(const std::string& body, Check check) {
    // The parsed result owns the tree, so the block is valid only while check runs and must not be
    // kept.
    auto parsed = parseShader("", body);
    // A failed ASSERT leaves only this helper: check is skipped, but the calling test goes on with
    // its next case.
    ASSERT_TRUE(parsed.errors().empty()) << body << ": " << parsed.errors().front();
    check(*parsed.program.body);
}

// The block must not be empty, and its first statement must be an expression, an assignment or a
// variable declaration. The last cast is unchecked, so any other kind would be read as a
// declaration.
const Expr* firstValue(const BlockStmt& block) {
    const Stmt* s = block.statements[0].get();
    if (s->kind == StmtKind::ExprStmt) return static_cast<const ExprStmtNode*>(s)->expr.get();
    if (s->kind == StmtKind::Assignment) return static_cast<const AssignmentStmt*>(s)->value.get();
    return static_cast<const VarDeclStmt*>(s)->init.get();
}

TEST(ShaderWalkers, ContainsForLoop) {
    EXPECT_FALSE(walkers::containsForLoop(nullptr));
    struct Case {
        const char* body;
        bool expected;
    };
    // The loop may sit at any depth, such as in the else branch of an if inside a while, but one
    // in a nested function doesn't count.
    const Case cases[] = {
        {"{ }", false},
        {"while (a) { x = 1; }", false},
        {"while (a) { if (b) x = 1; else for (;;) break; }", true},
        {"do { for (int i = 0; i < 2; i++) ; } while (a);", true},
        {"if (a) { } else { }", false},
        {"{ float f(float t) { for (;;) break; return t; } }", false},
        {"x = 1; for (;;) ;", true},
        {"return;", false},
    };
    for (const auto& c : cases) {
        withBody(c.body, [&](const BlockStmt& block) {
            EXPECT_EQ(walkers::containsForLoop(&block), c.expected) << c.body;
        });
    }
}

TEST(ShaderWalkers, CallNames) {
    withBody("ret = float3(sin(x), tex2D(s, uv).x, 0);", [](const BlockStmt& block) {
        Names names;
        walkers::collectCallNames(firstValue(block), names);
        // float3 is missing because a type constructor isn't a call, though its arguments are
        // still searched.
        EXPECT_EQ(names, (Names{"sin", "tex2D"}));
    });
    withBody("a[f(i)]++;", [](const BlockStmt& block) {
        Names names;
        walkers::collectCallNames(firstValue(block), names);
        EXPECT_EQ(names, (Names{"f"}));
    });
    withBody(
        "for (float t = start(); t < limit(t); t = next(t)) { step(t); }\n"
        "if (test()) a = one(); else b[two()] = three();\nwhile (w()) ;\ndo ; while "
        "(dw());\nreturn r(-c((int)k(), m ? n() : p()).x);\n"
        "float g() { return hidden(); }",
        [](const BlockStmt& block) {
            // The set starts with a name of its own to show that the walker adds and never clears.
            // "hidden" must stay out, since it is called only inside the nested function g.
            Names names{"already"};
            walkers::collectCallNamesInStmt(&block, names);
            EXPECT_EQ(names, (Names{"already", "start", "limit", "next", "step", "test", "one",
                                    "two", "three", "w", "dw", "r", "c", "k", "n", "p"}));
        });
    Names none;
    walkers::collectCallNames(nullptr, none);
    walkers::collectCallNamesInStmt(nullptr, none);
    EXPECT_TRUE(none.empty());
}

// Declaring a name doesn't use it: "float t = time;" yields only time, whereas the loop counter i
// is listed because the condition, the step and the body read it. Assignment targets count as
// used; called functions and swizzles don't. A nested function adds nothing, not even the outer g
// it reads.
TEST(ShaderWalkers, UsedIdentifiers) {
    struct Case {
        const char* body;
        Names expected;
    };
    const Case cases[] = {
        {"x = f(y) + z.w;", {"x", "y", "z"}},
        {"float t = time;", {"time"}},
        {"for (int i = 0; i < n; i++) s += i;", {"i", "n", "s"}},
        {"if (a) b = c[d]; else { e++; }", {"a", "b", "c", "d", "e"}},
        {"while (w) do { v = (float)u; } while (q ? r : t);", {"w", "v", "u", "q", "r", "t"}},
        {"return -float2(m, 1).x;", {"m"}},
        {"float h(float p) { return p + g; }", {}},
        {"discard;", {}},
    };
    for (const auto& c : cases) {
        withBody(c.body, [&](const BlockStmt& block) {
            Names names;
            walkers::collectUsedIdentifiers(block, names);
            EXPECT_EQ(names, c.expected) << c.body;
        });
    }
    Names none;
    // The cast selects the expression overload, the one that takes a pointer.
    walkers::collectUsedIdentifiers(static_cast<const Expr*>(nullptr), none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace visualizer::hlsl

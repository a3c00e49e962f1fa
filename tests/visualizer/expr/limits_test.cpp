// What outside text can make a compile do: the variable lookup stays the list it replaced
// (one variable per name whatever its letter case, `regNN` in the shared block) at any
// number of names, and the limits on text length, variable count, compile time and
// cancellation each end a compile with its own error.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/visualizer/expr/expr_harness.h"
#include "visualizer/expr/compile_bounds.h"
#include "visualizer/expr/context.h"
#include "visualizer/expr/expr_eval.h"

namespace {

// The lookup as it was: a list searched newest first, names compared without regard to the
// case of ASCII letters, `regNN` (any case, two digits) in the block of 100. The result is
// an entry number, or -1 - NN for a register.
class ListModel {
public:
    int registerName(const std::string& name) {
        if (name.size() == 5 && std::tolower(name[0]) == 'r' && std::tolower(name[1]) == 'e' &&
            std::tolower(name[2]) == 'g' && std::isdigit(static_cast<unsigned char>(name[3])) &&
            std::isdigit(static_cast<unsigned char>(name[4]))) {
            return -1 - ((name[3] - '0') * 10 + (name[4] - '0'));
        }
        for (int i = static_cast<int>(names.size()) - 1; i >= 0; --i) {
            if (xev::equalsIgnoreCase(names[static_cast<std::size_t>(i)], name.c_str())) return i;
        }
        names.push_back(name);
        return static_cast<int>(names.size()) - 1;
    }
    std::vector<std::string> names;  // oldest first, as first spelt
};

TEST(ExprVariables, LookupKeepsTheSemanticsOfTheListItReplaced) {
    const std::vector<std::string> names = {
        "zoom",  "Zoom",  "ZOOM",  "zoom2", "zoo", "reg05", "REG05",    "Reg5",     "reg100",
        "regab", "reg99", "rEg99", "_x",    "x_",  "X_",    "q1",       "Q1",       "q10",
        "a",     "A",     "ab",    "aB",    "Ab",  "abc",   "\xc3\xa9", "\xc3\x89", "",
        "zoom",  "reg5",  "REG5",  "v_1",   "V_1", "reg00", "xreg05"};
    double block[100] = {};
    expr_eval_context* context = expr_eval_context_create(nullptr, block);
    ListModel model;
    std::map<int, double*> slotOf;  // model's answer -> the slot the context gave it
    for (const std::string& name : names) {
        SCOPED_TRACE("name '" + name + "'");
        const int expected = model.registerName(name);
        double* slot = expr_eval_context_register_variable(context, name.c_str());
        ASSERT_NE(slot, nullptr);
        if (expected < 0) {
            EXPECT_EQ(slot, &block[-1 - expected]);
            continue;
        }
        const auto [it, added] = slotOf.emplace(expected, slot);
        EXPECT_EQ(it->second, slot) << "one slot per name, whatever its letter case";
        for (const auto& [other, otherSlot] : slotOf) {
            if (other != expected) EXPECT_NE(otherSlot, slot);
        }
        EXPECT_FALSE(xev_variable_is_new(context, name.c_str()));
    }
    // The entries in order of creation, each spelt as first registered.
    ASSERT_EQ(context->variables.size(), model.names.size());
    for (std::size_t i = 0; i < model.names.size(); ++i) {
        EXPECT_EQ(context->variables[i]->name, model.names[i]);
        EXPECT_EQ(&context->variables[i]->value, slotOf[static_cast<int>(i)]);
    }
    EXPECT_TRUE(xev_variable_is_new(context, "never"));
    EXPECT_FALSE(xev_variable_is_new(context, "Reg42")) << "registers are never new";
    expr_eval_context_destroy(context);
}

// "v0=1;v1=1;..." for `count` names.
std::string distinctNames(int count, int first = 0) {
    std::string text;
    for (int k = first; k < first + count; ++k) text += "v" + std::to_string(k) + "=1;";
    return text;
}

TEST(ExprVariables, AHundredThousandDistinctNamesCompileAndRun) {
    const std::string text = distinctNames(100'000);
    ASSERT_LE(text.size(), kXevMaxCodeBytes);
    xevtest::Program program(text + "v99999+=1;V0+=2;");
    ASSERT_TRUE(program.ok()) << program.error();
    EXPECT_FALSE(program.hasBytecode()) << "past the register cache the tree runs";
    program.run(false);
    EXPECT_EQ(program.var("v99999"), 2.0);
    EXPECT_EQ(program.var("v0"), 3.0);
    EXPECT_EQ(program.context()->variables.size(), 100'000u);
}

TEST(ExprLimits, EachLimitEndsTheCompileWithItsOwnError) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t hostNames;  // registered through the interface first
        bool compiles;
        const char* error;  // the start of the error text
        bool overLimit;
    };
    const std::string longest = "x=1" + std::string(kXevMaxCodeBytes - 3, ' ');
    const std::vector<Case> cases = {
        {"text of the longest length", longest, 0, true, "", false},
        {"text one byte longer", longest + " ", 0, false, "Code too long (1048577 bytes", true},
        {"a new name past the cap", "x=1;brand_new=2", kXevMaxVariables, false,
         "Too many variables (more than 131072).", true},
        {"known names and registers at the cap", "h5=1;H7=2;reg07=3", kXevMaxVariables, true, "",
         false},
        {"a syntax error", "x=(1", 0, false, "syntax error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expr_eval_context* context = expr_eval_context_create(nullptr, nullptr);
        for (std::size_t k = 0; k < c.hostNames; ++k) {
            ASSERT_NE(
                expr_eval_context_register_variable(context, ("h" + std::to_string(k)).c_str()),
                nullptr);
        }
        expr_eval_code* code = expr_eval_code_compile(context, c.text.c_str());
        EXPECT_EQ(code != nullptr, c.compiles);
        const char* error = expr_eval_get_error(context, nullptr, nullptr);
        if (!c.compiles) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(std::string(error).rfind(c.error, 0), 0u) << error;
            EXPECT_EQ(expr_eval_error_is_limit(context), c.overLimit);
        } else {
            EXPECT_EQ(error, nullptr);
        }
        expr_eval_code_destroy(code);
        expr_eval_context_destroy(context);
    }
}

TEST(ExprCompileBounds, PastTheDeadlineTheCompileAndAllAfterItAreGivenUp) {
    int64_t now = 0;
    xev_compile_bounds bounds;
    bounds.nowNs = [&] { return now += 1000; };  // every poll reads a later time
    bounds.deadlineNs = 2500;
    const std::string text = distinctNames(4 * static_cast<int>(xev::kStepsPerPoll));
    xevtest::Program unbounded(text);
    ASSERT_TRUE(unbounded.ok());
    {
        const xev::CompileBoundsScope scope(&bounds);
        xevtest::Program late(text);
        EXPECT_FALSE(late.ok());
        EXPECT_EQ(late.error(), xev::kCompileOutOfTimeText);
        EXPECT_FALSE(expr_eval_error_is_limit(late.context()));
        EXPECT_EQ(bounds.stopped, xev_compile_stop::OutOfTime);
        const int64_t polled = now;
        xevtest::Program after("x=1");
        EXPECT_FALSE(after.ok()) << "later compiles under spent bounds stop at once";
        EXPECT_EQ(after.error(), xev::kCompileOutOfTimeText);
        EXPECT_EQ(now, polled) << "without polling again";
    }
    xevtest::Program outside("x=1");
    EXPECT_TRUE(outside.ok()) << "the bounds end with their scope";
}

TEST(ExprCompileBounds, ACompileOnAnotherThreadStopsWhenCancelled) {
    std::mutex mutex;
    std::condition_variable changed;
    bool polling = false;
    bool cancel = false;
    std::string error;
    bool compiled = true;
    xev_compile_stop stopped = xev_compile_stop::None;
    std::thread compiler([&] {
        xev_compile_bounds bounds;
        // The first poll waits until the other thread has cancelled: the compile is then
        // certainly under way when the cancellation comes.
        bounds.cancelled = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            polling = true;
            changed.notify_all();
            changed.wait(lock, [&] { return cancel; });
            return cancel;
        };
        const xev::CompileBoundsScope scope(&bounds);
        xevtest::Program program(distinctNames(100'000));
        compiled = program.ok();
        error = program.error();
        stopped = bounds.stopped;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return polling; });
        cancel = true;
        changed.notify_all();
    }
    compiler.join();
    EXPECT_FALSE(compiled);
    EXPECT_EQ(error, xev::kCompileCancelledText);
    EXPECT_EQ(stopped, xev_compile_stop::Cancelled);
}

}  // namespace

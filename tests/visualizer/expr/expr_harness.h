/*
 * Compiles expression text in a context of its own, runs it on the bytecode machine or on the
 * tree, and compares the two. A program registers its starting variables, compiles, and afterwards
 * gives access to variables, memory and the error text. The comparison helper builds two such
 * programs from the same text, so neither run sees what the other wrote. The random source is
 * shared by both, and is therefore reset before each run.
 */
#pragma once

// Runs expression programs through both evaluators from identical starting states.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "visualizer/expr/context.h"
#include "visualizer/expr/expr_eval.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/random_source.h"

namespace xevtest {

using Vars = std::vector<std::pair<std::string, double>>;

// NaNs match whatever their bits, and 0.0 matches -0.0 through the last test. A differing zero
// sign shows up only if the program turns it into another value, as atan2 does.
inline bool sameValue(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0 || a == b;
}

// One context with one compiled program.
class Program {
public:
    // Starting values are written before the compile, and a failed compile leaves code_ null,
    // which ok() reports.
    explicit Program(const std::string& text, const Vars& vars = {}) {
        context_ = expr_eval_context_create(nullptr, regs_);
        for (const auto& [name, value] : vars)
            *expr_eval_context_register_variable(context_, name.c_str()) = value;
        code_ = expr_eval_code_compile(context_, text.c_str());
    }
    // The code goes before the context it was compiled in; code_ may be null here after a failed
    // compile.
    ~Program() {
        expr_eval_code_destroy(code_);
        expr_eval_context_destroy(context_);
    }
    // A copy would destroy the same context and code a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool ok() const { return code_ != nullptr; }
    // False also for text that compiled but runs on the tree alone, so check ok() to tell the two
    // apart.
    bool hasBytecode() const { return code_ && code_->bytecode; }
    expr_eval_code* code() const { return code_; }
    expr_eval_context* context() const { return context_; }
    double run(bool tree) {
        // Restarting the sequence lets rand() give the same draws to both evaluators.
        xev_tree_reset_rand();
        return tree ? expr_eval_code_execute_tree(code_) : expr_eval_code_execute(code_);
    }
    double& var(const std::string& name) {
        return *expr_eval_context_register_variable(context_, name.c_str());
    }
    double mem(uint32_t index) {
        double* p = xev_memory_allocate(expr_eval_context_get_memory(context_), index);
        return p ? *p : 0.0;
    }
    std::string error() const {
        const char* e = expr_eval_get_error(context_, nullptr, nullptr);
        return e ? e : "";
    }

private:
    // The context is given this array, so it has to live as long as the context does.
    double regs_[100] = {};
    expr_eval_context* context_ = nullptr;
    expr_eval_code* code_ = nullptr;
};

struct BothResult {
    double value = 0.0;
    bool compiled = false;
    bool bytecode = false;
};

// Compiles `text` twice, runs one copy on the machine and one on the tree, and checks
// that value, the watched variables and memory cells 0 to 15 agree.
inline BothResult runBoth(const std::string& text, const Vars& vars = {},
                          const std::vector<std::string>& watch = {}, bool compareValue = true) {
    Program vm(text, vars);
    Program tree(text, vars);
    BothResult out;
    out.compiled = vm.ok();
    // After a failed compile the result keeps its defaults: value 0, compiled and bytecode false.
    if (!vm.ok()) return out;
    out.bytecode = vm.hasBytecode();
    const double a = vm.run(false);
    const double b = tree.run(true);
    if (compareValue) {
        EXPECT_TRUE(sameValue(a, b)) << text << ": machine " << a << ", tree " << b;
    }
    for (const std::string& name : watch) {
        EXPECT_TRUE(sameValue(vm.var(name), tree.var(name)))
            << text << ": " << name << " machine " << vm.var(name) << ", tree " << tree.var(name);
    }
    // Catches stray memory writes even when the program returns the right value and no variable is
    // watched.
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(sameValue(vm.mem(i), tree.mem(i))) << text << ": megabuf(" << i << ")";
    }
    out.value = a;
    return out;
}

}  // namespace xevtest

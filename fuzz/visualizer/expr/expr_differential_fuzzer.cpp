// Differential fuzzing of the expression engine: programs generated from the grammar run
// on the register machine and on the tree, which must leave the same value, variables
// and memory. Raw bytes are also compiled as program text, which must never crash.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/visualizer/expr/program_generator.h"
#include "visualizer/expr/context.h"
#include "visualizer/expr/expr_eval.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/random_source.h"

namespace {

// One evaluation world: a context with its own global buffer and register block, so that
// the two runs share nothing.
struct World {
    // Declared before the context because members are initialised in declaration order, and the
    // context is created over this buffer and the registers.
    expr_eval_mem_buffer global = expr_eval_memory_buffer_create();
    double registers[100] = {};
    expr_eval_context* context = expr_eval_context_create(global, registers);
    // Filled in after construction, since the program is compiled against this world's own
    // context.
    expr_eval_code* code = nullptr;

    // Teardown runs in reverse of creation: the code first, then the context it was compiled in,
    // then the buffer that context was given.
    ~World() {
        expr_eval_code_destroy(code);
        expr_eval_context_destroy(context);
        expr_eval_memory_buffer_destroy(global);
    }
};

// Compares bit patterns, so 0.0 and -0.0 count as different, while two NaNs match whatever their
// payload bits are.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

[[noreturn]] void mismatch(const std::string& program, const char* what, double machine,
                           double tree) {
    std::fprintf(stderr, "evaluators differ on %s: machine %.17g, tree %.17g\nprogram:\n%s\n", what,
                 machine, tree, program.c_str());
    std::abort();
}

// A block that neither side has counts as equal. One that a single side has is a mismatch,
// reported as 1 for present and 0 for absent.
void compareBuffers(const std::string& program, const char* name, xev_memory_buffer* a,
                    xev_memory_buffer* b) {
    for (uint32_t block = 0; block < kXevBlockCount; ++block) {
        const double* x = a->blocks[block];
        const double* y = b->blocks[block];
        if (!x && !y) continue;
        if (!x || !y) mismatch(program, name, x ? 1 : 0, y ? 1 : 0);
        // Unequal bytes are not yet a failure, because NaNs may differ in payload; the loop below
        // then decides value by value.
        if (std::memcmp(x, y, kXevBlockSize * sizeof(double)) == 0) continue;
        for (uint32_t i = 0; i < kXevBlockSize; ++i) {
            if (!same(x[i], y[i])) mismatch(program, name, x[i], y[i]);
        }
    }
}

void runDifferential(const std::string& program) {
    World machine;
    World tree;
    machine.code = expr_eval_code_compile(machine.context, program.c_str());
    tree.code = expr_eval_code_compile(tree.context, program.c_str());
    // Two refusals agree and end the run; a single refusal is a mismatch.
    if (!machine.code || !tree.code) {
        if (machine.code || tree.code)
            mismatch(program, "compiling", machine.code != nullptr, tree.code != nullptr);
        return;
    }
    if (std::getenv("XEV_FUZZ_PRINT")) {
        std::fprintf(stderr, "--- %s\n%s\n", machine.code->bytecode ? "bytecode" : "tree only",
                     program.c_str());
    }
    // Reset before each run so that both evaluators draw the same random sequence; without it a
    // program calling rand could differ between them.
    xev_tree_reset_rand();
    const double a = expr_eval_code_execute(machine.code);
    xev_tree_reset_rand();
    const double b = expr_eval_code_execute_tree(tree.code);
    if (!same(a, b)) mismatch(program, "the value", a, b);
    for (const char* name : xevfuzz::kVariables) {
        // Registration serves as a lookup here: it yields a pointer to the variable, which is read
        // at once.
        const double x = *expr_eval_context_register_variable(machine.context, name);
        const double y = *expr_eval_context_register_variable(tree.context, name);
        if (!same(x, y)) mismatch(program, name, x, y);
    }
    compareBuffers(program, "megabuf", machine.context->memory, tree.context->memory);
    compareBuffers(program, "gmegabuf", machine.global, tree.global);
}

void compileRaw(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    World world;
    // The compiler takes a C string, so a zero byte in the input ends the program early.
    world.code = expr_eval_code_compile(world.context, text.c_str());
    // A refused program must leave an error to report.
    if (!world.code) {
        int line = 0, column = 0;
        if (!expr_eval_get_error(world.context, &line, &column)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xev::setRandMode(xev::RandMode::Scaled);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The lowest bit of the first byte picks the mode: 0x61 sends the remaining bytes to the
    // compiler as text, 0x62 feeds them to the generator.
    if (data[0] & 1) {
        compileRaw(data + 1, size - 1);
        return 0;
    }
    FuzzedDataProvider provider(data + 1, size - 1);
    runDifferential(xevfuzz::generateProgram(provider));
    return 0;
}

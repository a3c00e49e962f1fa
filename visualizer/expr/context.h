#pragma once

// The records behind the evaluator interface: a context with its functions, variables
// and buffers, and a compiled code object. A context and every code object compiled in
// it are used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/expr/tree.h"

struct xev_memory_buffer;
struct xev_bytecode;
struct xev_compiler_node;

struct xev_function {
    std::string name;
    xev_evaluator eval;
    int32_t args;
    bool constant;
    bool changesState;
    int16_t row;
};

struct xev_variable_entry {
    std::string name;
    double value = 0.0;  // never moves: its address is the variable's slot
};

// Distinct variables one context holds at most. Presets use a few hundred; the cap keeps
// outside text from filling memory with names (each costs about 100 bytes).
inline constexpr size_t kXevMaxVariables = 1u << 17;

struct xev_compile_context {
    std::vector<xev_function> functions;
    std::vector<std::unique_ptr<xev_variable_entry>> variables;  // oldest first
    // The same entries by name folded to lower case (ASCII letters only): names differing
    // only in letter case are one variable.
    std::unordered_map<std::string, xev_variable_entry*> variablesByName;
    double* globalVariables = nullptr;
    xev_memory_buffer* memory = nullptr;
    xev_memory_buffer* globalMemory = nullptr;
    bool hasError = false;
    // The last error is a limit of this library (text length, variable count) rather than a
    // fault of the text's language; set through limitHit by whoever records it.
    bool errorOverLimit = false;
    bool limitHit = false;
    std::string error;
    int32_t errorLine = 0;
    int32_t errorStartColumn = 0;
    int32_t errorEndColumn = 0;
    xev_compiler_node* compileResult = nullptr;
};

struct xev_code {
    xev_exptreenode* tree = nullptr;
    xev_compile_context* context = nullptr;
    xev_bytecode* bytecode = nullptr;
};

xev_compile_context* xev_create_compile_context(xev_memory_buffer* globalMemory,
                                                double* globalVariables);
void xev_destroy_compile_context(xev_compile_context* context);
double* xev_register_variable(xev_compile_context* context, const char* name);
// Whether registering the name would add a variable.
bool xev_variable_is_new(const xev_compile_context* context, const char* name);
void xev_reset_context_vars(xev_compile_context* context);
void xev_reset_global_variables();
const char* xev_compiler_get_error(xev_compile_context* context, int* line, int* startColumn,
                                   int* endColumn);

// The function of that name, compared without regard to letter case, or null.
const xev_function* xev_find_function(const xev_compile_context* context, const char* name);

namespace xev {
bool equalsIgnoreCase(const std::string& a, const char* b);
}

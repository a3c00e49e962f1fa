/*
 * Builds and tears down compile contexts and resolves the names a program uses to functions and
 * variable slots. A name of the form `regNN` leads to a block of 100 doubles that contexts can
 * share, and any other name to an entry owned by the context. Each entry sits in an owning list
 * and in a map keyed by the folded name, and the two must stay in step. Callers keep the returned
 * slot addresses, so an entry stays allocated until its context is destroyed.
 */
#include "visualizer/expr/context.h"

#include <cctype>
#include <cstring>

#include "visualizer/expr/intrinsics.h"
#include "visualizer/expr/memory_buffer.h"
#include "visualizer/expr/tree_builder.h"

namespace {

// Shared by every context that was created without a block of its own.
double gGlobalVariables[100];

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string foldedName(const char* name) {
    std::string key(name);
    for (char& c : key) c = lower(c);
    return key;
}

// "regNN" in any letter case, NN two decimal digits: the index, else -1.
int globalRegister(const char* name) {
    // The exact length makes the five reads below valid and leaves `reg7` and `reg123` as ordinary
    // variables.
    if (std::strlen(name) != 5) return -1;
    if (lower(name[0]) != 'r' || lower(name[1]) != 'e' || lower(name[2]) != 'g') return -1;
    if (!std::isdigit(static_cast<unsigned char>(name[3])) ||
        !std::isdigit(static_cast<unsigned char>(name[4]))) {
        return -1;
    }
    // `reg42` gives 4 * 10 + 2 = 42, so the result stays within 0 to 99.
    return (name[3] - '0') * 10 + (name[4] - '0');
}

}  // namespace

namespace xev {

bool equalsIgnoreCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
        // Testing for b's terminator first keeps the loop from reading past a shorter b.
        if (b[i] == '\0' || lower(a[i]) != lower(b[i])) return false;
    }
    return b[i] == '\0';
}

}  // namespace xev

xev_compile_context* xev_create_compile_context(xev_memory_buffer* globalMemory,
                                                double* globalVariables) {
    auto* context = new xev_compile_context;
    int count = 0;
    const xev_function_row* rows = xev_intrinsic_functions(&count);
    context->functions.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        context->functions.push_back(xev_function{rows[i].name, rows[i].eval, rows[i].args,
                                                  rows[i].constant, rows[i].changesState,
                                                  static_cast<int16_t>(i)});
    }
    context->memory = xev_memory_create_buffer();
    // The global buffer is only borrowed, whereas the buffer created above belongs to the context
    // and is freed with it.
    context->globalMemory = globalMemory ? globalMemory : xev_memory_global();
    context->globalVariables = globalVariables;
    return context;
}

void xev_destroy_compile_context(xev_compile_context* context) {
    if (!context) return;
    context->functions.clear();
    context->variablesByName.clear();
    context->variables.clear();
    if (context->compileResult) {
        xev_compiler_destroy_node(context->compileResult);
        context->compileResult = nullptr;
    }
    xev_memory_destroy_buffer(context->memory);
    delete context;
}

double* xev_register_variable(xev_compile_context* context, const char* name) {
    const int reg = globalRegister(name);
    if (reg >= 0) {
        // The fallback block is chosen at the first `regNN` name and then kept for the context's
        // life.
        if (!context->globalVariables) context->globalVariables = gGlobalVariables;
        return &context->globalVariables[reg];
    }
    std::string key = foldedName(name);
    if (auto it = context->variablesByName.find(key); it != context->variablesByName.end()) {
        return &it->second->value;
    }
    auto entry = std::make_unique<xev_variable_entry>();
    entry->name = name;
    xev_variable_entry* added = entry.get();
    // Growing the list moves only the owning pointers, so slot addresses handed out earlier stay
    // valid.
    context->variables.push_back(std::move(entry));
    try {
        context->variablesByName.emplace(std::move(key), added);
    } catch (...) {
        // Without this the list would keep an entry that no lookup can find.
        context->variables.pop_back();
        throw;
    }
    return &added->value;
}

bool xev_variable_is_new(const xev_compile_context* context, const char* name) {
    return globalRegister(name) < 0 && context->variablesByName.count(foldedName(name)) == 0;
}

void xev_reset_context_vars(xev_compile_context* context) {
    for (auto& v : context->variables) v->value = 0.0;
}

// Clears the built-in block only; a block supplied by a caller keeps its values.
void xev_reset_global_variables() {
    for (double& v : gGlobalVariables) v = 0.0;
}

// The text belongs to the context and is valid until the next error is recorded. Null output
// pointers are skipped.
const char* xev_compiler_get_error(xev_compile_context* context, int* line, int* startColumn,
                                   int* endColumn) {
    if (!context->hasError) return nullptr;
    if (line) *line = context->errorLine;
    if (startColumn) *startColumn = context->errorStartColumn;
    if (endColumn) *endColumn = context->errorEndColumn;
    return context->error.c_str();
}

const xev_function* xev_find_function(const xev_compile_context* context, const char* name) {
    // Every identifier of a program is looked up here: the length sorts out most rows.
    const size_t length = std::strlen(name);
    for (const xev_function& f : context->functions) {
        if (f.name.size() == length && xev::equalsIgnoreCase(f.name, name)) return &f;
    }
    return nullptr;
}

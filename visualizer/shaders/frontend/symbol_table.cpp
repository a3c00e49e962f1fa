/*
 * Keeps names in a stack of hash maps whose back is the innermost scope. Declarations write to the
 * back map and lookups walk from back to front, so an inner name hides an outer one. Variables and
 * functions share a map, so redeclaring a name in the same scope replaces its entry.
 */
#include "visualizer/shaders/frontend/symbol_table.h"

namespace visualizer::hlsl {

void SymbolTable::popScope() {
    if (scopes.size() > 1) scopes.pop_back();
}

void SymbolTable::declare(const std::string& name, const Type& type) {
    // back() on an empty vector is undefined, and scopes is a public member that other code can
    // clear.
    if (scopes.empty()) scopes.emplace_back();
    SymbolInfo info;
    info.type = type;
    scopes.back()[name] = std::move(info);
}

void SymbolTable::declareFunction(const std::string& name, const Type& returnType,
                                  const std::vector<Type>& paramTypes) {
    if (scopes.empty()) scopes.emplace_back();
    SymbolInfo info;
    info.type = returnType;
    info.isFunction = true;
    info.returnType = returnType;
    info.paramTypes = paramTypes;
    scopes.back()[name] = std::move(info);
}

const SymbolInfo* SymbolTable::lookup(const std::string& name) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        // The pointer refers into this scope's map, so it must not be used after the scope is
        // popped.
        if (auto found = it->find(name); found != it->end()) return &found->second;
    }
    return nullptr;
}

const SymbolInfo* SymbolTable::lookupFunction(const std::string& name) const {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (auto found = it->find(name); found != it->end() && found->second.isFunction)
            return &found->second;
    }
    return nullptr;
}

}  // namespace visualizer::hlsl

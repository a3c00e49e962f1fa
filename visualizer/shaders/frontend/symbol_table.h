#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/shaders/frontend/type.h"

namespace visualizer::hlsl {

struct SymbolInfo {
    Type type;  // a variable's declared type, a function's return type
    bool isFunction = false;
    Type returnType{BaseType::Void, 1};
    std::vector<Type> paramTypes;
};

// Scoped names of one parser. The global scope is never removed, so built-ins
// declared into it outlive every block.
class SymbolTable {
public:
    SymbolTable() { scopes.emplace_back(); }

    void pushScope() { scopes.emplace_back(); }
    void popScope();

    void declare(const std::string& name, const Type& type);
    void declareFunction(const std::string& name, const Type& returnType,
                         const std::vector<Type>& paramTypes);

    // Innermost scope first; null when no scope has the name.
    const SymbolInfo* lookup(const std::string& name) const;
    // Like lookup, passing over variables, so a local cannot hide a function.
    const SymbolInfo* lookupFunction(const std::string& name) const;

    size_t depth() const { return scopes.size(); }

    std::vector<std::unordered_map<std::string, SymbolInfo>> scopes;
};

}  // namespace visualizer::hlsl

#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/shaders/frontend/type.h"

namespace visualizer::hlsl {

using ReturnTypeRule = Type (*)(const std::vector<Type>& args);

// The shader language's built-in functions and the result type of a call of
// each. Built once on first use (thread-safe static), read-only afterwards, so
// any number of compile threads read it without locks.
class IntrinsicTable {
public:
    struct Entry {
        int32_t minArgs;
        int32_t maxArgs;
        ReturnTypeRule returnType;
    };

    static const IntrinsicTable& instance();

    const Entry* find(const std::string& name) const;

    std::unordered_map<std::string, Entry> entries;

private:
    IntrinsicTable();
};

Type returnFloat4(const std::vector<Type>& args);
Type returnFloat3(const std::vector<Type>& args);
Type returnFloat(const std::vector<Type>& args);
Type returnFirstArg(const std::vector<Type>& args);
Type returnFloatLikeFirst(const std::vector<Type>& args);
Type returnWidestFloat(const std::vector<Type>& args);

}  // namespace visualizer::hlsl

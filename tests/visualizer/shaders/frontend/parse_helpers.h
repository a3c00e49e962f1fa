/*
 * Runs a fresh parser over a helper text and a body text and returns the program beside that
 * parser, whose errors stay readable.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "visualizer/shaders/frontend/parser.h"

namespace visualizer::hlsl::testing {

struct Parsed {
    std::unique_ptr<Parser> parser = std::make_unique<Parser>();
    Program program;
    const std::vector<std::string>& errors() const { return parser->errors; }
};

inline Parsed parseShader(const std::string& helpers, const std::string& body) {
    Parsed p;
    p.program = p.parser->parse(helpers, body);
    return p;
}

}  // namespace visualizer::hlsl::testing

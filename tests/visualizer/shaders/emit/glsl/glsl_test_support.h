#pragma once

#include <memory>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/glsl/glsl_emitter.h"
#include "visualizer/shaders/frontend/parser.h"

namespace visualizer::hlsl::glsltest {

struct Options {
    bool isWarp = true;
    bool gles = false;
    bool byName = false;
    float iterationScale = 1.0f;
    std::vector<std::string> extraTextures;
};

// A parsed shader and the emitter that wrote it, for tests that look at both
// the text and the emitter's state afterwards.
struct Emitted {
    std::unique_ptr<Parser> parser = std::make_unique<Parser>();
    Program program;
    GLSLEmitter emitter;
    std::string text;
};

std::unique_ptr<Emitted> emitShader(const std::string& helpers, const std::string& body,
                                    const Options& options = {});

// The lines of `text` between "void main()" and the final "}".
std::string mainBody(const std::string& text);

// Runs a shell command line; true when it exits with 0. `output` receives what it
// wrote to standard output and standard error.
bool runCommand(const std::string& command, std::string& output);

// Runs glslangValidator over a fragment shader; empty when it validates, else
// the validator's report.
std::string validate(const std::string& source);

// Whether `piece` stands in `text`, and how many times.
bool has(const std::string& text, const std::string& piece);
size_t count(const std::string& text, const std::string& piece);

// Expression tables: the last statement of `body` passed to a call of an
// unknown function ("probe"), whose generic form writes its argument
// unconverted, so that a leading type name does not read as a declaration.
std::string probeLast(const std::string& body);
// The probed expression of a program parsed from probeLast's text; null (with
// a failure) when the last statement is no such call.
const Expr* probedExpression(const Program& program);

std::string readFile(const std::string& path);
std::vector<std::string> filesIn(const std::string& folder);

}  // namespace visualizer::hlsl::glsltest

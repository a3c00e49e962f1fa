#pragma once

#include <memory>
#include <string>
#include <vector>

#include "visualizer/shaders/emit/msl/msl_emitter.h"
#include "visualizer/shaders/frontend/parser.h"

namespace visualizer::hlsl::msltest {

struct Options {
    bool isWarp = true;
    bool halfPrecision = false;
    float iterationScale = 1.0f;
    bool pointSampledMain = false;
};

// A parsed shader and the emitter that wrote it.
struct Emitted {
    std::unique_ptr<Parser> parser = std::make_unique<Parser>();
    Program program;
    MSLEmitter emitter;
    std::string text;
};

std::unique_ptr<Emitted> emitShader(const std::string& helpers, const std::string& body,
                                    const Options& options = {});

// The lines of the fragment function after its "    // Shader body" line, up to
// the empty line before the return.
std::string shaderBody(const std::string& text);

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace visualizer::hlsl::msltest

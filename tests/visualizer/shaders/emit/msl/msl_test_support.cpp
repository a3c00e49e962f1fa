/*
 * Builds Metal text from shader source for the tests, cuts the body out of such a text, and sets
 * an environment variable until the end of a scope.
 */
#include "msl_test_support.h"

#include <cstdlib>

namespace visualizer::hlsl::msltest {

std::unique_ptr<Emitted> emitShader(const std::string& helpers, const std::string& body,
                                    const Options& options) {
    auto e = std::make_unique<Emitted>();
    // Must precede emit, which reads both the program and the parser's extraTextures.
    e->program = e->parser->parse(helpers, body);
    e->text =
        e->emitter.emit(e->program, options.isWarp, e->parser->extraTextures, options.halfPrecision,
                        options.iterationScale, options.pointSampledMain);
    return e;
}

std::string shaderBody(const std::string& text) {
    const std::string marker = "    // Shader body\n";
    const size_t start = text.find(marker);
    if (start == std::string::npos) return "";
    const size_t from = start + marker.size();
    // Searches from the end, so an earlier return in the body does not cut it short.
    const size_t end = text.rfind("\n\n    return ");
    return end == std::string::npos || end < from ? "" : text.substr(from, end + 1 - from);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (hadOld_)
        ::setenv(name_, old_.c_str(), 1);
    else
        ::unsetenv(name_);
}

}  // namespace visualizer::hlsl::msltest

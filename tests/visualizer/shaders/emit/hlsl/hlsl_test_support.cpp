/*
 * Turns shader source into HLSL text for the tests and runs that text through two command-line
 * tools. compileStage can leave a SPIR-V module at a path the caller picks, and crossToGLSL reads
 * such a module back as GLSL. Tool failures come back as text, so callers test for an empty
 * string.
 */
#include "hlsl_test_support.h"

#include <fstream>

#include "../glsl/glsl_test_support.h"
#include "tests/support/temp_dir.h"

namespace visualizer::hlsl::hlsltest {

std::unique_ptr<Emitted> emitShader(const std::string& helpers, const std::string& body,
                                    const Options& options) {
    auto e = std::make_unique<Emitted>();
    e->program = e->parser->parse(helpers, body);
    std::vector<std::string> extras = options.extraTextures;
    if (extras.empty()) extras = e->parser->extraTextures;
    e->text = e->emitter.emit(e->program, options.isWarp, extras, options.iterationScale);
    return e;
}

std::string pixelBody(const std::string& text) {
    size_t start = text.find(" : SV_TARGET\n{\n");
    if (start == std::string::npos) return "";
    // 15 is the length of the marker just found, which puts start on the line after the brace.
    start += 15;
    const size_t end = text.rfind("\n}\n");
    // The + 1 keeps the newline of the last body line. In an empty body the closing match begins
    // one character before start, hence the end < start test.
    return end == std::string::npos || end < start ? "" : text.substr(start, end + 1 - start);
}

std::string compileStage(const std::string& hlsl, bool pixelStage, bool isWarp,
                         const std::string& spirvPath) {
    vtest::TempDir dir;
    const std::string path = dir.file("shader.hlsl");
    {
        // The inner block closes the stream, so the whole text is on disk before the compiler
        // opens the file.
        std::ofstream out(path, std::ios::binary);
        out << hlsl;
    }
    const std::string entry =
        std::string(isWarp ? "warp" : "composite") + (pixelStage ? "Pixel" : "Vertex");
    const std::string output = spirvPath.empty() ? dir.file("shader.spv") : spirvPath;
    const std::string command = std::string(VORLIND_GLSLANG_VALIDATOR) + " -D -V -S " +
                                (pixelStage ? "frag" : "vert") + " -e " + entry + " -o '" + output +
                                "' '" + path + "' 2>&1";
    std::string report;
    if (glsltest::runCommand(command, report)) return "";
    // An empty result means success, so a failure without output needs a text of its own.
    return report.empty() ? "glslangValidator failed without a report" : report;
}

std::string crossToGLSL(const std::string& spirvPath, bool vertexStage, std::string& log) {
    const std::string command = std::string(VORLIND_SPIRV_CROSS) + " '" + spirvPath +
                                "' --version 430 --no-es --combined-samplers-inherit-bindings" +
                                (vertexStage ? " --flip-vert-y" : "") + " 2>&1";
    std::string output;
    if (glsltest::runCommand(command, output)) return output;
    log += output.empty() ? "spirv-cross failed without a report" : output;
    return "";
}

}  // namespace visualizer::hlsl::hlsltest

/*
 * Takes shader source through the parser and emitter and gives the tests ways to examine the
 * result: cutting out the main function, searching the text, picking an expression from the tree,
 * or running an external validator. emitShader keeps parser, tree, emitter and text together in
 * one object, so emitter state can still be read afterwards. validate writes the text to a
 * temporary file and hands the command to runCommand, where an empty report stands for success.
 */
#include "glsl_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace visualizer::hlsl::glsltest {

std::unique_ptr<Emitted> emitShader(const std::string& helpers, const std::string& body,
                                    const Options& options) {
    auto e = std::make_unique<Emitted>();
    e->program = e->parser->parse(helpers, body);
    std::vector<std::string> extras = options.extraTextures;
    // A caller's own list wins; otherwise the names the parser collected are used, which is why
    // parsing comes first.
    if (extras.empty()) extras = e->parser->extraTextures;
    e->text = e->emitter.emit(e->program, options.isWarp, extras, false, options.iterationScale,
                              options.gles, options.byName);
    return e;
}

std::string mainBody(const std::string& text) {
    const size_t start = text.find("void main()\n{\n");
    if (start == std::string::npos) return "";
    // 14 is the length of the searched opening, "void main()\n{\n".
    const size_t from = start + 14;
    // Searching from the end means main has to be the last function in the text.
    const size_t end = text.rfind("\n}\n");
    // With an empty body the closing match begins at from - 1, on the newline after the opening
    // brace, so end < from gives an empty string. Otherwise end + 1 keeps the body's last newline.
    return end == std::string::npos || end < from ? "" : text.substr(from, end + 1 - from);
}

std::string validate(const std::string& source) {
    vtest::TempDir dir;
    const std::string path = dir.file("shader.frag");
    {
        // The inner scope closes the stream, so the file is complete before the validator opens
        // it.
        std::ofstream out(path, std::ios::binary);
        out << source;
    }
    const std::string command =
        std::string(VORLIND_GLSLANG_VALIDATOR) + " -S frag '" + path + "' 2>&1";
    std::string output;
    if (runCommand(command, output)) return "";
    // A silent failure still needs some text, because an empty result means the shader validated.
    return output.empty() ? "glslangValidator failed without a report" : output;
}

bool runCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        output = "could not run " + command;
        return false;
    }
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Wraps the text between the last semicolon and the semicolon or newline before it: "float2 p;
// p.x;" becomes "float2 p; probe( p.x);". The last statement must therefore fit on one line.
std::string probeLast(const std::string& body) {
    const size_t end = body.rfind(';');
    const size_t start = body.find_last_of(";\n", end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return body.substr(0, from) + " probe(" + body.substr(from, end - from) + ");";
}

// The returned pointer belongs to the program and is valid only as long as it is.
const Expr* probedExpression(const Program& program) {
    if (!program.body || program.body->statements.empty()) {
        ADD_FAILURE() << "no body";
        return nullptr;
    }
    const Stmt* last = program.body->statements.back().get();
    if (last->kind != StmtKind::ExprStmt) {
        ADD_FAILURE() << "the last statement is no expression";
        return nullptr;
    }
    // Only the statement's kind was checked; the cast to a call relies on the text having come
    // from probeLast.
    const auto* probe =
        static_cast<const FunctionCallExpr*>(static_cast<const ExprStmtNode*>(last)->expr.get());
    return probe->args.at(0).get();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    // Directory order is unspecified, so sorting keeps test runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace visualizer::hlsl::glsltest

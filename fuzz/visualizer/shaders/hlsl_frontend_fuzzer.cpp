// The whole shader front end on arbitrary text: lexer, both define passes,
// parser and the tree walkers. It must end without a crash or sanitizer report
// whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "visualizer/shaders/frontend/lexer.h"
#include "visualizer/shaders/frontend/parser.h"
#include "visualizer/shaders/frontend/tree_walkers.h"
#include "visualizer/shaders/shader_translator.h"

namespace {

using namespace visualizer::hlsl;

// Both markers are needed for a split; otherwise the whole text is parsed as the body with no
// helpers.
void parseSections(const std::string& text) {
    std::string helpers;
    std::string body = text;
    const size_t h = text.find("/* helpers */");
    const size_t b = text.find("/* body */");
    if (h != std::string::npos && b != std::string::npos) {
        helpers = b < h + 13 ? text.substr(h + 13) : text.substr(h + 13, b - h - 13);
        body = text.substr(b + 10);
    }
    Parser parser;
    Program program = parser.parse(helpers, body);
    std::unordered_set<std::string> names;
    // The results are dropped: the walkers run only to visit whatever tree the parser built from
    // broken input.
    for (const auto& d : program.decls) {
        walkers::containsForLoop(d.get());
        walkers::collectCallNamesInStmt(d.get(), names);
        if (d->kind == StmtKind::FunctionDef) {
            walkers::collectUsedIdentifiers(*static_cast<const FunctionDef&>(*d).body, names);
        }
    }
    if (program.body) {
        walkers::containsForLoop(program.body.get());
        walkers::collectCallNamesInStmt(program.body.get(), names);
        walkers::collectUsedIdentifiers(*program.body, names);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Lexer lexer(text);
    lexer.tokenize();
    parseSections(text);
    // The second round parses the text after the define pass, which can reach the parser in a
    // different shape.
    parseSections(visualizer::ShaderTranslator::preprocessDefines(text));
    return 0;
}

#pragma once

#include <memory>

#include "visualizer/shaders/frontend/stmt.h"

namespace visualizer::hlsl {

// The root of one shader's tree: owned by the translation that parsed it.
struct Program {
    StmtList decls;                   // from the helper text
    std::unique_ptr<BlockStmt> body;  // absent when the body text was empty
};

}  // namespace visualizer::hlsl

#pragma once

#include "visualizer/shaders/frontend/symbol_table.h"

namespace visualizer::hlsl {

// Enters the names every preset shader may use undeclared (inputs, per-frame
// values, q variables, textures, samplers, helper functions) into the
// innermost scope of `table`, overwriting earlier entries of the same names.
void declareMilkDropBuiltins(SymbolTable& table);

}  // namespace visualizer::hlsl

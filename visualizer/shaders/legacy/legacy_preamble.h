#pragma once

#include <string>
#include <vector>

// The fixed Metal text that surrounds the two translated texts of the legacy translator, in the
// order the driver writes it.
namespace visualizer::legacy {

// File header, uniform and vertex structs, the vertex function and the overload library.
std::string preambleText(bool isWarp);

// The fragment function's head; extra textures are bound from texture index 9 on.
std::string fragmentHead(bool isWarp, const std::vector<std::string>& extraTextures);

// The MilkDrop built-in locals; `declareAspect` is false when the body declares its own.
std::string builtinLocals(bool isWarp, bool declareAspect);

// The texture-sampling macros and the empty line after them.
std::string textureMacros();

// The translated sections and the function's tail.
std::string helpersSection(const std::string& helpers);
std::string bodySection(const std::string& body);
std::string fragmentTail(bool isWarp);

}  // namespace visualizer::legacy

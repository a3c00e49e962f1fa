#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/program.h"
#include "visualizer/shaders/frontend/stmt.h"

namespace visualizer::hlsl {

// The parts of a shader's main body that every pixel of a draw computes alike: the largest
// subexpressions that read nothing but the per-frame built-ins (time, the q variables, the
// audio levels, the roam and rotation values...) and numbers, through operators and pure
// intrinsics. A software rasteriser evaluates sin(q1) or cos(time * 0.05) at every pixel
// anew; worked out once per draw (in the vertex stage, handed on as flat values), they cost
// a lookup. Pure functions of the tree; the emitter writes what they find.

// One value the pixels of a draw share: `width` floats at component `offset` of the
// four-component slot `slot`. `expr` is the first of the subtrees that compute it.
struct PerDrawValue {
    const Expr* expr = nullptr;
    int width = 1;
    int slot = 0;
    int offset = 0;
    int cost = 0;
};

struct PerDrawValues {
    std::vector<PerDrawValue> values;
    // Every subtree written as a per-draw value (alike subtrees share one), to its value.
    std::unordered_map<const Expr*, std::size_t> valueOf;
    // The main body's locals worked out from per-frame values and numbers alone, by name: a
    // value that reads one is written with the declaration's initialiser in its place.
    std::unordered_map<std::string, const VarDeclStmt*> locals;
    int slots = 0;
};

// The per-draw values of the program's main body, costliest first, in at most `maxSlots`
// slots; what does not fit stays per pixel. Names the program declares or writes anywhere
// (a variable, a parameter, an assignment's target, an out argument) are not per-draw values,
// nor are calls of the program's own functions. A local of the body counts as a per-frame value
// when its declaration is a direct statement of the body (in no loop or branch), its only
// declaration and the only place it is set, a float of 1 to 4 components whose initialiser
// reads per-frame values, numbers and earlier such locals only. A local of numbers alone is
// part of a per-draw value, never one by itself.
PerDrawValues findPerDrawValues(const Program& program, int maxSlots);

namespace per_draw {

// Whether the built-in is the same at every pixel of a draw.
bool isPerDrawBuiltin(const std::string& name);
// Whether the intrinsic's value depends on its arguments alone (no texture, no derivative).
bool isPureIntrinsic(const std::string& name);
// What a subtree costs a pixel, counted roughly in arithmetic operations; a subtree worth
// less than kMinCost is cheaper to compute than to look up.
int cost(const Expr* expr);
inline constexpr int kMinCost = 2;
// A text that alike subtrees share.
std::string structureKey(const Expr* expr);

}  // namespace per_draw

}  // namespace visualizer::hlsl

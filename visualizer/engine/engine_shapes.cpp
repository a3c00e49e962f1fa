// Custom shapes, borders and the sprite quad.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "visualizer/engine/diagnostics.h"
#include "visualizer/engine/draw_rules.h"
#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

void MilkDropEngine::renderCustomShapes() {}

void MilkDropEngine::renderBorders() {}

void MilkDropEngine::renderSprite() {}

}  // namespace visualizer

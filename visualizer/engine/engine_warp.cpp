// What the engine hands its passes: the pass context, the per-vertex stage with the
// engine's block runner, and the motion vectors' frame.

#include "visualizer/engine/milkdrop_engine.h"

namespace visualizer {

PassContext MilkDropEngine::passContext() {
    return PassContext{*renderer(),
                       targets_,
                       images_,
                       uniforms_,
                       ShaderDrawWatch::member<&MilkDropEngine::watchShaderDraw>(this),
                       renderWidth,
                       renderHeight,
                       clock_.frameCount(),
                       inputs.engineTime,
                       randoms_.start()};
}

void MilkDropEngine::runPerVertexEquations(PresetState& state) {
    WarpPass::runPerVertex(state, inputs,
                           WarpPass::halfTexelScale(state, renderer(), translatorMode),
                           clock_.frameCount(), BlockRunner(equationPath));
}

void MilkDropEngine::renderMotionVectors() {
    MotionVectors::Frame frame;
    frame.state = &current;
    frame.previousMesh = &prevMeshVertices;
    frame.width = renderWidth;
    frame.height = renderHeight;
    frame.frameCount = clock_.frameCount();
    frame.time = inputs.engineTime;
    frame.fps = clock_.fps();
    motionVectors_.render(*renderer(), frame);
}

}  // namespace visualizer

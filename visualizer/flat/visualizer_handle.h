#pragma once

// What one VisualizerEngine handle holds, shared by the units of the flat interface.
//
// Threads: the render thread owns everything here except the audio FIFO inside the engine
// (the audio tap thread pushes into it) and the adapter with the published name (the
// remote-control server reads them; see MilkDropVizController).

#include <memory>
#include <string>

#include "visualizer/engine/adaptive_scaler.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/engine/preset_quality_controller.h"
#include "visualizer/flat/milkdrop_viz_controller.h"
#include "visualizer/flat/published_name.h"
#include "visualizer/flat/visualizer_flat.h"
#include "visualizer/gl/gl_renderer.h"
#include "visualizer/osd/osd_overlay.h"

// The C handles are the C++ objects themselves.
struct AdaptiveScaler : visualizer::AdaptiveScaler {
    using visualizer::AdaptiveScaler::AdaptiveScaler;
};

// Members are declared in the reverse of their teardown: the adapter goes first, then the
// engine with its renderer (whose overlay pass refers to the overlay), then the quality
// controller, the overlay and the strings.
struct VisualizerEngine {
    std::string presetNameBuffer;
    std::string activePresetNameBuffer;
    std::string presetPathBuffer;
    std::unique_ptr<visualizer::osd::OsdOverlay> overlay;
    visualizer::PresetQualityController qualityController;
    visualizer::PublishedName activeName;
    std::unique_ptr<visualizer::MilkDropEngine> engine;
    visualizer::gl::GlRenderer* renderer = nullptr;  // owned by the engine
    std::unique_ptr<visualizer::MilkDropVizController> vizController;

    // After anything that may change the preset on screen.
    void publishActiveName() {
        if (engine) activeName.publish(engine->getActivePresetName());
    }
};

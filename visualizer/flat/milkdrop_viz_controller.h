#pragma once

// The remote-control adapter: the companion's visualizer routes over one engine. Navigation
// only records a request the engine performs on its render thread at the next frame; reads
// go to the preset deck, whose getters hold its lock and hand names out by value, so a read
// never meets a rescan half done. The name on screen comes from what the render thread
// published, never from the engine's own state.
//
// Threads: every operation from any thread (the companion's server loop); the engine and the
// published name outlive the adapter (the host detaches it from the server first).

#include "engine/companion/viz_controller.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/flat/published_name.h"

namespace visualizer {

class MilkDropVizController final : public player::VizController {
public:
    // Either may be null: without an engine every operation is neutral; without a published
    // name the name on screen reads empty.
    MilkDropVizController(MilkDropEngine* engine, const PublishedName* activeName)
        : engine_(engine), activeName_(activeName) {}

    void next() override;
    void previous() override;
    void random() override;
    bool setPresetByIndex(int index) override;
    bool setPresetByPosition(int position) override;
    player::VizState getState() override;
    int presetCount() override;
    player::VizPresetInfo presetAt(int position) override;

private:
    MilkDropEngine* engine_;           // not owned
    const PublishedName* activeName_;  // not owned
};

}  // namespace visualizer

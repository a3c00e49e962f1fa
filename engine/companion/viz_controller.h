#pragma once

namespace player {

// The visualizer's remote-control adapter as the companion holds it; its operations belong
// to the visualizer routes.
class VizController {
public:
    virtual ~VizController() = default;
};

}  // namespace player

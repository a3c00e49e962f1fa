#pragma once

#include <cstdint>
#include <string>

namespace player {

struct VizState {
    int32_t index = -1;  // -1: none
    int32_t count = 0;
    std::string name;  // of the preset at index; empty when index is outside the list
    std::string activeName;
    std::string path;  // empty like name
};

struct VizPresetInfo {
    int32_t index = -1;  // the preset the position maps to; -1 when none
    int32_t position = 0;
    std::string name;  // empty when index is -1
};

// The visualizer's remote-control adapter as the companion holds it (owned by the host).
// Position: a place in the deck's playing order; index: a preset of the preset list.
// Threads: the companion calls it from its server loop; the implementation takes its own lock.
class VizController {
public:
    virtual ~VizController() = default;
    virtual void next() = 0;
    virtual void previous() = 0;
    virtual void random() = 0;
    virtual bool setPresetByIndex(int index) = 0;
    virtual bool setPresetByPosition(int position) = 0;
    virtual VizState getState() = 0;
    virtual int presetCount() = 0;
    virtual VizPresetInfo presetAt(int position) = 0;
};

}  // namespace player

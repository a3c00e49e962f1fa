#pragma once

#include <cstdint>
#include <string>

namespace vorlind {

// One speaker of the multi-room mesh (AudioEngine::MeshSpeaker).
struct MeshSpeaker {
    std::string uuid;  // the node id
    std::string name;
    std::string address;
    bool alive = false;
    bool isLocal = false;  // this machine's own node
    // This player sends its live stream to it; for this machine's own entry, whether its own
    // id is in that sink set.
    bool isSending = false;
    int32_t volume = 0;

    bool operator==(const MeshSpeaker&) const = default;
};

}  // namespace vorlind

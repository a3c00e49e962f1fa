#pragma once

#include <atomic>

#include "engine/audio/output/audio_output_backend.h"

namespace player {

class OutputChain;

// The back end a mixer stream's pause, resume and flush reach, and whose cursors its
// position read-outs follow. Any thread reads it; only the output chain that ties the two
// together sets and clears it (on the chain owner's thread), so a mixer stream never points
// at a back end the chain has let go.
class OutputBackendLink {
public:
    OutputBackendLink() = default;
    OutputBackendLink(const OutputBackendLink&) = delete;
    OutputBackendLink& operator=(const OutputBackendLink&) = delete;

    platform::AudioOutputBackend* load() const noexcept { return backend_.load(); }

private:
    friend class OutputChain;
    void store(platform::AudioOutputBackend* backend) noexcept { backend_.store(backend); }

    std::atomic<platform::AudioOutputBackend*> backend_{nullptr};
};

}  // namespace player

#pragma once

// Shaders and textures given up by any thread, deleted on the render thread once the GPU has
// finished with them.
//
// Threads: enqueue from any thread (the compile, look-ahead and reaper threads give up the
// states they built); drain on the render thread only. `mutex_` guards both lists.

#include <cstdint>
#include <mutex>
#include <vector>

#include "visualizer/engine/renderer.h"

namespace visualizer {

class GpuDeleteQueue {
public:
    // Ids of 0 are skipped.
    void enqueue(const std::vector<uint32_t>& shaderIds, const std::vector<uint32_t>& textureIds);
    // Waits for the GPU once, then deletes everything queued; with no renderer the queue is
    // only emptied.
    void drain(Renderer* renderer);

private:
    friend class GpuDeleteQueueTestView;

    std::mutex mutex_;
    std::vector<uint32_t> shaders_;
    std::vector<uint32_t> textures_;
};

}  // namespace visualizer

/*
 * Collects the ids of discarded shaders and textures, then deletes them together after a single
 * GPU wait.
 */
#include "visualizer/engine/gpu_delete_queue.h"

namespace visualizer {

void GpuDeleteQueue::enqueue(const std::vector<uint32_t>& shaderIds,
                             const std::vector<uint32_t>& textureIds) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t id : shaderIds) {
        if (id != 0) shaders_.push_back(id);
    }
    for (uint32_t id : textureIds) {
        if (id != 0) textures_.push_back(id);
    }
}

void GpuDeleteQueue::drain(Renderer* renderer) {
    std::vector<uint32_t> shaderIds;
    std::vector<uint32_t> textureIds;
    {
        // The lists are swapped out under the lock, and the slow wait and deletes run after it is
        // released, so enqueue is not held up. Ids added meanwhile stay for the next drain.
        std::lock_guard<std::mutex> lock(mutex_);
        shaderIds.swap(shaders_);
        textureIds.swap(textures_);
    }
    if (renderer == nullptr || (shaderIds.empty() && textureIds.empty())) return;
    renderer->waitForGPU();
    for (uint32_t id : shaderIds) renderer->destroyShader(id);
    for (uint32_t id : textureIds) renderer->destroyTexture(id);
}

}  // namespace visualizer

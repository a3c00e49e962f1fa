/*
 * Hands out pieces of four mapped buffers, one per frame in turn. beginFrame picks the slot and
 * waits for its fence, allocate moves a fill mark through its buffer, and endFrame sets a new
 * fence. Before the first beginFrame and after release, allocate returns an empty span.
 */
#include "visualizer/gl/stream_ring.h"

#include <GL/glcorearb.h>

#include "visualizer/gl/gl_rules.h"

namespace visualizer::gl {

namespace {

constexpr GLbitfield kMapFlags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
constexpr GLuint64 kWaitStepNs = 100'000'000;  // the wait is re-entered until it signals

}  // namespace

StreamRing::~StreamRing() = default;

bool StreamRing::ensureBuffer(Slot& slot) {
    // Buffers are made on first use. A failed mapping is not retried until release() resets the
    // slot.
    if (slot.buffer != 0) return slot.mapped != nullptr;
    glCreateBuffers(1, &slot.buffer);
    glNamedBufferStorage(slot.buffer, static_cast<GLsizeiptr>(kSlotBytes), nullptr, kMapFlags);
    slot.mapped =
        glMapNamedBufferRange(slot.buffer, 0, static_cast<GLsizeiptr>(kSlotBytes), kMapFlags);
    return slot.mapped != nullptr;
}

int StreamRing::beginFrame(uint64_t frameIndex) {
    current_ = static_cast<int>(frameIndex % kSlots);
    Slot& slot = slots_[static_cast<std::size_t>(current_)];
    int blocked = 0;
    if (slot.fence != nullptr) {
        GLenum status = glClientWaitSync(slot.fence, 0, 0);
        if (status == GL_TIMEOUT_EXPIRED) {
            blocked = 1;
            do {
                // The flush makes sure that the fence reaches the GPU; without it this wait might
                // never end. Any status but a timeout, a failed wait included, ends the loop.
                status = glClientWaitSync(slot.fence, GL_SYNC_FLUSH_COMMANDS_BIT, kWaitStepNs);
            } while (status == GL_TIMEOUT_EXPIRED);
        }
        glDeleteSync(slot.fence);
        slot.fence = nullptr;
    }
    fill_ = 0;
    used_ = 0;
    return blocked;
}

void StreamRing::endFrame() {
    if (current_ < 0) return;
    Slot& slot = slots_[static_cast<std::size_t>(current_)];
    if (slot.fence != nullptr) glDeleteSync(slot.fence);
    slot.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

StreamRing::Span StreamRing::allocate(std::size_t size, std::size_t alignment) {
    if (current_ < 0 || size == 0 || size > kSlotBytes) return {};
    Slot& slot = slots_[static_cast<std::size_t>(current_)];
    if (!ensureBuffer(slot)) return {};
    const std::size_t offset = alignUp(fill_, alignment);
    if (offset + size > kSlotBytes) return {};
    fill_ = offset + size;
    // Counts requested bytes only, whereas fill_ includes the alignment gaps.
    used_ += size;
    return {slot.buffer, offset, static_cast<uint8_t*>(slot.mapped) + offset};
}

void StreamRing::release() {
    for (Slot& slot : slots_) {
        if (slot.fence != nullptr) glDeleteSync(slot.fence);
        if (slot.buffer != 0) {
            glUnmapNamedBuffer(slot.buffer);
            glDeleteBuffers(1, &slot.buffer);
        }
        slot = Slot{};
    }
    current_ = -1;
}

}  // namespace visualizer::gl

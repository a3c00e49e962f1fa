#pragma once

// Per-frame vertex, index and uniform data: four persistently mapped buffers, one per frame in
// turn. A slot is written again only after the fence placed at the end of its last frame has
// signalled, so the CPU never overwrites data the GPU may still read.
//
// Threads: the render thread only, with the renderer's context current.

#include <GL/glcorearb.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace visualizer::gl {

class StreamRing {
public:
    static constexpr std::size_t kSlotBytes = 4u << 20;
    static constexpr int kSlots = 4;

    struct Span {
        GLuint buffer = 0;
        std::size_t offset = 0;
        void* data = nullptr;
    };

    StreamRing() = default;
    ~StreamRing();
    StreamRing(const StreamRing&) = delete;
    StreamRing& operator=(const StreamRing&) = delete;

    // Waits for the slot's fence when it has one, then makes the slot current and empty.
    // Returns how often a wait had to block (0 or 1).
    int beginFrame(uint64_t frameIndex);
    // Fences the current slot.
    void endFrame();
    // Space for `size` bytes at an offset aligned to `alignment`; a null buffer when the size
    // is 0, above a slot, or the slot is full.
    Span allocate(std::size_t size, std::size_t alignment);
    // Deletes the buffers and fences; the context must be current.
    void release();

    std::size_t bytesThisFrame() const { return used_; }
    int currentSlot() const { return current_; }
    bool slotFenced(int slot) const {
        return slots_[static_cast<std::size_t>(slot)].fence != nullptr;
    }

private:
    struct Slot {
        GLuint buffer = 0;
        void* mapped = nullptr;
        GLsync fence = nullptr;
    };
    bool ensureBuffer(Slot& slot);

    std::array<Slot, kSlots> slots_{};
    int current_ = -1;
    std::size_t fill_ = 0;
    std::size_t used_ = 0;
};

}  // namespace visualizer::gl

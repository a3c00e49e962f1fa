#include <gtest/gtest.h>

#include "tests/visualizer/gl/gl_fixture.h"
#include "visualizer/gl/stream_ring.h"

namespace vtest {
namespace {

using visualizer::gl::StreamRing;

// The renderer's context is current on this thread; the ring under test is one of its own.
class GlStreamRing : public GlTest {
protected:
    void TearDown() override {
        ring.release();
        GlTest::TearDown();
    }
    StreamRing ring;
};

TEST_F(GlStreamRing, AllocationsAlignAndRefuseWhatDoesNotFit) {
    EXPECT_EQ(ring.allocate(64, 256).buffer, 0u);  // before any frame
    ring.beginFrame(0);
    const StreamRing::Span a = ring.allocate(100, 256);
    const StreamRing::Span b = ring.allocate(100, 256);
    ASSERT_NE(a.buffer, 0u);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(b.offset, 256u);
    EXPECT_EQ(b.buffer, a.buffer);
    EXPECT_EQ(ring.allocate(0, 256).buffer, 0u);
    EXPECT_EQ(ring.allocate(StreamRing::kSlotBytes + 1, 1).buffer, 0u);
    EXPECT_EQ(ring.allocate(StreamRing::kSlotBytes - 256, 256).buffer, 0u);  // no longer fits
    EXPECT_EQ(ring.bytesThisFrame(), 200u);
    ring.endFrame();
}

TEST_F(GlStreamRing, ASlotIsReusedOnlyAfterItsFenceSignalled) {
    std::vector<GLuint> buffers;
    for (uint64_t frame = 0; frame < 2 * StreamRing::kSlots; ++frame) {
        ring.beginFrame(frame);
        const int slot = ring.currentSlot();
        EXPECT_EQ(slot, static_cast<int>(frame % StreamRing::kSlots));
        // Whatever fence the slot had was waited for and dropped before it became current.
        EXPECT_FALSE(ring.slotFenced(slot));
        const StreamRing::Span span = ring.allocate(4096, 256);
        ASSERT_NE(span.buffer, 0u);
        EXPECT_EQ(span.offset, 0u);  // each frame starts its slot empty
        std::memset(span.data, static_cast<int>(frame), 4096);
        buffers.push_back(span.buffer);
        ring.endFrame();
        EXPECT_TRUE(ring.slotFenced(slot));
    }
    // Four buffers in turn, each one used again four frames later.
    for (std::size_t i = StreamRing::kSlots; i < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i], buffers[i - StreamRing::kSlots]);
        EXPECT_NE(buffers[i], buffers[i - 1]);
    }
}

}  // namespace
}  // namespace vtest

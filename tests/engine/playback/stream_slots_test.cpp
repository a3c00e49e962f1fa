#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/playback/controller/stream_slots.h"

namespace {

using player::DataSourceDecoderStream;
using player::Stream;
using player::StreamSlots;

// A decoder over a path never opened: the slots only hold it.
std::shared_ptr<DataSourceDecoderStream> decoder(const char* itemId) {
    auto d = DataSourceDecoderStream::createFromFileLazy("/nonexistent/stream-slots.flac", {});
    d->itemId = itemId;
    return d;
}

// Which stream gives the transport's position, by the slots that are filled: the
// crossover's stream while it plays, else the current track's input on the mixer, else its
// decoder; the next track never.
TEST(StreamSlots, ThePositionIsTheStreamThatIsHeard) {
    struct Case {
        const char* what;
        bool current, currentInput, next, nextInput, crossover;
        const char* position;
    };
    const Case cases[] = {
        {"nothing held", false, false, false, false, false, ""},
        {"a decoder only", true, false, false, false, false, "cur"},
        {"its input on the mixer", true, true, false, false, false, "curIn"},
        {"a next track scheduled", true, true, true, true, false, "curIn"},
        {"a crossover playing", true, true, true, true, true, "xo"},
        {"only a next track", false, false, true, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StreamSlots slots;
        {
            auto rec = slots.lock();
            if (c.current) rec->currentStream = decoder("cur");
            if (c.currentInput) rec->currentInput = decoder("curIn");
            if (c.next) rec->nextStream = decoder("next");
            if (c.nextInput) rec->nextInput = decoder("nextIn");
            if (c.crossover) rec->crossoverStream = decoder("xo");
        }
        std::shared_ptr<Stream> position;
        {
            auto rec = slots.tryLock();
            ASSERT_TRUE(rec.ownsLock());
            position = StreamSlots::positionStream(*rec);
        }
        EXPECT_EQ(position ? position->itemId : std::string(), c.position);
    }
}

// A stop lets go of the decoders but keeps the inputs the mixer still plays (the reaper
// gets them all listed); a retired pipeline aborts every decoder, the one being opened too,
// and holds nothing after.
TEST(StreamSlots, AStopKeepsTheInputsAndARetiredPipelineHoldsNothing) {
    StreamSlots slots;
    auto cur = decoder("cur"), next = decoder("next"), deferred = decoder("deferred");
    auto opening = decoder("opening"), input = decoder("input");
    auto fill = [&] {
        auto rec = slots.lock();
        rec->currentStream = cur;
        rec->nextStream = next;
        rec->deferredNextStream = deferred;
        rec->openingStream = opening;
        rec->currentInput = input;
    };
    fill();
    EXPECT_EQ(slots.takeForRelease().size(), 4u);
    for (const auto& d : slots.decoders()) EXPECT_EQ(d, nullptr);
    {
        auto rec = slots.lock();
        EXPECT_EQ(rec->currentInput, input);
        EXPECT_EQ(rec->openingStream, opening);
    }
    fill();
    EXPECT_EQ(slots.abortAndTakeAll().size(), 5u);
    for (const auto& d : {cur, next, deferred, opening}) EXPECT_TRUE(d->aborted.load());
    EXPECT_FALSE(input->aborted.load());
    auto rec = slots.lock();
    EXPECT_EQ(rec->currentStream, nullptr);
    EXPECT_EQ(rec->openingStream, nullptr);
    EXPECT_EQ(rec->currentInput, nullptr);
    EXPECT_EQ(StreamSlots::positionStream(*rec), nullptr);
}

// The deferred next stream is taken once; repeat-one loops the current track only.
TEST(StreamSlots, TheDeferredStreamIsTakenOnceAndOnlyTheCurrentTrackLoops) {
    StreamSlots slots;
    {
        auto rec = slots.lock();
        rec->currentStream = decoder("cur");
        rec->nextStream = decoder("next");
        rec->nextStream->looping.store(true);
        rec->deferredNextStream = decoder("deferred");
    }
    auto taken = slots.takeDeferred();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->itemId, "deferred");
    EXPECT_EQ(slots.takeDeferred(), nullptr);
    for (bool repeatOne : {true, false}) {
        slots.applyLooping(repeatOne);
        auto rec = slots.lock();
        EXPECT_EQ(rec->currentStream->looping.load(), repeatOne);
        EXPECT_FALSE(rec->nextStream->looping.load());
    }
}

// A position query never waits: while another thread holds the records it gets no view.
TEST(StreamSlots, ATryLockGivesNoViewWhileTheRecordsAreHeld) {
    StreamSlots slots;
    std::promise<void> held, release;
    std::thread holder([&] {
        auto rec = slots.lock();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_FALSE(slots.tryLock().ownsLock());
    release.set_value();
    holder.join();
    EXPECT_TRUE(slots.tryLock().ownsLock());
}

}  // namespace

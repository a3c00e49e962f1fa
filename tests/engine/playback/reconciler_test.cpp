#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/playback/controller/reconciler.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_buffering.h"
#include "engine/playback/controller/transport_state.h"
#include "tests/engine/playback/list_play_queue.h"

namespace {

using player::DataSourceDecoderStream;
using player::Reconciler;
using player::Stream;

// A decoder over a path never opened: reconcile only looks at its item and flags.
std::shared_ptr<DataSourceDecoderStream> decoder(const std::string& itemId) {
    auto d = DataSourceDecoderStream::createFromFileLazy("/nonexistent/reconciler.flac", {});
    d->itemId = itemId;
    return d;
}

// The reconciler over the transport's real parts and a real queue; the transport's side
// (the hooks) records what it was asked to do. No stream can be made here, so every open
// the reconciler starts reports its failure.
struct Rig {
    player::TransportState state;
    player::StreamSlots streams;
    player::SeekState seeks;
    player::TransportBuffering buffering;
    std::shared_ptr<vtest::ListPlayQueue> queue;
    std::shared_ptr<Reconciler::Mixer> mixer;
    Reconciler::ItemIds ids;
    std::string uiItemIdSet;
    bool stopPending = false;
    size_t advanceTo = Reconciler::kNoIndex;
    std::vector<std::string> calls;
    std::unique_ptr<Reconciler> reconciler;

    explicit Rig(size_t count, size_t index = 0) {
        queue = std::make_shared<vtest::ListPlayQueue>(vtest::makeItems(count), 30, index);
        queue->load("queue");
        state.setPlaying(true);
        state.setMixerTrackIndex(index);
        state.setUiTrackIndex(index);
        Reconciler::Hooks h;
        h.queue = [this] { return std::shared_ptr<player::PlayQueue>(queue); };
        h.mixer = [this] { return mixer; };
        h.itemIds = [this] { return ids; };
        h.setUiItemId = [this](const std::string& id) { uiItemIdSet = id; };
        h.stopPending = [this] { return stopPending; };
        h.reconfiguring = [] { return false; };
        h.advanceIndex = [this](size_t) { return advanceTo; };
        h.stopAtEnd = [this] {
            calls.push_back("stopAtEnd");
            state.setPlaying(false);
        };
        h.setTrackIndex = [this](size_t i) {
            calls.push_back("setTrackIndex " + std::to_string(i));
            state.setMixerTrackIndex(i);
            state.setUiTrackIndex(i);
        };
        h.resetCrossoverKeepingAnnounced = [] {};
        h.announceTrack = [this](size_t i) { calls.push_back("announce " + std::to_string(i)); };
        h.setBuffering = [](bool, float) {};
        h.release = [](std::vector<std::shared_ptr<Stream>>) {};
        h.updateCachedStreams = [] {};
        h.chainPrecaching = [] {};
        h.scheduleNext = [](size_t, const std::shared_ptr<Stream>&) {};
        h.startTrack = [](size_t) { return std::shared_ptr<Stream>(); };
        h.createStream = [this](size_t i) {
            calls.push_back("create " + std::to_string(i));
            return std::shared_ptr<DataSourceDecoderStream>();
        };
        h.openAsync = [](std::shared_ptr<DataSourceDecoderStream>, uint32_t) {};
        h.reportCreateFailed = [this](uint32_t, const std::string& id) {
            calls.push_back("createFailed " + id);
        };
        h.setTimeout = [](std::function<void()>, uint32_t) { return uint64_t{0}; };
        h.clearTimer = [](uint64_t) {};
        reconciler = std::make_unique<Reconciler>(Reconciler::Config{}, std::move(h), state,
                                                  streams, seeks, buffering);
    }

    // The calls the last step made.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

// A track whose stream could not even be made is not tried again while its failure is on
// its way: a reconcile meanwhile waits, and only the failure's arrival for that very item
// lets the next reconcile try again.
TEST(Reconciler, AStreamThatCouldNotBeMadeIsRetriedOnlyOnceItsFailureArrived) {
    Rig rig(3);
    const uint32_t before = rig.seeks.generation();
    rig.reconciler->reconcile();
    EXPECT_EQ(rig.take(), (Calls{"announce 0", "create 0", "createFailed item-0"}));
    EXPECT_NE(rig.seeks.generation(), before);

    rig.reconciler->reconcile();
    EXPECT_EQ(rig.take(), (Calls{"announce 0"}));

    rig.reconciler->createFailureArrived("item-1");
    rig.reconciler->reconcile();
    EXPECT_EQ(rig.take(), (Calls{"announce 0"}));

    rig.reconciler->createFailureArrived("item-0");
    rig.reconciler->reconcile();
    EXPECT_EQ(rig.take(), (Calls{"announce 0", "create 0", "createFailed item-0"}));
}

// The queue ends with its last track heard through, and only then: not while a stop fades
// (nothing is done at all), before the track was heard, while an open or the data is
// awaited, with somewhere left to go, or before the last track.
TEST(Reconciler, TheQueueEndsOnceItsLastTrackWasHeard) {
    struct Case {
        const char* what;
        size_t count, index;
        bool started, opening, buffering, stopPending;
        size_t advanceTo;
        bool ends;
    };
    const size_t kNo = Reconciler::kNoIndex;
    const Case cases[] = {
        {"last track heard", 3, 2, true, false, false, false, kNo, true},
        {"a single track heard", 1, 0, true, false, false, false, kNo, true},
        {"last track never heard", 3, 2, false, false, false, false, kNo, false},
        {"its open on its way", 3, 2, true, true, false, false, kNo, false},
        {"waiting for its data", 3, 2, true, false, true, false, kNo, false},
        {"repeat all goes round", 3, 2, true, false, false, false, 0, false},
        {"not the last track", 3, 1, true, false, false, false, kNo, false},
        {"a stop fading out", 3, 2, true, false, false, true, kNo, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.count, c.index);
        rig.reconciler->setStreamStarted(c.started);
        if (c.opening) rig.streams.setOpening(decoder("item-" + std::to_string(c.index)));
        int64_t waited = 0;
        if (c.buffering) rig.buffering.set(true, 0.0f, 0, &waited);
        rig.stopPending = c.stopPending;
        rig.advanceTo = c.advanceTo;
        rig.reconciler->reconcile();
        const Calls calls = rig.take();
        const bool stopped = !calls.empty() && calls.front() == "stopAtEnd";
        EXPECT_EQ(stopped, c.ends);
        if (c.ends) EXPECT_EQ(calls, (Calls{"stopAtEnd"}));
        if (c.stopPending) EXPECT_TRUE(calls.empty());
        EXPECT_EQ(rig.state.playing(), !c.ends);
    }
}

// After the queue changed, each track index follows its item to wherever it is now, and
// stays where it was when its item is not in the loaded window; the shown index names its
// item to the transport.
TEST(Reconciler, TheIndexesFollowTheirItems) {
    Rig rig(5);
    rig.ids = {"item-2", "item-3"};
    rig.reconciler->syncIndexFromItemId();
    EXPECT_EQ(rig.state.mixerTrackIndex(), 2u);
    EXPECT_EQ(rig.state.uiTrackIndex(), 3u);

    rig.ids = {"gone", "item-1"};
    rig.reconciler->syncIndexFromItemId();
    EXPECT_EQ(rig.state.mixerTrackIndex(), 2u);
    EXPECT_EQ(rig.state.uiTrackIndex(), 1u);

    rig.reconciler->setUiTrackIndex(4);
    EXPECT_EQ(rig.uiItemIdSet, "item-4");
    EXPECT_EQ(rig.state.uiTrackIndex(), 4u);

    const auto found = rig.reconciler->resolveItemIndex("item-3", nullptr);
    EXPECT_EQ(found.first, 3u);
    ASSERT_TRUE(found.second);
    EXPECT_EQ(found.second->id, "item-3");
    const auto missing = rig.reconciler->resolveItemIndex("gone", "test");
    EXPECT_EQ(missing.first, Reconciler::kNoIndex);
    EXPECT_FALSE(missing.second);
}

// A removed stream of the mixer's track that leaves the mixer empty moves the playhead on
// by one, and only then: not paused or stopped, not for another item's stream, not past
// the queue's end, nor while the same track's restart is being opened.
TEST(Reconciler, AnEmptiedMixerMovesThePlayheadOnByOne) {
    struct Case {
        const char* what;
        bool playing, paused;
        const char* removed;
        size_t index;
        const char* opening;
        bool advances;
    };
    const Case cases[] = {
        {"the mixer's track ended", true, false, "item-1", 1, nullptr, true},
        {"paused", true, true, "item-1", 1, nullptr, false},
        {"stopped", false, false, "item-1", 1, nullptr, false},
        {"another item's stream", true, false, "item-0", 1, nullptr, false},
        {"the last track", true, false, "item-2", 2, nullptr, false},
        {"its restart opening", true, false, "item-1", 1, "item-1", false},
        {"another track opening", true, false, "item-1", 1, "item-2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(3, c.index);
        rig.mixer = Reconciler::Mixer::create({2, 40, 48000, 2});
        ASSERT_TRUE(rig.mixer);
        rig.state.setPlaying(c.playing);
        rig.state.setPaused(c.paused);
        rig.ids = {"item-" + std::to_string(c.index), "item-" + std::to_string(c.index)};
        if (c.opening) rig.streams.setOpening(decoder(c.opening));
        rig.reconciler->advancePlayheadOnEmptyMixerAfterRemoval(decoder(c.removed));
        const Calls expected =
            c.advances ? Calls{"setTrackIndex " + std::to_string(c.index + 1)} : Calls{};
        EXPECT_EQ(rig.take(), expected);
        EXPECT_EQ(rig.queue->getCurrentIndex(), c.advances ? c.index + 1 : c.index);
    }
}

}  // namespace

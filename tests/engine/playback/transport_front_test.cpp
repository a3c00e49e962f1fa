/*
 * Gives one transport command in a chosen published state and checks what it asks of the pipeline.
 * Each row of the table gets a fresh front over a pipeline that records instead of playing; the
 * row's state is published, its command runs, and then the answer, the recorded events and the
 * repeat mode left behind are compared. The pipeline runs loop tasks inline on the calling thread,
 * so all that a command hands over is recorded when it returns and no event loop has to turn.
 */
#include "engine/playback/controller/transport_front.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/playback/list_play_queue.h"

// The transport front's commands over a pipeline that records what it is asked: which
// commands reach the loop in each published state, and what they carry there.

namespace {

using player::TransportEvent;
using player::TransportEventType;
using player::TransportFront;

// Writes an event as the text that the table compares, with the one value that matters for its
// type. A silent stop is tested before a fading one, so a Stop with both flags set reads "Stop
// silent". A type not listed comes out as its number, so that an unexpected event fails the row
// visibly.
std::string describe(const TransportEvent& e) {
    switch (e.type) {
        case TransportEventType::Stop:
            return e.silent ? "Stop silent" : (e.fade ? "Stop fade" : "Stop");
        case TransportEventType::StopWithFade:
            return "StopWithFade " + std::to_string(e.fadeMs);
        case TransportEventType::Pause:
            return "Pause " + std::to_string(e.fadeMs);
        case TransportEventType::Resume:
            return "Resume " + std::to_string(e.fadeMs);
        case TransportEventType::Seek:
            return "Seek " + std::to_string(e.positionMs);
        case TransportEventType::Next:
            return "Next";
        case TransportEventType::Previous:
            return "Previous";
        case TransportEventType::Play:
            return "Play " + e.itemId;
        default:
            return "event " + std::to_string(static_cast<int>(e.type));
    }
}

// Does nothing; it is there so that the pipeline can give out a real observer instead of null.
class NoQueueObserver : public player::PlayQueueObserver {
public:
    void onCurrentItemChanged(size_t, const player::PlayQueueItem*) override {}
    void onWindowRefreshed(size_t, size_t) override {}
    void onQueueModified() override {}
    void onWrapSliceReady() override {}
};

// Runs what a command hands to the loop at once, as the loop would, and writes down the
// events and the pipeline steps it is asked for.
class RecordingPipeline : public player::TransportPipeline {
public:
    // In the order they were sent. A row compares the whole list, so an extra, missing or
    // reordered event fails it.
    std::vector<std::string> events;
    std::vector<std::string> steps;
    // Null stands for no queue. The test sets it directly, before the command runs.
    std::shared_ptr<player::PlayQueue> installed;

    // The task finishes before this returns, also when a task hands over another one.
    void onLoopInOrder(std::function<void()> task) override { task(); }
    // Returned without a lifetime check: the test declares the pipeline before the front, so it
    // outlives the front and whatever runs during a command.
    std::function<void()> guarded(std::function<void()> fn) const override { return fn; }
    // The function given back runs its argument at once and answers true, which tells the caller
    // that it did run.
    std::function<bool(const std::function<void()>&)> whileAlive() const override {
        return [](const std::function<void()>& fn) {
            fn();
            return true;
        };
    }
    // Turned into text on arrival, so nothing of the event has to be kept.
    void sendEvent(Event event) override { events.push_back(describe(event)); }
    bool shuttingDown() const override { return false; }
    std::shared_ptr<player::PlayQueue> queue() const override { return installed; }
    void setQueue(std::shared_ptr<player::PlayQueue> next) override { installed = next; }
    player::PlayQueueObserver* queueObserver() override { return &observer_; }
    std::shared_ptr<Mixer> mixer() const override { return nullptr; }
    player::QueueAnalyzer* analyzer() const override { return nullptr; }
    // No command reaches the caches before the loop handles its event.
    player::PrecacheCoordinator& precache() override { std::abort(); }
    std::string uiItemId() const override { return {}; }
    void setItemIds(const std::string&) override {}
    void alignMixerItemId() override {}
    // The caller may pass null when it does not want the stream id; otherwise it gets 0 along with
    // the position 0.
    uint32_t lastPositionMs(uint32_t* streamId) const override {
        if (streamId) *streamId = 0;
        return 0;
    }
    void rememberPosition(uint32_t, uint32_t) const override {}
    // Gives out a reference, so the id has to live in a member and not in a temporary.
    const std::string& displayedItemId() const override { return displayed_; }
    void setDisplayedItemId(std::string id) override { displayed_ = std::move(id); }
    void reconcile(bool) override { steps.push_back("reconcile"); }
    void resetForReconcile() override {}
    void resetCrossoverState() override {}
    void retirePipeline() override { steps.push_back("retire"); }
    void markRebuild() override {}
    void cancelPlayOut() override {}
    void setStreamStarted(bool) override {}
    void resetOpenFailures() override {}
    void releaseOnReaper(std::vector<std::shared_ptr<player::Stream>>) override {}
    void deferStreamDestruction(std::vector<std::shared_ptr<player::Stream>>) override {}
    void discardMixerAudio(Mixer&) override {}
    std::shared_ptr<player::DataSourceDecoderStream> createDeferredStream(size_t) override {
        return nullptr;
    }
    void openStreamAsync(std::shared_ptr<player::DataSourceDecoderStream>, uint32_t) override {}
    void advancePlayheadOnEmptyMixerAfterRemoval(const std::shared_ptr<player::Stream>&) override {}
    bool rebuildsOutput() const override { return false; }
    player::reconfigure_rules::Format targetFormat() const override { return {}; }
    bool reconfigurePipeline(uint32_t, uint8_t, bool) override { return false; }
    void cancelPendingReconfigure() override {}
    void forgetPendingReconfigure() override {}

private:
    NoQueueObserver observer_;
    std::string displayed_;
};

// The defaults are a loaded queue playing its first item with repeat off. Rows fill the fields by
// position and leave out the rest, so {true, true, false, 2, 1} is a queue, playing, not paused,
// index 2, repeat 1. Reordering the fields would silently change the meaning of the rows.
struct Published {
    bool queue = true;  // a loaded queue of three items is installed
    bool playing = true;
    bool paused = false;
    // Used twice, as the queue's start index and as the published track index, so that the two
    // agree.
    size_t index = 0;
    // In the rows below 0 is off, 1 is repeat one and 2 is repeat all.
    unsigned char repeat = 0;
};

struct Case {
    const char* name;
    Published state;
    // Commands that return nothing are wrapped to return true, so for those rows the answer checks
    // nothing and the events carry the result.
    std::function<bool(TransportFront&)> command;
    bool answer;
    std::vector<std::string> events;
    // The same as the mode published, except in the repeat one row, where 1 becomes 0.
    unsigned char repeatAfter;
};

// The end of the queue is tried with each repeat mode at index 2 of three items. With 0 next() is
// refused, with 2 it sends Next, and with 1 it is refused as well: the skip has switched the mode
// to 0, and then there is nothing after the last item.
TEST(TransportFrontTest, TheCommandsHandTheLoopWhatThePublishedStateAllows) {
    using F = TransportFront;
    const std::vector<Case> cases = {
        {"a pause with nothing installed is ignored",
         {false, false},
         [](F& f) {
             f.pause(200);
             return true;
         },
         true,
         {},
         0},
        {"a pause carries its own fade",
         {},
         [](F& f) {
             f.pause(200);
             return true;
         },
         true,
         {"Pause 200"},
         0},
        {"a resume carries its own fade",
         {true, true, true},
         [](F& f) {
             f.resume(150);
             return true;
         },
         true,
         {"Resume 150"},
         0},
        {"a resume of a stopped queue plays it again",
         {true, false},
         [](F& f) {
             // Neither playing nor paused, so there is no paused sound to bring back. The event is
             // a Play of the item at the published index, and the 150 ms do not appear in it.
             f.resume(150);
             return true;
         },
         true,
         {"Play item-0"},
         0},
        {"a stop fades with the setting",
         {},
         [](F& f) {
             // Takes no length: the event only says that a fade is wanted.
             f.stop();
             return true;
         },
         true,
         {"Stop fade"},
         0},
        {"a stop for a rebuild is silent",
         {},
         [](F& f) {
             f.stopForRebuild();
             return true;
         },
         true,
         {"Stop silent"},
         0},
        {"a fading stop carries its length",
         {},
         [](F& f) {
             f.stopWithFade(300);
             return true;
         },
         true,
         {"StopWithFade 300"},
         0},
        {"nothing playing: no stop",
         {true, false},
         [](F& f) {
             // A queue is installed here, so it is the playing flag alone that holds the stop
             // back.
             f.stop();
             return true;
         },
         true,
         {},
         0},
        {"nothing playing: no seek",
         {true, false},
         [](F& f) { return f.seek(5000); },
         false,
         {},
         0},
        {"a seek carries its position",
         {},
         [](F& f) { return f.seek(5000); },
         true,
         {"Seek 5000"},
         0},
        {"no next after the last item",
         {true, true, false, 2},
         [](F& f) { return f.next(); },
         false,
         {},
         0},
        {"repeat all goes on after the last item",
         {true, true, false, 2, 2},
         [](F& f) { return f.next(); },
         true,
         {"Next"},
         2},
        {"a skip switches repeat one off",
         {true, true, false, 2, 1},
         [](F& f) { return f.next(); },
         false,
         {},
         0},
        {"next within the queue", {}, [](F& f) { return f.next(); }, true, {"Next"}, 0},
        {"previous needs a queue", {false, false}, [](F& f) { return f.previous(); }, false, {}, 0},
        {"previous", {}, [](F& f) { return f.previous(); }, true, {"Previous"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is built anew for each row, so no mode, queue or pending seek reaches the
        // next one.
        player::TransportState state;
        player::TransportSettings settings;
        // Needed by the repeat one row, which expects its mode 1 to be 0 after the skip.
        settings.setSkipDisablesRepeatOne(true);
        // Not the commands' own fades, so that a command falling back on them shows.
        settings.setPauseFadeMs(1000);
        settings.setResumeFadeMs(1000);
        player::TransportObservers observers;
        player::TransportBuffering buffering;
        player::SeekState seeks;
        player::StreamSlots streams;
        RecordingPipeline pipeline;
        player::EventLoop loop;
        // Declared after all that it is given, so it is destroyed before them.
        TransportFront front({state, settings, observers, buffering, seeks, streams}, pipeline,
                             loop);
        if (c.state.queue) {
            auto q = std::make_shared<vtest::ListPlayQueue>(vtest::makeItems(3), 30, c.state.index);
            ASSERT_TRUE(q->load("list"));
            // Put in place directly and not by a command, so that the list of events holds only
            // what the row's command sent.
            pipeline.installed = q;
        }
        state.setPlaying(c.state.playing);
        state.setPaused(c.state.paused);
        state.setUiTrackIndex(c.state.index);
        state.exchangeRepeatMode(c.state.repeat);

        // Has to come before the two comparisons below, which read what the command left behind.
        EXPECT_EQ(c.command(front), c.answer);
        EXPECT_EQ(pipeline.events, c.events);
        EXPECT_EQ(state.repeatMode(), c.repeatAfter);
    }
}

}  // namespace

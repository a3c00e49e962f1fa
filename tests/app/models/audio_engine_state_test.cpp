/*
 * Checks the model's observable state alone, with no engine: its starting values, the merging of
 * change notices and the order of property announcements. A manually driven main thread stands in
 * for the real one, so deferred notices go out only when a test runs a turn. Plain fields need an
 * explicit notifyChanged(), whose notice is deferred, while published properties announce at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/models/audio_engine.h"
#include "app/seam/manual_main_thread.h"

namespace {

// Only the main thread is configured; everything else in the config keeps its default, which is
// enough for a model that never connects.
std::shared_ptr<vorlind::AudioEngine> makeModel(std::shared_ptr<vorlind::ManualMainThread> main) {
    vorlind::AudioEngine::Config config;
    config.mainThread = std::move(main);
    return std::make_shared<vorlind::AudioEngine>(std::move(config));
}

TEST(AudioEngineState, AFreshModelHasItsInitialValues) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    auto model = makeModel(main);
    EXPECT_EQ(model->ovraState.get(), "Idle");
    EXPECT_EQ(model->playbackState.ovraState.get(), "Idle");
    EXPECT_EQ(model->ovraStats.get().state, "Idle");
    EXPECT_EQ(model->selectedDeviceUID.get(), "");
    EXPECT_EQ(model->selectedFormat.get(), std::nullopt);
    EXPECT_FALSE(model->isConnected.get());
    EXPECT_EQ(model->errorMessage.get(), std::nullopt);
    EXPECT_EQ(model->playbackState.cacheStats.get().fileSize, -1);
    // No notice may be waiting, or the first subscriber would be told of a change that never
    // happened.
    EXPECT_FALSE(model->playbackChanged.pending());
    EXPECT_EQ(model->handle, nullptr);
    EXPECT_EQ(model->pollTimer, nullptr);
    EXPECT_EQ(main->pending(), 0u);  // constructing made no call and scheduled nothing
}

// Writers of plain fields call notifyChanged(); subscribers get one playbackChanged per turn
// of the main thread, and none once the model is gone.
TEST(AudioEngineState, PlaybackChangedIsCoalescedAndDiesWithTheModel) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    auto model = makeModel(main);
    int sends = 0;
    vorlind::ScopedConnection c = model->playbackChanged.connect([&] { ++sends; });
    model->trackTitle = "One";
    // Three notices fall before the first turn, and they must end in a single send.
    model->notifyChanged();
    model->isPlaying = true;
    model->notifyChanged();
    model->notifyChanged();
    main->runTurn();
    EXPECT_EQ(sends, 1);
    model->notifyChanged();
    main->runTurn();
    EXPECT_EQ(sends, 2);
    // A notice is left pending when the model is destroyed. Running the main thread dry afterwards
    // must not deliver it, so the count stays at 2.
    model->notifyChanged();
    model.reset();
    main->runUntilIdle();
    EXPECT_EQ(sends, 2);
}

// Published properties of the model and of its PlaybackState announce themselves through
// their own object's will-change, before they store.
TEST(AudioEngineState, PublishedPropertiesAnnounceThroughTheirOwnObject) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    auto model = makeModel(main);
    std::vector<std::string> events;
    // Each handler reads the property while it is being announced, so the recorded text shows the
    // value from before the change.
    vorlind::ScopedConnection a = model->objectWillChange.connect(
        [&] { events.push_back("model uid=" + model->selectedDeviceUID.get()); });
    vorlind::ScopedConnection b = model->playbackState.objectWillChange.connect([&] {
        events.push_back("state pos=" + std::to_string(model->playbackState.positionMs.get()));
    });
    model->selectedDeviceUID = "hw:2";
    model->playbackState.positionMs = 1500;
    // This announcement comes from the model again, and by now the earlier device choice is
    // stored, hence "model uid=hw:2".
    model->selectedFormat = vorlind::OutputFormat{96000, 24, false};
    // The position change adds no model event between the two: the playback state announces only
    // through its own object.
    EXPECT_EQ(events, (std::vector<std::string>{"model uid=", "state pos=0", "model uid=hw:2"}));
    EXPECT_EQ(model->selectedFormat.get(), (vorlind::OutputFormat{96000, 24, false}));
}

}  // namespace

/*
 * Declares the adapter through which the transport front reaches the controller without knowing
 * its type: the front calls TransportPipeline, and the overrides pass each call to the controller
 * behind c_. The adapter has no lock or data of its own, so what it returns is the controller's
 * state at the time of the call.
 */
#pragma once

#include "engine/playback/controller/playback_controller.h"

namespace player {

// What the transport front asks of the controller: the queue pointer and the item ids
// under the controller's state lock, its loop and event queue, and the pipeline's steps.
// Each call runs on the thread TransportPipeline's comment names for it.
class PlaybackController::FrontPipeline final : public TransportPipeline {
public:
    explicit FrontPipeline(PlaybackController& c) : c_(c) {}

    void onLoopInOrder(std::function<void()> task) override;
    std::function<void()> guarded(std::function<void()> fn) const override;
    // The returned function reports false when it did not run its argument, so a caller can tell a
    // skipped task from a finished one.
    std::function<bool(const std::function<void()>&)> whileAlive() const override;
    void sendEvent(Event event) override;
    bool shuttingDown() const override;
    std::shared_ptr<PlayQueue> queue() const override;
    void setQueue(std::shared_ptr<PlayQueue> next) override;
    PlayQueueObserver* queueObserver() override;
    std::shared_ptr<Mixer> mixer() const override;
    QueueAnalyzer* analyzer() const override;
    // Dereferences the controller's pointer, so the coordinator has to exist before the first
    // call.
    PrecacheCoordinator& precache() override;
    std::string uiItemId() const override;
    void setItemIds(const std::string& id) override;
    void alignMixerItemId() override;
    uint32_t lastPositionMs(uint32_t* streamId) const override;
    // Const although it writes: the stores go to the controller through the reference, and the
    // adapter itself does not change.
    void rememberPosition(uint32_t ms, uint32_t streamId) const override;
    const std::string& displayedItemId() const override;
    void setDisplayedItemId(std::string id) override;
    void reconcile(bool suppress) override;
    void resetForReconcile() override;
    void resetCrossoverState() override;
    void retirePipeline() override;
    void markRebuild() override;
    void cancelPlayOut() override;
    void setStreamStarted(bool started) override;
    void resetOpenFailures() override;
    void releaseOnReaper(std::vector<std::shared_ptr<Stream>> streams) override;
    void deferStreamDestruction(std::vector<std::shared_ptr<Stream>> streams) override;
    void discardMixerAudio(Mixer& m) override;
    std::shared_ptr<DataSourceDecoderStream> createDeferredStream(size_t index) override;
    void openStreamAsync(std::shared_ptr<DataSourceDecoderStream> stream,
                         uint32_t generation) override;
    void advancePlayheadOnEmptyMixerAfterRemoval(const std::shared_ptr<Stream>& stream) override;
    bool rebuildsOutput() const override;
    reconfigure_rules::Format targetFormat() const override;
    bool reconfigurePipeline(uint32_t rate, uint8_t channels, bool silentStart) override;
    void cancelPendingReconfigure() override;
    void forgetPendingReconfigure() override;

private:
    // Not owned. The controller must outlive the adapter and any call still running through it.
    PlaybackController& c_;
};

}  // namespace player

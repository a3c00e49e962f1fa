#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/controller/precache_coordinator.h"
#include "engine/playback/controller/queue_analyzer.h"
#include "engine/playback/controller/reconfigure_rules.h"
#include "engine/playback/controller/seek_state.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_buffering.h"
#include "engine/playback/controller/transport_event.h"
#include "engine/playback/controller/transport_observers.h"
#include "engine/playback/controller/transport_settings.h"
#include "engine/playback/controller/transport_state.h"
#include "engine/playback/queue/play_queue.h"

namespace player {

// What the transport's front and its seek ask of the pipeline that owns the streams, the
// queue pointer and the loop's event queue.
//
// Threads: the loop thread, except queue, mixer, onLoopInOrder, guarded, whileAlive,
// sendEvent, uiItemId, the position memory and shuttingDown (any thread).
class TransportPipeline {
public:
    using Mixer = MixerStream<double>;
    using Event = TransportEvent;
    virtual ~TransportPipeline() = default;
    // The loop and its events.
    virtual void onLoopInOrder(std::function<void()> task) = 0;
    virtual std::function<void()> guarded(std::function<void()> fn) const = 0;
    // Runs fn while the owner lives (for other threads' callbacks); false once it is gone.
    virtual std::function<bool(const std::function<void()>&)> whileAlive() const = 0;
    virtual void sendEvent(Event event) = 0;
    virtual bool shuttingDown() const = 0;
    // The queue, the mixer and the items they play.
    virtual std::shared_ptr<PlayQueue> queue() const = 0;
    virtual void setQueue(std::shared_ptr<PlayQueue> queue) = 0;
    virtual PlayQueueObserver* queueObserver() = 0;
    virtual std::shared_ptr<Mixer> mixer() const = 0;
    virtual QueueAnalyzer* analyzer() const = 0;
    virtual PrecacheCoordinator& precache() = 0;
    virtual std::string uiItemId() const = 0;
    // Both positions' item ids; the last position is forgotten when the shown one changes.
    virtual void setItemIds(const std::string& id) = 0;
    virtual void alignMixerItemId() = 0;
    // The last position reported, which stands in while the streams are held.
    virtual uint32_t lastPositionMs(uint32_t* streamId) const = 0;
    virtual void rememberPosition(uint32_t ms, uint32_t streamId) const = 0;
    // The display identity the observers were last told of.
    virtual const std::string& displayedItemId() const = 0;
    virtual void setDisplayedItemId(std::string id) = 0;
    // The pipeline's steps.
    virtual void reconcile(bool suppressWrapAdvance) = 0;
    virtual void resetForReconcile() = 0;
    virtual void resetCrossoverState() = 0;
    virtual void retirePipeline() = 0;
    virtual void markRebuild() = 0;
    virtual void cancelPlayOut() = 0;
    virtual void setStreamStarted(bool started) = 0;
    virtual void resetOpenFailures() = 0;
    virtual void releaseOnReaper(std::vector<std::shared_ptr<Stream>> streams) = 0;
    virtual void deferStreamDestruction(std::vector<std::shared_ptr<Stream>> streams) = 0;
    virtual void discardMixerAudio(Mixer& mixer) = 0;
    virtual std::shared_ptr<DataSourceDecoderStream> createDeferredStream(size_t index) = 0;
    virtual void openStreamAsync(std::shared_ptr<DataSourceDecoderStream> stream,
                                 uint32_t generation) = 0;
    virtual void advancePlayheadOnEmptyMixerAfterRemoval(const std::shared_ptr<Stream>& stream) = 0;
    // The output's format: whether it follows the settings at all, and their target.
    virtual bool rebuildsOutput() const = 0;
    virtual reconfigure_rules::Format targetFormat() const = 0;
    virtual bool reconfigurePipeline(uint32_t rate, uint8_t channels, bool silentStart) = 0;
    virtual void cancelPendingReconfigure() = 0;
    virtual void forgetPendingReconfigure() = 0;
};

// The parts the front and its seek read and change, all the owner's.
struct TransportParts {
    TransportState& state;
    TransportSettings& settings;
    TransportObservers& observers;
    TransportBuffering& buffering;
    SeekState& seeks;
    StreamSlots& streams;
};

}  // namespace player

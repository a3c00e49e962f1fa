#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/foundation/event_loop.h"
#include "engine/playback/controller/transport_pipeline.h"

namespace player {

// The transport's seek: records a seek with the mark of the audio it leaves, moves the
// position stream with a short fade, hands the stream's report that it carried the seek
// out to the loop, and releases the pending seek (which answers position queries
// meanwhile) once the output shows the stream at its new position, so that the reported
// position never jumps back while old audio drains. A stream that joins later takes the
// seek meant for it.
//
// Threads: setPendingSeek from any thread (it reads the stream records under their lock);
// everything else on the loop thread; the completion a buffered stream is given runs on
// its fill thread and only hands the report to the loop. No lock of its own.
class TransportSeek {
public:
    using Mixer = MixerStream<double>;
    using Event = TransportEvent;
    using EventType = TransportEventType;

    TransportSeek(TransportParts parts, TransportPipeline& pipeline, EventLoop& loop);
    TransportSeek(const TransportSeek&) = delete;
    TransportSeek& operator=(const TransportSeek&) = delete;

    void setPendingSeek(unsigned int ms, const std::string& itemId);
    void handleSeek(Event& event);
    void handleSeekComplete(Event& event);
    // Seeks a stream that joins the mixer to the pending seek meant for it; the anchor in ms.
    uint32_t applyPendingSeek(const std::shared_ptr<DataSourceDecoderStream>& decoder,
                              const std::shared_ptr<Stream>& mixerStream, size_t index);

private:
    static constexpr int kSeekMappingRetries = 40;       // 5 ms polls before the warning
    static constexpr int kSeekMappingSlowPolls = 56;     // then 50 ms polls: 3 s in all
    static constexpr uint32_t kCrossoverSeekCutMs = 50;  // the outgoing track of a crossover

    void finishCrossoverForSeek();
    void seekStreamAsync(const std::shared_ptr<Stream>& stream, uint32_t targetMs, uint32_t fadeMs);
    std::function<void(uint64_t, uint64_t)> seekCompletion(uint32_t streamId);
    void handleSeekComplete(uint64_t seq, uint64_t mediaFrame, uint32_t streamId, int retriesLeft);

    TransportState& state_;
    TransportSettings& settings_;
    TransportObservers& observers_;
    TransportBuffering& buffering_;
    SeekState& seeks_;
    StreamSlots& streams_;
    TransportPipeline& pipeline_;
    EventLoop& loop_;
};

}  // namespace player

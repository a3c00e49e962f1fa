#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/decode/decoder_stream.h"

namespace player {

// What the transport's loop is told, in the order it is told: the commands, the mixer's
// reports and what the stream-open threads and caches report back. Any thread may send
// one; the loop thread handles each.
enum class TransportEventType : uint32_t {
    Play = 0,
    Prepare = 1,
    Stop = 2,
    Next = 3,
    Previous = 4,
    Pause = 5,
    Resume = 6,
    StreamStarted = 7,
    StreamRemoved = 8,
    ScheduledStreamStarted = 9,
    MixerIdle = 10,
    CrossoverReached = 11,
    ReconfigureAudio = 12,
    StreamCreated = 13,
    RecomputeOverlap = 14,
    TrackCacheComplete = 15,
    StopWithFade = 16,
    QueueModified = 17,
    Seek = 18,
    SeekComplete = 19,
    StreamLooped = 20,
    Shutdown = 21,
};

// Moved, never copied.
struct TransportEvent {
    TransportEventType type = TransportEventType::Play;
    std::shared_ptr<Stream> stream;
    std::shared_ptr<DataSourceDecoderStream> openedStream;
    uint32_t generation = 0;
    std::string itemId;
    uint32_t fadeMs = 0;
    uint32_t positionMs = 0;
    uint64_t seekSeq = 0;
    uint64_t seekMark = 0;
    uint32_t seekStreamId = 0;
    uint64_t mixerGeneration = 0;
    bool silent = false;
    bool fade = false;

    TransportEvent() = default;
    TransportEvent(TransportEvent&&) = default;
    TransportEvent& operator=(TransportEvent&&) = default;
    TransportEvent(const TransportEvent&) = delete;
    TransportEvent& operator=(const TransportEvent&) = delete;
};

}  // namespace player

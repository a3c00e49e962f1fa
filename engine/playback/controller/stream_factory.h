#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/playback/queue/play_queue.h"
#include "engine/playback/transitions/overlap_calculator.h"

namespace player {

class CurlUvMulti;
class PrecacheCoordinator;
class SeekState;
class StreamOpener;
class StreamSlots;
class StreamingCacheSource;

// Makes the transport's decoder streams for its queue's tracks: a pre-cached source where
// one waits, else a streaming source into the disk cache or a local file; each with the
// leveling gain of its track, the chain it plays through on the present mixer, and the
// callbacks that report its looping, the end of its buffering and its complete download.
// Hands a stream to the opener for an open generation.
//
// Threads: the engine loop calls everything. The wired callbacks run on the decoder's
// threads, each only while the owner lives (Config::guarded), and reach the owner only
// through Config. No lock and no state of its own.
class StreamFactory {
public:
    using Mixer = MixerStream<double>;

    // Deferred: made now, opened later (a scheduled next track); Immediate: opened and
    // started at once.
    enum class Mode : uint8_t { Immediate = 0, Deferred = 1 };

    // The owner's settings as they stand (they change on the loop between streams).
    struct Settings {
        uint32_t decoderBufferKb = 256;
        OverlapCalculator::Config overlap;
        std::string cacheDirectory;
        // Without it only fully cached tracks stream.
        CurlUvMulti* curlMulti = nullptr;
        uint8_t dsdFilter = 2;
        uint8_t resamplerQuality = 1;
    };

    // What stays the owner's.
    struct Config {
        std::function<Settings()> settings;
        std::function<std::shared_ptr<PlayQueue>()> queue;
        std::function<std::shared_ptr<Mixer>()> mixer;
        std::function<std::string(size_t)> itemIdAt;
        // An open whose generation went by before it began (not shutting down).
        std::function<void(uint32_t generation, std::string itemId)> skipped;
        // From a decoder's thread: a stream looped, a read-ahead reached its target (on a
        // thread of its own), a track's download completed.
        std::function<void()> looped;
        std::function<void()> bufferingEnded;
        std::function<void(const std::string& itemId)> cacheComplete;
        // Wraps a callback so that it runs only while the owner lives.
        std::function<std::function<void()>(std::function<void()>)> guarded;
        std::function<bool()> shuttingDown;
    };

    StreamFactory(Config config, PrecacheCoordinator& precache, StreamOpener& opener,
                  StreamSlots& streams, const SeekState& seeks);
    StreamFactory(const StreamFactory&) = delete;
    StreamFactory& operator=(const StreamFactory&) = delete;

    // The stream of the track at index (null, with the reason logged, when there is none).
    std::shared_ptr<DataSourceDecoderStream> create(size_t index, Mode mode);
    // A streaming source into the disk cache for an item (also the pre-caching's).
    std::shared_ptr<StreamingCacheSource> streamingSource(PlayQueueItem& item,
                                                          const ResolvedStream& resolved);
    // The chain a stream plays through on the present mixer (scheduled: joining its anchor).
    void buildChain(const std::shared_ptr<DataSourceDecoderStream>& stream, bool scheduled);
    // Opens the stream on the opener's thread for the generation (a stale one is skipped).
    void open(std::shared_ptr<DataSourceDecoderStream> stream, uint32_t generation);
    // A streaming source's read-ahead ends the transport's buffering when it is ready.
    void watchBuffering(const std::shared_ptr<DataSourceDecoderStream>& stream);
    // The stream's complete download is reported for the track at index.
    void watchCacheComplete(const std::shared_ptr<DataSourceDecoderStream>& stream, size_t index);

private:
    std::shared_ptr<DataSourceDecoderStream> makeStream(PlayQueueItem& item,
                                                        const ResolvedStream& resolved,
                                                        size_t index, Mode mode,
                                                        const DataSourceDecoderStream::Config& sc);

    Config config_;
    PrecacheCoordinator& precache_;
    StreamOpener& opener_;
    StreamSlots& streams_;
    const SeekState& seeks_;
};

}  // namespace player

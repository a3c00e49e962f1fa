#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"

namespace player {

// Opens the transport's decoder streams, one detached "stream-open" thread each, and
// builds the processing chain a stream plays through on the mixer. The owner's teardown
// waits for the open threads (the streams they hold reach the download engine, which may
// be destroyed right after the owner).
//
// Threads:
// - engine loop: open, the chain builders;
// - the owner's teardown (any thread, an open thread too): waitIdle;
// - a "stream-open" thread per open: calls Config::opened, or nothing once the guard
//   says the owner is gone; it keeps no reference to the stream after that call.
// One lock (with its condition) counts the open threads; it is shared with them, since an
// open thread may outlive the opener.
class StreamOpener {
public:
    using Mixer = MixerStream<double>;

    // What an open thread reports: the stream that opened, or the one that failed or
    // whose generation went by meanwhile (skipped: it was not even opened).
    struct Outcome {
        std::shared_ptr<DataSourceDecoderStream> opened;
        std::shared_ptr<DataSourceDecoderStream> failed;
        uint32_t generation = 0;
        std::string itemId;
    };

    struct Config {
        // Runs fn while the owner lives, holding its life lock (recursively).
        std::function<bool(const std::function<void()>& fn)> whileAlive;
        // The owner's open generation now, and whether it shuts down.
        std::function<uint32_t()> generation;
        std::function<bool()> shuttingDown;
        // On the open thread, under whileAlive and not shutting down.
        std::function<void(Outcome&&)> opened;
    };

    explicit StreamOpener(Config config);
    StreamOpener(const StreamOpener&) = delete;
    StreamOpener& operator=(const StreamOpener&) = delete;

    // Opens the stream on a thread of its own for the generation.
    void open(std::shared_ptr<DataSourceDecoderStream> stream, uint32_t generation);
    // Waits (at most 10 s) until no open thread runs but the caller's own.
    void waitIdle();

    // The processing chain of a stream that joins the mixer at its own time.
    static std::shared_ptr<DataSourceDecoderStream> buildChain(
        std::shared_ptr<DataSourceDecoderStream> stream, const Mixer* mixer, uint8_t dsdFilter,
        uint8_t resamplerQuality);
    // The chain of a stream that is scheduled on the mixer: one that follows its anchor
    // gaplessly continues the anchor's resampling run where it can (the anchor keeps its
    // ringing past the end, and the stream starts its lead-in earlier by as much).
    static void buildScheduledChain(const std::shared_ptr<DataSourceDecoderStream>& stream,
                                    Mixer* mixer, uint8_t dsdFilter, uint8_t resamplerQuality);
    // The offset to schedule `next` at for a plan's offset: earlier by its lead-in.
    static int64_t offsetForLeadIn(const std::shared_ptr<Stream>& next, int64_t planOffset);

private:
    struct Threads {
        std::mutex mutex;
        std::condition_variable idle;
        int active = 0;  // under mutex
    };

    Config config_;
    std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
};

}  // namespace player

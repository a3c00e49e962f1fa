#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/core/audio_format.h"
#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/source/data_source.h"

namespace network {
class CacheManager;
}

namespace player {
class CurlUvMulti;
}

namespace vorlind {

// Opens one track the way the playback controller builds its streams: an http(s) address
// through a streaming cache source (disk cache behind a memory read-ahead), a path through
// a file source, then the decoder stream over it with the effect chain for the mixer's
// format (widening, resampler).
//
// A track that cannot be played gets one line saying why ("no such file", "connection
// refused", "server answered 500", "not an audio file" ...). A cached entry that does not
// decode is discarded and fetched again once; bytes that do not decode are never kept.
//
// Threads: the owner's thread (or a "stream-open" thread), one call at a time; abort from
// any thread (a signal handler on the engine loop), at any time.
class TrackOpener {
public:
    struct Config {
        player::CurlUvMulti* curlMulti = nullptr;  // for addresses; on a running engine loop
        std::shared_ptr<network::CacheManager> cache;
        std::string cacheDirectory;
        player::AudioFormat mixerFormat{48000, 2, 64};
        uint32_t decoderBufferKb = 0;  // raised to one second of the mixer's audio
        uint8_t resamplerQuality = 1;
    };

    explicit TrackOpener(Config config) : config_(std::move(config)) {}

    // A file path or an http(s) address. Null with `error` when it cannot be opened.
    std::shared_ptr<player::DataSourceDecoderStream> open(const std::string& location,
                                                          std::string& error);
    // Any byte source, such as one held in memory.
    std::shared_ptr<player::DataSourceDecoderStream> open(
        std::shared_ptr<player::DataSource> source, std::string& error);

    // The streaming source of the last address opened; null after a file.
    // Any thread (a watcher may look while open runs).
    std::shared_ptr<player::StreamingCacheSource> lastStreamingSource() const {
        std::lock_guard<std::mutex> lock(abortMutex_);
        return streaming_;
    }

    static bool isAddress(const std::string& location);

    // Ends an open in progress at once (it fails with "stopped") and every read of the last
    // address opened; later opens fail too. Never waits.
    void abort();
    bool aborted() const { return aborted_.load(); }

private:
    std::shared_ptr<player::DataSourceDecoderStream> openAddress(const std::string& location,
                                                                 std::string& error,
                                                                 bool secondTry);
    void setStreaming(std::shared_ptr<player::StreamingCacheSource> source);
    std::shared_ptr<player::DataSourceDecoderStream> finish(
        std::shared_ptr<player::DataSourceDecoderStream> stream, std::string& error);
    player::DataSourceDecoderStream::Config streamConfig() const;

    Config config_;
    std::shared_ptr<player::StreamingCacheSource> streaming_;
    mutable std::mutex abortMutex_;  // streaming_ against abort and watchers
    std::atomic<bool> aborted_{false};
};

}  // namespace vorlind

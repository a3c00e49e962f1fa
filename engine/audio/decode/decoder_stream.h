#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/audio/core/audio_stage.h"
#include "engine/audio/core/buffered_stream.h"
#include "engine/audio/decode/decoder.h"
#include "engine/audio/source/data_source.h"

namespace player {

// One track: a buffered stream whose fill thread decodes a data source with an FFmpeg
// decoder into 32-bit float frames, runs them through the chain its owner installs, and
// buffers the result for the mixer stream.
//
// Threads: the owner (engine loop or a "stream-open" thread) calls open, setOutputChannels,
// setProcessors, start, seek and the stage queries, one at a time; abort may come from any
// thread while open runs elsewhere; the fill thread runs fillBuffer and performSeek. The
// owner writes looping, onLoop and levelingGainDb before start (looping may change later:
// it is atomic).
class ActiveMemoryCacheSource;

class DataSourceDecoderStream : public BufferedStream {
public:
    // Decodes in a row that give nothing, neither end nor failure, before a warning and
    // before the track is given up (each retry comes 10 ms after the last).
    static constexpr uint32_t kEmptyDecodesReported = 10;
    static constexpr uint32_t kMaxEmptyDecodes = 100;

    struct Config {
        BufferedStream::Config buffered;
        bool skipDiskFillOnOpen = false;
    };

    DataSourceDecoderStream(std::shared_ptr<DataSource> source, const Config& config);
    ~DataSourceDecoderStream() override;

    // Over a file source opened at once (its failure shows at open()).
    static std::shared_ptr<DataSourceDecoderStream> createFromFile(const std::string& path,
                                                                   const Config& config);
    // Over a file source that open() opens.
    static std::shared_ptr<DataSourceDecoderStream> createFromFileLazy(const std::string& path,
                                                                       const Config& config);

    // Opens the source (by its kind) and the decoder. True at once when already open,
    // false at once after abort().
    bool open();
    void abort();
    bool setOutputChannels(uint8_t channels);
    void setProcessors(std::vector<std::unique_ptr<AudioProcessor>> chain);
    void appendAudioStages(std::vector<AudioStage>& stages) const;
    int getDetectedBitrate() const;
    // The buffer's low-water line, then the read-ahead's (streamed tracks); both reset.
    void logLowWater();

    // Stream
    AudioFormat getFormat() const override;
    std::string name() const override;
    uint32_t getDurationMs() const override { return durationMs_.load(); }
    uint64_t getDurationSamples() const override;
    bool seek(uint32_t ms, uint32_t fadeMs, uint32_t sequence) override;
    bool isSeekable() const override;
    void onSourceReady(std::function<void()> ready) override;
    uint32_t getPositionMs() const override;

    // BufferedStream
    size_t fillBuffer(uint8_t* buffer, size_t maxBytes) override;
    AudioFormat preProcessorFormat() const override;
    void interruptFillTask() override;
    void performSeek(uint32_t ms) override;

    bool isOpened() const { return opened_.load(); }
    const std::shared_ptr<DataSource>& source() const { return source_; }
    std::shared_ptr<Decoder> decoder() const;
    AudioFormat decoderFormat() const;
    const std::string& path() const { return path_; }
    uint64_t playbackBase() const { return playbackBase_.load(); }
    // The streaming source's statistics once it is open; false for a local file or before
    // the open (any thread).
    bool streamingStats(StreamingCacheSource::Stats& out) const;

    // The track ended because its input failed, short of its length (any thread).
    bool decodeFailed() const { return decodeFailed_.load(); }

    // Written by the owner.
    std::atomic<bool> looping{false};
    std::function<void()> onLoop;  // set before start; called on the fill thread
    std::atomic<float> levelingGainDb{0.0f};
    std::atomic<bool> aborted{false};

private:
    void syncAfterSeek();
    StreamingCacheSource* streamingSource() const;
    // The memory half of an opened streaming source, else null.
    ActiveMemoryCacheSource* readAheadHalf() const;

    const Config config_;
    const std::string decoderTag_;
    std::shared_ptr<DataSource> source_;
    mutable std::mutex decoderMutex_;  // decoding, channel changes and the decoder pointer
    mutable std::mutex pointerMutex_;  // the decoder pointer alone (after decoderMutex_)
    std::shared_ptr<Decoder> decoder_;
    uint32_t emptyDecodes_ = 0;  // under decoderMutex_
    std::string path_;
    mutable std::mutex formatMutex_;
    AudioFormat decoderFormat_{44100, 2, 16};
    AudioFormat outputFormat_{44100, 2, 16};
    bool hasChain_ = false;  // under formatMutex_
    std::atomic<bool> opened_{false};
    std::atomic<uint64_t> playbackBase_{0};
    std::atomic<bool> decodeFailed_{false};
    std::atomic<uint32_t> durationMs_{0};
    std::atomic<bool> seekSyncPending_{false};
    // The seek that set seekSyncPending_ reset the chain (a loop does not).
    std::atomic<bool> chainRestarted_{false};
    // The frame that seek asked for; the decoder starts the chain's pre-roll before it.
    std::atomic<uint64_t> seekTargetFrame_{0};
};

}  // namespace player

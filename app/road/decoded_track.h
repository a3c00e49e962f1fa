#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/audio/audio_stage.h"
#include "engine/audio/buffered_stream.h"
#include "engine/audio/data_source.h"
#include "engine/audio/ffmpeg_decoder.h"

namespace vorlind {

// One track for the mixer: the FFmpeg decoder over a byte source behind the buffered
// stream's fill thread, with the processor chain the controller installs (widening, then
// the resampler to the mixer's rate and channels). A thin placeholder that keeps the host
// and the road's tests on their feet until the engine's decoder stream is available.
//
// Threads: open() and the transport calls on the owner's thread; fillBuffer and
// performSeek on the fill thread; readFrames on the mixer's fill thread.
class DecodedTrack : public player::BufferedStream {
public:
    struct Target {
        uint32_t sampleRate = 48000;  // the mixer's
        uint8_t channels = 2;
        uint8_t resamplerQuality = 1;
    };

    static std::shared_ptr<DecodedTrack> open(std::shared_ptr<player::DataSource> source, const Target& target,
                                              size_t capacityBytes, std::string& error);

    DecodedTrack(const Config& config, std::shared_ptr<player::DataSource> source,
                 std::shared_ptr<player::FFmpegDecoder> decoder);
    ~DecodedTrack() override;

    size_t fillBuffer(uint8_t* buffer, size_t maxBytes) override;
    void performSeek(uint32_t ms) override;
    player::AudioFormat preProcessorFormat() const override { return decoder_->getFormat(); }
    player::AudioFormat getFormat() const override { return outFormat_; }
    uint32_t getDurationMs() const override;
    bool isSeekable() const override { return source_->isSeekable(); }
    std::string name() const override { return "DecodedTrack"; }

    // The decoded format before the chain.
    player::AudioFormat decodedFormat() const { return decoder_->getFormat(); }
    uint64_t decodedFrames() const { return decoder_->getTotalFrames(); }
    // Source, decoder and the chain's stages.
    std::vector<player::AudioStage> stages() const;

private:
    std::shared_ptr<player::DataSource> source_;
    std::shared_ptr<player::FFmpegDecoder> decoder_;
    player::AudioFormat outFormat_;
};

}  // namespace vorlind

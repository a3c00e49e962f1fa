/*
 * Turns a byte source into audio at the rate and channel count of a target. open() starts the
 * decoder, settles the channels and installs the processors on a new track. From then on
 * fillBuffer delivers decoded bytes as they are before the processors, performSeek moves the
 * decoder and resets the processors, and stages() describes the path from source to output.
 */
#include "app/road/decoded_track.h"

#include "engine/audio/resampler_processor.h"
#include "engine/audio/widening_processor.h"

namespace vorlind {

// Returns null with error set when the decoder cannot open the source or cannot convert the
// channels. The source must not be null, as its content type is read at once.
std::shared_ptr<DecodedTrack> DecodedTrack::open(std::shared_ptr<player::DataSource> source, const Target& target,
                                                 size_t capacityBytes, std::string& error) {
    auto decoder = std::make_shared<player::FFmpegDecoder>();
    if (!decoder->openFromDataSource(source, source->getContentType())) {
        error = decoder->getLastError();
        return nullptr;
    }
    // The decoder converts the channels itself, before the chain is built, so the resampler below
    // can be made for target.channels.
    if (decoder->getFormat().channels != target.channels && !decoder->setOutputChannels(target.channels)) {
        error = "cannot convert to " + std::to_string(target.channels) + " channels";
        return nullptr;
    }
    Config config;
    config.capacityBytes = capacityBytes;
    auto track = std::make_shared<DecodedTrack>(config, std::move(source), decoder);
    std::vector<std::unique_ptr<player::AudioProcessor>> chain;
    chain.push_back(std::make_unique<player::WideningProcessor>());
    chain.push_back(std::make_unique<player::ResamplerProcessor<double>>(
        decoder->getFormat().sampleRate, target.sampleRate, target.resamplerQuality, target.channels));
    // Each processor's output format is the next one's input, so the loop ends with the format
    // that leaves the chain, which getFormat() reports. It has to run before the chain is moved
    // into the track.
    player::AudioFormat f = decoder->getFormat();
    for (const auto& p : chain) f = p->getOutputFormat(f);
    track->outFormat_ = f;
    track->setProcessors(std::move(chain));
    return track;
}

// Until open() stores the chain's result, the output format is the decoder's own. Reading decoder_
// here works because it is declared before outFormat_ and so is initialised first.
DecodedTrack::DecodedTrack(const Config& config, std::shared_ptr<player::DataSource> source,
                           std::shared_ptr<player::FFmpegDecoder> decoder)
    : BufferedStream(config), source_(std::move(source)), decoder_(std::move(decoder)),
      outFormat_(decoder_->getFormat()) {}

// The fill thread calls this class's fillBuffer and performSeek, so it is stopped here, while
// decoder_ still exists; the base destructor runs after the members are gone.
DecodedTrack::~DecodedTrack() { stop(); }

size_t DecodedTrack::fillBuffer(uint8_t* buffer, size_t maxBytes) {
    // The buffer is measured in bytes but decode() counts frames. With 16-bit stereo a frame has 4
    // bytes, so room for 1023 bytes asks for 255 frames, or 1020 bytes.
    const size_t frameBytes = decoder_->getFormat().bytesPerFrame();
    return decoder_->decode(buffer, maxBytes / frameBytes) * frameBytes;
}

void DecodedTrack::performSeek(uint32_t ms) {
    // Widened to 64 bits before the multiplication: 100,000 ms at 48,000 Hz makes 4.8 billion, too
    // much for 32 bits, and gives frame 4,800,000.
    const uint64_t frame = static_cast<uint64_t>(ms) * decoder_->getFormat().sampleRate / 1000;
    decoder_->seek(frame);
    resetProcessors();
}

uint32_t DecodedTrack::getDurationMs() const {
    const uint32_t rate = decoder_->getFormat().sampleRate;
    // A rate of 0 gives 0 instead of a division by zero; 441,000 frames at 44,100 Hz give 10,000
    // ms.
    return rate == 0 ? 0 : static_cast<uint32_t>(decoder_->getTotalFrames() * 1000 / rate);
}

std::vector<player::AudioStage> DecodedTrack::stages() const {
    std::vector<player::AudioStage> out(2);
    const auto details = decoder_->codecDetails();
    player::AudioStage& source = out[0];
    source.type = player::kStageSource;
    source.source.url = source_->getSourceUrl();
    source.source.contentType = source_->getContentType();
    source.source.sizeBytes = source_->size();
    source.source.codec = decoder_->getCodecType();
    source.source.container = decoder_->getContainerType();
    source.source.bitrate = static_cast<int32_t>(details.streamBitRate > 0 ? details.streamBitRate
                                                                          : details.containerBitRate);
    // Only an explicit 1 counts as lossless; other values are shown as lossy.
    source.lossless = details.lossless == 1;
    source.output = player::StageFormat::from(
        {static_cast<uint32_t>(details.sampleRate), static_cast<uint8_t>(details.channels),
         static_cast<uint8_t>(details.bitsPerRawSample)});
    source.input = source.output;
    player::AudioStage& decoder = out[1];
    decoder.type = player::kStageDecoder;
    decoder.input = source.output;
    decoder.output = player::StageFormat::from(decoder_->getFormat());
    decoder.decoderName = "FFmpeg";
    decoder.decoderCodec = decoder_->getCodecType();
    decoder.lossless = source.lossless;
    // Comes last, because growing the vector can leave the references source and decoder dangling.
    appendProcessorStages(out);
    return out;
}

}  // namespace vorlind

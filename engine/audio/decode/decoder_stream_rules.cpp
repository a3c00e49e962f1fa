/*
 * Sizes a decoder stream's buffer, sorts URLs into web, local and refused, and fits an opened
 * stream to the mixer's format. No state is kept here: what lasts lives in the stream and its
 * processor chain. For a gapless follow-on, continuingPhase inspects the previous stream's
 * installed chain first, and the phase it yields is then passed to buildEffectChain for the next
 * stream.
 */
#include "engine/audio/decode/decoder_stream_rules.h"

#include <algorithm>
#include <vector>

#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/audio/dsp/dsd_filter_processor.h"
#include "engine/audio/dsp/resampler_processor.h"
#include "engine/audio/dsp/widening_processor.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
}  // namespace

uint64_t decoderRingBytes(uint32_t configuredKb, const AudioFormat& mixerFormat) {
    const uint64_t configured = uint64_t{configuredKb} * 1024;
    // Eight bytes is one 64-bit sample. At 48000 Hz stereo a second takes 768000 bytes, so a
    // configured 500 KB (512000 bytes) is raised to that. The 64-bit operands keep the products
    // from wrapping.
    const uint64_t second = uint64_t{mixerFormat.sampleRate} * mixerFormat.channels * 8;
    return std::max(configured, second);
}

StreamUrlKind classifyStreamUrl(const std::string& url, bool localAllowed) {
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return StreamUrlKind::Http;
    if (!localAllowed) return StreamUrlKind::Refused;
    const std::string path = localPathOf(url);
    if (path.empty() || path[0] != '/') return StreamUrlKind::Refused;
    return StreamUrlKind::LocalFile;
}

std::string localPathOf(const std::string& url) {
    if (url.rfind("file://", 0) == 0) return url.substr(7);
    // Any other scheme is not a path.
    const auto colon = url.find(':');
    const auto slash = url.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return std::string();
    return url;
}

// Goes by the count alone, not the speaker layout: any six channels read "5.1", and three read
// "Custom".
const char* channelCountName(uint32_t channels) {
    switch (channels) {
        case 0:
            return "Unknown";
        case 1:
            return "Mono";
        case 2:
            return "Stereo";
        case 4:
            return "Quad";
        case 6:
            return "5.1";
        case 8:
            return "7.1";
        default:
            return "Custom";
    }
}

std::shared_ptr<DataSourceDecoderStream> buildEffectChain(
    std::shared_ptr<DataSourceDecoderStream> stream, const AudioFormat& mixerFormat,
    uint8_t dsdFilter, uint8_t resamplerQuality, const uint64_t* continuePhase) {
    if (!stream) return stream;
    AudioFormat dec = stream->decoderFormat();
    logInfo(kTag, "buildEffectChain: decoder=%d Hz %d-bit %d ch (%s), mixer=%d Hz %d ch (%s)",
            static_cast<int>(dec.sampleRate), dec.bitsPerSample, dec.channels,
            channelCountName(dec.channels), static_cast<int>(mixerFormat.sampleRate),
            mixerFormat.channels, channelCountName(mixerFormat.channels));
    if (dec.channels != mixerFormat.channels) {
        logInfo(kTag, "buildEffectChain: channel conversion %d -> %d ch", dec.channels,
                mixerFormat.channels);
        stream->setOutputChannels(mixerFormat.channels);
        // Read again because the conversion changes the decoder's format, and the processors below
        // are built from it.
        dec = stream->decoderFormat();
    }
    std::vector<std::unique_ptr<AudioProcessor>> chain;
    // Widening has to come first, since the processors after it work on doubles. The DSD filter
    // runs at the decoder's rate, so it must sit ahead of the resampler.
    chain.push_back(std::make_unique<WideningProcessor>());
    auto decoder = stream->decoder();
    auto* ff = dynamic_cast<FFmpegDecoder*>(decoder.get());
    if (dsdFilter != 0 && ff && isDsdCodec(ff->getCodecType()))
        chain.push_back(std::make_unique<DsdFilterProcessor<double>>(
            static_cast<int8_t>(dsdFilter), dec.sampleRate, mixerFormat.channels));
    auto resampler = std::make_unique<ResamplerProcessor<double>>(
        dec.sampleRate, mixerFormat.sampleRate, resamplerQuality, mixerFormat.channels);
    // If the resampler declines the phase it is still installed, just without continuing the
    // earlier run.
    if (continuePhase && resampler->continueRun(*continuePhase))
        logInfo(kTag, "buildEffectChain: resampler continues the previous track (lead-in %llu)",
                static_cast<unsigned long long>(resampler->leadFrames()));
    chain.push_back(std::move(resampler));
    stream->setProcessors(std::move(chain));
    return stream;
}

bool continuingPhase(const DataSourceDecoderStream& previous, const DataSourceDecoderStream& next,
                     const AudioFormat& mixerFormat, uint8_t dsdFilter, uint8_t resamplerQuality,
                     uint64_t& phase) {
    auto isDsd = [](const DataSourceDecoderStream& s) {
        auto d = s.decoder();
        auto* ff = dynamic_cast<const FFmpegDecoder*>(d.get());
        return ff && isDsdCodec(ff->getCodecType());
    };
    auto prevDecoder = previous.decoder();
    // The phase is computed from the previous track's total frame count, so an estimated length
    // would put the join in the wrong place.
    if (!prevDecoder || !prevDecoder->isLengthExact() || !next.decoder()) return false;
    if (dsdFilter != 0 && (isDsd(previous) || isDsd(next))) return false;
    const AudioFormat a = previous.decoderFormat();
    const AudioFormat b = next.decoderFormat();
    if (a.sampleRate != b.sampleRate) return false;
    bool found = false;
    bool other = false;
    previous.forEachProcessor([&](const AudioProcessor& p) {
        auto* r = dynamic_cast<const ResamplerProcessor<double>*>(&p);
        if (!r) {
            // Anything besides widening and the resampler rules out continuing. This also catches
            // a DSD filter installed while a different dsdFilter setting was in force, which the
            // check above cannot see.
            other = other || !dynamic_cast<const WideningProcessor*>(&p);
            return;
        }
        if (r->hasGrid() && r->inputRate() == b.sampleRate &&
            r->outputRate() == mixerFormat.sampleRate && r->quality() == resamplerQuality &&
            r->channels() == mixerFormat.channels)
            found = r->gridPhaseAfter(prevDecoder->getTotalFrames(), phase);
    });
    // The phase may already have been written when this returns false, so callers may use it only
    // on true.
    return found && !other;
}

}  // namespace player

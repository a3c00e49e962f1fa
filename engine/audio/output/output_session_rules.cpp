/*
 * Works out the numbers an output is opened with and turns the engine's audio stages into labels
 * and details for display. The sizing functions take a rate, a buffer length and a callback
 * period, and convert between milliseconds and frames in 64-bit integer arithmetic.
 * buildSignalPath walks a stack in order and hands every stage to toSignalStageInfo, which draws
 * on the label tables. Nothing here keeps state between calls, so the order of calls does not
 * matter.
 */
#include "engine/audio/output/output_session_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace player {

platform::AudioOutputBackend::Config backendConfigFor(uint32_t sampleRate, uint8_t channels,
                                                      uint32_t bufferMs, uint32_t defaultRate) {
    platform::AudioOutputBackend::Config config;
    config.sampleRate = sampleRate != 0 ? sampleRate : defaultRate;
    config.channels = channels;
    config.bitsPerSample = 32;
    config.isFloat = true;
    // Uses the rate resolved above, so a rate of 0 still gets a real buffer. The product is formed
    // in 64 bits because rate times milliseconds can pass 32 bits; 48000 Hz and 100 ms give 4800
    // frames.
    config.bufferFrames =
        static_cast<uint32_t>(static_cast<uint64_t>(config.sampleRate) * bufferMs / 1000);
    config.channelLayout = channelLayoutForChannels(channels);
    return config;
}

uint32_t mixerBufferMs(uint32_t settingsBufferMs, uint32_t sampleRate, bool hasBackend,
                       uint32_t callbackFrames) {
    uint64_t ms = settingsBufferMs;
    // Multiplies before dividing to keep the fraction: 200 ms at 192000 Hz becomes 400 ms.
    if (sampleRate > 96000) ms = ms * sampleRate / 96000;
    if (hasBackend && sampleRate > 0) {
        // Rounded up, so the floor below never falls short of five real periods: 4096 frames at
        // 48000 Hz last 85.3 ms and count as 86, which makes the floor 430 ms.
        const uint64_t periodMs =
            (static_cast<uint64_t>(callbackFrames) * 1000 + sampleRate - 1) / sampleRate;
        ms = std::max<uint64_t>(ms, 5 * periodMs);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

uint32_t mixerRefillMarkMs(uint32_t bufferMs, uint32_t sampleRate, uint32_t callbackFrames) {
    if (sampleRate == 0 || callbackFrames == 0) return 0;
    const uint64_t ring = static_cast<uint64_t>(bufferMs) * sampleRate / 1000;
    // Woken once the free space reaches the mark, the fill thread finds the ring short of
    // at most the mark rounded up to whole periods: at most all but one of its whole periods.
    const uint64_t periods = ring / callbackFrames;
    // With too few periods the function returns 0 here, which also keeps periods - 1 below from
    // wrapping when the ring holds less than one period.
    if (periods < 3) return 0;
    // A 430 ms ring at 48000 Hz holds 20640 frames, or five periods of 4096. Half of it is 10320
    // frames, below the limit of 16384, so the result is 215 ms.
    const uint64_t mark = std::min(ring / 2, (periods - 1) * callbackFrames);
    return static_cast<uint32_t>(mark * 1000 / sampleRate);
}

uint64_t dacSettlingFrames(int32_t delayMs, uint32_t sampleRate) {
    // Negative delays must stop here, since the cast to unsigned below would turn them into huge
    // frame counts. A delay of 500 ms at 44100 Hz gives 22050 frames.
    if (delayMs <= 0 || sampleRate == 0) return 0;
    return static_cast<uint64_t>(delayMs) * sampleRate / 1000;
}

const char* codecLabel(uint8_t codec) {
    static const char* const kLabels[] = {"Unknown", "FLAC", "MP3",  "AAC",   "Vorbis", "Opus",
                                          "ALAC",    "WAV",  "AIFF", "DSD64", "DSD128", "DSD256",
                                          "DSD512",  "PCM",  "AC3",  "DTS"};
    // The bound is the table's last index, so both must change together when a codec is added.
    // toSignalStageInfo also relies on the DSD entries sitting at 9 to 12.
    return codec <= 15 ? kLabels[codec] : "Unknown";
}

const char* resamplerLabel(uint8_t kind) {
    switch (kind) {
        case kResamplerSoxr:
            return "soxr";
        case kResamplerSwr:
            return "FFmpeg SWR";
        case kResamplerSimpleZoh:
            return "Simple ZOH";
        case kResamplerDevice:
            return "Device converter";
        case kResamplerLibsamplerate:
            return "libsamplerate";
        default:
            return "None";
    }
}

namespace {

// fmt must take exactly one double. Text beyond 63 characters is cut, and the result is still
// terminated.
std::string format(const char* fmt, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

}  // namespace

SignalStageInfo toSignalStageInfo(const AudioStage& stage) {
    SignalStageInfo info;
    info.type = static_cast<uint8_t>(stage.type);
    info.inputSampleRate = stage.input.sampleRate;
    info.inputChannels = stage.input.channels;
    info.inputBits = stage.input.bitsPerSample;
    info.inputEncoding = stage.input.encoding;
    info.outputSampleRate = stage.output.sampleRate;
    info.outputChannels = stage.output.channels;
    info.outputBits = stage.output.bitsPerSample;
    info.outputEncoding = stage.output.encoding;
    info.lossless = stage.lossless;
    info.gainDb = stage.processing.gainDb;
    // The numeric fields above are filled for every stage type; only the label and the detail
    // depend on the type.
    switch (stage.type) {
        case kStageSource: {
            // Leaves the switch early, so a network stream shows its URL and neither codec,
            // bitrate nor transcode mark.
            if (stage.source.networkStream) {
                info.label = "Network Stream";
                info.detail = stage.source.url;
                break;
            }
            const uint8_t codec = stage.source.codec;
            info.label = codecLabel(codec);
            const bool dsd = codec >= 9 && codec <= 12;
            const int32_t bitrate = stage.source.bitrate;
            // DSD labels already carry their rate, and a bitrate of 0 or less counts as unknown;
            // both leave the detail empty. 320000 bps reads "320 kbps".
            if (!dsd && bitrate >= 1) {
                char buffer[64];
                if (bitrate < 1000000) {
                    std::snprintf(buffer, sizeof buffer, "%d kbps", bitrate / 1000);
                } else {
                    // Whole kilobits first, as the kbps figure is: 1,250,500 bps is 1.2.
                    std::snprintf(buffer, sizeof buffer, "%.1f Mbps", (bitrate / 1000) / 1000.0);
                }
                info.detail = buffer;
            }
            // Joined to a bitrate when there is one, as in "320 kbps · Transcode", and otherwise
            // shown alone.
            if (stage.source.transcoded)
                info.detail = info.detail.empty() ? "Transcode" : info.detail + " · Transcode";
            break;
        }
        case kStageDecoder:
            info.label = "Decoder";
            break;
        case kStageFormatConversion:
            info.label = "Format Conversion";
            break;
        case kStageResampler:
            info.label = resamplerLabel(stage.resamplerKind);
            break;
        case kStageProcessing:
            info.label = stage.processing.name;
            // Leaves out gains that would show as zero at one decimal; -3.5 shows as "-3.5 dB".
            if (std::fabs(stage.processing.gainDb) > 0.05f)
                info.detail = format("%+.1f dB", stage.processing.gainDb);
            break;
        case kStageMixer:
            info.label = "Mixer";
            break;
        case kStageOutput: {
            info.label = stage.outputApi;
            char buffer[256];  // a device name of any length gives at most 255 characters
            // The latency comes last, so a name that fills the buffer pushes it out of the text.
            std::snprintf(buffer, sizeof buffer, "%s (%.1f ms)", stage.outputDevice.c_str(),
                          static_cast<double>(stage.outputLatencyMs));
            info.detail = buffer;
            break;
        }
        default:
            info.label = "Unknown";
            break;
    }
    return info;
}

SignalPathInfo buildSignalPath(const AudioStack& stack) {
    SignalPathInfo path;
    path.stages.reserve(stack.stages.size());
    for (const auto& stage : stack.stages) path.stages.push_back(toSignalStageInfo(stage));
    return path;
}

}  // namespace player

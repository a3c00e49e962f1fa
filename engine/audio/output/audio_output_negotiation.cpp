/*
 * Turns a requested format and a device's limits into the rate, channel count, buffer size and
 * latency to use. The functions keep no state, and unknown inputs, passed as 0, mostly fall back
 * to the configured value. Rates collected from device spans feed the rate choice, and a changed
 * rate then calls for one of the two buffer conversions.
 */
#include "engine/audio/output/audio_output_negotiation.h"

#include <algorithm>
#include <cmath>

namespace platform {

// Appends without clearing, so several spans can share one list, which may then hold duplicates
// and is not sorted. A span of 44100 to 96000 gives 44100, 96000, 48000, 88200.
void appendSupportedRatesInSpan(uint32_t min, uint32_t max, std::vector<uint32_t>& list) {
    list.push_back(min);
    if (max != min) list.push_back(max);
    for (uint32_t rate : standardSampleRates()) {
        if (rate > min && rate < max) list.push_back(rate);
    }
}

// Staying in the family keeps the ratio between the two rates simple. For 176400 with 88200 and
// 192000 on offer the result is 88200, although 192000 is nearer. A rate of neither family, such
// as 50000, goes to the nearest.
uint32_t chooseSupportedRate(uint32_t rate, const std::vector<uint32_t>& supported) {
    if (rate == 0 || supported.empty()) return rate;
    if (std::find(supported.begin(), supported.end(), rate) != supported.end()) return rate;
    auto sameFamily = [rate](uint32_t r) {
        return (r % 44100 == 0 && rate % 44100 == 0) || (r % 48000 == 0 && rate % 48000 == 0);
    };
    uint32_t nearest = 0, below = 0, above = 0;
    uint64_t nearestDistance = UINT64_MAX;
    for (uint32_t r : supported) {
        if (r == 0) continue;
        uint64_t distance = r > rate ? r - rate : rate - r;
        if (distance < nearestDistance) {
            nearestDistance = distance;
            nearest = r;
        }
        if (sameFamily(r)) {
            if (r < rate && r > below) below = r;
            if (r > rate && (above == 0 || r < above)) above = r;
        }
    }
    if (below) return below;
    if (above) return above;
    return nearest ? nearest : rate;
}

ChannelChoice chooseChannels(uint8_t requested, player::ChannelLayout requestedLayout,
                             uint8_t deviceMaxChannels) {
    ChannelChoice choice{requested, requestedLayout, false};
    // One or two requested channels pass unchanged even if the device reports fewer. Asking for 8
    // on a device with 6 gives 6, with the layout derived again from the new count.
    if (requested >= 3 && deviceMaxChannels != 0 && deviceMaxChannels < requested) {
        choice.channels = deviceMaxChannels;
        choice.layout = player::channelLayoutForChannels(deviceMaxChannels);
        choice.demoted = true;
    }
    return choice;
}

uint32_t scaleBufferToRate(uint32_t bufferFrames, uint32_t oldRate, uint32_t newRate) {
    if (oldRate == 0) return bufferFrames;
    // The product needs 64 bits: at 768000 Hz it passes the 32-bit range from 5593 frames on. 2048
    // frames from 44100 to 96000 Hz become 4458, rounded down.
    return static_cast<uint32_t>(static_cast<uint64_t>(bufferFrames) * newRate / oldRate);
}

uint32_t carryBufferOverRate(uint32_t bufferFrames, uint32_t oldRate, uint32_t newRate) {
    double ms = oldRate ? bufferFrames * 1000.0 / oldRate : 0.0;
    // This also catches an old rate of 0. 20 frames at 44100 Hz last about 0.45 ms, so at 48000 Hz
    // the result is 46 ms, or 2208 frames.
    if (ms < 1.0) ms = 46.0;
    return static_cast<uint32_t>(ms * newRate / 1000.0);
}

uint32_t clampBufferToDevice(uint32_t frames, uint32_t deviceMin, uint32_t deviceMax) {
    if (frames == 0 || deviceMax == 0) return frames;
    // std::clamp requires its lower bound not to exceed the upper one, hence the minimum is
    // limited first.
    return std::clamp(frames, std::min(deviceMin, deviceMax), deviceMax);
}

uint32_t callbackFramesFor(uint32_t deviceBufferFrames, double deviceRate, uint32_t configuredRate,
                           uint32_t configuredBufferFrames) {
    if (deviceBufferFrames > 0 && deviceRate > 0) {
        const uint32_t r = static_cast<uint32_t>(deviceRate);
        if (r != configuredRate && r != 0 && configuredRate != 0) {
            // Rounded up so that a partial frame still counts: 1024 device frames at 48000 Hz need
            // 940.8 frames at 44100 Hz, reported as 941.
            return static_cast<uint32_t>(
                std::ceil(static_cast<double>(deviceBufferFrames) * configuredRate / deviceRate));
        }
        if (r == configuredRate) return deviceBufferFrames;
    }
    return configuredBufferFrames;
}

float outputLatencyMs(uint32_t deviceBufferFrames, uint32_t deviceLatencyFrames, double deviceRate,
                      uint32_t configuredRate, uint32_t configuredBufferFrames) {
    const double rate = deviceRate > 0 ? deviceRate : configuredRate;
    if (rate <= 0) return 0.0f;
    const uint32_t frames = deviceBufferFrames ? deviceBufferFrames : configuredBufferFrames;
    // For example, a buffer of 1024 plus a device latency of 416 frames at 48000 Hz gives 30 ms.
    return static_cast<float>((static_cast<double>(frames) + deviceLatencyFrames) * 1000.0 / rate);
}

AudioOutputBackend::QueueDepth queueDepthForLatency(float latencyMs, uint32_t configuredRate,
                                                    uint32_t configuredBufferFrames) {
    using QueueDepth = AudioOutputBackend::QueueDepth;
    if (configuredRate == 0) return {0, QueueDepth::kNone};
    const double f = static_cast<double>(configuredRate) * latencyMs / 1000.0;
    if (f <= 0) return {configuredBufferFrames, QueueDepth::kFallback};
    return {static_cast<uint64_t>(std::ceil(f)), QueueDepth::kEstimated};
}

}  // namespace platform

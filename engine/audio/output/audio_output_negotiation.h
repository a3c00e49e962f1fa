#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/output/audio_output_backend.h"

namespace platform {

// The rules by which a back end fits what the session asks for to what a device offers.
// They do not depend on the driver: the ALSA and the virtual device meet the same rules.
// Pure functions, callable from any thread.

// Appends the span's minimum, then its maximum when different, then every standard rate
// strictly between the two, in the standard order.
void appendSupportedRatesInSpan(uint32_t min, uint32_t max, std::vector<uint32_t>& list);

// `rate` itself when it is 0, the list is empty or lists it; else the highest rate of the
// same family (multiples of 44100, or of 48000) below it, else the lowest of the family
// above it, else the nearest (the first wins a tie).
uint32_t chooseSupportedRate(uint32_t rate, const std::vector<uint32_t>& supported);

// Fewer channels than asked when the device has fewer (only for 3 or more asked).
struct ChannelChoice {
    uint8_t channels = 0;
    player::ChannelLayout layout = player::ChannelLayout::Unknown;
    bool demoted = false;
};
ChannelChoice chooseChannels(uint8_t requested, player::ChannelLayout requestedLayout,
                             uint8_t deviceMaxChannels);

// The buffer scaled to a new rate, frame for frame (bufferFrames × newRate / oldRate).
uint32_t scaleBufferToRate(uint32_t bufferFrames, uint32_t oldRate, uint32_t newRate);

// The buffer carried over a rate change at the same length in time; a buffer shorter than
// 1 ms counts as 46 ms.
uint32_t carryBufferOverRate(uint32_t bufferFrames, uint32_t oldRate, uint32_t newRate);

// Raised to the device's minimum and lowered to its maximum; a bound of 0 is unknown.
uint32_t clampBufferToDevice(uint32_t frames, uint32_t deviceMin, uint32_t deviceMax);

// Frames per render call in the configured rate.
uint32_t callbackFramesFor(uint32_t deviceBufferFrames, double deviceRate, uint32_t configuredRate,
                           uint32_t configuredBufferFrames);

// (device buffer, or the configured one when 0, + device latency) in ms at the device rate
// (the configured rate when the device rate is unknown).
float outputLatencyMs(uint32_t deviceBufferFrames, uint32_t deviceLatencyFrames, double deviceRate,
                      uint32_t configuredRate, uint32_t configuredBufferFrames);

// The queue depth for a latency: {0, none} without a rate, the nominal buffer as a fallback
// when the latency is not positive, else the latency in frames rounded up.
AudioOutputBackend::QueueDepth queueDepthForLatency(float latencyMs, uint32_t configuredRate,
                                                    uint32_t configuredBufferFrames);

}  // namespace platform

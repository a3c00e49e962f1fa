/*
 * Turns live-stream inputs into decisions: the buffer range, the receiver states that need sound,
 * the loopback gain with its stored step, and the signal-path stages. The functions keep no state
 * of their own and take no locks, so the session can call them from its loop or from a receiver's
 * callback.
 */
#include "engine/session/session_live_rules.h"

#include <algorithm>
#include <cmath>

#include "engine/session/session_rules.h"

namespace player::session_live_rules {

int clampOvraBufferMs(int ms) { return std::clamp(ms, kMinOvraBufferMs, kMaxOvraBufferMs); }

// Compares numbers, so it depends on the order of the receiver's states: 0 and 1 let the device go
// idle, 2 to 4 hold it.
bool ovraStateNeedsSound(uint8_t state) { return state >= 2 && state <= 4; }

// Interpolates in decibels, then converts to a linear factor. A volume of 0.255 scales to 25.5,
// which lies halfway between the curve's values for steps 25 and 26. The early return at 1.0 keeps
// step + 1 within 100.
float loopbackGain(float volume) {
    if (!(volume > 0.0f)) return 0.0f;  // also NaN
    if (volume >= 1.0f) return 1.0f;
    const float scaled = volume * 100.0f;
    const auto step = static_cast<uint8_t>(std::floor(scaled));
    const float fraction = scaled - static_cast<float>(step);
    const float lo = session_rules::volumeCurveDb(step);
    const float hi = session_rules::volumeCurveDb(static_cast<uint8_t>(step + 1));
    return std::pow(10.0f, (lo + (hi - lo) * fraction) / 20.0f);
}

uint8_t loopbackVolumeStep(float volume) {
    if (!(volume > 0.0f)) return 0;
    if (volume >= 1.0f) return 100;
    // Rounds to the nearest step, where the gain interpolates: 0.256 becomes 26.1 and is stored as
    // 26.
    return static_cast<uint8_t>(volume * 100.0f + 0.5f);
}

int loopbackDelayFor(int storedMs, int askedMs) { return storedMs < 1 ? askedMs : storedMs; }

std::vector<AudioStage> ovraSourceStages(OvraReceiver::State state,
                                         const OvraReceiver::StreamFormat& format,
                                         const std::string& lockedSource) {
    if (state != OvraReceiver::State::Tracking && state != OvraReceiver::State::Locked) return {};
    if (format.sampleRate <= 0) return {};
    StageFormat f;
    f.sampleRate = static_cast<uint32_t>(format.sampleRate);
    f.channels = static_cast<uint8_t>(format.channels);
    f.bitsPerSample = static_cast<uint8_t>(format.bitsPerSample);
    f.encoding = format.isFloat               ? kEncodingFloat32
                 : format.bitsPerSample == 24 ? kEncodingInt24
                                              : kEncodingInt16;
    // A negative channel count is raised to 0 before the cast, which would otherwise make it a
    // huge unsigned number.
    f.layout = channelLayoutCode(static_cast<uint32_t>(std::max(0, format.channels)));
    std::vector<AudioStage> stages;
    AudioStage source;
    source.type = kStageSource;
    source.input = source.output = f;
    source.source.codec = kPcmCodec;
    source.source.networkStream = true;
    source.source.url = lockedSource;
    stages.push_back(source);
    // A sender at 44100 with an output rate of 48000 yields two stages; an equal or unset output
    // rate yields the source alone.
    if (format.outputRate > 0 && format.outputRate != format.sampleRate) {
        AudioStage resampler;
        resampler.type = kStageResampler;
        resampler.resamplerKind = kResamplerLibsamplerate;  // the receiver converts with it
        resampler.input = f;
        resampler.output = f;
        resampler.output.sampleRate = static_cast<uint32_t>(format.outputRate);
        stages.push_back(resampler);
    }
    return stages;
}

}  // namespace player::session_live_rules

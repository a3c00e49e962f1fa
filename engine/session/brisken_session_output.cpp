#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/preferences.h"
#include "engine/session/brisken_session.h"

namespace player {

bool BriskenSession::setOutputDevice(const std::string& uid, uint32_t sampleRate,
                                     uint8_t bitsPerSample, bool isFloat) {
    SessionOutput::Rebuild request;
    request.swap = sampleRate ? SessionOutput::Swap::kDeviceAtFormat : SessionOutput::Swap::kDevice;
    request.device = devices_.pin(uid);
    request.format = platform::AudioDeviceFormat{sampleRate, bitsPerSample, isFloat};
    return output_.rebuild(request);
}

void BriskenSession::setSampleRateMode(uint8_t mode, uint32_t sampleRate) {
    output_.storeSampleRateMode(mode, sampleRate);
    auto c = controller();
    if (!c) return;
    // The controller takes the settings in call order and, when playing, reconfigures its
    // pipeline at a safe point.
    const SessionOutput::Format f = output_.format();
    c->setOutputFormat(mode, f.fixedSampleRate, f.channelMode, f.channels);
    // The other half of the format is read when the rebuild runs: a rebuild asked for just
    // before (a channel count fixed a moment ago) may not have run yet.
    if (mode == 0 && sampleRate != 0) maybeRebuildIfIdle(sampleRate, 0);
}

void BriskenSession::setChannelMode(uint8_t mode, uint8_t channels) {
    output_.storeChannelMode(mode, channels);
    auto c = controller();
    if (!c) return;
    const SessionOutput::Format f = output_.format();
    c->setOutputFormat(f.sampleRateMode, f.fixedSampleRate, mode, f.channels);
    if (mode == 0 && channels != 0) maybeRebuildIfIdle(0, channels);
}

bool BriskenSession::rebuildAudioBackend() {
    return output_.rebuild({SessionOutput::Swap::kBackend, {}, {}});
}

}  // namespace player

// The output device, output format, signal path, live stream and mesh calls, handed to the
// default session on the caller's thread; the session moves loop-bound work to the loop.
// Without a default session (only after removeSession) each call does nothing and answers
// the neutral value.
#include "engine/facade/brisken_engine.h"
#include "engine/foundation/preferences.h"

namespace player {

#define VORLIND_AUDIO_FORWARD(fallback, call) \
    auto s = sessionForCall();                \
    if (!s) return fallback;                  \
    return s->call

#define VORLIND_AUDIO_DO(call) \
    if (auto s = sessionForCall()) s->call

std::vector<platform::AudioDevice> BriskenEngine::getOutputDevices() {
    VORLIND_AUDIO_FORWARD({}, getOutputDevices());
}
bool BriskenEngine::setOutputDevice(const std::string& uid, uint32_t sampleRate,
                                    uint8_t bitsPerSample, bool isFloat) {
    VORLIND_AUDIO_FORWARD(false, setOutputDevice(uid, sampleRate, bitsPerSample, isFloat));
}
std::string BriskenEngine::getActiveOutputDeviceUid() const {
    VORLIND_AUDIO_FORWARD({}, getActiveOutputDeviceUid());
}
std::string BriskenEngine::getOutputDeviceSelection() const {
    VORLIND_AUDIO_FORWARD({}, getOutputDeviceSelection());
}
std::vector<uint32_t> BriskenEngine::supportedSampleRates() const {
    VORLIND_AUDIO_FORWARD({}, supportedSampleRates());
}
std::vector<SignalStageInfo> BriskenEngine::getSignalPath() const {
    VORLIND_AUDIO_FORWARD({}, getSignalPath());
}
void BriskenEngine::setSampleRateMode(uint8_t mode, uint32_t sampleRate) {
    VORLIND_AUDIO_DO(setSampleRateMode(mode, sampleRate));
}
void BriskenEngine::setChannelMode(uint8_t mode, uint8_t channels) {
    VORLIND_AUDIO_DO(setChannelMode(mode, channels));
}
uint32_t BriskenEngine::getMixerSampleRate() const {
    VORLIND_AUDIO_FORWARD(0u, getMixerSampleRate());
}
uint8_t BriskenEngine::getMixerChannels() const {
    VORLIND_AUDIO_FORWARD(uint8_t{2}, getMixerChannels());
}
void BriskenEngine::setExclusiveMode(bool on) { VORLIND_AUDIO_DO(setExclusiveMode(on)); }
bool BriskenEngine::rebuildAudioBackend() { VORLIND_AUDIO_FORWARD(false, rebuildAudioBackend()); }

// The overlap settings live in the controller's settings record only; the host keeps the
// preference itself.
void BriskenEngine::setLoudnessLeveling(bool on) {
    auto s = sessionForCall();
    if (auto c = s ? s->controller() : nullptr)
        c->editSettings(
            [on](PlaybackController::Config& cfg) { cfg.overlap.loudnessLeveling = on; });
}
void BriskenEngine::setSweetFades(bool on) {
    auto s = sessionForCall();
    if (auto c = s ? s->controller() : nullptr)
        c->editSettings([on](PlaybackController::Config& cfg) { cfg.overlap.sweetFades = on; });
}
void BriskenEngine::setSweetFadeMaxDurationMs(uint32_t ms) {
    const float seconds = static_cast<float>(ms) / 1000.0f;
    auto s = sessionForCall();
    if (auto c = s ? s->controller() : nullptr)
        c->editSettings(
            [seconds](PlaybackController::Config& cfg) { cfg.overlap.sweetFadeMaxSec = seconds; });
}

// Streaming limits are read from the store when the next stream is requested.
void BriskenEngine::setMaxStreamBitrateWiFi(int32_t kbps) {
    if (prefs_) prefs_->set("streaming.maxBitrateWiFi", static_cast<long long>(kbps));
}
void BriskenEngine::setConversionBitrate(int32_t kbps) {
    if (prefs_) prefs_->set("streaming.conversionBitrate", static_cast<long long>(kbps));
}
void BriskenEngine::setDownmixToStereo(bool on) {
    if (prefs_) prefs_->set("streaming.downmixToStereo", on);
}

void BriskenEngine::setVisualizerTap(std::function<void(const float*, size_t)> tap) {
    VORLIND_AUDIO_DO(setVisualizerTap(std::move(tap)));
}
BriskenSession::VizAudioDelay BriskenEngine::getVizAudioDelay() const {
    auto s = sessionForCall();
    if (!s) return BriskenSession::VizAudioDelay{0, 0.0f, false};
    return s->getVizAudioDelay();
}

bool BriskenEngine::startOvra(int port, int bufferMs, const std::string& multicastGroup) {
    VORLIND_AUDIO_FORWARD(false, startOvra(port, bufferMs, multicastGroup));
}
void BriskenEngine::stopOvra() { VORLIND_AUDIO_DO(stopOvra()); }
bool BriskenEngine::isOvraRunning() const { VORLIND_AUDIO_FORWARD(false, isOvraRunning()); }
void BriskenEngine::updateOvraBufferMs(int ms) { VORLIND_AUDIO_DO(updateOvraBufferMs(ms)); }
std::shared_ptr<OvraReceiver> BriskenEngine::ovraReceiver() {
    VORLIND_AUDIO_FORWARD(nullptr, ovraReceiver());
}
void BriskenEngine::osdMeshTick() { VORLIND_AUDIO_DO(osdMeshTick()); }
const void* BriskenEngine::osdMeshTakeArt(int& width, int& height) {
    VORLIND_AUDIO_FORWARD(nullptr, osdMeshTakeArt(width, height));
}
int BriskenEngine::osdMeshTakeSeekprint(float* dst, int capacity) {
    VORLIND_AUDIO_FORWARD(-1, osdMeshTakeSeekprint(dst, capacity));
}

bool BriskenEngine::startQuorvane(const std::string& name) {
    VORLIND_AUDIO_FORWARD(false, startQuorvane(name));
}
void BriskenEngine::stopQuorvane() { VORLIND_AUDIO_DO(stopQuorvane()); }
bool BriskenEngine::isQuorvaneRunning() const { VORLIND_AUDIO_FORWARD(false, isQuorvaneRunning()); }
std::vector<BriskenSession::MeshSpeaker> BriskenEngine::getMeshSpeakers() {
    VORLIND_AUDIO_FORWARD({}, getMeshSpeakers());
}
void BriskenEngine::setMeshSinks(const std::vector<std::string>& sinks) {
    VORLIND_AUDIO_DO(setMeshSinks(sinks));
}
void BriskenEngine::setMeshSpeakerVolume(const std::string& uuid, int volume) {
    VORLIND_AUDIO_DO(setMeshSpeakerVolume(uuid, volume));
}

#undef VORLIND_AUDIO_DO
#undef VORLIND_AUDIO_FORWARD

}  // namespace player

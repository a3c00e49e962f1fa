#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/audio/core/stream.h"
#include "engine/audio/dsp/biquad_equalizer.h"
#include "engine/audio/mixer/peak_limiter.h"
#include "engine/audio/output/audio_output_backend.h"

namespace player {

class ThreadReaper;

template <typename Sample>
class RealtimeMixer;

// The part of the mix that runs inside the output device's callback: it pulls double
// frames from its inputs (normally the one mixer stream, plus a chirp or delay-routed
// streams while those run), applies the stream volumes and a ramped master gain, runs
// the equaliser, feeds the visualizer and network taps, converts to the device's sample
// layout and ties every block into the output position pipeline. After a device open it
// can play a stretch of silence for a converter that is still locking onto the rate.
//
// Threads:
// - device thread: render (installed as the back end's render callback), the submission
//   observer, renderSettlingSilence, fireSettlingComplete, convertToOutput. It only ever
//   tries the input lock (a busy lock gives one silent block), never allocates (scratch
//   is sized by the owner; a larger block is rendered in pieces) and never drops a
//   reference to a stream: input lists it used are retired to the owner's side and
//   released there (or on the reaper) once the device thread has moved past them.
// - engine loop / session threads: everything else, one at a time.
template <>
class RealtimeMixer<double> {
public:
    static constexpr size_t kMaxInputs = 16;
    static constexpr uint8_t kMaxChannels = 32;
    static constexpr size_t kMaxSpans = 64;
    static constexpr size_t kDefaultBlockFrames = 4096;

    using Tap = std::function<void(const float*, size_t)>;

    // reaper: where the last references to removed streams are released; without one
    // they are released on the thread that removes or publishes inputs.
    explicit RealtimeMixer(ThreadReaper* reaper = nullptr);
    ~RealtimeMixer();
    RealtimeMixer(const RealtimeMixer&) = delete;
    RealtimeMixer& operator=(const RealtimeMixer&) = delete;

    // Refuses (false, logged) a back end whose format the mixer cannot render: no
    // channels, more than kMaxChannels, a bit depth other than 16, 24 or 32, or rate 0.
    bool connectOutput(platform::AudioOutputBackend& backend);
    // Refuses (false, logged) a null stream or an input beyond kMaxInputs.
    bool addInput(std::shared_ptr<Stream> stream);
    void removeInput(const std::shared_ptr<Stream>& stream);
    size_t inputCount() const;
    // Releases input lists the device thread no longer uses.
    void releaseRetiredInputs();
    // Sizes the scratch buffers for blocks of up to `frames` frames (owner thread).
    void reserveBlockFrames(size_t frames);

    void setVisualizerTap(Tap tap);
    void setNetworkTap(Tap tap);
    void setMasterGain(float linear) { targetGain_.store(linear); }
    float masterGain() const { return targetGain_.load(); }
    float currentGain() const { return currentGain_.load(); }
    void setVizBoostDb(float dB);
    float vizBoost() const { return vizBoost_.load(); }
    void setCalibrating(bool calibrating) { calibrating_.store(calibrating); }
    bool isCalibrating() const { return calibrating_.load(); }
    // Not while the device runs: the session replaces it only with the device stopped.
    void setEqualizer(std::unique_ptr<BiquadEQ> eq) { eq_ = std::move(eq); }
    BiquadEQ* equalizer() { return eq_.get(); }
    void armSettlingSilence(uint64_t frames);
    uint64_t settleFramesRemaining() const { return settleFramesRemaining_.load(); }

    uint32_t sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }
    uint64_t renderEpoch() const { return renderEpoch_; }
    uint64_t nextRenderFrame() const { return nextRenderFrame_.load(); }

    // Device thread.
    size_t render(void* buffer, size_t frames) noexcept;
    void renderSettlingSilence(void* buffer, size_t frames, size_t samples) noexcept;
    void fireSettlingComplete() noexcept;
    void convertToOutput(const float* source, void* destination, size_t samples) noexcept;

private:
    struct InputEntry {
        std::shared_ptr<Stream> stream;
        bool ownVolume = false;  // the stream applies its own volume (the mixer stream)
    };
    using InputList = std::vector<InputEntry>;

    void publishPositionInputsLocked();
    // Under the input lock: moves retired lists the device no longer uses into `out`.
    void collectRetiredLocked(std::vector<std::shared_ptr<const InputList>>& out);
    void release(std::vector<std::shared_ptr<const InputList>> lists);
    size_t deviceSampleBytes() const;
    void zeroDevice(void* buffer, size_t samples) const;
    void renderPiece(const InputList& inputs, float* work, size_t frames, size_t firstSample,
                     float start, float step, bool positioned, FrameCursor cursor, bool vizActive,
                     float vizGain) noexcept;
    void onSubmitted(const platform::AudioOutputBackend::SubmittedRenderBlock& block) noexcept;

    ThreadReaper* reaper_;
    mutable std::mutex inputMutex_;
    InputList inputs_;
    std::shared_ptr<const InputList> published_;             // under inputMutex_
    std::vector<std::shared_ptr<const InputList>> retired_;  // under inputMutex_
    // The list the device thread is using; set only under inputMutex_ (so the owner sees
    // it when deciding what to release), cleared by the device thread at every render.
    std::atomic<const InputList*> rendering_{nullptr};

    std::vector<double> mixScratch_;
    std::vector<float> outScratch_;
    std::vector<float> vizScratch_;
    size_t blockFrames_ = 0;  // frames the scratch holds at the device's channel count

    Tap visualizerTap_;  // under inputMutex_
    Tap networkTap_;     // under inputMutex_
    std::atomic<bool> calibrating_{false};
    std::unique_ptr<BiquadEQ> eq_;
    PeakLimiter<float> limiter_;  // device thread; configured by connectOutput
    std::atomic<float> targetGain_{1.0f};
    std::atomic<float> currentGain_{1.0f};
    std::atomic<float> vizBoost_{1.0f};

    int channels_ = 2;
    uint32_t sampleRate_ = 44100;
    bool floatOutput_ = true;
    uint8_t bitsPerSample_ = 32;
    bool packed24_ = false;
    bool msbAligned24_ = false;

    const uint64_t renderEpoch_;
    std::atomic<uint64_t> nextRenderFrame_{0};
    platform::AudioOutputBackend* backend_ = nullptr;

    std::atomic<uint64_t> settleFramesRemaining_{0};
    std::atomic<uint64_t> settleZeroedSamples_{0};
    std::mutex settleMutex_;  // owner side only: one arming at a time
};

}  // namespace player

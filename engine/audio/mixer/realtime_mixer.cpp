/*
 * Mixes the inputs into the device's buffer from inside the back end's callback. connectOutput
 * fixes the format and sizes the scratch before it installs that callback; render then splits each
 * request into pieces, and renderPiece reads, sums, equalises, limits and taps each one before
 * convertToOutput writes the device's sample type. Control threads change the inputs under
 * inputMutex_, which the render path only tries: a busy lock costs a block of silence, not a wait.
 * A change of inputs publishes a new immutable list, and the old one waits in retired_ until
 * rendering_ no longer points at it.
 */
#include "engine/audio/mixer/realtime_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/thread_reaper.h"

namespace player {

namespace {

// Full scale at most, and silence for a NaN (an infinity clips): the visualizer's copy and
// the device's sample conversion. A select rather than branches, so that the loops over a
// block vectorise.
inline float clampf(float v) { return v == v ? std::min(std::max(v, -1.0f), 1.0f) : 0.0f; }

// Sample i of a block gets s0 + (first + i) x sv of gain, written or added (Add) into the
// device's block. A steady gain (sv 0) is one multiply a sample. In a ramp the index is the
// sum of two exact conversions, the one per sample from a 32-bit count (a block holds far
// fewer samples), which compiles to packed conversions where a 64-bit unsigned one is a
// scalar sequence per sample; the values are the same.
template <bool Add>
inline void gainInto(float* work, const double* mix, size_t count, size_t first, double s0,
                     double sv) {
    if (sv == 0.0) {
        for (size_t i = 0; i < count; ++i) {
            const float v = static_cast<float>(s0 * mix[i]);
            work[i] = Add ? work[i] + v : v;
        }
        return;
    }
    const double base = static_cast<double>(first);
    const int n = static_cast<int>(count);
    for (int i = 0; i < n; ++i) {
        // The gain is worked out from the index rather than by adding sv each time, so rounding
        // does not build up, and a piece that begins at sample 1024 continues the ramp where the
        // one before it stopped.
        const double k = base + static_cast<double>(i);
        const float v = static_cast<float>((s0 + k * sv) * mix[i]);
        work[i] = Add ? work[i] + v : v;
    }
}

}  // namespace

RealtimeMixer<double>::RealtimeMixer(ThreadReaper* reaper)
    : reaper_(reaper),
      published_(std::make_shared<const InputList>()),
      renderEpoch_(nextFrameCursorEpoch()) {
    // addInput stops at kMaxInputs, so inputs_ never reallocates.
    inputs_.reserve(kMaxInputs);
    reserveBlockFrames(kDefaultBlockFrames);
}

RealtimeMixer<double>::~RealtimeMixer() {
    std::vector<std::shared_ptr<const InputList>> lists;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        rendering_.store(nullptr);
        lists = std::move(retired_);
        lists.push_back(std::move(published_));
        // Ends no stream under the lock: the published list just moved into `lists` still holds
        // the same ones.
        inputs_.clear();
    }
    release(std::move(lists));
}

void RealtimeMixer<double>::reserveBlockFrames(size_t frames) {
    const size_t ch = static_cast<size_t>(std::max(1, channels_));
    // At least one frame, since render advances by blockFrames_ a pass and would never finish with
    // zero.
    frames = std::max<size_t>(frames, 1);
    // Only while no device thread renders: the scratch is the device thread's.
    std::lock_guard<std::mutex> lock(inputMutex_);
    // The scratch only grows. With 4096 samples held, a stereo request for 1024 frames keeps the
    // buffers and leaves blockFrames_ at 2048, the most that fits at this channel count.
    if (frames * ch > mixScratch_.size()) {
        mixScratch_.assign(frames * ch, 0.0);
        outScratch_.assign(frames * ch, 0.0f);
        vizScratch_.assign(frames * ch, 0.0f);
    }
    blockFrames_ = mixScratch_.size() / ch;
}

bool RealtimeMixer<double>::connectOutput(platform::AudioOutputBackend& backend) {
    const auto& config = backend.getConfig();
    // Checked before any member changes, so a refused back end leaves the former format and
    // connection as they were.
    if (config.channels == 0 || config.channels > kMaxChannels || config.sampleRate == 0 ||
        (config.bitsPerSample != 16 && config.bitsPerSample != 24 && config.bitsPerSample != 32)) {
        logError(
            "RealtimeMixer",
            "Unsupported output format: %d Hz, %d ch, %d bit (the mixer renders 1 to %d channels)",
            static_cast<int>(config.sampleRate), config.channels, config.bitsPerSample,
            kMaxChannels);
        return false;
    }
    channels_ = config.channels;
    sampleRate_ = config.sampleRate;
    limiter_.configure(sampleRate_, channels_);
    floatOutput_ = config.isFloat;
    bitsPerSample_ = config.bitsPerSample;
    packed24_ = config.packed24;
    msbAligned24_ = config.msbAligned24;
    blockFrames_ = 0;
    // Large enough that a callback of the announced size is rendered in one piece; render splits a
    // larger one.
    reserveBlockFrames(
        std::max<size_t>({kDefaultBlockFrames, backend.getCallbackFrames(), config.bufferFrames}));
    // The frame count carries on from the last positioned block instead of restarting with the new
    // back end.
    backend.beginPositionPipeline(renderEpoch_, nextRenderFrame_.load());
    backend_ = &backend;
    backend.setSubmissionObserver(
        [this](const platform::AudioOutputBackend::SubmittedRenderBlock& block) {
            onSubmitted(block);
        });
    // Set last: once the device can call render, the format, the scratch and backend_ must all be
    // in place.
    backend.setCallback([this](void* buffer, size_t frames) { return render(buffer, frames); });
    return true;
}

bool RealtimeMixer<double>::addInput(std::shared_ptr<Stream> stream) {
    if (!stream) return false;
    std::vector<std::shared_ptr<const InputList>> done;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        if (inputs_.size() >= kMaxInputs) {
            logError("RealtimeMixer", "Maximum inputs reached (%d)", static_cast<int>(kMaxInputs));
            return false;
        }
        InputEntry entry;
        // renderPiece mixes a MixerStream at a factor of 1 and asks other streams for their
        // volume. Settled here once, which spares the device thread the cast; it must come before
        // the pointer is moved away.
        entry.ownVolume = dynamic_cast<MixerStream<double>*>(stream.get()) != nullptr;
        entry.stream = std::move(stream);
        inputs_.push_back(std::move(entry));
        publishPositionInputsLocked();
        collectRetiredLocked(done);
    }
    release(std::move(done));
    return true;
}

void RealtimeMixer<double>::removeInput(const std::shared_ptr<Stream>& stream) {
    std::vector<std::shared_ptr<const InputList>> done;
    // Outside the lock's scope: without a reaper these references are dropped on return, when
    // inputMutex_ is free again.
    std::vector<InputEntry> removed;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        // Goes through the whole list, so a stream that was added twice loses both entries.
        for (auto it = inputs_.begin(); it != inputs_.end();) {
            if (it->stream.get() == stream.get()) {
                removed.push_back(std::move(*it));
                it = inputs_.erase(it);
            } else {
                ++it;
            }
        }
        publishPositionInputsLocked();
        collectRetiredLocked(done);
    }
    if (reaper_ && !removed.empty()) {
        reaper_->submit([r = std::move(removed)]() mutable { r.clear(); });
    }
    release(std::move(done));
}

size_t RealtimeMixer<double>::inputCount() const {
    std::lock_guard<std::mutex> lock(inputMutex_);
    return inputs_.size();
}

// Call with inputMutex_ held. The copy leaves the former list unaltered for whoever is still
// walking it through rendering_; that list moves to retired_ rather than being freed here.
void RealtimeMixer<double>::publishPositionInputsLocked() {
    auto list = std::make_shared<const InputList>(inputs_);
    retired_.push_back(std::exchange(published_, std::move(list)));
}

// Call with inputMutex_ held. The list rendering_ points at stays behind, because onSubmitted
// walks it without the lock; a later call picks it up once the device thread has moved on.
void RealtimeMixer<double>::collectRetiredLocked(
    std::vector<std::shared_ptr<const InputList>>& out) {
    const InputList* inUse = rendering_.load();
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (it->get() != inUse) {
            out.push_back(std::move(*it));
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
}

void RealtimeMixer<double>::releaseRetiredInputs() {
    std::vector<std::shared_ptr<const InputList>> done;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        collectRetiredLocked(done);
    }
    release(std::move(done));
}

// Call after inputMutex_ is released: a list may hold the last reference to a stream, whose
// destructor then runs as the list goes. Without a reaper that happens on the caller's thread, as
// this call ends.
void RealtimeMixer<double>::release(std::vector<std::shared_ptr<const InputList>> lists) {
    if (lists.empty()) return;
    if (reaper_) {
        reaper_->submit([l = std::move(lists)]() mutable { l.clear(); });
    }
}

void RealtimeMixer<double>::setVisualizerTap(Tap tap) {
    // Declared before the lock and so destroyed after it, which keeps the old tap's captures from
    // being torn down under inputMutex_. As render holds that mutex while it calls a tap, the swap
    // also waits for a block in progress, and a tap must not replace itself.
    Tap old;
    std::lock_guard<std::mutex> lock(inputMutex_);
    old = std::exchange(visualizerTap_, std::move(tap));
}

void RealtimeMixer<double>::setNetworkTap(Tap tap) {
    // Same order as in setVisualizerTap: the old tap outlives the lock.
    Tap old;
    std::lock_guard<std::mutex> lock(inputMutex_);
    old = std::exchange(networkTap_, std::move(tap));
}

void RealtimeMixer<double>::setVizBoostDb(float dB) {
    const float linear = dB <= -60.0f ? 0.0f : std::pow(10.0f, dB / 20.0f);
    const float old = vizBoost_.exchange(linear);
    // Setting nearly the same value again, within 0.001 of the linear factor, is not logged.
    if (std::fabs(old - linear) > 0.001f) {
        logInfo("RealtimeMixer", "vizBoost: %.1f dB (linear %.3f)", dB, linear);
    }
}

void RealtimeMixer<double>::armSettlingSilence(uint64_t frames) {
    std::lock_guard<std::mutex> lock(settleMutex_);
    // Reset before the countdown starts, because earlier blocks may have left audio in
    // outScratch_: the first silent block must clear it again.
    settleZeroedSamples_.store(0);
    settleFramesRemaining_.store(frames);
}

size_t RealtimeMixer<double>::deviceSampleBytes() const {
    if (floatOutput_) return 4;
    // A 24-bit sample takes 3 bytes packed and 4 in a 32-bit container; the other depths divide
    // evenly, 16 bits giving 2 bytes.
    if (bitsPerSample_ == 24) return packed24_ ? 3 : 4;
    return bitsPerSample_ / 8u;
}

void RealtimeMixer<double>::zeroDevice(void* buffer, size_t samples) const {
    // All-zero bytes are silence for the signed integer formats and for float alike.
    std::memset(buffer, 0, samples * deviceSampleBytes());
}

// ---- device thread ----

size_t RealtimeMixer<double>::render(void* buffer, size_t frames) noexcept {
    // Lets go of the list of the previous block, so that it can be collected once replaced. The
    // silent paths below leave this null, and onSubmitted then has no stream to tell.
    rendering_.store(nullptr);
    const size_t ch = static_cast<size_t>(channels_);
    const size_t samples = frames * ch;

    bool positioned = false;
    FrameCursor cursor;
    if (backend_) {
        // Recorded before any choice of silence, since a silent block takes up device frames too.
        // With a status other than 0 the block is still mixed, but the streams get no cursor for
        // it.
        CursorLookup r = backend_->recordFinalRender(renderEpoch_, frames);
        if (r.status == 0) {
            positioned = true;
            cursor = r.cursor;
            nextRenderFrame_.store(r.cursor.frame + frames);
        }
    }
    // Tested before the lock below is taken, because renderSettlingSilence tries the same mutex.
    // The inputs are not read meanwhile, so none of their audio is used up unheard.
    if (settleFramesRemaining_.load() != 0) {
        renderSettlingSilence(buffer, frames, samples);
        return frames;
    }

    // Held until the block is done, which keeps the published list, the taps and the scratch from
    // changing under the pieces.
    std::unique_lock<std::mutex> lock(inputMutex_, std::try_to_lock);
    if (!lock.owns_lock() || published_->empty()) {
        zeroDevice(buffer, samples);
        return frames;
    }
    const InputList& inputs = *published_;
    rendering_.store(&inputs);

    const float start = currentGain_.load();
    const float target = targetGain_.load();
    // One even ramp over the whole request: from 1 to 0 over 480 stereo frames the step is -1/960,
    // sample 480 gets 0.5 and the next block starts at 0. A silent block returns before this point
    // and leaves the ramp still to come.
    const float step = samples ? (target - start) / static_cast<float>(samples) : 0.0f;
    currentGain_.store(target);

    const bool vizActive = static_cast<bool>(visualizerTap_) && !calibrating_.load();
    const float boost = vizBoost_.load();
    const float vizGain = boost > 0.0f ? boost : 1.0f;

    const size_t sampleBytes = deviceSampleBytes();
    for (size_t done = 0; done < frames;) {
        // With blockFrames_ at 512, a request for 1200 frames is rendered as 512, 512 and 176.
        const size_t n = std::min(frames - done, blockFrames_);
        // A float device is mixed in place in its own buffer; other formats go through outScratch_
        // and are converted after each piece.
        float* work = floatOutput_ ? static_cast<float*>(buffer) + done * ch : outScratch_.data();
        renderPiece(inputs, work, n, done * ch, start, step, positioned,
                    {cursor.epoch, cursor.frame + done}, vizActive, vizGain);
        if (!floatOutput_)
            convertToOutput(work, static_cast<uint8_t*>(buffer) + done * ch * sampleBytes, n * ch);
        done += n;
    }
    return frames;
}

// `start` and `step` describe the ramp of the whole device block, and `firstSample` places this
// piece in it. `frames` must not exceed blockFrames_, the size of the scratch.
void RealtimeMixer<double>::renderPiece(const InputList& inputs, float* work, size_t frames,
                                        size_t firstSample, float start, float step,
                                        bool positioned, FrameCursor cursor, bool vizActive,
                                        float vizGain) noexcept {
    const size_t ch = static_cast<size_t>(channels_);
    const size_t samples = frames * ch;
    double* mix = mixScratch_.data();
    float* viz = vizScratch_.data();
    PipelineConsumedSpan spans[kMaxSpans];

    // Only the frames a read reports are used below (the rest of the block is filled with
    // silence), so the scratch needs no clearing before it.
    auto readInput = [&](const InputEntry& in) -> size_t {
        PositionedReadResult r = in.stream->readFramesPipelinePositioned(
            reinterpret_cast<uint8_t*>(mix), frames, spans, kMaxSpans);
        if (positioned)
            in.stream->notePipelineFramesRendered(cursor, spans, static_cast<size_t>(r.spanCount),
                                                  r.complete);
        // Capped at the piece, because the count is used to index the scratch and the output.
        return std::min<size_t>(static_cast<size_t>(r.frames), frames) * ch;
    };

    const bool equalising = eq_ && eq_->enabled.load();
    // A single input is written straight into the block, which saves clearing it and adding; only
    // the tail a short read leaves needs zeros.
    if (inputs.size() == 1) {
        const InputEntry& in = inputs.front();
        const size_t got = readInput(in);
        const double v = in.ownVolume ? 1.0 : in.stream->getVolume();
        const double s0 = static_cast<double>(start) * v;
        const double sv = static_cast<double>(step) * v;
        gainInto<false>(work, mix, got, firstSample, s0, sv);
        std::fill(work + got, work + samples, 0.0f);
        if (vizActive) {
            // This copy takes the input's volume but not the gain ramp, the equaliser or the
            // limiter, so a fade of the output does not shrink it.
            for (size_t i = 0; i < got; ++i) viz[i] = static_cast<float>(vizGain * v * mix[i]);
            std::fill(viz + got, viz + samples, 0.0f);
        }
    } else {
        std::fill(work, work + samples, 0.0f);
        if (vizActive) std::fill(viz, viz + samples, 0.0f);
        // The inputs share one mix scratch, so each must be added before the next is read over it.
        for (const InputEntry& in : inputs) {
            const size_t got = readInput(in);
            const double v = in.ownVolume ? 1.0 : in.stream->getVolume();
            const double s0 = static_cast<double>(start) * v;
            const double sv = static_cast<double>(step) * v;
            gainInto<true>(work, mix, got, firstSample, s0, sv);
            if (vizActive) {
                for (size_t i = 0; i < got; ++i) viz[i] += static_cast<float>(mix[i] * vizGain * v);
            }
        }
    }

    // Works on the sum, once a piece however many inputs there are.
    if (equalising) {
        eq_->processPortableFloat(work, frames, static_cast<uint8_t>(ch));
        const float g = eq_->gainLinear.load();
        if (g != 1.0f) {
            for (size_t i = 0; i < samples; ++i) work[i] *= g;
        }
    }
    // Whatever an input carried (a peer's stream, a gain over a peak nobody knew) or the
    // equaliser made of it, the device and the network get finite samples in range, limited
    // rather than clipped.
    limiter_.process(work, frames);
    const bool calibrating = calibrating_.load();
    if (networkTap_ && !calibrating) networkTap_(work, samples);
    if (vizActive) {
        // Several inputs can add up past full scale, and this copy does not pass through limiter_.
        for (size_t i = 0; i < samples; ++i) viz[i] = clampf(viz[i]);
        visualizerTap_(viz, samples);
    }
}

void RealtimeMixer<double>::renderSettlingSilence(void* buffer, size_t frames,
                                                  size_t samples) noexcept {
    zeroDevice(buffer, samples);
    if (!calibrating_.load()) {
        std::unique_lock<std::mutex> lock(inputMutex_, std::try_to_lock);
        // The taps get the silence too, so their streams go on while the device settles; when the
        // mutex is busy, they miss this block.
        if (lock.owns_lock() && (networkTap_ || visualizerTap_)) {
            const size_t ch = static_cast<size_t>(channels_);
            for (size_t done = 0; done < samples;) {
                const size_t n = std::min(samples - done, blockFrames_ * ch);
                const float* silence;
                if (floatOutput_) {
                    // Already zeroed above, so the device's own buffer serves as the silence.
                    silence = static_cast<const float*>(buffer) + done;
                } else {
                    // Remembers how many leading samples are already zero: with steady callbacks
                    // of 480 stereo frames, 960 samples are cleared once and later blocks skip the
                    // fill.
                    if (settleZeroedSamples_.load() != n) {
                        std::fill(outScratch_.begin(),
                                  outScratch_.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
                        settleZeroedSamples_.store(n);
                    }
                    silence = outScratch_.data();
                }
                if (networkTap_) networkTap_(silence, n);
                if (visualizerTap_) visualizerTap_(silence, n);
                done += n;
            }
        }
    }
    uint64_t remaining = settleFramesRemaining_.load();
    for (;;) {
        // Arming with 0 frames meanwhile ends the countdown without reporting completion.
        if (remaining == 0) return;
        // Stops at 0 instead of wrapping: 1000 frames in blocks of 480 go to 520, 40 and 0.
        const uint64_t next = remaining < frames ? 0 : remaining - frames;
        // A failed exchange reloads `remaining`, so a count armed meanwhile is not overwritten by
        // one worked out from the old value.
        if (settleFramesRemaining_.compare_exchange_weak(remaining, next)) {
            if (next == 0) fireSettlingComplete();
            return;
        }
    }
}

void RealtimeMixer<double>::fireSettlingComplete() noexcept {
    // Armed again meanwhile: the new countdown reports its own end.
    if (settleFramesRemaining_.load() != 0) return;
    logInfo("RealtimeMixer", "settle complete");
}

void RealtimeMixer<double>::convertToOutput(const float* source, void* destination,
                                            size_t samples) noexcept {
    if (floatOutput_) {
        // memcpy must not be given overlapping ranges, and a block mixed in place is already where
        // it belongs.
        if (source != destination) std::memcpy(destination, source, samples * sizeof(float));
        return;
    }
    if (bitsPerSample_ == 24 && packed24_) {
        auto* d = static_cast<uint8_t*>(destination);
        for (size_t i = 0; i < samples; ++i) {
            // Truncates toward zero: 0.5 gives 4194303.5, hence 4194303, stored low byte first as
            // ff ff 3f.
            const int32_t v =
                static_cast<int32_t>(static_cast<double>(clampf(source[i])) * 8388607.0);
            d[i * 3] = static_cast<uint8_t>(v & 0xff);
            d[i * 3 + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
            d[i * 3 + 2] = static_cast<uint8_t>((v >> 16) & 0xff);
        }
    } else if (bitsPerSample_ == 24) {
        auto* d = static_cast<int32_t*>(destination);
        const int shift = msbAligned24_ ? 8 : 0;
        for (size_t i = 0; i < samples; ++i) {
            const int32_t v =
                static_cast<int32_t>(static_cast<double>(clampf(source[i])) * 8388607.0);
            // Shifted as unsigned, so that a negative sample keeps its bit pattern: -1 shifted by
            // 8 becomes -256.
            d[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << shift);
        }
    } else if (bitsPerSample_ == 32) {
        auto* d = static_cast<int32_t*>(destination);
        for (size_t i = 0; i < samples; ++i) {
            // In double, because a float would round 2147483647 up to 2147483648 and full scale
            // would overflow the cast.
            d[i] = static_cast<int32_t>(static_cast<double>(clampf(source[i])) * 2147483647.0);
        }
    } else {
        auto* d = static_cast<int16_t*>(destination);
        for (size_t i = 0; i < samples; ++i) {
            // Saturating before the cast keeps out-of-range values defined; the result is
            // that of truncating first.
            const double v = std::trunc(static_cast<double>(source[i]) * 32767.0);
            // A NaN fails both comparisons and so reaches the last test, which makes it 0.
            d[i] = static_cast<int16_t>(
                v > 32767.0 ? 32767 : (v < -32768.0 ? -32768 : (std::isnan(v) ? 0 : v)));
        }
    }
}

void RealtimeMixer<double>::onSubmitted(
    const platform::AudioOutputBackend::SubmittedRenderBlock& block) noexcept {
    // The list the last render mixed from, even if it has been replaced since:
    // collectRetiredLocked holds it back while rendering_ points at it.
    const InputList* inputs = rendering_.load();
    if (!inputs) return;
    for (const auto& in : *inputs)
        in.stream->notePipelineFramesSubmitted(block.submitted, block.rendered, block.frames);
}

}  // namespace player

/*
 * Mixes the current input streams into a ring of 64-bit samples that the output device reads, and
 * records which mix frame went to which output frame. Control threads edit inputs_ under
 * inputMutex_; the fill thread copies that list for each chunk, mixes the copy without the lock
 * and writes the progress back. The device thread takes from the ring once priming is over,
 * applies the device-side fade and leaves what it found in atomics, which the fill thread turns
 * into log lines and reports. Output positions are mapped in two steps, rendered to mix and then
 * submitted to rendered, so a range has to be noted as rendered before it is noted as submitted.
 */
#include "engine/audio/mixer/mixer_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "engine/foundation/logger.h"

namespace player {

namespace {

// The mix feeds the device from a ring of a few device periods: a fill thread the scheduler
// holds back for longer than that, as a machine busy on every core does to an ordinary
// thread (about 160 ms measured at three loads per core), is a gap the listener hears. It
// runs real-time, below the device threads (63), where the system allows it; its work per
// wake-up is a few chunks of mixing.
constexpr int32_t kMixerFillPriority = 40;

// Takes plain numbers because it runs in the constructor's initializer list, before config_ or any
// other member exists.
BufferedStream::Config bufferedConfig(uint64_t ringBytes, uint64_t refillMarkBytes) {
    BufferedStream::Config c;
    c.capacityBytes = ringBytes;
    c.refillMarkBytes = refillMarkBytes;
    c.largeMemory = false;
    c.threadPriority = kMixerFillPriority;
    c.threadStackSize = 0;
    c.threadCore = -1;
    return c;
}

}  // namespace

std::string MixerStream<double>::configError(const Config& config) {
    char text[160];
    // A chunk of kChunkFrames has to fit one scratch buffer: 8 channels * 256 frames is exactly
    // its 2048 samples, while a ninth channel would need 2304.
    if (config.channels == 0 || config.channels > kMaxChannels) {
        std::snprintf(text, sizeof text, "%d channels (the mixer mixes 1 to %d)", config.channels,
                      kMaxChannels);
        return text;
    }
    if (config.maxInputs == 0 || config.maxInputs > kMaxInputsLimit) {
        std::snprintf(text, sizeof text, "%zu inputs (the mixer takes 1 to %zu)", config.maxInputs,
                      kMaxInputsLimit);
        return text;
    }
    if (config.sampleRate == 0) return "sample rate 0";
    if (config.bufferMs == 0) return "buffer of 0 ms";
    return {};
}

std::shared_ptr<MixerStream<double>> MixerStream<double>::create(const Config& config) {
    std::string error = configError(config);
    if (!error.empty()) {
        logError("Mixer", "Unsupported mixer configuration: %s", error.c_str());
        return nullptr;
    }
    return std::make_shared<MixerStream>(config);
}

// Ring size in bytes, cut down to whole frames. Stereo at 44100 Hz for 5 ms gives 2 * 5 * 44100 *
// 8 / 1000 = 3528 bytes, which is 220.5 frames of 16 bytes, so the ring gets 3520. A result below
// one frame is raised to one frame.
uint64_t MixerStream<double>::ringBytesFor(const Config& config) {
    // A refused configuration still constructs its base class, so it gets a small ring size that
    // is not zero.
    if (!configError(config).empty()) return 64;
    const uint64_t frameBytes = static_cast<uint64_t>(config.channels) * 8;
    const uint64_t c =
        static_cast<uint64_t>(config.channels) * config.bufferMs * config.sampleRate * 8 / 1000;
    return std::max(frameBytes, c - c % frameBytes);
}

// The base class is built first, so both sizes are computed from the parameter rather than from
// config_. The refill mark turns milliseconds into bytes: stereo at 48000 Hz with a mark of 10 ms
// gives 2 * 8 * 10 * 48000 / 1000 = 7680 bytes.
MixerStream<double>::MixerStream(const Config& config)
    : BufferedStream(bufferedConfig(ringBytesFor(config), static_cast<uint64_t>(config.channels) *
                                                              8 * config.refillMarkMs *
                                                              config.sampleRate / 1000)),
      config_(config),
      configError_(configError(config)),
      format_{config.sampleRate, config.channels, 64},
      ringBytes_(ringBytesFor(config)),
      mixEpoch_(nextFrameCursorEpoch()) {
    setLogTag("Mixer");
    heardClock_.configure(static_cast<int>(config.sampleRate));
    limiter_.configure(config.sampleRate, config.channels);
    setQuietUnderflow(true);
    setUnderflowLabel("mixer output");
    inputsUnderflow_ = {"mixer inputs", config.sampleRate, 0, 0};
    partialUnderflow_ = {"mixer input (partial)", config.sampleRate, 0, 0};
    if (!configError_.empty()) {
        logError("Mixer", "Unsupported mixer configuration: %s", configError_.c_str());
    }
    // A refused maxInputs can be any number, even a huge one, so nothing is sized from it unless
    // the configuration is valid.
    const size_t inputs = valid() ? config.maxInputs : 0;
    // One scratch buffer for each possible input. The reserves below let the per-chunk copy into
    // work_ stay within its capacity, since inputs_ never grows beyond maxInputs.
    scratch_.assign(inputs, std::vector<double>(kScratchSamples, 0.0));
    gains_.assign(inputs, 0.0f);
    produced_.reserve(inputs);
    inputs_.reserve(inputs);
    work_.reserve(inputs);
    finishedWork_.reserve(inputs);
    std::lock_guard<std::mutex> lock(inputMutex_);
    updateDisplayNameLocked();
}

// The fill thread runs this class's fillBuffer on this class's members, so it is stopped here,
// before the members and then the base class are destroyed. The inputs are released only after
// that.
MixerStream<double>::~MixerStream() {
    stop();
    fillTask_.stop(2000);
    clearInputs(false);
}

// ---- input list ----

MixerStream<double>::DelayedInput* MixerStream<double>::findLocked(const Stream* stream) {
    // Matches by object identity, not by stream id. The pointer returned points into inputs_, so
    // it holds only while inputMutex_ is held and the list is unchanged.
    for (auto& in : inputs_) {
        if (in.stream.get() == stream) return &in;
    }
    return nullptr;
}

const MixerStream<double>::DelayedInput* MixerStream<double>::findLocked(
    const Stream* stream) const {
    for (const auto& in : inputs_) {
        if (in.stream.get() == stream) return &in;
    }
    return nullptr;
}

// Makes the device reads return nothing until the ring is filled again. Clearing primingLogged_
// gives each new hold its own log line.
void MixerStream<double>::setPrimingLocked() {
    priming_.store(true);
    primingLogged_.store(false);
}

bool MixerStream<double>::addInput(std::shared_ptr<Stream> stream) {
    if (!stream) return false;
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (!valid()) {
        logError("Mixer", "addInput refused: unsupported mixer configuration: %s",
                 configError_.c_str());
        return false;
    }
    // Adding a stream a second time succeeds and changes nothing: its timeline and progress stay,
    // and the device is not held back for a new priming.
    if (findLocked(stream.get())) return true;
    if (inputs_.size() >= config_.maxInputs) {
        logError("Mixer", "Maximum inputs reached (%d)", static_cast<int>(config_.maxInputs));
        return false;
    }
    AudioFormat f = stream->getFormat();
    // Nothing is converted here, so an input has to deliver exactly the mix's rate, channel count
    // and 64-bit samples.
    if (f.sampleRate != format_.sampleRate || f.channels != format_.channels ||
        f.bitsPerSample != 64) {
        logError("Mixer", "Format mismatch: stream=%dHz/%dch/%dbit, mixer=%dHz/%dch/%dbit",
                 static_cast<int>(f.sampleRate), f.channels, f.bitsPerSample,
                 static_cast<int>(format_.sampleRate), format_.channels, 64);
        return false;
    }
    logInfo("Mixer", "addInput: mixer format %d Hz/%d-bit/%d ch",
            static_cast<int>(format_.sampleRate), 64, format_.channels);
    // A mix with nothing left to be heard holds only silence: the first input's audio
    // goes out next rather than behind a ring of it. Dropped before the fill thread can
    // mix the input (it takes the input list under this lock).
    const uint64_t audible = audibleEnd_.load();
    // audibleEnd_ is still 0 when no input has ever produced audio. Otherwise the ring may be
    // dropped only once the listener has heard up to that frame, or the tail of an earlier input
    // would be cut.
    if (inputs_.empty() && (audible == 0 || heardThrough(audible))) discardBuffered();
    DelayedInput in;
    in.stream = stream;
    in.timeline = std::make_shared<InputTimelineHandle>();
    inputs_.push_back(std::move(in));
    inputCount_.store(inputs_.size());
    setPrimingLocked();
    updateDisplayNameLocked();
    // Started while the lock is still held, so the fill thread cannot take the new list and read
    // the stream before start has been called on it.
    stream->start();
    return true;
}

// The list is changed under the lock and the events go out after it is released: the mutex is not
// recursive, so a callback that came back to the input list would otherwise block on its own
// thread. Returns false, with no event, for a stream that is not in the list.
bool MixerStream<double>::removeInput(std::shared_ptr<Stream> stream) {
    if (!stream) return false;
    std::vector<std::shared_ptr<Stream>> orphans;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const DelayedInput& in) {
            return in.stream.get() == stream.get();
        });
        if (it == inputs_.end()) return false;
        // Has to come before the erase, which invalidates the iterator. The retained timeline can
        // then still be found by stream id.
        retainInputTimelineLocked(*it);
        inputs_.erase(it);
        inputCount_.store(inputs_.size());
        // Runs under the same lock as the erase, so the fill thread never copies a list in which
        // an unstarted input still waits for the removed one.
        orphans = activateOrphanedInputsLocked({stream});
        updateDisplayNameLocked();
    }
    sendEvent(Event::InputRemoved, stream);
    for (auto& o : orphans) sendEvent(Event::ScheduledInputStarted, o);
    return true;
}

// Sends no events; the caller gets the removed streams and decides what to report. With
// keepStopping, streams already on their way out stay in the list, so their fade is still mixed.
std::vector<std::shared_ptr<Stream>> MixerStream<double>::clearInputs(bool keepStopping) {
    std::vector<std::shared_ptr<Stream>> removed;
    std::lock_guard<std::mutex> lock(inputMutex_);
    std::vector<DelayedInput> kept;
    for (auto& in : inputs_) {
        if (keepStopping && in.stream && in.stream->isStopping()) {
            kept.push_back(std::move(in));
            continue;
        }
        retainInputTimelineLocked(in);
        removed.push_back(std::move(in.stream));
    }
    inputs_ = std::move(kept);
    // The move replaced the storage with the smaller one of kept, so the full capacity is reserved
    // again.
    inputs_.reserve(config_.maxInputs);
    inputCount_.store(inputs_.size());
    setPrimingLocked();
    updateDisplayNameLocked();
    return removed;
}

std::vector<MixerStream<double>::InputInfo> MixerStream<double>::getInputs() const {
    std::lock_guard<std::mutex> lock(inputMutex_);
    std::vector<InputInfo> out;
    out.reserve(inputs_.size());
    for (const auto& in : inputs_)
        out.push_back({in.stream, in.anchor, in.offsetFrames, in.delayFrames});
    return out;
}

// Fades the inputs, not the mixer, which keeps running. The fading streams stay in the list so
// that their fade is still mixed.
void MixerStream<double>::stopWithFade(uint32_t ms) {
    std::vector<std::shared_ptr<Stream>> fading;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        std::vector<DelayedInput> kept;
        for (auto& in : inputs_) {
            // An input that is still scheduled or has delay left has nothing to fade, so it is
            // dropped at once. One with delayFrames 300 goes, for example, while one with delay 0
            // and no schedule fades.
            if (!in.scheduled && in.delayFrames == 0) {
                fading.push_back(in.stream);
                kept.push_back(std::move(in));
            } else {
                retainInputTimelineLocked(in);
            }
        }
        inputs_ = std::move(kept);
        inputs_.reserve(config_.maxInputs);
        inputCount_.store(inputs_.size());
        updateDisplayNameLocked();
        // These calls run with inputMutex_ held, so a stream must not call back into the mixer's
        // input list from its stopWithFade.
        for (auto& s : fading) {
            if (s) s->stopWithFade(ms);
        }
    }
}

// Keeps the timelines of removed inputs, newest first and at most one for each stream id. An older
// entry with the same id is dropped first, so a stream added and removed again is found with its
// latest timeline. The 129th id pushes out the oldest entry.
void MixerStream<double>::retainInputTimelineLocked(const DelayedInput& input) {
    if (!input.stream || !input.timeline) return;
    const uint32_t streamId = input.stream->id;
    auto it =
        std::remove_if(retainedTimelines_.begin(), retainedTimelines_.end(),
                       [&](const RetainedInputTimeline& r) { return r.streamId == streamId; });
    retainedTimelines_.erase(it, retainedTimelines_.end());
    retainedTimelines_.push_front({streamId, input.timeline});
    while (retainedTimelines_.size() > kRetainedTimelines) retainedTimelines_.pop_back();
}

std::vector<std::shared_ptr<Stream>> MixerStream<double>::activateOrphanedInputsLocked(
    const std::vector<std::shared_ptr<Stream>>& removed) {
    // Starts the inputs whose anchor is gone, as they would otherwise wait on a stream that no
    // longer plays. The streams are returned so that the caller can send the events once it has
    // released the lock.
    std::vector<std::shared_ptr<Stream>> activated;
    for (auto& in : inputs_) {
        // An input that has already produced frames is under way and no longer depends on its
        // anchor.
        if (!in.scheduled || in.framesProduced != 0) continue;
        auto anchor = in.anchor.lock();
        // An anchor counts as gone when its last owner has released it or when it is among the
        // streams just removed, which the caller's references still keep alive.
        bool orphan = !anchor;
        for (const auto& r : removed) orphan = orphan || r.get() == anchor.get();
        if (!orphan) continue;
        // The input begins with the next chunk. If a chunk is being mixed right now, its copy
        // still carries the old delay, but the write-back in fillBuffer keeps the smaller value,
        // so the 0 survives.
        in.delayFrames = 0;
        in.scheduled = false;
        in.anchor.reset();
        in.offsetFrames = 0;
        activated.push_back(in.stream);
    }
    return activated;
}

// Streams 3 and 7 give "Mixer(S3+S7)"; from the sixth input on the name ends in ",...". The locks
// are taken in the order inputMutex_, then nameMutex_. As name() takes only the second, asking for
// the name does not wait for work on the input list.
void MixerStream<double>::updateDisplayNameLocked() {
    std::string name;
    if (inputs_.empty()) {
        name = "Mixer(empty)";
    } else {
        name = "Mixer(";
        for (size_t i = 0; i < inputs_.size() && i < 5; ++i) {
            if (i) name += "+";
            name += inputs_[i].stream ? "S" + std::to_string(inputs_[i].stream->id) : "null";
        }
        if (inputs_.size() > 5) name += ",...";
        name += ")";
    }
    std::lock_guard<std::mutex> lock(nameMutex_);
    displayName_ = std::move(name);
}

std::string MixerStream<double>::name() const {
    std::lock_guard<std::mutex> lock(nameMutex_);
    return displayName_;
}

void MixerStream<double>::sendEvent(uint32_t type, const std::shared_ptr<Stream>& stream) {
    Event e;
    e.type = type;
    e.stream = stream;
    eventCallback_.call(e);
}

// ---- transport ----

bool MixerStream<double>::start() {
    if (!valid()) {
        logError("Mixer", "Cannot start: unsupported mixer configuration: %s",
                 configError_.c_str());
        return false;
    }
    return BufferedStream::start();
}

// The ring goes on being read until the fade reaches silence; only then does restingAtDevice hold
// and the device stop taking from it. A second pause returns early, so it does not restart the
// fade.
bool MixerStream<double>::pause(uint32_t ms) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (isPaused()) return true;
    paused.store(true);
    // The choice is copied when the fade begins, so changing the setting during a fade does not
    // move it from the device to the mix halfway.
    fadeWhereMixed_.store(fadePausesWhereMixed_.load());
    fade_.startOut(ms, format_.sampleRate);
    if (auto* backend = outputBackend.load()) backend->pause();
    setPrimingLocked();
    return true;
}

bool MixerStream<double>::resume(uint32_t ms) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    if (!isPaused()) return true;
    if (auto* backend = outputBackend.load()) backend->resume();
    paused.store(false);
    setPrimingLocked();
    fadeWhereMixed_.store(fadePausesWhereMixed_.load());
    fade_.startIn(ms, format_.sampleRate);
    // Signalled last. The woken fill thread needs inputMutex_, which is held until this method
    // returns, so it finds the pause lifted and the upward fade already set.
    fillTask_.signal(FillTask::kBitWake);
    return true;
}

void MixerStream<double>::rampMasterGain(bool up, uint32_t ms) {
    std::lock_guard<std::mutex> lock(inputMutex_);
    // Cleared before the ramp starts, because readFramesPositioned applies the fade only while
    // this is false.
    fadeWhereMixed_.store(false);
    if (up)
        fade_.startIn(ms, format_.sampleRate);
    else
        fade_.startOut(ms, format_.sampleRate);
}

void MixerStream<double>::setVolumeDb(float dB) {
    Stream::setVolumeDb(dB);
    float linear = getVolume();
    mixerVolume_.store(linear);
    // A gain within 0.1 % of unity counts as no volume change: 0.9995 leaves the flag off, 0.99
    // sets it.
    mixerVolumeActive_.store(linear > 1.001f || linear < 0.999f);
}

AudioStage MixerStream<double>::getAudioStage() const {
    AudioStage stage;
    stage.type = kStageMixer;
    stage.input = StageFormat::from(format_, kEncodingFloat64);
    stage.output = stage.input;
    stage.processing.inputCount = static_cast<uint8_t>(inputCount_.load());
    stage.processing.maxInputs = static_cast<uint8_t>(config_.maxInputs);
    stage.processing.mixerMode = kEncodingFloat64;
    // The channel count sits in the second byte: stereo gives 2 << 8 = 512.
    stage.processing.channelWord = static_cast<uint32_t>(format_.channels) << 8;
    stage.processing.bufferMs = static_cast<uint32_t>(config_.bufferMs);
    return stage;
}

// ---- device side ----

size_t MixerStream<double>::readFrames(uint8_t* buffer, size_t frames) {
    return static_cast<size_t>(readFramesPositioned(buffer, frames, nullptr, 0).frames);
}

PositionedReadResult MixerStream<double>::readFramesPositioned(uint8_t* buffer, size_t frames,
                                                               ConsumedSpan* spans,
                                                               size_t maxSpans) {
    // Paused and faded out at the device: what the ring holds is the mix from the pause on,
    // kept for the resume to fade in where the pause faded out.
    if (restingAtDevice()) return {0, 0, kPositionsValid, true};
    if (priming_.load()) {
        // The device thread only flips atomics here; the fill thread logs and tells the
        // owner, so this path never waits on a lock nor runs the owner's callback.
        const uint64_t buffered = bufferedBytes();
        const uint64_t capacity = capacityBytes();
        // Rounds down, so 61000 of 76800 bytes is 79 % and still holds the device back, while
        // 61440 bytes is 80 % and lets it go. A ring without capacity counts as full, which avoids
        // a division by zero.
        const int fill = capacity ? static_cast<int>(buffered * 100 / capacity) : 100;
        // The fill thread stops writing once less than a wake-up's worth of space is
        // free: a ring that full counts as primed even below 80 %, also in the moment
        // before the fill thread raises its waiting flag.
        const bool fillWaiting = isFillWaiting() || capacity - buffered < refillWakeMinFreeSpace();
        reportFill_.store(fill);
        reportBytes_.store(buffered);
        if (fill < 80 && !fillWaiting) {
            // The exchange lets only the first held-back read of a priming ask for a log line,
            // however often the device comes back.
            if (!primingLogged_.exchange(true)) primingLogPending_.store(true);
            // Without inputs there is nothing to buffer, so the owner is not told. The end of
            // priming below is reported only if its beginning was signalled.
            if (inputCount_.load() > 0 && !signal_.priming.load()) {
                signal_.priming.store(true);
                reportPending_.store(true);
            }
            return {0, 0, kPositionsValid, true};
        }
        priming_.store(false);
        primingLogged_.store(false);
        if (signal_.priming.exchange(false)) reportPending_.store(true);
        primedLogPending_.store(true);
    }
    PositionedReadResult r = BufferedStream::readFramesPositioned(buffer, frames, spans, maxSpans);
    // A ring that runs dry while inputs play is a gap the listener hears: counted here,
    // reported once by the fill thread when the streak ends.
    // A paused mix that has faded out is not refilled: its ring running dry is no gap.
    if (r.frames < frames && inputCount_.load() > 0 && !restingAtDevice()) {
        // Only the first short read of a streak is kept for the opening log line; the missing
        // frames add up until the streak ends. Reads of 480 frames that get 100, 0 and then 480
        // log "100 of 480" and then 380 + 480 = 860 lost frames, shown as 17 ms at 48000 Hz.
        if (deviceShortFrames_ == 0) {
            // Stored before the wanted count, because the fill thread takes a wanted count other
            // than zero as the sign that both values are there.
            underrunStartGot_.store(r.frames);
            underrunStartWanted_.store(frames);
        }
        deviceShortFrames_ += frames - static_cast<size_t>(r.frames);
    } else if (deviceShortFrames_ > 0) {
        // A full read ends the streak, and so does a short one once the inputs are gone or the
        // pause has come to rest.
        deviceUnderrunFrames_.store(deviceShortFrames_);
        deviceShortFrames_ = 0;
    }
    if (r.frames == 0) return r;
    if (localOutputMuted_.load()) {
        // The frames are still taken from the ring, so the mix keeps its pace. The spans are
        // withdrawn because this silence must not be recorded as mix frames the device has played.
        std::memset(buffer, 0, static_cast<size_t>(r.frames) * format_.bytesPerFrame());
        r.spanCount = 0;
        r.complete = false;
        return r;
    }
    // A fade made in the mix is already in the samples, so applying it here as well would fade
    // them twice.
    if (!fade_.idle() && !fadeWhereMixed_.load())
        fade_.apply(reinterpret_cast<double*>(buffer), static_cast<size_t>(r.frames),
                    format_.channels);
    return r;
}

PositionedReadResult MixerStream<double>::readFramesPipelinePositioned(uint8_t* buffer,
                                                                       size_t frames,
                                                                       PipelineConsumedSpan* spans,
                                                                       size_t maxSpans) {
    // The plain read reports mix frames without an epoch. They are collected here and handed on
    // with mixEpoch_, so that later lookups can tell this mixer's frames from another's.
    ConsumedSpan local[kMaxSpansPerRead];
    // Kept for notePipelineFramesRendered, which subtracts it from the device's queue depth. Both
    // run on the device thread, so it needs no atomic.
    deviceReadRequested_ = frames;
    PositionedReadResult r = readFramesPositioned(buffer, frames, local, kMaxSpansPerRead);
    const uint64_t n = std::min<uint64_t>(r.spanCount, spans ? maxSpans : 0);
    for (uint64_t i = 0; i < n; ++i) {
        spans[i] = PipelineConsumedSpan{
            local[i].offset, local[i].frames, {mixEpoch_, local[i].mediaFrame}, local[i].tag};
    }
    // Five spans with room for three hand over three and mark the result incomplete, so the reader
    // knows that some frames have no position.
    if (n < r.spanCount) r.complete = false;
    r.spanCount = n;
    return r;
}

void MixerStream<double>::notePipelineFramesRendered(FrameCursor renderCursor,
                                                     const PipelineConsumedSpan* spans,
                                                     size_t count, bool valid) {
    if (!spans || count == 0) return;
    // Where the read began in the device's output and which mix frame it began with: the
    // device hears that frame what it still holds beyond this read later.
    if (platform::AudioOutputBackend* backend = outputBackend.load();
        backend && spans[0].media.epoch == mixEpoch_) {
        const auto depth = backend->queuedDeviceFrames();
        if (depth.source != platform::AudioOutputBackend::QueueDepth::kNone) {
            // With 1440 frames queued and a read of 480, 960 frames play before this read begins.
            // A depth smaller than the read would give a negative distance, which is clamped to 0
            // below.
            const int64_t beyond =
                static_cast<int64_t>(depth.frames) - static_cast<int64_t>(deviceReadRequested_);
            const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            heardClock_.note(nowNs, renderCursor.frame, mixEpoch_, spans[0].media.frame,
                             std::max<int64_t>(0, beyond) + static_cast<int64_t>(spans[0].offset));
        }
    }
    // The heard clock above is updated even for a read whose positions are not valid; only the
    // timeline depends on them.
    if (!valid) return;
    for (size_t i = 0; i < count; ++i) {
        if (spans[i].frames == 0) continue;
        // With the render cursor at 10000, a span at offset 100 that starts at mix frame 5000 maps
        // output frame 10100 to mix frame 5000, and so on for its length.
        renderedTimeline_.noteMapped({renderCursor.epoch, renderCursor.frame + spans[i].offset},
                                     spans[i].media, spans[i].frames, spans[i].tag);
    }
}

int64_t MixerStream<double>::heardNs(FrameCursor at) const {
    const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    return heardClock_.heardNs(at.epoch, at.frame, nowNs);
}

void MixerStream<double>::notePipelineFramesSubmitted(FrameCursor submitted, FrameCursor rendered,
                                                      uint64_t frames) {
    // Chains the two maps: the rendered range is looked up for its mix frames, and these are noted
    // again at the submitted position. A span found 100 frames into the range is stored at
    // submitted.frame + 100. If the lookup fails, nothing is recorded for the range.
    if (frames == 0) return;
    SparseTimeline<FrameCursor, 64>::MappedSpan found[64];
    auto r = renderedTimeline_.collectMappedSpans(rendered, frames, found, 64);
    if (r.status != 0) return;
    for (uint64_t i = 0; i < r.count; ++i) {
        submittedTimeline_.noteMapped({submitted.epoch, submitted.frame + found[i].offset},
                                      found[i].value, found[i].frames, found[i].tag);
    }
}

// ---- fill thread ----

void MixerStream<double>::deliverDeviceReports() {
    // Each exchange takes a pending report and clears it in one step, so a report the device
    // thread raises meanwhile is kept for the next call and none is delivered twice.
    if (primingLogPending_.exchange(false)) {
        logInfo("Mixer", "Priming jitter buffer: fill=%d%% target=%d%% bytes=%d",
                reportFill_.load(), 80, static_cast<int>(reportBytes_.load()));
    }
    if (primedLogPending_.exchange(false)) {
        logInfo("Mixer", "Jitter buffer primed: fill=%d%% bytes=%d", reportFill_.load(),
                static_cast<int>(reportBytes_.load()));
    }
    if (reportPending_.exchange(false)) signal_.report();
    if (const uint64_t wanted = underrunStartWanted_.exchange(0)) {
        logWarn("Mixer", "Output underrun: the device got %llu of %llu frames",
                static_cast<unsigned long long>(underrunStartGot_.load()),
                static_cast<unsigned long long>(wanted));
    }
    if (const uint64_t lost = deviceUnderrunFrames_.exchange(0)) {
        logWarn("Mixer", "Output underrun ended: %llu frames of silence on the device (%d ms)",
                static_cast<unsigned long long>(lost),
                static_cast<int>(lost * 1000 / format_.sampleRate));
    }
}

// Fills the ring's next piece chunk by chunk and returns the bytes written, which may be fewer
// than asked for. For a valid request it hands over silence rather than nothing when no input
// could be mixed.
size_t MixerStream<double>::fillBuffer(uint8_t* buffer, size_t bytes) {
    if (!buffer || bytes == 0 || !valid()) return 0;
    deliverDeviceReports();
    const size_t frameBytes = format_.bytesPerFrame();
    {
        std::unique_lock<std::mutex> lock(inputMutex_);
        // The lock is released while this sleeps, so the list may have changed by the time it
        // returns. That is why the inputs are looked at only afterwards.
        const bool resumed = isPaused() && fade_.silent() && sleepOutPauseLocked(lock);
        // The inputs of this pass are taken from here on: a discard that came with an input
        // added before this point drops none of that input's audio.
        noteInputsTaken();
        if (inputs_.empty()) {
            std::memset(buffer, 0, bytes);
            // Silence counts as mixed frames, so mix positions keep in step with what goes into
            // the ring. audibleEnd_ stays where it is, as no input produced this.
            mixedFrames_.fetch_add(bytes / frameBytes);
            return bytes;
        }
        if (!resumed && isPaused() && fade_.silent()) {
            // The inputs are not read during the pause, so each one goes on after it from where it
            // stood.
            std::memset(buffer, 0, bytes);
            mixedFrames_.fetch_add(bytes / frameBytes);
            // The tap is fed without the lock, so its work does not hold up changes to the input
            // list.
            lock.unlock();
            taps_.feedVisualizerSilence(bytes / 8);
            return bytes;
        }
    }

    finishedWork_.clear();
    size_t written = 0;
    while (written < bytes && !stopRequested()) {
        // At most 256 frames, and only whole ones. In stereo, 1000 bytes left are 125 samples, cut
        // to 124, which is 62 frames. When less than one frame is left the count becomes 0 and the
        // loop ends.
        size_t samples = std::min<size_t>(static_cast<size_t>(format_.channels) * kChunkFrames,
                                          (bytes - written) / 8);
        samples -= samples % format_.channels;
        if (samples == 0) break;
        {
            std::lock_guard<std::mutex> lock(inputMutex_);
            if (inputs_.empty()) break;
            // The copy lets the inputs be read and mixed without blocking control threads. Its
            // references also keep a stream alive that is removed while the chunk is being mixed.
            work_.assign(inputs_.begin(), inputs_.end());
        }
        const uint64_t mixPos = mixedFrames_.load();
        size_t got = mixChunkUnlocked(reinterpret_cast<double*>(buffer + written), samples, work_,
                                      finishedWork_, mixPos);
        mixedFrames_.fetch_add(got / frameBytes);
        if (got > 0 && producedAudio_) audibleEnd_.store(mixPos + got / frameBytes);
        {
            std::lock_guard<std::mutex> lock(inputMutex_);
            for (auto& copy : work_) {
                // Looked up again because the list may have changed during the mix; progress of an
                // input removed meanwhile is dropped.
                DelayedInput* live = findLocked(copy.stream.get());
                if (!live) continue;
                // The smaller delay wins. If removing the anchor set the live delay to 0 during
                // the chunk while the copy still says 4544, the input starts now; a plain
                // assignment would bring the wait back.
                live->delayFrames = std::min(live->delayFrames, copy.delayFrames);
                // Works in one direction only: the copy can end a schedule, but a schedule ended
                // meanwhile by a control thread is not restored from it.
                if (!copy.scheduled) {
                    live->scheduled = false;
                    live->anchor.reset();
                    live->offsetFrames = 0;
                }
                live->framesProduced = copy.framesProduced;
                // A ramp set while the chunk was mixed takes effect from the next chunk.
                if (live->rampSerial == copy.rampSerial) {
                    live->rampDb = copy.rampDb;
                    live->rampActive = copy.rampActive;
                }
            }
        }
        // Drops the extra references before the possible wait below, so a removed stream is not
        // kept alive by this list.
        work_.clear();
        if (got == 0) {
            // Inputs are being primed. What is mixed goes to the ring now; with nothing mixed
            // the thread waits here, and a ring the device has drained meanwhile is
            // buffering.
            if (written > 0) break;
            // The exchange reports an underrun only when the flag was not already set, not on each
            // pass of this 1 ms wait.
            if (bufferedBytes() == 0 && !signal_.underrun.exchange(true)) signal_.report();
            deliverDeviceReports();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Goes back to the loop head, where a stop is noticed and the input list is taken
            // anew, so an input added during the wait joins the next chunk.
            continue;
        }
        written += got;
        deliverDeviceReports();
    }

    if (!finishedWork_.empty()) retireFinishedInputs();

    // Reached when a stop was requested, the list became empty, or the request was smaller than
    // one frame.
    if (written == 0) {
        std::memset(buffer, 0, bytes);
        return bytes;
    }
    return written;
}

// Takes the ended inputs off the list in one go under the lock and sends the events after it:
// first every removal, then every finish, then the scheduled inputs that start because their
// anchor has ended.
void MixerStream<double>::retireFinishedInputs() {
    std::vector<std::shared_ptr<Stream>> removed;
    std::vector<std::shared_ptr<Stream>> orphans;
    {
        std::lock_guard<std::mutex> lock(inputMutex_);
        for (auto& s : finishedWork_) {
            auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const DelayedInput& in) {
                return in.stream.get() == s.get();
            });
            // A control thread may have removed the stream already, or it may be named twice.
            // Either way it is not reported again from here.
            if (it == inputs_.end()) continue;
            removed.push_back(s);
            retainInputTimelineLocked(*it);
            inputs_.erase(it);
        }
        inputCount_.store(inputs_.size());
        orphans = activateOrphanedInputsLocked(removed);
        updateDisplayNameLocked();
    }
    finishedWork_.clear();
    for (auto& s : removed) sendEvent(Event::InputRemoved, s);
    for (auto& s : removed) sendEvent(Event::InputFinished, s);
    for (auto& s : orphans) sendEvent(Event::ScheduledInputStarted, s);
}

bool MixerStream<double>::sleepOutPauseLocked(std::unique_lock<std::mutex>& lock) {
    // A paused mix that has faded out is silence: rather than keep the ring full of it
    // (which the device would play before anything the resume mixes), this thread sleeps
    // until the resume, a stop or its owner's pause of the fill task wakes it.
    // Only the fill thread sleeps: a caller that mixes by hand gets the silence at once. A
    // pause faded where mixed goes on mixing silence: the positioned tap carries it to
    // remote speakers, which keep time by it.
    while (fillTask_.running.load() && restingAtDevice() && !stopRequested() &&
           !fillTask_.pauseRequested.load()) {
        // Released for the wait, since resume needs this lock to lift the pause. The loop
        // conditions are checked again with the lock held, so a wake-up for another reason just
        // sleeps on.
        lock.unlock();
        const bool go = fillTask_.waitForRefill();
        lock.lock();
        if (!go) break;
    }
    // After a stop, or a pause of the fill task, the mix is still paused; the false sends
    // fillBuffer on to write silence.
    return !isPaused();
}

}  // namespace player

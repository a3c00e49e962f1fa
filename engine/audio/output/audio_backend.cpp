/*
 * Opens an output device through a device layer, settles rate, channels and buffer size with it,
 * and feeds it from the installed render callback. First opens and device switches go through
 * openOn, which picks a configuration and retries refused rates; reopening the same device goes
 * straight to openStream. After a successful open, adoptGrant folds what the device granted into
 * config_ and publishes the figures that the latency queries load. The flag acquired_ records that
 * an open succeeded, and start refuses without it. Stopping keeps the stream, while releasing
 * closes it but remembers the device and configuration for acquire.
 */
#include "engine/audio/output/audio_backend.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "engine/audio/output/audio_output_negotiation.h"
#include "engine/foundation/logger.h"

namespace platform {

namespace {

constexpr const char* kTag = "AudioBackend";

using audio::SampleFormat;

// The layout the render callback writes, from the configured width.
SampleFormat clientFormatOf(const AudioOutputBackend::Config& c) {
    if (c.bitsPerSample == 32) return c.isFloat ? SampleFormat::Float32 : SampleFormat::S32;
    if (c.bitsPerSample == 16) return SampleFormat::S16;
    // A 24-bit sample held in the top bits of a 32-bit word has the scale of a 32-bit integer, so
    // it is requested as S32; the packed flag wins if both are set.
    if (c.bitsPerSample == 24) {
        if (c.packed24) return SampleFormat::S24Packed;
        return c.msbAligned24 ? SampleFormat::S32 : SampleFormat::S24In32;
    }
    return SampleFormat::Unknown;
}

// Float is decided before the width is looked at. Unknown is also what init passes when it has no
// physical format to ask for.
SampleFormat physicalFormatOf(const AudioDeviceFormat& f) {
    if (f.isFloat) return SampleFormat::Float32;
    switch (f.bitsPerSample) {
        case 16:
            return SampleFormat::S16;
        case 24:
            return SampleFormat::S24Packed;
        case 32:
            return SampleFormat::S32;
        default:
            return SampleFormat::Unknown;
    }
}

// Both 24-bit layouts report one encoding, as the container size is not part of it.
uint8_t encodingOf(SampleFormat f) {
    switch (f) {
        case SampleFormat::S16:
            return player::kEncodingInt16;
        case SampleFormat::S24Packed:
        case SampleFormat::S24In32:
            return player::kEncodingInt24;
        case SampleFormat::S32:
            return player::kEncodingInt32;
        case SampleFormat::Float32:
            return player::kEncodingFloat32;
        default:
            return player::kEncodingUnknown;
    }
}

}  // namespace

AudioBackend::AudioBackend(std::shared_ptr<audio::DeviceLayer> layer)
    : layer_(layer ? std::move(layer) : audio::DeviceLayer::system()) {}

// The stream's callback captures this object, so the stream is stopped and destroyed before the
// members go.
AudioBackend::~AudioBackend() {
    stop();
    closeStream();
}

// Reads device_, so a caller must assign the device first. Ranges with a zero or reversed bound
// are skipped.
void AudioBackend::refreshSupportedRates() {
    supportedRates_.clear();
    for (const auto& range : device_.rates) {
        if (range.min > 0 && range.min <= range.max)
            appendSupportedRatesInSpan(range.min, range.max, supportedRates_);
    }
}

bool AudioBackend::applyDeviceNominalRate(Config& config) {
    const uint32_t r = chooseSupportedRate(config.sampleRate, supportedRates_);
    if (r != config.sampleRate) {
        logInfo(kTag, "device can't clock %d Hz — using %d Hz, resampling in soxr",
                static_cast<int>(config.sampleRate), static_cast<int>(r));
        // The buffer is rescaled while config.sampleRate still holds the old rate, which the
        // scaling needs.
        config.bufferFrames = scaleBufferToRate(config.bufferFrames, config.sampleRate, r);
        config.sampleRate = r;
        return true;
    }
    return false;
}

// Overwrites device_ and config_ even when the open fails; setOutputDevice relies on its own
// copies to go back. Without allowRateChoice the given rate is tried once and a refusal is final.
bool AudioBackend::openOn(const audio::DeviceInfo& device, Config config, SampleFormat physical,
                          bool allowRateChoice) {
    // A denial of exclusive access belongs to one device, so it is forgotten on a change; the
    // comparison must come before device_ is replaced.
    if (device.uid != device_.uid) exclusiveDenied_ = false;
    device_ = device;
    deviceMaxChannels = device.maxChannels;
    refreshSupportedRates();
    // Mono and stereo are passed through unchecked, and so is a device that reports a maximum of 0
    // channels.
    if (config.channels >= 3 && device.maxChannels != 0) {
        ChannelChoice choice =
            chooseChannels(config.channels, config.channelLayout, device.maxChannels);
        if (choice.demoted) {
            logInfo(kTag, "demoted %u ch -> %u ch (device cap)",
                    static_cast<unsigned>(config.channels), static_cast<unsigned>(choice.channels));
        } else {
            logInfo(kTag, "device max channels = %u (requested %u) — using %u",
                    static_cast<unsigned>(device.maxChannels),
                    static_cast<unsigned>(config.channels), static_cast<unsigned>(choice.channels));
        }
        config.channels = choice.channels;
        config.channelLayout = choice.layout;
    }
    // Keeps the rate and buffer as they were before the rate choice, so a retry scales from the
    // request and not from a rate already refused.
    const Config asked = config;
    if (allowRateChoice) applyDeviceNominalRate(config);
    config_ = config;
    if (openStream(physical)) return true;
    if (!allowRateChoice) return false;
    // A device may list a rate it then will not clock: choose again without it.
    std::vector<uint32_t> remaining = supportedRates_;
    // Refused rates leave the list, so the loop ends: if 96000 is refused out of 96000 and 48000,
    // 48000 is the one candidate left, and a refusal of that empties the list.
    while (lastFailure_.code == audio::OpenError::RateRefused) {
        const uint32_t refused = config_.sampleRate;
        remaining.erase(std::remove(remaining.begin(), remaining.end(), refused), remaining.end());
        if (remaining.empty()) return false;
        Config retry = asked;
        const uint32_t r = chooseSupportedRate(asked.sampleRate, remaining);
        // If the choice comes back to the refused rate, the list would no longer shrink and the
        // loop would not end.
        if (r == refused) return false;
        logInfo(kTag, "device refused %u Hz — trying %u Hz", refused, r);
        retry.bufferFrames = scaleBufferToRate(asked.bufferFrames, asked.sampleRate, r);
        retry.sampleRate = r;
        config_ = retry;
        if (openStream(physical)) return true;
    }
    return false;
}

// Builds the request from device_ and config_, so both must be set beforehand. On failure stream_
// is left as it was and lastFailure_ holds the reason.
bool AudioBackend::openStream(SampleFormat physical) {
    audio::StreamRequest request;
    request.sampleRate = config_.sampleRate;
    request.channels = config_.channels;
    request.clientFormat = clientFormatOf(config_);
    request.physicalFormat = physical;
    // The device's period limits apply to the request alone; config_ keeps the size that was
    // wanted.
    request.periodFrames =
        clampBufferToDevice(config_.bufferFrames, device_.minPeriodFrames, device_.maxPeriodFrames);
    request.channelLayout = static_cast<uint8_t>(config_.channelLayout);
    request.exclusive = exclusive_ && device_.exclusiveCapable;
    if (exclusive_ && !device_.exclusiveCapable) {
        logWarn(kTag, "Exclusive: exclusive open failed (st=%d, owner=%d) — staying shared", 0, -1);
    }
    // init lets through 16 and 32 bits alone, but setOutputDevice takes the width from its caller,
    // so an unknown one can arrive here.
    if (request.clientFormat == SampleFormat::Unknown) {
        lastFailure_ = {audio::OpenError::FormatRefused, -1, 0, "unsupported sample width"};
        return false;
    }
    audio::OpenFailure failure;
    auto stream = layer_->open(device_.uid, request, &failure);
    // A busy device is tried once more in shared mode. The denial flag then keeps start from
    // closing the stream to try for exclusive access again.
    if (!stream && failure.code == audio::OpenError::Busy && request.exclusive) {
        logWarn(kTag, "Exclusive: device already hogged by pid %d — staying shared",
                failure.ownerPid);
        exclusiveDenied_ = true;
        request.exclusive = false;
        failure = {};
        stream = layer_->open(device_.uid, request, &failure);
    }
    if (!stream) {
        lastFailure_ = failure;
        logError(kTag, "cannot open '%s' at %u Hz / %u ch: %s (%s)", device_.name.c_str(),
                 config_.sampleRate, static_cast<unsigned>(config_.channels),
                 audio::openErrorName(failure.code), failure.message.c_str());
        return false;
    }
    // Clearing the failure keeps an earlier refusal from being taken for the result of this open.
    // The physical format is remembered for later reopens, and stream_ must be set before
    // adoptGrant reads its grant.
    lastFailure_ = {};
    stream_ = std::move(stream);
    driverName_.store(stream_->driverName());
    physicalRequest_ = physical;
    adoptGrant();
    return true;
}

void AudioBackend::adoptGrant() {
    const audio::StreamGrant& g = stream_->grant();
    // A granted rate of 0 is ignored and the configured one stays. Otherwise config_ follows the
    // device, with the buffer rescaled before the old rate is lost.
    if (g.sampleRate != config_.sampleRate && g.sampleRate != 0) {
        logInfo(kTag, "requested %d Hz, device settled at %d Hz — playing at the device rate",
                static_cast<int>(config_.sampleRate), static_cast<int>(g.sampleRate));
        config_.bufferFrames =
            scaleBufferToRate(config_.bufferFrames, config_.sampleRate, g.sampleRate);
        config_.sampleRate = g.sampleRate;
    }
    isFloatFormat_ = g.clientFormat == SampleFormat::Float32;
    config_.isFloat = isFloatFormat_;
    // The latency queries load these atomics and touch neither config_ nor the stream, so after a
    // close they still answer from the last grant.
    actualNominalRate_.store(g.sampleRate, std::memory_order_release);
    deviceBufferFrames_.store(g.periodFrames, std::memory_order_release);
    deviceLatencyFrames_.store(g.latencyFrames, std::memory_order_release);
    queryRate_.store(config_.sampleRate, std::memory_order_release);
    queryBufferFrames_.store(config_.bufferFrames, std::memory_order_release);
    callbackFrames_ =
        callbackFramesFor(g.periodFrames, g.sampleRate, config_.sampleRate, config_.bufferFrames);
    const size_t frameBytes =
        static_cast<size_t>(g.channels) * audio::bytesPerSample(g.clientFormat);
    // The installed callback still writes the old layout: going from stereo float at 8 bytes a
    // frame to stereo 16-bit at 4, it would write twice what the buffer holds. The flag makes
    // render output silence until setCallback is called. On the first open frameBytes_ is 0, so
    // nothing is marked stale.
    if (frameBytes_ != 0 && frameBytes != frameBytes_ && callback_) {
        callbackStale_.store(true, std::memory_order_release);
        logInfo(
            kTag,
            "output frame layout changed (%zu -> %zu bytes); silent until the renderer reconnects",
            frameBytes_, frameBytes);
    }
    frameBytes_ = frameBytes;
    physicalBits_ = audio::bitsOf(g.physicalFormat);
    physicalEncoding_ = encodingOf(g.physicalFormat);
    cachedDeviceName_ = device_.name;
    firstCallbackLogged_.store(false, std::memory_order_release);
    if (exclusive_ && g.exclusive) {
        logInfo(kTag, "Exclusive: acquired exclusive access (pid %d, dev %u)",
                static_cast<int>(getpid()), device_.index);
    }
    if (player::channelLayoutIsDeclared(config_.channelLayout)) {
        if (g.layoutDeclared) {
            logInfo(kTag, "channel layout: %s declared to device",
                    player::channelLayoutName(config_.channelLayout));
        } else {
            logWarn(kTag,
                    "set channel layout failed (err=%d) — device may receive samples in its native "
                    "order",
                    g.layoutError);
        }
    }
    logInfo(kTag,
            "Device IO buffer: requested %u, granted %u frames (%.1f ms) + %u frames "
            "latency/safety @ %.0f Hz on '%s'",
            config_.bufferFrames, g.periodFrames,
            g.sampleRate ? g.periodFrames * 1000.0 / g.sampleRate : 0.0, g.latencyFrames,
            static_cast<double>(g.sampleRate), device_.name.c_str());
}

void AudioBackend::closeStream() {
    if (!stream_) return;
    // Read before the reset, because the grant goes away with the stream.
    const bool wasExclusive = stream_->grant().exclusive;
    stream_.reset();
    running_.store(false, std::memory_order_release);
    if (wasExclusive) logInfo(kTag, "Exclusive: released exclusive access (dev %u)", device_.index);
}

// An unsupported width is refused before anything is stopped, so a stream that is already open
// carries on.
bool AudioBackend::init(const Config& config) {
    if (config.bitsPerSample != 32 && config.bitsPerSample != 16) {
        logError(kTag, "unsupported sample width: %u bits",
                 static_cast<unsigned>(config.bitsPerSample));
        return false;
    }
    // recover passes config_ itself as the argument, so the code works from this copy once config_
    // is assigned. Here 32 bits means float, and the 24-bit flags are cleared.
    Config wanted = config;
    wanted.isFloat = config.bitsPerSample == 32;
    wanted.packed24 = wanted.msbAligned24 = false;
    // Stored before the device lookup, so if no device is found, a later recover still has this
    // configuration to try.
    config_ = wanted;
    stop();
    closeStream();
    acquired_ = false;

    const std::string defaultUid = layer_->defaultUid();
    audio::DeviceInfo defaultDevice;
    // Looked up in advance because the default serves both as the target when no device was
    // requested and as the fallback.
    const bool haveDefault = !defaultUid.empty() && layer_->findDevice(defaultUid, &defaultDevice);
    usingFallbackDevice_ = false;
    audio::DeviceInfo target;
    bool haveTarget = false;
    if (!requestedUid_.empty()) {
        haveTarget = layer_->findDevice(requestedUid_, &target);
        if (!haveTarget && haveDefault) {
            usingFallbackDevice_ = true;
            logWarn(kTag, "requested device '%s' not found — opening system default",
                    requestedUid_.c_str());
        }
    }
    if (!haveTarget) {
        if (!haveDefault) {
            logError(kTag, "no output device available");
            return false;
        }
        target = defaultDevice;
    }
    bool ok = openOn(target, wanted, SampleFormat::Unknown, true);
    // The default is tried when the target is busy or gone. A refused format or rate is returned
    // as a failure, as is any failure of the default itself.
    if (!ok && haveDefault && target.uid != defaultDevice.uid &&
        (lastFailure_.code == audio::OpenError::Busy ||
         lastFailure_.code == audio::OpenError::NotFound)) {
        if (lastFailure_.code == audio::OpenError::Busy && lastFailure_.ownerPid > 0) {
            logWarn(kTag, "device '%s' is busy (held by pid %d) — opening system default",
                    target.name.c_str(), lastFailure_.ownerPid);
        } else {
            logWarn(kTag, "device '%s' is %s — opening system default", target.name.c_str(),
                    lastFailure_.code == audio::OpenError::Busy ? "busy" : "gone");
        }
        usingFallbackDevice_ = true;
        // Starts again from wanted, so a rate or channel count reduced for the first device is not
        // carried over to the default.
        ok = openOn(defaultDevice, wanted, SampleFormat::Unknown, true);
    }
    if (!ok) return false;
    // For example, 480 callback frames at 48000 Hz give 10.0 ms; a rate of 0 gives 0 and avoids
    // the division.
    const double ms = config_.sampleRate ? callbackFrames_ * 1000.0 / config_.sampleRate : 0.0;
    logInfo(kTag, "%s opened: %d Hz, %d-bit %s, %d ch, buffer %d frames (%.1f ms)",
            driverName_.load(), static_cast<int>(config_.sampleRate),
            static_cast<int>(config_.bitsPerSample), isFloatFormat_ ? "float" : "int",
            static_cast<int>(config_.channels), static_cast<int>(callbackFrames_), ms);
    acquired_ = true;
    return true;
}

// Reopens the current device with a new configuration, without a new lookup or a fallback. The old
// stream is closed first, so after a failure nothing is open and start refuses.
bool AudioBackend::reinit(const Config& config) {
    if (device_.uid.empty()) return false;
    stop();
    closeStream();
    acquired_ = false;
    if (config.bitsPerSample != 32 && config.bitsPerSample != 16) return false;
    Config wanted = config;
    wanted.isFloat = config.bitsPerSample == 32;
    wanted.packed24 = wanted.msbAligned24 = false;
    applyDeviceNominalRate(wanted);
    config_ = wanted;
    if (!openStream(SampleFormat::Unknown)) return false;
    acquired_ = true;
    return true;
}

// Takes effect at the next init; an open stream is not touched.
void AudioBackend::setRequestedDevice(const std::string& uid) {
    requestedUid_ = uid;
    usingFallbackDevice_ = false;
}

void AudioBackend::setExclusive(bool exclusive) {
    // Turning the option on afresh clears an earlier denial, so the next start may try again.
    if (exclusive && !exclusive_) exclusiveDenied_ = false;
    // Set before the reopen below, since openStream reads it and would otherwise ask for exclusive
    // access again.
    exclusive_ = exclusive;
    if (!exclusive && stream_ && stream_->grant().exclusive) {
        // Give the card back at once: reopen it shared.
        const bool wasRunning = running_.load(std::memory_order_acquire);
        stop();
        closeStream();
        if (openStream(physicalRequest_)) {
            if (wasRunning) start();
        } else {
            // No stream is left, so the flag must drop: start then refuses, and acquire, which
            // returns early while it is set, can try the open again.
            acquired_ = false;
        }
    }
}

bool AudioBackend::holdsDeviceExclusively() const { return stream_ && stream_->grant().exclusive; }

// Installing a callback lifts the silence that adoptGrant imposes after a layout change, so the
// new callback must write the current layout.
void AudioBackend::setCallback(RenderCallback callback) {
    callback_ = std::move(callback);
    callbackStale_.store(false, std::memory_order_release);
}

// Called by the stream for each device block. The buffer is always filled completely, whatever the
// callback delivers.
void AudioBackend::render(void* buffer, size_t frames) noexcept {
    beginPositionedRenderCallback();
    if (!firstCallbackLogged_.exchange(true, std::memory_order_acq_rel)) {
        logInfo(kTag, "render callback live: %u frames, %u buffers", static_cast<unsigned>(frames),
                1u);
    }
    // With no callback, or one made for another frame layout, nothing is called and the whole
    // block becomes silence.
    size_t n = callback_ && !callbackStale_.load(std::memory_order_acquire)
                   ? callback_(buffer, frames)
                   : 0;
    if (n > frames) n = frames;
    // A callback that returns 100 of 256 frames at 8 bytes each leaves 1248 bytes to clear,
    // starting at byte 800.
    if (n < frames)
        std::memset(static_cast<char*>(buffer) + n * frameBytes_, 0, (frames - n) * frameBytes_);
    // Records the full block, silence included, because the device plays all of it.
    recordSubmittedFrames(frames);
}

// Needs a successful open. Calling it while running changes nothing and returns true.
bool AudioBackend::start() {
    if (!acquired_ || !stream_) {
        logError(kTag, "start: not initialized (initialized=%d unit=%d)", acquired_ ? 1 : 0,
                 stream_ ? 1 : 0);
        return false;
    }
    if (running_.load(std::memory_order_acquire)) return true;
    // A device that refused exclusive access is left alone here, so repeated starts don't close
    // and reopen it. If the reopen falls back to shared mode, the start still goes ahead.
    if (exclusive_ && device_.exclusiveCapable && !exclusiveDenied_ &&
        !stream_->grant().exclusive) {
        // Exclusive access was asked for after the device was opened shared: take it now.
        closeStream();
        if (!openStream(physicalRequest_)) {
            acquired_ = false;
            return false;
        }
    }
    if (!stream_->start([this](void* buffer, size_t frames) { render(buffer, frames); })) {
        logError(kTag, "output start failed (%s) at %u Hz / %u ch",
                 stream_->isLost() ? "device lost" : "refused", config_.sampleRate,
                 static_cast<unsigned>(config_.channels));
        return false;
    }
    // Set after the stream has accepted the start; a refused start leaves the stream open, so
    // start can be called again.
    running_.store(true, std::memory_order_release);
    logInfo(kTag, "started: device '%s' (dev %u), period %u frames, exclusive=%d",
            device_.name.c_str(), device_.index, stream_->grant().periodFrames,
            stream_->grant().exclusive ? 1 : 0);
    return true;
}

// Leaves the stream open and acquired_ unchanged, so start can resume without another open.
void AudioBackend::stop() {
    if (stream_) stream_->stop();
    running_.store(false, std::memory_order_release);
}

// Gives the device up but keeps device_, config_ and physicalRequest_, which acquire needs to
// reopen it.
void AudioBackend::release() {
    if (!acquired_ || !stream_) return;
    stop();
    closeStream();
    acquired_ = false;
    firstCallbackLogged_.store(false, std::memory_order_release);
    logInfo(kTag, "released device '%s'", cachedDeviceName_.c_str());
}

// Returns true at once if the device is already held, without starting a stopped stream; after a
// real reopen it also starts playback.
bool AudioBackend::acquire() {
    if (acquired_) return true;
    if (device_.uid.empty()) return false;
    if (!openStream(physicalRequest_)) {
        logError(kTag, "acquire: open failed (%s) on '%s'", audio::openErrorName(lastFailure_.code),
                 device_.name.c_str());
        return false;
    }
    acquired_ = true;
    return start();
}

bool AudioBackend::isDeviceLost() const { return stream_ && stream_->isLost(); }

// The running state is read before stop clears it. Going through init repeats the device choice,
// so playback may come back on the default when the requested device is gone.
bool AudioBackend::recover() {
    const bool wasRunning = running_.load(std::memory_order_acquire);
    stop();
    closeStream();
    acquired_ = false;
    if (!init(config_)) return false;
    return wasRunning ? start() : true;
}

float AudioBackend::getLatencyMs() const {
    return outputLatencyMs(deviceBufferFrames_.load(std::memory_order_acquire),
                           deviceLatencyFrames_.load(std::memory_order_acquire),
                           actualNominalRate_.load(std::memory_order_acquire),
                           queryRate_.load(std::memory_order_acquire),
                           queryBufferFrames_.load(std::memory_order_acquire));
}

// An estimate worked out from the latency figures, not a count read from the driver.
AudioOutputBackend::QueueDepth AudioBackend::queuedDeviceFrames() const {
    return queueDepthForLatency(getLatencyMs(), queryRate_.load(std::memory_order_acquire),
                                queryBufferFrames_.load(std::memory_order_acquire));
}

std::string AudioBackend::getDeviceUID() const { return device_.uid; }

std::string AudioBackend::getDeviceName() const { return device_.name; }

// An empty uid means the current system default. An unknown device is refused before playback is
// interrupted; after that point, a failed switch goes back to the old device.
bool AudioBackend::setOutputDevice(const std::string& uid, const AudioDeviceFormat* format) {
    usingFallbackDevice_ = false;
    audio::DeviceInfo target;
    const std::string targetUid = uid.empty() ? layer_->defaultUid() : uid;
    if (targetUid.empty() || !layer_->findDevice(targetUid, &target)) return false;

    // Copied before the switch because openOn overwrites device_ and config_ even if it fails.
    const audio::DeviceInfo oldDevice = device_;
    const Config oldConfig = config_;
    const SampleFormat oldPhysical = physicalRequest_;
    const bool wasRunning = running_.load(std::memory_order_acquire);
    const bool wasOpen = stream_ != nullptr;
    stop();
    closeStream();

    Config wanted = config_;
    SampleFormat physical = SampleFormat::Unknown;
    if (format) {
        // The buffer is carried over while wanted still holds the old rate.
        wanted.bufferFrames =
            carryBufferOverRate(wanted.bufferFrames, wanted.sampleRate, format->sampleRate);
        wanted.sampleRate = format->sampleRate;
        wanted.bitsPerSample = format->bitsPerSample;
        wanted.isFloat = format->isFloat;
        // Integer 24-bit output uses the packed layout of three bytes a sample, so a stereo frame
        // is 6 bytes.
        wanted.packed24 = format->bitsPerSample == 24 && !format->isFloat;
        wanted.msbAligned24 = false;
        physical = physicalFormatOf(*format);
    }
    // A caller that names a format has named the rate too, so openOn may choose another rate just
    // when no format is given.
    if (openOn(target, wanted, physical, format == nullptr)) {
        acquired_ = true;
        if (wasRunning) start();
        return true;
    }
    logWarn(kTag, "switch to '%s' failed (%s) — staying on '%s'", target.name.c_str(),
            audio::openErrorName(lastFailure_.code), oldDevice.name.c_str());
    // openStream reads device_ and config_, so both must be restored before the old device is
    // reopened.
    device_ = oldDevice;
    config_ = oldConfig;
    deviceMaxChannels = oldDevice.maxChannels;
    refreshSupportedRates();
    // Reopening the old device overwrites lastFailure_, clearing it on success, so the reason for
    // the failed switch is saved here and put back at the end.
    const audio::OpenFailure failure = lastFailure_;
    if (wasOpen && openStream(oldPhysical)) {
        acquired_ = true;
        if (wasRunning) start();
    } else {
        // Reached when nothing was open before the switch or the old device would not reopen;
        // start then refuses.
        acquired_ = false;
    }
    lastFailure_ = failure;
    return false;
}

player::AudioStage AudioBackend::getAudioStage() const {
    player::AudioStage stage;
    stage.type = player::kStageOutput;
    const SampleFormat client = clientFormatOf(config_);
    player::StageFormat f{config_.sampleRate, config_.channels, config_.bitsPerSample,
                          encodingOf(client), player::channelLayoutCode(config_.channels)};
    // Both sides carry the layout that the callback writes; the physical format is reported
    // separately in the first two flags.
    stage.input = f;
    stage.output = f;
    stage.outputApi = driverName_.load();
    stage.outputDevice = cachedDeviceName_;
    stage.outputBufferFrames = callbackFrames_;
    stage.outputLatencyMs = getLatencyMs();
    stage.outputDeviceRate = static_cast<float>(actualNominalRate_.load(std::memory_order_acquire));
    stage.outputFlags[0] = physicalBits_;
    stage.outputFlags[1] = physicalEncoding_;
    return stage;
}

// Works the value out again with the same inputs that adoptGrant used for callbackFrames_.
uint32_t AudioBackend::getCallbackFrames() const {
    return callbackFramesFor(deviceBufferFrames_.load(std::memory_order_acquire),
                             actualNominalRate_.load(std::memory_order_acquire), config_.sampleRate,
                             config_.bufferFrames);
}

// Before a device is known there is no rate list to choose from, so the rate comes back unchanged.
uint32_t AudioBackend::clampSampleRate(uint32_t rate) const {
    return stream_ || !device_.uid.empty() ? chooseSupportedRate(rate, supportedRates_) : rate;
}

// Returns the standard list whatever the device is; a rate that the device lacks is replaced when
// it is opened or passed to clampSampleRate.
std::vector<uint32_t> AudioBackend::supportedSampleRates() const { return standardSampleRates(); }

}  // namespace platform

/*
 * Plays streams on software devices that stand in for a sound card, paced by a render thread or
 * driven by hand through pump(). Each period goes from the client's render function, through a
 * format conversion if needed, to VirtualDevice::capture, which keeps it in memory, in a WAV file
 * or both. A stream shares ownership of its device, while the device lists its streams by raw
 * pointer until they detach on destruction. Losing or restoring a device is reported through the
 * driver to its listener. Where locks nest, the order is pumpMutex_, renderMutex_, then the
 * device's mutex_.
 */
#include "platform/linux/audio/virtual_driver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <time.h>
#include <unistd.h>

#include "engine/foundation/thread.h"
#include "platform/linux/audio/wav_writer.h"

namespace platform::audio {

namespace {

bool rateListed(const std::vector<RateRange>& rates, std::uint32_t rate) {
    for (const auto& range : rates) {
        if (rate >= range.min && rate <= range.max) return true;
    }
    return false;
}

// Picks the format the device will play. An explicit wish is granted or answered with Unknown, not
// replaced by something else. Without one, the client's own format wins because it needs no
// conversion, and then the order of the list below decides: an S16 client on a device with S32 and
// S24Packed gets S32.
SampleFormat bestFormat(const std::vector<SampleFormat>& formats, SampleFormat wanted,
                        SampleFormat client) {
    auto has = [&](SampleFormat f) {
        return std::find(formats.begin(), formats.end(), f) != formats.end();
    };
    if (wanted != SampleFormat::Unknown) return has(wanted) ? wanted : SampleFormat::Unknown;
    if (has(client)) return client;
    for (SampleFormat f : {SampleFormat::Float32, SampleFormat::S32, SampleFormat::S24Packed,
                           SampleFormat::S24In32, SampleFormat::S16}) {
        if (has(f)) return f;
    }
    return SampleFormat::Unknown;
}

// The monotonic time `frames` take on a card of nominal `rate` that runs `ppm` fast.
double framesToNs(std::uint64_t frames, std::uint32_t rate, double ppm) {
    // 480 frames at 48000 Hz take 10,000,000 ns at 0 ppm and about 9,999,000 ns at 100 ppm. The
    // lower bound of 1 keeps a zero rate from dividing by zero.
    return static_cast<double>(frames) * 1e9 /
           (static_cast<double>(std::max<std::uint32_t>(1, rate)) * (1.0 + ppm * 1e-6));
}

}  // namespace

double virtualClockPpmFromEnvironment() {
    const char* text = std::getenv("VORLIND_VIRTUAL_CLOCK_PPM");
    if (!text || !*text) return 0.0;
    char* end = nullptr;
    const double ppm = std::strtod(text, &end);
    // Text that is not wholly a number, or lies outside the range, means the nominal clock: "50"
    // gives 50, "50ppm" gives 0. The range test is negated as a whole so that NaN fails it too.
    if (end == text || *end != '\0' || !(ppm >= -1000.0 && ppm <= 1000.0)) return 0.0;
    return ppm;
}

// One open stream of a virtual device. start/stop/destruction on the owner's thread; the
// render thread (clocked devices) or pump() renders; the queries are atomics.
class VirtualStream : public OutputStream {
public:
    VirtualStream(std::shared_ptr<VirtualDevice> device, StreamGrant grant)
        : device_(std::move(device)), grant_(grant) {
        // Both buffers hold exactly one period, and renderChunk never asks for more, so rendering
        // needs no allocation here. 1024 frames of stereo Float32 take 8192 bytes.
        client_.resize(static_cast<std::size_t>(grant_.periodFrames) * grant_.channels *
                       bytesPerSample(grant_.clientFormat));
        physical_.resize(static_cast<std::size_t>(grant_.periodFrames) * grant_.channels *
                         bytesPerSample(grant_.physicalFormat));
    }

    ~VirtualStream() override {
        // The order matters: stop() ends the render thread while the members still exist, then
        // detach() waits for a pump that may still hold this pointer.
        stop();
        device_->detach(this);
    }

    const StreamGrant& grant() const override { return grant_; }

    bool start(RenderFn render) override {
        // Starting a running stream succeeds but keeps the render function it already has.
        if (running_.load(std::memory_order_acquire)) return true;
        if (device_->isLost()) return false;
        {
            std::lock_guard<std::mutex> lock(renderMutex_);
            render_ = std::move(render);
        }
        // stop() leaves this flag set, so it has to be cleared before the thread starts, or
        // clockLoop would end at once.
        stopRequested_.store(false, std::memory_order_release);
        running_.store(true, std::memory_order_release);
        if (!device_->config().manualClock) {
            platform::ThreadConfig config;
            config.name = "vdev_render";
            config.priority = 63;
            // The ull constant widens the product, which 32 bits could not hold: 1024 frames at
            // 48000 Hz give 21333 us. This value only describes the thread; clockLoop works out
            // its own period in nanoseconds.
            config.periodUs =
                static_cast<std::uint32_t>(grant_.periodFrames * 1000000ull / grant_.sampleRate);
            thread_.start([this] { clockLoop(); }, config);
        }
        return true;
    }

    void stop() override {
        stopRequested_.store(true, std::memory_order_release);
        // Joined before renderMutex_ is taken, since the render thread needs that mutex to finish
        // its period. The reverse order would deadlock.
        thread_.join();
        running_.store(false, std::memory_order_release);
        // With a manual clock there is no render thread to join, so this lock is what waits for a
        // period that pump() is rendering.
        std::lock_guard<std::mutex> lock(renderMutex_);
        render_ = nullptr;
    }

    // Follows start() and stop() alone: it stays true after the device is lost, until the owner
    // calls stop().
    bool isRunning() const override { return running_.load(std::memory_order_acquire); }
    bool isLost() const override { return device_->isLost(); }
    // A fixed figure from the grant rather than a measurement, and 0 while the stream is stopped.
    std::int64_t delayFrames() const override {
        return running_.load(std::memory_order_acquire)
                   ? static_cast<std::int64_t>(grant_.latencyFrames)
                   : 0;
    }
    std::uint64_t framesRendered() const override {
        return rendered_.load(std::memory_order_acquire);
    }
    const char* driverName() const override { return "Virtual"; }

    // One device period (or less) rendered now, due at dueNs on the monotonic clock. The
    // render mutex only ever meets stop(), which waits for the period in progress.
    std::size_t renderChunk(std::size_t frames, std::int64_t dueNs) {
        // Tested before the lock, so that a stopping stream does not begin another period. The
        // result 0 also tells pump() to leave this stream.
        if (!running_.load(std::memory_order_acquire) ||
            stopRequested_.load(std::memory_order_acquire) || device_->isLost()) {
            return 0;
        }
        frames = std::min<std::size_t>(frames, grant_.periodFrames);
        std::lock_guard<std::mutex> lock(renderMutex_);
        // stop() may have cleared the function between the test above and the lock.
        if (!render_) return 0;
        render_(client_.data(), frames);
        const std::size_t samples = frames * grant_.channels;
        const void* out = client_.data();
        if (grant_.physicalFormat != grant_.clientFormat) {
            convertSamples(client_.data(), grant_.clientFormat, physical_.data(),
                           grant_.physicalFormat, samples);
            out = physical_.data();
        }
        device_->capture(out, grant_.physicalFormat, frames, grant_.channels, dueNs);
        // Counted after capture(), so frames that show up here have already been handed to the
        // device.
        rendered_.fetch_add(frames, std::memory_order_acq_rel);
        return frames;
    }

private:
    // One period rendered per wake-up, each at its own absolute deadline on the monotonic
    // clock, so a late wake-up shortens the next sleep instead of drifting the clock. A
    // thread that fell more than a period behind (a stall, a suspended process) starts
    // counting again from now rather than rendering the missed periods in a burst.
    // The deadlines are counted from where the count began, so that a card off its nominal
    // rate by a few ppm keeps that rate exactly rather than rounding each period to the ns.
    void clockLoop() {
        const double periodNs =
            framesToNs(grant_.periodFrames, grant_.sampleRate, device_->config().clockPpm);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::int64_t origin = nanosOf(now);
        std::int64_t periods = 0;
        while (!stopRequested_.load(std::memory_order_acquire) && !device_->isLost()) {
            const std::int64_t due =
                origin + static_cast<std::int64_t>(static_cast<double>(periods) * periodNs);
            renderChunk(grant_.periodFrames, due);
            ++periods;
            std::int64_t next =
                origin + static_cast<std::int64_t>(static_cast<double>(periods) * periodNs);
            clock_gettime(CLOCK_MONOTONIC, &now);
            // With a 10 ms period and the next deadline at 10 ms, finishing at 18 ms is 8 ms late:
            // the sleep returns at once and the loop catches up. Finishing at 25 ms is 15 ms late,
            // so the count starts again from there.
            if (nanosOf(now) - next > static_cast<std::int64_t>(periodNs)) {
                origin = next = nanosOf(now);
                periods = 0;
            }
            timespec deadline{};
            deadline.tv_sec = static_cast<time_t>(next / 1000000000ll);
            deadline.tv_nsec = static_cast<long>(next % 1000000000ll);
            // The deadline is absolute, so a sleep cut short by a signal can be repeated as it is
            // without growing longer. clock_nanosleep returns the error code instead of setting
            // errno.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
            }
        }
    }

    static std::int64_t nanosOf(const timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000ll + t.tv_nsec;
    }

    // Shared, so the device stays alive for an open stream even after the driver has dropped it.
    // The device's raw pointers back avoid an ownership cycle.
    std::shared_ptr<VirtualDevice> device_;
    const StreamGrant grant_;
    std::vector<unsigned char> client_;
    std::vector<unsigned char> physical_;
    // Held through the whole render call, so no client code runs once stop() has returned. A
    // render function must therefore not call stop() itself.
    std::mutex renderMutex_;
    RenderFn render_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::uint64_t> rendered_{0};
    platform::Thread thread_;
};

VirtualDevice::VirtualDevice(VirtualDeviceConfig config) : config_(std::move(config)) {}

VirtualDevice::~VirtualDevice() = default;

// Only later calls of open() look at this; streams already open play on.
void VirtualDevice::setBusy(BusyMode mode, int ownerPid) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = mode;
    busyPid_ = ownerPid;
}

void VirtualDevice::refuseRate(std::uint32_t rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusedRates_.insert(rate);
}

void VirtualDevice::lose() {
    // exchange returns the previous state, so losing a lost device reports nothing. Open streams
    // are not called: they see isLost() before their next period.
    if (lost_.exchange(true, std::memory_order_acq_rel)) return;
    fireChanged();
}

void VirtualDevice::restore() {
    if (!lost_.exchange(false, std::memory_order_acq_rel)) return;
    fireChanged();
}

void VirtualDevice::setOnChanged(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(changedMutex_);
    onChanged_ = std::move(fn);
}

void VirtualDevice::fireChanged() {
    // The callback runs from a copy with changedMutex_ released, so it may even replace itself
    // through setOnChanged.
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(changedMutex_);
        fn = onChanged_;
    }
    if (fn) fn();
}

DeviceInfo VirtualDevice::info() const {
    DeviceInfo info;
    info.uid = uid();
    info.name = config_.name;
    info.transport = Transport::Virtual;
    info.maxChannels = config_.maxChannels;
    info.rates = config_.rates;
    info.minPeriodFrames = config_.minPeriodFrames;
    info.maxPeriodFrames = config_.maxPeriodFrames;
    info.exclusiveCapable = true;
    for (const auto& range : config_.rates) {
        // A span lists its ends; the engine picks standard rates inside it itself.
        for (std::uint32_t rate : {range.min, range.max}) {
            for (SampleFormat f : config_.formats) {
                FormatCaps caps{rate, bitsOf(f), isFloatFormat(f)};
                // The two 24-bit layouts give equal caps and are listed once. A span of 44100 to
                // 96000 with S16 and Float32 yields four entries, two for each end.
                if (std::find(info.formats.begin(), info.formats.end(), caps) ==
                    info.formats.end()) {
                    info.formats.push_back(caps);
                }
            }
            if (range.min == range.max) break;
        }
    }
    return info;
}

// self must be the pointer that owns this device, because the new stream keeps it to hold the
// device alive. Availability is checked first, then the rate, the channels and the formats, and
// the first check that fails decides the error code.
std::unique_ptr<OutputStream> VirtualDevice::open(const StreamRequest& request,
                                                  OpenFailure* failure,
                                                  std::shared_ptr<VirtualDevice> self) {
    auto fail = [&](OpenError code, std::string message,
                    int pid = -1) -> std::unique_ptr<OutputStream> {
        // Writes all the fields, so nothing remains from an earlier failure in a reused struct.
        if (failure) {
            failure->code = code;
            failure->ownerPid = pid;
            failure->driverCode = 0;
            failure->message = std::move(message);
        }
        return nullptr;
    };
    if (isLost()) return fail(OpenError::NotFound, "virtual device '" + config_.id + "' is gone");
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_ == BusyMode::All || (busy_ == BusyMode::Exclusive && request.exclusive)) {
        return fail(OpenError::Busy, "virtual device '" + config_.id + "' is busy", busyPid_);
    }
    // Exclusive use works both ways: an exclusive request needs a device without streams, and an
    // exclusive stream keeps out any other. Shared streams may play side by side. The holder is in
    // this process, hence getpid().
    for (VirtualStream* open : streams_) {
        if (request.exclusive || open->grant().exclusive) {
            return fail(OpenError::Busy,
                        "virtual device '" + config_.id + "' is held by another stream", getpid());
        }
    }
    if (request.sampleRate == 0 || !rateListed(config_.rates, request.sampleRate) ||
        refusedRates_.count(request.sampleRate)) {
        return fail(OpenError::RateRefused, "virtual device '" + config_.id + "' cannot clock " +
                                                std::to_string(request.sampleRate) + " Hz");
    }
    if (request.channels == 0 || request.channels > config_.maxChannels) {
        return fail(OpenError::FormatRefused, "virtual device '" + config_.id + "' has no " +
                                                  std::to_string(request.channels) +
                                                  "-channel mode");
    }
    if (bytesPerSample(request.clientFormat) == 0)
        return fail(OpenError::FormatRefused, "no client format");
    SampleFormat physical =
        bestFormat(config_.formats, request.physicalFormat, request.clientFormat);
    if (physical == SampleFormat::Unknown) {
        return fail(OpenError::FormatRefused, std::string("virtual device '") + config_.id +
                                                  "' does not play " +
                                                  sampleFormatName(request.physicalFormat));
    }
    StreamGrant grant;
    grant.sampleRate = request.sampleRate;
    grant.channels = request.channels;
    grant.clientFormat = request.clientFormat;
    grant.physicalFormat = physical;
    // A period outside the limits is adjusted rather than refused, so the client has to read the
    // real one from the grant.
    grant.periodFrames =
        std::clamp(request.periodFrames, config_.minPeriodFrames, config_.maxPeriodFrames);
    grant.bufferFrames = grant.periodFrames * std::max<std::uint32_t>(1, config_.periods);
    // With 512-frame periods, 3 periods and 100 extra frames, the ring holds 1536 frames and the
    // latency is 1536 - 512 + 100 = 1124.
    grant.latencyFrames = grant.bufferFrames - grant.periodFrames + config_.extraLatencyFrames;
    grant.exclusive = request.exclusive;
    // Any other layout code does not fail the open; the grant just says that no layout was
    // declared.
    grant.layoutDeclared = request.channelLayout >= 1 && request.channelLayout <= 5;

    auto stream = std::make_unique<VirtualStream>(std::move(self), grant);
    // Listed by raw pointer until detach() removes it. Checks that can refuse belong before the
    // stream is made: returning without it from here on would destroy it with mutex_ held, and
    // detach() locks that mutex.
    streams_.push_back(stream.get());
    ++openCount_;
    lastGrant_ = grant;
    if (config_.captureToMemory) {
        // A stream of the same channel count and rate continues the recording. Otherwise it starts
        // afresh, since one array of samples cannot mix two shapes.
        if (captureChannels_ != grant.channels || captureRate_ != grant.sampleRate) {
            capture_.clear();
            capturedFrames_ = 0;
            blocks_.clear();
        }
        captureChannels_ = grant.channels;
        captureRate_ = grant.sampleRate;
        // Reserved up front: the render thread never allocates.
        capture_.reserve(static_cast<std::size_t>(config_.captureLimitFrames) * grant.channels);
        // One entry per full period up to the limit, plus one for the remainder: 1000 frames in
        // periods of 300 need 4.
        blocks_.reserve(static_cast<std::size_t>(config_.captureLimitFrames / grant.periodFrames) +
                        1);
        captureLatency_ = grant.latencyFrames;
    }
    if (!config_.wavPath.empty()) {
        // Later streams of the format add to the file, unless it was taken away meanwhile.
        const bool gone = wav_.named() && ::access(config_.wavPath.c_str(), F_OK) != 0;
        // A WAV header describes a single channel count and rate, so a stream that differs in
        // either cannot be added to the same file.
        if (!wav_.isOpen() || gone || wav_.channels() != grant.channels ||
            wav_.sampleRate() != grant.sampleRate)
            wav_.open(config_.wavPath, grant.channels, grant.sampleRate);
    }
    return stream;
}

void VirtualDevice::detach(VirtualStream* stream) {
    bool last = false;
    {
        // pump() uses copied stream pointers with mutex_ released, so it is this lock that keeps a
        // stream alive until the pump is done. For the same reason, a render function called by
        // pump() must not destroy a stream of this device.
        std::lock_guard<std::mutex> pumpLock(pumpMutex_);
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
        last = streams_.empty();
    }
    if (last && !config_.wavPath.empty()) {
        // The last stream to leave completes the file. The lock is needed because open() and
        // capture() use wav_ as well.
        std::lock_guard<std::mutex> lock(mutex_);
        wav_.finish();
    }
}

void VirtualDevice::capture(const void* physical, SampleFormat format, std::size_t frames,
                            std::uint8_t channels, std::int64_t dueNs) {
    // With no place to store audio, the render thread does not even take the lock, and
    // capturedFrames_ does not move.
    if (!config_.captureToMemory && config_.wavPath.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t bytes = bytesPerSample(format);
        auto* p = static_cast<const unsigned char*>(physical);
        if (config_.captureToMemory && channels == captureChannels_) {
            // The comparison comes first because the unsigned subtraction would wrap. With a limit
            // of 1000 and 900 frames held, a period of 480 adds 100 frames and the other 380 are
            // not kept in memory.
            std::uint64_t room = config_.captureLimitFrames > capturedFrames_
                                     ? config_.captureLimitFrames - capturedFrames_
                                     : 0;
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, frames));
            // Notes the frame at which this block begins and when it was due. The capacity test
            // keeps the vector from growing on the render thread.
            if (take > 0 && blocks_.size() < blocks_.capacity())
                blocks_.push_back({capturedFrames_, dueNs});
            for (std::size_t i = 0; i < take * channels; ++i)
                capture_.push_back(sampleToFloat(p + i * bytes, format));
            capturedFrames_ += take;
        }
        if (wav_.isOpen() && wav_.channels() == channels) {
            // The file holds all of it, however long: in pieces of whole frames.
            float piece[1024];
            // Rounded down to whole frames: six channels fit 170 times, which uses 1020 of the
            // 1024 floats. The array is on the stack, so it costs no allocation.
            const std::size_t perPiece = sizeof(piece) / sizeof(piece[0]) / channels;
            for (std::size_t f = 0; f < frames; f += perPiece) {
                const std::size_t n = std::min(perPiece, frames - f);
                for (std::size_t i = 0; i < n * channels; ++i)
                    piece[i] = sampleToFloat(p + (f * channels + i) * bytes, format);
                wav_.append(piece, n);
            }
        }
    }
    // Sent after the lock is released, so a woken waiter does not run straight into it.
    captureCv_.notify_all();
}

// Lets each running stream render up to `frames` frames, one stream after the other and in steps
// of at most one period. The result is the largest amount a single stream rendered, not the sum.
std::uint64_t VirtualDevice::pump(std::uint64_t frames) {
    std::lock_guard<std::mutex> pumpLock(pumpMutex_);
    // A fixed copy: pumping must not allocate, or it would hide the allocations of what it drives.
    std::array<VirtualStream*, 16> streams{};
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (VirtualStream* s : streams_) {
            // The array sets the limit: streams after the sixteenth are not pumped.
            if (count < streams.size()) streams[count++] = s;
        }
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t dueNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000ll + now.tv_nsec;
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < count; ++i) {
        VirtualStream* stream = streams[i];
        std::uint64_t rendered = 0;
        while (rendered < frames) {
            // The chunks are rendered back to back but dated as a card would play them: at 48000
            // Hz and 0 ppm, the chunk after the first 480 frames is due 10 ms later.
            const std::int64_t due =
                dueNs + static_cast<std::int64_t>(
                            framesToNs(rendered, stream->grant().sampleRate, config_.clockPpm));
            std::size_t n = stream->renderChunk(static_cast<std::size_t>(frames - rendered), due);
            // A stopped or lost stream renders nothing, and without this exit the loop would not
            // end.
            if (n == 0) break;
            rendered += n;
        }
        done = std::max(done, rendered);
    }
    return done;
}

std::vector<float> VirtualDevice::captured() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture_;
}

std::vector<float> VirtualDevice::capturedSince(std::uint64_t fromFrame) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Turns a frame position into a sample position: frame 100 of a stereo recording begins at
    // sample 200. A position at or past the end gives an empty result.
    const std::size_t from = static_cast<std::size_t>(fromFrame) * captureChannels_;
    if (from >= capture_.size()) return {};
    return std::vector<float>(capture_.begin() + static_cast<std::ptrdiff_t>(from), capture_.end());
}

std::uint64_t VirtualDevice::capturedFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturedFrames_;
}

std::uint8_t VirtualDevice::capturedChannels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captureChannels_;
}

std::uint32_t VirtualDevice::capturedRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captureRate_;
}

void VirtualDevice::clearCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    // clear() keeps a vector's capacity, so the space reserved in open() is still there for the
    // render thread.
    capture_.clear();
    capturedFrames_ = 0;
    blocks_.clear();
}

std::vector<VirtualDevice::CapturedBlock> VirtualDevice::capturedBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

std::uint32_t VirtualDevice::capturedLatencyFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captureLatency_;
}

bool VirtualDevice::waitForCapturedFrames(std::uint64_t frames, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases mutex_, which capture() needs to make progress, and returns false if the
    // count is still short at the timeout. The count stops at captureLimitFrames, so waiting for
    // more than that times out.
    return captureCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return capturedFrames_ >= frames; });
}

// Counts the opens that succeeded and does not fall when streams close; liveStreams() gives the
// current number.
int VirtualDevice::openCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCount_;
}

int VirtualDevice::liveStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(streams_.size());
}

StreamGrant VirtualDevice::lastGrant() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastGrant_;
}

VirtualDriver::~VirtualDriver() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Streams and callers may hold devices longer than the driver lives, and the callback set by
    // addDevice captures a raw this.
    for (auto& device : devices_) device->setOnChanged(nullptr);
}

std::shared_ptr<VirtualDevice> VirtualDriver::addDevice(VirtualDeviceConfig config) {
    auto device = std::make_shared<VirtualDevice>(std::move(config));
    device->setOnChanged([this] { changed(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A device with the same id is replaced. The old one lives on while a stream or caller
        // holds it, and the new one goes to the end of the list, which matters for defaultUid().
        devices_.erase(
            std::remove_if(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return d->config().id == device->config().id; }),
            devices_.end());
        devices_.push_back(device);
    }
    // Called with mutex_ released, because a listener is likely to ask for the new list and
    // devices() takes that mutex.
    changed();
    return device;
}

std::shared_ptr<VirtualDevice> VirtualDriver::device(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& device : devices_) {
        if (device->config().id == id) return device;
    }
    return nullptr;
}

std::vector<DeviceInfo> VirtualDriver::devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceInfo> list;
    for (const auto& device : devices_) {
        if (!device->isLost()) list.push_back(device->info());
    }
    return list;
}

std::string VirtualDriver::defaultUid() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first device added that is not lost is the default, so losing it passes the role to the
    // next one.
    for (const auto& device : devices_) {
        if (!device->isLost()) return device->uid();
    }
    return {};
}

std::unique_ptr<OutputStream> VirtualDriver::open(const std::string& uid,
                                                  const StreamRequest& request,
                                                  OpenFailure* failure) {
    std::shared_ptr<VirtualDevice> target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& device : devices_) {
            if (device->uid() == uid) target = device;
        }
    }
    if (!target) {
        if (failure) {
            failure->code = OpenError::NotFound;
            failure->message = "no virtual device '" + uid + "'";
        }
        return nullptr;
    }
    // Runs outside the driver's mutex, with target keeping the device alive. It is passed a second
    // time as the ownership the stream will share.
    return target->open(request, failure, target);
}

void VirtualDriver::setChangeListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_ = std::move(listener);
}

// The last step of a change report: lose() and restore() arrive here through fireChanged(),
// addDevice() directly. The listener is called from a copy, so it can list devices or be replaced
// without a deadlock.
void VirtualDriver::changed() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> lock(listenerMutex_);
        listener = listener_;
    }
    if (listener) listener();
}

}  // namespace platform::audio

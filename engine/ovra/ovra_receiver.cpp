/*
 * Puts together a packet receiver, its ring and queue, and a resampling stream, and keeps them
 * matched when the sender's format or the output rate changes. prepare() builds and wires the
 * parts, bind() hands them an open socket, and stop() takes them apart again. A sender format
 * comes in through onConfigChange() and replaces buffers and stream setup together, while
 * reconfigure() touches the stream alone. Rebuilds are serialised by rebuildMutex_; readers copy
 * the two pointers under partsMutex_, so a getter can finish on parts that stop() has just let go.
 */
#include "engine/ovra/ovra_receiver.h"

#include "engine/foundation/logger.h"
#include "engine/foundation/network_interfaces.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/ovra_stream.h"

namespace player {
namespace {
constexpr const char* kTag = "Ovra";

// Rounds up to a power of two: 384000 gives 524288. Zero or a negative count gives 1.
size_t ringFrames(int64_t frames) {
    size_t c = 1;
    while (static_cast<int64_t>(c) < frames) c <<= 1;
    return c;
}
}  // namespace

OvraReceiver::OvraReceiver() = default;

OvraReceiver::~OvraReceiver() { stop(); }

void OvraReceiver::installLogHook() {
    ovra::set_log_hook([](const char* line) { logInfo(kTag, "%s", line); });
}

// Builds the parts without receiving anything yet; running_ stays false until bind() succeeds.
bool OvraReceiver::prepare(const Config& config) {
    if (running_) {
        logWarn(kTag, "already running, stopping first");
        stop();
    }
    installLogHook();
    config_ = config;
    outputRate_ = config.outputRate >= 1 ? config.outputRate : 44100;
    bufferMs_ = config.bufferMs;
    converterQuality_ = config.converterQuality;
    {
        std::lock_guard<std::mutex> lock(rebuildMutex_);
        // A sender rate of 0 marks that no format has come in yet; reconfigure() and
        // getStreamFormat() test for it.
        senderRate_ = senderChannels_ = senderPeriod_ = 0;
        senderFormat_ = ovra::SampleFormat::F32;
        // Provisional stereo buffers, as the sender's format is still unknown: at least 2000 ms at
        // 192 frames each, so 524288 frames. onConfigChange() replaces them.
        buffers_ = std::make_shared<ovra::ReceiveBuffers>(
            ringFrames(static_cast<int64_t>(std::max(bufferMs_, 2000)) * 192), 2);
    }
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        stream_ = std::make_shared<ovra::OvraStream>();
        receiver_ = std::make_shared<ovra::PacketReceiver>();
    }
    stream_->set_packet_receiver(receiver_);
    if (renderClock_) stream_->set_render_clock(renderClock_);
    receiver_->set_clock(clock_);
    receiver_->set_clock_book(config.clockBook);
    if (double slope = 0; config.clockBook && config.clockBook->recall_device_slope(slope))
        stream_->know_device_slope(slope);
    // The stream holds the packet receiver, so a strong pointer to the stream in this callback
    // would close a cycle and neither would be freed.
    receiver_->set_heard_ratio_callback(
        [stream = std::weak_ptr<ovra::OvraStream>(stream_)](double ratio) {
            if (auto s = stream.lock()) s->know_heard_ratio(ratio);
        });
    receiver_->set_config_callback([this](int rate, int ch, ovra::SampleFormat f, int period) {
        onConfigChange(rate, ch, f, period);
    });
    receiver_->set_stream_resumed_callback([this] {
        if (formatLines_.admit("resumed") != 0)
            logInfo(kTag, "stream resumed (sender restart / silence-watchdog recovery)");
        if (stream_) stream_->request_relock();
        if (onStreamResumed) onStreamResumed();
    });
    receiver_->set_arrival_callback([this](bool arriving) {
        if (onArrivalChanged) onArrivalChanged(arriving);
    });
    receiver_->set_metadata_callback([this](const ovra::StreamMetadata& m) {
        if (onMetadata) onMetadata(m);
    });
    logInfo(kTag, "prepared: output_rate=%d, buffer=%dms", outputRate_, bufferMs_);
    return true;
}

// Needs prepare() first. A failed bind leaves running_ false and the parts in place, so bind() can
// be tried again.
bool OvraReceiver::bind() {
    if (!receiver_) return false;
    ovra::UdpSocket socket;
    bool ok;
    if (!config_.multicastGroup.empty()) {
        ok = socket.join_multicast_group(config_.multicastGroup, config_.port,
                                         config_.multicastInterface);
        if (ok)
            logInfo(kTag, "joined multicast %s on port %d", config_.multicastGroup.c_str(),
                    config_.port);
    } else {
        ok = socket.bind_to(config_.bindHost, config_.port);
        if (ok)
            logInfo(kTag, "bound to %s:%d (device IP: %s)", config_.bindHost.c_str(), config_.port,
                    platform::primaryLocalIPv4().c_str());
    }
    if (!ok) {
        logError(kTag, "failed to bind socket on port %d", config_.port);
        return false;
    }
    // Must be read before the socket is moved into the packet receiver.
    boundPort_ = socket.local_port();
    {
        std::lock_guard<std::mutex> lock(rebuildMutex_);
        receiver_->start(std::move(socket), buffers_->ring, buffers_->queue);
    }
    running_ = true;
    logInfo(kTag, "started on port %d", config_.port);
    return true;
}

// Does nothing unless bind() has succeeded. The order matters: packets stop first, then the clock
// book and the final statistics are read while both parts still exist, and only then are the
// pointers dropped.
void OvraReceiver::stop() {
    if (!running_) return;
    logInfo(kTag, "stopping receiver");
    receiver_->stop();
    // For the next receiver of the same sender (a speaker added again).
    if (config_.clockBook) {
        config_.clockBook->keep_heard_ratio(receiver_->clock_host(), stream_->heard_ratio());
        if (double slope = 0; stream_->device_slope(slope))
            config_.clockBook->keep_device_slope(slope);
    }
    const Stats s = getStats();
    logInfo(kTag, "final: %d pkts recv, %d dropped, %d underruns", s.packetsReceived,
            s.packetsDropped, s.underruns);
    // The stream may still be referenced by a mixer that has not yet released it; it
    // stops reading and frees ring, queue and receiver once its render side has left.
    stream_->detach();
    // A mixer may hold the stream long after this; the stream's own reference would keep the
    // packet receiver alive with it.
    stream_->set_packet_receiver(nullptr);
    {
        std::lock_guard<std::mutex> lock(partsMutex_);
        receiver_.reset();
        stream_.reset();
    }
    {
        std::lock_guard<std::mutex> lock(rebuildMutex_);
        buffers_.reset();
    }
    running_ = false;
    boundPort_ = -1;
}

std::shared_ptr<Stream> OvraReceiver::stream() const { return parts().stream; }

OvraReceiver::State OvraReceiver::state() const {
    const Parts p = parts();
    // The number comes straight from the clock recovery engine, so the values of State must match
    // its states.
    return p.stream ? static_cast<State>(p.stream->state()) : State::Idle;
}

bool OvraReceiver::isReceiving() const {
    const Parts p = parts();
    return p.receiver && p.receiver->is_arriving();
}

void OvraReceiver::reportState() {
    if (!onStateChanged) return;
    const State now = state();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (now == lastReported_) return;
        lastReported_ = now;
    }
    // Called after stateMutex_ is released, because a handler that asks for getStats() comes back
    // through this method and would otherwise deadlock.
    onStateChanged(now);
}

// Works on copies of the pointers, so a stop() meanwhile cannot free the parts. Besides reading,
// it frees pipelines the render thread has left and may fire onStateChanged.
OvraReceiver::Stats OvraReceiver::getStats() {
    Stats s;
    const Parts p = parts();
    if (p.stream) {
        p.stream->release_retired();
        s.state = static_cast<State>(p.stream->state());
        const int rate = p.stream->source_rate();
        s.delayErrorMs = rate > 0 ? p.stream->delay_error() * 1000.0 / rate : 0.0;
        s.ratio = p.stream->current_ratio();
        const double nominal = p.stream->nominal_ratio();
        // Deviation from the nominal ratio in parts per million: 0.918841875 against 0.91875 is
        // 100 ppm.
        s.ppm = nominal > 0 ? (s.ratio / nominal - 1.0) * 1e6 : 0.0;
        s.bufferMs = rate > 0 ? p.stream->ring_frames_available() * 1000.0 / rate : 0.0;
        s.underruns = p.stream->underrun_count();
    }
    if (p.receiver) {
        s.packetsReceived = p.receiver->packets_received();
        s.packetsDropped = p.receiver->packets_dropped();
        s.packetsMissing = p.receiver->packets_missing();
        s.concealedHoles = p.receiver->concealed_holes();
        s.altSourcePackets = p.receiver->alt_source_packets();
        s.altSourceDistinct = p.receiver->alt_source_distinct();
        s.lockedSource = p.receiver->locked_source_str();
    }
    reportState();
    return s;
}

OvraReceiver::StreamFormat OvraReceiver::getStreamFormat() const {
    StreamFormat f;
    std::lock_guard<std::mutex> lock(rebuildMutex_);
    // Before the first sender format everything stays zero, the output rate included.
    if (senderRate_ <= 0) return f;
    f.sampleRate = senderRate_;
    f.channels = senderChannels_;
    const auto fmt = static_cast<uint8_t>(senderFormat_);
    // The numbers are those of SampleFormat and must follow that enum; an unlisted one reports 0
    // bits.
    f.bitsPerSample = fmt == 0 ? 16 : fmt == 1 ? 24 : fmt == 2 ? 32 : 0;
    f.isFloat = fmt == 2;
    f.outputRate = outputRate_;
    return f;
}

ovra::StreamMetadata OvraReceiver::getMetadata() const {
    const Parts p = parts();
    return p.receiver ? p.receiver->metadata_snapshot() : ovra::StreamMetadata{};
}

// The delay is stored for later rebuilds and also requested from the running stream. The ring
// keeps its size until the next sender format.
bool OvraReceiver::setTargetDelayMs(int ms) {
    const Parts p = parts();
    if (ms <= 0 || !p.stream) return false;
    {
        std::lock_guard<std::mutex> lock(rebuildMutex_);
        bufferMs_ = ms;
    }
    p.stream->set_target_delay_ms(ms);
    return true;
}

// The value is kept only by the stream, so it has to be given again after each prepare().
void OvraReceiver::setDeviceQueueFrames(int frames) {
    const Parts p = parts();
    if (p.stream) p.stream->set_device_queue_frames(frames);
}

bool OvraReceiver::reconfigure(unsigned outputRate) {
    if (outputRate == 0) return false;
    std::lock_guard<std::mutex> lock(rebuildMutex_);
    if (static_cast<int>(outputRate) == outputRate_) return true;
    const int old = outputRate_;
    outputRate_ = static_cast<int>(outputRate);
    // Without a sender format there is nothing to rebuild; the stored rate is picked up by the
    // first onConfigChange().
    if (senderRate_ <= 0) {
        logInfo(kTag, "reconfigure: output_rate %d -> %u (deferred until first sender packet)", old,
                outputRate);
        return true;
    }
    logInfo(kTag, "reconfigure: output_rate %d -> %u", old, outputRate);
    applyStreamReconfigureLocked(false);
    return true;
}

void OvraReceiver::onConfigChange(int sampleRate, int channels, ovra::SampleFormat format,
                                  int periodSize) {
    if (formatLines_.admit("sender") != 0)
        logInfo(kTag, "sender: %d Hz, %d ch, period %d", sampleRate, channels, periodSize);
    // Done before rebuildMutex_ is taken, since the handler may call getStreamFormat(), which
    // locks it too.
    reportState();
    std::lock_guard<std::mutex> lock(rebuildMutex_);
    senderRate_ = sampleRate;
    senderChannels_ = channels;
    senderPeriod_ = periodSize;
    senderFormat_ = format;
    applyStreamReconfigureLocked(true);
}

void OvraReceiver::applyStreamReconfigureLocked(bool newRing) {
    if (senderRate_ <= 0 || !stream_) return;
    if (newRing || !buffers_) {
        buffers_ = std::make_shared<ovra::ReceiveBuffers>(
            ringFrames(static_cast<int64_t>(senderRate_) * std::max(bufferMs_, 2000) / 1000 * 4),
            static_cast<size_t>(senderChannels_));
    }
    ovra::OvraStream::Config c;
    c.source_rate = senderRate_;
    c.channels = senderChannels_;
    c.period_size = senderPeriod_;
    c.output_rate = outputRate_;
    c.output_channels = config_.outputChannels;
    c.target_delay_ms = bufferMs_;
    c.converter_quality = converterQuality_;
    // The stream gets the new buffers before the packet receiver writes to them, so no audio goes
    // into a ring that no pipeline has been built for.
    stream_->reconfigure(buffers_, c);
    if (newRing) receiver_->swap_ring(buffers_->ring, buffers_->queue);
    if (formatLines_.admit("resampling") != 0)
        logInfo(kTag, "resampling %d -> %d Hz", senderRate_, outputRate_);
}

}  // namespace player

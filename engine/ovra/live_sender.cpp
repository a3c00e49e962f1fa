#include "engine/ovra/live_sender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <poll.h>

#include "engine/foundation/thread.h"
#include "engine/ovra/arrival_time_rules.h"
#include "engine/ovra/live_sender_rules.h"
#include "engine/ovra/ovra_log.h"

namespace ovra {
namespace {

constexpr int64_t kSecondNs = 1000000000;
// The local listener's line is believed continued within this (its device's clock against
// the nominal rate over a period is far less).
constexpr int64_t kMovedToleranceNs = 250000;
// With a listener here that says when it hears, each period goes out kSendAheadNs before
// that (or as soon as it is whole when the mix runs less far ahead): receivers have it in time
// behind their own device's latency, and the send pace is the listener's device. A period the
// tap has not given whole by the time it usually has it, less a margin (and never later than
// kGiveUpAheadNs before it is heard), goes out as it is: the tap stopped (the mix paused), and
// receivers keep the line. (heard_pacing)
constexpr int64_t kWaitStepNs = HeardPacing::kWaitStepNs;
// The real-time class, as the receive thread's.
constexpr int kSendThreadPriority = 63;

double secondsSince(int64_t a, int64_t b) { return static_cast<double>(b - a) * 1e-9; }

template <typename C>
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(C::now().time_since_epoch())
        .count();
}

}  // namespace

LiveSender::Clock LiveSender::Clock::real() {
    return {nowNs<std::chrono::steady_clock>,
            nowNs<std::chrono::system_clock>,
            [](int64_t ns) {
                std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::nanoseconds(ns))));
            },
            {},
            [](std::span<const int> sockets, int64_t ns) {
                pollfd fds[kWatchedSockets];
                const size_t n = std::min(sockets.size(), static_cast<size_t>(kWatchedSockets));
                for (size_t i = 0; i < n; ++i) fds[i] = {sockets[i], POLLIN, 0};
                const timespec limit{static_cast<time_t>(ns / kSecondNs),
                                     static_cast<long>(ns % kSecondNs)};
                return ::ppoll(fds, n, &limit, nullptr) > 0;
            }};
}

LiveSender::~LiveSender() { stop(); }

bool LiveSender::setClock(Clock clock) {
    if (running_.load()) return false;
    if (thread_.joinable()) thread_.join();  // a thread that stopped by itself
    clock_ = std::move(clock);
    return true;
}

bool LiveSender::configure(const Config& config) {
    if (running_.load()) return false;
    config_ = config;
    ring_ =
        std::make_unique<AudioRingBuffer>(static_cast<size_t>(std::max(1, config.sampleRate / 5)),
                                          static_cast<size_t>(std::max(1, config.channels)));
    gainScratch_.assign(static_cast<size_t>(std::max(0, config.periodFrames * config.channels)),
                        0.0f);
    history_.configure(kResendHistoryPackets, std::max(64, config.maxPacketSize - 28));
    configured_ = true;
    return true;
}

bool LiveSender::start() {
    if (!configured_.load() || running_.load()) return false;
    if (thread_.joinable()) thread_.join();  // a thread that stopped by itself
    largestPush_ = 0;
    targetGain_ = 1.0f;
    const int n = config_.sampleRate / 20;
    if (n < 1) {
        gain_ = gainStep_ = 1.0f;
    } else {
        gain_ = 0.0001f;
        gainStep_ = static_cast<float>(std::pow(10000.0, 1.0 / n));
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void LiveSender::stop() {
    running_ = false;
    if (clock_.wake) clock_.wake();
    if (thread_.joinable()) thread_.join();
}

void LiveSender::startRamp(float from, float to, int ms) {
    targetGain_ = to;
    if (ms < 1 || from == to) {
        gain_ = to;
        gainStep_ = 1.0f;
        return;
    }
    gain_ = std::max(from, 0.0001f);
    const int n = ms * config_.sampleRate / 1000;
    if (n > 0) {
        gainStep_ = static_cast<float>(std::pow(std::max(to, 0.0001f) / gain_, 1.0 / n));
    } else {
        gain_ = to;
        gainStep_ = 1.0f;
    }
}

void LiveSender::pushAudio(const float* samples, size_t count, int64_t heardNs) noexcept {
    if (!ring_ || !running_.load()) return;
    const size_t ch = static_cast<size_t>(config_.channels);
    const int32_t framesIn = static_cast<int32_t>(count / ch);
    if (framesIn > largestPush_.load(std::memory_order_relaxed))
        largestPush_.store(framesIn, std::memory_order_relaxed);
    const float* src = samples;
    size_t kept = count;
    const size_t scratch = gainScratch_.size();
    bool usedScratch = false;
    if (gainStep_ != 1.0f || gain_ < 0.999f) {
        kept = std::min(count, scratch) / ch * ch;
        // The gain steps once a frame, so that every channel of a frame gets the same one
        // (stepped per sample, a ramp tilted the image towards the later channels), and stops
        // on the frame that reaches the target rather than running past it to the block's end.
        for (size_t i = 0; i < kept; i += ch) {
            for (size_t c = 0; c < ch; ++c) gainScratch_[i + c] = gain_ * samples[i + c];
            if (gainStep_ == 1.0f) continue;
            gain_ *= gainStep_;
            if ((gainStep_ > 1.0f && gain_ >= targetGain_) ||
                (gainStep_ < 1.0f && gain_ <= targetGain_)) {
                gain_ = targetGain_;
                gainStep_ = 1.0f;
            }
        }
        usedScratch = true;
    }
    if (usedScratch) {
        src = gainScratch_.data();
        if (count > scratch) truncated_ += static_cast<int32_t>((count - scratch) / ch);
    }
    size_t remaining = kept / ch;
    AudioRingBuffer& ring = *ring_;
    // Stamped before the frames are written: the send thread that sees them sees the stamp.
    if (heardNs > 0 && remaining > 0)
        (void)heardStamps_.push({ring.total_frames_written(), heardNs});
    while (remaining > 0) {
        const size_t space = ring.capacity() - ring.frames_available();
        const size_t run = std::min({ring.contiguous_write_space(), space, remaining});
        if (run == 0) break;
        std::memcpy(ring.write_pointer(), src, run * ch * sizeof(float));
        ring.advance_write(run);
        src += run * ch;
        remaining -= run;
    }
    if (remaining > 0) refused_ += static_cast<int32_t>(remaining);
}

void LiveSender::addLocked(const std::string& host, int port) {
    for (const Destination& d : destinations_)
        if (d.host == host && d.port == port) return;
    Destination d;
    d.host = host;
    d.port = port;
    if (!d.socket.connect_to(host, port)) {
        log("LiveSender: failed to connect to %s:%d", host.c_str(), port);
        return;
    }
    // The receiver's clock requests are answered with the time each arrived.
    (void)d.socket.enable_receive_timestamps();
    destinations_.push_back(std::move(d));
    log("LiveSender: added destination %s:%d (%d total)", host.c_str(), port,
        static_cast<int>(destinations_.size()));
}

void LiveSender::addDestination(const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    addLocked(host, port);
}

void LiveSender::removeDestination(const std::string& host, int port) {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    std::erase_if(destinations_,
                  [&](const Destination& d) { return d.host == host && d.port == port; });
    log("LiveSender: removed destination %s:%d (%d remain)", host.c_str(), port,
        static_cast<int>(destinations_.size()));
}

void LiveSender::setDestinations(const std::vector<std::pair<std::string, int>>& list) {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    std::erase_if(destinations_, [&](const Destination& d) {
        const bool keep =
            std::find(list.begin(), list.end(), std::make_pair(d.host, d.port)) != list.end();
        if (!keep) log("LiveSender: pruned stale destination %s:%d", d.host.c_str(), d.port);
        return !keep;
    });
    for (const auto& [host, port] : list) addLocked(host, port);
}

void LiveSender::clearDestinations() {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    destinations_.clear();
    log("LiveSender: cleared all destinations");
}

std::vector<std::pair<std::string, int>> LiveSender::destinations() const {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    std::vector<std::pair<std::string, int>> out;
    for (const Destination& d : destinations_) out.emplace_back(d.host, d.port);
    return out;
}

int LiveSender::destinationCount() const {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    return static_cast<int>(destinations_.size());
}

void LiveSender::set_metadata(StreamMetadata m) {
    std::lock_guard<std::mutex> lock(metadataMutex_);
    if (m == metadata_) return;
    metadata_ = std::move(m);
    ++metadataVersion_;
}

StreamMetadata LiveSender::metadata() const {
    std::lock_guard<std::mutex> lock(metadataMutex_);
    return metadata_;
}

void LiveSender::sendToAll(const Packet& p) {
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    for (Destination& d : destinations_) (void)d.socket.send(p.wire_data());
}

void LiveSender::sendAudioToAll(Packet& p, int64_t periodStartNs) {
    // The copies go one after the other; one stamp for all of them would carry the time the
    // later ones waited behind the earlier (the send thread preempted between two sends on a
    // loaded host) into those receivers' timing of the period start, and their outputs apart.
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    for (Destination& d : destinations_) {
        p.set_transmit_delay_us(static_cast<int>((clock_.steadyNs() - periodStartNs) / 1000));
        (void)d.socket.send(p.wire_data());
    }
    history_.keep(p);
}

void LiveSender::resendTo(Destination& d, const Packet& request) {
    // Only what this destination asked for, on its own connected socket, within its budget.
    const int64_t now = clock_.steadyNs();
    (void)history_.resend(request.frame_count(), request.num_frames(), [&](const Packet& p) {
        if (!d.resends.take(now)) return false;
        (void)d.socket.send(p.wire_data());
        return true;
    });
}

void LiveSender::sleepAnswering(int64_t steadyNs) {
    if (!clock_.awaitDatagram) {
        clock_.sleepUntilNs(steadyNs);
        return;
    }
    int sockets[kWatchedSockets];
    while (running_.load()) {
        const int64_t now = clock_.steadyNs();
        if (now >= steadyNs) return;
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(destinationsMutex_);
            for (const Destination& d : destinations_)
                if (n < kWatchedSockets && d.socket.descriptor() >= 0)
                    sockets[n++] = d.socket.descriptor();
        }
        if (n == 0) {
            clock_.sleepUntilNs(steadyNs);
            return;
        }
        // A socket that says it is readable and has nothing to read (an error it keeps) is
        // not waited on again at once.
        if (clock_.awaitDatagram({sockets, n}, steadyNs - now) && answerClockRequests(false) == 0)
            clock_.sleepUntilNs(std::min(steadyNs, now + kWaitStepNs));
    }
}

int LiveSender::answerClockRequests(bool period) {
    // A clock request waits here for up to a period; the kernel's arrival stamp says when it
    // came, so that the wait is not taken for time on the wire.
    Packet& in = requestIn_;
    Packet& reply = replyOut_;
    int read = 0;
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    for (Destination& d : destinations_) {
        if (period) d.repliesLeft = kClockRequestsPerPeriod;
        for (int i = 0; i < kClockRequestsPerPeriod; ++i) {
            sockaddr_in from{};
            int64_t kernelNs = 0;
            const int n = d.socket.receive_from(in.receive_buffer(), from, kernelNs);
            if (n <= 0) break;
            ++read;
            in.set_received_length(n);
            if (!in.validate_magic()) continue;
            if (in.type() == PT_RESEND && in.validate_resend()) {
                resendTo(d, in);
                continue;
            }
            if (in.type() != PT_CLOCK || !in.validate_clock() || in.clock_kind() != kClockRequest ||
                d.repliesLeft <= 0 || d.heldCount >= kClockRequestsPerPeriod)
                continue;
            --d.repliesLeft;
            d.held[static_cast<size_t>(d.heldCount++)] = {
                in.clock_time(0),
                steady_arrival_ns(clock_.steadyNs(), clock_.systemNs(), kernelNs)};
        }
        if (!period) continue;
        for (int i = 0; i < d.heldCount; ++i) {
            const Destination::HeldRequest& h = d.held[static_cast<size_t>(i)];
            reply.init_clock(kClockReply, 0, h.sentNs, h.arrivedNs, clock_.steadyNs());
            (void)d.socket.send(reply.wire_data());
        }
        d.heldCount = 0;
    }
    return read;
}

struct LiveSender::RunState {
    explicit RunState(const Config& config, int payloadBytes)
        : c(config),
          payloadMax(payloadBytes),
          audio(payloadBytes),
          meta(static_cast<int>(kMetadataHeaderBytes + kMaxMetadataPayload)),
          clockPacket(static_cast<int>(kClockBytes)),
          descriptor(static_cast<int>(kDescriptorBytes)),
          period(static_cast<size_t>(config.periodFrames) * static_cast<size_t>(config.channels),
                 0.0f),
          periodNs(static_cast<double>(config.periodFrames) / config.sampleRate * 1e9) {}

    const Config c;
    const int payloadMax;
    std::vector<int> split;  // the period's packets, in frames
    Packet audio, meta, clockPacket, descriptor;
    std::vector<float> period;
    const double periodNs;

    int64_t deadline = 0;  // the next period, paced by this thread's clock
    ProducerRateEstimate producer;
    int64_t frameCounter = 0;
    int descriptorCountdown = 0;
    // Where the counter stands for the listener here, from the tap's stamps.
    HeardMark heard;
    HeardStamp stamp;
    bool haveStamp = false;
    ListenerPace pace;           // how long its frames last here, from the stamps
    bool listenerMoved = false;  // to be said with the next period sent
    int64_t wholeLeadNs = HeardPacing::kSendAheadNs;
    // Track records.
    int64_t lastMetadataSend = 0;
    int32_t lastVersionSent = 0, refusedOversizeVersion = 0;
    // Lost audio, said once a second at most.
    int64_t lastLossSum = 0, lastLossReport = 0;
    // Producer tracking.
    uint64_t lastTotal = 0;
    int64_t lastProgress = 0;
    bool wasProducing = false;
    int64_t windowStart = 0;
    uint64_t windowTotal = 0;
    // Clock report.
    bool reportStarted = false;
    int64_t reportStart = 0;
    uint64_t reportWritten = 0, reportRead = 0;
    double trimSum = 0, fillSum = 0;
    int paceSteps = 0;
    uint64_t latePeriods = 0;
};

void LiveSender::run() {
    // The periods are paced by this thread's wake-ups: at the default priority an ordinary
    // load on the host delays them by tens of milliseconds, late enough for every receiver
    // to run dry, and the copies of one packet go out with a preemption between them.
    platform::ThreadConfig tc;
    tc.name = "ovra-send";
    tc.priority = kSendThreadPriority;
    platform::setCurrentThreadName(tc.name);
    platform::applyThreadPriority(tc);
    const Config c = config_;
    log("LiveSender: send thread started (%d Hz, %d ch, period %d)", c.sampleRate, c.channels,
        c.periodFrames);
    const int perPacket = frames_per_packet(
        c.maxPacketSize, bytes_per_sample(static_cast<uint8_t>(c.format)), c.channels);
    if (perPacket < 1) {
        log("LiveSender: MTU too small for %d channels", c.channels);
        running_ = false;
        return;
    }
    RunState s(c, c.maxPacketSize - 28);
    s.split = split_period(c.periodFrames, perPacket);
    log("LiveSender: %d packets/period, %d frames/packet max", static_cast<int>(s.split.size()),
        perPacket);
    startRun(s);
    while (running_.load()) {
        const int64_t now = clock_.steadyNs();
        reportLoss(s, now);
        reportClocks(s, now);
        if (s.heard.known) awaitHeardPeriod(s);
        if (const size_t drop = latency_resync_frames(ring_->frames_available(), ring_->capacity(),
                                                      c.periodFrames, s.heard.known);
            drop > 0) {
            ring_->advance_read(drop);
            ++resyncs_;
        }
        takePeriod(s);
        trackProducer(s, now);
        const bool sent = destinationCount() > 0;
        if (sent) sendPeriod(s);
        pace(s);
        if (sent) --s.descriptorCountdown;
        s.frameCounter += c.periodFrames;
    }
    Packet t(static_cast<int>(kDescriptorBytes));
    t.init_descriptor(c.format, c.channels, s.payloadMax, c.sampleRate, c.periodFrames, 0, 0, 0);
    t.init_header(PT_DESCRIPTOR, FL_TERMINATE, c.format, c.channels);
    sendToAll(t);
    log("LiveSender: send thread stopped (sent %d frames total)", static_cast<int>(s.frameCounter));
}

void LiveSender::startRun(RunState& s) {
    s.deadline = clock_.steadyNs();
    // Stamps left from before (a ring since replaced numbers its frames afresh).
    while (heardStamps_.pop(s.stamp)) {
    }
    s.lastMetadataSend = s.deadline - 2 * kSecondNs;
    s.lastLossReport = s.deadline - 2 * kSecondNs;
    s.lastTotal = ring_->total_frames_written();
    s.lastProgress = s.deadline - kSecondNs;
    s.windowStart = s.deadline;
    s.windowTotal = s.lastTotal;
}

void LiveSender::reportLoss(RunState& s, int64_t now) {
    const int64_t lossSum =
        static_cast<int64_t>(refused_.load()) + truncated_.load() + resyncs_.load();
    if (lossSum == s.lastLossSum || secondsSince(s.lastLossReport, now) < 1.0) return;
    log("LiveSender: outgoing audio lost — %u frames refused (ring full), %u truncated "
        "(callback longer than the ramp buffer), %u latency resyncs",
        static_cast<unsigned>(refused_.load()), static_cast<unsigned>(truncated_.load()),
        static_cast<unsigned>(resyncs_.load()));
    s.lastLossSum = lossSum;
    s.lastLossReport = now;
}

void LiveSender::reportClocks(RunState& s, int64_t now) {
    const AudioRingBuffer& ring = *ring_;
    const Config& c = s.c;
    if (!s.reportStarted && ring.frames_available() > 0) {
        s.reportStarted = true;
        s.reportStart = now;
        s.reportWritten = ring.total_frames_written();
        s.reportRead = ring.total_frames_read();
        return;
    }
    if (!s.reportStarted || secondsSince(s.reportStart, now) < 30.0) return;
    const double window = secondsSince(s.reportStart, now);
    if (window > 1.0 && c.sampleRate > 0) {
        const double prod = (ring.total_frames_written() - s.reportWritten) / window;
        const double drain = (ring.total_frames_read() - s.reportRead) / window;
        const int fill = static_cast<int>(ring.frames_available());
        const int setpoint = std::clamp(largestPush_.load() + c.periodFrames, 2 * c.periodFrames,
                                        4 * c.periodFrames);
        log("LiveSender clocks: prod=%.1fHz drain=%.1fHz drift=%+.2f f/s  fill=%d (%dms)  "
            "cb=%d sp=%dms ff=%+.0fppm  late=%llu  trim=%+.1fppm  WIRELATENCY=%.0fms",
            prod, drain, prod - drain, fill, fill * 1000 / c.sampleRate, largestPush_.load(),
            setpoint * 1000 / c.sampleRate, s.producer.ppm,
            static_cast<unsigned long long>(s.latePeriods),
            s.paceSteps ? s.trimSum / s.paceSteps * 1e6 : 0.0,
            s.paceSteps ? s.fillSum / s.paceSteps * 1000.0 / c.sampleRate : 0.0);
    }
    s.trimSum = s.fillSum = 0;
    s.paceSteps = 0;
    s.latePeriods = 0;
    s.reportStart = now;
    s.reportWritten = ring.total_frames_written();
    s.reportRead = ring.total_frames_read();
}

// Paced by the listener: waits until the next period is due, and its frames are in.
void LiveSender::awaitHeardPeriod(RunState& s) {
    AudioRingBuffer& ring = *ring_;
    const size_t want = static_cast<size_t>(s.c.periodFrames);
    while (running_.load()) {
        const uint64_t at = ring.total_frames_read();
        takeStamps(s, at);
        const size_t avail = ring.frames_available();
        const double nsPerFrame = ns_per_frame(s.pace, s.c.sampleRate);
        const HeardMark m = avail > 0
                                ? mark_for_period(s.heard, s.haveStamp, s.stamp, at, s.frameCounter,
                                                  s.c.sampleRate, ring.capacity(), nsPerFrame)
                                : s.heard;
        // When the listener here hears the counter, by the mark.
        const int64_t heardNs =
            m.heardNs +
            static_cast<int64_t>(static_cast<double>(s.frameCounter - m.counter) * nsPerFrame);
        const HeardPacing h = heard_pacing(heardNs, clock_.steadyNs(), avail >= want,
                                           avail > ring.capacity() / 2, s.wholeLeadNs);
        s.wholeLeadNs = h.wholeLeadNs;
        if (h.send) return;
        sleepAnswering(h.sleepUntilNs);
    }
}

void LiveSender::takeStamps(RunState& s, uint64_t upTo) {
    for (HeardStamp next; heardStamps_.peek(next) && next.ringPosition <= upTo;) {
        (void)heardStamps_.pop(s.stamp);
        s.haveStamp = true;
        s.pace = pace_after_stamp(s.pace, s.stamp, s.c.sampleRate, kMovedToleranceNs);
    }
}

// One period out of the ring; the stamps up to its first frame say when it is heard here.
void LiveSender::takePeriod(RunState& s) {
    AudioRingBuffer& ring = *ring_;
    const size_t ch = static_cast<size_t>(s.c.channels);
    const uint64_t readPosition = ring.total_frames_read();
    takeStamps(s, readPosition);
    size_t got = 0;
    const size_t want = static_cast<size_t>(s.c.periodFrames);
    while (got < want) {
        const size_t run = std::min(ring.contiguous_read_space(), want - got);
        if (run == 0) break;
        std::memcpy(s.period.data() + got * ch, ring.read_pointer(), run * ch * sizeof(float));
        ring.advance_read(run);
        got += run;
    }
    std::fill(s.period.begin() + static_cast<std::ptrdiff_t>(got * ch), s.period.end(), 0.0f);
    // A period of silence (the tap pushed nothing) keeps the last mark: the listener's
    // output runs on meanwhile.
    if (got == 0) return;
    const HeardMark next =
        mark_for_period(s.heard, s.haveStamp, s.stamp, readPosition, s.frameCounter, s.c.sampleRate,
                        ring.capacity(), ns_per_frame(s.pace, s.c.sampleRate));
    // Receivers start their line afresh at once, rather than once several periods agree:
    // the first frames after a pause are then heard in time.
    if (mark_moved(s.heard, next, s.c.sampleRate, kMovedToleranceNs)) s.listenerMoved = true;
    s.heard = next;
}

void LiveSender::trackProducer(RunState& s, int64_t now) {
    const uint64_t total = ring_->total_frames_written();
    if (total != s.lastTotal) {
        s.lastProgress = now;
        s.lastTotal = total;
    }
    const bool producing = secondsSince(s.lastProgress, now) < 0.25;
    if (!(producing && s.wasProducing)) {
        s.windowStart = now;
        s.windowTotal = total;
    } else if (secondsSince(s.windowStart, now) >= 8.0 && s.c.sampleRate > 0) {
        const double secs = secondsSince(s.windowStart, now);
        s.producer.add(((total - s.windowTotal) / secs / s.c.sampleRate - 1.0) * 1e6);
        s.windowStart = now;
        s.windowTotal = total;
    }
    s.wasProducing = producing;
}

void LiveSender::sendPeriod(RunState& s) {
    const Config& c = s.c;
    // Before the period's packets: a reply sent after them waits behind them in any queue
    // on the way, and its way back would seem longer than it is.
    (void)answerClockRequests(true);
    const int64_t periodStart = clock_.steadyNs();
    // The frame the listener here hears now, or without a word of it the one sent now.
    const int32_t stampFrame = s.heard.known ? heard_counter_at(s.heard, periodStart, c.sampleRate,
                                                                ns_per_frame(s.pace, c.sampleRate))
                                             : static_cast<int32_t>(s.frameCounter);
    if (s.descriptorCountdown <= 0 || s.heard.known) {
        const int64_t ns = clock_.systemNs();
        const uint32_t secs = static_cast<uint32_t>(ns / 1000000000 + 2208988800LL);
        const uint32_t frac =
            static_cast<uint32_t>((static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000);
        s.descriptor.init_descriptor(c.format, c.channels, s.payloadMax, c.sampleRate,
                                     c.periodFrames, stampFrame, secs, frac);
        sendToAll(s.descriptor);
        s.descriptorCountdown = 10;
    }
    sendMetadata(s, periodStart);
    // When this period began here, for receivers that know this clock's offset from theirs,
    // and the frame heard then (the descriptor's word can come out of its place).
    s.clockPacket.init_clock(kClockPeriod, static_cast<int32_t>(s.frameCounter), periodStart,
                             clock_heard_word(s.heard.known, stampFrame), 0);
    sendToAll(s.clockPacket);
    const size_t ch = static_cast<size_t>(c.channels);
    int offset = 0;
    for (size_t i = 0; i < s.split.size(); ++i) {
        const int n = s.split[i];
        const uint8_t flags =
            i == 0
                ? static_cast<uint8_t>(FL_PERIOD_START |
                                       (s.listenerMoved && s.heard.known ? FL_LISTENER_MOVED : 0))
                : 0;
        s.audio.init_audio_data(flags, c.format, c.channels,
                                static_cast<int>(s.frameCounter + offset), n, 0);
        for (int chn = 0; chn < c.channels; ++chn)
            s.audio.encode_audio(
                chn, 0, n, s.period.data() + static_cast<size_t>(offset) * ch + chn, c.channels);
        sendAudioToAll(s.audio, periodStart);
        offset += n;
    }
    s.listenerMoved = false;
}

void LiveSender::sendMetadata(RunState& s, int64_t periodStart) {
    int32_t v;
    {
        std::lock_guard<std::mutex> lock(metadataMutex_);
        v = metadataVersion_;
    }
    if (!metadata_due(v, s.lastVersionSent, secondsSince(s.lastMetadataSend, periodStart))) return;
    StreamMetadata m = metadata();
    const std::vector<uint8_t> payload = encode_metadata_tlv(m);
    // A receiver reads one datagram of the configured size at most; a larger record would be
    // cut and thrown away there, so it is not sent at all.
    if (kMetadataHeaderBytes + payload.size() > static_cast<size_t>(s.payloadMax)) {
        if (s.refusedOversizeVersion != v) {
            log("LiveSender: metadata of %d bytes does not fit one packet (%d bytes max), "
                "not sent",
                static_cast<int>(kMetadataHeaderBytes + payload.size()), s.payloadMax);
            s.refusedOversizeVersion = v;
        }
    } else if (s.meta.init_metadata(static_cast<uint32_t>(v), payload)) {
        sendToAll(s.meta);
        s.lastMetadataSend = periodStart;
        s.lastVersionSent = v;
    }
}

void LiveSender::pace(RunState& s) {
    if (s.heard.known) {
        // The next period waits for the listener (awaitHeardPeriod); a pace by this thread's
        // clock starts afresh from here should the word of it stop.
        s.deadline = clock_.steadyNs();
        return;
    }
    const int fill = static_cast<int>(ring_->frames_available());
    const double trim = pacing_trim(fill, largestPush_.load(), s.c.periodFrames);
    s.trimSum += trim;
    s.fillSum += fill;
    ++s.paceSteps;
    const PaceStep step =
        pace_step(s.deadline, clock_.steadyNs(), trim, s.periodNs, s.producer.ppm);
    s.deadline = step.deadlineNs;
    if (step.late) ++s.latePeriods;
    if (running_.load()) sleepAnswering(s.deadline);
}

}  // namespace ovra

#include "engine/ovra/packet_receiver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "engine/ovra/arrival_time_rules.h"
#include "engine/ovra/concealment_rules.h"
#include "engine/ovra/heard_stamp_rules.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/receive_gap_rules.h"
#include "engine/ovra/render_log.h"
#include "engine/ovra/sample_rules.h"

namespace ovra {
namespace {

constexpr int64_t kWatchdogNs = 5'000'000'000;
// How long the locked sender's audio may fall silent before another sender's audio can take
// its place (a streaming sender sends every period, tens of milliseconds apart).
constexpr int64_t kLockHoldNs = 1'000'000'000;
constexpr int kPacketBytes = 2048;
// How far ahead of the reader a late packet may still take its place in the ring, beyond
// what the reader takes in at once (its converter's input, as it says): no more, for a
// receiver that follows its sender's listener holds little in the ring (50 ms on a 20 ms
// link), and with a margin of 4096 frames every resent packet came too late.
constexpr size_t kRepairSlackFrames = 256;
// How often the locked sender's clock is asked for, where its periods do not say when (once
// a period, between its bursts, where they do): the offset filter's window then spans about
// 10 seconds, and on a jittering link its bounds tighten with every round trip (36 bytes each
// way, about 50 a second). A new lock asks quickly at first, so that its stream lines up on
// the sender's clock within a fraction of a second rather than from arrivals.
constexpr int64_t kClockRequestIntervalNs = 20'000'000;
constexpr int64_t kFirstClockRequestsIntervalNs = 10'000'000;
constexpr int64_t kMinReceiveWaitNs = 200'000;
constexpr int64_t kRenderLogDrainNs = 100'000'000;

// VORLIND_OVRA_CLOCK_DUMP names a folder for a diagnostic: every clock round trip's four stamps
// ("R t1 t2 t3 t4") and the offset given for every period start timed on the sender's clock
// ("P at offset"), one file a process. Without it, nothing is written.
FILE* clockDump() {
    static FILE* const file = [] {
        const char* dir = std::getenv("VORLIND_OVRA_CLOCK_DUMP");
        if (!dir || !*dir) return static_cast<FILE*>(nullptr);
        const std::string path = std::string(dir) + "/clock-" + std::to_string(::getpid()) + ".txt";
        return std::fopen(path.c_str(), "a");
    }();
    return file;
}

// " (N similar lines held back)" for a throttled line that follows held-back ones.
std::string heldBack(uint64_t admitted) {
    if (admitted <= 1) return {};
    return " (" + std::to_string(admitted - 1) + " similar lines held back)";
}

std::string addressText(uint32_t addrNetwork, uint16_t portHost) {
    char ip[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addrNetwork;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    char text[64];
    std::snprintf(text, sizeof text, "%s:%u", ip, static_cast<unsigned>(portHost));
    return text;
}

}  // namespace

ReceiverClock ReceiverClock::real() {
    return {[] {
                return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
            },
            [] {
                return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
            }};
}

PacketReceiver::~PacketReceiver() { stop(); }

void PacketReceiver::start(UdpSocket socket, AudioRingBuffer& ring, TimingQueue& queue) {
    socket_ = std::move(socket);
    ring_ = &ring;
    queue_ = &queue;
    started_ = false;
    counterBase_ = 0;
    pending_ = {};
    terminated_ = false;
    suspended_ = false;
    active_ = false;
    stopRequested_ = false;
    received_ = dropped_ = missing_ = silence_ = holes_ = 0;
    ringFull_ = 0;
    altPackets_ = altDistinct_ = 0;
    timestampValid_ = false;
    anchorFrame_ = anchorNs_ = anchorReceiveNs_ = 0;
    phFrame_ = phSender_ = phSenderDelay_ = phReceive_ = phDiff_ = phDiffNet_ = 0;
    locked_ = false;
    knownAltCount_ = 0;
    inStall_ = false;
    refusing_ = false;
    lateRun_ = 0;
    jumpAt_ = -1;
    resume_ = {};
    resumeOnLock_ = false;
    // Stale datagrams go before start() returns, so that nothing sent after it is lost.
    socket_.drain();
    // Nothing to watch until a sender's stream comes: the first receive waits for it.
    watching_ = false;
    arriving_ = false;
    socket_.set_receive_timeout_ms(0);
    clockRequestDueNs_ = 0;
    resendDueNs_ = 0;
    turnaround_ = {};
    lastPacketSteadyNs_ = lastAudioSteadyNs_ = clock_.steadyNs();
    offered_ = false;
    timestampsEnabled_ = socket_.enable_receive_timestamps();
    previousReturnNs_ = clock_.steadyNs();
    platform::ThreadConfig tc;
    tc.name = "ovra-recv";
    tc.priority = 63;
    thread_.start([this] { run(); }, tc);
}

void PacketReceiver::stop() {
    stopRequested_ = true;
    socket_.close();
    thread_.join();
    // The descriptor itself goes only now, when no receive can be inside it any more.
    socket_.release();
    // Lines a render thread queued while nothing arrived were not written by a waiting
    // receive.
    drain_render_log();
    if (clockBook_) clockBook_->keep(clockAddr_, offsets_);
}

void PacketReceiver::swap_ring(AudioRingBuffer& ring, TimingQueue& queue) {
    ring_ = &ring;
    queue_ = &queue;
    started_ = false;
    counterBase_ = 0;
    pending_ = {};
    resume_ = {};
    resumeOnLock_ = false;
}

void PacketReceiver::reset_source_lock() {
    locked_ = false;
    knownAltCount_ = 0;
}

StreamMetadata PacketReceiver::metadata_snapshot() const {
    std::lock_guard<std::mutex> lock(metadataMutex_);
    return metadata_;
}

std::string PacketReceiver::locked_source_str() const {
    if (!locked_.load()) return {};
    return addressText(lockedAddr_.load(), lockedPort_.load());
}

PhaseStats PacketReceiver::phase_stats() const {
    constexpr auto r = std::memory_order_relaxed;
    PhaseStats s;
    s.timestampValid = timestampValid_.load(r);
    s.anchorFrameCount = anchorFrame_.load(r);
    s.anchorTimeNs = anchorNs_.load(r);
    s.anchorReceiveNs = anchorReceiveNs_.load(r);
    s.frameCount = phFrame_.load(r);
    s.senderNs = phSender_.load(r);
    s.senderPlusDelayNs = phSenderDelay_.load(r);
    s.receiveNs = phReceive_.load(r);
    s.receiveMinusSender = phDiff_.load(r);
    s.receiveMinusSenderMinusDelay = phDiffNet_.load(r);
    return s;
}

void PacketReceiver::pushPeriodStart() {
    if (!pending_.open) return;
    pending_.open = false;
    // Its arrival would place it later by its time on the wire than the ones the sender's
    // clock places: without its clock word it is left out, as if lost.
    if (pending_.awaitingClock) return;
    TimingSnapshot s;
    s.ringPosition = pending_.ringPosition;
    s.time = pending_.time;
    s.flags = pending_.flags;
    s.heardLead = pending_.heardLead;
    s.senderTimed = pending_.senderTimed;
    s.clockOffset = pending_.clockOffset;
    s.clockSlope = offsets_.slope() * 1e-9;
    (void)queue_->push(s);
}

void PacketReceiver::markTerminated() {
    historyFrames_ = 0;  // the next stream's losses are not concealed with this one's audio
    // Where the stream would go on, should its sender's audio continue after all.
    resume_ = {};
    if (locked_.load() && started_ && ring_) {
        resume_.valid = true;
        resume_.addr = lockedAddr_.load();
        resume_.port = lockedPort_.load();
        resume_.counterBase = counterBase_;
    }
    terminated_ = true;
    active_ = false;
    started_ = false;
    pending_ = {};
    counterBase_ = 0;
    timestampValid_ = false;
    locked_ = false;
    knownAltCount_ = 0;
}

void PacketReceiver::run() {
    Packet packet(kPacketBytes);
    // The steady clock is read once a turn, right after the receive: what the turn does
    // (a clock request's stamp, the next wait) goes by that reading.
    int64_t turnNs = 0;
    while (!stopRequested_.load()) {
        sockaddr_in from{};
        int64_t kernelNs = 0;
        askAgain(turnNs);
        const int64_t waitNs = receiveWaitNs(turnNs);
        const int n = waitNs < 0 || socket_.await_readable(waitNs)
                          ? socket_.receive_from(packet.receive_buffer(), from, kernelNs)
                          : 0;
        // One reading of each clock per datagram: the pair also maps the kernel's stamp
        // (system clock) onto the steady clock.
        const int64_t steadyNow = clock_.steadyNs();
        turnNs = steadyNow;
        const int64_t systemNow = clock_.systemNs();
        watchdog(steadyNow);
        requestClock(steadyNow);
        // What the render thread had to say, written here off its real-time path.
        if (steadyNow - lastDrainNs_ >= kRenderLogDrainNs) {
            lastDrainNs_ = steadyNow;
            drain_render_log();
        }
        if (n <= 0) {
            if (stopRequested_.load()) break;
            previousReturnNs_ = steadyNow;
            afterTurn();
            continue;
        }
        diagnoseStall(steadyNow, systemNow, kernelNs > 0 && timestampsEnabled_ ? kernelNs : 0);
        packet.set_received_length(n);
        // Only a well-formed packet has any effect: a stray or damaged datagram neither
        // takes nor keeps the lock.
        if (!packet.validate_magic()) {
            afterTurn();
            continue;
        }
        const Claim claim = claimOf(packet);
        if (claim == Claim::None) {
            afterTurn();
            continue;
        }
        const int64_t arrivalNs = kernelNs > 0 ? kernelNs : systemNow;
        const int64_t arrivalSteadyNs = steady_arrival_ns(steadyNow, systemNow, kernelNs);
        if (!checkSource(from, claim == Claim::Audio, steadyNow)) {
            offerDescriptor(packet, from, arrivalNs, arrivalSteadyNs);
            afterTurn();
            continue;
        }
        lastPacketSteadyNs_ = steadyNow;
        if (claim == Claim::Audio) lastAudioSteadyNs_ = steadyNow;
        if (takeOffer_) {
            // The format its audio is in, as its descriptor before the lock announced it.
            takeOffer_ = false;
            handle(offeredPacket_, offeredArrivalNs_, offeredArrivalSteadyNs_);
            ++received_;
        }
        handle(packet, arrivalNs, arrivalSteadyNs);
        // Counted once handled, so that a reader who sees the count sees its effects.
        ++received_;
        afterTurn();
    }
}

void PacketReceiver::afterTurn() {
    const bool arriving = active_.load() && !suspended_.load();
    if (arriving != arriving_.load()) {
        arriving_ = arriving;
        if (onArrival_) onArrival_(arriving);
    }
    // The watchdog and the clock requests need the receive to come back now and then; with
    // neither a stream nor a lock there is nothing they could do.
    const bool watch = active_.load() || locked_.load();
    if (watch == watching_) return;
    watching_ = watch;
    if (!watch) drain_render_log();
}

void PacketReceiver::watchdog(int64_t steadyNow) {
    if (active_.load() && steadyNow - lastPacketSteadyNs_ > kWatchdogNs) {
        if (const uint64_t lines = lines_.admit("watchdog"); lines != 0)
            log("Watchdog: no packets for %lld ms — treating as stream terminated%s",
                static_cast<long long>((steadyNow - lastPacketSteadyNs_) / 1000000),
                heldBack(lines).c_str());
        markTerminated();
    }
}

PacketReceiver::Claim PacketReceiver::claimOf(const Packet& p) {
    // The end or a pause of a stream only counts from the sender it comes from.
    if (p.has_flag(FL_TERMINATE) || p.has_flag(FL_SUSPEND)) return Claim::Control;
    switch (p.type()) {
        case PT_DESCRIPTOR:
            return p.validate_descriptor() ? Claim::Control : Claim::None;
        case PT_AUDIO:
            return p.validate_audio_data() ? Claim::Audio : Claim::None;
        case PT_METADATA:
            // A few bytes a second of these would cost any host nothing: they describe the
            // locked sender's stream, and never make one.
            return p.validate_metadata() ? Claim::Control : Claim::None;
        case PT_CLOCK:
            return p.validate_clock() ? Claim::Control : Claim::None;
        default:
            return Claim::None;
    }
}

void PacketReceiver::offerDescriptor(const Packet& p, const sockaddr_in& from, int64_t arrivalNs,
                                     int64_t arrivalSteadyNs) {
    if (p.type() != PT_DESCRIPTOR || p.has_flag(FL_TERMINATE) || p.has_flag(FL_SUSPEND) ||
        !p.validate_descriptor())
        return;
    const std::span<const uint8_t> wire = p.wire_data().first(kDescriptorBytes);
    std::copy(wire.begin(), wire.end(), offeredPacket_.receive_buffer().begin());
    offeredPacket_.set_received_length(static_cast<int>(kDescriptorBytes));
    offeredAddr_ = from.sin_addr.s_addr;
    offeredPort_ = ntohs(from.sin_port);
    offeredArrivalNs_ = arrivalNs;
    offeredArrivalSteadyNs_ = arrivalSteadyNs;
    offered_ = true;
}

bool PacketReceiver::checkSource(const sockaddr_in& from, bool streams, int64_t steadyNow) {
    const uint32_t addr = from.sin_addr.s_addr;
    const uint16_t port = ntohs(from.sin_port);
    if (locked_.load()) {
        if (addr == lockedAddr_.load() && port == lockedPort_.load()) return true;
        // A locked sender that has gone quiet holds nothing: the next one that streams
        // takes over, so a stray packet before the real stream, or a sender that stopped
        // without saying so, never keeps the stream silent.
        if (streams && steadyNow - lastAudioSteadyNs_ > kLockHoldNs) {
            if (const uint64_t n = lines_.admit("released"); n != 0)
                log("Source %s silent for %lld ms, released%s",
                    addressText(lockedAddr_.load(), lockedPort_.load()).c_str(),
                    static_cast<long long>((steadyNow - lastAudioSteadyNs_) / 1000000),
                    heldBack(n).c_str());
            // A stream that was playing ends here, so that the next one resumes the output.
            if (active_.load()) markTerminated();
        } else {
            ++altPackets_;
            const uint64_t key = static_cast<uint64_t>(ntohl(addr)) * 65536 + port;
            for (int i = 0; i < knownAltCount_; ++i)
                if (knownAltKeys_[i] == key) return false;
            if (knownAltCount_ < 8) knownAltKeys_[knownAltCount_++] = key;
            ++altDistinct_;
            if (const uint64_t n = lines_.admit("alt"); n != 0)
                log("Ignoring packets from alt source %s (locked to %s)%s",
                    addressText(addr, port).c_str(),
                    addressText(lockedAddr_.load(), lockedPort_.load()).c_str(),
                    heldBack(n).c_str());
            return false;
        }
    }
    if (!streams) return false;
    lockedAddr_ = addr;
    lockedPort_ = port;
    locked_ = true;
    knownAltCount_ = 0;
    takeOffer_ = offered_ && offeredAddr_ == addr && offeredPort_ == port;
    resumeOnLock_ = resume_.valid && resume_.addr == addr && resume_.port == port;
    offered_ = false;
    // A new sender counts its frames from its own start; a sender on another host runs on a
    // clock of its own. One on the same host (a speaker added again, a sender started
    // again) keeps the measured offset, so that its stream lines up as it begins.
    if (!resumeOnLock_) periodTime_ = {};
    if (addr != clockAddr_) {
        // What an earlier receiver measured of this sender's clock, where one did.
        if (clockBook_) clockBook_->keep(clockAddr_, offsets_);
        if (!clockBook_ || !clockBook_->recall(addr, steadyNow, offsets_)) offsets_.reset();
        clockSamples_ = 0;
        clockAddr_ = addr;
        if (onHeardRatio_)
            onHeardRatio_(clockBook_ ? clockBook_->recall_heard_ratio(addr, steadyNow) : 0.0);
    }
    started_ = false;
    counterBase_ = 0;
    pending_ = {};
    timestampValid_ = false;
    {
        // A new sender numbers its metadata afresh; its first record must not be mistaken
        // for a repeat of the previous sender's.
        std::lock_guard<std::mutex> lock(metadataMutex_);
        haveSequence_ = false;
    }
    if (const uint64_t n = lines_.admit("lock"); n != 0)
        log("Locked to source %s%s", addressText(addr, port).c_str(), heldBack(n).c_str());
    return true;
}

void PacketReceiver::handle(Packet& p, int64_t arrivalNs, int64_t arrivalSteadyNs) {
    if (p.has_flag(FL_TERMINATE)) {
        // The end of this stream, in its format; one in another format ends nothing.
        if (rate_ > 0 && p.validate_descriptor() &&
            (p.sender_sample_rate() != rate_ || p.channel_count() != channels_ ||
             p.sample_format() != format_)) {
            if (const uint64_t lines = lines_.admit("foreign-end"); lines != 0)
                log("End of stream in another format than the stream's: ignored%s",
                    heldBack(lines).c_str());
            return;
        }
        markTerminated();
        if (const uint64_t lines = lines_.admit("terminate"); lines != 0)
            log("Received FL_TERMINATE — waiting for new stream%s", heldBack(lines).c_str());
        return;
    }
    if (p.has_flag(FL_SUSPEND)) {
        suspended_ = true;
        started_ = false;
        pending_ = {};
        timestampValid_ = false;
        return;
    }
    suspended_ = false;
    switch (p.type()) {
        case PT_DESCRIPTOR:
            if (p.validate_descriptor()) {
                handleDescriptor(p);
                if (p.descriptor_timestamp_seconds() != 0 ||
                    p.descriptor_timestamp_fraction() != 0) {
                    const int64_t ns =
                        static_cast<int64_t>(p.descriptor_timestamp_seconds()) * 1000000000 +
                        static_cast<int64_t>(
                            (static_cast<uint64_t>(p.descriptor_timestamp_fraction()) *
                             1000000000ull) >>
                            32) -
                        2208988800LL * 1000000000LL;
                    anchorFrame_.store(p.descriptor_timestamp_frame_count(),
                                       std::memory_order_relaxed);
                    anchorNs_.store(ns, std::memory_order_relaxed);
                    anchorReceiveNs_.store(arrivalNs, std::memory_order_relaxed);
                    timestampValid_ = true;
                    heardCounter_ = {true, p.descriptor_timestamp_frame_count(), arrivalSteadyNs};
                }
            }
            break;
        case PT_METADATA:
            handleMetadata(p);
            break;
        case PT_CLOCK:
            handleClock(p, arrivalSteadyNs);
            break;
        case PT_AUDIO:
            handleAudio(p, arrivalNs, arrivalSteadyNs);
            break;
        default:
            break;
    }
}

int64_t PacketReceiver::receiveWaitNs(int64_t steadyNow) const {
    // With neither a stream nor a lock the receive waits for the next datagram however long
    // that is (-1); else no longer than until the next request is due, and a second at most
    // for the watchdog.
    if (!watching_) return -1;
    // A request due already waits for the first round trips' own pace.
    int64_t due = clockRequestDueNs_ > steadyNow ? clockRequestDueNs_ : 0;
    if (resendDueNs_ > 0 && (due == 0 || resendDueNs_ < due)) due = resendDueNs_;
    // Not less than kMinReceiveWaitNs: a wake-up that came just short of its time does not
    // turn the loop over and over.
    if (due > 0 && steadyNow > 0)
        return std::clamp<int64_t>(due - steadyNow, kMinReceiveWaitNs, 1'000'000'000);
    return 1'000'000'000;
}

void PacketReceiver::requestClock(int64_t steadyNow) {
    if (!locked_.load()) return;
    if (clockSamples_.load(std::memory_order_relaxed) < 2 * ClockOffsetFilter::kMinSamples) {
        if (steadyNow - lastClockRequestNs_ < kFirstClockRequestsIntervalNs) return;
    } else if (clockRequestDueNs_ > 0) {
        if (steadyNow < clockRequestDueNs_) return;
    } else if (steadyNow - lastClockRequestNs_ < kClockRequestIntervalNs) {
        return;
    }
    lastClockRequestNs_ = steadyNow;
    clockRequestDueNs_ = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = lockedAddr_.load();
    to.sin_port = htons(lockedPort_.load());
    clockRequest_.init_clock(kClockRequest, 0, steadyNow, 0, 0);
    (void)socket_.send_to(clockRequest_.wire_data(), to);
}

bool PacketReceiver::requestResend(int32_t frame, int64_t frames, int64_t steadyNow) {
    // A loss longer than this would not come back before the reader gets there.
    if (frames > kMaxResendFrames || !locked_.load() || !resendBudget_.take(steadyNow))
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = lockedAddr_.load();
    to.sin_port = htons(lockedPort_.load());
    resendRequest_.init_resend(frame, static_cast<int32_t>(frames));
    (void)socket_.send_to(resendRequest_.wire_data(), to);
    return true;
}

void PacketReceiver::askAgain(int64_t steadyNow) {
    resendDueNs_ = 0;
    if (!ring_ || !started_ || !locked_.load() || rate_ <= 0 || steadyNow <= 0) return;
    // Where a repair must be ahead of, as repairConcealed has it.
    const int64_t reader = static_cast<int64_t>(ring_->total_frames_read() + ring_->reader_chunk() +
                                                kRepairSlackFrames);
    const auto due = [&](int64_t at) {
        if (resendDueNs_ == 0 || at < resendDueNs_) resendDueNs_ = at;
    };
    for (ConcealedRanges::Range& r : concealed_.ranges) {
        // One too long to ask for (requestResend refuses it) is not woken for again and again.
        if (r.to <= r.from || r.asks >= kMaxResendAsks || r.to - r.from > kMaxResendFrames)
            continue;
        const int64_t ahead = (r.from - reader) * 1'000'000'000 / rate_;
        switch (resend_ask(r.asks, steadyNow - r.askedNs, ahead, turnaround_)) {
            case ResendAsk::GiveUp:
                r.asks = kMaxResendAsks;
                break;
            case ResendAsk::Wait:
                due(r.askedNs + turnaround_.retry_after_ns());
                break;
            case ResendAsk::Now:
                if (requestResend(static_cast<int32_t>(counterBase_ + r.from), r.to - r.from,
                                  steadyNow)) {
                    ++r.asks;
                    r.askedNs = steadyNow;
                    due(steadyNow + turnaround_.retry_after_ns());
                } else {
                    // Over budget: the next token.
                    due(steadyNow + static_cast<int64_t>(1e9 / ResendBudget::kPerSecond));
                }
                break;
        }
    }
}

void PacketReceiver::handleClock(const Packet& p, int64_t arrivalSteadyNs) {
    if (p.clock_kind() == kClockPeriod) {
        periodTime_ = {true, p.clock_frame(), p.clock_time(0), p.clock_time(1)};
        if (!pending_.open || pendingFrame_ != p.clock_frame()) return;
        // It came after its period's first audio.
        takeHeardWord(p.clock_time(1));
        double local = 0, offset = 0;
        if (pending_.awaitingClock && senderTime(p.clock_time(0), arrivalSteadyNs, local, offset)) {
            pending_.time = local;
            pending_.clockOffset = offset;
            pending_.awaitingClock = false;
            pending_.senderTimed = true;
            if (ring_ &&
                period_start_due(pending_, static_cast<int64_t>(ring_->total_frames_written())))
                pushPeriodStart();
        }
        return;
    }
    if (p.clock_kind() != kClockReply) return;
    ClockSample sample;
    if (!clock_sample(p.clock_time(0), p.clock_time(1), p.clock_time(2), arrivalSteadyNs, sample))
        return;
    // The sender holds a clock request until its next period, a resend request not: what a
    // resend takes is the round trip without the hold.
    turnaround_.add(sample.rttNs);
    offsets_.add(sample);
    if (FILE* dump = clockDump())
        std::fprintf(dump, "R %lld %lld %lld %lld\n", static_cast<long long>(p.clock_time(0)),
                     static_cast<long long>(p.clock_time(1)),
                     static_cast<long long>(p.clock_time(2)),
                     static_cast<long long>(arrivalSteadyNs));
    clockSamples_.fetch_add(1, std::memory_order_relaxed);
}

void PacketReceiver::handleDescriptor(const Packet& p) {
    const int32_t rate = p.sender_sample_rate();
    const int32_t period = p.sender_period_size();
    const int ch = p.channel_count();
    const uint8_t fmt = p.sample_format();
    bool changed = true;
    if (rate_ > 0 && rate == rate_ && ch == channels_ && fmt == format_)
        changed = period != period_;
    rate_ = rate;
    period_ = period;
    channels_ = ch;
    format_ = fmt;
    const bool wasTerminated = terminated_.exchange(false);
    if (changed) {
        started_ = false;
        counterBase_ = 0;
        pending_ = {};
        timestampValid_ = false;
        if (onConfig_) onConfig_(rate, ch, static_cast<SampleFormat>(fmt), period);
    } else if (wasTerminated && onResumed_) {
        onResumed_();
    }
}

void PacketReceiver::handleMetadata(const Packet& p) {
    if (!p.validate_metadata() || p.metadata_version() != 1) return;
    const uint32_t seq = p.metadata_sequence();
    {
        std::lock_guard<std::mutex> lock(metadataMutex_);
        if (haveSequence_ && seq == lastSequence_) return;
    }
    StreamMetadata m = decode_metadata_tlv(p.metadata_payload());
    {
        std::lock_guard<std::mutex> lock(metadataMutex_);
        metadata_ = m;
        lastSequence_ = seq;
        haveSequence_ = true;
    }
    if (onMetadata_) onMetadata_(m);
}

void PacketReceiver::handleAudio(const Packet& p, int64_t arrivalNs, int64_t arrivalSteadyNs) {
    if (!p.validate_audio_data() || !ring_ || !queue_) return;
    AudioRingBuffer& ring = *ring_;
    const int ch = p.channel_count();
    const int n = p.num_frames();
    if (static_cast<size_t>(ch) != ring.channels() || static_cast<size_t>(n) > ring.capacity()) {
        ++dropped_;
        return;
    }
    if (!started_ && resumeOnLock_) {
        // A terminate that its sender's stream runs on after came from elsewhere (any host
        // can send one from the sender's address): the stream goes on as if it never came.
        resumeOnLock_ = false;
        const int64_t written = static_cast<int64_t>(ring.total_frames_written());
        const int64_t gap = static_cast<int64_t>(p.frame_count()) - (resume_.counterBase + written);
        if (gap >= 0 && gap <= 2 * static_cast<int64_t>(period_)) {
            started_ = true;
            counterBase_ = resume_.counterBase;
            active_ = true;
            terminated_ = false;
            if (const uint64_t lines = lines_.admit("ignored-end"); lines != 0)
                log("End of stream from %s followed by its audio: ignored%s",
                    addressText(resume_.addr, resume_.port).c_str(), heldBack(lines).c_str());
        }
        resume_ = {};
    }
    if (started_ && terminated_.load() &&
        starts_again_after_end(
            static_cast<int64_t>(p.frame_count()) -
                (counterBase_ + static_cast<int64_t>(ring.total_frames_written())),
            rate_)) {
        // Its sender ended the stream and began another, counting from its own start.
        started_ = false;
        pending_ = {};
        queue_->request_flush();
    }
    if (!started_) {
        started_ = true;
        // This packet goes where the ring is: a stream that begins on a ring the last one
        // left audio in is not behind it.
        counterBase_ = static_cast<int64_t>(p.frame_count()) -
                       static_cast<int64_t>(ring.total_frames_written());
        active_ = true;
        lastWrittenArrivalNs_ = arrivalSteadyNs;
        lateRun_ = 0;
        jumpAt_ = -1;
        concealed_.clear();
        if (terminated_.exchange(false) && onResumed_) onResumed_();
    }
    const int64_t written = static_cast<int64_t>(ring.total_frames_written());
    const int64_t gap = static_cast<int64_t>(p.frame_count()) - (counterBase_ + written);
    const int64_t freeFrames =
        static_cast<int64_t>(ring.capacity()) - static_cast<int64_t>(ring.frames_available());
    GapAction action = classify_gap(gap, rate_, freeFrames, n);
    if (action == GapAction::FillSilence &&
        !plausible_forward_gap(gap, arrivalSteadyNs - lastWrittenArrivalNs_, rate_, period_)) {
        ++dropped_;
        if (const uint64_t lines = lines_.admit("ahead"); lines != 0)
            log("Packet %lld frames ahead of its time from the locked source, dropped%s",
                static_cast<long long>(gap), heldBack(lines).c_str());
        return;
    }
    if (action == GapAction::DropLate) {
        // Where this packet would have been in the ring, and whether the late ones run on.
        const int64_t at = written + gap;
        lateRun_ = lateRun_ > 0 && at == lateNext_ ? lateRun_ + 1 : 1;
        lateNext_ = at + n;
        if (repairConcealed(p, ring, at)) return;
        if (!follow_late_run(lateRun_, lateNext_, jumpAt_)) {
            ++dropped_;
            return;
        }
        // The jump before was forged: the stream goes on from these packets, after the
        // silence the jump left in the ring.
        if (const uint64_t lines = lines_.admit("behind"); lines != 0)
            log("Stream runs on %lld frames behind a jump ahead: following it%s",
                static_cast<long long>(-gap), heldBack(lines).c_str());
        counterBase_ = static_cast<int64_t>(p.frame_count()) - written;
        concealed_.clear();
        pending_ = {};
        queue_->request_flush();
        jumpAt_ = -1;
        action = GapAction::InOrder;
    }
    lateRun_ = 0;
    switch (action) {
        case GapAction::InOrder:
        case GapAction::DropLate:
            break;
        case GapAction::Rebase:
            if (const uint64_t lines = lines_.admit("rebase"); lines != 0)
                log("Counter discontinuity (gap=%lld), re-basing stream%s",
                    static_cast<long long>(gap), heldBack(lines).c_str());
            counterBase_ = static_cast<int64_t>(p.frame_count()) - written;
            concealed_.clear();
            if (gap > 0) add_capped(missing_, missing_packets(gap, period_));
            pending_ = {};
            queue_->request_flush();
            if (onResumed_) onResumed_();
            break;
        case GapAction::FillSilence:
            add_capped(missing_, missing_packets(gap, period_));
            writeConcealment(ring, gap);
            concealed_.add(written, written + gap);
            add_capped(holes_, 1);
            if (requestResend(static_cast<int32_t>(counterBase_ + written), gap, arrivalSteadyNs)) {
                concealed_.newest().asks = 1;
                concealed_.newest().askedNs = arrivalSteadyNs;
            }
            jumpAt_ = written + gap;
            add_capped(silence_, gap);
            if (gap >= period_) {
                pending_ = {};
                queue_->request_flush();
            }
            break;
    }
    if (static_cast<int64_t>(ring.capacity()) - static_cast<int64_t>(ring.frames_available()) < n) {
        // The reader has stopped taking frames (no device, or a stalled one): what it has not
        // played stays, and the stream goes on from the next packet that fits, as if this one
        // had been written, so that the queue never grows past the ring.
        ++dropped_;
        ringFull_.fetch_add(1);
        counterBase_ += n;
        concealed_.clear();
        pending_ = {};
        queue_->request_flush();
        if (!refusing_) {
            refusing_ = true;
            if (const uint64_t lines = lines_.admit("full"); lines != 0)
                log("Receive ring full (%d frames unplayed), dropping packets%s",
                    static_cast<int>(ring.frames_available()), heldBack(lines).c_str());
        }
        return;
    }
    refusing_ = false;
    // When the sender began this packet's period, by this packet.
    const double delayS =
        static_cast<double>(std::clamp<int32_t>(p.transmit_delay_us(), 0, 1000000)) * 1e-6;
    double periodStart = static_cast<double>(arrivalSteadyNs) * 1e-9 - delayS;
    // With the sender's clock measured, its own time of the period start, on this clock:
    // what the packet spent on the wire is then not taken for the listener's lead. Its clock
    // packet may come after the period's audio (a link that reorders): the period start then
    // waits for it until the next period begins.
    bool awaitClock = false, senderTimed = false;
    double clockOffset = 0;
    // Clock words that stopped coming (a sender started again without them) are not awaited.
    const int64_t sinceWord = static_cast<int32_t>(static_cast<uint32_t>(p.frame_count()) -
                                                   static_cast<uint32_t>(periodTime_.frame));
    if (p.has_flag(FL_PERIOD_START) && periodTime_.valid && offsets_.ready() &&
        std::abs(sinceWord) <= 8 * static_cast<int64_t>(period_)) {
        double local = 0;
        senderTimed = periodTime_.frame == p.frame_count() &&
                      senderTime(periodTime_.senderNs, arrivalSteadyNs, local, clockOffset);
        if (senderTimed)
            periodStart = local;
        else
            awaitClock = true;
    }
    const int64_t position = static_cast<int64_t>(ring.total_frames_written());
    if (period_start_due(pending_, position)) pushPeriodStart();
    if (p.has_flag(FL_PERIOD_START)) {
        // The next clock request goes half a period after the sender's period came, between
        // its bursts: one sent as they come waits behind them wherever the link queues (a
        // half-duplex radio, a bridge's single queue), and its way out would seem longer than
        // the way back, the offset off by half the difference. One a period: the sender
        // answers just before its next burst, and answers sent together wait behind one
        // another on such a link (four a period put the way back 2 ms longer than the way out
        // on a 20 ± 10 ms link, where one puts it 0.3 ms).
        if (rate_ > 0)
            clockRequestDueNs_ =
                arrivalSteadyNs + static_cast<int64_t>(period_) * 500'000'000 / rate_;
        pushPeriodStart();
        pending_ = open_period_start(position, period_, periodStart, p.flags());
        pending_.awaitingClock = awaitClock;
        pending_.senderTimed = senderTimed;
        pending_.clockOffset = clockOffset;
        pendingFrame_ = p.frame_count();
        // The descriptor sent just before this period names the frame the sender's listener
        // hears at its start; one from further back (this period's own was lost) does not.
        // A sender whose clock packets say it says it for certain, whatever order the packets
        // came in (a jittering link can bring the descriptor next to the following period).
        if (periodTime_.valid && periodTime_.heardWord != 0) {
            if (periodTime_.frame == p.frame_count()) takeHeardWord(periodTime_.heardWord);
        } else if (heardCounter_.valid && rate_ > 0 &&
                   arrivalSteadyNs - heardCounter_.arrivalNs <
                       static_cast<int64_t>(period_) * 500000000 / rate_) {
            pending_.heardLead = heard_lead(p.frame_count(), heardCounter_.counter, 2 * rate_);
        }
        heardCounter_.valid = false;
        if (timestampValid_.load() && rate_ > 0) {
            constexpr auto r = std::memory_order_relaxed;
            const int64_t senderNs =
                anchorNs_.load(r) +
                (static_cast<int64_t>(p.frame_count()) - anchorFrame_.load(r)) * 1000000000 / rate_;
            const int64_t withDelay = senderNs + static_cast<int64_t>(p.transmit_delay_us()) * 1000;
            phFrame_.store(p.frame_count(), r);
            phSender_.store(senderNs, r);
            phSenderDelay_.store(withDelay, r);
            phReceive_.store(arrivalNs, r);
            phDiff_.store(arrivalNs - senderNs, r);
            phDiffNet_.store(arrivalNs - withDelay, r);
        }
    } else {
        note_period_packet(pending_, position, periodStart);
    }
    for (int done = 0; done < n;) {
        const int run = std::min<int>(n - done, static_cast<int>(ring.contiguous_write_space()));
        float* w = ring.write_pointer();
        for (int c = 0; c < ch; ++c) p.decode_audio(c, done, run, w + c, ch);
        make_playable(w, static_cast<size_t>(run) * static_cast<size_t>(ch));
        ring.advance_write(static_cast<size_t>(run));
        done += run;
    }
    keepHistory(p, ch, n);
    lastWrittenArrivalNs_ = arrivalSteadyNs;
    if (period_start_due(pending_, static_cast<int64_t>(ring.total_frames_written())) &&
        !pending_.awaitingClock)
        pushPeriodStart();
}

void PacketReceiver::takeHeardWord(int64_t word) {
    int32_t counter = 0;
    if (rate_ > 0 && clock_heard_counter(word, counter))
        pending_.heardLead = heard_lead(pendingFrame_, counter, 2 * rate_);
}

bool PacketReceiver::senderTime(int64_t senderNs, int64_t arrivalSteadyNs, double& local,
                                double& offsetS) const {
    int64_t offset = 0;
    if (!offsets_.offset_at(arrivalSteadyNs, offset)) return false;
    if (FILE* dump = clockDump())
        std::fprintf(dump, "P %lld %lld\n", static_cast<long long>(arrivalSteadyNs),
                     static_cast<long long>(offset));
    const int64_t at = senderNs - offset;
    // Not after the packet that tells it came (beyond what the measurement may be off by),
    // nor long before (a clock that jumped).
    if (at - arrivalSteadyNs >= 5'000'000 || arrivalSteadyNs - at >= 1'000'000'000) return false;
    local = static_cast<double>(at) * 1e-9;
    offsetS = static_cast<double>(offset) * 1e-9;
    return true;
}

// The newest frames received, for what a loss is concealed with (receive thread).
void PacketReceiver::keepHistory(const Packet& p, int ch, int n) {
    const size_t need = static_cast<size_t>(kHistoryFrames) * static_cast<size_t>(ch);
    if (history_.size() < need) history_.assign(need, 0.0f);  // once per channel count
    const int keep = std::min(n, kHistoryFrames);
    for (int c = 0; c < ch; ++c) p.decode_audio(c, n - keep, keep, history_.data() + c, ch);
    make_playable(history_.data(), static_cast<size_t>(keep) * static_cast<size_t>(ch));
    historyFrames_ = static_cast<size_t>(keep);
    historyChannels_ = ch;
}

// A packet that came after the ones behind it (a link that reorders, or one sent again) takes
// its place in what concealed it, while the reader is still well short of it.
bool PacketReceiver::repairConcealed(const Packet& p, AudioRingBuffer& ring, int64_t at) {
    const int n = p.num_frames();
    const int ch = p.channel_count();
    if (!concealed_.holds(at, n)) return false;
    // In two runs where it lies across the end of the ring's storage.
    for (int done = 0; done < n;) {
        size_t run = 0;
        float* w =
            ring.rewrite_pointer(static_cast<uint64_t>(at + done), static_cast<size_t>(n - done),
                                 ring.reader_chunk() + kRepairSlackFrames, run);
        if (!w) return false;
        for (int c = 0; c < ch; ++c) p.decode_audio(c, done, static_cast<int>(run), w + c, ch);
        make_playable(w, run * static_cast<size_t>(ch));
        done += static_cast<int>(run);
    }
    add_capped(silence_, -static_cast<int64_t>(n));
    if (concealed_.take(at, n)) add_capped(holes_, -1);
    lateRun_ = 0;
    return true;
}

void PacketReceiver::writeConcealment(AudioRingBuffer& ring, int64_t gap) {
    const size_t ch = ring.channels();
    const size_t length = historyChannels_ == static_cast<int>(ch) ? historyFrames_ : 0;
    for (int64_t done = 0; done < gap;) {
        const size_t run =
            std::min<size_t>(static_cast<size_t>(gap - done), ring.contiguous_write_space());
        conceal(ring.write_pointer(), done, run, gap, rate_, history_.data(), length, ch);
        ring.advance_write(run);
        done += static_cast<int64_t>(run);
    }
}

void PacketReceiver::diagnoseStall(int64_t nowNs, int64_t systemNowNs, int64_t kernelNs) {
    // Socket age needs both clocks on one base; the kernel stamp is on the system clock.
    const double age = kernelNs > 0 ? static_cast<double>(systemNowNs - kernelNs) / 1e6 : -1.0;
    const double gapMs = static_cast<double>(nowNs - previousReturnNs_) / 1e6;
    previousReturnNs_ = nowNs;
    auto summary = [&] {
        const char* reason = oldestAgeMs_ < 0    ? "socket age unavailable"
                             : oldestAgeMs_ > 20 ? "packets were queued — we were late to read them"
                                                 : "nothing was queued — the gap is upstream";
        // Any sender's timing can cause these: one line a minute tells the story.
        if (const uint64_t lines = lines_.admit("stall"); lines != 0)
            log("STALL: gap %.1fms, %d packets drained, oldest waited %.1fms in the socket (%s)%s",
                stallGapMs_, stallBurst_, oldestAgeMs_, reason, heldBack(lines).c_str());
    };
    if (gapMs > 40) {
        if (inStall_) summary();
        inStall_ = true;
        stallGapMs_ = gapMs;
        stallBurst_ = 1;
        oldestAgeMs_ = age;
    } else if (inStall_) {
        if (gapMs > 2) {
            summary();
            inStall_ = false;
        } else {
            ++stallBurst_;
            oldestAgeMs_ = std::max(oldestAgeMs_, age);
        }
    }
}

}  // namespace ovra

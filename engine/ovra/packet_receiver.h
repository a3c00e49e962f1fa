#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/log_throttle.h"
#include "engine/foundation/thread.h"
#include "engine/ovra/audio_ring_buffer.h"
#include "engine/ovra/clock_book.h"
#include "engine/ovra/clock_offset_filter.h"
#include "engine/ovra/concealment_rules.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/period_start_rules.h"
#include "engine/ovra/resend_history.h"
#include "engine/ovra/resend_rules.h"
#include "engine/ovra/stream_metadata.h"
#include "engine/ovra/timing_queue.h"
#include "engine/ovra/udp_socket.h"

namespace ovra {

// The receiver's clocks: the monotonic clock for the watchdog and the timing snapshots,
// the system clock for arrival times without a kernel timestamp and for mapping the
// kernel's arrival stamps (system clock) onto the monotonic one. Each is read once per
// datagram, the steady clock first. Tests step them by hand.
struct ReceiverClock {
    std::function<int64_t()> steadyNs;
    std::function<int64_t()> systemNs;
    static ReceiverClock real();
};

struct PhaseStats {
    bool timestampValid = false;
    int64_t anchorFrameCount = 0, anchorTimeNs = 0, anchorReceiveNs = 0;
    int64_t frameCount = 0, senderNs = 0, senderPlusDelayNs = 0, receiveNs = 0;
    int64_t receiveMinusSender = 0, receiveMinusSenderMinusDelay = 0;
};

// Owns the receive thread "ovra-recv": locks onto one sender, follows its format, writes
// its audio into the ring in sender frame order (silence for lost frames, samples held to
// full scale and non-finite ones silenced), queues a timing snapshot per sender period and
// keeps the latest track metadata. The lock goes to the first sender whose audio is well
// formed, and passes to another sender's audio once the locked one's audio has been silent
// for a second: a descriptor or a track record, which any host can send at no cost, neither
// takes nor keeps it. A sender's descriptor from before its audio took the lock is applied
// when it does, so that its stream starts with its first packet.
//
// Threads: the setters before start(); start() and stop() from one owner thread (never
// the receive thread); swap_ring() only from inside the config callback (receive thread);
// the callbacks run on the receive thread; the readers from any thread.
class PacketReceiver {
public:
    using ConfigCallback =
        std::function<void(int sampleRate, int channels, SampleFormat format, int periodSize)>;

    PacketReceiver() = default;
    ~PacketReceiver();
    PacketReceiver(const PacketReceiver&) = delete;
    PacketReceiver& operator=(const PacketReceiver&) = delete;

    void set_config_callback(ConfigCallback fn) { onConfig_ = std::move(fn); }
    void set_stream_resumed_callback(std::function<void()> fn) { onResumed_ = std::move(fn); }
    // Told (true) when a sender's audio begins to arrive and (false) when it stops coming: it
    // ended, paused, or the watchdog gave it up.
    void set_arrival_callback(std::function<void(bool arriving)> fn) { onArrival_ = std::move(fn); }
    void set_metadata_callback(std::function<void(const StreamMetadata&)> fn) {
        onMetadata_ = std::move(fn);
    }
    void set_clock(ReceiverClock clock) { clock_ = std::move(clock); }
    // Told, when it locks to a sender on another host than before, the rate of that sender's
    // listener an earlier stream measured (0: none), as the clock book has it.
    void set_heard_ratio_callback(std::function<void(double)> fn) { onHeardRatio_ = std::move(fn); }
    // Where the clocks of senders are kept between receivers (before start).
    void set_clock_book(std::shared_ptr<ClockBook> book) { clockBook_ = std::move(book); }

    void start(UdpSocket socket, AudioRingBuffer& ring, TimingQueue& queue);
    void stop();
    void swap_ring(AudioRingBuffer& ring, TimingQueue& queue);
    void reset_source_lock();

    StreamMetadata metadata_snapshot() const;
    bool is_terminated() const { return terminated_.load(); }
    bool is_suspended() const { return suspended_.load(); }
    bool is_active() const { return active_.load(); }
    // A sender's audio is coming (active and not paused).
    bool is_arriving() const { return arriving_.load(); }
    int32_t packets_received() const { return received_.load(); }
    int32_t packets_dropped() const { return dropped_.load(); }
    int32_t packets_missing() const { return missing_.load(); }
    int32_t silence_frames_inserted() const { return silence_.load(); }
    // Stretches of concealment that were not wholly replaced by the packets they stood for.
    int32_t concealed_holes() const { return holes_.load(); }
    // Packets refused because the ring held all it can; the reader starts afresh on a change.
    uint32_t ring_full_count() const { return ringFull_.load(); }
    int32_t alt_source_packets() const { return altPackets_.load(); }
    int32_t alt_source_distinct() const { return altDistinct_.load(); }
    std::string locked_source_str() const;
    // Round trips measured with the locked sender's clock since it was locked.
    int32_t clock_samples() const { return clockSamples_.load(); }
    // The host whose clock it measured last (network order; 0: none); after stop().
    uint32_t clock_host() const { return clockAddr_; }
    PhaseStats phase_stats() const;

private:
    // What a well-formed packet may do to the source lock: audio takes or keeps it; anything
    // else (descriptor, track record, end or pause) only counts from the locked sender.
    enum class Claim { None, Control, Audio };
    static Claim claimOf(const Packet& p);

    void run();
    void watchdog(int64_t steadyNow);
    // After every turn of the receive loop: tells a change of arrival, and lets the receive
    // wait without a time limit while nothing is to be watched (no stream, no lock), so that
    // a receiver nobody sends to does not wake.
    void afterTurn();
    // arrivalNs: on the system clock (display figures); arrivalSteadyNs: on the steady clock
    // (timing snapshots).
    void handle(Packet& p, int64_t arrivalNs, int64_t arrivalSteadyNs);
    void handleDescriptor(const Packet& p);
    void handleMetadata(const Packet& p);
    void handleAudio(const Packet& p, int64_t arrivalNs, int64_t arrivalSteadyNs);
    bool checkSource(const sockaddr_in& from, bool streams, int64_t steadyNow);
    // Keeps the descriptor of a sender that does not hold the lock, for when its audio takes it.
    void offerDescriptor(const Packet& p, const sockaddr_in& from, int64_t arrivalNs,
                         int64_t arrivalSteadyNs);
    void markTerminated();
    void keepHistory(const Packet& p, int ch, int n);
    // Fills a gap of lost frames with what conceals them, not with zeros.
    void writeConcealment(AudioRingBuffer& ring, int64_t gap);
    bool repairConcealed(const Packet& p, AudioRingBuffer& ring, int64_t at);
    // The link's clock measurement: a request to the locked sender now and then, its replies
    // and its period times (receive thread).
    void requestClock(int64_t steadyNow);
    // The receive's time limit: until the next request (clock, or asked again) is due.
    int64_t receiveWaitNs(int64_t steadyNow) const;
    // Asks the locked sender for the frames a fill concealed, while they can still come in
    // time to take its place; false when the request did not go (too long, or over budget).
    bool requestResend(int32_t frame, int64_t frames, int64_t steadyNow);
    // Asks again for what is still concealed once its answer is overdue (a request or its
    // answer lost on the way), while an answer can still land ahead of the reader.
    void askAgain(int64_t steadyNow);
    void handleClock(const Packet& p, int64_t arrivalSteadyNs);
    // The pending period's heard lead from its clock packet's word, when it has one.
    void takeHeardWord(int64_t word);
    // A time on the sender's clock on this one (seconds), when the offset is known and the
    // time plausible for a packet that arrived at arrivalSteadyNs.
    bool senderTime(int64_t senderNs, int64_t arrivalSteadyNs, double& local,
                    double& offsetS) const;
    // Queues the pending period start, if any (receive thread).
    void pushPeriodStart();
    void diagnoseStall(int64_t nowNs, int64_t systemNowNs, int64_t kernelNs);

    ReceiverClock clock_ = ReceiverClock::real();
    UdpSocket socket_;
    AudioRingBuffer* ring_ = nullptr;
    TimingQueue* queue_ = nullptr;
    ConfigCallback onConfig_;
    std::function<void()> onResumed_;
    std::function<void(bool)> onArrival_;
    std::function<void(const StreamMetadata&)> onMetadata_;
    std::function<void(double)> onHeardRatio_;

    mutable std::mutex metadataMutex_;
    StreamMetadata metadata_;
    uint32_t lastSequence_ = 0;
    bool haveSequence_ = false;

    std::atomic<bool> terminated_{false}, suspended_{false}, active_{false}, stopRequested_{false};
    std::atomic<bool> arriving_{false};
    std::atomic<int32_t> received_{0}, dropped_{0}, missing_{0}, silence_{0}, holes_{0};
    std::atomic<int32_t> altPackets_{0}, altDistinct_{0};
    std::atomic<uint32_t> ringFull_{0};

    // Receive thread only.
    bool started_ = false;
    int64_t counterBase_ = 0;
    int32_t rate_ = 0, period_ = 0, channels_ = 0;
    uint8_t format_ = 2;
    int64_t lastPacketSteadyNs_ = 0;  // any packet of the locked sender (the watchdog)
    int64_t lastAudioSteadyNs_ = 0;   // its audio (the lock's hold)
    bool watching_ = false;           // the receive wait has its time limit
    Packet offeredPacket_{static_cast<int>(kDescriptorBytes)};
    bool offered_ = false, takeOffer_ = false;
    uint32_t offeredAddr_ = 0;
    uint16_t offeredPort_ = 0;
    int64_t offeredArrivalNs_ = 0, offeredArrivalSteadyNs_ = 0;
    int64_t previousReturnNs_ = 0;
    int64_t lastDrainNs_ = 0;
    bool timestampsEnabled_ = false;
    bool inStall_ = false;
    bool refusing_ = false;  // the ring was full at the last audio packet
    // The forward-gap checks: when audio was last written (steady clock), and the late
    // packets in a row (where the next one would go in the ring) since the last fill, which
    // led up to the ring frame jumpAt_.
    int64_t lastWrittenArrivalNs_ = 0;
    int lateRun_ = 0;
    int64_t lateNext_ = 0;
    int64_t jumpAt_ = -1;
    ConcealedRanges concealed_;  // the last fills, for packets that come after them
    Packet resendRequest_{static_cast<int>(kResendBytes)};
    ResendBudget resendBudget_;
    TurnaroundEstimate turnaround_;  // the clock requests' answers
    int64_t resendDueNs_ = 0;        // the next ask again; 0: none
    // The stream a terminate ended, for when its sender's audio goes on in order after it.
    struct ResumePoint {
        bool valid = false;
        uint32_t addr = 0;
        uint16_t port = 0;
        int64_t counterBase = 0;
    } resume_;
    bool resumeOnLock_ = false;
    // The last frames received (interleaved), what a loss is concealed with.
    static constexpr int kHistoryFrames = 512;
    std::vector<float> history_;
    size_t historyFrames_ = 0;
    int historyChannels_ = 0;
    // The locked sender's clock against this one, and when it began its latest period.
    ClockOffsetFilter offsets_;
    uint32_t clockAddr_ = 0;  // the host offsets_ measures
    std::shared_ptr<ClockBook> clockBook_;
    Packet clockRequest_{static_cast<int>(kClockBytes)};
    int64_t lastClockRequestNs_ = 0;
    int64_t clockRequestDueNs_ = 0;  // half a period after the latest period start; 0: none
    struct PeriodTime {
        bool valid = false;
        int32_t frame = 0;
        int64_t senderNs = 0;
        int64_t heardWord = 0;  // clock_heard_word
    } periodTime_;
    std::atomic<int32_t> clockSamples_{0};
    double stallGapMs_ = 0, oldestAgeMs_ = 0;
    int stallBurst_ = 0;
    PendingPeriodStart pending_;
    int32_t pendingFrame_ = 0;  // the sender's counter at the pending period's start
    // The frame a descriptor said the sender's listener hears, for the period start that
    // follows it.
    struct HeardCounter {
        bool valid = false;
        int32_t counter = 0;
        int64_t arrivalNs = 0;  // steady clock
    } heardCounter_;
    uint64_t knownAltKeys_[8] = {};
    int knownAltCount_ = 0;
    // Lines any sender can cause, a few a minute each.
    player::LogThrottle lines_{{60000, 5, 30, 16}};

    // Written on the receive thread, read for display elsewhere.
    std::atomic<bool> locked_{false};
    std::atomic<uint32_t> lockedAddr_{0};
    std::atomic<uint16_t> lockedPort_{0};
    std::atomic<bool> timestampValid_{false};
    std::atomic<int64_t> anchorFrame_{0}, anchorNs_{0}, anchorReceiveNs_{0};
    std::atomic<int64_t> phFrame_{0}, phSender_{0}, phSenderDelay_{0}, phReceive_{0};
    std::atomic<int64_t> phDiff_{0}, phDiffNet_{0};

    platform::Thread thread_;
};

}  // namespace ovra

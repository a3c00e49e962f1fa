#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ovra/audio_ring_buffer.h"
#include "engine/ovra/heard_stamp_rules.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/resend_history.h"
#include "engine/ovra/stream_metadata.h"
#include "engine/ovra/udp_socket.h"

namespace ovra {

// Sends what the local mixer plays to a set of UDP destinations as a paced live-audio
// stream: one period at a time from its ring, cut into packets, with a descriptor every
// ten periods, the track metadata at once after a change and every second, and a
// terminate packet to every destination when it stops.
//
// A tap that says when the local listener hears what it pushes has every period go out with
// a descriptor whose time stamp names the frame that listener hears at the period's start:
// receivers play each frame when it is heard here, however long it waited in this ring or on
// the way. Without that word the descriptor names the period's own frame, every ten periods.
//
// Threads: pushAudio on the tap thread (the ring's producer; it also owns the gain); the
// send thread "ovra-send" (real-time class where the system allows it) consumes the ring; startRamp
// belongs to the tap thread as well (or to the controlling thread while no tap is installed);
// configure, start, stop, the destination and metadata operations from the controlling threads (the
// destinations lock also covers sending). setClock only while stopped.
class LiveSender {
public:
    // The time the send thread paces itself by: the steady clock for periods, deadlines and
    // reports, the wall clock for the descriptor's time stamp. A sending node's audio runs on
    // its own clock, so benchmarks and tests hand in a skewed or stepped one.
    struct Clock {
        std::function<int64_t()> steadyNs;
        std::function<int64_t()> systemNs;
        // Returns once steadyNs() has reached the time, or early after wake().
        std::function<void(int64_t steadyNs)> sleepUntilNs;
        // Ends a sleep early, and every later one at once (stop() calls it); empty when
        // sleeps are short anyway.
        std::function<void()> wake;
        // Waits up to `ns` of this clock's time for a datagram on one of the sockets; true
        // when one came. Empty: the sleeps are sleepUntilNs, and what the destinations sent
        // is answered before the next period.
        std::function<bool(std::span<const int> sockets, int64_t ns)> awaitDatagram;
        static Clock real();
    };

    struct Config {
        int32_t sampleRate = 44100;
        int32_t channels = 2;
        int32_t periodFrames = 1024;
        int32_t maxPacketSize = 1500;
        SampleFormat format = SampleFormat::F32;
    };

    LiveSender() = default;
    ~LiveSender();
    LiveSender(const LiveSender&) = delete;
    LiveSender& operator=(const LiveSender&) = delete;

    bool configure(const Config& config);
    bool start();
    void stop();
    bool isRunning() const { return running_.load(); }
    // False while running.
    bool setClock(Clock clock);

    // heardNs: when the local listener hears the first of these frames, on the send clock's
    // steady time; 0 when the tap cannot say.
    void pushAudio(const float* samples, size_t count, int64_t heardNs = 0) noexcept;
    void startRamp(float from, float to, int ms);

    void addDestination(const std::string& host, int port);
    void removeDestination(const std::string& host, int port);
    void setDestinations(const std::vector<std::pair<std::string, int>>& list);
    void clearDestinations();
    std::vector<std::pair<std::string, int>> destinations() const;
    int destinationCount() const;

    void set_metadata(StreamMetadata m);
    StreamMetadata metadata() const;

    int32_t refused_frames() const { return refused_.load(); }
    int32_t truncated_frames() const { return truncated_.load(); }
    int32_t latency_resyncs() const { return resyncs_.load(); }
    const AudioRingBuffer* ring() const { return ring_.get(); }

private:
    static constexpr int kClockRequestsPerPeriod = 8;
    struct Destination {
        std::string host;
        int port = 0;
        UdpSocket socket;
        ResendBudget resends;
        int repliesLeft = kClockRequestsPerPeriod;  // clock replies still allowed this period
        // Clock requests that came since the last period (when each went, on the requester's
        // clock, and came, on this one), answered just before the next period's packets.
        struct HeldRequest {
            int64_t sentNs = 0, arrivedNs = 0;
        };
        std::array<HeldRequest, kClockRequestsPerPeriod> held{};
        int heldCount = 0;
    };
    // The send thread: run() turns by one period at a time, each section a step of its own on
    // the state it keeps across them (RunState, the send thread's alone).
    struct RunState;
    void run();
    void startRun(RunState& s);
    // Says, once a second at most, what outgoing audio was lost.
    void reportLoss(RunState& s, int64_t nowNs);
    // Every 30 s: the producer's and the send pace's rates, and the ring's fill.
    void reportClocks(RunState& s, int64_t nowNs);
    // Takes the tap's stamps up to ring frame `upTo` (the latest is the mark's).
    void takeStamps(RunState& s, uint64_t upTo);
    // Paced by the listener here: until the next period is due and whole.
    void awaitHeardPeriod(RunState& s);
    void takePeriod(RunState& s);
    // The producer's rate against the nominal one, from the frames the tap pushed.
    void trackProducer(RunState& s, int64_t nowNs);
    // Descriptor, track record, period clock and audio to every destination.
    void sendPeriod(RunState& s);
    void sendMetadata(RunState& s, int64_t periodStartNs);
    // Without the listener's word: sleeps until the next period by this thread's clock.
    void pace(RunState& s);
    void sendToAll(const Packet& p);
    // An audio packet, each copy stamped with the time since the period start as it goes.
    void sendAudioToAll(Packet& p, int64_t periodStartNs);
    void addLocked(const std::string& host, int port);
    // Send thread: sends again at once the audio the destinations asked for, and takes their
    // clock requests (kClockRequestsPerPeriod each a period at most: a peer that floods them
    // gets no more); how many datagrams it read. `period`: a period's packets go next, the
    // clock requests are answered now (a reply sent between the bursts waits behind the last
    // one wherever the link queues, and its way back would seem longer than it is), and a new
    // period's allowance begins.
    int answerClockRequests(bool period);
    // Send thread: sleeps until the time, sending what the destinations ask for as it comes.
    void sleepAnswering(int64_t steadyNs);
    static constexpr int kWatchedSockets = 16;
    void resendTo(Destination& d, const Packet& request);
    // About 450 ms of 1024-frame periods of six packets: what a receiver's buffer can still
    // take back.
    static constexpr int kResendHistoryPackets = 128;

    Config config_;
    Clock clock_ = Clock::real();
    std::unique_ptr<AudioRingBuffer> ring_;
    HeardStampQueue heardStamps_;  // the tap's stamps, taken by the send thread
    std::vector<float> gainScratch_;
    float gain_ = 1.0f, gainStep_ = 1.0f, targetGain_ = 1.0f;

    mutable std::mutex destinationsMutex_;
    std::vector<Destination> destinations_;
    ResendHistory history_;  // send thread, under the destinations lock
    Packet requestIn_{static_cast<int>(kClockBytes) + 64}, replyOut_{static_cast<int>(kClockBytes)};
    mutable std::mutex metadataMutex_;
    StreamMetadata metadata_;
    int32_t metadataVersion_ = 0;

    std::atomic<bool> running_{false}, configured_{false};
    std::thread thread_;
    std::atomic<int32_t> largestPush_{0};
    std::atomic<int32_t> refused_{0}, truncated_{0}, resyncs_{0};
};

}  // namespace ovra

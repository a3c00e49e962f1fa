#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ovra/arrival_time_rules.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/packet_receiver.h"
#include "engine/ovra/receive_gap_rules.h"
#include "engine/ovra/stream_metadata.h"
#include "engine/ovra/udp_socket.h"
#include "tests/engine/ovra/stepped_sender_clock.h"
#include "tests/support/poll.h"

using namespace ovra;

namespace {

int64_t realSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Collects the transport's log lines (written on the receive thread).
struct ReceiverLines {
    std::mutex m;
    std::vector<std::string> all;
    ReceiverLines() {
        set_log_hook([this](const char* l) {
            std::lock_guard<std::mutex> lock(m);
            all.emplace_back(l);
        });
    }
    ~ReceiverLines() { set_log_hook(nullptr); }
    int count(const std::string& fragment) {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(fragment) != std::string::npos;
        }));
    }
};

// A sender as the receiver sees it: its own socket, so its own source port.
struct Sender {
    UdpSocket socket;
    explicit Sender(int port) { EXPECT_TRUE(socket.connect_to("127.0.0.1", port)); }
    int port() const { return socket.local_port(); }
    void send(const Packet& p) { ASSERT_EQ(socket.send(p.wire_data()), UdpSocket::kSent); }
    void descriptor(int rate = 44100, int channels = 2, int period = 1024) {
        Packet p(64);
        p.init_descriptor(SampleFormat::F32, channels, 1472, rate, period, 0, 3900000000u, 0);
        send(p);
    }
    void audio(int32_t frameCount, int n = 181, uint8_t flags = 0, int channels = 2,
               float value = 0.25f, int transmitDelayUs = 0) {
        Packet p(2048);
        p.init_audio_data(flags, SampleFormat::F32, channels, frameCount, n, transmitDelayUs);
        std::vector<float> v(static_cast<size_t>(n), value);
        for (int c = 0; c < channels; ++c) p.encode_audio(c, 0, n, v.data(), 1);
        send(p);
    }
    void terminate() {
        Packet p(64);
        p.init_descriptor(SampleFormat::F32, 2, 1472, 44100, 1024, 0, 0, 0);
        p.init_header(PT_DESCRIPTOR, FL_TERMINATE, SampleFormat::F32, 2);
        send(p);
    }
    void metadata(uint32_t seq, const std::string& title, uint16_t version = 1) {
        StreamMetadata m;
        m.title = title;
        Packet p(2048);
        ASSERT_TRUE(p.init_metadata(seq, encode_metadata_tlv(m)));
        if (version != 1) {
            auto buf = p.receive_buffer();
            buf[12] = static_cast<uint8_t>(version >> 8);
            buf[13] = static_cast<uint8_t>(version);
        }
        send(p);
    }
};

struct Rig {
    ReceiverLines lines;
    AudioRingBuffer ring{65536, 2};
    TimingQueue queue;
    PacketReceiver receiver;
    std::atomic<int64_t> clockOffset{0};
    // When set, the steady clock stands at this reading.
    std::atomic<int64_t> steadyPin{0};
    // Added to the system clock: how much later than the kernel's stamp a read seems.
    std::atomic<int64_t> systemOffset{0};
    std::atomic<int> configs{0}, resumed{0}, metadataSeen{0};
    std::mutex arrivalsMutex;
    std::vector<bool> arrivals;  // each arrival change told, in order
    int port = 0;

    Rig() {
        // The tests read the ring by hand, thousands of frames at once.
        ring.set_reader_chunk(3840);
        receiver.set_clock(
            {[this] {
                 const int64_t pin = steadyPin.load();
                 return pin != 0 ? pin : realSteadyNs() + clockOffset.load();
             },
             [this] { return ReceiverClock::real().systemNs() + systemOffset.load(); }});
        receiver.set_config_callback([this](int, int, SampleFormat, int) { ++configs; });
        receiver.set_stream_resumed_callback([this] { ++resumed; });
        receiver.set_metadata_callback([this](const StreamMetadata&) { ++metadataSeen; });
        receiver.set_arrival_callback([this](bool arriving) {
            std::lock_guard<std::mutex> lock(arrivalsMutex);
            arrivals.push_back(arriving);
        });
        UdpSocket s;
        EXPECT_TRUE(s.bind_to("127.0.0.1", 0));
        port = s.local_port();
        receiver.start(std::move(s), ring, queue);
    }
    ~Rig() { receiver.stop(); }
    // Every packet the receive thread has taken in, from any sender.
    int64_t seen() const { return receiver.packets_received() + receiver.alt_source_packets(); }
    [[nodiscard]] bool waitSeen(int64_t n) {
        return vtest::eventually([&] { return seen() >= n; });
    }
    std::string source(const Sender& s) const { return "127.0.0.1:" + std::to_string(s.port()); }
};

}  // namespace

// The lock goes to the first sender's audio, which plays in the format its descriptor before
// it announced.
TEST(OvraPacketReceiver, LocksTheFirstSenderAndReportsEachOtherSenderOnce) {
    Rig rig;
    rig.steadyPin = realSteadyNs();  // however slowly the packets are read
    Sender a(rig.port), b(rig.port);
    a.descriptor();
    a.audio(0);
    ASSERT_TRUE(rig.waitSeen(2));
    EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(a));
    EXPECT_EQ(rig.configs.load(), 1);
    for (int i = 0; i < 3; ++i) b.audio(i * 181);
    ASSERT_TRUE(rig.waitSeen(5));
    EXPECT_EQ(rig.receiver.alt_source_packets(), 3);
    EXPECT_EQ(rig.receiver.alt_source_distinct(), 1);
    EXPECT_EQ(rig.lines.count("Ignoring packets from alt source " + rig.source(b)), 1);
    EXPECT_EQ(rig.receiver.packets_received(), 2);
    EXPECT_EQ(rig.ring.total_frames_written(), 181u) << "nothing of the other sender is played";
}

TEST(OvraPacketReceiver, TerminateThenAnotherSenderIsLockedAndResumes) {
    Rig rig;
    Sender a(rig.port), b(rig.port);
    a.descriptor();
    a.audio(0);
    a.terminate();
    ASSERT_TRUE(rig.waitSeen(3));
    EXPECT_TRUE(rig.receiver.is_terminated());
    EXPECT_FALSE(rig.receiver.is_active());
    EXPECT_EQ(rig.receiver.locked_source_str(), "");
    EXPECT_EQ(rig.lines.count("Received FL_TERMINATE"), 1);
    b.descriptor();  // same format: a resumption, not a new configuration
    b.audio(0);
    ASSERT_TRUE(rig.waitSeen(5));
    EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(b));
    EXPECT_EQ(rig.configs.load(), 1);
    EXPECT_EQ(rig.resumed.load(), 1);
    EXPECT_FALSE(rig.receiver.is_terminated());
}

// Arrival is told when a sender's audio begins and when it stops coming, by its end or by
// the watchdog; another sender's audio changes nothing.
TEST(OvraPacketReceiver, ArrivalIsToldWhenAudioBeginsAndWhenItStopsComing) {
    Rig rig;
    rig.steadyPin = realSteadyNs();
    const auto told = [&] {
        std::lock_guard<std::mutex> lock(rig.arrivalsMutex);
        return rig.arrivals;
    };
    Sender a(rig.port), b(rig.port);
    EXPECT_FALSE(rig.receiver.is_arriving());
    a.descriptor();
    a.audio(0);
    ASSERT_TRUE(rig.waitSeen(2));
    EXPECT_EQ(told(), std::vector<bool>{true});
    EXPECT_TRUE(rig.receiver.is_arriving());
    b.audio(0);
    a.audio(181);
    ASSERT_TRUE(rig.waitSeen(4));
    EXPECT_EQ(told(), std::vector<bool>{true});
    a.terminate();
    ASSERT_TRUE(vtest::eventually([&] { return told().size() == 2; }));
    EXPECT_EQ(told(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(rig.receiver.is_arriving());
    a.descriptor();
    a.audio(362);
    ASSERT_TRUE(vtest::eventually([&] { return told().size() == 3; }));
    // Nothing comes for 5.5 s: the receive, which watches a stream that arrives, comes back
    // without a packet and the watchdog ends it.
    rig.steadyPin += 5'500'000'000;
    ASSERT_TRUE(vtest::eventually([&] { return told().size() == 4; }));
    EXPECT_EQ(told(), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(rig.lines.count("Watchdog: no packets for"), 1);
}

// The locked sender falls silent while another keeps sending: the other sender's packets
// do not keep the stream alive, the watchdog (on the monotonic clock) ends it once and the
// other sender is locked.
TEST(OvraPacketReceiver, WatchdogFiresWhileASecondSenderKeepsSending) {
    Rig rig;
    rig.steadyPin = realSteadyNs();
    Sender a(rig.port), b(rig.port);
    a.descriptor();
    a.audio(0);
    ASSERT_TRUE(rig.waitSeen(2));
    ASSERT_TRUE(rig.receiver.is_active());
    b.audio(0);
    ASSERT_TRUE(rig.waitSeen(3));
    EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(a));
    rig.steadyPin += 5'500'000'000;  // 5.5 s without a packet of the locked sender
    b.audio(181);
    ASSERT_TRUE(rig.waitSeen(4));
    ASSERT_TRUE(
        vtest::eventually([&] { return rig.lines.count("Watchdog: no packets for") == 1; }));
    EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(b));
    EXPECT_TRUE(rig.receiver.is_active()) << "the next sender's audio starts the stream again";
    EXPECT_GE(rig.resumed.load(), 1);
    b.audio(362);
    ASSERT_TRUE(rig.waitSeen(5));
    EXPECT_EQ(rig.lines.count("Watchdog: no packets for"), 1);
}

// A stray or silent sender cannot keep the stream: only audio takes the lock, and a locked
// sender whose audio has stopped for a second gives way to one that streams. Until then the
// locked sender keeps its stream.
TEST(OvraPacketReceiver, AStrayOrSilentSenderGivesWayToOneThatStreams) {
    struct Case {
        const char* what;
        void (*first)(Sender&);  // what the other host sends before the real sender
        bool wasPlaying;         // the first sender's audio had started the stream
    };
    const Case cases[] = {
        {"a 16-byte packet",
         [](Sender& s) {
             Packet p(64);
             p.init_audio_data(0, SampleFormat::F32, 2, 0, 0, 0);  // no frames
             p.set_received_length(16);
             s.send(p);
         },
         false},
        {"a descriptor only", [](Sender& s) { s.descriptor(48000, 6); }, false},
        {"a track record only", [](Sender& s) { s.metadata(7, "stray"); }, false},
        {"a stream that stopped without a word",
         [](Sender& s) {
             s.descriptor();
             s.audio(0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.steadyPin = realSteadyNs();
        Sender stranger(rig.port), real(rig.port);
        c.first(stranger);
        // Its stream read before the clock moves on (what takes no lock counts nowhere).
        ASSERT_TRUE(rig.waitSeen(c.wasPlaying ? 2 : 0));
        real.descriptor();
        // Beside a locked stream the descriptor counts as another sender's packet: read it
        // first, or the wait for the audio below would end on it instead.
        ASSERT_TRUE(rig.waitSeen(c.wasPlaying ? 3 : 0));
        // The real sender streams: at once, or within a second of the other's silence.
        int32_t frame = 0;
        for (int i = 0; i < 3 && rig.receiver.locked_source_str() != rig.source(real); ++i) {
            rig.steadyPin += 600'000'000;
            const int64_t before = rig.seen();
            real.audio(frame);
            frame += 181;
            ASSERT_TRUE(rig.waitSeen(before + 1));
        }
        EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(real));
        EXPECT_EQ(frame, c.wasPlaying ? 2 * 181 : 181)
            << "only a stream's audio held the lock, and only for a second";
        EXPECT_EQ(rig.configs.load(), 1) << "in the format the real sender announced";
        EXPECT_EQ(rig.metadataSeen.load(), 0) << "no stranger's track record is taken";
        real.audio(frame);
        real.audio(frame + 181);
        ASSERT_TRUE(vtest::eventually([&] { return rig.ring.total_frames_written() >= 362; }));
        EXPECT_EQ(rig.resumed.load() > 0, c.wasPlaying) << "the output resumes for a new stream";
        // The stranger speaks again: the streaming sender keeps the lock.
        const int64_t before = rig.seen();
        stranger.descriptor();
        stranger.audio(0);
        ASSERT_TRUE(rig.waitSeen(before + 2));
        EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(real));
    }
}

// A sender of nothing but track records (16 bytes, every 0.9 s: a trickle any host on the
// network can send) takes the lock neither before a stream starts, nor while it pauses, nor
// once it has ended; and the real sender's stream plays on, its own records taken.
TEST(OvraPacketReceiver, ATrickleOfTrackRecordsNeitherTakesNorKeepsTheLock) {
    Rig rig;
    rig.steadyPin = realSteadyNs();
    Sender trickle(rig.port), real(rig.port);
    uint32_t seq = 100;
    auto drip = [&] {
        Packet p(64);
        ASSERT_TRUE(p.init_metadata(++seq, {}));
        ASSERT_EQ(p.length(), 16u);
        trickle.send(p);
        rig.steadyPin += 900'000'000;
    };
    drip();
    drip();
    real.descriptor();
    real.audio(0);
    real.metadata(1, "real");
    ASSERT_TRUE(rig.waitSeen(3));
    EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(real));
    // A pause of two seconds with the trickle going on: the stream resumes where it was.
    drip();
    drip();
    drip();
    real.audio(181);
    ASSERT_TRUE(rig.waitSeen(4 + 3));
    EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(real));
    EXPECT_EQ(rig.ring.total_frames_written(), 362u);
    EXPECT_EQ(rig.receiver.metadata_snapshot().title, "real");
    EXPECT_EQ(rig.metadataSeen.load(), 1);
    // The stream ends: the lock waits for the next stream's audio, whoever sends records.
    real.terminate();
    drip();
    drip();
    Sender next(rig.port);
    next.descriptor();
    next.audio(0);
    ASSERT_TRUE(rig.waitSeen(8 + 2));
    EXPECT_EQ(rig.receiver.locked_source_str(), rig.source(next));
    EXPECT_EQ(rig.resumed.load(), 1) << "the next stream resumes the output";
    EXPECT_EQ(rig.receiver.metadata_snapshot().title, "real");
}

// Twenty seconds of a real sender's stream, run period by period on its own clock (and the
// receiver's with it), under a 16-byte track record every 0.9 s from another host, from
// before the stream starts and through a two-second pause in its middle: every frame the
// sender sent reaches the ring, without a gap, and the sender keeps the lock throughout.
TEST(OvraPacketReceiver, ARealStreamPlaysWholeUnderATrickleAndAfterAPause) {
    Rig rig;
    vtest::SteppedSenderClock time;
    LiveSender sender;
    ASSERT_TRUE(sender.setClock(time.clock()));
    LiveSender::Config config;
    ASSERT_TRUE(sender.configure(config));
    StreamMetadata track;
    track.title = "real";
    sender.set_metadata(track);
    sender.addDestination("127.0.0.1", rig.port);
    Sender trickle(rig.port);
    uint32_t seq = 0;
    int64_t nextDrip = time.now() - 100'000'000;  // on the receiver's clock
    // Each record once the receiver has read all before it, at its own moment.
    auto dripUntil = [&](int64_t until) {
        for (; nextDrip <= until; nextDrip += 900'000'000) {
            rig.steadyPin = nextDrip;
            const bool counted = !rig.receiver.locked_source_str().empty();
            const int32_t alt = rig.receiver.alt_source_packets();
            Packet p(64);
            ASSERT_TRUE(p.init_metadata(++seq, {}));
            trickle.send(p);
            if (counted)
                ASSERT_TRUE(
                    vtest::eventually([&] { return rig.receiver.alt_source_packets() > alt; }));
        }
    };
    dripUntil(time.now());
    ASSERT_TRUE(sender.start());

    constexpr int kPeriods = 20 * 44100 / 1024;
    std::vector<float> tone(static_cast<size_t>(config.periodFrames) * 2);
    uint64_t toneFrame = 0, read = 0;
    int64_t pauseNs = 0;  // the receiver's clock runs this far ahead of the sender's
    for (int period = 1; period <= kPeriods; ++period) {
        int64_t deadline = 0;
        ASSERT_TRUE(time.waitAsleep(deadline));
        // All sent so far has been read, in order and without silence between.
        const uint64_t sent = static_cast<uint64_t>(period) * config.periodFrames;
        ASSERT_TRUE(vtest::eventually([&] { return rig.ring.total_frames_written() >= sent; }))
            << "period " << period << ": " << rig.ring.total_frames_written() << " of " << sent
            << " frames, locked to '" << rig.receiver.locked_source_str() << "'";
        read += rig.ring.frames_available();
        rig.ring.advance_read(rig.ring.frames_available());
        for (size_t f = 0; f < tone.size() / 2; ++f, ++toneFrame)
            tone[2 * f] = tone[2 * f + 1] =
                0.25f * static_cast<float>(std::sin(0.0627 * static_cast<double>(toneFrame)));
        sender.pushAudio(tone.data(), tone.size());
        if (period == kPeriods / 2) pauseNs += 2'000'000'000;
        dripUntil(deadline + pauseNs);
        rig.steadyPin = deadline + pauseNs;
        time.advanceTo(deadline);
    }
    EXPECT_EQ(read, static_cast<uint64_t>(kPeriods) * config.periodFrames);
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 0);
    EXPECT_EQ(rig.receiver.packets_missing(), 0);
    EXPECT_GE(rig.receiver.alt_source_packets(), 20) << "the trickle went on throughout";
    EXPECT_NE(rig.receiver.locked_source_str(), rig.source(trickle));
    EXPECT_EQ(rig.receiver.metadata_snapshot().title, "real");
    EXPECT_EQ(rig.configs.load(), 1);
    EXPECT_EQ(rig.lines.count("released"), 0);
    sender.stop();
}

// Whatever a sender puts on the wire, what reaches the ring is playable: NaN and the
// infinities as silence, anything beyond full scale held at it.
TEST(OvraPacketReceiver, NonFiniteAndOutOfRangeSamplesArePlayable) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sent, played;
    } rows[] = {
        {std::nanf(""), 0.0f}, {inf, 0.0f},    {-inf, 0.0f},   {3.4e38f, 1.0f}, {-3.4e38f, -1.0f},
        {1.5f, 1.0f},          {-1.0f, -1.0f}, {0.25f, 0.25f}, {-0.5f, -0.5f},
    };
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    int32_t frame = 0;
    for (const auto& r : rows) {
        a.audio(frame, 4, 0, 2, r.sent);
        frame += 4;
    }
    ASSERT_TRUE(rig.waitSeen(1 + static_cast<int64_t>(std::size(rows))));
    ASSERT_EQ(rig.ring.total_frames_written(), static_cast<uint64_t>(frame));
    const float* ring = rig.ring.read_pointer();
    for (size_t i = 0; i < std::size(rows); ++i)
        for (size_t s = 0; s < 8; ++s)
            EXPECT_EQ(ring[i * 8 + s], rows[i].played) << "sent " << rows[i].sent;
}

TEST(OvraPacketReceiver, LateDropVersusRebaseAndTheCounterWrap) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    a.audio(100000);
    a.audio(100000 + 181);
    ASSERT_TRUE(rig.waitSeen(3));
    EXPECT_EQ(rig.ring.total_frames_written(), 362u);
    a.audio(100000 + 362 - 1000);  // 1000 frames late
    ASSERT_TRUE(rig.waitSeen(4));
    EXPECT_EQ(rig.receiver.packets_dropped(), 1);
    EXPECT_EQ(rig.ring.total_frames_written(), 362u);
    a.audio(100000 + 362 - 50000);  // a counter discontinuity
    ASSERT_TRUE(rig.waitSeen(5));
    EXPECT_EQ(rig.lines.count("Counter discontinuity (gap=-50000), re-basing stream"), 1);
    EXPECT_EQ(rig.resumed.load(), 1);
    EXPECT_EQ(rig.ring.total_frames_written(), 543u);
    // Continuing from the new base is in order again.
    a.audio(100000 + 362 - 50000 + 181);
    ASSERT_TRUE(rig.waitSeen(6));
    EXPECT_EQ(rig.ring.total_frames_written(), 724u);
    EXPECT_EQ(rig.receiver.packets_dropped(), 1);

    // The 32-bit counter passes 2^31 and reads as a jump backwards.
    a.terminate();
    a.descriptor();
    a.audio(INT32_MAX - 180);
    ASSERT_TRUE(rig.waitSeen(9));
    const uint64_t before = rig.ring.total_frames_written();
    a.audio(INT32_MIN);
    ASSERT_TRUE(rig.waitSeen(10));
    EXPECT_EQ(rig.ring.total_frames_written(), before + 181);
    EXPECT_EQ(rig.lines.count("re-basing stream"), 2);
}

TEST(OvraPacketReceiver, GapsFillSilenceAndALongGapEmptiesTheTimingQueue) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    a.audio(0, 181, FL_PERIOD_START);
    a.audio(181 + 10, 181);  // 10 frames lost
    ASSERT_TRUE(rig.waitSeen(3));
    EXPECT_EQ(rig.receiver.packets_missing(), 0);
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 10);
    EXPECT_EQ(rig.ring.total_frames_written(), 372u);
    EXPECT_EQ(rig.queue.size(), 0u) << "the period start waits for the rest of its period";
    // What conceals the loss sits between the two packets: the audio before it going on,
    // fading (over 20 ms, 882 frames at 44.1 kHz), never a hole of zeros.
    std::vector<float> frames(372 * 2);
    std::copy(rig.ring.read_pointer(), rig.ring.read_pointer() + frames.size(), frames.begin());
    EXPECT_EQ(frames[180 * 2], 0.25f);
    EXPECT_FLOAT_EQ(frames[181 * 2], 0.25f);
    EXPECT_FLOAT_EQ(frames[190 * 2 + 1], 0.25f * (1.0f - 9.0f / 882.0f));
    EXPECT_EQ(frames[191 * 2], 0.25f);

    a.audio(372 + 3072, 181, 0);  // three periods lost
    ASSERT_TRUE(rig.waitSeen(4));
    EXPECT_EQ(rig.receiver.packets_missing(), 3);
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 3082);
    TimingSnapshot s;
    EXPECT_FALSE(rig.queue.pop(s)) << "snapshots from before the gap are discarded";
    a.audio(372 + 3072 + 181, 181, FL_PERIOD_START);
    // The next period begins with its last 843 frames lost: the period start is queued.
    a.audio(372 + 3072 + 181 + 1024, 181, FL_PERIOD_START);
    ASSERT_TRUE(rig.waitSeen(6));
    ASSERT_TRUE(rig.queue.pop(s));
    EXPECT_EQ(s.ringPosition, 372 + 3072 + 181);
    EXPECT_FALSE(rig.queue.pop(s));
}

// A forward gap larger than the ring can hold as silence re-bases: the reader's unplayed
// audio is never overwritten by zeros.
TEST(OvraPacketReceiver, AGapBeyondTheFreeSpaceRebases) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    a.audio(0);
    ASSERT_TRUE(rig.waitSeen(2));
    rig.clockOffset += 1'000'000'000;  // a second of loss before the next packet
    a.audio(181 + 40000);              // 40000 frames of silence would fit the 48000 cap...
    ASSERT_TRUE(rig.waitSeen(3));
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 40000);
    a.audio(181 + 40000 + 181 + 30000);  // ...but not this on top of it in a 65536 ring
    ASSERT_TRUE(rig.waitSeen(4));
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 40000);
    EXPECT_EQ(rig.lines.count("Counter discontinuity (gap=30000)"), 1);
    EXPECT_LE(rig.ring.frames_available(), rig.ring.capacity());
}

// A packet that comes after the one behind it (the link reordered them) takes its place in
// what concealed it, as long as the reader is still well short of it; next to the reader it
// is too late and dropped.
TEST(OvraPacketReceiver, AReorderedPacketTakesItsPlaceInTheConcealment) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    int64_t seen = 1;
    for (int i = 0; i < 30; ++i, ++seen) a.audio(i * 181);  // 5430 frames ahead of the reader
    a.audio(31 * 181);                                      // overtook the one before it
    a.audio(30 * 181, 181, 0, 2, 0.5f);
    seen += 2;
    ASSERT_TRUE(rig.waitSeen(seen));
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 0) << "nothing left concealed";
    EXPECT_EQ(rig.receiver.packets_dropped(), 0);
    EXPECT_EQ(rig.ring.total_frames_written(), 32u * 181);
    std::vector<float> frames(32 * 181 * 2);
    std::copy(rig.ring.read_pointer(), rig.ring.read_pointer() + frames.size(), frames.begin());
    EXPECT_EQ(frames[30 * 181 * 2], 0.5f);
    EXPECT_EQ(frames[(31 * 181 - 1) * 2 + 1], 0.5f);
    EXPECT_EQ(frames[31 * 181 * 2], 0.25f);

    // Near the reader: the reader has taken all but the last 3000 frames.
    rig.ring.advance_read(rig.ring.frames_available() - 3000);
    a.audio(33 * 181);
    a.audio(32 * 181, 181, 0, 2, 0.5f);
    seen += 2;
    ASSERT_TRUE(rig.waitSeen(seen));
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 181) << "still concealed";
    EXPECT_EQ(rig.receiver.packets_dropped(), 1);
}

// A reader that takes nothing (no device) leaves the ring full, not overrun: what does not
// fit is refused and counted, and the stream goes on in order once there is room again.
TEST(OvraPacketReceiver, AFullRingRefusesAudioInsteadOfOverrunningItsReader) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    constexpr int kPackets = 400;  // 72400 frames into a ring of 65536
    for (int i = 0; i < kPackets; ++i) {
        a.audio(i * 181);
        // In steps the socket's buffer holds, so that loopback loses none of them.
        if (i % 20 == 19) ASSERT_TRUE(rig.waitSeen(2 + i));
    }
    ASSERT_TRUE(rig.waitSeen(1 + kPackets));
    EXPECT_LE(rig.ring.frames_available(), rig.ring.capacity());
    EXPECT_EQ(rig.ring.total_frames_written(), 362u * 181) << "every packet that fitted";
    EXPECT_EQ(rig.receiver.ring_full_count(), static_cast<uint32_t>(kPackets - 362));
    EXPECT_EQ(rig.receiver.packets_dropped(), kPackets - 362);
    EXPECT_EQ(rig.lines.count("Receive ring full"), 1) << "one line for a run of refusals";
    // Room again: the next packet is written in order, without silence for the refused ones.
    rig.ring.advance_read(181 * 10);
    a.audio(kPackets * 181);
    ASSERT_TRUE(rig.waitSeen(2 + kPackets));
    EXPECT_EQ(rig.ring.total_frames_written(), 363u * 181);
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 0);
    EXPECT_EQ(rig.lines.count("Counter discontinuity"), 0);
}

// What any host can send from the locked sender's address does not take its stream apart:
// a packet numbered far ahead of its time is dropped, an end of stream that the sender's
// audio runs on after is ignored, and a jump ahead that the real stream runs on behind is
// left for the real stream.
// A sender that ends its stream and starts again (the same socket, its counter from 0) while
// the ring still holds less than a second of the last stream: its first packets play, none
// is taken for a late one of the stream that ended.
TEST(OvraPacketReceiver, ASenderStartedAgainAfterItsEndPlaysFromItsFirstPacket) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    for (int i = 0; i < 3; ++i) a.audio(5000 + 181 * i);
    a.terminate();
    ASSERT_TRUE(rig.waitSeen(5));
    EXPECT_TRUE(rig.receiver.is_terminated());
    a.descriptor();
    a.audio(0);
    a.audio(181);
    ASSERT_TRUE(rig.waitSeen(8));
    EXPECT_EQ(rig.ring.total_frames_written(), 5u * 181);
    EXPECT_EQ(rig.receiver.packets_dropped(), 0);
    EXPECT_FALSE(rig.receiver.is_terminated());
}

TEST(OvraReceiveGapRules, AStreamStartsAgainAfterItsEndOnlyFromAudioThatWouldBeLate) {
    struct Row {
        int64_t gap;
        bool again;
    };
    for (const Row& r :
         {Row{0, false}, Row{181, false}, Row{-1, true}, Row{-44100, true}, Row{-44101, false}})
        EXPECT_EQ(starts_again_after_end(r.gap, 44100), r.again) << r.gap;
}

TEST(OvraPacketReceiver, ForgedJumpsAndEndsFromTheSendersAddressLeaveTheStreamWhole) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    int64_t seen = 1;
    int32_t next = 0;
    auto real = [&](int count) {
        for (int i = 0; i < count; ++i, next += 181) a.audio(next);
        seen += count;
    };
    real(3);
    a.audio(next + 47000);  // just under the silence-fill limit, at once
    ++seen;
    real(1);
    ASSERT_TRUE(rig.waitSeen(seen));
    EXPECT_EQ(rig.receiver.silence_frames_inserted(), 0);
    EXPECT_EQ(rig.ring.total_frames_written(), 4u * 181);
    EXPECT_EQ(rig.lines.count("ahead of its time"), 1);

    // An end of stream, then the stream goes on: nothing re-based, nothing re-locked.
    a.terminate();
    ++seen;
    real(1);
    ASSERT_TRUE(rig.waitSeen(seen));
    EXPECT_FALSE(rig.receiver.is_terminated());
    EXPECT_EQ(rig.ring.total_frames_written(), 5u * 181);
    EXPECT_EQ(rig.resumed.load(), 0);
    EXPECT_EQ(rig.lines.count("followed by its audio: ignored"), 1);
    EXPECT_EQ(rig.lines.count("Counter discontinuity"), 0);
    // One in another format than the stream's ends nothing either.
    {
        Packet p(64);
        p.init_descriptor(SampleFormat::S16, 6, 1472, 48000, 1024, 0, 0, 0);
        p.init_header(PT_DESCRIPTOR, FL_TERMINATE, SampleFormat::S16, 6);
        a.send(p);
        ++seen;
    }
    ASSERT_TRUE(rig.waitSeen(seen));
    EXPECT_FALSE(rig.receiver.is_terminated());

    // A jump ahead within what loss could be: filled, then the real stream runs on behind it
    // and is followed once it passes the jump; from then on it is written in order.
    a.audio(next + 2000);
    ++seen;
    real(16);
    ASSERT_TRUE(rig.waitSeen(seen));
    EXPECT_EQ(rig.lines.count("behind a jump ahead: following it"), 1);
    const uint64_t before = rig.ring.total_frames_written();
    real(2);
    ASSERT_TRUE(rig.waitSeen(seen));
    EXPECT_EQ(rig.ring.total_frames_written(), before + 2 * 181);
    EXPECT_EQ(rig.lines.count("Counter discontinuity"), 0);
}

// The lines a sender can make the receiver write come a few a minute, however many.
TEST(OvraPacketReceiver, EndsOfStreamAreLoggedAFewTimesAMinute) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    for (int i = 0; i < 50; ++i) {
        a.audio(0);
        a.terminate();
    }
    ASSERT_TRUE(rig.waitSeen(101));
    EXPECT_LE(rig.lines.count("Received FL_TERMINATE"), 5);
    EXPECT_GE(rig.lines.count("Received FL_TERMINATE"), 1);
    EXPECT_LE(rig.lines.count("Locked to source"), 5);
}

// A sender that answers the receiver's clock requests (its clock 7 s ahead, no time on the
// wire): once the offset is known, a period start is timed by the sender's own word of it,
// also when that word comes after the period's audio (a link that reorders).
TEST(OvraPacketReceiver, APeriodStartIsTimedOnTheSendersClockEvenWhenItsWordComesLate) {
    Rig rig;
    Sender a(rig.port);
    ASSERT_TRUE(a.socket.enable_receive_timestamps());
    constexpr int64_t kAhead = 7'000'000'000;
    a.descriptor();
    a.audio(0, 181, FL_PERIOD_START);
    Packet word(static_cast<int>(kClockBytes));
    word.init_clock(kClockPeriod, 0, realSteadyNs() + kAhead, 0, 0);  // as every period
    a.send(word);
    ASSERT_TRUE(rig.waitSeen(3));
    Packet in(256);
    int polls = 0;
    ASSERT_TRUE(vtest::eventually([&] {
        // The receiver asks between datagrams: a late duplicate now and then wakes it.
        if (++polls % 10 == 0) a.audio(0);
        sockaddr_in from{};
        int64_t kernelNs = 0;
        const int n = a.socket.receive_from(in.receive_buffer(), from, kernelNs);
        if (n > 0) {
            in.set_received_length(n);
            if (in.validate_magic() && in.type() == PT_CLOCK && in.clock_kind() == kClockRequest) {
                const int64_t t2 =
                    steady_arrival_ns(realSteadyNs(), ReceiverClock::real().systemNs(), kernelNs) +
                    kAhead;
                Packet reply(static_cast<int>(kClockBytes));
                reply.init_clock(kClockReply, 0, in.clock_time(0), t2, realSteadyNs() + kAhead);
                a.send(reply);
            }
        }
        return rig.receiver.clock_samples() >= 4;
    }));
    for (TimingSnapshot old; rig.queue.pop(old);) {
    }
    // The period of frame 1024, its audio first and then when the sender began it.
    const int64_t began = realSteadyNs() - 40'000'000;
    for (int i = 0; i < 6; ++i) a.audio(1024 + i * 181, 181, i == 0 ? FL_PERIOD_START : 0);
    word.init_clock(kClockPeriod, 1024, began + kAhead, 0, 0);
    a.send(word);
    TimingSnapshot snap;
    ASSERT_TRUE(
        vtest::eventually([&] { return rig.queue.pop(snap) && snap.ringPosition == 1024; }));
    EXPECT_NEAR(snap.time, static_cast<double>(began) * 1e-9, 100e-6)
        << "timed at arrival instead, " << (snap.time - began * 1e-9) * 1e3 << " ms later";
}

TEST(OvraPacketReceiver, MetadataOfARestartedSenderIsAccepted) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor();
    a.audio(0);
    a.metadata(1, "first");
    a.metadata(1, "first");  // a repeat
    a.metadata(2, "ignored", 2);
    ASSERT_TRUE(rig.waitSeen(5));
    EXPECT_EQ(rig.metadataSeen.load(), 1);
    EXPECT_EQ(rig.receiver.metadata_snapshot().title, "first");
    a.terminate();
    Sender restarted(rig.port);
    restarted.descriptor();
    restarted.audio(0);
    restarted.metadata(1, "second");  // numbering starts again
    ASSERT_TRUE(rig.waitSeen(9));
    EXPECT_EQ(rig.metadataSeen.load(), 2);
    EXPECT_EQ(rig.receiver.metadata_snapshot().title, "second");
}

TEST(OvraPacketReceiver, NewFormatCallsTheConfigCallbackAndMismatchedAudioIsDropped) {
    Rig rig;
    Sender a(rig.port);
    a.descriptor(44100, 2);
    a.audio(0);
    a.descriptor(44100, 2);  // same format: nothing new
    a.descriptor(48000, 6);
    a.audio(181, 80, 0, 6);  // the ring holds 2 channels until its owner replaces it
    ASSERT_TRUE(rig.waitSeen(5));
    EXPECT_EQ(rig.configs.load(), 2);
    EXPECT_EQ(rig.receiver.packets_dropped(), 1);
    EXPECT_EQ(rig.ring.total_frames_written(), 181u);
}

// A period start is timed by when its datagram arrived (the kernel's stamp), not by when the
// receive thread got round to reading it: with the read seemingly 300 ms after the stamp,
// the snapshot lies 300 ms (plus the transmit delay) before the read. A stamp that cannot be
// believed (the system clock stepped back, or far ahead, between arrival and read) leaves
// the read time.
TEST(OvraPacketReceiver, PeriodStartsAreTimedByTheKernelArrivalStamp) {
    Rig rig;
    Sender a(rig.port);
    constexpr int64_t kRead = 50'000'000'000;
    rig.steadyPin = kRead;
    a.descriptor(44100, 2, 181);  // a period per packet: each period start is queued at once

    struct Case {
        int64_t systemOffset;
        bool stampUsed;
    } cases[] = {
        {300'000'000, true},
        {-10'000'000'000, false},    // the wait would be negative
        {3'600'000'000'000, false},  // an hour in the socket
    };
    int64_t sent = 1;
    int32_t frame = 0;
    for (const Case& c : cases) {
        rig.systemOffset = c.systemOffset;
        a.audio(frame, 181, FL_PERIOD_START, 2, 0.25f, 2000);
        frame += 181;
        ASSERT_TRUE(rig.waitSeen(++sent));
        TimingSnapshot s;
        ASSERT_TRUE(rig.queue.pop(s));
        const double read = static_cast<double>(kRead) * 1e-9 - 0.002;
        if (c.stampUsed) {
            // The real wait in the socket only moves it further back.
            EXPECT_LE(s.time, read - 0.3 + 1e-9) << c.systemOffset;
            EXPECT_GT(s.time, read - 2.0) << c.systemOffset;
        } else {
            EXPECT_DOUBLE_EQ(s.time, read) << c.systemOffset;
        }
    }
}

// A period start is timed by the earliest word of its packets on it (each packet's arrival
// less its transmit delay): here the first packet, sent at once, says the period began as
// it arrived, and the two after it, sent a moment later, say it began 3 ms before theirs.
// So the first was the one held up (as a sender preempted between stamping a copy and
// sending it would have done), and the period start lies 3 ms before the reads.
TEST(OvraPacketReceiver, APeriodStartIsTimedByTheEarliestOfItsPackets) {
    Rig rig;
    Sender a(rig.port);
    constexpr int64_t kRead = 50'000'000'000;
    rig.steadyPin = kRead;
    a.descriptor(44100, 2, 543);
    a.audio(0, 181, FL_PERIOD_START, 2, 0.25f, 0);
    a.audio(181, 181, 0, 2, 0.25f, 3000);
    ASSERT_TRUE(rig.waitSeen(3));
    EXPECT_EQ(rig.queue.size(), 0u) << "the period is not complete";
    a.audio(362, 181, 0, 2, 0.25f, 3000);
    ASSERT_TRUE(rig.waitSeen(4));
    TimingSnapshot s;
    ASSERT_TRUE(rig.queue.pop(s));
    EXPECT_EQ(s.ringPosition, 0);
    EXPECT_EQ(s.flags, FL_PERIOD_START);
    const double read = static_cast<double>(kRead) * 1e-9;
    // The real time the datagrams waited in the socket only moves it further back.
    EXPECT_LE(s.time, read - 0.003 + 1e-9);
    EXPECT_GT(s.time, read - 0.5);

    // The first packet the earliest: the others' later words leave it.
    a.audio(543, 181, FL_PERIOD_START, 2, 0.25f, 4000);
    a.audio(543 + 181, 181, 0, 2, 0.25f, 0);
    a.audio(543 + 362, 181, 0, 2, 0.25f, 0);
    ASSERT_TRUE(rig.waitSeen(7));
    ASSERT_TRUE(rig.queue.pop(s));
    EXPECT_EQ(s.ringPosition, 543);
    EXPECT_LE(s.time, read - 0.004 + 1e-9);
    EXPECT_GT(s.time, read - 0.5);
}

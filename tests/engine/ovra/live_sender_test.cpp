#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ovra/live_sender.h"
#include "engine/ovra/live_sender_rules.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/udp_socket.h"
#include "tests/support/poll.h"

using namespace ovra;

namespace {

struct Lines {
    std::mutex m;
    std::vector<std::string> all;
    Lines() {
        set_log_hook([this](const char* l) {
            std::lock_guard<std::mutex> lock(m);
            all.emplace_back(l);
        });
    }
    ~Lines() { set_log_hook(nullptr); }
    int count(const std::string& fragment) {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (const auto& l : all) n += l.find(fragment) != std::string::npos;
        return n;
    }
};

// A destination: a bound loopback socket the test reads packets from.
struct Listener {
    UdpSocket socket;
    int port = 0;
    Listener() {
        EXPECT_TRUE(socket.bind_to("127.0.0.1", 0));
        port = socket.local_port();
        socket.set_receive_timeout_ms(200);
    }
    // The next packet, or false after the limit.
    bool next(Packet& p, std::chrono::milliseconds limit = vtest::kWaitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const int n = socket.receive(p.receive_buffer());
            if (n > 0) {
                p.set_received_length(n);
                return true;
            }
        }
        return false;
    }
};

LiveSender::Config config(int channels = 2, int maxPacket = 1500) {
    LiveSender::Config c;
    c.channels = channels;
    c.maxPacketSize = maxPacket;
    return c;
}

}  // namespace

TEST(OvraLiveSender, SixtyFourChannelsGoFiveFramesPerPacket) {
    Lines lines;
    Listener dest;
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config(64)));
    sender.addDestination("127.0.0.1", dest.port);
    ASSERT_TRUE(sender.start());
    Packet p(2048);
    // A period goes out as 205 packets of 4 or 5 frames (a burst that a loopback receive
    // queue may partly drop, so only what arrives is checked).
    int packets = 0, largest = 0, smallest = 1 << 30;
    while (packets < 100) {
        ASSERT_TRUE(dest.next(p));
        if (p.type() != PT_AUDIO) continue;
        ASSERT_TRUE(p.validate_audio_data());
        EXPECT_EQ(p.channel_count(), 64);
        EXPECT_LE(p.length(), 1472u);
        largest = std::max(largest, p.num_frames());
        smallest = std::min(smallest, p.num_frames());
        ++packets;
    }
    EXPECT_EQ(smallest, 4);
    EXPECT_EQ(largest, 5);
    sender.stop();
    EXPECT_EQ(lines.count("LiveSender: 205 packets/period, 5 frames/packet max"), 1);
}

TEST(OvraLiveSender, TooSmallAPacketStopsTheThreadWithoutATerminate) {
    Lines lines;
    Listener dest;
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config(64, 300)));
    sender.addDestination("127.0.0.1", dest.port);
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(vtest::eventually([&] { return !sender.isRunning(); }));
    EXPECT_EQ(lines.count("LiveSender: MTU too small for 64 channels"), 1);
    sender.stop();
    Packet p(2048);
    EXPECT_FALSE(dest.next(p, std::chrono::milliseconds(300)));
    EXPECT_FALSE(sender.configure(config()) == false) << "configurable again once stopped";
}

// The first period carries a descriptor, the metadata at once, then audio packets whose
// counters follow each other; the metadata comes again a second later with the same
// sequence, and a change goes out with a new sequence.
TEST(OvraLiveSender, DescriptorMetadataAndAudioOnTheWire) {
    Listener dest;
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config()));
    StreamMetadata m;
    m.title = "One";
    sender.set_metadata(m);
    sender.set_metadata(m);  // equal: no new version
    sender.addDestination("127.0.0.1", dest.port);
    ASSERT_TRUE(sender.start());
    Packet p(2048);
    ASSERT_TRUE(dest.next(p));
    ASSERT_EQ(p.type(), PT_DESCRIPTOR);
    EXPECT_TRUE(p.validate_descriptor());
    EXPECT_EQ(p.sender_sample_rate(), 44100);
    EXPECT_EQ(p.sender_period_size(), 1024);
    EXPECT_EQ(p.sender_max_packet_size(), 1472);
    EXPECT_NE(p.descriptor_timestamp_seconds(), 0u);
    ASSERT_TRUE(dest.next(p));
    ASSERT_EQ(p.type(), PT_METADATA);
    EXPECT_EQ(p.metadata_sequence(), 1u);
    EXPECT_EQ(decode_metadata_tlv(p.metadata_payload()).title, "One");

    const auto firstMetadata = std::chrono::steady_clock::now();
    int64_t expectFrame = 0;
    std::vector<int> sizes;
    int periodsBeforeRepeat = 0;
    bool changed = false;
    for (;;) {
        ASSERT_TRUE(dest.next(p));
        if (p.type() == PT_AUDIO) {
            ASSERT_TRUE(p.validate_audio_data());
            EXPECT_EQ(p.frame_count(), expectFrame);
            expectFrame += p.num_frames();
            if (p.has_flag(FL_PERIOD_START)) ++periodsBeforeRepeat;
            if (sizes.size() < 6) sizes.push_back(p.num_frames());
        } else if (p.type() == PT_METADATA) {
            if (!changed) {
                EXPECT_EQ(p.metadata_sequence(), 1u) << "a repeat keeps its sequence";
                EXPECT_GE(std::chrono::steady_clock::now() - firstMetadata,
                          std::chrono::milliseconds(900));
                EXPECT_GT(periodsBeforeRepeat, 0);
                m.title = "Two";
                sender.set_metadata(m);
                changed = true;
            } else {
                EXPECT_EQ(p.metadata_sequence(), 2u);
                EXPECT_EQ(decode_metadata_tlv(p.metadata_payload()).title, "Two");
                break;
            }
        }
    }
    EXPECT_EQ(sizes, (std::vector<int>{170, 171, 171, 170, 171, 171}));
    sender.stop();
}

TEST(OvraLiveSender, StopTellsEveryDestinationThatTheStreamEnded) {
    Listener a, b;
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config()));
    sender.setDestinations({{"127.0.0.1", a.port}, {"127.0.0.1", b.port}});
    EXPECT_EQ(sender.destinationCount(), 2);
    ASSERT_TRUE(sender.start());
    Packet p(2048);
    ASSERT_TRUE(a.next(p));
    sender.stop();
    for (Listener* l : {&a, &b}) {
        bool terminated = false;
        while (l->next(p, std::chrono::milliseconds(500))) {
            terminated = p.type() == PT_DESCRIPTOR && p.has_flag(FL_TERMINATE);
        }
        EXPECT_TRUE(terminated) << "the last packet is the terminate";
    }
}

// A record that does not fit one datagram would be cut by every receiver; the sender
// refuses it with one log line per version and keeps sending audio.
TEST(OvraLiveSender, OversizeMetadataIsRefusedAtTheSender) {
    Lines lines;
    Listener dest;
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config()));
    StreamMetadata m;
    m.title.assign(2000, 't');
    sender.set_metadata(m);
    sender.addDestination("127.0.0.1", dest.port);
    ASSERT_TRUE(sender.start());
    Packet p(2048);
    int audio = 0;
    while (audio < 200) {
        ASSERT_TRUE(dest.next(p));
        EXPECT_NE(p.type(), PT_METADATA);
        audio += p.type() == PT_AUDIO;
    }
    sender.stop();
    EXPECT_EQ(lines.count("LiveSender: metadata of 2020 bytes does not fit one packet (1472 bytes "
                          "max), not sent"),
              1);
}

TEST(OvraLiveSender, RampTruncationAndLatencyResync) {
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config()));
    EXPECT_EQ(sender.ring()->capacity(), 16384u);
    ASSERT_TRUE(sender.start());
    std::vector<float> samples(5000, 0.5f);
    sender.pushAudio(samples.data(), samples.size());  // the start fade-in is running
    EXPECT_EQ(sender.truncated_frames(), 1476);
    sender.startRamp(1.0f, 1.0f, 0);
    std::vector<float> backlog(9000 * 2, 0.25f);
    sender.pushAudio(backlog.data(), backlog.size());
    ASSERT_TRUE(vtest::eventually([&] { return sender.latency_resyncs() == 1; }));
    EXPECT_LE(sender.ring()->frames_available(), 2048u);
    sender.stop();
}

// The start's fade-in and a later ramp down, as the wire carries them: both channels of a frame
// at the same gain, the fade-in 50 ms long, and each ramp ending on its target, never past it.
TEST(OvraLiveSender, RampsGiveEveryChannelOfAFrameTheSameGainAndEndOnTheirTarget) {
    Listener dest;
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config()));
    sender.addDestination("127.0.0.1", dest.port);
    ASSERT_TRUE(sender.start());
    // Left and right differ so that a gain applied to the wrong sample shows.
    std::vector<float> block(1024 * 2);
    for (size_t f = 0; f < 1024; ++f) {
        block[2 * f] = 0.5f;
        block[2 * f + 1] = -0.25f;
    }
    for (int i = 0; i < 3; ++i) sender.pushAudio(block.data(), block.size());
    sender.startRamp(1.0f, 0.5f, 10);
    sender.pushAudio(block.data(), block.size());

    std::vector<float> left, right;
    Packet p(2048);
    const auto end = std::chrono::steady_clock::now() + vtest::kWaitLimit;
    while (left.size() < 4 * 1024u && std::chrono::steady_clock::now() < end && dest.next(p)) {
        if (p.type() != PT_AUDIO) continue;
        std::vector<float> frames(static_cast<size_t>(p.num_frames()) * 2);
        for (int c = 0; c < 2; ++c) p.decode_audio(c, 0, p.num_frames(), frames.data() + c, 2);
        for (size_t f = 0; f < frames.size() / 2; ++f) {
            // Silence fills a period the ring could not, before the first push or when
            // a loaded machine held the pushes apart; every pushed frame is above zero.
            if (frames[2 * f] == 0.0f) continue;
            left.push_back(frames[2 * f]);
            right.push_back(frames[2 * f + 1]);
        }
    }
    sender.stop();
    ASSERT_GE(left.size(), 4 * 1024u);
    size_t fadeInEnd = 0;
    for (size_t f = 0; f < 4 * 1024; ++f) {
        ASSERT_EQ(left[f], -2 * right[f]) << "frame " << f;
        ASSERT_LE(left[f], 0.5f) << "frame " << f;
        if (fadeInEnd == 0 && left[f] == 0.5f) fadeInEnd = f;
    }
    EXPECT_NEAR(static_cast<double>(fadeInEnd), 44100 / 20, 2);
    EXPECT_GT(left[3 * 1024 + 100], 0.25f);  // ramping down
    for (size_t f = 3 * 1024 + 443; f < 4 * 1024; ++f) ASSERT_EQ(left[f], 0.25f) << f;
}

// The copies of a packet go out one after the other, and each carries the time from the
// period start to its own send: here the send thread's clock moves on 1 ms at every reading,
// so the second destination's copy of every packet says 1 ms more than the first's. (One
// stamp for all copies would hand the second receiver the wait behind the first send as
// wire time.)
TEST(OvraLiveSender, EachCopyOfAPacketCarriesItsOwnTransmitDelay) {
    Listener a, b;
    auto fake = std::make_shared<std::atomic<int64_t>>(1'000'000'000);
    LiveSender::Clock clock = LiveSender::Clock::real();
    clock.steadyNs = [fake] { return fake->fetch_add(1'000'000); };
    clock.sleepUntilNs = [fake](int64_t ns) {
        int64_t t = fake->load();
        while (t < ns && !fake->compare_exchange_weak(t, ns)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    clock.awaitDatagram = {};  // its time is not the one a wait on sockets would go by
    LiveSender sender;
    ASSERT_TRUE(sender.setClock(clock));
    ASSERT_TRUE(sender.configure(config()));
    sender.setDestinations({{"127.0.0.1", a.port}, {"127.0.0.1", b.port}});
    ASSERT_TRUE(sender.start());
    auto audio = [](Listener& l, int n) {
        std::vector<std::pair<int32_t, int32_t>> got;  // frame count, transmit delay
        Packet p(2048);
        while (static_cast<int>(got.size()) < n && l.next(p))
            if (p.type() == PT_AUDIO) got.emplace_back(p.frame_count(), p.transmit_delay_us());
        return got;
    };
    const auto first = audio(a, 24), second = audio(b, 24);
    sender.stop();
    ASSERT_EQ(first.size(), 24u);
    ASSERT_EQ(second.size(), 24u);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(second[i].first, first[i].first) << "the same packet";
        EXPECT_EQ(second[i].second - first[i].second, 1000) << i;
    }
    EXPECT_EQ(first[1].second - first[0].second, 2000) << "a reading per copy";
}

// A tap that says when its listener hears what it pushes: every period then goes out after a
// descriptor that names the frame that listener hears as the period is sent, whatever the
// frames waited in the sender's ring.
TEST(OvraLiveSender, EveryPeriodNamesTheFrameItsListenerHearsThen) {
    Listener dest;
    LiveSender sender;
    ASSERT_TRUE(sender.configure(config()));
    sender.addDestination("127.0.0.1", dest.port);
    ASSERT_TRUE(sender.start());
    auto steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // The listener hears frame f at h0 + f / 44100: 200 ms after it is pushed.
    const int64_t start = steadyNs();
    const int64_t h0 = start + 200'000'000;
    std::atomic<bool> stop{false};
    // Each frame says which it is: left over right is f / 10⁶ (the start's fade-in scales
    // both alike).
    std::thread tap([&] {
        std::vector<float> block(2 * 512, 0.5f);
        for (int64_t f = 0; !stop.load(); f += 512) {
            const int64_t due = start + f * 1'000'000'000 / 44100;
            while (steadyNs() < due && !stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int i = 0; i < 512; ++i) block[2 * i] = 0.5f * static_cast<float>(f + i) / 1e6f;
            sender.pushAudio(block.data(), block.size(), h0 + f * 1'000'000'000 / 44100);
        }
    });
    std::vector<double> offsetsMs;  // the named frame against the one heard at arrival
    int periods = 0, named = 0;
    bool pending = false;
    int32_t counter = 0;
    int64_t arrivedAt = 0;
    Packet p(2048);
    while (periods < 60) {
        ASSERT_TRUE(dest.next(p));
        const int64_t arrived = steadyNs();
        if (p.type() == PT_DESCRIPTOR) {
            counter = p.descriptor_timestamp_frame_count();
            arrivedAt = arrived;
            pending = true;
        } else if (p.type() == PT_AUDIO && p.has_flag(FL_PERIOD_START)) {
            ++periods;
            float lr[2];
            p.decode_audio(0, 0, 1, &lr[0], 1);
            p.decode_audio(1, 0, 1, &lr[1], 1);
            // Frames the wire counts (silence sent before the first push included) against
            // the ones pushed: the period's first frame names both.
            if (pending && lr[1] > 0.01f && arrivedAt > h0) {
                ++named;
                const double pushed = std::round(lr[0] / lr[1] * 1e6);
                const double heardThen = static_cast<double>(arrivedAt - h0) * 44100 / 1e9;
                const double namedPushed = counter - (p.frame_count() - pushed);
                offsetsMs.push_back((heardThen - namedPushed) * 1000 / 44100);
            }
            pending = false;
        }
    }
    stop.store(true);
    tap.join();
    sender.stop();
    EXPECT_GE(named, periods - 15) << "a descriptor before every period once the stamps flow";
    ASSERT_GT(offsetsMs.size(), 20u);
    std::sort(offsetsMs.begin(), offsetsMs.end());
    // Never ahead of the listener; as late as the loopback and this thread add, no more.
    EXPECT_GT(offsetsMs.front(), -0.1);
    EXPECT_LT(offsetsMs.front(), 1.0);
    EXPECT_LT(offsetsMs[offsetsMs.size() / 2], 5.0);
}

// A resend request that comes between two periods is answered at once, not with the next
// period: with periods a quarter of a second long, the copy asked for as a period's audio
// comes arrives within the first half of the wait for the next period. A clock request sent
// with it is answered just before the next period's packets (a reply sent between the bursts
// would wait behind the last one on a link that queues): after the copy, before the period.
TEST(OvraLiveSender, ResendsGoAtOnceAndClockRepliesJustBeforeTheNextPeriod) {
    set_log_hook([](const char*) {});
    Listener dest;
    ASSERT_TRUE(dest.socket.enable_receive_timestamps());
    LiveSender sender;
    LiveSender::Config c = config(1);
    c.periodFrames = 11025;
    ASSERT_TRUE(sender.configure(c));
    sender.addDestination("127.0.0.1", dest.port);
    ASSERT_TRUE(sender.start());
    Packet p(2048);
    sockaddr_in from{};
    int64_t kernel = 0;
    const auto end = std::chrono::steady_clock::now() + vtest::kWaitLimit;
    bool audio = false;
    while (!audio && std::chrono::steady_clock::now() < end) {
        const int n = dest.socket.receive_from(p.receive_buffer(), from, kernel);
        if (n <= 0) continue;
        p.set_received_length(n);
        audio = p.type() == PT_AUDIO && p.validate_audio_data() && p.frame_count() < c.periodFrames;
    }
    ASSERT_TRUE(audio) << "no audio of the first period";
    const int64_t sentAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    Packet request(64);
    request.init_resend(100, 10);
    ASSERT_EQ(dest.socket.send_to(request.wire_data(), from), UdpSocket::kSent);
    request.init_clock(kClockRequest, 0, 12345, 0, 0);
    ASSERT_EQ(dest.socket.send_to(request.wire_data(), from), UdpSocket::kSent);
    // Arrivals, by the kernel's stamps (system clock); 0: not yet.
    int64_t copyAt = 0, replyAt = 0, nextAt = 0;
    int copies = 0;  // of the packet holding frame 100, since the requests
    while (copyAt == 0 || replyAt == 0 || nextAt == 0) {
        const auto limit = std::chrono::steady_clock::now() + vtest::kWaitLimit;
        int n = 0;
        while (n <= 0 && std::chrono::steady_clock::now() < limit)
            n = dest.socket.receive_from(p.receive_buffer(), from, kernel);
        ASSERT_GT(n, 0) << "copy " << copyAt << ", reply " << replyAt << ", next period " << nextAt;
        ASSERT_GT(kernel, 0) << "no arrival stamp";
        p.set_received_length(n);
        if (p.type() == PT_AUDIO && p.validate_audio_data() && p.frame_count() == 0) {
            ++copies;
            copyAt = kernel;
        }
        if (p.type() != PT_CLOCK || !p.validate_clock()) continue;
        if (p.clock_kind() == kClockReply && p.clock_time(0) == 12345)
            replyAt = kernel;
        else if (p.clock_kind() == kClockPeriod && p.clock_frame() == c.periodFrames)
            nextAt = kernel;
    }
    sender.stop();
    EXPECT_EQ(copies, 1) << "the packet asked for, sent again once";
    EXPECT_LT(copyAt - sentAt, (nextAt - sentAt) / 2)
        << "the copy after " << (copyAt - sentAt) / 1000 << " us of the "
        << (nextAt - sentAt) / 1000 << " us to the next period";
    EXPECT_LT(copyAt, replyAt);
    EXPECT_LT(replyAt, nextAt) << "the reply goes before the period's packets";
    EXPECT_GE(replyAt - sentAt, (nextAt - sentAt) / 2) << "the reply is held to the period";
    set_log_hook(nullptr);
}

TEST(OvraLiveSenderRules, TheProducersRateTrustsNoSingleWindow) {
    struct Case {
        const char* name;
        std::vector<double> windows;
        int estimates;
        double ppm;
    };
    const Case cases[] = {
        {"one window alone", {40}, 1, 0},
        {"two averaged", {40, 20}, 2, 30},
        {"a third moves it by a quarter", {40, 20, 70}, 3, 40},
        {"a window far off is no clock", {40, 900, -600, 20}, 2, 30},
        {"nothing measurable", {std::nan("")}, 0, 0},
    };
    for (const Case& c : cases) {
        ProducerRateEstimate e;
        for (double w : c.windows) e.add(w);
        EXPECT_EQ(e.estimates, c.estimates) << c.name;
        EXPECT_DOUBLE_EQ(e.ppm, c.ppm) << c.name;
    }
}

TEST(OvraLiveSenderRules, ABacklogIsDroppedToTwoPeriodsUnlessTheListenerPaces) {
    struct Row {
        size_t available, capacity;
        int period;
        bool listener;
        size_t dropped;
    };
    const Row rows[] = {
        {4000, 8820, 1024, false, 0},     // under half the ring
        {4411, 8820, 1024, false, 2363},  // over half: all but two periods
        {8820, 8820, 1024, false, 6772},
        {8820, 8820, 1024, true, 0},   // paced by the listener: what the mix runs ahead
        {3000, 4000, 2048, false, 0},  // over half, but within two periods
    };
    for (const Row& r : rows)
        EXPECT_EQ(latency_resync_frames(r.available, r.capacity, r.period, r.listener), r.dropped)
            << r.available << " of " << r.capacity;
}

TEST(OvraLiveSenderRules, ThePaceRunsAPeriodOnTrimmedAndStartsAfreshFarBehind) {
    constexpr double period = 23'219'955;  // 1024 frames at 44.1 kHz
    struct Row {
        const char* name;
        int64_t deadline, now;
        double trim, ppm;
        int64_t next;
        bool late;
    };
    const Row rows[] = {
        {"on time", 1'000'000'000, 1'000'000'000, 0, 0, 1'023'219'955, false},
        {"a fuller ring sends sooner", 1'000'000'000, 1'000'000'000, 0.001, 0, 1'023'196'735,
         false},
        {"a fast producer sends sooner", 1'000'000'000, 1'000'000'000, 0, 100, 1'023'217'633,
         false},
        {"behind by a period: late", 1'000'000'000, 1'030'000'000, 0, 0, 1'023'219'955, true},
        {"behind by five: afresh from now", 1'000'000'000, 1'150'000'000, 0, 0, 1'150'000'000,
         true},
    };
    for (const Row& r : rows) {
        const PaceStep s = pace_step(r.deadline, r.now, r.trim, period, r.ppm);
        EXPECT_NEAR(static_cast<double>(s.deadlineNs), static_cast<double>(r.next), 2) << r.name;
        EXPECT_EQ(s.late, r.late) << r.name;
    }
}

TEST(OvraLiveSenderRules, PacedByTheListenerAPeriodGoesAheadOfWhenItIsHeard) {
    constexpr int64_t ms = 1'000'000;
    const int64_t heard = 10'000 * ms;
    struct Row {
        const char* name;
        int64_t now;
        bool whole, filling;
        int64_t lead;  // the lowest lead lately
        bool send;
        int64_t until, leadAfter;
    };
    const Row rows[] = {
        {"whole, early: until 150 ms ahead", heard - 400 * ms, true, false, 150 * ms, false,
         heard - 150 * ms, 150 * ms + (250 * ms) / 64},
        {"whole, 150 ms ahead: goes", heard - 150 * ms, true, false, 150 * ms, true, 0, 150 * ms},
        {"whole, the ring filling: goes", heard - 400 * ms, true, true, 150 * ms, true, 0,
         150 * ms + (250 * ms) / 64},
        {"whole, later than usual: the lead goes down", heard - 100 * ms, true, false, 150 * ms,
         true, 0, 100 * ms},
        {"not whole: waits in steps", heard - 140 * ms, false, false, 150 * ms, false,
         heard - 138 * ms, 150 * ms},
        {"not whole by its lead less 30 ms: goes", heard - 119 * ms, false, false, 150 * ms, true,
         0, 150 * ms},
        {"not whole, a short lead: steps towards 20 ms ahead", heard - 25 * ms, false, false,
         30 * ms, false, heard - 23 * ms, 30 * ms},
        {"not whole, a short lead: the last step ends 20 ms ahead", heard - 21 * ms, false, false,
         30 * ms, false, heard - 20 * ms, 30 * ms},
        {"a word seconds ahead is not waited for", heard - 3000 * ms, false, false, 150 * ms, true,
         0, 150 * ms},
    };
    for (const Row& r : rows) {
        const HeardPacing h = heard_pacing(heard, r.now, r.whole, r.filling, r.lead);
        EXPECT_EQ(h.send, r.send) << r.name;
        if (!r.send) EXPECT_EQ(h.sleepUntilNs, r.until) << r.name;
        EXPECT_EQ(h.wholeLeadNs, r.leadAfter) << r.name;
    }
}

TEST(OvraLiveSenderRules, TheTrackRecordGoesOnAChangeAndEverySecond) {
    struct Row {
        int32_t version, last;
        double since;
        bool due;
    };
    const Row rows[] = {
        {0, 0, 5.0, false},  // none yet
        {3, 2, 0.1, true},   // changed
        {3, 3, 0.5, false},
        {3, 3, 1.0, true},  // a second on
    };
    for (const Row& r : rows)
        EXPECT_EQ(metadata_due(r.version, r.last, r.since), r.due)
            << r.version << " " << r.last << " " << r.since;
}

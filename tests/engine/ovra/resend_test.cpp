#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ovra/concealment_rules.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/packet_receiver.h"
#include "engine/ovra/resend_history.h"
#include "engine/ovra/resend_rules.h"
#include "engine/ovra/udp_socket.h"
#include "tests/support/poll.h"

using namespace ovra;

TEST(OvraResendRules, FramesOverlapAcrossTheCounterWrap) {
    struct Row {
        int32_t frame, numFrames, from, frames;
        bool overlap;
    };
    const std::vector<Row> rows = {
        {1000, 170, 1000, 170, true},                     // the packet itself
        {1000, 170, 1169, 10, true},                      // its last frame
        {1000, 170, 1170, 10, false},                     // just after it
        {1000, 170, 990, 10, false},                      // just before it
        {1000, 170, 990, 11, true},                       // reaching its first frame
        {1000, 170, 500, 2000, true},                     // inside a longer loss
        {INT32_MAX - 50, 170, INT32_MIN + 10, 20, true},  // the counter wrapped in between
        {INT32_MIN + 200, 170, INT32_MAX - 10, 20, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(frames_overlap(r.frame, r.numFrames, r.from, r.frames), r.overlap)
            << r.frame << " " << r.from;
}

TEST(OvraResendRules, ARequestIsWholeAndAsksForABoundedStretch) {
    struct Row {
        int32_t frame, frames;
        size_t length;
        uint8_t flags;
        bool valid;
    };
    const std::vector<Row> rows = {
        {123456, 170, kResendBytes, 0, true},
        {-5, kMaxResendFrames, kResendBytes, 0, true},  // counters are taken as they wrap
        {0, 0, kResendBytes, 0, false},
        {0, kMaxResendFrames + 1, kResendBytes, 0, false},
        {0, -170, kResendBytes, 0, false},
        {0, 170, kResendBytes - 1, 0, false},
        {0, 170, kResendBytes, FL_TERMINATE, false},
    };
    for (const Row& r : rows) {
        Packet p(64);
        p.init_resend(r.frame, r.frames);
        std::vector<uint8_t> bytes(p.wire_data().begin(), p.wire_data().end());
        bytes.resize(r.length);
        if (r.flags != 0) bytes[5] = r.flags;
        Packet in(64);
        std::copy(bytes.begin(), bytes.end(), in.receive_buffer().begin());
        in.set_received_length(static_cast<int>(bytes.size()));
        EXPECT_TRUE(in.validate_magic());
        EXPECT_EQ(in.type(), PT_RESEND);
        EXPECT_EQ(in.validate_resend(), r.valid) << r.frame << " " << r.frames << " " << r.length;
        if (r.valid) {
            EXPECT_EQ(in.frame_count(), r.frame);
            EXPECT_EQ(in.num_frames(), r.frames);
        }
    }
}

TEST(OvraResendRules, TheBudgetAllowsABurstThenATrickle) {
    ResendBudget b;
    const int64_t t0 = 5'000'000'000;
    int burst = 0;
    while (b.take(t0)) ++burst;
    EXPECT_EQ(burst, static_cast<int>(ResendBudget::kBurst));
    // A second later: a second's worth, never more than the burst.
    int later = 0;
    while (b.take(t0 + 1'000'000'000)) ++later;
    EXPECT_EQ(later, static_cast<int>(std::min(ResendBudget::kPerSecond, ResendBudget::kBurst)));
    int tenMs = 0;
    while (b.take(t0 + 1'010'000'000)) ++tenMs;
    EXPECT_EQ(tenMs, 1);
}

TEST(OvraResendRules, ConcealedRangesHoldWholePacketsOfTheLastFills) {
    ConcealedRanges r;
    EXPECT_FALSE(r.holds(0, 1)) << "nothing concealed yet";
    r.add(1000, 1340);
    r.add(5000, 5170);
    EXPECT_TRUE(r.holds(1000, 170));
    EXPECT_TRUE(r.holds(1170, 170));
    EXPECT_FALSE(r.holds(1171, 170)) << "runs past the fill";
    EXPECT_TRUE(r.holds(5000, 170));
    for (size_t i = 0; i < ConcealedRanges::kRanges; ++i) r.add(10000 + 1000 * i, 10100 + 1000 * i);
    EXPECT_FALSE(r.holds(1000, 170)) << "an old fill is forgotten";
    r.clear();
    EXPECT_FALSE(r.holds(10000, 100));
}

// A fill stays a hole until every frame of it came back, in whatever order and however often.
TEST(OvraResendRules, AFillIsAHoleUntilAllOfItIsTaken) {
    struct Take {
        int64_t at, frames;
        bool taken;  // held whole by what is left concealed
        bool whole;  // and the fill's last frames
    };
    struct Case {
        const char* name;
        std::vector<Take> takes;
    };
    // One fill of frames [1000, 1510): three packets of 170.
    const Case cases[] = {
        {"in order", {{1000, 170, true, false}, {1170, 170, true, false}, {1340, 170, true, true}}},
        {"middle first",
         {{1170, 170, true, false}, {1000, 170, true, false}, {1340, 170, true, true}}},
        {"a packet twice",
         {{1340, 170, true, false}, {1340, 170, false, false}, {1000, 340, true, true}}},
        {"part of it only", {{1000, 170, true, false}, {1340, 170, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConcealedRanges r;
        r.add(1000, 1510);
        r.add(5000, 5170);  // another fill, untouched
        for (const Take& t : c.takes) {
            EXPECT_EQ(r.holds(t.at, t.frames), t.taken) << t.at;
            EXPECT_EQ(r.take(t.at, t.frames), t.whole) << t.at;
            EXPECT_FALSE(r.holds(t.at, t.frames)) << "taken once: " << t.at;
        }
        EXPECT_TRUE(r.holds(5000, 170));
    }
    // The oldest ranges make way for the pieces a repair in the middle leaves.
    ConcealedRanges full;
    for (size_t i = 0; i < ConcealedRanges::kRanges; ++i)
        full.add(10000 + 1000 * static_cast<int64_t>(i), 10300 + 1000 * static_cast<int64_t>(i));
    EXPECT_FALSE(full.take(10100, 100)) << "its front and its end are still concealed";
    EXPECT_TRUE(full.holds(10000, 100));
    EXPECT_TRUE(full.holds(10200, 100));
    EXPECT_FALSE(full.holds(11000, 100)) << "the oldest other range made way";
}

TEST(OvraResendRules, TheHistorySendsWhatHeldTheFramesAskedFor) {
    ResendHistory h;
    h.configure(4, 64);
    for (int i = 0; i < 6; ++i) {
        Packet p(64);
        p.init_audio_data(0, SampleFormat::S16, 1, 100 * i, 100, 0);
        h.keep(p);
    }
    std::vector<int32_t> sent;
    const auto collect = [&](const Packet& p) {
        sent.push_back(p.frame_count());
        return true;
    };
    // Frames 150..349: the packet of 100 is no longer kept.
    EXPECT_EQ(h.resend(150, 200, collect), 2);
    EXPECT_EQ(sent, (std::vector<int32_t>{200, 300}));
    sent.clear();
    EXPECT_EQ(h.resend(0, 250, collect), 1);
    EXPECT_EQ(sent, std::vector<int32_t>{200});
    sent.clear();
    EXPECT_EQ(h.resend(200, 400,
                       [&](const Packet& p) {
                           sent.push_back(p.frame_count());
                           return sent.size() < 2;
                       }),
              1)
        << "stops when the budget says so";
}

namespace {

// A link on loopback that loses the first copy of every tenth audio packet on its way to the
// receiver (after the first hundred, which fill the receiver's margin), or its first
// `copiesLost` copies (the ones sent again on request too), and passes everything else both
// ways.
class LossyLink {
public:
    explicit LossyLink(int receiverPort, int copiesLost = 1) : copiesLost_(copiesLost) {
        EXPECT_TRUE(fromSender_.bind_to("127.0.0.1", 0));
        fromSender_.set_receive_timeout_ms(1);
        EXPECT_TRUE(toReceiver_.connect_to("127.0.0.1", receiverPort));
        port_ = fromSender_.local_port();
        thread_ = std::thread([this] { run(); });
    }
    ~LossyLink() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    int lost() const { return lost_.load(); }
    void stopLosing() { losing_ = false; }

private:
    void run() {
        std::vector<uint8_t> buffer(2048);
        sockaddr_in sender{};
        bool haveSender = false;
        int audio = 0;
        std::map<int32_t, int> dropped;  // frame count: copies lost
        while (!stop_.load()) {
            sockaddr_in from{};
            int64_t kernel = 0;
            const int n = fromSender_.receive_from(buffer, from, kernel);
            if (n > 0) {
                sender = from;
                haveSender = true;
                Packet p(2048);
                std::copy(buffer.begin(), buffer.begin() + n, p.receive_buffer().begin());
                p.set_received_length(n);
                bool drop = false;
                if (p.validate_magic() && p.type() == PT_AUDIO && p.validate_audio_data()) {
                    const auto again = dropped.find(p.frame_count());
                    if (again != dropped.end()) {
                        drop = again->second < copiesLost_;
                        again->second += drop ? 1 : 0;
                    } else if (losing_.load() && ++audio > 100 && audio % 10 == 0) {
                        dropped[p.frame_count()] = 1;
                        drop = true;
                        ++lost_;
                    }
                }
                if (!drop) (void)toReceiver_.send({buffer.data(), static_cast<size_t>(n)});
            }
            const int back = toReceiver_.receive(buffer);
            if (back > 0 && haveSender)
                (void)fromSender_.send_to({buffer.data(), static_cast<size_t>(back)}, sender);
        }
    }

    UdpSocket fromSender_, toReceiver_;
    const int copiesLost_;
    int port_ = 0;
    std::atomic<bool> stop_{false}, losing_{true};
    std::atomic<int> lost_{0};
    std::thread thread_;
};

}  // namespace

// One packet in ten lost on the way: the receiver asks for each again and the sender's copy
// takes the place of what concealed it, so that nothing concealed is left in the ring.
TEST(OvraResend, LostPacketsAreAskedForAgainAndTakeTheirPlace) {
    set_log_hook([](const char*) {});
    AudioRingBuffer ring(1 << 20, 2);
    TimingQueue queue;
    PacketReceiver receiver;
    UdpSocket s;
    ASSERT_TRUE(s.bind_to("127.0.0.1", 0));
    const int receiverPort = s.local_port();
    receiver.start(std::move(s), ring, queue);
    {
        LossyLink link(receiverPort);
        LiveSender sender;
        ASSERT_TRUE(sender.configure(LiveSender::Config{}));
        sender.addDestination("127.0.0.1", link.port());
        ASSERT_TRUE(sender.start());
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            std::vector<float> block(441 * 2, 0.25f);
            while (feeding.load()) {
                if (sender.ring()->frames_available() < 3000)
                    sender.pushAudio(block.data(), block.size());
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_TRUE(vtest::eventually([&] { return link.lost() >= 20; }));
        link.stopLosing();
        // Every fill taken back by the copy sent again.
        EXPECT_TRUE(vtest::eventually([&] { return receiver.silence_frames_inserted() == 0; }))
            << receiver.silence_frames_inserted() << " frames still concealed after " << link.lost()
            << " losses";
        EXPECT_EQ(receiver.concealed_holes(), 0) << "holes of " << link.lost() << " losses";
        feeding = false;
        feeder.join();
        sender.stop();
    }
    // What the ring holds after the fade-in is the music as sent, frame for frame.
    const size_t frames = ring.contiguous_read_space();
    ASSERT_GT(frames, 20000u);
    const float* r = ring.read_pointer();
    size_t off = 0;
    for (size_t f = 4410; f < frames; ++f) off += std::fabs(r[2 * f] - 0.25f) > 1e-4f ? 1 : 0;
    EXPECT_EQ(off, 0u) << "of " << frames << " frames";
    receiver.stop();
    set_log_hook(nullptr);
}

// A receiver that follows its sender's listener keeps little in the ring (tens of
// milliseconds): a copy sent again still lands ahead of a reader that takes it in small
// chunks, and the reader plays the music as sent.
TEST(OvraResend, ResentPacketsLandAheadOfAReaderThatKeepsLittle) {
    set_log_hook([](const char*) {});
    AudioRingBuffer ring(1 << 16, 2);
    ring.set_reader_chunk(384);
    TimingQueue queue;
    PacketReceiver receiver;
    UdpSocket s;
    ASSERT_TRUE(s.bind_to("127.0.0.1", 0));
    const int receiverPort = s.local_port();
    receiver.start(std::move(s), ring, queue);
    std::vector<float> played;
    {
        LossyLink link(receiverPort);
        LiveSender sender;
        ASSERT_TRUE(sender.configure(LiveSender::Config{}));
        sender.addDestination("127.0.0.1", link.port());
        ASSERT_TRUE(sender.start());
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            std::vector<float> block(441 * 2, 0.25f);
            while (feeding.load()) {
                if (sender.ring()->frames_available() < 3000)
                    sender.pushAudio(block.data(), block.size());
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Reads 384 frames whenever the ring holds more than 3000 (68 ms).
        std::thread reader([&] {
            while (feeding.load()) {
                if (ring.frames_available() <= 3000) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                for (size_t left = 384; left > 0;) {
                    const size_t run = std::min(left, ring.contiguous_read_space());
                    played.insert(played.end(), ring.read_pointer(), ring.read_pointer() + 2 * run);
                    ring.advance_read(run);
                    left -= run;
                }
            }
        });
        ASSERT_TRUE(vtest::eventually([&] { return link.lost() >= 20; }));
        link.stopLosing();
        EXPECT_TRUE(vtest::eventually([&] { return receiver.silence_frames_inserted() == 0; }))
            << receiver.silence_frames_inserted() << " frames still concealed after " << link.lost()
            << " losses";
        EXPECT_EQ(receiver.concealed_holes(), 0) << "holes of " << link.lost() << " losses";
        feeding = false;
        reader.join();
        feeder.join();
        sender.stop();
    }
    receiver.stop();
    // After the fade-in, what the reader took is the music as sent, frame for frame.
    ASSERT_GT(played.size(), 2u * 20000);
    size_t off = 0;
    for (size_t f = 4410; f < played.size() / 2; ++f)
        off += std::fabs(played[2 * f] - 0.25f) > 1e-4f ? 1 : 0;
    EXPECT_EQ(off, 0u) << "of " << played.size() / 2 << " frames";
    set_log_hook(nullptr);
}

// The copy sent again can be lost as well: what is still concealed once the answer is overdue
// is asked for again, while the copy can still land ahead of the reader, so that a loss of a
// packet and of its first copy leaves no hole either, with a reader that keeps a lot or little.
TEST(OvraResend, AnAnswerLostOnTheWayIsAskedForAgain) {
    set_log_hook([](const char*) {});
    struct Case {
        const char* name;
        size_t readerKeeps;  // frames; 0: nothing reads
    };
    const Case cases[] = {{"no reader", 0}, {"a reader keeping 136 ms", 6000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AudioRingBuffer ring(1 << 20, 2);
        ring.set_reader_chunk(384);
        TimingQueue queue;
        PacketReceiver receiver;
        UdpSocket s;
        ASSERT_TRUE(s.bind_to("127.0.0.1", 0));
        const int receiverPort = s.local_port();
        receiver.start(std::move(s), ring, queue);
        {
            LossyLink link(receiverPort, 2);
            LiveSender sender;
            ASSERT_TRUE(sender.configure(LiveSender::Config{}));
            sender.addDestination("127.0.0.1", link.port());
            ASSERT_TRUE(sender.start());
            std::atomic<bool> feeding{true};
            std::thread feeder([&] {
                std::vector<float> block(441 * 2, 0.25f);
                while (feeding.load()) {
                    if (sender.ring()->frames_available() < 3000)
                        sender.pushAudio(block.data(), block.size());
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            std::thread reader([&] {
                while (feeding.load() && k.readerKeeps > 0) {
                    if (ring.frames_available() <= k.readerKeeps) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    ring.advance_read(std::min<size_t>(384, ring.contiguous_read_space()));
                }
            });
            ASSERT_TRUE(vtest::eventually([&] { return link.lost() >= 20; }));
            link.stopLosing();
            EXPECT_TRUE(vtest::eventually([&] { return receiver.silence_frames_inserted() == 0; }))
                << receiver.silence_frames_inserted() << " frames still concealed after "
                << link.lost() << " losses";
            EXPECT_EQ(receiver.concealed_holes(), 0) << "holes of " << link.lost() << " losses";
            feeding = false;
            reader.join();
            feeder.join();
            sender.stop();
        }
        receiver.stop();
    }
    set_log_hook(nullptr);
}

// When what is still concealed is asked for again: once the answer is overdue by the
// turnarounds measured, while one can still come before the reader gets there, a few times.
TEST(OvraResendRules, AStretchIsAskedForAgainOnceItsAnswerIsOverdue) {
    TurnaroundEstimate quick;  // a link of 1 ms, answered at once
    for (int i = 0; i < 20; ++i) quick.add(1'000'000);
    TurnaroundEstimate jittering;  // 20 to 40 ms
    for (int i = 0; i < 40; ++i) jittering.add(i % 2 == 0 ? 20'000'000 : 40'000'000);
    const TurnaroundEstimate unknown;
    constexpr int64_t ms = 1'000'000;
    struct Row {
        const char* name;
        const TurnaroundEstimate& t;
        int asks;
        int64_t sinceAsk, ahead;
        ResendAsk want;
    };
    const Row rows[] = {
        {"never asked (over budget then)", quick, 0, 0, 50 * ms, ResendAsk::Now},
        {"asked just now", quick, 1, 1 * ms, 50 * ms, ResendAsk::Wait},
        {"quick link, not yet overdue", quick, 1, 2 * ms, 50 * ms, ResendAsk::Wait},
        {"quick link, overdue", quick, 1, 4 * ms, 50 * ms, ResendAsk::Now},
        {"the reader is nearly there", quick, 1, 5 * ms, 0, ResendAsk::GiveUp},
        {"the reader went past", quick, 1, 5 * ms, -10 * ms, ResendAsk::GiveUp},
        {"asked often enough", quick, kMaxResendAsks, 50 * ms, 200 * ms, ResendAsk::GiveUp},
        {"jittering link, within its spread", jittering, 1, 40 * ms, 200 * ms, ResendAsk::Wait},
        {"jittering link, beyond its spread", jittering, 1, 60 * ms, 200 * ms, ResendAsk::Now},
        {"jittering link, no time for an answer", jittering, 1, 90 * ms, 25 * ms,
         ResendAsk::GiveUp},
        {"no answer measured yet, waiting", unknown, 1, 10 * ms, 200 * ms, ResendAsk::Wait},
        {"no answer measured yet, overdue", unknown, 1, 30 * ms, 200 * ms, ResendAsk::Now},
    };
    for (const Row& r : rows)
        EXPECT_EQ(resend_ask(r.asks, r.sinceAsk, r.ahead, r.t), r.want) << r.name;
    // A turnaround that cannot be one (a clock that jumped) moves nothing.
    TurnaroundEstimate t = quick;
    t.add(-5 * ms);
    t.add(5'000 * ms);
    EXPECT_EQ(t.meanNs, quick.meanNs);
    EXPECT_GE(quick.retry_after_ns(), TurnaroundEstimate::kFloorNs);
}

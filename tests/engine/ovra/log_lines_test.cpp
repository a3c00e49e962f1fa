#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/ovra/live_sender.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/ovra_receiver.h"
#include "engine/ovra/ovra_stream.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/packet_receiver.h"
#include "engine/ovra/render_log.h"
#include "engine/ovra/udp_socket.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/ovra/stepped_sender_clock.h"
#include "tests/support/poll.h"

// The transport's periodic lines as the engine logs them: through the receiver's log hook
// into the logger, tag "Ovra".

namespace {

struct EngineLog {
    vtest::LogCapture capture;
    EngineLog() {
        ovra::drain_render_log();  // an earlier case's lines are not this one's
        player::OvraReceiver::installLogHook();
    }
    ~EngineLog() { ovra::set_log_hook(nullptr); }
    // The render thread's lines written out first, as the receive thread would.
    std::vector<std::string> matching(const std::string& fragment) {
        ovra::drain_render_log();
        std::vector<std::string> out;
        for (const std::string& l : capture.lines())
            if (l.find(fragment) != std::string::npos) out.push_back(l);
        return out;
    }
};

std::string printf1(const char* format, double v) {
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// A sender as the receiver sees it: its own socket, so its own source port.
struct TestSender {
    ovra::UdpSocket socket;
    explicit TestSender(int port) { EXPECT_TRUE(socket.connect_to("127.0.0.1", port)); }
    void send(const ovra::Packet& p) {
        ASSERT_EQ(socket.send(p.wire_data()), ovra::UdpSocket::kSent);
    }
    void audio(int32_t frameCount, int n, uint8_t flags, int channels = 2) {
        ovra::Packet p(2048);
        p.init_audio_data(flags, ovra::SampleFormat::F32, channels, frameCount, n, 250);
        std::vector<float> v(static_cast<size_t>(n), 0.25f);
        for (int c = 0; c < channels; ++c) p.encode_audio(c, 0, n, v.data(), 1);
        send(p);
    }
};

// Plays a 48 kHz stereo stream with a 100 ms target from a sender that keeps exact time,
// 512 frames per render call.
struct Player {
    std::shared_ptr<ovra::ReceiveBuffers> buffers =
        std::make_shared<ovra::ReceiveBuffers>(65536, 2);
    ovra::OvraStream& stream;
    std::vector<double> out = std::vector<double>(512 * 2);
    int64_t written = 0, calls = 0;
    double t = 1.0;
    explicit Player(ovra::OvraStream& s) : stream(s) {
        ovra::OvraStream::Config c;
        c.source_rate = 48000;
        c.output_rate = 48000;
        c.channels = 2;
        c.period_size = 1024;
        c.target_delay_ms = 100;
        stream.configure(buffers, c);
    }
    void play(int n) {
        for (int i = 0; i < n; ++i, ++calls) {
            while (written < 4800 + (calls + 1) * 512) {
                if (written % 1024 == 0) {
                    (void)buffers->queue.push(
                        {static_cast<int64_t>(buffers->ring.total_frames_written()), t, 1});
                    t += 1024.0 / 48000;
                }
                float* w = buffers->ring.write_pointer();
                w[0] = w[1] = 0.25f;
                buffers->ring.advance_write(1);
                ++written;
            }
            ASSERT_EQ(stream.readFrames(reinterpret_cast<uint8_t*>(out.data()), 512), 512u);
        }
    }
};

const std::regex kStatus(
    "Ovra: (Idle|Waiting|Syncing|Tracking|Locked) ratio=(\\d+\\.\\d{6}) err=([+-]\\d+\\.\\d{2})ms "
    "fill=(\\d+)ms debt=(\\d+)ms underruns=(\\d+) missing=(\\d+) dropped=(\\d+)  "
    "(phase=--  net=--  anchor=--|phase=(-?\\d+\\.\\d)ms  net=(-?\\d+\\.\\d)ms  "
    "anchor=(\\d+)ms)(  heard=(\\d+)ms(\\(nodev\\))?)?(  alt_src=(\\d+) \\((\\d+) distinct\\))?");

}  // namespace

// Thirty seconds of output (2812 calls of 512 frames at 48 kHz) bring one status line. Its
// figures are the stream's own; what the listener hears adds the device's queue when it is
// known, and says so when it is not.
TEST(OvraLogLines, StreamStatusLineEveryThirtySecondsOfOutput) {
    struct Case {
        int deviceQueue;
        int heardAboveFill;
        bool nodev;
    };
    for (const Case& k : {Case{-1, 0, true}, Case{0, 0, false}, Case{4800, 100, false}}) {
        SCOPED_TRACE(k.deviceQueue);
        ovra::OvraStream stream;
        stream.set_device_queue_frames(k.deviceQueue);
        std::unique_ptr<Player> player;
        {
            EngineLog before;
            player = std::make_unique<Player>(stream);
            player->play(2811);
            EXPECT_TRUE(before.matching(" ratio=").empty()) << "not before thirty seconds";
        }
        EngineLog log;
        player->play(1);
        const auto lines = log.matching(" ratio=");
        ASSERT_EQ(lines.size(), 1u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, kStatus)) << lines[0];
        EXPECT_EQ(m[1], "Locked");
        EXPECT_EQ(m[2], printf1("%.6f", stream.current_ratio()));
        EXPECT_EQ(m[3], printf1("%+.2f", stream.delay_error() * 1000.0 / 48000));
        const int fill = std::stoi(m[4]);
        EXPECT_NEAR(fill, 100, 12) << "the target delay";
        EXPECT_EQ(m[5], "0");
        EXPECT_EQ(m[6], "0");
        EXPECT_EQ(m[7], "0") << "no packet receiver: nothing missing";
        EXPECT_EQ(m[8], "0");
        EXPECT_EQ(m[9], "phase=--  net=--  anchor=--");
        ASSERT_TRUE(m[13].matched);
        EXPECT_EQ(std::stoi(m[14]), fill + k.heardAboveFill);
        EXPECT_EQ(m[15].matched, k.nodev);
        EXPECT_FALSE(m[16].matched);
    }
}

// With the packet receiver that fed it, the line names what the receiver counted: frames
// missing from a gap, a packet dropped for its channel count, a second sender, and the
// phase of the latest period start against the sender's time stamp.
TEST(OvraLogLines, StreamStatusLineCarriesTheReceiversFigures) {
    EngineLog log;
    auto receiver = std::make_shared<ovra::PacketReceiver>();
    // The steady clock stands still: on a loaded machine the play below can take longer than
    // the silence watchdog allows, or the first sender's lock hold, and either would change
    // the figures the line is checked against.
    const int64_t steadyPin = ovra::ReceiverClock::real().steadyNs();
    receiver->set_clock(
        {[steadyPin] { return steadyPin; }, [] { return ovra::ReceiverClock::real().systemNs(); }});
    ovra::AudioRingBuffer ring(65536, 2);
    ovra::TimingQueue queue;
    ovra::UdpSocket socket;
    ASSERT_TRUE(socket.bind_to("127.0.0.1", 0));
    const int port = socket.local_port();
    receiver->start(std::move(socket), ring, queue);
    TestSender a(port), b(port);
    {
        const int64_t wallNs = ovra::ReceiverClock::real().systemNs() - 5'000'000;
        ovra::Packet d(64);
        d.init_descriptor(ovra::SampleFormat::F32, 2, 1472, 48000, 1024, 0,
                          static_cast<uint32_t>(wallNs / 1'000'000'000 + 2208988800LL),
                          static_cast<uint32_t>(
                              (static_cast<uint64_t>(wallNs % 1'000'000'000) << 32) / 1000000000));
        a.send(d);
    }
    a.audio(0, 181, ovra::FL_PERIOD_START);
    a.audio(181 + 2048, 181, 0);  // two periods lost before it
    a.audio(2410, 60, 0, 6);      // a width the stream does not have
    a.audio(2410, 181, ovra::FL_PERIOD_START);
    b.audio(0, 181, ovra::FL_PERIOD_START);
    ASSERT_TRUE(vtest::eventually(
        [&] { return receiver->packets_received() >= 5 && receiver->alt_source_packets() >= 1; }));
    ASSERT_TRUE(receiver->phase_stats().timestampValid);

    ovra::OvraStream stream;
    stream.set_packet_receiver(receiver);
    Player(stream).play(2812);
    receiver->stop();
    const auto lines = log.matching(" ratio=");
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kStatus)) << lines[0];
    EXPECT_EQ(std::stoi(m[7]), receiver->packets_missing());
    EXPECT_EQ(receiver->packets_missing(), 2);
    EXPECT_EQ(m[8], "1");
    const ovra::PhaseStats s = receiver->phase_stats();
    ASSERT_TRUE(m[10].matched) << "phase figures once a time-stamped descriptor came";
    EXPECT_EQ(m[10], printf1("%.1f", s.receiveMinusSender / 1e6));
    EXPECT_EQ(m[11], printf1("%.1f", s.receiveMinusSenderMinusDelay / 1e6));
    EXPECT_EQ(m[12], printf1("%.0f", (s.receiveNs - s.anchorReceiveNs) / 1e6));
    EXPECT_NEAR(s.receiveMinusSender - s.receiveMinusSenderMinusDelay, 250'000, 1)
        << "the transmit delay";
    ASSERT_TRUE(m[16].matched);
    EXPECT_EQ(m[17], "1");
    EXPECT_EQ(m[18], "1");
}

// Thirty seconds of the sender's own clock, run period by period, with the tap delivering
// 100 ppm faster than that clock: the clock report comes once, word for word, with the
// producer's rate, the measured producer offset and the pacing figures.
TEST(OvraLogLines, SenderClockReportAfterThirtySecondsOfItsClock) {
    EngineLog log;
    vtest::SteppedSenderClock time;
    ovra::LiveSender sender;
    ASSERT_TRUE(sender.setClock(time.clock()));
    ovra::LiveSender::Config c;
    ASSERT_TRUE(sender.configure(c));
    ASSERT_TRUE(sender.start());
    EXPECT_FALSE(sender.setClock(time.clock())) << "refused while running";
    const int64_t t0 = time.now();
    constexpr double kTapRate = 44100 * (1 + 100e-6);
    std::vector<float> block(512 * 2, 0.125f);
    int64_t pushed = 0;
    // 30 s is some 1292 periods; the report is due in the first period after it.
    for (int period = 0; period < 1310; ++period) {
        int64_t deadline = 0;
        ASSERT_TRUE(time.waitAsleep(deadline));
        const int64_t due = std::llround(static_cast<double>(deadline - t0) * 1e-9 * kTapRate);
        while (pushed < due) {
            const int64_t n = std::min<int64_t>(512, due - pushed);
            sender.pushAudio(block.data(), static_cast<size_t>(n) * 2);
            pushed += n;
        }
        time.advanceTo(deadline);
    }
    sender.stop();
    const auto lines = log.matching("LiveSender clocks:");
    ASSERT_EQ(lines.size(), 1u);
    double prod = 0, drain = 0, drift = 0, ff = 0, trim = 0, wire = 0;
    int fill = 0, fillMs = 0, cb = 0, sp = 0;
    unsigned long long late = 0;
    ASSERT_EQ(
        std::sscanf(lines[0].c_str(),
                    "Ovra: LiveSender clocks: prod=%lfHz drain=%lfHz drift=%lf f/s  fill=%d "
                    "(%dms)  cb=%d sp=%dms ff=%lfppm  late=%llu  trim=%lfppm  "
                    "WIRELATENCY=%lfms",
                    &prod, &drain, &drift, &fill, &fillMs, &cb, &sp, &ff, &late, &trim, &wire),
        11)
        << lines[0];
    char again[512];
    std::snprintf(again, sizeof again,
                  "Ovra: LiveSender clocks: prod=%.1fHz drain=%.1fHz drift=%+.2f f/s  fill=%d "
                  "(%dms)  cb=%d sp=%dms ff=%+.0fppm  late=%llu  trim=%+.1fppm  "
                  "WIRELATENCY=%.0fms",
                  prod, drain, drift, fill, fillMs, cb, sp, ff, late, trim, wire);
    EXPECT_EQ(lines[0], again) << "word for word";
    EXPECT_NEAR(prod, kTapRate, 0.5);
    EXPECT_NEAR(drift, prod - drain, 0.06);
    EXPECT_LT(std::fabs(drift), 100.0);
    EXPECT_EQ(fillMs, fill * 1000 / 44100);
    EXPECT_EQ(cb, 512) << "the largest push";
    EXPECT_EQ(sp, 2048 * 1000 / 44100) << "the setpoint: two periods";
    EXPECT_NEAR(ff, 100.0, 5.0) << "the producer's offset, measured over 8 s windows";
    EXPECT_EQ(late, 0u);
    EXPECT_LE(std::fabs(trim), 1000.0);
    EXPECT_GT(wire, 0.0);
    EXPECT_LT(wire, 16384 * 1000.0 / 44100);
    EXPECT_EQ(log.matching("LiveSender: send thread stopped (sent ").size(), 1u);
}

// A render thread's lines: ten a minute per owner, the rest counted in the next one, and
// written only when drained (the receive thread does it), never from the render call itself.
TEST(OvraLogLines, RenderThreadLinesAreHeldToAFewAMinuteAndWrittenOffItsPath) {
    ovra::RenderLogThrottle t;
    uint32_t held = 0;
    const int64_t t0 = 1'000'000'000;
    for (int i = 0; i < ovra::RenderLogThrottle::kLines; ++i) {
        EXPECT_TRUE(t.admit(t0 + i, held));
        EXPECT_EQ(held, 0u);
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.admit(t0 + 100 + i, held));
    EXPECT_TRUE(t.admit(t0 + ovra::RenderLogThrottle::kWindowNs, held)) << "a minute later";
    EXPECT_EQ(held, 5u);

    ovra::drain_render_log();
    std::vector<std::string> lines;
    ovra::set_log_hook([&](const char* l) { lines.emplace_back(l); });
    ovra::RenderLogThrottle own;
    for (int i = 0; i < 12; ++i) ovra::render_log(own, "line %d", i);
    EXPECT_TRUE(lines.empty()) << "nothing written from the render call";
    ovra::drain_render_log();
    ovra::set_log_hook(nullptr);
    ASSERT_EQ(lines.size(), static_cast<size_t>(ovra::RenderLogThrottle::kLines));
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 9");
}

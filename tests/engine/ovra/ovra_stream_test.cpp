#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine/ovra/ovra_log.h"
#include "engine/ovra/ovra_stream.h"
#include "engine/ovra/render_log.h"
#include "tests/engine/ovra/quiet_log.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/poll.h"

using namespace ovra;

namespace {

struct MutedLog {
    MutedLog() {
        set_log_hook([](const char*) {});
    }
    ~MutedLog() { set_log_hook(nullptr); }
};

// Writes `frames` frames of a constant per channel into the ring, with a period start
// snapshot every `period` frames at a steady sender clock.
struct Feeder {
    std::shared_ptr<ReceiveBuffers> buffers;
    int channels;
    int period = 1024;
    int rate = 48000;
    int64_t written = 0;
    double t = 1.0;
    Feeder(size_t capacity, int ch)
        : buffers(std::make_shared<ReceiveBuffers>(capacity, static_cast<size_t>(ch))),
          channels(ch) {}
    void feed(int frames, float base = 0.1f) {
        AudioRingBuffer& ring = buffers->ring;
        for (int i = 0; i < frames; ++i) {
            if (written % period == 0) {
                (void)buffers->queue.push(
                    {static_cast<int64_t>(ring.total_frames_written()), t, 1});
                t += static_cast<double>(period) / rate;
            }
            float* w = ring.write_pointer();
            for (int c = 0; c < channels; ++c) w[c] = base * static_cast<float>(c + 1);
            ring.advance_write(1);
            ++written;
        }
    }
};

OvraStream::Config config(int sourceRate, int outputRate, int channels, int targetMs,
                          int outChannels = 0) {
    OvraStream::Config c;
    c.source_rate = sourceRate;
    c.output_rate = outputRate;
    c.channels = channels;
    c.output_channels = outChannels;
    c.target_delay_ms = targetMs;
    return c;
}

std::vector<double> read(OvraStream& s, size_t frames, size_t channels) {
    std::vector<double> out(frames * channels, 7.0);
    EXPECT_EQ(s.readFrames(reinterpret_cast<uint8_t*>(out.data()), frames), frames);
    return out;
}

bool silent(const std::vector<double>& v) {
    for (double x : v)
        if (x != 0.0) return false;
    return true;
}

}  // namespace

TEST(OvraStream, SilentUntilConfiguredAndUntilTheTargetIsBuffered) {
    MutedLog quiet;
    OvraStream s;
    EXPECT_EQ(s.name(), "OvraStream");
    EXPECT_TRUE(silent(read(s, 256, 2)));
    Feeder f(65536, 2);
    s.configure(f.buffers, config(48000, 44100, 2, 150));
    EXPECT_DOUBLE_EQ(s.nominal_ratio(), 0.91875);
    EXPECT_EQ(s.getFormat(), (player::AudioFormat{44100, 2, 64}));
    f.feed(7199);
    EXPECT_TRUE(silent(read(s, 512, 2)));
    EXPECT_EQ(f.buffers->ring.frames_available(), 7199u) << "nothing consumed while waiting";
    EXPECT_EQ(s.state(), 1);
    f.feed(1);
    const auto out = read(s, 512, 2);
    EXPECT_EQ(s.state(), 2);
    EXPECT_FALSE(silent(out)) << "7200 frames reached: audio starts";
}

TEST(OvraStream, ChannelsAreAdaptedByTheMixerRule) {
    MutedLog quiet;
    struct Case {
        int in, out;
    };
    for (Case c : {Case{1, 2}, Case{2, 1}, Case{6, 2}}) {
        OvraStream s;
        Feeder f(65536, c.in);
        s.configure(f.buffers, config(48000, 48000, c.in, 50, c.out));
        EXPECT_EQ(s.getFormat().channels, c.out);
        f.feed(20000);
        std::vector<double> out;
        for (int i = 0; i < 20; ++i) out = read(s, 512, static_cast<size_t>(c.out));
        const double first = out[256 * c.out];
        EXPECT_NEAR(first, 0.1, 1e-3) << c.in << "->" << c.out;
        if (c.out == 2) {
            const double second = out[256 * 2 + 1];
            EXPECT_NEAR(second, c.in == 1 ? 0.1 : 0.2, 1e-3) << c.in << "->" << c.out;
        }
    }
}

TEST(OvraStream, ReadingAllocatesNothing) {
    MutedLog quiet;
    OvraStream s;
    Feeder f(65536, 2);
    s.configure(f.buffers, config(44100, 48000, 2, 50));
    f.feed(4000);
    std::vector<double> out(4096 * 2);
    for (int i = 0; i < 10; ++i) {
        f.feed(480);
        s.readFrames(reinterpret_cast<uint8_t*>(out.data()), 512);
    }
    ASSERT_GE(s.state(), 2);
    vtest::AllocationScope scope;
    for (int i = 0; i < 50; ++i) {
        f.feed(470);
        s.readFrames(reinterpret_cast<uint8_t*>(out.data()), 512);
    }
    s.readFrames(reinterpret_cast<uint8_t*>(out.data()), 4096);  // an underrun too
    EXPECT_EQ(scope.count(), 0u);
}

TEST(OvraStream, AnOverrunRingIsCutBackToTheTargetAndRelocks) {
    std::vector<std::string> lines;
    drain_render_log();
    set_log_hook([&](const char* l) { lines.emplace_back(l); });
    OvraStream s;
    Feeder f(8192, 2);
    s.configure(f.buffers, config(48000, 48000, 2, 100));  // 4800 frames
    f.feed(10000);  // the receiver ran 1808 frames past the reader
    EXPECT_TRUE(silent(read(s, 512, 2)));
    EXPECT_EQ(f.buffers->ring.frames_available(), 4800u);
    EXPECT_EQ(s.state(), 1);
    drain_render_log();  // as the receive thread does
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("ring overflow (10000 frames), reset to 4800"), std::string::npos);
    set_log_hook(nullptr);
}

// The render thread reads on while the owner rebuilds the stream again and again: no
// pipeline (ring, queue, converter) is freed while the render thread may be inside it,
// and each is freed once it has left.
TEST(OvraStream, RebuildsUnderARunningRenderThreadReleaseOnlyWhatItLeft) {
    MutedLog quiet;
    auto s = std::make_shared<OvraStream>();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread render([&] {
        std::vector<double> out(512 * 2);
        while (!stop.load()) {
            s->readFrames(reinterpret_cast<uint8_t*>(out.data()), 512);
            ++reads;
        }
    });
    std::weak_ptr<ReceiveBuffers> first;
    for (int i = 0; i < 100; ++i) {
        auto buffers = std::make_shared<ReceiveBuffers>(16384, 2);
        if (i == 0) first = buffers;
        AudioRingBuffer& ring = buffers->ring;
        for (int k = 0; k < 9000; ++k) {
            ring.write_pointer()[0] = 0.5f;
            ring.write_pointer()[1] = 0.5f;
            ring.advance_write(1);
        }
        s->reconfigure(std::move(buffers), config(48000, 44100, 2, 100));
        const int seen = reads.load();
        ASSERT_TRUE(vtest::eventually([&] { return reads.load() > seen; }));
    }
    s->detach();
    const int seen = reads.load();
    ASSERT_TRUE(vtest::eventually([&] { return reads.load() > seen + 1; }));
    s->release_retired();
    EXPECT_TRUE(first.expired());
    stop = true;
    render.join();
}

// A 440 Hz tone at 44.1 kHz comes out at 440 Hz at 48 kHz: the steered conversion keeps
// the pitch once tracking (a sender on time, read from a steady output clock).
TEST(OvraStream, ResamplingKeepsThePitch) {
    MutedLog quiet;
    OvraStream s;
    auto buffers = std::make_shared<ReceiveBuffers>(65536, 1);
    s.configure(buffers, config(44100, 48000, 1, 100));
    AudioRingBuffer& ring = buffers->ring;
    uint64_t sent = 0;
    double owed = 0;
    auto feed = [&](double frames) {
        owed += frames;
        while (owed >= 1) {
            if (sent % 1024 == 0)
                (void)buffers->queue.push(
                    {static_cast<int64_t>(ring.total_frames_written()), 1.0 + sent / 44100.0, 1});
            ring.write_pointer()[0] =
                static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 440.0 * sent / 44100));
            ring.advance_write(1);
            ++sent;
            owed -= 1;
        }
    };
    feed(4410);
    std::vector<double> out;
    for (int i = 0; i < 94 * 3; ++i) {  // three seconds
        feed(512.0 * 44100 / 48000);
        out = read(s, 512, 1);
    }
    ASSERT_GE(s.state(), 3);
    std::vector<double> tail;
    for (int i = 0; i < 94; ++i) {
        feed(512.0 * 44100 / 48000);
        const auto block = read(s, 512, 1);
        tail.insert(tail.end(), block.begin(), block.end());
    }
    int crossings = 0;
    for (size_t f = 1; f < 48000; ++f) crossings += (tail[f - 1] < 0) != (tail[f] < 0);
    EXPECT_NEAR(crossings, 880, 4);
    EXPECT_EQ(s.underrun_count(), 0);
}

// Two streams of one sender, rendered at the same moments: the same arrivals, but one ring
// is written by a receive thread that reads each period up to 20 ms late. Each output
// sample is the ring position it was resampled from (the sender sends a ramp), so the two
// outputs say where each stream is: within a tenth of a millisecond of each other, and
// that although the late stream's converter is handed its input in other gulps. Without a
// render clock (the ring's own fill is the delay) the late one falls behind by
// milliseconds.
TEST(OvraStream, TheOutputIsPlacedByArrivalsNotByWhenTheRingWasWritten) {
    auto offsetMs = [](bool renderClock) {
        QuietLog quiet;
        constexpr int kRate = 48000, kPeriod = 1024;
        constexpr double kStep = 1e-6;  // ramp height per frame
        struct Receiver {
            std::shared_ptr<ReceiveBuffers> buffers = std::make_shared<ReceiveBuffers>(65536, 1);
            OvraStream stream;
            int64_t written = 0;
            std::vector<double> out = std::vector<double>(512);
        } rx[2];
        double now = 100.0;
        for (Receiver& r : rx) {
            if (renderClock)
                r.stream.set_render_clock([&now] { return static_cast<int64_t>(now * 1e9); });
            else
                r.stream.set_render_clock({});
            r.stream.configure(r.buffers, config(kRate, kRate, 1, 150));
        }
        struct Period {
            double arrival, readAt;
        };
        std::vector<Period> periods;
        uint32_t draw = 7;
        size_t next[2] = {0, 0};
        double worst = 0;
        double nextArrival = now;
        for (int call = 0; call < 94 * 25; ++call) {
            while (nextArrival <= now) {
                draw = draw * 1664525u + 1013904223u;
                const double late = (draw >> 8) / double(1 << 24) * 0.020;
                const double readAt =
                    std::max(nextArrival + late, periods.empty() ? 0.0 : periods.back().readAt);
                periods.push_back({nextArrival, readAt});
                nextArrival += kPeriod / (kRate * (1 + 300e-6));
            }
            for (int i = 0; i < 2; ++i) {
                Receiver& r = rx[i];
                while (next[i] < periods.size() &&
                       (i == 0 ? periods[next[i]].arrival : periods[next[i]].readAt) <= now) {
                    AudioRingBuffer& ring = r.buffers->ring;
                    (void)r.buffers->queue.push({static_cast<int64_t>(ring.total_frames_written()),
                                                 periods[next[i]].arrival, 1});
                    for (int k = 0; k < kPeriod; ++k) {
                        ring.write_pointer()[0] = static_cast<float>(r.written++ * kStep);
                        ring.advance_write(1);
                    }
                    ++next[i];
                }
                r.stream.readFrames(reinterpret_cast<uint8_t*>(r.out.data()), r.out.size());
            }
            if (call > 94 * 15) {
                EXPECT_EQ(rx[0].stream.state(), 4);
                EXPECT_EQ(rx[1].stream.state(), 4);
                worst = std::max(worst, std::fabs(rx[0].out[256] - rx[1].out[256]) / kStep);
            }
            now += 512.0 / kRate;
        }
        EXPECT_EQ(rx[0].stream.underrun_count() + rx[1].stream.underrun_count(), 0);
        return worst * 1000.0 / kRate;
    };
    EXPECT_LT(offsetMs(true), 0.1);
    EXPECT_GT(offsetMs(false), 1.0) << "the check would see the ring's own fill";
}

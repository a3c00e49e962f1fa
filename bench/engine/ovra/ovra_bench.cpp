/*
 * Runs the audio transport's own classes in one process, with no sockets or devices, at three
 * depths: packet encode and decode alone, one stream's render read, and two streams fed by one
 * simulated sender. The stream cases use the same feeding pattern: an arrival record goes into the
 * queue, then the frames go through the ring's write pointer, and `readFrames` takes them out as
 * resampled doubles. The first two measure processing speed; the third moves its own clock by
 * hand, so its result lies in the reported counters and not in the run time. The stream cases
 * silence the log hook at the start and clear it at the end.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ovra/audio_ring_buffer.h"
#include "engine/ovra/live_sender_rules.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/ovra_stream.h"
#include "engine/ovra/packet.h"

namespace {

void quiet() {
    ovra::set_log_hook([](const char*) {});
}

// One sender period (1024 stereo frames at the default 1500-byte packets) built, encoded,
// validated and decoded into the receive ring, as sender and receiver do per period.
void BM_PacketPathPeriod(benchmark::State& state) {
    const auto format = static_cast<ovra::SampleFormat>(state.range(0));
    const int ch = 2, period = 1024;
    const int bytes = ovra::bytes_per_sample(static_cast<uint8_t>(format));
    const auto split = ovra::split_period(period, ovra::frames_per_packet(1500, bytes, ch));
    std::vector<float> src(static_cast<size_t>(period) * ch);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(std::sin(i * 0.01) * 0.5);
    // 1472 bytes are what a 1500-byte packet leaves after the IPv4 and UDP headers (1500 − 20 −
    // 8); the receiving packet is larger, so the copy below fits.
    ovra::Packet out(1472);
    ovra::Packet in(2048);
    ovra::AudioRingBuffer ring(65536, ch);
    int32_t counter = 0;
    for (auto _ : state) {
        int offset = 0;
        for (int n : split) {
            out.init_audio_data(0, format, ch, counter + offset, n, 0);
            for (int c = 0; c < ch; ++c)
                out.encode_audio(c, 0, n, src.data() + static_cast<size_t>(offset) * ch + c, ch);
            const auto wire = out.wire_data();
            std::copy(wire.begin(), wire.end(), in.receive_buffer().begin());
            in.set_received_length(static_cast<int>(wire.size()));
            if (!in.validate_magic() || !in.validate_audio_data()) state.SkipWithError("invalid");
            // A run ends where the ring's contiguous space ends, so a packet meeting that point is
            // decoded in parts, with `done` as the frame offset into it.
            for (int done = 0; done < n;) {
                const int run =
                    std::min<int>(n - done, static_cast<int>(ring.contiguous_write_space()));
                for (int c = 0; c < ch; ++c)
                    in.decode_audio(c, done, run, ring.write_pointer() + c, ch);
                ring.advance_write(static_cast<size_t>(run));
                done += run;
            }
            offset += n;
        }
        // Emptying the ring after each period keeps write space available; with a full ring `run`
        // would be 0 and the decode loop would not advance.
        ring.advance_read(ring.frames_available());
        counter += period;
    }
    // Items are frames, not packets or samples, so the reported rate compares directly with a
    // sample rate.
    state.SetItemsProcessed(state.iterations() * period);
}
BENCHMARK(BM_PacketPathPeriod)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"format"});

// The render thread's read of 512 output frames: clock recovery plus the steered
// 44.1 → 48 kHz conversion of a stereo stream.
void BM_StreamRead512(benchmark::State& state) {
    quiet();
    auto buffers = std::make_shared<ovra::ReceiveBuffers>(65536, 2);
    ovra::OvraStream stream;
    ovra::OvraStream::Config c;
    c.source_rate = 44100;
    c.output_rate = 48000;
    c.target_delay_ms = 100;
    c.converter_quality = static_cast<int32_t>(state.range(0));
    stream.configure(buffers, c);
    std::vector<double> out(512 * 2);
    double t = 1.0;
    int64_t written = 0;
    double owed = 0;
    for (auto _ : state) {
        // One read of 512 output frames uses 512 × 44100 / 48000 = 470.4 source frames; the
        // fraction stays in `owed`, so the long-run supply matches the rate exactly.
        owed += 512.0 * 44100 / 48000;
        // The second condition holds at least 4410 frames (100 ms, the target delay) in the ring.
        // The first pass fills it from empty and leaves `owed` at 470.4 − 4410 = −3939.6, so this
        // floor drives the writes until that advance is used up.
        while (owed >= 1 || buffers->ring.frames_available() < 4410) {
            // The record must go in before the frame is written, so that the ring's total is the
            // position of the period's first frame.
            if (written % 1024 == 0) {
                (void)buffers->queue.push(
                    {static_cast<int64_t>(buffers->ring.total_frames_written()), t, 1});
                t += 1024.0 / 44100;
            }
            float* w = buffers->ring.write_pointer();
            w[0] = w[1] = 0.25f;
            buffers->ring.advance_write(1);
            ++written;
            owed -= 1;
        }
        stream.readFrames(reinterpret_cast<uint8_t*>(out.data()), 512);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
    ovra::set_log_hook(nullptr);
}
BENCHMARK(BM_StreamRead512)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"quality"});

// One sender whose clock runs 300 ppm fast and two receivers, each with its own network
// jitter, rendering from one shared 48 kHz output clock (simulated time, real streams and
// converters). Reports the time to lock, the offset between the two outputs after lock
// (cross-correlation of the captures) and how far that offset moves over 60 s.
struct Receiver {
    std::shared_ptr<ovra::ReceiveBuffers> buffers =
        std::make_shared<ovra::ReceiveBuffers>(131072, 1);
    ovra::OvraStream stream;
    std::vector<float> capture;
    double delayS;
    uint32_t lcg;
    // Seconds from the start of the simulation; negative until the stream has first reached the
    // state awaited below.
    double lockedAt = -1;
    // clock: the simulated time, which the render thread reads as its clock.
    Receiver(double delay, uint32_t seed, const double* clock) : delayS(delay), lcg(seed) {
        // The pointer is kept and read at each call, so the caller's time variable must outlive
        // the stream.
        stream.set_render_clock([clock] { return static_cast<int64_t>(*clock * 1e9); });
        ovra::OvraStream::Config c;
        c.source_rate = 44100;
        c.channels = 1;
        c.output_rate = 48000;
        c.target_delay_ms = 150;
        stream.configure(buffers, c);
    }
    double jitter() {
        // The unsigned multiply wraps modulo 2^32 by design. The upper 24 bits are used because
        // the low bits of such a generator repeat quickly; a shifted value of 2^23 gives 1 ms.
        lcg = lcg * 1664525u + 1013904223u;
        return ((lcg >> 8) / double(1 << 24)) * 0.002;  // 0..2 ms
    }
};

// Returns how many frames later `b` plays the content of `a`: a sound at frame 1000 in `a` and
// 1003 in `b` gives 3. The caller must keep `at` ≥ `maxLag` and `at + window + maxLag` within `b`,
// as nothing is checked here.
double offsetFrames(const std::vector<float>& a, const std::vector<float>& b, size_t at,
                    size_t window, int maxLag) {
    double best = -1e300;
    int bestLag = 0;
    std::vector<double> score(static_cast<size_t>(2 * maxLag + 1));
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double s = 0;
        for (size_t i = 0; i < window; ++i)
            s += a[at + i] * b[static_cast<size_t>(static_cast<int64_t>(at + i) + lag)];
        score[static_cast<size_t>(lag + maxLag)] = s;
        if (s > best) {
            best = s;
            bestLag = lag;
        }
    }
    // Parabolic refinement around the peak.
    if (bestLag > -maxLag && bestLag < maxLag) {
        const double l = score[static_cast<size_t>(bestLag + maxLag - 1)];
        const double c = score[static_cast<size_t>(bestLag + maxLag)];
        const double r = score[static_cast<size_t>(bestLag + maxLag + 1)];
        const double d = l - 2 * c + r;
        // With scores 6, 10, 8 around the peak, d = −6 and the shift is 0.5 × (6 − 8) / −6 ≈ 0.17
        // frames towards the higher neighbour.
        if (d != 0) return bestLag + 0.5 * (l - r) / d;
    }
    // A peak at either end of the range lacks a neighbour, and three equal scores have no
    // curvature; both give the whole lag.
    return bestLag;
}

void BM_TwoReceiversOfADriftingSender(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        // Simulated seconds; from 1 s on, as a steady clock would read.
        double now = 1.0;
        Receiver rx[2] = {Receiver(0.004, static_cast<uint32_t>(state.range(0)), &now),
                          Receiver(0.004, static_cast<uint32_t>(state.range(1)), &now)};
        // About 23.213 ms instead of the nominal 23.220 ms.
        const double senderPeriod = 1024 / (44100 * (1 + 300e-6));
        struct Arrival {
            double time;
            int64_t first;
        };
        std::vector<Arrival> pending[2];
        uint32_t noise = 99;
        std::vector<float> signal;
        double tSend = now;
        const double start = now, end = now + 75;
        size_t next[2] = {0, 0};
        int64_t sent = 0;
        std::vector<double> out(512);
        while (now < end) {
            // Sending runs 10 ms ahead of the output clock, and an arrival is never earlier than
            // its send time, so every arrival due by `now` is already in `pending`.
            while (tSend <= now + 0.01) {
                for (int k = 0; k < 1024; ++k) {
                    noise = noise * 1664525u + 1013904223u;
                    signal.push_back(((noise >> 8) / float(1 << 24) - 0.5f) * 0.5f);
                }
                // Both receivers get the same frames but draw their own jitter. It stays below 2
                // ms against a 23 ms period, so each list is in time order, which the delivery
                // loop relies on when it stops at the first future arrival.
                for (int i = 0; i < 2; ++i)
                    pending[i].push_back({tSend + rx[i].delayS + rx[i].jitter(), sent});
                sent += 1024;
                tSend += senderPeriod;
            }
            for (int i = 0; i < 2; ++i) {
                auto& r = rx[i];
                while (next[i] < pending[i].size() && pending[i][next[i]].time <= now) {
                    // `a.time` is the jittered arrival, not the send time, so the stream's clock
                    // recovery has to smooth it out.
                    const Arrival a = pending[i][next[i]++];
                    (void)r.buffers->queue.push(
                        {static_cast<int64_t>(r.buffers->ring.total_frames_written()), a.time, 1});
                    for (int k = 0; k < 1024; ++k) {
                        r.buffers->ring.write_pointer()[0] =
                            signal[static_cast<size_t>(a.first + k)];
                        r.buffers->ring.advance_write(1);
                    }
                }
                r.stream.readFrames(reinterpret_cast<uint8_t*>(out.data()), 512);
                for (double v : out) r.capture.push_back(static_cast<float>(v));
                // The first time counts; leaving the state later does not reset it.
                if (r.lockedAt < 0 && r.stream.state() == 4) r.lockedAt = now - start;
            }
            // Time moves on after both receivers have rendered, so equal indices in the two
            // captures mean the same instant, and a lag between them is a true output offset.
            now += 512.0 / 48000;
        }
        const double lock = std::max(rx[0].lockedAt, rx[1].lockedAt);
        // Captures begin at `start`, so seconds times 48000 is the frame index; the 5 s let the
        // steering settle after lock.
        const size_t after = static_cast<size_t>((lock + 5) * 48000);
        const size_t later = after + 60 * 48000;
        const double o1 = offsetFrames(rx[0].capture, rx[1].capture, after, 8192, 480);
        // The second window fits in the 75 s run if lock came within about 9.8 s (lock + 65 s plus
        // 8672 frames); after a later lock `o2` equals `o1` and the drift counter reads 0.
        const double o2 = later + 8192 + 480 < rx[0].capture.size()
                              ? offsetFrames(rx[0].capture, rx[1].capture, later, 8192, 480)
                              : o1;
        state.counters["lock_s"] = lock;
        state.counters["offset_ms"] = o1 * 1000.0 / 48000;
        state.counters["drift_60s_ms"] = (o2 - o1) * 1000.0 / 48000;
        state.counters["underruns"] = rx[0].stream.underrun_count() + rx[1].stream.underrun_count();
    }
    ovra::set_log_hook(nullptr);
}
// Each pair of seeds draws the two receivers' jitter afresh: one pair alone says little.
BENCHMARK(BM_TwoReceiversOfADriftingSender)
    ->Args({1, 7})
    ->Args({2, 9})
    ->Args({3, 11})
    ->Args({4, 13})
    ->Args({5, 17})
    ->Args({6, 19})
    ->ArgNames({"seed_a", "seed_b"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

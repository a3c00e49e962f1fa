#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/audio/source/file_source.h"
#include "engine/output_chain/output_chain.h"
#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

// The playback controller over the real mixer stream, the real-time mixer and a
// hand-pumped virtual device, with tracks the test generates.
namespace ctltest {

using Controller = player::PlaybackController;
using Mixer = player::MixerStream<double>;
using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;

// A stereo 16-bit FLAC holding one constant sample value: every frame is exact after
// decoding, so a handover can be checked frame by frame.
inline std::string makeConstantFlac(const vtest::TempDir& dir, const std::string& name,
                                    double value, double seconds) {
    const std::string path = dir.file(name);
    const std::string v = std::to_string(value);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=" + v + "|" + v +
                            ":s=48000:d=" + std::to_string(seconds) +
                            "\" -c:a flac -sample_fmt s16 \"" + path + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// A stereo FLAC sine of the given frequency and length at 48 kHz.
inline std::string makeToneFlac(const vtest::TempDir& dir, const std::string& name, int hz,
                                double seconds) {
    const std::string path = dir.file(name);
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=" + std::to_string(hz) +
        ":sample_rate=48000:duration=" + std::to_string(seconds) +
        "\" -af volume=6 -ac 2 -c:a flac \"" + path + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

struct Tone {
    int hz;  // 0 = silence
    double seconds;
};

// A FLAC of tones one after another (the same in every channel), at the given rate.
inline std::string makeToneFlac(const vtest::TempDir& dir, const std::string& name,
                                const std::vector<Tone>& tones, uint32_t rate,
                                unsigned channels = 2) {
    std::string freq = "0";
    double total = 0;
    for (auto it = tones.rbegin(); it != tones.rend(); ++it) total += it->seconds;
    double end = total;
    // Nested from the last tone outwards: if(lt(t,end of tone 1),hz1,if(lt(t,...),hz2,...)).
    for (size_t i = tones.size(); i-- > 0;) {
        end -= tones[i].seconds;
        freq = i == tones.size() - 1
                   ? std::to_string(tones[i].hz)
                   : "if(lt(t\\," + std::to_string(end + tones[i].seconds) + ")\\," +
                         std::to_string(tones[i].hz) + "\\," + freq + ")";
    }
    const std::string path = dir.file(name);
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs=0.75*sin(2*PI*" + freq +
        "*t):s=" + std::to_string(rate) + ":d=" + std::to_string(total) + "\" -ac " +
        std::to_string(channels) + " -c:a flac \"" + path + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

// What the observer heard, in order.
struct Recorder : Controller::Observer {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(std::move(e));
    }
    void onTrackChanged(const player::PlayQueueItem* item) override {
        add("track " + (item ? item->id : "null"));
    }
    void onPlaybackStarted() override { add("started"); }
    void onPlaybackStopped() override { add("stopped"); }
    void onPlaybackPaused() override { add("paused"); }
    void onPlaybackResumed() override { add("resumed"); }
    void onSeeked(unsigned int ms) override { add("seeked " + std::to_string(ms)); }
    void onRepeatModeChanged(unsigned char mode) override { add("repeat " + std::to_string(mode)); }
    void onTrackCacheReady(const std::string& id) override { add("cached " + id); }
    // "buffering off" comes once a new stream is in the mixer: the point after a navigation
    // from which the device plays the new track.
    void onBufferingStateChanged(bool buffering) override {
        add(buffering ? "buffering on" : "buffering off");
    }
    bool has(const std::string& e) { return count(e) > 0; }
    size_t count(const std::string& e) {
        std::lock_guard<std::mutex> l(m);
        return static_cast<size_t>(std::count(events.begin(), events.end(), e));
    }
    void clear() {
        std::lock_guard<std::mutex> l(m);
        events.clear();
    }
};

// The last frame the device played is silence (or it has played nothing yet): a pause the
// device fades ends in exact zeros, and only then does the paused mix's fill thread rest.
inline bool lastFrameSilent(const platform::audio::VirtualDevice& device) {
    const uint64_t n = device.capturedFrames();
    if (n == 0) return true;
    for (float v : device.capturedSince(n - 1))
        if (v != 0.0f) return false;
    return true;
}

// True when every sounding decoder input over a local file can give the mixer what its
// next refill may take: it holds a mixer ring of frames (half its own ring, if that is
// less), or it has decoded to its end. A local file never waits for a network, so only
// the machine's speed keeps a decoder short of that, and a device pumped meanwhile hears
// it run dry: the device asks for a block only once this holds. Streamed inputs wait for
// their downloads, which tests hold and release by gates; they are not waited for here
// unless `streamed` asks for them, in a test whose downloads nothing holds back.
inline bool localDecodersAhead(const Mixer& mixer, bool streamed = false) {
    const uint64_t mixerFrameBytes = mixer.getFormat().bytesPerFrame();
    if (mixerFrameBytes == 0) return true;
    const uint64_t mixerFrames = mixer.capacityBytes() / mixerFrameBytes;
    for (const auto& in : mixer.getInputs()) {
        const auto* d = dynamic_cast<const player::DataSourceDecoderStream*>(in.stream.get());
        if (!d || d->isStopping() || d->isEnded()) continue;
        if (!streamed && !dynamic_cast<const player::FileSource*>(d->source().get())) continue;
        const uint64_t frameBytes = d->getFormat().bytesPerFrame();
        if (frameBytes == 0) continue;
        const uint64_t need = std::min(mixerFrames, d->capacityBytes() / frameBytes / 2);
        if (d->bufferedBytes() / frameBytes < need) return false;
    }
    return true;
}

// Mixer stream → real-time mixer → back end on a hand-pumped virtual device; the test
// thread is the device thread.
struct Rig {
    struct Options {
        uint32_t rate = kRate;
        // How much the device keeps of what it played.
        uint64_t captureLimitFrames = platform::audio::VirtualDeviceConfig{}.captureLimitFrames;
    };

    vtest::VirtualRig rig;
    std::shared_ptr<platform::audio::VirtualDevice> device;
    platform::AudioBackend backend{rig.layer};
    player::RealtimeMixer<double> rt;
    std::shared_ptr<Mixer> mixer;
    bool ok = false;  // the chain was built and started

    Rig() : Rig(Options{}) {}
    explicit Rig(const Options& o)
        : device(addDevice(rig, o)), mixer(Mixer::create({4, 50, o.rate, 2})) {
        platform::AudioOutputBackend::Config c;
        c.sampleRate = o.rate;
        c.bufferFrames = 512;
        ok = backend.init(c);
        EXPECT_TRUE(ok);
        if (!ok) return;
        player::OutputChain::link(*mixer, &backend);
        rt.addInput(mixer);
        ok = rt.connectOutput(backend) && mixer->start() && backend.start();
        EXPECT_TRUE(ok);
    }
    ~Rig() { stop(); }
    // Stops the output; a fixture whose other parts must go after it calls this first.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        backend.stop();
        player::OutputChain::link(*mixer, nullptr);
        mixer->stop();
    }
    // The device only asks for the next block once the mixer has refilled what the last one
    // took and its local decoders are ahead of it (localDecodersAhead): the test pumps far
    // faster than real time, and the device is the test's clock. A paused mix rests once
    // the device has faded it out (its fill thread mixes nothing more), but refills while
    // the fade still plays. A fill thread that never catches up is reported once, and the
    // device then runs on unchecked.
    void pump() {
        if (!refillStuck_ && !vtest::eventually([&] {
                return mixer->capacityBytes() - mixer->bufferedBytes() <
                           mixer->refillWakeMinFreeSpace() ||
                       (mixer->isPaused() && lastFrameSilent(*device));
            })) {
            refillStuck_ = true;
            ADD_FAILURE() << "the mixer's fill thread never refilled its buffer";
        }
        if (!decodeStuck_ && !vtest::eventually([&] { return localDecodersAhead(*mixer); })) {
            decodeStuck_ = true;
            ADD_FAILURE() << "a decoder's fill thread never caught up with the device";
        }
        device->pump(512);
    }
    // Plays frames through the device and returns what it captured of them (left channel).
    std::vector<float> play(uint64_t frames) {
        const uint64_t before = device->capturedFrames();
        for (uint64_t done = 0; done < frames; done += 512) pump();
        return leftSince(before);
    }
    // The left channel of everything the device played from frame `from` on.
    std::vector<float> leftSince(uint64_t from) {
        const auto tail = device->capturedSince(from);
        std::vector<float> left;
        left.reserve(tail.size() / 2);
        for (size_t i = 0; i + 1 < tail.size(); i += 2) left.push_back(tail[i]);
        return left;
    }
    // The loudest sample the device played from frame `from` on.
    float peakSince(uint64_t from) {
        float p = 0;
        for (float v : device->capturedSince(from)) p = std::max(p, std::fabs(v));
        return p;
    }

private:
    static std::shared_ptr<platform::audio::VirtualDevice> addDevice(vtest::VirtualRig& rig,
                                                                     const Options& o) {
        platform::audio::VirtualDeviceConfig c;
        c.id = "d";
        c.name = "Virtual d";
        c.manualClock = true;
        c.captureToMemory = true;
        c.captureLimitFrames = o.captureLimitFrames;
        return rig.driver->addDevice(c);
    }

    bool stopped_ = false;
    bool refillStuck_ = false;
    bool decodeStuck_ = false;
};

using vtest::eventually;

// True once the fill threads are ahead of the device: a track's stream is on the mixer,
// every input has filled its buffer (its fill thread waits for space) or decoded to its
// end, and so has the mixer; an input fading out to stop only plays out what it holds.
// Tests wait for this, not for a time, before they measure what the device plays: the
// test pumps far faster than real time, and a measurement must hear no refill gaps.
inline bool buffersFull(const Mixer& mixer) {
    size_t sounding = 0;
    for (const auto& in : mixer.getInputs()) {
        if (!in.stream || in.stream->isStopping()) continue;
        ++sounding;
        const auto* b = dynamic_cast<const player::BufferedStream*>(in.stream.get());
        if (b && !b->isEnded() && !b->isFillWaiting()) return false;
    }
    return sounding > 0 && (mixer.isFillWaiting() || mixer.isEnded());
}

// How far into the mixer's ring its last gap reaches: the frames from the ring's head to
// the end of the last stretch that an input which was already sounding left unfilled.
// Such a gap is an underflow of the input (the test pumps faster than real time, and the
// input's fill thread fell behind), mixed as silence; the input refilling afterwards does
// not take that silence out of the mixer's ring, so a device pumped next plays it. A
// stretch before an input's first frame is the input's start, not a gap. 0 when there is
// no gap, and while the mixer is paused (what it holds then is silence by design). Call
// it only while the mixer's fill thread waits for space: its mixed count then ends where
// its ring does.
inline uint64_t framesThroughLastGap(const Mixer& mixer) {
    const uint64_t frameBytes = mixer.getFormat().bytesPerFrame();
    if (frameBytes == 0 || mixer.isPaused()) return 0;
    const uint64_t end = mixer.mixedFrames();
    const uint64_t held = std::min<uint64_t>(end, mixer.bufferedBytes() / frameBytes);
    if (held == 0) return 0;
    const uint64_t start = end - held;
    const uint64_t epoch = mixer.mixEpoch();
    uint64_t through = 0;
    for (const auto& in : mixer.getInputs()) {
        if (!in.stream || in.stream->isStopping()) continue;
        const auto* b = dynamic_cast<const player::BufferedStream*>(in.stream.get());
        if (b && b->isEnded()) continue;  // its audio stops where its data does
        const auto timeline = mixer.getInputTimeline(in.stream);
        if (!timeline) continue;
        player::SparseTimeline<uint64_t, 64>::MappedSpan spans[64];
        const auto found = timeline->spans.collectMappedSpans({epoch, start}, held, spans, 64);
        std::vector<player::SparseTimeline<uint64_t, 64>::MappedSpan> runs(
            spans, spans + std::min<uint64_t>(found.count, 64));
        std::sort(runs.begin(), runs.end(),
                  [](const auto& x, const auto& y) { return x.offset < y.offset; });
        const uint32_t before =
            start > 0 ? timeline->lookup({epoch, start - 1}).status
                      : static_cast<uint32_t>(player::MediaPositionLookup::kNotAvailable);
        const bool soundedBefore = before == player::MediaPositionLookup::kFound ||
                                   before == player::MediaPositionLookup::kEvicted;
        if (!soundedBefore && runs.empty()) continue;  // not started yet
        uint64_t covered = soundedBefore ? 0 : runs.front().offset;
        for (const auto& r : runs) {
            if (r.offset > covered) through = std::max(through, r.offset);
            covered = std::max(covered, r.offset + r.frames);
        }
        if (covered < held) through = held;
    }
    return through;
}

// Waits until the fill threads are ahead of the device (buffersFull) and the mixer's ring
// holds no gap; a gap the mixer holds is played through first, with `pump` (one block of
// the device each call), since only the device can take it out. This is what a test means
// by "settled": the next stretch the device plays is the inputs' audio without a gap.
template <typename MixerOf, typename Pump>
[[nodiscard]] bool settleOutput(MixerOf&& mixerOf, Pump&& pump,
                                std::chrono::milliseconds limit = vtest::kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint64_t gap = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const bool full = vtest::eventually(
            [&] {
                const auto m = mixerOf();
                if (!buffersFull(*m)) return false;
                const uint64_t mixed = m->mixedFrames();
                gap = framesThroughLastGap(*m);
                // The mixer's fill thread was woken meanwhile (a control thread dropped
                // what it held, say): look again once it waits.
                return m->mixedFrames() == mixed && m->isFillWaiting();
            },
            left);
        if (!full) return false;
        if (gap == 0) return true;
        for (uint64_t f = 0; f < gap; f += 512) pump();
    }
}

inline float peak(const std::vector<float>& s, size_t from, size_t to) {
    float p = 0;
    for (size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
}

// Frequency from the rising zero crossings of the sounding part of a stretch of audio.
inline double frequencyOf(const std::vector<float>& s, size_t from, size_t to,
                          uint32_t rate = kRate) {
    to = std::min(to, s.size());
    while (from < to && std::fabs(s[from]) < 0.05f) ++from;
    while (to > from && std::fabs(s[to - 1]) < 0.05f) --to;
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    if (crossings < 2) return 0;
    return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

inline size_t countLines(const std::vector<std::string>& lines, const std::string& fragment) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(fragment) != std::string::npos;
    }));
}

struct ControllerFixture : ::testing::Test {
    vtest::TempDir dir;
    Rig rig;
    Recorder rec;
    std::shared_ptr<Controller> controller;

    void start(Controller::Config c = leveledOff()) {
        controller = std::make_shared<Controller>(rig.mixer, c);
        controller->addObserver(&rec);
    }
    static Controller::Config leveledOff() {
        Controller::Config c;
        c.overlap.loudnessLeveling = false;
        return c;
    }
    void TearDown() override { controller.reset(); }
    // Pumps until the predicate holds (the device drives the mixer and its events), at
    // most maxFrames of audio while the mixer has inputs; while it has none (an open is on
    // its way) the device is pumped too but the budget is not used up.
    template <typename Pred>
    [[nodiscard]] bool pumpWhile(Pred notYet, uint64_t maxFrames = kRate * 30) {
        uint64_t f = 0;
        return vtest::stepUntil([&] { return !notYet(); },
                                [&] {
                                    if (rig.mixer->inputCount() == 0) {
                                        rig.pump();
                                        return false;
                                    }
                                    if (f >= maxFrames) return false;
                                    rig.pump();
                                    f += 512;
                                    return true;
                                });
    }
    [[nodiscard]] bool pumpUntil(const std::string& event, uint64_t maxFrames = kRate * 30) {
        return pumpWhile([&] { return !rec.has(event); }, maxFrames);
    }
    void pumpFrames(uint64_t frames) {
        for (uint64_t f = 0; f < frames; f += 512) rig.pump();
    }
    // Waits until the fill threads are ahead of the device (see settleOutput).
    [[nodiscard]] bool settle() {
        return settleOutput([&] { return rig.mixer; }, [&] { rig.pump(); });
    }
};

}  // namespace ctltest

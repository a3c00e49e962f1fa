#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/audio_backend.h"
#include "engine/audio/mixer_stream.h"
#include "engine/audio/realtime_mixer.h"
#include "engine/playback/playback_controller.h"
#include "tests/engine/audio/output_test_support.h"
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
inline std::string makeConstantFlac(const vtest::TempDir& dir, const std::string& name, double value, double seconds) {
    const std::string path = dir.file(name);
    const std::string v = std::to_string(value);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=" + v + "|" + v +
                            ":s=48000:d=" + std::to_string(seconds) + "\" -c:a flac -sample_fmt s16 \"" + path + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

inline std::string makeToneFlac(const vtest::TempDir& dir, const std::string& name, int hz, double seconds) {
    const std::string path = dir.file(name);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"sine=frequency=" + std::to_string(hz) +
                            ":sample_rate=48000:duration=" + std::to_string(seconds) +
                            "\" -af volume=6 -ac 2 -c:a flac \"" + path + "\"";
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
    void onTrackChanged(const player::PlayQueueItem* item) override { add("track " + (item ? item->id : "null")); }
    void onPlaybackStarted() override { add("started"); }
    void onPlaybackStopped() override { add("stopped"); }
    void onPlaybackPaused() override { add("paused"); }
    void onPlaybackResumed() override { add("resumed"); }
    void onTrackCacheReady(const std::string& id) override { add("cached " + id); }
    void onBufferingStateChanged(bool) override {}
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

// Mixer stream → real-time mixer → back end on a hand-pumped virtual device; the test
// thread is the device thread.
struct Rig {
    vtest::VirtualRig rig;
    std::shared_ptr<platform::audio::VirtualDevice> device = rig.add("d");
    platform::AudioBackend backend{rig.layer};
    player::RealtimeMixer<double> rt;
    std::shared_ptr<Mixer> mixer = Mixer::create({4, 50, kRate, 2});

    Rig() {
        platform::AudioOutputBackend::Config c;
        c.sampleRate = kRate;
        c.bufferFrames = 512;
        EXPECT_TRUE(backend.init(c));
        mixer->outputBackend = &backend;
        rt.addInput(mixer);
        EXPECT_TRUE(rt.connectOutput(backend));
        EXPECT_TRUE(mixer->start());
        EXPECT_TRUE(backend.start());
    }
    ~Rig() {
        backend.stop();
        mixer->outputBackend = nullptr;
        mixer->stop();
    }
    void waitFilled() {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (mixer->capacityBytes() - mixer->bufferedBytes() >= mixer->refillWakeMinFreeSpace() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    void pump() {
        waitFilled();
        device->pump(512);
    }
    // The left channel of everything the device played from frame `from` on.
    std::vector<float> leftSince(uint64_t from) {
        auto all = device->captured();
        std::vector<float> left;
        for (uint64_t f = from; f < device->capturedFrames(); ++f) left.push_back(all[f * 2]);
        return left;
    }
};

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline float peak(const std::vector<float>& s, size_t from, size_t to) {
    float p = 0;
    for (size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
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
    // its way) the device is pumped slowly and the budget is not used up.
    template <typename Pred>
    bool pumpWhile(Pred notYet, uint64_t maxFrames = kRate * 30) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        uint64_t f = 0;
        while (notYet() && std::chrono::steady_clock::now() < deadline) {
            if (rig.mixer->inputCount() == 0) {
                rig.pump();
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (f < maxFrames) {
                rig.pump();
                f += 512;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return !notYet();
    }
    bool pumpUntil(const std::string& event, uint64_t maxFrames = kRate * 30) {
        return pumpWhile([&] { return !rec.has(event); }, maxFrames);
    }
    void pumpFrames(uint64_t frames) {
        for (uint64_t f = 0; f < frames; f += 512) rig.pump();
    }
    // A new track's fill thread gets going before the device asks for it: the test pumps
    // far faster than real time.
    void settle() { std::this_thread::sleep_for(100ms); }
};

}  // namespace ctltest

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/audio/output/output_session_rules.h"
#include "engine/output_chain/output_chain.h"
#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

// What the controller's seek and reconfiguration tests share: the generated tracks and the
// recording observer of controller_rig.h, and an output (mixer stream → real-time mixer →
// back end on a hand-pumped virtual device) that the controller may have rebuilt at
// another format, as the playback session does.
namespace vtest {

using Mixer = player::MixerStream<double>;
using namespace std::chrono_literals;

using ctltest::frequencyOf;
using ctltest::makeToneFlac;
using ctltest::Recorder;
using ctltest::Tone;

inline float peakOf(const std::vector<float>& s, size_t from, size_t to) {
    return ctltest::peak(s, from, to);
}

// The test thread is the device thread. rebuild() runs on the controller's loop (from its
// rebuildAudio callback) and pumping on the test thread, one at a time. What the device
// plays is collected as the left channel in `heard`, across rebuilds.
class OutputRig {
public:
    struct RateChange {
        size_t at;  // index into heard
        uint32_t rate;
    };

    explicit OutputRig(uint32_t rate) {
        std::lock_guard<std::mutex> lock(mutex_);
        buildLocked(rate, 2);
    }
    ~OutputRig() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : chains_) stopChain(c);
    }

    std::shared_ptr<Mixer> mixer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return chains_.back().mixer;
    }
    std::shared_ptr<platform::audio::VirtualDevice> device() const { return device_; }

    // The session's part of a reconfiguration: a new output and mixer at the format.
    std::shared_ptr<Mixer> rebuild(uint32_t rate, uint8_t channels) {
        std::lock_guard<std::mutex> lock(mutex_);
        collectLocked();
        rebuilds_.emplace_back(rate, channels);
        return buildLocked(rate, channels);
    }
    std::vector<std::pair<uint32_t, uint8_t>> rebuilds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rebuilds_;
    }

    // Plays frames (of the live output's rate) through the device.
    void pump(uint64_t frames) {
        for (uint64_t done = 0; done < frames; done += 512) pumpOnce();
    }
    // Pumps until pred holds, at most maxFrames of audio; true when it held.
    template <typename Pred>
    [[nodiscard]] bool pumpUntil(Pred pred, uint64_t maxFrames = 48000 * 8) {
        uint64_t f = 0;
        return stepUntil(pred, [&] {
            if (f >= maxFrames) return false;
            pumpOnce();
            f += 512;
            return true;
        });
    }
    // Waits until the fill threads are ahead of the device (see ctltest::settleOutput).
    [[nodiscard]] bool settle() {
        return ctltest::settleOutput([&] { return mixer(); }, [&] { pumpOnce(); });
    }

    size_t mark() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_.size();
    }
    std::vector<float> since(size_t mark) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<float>(
            heard_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, heard_.size())),
            heard_.end());
    }
    std::vector<RateChange> rateChanges() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rateChanges_;
    }

private:
    struct Chain {
        std::unique_ptr<platform::AudioBackend> backend;
        std::unique_ptr<player::RealtimeMixer<double>> rt;
        std::shared_ptr<Mixer> mixer;
    };

    static void stopChain(Chain& c) {
        if (c.backend) {
            c.backend->stop();
            c.backend->release();
        }
        if (c.mixer) {
            player::OutputChain::link(*c.mixer, nullptr);
            c.mixer->stop();
        }
    }

    std::shared_ptr<Mixer> buildLocked(uint32_t rate, uint8_t channels) {
        if (!chains_.empty()) stopChain(chains_.back());
        Chain c;
        c.backend = std::make_unique<platform::AudioBackend>(rig_.layer);
        auto config = player::backendConfigFor(rate, channels, 10, rate);
        config.bufferFrames = 512;
        if (!c.backend->init(config)) return nullptr;
        c.rt = std::make_unique<player::RealtimeMixer<double>>();
        c.mixer = Mixer::create({4, 50, rate, channels});
        player::OutputChain::link(*c.mixer, c.backend.get());
        c.rt->addInput(c.mixer);
        EXPECT_TRUE(c.rt->connectOutput(*c.backend));
        EXPECT_TRUE(c.mixer->start());
        EXPECT_TRUE(c.backend->start());
        chains_.push_back(std::move(c));
        return chains_.back().mixer;
    }

    void pumpOnce() {
        auto m = mixer();
        // The device only asks for the next block once the mixer has refilled what the last
        // one took and its local decoders are ahead of it (the test pumps far faster than
        // real time); a rebuild in between ends the wait, and so does a paused mix the device
        // has faded out (it rests; while the fade plays it refills). A fill thread that never
        // catches up is reported once, and the device then runs on.
        bool silentSoFar = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            silentSoFar = heard_.empty() || heard_.back() == 0.0f;
        }
        if (!refillStuck_ && !eventually([&] {
                return m->capacityBytes() - m->bufferedBytes() < m->refillWakeMinFreeSpace() ||
                       m != mixer() || (m->isPaused() && silentSoFar);
            })) {
            refillStuck_ = true;
            ADD_FAILURE() << "the mixer's fill thread never refilled its buffer";
        }
        if (!decodeStuck_ &&
            !eventually([&] { return ctltest::localDecodersAhead(*m) || m != mixer(); })) {
            decodeStuck_ = true;
            ADD_FAILURE() << "a decoder's fill thread never caught up with the device";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        device_->pump(512);
        collectLocked();
    }

    void collectLocked() {
        const uint32_t rate = device_->capturedRate();
        if (rateChanges_.empty() || rateChanges_.back().rate != rate)
            rateChanges_.push_back({heard_.size(), rate});
        const auto all = device_->captured();
        const unsigned ch = std::max<unsigned>(1, device_->capturedChannels());
        for (size_t i = 0; i + ch <= all.size(); i += ch) heard_.push_back(all[i]);
        device_->clearCapture();
    }

    VirtualRig rig_;
    std::shared_ptr<platform::audio::VirtualDevice> device_ = rig_.add("d");
    std::mutex mutex_;
    std::vector<Chain> chains_;
    std::vector<std::pair<uint32_t, uint8_t>> rebuilds_;
    std::vector<float> heard_;
    std::vector<RateChange> rateChanges_;
    bool refillStuck_ = false;  // test thread only
    bool decodeStuck_ = false;  // test thread only
};

}  // namespace vtest

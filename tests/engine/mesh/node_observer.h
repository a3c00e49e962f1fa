/*
 * Turns each callback of a mesh node into one line of text and keeps the lines in arrival order,
 * so a test can assert on what was reported. The callbacks format their arguments and pass the
 * result to one private append. Appends and queries take the same mutex, so reports may come from
 * another thread while a test reads. Each query locks on its own, so two in a row can see
 * different logs.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mesh/quorvane_node.h"

namespace vtest {

// Records every report of a mesh node as one line ("start-send 10.0.0.2 5000", ...).
class RecordingNodeObserver : public quorvane::QuorvaneNode::Observer {
public:
    void onStartSendingTo(const std::string& address, int port) override {
        add("start-send " + address + " " + std::to_string(port));
    }
    void onStopSendingTo(const std::string& address, int port) override {
        add("stop-send " + address + " " + std::to_string(port));
    }
    void onStopSending() override { add("stop-sending"); }
    void onStartReceiving(int port) override { add("start-receiving " + std::to_string(port)); }
    void onStopReceiving() override { add("stop-receiving"); }
    void onVolumeChanged(int volume) override { add("volume " + std::to_string(volume)); }
    void onEqualizerChanged(bool enabled, double gain,
                            const std::vector<quorvane::EqualizerBand>& bands) override {
        // The gain is cut toward zero and the bands are reduced to their number: enabled, 2.7 and
        // ten bands give "eq on 2 10".
        add(std::string("eq ") + (enabled ? "on " : "off ") + std::to_string(int(gain)) + " " +
            std::to_string(bands.size()));
    }
    void onPeerConnected(const std::string& uuid, const std::string& name) override {
        add("connected " + uuid + " " + name);
    }
    void onPeerDisconnected(const std::string& uuid) override { add("disconnected " + uuid); }
    void onPeerStateChanged(const std::string& uuid) override { add("state " + uuid); }
    // The reply function is dropped uncalled, so the pinging side gets no answer through it.
    void onControlCalibrationPing(std::uint64_t t1,
                                  std::function<void(std::uint64_t, std::uint64_t)>) override {
        add("ping " + std::to_string(t1));
    }
    void onControlStartCalibration(int chirps, int intervalMs,
                                   std::function<void(const std::string&)>) override {
        add("calibrate " + std::to_string(chirps) + " " + std::to_string(intervalMs));
    }
    void onControlSetLatencyCompensation(int ms) override { add("latency " + std::to_string(ms)); }

    // Returns a copy made under the lock, so the caller can iterate while reports still arrive.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Compares whole lines: "volume 5" does not count "volume 50".
    std::size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // Searching backwards from position 0 can match only at the start; an empty prefix counts
    // every line.
    std::size_t countPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // The lines other than peer state reports (which come whenever a peer republishes).
    std::vector<std::string> actions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_)
            if (line.rfind("state ", 0) != 0) out.push_back(line);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    // The mutex is not recursive, so call this without holding it.
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vtest

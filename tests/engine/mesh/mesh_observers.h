/*
 * Turns mesh observer callbacks into text lines that a test can count or copy out. Each override
 * formats its arguments and passes the line to add(), which appends it under the mutex. The
 * reading methods take the same mutex, so a test thread can poll while callbacks arrive on
 * another. Lines stay in arrival order and are kept for the object's lifetime.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/mesh/quorvane_mesh.h"

namespace vtest {

// Records every observer call of a mesh as one line ("connected peer name", ...).
class RecordingMeshObserver : public quorvane::QuorvaneMesh::Observer {
public:
    void onPeerConnected(const std::string& uuid, const std::string& name) override {
        add("connected " + uuid + " " + name);
    }
    void onPeerDisconnected(const std::string& uuid) override { add("disconnected " + uuid); }
    void onPeerStateChanged(const std::string& uuid, const quorvane::NodeState& state) override {
        add("state " + uuid + " " + std::to_string(state.volume));
    }
    void onMeshUpdate(const std::string& source,
                      const std::vector<nlohmann::json>& entries) override {
        add("meshupdate " + source + " " + nlohmann::json(entries).dump());
    }
    void onSetSinksForSource(const std::string& source,
                             const std::vector<std::string>& sinks) override {
        // Sinks keep the order given: {a, b} for source s gives "sinks s a b", and an empty list
        // gives "sinks s" with no trailing space.
        std::string line = "sinks " + source;
        for (const auto& sink : sinks) line += " " + sink;
        add(line);
    }
    void onSetSinkVolume(int volume) override { add("volume " + std::to_string(volume)); }
    void onSetSinkEqualizerEnabled(bool enabled) override {
        add(std::string("eq-enabled ") + (enabled ? "1" : "0"));
    }
    // std::to_string writes a double with six decimals, so a gain of 1.5 is matched as "eq-gain
    // 1.500000".
    void onSetSinkEqualizerGain(double gain) override { add("eq-gain " + std::to_string(gain)); }
    void onSetSinkEqualizerBands(const std::vector<quorvane::EqualizerBand>& bands) override {
        add("eq-bands " + std::to_string(bands.size()));
    }

    std::size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    // rfind at position 0 can match only the start of a line, so "connected " does not count
    // "disconnected ..." lines.
    std::size_t countPrefix(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Hands out a copy, so the caller can walk it without the lock while more lines arrive.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vtest

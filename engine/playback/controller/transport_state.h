#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace player {

// The transport's published state: what its commands and the engine loop decide, read by
// queries on any thread. Playing stays set while paused; the UI track index is the one
// the user sees and hears (the incoming track from a crossover's switch on), the mixer's
// the one whose stream is the mixer's current input.
//
// Threads: the engine loop and the commands write, any thread reads; atomics only, so a
// query never waits. The item ids that go with the indexes are the owner's, under its
// lock.
class TransportState {
public:
    bool playing() const { return playing_.load(); }
    void setPlaying(bool on) { playing_.store(on); }
    bool paused() const { return paused_.load(); }
    void setPaused(bool on) { paused_.store(on); }
    bool exchangePaused(bool on) { return paused_.exchange(on); }
    // Set while observers were told of a pause that no resume has answered yet.
    bool resumeOnNavigate() const { return resumeOnNavigate_.load(); }
    void setResumeOnNavigate(bool on) { resumeOnNavigate_.store(on); }
    bool exchangeResumeOnNavigate(bool on) { return resumeOnNavigate_.exchange(on); }
    uint8_t repeatMode() const { return repeatMode_.load(); }
    uint8_t exchangeRepeatMode(uint8_t mode) { return repeatMode_.exchange(mode); }

    size_t uiTrackIndex() const { return uiTrackIndex_.load(); }
    void setUiTrackIndex(size_t index) { uiTrackIndex_.store(index); }
    size_t mixerTrackIndex() const { return mixerTrackIndex_.load(); }
    void setMixerTrackIndex(size_t index) { mixerTrackIndex_.store(index); }
    // Where in the current track the next one is scheduled to come in; 0 when none is.
    uint32_t nextTrackStartMs() const { return nextTrackStartMs_.load(); }
    void setNextTrackStartMs(uint32_t ms) { nextTrackStartMs_.store(ms); }
    // Each mixer the transport plays into has a generation of its own; its events carry it.
    uint64_t mixerGeneration() const { return mixerGeneration_.load(); }
    uint64_t nextMixerGeneration() { return mixerGeneration_.fetch_add(1) + 1; }

private:
    std::atomic<bool> playing_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> resumeOnNavigate_{false};
    std::atomic<uint8_t> repeatMode_{0};
    std::atomic<size_t> uiTrackIndex_{0};
    std::atomic<size_t> mixerTrackIndex_{0};
    std::atomic<uint32_t> nextTrackStartMs_{0};
    std::atomic<uint64_t> mixerGeneration_{0};
};

}  // namespace player

#pragma once

#include <atomic>
#include <cstdint>

namespace player {

// The transport's own settings, which its owner writes from the user's settings: the fade
// lengths of a seek, of the pause and resume the owner asks for, and of a fading stop, and
// whether a skip ends repeat-one.
//
// Threads: any thread; each value is an atomic read by the next command or event.
class TransportSettings {
public:
    static constexpr uint32_t kSeekFadeMs = 75;
    static constexpr uint32_t kPauseFadeMs = 100;
    static constexpr uint32_t kResumeFadeMs = 150;
    static constexpr uint32_t kStopFadeMs = 150;

    uint32_t seekFadeMs() const { return seekFadeMs_.load(); }
    uint32_t pauseFadeMs() const { return pauseFadeMs_.load(); }
    uint32_t resumeFadeMs() const { return resumeFadeMs_.load(); }
    uint32_t stopFadeMs() const { return stopFadeMs_.load(); }
    bool skipDisablesRepeatOne() const { return skipDisablesRepeatOne_.load(); }

    void setSeekFadeMs(uint32_t ms) { seekFadeMs_.store(ms); }
    void setPauseFadeMs(uint32_t ms) { pauseFadeMs_.store(ms); }
    void setResumeFadeMs(uint32_t ms) { resumeFadeMs_.store(ms); }
    void setStopFadeMs(uint32_t ms) { stopFadeMs_.store(ms); }
    void setSkipDisablesRepeatOne(bool on) { skipDisablesRepeatOne_.store(on); }

private:
    std::atomic<uint32_t> seekFadeMs_{kSeekFadeMs};
    std::atomic<uint32_t> pauseFadeMs_{kPauseFadeMs};
    std::atomic<uint32_t> resumeFadeMs_{kResumeFadeMs};
    std::atomic<uint32_t> stopFadeMs_{kStopFadeMs};
    std::atomic<bool> skipDisablesRepeatOne_{false};
};

}  // namespace player

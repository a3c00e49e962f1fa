#pragma once

#include <cstdint>
#include <functional>

// The choice of the output's format, apart from the mixer and the streams so that it can be
// checked case by case. A rate or channel mode is 0 for a value the user fixed and 1 for
// following the track that plays; a zero rate or count is "none" (keep the mixer's).
// Pure; any thread (the device callbacks are called on the caller's thread).
namespace player::reconfigure_rules {

inline constexpr uint8_t kFixed = 0;
inline constexpr uint8_t kMatchSource = 1;

struct Format {
    uint32_t rate = 0;
    uint8_t channels = 0;
};

// What the output device says about a format: the rate it clocks instead of the one asked
// for (0 when it takes it), and the most channels it plays (0 for no limit). Either may be
// empty.
struct Device {
    std::function<uint32_t(uint32_t)> negotiateRate;
    std::function<uint8_t()> maxChannels;
};

// Four-channel sources are laid out as 5.1 on the output.
uint8_t outputChannelsFor(uint8_t sourceChannels);

// The rate a setting asks for: the fixed one, or the source's (0 while nothing is open),
// moved to the device's clock. 0 keeps the mixer's rate.
uint32_t targetRate(uint8_t mode, uint32_t fixedRate, uint32_t sourceRate, const Device& device);
// The channel count a setting asks for: the fixed one, or the source's laid out for the
// output, capped at the device's limit. 0 keeps the mixer's count.
uint8_t targetChannels(uint8_t mode, uint8_t fixedChannels, uint8_t sourceChannels,
                       const Device& device);

// A target with the mixer's own value where it asks for none.
Format resolved(Format target, Format current);

// The output's format for a track about to start under "Match Source": what follows the
// source moves to it (a missing value keeps the mixer's), within what the device plays.
// `cappedFrom` and `clockedFrom` keep the value the device turned down (0 when it did not).
struct SourceMatch {
    Format format;
    uint8_t cappedFrom = 0;
    uint32_t clockedFrom = 0;
    bool changes = false;
};
SourceMatch matchSource(bool matchRate, bool matchChannels, Format source, Format current,
                        const Device& device);

}  // namespace player::reconfigure_rules

#pragma once

// The fixed option lists of the settings' option screens, in on-screen order, and for each
// list the text the root list shows for a stored value. Constant data; every operation is a
// pure function that scans its short table.

#include <array>
#include <cstdint>
#include <string>

namespace vorlind {

// A row that is one value with one label.
template <typename V>
struct LabelledOption {
    V value;
    const char* label;
};

// A row that is one value with a name and a detail line.
template <typename V>
struct DetailedOption {
    V value;
    const char* name;
    const char* detail;
};

namespace SampleRateOptions {
inline constexpr std::array<LabelledOption<int64_t>, 6> options{{{44100, "44.1 kHz"},
                                                                 {48000, "48 kHz"},
                                                                 {88200, "88.2 kHz"},
                                                                 {96000, "96 kHz"},
                                                                 {176400, "176.4 kHz"},
                                                                 {192000, "192 kHz"}}};
// The row's label; a rate in no row is written "<rate> Hz".
std::string formatRate(int64_t rate);
}  // namespace SampleRateOptions

namespace ResamplerQualityOptions {
// 0 to 2 are soxr at rising attenuation and narrowing transition band; 255 is the FFmpeg
// resampler.
inline constexpr std::array<DetailedOption<int64_t>, 4> options{{
    {0, "Balanced", "soxr \u2014 109 dB / 4% transition, low CPU"},
    {1, "High", "soxr \u2014 136 dB / 2% transition, moderate CPU"},
    {2, "Maximum", "soxr \u2014 180 dB / 2% transition, high CPU"},
    {255, "FFmpeg", "libswresample \u2014 lighter CPU, already used for decoding"},
}};
std::string qualityName(int64_t value);
}  // namespace ResamplerQualityOptions

namespace DsdFilterOptions {
inline constexpr std::array<DetailedOption<int64_t>, 4> options{{
    {0, "Off", "No filtering \u2014 not recommended unless DAC filters"},
    {1, "24 kHz", "Conservative \u2014 near human hearing limit"},
    {2, "30 kHz", "Recommended \u2014 removes DSD noise with margin"},
    {3, "50 kHz", "Permissive \u2014 preserves more bandwidth"},
}};
std::string cutoffName(int64_t value);
}  // namespace DsdFilterOptions

namespace ChannelModeOptions {
struct Option {
    uint8_t mode;           // 1 match the source, 0 fixed
    uint8_t fixedChannels;  // 0 with mode 1
    const char* name;
    const char* detail;
};
inline constexpr std::array<Option, 4> options{{
    {1, 0, "Match Source",
     "Output matches the source's channel count when the device supports it."},
    {0, 2, "Stereo", "Force 2-channel output. Multichannel sources are downmixed."},
    {0, 6, "5.1 Surround", "Force 6-channel output. Stereo sources are upmixed."},
    {0, 8, "7.1 Surround", "Force 8-channel output. Stereo / 5.1 sources are upmixed."},
}};
// The first option of that mode (and, unless the mode is 1, that channel count); a stored
// value that is no 8-bit number matches nothing and reads "Match Source".
std::string displayName(int64_t mode, int64_t fixedChannels);
}  // namespace ChannelModeOptions

namespace DacSettlingDelayOptions {
inline constexpr std::array<LabelledOption<uint32_t>, 11> options{{{0, "Off"},
                                                                   {500, "0.5 s"},
                                                                   {1000, "1.0 s"},
                                                                   {1500, "1.5 s"},
                                                                   {2000, "2.0 s"},
                                                                   {2500, "2.5 s"},
                                                                   {3000, "3.0 s"},
                                                                   {3500, "3.5 s"},
                                                                   {4000, "4.0 s"},
                                                                   {4500, "4.5 s"},
                                                                   {5000, "5.0 s"}}};
std::string displayName(uint32_t ms);
}  // namespace DacSettlingDelayOptions

namespace PrecacheCountOptions {
inline constexpr std::array<LabelledOption<uint32_t>, 6> options{{{0, "Off (no precaching)"},
                                                                  {1, "1 track ahead"},
                                                                  {2, "2 tracks ahead"},
                                                                  {3, "3 tracks ahead"},
                                                                  {4, "4 tracks ahead"},
                                                                  {5, "5 tracks ahead"}}};
std::string displayName(uint32_t count);
}  // namespace PrecacheCountOptions

namespace PrecacheSpeedLimitOptions {
// The engine reads the limit in units of 1024 bytes per second: 128 per megabit.
inline constexpr std::array<LabelledOption<uint32_t>, 6> options{{{0, "Unlimited"},
                                                                  {128, "1 Mbps"},
                                                                  {640, "5 Mbps"},
                                                                  {1280, "10 Mbps"},
                                                                  {2560, "20 Mbps"},
                                                                  {5120, "40 Mbps"}}};
// A limit in no row is written in whole megabits, rounded down.
std::string displayName(uint32_t kbps);
}  // namespace PrecacheSpeedLimitOptions

namespace StreamQualityOptions {
inline constexpr std::array<LabelledOption<int64_t>, 7> options{{{0, "Original"},
                                                                 {320, "320 kbps"},
                                                                 {256, "256 kbps"},
                                                                 {192, "192 kbps"},
                                                                 {160, "160 kbps"},
                                                                 {128, "128 kbps"},
                                                                 {96, "96 kbps"}}};
std::string displayName(int64_t kbps);
}  // namespace StreamQualityOptions

namespace ConversionBitrateOptions {
inline constexpr std::array<LabelledOption<int64_t>, 5> options{
    {{320, "320 kbps"}, {256, "256 kbps"}, {192, "192 kbps"}, {128, "128 kbps"}, {96, "96 kbps"}}};
std::string displayName(int64_t kbps);
}  // namespace ConversionBitrateOptions

// The two visualizer tables belong to their screens.
namespace RaymarchDetailSettingsView {
inline constexpr std::array<DetailedOption<int64_t>, 3> options{{
    {0, "Full", "Maximum precision \u2014 every iteration computed"},
    {1, "Reduced", "Subtle simplification, ~1.7x faster"},
    {2, "Minimal", "Noticeable simplification, ~2.5x faster"},
}};
std::string detailName(int64_t value);
}  // namespace RaymarchDetailSettingsView

namespace VizAdvanceModeSettingsView {
// Manual comes first on screen although its value is 2.
inline constexpr std::array<DetailedOption<int64_t>, 3> options{{
    {2, "Manual", "Presets only change when you swipe"},
    {0, "Timed", "Auto-advance to the next preset every 30 seconds"},
    {1, "Per Track", "Advance to the next preset when the song changes"},
}};
std::string modeName(int64_t value);
}  // namespace VizAdvanceModeSettingsView

}  // namespace vorlind

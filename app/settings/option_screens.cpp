// The eleven option screens: title, help text, alignment, option table, stored setting and
// the engine call of each.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/models/settings_engine.h"
#include "app/settings/option_screen.h"
#include "app/settings/option_tables.h"
#include "app/settings/settings_rules.h"
#include "app/settings/stored_settings.h"

namespace vorlind {
namespace {

namespace rules = settings_rules;
using Ctx = OptionScreenContext;
using Tell = std::function<void(SettingsEngine&)>;
using Store = std::function<bool(UserDefaults&)>;

// A choice: stores, tells the engine once the setting is stored (a setting the file could
// not keep is not handed on, so that the engine never runs what the window does not show),
// then pops.
std::function<void()> choice(const Ctx& c, Store store, Tell tell) {
    // The closure owns copies of the context, the store and the tell, so it keeps working after
    // the function that built the screen has returned.
    return [c, store = std::move(store), tell = std::move(tell)] {
        // Without defaults the store is not called and the press counts as not stored, so the
        // engine hears nothing.
        const bool stored = c.defaults && store(*c.defaults);
        if (stored && tell) {
            // The context holds the engine weakly. If it is gone by the time a row is pressed, the
            // setting stays stored and only the call is left out.
            if (const auto engine = c.engine.lock()) tell(*engine);
        }
        // Reached on every path: a failed store or a missing engine still closes the screen.
        c.pop();
    };
}

// Without defaults a setting reads as its fallback, so the row of the fallback value carries the
// mark. The row tests call this each time they run instead of keeping a number from when the
// screen was built.
int64_t storedValue(const Ctx& c, const StoredInt& s) {
    return c.defaults ? s.get(*c.defaults) : s.fallback;
}

// For tables whose rows have one text only: the detail stays empty.
OptionEntry label(const char* text) {
    return OptionEntry{OptionEntry::Kind::option, text, {}, false};
}
OptionEntry named(const char* name, const char* detail) {
    return OptionEntry{OptionEntry::Kind::option, name, std::string(detail), false};
}

// A screen of a table of (value, label) rows over one stored integer.
template <typename Table, typename Value>
OptionScreen labelled(const Ctx& c, const char* title, const char* help, const Table& table,
                      const StoredInt& setting, std::function<void(SettingsEngine&, Value)> tell) {
    // Each item is an entry, a test for the mark and an action. The test and the action capture
    // the setting and the row's value, so a row needs nothing from its neighbours, and the items
    // keep the table's order.
    std::vector<OptionScreen::Item> items;
    for (const auto& row : table) {
        const Value value = row.value;
        items.push_back(
            {label(row.label),
             [c, setting, value] {
                 // Unsigned rows compare with the stored number taken at their width: a
                 // stored value that does not fit matches no row.
                 const int64_t stored = storedValue(c, setting);
                 // A plain cast would wrap: 4294967796 is 2^32 + 500 and would mark the 500 ms row
                 // of the settling delay. The checked conversion yields no value instead, and the
                 // test is false.
                 if constexpr (std::is_unsigned_v<Value>) {
                     const auto narrow = rules::asUnsigned32(stored);
                     return narrow && *narrow == value;
                 } else {
                     // Signed rows are compared at 64 bits, so nothing can wrap and a stored
                     // number outside the table simply marks no row.
                     return stored == static_cast<int64_t>(value);
                 }
             },
             choice(
                 c, [setting, value](UserDefaults& d) { return setting.set(d, value); },
                 tell ? Tell([tell, value](SettingsEngine& e) { tell(e, value); }) : Tell())});
    }
    // A null help has to become nullopt here, since building a std::string from a null pointer is
    // undefined behaviour.
    return OptionScreen(title, help ? std::optional<std::string>(help) : std::nullopt,
                        OptionColumnAlignment::leading, std::move(items), c.pop);
}

// A screen of a table of (value, name, detail) rows over one stored integer.
template <typename Table>
OptionScreen detailed(const Ctx& c, const char* title, const char* help,
                      OptionColumnAlignment alignment, const Table& table, const StoredInt& setting,
                      std::function<void(SettingsEngine&, int64_t)> tell) {
    // Works like labelled, but rows carry a second line, the caller picks the alignment, and
    // values stay int64_t all the way to the tell. Narrowing to the engine's type is therefore
    // left to each caller's lambda, which relies on its table holding only values that fit.
    std::vector<OptionScreen::Item> items;
    for (const auto& row : table) {
        const int64_t value = row.value;
        items.push_back(
            {named(row.name, row.detail),
             [c, setting, value] { return storedValue(c, setting) == value; },
             choice(
                 c, [setting, value](UserDefaults& d) { return setting.set(d, value); },
                 tell ? Tell([tell, value](SettingsEngine& e) { tell(e, value); }) : Tell())});
    }
    // The resampler screen passes a null help, which turns into nullopt before a string is built
    // from it.
    return OptionScreen(title, help ? std::optional<std::string>(help) : std::nullopt, alignment,
                        std::move(items), c.pop);
}

constexpr const char* kDsdHelp =
    "DSD files use noise shaping that pushes quantization noise above audible frequencies. A "
    "low-pass filter removes this noise after decoding.";
constexpr const char* kChannelHelp =
    "Controls how source channel counts map to the output device. Match Source preserves "
    "multichannel content when supported; Fixed modes downmix or upmix as needed.";
constexpr const char* kDacHelp =
    "Some DACs need time to lock onto a new sample rate \u2014 particularly DACs that boot in DSD "
    "mode and have to re-clock to PCM. Without a settling pad, the first ~100\u2013500 ms of the "
    "first track after a rate change is silently dropped by the DAC. Set this to a value that "
    "matches your DAC's lock window. Multi-room peers receive the same silence so they stay in "
    "sync with the local DAC.";
constexpr const char* kPrecacheHelp =
    "How many upcoming queue tracks to download to disk in the background. Higher values consume "
    "more disk and bandwidth; 0 disables precaching entirely. The currently-playing and next "
    "track are always cached regardless of this setting. Takes effect on next session start.";
constexpr const char* kSpeedHelp =
    "Caps the download speed of background precaching only. The currently-playing and next "
    "track are never throttled. Useful on metered connections or to reduce contention with "
    "other traffic. Takes effect on the next precache activation.";
constexpr const char* kStreamingHelp =
    "Streams above this bitrate are transcoded to Opus to save bandwidth on remote connections. "
    "Original never transcodes. Music on a local (LAN) server always plays at Original "
    "regardless of this setting. Takes effect on subsequently-played tracks.";
constexpr const char* kConversionHelp =
    "The target Opus bitrate used when a track exceeds the Streaming Quality ceiling and has to "
    "be transcoded. Higher is better quality but uses more bandwidth.";
constexpr const char* kRaymarchHelp =
    "Controls the number of iterations in raymarching and fractal shaders. Lower detail frees "
    "GPU headroom, allowing higher rendering resolution on complex presets.";
constexpr const char* kAdvanceHelp =
    "Controls when the visualizer automatically advances to the next preset.";

}  // namespace

// Two settings decide the mark together: mode 1 is Match Source, mode 0 is a fixed output at the
// stored rate. With mode 1 and rate 96000 only Match Source is marked; pressing 96 kHz then stores
// mode 0 and rate 96000, and the mark moves to that row.
OptionScreen SampleRateSettingsView::make(const Ctx& c) {
    const StoredInt mode = stored::sampleRateMode;
    const StoredInt rate = stored::fixedSampleRate;
    std::vector<OptionScreen::Item> items;
    // Match Source keeps the fixed rate stored and sends it along; a stored rate that is no
    // 32-bit number is sent as the default rate.
    items.push_back({named("Match Source", "Adapts output to each track's native rate"),
                     [c, mode] { return storedValue(c, mode) == 1; },
                     choice(
                         c, [mode](UserDefaults& d) { return mode.set(d, 1); },
                         [c, rate](SettingsEngine& e) {
                             // The rate is read when the row is pressed, not when the screen is
                             // built, so the engine gets the rate stored at that moment.
                             const uint32_t fixed = rules::asUnsigned32(storedValue(c, rate))
                                                        .value_or(static_cast<uint32_t>(
                                                            stored::fixedSampleRate.fallback));
                             e.setSampleRateMode(1, fixed);
                         })});
    // The separator has neither a test nor an action. Both callables are empty and must not be
    // called, so whoever walks the items has to tell this kind apart from the options.
    items.push_back(
        {OptionEntry{OptionEntry::Kind::separator, "Fixed output rate", {}, false}, {}, {}});
    for (const auto& row : SampleRateOptions::options) {
        const int64_t value = row.value;
        items.push_back({label(row.label),
                         [c, mode, rate, value] {
                             // Both settings must agree. In mode 0 a stored rate of 50000 equals
                             // no row, so the whole screen shows no mark.
                             return storedValue(c, mode) == 0 && storedValue(c, rate) == value;
                         },
                         choice(
                             c,
                             [mode, rate, value](UserDefaults& d) {
                                 // The engine is told only if both writes succeed, because choice
                                 // takes this result as "stored".
                                 return mode.set(d, 0) && rate.set(d, value);
                             },
                             [value](SettingsEngine& e) {
                                 // The rates come from the table, whose largest value is 192000,
                                 // so the cast to 32 bits loses nothing.
                                 e.setSampleRateMode(0, static_cast<uint32_t>(value));
                             })});
    }
    return OptionScreen("Sample Rate", std::nullopt, OptionColumnAlignment::centered,
                        std::move(items), c.pop);
}

// The cast to eight bits relies on the table: its largest value, 255 for FFmpeg, is also the
// largest that fits. A new row above 255 would reach the engine wrapped, while the stored number
// and the mark stayed correct.
OptionScreen ResamplerQualitySettingsView::make(const Ctx& c) {
    return detailed(
        c, "Resampler", nullptr, OptionColumnAlignment::centered, ResamplerQualityOptions::options,
        stored::resamplerQuality,
        [](SettingsEngine& e, int64_t v) { e.setResamplerQuality(static_cast<uint8_t>(v)); });
}

// The engine receives the row's number, 0 to 3, and not a frequency: the 30 kHz row sends 2.
OptionScreen DsdFilterSettingsView::make(const Ctx& c) {
    return detailed(
        c, "DSD Filter", kDsdHelp, OptionColumnAlignment::leading, DsdFilterOptions::options,
        stored::dsdFilterCutoff,
        [](SettingsEngine& e, int64_t v) { e.setDsdFilterCutoff(static_cast<uint8_t>(v)); });
}

// Three of the four rows share mode 0, so the mode alone cannot identify a row and the generic
// builders, which compare one stored integer, do not fit. Tests and actions here work on the pair
// of mode and channel count.
OptionScreen ChannelModeSettingsView::make(const Ctx& c) {
    const StoredInt mode = stored::channelMode;
    const StoredInt channels = stored::fixedChannels;
    std::vector<OptionScreen::Item> items;
    for (const auto& option : ChannelModeOptions::options) {
        items.push_back({named(option.name, option.detail),
                         [c, mode, channels, option] {
                             // Checked conversion again: a stored 257 cut to eight bits would be 1
                             // and would wrongly mark Match Source.
                             const auto storedMode = rules::asUnsigned8(storedValue(c, mode));
                             if (!storedMode || *storedMode != option.mode) return false;
                             // In Match Source the channel count does not matter.
                             if (*storedMode == 1) return true;
                             // Only rows of mode 0 get this far. With mode 0 stored, a count of 6
                             // marks 5.1 Surround, and a count of 4 marks nothing.
                             const auto storedChannels =
                                 rules::asUnsigned8(storedValue(c, channels));
                             return storedChannels && *storedChannels == option.fixedChannels;
                         },
                         choice(
                             c,
                             [mode, channels, option](UserDefaults& d) {
                                 // Match Source keeps the last fixed channel count.
                                 if (!mode.set(d, option.mode)) return false;
                                 // For Match Source the left side is true and the count is not
                                 // written: a stored 6 survives the switch. A fixed row writes its
                                 // count as well and reports success only if that write succeeds
                                 // too.
                                 return option.mode != 0 || channels.set(d, option.fixedChannels);
                             },
                             [option](SettingsEngine& e) {
                                 // The numbers come from the row, not from the store. Match Source
                                 // therefore sends a count of 0 even while a fixed count is kept,
                                 // unlike the sample rate screen, which sends the kept rate along.
                                 e.setChannelMode(option.mode, option.fixedChannels);
                             })});
    }
    return OptionScreen("Channel Mode", std::string(kChannelHelp), OptionColumnAlignment::leading,
                        std::move(items), c.pop);
}

// The template arguments are spelled out because Value appears only inside the std::function
// parameter, and the compiler cannot deduce it from a lambda. The uint32_t chosen here also
// selects the checked 32-bit comparison in the row tests.
OptionScreen DacSettlingDelaySettingsView::make(const Ctx& c) {
    return labelled<decltype(DacSettlingDelayOptions::options), uint32_t>(
        c, "DAC Sample-Rate Switching Delay", kDacHelp, DacSettlingDelayOptions::options,
        stored::dacSettlingDelayMs,
        [](SettingsEngine& e, uint32_t v) { e.setDacSettlingDelayMs(v); });
}

// Off is an ordinary row with the value 0: it is stored and sent to the engine like any other
// count.
OptionScreen PrecacheCountSettingsView::make(const Ctx& c) {
    return labelled<decltype(PrecacheCountOptions::options), uint32_t>(
        c, "Background Precache", kPrecacheHelp, PrecacheCountOptions::options,
        stored::precacheCount, [](SettingsEngine& e, uint32_t v) { e.setPrecacheCount(v); });
}

// What is stored and sent is the table's unit, not megabits: the 5 Mbps row carries 5 * 128 = 640.
OptionScreen PrecacheSpeedLimitSettingsView::make(const Ctx& c) {
    return labelled<decltype(PrecacheSpeedLimitOptions::options), uint32_t>(
        c, "Precache Speed Limit", kSpeedHelp, PrecacheSpeedLimitOptions::options,
        stored::precacheSpeedLimitKbps,
        [](SettingsEngine& e, uint32_t v) { e.setPrecacheSpeedLimitKbps(v); });
}

// Value is int64_t here, so the row tests take the signed branch. The table ends at 320, so the
// cast to int32_t keeps every value, and Original is sent as 0.
OptionScreen StreamingQualitySettingsView::make(const Ctx& c) {
    return labelled<decltype(StreamQualityOptions::options), int64_t>(
        c, "Streaming Quality", kStreamingHelp, StreamQualityOptions::options,
        stored::streamMaxBitrate,
        [](SettingsEngine& e, int64_t v) { e.setMaxStreamBitrateWiFi(static_cast<int32_t>(v)); });
}

// Built like the streaming quality screen, but this table has no row for 0, so a bitrate of at
// least 96 is sent.
OptionScreen ConversionBitrateSettingsView::make(const Ctx& c) {
    return labelled<decltype(ConversionBitrateOptions::options), int64_t>(
        c, "Conversion Bitrate", kConversionHelp, ConversionBitrateOptions::options,
        stored::conversionBitrate,
        [](SettingsEngine& e, int64_t v) { e.setConversionBitrate(static_cast<int32_t>(v)); });
}

// The visualizer screens only store: the visualizer window reads them.
OptionScreen RaymarchDetailSettingsView::make(const Ctx& c) {
    // The null tell becomes an empty Tell, so choice stores and pops without asking for the
    // engine.
    return detailed(c, "Raymarching Detail", kRaymarchHelp, OptionColumnAlignment::leading,
                    RaymarchDetailSettingsView::options, stored::raymarchDetail, nullptr);
}

// Rows are matched by value and not by position: Manual is the first row but is stored as 2, so
// reordering the table changes the screen without changing what stored numbers mean.
OptionScreen VizAdvanceModeSettingsView::make(const Ctx& c) {
    return detailed(c, "Preset Advance", kAdvanceHelp, OptionColumnAlignment::leading,
                    VizAdvanceModeSettingsView::options, stored::vizAdvanceMode, nullptr);
}

// Builds a fresh screen on each call from the context it is given. A new destination needs a case
// here as well as its own make function.
OptionScreen makeOptionScreen(SettingsDestination destination, const Ctx& c) {
    using D = SettingsDestination;
    // There is no default label, so compilers that check switches over enums can warn when an
    // enumerator has no case.
    switch (destination) {
        case D::sampleRate:
            return SampleRateSettingsView::make(c);
        case D::resamplerQuality:
            return ResamplerQualitySettingsView::make(c);
        case D::dsdFilter:
            return DsdFilterSettingsView::make(c);
        case D::raymarchDetail:
            return RaymarchDetailSettingsView::make(c);
        case D::vizAdvanceMode:
            return VizAdvanceModeSettingsView::make(c);
        case D::channelMode:
            return ChannelModeSettingsView::make(c);
        case D::dacSettlingDelay:
            return DacSettlingDelaySettingsView::make(c);
        case D::precacheCount:
            return PrecacheCountSettingsView::make(c);
        case D::precacheSpeedLimit:
            return PrecacheSpeedLimitSettingsView::make(c);
        case D::streamingQuality:
            return StreamingQualitySettingsView::make(c);
        case D::conversionBitrate:
            return ConversionBitrateSettingsView::make(c);
    }
    // Reached only by a destination without a case above; it opens the sample rate screen, so the
    // function returns a screen for any value.
    return SampleRateSettingsView::make(c);
}

}  // namespace vorlind

// The root list: eleven sections from "General" to "About", built afresh from the stored
// settings and the transient state each time it is asked for.

#include <string>
#include <utility>
#include <vector>

#include "app/seam/user_defaults.h"
#include "app/settings/option_tables.h"
#include "app/settings/settings_controls.h"
#include "app/settings/settings_rules.h"
#include "app/settings/settings_view.h"
#include "app/settings/stored_settings.h"

namespace vorlind {
namespace {

namespace rules = settings_rules;
using Kind = SettingsRow::Kind;
using D = SettingsDestination;

// Fills only the fields a navigation row needs, so the rest keep the defaults of SettingsRow: no
// toggle, no slider, enabled. The id is passed apart from the title because a renderer finds a
// row's widget by it, so it must stay the same when the detail changes. The detail is text already
// made for the stored value.
SettingsRow navigation(const char* id, const char* icon, const char* title, std::string detail,
                       SettingsDestination destination) {
    SettingsRow row;
    row.kind = Kind::navigation;
    row.id = id;
    row.icon = icon;
    row.title = title;
    row.detail = std::move(detail);
    row.destination = destination;
    return row;
}

// An unsigned 32-bit setting's text; a stored number that does not fit shows the table's
// fallback, as a value in no row does.
template <typename Name>
std::string u32Name(int64_t value, Name name, const char* fallback) {
    // The range check comes before the name lookup, because a plain cast would wrap: 4294967296
    // would become 0 and show the name of 0. Here it gives no value, as does -1, and the fallback
    // is returned without calling `name`.
    const auto narrow = rules::asUnsigned32(value);
    return narrow ? name(*narrow) : std::string(fallback);
}

}  // namespace

// Reads settings and transient state without changing either, so it can be called after each
// `changed`. Sections are appended in the order they are shown, so moving a block moves its
// section. The rows own their strings and compare with ==, which lets a renderer set two builds
// side by side and update only what differs. The two lambdas below capture by reference or through
// `this` and are used only within this call.
std::vector<SettingsSection> SettingsView::rootSettingsView() const {
    const UserDefaults& d = *defaults_;
    auto toggleRow = [&d](SettingsToggle which) {
        const ToggleSpec& spec = settings_controls::toggle(which);
        SettingsRow row;
        row.kind = Kind::toggle;
        // The title doubles as the id, so two controls in the tables must not share a title, and
        // changing a title also changes the row's identity for the renderer.
        row.id = spec.title;
        row.icon = spec.icon;
        row.title = spec.title;
        row.toggle = which;
        // The flag is read once and the detail text is derived from it, so the two cannot disagree
        // within a row.
        row.on = spec.setting.get(d);
        row.detail = row.on ? "On" : "Off";
        return row;
    };
    // Builds a slider row from its table entry. The bounds and step come from the table, while the
    // position comes from sliderValue(), the same accessor that is open to callers.
    auto sliderRow = [this](SettingsSlider which) {
        const SliderSpec& spec = settings_controls::slider(which);
        SettingsRow row;
        row.kind = Kind::slider;
        row.id = spec.title;
        row.icon = spec.icon;
        row.title = spec.title;
        row.slider = which;
        row.value = sliderValue(which);
        row.lower = spec.lower;
        row.upper = spec.upper;
        row.step = spec.step;
        // A set `real` marks a setting in seconds, otherwise `integer` must be set because it is
        // dereferenced here. The millisecond text is made from the stored integer itself, not from
        // the slider's double. A stored 250 reads "250 ms".
        row.detail = spec.real ? rules::secondsText(row.value)
                               : rules::millisecondsText(spec.integer->get(*defaults_));
        return row;
    };

    std::vector<SettingsSection> sections;

    {
        // The text is the stored name as it is, and the placeholder travels in its own field. An
        // empty name therefore stays empty in the model instead of turning into the placeholder's
        // words.
        SettingsRow name;
        name.kind = Kind::playerName;
        name.id = "Player Name";
        name.icon = "person.crop.circle";
        name.title = "Player Name";
        name.text = stored::playerName.get(d);
        name.placeholder = "Vorlind Amp";
        sections.push_back({"General", 4, {name}});
    }

    {
        // Device rows come first, in the order of outputDevices_. That list is empty until
        // onAppear() has copied the engine model's devices, and then the section starts with the
        // divider.
        SettingsSection audio{"Audio", 4, {}};
        for (const OutputDevice& device : outputDevices_) {
            SettingsRow row;
            row.kind = Kind::outputDevice;
            // The prefix keeps a device's id apart from the fixed ids of this section: a device
            // whose uid is "divider" gets "device:divider". The uid is used instead of the name
            // because two devices can carry the same name.
            row.id = "device:" + device.uid;
            row.icon = device.uid == selectedDeviceUID_ ? "checkmark.circle.fill" : "circle";
            row.title = device.name;
            row.uid = device.uid;
            // Selection is a plain comparison of uids, so when the selected uid belongs to no
            // listed device, no row is marked.
            row.on = device.uid == selectedDeviceUID_;
            audio.rows.push_back(std::move(row));
        }
        SettingsRow divider;
        divider.kind = Kind::divider;
        divider.id = "divider";
        audio.rows.push_back(divider);
        // Only mode 1 shows "Match Source". Any other stored mode shows the fixed rate, so an
        // unexpected number still yields a rate.
        const std::string rate =
            stored::sampleRateMode.get(d) == 1
                ? std::string("Match Source")
                : SampleRateOptions::formatRate(stored::fixedSampleRate.get(d));
        audio.rows.push_back(
            navigation("Sample Rate", "waveform", "Sample Rate", rate, D::sampleRate));
        audio.rows.push_back(
            navigation("Resampler Quality", "slider.horizontal.3", "Resampler Quality",
                       ResamplerQualityOptions::qualityName(stored::resamplerQuality.get(d)),
                       D::resamplerQuality));
        audio.rows.push_back(
            navigation("DSD Filter", "waveform.path", "DSD Filter",
                       DsdFilterOptions::cutoffName(stored::dsdFilterCutoff.get(d)), D::dsdFilter));
        audio.rows.push_back(
            navigation("Channel Mode", "speaker.wave.3", "Channel Mode",
                       ChannelModeOptions::displayName(stored::channelMode.get(d),
                                                       stored::fixedChannels.get(d)),
                       D::channelMode));
        // A stored delay outside the unsigned 32-bit range, such as -5, shows "Off" here.
        audio.rows.push_back(navigation(
            "DAC Settling Delay", "timer", "DAC Settling Delay",
            u32Name(stored::dacSettlingDelayMs.get(d), DacSettlingDelayOptions::displayName, "Off"),
            D::dacSettlingDelay));
        audio.rows.push_back(toggleRow(SettingsToggle::exclusiveMode));
        sections.push_back(std::move(audio));
    }

    {
        SettingsSection player{"Player", 8, {}};
        player.rows.push_back(toggleRow(SettingsToggle::loudnessLeveling));
        player.rows.push_back(toggleRow(SettingsToggle::sweetFades));
        // The crossfade length is listed only while sweet fades are on, so the rows after it shift
        // by one when the toggle flips. A renderer has to match rows by id, not by position.
        if (stored::sweetFades.get(d))
            player.rows.push_back(sliderRow(SettingsSlider::maxCrossfade));
        player.rows.push_back(sliderRow(SettingsSlider::pauseFade));
        player.rows.push_back(sliderRow(SettingsSlider::resumeFade));
        player.rows.push_back(sliderRow(SettingsSlider::seekFade));
        sections.push_back(std::move(player));
    }

    sections.push_back(
        {"Streaming",
         4,
         {navigation("Streaming Quality", "dot.radiowaves.up.forward", "Streaming Quality",
                     StreamQualityOptions::displayName(stored::streamMaxBitrate.get(d)),
                     D::streamingQuality),
          navigation("Conversion Bitrate", "arrow.down.right.circle", "Conversion Bitrate",
                     ConversionBitrateOptions::displayName(stored::conversionBitrate.get(d)),
                     D::conversionBitrate),
          toggleRow(SettingsToggle::downmixToStereo)}});

    // The sections that hold sliders, this one and Player, use a row spacing of 8; the others use
    // 4.
    sections.push_back({"Network", 8, {sliderRow(SettingsSlider::ovraBuffer)}});

    sections.push_back(
        {"Visualizer",
         4,
         {navigation("Raymarching Detail", "cube.transparent", "Raymarching Detail",
                     RaymarchDetailSettingsView::detailName(stored::raymarchDetail.get(d)),
                     D::raymarchDetail),
          navigation("Preset Advance", "forward.circle", "Preset Advance",
                     VizAdvanceModeSettingsView::modeName(stored::vizAdvanceMode.get(d)),
                     D::vizAdvanceMode),
          toggleRow(SettingsToggle::vizShuffle), toggleRow(SettingsToggle::vizTransitions),
          toggleRow(SettingsToggle::showVizOSD)}});

    {
        SettingsRow logs;
        logs.kind = Kind::sendDebugLogs;
        logs.id = "Send Debug Logs";
        logs.icon = "envelope";
        logs.title = "Send Debug Logs";
        // The row is disabled for as long as an upload runs, so a renderer that honours the flag
        // offers no second start.
        logs.enabled = !isSendingLogs_;
        // An engaged `progress` tells the renderer to draw a progress display. It stays empty
        // otherwise, even at zero percent done, so 0.0 and "not sending" remain distinct. During
        // an upload the percentage takes the place of any earlier message.
        if (isSendingLogs_) {
            logs.progress = logSendProgress_;
            logs.detail = rules::percentText(logSendProgress_);
        } else {
            logs.detail = debugLogMessage_.value_or("");
        }
        sections.push_back({"Debug", 4, {logs, toggleRow(SettingsToggle::vizTintSplit)}});
    }

    {
        SettingsSection storage{"Storage", 4, {}};
        SettingsRow size;
        size.kind = Kind::cacheSize;
        size.id = "Cache Size Limit";
        size.icon = "internaldrive";
        size.title = "Cache Size Limit";
        // Read once, so that the number, the text and both stepper flags describe the same size
        // even if the setting is written meanwhile.
        const uint64_t gb = cacheMaxGB();
        size.value = static_cast<double>(gb);
        size.lower = static_cast<double>(rules::kCacheMinGigabytes);
        size.upper = static_cast<double>(rules::kCacheMaxGigabytes);
        size.step = 1;
        size.detail = std::to_string(gb) + " GB";
        // The flags come from the rule that computes a step, so a button is enabled exactly when a
        // step exists. At 100 only down is possible, at 1 only up, and a shown 250 could still go
        // down, to 100.
        size.canStepUp = rules::cacheStep(gb, +1).has_value();
        size.canStepDown = rules::cacheStep(gb, -1).has_value();
        storage.rows.push_back(std::move(size));
        // The fallback text stands for a count that does not fit 32 bits; the speed limit row
        // below does the same with "Unlimited".
        storage.rows.push_back(
            navigation("Background Precache", "square.stack.3d.down.right", "Background Precache",
                       u32Name(stored::precacheCount.get(d), PrecacheCountOptions::displayName,
                               "2 tracks ahead"),
                       D::precacheCount));
        storage.rows.push_back(
            navigation("Precache Speed Limit", "speedometer", "Precache Speed Limit",
                       u32Name(stored::precacheSpeedLimitKbps.get(d),
                               PrecacheSpeedLimitOptions::displayName, "Unlimited"),
                       D::precacheSpeedLimit));
        SettingsRow clear;
        clear.kind = Kind::clearCaches;
        clear.id = "Clear Caches";
        clear.icon = "trash";
        clear.title = "Clear Caches";
        // Empty until there is an outcome to report, so the row is always present and only its
        // detail changes.
        clear.detail = cacheMessage_.value_or("");
        storage.rows.push_back(std::move(clear));
        sections.push_back(std::move(storage));
    }

    // Kept as stored: on this platform nothing updates the program, so the setting only
    // waits for an update channel to read it.
    sections.push_back({"Updates", 4, {toggleRow(SettingsToggle::receiveBetaUpdates)}});

    {
        SettingsRow out;
        out.kind = Kind::signOut;
        out.id = "Sign Out";
        out.icon = "rectangle.portrait.and.arrow.right";
        out.title = "Sign Out";
        sections.push_back({"Account", 4, {out}});
    }

    {
        // This row has no title or icon; the version and build travel in fields of their own,
        // already carrying their fallbacks.
        SettingsRow about;
        about.kind = Kind::about;
        about.id = "About";
        about.version = versionString();
        about.build = buildString();
        sections.push_back({"About", 4, {about}});
    }
    return sections;
}

}  // namespace vorlind

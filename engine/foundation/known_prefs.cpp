/*
 * Holds the table of settings the player knows: key, type, default value, texts and limits for
 * each. The table is built on first use and does not change afterwards, so the lookups can hand
 * out plain pointers to its rows. Searching by key goes through findPref, on which the secrecy
 * test and the default lookup both rest. The limits and options here are only data; nothing in
 * this code checks a value against them.
 */
#include "engine/foundation/known_prefs.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace player {

namespace {

using nlohmann::json;

// Builds the choices for both bitrate rows, in kbps, so 2 Mbps is stored as 2000. Zero stands for
// no limit and comes first; the rest fall in size, and the two extra cellular choices are smaller
// still, so appending them keeps the order.
std::vector<EnumOption> bitrateOptions(bool cellular) {
    std::vector<EnumOption> options = {
        {json(0), "Maximum"},    {json(2000), "2 Mbps"},  {json(1000), "1 Mbps"},
        {json(320), "320 Kbps"}, {json(256), "256 Kbps"}, {json(192), "192 Kbps"},
        {json(160), "160 Kbps"}, {json(128), "128 Kbps"},
    };
    if (cellular) {
        options.push_back({json(96), "96 Kbps"});
        options.push_back({json(64), "64 Kbps"});
    }
    return options;
}

// Sizes are in bytes and counted in 64 bits, because from 4 GB (4294967296) upwards they no longer
// fit in 32. The labels say MB and GB, but the steps are powers of 1024. Zero is written as
// int64_t too, so every option holds the same kind of JSON number.
std::vector<EnumOption> cacheSizeOptions() {
    constexpr std::int64_t kMiB = 1024 * 1024;
    constexpr std::int64_t kGiB = 1024 * kMiB;
    return {
        {json(std::int64_t{0}), "Unlimited"},
        {json(256 * kMiB), "256 MB"},
        {json(512 * kMiB), "512 MB"},
        {json(1 * kGiB), "1 GB"},
        {json(2 * kGiB), "2 GB"},
        {json(4 * kGiB), "4 GB"},
        {json(8 * kGiB), "8 GB"},
        {json(16 * kGiB), "16 GB"},
        {json(32 * kGiB), "32 GB"},
        {json(64 * kGiB), "64 GB"},
        {json(128 * kGiB), "128 GB"},
    };
}

// Rows appear in the order in which listedPrefs returns them. Designated initialisers must follow
// the order of the fields in PrefSpec, and a field left out keeps its default, so a new row names
// only what applies to it.
std::vector<PrefSpec> buildTable() {
    std::vector<PrefSpec> t;
    // Matches the thirty rows below, so the vector does not reallocate while it is filled. A
    // further row would still work, at the cost of one reallocation.
    t.reserve(30);

    // Audio
    t.push_back({.key = "audio.outputDeviceUid",
                 .type = PrefType::Enum,
                 .defaultValue = json("default"),
                 .group = "Audio",
                 .label = "Output Device",
                 .description = "Follows the system output, changing when you switch outputs. "
                                "Exclusive mode pins to whichever device was default when playback "
                                "began. Pick a device to pin it instead.",
                 .dynamicOptions = true});
    // The value is a percentage, not a gain factor: the default of 20 means 20 %, and a step of 1
    // gives 101 positions from 0 to 100.
    t.push_back({.key = "audio.masterVolume",
                 .type = PrefType::Int,
                 .defaultValue = json(20),
                 .group = "Audio",
                 .label = "Master Volume",
                 .description = "Master output volume, 0-100",
                 .unit = "%",
                 .min = 0,
                 .max = 100,
                 .step = 1});
    // Except for 0, the stored value is the rate itself in Hz. The default is 44100 and not 0, so
    // matching the source is something the user has to choose.
    t.push_back({.key = "audio.sampleRate",
                 .type = PrefType::Enum,
                 .defaultValue = json(44100),
                 .group = "Audio",
                 .label = "Output Sample Rate",
                 .description = "Output rate in Hz, or 0 to match the source",
                 .unit = "Hz",
                 .min = 0,
                 .options = {{json(0), "Match source"},
                             {json(44100), "44.1 kHz"},
                             {json(48000), "48 kHz"},
                             {json(88200), "88.2 kHz"},
                             {json(96000), "96 kHz"},
                             {json(176400), "176.4 kHz"},
                             {json(192000), "192 kHz"}},
                 .openEnum = true});
    // The stored value is the number of channels, so 5.1 is 6 and 7.1 is 8. The maximum of 8
    // equals the largest choice, and a layout with more channels would need both changed.
    t.push_back({.key = "audio.channels",
                 .type = PrefType::Enum,
                 .defaultValue = json(0),
                 .group = "Audio",
                 .label = "Output Channels",
                 .description = "Output channel count, or 0 to match the source",
                 .min = 0,
                 .max = 8,
                 .options = {{json(0), "Match source"},
                             {json(1), "Mono"},
                             {json(2), "Stereo"},
                             {json(6), "5.1"},
                             {json(8), "7.1"}},
                 .openEnum = true,
                 .advanced = true});
    // The resampler here is libsoxr, so the details name it.
    t.push_back({.key = "audio.resamplerQuality",
                 .type = PrefType::Enum,
                 .defaultValue = json(1),
                 .group = "Audio",
                 .label = "Resampler Quality",
                 .description = "Sample-rate conversion engine and quality",
                 .options = {{json(0), "Balanced", "soxr, 109 dB / 4% transition, low CPU"},
                             {json(1), "High", "soxr, 136 dB / 2% transition, moderate CPU"},
                             {json(2), "Maximum", "soxr, 180 dB / 2% transition, high CPU"},
                             {json(255), "FFmpeg",
                              "libswresample, lighter CPU, already used for decoding"}},
                 .advanced = true});
    // The stored values are codes, not frequencies: 24 kHz is 1 and 50 kHz is 3. The default 2
    // selects 30 kHz, whose detail text also says "(default)", so the two have to change together.
    t.push_back({.key = "audio.dsdFilterCutoff",
                 .type = PrefType::Enum,
                 .defaultValue = json(2),
                 .group = "Audio",
                 .label = "DSD Low-Pass Cutoff",
                 .description = "Low-pass filter applied when decoding DSD",
                 .options = {{json(0), "Passthrough", "No filtering, for native-DSD DACs"},
                             {json(1), "24 kHz", "Maximum filtering, for noise-sensitive amps"},
                             {json(2), "30 kHz", "Balanced ultrasonic removal (default)"},
                             {json(3), "50 kHz", "Gentle ultrasonic rolloff"}},
                 .advanced = true});
    // Steps of 5 from 10 reach both the default, (50 - 10) / 5 = 8 steps up, and the maximum of
    // 200 after 38.
    t.push_back({.key = "audio.audioBufferMs",
                 .type = PrefType::Int,
                 .defaultValue = json(50),
                 .group = "Audio",
                 .label = "Output Buffer",
                 .description = "Output buffer size in ms",
                 .unit = "ms",
                 .min = 10,
                 .max = 200,
                 .step = 5});
    // Zero is the lowest value and also the sentinel, shown as "Never", so it means the device is
    // kept and not that it is released at once. No maximum is set; the default is 5 seconds.
    t.push_back({.key = "audio.idleReleaseMs",
                 .type = PrefType::Int,
                 .defaultValue = json(5000),
                 .group = "Audio",
                 .label = "Release Device When Idle",
                 .description = "Release the exclusive audio device after N ms idle",
                 .unit = "ms",
                 .min = 0,
                 .sentinelLabel = "Never",
                 .sentinel = json(0)});

    // Player
    t.push_back({.key = "player.loudnessLeveling",
                 .type = PrefType::Bool,
                 .defaultValue = json(true),
                 .group = "Player",
                 .label = "Loudness Leveling",
                 .description = "Apply per-track gain so everything plays at -14 LUFS"});
    // The overlap row below refers to this key by its text, so renaming it here alone would leave
    // that dependency pointing at nothing.
    t.push_back({.key = "player.sweetFades",
                 .type = PrefType::Bool,
                 .defaultValue = json(true),
                 .group = "Player",
                 .label = "Sweet Fades",
                 .description = "Custom overlap for every pair of tracks (uses loudness ramps)"});
    // The dependency ties this row to player.sweetFades being equal to true. The default of 15000
    // ms lies in the middle of the range, 30 steps of 500 from either end.
    t.push_back({.key = "player.sweetFadeMaxDuration",
                 .type = PrefType::Int,
                 .defaultValue = json(15000),
                 .group = "Player",
                 .label = "Max Overlap Duration",
                 .description = "Maximum SweetFades overlap duration (clamped by ramp data)",
                 .unit = "ms",
                 .min = 0,
                 .max = 30000,
                 .step = 500,
                 .dependsOn = PrefDependency{"player.sweetFades", "eq", json(true)}});
    // Zero lies inside the range and has a label of its own, "Hard cut", in place of a length.
    // From 0 to 300 in steps of 25 there are 13 values, and the default of 100 is four steps up.
    t.push_back({.key = "player.pauseFadeDuration",
                 .type = PrefType::Int,
                 .defaultValue = json(100),
                 .group = "Player",
                 .label = "Pause Fade",
                 .description = "Pause fade-out duration",
                 .unit = "ms",
                 .min = 0,
                 .max = 300,
                 .step = 25,
                 .sentinelLabel = "Hard cut",
                 .sentinel = json(0)});
    // Uses the same range, step and zero label as the pause fade, but starts from 150, the middle
    // of the range, so a resume ramps more slowly than a pause by default.
    t.push_back({.key = "player.resumeFadeDuration",
                 .type = PrefType::Int,
                 .defaultValue = json(150),
                 .group = "Player",
                 .label = "Resume Fade",
                 .description = "Resume fade-in duration",
                 .unit = "ms",
                 .min = 0,
                 .max = 300,
                 .step = 25,
                 .sentinelLabel = "Hard cut",
                 .sentinel = json(0)});
    // The shortest of the three fades by default: 75 ms, three steps of 25 above the hard cut.
    t.push_back({.key = "player.seekFadeDuration",
                 .type = PrefType::Int,
                 .defaultValue = json(75),
                 .group = "Player",
                 .label = "Seek Fade",
                 .description = "Seek-transition ramp duration",
                 .unit = "ms",
                 .min = 0,
                 .max = 300,
                 .step = 25,
                 .sentinelLabel = "Hard cut",
                 .sentinel = json(0)});

    // Streaming
    t.push_back({.key = "streaming.maxBitrateWiFi",
                 .type = PrefType::Enum,
                 .defaultValue = json(0),
                 .group = "Streaming",
                 .label = "Max Bitrate (Wi-Fi / Ethernet)",
                 .description = "Max direct-play bitrate before transcoding to Opus. LAN servers "
                                "always direct-play.",
                 .options = bitrateOptions(false)});
    // Unlike the Wi-Fi row, whose default of 0 selects "Maximum", this one starts with a limit of
    // 160 kbps. A default has to be among the values bitrateOptions returns, or no choice would
    // match it.
    t.push_back({.key = "streaming.maxBitrateCellular",
                 .type = PrefType::Enum,
                 .defaultValue = json(160),
                 .group = "Streaming",
                 .label = "Max Bitrate (Cellular)",
                 .description = "Max direct-play bitrate on cellular before transcoding to Opus",
                 .options = bitrateOptions(true)});
    // This is the rate transcoding aims for, while the two rows above set when it begins. Steps of
    // 16 from 32 hit the default after 6 and the maximum of 320 after 18.
    t.push_back({.key = "streaming.conversionBitrate",
                 .type = PrefType::Int,
                 .defaultValue = json(128),
                 .group = "Streaming",
                 .label = "Transcode Bitrate",
                 .description = "Target Opus bitrate when transcoding a stream over the threshold",
                 .unit = "kbps",
                 .min = 32,
                 .max = 320,
                 .step = 16});
    t.push_back({.key = "streaming.downmixToStereo",
                 .type = PrefType::Bool,
                 .defaultValue = json(true),
                 .group = "Streaming",
                 .label = "Downmix to Stereo",
                 .description = "Downmix multichannel audio to stereo when transcoding"});

    // Cache
    t.push_back({.key = "cache.maxSizeBytes",
                 .type = PrefType::Enum,
                 .defaultValue = json(std::int64_t{512} * 1024 * 1024),
                 .group = "Cache",
                 .label = "Disk Cache Limit",
                 .description = "Disk cache size limit for streamed audio",
                 .options = cacheSizeOptions()});
    // A count of tracks, where 0 is labelled "Disabled". The row is marked as needing a restart,
    // which the other two cache rows are not.
    t.push_back({.key = "cache.precacheCount",
                 .type = PrefType::Int,
                 .defaultValue = json(2),
                 .group = "Cache",
                 .label = "Precache Upcoming Tracks",
                 .description = "Upcoming queue tracks to precache to disk",
                 .min = 0,
                 .max = 10,
                 .step = 1,
                 .sentinelLabel = "Disabled",
                 .sentinel = json(0),
                 .restartRequired = true});
    // Values are in KB/s, as the unit says, and 0 lifts the cap instead of stopping the transfer.
    // The maximum of 100000 is 1000 steps of 100 away.
    t.push_back({.key = "cache.precacheSpeedLimitKbps",
                 .type = PrefType::Int,
                 .defaultValue = json(0),
                 .group = "Cache",
                 .label = "Precache Speed Limit",
                 .description = "Per-transfer download cap for precache fills only; active and "
                                "next tracks are never throttled",
                 .unit = "KB/s",
                 .min = 0,
                 .max = 100000,
                 .step = 100,
                 .sentinelLabel = "Unlimited",
                 .sentinel = json(0)});

    // Network
    t.push_back({.key = "network.ovraBufferMs",
                 .type = PrefType::Int,
                 .defaultValue = json(150),
                 .group = "Network",
                 .label = "Ovra Jitter Buffer",
                 .description = "Ovra receiver jitter buffer (live-tunable)",
                 .unit = "ms",
                 .min = 50,
                 .max = 2000,
                 .step = 10});
    // The group is set by hand and not taken from the key: this key begins with "quorvane" but is
    // listed under Network.
    t.push_back({.key = "quorvane.useDiscoveryHints",
                 .type = PrefType::Bool,
                 .defaultValue = json(true),
                 .group = "Network",
                 .label = "Quorvane Discovery Hints",
                 .description = "Probe Plex-discovered player IPs for quorvane peers - helps form "
                                "the mesh where multicast is blocked"});

    // Companion
    t.push_back({.key = "companion.clientName",
                 .type = PrefType::String,
                 .defaultValue = json(""),
                 .group = "Companion",
                 .label = "Player Name",
                 .description = "Display name shown in the Plex remote UI (e.g. Sauna, Kitchen)"});
    // The range is that of usable TCP ports: 65535 is the largest 16-bit number, and 0 is left out
    // because binding to it asks the system to pick a port.
    t.push_back({.key = "companion.port",
                 .type = PrefType::Int,
                 .defaultValue = json(32500),
                 .group = "Companion",
                 .label = "Companion Port",
                 .description = "Plex Companion HTTP port (32500 standard)",
                 .min = 1,
                 .max = 65535,
                 .step = 1,
                 .restartRequired = true});
    // Marked read-only but not secret, so listedPrefs includes it and isSecretPref answers false
    // for it.
    t.push_back({.key = "companion.clientIdentifier",
                 .type = PrefType::String,
                 .defaultValue = json(""),
                 .group = "Companion",
                 .label = "Client Identifier",
                 .description = "Plex client identifier - auto-generated on first run",
                 .readOnly = true});

    // Updates
    t.push_back({.key = "update.channel",
                 .type = PrefType::Enum,
                 .defaultValue = json("stable"),
                 .group = "Updates",
                 .label = "Update Channel",
                 .description = "Auto-update channel; set via install.sh / upgrade.sh --beta",
                 .options = {{json("stable"), "Stable (released builds)"},
                             {json("beta"), "Beta (newest across both lanes)"}}});

    // Plex
    t.push_back({.key = "plex.token",
                 .type = PrefType::String,
                 .defaultValue = json(""),
                 .group = "Plex",
                 .label = "Auth Token",
                 .description = "Plex auth token - set via --login",
                 .secret = true,
                 .readOnly = true});
    // The internal flag does not keep a row out of listedPrefs, which looks at secret alone; a
    // caller that wants to hide this row has to test internal itself.
    t.push_back({.key = "plex.serverMachineId",
                 .type = PrefType::String,
                 .defaultValue = json(""),
                 .group = "Plex",
                 .label = "Last Server",
                 .description = "Last connected Plex server machineIdentifier",
                 .readOnly = true,
                 .internal = true});
    // Carries the same flags as the server row above, so both are treated alike by code that
    // filters on them.
    t.push_back({.key = "plex.sectionKey",
                 .type = PrefType::String,
                 .defaultValue = json(""),
                 .group = "Plex",
                 .label = "Last Section",
                 .description = "Last selected Plex library section",
                 .readOnly = true,
                 .internal = true});
    return t;
}

}  // namespace

// The names are string literals, so the returned pointer stays valid for the whole run and must
// not be freed. A new enumerator needs a case here, or it will be reported as "string".
const char* prefTypeName(PrefType type) noexcept {
    switch (type) {
        case PrefType::Bool:
            return "bool";
        case PrefType::Int:
            return "int";
        case PrefType::Double:
            return "double";
        case PrefType::String:
            return "string";
        case PrefType::Enum:
            return "enum";
        case PrefType::Bytes:
            return "bytes";
    }
    // Reached only by a value that has no case above, such as an integer cast to PrefType.
    return "string";
}

// The one way to the table. The static local is built by the first caller, and the language makes
// other threads wait for it, so no start-up call is needed. Since the vector is const and lives
// until the program ends, references and row pointers taken from it stay valid.
const std::vector<PrefSpec>& knownPrefs() {
    static const std::vector<PrefSpec> table = buildTable();
    return table;
}

// Walks the table from the top and returns the first row whose key is equal, case included, or
// null when there is none. A duplicate key would hide the later row. The function is noexcept, so
// running out of memory while the first call builds the table ends the program.
const PrefSpec* findPref(const std::string& key) noexcept {
    for (const PrefSpec& row : knownPrefs()) {
        if (key == row.key) return &row;
    }
    return nullptr;
}

// A key that is not in the table counts as not secret, the same answer as for a listed row without
// the flag. A caller that must tell the two apart has to use findPref.
bool isSecretPref(const std::string& key) noexcept {
    const PrefSpec* row = findPref(key);
    return row && row->secret;
}

// Collects pointers into the shared table, none of them null, in table order. At present
// plex.token is the one secret row, so 29 of the 30 rows are returned. The caller owns the vector
// but not the rows.
std::vector<const PrefSpec*> listedPrefs() {
    std::vector<const PrefSpec*> rows;
    for (const PrefSpec& row : knownPrefs()) {
        if (!row.secret) rows.push_back(&row);
    }
    return rows;
}

// The returned function captures nothing, so it can be copied, kept and called at any time; each
// call searches the table anew.
PrefDefaultLookup createPrefDefaultLookup() {
    return [](const std::string& key) -> std::pair<json, bool> {
        // The flag tells a known key from an unknown one: "audio.masterVolume" gives 20 and true,
        // while an unlisted key gives a null value and false. The value must not be used as a
        // default unless the flag is true.
        if (const PrefSpec* row = findPref(key)) return {row->defaultValue.get(), true};
        return {json(), false};
    };
}

}  // namespace player

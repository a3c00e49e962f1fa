/*
 * Checks when a stream is played as it is and when it is converted to Opus in Ogg. A candidate and
 * a policy go into decideStream, and the resulting decision is compared field by field. The rule
 * table brings its own codec list, while later tests look at the set the decoder library reports
 * and at how it reaches preferences and clients once a setup call has installed it. The remaining
 * tests cover the rules beneath the decision: which codec and container pairs count as lossless,
 * and how a codec variant matches its family name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/audio/decode/decodable_codecs.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/browse_records.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/stream_decision.h"
#include "tests/engine/plex/browser_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using player::QualityPolicy;
using player::StreamCandidate;
using player::StreamDecision;

// The codec list is fixed here instead of being read from the decoder library, so the table gives
// the same results whatever the build can decode. It has no entry for wma or xyz, which lets the
// service and local file rows show that those sources are not judged by codec.
QualityPolicy policy(std::optional<int32_t> cap, int32_t conversion = 128, bool downmix = true) {
    QualityPolicy p;
    p.maxBitrateKbps = cap;
    p.conversionBitrateKbps = conversion;
    p.downmixToStereo = downmix;
    p.directPlayCodecs = {"aac",  "ac3", "alac", "ape", "dsd",
                          "flac", "mp3", "opus", "pcm", "vorbis"};
    return p;
}

// The candidate is filled by position: codec, container, bitrate in kbps, channels, then the flags
// for a clip, a local file and a service source. A member inserted among these would shift the
// values in the rows.
struct DecisionCase {
    const char* name;
    StreamCandidate candidate;
    QualityPolicy policy;
    bool transcoded;
    // Zero for a stream played as it is, even when the source bitrate is known: flac at 900 under
    // a cap of 1000 expects 0.
    int32_t bitrate;
    // An unknown source count, 0, is reported as 2. A converted mono source also becomes 2, even
    // with downmixing off.
    int32_t channels;
    int32_t reason;
};

TEST(StreamDecision, Rules) {
    // The kind of source outranks the cap: a clip, a service source or a local file at 900 kbps
    // stays direct under a cap of 96. For other sources, a codec the list cannot match is
    // converted even without a cap. With a conversion bitrate of 256, a cap of 320 gives 256 and a
    // cap of 96 gives 96. Six-channel ac3 at 448 against a cap of 384 becomes 128 in stereo, but
    // 384 when downmixing is off. An unknown bitrate, 0, counts as over the cap for lossless
    // sources, while mp3 passes.
    const DecisionCase cases[] = {
        {"flac over cap",
         {"flac", "flac", 900, 2},
         policy(320, 256),
         true,
         256,
         2,
         StreamDecision::OverBitrateCap},
        {"flac within cap",
         {"flac", "flac", 900, 2},
         policy(1000),
         false,
         0,
         2,
         StreamDecision::DirectPlayable},
        {"flac no cap",
         {"flac", "flac", 900, 2},
         policy(std::nullopt),
         false,
         0,
         2,
         StreamDecision::DirectPlayable},
        {"ac3 6ch no cap",
         {"ac3", "ac3", 448, 6},
         policy(std::nullopt, 128, false),
         false,
         0,
         6,
         StreamDecision::DirectPlayable},
        {"ac3 6ch over cap",
         {"ac3", "ac3", 448, 6},
         policy(384, 128, false),
         true,
         384,
         6,
         StreamDecision::OverBitrateCap},
        {"ac3 6ch downmixed",
         {"ac3", "ac3", 448, 6},
         policy(384, 128, true),
         true,
         128,
         2,
         StreamDecision::OverBitrateCap},
        // The cap bounds the conversion bitrate too.
        {"cap below conversion",
         {"flac", "flac", 900, 2},
         policy(96, 256),
         true,
         96,
         2,
         StreamDecision::OverBitrateCap},
        {"clip over cap",
         {"flac", "flac", 900, 2, true},
         policy(96),
         false,
         0,
         2,
         StreamDecision::VideoClip},
        {"service over cap",
         {"wma", "asf", 900, 2, false, false, true},
         policy(96),
         false,
         0,
         2,
         StreamDecision::ServiceSource},
        {"local file",
         {"xyz", "xyz", 900, 0, false, true},
         policy(96),
         false,
         0,
         2,
         StreamDecision::LocalFile},
        {"pcm in wav",
         {"pcm_s24le", "wav", 2304, 2},
         policy(std::nullopt),
         false,
         0,
         2,
         StreamDecision::DirectPlayable},
        {"pcm in aiff",
         {"pcm_s16be", "aiff", 1411, 2},
         policy(std::nullopt),
         false,
         0,
         2,
         StreamDecision::DirectPlayable},
        {"pcm in mov",
         {"pcm_s16le", "mov", 1411, 2},
         policy(std::nullopt),
         true,
         128,
         2,
         StreamDecision::CodecNotPlayable},
        {"dsd variant",
         {"dsd_msbf", "dsf", 5645, 2},
         policy(std::nullopt),
         false,
         0,
         2,
         StreamDecision::DirectPlayable},
        {"unknown codec",
         {"", "", 0, 0},
         policy(std::nullopt),
         true,
         128,
         2,
         StreamDecision::CodecNotPlayable},
        {"lossless unknown bitrate capped",
         {"alac", "mp4", 0, 2},
         policy(320),
         true,
         128,
         2,
         StreamDecision::OverBitrateCap},
        {"lossy unknown bitrate capped",
         {"mp3", "mp3", 0, 2},
         policy(320),
         false,
         0,
         2,
         StreamDecision::DirectPlayable},
        {"pcm wav unknown bitrate capped",
         {"pcm_s16le", "wav", 0, 2},
         policy(320),
         true,
         128,
         2,
         StreamDecision::OverBitrateCap},
        {"mono source",
         {"wmav2", "asf", 64, 1},
         policy(std::nullopt, 128, false),
         true,
         128,
         2,
         StreamDecision::CodecNotPlayable},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, since the rows share the same assertions and line
        // numbers.
        SCOPED_TRACE(c.name);
        const StreamDecision d = player::decideStream(c.candidate, c.policy);
        EXPECT_EQ(d.transcoded, c.transcoded);
        EXPECT_EQ(d.bitrateKbps, c.bitrate);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.reason, c.reason);
        // The suffix carries the bitrate, so conversions of one track at 128 and 256 get different
        // keys (":opus:128" and ":opus:256"), and neither matches the unconverted stream, whose
        // suffix is empty.
        if (c.transcoded) {
            EXPECT_EQ(d.codec, "opus");
            EXPECT_EQ(d.container, "ogg");
            EXPECT_EQ(d.cacheKeySuffix, ":opus:" + std::to_string(c.bitrate));
        } else {
            EXPECT_EQ(d.codec, c.candidate.codec);
            EXPECT_EQ(d.container, c.candidate.container);
            EXPECT_TRUE(d.cacheKeySuffix.empty());
        }
    }
}

TEST(StreamDecision, ReasonTexts) {
    EXPECT_STREQ(player::streamDecisionReasonText(StreamDecision::ServiceSource),
                 "streaming-service bridge (can't transcode)");
    EXPECT_STREQ(player::streamDecisionReasonText(StreamDecision::CodecNotPlayable),
                 "codec not direct-playable by this build");
    // Neither 6 nor -1 is a reason code, so values just outside the range on both sides get the
    // fallback text instead of reading past a table.
    EXPECT_STREQ(player::streamDecisionReasonText(6), "unknown");
    EXPECT_STREQ(player::streamDecisionReasonText(-1), "unknown");
}

TEST(StreamDecision, DecoderCodecSetComesFromTheLibrary) {
    const auto& codecs = player::decodableCodecs();
    // The decoders the build requires of its FFmpeg.
    for (const char* name : {"aac", "ac3", "alac", "ape", "dsd", "dts", "eac3", "flac", "mp3",
                             "musepack7", "musepack8", "opus", "pcm", "vorbis", "wavpack"}) {
        EXPECT_EQ(codecs.count(name), 1u) << name;
    }
    // Variants are covered by their family names, never listed one by one.
    for (const auto& name : codecs) {
        // rfind with position 0 can only match at the start, so it returns 0 for a name such as
        // "pcm_s16le" and npos for the family name "pcm", which is allowed.
        EXPECT_NE(name.rfind("pcm_", 0), 0u) << name;
        EXPECT_NE(name.rfind("dsd_", 0), 0u) << name;
    }
    // Repeated calls return the same object, which is what makes the address comparison in the
    // next test meaningful.
    EXPECT_EQ(&codecs, &player::decodableCodecs());
}

// Once the host installs the decoder library's set, every policy names it: the
// preferences' (made by the foundation, which does not link the library) and the clients'.
TEST(StreamDecision, EveryPolicyNamesTheDecoderSet) {
    // Has to run before the policies below are read, because it is what puts the library's set in
    // place for them.
    player::useDecodableCodecsForDirectPlay();
    auto client = std::make_shared<player::PlexMediaBrowser>(vtest::testConfig(""), nullptr);
    // Compares addresses, not contents: the clients' set is the library's own object and cannot
    // drift from it as a copy could.
    EXPECT_EQ(&player::clientDirectPlayCodecs(), &player::decodableCodecs());
    vtest::TempDir dir;
    player::Preferences prefs(dir.path().string());
    EXPECT_EQ(prefs.streamQualityPolicy(player::NetworkType::WiFi, false).directPlayCodecs,
              player::decodableCodecs());
    client->setPreferences(&prefs, player::NetworkType::Cellular);
    EXPECT_EQ(client->qualityPolicy().directPlayCodecs, player::decodableCodecs());
}

// Browse records and the decision share one lossless rule, so a label and a cap agree.
TEST(StreamDecision, LosslessAgreesWithBrowseRecords) {
    struct Case {
        const char* codec;
        const char* container;
        bool lossless;
        const char* label;
    };
    // PCM is lossless only in some containers: pcm_s16le counts in wav but not in mov, where it
    // gets the lossy style of label, the codec in capitals and the bitrate. Lossless PCM is
    // labelled by container, with 44100 Hz and 16 bits shown as "44.1 / 16". The pcm_s24be row
    // still says 16, because the depth comes from the entry's stream and not from the codec name.
    const Case cases[] = {
        {"pcm_s16le", "wav", true, "WAV 44.1 / 16"},
        {"pcm", "wav", true, "WAV 44.1 / 16"},
        {"pcm_s24be", "aiff", true, "AIFF 44.1 / 16"},
        {"ape", "ape", true, "APE 44.1 / 16"},
        {"dsd_lsbf", "dsf", true, "DSD 32"},
        {"flac", "flac", true, "FLAC 44.1 / 16"},
        {"mp3", "mp3", false, "MP3 2822"},
        {"pcm_s16le", "mov", false, "PCM_S16LE 2822"},
    };
    vtest::TestRegistry registry;
    registry.setDevice("pms", "", "", "");
    auto client = std::make_shared<player::PlexMediaBrowser>(vtest::testConfig(""), nullptr);
    client->setDeviceManager(&registry, "pms");
    client->setMachineIdentifier("machine-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        EXPECT_EQ(player::isLosslessCodec(c.codec, c.container), c.lossless);
        // The extra braces around the Media and Stream values make each an array holding one
        // object; with one pair fewer, the JSON library would build a plain object instead.
        nlohmann::json entry = {
            {"type", "track"},
            {"ratingKey", "1"},
            {"Media",
             {{{"audioCodec", c.codec},
               {"container", c.container},
               {"bitrate", 2822},
               {"audioChannels", 2},
               {"Stream", {{{"streamType", 2}, {"bitDepth", 16}, {"samplingRate", 44100}}}}}}}};
        const player::BrowseItem item = client->parseBrowseItem(entry, nullptr);
        EXPECT_EQ(item.media.lossless, c.lossless);
        EXPECT_EQ(player::formatQualityLabel(item.media), c.label);
    }
}

TEST(StreamDecision, DirectPlayableFamilies) {
    // The sets hold family names only, so "dsd_msbf_planar" and "pcm_f32le" can match solely
    // through "dsd" and "pcm". Removing those two names must turn both into a refusal.
    const std::set<std::string> withFamilies = {"flac", "dsd", "pcm"};
    const std::set<std::string> without = {"flac"};
    EXPECT_TRUE(player::isDirectPlayable("dsd_msbf_planar", "dff", withFamilies));
    EXPECT_FALSE(player::isDirectPlayable("dsd_msbf_planar", "dff", without));
    EXPECT_TRUE(player::isDirectPlayable("pcm_f32le", "wav", withFamilies));
    EXPECT_FALSE(player::isDirectPlayable("pcm_f32le", "wav", without));
    // The family alone is not enough for PCM: the same codec that passes in wav is refused in caf.
    EXPECT_FALSE(player::isDirectPlayable("pcm_f32le", "caf", withFamilies));
    // Matching is case-sensitive, so callers must pass codec names in lower case.
    EXPECT_FALSE(player::isDirectPlayable("FLAC", "flac", withFamilies));
}

}  // namespace

/*
 * Pins down the bridge's decision rules as plain functions, with tables of inputs and expected
 * results and no session, socket or clock. Routing is tested in two stages: decideRouting turns
 * the set of sinks into two flags, and routingSteps compares those with the current mute state to
 * choose actions. The remaining tests cover restoring sinks, speaker names and listing, log
 * throttling, stereo downmix, state codes and address parsing. Times and counters are passed in as
 * arguments, so boundary values can be tested exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/bridge/bridge_rules.h"

using namespace player;

namespace {

const std::string kOwn = "own", kPeer = "peer-b", kOther = "peer-c";

// Sending is on when the set holds any id other than our own. The local speaker plays when our own
// id is present or the set is empty, so no selection means local playback.
TEST(BridgeRules, RoutingForEachSinkSet) {
    struct Case {
        std::set<std::string> sinks;
        bool send, local;
    } cases[] = {
        {{}, false, true},      {{kOwn}, false, true},          {{kOwn, kPeer}, true, true},
        {{kPeer}, true, false}, {{kPeer, kOther}, true, false},
    };
    for (const auto& c : cases) {
        const auto d = decideRouting(c.sinks, kOwn);
        EXPECT_EQ(d.remoteSendActive, c.send) << c.sinks.size();
        EXPECT_EQ(d.localPlays, c.local) << c.sinks.size();
    }
}

TEST(BridgeRules, RoutingStepsFromTheSessionsFlags) {
    struct Case {
        std::set<std::string> sinks;
        bool muted;
        // The wanted values read mute, pause, unmute. Steps appear only when the mute state has to
        // change: a lone peer mutes an audible speaker but needs nothing if it is already muted.
        RoutingSteps want;
    } cases[] = {
        // Clearing the sinks while muted (music only in other rooms) pauses, then unmutes.
        {{}, true, {false, true, true}},
        {{}, false, {}},
        {{kOwn}, false, {}},
        // Bringing the local speaker back beside others unmutes it and plays on.
        {{kOwn}, true, {false, false, true}},
        // The local speaker plays on as it was, remote sinks added or not.
        {{kOwn, kPeer}, false, {}},
        {{kOwn, kPeer}, true, {false, false, true}},
        {{kPeer}, false, {true, false, false}},
        {{kPeer}, true, {}},
    };
    for (const auto& c : cases) {
        const auto s = routingSteps(decideRouting(c.sinks, kOwn), c.muted);
        SCOPED_TRACE(testing::Message() << c.sinks.size() << " sinks, muted " << c.muted);
        EXPECT_EQ(s.mute, c.want.mute);
        EXPECT_EQ(s.pause, c.want.pause);
        EXPECT_EQ(s.unmute, c.want.unmute);
    }
}

TEST(BridgeRules, SinkRestore) {
    using Routes = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        // Each pair is a sink followed by the source it plays. Only sinks fed by our own id count,
        // and without a remote one among them there is nothing to restore. When our own route
        // exists merely by default it is left out, so the same two routes give own and peer, or
        // just the peer.
        Routes routes;
        bool defaulted;
        std::optional<std::vector<std::string>> want;
    } cases[] = {
        {{}, false, std::nullopt},
        {{{kOwn, kOwn}}, false, std::nullopt},     // only to itself
        {{{kPeer, kOther}}, false, std::nullopt},  // another source's route
        {{{kOwn, kOwn}, {kPeer, kOwn}}, false, {{kOwn, kPeer}}},
        {{{kOwn, kOwn}, {kPeer, kOwn}}, true, {{kPeer}}},  // self only by default
        {{{kPeer, kOwn}, {kOther, kOwn}, {kOwn, kOther}}, false, {{kPeer, kOther}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sinksToRestore(c.routes, kOwn, c.defaulted), c.want) << c.routes.size();
    }
}

// Text inside parentheses wins over the text before it, then a leading "audio-" is dropped, dashes
// become spaces and each word is capitalised. Each dash becomes its own space, which is why "a--b"
// keeps two. The mesh name is used only when the player name is empty.
TEST(BridgeRules, SpeakerNames) {
    struct Case {
        const char* playerName;
        const char* meshName;
        const char* want;
    } cases[] = {
        {"Living Room (audio-kitchen-speaker)", "", "Kitchen Speaker"},
        {"audio-", "", "Audio "},  // too short to strip
        {"audio-den", "", "Den"},
        {"Den ()", "", "Den ()"},  // an empty pair keeps the whole text
        {"", "porch-speaker", "Porch Speaker"},
        {"", "", ""},  // the caller falls back to the address
        {"x (y)", "", "Y"},
        {"already Titled", "ignored", "Already Titled"},
        {"a--b", "", "A  B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prettySpeakerName(c.playerName, c.meshName), c.want) << c.playerName;
}

TEST(BridgeRules, ADeadSpeakerIsListedForTheDropTimeAfterItDied) {
    struct Case {
        bool isLocal, alive;
        // Both times are in the same unit as the drop time of 10000. The limit is exclusive: at
        // 10999 the speaker has been dead for 9999 and stays listed, at 11000 it is removed.
        std::int64_t deadSince, now;
        bool want;
    } cases[] = {
        {false, true, 0, 100000, true},      // alive
        {false, false, 1000, 1000, true},    // just died
        {false, false, 1000, 10999, true},   // not yet the drop time
        {false, false, 1000, 11000, false},  // gone
        {true, false, 0, 100000, true},      // this node, always
    };
    for (const auto& c : cases)
        EXPECT_EQ(speakerListed(c.isLocal, c.alive, c.deadSince, c.now, 10000), c.want) << c.now;
}

// The rule takes the count before and after a check. Check 1 is logged, then multiples of 20, so
// 45 checks produce three entries.
TEST(BridgeRules, HealthCheckLogsAtFirstAndEveryTwentiethCheck) {
    std::vector<int> logged;
    for (int count = 1; count <= 45; ++count)
        if (logsDownCheck(count - 1, count)) logged.push_back(count);
    EXPECT_EQ(logged, (std::vector<int>{1, 20, 40}));
    EXPECT_STREQ(checkPlural(1), "");
    EXPECT_STREQ(checkPlural(45), "s");
}

TEST(BridgeRules, DownmixTable) {
    const float k = 0.7071f;
    struct Case {
        // With six channels the left sum is 1 + k * (4 + 16), from channels 0, 2 and 4. Channel 3,
        // worth 8, is in neither sum, and with seven channels the last one, worth 64, is also left
        // out. Each expected value therefore fails if a channel is added, lost or swapped.
        int channels;
        float wantLeft, wantRight;
    } cases[] = {
        // Channel i holds the value 1 << i, so every sum names the channels it used.
        {3, 1 + k * 4, 2 + k * 4},
        {4, 1 + k * 4, 2 + k * 8},
        {5, 1 + k * 4 + k * 16, 2 + k * 4 + k * 16},
        {6, 1 + k * 4 + k * 16, 2 + k * 4 + k * 32},
        {7, 1 + k * 4 + k * 16, 2 + k * 4 + k * 32},
        {8, 1 + k * 4 + k * 16 + k * 64, 2 + k * 4 + k * 32 + k * 128},
    };
    for (const auto& c : cases) {
        std::vector<float> in;
        for (int f = 0; f < 3; ++f)
            for (int ch = 0; ch < c.channels; ++ch) in.push_back(static_cast<float>(1 << ch));
        // Prefilled with -1 so a frame the downmix failed to write cannot pass; three frames show
        // that the stride follows the channel count.
        std::vector<float> out(6, -1.0f);
        downmixToStereo(in.data(), 3, c.channels, out.data());
        for (int f = 0; f < 3; ++f) {
            EXPECT_FLOAT_EQ(out[2 * f], c.wantLeft) << c.channels;
            EXPECT_FLOAT_EQ(out[2 * f + 1], c.wantRight) << c.channels;
        }
    }
}

TEST(BridgeRules, PlaybackStateCodes) {
    EXPECT_EQ(metadataPlaybackState("stopped"), 1);
    EXPECT_EQ(metadataPlaybackState("playing"), 2);
    EXPECT_EQ(metadataPlaybackState("paused"), 3);
    EXPECT_EQ(metadataPlaybackState("buffering"), 4);
    // Matching is case-sensitive, and an unrecognised state yields 0.
    EXPECT_EQ(metadataPlaybackState("Playing"), 0);
}

TEST(BridgeRules, CompanionPortTexts) {
    EXPECT_EQ(companionPortFromUri("http://10.0.0.5:32400/"), 32400);
    // An empty text, a missing colon, port 0 and a non-numeric port all fall back to 32500.
    EXPECT_EQ(companionPortFromUri(""), 32500);
    EXPECT_EQ(companionPortFromUri("nocolon"), 32500);
    EXPECT_EQ(companionPortFromUri("http://10.0.0.5:0"), 32500);
    EXPECT_EQ(companionPortFromUri("http://10.0.0.5:x"), 32500);

    using HP = std::optional<std::pair<std::string, std::uint16_t>>;
    EXPECT_EQ(hostPortOfConnection("http://192.168.1.20:32600"), HP({"192.168.1.20", 32600}));
    EXPECT_EQ(hostPortOfConnection("http://[::ffff:10.0.0.5]:32600"), std::nullopt);
    EXPECT_EQ(hostPortOfConnection("http://192.168.1.20"), std::nullopt);
    // 70000 does not fit in 16 bits and must be rejected, not wrapped round to 4464. Unlike the
    // port lookup above, this function has no default: a missing port or host gives no result.
    EXPECT_EQ(hostPortOfConnection("http://192.168.1.20:70000"), std::nullopt);
    EXPECT_EQ(hostPortOfConnection("http://:32600"), std::nullopt);

    EXPECT_EQ(hintHostOfConnection("http://192.168.1.20:32600/"), "192.168.1.20");
    // For a hint the port is optional, but a bracketed IPv6 host still gives an empty text.
    EXPECT_EQ(hintHostOfConnection("http://host.local"), "host.local");
    EXPECT_EQ(hintHostOfConnection("http://[fe80::1]:32600"), "");
}

}  // namespace

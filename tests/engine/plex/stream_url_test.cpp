#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/audio/decode/decodable_codecs.h"
#include "engine/foundation/curl_http_client.h"
#include "engine/foundation/preferences.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/stream_decision.h"
#include "engine/plex/url_encode.h"
#include "tests/engine/plex/browser_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using player::PlexMediaBrowser;

class StreamUrls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new vtest::PlexStandin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a server that is down or not reset.
        ASSERT_TRUE(standin->running());
        // Clears what earlier tests requested; the conversion test expects exactly one entry in
        // the request log.
        ASSERT_TRUE(standin->reset());
        client->setMachineIdentifier("standin-pms-0001");
    }
    // GET of a built URL without the client's headers: the URL alone must carry the token.
    bool fetch(const std::string& url, std::string& body, int64_t rangeStart = -1,
               int64_t rangeEnd = -1, int* status = nullptr) {
        // Made fresh for each call, so no header or connection state carries over from an earlier
        // fetch.
        platform::CurlHttpClient http;
        platform::HttpRequest request;
        request.url = url;
        request.rangeStart = rangeStart;
        request.rangeEnd = rangeEnd;
        platform::HttpResponse response;
        const bool ok = http.executeRequest(request, response, body);
        // Written whether or not the request succeeded, so a caller can also read the status of a
        // failed one.
        if (status) *status = response.statusCode;
        return ok;
    }

    static vtest::PlexStandin* standin;
    // Evaluated anew for each test, so settings made on one test's client do not reach the next.
    std::shared_ptr<PlexMediaBrowser> client =
        std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
};
vtest::PlexStandin* StreamUrls::standin = nullptr;

TEST_F(StreamUrls, DirectPlayAndPictures) {
    const std::string b = standin->base();
    const std::string t = vtest::kTestToken;
    // The builder opens a query with "?" here, but continues with "&" when the path already has
    // one, as in the "?x=1" case that follows.
    EXPECT_EQ(client->buildStreamUrl("/library/parts/3001/file.flac", false),
              b + "/library/parts/3001/file.flac?download=1&X-Plex-Token=" + t);
    EXPECT_EQ(client->buildStreamUrl("/library/parts/3001/file.flac?x=1", false),
              b + "/library/parts/3001/file.flac?x=1&download=1&X-Plex-Token=" + t);
    // When converting, the file path becomes a query value, so its slashes must be escaped as %2F.
    EXPECT_EQ(client->buildStreamUrl("/library/parts/3001/file.flac", true),
              b +
                  "/audio/:/transcode/universal/"
                  "start.mp3?path=%2Flibrary%2Fparts%2F3001%2Ffile.flac&X-Plex-Token=" +
                  t);
    // An absolute address is refused with an empty string instead of being joined to the base or
    // sent the token.
    EXPECT_EQ(client->buildStreamUrl("http://evil.example/x", false), "");

    EXPECT_EQ(client->resolveThumbUrl("/library/metadata/1/thumb/2", 300, 300),
              b + "/library/metadata/1/thumb/2?X-Plex-Token=" + t + "&width=300&height=300");
    // The size is added only when both sides are given: 300 by 0 drops width as well as height.
    EXPECT_EQ(client->resolveThumbUrl("/library/metadata/1/thumb/2", 300, 0),
              b + "/library/metadata/1/thumb/2?X-Plex-Token=" + t);
    // A path that already has a query continues it.
    EXPECT_EQ(client->resolveThumbUrl("/photo/:/transcode?url=%2Fx", 0, 0),
              b + "/photo/:/transcode?url=%2Fx&X-Plex-Token=" + t);
    EXPECT_EQ(client->resolveThumbUrl("", 10, 10), "");
    // Our token never goes to another host.
    EXPECT_EQ(client->resolveThumbUrl("https://images.example/a.jpg", 10, 10), "");
    // Joined straight onto the base, a leading "@" would turn the server's address into user info
    // and make images.example the host.
    EXPECT_EQ(client->resolveThumbUrl("@images.example/a.jpg", 10, 10), "");

    // Without a token the builders return an empty string, not a URL that lacks the parameter, so
    // callers can test for emptiness.
    auto noToken = std::make_shared<PlexMediaBrowser>(vtest::testConfig(b, ""), nullptr);
    EXPECT_EQ(noToken->buildStreamUrl("/library/parts/1/file.flac", false), "");
    EXPECT_EQ(noToken->resolveThumbUrl("/t", 1, 1), "");
    EXPECT_EQ(noToken->buildOpusTranscodeUrl("1", 128, 2, "s"), "");

    std::string body;
    ASSERT_TRUE(fetch(client->resolveThumbUrl("/library/metadata/3001/thumb/1", 64, 64), body));
    // A PNG file starts with one non-text byte, and the letters follow it at offset 1.
    EXPECT_EQ(body.substr(1, 3), "PNG");
}

TEST_F(StreamUrls, ItemDetailsAndARangeOfTheFile) {
    auto info = client->resolveStreamUrl("3002", player::AudioQuality::Original);
    EXPECT_EQ(info.url, standin->base() + "/library/parts/3002/file.flac?download=1&X-Plex-Token=" +
                            std::string(vtest::kTestToken));
    EXPECT_EQ(info.codec, "flac");
    EXPECT_EQ(info.container, "flac");
    EXPECT_EQ(info.bitrate, 900);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.duration, 3000);
    // The lyric stream comes first; the audio stream's fields are taken.
    EXPECT_EQ(info.bitDepth, 16);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_FLOAT_EQ(info.loudness, -14.5f);
    EXPECT_FLOAT_EQ(info.integratedLoudness, -14.5f);
    // The file's peak is a linear 0.5 and is reported in decibels: 20 * log10(0.5) is about -6.02.
    EXPECT_NEAR(info.peakDb, 20 * std::log10(0.5), 1e-4);
    EXPECT_EQ(info.startRamp, "-20 0;-14.5 0.5");
    EXPECT_EQ(info.endRamp, "-14.5 0;-30 1.0");
    // An unknown item yields a result with an empty URL.
    EXPECT_EQ(client->resolveStreamUrl("999", player::AudioQuality::Original).url, "");
    EXPECT_NE(client->fetchItemJson("3002").find("Sine Two"), std::string::npos);

    std::string head;
    int status = 0;
    // Both ends of the range are inclusive, so 0 to 3 asks for four bytes, exactly the "fLaC"
    // marker.
    ASSERT_TRUE(fetch(info.url, head, 0, 3, &status));
    EXPECT_EQ(status, 206);
    EXPECT_EQ(head, "fLaC");
    std::string whole;
    ASSERT_TRUE(fetch(info.url, whole));
    std::string tail;
    // An end of -1 leaves the range open, so starting 10 bytes before the end must return just the
    // last 10 bytes.
    ASSERT_TRUE(fetch(info.url, tail, static_cast<int64_t>(whole.size()) - 10, -1, &status));
    EXPECT_EQ(tail, whole.substr(whole.size() - 10));
}

TEST_F(StreamUrls, OpusConversionUrlWithItsSession) {
    const std::string target =
        "add-transcode-target(replace=true&type=musicProfile&context=streaming&protocol=http&"
        "container=ogg&audioCodec="
        "opus)";
    const std::string stereo =
        "+add-limitation(scope=musicCodec&scopeName=opus&type=upperBound&name=audio.channels&value="
        "2&onlyTranscodes="
        "true&replace=true)";
    // Six channels are asked for on purpose: the stereo limit must come from the downmix setting,
    // not from the argument. The session "pqi-42" is prefixed with the client identifier and sent
    // in two parameters.
    const std::string url = client->buildOpusTranscodeUrl("3001", 96, 6, "pqi-42");
    EXPECT_EQ(
        url,
        standin->base() +
            "/audio/:/transcode/universal/start?path=%2Flibrary%2Fmetadata%2F3001&musicBitrate=96"
            "&directPlay=0&session=client-abc-pqi-42&X-Plex-Session-Identifier=client-abc-pqi-42"
            "&X-Plex-Chunked=1&X-Plex-Client-Identifier=client-abc&X-Plex-Client-Profile-Extra=" +
            player::urlEncode(target + stereo) +
            "&X-Plex-Product=Vorlind%20Music&X-Plex-Version=1.2.3&X-Plex-Platform=Generic"
            "&X-Plex-Device=Generic&X-Plex-Device-Name=Test%20Device&X-Plex-Token=" +
            vtest::kTestToken);
    // These two checks use literal escapes, because the expected URL above is built with urlEncode
    // itself and would not notice a mistake in it. An unescaped "&" inside the profile would split
    // the outer query, and a raw "+" could be read as a space.
    EXPECT_NE(url.find("%28replace%3Dtrue%26type"), std::string::npos);
    EXPECT_NE(url.find("%29%2Badd-limitation%28"), std::string::npos);

    // The server converts it: an Ogg stream, and its log names the session.
    std::string ogg;
    ASSERT_TRUE(fetch(url, ogg));
    EXPECT_EQ(ogg.substr(0, 4), "OggS");
    EXPECT_NE(ogg.find("OpusHead"), std::string::npos);
    auto log = standin->requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0]["query"].get<std::string>().find("&session=client-abc-pqi-42&"),
              std::string::npos);

    // With downmixing off in the preferences the limitation goes.
    vtest::TempDir dir;
    player::Preferences prefs(dir.path().string());
    prefs.set("streaming.downmixToStereo", false);
    auto withPrefs =
        std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
    withPrefs->setPreferences(&prefs, player::NetworkType::WiFi);
    const std::string noDownmix = withPrefs->buildOpusTranscodeUrl("3001", 96, 6, "s");
    // Matching through to the next parameter proves that nothing follows the target; a search for
    // the target alone would also succeed with the limitation still attached.
    EXPECT_NE(noDownmix.find("&X-Plex-Client-Profile-Extra=" + player::urlEncode(target) +
                             "&X-Plex-Product="),
              std::string::npos);
}

TEST_F(StreamUrls, QualityPolicy) {
    player::useDecodableCodecsForDirectPlay();
    auto def = client->qualityPolicy();
    EXPECT_FALSE(def.maxBitrateKbps.has_value());
    EXPECT_EQ(def.conversionBitrateKbps, 128);
    EXPECT_TRUE(def.downmixToStereo);
    EXPECT_EQ(def.directPlayCodecs, player::decodableCodecs());

    vtest::TempDir dir;
    player::Preferences prefs(dir.path().string());
    prefs.set("streaming.conversionBitrate", 256);
    vtest::TestRegistry registry;
    registry.setDevice("pms", standin->base(), vtest::kTestToken, "");
    // Declared after the preferences and the registry, so it is destroyed before the two objects
    // it was given pointers to.
    auto c = std::make_shared<PlexMediaBrowser>(vtest::testConfig(""), nullptr);
    c->setDeviceManager(&registry, "pms");
    c->setPreferences(&prefs, player::NetworkType::Cellular);
    // No cap was set in the preferences, so 160 is their default for a cellular network.
    EXPECT_EQ(c->qualityPolicy().maxBitrateKbps, std::optional<int32_t>(160));
    // The policy reports 256 unreduced although the cap is 160; the smaller value is taken later,
    // in decideStream.
    EXPECT_EQ(c->qualityPolicy().conversionBitrateKbps, 256);
    // The same client must notice the change without being set up again, and a local server lifts
    // the cap even on a cellular network.
    registry.setLocal(true);
    EXPECT_TRUE(c->isLocalServer());
    EXPECT_FALSE(c->qualityPolicy().maxBitrateKbps.has_value());
}

}  // namespace

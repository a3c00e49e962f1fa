/*
 * Checks how JSON from a Plex server becomes browse items and pages, and the small helpers around
 * that. Single entries go straight into the client's item parser, whole responses go in as text
 * together with the offset and page size that were asked for, and neither needs a server. The
 * remaining tests cover the quality label made from media details, the reading of level lists, and
 * the bridge that lets a client use any registry type with the right operations.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/plex/browse_parse.h"
#include "engine/plex/browse_records.h"
#include "tests/engine/plex/browser_test_support.h"

namespace {

using nlohmann::json;
using player::MetadataType;

// A client that never needs the network: its machine identifier is known, and its
// registry knows which sources are services.
class BrowseParse : public ::testing::Test {
protected:
    // "machine-1" is what an item gets as its source when its entry names none. "svc" is
    // registered as a service so that a test can name it as the source of an entry.
    void SetUp() override {
        registry.setDevice("pms", "", "", "");
        registry.setService("svc");
        client->setDeviceManager(&registry, "pms");
        client->setMachineIdentifier("machine-1");
    }
    // Without a container an entry has only its own fields; with one, the container can supply
    // what the entry lacks, such as the library section.
    player::BrowseItem parse(const json& entry, const json* container = nullptr) {
        return client->parseBrowseItem(entry, container);
    }

    // Declared before the client, which is given a pointer to it: members are destroyed in reverse
    // order, so the registry goes last.
    vtest::TestRegistry registry;
    std::shared_ptr<player::PlexMediaBrowser> client =
        std::make_shared<player::PlexMediaBrowser>(vtest::testConfig(""), nullptr);
};

// A field that is missing or empty passes its place on to the next candidate, and numeric keys
// become texts.
TEST_F(BrowseParse, KeysKindsAndFallbacks) {
    auto album = parse({{"ratingKey", 12345}, {"type", "album"}, {"title", "T"}});
    EXPECT_EQ(album.ratingKey, "12345");
    EXPECT_EQ(album.type, MetadataType::Album);
    EXPECT_EQ(album.source, "machine-1");

    // An empty ratingKey counts as none, so the key stands in for it. With no type given, the
    // folder path in the key makes the item a folder.
    auto byKey = parse({{"ratingKey", ""}, {"key", "/library/sections/1/folder?parent=5"}});
    EXPECT_EQ(byKey.ratingKey, "/library/sections/1/folder?parent=5");
    EXPECT_EQ(byKey.type, MetadataType::Folder);
    // A type that is given wins over the folder path: a clip is a track even under a folder key.
    EXPECT_EQ(parse({{"key", "/library/sections/1/folder?parent=5"}, {"type", "clip"}}).type,
              MetadataType::Track);
    EXPECT_EQ(parse({{"type", "playlist"}}).type, MetadataType::Playlist);
    EXPECT_EQ(parse({{"type", "artist"}}).type, MetadataType::Artist);

    json container = {{"librarySectionID", 7}};
    // There is no leafCount, so childCount fills it; the section comes from the container as the
    // text "7"; the entry's own source wins over the machine identifier.
    auto item =
        parse({{"childCount", 12}, {"contentRating", "Explicit"}, {"source", "other"}}, &container);
    EXPECT_EQ(item.leafCount, 12);
    // The rating is matched with its case: "Explicit" does not count, "explicit" does.
    EXPECT_FALSE(item.isExplicit);
    EXPECT_EQ(item.librarySectionId, "7");
    EXPECT_EQ(item.source, "other");
    EXPECT_TRUE(parse({{"contentRating", "explicit"}}).isExplicit);

    // The empty grandparentTitle is passed over for parentTitle, and subTitle comes last.
    EXPECT_EQ(parse({{"grandparentTitle", ""}, {"parentTitle", "P"}, {"subTitle", "S"}}).subtitle,
              "P");
    EXPECT_EQ(parse({{"subTitle", "S"}}).subtitle, "S");
}

// Servers send some numbers as texts, and some fields with other types; none of that may
// throw or stop the parse.
TEST_F(BrowseParse, NumbersAsTextsAndOddTypes) {
    auto item = parse({{"duration", "183000"},
                       {"year", 1999.7},
                       {"viewCount", "12 plays"},
                       {"index", "x"},
                       {"addedAt", "1700000000123"},
                       {"musicAnalysisVersion", "2"},
                       {"userRating", "7.5"},
                       {"title", 42},
                       {"leafCount", nullptr},
                       {"disabled", 1},
                       {"parentRatingKey", 3.9},
                       {"grandparentRatingKey", true},
                       {"Media", "not a list"}});
    EXPECT_EQ(item.duration, 183000);
    // Cut off, not rounded: 1999.7 gives 1999.
    EXPECT_EQ(item.year, 1999);
    // Leading digits are enough, so "12 plays" gives 12, while "x" has none and gives 0.
    EXPECT_EQ(item.viewCount, 12);
    EXPECT_EQ(item.index, 0);
    // Past 32 bits, so this field has to be read as a 64-bit number.
    EXPECT_EQ(item.addedAt, 1700000000123LL);
    EXPECT_EQ(item.musicAnalysisVersion, 2);
    EXPECT_FLOAT_EQ(item.userRating, 7.5f);
    // A title has to be a text: the number 42 is dropped, whereas the keys below accept numbers.
    EXPECT_EQ(item.title, "");
    EXPECT_EQ(item.leafCount, 0);
    EXPECT_TRUE(item.disabled);
    // A numeric key loses its fraction before it becomes a text, and a boolean is no key at all.
    EXPECT_EQ(item.parentRatingKey, "3");
    EXPECT_EQ(item.grandparentRatingKey, "");
    // Held at the largest 32-bit value instead of wrapping around.
    EXPECT_EQ(player::jsonInt32(json{{"v", "99999999999"}}, "v"), INT32_MAX);
    // A lookup in something that is not an object gives the caller's default.
    EXPECT_EQ(player::jsonInt64(json::array(), "v", 5), 5);
}

// Each type has its own order of pictures. A track prefers its parent's thumb to its own; an album
// goes from thumb to composite to art; an artist does not fall back on art; a playlist goes from
// thumb to composite, but not when it comes from a service. The blur hash has to belong to the
// picture chosen.
TEST_F(BrowseParse, PictureRule) {
    const json pics = {{"thumb", "/t"},       {"thumbBlurHash", "tb"},
                       {"parentThumb", "/p"}, {"parentThumbBlurHash", "pb"},
                       {"composite", "/c"},   {"compositeBlurHash", "cb"},
                       {"art", "/a"},         {"artBlurHash", "ab"}};
    // Starts from an entry with all four pictures, removes the dropped keys and then adds the
    // extra ones. The blur hash of a dropped picture stays in the entry, so taking a hash without
    // its picture would show: with thumb and composite gone, "tb" is still there but "ab" is
    // expected.
    auto with = [&](json extra, std::initializer_list<const char*> drop = {}) {
        json e = pics;
        for (auto* d : drop) e.erase(d);
        e.update(extra);
        return parse(e);
    };
    auto track = with({{"type", "track"}});
    EXPECT_EQ(track.thumb, "/p");
    EXPECT_EQ(track.blurHash, "pb");
    EXPECT_EQ(with({{"type", "track"}}, {"parentThumb"}).thumb, "/t");
    EXPECT_EQ(with({{"type", "album"}}).thumb, "/t");
    EXPECT_EQ(with({{"type", "album"}}, {"thumb"}).thumb, "/c");
    auto art = with({{"type", "album"}}, {"thumb", "composite"});
    EXPECT_EQ(art.thumb, "/a");
    EXPECT_EQ(art.blurHash, "ab");
    EXPECT_EQ(with({{"type", "artist"}}, {"thumb", "composite"}).thumb, "");
    EXPECT_EQ(with({{"type", "playlist"}}).thumb, "/t");
    EXPECT_EQ(with({{"type", "playlist"}}, {"thumb"}).thumb, "/c");
    auto fromService = with({{"type", "playlist"}, {"source", "svc"}}, {"thumb"});
    EXPECT_EQ(fromService.thumb, "");
    EXPECT_EQ(fromService.blurHash, "");
}

// Of the ten titles only the first eight are joined, T0 to T7. The mix has no picture of its own
// and takes the thumb and hash of the child marked as centroid, wherever it stands in the list.
TEST_F(BrowseParse, MixTitlesAndCentroidPicture) {
    json children = json::array();
    for (int i = 0; i < 10; ++i) children.push_back({{"title", "T" + std::to_string(i)}});
    children.push_back({{"centroid", true}, {"thumb", "/centroid"}, {"thumbBlurHash", "cb"}});
    // A child that is not an object must be skipped without ending the parse.
    children.push_back("not an object");
    auto mix = parse({{"type", "mix"}, {"Metadata", children}});
    EXPECT_EQ(mix.subtitle, "T0, T1, T2, T3, T4, T5, T6, T7");
    EXPECT_EQ(mix.thumb, "/centroid");
    EXPECT_EQ(mix.blurHash, "cb");
}

TEST_F(BrowseParse, TrackMediaDetails) {
    // In these braces a list of key and value pairs becomes an object and other lists become
    // arrays: Media and Part hold one object each, Stream holds two.
    auto item =
        parse({{"type", "track"},
               {"Media",
                {{{"audioCodec", "flac"},
                  {"container", "flac"},
                  {"bitrate", "900"},
                  {"audioChannels", 2},
                  {"Part",
                   {{{"Stream",
                      {{{"streamType", 4}, {"bitDepth", 8}},
                       {{"streamType", "2"}, {"bitDepth", 24}, {"samplingRate", 96000}}}}}}}}}}});
    EXPECT_EQ(item.media.codec, "flac");
    EXPECT_EQ(item.media.bitrate, 900);
    // Taken from the stream of type 2, whose type is sent as a text; the stream of type 4 before
    // it, with its 8 bits, is passed over.
    EXPECT_EQ(item.media.bitDepth, 24);
    EXPECT_EQ(item.media.sampleRate, 96000);
    EXPECT_TRUE(item.media.lossless);

    // The only stream is of type 4, so its 16 bits must not pass for the depth of the audio.
    auto lyricOnly =
        parse({{"type", "track"},
               {"Media",
                {{{"audioCodec", "FLAC"}, {"Stream", {{{"streamType", 4}, {"bitDepth", 16}}}}}}}});
    EXPECT_EQ(lyricOnly.media.bitDepth, 0);
    EXPECT_EQ(lyricOnly.media.sampleRate, 0);
    EXPECT_FALSE(lyricOnly.media.lossless);
    // Media details are read for the track above but not for an album.
    EXPECT_EQ(parse({{"type", "album"}, {"Media", {{{"audioCodec", "flac"}}}}}).media.codec, "");
}

// A totalSize, also as a text, settles the total. Without it a full page leaves the end open: 50
// items at offset 0 give 0 + 50 + 1 = 51, not known, with more to come. A short page ends the
// list: 20 items at offset 50 give 70, known. A size larger than the page counts as a known total
// only when no page size was asked for. An empty answer at offset 0 proves nothing, but at offset
// 40 it fixes the total at 40.
TEST_F(BrowseParse, PagingTotals) {
    // The extra fields are set beside the item list, where a server puts its totals. The result is
    // text because the parser takes a response body.
    auto pageOf = [](int n, json extra) {
        json items = json::array();
        for (int i = 0; i < n; ++i) items.push_back({{"ratingKey", i}});
        json c = {{"MediaContainer", {{"Metadata", items}}}};
        c["MediaContainer"].update(extra);
        return c.dump();
    };
    struct Case {
        int n, offset, pageSize;
        json extra;
        int total;
        bool known, more;
    } cases[] = {
        {50, 0, 50, json::object(), 51, false, true},
        {20, 50, 50, json::object(), 70, true, false},
        {50, 0, 50, {{"totalSize", 70}}, 70, true, true},
        {20, 50, 50, {{"totalSize", 70}}, 70, true, false},
        {50, 0, 50, {{"size", 80}}, 80, false, true},
        {10, 0, 0, json::object(), 10, true, false},
        {10, 0, 0, {{"size", 30}}, 30, true, true},
        {0, 0, 0, json::object(), 0, false, false},
        {0, 40, 20, json::object(), 40, true, false},
        {5, 0, 0, {{"totalSize", "12"}}, 12, true, true},
    };
    for (const auto& c : cases) {
        auto r = client->parseMetadataList(pageOf(c.n, c.extra), c.offset, c.pageSize);
        SCOPED_TRACE(testing::Message()
                     << c.n << " at " << c.offset << " page " << c.pageSize << " " << c.extra);
        EXPECT_EQ(r.items.size(), static_cast<size_t>(c.n));
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.totalSize, c.total);
        EXPECT_EQ(r.totalKnown, c.known);
        EXPECT_EQ(r.hasMore, c.more);
    }
    // Text that is not JSON gives an empty page with an unknown total, not an exception.
    auto junk = client->parseMetadataList("not json", 0, 0);
    EXPECT_TRUE(junk.items.empty());
    EXPECT_EQ(junk.totalSize, 0);
    EXPECT_FALSE(junk.totalKnown);
}

// Lossless formats show kHz and bits, lossy ones the bitrate. Without those numbers a lossless
// format keeps its bare name and a lossy one gets no label. The DSD rows agree with their
// bitrates: 5645 / 2 / 44.1 is 64 and 11290 / 2 / 44.1 is 128.
TEST(QualityLabel, Labels) {
    struct Case {
        player::MediaInfo info;
        const char* label;
    } cases[] = {
        {{"dsd_lsbf_planar", "dsf", 5645, 0, 1, 2, true}, "DSD 64"},
        {{"dsd_msbf", "dff", 11290, 0, 1, 0, true}, "DSD 128"},
        {{"opus", "ogg", 128, 48000, 0, 2, false}, "Opus 128"},
        {{"mp3", "mp3", 320, 44100, 0, 2, false}, "MP3 320"},
        {{"flac", "flac", 4600, 96000, 24, 2, true}, "FLAC 96 / 24"},
        {{"flac", "flac", 900, 44100, 16, 2, true}, "FLAC 44.1 / 16"},
        {{"pcm_s24le", "wav", 2304, 48000, 24, 2, true}, "WAV 48 / 24"},
        {{"musepack8", "mpc", 0, 0, 0, 2, false}, ""},
        {{"alac", "mp4", 0, 0, 0, 2, true}, "ALAC"},
        {{"", "aiff", 0, 0, 0, 2, true}, "AIFF"},
        {{"", "", 0, 0, 0, 0, false}, ""},
        {{"aac", "mp4", 0, 0, 0, 2, false}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::formatQualityLabel(c.info), c.label) << c.info.codec;
}

TEST(PlexLevels, SkipsEntriesWithoutNumbers) {
    // Only the first and third entries have a number under "v", and they keep their order; a whole
    // number such as -10 is as good as a fraction.
    const json c = {{"Level", {{{"v", -20.5}}, {{"x", 1}}, {{"v", -10}}, {{"v", "bad"}}, 7}}};
    EXPECT_EQ(player::parsePlexLevels(c), (std::vector<float>{-20.5f, -10.0f}));
    EXPECT_TRUE(player::parsePlexLevels(json::array()).empty());
}

}  // namespace

namespace {

// A registry type with the operations by name only, as the account's device registry has them.
struct DuckRegistry {
    // Only "m" has an address and a token, so a bridge that passed on another id would be noticed.
    std::string resolvedUri(const std::string& id) const {
        return id == "m" ? "http://127.0.0.1:1" : "";
    }
    std::string accessToken(const std::string& id) const { return id == "m" ? "device-token" : ""; }
    bool isService(const std::string& id) const { return id == "svc"; }
    bool isConnectionLocal(const std::string&) const { return true; }
    // Answers differently from the asynchronous search, so that a bridge mixing up the two would
    // fail.
    std::string findBestConnection(const std::string&, unsigned) { return "raced"; }
    void findBestConnectionAsync(const std::string&, unsigned,
                                 std::function<void(std::string)> done) {
        // Called before the function returns, so the test can read the result on its next line.
        done("raced-async");
    }
    void resetConnection(const std::string&) { ++resets; }
    std::string defaultMusicSectionKey(const std::string&) const { return section; }
    void setDefaultMusicSectionKey(const std::string&, const std::string& key) { section = key; }
    int resets = 0;
    std::string section;
};

// Some operations are checked through the client and others on the bridge itself. The bridge works
// on the registry it was given and not on a copy, as the reset counted in duck shows, so duck has
// to outlive it.
TEST(RegistryBridge, ForwardsEveryOperation) {
    DuckRegistry duck;
    player::PlexBrowserRegistryOf<DuckRegistry> bridge(duck);
    auto client =
        std::make_shared<player::PlexMediaBrowser>(vtest::testConfig("http://unused"), nullptr);
    client->setDeviceManager(&bridge, "m");
    // The registry's address is used, not the one from the client's configuration.
    EXPECT_EQ(client->getServerUrl(), "http://127.0.0.1:1");
    EXPECT_EQ(client->getAuthToken(), "device-token");
    EXPECT_TRUE(client->isLocalServer());
    bridge.setDefaultMusicSectionKey("m", "4");
    EXPECT_EQ(client->getSectionKey(), "4");
    std::string got;
    bridge.findBestConnectionAsync("m", 10, [&](const std::string& uri) { got = uri; });
    EXPECT_EQ(got, "raced-async");
    EXPECT_EQ(bridge.findBestConnection("m", 10), "raced");
    bridge.resetConnection("m");
    EXPECT_EQ(duck.resets, 1);
    EXPECT_TRUE(bridge.isService("svc"));
    // The same client is pointed at a service instead, which shows in its timeline interval of
    // 60,000 ms.
    client->setDeviceManager(&bridge, "svc");
    EXPECT_EQ(client->timelineThrottleMs(), 60000u);
}

}  // namespace

/*
 * Tests the layer that turns player data into flat records with plain text pointers, beginning
 * with the small rules for defaults, caps, splitting and conversions. The record tests build a
 * source, copy it into a Brisken record, read the record back and pass it to its free function,
 * which must leave the store pointer null. The browse and hub tests empty their source before
 * reading, so a pointer into the source would be caught. The last test covers the slot-based text
 * store on its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_records.h"
#include "engine/flat/flat_rules.h"
#include "engine/flat/flat_text_store.h"

namespace {

using namespace player::flat_rules;

// A setting of zero or below counts as not set and takes the default passed beside it. The rows
// mix set and unset values, so one missing value must not reset the others: the last row turns -5
// into 46 yet keeps 300 and 16.
TEST(FlatRules, ZeroTuningValuesTakeTheirDefaultsOneByOne) {
    struct Row {
        int32_t audio, mixer, decoder, inputs;
        uint32_t wantAudio, wantMixer, wantDecoder, wantInputs;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 46, 100, 256, 8},
        {0, 100, 0, 8, 46, 100, 256, 8},
        {20, 0, 512, 0, 20, 100, 512, 8},
        {-5, 300, 0, 16, 46, 300, 256, 16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.audio);
        EXPECT_EQ(tuned(r.audio, kDefaultAudioBufferMs), r.wantAudio);
        EXPECT_EQ(tuned(r.mixer, kDefaultMixerBufferMs), r.wantMixer);
        EXPECT_EQ(tuned(r.decoder, kDefaultDecoderBufferKb), r.wantDecoder);
        EXPECT_EQ(tuned(r.inputs, kDefaultMaxMixerInputs), r.wantInputs);
    }
}

TEST(FlatRules, CapacityCapsAndCompanionPort) {
    // The result is the smallest of the three limits, but not below zero. A source of 250 with
    // room for 250 is cut to the 200 the record holds, and a capacity of -1 gives 0 instead of a
    // negative count.
    struct Cap {
        int64_t available, capacity, store;
        int32_t want;
    };
    const Cap caps[] = {
        {10, 8, BRISKEN_SIGNAL_PATH_STAGES, 8},  // a path of 10 stages shows 8
        {250, 250, BRISKEN_BROWSE_ITEMS, 200},
        {5, 5, BRISKEN_UPCOMING_TRACKS, 2},
        {1, 2, BRISKEN_UPCOMING_TRACKS, 1},
        {40, 64, BRISKEN_DEVICE_FORMATS, 32},
        {3, 0, 32, 0},
        {3, -1, 32, 0},
    };
    for (const Cap& c : caps)
        EXPECT_EQ(copyCount(c.available, c.capacity, c.store), c.want) << c.available;

    // Values outside 1 to 65535 fall back to 32500. The check has to be made on the wide number:
    // 70000 cut to 16 bits would be 4464 and look like a usable port.
    const std::pair<int64_t, uint16_t> ports[] = {{0, 32500}, {-1, 32500},    {70000, 32500},
                                                  {1, 1},     {65535, 65535}, {32600, 32600}};
    for (auto [stored, want] : ports) EXPECT_EQ(companionPort(stored), want) << stored;
    EXPECT_FALSE(companionPortChanged(0, 1234));
    EXPECT_FALSE(companionPortChanged(32500, 32500));
    EXPECT_FALSE(companionPortChanged(32500, 65536 + 32500));  // the low 16 bits are compared
    EXPECT_TRUE(companionPortChanged(32501, 32500));
}

TEST(FlatRules, CommaSplits) {
    using List = std::vector<std::string>;
    const std::pair<const char*, List> ids[] = {
        {nullptr, {}}, {"", {}}, {",,,", {}}, {"a", {"a"}}, {",a,,b,", {"a", "b"}}};
    for (const auto& [text, want] : ids) EXPECT_EQ(splitIds(text), want) << (text ? text : "null");
    // Ids above drop empty pieces wherever they stand, while titles keep them so that later titles
    // hold their position. Just the piece after the last comma is dropped: ",A,,B," has five
    // pieces and yields four.
    const std::pair<const char*, List> titles[] = {
        {nullptr, {}},    {"", {}},           {",A,,B,", {"", "A", "", "B"}},
        {"A", {"A"}},     {"A,", {"A"}},      {",", {""}},
        {",,", {"", ""}}, {"A,,", {"A", ""}}, {"Sigur Rós,Björk", {"Sigur Rós", "Björk"}},
    };
    for (const auto& [text, want] : titles)
        EXPECT_EQ(splitTitles(text), want) << (text ? text : "null");
    // An empty last element leaves a trailing comma. Read back with splitTitles, this text would
    // give two elements, not three.
    EXPECT_EQ(joinComma({"1", "ab", ""}), "1,ab,");
}

TEST(FlatRules, SmallConversions) {
    EXPECT_EQ(logLevel(0), LogLevel::Debug);
    EXPECT_EQ(logLevel(1), LogLevel::Info);
    EXPECT_EQ(logLevel(2), LogLevel::Warn);
    EXPECT_EQ(logLevel(3), LogLevel::Error);
    EXPECT_EQ(logLevel(7), LogLevel::Info);
    EXPECT_EQ(logLevel(-1), LogLevel::Info);

    // The packed word holds the progress as raw float bits in its upper half and the flag in bit
    // 0. memcpy avoids reading a float through an integer pointer, and the cast widens the bits
    // first because shifting a 32-bit value by 32 is undefined.
    float half = 0.5f;
    uint32_t bits;
    std::memcpy(&bits, &half, sizeof bits);
    const Buffering b = unpackBuffering((static_cast<uint64_t>(bits) << 32) | 1u);
    EXPECT_TRUE(b.isBuffering);
    EXPECT_FLOAT_EQ(b.progress, 0.5f);
    EXPECT_FALSE(unpackBuffering(static_cast<uint64_t>(bits) << 32).isBuffering);

    EXPECT_EQ(windowCurrent(-1, 5), 0);
    EXPECT_EQ(windowCurrent(4, 5), 4);
    EXPECT_EQ(windowCurrent(5, 5), 0);

    // The x filling shows which bytes were written. A size of 1 has room just for the terminator,
    // so buf[1] keeps its x; a size of 4 holds three letters and the terminator.
    char buf[4] = {'x', 'x', 'x', 'x'};
    copyText(buf, 1, "FLAC");
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    copyText(buf, 4, "FLAC");
    EXPECT_STREQ(buf, "FLA");
    copyText(nullptr, 4, "FLAC");  // no buffer: nothing

    // An origin is a scheme, a host and perhaps a port, so a path or a user part is refused. Plain
    // http passes for the loopback hosts here. The host must be compared as a whole:
    // 127.0.0.1.evil.com begins like the loopback address but names another machine.
    const std::pair<const char*, bool> origins[] = {
        {"https://plex.tv", true},
        {"https://accounts.example:8443", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:9", true},
        {"http://plex.tv", false},
        {"https://plex.tv/path", false},
        {"https://user@plex.tv", false},
        {"ftp://127.0.0.1", false},
        {"http://127.0.0.1.evil.com", false},
        {"", false},
    };
    for (auto [url, ok] : origins) EXPECT_EQ(acceptableServiceOrigin(url), ok) << url;
}

// Derives the fields from i so that a test can work out what an entry must hold: item(199) has key
// k199, year 1990 + 199 = 2189 and, 199 being odd, the explicit mark. The original title stays
// unset.
player::BrowseItem item(int i, player::MetadataType type = player::MetadataType::Album) {
    player::BrowseItem it;
    it.ratingKey = "k" + std::to_string(i);
    it.type = type;
    it.title = "T" + std::to_string(i);
    it.subtitle = "S" + std::to_string(i);
    it.parentTitle = "P" + std::to_string(i);
    it.thumb = "/thumb/" + std::to_string(i);
    it.duration = 1000 * i;
    it.year = 1990 + i;
    it.addedAt = 1700000000LL + i;
    it.media.codec = "flac";
    it.media.sampleRate = 96000;
    it.media.bitDepth = 24;
    it.media.lossless = true;
    it.isExplicit = i % 2 == 1;
    return it;
}

TEST(FlatRecords, BrowseListingIsCappedAndItsTextsLiveInTheRecordsStore) {
    player::BrowseResult listing;
    for (int i = 0; i < 250; ++i) listing.items.push_back(item(i));
    listing.totalSize = 250;
    listing.title = "Albums";
    auto out = std::make_unique<BriskenBrowseResult>();
    player::flat::copyBrowseResult(listing, out.get());
    listing = {};  // the record holds its own copies
    ASSERT_NE(out->store, nullptr);
    // The count is capped at 200 entries while total keeps the full 250.
    EXPECT_EQ(out->count, 200);
    EXPECT_EQ(out->total, 250);
    EXPECT_STREQ(out->title, "Albums");
    const BriskenBrowseItem& last = out->items[199];
    EXPECT_STREQ(last.key, "k199");
    EXPECT_STREQ(last.parent_title, "P199");
    EXPECT_EQ(last.type, 9);
    EXPECT_EQ(last.year, 2189);
    EXPECT_EQ(last.added_at, 1700000199LL);
    EXPECT_TRUE(last.explicit_content);
    // The expected label comes from the same function, so this checks that it reaches the record,
    // not how it is worded.
    EXPECT_STREQ(last.quality, player::formatQualityLabel(item(199).media).c_str());
    EXPECT_STREQ(last.original_title, "");  // absent texts are empty, never null

    brisken_free_browse_result(out.get());
    EXPECT_EQ(out->store, nullptr);
    brisken_free_browse_result(out.get());  // twice is harmless
    brisken_free_browse_result(nullptr);

    player::flat::copySingleItem(item(3), out.get());
    EXPECT_EQ(out->count, 1);
    EXPECT_EQ(out->total, 1);
    // Without a listing there is no title, and it is null here, unlike an item's absent texts.
    EXPECT_EQ(out->title, nullptr);
    EXPECT_STREQ(out->items[0].title, "T3");
    brisken_free_browse_result(out.get());
}

TEST(FlatRecords, SearchGroupsAreCappedAndTracksShowTheirOwnArtist) {
    player::SearchResults r;
    for (int i = 0; i < 12; ++i) r.artists.push_back(item(i, player::MetadataType::Artist));
    for (int i = 0; i < 3; ++i) {
        auto t = item(i, player::MetadataType::Track);
        // A track shows its original title as subtitle when it has one, and its ordinary subtitle
        // otherwise.
        if (i == 0) t.originalTitle = "Guest";
        r.tracks.push_back(t);
    }
    BriskenSearchResults out;
    player::flat::copySearchResults(r, &out);
    EXPECT_EQ(out.artist_count, 10);
    EXPECT_EQ(out.album_count, 0);
    EXPECT_EQ(out.track_count, 3);
    EXPECT_EQ(out.playlist_count, 0);
    EXPECT_STREQ(out.artists[9].key, "k9");
    EXPECT_STREQ(out.tracks[0].subtitle, "Guest");
    EXPECT_STREQ(out.tracks[1].subtitle, "S1");
    EXPECT_EQ(out.tracks[2].duration_ms, 2000);
    brisken_free_search_results(&out);
    EXPECT_EQ(out.store, nullptr);

    // The freed record is filled again, and its earlier count of 10 artists must drop to 0.
    player::flat::copySearchResults({}, &out);  // nothing found: no store
    EXPECT_EQ(out.store, nullptr);
    EXPECT_EQ(out.artist_count, 0);
    brisken_free_search_results(&out);
}

TEST(FlatRecords, HubsAndTheirItemsAreCappedEachWithItsOwnTexts) {
    player::HubResult hubs;
    for (int h = 0; h < 22; ++h) {
        player::Hub hub;
        hub.hubIdentifier = "hub" + std::to_string(h);
        hub.title = "Hub " + std::to_string(h);
        hub.machineId = "m" + std::to_string(h);
        hub.more = h == 1;
        // Keys follow 100 * h + i, so item 49 of hub 1 is k149 and item 1 of hub 19 is k1901; a
        // text taken from the wrong hub would show.
        for (int i = 0; i < (h == 1 ? 55 : 2); ++i) hub.items.push_back(item(100 * h + i));
        hubs.push_back(hub);
    }
    auto out = std::make_unique<BriskenHubResult>();
    player::flat::copyHubResult(hubs, out.get());
    hubs.clear();
    EXPECT_EQ(out->hub_count, 20);
    EXPECT_STREQ(out->hubs[19].hub_identifier, "hub19");
    EXPECT_STREQ(out->hubs[19].machine_id, "m19");
    EXPECT_EQ(out->hubs[1].item_count, 50);
    EXPECT_TRUE(out->hubs[1].more);
    EXPECT_STREQ(out->hubs[1].items[49].key, "k149");
    EXPECT_STREQ(out->hubs[0].items[1].title, "T1");
    EXPECT_STREQ(out->hubs[19].items[1].key, "k1901");
    brisken_free_hub_result(out.get());

    auto zeroed = std::make_unique<BriskenHubResult>();
    std::memset(zeroed.get(), 0, sizeof *zeroed);
    brisken_free_hub_result(zeroed.get());  // a zeroed record holds nothing
    EXPECT_EQ(zeroed->store, nullptr);
}

TEST(FlatTextStore, ATextStaysValidUntilItsSlotIsPutAgain) {
    player::FlatTextStore store(2);
    const char* first = store.put(0, "a text long enough to leave the small-string buffer");
    // This pointer is not read again, because putting slot 1 a second time ends its validity.
    const char* other = store.put(1, "b");
    EXPECT_STREQ(first, "a text long enough to leave the small-string buffer");
    EXPECT_STREQ(store.put(1, "c"), "c");
    EXPECT_STREQ(first, "a text long enough to leave the small-string buffer");
    (void)other;
    // A store of two has slots 0 and 1, so slot 2 does not exist and the put returns null.
    EXPECT_EQ(store.put(2, "beyond"), nullptr);
}

}  // namespace

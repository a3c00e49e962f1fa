/*
 * Feeds hand-written play queue JSON to PlexPlayQueue and checks the state it builds: where the
 * loaded run sits in the whole queue, which item is current, and what each track's fields become.
 * The builders entry and reply make small replies from item ids, while the field tests write their
 * JSON out in full. Text goes in through loadFromJson for a first load, or through
 * QueueProbe::refresh for a reply that replaces the run of a loaded queue. The queues are built
 * with a null client, so everything a test expects comes from the text it passes in.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/plex/plex_play_queue.h"

namespace {

using nlohmann::json;
using player::PlexPlayQueue;
using player::PlexPlayQueueItem;

// Gives the tests the refresh path, which otherwise only window paging reaches.
class QueueProbe : public PlexPlayQueue {
public:
    QueueProbe() : PlexPlayQueue(nullptr) {}
    bool refresh(const std::string& text) {
        // Declared before the lock, so it is destroyed after it: whatever its destructor does runs
        // with mutex_ already released. Swapping the two lines would run it under the lock.
        DeferredNotify notify(*this);
        std::lock_guard<std::mutex> lock(mutex_);
        return parsePlayQueueResponse(notify, text, true);
    }
    // Queue index of the first loaded item, read under the queue's own mutex. It differs from 0
    // when the reply is a window from further into the queue.
    uint64_t itemsOffset() {
        std::lock_guard<std::mutex> lock(mutex_);
        return itemsOffset_;
    }
    // Counts only the items held in memory. getTotalCount gives the size of the whole queue, which
    // can be far larger, as with 30 loaded out of 500.
    size_t loadedCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
};

// The rating key is the item id plus 5000, so the two ids cannot be mistaken for each other:
// entry(101) has queue item id 101 and rating key "5101".
json entry(int itemId) {
    return {{"ratingKey", std::to_string(5000 + itemId)},
            {"playQueueItemID", itemId},
            {"key", "/library/metadata/" + std::to_string(5000 + itemId)},
            {"title", "T" + std::to_string(itemId)}};
}

// A reply with items whose queue item ids are first, first + 1, ...
std::string reply(int first, int count, int total, int selectedOffset, int selectedId) {
    json items = json::array();
    for (int i = 0; i < count; ++i) items.push_back(entry(first + i));
    // A total of 0 is still written as a 0; the key is not left out, unlike the two selection
    // fields below.
    json c = {{"playQueueID", 42}, {"playQueueTotalCount", total}, {"Metadata", items}};
    // A negative argument leaves the field out altogether, which is how the cases express a reply
    // without a selection.
    if (selectedOffset >= 0) c["playQueueSelectedItemOffset"] = selectedOffset;
    if (selectedId >= 0) c["playQueueSelectedItemID"] = selectedId;
    return json{{"MediaContainer", c}}.dump();
}

// The start of the run is the selected offset minus the position of the selected id within the
// run, and must not drop below 0.
TEST(PlexQueueLoad, SelectedOffsetArithmetic) {
    struct Case {
        const char* name;
        std::string text;
        uint64_t offset;
        size_t current;
        size_t total;
    };
    // In "selected after its offset", item 104 sits at position 4 but the offset is 2; 2 - 4 would
    // be negative, so the start is held at 0 and the current index stays 2. An id missing from the
    // run (999) leaves the stated offset, 3, as current. In "no total", item 102 is at position 2,
    // so the run starts at 6 - 2 = 4, and the total is derived as 4 + 4 items = 8.
    const Case cases[] = {
        // The selected item at position 10 of the run: the run starts 10 before it.
        {"mid-queue window", reply(100, 30, 500, 250, 110), 240, 250, 500},
        {"selected not found", reply(100, 5, 5, 3, 999), 0, 3, 5},
        {"selected after its offset", reply(100, 5, 500, 2, 104), 0, 2, 500},
        {"no selection", reply(100, 5, 5, -1, -1), 0, 0, 5},
        // The whole queue is loaded, so it starts at 0 whatever the offset says.
        {"whole queue clamped", reply(100, 5, 5, 3, 101), 0, 1, 5},
        {"no total", reply(100, 4, 0, 6, 102), 4, 6, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueProbe q;
        ASSERT_TRUE(q.loadFromJson(c.text)) << q.getLastError();
        EXPECT_EQ(q.itemsOffset(), c.offset);
        EXPECT_EQ(q.getCurrentIndex(), c.current);
        EXPECT_EQ(q.getTotalCount(), c.total);
        EXPECT_TRUE(q.isLoaded());
        EXPECT_EQ(q.getQueueId(), "plex:42");
        EXPECT_EQ(q.rawJson(), c.text);
    }
}

// A refresh places the new run by the item that was current, here 110, as these replies name no
// selected id. In the first case 110 is at position 5, so the start is 250 - 5 = 245. In the
// second it is at position 12 with offset 5, so the start is held at 0 and the current index
// follows the item to 12. When 110 is gone, the run starts at the selected offset and its first
// item becomes current.
TEST(PlexQueueLoad, RefreshKeepsTheCurrentItem) {
    struct Case {
        const char* name;
        std::string refresh;
        uint64_t offset;
        size_t current;
    };
    // Loaded: items 100..129 as indexes 240..269, current 250 (item 110).
    const Case cases[] = {
        {"current where the server selects", reply(105, 30, 500, 250, -1), 245, 250},
        // The current item further into the run than the selected offset.
        {"current past the offset", reply(98, 30, 500, 5, -1), 0, 12},
        {"current gone", reply(300, 30, 500, 260, -1), 260, 260},
        {"no selection", reply(105, 30, 500, -1, -1), 240, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueProbe q;
        ASSERT_TRUE(q.loadFromJson(reply(100, 30, 500, 250, 110)));
        ASSERT_TRUE(q.refresh(c.refresh)) << q.getLastError();
        EXPECT_EQ(q.itemsOffset(), c.offset);
        EXPECT_EQ(q.getCurrentIndex(), c.current);
    }
}

// Text that is not JSON and JSON without a MediaContainer give the same error; a container without
// Metadata gives its own, even though its size claims 3 items. The same queue object then loads
// normally, so a failed load does not spoil it.
TEST(PlexQueueLoad, BadRepliesLeaveTheQueue) {
    QueueProbe q;
    EXPECT_FALSE(q.loadFromJson("not json"));
    EXPECT_STREQ(q.getLastError(), "Failed to parse play queue JSON");
    EXPECT_FALSE(q.loadFromJson("{}"));
    EXPECT_STREQ(q.getLastError(), "Failed to parse play queue JSON");
    EXPECT_FALSE(q.loadFromJson(R"({"MediaContainer":{"playQueueID":1,"size":3}})"));
    EXPECT_STREQ(q.getLastError(), "No tracks in play queue response");
    EXPECT_FALSE(q.isLoaded());

    ASSERT_TRUE(q.loadFromJson(reply(100, 3, 3, 0, 100)));
    // Metadata is an object here instead of an array. The refresh must fail before it touches the
    // loaded items, so all three are still there afterwards.
    EXPECT_FALSE(q.refresh(R"({"MediaContainer":{"size":9,"Metadata":{}}})"));
    EXPECT_EQ(q.loadedCount(), 3u);
    // The item's id is the queue item id, not the rating key, which would be "5101".
    EXPECT_EQ(q.getItem(1)->id, "101");
}

TEST(PlexQueueLoad, TrackFields) {
    // Ids and ratings come both as numbers and as strings (3001 and "1001", "8.5") and must read
    // alike. Of the three streams, the one of type 4 is passed over and the first of type 2
    // supplies the stream id and levels, so 66 is expected and not 67.
    const json m = {{"ratingKey", 3001},
                    {"playQueueItemID", 7},
                    {"parentRatingKey", 2001},
                    {"grandparentRatingKey", "1001"},
                    {"title", "Song"},
                    {"grandparentTitle", "Artist"},
                    {"parentTitle", "Album"},
                    {"duration", 180000},
                    {"index", 3},
                    {"parentIndex", 2},
                    {"thumb", "/t"},
                    {"userRating", "8.5"},
                    {"type", "clip"},
                    {"key", "/library/metadata/3001"},
                    {"Media",
                     {{{"id", 55},
                       {"audioCodec", ""},
                       {"container", "flac"},
                       {"audioChannels", 2},
                       {"Part",
                        {{{"key", "/library/parts/9/file.flac"},
                          {"Stream",
                           {{{"streamType", 4}, {"id", 1}, {"codec", "lrc"}},
                            {{"streamType", 2},
                             {"id", 66},
                             {"codec", "flac"},
                             {"bitrate", 900},
                             {"bitDepth", 24},
                             {"samplingRate", 96000},
                             {"loudness", -9.5},
                             {"gain", -3.0},
                             {"startRamp", "-20 0;-14.5 2.5"},
                             {"endRamp", "-30 1; x"}},
                            {{"streamType", 2}, {"id", 67}, {"codec", "mp3"}}}}}}}}}}};
    json c = {{"playQueueID", 9},
              {"Metadata", json::array({m, {{"ratingKey", "1"}, {"title", "No key"}}})}};
    QueueProbe q;
    ASSERT_TRUE(q.loadFromJson(json{{"MediaContainer", c}}.dump()));
    // getItem returns the general item type; the Plex fields need the cast, which yields null for
    // an item of another kind.
    auto item = std::dynamic_pointer_cast<PlexPlayQueueItem>(q.getItem(0));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, "7");
    EXPECT_EQ(item->ratingKey, "3001");
    EXPECT_EQ(item->albumKey, "2001");
    EXPECT_EQ(item->playQueueId, "9");
    EXPECT_EQ(item->thumbPath, "/t");
    EXPECT_FLOAT_EQ(item->userRating, 8.5f);
    EXPECT_EQ(item->mediaId, "55");
    EXPECT_EQ(item->streamId, "66");
    // The part's own key wins over the track's "/library/metadata/3001".
    EXPECT_EQ(item->partKey, "/library/parts/9/file.flac");
    // The media entry's audioCodec is an empty string, which counts as absent, so the name has to
    // come from elsewhere in the entry.
    EXPECT_EQ(item->audioCodec, "flac");
    EXPECT_EQ(item->bitrate, 900);
    EXPECT_EQ(item->bitrateKbps, 900);
    EXPECT_EQ(item->bitDepth, 24);
    EXPECT_FLOAT_EQ(item->loudnessLufs, -9.5f);
    EXPECT_TRUE(item->hasServiceGain);
    EXPECT_FLOAT_EQ(item->serviceGain, -3.0f);
    // Ramp text is a list of "level time" pairs split by semicolons, level first: "-14.5 2.5" is
    // -14.5 dB at 2.5 s.
    ASSERT_EQ(item->startRamp.size(), 2u);
    EXPECT_FLOAT_EQ(item->startRamp[1].t, 2.5f);
    EXPECT_FLOAT_EQ(item->startRamp[1].db, -14.5f);
    // The second point, "x", is malformed and is dropped without losing the valid one before it.
    EXPECT_EQ(item->endRamp.size(), 1u);
    ASSERT_TRUE(item->metadata);
    EXPECT_EQ((*item->metadata)["type"], "clip");

    // Kept, but without a part it cannot be opened.
    auto noKey = std::dynamic_pointer_cast<PlexPlayQueueItem>(q.getItem(1));
    ASSERT_TRUE(noKey);
    EXPECT_TRUE(noKey->partKey.empty());
    EXPECT_TRUE(noKey->resolveForOpen().url.empty());
}

// The server's peaks (linear sample peaks) become the peak the levelling gain is capped
// under, with a margin for the true peak between the samples: the album's with an album
// gain, so that a whole album is held alike, else the track's. A track without a peak gets
// no cap from the server.
TEST(PlexQueueLoad, ServerPeaksBecomeTheLevellingCap) {
    struct Case {
        const char* name;
        json stream;
        float truePeakDb;
    };
    // The cap is 20 * log10(peak) plus a 1 dB margin: 0.5 gives -6.021 + 1 = -5.021, and 0.9 gives
    // -0.915 + 1 = 0.085. An album gain without an album peak falls back to the track's 0.25,
    // giving -12.041 + 1 = -11.041. A negative peak has no logarithm and is handled like a missing
    // one, leaving 0.
    const Case cases[] = {
        {"quiet track with clicks", {{"loudness", -25.5}, {"peak", 0.7}}, -2.098f},
        {"track gain, track peak", {{"gain", 4.0}, {"peak", 0.5}, {"albumPeak", 0.9}}, -5.021f},
        {"album gain, album peak", {{"albumGain", 2.0}, {"peak", 0.5}, {"albumPeak", 0.9}}, 0.085f},
        {"album gain without its peak", {{"albumGain", 2.0}, {"peak", 0.25}}, -11.041f},
        {"no peak", {{"loudness", -20.0}}, 0.0f},
        {"a peak that is no level", {{"loudness", -20.0}, {"peak", -1.0}}, 0.0f},
    };
    for (const Case& c : cases) {
        json stream = c.stream;
        // Marks the stream as the type the parser reads levels from; with another type the
        // loudness and peak would be ignored, as LyricsOnlyStreams shows.
        stream["streamType"] = 2;
        stream["id"] = 1;
        const json m = {
            {"ratingKey", 1},
            {"playQueueItemID", 1},
            {"key", "/library/metadata/1"},
            {"Media", {{{"id", 2}, {"Part", {{{"key", "/p"}, {"Stream", {stream}}}}}}}}};
        QueueProbe q;
        ASSERT_TRUE(q.loadFromJson(
            json{{"MediaContainer", {{"playQueueID", 1}, {"Metadata", json::array({m})}}}}.dump()))
            << c.name;
        auto item = q.getItem(0);
        ASSERT_TRUE(item) << c.name;
        // The expected values are rounded to three decimals, hence the tolerance.
        EXPECT_NEAR(item->truePeak, c.truePeakDb, 2e-3f) << c.name;
    }
}

// The only stream is of type 4, so its loudness and ramp must not leak into the track, although
// both are well formed. The part has no key of its own, so partKey falls back to the track's "/k".
// The container has no playQueueID either, and the load still succeeds.
TEST(PlexQueueLoad, LyricsOnlyStreams) {
    json m = {
        {"playQueueItemID", 1},
        {"key", "/k"},
        {"Media",
         {{{"Part",
            {{{"Stream",
               {{{"streamType", 4}, {"id", 1}, {"loudness", -9}, {"startRamp", "-1 1"}}}}}}}}}}};
    QueueProbe q;
    ASSERT_TRUE(q.loadFromJson(json{{"MediaContainer", {{"Metadata", {m}}}}}.dump()));
    auto item = std::dynamic_pointer_cast<PlexPlayQueueItem>(q.getItem(0));
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->streamId.empty());
    EXPECT_EQ(item->loudnessLufs, 0.0f);
    EXPECT_TRUE(item->startRamp.empty());
    EXPECT_EQ(item->partKey, "/k");
}

}  // namespace

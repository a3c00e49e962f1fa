#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/plex/plex_play_queue.h"
#include "engine/plex/plex_queue_window_rules.h"

namespace {

using nlohmann::json;
using player::moveLandsAfter;
using player::planWrapFetch;
using player::windowRefreshDue;

TEST(PlexQueuePagingRules, RefreshFlags) {
    struct Case {
        uint64_t index, start, end, total;
        bool due;
    };
    const Case cases[] = {
        // loaded [40, 70) of 100
        {68, 40, 70, 100, true},  // one of the last two loaded, the queue goes on
        {69, 40, 70, 100, true},
        {55, 40, 70, 100, false},
        {43, 40, 70, 100, false},
        {41, 40, 70, 100, true},  // within the first three loaded
        {42, 40, 70, 100, true},
        {40, 40, 70, 100, true},
        {39, 40, 70, 100, true},  // not loaded
        {70, 40, 70, 100, true},
        // the whole queue loaded from 0
        {0, 0, 100, 100, false},
        {1, 0, 100, 100, true},
        {2, 0, 100, 100, true},
        {3, 0, 100, 100, false},
        {98, 0, 100, 100, true},
        {99, 0, 100, 100, false},  // the last item: nothing lies beyond it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowRefreshDue(c.index, c.start, c.end, c.total), c.due)
            << "index " << c.index << " loaded [" << c.start << "," << c.end << ") of " << c.total;
    }
}

TEST(PlexQueuePagingRules, WrapWindows) {
    struct Case {
        uint64_t index, total;
        bool headLoaded, tailLoaded;
        bool fetch;
        uint64_t first;
        bool overCap;
    };
    const Case cases[] = {
        {85, 100, false, true, true, 0, false},  // near the end: the head
        {84, 100, false, true, true, 0, false},  // 84 + 15 + 1 reaches 100
        {83, 100, false, true, false, 0, false},
        {85, 100, true, true, false, 0, false},   // head already there
        {10, 100, true, false, true, 70, false},  // near the start: the tail
        {15, 100, true, false, true, 70, false},
        {16, 100, true, false, false, 0, false},
        {10, 100, true, true, false, 0, false},
        {20, 30, false, false, false, 0,
         false},  // a queue that fits one window never wraps by slice
        {5, 31, true, false, true, 1, false},
        {5, 12000, true, false, false, 0, true},  // the tail of a huge queue is not fetched
        {11990, 12000, false, false, true, 0, false},
    };
    for (const auto& c : cases) {
        const auto plan = planWrapFetch(c.index, c.total, 30, c.headLoaded, c.tailLoaded, 9999);
        EXPECT_EQ(plan.fetch, c.fetch) << "index " << c.index << " of " << c.total;
        EXPECT_EQ(plan.tailOverCap, c.overCap) << "index " << c.index << " of " << c.total;
        if (c.fetch) {
            EXPECT_EQ(plan.first, c.first) << "index " << c.index << " of " << c.total;
            EXPECT_EQ(plan.count, 30u);
        }
    }
}

TEST(PlexQueuePagingRules, MovePredecessor) {
    struct Case {
        size_t from, to;
        std::optional<size_t> after;
    };
    const Case cases[] = {
        {3, 1, 0},             // toward the front: after the entry before the target
        {3, 0, std::nullopt},  // to the front: no predecessor
        {1, 3, 3},             // toward the end: after the entry that stood at the target
        {0, 4, 4},
        {2, 2, 1},  // in place: after its own predecessor
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(moveLandsAfter(c.from, c.to), c.after) << c.from << " -> " << c.to;
}

// The queue's own flags over real loaded state, without a client (nothing is sent).
class PagingProbe : public player::PlexPlayQueue {
public:
    PagingProbe() : PlexPlayQueue(nullptr) {}
    struct Flags {
        bool refresh, wrap;
        uint64_t first;
    };
    Flags flagsFor(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        needsRefresh_ = wrapFetchPending_ = false;
        prepareForIndexChange(index);
        Flags f{needsRefresh_, wrapFetchPending_, wrapFetchStart_};
        needsRefresh_ = wrapFetchPending_ = false;
        return f;
    }
    bool refresh(const std::string& text) {
        DeferredNotify notify(*this);
        std::lock_guard<std::mutex> lock(mutex_);
        return parsePlayQueueResponse(notify, text, true);
    }
    void jumpUnloaded(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        currentIndex_ = index;
    }
    void loop(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        looping_ = on;
    }
    using PlexPlayQueue::ingestWrapSlice;
};

json entries(int first, int count) {
    json items = json::array();
    for (int i = first; i < first + count; ++i) {
        items.push_back({{"ratingKey", std::to_string(7000 + i)},
                         {"playQueueItemID", 1 + i},
                         {"key", "/library/metadata/" + std::to_string(7000 + i)},
                         {"title", "T" + std::to_string(i)}});
    }
    return items;
}

// A reply holding queue indexes [first, first + count) of `total`, selecting `selected`.
std::string run(int first, int count, int64_t total, int selected) {
    return json{{"MediaContainer",
                 {{"playQueueID", 9},
                  {"playQueueTotalCount", total},
                  {"playQueueSelectedItemOffset", selected},
                  {"playQueueSelectedItemID", 1 + selected},
                  {"Metadata", entries(first, count)}}}}
        .dump();
}

// A refresh reply that does not hold the current item is placed by the server's selected
// item where the reply names it, not as if the reply began with it.
TEST(PlexQueuePagingRules, RefreshWithoutTheCurrentItem) {
    struct Case {
        const char* name;
        size_t current;  // queue index of the current item when the reply arrives
        int first, count, selected;
        uint64_t runStart;
        size_t currentAfter;
    };
    const Case cases[] = {
        {"current not loaded, reply centred on the selected item", 75, 45, 55, 74, 45, 75},
        {"current not loaded, reply starting at the selected item", 75, 74, 26, 74, 74, 75},
        {"current loaded but not in the reply", 55, 80, 20, 85, 80, 85},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PagingProbe q;
        ASSERT_TRUE(q.loadFromJson(run(40, 30, 100, 55)));
        q.jumpUnloaded(c.current);
        ASSERT_TRUE(q.refresh(run(c.first, c.count, 100, c.selected)));
        EXPECT_EQ(q.getCurrentIndex(), c.currentAfter);
        ASSERT_TRUE(q.getItem(c.runStart));
        EXPECT_EQ(q.getItem(c.runStart)->id, std::to_string(1 + c.first))
            << "the reply's first item";
        EXPECT_FALSE(q.getItem(c.runStart - 1));
        ASSERT_TRUE(q.getItem(c.selected));
        EXPECT_EQ(q.getItem(c.selected)->id, std::to_string(1 + c.selected));
    }
}

// A server may announce far more items than it sent: looking ahead walks only what is
// loaded.
TEST(PlexQueuePagingRules, LookAheadWalksOnlyLoadedItems) {
    PagingProbe q;
    ASSERT_TRUE(q.loadFromJson(run(0, 3, 1000000000000000, 0)));
    EXPECT_EQ(q.getTotalCount(), 1000000000000000u);
    const auto ahead = q.getItemsForPrecache(5);
    ASSERT_EQ(ahead.size(), 2u);
    EXPECT_EQ(ahead[0]->id, "2");
    EXPECT_EQ(ahead[1]->id, "3");
}

TEST(PlexQueuePagingRules, QueueFlagsFollowItsLoadedRun) {
    PagingProbe q;
    ASSERT_TRUE(q.loadFromJson(run(40, 30, 100, 55)));
    EXPECT_EQ(q.getCurrentIndex(), 55u);
    EXPECT_TRUE(q.flagsFor(68).refresh);
    EXPECT_FALSE(q.flagsFor(55).refresh);
    EXPECT_TRUE(q.flagsFor(41).refresh);
    EXPECT_TRUE(q.flagsFor(39).refresh);
    EXPECT_FALSE(q.flagsFor(85).wrap) << "no wrap slice while not looping";

    PagingProbe tail;
    ASSERT_TRUE(tail.loadFromJson(run(70, 30, 100, 80)));
    tail.loop(true);
    const auto near = tail.flagsFor(85);
    EXPECT_TRUE(near.wrap);
    EXPECT_EQ(near.first, 0u);
    // The head arrives as a wrap slice: no second fetch for it; near the start the tail
    // is loaded already.
    tail.ingestWrapSlice(json{{"MediaContainer", {{"Metadata", entries(0, 30)}}}}.dump(), 0);
    ASSERT_TRUE(tail.getItem(0));
    EXPECT_EQ(tail.getItem(0)->id, "1");
    EXPECT_EQ(tail.getFirstItemId(), "1");
    EXPECT_FALSE(tail.flagsFor(85).wrap);
    EXPECT_FALSE(tail.flagsFor(3).wrap);

    PagingProbe head;
    ASSERT_TRUE(head.loadFromJson(run(0, 30, 100, 2)));
    head.loop(true);
    const auto start = head.flagsFor(3);
    EXPECT_TRUE(start.wrap);
    EXPECT_EQ(start.first, 70u);
    // A slice inside the loaded run is dropped at once.
    head.ingestWrapSlice(json{{"MediaContainer", {{"Metadata", entries(5, 10)}}}}.dump(), 5);
    EXPECT_FALSE(head.getItem(99));
    EXPECT_TRUE(head.flagsFor(3).wrap);
}

}  // namespace

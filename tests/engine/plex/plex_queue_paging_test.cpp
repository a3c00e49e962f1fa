#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/foundation/json_util.h"
#include "engine/plex/browse_parse.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "tests/engine/plex/browser_test_support.h"
#include "tests/support/poll.h"

namespace {

using namespace std::chrono_literals;
using player::PlexMediaBrowser;
using player::PlexPlayQueue;

// The counts are atomic because the callbacks can arrive on another thread while the test polls
// them.
struct Counter : player::PlayQueueObserver {
    std::atomic<int> windows{0};
    std::atomic<int> wraps{0};
    void onWindowRefreshed(size_t, size_t) override { ++windows; }
    void onWrapSliceReady() override { ++wraps; }
};

// A 100-track library on the stand-in; each test loads its own server queue of it.
class PlexQueuePaging : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        standin = new vtest::PlexStandin();
        // The tracks get the keys 6001 to 6100 in order, so index i holds key 6001 + i. The result
        // is kept in a flag that SetUp asserts, which makes every test fail early if the library
        // is missing.
        libraryReady =
            standin->control("/plex/library", vtest::generatedLibrary(6001, 100)).is_object();
    }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standin->running());
        ASSERT_TRUE(libraryReady);
        ASSERT_TRUE(standin->reset());
        client = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        client->setMachineIdentifier("standin-pms-0001");
        queue = std::make_shared<PlexPlayQueue>(client);
        queue->addObserver(&counter);
    }
    void TearDown() override {
        // The queue holds the address of counter, which is declared after it and so destroyed
        // before it; the observer must be removed first. The queue is null when an assertion ended
        // SetUp early, as TearDown still runs then.
        if (queue) queue->removeObserver(&counter);
    }
    // Loads the section's tracks starting at `startKey`; clears the log afterwards.
    void load(int startKey) {
        ASSERT_TRUE(queue->load("key:/library/sections/1/all?startKey=" + std::to_string(startKey)))
            << queue->getLastError();
        qid = queue->serverQueueId();
        ASSERT_TRUE(standin->reset());
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& e : standin->requestLog())
            out.push_back(e["method"].get<std::string>() + " " + e["target"].get<std::string>());
        return out;
    }
    // An index that is not loaded gives an empty string, so order comparisons show gaps instead of
    // crashing on them.
    std::string id(size_t index) {
        auto item = queue->getItem(index);
        return item ? item->id : std::string();
    }
    // The queue item ids of the server's whole queue, in its order.
    std::vector<std::string> serverOrder() {
        // This request is logged like any other, so a test has to take targets() before it calls
        // this.
        std::string body;
        EXPECT_TRUE(client->apiRequest(
            "GET", "/playQueues/" + qid + "?X-Plex-Container-Start=0&X-Plex-Container-Size=1000",
            body));
        std::vector<std::string> ids;
        const nlohmann::json doc = player::jsonParseRaw(body);
        for (const auto& m : doc["Metadata"])
            ids.push_back(player::extractRatingKey(m, "playQueueItemID"));
        return ids;
    }
    std::vector<std::string> localOrder(size_t from, size_t to) {
        std::vector<std::string> ids;
        for (size_t i = from; i < to; ++i) ids.push_back(id(i));
        return ids;
    }

    static vtest::PlexStandin* standin;
    static bool libraryReady;
    std::shared_ptr<PlexMediaBrowser> client;
    std::shared_ptr<PlexPlayQueue> queue;
    Counter counter;
    std::string qid;
};

vtest::PlexStandin* PlexQueuePaging::standin = nullptr;
bool PlexQueuePaging::libraryReady = false;

TEST_F(PlexQueuePaging, BurstOfIndexChangesSendsOneRefreshCentredOnTheLast) {
    // Key 6056 is index 55, and 25 items on each side make the loaded run [30, 81).
    load(6056);
    ASSERT_EQ(queue->getCurrentIndex(), 55u);
    ASSERT_TRUE(queue->getItem(30) && queue->getItem(80));
    ASSERT_FALSE(queue->getItem(29) || queue->getItem(81)) << "the server sends 25 items each side";

    // Each change lands near the end of the run and flags a refresh.
    ASSERT_TRUE(queue->setCurrentIndex(80));
    // In [30, 81) the entries 80 and 79 are the last two and 31 is the second, so all three
    // changes call for a refresh and each replaces the one still waiting.
    ASSERT_TRUE(queue->setCurrentIndex(31));
    ASSERT_TRUE(queue->setCurrentIndex(79));
    // The request names its centre by item id, not by index, so the id is taken now and compared
    // again after the new run is in place.
    const std::string center = id(79);
    EXPECT_TRUE(targets().empty()) << "nothing is sent before the delay";

    // Index 99 lies outside the first run, so its arrival shows that the refresh was applied. A
    // window of 30 around 79 spans 49 to 109 and is cut at the total of 100.
    ASSERT_TRUE(vtest::eventually([&] { return queue->getItem(99) != nullptr; }));
    std::this_thread::sleep_for(1300ms);  // the superseded timers have long run out
    const auto sent = targets();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              "GET /playQueues/" + qid + "?includeLoudnessRamps=1&center=" + center + "&window=30");
    EXPECT_EQ(queue->getCurrentIndex(), 79u);
    EXPECT_EQ(id(79), center);
    EXPECT_FALSE(queue->getItem(48)) << "the run centred on item 79: [49, 100)";
    EXPECT_TRUE(queue->getItem(49));
    EXPECT_GE(counter.windows.load(), 4);
    // The raw JSON is what a queue can be restored from, so it has to carry the present index.
    EXPECT_NE(queue->rawJson().find("\"playQueueSelectedItemOffset\": 79"), std::string::npos);
}

TEST_F(PlexQueuePaging, AClosedQueueSendsNothing) {
    load(6056);
    // Index 80 ends the loaded run and leaves a refresh waiting, which close() must drop. The
    // sleep is longer than the 1300 ms the burst test allows for its timers.
    ASSERT_TRUE(queue->setCurrentIndex(80));
    queue->close();
    std::this_thread::sleep_for(1400ms);
    EXPECT_TRUE(targets().empty());
}

TEST_F(PlexQueuePaging, LoopingFetchesTheHeadNearTheEnd) {
    // Key 6086 is index 85, so the loaded run is [60, 100): the tail is there and the head is
    // missing.
    load(6086);
    ASSERT_EQ(queue->getCurrentIndex(), 85u);
    ASSERT_FALSE(queue->getItem(0));
    // Switching looping on is enough to start the fetch; no index change is needed.
    queue->setLooping(true);
    ASSERT_TRUE(vtest::eventually([&] { return counter.wraps.load() == 1; }));
    EXPECT_EQ(targets(),
              std::vector<std::string>{"GET /playQueues/" + qid +
                                       "?includeLoudnessRamps=1&window=46&X-Plex-Container-Start=0"
                                       "&X-Plex-Container-Size=30"});
    // The slice covers [0, 30) and is kept apart from the main run, so index 30 falls in the gap
    // between them.
    ASSERT_TRUE(queue->getItem(0));
    ASSERT_TRUE(queue->getItem(29));
    EXPECT_FALSE(queue->getItem(30));
    EXPECT_EQ(queue->getItem(0)->ratingKey, "6001");
    EXPECT_EQ(queue->getFirstItemId(), id(0));
    // Moving on near the end asks for nothing more: the head is there.
    ASSERT_TRUE(standin->reset());
    ASSERT_TRUE(queue->setCurrentIndex(90));
    std::this_thread::sleep_for(1300ms);
    // Only slice requests carry a container start, so an ordinary window refresh would not fail
    // this check.
    for (const auto& t : targets())
        EXPECT_EQ(t.find("X-Plex-Container-Start"), std::string::npos) << t;

    queue->setLooping(false);
    EXPECT_FALSE(queue->getItem(0)) << "the wrap slice goes with looping";
}

TEST_F(PlexQueuePaging, MovesNameThePredecessorTheServerPlacesThemAfter) {
    load(6001);
    struct Move {
        size_t from, to;
    };
    // The cases cover a move toward the end, one toward the front, one to the very front, one away
    // from it and one in place. Each starts from the order the previous one left.
    for (const Move m : {Move{1, 4}, Move{5, 2}, Move{3, 0}, Move{0, 6}, Move{2, 2}}) {
        SCOPED_TRACE(std::to_string(m.from) + " -> " + std::to_string(m.to));
        ASSERT_TRUE(standin->reset());
        const std::string moved = id(m.from);
        std::vector<std::string> local = localOrder(0, 10);
        const std::string item = local[m.from];
        // The target index counts in the list without the moved entry, so it is erased before it
        // is inserted.
        local.erase(local.begin() + static_cast<long>(m.from));
        local.insert(local.begin() + static_cast<long>(m.to), item);
        // For 1 -> 4 on a b c d e, erasing b and inserting it at 4 gives a c d e b, so the
        // predecessor is e at index 3. For a move to index 0 there is none, and the request then
        // has no after parameter.
        const std::string after = m.to == 0 ? std::string() : local[m.to - 1];
        ASSERT_TRUE(queue->moveItem(m.from, m.to)) << queue->getLastError();
        const auto sent = targets();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], "PUT /playQueues/" + qid + "/items/" + moved + "/move" +
                               (after.empty() ? std::string() : "?after=" + after));
        EXPECT_EQ(localOrder(0, 10), local);
        // Asking the server for its own order proves that the predecessor sent means the same to
        // both sides, which the request text alone cannot show.
        const auto server = serverOrder();
        ASSERT_GE(server.size(), 10u);
        EXPECT_EQ(std::vector<std::string>(server.begin(), server.begin() + 10), local)
            << "the server's order agrees with the local one";
    }

    ASSERT_GT(standin->addFault(
                  {{"match", "/playQueues/" + qid + "/items"}, {"status", 500}, {"times", 1}}),
              0);
    // A move the server refuses must leave the local order as it was, so the order is recorded
    // before the single 500 is used up.
    const auto before = localOrder(0, 10);
    EXPECT_FALSE(queue->moveItem(1, 3));
    EXPECT_EQ(std::string(queue->getLastError()).rfind("Failed to move item: ", 0), 0u)
        << queue->getLastError();
    EXPECT_EQ(localOrder(0, 10), before);
    // The run loaded around the first track ends well before index 40.
    EXPECT_FALSE(queue->moveItem(1, 40)) << "only loaded positions move";
}

TEST_F(PlexQueuePaging, ShuffleAndInsertionsGoToTheServer) {
    load(6001);
    ASSERT_TRUE(queue->shuffle()) << queue->getLastError();
    EXPECT_TRUE(queue->isShuffled());
    // The refresh after a shuffle is sent separately and later, so the test waits for a second
    // request before it compares both.
    ASSERT_TRUE(vtest::eventually([&] { return targets().size() >= 2; }));
    auto sent = targets();
    EXPECT_EQ(sent[0], "PUT /playQueues/" + qid + "/shuffle");
    EXPECT_EQ(sent[1].rfind("GET /playQueues/" + qid + "?includeLoudnessRamps=1&center=", 0), 0u)
        << sent[1];
    ASSERT_TRUE(queue->unshuffle());
    EXPECT_FALSE(queue->isShuffled());

    // The fault matches the unshuffle path alone, so the insertions below are not affected by it.
    ASSERT_GT(standin->addFault(
                  {{"match", "/playQueues/" + qid + "/unshuffle"}, {"status", 500}, {"times", 1}}),
              0);
    EXPECT_FALSE(queue->unshuffle());
    EXPECT_EQ(std::string(queue->getLastError()).rfind("Failed to unshuffle: ", 0), 0u);

    // The current item is at index 0, so the next one goes to index 1. Track 6050 is already in
    // the queue, and inserting it again adds an entry: the total goes from 100 to 101.
    ASSERT_TRUE(queue->insertNextByKey("6050"));
    EXPECT_EQ(queue->getTotalCount(), 101u);
    ASSERT_TRUE(queue->getItem(1));
    EXPECT_EQ(queue->getItem(1)->ratingKey, "6050");
    ASSERT_TRUE(queue->insertLastByKey("6002"));
    EXPECT_EQ(queue->getTotalCount(), 102u);
    // The raw JSON has to follow the edits too, or a queue restored from it would have the old
    // total.
    EXPECT_NE(queue->rawJson().find("\"playQueueTotalCount\": 102"), std::string::npos);
}

// Another thread reads the queue while the server holds an edit's reply back.
TEST_F(PlexQueuePaging, EditsDoNotHoldTheLockAcrossTheirRequests) {
    load(6001);
    // The slash after the queue id limits the gate to edits such as a move or shuffle; a plain
    // fetch of the queue has a question mark there.
    ASSERT_GT(standin->addFault({{"match", "/playQueues/" + qid + "/"}, {"gate", "edit"}}), 0);
    auto moving = std::async(std::launch::async, [&] { return queue->moveItem(1, 3); });
    auto shuffling = std::async(std::launch::async, [&] { return queue->shuffle(); });
    // Two active requests mean that both edits are waiting at the server at once, so neither holds
    // the other back.
    ASSERT_TRUE(vtest::eventually([&] { return standin->stats().value("active", 0) >= 2; }));
    auto reading = std::async(std::launch::async, [&] { return queue->getTotalCount(); });
    // The result is stored so that the gate opens before any check can end the test; the futures
    // would otherwise block on edits that never finish.
    const bool answered = reading.wait_for(5s) == std::future_status::ready;
    ASSERT_TRUE(standin->openGate("edit"));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(moving.get());
    EXPECT_TRUE(shuffling.get());
}

// The first load of a client asks the server for its machine id; the queue is readable
// meanwhile.
TEST_F(PlexQueuePaging, TheMachineIdLookupRunsWithoutTheLock) {
    load(6001);
    const std::string saved = queue->rawJson();
    // This client is not given a machine id, so loading the saved queue makes it ask the server,
    // where the gate on the root reply holds it.
    auto fresh = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
    auto other = std::make_shared<PlexPlayQueue>(fresh);
    ASSERT_TRUE(standin->control("/plex/root", {{"gate", "root"}}).is_object());
    auto loading = std::async(std::launch::async, [&] { return other->loadFromJson(saved); });
    ASSERT_TRUE(vtest::eventually([&] { return standin->stats().value("active", 0) >= 1; }));
    // Only the fact that the read returns matters here; the value it sees during the load is not
    // checked.
    auto reading = std::async(std::launch::async, [&] { return other->getTotalCount(); });
    const bool answered = reading.wait_for(5s) == std::future_status::ready;
    ASSERT_TRUE(standin->openGate("root"));
    ASSERT_TRUE(standin->control("/plex/root", {{"gate", nullptr}}).is_object());
    EXPECT_TRUE(answered);
    ASSERT_TRUE(loading.get()) << other->getLastError();
    EXPECT_EQ(other->getTotalCount(), 100u);
    auto item = std::dynamic_pointer_cast<player::PlexPlayQueueItem>(other->getItem(0));
    ASSERT_TRUE(item);
    // The id can be compared here because the client learned it from the released reply.
    EXPECT_EQ(item->machineIdentifier, "standin-pms-0001");
}

}  // namespace

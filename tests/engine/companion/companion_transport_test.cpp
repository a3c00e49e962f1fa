/*
 * Drives a player through the companion's HTTP routes and checks what comes out at the other end:
 * the controller's log and position, the current track, the polled timeline and the requests that
 * reach the test server. A helper first loads an album's server queue, playing or paused, since
 * the shuffle and reload checks need that queue's id. Requests are sent with get(), and because a
 * reply does not prove that the effect has happened, the tests then wait for a log line, a state
 * or a server request. Steps and rows build on the state left by the ones before, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/plex/plex_play_queue.h"
#include "tests/engine/companion/companion_playback_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ctest;

namespace {

// The ASSERT macros inside the void helpers return only from the helper itself. A caller that must
// not go on without a queue wraps the call in ASSERT_NO_FATAL_FAILURE, as the two queue tests do.
class CompanionTransport : public CompanionPlayback {
protected:
    // Starts the album's server queue at its first track and waits until it plays.
    void playAlbum() {
        // The uri names the album, while the key names the track to start at: 6001 is the first of
        // the three tracks, which run up to 6003.
        const std::string uri = std::string(kLibrary) + "/library/metadata/20000";
        const json reply = get("/player/playback/createPlayQueue?uri=" + encode(uri) +
                               "&key=%2Flibrary%2Fmetadata%2F6001&machineIdentifier=" + kMachine);
        ASSERT_EQ(reply["status"], 200);
        ASSERT_TRUE(pumpWhile([&] { return !rec_.has("started"); }));
        // Waiting for 200 ms of playback shows that the position really advances, which the
        // "started" event alone does not.
        ASSERT_TRUE(pumpWhile([&] { return controller_->getPositionMs() < 200; }));
        ASSERT_FALSE(serverQueueId().empty());
    }
    // Prepares the album's server queue without playing it.
    void prepareAlbum() {
        get("/player/playback/playMedia?key=%2Flibrary%2Fmetadata%2F6001&paused=1");
        // The request's reply is not looked at; a non-empty queue id is the sign that the queue is
        // there, and it may come some time after the reply.
        ASSERT_TRUE(vtest::eventually([&] { return !serverQueueId().empty(); }, 20s));
    }
    // Gives an empty string both when there is no queue and when the queue is of another type,
    // because the cast yields null in either case. The helpers above use that as "not ready yet".
    std::string serverQueueId() {
        auto q = std::dynamic_pointer_cast<player::PlexPlayQueue>(controller_->getQueue());
        return q ? q->serverQueueId() : std::string();
    }
    // Sends a fresh poll at each call, so a condition that calls it inside a wait sees the current
    // state rather than an old copy.
    std::string timeline() { return get("/player/timeline/poll")["body"]; }
    // Reads the track from the transport and not from the timeline, so the skip steps check the
    // player itself. Empty while nothing is current.
    std::string ratingKey() {
        const auto item = controller_->transport().getCurrentItem();
        return item ? item->ratingKey : std::string();
    }
    // Counts exact matches of method and full target, query string included: a reload with another
    // query would not be counted. The log runs from the start of the test, so callers compare with
    // an earlier count or expect running totals.
    std::size_t requestsTo(const std::string& method, const std::string& target) {
        std::size_t n = 0;
        for (const auto& e : standin_.requestLog())
            if (e.value("method", std::string()) == method &&
                e.value("target", std::string()) == target)
                ++n;
        return n;
    }
};

// Each route logs its line, reaches the controller and, for the state changes, the
// timeline; the steps run in order on one playing queue of three tracks.
TEST_F(CompanionTransport, EachRouteReachesTheControllerAndTheTimeline) {
    ASSERT_NO_FATAL_FAILURE(playAlbum());
    const std::string qid = serverQueueId();
    // The item id belongs to the queue entry, not to the track, and is taken before the steps so
    // that a later skipTo can name the first entry by it.
    const std::string firstItem = controller_->getQueue()->getItemIdAt(0);
    ASSERT_FALSE(firstItem.empty());
    const std::string reload = "/playQueues/" + qid + "?includeLoudnessRamps=1";
    // Baseline for the refreshPlayQueue step, which passes once the same GET has been seen more
    // often than this.
    const std::size_t reloads = requestsTo("GET", reload);
    struct Step {
        const char* name;
        std::string path;
        std::string routeLog;       // the companion's line; empty for none
        std::string controllerLog;  // one more of these reaches the controller's log
        std::function<bool()> reached;
    };
    // Builds a condition for a step. The wanted state is captured by value because the returned
    // function is called long after the argument is gone.
    auto state = [&](const std::string& s) {
        return [&, s] { return timeline().find("state=\"" + s + "\"") != std::string::npos; };
    };
    // The track moves 6001, 6002, 6003, 6002, 6001 through the four skips; "skipTo track 2" in the
    // log is the zero-based index of 6003. Moving or dropping a step changes what the later ones
    // must expect, as with playPause, which pauses or resumes depending on the state before it.
    const std::vector<Step> steps = {
        {"playPause while playing", "/player/playback/playPause", "", ">> pause", state("paused")},
        {"play", "/player/playback/play", "HTTP GET /player/playback/play", ">> resume",
         state("playing")},
        {"playPause while playing again", "/player/playback/playPause", "", ">> pause",
         state("paused")},
        {"playPause while paused", "/player/playback/playPause", "", ">> resume", state("playing")},
        {"seekTo", "/player/playback/seekTo?offset=8000",
         "HTTP GET /player/playback/seekTo?offset=8000", ">> seek to 8000 ms",
         [&] { return controller_->getPositionMs() >= 8000; }},
        {"skipNext", "/player/playback/skipNext", "HTTP GET /player/playback/skipNext", ">> next",
         [&] { return ratingKey() == "6002"; }},
        {"skipTo by key", "/player/playback/skipTo?key=%2Flibrary%2Fmetadata%2F6003",
         "HTTP GET /player/playback/skipTo?key=%2Flibrary%2Fmetadata%2F6003", ">> skipTo track 2",
         [&] { return ratingKey() == "6003"; }},
        {"skipPrevious", "/player/playback/skipPrevious", "HTTP GET /player/playback/skipPrevious",
         ">> previous", [&] { return ratingKey() == "6002"; }},
        {"skipTo by item id", "/player/playback/skipTo?playQueueItemID=" + firstItem,
         "HTTP GET /player/playback/skipTo?playQueueItemID=" + firstItem, ">> skipTo track 0",
         [&] { return ratingKey() == "6001"; }},
        {"refreshPlayQueue", "/player/playback/refreshPlayQueue",
         "HTTP GET /player/playback/refreshPlayQueue", "",
         [&] { return requestsTo("GET", reload) > reloads; }},
        {"stop", "/player/playback/stop", "HTTP GET /player/playback/stop", ">> stop",
         [&] { return rec_.has("stopped"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Lines such as ">> pause" are expected from more than one step, so the count before the
        // request tells this step's line from an earlier one.
        const std::size_t before = step.controllerLog.empty() ? 0 : log_.count(step.controllerLog);
        const json reply = get(step.path);
        EXPECT_EQ(reply["status"], 200);
        // The reply carries no result, so the effect has to be looked for in the logs and the
        // state below.
        EXPECT_EQ(reply["body"], "");
        if (!step.routeLog.empty())
            EXPECT_TRUE(vtest::eventually([&] { return log_.contains(step.routeLog); }, 20s));
        if (!step.controllerLog.empty())
            EXPECT_TRUE(
                vtest::eventually([&] { return log_.count(step.controllerLog) > before; }, 20s));
        // Keeps audio moving while it waits, which conditions on position or track need. This is
        // an ASSERT because the next step would otherwise start from the wrong state.
        ASSERT_TRUE(pumpWhile([&] { return !step.reached(); }, 60s));
    }
    // playPause has an empty routeLog in the table; this confirms that the absence is real and not
    // just unchecked.
    EXPECT_EQ(log_.count("HTTP GET /player/playback/playPause"), 0u);
    EXPECT_TRUE(vtest::eventually(
        [&] { return timeline().find("state=\"stopped\"") != std::string::npos; }, 20s));
}

// Volume is clamped, shuffle is on only for "1" and asks the server once per change, repeat
// outside the controller's modes is ignored; the timeline shows what was applied.
TEST_F(CompanionTransport, SetParametersAppliesWhatIsValidAndTheTimelineShowsIt) {
    ASSERT_NO_FATAL_FAILURE(prepareAlbum());
    const std::string qid = serverQueueId();
    // Filled from the companion's callback and read by the test, hence the mutex. The value
    // arrives as a uint8_t and is widened here.
    std::vector<int> repeats;
    std::mutex repeatsMutex;
    // The callback is installed on the loop, so it cannot be swapped in while the loop is in the
    // middle of using it.
    ASSERT_TRUE(onLoop([&] {
        companion_->onSetRepeat = [&](uint8_t mode) {
            std::lock_guard<std::mutex> lock(repeatsMutex);
            repeats.push_back(mode);
        };
    }));
    struct Row {
        const char* query;
        std::string shows;  // volume, shuffle and repeat as the timeline writes them
        float controllerVolume;
        std::string log;  // written once more by this request; empty for none
        // Running totals of server requests since the test began, not counts per row: shuffle goes
        // 0, 1, 2 and unshuffle 0, 1 down the table.
        std::size_t shuffles, unshuffles;
    };
    // Values carry over from row to row, so each row also checks that the other two settings were
    // left alone. 258 is chosen because it becomes 2 when cut to eight bits (258 - 256), which is
    // a valid mode and the current one; the "ignored" line and the final list of repeats show that
    // it was rejected before any narrowing.
    const std::vector<Row> rows = {
        {"volume=150", "volume=\"100\" shuffle=\"0\" repeat=\"0\"", 1.0f, "Volume set to 100", 0,
         0},
        {"volume=40", "volume=\"40\" shuffle=\"0\" repeat=\"0\"", 0.4f, "Volume set to 40", 0, 0},
        {"volume=-5", "volume=\"0\" shuffle=\"0\" repeat=\"0\"", 0.0f, "Volume set to 0", 0, 0},
        {"shuffle=true", "volume=\"0\" shuffle=\"0\" repeat=\"0\"", 0.0f, "", 0, 0},
        {"shuffle=1", "volume=\"0\" shuffle=\"1\" repeat=\"0\"", 0.0f, "Shuffle set to 1", 1, 0},
        {"shuffle=1", "volume=\"0\" shuffle=\"1\" repeat=\"0\"", 0.0f, "", 1, 0},
        {"shuffle=true", "volume=\"0\" shuffle=\"0\" repeat=\"0\"", 0.0f, "Shuffle set to 0", 1, 1},
        {"repeat=2", "volume=\"0\" shuffle=\"0\" repeat=\"2\"", 0.0f, "Repeat set to 2", 1, 1},
        {"repeat=258", "volume=\"0\" shuffle=\"0\" repeat=\"2\"", 0.0f,
         "setParameters: repeat 258 ignored", 1, 1},
        {"volume=150&shuffle=1&repeat=1", "volume=\"100\" shuffle=\"1\" repeat=\"1\"", 1.0f,
         "Repeat set to 1", 2, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        const std::size_t before = row.log.empty() ? 0 : log_.count(row.log);
        const std::size_t shuffleLines = log_.count("Shuffle set to");
        const json reply = get(std::string("/player/playback/setParameters?") + row.query);
        EXPECT_EQ(reply["status"], 200);
        // The route has run on the server loop before this poll is answered there.
        EXPECT_NE(timeline().find(row.shows), std::string::npos) << timeline();
        EXPECT_NEAR(controller_->transport().getVolume(), row.controllerVolume, 0.01f);
        if (!row.log.empty())
            EXPECT_TRUE(vtest::eventually([&] { return log_.count(row.log) > before; }, 20s));
        EXPECT_TRUE(vtest::eventually(
            [&] {
                return requestsTo("PUT", "/playQueues/" + qid + "/shuffle") == row.shuffles &&
                       requestsTo("PUT", "/playQueues/" + qid + "/unshuffle") == row.unshuffles;
            },
            20s));
        // Selects the two rows that ask for the shuffle state already in force: "true" while it is
        // off and the second "1". The empty task then lets the loop finish earlier work before the
        // count is compared.
        if (row.log.rfind("Shuffle", 0) != 0 && std::string(row.query).find("shuffle") == 0) {
            // A shuffle value the timeline already has changes nothing and logs nothing.
            ASSERT_TRUE(onLoop([] {}));
            EXPECT_EQ(log_.count("Shuffle set to"), shuffleLines);
        }
    }
    std::lock_guard<std::mutex> lock(repeatsMutex);
    // One entry from repeat=2 and one from the combined last row; a third would mean that 258 got
    // through to the callback.
    EXPECT_EQ(repeats, (std::vector<int>{2, 1}));
}

// The routes that log their query string log it with the token masked.
TEST_F(CompanionTransport, QueriesAreLoggedWithTheTokenMasked) {
    const std::string secret = "secret-token-4711";
    // The routes differ in their own parameters, which must stay readable in the log while the
    // token after them is masked.
    const std::vector<std::string> routes = {"seekTo?offset=0", "setParameters?volume=50",
                                             "skipTo?key=%2Flibrary%2Fmetadata%2F6009"};
    for (const auto& route : routes) {
        SCOPED_TRACE(route);
        // This test loads no queue, and the routes still answer 200, so logging is checked apart
        // from any effect on playback.
        EXPECT_EQ(get("/player/playback/" + route + "&X-Plex-Token=" + secret)["status"], 200);
        EXPECT_TRUE(vtest::eventually(
            [&] {
                return log_.contains("HTTP GET /player/playback/" + route + "&X-Plex-Token=***");
            },
            20s));
    }
    // An absence can be checked only after pending loop work is over. The check then covers the
    // whole log, not just the three route lines.
    ASSERT_TRUE(onLoop([] {}));
    EXPECT_FALSE(log_.contains(secret));
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/engine/companion/companion_playback_fixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using namespace ctest;

namespace {

class CompanionPlayMedia : public CompanionPlayback {};

TEST_F(CompanionPlayMedia, PlayMediaPlaysAndTheTimelineShowsTheItem) {
    const std::string uri = std::string(kLibrary) + "/library/metadata/20000";
    const json reply = get("/player/playback/createPlayQueue?uri=" + encode(uri) +
                           "&key=%2Flibrary%2Fmetadata%2F6002&machineIdentifier=" + kMachine);
    EXPECT_EQ(reply["status"], 200);
    // pumpWhile takes the condition that still holds while waiting, hence the negation: it pumps
    // until "started" has been recorded.
    ASSERT_TRUE(pumpWhile([&] { return !rec_.has("started"); }));
    const auto item = controller_->transport().getCurrentItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ratingKey, "6002");
    // 200 ms of progress shows that the track is advancing and was not merely announced as
    // started.
    ASSERT_TRUE(pumpWhile([&] { return controller_->getPositionMs() < 200; }));

    // playMedia with the server's queue id and the track to start at.
    std::string qid;
    for (const auto& e : standin_.requestLog()) {
        (void)e;
    }
    // A streamed track may rebuffer while the device is pumped faster than the stand-in
    // sends (the timeline then says "buffering"): the poll is repeated until it plays.
    std::string body;
    ASSERT_TRUE(pumpWhile([&] {
        body = get("/player/timeline/poll?commandID=5&includeMetadata=1")["body"];
        return body.find("state=\"playing\"") == std::string::npos;
    })) << body;
    // rfind from position 0 can match only at the very start, so this is a prefix check: the reply
    // opens with the container carrying the poll's own command id.
    EXPECT_EQ(body.rfind("<MediaContainer commandID=\"5\">\n", 0), 0u) << body;
    EXPECT_NE(body.find("ratingKey=\"6002\""), std::string::npos) << body;
    EXPECT_NE(body.find("machineIdentifier=\"standin-pms-0001\""), std::string::npos) << body;
    EXPECT_NE(body.find("<Track "), std::string::npos) << body;

    // A long-poll held now is answered by the pause, with its own command id.
    ctest::PythonClient poll({"polls", std::to_string(port_), "1"});
    std::string line;
    ASSERT_TRUE(poll.readLine(line));
    ASSERT_EQ(line, "held");
    // The client's "held" line tells only its side. The companion's count, read on the loop, must
    // reach 1 before the pause is sent, or the pause could overtake the poll it is meant to
    // answer.
    std::size_t held = 0;
    ASSERT_TRUE(vtest::eventually(
        [&] {
            onLoop([&] { held = companion_->pendingPollCount(); });
            return held == 1;
        },
        20s));
    const json paused = get("/player/playback/pause");
    EXPECT_EQ(paused["status"], 200);
    ASSERT_TRUE(poll.readLine(line));
    EXPECT_EQ(line, "answered 1");
    EXPECT_EQ(poll.wait(), 0);
    // The 200 says only that the request was answered. The recorded pause is awaited, with the
    // device pumped, before the timeline is read.
    ASSERT_TRUE(pumpWhile([&] { return !rec_.has("paused"); }));
    EXPECT_NE(get("/player/timeline/poll")["body"].get<std::string>().find("state=\"paused\""),
              std::string::npos);
}

TEST_F(CompanionPlayMedia, PausedAndOffsetRequests) {
    // Kept percent-encoded because it serves twice: in the requests below, and in the match
    // against the raw target the server logged.
    const std::string key = "%2Flibrary%2Fmetadata%2F6001";
    // paused=1 only prepares: nothing starts.
    get("/player/playback/playMedia?key=" + key + "&paused=1");
    // A queue on the controller does not yet mean a prepared one, so the prepare line is awaited
    // as well before checking that nothing started.
    ASSERT_TRUE(vtest::eventually([&] { return controller_->getQueue() != nullptr; }, 20s));
    ASSERT_TRUE(vtest::eventually(
        [&] { return log_.contains(">> prepare (queue: 1 tracks, starting at 0, pos 0ms)"); },
        20s));
    EXPECT_TRUE(controller_->isPaused());
    EXPECT_FALSE(rec_.has("started"));
    EXPECT_FALSE(log_.contains(">> resume"));
    // An offset without paused prepares there and resumes.
    get("/player/playback/playMedia?key=" + key + "&offset=3000");
    ASSERT_TRUE(vtest::eventually(
        [&] { return log_.contains(">> prepare (queue: 1 tracks, starting at 0, pos 3000ms)"); },
        20s));
    ASSERT_TRUE(vtest::eventually([&] { return log_.contains(">> resume"); }, 20s));
    // The creation request carried the key as given and the library URI of its rating key.
    bool created = false;
    for (const auto& e : standin_.requestLog()) {
        const std::string target = e["target"];
        if (target.rfind("/playQueues?type=audio&includeLoudnessRamps=1&uri=", 0) == 0 &&
            target.find(encode(std::string(kLibrary) + "/library/metadata/6001") + "&key=" + key) !=
                std::string::npos)
            created = true;
    }
    EXPECT_TRUE(created);
}

// An offset without paused prepares the track there and resumes at once: the first position
// the controller reports is the offset, and it then plays on from there.
TEST_F(CompanionPlayMedia, AnOffsetRequestPlaysFromThere) {
    get("/player/playback/playMedia?key=%2Flibrary%2Fmetadata%2F6001&offset=3000");
    // Holds the first position other than zero; zero means that nothing has been reported yet. Had
    // the track begun at its start, a first report of, say, 40 would stay here and fail the check
    // against 3000, even though the position later passes 3100.
    unsigned int first = 0;
    ASSERT_TRUE(pumpWhile(
        [&] {
            const unsigned int at = controller_->getPositionMs();
            if (first == 0) first = at;
            return at < 3100;
        },
        std::chrono::seconds(60)))
        << "position " << controller_->getPositionMs() << " paused " << controller_->isPaused();
    EXPECT_GE(first, 3000u) << "playback started at the offset, not before it";
    EXPECT_FALSE(controller_->isPaused());
    // An upper bound as well, so that a jump far past the offset in the 20 s track does not pass
    // as playing from there.
    EXPECT_LT(controller_->getPositionMs(), 10000u);
    const auto item = controller_->transport().getCurrentItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ratingKey, "6001");
}

TEST_F(CompanionPlayMedia, ServerChoiceRowsAndRefusals) {
    // paused=1 keeps the rows that are let through from starting playback; the queue request to
    // the server is all they need to show.
    const std::string key = "key=%2Flibrary%2Fmetadata%2F6001&paused=1";
    // One case: whether a resolver is installed, the query put before the key, whether a queue
    // request must reach the server, and otherwise the log line that explains the refusal. Each
    // refused row expects a different line, since the log keeps those of earlier rows.
    struct Row {
        const char* name;
        bool resolver;
        std::string query;
        bool sent;
        std::string log;
    };
    auto other = std::make_shared<player::PlexMediaBrowser>(
        player::PlexMediaBrowser::Config{.serverUrl = standin_.url("")}, nullptr);
    other->setMachineIdentifier(kMachine);  // resolves "other-machine" to the wrong server
    // "unknown" is left out, so the resolver answers it with null. The first row names both
    // "tidal" and "other-machine", and passes only if the provider is the one resolved.
    host_.browsers = {{"tidal", browser_}, {"other-machine", other}};
    const std::vector<Row> rows = {
        {"1 provider with resolver", true, "source=tidal&machineIdentifier=other-machine", true,
         ""},
        {"2 provider, no resolver", false, "providerIdentifier=tidal", false,
         "playMedia: could not connect to provider tidal"},
        {"3 no machine", false, "", true, ""},
        {"4 current machine", false, std::string("machineIdentifier=") + kMachine, true, ""},
        {"5 resolver gives the wrong server", true, "machineIdentifier=other-machine", false,
         "playMedia: REFUSING \u2014 requested machine=other-machine but resolved server is "
         "machine=standin-pms-0001"},
        {"5 resolver finds nothing", true, "machineIdentifier=unknown", false,
         "playMedia: could not connect to server unknown"},
        {"6 other machine, no resolver", false, "machineIdentifier=elsewhere", false,
         "playMedia: REFUSING \u2014 requested machine=elsewhere"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(onLoop([&] {
            if (row.resolver)
                host_.install(*companion_);
            else
                companion_->resolveBrowser = nullptr;
            companion_->setBrowser(browser_);
        }));
        // The request log grows over the whole test, so only a change from this count tells what
        // the row did.
        const std::size_t before = queueRequests();
        const json reply =
            get("/player/playback/playMedia?" + row.query + (row.query.empty() ? "" : "&") + key);
        // A refused request is answered with 200 too; the refusal shows only in the log and in the
        // missing queue request.
        EXPECT_EQ(reply["status"], 200);
        if (row.sent) {
            EXPECT_TRUE(vtest::eventually([&] { return queueRequests() > before; }, 20s));
        } else {
            EXPECT_TRUE(vtest::eventually([&] { return log_.contains(row.log); }, 20s));
            // The continuation has ended with its log line; nothing reached the server.
            ASSERT_TRUE(onLoop([] {}));
            EXPECT_EQ(queueRequests(), before);
        }
    }
    // One entry for each row with a resolver, in table order. "tidal" standing alone for the first
    // row shows that its machine id was not looked up.
    EXPECT_EQ(host_.asked, (std::vector<std::string>{"tidal", "other-machine", "unknown"}));
}

}  // namespace

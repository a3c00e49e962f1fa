#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/foundation/preferences.h"
#include "engine/plex/plex_media_browser.h"
#include "engine/plex/plex_play_queue.h"
#include "tests/engine/plex/browser_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using player::PlexMediaBrowser;
using player::PlexPlayQueue;
using player::PlexPlayQueueItem;

class PlexQueueStandin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { standin = new vtest::PlexStandin(); }
    static void TearDownTestSuite() {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(standin->running());
        ASSERT_TRUE(standin->reset());
        client = std::make_shared<PlexMediaBrowser>(vtest::testConfig(standin->base()), nullptr);
        // With the machine id set by hand, a load need not ask the server for it, and the log
        // holds the queue request alone.
        client->setMachineIdentifier("standin-pms-0001");
    }
    std::vector<std::pair<std::string, std::string>> requests() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : standin->requestLog()) out.emplace_back(e["method"], e["target"]);
        return out;
    }

    static vtest::PlexStandin* standin;
    std::shared_ptr<PlexMediaBrowser> client;
};

vtest::PlexStandin* PlexQueueStandin::standin = nullptr;

TEST_F(PlexQueueStandin, LoadsCreatedAndExistingQueues) {
    PlexPlayQueue created(client);
    // Loading by key makes a new queue on the server, hence the single POST; the shuffle parameter
    // has to reach its target.
    ASSERT_TRUE(created.load("key:/library/metadata/2001?startKey=3002&shuffle=1"))
        << created.getLastError();
    EXPECT_EQ(created.getTotalCount(), 3u);
    const std::string qid = created.serverQueueId();
    ASSERT_FALSE(qid.empty());
    EXPECT_EQ(created.getQueueId(), "plex:" + qid);
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, "POST");
    EXPECT_NE(log[0].second.find("shuffle=1"), std::string::npos);

    // The reset empties the log so the second load is judged alone. The queue created above must
    // outlive it, since it is now fetched by id.
    ASSERT_TRUE(standin->reset());
    PlexPlayQueue existing(client);
    ASSERT_TRUE(existing.load("queue:" + qid)) << existing.getLastError();
    EXPECT_EQ(existing.getQueueId(), "plex:" + qid);
    log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              std::make_pair(std::string("GET"), "/playQueues/" + qid + "?includeLoudnessRamps=1"));

    auto item = std::dynamic_pointer_cast<PlexPlayQueueItem>(existing.getCurrentItem());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->machineId, "standin-pms-0001");
    EXPECT_EQ(item->playQueueId, qid);
    EXPECT_FALSE(item->partKey.empty());
    EXPECT_FALSE(item->streamId.empty());
    const player::ResolvedStream stream = item->resolveForOpen();
    EXPECT_FALSE(stream.transcoded);  // no cap without preferences
    EXPECT_NE(stream.url.find(item->partKey), std::string::npos);

    // A remote server on a cellular network caps the bitrate: the next open decides again.
    vtest::TempDir dir;
    player::Preferences prefs(dir.path().string());
    client->setPreferences(&prefs, player::NetworkType::Cellular);
    // The same item object is resolved again: the decision follows the client's present settings
    // and is not fixed when the queue loads.
    const player::ResolvedStream capped = item->resolveForOpen();
    EXPECT_TRUE(capped.transcoded);
    EXPECT_EQ(capped.cacheKeySuffix, ":opus:128");
    EXPECT_EQ(capped.bitrateKbps, 128);
    // Resolving twice under unchanged settings has to give the same URL.
    EXPECT_EQ(item->resolveForOpen().url, capped.url);
    // The client is a fixture member and outlives the local Preferences whose address it was
    // given, so the pointer is cleared before the scope ends. Without preferences the cap is gone
    // and the item streams untranscoded again.
    client->setPreferences(nullptr, player::NetworkType::WiFi);
    EXPECT_FALSE(item->resolveForOpen().transcoded);
}

// A saved reply loaded by a client that has no server address yet: nothing to open.
TEST_F(PlexQueueStandin, UnresolvedUntilTheServerIsKnown) {
    PlexPlayQueue q(client);
    ASSERT_TRUE(q.load("3001")) << q.getLastError();
    const std::string reply = q.rawJson();
    auto blind = std::make_shared<PlexMediaBrowser>(vtest::testConfig(""), nullptr);
    blind->setMachineIdentifier("standin-pms-0001");
    PlexPlayQueue saved(blind);
    // Loading the saved text still succeeds and yields a current item; only the resolved URL stays
    // empty.
    ASSERT_TRUE(saved.loadFromJson(reply)) << saved.getLastError();
    auto item = saved.getCurrentItem();
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->resolveForOpen().url.empty());
}

TEST_F(PlexQueueStandin, FailedLoads) {
    PlexPlayQueue radio(client);
    EXPECT_FALSE(radio.load("albumradio:1234"));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // leaves the rest of the text free.
    EXPECT_EQ(std::string(radio.getLastError()).rfind("Failed to create/load play queue: ", 0), 0u);
    // This kind of source is turned down before anything is sent, unlike the unknown queue id
    // below, which is put to the server.
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(radio.isLoaded());

    PlexPlayQueue missing(client);
    EXPECT_FALSE(missing.load("queue:999999"));
    EXPECT_EQ(std::string(missing.getLastError()).rfind("Failed to create/load play queue: ", 0),
              0u);
}

// Another thread reads the queue while the server holds the load's reply back.
TEST_F(PlexQueueStandin, LoadDoesNotHoldTheLockAcrossTheRequest) {
    ASSERT_GT(standin->addFault({{"match", "/playQueues"}, {"gate", "pq"}}), 0);
    PlexPlayQueue q(client);
    auto loading = std::async(std::launch::async, [&] { return q.load("3001"); });
    // Once the server counts an active request, the load is known to be in the middle of its wait
    // when the reader starts.
    while (standin->stats().value("active", 0) < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto reading = std::async(std::launch::async, [&] { return q.getTotalCount(); });
    // The outcome is stored and checked only after the gate opens. A future from std::async blocks
    // in its destructor, so leaving the test with the gate shut would hang on the unfinished load.
    const bool answered = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ASSERT_TRUE(standin->openGate("pq"));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(loading.get()) << q.getLastError();
    EXPECT_EQ(q.getTotalCount(), 1u);
}

}  // namespace

// A server that answers too slowly or never finishes its reply: headers then a body held
// back, a trickle of a byte a second, nothing at all. The load ends at the client's
// deadline, however long the server would go on, with a text that says so.
TEST_F(PlexQueueStandin, RepliesThatNeverEndFailAtTheDeadline) {
    const nlohmann::json faults[] = {
        {{"match", "/playQueues"}, {"pause_at", 0}, {"pause_gate", "never-body"}},
        {{"match", "/playQueues"}, {"throttle", 1}},
        {{"match", "/playQueues"}, {"gate", "never-reply"}},
    };
    auto config = vtest::testConfig(standin->base());
    // The short deadline needs a client of its own; the one from the fixture keeps the default
    // test configuration.
    config.requestTimeoutMs = 1000;
    auto slow = std::make_shared<PlexMediaBrowser>(config, nullptr);
    slow->setMachineIdentifier("standin-pms-0001");
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.dump());
        // Faults stay in force until cleared, so each round drops the previous one and tests a
        // single kind of stall.
        ASSERT_TRUE(standin->clearFaults());
        ASSERT_GT(standin->addFault(fault), 0);
        PlexPlayQueue q(slow);
        EXPECT_FALSE(q.load("key:/library/metadata/2001"));
        const std::string error = q.getLastError();
        // This is libcurl's own text for an expired transfer, so the failure is known to come from
        // the deadline and not from a refused or malformed reply.
        EXPECT_NE(error.find("Timeout was reached"), std::string::npos) << error;
    }
    ASSERT_TRUE(standin->clearFaults());
    EXPECT_TRUE(standin->openGate("never-body"));
    EXPECT_TRUE(standin->openGate("never-reply"));
}

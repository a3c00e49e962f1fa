#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/engine/companion/companion_fixture.h"
#include "tests/engine/foundation/net/net_test_support.h"
#include "tests/support/poll.h"

using namespace std::chrono_literals;
using nlohmann::json;
using player::PlexCompanion;

namespace {

constexpr const char* kNotifications = "/:/eventsource/notifications";
constexpr const char* kMesh = "/:/eventsource/notifications/mesh";

const std::string kStartState =
    "{\"buffered\":100,\"duration\":0,\"grandparentTitle\":\"\",\"hasNextTrack\":false,"
    "\"key\":\"\",\"parentKey\":\"\",\"parentThumb\":\"\",\"parentTitle\":\"\","
    "\"playQueueID\":\"\",\"playerIdentifier\":\"\",\"playerName\":\"\",\"state\":\"stopped\","
    "\"time\":0,\"title\":\"\",\"type\":\"track\",\"updateAvailable\":false,"
    "\"version\":\"1.0.0\",\"volume\":100}";

PlexCompanion::EventSourceState titled(const std::string& title) {
    PlexCompanion::EventSourceState s;
    s.title = title;
    s.state = "playing";
    return s;
}

std::vector<PlexCompanion::MeshPlayer> onePlayer(const std::string& title) {
    PlexCompanion::MeshPlayer p;
    p.uuid = "u-1";
    p.state.title = title;
    return {p};
}

// The data line of a formatted message.
std::string dataOf(const std::string& message) {
    const std::size_t at = message.find("data: ") + 6;
    return message.substr(at, message.size() - at - 2);
}

json eventLine(ctest::PythonClient& client) {
    std::string line;
    if (!client.readLine(line)) return json();
    return json::parse(line, nullptr, false);
}

// A stream reader that takes its first bytes and then stops reading, with a receive buffer
// kept small so that the companion's output backs up quickly.
class StalledReader {
public:
    explicit StalledReader(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const std::string request = vtest::getRequest(kMesh);
        ok_ = ok_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size());
    }
    ~StalledReader() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class CompanionFeeds : public ctest::CompanionFixture {
protected:
    std::size_t clients(bool mesh) {
        std::size_t n = 0;
        EXPECT_TRUE(onLoop([&] {
            n = mesh ? companion_->meshClientCount() : companion_->notificationClientCount();
        }));
        return n;
    }
};

TEST_F(CompanionFeeds, NotificationsStartWithTheStoredStateThenPingThenUpdateInOrder) {
    vtest::RawClient raw;
    ASSERT_TRUE(raw.connect(port_));
    ASSERT_TRUE(raw.send(vtest::getRequest(kNotifications)));
    ASSERT_TRUE(raw.readUntil("\n\n\r\n"));
    const std::string& head = raw.data();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    // In this order, and none of the other CORS headers.
    const std::size_t type = head.find("Content-Type: text/event-stream\r\n");
    const std::size_t cache = head.find("Cache-Control: no-cache\r\n");
    const std::size_t keep = head.find("Connection: keep-alive\r\n");
    const std::size_t origin = head.find("Access-Control-Allow-Origin: *\r\n");
    EXPECT_TRUE(type < cache && cache < keep && keep < origin && origin != std::string::npos)
        << head;
    EXPECT_EQ(head.find("Access-Control-Max-Age"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("event: state\ndata: " + kStartState + "\n\n"), std::string::npos) << head;
    raw.close();
    ASSERT_TRUE(vtest::eventually([&] { return clients(false) == 0; }));

    ctest::PythonClient client(
        {"streams", std::to_string(port_), kNotifications, "1", "1", "STOP"});
    json first = eventLine(client);
    EXPECT_EQ(first["event"], "state");
    EXPECT_EQ(first["data"], kStartState);
    // The keep-alive comes by itself within the ping interval (awaited, the read blocks).
    json ping = eventLine(client);
    EXPECT_EQ(ping["event"], "ping");
    EXPECT_EQ(ping["data"], "{}");
    // Each update carries its own values, in the order they were made, from another thread.
    companion_->updateEventSourceState(titled("one"));
    companion_->updateEventSourceState(titled("two"));
    companion_->setUpdateStatus("2.0", "beta", true);
    companion_->updateEventSourceState(titled("STOP"));
    std::vector<std::string> titles;
    std::vector<bool> updates;
    for (int i = 0; i < 4; ++i) {
        json e = eventLine(client);
        if (e["event"] == "ping") {
            --i;
            continue;
        }
        ASSERT_EQ(e["event"], "state");
        const json data = json::parse(std::string(e["data"]));
        titles.push_back(data["title"]);
        updates.push_back(data["updateAvailable"]);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"one", "two", "two", "STOP"}));
    EXPECT_EQ(updates, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(client.wait(), 0);
    EXPECT_EQ(companion_->updateStatusJson(),
              "{\"channel\":\"beta\",\"checked\":true,\"current\":\"\",\"latest\":\"2.0\","
              "\"updateAvailable\":false}");
    // A client that went no longer counts.
    ASSERT_TRUE(vtest::eventually([&] { return clients(false) == 0; }));
}

TEST_F(CompanionFeeds, MeshFeedStartsWithPlayersAndRoutesAndFollowsTheStore) {
    ctest::PythonClient client({"streams", std::to_string(port_), kMesh, "1", "2", "STOP"});
    json players = eventLine(client);
    json routes = eventLine(client);
    EXPECT_EQ(players, json({{"event", "players"}, {"data", "[]"}}));
    EXPECT_EQ(routes, json({{"event", "routes"}, {"data", "[]"}}));
    PlexCompanion::MeshRoute route;
    route.playerUuid = "u-1";
    companion_->updateMeshPlayers(onePlayer("first"));
    companion_->updateMeshRoutes({route});
    companion_->updateMeshPlayers(onePlayer("STOP"));
    std::vector<std::string> seen;
    for (json e = eventLine(client); e.is_object(); e = eventLine(client)) {
        if (e["event"] != "ping")
            seen.push_back(std::string(e["event"]) + " " + std::string(e["data"]));
    }
    EXPECT_EQ(client.wait(), 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "players " + dataOf(PlexCompanion::formatSsePlayers(onePlayer("first"))));
    EXPECT_EQ(seen[1],
              "routes [{\"equalizer\":{\"bands\":[],\"enabled\":false,\"gain\":0.0},"
              "\"playerUuid\":\"u-1\",\"sourceUuid\":null,\"volume\":100}]");
    EXPECT_NE(seen[2].find("\"title\":\"STOP\""), std::string::npos);

    // A new client gets what is stored now.
    ctest::PythonClient late({"streams", std::to_string(port_), kMesh, "1", "2", "u-1"});
    EXPECT_EQ(eventLine(late)["data"], dataOf(PlexCompanion::formatSsePlayers(onePlayer("STOP"))));
    EXPECT_EQ(late.wait(), 0);
}

TEST_F(CompanionFeeds, StreamsBeyondTheCapAreRefused) {
    std::vector<std::unique_ptr<vtest::RawClient>> open;
    for (std::size_t i = 0; i < PlexCompanion::kMaxEventStreamClients; ++i) {
        open.push_back(std::make_unique<vtest::RawClient>());
        ASSERT_TRUE(open.back()->connect(port_));
        ASSERT_TRUE(open.back()->send(vtest::getRequest(kNotifications)));
    }
    ASSERT_TRUE(open.back()->readUntil("event: state"));
    ASSERT_TRUE(
        vtest::eventually([&] { return clients(false) == PlexCompanion::kMaxEventStreamClients; }));
    const json refused = fetch("GET", kNotifications);
    EXPECT_EQ(refused["status"], 503);
    EXPECT_EQ(refused["body"], "");
    // The other feed has its own count; a freed place can be taken again.
    EXPECT_EQ(fetch("OPTIONS", kMesh)["status"], 200);
    open.pop_back();
    ASSERT_TRUE(vtest::eventually(
        [&] { return clients(false) == PlexCompanion::kMaxEventStreamClients - 1; }));
    vtest::RawClient again;
    ASSERT_TRUE(again.connect(port_));
    ASSERT_TRUE(again.send(vtest::getRequest(kNotifications)));
    EXPECT_TRUE(again.readUntil("event: state"));
    EXPECT_TRUE(vtest::eventually([&] { return log_.contains("Event stream refused"); }));
}

// How long the hundred readers are held: VORLIND_FEED_HOLD_SECONDS, 11 s in the suite
// (two pings and more); scripts/companion-feed-load.sh holds them for the full minute.
std::chrono::seconds holdTime() {
    const char* text = std::getenv("VORLIND_FEED_HOLD_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 11);
}

// A hundred readers held across several pings, every update reaching each of them in order.
TEST_F(CompanionFeeds, HundredStreamsHeldGetEveryUpdateInOrder) {
    ctest::PythonClient readers(
        {"streams", std::to_string(port_), kNotifications, "100", "1", "STOP"});
    std::string line;
    ASSERT_TRUE(readers.readLine(line));
    ASSERT_EQ(line, "open");
    ASSERT_EQ(clients(false), 100u);
    // Updates keep coming while the pings go by; pacing the writer is not a measurement.
    const auto hold = holdTime();
    const auto until = std::chrono::steady_clock::now() + hold;
    int sent = 0;
    while (std::chrono::steady_clock::now() < until) {
        companion_->updateEventSourceState(titled("u" + std::to_string(sent++)));
        std::this_thread::sleep_for(50ms);
    }
    companion_->updateEventSourceState(titled("STOP"));
    ASSERT_TRUE(readers.readLine(line));
    EXPECT_EQ(readers.wait(), 0) << line;
    const json summary = json::parse(line, nullptr, false);
    ASSERT_TRUE(summary.is_object()) << line;
    EXPECT_EQ(summary["status"], json::array({"HTTP/1.1 200 OK"}));
    EXPECT_TRUE(summary["same"].get<bool>());
    // Pings every 5 s; the first may come up to 5 s after a reader opened.
    EXPECT_GE(summary["minPings"].get<int>(), static_cast<int>(hold / 5s) - 1);
    EXPECT_TRUE(vtest::eventually([&] { return clients(false) == 0; }));
    const json& events = summary["events"];
    ASSERT_EQ(events.size(), static_cast<std::size_t>(sent + 2));
    for (int i = 0; i < sent; ++i) {
        const json data = json::parse(std::string(events[i + 1][1]));
        ASSERT_EQ(data["title"], "u" + std::to_string(i));
    }
}

// A reader that stops reading is closed at the drain limit; the others get everything
// whatever it does.
TEST_F(CompanionFeeds, AStalledReaderIsDroppedWithoutHoldingUpTheOthers) {
    StalledReader stalled(port_);
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(vtest::eventually([&] { return clients(true) == 1; }));
    ctest::PythonClient readers({"streams", std::to_string(port_), kMesh, "3", "2", "STOP"});
    std::string line;
    ASSERT_TRUE(readers.readLine(line));
    ASSERT_EQ(line, "open");
    const std::string big(64 * 1024, 'x');
    constexpr int kUpdates = 200;  // far beyond what the stalled socket's buffers hold
    for (int i = 0; i < kUpdates; ++i) companion_->updateMeshPlayers(onePlayer(big));
    companion_->updateMeshPlayers(onePlayer("STOP"));
    // The readers get everything while the stalled one's output backs up; it is dropped at
    // the drain limit, whichever comes first on a loaded machine.
    ASSERT_TRUE(readers.readLine(line));
    EXPECT_EQ(readers.wait(), 0) << line.substr(0, 300);
    const json summary = json::parse(line, nullptr, false);
    ASSERT_TRUE(summary.is_object());
    EXPECT_TRUE(summary["same"].get<bool>());
    EXPECT_EQ(summary["events"].size(), static_cast<std::size_t>(kUpdates + 3));
    ASSERT_TRUE(vtest::eventually([&] { return clients(true) == 0; }));
}

// A reader that has stopped is closed as soon as more than a few messages wait for it, long
// before the drain limit: what it has not read is worth less than the whole state it gets
// again when it comes back, and a few hundred such readers must not hold that much each.
TEST_F(CompanionFeeds, AStoppedReaderIsClosedOnceItsBacklogPassesTheBound) {
    StalledReader stalled(port_);
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(vtest::eventually([&] { return clients(true) == 1; }));
    // Past what the sockets' buffers take, within the server's own output cap.
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 100; ++i) companion_->updateMeshPlayers(onePlayer(big));
    // Half the drain limit (10 s), which would close it otherwise.
    EXPECT_TRUE(
        vtest::eventually([&] { return clients(true) == 0; }, std::chrono::milliseconds(5000)))
        << "closed as the updates went out";
}

TEST_F(CompanionFeeds, UpdatesWhileStoppedAreKeptForTheNextStart) {
    ASSERT_TRUE(onLoop([&] { companion_->stop(); }));
    companion_->updateEventSourceState(titled("while stopped"));
    ASSERT_TRUE(onLoop([&] { companion_->start(); }));
    port_ = companion_->port();
    ctest::PythonClient client(
        {"streams", std::to_string(port_), kNotifications, "1", "1", "while stopped"});
    const json first = eventLine(client);
    EXPECT_EQ(first["event"], "state");
    EXPECT_NE(std::string(first["data"]).find("\"title\":\"while stopped\""), std::string::npos);
    EXPECT_EQ(client.wait(), 0);
}

}  // namespace
